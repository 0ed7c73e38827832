// The locked store under real threads: which calls share the lock, which
// exclude, and transactions at every level keeping invariants under
// contention (bank transfers, a shared counter), all under a watchdog.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/store_kinds.hpp"
#include "support/test_support.hpp"

namespace {

using namespace tavrix_test;
using namespace std::chrono_literals;

// Fixture shared by the tests below, typed on the store under test. `put` seeds committed values,
// `until_committed` drives a transaction through conflicts, and `read` fetches a value inside it.
// `kind_traits` says which guarantees the store makes, so one test body can adapt to different
// levels.
template <typename Store>
class LockedThreads : public store_fixture<Store> {
  protected:
    using store_fixture<Store>::store;
    using entry_t = typename Store::value_t;
    using transaction_t = typename Store::transaction_t;
    using traits = kind_traits<Store>;

    // ASSERT_EQ needs a function returning void, and a failure here leaves only `put`, not the
    // test that called it.
    void put(std::int64_t key, std::int64_t value) {
        ASSERT_EQ(store().upsert(entry_t(std::int64_t{key}, std::int64_t{value})), status_t::success_k);
    }

    // These are the statuses contention may cause, so a transaction that gets one is run again; a
    // status outside this set counts as a test failure.
    static bool is_conflict(status_t status) {
        return status == status_t::write_conflict_k || status == status_t::read_conflict_k ||
               status == status_t::phantom_conflict_k;
    }

    // Runs `body` in one transaction until it commits; at the monotonic
    // level the keys are watched before they are read, since only watches
    // conflict there. Answers the number of conflicts retried.
    template <typename Body>
    long until_committed(std::vector<std::int64_t> const& keys, Body&& body) {
        // One transaction object serves all attempts, so each pass must end with a reset before
        // the next can begin.
        auto opened = store().transaction();
        EXPECT_TRUE(opened.has_value());
        transaction_t transaction = std::move(*opened);
        // There is no cap on retries: the loop leaves on a commit or on a recorded failure, and
        // the calling test's watchdog bounds the rest.
        for (long retries = 0;; ++retries) {
            if (traits::monotonic) {
                for (std::int64_t key : keys)
                    EXPECT_EQ(transaction.watch(key), status_t::success_k);
            }
            // The body runs again after each conflict, so it must read its inputs afresh and must
            // not carry values over from an earlier attempt.
            body(transaction);
            // Commit is tried only after a successful stage. Otherwise the status from stage
            // itself reaches the conflict check below.
            status_t status = transaction.stage();
            if (succeeded(status))
                status = transaction.commit();
            if (succeeded(status)) {
                EXPECT_EQ(transaction.reset(), status_t::success_k);
                return retries;
            }
            EXPECT_TRUE(is_conflict(status)) << name_of(status);
            EXPECT_EQ(transaction.reset(), status_t::success_k);
            // The expectations here do not stop the thread, so this check keeps an unexpected
            // status from looping for good. It also sees failures recorded by other threads of the
            // same test.
            if (::testing::Test::HasFailure())
                return retries;
        }
    }

    // The value is copied out inside the callback. A missing key records a failure and answers 0,
    // so callers must seed their keys first.
    static std::int64_t read(transaction_t& transaction, std::int64_t key) {
        std::int64_t value = 0;
        EXPECT_EQ(transaction.find(key, [&](entry_t const& element) { value = element.mapped; }),
                  status_t::success_k);
        return value;
    }
};

TYPED_TEST_SUITE(LockedThreads, tavrix_test::build_half_t<locked_map_kinds_t>, kind_names_t);

TYPED_TEST(LockedThreads, ReadsShareTheLock) {
    watchdog_t watchdog(60s);
    this->put(1, 1);
    // The count is never lowered, so once both readers have entered, each sees 2 even if the other
    // has already left.
    std::atomic<int> inside{0};
    std::atomic<int> met{0};
    auto reader = [&] {
        this->store().find(std::int64_t{1}, [&](auto const&) {
            inside.fetch_add(1);
            // Both readers must be inside at once: an exclusive read would
            // keep the second one out until the first gave up waiting.
            if (wait_until([&] { return inside.load() == 2; }, 5s))
                met.fetch_add(1);
        });
    };
    std::thread first(reader), second(reader);
    first.join();
    second.join();
    // With exclusive reads the first reader would time out at a count of 1, then the second would
    // enter, see 2 and count itself, giving 1 here instead of 2.
    EXPECT_EQ(met.load(), 2);
}

TYPED_TEST(LockedThreads, WritesExcludeAndTransactionalUpsertTakesNoLock) {
    watchdog_t watchdog(60s);
    using value_t = typename TestFixture::entry_t;
    this->put(1, 1);
    auto opened = this->store().transaction();
    ASSERT_TRUE(opened.has_value());
    auto transaction = std::move(*opened);

    // From here to the joins only EXPECT is used: an early return would leave the mutex locked and
    // destroy joinable threads, which terminates the process.
    this->store().mutex().lock(); // another writer holds the store
    // Each flag is set after its call returns, so a flag still false means the call has not
    // finished.
    std::atomic<bool> upserted{false}, read_done{false}, staged{false}, written{false};
    std::thread upserter([&] {
        EXPECT_EQ(transaction.upsert(value_t(std::int64_t{2}, std::int64_t{2})), status_t::success_k);
        upserted = true;
        EXPECT_EQ(transaction.stage(), status_t::success_k);
        staged = true;
    });
    std::thread reader([&] {
        this->store().find(std::int64_t{1});
        read_done = true;
    });
    std::thread writer([&] {
        EXPECT_EQ(this->store().upsert(value_t(std::int64_t{3}, std::int64_t{3})), status_t::success_k);
        written = true;
    });
    EXPECT_TRUE(wait_until([&] { return upserted.load(); })) << "a transactional upsert must take no lock";
    // The pause gives the blocked calls time to go through if they wrongly could. A thread that is
    // slow to start also leaves its flag false, so scheduling delays cannot fail the three checks
    // below.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(staged.load()) << "stage needs the lock exclusively";
    EXPECT_FALSE(read_done.load()) << "a read must wait for a writer";
    EXPECT_FALSE(written.load()) << "a write must wait for a writer";
    this->store().mutex().unlock();
    upserter.join();
    reader.join();
    writer.join();
    EXPECT_TRUE(staged && read_done && written);
    // The upserter has been joined, so the transaction passes to this thread with no concurrent
    // use.
    EXPECT_EQ(transaction.commit(), status_t::success_k);
    // Key 1 came from `put`, key 2 from the transaction and key 3 from the direct writer.
    EXPECT_EQ(this->store().size(), 3u);
}

TYPED_TEST(LockedThreads, ReaderWaitsForAWriteInProgress) {
    watchdog_t watchdog(60s);
    this->put(1, 1);
    std::atomic<bool> erasing{false}, erased{false};
    std::atomic<bool> reader_overtook{false};
    std::thread eraser([&] {
        this->store().erase(std::int64_t{1}, [&](auto const&) {
            erasing = true;
            std::this_thread::sleep_for(50ms);
            erased = true;
        });
    });
    // The reader starts only once the erase is inside its callback, so it is sure to arrive while
    // the write is in progress.
    ASSERT_TRUE(wait_until([&] { return erasing.load(); }));
    std::thread reader([&] {
        // The answer does not matter, only when the call returns: `erased` is set before the
        // callback ends, so a read that waited must find it true.
        this->store().contains(std::int64_t{1});
        if (!erased.load())
            reader_overtook = true;
    });
    eraser.join();
    reader.join();
    EXPECT_FALSE(reader_overtook.load());
}

// Money moves between 64 accounts; no committed state may show a different
// total, and every snapshot reader sees the exact total.
TYPED_TEST(LockedThreads, BankTransfersKeepTheTotal) {
    watchdog_t watchdog(600s);
    constexpr std::int64_t accounts = 64, opening_balance = 1000, total = accounts * opening_balance;
    for (std::int64_t account = 0; account != accounts; ++account)
        this->put(account, opening_balance);
    // `hardware_concurrency` may answer 0, and the added 4 still leaves several writers competing.
    unsigned const writers = std::thread::hardware_concurrency() + 4;
    int const transfers = static_cast<int>(300 * stress_scale());
    std::atomic<bool> writing{true};
    std::atomic<long> bad_sums{0}, sums{0}, retries{0};

    std::thread auditor([&] {
        using value_t = typename TestFixture::entry_t;
        while (writing.load()) {
            // A direct walk holds the shared lock throughout: commits are all
            // or nothing to it at every level.
            std::int64_t sum = 0;
            this->store().for_each([&](value_t const& element) { sum += element.mapped; });
            if (sum != total)
                bad_sums.fetch_add(1);
            if constexpr (TestFixture::traits::snapshot_reads) {
                // A read-only transaction reads one snapshot across many locks.
                auto opened = this->store().transaction();
                std::int64_t snapshot_sum = 0;
                for (std::int64_t account = 0; account != accounts; ++account)
                    snapshot_sum += TestFixture::read(*opened, account);
                if (snapshot_sum != total)
                    bad_sums.fetch_add(1);
            }
            sums.fetch_add(1);
        }
    });

    run_threads(writers, [&](unsigned, std::mt19937_64& rng) {
        for (int i = 0; i != transfers && !::testing::Test::HasFailure(); ++i) {
            std::int64_t const from = static_cast<std::int64_t>(rng() % accounts);
            // The offset lies between 1 and 63, so the two accounts always differ: from 60 with a
            // draw of 10 gives 71 % 64 = 7. With equal accounts the second upsert would overwrite
            // the first and create money.
            std::int64_t const to = (from + 1 + static_cast<std::int64_t>(rng() % (accounts - 1))) % accounts;
            // Amounts run from 0 to 49 and balances are not checked, so an account may go negative
            // without changing the total.
            std::int64_t const amount = static_cast<std::int64_t>(rng() % 50);
            retries += this->until_committed({from, to}, [&](auto& transaction) {
                using value_t = typename TestFixture::entry_t;
                std::int64_t const a = TestFixture::read(transaction, from);
                std::int64_t const b = TestFixture::read(transaction, to);
                EXPECT_EQ(transaction.upsert(value_t(std::int64_t{from}, a - amount)), status_t::success_k);
                EXPECT_EQ(transaction.upsert(value_t(std::int64_t{to}, b + amount)), status_t::success_k);
            });
        }
    });
    // The auditor finishes its current pass before it sees this, and the join makes its counts
    // final before they are checked.
    writing = false;
    auditor.join();

    std::int64_t final_sum = 0;
    this->store().for_each([&](auto const& element) { final_sum += element.mapped; });
    EXPECT_EQ(final_sum, total);
    EXPECT_EQ(bad_sums.load(), 0) << "of " << sums.load() << " audits";
    EXPECT_EQ(this->store().size(), static_cast<std::size_t>(accounts));
    EXPECT_EQ(this->store().clear(), status_t::success_k) << "every transaction was destroyed";
}

TYPED_TEST(LockedThreads, SharedCounterEndsAtTheTotal) {
    watchdog_t watchdog(600s);
    // The counter must exist before the threads start, because `read` expects to find the key.
    this->put(0, 0);
    unsigned const threads = std::thread::hardware_concurrency() + 4;
    int const increments = static_cast<int>(200 * stress_scale());
    run_threads(threads, [&](unsigned, std::mt19937_64&) {
        for (int i = 0; i != increments && !::testing::Test::HasFailure(); ++i)
            this->until_committed({0}, [&](auto& transaction) {
                using value_t = typename TestFixture::entry_t;
                // A lost update would show in the end: if two threads both read 5 and both
                // committed 6, the counter would finish one short.
                std::int64_t const value = TestFixture::read(transaction, 0);
                EXPECT_EQ(transaction.upsert(value_t(std::int64_t{0}, value + 1)), status_t::success_k);
            });
    });
    // Starting at -1 keeps a missing key from passing as a real count.
    std::int64_t value = -1;
    this->store().find(std::int64_t{0}, [&](auto const& element) { value = element.mapped; });
    EXPECT_EQ(value, static_cast<std::int64_t>(threads) * increments);
}

} // namespace
