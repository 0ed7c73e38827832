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
// The first participant's hold is waited for with nothing held; every other
// is only tried. When a try finds a hold taken, everything taken so far is
// released, the one that was taken elsewhere is waited for (taken and given
// back at once, nothing else held), and the walk starts again from the first.
// A wait that involves this thread therefore never sits inside a hold of its
// own, so no cycle of waits can pass through it, whatever order the other
// holders of two stores take their locks in: set algebra and subset tests
// (shared, two stores in address order), other groups in any argument order;
// cursors, direct batches, window erases and clear hold one store only.
//
// The interpreter lock: in scalar mode the caller runs under the blocking
// hook, which gives the lock up the moment a wait begins. In object mode the
// caller holds it throughout, so every hold is only tried, and each wait runs
// with the interpreter lock released and no hold kept; no spin lock is ever
// waited for while the interpreter lock is held.
#pragma once

#include "shared.hpp"

#include <cstddef>

namespace zephlon::tavrix::py {

inline status_t commit_step(participant_t const& part, commit_step_t step) noexcept {
    return part.table->transaction_commit_step(*part.releases, part.transaction, step);
}

// The holds taken so far, always a prefix of the participants in canonical
// order; whatever leaves the scope gives them back.
class commit_holds_t {
  public:
    explicit commit_holds_t(participant_t const* parts) noexcept : parts_(parts) {}
    ~commit_holds_t() noexcept { release(); }
    commit_holds_t(commit_holds_t const&) = delete;
    commit_holds_t& operator=(commit_holds_t const&) = delete;

    bool take_next(commit_step_t how) noexcept {
        if (failed(commit_step(parts_[held_], how)))
            return false;
        ++held_;
        return true;
    }

    void release() noexcept {
        while (held_ != 0)
            (void)commit_step(parts_[--held_], commit_step_t::release_k);
    }

    std::size_t held() const noexcept { return held_; }

  private:
    participant_t const* parts_;
    std::size_t held_ = 0;
};

// With nothing held: returns once `part`'s hold was free for a moment.
inline void wait_for_hold(participant_t const& part, value_mode_t mode) noexcept {
    auto take_and_give_back = [&part]() noexcept {
        (void)commit_step(part, commit_step_t::hold_k);
        (void)commit_step(part, commit_step_t::release_k);
    };
    if (mode == value_mode_t::objects_k) {
        interpreter_unlocked_t const unlocked;
        take_and_give_back();
    } else {
        take_and_give_back();
    }
}

inline void take_every_hold(commit_holds_t& holds, participant_t const* parts, std::size_t count,
                            value_mode_t mode) noexcept {
    for (;;) {
        while (holds.held() != count) {
            bool const waits = holds.held() == 0 && mode == value_mode_t::scalars_k;
            if (!holds.take_next(waits ? commit_step_t::hold_k : commit_step_t::try_hold_k))
                break;
        }
        std::size_t const busy = holds.held();
        if (busy == count)
            return;
        holds.release();
        wait_for_hold(parts[busy], mode);
    }
}

// Runs under the group's lock, with the interpreter lock as `mode` says (the
// group's mode). A group of one keeps the store's own commit.
inline status_t commit_together(participant_t const* parts, std::size_t count, value_mode_t mode) noexcept {
    if (count == 1)
        return parts[0].table->transaction_commit(*parts[0].releases, parts[0].transaction);
    status_t status = status_t::success_k;
    {
        commit_holds_t holds(parts);
        take_every_hold(holds, parts, count, mode);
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
