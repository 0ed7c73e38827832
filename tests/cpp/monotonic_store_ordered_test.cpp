// The monotonic engine's ordered form: positioned reads, walks of the store
// and of a transaction merging its own writes, and window erases, with sets
// and maps of integer and boxed keys. Every test checks the store's
// invariants as it goes and the allocator's live-block balance at the end.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "support/monotonic_store_fixture.hpp"
#include "tavrix/monotonic_store.hpp"

namespace {

using namespace zephlon::tavrix;
using namespace tavrix_test;
using keys_t = std::vector<std::int64_t>;

// Puts visible keys, tombstones and staged-only keys side by side to show that positioned reads,
// walks and window erases pick out just the visible ones. The derived fixture adds a mixed key
// layout and a helper that turns a callback lookup into an optional key plus a stored status.
// Where `other_` is used, it holds a second transaction whose staged key has to stay hidden and
// survive, and it must be dropped before the store can be cleared. The window tests run tables of
// half-open windows through one dispatcher, first against the store and then against a
// transaction.
template <typename Form>
class MonotonicOrderedStore : public MonotonicStore<Form> {
  public:
    // Key 3 a committed tombstone, 4 staged only (by `other_`), 5 and 8 live.
    void lay_out_mixed_keys() {
        ASSERT_EQ(this->put(3, 30), status_t::success_k);
        ASSERT_EQ(this->put(5, 50), status_t::success_k);
        ASSERT_EQ(this->put(8, 80), status_t::success_k);
        this->bury(3);
        // `other_` is a fixture member so that the staged version of 4 outlives this helper; a
        // local transaction would withdraw it when destroyed.
        this->other_.emplace(this->open());
        ASSERT_EQ(this->put(*this->other_, 4, 40), status_t::success_k);
        ASSERT_EQ(this->other_->stage(), status_t::success_k);
    }

    template <typename Lookup>
    std::optional<std::int64_t> key_found(Lookup&& lookup) {
        std::optional<std::int64_t> found;
        bool missing = false;
        // The lookup gets a found callback and a missing callback. If both or neither ran,
        // has_value() would equal `missing`, which the check below reports.
        status_t const status = lookup([&](auto const& element) { found = Form::key_of(element); },
                                       [&] { missing = true; });
        EXPECT_NE(found.has_value(), missing) << "exactly one callback runs";
        last_status_ = status;
        return found;
    }

    // Starts as unknown_k so that a status read before the first lookup matches neither success_k
    // nor key_not_found_k.
    status_t last_status_ = status_t::unknown_k;
};

TYPED_TEST_SUITE(MonotonicOrderedStore, tavrix_test::build_half_t<tavrix_test::ordered_monotonic_forms_t>,
                 tavrix_test::monotonic_form_names_t);

TYPED_TEST(MonotonicOrderedStore, PositionedReadsSkipTombstonesAndStagedKeys) {
    using F = TypeParam;
    auto& store = this->store_;
    this->lay_out_mixed_keys();
    auto smallest = [&](auto&&... callbacks) { return store.smallest(callbacks...); };
    auto lower_bound = [&](std::int64_t key) {
        return [&store, key](auto&&... callbacks) {
            return store.lower_bound(F::key(key), callbacks...);
        };
    };
    auto upper_bound = [&](std::int64_t key) {
        return [&store, key](auto&&... callbacks) {
            return store.upper_bound(F::key(key), callbacks...);
        };
    };
    EXPECT_EQ(this->key_found(smallest), 5);
    EXPECT_EQ(this->key_found(lower_bound(3)), 5) << "over a tombstone and a staged-only key";
    EXPECT_EQ(this->key_found(lower_bound(5)), 5);
    EXPECT_EQ(this->key_found(lower_bound(6)), 8);
    EXPECT_EQ(this->key_found(upper_bound(5)), 8);
    EXPECT_EQ(this->key_found(upper_bound(8)), std::nullopt);
    // The store reports an empty result as key_not_found_k; a transaction's positioned lookups,
    // tested further down, return success_k in the same case.
    EXPECT_EQ(this->last_status_, status_t::key_not_found_k);
    EXPECT_EQ(this->key_found(lower_bound(9)), std::nullopt);

    // What a cursor step reads in one descent: the first readable key at or
    // after the bound and, when asked for, the readable key after it.
    auto pair_from = [&](std::int64_t key, bool go_on) {
        keys_t seen;
        // The first callback's return value decides whether the element after it is read at all.
        store.lower_bound_and_next(
            F::key(key),
            [&](typename F::element_t const& element) {
                seen.push_back(F::key_of(element));
                return go_on;
            },
            [&](typename F::element_t const& element) { seen.push_back(F::key_of(element)); });
        return seen;
    };
    EXPECT_EQ(pair_from(3, true), (keys_t{5, 8}));
    EXPECT_EQ(pair_from(3, false), (keys_t{5}));
    // 8 is the last readable key, so the second callback does not run although it was asked for.
    EXPECT_EQ(pair_from(6, true), (keys_t{8}));
    EXPECT_EQ(pair_from(9, true), keys_t{});

    auto pop = [&](auto&&... callbacks) { return store.pop_smallest(callbacks...); };
    EXPECT_EQ(this->key_found(pop), 5);
    EXPECT_EQ(this->key_found(pop), 8);
    EXPECT_EQ(this->key_found(pop), std::nullopt);
    EXPECT_EQ(this->last_status_, status_t::key_not_found_k);
    EXPECT_EQ(this->key_found(smallest), std::nullopt);
    // No live key, one entry, one tombstone: 3 is still buried, the popped 5 and 8 left no
    // tombstones, and the staged 4 is in none of the counts.
    this->expect_counts(0, 1, 1, __LINE__);
    EXPECT_TRUE(monotonic_transaction_is_valid(*this->other_));
}

// A window of a store or transaction window erase: [lower, upper), with a
// missing bound open on that side.
struct window_t {
    char const* what;
    std::optional<std::int64_t> lower;
    std::optional<std::int64_t> upper;
    keys_t remaining;
};

// Form appears only in the body and cannot be deduced. As it comes after Target, callers have to
// spell out both and leave just the callback to deduction.
template <typename Target, typename Form, typename Callback>
status_t erase_window(Target& target, window_t const& window, Callback&& callback) {
    // At least one bound must be set: with neither, the last return would dereference an empty
    // optional.
    if (window.lower && window.upper)
        return target.erase_range(Form::key(*window.lower), Form::key(*window.upper), callback);
    if (window.lower)
        return target.erase_from(Form::key(*window.lower), callback);
    return target.erase_up_to(Form::key(*window.upper), callback);
}

keys_t keys_of(numbers_t const& numbers) {
    keys_t keys;
    for (auto const& [key, value] : numbers)
        keys.push_back(key);
    return keys;
}

// Each case starts from live keys 1, 2, 3, 5, 7, 8 and 9, a tombstone at 4 and a staged-only 6.
// The window [3, 7) meets all three kinds: 3 and 5 are erased, the tombstone is dropped, and 6
// stays.
TYPED_TEST(MonotonicOrderedStore, StoreWindowEraseRetiresVisibleVersionsInPlace) {
    using F = TypeParam;
    std::vector<window_t> const windows{
        {"inner window", 3, 7, {1, 2, 7, 8, 9}},
        {"reversed window", 7, 3, {1, 2, 3, 5, 7, 8, 9}},
        {"empty window", 5, 5, {1, 2, 3, 5, 7, 8, 9}},
        {"window past the end", 20, 30, {1, 2, 3, 5, 7, 8, 9}},
        {"open above", 8, std::nullopt, {1, 2, 3, 5, 7}},
        {"open below", std::nullopt, 3, {3, 5, 7, 8, 9}},
        {"open below, before everything", std::nullopt, 0, {1, 2, 3, 5, 7, 8, 9}},
    };
    for (window_t const& window : windows) {
        SCOPED_TRACE(window.what);
        // Must come before clear(), which is refused while the last round's version of 6 is still
        // staged.
        this->other_.reset();
        ASSERT_EQ(this->store_.clear(), status_t::success_k);
        for (std::int64_t key : {1, 2, 3, 4, 5, 7, 8, 9})
            ASSERT_EQ(this->put(key, key * 10), status_t::success_k);
        this->bury(4);
        this->other_.emplace(this->open());
        ASSERT_EQ(this->put(*this->other_, 6, 60), status_t::success_k);
        ASSERT_EQ(this->other_->stage(), status_t::success_k);

        keys_t called;
        status_t const erased_window = erase_window<typename TestFixture::store_t, F>(
            this->store_, window,
            [&](auto const& element) { called.push_back(F::key_of(element)); });
        EXPECT_EQ(erased_window, status_t::success_k);
        keys_t const remaining = keys_of(this->contents());
        EXPECT_EQ(remaining, window.remaining);
        keys_t erased;
        // The expected callback list is whatever is gone from the seven live keys. 4 and 6 are
        // left out because neither was visible, so the callback must not see them.
        for (std::int64_t key : {1, 2, 3, 5, 7, 8, 9})
            if (std::find(remaining.begin(), remaining.end(), key) == remaining.end())
                erased.push_back(key);
        EXPECT_EQ(called, erased) << "the callback sees each live element erased, in key order";
        // Tells whether the erase should have removed the tombstone at 4 as well. Of the cases
        // here only [3, 7) holds it, as 3 <= 4 < 7.
        bool const tombstone_in_window =
            (!window.lower || *window.lower <= 4) && (!window.upper || 4 < *window.upper) &&
            (!window.lower || !window.upper || *window.lower < *window.upper);
        // Entries are live keys plus tombstones. For [3, 7) five keys remain and the tombstone is
        // gone, giving 5, 5, 0; for the window from 8 upwards it stays, giving 5, 6, 1.
        this->expect_counts(remaining.size(), remaining.size() + (tombstone_in_window ? 0 : 1),
                            tombstone_in_window ? 0 : 1, __LINE__);
        EXPECT_EQ(this->versions_of(6), 1u) << "a staged-only key is passed over";
        EXPECT_TRUE(monotonic_transaction_is_valid(*this->other_));
    }
}

TYPED_TEST(MonotonicOrderedStore, TransactionWalksMergeOwnWritesInKeyOrder) {
    using F = TypeParam;
    for (std::int64_t key : {1, 3, 5, 7, 9})
        ASSERT_EQ(this->put(key, key * 10), status_t::success_k);
    this->bury(9);
    this->other_.emplace(this->open());
    ASSERT_EQ(this->put(*this->other_, 11, 110), status_t::success_k);
    ASSERT_EQ(this->other_->stage(), status_t::success_k);

    auto transaction = this->open();
    // The writes come out of key order (5, 7, 2, 8, 6), so an ascending walk cannot be the order
    // of writing. The new 5 hides a committed value, 7 is hidden by a tombstone, and 6 is inserted
    // and erased within the transaction. That leaves 1, 2, 3, 5 and 8.
    ASSERT_EQ(this->put(transaction, 5, 55), status_t::success_k);
    ASSERT_EQ(this->erase(transaction, 7), status_t::success_k);
    ASSERT_EQ(this->put(transaction, 2, 20), status_t::success_k);
    ASSERT_EQ(this->put(transaction, 8, 80), status_t::success_k);
    ASSERT_EQ(this->put(transaction, 6, 60), status_t::success_k);
    ASSERT_EQ(this->erase(transaction, 6), status_t::success_k);

    auto walked = [&](auto&& walk) { return F::keys_walked(walk); };
    EXPECT_EQ(walked([&](auto&& visit) { transaction.for_each(visit); }), (keys_t{1, 2, 3, 5, 8}))
        << "the whole view in ascending key order";
    EXPECT_EQ(F::read(transaction, 5), this->written(5, 55));
    // 8 is the excluded upper bound, and 6 and 7 inside the window are hidden by the transaction's
    // own tombstones.
    EXPECT_EQ(walked([&](auto&& visit) { transaction.range(F::key(2), F::key(8), visit); }),
              (keys_t{2, 3, 5}));
    EXPECT_EQ(walked([&](auto&& visit) { transaction.range(F::key(8), F::key(2), visit); }),
              keys_t{});
    EXPECT_EQ(walked([&](auto&& visit) { transaction.range(F::key(4), F::key(4), visit); }),
              keys_t{});
    EXPECT_EQ(walked([&](auto&& visit) { transaction.range_from(F::key(4), visit); }),
              (keys_t{5, 8}));
    // 9 is a committed tombstone and 11 is staged by another transaction, so nothing readable lies
    // at or after 9.
    EXPECT_EQ(walked([&](auto&& visit) { transaction.range_from(F::key(9), visit); }), keys_t{});
    EXPECT_EQ(walked([&](auto&& visit) { transaction.range_up_to(F::key(3), visit); }),
              (keys_t{1, 2}));
    EXPECT_EQ(walked([&](auto&& visit) { transaction.range_up_to(F::key(1), visit); }), keys_t{});

    auto at = [&](auto lookup) { return this->key_found(lookup); };
    EXPECT_EQ(at([&](auto&&... c) { return transaction.smallest(c...); }), 1);
    EXPECT_EQ(at([&](auto&&... c) { return transaction.lower_bound(F::key(4), c...); }), 5);
    EXPECT_EQ(at([&](auto&&... c) { return transaction.lower_bound(F::key(6), c...); }), 8)
        << "over an own tombstone and an erased committed key";
    EXPECT_EQ(at([&](auto&&... c) { return transaction.upper_bound(F::key(5), c...); }), 8);
    EXPECT_EQ(at([&](auto&&... c) { return transaction.upper_bound(F::key(8), c...); }),
              std::nullopt);
    EXPECT_EQ(this->last_status_, status_t::success_k) << "nothing further is no failure";

    // The same lookups over an empty view.
    auto empty = this->open();
    EXPECT_EQ(at([&](auto&&... c) { return this->other_->smallest(c...); }), 1)
        << "staged: committed state";
    // Not clear(), because `other_` still has 11 staged and clear() is refused while a staged
    // version exists.
    ASSERT_EQ(this->store_.erase_up_to(F::key(100)), status_t::success_k);
    EXPECT_EQ(at([&](auto&&... c) { return empty.smallest(c...); }), std::nullopt);
    EXPECT_EQ(walked([&](auto&& visit) { empty.range_up_to(F::key(100), visit); }), keys_t{});
}

// The view has six keys, some from the store and some from the transaction. Erasing [3, 6) has to
// hide the committed 3, the inserted 4 and the overwritten 5 alike, which leaves 1, 7 and 9.
TYPED_TEST(MonotonicOrderedStore, TransactionWindowEraseWritesTombstones) {
    using F = TypeParam;
    // Committed 1, 3, 5, 7, 9; the transaction inserted 4 and overwrote 5.
    std::vector<window_t> const windows{
        {"inner window", 3, 6, {1, 7, 9}},
        {"reversed window", 6, 3, {1, 3, 4, 5, 7, 9}},
        {"empty window", 4, 4, {1, 3, 4, 5, 7, 9}},
        {"open above", 6, std::nullopt, {1, 3, 4, 5}},
        {"open below", std::nullopt, 5, {5, 7, 9}},
        {"open below, before everything", std::nullopt, 0, {1, 3, 4, 5, 7, 9}},
    };
    for (window_t const& window : windows) {
        SCOPED_TRACE(window.what);
        ASSERT_EQ(this->store_.clear(), status_t::success_k);
        for (std::int64_t key : {1, 3, 5, 7, 9})
            ASSERT_EQ(this->put(key, key * 10), status_t::success_k);
        auto transaction = this->open();
        ASSERT_EQ(this->put(transaction, 4, 40), status_t::success_k);
        ASSERT_EQ(this->put(transaction, 5, 55), status_t::success_k);
        // Taken after the transaction's own writes, which are private, so it holds 1, 3, 5, 7 and
        // 9 with their first values.
        numbers_t const committed = this->contents();

        keys_t called;
        status_t const erased_window = erase_window<typename TestFixture::transaction_t, F>(
            transaction, window,
            [&](auto const& element) { called.push_back(F::key_of(element)); });
        ASSERT_EQ(erased_window, status_t::success_k);
        numbers_t const view = F::contents(transaction);
        EXPECT_EQ(keys_of(view), window.remaining);
        // One callback for each key that left the view: [3, 6) leaves three of six, so three
        // calls.
        EXPECT_EQ(called.size(), 6 - window.remaining.size());
        EXPECT_EQ(this->contents(), committed) << "nothing reaches the store before the commit";
        EXPECT_TRUE(monotonic_transaction_is_valid(transaction));
        ASSERT_EQ(transaction.stage(), status_t::success_k);
        ASSERT_EQ(transaction.commit(), status_t::success_k);
        // The view read before staging is the state the commit has to publish, with the tombstones
        // taking out the committed keys of the window.
        EXPECT_EQ(this->contents(), view);
        EXPECT_TRUE(monotonic_store_is_valid(this->store_));
    }
}

} // namespace
