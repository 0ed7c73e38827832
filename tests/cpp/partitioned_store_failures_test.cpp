// Exhausted memory in the partitioned store: each operation that allocates is
// run with its N-th allocation refused, for every N until it goes through,
// over keys whose copies allocate too. A refusal must come back as a status,
// publish nothing (no partition of a batch, a stage, a commit or a window
// erase may show), leave a transaction that can still complete, and give
// every block back once the store is gone.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "support/boxed.hpp"
#include "support/kind_halves.hpp"
#include "support/test_support.hpp"
#include "tavrix/monotonic_store.hpp"
#include "tavrix/partitioned_store.hpp"
#include "tavrix/snapshot_store.hpp"

namespace {

using namespace zephlon::tavrix;
using namespace tavrix_test;

// Hashes a key to its own number, a negative one wrapping to a large unsigned value. The key comes
// by reference, so routing copies no key here: a copy would allocate and use up part of the budget
// a sweep counts.
struct boxed_partition_hash_t {
    std::uint64_t operator()(boxed_t const& key) const noexcept {
        return static_cast<std::uint64_t>(key.value());
    }
};

using boxed_entry_t = mapping<boxed_t, boxed_t>;
using boxed_tree_t = basic_avl_tree<boxed_entry_t, boxed_less_t, failing_allocator<boxed_entry_t>>;
using boxed_table_t =
    basic_hash_table<boxed_entry_t, boxed_hash_t, boxed_equal_t, failing_allocator<std::byte>>;

template <typename Store>
using boxed_partitioned_t = partitioned_store<Store, boxed_partition_hash_t>;

// The four store kinds over one collection, kept generic so that a suite can ask for the tree
// alone, as the window erases do.
template <typename Collection>
using boxed_kinds_over_t = ::testing::Types<
    boxed_partitioned_t<monotonic_store<Collection>>,
    boxed_partitioned_t<snapshot_store<Collection, isolation_t::snapshot_k>>,
    boxed_partitioned_t<snapshot_store<Collection, isolation_t::serializable_k>>,
    boxed_partitioned_t<snapshot_store<Collection, isolation_t::strict_serializable_k>>>;

using contents_t = std::map<std::int64_t, std::int64_t>;

// A store holding keys 0 to 47 (key k maps to 10k), and one open transaction.
template <typename Store>
struct world_t {
    using transaction_t = typename Store::transaction_t;

    // Must stay declared before `open`: members go in reverse order, so the transaction ends while
    // the store it came from still exists.
    std::optional<Store> store;
    std::optional<transaction_t> open;
    // What the store held once filled. The checks compare against it, so it must not be refreshed
    // after an operation.
    contents_t before;

    // Runs while allocation is unlimited, since `sweep` sets its budget only after the world is
    // built and prepared.
    world_t() {
        store.emplace(std::move(*Store::make()));
        for (std::int64_t key = 0; key != 48; ++key)
            EXPECT_EQ(store->upsert(entry(key, key * 10)), status_t::success_k);
        // Opened after the 48 upserts, so that even a transaction reading from a snapshot finds
        // them.
        open.emplace(std::move(*store->transaction()));
        before = contents();
    }

    static boxed_entry_t entry(std::int64_t key, std::int64_t value) {
        return boxed_entry_t(boxed_t(key), boxed_t(value));
    }

    // Reads through the store and not through `open`, so writes the transaction has not committed
    // must not show here. The tests rely on that to catch anything published early.
    contents_t contents() const {
        contents_t seen;
        store->for_each(
            [&](boxed_entry_t const& e) { seen.emplace(e.key.value(), e.mapped.value()); });
        return seen;
    }

    // Tells a missing key by the callback never running, which leaves `found` empty; the status is
    // not consulted.
    std::optional<std::int64_t> seen_by_open(std::int64_t key) const {
        std::optional<std::int64_t> found;
        (void)open->find(boxed_t(key), [&](boxed_entry_t const& e) { found = e.mapped.value(); });
        return found;
    }

    // The open transaction's writes: overwrites and new keys in many
    // partitions, and an erase.
    void write_a_lot() {
        // Key 3 goes from 30 to -3. Key 0 holds 0 both before and after, so keys 1 to 19 are the
        // ones whose change can be seen.
        for (std::int64_t key = 0; key != 20; ++key)
            EXPECT_EQ(open->upsert(entry(key, -key)), status_t::success_k);
        for (std::int64_t key = 300; key != 312; ++key)
            EXPECT_EQ(open->upsert(entry(key, key)), status_t::success_k);
        // Key 30 is in the store and outside both loops above, so its absence after a commit can
        // come from this erase alone.
        EXPECT_EQ(open->erase(boxed_t(30)), status_t::success_k);
    }

    // Mirrors `write_a_lot` on a plain map and must change along with it. From the 48 starting
    // keys it gives 48 + 12 - 1 = 59.
    static contents_t after_a_lot(contents_t contents) {
        for (std::int64_t key = 0; key != 20; ++key)
            contents[key] = -key;
        for (std::int64_t key = 300; key != 312; ++key)
            contents[key] = key;
        contents.erase(30);
        return contents;
    }
};

// Runs `operation` on a fresh world with its n-th allocation refused, for
// n = 0, 1, ... until one run meets no refusal; `check` runs with the budget
// lifted, then the world goes and every block must be back.
template <typename Store, typename Prepare, typename Operation, typename Check>
long sweep(Prepare&& prepare, Operation&& operation, Check&& check) {
    // If an operation makes three allocations, rounds 0, 1 and 2 each refuse one, round 3 meets no
    // refusal and ends the loop, and 3 is returned.
    long n = 0;
    // The cap ends the loop for an operation that would go on meeting refusals however large its
    // budget.
    for (; n != 20000; ++n) {
        unlimited_allocation_scope lifted;
        // Taken before the world exists, so that every block the world, its preparation and the
        // check take must be returned by the comparison below.
        long const baseline = allocation_control::live_blocks.load();
        bool hit = false;
        {
            // Lives in this inner block so that the store and its transaction are destroyed before
            // the live blocks are compared.
            auto world = std::make_unique<world_t<Store>>();
            prepare(*world);
            // The count of refusals runs on across rounds, so a refusal in this round shows as a
            // change and not as a value above zero.
            long const refused_before = allocation_control::refused.load();
            // Set after `prepare`, so that n counts the allocations of the operation alone.
            allocation_control::fail_after(n);
            status_t const status = operation(*world);
            // Lifted before anything else runs: the checks make boxed keys and repeat operations,
            // which must not be refused.
            allocation_control::unlimited();
            // Judged by the counter and not by the status, so an operation that meets a refusal
            // and still succeeds does not end the sweep early.
            hit = allocation_control::refused.load() != refused_before;
            EXPECT_TRUE(status == status_t::success_k || status == status_t::out_of_memory_heap_k)
                << name_of(status) << " at failure point " << n;
            check(*world, status);
        }
        EXPECT_EQ(allocation_control::live_blocks.load(), baseline)
            << "leaked at failure point " << n;
        // A failure also stops the sweep, or the same fault could be reported at thousands of
        // points. It may come from an earlier sweep of the same test, in which case this one stops
        // after a single round.
        if (!hit || ::testing::Test::HasFailure())
            break;
    }
    return n;
}

template <typename Store>
class PartitionedFailures : public ::testing::Test {
  protected:
    using world = world_t<Store>;
    // The preparation for sweeps that start from the world as built, its transaction still open.
    static void nothing(world&) {}
};

using failure_kinds_t = ::testing::Types<
    boxed_partitioned_t<monotonic_store<boxed_tree_t>>,
    boxed_partitioned_t<snapshot_store<boxed_tree_t, isolation_t::snapshot_k>>,
    boxed_partitioned_t<snapshot_store<boxed_tree_t, isolation_t::serializable_k>>,
    boxed_partitioned_t<snapshot_store<boxed_tree_t, isolation_t::strict_serializable_k>>,
    boxed_partitioned_t<monotonic_store<boxed_table_t>>,
    boxed_partitioned_t<snapshot_store<boxed_table_t, isolation_t::snapshot_k>>,
    boxed_partitioned_t<snapshot_store<boxed_table_t, isolation_t::serializable_k>>,
    boxed_partitioned_t<snapshot_store<boxed_table_t, isolation_t::strict_serializable_k>>>;
TYPED_TEST_SUITE(PartitionedFailures, tavrix_test::build_half_t<failure_kinds_t>);

TYPED_TEST(PartitionedFailures, DirectWritesChangeNothingWhenRefused) {
    using world_type = typename TestFixture::world;
    struct row_t {
        char const* name;
        std::int64_t key;
        std::function<status_t(world_type&)> write;
        // Applied to the expected contents when the write succeeds; after a refusal they stay as
        // they were.
        std::function<void(contents_t&)> effect;
    } const rows[] = {
        {"upsert of a new key", 100,
         [](world_type& w) { return w.store->upsert(world_type::entry(100, 1)); },
         [](contents_t& c) { c[100] = 1; }},
        {"upsert over a key", 5,
         [](world_type& w) { return w.store->upsert(world_type::entry(5, 1)); },
         [](contents_t& c) { c[5] = 1; }},
        {"erase", 6, [](world_type& w) { return w.store->erase(boxed_t(6)); },
         [](contents_t& c) { c.erase(6); }},
        {"insert if missing", 101,
         [](world_type& w) { return w.store->insert_if_missing(world_type::entry(101, 2)); },
         [](contents_t& c) { c[101] = 2; }},
    };
    for (row_t const& row : rows) {
        SCOPED_TRACE(row.name);
        // Both are set anew by the preparation of each round and read by its check, as every round
        // has a fresh store.
        std::uint64_t epoch_before = 0;
        std::size_t partition = 0;
        sweep<TypeParam>(
            [&](world_type& w) {
                // The transaction is closed before the epoch is read, so that whatever closing it
                // does to the partition is not counted as the write's.
                w.open.reset();
                partition = w.store->partition_of(boxed_t(row.key));
                epoch_before = w.store->epoch(partition);
            },
            row.write,
            [&](world_type& w, status_t status) {
                contents_t expected = w.before;
                if (succeeded(status))
                    row.effect(expected);
                EXPECT_EQ(w.contents(), expected);
                // Releasing an exclusive partition lock moves the epoch once, so a refused write
                // counts exactly as a successful one does.
                EXPECT_EQ(w.store->epoch(partition), epoch_before + 1)
                    << "the epoch moves whatever the write did";
            });
    }
}

TYPED_TEST(PartitionedFailures, BatchesLandWholeOrNotAtAll) {
    using world_type = typename TestFixture::world;
    sweep<TypeParam>(
        TestFixture::nothing,
        [](world_type& w) {
            w.open.reset();
            std::vector<boxed_entry_t> batch;
            // Keys 20 to 47 are overwritten and 48 to 59 are new, so a batch landing in part would
            // show either as a changed value or as an extra key.
            for (std::int64_t key = 20; key != 60; ++key)
                batch.push_back(world_type::entry(key, -key));
            // Move iterators let the store take the elements over instead of copying each one.
            return w.store->upsert(std::make_move_iterator(batch.begin()),
                                   std::make_move_iterator(batch.end()));
        },
        [](world_type& w, status_t status) {
            contents_t expected = w.before;
            if (succeeded(status))
                for (std::int64_t key = 20; key != 60; ++key)
                    expected[key] = -key;
            EXPECT_EQ(w.contents(), expected) << "a refused batch showed in some partition";
        });
}

TYPED_TEST(PartitionedFailures, OpeningAndTransactionalWrites) {
    using world_type = typename TestFixture::world;
    sweep<TypeParam>(
        TestFixture::nothing,
        [](world_type& w) {
            w.open.reset();
            // The returned temporary dies with this statement, so a transaction that did open is
            // closed again before the check runs.
            return w.store->transaction().status();
        },
        [](world_type& w, status_t) {
            if constexpr (TypeParam::inner_shares_clock_k) {
                // An opening refused halfway must hand back any snapshot it had already taken; a
                // successful one has handed its own back by now.
                EXPECT_EQ(w.store->clock().open_snapshots(), 0u);
            }
            // A snapshot store refuses to clear while a snapshot is lent, so success here also
            // shows that none was left behind.
            EXPECT_EQ(w.store->clear(), status_t::success_k);
        });
    struct row_t {
        char const* name;
        std::int64_t key;
        std::function<status_t(world_type&)> write;
        // What the transaction should read at the key after a successful write: nothing after an
        // erase, and for the watch the 50 that key 5 already held.
        std::optional<std::int64_t> written;
    } const rows[] = {
        {"upsert of a new key", 200,
         [](world_type& w) { return w.open->upsert(world_type::entry(200, 2)); }, 2},
        {"upsert over a key", 3,
         [](world_type& w) { return w.open->upsert(world_type::entry(3, 2)); }, 2},
        {"erase", 4, [](world_type& w) { return w.open->erase(boxed_t(4)); }, std::nullopt},
        {"watch", 5, [](world_type& w) { return w.open->watch(boxed_t(5)); }, 50},
    };
    for (row_t const& row : rows) {
        SCOPED_TRACE(row.name);
        sweep<TypeParam>(TestFixture::nothing, row.write, [&](world_type& w, status_t status) {
            // What the transaction read before the write: 30 for key 3, nothing for key 200.
            std::optional<std::int64_t> const unchanged =
                w.before.count(row.key) ? std::optional<std::int64_t>(w.before.at(row.key))
                                        : std::nullopt;
            // A refused write must leave the transaction's own view as it was, not only the
            // store's.
            EXPECT_EQ(w.seen_by_open(row.key), succeeded(status) ? row.written : unchanged);
            EXPECT_EQ(w.open->stage(), status_t::success_k) << "the transaction can still complete";
            EXPECT_EQ(w.open->commit(), status_t::success_k);
            // Only presence is compared. Key 200 must exist after the commit if its upsert went
            // through, and key 4 must still exist if its erase was refused.
            EXPECT_EQ(w.contents().count(row.key) != 0,
                      succeeded(status) ? row.written.has_value() : w.before.count(row.key) != 0);
        });
    }
}

// A refused stage unwinds every partition it staged; a second stage then
// goes through and the commit publishes everything.
TYPED_TEST(PartitionedFailures, RefusedStagePublishesNothingAndCanBeRetried) {
    using world_type = typename TestFixture::world;
    sweep<TypeParam>([](world_type& w) { w.write_a_lot(); },
                     [](world_type& w) { return w.open->stage(); },
                     [](world_type& w, status_t status) {
                         // Holds for a successful stage too: staged writes stay hidden until the
                         // commit.
                         EXPECT_EQ(w.contents(), w.before);
                         if (failed(status)) {
                             EXPECT_EQ(w.open->staging(), staging_t::pending_k);
                             // The outer state alone could say pending while one partition was
                             // still staged, so each inner transaction is asked as well.
                             for (std::size_t p = 0; p != TypeParam::partitions_k; ++p)
                                 EXPECT_EQ(w.open->inner(p).staging(), staging_t::pending_k);
                             // The budget is lifted by now, so a second failure can only come from
                             // what the refused stage left behind.
                             status_t const again = w.open->stage();
                             if (failed(again)) {
                                 // Unwinding ran out of memory too: what was
                                 // lost is never published in part.
                                 EXPECT_EQ(again, status_t::consistency_k);
                                 EXPECT_EQ(w.open->commit(), status_t::consistency_k);
                                 // After a reset the transaction answers normally again, and the
                                 // store must still be untouched. The early return skips the
                                 // commit, as there is nothing left to publish.
                                 EXPECT_EQ(w.open->reset(), status_t::success_k);
                                 EXPECT_EQ(w.contents(), w.before);
                                 return;
                             }
                         }
                         // Reached after a first stage that went through and after a successful
                         // retry alike, so both must publish the same contents.
                         ASSERT_EQ(w.open->commit(), status_t::success_k);
                         EXPECT_EQ(w.contents(), world_type::after_a_lot(w.before));
                     });
}

TYPED_TEST(PartitionedFailures, RefusedCommitPublishesNothing) {
    using world_type = typename TestFixture::world;
    sweep<TypeParam>(
        [](world_type& w) {
            w.write_a_lot();
            EXPECT_EQ(w.open->stage(), status_t::success_k);
            (void)w.open->find(boxed_t(40)); // a partition marked after stage, by a read alone
            // Keys 40 and 41 are not among the transaction's writes, so the commit also has to
            // deal with a read and a watch made after staging.
            EXPECT_EQ(w.open->watch(boxed_t(41)), status_t::success_k);
        },
        [](world_type& w) { return w.open->commit(); },
        [](world_type& w, status_t status) {
            if (failed(status)) {
                EXPECT_EQ(w.contents(), w.before);
                // A refused commit stays staged, which is why the next line commits again without
                // another stage.
                EXPECT_EQ(w.open->staging(), staging_t::staged_k);
                ASSERT_EQ(w.open->commit(), status_t::success_k);
            }
            EXPECT_EQ(w.contents(), world_type::after_a_lot(w.before));
        });
}

// A second name for the same fixture, so that the window erases form a suite of their own over the
// tree-backed kinds.
template <typename Store>
using PartitionedWindowFailures = PartitionedFailures<Store>;
TYPED_TEST_SUITE(PartitionedWindowFailures, tavrix_test::build_half_t<boxed_kinds_over_t<boxed_tree_t>>);

TYPED_TEST(PartitionedWindowFailures, WindowErasesAreWholeOrNothing) {
    using world_type = typename TestFixture::world;
    sweep<TypeParam>([](world_type& w) { w.open.reset(); },
                     [](world_type& w) { return w.store->erase_range(boxed_t(10), boxed_t(40)); },
                     [](world_type& w, status_t status) {
                         contents_t expected = w.before;
                         // The lower bound is erased and the upper one kept: keys 10 to 39 go and
                         // 18 of the 48 remain.
                         if (succeeded(status))
                             for (std::int64_t key = 10; key != 40; ++key)
                                 expected.erase(key);
                         EXPECT_EQ(w.contents(), expected)
                             << "part of a refused window erase showed";
                     });
    sweep<TypeParam>(
        TestFixture::nothing, [](world_type& w) { return w.open->erase_from(boxed_t(30)); },
        [](world_type& w, status_t) {
            // The erase was only asked of the open transaction, so the store shows nothing of it
            // whether it was refused or not.
            EXPECT_EQ(w.contents(), w.before);
            // Drops whatever the first attempt recorded, so that the erase below starts from an
            // empty transaction.
            EXPECT_EQ(w.open->reset(), status_t::success_k);
            EXPECT_EQ(w.open->erase_from(boxed_t(30)), status_t::success_k);
            EXPECT_EQ(w.open->stage(), status_t::success_k);
            EXPECT_EQ(w.open->commit(), status_t::success_k);
            // Keys 0 to 29 remain.
            EXPECT_EQ(w.contents().size(), 30u);
        });
}

} // namespace
