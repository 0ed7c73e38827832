// The monotonic engine's staging, commits and rollbacks of transactions,
// beside one another and beside direct writes, and batches, over every form
// (hashed and ordered, sets and maps, integer and boxed keys). Every test
// checks the store's invariants as it goes and the allocator's live-block
// balance at the end.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/monotonic_store_fixture.hpp"
#include "tavrix/monotonic_store.hpp"

namespace {

using namespace zephlon::tavrix;
using namespace tavrix_test;

// Follows transactions through stage, commit, rollback and moves. Writes start in a private write
// set; stage() places them in the store's chains as versions that readers do not see, commit()
// makes them visible and retires the versions they replace, and rollback() takes them out and
// gives the write set back. A chain has a head and perhaps other versions behind it, so the tests
// count versions and chains beside live keys and tombstones to catch leftovers. After a commit or
// a rollback the transaction is pending again and can take new writes.
TYPED_TEST_SUITE(MonotonicStore, tavrix_test::build_half_t<tavrix_test::monotonic_forms_t>,
                 tavrix_test::monotonic_form_names_t);

TYPED_TEST(MonotonicStore, StagedVersionsStayInvisibleAndClosedToWrites) {
    using F = TypeParam;
    ASSERT_EQ(this->put(1, 10), status_t::success_k);
    ASSERT_EQ(this->put(3, 30), status_t::success_k);
    auto transaction = this->open();
    ASSERT_EQ(this->put(transaction, 1, 11), status_t::success_k);
    ASSERT_EQ(this->put(transaction, 2, 20), status_t::success_k);
    ASSERT_EQ(this->erase(transaction, 3), status_t::success_k);
    ASSERT_EQ(transaction.stage(), status_t::success_k);
    EXPECT_TRUE(monotonic_transaction_is_valid(transaction));
    EXPECT_EQ(transaction.stage(), status_t::operation_not_permitted_k);

    numbers_t const committed{{1, *this->written(1, 10)}, {3, *this->written(3, 30)}};
    EXPECT_EQ(this->contents(), committed) << "other readers see only committed state";
    EXPECT_EQ(this->store_.size(), 2u);
    auto reader = this->open();
    EXPECT_EQ(F::contents(reader), committed) << "so do other transactions";
    EXPECT_EQ(F::contents(transaction), committed) << "and the staged transaction itself";
    // Staging moved the write of 2 out of the private set into the store, where it is invisible,
    // so the transaction no longer reads its own value.
    EXPECT_FALSE(F::read(transaction, 2));

    // Reads and watches stay open; writes are refused and change nothing.
    EXPECT_EQ(this->watch(transaction, 1), status_t::success_k);
    std::size_t const listed = transaction.changed_identifiers().size();
    auto element = F::element(4, 40);
    // std::move is only a cast, so the refused upsert decides what is left in `element`; the next
    // check needs its key to be intact.
    EXPECT_EQ(transaction.upsert(std::move(element)), status_t::operation_not_permitted_k);
    EXPECT_EQ(F::key_of(element), 4) << "a refused element is handed back";
    EXPECT_EQ(this->erase(transaction, 1), status_t::operation_not_permitted_k);
    // The window erases belong to the ordered form, and if constexpr keeps these calls from being
    // instantiated for the hashed ones.
    if constexpr (F::ordered_k) {
        EXPECT_EQ(transaction.erase_range(F::key(0), F::key(9)),
                  status_t::operation_not_permitted_k);
        EXPECT_EQ(transaction.erase_from(F::key(0)), status_t::operation_not_permitted_k);
        EXPECT_EQ(transaction.erase_up_to(F::key(9)), status_t::operation_not_permitted_k);
    }
    EXPECT_EQ(transaction.changed_identifiers().size(), listed);
    EXPECT_TRUE(transaction.changes().empty());
    EXPECT_TRUE(monotonic_transaction_is_valid(transaction));

    // The transaction still has to find its staged versions in the store to commit them, so
    // clear() is refused until the commit below.
    EXPECT_EQ(this->store_.clear(), status_t::operation_not_permitted_k);
    EXPECT_EQ(this->contents(), committed);
    ASSERT_EQ(transaction.commit(), status_t::success_k);
    EXPECT_EQ(this->contents(),
              (numbers_t{{1, *this->written(1, 11)}, {2, *this->written(2, 20)}}));
    EXPECT_EQ(this->store_.clear(), status_t::success_k) << "nothing staged any more";
}

TYPED_TEST(MonotonicStore, CommittedTransactionWritesAgainWithoutReset) {
    auto transaction = this->open();
    ASSERT_EQ(this->put(transaction, 1, 10), status_t::success_k);
    ASSERT_EQ(this->put(transaction, 2, 20), status_t::success_k);
    ASSERT_EQ(transaction.stage(), status_t::success_k);
    ASSERT_EQ(transaction.commit(), status_t::success_k);
    // Read after the first commit, to compare with the value after the second: the transaction
    // must go on under a new generation once its writes are published.
    generation_t const first = transaction.generation();

    ASSERT_EQ(this->put(2, 21), status_t::success_k) << "someone else overwrites 2";
    // Only 1 and 3 are in the write set now. Key 2 from the first round must not be staged again,
    // or the commit would put 20 back over the direct 21.
    ASSERT_EQ(this->put(transaction, 1, 11), status_t::success_k);
    ASSERT_EQ(this->put(transaction, 3, 30), status_t::success_k);
    EXPECT_TRUE(monotonic_transaction_is_valid(transaction));
    ASSERT_EQ(transaction.stage(), status_t::success_k);
    EXPECT_EQ(this->read(1), this->written(1, 10))
        << "the published version is not touched by the stage";
    // Still two live keys: neither the staged overwrite of 1 nor the staged new key 3 counts
    // before the commit.
    this->expect_counts(2, 2, 0, __LINE__);
    ASSERT_EQ(transaction.commit(), status_t::success_k);
    EXPECT_NE(transaction.generation(), first);
    EXPECT_EQ(this->contents(), (numbers_t{{1, *this->written(1, 11)},
                                           {2, *this->written(2, 21)},
                                           {3, *this->written(3, 30)}}))
        << "exactly the new writes are published, and nothing is lost";
    this->expect_counts(3, 3, 0, __LINE__);
    EXPECT_EQ(this->versions_of(1), 1u);
}

TYPED_TEST(MonotonicStore, RollbackBringsTheWritesBack) {
    using F = TypeParam;
    ASSERT_EQ(this->put(1, 10), status_t::success_k);
    ASSERT_EQ(this->put(3, 30), status_t::success_k);
    auto transaction = this->open();
    ASSERT_EQ(this->put(transaction, 1, 11), status_t::success_k);
    ASSERT_EQ(this->put(transaction, 5, 50), status_t::success_k);
    ASSERT_EQ(this->erase(transaction, 3), status_t::success_k);
    numbers_t const view = F::contents(transaction);
    ASSERT_EQ(transaction.stage(), status_t::success_k);
    // Chains 1 and 3 were there already and staging 5 adds the third. The staged erase of 3 goes
    // into the existing chain of 3.
    EXPECT_EQ(this->store_.chains().size(), 3u) << "the new key has its chain";
    generation_t const staged_as = transaction.generation();

    ASSERT_EQ(transaction.rollback(), status_t::success_k);
    EXPECT_NE(transaction.generation(), staged_as);
    EXPECT_EQ(transaction.staging(), staging_t::pending_k);
    EXPECT_EQ(this->store_.chains().size(), 2u) << "and loses it again";
    EXPECT_EQ(F::contents(transaction), view);
    EXPECT_TRUE(monotonic_transaction_is_valid(transaction));
    EXPECT_TRUE(monotonic_store_is_valid(this->store_));
    // Allowed because the rollback left nothing staged. The store is emptied and refilled under
    // the pending write set, so the second stage has to work on chains that are not those of the
    // first.
    EXPECT_EQ(this->store_.clear(), status_t::success_k);
    ASSERT_EQ(this->put(1, 10), status_t::success_k);
    ASSERT_EQ(this->put(3, 30), status_t::success_k);

    ASSERT_EQ(transaction.stage(), status_t::success_k);
    ASSERT_EQ(transaction.commit(), status_t::success_k);
    EXPECT_EQ(this->contents(), view);
    // 1 and 5 are live, and the erase of 3 is published as a tombstone: two live keys, three
    // entries, one tombstone.
    this->expect_counts(2, 3, 1, __LINE__);
}

TYPED_TEST(MonotonicStore, MovedTransactionsTakeTheirStagedVersionsAlong) {
    auto first = this->open();
    auto second = this->open();
    ASSERT_EQ(this->put(first, 1, 10), status_t::success_k);
    ASSERT_EQ(this->put(second, 2, 20), status_t::success_k);
    ASSERT_EQ(first.stage(), status_t::success_k);
    ASSERT_EQ(second.stage(), status_t::success_k);
    // The assignment has two duties: withdraw what `first` had staged, since no transaction would
    // be left to commit it, and take over the staged version of 2.
    first = std::move(second);
    EXPECT_EQ(this->versions_of(1), 0u)
        << "the overwritten transaction withdrew its staged version";
    EXPECT_EQ(second.store(), nullptr);
    EXPECT_EQ(first.staging(), staging_t::staged_k);
    EXPECT_TRUE(monotonic_transaction_is_valid(first));
    auto third(std::move(first));
    ASSERT_EQ(third.commit(), status_t::success_k);
    EXPECT_EQ(this->contents(), (numbers_t{{2, *this->written(2, 20)}}));
    this->expect_counts(1, 1, 0, __LINE__);
}

TYPED_TEST(MonotonicStore, TwoTransactionsStagingOneKeyPublishInCommitOrder) {
    ASSERT_EQ(this->put(1, 10), status_t::success_k);
    auto first = this->open();
    auto second = this->open();
    ASSERT_EQ(this->put(first, 1, 11), status_t::success_k);
    ASSERT_EQ(this->put(second, 1, 12), status_t::success_k);
    ASSERT_EQ(first.stage(), status_t::success_k);
    ASSERT_EQ(second.stage(), status_t::success_k);
    // The committed 10 and the staged 11 and 12 share one chain. Each commit retires the visible
    // version and leaves a version staged by someone else alone: three versions, then two, then
    // one.
    EXPECT_EQ(this->versions_of(1), 3u);
    ASSERT_EQ(first.commit(), status_t::success_k);
    EXPECT_EQ(this->read(1), this->written(1, 11));
    EXPECT_EQ(this->versions_of(1), 2u) << "the previous committed version is retired";
    EXPECT_TRUE(monotonic_transaction_is_valid(second));
    // No watch was set, so the second commit is not refused and simply replaces 11 with 12.
    ASSERT_EQ(second.commit(), status_t::success_k);
    EXPECT_EQ(this->read(1), this->written(1, 12));
    EXPECT_EQ(this->versions_of(1), 1u);
    this->expect_counts(1, 1, 0, __LINE__);
}

TYPED_TEST(MonotonicStore, DirectWritesBesideAStagedVersion) {
    auto transaction = this->open();
    ASSERT_EQ(this->put(transaction, 7, 70), status_t::success_k);
    ASSERT_EQ(transaction.stage(), status_t::success_k);
    this->expect_counts(0, 0, 0, __LINE__);

    ASSERT_EQ(this->put(7, 71), status_t::success_k);
    EXPECT_EQ(this->versions_of(7), 2u) << "the direct write goes behind the staged head";
    EXPECT_EQ(this->read(7), this->written(7, 71));
    this->expect_counts(1, 1, 0, __LINE__);

    ASSERT_EQ(this->erase(7), status_t::success_k);
    EXPECT_EQ(this->versions_of(7), 1u) << "only the visible version is retired";
    this->expect_counts(0, 0, 0, __LINE__);
    EXPECT_TRUE(monotonic_transaction_is_valid(transaction));

    // The staged 70 was written before 72 but is committed after it, and the order of commits
    // decides which one is read.
    ASSERT_EQ(this->put(7, 72), status_t::success_k);
    ASSERT_EQ(transaction.commit(), status_t::success_k);
    EXPECT_EQ(this->read(7), this->written(7, 70)) << "the commit retires the direct write";
    EXPECT_EQ(this->versions_of(7), 1u);
    this->expect_counts(1, 1, 0, __LINE__);
}

TYPED_TEST(MonotonicStore, BatchLandsAsOneUnit) {
    using F = TypeParam;
    ASSERT_EQ(this->put(2, 20), status_t::success_k);
    generation_t const generations = this->store_.generation();
    generation_t const stamps = this->store_.commits();
    std::vector<typename F::element_t> nothing;
    EXPECT_EQ(this->store_.upsert(nothing.begin(), nothing.end()), status_t::success_k);
    EXPECT_EQ(this->store_.generation(), generations) << "an empty batch opens no transaction";
    EXPECT_EQ(this->store_.commits(), stamps);

    std::vector<typename F::element_t> batch;
    // Key 1 comes twice and 2 is already committed, so the batch covers a repeat, an overwrite and
    // a new key. The first pair names the type for the braced ones after it.
    for (auto [key, value] : {std::pair{1, 10}, {2, 21}, {3, 30}, {1, 11}})
        batch.push_back(F::element(key, value));
    ASSERT_EQ(this->store_.upsert(batch.begin(), batch.end()), status_t::success_k);
    EXPECT_EQ(this->store_.commits(), stamps + 1) << "one stamp for the whole batch";
    EXPECT_EQ(this->contents(), (numbers_t{{1, *this->written(1, 11)},
                                           {2, *this->written(2, 21)},
                                           {3, *this->written(3, 30)}}))
        << "a repeated key keeps its last value";
    std::optional<generation_t> writer;
    for (auto const& chain : this->store_.chains()) {
        // Nothing may stand behind a head: the old version of 2 and the first value of 1 must both
        // be gone.
        EXPECT_EQ(chain.others, nullptr);
        // The first chain sets `writer`; each later chain must carry the same generation.
        EXPECT_TRUE(!writer || *writer == chain.head.generation())
            << "one writer for the whole batch";
        writer = chain.head.generation();
    }
    this->expect_counts(3, 3, 0, __LINE__);
}

} // namespace
