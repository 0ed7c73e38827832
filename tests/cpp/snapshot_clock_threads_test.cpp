// The snapshot clock under real threads: waiters wake only when every older
// commit has ended, and the published stamp never decreases nor passes a
// commit still in flight.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.hpp"
#include "tavrix/snapshot_clock.hpp"

namespace {

using namespace zephlon::tavrix;
using namespace std::chrono_literals;
using commit_t = snapshot_clock_t::commit_in_flight_t;
using lease_t = snapshot_clock_t::snapshot_lease_t;
using tavrix_test::watchdog_t;

TEST(SnapshotClockThreads, WaiterOnAYoungerStampWakesOnlyAfterTheOlderEnds) {
    watchdog_t watchdog(60s);
    snapshot_clock_t clock;
    commit_t first, second;
    clock.begin_commit(first);
    clock.begin_commit(second);
    std::atomic<bool> returned{false};
    std::atomic<bool> first_ended{false};

    // The younger commit ends first, so nothing is published yet and a waiter on stamp 2 has to
    // block on stamp 1.
    clock.end_commit(second);
    std::thread waiter([&] {
        clock.await_published(second.stamp());
        EXPECT_TRUE(first_ended.load()) << "woke before the older commit ended";
        returned = true;
    });
    // Time for the waiter to reach its wait. A waiter that starts late cannot fail the checks
    // below, it only makes them weaker.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(returned.load());
    EXPECT_EQ(clock.published_stamp(), 0);

    // Set before the commit ends, because the waiter may wake and read the flag before end_commit
    // returns.
    first_ended = true;
    clock.end_commit(first);
    waiter.join();
    EXPECT_TRUE(returned.load());
    EXPECT_EQ(clock.published_stamp(), 2);
}

TEST(SnapshotClockThreads, PublicationIsMonotonicAndNeverPassesAStampInFlight) {
    watchdog_t watchdog(120s);
    snapshot_clock_t clock;
    // More threads than cores, so some lose their core in the middle of a commit. The 2 keeps two
    // committers even where hardware_concurrency() answers 0.
    unsigned const committers = 2 * std::thread::hardware_concurrency() + 2;
    int const rounds = static_cast<int>(2000 * tavrix_test::stress_scale());
    std::atomic<bool> done{false};
    std::atomic<long> decreases{0};

    std::thread monitor([&] {
        generation_t last = 0;
        while (!done.load()) {
            generation_t const now = clock.published_stamp();
            if (now < last)
                decreases.fetch_add(1);
            last = now;
        }
    });

    std::atomic<long> passed_in_flight{0};
    tavrix_test::run_threads(committers, [&](unsigned, std::mt19937_64& rng) {
        // One lease for all of the thread's rounds: each transaction round re-takes it without
        // retiring it first.
        lease_t lease;
        for (int round = 0; round != rounds; ++round) {
            // Direct writes commit at once, under a shared hold, between the
            // transactions' commits.
            if (rng() % 2 == 0) {
                // Older commits of other threads may still be in flight when this returns, so its
                // stamp need not be published yet; hence the wait.
                generation_t const stamp = clock.commit_at_once([](generation_t) noexcept {});
                clock.await_published(stamp);
                EXPECT_GE(clock.published_stamp(), stamp);
                continue;
            }
            commit_t node;
            clock.begin_commit(node);
            // Taken while the thread's own commit is in flight, so the snapshot must lie below
            // that stamp: with stamp 7 in flight it is at most 6.
            clock.take_snapshot(lease);
            if (lease.snapshot() >= node.stamp() || clock.published_stamp() >= node.stamp())
                passed_in_flight.fetch_add(1);
            // Now and then lets other threads end younger commits while this one is open; the
            // check after it then shows whether they pulled the published stamp past it.
            if (rng() % 8 == 0)
                std::this_thread::yield();
            if (clock.published_stamp() >= node.stamp())
                passed_in_flight.fetch_add(1);
            clock.end_commit(node);
            // Must follow end_commit: a thread waiting for its own stamp while still holding it in
            // flight would wait forever.
            clock.await_published(node.stamp());
            EXPECT_GE(clock.published_stamp(), node.stamp());
            // The lease is still held, so the mark cannot have passed its snapshot, however far
            // the others have committed.
            EXPECT_LE(clock.low_water_mark(), lease.snapshot());
        }
        lease.retire();
    });
    done = true;
    monitor.join();

    EXPECT_EQ(decreases.load(), 0);
    EXPECT_EQ(passed_in_flight.load(), 0);
    // Each round draws exactly one stamp, whichever branch it takes. With 8 cores and 2000 rounds
    // that is 18 * 2000 = 36000.
    generation_t const total = static_cast<generation_t>(committers) * rounds;
    EXPECT_EQ(clock.published_stamp(), total);
    EXPECT_EQ(clock.drawn_stamp(), total);
    EXPECT_EQ(clock.open_snapshots(), 0u);
    EXPECT_EQ(clock.low_water_mark(), total);
}

TEST(SnapshotClockThreads, GenerationsAreUniqueAcrossThreads) {
    watchdog_t watchdog(60s);
    snapshot_clock_t clock;
    unsigned const threads = 8;
    int const per_thread = 5000;
    // Sized up front, so each thread appends only to its own vector and needs no lock.
    std::vector<std::vector<generation_t>> drawn(threads);
    tavrix_test::run_threads(threads, [&](unsigned index, std::mt19937_64&) {
        for (int i = 0; i != per_thread; ++i)
            drawn[index].push_back(clock.next_generation());
    });
    std::vector<generation_t> all;
    for (auto& part : drawn)
        all.insert(all.end(), part.begin(), part.end());
    std::sort(all.begin(), all.end());
    // No equal neighbours after sorting, a first value of 1 and a last of 40000 mean that 40000
    // draws gave each number once, without gaps.
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
    EXPECT_EQ(all.front(), 1);
    EXPECT_EQ(all.back(), static_cast<generation_t>(threads * per_thread));
}

} // namespace
