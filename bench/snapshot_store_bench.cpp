// The snapshot engine against the monotonic engine over the same collection,
// int64 -> int64 maps of 10^6 uniformly random keys, hashed and ordered:
//   - find of a present key and upsert over a present key, outside any
//     transaction (the snapshot engine publishes each upsert under a stamp of
//     its own and prunes the key's older version);
//   - a one-write transaction (open, upsert, stage, commit, close), and the
//     same with a read of the key first, at the snapshot and serializable
//     levels against the monotonic engine's transaction;
//   - `bytes_per_key` on the find and upsert rows: what the store holds from
//     its allocator once every key has been written eleven times (inserted,
//     then overwritten ten times) with no transaction open.
// Each iteration is one operation on the next key of a shuffled sequence, so
// lookups land at random places in a structure far larger than the caches.
// The stores are built once per type and kept across runs.
//
// Compare medians:
//   snapshot_store_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <unordered_set>
#include <vector>

#include "bench_support.hpp"
#include "tavrix/basic_avl_tree.hpp"
#include "tavrix/basic_hash_table.hpp"
#include "tavrix/monotonic_store.hpp"
#include "tavrix/snapshot_store.hpp"

namespace {

using namespace zephlon::tavrix;
using tavrix_bench::entry_t;

using tavrix_bench::key_equal_t;
using tavrix_bench::key_hash_t;
using tavrix_bench::key_less_t;

using tavrix_bench::counted_bytes;
using tavrix_bench::counting_allocator;

using table_t = basic_hash_table<entry_t, key_hash_t, key_equal_t, counting_allocator<entry_t>>;
using tree_t = basic_avl_tree<entry_t, key_less_t, counting_allocator<entry_t>>;

using tavrix_bench::snapshot_at_t;
template <typename Collection>
using serializable_at_t = snapshot_store<Collection, isolation_t::serializable_k>;

constexpr std::size_t keys_k = 1'000'000;
constexpr int overwrites_k = 10;

std::vector<std::int64_t> const& keys() {
    static std::vector<std::int64_t> const drawn = [] {
        std::mt19937_64 rng(20240611);
        std::unordered_set<std::int64_t> seen;
        std::vector<std::int64_t> out;
        out.reserve(keys_k);
        while (out.size() != keys_k) {
            auto const key = static_cast<std::int64_t>(rng());
            if (seen.insert(key).second)
                out.push_back(key);
        }
        return out;
    }();
    return drawn;
}

// The same keys in an order unrelated to the insertion order.
std::vector<std::int64_t> const& visiting_order() {
    static std::vector<std::int64_t> const order = [] {
        std::vector<std::int64_t> out = keys();
        std::shuffle(out.begin(), out.end(), std::mt19937_64(7));
        return out;
    }();
    return order;
}

template <typename Store>
std::int64_t find(Store const& store, std::int64_t key) {
    std::int64_t found = 0;
    (void)store.find(key, [&](entry_t const& entry) { found = entry.mapped; });
    return found;
}

template <typename Store>
status_t upsert(Store& store, std::int64_t key, std::int64_t value) {
    return store.upsert(entry_t(std::int64_t{key}, std::int64_t{value}));
}

template <typename Store>
struct built_t {
    std::unique_ptr<Store> store;
    double bytes_per_key = 0;
};

// Built once per store type: every key inserted, then overwritten ten times.
template <typename Store>
built_t<Store>& built() {
    static built_t<Store> made = [] {
        std::size_t const before = counted_bytes;
        built_t<Store> result{std::make_unique<Store>(typename Store::comparator_t{})};
        for (int round = 0; round <= overwrites_k; ++round)
            for (std::int64_t key : keys())
                (void)upsert(*result.store, key, key + round);
        result.bytes_per_key =
            static_cast<double>(counted_bytes - before) / static_cast<double>(keys_k);
        return result;
    }();
    return made;
}

template <typename Store>
void find_present(benchmark::State& state) {
    auto& made = built<Store>();
    auto const& order = visiting_order();
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(find(*made.store, order[i]));
        i = i + 1 == order.size() ? 0 : i + 1;
    }
    state.counters["bytes_per_key"] = made.bytes_per_key;
}

template <typename Store>
void upsert_present(benchmark::State& state) {
    auto& made = built<Store>();
    auto const& order = visiting_order();
    std::size_t i = 0;
    std::int64_t value = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(upsert(*made.store, order[i], ++value));
        i = i + 1 == order.size() ? 0 : i + 1;
    }
    state.counters["bytes_per_key"] = made.bytes_per_key;
}

// Open, (read,) upsert, stage, commit, close: the whole life of a
// transaction that writes one key.
template <typename Store, bool ReadFirst>
void one_write_transaction(benchmark::State& state) {
    auto& made = built<Store>();
    auto const& order = visiting_order();
    std::size_t i = 0;
    for (auto _ : state) {
        std::int64_t const key = order[i];
        i = i + 1 == order.size() ? 0 : i + 1;
        auto opened = made.store->transaction();
        auto& transaction = *opened;
        std::int64_t value = 1;
        if constexpr (ReadFirst)
            (void)transaction.find(key, [&](entry_t const& entry) { value += entry.mapped; });
        (void)transaction.upsert(entry_t(std::int64_t{key}, std::int64_t{value}));
        (void)transaction.stage();
        benchmark::DoNotOptimize(transaction.commit());
    }
}

BENCHMARK(find_present<monotonic_store<table_t>>)->Name("find/hashed/monotonic");
BENCHMARK(find_present<snapshot_at_t<table_t>>)->Name("find/hashed/snapshot");
BENCHMARK(find_present<monotonic_store<tree_t>>)->Name("find/ordered/monotonic");
BENCHMARK(find_present<snapshot_at_t<tree_t>>)->Name("find/ordered/snapshot");

BENCHMARK(upsert_present<monotonic_store<table_t>>)->Name("upsert/hashed/monotonic");
BENCHMARK(upsert_present<snapshot_at_t<table_t>>)->Name("upsert/hashed/snapshot");
BENCHMARK(upsert_present<monotonic_store<tree_t>>)->Name("upsert/ordered/monotonic");
BENCHMARK(upsert_present<snapshot_at_t<tree_t>>)->Name("upsert/ordered/snapshot");

BENCHMARK(one_write_transaction<monotonic_store<table_t>, false>)
    ->Name("transaction_write/hashed/monotonic");
BENCHMARK(one_write_transaction<snapshot_at_t<table_t>, false>)
    ->Name("transaction_write/hashed/snapshot");
BENCHMARK(one_write_transaction<serializable_at_t<table_t>, false>)
    ->Name("transaction_write/hashed/serializable");
BENCHMARK(one_write_transaction<monotonic_store<tree_t>, false>)
    ->Name("transaction_write/ordered/monotonic");
BENCHMARK(one_write_transaction<snapshot_at_t<tree_t>, false>)
    ->Name("transaction_write/ordered/snapshot");
BENCHMARK(one_write_transaction<serializable_at_t<tree_t>, false>)
    ->Name("transaction_write/ordered/serializable");

BENCHMARK(one_write_transaction<monotonic_store<table_t>, true>)
    ->Name("transaction_read_write/hashed/monotonic");
BENCHMARK(one_write_transaction<snapshot_at_t<table_t>, true>)
    ->Name("transaction_read_write/hashed/snapshot");
BENCHMARK(one_write_transaction<serializable_at_t<table_t>, true>)
    ->Name("transaction_read_write/hashed/serializable");
BENCHMARK(one_write_transaction<monotonic_store<tree_t>, true>)
    ->Name("transaction_read_write/ordered/monotonic");
BENCHMARK(one_write_transaction<snapshot_at_t<tree_t>, true>)
    ->Name("transaction_read_write/ordered/snapshot");
BENCHMARK(one_write_transaction<serializable_at_t<tree_t>, true>)
    ->Name("transaction_read_write/ordered/serializable");

} // namespace

BENCHMARK_MAIN();
