// Version orderings, equalities and the collections derived for the engines.
#include <cstdint>
#include <functional>

#include <gtest/gtest.h>

#include "support/test_keys.hpp"
#include "support/test_support.hpp"
#include "tavrix/versioning.hpp"

namespace {

using namespace zephlon::tavrix;
using tavrix_test::int_equal_t;
using tavrix_test::int_hash_t;
using tavrix_test::int_less_t;

using map_element_t = mapping<std::int64_t, std::int64_t>;
using ordered_versioning_t = versioning_for<map_element_t, int_less_t>;
using versioned_t = ordered_versioning_t::versioned_t;
using comparator_t = ordered_versioning_t::versioned_comparator_t;

// Builds a present, uncommitted version, so tests that need another state change the returned
// copy. The value defaults to 0 because the ordering, equality and hashing checks depend only on
// key and generation.
versioned_t version(std::int64_t key, generation_t generation, std::int64_t value = 0) {
    return versioned_t(map_element_t(std::int64_t{key}, std::int64_t{value}), generation, presence_t::present_k,
                       commit_stamp_t::uncommitted_k);
}

TEST(Versioning, VersionsOrderByKeyThenGeneration) {
    comparator_t less{int_less_t{}};
    EXPECT_TRUE(less(version(1, 3), version(1, 5)));
    EXPECT_FALSE(less(version(1, 5), version(1, 3)));
    EXPECT_TRUE(less(version(1, 9), version(2, 1))) << "different keys order by key whatever the generations";
    EXPECT_FALSE(less(version(2, 1), version(1, 9)));
    // A bare key compares by key alone and so is equivalent to every version.
    std::int64_t const key = 1;
    // Equivalence under a strict ordering means that neither side is less, so both directions must
    // be false. A single check would also pass for a key ordered strictly to one side.
    EXPECT_FALSE(less(key, version(1, 5)));
    EXPECT_FALSE(less(version(1, 5), key));
    EXPECT_TRUE(less(key, version(2, 0)));
    // Unlike the bare key, a dated identifier takes part in the generation order: (1, 4) falls
    // strictly between the versions (1, 3) and (1, 5).
    dated_identifier<std::int64_t> dated{key, 4};
    EXPECT_TRUE(less(version(1, 3), dated));
    EXPECT_TRUE(less(dated, version(1, 5)));
}

TEST(Versioning, PerVersionEquality) {
    per_version_equals<int_equal_t> equals{};
    std::int64_t const key = 7;
    versioned_t const v7 = version(7, 7);
    versioned_t const v8 = version(7, 8);
    EXPECT_TRUE(equals(v7, dated_identifier<std::int64_t>{key, 7}));
    EXPECT_FALSE(equals(v7, dated_identifier<std::int64_t>{key, 8}));
    EXPECT_TRUE(equals(key, v7)) << "a bare key equals every version of itself";
    EXPECT_TRUE(equals(key, v8));
    EXPECT_FALSE(equals(std::int64_t{6}, v7));

    // The hash must ignore the generation. A bare key equals all its versions, so equal operands
    // have to hash alike or a lookup by key would miss some of them.
    per_key_hasher<int_hash_t> hasher{};
    EXPECT_EQ(hasher(v7), hasher(v8));
    EXPECT_EQ(hasher(key), hasher(v7));
}

TEST(Versioning, WatchShapes) {
    versioned_t tombstone = version(1, 4);
    // Only the presence changes and generation 4 stays in the tombstone, so the match with the
    // absent shape, whose generation is 0, shows that the stored generation is not reported for an
    // erased entry.
    tombstone.presence = presence_t::erased_k;
    versioned_t live = version(1, 4);
    watch_t const absent = watch_shape_of<versioned_t>(nullptr);
    EXPECT_EQ(absent, (watch_t{0, presence_t::erased_k}));
    EXPECT_EQ(watch_shape_of(&tombstone), absent) << "a tombstone watches like an absent key";
    EXPECT_EQ(watch_shape_of(&live), (watch_t{4, presence_t::present_k}));
    EXPECT_NE(watch_shape_of(&live), absent);
}

TEST(Versioning, DatedTreeHoldsEveryVersionOfAKeyTogether) {
    using tree_t = basic_avl_tree<map_element_t, int_less_t>;
    using storage_t = versioned_storage_for<tree_t, map_element_t>;
    auto versions = storage_t::build<versioned_t>(int_less_t{});
    // Key 2 arrives with generations 5, 3, 7, interleaved with other keys, so the order read back
    // below comes from the tree and not from insertion. Each value encodes its origin: key 2 at
    // generation 5 stores 205.
    for (auto [key, generation] : {std::pair{2, 5}, {1, 9}, {2, 3}, {3, 1}, {2, 7}})
        ASSERT_EQ(storage_t::upsert(versions, version(key, generation, key * 100 + generation)), status_t::success_k);
    std::int64_t const key = 2;
    // The bare key is equivalent to all versions of key 2, so the lower bound is the first of
    // them, generation 3. The walk then runs through 5 and 7 and stops at key 3; the end test
    // comes first so that the iterator is never dereferenced past the last entry.
    auto it = versions.lower_bound(key);
    std::vector<generation_t> generations;
    for (; it != versions.end() && it->payload.key == 2; ++it)
        generations.push_back(it->generation);
    EXPECT_EQ(generations, (std::vector<generation_t>{3, 5, 7})) << "oldest writer first";
    // Upserting the same key and generation replaces that one version.
    ASSERT_EQ(storage_t::upsert(versions, version(2, 5, -1)), status_t::success_k);
    EXPECT_EQ(versions.size(), 5u);
    // Looks up the exact version; the 205 stored earlier must now read -1, while the size stays at
    // the five entries first inserted.
    EXPECT_EQ(versions.find(dated_identifier<std::int64_t>{key, 5})->payload.mapped, -1);
    EXPECT_EQ(storage_t::prepare(versions, 1000), status_t::success_k);
}

TEST(Versioning, HashedFormsKeyOneEntryPerKeyOrPerVersion) {
    using table_t = basic_hash_table<map_element_t, int_hash_t, int_equal_t>;
    using storage_t = versioned_storage_for<table_t, map_element_t>;
    using hashed_versioned_t = storage_t::versioned_t;
    auto per_key = storage_t::build<hashed_versioned_t>(int_equal_t{});
    auto mk = [](std::int64_t key, generation_t generation) {
        return hashed_versioned_t(map_element_t(std::int64_t{key}, std::int64_t{0}), generation, presence_t::present_k,
                                  commit_stamp_t::uncommitted_k);
    };
    ASSERT_EQ(storage_t::upsert(per_key, mk(4, 1)), status_t::success_k);
    ASSERT_EQ(storage_t::upsert(per_key, mk(4, 2)), status_t::success_k);
    EXPECT_EQ(per_key.size(), 1u) << "one entry per key: the second replaces the first";

    // The sibling is made from a table that already holds key 4, yet must start with no entries.
    auto sibling = storage_t::sibling<hashed_versioned_t>(per_key);
    EXPECT_TRUE(sibling.empty());
    ASSERT_EQ(storage_t::prepare(sibling, 100), status_t::success_k);

    // The two functors work as a pair: hashing by key alone starts both generations of key 4 at
    // the same place, while equality by version keeps the second upsert from replacing the first.
    storage_t::rebind_dated dated(per_key_hasher<int_hash_t>{}, per_version_equals<int_equal_t>{});
    ASSERT_EQ(dated.upsert(mk(4, 1)), status_t::success_k);
    ASSERT_EQ(dated.upsert(mk(4, 2)), status_t::success_k);
    EXPECT_EQ(dated.size(), 2u) << "one entry per key and generation";
    int seen = 0;
    std::int64_t const key = 4;
    // Probing with the bare key matches on key alone, so the callback runs once for generation 1
    // and once for generation 2.
    dated.probe_to_visit(key, [&](auto&&...) { ++seen; });
    EXPECT_EQ(seen, 2) << "both versions lie on the key's probe run";
}

} // namespace
