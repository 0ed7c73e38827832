// Store transactions driven through the tables' slots, on every kind: reads
// of the transaction's own writes, what each level lets it see, the conflicts
// each level reports, refusals that leave nothing staged, scans, object
// values and their counts, and refused allocations.
#include <chrono>
#include <functional>
#include <numeric>
#include <vector>

#include "support/bridge_group.hpp"
#include "support/bridge_ordered.hpp"
#include "support/test_support.hpp"

namespace tavrix_bridge_test {
namespace {

// One transaction handle over a `bridge_store_t`, destroyed with it.
class bridge_transaction_t {
  public:
    // Keeps a pointer to the store, not a copy, so the store must outlive this object: the
    // destructor still goes through its operation table. A failed open is recorded as a test
    // failure and leaves a null handle, which `close` then skips.
    explicit bridge_transaction_t(bridge_store_t& store) : store_(&store) {
        expected<void*> made = ops().transaction_make(store.handle());
        EXPECT_TRUE(made.has_value());
        handle_ = made ? *made : nullptr;
    }
    ~bridge_transaction_t() { close(); }
    // The handle has one owner; a copy would destroy it a second time.
    bridge_transaction_t(bridge_transaction_t const&) = delete;
    bridge_transaction_t& operator=(bridge_transaction_t const&) = delete;

    // The handle is cleared by the exchange as it is passed to destroy, so a test may close early
    // and the destructor then does nothing.
    void close() {
        if (handle_)
            ops().transaction_destroy(store_->releases(), std::exchange(handle_, nullptr));
    }
    void* handle() const { return handle_; }
    store_ops_t const& ops() const { return store_->ops(); }

    // Writes key n with the value 10 n + 1, told apart from direct writes.
    status_t put(int n) {
        value_variant_t value(std::int64_t{n} * 10 + 1);
        // The value is passed for sets as well as maps, so tests can write through `put` without
        // asking which kind they run on.
        return ops().transaction_upsert(store_->releases(), handle_, store_->key(n), &value);
    }
    status_t erase(int n) { return ops().transaction_erase(store_->releases(), handle_, store_->key(n)); }
    status_t watch(int n) { return ops().transaction_watch(handle_, store_->key(n)); }
    bool contains(int n) {
        expected<bool> found = ops().transaction_contains(handle_, store_->key(n));
        EXPECT_TRUE(found.has_value());
        // An error also yields false, but only after the check above has failed the test, so false
        // can be read as absent in a passing run.
        return found && *found;
    }
    // The integer value the transaction reads for key n; -1 when absent.
    std::int64_t find(int n) {
        expected<value_variant_t> found = ops().transaction_find(store_->releases(), handle_, store_->key(n));
        if (!found) {
            // Absence is the one failure accepted here. -1 cannot be mistaken for a value `put`
            // wrote for a key from 0 up, as the smallest of those is 1. Tests call this on
            // associative kinds only.
            EXPECT_EQ(found.status(), status_t::key_not_found_k);
            return -1;
        }
        return std::get<std::int64_t>(found->value);
    }
    status_t stage() { return ops().transaction_stage(store_->releases(), handle_); }
    status_t commit() { return ops().transaction_commit(store_->releases(), handle_); }
    status_t rollback() { return ops().transaction_rollback(store_->releases(), handle_); }
    status_t reset() { return ops().transaction_reset(store_->releases(), handle_); }
    status_t stage_and_commit() {
        status_t const staged = stage();
        // A refused stage is returned as it is and no commit is attempted, so callers see the
        // reason for the refusal.
        return failed(staged) ? staged : commit();
    }

    // A negative bound means open on that side and reaches the slot as a null pointer; the
    // default-built key is then just a placeholder. The lower bound is included and the upper is
    // not, so 4 to 11 over 4, 6, 10, 11 would give 4, 6, 10.
    status_t scan(int from, int upper, std::uint64_t limit, std::vector<int>& numbers) {
        key_variant_t lower_key = from >= 0 ? store_->key(from) : key_variant_t();
        key_variant_t upper_key = upper >= 0 ? store_->key(upper) : key_variant_t();
        entries_t collected;
        status_t const status = ops().transaction_scan(store_->releases(), handle_, from >= 0 ? &lower_key : nullptr,
                                                       upper >= 0 ? &upper_key : nullptr, limit, collected);
        // `numbers` is replaced whatever the status, so nothing from an earlier scan survives a
        // refusal.
        numbers.clear();
        for (entry_t const& entry : collected)
            numbers.push_back(store_->number_of(entry.key));
        return status;
    }
    // The default limit is the largest 64-bit value, which amounts to no limit.
    std::vector<int> scanned(int from = -1, int upper = -1, std::uint64_t limit = ~std::uint64_t{0}) {
        std::vector<int> numbers;
        EXPECT_EQ(scan(from, upper, limit, numbers), status_t::success_k);
        return numbers;
    }
    // Takes the bounds as `scan` does: negative is open, so (-1, -1) covers all keys, while (0, 5)
    // is bounded on both sides.
    status_t erase_window(int from, int upper) {
        key_variant_t lower_key = from >= 0 ? store_->key(from) : key_variant_t();
        key_variant_t upper_key = upper >= 0 ? store_->key(upper) : key_variant_t();
        return ops().transaction_erase_range(store_->releases(), handle_, from >= 0 ? &lower_key : nullptr,
                                             upper >= 0 ? &upper_key : nullptr);
    }

  private:
    bridge_store_t* store_;
    void* handle_ = nullptr;
};

// Each test of this fixture runs once for each row of `all_tables`, so a body must hold for hashed
// and sorted, set and map, locked and partitioned; steps that need order or values ask the row
// first.
class bridge_transactions : public ::testing::TestWithParam<table_row_t> {
  protected:
    table_row_t const& row() const { return GetParam(); }
    bool ordered() const { return row().core == core_t::sorted_k; }
};

INSTANTIATE_TEST_SUITE_P(all, bridge_transactions, ::testing::ValuesIn(all_tables), table_row_name_t());

TEST_P(bridge_transactions, reads_its_own_writes_and_publishes_them_at_commit) {
    bridge_store_t store(*row().table, key_ops_i64);
    store.put_all({1, 2});
    bridge_transaction_t tx(store);
    // The steps cover a new key (3), an overwrite (1), an erase of a committed key (2) and a key
    // both made and erased inside the transaction (4).
    EXPECT_EQ(tx.put(3), status_t::success_k);
    EXPECT_EQ(tx.put(1), status_t::success_k);
    EXPECT_EQ(tx.erase(2), status_t::success_k);
    // The second erase meets the transaction's own tombstone, so 2 is already absent to it even
    // though the store still holds it.
    EXPECT_EQ(tx.erase(2), status_t::key_not_found_k);
    EXPECT_EQ(tx.erase(9), status_t::key_not_found_k);
    EXPECT_EQ(tx.put(4), status_t::success_k);
    // Key 4 was never committed; the erase succeeds because the transaction can see its own write.
    EXPECT_EQ(tx.erase(4), status_t::success_k);
    EXPECT_TRUE(tx.contains(3));
    EXPECT_FALSE(tx.contains(2));
    EXPECT_FALSE(tx.contains(4));
    if (row().associative) {
        EXPECT_EQ(tx.find(1), 11);
        EXPECT_EQ(tx.find(2), -1);
    }
    // Nobody else sees them before the commit.
    EXPECT_EQ(store.present(10), (std::vector<int>{1, 2}));
    ASSERT_EQ(tx.stage(), status_t::success_k);
    // Staging puts the writes in the store but does not show them: readers still get the old state
    // until the commit.
    EXPECT_EQ(store.present(10), (std::vector<int>{1, 2}));
    ASSERT_EQ(tx.commit(), status_t::success_k);
    // 3 was added and 2 erased; 4 left no trace, and the overwrite of 1 shows only in its value,
    // read below.
    EXPECT_EQ(store.present(10), (std::vector<int>{1, 3}));
    if (row().associative) {
        bridge_transaction_t reader(store);
        EXPECT_EQ(reader.find(1), 11);
    }
}

TEST_P(bridge_transactions, sees_later_commits_as_its_level_says) {
    bridge_store_t store(*row().table, key_ops_i64);
    bridge_transaction_t tx(store);
    // Reading before the writes matters: the second look at 5 below then shows whether a later
    // commit can change what this transaction already saw.
    EXPECT_FALSE(tx.contains(5));
    // One key arrives by a direct write and the other by a committed transaction, because both
    // must obey the same visibility rule.
    ASSERT_EQ(store.put(5), status_t::success_k);
    {
        bridge_transaction_t other(store);
        ASSERT_EQ(other.put(6), status_t::success_k);
        ASSERT_EQ(other.stage_and_commit(), status_t::success_k);
    }
    EXPECT_EQ(tx.contains(5), !snapshot_level(row()));
    EXPECT_EQ(tx.contains(6), !snapshot_level(row()));
    // A reset gives up the old view, so from here the two keys are visible at the snapshot levels
    // too.
    EXPECT_EQ(tx.reset(), status_t::success_k);
    EXPECT_TRUE(tx.contains(5));
    EXPECT_TRUE(tx.contains(6));
}

// What each level answers when `victim` stages or commits after `scenario`.
struct conflict_case_t {
    char const* name;
    bool needs_order;
    // Runs the interfering steps and returns the status of the last one. Steps on the way are
    // checked inside, so only the final answer differs by level.
    std::function<status_t(bridge_store_t&, bridge_transaction_t&)> scenario;
    // The answer columns, in the order the rows fill them. `conflicts_by_level` picks
    // `serializable` for rows that record reads, `snapshot` for other snapshot rows and
    // `monotonic` for the rest.
    status_t monotonic;
    status_t snapshot;
    status_t serializable;
};

status_t commit_directly(bridge_store_t& store, int n) { return store.put(n); }

// In most rows key 7 is the one contended for and key 8 an unrelated write of the victim, which
// gives it something to stage and something to look for after a refusal.
conflict_case_t const conflict_cases[] = {
    {"watch", false,
     [](bridge_store_t& store, bridge_transaction_t& tx) {
         // An explicit watch is validated at each level, even where plain reads are not recorded;
         // that is why all three columns report the conflict.
         EXPECT_EQ(tx.watch(7), status_t::success_k);
         EXPECT_EQ(commit_directly(store, 7), status_t::success_k);
         EXPECT_EQ(tx.put(8), status_t::success_k);
         return tx.stage();
     },
     status_t::read_conflict_k, status_t::read_conflict_k, status_t::read_conflict_k},
    {"write_write", false,
     [](bridge_store_t& store, bridge_transaction_t& tx) {
         // Both transactions write 7. The victim stages first, but `other` stages and commits in
         // between, so the victim's commit comes second: the monotonic level lets it overwrite,
         // while the others refuse the later committer.
         bridge_transaction_t other(store);
         EXPECT_EQ(tx.put(7), status_t::success_k);
         EXPECT_EQ(other.put(7), status_t::success_k);
         EXPECT_EQ(tx.stage(), status_t::success_k);
         EXPECT_EQ(other.stage_and_commit(), status_t::success_k);
         status_t const committed = tx.commit();
         if (failed(committed)) {
             // Refused, still staged: rolled back it reads its write again.
             EXPECT_EQ(tx.rollback(), status_t::success_k);
             // The rollback has moved the refused write back from the store to the write set,
             // where the transaction can see it again.
             EXPECT_TRUE(tx.contains(7));
         }
         return committed;
     },
     status_t::success_k, status_t::write_conflict_k, status_t::write_conflict_k},
    {"read", false,
     [](bridge_store_t& store, bridge_transaction_t& tx) {
         // Finding a key absent is a read like any other: where reads are recorded, the insert of
         // 7 afterwards invalidates it at the stage.
         EXPECT_FALSE(tx.contains(7));
         EXPECT_EQ(commit_directly(store, 7), status_t::success_k);
         EXPECT_EQ(tx.put(8), status_t::success_k);
         return tx.stage();
     },
     status_t::success_k, status_t::success_k, status_t::read_conflict_k},
    {"read_after_stage", false,
     [](bridge_store_t& store, bridge_transaction_t& tx) {
         // The write to 7 lands between stage and commit, so the stage passes and the conflict can
         // be noticed only if the commit validates the reads again.
         EXPECT_FALSE(tx.contains(7));
         EXPECT_EQ(tx.put(8), status_t::success_k);
         EXPECT_EQ(tx.stage(), status_t::success_k);
         EXPECT_EQ(commit_directly(store, 7), status_t::success_k);
         return tx.commit();
     },
     status_t::success_k, status_t::success_k, status_t::read_conflict_k},
    {"phantom", true,
     [](bridge_store_t& store, bridge_transaction_t& tx) {
         // The scan returned nothing, so there is no key read to compare. What conflicts is the
         // window from 5 to 20, into which 9 was inserted; the victim's own write of 30 lies
         // outside it.
         EXPECT_EQ(tx.scanned(5, 20), std::vector<int>{});
         EXPECT_EQ(commit_directly(store, 9), status_t::success_k);
         EXPECT_EQ(tx.put(30), status_t::success_k);
         return tx.stage();
     },
     status_t::success_k, status_t::success_k, status_t::phantom_conflict_k},
    {"commit_while_pending", false,
     [](bridge_store_t&, bridge_transaction_t& tx) {
         // Before a stage there is nothing to roll back or commit, so both calls are refused
         // whatever the level.
         EXPECT_EQ(tx.put(8), status_t::success_k);
         EXPECT_EQ(tx.rollback(), status_t::operation_not_permitted_k);
         return tx.commit();
     },
     status_t::operation_not_permitted_k, status_t::operation_not_permitted_k, status_t::operation_not_permitted_k},
    {"stage_twice", false,
     [](bridge_store_t&, bridge_transaction_t& tx) {
         // The second stage is refused, not treated as a repeat; the transaction is destroyed
         // while staged when the case ends.
         EXPECT_EQ(tx.put(8), status_t::success_k);
         EXPECT_EQ(tx.stage(), status_t::success_k);
         return tx.stage();
     },
     status_t::operation_not_permitted_k, status_t::operation_not_permitted_k, status_t::operation_not_permitted_k},
};

TEST_P(bridge_transactions, conflicts_by_level) {
    for (conflict_case_t const& c : conflict_cases) {
        if (c.needs_order && !ordered())
            continue;
        SCOPED_TRACE(c.name);
        // A new store and transaction for each case, so staged versions or keys left by one
        // scenario cannot affect the next. The transaction is declared second and so is destroyed
        // before its store.
        bridge_store_t store(*row().table, key_ops_i64);
        bridge_transaction_t tx(store);
        status_t const answered = c.scenario(store, tx);
        // The monotonic test comes first, and `records_reads` then divides the snapshot rows into
        // those that validate reads and those that do not.
        status_t const wanted = !snapshot_level(row()) ? c.monotonic
                                : records_reads(row()) ? c.serializable
                                                       : c.snapshot;
        EXPECT_EQ(answered, wanted);
        // A refusal publishes nothing of the transaction's own writes.
        if (failed(answered)) {
            // Key 7 may be present through the competing writer, so the check looks at 8, which
            // nobody but the victim writes.
            EXPECT_FALSE(store.contains(8));
        }
    }
}

TEST_P(bridge_transactions, a_staged_transaction_refuses_writes_and_keeps_reading) {
    bridge_store_t store(*row().table, key_ops_i64);
    store.put_all({1, 2});
    bridge_transaction_t tx(store);
    ASSERT_EQ(tx.put(3), status_t::success_k);
    ASSERT_EQ(tx.stage(), status_t::success_k);
    // Once staged, the write set is closed: put, erase and window erase are refused until the
    // transaction is committed, rolled back or reset.
    EXPECT_EQ(tx.put(4), status_t::operation_not_permitted_k);
    EXPECT_EQ(tx.erase(1), status_t::operation_not_permitted_k);
    if (ordered()) {
        EXPECT_EQ(tx.erase_window(0, 5), status_t::operation_not_permitted_k);
        EXPECT_EQ(tx.erase_window(-1, -1), status_t::operation_not_permitted_k);
    }
    // Watching and reading stay allowed after the stage, and the commit below still succeeds with
    // this watch in place.
    EXPECT_EQ(tx.watch(1), status_t::success_k);
    EXPECT_TRUE(tx.contains(1));
    ASSERT_EQ(tx.commit(), status_t::success_k);
    // The refused calls left no mark: 4 was not added, 1 was not erased, and only the write staged
    // earlier was published.
    EXPECT_EQ(store.present(10), (std::vector<int>{1, 2, 3}));
}

TEST_P(bridge_transactions, destroying_a_staged_handle_leaves_nothing_staged) {
    bridge_store_t store(*row().table, key_ops_i64);
    store.put_all({1});
    {
        bridge_transaction_t tx(store);
        // Thirty keys are likely to fall in several partitions of a partitioned store, so the
        // destructor has more than one to unwind, along with the tombstone for 1.
        for (int n = 10; n != 40; ++n)
            ASSERT_EQ(tx.put(n), status_t::success_k);
        ASSERT_EQ(tx.erase(1), status_t::success_k);
        ASSERT_EQ(tx.stage(), status_t::success_k);
        // A store refuses to clear while versions are staged in it, which makes `clear` a probe
        // for leftovers: refused here, it must succeed once the handle is gone.
        EXPECT_EQ(store.ops().clear(store.releases(), store.handle()), status_t::operation_not_permitted_k);
    }
    // Destroying the handle drops the staged erase too, so 1 is still there and none of 10 to 39
    // is.
    EXPECT_EQ(store.present(40), (std::vector<int>{1}));
    EXPECT_EQ(store.ops().clear(store.releases(), store.handle()), status_t::success_k);
    EXPECT_EQ(store.ops().size(store.handle()), 0u);
}

TEST_P(bridge_transactions, rollback_and_reset) {
    bridge_store_t store(*row().table, key_ops_i64);
    bridge_transaction_t tx(store);
    ASSERT_EQ(tx.put(1), status_t::success_k);
    // Writing the same key again replaces the write in the set, and the rolled back and published
    // results show it once.
    ASSERT_EQ(tx.put(1), status_t::success_k);
    ASSERT_EQ(tx.put(2), status_t::success_k);
    ASSERT_EQ(tx.stage(), status_t::success_k);
    // Staged writes sit in the store, not in the write set.
    EXPECT_FALSE(tx.contains(1));
    // After a rollback the transaction is pending again with its writes intact, so it can be
    // staged a second time without repeating them.
    EXPECT_EQ(tx.rollback(), status_t::success_k);
    EXPECT_TRUE(tx.contains(1));
    ASSERT_EQ(tx.stage_and_commit(), status_t::success_k);
    EXPECT_EQ(store.present(5), (std::vector<int>{1, 2}));
    ASSERT_EQ(tx.put(3), status_t::success_k);
    ASSERT_EQ(tx.stage(), status_t::success_k);
    // A reset also unstages, but unlike a rollback it discards the writes: 3 is gone from the view
    // and is not published below.
    EXPECT_EQ(tx.reset(), status_t::success_k);
    EXPECT_FALSE(tx.contains(3));
    // A transaction with nothing to write still stages and commits with success, and leaves the
    // store as it was.
    EXPECT_EQ(tx.stage_and_commit(), status_t::success_k);
    EXPECT_EQ(store.present(5), (std::vector<int>{1, 2}));
}

TEST_P(bridge_transactions, a_refused_stage_unwinds_what_it_staged) {
    bridge_store_t store(*row().table, key_ops_i64);
    bridge_transaction_t tx(store);
    // Keys in many partitions; the refusal comes from one of them.
    for (int n = 100; n != 140; ++n)
        ASSERT_EQ(tx.put(n), status_t::success_k);
    // The direct write after this watch makes the refusal certain, while the forty writes give the
    // stage something to undo in other partitions.
    ASSERT_EQ(tx.watch(150), status_t::success_k);
    ASSERT_EQ(store.put(150), status_t::success_k);
    EXPECT_EQ(tx.stage(), status_t::read_conflict_k);
    // The refused stage left the transaction pending, so there is nothing to commit, and the forty
    // writes must be readable from the write set again.
    EXPECT_EQ(tx.commit(), status_t::operation_not_permitted_k);
    for (int n = 100; n != 140; ++n)
        ASSERT_TRUE(tx.contains(n)) << n;
    // No version of the unwound partitions is left staged: a monotonic store
    // clears at once (a snapshot store waits for the handle's snapshot).
    if (!snapshot_level(row())) {
        EXPECT_EQ(store.ops().clear(store.releases(), store.handle()), status_t::success_k);
    }
    // Closing releases the handle's snapshot, the last thing that could hold up a clear at the
    // snapshot levels.
    tx.close();
    EXPECT_EQ(store.ops().clear(store.releases(), store.handle()), status_t::success_k);
}

/* ---- scans and window erase ------------------------------------------------- */

TEST_P(bridge_transactions, scans_show_the_transaction_view_in_order) {
    if (!ordered())
        GTEST_SKIP() << "no key order";
    bridge_store_t store(*row().table, key_ops_i64);
    store.put_all({2, 4, 6, 8, 10, 12});
    bridge_transaction_t tx(store);
    // The writes make the scan merge two sources: 5 falls between committed keys, 4 replaces one,
    // 8 is hidden by a tombstone and 100 lies past the store's last key.
    ASSERT_EQ(tx.put(5), status_t::success_k);
    ASSERT_EQ(tx.put(4), status_t::success_k);
    ASSERT_EQ(tx.erase(8), status_t::success_k);
    ASSERT_EQ(tx.put(100), status_t::success_k);
    EXPECT_EQ(tx.scanned(), (std::vector<int>{2, 4, 5, 6, 10, 12, 100}));
    EXPECT_EQ(tx.scanned(-1, -1, 0), std::vector<int>{});
    EXPECT_EQ(tx.scanned(-1, -1, 1), std::vector<int>{2});
    // The limit counts entries of the merged view, not of the store: the third is the
    // transaction's own 5, where the store alone would give 6.
    EXPECT_EQ(tx.scanned(-1, -1, 3), (std::vector<int>{2, 4, 5}));
    EXPECT_EQ(tx.scanned(4, 11), (std::vector<int>{4, 5, 6, 10}));
    EXPECT_EQ(tx.scanned(5, -1, 2), (std::vector<int>{5, 6}));
    EXPECT_EQ(tx.scanned(-1, 6), (std::vector<int>{2, 4, 5}));
    // A window whose lower bound lies above its upper one is empty, not an error.
    EXPECT_EQ(tx.scanned(9, 3), std::vector<int>{});
    if (row().associative) {
        entries_t collected;
        key_variant_t lower = store.key(4);
        key_variant_t upper = store.key(5);
        ASSERT_EQ(store.ops().transaction_scan(store.releases(), tx.handle(), &lower, &upper, 10, collected),
                  status_t::success_k);
        ASSERT_EQ(collected.size(), 1u);
        // The window from 4 up to but excluding 5 holds one entry, and its value is the
        // transaction's 4 x 10 + 1, not the committed one.
        EXPECT_EQ(std::get<std::int64_t>(collected[0].mapped.value), 41);
    }
    // Staged writes leave the view until a rollback brings them back.
    ASSERT_EQ(tx.stage(), status_t::success_k);
    // Tombstones are staged with the writes, so 8 reappears in the scan while 5 and 100 drop out.
    EXPECT_EQ(tx.scanned(), (std::vector<int>{2, 4, 6, 8, 10, 12}));
    ASSERT_EQ(tx.rollback(), status_t::success_k);
    EXPECT_EQ(tx.scanned(), (std::vector<int>{2, 4, 5, 6, 10, 12, 100}));
}

TEST_P(bridge_transactions, window_erase_inside_a_transaction) {
    if (!ordered())
        GTEST_SKIP() << "no key order";
    struct window_case_t {
        char const* name;
        int from;
        int upper;
        std::vector<int> kept;
    };
    // `kept` follows from the view 2, 4, 5, 6, 10, 12, 100, in which 8 is already erased. "both"
    // removes 4, 5, 6 and 10; "from" removes 5 and all above it; "up_to" removes 2, 4 and 5 and
    // keeps 6, since the upper bound is excluded.
    window_case_t const cases[] = {
        {"both", 4, 11, {2, 12, 100}},    {"from", 5, -1, {2, 4}},    {"up_to", -1, 6, {6, 10, 12, 100}},
        {"reversed", 9, 3, {2, 4, 5, 6, 10, 12, 100}}, {"everything", -1, -1, {}},
    };
    for (window_case_t const& c : cases) {
        SCOPED_TRACE(c.name);
        bridge_store_t store(*row().table, key_ops_i64);
        store.put_all({2, 4, 6, 8, 10, 12});
        bridge_transaction_t tx(store);
        ASSERT_EQ(tx.put(5), status_t::success_k);
        ASSERT_EQ(tx.erase(8), status_t::success_k);
        ASSERT_EQ(tx.put(100), status_t::success_k);
        ASSERT_EQ(tx.erase_window(c.from, c.upper), status_t::success_k);
        EXPECT_EQ(tx.scanned(), c.kept);
        // The window erase stays in the write set: the store keeps its six keys, including the 8
        // erased above, until the commit.
        EXPECT_EQ(store.present(200), (std::vector<int>{2, 4, 6, 8, 10, 12}));
        ASSERT_EQ(tx.stage_and_commit(), status_t::success_k);
        // The commit must publish exactly the view the transaction scanned, own writes caught by
        // the window included.
        EXPECT_EQ(store.present(200), c.kept);
    }
}

/* ---- object values ------------------------------------------------------------- */

class bridge_transaction_objects : public ::testing::TestWithParam<table_row_t> {};

INSTANTIATE_TEST_SUITE_P(maps, bridge_transaction_objects, ::testing::ValuesIn(map_tables()), table_row_name_t());

status_t put_object(bridge_store_t& store, bridge_transaction_t& tx, int n, PyObject* object) {
    // The `object_t` holds a reference of its own; the caller keeps its reference and must release
    // it itself.
    value_variant_t value(object_t(object, &store.releases()));
    return store.ops().transaction_upsert(store.releases(), tx.handle(), store.key(n), &value);
}

TEST_P(bridge_transaction_objects, counts_return_to_baseline_on_every_path) {
    PyObject* held = PyList_New(0);
    Py_ssize_t const baseline = Py_REFCNT(held);
    {
        bridge_store_t store(*GetParam().table, key_ops_i64);
        {
            bridge_transaction_t tx(store);
            ASSERT_EQ(put_object(store, tx, 1, held), status_t::success_k);
            // Three puts but two keys: the overwrite releases the reference of the value it
            // replaces, so the count rises by 2.
            ASSERT_EQ(put_object(store, tx, 1, held), status_t::success_k);  // overwrite in the write set
            ASSERT_EQ(put_object(store, tx, 2, held), status_t::success_k);
            EXPECT_EQ(Py_REFCNT(held), baseline + 2);
            {
                expected<value_variant_t> found = store.ops().transaction_find(store.releases(), tx.handle(), store.key(1));
                ASSERT_TRUE(found.has_value());
                // The found value carries its own reference, and the inner block ends it before
                // the next count is taken.
                EXPECT_EQ(std::get<object_t>(found->value).held, held);
            }
            ASSERT_EQ(tx.stage(), status_t::success_k);
            ASSERT_EQ(tx.rollback(), status_t::success_k);
            // Stage and rollback move the values between write set and store; no reference is
            // gained or lost on the way.
            EXPECT_EQ(Py_REFCNT(held), baseline + 2);
            ASSERT_EQ(tx.reset(), status_t::success_k);
            EXPECT_EQ(Py_REFCNT(held), baseline);
            ASSERT_EQ(put_object(store, tx, 3, held), status_t::success_k);
            ASSERT_EQ(tx.erase(3), status_t::success_k);  // the tombstone replaces the write
            EXPECT_EQ(Py_REFCNT(held), baseline);
            ASSERT_EQ(put_object(store, tx, 4, held), status_t::success_k);
            ASSERT_EQ(tx.stage_and_commit(), status_t::success_k);
            // The one reference left is the store's, for the committed key 4.
            EXPECT_EQ(Py_REFCNT(held), baseline + 1);
            if (GetParam().core == core_t::sorted_k) {
                entries_t collected;
                ASSERT_EQ(store.ops().transaction_scan(store.releases(), tx.handle(), nullptr, nullptr, 10, collected),
                          status_t::success_k);
                // Each collected entry holds a reference while `collected` lives. Only key 4 is
                // present, so the count is baseline + 2 here and falls back to baseline + 1 after
                // the block.
                EXPECT_EQ(Py_REFCNT(held), baseline + 1 + static_cast<Py_ssize_t>(collected.size()));
            }
            EXPECT_EQ(Py_REFCNT(held), baseline + 1);
        }
        // Destroying the handle must release the two writes both when they are still in the write
        // set and when they are already staged; key 4's reference remains in either case.
        for (bool stage : {false, true}) {
            bridge_transaction_t tx(store);
            ASSERT_EQ(put_object(store, tx, 5, held), status_t::success_k);
            ASSERT_EQ(put_object(store, tx, 6, held), status_t::success_k);
            if (stage) {
                ASSERT_EQ(tx.stage(), status_t::success_k);
            }
            tx.close();
            EXPECT_EQ(Py_REFCNT(held), baseline + 1) << stage;
        }
    }
    EXPECT_EQ(Py_REFCNT(held), baseline);
    Py_DECREF(held);
}

// A finaliser that writes into the container it was dropped from: it runs
// when the last call in flight leaves, after every store lock is released.
struct reentry_t {
    // Static because the finaliser reaches this through a C function that is given no object to
    // keep state in. The test must set it before the first drop and clear it before the store
    // goes.
    static inline bridge_store_t* store = nullptr;
    static inline int calls = 0;

    static PyObject* write_back(PyObject*, PyObject*) {
        // Counted first, so each run writes a new key (301, 302, ...) away from keys 1 to 5 that
        // the drop paths use.
        ++calls;
        value_variant_t value(std::int64_t{1});
        EXPECT_EQ(store->ops().upsert(store->releases(), store->handle(), store->key(300 + calls), &value),
                  status_t::success_k);
        // Opening and destroying a transaction takes store locks as well as the upsert above, so a
        // lock still held by the call that dropped the object would block here.
        expected<void*> opened = store->ops().transaction_make(store->handle());
        EXPECT_TRUE(opened.has_value());
        if (opened) {
            EXPECT_TRUE(store->ops().transaction_contains(*opened, store->key(300 + calls)).has_value());
            store->ops().transaction_destroy(store->releases(), *opened);
        }
        Py_RETURN_NONE;
    }
};

// At namespace scope because CPython keeps a pointer to this definition for as long as the
// function object lives.
PyMethodDef write_back_def = {"write_back", &reentry_t::write_back, METH_NOARGS, nullptr};

// Fresh objects whose finaliser calls `write_back`.
PyObject* finalising_class() {
    // The class is built once and its reference is kept for the rest of the process, so later
    // calls return the same one.
    static PyObject* made = nullptr;
    if (made)
        return made;
    PyObject* write_back = PyCFunction_New(&write_back_def, nullptr);
    PyObject* globals = PyDict_New();
    PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
    // `__del__` looks up `write_back` as a global when it runs, so the name has to be in the
    // dictionary the class body is run with.
    PyDict_SetItemString(globals, "write_back", write_back);
    PyObject* ran = PyRun_String("class Finalising:\n    def __del__(self):\n        write_back()\n",
                                 Py_file_input, globals, globals);
    EXPECT_NE(ran, nullptr);
    Py_XDECREF(ran);
    // `PyDict_GetItemString` returns a borrowed reference, so a strong one is taken before
    // `globals` is released. The method's own link to its globals keeps the dictionary and
    // `write_back` alive afterwards.
    made = Py_XNewRef(PyDict_GetItemString(globals, "Finalising"));
    Py_DECREF(globals);
    Py_DECREF(write_back);
    return made;
}

TEST_P(bridge_transaction_objects, a_finaliser_reentering_the_container_never_deadlocks) {
    // A deadlock would otherwise hang the whole run, so the test is given a limit of sixty
    // seconds.
    tavrix_test::watchdog_t watchdog(std::chrono::seconds(60));
    bridge_store_t store(*GetParam().table, key_ops_i64);
    reentry_t::store = &store;
    reentry_t::calls = 0;
    int dropped = 0;
    // `path` receives the only reference to a new object and must release it once the store has
    // its own; otherwise the finaliser would not run when the slot drops the value. A failed
    // ASSERT returns from this lambda only, not from the test.
    auto drop_one = [&](auto&& path) {
        PyObject* object = PyObject_CallNoArgs(finalising_class());
        ASSERT_NE(object, nullptr);
        path(object);
        ++dropped;
    };
    // Each path drops the only reference the store holds inside a slot.
    drop_one([&](PyObject* object) {  // overwrite in the write set
        bridge_transaction_t tx(store);
        ASSERT_EQ(put_object(store, tx, 1, object), status_t::success_k);
        Py_DECREF(object);
        ASSERT_EQ(tx.put(1), status_t::success_k);
    });
    drop_one([&](PyObject* object) {  // reset of a staged transaction
        bridge_transaction_t tx(store);
        ASSERT_EQ(put_object(store, tx, 2, object), status_t::success_k);
        Py_DECREF(object);
        ASSERT_EQ(tx.stage(), status_t::success_k);
        ASSERT_EQ(tx.reset(), status_t::success_k);
    });
    drop_one([&](PyObject* object) {  // destroy of a staged handle
        // No explicit drop here: the transaction's destructor at the end of the lambda releases
        // the staged value.
        bridge_transaction_t tx(store);
        ASSERT_EQ(put_object(store, tx, 3, object), status_t::success_k);
        Py_DECREF(object);
        ASSERT_EQ(tx.stage(), status_t::success_k);
    });
    drop_one([&](PyObject* object) {  // erase over an own write
        bridge_transaction_t tx(store);
        ASSERT_EQ(put_object(store, tx, 4, object), status_t::success_k);
        Py_DECREF(object);
        ASSERT_EQ(tx.erase(4), status_t::success_k);
    });
    drop_one([&](PyObject* object) {  // a committed value overwritten by a commit
        {
            // The first transaction is closed before the second opens, so the object is then a
            // committed value held by the store alone and is replaced by the second commit.
            bridge_transaction_t tx(store);
            ASSERT_EQ(put_object(store, tx, 5, object), status_t::success_k);
            Py_DECREF(object);
            ASSERT_EQ(tx.stage_and_commit(), status_t::success_k);
        }
        bridge_transaction_t tx(store);
        ASSERT_EQ(tx.put(5), status_t::success_k);
        ASSERT_EQ(tx.stage_and_commit(), status_t::success_k);
    });
    // One finaliser run for each path: a value never released, or released only with the store,
    // leaves the count short.
    EXPECT_EQ(reentry_t::calls, dropped);
    reentry_t::store = nullptr;
}

/* ---- refused allocations --------------------------------------------------------- */

// Text keys and text values, so every copy allocates; each step is retried
// with one more allocation allowed until it succeeds.
class bridge_transaction_failures : public ::testing::TestWithParam<table_row_t> {};

INSTANTIATE_TEST_SUITE_P(all, bridge_transaction_failures, ::testing::ValuesIn(all_tables), table_row_name_t());

// Runs `step(failing)` with every allocation after the first `allowed`
// refused, for allowed = 0, 1, ... until it succeeds. The step builds its
// inputs first and then opens the failing scope with `failing()`.
template <typename Step, typename After>
void sweep(Step&& step, After&& after_refusal) {
    // A step that makes three allocations is refused with 0, 1 and 2 allowed and succeeds with 3,
    // so each of its allocations is the failing one once. The upper limit stops a step that never
    // succeeds.
    for (long allowed = 0; allowed != 10000; ++allowed) {
        // The scope object is returned as a temporary and built directly in the step's own
        // variable, so it starts refusing at that point and stops when the step returns.
        status_t const status = step([allowed] { return failing_allocations_t(allowed); });
        if (succeeded(status))
            return;
        ASSERT_EQ(status, status_t::out_of_memory_heap_k) << allowed;
        // Runs after the step's scope has ended, so the checks made here can allocate freely.
        after_refusal();
    }
    FAIL() << "never succeeded";
}

TEST_P(bridge_transaction_failures, every_step_refused_for_memory_leaves_a_usable_state_and_no_leak) {
    table_row_t const& row = GetParam();
    live_blocks_t const before;
    {
        // Declared inside the block so that the store is gone when the live blocks are compared at
        // the end.
        bridge_store_t store(*row.table, key_ops_str);
        store_ops_t const& ops = store.ops();
        for (int n : {1, 3, 5}) {
            value_variant_t value = text_value("committed");
            ASSERT_EQ(ops.upsert(store.releases(), store.handle(), store.key(n), &value), status_t::success_k);
        }
        // A bare handle instead of `bridge_transaction_t`, whose constructor would report each
        // refused open as a test failure.
        void* tx = nullptr;
        sweep(
            [&](auto failing) {
                auto const scope = failing();
                expected<void*> made = ops.transaction_make(store.handle());
                tx = made ? *made : nullptr;
                return made.status();
            },
            [] {});
        for (int n : {2, 4, 6, 8}) {
            sweep(
                [&](auto failing) {
                    // Key and value allocate, so they are built before the scope opens; refusals
                    // then hit the slot and not the test's own set-up. They are rebuilt for each
                    // attempt because the key is moved away.
                    key_variant_t key = store.key(n);
                    value_variant_t value = text_value("written-" + std::to_string(n));
                    auto const scope = failing();
                    return ops.transaction_upsert(store.releases(), tx, std::move(key), &value);
                },
                [&] { ASSERT_FALSE(*ops.transaction_contains(tx, store.key(n))); });
        }
        // Built beforehand so the failing scopes below contain no allocation for making keys.
        key_variant_t const one = store.key(1);
        key_variant_t const two = store.key(2);
        key_variant_t const three = store.key(3);
        key_variant_t const four = store.key(4);
        sweep(
            [&](auto failing) {
                auto const scope = failing();
                // A refused erase must not have hidden the key: 1 is still visible to the
                // transaction afterwards.
                return ops.transaction_erase(store.releases(), tx, one);
            },
            [&] { ASSERT_TRUE(*ops.transaction_contains(tx, one)); });
        sweep(
            [&](auto failing) {
                auto const scope = failing();
                return ops.transaction_watch(tx, three);
            },
            [] {});
        if (row.associative) {
            sweep(
                [&](auto failing) {
                    auto const scope = failing();
                    return ops.transaction_find(store.releases(), tx, two).status();
                },
                [] {});
        }
        if (row.core == core_t::sorted_k) {
            sweep(
                [&](auto failing) {
                    // Declared before the scope and anew for each attempt, so entries collected
                    // before a refusal do not carry over.
                    entries_t collected;
                    auto const scope = failing();
                    return ops.transaction_scan(store.releases(), tx, nullptr, nullptr, 100, collected);
                },
                [] {});
            // A partitioned erase goes on past a refusing partition, and the
            // partitions that erased keep their tombstones: whether the key
            // survives a refusal depends on where its hash put it.
            sweep(
                [&](auto failing) {
                    auto const scope = failing();
                    // Open below and ending before 4, the window covers the transaction's own 2
                    // and the committed 3; 1 is already erased.
                    return ops.transaction_erase_range(store.releases(), tx, nullptr, &four);
                },
                [&] {
                    if (row.sharing != sharing_choice_t::partitioned_k) {
                        ASSERT_TRUE(*ops.transaction_contains(tx, three));
                    }
                });
        }
        // A refused stage or rollback publishes nothing. What it leaves (a
        // read the serializable levels could not record refuses every later
        // stage; a write the rollback could not take back is gone) is
        // cleared by a reset, after which the writes are made again.
        auto rewrite = [&] {
            ASSERT_EQ(ops.transaction_reset(store.releases(), tx), status_t::success_k);
            for (int n : {2, 4, 6, 8}) {
                value_variant_t value = text_value("written");
                ASSERT_EQ(ops.transaction_upsert(store.releases(), tx, store.key(n), &value), status_t::success_k);
            }
        };
        // Like `sweep`, but with a preparation before each attempt, made while memory is
        // available, and with more statuses accepted: a refused allocation inside a phase can also
        // surface as a read conflict or a consistency error.
        auto refused_then_done = [&](auto&& phase, auto&& before_each) {
            for (long allowed = 0; allowed != 10000; ++allowed) {
                before_each();
                status_t status = status_t::unknown_k;
                {
                    failing_allocations_t failing(allowed);
                    status = phase();
                }
                if (succeeded(status))
                    return;
                ASSERT_TRUE(status == status_t::out_of_memory_heap_k || status == status_t::read_conflict_k ||
                            status == status_t::consistency_k)
                    << name_of(status);
                // Key 6 stands for the transaction's writes and must be absent from the store
                // after any refusal; the writes are then made again for the next attempt.
                ASSERT_FALSE(store.contains(6));
                rewrite();
            }
            FAIL() << "never succeeded";
        };
        // Rollback and commit need a staged transaction: staging one that is
        // already staged only answers `operation_not_permitted_k`.
        auto ensure_staged = [&] { (void)ops.transaction_stage(store.releases(), tx); };
        // The four phases follow on from one another: each success leaves the state the next
        // needs, first staged, then pending, then staged again and finally committed. After a
        // refusal `rewrite` leaves the transaction pending, which is why rollback and commit stage
        // it first.
        refused_then_done([&] { return ops.transaction_stage(store.releases(), tx); }, [] {});
        refused_then_done([&] { return ops.transaction_rollback(store.releases(), tx); }, ensure_staged);
        refused_then_done([&] { return ops.transaction_stage(store.releases(), tx); }, [] {});
        refused_then_done([&] { return ops.transaction_commit(store.releases(), tx); }, ensure_staged);
        EXPECT_TRUE(store.contains(6));
        // The bare handle has no owner, so it is destroyed by hand while the store still exists.
        ops.transaction_destroy(store.releases(), tx);
    }
    EXPECT_EQ(live_blocks_t(), before);
}

// A group over two stores of the kind, staged and committed with every
// allocation after the first `allowed` refused: a refusal publishes nothing
// in either store, and a reset and the same writes again make a group that
// commits. The commit itself allocates nothing, so memory can never refuse a
// group part-way through its publication: with every allocation refused, a
// staged group still commits. Reads made after the stage mark further
// partitions, which a partitioned commit stages (and validates) under its
// holds.
// Opening two stores' transactions (at one cut at the snapshot levels) with
// every allocation after the first `allowed` refused: a refusal leaves no
// hold behind, so a direct write to either store goes through, and nothing
// leaks.
TEST_P(bridge_transaction_failures, a_group_refused_for_memory_while_opening_holds_nothing_after) {
    table_row_t const& row = GetParam();
    live_blocks_t const before;
    {
        bridge_store_t first(*row.table, key_ops_str);
        bridge_store_t second(*row.table, key_ops_str);
        long refusals = 0;
        for (long allowed = 0;; ++allowed) {
            ASSERT_LT(allowed, 10000) << "never succeeded";
            // Rebuilt for each attempt with null transactions, outside the failing scope, so
            // refusals count against the opening alone.
            std::vector<participant_t> parts;
            for (bridge_store_t* store : {&first, &second})
                parts.push_back(participant_t{&store->ops(), nullptr, &store->layout(), &store->releases(),
                                              value_mode_t::scalars_k, store->handle()});
            status_t status = status_t::unknown_k;
            {
                failing_allocations_t failing(allowed);
                status = open_every_transaction({parts.data(), parts.size(), value_mode_t::scalars_k, false});
                refusals += failing.refused();
            }
            // An attempt may have opened one store before it was refused at the other; a non-null
            // transaction marks the ones that have to be destroyed here.
            for (participant_t& part : parts)
                if (part.transaction)
                    part.table->transaction_destroy(*part.releases, part.transaction);
            if (succeeded(status))
                break;
            ASSERT_EQ(status, status_t::out_of_memory_heap_k) << allowed;
            for (bridge_store_t* store : {&first, &second}) {
                // The write is the probe for a hold left behind. It uses the attempt's number as
                // its key, so each refused attempt writes a key of its own.
                value_variant_t value = text_value("after a refusal");
                ASSERT_EQ(store->ops().upsert(store->releases(), store->handle(), store->key(int(allowed)), &value),
                          status_t::success_k);
            }
        }
        // Without at least one refusal the loop would have ended at once and shown nothing.
        EXPECT_GT(refusals, 0);
    }
    EXPECT_EQ(live_blocks_t(), before);
}

TEST_P(bridge_transaction_failures, a_group_refused_for_memory_publishes_nothing) {
    table_row_t const& row = GetParam();
    live_blocks_t const before;
    {
        bridge_store_t first(*row.table, key_ops_str);
        bridge_store_t second(*row.table, key_ops_str);
        for (bridge_store_t* store : {&first, &second})
            ASSERT_EQ(store->put(1), status_t::success_k);
        bridge_group_t group({&first, &second});
        // Writes keys 2 to 29 to both stores and watches the committed key 1 in each. It is run
        // again after each reset, which has emptied the write sets.
        auto write = [&] {
            for (std::size_t k : {0u, 1u}) {
                for (int n = 2; n != 30; ++n)
                    ASSERT_EQ(group.put(k, first.key(n), text_value("written-" + std::to_string(n))),
                              status_t::success_k);
                ASSERT_EQ(group.watch(k, first.key(1)), status_t::success_k);
            }
        };
        // Keys are made in advance so that the reads in the failing scope spend no allocation on
        // building them. 30 to 59 are neither written nor present.
        std::vector<key_variant_t> later_reads;
        for (int n = 30; n != 60; ++n)
            later_reads.push_back(first.key(n));
        auto read_more = [&] {
            for (std::size_t k : {0u, 1u})
                for (key_variant_t const& key : later_reads)
                    (void)group.part(k).table->transaction_contains(group.part(k).transaction, key);
        };
        auto nothing_published = [&] {
            for (bridge_store_t* store : {&first, &second})
                ASSERT_EQ(store->present(60), std::vector<int>{1});
        };
        long refusals = 0;
        for (long allowed = 0;; ++allowed) {
            ASSERT_LT(allowed, 10000) << "never succeeded";
            write();
            status_t status = status_t::unknown_k;
            {
                // One allowance spans stage, later reads and commit, so as `allowed` grows the
                // refusal moves through all the work of the group.
                failing_allocations_t failing(allowed);
                status = group.stage();
                if (succeeded(status)) {
                    read_more();
                    status = group.commit();
                }
                refusals += failing.refused();
            }
            if (succeeded(status))
                break;
            ASSERT_TRUE(status == status_t::out_of_memory_heap_k || status == status_t::read_conflict_k ||
                        status == status_t::consistency_k)
                << name_of(status) << " " << allowed;
            // Checked before the reset, so it sees the stores exactly as the refused attempt left
            // them: only key 1 in both.
            nothing_published();
            group.reset();
        }
        EXPECT_GT(refusals, 0);
        // 29 numbers starting at 1: the key put directly and the 28 written through the group, the
        // same in both stores.
        std::vector<int> published(29);
        std::iota(published.begin(), published.end(), 1);
        for (bridge_store_t* store : {&first, &second})
            EXPECT_EQ(store->present(60), published);
        group.reset();
        write();
        // The second round stages and reads with memory available, so the commit alone runs with
        // each allocation refused.
        ASSERT_EQ(group.stage(), status_t::success_k);
        read_more();
        {
            failing_allocations_t failing(0);
            EXPECT_EQ(group.commit(), status_t::success_k);
        }
    }
    EXPECT_EQ(live_blocks_t(), before);
}

/* ---- the partitioned marks and epochs ------------------------------------------- */

template <typename store_type_>
void check_marks_and_epochs(bool records) {
    using transaction_t = typename store_type_::transaction_t;
    table_row_t const* row = nullptr;
    // The search keeps the last matching row. Its table must belong to `store_type_`, because the
    // handle is cast to that type below without a check.
    for (table_row_t const& candidate : all_tables)
        if (candidate.core == core_t::sorted_k && candidate.associative &&
            candidate.sharing == sharing_choice_t::partitioned_k &&
            records_reads(candidate) == records && snapshot_level(candidate))
            row = &candidate;
    ASSERT_NE(row, nullptr);
    bridge_store_t store(*row->table, key_ops_i64);
    store_type_ const& self = *static_cast<store_type_ const*>(store.handle());
    // The epochs are recorded before the transaction opens, so that each later check is a
    // difference: 1 after opening, 2 after the reset.
    std::uint64_t epochs[16];
    for (std::size_t i = 0; i != 16; ++i)
        epochs[i] = self.epoch(i);
    bridge_transaction_t tx(store);
    // A view of the transaction behind the handle; it stays valid across the reset, which reuses
    // the same object.
    transaction_t const& inner = *static_cast<transaction_t const*>(tx.handle());
    for (std::size_t i = 0; i != 16; ++i)
        EXPECT_EQ(self.epoch(i), epochs[i] + 1) << "opening takes every partition's writing lock once";
    EXPECT_TRUE(inner.touched().empty());
    (void)tx.contains(3);
    std::size_t marked = 0;
    inner.touched().for_each_marked([&](std::size_t) { ++marked; });
    EXPECT_EQ(marked, records ? 1u : 0u) << "reads mark their partition where they are recorded";
    (void)tx.scanned(1, 5);
    marked = 0;
    inner.touched().for_each_marked([&](std::size_t) { ++marked; });
    // A key's partition comes from its hash, so a range cannot rule any partition out: the scan
    // marks all 16, where the single read marked one.
    EXPECT_EQ(marked, records ? 16u : 0u) << "recorded scans mark every partition";
    EXPECT_EQ(tx.reset(), status_t::success_k);
    EXPECT_TRUE(inner.touched().empty());
    // One step from the opening and one from the reset; the read and the scan in between moved no
    // epoch.
    for (std::size_t i = 0; i != 16; ++i)
        EXPECT_EQ(self.epoch(i), epochs[i] + 2) << "a reset moves every epoch once";
}

TEST(bridge_partitioned_transactions, marks_and_epochs) {
    // The flag has to agree with the store type: it selects the row and also decides whether marks
    // are expected.
    check_marks_and_epochs<sorted_map_snapshot_partitioned_t>(false);
    check_marks_and_epochs<sorted_map_strict_serializable_partitioned_t>(true);
}

} // namespace
} // namespace tavrix_bridge_test
