// The snapshot clock's counters, lease list and low-water mark, driven from
// one thread.
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "tavrix/snapshot_clock.hpp"

namespace {

using namespace zephlon::tavrix;
using lease_t = snapshot_clock_t::snapshot_lease_t;
using commit_t = snapshot_clock_t::commit_in_flight_t;

// Commits one stamp and answers it.
generation_t commit_once(snapshot_clock_t& clock) {
    // With no other commit in flight, ending the node publishes its stamp at once, so callers can
    // count on the published stamp having moved by one.
    commit_t node;
    clock.begin_commit(node);
    clock.end_commit(node);
    return node.stamp();
}

TEST(SnapshotClock, FreshClock) {
    snapshot_clock_t clock;
    EXPECT_EQ(clock.published_stamp(), 0);
    EXPECT_EQ(clock.low_water_mark(), 0);
    EXPECT_EQ(clock.open_snapshots(), 0u);
    EXPECT_EQ(clock.drawn_stamp(), 0);
    lease_t lease;
    EXPECT_FALSE(lease.held());
    // Snapshot 0 is a real snapshot, taken before any commit, so only held() tells a held lease
    // from an empty one.
    EXPECT_EQ(clock.take_snapshot(lease), 0) << "the first snapshot";
    EXPECT_TRUE(lease.held());
    // Generations and stamps count separately: two generations are drawn here, yet the first
    // commit below still gets stamp 1.
    EXPECT_EQ(clock.next_generation(), 1) << "the first generation";
    EXPECT_EQ(clock.next_generation(), 2);
    EXPECT_EQ(commit_once(clock), 1) << "the first stamp";
    EXPECT_EQ(clock.drawn_stamp(), 1);
}

TEST(SnapshotClock, OutOfOrderEndsPublishInStampOrder) {
    snapshot_clock_t clock;
    commit_t first, second, third;
    clock.begin_commit(first);
    clock.begin_commit(second);
    clock.begin_commit(third);
    ASSERT_EQ(first.stamp(), 1);
    ASSERT_EQ(second.stamp(), 2);
    ASSERT_EQ(third.stamp(), 3);

    // The published stamp is the highest one with nothing older in flight. Ending 2 leaves it at
    // 0, ending 1 then moves it straight to 2, and ending 3 moves it to 3.
    clock.end_commit(second);
    EXPECT_EQ(clock.published_stamp(), 0) << "stamp 1 is still in flight";
    EXPECT_EQ(second.stamp(), 2) << "a node keeps its stamp after ending";
    clock.end_commit(first);
    EXPECT_EQ(clock.published_stamp(), 2) << "stamp 3 is still in flight";
    clock.end_commit(third);
    EXPECT_EQ(clock.published_stamp(), 3);
    clock.await_published(3); // already published: returns at once
}

TEST(SnapshotClock, MarkFollowsTheOldestLease) {
    snapshot_clock_t clock;
    for (int i = 0; i != 3; ++i)
        commit_once(clock);
    EXPECT_EQ(clock.low_water_mark(), 3) << "no lease: the mark is the published stamp";

    lease_t lease;
    // The lease pins the mark at 3 while four more commits publish up to 7; once it retires, the
    // mark jumps to 7.
    EXPECT_EQ(clock.take_snapshot(lease), 3);
    for (int i = 0; i != 4; ++i)
        commit_once(clock);
    EXPECT_EQ(clock.published_stamp(), 7);
    EXPECT_EQ(clock.low_water_mark(), 3) << "the lease holds the mark";
    lease.retire();
    EXPECT_FALSE(lease.held());
    EXPECT_EQ(clock.low_water_mark(), 7);
    EXPECT_EQ(clock.open_snapshots(), 0u);
}

TEST(SnapshotClock, RetiringAndRetakingTheOldestLease) {
    // Leases at 2, 5 and 5; the oldest then retires, or is re-taken later.
    for (bool retake : {false, true}) {
        SCOPED_TRACE(retake ? "re-take" : "retire");
        snapshot_clock_t clock;
        // Declared after the clock, so they are destroyed before it; the re-taken lease is still
        // held when its pass ends.
        lease_t oldest, middle, newest;
        commit_once(clock);
        commit_once(clock);
        ASSERT_EQ(clock.take_snapshot(oldest), 2);
        for (int i = 0; i != 3; ++i)
            commit_once(clock);
        ASSERT_EQ(clock.take_snapshot(middle), 5);
        // Two leases on the same snapshot count separately, and the mark must stay at 5 until both
        // are gone.
        ASSERT_EQ(clock.take_snapshot(newest), 5);
        EXPECT_EQ(clock.low_water_mark(), 2);
        EXPECT_EQ(clock.open_snapshots(), 3u);
        if (retake) {
            commit_once(clock);
            // Taking a snapshot into a held lease gives up its old one: the lease goes from oldest
            // at 2 to newest at 6, which leaves 5 as the oldest.
            EXPECT_EQ(clock.take_snapshot(oldest), 6);
            EXPECT_EQ(clock.open_snapshots(), 3u) << "re-taking keeps the count";
        } else {
            oldest.retire();
            EXPECT_EQ(clock.open_snapshots(), 2u);
        }
        EXPECT_EQ(clock.low_water_mark(), 5);
        middle.retire();
        newest.retire();
        // On the re-take pass the lease at 6 is still held; on the other pass no lease is left and
        // the mark is the published stamp, 5.
        EXPECT_EQ(clock.low_water_mark(), retake ? 6 : 5);
    }
}

TEST(SnapshotClock, MovingAHeldLeaseKeepsItsPlace) {
    snapshot_clock_t clock;
    // On the heap, so that the moved-from lease can be destroyed while the test goes on.
    auto first = std::make_unique<lease_t>();
    lease_t second;
    clock.take_snapshot(*first);
    commit_once(clock);
    clock.take_snapshot(second);

    // The first lease is at 0 and the second at 1, so the mark stays at 0 only if the move carries
    // the oldest place along.
    lease_t moved(std::move(*first));
    EXPECT_FALSE(first->held());
    EXPECT_TRUE(moved.held());
    EXPECT_EQ(moved.snapshot(), 0);
    EXPECT_EQ(clock.open_snapshots(), 2u);
    EXPECT_EQ(clock.low_water_mark(), 0);
    first.reset(); // destroying the moved-from lease does nothing
    EXPECT_EQ(clock.open_snapshots(), 2u);

    lease_t assigned;
    assigned = std::move(moved);
    EXPECT_FALSE(moved.held());
    EXPECT_EQ(clock.low_water_mark(), 0);
    assigned.retire();
    EXPECT_EQ(clock.low_water_mark(), 1) << "the moved lease was still the oldest";
    second.retire();
    EXPECT_EQ(clock.open_snapshots(), 0u);
}

TEST(SnapshotClock, ManyLeasesKeepTheListConsistent) {
    snapshot_clock_t clock;
    std::vector<std::unique_ptr<lease_t>> leases;
    for (int i = 0; i != 10; ++i) {
        leases.push_back(std::make_unique<lease_t>());
        // Each lease is taken before its round's commit, so lease i holds snapshot i, and the
        // stamp published after the loop is 10.
        clock.take_snapshot(*leases.back());
        commit_once(clock);
    }
    // Retire from the middle, the ends, and re-take some.
    for (int index : {5, 0, 9, 3})
        leases[static_cast<std::size_t>(index)]->retire();
    // Snapshots 1, 2, 4, 6, 7 and 8 remain, so the oldest is 1.
    EXPECT_EQ(clock.open_snapshots(), 6u);
    EXPECT_EQ(clock.low_water_mark(), 1);
    // Re-taking moves this lease from 1 to 10, which makes 2 the oldest.
    clock.take_snapshot(*leases[1]);
    EXPECT_EQ(clock.low_water_mark(), 2);
    // Destroying a lease that is still held must retire it, or the count and the mark would stay
    // behind.
    leases.clear();
    EXPECT_EQ(clock.open_snapshots(), 0u);
    EXPECT_EQ(clock.low_water_mark(), clock.published_stamp());
}

TEST(SnapshotClock, AdoptCopiesTheCounters) {
    snapshot_clock_t source;
    source.next_generation();
    source.next_generation();
    commit_once(source);
    commit_once(source);
    commit_once(source);
    snapshot_clock_t fresh;
    fresh.adopt(source);
    EXPECT_EQ(fresh.published_stamp(), 3);
    EXPECT_EQ(fresh.low_water_mark(), 3);
    EXPECT_EQ(fresh.drawn_stamp(), 3);
    // Both clocks draw generation 3 here and stamp 4 below: the counters go on from the copied
    // values, each clock on its own.
    EXPECT_EQ(fresh.next_generation(), source.next_generation());
    EXPECT_EQ(commit_once(fresh), commit_once(source));
    EXPECT_EQ(fresh.open_snapshots(), 0u);
}

} // namespace
