// Partitioned transactions from one thread: opening at one snapshot and
// generation, which operations mark which partitions at each level, stage
// that unwinds on a refusal, commit that validates every touched partition
// before publishing any under one stamp, rollback and reset, withdrawal on
// destruction, and the isolation anomalies with every key in a partition of
// its own.
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "support/partitioned_fixture.hpp"

namespace {

using namespace tavrix_test;

// An alias of the shared fixture gives these tests a suite name of their own. The fixture is a
// template, so its members are dependent names inside a typed test and have to be reached through
// this-> or TestFixture.
template <typename Store>
using PartitionedTransaction = partitioned_fixture<Store>;
// Each test in this suite is instantiated once per store type in the list. Members used under if
// constexpr are compiled only for the types whose condition holds, while a plain if needs both
// branches to compile for every type.
TYPED_TEST_SUITE(PartitionedTransaction, tavrix_test::build_half_t<partitioned_map_kinds_t>, kind_names_t);

TYPED_TEST(PartitionedTransaction, OpensEveryPartitionAtOneSnapshotAndGeneration) {
    auto& store = this->store();
    this->put(1, 1);
    // The epochs are read after the put, so the moves counted below come from the transaction and
    // not from preparing the data.
    auto const before = this->epochs();
    {
        // The inner scope matters: the transaction has to be destroyed before the second epoch
        // comparison, which covers both opening and closing.
        auto transaction = this->open();
        EXPECT_EQ(this->moved_since(before), this->moved_everywhere())
            << "opening locks each partition once";
        EXPECT_EQ(transaction.staging(), staging_t::pending_k);
        EXPECT_EQ(this->touched_bits(transaction), 0u);
        // All partitions must share one snapshot and one generation, so each is compared with
        // partition 0. The put above has already returned, so the snapshot has to equal the stamp
        // the clock currently publishes.
        if constexpr (TestFixture::snapshot_engine) {
            EXPECT_EQ(store.clock().open_snapshots(), 1u) << "one lease for all sixteen";
            for (std::size_t p = 0; p != TypeParam::partitions_k; ++p) {
                EXPECT_EQ(transaction.inner(p).snapshot(), transaction.inner(0).snapshot());
                EXPECT_EQ(transaction.inner(p).generation(), transaction.inner(0).generation());
            }
            EXPECT_EQ(transaction.inner(0).snapshot(), store.clock().published_stamp());
        }
    }
    // The baseline is still the one taken before opening. Equality with the total that opening
    // alone produced therefore proves that closing added nothing.
    EXPECT_EQ(this->moved_since(before), this->moved_everywhere())
        << "closing an untouched one moves no epoch";
    // The moved-from transaction stays alive beside the new one. A count of one shows that it kept
    // no lease, and with a single snapshot open, the low water mark has to be that snapshot.
    auto moved_out = this->open();
    auto kept = std::move(moved_out);
    if constexpr (TestFixture::snapshot_engine) {
        EXPECT_EQ(store.clock().open_snapshots(), 1u) << "moving a transaction moves its lease";
        EXPECT_EQ(store.clock().low_water_mark(), kept.inner(0).snapshot());
    }
}

// Which partitions each operation marks, per level: writes, erases and
// watches always; reads and walks only where reads are recorded.
TYPED_TEST(PartitionedTransaction, MarksTheTouchedPartitions) {
    using handle_t = typename TestFixture::transaction_t;
    std::vector<std::int64_t> const keys = this->keys_apart(3);
    for (std::int64_t key : keys)
        this->put(key, key);
    std::size_t const p0 = this->partition_of(keys[0]), p1 = this->partition_of(keys[1]),
                      p2 = this->partition_of(keys[2]);
    // This key shares a partition with keys[2] but is never stored. Erasing it reports
    // key_not_found_k, and its partition must still be marked, because the result depended on the
    // key being absent.
    std::int64_t const absent = this->key_in(p2, 1);
    bool const records = TestFixture::traits::records_reads;
    std::uint64_t const all = TestFixture::every_partition_bits;

    // One operation and the exact mask it should leave, with one bit per partition. The mask is
    // compared for equality, so marking too many partitions fails just as marking too few does.
    struct row_t {
        char const* name;
        std::function<void(handle_t&)> action;
        std::uint64_t expected;
    };
    // The lambdas capture the keys and partition numbers by reference, which holds because the
    // rows are run in this same scope.
    std::vector<row_t> rows = {
        {"find", [&](handle_t& t) { (void)this->read(t, keys[0]); },
         records ? this->bits({p0}) : 0},
        {"contains", [&](handle_t& t) { (void)t.contains(keys[1]); },
         records ? this->bits({p1}) : 0},
        {"for_each", [&](handle_t& t) { (void)t.for_each(no_op<>()); }, records ? all : 0},
        {"upsert of two keys of one partition",
         [&](handle_t& t) {
             // Two writes to different keys of one partition must collapse into that partition's
             // single bit.
             this->write(t, keys[0], 1);
             this->write(t, this->key_in(p0, 3), 1);
         },
         this->bits({p0})},
        {"erase", [&](handle_t& t) { EXPECT_EQ(t.erase(keys[1]), status_t::success_k); },
         this->bits({p1})},
        {"erase of an absent key",
         [&](handle_t& t) { EXPECT_EQ(t.erase(absent), status_t::key_not_found_k); },
         this->bits({p2})},
        {"watch", [&](handle_t& t) { EXPECT_EQ(t.watch(keys[2]), status_t::success_k); },
         this->bits({p2})},
    };
    // Only ordered inner stores offer a window erase. It marks every partition however narrow the
    // window is: even the window from 0 to 1 expects the full mask.
    if constexpr (TypeParam::inner_is_ordered_k)
        rows.push_back({"window erase",
                        [](handle_t& t) { EXPECT_EQ(t.erase_range(0, 1), status_t::success_k); },
                        all});
    for (row_t const& row : rows) {
        SCOPED_TRACE(row.name);
        // Marks accumulate within a transaction, so each row gets a fresh one. The epochs are read
        // after opening because opening itself moves every partition's epoch.
        auto transaction = this->open();
        auto const before = this->epochs();
        row.action(transaction);
        EXPECT_EQ(this->touched_bits(transaction), row.expected);
        // The window erase is left out of the epoch check, which covers only the other rows. The
        // name is turned into a string because comparing two char pointers would compare addresses
        // instead of text.
        if (std::string(row.name) != "window erase") {
            EXPECT_EQ(this->moved_since(before), this->moved({}))
                << "shared holders and upserts move no epoch";
        }
    }
}

// A refusal at a later partition unwinds the ones staged before it, leaves
// nothing in the store, and a second stage tries them all again.
TYPED_TEST(PartitionedTransaction, RefusedStageUnwindsTheStagedPartitions) {
    std::vector<std::int64_t> const keys = this->keys_apart(3);
    for (std::int64_t key : keys)
        this->put(key, 0);
    std::size_t const last = this->partition_of(keys[2]);
    {
        auto transaction = this->open();
        // The watch goes in before the outside change, so that change can be detected as a
        // conflict. Without the watch, a store that does not use snapshots would have no recorded
        // read to refuse on.
        ASSERT_EQ(transaction.watch(keys[2]), status_t::success_k);
        for (std::int64_t key : keys)
            this->write(transaction, key, 1);
        this->put(keys[2], 5); // a watched and written key changes under the transaction
        // The same outside change is reported differently by engine. A snapshot store sees a newer
        // version of a key this transaction writes, while the other kind only finds the watch out
        // of date.
        status_t const refusal =
            TestFixture::snapshot_engine ? status_t::write_conflict_k : status_t::read_conflict_k;
        // The second pass shows that a refusal leaves the transaction able to stage again. The
        // epochs are read anew in each pass, so both attempts must produce the same moves on their
        // own.
        for (int attempt = 0; attempt != 2; ++attempt) {
            SCOPED_TRACE(attempt);
            auto const before = this->epochs();
            EXPECT_EQ(transaction.stage(), refusal);
            EXPECT_EQ(transaction.staging(), staging_t::pending_k);
            for (std::int64_t key : keys)
                EXPECT_EQ(transaction.inner(this->partition_of(key)).staging(),
                          staging_t::pending_k);
            // The first two partitions move twice, once to stage and once to unwind. The refusing
            // partition moves once, as it has nothing to unwind. These counts need keys[2] to lie
            // in the partition that is staged last.
            auto expected_moves =
                this->moved({this->partition_of(keys[0]), this->partition_of(keys[1])}, 2);
            expected_moves[last] = 1;
            EXPECT_EQ(this->moved_since(before), expected_moves)
                << "staged, then unwound, under each writing lock";
            // Seen from outside, the key still has its old value 0, while the transaction reads
            // its own pending 1. Unwinding withdraws the staged version but must not discard the
            // buffered write.
            EXPECT_EQ(this->committed(keys[0]), 0);
            EXPECT_EQ(this->read(transaction, keys[0]), 1)
                << "the unwound partitions keep their writes";
        }
    }
    // This runs after the scope has closed the transaction, because a snapshot store refuses to
    // clear while a transaction is open.
    EXPECT_EQ(this->store().clear(), status_t::success_k) << "no staged version was left behind";
}

// A watched key that was absent, then inserted and erased again before the
// stage, refuses the stage: the read-modify-write built on the watch would
// lose the update. A removal in another partition is no change of the key.
TYPED_TEST(PartitionedTransaction, AWatchSeesAnAbsentKeyThatCameAndWent) {
    std::vector<std::int64_t> const keys = this->keys_apart(3);
    std::int64_t const watched = keys[1];
    std::int64_t const elsewhere = keys[2];
    this->put(keys[0], 0);
    this->put(elsewhere, 0);
    // The order of the passes matters. The refused pass leaves the watched key absent, as the next
    // pass expects. The successful pass commits 1 to it, so running that one first would break the
    // check that the key reads as empty.
    for (bool came_and_went : {true, false}) {
        SCOPED_TRACE(came_and_went ? "the watched key came and went"
                                   : "another partition's key went");
        auto transaction = this->open();
        ASSERT_EQ(transaction.watch(watched), status_t::success_k);
        EXPECT_EQ(this->read(transaction, watched), std::nullopt);
        this->write(transaction, watched, 1);
        this->write(transaction, keys[0], 1);
        // Both passes do the same put and erase and differ only in the key. In the second pass the
        // removal happens in a partition this transaction neither watches nor writes, so staging
        // has to succeed.
        std::int64_t const comes_and_goes = came_and_went ? watched : elsewhere;
        this->put(comes_and_goes, 5);
        ASSERT_EQ(this->store().erase(comes_and_goes), status_t::success_k);
        // A snapshot store names the write of the key first.
        status_t const refusal =
            TestFixture::snapshot_engine ? status_t::write_conflict_k : status_t::read_conflict_k;
        EXPECT_EQ(transaction.stage(), came_and_went ? refusal : status_t::success_k);
        if (!came_and_went) {
            EXPECT_EQ(transaction.commit(), status_t::success_k);
            continue;
        }
        EXPECT_EQ(this->committed(watched), std::nullopt);
        EXPECT_EQ(this->committed(keys[0]), 0) << "a refused stage publishes nothing";
        // The second half moves the change into the gap between stage and commit. This transaction
        // watches the key but writes only keys[0], so both engines report a read conflict and not
        // a write conflict.
        auto later = this->open();
        ASSERT_EQ(later.watch(watched), status_t::success_k);
        this->write(later, keys[0], 2);
        ASSERT_EQ(later.stage(), status_t::success_k);
        this->put(watched, 5);
        ASSERT_EQ(this->store().erase(watched), status_t::success_k);
        EXPECT_EQ(later.commit(), status_t::read_conflict_k) << "and so does the commit";
        EXPECT_EQ(this->committed(keys[0]), 0);
    }
}

// Every touched partition is validated before any is published.
TYPED_TEST(PartitionedTransaction, RefusedCommitPublishesNothing) {
    std::vector<std::int64_t> const keys = this->keys_apart(4);
    for (std::int64_t key : keys)
        this->put(key, 0);
    // All four partitions are written and staged before the last one is made stale. Had commit
    // published each partition as it validated it, the earlier keys would already show 1 when the
    // refusal came.
    auto transaction = this->open();
    ASSERT_EQ(transaction.watch(keys[3]), status_t::success_k);
    for (std::int64_t key : keys)
        this->write(transaction, key, 1);
    ASSERT_EQ(transaction.stage(), status_t::success_k);
    this->put(keys[3], 7); // the last touched partition goes stale between stage and commit
    EXPECT_EQ(transaction.commit(), TestFixture::snapshot_engine ? status_t::write_conflict_k
                                                                 : status_t::read_conflict_k);
    // A refused commit leaves the transaction staged, so the caller must roll back or reset it.
    // Rollback returns it to pending but keeps its writes and watches.
    EXPECT_EQ(transaction.staging(), staging_t::staged_k);
    for (std::size_t i = 0; i != 3; ++i)
        EXPECT_EQ(this->committed(keys[i]), 0) << "published although a later partition refused";
    EXPECT_EQ(this->committed(keys[3]), 7);
    EXPECT_EQ(transaction.rollback(), status_t::success_k);
    EXPECT_EQ(transaction.staging(), staging_t::pending_k);
    // Reset is needed before the transaction can be used again, since rollback alone would keep
    // the stale watch on keys[3]. After it, no partition is marked and a new write to keys[0]
    // commits normally.
    EXPECT_EQ(transaction.reset(), status_t::success_k);
    EXPECT_EQ(this->touched_bits(transaction), 0u);
    this->write(transaction, keys[0], 2);
    EXPECT_EQ(this->finish(transaction), status_t::success_k);
    EXPECT_EQ(this->committed(keys[0]), 2);
}

TYPED_TEST(PartitionedTransaction, CommitsEveryPartitionUnderOneStamp) {
    auto& store = this->store();
    std::vector<std::int64_t> const keys = this->keys_apart(5);
    auto transaction = this->open();
    for (std::int64_t key : keys)
        this->write(transaction, key, key + 1);
    ASSERT_EQ(transaction.stage(), status_t::success_k);
    // The stamp is read after staging and just before the commit, so the difference measures the
    // commit alone. The zero is a placeholder for engines that never read the variable.
    generation_t drawn_before = 0;
    if constexpr (TestFixture::snapshot_engine)
        drawn_before = store.clock().drawn_stamp();
    auto const before = this->epochs();
    ASSERT_EQ(transaction.commit(), status_t::success_k);
    std::set<std::size_t> partitions;
    for (std::int64_t key : keys)
        partitions.insert(this->partition_of(key));
    // Only the partitions that hold a key may move. A snapshot engine's commit moves each of them
    // twice and the other engine's once, and the rest must not move at all.
    auto expected_moves = this->moved({});
    for (std::size_t p : partitions)
        expected_moves[p] = TestFixture::snapshot_engine ? 2 : 1;
    EXPECT_EQ(this->moved_since(before), expected_moves);
    EXPECT_EQ(this->touched_bits(transaction), 0u);
    for (std::int64_t key : keys)
        EXPECT_EQ(this->committed(key), key + 1);
    if constexpr (TestFixture::snapshot_engine) {
        EXPECT_EQ(store.clock().drawn_stamp(), drawn_before + 1) << "one stamp for every partition";
        // Each key's newest version is looked up with the greatest possible snapshot and its
        // commit stamp goes into a set. Five keys in five partitions must leave a single element.
        // The value checks above have already shown that each key has a version to read.
        std::set<commit_stamp_t> stamps;
        for (std::int64_t key : keys)
            stamps.insert(store.partition(this->partition_of(key))
                              .readable_version_(key, TypeParam::inner_store_t::greatest_snapshot_k)
                              ->committed);
        EXPECT_EQ(stamps.size(), 1u);
        // With a drawn stamp of 7 before the first commit, that commit draws 8 and this empty one
        // draws 9, hence the expected difference of two.
        EXPECT_EQ(transaction.commit(), status_t::success_k) << "a second commit publishes nothing";
        EXPECT_EQ(store.clock().drawn_stamp(), drawn_before + 2) << "but still draws its stamp";
    } else {
        EXPECT_EQ(transaction.commit(), status_t::success_k) << "a second commit publishes nothing";
    }
    EXPECT_EQ(this->read(transaction, keys[0]), keys[0] + 1)
        << "after settling it reads its own commit";
}

// A partition marked after stage only by reads or watches has nothing to
// install or undo: commit validates it with the others, rollback passes it.
TYPED_TEST(PartitionedTransaction, ReadsAfterStageDoNotBlockCompletion) {
    std::vector<std::int64_t> const keys = this->keys_apart(2);
    this->put(keys[1], 0);
    for (bool changed : {false, true}) {
        SCOPED_TRACE(changed ? "the late-watched key changed" : "nothing changed");
        auto transaction = this->open();
        // The first pass commits 1 to keys[0] and the second tries to write 2. When the second
        // commit is refused, finding 1 there proves that the earlier value survived.
        this->write(transaction, keys[0], changed ? 2 : 1);
        ASSERT_EQ(transaction.stage(), status_t::success_k);
        (void)this->read(transaction, keys[1]);
        ASSERT_EQ(transaction.watch(keys[1]), status_t::success_k);
        // The watch marks its partition at every level, even where the plain read before it
        // records nothing, so one expected mask serves all stores.
        EXPECT_EQ(this->touched_bits(transaction),
                  this->bits({this->partition_of(keys[0]), this->partition_of(keys[1])}));
        // The marked partitions are now in different states: one holds a staged write and the
        // other only a watch. Rollback must undo the first and not fail on the second.
        EXPECT_EQ(transaction.rollback(), status_t::success_k);
        ASSERT_EQ(transaction.stage(), status_t::success_k)
            << "stage after rollback stages the writes again";
        (void)this->read(transaction, keys[1]);
        if (changed)
            this->put(keys[1], 9);
        status_t const outcome = transaction.commit();
        if (changed) {
            EXPECT_EQ(outcome, status_t::read_conflict_k)
                << "a late watch is validated with the rest";
            EXPECT_EQ(this->committed(keys[0]), 1)
                << "the refused commit published its other partition";
            EXPECT_EQ(transaction.staging(), staging_t::staged_k);
            EXPECT_EQ(transaction.rollback(), status_t::success_k);
        } else {
            EXPECT_EQ(outcome, status_t::success_k);
            EXPECT_EQ(this->committed(keys[0]), 1);
        }
    }
    // Keeping a transaction open makes the expected result differ by engine: a snapshot store
    // refuses to clear while one is open, and the other kind clears anyway.
    auto later = this->open();
    EXPECT_EQ(this->store().clear(), TestFixture::snapshot_engine
                                         ? status_t::operation_not_permitted_k
                                         : status_t::success_k)
        << "nothing stayed staged";
}

// Writes reach no partition of a staged transaction, touched or not.
TYPED_TEST(PartitionedTransaction, WritesToAStagedTransactionAreRefused) {
    std::vector<std::int64_t> const keys = this->keys_apart(2);
    this->put(keys[1], 0);
    auto transaction = this->open();
    this->write(transaction, keys[0], 1);
    ASSERT_EQ(transaction.stage(), status_t::success_k);
    std::uint64_t const touched = this->touched_bits(transaction);
    // The refusals cover both cases: keys[1] lies in a partition this transaction has not touched,
    // and keys[0] in one that is already staged. The check therefore has to look at the whole
    // transaction and not only at the partition concerned.
    EXPECT_EQ(transaction.upsert(this->entry(keys[1], 1)), status_t::operation_not_permitted_k);
    EXPECT_EQ(transaction.upsert(this->entry(keys[0], 2)), status_t::operation_not_permitted_k);
    EXPECT_EQ(transaction.erase(keys[1]), status_t::operation_not_permitted_k);
    if constexpr (TypeParam::inner_is_ordered_k) {
        EXPECT_EQ(transaction.erase_range(keys[1], keys[1] + 1),
                  status_t::operation_not_permitted_k);
        EXPECT_EQ(transaction.erase_from(0), status_t::operation_not_permitted_k);
    }
    EXPECT_EQ(this->touched_bits(transaction), touched) << "a refused write marks nothing";
    EXPECT_EQ(transaction.stage(), status_t::operation_not_permitted_k) << "already staged";
    // The refused calls must leave the staged work intact, so the commit still succeeds and
    // publishes the original 1 for keys[0], not the rejected 2.
    ASSERT_EQ(transaction.commit(), status_t::success_k);
    EXPECT_EQ(this->committed(keys[0]), 1);
    EXPECT_EQ(this->committed(keys[1]), 0) << "a write after stage was published";
}

TYPED_TEST(PartitionedTransaction, RollbackThenStageAgainPublishesTheSameWrites) {
    std::vector<std::int64_t> const keys = this->keys_apart(3);
    auto transaction = this->open();
    for (std::int64_t key : keys)
        this->write(transaction, key, 3);
    EXPECT_EQ(transaction.rollback(), status_t::operation_not_permitted_k)
        << "nothing is staged yet";
    ASSERT_EQ(transaction.stage(), status_t::success_k);
    // Rollback takes the versions out of the store but leaves the writes in the transaction. That
    // is why the key is absent from outside while the transaction still reads 3, and why the next
    // stage needs no new writes.
    ASSERT_EQ(transaction.rollback(), status_t::success_k);
    EXPECT_EQ(this->committed(keys[0]), std::nullopt);
    EXPECT_EQ(this->read(transaction, keys[1]), 3);
    ASSERT_EQ(transaction.stage(), status_t::success_k);
    ASSERT_EQ(transaction.commit(), status_t::success_k);
    for (std::int64_t key : keys)
        EXPECT_EQ(this->committed(key), 3);
    EXPECT_EQ(transaction.rollback(), status_t::success_k) << "nothing is touched after a commit";
}

// Under the whole hold (all sixteen partitions, taken all or none) a
// transaction opens and resets as it would on its own, and the release moves
// every epoch once, as opening or resetting partition by partition does.
TYPED_TEST(PartitionedTransaction, OpensAndResetsUnderTheWholeHoldAsOnItsOwn) {
    auto& store = this->store();
    std::vector<std::int64_t> const keys = this->keys_apart(3);
    auto const before = this->epochs();
    ASSERT_TRUE(store.take_whole_hold(acquisition_t::trying_k));
    // The hold is already taken, so this try must fail at once without waiting. It must also leave
    // the first hold in place, because the opening below depends on it.
    EXPECT_FALSE(store.take_whole_hold(acquisition_t::trying_k)) << "a try takes nothing it cannot keep";
    // The held variants rely on the caller already having every partition, so the whole hold must
    // be taken before this call and released after it. The result is checked before the
    // transaction is moved out of it.
    auto opened = store.transaction_held();
    ASSERT_TRUE(opened.has_value());
    auto transaction = std::move(*opened);
    store.release_whole_hold();
    EXPECT_EQ(this->moved_since(before), this->moved_everywhere());
    if constexpr (TestFixture::snapshot_engine) {
        EXPECT_EQ(transaction.inner(0).snapshot(), store.clock().published_stamp());
    }

    for (std::int64_t key : keys)
        this->write(transaction, key, 1);
    ASSERT_EQ(transaction.stage(), status_t::success_k);
    // This baseline is taken after staging, so the single move expected everywhere belongs to the
    // hold around the reset and not to the stage.
    auto const staged = this->epochs();
    ASSERT_TRUE(store.take_whole_hold(acquisition_t::blocking_k));
    ASSERT_EQ(transaction.reset_held(), status_t::success_k);
    store.release_whole_hold();
    EXPECT_EQ(this->moved_since(staged), this->moved_everywhere());
    EXPECT_EQ(transaction.staging(), staging_t::pending_k);
    EXPECT_EQ(this->touched_bits(transaction), 0u);
    EXPECT_EQ(this->read(transaction, keys[0]), std::nullopt) << "reset dropped the writes";
    // A second transaction writes a key the first had staged. Its success shows that the held
    // reset removed the staged versions from the store as well as the private writes.
    auto other = this->open();
    this->write(other, keys[0], 2);
    ASSERT_EQ(this->finish(other), status_t::success_k) << "the staged versions were withdrawn";
    EXPECT_EQ(this->committed(keys[0]), 2);
}

// Reset starts all sixteen over; destruction and move-assignment withdraw
// what a transaction had staged.
TYPED_TEST(PartitionedTransaction, ResetAndDestructionWithdrawStagedVersions) {
    auto& store = this->store();
    std::vector<std::int64_t> const keys = this->keys_apart(3);
    auto transaction = this->open();
    for (std::int64_t key : keys)
        this->write(transaction, key, 1);
    ASSERT_EQ(transaction.stage(), status_t::success_k);
    auto const before = this->epochs();
    ASSERT_EQ(transaction.reset(), status_t::success_k);
    EXPECT_EQ(this->moved_since(before), this->moved_everywhere());
    EXPECT_EQ(transaction.staging(), staging_t::pending_k);
    EXPECT_EQ(this->touched_bits(transaction), 0u);
    EXPECT_EQ(this->read(transaction, keys[0]), std::nullopt) << "reset dropped the writes";
    this->write(transaction, keys[0], 2);
    ASSERT_EQ(this->finish(transaction), status_t::success_k);
    EXPECT_EQ(this->committed(keys[0]), 2);

    {
        auto staged = this->open();
        this->write(staged, keys[1], 1);
        ASSERT_EQ(staged.stage(), status_t::success_k);
        auto replacement = this->open();
        // The target of this assignment still has a staged write to keys[1]. Assigning over it has
        // to withdraw that version before taking over the replacement, which then writes and
        // commits keys[2] alone.
        staged = std::move(replacement);
        this->write(staged, keys[2], 2);
        ASSERT_EQ(this->finish(staged), status_t::success_k);
        EXPECT_EQ(this->committed(keys[1]), std::nullopt);
        EXPECT_EQ(this->committed(keys[2]), 2);
        // This one is left staged on purpose and leaves scope without commit or rollback, so its
        // destructor has to withdraw the version.
        auto abandoned = this->open();
        this->write(abandoned, keys[1], 5);
        ASSERT_EQ(abandoned.stage(), status_t::success_k);
    }
    // Each assignment drops the transaction held before it, and the move hands the last one to
    // dummy. Two openings and three handovers must still leave exactly one lease.
    transaction = this->open();
    transaction = this->open();
    auto dummy = std::move(transaction);
    (void)dummy;
    if constexpr (TestFixture::snapshot_engine) {
        EXPECT_EQ(store.clock().open_snapshots(), 1u);
    }
    EXPECT_EQ(this->committed(keys[1]), std::nullopt)
        << "destroying a staged transaction withdrew its versions";
}

TYPED_TEST(PartitionedTransaction, NothingTouchedCommitsCleanly) {
    auto& store = this->store();
    auto transaction = this->open();
    auto const before = this->epochs();
    generation_t drawn_before = 0;
    if constexpr (TestFixture::snapshot_engine)
        drawn_before = store.clock().drawn_stamp();
    // With no partition marked, stage and commit have nothing to lock, so no epoch moves. A
    // snapshot store's commit still draws one stamp.
    EXPECT_EQ(transaction.stage(), status_t::success_k);
    EXPECT_EQ(transaction.commit(), status_t::success_k);
    EXPECT_EQ(this->moved_since(before), this->moved({})) << "no partition was locked";
    if constexpr (TestFixture::snapshot_engine) {
        EXPECT_EQ(store.clock().drawn_stamp(), drawn_before + 1);
        this->put(1, 1);
        EXPECT_EQ(this->read(transaction, 1), 1) << "settling took a fresh snapshot";
    }
}

/* ---- isolation across partitions ---------------------------------------- */

// The scenarios of the locked store's isolation suite, with every key in a
// partition of its own: one snapshot and one commit stamp across partitions
// keep each level's promises, and the monotonic store's watches still
// conflict.
template <typename Store>
class PartitionedIsolation : public partitioned_fixture<Store> {
  protected:
    // The base has to be set up first, since the keys are chosen with the fixture's own helper.
    // The two keys lie in different partitions, so a test that writes both commits across
    // partitions.
    void SetUp() override {
        partitioned_fixture<Store>::SetUp();
        std::vector<std::int64_t> const keys = this->keys_apart(2);
        x = keys[0];
        y = keys[1];
    }
    std::int64_t x = 0, y = 0;
};
TYPED_TEST_SUITE(PartitionedIsolation, tavrix_test::build_half_t<partitioned_map_kinds_t>, kind_names_t);

TYPED_TEST(PartitionedIsolation, DirtyWrite) {
    std::int64_t const a = this->x, b = this->y;
    this->put(a, 0);
    this->put(b, 0);
    auto first = this->open();
    auto second = this->open();
    // The writes interleave in opposite orders on the two keys, yet the outcome must be whole:
    // both keys end at 10 or both at 20, never one of each.
    this->write(first, a, 10);
    this->write(second, a, 20);
    this->write(second, b, 20);
    this->write(first, b, 10);
    EXPECT_EQ(this->finish(first), status_t::success_k);
    status_t const later = this->finish(second);
    if (TestFixture::traits::monotonic) {
        EXPECT_EQ(later, status_t::success_k) << "nothing was watched: the last writer wins whole";
        EXPECT_EQ(this->committed(a), 20);
        EXPECT_EQ(this->committed(b), 20);
    } else {
        EXPECT_EQ(later, status_t::write_conflict_k);
        EXPECT_EQ(this->committed(a), 10);
        EXPECT_EQ(this->committed(b), 10);
    }
}

TYPED_TEST(PartitionedIsolation, LostUpdate) {
    std::int64_t const a = this->x;
    for (bool watched : {false, true}) {
        SCOPED_TRACE(watched ? "key watched before reading" : "key not watched");
        this->put(a, 100);
        auto first = this->open();
        auto second = this->open();
        if (watched) {
            ASSERT_EQ(first.watch(a), status_t::success_k);
            ASSERT_EQ(second.watch(a), status_t::success_k);
        }
        // Both transactions read 100 and both write 101. Two increments applied in turn would give
        // 102, so a successful second commit here means one update was lost.
        std::int64_t const seen_first = *this->read(first, a);
        std::int64_t const seen_second = *this->read(second, a);
        this->write(first, a, seen_first + 1);
        this->write(first, this->y, 1); // a second partition in the commit
        this->write(second, a, seen_second + 1);
        EXPECT_EQ(this->finish(first), status_t::success_k);
        status_t const second_outcome = this->finish(second);
        if (TestFixture::traits::monotonic && !watched) {
            EXPECT_EQ(second_outcome, status_t::success_k) << "the lost update shows at this level";
        } else {
            EXPECT_EQ(second_outcome, TestFixture::traits::monotonic ? status_t::read_conflict_k
                                                                     : status_t::write_conflict_k);
        }
        // The value is 101 on every path. Either the second commit overwrote 101 with the same
        // number, or it was refused and the first one's result stayed.
        EXPECT_EQ(this->committed(a), 101);
    }
}

TYPED_TEST(PartitionedIsolation, ReadSkew) {
    std::int64_t const a = this->x, b = this->y;
    this->put(a, 50);
    this->put(b, 50);
    auto reader = this->open();
    // The reader sees 50 before the transfer makes the pair 40 and 60. Without a snapshot it then
    // reads 60, for a sum of 110; with one it still reads 50, for 100. The total in the store is
    // 100 throughout.
    std::int64_t const seen_x = *this->read(reader, a);
    auto transfer = this->open();
    this->write(transfer, a, 40);
    this->write(transfer, b, 60);
    ASSERT_EQ(this->finish(transfer), status_t::success_k);
    std::int64_t const seen_y = *this->read(reader, b);
    status_t const outcome = this->finish(reader);
    if (TestFixture::traits::monotonic) {
        EXPECT_EQ(seen_x + seen_y, 110) << "the skew shows at this level";
        EXPECT_EQ(outcome, status_t::success_k);
    } else {
        EXPECT_EQ(seen_x + seen_y, 100) << "one snapshot for every partition";
        // The reader wrote nothing, yet a level that records reads still refuses it, because the
        // value it read first has since changed.
        EXPECT_EQ(outcome, TestFixture::traits::records_reads ? status_t::read_conflict_k
                                                              : status_t::success_k);
    }
}

TYPED_TEST(PartitionedIsolation, WriteSkew) {
    std::int64_t const a = this->x, b = this->y;
    this->put(a, 1);
    this->put(b, 1);
    auto first = this->open();
    auto second = this->open();
    // Each transaction sees a sum of 2 and clears a different key, so there is no write conflict
    // to catch. Only recorded reads reveal that the second decision rested on a value the first
    // had changed.
    ASSERT_EQ(*this->read(first, a) + *this->read(first, b), 2);
    ASSERT_EQ(*this->read(second, a) + *this->read(second, b), 2);
    this->write(first, a, 0);
    this->write(second, b, 0);
    EXPECT_EQ(this->finish(first), status_t::success_k);
    status_t const second_outcome = this->finish(second);
    if (TestFixture::traits::records_reads) {
        EXPECT_EQ(second_outcome, status_t::read_conflict_k)
            << "a, read in another partition, went stale";
        EXPECT_EQ(*this->committed(a) + *this->committed(b), 1);
    } else {
        EXPECT_EQ(second_outcome, status_t::success_k);
        EXPECT_EQ(*this->committed(a) + *this->committed(b), 0)
            << "the write skew shows at this level";
    }
}

TYPED_TEST(PartitionedIsolation, AbortedAndIntermediateReads) {
    std::int64_t const a = this->x, b = this->y;
    this->put(a, 0);
    this->put(b, 0);
    auto writer = this->open();
    auto reader = this->open();
    this->write(writer, a, 1);
    this->write(writer, b, 1);
    // The writer overwrites its own value before staging. The 1 exists only inside the transaction
    // and must never be seen by anyone else.
    this->write(writer, a, 2);
    ASSERT_EQ(writer.stage(), status_t::success_k);
    EXPECT_EQ(this->read(reader, a), 0) << "staged versions are invisible";
    EXPECT_EQ(this->read(reader, b), 0);
    ASSERT_EQ(writer.rollback(), status_t::success_k);
    // Rollback alone would keep the buffered writes, including the one to b. Reset discards them,
    // so the second round starts empty and commits only a.
    ASSERT_EQ(writer.reset(), status_t::success_k);
    EXPECT_EQ(this->committed(a), 0);
    this->write(writer, a, 1);
    this->write(writer, a, 2);
    ASSERT_EQ(this->finish(writer), status_t::success_k);
    // The reader was opened before the commit. With snapshot reads it must still see 0, otherwise
    // it sees the final 2; no level may show 1.
    std::optional<std::int64_t> const after = this->read(reader, a);
    EXPECT_NE(after, 1) << "the intermediate value leaked";
    EXPECT_EQ(after, TestFixture::traits::snapshot_reads ? 0 : 2);
}

// At the strict level a transaction opened after a commit returned sees it
// in every partition.
TYPED_TEST(PartitionedIsolation, AnOpeningAfterACommitSeesItEverywhere) {
    // Asking for as many keys as there are partitions puts one key in each, so a partition that
    // lagged behind the commit would show up as a missing value.
    std::vector<std::int64_t> const keys = this->keys_apart(TypeParam::partitions_k);
    auto writer = this->open();
    for (std::int64_t key : keys)
        this->write(writer, key, 1);
    ASSERT_EQ(this->finish(writer), status_t::success_k);
    auto reader = this->open();
    for (std::int64_t key : keys)
        EXPECT_EQ(this->read(reader, key), 1);
}

} // namespace
