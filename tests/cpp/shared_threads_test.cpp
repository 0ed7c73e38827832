// The spin lock under real threads: exclusion, no lost updates with more
// threads than cores, writer preference, and the word back at 0 afterwards.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.hpp"
#include "tavrix/shared.hpp"

namespace {

using namespace zephlon::tavrix;
using namespace std::chrono_literals;
using tavrix_test::lateness_watch_t;
using tavrix_test::wait_until;
using tavrix_test::watchdog_t;

using lock_t = spin_shared_mutex_t;

// The word without the hand-over mark, which the writer at the head of the
// line adds once it has waited a while: who holds and who waits.
std::uint32_t held_and_waiting(lock_t const& lock) { return lock.state() & ~lock_t::handed_over_k; }

TEST(SpinLockThreads, ExclusionHoldsAndNoUpdateIsLost) {
    watchdog_t watchdog(120s);
    lock_t lock;
    // Plain fields: only the lock orders them, so ThreadSanitizer also checks
    // that acquire and release are paired correctly.
    std::int64_t first = 0, second = 0;
    std::atomic<int> writers_inside{0}, readers_inside{0};
    std::atomic<bool> violated{false};
    unsigned const threads = 2 * std::thread::hardware_concurrency() + 4;
    auto const duration = std::chrono::milliseconds(static_cast<long>(2000 * tavrix_test::stress_scale()));
    auto const end = std::chrono::steady_clock::now() + duration;
    std::atomic<std::int64_t> increments{0};

    tavrix_test::run_threads(threads, [&](unsigned index, std::mt19937_64& rng) {
        bool const writer_heavy = index % 2 == 0;
        while (std::chrono::steady_clock::now() < end) {
            bool const write = writer_heavy ? rng() % 4 != 0 : rng() % 8 == 0;
            if (write) {
                unique_lock<lock_t> guard(lock);
                if (writers_inside.fetch_add(1) != 0 || readers_inside.load() != 0)
                    violated = true;
                ++first;
                ++second;
                increments.fetch_add(1, std::memory_order_relaxed);
                writers_inside.fetch_sub(1);
            } else {
                shared_lock<lock_t> guard(lock);
                readers_inside.fetch_add(1);
                if (writers_inside.load() != 0 || first != second)
                    violated = true;
                readers_inside.fetch_sub(1);
            }
        }
    });
    EXPECT_FALSE(violated.load());
    EXPECT_EQ(first, increments.load());
    EXPECT_EQ(second, increments.load());
    EXPECT_GT(increments.load(), 0);
    EXPECT_EQ(lock.state(), 0u) << "the lock word must return to free";
}

TEST(SpinLockThreads, WaitingWriterKeepsNewReadersOut) {
    watchdog_t watchdog(60s);
    lock_t lock;
    lock.lock_shared();
    lock.lock_shared();

    std::atomic<bool> writer_has_it{false}, writer_done{false}, third_reader_has_it{false};
    std::thread writer([&] {
        unique_lock<lock_t> guard(lock);
        writer_has_it = true;
        std::this_thread::sleep_for(50ms);
        EXPECT_FALSE(third_reader_has_it.load()) << "a reader entered while the writer held the lock";
        writer_done = true;
    });
    ASSERT_TRUE(wait_until([&] { return (lock.state() & lock_t::writers_waiting_mask_k) != 0; }))
        << "the writer never registered as waiting";
    EXPECT_EQ(held_and_waiting(lock), lock_t::one_writer_waiting_k | 2u);

    std::thread third_reader([&] {
        shared_lock<lock_t> guard(lock);
        third_reader_has_it = true;
        EXPECT_TRUE(writer_done.load()) << "the third reader passed a waiting writer";
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(third_reader_has_it.load()) << "only readers held the lock, yet the waiting writer must keep new ones out";
    EXPECT_FALSE(writer_has_it.load());

    lock.unlock_shared();
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(writer_has_it.load()) << "one reader still holds the lock";
    lock.unlock_shared();

    writer.join();
    third_reader.join();
    EXPECT_TRUE(writer_has_it.load());
    EXPECT_TRUE(third_reader_has_it.load());
    EXPECT_EQ(lock.state(), 0u);
}

TEST(SpinLockThreads, SecondWriterRegistersBehindAWaitingOne) {
    watchdog_t watchdog(60s);
    lock_t lock;
    lock.lock_shared();
    std::atomic<int> writers_done{0};
    std::thread first([&] {
        unique_lock<lock_t> guard(lock);
        writers_done.fetch_add(1);
    });
    ASSERT_TRUE(wait_until([&] { return held_and_waiting(lock) == (lock_t::one_writer_waiting_k | 1u); }));
    std::thread second([&] {
        unique_lock<lock_t> guard(lock);
        writers_done.fetch_add(1);
    });
    ASSERT_TRUE(wait_until([&] { return held_and_waiting(lock) == (2 * lock_t::one_writer_waiting_k | 1u); }))
        << "a new writer's fast path must not pass a registered writer";
    EXPECT_EQ(writers_done.load(), 0);
    lock.unlock_shared();
    first.join();
    second.join();
    EXPECT_EQ(writers_done.load(), 2);
    EXPECT_EQ(lock.state(), 0u);
}

TEST(SpinLockThreads, WriterHandOverWakesParkedReaders) {
    watchdog_t watchdog(60s);
    lock_t lock;
    lock.lock();
    std::atomic<int> readers_in{0};
    std::vector<std::thread> readers;
    for (int i = 0; i != 6; ++i)
        readers.emplace_back([&] {
            shared_lock<lock_t> guard(lock);
            readers_in.fetch_add(1);
        });
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(readers_in.load(), 0);
    lock.unlock();
    for (auto& reader : readers)
        reader.join();
    EXPECT_EQ(readers_in.load(), 6);
    EXPECT_EQ(lock.state(), 0u);
}

// A caller holding an outside lock keeps it through uncontended acquisitions
// and gives it up exactly once, before it would block: the holder of the
// store lock here needs that outside lock to finish, so a hook that did not
// fire would deadlock (the watchdog turns that into a failure).
TEST(SpinLockThreads, BlockingHookFiresOnceAndOnlyBeforeWaiting) {
    watchdog_t watchdog(60s);
    struct outside_t {
        std::atomic<bool> held{true};
        int releases = 0;
    } outside;
    auto const release = [](void* argument) noexcept {
        auto* lock = static_cast<outside_t*>(argument);
        ++lock->releases;
        lock->held = false;
    };
    lock_t lock;
    for (bool shared : {false, true}) {
        outside.held = true;
        outside.releases = 0;
        before_blocking = {release, &outside};
        auto take_and_drop = [&] {
            if (shared) {
                lock.lock_shared();
                lock.unlock_shared();
            } else {
                lock.lock();
                lock.unlock();
            }
        };
        take_and_drop();
        EXPECT_EQ(outside.releases, 0) << "an uncontended acquisition must not let go";

        lock.lock();
        std::thread holder([&] {
            // Finishing needs the outside lock, which the waiter must give up.
            while (outside.held.load())
                std::this_thread::yield();
            lock.unlock();
        });
        take_and_drop();
        holder.join();
        EXPECT_EQ(outside.releases, 1) << (shared ? "shared" : "exclusive");
        EXPECT_EQ(before_blocking.release, nullptr) << "the hook is one-shot";
    }
    before_blocking = {};
    EXPECT_EQ(lock.state(), 0u);
}

using steady_clock_t = std::chrono::steady_clock;

double in_ms(steady_clock_t::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The holders of one lock check that they hold it alone, and busy holds
// record how long they really lasted: a holder that loses its core holds on
// for as long as a busy machine keeps it off, which is what bounds others'
// waits must allow for.
struct holds_watched_t {
    std::atomic<int> inside{0};
    std::atomic<bool> violated{false};
    std::atomic<steady_clock_t::rep> worst{0};

    void enter() {
        if (inside.fetch_add(1) != 0)
            violated = true;
    }
    void leave() { inside.fetch_sub(1); }
    void hold_for(steady_clock_t::duration length) {
        enter();
        auto const start = steady_clock_t::now();
        while (steady_clock_t::now() < start + length) {
        }
        leave();
        tavrix_test::record_worst(worst, (steady_clock_t::now() - start).count());
    }
    steady_clock_t::duration worst_hold() const { return steady_clock_t::duration(worst.load()); }
};

// Threads that each run one round against the lock again and again, from
// construction until `stop()`.
struct contenders_t {
    std::atomic<bool> stopped{false};
    std::vector<std::thread> threads;

    template <typename round_t>
    contenders_t(unsigned count, round_t round) {
        for (unsigned i = 0; i != count; ++i)
            threads.emplace_back([this, round] {
                while (!stopped.load(std::memory_order_relaxed))
                    round();
            });
    }
    void stop() {
        stopped = true;
        for (auto& thread : threads)
            thread.join();
        threads.clear();
    }
    ~contenders_t() { stop(); }
};

// What a busy machine added to the waits just measured, for a failure's
// message: how late a waiting thread got a core back, woken and yielding.
std::string lateness_seen(lateness_watch_t const& lateness) {
    return "a waiting thread got a core up to " + std::to_string(in_ms(lateness.worst_wake())) +
           " ms late once woken and " + std::to_string(in_ms(lateness.worst_yield())) +
           " ms after a yield (worst of " + std::to_string(lateness.samples()) + ")";
}

// Writers that take the lock back the moment they let it go are the ones
// running when it comes free, so a writer the release has to wake would lose
// every round to them. Once the writer at the head of the line has waited a
// while, the next release is its. So a waiting writer waits at worst for its
// turn behind each of the others: the head's patience, the rest of the hold
// it waits out, how late the head then gets a core, and the head's own hold.
// What a busy machine adds is measured in the same run: the longest hold
// actually seen (a holder can lose its core), and how late a control thread
// beside the same load got a core back, woken and yielding as the head of
// the line does. A release that went to whichever writer ran first kept the
// waiting one out for a good part of a second, beside the same load too,
// every time; a machine shared with a second full test run once outran the
// measured allowance by a tenth, so a wait out of bounds is measured afresh,
// three times in all, before it fails.
TEST(SpinLockThreads, WritersTakingTheLockBackAtOnceNeverKeepAWaitingOneOut) {
    watchdog_t watchdog(240s);
    for (unsigned others : {1u, 2u, 3u}) {
        for (int measured = 1;; ++measured) {
            lock_t lock;
            holds_watched_t holds;
            contenders_t writers(others, [&] {
                unique_lock<lock_t> guard(lock);
                holds.hold_for(1ms);
            });
            lateness_watch_t lateness;
            steady_clock_t::duration worst_wait{};
            int const rounds = static_cast<int>(200 * tavrix_test::stress_scale());
            for (int round = 0; round != rounds; ++round) {
                auto const asked = steady_clock_t::now();
                {
                    unique_lock<lock_t> guard(lock);
                    worst_wait = std::max(worst_wait, steady_clock_t::now() - asked);
                    holds.hold_for(0us);
                }
                std::this_thread::sleep_for(200us);
            }
            lateness.await_samples(200);
            lateness.stop();
            writers.stop();
            steady_clock_t::duration const hold = holds.worst_hold();
            auto const turn = lock_t::patience_k + 2 * (hold + lateness.worst());
            auto const bound = 10ms + (others + 1) * turn;
            EXPECT_FALSE(holds.violated.load());
            EXPECT_EQ(lock.state(), 0u);
            if (worst_wait < bound || measured == 3) {
                EXPECT_LT(worst_wait, bound)
                    << others << " other writers: the waiting one waited up to " << in_ms(worst_wait)
                    << " ms; a hold lasted up to " << in_ms(hold) << " ms and " << lateness_seen(lateness);
                break;
            }
        }
    }
}

// Threads that take the lock only by trying, and try again the moment they
// let it go, never keep a waiting writer out for long: a try passes only a
// free word with no writer registered. The writer holds the lock for 2 ms and
// asks again at once, as a thread running batches back to back does, so it
// waits at most for one try's hold and the hand-over, and for a core, at
// worst, before it registers, while it yields its patience and once woken.
// What a busy machine adds is measured in the same run: how long a try's
// 20 us hold really lasted at worst (a holder can lose its core), and how
// late a waiting thread got a core back: a control thread beside the same
// load, woken and yielding, and the writer's own sleeps. A try that jumped
// the queue kept the writer out across thousands of holds, a good part of a
// second, beside the same load too.
TEST(SpinLockThreads, TriesNeverKeepAWaitingWriterOut) {
    watchdog_t watchdog(120s);
    for (unsigned tryers : {1u, 2u, 3u}) {
        lock_t lock;
        holds_watched_t holds;
        contenders_t tries(tryers, [&] {
            if (!lock.try_lock())
                return;
            holds.hold_for(20us);
            lock.unlock();
        });
        lateness_watch_t lateness;
        steady_clock_t::duration worst_wait{}, worst_oversleep{};
        int const rounds = static_cast<int>(150 * tavrix_test::stress_scale());
        for (int round = 0; round != rounds; ++round) {
            auto const asked = steady_clock_t::now();
            lock.lock();
            auto const held = steady_clock_t::now();
            worst_wait = std::max(worst_wait, held - asked);
            holds.enter();
            std::this_thread::sleep_for(2ms);
            worst_oversleep = std::max(worst_oversleep, steady_clock_t::now() - held - 2ms);
            holds.leave();
            lock.unlock();
        }
        lateness.await_samples(200);
        lateness.stop();
        tries.stop();
        steady_clock_t::duration const try_hold = holds.worst_hold();
        steady_clock_t::duration const late = std::max(lateness.worst(), worst_oversleep);
        auto const bound = 10ms + 3 * (try_hold + late);
        EXPECT_LT(worst_wait, bound)
            << tryers << " tryers: the writer waited up to " << in_ms(worst_wait)
            << " ms; a try held the lock up to " << in_ms(try_hold)
            << " ms, the writer's sleeps woke up to " << in_ms(worst_oversleep) << " ms late and "
            << lateness_seen(lateness);
        EXPECT_FALSE(holds.violated.load());
        EXPECT_EQ(lock.state(), 0u);
    }
}

} // namespace
