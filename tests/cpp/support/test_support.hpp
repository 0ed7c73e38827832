// Shared helpers of the C++ tests: an allocator that fails on command and
// counts what is live, an element type that counts its own lifetimes, a
// watchdog that turns a hang into a failure, and a runner for many threads
// with reproducible per-thread seeds.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "tavrix/shared.hpp"

namespace tavrix_test {

/* ---------------------------------------------------------------------------
 * Allocation control. Every `failing_allocator` draws on one process-wide
 * budget: once `fail_after` more allocations have succeeded, every further
 * one answers null until the budget is lifted; after `fail_once_after`, only
 * the next one answers null, and memory is back at once. Live blocks and
 * bytes are counted so a test can prove that a refused operation leaked
 * nothing.
 * ------------------------------------------------------------------------- */
struct allocation_control {
    static inline std::atomic<long> remaining{-1};    // -1: unlimited
    static inline std::atomic<long> refused_once{-1}; // -1: no single refusal due
    static inline std::atomic<long> live_blocks{0};
    static inline std::atomic<long> live_bytes{0};
    static inline std::atomic<long> total_allocations{0};
    static inline std::atomic<long> refused{0};

    static void fail_after(long successes) noexcept { remaining.store(successes); }
    static void fail_once_after(long successes) noexcept { refused_once.store(successes); }
    static void unlimited() noexcept {
        remaining.store(-1);
        refused_once.store(-1);
    }

    static bool admit() noexcept {
        for (long due = refused_once.load(); due >= 0;) {
            if (!refused_once.compare_exchange_weak(due, due - 1))
                continue;
            if (due == 0) {
                refused.fetch_add(1);
                return false;
            }
            break;
        }
        long left = remaining.load();
        while (left >= 0) {
            if (left == 0) {
                refused.fetch_add(1);
                return false;
            }
            if (remaining.compare_exchange_weak(left, left - 1))
                return true;
        }
        return true;
    }
};

// Lifts any failure budget for the scope, whatever the test did with it.
struct unlimited_allocation_scope {
    unlimited_allocation_scope() noexcept { allocation_control::unlimited(); }
    ~unlimited_allocation_scope() noexcept { allocation_control::unlimited(); }
};

template <typename T>
struct failing_allocator {
    using value_type = T;

    failing_allocator() noexcept = default;
    template <typename U>
    failing_allocator(failing_allocator<U> const&) noexcept {}

    T* allocate(std::size_t count) noexcept {
        if (count > SIZE_MAX / sizeof(T) || !allocation_control::admit())
            return nullptr;
        void* block = ::operator new(count * sizeof(T), std::align_val_t{alignof(T)}, std::nothrow);
        if (!block)
            return nullptr;
        allocation_control::live_blocks.fetch_add(1);
        allocation_control::live_bytes.fetch_add(static_cast<long>(count * sizeof(T)));
        allocation_control::total_allocations.fetch_add(1);
        return static_cast<T*>(block);
    }

    void deallocate(T* pointer, std::size_t count) noexcept {
        allocation_control::live_blocks.fetch_sub(1);
        allocation_control::live_bytes.fetch_sub(static_cast<long>(count * sizeof(T)));
        ::operator delete(pointer, std::align_val_t{alignof(T)}, std::nothrow);
    }

    template <typename U>
    struct rebind {
        using other = failing_allocator<U>;
    };

    friend bool operator==(failing_allocator, failing_allocator) noexcept { return true; }
};

// Runs `attempt` with the N-th allocation failing, for N = 0, 1, 2, ... until
// an attempt completes without any refusal. `attempt(n)` returns the status
// of the operation under test; `check(n, status)` asserts what must hold after
// it (typically: a failure left everything unchanged and leaked nothing).
// Answers the number of failing points swept.
template <typename Attempt, typename Check>
long sweep_allocation_failures(Attempt&& attempt, Check&& check, long limit = 100000) {
    long n = 0;
    for (; n < limit; ++n) {
        long const refused_before = allocation_control::refused.load();
        allocation_control::fail_after(n);
        zephlon::tavrix::status_t status = attempt(n);
        allocation_control::unlimited();
        bool const hit = allocation_control::refused.load() != refused_before;
        check(n, status);
        if (!hit)
            break;
    }
    return n;
}

/* ---------------------------------------------------------------------------
 * An element that counts its own lifetimes, so tests can prove that every
 * construction is matched by exactly one destruction.
 * ------------------------------------------------------------------------- */
struct lifetime_counts {
    static inline std::atomic<long> constructed{0};
    static inline std::atomic<long> copied{0};
    static inline std::atomic<long> moved{0};
    static inline std::atomic<long> destroyed{0};

    static long live() noexcept { return constructed + copied + moved - destroyed; }
    static void reset() noexcept { constructed = copied = moved = destroyed = 0; }
};

struct counted_t {
    std::int64_t value = 0;
    bool moved_from = false;

    counted_t() noexcept { ++lifetime_counts::constructed; }
    counted_t(std::int64_t v) noexcept : value(v) { ++lifetime_counts::constructed; }
    counted_t(counted_t const& other) noexcept : value(other.value) { ++lifetime_counts::copied; }
    counted_t(counted_t&& other) noexcept : value(other.value) {
        other.moved_from = true;
        ++lifetime_counts::moved;
    }
    counted_t& operator=(counted_t const& other) noexcept {
        value = other.value;
        moved_from = false;
        return *this;
    }
    counted_t& operator=(counted_t&& other) noexcept {
        value = other.value;
        moved_from = false;
        other.moved_from = true;
        return *this;
    }
    ~counted_t() noexcept { ++lifetime_counts::destroyed; }

    friend bool operator==(counted_t const& a, counted_t const& b) noexcept { return a.value == b.value; }
    friend bool operator<(counted_t const& a, counted_t const& b) noexcept { return a.value < b.value; }
};

struct counted_hash_t {
    std::size_t operator()(counted_t const& x) const noexcept { return static_cast<std::size_t>(x.value); }
    std::size_t operator()(std::int64_t x) const noexcept { return static_cast<std::size_t>(x); }
};

/* ---------------------------------------------------------------------------
 * Watchdog: a hung test (a deadlock, a lost wake-up) must fail CI within a
 * bound rather than hang it. On expiry it prints the test's name and aborts.
 * ------------------------------------------------------------------------- */
class watchdog_t {
  public:
    explicit watchdog_t(std::chrono::seconds limit, std::string what = current_test_name())
        : what_(std::move(what)), thread_([this, limit] { guard_(limit); }) {}

    ~watchdog_t() {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            done_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

    watchdog_t(watchdog_t const&) = delete;
    watchdog_t& operator=(watchdog_t const&) = delete;

    static std::string current_test_name() {
        auto const* info = ::testing::UnitTest::GetInstance()->current_test_info();
        if (!info)
            return "unnamed";
        return std::string(info->test_suite_name()) + "." + info->name();
    }

  private:
    void guard_(std::chrono::seconds limit) {
        std::unique_lock<std::mutex> guard(mutex_);
        if (wake_.wait_for(guard, limit, [this] { return done_; }))
            return;
        std::fprintf(stderr, "watchdog: %s still running after %lld s: presumed deadlock\n",
                     what_.c_str(), static_cast<long long>(limit.count()));
        std::fflush(stderr);
        std::abort();
    }

    std::string what_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    std::thread thread_;
};

// Polls until the predicate holds or the limit passes; answers whether it
// held. For tests that wait for another thread to reach a point.
template <typename Predicate>
bool wait_until(Predicate&& predicate, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto const deadline = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Raises `worst` to `seen` if that is more, whoever else raises it meanwhile.
template <typename T>
void record_worst(std::atomic<T>& worst, std::type_identity_t<T> seen) {
    T recorded = worst.load();
    while (recorded < seen && !worst.compare_exchange_weak(recorded, seen)) {
    }
}

/* ---------------------------------------------------------------------------
 * How late a waiting thread gets a core back, measured beside the code under
 * test. A thread that waits for another's release, once woken, must still
 * win a core: under a millisecond on an idle machine, tens of them on a
 * loaded one. So a bound on such a wait counts that lateness as the same run
 * meets it, never an idle machine's figure. A control thread waits the two
 * ways a waiter in a lock does: parked on an atomic word until a thread on
 * the same cores notifies it (every `period`, once the previous wake-up has
 * run), and giving its core up with a yield. It records how long after the
 * notify it ran, and how long each yield kept it off; the worst of many of
 * each, beside the same load, is what the machine adds to any one wait.
 * ------------------------------------------------------------------------- */
class lateness_watch_t {
  public:
    using steady_clock_t = std::chrono::steady_clock;

    explicit lateness_watch_t(std::chrono::microseconds period = std::chrono::microseconds(500))
        : sleeper_([this] { sleep_(); }), waker_([this, period] { wake_(period); }) {}

    ~lateness_watch_t() { stop(); }

    lateness_watch_t(lateness_watch_t const&) = delete;
    lateness_watch_t& operator=(lateness_watch_t const&) = delete;

    // Watches on until at least `count` wake-ups have run, so that the worst
    // is a worst of many however slowly they came.
    void await_samples(long count) const {
        while (samples_.load() < count)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    void stop() {
        if (stopping_.exchange(true))
            return;
        word_.fetch_add(1);
        word_.notify_all();
        waker_.join();
        sleeper_.join();
    }

    steady_clock_t::duration worst_wake() const {
        return steady_clock_t::duration(worst_wake_.load());
    }
    steady_clock_t::duration worst_yield() const {
        return steady_clock_t::duration(worst_yield_.load());
    }
    steady_clock_t::duration worst() const { return std::max(worst_wake(), worst_yield()); }
    long samples() const { return samples_.load(); }

  private:
    static steady_clock_t::rep now_() { return steady_clock_t::now().time_since_epoch().count(); }

    // Starts from the last wake-up it has run, not from the word: a waker that
    // notified before this thread first looked must still be answered.
    void sleep_() {
        std::uint32_t seen = ran_.load();
        while (!stopping_.load()) {
            word_.wait(seen);
            steady_clock_t::rep const ran = now_();
            std::uint32_t const current = word_.load();
            if (current == seen || stopping_.load())
                continue;
            record_worst(worst_wake_, ran - notified_.load());
            steady_clock_t::rep const yielded = now_();
            std::this_thread::yield();
            record_worst(worst_yield_, now_() - yielded);
            samples_.fetch_add(1);
            seen = current;
            ran_.store(seen);
        }
    }

    void wake_(std::chrono::microseconds period) {
        while (!stopping_.load()) {
            std::this_thread::sleep_for(period);
            std::uint32_t const sent = word_.load();
            if (ran_.load() != sent)
                continue;
            notified_.store(now_());
            word_.store(sent + 1);
            word_.notify_all();
        }
    }

    std::atomic<std::uint32_t> word_{0};
    std::atomic<std::uint32_t> ran_{0};
    std::atomic<steady_clock_t::rep> notified_{0};
    std::atomic<steady_clock_t::rep> worst_wake_{0};
    std::atomic<steady_clock_t::rep> worst_yield_{0};
    std::atomic<long> samples_{0};
    std::atomic<bool> stopping_{false};
    std::thread sleeper_;
    std::thread waker_;
};

// Scales the length of stress runs; sanitizer builds set TAVRIX_STRESS_SCALE
// below 1 where they are too slow for the full length.
inline double stress_scale() {
    char const* text = std::getenv("TAVRIX_STRESS_SCALE");
    double scale = text ? std::atof(text) : 1.0;
    return scale > 0 ? scale : 1.0;
}

inline std::uint64_t base_seed() {
    char const* text = std::getenv("TAVRIX_SEED");
    if (text)
        return std::strtoull(text, nullptr, 10);
    return std::random_device{}();
}

// Runs `body(thread_index, rng)` on `count` threads, each with its own seed
// derived from one base seed; on any test failure the seeds are printed so
// the run can be repeated with TAVRIX_SEED.
inline void run_threads(unsigned count, std::function<void(unsigned, std::mt19937_64&)> const& body) {
    std::uint64_t const seed = base_seed();
    std::vector<std::thread> threads;
    threads.reserve(count);
    for (unsigned index = 0; index != count; ++index)
        threads.emplace_back([&, index] {
            std::mt19937_64 rng(seed + index * 0x9e3779b97f4a7c15ull);
            body(index, rng);
        });
    for (auto& thread : threads)
        thread.join();
    if (::testing::Test::HasFailure())
        std::fprintf(stderr, "run_threads: base seed %llu (repeat with TAVRIX_SEED=%llu)\n",
                     static_cast<unsigned long long>(seed), static_cast<unsigned long long>(seed));
}

// A seeded generator for single-threaded randomized tests; prints its seed
// when the test fails.
class seeded_rng_t {
  public:
    seeded_rng_t() : seed_(base_seed()), rng_(seed_) {}
    ~seeded_rng_t() {
        if (::testing::Test::HasFailure())
            std::fprintf(stderr, "seed %llu (repeat with TAVRIX_SEED=%llu)\n",
                         static_cast<unsigned long long>(seed_), static_cast<unsigned long long>(seed_));
    }
    std::mt19937_64& operator*() noexcept { return rng_; }
    std::uint64_t operator()() noexcept { return rng_(); }
    std::uint64_t seed() const noexcept { return seed_; }

  private:
    std::uint64_t seed_;
    std::mt19937_64 rng_;
};

} // namespace tavrix_test
