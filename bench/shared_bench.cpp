// The spin lock against std::shared_mutex: uncontended acquisitions, and a
// read-mostly workload (one write in sixteen) over a small shared record.
#include <cstdint>
#include <shared_mutex>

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

BENCHMARK_TEMPLATE(uncontended_exclusive, spin_shared_mutex_t);
BENCHMARK_TEMPLATE(uncontended_exclusive, std::shared_mutex);
BENCHMARK_TEMPLATE(uncontended_shared, spin_shared_mutex_t);
BENCHMARK_TEMPLATE(uncontended_shared, std::shared_mutex);
BENCHMARK_TEMPLATE(read_mostly, spin_shared_mutex_t)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK_TEMPLATE(read_mostly, std::shared_mutex)->ThreadRange(1, 8)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
