// The fixture the partitioned store tests share: a fresh store of the kind
// under test, keys chosen by the partition they land in (found through the
// store's own routing, never assumed), epochs and contents as plain values,
// and the small transaction verbs the scenarios are written in.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "support/store_kinds.hpp"

namespace tavrix_test {

// Gives typed tests one vocabulary for driving a partitioned store and checking the result. A
// scenario picks keys by partition, seeds them with `put`, works through `open`, `read` and
// `write`, ends with `finish`, then looks at what was committed. Epoch checks pair a saved
// `epochs()` with `moved_since`, whose array compares directly with one from `moved` or
// `moved_everywhere`. In the same way `touched_bits` compares with `bits` or
// `every_partition_bits`.
template <typename Store>
class partitioned_fixture : public store_fixture<Store> {
  protected:
    using store_fixture<Store>::store;
    using store_t = Store;
    using entry_t = typename Store::value_t;
    using transaction_t = typename Store::transaction_t;
    using traits = kind_traits<Store>;
    using epochs_t = std::array<std::uint64_t, Store::partitions_k>;
    using contents_t = std::map<std::int64_t, std::int64_t>;

    static constexpr std::size_t partitions_k = Store::partitions_k;
    static constexpr bool snapshot_engine = Store::inner_shares_clock_k;

    std::size_t partition_of(std::int64_t key) { return store().partition_of(key); }

    // The `skip`-th smallest non-negative key that routes to `partition`.
    std::int64_t key_in(std::size_t partition, int skip = 0) {
        // The search has no upper bound, so `partition` must be one that keys route to. `skip`
        // drops only on a match, because `&&` short-circuits: if 2, 5 and 9 are the first keys
        // landing there, `skip` = 1 passes over 2 and returns 5.
        for (std::int64_t key = 0;; ++key)
            if (partition_of(key) == partition && skip-- == 0)
                return key;
    }

    // `count` keys in pairwise different partitions, in ascending partition
    // order.
    std::vector<std::int64_t> keys_apart(std::size_t count) {
        std::vector<std::int64_t> keys;
        // `count` must not exceed `partitions_k`, or `key_in` would search for a partition that
        // does not exist.
        for (std::size_t partition = 0; keys.size() != count; ++partition)
            keys.push_back(key_in(partition));
        return keys;
    }

    static entry_t entry(std::int64_t key, std::int64_t value) {
        // A set's element is the key alone, so the value is dropped and `value_of(entry(7, 70))`
        // gives 7 there, but 70 for a map.
        if constexpr (is_mapping_v<entry_t>)
            return entry_t(std::int64_t{key}, std::int64_t{value});
        else
            return (void)value, entry_t{key};
    }

    static std::int64_t value_of(entry_t const& element) {
        if constexpr (is_mapping_v<entry_t>)
            return element.mapped;
        else
            return element;
    }

    void put(std::int64_t key, std::int64_t value) {
        // A failed ASSERT returns from this helper only; the calling test runs on.
        ASSERT_EQ(store().upsert(entry(key, value)), status_t::success_k);
    }

    std::optional<std::int64_t> committed(std::int64_t key) {
        std::optional<std::int64_t> found;
        // The callback alone sets `found`, so an absent key comes back as an empty optional.
        store().find(key, [&](entry_t const& element) { found = value_of(element); });
        return found;
    }

    contents_t contents() {
        contents_t seen;
        store().for_each([&](entry_t const& element) {
            seen.emplace(identifier_of(element), value_of(element));
        });
        return seen;
    }

    epochs_t epochs() {
        epochs_t seen{};
        // Epochs are read one by one, so the array is a single moment's picture only while nothing
        // else changes the store.
        for (std::size_t i = 0; i != partitions_k; ++i)
            seen[i] = store().epoch(i);
        return seen;
    }

    // How far each epoch moved since `before`.
    epochs_t moved_since(epochs_t const& before) {
        epochs_t now = epochs();
        // `before` must be the earlier reading: {3, 5} then {4, 5} gives {1, 0}, while an unsigned
        // epoch that went back would wrap to a huge number.
        for (std::size_t i = 0; i != partitions_k; ++i)
            now[i] -= before[i];
        return now;
    }

    static epochs_t moved(std::initializer_list<std::size_t> partitions, std::uint64_t by = 1) {
        epochs_t expected{};
        // A partition listed twice counts twice: `moved({1, 1})` expects epoch 1 to advance by 2.
        for (std::size_t partition : partitions)
            expected[partition] += by;
        return expected;
    }

    static epochs_t moved_everywhere(std::uint64_t by = 1) {
        epochs_t expected{};
        expected.fill(by);
        return expected;
    }

    transaction_t open() {
        auto opened = store().transaction();
        EXPECT_TRUE(opened.has_value());
        return std::move(*opened);
    }

    static std::optional<std::int64_t> read(transaction_t& transaction, std::int64_t key) {
        std::optional<std::int64_t> found;
        // A missing key is an ordinary answer here and yields an empty optional; any other failure
        // status fails the test.
        status_t const status =
            transaction.find(key, [&](entry_t const& element) { found = value_of(element); });
        EXPECT_TRUE(status == status_t::success_k || status == status_t::key_not_found_k)
            << name_of(status);
        return found;
    }

    static void write(transaction_t& transaction, std::int64_t key, std::int64_t value) {
        ASSERT_EQ(transaction.upsert(entry(key, value)), status_t::success_k);
    }

    // Stage then commit; the first refusal is the answer.
    static status_t finish(transaction_t& transaction) {
        status_t const staged = transaction.stage();
        // A refused stage returns before `commit` is called, and the transaction stays with the
        // caller.
        if (failed(staged))
            return staged;
        return transaction.commit();
    }

    static std::uint64_t touched_bits(transaction_t const& transaction) {
        // Only the first word is read, which covers partitions 0 to 63.
        return transaction.touched().words[0];
    }

    static std::uint64_t bits(std::initializer_list<std::size_t> partitions) {
        std::uint64_t word = 0;
        // Partition i becomes bit i, so {0, 2} gives 1 | 4 = 5, and repeats change nothing.
        for (std::size_t partition : partitions)
            word |= std::uint64_t{1} << partition;
        return word;
    }

    // With 4 partitions this is 16 - 1 = 15. The count must stay below 64, since shifting a 64-bit
    // value by 64 is undefined.
    static constexpr std::uint64_t every_partition_bits =
        (std::uint64_t{1} << Store::partitions_k) - 1;
};

} // namespace tavrix_test
