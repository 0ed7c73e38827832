// Invariant check of a `snapshot_store`, for tests to run after every step:
//   - the collection of versions is itself valid (tree or table validator);
//   - no two versions of one key carry one generation, and `keys_count()`
//     is the number of keys that have versions;
//   - every published stamp lies in 1 .. the clock's drawn stamp;
//   - `size()` (the live count) equals the number of keys readable at the
//     greatest snapshot;
//   - a version is staged (carries `uncommitted_k`) exactly when its
//     generation is one of `staged`, the generations of the transactions and
//     publications the test knows to be staged.
// `snapshot_store_lists_what_it_holds_back` checks that every key keeping more
// committed versions than its newest state needs (more than one, or a
// tombstone) is listed for pruning once the low-water mark passes it.
//
// `snapshot_store_is_pruned` checks the state pruning leaves once every key
// has been written since the low-water mark last moved: at most one version
// of a key at or below the mark, and never a tombstone there.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/avl_tree_validator.hpp"
#include "support/hash_table_validator.hpp"
#include "support/snapshot_store_kinds.hpp"

namespace tavrix_test {

template <typename Store>
::testing::AssertionResult snapshot_store_is_valid(Store const& store,
                                                   std::vector<generation_t> const& staged = {}) {
    using versioned_t = typename Store::versioned_t;
    auto const& entries = store.entries();
    ::testing::AssertionResult collection = [&] {
        if constexpr (Store::ordered_core_k)
            return avl_tree_is_valid(entries);
        else
            return hash_table_is_valid(entries);
    }();
    if (!collection)
        return collection;

    generation_t const drawn = store.clock().drawn_stamp();
    std::size_t live = 0;
    std::vector<std::pair<std::int64_t, generation_t>> named;
    for (versioned_t const& version : entries) {
        std::int64_t const key = number_of(identifier_of(version.payload));
        bool const listed =
            std::find(staged.begin(), staged.end(), version.generation) != staged.end();
        if (listed != !version.visible())
            return ::testing::AssertionFailure()
                   << "key " << key << " generation " << version.generation
                   << (listed ? " is staged but carries a stamp"
                              : " carries uncommitted_k but no staged writer has it");
        if (version.visible()) {
            auto const stamp = static_cast<generation_t>(version.committed);
            if (stamp < 1 || stamp > drawn)
                return ::testing::AssertionFailure()
                       << "key " << key << " carries stamp " << stamp << " outside 1.." << drawn;
        }
        named.emplace_back(key, version.generation);
        if (store.readable_version_(identifier_of(version.payload), Store::greatest_snapshot_k) ==
            &version)
            ++live;
    }
    std::sort(named.begin(), named.end());
    std::size_t distinct = 0;
    for (std::size_t i = 0; i != named.size(); ++i)
        distinct += i == 0 || named[i].first != named[i - 1].first ? 1 : 0;
    if (distinct != store.keys_count())
        return ::testing::AssertionFailure() << "keys_count() is " << store.keys_count() << " but "
                                             << distinct << " keys have versions";
    auto const twice = std::adjacent_find(named.begin(), named.end());
    if (twice != named.end())
        return ::testing::AssertionFailure()
               << "key " << twice->first << " has several versions of generation " << twice->second;
    if (live != store.size())
        return ::testing::AssertionFailure() << "size() is " << store.size() << " but " << live
                                             << " keys are readable at the greatest snapshot";
    return ::testing::AssertionSuccess();
}

template <typename Store>
::testing::AssertionResult snapshot_store_is_pruned(Store const& store) {
    using versioned_t = typename Store::versioned_t;
    generation_t const mark = store.clock().low_water_mark();
    std::map<std::int64_t, int> at_or_below;
    for (versioned_t const& version : store.entries()) {
        if (!version.visible() || static_cast<generation_t>(version.committed) > mark)
            continue;
        std::int64_t const key = number_of(identifier_of(version.payload));
        if (version.erased())
            return ::testing::AssertionFailure()
                   << "key " << key << " keeps a tombstone at or below mark " << mark;
        if (++at_or_below[key] > 1)
            return ::testing::AssertionFailure()
                   << "key " << key << " keeps several versions at or below mark " << mark;
    }
    return ::testing::AssertionSuccess();
}

// Every key that keeps more than its newest state needs (several committed
// versions, or a tombstone) is listed at a stamp no later than the one the
// low-water mark must reach for a pruning to remove one of them: its oldest
// committed version's when that is a tombstone, else its second oldest's.
template <typename Store>
::testing::AssertionResult snapshot_store_lists_what_it_holds_back(Store const& store) {
    using versioned_t = typename Store::versioned_t;
    std::map<std::int64_t, std::map<generation_t, bool>> committed; // stamp -> erased
    for (versioned_t const& version : store.entries())
        if (version.visible())
            committed[number_of(identifier_of(version.payload))]
                     [static_cast<generation_t>(version.committed)] = version.erased();
    std::map<std::int64_t, generation_t> listed;
    store.for_each_held_back([&](auto const& key, generation_t held_until) {
        auto const [at, fresh] = listed.emplace(number_of(key), held_until);
        if (!fresh)
            at->second = std::min(at->second, held_until);
    });
    for (auto const& [key, versions] : committed) {
        auto const oldest = versions.begin();
        if (versions.size() < 2 && !oldest->second)
            continue;
        generation_t const useful = oldest->second ? oldest->first : std::next(oldest)->first;
        auto const found = listed.find(key);
        if (found == listed.end())
            return ::testing::AssertionFailure() << "key " << key << " keeps " << versions.size()
                                                 << " committed versions and is not listed";
        if (found->second > useful)
            return ::testing::AssertionFailure()
                   << "key " << key << " is listed until stamp " << found->second << ", past stamp "
                   << useful << ", from which a pruning removes one of its versions";
    }
    return ::testing::AssertionSuccess();
}

} // namespace tavrix_test
