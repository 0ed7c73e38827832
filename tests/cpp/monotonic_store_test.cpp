// The monotonic engine's direct operations and transactions over every form
// (hashed and ordered, sets and maps, integer and boxed keys), and the
// ordered form's walks and window erases. Every test checks the store's
// invariants as it goes and the allocator's live-block balance at the end.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/monotonic_forms.hpp"
#include "support/monotonic_store_validator.hpp"
#include "support/test_support.hpp"
#include "tavrix/monotonic_store.hpp"

namespace {

using namespace zephlon::tavrix;
using tavrix_test::live_blocks_balance_t;
using tavrix_test::monotonic_store_is_valid;
using tavrix_test::monotonic_transaction_is_valid;
using numbers_t = std::map<std::int64_t, std::int64_t>;
using keys_t = std::vector<std::int64_t>;

template <typename Form>
class MonotonicStore : public ::testing::Test {
  public:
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
                count += tavrix_test::monotonic_detail::versions_of(chain).size();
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

TYPED_TEST_SUITE(MonotonicStore, tavrix_test::monotonic_forms_t,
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
    EXPECT_EQ(store.insert_if_missing(F::element(1, 99), note_inserted, note_existing),
              status_t::success_k);
    EXPECT_EQ(existing, this->written(1, 11));
    EXPECT_FALSE(inserted);
    EXPECT_EQ(this->read(1), this->written(1, 11)) << "an existing key keeps its value";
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
    typename TestFixture::store_t moved(std::move(store));
    EXPECT_EQ(F::read(moved, 4), this->written(4, 40));
    EXPECT_EQ(moved.size(), 1u);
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
    this->expect_counts(2, 4, 2, __LINE__);
    ASSERT_EQ(this->put(2, 21), status_t::success_k);
    this->expect_counts(3, 4, 1, __LINE__);
    ASSERT_EQ(this->erase(1), status_t::success_k);
    this->expect_counts(2, 3, 1, __LINE__);
    EXPECT_EQ(this->erase(3), status_t::key_not_found_k);
    this->expect_counts(2, 3, 1, __LINE__);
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
    bool present_before;
    std::function<void(Fixture&)> meanwhile;
    bool conflicts;
};

TYPED_TEST(MonotonicStore, WatchesRefuseStagingWhenTheWatchedKeyChanged) {
    using F = TypeParam;
    using fixture_t = TestFixture;
    using txn_t = typename fixture_t::transaction_t;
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
             ASSERT_EQ(self.put(5, 50), status_t::success_k);
             ASSERT_EQ(self.store_.clear(), status_t::success_k);
         },
         true},
        {"absent key inserted, then erased by a transaction", false,
         [&](fixture_t& self) {
             ASSERT_EQ(self.put(5, 50), status_t::success_k);
             other_commits(self, [](txn_t& other) {
                 ASSERT_EQ(fixture_t::erase(other, 5), status_t::success_k);
             });
         },
         true},
        {"absent key inserted, then popped or erased by a window", false,
         [](fixture_t& self) {
             ASSERT_EQ(self.put(5, 50), status_t::success_k);
             if constexpr (F::ordered_k) {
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
                 ASSERT_EQ(fixture_t::put(other, 5, 50), status_t::success_k);
                 ASSERT_EQ(fixture_t::erase(other, 5), status_t::success_k);
             });
         },
         false},
        {"absent key staged but not committed by another transaction", false,
         [](fixture_t& self) {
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
        this->other_.reset();
        ASSERT_EQ(this->store_.clear(), status_t::success_k);
        if (c.present_before) {
            ASSERT_EQ(this->put(5, 50), status_t::success_k);
        }
        txn_t transaction = this->open();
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
    ASSERT_EQ(transaction.stage(), status_t::success_k);
    ASSERT_EQ(this->put(5, 50), status_t::success_k);
    ASSERT_EQ(this->erase(5), status_t::success_k);
    EXPECT_EQ(transaction.commit(), status_t::read_conflict_k);
    EXPECT_EQ(transaction.staging(), staging_t::staged_k);
    EXPECT_EQ(this->read(5), std::nullopt);
    transaction.reset();
    EXPECT_TRUE(monotonic_store_is_valid(this->store_));
}

TYPED_TEST(MonotonicStore, CommitRefusedByAWatchLeavesTheTransactionStaged) {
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
    EXPECT_FALSE(F::read(transaction, 2));

    // Reads and watches stay open; writes are refused and change nothing.
    EXPECT_EQ(this->watch(transaction, 1), status_t::success_k);
    std::size_t const listed = transaction.changed_identifiers().size();
    auto element = F::element(4, 40);
    EXPECT_EQ(transaction.upsert(std::move(element)), status_t::operation_not_permitted_k);
    EXPECT_EQ(F::key_of(element), 4) << "a refused element is handed back";
    EXPECT_EQ(this->erase(transaction, 1), status_t::operation_not_permitted_k);
    if constexpr (F::ordered_k) {
        EXPECT_EQ(transaction.erase_range(F::key(0), F::key(9)),
                  status_t::operation_not_permitted_k);
        EXPECT_EQ(transaction.erase_from(F::key(0)), status_t::operation_not_permitted_k);
        EXPECT_EQ(transaction.erase_up_to(F::key(9)), status_t::operation_not_permitted_k);
    }
    EXPECT_EQ(transaction.changed_identifiers().size(), listed);
    EXPECT_TRUE(transaction.changes().empty());
    EXPECT_TRUE(monotonic_transaction_is_valid(transaction));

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
    generation_t const first = transaction.generation();

    ASSERT_EQ(this->put(2, 21), status_t::success_k) << "someone else overwrites 2";
    ASSERT_EQ(this->put(transaction, 1, 11), status_t::success_k);
    ASSERT_EQ(this->put(transaction, 3, 30), status_t::success_k);
    EXPECT_TRUE(monotonic_transaction_is_valid(transaction));
    ASSERT_EQ(transaction.stage(), status_t::success_k);
    EXPECT_EQ(this->read(1), this->written(1, 10))
        << "the published version is not touched by the stage";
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
    EXPECT_EQ(this->store_.chains().size(), 3u) << "the new key has its chain";
    generation_t const staged_as = transaction.generation();

    ASSERT_EQ(transaction.rollback(), status_t::success_k);
    EXPECT_NE(transaction.generation(), staged_as);
    EXPECT_EQ(transaction.staging(), staging_t::pending_k);
    EXPECT_EQ(this->store_.chains().size(), 2u) << "and loses it again";
    EXPECT_EQ(F::contents(transaction), view);
    EXPECT_TRUE(monotonic_transaction_is_valid(transaction));
    EXPECT_TRUE(monotonic_store_is_valid(this->store_));
    EXPECT_EQ(this->store_.clear(), status_t::success_k);
    ASSERT_EQ(this->put(1, 10), status_t::success_k);
    ASSERT_EQ(this->put(3, 30), status_t::success_k);

    ASSERT_EQ(transaction.stage(), status_t::success_k);
    ASSERT_EQ(transaction.commit(), status_t::success_k);
    EXPECT_EQ(this->contents(), view);
    this->expect_counts(2, 3, 1, __LINE__);
}

TYPED_TEST(MonotonicStore, MovedTransactionsTakeTheirStagedVersionsAlong) {
    auto first = this->open();
    auto second = this->open();
    ASSERT_EQ(this->put(first, 1, 10), status_t::success_k);
    ASSERT_EQ(this->put(second, 2, 20), status_t::success_k);
    ASSERT_EQ(first.stage(), status_t::success_k);
    ASSERT_EQ(second.stage(), status_t::success_k);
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
    EXPECT_EQ(this->versions_of(1), 3u);
    ASSERT_EQ(first.commit(), status_t::success_k);
    EXPECT_EQ(this->read(1), this->written(1, 11));
    EXPECT_EQ(this->versions_of(1), 2u) << "the previous committed version is retired";
    EXPECT_TRUE(monotonic_transaction_is_valid(second));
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
        EXPECT_EQ(chain.others, nullptr);
        EXPECT_TRUE(!writer || *writer == chain.head.generation())
            << "one writer for the whole batch";
        writer = chain.head.generation();
    }
    this->expect_counts(3, 3, 0, __LINE__);
}

/* ---------------------------------------------------------------------------
 * The ordered form.
 * ------------------------------------------------------------------------- */

template <typename Form>
class MonotonicOrderedStore : public MonotonicStore<Form> {
  public:
    // Key 3 a committed tombstone, 4 staged only (by `other_`), 5 and 8 live.
    void lay_out_mixed_keys() {
        ASSERT_EQ(this->put(3, 30), status_t::success_k);
        ASSERT_EQ(this->put(5, 50), status_t::success_k);
        ASSERT_EQ(this->put(8, 80), status_t::success_k);
        this->bury(3);
        this->other_.emplace(this->open());
        ASSERT_EQ(this->put(*this->other_, 4, 40), status_t::success_k);
        ASSERT_EQ(this->other_->stage(), status_t::success_k);
    }

    template <typename Lookup>
    std::optional<std::int64_t> key_found(Lookup&& lookup) {
        std::optional<std::int64_t> found;
        bool missing = false;
        status_t const status = lookup([&](auto const& element) { found = Form::key_of(element); },
                                       [&] { missing = true; });
        EXPECT_NE(found.has_value(), missing) << "exactly one callback runs";
        last_status_ = status;
        return found;
    }

    status_t last_status_ = status_t::unknown_k;
};

TYPED_TEST_SUITE(MonotonicOrderedStore, tavrix_test::ordered_monotonic_forms_t,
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
    EXPECT_EQ(this->last_status_, status_t::key_not_found_k);
    EXPECT_EQ(this->key_found(lower_bound(9)), std::nullopt);

    // What a cursor step reads in one descent: the first readable key at or
    // after the bound and, when asked for, the readable key after it.
    auto pair_from = [&](std::int64_t key, bool go_on) {
        keys_t seen;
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
    EXPECT_EQ(pair_from(6, true), (keys_t{8}));
    EXPECT_EQ(pair_from(9, true), keys_t{});

    auto pop = [&](auto&&... callbacks) { return store.pop_smallest(callbacks...); };
    EXPECT_EQ(this->key_found(pop), 5);
    EXPECT_EQ(this->key_found(pop), 8);
    EXPECT_EQ(this->key_found(pop), std::nullopt);
    EXPECT_EQ(this->last_status_, status_t::key_not_found_k);
    EXPECT_EQ(this->key_found(smallest), std::nullopt);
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

template <typename Target, typename Form, typename Callback>
status_t erase_window(Target& target, window_t const& window, Callback&& callback) {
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
        for (std::int64_t key : {1, 2, 3, 5, 7, 8, 9})
            if (std::find(remaining.begin(), remaining.end(), key) == remaining.end())
                erased.push_back(key);
        EXPECT_EQ(called, erased) << "the callback sees each live element erased, in key order";
        bool const tombstone_in_window =
            (!window.lower || *window.lower <= 4) && (!window.upper || 4 < *window.upper) &&
            (!window.lower || !window.upper || *window.lower < *window.upper);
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
    EXPECT_EQ(walked([&](auto&& visit) { transaction.range(F::key(2), F::key(8), visit); }),
              (keys_t{2, 3, 5}));
    EXPECT_EQ(walked([&](auto&& visit) { transaction.range(F::key(8), F::key(2), visit); }),
              keys_t{});
    EXPECT_EQ(walked([&](auto&& visit) { transaction.range(F::key(4), F::key(4), visit); }),
              keys_t{});
    EXPECT_EQ(walked([&](auto&& visit) { transaction.range_from(F::key(4), visit); }),
              (keys_t{5, 8}));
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
    ASSERT_EQ(this->store_.erase_up_to(F::key(100)), status_t::success_k);
    EXPECT_EQ(at([&](auto&&... c) { return empty.smallest(c...); }), std::nullopt);
    EXPECT_EQ(walked([&](auto&& visit) { empty.range_up_to(F::key(100), visit); }), keys_t{});
}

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
        numbers_t const committed = this->contents();

        keys_t called;
        status_t const erased_window = erase_window<typename TestFixture::transaction_t, F>(
            transaction, window,
            [&](auto const& element) { called.push_back(F::key_of(element)); });
        ASSERT_EQ(erased_window, status_t::success_k);
        numbers_t const view = F::contents(transaction);
        EXPECT_EQ(keys_of(view), window.remaining);
        EXPECT_EQ(called.size(), 6 - window.remaining.size());
        EXPECT_EQ(this->contents(), committed) << "nothing reaches the store before the commit";
        EXPECT_TRUE(monotonic_transaction_is_valid(transaction));
        ASSERT_EQ(transaction.stage(), status_t::success_k);
        ASSERT_EQ(transaction.commit(), status_t::success_k);
        EXPECT_EQ(this->contents(), view);
        EXPECT_TRUE(monotonic_store_is_valid(this->store_));
    }
}

} // namespace
