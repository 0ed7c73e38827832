// The partitioned store under real threads, under a watchdog: partitions
// that do not wait for each other, direct writes that return only once they
// are readable, presence decided by the newest stamped version, withdrawal
// before the lease goes, batches and window erases seen whole, batches that
// never conflict with direct writes of their keys, what partitions held back
// for readers that came and went let go of, bank transfers across partitions
// and key moves that keep the size, at every level.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/partitioned_fixture.hpp"
#include "support/test_support.hpp"

namespace {

using namespace tavrix_test;
using namespace std::chrono_literals;

bool is_conflict(status_t status) {
    return status == status_t::write_conflict_k || status == status_t::read_conflict_k ||
           status == status_t::phantom_conflict_k;
}

template <typename Store>
class PartitionedThreads : public partitioned_fixture<Store> {
  protected:
    using transaction_t = typename Store::transaction_t;

    // Runs `body` in one transaction until it commits; where only watches
    // conflict the keys are watched before they are read.
    template <typename Body>
    void until_committed(std::vector<std::int64_t> const& keys, Body&& body) {
        auto opened = this->store().transaction();
        ASSERT_TRUE(opened.has_value());
        transaction_t transaction = std::move(*opened);
        for (;;) {
            if (kind_traits<Store>::monotonic) {
                for (std::int64_t key : keys)
                    EXPECT_EQ(transaction.watch(key), status_t::success_k);
            }
            bool const go_on = body(transaction);
            status_t status = go_on ? transaction.stage() : status_t::success_k;
            if (go_on && succeeded(status))
                status = transaction.commit();
            if (succeeded(status) || ::testing::Test::HasFailure())
                return;
            EXPECT_TRUE(is_conflict(status)) << name_of(status);
            EXPECT_EQ(transaction.reset(), status_t::success_k);
        }
    }

    std::int64_t read_in(transaction_t& transaction, std::int64_t key) {
        return this->read(transaction, key).value_or(-1);
    }
};
TYPED_TEST_SUITE(PartitionedThreads, tavrix_test::build_half_t<partitioned_map_kinds_t>, kind_names_t);

TYPED_TEST(PartitionedThreads, PartitionsDoNotWaitForEachOther) {
    watchdog_t watchdog(60s);
    std::vector<std::int64_t> const keys = this->keys_apart(2);
    std::size_t const held = this->partition_of(keys[0]);
    auto transaction = this->open();
    this->store().mutex_of(held).lock(); // another writer holds one partition
    std::atomic<bool> other_written{false}, other_read{false}, upserted{false}, held_written{false};
    std::thread elsewhere([&] {
        EXPECT_EQ(this->store().upsert(this->entry(keys[1], 1)), status_t::success_k);
        other_written = true;
        (void)this->store().find(keys[1]);
        other_read = true;
        EXPECT_EQ(transaction.upsert(this->entry(keys[0], 1)), status_t::success_k);
        upserted = true; // a transactional upsert takes no lock
    });
    std::thread blocked([&] {
        EXPECT_EQ(this->store().upsert(this->entry(keys[0], 2)), status_t::success_k);
        held_written = true;
    });
    EXPECT_TRUE(wait_until([&] { return other_written && other_read && upserted; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(held_written.load()) << "a write must wait for the holder of its partition";
    this->store().mutex_of(held).unlock();
    elsewhere.join();
    blocked.join();
    EXPECT_TRUE(held_written.load());
}

// A direct write stamped behind an older commit still in flight elsewhere
// returns only once it is readable: its caller reads what it wrote.
TYPED_TEST(PartitionedThreads, DirectWritesReturnOnceReadable) {
    if constexpr (!TestFixture::snapshot_engine) {
        GTEST_SKIP() << "monotonic partitions publish in place";
    } else {
        watchdog_t watchdog(60s);
        using element_t = typename TestFixture::entry_t;
        struct row_t {
            char const* name;
            std::function<status_t()> write;
            std::int64_t key;
            bool present_after;
        };
        std::vector<element_t> batch;
        batch.push_back(this->entry(30, 30));
        batch.push_back(this->entry(31, 31));
        this->put(40, 40);
        std::vector<row_t> rows = {
            {"upsert", [&] { return this->store().upsert(this->entry(10, 1)); }, 10, true},
            {"insert if missing",
             [&] { return this->store().insert_if_missing(this->entry(20, 2)); }, 20, true},
            {"batch", [&] { return this->store().upsert(batch.begin(), batch.end()); }, 31, true},
            {"erase", [&] { return this->store().erase(40); }, 40, false},
        };
        if constexpr (TypeParam::inner_is_ordered_k)
            rows.push_back(
                {"window erase", [&] { return this->store().erase_range(30, 32); }, 30, false});
        for (row_t const& row : rows) {
            SCOPED_TRACE(row.name);
            snapshot_clock_t::commit_in_flight_t older; // a commit on some other partition
            this->store().clock().begin_commit(older);
            std::atomic<bool> returned{false};
            std::optional<std::int64_t> seen;
            std::thread writer([&] {
                EXPECT_EQ(row.write(), status_t::success_k);
                returned = true;
                seen = this->committed(row.key);
            });
            std::this_thread::sleep_for(50ms);
            EXPECT_FALSE(returned.load()) << "returned before its write could be read";
            this->store().clock().end_commit(older);
            writer.join();
            EXPECT_EQ(seen.has_value(), row.present_after)
                << "the writer did not read its own write";
        }
    }
}

// Presence comes from the newest stamped version, published or not: a value
// another thread has already stamped is neither overwritten by an insert if
// missing nor left standing by an erase that thinks it absent.
TYPED_TEST(PartitionedThreads, PresenceIsDecidedByTheNewestStampedVersion) {
    if constexpr (!TestFixture::snapshot_engine) {
        GTEST_SKIP() << "monotonic partitions publish in place";
    } else {
        watchdog_t watchdog(60s);
        using element_t = typename TestFixture::entry_t;
        auto& store = this->store();
        this->put(2, 20);
        std::atomic<bool> existing{false}, inserted{false}, erase_found{false},
            decided_insert{false}, decided_erase{false};
        status_t erase_status = status_t::unknown_k;

        snapshot_clock_t::commit_in_flight_t older;
        store.clock().begin_commit(older);
        generation_t const older_stamp = older.stamp();
        std::thread first_writer(
            [&] { EXPECT_EQ(store.upsert(this->entry(1, 10)), status_t::success_k); });
        std::thread first_eraser([&] { EXPECT_EQ(store.erase(2), status_t::success_k); });
        ASSERT_TRUE(wait_until([&] { return store.clock().drawn_stamp() == older_stamp + 2; }))
            << "both writes stamped behind the older commit";
        std::thread inserter([&] {
            EXPECT_EQ(store.insert_if_missing(
                          this->entry(1, 99),
                          [&](element_t const&) {
                              inserted = true;
                              decided_insert = true;
                          },
                          [&](element_t const& element) {
                              existing = element.mapped == 10;
                              decided_insert = true;
                          }),
                      status_t::success_k);
        });
        std::thread eraser([&] {
            erase_status = store.erase(
                2,
                [&](element_t const&) {
                    erase_found = true;
                    decided_erase = true;
                },
                [&] { decided_erase = true; });
        });
        // At the strict level the first writes still hold their partitions
        // while they wait; the others decide only once they are published.
        bool const decided_early =
            wait_until([&] { return decided_insert && decided_erase; }, 200ms);
        if (!decided_early)
            store.clock().end_commit(older);
        ASSERT_TRUE(wait_until([&] { return decided_erase.load(); }));
        std::thread reinserter(
            [&] { EXPECT_EQ(store.insert_if_missing(this->entry(2, 22)), status_t::success_k); });
        if (decided_early) {
            std::this_thread::sleep_for(50ms);
            store.clock().end_commit(older);
        }
        for (std::thread* thread : {&first_writer, &first_eraser, &inserter, &eraser, &reinserter})
            thread->join();
        EXPECT_TRUE(existing.load()) << "the stamped value was not seen";
        EXPECT_FALSE(inserted.load());
        EXPECT_EQ(erase_status, status_t::key_not_found_k) << "a key erased once was erased again";
        EXPECT_FALSE(erase_found.load());
        EXPECT_EQ(this->committed(1), 10) << "a stamped write was overwritten unseen";
        EXPECT_EQ(this->committed(2), 22) << "insert-if-missing after a stamped erase must insert";
    }
}

// While a destroyed transaction still waits to withdraw its staged versions,
// its snapshot stays leased.
TYPED_TEST(PartitionedThreads, DestructionWithdrawsBeforeTheLeaseGoes) {
    if constexpr (!TestFixture::snapshot_engine) {
        GTEST_SKIP() << "monotonic transactions hold no lease";
    } else {
        watchdog_t watchdog(60s);
        auto& store = this->store();
        std::int64_t const key = this->key_in(3);
        std::optional<typename TestFixture::transaction_t> staged(this->open());
        this->write(*staged, key, 1);
        ASSERT_EQ(staged->stage(), status_t::success_k);
        store.mutex_of(3).lock();
        std::atomic<bool> destroyed{false};
        std::thread destroyer([&] {
            staged.reset();
            destroyed = true;
        });
        std::this_thread::sleep_for(50ms);
        EXPECT_FALSE(destroyed.load()) << "withdrawal needs the partition's writing lock";
        EXPECT_EQ(store.clock().open_snapshots(), 1u)
            << "the lease went before the staged versions";
        store.mutex_of(3).unlock();
        destroyer.join();
        EXPECT_EQ(store.clock().open_snapshots(), 0u);
        EXPECT_EQ(store.clear(), status_t::success_k);
    }
}

// A poller of `size` sees a batch of 5,000 keys wholly or not at all.
TYPED_TEST(PartitionedThreads, BatchesAreSeenWhole) {
    watchdog_t watchdog(120s);
    using element_t = typename TestFixture::entry_t;
    constexpr std::size_t batch_size = 5000;
    int const rounds = static_cast<int>(6 * stress_scale()) + 1;
    std::atomic<bool> writing{true};
    std::atomic<long> partial{0}, polls{0};
    std::thread poller([&] {
        while (writing.load()) {
            std::size_t const seen = this->store().size();
            if (seen != 0 && seen != batch_size)
                partial.fetch_add(1);
            polls.fetch_add(1);
        }
    });
    for (int round = 0; round != rounds; ++round) {
        std::vector<element_t> batch;
        for (std::size_t i = 0; i != batch_size; ++i)
            batch.push_back(this->entry(static_cast<std::int64_t>(i), round));
        ASSERT_EQ(this->store().upsert(batch.begin(), batch.end()), status_t::success_k);
        EXPECT_EQ(this->store().size(), batch_size);
        auto eraser = this->open();
        for (std::size_t i = 0; i != batch_size; ++i)
            ASSERT_EQ(eraser.erase(static_cast<std::int64_t>(i)), status_t::success_k);
        ASSERT_EQ(this->finish(eraser), status_t::success_k);
    }
    writing = false;
    poller.join();
    EXPECT_EQ(partial.load(), 0) << "of " << polls.load() << " polls";
}

// A batch is a blind write: another thread writing the same keys directly,
// as fast as it can, never makes it fail. The batch also writes keys of its
// own, and a poller holding every partition sees all of those from one batch
// or none.
TYPED_TEST(PartitionedThreads, BatchesNeverConflictWithDirectWrites) {
    watchdog_t watchdog(120s);
    using element_t = typename TestFixture::entry_t;
    auto& store = this->store();
    std::vector<std::int64_t> const shared = this->keys_apart(8);
    std::vector<std::int64_t> own;
    for (std::size_t partition = 0; partition != 8; ++partition)
        own.push_back(this->key_in(2 * partition, 1));
    int const rounds = static_cast<int>(2000 * stress_scale()) + 1;
    std::atomic<bool> writing{true};
    std::atomic<long> direct_writes{0}, polls{0}, torn{0};
    std::thread writer([&] {
        while (writing.load())
            for (std::int64_t key : shared) {
                EXPECT_EQ(store.upsert(this->entry(key, -1)), status_t::success_k);
                direct_writes.fetch_add(1);
            }
    });
    std::thread poller([&] {
        while (writing.load()) {
            std::vector<std::int64_t> seen;
            {
                typename TypeParam::shared_hold_t hold(store);
                store.for_each_held([&](element_t const& element) {
                    if (std::find(own.begin(), own.end(), element.key) != own.end())
                        seen.push_back(element.mapped);
                });
            }
            bool const whole = seen.empty() || (seen.size() == own.size() &&
                                                std::count(seen.begin(), seen.end(), seen[0]) ==
                                                    static_cast<long>(seen.size()));
            if (!whole)
                torn.fetch_add(1);
            polls.fetch_add(1);
        }
    });
    EXPECT_TRUE(wait_until([&] { return direct_writes.load() != 0; }));
    long refused = 0;
    for (int round = 0; round != rounds; ++round) {
        std::vector<element_t> batch;
        for (std::int64_t key : shared)
            batch.push_back(this->entry(key, round));
        for (std::int64_t key : own)
            batch.push_back(this->entry(key, round));
        status_t const status = store.upsert(batch.begin(), batch.end());
        if (failed(status)) {
            ++refused;
            ADD_FAILURE() << "round " << round << ": " << name_of(status);
            break;
        }
        EXPECT_EQ(this->committed(own[0]), round) << "readable once the batch returns";
    }
    writing = false;
    writer.join();
    poller.join();
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(torn.load(), 0) << "of " << polls.load() << " polls";
    EXPECT_GT(direct_writes.load(), 0);
}

// Writers of every partition (single writes, batches and transactions)
// overwrite keys while short readers come and go, so that every partition
// holds keys back, publishes them and lends and takes prunings beside the
// others; the last reader stays until the writers are done, so that every
// partition holds keys back at the end. Once it has gone, single writes to
// one partition let go of all that every partition held back, within a write
// for every two keys held back and a few more; and every partition has
// published what it holds back as it is.
TYPED_TEST(PartitionedThreads, WhatEveryPartitionHeldBackGoesOnceReadersThatCameAndWentHaveGone) {
    if constexpr (!TestFixture::snapshot_engine) {
        GTEST_SKIP() << "monotonic partitions keep no versions for readers";
    } else {
        watchdog_t watchdog(120s);
        using element_t = typename TestFixture::entry_t;
        constexpr std::int64_t keys = 512;
        constexpr int rounds_a_reader = 4;
        auto& store = this->store();
        int const rounds = static_cast<int>(3000 * stress_scale()) + 1;
        // The readers and the writers pace each other, whatever cores the
        // threads get: the writers' rounds, counted over the three of them,
        // come in shares of `rounds_a_reader`, each begun only once its own
        // reader is open, and a short reader goes, and the next one opens,
        // only once every round of its share has begun. So the writers start
        // once a reader is open, and every short reader comes and goes beside
        // writes. The short readers take the first third of the rounds; the
        // last reader, open through the rest, stays until the writers are
        // done, so that the keys they write meanwhile are all held back.
        int const short_readers = rounds / rounds_a_reader;
        std::atomic<int> begun{0}, opened{0};
        std::atomic<bool> writing{true};
        auto const await_above = [](std::atomic<int>& count, int bound) {
            for (int seen = count.load(); seen <= bound; seen = count.load())
                count.wait(seen);
        };
        auto const note_opened = [&] {
            opened.fetch_add(1);
            opened.notify_all();
        };
        std::thread reading([&] {
            for (int reader = 0; reader != short_readers; ++reader) {
                auto short_reader = this->open();
                (void)this->read(short_reader, 0);
                note_opened();
                await_above(begun, (reader + 1) * rounds_a_reader);
            }
            auto const last = this->open();
            note_opened();
            writing.wait(true);
        });
        run_threads(3, [&](unsigned, std::mt19937_64& rng) {
            auto const key = [&] { return static_cast<std::int64_t>(rng() % keys); };
            for (int round = 0; round != rounds; ++round) {
                int const shared_round = begun.fetch_add(1);
                begun.notify_all();
                await_above(opened, std::min(shared_round / rounds_a_reader, short_readers));
                switch (round % 3) {
                case 0:
                    EXPECT_EQ(store.upsert(this->entry(key(), round)), status_t::success_k);
                    break;
                case 1: {
                    std::vector<element_t> batch;
                    for (int i = 0; i != 4; ++i)
                        batch.push_back(this->entry(key(), round));
                    EXPECT_EQ(store.upsert(batch.begin(), batch.end()), status_t::success_k);
                    break;
                }
                default: {
                    std::int64_t const written = key();
                    this->until_committed({written}, [&](auto& transaction) {
                        for (int i = 0; i != 8; ++i)
                            (void)this->read_in(transaction, key());
                        this->write(transaction, written, round);
                        return true;
                    });
                }
                }
            }
        });
        // Two thirds of the writes came beside the last reader: every
        // partition holds some of them back for it.
        for (std::size_t i = 0; i != TestFixture::partitions_k; ++i)
            EXPECT_TRUE(store.partition(i).holds_back_versions())
                << "partition " << i << " held nothing back for the last reader";
        writing = false;
        writing.notify_all();
        reading.join();
        std::size_t held = 0;
        for (std::size_t i = 0; i != TestFixture::partitions_k; ++i)
            store.partition(i).for_each_held_back([&](auto const&, generation_t) { ++held; });
        auto const holds_back = [&] {
            for (std::size_t i = 0; i != TestFixture::partitions_k; ++i)
                if (store.partition(i).holds_back_versions())
                    return true;
            return false;
        };
        std::int64_t const own = this->key_in(0, 0);
        std::size_t writes = 0;
        for (; holds_back() && writes != held + 100; ++writes)
            this->put(own, static_cast<std::int64_t>(writes));
        EXPECT_FALSE(holds_back()) << held << " keys held back, " << writes << " writes after";
        EXPECT_LE(writes, held / 2 + TestFixture::partitions_k) << "of " << held << " held back";
        for (std::size_t i = 0; i != TestFixture::partitions_k; ++i)
            EXPECT_TRUE(store.published_held_back(i) == store.partition(i).held_back_fronts())
                << "partition " << i;
    }
}

// Money moves between accounts spread over the partitions: every snapshot
// reader (and every monotonic reader whose watches held to its commit) sees
// the exact total, and so does the store at the end.
TYPED_TEST(PartitionedThreads, BankTransfersAcrossPartitionsKeepTheTotal) {
    watchdog_t watchdog(600s);
    constexpr std::int64_t accounts = 48, opening_balance = 1000,
                           total = accounts * opening_balance;
    for (std::int64_t account = 0; account != accounts; ++account)
        this->put(account, opening_balance);
    unsigned const writers = std::thread::hardware_concurrency() + 2;
    int const transfers = static_cast<int>(150 * stress_scale()) + 1;
    std::atomic<bool> writing{true};
    std::atomic<long> bad_sums{0}, audits{0};
    std::vector<std::int64_t> every_account;
    for (std::int64_t account = 0; account != accounts; ++account)
        every_account.push_back(account);

    std::thread auditor([&] {
        while (writing.load() && !::testing::Test::HasFailure()) {
            std::int64_t sum = 0;
            this->until_committed(every_account, [&](auto& transaction) {
                sum = 0;
                for (std::int64_t account = 0; account != accounts; ++account)
                    sum += this->read_in(transaction, account);
                return TestFixture::traits::monotonic; // a snapshot reader needs no commit
            });
            if (sum != total)
                bad_sums.fetch_add(1);
            audits.fetch_add(1);
            if (this->store().size() != static_cast<std::size_t>(accounts))
                bad_sums.fetch_add(1);
        }
    });
    run_threads(writers, [&](unsigned, std::mt19937_64& rng) {
        for (int i = 0; i != transfers && !::testing::Test::HasFailure(); ++i) {
            std::int64_t const from = static_cast<std::int64_t>(rng() % accounts);
            std::int64_t const to =
                (from + 1 + static_cast<std::int64_t>(rng() % (accounts - 1))) % accounts;
            std::int64_t const amount = static_cast<std::int64_t>(rng() % 50);
            this->until_committed({from, to}, [&](auto& transaction) {
                std::int64_t const a = this->read_in(transaction, from);
                std::int64_t const b = this->read_in(transaction, to);
                EXPECT_EQ(transaction.upsert(this->entry(from, a - amount)), status_t::success_k);
                EXPECT_EQ(transaction.upsert(this->entry(to, b + amount)), status_t::success_k);
                return true;
            });
        }
    });
    writing = false;
    auditor.join();
    std::int64_t final_sum = 0;
    for (auto const& [key, value] : this->contents())
        final_sum += value;
    EXPECT_EQ(final_sum, total);
    EXPECT_EQ(bad_sums.load(), 0) << "of " << audits.load() << " audits";
    EXPECT_EQ(this->store().clear(), status_t::success_k) << "every transaction was destroyed";
}

// A taker erases an account directly and puts its balance back, so a
// transfer may watch or read an account while it is away. One that watched
// it absent, read it after it came back and staged after it went again
// would write a balance the taker then overwrites: the total stays exact
// only if a watch sees a key that came and went.
TYPED_TEST(PartitionedThreads, TransfersAroundTakenAccountsKeepTheTotal) {
    watchdog_t watchdog(600s);
    constexpr std::int64_t accounts = 4, opening_balance = 1000,
                           total = accounts * opening_balance;
    for (std::int64_t account = 0; account != accounts; ++account)
        this->put(account, opening_balance);
    int const rounds = static_cast<int>(400 * stress_scale()) + 1;
    std::atomic<bool> transferring{true};
    std::thread taker([&] {
        std::mt19937_64 rng(7);
        while (transferring.load() && !::testing::Test::HasFailure()) {
            std::int64_t const account = static_cast<std::int64_t>(rng() % accounts);
            std::int64_t held = 0;
            ASSERT_EQ(this->store().erase(account, [&](auto const& element) {
                held = this->value_of(element);
            }),
                      status_t::success_k);
            std::this_thread::yield();
            this->put(account, held);
        }
    });
    run_threads(3, [&](unsigned, std::mt19937_64& rng) {
        for (int i = 0; i != rounds && !::testing::Test::HasFailure(); ++i) {
            std::int64_t const from = static_cast<std::int64_t>(rng() % accounts);
            std::int64_t const to = (from + 1) % accounts;
            this->until_committed({from, to}, [&](auto& transaction) {
                std::int64_t const a = this->read_in(transaction, from);
                std::int64_t const b = this->read_in(transaction, to);
                if (a < 0 || b < 0)
                    return false; // taken for a moment: give this transfer up
                EXPECT_EQ(transaction.upsert(this->entry(from, a - 1)), status_t::success_k);
                EXPECT_EQ(transaction.upsert(this->entry(to, b + 1)), status_t::success_k);
                return true;
            });
        }
    });
    transferring = false;
    taker.join();
    std::int64_t final_sum = 0;
    for (auto const& [key, value] : this->contents())
        final_sum += value;
    EXPECT_EQ(final_sum, total);
    EXPECT_EQ(this->store().size(), static_cast<std::size_t>(accounts));
}

// Transactions move keys (erase one, insert another, usually in another
// partition); `size`, which holds all sixteen at once, never changes.
TYPED_TEST(PartitionedThreads, SizeHoldsUnderKeyMoves) {
    watchdog_t watchdog(600s);
    constexpr std::int64_t space = 512, held = 128;
    for (std::int64_t key = 0; key != held; ++key)
        this->put(key, key);
    unsigned const movers = std::thread::hardware_concurrency() + 2;
    int const moves = static_cast<int>(150 * stress_scale()) + 1;
    std::atomic<bool> moving{true};
    std::atomic<long> wrong_sizes{0}, polls{0};
    std::thread poller([&] {
        while (moving.load()) {
            if (this->store().size() != static_cast<std::size_t>(held))
                wrong_sizes.fetch_add(1);
            polls.fetch_add(1);
        }
    });
    run_threads(movers, [&](unsigned, std::mt19937_64& rng) {
        for (int i = 0; i != moves && !::testing::Test::HasFailure(); ++i) {
            std::int64_t const from = static_cast<std::int64_t>(rng() % space);
            std::int64_t const to = static_cast<std::int64_t>(rng() % space);
            if (from == to)
                continue;
            this->until_committed({from, to}, [&](auto& transaction) {
                // Only a present key moves to an absent one.
                if (!*transaction.contains(from) || *transaction.contains(to))
                    return false;
                status_t const erased = transaction.erase(from);
                // Without a snapshot, another mover may take the key between
                // the check and the erase; only the watches guard this level.
                if (erased == status_t::key_not_found_k && TestFixture::traits::monotonic)
                    return false;
                EXPECT_EQ(erased, status_t::success_k);
                EXPECT_EQ(transaction.upsert(this->entry(to, to)), status_t::success_k);
                return true;
            });
        }
    });
    moving = false;
    poller.join();
    EXPECT_EQ(wrong_sizes.load(), 0) << "of " << polls.load() << " polls";
    EXPECT_EQ(this->store().size(), static_cast<std::size_t>(held));
    EXPECT_EQ(this->contents().size(), static_cast<std::size_t>(held));
}

// A window erased and refilled while readers count it at their snapshots:
// every reader sees all of it or none of it.
template <typename Store>
using PartitionedWindowThreads = partitioned_fixture<Store>;
TYPED_TEST_SUITE(PartitionedWindowThreads, tavrix_test::build_half_t<partitioned_ordered_map_kinds_t>, kind_names_t);

TYPED_TEST(PartitionedWindowThreads, ReadersSeeAWindowErasedWholeOrNotAtAll) {
    if constexpr (!TestFixture::snapshot_engine) {
        GTEST_SKIP() << "monotonic readers hold no snapshot";
    } else {
        watchdog_t watchdog(120s);
        using element_t = typename TestFixture::entry_t;
        constexpr std::int64_t window = 64;
        std::vector<element_t> fill;
        auto refill = [&] {
            fill.clear();
            for (std::int64_t key = 0; key != window; ++key)
                fill.push_back(this->entry(key, key));
            return this->store().upsert(fill.begin(), fill.end());
        };
        ASSERT_EQ(refill(), status_t::success_k);
        int const rounds = static_cast<int>(200 * stress_scale()) + 1;
        std::atomic<bool> erasing{true};
        std::atomic<long> partial{0}, counts{0};
        std::vector<std::thread> readers;
        for (int r = 0; r != 2; ++r)
            readers.emplace_back([&] {
                while (erasing.load()) {
                    auto reader = this->open();
                    std::int64_t seen = 0;
                    for (std::int64_t key = 0; key != window; ++key)
                        seen += this->read(reader, key).has_value();
                    if (seen != 0 && seen != window)
                        partial.fetch_add(1);
                    counts.fetch_add(1);
                }
            });
        for (int round = 0; round != rounds; ++round) {
            ASSERT_EQ(this->store().erase_range(0, window), status_t::success_k);
            ASSERT_EQ(refill(), status_t::success_k);
        }
        erasing = false;
        for (auto& reader : readers)
            reader.join();
        EXPECT_EQ(partial.load(), 0) << "of " << counts.load() << " counts";
    }
}

// A window erase outside any transaction never answers a conflict: a key of
// the window overwritten by a commit stamped behind an older commit still in
// flight is read as that commit left it, and erased.
TYPED_TEST(PartitionedWindowThreads, AWindowEraseNeverConflicts) {
    if constexpr (!TestFixture::snapshot_engine) {
        GTEST_SKIP() << "monotonic partitions retire in place";
    } else {
        watchdog_t watchdog(60s);
        for (std::int64_t key = 0; key != 8; ++key)
            this->put(key, key);
        snapshot_clock_t::commit_in_flight_t older; // a commit that wrote nothing
        this->store().clock().begin_commit(older);
        // The strict level's commit waits for its publication, so it runs
        // beside the erase; it has released its partitions by then.
        std::thread committer([&] {
            auto writer = this->open();
            EXPECT_EQ(writer.upsert(this->entry(3, 300)), status_t::success_k);
            EXPECT_EQ(writer.stage(), status_t::success_k);
            EXPECT_EQ(writer.commit(), status_t::success_k);
        });
        ASSERT_TRUE(wait_until([&] {
            return this->store().clock().drawn_stamp() == older.stamp() + 1;
        })) << "the overwrite never drew its stamp";
        std::atomic<bool> erased{false};
        std::thread eraser([&] {
            EXPECT_EQ(this->store().erase_range(0, 8), status_t::success_k);
            erased = true;
        });
        std::this_thread::sleep_for(30ms);
        this->store().clock().end_commit(older);
        eraser.join();
        committer.join();
        EXPECT_TRUE(erased.load());
        EXPECT_TRUE(this->contents().empty())
            << "every key of the window goes, the overwritten one too";
    }
}

} // namespace
