// The hash table against std::unordered_map and absl::flat_hash_map on
// int64 -> int64 maps of 10^3, 10^5 and 10^6 keys: insertion from empty (with
// growth) and into reserved room, lookups that hit, lookups that miss,
// erasure and iteration (and the table's own bucket-wise `for_each`).
//
// The table hashes integer keys with the module's keyed mix (under the
// benchmarks' fixed secret); std::unordered_map hashes them with std::hash,
// which is the key's own bits, and abseil mixes with its own hash. Keys are
// uniformly random 64-bit values by default ("random"), which is what the
// comparison is about; "ascending" keys (0, 1, 2, ...) are also measured,
// since they are std::hash's best case and must not be mistaken for the
// general one (under a mix they land as random keys do). Each iteration runs
// one operation per key, in an order shuffled independently of the insertion
// order.
//
// Every benchmark reports `bytes_per_element`: the bytes the container holds
// from its allocator for n elements (allocator requests only; the heap's own
// per-block overhead comes on top, which matters for the node-based map).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "bench_support.hpp"
#include "tavrix/basic_hash_table.hpp"

#if defined(TAVRIX_BENCH_HAVE_ABSL)
#include <absl/container/flat_hash_map.h>
#endif

namespace {

using zephlon::tavrix::basic_hash_table;
using tavrix_bench::entry_t;

// The module's integer key hash and equality, over bare keys and entries.
using module_key_hash_t = tavrix_bench::entry_hash_t;
using key_equal_t = tavrix_bench::entry_equal_t;

using tavrix_bench::counted_bytes;
using tavrix_bench::counting_allocator;

template <template <typename> class A>
using tavrix_map_for = basic_hash_table<entry_t, module_key_hash_t, key_equal_t, A<std::byte>>;
template <template <typename> class A>
using std_map_for =
    std::unordered_map<std::int64_t, std::int64_t, std::hash<std::int64_t>,
                       std::equal_to<std::int64_t>, A<std::pair<std::int64_t const, std::int64_t>>>;
#if defined(TAVRIX_BENCH_HAVE_ABSL)
template <template <typename> class A>
using absl_map_for = absl::flat_hash_map<std::int64_t, std::int64_t, absl::Hash<std::int64_t>,
                                         std::equal_to<std::int64_t>,
                                         A<std::pair<std::int64_t const, std::int64_t>>>;
#endif

template <typename T>
using plain_allocator = std::allocator<T>;

// One uniform face over the three containers.
template <typename M>
struct ops {
    static void insert(M& map, std::int64_t key, std::int64_t value) { map.emplace(key, value); }
    static void reserve(M& map, std::size_t n) { map.reserve(n); }
    static std::int64_t find(M const& map, std::int64_t key) {
        auto it = map.find(key);
        return it == map.end() ? 0 : it->second;
    }
    static bool erase(M& map, std::int64_t key) { return map.erase(key) != 0; }
    static std::int64_t sum(M const& map) {
        std::int64_t total = 0;
        for (auto const& [key, value] : map)
            total += value;
        return total;
    }
};

template <typename A>
struct ops<basic_hash_table<entry_t, module_key_hash_t, key_equal_t, A>> {
    using M = basic_hash_table<entry_t, module_key_hash_t, key_equal_t, A>;
    static void insert(M& map, std::int64_t key, std::int64_t value) {
        benchmark::DoNotOptimize(map.upsert(entry_t(std::int64_t{key}, std::int64_t{value})));
    }
    static std::int64_t find(M const& map, std::int64_t key) {
        auto it = map.find(key);
        return it == map.end() ? 0 : it->mapped;
    }
    static void reserve(M& map, std::size_t n) { benchmark::DoNotOptimize(map.reserve(n)); }
    static bool erase(M& map, std::int64_t key) { return map.erase(key); }
    static std::int64_t sum(M const& map) {
        std::int64_t total = 0;
        for (entry_t const& entry : map)
            total += entry.mapped;
        return total;
    }
};

enum keys_t : int { random_k = 0, ascending_k = 1 };

// n keys to store and n keys that are absent, each in its own shuffled order.
struct key_set_t {
    std::vector<std::int64_t> present;
    std::vector<std::int64_t> absent;
    std::vector<std::int64_t> present_shuffled;
};

key_set_t const& keys_for(std::size_t n, keys_t shape) {
    static std::map<std::pair<std::size_t, int>, key_set_t> cache;
    auto [it, fresh] = cache.try_emplace({n, shape});
    key_set_t& set = it->second;
    if (!fresh)
        return set;
    std::mt19937_64 rng(0x7a11 + n * 31 + static_cast<std::size_t>(shape));
    if (shape == ascending_k) {
        for (std::size_t i = 0; i != n; ++i)
            set.present.push_back(static_cast<std::int64_t>(i));
        for (std::size_t i = 0; i != n; ++i)
            set.absent.push_back(static_cast<std::int64_t>(n + i));
        std::shuffle(set.absent.begin(), set.absent.end(), rng);
    } else {
        std::unordered_set<std::int64_t> seen;
        while (set.present.size() + set.absent.size() != 2 * n) {
            std::int64_t const key = static_cast<std::int64_t>(rng());
            if (!seen.insert(key).second)
                continue;
            (set.present.size() < n ? set.present : set.absent).push_back(key);
        }
    }
    set.present_shuffled = set.present;
    std::shuffle(set.present_shuffled.begin(), set.present_shuffled.end(), rng);
    return set;
}

template <typename M>
void fill(M& map, std::vector<std::int64_t> const& keys) {
    for (std::int64_t key : keys)
        ops<M>::insert(map, key, key ^ 0x5555);
}

template <template <template <typename> class> class Map>
double bytes_per_element(std::size_t n, keys_t shape) {
    std::size_t const before = counted_bytes;
    double bytes = 0;
    {
        Map<counting_allocator> map;
        fill(map, keys_for(n, shape).present);
        bytes = static_cast<double>(counted_bytes - before) / static_cast<double>(n);
    }
    return bytes;
}

template <template <template <typename> class> class Map>
void finish(benchmark::State& state, std::size_t n, keys_t shape) {
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(n));
    state.counters["bytes_per_element"] = bytes_per_element<Map>(n, shape);
}

template <template <template <typename> class> class Map>
void bm_insert(benchmark::State& state) {
    std::size_t const n = static_cast<std::size_t>(state.range(0));
    keys_t const shape = static_cast<keys_t>(state.range(1));
    auto const& keys = keys_for(n, shape);
    for (auto _ : state) {
        Map<plain_allocator> map;
        fill(map, keys.present);
        benchmark::DoNotOptimize(map);
        benchmark::ClobberMemory();
    }
    finish<Map>(state, n, shape);
}

// The room reserved first, as the stores do before a batch: no growth.
template <template <template <typename> class> class Map>
void bm_insert_reserved(benchmark::State& state) {
    std::size_t const n = static_cast<std::size_t>(state.range(0));
    keys_t const shape = static_cast<keys_t>(state.range(1));
    auto const& keys = keys_for(n, shape);
    for (auto _ : state) {
        Map<plain_allocator> map;
        ops<Map<plain_allocator>>::reserve(map, n);
        fill(map, keys.present);
        benchmark::DoNotOptimize(map);
        benchmark::ClobberMemory();
    }
    finish<Map>(state, n, shape);
}

template <template <template <typename> class> class Map>
void bm_find_hit(benchmark::State& state) {
    std::size_t const n = static_cast<std::size_t>(state.range(0));
    keys_t const shape = static_cast<keys_t>(state.range(1));
    auto const& keys = keys_for(n, shape);
    Map<plain_allocator> map;
    fill(map, keys.present);
    for (auto _ : state) {
        std::int64_t total = 0;
        for (std::int64_t key : keys.present_shuffled)
            total += ops<Map<plain_allocator>>::find(map, key);
        benchmark::DoNotOptimize(total);
    }
    finish<Map>(state, n, shape);
}

template <template <template <typename> class> class Map>
void bm_find_miss(benchmark::State& state) {
    std::size_t const n = static_cast<std::size_t>(state.range(0));
    keys_t const shape = static_cast<keys_t>(state.range(1));
    auto const& keys = keys_for(n, shape);
    Map<plain_allocator> map;
    fill(map, keys.present);
    for (auto _ : state) {
        std::int64_t total = 0;
        for (std::int64_t key : keys.absent)
            total += ops<Map<plain_allocator>>::find(map, key);
        benchmark::DoNotOptimize(total);
    }
    finish<Map>(state, n, shape);
}

template <template <template <typename> class> class Map>
void bm_erase(benchmark::State& state) {
    std::size_t const n = static_cast<std::size_t>(state.range(0));
    keys_t const shape = static_cast<keys_t>(state.range(1));
    auto const& keys = keys_for(n, shape);
    for (auto _ : state) {
        state.PauseTiming();
        auto map = std::make_unique<Map<plain_allocator>>();
        fill(*map, keys.present);
        state.ResumeTiming();
        std::size_t erased = 0;
        for (std::int64_t key : keys.present_shuffled)
            erased += ops<Map<plain_allocator>>::erase(*map, key) ? 1 : 0;
        benchmark::DoNotOptimize(erased);
        state.PauseTiming();
        map.reset();
        state.ResumeTiming();
    }
    finish<Map>(state, n, shape);
}

template <template <template <typename> class> class Map>
void bm_iterate(benchmark::State& state) {
    std::size_t const n = static_cast<std::size_t>(state.range(0));
    keys_t const shape = static_cast<keys_t>(state.range(1));
    auto const& keys = keys_for(n, shape);
    Map<plain_allocator> map;
    fill(map, keys.present);
    for (auto _ : state)
        benchmark::DoNotOptimize(ops<Map<plain_allocator>>::sum(map));
    finish<Map>(state, n, shape);
}

// The table's own walk, bucket by bucket over the header masks.
template <template <template <typename> class> class Map>
void bm_for_each(benchmark::State& state) {
    std::size_t const n = static_cast<std::size_t>(state.range(0));
    keys_t const shape = static_cast<keys_t>(state.range(1));
    auto const& keys = keys_for(n, shape);
    Map<plain_allocator> map;
    fill(map, keys.present);
    for (auto _ : state) {
        std::int64_t total = 0;
        map.for_each([&](auto const& slot) { total += slot->mapped; });
        benchmark::DoNotOptimize(total);
    }
    finish<Map>(state, n, shape);
}

template <template <typename> class A>
using tavrix = tavrix_map_for<A>;
template <template <typename> class A>
using std_unordered = std_map_for<A>;
#if defined(TAVRIX_BENCH_HAVE_ABSL)
template <template <typename> class A>
using absl_flat = absl_map_for<A>;
#endif

void sizes(benchmark::internal::Benchmark* bench) {
    bench->ArgNames({"n", "keys"});
    for (int shape : {random_k, ascending_k})
        for (std::int64_t n : {1'000, 100'000, 1'000'000})
            bench->Args({n, shape});
}

#define TAVRIX_HASH_BENCH(op)                                                                      \
    BENCHMARK_TEMPLATE(op, tavrix)->Apply(sizes);                                                  \
    BENCHMARK_TEMPLATE(op, std_unordered)->Apply(sizes);                                           \
    TAVRIX_HASH_BENCH_ABSL(op)

#if defined(TAVRIX_BENCH_HAVE_ABSL)
#define TAVRIX_HASH_BENCH_ABSL(op) BENCHMARK_TEMPLATE(op, absl_flat)->Apply(sizes);
#else
#define TAVRIX_HASH_BENCH_ABSL(op)
#endif

TAVRIX_HASH_BENCH(bm_insert)
TAVRIX_HASH_BENCH(bm_insert_reserved)
TAVRIX_HASH_BENCH(bm_find_hit)
TAVRIX_HASH_BENCH(bm_find_miss)
TAVRIX_HASH_BENCH(bm_erase)
TAVRIX_HASH_BENCH(bm_iterate)
BENCHMARK_TEMPLATE(bm_for_each, tavrix)->Apply(sizes);

} // namespace

BENCHMARK_MAIN();
