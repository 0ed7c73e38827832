// The eight AVL-tree map tables and the selector of all sixteen AVL-tree
// tables. The set tables live in store_ops_sorted_sets.cpp and the hashed ones
// in store_ops_hashed.cpp: the tree tables are the heaviest code to
// instantiate, so they come in two halves that compile in parallel.
#include "store_ops.hpp"

namespace zephlon::tavrix::py {

// Builds the ordered map tables at compile time and picks among both the map and the set tables at
// run time. The map tables are defined here, while the set tables are only named: the array needs
// just their addresses, which the linker supplies, so their slots are not instantiated again in
// this translation unit. `sorted_store_ops_for` indexes that array by isolation, sharing and the
// set-or-map flag, and returns a pointer to a constant table.
extern constexpr store_ops_t sorted_map_monotonic_locked =
    store_bridge<sorted_map_monotonic_locked_t>::table();
extern constexpr store_ops_t sorted_map_monotonic_partitioned =
    store_bridge<sorted_map_monotonic_partitioned_t>::table();
extern constexpr store_ops_t sorted_map_snapshot_locked =
    store_bridge<sorted_map_snapshot_locked_t>::table();
extern constexpr store_ops_t sorted_map_snapshot_partitioned =
    store_bridge<sorted_map_snapshot_partitioned_t>::table();
extern constexpr store_ops_t sorted_map_serializable_locked =
    store_bridge<sorted_map_serializable_locked_t>::table();
extern constexpr store_ops_t sorted_map_serializable_partitioned =
    store_bridge<sorted_map_serializable_partitioned_t>::table();
extern constexpr store_ops_t sorted_map_strict_serializable_locked =
    store_bridge<sorted_map_strict_serializable_locked_t>::table();
extern constexpr store_ops_t sorted_map_strict_serializable_partitioned =
    store_bridge<sorted_map_strict_serializable_partitioned_t>::table();

namespace {

// [isolation choice][sharing: locked, partitioned][set, map]
constexpr store_ops_t const* sorted_tables_k[4][2][2] = {
    {{&sorted_set_monotonic_locked, &sorted_map_monotonic_locked},
     {&sorted_set_monotonic_partitioned, &sorted_map_monotonic_partitioned}},
    {{&sorted_set_snapshot_locked, &sorted_map_snapshot_locked},
     {&sorted_set_snapshot_partitioned, &sorted_map_snapshot_partitioned}},
    {{&sorted_set_serializable_locked, &sorted_map_serializable_locked},
     {&sorted_set_serializable_partitioned, &sorted_map_serializable_partitioned}},
    {{&sorted_set_strict_serializable_locked, &sorted_map_strict_serializable_locked},
     {&sorted_set_strict_serializable_partitioned, &sorted_map_strict_serializable_partitioned}},
};

// Only the map types are checked here; the set types are asserted where their tables are built,
// which keeps their bridges from being instantiated in this translation unit.
static_assert(store_bridge<sorted_map_monotonic_locked_t>::pattern_holds() &&
                  store_bridge<sorted_map_monotonic_partitioned_t>::pattern_holds() &&
                  store_bridge<sorted_map_snapshot_locked_t>::pattern_holds() &&
                  store_bridge<sorted_map_snapshot_partitioned_t>::pattern_holds() &&
                  store_bridge<sorted_map_serializable_locked_t>::pattern_holds() &&
                  store_bridge<sorted_map_serializable_partitioned_t>::pattern_holds() &&
                  store_bridge<sorted_map_strict_serializable_locked_t>::pattern_holds() &&
                  store_bridge<sorted_map_strict_serializable_partitioned_t>::pattern_holds(),
              "every sorted map table fills exactly the slots of its kind");

} // namespace

// Null means the isolation value has no row; there is no fallback to another level, so the caller
// has to handle it.
store_ops_t const* sorted_store_ops_for(isolation_choice_t isolation, sharing_choice_t sharing,
                                        bool associative) noexcept {
    auto const level = static_cast<std::size_t>(isolation);
    // This test must come before the indexing, since a level of 4 or more would read past the
    // array.
    if (level >= std::size(sorted_tables_k))
        return nullptr;
    // The bools convert to 0 or 1, so false picks the locked column and the set entry. Level 3,
    // locked and not associative reads `[3][0][0]`, which is
    // `sorted_set_strict_serializable_locked`, a table defined in the other half.
    return sorted_tables_k[level][sharing == sharing_choice_t::partitioned_k][associative];
}

} // namespace zephlon::tavrix::py
