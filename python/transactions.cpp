// Transactions over several containers and their participants.
//
// A `Transaction` owns one store transaction per container, kept in the
// canonical order of the containers' creation ordinals, so that two groups
// naming the same containers in any argument order stage and commit them in
// one order and never deadlock. A `Participant` is one container's share: it
// converts its arguments, then calls one transactional slot of its container's
// table under the group's own lock.
//
// Locks, outermost first: the group's lock, then (object mode only) the
// interpreter lock, then whatever the slots take. The group's lock is never
// waited for with the interpreter lock held, and neither is a scalar
// participant's store: an object-mode group's call on one gives the
// interpreter lock up if it has to wait. A commit holds every participant's
// store at once and publishes all or none, and at the snapshot levels the
// transactions open and reset at one cut (group_commit.hpp).
//
// References: the slots defer the references they drop to the container's
// release ledger, but the slot's own bracket would drain that ledger while the
// group's lock is still held, and a finaliser that re-enters the same group
// would then wait for a lock its own thread holds. So every call into an
// object-mode participant keeps a bracket of its own open around the whole
// locked span and closes it with the interpreter lock held and no lock taken.
// A group-wide step sets those brackets aside while it waits for a store
// (group_commit.hpp), so that what it drains at the end is what it dropped
// itself, not what every other thread gave back meanwhile.
//
// Ownership: a participant holds its group, and the group holds its
// containers but none of its participants (`begin()` makes them afresh on
// each call). So no cycle joins a group to its participants: a group nobody
// uses any more goes by reference counting with its last participant, and
// its store transactions with it, instead of pinning a snapshot until the
// collector runs. The collector is left the cycles that pass through an
// object-mode value, such as a map that holds its own group.
//
// Finishing: a group that finishes (a commit that publishes every participant,
// or the end of a `with` block in any way) destroys its store transactions at
// once, so their snapshots stop pinning old versions and a container can be
// cleared straight after the block. The state becomes `finished_k` under the
// group's lock; the finishing thread then destroys the handles with the
// interpreter lock held. No other thread touches a handle once the state is
// final, so the handles need no lock of their own while they go.
#include "group_commit.hpp"
#include "shared.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <new>

namespace zephlon::tavrix::py {

namespace {

enum class group_state_t : std::uint8_t { open_k = 0, staged_k = 1, finished_k = 2 };

// `begin()` reads the state with the interpreter lock held while another
// thread may write it under the group's lock alone: hence an atomic byte.
static_assert(std::atomic<group_state_t>::is_always_lock_free);

struct transaction_object_t {
    PyObject_HEAD
    PyObject* containers;
    spin_shared_mutex_t lock;
    basic_vector<participant_t> parts;
    // `order[k]`: the argument index of canonical position k.
    basic_vector<std::size_t> order;
    std::atomic<group_state_t> state;
    // Object mode when any participant is: group-wide calls then keep the
    // interpreter lock around every participant's slot.
    value_mode_t mode;
};

struct view_object_t {
    PyObject_HEAD
    PyObject* owner;
    std::size_t index;
};

transaction_object_t* as_group(PyObject* object) noexcept {
    return reinterpret_cast<transaction_object_t*>(object);
}

view_object_t* as_view(PyObject* object) noexcept { return reinterpret_cast<view_object_t*>(object); }

group_state_t state_of_group(transaction_object_t const* group) noexcept {
    return group->state.load(std::memory_order_acquire);
}

void set_state(transaction_object_t* group, group_state_t state) noexcept {
    group->state.store(state, std::memory_order_release);
}

PyObject* raise_state_error(module_state_t const* state, char const* message) noexcept {
    raise_own(state->state_error, message);
    return nullptr;
}

/* ---------------------------------------------------------------------------
 * Deferral of dropped references past the group's lock.
 * ------------------------------------------------------------------------- */

// Holds a bracket open on one object-mode participant's ledger. Scalar
// containers store no interpreter objects, so they need none. Opened and
// closed with the interpreter lock held; closing may run finalisers.
class participant_deferral_t {
  public:
    explicit participant_deferral_t(participant_t const& part) noexcept
        : releases_(part.mode == value_mode_t::objects_k ? part.releases : nullptr) {
        if (releases_)
            releases_->lock_shared();
    }
    ~participant_deferral_t() noexcept {
        if (releases_)
            releases_->unlock_shared();
    }
    participant_deferral_t(participant_deferral_t const&) = delete;
    participant_deferral_t& operator=(participant_deferral_t const&) = delete;

  private:
    releases_t* releases_;
};

// Whether a group's steps run inside its deferral: an object-mode group's
// do, unless the collector cleared it. Then it holds no containers, and its
// ledgers may be gone; it is finished, so nothing it does drops a reference.
bool defers_its_drops(transaction_object_t const* group) noexcept {
    return group->mode == value_mode_t::objects_k && group->containers;
}

// The same for every object-mode participant of a group. The ledgers belong
// to the containers the group holds, so they outlive the bracket.
class group_deferral_t {
  public:
    explicit group_deferral_t(transaction_object_t* group) noexcept
        : group_(defers_its_drops(group) ? group : nullptr) {
        if (!group_)
            return;
        for (participant_t const& part : group_->parts)
            if (part.mode == value_mode_t::objects_k)
                part.releases->lock_shared();
    }
    ~group_deferral_t() noexcept {
        if (!group_)
            return;
        for (participant_t const& part : group_->parts)
            if (part.mode == value_mode_t::objects_k)
                part.releases->unlock_shared();
    }
    group_deferral_t(group_deferral_t const&) = delete;
    group_deferral_t& operator=(group_deferral_t const&) = delete;

  private:
    transaction_object_t* group_;
};

/* ---------------------------------------------------------------------------
 * Group-wide steps. Each runs under the group's lock, with the interpreter
 * lock as the group's mode says, and raises nothing.
 * ------------------------------------------------------------------------- */

// The group as its steps see it, which run inside its deferral.
group_members_t members_of(transaction_object_t* group) noexcept {
    return {group->parts.data(), group->parts.size(), group->mode, defers_its_drops(group)};
}

// Rolls back the participants before `refused`, newest first; their answers
// cannot change what the caller reports.
void unwind_staged(transaction_object_t* group, std::size_t refused) noexcept {
    group_members_t const members = members_of(group);
    while (refused != 0)
        (void)run_phase_slot(members, --refused, &store_ops_t::transaction_rollback);
}

status_t stage_all(transaction_object_t* group) noexcept {
    group_members_t const members = members_of(group);
    for (std::size_t k = 0; k != members.count; ++k) {
        status_t const status = run_phase_slot(members, k, &store_ops_t::transaction_stage);
        if (failed(status)) {
            unwind_staged(group, k);
            return status;
        }
    }
    return status_t::success_k;
}

// Every participant is published, or none is: a refusal leaves them all
// staged.
status_t commit_all(transaction_object_t* group) noexcept {
    return commit_together(members_of(group));
}

// Each participant on its own, when the group finishes with the reset: no
// view of it is read any more.
void reset_all(transaction_object_t* group) noexcept {
    group_members_t const members = members_of(group);
    for (std::size_t k = 0; k != members.count; ++k)
        (void)run_phase_slot(members, k, &store_ops_t::transaction_reset);
}

// Stages the group if it is open; answers the state found on entry.
group_state_t stage_if_open(transaction_object_t* group, status_t& status) noexcept {
    group_state_t const entry = state_of_group(group);
    if (entry != group_state_t::open_k)
        return entry;
    status = stage_all(group);
    set_state(group, succeeded(status) ? group_state_t::staged_k : group_state_t::open_k);
    return entry;
}

// Resets every participant of a group that has not finished, then finishes
// it; answers whether this call finished it, so that the caller destroys the
// handles.
bool reset_and_finish(transaction_object_t* group) noexcept {
    if (state_of_group(group) == group_state_t::finished_k)
        return false;
    reset_all(group);
    set_state(group, group_state_t::finished_k);
    return true;
}

// With the interpreter lock held and no lock taken, by the one thread that
// made the state final (or by the collector, which no other thread can race).
void destroy_handles(transaction_object_t* group) noexcept {
    for (participant_t& part : group->parts) {
        void* const handle = std::exchange(part.transaction, nullptr);
        if (handle)
            releasing_on_wait(part, [&]() noexcept { part.table->transaction_destroy(*part.releases, handle); });
    }
}

// Runs `step` over the group under its lock, then destroys the handles of a
// group the step finished. Answers what the step answered.
template <typename step_t>
auto run_group(transaction_object_t* group, bool& finished, step_t&& step) noexcept {
    auto answer = run_over_values(group->lock, group->mode, [&]() noexcept { return step(finished); });
    if (finished)
        destroy_handles(group);
    return answer;
}

/* ---------------------------------------------------------------------------
 * The Transaction type.
 * ------------------------------------------------------------------------- */

void release_group(transaction_object_t* group) noexcept;
PyObject* new_views(module_state_t* state, transaction_object_t* group) noexcept;

PyObject* Transaction_begin(PyObject* self, PyObject*) {
    module_state_t* state = state_of_type(self);
    if (!state)
        return nullptr;
    transaction_object_t* group = as_group(self);
    if (!group->containers)
        return raise_state_error(state, "this transaction has been collected");
    if (state_of_group(group) == group_state_t::finished_k)
        return raise_state_error(state, "this transaction has already finished");
    return new_views(state, group);
}

// The phase calls: `step(group, status)` runs with the group's object-mode
// ledgers deferred and answers whether the group was in the phase the call
// needs. The call then raises `refusal` when it was not, else the status the
// step left.
template <typename step_t>
PyObject* run_phase(PyObject* self, char const* refusal, step_t&& step) noexcept {
    module_state_t* state = state_of_type(self);
    if (!state)
        return nullptr;
    transaction_object_t* group = as_group(self);
    status_t status = status_t::success_k;
    bool admitted;
    {
        group_deferral_t deferral(group);
        admitted = step(group, status);
    }
    if (!admitted)
        return raise_state_error(state, refusal);
    if (raise_for(state, status, nullptr) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

PyObject* Transaction_stage(PyObject* self, PyObject*) {
    return run_phase(self, "stage() requires an open transaction",
                     [](transaction_object_t* group, status_t& status) noexcept {
                         group_state_t const entry =
                             run_over_values(group->lock, group->mode, [&]() noexcept {
                                 return stage_if_open(group, status);
                             });
                         return entry == group_state_t::open_k;
                     });
}

PyObject* Transaction_commit(PyObject* self, PyObject*) {
    return run_phase(self, "commit() requires a staged transaction",
                     [](transaction_object_t* group, status_t& status) noexcept {
                         bool finished = false;
                         return run_group(group, finished, [&](bool& finishing) noexcept {
                             if (state_of_group(group) != group_state_t::staged_k)
                                 return false;
                             status = commit_all(group);
                             if (succeeded(status)) {
                                 set_state(group, group_state_t::finished_k);
                                 finishing = true;
                             }
                             return true;
                         });
                     });
}

PyObject* Transaction_rollback(PyObject* self, PyObject*) {
    return run_phase(self, "rollback() requires a staged transaction",
                     [](transaction_object_t* group, status_t& status) noexcept {
                         return run_over_values(group->lock, group->mode, [&]() noexcept {
                             if (state_of_group(group) != group_state_t::staged_k)
                                 return false;
                             group_members_t const members = members_of(group);
                             for (std::size_t k = 0; k != members.count; ++k) {
                                 status = run_phase_slot(members, k, &store_ops_t::transaction_rollback);
                                 if (failed(status))
                                     break;
                             }
                             set_state(group, group_state_t::open_k);
                             return true;
                         });
                     });
}

PyObject* Transaction_reset(PyObject* self, PyObject*) {
    return run_phase(self, "reset() requires a transaction that has not finished",
                     [](transaction_object_t* group, status_t&) noexcept {
                         return run_over_values(group->lock, group->mode, [&]() noexcept {
                             if (state_of_group(group) == group_state_t::finished_k)
                                 return false;
                             reset_every_transaction(members_of(group));
                             set_state(group, group_state_t::open_k);
                             return true;
                         });
                     });
}

// Leaving a block always finishes the group. After a normal body it stages
// (unless the body did) and commits in one hold of the lock; a refusal of
// either publishes nothing, withdraws whatever is staged, finishes, and is
// raised, so a retry of the block never applies anything twice.
PyObject* Transaction_exit(PyObject* self, PyObject* const* args, Py_ssize_t count) {
    module_state_t* state = state_of_type(self);
    if (!state)
        return nullptr;
    transaction_object_t* group = as_group(self);
    bool const body_raised = count >= 1 && args[0] != Py_None;
    bool finished = false;
    status_t status = status_t::success_k;
    group_state_t entry;
    {
        group_deferral_t deferral(group);
        entry = run_group(group, finished, [&](bool& finishing) noexcept {
            if (body_raised) {
                finishing = reset_and_finish(group);
                return state_of_group(group);
            }
            group_state_t const found = stage_if_open(group, status);
            if (found == group_state_t::finished_k)
                return found;
            if (succeeded(status))
                status = commit_all(group);
            if (failed(status))
                reset_all(group);
            set_state(group, group_state_t::finished_k);
            finishing = true;
            return found;
        });
    }
    if (body_raised)
        Py_RETURN_FALSE;
    if (entry == group_state_t::finished_k)
        return raise_state_error(state, "this transaction has already finished");
    if (raise_for(state, status, nullptr) < 0)
        return nullptr;
    Py_RETURN_FALSE;
}

int Transaction_traverse(PyObject* self, visitproc visit, void* arg) {
    transaction_object_t* group = as_group(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(group->containers);
    return 0;
}

// The handles go before the containers: a store transaction must never
// outlive its store, nor its ledger. A finaliser that runs while they go
// finds the group finished.
int Transaction_clear(PyObject* self) {
    transaction_object_t* group = as_group(self);
    set_state(group, group_state_t::finished_k);
    destroy_handles(group);
    drop(std::exchange(group->containers, nullptr));
    return 0;
}

void release_group(transaction_object_t* group) noexcept {
    destroy_handles(group);
    drop(std::exchange(group->containers, nullptr));
    group->parts.~basic_vector();
    group->order.~basic_vector();
    PyTypeObject* type = Py_TYPE(group);
    type->tp_free(group);
    drop(reinterpret_cast<PyObject*>(type));
}

void Transaction_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    release_group(as_group(self));
}

PyMethodDef Transaction_methods[] = {
    {"begin", Transaction_begin, METH_NOARGS,
     "begin()\n\nTuple of per-container views, in the order the stores were given.\n\nEach call hands out new "
     "views of the same transaction; a view keeps its transaction\nalive.\n\nParticipants stage in a "
     "process-wide canonical order rather than argument order,\nwhich is what lets two groups naming the same "
     "containers in opposite orders run\nconcurrently without deadlocking. The views you receive ignore that and "
     "follow\nyour arguments.\n\nRaises:\n  StateError: If the transaction has already finished.\n"},
    {"stage", Transaction_stage, METH_NOARGS,
     "stage()\n\nValidate every watch and reserve the writes. Nothing becomes visible.\n\nThis is the first of the "
     "two phases. After it succeeds, commit() cannot fail for\na reason this transaction could have avoided. It "
     "can still refuse over a watched\nkey another transaction published while this one sat staged.\n\nA partial "
     "stage is never observable: if one participant refuses, every other is\nunwound before this "
     "returns.\n\nRaises:\n  ConflictError: If a watched key changed since the transaction opened.\n  StateError: "
     "If the transaction is not open - already staged, or finished.\n"},
    {"commit", Transaction_commit, METH_NOARGS,
     "commit()\n\nPublish every staged change, one container at a time.\n\nNot a snapshot across containers. Each "
     "is applied in turn, so a thread reading\ntwo of them while this runs may find one a step ahead of the other; "
     "a reader that\nneeds the pair to agree should take its own transaction. Readers are never\nblocked while "
     "this runs.\n\nA refusal publishes none of them and leaves every container staged, so the\ngroup "
     "stays staged rather than finished and can still be unwound.\n\nRaises:\n  StateError: If the transaction "
     "was not staged first.\n  ConflictError: If a watched key was published over while the group sat staged.\n"},
    {"rollback", Transaction_rollback, METH_NOARGS,
     "rollback()\n\nPull staged changes back out of the stores, leaving them as they were.\n\nValid only after "
     "stage() and before commit(). Since nothing staged was ever\nvisible, no reader can have observed what this "
     "undoes.\n\nRaises:\n  StateError: If the transaction was not staged.\n"},
    {"reset", Transaction_reset, METH_NOARGS,
     "reset()\n\nDiscard everything pending and start the transaction over.\n\nUnlike rollback, valid at any "
     "point before the transaction finishes, staged or not.\nThis is what a retry loop calls after catching "
     "ConflictError.\n"},
    {"__enter__", Transaction_begin, METH_NOARGS, nullptr},
    {"__exit__", as_pycfunction(Transaction_exit), METH_FASTCALL, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot transaction_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(Transaction_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(Transaction_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(Transaction_clear)},
    {Py_tp_methods, Transaction_methods},
    {Py_tp_doc, const_cast<char*>(
                    "A transaction of containers staged together and then published in turn.\n\nEither every store "
                    "is published or none is: a body that raises resets each\nparticipant, and a stage that one "
                    "refuses unwinds the rest. Publication itself\nwalks the containers in turn rather than moving "
                    "them at one instant, so a thread\nreading two of them while a commit runs may find one a step "
                    "ahead - take a\ntransaction of your own if the pair must agree. No transaction ever "
                    "reads\nanother's uncommitted writes. What more is promised depends on the store: "
                    "its\nisolation property reports the level, and below 'snapshot' a value already\nread may "
                    "change underneath, so a read-modify-write needs watch() to be safe.\n\nDurability is "
                    "memory-only: this is not a database and nothing survives the\nprocess.\n\nUsed as a context "
                    "manager, the block is exactly begin(), the body, stage(),\ncommit(); an exception discards "
                    "everything instead.\n")},
    {0, nullptr},
};

/* ---------------------------------------------------------------------------
 * Building a group.
 * ------------------------------------------------------------------------- */

PyObject* make_view(module_state_t* state, PyObject* group, std::size_t index) noexcept {
    view_object_t* view = PyObject_GC_New(view_object_t, reinterpret_cast<PyTypeObject*>(state->view_type));
    if (!view)
        return nullptr;
    view->owner = Py_NewRef(group);
    view->index = index;
    PyObject_GC_Track(view);
    return reinterpret_cast<PyObject*>(view);
}

// Fresh views in argument order, none of them kept by the group.
PyObject* new_views(module_state_t* state, transaction_object_t* group) noexcept {
    std::size_t const count = group->parts.size();
    ref_t views(PyTuple_New(static_cast<Py_ssize_t>(count)));
    if (!views)
        return nullptr;
    for (std::size_t k = 0; k != count; ++k) {
        PyObject* view = make_view(state, reinterpret_cast<PyObject*>(group), k);
        if (!view)
            return nullptr;
        PyTuple_SET_ITEM(views.get(), static_cast<Py_ssize_t>(group->order[k]), view);
    }
    return views.release();
}

// Containers given twice or not at all, or objects that are not containers,
// are refused argument by argument, so the first offender names the error.
bool check_containers(module_state_t* state, PyObject* containers, std::size_t count) noexcept {
    if (count == 0) {
        PyErr_SetString(PyExc_TypeError, "atomic() needs at least one container");
        return false;
    }
    for (std::size_t i = 0; i != count; ++i) {
        PyObject* candidate = PyTuple_GET_ITEM(containers, static_cast<Py_ssize_t>(i));
        if (!is_container(state, candidate)) {
            PyErr_Format(PyExc_TypeError, "atomic() takes a Tavrix container, not %s", Py_TYPE(candidate)->tp_name);
            return false;
        }
        for (std::size_t j = 0; j != i; ++j) {
            if (PyTuple_GET_ITEM(containers, static_cast<Py_ssize_t>(j)) == candidate) {
                PyErr_SetString(PyExc_ValueError, "atomic() cannot take the same container twice");
                return false;
            }
        }
    }
    return true;
}

PyObject* make_transaction(module_state_t* state, PyObject* containers) noexcept {
    std::size_t const count = static_cast<std::size_t>(PyTuple_GET_SIZE(containers));
    if (!check_containers(state, containers, count))
        return nullptr;

    transaction_object_t* group =
        PyObject_GC_New(transaction_object_t, reinterpret_cast<PyTypeObject*>(state->transaction_type));
    if (!group)
        return nullptr;
    group->containers = Py_NewRef(containers);
    ::new (&group->lock) spin_shared_mutex_t();
    ::new (&group->parts) basic_vector<participant_t>();
    ::new (&group->order) basic_vector<std::size_t>();
    ::new (&group->state) std::atomic<group_state_t>(group_state_t::open_k);
    group->mode = value_mode_t::scalars_k;

    if (failed(group->parts.reserve(count)) || failed(group->order.reserve(count))) {
        release_group(group);
        raise_for(state, status_t::out_of_memory_heap_k, nullptr);
        return nullptr;
    }
    auto container_at = [containers](std::size_t i) noexcept {
        return as_container(PyTuple_GET_ITEM(containers, static_cast<Py_ssize_t>(i)));
    };
    for (std::size_t i = 0; i != count; ++i)
        (void)group->order.push_back(assume_reserved_t{}, std::size_t{i});
    std::sort(group->order.begin(), group->order.end(), [&](std::size_t a, std::size_t b) noexcept {
        return container_at(a)->ordinal < container_at(b)->ordinal;
    });
    for (std::size_t const argument : group->order) {
        container_object_t* container = container_at(argument);
        participant_t part{container->store_ops, nullptr,          container->ops,
                           &container->releases, container->mode, container->store};
        (void)group->parts.push_back(assume_reserved_t{}, std::move(part));
        if (container->mode == value_mode_t::objects_k)
            group->mode = value_mode_t::objects_k;
    }
    // No other thread can reach the group while a wait gives the interpreter
    // lock up: the collector does not track it yet. Opening drops nothing,
    // so it keeps no brackets.
    status_t const opened =
        open_every_transaction({group->parts.data(), group->parts.size(), group->mode, false});
    if (failed(opened)) {
        release_group(group);
        raise_for(state, opened, nullptr);
        return nullptr;
    }
    PyObject_GC_Track(group);
    return reinterpret_cast<PyObject*>(group);
}

/* ---------------------------------------------------------------------------
 * The Participant type.
 * ------------------------------------------------------------------------- */

transaction_object_t* group_of(view_object_t const* view) noexcept { return as_group(view->owner); }

participant_t* part_of(view_object_t const* view) noexcept {
    return view->owner ? &group_of(view)->parts[view->index] : nullptr;
}

participant_t* part_of_or_raise(PyObject* self, module_state_t const* state) noexcept {
    participant_t* part = part_of(as_view(self));
    if (!part)
        raise_state_error(state, "this view's transaction has been collected");
    return part;
}

// Writes are refused on a staged group: its writes already sit in the stores,
// and a write buffered after them would be lost or would clobber them at commit.
enum class access_t : std::uint8_t { reads_k, writes_k };
enum class admission_t : std::uint8_t { performed_k, finished_k, refused_k };

// Runs `operation(part)` under the group's lock unless the group's state
// forbids it. `operation` only calls one slot and keeps its answer.
template <typename operation_t>
admission_t run_over_participant(view_object_t* view, participant_t& part, access_t access,
                                 operation_t&& operation) noexcept {
    transaction_object_t* group = group_of(view);
    // A group the collector cleared has no containers left, so no ledger.
    if (!group->containers)
        return admission_t::finished_k;
    participant_deferral_t deferral(part);
    return run_over_values(group->lock, part.mode, [&]() noexcept {
        group_state_t const now = state_of_group(group);
        if (now == group_state_t::finished_k)
            return admission_t::finished_k;
        if (access == access_t::writes_k && now == group_state_t::staged_k)
            return admission_t::refused_k;
        operation(part);
        return admission_t::performed_k;
    });
}

// -1 with the exception of a refused admission, 0 when the operation ran.
int admit(module_state_t const* state, admission_t admission) noexcept {
    switch (admission) {
    case admission_t::performed_k: return 0;
    case admission_t::finished_k:
        raise_state_error(state, "this transaction is no longer active");
        return -1;
    case admission_t::refused_k: return raise_for(state, status_t::operation_not_permitted_k, nullptr);
    }
    return -1;
}

// Reads as p[key] does; answers null with the exception set.
PyObject* view_read(PyObject* self, module_state_t* state, PyObject* key) noexcept {
    participant_t* part = part_of_or_raise(self, state);
    if (!part)
        return nullptr;
    if (!part->table->is_associative) {
        PyErr_SetString(PyExc_TypeError, "this participant is a set, which has no values to read");
        return nullptr;
    }
    lookup_key_t converted;
    if (!lookup_key_t::from_python(key, part->ops, converted))
        return nullptr;
    expected<value_variant_t> found(status_t::key_not_found_k);
    admission_t const admission =
        run_over_participant(as_view(self), *part, access_t::reads_k, [&](participant_t& p) noexcept {
            found = p.table->transaction_find(*p.releases, p.transaction, converted.get());
        });
    if (admit(state, admission) < 0)
        return nullptr;
    if (raise_for(state, found.status(), key) < 0)
        return nullptr;
    return value_to_python(*found);
}

PyObject* View_subscript(PyObject* self, PyObject* key) {
    module_state_t* state = state_of_type(self);
    if (!state)
        return nullptr;
    return view_read(self, state, key);
}

int View_contains(PyObject* self, PyObject* key) {
    module_state_t* state = state_of_type(self);
    if (!state)
        return -1;
    participant_t* part = part_of_or_raise(self, state);
    if (!part)
        return -1;
    lookup_key_t converted;
    if (!lookup_key_t::from_python(key, part->ops, converted))
        return clear_if_not_a_key() ? 0 : -1;
    expected<bool> found(status_t::unknown_k);
    admission_t const admission =
        run_over_participant(as_view(self), *part, access_t::reads_k, [&](participant_t& p) noexcept {
            found = p.table->transaction_contains(p.transaction, converted.get());
        });
    if (admit(state, admission) < 0 || raise_for(state, found.status(), nullptr) < 0)
        return -1;
    return *found ? 1 : 0;
}

// Converts a slice's start and stop; `None` leaves that side open.
bool bound_from_python(PyObject* bound, participant_t const& part, key_variant_t& key, bool& given) noexcept {
    given = bound != Py_None;
    return !given || key_from_python(bound, part.ops, key);
}

int view_delete_slice(PyObject* self, module_state_t* state, participant_t& part, PyObject* slice) noexcept {
    PySliceObject* window = reinterpret_cast<PySliceObject*>(slice);
    if (window->step != Py_None) {
        PyErr_SetString(PyExc_ValueError, "a step has no meaning over a range of keys");
        return -1;
    }
    key_variant_t lower, upper;
    bool has_lower, has_upper;
    if (!bound_from_python(window->start, part, lower, has_lower) ||
        !bound_from_python(window->stop, part, upper, has_upper))
        return -1;
    status_t status = status_t::success_k;
    admission_t const admission =
        run_over_participant(as_view(self), part, access_t::writes_k, [&](participant_t& p) noexcept {
            status = p.table->transaction_erase_range(*p.releases, p.transaction, has_lower ? &lower : nullptr,
                                                      has_upper ? &upper : nullptr);
        });
    if (admit(state, admission) < 0)
        return -1;
    return raise_for(state, status, nullptr);
}

// The slice rules shared by assignment, deletion and `update`: -1 with the
// exception for a slice that cannot be used, 0 when the key is no slice, 1 for
// a slice to delete.
int classify_slice(participant_t const& part, PyObject* key, bool assigning) noexcept {
    if (!PySlice_Check(key))
        return 0;
    if (!part.table->is_ordered)
        PyErr_SetString(PyExc_TypeError, "this participant has no ordering, so it cannot be sliced");
    else if (assigning)
        PyErr_SetString(PyExc_TypeError, "a slice of this participant cannot be assigned to");
    else
        return 1;
    return -1;
}

// Converts one pair of an assignment; the set refusal comes after the key's
// own conversion, so a key of the wrong type names the key.
bool pair_from_python(participant_t& part, PyObject* key, PyObject* value, entry_t& entry) noexcept {
    if (!key_from_python(key, part.ops, entry.key))
        return false;
    if (!part.table->is_associative) {
        PyErr_SetString(PyExc_TypeError, "this participant is a set; use add() rather than assigning a value");
        return false;
    }
    return value_from_python(value, part.mode, *part.releases, entry.mapped);
}

// A group the collector cleared may have freed its containers' ledgers, which
// an object value would record its reference in; refuse before converting.
bool still_holds_containers(PyObject* self, module_state_t const* state) noexcept {
    if (group_of(as_view(self))->containers)
        return true;
    raise_state_error(state, "this transaction is no longer active");
    return false;
}

int View_assign_subscript(PyObject* self, PyObject* key, PyObject* value) {
    module_state_t* state = state_of_type(self);
    if (!state)
        return -1;
    participant_t* part = part_of_or_raise(self, state);
    if (!part)
        return -1;
    int const sliced = classify_slice(*part, key, value != nullptr);
    if (sliced < 0)
        return -1;
    if (sliced > 0)
        return view_delete_slice(self, state, *part, key);
    status_t status = status_t::success_k;
    admission_t admission;
    if (value) {
        if (!still_holds_containers(self, state))
            return -1;
        entry_t entry;
        if (!pair_from_python(*part, key, value, entry))
            return -1;
        admission = run_over_participant(as_view(self), *part, access_t::writes_k, [&](participant_t& p) noexcept {
            status = p.table->transaction_upsert(*p.releases, p.transaction, std::move(entry.key), &entry.mapped);
        });
    } else {
        key_variant_t converted;
        if (!key_from_python(key, part->ops, converted))
            return -1;
        admission = run_over_participant(as_view(self), *part, access_t::writes_k, [&](participant_t& p) noexcept {
            status = p.table->transaction_erase(*p.releases, p.transaction, converted);
        });
    }
    if (admit(state, admission) < 0)
        return -1;
    return raise_for(state, status, key);
}

PyObject* View_get(PyObject* self, PyObject* const* args, Py_ssize_t count) {
    if (count < 1 || count > 2) {
        PyErr_SetString(PyExc_TypeError, "get() takes one or two arguments");
        return nullptr;
    }
    module_state_t* state = state_of_type(self);
    if (!state)
        return nullptr;
    PyObject* value = view_read(self, state, args[0]);
    if (value || !PyErr_ExceptionMatches(PyExc_KeyError))
        return value;
    PyErr_Clear();
    return Py_NewRef(count == 2 ? args[1] : Py_None);
}

// The single-key calls that convert a key and buffer one operation on it:
// runs `operation(p, converted)` under the group's lock and answers the module
// state, or null with the exception set. `map_refusal`, when given, refuses a
// map participant before the key is converted. The operation's own status is
// left to the caller, which reads it after the admission.
template <typename operation_t>
module_state_t* run_over_key(PyObject* self, PyObject* key, access_t access,
                             char const* map_refusal, operation_t&& operation) noexcept {
    module_state_t* state = state_of_type(self);
    if (!state)
        return nullptr;
    participant_t* part = part_of_or_raise(self, state);
    if (!part)
        return nullptr;
    if (map_refusal && part->table->is_associative) {
        PyErr_SetString(PyExc_TypeError, map_refusal);
        return nullptr;
    }
    key_variant_t converted;
    if (!key_from_python(key, part->ops, converted))
        return nullptr;
    admission_t const admission = run_over_participant(
        as_view(self), *part, access, [&](participant_t& p) noexcept { operation(p, converted); });
    if (admit(state, admission) < 0)
        return nullptr;
    return state;
}

PyObject* View_add(PyObject* self, PyObject* member) {
    status_t status = status_t::success_k;
    module_state_t* state =
        run_over_key(self, member, access_t::writes_k,
                     "this participant is a map; assign a value rather than calling add()",
                     [&](participant_t& p, key_variant_t& converted) noexcept {
                         status = p.table->transaction_upsert(*p.releases, p.transaction,
                                                              std::move(converted), nullptr);
                     });
    if (!state || raise_for(state, status, member) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

PyObject* View_discard(PyObject* self, PyObject* key) {
    status_t status = status_t::success_k;
    module_state_t* state =
        run_over_key(self, key, access_t::writes_k, nullptr,
                     [&](participant_t& p, key_variant_t& converted) noexcept {
                         status = p.table->transaction_erase(*p.releases, p.transaction, converted);
                     });
    if (!state)
        return nullptr;
    if (status == status_t::key_not_found_k)
        Py_RETURN_FALSE;
    if (raise_for(state, status, key) < 0)
        return nullptr;
    Py_RETURN_TRUE;
}

PyObject* View_watch(PyObject* self, PyObject* key) {
    status_t status = status_t::success_k;
    module_state_t* state =
        run_over_key(self, key, access_t::reads_k, nullptr,
                     [&](participant_t& p, key_variant_t& converted) noexcept {
                         status = p.table->transaction_watch(p.transaction, converted);
                     });
    if (!state || raise_for(state, status, key) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

// Every pair is converted before any is written, so a conversion error leaves
// the write set as it was; the writes then go in under one hold of the lock.
PyObject* View_update(PyObject* self, PyObject* other) {
    // The mapping's methods and its items' iteration may be Python code.
    ref_t items(call_out([other] { return PyMapping_Items(other); }));
    if (!items)
        return nullptr;
    PyObject* const listed = items.get();
    ref_t sequence(call_out([listed] { return PySequence_Fast(listed, "update() needs a mapping"); }));
    if (!sequence)
        return nullptr;
    items.reset();
    std::size_t const count = static_cast<std::size_t>(PySequence_Fast_GET_SIZE(sequence.get()));
    if (count == 0)
        Py_RETURN_NONE;
    module_state_t* state = state_of_type(self);
    if (!state)
        return nullptr;
    participant_t* part = part_of_or_raise(self, state);
    if (!part || !still_holds_containers(self, state))
        return nullptr;

    entries_t entries;
    basic_vector<ref_t> pairs;
    if (failed(entries.reserve(count)) || failed(pairs.reserve(count))) {
        raise_for(state, status_t::out_of_memory_heap_k, nullptr);
        return nullptr;
    }
    for (std::size_t i = 0; i != count; ++i) {
        PyObject* element = PySequence_Fast_GET_ITEM(sequence.get(), static_cast<Py_ssize_t>(i));
        ref_t pair =
            update_pair_from_python(element, "update() needs a mapping or an iterable of pairs");
        if (!pair)
            return nullptr;
        PyObject* key = PySequence_Fast_GET_ITEM(pair.get(), 0);
        if (classify_slice(*part, key, true) < 0)
            return nullptr;
        entry_t entry;
        if (!pair_from_python(*part, key, PySequence_Fast_GET_ITEM(pair.get(), 1), entry))
            return nullptr;
        (void)entries.push_back(assume_reserved_t{}, std::move(entry));
        (void)pairs.push_back(assume_reserved_t{}, std::move(pair));
    }

    status_t status = status_t::success_k;
    std::size_t refused = 0;
    admission_t const admission =
        run_over_participant(as_view(self), *part, access_t::writes_k, [&](participant_t& p) noexcept {
            for (; refused != count; ++refused) {
                entry_t& entry = entries[refused];
                status = p.table->transaction_upsert(*p.releases, p.transaction, std::move(entry.key), &entry.mapped);
                if (failed(status))
                    break;
            }
        });
    if (admit(state, admission) < 0)
        return nullptr;
    if (failed(status)) {
        raise_for(state, status, PySequence_Fast_GET_ITEM(pairs[refused].get(), 0));
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* collected_to_python(participant_t const& part, entries_t const& collected) noexcept {
    ref_t list(PyList_New(static_cast<Py_ssize_t>(collected.size())));
    if (!list)
        return nullptr;
    for (std::size_t i = 0; i != collected.size(); ++i) {
        entry_t const& entry = collected[i];
        PyObject* item = part.table->is_associative ? pair_to_python(entry.key, entry.mapped)
                                                    : key_to_python(entry.key);
        if (!item)
            return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
}

PyObject* View_scan(PyObject* self, PyObject* const* args, Py_ssize_t count, PyObject* keywords) {
    module_state_t* state = state_of_type(self);
    if (!state)
        return nullptr;
    participant_t* part = part_of_or_raise(self, state);
    if (!part)
        return nullptr;
    if (!part->table->is_ordered) {
        PyErr_SetString(PyExc_TypeError, "this participant has no ordering, so it cannot be scanned");
        return nullptr;
    }
    PyObject* start = nullptr;
    PyObject* stop = nullptr;
    Py_ssize_t limit = -1;
    if (!window_from_python("scan", args, count, keywords, start, stop, limit))
        return nullptr;
    key_variant_t lower, upper;
    bool has_lower = false, has_upper = false;
    if ((start && !bound_from_python(start, *part, lower, has_lower)) ||
        (stop && !bound_from_python(stop, *part, upper, has_upper)))
        return nullptr;
    std::uint64_t const wanted =
        limit >= 0 ? static_cast<std::uint64_t>(limit) : std::numeric_limits<std::uint64_t>::max();

    entries_t collected;
    status_t status = status_t::success_k;
    admission_t const admission =
        run_over_participant(as_view(self), *part, access_t::reads_k, [&](participant_t& p) noexcept {
            status = p.table->transaction_scan(*p.releases, p.transaction, has_lower ? &lower : nullptr,
                                               has_upper ? &upper : nullptr, wanted, collected);
        });
    if (admit(state, admission) < 0 || raise_for(state, status, nullptr) < 0)
        return nullptr;
    return collected_to_python(*part, collected);
}

void View_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    drop(std::exchange(as_view(self)->owner, nullptr));
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    drop(reinterpret_cast<PyObject*>(type));
}

int View_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_view(self)->owner);
    return 0;
}

int View_clear(PyObject* self) {
    drop(std::exchange(as_view(self)->owner, nullptr));
    return 0;
}

PyMethodDef View_methods[] = {
    {"get", as_pycfunction(View_get), METH_FASTCALL,
     "get(key, default=None, /)\n\nValue for a key inside this transaction, or default when the key is "
     "absent.\n\nReads this transaction's own uncommitted writes, and otherwise the state as of\nwhen the "
     "transaction opened. It does NOT see writes another transaction has staged but\nnot committed, so a read is "
     "never dirty.\n\nRepeating a read is not guaranteed to return the same value: a committed write\nfrom "
     "elsewhere becomes visible immediately. Call watch(key) to make the\ntransaction refuse to commit if that "
     "happens.\n\nRaises:\n  TypeError: If key is not of this store's key type, or this is a set.\n  StateError: "
     "If the transaction has already finished.\n"},
    {"add", View_add, METH_O,
     "add(member, /)\n\nInsert one member into a set participant, invisibly until the transaction "
     "commits.\n\nIdempotent, and subject to the same visibility rule as upsert.\n\nRaises:\n  TypeError: If this "
     "participant is a map, which needs a value.\n  StateError: If the transaction has already finished.\n"},
    {"discard", View_discard, METH_O,
     "discard(key, /)\n\nRemove a key if it is there, reporting whether it was.\n\n`del participant[key]` removes "
     "it too; this is the form that answers.\n\nReturns:\n  bool: True when the key was present, so a caller need "
     "not look first.\n\nThe removal is invisible outside the transaction until commit, and is undone "
     "by\nrollback or by the block raising.\n\nRaises:\n  TypeError: If key is not of this store's key type.\n  "
     "StateError: If the transaction has already finished.\n"},
    {"watch", View_watch, METH_O,
     "watch(key, /)\n\nRefuse to commit if another writer touches this key first.\n\nThis is what turns "
     "read-modify-write into a lost-update-free operation. Without\nit a transaction is atomic but not "
     "serializable: two transactions can each read the\nsame value, each write back, and one update is silently "
     "lost.\n\nCovers absence as well as presence, so watching a key that does not exist still\nconflicts if "
     "someone inserts it. The conflict surfaces at stage(), not at the\nwrite, and nothing is applied when it "
     "does.\n\nRaises:\n  ConflictError: At stage() time, never here.\n  TypeError: If key is not of this store's "
     "key type.\n  StateError: If the transaction has already finished.\n"},
    {"update", View_update, METH_O,
     "update(other, /)\n\nApply every pair of a mapping to this participant.\n\nAtomic, unlike SortedMap.update: "
     "every pair lands with the rest of the transaction or\nnone of them does. A failure part-way leaves the "
     "transaction abandonable by\nrollback with nothing applied.\n\nRaises:\n  TypeError: If other is not a "
     "mapping, or a key is of the wrong type.\n  ValueError: If an element of other is not a pair.\n  StateError: "
     "If the transaction has already finished.\n"},
    {"scan", as_pycfunction(View_scan), METH_FASTCALL | METH_KEYWORDS,
     "scan(start=None, stop=None, *, limit=None)\n\nList of (key, value) pairs in key order over [start, stop), or "
     "of members for a set.\n\nSees this transaction's own staged writes, and otherwise the state as of when "
     "it\nopened. Materialized in one span rather than lazily, because a walk records the\nwindow it read and "
     "nothing else may run inside that record.\n\nUnder 'serializable' or stricter, a key another transaction "
     "commits into that\nwindow makes this transaction's commit raise PhantomConflictError, rather than\nlet a "
     "repeat of the walk answer differently.\n\nRaises:\n  TypeError: If a bound is not of this store's key type, "
     "or this participant is unordered.\n  ValueError: If limit is negative.\n  StateError: If the transaction has "
     "already finished.\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot view_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(View_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(View_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(View_clear)},
    {Py_tp_methods, View_methods},
    {Py_mp_subscript, reinterpret_cast<void*>(View_subscript)},
    {Py_mp_ass_subscript, reinterpret_cast<void*>(View_assign_subscript)},
    {Py_sq_contains, reinterpret_cast<void*>(View_contains)},
    {Py_tp_doc, const_cast<char*>(
                    "One container's slice of a transaction.\n\nReads see this transaction's own writes and the "
                    "state as of when the group\nopened, never another transaction's staged-but-uncommitted "
                    "writes. Writes stay\ninvisible to every other reader until the transaction commits, and "
                    "vanish if it does\nnot. A view stops working once its transaction finishes.\n")},
    {0, nullptr},
};

} // namespace

PyType_Spec transaction_spec = {
    "tavrix.Transaction",
    sizeof(transaction_object_t),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    transaction_slots,
};

PyType_Spec view_spec = {
    "tavrix.Participant",
    sizeof(view_object_t),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    view_slots,
};

PyObject* module_transaction(PyObject* module, PyObject* const* args, Py_ssize_t count) {
    module_state_t* state = state_of(module);
    if (!state)
        return nullptr;
    if (count == 0) {
        PyErr_SetString(PyExc_TypeError, "transaction() needs at least one store");
        return nullptr;
    }
    ref_t containers(PyTuple_New(count));
    if (!containers)
        return nullptr;
    for (Py_ssize_t i = 0; i != count; ++i)
        PyTuple_SET_ITEM(containers.get(), i, Py_NewRef(args[i]));
    return make_transaction(state, containers.get());
}

PyObject* container_transaction(PyObject* self, PyObject*) {
    module_state_t* state = state_of_type(self);
    if (!state)
        return nullptr;
    ref_t containers(PyTuple_Pack(1, self));
    if (!containers)
        return nullptr;
    return make_transaction(state, containers.get());
}

PyMethodDef transaction_definition = {"transaction", container_transaction, METH_NOARGS,
                                      "Open a transaction over this store alone."};

} // namespace zephlon::tavrix::py
