// The spin lock against std::shared_mutex: uncontended acquisitions, and
// read-mostly workloads (one write in sixteen) over a small shared record and
// over a large table read the way a store lookup reads it.
#include <cstdint>
#include <shared_mutex>
#include <vector>

#include <benchmark/benchmark.h>

#include "tavrix/shared.hpp"

namespace {

using zephlon::tavrix::spin_shared_mutex_t;

template <typename Lock>
void uncontended_exclusive(benchmark::State& state) {
    Lock lock;
    for (auto _ : state) {
        lock.lock();
        benchmark::ClobberMemory();
        lock.unlock();
    }
}

template <typename Lock>
void uncontended_shared(benchmark::State& state) {
    Lock lock;
    for (auto _ : state) {
        lock.lock_shared();
        benchmark::ClobberMemory();
        lock.unlock_shared();
    }
}

template <typename Lock>
struct shared_record_t {
    Lock lock;
    alignas(64) std::int64_t values[8] = {};
};

template <typename Lock>
shared_record_t<Lock>& record() {
    static shared_record_t<Lock> instance;
    return instance;
}

template <typename Lock>
void read_mostly(benchmark::State& state) {
    auto& shared = record<Lock>();
    std::uint64_t step = static_cast<std::uint64_t>(state.thread_index()) * 7919;
    for (auto _ : state) {
        if (++step % 16 == 0) {
            shared.lock.lock();
            for (auto& value : shared.values)
                ++value;
            shared.lock.unlock();
        } else {
            shared.lock.lock_shared();
            std::int64_t sum = 0;
            for (auto value : shared.values)
                sum += value;
            benchmark::DoNotOptimize(sum);
            shared.lock.unlock_shared();
        }
    }
    state.SetItemsProcessed(state.iterations());
}

// The same mix with a critical section shaped like a store lookup: a few
// dependent reads at random places in a table larger than the caches, and
// some work outside the lock, as a point read of a shared store has.
template <typename Lock>
struct table_record_t {
    Lock lock;
    std::vector<std::uint64_t> slots = std::vector<std::uint64_t>(std::size_t{1} << 23, 1);
};

template <typename Lock>
table_record_t<Lock>& table() {
    static table_record_t<Lock> instance;
    return instance;
}

template <typename Lock>
void read_mostly_lookups(benchmark::State& state) {
    auto& shared = table<Lock>();
    std::uint64_t step = static_cast<std::uint64_t>(state.thread_index()) * 7919 + 1;
    std::uint64_t const mask = shared.slots.size() - 1;
    for (auto _ : state) {
        step = step * 6364136223846793005ull + 1442695040888963407ull;
        std::uint64_t position = step >> 20;
        if (step % 16 == 0) {
            shared.lock.lock();
            shared.slots[position & mask] += 1;
            shared.lock.unlock();
        } else {
            shared.lock.lock_shared();
            for (int probe = 0; probe != 3; ++probe)
                position = position * 31 + shared.slots[position & mask];
            shared.lock.unlock_shared();
        }
        benchmark::DoNotOptimize(position);
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK_TEMPLATE(uncontended_exclusive, spin_shared_mutex_t);
BENCHMARK_TEMPLATE(uncontended_exclusive, std::shared_mutex);
BENCHMARK_TEMPLATE(uncontended_shared, spin_shared_mutex_t);
BENCHMARK_TEMPLATE(uncontended_shared, std::shared_mutex);
BENCHMARK_TEMPLATE(read_mostly, spin_shared_mutex_t)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK_TEMPLATE(read_mostly, std::shared_mutex)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK_TEMPLATE(read_mostly_lookups, spin_shared_mutex_t)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK_TEMPLATE(read_mostly_lookups, std::shared_mutex)->ThreadRange(1, 8)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
