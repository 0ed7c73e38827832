// The AVL tree against std::map and absl::btree_map on int64 keys: insertion
// into an empty container, lookups that hit and that miss, erasure of every
// key, and a full in-order walk, at 10^3, 10^5 and 10^6 keys in random order.
// A last group reports the heap each container holds per element.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <new>
#include <random>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "bench_support.hpp"
#include "tavrix/basic_avl_tree.hpp"

#ifdef TAVRIX_BENCH_HAVE_ABSL
#include <absl/container/btree_map.h>
#endif

namespace {

using namespace zephlon::tavrix;

using element_t = tavrix_bench::entry_t;
using key_less_t = tavrix_bench::entry_less_t;

// The keys handed to a container and as many absent ones, both in random order,
// and the lookup sequences drawn from each. A lookup sequence is never shorter
// than 2^16: a CPU's branch predictor learns a short repeating sequence of
// lookups by heart, which no real workload offers it.
struct key_sets_t {
    // keys_for fills both sets to exactly n keys and lets no key occur twice in or across them, so
    // a key from absent is in no container filled from present.
    std::vector<std::int64_t> present;
    std::vector<std::int64_t> absent;
    std::vector<std::int64_t> hits;
    std::vector<std::int64_t> misses;
};

// This is 65536, so of the registered sizes just 1000 is stretched to a longer sequence; 100000
// and 1000000 already exceed it.
constexpr std::size_t shortest_lookup_sequence_k = std::size_t{1} << 16;

// Short key sets are sampled with replacement until the sequence reaches the minimum length. The
// keys must not be empty, because the index is taken modulo their count.
std::vector<std::int64_t> lookup_sequence(std::vector<std::int64_t> const& keys,
                                          std::mt19937_64& rng) {
    if (keys.size() >= shortest_lookup_sequence_k)
        return keys;
    std::vector<std::int64_t> sequence(shortest_lookup_sequence_k);
    // From 1000 keys, 65536 draws visit a key about 65 times on average, in an order that does not
    // repeat with a period of 1000.
    for (std::int64_t& key : sequence)
        key = keys[rng() % keys.size()];
    return sequence;
}

// Builds the key sets for a size on first request and returns the cached ones afterwards, so the
// containers are compared on identical keys. The returned reference stays valid as other sizes are
// added, because std::map never moves its nodes.
key_sets_t const& keys_for(std::size_t n) {
    static std::map<std::size_t, key_sets_t> cache;
    auto [it, fresh] = cache.try_emplace(n);
    if (!fresh)
        return it->second;
    // Seeding from n makes the sets for a size reproducible from run to run, whichever benchmark
    // asks first.
    std::mt19937_64 rng(n);
    std::unordered_set<std::int64_t> seen;
    // Both sets together need 2n distinct keys, so reserving that many avoids rehashing while they
    // are drawn.
    seen.reserve(2 * n);
    // The present set is filled first and the absent set takes the keys that follow. Both draw
    // through the same seen set, which is what keeps them disjoint; a repeated draw is dropped and
    // the loop goes on until both hold n.
    while (it->second.present.size() != n || it->second.absent.size() != n) {
        std::int64_t const key = static_cast<std::int64_t>(rng());
        if (!seen.insert(key).second)
            continue;
        (it->second.present.size() != n ? it->second.present : it->second.absent).push_back(key);
    }
    // Both sequences continue the same generator, so swapping these two calls would change the
    // sampled lookups at small sizes.
    it->second.hits = lookup_sequence(it->second.present, rng);
    it->second.misses = lookup_sequence(it->second.absent, rng);
    return it->second;
}

/* ---------------------------------------------------------------------------
 * One adapter per container, so every benchmark body is written once.
 * ------------------------------------------------------------------------- */

template <template <typename> class allocator_t_>
struct avl_adapter {
    // Becomes the last part of the benchmark names built in register_container.
    static constexpr char const* name_k = "avl_tree";
    using tree_t = basic_avl_tree<element_t, key_less_t, allocator_t_<element_t>>;
    tree_t tree{key_less_t{}};

    // The key doubles as the mapped value. The braces make fresh temporaries, so the element is
    // built from rvalues.
    void insert(std::int64_t key) { tree.upsert(element_t(std::int64_t{key}, std::int64_t{key})); }
    bool find(std::int64_t key) const { return tree.find(key) != tree.end(); }
    void erase(std::int64_t key) { tree.erase(key); }
    // Reads the mapped value of each element rather than just stepping the iterator, and returns a
    // result that depends on them, so the caller can keep the loop from being optimized away.
    std::int64_t walk() const {
        std::int64_t sum = 0;
        for (element_t const& element : tree)
            sum += element.mapped;
        return sum;
    }
};

// Must offer the same members as avl_adapter, since the benchmark templates call insert, find,
// erase, walk and name_k without knowing the container.
template <template <typename> class allocator_t_>
struct std_map_adapter {
    static constexpr char const* name_k = "std_map";
    using pair_t = std::pair<std::int64_t const, std::int64_t>;
    // The allocator is given the pair with a const key because std::map requires its allocator's
    // value type to match the map's own.
    std::map<std::int64_t, std::int64_t, std::less<std::int64_t>, allocator_t_<pair_t>> map;

    // Overwrites on an equal key, as an upsert does; the generated keys are distinct, so here each
    // call adds an element.
    void insert(std::int64_t key) { map.insert_or_assign(key, key); }
    bool find(std::int64_t key) const { return map.find(key) != map.end(); }
    void erase(std::int64_t key) { map.erase(key); }
    std::int64_t walk() const {
        std::int64_t sum = 0;
        for (auto const& [key, mapped] : map)
            sum += mapped;
        return sum;
    }
};

#ifdef TAVRIX_BENCH_HAVE_ABSL
template <template <typename> class allocator_t_>
struct btree_adapter {
    static constexpr char const* name_k = "absl_btree_map";
    using pair_t = std::pair<std::int64_t const, std::int64_t>;
    absl::btree_map<std::int64_t, std::int64_t, std::less<std::int64_t>, allocator_t_<pair_t>> map;

    void insert(std::int64_t key) { map.insert_or_assign(key, key); }
    bool find(std::int64_t key) const { return map.find(key) != map.end(); }
    void erase(std::int64_t key) { map.erase(key); }
    std::int64_t walk() const {
        std::int64_t sum = 0;
        for (auto const& [key, mapped] : map)
            sum += mapped;
        return sum;
    }
};
#endif

// Gives the allocator the one-parameter template shape that the adapters accept.
template <typename T>
using plain_allocator_t = default_allocator<T>;

template <typename container_t>
void fill(container_t& container, std::vector<std::int64_t> const& keys) {
    for (std::int64_t key : keys)
        container.insert(key);
}

/* ---------------------------------------------------------------------------
 * Benchmarks. Building and tearing down around a timed phase is paused.
 * ------------------------------------------------------------------------- */

template <typename container_t>
void insert_bench(benchmark::State& state) {
    auto const& keys = keys_for(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        // Allocated with new so that its destruction can be placed in the paused section; a local
        // variable would be torn down after ResumeTiming, inside the measurement.
        auto* container = new container_t;
        fill(*container, keys.present);
        benchmark::ClobberMemory();
        state.PauseTiming();
        delete container;
        state.ResumeTiming();
    }
    // Each iteration inserts n keys, so the reported rate is per key: 5 iterations at 1000 keys
    // count as 5000 items.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// One iteration is one lookup, so the reported time is the cost of a single find. The hit flag
// picks the probe sequence, while the filled container is the same either way.
template <typename container_t, bool hit>
void find_bench(benchmark::State& state) {
    auto const& keys = keys_for(static_cast<std::size_t>(state.range(0)));
    container_t container;
    fill(container, keys.present);
    std::vector<std::int64_t> const& probes = hit ? keys.hits : keys.misses;
    std::size_t index = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(container.find(probes[index]));
        // Wrapping by comparison keeps an integer division out of the timed loop.
        if (++index == probes.size())
            index = 0;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

template <typename container_t>
void erase_bench(benchmark::State& state) {
    auto const& keys = keys_for(static_cast<std::size_t>(state.range(0)));
    // Erase in an order unrelated to the insertion order.
    std::vector<std::int64_t> order = keys.present;
    // The fixed seed gives the containers the same erasure order, and shuffling a copy leaves the
    // cached keys untouched.
    std::shuffle(order.begin(), order.end(), std::mt19937_64(7));
    for (auto _ : state) {
        // A round empties the container, so each one needs a newly filled container, built while
        // the clock is stopped.
        state.PauseTiming();
        auto* container = new container_t;
        fill(*container, keys.present);
        state.ResumeTiming();
        for (std::int64_t key : order)
            container->erase(key);
        benchmark::ClobberMemory();
        state.PauseTiming();
        delete container;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// Walking changes nothing, so one container built before the loop serves all iterations.
template <typename container_t>
void walk_bench(benchmark::State& state) {
    auto const& keys = keys_for(static_cast<std::size_t>(state.range(0)));
    container_t container;
    fill(container, keys.present);
    for (auto _ : state)
        benchmark::DoNotOptimize(container.walk());
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

/* ---------------------------------------------------------------------------
 * Heap per element: what each container asks for, and what the allocator's
 * chunks really occupy (the usable size plus glibc's size word).
 * ------------------------------------------------------------------------- */

struct heap_use_t {
    // These totals sit outside the allocator template, so blocks obtained through any rebound
    // measuring_allocator land in the same two counters.
    static inline std::size_t requested = 0;
    static inline std::size_t occupied = 0;
};

// Holds no state and compares equal to its copies, so a block may be released through a different
// instance than the one that obtained it. A failed malloc yields null and leaves the counters
// alone.
template <typename T>
struct measuring_allocator {
    using value_type = T;
    measuring_allocator() noexcept = default;
    template <typename U>
    measuring_allocator(measuring_allocator<U> const&) noexcept {}

    T* allocate(std::size_t count) noexcept {
        void* block = std::malloc(count * sizeof(T));
        if (block) {
            heap_use_t::requested += count * sizeof(T);
            // On 64-bit glibc a request for 41 bytes gets 56 usable ones, so requested grows by 41
            // and occupied by 56 + 8 = 64.
            heap_use_t::occupied += malloc_usable_size(block) + sizeof(std::size_t);
        }
        return static_cast<T*>(block);
    }
    void deallocate(T* pointer, std::size_t count) noexcept {
        heap_use_t::requested -= count * sizeof(T);
        // The usable size has to be read before free, after which the pointer may no longer be
        // inspected.
        heap_use_t::occupied -= malloc_usable_size(pointer) + sizeof(std::size_t);
        std::free(pointer);
    }
    template <typename U>
    struct rebind {
        using other = measuring_allocator<U>;
    };
    friend bool operator==(measuring_allocator, measuring_allocator) noexcept { return true; }
};

// The totals are absolute, not differences, so they describe this container alone just as long as
// no other measured container is alive.
template <typename container_t>
void memory_bench(benchmark::State& state) {
    auto const& keys = keys_for(static_cast<std::size_t>(state.range(0)));
    double requested = 0, occupied = 0;
    for (auto _ : state) {
        container_t container;
        fill(container, keys.present);
        // Sampled inside the loop body, because the container gives its memory back at the closing
        // brace.
        requested = static_cast<double>(heap_use_t::requested);
        occupied = static_cast<double>(heap_use_t::occupied);
    }
    double const n = static_cast<double>(state.range(0));
    state.counters["requested_bytes_per_element"] = requested / n;
    state.counters["heap_bytes_per_element"] = occupied / n;
}

// Instantiates the adapter twice, so the timed benchmarks do not pay for the counting that the
// memory benchmark needs.
template <template <template <typename> class> class adapter_t>
void register_container() {
    using timed_t = adapter_t<plain_allocator_t>;
    using measured_t = adapter_t<measuring_allocator>;
    std::string const name = timed_t::name_k;
    for (std::int64_t n : {1000, 100000, 1000000}) {
        // The argument is appended to the name, giving for example insert/avl_tree/1000.
        benchmark::RegisterBenchmark(("insert/" + name).c_str(), insert_bench<timed_t>)->Arg(n);
        benchmark::RegisterBenchmark(("find_hit/" + name).c_str(), find_bench<timed_t, true>)
            ->Arg(n);
        benchmark::RegisterBenchmark(("find_miss/" + name).c_str(), find_bench<timed_t, false>)
            ->Arg(n);
        benchmark::RegisterBenchmark(("erase/" + name).c_str(), erase_bench<timed_t>)->Arg(n);
        benchmark::RegisterBenchmark(("walk/" + name).c_str(), walk_bench<timed_t>)->Arg(n);
        // One fill already gives the full figure, and repeating it would only rebuild the same
        // container.
        benchmark::RegisterBenchmark(("memory/" + name).c_str(), memory_bench<measured_t>)
            ->Arg(n)
            ->Iterations(1);
    }
}

} // namespace

int main(int argc, char** argv) {
    // Keep freed heap in the process: otherwise every build of a large
    // container pays the kernel's page faults again, which adds noise and
    // measures the kernel rather than the containers.
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    register_container<avl_adapter>();
    register_container<std_map_adapter>();
#ifdef TAVRIX_BENCH_HAVE_ABSL
    register_container<btree_adapter>();
#endif
    // Consumes the library's own flags; whatever is left over is reported next and ends the
    // program with status 1 before anything runs.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
