// The store bridge against the bare store it wraps: point reads and writes at
// 10^6 keys through a table and directly (integer and text keys); aligned
// integer keys against random ones on the hashed kinds; one batch of 10^4
// against 10^4 single writes. The interpreter is started for the tables'
// handles; no Python object is touched on the measured paths. Each measured
// write includes one copy of its key, through the table and bare alike.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "store_ops.hpp"

namespace {

using namespace zephlon::tavrix;
using namespace zephlon::tavrix::py;

// The size is fixed here rather than passed as a benchmark argument, so it does not appear in the
// benchmark names.
constexpr std::size_t keys_k = 1'000'000;

// The integer shapes differ in which bits vary: multiples of 1024 have their low ten bits zero,
// and shifted keys their low 32. Text keys also need different key operations, which layout_of
// selects.
enum class key_shape_t { random_k, sequential_k, multiples_of_1024_k, shifted_32_k, text_k };

// The fixed seed gives the table and the bare run of a shape the same keys in the same order.
// Apart from random_k, each shape derives its key from the index, so its keys are distinct.
std::vector<key_variant_t> keys_of(key_shape_t shape, std::size_t count) {
    std::vector<key_variant_t> keys;
    keys.reserve(count);
    std::mt19937_64 rng(42);
    for (std::size_t i = 0; i != count; ++i) {
        auto const n = static_cast<std::int64_t>(i);
        switch (shape) {
        case key_shape_t::random_k:
            keys.emplace_back(static_cast<std::int64_t>(rng()));
            break;
        case key_shape_t::sequential_k:
            keys.emplace_back(n);
            break;
        case key_shape_t::multiples_of_1024_k:
            // Index 3 gives 3072.
            keys.emplace_back(n * 1024);
            break;
        case key_shape_t::shifted_32_k:
            // Index 3 gives 12884901888. The largest index, 999999, gives about 4.3 * 10^15, well
            // within int64.
            keys.emplace_back(n << 32);
            break;
        case key_shape_t::text_k: {
            // The index at the end keeps texts distinct even when the random middle part repeats,
            // as in user:57:3 and user:57:8.
            std::string const text =
                "user:" + std::to_string(rng() % 100'000'000) + ":" + std::to_string(i);
            keys.emplace_back(utf8_t(std::move(*byte_string_t::make(text.data(), text.size()))));
            break;
        }
        }
    }
    // Visit in an order unrelated to insertion.
    std::shuffle(keys.begin(), keys.end(), rng);
    return keys;
}

// A store must be given keys of the kind its operations were chosen for, so callers pass the same
// shape here and to keys_of.
key_ops_t const& layout_of(key_shape_t shape) {
    return shape == key_shape_t::text_k ? key_ops_str : key_ops_i64;
}

/* ---- through the table ----------------------------------------------------------- */

struct table_store_t {
    // Held by reference, so the operations table must outlive this object.
    store_ops_t const& table;
    // One object is handed to each operation on the store, destroy included; as a member it is
    // still alive while the destructor body runs.
    releases_t releases;
    // An untyped handle that has meaning just to the table that made it, so it must go back to
    // that same table's functions.
    void* store;

    table_store_t(store_ops_t const& kind, key_ops_t const& ops)
        : table(kind), store(*kind.make(&ops)) {}
    ~table_store_t() { table.destroy(releases, store); }

    // Stores each key's index as its value. The key is copied because upsert takes it as an
    // rvalue, and the caller still needs the originals as probes.
    void fill(std::vector<key_variant_t> const& keys) {
        for (std::size_t i = 0; i != keys.size(); ++i) {
            value_variant_t value(static_cast<std::int64_t>(i));
            (void)table.upsert(releases, store, std::move(*keys[i].copy()), &value);
        }
    }
};

// Keys and store are prepared before the loop and stay out of the timing. Every probe was inserted
// by fill, so this measures successful lookups, one per iteration.
void table_find(benchmark::State& state, store_ops_t const* table, key_shape_t shape) {
    std::vector<key_variant_t> const keys = keys_of(shape, keys_k);
    table_store_t s(*table, layout_of(shape));
    s.fill(keys);
    std::size_t i = 0;
    for (auto _ : state) {
        // The result is local to the iteration, so destroying the returned value is part of the
        // measured cost.
        expected<value_variant_t> found = s.table.find(s.releases, s.store, keys[i]);
        benchmark::DoNotOptimize(found);
        if (++i == keys.size())
            i = 0;
    }
}

// The keys are all present after fill, so this measures overwriting at a constant number of keys,
// not growth.
void table_upsert(benchmark::State& state, store_ops_t const* table, key_shape_t shape) {
    std::vector<key_variant_t> const keys = keys_of(shape, keys_k);
    table_store_t s(*table, layout_of(shape));
    s.fill(keys);
    std::size_t i = 0;
    for (auto _ : state) {
        // The copy is consumed by the call below, leaving keys intact for when the index wraps
        // around.
        key_variant_t key = *keys[i].copy();
        value_variant_t value(static_cast<std::int64_t>(i));
        benchmark::DoNotOptimize(s.table.upsert(s.releases, s.store, std::move(key), &value));
        if (++i == keys.size())
            i = 0;
    }
}

/* ---- the bare store ---------------------------------------------------------------- */

// Made through the bridge's own constructor, so both sides hold the same store.
template <typename store_type_>
struct bare_store_t {
    // Handle and store refer to one object: the handle is kept for destroy, the reference for
    // typed calls. The handle must stay declared first, because the reference is initialized from
    // it.
    void* handle;
    store_type_& store;

    // The cast relies on the handle coming from the bridge instantiated for this same store type.
    explicit bare_store_t(key_ops_t const& ops)
        : handle(*store_bridge<store_type_>::make(&ops)),
          store(*static_cast<store_type_*>(handle)) {}
    // A copy would hold the same handle, and both destructors would then destroy the one store.
    bare_store_t(bare_store_t const&) = delete;
    bare_store_t& operator=(bare_store_t const&) = delete;
    // Direct calls on the store take no releases argument, so one is created just for the bridge's
    // destroy.
    ~bare_store_t() {
        releases_t releases;
        store_bridge<store_type_>::destroy(releases, handle);
    }

    // Writes the same keys and index values as table_store_t::fill, but as whole entries, the form
    // the store itself accepts.
    void fill(std::vector<key_variant_t> const& keys) {
        for (std::size_t i = 0; i != keys.size(); ++i)
            (void)store.upsert(
                entry_t(std::move(*keys[i].copy()), value_variant_t(static_cast<std::int64_t>(i))));
    }
};

// Copies the mapped value out into the same expected type that the table's find returns, so both
// sides are timed delivering an equal result.
template <typename store_type_>
void bare_find(benchmark::State& state, key_shape_t shape) {
    std::vector<key_variant_t> const keys = keys_of(shape, keys_k);
    bare_store_t<store_type_> bare(layout_of(shape));
    bare.fill(keys);
    store_type_& store = bare.store;
    std::size_t i = 0;
    for (auto _ : state) {
        // Starts as not found and is replaced if the store calls back with an element, so a miss
        // would keep this status.
        expected<value_variant_t> found(status_t::key_not_found_k);
        (void)store.find(keys[i],
                         [&](entry_t const& element) noexcept { found = element.mapped.copy(); });
        benchmark::DoNotOptimize(found);
        if (++i == keys.size())
            i = 0;
    }
}

// The counterpart of table_upsert: an overwrite of a present key, with the key copy and the
// building of the entry inside the timed loop.
template <typename store_type_>
void bare_upsert(benchmark::State& state, key_shape_t shape) {
    std::vector<key_variant_t> const keys = keys_of(shape, keys_k);
    bare_store_t<store_type_> bare(layout_of(shape));
    bare.fill(keys);
    store_type_& store = bare.store;
    std::size_t i = 0;
    for (auto _ : state) {
        key_variant_t key = *keys[i].copy();
        benchmark::DoNotOptimize(
            store.upsert(entry_t(std::move(key), value_variant_t(static_cast<std::int64_t>(i)))));
        if (++i == keys.size())
            i = 0;
    }
}

/* ---- a batch against single writes ---------------------------------------------------- */

constexpr std::size_t batch_k = 10'000;

// Each round writes 10^4 new keys into a fresh store; building the store
// and the entries, and destroying the previous round's store, are not timed.
template <typename write_type_>
void write_10k(benchmark::State& state, store_ops_t const* table, write_type_ write) {
    // The source keys are made once, whereas the entries are rebuilt each round because a write
    // may move out of them.
    std::vector<key_variant_t> const keys = keys_of(key_shape_t::random_k, batch_k);
    // Declared outside the loop so that a round's store outlives its timed part and is destroyed
    // in the next round's pause, or after the loop for the last one.
    std::unique_ptr<table_store_t> s;
    std::vector<entry_t> entries;
    for (auto _ : state) {
        state.PauseTiming();
        // The new store is built before the assignment destroys the old one, so two stores exist
        // for a moment.
        s = std::make_unique<table_store_t>(*table, key_ops_i64);
        // Clearing keeps the vector's capacity, so the reserve below allocates in the first round
        // and has nothing to do later.
        entries.clear();
        entries.reserve(batch_k);
        for (std::size_t i = 0; i != batch_k; ++i)
            entries.emplace_back(std::move(*keys[i].copy()),
                                 value_variant_t(static_cast<std::int64_t>(i)));
        state.ResumeTiming();
        write(*s, entries);
    }
    // Counts keys rather than rounds, so batch and single writes report comparable rates: 3 rounds
    // count as 30000 items.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * batch_k));
}

// Hands over the whole array in one call through the table.
void batch_of_10k(benchmark::State& state, store_ops_t const* table) {
    write_10k(state, table, [](table_store_t& s, std::vector<entry_t>& entries) {
        benchmark::DoNotOptimize(
            s.table.upsert_entries(s.releases, s.store, entries.data(), entries.size()));
    });
}

// Makes 10^4 separate calls through the table, each moving the key out of its entry and passing
// the value by address.
void singles_of_10k(benchmark::State& state, store_ops_t const* table) {
    write_10k(state, table, [](table_store_t& s, std::vector<entry_t>& entries) {
        for (entry_t& entry : entries)
            benchmark::DoNotOptimize(
                s.table.upsert(s.releases, s.store, std::move(entry.key), &entry.mapped));
    });
}

// Fills the library's registry at run time, so it has to be called before RunSpecifiedBenchmarks.
void register_all() {
    struct kind_t {
        char const* name;
        store_ops_t const* table;
        // The bare benchmarks are templates on the store type, so a row carries pointers to the
        // instantiations, while the table benchmarks take the store kind as a run-time argument.
        void (*bare_find)(benchmark::State&, key_shape_t);
        void (*bare_upsert)(benchmark::State&, key_shape_t);
    };
    // A row must pair a table with functions for the same store type; otherwise its table and bare
    // figures would describe different stores.
    kind_t const kinds[] = {
        {"hash_map_monotonic_locked", &hash_map_monotonic_locked,
         &bare_find<hash_map_monotonic_locked_t>, &bare_upsert<hash_map_monotonic_locked_t>},
        {"sorted_map_monotonic_locked", &sorted_map_monotonic_locked,
         &bare_find<sorted_map_monotonic_locked_t>, &bare_upsert<sorted_map_monotonic_locked_t>},
        {"hash_map_snapshot_partitioned", &hash_map_snapshot_partitioned,
         &bare_find<hash_map_snapshot_partitioned_t>,
         &bare_upsert<hash_map_snapshot_partitioned_t>},
    };
    struct shape_t {
        char const* name;
        key_shape_t shape;
    };
    // Three kinds, two shapes and four operations make 24 benchmarks, with names such as
    // find/table/hash_map_monotonic_locked/i64.
    for (kind_t const& kind : kinds)
        for (shape_t const shape :
             {shape_t{"i64", key_shape_t::random_k}, shape_t{"str", key_shape_t::text_k}}) {
            std::string const suffix = std::string(kind.name) + "/" + shape.name;
            benchmark::RegisterBenchmark(("find/table/" + suffix).c_str(), table_find, kind.table,
                                         shape.shape);
            benchmark::RegisterBenchmark(("find/bare/" + suffix).c_str(), kind.bare_find,
                                         shape.shape);
            benchmark::RegisterBenchmark(("upsert/table/" + suffix).c_str(), table_upsert,
                                         kind.table, shape.shape);
            benchmark::RegisterBenchmark(("upsert/bare/" + suffix).c_str(), kind.bare_upsert,
                                         shape.shape);
        }
    // The random shape is the baseline the three regular ones are read against. Two kinds, four
    // shapes and two operations make 16 benchmarks.
    for (store_ops_t const* table : {&hash_map_monotonic_locked, &hash_map_snapshot_partitioned})
        for (shape_t const shape : {shape_t{"random", key_shape_t::random_k},
                                    shape_t{"sequential", key_shape_t::sequential_k},
                                    shape_t{"multiples_of_1024", key_shape_t::multiples_of_1024_k},
                                    shape_t{"shifted_32", key_shape_t::shifted_32_k}}) {
            // The name is chosen by comparing addresses, and whatever is not the first table gets
            // the second name, so a third table in the list would need its own case.
            std::string const name =
                std::string(table == &hash_map_monotonic_locked ? "hash_map_monotonic_locked"
                                                                : "hash_map_snapshot_partitioned");
            benchmark::RegisterBenchmark(("aligned/find/" + name + "/" + shape.name).c_str(),
                                         table_find, table, shape.shape);
            benchmark::RegisterBenchmark(("aligned/upsert/" + name + "/" + shape.name).c_str(),
                                         table_upsert, table, shape.shape);
        }
    for (store_ops_t const* table :
         {&hash_map_monotonic_locked, &sorted_map_monotonic_locked, &hash_map_snapshot_partitioned,
          &sorted_map_strict_serializable_partitioned}) {
        // Order and the first letter of the sharing name tell these four tables apart. A second
        // ordered partitioned table would be labelled sorted_strict_partitioned too, so extending
        // the list means extending this choice.
        std::string const name = table->is_ordered
                                     ? (table->sharing_name[0] == 'p' ? "sorted_strict_partitioned"
                                                                      : "sorted_monotonic_locked")
                                     : (table->sharing_name[0] == 'p' ? "hash_snapshot_partitioned"
                                                                      : "hash_monotonic_locked");
        benchmark::RegisterBenchmark(("write_10k/batch/" + name).c_str(), batch_of_10k, table)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("write_10k/singles/" + name).c_str(), singles_of_10k, table)
            ->Unit(benchmark::kMicrosecond);
    }
}

} // namespace

int main(int argc, char** argv) {
    // The argument 0 leaves Python's signal handlers uninstalled, so an interrupt still ends the
    // process in the default way. This comes before any benchmark makes a store.
    Py_InitializeEx(0);
    register_all();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
