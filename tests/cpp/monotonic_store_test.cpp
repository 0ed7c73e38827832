// The monotonic engine's direct operations, a transaction's view of its own
// writes, the store's counters, and watches, over every form (hashed and
// ordered, sets and maps, integer and boxed keys). Staging, commits and
// rollbacks are in monotonic_store_staging_test.cpp, the ordered form's walks
// and window erases in monotonic_store_ordered_test.cpp. Every test checks the
// store's invariants as it goes and the allocator's live-block balance at the
// end.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/monotonic_store_fixture.hpp"
#include "tavrix/monotonic_store.hpp"

namespace {

using namespace zephlon::tavrix;
using namespace tavrix_test;

// Checks direct writes and counters, then a transaction's private view, then watches. A direct
// write is visible at once, while a transaction's writes become visible at its commit. A watch
// records the state of a key in the store; both stage() and commit() compare it with the present
// state and refuse with read_conflict_k if it changed. A live key's watch goes by that key's
// version, an absent key's also by the store's count of removals, which the long case table
// explores. A refused stage keeps the write set and a refused commit the staged versions, so the
// tests inspect both sides after a refusal.
TYPED_TEST_SUITE(MonotonicStore, tavrix_test::build_half_t<tavrix_test::monotonic_forms_t>,
                 tavrix_test::monotonic_form_names_t);

TYPED_TEST(MonotonicStore, DirectWritesPublishAtOnceInOneEntryPerKey) {
    using F = TypeParam;
    auto& store = this->store_;
    ASSERT_EQ(this->put(1, 10), status_t::success_k);
    ASSERT_EQ(this->put(2, 20), status_t::success_k);
    ASSERT_EQ(this->put(1, 11), status_t::success_k);
    EXPECT_EQ(this->read(1), this->written(1, 11));
    EXPECT_EQ(this->read(2), this->written(2, 20));
    EXPECT_TRUE(*store.contains(F::key(2)));
    EXPECT_FALSE(*store.contains(F::key(3)));
    this->expect_counts(2, 2, 0, __LINE__);
    for (auto const& chain : store.chains())
        EXPECT_EQ(chain.others, nullptr) << "a key written only directly holds one version";

    std::optional<std::int64_t> erased;
    bool missing = false;
    EXPECT_EQ(store.erase(F::key(2), [&](auto const& element) { erased = F::value_of(element); }),
              status_t::success_k);
    EXPECT_EQ(erased, this->written(2, 20)) << "the callback sees the element before it goes";
    EXPECT_EQ(store.erase(F::key(2), no_op<>(), [&] { missing = true; }),
              status_t::key_not_found_k);
    EXPECT_TRUE(missing);
    EXPECT_EQ(store.find(F::key(2)), status_t::key_not_found_k);
    this->expect_counts(1, 1, 0, __LINE__);
    EXPECT_EQ(store.chains().size(), 1u) << "a direct erase leaves no tombstone";

    std::optional<std::int64_t> existing;
    std::optional<std::int64_t> inserted;
    auto note_existing = [&](auto const& element) { existing = F::value_of(element); };
    auto note_inserted = [&](auto const& element) { inserted = F::value_of(element); };
    // The status is success_k whether or not the key existed; the callbacks tell the two cases
    // apart. With 11 stored under 1, the offered 99 is dropped and `existing` gets what was there.
    EXPECT_EQ(store.insert_if_missing(F::element(1, 99), note_inserted, note_existing),
              status_t::success_k);
    EXPECT_EQ(existing, this->written(1, 11));
    EXPECT_FALSE(inserted);
    EXPECT_EQ(this->read(1), this->written(1, 11)) << "an existing key keeps its value";
    // Emptied so that the value left from the first call cannot be taken for a callback of the
    // second. `inserted` is still empty, as checked above.
    existing.reset();
    EXPECT_EQ(store.insert_if_missing(F::element(3, 30), note_inserted, note_existing),
              status_t::success_k);
    EXPECT_EQ(inserted, this->written(3, 30));
    EXPECT_FALSE(existing);
    this->expect_counts(2, 2, 0, __LINE__);

    EXPECT_EQ(store.clear(), status_t::success_k);
    this->expect_counts(0, 0, 0, __LINE__);
    EXPECT_TRUE(this->contents().empty());
}

TYPED_TEST(MonotonicStore, MakeAndMoveKeepEverything) {
    using F = TypeParam;
    auto made = TestFixture::store_t::make();
    ASSERT_TRUE(made);
    typename TestFixture::store_t& store = *made;
    ASSERT_EQ(store.upsert(F::element(4, 40)), status_t::success_k);
    // `store` refers to the object inside `made`, which stays alive after the move, so the emptied
    // source can still be checked below.
    typename TestFixture::store_t moved(std::move(store));
    EXPECT_EQ(F::read(moved, 4), this->written(4, 40));
    EXPECT_EQ(moved.size(), 1u);
    // The one upsert drew one commit stamp, and the move carries the counter over with the
    // elements.
    EXPECT_EQ(moved.commits(), 1);
    EXPECT_TRUE(monotonic_store_is_valid(moved));
    EXPECT_TRUE(monotonic_store_is_valid(store)) << "the source is left empty and sound";
    EXPECT_EQ(store.size(), 0u);
}

TYPED_TEST(MonotonicStore, TransactionReadsItsOwnWrites) {
    using F = TypeParam;
    auto& store = this->store_;
    ASSERT_EQ(this->put(1, 10), status_t::success_k);
    auto transaction = this->open();
    ASSERT_EQ(this->put(transaction, 1, 11), status_t::success_k);
    ASSERT_EQ(this->put(transaction, 2, 20), status_t::success_k);
    EXPECT_EQ(F::read(transaction, 1), this->written(1, 11));
    EXPECT_EQ(F::read(transaction, 2), this->written(2, 20));
    EXPECT_TRUE(*transaction.contains(F::key(2)));
    EXPECT_EQ(this->read(1), this->written(1, 10)) << "private writes stay private";
    EXPECT_FALSE(this->read(2));
    EXPECT_EQ(F::contents(transaction),
              (numbers_t{{1, *this->written(1, 11)}, {2, *this->written(2, 20)}}));

    // Erasing a key the transaction inserted itself leaves a private tombstone.
    ASSERT_EQ(this->erase(transaction, 2), status_t::success_k);
    EXPECT_FALSE(F::read(transaction, 2));
    EXPECT_FALSE(*transaction.contains(F::key(2)));
    EXPECT_EQ(transaction.find(F::key(2)), status_t::key_not_found_k);
    EXPECT_EQ(this->erase(transaction, 2), status_t::key_not_found_k) << "already erased";
    // Erasing a key that is nowhere writes no tombstone. The counts after the commit show it: two
    // entries, the live 1 and the tombstone of 2, and none for 7.
    EXPECT_EQ(this->erase(transaction, 7), status_t::key_not_found_k) << "never there";
    EXPECT_TRUE(monotonic_transaction_is_valid(transaction));

    ASSERT_EQ(transaction.stage(), status_t::success_k);
    ASSERT_EQ(transaction.commit(), status_t::success_k);
    EXPECT_EQ(this->contents(), (numbers_t{{1, *this->written(1, 11)}}));
    // The key it inserted and erased is published as a tombstone.
    this->expect_counts(1, 2, 1, __LINE__);
    EXPECT_EQ(this->erase(2), status_t::key_not_found_k) << "a tombstone reads as absent";
    ASSERT_EQ(this->put(2, 21), status_t::success_k);
    this->expect_counts(2, 2, 0, __LINE__);
    EXPECT_EQ(store.size(), 2u);
}

TYPED_TEST(MonotonicStore, KeyWrittenTwiceHoldsOneVersion) {
    using F = TypeParam;
    auto transaction = this->open();
    ASSERT_EQ(this->put(transaction, 1, 10), status_t::success_k);
    ASSERT_EQ(this->put(transaction, 1, 11), status_t::success_k);
    // changes() holds one element for the key, the latest, while changed_identifiers() grows with
    // each write. Stage and rollback must therefore cope with a key listed twice and still place,
    // or bring back, a single version.
    EXPECT_EQ(transaction.changes().size(), 1u);
    EXPECT_EQ(transaction.changed_identifiers().size(), 2u) << "every write is listed";

    ASSERT_EQ(transaction.stage(), status_t::success_k);
    EXPECT_EQ(this->versions_of(1), 1u);
    EXPECT_TRUE(monotonic_transaction_is_valid(transaction));
    ASSERT_EQ(transaction.rollback(), status_t::success_k);
    EXPECT_EQ(transaction.changes().size(), 1u);
    EXPECT_EQ(F::read(transaction, 1), this->written(1, 11)) << "the second value came back, once";
    EXPECT_TRUE(this->store_.chains().empty()) << "rollback removed the new key's chain";
    EXPECT_TRUE(monotonic_transaction_is_valid(transaction));

    ASSERT_EQ(transaction.stage(), status_t::success_k);
    ASSERT_EQ(transaction.commit(), status_t::success_k);
    EXPECT_EQ(this->read(1), this->written(1, 11));
    EXPECT_EQ(this->versions_of(1), 1u);
    this->expect_counts(1, 1, 0, __LINE__);
}

// An explicit commit takes a stamp even with an empty write set. The transaction is then pending
// again and refuses both commit() and rollback(), and these refusals take no stamp.
TYPED_TEST(MonotonicStore, EmptyCommitDrawsExactlyOneStamp) {
    generation_t const stamps = this->store_.commits();
    auto transaction = this->open();
    ASSERT_EQ(transaction.stage(), status_t::success_k);
    ASSERT_EQ(transaction.commit(), status_t::success_k);
    EXPECT_EQ(this->store_.commits(), stamps + 1);
    EXPECT_TRUE(this->store_.chains().empty());
    EXPECT_EQ(transaction.commit(), status_t::operation_not_permitted_k)
        << "committed: pending again";
    EXPECT_EQ(transaction.rollback(), status_t::operation_not_permitted_k);
    EXPECT_EQ(this->store_.commits(), stamps + 1);
}

// The numbers given to expect_counts are live keys, entries and tombstones, so the first and the
// third add up to the second. Staged versions are in none of them.
TYPED_TEST(MonotonicStore, CountersFollowErasesTombstonesAndOverwrites) {
    for (std::int64_t key : {1, 2, 3})
        ASSERT_EQ(this->put(key, key * 10), status_t::success_k);
    this->expect_counts(3, 3, 0, __LINE__);
    this->bury(2);
    this->expect_counts(2, 3, 1, __LINE__);
    {
        auto transaction = this->open();
        ASSERT_EQ(this->erase(transaction, 3), status_t::success_k);
        ASSERT_EQ(this->put(transaction, 4, 40), status_t::success_k);
        ASSERT_EQ(this->put(transaction, 1, 11), status_t::success_k);
        ASSERT_EQ(transaction.stage(), status_t::success_k);
        this->expect_counts(2, 3, 1, __LINE__);
        ASSERT_EQ(transaction.commit(), status_t::success_k);
    }
    // 1 and 4 are live, 2 and 3 are tombstones. The overwrite of 1 changes no count, the erase
    // moves 3 from live to tombstone, and 4 adds an entry.
    this->expect_counts(2, 4, 2, __LINE__);
    // Writing over a tombstone makes the same entry live again: live keys rise from 2 to 3,
    // tombstones fall from 2 to 1, and entries stay at 4.
    ASSERT_EQ(this->put(2, 21), status_t::success_k);
    this->expect_counts(3, 4, 1, __LINE__);
    // A direct erase removes the entry itself, so entries fall from 4 to 3, unlike the
    // transaction's erase of 3 above.
    ASSERT_EQ(this->erase(1), status_t::success_k);
    this->expect_counts(2, 3, 1, __LINE__);
    EXPECT_EQ(this->erase(3), status_t::key_not_found_k);
    this->expect_counts(2, 3, 1, __LINE__);
    // The first write revives the tombstone of 3; the second overwrites a live value, which moves
    // no count.
    ASSERT_EQ(this->put(3, 31), status_t::success_k);
    ASSERT_EQ(this->put(3, 32), status_t::success_k);
    this->expect_counts(3, 3, 0, __LINE__);
    EXPECT_EQ(this->contents(), (numbers_t{{2, *this->written(2, 21)},
                                           {3, *this->written(3, 32)},
                                           {4, *this->written(4, 40)}}));
    ASSERT_EQ(this->store_.clear(), status_t::success_k);
    this->expect_counts(0, 0, 0, __LINE__);
}

// What happens to watched key 5 between the watch and the stage, and whether
// the stage must then refuse.
template <typename Fixture>
struct watch_case_t {
    char const* what;
    // Decides whether 5 is committed before the watch, and so whether the watch is on a live or an
    // absent key.
    bool present_before;
    // std::function lets lambdas with and without captures share one table. A failed ASSERT inside
    // ends that lambda alone, and the case goes on.
    std::function<void(Fixture&)> meanwhile;
    bool conflicts;
};

TYPED_TEST(MonotonicStore, WatchesRefuseStagingWhenTheWatchedKeyChanged) {
    using F = TypeParam;
    using fixture_t = TestFixture;
    using txn_t = typename fixture_t::transaction_t;
    // Runs `write` in a second transaction and commits it, so that the change arrives through
    // stage and commit and not as a direct write. Some cases capture this lambda by reference, so
    // it must outlive the table.
    auto other_commits = [](fixture_t& self, auto&& write) {
        txn_t other = self.open();
        write(other);
        ASSERT_EQ(other.stage(), status_t::success_k);
        ASSERT_EQ(other.commit(), status_t::success_k);
    };
    std::vector<watch_case_t<fixture_t>> const cases{
        {"absent key left alone", false, [](fixture_t&) {}, false},
        {"absent key inserted", false,
         [](fixture_t& self) { ASSERT_EQ(self.put(5, 50), status_t::success_k); }, true},
        // A key that came and went leaves nothing to tell by but the store's
        // removal count: a read-modify-write built on the watch would
        // otherwise commit over the value it saw.
        {"absent key inserted and erased again", false,
         [](fixture_t& self) {
             ASSERT_EQ(self.put(5, 50), status_t::success_k);
             ASSERT_EQ(self.erase(5), status_t::success_k);
         },
         true},
        {"absent key inserted and cleared again", false,
         [](fixture_t& self) {
             // The live 5 makes this clear() count as a removal; the later case that clears an
             // empty store removes nothing and is not refused.
             ASSERT_EQ(self.put(5, 50), status_t::success_k);
             ASSERT_EQ(self.store_.clear(), status_t::success_k);
         },
         true},
        {"absent key inserted, then erased by a transaction", false,
         [&](fixture_t& self) {
             ASSERT_EQ(self.put(5, 50), status_t::success_k);
             // The erase commits a tombstone, yet it turns a visible key absent and so counts as a
             // removal.
             other_commits(self, [](txn_t& other) {
                 ASSERT_EQ(fixture_t::erase(other, 5), status_t::success_k);
             });
         },
         true},
        {"absent key inserted, then popped or erased by a window", false,
         [](fixture_t& self) {
             ASSERT_EQ(self.put(5, 50), status_t::success_k);
             if constexpr (F::ordered_k) {
                 // The pop and the window erase each take 5 away, with a write between them to
                 // give the window [4, 6) something to erase. 5 is the one live key in the store,
                 // so pop_smallest() takes it; 9 is still private to the watching transaction.
                 ASSERT_EQ(self.store_.pop_smallest(), status_t::success_k);
                 ASSERT_EQ(self.put(5, 50), status_t::success_k);
                 ASSERT_EQ(self.store_.erase_range(F::key(4), F::key(6)), status_t::success_k);
                 ASSERT_EQ(self.read(5), std::nullopt);
             } else {
                 ASSERT_EQ(self.erase(5), status_t::success_k);
             }
         },
         true},
        // The price of the removal count: an absent key's watch cannot tell
        // which key was removed. A live key's watch goes by its own version.
        {"absent key watched, another key erased", false,
         [](fixture_t& self) {
             ASSERT_EQ(self.put(6, 60), status_t::success_k);
             ASSERT_EQ(self.erase(6), status_t::success_k);
         },
         true},
        {"absent key watched, an absent key cleared away", false,
         [](fixture_t& self) { ASSERT_EQ(self.store_.clear(), status_t::success_k); }, false},
        {"absent key committed as a tombstone", false,
         [&](fixture_t& self) {
             other_commits(self, [](txn_t& other) {
                 // 5 is inserted and erased within one transaction, so no reader ever sees it
                 // live. The commit publishes a tombstone for a key that was absent already, which
                 // removes nothing, and the watch still holds.
                 ASSERT_EQ(fixture_t::put(other, 5, 50), status_t::success_k);
                 ASSERT_EQ(fixture_t::erase(other, 5), status_t::success_k);
             });
         },
         false},
        {"absent key staged but not committed by another transaction", false,
         [](fixture_t& self) {
             // Kept in `other_` so that it is still staged when the watching transaction stages; a
             // local would have withdrawn it at the end of the lambda.
             self.other_.emplace(self.open());
             ASSERT_EQ(fixture_t::put(*self.other_, 5, 50), status_t::success_k);
             ASSERT_EQ(self.other_->stage(), status_t::success_k);
         },
         false},
        {"present key left alone", true, [](fixture_t&) {}, false},
        {"present key overwritten with an equal value", true,
         [](fixture_t& self) { ASSERT_EQ(self.put(5, 50), status_t::success_k); }, true},
        {"present key erased", true,
         [](fixture_t& self) { ASSERT_EQ(self.erase(5), status_t::success_k); }, true},
        {"present key erased and written back", true,
         [](fixture_t& self) {
             // The value written back equals the first, but it is a new version, and a live key's
             // watch compares versions, not values.
             ASSERT_EQ(self.erase(5), status_t::success_k);
             ASSERT_EQ(self.put(5, 50), status_t::success_k);
         },
         true},
        {"present key erased by a transaction", true,
         [&](fixture_t& self) {
             other_commits(self, [](txn_t& other) {
                 ASSERT_EQ(fixture_t::erase(other, 5), status_t::success_k);
             });
         },
         true},
        {"another key written", true,
         [](fixture_t& self) { ASSERT_EQ(self.put(6, 60), status_t::success_k); }, false},
        {"another key erased", true,
         [](fixture_t& self) {
             ASSERT_EQ(self.put(6, 60), status_t::success_k);
             ASSERT_EQ(self.erase(6), status_t::success_k);
         },
         false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        // One case leaves a staged version in `other_`, and clear() is refused while one exists,
        // so the reset comes first. Clearing before the watch is taken also keeps these removals
        // out of the comparison.
        this->other_.reset();
        ASSERT_EQ(this->store_.clear(), status_t::success_k);
        if (c.present_before) {
            ASSERT_EQ(this->put(5, 50), status_t::success_k);
        }
        txn_t transaction = this->open();
        // Gives the stage something to place, so that a refusal can be checked for a write set
        // that is kept and for no chain made for 9.
        ASSERT_EQ(this->put(transaction, 9, 90), status_t::success_k);
        ASSERT_EQ(this->watch(transaction, 5), status_t::success_k);
        c.meanwhile(*this);
        numbers_t const before = this->contents();
        std::size_t const chains_before = this->store_.chains().size();
        status_t const staged = transaction.stage();
        EXPECT_TRUE(monotonic_store_is_valid(this->store_));
        EXPECT_TRUE(monotonic_transaction_is_valid(transaction));
        if (!c.conflicts) {
            EXPECT_EQ(staged, status_t::success_k);
            // The transaction goes out of scope here while still staged; its destruction withdraws
            // the version of 9, which lets the next round clear the store.
            continue;
        }
        EXPECT_EQ(staged, status_t::read_conflict_k);
        EXPECT_EQ(transaction.staging(), staging_t::pending_k);
        EXPECT_EQ(this->contents(), before) << "a refused stage changes nothing";
        EXPECT_EQ(F::read(transaction, 9), this->written(9, 90)) << "and keeps the write set";
        EXPECT_EQ(this->store_.chains().size(), chains_before) << "no placeholder is left behind";
    }
}

TYPED_TEST(MonotonicStore, WatchSeesTheStoreNotTheOwnWrites) {
    ASSERT_EQ(this->put(5, 50), status_t::success_k);
    auto transaction = this->open();
    ASSERT_EQ(this->watch(transaction, 5), status_t::success_k);
    ASSERT_EQ(this->put(transaction, 5, 51), status_t::success_k);
    ASSERT_EQ(this->watch(transaction, 5), status_t::success_k)
        << "watched again after its own write";
    EXPECT_EQ(transaction.watches().size(), 2u);
    // Both watches recorded the committed version of 5. Had the second one taken the private 51,
    // the two would differ.
    EXPECT_EQ(transaction.watches()[0].watch, transaction.watches()[1].watch);
    EXPECT_EQ(transaction.stage(), status_t::success_k) << "its own staged version is invisible";
    EXPECT_EQ(transaction.commit(), status_t::success_k);
    EXPECT_EQ(this->read(5), this->written(5, 51));
}

// Between stage and commit, too: the lost update of a read-modify-write
// whose read found the key absent.
TYPED_TEST(MonotonicStore, CommitSeesAWatchedKeyThatCameAndWent) {
    auto transaction = this->open();
    ASSERT_EQ(this->watch(transaction, 5), status_t::success_k);
    ASSERT_EQ(this->put(transaction, 5, 51), status_t::success_k);
    // Passes, as nothing has happened to 5 yet. The direct put and erase that follow leave no
    // visible version of 5, so the commit has to tell by the removal count.
    ASSERT_EQ(transaction.stage(), status_t::success_k);
    ASSERT_EQ(this->put(5, 50), status_t::success_k);
    ASSERT_EQ(this->erase(5), status_t::success_k);
    EXPECT_EQ(transaction.commit(), status_t::read_conflict_k);
    EXPECT_EQ(transaction.staging(), staging_t::staged_k);
    EXPECT_EQ(this->read(5), std::nullopt);
    // The refused commit left the version of 5 staged; reset() withdraws it.
    transaction.reset();
    EXPECT_TRUE(monotonic_store_is_valid(this->store_));
}

TYPED_TEST(MonotonicStore, CommitRefusedByAWatchLeavesTheTransactionStaged) {
    // Written once, outside the loop. In the second round 5 already holds 51, and writing 51 again
    // still conflicts, since a write makes a new version even for an equal value.
    ASSERT_EQ(this->put(5, 50), status_t::success_k);
    for (bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "then destroyed" : "then reset");
        std::optional<typename TestFixture::transaction_t> transaction(this->open());
        ASSERT_EQ(this->watch(*transaction, 5), status_t::success_k);
        ASSERT_EQ(this->put(*transaction, 6, 60), status_t::success_k);
        ASSERT_EQ(transaction->stage(), status_t::success_k);
        ASSERT_EQ(this->put(5, 51), status_t::success_k);
        EXPECT_EQ(transaction->commit(), status_t::read_conflict_k);
        EXPECT_EQ(transaction->staging(), staging_t::staged_k);
        EXPECT_TRUE(monotonic_transaction_is_valid(*transaction));
        EXPECT_EQ(this->store_.clear(), status_t::operation_not_permitted_k);
        EXPECT_EQ(this->read(5), this->written(5, 51));
        // The dot resets the optional and so destroys the transaction; the arrow calls the
        // transaction's own reset(). Both must withdraw the staged 6.
        if (destroy)
            transaction.reset();
        else
            transaction->reset();
        EXPECT_TRUE(monotonic_store_is_valid(this->store_));
        EXPECT_FALSE(this->read(6));
        EXPECT_EQ(this->store_.chains().size(), 1u) << "the staged version of 6 is withdrawn";
    }
    EXPECT_EQ(this->store_.clear(), status_t::success_k);
}

} // namespace
