// Object values: every path gives its references back through the
// container's ledger, after the store's locks are released; a finaliser
// that re-enters its container finds it unlocked; the ledger drops in
// recording order, at the last leave, and keeps what it cannot record
// without allocating.
#include "support/bridge_support.hpp"
#include "support/test_support.hpp"

#include <chrono>
#include <numeric>
#include <thread>
#include <vector>

namespace tavrix_bridge_test {
namespace {

using tavrix_test::watchdog_t;

// A fresh instance of a plain class: mortal, counted, collected normally.
PyObject* new_thing() {
    static PyObject* thing_type = python_eval("class Thing:\n    pass\n", "Thing");
    return PyObject_CallNoArgs(thing_type);
}

value_variant_t object_value(PyObject* object, releases_t& releases) {
    return value_variant_t(object_t(object, &releases));
}

class every_map_table : public ::testing::TestWithParam<table_row_t> {
  protected:
    store_ops_t const& table() const { return *GetParam().table; }

    void TearDown() override { EXPECT_FALSE(PyErr_Occurred()); }
};

/* ---- reference counts back to their baseline ---------------------------------- */

TEST_P(every_map_table, every_path_gives_its_references_back) {
    PyObject* const a = new_thing();
    PyObject* const b = new_thing();
    Py_ssize_t const a_base = Py_REFCNT(a), b_base = Py_REFCNT(b);
    {
        container_t c(table(), key_ops_i64);
        ASSERT_EQ(c.put(1, object_value(a, c.releases)), status_t::success_k);
        EXPECT_EQ(Py_REFCNT(a), a_base + 1);

        // Overwrite, then overwrite back.
        ASSERT_EQ(c.put(1, object_value(b, c.releases)), status_t::success_k);
        EXPECT_EQ(Py_REFCNT(a), a_base);
        EXPECT_EQ(Py_REFCNT(b), b_base + 1);

        // A read hands out one more reference, for the caller to drop.
        {
            expected<value_variant_t> found =
                table().find(c.releases, c.store, key_variant_t(std::int64_t{1}));
            ASSERT_TRUE(found);
            EXPECT_EQ(std::get<object_t>(found->value).held, b);
            EXPECT_EQ(Py_REFCNT(b), b_base + 2);
        }
        EXPECT_EQ(Py_REFCNT(b), b_base + 1);

        // Insert-if-missing on a present key drops the value it was given.
        {
            value_variant_t present;
            expected<bool> inserted = table().insert_if_missing(
                c.releases, c.store, key_variant_t(std::int64_t{1}), object_value(a, c.releases), present);
            ASSERT_TRUE(inserted);
            EXPECT_FALSE(*inserted);
            EXPECT_EQ(std::get<object_t>(present.value).held, b);
        }
        EXPECT_EQ(Py_REFCNT(a), a_base);
        EXPECT_EQ(Py_REFCNT(b), b_base + 1);

        // Erase shows the removed entry to its taker, whose copy holds a
        // reference of its own.
        {
            entry_copy_t removed;
            ASSERT_EQ(table().erase(c.releases, c.store, key_variant_t(std::int64_t{1}), &removed),
                      status_t::success_k);
            EXPECT_EQ(std::get<object_t>(removed.entry.mapped.value).held, b);
        }
        EXPECT_EQ(Py_REFCNT(b), b_base);

        // A batch, then clear.
        {
            std::vector<entry_t> entries;
            for (std::int64_t k = 0; k != 10; ++k)
                entries.emplace_back(key_variant_t(k), object_value(k % 2 ? a : b, c.releases));
            ASSERT_EQ(table().upsert_entries(c.releases, c.store, entries.data(), entries.size()),
                      status_t::success_k);
        }
        EXPECT_EQ(Py_REFCNT(a), a_base + 5);
        ASSERT_EQ(table().clear(c.releases, c.store), status_t::success_k);
        EXPECT_EQ(Py_REFCNT(a), a_base);
        EXPECT_EQ(Py_REFCNT(b), b_base);

        // A batch refused half way takes nothing and keeps nothing.
        for (long allowed = 0; allowed != 6; ++allowed) {
            std::vector<entry_t> entries;
            for (std::int64_t k = 0; k != 10; ++k)
                entries.emplace_back(key_variant_t(k), object_value(a, c.releases));
            status_t status;
            {
                failing_allocations_t const failing(allowed);
                status =
                    table().upsert_entries(c.releases, c.store, entries.data(), entries.size());
            }
            if (succeeded(status)) {
                ASSERT_EQ(table().clear(c.releases, c.store), status_t::success_k);
                break;
            }
            EXPECT_EQ(c.size(), 0u);
        }
        EXPECT_EQ(Py_REFCNT(a), a_base);

        // Whatever the store holds when it is destroyed.
        ASSERT_EQ(c.put(2, object_value(a, c.releases)), status_t::success_k);
        ASSERT_EQ(c.put(3, object_value(a, c.releases)), status_t::success_k);
        EXPECT_EQ(Py_REFCNT(a), a_base + 2);
    }
    EXPECT_EQ(Py_REFCNT(a), a_base);
    EXPECT_EQ(Py_REFCNT(b), b_base);
    Py_DECREF(a);
    Py_DECREF(b);
}

/* ---- finalisers that re-enter their container --------------------------------- */

struct reentry_t {
    container_t* container = nullptr;
    enum class what_t { read, write, clear } what = what_t::write;
    int calls = 0;
};
reentry_t reentry;

PyObject* reenter(PyObject*, PyObject*) {
    container_t& c = *reentry.container;
    ++reentry.calls;
    switch (reentry.what) {
    case reentry_t::what_t::read:
        (void)c.table->contains(c.store, key_variant_t(std::int64_t{1}));
        (void)c.table->find(c.releases, c.store, key_variant_t(std::int64_t{1}));
        break;
    case reentry_t::what_t::write:
        // Its own drops (the scalar it overwrites) go through its own bracket.
        (void)c.put(100 + reentry.calls, value_variant_t(std::int64_t{1}));
        (void)c.put(100 + reentry.calls, value_variant_t(std::int64_t{2}));
        break;
    case reentry_t::what_t::clear:
        (void)c.table->clear(c.releases, c.store);
        break;
    }
    Py_RETURN_NONE;
}

PyMethodDef reenter_definition{"reenter", &reenter, METH_NOARGS, nullptr};

PyObject* new_reentering_thing() {
    static PyObject* type = [] {
        PyObject* function = PyCFunction_New(&reenter_definition, nullptr);
        PyObject* globals = PyDict_New();
        PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
        PyDict_SetItemString(globals, "reenter", function);
        PyObject* ran =
            PyRun_String("class Reentering:\n    def __del__(self):\n        reenter()\n",
                         Py_file_input, globals, globals);
        Py_XDECREF(ran);
        PyObject* made = Py_XNewRef(PyDict_GetItemString(globals, "Reentering"));
        Py_DECREF(globals);
        Py_DECREF(function);
        return made;
    }();
    return PyObject_CallNoArgs(type);
}

TEST_P(every_map_table, a_finaliser_reentering_the_container_never_deadlocks) {
    watchdog_t const watchdog(std::chrono::seconds(60));
    for (auto what :
         {reentry_t::what_t::read, reentry_t::what_t::write, reentry_t::what_t::clear}) {
        container_t c(table(), key_ops_i64);
        reentry = reentry_t{&c, what, 0};
        // Overwrite, erase, clear and destroy each drop the last reference.
        auto store_one = [&](std::int64_t key) {
            PyObject* thing = new_reentering_thing();
            ASSERT_EQ(c.put(key, object_value(thing, c.releases)), status_t::success_k);
            Py_DECREF(thing);
        };
        store_one(1);
        ASSERT_EQ(c.put(1, value_variant_t(std::int64_t{0})), status_t::success_k);
        EXPECT_EQ(reentry.calls, 1);
        store_one(2);
        (void)table().erase(c.releases, c.store, key_variant_t(std::int64_t{2}), nullptr);
        EXPECT_EQ(reentry.calls, 2);
        store_one(3);
        store_one(4);
        (void)table().clear(c.releases, c.store);
        EXPECT_EQ(reentry.calls, 4);
        store_one(5);
        {
            std::vector<entry_t> batch;
            batch.emplace_back(key_variant_t(std::int64_t{5}), value_variant_t(std::int64_t{0}));
            ASSERT_EQ(table().upsert_entries(c.releases, c.store, batch.data(), batch.size()),
                      status_t::success_k);
        }
        EXPECT_EQ(reentry.calls, 5);
        EXPECT_FALSE(c.releases.armed());
    }
    reentry = reentry_t{};
}

INSTANTIATE_TEST_SUITE_P(map_tables, every_map_table, ::testing::ValuesIn(map_tables()),
                         table_row_name_t());

/* ---- the ledger ------------------------------------------------------------------- */

TEST(release_ledger, the_drop_happens_at_the_last_leave) {
    PyObject* const a = new_thing();
    Py_ssize_t const base = Py_REFCNT(a);
    container_t c(hash_map_monotonic_locked, key_ops_i64);
    ASSERT_EQ(c.put(1, object_value(a, c.releases)), status_t::success_k);
    c.releases.lock_shared(); // another call in flight
    ASSERT_EQ(c.put(1, value_variant_t(std::int64_t{0})), status_t::success_k);
    EXPECT_EQ(Py_REFCNT(a), base + 1) << "dropped while a call was still in flight";
    c.releases.unlock_shared();
    EXPECT_EQ(Py_REFCNT(a), base);
    Py_DECREF(a);
}

// A bracket kept across a wait and set aside for it: what another call gives
// back meanwhile is that call's to drop at its last leave, with whatever the
// kept bracket had recorded before; what is given back once the kept bracket
// is taken up again waits for its close.
TEST(release_ledger, a_bracket_set_aside_keeps_nothing_and_drains_nothing) {
    PyObject* const things[3] = {new_thing(), new_thing(), new_thing()};
    Py_ssize_t const base = Py_REFCNT(things[0]);
    releases_t releases;
    auto give_back = [&](PyObject* thing) {
        Py_INCREF(thing);
        object_t const held(thing, &releases);
        Py_DECREF(thing);
    };
    auto kept = [&](PyObject* thing) { return Py_REFCNT(thing) - base; };
    releases.lock_shared(); // the kept bracket
    give_back(things[0]);
    releases.set_aside();
    EXPECT_FALSE(releases.armed());
    EXPECT_EQ(kept(things[0]), 1) << "setting a bracket aside drained the ledger";
    releases.lock_shared(); // another thread's call
    give_back(things[1]);
    EXPECT_EQ(kept(things[1]), 1);
    releases.unlock_shared();
    EXPECT_EQ(kept(things[0]), 0) << "the last leave kept what was recorded before the set-aside";
    EXPECT_EQ(kept(things[1]), 0) << "a call's own last leave kept what it gave back";
    releases.take_up();
    give_back(things[2]);
    EXPECT_EQ(kept(things[2]), 1) << "dropped while the kept bracket was counted again";
    releases.unlock_shared();
    EXPECT_EQ(kept(things[2]), 0);
    EXPECT_FALSE(releases.armed());
    for (PyObject* thing : things)
        Py_DECREF(thing);
}

TEST(release_ledger, drains_in_recording_order) {
    PyObject* const order = PyList_New(0);
    PyObject* const type = python_eval("class Noted:\n"
                                       "    def __init__(self, n, order):\n"
                                       "        self.n, self.order = n, order\n"
                                       "    def __del__(self):\n"
                                       "        self.order.append(self.n)\n",
                                       "Noted");
    ASSERT_NE(type, nullptr);
    releases_t releases;
    releases.lock_shared();
    for (long n = 0; n != 5; ++n) {
        PyObject* const noted = PyObject_CallFunction(type, "lO", n, order);
        {
            object_t held(noted, &releases);
        }
        Py_DECREF(noted);
    }
    EXPECT_EQ(PyList_Size(order), 0);
    releases.unlock_shared();
    ASSERT_EQ(PyList_Size(order), 5);
    for (long n = 0; n != 5; ++n)
        EXPECT_EQ(PyLong_AsLong(PyList_GetItem(order, n)), n);
    Py_DECREF(type);
    Py_DECREF(order);
}

// A ledger whose buffer cannot grow keeps references in its fixed reserve
// and leaks only what does not fit there; it never drops one on the spot.
TEST(release_ledger, an_unrecordable_reference_is_kept_then_leaked_never_dropped_early) {
    PyObject* const a = new_thing();
    Py_ssize_t const base = Py_REFCNT(a);
    constexpr Py_ssize_t given_back = 40, reserve = 32;
    {
        releases_t releases;
        releases.lock_shared();
        {
            failing_allocations_t const failing(0);
            for (Py_ssize_t i = 0; i != given_back; ++i) {
                Py_INCREF(a);
                object_t held(a, &releases);
                Py_DECREF(a);
            }
        }
        EXPECT_EQ(Py_REFCNT(a), base + given_back)
            << "a reference was dropped while a call was in flight";
        releases.unlock_shared();
        EXPECT_EQ(Py_REFCNT(a), base + given_back - reserve);
    }
    for (Py_ssize_t i = 0; i != given_back - reserve; ++i)
        Py_DECREF(a);
    EXPECT_EQ(Py_REFCNT(a), base);
    Py_DECREF(a);
}

TEST(release_ledger, a_scalar_container_never_allocates_for_its_ledger) {
    for (store_ops_t const* table :
         {&hash_map_monotonic_locked, &sorted_map_monotonic_locked, &hash_map_monotonic_partitioned,
          &sorted_map_monotonic_partitioned}) {
        container_t c(*table, key_ops_i64);
        ASSERT_EQ(c.put(1, value_variant_t(std::int64_t{1})), status_t::success_k);
        failing_allocations_t const failing(0);
        // An in-place overwrite, a read and an erase allocate nothing at all.
        EXPECT_EQ(c.put(1, value_variant_t(2.5)), status_t::success_k);
        EXPECT_TRUE(table->find(c.releases, c.store, key_variant_t(std::int64_t{1})));
        EXPECT_EQ(table->erase(c.releases, c.store, key_variant_t(std::int64_t{1}), nullptr), status_t::success_k);
        EXPECT_EQ(failing.refused(), 0);
    }
}

/* ---- give-backs one after another ------------------------------------------------- */

// The container that the finalisers below write into, and what they note:
// each value's number, in the order finalised, and how deep they ran.
struct chain_notes_t {
    container_t* overwritten = nullptr;
    std::vector<long> log;
    long depth = 0, deepest = 0;
    PyObject* n_name = nullptr;
    PyObject* then_name = nullptr;
};
chain_notes_t chain_notes;

// A value's finaliser, all in C so that only the store calls it makes can
// fail for lack of memory: notes the value, then overwrites the keys it
// names, one call each, each call giving back what it replaces.
PyObject* note_and_overwrite(PyObject*, PyObject* self) {
    chain_notes_t& notes = chain_notes;
    notes.deepest = std::max(notes.deepest, ++notes.depth);
    PyObject* const n = PyObject_GetAttr(self, notes.n_name);
    PyObject* const then = PyObject_GetAttr(self, notes.then_name);
    notes.log.push_back(PyLong_AsLong(n));
    for (Py_ssize_t i = 0; i != PyTuple_GET_SIZE(then); ++i)
        (void)notes.overwritten->put(PyLong_AsLongLong(PyTuple_GET_ITEM(then, i)),
                                     value_variant_t(std::int64_t{0}));
    Py_DECREF(n);
    Py_DECREF(then);
    --notes.depth;
    Py_RETURN_NONE;
}

PyMethodDef note_and_overwrite_definition{"note_and_overwrite", &note_and_overwrite, METH_O,
                                          nullptr};

// Values numbered `n`, whose finalisers overwrite the keys `then` names.
struct chained_t {
    PyObject* type = nullptr;

    chained_t() {
        chain_notes = chain_notes_t{};
        chain_notes.log.reserve(64);
        chain_notes.n_name = PyUnicode_InternFromString("n");
        chain_notes.then_name = PyUnicode_InternFromString("then");
        type = python_eval("class Chained:\n"
                           "    def __init__(self, n, then):\n"
                           "        self.n, self.then = n, then\n",
                           "Chained");
        PyObject* function = PyCFunction_New(&note_and_overwrite_definition, nullptr);
        PyObject* method = PyInstanceMethod_New(function);
        PyObject_SetAttrString(type, "__del__", method);
        Py_DECREF(method);
        Py_DECREF(function);
    }
    ~chained_t() {
        Py_XDECREF(type);
        Py_CLEAR(chain_notes.n_name);
        Py_CLEAR(chain_notes.then_name);
    }
    chained_t(chained_t const&) = delete;
    chained_t& operator=(chained_t const&) = delete;

    void store(container_t& c, std::int64_t n, std::vector<std::int64_t> const& then) const {
        PyObject* keys = PyTuple_New(static_cast<Py_ssize_t>(then.size()));
        for (std::size_t i = 0; i != then.size(); ++i)
            PyTuple_SET_ITEM(keys, static_cast<Py_ssize_t>(i), PyLong_FromLongLong(then[i]));
        PyObject* value = PyObject_CallFunction(type, "LO", static_cast<long long>(n), keys);
        Py_DECREF(keys);
        ASSERT_NE(value, nullptr);
        ASSERT_EQ(c.put(n, object_value(value, c.releases)), status_t::success_k);
        Py_DECREF(value);
    }
};

std::vector<long> numbers_below(long count) {
    std::vector<long> numbers(static_cast<std::size_t>(count));
    std::iota(numbers.begin(), numbers.end(), 0L);
    return numbers;
}

// A chain of values, each one's finaliser overwriting the next: nested, each
// give-back ran inside the finaliser before it, fifty deep.
TEST_P(every_map_table, what_a_finalisers_call_gives_back_waits_for_the_outermost_give_back) {
    constexpr std::int64_t chained = 50;
    chained_t const values;
    container_t c(table(), key_ops_i64);
    chain_notes.overwritten = &c;
    for (std::int64_t n = 0; n != chained; ++n)
        values.store(c, n,
                     n + 1 == chained ? std::vector<std::int64_t>{}
                                      : std::vector<std::int64_t>{n + 1});
    ASSERT_EQ(c.put(0, value_variant_t(std::int64_t{0})), status_t::success_k);
    EXPECT_EQ(chain_notes.log, numbers_below(chained));
    EXPECT_EQ(chain_notes.deepest, 1);
    EXPECT_FALSE(c.releases.armed());
    chain_notes.overwritten = nullptr;
}

// The finaliser of the value at key 0 overwrites six others, one call each,
// so that five give-backs wait at once. Whatever allocation fails, on a
// thread whose own record is still to be made, each value is finalised once,
// and what could not wait ran at once, nested one level; nothing is kept
// afterwards but the values left in the store.
TEST(give_backs, whatever_allocation_fails_each_value_is_finalised_once) {
    constexpr std::int64_t others = 6;
    bool refused_any = false;
    for (long allowed = 0;; ++allowed) {
        chained_t const values;
        // The interpreter's method cache holds a reference to each name it
        // last looked up and lets one go only when another lookup takes its
        // slot, as the values' __init__ may: emptied on both sides, it leaves
        // the count to what the step itself keeps.
        PyType_ClearCache();
        live_blocks_t const before;
        long refused = 0;
        PyThreadState* const main = PyEval_SaveThread();
        std::thread([&] {
            PyGILState_STATE const held = PyGILState_Ensure();
            {
                container_t c(hash_map_monotonic_locked, key_ops_i64);
                chain_notes.overwritten = &c;
                std::vector<std::int64_t> then;
                for (std::int64_t n = 1; n <= others; ++n) {
                    values.store(c, n, {});
                    then.push_back(n);
                }
                values.store(c, 0, then);
                {
                    failing_allocations_t const failing(
                        allowed, failing_allocations_t::failing_t::core_only_k);
                    EXPECT_EQ(c.put(0, value_variant_t(std::int64_t{0})), status_t::success_k);
                    refused = failing.refused();
                }
                chain_notes.overwritten = nullptr;
            }
            PyGILState_Release(held);
        }).join();
        PyEval_RestoreThread(main);
        PyType_ClearCache();
        EXPECT_EQ(live_blocks_t(), before) << allowed << " allocations allowed";
        std::vector<long> finalised = chain_notes.log;
        std::sort(finalised.begin(), finalised.end());
        EXPECT_EQ(finalised, numbers_below(others + 1)) << allowed << " allocations allowed";
        EXPECT_LE(chain_notes.deepest, 2) << allowed << " allocations allowed";
        refused_any |= refused != 0;
        if (refused == 0)
            break;
    }
    EXPECT_TRUE(refused_any);
}

/* ---- the collector's visit ------------------------------------------------------------ */

struct visits_t {
    std::vector<PyObject*> seen;
    int stop_at = 0;
};

int note_visit(PyObject* object, void* argument) {
    auto& visits = *static_cast<visits_t*>(argument);
    visits.seen.push_back(object);
    return static_cast<int>(visits.seen.size()) == visits.stop_at ? 7 : 0;
}

TEST_P(every_map_table, visit_values_reports_exactly_the_visible_objects) {
    PyObject* const things[] = {new_thing(), new_thing(), new_thing()};
    {
        container_t c(table(), key_ops_str);
        visits_t visits;
        EXPECT_EQ(table().visit_values(c.store, &note_visit, &visits), 0);
        for (std::int64_t k = 0; k != 20; ++k)
            ASSERT_EQ(c.put(k, value_variant_t(k)), status_t::success_k);
        EXPECT_EQ(table().visit_values(c.store, &note_visit, &visits), 0);
        EXPECT_TRUE(visits.seen.empty()) << "a scalar map made a call";

        for (std::int64_t k = 0; k != 4; ++k)
            ASSERT_EQ(c.put(100 + k, object_value(things[k % 3], c.releases)), status_t::success_k);
        ASSERT_EQ(table().erase(c.releases, c.store, key_numbered(key_ops_str, 103), nullptr), status_t::success_k);
        EXPECT_EQ(table().visit_values(c.store, &note_visit, &visits), 0);
        std::sort(visits.seen.begin(), visits.seen.end());
        std::vector<PyObject*> expected(std::begin(things), std::end(things));
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(visits.seen, expected);

        visits_t stopping;
        stopping.stop_at = 2;
        EXPECT_EQ(table().visit_values(c.store, &note_visit, &stopping), 7);
        EXPECT_EQ(stopping.seen.size(), 2u);
    }
    for (PyObject* thing : things)
        Py_DECREF(thing);
}

} // namespace
} // namespace tavrix_bridge_test
