// The monotonic engine against the bare collection it is built on, over
// int64 -> int64 maps of 10^6 uniformly random keys, hashed and ordered:
//   - find of a present key and upsert over a present key (direct, outside
//     any transaction), engine versus bare collection;
//   - a one-write transaction (open, upsert, stage, commit) versus one
//     direct upsert of the engine, back to back, and isolated.
// Each iteration is one operation on the next key of a shuffled sequence, so
// lookups land at random places in a structure far larger than the caches,
// as they would in a large store. Back to back, the processor overlaps the
// cache misses of consecutive direct operations (even with a lock taken
// around each: later loads still issue early), which the longer instruction
// stream of a transaction cannot: that comparison sets one transaction's
// latency against the throughput of direct writes. In the isolated pair an
// `lfence` before every operation makes each pay its own latency. The stores
// are built once per type and kept across runs; the overwrites only change
// values.
//
// Compare medians; other processes on the machine move memory-bound figures
// by tens of percent, so interleave the compared runs:
//   monotonic_store_bench --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true \
//       --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <random>
#include <unordered_set>
#include <vector>

#include "bench_support.hpp"
#include "tavrix/basic_avl_tree.hpp"
#include "tavrix/basic_hash_table.hpp"
#include "tavrix/monotonic_store.hpp"

namespace {

using namespace zephlon::tavrix;
using tavrix_bench::entry_t;

// The engine applies its key functors to keys alone.
using tavrix_bench::key_equal_t;
using tavrix_bench::key_hash_t;
using tavrix_bench::key_less_t;

// The bare collections meet entries as well as keys.
using tavrix_bench::entry_equal_t;
using tavrix_bench::entry_hash_t;
using tavrix_bench::entry_less_t;

using bare_table_t = basic_hash_table<entry_t, entry_hash_t, entry_equal_t>;
using bare_tree_t = basic_avl_tree<entry_t, entry_less_t>;
using hashed_store_t = monotonic_store<basic_hash_table<entry_t, key_hash_t, key_equal_t>>;
using ordered_store_t = monotonic_store<basic_avl_tree<entry_t, key_less_t>>;

// One face over the four containers.
template <typename C>
struct face;

template <>
struct face<bare_table_t> {
    static bare_table_t make() { return bare_table_t(); }
    static std::int64_t find(bare_table_t const& table, std::int64_t key) {
        auto it = table.find(key);
        return it == table.end() ? 0 : it->mapped;
    }
    static status_t upsert(bare_table_t& table, std::int64_t key, std::int64_t value) {
        return table.upsert(entry_t(std::int64_t{key}, std::int64_t{value}));
    }
};

template <>
struct face<bare_tree_t> {
    static bare_tree_t make() { return bare_tree_t(entry_less_t()); }
    static std::int64_t find(bare_tree_t const& tree, std::int64_t key) {
        auto it = tree.find(key);
        return it == tree.end() ? 0 : it->mapped;
    }
    static status_t upsert(bare_tree_t& tree, std::int64_t key, std::int64_t value) {
        return tree.upsert(entry_t(std::int64_t{key}, std::int64_t{value})).failed()
                   ? status_t::out_of_memory_heap_k
                   : status_t::success_k;
    }
};

template <typename Store>
struct store_face {
    static Store make() { return Store(); }
    static std::int64_t find(Store const& store, std::int64_t key) {
        std::int64_t value = 0;
        store.find(key, [&](entry_t const& entry) { value = entry.mapped; });
        return value;
    }
    static status_t upsert(Store& store, std::int64_t key, std::int64_t value) {
        return store.upsert(entry_t(std::int64_t{key}, std::int64_t{value}));
    }
};
template <>
struct face<hashed_store_t> : store_face<hashed_store_t> {};
template <>
struct face<ordered_store_t> : store_face<ordered_store_t> {};

constexpr std::size_t keys_k = 1'000'000;

// The keys in insertion order, and the same keys shuffled for the operations.
struct key_set_t {
    std::vector<std::int64_t> present;
    std::vector<std::int64_t> shuffled;
};

key_set_t const& keys() {
    static key_set_t const set = [] {
        key_set_t made;
        std::mt19937_64 rng(0x6d6f6e6f);
        std::unordered_set<std::int64_t> seen;
        while (made.present.size() != keys_k) {
            std::int64_t const key = static_cast<std::int64_t>(rng());
            if (seen.insert(key).second)
                made.present.push_back(key);
        }
        made.shuffled = made.present;
        std::shuffle(made.shuffled.begin(), made.shuffled.end(), rng);
        return made;
    }();
    return set;
}

template <typename C>
C& filled() {
    static C container = [] {
        C made = face<C>::make();
        for (std::int64_t key : keys().present)
            if (failed(face<C>::upsert(made, key, key ^ 0x5555)))
                std::abort();
        return made;
    }();
    return container;
}

// Hands out the shuffled keys one after another, round and round.
class key_cursor_t {
  public:
    std::int64_t next() noexcept {
        std::int64_t const key = keys_[at_];
        at_ = at_ + 1 == keys_.size() ? 0 : at_ + 1;
        return key;
    }

  private:
    std::vector<std::int64_t> const& keys_ = keys().shuffled;
    std::size_t at_ = 0;
};

template <typename C>
void bm_find(benchmark::State& state) {
    C const& container = filled<C>();
    key_cursor_t cursor;
    for (auto _ : state)
        benchmark::DoNotOptimize(face<C>::find(container, cursor.next()));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

template <typename C>
void bm_upsert(benchmark::State& state) {
    C& container = filled<C>();
    key_cursor_t cursor;
    std::int64_t value = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(face<C>::upsert(container, cursor.next(), ++value));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// Waits until every earlier instruction has completed, its loads included,
// before anything later starts.
template <bool Isolated>
void settle() noexcept {
    if constexpr (Isolated) {
#if defined(__x86_64__)
        __builtin_ia32_lfence();
#else
        std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
    }
}

template <typename Store, bool Isolated>
void bm_direct_upsert(benchmark::State& state) {
    Store& store = filled<Store>();
    key_cursor_t cursor;
    std::int64_t value = 0;
    for (auto _ : state) {
        settle<Isolated>();
        benchmark::DoNotOptimize(face<Store>::upsert(store, cursor.next(), ++value));
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

template <typename Store, bool Isolated>
void bm_one_write_transaction(benchmark::State& state) {
    Store& store = filled<Store>();
    key_cursor_t cursor;
    std::int64_t value = 0;
    for (auto _ : state) {
        settle<Isolated>();
        auto transaction = *store.transaction();
        status_t status = transaction.upsert(entry_t(cursor.next(), std::int64_t{++value}));
        status = first_failure(status, transaction.stage());
        status = first_failure(status, transaction.commit());
        benchmark::DoNotOptimize(status);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

BENCHMARK_TEMPLATE(bm_find, bare_table_t)->Name("find/hashed/bare_collection");
BENCHMARK_TEMPLATE(bm_find, hashed_store_t)->Name("find/hashed/engine");
BENCHMARK_TEMPLATE(bm_find, bare_tree_t)->Name("find/ordered/bare_collection");
BENCHMARK_TEMPLATE(bm_find, ordered_store_t)->Name("find/ordered/engine");
BENCHMARK_TEMPLATE(bm_upsert, bare_table_t)->Name("upsert/hashed/bare_collection");
BENCHMARK_TEMPLATE(bm_upsert, hashed_store_t)->Name("upsert/hashed/engine");
BENCHMARK_TEMPLATE(bm_upsert, bare_tree_t)->Name("upsert/ordered/bare_collection");
BENCHMARK_TEMPLATE(bm_upsert, ordered_store_t)->Name("upsert/ordered/engine");
BENCHMARK_TEMPLATE(bm_direct_upsert, hashed_store_t, false)->Name("one_write/hashed/direct_upsert");
BENCHMARK_TEMPLATE(bm_one_write_transaction, hashed_store_t, false)
    ->Name("one_write/hashed/transaction");
BENCHMARK_TEMPLATE(bm_direct_upsert, ordered_store_t, false)
    ->Name("one_write/ordered/direct_upsert");
BENCHMARK_TEMPLATE(bm_one_write_transaction, ordered_store_t, false)
    ->Name("one_write/ordered/transaction");
BENCHMARK_TEMPLATE(bm_direct_upsert, hashed_store_t, true)
    ->Name("one_write/hashed/direct_upsert_isolated");
BENCHMARK_TEMPLATE(bm_one_write_transaction, hashed_store_t, true)
    ->Name("one_write/hashed/transaction_isolated");
BENCHMARK_TEMPLATE(bm_direct_upsert, ordered_store_t, true)
    ->Name("one_write/ordered/direct_upsert_isolated");
BENCHMARK_TEMPLATE(bm_one_write_transaction, ordered_store_t, true)
    ->Name("one_write/ordered/transaction_isolated");

} // namespace

BENCHMARK_MAIN();
