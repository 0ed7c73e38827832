// Invariant checks of a `monotonic_store` and of one transaction over it, for
// tests to run after every step. They re-derive everything from the raw
// chains rather than through the store's own lookups:
//   - the chains' collection is itself valid (hash table or AVL tree);
//   - every version of a chain carries the chain's key, no generation occurs
//     twice in a chain, every generation was handed out (1 up to the store's
//     counter), and at most one version is committed;
//   - the two visible counters equal the chains with a visible version and
//     those whose visible version is a tombstone, and `size()` is their
//     difference;
//   - a pending transaction's writes all carry its generation, uncommitted,
//     each key among its changed keys, and nothing of its generation sits in
//     the store; a staged one holds no private writes and exactly one
//     uncommitted version of its generation in the chain of each changed key.
#pragma once

#include <cstddef>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "support/avl_tree_validator.hpp"
#include "support/hash_table_validator.hpp"
#include "tavrix/monotonic_store.hpp"

namespace tavrix_test {

namespace monotonic_detail {

template <typename... Parts>
::testing::AssertionResult failure(Parts const&... parts) {
    std::ostringstream text;
    (text << ... << parts);
    return ::testing::AssertionFailure() << text.str();
}

// Whether two things that carry keys carry equal ones, under the store's own
// key equality or ordering.
template <typename Store, typename A, typename B>
bool same_key(Store const& store, A const& a, B const& b) {
    using zephlon::tavrix::identifier_of;
    if constexpr (Store::is_ordered_k) {
        auto const less = store.key_comp();
        return !less(identifier_of(a), identifier_of(b)) &&
               !less(identifier_of(b), identifier_of(a));
    } else {
        return store.chains().equals()(a, b);
    }
}

// Every version of a chain in chain order; null entries never appear. Stops
// after `limit` so that a cycle shows up as an overlong chain.
template <typename Chain>
auto versions_of(Chain const& chain, std::size_t limit = 1u << 20) {
    using versioned_t = std::remove_cvref_t<decltype(chain.head)>;
    std::vector<versioned_t const*> versions{&chain.head};
    for (auto const* node = chain.others; node && versions.size() <= limit; node = node->next)
        versions.push_back(&node->entry);
    return versions;
}

template <typename Chain>
auto visible_of(Chain const& chain) {
    for (auto const* version : versions_of(chain))
        if (version->visible())
            return version;
    return static_cast<decltype(&chain.head)>(nullptr);
}

} // namespace monotonic_detail

template <typename Store>
::testing::AssertionResult monotonic_store_is_valid(Store const& store) {
    using namespace zephlon::tavrix;
    using monotonic_detail::failure;

    ::testing::AssertionResult collection = [&] {
        if constexpr (Store::is_ordered_k)
            return avl_tree_is_valid(store.chains());
        else
            return hash_table_is_valid(store.chains());
    }();
    if (!collection)
        return failure("the chains' collection: ", collection.message());

    generation_t const generations = store.generation();
    std::size_t visible = 0;
    std::size_t visible_tombstones = 0;
    std::size_t index = 0;
    for (auto const& chain : store.chains()) {
        auto const versions = monotonic_detail::versions_of(chain);
        if (versions.size() > (1u << 20))
            return failure("chain ", index, " does not end");
        std::size_t committed = 0;
        for (std::size_t i = 0; i != versions.size(); ++i) {
            auto const& version = *versions[i];
            if (!monotonic_detail::same_key(store, version.payload, chain.head.payload))
                return failure("chain ", index, ": version ", i, " carries another key");
            generation_t const generation = version.generation();
            if (generation < 1 || generation > generations)
                return failure("chain ", index, ": generation ", generation,
                               " was never handed out (last ", generations, ")");
            for (std::size_t j = 0; j != i; ++j)
                if (versions[j]->generation() == generation)
                    return failure("chain ", index, ": generation ", generation, " occurs twice");
            committed += version.visible() ? 1 : 0;
        }
        if (committed > 1)
            return failure("chain ", index, " holds ", committed, " committed versions");
        if (auto const* shown = monotonic_detail::visible_of(chain)) {
            ++visible;
            visible_tombstones += shown->erased() ? 1 : 0;
        }
        ++index;
    }
    if (visible != store.visible_count())
        return failure("visible_count ", store.visible_count(), " but ", visible,
                       " chains have a visible version");
    if (visible_tombstones != store.visible_deleted_count())
        return failure("visible_deleted_count ", store.visible_deleted_count(), " but ",
                       visible_tombstones, " visible tombstones");
    if (store.size() != visible - visible_tombstones)
        return failure("size ", store.size(), " but ", visible - visible_tombstones, " live keys");
    return ::testing::AssertionSuccess();
}

template <typename Transaction>
::testing::AssertionResult monotonic_transaction_is_valid(Transaction const& transaction) {
    using namespace zephlon::tavrix;
    using monotonic_detail::failure;
    auto const* store = transaction.store();
    if (!store)
        return failure("the transaction has no store");
    generation_t const generation = transaction.generation();
    auto const& changed = transaction.changed_identifiers();

    auto versions_in_store = [&](auto const& key) {
        std::size_t found = 0;
        for (auto const& chain : store->chains()) {
            if (!monotonic_detail::same_key(*store, chain.head.payload, key))
                continue;
            for (auto const* version : monotonic_detail::versions_of(chain))
                found += version->generation() == generation ? 1 : 0;
        }
        return found;
    };

    if (transaction.staging() == staging_t::staged_k) {
        if (!transaction.changes().empty())
            return failure("a staged transaction holds ", transaction.changes().size(),
                           " private writes");
        for (std::size_t i = 0; i != changed.size(); ++i) {
            std::size_t const found = versions_in_store(changed[i]);
            if (found != 1)
                return failure("changed key ", i, " has ", found,
                               " versions of the staged generation");
        }
        for (auto const& chain : store->chains())
            for (auto const* version : monotonic_detail::versions_of(chain))
                if (version->generation() == generation && version->visible())
                    return failure("a version of the staged generation is committed");
        return ::testing::AssertionSuccess();
    }

    for (auto const& own : transaction.changes()) {
        if (own.generation() != generation)
            return failure("a private write carries generation ", own.generation(), ", not ",
                           generation);
        if (own.visible())
            return failure("a private write is marked committed");
        bool listed = false;
        for (auto const& key : changed)
            listed = listed || monotonic_detail::same_key(*store, own, key);
        if (!listed)
            return failure("a private write's key is not among the changed keys");
    }
    for (auto const& chain : store->chains())
        for (auto const* version : monotonic_detail::versions_of(chain))
            if (version->generation() == generation)
                return failure("a pending transaction's generation ", generation,
                               " sits in the store");
    return ::testing::AssertionSuccess();
}

} // namespace tavrix_test
