// The fixture of the monotonic engine's tests over every form: a store of the
// form, writes and reads by number through the store or a transaction, its
// counters checked against the store's invariants, and the allocator's
// live-block balance checked at the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/monotonic_forms.hpp"
#include "support/monotonic_store_validator.hpp"
#include "tavrix/monotonic_store.hpp"

namespace tavrix_test {

// Contents as key -> value, as the tests write them.
using numbers_t = std::map<std::int64_t, std::int64_t>;

template <typename Form>
class MonotonicStore : public ::testing::Test {
  public:
    using status_t = zephlon::tavrix::status_t;
    using store_t = typename Form::store_t;
    using transaction_t = typename Form::transaction_t;

    status_t put(std::int64_t key, std::int64_t value) {
        return store_.upsert(Form::element(key, value));
    }
    status_t erase(std::int64_t key) { return store_.erase(Form::key(key)); }
    transaction_t open() { return *store_.transaction(); }
    std::optional<std::int64_t> read(std::int64_t key) const { return Form::read(store_, key); }
    numbers_t contents() const { return Form::contents(store_); }
    static std::optional<std::int64_t> written(std::int64_t key, std::int64_t value) {
        return Form::written(key, value);
    }

    // Writes (k, v) into a transaction, erases k from it, or watches k.
    static status_t put(transaction_t& transaction, std::int64_t key, std::int64_t value) {
        return transaction.upsert(Form::element(key, value));
    }
    static status_t erase(transaction_t& transaction, std::int64_t key) {
        return transaction.erase(Form::key(key));
    }
    static status_t watch(transaction_t& transaction, std::int64_t key) {
        return transaction.watch(Form::key(key));
    }

    // A committed tombstone: a transaction erases a live key and commits.
    void bury(std::int64_t key) {
        transaction_t transaction = open();
        ASSERT_EQ(erase(transaction, key), status_t::success_k);
        ASSERT_EQ(transaction.stage(), status_t::success_k);
        ASSERT_EQ(transaction.commit(), status_t::success_k);
    }

    std::size_t versions_of(std::int64_t key) const {
        std::size_t count = 0;
        for (auto const& chain : store_.chains())
            if (Form::key_of(chain.head.payload) == key)
                count += monotonic_detail::versions_of(chain).size();
        return count;
    }

    void expect_counts(std::size_t size, std::size_t visible, std::size_t tombstones,
                       int line) const {
        SCOPED_TRACE("checked at line " + std::to_string(line));
        EXPECT_TRUE(monotonic_store_is_valid(store_));
        EXPECT_EQ(store_.size(), size);
        EXPECT_EQ(store_.visible_count(), visible);
        EXPECT_EQ(store_.visible_deleted_count(), tombstones);
    }

    live_blocks_balance_t balance_;
    store_t store_;
    std::optional<transaction_t> other_; // destroyed first: withdraws what it staged
};

} // namespace tavrix_test
