// Threads through the tables' slots: transfers between keys of different
// partitions keep their total at every level, and cursors stay strictly
// ascending without duplicates while other threads write, erase and pop.
// Scalar values only: the slots run without the interpreter lock.
#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "support/bridge_ordered.hpp"
#include "support/test_support.hpp"

namespace tavrix_bridge_test {
namespace {

// Handles live in the interpreter's memory: a thread makes and destroys them
// holding the interpreter lock, and takes no store lock meanwhile of its own.
class holding_the_interpreter_t {
  public:
    holding_the_interpreter_t() : state_(PyGILState_Ensure()) {}
    ~holding_the_interpreter_t() { PyGILState_Release(state_); }
    holding_the_interpreter_t(holding_the_interpreter_t const&) = delete;
    holding_the_interpreter_t& operator=(holding_the_interpreter_t const&) = delete;

  private:
    PyGILState_STATE state_;
};

expected<void*> make_transaction(store_ops_t const& ops, void* store) {
    holding_the_interpreter_t held;
    return ops.transaction_make(store);
}

void destroy_transaction(store_ops_t const& ops, releases_t& releases, void* tx) {
    holding_the_interpreter_t held;
    ops.transaction_destroy(releases, tx);
}

// The main thread lets the workers have the interpreter while it waits.
template <typename Body>
void without_the_interpreter(Body&& body) {
    PyThreadState* const saved = PyEval_SaveThread();
    body();
    PyEval_RestoreThread(saved);
}

class bridge_threads : public ::testing::TestWithParam<table_row_t> {};

INSTANTIATE_TEST_SUITE_P(maps, bridge_threads, ::testing::ValuesIn(map_tables()), table_row_name_t());

constexpr int accounts_k = 16;
constexpr std::int64_t opening_balance_k = 1000;

std::int64_t balance_of(store_ops_t const& ops, releases_t& releases, void* tx, key_variant_t const& key) {
    expected<value_variant_t> found = ops.transaction_find(releases, tx, key);
    return found ? std::get<std::int64_t>(found->value) : -1;
}

// Each transfer reads two accounts and writes both; the monotonic kinds watch
// what they read, since only watches conflict there. A refused transfer is
// reset and tried again.
TEST_P(bridge_threads, transfers_keep_their_total) {
    tavrix_test::watchdog_t watchdog(std::chrono::seconds(120));
    bridge_store_t store(*GetParam().table, key_ops_i64);
    store_ops_t const& ops = store.ops();
    for (int n = 0; n != accounts_k; ++n) {
        value_variant_t value(opening_balance_k);
        ASSERT_EQ(ops.upsert(store.releases(), store.handle(), store.key(n), &value), status_t::success_k);
    }
    std::atomic<bool> stop{false};
    std::atomic<long> committed{0};
    auto transfer = [&](unsigned seed) {
        std::mt19937 random(seed);
        expected<void*> opened = make_transaction(ops, store.handle());
        ASSERT_TRUE(opened.has_value());
        void* tx = *opened;
        for (int round = 0; round != 300 && !stop; ++round) {
            int const from = int(random() % accounts_k);
            int const to = (from + 1 + int(random() % (accounts_k - 1))) % accounts_k;
            key_variant_t const from_key = store.key(from);
            key_variant_t const to_key = store.key(to);
            ASSERT_EQ(ops.transaction_reset(store.releases(), tx), status_t::success_k);
            ASSERT_EQ(ops.transaction_watch(tx, from_key), status_t::success_k);
            ASSERT_EQ(ops.transaction_watch(tx, to_key), status_t::success_k);
            std::int64_t const a = balance_of(ops, store.releases(), tx, from_key);
            std::int64_t const b = balance_of(ops, store.releases(), tx, to_key);
            ASSERT_GE(a, 0);
            ASSERT_GE(b, 0);
            std::int64_t const amount = a == 0 ? 0 : std::int64_t(random() % std::uint64_t(a)) + 1;
            value_variant_t debited(a - amount);
            value_variant_t credited(b + amount);
            ASSERT_EQ(ops.transaction_upsert(store.releases(), tx, store.key(from), &debited), status_t::success_k);
            ASSERT_EQ(ops.transaction_upsert(store.releases(), tx, store.key(to), &credited), status_t::success_k);
            if (failed(ops.transaction_stage(store.releases(), tx)))
                continue;
            if (succeeded(ops.transaction_commit(store.releases(), tx)))
                ++committed;
        }
        destroy_transaction(ops, store.releases(), tx);
    };
    // An auditor reads every account in one transaction.
    auto audit = [&] {
        while (!stop) {
            expected<void*> opened = make_transaction(ops, store.handle());
            ASSERT_TRUE(opened.has_value());
            std::int64_t total = 0;
            for (int n = 0; n != accounts_k; ++n)
                total += balance_of(ops, store.releases(), *opened, store.key(n));
            // Monotonic readers see the latest commits one key at a time, so
            // only the snapshot levels promise a consistent total mid-run.
            if (snapshot_level(GetParam())) {
                EXPECT_EQ(total, opening_balance_k * accounts_k);
            }
            destroy_transaction(ops, store.releases(), *opened);
        }
    };
    without_the_interpreter([&] {
        std::thread auditor(audit);
        std::vector<std::thread> workers;
        for (unsigned t = 0; t != 4; ++t)
            workers.emplace_back(transfer, 17 + t);
        for (std::thread& worker : workers)
            worker.join();
        stop = true;
        auditor.join();
    });
    std::int64_t total = 0;
    for (int n = 0; n != accounts_k; ++n) {
        expected<value_variant_t> found = ops.find(store.releases(), store.handle(), store.key(n));
        ASSERT_TRUE(found.has_value());
        total += std::get<std::int64_t>(found->value);
    }
    EXPECT_EQ(total, opening_balance_k * accounts_k);
    EXPECT_GT(committed.load(), 0);
}

class bridge_cursor_threads : public ::testing::TestWithParam<table_row_t> {};

INSTANTIATE_TEST_SUITE_P(sorted, bridge_cursor_threads, ::testing::ValuesIn(sorted_tables()), table_row_name_t());

TEST_P(bridge_cursor_threads, cursors_stay_strictly_ascending_under_churn) {
    tavrix_test::watchdog_t watchdog(std::chrono::seconds(120));
    bridge_store_t store(*GetParam().table, key_ops_i64);
    store_ops_t const& ops = store.ops();
    for (int n = 0; n < 300; n += 3)
        ASSERT_EQ(store.put(n), status_t::success_k);
    std::atomic<bool> stop{false};
    auto churn = [&](unsigned seed) {
        std::mt19937 random(seed);
        while (!stop) {
            int const n = int(random() % 300);
            switch (random() % 4) {
            case 0: (void)store.put(n); break;
            case 1: (void)ops.erase(store.releases(), store.handle(), store.key(n), nullptr); break;
            case 2: (void)store.pop_smallest(); break;
            default: {
                // A transaction's unbounded window erase: keys removed by
                // others meanwhile are passed over, never a failure.
                expected<void*> opened = make_transaction(ops, store.handle());
                ASSERT_TRUE(opened.has_value());
                key_variant_t lower = store.key(n);
                key_variant_t upper = store.key(n + 20 > 399 ? 399 : n + 20);
                EXPECT_EQ(ops.transaction_erase_range(store.releases(), *opened, &lower, &upper), status_t::success_k);
                EXPECT_EQ(ops.transaction_erase_range(store.releases(), *opened, nullptr, nullptr), status_t::success_k);
                if (succeeded(ops.transaction_stage(store.releases(), *opened)))
                    (void)ops.transaction_commit(store.releases(), *opened);
                destroy_transaction(ops, store.releases(), *opened);
            }
            }
        }
    };
    auto walk = [&] {
        for (int round = 0; round != 200; ++round) {
            int const from = round % 2 ? -1 : round % 100;
            int const upper = round % 3 ? -1 : 250;
            key_variant_t lower = store.key(from < 0 ? 0 : from);
            key_variant_t stop_key = store.key(upper < 0 ? 0 : upper);
            void* cursor = nullptr;
            {
                holding_the_interpreter_t held;
                expected<void*> made = ops.cursor_make(store.handle(), from >= 0 ? &lower : nullptr,
                                                       upper >= 0 ? &stop_key : nullptr);
                ASSERT_TRUE(made.has_value());
                cursor = *made;
            }
            auto next = [&] {
                key_variant_t key;
                value_variant_t value;
                expected<bool> stepped = ops.cursor_next(cursor, key, &value);
                EXPECT_TRUE(stepped.has_value());
                if (!stepped || !*stepped)
                    return -1;
                int const n = store.number_of(key);
                if (ops.is_associative) {
                    EXPECT_EQ(std::get<std::int64_t>(value.value), std::int64_t{n} * 10);
                }
                return n;
            };
            int last = -1;
            for (int n = next(); n >= 0; n = next()) {
                ASSERT_GT(n, last);
                if (from >= 0) {
                    ASSERT_GE(n, from);
                }
                if (upper >= 0) {
                    ASSERT_LT(n, upper);
                }
                last = n;
            }
            holding_the_interpreter_t held;
            ops.cursor_destroy(store.releases(), cursor);
        }
    };
    without_the_interpreter([&] {
        std::vector<std::thread> writers;
        for (unsigned t = 0; t != 2; ++t)
            writers.emplace_back(churn, 5 + t);
        std::vector<std::thread> walkers;
        for (int t = 0; t != 2; ++t)
            walkers.emplace_back(walk);
        for (std::thread& walker : walkers)
            walker.join();
        stop = true;
        for (std::thread& writer : writers)
            writer.join();
    });
}

} // namespace
} // namespace tavrix_bridge_test
