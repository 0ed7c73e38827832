// The locked store against the bare engine it wraps, at one thread (find and
// upsert over 10^6 random int64 keys, both engines, hashed and ordered), and
// the locked store's read throughput as threads are added: reads share the
// lock, so throughput must grow with the thread count.
//
//   locked_store_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
//       --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

#include "bench_support.hpp"
#include "tavrix/locked_store.hpp"
#include "tavrix/monotonic_store.hpp"
#include "tavrix/snapshot_store.hpp"

namespace {

using namespace zephlon::tavrix;
using tavrix_bench::entry_t;

using tavrix_bench::key_equal_t;
using tavrix_bench::key_hash_t;
using tavrix_bench::key_less_t;

using tavrix_bench::table_t;
using tavrix_bench::tree_t;

constexpr std::int64_t keys_k = 1'000'000;

std::vector<std::int64_t> const& shuffled_keys() {
    static std::vector<std::int64_t> const keys = [] {
        std::vector<std::int64_t> result(keys_k);
        std::mt19937_64 rng(42);
        for (auto& key : result)
            key = static_cast<std::int64_t>(rng() >> 1);
        return result;
    }();
    return keys;
}

template <typename Store>
Store& filled() {
    static std::unique_ptr<Store> store = [] {
        auto made = Store::make();
        auto result = std::make_unique<Store>(std::move(*made));
        for (std::int64_t key : shuffled_keys())
            result->upsert(entry_t(std::int64_t{key}, std::int64_t{key}));
        return result;
    }();
    return *store;
}

// Back to back, the processor overlaps the cache misses of consecutive bare
// lookups, which the lock's locked instructions prevent; with `isolated`, an
// lfence before each operation makes both pay their own latency, so the
// difference is the lock's own cost.
template <bool isolated>
void separate() noexcept {
    if constexpr (isolated)
        __builtin_ia32_lfence();
}

template <typename Store, bool isolated = false>
void find(benchmark::State& state) {
    Store& store = filled<Store>();
    auto const& keys = shuffled_keys();
    std::size_t i = static_cast<std::size_t>(state.thread_index()) * 7919;
    std::int64_t sum = 0;
    for (auto _ : state) {
        separate<isolated>();
        store.find(keys[i++ % keys.size()], [&](entry_t const& element) { sum += element.mapped; });
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations());
}

template <typename Store, bool isolated = false>
void upsert(benchmark::State& state) {
    Store& store = filled<Store>();
    auto const& keys = shuffled_keys();
    std::size_t i = 0;
    for (auto _ : state) {
        separate<isolated>();
        std::int64_t const key = keys[i++ % keys.size()];
        store.upsert(entry_t(std::int64_t{key}, std::int64_t{key + 1}));
    }
    state.SetItemsProcessed(state.iterations());
}

#define TAVRIX_PAIR(engine)                                                                                   \
    BENCHMARK_TEMPLATE(find, engine);                                                                         \
    BENCHMARK_TEMPLATE(find, locked_store<engine>);                                                           \
    BENCHMARK_TEMPLATE(upsert, engine);                                                                       \
    BENCHMARK_TEMPLATE(upsert, locked_store<engine>);                                                         \
    BENCHMARK_TEMPLATE(find, engine, true)->Name("isolated_find/" #engine);                                   \
    BENCHMARK_TEMPLATE(find, locked_store<engine>, true)->Name("isolated_find/locked/" #engine);              \
    BENCHMARK_TEMPLATE(upsert, engine, true)->Name("isolated_upsert/" #engine);                               \
    BENCHMARK_TEMPLATE(upsert, locked_store<engine>, true)->Name("isolated_upsert/locked/" #engine)

using mono_hashed_t = monotonic_store<table_t>;
using mono_ordered_t = monotonic_store<tree_t>;
using snap_hashed_t = snapshot_store<table_t, isolation_t::snapshot_k>;
using snap_ordered_t = snapshot_store<tree_t, isolation_t::snapshot_k>;

TAVRIX_PAIR(mono_hashed_t);
TAVRIX_PAIR(mono_ordered_t);
TAVRIX_PAIR(snap_hashed_t);
TAVRIX_PAIR(snap_ordered_t);

// Read throughput under the shared lock as threads are added.
BENCHMARK_TEMPLATE(find, locked_store<mono_hashed_t>)->ThreadRange(1, 8)->UseRealTime()->Name("shared_reads/mono_hashed");
BENCHMARK_TEMPLATE(find, locked_store<snap_ordered_t>)->ThreadRange(1, 8)->UseRealTime()->Name("shared_reads/snap_ordered");

} // namespace

BENCHMARK_MAIN();
