// Shared helpers of the C++ tests: an allocator that fails on command and
// counts what is live, an element type that counts its own lifetimes, a
// watchdog that turns a hang into a failure, and a runner for many threads
// with reproducible per-thread seeds.
#pragma once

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
#include <vector>

#include <gtest/gtest.h>

#include "tavrix/shared.hpp"

namespace tavrix_test {

/* ---------------------------------------------------------------------------
 * Allocation control. Every `failing_allocator` draws on one process-wide
 * budget: once `fail_after` more allocations have succeeded, every further
 * one answers null until the budget is lifted. Live blocks and bytes are
 * counted so a test can prove that a refused operation leaked nothing.
 * ------------------------------------------------------------------------- */
struct allocation_control {
    static inline std::atomic<long> remaining{-1}; // -1: unlimited
    static inline std::atomic<long> live_blocks{0};
    static inline std::atomic<long> live_bytes{0};
    static inline std::atomic<long> total_allocations{0};
    static inline std::atomic<long> refused{0};

    static void fail_after(long successes) noexcept { remaining.store(successes); }
    static void unlimited() noexcept { remaining.store(-1); }

    static bool admit() noexcept {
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
