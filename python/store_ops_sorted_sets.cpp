// The eight AVL-tree set tables; the map tables and the selector of all
// sixteen live in store_ops_sorted.cpp, so the two halves compile in parallel.
#include "store_ops.hpp"

namespace zephlon::tavrix::py {

// Builds the ordered set tables as compile-time constants and checks their slots, with no run-time
// code of its own. `sorted_tables_k` takes the address of each table from another translation
// unit, so these definitions need external linkage, and removing or renaming one breaks that
// array. A table reaches callers through `sorted_store_ops_for`, as the entry for a false
// `associative`.
extern constexpr store_ops_t sorted_set_monotonic_locked =
    store_bridge<sorted_set_monotonic_locked_t>::table();
extern constexpr store_ops_t sorted_set_monotonic_partitioned =
    store_bridge<sorted_set_monotonic_partitioned_t>::table();
extern constexpr store_ops_t sorted_set_snapshot_locked =
    store_bridge<sorted_set_snapshot_locked_t>::table();
extern constexpr store_ops_t sorted_set_snapshot_partitioned =
    store_bridge<sorted_set_snapshot_partitioned_t>::table();
extern constexpr store_ops_t sorted_set_serializable_locked =
    store_bridge<sorted_set_serializable_locked_t>::table();
extern constexpr store_ops_t sorted_set_serializable_partitioned =
    store_bridge<sorted_set_serializable_partitioned_t>::table();
extern constexpr store_ops_t sorted_set_strict_serializable_locked =
    store_bridge<sorted_set_strict_serializable_locked_t>::table();
extern constexpr store_ops_t sorted_set_strict_serializable_partitioned =
    store_bridge<sorted_set_strict_serializable_partitioned_t>::table();

namespace {

// Evaluated entirely by the compiler, so a mismatch stops the build instead of surfacing as a
// wrong slot at run time. The terms are joined with `&&`, so one failing type fails the whole
// assertion. A set table added above needs its own term here.
static_assert(store_bridge<sorted_set_monotonic_locked_t>::pattern_holds() &&
                  store_bridge<sorted_set_monotonic_partitioned_t>::pattern_holds() &&
                  store_bridge<sorted_set_snapshot_locked_t>::pattern_holds() &&
                  store_bridge<sorted_set_snapshot_partitioned_t>::pattern_holds() &&
                  store_bridge<sorted_set_serializable_locked_t>::pattern_holds() &&
                  store_bridge<sorted_set_serializable_partitioned_t>::pattern_holds() &&
                  store_bridge<sorted_set_strict_serializable_locked_t>::pattern_holds() &&
                  store_bridge<sorted_set_strict_serializable_partitioned_t>::pattern_holds(),
              "every sorted set table fills exactly the slots of its kind");

} // namespace

} // namespace zephlon::tavrix::py
