// The time source of the snapshot engine: generations for writers, commit
// stamps published strictly in stamp order, snapshots lent to readers through
// leases, and the low-water mark below which no snapshot can look.
//
// One clock per snapshot store, or one shared by the sixteen partitions of a
// partitioned store, whose commits on disjoint partitions run concurrently and
// may end out of order: a commit that ends while an older one is still in
// flight publishes nothing, and the last older commit to end publishes them
// all, so a reader never sees stamp n+1 without stamp n.
//
// The clock allocates nothing and cannot fail: it links and unlinks nodes its
// callers own (a committer's stack node, a transaction's lease). Its mutex
// guards both lists and `commits_` (which a shared holder may only raise,
// and which every holder writes atomically, so that a reader wanting only a
// bound may load it without the mutex), nests inside every store lock, and is
// the innermost lock of the engine: nothing else is taken while it is held.
// `generation_`, `published_stamp_` and `low_water_mark_` are read without it
// through relaxed atomics; a stale read merely yields an older snapshot or
// prunes less.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "tavrix/shared.hpp"

namespace zephlon::tavrix {

class snapshot_clock_t {
  public:
    // Owned by a committer for the span of one commit.
    class commit_in_flight_t {
      public:
        commit_in_flight_t() noexcept = default;
        commit_in_flight_t(commit_in_flight_t const&) = delete;
        commit_in_flight_t& operator=(commit_in_flight_t const&) = delete;

        // Valid from `begin_commit` on, and still after `end_commit`.
        generation_t stamp() const noexcept { return stamp_; }

      private:
        friend class snapshot_clock_t;
        commit_in_flight_t* older_ = nullptr;
        commit_in_flight_t* newer_ = nullptr;
        generation_t stamp_ = 0;
    };

    // Owned by a reader for as long as it holds a snapshot; keeps the
    // low-water mark at or below that snapshot.
    class snapshot_lease_t {
      public:
        snapshot_lease_t() noexcept = default;
        snapshot_lease_t(snapshot_lease_t const&) = delete;
        snapshot_lease_t& operator=(snapshot_lease_t const&) = delete;

        snapshot_lease_t(snapshot_lease_t&& source) noexcept { adopt_(source); }

        snapshot_lease_t& operator=(snapshot_lease_t&& source) noexcept {
            if (this != &source) {
                retire();
                adopt_(source);
            }
            return *this;
        }

        ~snapshot_lease_t() noexcept { retire(); }

        bool held() const noexcept { return clock_ != nullptr; }
        generation_t snapshot() const noexcept { return snapshot_; }

        void retire() noexcept {
            if (!clock_)
                return;
            clock_->retire_snapshot_(*this);
            clock_ = nullptr;
        }

      private:
        friend class snapshot_clock_t;

        // Takes the source's place in its clock's list, so the mark, the order
        // and the count of held leases do not change.
        void adopt_(snapshot_lease_t& source) noexcept {
            clock_ = source.clock_;
            snapshot_ = source.snapshot_;
            if (clock_)
                clock_->relink_lease_(source, *this);
        }

        snapshot_clock_t* clock_ = nullptr;
        snapshot_lease_t* older_ = nullptr;
        snapshot_lease_t* newer_ = nullptr;
        generation_t snapshot_ = 0;
    };

    snapshot_clock_t() noexcept = default;
    snapshot_clock_t(snapshot_clock_t const&) = delete;
    snapshot_clock_t& operator=(snapshot_clock_t const&) = delete;

    generation_t next_generation() noexcept {
        return atomic_add_fetch(generation_, generation_t{1});
    }

    generation_t published_stamp() const noexcept { return atomic_load(published_stamp_); }

    generation_t low_water_mark() const noexcept { return atomic_load(low_water_mark_); }

    generation_t drawn_stamp() const noexcept {
        shared_lock<spin_shared_mutex_t> guard(mutex_);
        return atomic_load(commits_);
    }

    // Without the mutex, for a reader that needs only a bound: at least every
    // stamp drawn before whatever the caller has synchronised with (such as
    // the stamps of versions under a store lock it holds).
    generation_t drawn_stamp_bound() const noexcept { return atomic_load(commits_); }

    // The writes made on the clock so far, for whatever counts writes rather
    // than commits: a stamp for each commit, and one more for each key
    // beyond the first that a commit over several stores sharing the clock
    // (a partitioned store's batch, commit or window erase) wrote under its
    // one stamp. A store that owns its clock counts its commits' keys
    // itself. A bound, as `drawn_stamp_bound`.
    generation_t writes_bound() const noexcept {
        return atomic_load(commits_) + atomic_load(writes_beyond_stamps_);
    }

    // After a commit over several stores drew its stamp: `keys` it wrote.
    void count_writes(std::size_t keys) noexcept {
        if (keys > 1)
            atomic_add_fetch(writes_beyond_stamps_, static_cast<generation_t>(keys - 1));
    }

    // Links the lease (re-linking it if held) as the newest holder of the
    // current published stamp, and answers that stamp.
    generation_t take_snapshot(snapshot_lease_t& lease) noexcept {
        unique_lock<spin_shared_mutex_t> guard(mutex_);
        if (lease.clock_)
            leases_.unlink(lease);
        lease.snapshot_ = atomic_load(published_stamp_);
        lease.clock_ = this;
        leases_.link_newest(lease);
        republish_mark_();
        return lease.snapshot_;
    }

    void begin_commit(commit_in_flight_t& node) noexcept {
        unique_lock<spin_shared_mutex_t> guard(mutex_);
        node.stamp_ = atomic_add_fetch(commits_, generation_t{1});
        in_flight_.link_newest(node);
    }

    void end_commit(commit_in_flight_t& node) noexcept {
        unique_lock<spin_shared_mutex_t> guard(mutex_);
        in_flight_.unlink(node);
        publish_(in_flight_.oldest ? in_flight_.oldest->stamp_ - 1 : commits_);
        republish_mark_();
    }

    // A commit with nothing to do between drawing its stamp and ending: the
    // stamp is drawn, handed to `stamp_with` (which gives it to the versions)
    // and published unless an older commit is in flight, in one hold of the
    // mutex instead of two. Never in the in-flight list, it counts as ended
    // for every later publication. Answers the stamp.
    //
    // The hold is shared, so that direct writes to different partitions do
    // not queue behind one another: the lists cannot change meanwhile, and
    // stamps and the published stamp only rise. Two such commits may publish
    // out of order for an instant; the versions of the lower stamp are then
    // still under its writer's store lock, so no reader can look for them
    // until they carry it, and nothing that reads the lists can start.
    template <typename StampWith>
    generation_t commit_at_once(StampWith&& stamp_with) noexcept {
        shared_lock<spin_shared_mutex_t> guard(mutex_);
        generation_t const stamp = atomic_add_fetch(commits_, generation_t{1});
        stamp_with(stamp);
        if (!in_flight_.oldest) {
            raise_published_(stamp);
            // With a lease the mark is its snapshot, set when it was taken.
            if (!leases_.oldest)
                raise_(low_water_mark_, stamp);
        }
        return stamp;
    }

    // Only after the caller's own `end_commit`: every commit it then waits
    // for is older, already publishing, and needs nothing the caller holds.
    void await_published(generation_t stamp) noexcept {
        // An older commit still in flight holds its locks and ends within a
        // few hundred nanoseconds: a short spin usually outlasts it and
        // spares both sides a system call.
        for (unsigned spin = 0; spin != spins_before_parking_k; ++spin) {
            if (atomic_load(published_stamp_) >= stamp)
                return;
            pause_();
        }
        about_to_block();
        std::atomic_ref<std::uint32_t> waiters(waiters_);
        waiters.fetch_add(1, std::memory_order_seq_cst);
        for (;;) {
            // Counted before this load, so an `end_commit` that publishes
            // after it sees the count and wakes this waiter.
            generation_t const seen =
                std::atomic_ref<generation_t>(published_stamp_).load(std::memory_order_seq_cst);
            if (seen >= stamp)
                break;
            atomic_wait(published_stamp_, seen);
        }
        waiters.fetch_sub(1, std::memory_order_relaxed);
    }

    void await_published(commit_stamp_t stamp) noexcept {
        await_published(static_cast<generation_t>(stamp));
    }

    // Counted as leases come and go, so that a writer asking whether any is
    // held pays the same with thousands held as with none.
    std::size_t open_snapshots() const noexcept {
        shared_lock<spin_shared_mutex_t> guard(mutex_);
        return leases_.count;
    }

    // For a fresh clock replacing one that nobody leases or commits on yet.
    void adopt(snapshot_clock_t const& other) noexcept {
        atomic_store(generation_, atomic_load(other.generation_));
        atomic_store(published_stamp_, atomic_load(other.published_stamp_));
        atomic_store(low_water_mark_, atomic_load(other.low_water_mark_));
        commits_ = other.commits_;
        writes_beyond_stamps_ = other.writes_beyond_stamps_;
    }

  private:
    // Leases and commits in flight each form a list, oldest first, linked
    // through the nodes themselves so that neither allocates.
    template <typename node_type_>
    struct chain_t {
        node_type_* oldest = nullptr;
        node_type_* newest = nullptr;
        std::size_t count = 0;

        void link_newest(node_type_& node) noexcept {
            node.newer_ = nullptr;
            node.older_ = newest;
            (newest ? newest->newer_ : oldest) = &node;
            newest = &node;
            ++count;
        }

        void unlink(node_type_& node) noexcept {
            (node.older_ ? node.older_->newer_ : oldest) = node.newer_;
            (node.newer_ ? node.newer_->older_ : newest) = node.older_;
            node.older_ = node.newer_ = nullptr;
            --count;
        }

        // `replacement` takes `held`'s place in the order.
        void replace(node_type_& held, node_type_& replacement) noexcept {
            replacement.older_ = held.older_;
            replacement.newer_ = held.newer_;
            (held.older_ ? held.older_->newer_ : oldest) = &replacement;
            (held.newer_ ? held.newer_->older_ : newest) = &replacement;
            held.older_ = held.newer_ = nullptr;
        }
    };

    // Under the mutex. Waking costs a system call once anyone has parked;
    // only a stamp that moved can release a waiter, and only a counted
    // waiter needs it.
    void publish_(generation_t published) noexcept {
        bool const advanced = published != atomic_load(published_stamp_);
        std::atomic_ref<generation_t>(published_stamp_).store(published, std::memory_order_seq_cst);
        if (advanced &&
            std::atomic_ref<std::uint32_t>(waiters_).load(std::memory_order_seq_cst) != 0)
            atomic_notify_all(published_stamp_);
    }

    // Raises `field` to `value` unless it is already there or beyond.
    static bool raise_(generation_t& field, generation_t value) noexcept {
        std::atomic_ref<generation_t> raised(field);
        generation_t seen = raised.load(std::memory_order_seq_cst);
        while (seen < value)
            if (raised.compare_exchange_weak(seen, value, std::memory_order_seq_cst,
                                             std::memory_order_seq_cst))
                return true;
        return false;
    }

    // Under a shared hold of the mutex, from `commit_at_once`.
    void raise_published_(generation_t published) noexcept {
        if (raise_(published_stamp_, published) &&
            std::atomic_ref<std::uint32_t>(waiters_).load(std::memory_order_seq_cst) != 0)
            atomic_notify_all(published_stamp_);
    }

    void republish_mark_() noexcept {
        atomic_store(low_water_mark_,
                     leases_.oldest ? leases_.oldest->snapshot_ : atomic_load(published_stamp_));
    }

    void retire_snapshot_(snapshot_lease_t& lease) noexcept {
        unique_lock<spin_shared_mutex_t> guard(mutex_);
        leases_.unlink(lease);
        republish_mark_();
    }

    void relink_lease_(snapshot_lease_t& held, snapshot_lease_t& replacement) noexcept {
        unique_lock<spin_shared_mutex_t> guard(mutex_);
        leases_.replace(held, replacement);
        held.clock_ = nullptr;
    }

    static constexpr unsigned spins_before_parking_k = 256;

    static void pause_() noexcept {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }

    // Three groups a cache line apart, by who writes them: the lock and what
    // only its holder touches; the stamps every reader loads, which only a
    // publication moves; and the generation counter, which every writer and
    // every opening transaction advances without the lock. Sharing a line,
    // each group's traffic would evict the others' readers.
    mutable spin_shared_mutex_t mutex_;
    // Threads parked in `await_published`; read by `end_commit` to skip the
    // wake-up call when nobody sleeps.
    alignas(4) std::uint32_t waiters_ = 0;
    generation_t commits_ = 0;
    // Added to atomically, without the mutex, by committers that have just
    // held it for their stamp: it lives on their line.
    generation_t writes_beyond_stamps_ = 0;
    chain_t<commit_in_flight_t> in_flight_;
    chain_t<snapshot_lease_t> leases_;
    [[maybe_unused]] line_gap_t readers_gap_;
    alignas(8) generation_t published_stamp_ = 0;
    alignas(8) generation_t low_water_mark_ = 0;
    [[maybe_unused]] line_gap_t generation_gap_;
    alignas(8) generation_t generation_ = 0;
};

// The clock of a store that has none (the monotonic engine), and its lease.
struct no_clock_t {
    using snapshot_lease_t = no_clock_t;
};

} // namespace zephlon::tavrix
