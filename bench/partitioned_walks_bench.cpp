// Ordered walks over 2^20 uniformly random int64 keys, the partitioned store
// against the locked store over the same engine (monotonic, and snapshot at
// the snapshot level), all outside any other work:
//   - cursor_step: one step of the resumable cursor; a drained cursor is
//     replaced by a fresh one, whose building is part of the figure;
//   - cursor_step_beside_writers: the same while two threads write the
//     store, one overwriting values directly and one committing transfers
//     between two keys (mostly of different partitions), so that epochs
//     move and, over snapshot stores, stamps are in flight;
//   - window_walk: a transaction's walk over a window of 1024 keys at a
//     random place (range(lower, upper)), per key walked;
//   - set_union: the union of two sets of 2^20 keys that share half their
//     keys, per key produced.
// items_per_second is the figure that matters; the partitioned walks merge
// sixteen partitions, so they are compared as a ratio to the locked ones.
// The stores are built once per type.
//
// Compare medians (other work on the machine moves single runs):
//   partitioned_walks_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <random>
#include <thread>
#include <unordered_set>
#include <vector>

#include "bench_support.hpp"
#include "tavrix/basic_avl_tree.hpp"
#include "tavrix/locked_store.hpp"
#include "tavrix/monotonic_store.hpp"
#include "tavrix/partitioned_store.hpp"
#include "tavrix/set_algebra.hpp"
#include "tavrix/snapshot_store.hpp"

namespace {

using namespace zephlon::tavrix;
using tavrix_bench::entry_t;
using tavrix_bench::key_less_t;
using tavrix_bench::tree_t;

using set_tree_t = basic_avl_tree<std::int64_t, key_less_t>;

using tavrix_bench::locked_t;
using tavrix_bench::partitioned_t;
using tavrix_bench::snapshot_at_t;

constexpr std::size_t keys_k = std::size_t{1} << 20;
constexpr std::size_t window_k = 1024;

// 1.5 * 2^20 distinct keys: the first 2^20 fill the maps and the first set,
// the last 2^20 the second set.
std::vector<std::int64_t> const& drawn_keys() {
    static std::vector<std::int64_t> const drawn = [] {
        std::mt19937_64 rng(20240612);
        std::unordered_set<std::int64_t> seen;
        std::vector<std::int64_t> out;
        while (out.size() != keys_k + keys_k / 2) {
            auto const key = static_cast<std::int64_t>(rng());
            if (seen.insert(key).second)
                out.push_back(key);
        }
        return out;
    }();
    return drawn;
}

std::vector<std::int64_t> const& sorted_map_keys() {
    static std::vector<std::int64_t> const sorted = [] {
        std::vector<std::int64_t> out(drawn_keys().begin(),
                                      drawn_keys().begin() + static_cast<std::ptrdiff_t>(keys_k));
        std::sort(out.begin(), out.end());
        return out;
    }();
    return sorted;
}

template <typename Store>
Store& map_store() {
    static Store* const store = [] {
        auto* built = new Store(std::move(*Store::make()));
        for (std::size_t i = 0; i != keys_k; ++i)
            (void)built->upsert(entry_t(std::int64_t{drawn_keys()[i]}, std::int64_t{1}));
        return built;
    }();
    return *store;
}

template <typename Store, std::size_t First>
Store& set_store() {
    static Store* const store = [] {
        auto* built = new Store(std::move(*Store::make()));
        for (std::size_t i = First; i != First + keys_k; ++i)
            (void)built->upsert(std::int64_t{drawn_keys()[i]});
        return built;
    }();
    return *store;
}

// One cursor step a benchmark iteration; a drained cursor is made again.
template <typename Store>
void step_cursor(benchmark::State& state, Store const& store) {
    auto cursor = store.cursor();
    std::int64_t seen = 0;
    for (auto _ : state) {
        if (cursor.exhausted())
            cursor = store.cursor();
        (void)cursor.next([&](entry_t const& element) { seen += element.mapped; });
    }
    benchmark::DoNotOptimize(seen);
    state.SetItemsProcessed(state.iterations());
}

template <typename Store>
void cursor_step(benchmark::State& state) {
    step_cursor(state, map_store<Store>());
}

// Writers over the map store's own keys, so the walked key set never
// changes; they run from construction to destruction.
template <typename Store>
class background_writers_t {
  public:
    explicit background_writers_t(Store& store) {
        threads_.emplace_back([this, &store] {
            std::mt19937_64 rng(0xd1ec7);
            while (!stop_.load(std::memory_order_relaxed)) {
                std::int64_t const key = drawn_keys()[rng() % keys_k];
                (void)store.upsert(entry_t(std::int64_t{key}, std::int64_t{1}));
            }
        });
        threads_.emplace_back([this, &store] {
            std::mt19937_64 rng(0x7a45);
            while (!stop_.load(std::memory_order_relaxed)) {
                auto transaction = store.transaction();
                if (!transaction)
                    continue;
                for (int leg = 0; leg != 2; ++leg) {
                    std::int64_t const key = drawn_keys()[rng() % keys_k];
                    (void)transaction->upsert(entry_t(std::int64_t{key}, std::int64_t{1}));
                }
                if (succeeded(transaction->stage()))
                    (void)transaction->commit();
            }
        });
    }
    ~background_writers_t() {
        stop_ = true;
        for (std::thread& thread : threads_)
            thread.join();
    }
    background_writers_t(background_writers_t const&) = delete;
    background_writers_t& operator=(background_writers_t const&) = delete;

  private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

template <typename Store>
void cursor_step_beside_writers(benchmark::State& state) {
    Store& store = map_store<Store>();
    background_writers_t<Store> writers(store);
    step_cursor(state, store);
}

template <typename Store>
void window_walk(benchmark::State& state) {
    Store& store = map_store<Store>();
    std::vector<std::int64_t> const& sorted = sorted_map_keys();
    auto transaction = store.transaction();
    std::mt19937_64 rng(0x3a1);
    std::int64_t walked = 0;
    for (auto _ : state) {
        std::size_t const first = rng() % (keys_k - window_k);
        (void)transaction->range(sorted[first], sorted[first + window_k],
                                 [&](entry_t const& element) { walked += element.mapped; });
    }
    benchmark::DoNotOptimize(walked);
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(window_k));
}

template <typename Store>
void set_union(benchmark::State& state) {
    Store const& first = set_store<Store, 0>();
    Store const& second = set_store<Store, keys_k / 2>();
    std::int64_t produced = 0;
    for (auto _ : state)
        (void)walk_algebra<algebra_t::union_k>(first, second, [&](std::int64_t) { ++produced; });
    benchmark::DoNotOptimize(produced);
    state.SetItemsProcessed(produced);
}

BENCHMARK_TEMPLATE(cursor_step, locked_t<monotonic_store<tree_t>>)->MinTime(0.5);
BENCHMARK_TEMPLATE(cursor_step, partitioned_t<monotonic_store<tree_t>>)->MinTime(0.5);
BENCHMARK_TEMPLATE(cursor_step, locked_t<snapshot_at_t<tree_t>>)->MinTime(0.5);
BENCHMARK_TEMPLATE(cursor_step, partitioned_t<snapshot_at_t<tree_t>>)->MinTime(0.5);

BENCHMARK_TEMPLATE(cursor_step_beside_writers, locked_t<monotonic_store<tree_t>>)
    ->MinTime(0.5)
    ->UseRealTime();
BENCHMARK_TEMPLATE(cursor_step_beside_writers, partitioned_t<monotonic_store<tree_t>>)
    ->MinTime(0.5)
    ->UseRealTime();
BENCHMARK_TEMPLATE(cursor_step_beside_writers, locked_t<snapshot_at_t<tree_t>>)
    ->MinTime(0.5)
    ->UseRealTime();
BENCHMARK_TEMPLATE(cursor_step_beside_writers, partitioned_t<snapshot_at_t<tree_t>>)
    ->MinTime(0.5)
    ->UseRealTime();

BENCHMARK_TEMPLATE(window_walk, locked_t<monotonic_store<tree_t>>)->MinTime(0.5);
BENCHMARK_TEMPLATE(window_walk, partitioned_t<monotonic_store<tree_t>>)->MinTime(0.5);
BENCHMARK_TEMPLATE(window_walk, locked_t<snapshot_at_t<tree_t>>)->MinTime(0.5);
BENCHMARK_TEMPLATE(window_walk, partitioned_t<snapshot_at_t<tree_t>>)->MinTime(0.5);

BENCHMARK_TEMPLATE(set_union, locked_t<monotonic_store<set_tree_t>>)
    ->MinTime(1.0)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(set_union, partitioned_t<monotonic_store<set_tree_t>>)
    ->MinTime(1.0)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(set_union, locked_t<snapshot_at_t<set_tree_t>>)
    ->MinTime(1.0)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(set_union, partitioned_t<snapshot_at_t<set_tree_t>>)
    ->MinTime(1.0)
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
