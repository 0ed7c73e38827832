// The four container types: one object layout (`container_object_t`) behind
// four type specs. A container owns one store and drives it only through
// the operation table chosen at construction, so the thirty-two store kinds
// never appear here as branches; each type exposes only what its kind's
// tables fill, and shared paths test the slot before calling it.
//
// Every operation converts its arguments with the interpreter lock held, makes
// one slot call through `run_over_values` (lock released in scalar mode, held
// in object mode), converts the answer back with the lock held and only then
// raises for a failing status.
#include "shared.hpp"

#include <bit>
#include <cstring>
#include <memory>
#include <new>

namespace zephlon::tavrix::py {

namespace {

/* ---------------------------------------------------------------------------
 * Construction.
 * ------------------------------------------------------------------------- */
struct constructor_keywords_t {
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    PyObject* isolation = nullptr;
    PyObject* sharing = nullptr;
};

bool keywords_from_python(char const* type_name, PyObject* args, PyObject* kwargs,
                          constructor_keywords_t& keywords) noexcept {
    if (args && PyTuple_GET_SIZE(args) != 0) {
        PyErr_Format(PyExc_TypeError, "%s() takes no positional arguments", type_name);
        return false;
    }
    if (!kwargs)
        return true;
    struct named_t {
        char const* name;
        PyObject* constructor_keywords_t::*field;
    };
    static named_t const names[] = {
        {"key", &constructor_keywords_t::key},
        {"value", &constructor_keywords_t::value},
        {"isolation", &constructor_keywords_t::isolation},
        {"sharing", &constructor_keywords_t::sharing},
    };
    Py_ssize_t position = 0;
    PyObject* name = nullptr;
    PyObject* given = nullptr;
    while (PyDict_Next(kwargs, &position, &name, &given)) {
        bool known = false;
        for (auto const& candidate : names)
            if (PyUnicode_EqualToUTF8(name, candidate.name)) {
                keywords.*candidate.field = given;
                known = true;
                break;
            }
        if (!known) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", type_name, name);
            return false;
        }
    }
    return true;
}

bool isolation_from_python(PyObject* choice, isolation_choice_t& isolation) noexcept {
    isolation = isolation_choice_t::monotonic_k;
    if (!choice || choice == Py_None)
        return true;
    if (!PyUnicode_Check(choice)) {
        PyErr_SetString(PyExc_TypeError,
                        "isolation must be 'monotonic_atomic_view', 'snapshot', 'serializable' or "
                        "'strict_serializable'");
        return false;
    }
    struct named_t {
        char const* name;
        isolation_choice_t choice;
    };
    static named_t const levels[] = {
        {"monotonic_atomic_view", isolation_choice_t::monotonic_k},
        {"snapshot", isolation_choice_t::snapshot_k},
        {"serializable", isolation_choice_t::serializable_k},
        {"strict_serializable", isolation_choice_t::strict_serializable_k},
    };
    for (auto const& level : levels)
        if (PyUnicode_EqualToUTF8(choice, level.name)) {
            isolation = level.choice;
            return true;
        }
    // The repr of a str subclass may be Python code.
    call_out([choice] {
        PyErr_Format(PyExc_ValueError,
                     "isolation must be 'monotonic_atomic_view', 'snapshot', 'serializable' or "
                     "'strict_serializable', not %R; a weaker level such as 'read_committed' is delivered by "
                     "sharding rather than requested",
                     choice);
    });
    return false;
}

bool sharing_from_python(PyObject* choice, sharing_choice_t& sharing) noexcept {
    sharing = sharing_choice_t::locked_k;
    if (!choice || choice == Py_None)
        return true;
    if (!PyUnicode_Check(choice)) {
        PyErr_SetString(PyExc_TypeError, "sharing must be 'locked' or 'partitioned'");
        return false;
    }
    if (PyUnicode_EqualToUTF8(choice, "locked"))
        return true;
    if (PyUnicode_EqualToUTF8(choice, "partitioned")) {
        sharing = sharing_choice_t::partitioned_k;
        return true;
    }
    call_out([choice] {
        PyErr_Format(PyExc_ValueError, "sharing must be 'locked' or 'partitioned', not %R", choice);
    });
    return false;
}

// The ledger is constructed before the store exists, so a refused `make`
// leaves an object whose destructor finds nothing to destroy.
PyObject* container_of(module_state_t* state, PyTypeObject* type, key_ops_t const* ops,
                       store_ops_t const* store_ops, value_mode_t mode) noexcept {
    PyObject* object = type->tp_alloc(type, 0);
    if (!object)
        return nullptr;
    container_object_t* self = as_container(object);
    ::new (static_cast<void*>(&self->releases)) releases_t();
    self->ops = ops;
    self->store_ops = store_ops;
    self->mode = mode;
    expected<void*> store = store_ops->make(ops);
    if (!store) {
        drop(object);
        raise_for(state, store.status(), nullptr);
        return nullptr;
    }
    self->store = *store;
    self->ordinal = state->next_ordinal.fetch_add(1, std::memory_order_relaxed);
    return object;
}

PyObject* container_new(PyTypeObject* type, PyObject* args, PyObject* kwargs, core_t core,
                        bool associative) noexcept {
    char const* type_name = type->tp_name;
    constructor_keywords_t keywords;
    if (!keywords_from_python(type_name, args, kwargs, keywords))
        return nullptr;
    key_ops_t const* ops = key_ops_from_python(keywords.key);
    if (!ops)
        return nullptr;
    value_mode_t mode = value_mode_t::scalars_k;
    if (associative) {
        if (!value_mode_from_python(keywords.value, mode))
            return nullptr;
    } else if (keywords.value) {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument 'value'", type_name);
        return nullptr;
    }
    isolation_choice_t isolation;
    sharing_choice_t sharing;
    if (!isolation_from_python(keywords.isolation, isolation) || !sharing_from_python(keywords.sharing, sharing))
        return nullptr;
    store_ops_t const* store_ops = store_ops_for(core, isolation, sharing, associative);
    if (!store_ops) {
        PyErr_Format(PyExc_ValueError, "%s() cannot be built with this combination in this build", type_name);
        return nullptr;
    }
    module_state_t* state = state_of_heap_type(type);
    if (!state)
        return nullptr;
    return container_of(state, type, ops, store_ops, mode);
}

PyObject* SortedMap_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return container_new(type, args, kwargs, core_t::sorted_k, true);
}

PyObject* SortedSet_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return container_new(type, args, kwargs, core_t::sorted_k, false);
}

PyObject* HashMap_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return container_new(type, args, kwargs, core_t::hashed_k, true);
}

PyObject* HashSet_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return container_new(type, args, kwargs, core_t::hashed_k, false);
}

/* ---------------------------------------------------------------------------
 * Lifecycle and the collector.
 * ------------------------------------------------------------------------- */

// The store goes first: the object values it drops pass through the ledger,
// which the ledger's own destructor then drains. The trashcan's end destroys
// whatever it deferred, any object at all, so the whole body is a call out.
// (The trashcan's macros cast in the C way.)
void container_dealloc(PyObject* object);

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
[[gnu::noinline]] void destroy_container(PyObject* object) noexcept {
    container_object_t* self = as_container(object);
    call_out([object, self] {
        Py_TRASHCAN_BEGIN(object, container_dealloc)
        if (self->store)
            self->store_ops->destroy(self->releases, std::exchange(self->store, nullptr));
        self->releases.~releases_t();
        PyTypeObject* type = Py_TYPE(object);
        type->tp_free(object);
        drop(reinterpret_cast<PyObject*>(type));
        Py_TRASHCAN_END
    });
}
#pragma GCC diagnostic pop

// A container of objects dropped while a give-back is under way on the same
// call stack (its own drop, a drain, another container's drop) waits for
// that one (`one_after_another`): a chain of containers, each holding the
// next, takes the stack of one level however long it is.
void container_dealloc(PyObject* object) {
    PyObject_GC_UnTrack(object);
    if (as_container(object)->mode != value_mode_t::objects_k) {
        destroy_container(object);
        return;
    }
    one_after_another(
        PyThreadState_GetUnchecked(), [object] { destroy_container(object); },
        [object](give_back_under_way_t& under_way) { under_way.wait(as_container(object), destroy_container); });
}

int container_traverse(PyObject* object, visitproc visit, void* arg) {
    container_object_t* self = as_container(object);
    Py_VISIT(Py_TYPE(object));
    if (self->mode != value_mode_t::objects_k || !self->store || !self->store_ops->visit_values)
        return 0;
    return self->store_ops->visit_values(self->store, visit, arg);
}

// A store that refuses (a transaction holds staged versions or a snapshot)
// keeps its values; the cycle then outlives this collection.
int container_gc_clear(PyObject* object) {
    container_object_t* self = as_container(object);
    if (self->mode == value_mode_t::objects_k && self->store)
        (void)self->store_ops->clear(self->releases, self->store);
    return 0;
}

/* ---------------------------------------------------------------------------
 * Size, membership, properties, representation, clear.
 * ------------------------------------------------------------------------- */
std::uint64_t size_of(container_object_t* self) noexcept {
    interpreter_unlocked_t unlocked;
    return self->store_ops->size(self->store);
}

Py_ssize_t container_length(PyObject* object) { return static_cast<Py_ssize_t>(size_of(as_container(object))); }

// `raise_for` with the container's module state, looked up only on failure:
// the point operations' successes need no state.
int raise_for_container(PyObject* object, status_t status, PyObject* key) noexcept {
    if (succeeded(status))
        return 0;
    module_state_t const* state = state_of_type(object);
    return state ? raise_status(state, status, key) : -1;
}

int container_contains(PyObject* object, PyObject* key_object) {
    container_object_t* self = as_container(object);
    lookup_key_t key;
    if (!lookup_key_t::from_python(key_object, self->ops, key))
        return clear_if_not_a_key() ? 0 : -1;
    expected<bool> present = run_over_values(
        value_mode_t::scalars_k, [&] { return self->store_ops->contains(self->store, key.get()); });
    if (present)
        return *present ? 1 : 0;
    module_state_t* state = state_of_type(object);
    return state ? raise_for(state, present.status(), nullptr) : -1;
}

PyObject* container_key_type(PyObject* object, void*) { return PyUnicode_FromString(as_container(object)->ops->name); }

PyObject* container_value_mode(PyObject* object, void*) {
    return PyUnicode_FromString(as_container(object)->mode == value_mode_t::objects_k ? "object" : "scalar");
}

PyObject* container_isolation(PyObject* object, void*) {
    return PyUnicode_FromString(as_container(object)->store_ops->isolation_name);
}

PyObject* container_sharing(PyObject* object, void*) {
    return PyUnicode_FromString(as_container(object)->store_ops->sharing_name);
}

PyObject* Unordered_repr(PyObject* object) {
    container_object_t* self = as_container(object);
    auto const size = static_cast<Py_ssize_t>(size_of(self));
    return PyUnicode_FromFormat("%s(key='%s', %zd entries)", class_name_of(object), self->ops->name, size);
}

PyObject* container_clear(PyObject* object, PyObject*) {
    container_object_t* self = as_container(object);
    module_state_t* state = state_of_type(object);
    if (!state)
        return nullptr;
    status_t const status =
        run_over_values(self->mode, [&] { return self->store_ops->clear(self->releases, self->store); },
                        call_length_t::long_k);
    if (raise_for(state, status, nullptr) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

/* ---------------------------------------------------------------------------
 * Map point and batch operations.
 * ------------------------------------------------------------------------- */

// The stored value for `key_object`, or a failing status with no exception
// set: an absent key is an answer that `get` and `[]` treat differently.
// Conversion failures raise and come back as `unknown_k` with the exception.
expected<value_variant_t> map_lookup(container_object_t* self, PyObject* key_object) noexcept {
    lookup_key_t key;
    if (!lookup_key_t::from_python(key_object, self->ops, key))
        return status_t::unknown_k;
    return run_over_values(self->mode,
                           [&] { return self->store_ops->find(self->releases, self->store, key.get()); });
}

// The lookup's failure as an exception, an absent key as `KeyError` with the
// key itself; null in every case.
PyObject* raise_lookup(PyObject* object, PyObject* key_object, status_t status) noexcept {
    if (PyErr_Occurred())
        return nullptr;
    module_state_t* state = state_of_type(object);
    if (state)
        raise_for(state, status, key_object);
    return nullptr;
}

PyObject* Map_subscript(PyObject* object, PyObject* key_object) {
    expected<value_variant_t> found = map_lookup(as_container(object), key_object);
    if (!found)
        return raise_lookup(object, key_object, found.status());
    return value_to_python(*found);
}

PyObject* Map_get(PyObject* object, PyObject* const* args, Py_ssize_t count) {
    if (count != 1 && count != 2) {
        PyErr_SetString(PyExc_TypeError, "get() takes one or two arguments");
        return nullptr;
    }
    expected<value_variant_t> found = map_lookup(as_container(object), args[0]);
    if (found)
        return value_to_python(*found);
    if (found.status() == status_t::key_not_found_k && !PyErr_Occurred())
        return Py_NewRef(count == 2 ? args[1] : Py_None);
    return raise_lookup(object, args[0], found.status());
}

int container_delete_slice(PyObject* object, PyObject* slice) noexcept;

int map_erase(PyObject* object, PyObject* key_object) noexcept {
    container_object_t* self = as_container(object);
    lookup_key_t key;
    if (!lookup_key_t::from_python(key_object, self->ops, key))
        return -1;
    status_t const status = run_over_values(
        self->mode, [&] { return self->store_ops->erase(self->releases, self->store, key.get(), nullptr); });
    return raise_for_container(object, status, key_object);
}

int Map_assign_subscript(PyObject* object, PyObject* key_object, PyObject* value_object) {
    container_object_t* self = as_container(object);
    if (PySlice_Check(key_object)) {
        if (!self->store_ops->erase_range) {
            PyErr_Format(PyExc_TypeError, "%s has no ordering, so it cannot be sliced", class_name_of(object));
            return -1;
        }
        if (value_object) {
            PyErr_SetString(PyExc_TypeError, "a slice of this store cannot be assigned to");
            return -1;
        }
        return container_delete_slice(object, key_object);
    }
    if (!value_object)
        return map_erase(object, key_object);
    key_variant_t key;
    value_variant_t value;
    if (!key_from_python(key_object, self->ops, key) ||
        !value_from_python(value_object, self->mode, self->releases, value))
        return -1;
    status_t const status = run_over_values(self->mode, [&] {
        return self->store_ops->upsert(self->releases, self->store, std::move(key), &value);
    });
    return raise_for_container(object, status, key_object);
}

// Whether two values are one: scalars by their bits (a NaN is itself, 0.0 is
// not -0.0), objects by identity.
bool same_value(value_variant_t const& a, value_variant_t const& b) noexcept {
    if (a.index() != b.index())
        return false;
    switch (a.index()) {
    case 0: return std::get<0>(a.value) == std::get<0>(b.value);
    case 1: return std::get<1>(a.value) == std::get<1>(b.value);
    case 2:
        return std::bit_cast<std::uint64_t>(std::get<2>(a.value)) ==
               std::bit_cast<std::uint64_t>(std::get<2>(b.value));
    case 3: return std::get<3>(a.value) == std::get<3>(b.value);
    case 4: return std::get<4>(a.value) == std::get<4>(b.value);
    case 5: return std::get<5>(a.value) == std::get<5>(b.value);
    default: return std::get<6>(a.value).held == std::get<6>(b.value).held;
    }
}

// What a removing call answers: the value (`pop`), the member (a set's
// `popmin`) or the (key, value) pair (a map's `popmin`).
enum class removal_shape_t : std::uint8_t { value_k, key_k, pair_k };

// The answer of a removing call, made while the entry is still in the store:
// an answer that cannot be made refuses the removal, so a call that raises
// leaves the container as it was. With the interpreter lock held (object mode
// always; a scalar call unless it had to wait for the store) the answer is
// built under the store's lock, where nothing may be dropped and no collector
// may run: the pair's tuple exists before the call, and what was built before
// a failure is dropped after the call. Without the interpreter lock the entry
// is copied and the removal refused; the answer is built from the copy, and
// the next try removes the entry only if it still holds what was copied, so
// the answer is always the entry removed.
//
// A scalar call gives the interpreter lock up while it waits for the store,
// and another thread may then walk the collector's objects
// (`gc.get_objects()`, a memory profiler). So the pair's tuple is whole from
// the start, holding None until the answer goes in, and the collector does
// not know it until then: no other thread can reach a tuple whose items are
// still to change.
class removal_answer_t final : public entry_taker_t {
  public:
    explicit removal_answer_t(removal_shape_t shape) noexcept : shape_(shape) {}

    // False with the exception set; the pair's tuple is made here.
    bool prepare() noexcept {
        if (shape_ != removal_shape_t::pair_k)
            return true;
        pair_.reset(PyTuple_Pack(2, Py_None, Py_None));
        if (!pair_)
            return false;
        PyObject_GC_UnTrack(pair_.get());
        return true;
    }

    status_t take(key_variant_t const& key, value_variant_t const* value) noexcept override {
        if (from_copy_ && same_entry_(key, value))
            return status_t::success_k;
        if (from_copy_ || !holds_interpreter_lock()) {
            // The answer at hand (if any) is of an entry since replaced; it
            // is dropped only once the store is unlocked.
            status_t const copied = copied_.take(key, value);
            if (failed(copied))
                return copied;
            wants_interpreter_ = true;
            return status_t::operation_would_block_k;
        }
        if (build_(key, value))
            return status_t::success_k;
        raised_ = true;
        return status_t::out_of_memory_heap_k;
    }

    // Calls `removal` (one removing slot call with this taker) until the
    // entry was taken, refused for good or found missing.
    template <typename removal_type_>
    status_t run(removal_type_&& removal) noexcept {
        for (;;) {
            wants_interpreter_ = false;
            status_t const status = removal();
            if (!wants_interpreter_)
                return status;
            key_.reset();
            value_.reset();
            from_copy_ = build_(copied_.entry.key, &copied_.entry.mapped);
            if (!from_copy_) {
                raised_ = true;
                return status_t::out_of_memory_heap_k;
            }
        }
    }

    // Whether the answer failed to build, with the exception set.
    bool raised() const noexcept { return raised_; }

    // The answer of a call that succeeded.
    PyObject* release() noexcept {
        switch (shape_) {
        case removal_shape_t::value_k: return value_.release();
        case removal_shape_t::key_k: return key_.release();
        case removal_shape_t::pair_k: break;
        }
        fill_(0, key_.release());
        fill_(1, value_.release());
        PyObject_GC_Track(pair_.get());
        return pair_.release();
    }

  private:
    void fill_(Py_ssize_t index, PyObject* item) noexcept {
        PyObject* const placeholder = PyTuple_GET_ITEM(pair_.get(), index);
        PyTuple_SET_ITEM(pair_.get(), index, item);
        drop(placeholder);
    }

    bool build_(key_variant_t const& key, value_variant_t const* value) noexcept {
        if (shape_ != removal_shape_t::value_k) {
            key_.reset(key_to_python(key));
            if (!key_)
                return false;
        }
        if (shape_ != removal_shape_t::key_k) {
            value_.reset(value_to_python(*value));
            if (!value_)
                return false;
        }
        return true;
    }

    bool same_entry_(key_variant_t const& key, value_variant_t const* value) const noexcept {
        return key == copied_.entry.key && (!value || same_value(*value, copied_.entry.mapped));
    }

    removal_shape_t shape_;
    bool from_copy_ = false;
    bool wants_interpreter_ = false;
    bool raised_ = false;
    entry_copy_t copied_;
    ref_t key_;
    ref_t value_;
    ref_t pair_;
};

PyObject* Map_pop(PyObject* object, PyObject* const* args, Py_ssize_t count) {
    container_object_t* self = as_container(object);
    module_state_t* state = state_of_type(object);
    if (!state)
        return nullptr;
    if (count != 1 && count != 2) {
        PyErr_SetString(PyExc_TypeError, "pop() takes one or two arguments");
        return nullptr;
    }
    PyObject* const default_object = count == 2 ? args[1] : nullptr;
    lookup_key_t key;
    if (!lookup_key_t::from_python(args[0], self->ops, key)) {
        if (default_object && clear_if_not_a_key())
            return Py_NewRef(default_object);
        return nullptr;
    }
    removal_answer_t answer(removal_shape_t::value_k);
    status_t const status = answer.run([&]() noexcept {
        return run_over_values(self->mode, [&] {
            return self->store_ops->erase(self->releases, self->store, key.get(), &answer);
        });
    });
    if (succeeded(status))
        return answer.release();
    if (answer.raised())
        return nullptr;
    if (status == status_t::key_not_found_k && default_object)
        return Py_NewRef(default_object);
    raise_for(state, status, args[0]);
    return nullptr;
}

PyObject* Map_setdefault(PyObject* object, PyObject* const* args, Py_ssize_t count) {
    container_object_t* self = as_container(object);
    module_state_t* state = state_of_type(object);
    if (!state)
        return nullptr;
    if (count != 1 && count != 2) {
        PyErr_SetString(PyExc_TypeError, "setdefault() takes one or two arguments");
        return nullptr;
    }
    key_variant_t key;
    value_variant_t value;
    if (!key_from_python(args[0], self->ops, key) ||
        !value_from_python(count == 2 ? args[1] : Py_None, self->mode, self->releases, value))
        return nullptr;
    // The answer for an inserted default is made before it goes in: once it
    // is in, nothing may fail.
    ref_t inserted_answer(value_to_python(value));
    if (!inserted_answer)
        return nullptr;
    value_variant_t present;
    expected<bool> inserted = run_over_values(self->mode, [&] {
        return self->store_ops->insert_if_missing(self->releases, self->store, key, std::move(value), present);
    });
    if (!inserted) {
        raise_for(state, inserted.status(), args[0]);
        return nullptr;
    }
    if (*inserted)
        return inserted_answer.release();
    return value_to_python(present);
}

// A fast sequence of `other`: a mapping's items, or `other` itself. Both
// refusals of iteration carry `message`. Every step may run the user's code.
ref_t fast_sequence_of(PyObject* other, char const* message, bool mapping_items) noexcept {
    ref_t items;
    if (mapping_items) {
        int const has_keys = call_out([other] { return PyObject_HasAttrStringWithError(other, "keys"); });
        if (has_keys < 0)
            return ref_t();
        if (has_keys) {
            items.reset(call_out([other] { return PyMapping_Items(other); }));
            if (!items)
                return ref_t();
            other = items.get();
        }
    }
    return ref_t(call_out([other, message] { return PySequence_Fast(other, message); }));
}

PyObject* Map_update(PyObject* object, PyObject* other) {
    static char const refusal[] = "update() needs a mapping or an iterable of pairs";
    container_object_t* self = as_container(object);
    module_state_t* state = state_of_type(object);
    if (!state)
        return nullptr;
    entries_t entries;
    {
        ref_t sequence = fast_sequence_of(other, refusal, true);
        if (!sequence)
            return nullptr;
        Py_ssize_t const count = PySequence_Fast_GET_SIZE(sequence.get());
        if (count > 0 && raise_for(state, entries.reserve(static_cast<std::size_t>(count)), nullptr) < 0)
            return nullptr;
        PyObject** items = PySequence_Fast_ITEMS(sequence.get());
        for (Py_ssize_t i = 0; i != count; ++i) {
            ref_t pair = update_pair_from_python(items[i], refusal);
            if (!pair)
                return nullptr;
            PyObject** halves = PySequence_Fast_ITEMS(pair.get());
            key_variant_t key;
            value_variant_t value;
            if (!key_from_python(halves[0], self->ops, key) ||
                !value_from_python(halves[1], self->mode, self->releases, value))
                return nullptr;
            (void)entries.push_back(assume_reserved_t{}, entry_t(std::move(key), std::move(value)));
        }
    }
    status_t const status = run_over_values(self->mode, [&] {
        return self->store_ops->upsert_entries(self->releases, self->store, entries.empty() ? nullptr : entries.data(),
                                               entries.size());
    }, call_length_t::long_k);
    if (raise_for(state, status, nullptr) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

// Reached only on kinds whose table fills `erase_range`.
int container_delete_slice(PyObject* object, PyObject* slice) noexcept {
    container_object_t* self = as_container(object);
    module_state_t* state = state_of_type(object);
    if (!state)
        return -1;
    auto* bounds = reinterpret_cast<PySliceObject*>(slice);
    if (bounds->step != Py_None) {
        PyErr_SetString(PyExc_ValueError, "a step has no meaning over a range of keys");
        return -1;
    }
    key_variant_t lower;
    key_variant_t upper;
    bool const has_lower = bounds->start != Py_None;
    bool const has_upper = bounds->stop != Py_None;
    if ((has_lower && !key_from_python(bounds->start, self->ops, lower)) ||
        (has_upper && !key_from_python(bounds->stop, self->ops, upper)))
        return -1;
    status_t const status = run_over_values(self->mode, [&] {
        return self->store_ops->erase_range(self->releases, self->store, has_lower ? &lower : nullptr,
                                            has_upper ? &upper : nullptr);
    }, call_length_t::long_k);
    return raise_for(state, status, nullptr);
}

/* ---------------------------------------------------------------------------
 * Set point and batch operations. Sets are always in scalar mode.
 * ------------------------------------------------------------------------- */
PyObject* Set_add(PyObject* object, PyObject* member) {
    container_object_t* self = as_container(object);
    key_variant_t key;
    if (!key_from_python(member, self->ops, key))
        return nullptr;
    status_t const status = run_over_values(self->mode, [&] {
        return self->store_ops->upsert(self->releases, self->store, std::move(key), nullptr);
    });
    if (raise_for_container(object, status, member) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

// 0 when the member was removed or was absent (`present` tells which), -1
// with an exception otherwise.
int set_erase(PyObject* object, PyObject* member, bool* present) noexcept {
    container_object_t* self = as_container(object);
    lookup_key_t key;
    if (!lookup_key_t::from_python(member, self->ops, key))
        return -1;
    status_t const status = run_over_values(
        self->mode, [&] { return self->store_ops->erase(self->releases, self->store, key.get(), nullptr); });
    *present = succeeded(status);
    if (status == status_t::key_not_found_k)
        return 0;
    return raise_for_container(object, status, member);
}

PyObject* Set_discard(PyObject* object, PyObject* member) {
    bool present = false;
    if (set_erase(object, member, &present) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError))
            return nullptr;
        PyErr_Clear();
    }
    Py_RETURN_NONE;
}

PyObject* Set_remove(PyObject* object, PyObject* member) {
    bool present = false;
    if (set_erase(object, member, &present) < 0)
        return nullptr;
    if (!present) {
        module_state_t* state = state_of_type(object);
        if (state)
            raise_for(state, status_t::key_not_found_k, member);
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* Set_update(PyObject* object, PyObject* other) {
    container_object_t* self = as_container(object);
    module_state_t* state = state_of_type(object);
    if (!state)
        return nullptr;
    basic_vector<key_variant_t, default_allocator<key_variant_t>> keys;
    {
        ref_t sequence = fast_sequence_of(other, "update() needs an iterable of members", false);
        if (!sequence)
            return nullptr;
        Py_ssize_t const count = PySequence_Fast_GET_SIZE(sequence.get());
        if (count > 0 && raise_for(state, keys.reserve(static_cast<std::size_t>(count)), nullptr) < 0)
            return nullptr;
        PyObject** items = PySequence_Fast_ITEMS(sequence.get());
        for (Py_ssize_t i = 0; i != count; ++i) {
            key_variant_t key;
            if (!key_from_python(items[i], self->ops, key))
                return nullptr;
            (void)keys.push_back(assume_reserved_t{}, std::move(key));
        }
    }
    status_t const status = run_over_values(self->mode, [&] {
        return self->store_ops->upsert_members(self->releases, self->store, keys.empty() ? nullptr : keys.data(),
                                               keys.size());
    }, call_length_t::long_k);
    if (raise_for(state, status, nullptr) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

/* ---------------------------------------------------------------------------
 * Sorted-only slots and methods (issue 17): their declarations go here,
 * their definitions in the delimited section at the end of this file.
 * ------------------------------------------------------------------------- */
PyObject* container_iter(PyObject* self) noexcept;
PyObject* Map_repr(PyObject* self) noexcept;
PyObject* Set_repr(PyObject* self) noexcept;
PyObject* Map_keys(PyObject* self, PyObject* ignored) noexcept;
PyObject* Map_values(PyObject* self, PyObject* ignored) noexcept;
PyObject* Map_items(PyObject* self, PyObject* ignored) noexcept;
PyObject* Map_scan(PyObject* self, PyObject* const* args, Py_ssize_t count, PyObject* keywords) noexcept;
PyObject* Set_scan(PyObject* self, PyObject* const* args, Py_ssize_t count, PyObject* keywords) noexcept;
PyObject* Map_popmin(PyObject* self, PyObject* ignored) noexcept;
PyObject* Set_popmin(PyObject* self, PyObject* ignored) noexcept;
int Set_assign_subscript(PyObject* self, PyObject* key, PyObject* value) noexcept;
PyObject* Map_richcompare(PyObject* self, PyObject* other, int operation) noexcept;
PyObject* Set_richcompare(PyObject* self, PyObject* other, int operation) noexcept;
PyObject* Set_union(PyObject* self, PyObject* other) noexcept;
PyObject* Set_intersection(PyObject* self, PyObject* other) noexcept;
PyObject* Set_difference(PyObject* self, PyObject* other) noexcept;
PyObject* Set_symmetric_difference(PyObject* self, PyObject* other) noexcept;
PyObject* Set_isdisjoint(PyObject* self, PyObject* other) noexcept;

char const map_popmin_doc[] =
    "popmin()\n\nRemove and return the smallest (key, value) pair.\n\nNamed for what it does rather than borrowing "
    "dict's popitem, which removes\nthe most recently inserted pair. The store steps forward only, so the\nlargest "
    "key would cost a full walk while the smallest costs one lookup.\n\nRaises:\n  KeyError: If the store is "
    "empty.\n";
char const map_scan_doc[] =
    "scan(start=None, stop=None, *, limit=None)\n\nList of (key, value) pairs in key order, over the half-open "
    "window [start, stop).\n\nBounds need not be present keys. Materialized rather than lazy: iterate the\n"
    "container itself when the whole range does not need to exist at once.\n\nRaises:\n  TypeError: If a bound "
    "is not of this store's key type.\n  ValueError: If limit is negative.\n";
char const set_popmin_doc[] =
    "popmin()\n\nRemove and return the smallest member.\n\nUnlike set, which pops an arbitrary member, this pops "
    "the\nsmallest, which the ordered store reaches in one lookup.\n\nRaises:\n  KeyError: If the set is "
    "empty.\n";
char const set_scan_doc[] =
    "scan(start=None, stop=None, *, limit=None)\n\nList of members in order, over the half-open window [start, "
    "stop).\n\nBounds need not be present members. Materialized rather than lazy: iterate\nthe set itself when "
    "the whole range does not need to exist at once.\n\nRaises:\n  TypeError: If a bound is not of this set's "
    "key type.\n  ValueError: If limit is negative.\n";

/* ---------------------------------------------------------------------------
 * Docstrings, each used by every type that lists it.
 * ------------------------------------------------------------------------- */
char const get_doc[] = "get(key, default=None, /)\n\nValue for a key, or default when the key is absent.\n\n"
                       "Raises:\n  TypeError: If key is not of this store's key type.\n";
char const clear_doc[] = "clear()\n\nRemove every entry. The key type stays as it was.\n";
char const pop_doc[] = "pop(key, default, /)\n\nRemove a key and return its value.\n\n"
                       "Raises:\n  KeyError: If the key is absent and no default was given.\n";
char const setdefault_doc[] =
    "setdefault(key, default=None, /)\n\nValue for a key, inserting default first when the key is absent.\n\n"
    "The insertion is one strict operation rather than a lookup followed by a\nwrite, so two threads racing on "
    "the same key cannot both believe they won.\n\nRaises:\n  TypeError: If key is not of this store's key type, "
    "or default is not a\n    value this store can hold.\n";
char const map_update_doc[] =
    "update(other, /)\n\nApply every pair of a mapping or an iterable of pairs.\n\nThe batch lands as one unit: "
    "the store stages it and commits it once, so a\nfailure part-way leaves nothing applied. This is stronger "
    "than dict, which\napplies pairs one at a time.\n\nRaises:\n  TypeError: If other is neither a mapping nor an "
    "iterable of pairs, or a\n    key or value in it is not one this store can hold.\n  ValueError: If an element "
    "of other is not a pair.\n";
char const add_doc[] = "add(member, /)\n\nInsert a member. Adding one that is already present does nothing.\n\n"
                       "Raises:\n  TypeError: If member is not of this set's key type.\n";
char const discard_doc[] = "discard(member, /)\n\nRemove a member if present, and say nothing if not.\n";
char const remove_doc[] = "remove(member, /)\n\nRemove a member.\n\nRaises:\n  KeyError: If the member is absent.\n";
char const set_update_doc[] =
    "update(other, /)\n\nAdd every member of an iterable.\n\nThe batch lands as one unit: the store stages it and "
    "commits it once, so a\nfailure part-way leaves nothing applied. This is stronger than set, which\nadds "
    "members one at a time.\n\nRaises:\n  TypeError: If other is not iterable, or a member of it is not of this\n"
    "    set's key type.\n";
char const value_mode_doc[] = "'scalar' when values must be scalars, 'object' when any object is stored.";
char const key_type_doc[] = "The key layout this store was built around: 'int', 'uint', 'str' or 'bytes'.";
char const isolation_doc[] =
    "What this store actually promises a reader, as Jepsen names it.\n\nFour levels may be asked for, in ascending "
    "strength: 'monotonic_atomic_view',\n'snapshot', 'serializable' and 'strict_serializable'. The last two both "
    "refuse a\nschedule no serial order explains; the stricter one additionally waits for every\nearlier commit to "
    "become visible, so a transaction opening after a commit returns\ncannot be ordered before it.\n\nThe "
    "effective level rather than the one asked for. A stamped store keeps its level\nacross partitions, since "
    "visibility there is a comparison against a stamp rather\nthan a lock somebody holds. A monotonic one sharded "
    "across partitions reports\n'read_committed', because a reader holding no stamp can catch a commit\n"
    "half-applied.";
char const sharing_doc[] = "How this store is shared between threads: 'locked' or 'partitioned'.\n\nWhat was asked "
                           "for, unlike isolation, which reports what is delivered.";
char const sorted_map_doc[] =
    "SortedMap(*, key, value='scalar', isolation='monotonic_atomic_view', sharing='locked')\n\nAn ordered mapping "
    "whose writes can be grouped into transactions.\n\nKeys are homogeneous and their type is fixed at "
    "construction, which is what lets\nevery comparison skip type dispatch. Floats and booleans may be values but "
    "never\nkeys.\n\nArgs:\n  key (type or str): One of int, str, bytes, or 'int', 'uint', 'str', 'bytes'.\n  "
    "value (str): 'scalar' to store copies, 'object' to hold arbitrary objects.\n  isolation (str): One of the "
    "four levels the isolation property names.\n  sharing (str): 'locked' for one mutex, 'partitioned' for "
    "sixteen.\n\nRaises:\n  TypeError: If key is missing, or names float or bool.\n  ValueError: If key, value, "
    "isolation or sharing names an unknown choice.\n";
char const sorted_set_doc[] =
    "SortedSet(*, key, isolation='monotonic_atomic_view', sharing='locked')\n\nAn ordered set whose writes can be "
    "grouped into transactions.\n\nMembers are homogeneous and their type is fixed at construction. Floats "
    "and\nbooleans are not valid members, for the same reason they are not valid keys.\n\nArgs:\n  key (type or "
    "str): One of int, str, bytes, or 'int', 'uint', 'str', 'bytes'.\n  isolation (str): One of the four levels "
    "the isolation property names.\n  sharing (str): 'locked' for one mutex, 'partitioned' for sixteen.\n";
char const hash_map_doc[] =
    "HashMap(*, key, value='scalar', isolation='monotonic_atomic_view', sharing='locked')\n\nAn unordered mapping "
    "whose writes can be grouped into transactions.\n\nPoint access only. The open-addressed core supplies no "
    "ordering, so this class has\nno iteration, no keys/values/items, no scan and no range erase - reaching for "
    "one\nis an AttributeError rather than an empty result. Use SortedMap when order or\nenumeration matters.\n\n"
    "Args:\n  key (type or str): One of int, str, bytes, or 'int', 'uint', 'str', 'bytes'.\n  value (str): "
    "'scalar' to store copies, 'object' to hold arbitrary objects.\n  isolation (str): One of the four levels the "
    "isolation property names.\n  sharing (str): 'locked' for one mutex, 'partitioned' for sixteen.\n";
char const hash_set_doc[] =
    "HashSet(*, key, isolation='monotonic_atomic_view', sharing='locked')\n\nAn unordered set whose writes can be "
    "grouped into transactions.\n\nMembership and mutation only. The core supplies no ordering, so this class has "
    "no\niteration, no scan, no pop and none of the set algebra, each of which would have to\nwalk at least one "
    "side. Use SortedSet when any of those matter.\n";

/* ---------------------------------------------------------------------------
 * Method, property and slot tables. The fast-call entries are cast when the
 * shared object is loaded, before the entry point can run.
 * ------------------------------------------------------------------------- */
PyMethodDef SortedMap_methods[] = {
    {"get", as_pycfunction(Map_get), METH_FASTCALL, get_doc},
    {"clear", container_clear, METH_NOARGS, clear_doc},
    {"pop", as_pycfunction(Map_pop), METH_FASTCALL, pop_doc},
    {"popmin", Map_popmin, METH_NOARGS, map_popmin_doc},
    {"setdefault", as_pycfunction(Map_setdefault), METH_FASTCALL, setdefault_doc},
    {"update", Map_update, METH_O, map_update_doc},
    {"keys", Map_keys, METH_NOARGS, "A lazy view over the keys, in order."},
    {"values", Map_values, METH_NOARGS, "A lazy view over the values, in key order."},
    {"scan", as_pycfunction(Map_scan), METH_FASTCALL | METH_KEYWORDS, map_scan_doc},
    {"items", Map_items, METH_NOARGS, "A lazy view over the (key, value) pairs, in key order."},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef SortedSet_methods[] = {
    {"add", Set_add, METH_O, add_doc},
    {"discard", Set_discard, METH_O, discard_doc},
    {"remove", Set_remove, METH_O, remove_doc},
    {"popmin", Set_popmin, METH_NOARGS, set_popmin_doc},
    {"clear", container_clear, METH_NOARGS, clear_doc},
    {"update", Set_update, METH_O, set_update_doc},
    {"union", Set_union, METH_O, "Members of either side, as a new set."},
    {"intersection", Set_intersection, METH_O, "Members of both sides."},
    {"difference", Set_difference, METH_O, "Members of this side only."},
    {"symmetric_difference", Set_symmetric_difference, METH_O, "Members of exactly one side."},
    {"scan", as_pycfunction(Set_scan), METH_FASTCALL | METH_KEYWORDS, set_scan_doc},
    {"isdisjoint", Set_isdisjoint, METH_O, "Whether the two sides share no member."},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef HashMap_methods[] = {
    {"get", as_pycfunction(Map_get), METH_FASTCALL, get_doc},
    {"clear", container_clear, METH_NOARGS, clear_doc},
    {"pop", as_pycfunction(Map_pop), METH_FASTCALL, pop_doc},
    {"setdefault", as_pycfunction(Map_setdefault), METH_FASTCALL, setdefault_doc},
    {"update", Map_update, METH_O, map_update_doc},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef HashSet_methods[] = {
    {"add", Set_add, METH_O, add_doc},
    {"discard", Set_discard, METH_O, discard_doc},
    {"remove", Set_remove, METH_O, remove_doc},
    {"clear", container_clear, METH_NOARGS, clear_doc},
    {"update", Set_update, METH_O, set_update_doc},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef map_getset[] = {
    {"value_mode", container_value_mode, nullptr, value_mode_doc, nullptr},
    {"key_type", container_key_type, nullptr, key_type_doc, nullptr},
    {"isolation", container_isolation, nullptr, isolation_doc, nullptr},
    {"sharing", container_sharing, nullptr, sharing_doc, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef set_getset[] = {
    {"key_type", container_key_type, nullptr, key_type_doc, nullptr},
    {"isolation", container_isolation, nullptr, isolation_doc, nullptr},
    {"sharing", container_sharing, nullptr, sharing_doc, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

template <typename F>
void* slot_of(F function) noexcept {
    return reinterpret_cast<void*>(function);
}

PyType_Slot sorted_map_slots[] = {
    {Py_tp_new, slot_of(SortedMap_new)},
    {Py_tp_dealloc, slot_of(container_dealloc)},
    {Py_tp_traverse, slot_of(container_traverse)},
    {Py_tp_clear, slot_of(container_gc_clear)},
    {Py_tp_methods, SortedMap_methods},
    {Py_tp_getset, map_getset},
    {Py_mp_length, slot_of(container_length)},
    {Py_sq_contains, slot_of(container_contains)},
    {Py_tp_repr, slot_of(Map_repr)},
    {Py_mp_subscript, slot_of(Map_subscript)},
    {Py_mp_ass_subscript, slot_of(Map_assign_subscript)},
    {Py_tp_iter, slot_of(container_iter)},
    {Py_tp_richcompare, slot_of(Map_richcompare)},
    {Py_tp_doc, const_cast<char*>(sorted_map_doc)},
    {0, nullptr},
};

PyType_Slot sorted_set_slots[] = {
    {Py_tp_new, slot_of(SortedSet_new)},
    {Py_tp_dealloc, slot_of(container_dealloc)},
    {Py_tp_traverse, slot_of(container_traverse)},
    {Py_tp_clear, slot_of(container_gc_clear)},
    {Py_tp_methods, SortedSet_methods},
    {Py_tp_getset, set_getset},
    {Py_mp_length, slot_of(container_length)},
    {Py_sq_contains, slot_of(container_contains)},
    {Py_tp_repr, slot_of(Set_repr)},
    {Py_mp_ass_subscript, slot_of(Set_assign_subscript)},
    {Py_tp_iter, slot_of(container_iter)},
    {Py_tp_richcompare, slot_of(Set_richcompare)},
    {Py_tp_doc, const_cast<char*>(sorted_set_doc)},
    {0, nullptr},
};

PyType_Slot hash_map_slots[] = {
    {Py_tp_new, slot_of(HashMap_new)},
    {Py_tp_dealloc, slot_of(container_dealloc)},
    {Py_tp_traverse, slot_of(container_traverse)},
    {Py_tp_clear, slot_of(container_gc_clear)},
    {Py_tp_methods, HashMap_methods},
    {Py_tp_getset, map_getset},
    {Py_mp_length, slot_of(container_length)},
    {Py_sq_contains, slot_of(container_contains)},
    {Py_tp_repr, slot_of(Unordered_repr)},
    {Py_mp_subscript, slot_of(Map_subscript)},
    {Py_mp_ass_subscript, slot_of(Map_assign_subscript)},
    {Py_tp_doc, const_cast<char*>(hash_map_doc)},
    {0, nullptr},
};

PyType_Slot hash_set_slots[] = {
    {Py_tp_new, slot_of(HashSet_new)},
    {Py_tp_dealloc, slot_of(container_dealloc)},
    {Py_tp_traverse, slot_of(container_traverse)},
    {Py_tp_clear, slot_of(container_gc_clear)},
    {Py_tp_methods, HashSet_methods},
    {Py_tp_getset, set_getset},
    {Py_mp_length, slot_of(container_length)},
    {Py_sq_contains, slot_of(container_contains)},
    {Py_tp_repr, slot_of(Unordered_repr)},
    {Py_tp_doc, const_cast<char*>(hash_set_doc)},
    {0, nullptr},
};

// Not subclassable (no base-type flag), instantiable, and mutable, so module
// start-up can attach `transaction`.
constexpr unsigned container_flags_k = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;

} // namespace

PyType_Spec sorted_map_spec = {"tavrix.SortedMap", sizeof(container_object_t), 0, container_flags_k,
                               sorted_map_slots};
PyType_Spec sorted_set_spec = {"tavrix.SortedSet", sizeof(container_object_t), 0, container_flags_k,
                               sorted_set_slots};
PyType_Spec hash_map_spec = {"tavrix.HashMap", sizeof(container_object_t), 0, container_flags_k, hash_map_slots};
PyType_Spec hash_set_spec = {"tavrix.HashSet", sizeof(container_object_t), 0, container_flags_k, hash_set_slots};

/* ---------------------------------------------------------------------------
 * Sorted-only operations (issue 17) follow below this line.
 * ------------------------------------------------------------------------- */

/* ===========================================================================
 * Ordered operations of the sorted kinds: iteration, views and repr, scan,
 * the set's slice deletion, popmin, map equality, set algebra and the set
 * comparisons.
 *
 * Store-to-store calls between two sets (algebra, subset, disjointness) run
 * without the interpreter lock: set stores hold no interpreter objects, the
 * caller's references keep both operands alive, and no other thread can
 * reach the result yet. The core holds both stores in one lock order and
 * answers a store against itself from one walk, so `s | s` or `s <= s` never
 * takes a lock twice.
 * ======================================================================== */
namespace {

// Members shown by repr before the "+N more" tail.
constexpr Py_ssize_t repr_cap_k = 64;

// The interpreter's protocols, over objects whose methods may be Python code:
// each is a call out.
ref_t iterator_of(PyObject* iterable) noexcept {
    return ref_t(call_out([iterable] { return PyObject_GetIter(iterable); }));
}

ref_t next_of(PyObject* iterator) noexcept { return ref_t(call_out([iterator] { return PyIter_Next(iterator); })); }

Py_ssize_t length_of(PyObject* object) noexcept { return call_out([object] { return PyObject_Size(object); }); }

// Out of line: comparisons of maps holding maps call it at every level.
[[gnu::noinline]] std::uint64_t size_unlocked(container_object_t const* container) noexcept {
    return run_over_values(value_mode_t::scalars_k,
                           [container]() noexcept { return container->store_ops->size(container->store); });
}

// One bound of a window; `None` leaves that side open.
bool bound_from_python(PyObject* object, key_ops_t const* ops, key_variant_t& bound,
                       key_variant_t const*& given) noexcept {
    if (!object || object == Py_None)
        return true;
    if (!key_from_python(object, ops, bound))
        return false;
    given = &bound;
    return true;
}

// Entries a private walk fetches per release of the interpreter lock. Each is
// still its own store step, so writers run between them as they do between
// the steps of a `_Cursor`; the chunk only saves taking the lock back per key.
constexpr std::size_t chunk_k = 64;

// What a walk keeps between its steps. On the heap: walks nest (a
// comparison of maps holding maps), and while a visit recurses only the
// walking loop's own frame may stay on the stack, so its steps are out of
// line too.
struct walk_state_t {
    entry_t chunk[chunk_k];
    container_object_t* container = nullptr;
    void* walk = nullptr;
    // The chunk's entries fetched, and the one being visited.
    std::size_t fetched = 0;
    std::size_t at = 0;
    status_t status = status_t::success_k;
    bool over = false;
};

// A walk over [start, stop), or null when it cannot be allocated. A cursor
// the store refuses makes a walk that is over at once, with the refusal as
// its status.
[[gnu::noinline]] walk_state_t* open_walk(container_object_t* container, key_variant_t const* start,
                                         key_variant_t const* stop) noexcept {
    walk_state_t* const state = new (std::nothrow) walk_state_t();
    if (!state)
        return nullptr;
    state->container = container;
    // A partitioned store reads every partition, each under its lock.
    expected<void*> opened = run_over_values(
        container->mode, [&]() noexcept { return container->store_ops->cursor_make(container->store, start, stop); });
    if (opened)
        state->walk = *opened;
    else {
        state->status = opened.status();
        state->over = true;
    }
    return state;
}

// Fills the chunk with up to `wanted` steps of the walk, in the container's
// mode; answers how many. A walk that ended or failed is `over`, with the
// failure in `status`.
[[gnu::noinline]] std::size_t fetch_chunk(walk_state_t& state, std::size_t wanted) noexcept {
    container_object_t* const container = state.container;
    store_ops_t const* table = container->store_ops;
    bool const over_a_map = table->is_associative;
    std::size_t fetched = 0;
    run_over_values(container->mode, [&]() noexcept {
        for (; fetched != wanted; ++fetched) {
            entry_t& entry = state.chunk[fetched];
            expected<bool> advanced =
                table->cursor_next(state.walk, entry.key, over_a_map ? &entry.mapped : nullptr);
            if (!advanced || !*advanced) {
                state.status = advanced ? status_t::success_k : advanced.status();
                state.over = true;
                return;
            }
        }
    });
    return fetched;
}

// Drops a copy, with the interpreter lock held.
[[gnu::noinline]] void drop_entry(entry_t& entry) noexcept { entry = entry_t(); }

[[gnu::noinline]] status_t close_walk(walk_state_t* state) noexcept {
    std::unique_ptr<walk_state_t> const closed(state);
    if (closed->walk)
        closed->container->store_ops->cursor_destroy(closed->container->releases, closed->walk);
    return closed->status;
}

// Walks [start, stop) in key order, at most `limit` entries (-1: all), handing
// each to `visit` with the interpreter lock held; `visit` answers false to end
// the walk. The steps run in the container's mode. A refused copy ends the
// walk with `out_of_memory_heap_k` rather than a silently short one.
template <typename visit_t>
status_t walk_in_order(container_object_t* container, key_variant_t const* start, key_variant_t const* stop,
                       Py_ssize_t limit, visit_t&& visit) noexcept {
    walk_state_t* const state = open_walk(container, start, stop);
    if (!state)
        return status_t::out_of_memory_heap_k;
    bool visiting = true;
    state->over = state->over || limit == 0;
    while (!state->over) {
        std::size_t const wanted =
            limit < 0 || static_cast<std::size_t>(limit) > chunk_k ? chunk_k : static_cast<std::size_t>(limit);
        state->fetched = fetch_chunk(*state, wanted);
        if (limit > 0) {
            limit -= static_cast<Py_ssize_t>(state->fetched);
            state->over = state->over || limit == 0;
        }
        // The copies are dropped here, with the interpreter lock held; a
        // refused step may have left part of one behind.
        for (state->at = 0; state->at != chunk_k && state->at <= state->fetched; ++state->at) {
            entry_t& entry = state->chunk[state->at];
            if (state->at != state->fetched && visiting)
                visiting = visit(entry.key, entry.mapped);
            drop_entry(entry);
        }
        state->over = state->over || !visiting;
    }
    return close_walk(state);
}

PyObject* container_repr_of(PyObject* self, cursor_yields_t yields) noexcept {
    container_object_t const* container = as_container(self);
    Py_ssize_t const total = static_cast<Py_ssize_t>(size_unlocked(container));
    module_state_t const* state = state_of_type(self);
    if (!state)
        return nullptr;
    ref_t parts(PyList_New(0));
    if (!parts)
        return nullptr;
    ref_t cursor(cursor_new(state, self, yields, nullptr, nullptr, repr_cap_k));
    if (!cursor)
        return nullptr;
    while (ref_t element = next_of(cursor.get())) {
        PyObject* const shown =
            yields == cursor_yields_t::items_k ? PyTuple_GET_ITEM(element.get(), 1) : element.get();
        ref_t text(call_out([shown] { return PyObject_Repr(shown); }));
        // A value's repr may recurse into a map it holds; the pair is
        // formatted once that is over, so the formatter's frame is not part of
        // every level.
        if (text && yields == cursor_yields_t::items_k)
            text.reset(PyUnicode_FromFormat("%R: %U", PyTuple_GET_ITEM(element.get(), 0), text.get()));
        if (!text || PyList_Append(parts.get(), text.get()) < 0)
            return nullptr;
    }
    if (PyErr_Occurred())
        return nullptr;
    ref_t separator(PyUnicode_FromString(", "));
    if (!separator)
        return nullptr;
    ref_t body(PyUnicode_Join(separator.get(), parts.get()));
    if (!body)
        return nullptr;
    char const* const name = class_name_of(self);
    if (total > repr_cap_k)
        return PyUnicode_FromFormat("%s(key='%s', {%U, ... +%zd more})", name, container->ops->name, body.get(),
                                    total - repr_cap_k);
    return PyUnicode_FromFormat("%s(key='%s', {%U})", name, container->ops->name, body.get());
}

// A map that holds itself, directly or further down, shows as "SortedMap(...)"
// where it recurs, as a dict shows "{...}".
PyObject* container_repr(PyObject* self, cursor_yields_t yields) noexcept {
    int const entered = Py_ReprEnter(self);
    if (entered != 0)
        return entered > 0 ? PyUnicode_FromFormat("%s(...)", class_name_of(self)) : nullptr;
    PyObject* const shown = container_repr_of(self, yields);
    Py_ReprLeave(self);
    return shown;
}

PyObject* container_scan(PyObject* self, PyObject* const* args, Py_ssize_t count, PyObject* keywords,
                         cursor_yields_t yields) noexcept {
    module_state_t const* state = state_of_type(self);
    if (!state)
        return nullptr;
    PyObject* start = nullptr;
    PyObject* stop = nullptr;
    Py_ssize_t limit = -1;
    if (!window_from_python("scan", args, count, keywords, start, stop, limit))
        return nullptr;
    key_ops_t const* ops = as_container(self)->ops;
    key_variant_t lower;
    key_variant_t upper;
    key_variant_t const* lower_given = nullptr;
    key_variant_t const* upper_given = nullptr;
    if (!bound_from_python(start, ops, lower, lower_given) || !bound_from_python(stop, ops, upper, upper_given))
        return nullptr;
    ref_t found(PyList_New(0));
    if (!found)
        return nullptr;
    bool converted = true;
    status_t const walked = walk_in_order(
        as_container(self), lower_given, upper_given, limit,
        [&](key_variant_t const& key, value_variant_t const& value) noexcept {
            ref_t item(yields == cursor_yields_t::items_k ? pair_to_python(key, value) : key_to_python(key));
            converted = item && PyList_Append(found.get(), item.get()) == 0;
            return converted;
        });
    if (!converted || raise_for(state, walked, nullptr) < 0)
        return nullptr;
    return found.release();
}

PyObject* container_popmin(PyObject* self, char const* empty_message) noexcept {
    module_state_t const* state = state_of_type(self);
    if (!state)
        return nullptr;
    container_object_t* container = as_container(self);
    removal_answer_t answer(container->store_ops->is_associative ? removal_shape_t::pair_k : removal_shape_t::key_k);
    if (!answer.prepare())
        return nullptr;
    status_t const status = answer.run([&]() noexcept {
        return run_over_values(container->mode, [&]() noexcept {
            return container->store_ops->pop_smallest(container->releases, container->store, answer);
        });
    });
    if (succeeded(status))
        return answer.release();
    if (answer.raised())
        return nullptr;
    if (status == status_t::key_not_found_k) {
        PyErr_SetString(PyExc_KeyError, empty_message);
        return nullptr;
    }
    (void)raise_for(state, status, nullptr);
    return nullptr;
}

// The two values to compare at a key: mine, made from the walk's copy, and
// theirs, looked up in `other`, a map of my type and layout or a dict; both
// null when the other has no such key, or with the exception.
struct compared_t {
    PyObject* mine;
    PyObject* theirs;
};

// Out of line: its frame is gone before the comparison, which may recurse
// into maps these values hold.
[[gnu::noinline]] compared_t values_at(PyObject* other, key_variant_t const& key,
                                       value_variant_t const& value) noexcept {
    ref_t theirs;
    if (!PyDict_Check(other)) {
        container_object_t* const other_map = as_container(other);
        expected<value_variant_t> found = run_over_values(other_map->mode, [&]() noexcept {
            return other_map->store_ops->find(other_map->releases, other_map->store, key);
        });
        if (!found) {
            if (found.status() != status_t::key_not_found_k)
                (void)raise_for_container(other, found.status(), nullptr);
            return {nullptr, nullptr};
        }
        theirs.reset(value_to_python(*found));
    } else {
        ref_t key_object(key_to_python(key));
        if (!key_object)
            return {nullptr, nullptr};
        // The dict's own keys may compare by Python code.
        PyObject* const probe = key_object.get();
        PyObject* found = call_out([other, probe] { return PyDict_GetItemWithError(other, probe); });
        if (!found)
            return {nullptr, nullptr};
        theirs = ref_t::borrowed(found);
    }
    ref_t mine(value_to_python(value));
    if (!mine || !theirs)
        return {nullptr, nullptr};
    return {mine.release(), theirs.release()};
}

// 1 when the map `self` equals `other` (a map of its type, or a dict), 0 when
// not, -1 with the exception.
int map_equals(module_state_t const* state, PyObject* self, PyObject* other, bool other_is_map) noexcept {
    Py_ssize_t const theirs = length_of(other);
    if (theirs < 0)
        return -1;
    container_object_t* mine = as_container(self);
    bool const same_length = static_cast<Py_ssize_t>(size_unlocked(mine)) == theirs;
    // Every value the walk keeps across a comparison is one more word of
    // stack at each level of maps holding maps: one outcome, 1 (equal so
    // far), 0 or -1 (raised).
    int outcome = 0;
    if (other_is_map && as_container(other)->ops != mine->ops) {
        // Keys of one layout cannot be looked up in the other's store; two
        // empty maps are equal whatever their layouts.
        outcome = same_length && theirs == 0;
    } else if (same_length) {
        outcome = 1;
        // The walk runs to its end; after the first difference or error it
        // only steps.
        auto visit = [&](key_variant_t const& key, value_variant_t const& value) noexcept {
            if (outcome != 1)
                return true;
            compared_t const compared = values_at(other, key, value);
            if (!compared.mine) {
                outcome = PyErr_Occurred() ? -1 : 0;
                return true;
            }
            ref_t const my_value(compared.mine);
            ref_t const their_value(compared.theirs);
            PyObject* const left = compared.mine;
            PyObject* const right = compared.theirs;
            outcome = call_out([left, right] { return PyObject_RichCompareBool(left, right, Py_EQ); });
            return true;
        };
        status_t const walked = walk_in_order(mine, nullptr, nullptr, -1, visit);
        if (outcome >= 0 && failed(walked))
            outcome = raise_for(state, walked, nullptr);
    }
    return outcome;
}

// Maps that hold maps compare recursively; the depth is bounded as the
// interpreter bounds its own containers', so a map that holds itself further
// down raises `RecursionError` rather than exhausting the stack.
PyObject* Map_richcompare(PyObject* self, PyObject* other, int operation) noexcept {
    if (operation != Py_EQ && operation != Py_NE)
        Py_RETURN_NOTIMPLEMENTED;
    bool const other_is_map = Py_TYPE(other) == Py_TYPE(self);
    if (!other_is_map && !PyDict_Check(other))
        Py_RETURN_NOTIMPLEMENTED;
    // Every value is identical to itself, while two reads of the size may
    // straddle a writer.
    if (other == self)
        return PyBool_FromLong(operation == Py_EQ);
    module_state_t const* state = state_of_type(self);
    if (!state)
        return nullptr;
    if (Py_EnterRecursiveCall(" in comparison"))
        return nullptr;
    int const equal = map_equals(state, self, other, other_is_map);
    Py_LeaveRecursiveCall();
    if (equal < 0)
        return nullptr;
    return PyBool_FromLong((operation == Py_EQ) == (equal == 1));
}

/* ---- set algebra and comparisons ---- */

bool same_layout_set(PyObject* self, PyObject* other) noexcept {
    if (Py_TYPE(other) != Py_TYPE(self))
        return false;
    container_object_t const* mine = as_container(self);
    container_object_t const* theirs = as_container(other);
    return mine->ops == theirs->ops && mine->store_ops == theirs->store_ops;
}

PyObject* set_like(module_state_t* state, PyObject* self) noexcept {
    container_object_t const* container = as_container(self);
    return container_of(state, Py_TYPE(self), container->ops, container->store_ops, container->mode);
}

// Membership through the interpreter's protocol; a `TypeError` means "not a
// member" (an unhashable or foreign item), anything else propagates.
int protocol_contains(PyObject* container, PyObject* item) noexcept {
    int const found = call_out([container, item] { return PySequence_Contains(container, item); });
    if (found < 0 && PyErr_ExceptionMatches(PyExc_TypeError)) {
        // The user's exception may hold the last references to its frames.
        call_out([] { PyErr_Clear(); });
        return 0;
    }
    return found;
}

bool add_member(PyObject* result, PyObject* member) noexcept {
    ref_t added(Set_add(result, member));
    return static_cast<bool>(added);
}

// The methods' names, by algebra.
char const* name_of(algebra_t algebra) noexcept {
    switch (algebra) {
    case algebra_t::union_k: return "union";
    case algebra_t::intersection_k: return "intersection";
    case algebra_t::difference_k: return "difference";
    case algebra_t::symmetric_difference_k: return "symmetric_difference";
    }
    return "";
}

// These are methods, not operators: an operand they cannot use is the
// caller's mistake, and `NotImplemented` would come back as a result.
PyObject* set_algebra(PyObject* self, PyObject* other, algebra_t algebra) noexcept {
    int const has_contains = call_out([other] { return PyObject_HasAttrStringWithError(other, "__contains__"); });
    if (has_contains < 0)
        return nullptr;
    if (!has_contains) {
        PyErr_Format(PyExc_TypeError, "%s() needs a container of members, not %s", name_of(algebra),
                     Py_TYPE(other)->tp_name);
        return nullptr;
    }
    module_state_t* state = state_of_type(self);
    if (!state)
        return nullptr;
    ref_t result(set_like(state, self));
    if (!result)
        return nullptr;
    container_object_t* mine = as_container(self);
    if (same_layout_set(self, other)) {
        container_object_t* theirs = as_container(other);
        void* const target = as_container(result.get())->store;
        status_t const status = run_over_values(value_mode_t::scalars_k, [&]() noexcept {
            return mine->store_ops->set_algebra(mine->releases, mine->store, theirs->store, target, algebra);
        }, call_length_t::long_k);
        if (raise_for(state, status, nullptr) < 0)
            return nullptr;
        return result.release();
    }
    ref_t members(cursor_new(state, self, cursor_yields_t::keys_k, nullptr, nullptr, -1));
    if (!members)
        return nullptr;
    while (ref_t member = next_of(members.get())) {
        int const contained = protocol_contains(other, member.get());
        if (contained < 0)
            return nullptr;
        bool const keep = algebra == algebra_t::union_k ||
                          (algebra == algebra_t::intersection_k ? contained == 1 : contained == 0);
        if (keep && !add_member(result.get(), member.get()))
            return nullptr;
    }
    if (PyErr_Occurred())
        return nullptr;
    if (algebra != algebra_t::union_k && algebra != algebra_t::symmetric_difference_k)
        return result.release();
    ref_t items = iterator_of(other);
    if (!items)
        return nullptr;
    while (ref_t item = next_of(items.get())) {
        if (algebra == algebra_t::symmetric_difference_k) {
            int const contained = protocol_contains(self, item.get());
            if (contained < 0)
                return nullptr;
            if (contained)
                continue;
        }
        if (!add_member(result.get(), item.get()))
            return nullptr;
    }
    if (PyErr_Occurred())
        return nullptr;
    return result.release();
}

// Whether every member of `self` is in `other`. `self` may be a built-in set
// (the reversed comparisons), which takes the protocol road.
int set_is_subset(PyObject* self, PyObject* other, bool& answer) noexcept {
    module_state_t const* state = state_of_type(self);
    if (!state)
        PyErr_Clear();
    if (state && same_layout_set(self, other)) {
        container_object_t const* mine = as_container(self);
        container_object_t const* theirs = as_container(other);
        expected<bool> subset = run_over_values(value_mode_t::scalars_k, [&]() noexcept -> expected<bool> {
            if (mine != theirs && theirs->store_ops->size(theirs->store) < mine->store_ops->size(mine->store))
                return false;
            return mine->store_ops->is_subset(mine->store, theirs->store);
        }, call_length_t::long_k);
        if (!subset)
            return raise_for(state, subset.status(), nullptr);
        answer = *subset;
        return 0;
    }
    ref_t members = iterator_of(self);
    if (!members)
        return -1;
    answer = true;
    while (ref_t member = next_of(members.get())) {
        int const contained = protocol_contains(other, member.get());
        if (contained < 0)
            return -1;
        if (!contained) {
            answer = false;
            return 0;
        }
    }
    return PyErr_Occurred() ? -1 : 0;
}

PyObject* Set_union(PyObject* self, PyObject* other) noexcept { return set_algebra(self, other, algebra_t::union_k); }

PyObject* Set_intersection(PyObject* self, PyObject* other) noexcept {
    return set_algebra(self, other, algebra_t::intersection_k);
}

PyObject* Set_difference(PyObject* self, PyObject* other) noexcept {
    return set_algebra(self, other, algebra_t::difference_k);
}

PyObject* Set_symmetric_difference(PyObject* self, PyObject* other) noexcept {
    return set_algebra(self, other, algebra_t::symmetric_difference_k);
}

PyObject* Set_isdisjoint(PyObject* self, PyObject* other) noexcept {
    module_state_t const* state = state_of_type(self);
    if (!state)
        return nullptr;
    container_object_t const* mine = as_container(self);
    if (same_layout_set(self, other)) {
        container_object_t const* theirs = as_container(other);
        expected<bool> disjoint = run_over_values(value_mode_t::scalars_k, [&]() noexcept {
            bool const theirs_smaller = theirs->store_ops->size(theirs->store) < mine->store_ops->size(mine->store);
            void* const first = theirs_smaller ? theirs->store : mine->store;
            void* const second = theirs_smaller ? mine->store : theirs->store;
            return mine->store_ops->is_disjoint(first, second);
        }, call_length_t::long_k);
        if (!disjoint) {
            (void)raise_for(state, disjoint.status(), nullptr);
            return nullptr;
        }
        return PyBool_FromLong(*disjoint);
    }
    ref_t items = iterator_of(other);
    if (!items)
        return nullptr;
    while (ref_t item = next_of(items.get())) {
        lookup_key_t key;
        if (!lookup_key_t::from_python(item.get(), mine->ops, key)) {
            if (!clear_if_not_a_key())
                return nullptr;
            continue;
        }
        expected<bool> contained = run_over_values(value_mode_t::scalars_k, [&]() noexcept {
            return mine->store_ops->contains(mine->store, key.get());
        });
        if (!contained) {
            (void)raise_for(state, contained.status(), nullptr);
            return nullptr;
        }
        if (*contained)
            Py_RETURN_FALSE;
    }
    if (PyErr_Occurred())
        return nullptr;
    Py_RETURN_TRUE;
}

PyObject* Set_richcompare(PyObject* self, PyObject* other, int operation) noexcept {
    if (!PyAnySet_Check(other) && Py_TYPE(other) != Py_TYPE(self))
        Py_RETURN_NOTIMPLEMENTED;
    // Two reads of one store's size may straddle a writer, so a set compared
    // with itself is answered without reading it.
    if (other == self) {
        switch (operation) {
        case Py_LE:
        case Py_EQ:
        case Py_GE: Py_RETURN_TRUE;
        case Py_LT:
        case Py_NE:
        case Py_GT: Py_RETURN_FALSE;
        }
        Py_RETURN_NOTIMPLEMENTED;
    }
    Py_ssize_t const mine = static_cast<Py_ssize_t>(size_unlocked(as_container(self)));
    Py_ssize_t const theirs = length_of(other);
    if (theirs < 0)
        return nullptr;
    bool subset = false;
    switch (operation) {
    case Py_LE:
        if (set_is_subset(self, other, subset) < 0)
            return nullptr;
        return PyBool_FromLong(subset);
    case Py_LT:
        if (theirs <= mine)
            Py_RETURN_FALSE;
        if (set_is_subset(self, other, subset) < 0)
            return nullptr;
        return PyBool_FromLong(subset);
    case Py_EQ:
    case Py_NE:
        if (mine == theirs && set_is_subset(self, other, subset) < 0)
            return nullptr;
        return PyBool_FromLong((mine == theirs && subset) == (operation == Py_EQ));
    case Py_GE:
        if (set_is_subset(other, self, subset) < 0)
            return nullptr;
        return PyBool_FromLong(subset);
    case Py_GT:
        if (mine <= theirs)
            Py_RETURN_FALSE;
        if (set_is_subset(other, self, subset) < 0)
            return nullptr;
        return PyBool_FromLong(subset);
    }
    Py_RETURN_NOTIMPLEMENTED;
}

PyObject* container_iter(PyObject* self) noexcept {
    module_state_t const* state = state_of_type(self);
    if (!state)
        return nullptr;
    return cursor_new(state, self, cursor_yields_t::keys_k, nullptr, nullptr, -1);
}

PyObject* map_view(PyObject* self, cursor_yields_t yields) noexcept {
    module_state_t const* state = state_of_type(self);
    if (!state)
        return nullptr;
    return mapping_view_new(state, self, yields);
}

PyObject* Map_keys(PyObject* self, PyObject*) noexcept { return map_view(self, cursor_yields_t::keys_k); }
PyObject* Map_values(PyObject* self, PyObject*) noexcept { return map_view(self, cursor_yields_t::values_k); }
PyObject* Map_items(PyObject* self, PyObject*) noexcept { return map_view(self, cursor_yields_t::items_k); }

PyObject* Map_repr(PyObject* self) noexcept { return container_repr(self, cursor_yields_t::items_k); }
PyObject* Set_repr(PyObject* self) noexcept { return container_repr(self, cursor_yields_t::keys_k); }

PyObject* Map_scan(PyObject* self, PyObject* const* args, Py_ssize_t count, PyObject* keywords) noexcept {
    return container_scan(self, args, count, keywords, cursor_yields_t::items_k);
}

PyObject* Set_scan(PyObject* self, PyObject* const* args, Py_ssize_t count, PyObject* keywords) noexcept {
    return container_scan(self, args, count, keywords, cursor_yields_t::keys_k);
}

PyObject* Map_popmin(PyObject* self, PyObject*) noexcept { return container_popmin(self, "popmin(): store is empty"); }
PyObject* Set_popmin(PyObject* self, PyObject*) noexcept { return container_popmin(self, "popmin(): set is empty"); }

int Set_assign_subscript(PyObject* self, PyObject* key, PyObject* value) noexcept {
    if (!Py_IS_TYPE(key, &PySlice_Type)) {
        PyErr_SetString(PyExc_TypeError, "a set is subscripted only by a slice, to erase a window");
        return -1;
    }
    if (value) {
        PyErr_SetString(PyExc_TypeError, "a slice of this store cannot be assigned to");
        return -1;
    }
    return container_delete_slice(self, key);
}

} // namespace
/* =================== end of ordered operations ========================= */

} // namespace zephlon::tavrix::py
