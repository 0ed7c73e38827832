// The commit of a group of store transactions, one per container: every
// participant is published, or none is.
//
// Every participant's commit hold is taken (a locked store's lock, or a
// partitioned store's touched partitions, exclusively); all are validated
// under the holds exactly as their own commits validate; only when every one
// validated are they all published, each store under its own stamp drawn and
// ended while the holds last. Then the holds are released and each commit is
// finished with nothing held (the strict level's wait for publication, new
// snapshots, pruning). A refusal releases every hold and publishes nothing, so
// the group stays staged and can be committed again, rolled back or reset.
//
// No deadlock: a thread here never waits for a hold while it keeps another.
// Each round starts with nothing held, waits for one participant's hold (the
// first participant's in the first round) and only tries the others, in
// canonical order from there, wrapping around. When a try finds a hold taken,
// everything taken is released and the next round starts by waiting for the
// one that was taken. A wait that involves this thread therefore never sits
// inside a hold of its own, so no cycle of waits can pass through it,
// whatever order the other holders of two stores take their locks in: set
// algebra and subset tests (shared, two stores in address order), other
// groups in any argument order; cursors, direct batches, window erases and
// clear hold one store only. Starting the next round at the hold that was
// found taken, rather than at the first, keeps the contended hold once it is
// won, so a store that readers keep busy does not turn every round away.
//
// The interpreter lock: in scalar mode the caller runs under the blocking
// hook, which gives the lock up the moment a wait begins. In object mode the
// caller holds it, so every hold is only tried: a round that finds one taken
// waits for it with the interpreter lock released and nothing held, gives it
// back, takes the interpreter lock again and tries from there. No hold is
// ever waited for while the interpreter lock is held; the steps after the
// release (pruning) take store locks as every object-mode store call does.
#pragma once

#include "shared.hpp"

#include <cstddef>

namespace zephlon::tavrix::py {

inline status_t commit_step(participant_t const& part, commit_step_t step) noexcept {
    return part.table->transaction_commit_step(part.transaction, step);
}

// Every participant's ledger bracket, open from the first step to the last:
// publishing and pruning drop values, which the last call to leave a ledger
// gives back, so never under a hold (in object mode the caller's own brackets
// outlast these).
class ledger_brackets_t {
  public:
    ledger_brackets_t(participant_t const* parts, std::size_t count) noexcept : parts_(parts), count_(count) {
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

// The holds taken so far: a run of participants in canonical order that
// starts at `first` and wraps around; whatever leaves the scope gives them
// back, the last taken first.
class commit_holds_t {
  public:
    commit_holds_t(participant_t const* parts, std::size_t count) noexcept : parts_(parts), count_(count) {}
    ~commit_holds_t() noexcept { release(); }
    commit_holds_t(commit_holds_t const&) = delete;
    commit_holds_t& operator=(commit_holds_t const&) = delete;

    // Starts a new run at `first`; nothing may be held.
    void start_at(std::size_t first) noexcept { first_ = first; }

    bool all_held() const noexcept { return held_ == count_; }
    std::size_t next() const noexcept { return (first_ + held_) % count_; }

    bool take_next(commit_step_t how) noexcept {
        if (failed(commit_step(parts_[next()], how)))
            return false;
        ++held_;
        return true;
    }

    void release() noexcept {
        while (held_ != 0) {
            --held_;
            (void)commit_step(parts_[next()], commit_step_t::release_k);
        }
    }

  private:
    participant_t const* parts_;
    std::size_t count_;
    std::size_t first_ = 0;
    std::size_t held_ = 0;
};

// With nothing held: returns once `part`'s hold was free for a moment.
inline void wait_for_hold(participant_t const& part) noexcept {
    interpreter_unlocked_t const unlocked;
    (void)commit_step(part, commit_step_t::hold_k);
    (void)commit_step(part, commit_step_t::release_k);
}

// The rounds described at the top of this file.
inline void take_every_hold(commit_holds_t& holds, participant_t const* parts, value_mode_t mode) noexcept {
    commit_step_t const first_step =
        mode == value_mode_t::scalars_k ? commit_step_t::hold_k : commit_step_t::try_hold_k;
    for (;;) {
        bool taken = holds.take_next(first_step);
        while (taken && !holds.all_held())
            taken = holds.take_next(commit_step_t::try_hold_k);
        if (taken)
            return;
        std::size_t const busy = holds.next();
        holds.release();
        if (mode == value_mode_t::objects_k)
            wait_for_hold(parts[busy]);
        holds.start_at(busy);
    }
}

// Runs under the group's lock, with the interpreter lock as `mode` says (the
// group's mode). A group of one keeps the store's own commit.
inline status_t commit_together(participant_t const* parts, std::size_t count, value_mode_t mode) noexcept {
    if (count == 1)
        return parts[0].table->transaction_commit(*parts[0].releases, parts[0].transaction);
    ledger_brackets_t const brackets(parts, count);
    status_t status = status_t::success_k;
    {
        commit_holds_t holds(parts, count);
        take_every_hold(holds, parts, mode);
        for (std::size_t k = 0; k != count && succeeded(status); ++k)
            status = commit_step(parts[k], commit_step_t::validate_k);
        if (succeeded(status))
            for (std::size_t k = 0; k != count; ++k)
                (void)commit_step(parts[k], commit_step_t::publish_k);
    }
    if (succeeded(status))
        for (std::size_t k = 0; k != count; ++k)
            (void)commit_step(parts[k], commit_step_t::finish_k);
    return status;
}

} // namespace zephlon::tavrix::py
