// The partitioned store against the locked store over the same engine,
// int64 -> int64 maps of 2^18 uniformly random keys written beforehand:
//   - mixed: each operation is a find or an upsert (half and half) of a
//     uniformly random key, outside transactions, at one thread and at as
//     many threads as the machine has cores (at least four); the figure that
//     matters is items_per_second at real time;
//   - transfer: one small transaction over two keys in different partitions
//     (open, read both, write both, stage, commit, close), at one thread;
//   - direct_batch: a batch upsert of 1,000 of the keys, with 0 or 4 threads
//     meanwhile overwriting those same keys one by one; items are keys, and
//     `refused` counts batches that did not go through (a blind batch
//     should never be refused);
//   - long_reader: 24 passes of overwrites, in key order, over 65,536
//     consecutive keys while one reader opened after they were written stays
//     open, so that every key keeps every version; `first_pass_us` and
//     `last_pass_us` are a write's cost in the first pass and in the last,
//     where the most versions are kept, and the time shown is the writes';
//   - beside_readers: upserts of uniformly random keys of the first
//     `range(1)` at one thread, with a reader (a transaction that reads one
//     key) renewed every `range(0)` writes, 0 for none, at the snapshot and
//     serializable levels: what a write's pruning and its lending of
//     prunings to the other partitions cost while readers come and go.
// The stores of all but long_reader are built once per type and shared by
// every thread and run; long_reader builds its own each run.
//
// Compare medians (other work on the machine moves single runs):
//   partitioned_store_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <random>
#include <thread>
#include <unordered_set>
#include <vector>

#include "bench_support.hpp"
#include "tavrix/basic_avl_tree.hpp"
#include "tavrix/basic_hash_table.hpp"
#include "tavrix/locked_store.hpp"
#include "tavrix/monotonic_store.hpp"
#include "tavrix/partitioned_store.hpp"
#include "tavrix/snapshot_store.hpp"

namespace {

using namespace zephlon::tavrix;
using tavrix_bench::entry_t;

using tavrix_bench::key_equal_t;
using tavrix_bench::key_hash_t;
using tavrix_bench::key_less_t;

using tavrix_bench::table_t;
using tavrix_bench::tree_t;

using tavrix_bench::locked_t;
using tavrix_bench::partitioned_t;
using tavrix_bench::snapshot_at_t;

constexpr std::int64_t keys_k = std::int64_t{1} << 18;

std::vector<std::int64_t> const& keys() {
    static std::vector<std::int64_t> const drawn = [] {
        std::mt19937_64 rng(20240611);
        std::unordered_set<std::int64_t> seen;
        std::vector<std::int64_t> out;
        while (out.size() != static_cast<std::size_t>(keys_k)) {
            auto const key = static_cast<std::int64_t>(rng());
            if (seen.insert(key).second)
                out.push_back(key);
        }
        return out;
    }();
    return drawn;
}

int full_threads() { return static_cast<int>(std::max(4u, std::thread::hardware_concurrency())); }

template <typename Store>
Store& shared_store() {
    static Store* const store = [] {
        auto* built = new Store(std::move(*Store::make()));
        for (std::int64_t key : keys())
            (void)built->upsert(entry_t(std::int64_t{key}, std::int64_t{key}));
        return built;
    }();
    return *store;
}

template <typename Store>
void mixed(benchmark::State& state) {
    Store& store = shared_store<Store>();
    std::vector<std::int64_t> const& pool = keys();
    std::mt19937_64 rng(0x5eed + static_cast<std::uint64_t>(state.thread_index()));
    std::int64_t found = 0;
    for (auto _ : state) {
        std::uint64_t const drawn = rng();
        std::int64_t const key = pool[drawn & (keys_k - 1)];
        if (drawn >> 63)
            (void)store.find(key, [&](entry_t const& element) { found += element.mapped; });
        else
            (void)store.upsert(entry_t(std::int64_t{key}, static_cast<std::int64_t>(drawn >> 32)));
    }
    benchmark::DoNotOptimize(found);
    state.SetItemsProcessed(state.iterations());
}

template <typename Store>
void transfer(benchmark::State& state) {
    Store& store = shared_store<Store>();
    std::mt19937_64 rng(0x7ea);
    std::int64_t seen = 0;
    for (auto _ : state) {
        std::uint64_t const drawn = rng();
        std::int64_t const from = keys()[drawn & (keys_k - 1)];
        std::int64_t const to = keys()[(drawn >> 32) & (keys_k - 1)]; // mostly another partition
        auto transaction = store.transaction();
        std::int64_t a = 0, b = 0;
        (void)transaction->find(from, [&](entry_t const& element) { a = element.mapped; });
        (void)transaction->find(to, [&](entry_t const& element) { b = element.mapped; });
        (void)transaction->upsert(entry_t(std::int64_t{from}, a - 1));
        (void)transaction->upsert(entry_t(std::int64_t{to}, b + 1));
        if (succeeded(transaction->stage()))
            (void)transaction->commit();
        seen += a;
    }
    benchmark::DoNotOptimize(seen);
    state.SetItemsProcessed(state.iterations());
}

template <typename Store>
void direct_batch(benchmark::State& state) {
    constexpr std::size_t batch_k = 1000;
    Store& store = shared_store<Store>();
    std::vector<std::int64_t> const batch_keys(keys().begin(), keys().begin() + batch_k);
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (std::int64_t w = 0; w != state.range(0); ++w)
        writers.emplace_back([&, w] {
            std::mt19937_64 rng(0xb47c + static_cast<std::uint64_t>(w));
            while (!stop.load(std::memory_order_relaxed)) {
                std::int64_t const key = batch_keys[rng() % batch_k];
                (void)store.upsert(entry_t(std::int64_t{key}, std::int64_t{-1}));
            }
        });
    std::vector<entry_t> batch;
    batch.reserve(batch_k);
    std::int64_t refused = 0;
    std::int64_t round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        batch.clear();
        for (std::int64_t key : batch_keys)
            batch.emplace_back(std::int64_t{key}, std::int64_t{round});
        state.ResumeTiming();
        if (failed(store.upsert(std::make_move_iterator(batch.begin()),
                                std::make_move_iterator(batch.end()))))
            ++refused;
        ++round;
    }
    stop = true;
    for (std::thread& writer : writers)
        writer.join();
    state.counters["refused"] = static_cast<double>(refused);
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(batch_k));
}

template <typename Store>
void long_reader(benchmark::State& state) {
    constexpr std::int64_t keys_count_k = 65'536;
    constexpr int passes_k = 24;
    using clock_t = std::chrono::steady_clock;
    double first_pass_us = 0, last_pass_us = 0;
    std::int64_t seen = 0;
    for (auto _ : state) {
        auto store = Store::make();
        for (std::int64_t key = 0; key != keys_count_k; ++key)
            (void)store->upsert(entry_t(std::int64_t{key}, std::int64_t{key}));
        auto reader = store->transaction();
        (void)reader->find(0, [&](entry_t const& element) { seen += element.mapped; });
        clock_t::duration writing{};
        for (int pass = 0; pass != passes_k; ++pass) {
            clock_t::time_point const start = clock_t::now();
            for (std::int64_t key = 0; key != keys_count_k; ++key)
                (void)store->upsert(entry_t(std::int64_t{key}, std::int64_t{pass}));
            clock_t::duration const took = clock_t::now() - start;
            double const per_write_us =
                std::chrono::duration<double, std::micro>(took).count() / keys_count_k;
            if (pass == 0)
                first_pass_us = per_write_us;
            last_pass_us = per_write_us;
            writing += took;
        }
        state.SetIterationTime(std::chrono::duration<double>(writing).count());
    }
    benchmark::DoNotOptimize(seen);
    state.counters["first_pass_us"] = first_pass_us;
    state.counters["last_pass_us"] = last_pass_us;
    state.SetItemsProcessed(state.iterations() * keys_count_k * passes_k);
}

template <typename Store>
void beside_readers(benchmark::State& state) {
    Store& store = shared_store<Store>();
    std::vector<std::int64_t> const& pool = keys();
    auto const every = static_cast<std::uint64_t>(state.range(0));
    auto const hot = static_cast<std::uint64_t>(state.range(1)) - 1;
    std::mt19937_64 rng(0x2ead);
    std::optional<typename Store::transaction_t> reader;
    std::int64_t found = 0;
    std::uint64_t written = 0;
    for (auto _ : state) {
        std::uint64_t const drawn = rng();
        std::int64_t const key = pool[drawn & hot];
        if (every != 0 && written++ % every == 0) {
            reader.reset();
            reader.emplace(std::move(*store.transaction()));
            (void)reader->find(key, [&](entry_t const& element) { found += element.mapped; });
        }
        (void)store.upsert(entry_t(std::int64_t{key}, static_cast<std::int64_t>(drawn >> 32)));
    }
    reader.reset();
    benchmark::DoNotOptimize(found);
    state.SetItemsProcessed(state.iterations());
}

template <typename Collection>
using serializable_at_t = snapshot_store<Collection, isolation_t::serializable_k>;

#define TAVRIX_MIXED(store_type)                                                                   \
    BENCHMARK_TEMPLATE(mixed, store_type)                                                          \
        ->Threads(1)                                                                               \
        ->Threads(full_threads())                                                                  \
        ->UseRealTime()                                                                            \
        ->MinTime(0.5)

TAVRIX_MIXED(locked_t<monotonic_store<table_t>>);
TAVRIX_MIXED(partitioned_t<monotonic_store<table_t>>);
TAVRIX_MIXED(locked_t<snapshot_at_t<table_t>>);
TAVRIX_MIXED(partitioned_t<snapshot_at_t<table_t>>);
TAVRIX_MIXED(locked_t<monotonic_store<tree_t>>);
TAVRIX_MIXED(partitioned_t<monotonic_store<tree_t>>);

BENCHMARK_TEMPLATE(transfer, locked_t<monotonic_store<table_t>>)->MinTime(0.5);
BENCHMARK_TEMPLATE(transfer, partitioned_t<monotonic_store<table_t>>)->MinTime(0.5);
BENCHMARK_TEMPLATE(transfer, locked_t<snapshot_at_t<table_t>>)->MinTime(0.5);
BENCHMARK_TEMPLATE(transfer, partitioned_t<snapshot_at_t<table_t>>)->MinTime(0.5);

BENCHMARK_TEMPLATE(direct_batch, partitioned_t<snapshot_at_t<table_t>>)
    ->Arg(0)
    ->Arg(4)
    ->UseRealTime()
    ->MinTime(0.5);
BENCHMARK_TEMPLATE(direct_batch, partitioned_t<snapshot_at_t<tree_t>>)
    ->Arg(0)
    ->Arg(4)
    ->UseRealTime()
    ->MinTime(0.5);
BENCHMARK_TEMPLATE(direct_batch, locked_t<snapshot_at_t<table_t>>)
    ->Arg(0)
    ->Arg(4)
    ->UseRealTime()
    ->MinTime(0.5);

BENCHMARK_TEMPLATE(long_reader, locked_t<snapshot_at_t<table_t>>)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(long_reader, partitioned_t<snapshot_at_t<table_t>>)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
#define TAVRIX_BESIDE_READERS(store_type)                                                          \
    BENCHMARK_TEMPLATE(beside_readers, store_type)                                                 \
        ->Args({0, 1 << 13})                                                                       \
        ->Args({10, 1 << 13})                                                                      \
        ->Args({50, 1 << 13})                                                                      \
        ->Args({50, keys_k})                                                                       \
        ->MinTime(0.5)

TAVRIX_BESIDE_READERS(partitioned_t<snapshot_at_t<table_t>>);
TAVRIX_BESIDE_READERS(partitioned_t<serializable_at_t<table_t>>);
TAVRIX_BESIDE_READERS(partitioned_t<serializable_at_t<tree_t>>);
TAVRIX_BESIDE_READERS(locked_t<serializable_at_t<table_t>>);

} // namespace

BENCHMARK_MAIN();
