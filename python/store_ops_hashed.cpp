// The sixteen hash-table tables and their selector. The AVL-tree ones live in
// store_ops_sorted.cpp and store_ops_sorted_sets.cpp, so they all compile in
// parallel.
#include "store_ops.hpp"

namespace zephlon::tavrix::py {

// Builds one constant operations table per hash-based store type and hands out a pointer to the
// one that matches a run-time choice. Each definition instantiates `store_bridge` for its store
// and evaluates `table()` at compile time, so the tables are ready before any dynamic
// initialization runs. Their addresses go into a three-dimensional array, and
// `hashed_store_ops_for` turns isolation, sharing and the set-or-map flag into its three indices.
// The tables are constant, so a lookup needs no lock and no setup call.
extern constexpr store_ops_t hash_map_monotonic_locked =
    store_bridge<hash_map_monotonic_locked_t>::table();
extern constexpr store_ops_t hash_map_monotonic_partitioned =
    store_bridge<hash_map_monotonic_partitioned_t>::table();
extern constexpr store_ops_t hash_map_snapshot_locked =
    store_bridge<hash_map_snapshot_locked_t>::table();
extern constexpr store_ops_t hash_map_snapshot_partitioned =
    store_bridge<hash_map_snapshot_partitioned_t>::table();
extern constexpr store_ops_t hash_map_serializable_locked =
    store_bridge<hash_map_serializable_locked_t>::table();
extern constexpr store_ops_t hash_map_serializable_partitioned =
    store_bridge<hash_map_serializable_partitioned_t>::table();
extern constexpr store_ops_t hash_map_strict_serializable_locked =
    store_bridge<hash_map_strict_serializable_locked_t>::table();
extern constexpr store_ops_t hash_map_strict_serializable_partitioned =
    store_bridge<hash_map_strict_serializable_partitioned_t>::table();

// `constexpr` implies `const`, which by itself would make a namespace-scope variable local to its
// translation unit; `extern` gives these tables external linkage.
extern constexpr store_ops_t hash_set_monotonic_locked =
    store_bridge<hash_set_monotonic_locked_t>::table();
extern constexpr store_ops_t hash_set_monotonic_partitioned =
    store_bridge<hash_set_monotonic_partitioned_t>::table();
extern constexpr store_ops_t hash_set_snapshot_locked =
    store_bridge<hash_set_snapshot_locked_t>::table();
extern constexpr store_ops_t hash_set_snapshot_partitioned =
    store_bridge<hash_set_snapshot_partitioned_t>::table();
extern constexpr store_ops_t hash_set_serializable_locked =
    store_bridge<hash_set_serializable_locked_t>::table();
extern constexpr store_ops_t hash_set_serializable_partitioned =
    store_bridge<hash_set_serializable_partitioned_t>::table();
extern constexpr store_ops_t hash_set_strict_serializable_locked =
    store_bridge<hash_set_strict_serializable_locked_t>::table();
extern constexpr store_ops_t hash_set_strict_serializable_partitioned =
    store_bridge<hash_set_strict_serializable_partitioned_t>::table();

namespace {

// [isolation choice][sharing: locked, partitioned][set, map]
constexpr store_ops_t const* hashed_tables_k[4][2][2] = {
    {{&hash_set_monotonic_locked, &hash_map_monotonic_locked},
     {&hash_set_monotonic_partitioned, &hash_map_monotonic_partitioned}},
    {{&hash_set_snapshot_locked, &hash_map_snapshot_locked},
     {&hash_set_snapshot_partitioned, &hash_map_snapshot_partitioned}},
    {{&hash_set_serializable_locked, &hash_map_serializable_locked},
     {&hash_set_serializable_partitioned, &hash_map_serializable_partitioned}},
    {{&hash_set_strict_serializable_locked, &hash_map_strict_serializable_locked},
     {&hash_set_strict_serializable_partitioned, &hash_map_strict_serializable_partitioned}},
};

// Which slots are set depends on the kind: `transaction_slots::fill`, for one, sets
// `transaction_find` only for associative stores and `transaction_scan` only for ordered ones. The
// types are listed by hand, not derived from the array, so a new table needs its own term here to
// be checked.
static_assert(store_bridge<hash_map_monotonic_locked_t>::pattern_holds() &&
                  store_bridge<hash_map_monotonic_partitioned_t>::pattern_holds() &&
                  store_bridge<hash_map_snapshot_locked_t>::pattern_holds() &&
                  store_bridge<hash_map_snapshot_partitioned_t>::pattern_holds() &&
                  store_bridge<hash_map_serializable_locked_t>::pattern_holds() &&
                  store_bridge<hash_map_serializable_partitioned_t>::pattern_holds() &&
                  store_bridge<hash_map_strict_serializable_locked_t>::pattern_holds() &&
                  store_bridge<hash_map_strict_serializable_partitioned_t>::pattern_holds() &&
                  store_bridge<hash_set_monotonic_locked_t>::pattern_holds() &&
                  store_bridge<hash_set_monotonic_partitioned_t>::pattern_holds() &&
                  store_bridge<hash_set_snapshot_locked_t>::pattern_holds() &&
                  store_bridge<hash_set_snapshot_partitioned_t>::pattern_holds() &&
                  store_bridge<hash_set_serializable_locked_t>::pattern_holds() &&
                  store_bridge<hash_set_serializable_partitioned_t>::pattern_holds() &&
                  store_bridge<hash_set_strict_serializable_locked_t>::pattern_holds() &&
                  store_bridge<hash_set_strict_serializable_partitioned_t>::pattern_holds(),
              "every hashed table fills exactly the slots of its kind");

} // namespace

// Answers null when the isolation value has no row, so the caller must test the result before
// calling through it. A non-null result points at a table with static storage duration: it stays
// valid for the whole run and is not the caller's to free.
store_ops_t const* hashed_store_ops_for(isolation_choice_t isolation, sharing_choice_t sharing,
                                        bool associative) noexcept {
    // A negative underlying value would wrap to a huge `std::size_t`, so the single upper-bound
    // test below covers both ends.
    auto const level = static_cast<std::size_t>(isolation);
    // `std::size` counts the outermost dimension only, here 4, so levels 0 to 3 pass.
    if (level >= std::size(hashed_tables_k))
        return nullptr;
    // The enumerator values of `isolation_choice_t` must follow the row order. Any sharing other
    // than `partitioned_k` selects the locked column. Level 2, partitioned and associative reads
    // `[2][1][1]`, which is `hash_map_serializable_partitioned`.
    return hashed_tables_k[level][sharing == sharing_choice_t::partitioned_k][associative];
}

} // namespace zephlon::tavrix::py
