// Snapshot transactions: point reads and writes, what each level records,
// validation and its precedence, stage, commit, rollback, reset and
// destruction, a one-stamp commit over stores that share a clock, and
// allocation failures in recording, writes, stage and rollback.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/snapshot_store_kinds.hpp"
#include "support/snapshot_store_validator.hpp"
#include "support/test_support.hpp"

namespace {

using namespace zephlon::tavrix;
using namespace tavrix_test;


using transaction_kinds_t =
    ::testing::Types<snapshot_kind<false, true, std::int64_t, snapshot_k>,
                     snapshot_kind<false, true, std::int64_t, serializable_k>,
                     snapshot_kind<true, true, std::int64_t, snapshot_k>,
                     snapshot_kind<true, true, std::int64_t, strict_k>,
                     snapshot_kind<true, false, boxed_t, serializable_k>,
                     snapshot_kind<false, false, boxed_t, strict_k>,
                     snapshot_kind<true, true, boxed_t, snapshot_k>,
                     snapshot_kind<false, true, boxed_t, serializable_k>>;

// Each test starts on a new store holding 10, 20, 30 and 40 with values 11, 21, 31 and 41, so an
// expected value such as 21 for key 20 means the seed is still what is seen. Tests open their
// transactions as locals, so these are destroyed before the store member, which a staged
// transaction needs in order to withdraw its versions.
template <typename Kind>
class SnapshotTransactions : public ::testing::Test {
  protected:
    using store_t = typename Kind::store_t;
    using transaction_t = typename Kind::transaction_t;
    // True at serializable and strict serializable alike. Tests derive their expected access
    // counts from it, since finds, contains and erases are recorded only there.
    static constexpr bool records_k = Kind::level_k != snapshot_k;

    SnapshotTransactions() {
        for (std::int64_t key : {10, 20, 30, 40})
            put(key, key + 1);
    }

    // A direct write commits on its own. Once a test has opened a transaction, this therefore
    // plays the other writer whose commit lands after the snapshot.
    void put(std::int64_t key, std::int64_t value) {
        ASSERT_EQ(store.upsert(Kind::element(key, value)), status_t::success_k);
    }

    // The check is an EXPECT because a gtest ASSERT cannot be used in a function that returns a
    // value. The snapshot is fixed here, so whatever a test puts afterwards is newer than what the
    // transaction reads.
    transaction_t open() {
        auto opened = store.transaction();
        EXPECT_TRUE(opened.has_value());
        return std::move(*opened);
    }

    // Walks every version in the store, staged ones included, and not just what a reader would
    // see. A staged version carries its transaction's generation, so a count of zero shows that
    // nothing of that staging is left behind, tombstones included.
    std::size_t versions_of_generation(generation_t generation) const {
        std::size_t count = 0;
        for (auto const& version : store.entries())
            count += version.generation == generation ? 1 : 0;
        return count;
    }

    store_t store = Kind::make();
};

TYPED_TEST_SUITE(SnapshotTransactions, tavrix_test::build_half_t<transaction_kinds_t>);

/* ---- the conflict table --------------------------------------------------- */

// What the transaction under test did, what another writer then committed,
// and the status expected at the snapshot level and at the serializable ones.
template <typename Kind>
struct conflict_row_t {
    // Goes into the scoped trace, so a failure names the row and the moment at which the conflict
    // landed.
    std::string name;
    // Runs on the open transaction before the other writer does anything, so its reads and writes
    // all rest on the seeded snapshot.
    std::function<void(typename Kind::transaction_t&)> accesses;
    // Works on the store directly, so its effect is committed by the time it returns.
    std::function<void(typename Kind::store_t&)> other;
    status_t at_snapshot;
    status_t at_serializable;
    // Set on rows that need a key window. Their helpers compile to nothing for hashed kinds, so
    // running such a row there would expect a conflict that no access caused.
    bool ordered_only = false;
};

// Builds the table anew for each kind, since keys, elements and transactions differ in type. The
// helpers return lambdas that capture their keys by value, because the rows run them long after
// this function has returned.
template <typename Kind>
std::vector<conflict_row_t<Kind>> conflict_rows() {
    using row_t = conflict_row_t<Kind>;
    using tx_t = typename Kind::transaction_t;
    using store_t = typename Kind::store_t;
    auto const read = [](std::int64_t key) {
        return [key](tx_t& t) { (void)read_of<Kind>(t, key); };
    };
    // The values 7 here and 99 in the other writer's put play no part in the outcome: a conflict
    // comes from a key having a newer commit, not from what was stored.
    auto const write = [](std::int64_t key) {
        return [key](tx_t& t) { ASSERT_EQ(t.upsert(Kind::element(key, 7)), status_t::success_k); };
    };
    auto const put = [](std::int64_t key) {
        return
            [key](store_t& s) { ASSERT_EQ(s.upsert(Kind::element(key, 99)), status_t::success_k); };
    };
    // The window is half open. With [15, 35), inserting 25 or updating 30 is a phantom, while
    // inserting 35 or 14 falls outside and conflicts with nothing. The constexpr test keeps the
    // helper compiling for hashed kinds, whose transactions are not asked for a range.
    auto const window = [](std::int64_t lower, std::int64_t upper) {
        return [lower, upper](tx_t& t) {
            if constexpr (Kind::ordered_k)
                (void)t.range(Kind::key(lower), Kind::key(upper), [](auto const&) {});
        };
    };
    // Runs the two steps in the order given, and for accesses that order matters: reading 10
    // before walking a window reports a read conflict when both changed, and the reverse order
    // reports a phantom.
    auto const both = [](auto first, auto second) {
        return [first, second](auto& target) {
            first(target);
            second(target);
        };
    };
    // One letter for each status keeps the last two columns readable: first the result at the
    // snapshot level, then the result at both serializable levels.
    auto const s = status_t::success_k;
    auto const w = status_t::write_conflict_k;
    auto const r = status_t::read_conflict_k;
    auto const p = status_t::phantom_conflict_k;
    // Where several conflicts hold at once, the rows pin which one is reported. A write conflict
    // comes before that of a point read, as in the row that reads 10 and writes 20. A walk of
    // everything comes before the write conflict, so the same update of key 20 gives a phantom at
    // the serializable levels and a write conflict at snapshot level, where the walk is not
    // recorded.
    return {
        row_t{"read, then the key is updated", read(10), put(10), s, r},
        row_t{"read, then another key is updated", read(10), put(20), s, s},
        row_t{"an absent key read, then inserted", read(15), put(15), s, r},
        row_t{"read, then the key is erased", read(10),
              [](store_t& t) { ASSERT_EQ(t.erase(Kind::key(10)), status_t::success_k); }, s, r},
        row_t{"watched, then the key is updated",
              [](tx_t& t) { ASSERT_EQ(t.watch(Kind::key(10)), status_t::success_k); }, put(10), r,
              r},
        row_t{"an absent key watched, then inserted",
              [](tx_t& t) { ASSERT_EQ(t.watch(Kind::key(15)), status_t::success_k); }, put(15), r,
              r},
        // The erase leaves a tombstone stamped after the snapshot, which
        // pruning keeps while the snapshot is held: the key that came and
        // went is seen.
        row_t{"an absent key watched, then inserted and erased again",
              [](tx_t& t) { ASSERT_EQ(t.watch(Kind::key(15)), status_t::success_k); },
              both(put(15),
                   [](store_t& t) { ASSERT_EQ(t.erase(Kind::key(15)), status_t::success_k); }),
              r, r},
        row_t{"an absent key watched, then inserted and erased by a window",
              [](tx_t& t) { ASSERT_EQ(t.watch(Kind::key(15)), status_t::success_k); },
              both(put(15),
                   [](store_t& t) {
                       // The window [14, 16) holds only the absent key 15 among the keys used
                       // here, so the effect matches the point erase of the row above, reached
                       // through the other erase path.
                       if constexpr (Kind::ordered_k) {
                           ASSERT_EQ(t.erase_range(Kind::key(14), Kind::key(16)),
                                     status_t::success_k);
                       }
                   }),
              r, r, true},
        row_t{"written, then the key is updated", write(10), put(10), w, w},
        row_t{"written, then another key is updated", write(10), put(20), s, s},
        row_t{"erased, then the key is updated",
              [](tx_t& t) { ASSERT_EQ(t.erase(Kind::key(10)), status_t::success_k); }, put(10), w,
              w},
        row_t{"read one key and wrote another, both updated", both(read(10), write(20)),
              both(put(10), put(20)), w, w},
        row_t{"walked everything, then any key is inserted",
              [](tx_t& t) { (void)t.for_each([](auto const&) {}); }, put(99), s, p},
        row_t{"walked everything and wrote a key that is then updated",
              both([](tx_t& t) { (void)t.for_each([](auto const&) {}); }, write(20)), put(20), w,
              p},
        row_t{"walked everything, nothing committed since",
              [](tx_t& t) { (void)t.for_each([](auto const&) {}); }, [](store_t&) {}, s, s},
        row_t{"walked [15, 35), then 25 is inserted", window(15, 35), put(25), s, p, true},
        row_t{"walked [15, 35), then 30 is updated", window(15, 35), put(30), s, p, true},
        row_t{"walked [15, 35), then 35 is inserted", window(15, 35), put(35), s, s, true},
        row_t{"walked [15, 35), then 14 is inserted", window(15, 35), put(14), s, s, true},
        row_t{"read 10 then walked [15, 35); both changed", both(read(10), window(15, 35)),
              both(put(25), put(10)), s, r, true},
        row_t{"walked [15, 35) then read 10; both changed", both(window(15, 35), read(10)),
              both(put(10), put(25)), s, p, true},
    };
}

// The conflict lands before stage (stage refuses) or between stage and
// commit (commit refuses, and the transaction stays staged). The only
// transaction-side write of every row but the write rows happens nowhere: a
// read-only transaction is refused at commit all the same.
TYPED_TEST(SnapshotTransactions, ConflictTable) {
    using kind = TypeParam;
    // Every row that fits the kind runs twice, once for each moment at which the other commit can
    // land. Both runs expect the same status, because stage and commit each validate the
    // transaction.
    for (auto const& row : conflict_rows<kind>()) {
        if (row.ordered_only && !kind::ordered_k)
            continue;
        // Only the snapshot level uses the first column. Serializable and strict serializable
        // share the second, as they record the same accesses.
        status_t const expected =
            kind::level_k == snapshot_k ? row.at_snapshot : row.at_serializable;
        for (bool between_stage_and_commit : {false, true}) {
            SCOPED_TRACE(row.name + (between_stage_and_commit ? " (between stage and commit)"
                                                              : " (before stage)"));
            // A store of its own for each run keeps the commits of earlier rows out. Key 15, for
            // one, must be absent again whenever a row watches it. The fixture's store is not used
            // by this test.
            auto fresh = kind::make();
            for (std::int64_t key : {10, 20, 30, 40})
                ASSERT_EQ(fresh.upsert(kind::element(key, key + 1)), status_t::success_k);
            // Opened after the seeding, so the four seeds belong to the snapshot and cannot count
            // as conflicts. It is declared after the store and so is destroyed before it.
            auto opened = fresh.transaction();
            auto& t = *opened;
            row.accesses(t);
            if (!between_stage_and_commit) {
                row.other(fresh);
                EXPECT_EQ(t.stage(), expected);
                // A refused stage puts nothing in the store and leaves the transaction pending, so
                // it needs no rollback before it goes out of scope.
                EXPECT_EQ(t.staging(), expected == status_t::success_k ? staging_t::staged_k
                                                                       : staging_t::pending_k);
                continue;
            }
            // Nothing has been committed since the snapshot at this point, so every row must
            // stage. The other writer then commits directly, even to a key that already has a
            // staged version, as in the row that writes 10 and sees 10 updated.
            ASSERT_EQ(t.stage(), status_t::success_k);
            row.other(fresh);
            EXPECT_EQ(t.commit(), expected);
            if (expected == status_t::success_k)
                continue;
            EXPECT_EQ(t.staging(), staging_t::staged_k)
                << "a refused commit leaves the transaction staged";
            // The validator is told the transaction's generation, because its staged versions are
            // still in the store after the refusal. After the final commit it is called without
            // one, as nothing may remain staged.
            EXPECT_TRUE(snapshot_store_is_valid(fresh, {t.generation()}));
            // Rollback returns the writes to the pending transaction, where they would conflict
            // again. It is the reset that drops them together with the recorded accesses and moves
            // on to a current snapshot, so the stage that follows has nothing left to check.
            EXPECT_EQ(t.rollback(), status_t::success_k);
            EXPECT_EQ(t.reset(), status_t::success_k);
            EXPECT_EQ(t.stage(), status_t::success_k)
                << "after a reset nothing is left to conflict";
            EXPECT_EQ(t.commit(), status_t::success_k);
            EXPECT_TRUE(snapshot_store_is_valid(fresh));
        }
    }
}

// Both transactions hold the same snapshot and write key 10, so the store carries two staged
// versions of one key at once. Neither blocks the other until one is committed.
TYPED_TEST(SnapshotTransactions, StagedVersionsOfOthersAreNoChangeAndTheFirstCommitterWins) {
    using kind = TypeParam;
    auto first = this->open();
    auto second = this->open();
    ASSERT_EQ(first.upsert(kind::element(10, 1)), status_t::success_k);
    ASSERT_EQ(second.upsert(kind::element(10, 2)), status_t::success_k);
    ASSERT_EQ(second.watch(kind::key(10)), status_t::success_k);
    ASSERT_EQ(first.stage(), status_t::success_k);
    EXPECT_EQ(second.stage(), status_t::success_k) << "a staged, unpublished version is no change";
    EXPECT_TRUE(snapshot_store_is_valid(this->store, {first.generation(), second.generation()}));
    EXPECT_EQ(first.commit(), status_t::success_k);
    // The second transaction has both written and watched key 10, so two conflicts apply after the
    // first commit. The write conflict is the one reported, at every level.
    EXPECT_EQ(second.commit(), status_t::write_conflict_k);
    EXPECT_EQ((read_of<kind>(this->store, 10)), kind::shown(10, 1));
}

/* ---- reads, writes and recording ------------------------------------------- */

TYPED_TEST(SnapshotTransactions, ReadsSeeOwnWritesOverTheSnapshotAndRecordOnlyWhereTheLevelSays) {
    using kind = TypeParam;
    // The snapshot must be taken before the two puts. Key 20 then has a newer version to be
    // ignored, and key 50 exists in the store while being absent from this view.
    auto t = this->open();
    this->put(20, 200); // after the snapshot
    this->put(50, 500); // first committed after the snapshot
    ASSERT_EQ(t.upsert(kind::element(30, 3)), status_t::success_k);
    ASSERT_EQ(t.erase(kind::key(40)), status_t::success_k);
    EXPECT_EQ((read_of<kind>(t, 20)), kind::shown(20, 21)) << "the value at the snapshot";
    // The helper reports an absent key as -1, both for a key committed after the snapshot and for
    // one the transaction has erased.
    EXPECT_EQ((read_of<kind>(t, 50)), -1);
    // Whether a key can be erased is decided by the transaction's own view, not by the latest
    // state of the store, so key 50 is not found although it is committed. The failed lookup is
    // still an access and is recorded.
    EXPECT_EQ(t.erase(kind::key(50)), status_t::key_not_found_k);
    EXPECT_EQ((read_of<kind>(t, 30)), kind::shown(30, 3)) << "its own write";
    EXPECT_EQ((read_of<kind>(t, 40)), -1) << "its own erasure";
    EXPECT_EQ(t.erase(kind::key(40)), status_t::key_not_found_k);
    EXPECT_FALSE(*t.contains(kind::key(40)));
    EXPECT_TRUE(*t.contains(kind::key(10)));

    // A key written by the transaction alone, then erased: a tombstone change.
    ASSERT_EQ(t.upsert(kind::element(60, 6)), status_t::success_k);
    ASSERT_EQ(t.erase(kind::key(60)), status_t::success_k);
    EXPECT_EQ((read_of<kind>(t, 60)), -1);

    // The eleven are five finds (20, 50, 30, 40, 60), four erases (40, 50, 40 again, 60) and two
    // contains (40, 10). Upserts add none. Repeated accesses are not merged: key 40 alone accounts
    // for four. A lookup added above this line changes the number.
    std::size_t const reads = TestFixture::records_k ? 11u : 0u;
    EXPECT_EQ(t.accesses().size(), reads)
        << "finds, contains and erases record only at the serializable levels";
    ASSERT_EQ(t.watch(kind::key(70)), status_t::success_k);
    EXPECT_EQ(t.accesses().size(), reads + 1) << "a watch records at every level";
    // The watch is appended at the end and has the same kind as a read. What sets it apart is that
    // it is recorded at the snapshot level too.
    EXPECT_EQ(t.accesses()[t.accesses().size() - 1].access, access_t::read_k);
    // The recording is complete: no access was lost to a failed allocation, so validation can go
    // by the keys listed.
    EXPECT_EQ(t.read_set(), TestFixture::transaction_t::read_set_t::names_every_key_k);
}

// The changes sum to zero, 4 + 1 + 0 - 1 + 0 = 4, so the size alone could not tell a right commit
// from one that did nothing. The comparison of the contents afterwards settles that.
TYPED_TEST(SnapshotTransactions, LiveCountFollowsWhatACommitPublishes) {
    using kind = TypeParam;
    auto t = this->open();
    ASSERT_EQ(t.upsert(kind::element(50, 5)), status_t::success_k); // a new key: +1
    ASSERT_EQ(t.upsert(kind::element(10, 1)), status_t::success_k); // an overwrite: 0
    ASSERT_EQ(t.erase(kind::key(20)), status_t::success_k);         // an erasure: -1
    ASSERT_EQ(t.upsert(kind::element(60, 6)), status_t::success_k); // its own insert, erased: 0
    ASSERT_EQ(t.erase(kind::key(60)), status_t::success_k);
    ASSERT_EQ(t.stage(), status_t::success_k);
    // Staged versions are in the store by now, but they do not count as live until the commit.
    EXPECT_EQ(this->store.size(), 4u);
    ASSERT_EQ(t.commit(), status_t::success_k);
    EXPECT_EQ(this->store.size(), 4u);
    EXPECT_EQ((contents_of<kind>(this->store)), (contents_t{{10, kind::shown(10, 1)},
                                                            {30, kind::shown(30, 31)},
                                                            {40, kind::shown(40, 41)},
                                                            {50, kind::shown(50, 5)}}));
    EXPECT_EQ((read_of<kind>(t, 50)), kind::shown(50, 5))
        << "after commit the transaction reads its own commit";
    EXPECT_TRUE(snapshot_store_is_valid(this->store));
}

// A pending transaction has nothing staged, so commit, rollback and validation are refused. A
// staged one refuses a second stage. A refusal leaves the state as it was, which the last check
// confirms.
TYPED_TEST(SnapshotTransactions, StateMisuseIsRefused) {
    using kind = TypeParam;
    auto t = this->open();
    EXPECT_EQ(t.commit(), status_t::operation_not_permitted_k);
    EXPECT_EQ(t.rollback(), status_t::operation_not_permitted_k);
    EXPECT_EQ(t.validate_for_commit(), status_t::operation_not_permitted_k);
    ASSERT_EQ(t.upsert(kind::element(10, 1)), status_t::success_k);
    ASSERT_EQ(t.stage(), status_t::success_k);
    EXPECT_EQ(t.stage(), status_t::operation_not_permitted_k);
    EXPECT_EQ(t.staging(), staging_t::staged_k);
}

// Reads and watches stay allowed while staged (and see the snapshot, not the
// staged writes); writes are refused and change nothing.
TYPED_TEST(SnapshotTransactions, WritesToAStagedTransactionAreRefused) {
    using kind = TypeParam;
    auto t = this->open();
    ASSERT_EQ(t.upsert(kind::element(10, 1)), status_t::success_k);
    ASSERT_EQ(t.stage(), status_t::success_k);
    // Taken after the stage, so that the refused writes below can be shown to add no access, not
    // even the lookup an erase would otherwise record.
    std::size_t const accesses = t.accesses().size();
    EXPECT_EQ(t.upsert(kind::element(20, 2)), status_t::operation_not_permitted_k);
    EXPECT_EQ(t.erase(kind::key(30)), status_t::operation_not_permitted_k);
    if constexpr (kind::ordered_k) {
        // The three window erases below cover every key in the store, so one that slipped through
        // would show in the final contents.
        EXPECT_EQ(t.erase_range(kind::key(0), kind::key(100)), status_t::operation_not_permitted_k);
        EXPECT_EQ(t.erase_from(kind::key(0)), status_t::operation_not_permitted_k);
        EXPECT_EQ(t.erase_up_to(kind::key(100)), status_t::operation_not_permitted_k);
    }
    EXPECT_EQ(t.accesses().size(), accesses) << "a refused write records nothing";
    // This read comes after the count check because it adds an access itself at the serializable
    // levels.
    EXPECT_EQ((read_of<kind>(t, 10)), kind::shown(10, 11))
        << "staged writes are invisible to their own reads";
    // The watch is recorded after staging, and the commit validates it with the rest. Nobody
    // changes key 30, so the commit still succeeds.
    EXPECT_EQ(t.watch(kind::key(30)), status_t::success_k);
    ASSERT_EQ(t.commit(), status_t::success_k);
    EXPECT_EQ((contents_of<kind>(this->store)), (contents_t{{10, kind::shown(10, 1)},
                                                            {20, kind::shown(20, 21)},
                                                            {30, kind::shown(30, 31)},
                                                            {40, kind::shown(40, 41)}}));
}

// Without a reset in between, a second round of writes is published exactly:
// the first round's versions stay as committed, a write of the same key made
// by someone else in between is not overwritten, and a rolled-back second
// round loses nothing that was committed.
TYPED_TEST(SnapshotTransactions, WritingAgainAfterACommitPublishesExactlyTheNewWrites) {
    using kind = TypeParam;
    auto t = this->open();
    ASSERT_EQ(t.upsert(kind::element(10, 1)), status_t::success_k);
    ASSERT_EQ(t.upsert(kind::element(20, 1)), status_t::success_k);
    ASSERT_EQ(t.stage(), status_t::success_k);
    ASSERT_EQ(t.commit(), status_t::success_k);
    // Key 20 was written by the first round and now belongs to someone else's newer commit. The
    // second round does not write it, so this is no conflict, and the final value must be 5: a 1
    // there would mean the first round was published twice.
    this->put(20, 5);

    // The first commit moved the transaction's snapshot to its own stamp, so its own version of
    // key 10 is not a later change by another writer and the new write can be staged.
    ASSERT_EQ(t.upsert(kind::element(10, 2)), status_t::success_k);
    ASSERT_EQ(t.stage(), status_t::success_k);
    EXPECT_TRUE(snapshot_store_is_valid(this->store, {t.generation()}))
        << "only the new write is staged";
    EXPECT_EQ((read_of<kind>(this->store, 10)), kind::shown(10, 1))
        << "staging again hides nothing committed";
    ASSERT_EQ(t.rollback(), status_t::success_k);
    EXPECT_EQ((read_of<kind>(this->store, 10)), kind::shown(10, 1))
        << "rolling back removes nothing committed";
    // The rollback handed the second write back to the pending transaction, so its own view shows
    // 2 while the store still shows 1.
    EXPECT_EQ((read_of<kind>(t, 10)), kind::shown(10, 2));
    ASSERT_EQ(t.stage(), status_t::success_k);
    ASSERT_EQ(t.commit(), status_t::success_k);
    EXPECT_EQ((contents_of<kind>(this->store)), (contents_t{{10, kind::shown(10, 2)},
                                                            {20, kind::shown(20, 5)},
                                                            {30, kind::shown(30, 31)},
                                                            {40, kind::shown(40, 41)}}));
    EXPECT_TRUE(snapshot_store_is_valid(this->store));
}

TYPED_TEST(SnapshotTransactions,
           RollbackReturnsTheLatestWritesAndResetAndDestructionWithdrawEverything) {
    using kind = TypeParam;
    {
        auto t = this->open();
        ASSERT_EQ(t.upsert(kind::element(10, 1)), status_t::success_k);
        ASSERT_EQ(t.upsert(kind::element(50, 1)), status_t::success_k);
        ASSERT_EQ(t.upsert(kind::element(10, 2)), status_t::success_k);
        ASSERT_EQ(t.stage(), status_t::success_k);
        // Saved before the rollback because the transaction takes a new generation there. Counting
        // under the old one afterwards proves that every version staged under it was taken out.
        generation_t const staged = t.generation();
        EXPECT_EQ(this->versions_of_generation(staged), 2u) << "a key written twice is staged once";
        ASSERT_EQ(t.rollback(), status_t::success_k);
        EXPECT_NE(t.generation(), staged);
        EXPECT_EQ(this->versions_of_generation(staged), 0u);
        EXPECT_EQ((read_of<kind>(t, 10)), kind::shown(10, 2)) << "the latest write is back";
        EXPECT_EQ((read_of<kind>(t, 50)), kind::shown(50, 1));

        ASSERT_EQ(t.stage(), status_t::success_k);
        // Reset is called on a staged transaction without a rollback first. It withdraws the
        // versions and also drops the writes, which is why key 10 reads as the seed 11 again and
        // not as 2.
        ASSERT_EQ(t.reset(), status_t::success_k);
        EXPECT_EQ(t.staging(), staging_t::pending_k);
        EXPECT_EQ((read_of<kind>(t, 10)), kind::shown(10, 11));
        EXPECT_TRUE(snapshot_store_is_valid(this->store));
        ASSERT_EQ(t.stage(), status_t::success_k) << "nothing left to stage";
        ASSERT_EQ(t.commit(), status_t::success_k);
        EXPECT_EQ(this->store.size(), 4u);
    }
    // Declared outside the block so that the generation is still known once the transaction that
    // used it has been destroyed.
    generation_t staged = 0;
    {
        auto t = this->open();
        ASSERT_EQ(t.upsert(kind::element(50, 1)), status_t::success_k);
        ASSERT_EQ(t.erase(kind::key(10)), status_t::success_k);
        ASSERT_EQ(t.stage(), status_t::success_k);
        staged = t.generation();
        // The insert of 50 and the erase of 10 each stage one version, the second being a
        // tombstone. Both have to go with the transaction.
        EXPECT_EQ(this->versions_of_generation(staged), 2u);
    }
    EXPECT_EQ(this->versions_of_generation(staged), 0u)
        << "destroying a staged transaction withdraws its versions";
    EXPECT_EQ(this->store.size(), 4u);
    // Both transactions of this test have ended, so each has returned its lease on the clock. One
    // left over would go on counting as an open snapshot.
    EXPECT_EQ(this->store.clock().open_snapshots(), 0u);
    EXPECT_TRUE(snapshot_store_is_valid(this->store));
}

TYPED_TEST(SnapshotTransactions, AnEmptyTransactionCommitsAndDrawsAStamp) {
    auto t = this->open();
    // Read after the seeding and the opening. The difference of one below is therefore the stamp
    // of this transaction, which stage and commit together draw exactly once.
    generation_t const drawn = this->store.clock().drawn_stamp();
    ASSERT_EQ(t.stage(), status_t::success_k);
    ASSERT_EQ(t.commit(), status_t::success_k);
    EXPECT_EQ(this->store.clock().drawn_stamp(), drawn + 1);
    // After its commit the transaction reads at the stamp it has just drawn, with no reset needed.
    EXPECT_EQ(t.snapshot(), drawn + 1);
}

// Nothing is committed between the two openings, so the snapshots are equal. The generations must
// differ because staged versions are told apart by them. The clock counts leases and not distinct
// snapshots, hence two.
TYPED_TEST(SnapshotTransactions, TwoTransactionsOpenedTogetherShareASnapshotNotAGeneration) {
    auto a = this->open();
    auto b = this->open();
    EXPECT_EQ(a.snapshot(), b.snapshot());
    EXPECT_NE(a.generation(), b.generation());
    EXPECT_EQ(this->store.clock().open_snapshots(), 2u);
}

/* ---- a commit under one stamp over stores sharing a clock ------------------- */

// What the partitioned store does with its partitions: transactions opened at
// one snapshot and generation with no lease of their own, validated all before
// any is published, published under one stamp, pruned, then given the new
// snapshot.
TYPED_TEST(SnapshotTransactions, OneStampCommitOverStoresSharingAClock) {
    using kind = TypeParam;
    using part_store_t = typename kind::store_t;
    // Declared before the stores, the lease and the transactions, so that it is destroyed after
    // all of them.
    snapshot_clock_t clock;
    part_store_t parts[2] = {kind::make(), kind::make()};
    // The clock is attached before the first write, so every stamp in both stores comes from one
    // sequence and a single snapshot means the same moment in both.
    for (auto& part : parts)
        part.attach_clock(clock);
    ASSERT_EQ(parts[0].upsert(kind::element(1, 10)), status_t::success_k);
    ASSERT_EQ(parts[1].upsert(kind::element(2, 20)), status_t::success_k);

    // This one lease keeps the snapshot held for both transactions, which take none themselves, so
    // it has to stay in place as long as they read at that snapshot.
    snapshot_clock_t::snapshot_lease_t lease;
    generation_t const snapshot = clock.take_snapshot(lease);
    generation_t const generation = clock.next_generation();
    auto first = parts[0].transaction_at(snapshot, generation);
    auto second = parts[1].transaction_at(snapshot, generation);
    EXPECT_EQ(clock.open_snapshots(), 1u) << "only the shared lease";
    EXPECT_EQ(parts[0].clear(), status_t::operation_not_permitted_k) << "the shared lease counts";
    ASSERT_EQ(first->upsert(kind::element(1, 11)), status_t::success_k);
    ASSERT_EQ(second->upsert(kind::element(3, 30)), status_t::success_k);
    ASSERT_EQ(first->stage(), status_t::success_k);
    ASSERT_EQ(second->stage(), status_t::success_k);

    // A conflict in one part keeps every part from publishing.
    ASSERT_EQ(parts[1].upsert(kind::element(3, 31)), status_t::success_k);
    EXPECT_EQ(first->validate_for_commit(), status_t::success_k);
    // The direct write of key 3 went only to the second store, so only its transaction conflicts.
    // The first has passed validation but is not published, which is what keeps the commit whole.
    EXPECT_EQ(second->validate_for_commit(), status_t::write_conflict_k);
    ASSERT_EQ(second->rollback(), status_t::success_k);
    // The snapshot stays the old one, older than the direct write of key 3. That works because the
    // reset drops the write of 3, and key 2, written next, has not changed since.
    ASSERT_EQ(second->reset_at(snapshot), status_t::success_k);
    ASSERT_EQ(second->upsert(kind::element(2, 21)), status_t::success_k);
    ASSERT_EQ(second->stage(), status_t::success_k);

    // The earlier result for the second transaction covered a write it no longer has, so both are
    // validated again. Both checks come before the stamp is drawn, so that a refusal would still
    // leave nothing published in either store.
    ASSERT_EQ(first->validate_for_commit(), status_t::success_k);
    ASSERT_EQ(second->validate_for_commit(), status_t::success_k);
    snapshot_clock_t::commit_in_flight_t in_flight;
    // This draws the stamp, and the commit stays in flight until it is ended. Snapshots do not
    // reach the stamp in between, so no reader can find one store published and the other not.
    clock.begin_commit(in_flight);
    auto const stamp = static_cast<commit_stamp_t>(in_flight.stamp());
    first->publish_under(stamp);
    second->publish_under(stamp);
    clock.end_commit(in_flight);
    first->prune_committed();
    second->prune_committed();
    // The same lease is renewed after the commit has ended. No other commit is in flight, so the
    // new snapshot is exactly this commit's stamp. Taken any earlier, it would lie before the
    // stamp and the transactions would not see their own writes.
    generation_t const renewed = clock.take_snapshot(lease);
    first->adopt_snapshot(renewed);
    second->adopt_snapshot(renewed);

    EXPECT_EQ(renewed, in_flight.stamp());
    EXPECT_EQ((read_of<kind>(*first, 1)), kind::shown(1, 11));
    EXPECT_EQ((read_of<kind>(*second, 2)), kind::shown(2, 21));
    for (auto const& part : parts) {
        EXPECT_TRUE(snapshot_store_is_valid(part));
        // The first store holds key 1 alone, so 2 - 1 = 1. The second holds key 2 and also key 3,
        // whose value 31 came from the direct write.
        EXPECT_EQ(part.size(), 2u - (&part == &parts[0] ? 1u : 0u));
    }
    // Counts the versions of keys 1 and 2, one in each store. The rolled back write of key 3 must
    // not appear under the stamp.
    std::size_t stamped = 0;
    for (auto const& part : parts)
        for (auto const& version : part.entries())
            stamped += version.committed == stamp ? 1 : 0;
    EXPECT_EQ(stamped, 2u) << "both parts published under the one stamp";
}

/* ---- allocation failures ------------------------------------------------- */

template <typename Kind>
struct with_writes_t {
    // Declared before the transaction, so that the transaction is destroyed first while its store
    // still exists.
    typename Kind::store_t store = Kind::make();
    // Optional because it can only be opened in the constructor's body, once the store has been
    // filled.
    std::optional<typename Kind::transaction_t> transaction;
    contents_t store_before;
    // The transaction's own view before the operation under test. It stays empty for a staged
    // fixture, and the tests that ask for one call view() instead.
    contents_t view_before;
    // Counts all versions, including those already staged, so a rollback that took out even one
    // before failing would show.
    std::size_t versions = 0;

    // The store holds the even keys 0 to 46, each with half its key as value, so key 10 holds 5.
    // On top of that the transaction inserts 1, 5 and 60, overwrites 4 twice and erases 8. Its
    // view therefore has 24 + 3 - 1 = 26 keys.
    explicit with_writes_t(bool staged = false) {
        for (std::int64_t key = 0; key != 24; ++key)
            EXPECT_EQ(store.upsert(Kind::element(key * 2, key)), status_t::success_k);
        transaction.emplace(std::move(*store.transaction()));
        for (std::int64_t key : {1, 4, 5, 4, 60})
            EXPECT_EQ(transaction->upsert(Kind::element(key, 7)), status_t::success_k);
        EXPECT_EQ(transaction->erase(Kind::key(8)), status_t::success_k);
        if (staged) {
            EXPECT_EQ(transaction->stage(), status_t::success_k);
        }
        store_before = contents_of<Kind>(store);
        view_before = transaction->staging() == staging_t::staged_k ? contents_t{} : view();
        versions = store.entries().size();
    }

    // Its view without recording anything: the store at its snapshot and its
    // own writes.
    contents_t view() const {
        contents_t seen;
        for (std::int64_t key = 0; key != 64; ++key) {
            std::int64_t const value = read_of<Kind>(store, key);
            if (value >= 0)
                seen[key] = value;
        }
        for (std::int64_t key : {1, 4, 5, 60})
            seen[key] = Kind::shown(key, 7);
        seen.erase(8);
        return seen;
    }

    // The contents show what readers see, the version count shows leftovers hidden from them, and
    // the block count shows memory a failed operation kept. Call it before anything that may
    // allocate through the transaction, such as a recorded read.
    void expect_store_unchanged(long blocks_before) const {
        EXPECT_EQ(contents_of<Kind>(store), store_before);
        EXPECT_EQ(store.entries().size(), versions);
        EXPECT_EQ(allocation_control::live_blocks.load(), blocks_before);
    }
};

TYPED_TEST(SnapshotTransactions, AllocationFailuresInStageLeaveTheTransactionPendingWithItsWrites) {
    using kind = TypeParam;
    using state_t = with_writes_t<kind>;
    // Each run gets a state of its own, because the operation changes it whether it succeeds or
    // fails. The returned number tells at how many points an allocation was made to fail.
    long const points =
        sweep_fresh([] { return std::make_unique<state_t>(); },
                    [](state_t& state) { return state.transaction->stage(); },
                    [](state_t& state, status_t status, long blocks_before) {
                        if (status == status_t::success_k) {
                            EXPECT_EQ(state.transaction->staging(), staging_t::staged_k);
                            EXPECT_TRUE(snapshot_store_is_valid(state.store,
                                                                {state.transaction->generation()}));
                            EXPECT_EQ(state.transaction->commit(), status_t::success_k);
                            EXPECT_EQ(contents_of<kind>(state.store), state.view());
                            return;
                        }
                        EXPECT_EQ(status, status_t::out_of_memory_heap_k);
                        EXPECT_EQ(state.transaction->staging(), staging_t::pending_k);
                        state.expect_store_unchanged(blocks_before);
                        // Called without a generation: after a failed stage not one version may be
                        // left in the store as staged.
                        EXPECT_TRUE(snapshot_store_is_valid(state.store));
                        // Comes after the block count, since walking the transaction is recorded
                        // at the serializable levels and may take memory itself.
                        EXPECT_EQ(contents_of<kind>(*state.transaction), state.view_before)
                            << "every write kept";
                    });
    // Had no allocation failed, the branch above would not have run and the test would have shown
    // nothing about failures.
    EXPECT_GT(points, 0);
}

// Whatever memory a commit needs has been taken by the stage, so a staged transaction can be
// refused for a conflict but not for want of memory. The sweep finds no allocation to fail, and
// its only outcome is success.
TYPED_TEST(SnapshotTransactions, CommitAllocatesNothing) {
    using kind = TypeParam;
    using state_t = with_writes_t<kind>;
    long const points = sweep_fresh([] { return std::make_unique<state_t>(true); },
                                    [](state_t& state) { return state.transaction->commit(); },
                                    [](state_t& state, status_t status, long) {
                                        EXPECT_EQ(status, status_t::success_k);
                                        EXPECT_EQ(contents_of<kind>(state.store), state.view());
                                    });
    EXPECT_EQ(points, 0);
}

// A rollback that cannot make room for every write in the change set takes
// none out of the store: the transaction stays staged, and loses nothing.
TYPED_TEST(SnapshotTransactions, AllocationFailuresInRollbackLoseNoWrite) {
    using kind = TypeParam;
    using state_t = with_writes_t<kind>;
    sweep_fresh([] { return std::make_unique<state_t>(true); },
                [](state_t& state) { return state.transaction->rollback(); },
                [](state_t& state, status_t status, long blocks_before) {
                    if (status == status_t::success_k) {
                        EXPECT_EQ(state.transaction->staging(), staging_t::pending_k);
                        EXPECT_TRUE(snapshot_store_is_valid(state.store));
                        // Once rolled back, the writes are read through the transaction again,
                        // including the erase of key 8.
                        EXPECT_EQ(contents_of<kind>(*state.transaction), state.view());
                        return;
                    }
                    EXPECT_EQ(status, status_t::out_of_memory_heap_k);
                    EXPECT_EQ(state.transaction->staging(), staging_t::staged_k);
                    state.expect_store_unchanged(blocks_before);
                    // The generation is still the one staged under. It changes only with a
                    // rollback that succeeds.
                    EXPECT_TRUE(
                        snapshot_store_is_valid(state.store, {state.transaction->generation()}));
                    EXPECT_EQ(state.transaction->commit(), status_t::success_k)
                        << "still staged with every write";
                    EXPECT_EQ(contents_of<kind>(state.store), state.view());
                });
}

TYPED_TEST(SnapshotTransactions, AllocationFailuresInWritesRecordNothing) {
    using kind = TypeParam;
    using state_t = with_writes_t<kind>;
    // A write together with its effect on a plain map of the contents. Both are function pointers,
    // which works because the lambdas in the table capture nothing.
    struct write_t {
        char const* name;
        status_t (*apply)(typename kind::transaction_t&);
        void (*effect)(contents_t&);
    };
    // The four cases differ in what the change set already holds: no entry for 99, a write to
    // replace for 4, a committed key with no entry for 10, and an own insert for 60 that becomes a
    // tombstone.
    write_t const writes[] = {
        {"upsert of a new key", [](auto& t) { return t.upsert(kind::element(99, 9)); },
         [](contents_t& c) { c[99] = kind::shown(99, 9); }},
        {"upsert over its own write", [](auto& t) { return t.upsert(kind::element(4, 9)); },
         [](contents_t& c) { c[4] = kind::shown(4, 9); }},
        {"erase of a committed key", [](auto& t) { return t.erase(kind::key(10)); },
         [](contents_t& c) { c.erase(10); }},
        {"erase of its own write", [](auto& t) { return t.erase(kind::key(60)); },
         [](contents_t& c) { c.erase(60); }},
    };
    for (write_t const& write : writes) {
        SCOPED_TRACE(write.name);
        sweep_fresh([] { return std::make_unique<state_t>(); },
                    [&](state_t& state) { return write.apply(*state.transaction); },
                    [&](state_t& state, status_t status, long blocks_before) {
                        auto& t = *state.transaction;
                        // Taken before the transaction's contents are read below, since that walk
                        // adds to the accesses at the serializable levels.
                        std::size_t const recorded = t.accesses().size();
                        contents_t expected = state.view_before;
                        if (status == status_t::success_k) {
                            write.effect(expected);
                        } else {
                            EXPECT_EQ(status, status_t::out_of_memory_heap_k);
                        }
                        // The fixture's erase of key 8 is already recorded at the serializable
                        // levels, so the count is zero only at the snapshot level. The block count
                        // is compared there alone, where no recording can have taken memory.
                        if (failed(status) && recorded == 0) {
                            EXPECT_EQ(allocation_control::live_blocks.load(), blocks_before);
                        }
                        EXPECT_EQ(contents_of<kind>(t), expected);
                        // A failed write must not spoil the transaction. It still stages and
                        // commits, and the store then holds the earlier writes without any part of
                        // the failed one.
                        EXPECT_EQ(t.stage(), status_t::success_k);
                        EXPECT_EQ(t.commit(), status_t::success_k);
                        EXPECT_EQ(contents_of<kind>(state.store), expected)
                            << "published exactly what was kept";
                    });
    }
}

// A read whose recording failed still reaches its callback; the read set is
// then unrecorded, which refuses the transaction only once some commit has
// begun since its snapshot.
TYPED_TEST(SnapshotTransactions, AllocationFailuresInRecordingMakeTheReadSetUnrecorded) {
    using kind = TypeParam;
    // At the snapshot level a find is not recorded, so there is no recording that could fail and
    // the test has nothing to do.
    if constexpr (TestFixture::records_k) {
        using read_set_t = typename kind::transaction_t::read_set_t;
        for (bool commit_since : {false, true}) {
            SCOPED_TRACE(commit_since ? "a commit since the snapshot"
                                      : "no commit since the snapshot");
            sweep_fresh([] { return std::make_unique<with_writes_t<kind>>(); },
                        [](auto& state) {
                            // Stays -1 unless the callback runs. It is checked inside the
                            // operation, because a later check sees only the status and could not
                            // tell whether the element was delivered.
                            std::int64_t value = -1;
                            status_t const status =
                                state.transaction->find(kind::key(10), [&](auto const& element) {
                                    value = kind::value_of(element);
                                });
                            EXPECT_EQ(value, kind::shown(10, 5))
                                << "the lookup runs whatever the recording did";
                            return status;
                        },
                        [&](auto& state, status_t status, long) {
                            auto& t = *state.transaction;
                            if (status == status_t::success_k) {
                                EXPECT_EQ(t.read_set(), read_set_t::names_every_key_k);
                                return;
                            }
                            EXPECT_EQ(status, status_t::out_of_memory_heap_k);
                            EXPECT_EQ(t.read_set(), read_set_t::unrecorded_k);
                            // Key 4 is one the transaction wrote: an unrecorded
                            // read set outranks the write conflict.
                            if (commit_since) {
                                EXPECT_EQ(state.store.upsert(kind::element(4, 1)),
                                          status_t::success_k);
                            }
                            // With the read set unrecorded the keys read are no longer known, so
                            // any later commit has to count as a conflict. When nothing has been
                            // committed since the snapshot, no read can be stale and the stage
                            // succeeds.
                            EXPECT_EQ(t.stage(), commit_since ? status_t::read_conflict_k
                                                              : status_t::success_k);
                        });
        }
    }
}

TYPED_TEST(SnapshotTransactions, AllocationFailuresInWatchRecordNothing) {
    using kind = TypeParam;
    sweep_fresh(
        [] { return std::make_unique<with_writes_t<kind>>(); },
        [](auto& state) { return state.transaction->watch(kind::key(10)); },
        [](auto& state, status_t status, long blocks_before) {
            auto& t = *state.transaction;
            // Of the fixture's writes only the erase of key 8 is recorded, and only at the
            // serializable levels. The upserts leave no access.
            std::size_t const recorded_before = TestFixture::records_k ? 1u : 0u; // its erase
            if (status == status_t::success_k) {
                EXPECT_EQ(t.accesses().size(), recorded_before + 1);
                return;
            }
            EXPECT_EQ(status, status_t::out_of_memory_heap_k);
            EXPECT_EQ(t.accesses().size(), recorded_before);
            // This differs from a find whose recording failed: the watch does nothing but record,
            // so when it fails the caller knows the key is not watched, and the accesses recorded
            // earlier remain a complete read set.
            EXPECT_EQ(t.read_set(), TestFixture::transaction_t::read_set_t::names_every_key_k);
            EXPECT_EQ(allocation_control::live_blocks.load(), blocks_before);
        });
}

} // namespace
