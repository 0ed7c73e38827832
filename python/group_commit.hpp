// What a group of store transactions, one per container, does to several
// stores as one: its commit publishes every participant or none, and at the
// snapshot levels its transactions open (and reset) at one cut.
//
// Commit. Every participant's commit hold is taken (a locked store's lock, or
// a partitioned store's touched partitions, exclusively); all are validated
// under the holds exactly as their own commits validate; only when every one
// validated are they all published, each store under its own stamp drawn and
// ended while the holds last. Then the holds are released and each commit is
// finished with nothing held (the strict level's wait for publication, new
// snapshots, pruning). A refusal releases every hold and publishes nothing,
// so the group stays staged and can be committed again, rolled back or reset.
//
// One cut. Each container has its own clock, so snapshots taken one after
// another could fall on both sides of a commit over two of them. Instead the
// snapshot-level participants' stores are all held whole (the lock, or all
// sixteen partitions, with every stamp drawn so far published) while their
// transactions open or reset. A commit over several stores holds each of them
// from before its first stamp to after its last, so it is either in every
// such snapshot or in none.
//
// No deadlock: every hold a thread here waits for comes after all it keeps
// in one global order, which every other holder of two stores follows too:
// stores by address, and within a partitioned store its partitions
// ascending. Set algebra and subset tests hold two stores shared in that
// order; other groups take theirs in it whatever their argument order;
// cursors, direct batches, window erases and clear hold one store only. A
// group so waits for each store as a writer waits, queued with the store's
// other writers rather than trying it between them: two stores that batches
// keep busy are won in about the time a one-store commit takes to win one.
//
// The interpreter lock. In scalar mode the caller runs under the blocking
// hook, which gives the lock up the moment a wait begins. In object mode the
// caller holds it. Its scalar participants' holds are then taken as a scalar
// group takes them, with the interpreter lock given up, and kept while it is
// taken back: no thread waits for a scalar store while it holds the
// interpreter lock, so that cannot deadlock. Should the interpreter park the
// thread for good there (it is exiting), the holds are given back first. The
// object-mode participants' holds are only tried, with the interpreter lock
// held (their other holders hold it too, or are brief), out of the global
// order, which a try that takes nothing when it fails cannot break; a round
// that finds one taken releases everything and waits for it with the
// interpreter lock given up and nothing held.
//
// References. An object-mode group's caller keeps its object-mode
// participants' ledgers deferring for the whole step, and every wait for a
// store sets that deferral aside: what other threads give back to those
// containers while this group waits is theirs to drop, and what the step
// drops at its end is about what it dropped itself.
#pragma once

#include "shared.hpp"

#include <cstddef>
#include <functional>

namespace zephlon::tavrix::py {

inline status_t commit_step(participant_t const& part, commit_step_t step) noexcept {
    return part.table->transaction_commit_step(part.transaction, step);
}

inline bool at_snapshot_level(participant_t const& part) noexcept {
    return part.table->isolation >= isolation_t::snapshot_k;
}

// With the interpreter lock held: a scalar participant's call gives it up if
// it has to wait for its store, as the container's own calls do. An
// object-mode participant's call keeps it: every other holder of that store
// holds it too, or holds the store only for an instant.
template <typename call_type_>
auto releasing_on_wait(participant_t const& part, call_type_&& call) noexcept {
    if (part.mode == value_mode_t::scalars_k) {
        interpreter_released_on_block_t released;
        return call();
    }
    return call();
}

// A group as its group-wide steps see it: the participants in canonical
// order and its mode, object mode when any participant is. An object-mode
// step's caller holds the interpreter lock and, where `brackets_kept` says
// so, keeps a bracket open on every object-mode participant's ledger for the
// whole step, so that nothing the step drops is given back under the
// group's lock (transactions.cpp).
struct group_members_t {
    participant_t* parts;
    std::size_t count;
    value_mode_t mode;
    bool brackets_kept;
};

// The caller's brackets, set aside while the step waits for a store with the
// interpreter lock given up. The wait touches no stored object, and brackets
// kept through it would collect whatever the other threads' calls give back
// to those containers meanwhile, every one of them for this step's last
// bracket to drop: a step that waits long for a busy store would run the
// finalisers of everyone else's commits. Set aside, each of those calls'
// own last leave drops what it gave back, and this step drops what was
// given back while it was counted.
class brackets_set_aside_t {
  public:
    explicit brackets_set_aside_t(group_members_t const& group) noexcept
        : group_(group.brackets_kept ? &group : nullptr) {
        for_each_kept_([](releases_t& ledger) noexcept { ledger.set_aside(); });
    }
    ~brackets_set_aside_t() noexcept {
        for_each_kept_([](releases_t& ledger) noexcept { ledger.take_up(); });
    }
    brackets_set_aside_t(brackets_set_aside_t const&) = delete;
    brackets_set_aside_t& operator=(brackets_set_aside_t const&) = delete;

  private:
    template <typename each_t>
    void for_each_kept_(each_t each) const noexcept {
        if (!group_)
            return;
        for (std::size_t k = 0; k != group_->count; ++k)
            if (group_->parts[k].mode == value_mode_t::objects_k)
                each(*group_->parts[k].releases);
    }

    group_members_t const* group_;
};

// Participant `k`'s call in a group-wide step. An object-mode group keeps the
// interpreter lock, which a scalar participant's call gives up if it has to
// wait for its store, the caller's brackets set aside meanwhile; a scalar
// group has given it up already, or gives it up at its first wait.
template <typename call_type_>
auto in_group_mode(group_members_t const& group, std::size_t k, call_type_&& call) noexcept {
    if (group.mode == value_mode_t::objects_k && group.parts[k].mode == value_mode_t::scalars_k) {
        brackets_set_aside_t const aside(group);
        return releasing_on_wait(group.parts[k], call);
    }
    return call();
}

// A group-wide step's call of one of participant `k`'s phase slots
// (`&store_ops_t::transaction_stage`, say).
using phase_slot_t = status_t (*store_ops_t::*)(releases_t&, void*) noexcept;

inline status_t run_phase_slot(group_members_t const& group, std::size_t k, phase_slot_t slot) noexcept {
    participant_t const& part = group.parts[k];
    return in_group_mode(group, k, [&]() noexcept { return (part.table->*slot)(*part.releases, part.transaction); });
}

// Every participant's ledger bracket, open from the first step to the last:
// publishing and pruning drop values, which the last call to leave a ledger
// gives back, so never under a hold. Not where the caller keeps its own: a
// scalar participant's ledger never records anything.
class ledger_brackets_t {
  public:
    explicit ledger_brackets_t(group_members_t const& group) noexcept
        : parts_(group.parts), count_(group.brackets_kept ? 0 : group.count) {
        for (std::size_t k = 0; k != count_; ++k)
            parts_[k].releases->lock_shared();
    }
    ~ledger_brackets_t() noexcept {
        for (std::size_t k = 0; k != count_; ++k)
            parts_[k].releases->unlock_shared();
    }
    ledger_brackets_t(ledger_brackets_t const&) = delete;
    ledger_brackets_t& operator=(ledger_brackets_t const&) = delete;

  private:
    participant_t const* parts_;
    std::size_t count_;
};

// Which hold a round takes: a transaction's commit hold, or its whole store
// (opening and resetting at one cut); and of which participants.
enum class hold_kind_t : std::uint8_t { commit_k, whole_k };
enum class members_t : std::uint8_t { every_k, snapshot_levels_k };

inline status_t hold_step(participant_t const& part, hold_kind_t kind, commit_step_t step) noexcept {
    if (kind == hold_kind_t::commit_k)
        return commit_step(part, step);
    return part.table->store_hold_step(part.store, step);
}

// The holds of the members of one value mode, taken in the global order:
// by store address (the order set algebra takes two stores in). Whatever
// leaves the scope gives them back, the last taken first. Groups are small,
// so the next member in that order is found by a scan rather than kept in a
// sorted copy, which would need memory that a commit must not fail for.
class hold_run_t {
  public:
    hold_run_t(participant_t const* parts, std::size_t count, hold_kind_t kind, members_t members,
               value_mode_t mode) noexcept
        : parts_(parts), count_(count), kind_(kind), members_(members), mode_(mode) {
        for (std::size_t k = 0; k != count_; ++k)
            size_ += is_member_(k) ? 1 : 0;
    }
    ~hold_run_t() noexcept { release(); }
    hold_run_t(hold_run_t const&) = delete;
    hold_run_t& operator=(hold_run_t const&) = delete;

    bool empty() const noexcept { return size_ == 0; }

    // Waits for every member's hold in turn.
    void take_all_waiting() noexcept {
        while (held_ != size_)
            (void)take_next_(commit_step_t::hold_k);
    }

    // Tries every member's hold; false, with nothing held, when one is
    // taken, for `wait_for_busy()` to wait for.
    bool try_all() noexcept {
        while (held_ != size_)
            if (!take_next_(commit_step_t::try_hold_k)) {
                release();
                return false;
            }
        return true;
    }

    void release() noexcept {
        while (held_ != 0) {
            (void)hold_step(parts_[last_], kind_, commit_step_t::release_k);
            --held_;
            last_ = held_ == 0 ? none_k : nearest_(last_, false);
        }
    }

    // With nothing held: returns once the member the last `try_all` found
    // taken was free for a moment, the interpreter lock given up meanwhile.
    void wait_for_busy() const noexcept {
        interpreter_unlocked_t const unlocked;
        (void)hold_step(parts_[busy_], kind_, commit_step_t::hold_k);
        (void)hold_step(parts_[busy_], kind_, commit_step_t::release_k);
    }

    static void release_of(void* run) noexcept { static_cast<hold_run_t*>(run)->release(); }

  private:
    static constexpr std::size_t none_k = static_cast<std::size_t>(-1);

    // A refusal (of a try) names the member in `busy_`.
    bool take_next_(commit_step_t how) noexcept {
        std::size_t const next = nearest_(last_, true);
        if (failed(hold_step(parts_[next], kind_, how))) {
            busy_ = next;
            return false;
        }
        last_ = next;
        ++held_;
        return true;
    }

    bool is_member_(std::size_t k) const noexcept {
        return parts_[k].mode == mode_ && (members_ == members_t::every_k || at_snapshot_level(parts_[k]));
    }
    // The member whose store comes next after member `k`'s in the global
    // order (`later`), or just before it; from `none_k`, the first.
    std::size_t nearest_(std::size_t k, bool later) const noexcept {
        auto const beyond = [&](std::size_t from, std::size_t to) {
            void const* const a = parts_[from].store;
            void const* const b = parts_[to].store;
            return later ? std::less<void const*>()(a, b) : std::less<void const*>()(b, a);
        };
        std::size_t found = none_k;
        for (std::size_t j = 0; j != count_; ++j)
            if (is_member_(j) && (k == none_k || beyond(k, j)) && (found == none_k || beyond(j, found)))
                found = j;
        return found;
    }

    participant_t const* parts_;
    std::size_t count_;
    hold_kind_t kind_;
    members_t members_;
    value_mode_t mode_;
    std::size_t size_ = 0;
    std::size_t held_ = 0;
    std::size_t last_ = none_k;
    std::size_t busy_ = 0;
};

// Every member's hold, as described at the top of this file. The scalar
// members' holds are released after the object-mode members'.
class group_holds_t {
  public:
    group_holds_t(group_members_t const& group, hold_kind_t kind, members_t members) noexcept
        : group_(group), scalars_(group.parts, group.count, kind, members, value_mode_t::scalars_k),
          objects_(group.parts, group.count, kind, members, value_mode_t::objects_k) {}
    group_holds_t(group_holds_t const&) = delete;
    group_holds_t& operator=(group_holds_t const&) = delete;

    void take_all() noexcept {
        for (;;) {
            take_scalars_();
            if (objects_.try_all())
                return;
            scalars_.release();
            brackets_set_aside_t const aside(group_);
            objects_.wait_for_busy();
        }
    }

  private:
    void take_scalars_() noexcept {
        if (scalars_.empty())
            return;
        // A scalar group, and the thread that finalises the interpreter (the
        // only one still running Python code), wait with the lock as it is.
        if (group_.mode == value_mode_t::scalars_k || Py_IsFinalizing()) {
            scalars_.take_all_waiting();
            return;
        }
        // Handing the interpreter lock on and taking it back costs more than
        // most commits: only a store found taken is waited for without it.
        if (scalars_.try_all())
            return;
        brackets_set_aside_t const aside(group_);
        given_back_if_parked_t const kept(&hold_run_t::release_of, &scalars_);
        interpreter_unlocked_t const unlocked;
        scalars_.take_all_waiting();
    }

    group_members_t const& group_;
    hold_run_t scalars_;
    hold_run_t objects_;
};

// Runs under the group's lock, with the interpreter lock as the group's mode
// says. A group of one keeps the store's own commit.
inline status_t commit_together(group_members_t const& group) noexcept {
    participant_t const* const parts = group.parts;
    std::size_t const count = group.count;
    if (count == 1)
        return parts[0].table->transaction_commit(*parts[0].releases, parts[0].transaction);
    ledger_brackets_t const brackets(group);
    status_t status = status_t::success_k;
    {
        group_holds_t holds(group, hold_kind_t::commit_k, members_t::every_k);
        holds.take_all();
        for (std::size_t k = 0; k != count && succeeded(status); ++k)
            status = commit_step(parts[k], commit_step_t::validate_k);
        if (succeeded(status))
            for (std::size_t k = 0; k != count; ++k)
                (void)commit_step(parts[k], commit_step_t::publish_k);
    }
    if (succeeded(status))
        for (std::size_t k = 0; k != count; ++k)
            (void)in_group_mode(group, k, [&]() noexcept { return commit_step(parts[k], commit_step_t::finish_k); });
    return status;
}

// Whether the group's snapshot-level transactions must open and reset at one
// cut: only where two or more of them could disagree.
inline bool needs_one_cut(group_members_t const& group) noexcept {
    std::size_t at_snapshot = 0;
    for (std::size_t k = 0; k != group.count; ++k)
        at_snapshot += at_snapshot_level(group.parts[k]) ? 1 : 0;
    return at_snapshot >= 2;
}

// Opens the snapshot-level participants' transactions (whose handles are
// null) at one cut, with the interpreter lock as the group's mode says. A
// refusal leaves the handles opened so far in place, for the caller to
// destroy.
inline status_t open_at_one_cut(group_members_t const& group) noexcept {
    group_holds_t holds(group, hold_kind_t::whole_k, members_t::snapshot_levels_k);
    holds.take_all();
    for (std::size_t k = 0; k != group.count; ++k) {
        participant_t& part = group.parts[k];
        if (!at_snapshot_level(part))
            continue;
        expected<void*> made = part.table->transaction_make_held(part.store);
        if (!made)
            return made.status();
        part.transaction = *made;
    }
    return status_t::success_k;
}

// Resets the snapshot-level participants' transactions at one cut, under the
// group's lock and with the interpreter lock as the group's mode says. What
// a reset drops goes through ledgers the caller keeps open.
inline void reset_at_one_cut(group_members_t const& group) noexcept {
    group_holds_t holds(group, hold_kind_t::whole_k, members_t::snapshot_levels_k);
    holds.take_all();
    for (std::size_t k = 0; k != group.count; ++k)
        if (at_snapshot_level(group.parts[k]))
            (void)commit_step(group.parts[k], commit_step_t::reset_held_k);
}

// Opens every participant's store transaction (every handle null), with the
// interpreter lock held. A wait for a store gives the interpreter lock up as
// the group's own calls do. A refusal leaves the handles opened so far in
// place, for the caller to destroy.
inline status_t open_every_transaction(group_members_t const& group) noexcept {
    if (needs_one_cut(group)) {
        status_t const opened = run_over_values(group.mode, [&]() noexcept { return open_at_one_cut(group); });
        if (failed(opened))
            return opened;
    }
    for (std::size_t k = 0; k != group.count; ++k) {
        participant_t& part = group.parts[k];
        if (part.transaction)
            continue;
        expected<void*> made =
            releasing_on_wait(part, [&]() noexcept { return part.table->transaction_make(part.store); });
        if (!made)
            return made.status();
        part.transaction = *made;
    }
    return status_t::success_k;
}

// Resets every participant's transaction for the group to go on, under the
// group's lock and with the interpreter lock as the group's mode says: the
// new snapshots are one cut again.
inline void reset_every_transaction(group_members_t const& group) noexcept {
    bool const one_cut = needs_one_cut(group);
    if (one_cut)
        reset_at_one_cut(group);
    for (std::size_t k = 0; k != group.count; ++k) {
        if (one_cut && at_snapshot_level(group.parts[k]))
            continue;
        (void)run_phase_slot(group, k, &store_ops_t::transaction_reset);
    }
}

} // namespace zephlon::tavrix::py
