// The store kinds the wrapper tests run over: both engines (the snapshot one
// at its three levels) over both collections, for maps of integers. Typed
// test suites take `*_kinds_t` lists; `kind_traits` answers what a level
// promises so one scenario can assert per level.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <type_traits>

#include <gtest/gtest.h>

#include "support/kind_halves.hpp"
#include "support/test_keys.hpp"
#include "tavrix/locked_store.hpp"
#include "tavrix/monotonic_store.hpp"
#include "tavrix/partitioned_store.hpp"
#include "tavrix/snapshot_store.hpp"

namespace tavrix_test {

using namespace zephlon::tavrix;

using int_entry_t = mapping<std::int64_t, std::int64_t>;
using int_tree_t = basic_avl_tree<int_entry_t, int_less_t>;
using int_table_t = basic_hash_table<int_entry_t, int_hash_t, int_equal_t>;
using int_key_tree_t = basic_avl_tree<std::int64_t, int_less_t>;
using int_key_table_t = basic_hash_table<std::int64_t, int_hash_t, int_equal_t>;

template <typename Collection>
using monotonic_t = monotonic_store<Collection>;
template <typename Collection>
using snapshot_t = snapshot_store<Collection, isolation_t::snapshot_k>;
template <typename Collection>
using serializable_t = snapshot_store<Collection, isolation_t::serializable_k>;
template <typename Collection>
using strict_t = snapshot_store<Collection, isolation_t::strict_serializable_k>;

// Every engine and level over one collection, wrapped in the locked store.
template <typename Collection>
using locked_kinds_over_t =
    ::testing::Types<locked_store<monotonic_t<Collection>>, locked_store<snapshot_t<Collection>>,
                     locked_store<serializable_t<Collection>>, locked_store<strict_t<Collection>>>;

using locked_ordered_map_kinds_t = locked_kinds_over_t<int_tree_t>;
using locked_hashed_map_kinds_t = locked_kinds_over_t<int_table_t>;
using locked_map_kinds_t =
    ::testing::Types<locked_store<monotonic_t<int_tree_t>>, locked_store<snapshot_t<int_tree_t>>,
                     locked_store<serializable_t<int_tree_t>>, locked_store<strict_t<int_tree_t>>,
                     locked_store<monotonic_t<int_table_t>>, locked_store<snapshot_t<int_table_t>>,
                     locked_store<serializable_t<int_table_t>>, locked_store<strict_t<int_table_t>>>;

// What a level promises, in the terms the engines validate by.
template <typename Store>
struct kind_traits {
    static constexpr isolation_t level = Store::isolation_k;
    // Only watches conflict; reads take the newest committed state.
    static constexpr bool monotonic = level == isolation_t::monotonic_atomic_view_k ||
                                      level == isolation_t::read_committed_k;
    // Reads come from one snapshot taken when the transaction opened.
    static constexpr bool snapshot_reads = !monotonic;
    // Reads and windows are recorded and validated at commit.
    static constexpr bool records_reads =
        level == isolation_t::serializable_k || level == isolation_t::strict_serializable_k;
};

// Names the kinds in test output: "monotonic_atomic_view/ordered" etc.
struct kind_names_t {
    template <typename Store>
    static std::string GetName(int index) {
        char const* level = "?";
        switch (Store::isolation_k) {
        case isolation_t::read_committed_k: level = "read_committed"; break;
        case isolation_t::monotonic_atomic_view_k: level = "monotonic_atomic_view"; break;
        case isolation_t::snapshot_k: level = "snapshot"; break;
        case isolation_t::serializable_k: level = "serializable"; break;
        case isolation_t::strict_serializable_k: level = "strict_serializable"; break;
        }
        return std::string(level) + "_" + std::to_string(index);
    }
};

} // namespace tavrix_test

namespace tavrix_test {

// Set stores (keys alone) of every engine and level over both collections.
using locked_set_kinds_t =
    ::testing::Types<locked_store<monotonic_t<int_key_tree_t>>, locked_store<snapshot_t<int_key_tree_t>>,
                     locked_store<serializable_t<int_key_tree_t>>, locked_store<strict_t<int_key_tree_t>>,
                     locked_store<monotonic_t<int_key_table_t>>, locked_store<snapshot_t<int_key_table_t>>,
                     locked_store<serializable_t<int_key_table_t>>, locked_store<strict_t<int_key_table_t>>>;

} // namespace tavrix_test

namespace tavrix_test {

// The partition hash of the partitioned kinds: an integer key hashes to its
// own bits, as the module's does; the store mixes it before routing.
struct int_partition_hash_t {
    std::uint64_t operator()(std::int64_t key) const noexcept { return static_cast<std::uint64_t>(key); }
};

template <typename Store>
using partitioned_t = partitioned_store<Store, int_partition_hash_t>;

template <typename Collection>
using partitioned_kinds_over_t =
    ::testing::Types<partitioned_t<monotonic_t<Collection>>, partitioned_t<snapshot_t<Collection>>,
                     partitioned_t<serializable_t<Collection>>, partitioned_t<strict_t<Collection>>>;

using partitioned_ordered_map_kinds_t = partitioned_kinds_over_t<int_tree_t>;
using partitioned_hashed_map_kinds_t = partitioned_kinds_over_t<int_table_t>;
using partitioned_map_kinds_t =
    ::testing::Types<partitioned_t<monotonic_t<int_tree_t>>, partitioned_t<snapshot_t<int_tree_t>>,
                     partitioned_t<serializable_t<int_tree_t>>, partitioned_t<strict_t<int_tree_t>>,
                     partitioned_t<monotonic_t<int_table_t>>, partitioned_t<snapshot_t<int_table_t>>,
                     partitioned_t<serializable_t<int_table_t>>, partitioned_t<strict_t<int_table_t>>>;
using partitioned_set_kinds_t =
    ::testing::Types<partitioned_t<monotonic_t<int_key_tree_t>>, partitioned_t<snapshot_t<int_key_tree_t>>,
                     partitioned_t<serializable_t<int_key_tree_t>>, partitioned_t<strict_t<int_key_tree_t>>,
                     partitioned_t<monotonic_t<int_key_table_t>>, partitioned_t<snapshot_t<int_key_table_t>>,
                     partitioned_t<serializable_t<int_key_table_t>>, partitioned_t<strict_t<int_key_table_t>>>;

} // namespace tavrix_test

namespace tavrix_test {

// Every set store kind under either sharing: the set-algebra walks run over
// all sixteen.
using set_kinds_t = ::testing::Types<
    locked_store<monotonic_t<int_key_tree_t>>, locked_store<snapshot_t<int_key_tree_t>>,
    locked_store<serializable_t<int_key_tree_t>>, locked_store<strict_t<int_key_tree_t>>,
    locked_store<monotonic_t<int_key_table_t>>, locked_store<snapshot_t<int_key_table_t>>,
    locked_store<serializable_t<int_key_table_t>>, locked_store<strict_t<int_key_table_t>>,
    partitioned_t<monotonic_t<int_key_tree_t>>, partitioned_t<snapshot_t<int_key_tree_t>>,
    partitioned_t<serializable_t<int_key_tree_t>>, partitioned_t<strict_t<int_key_tree_t>>,
    partitioned_t<monotonic_t<int_key_table_t>>, partitioned_t<snapshot_t<int_key_table_t>>,
    partitioned_t<serializable_t<int_key_table_t>>, partitioned_t<strict_t<int_key_table_t>>>;

// A fresh, empty store of the kind for every test.
template <typename Store>
class store_fixture : public ::testing::Test {
  protected:
    void SetUp() override {
        auto made = Store::make();
        ASSERT_TRUE(made.has_value());
        store_.emplace(std::move(*made));
    }

    Store& store() { return *store_; }

  private:
    std::optional<Store> store_;
};

// A set store holding `keys`.
template <typename Store, typename Keys>
Store filled_set(Keys const& keys) {
    auto made = Store::make();
    EXPECT_TRUE(made.has_value());
    Store store(std::move(*made));
    for (std::int64_t key : keys)
        EXPECT_EQ(store.upsert(std::int64_t{key}), status_t::success_k);
    return store;
}

} // namespace tavrix_test
