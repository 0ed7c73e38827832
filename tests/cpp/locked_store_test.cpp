// The locked store from one thread: forwarding with statuses unchanged, the
// resumable cursor's case table, withdrawal of staged transactions, and
// opening and resetting under the whole hold.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "support/store_kinds.hpp"
#include "support/test_support.hpp"

namespace {

using namespace tavrix_test;
using keys_t = std::vector<std::int64_t>;

// The bridge places stores in the interpreter's memory, aligned for any
// fundamental type and no more.
static_assert(alignof(locked_store<snapshot_t<int_table_t>>) <= alignof(std::max_align_t));
static_assert(alignof(partitioned_t<snapshot_t<int_tree_t>>) <= alignof(std::max_align_t));

// Typed fixture that the cursor tests below inherit as well. Its two helpers fit together: put
// stores ten times each key, so a later read that gives anything but key * 10 shows that some
// other write took effect.
template <typename Store>
class LockedStore : public store_fixture<Store> {
  protected:
    using store_fixture<Store>::store;
    using entry_t = typename Store::value_t;

    // Upserts one key at a time. ASSERT_EQ returns only from the function it stands in, and needs
    // that function to return void, so a failed upsert skips the remaining keys while the calling
    // test runs on.
    void put(std::initializer_list<std::int64_t> keys) {
        for (std::int64_t key : keys)
            ASSERT_EQ(store().upsert(entry_t(std::int64_t{key}, key * 10)), status_t::success_k);
    }

    // The status is dropped on purpose, since the engines disagree on what an absent key returns.
    // Whether the callback ran decides the answer, and nullopt means it did not.
    std::optional<std::int64_t> read(std::int64_t key) {
        std::optional<std::int64_t> found;
        store().find(key, [&](entry_t const& element) { found = element.mapped; });
        return found;
    }
};

TYPED_TEST_SUITE(LockedStore, tavrix_test::build_half_t<locked_map_kinds_t>, kind_names_t);

// The steps share one store and build on each other, so each expected size depends on the calls
// before it: 0, then 3 after the put, 4 after the erase and the batch, and 0 after the clear.
TYPED_TEST(LockedStore, ForwardsStatusesUnchanged) {
    using value_t = typename TypeParam::value_t;
    auto& store = this->store();
    EXPECT_EQ(store.size(), 0u);
    // Two answers are nested here: has_value tells that the lookup itself worked, and the bool
    // inside tells whether the key is present.
    auto absent = store.contains(std::int64_t{1});
    ASSERT_TRUE(absent.has_value());
    EXPECT_FALSE(*absent);
    bool missing = false;
    // The missing-key callback must run on both engines, although the status they return differs.
    status_t const absent_read = store.find(std::int64_t{1}, no_op<>(), [&] { missing = true; });
    EXPECT_TRUE(missing);
    // The monotonic engine reports the absence; the snapshot engine's reads never fail.
    EXPECT_EQ(absent_read, kind_traits<TypeParam>::monotonic ? status_t::key_not_found_k : status_t::success_k);
    EXPECT_EQ(store.erase(std::int64_t{1}), status_t::key_not_found_k);

    this->put({1, 2, 3});
    EXPECT_EQ(store.size(), 3u);
    EXPECT_TRUE(*store.contains(std::int64_t{2}));
    std::int64_t existing = 0;
    // A key that is already present still gives success. The second callback then receives the
    // stored element, so existing becomes 2 * 10 = 20 and not the offered 99.
    EXPECT_EQ(store.insert_if_missing(value_t(std::int64_t{2}, std::int64_t{99}), no_op<>(),
                                      [&](value_t const& element) { existing = element.mapped; }),
              status_t::success_k);
    EXPECT_EQ(existing, 20) << "insert-if-missing keeps what is there";
    std::int64_t erased = 0;
    EXPECT_EQ(store.erase(std::int64_t{2}, [&](value_t const& element) { erased = element.mapped; }),
              status_t::success_k);
    EXPECT_EQ(erased, 20);
    EXPECT_FALSE(*store.contains(std::int64_t{2})) << "an erased key reads as absent";

    // Key 7 appears twice to pin down how duplicates within one batch resolve.
    std::vector<value_t> batch;
    batch.emplace_back(std::int64_t{7}, std::int64_t{1});
    batch.emplace_back(std::int64_t{7}, std::int64_t{2});
    batch.emplace_back(std::int64_t{8}, std::int64_t{3});
    EXPECT_EQ(store.upsert(batch.begin(), batch.end()), status_t::success_k);
    EXPECT_EQ(this->read(7), 2) << "the last duplicate of a batch wins";
    // Keys 1 and 3 survived the erase, and the batch adds 7 and 8. The duplicate 7 counts once.
    EXPECT_EQ(store.size(), 4u);

    // Summing the keys catches a skipped or repeated element without depending on the order of the
    // visit.
    std::int64_t sum = 0;
    EXPECT_EQ(store.for_each([&](value_t const& element) { sum += element.key; }), status_t::success_k);
    EXPECT_EQ(sum, 1 + 3 + 7 + 8);
    EXPECT_EQ(store.clear(), status_t::success_k);
    EXPECT_EQ(store.size(), 0u);
}

TYPED_TEST(LockedStore, ClearIsRefusedWhileATransactionHoldsSomething) {
    using value_t = typename TypeParam::value_t;
    auto& store = this->store();
    this->put({1, 2});
    {
        // The inner scope matters: the transaction must be destroyed before the second clear,
        // which succeeds only once nothing is staged.
        auto transaction = store.transaction();
        ASSERT_TRUE(transaction.has_value());
        ASSERT_EQ(transaction->upsert(value_t(std::int64_t{3}, std::int64_t{30})), status_t::success_k);
        ASSERT_EQ(transaction->stage(), status_t::success_k);
        EXPECT_EQ(store.clear(), status_t::operation_not_permitted_k);
        EXPECT_EQ(store.size(), 2u);
        EXPECT_EQ(this->read(3), std::nullopt) << "staged versions are invisible";
    }
    // Destroying the staged transaction withdrew its versions.
    EXPECT_EQ(store.clear(), status_t::success_k);
    EXPECT_EQ(store.size(), 0u);
}

// Uses one variable for three transactions in turn. Each move assignment has to release what the
// previous one held, or its staged key 1 would linger in the store.
TYPED_TEST(LockedStore, MoveAssigningOverAStagedTransactionWithdrawsIt) {
    using value_t = typename TypeParam::value_t;
    auto& store = this->store();
    auto first = store.transaction();
    ASSERT_EQ(first->upsert(value_t(std::int64_t{1}, std::int64_t{1})), status_t::success_k);
    ASSERT_EQ(first->stage(), status_t::success_k);
    {
        // The moved-from second dies at the end of this block, so afterwards only the transaction
        // adopted by first is left.
        auto second = store.transaction();
        *first = std::move(*second);
    }
    EXPECT_EQ(store.clear(), kind_traits<TypeParam>::monotonic ? status_t::success_k
                                                                 : status_t::operation_not_permitted_k)
        << "a monotonic store holds nothing of the withdrawn transaction; a snapshot store still "
           "counts the adopted transaction's lease";
    // Replaces the adopted transaction once more, then runs a full write, stage and commit to show
    // that a variable assigned over twice still works.
    auto third = store.transaction();
    *first = std::move(*third);
    ASSERT_EQ(first->upsert(value_t(std::int64_t{2}, std::int64_t{2})), status_t::success_k);
    ASSERT_EQ(first->stage(), status_t::success_k);
    ASSERT_EQ(first->commit(), status_t::success_k);
    // Only the first, replaced transaction ever wrote key 1, so the later commit through the same
    // variable must not publish it.
    EXPECT_EQ(this->read(1), std::nullopt);
    EXPECT_EQ(this->read(2), 2);
}

TYPED_TEST(LockedStore, TransactionReadsItsOwnWritesAndCommitsAsOne) {
    using value_t = typename TypeParam::value_t;
    auto& store = this->store();
    this->put({1, 2});
    auto transaction = store.transaction();
    ASSERT_EQ(transaction->upsert(value_t(std::int64_t{1}, std::int64_t{11})), status_t::success_k);
    ASSERT_EQ(transaction->erase(std::int64_t{2}), status_t::success_k);
    std::int64_t own = 0;
    EXPECT_EQ(transaction->find(std::int64_t{1}, [&](value_t const& element) { own = element.mapped; }),
              status_t::success_k);
    EXPECT_EQ(own, 11);
    // The transaction sees its own uncommitted erase, just as it sees its own upsert above.
    EXPECT_FALSE(*transaction->contains(std::int64_t{2}));
    EXPECT_EQ(this->read(1), 10) << "nothing is visible before commit";
    ASSERT_EQ(transaction->stage(), status_t::success_k);
    EXPECT_EQ(transaction->staging(), staging_t::staged_k);
    ASSERT_EQ(transaction->commit(), status_t::success_k);
    EXPECT_EQ(this->read(1), 11);
    EXPECT_EQ(this->read(2), std::nullopt);
    // Two keys were stored; the commit overwrites key 1 and removes key 2, which leaves one.
    EXPECT_EQ(store.size(), 1u);
}

// Under the whole hold (the lock, exclusively) a transaction opens and
// resets as it would on its own; a try while the hold is taken takes nothing.
TYPED_TEST(LockedStore, OpensAndResetsUnderTheWholeHoldAsOnItsOwn) {
    using value_t = typename TypeParam::value_t;
    auto& store = this->store();
    this->put({1});
    ASSERT_TRUE(store.take_whole_hold(acquisition_t::trying_k));
    // A failed try takes nothing, so the single release below is enough to balance the first take.
    EXPECT_FALSE(store.take_whole_hold(acquisition_t::trying_k));
    auto transaction = store.transaction_held();
    store.release_whole_hold();
    ASSERT_TRUE(transaction.has_value());
    ASSERT_EQ(transaction->upsert(value_t(std::int64_t{1}, std::int64_t{11})), status_t::success_k);
    ASSERT_EQ(transaction->stage(), status_t::success_k);
    // The hold was released above, so this blocking take can succeed on the same thread.
    ASSERT_TRUE(store.take_whole_hold(acquisition_t::blocking_k));
    ASSERT_EQ(transaction->reset_held(), status_t::success_k);
    store.release_whole_hold();
    EXPECT_EQ(transaction->staging(), staging_t::pending_k);
    // After the reset there is nothing left to publish, yet stage and commit still succeed, and
    // key 1 keeps its 1 * 10 = 10.
    ASSERT_EQ(transaction->stage(), status_t::success_k);
    ASSERT_EQ(transaction->commit(), status_t::success_k);
    EXPECT_EQ(this->read(1), 10) << "the reset withdrew the staged write and dropped it";
}

/* ---- the ordered cursor ---------------------------------------------------- */

template <typename Store>
class LockedCursor : public LockedStore<Store> {
  protected:
    using cursor_t = typename Store::ordered_cursor_t;

    // Steps once; answers the key handed out, or nothing.
    std::optional<std::int64_t> step(cursor_t& cursor) {
        // The end of the window is told by the callback not running, because next returns success
        // there too.
        std::optional<std::int64_t> key;
        EXPECT_EQ(cursor.next([&](auto const& element) { key = element.key; }), status_t::success_k);
        return key;
    }

    // Stops at the first step that hands out nothing, and only then expects exhausted to be true.
    // The loop tests whether a key is present, not its value, so a key of 0 would not end it.
    keys_t drain(cursor_t& cursor) {
        keys_t keys;
        while (auto key = step(cursor))
            keys.push_back(*key);
        EXPECT_TRUE(cursor.exhausted());
        return keys;
    }
};

TYPED_TEST_SUITE(LockedCursor, tavrix_test::build_half_t<locked_ordered_map_kinds_t>, kind_names_t);

TYPED_TEST(LockedCursor, Windows) {
    // An unset from or upper leaves that side open. The lower bound is inclusive and the upper
    // exclusive, so {1, 3, 5, 7} from 2 up to 7 gives {3, 5}.
    struct row {
        char const* name;
        keys_t stored;
        std::optional<std::int64_t> from, upper;
        keys_t expected;
    } const rows[] = {
        {"empty store", {}, {}, {}, {}},
        {"whole store", {5, 1, 3}, {}, {}, {1, 3, 5}},
        {"from a present key", {1, 3, 5}, 3, {}, {3, 5}},
        {"from an absent key", {1, 3, 5}, 2, {}, {3, 5}},
        {"from past the end", {1, 3, 5}, 6, {}, {}},
        {"up to an exclusive bound", {1, 3, 5}, {}, 5, {1, 3}},
        {"range", {1, 3, 5, 7}, 2, 7, {3, 5}},
        {"equal bounds on a present key", {1, 3, 5}, 3, 3, {}},
        {"reversed bounds", {1, 3, 5}, 5, 1, {}},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.name);
        // All rows reuse one store, so each must start by emptying it.
        ASSERT_EQ(this->store().clear(), status_t::success_k);
        for (std::int64_t key : r.stored)
            this->put({key});
        auto& store = this->store();
        // The case with both bounds has to be tested first; otherwise a row with both would match
        // on from alone and lose its upper bound.
        auto cursor = r.from && r.upper ? store.cursor_range(*r.from, *r.upper)
                      : r.from          ? store.cursor_from(*r.from)
                      : r.upper         ? store.cursor_up_to(*r.upper)
                                        : store.cursor();
        EXPECT_FALSE(cursor.exhausted()) << "nothing is read before the first step";
        EXPECT_EQ(this->drain(cursor), r.expected);
    }
}

// The cursor continues from the last key handed out, not from a stored element. After 20 it looks
// for the next greater key, so erasing 20 itself does no harm, and with 30 gone it finds 25 and
// then 40.
TYPED_TEST(LockedCursor, ChangesBetweenSteps) {
    this->put({10, 20, 30, 40});
    auto& store = this->store();
    auto cursor = store.cursor();
    ASSERT_EQ(this->step(cursor), 10);
    ASSERT_EQ(this->step(cursor), 20);

    this->put({5, 15}); // behind the position: never seen
    this->put({25});    // ahead: seen
    ASSERT_EQ(store.erase(std::int64_t{30}), status_t::success_k); // the next key goes
    ASSERT_EQ(store.erase(std::int64_t{20}), status_t::success_k); // the position itself goes
    EXPECT_EQ(this->step(cursor), 25);
    EXPECT_EQ(this->step(cursor), 40);
    EXPECT_EQ(this->step(cursor), std::nullopt);
    EXPECT_TRUE(cursor.exhausted());

    // Both keys lie past 40, so a cursor that searched again would find them.
    this->put({50, 60});
    EXPECT_EQ(this->step(cursor), std::nullopt) << "a drained cursor stays drained";
    EXPECT_TRUE(cursor.exhausted());

    // Unlike a cursor obtained from the store, a default-constructed one counts as exhausted
    // before any step.
    typename TypeParam::ordered_cursor_t defaulted;
    EXPECT_TRUE(defaulted.exhausted());
}

TYPED_TEST(LockedCursor, ValuesAreReadAtEachStep) {
    using value_t = typename TypeParam::value_t;
    this->put({1, 2});
    auto& store = this->store();
    auto cursor = store.cursor();
    std::int64_t seen = 0;
    ASSERT_EQ(cursor.next([&](value_t const& element) { seen = element.mapped; }), status_t::success_k);
    EXPECT_EQ(seen, 10);
    // Key 2 changes after the cursor was opened but before it is reached. A cursor that had read
    // ahead would still report 20.
    ASSERT_EQ(store.upsert(value_t(std::int64_t{2}, std::int64_t{-2})), status_t::success_k);
    ASSERT_EQ(cursor.next([&](value_t const& element) { seen = element.mapped; }), status_t::success_k);
    EXPECT_EQ(seen, -2) << "a cursor is no snapshot";
}

} // namespace
