// What the operation table costs over the bare store: a one-key
// read-modify-write transaction (open, read, write, stage, commit, close) on
// every map kind, a cursor step and a transactional scan per key on the
// sorted ones. Both sides copy what they read and place nothing else; the
// table side also places its handles in the interpreter's memory, as the
// module does.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <benchmark/benchmark.h>

#include <cstdint>

#include "store_ops.hpp"

namespace {

using namespace zephlon::tavrix;
using namespace zephlon::tavrix::py;

constexpr std::int64_t keys_k = 4096;

// Takes the same key_ops_i64 that filled_table_t hands to ops.make, so both sides work on keys
// through the same operations.
template <typename store_type_>
expected<store_type_> bare_store() noexcept {
    return store_bridge<store_type_>::built_core(&key_ops_i64);
}

// Key k starts with value k as a 64-bit integer. The read-modify-write loops rely on this: they
// take the integer out with std::get, which throws if another alternative is held.
template <typename store_type_>
void fill_bare(store_type_& store) {
    for (std::int64_t k = 0; k != keys_k; ++k)
        (void)store.upsert(entry_t(key_variant_t(k), value_variant_t(k)));
}

// The table side's store, filled as the bare one is and destroyed with the
// fixture; the benchmarks bind its members by name.
template <typename store_type_>
struct filled_table_t {
    // Must stay the first member: members initialise in declaration order, and store's initialiser
    // calls ops.make. The benchmarks also bind the three members by position, so reordering them
    // would change what each name refers to.
    store_ops_t const ops = store_bridge<store_type_>::table();
    releases_t releases;
    void* store = *ops.make(&key_ops_i64);

    filled_table_t() {
        for (std::int64_t k = 0; k != keys_k; ++k) {
            // The table takes the value by pointer, so it needs a named object; a new one each
            // turn means nothing depends on what the call leaves in it.
            value_variant_t value(k);
            (void)ops.upsert(releases, store, key_variant_t(k), &value);
        }
    }
    // A copy would hold the same raw store pointer, and both destructors would destroy it.
    filled_table_t(filled_table_t const&) = delete;
    filled_table_t& operator=(filled_table_t const&) = delete;
    // Runs before the members are destroyed, so ops and releases are still usable for this last
    // call.
    ~filled_table_t() { ops.destroy(releases, store); }
};

template <typename store_type_>
void rmw_bare(benchmark::State& state) {
    expected<store_type_> made = bare_store<store_type_>();
    store_type_& store = *made;
    fill_bare(store);
    std::int64_t k = 0;
    for (auto _ : state) {
        key_variant_t const key(k);
        // The transaction lives inside this object and closes at the end of the iteration, so its
        // closing is timed, like the explicit transaction_destroy in rmw_table.
        expected<typename store_type_::transaction_t> opened = store.transaction();
        auto& tx = *opened;
        // Starts as a failure because the entry is reachable only inside the callback, which
        // replaces this with a copy of the value.
        expected<value_variant_t> read(status_t::key_not_found_k);
        (void)tx.find(key, [&](entry_t const& element) noexcept { read = element.mapped.copy(); });
        // Each full lap over the keys adds one to each value: key 7 holds 7, then 8 after the
        // first lap, then 9.
        std::int64_t const now = std::get<std::int64_t>(read->value);
        (void)tx.upsert(entry_t(key_variant_t(k), value_variant_t(now + 1)));
        (void)tx.stage();
        benchmark::DoNotOptimize(tx.commit());
        // 7 shares no factor with 4096, so the walk touches each key once in 4096 iterations
        // before repeating: 0, 7, ..., 4095, then 6.
        k = (k + 7) % keys_k;
    }
}

template <typename store_type_>
void rmw_table(benchmark::State& state) {
    filled_table_t<store_type_> table;
    // Binds by reference, so the calls use the fixture's own releases and store; the fixture
    // cannot be copied.
    auto& [ops, releases, store] = table;
    std::int64_t k = 0;
    for (auto _ : state) {
        key_variant_t const key(k);
        // A raw handle with no destructor behind it: each iteration has to pass it to
        // transaction_destroy, even after a commit.
        void* tx = *ops.transaction_make(store);
        expected<value_variant_t> read = ops.transaction_find(releases, tx, key);
        value_variant_t written(std::get<std::int64_t>(read->value) + 1);
        (void)ops.transaction_upsert(releases, tx, key_variant_t(k), &written);
        (void)ops.transaction_stage(releases, tx);
        benchmark::DoNotOptimize(ops.transaction_commit(releases, tx));
        ops.transaction_destroy(releases, tx);
        k = (k + 7) % keys_k;
    }
}

template <typename store_type_>
void cursor_bare(benchmark::State& state) {
    expected<store_type_> made = bare_store<store_type_>();
    store_type_& store = *made;
    fill_bare(store);
    std::int64_t walked = 0;
    for (auto _ : state) {
        auto cursor = store.cursor();
        // Declared outside the inner loop so that each step assigns over the previous copy, as
        // cursor_table does with its own pair.
        key_variant_t key;
        value_variant_t value;
        while (!cursor.exhausted()) {
            (void)cursor.next([&](entry_t const& element) noexcept {
                key = std::move(*element.key.copy());
                value = std::move(*element.mapped.copy());
            });
            ++walked;
        }
    }
    // Counts keys, not passes, so the reported rate is per cursor step: three passes over 4096
    // keys give 12288 items.
    state.SetItemsProcessed(walked);
}

template <typename store_type_>
void cursor_table(benchmark::State& state) {
    filled_table_t<store_type_> table;
    auto& [ops, releases, store] = table;
    std::int64_t walked = 0;
    for (auto _ : state) {
        void* walk = *ops.cursor_make(store, nullptr, nullptr);
        key_variant_t key;
        value_variant_t value;
        // One call both copies the entry and reports the end, where the bare side asks exhausted()
        // first. The call that returns false is not counted in walked.
        while (*ops.cursor_next(walk, key, &value))
            ++walked;
        ops.cursor_destroy(releases, walk);
    }
    state.SetItemsProcessed(walked);
}

template <typename store_type_>
void scan_bare(benchmark::State& state) {
    expected<store_type_> made = bare_store<store_type_>();
    store_type_& store = *made;
    fill_bare(store);
    std::int64_t walked = 0;
    for (auto _ : state) {
        expected<typename store_type_::transaction_t> opened = store.transaction();
        // New for each pass, so growing and freeing the collection is part of the measured cost on
        // both sides.
        entries_t collected;
        (void)opened->for_each([&](entry_t const& element) noexcept {
            (void)collected.push_back(entry_t(std::move(*element.key.copy()), std::move(*element.mapped.copy())));
        });
        // Taken from the collection's size, so an entry whose push_back failed would not be
        // counted.
        walked += static_cast<std::int64_t>(collected.size());
    }
    state.SetItemsProcessed(walked);
}

template <typename store_type_>
void scan_table(benchmark::State& state) {
    filled_table_t<store_type_> table;
    auto& [ops, releases, store] = table;
    std::int64_t walked = 0;
    for (auto _ : state) {
        void* tx = *ops.transaction_make(store);
        entries_t collected;
        (void)ops.transaction_scan(releases, tx, nullptr, nullptr, ~std::uint64_t{0}, collected);
        walked += static_cast<std::int64_t>(collected.size());
        // The transaction only read, so it is closed without stage or commit. The collected
        // entries outlive it and are freed at the end of the iteration.
        ops.transaction_destroy(releases, tx);
    }
    state.SetItemsProcessed(walked);
}

// Pastes _t onto the kind to name the store type, and registers the bare and table runs next to
// each other. The semicolons are inside the macro, so its uses carry none.
#define TAVRIX_RMW(kind)                                                                                       \
    BENCHMARK_TEMPLATE(rmw_bare, kind##_t)->Repetitions(5)->ReportAggregatesOnly(true);                        \
    BENCHMARK_TEMPLATE(rmw_table, kind##_t)->Repetitions(5)->ReportAggregatesOnly(true);

TAVRIX_RMW(hash_map_monotonic_locked)
TAVRIX_RMW(hash_map_monotonic_partitioned)
TAVRIX_RMW(hash_map_snapshot_locked)
TAVRIX_RMW(hash_map_snapshot_partitioned)
TAVRIX_RMW(hash_map_serializable_locked)
TAVRIX_RMW(hash_map_serializable_partitioned)
TAVRIX_RMW(hash_map_strict_serializable_locked)
TAVRIX_RMW(hash_map_strict_serializable_partitioned)
TAVRIX_RMW(sorted_map_monotonic_locked)
TAVRIX_RMW(sorted_map_monotonic_partitioned)
TAVRIX_RMW(sorted_map_snapshot_locked)
TAVRIX_RMW(sorted_map_snapshot_partitioned)
TAVRIX_RMW(sorted_map_serializable_locked)
TAVRIX_RMW(sorted_map_serializable_partitioned)
TAVRIX_RMW(sorted_map_strict_serializable_locked)
TAVRIX_RMW(sorted_map_strict_serializable_partitioned)

#define TAVRIX_WALKS(kind)                                                                                     \
    BENCHMARK_TEMPLATE(cursor_bare, kind##_t)->Repetitions(5)->ReportAggregatesOnly(true);                     \
    BENCHMARK_TEMPLATE(cursor_table, kind##_t)->Repetitions(5)->ReportAggregatesOnly(true);                    \
    BENCHMARK_TEMPLATE(scan_bare, kind##_t)->Repetitions(5)->ReportAggregatesOnly(true);                       \
    BENCHMARK_TEMPLATE(scan_table, kind##_t)->Repetitions(5)->ReportAggregatesOnly(true);

TAVRIX_WALKS(sorted_map_monotonic_locked)
TAVRIX_WALKS(sorted_map_monotonic_partitioned)
TAVRIX_WALKS(sorted_map_serializable_locked)
TAVRIX_WALKS(sorted_map_serializable_partitioned)

} // namespace

// Written out instead of using BENCHMARK_MAIN because the interpreter must be running before a
// benchmark creates table handles.
int main(int argc, char** argv) {
    // The 0 leaves Python's signal handlers uninstalled. This thread holds the GIL from here on,
    // including while the benchmarks run.
    Py_InitializeEx(0);
    benchmark::Initialize(&argc, argv);
    // Initialize has already removed the flags it knows from argv, so whatever remains is reported
    // and ends the run with status 1.
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
