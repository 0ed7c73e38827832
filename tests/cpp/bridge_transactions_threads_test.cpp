// Threads through the tables' slots: transfers between keys of different
// partitions keep their total at every level; groups over a hashed map of
// balances and a sorted journal publish both or neither, so every balance
// matches the journal, and readers of both never find a transfer in one and
// not the other; set algebra and groups over the same two sets, each
// naming them in both orders, never deadlock; and cursors stay strictly
// ascending without duplicates while other threads write, erase and pop.
// Scalar values only: the slots run without the interpreter lock.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/bridge_group.hpp"
#include "support/bridge_ordered.hpp"
#include "support/test_support.hpp"

namespace tavrix_bridge_test {
namespace {

// Groups are made as the front end makes them, with the interpreter lock
// held, which a wait for a store gives up.
class holding_the_interpreter_t {
  public:
    // Ensure works for threads that Python did not start, such as the std::thread workers here, by
    // giving them a thread state when they have none. It also nests, so a thread that already
    // holds the lock may make this object again.
    holding_the_interpreter_t() : state_(PyGILState_Ensure()) {}
    ~holding_the_interpreter_t() { PyGILState_Release(state_); }
    holding_the_interpreter_t(holding_the_interpreter_t const&) = delete;
    holding_the_interpreter_t& operator=(holding_the_interpreter_t const&) = delete;

  private:
    // The token that Ensure returned. It must go back to Release on the same thread, which puts
    // the thread in the state it had before; this is why the class cannot be copied.
    PyGILState_STATE state_;
};

// The lock is dropped only after the slot has returned and its result is built, so the whole call
// runs under it. The caller owns the transaction and hands it to destroy_transaction.
expected<void*> make_transaction(store_ops_t const& ops, void* store) {
    holding_the_interpreter_t held;
    return ops.transaction_make(store);
}

// Destroying takes the lock for the same reason as making: the workers call this while they run
// without it.
void destroy_transaction(store_ops_t const& ops, releases_t& releases, void* tx) {
    holding_the_interpreter_t held;
    ops.transaction_destroy(releases, tx);
}

// The main thread lets the workers have the interpreter while it waits.
template <typename Body>
void without_the_interpreter(Body&& body) {
    // Must be called with the lock held. Were the main thread to join its workers while keeping
    // the lock, a worker waiting in PyGILState_Ensure would never get it and neither side could go
    // on.
    PyThreadState* const saved = PyEval_SaveThread();
    body();
    PyEval_RestoreThread(saved);
}

// The parameter is one row of the table list, so each test body runs once for every map kind and
// isolation level that map_tables() returns.
class bridge_threads : public ::testing::TestWithParam<table_row_t> {};

INSTANTIATE_TEST_SUITE_P(maps, bridge_threads, ::testing::ValuesIn(map_tables()), table_row_name_t());

constexpr int accounts_k = 16;
// With 16 accounts the total that every check expects is 16 * 1000 = 16000.
constexpr std::int64_t opening_balance_k = 1000;

// Returns -1 when the find fails. The transfers below never debit more than an account holds, so a
// real balance is never negative and -1 can only mean a failed read.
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
    // Raised only after the transfer threads are joined, so that the auditor keeps reading for as
    // long as transfers run.
    std::atomic<bool> stop{false};
    // Guards against an empty success: if every transfer were refused, the total would hold
    // without anything having been tested.
    std::atomic<long> committed{0};
    auto transfer = [&](unsigned seed) {
        // Each thread gets its own fixed seed, 17 to 20, so its sequence of random numbers is the
        // same in every run and only the interleaving varies.
        std::mt19937 random(seed);
        expected<void*> opened = make_transaction(ops, store.handle());
        ASSERT_TRUE(opened.has_value());
        void* tx = *opened;
        // One transaction handle serves all 300 rounds. A refused round moves on to the next one
        // with newly drawn accounts, so four threads make 1200 attempts in all, of which some
        // commit.
        for (int round = 0; round != 300 && !stop; ++round) {
            int const from = int(random() % accounts_k);
            // The offset from the first account is 1 to 15, so the two accounts always differ. For
            // example, from = 14 with a draw of 4 gives (14 + 1 + 4) % 16 = 3. Equal accounts
            // would make the second write replace the first and change the total.
            int const to = (from + 1 + int(random() % (accounts_k - 1))) % accounts_k;
            key_variant_t const from_key = store.key(from);
            key_variant_t const to_key = store.key(to);
            // Resetting at the top covers every way the previous round can have ended: a refused
            // stage, a refused commit or a success. It also has to succeed on a transaction that
            // has just been made.
            ASSERT_EQ(ops.transaction_reset(store.releases(), tx), status_t::success_k);
            // Both watches come before the reads. If a read came first, another thread could
            // commit between the read and the watch, and the stale balance would be written back
            // unnoticed.
            ASSERT_EQ(ops.transaction_watch(tx, from_key), status_t::success_k);
            ASSERT_EQ(ops.transaction_watch(tx, to_key), status_t::success_k);
            std::int64_t const a = balance_of(ops, store.releases(), tx, from_key);
            std::int64_t const b = balance_of(ops, store.releases(), tx, to_key);
            ASSERT_GE(a, 0);
            ASSERT_GE(b, 0);
            // An empty account gives 0, which also avoids a remainder by zero. Otherwise the
            // amount lies between 1 and a: with a = 1000 and a remainder of 999 the whole 1000 is
            // moved and the account ends at 0, never below.
            std::int64_t const amount = a == 0 ? 0 : std::int64_t(random() % std::uint64_t(a)) + 1;
            // The two new balances add up to a + b again, so a transfer that publishes both leaves
            // the total alone, while one that published a single side would shift it.
            value_variant_t debited(a - amount);
            value_variant_t credited(b + amount);
            ASSERT_EQ(ops.transaction_upsert(store.releases(), tx, store.key(from), &debited), status_t::success_k);
            ASSERT_EQ(ops.transaction_upsert(store.releases(), tx, store.key(to), &credited), status_t::success_k);
            if (failed(ops.transaction_stage(store.releases(), tx)))
                continue;
            // Commit can still refuse after a successful stage, so only its own success is
            // counted.
            if (succeeded(ops.transaction_commit(store.releases(), tx)))
                ++committed;
        }
        destroy_transaction(ops, store.releases(), tx);
    };
    // An auditor reads every account in one transaction.
    auto audit = [&] {
        // Every pass opens a new transaction, so at the snapshot levels each pass sums a newer
        // state and not the same one again.
        while (!stop) {
            expected<void*> opened = make_transaction(ops, store.handle());
            ASSERT_TRUE(opened.has_value());
            std::int64_t total = 0;
            for (int n = 0; n != accounts_k; ++n)
                total += balance_of(ops, store.releases(), *opened, store.key(n));
            // Monotonic readers see the latest commits one key at a time, so
            // only the snapshot levels promise a consistent total mid-run.
            if (snapshot_level(GetParam())) {
                // A transfer seen by halves would show here as a sum above or below 16000.
                EXPECT_EQ(total, opening_balance_k * accounts_k);
            }
            destroy_transaction(ops, store.releases(), *opened);
        }
    };
    // All threads are started and joined inside this body, so none of them is left when the main
    // thread takes the lock back.
    without_the_interpreter([&] {
        std::thread auditor(audit);
        std::vector<std::thread> workers;
        for (unsigned t = 0; t != 4; ++t)
            workers.emplace_back(transfer, 17 + t);
        for (std::thread& worker : workers)
            worker.join();
        // The order matters: the auditor loops until this flag is set, so joining it any earlier
        // would wait forever.
        stop = true;
        auditor.join();
    });
    // No writer is left, so plain finds outside a transaction see a settled state and the total is
    // checked here for the monotonic kinds too.
    std::int64_t total = 0;
    for (int n = 0; n != accounts_k; ++n) {
        expected<value_variant_t> found = ops.find(store.releases(), store.handle(), store.key(n));
        ASSERT_TRUE(found.has_value());
        total += std::get<std::int64_t>(found->value);
    }
    EXPECT_EQ(total, opening_balance_k * accounts_k);
    EXPECT_GT(committed.load(), 0);
}

/* ---- groups over two stores ------------------------------------------------- */

key_variant_t integer_key(std::int64_t n) { return key_variant_t(std::int64_t{n}); }

// Turns a failed or missing find into -1, which lets callers compare or add results without
// unpacking them first.
std::int64_t integer_found(expected<value_variant_t> const& found) {
    return found ? std::get<std::int64_t>(found->value) : -1;
}

// A group made and destroyed with the interpreter lock held, driven without it.
std::unique_ptr<bridge_group_t> make_group(std::vector<bridge_store_t*> const& stores) {
    // The position of a store in the list is the index by which the group's calls name it later,
    // so with balances and journal in that order 0 means the balances and 1 the journal.
    holding_the_interpreter_t held;
    return std::make_unique<bridge_group_t>(stores);
}

// Takes the pointer by reference and empties it here, under the lock. Left to the end of the
// caller's scope, the group would be destroyed by a worker that does not hold the lock.
void destroy_group(std::unique_ptr<bridge_group_t>& group) {
    holding_the_interpreter_t held;
    group.reset();
}

// A hashed map of balances and a sorted map as journal, of one level and
// sharing.
struct group_kinds_t {
    table_row_t balances;
    table_row_t journal;
};

// Goes through every pair from the map tables and keeps those with a hashed first and a sorted
// second member whose isolation and sharing agree, so that one level applies to the whole group.
std::vector<group_kinds_t> balance_and_journal_kinds() {
    std::vector<group_kinds_t> kinds;
    for (table_row_t const& hashed : map_tables())
        for (table_row_t const& sorted : map_tables())
            if (hashed.core == core_t::hashed_k && sorted.core == core_t::sorted_k &&
                hashed.isolation == sorted.isolation && hashed.sharing == sorted.sharing)
                kinds.push_back({hashed, sorted});
    return kinds;
}

// GoogleTest finds this function by the type of its argument and uses it to print the parameter;
// without it a failing case would be shown as raw bytes.
void PrintTo(group_kinds_t const& kinds, std::ostream* out) {
    *out << kinds.balances.name << " + " << kinds.journal.name;
}

struct group_kinds_name_t {
    // Cuts the nine characters of the prefix off the hashed table's name and keeps the rest as the
    // case name. This relies on every hashed map's name starting with that prefix, and GoogleTest
    // needs the remainders to be unique.
    std::string operator()(::testing::TestParamInfo<group_kinds_t> const& info) const {
        return std::string(info.param.balances.name).substr(std::string("hash_map_").size());
    }
};

class bridge_group_threads : public ::testing::TestWithParam<group_kinds_t> {};

INSTANTIATE_TEST_SUITE_P(levels, bridge_group_threads, ::testing::ValuesIn(balance_and_journal_kinds()),
                         group_kinds_name_t());

// Each transfer moves 1 between two watched accounts and records it under a
// key of its own in the journal, where it also watches a key and scans the
// window that a noise thread keeps writing and erasing (negative keys), so
// refusals come from the journal, the second participant, after the
// balances validated. Odd threads let others run between stage and commit.
// A refused transfer is reset and made again.
TEST_P(bridge_group_threads, transfers_with_a_journal_publish_every_store_or_none) {
    tavrix_test::watchdog_t watchdog(std::chrono::seconds(300));
    bridge_store_t balances(*GetParam().balances.table, key_ops_i64);
    bridge_store_t journal(*GetParam().journal.table, key_ops_i64);
    store_ops_t const& ops = balances.ops();
    for (int n = 0; n != accounts_k; ++n) {
        value_variant_t value(opening_balance_k);
        ASSERT_EQ(ops.upsert(balances.releases(), balances.handle(), integer_key(n), &value), status_t::success_k);
    }
    constexpr unsigned transferers_k = 4;
    constexpr std::int64_t noise_keys_k = 8;
    // The scale stretches or shortens the run: at 1 each thread makes 150 transfers, and it never
    // makes fewer than 20.
    int const rounds = std::max(20, int(150 * tavrix_test::stress_scale()));
    // Thread 2 in round 7 writes key 1 + 200000 + 7 = 200008. Keys stay unique as long as a thread
    // makes no more than 100000 rounds, and they start at 1, clear of the negative keys that the
    // noise thread writes and erases.
    auto entry_key = [](unsigned thread, int round) { return integer_key(1 + thread * 100000 + round); };
    // Tells the noise thread when to end: it runs until all four transfer threads have counted
    // themselves in.
    std::atomic<unsigned> finished{0};
    // Counts refused tries as well as successful ones; the noise thread sets its pace by it.
    std::atomic<long> attempts{0};
    auto transfer = [&](unsigned index, std::mt19937_64& random) {
        std::unique_ptr<bridge_group_t> group = make_group({&balances, &journal});
        key_variant_t const window_lower = integer_key(-100);
        key_variant_t const window_upper = integer_key(0);
        for (int round = 0; round != rounds; ++round) {
            int const from = int(random() % accounts_k);
            int const to = (from + 1 + int(random() % (accounts_k - 1))) % accounts_k;
            // Repeats the same transfer until it commits, so every pair of thread and round ends
            // with exactly one journal entry. The replay after the run depends on that.
            for (;;) {
                ++attempts;
                group->reset();
                // Index 0 is the balances store. As in the plain transfers, the watches come
                // before the finds, so that a change made after the read is noticed.
                ASSERT_EQ(group->watch(0, integer_key(from)), status_t::success_k);
                ASSERT_EQ(group->watch(0, integer_key(to)), status_t::success_k);
                std::int64_t const a = integer_found(group->find(0, integer_key(from)));
                std::int64_t const b = integer_found(group->find(0, integer_key(to)));
                ASSERT_EQ(group->put(0, integer_key(from), value_variant_t(a - 1)), status_t::success_k);
                ASSERT_EQ(group->put(0, integer_key(to), value_variant_t(b + 1)), status_t::success_k);
                // The scan goes straight to the table's slot, with the releases and the
                // transaction that the group keeps for its second store.
                participant_t& entries = group->part(1);
                // Picks one of the keys -1 to -8. The key may well be absent, as all of them are
                // before the first noise write, and the watch must succeed all the same.
                ASSERT_EQ(group->watch(1, integer_key(-1 - std::int64_t(random() % noise_keys_k))),
                          status_t::success_k);
                // The entries are never looked at. The scan is there so that the transaction has
                // read a range which the noise thread keeps changing.
                entries_t scanned;
                ASSERT_EQ(entries.table->transaction_scan(*entries.releases, entries.transaction, &window_lower,
                                                          &window_upper, ~std::uint64_t{0}, scanned),
                          status_t::success_k);
                // The value encodes the transfer for the replay: from 3 to 12 is stored as 312.
                // Two decimal digits are enough because account numbers stay below 100.
                ASSERT_EQ(group->put(1, entry_key(index, round), value_variant_t(std::int64_t{from * 100 + to})),
                          status_t::success_k);
                if (failed(group->stage()))
                    continue;
                if (index % 2)
                    std::this_thread::yield();
                if (succeeded(group->commit()))
                    break;
            }
        }
        destroy_group(group);
        // Counted only after the group is gone, so the noise goes on until the last transfer
        // thread is through.
        ++finished;
    };
    auto noise = [&](std::mt19937_64& random) {
        key_variant_t const window_lower = integer_key(-100);
        key_variant_t const window_upper = integer_key(0);
        // One write for every few attempts, however fast the build runs:
        // often enough to refuse many transfers, rarely enough to let each
        // of them through in the end.
        long written_at = 0;
        while (finished != transferers_k) {
            // Waits until three more attempts have been made since the last write: after a write
            // at attempt 10 the next one comes at 13 or later. The thread yields and goes round
            // again, so it still sees the end of the run.
            if (attempts < written_at + 3) {
                std::this_thread::yield();
                continue;
            }
            written_at = attempts;
            value_variant_t value(std::int64_t{0});
            (void)journal.ops().upsert(journal.releases(), journal.handle(),
                                       integer_key(-1 - std::int64_t(random() % noise_keys_k)), &value);
            // About one write in twenty is followed by an erase of the whole noise window. Both
            // results are ignored, because a refusal of the noise itself does not matter to the
            // test.
            if (random() % 20 == 0)
                (void)journal.ops().erase_range(journal.releases(), journal.handle(), &window_lower, &window_upper);
        }
    };
    without_the_interpreter([&] {
        // One thread more than there are transfers; the last index, 4, runs the noise.
        tavrix_test::run_threads(transferers_k + 1, [&](unsigned index, std::mt19937_64& random) {
            if (index == transferers_k)
                noise(random);
            else
                transfer(index, random);
        });
    });
    // The balances are worked out again from the journal alone. Additions can be made in any
    // order, so the order in which the transfers committed need not be known.
    std::int64_t expected_balances[accounts_k];
    std::fill(std::begin(expected_balances), std::end(expected_balances), opening_balance_k);
    for (unsigned index = 0; index != transferers_k; ++index)
        for (int round = 0; round != rounds; ++round) {
            std::int64_t const code =
                integer_found(journal.ops().find(journal.releases(), journal.handle(), entry_key(index, round)));
            ASSERT_GE(code, 0) << "transfer " << index << "/" << round << " missing from the journal";
            // Decodes the entry: 312 takes 1 from account 312 / 100 = 3 and gives 1 to account 312
            // % 100 = 12.
            --expected_balances[code / 100];
            ++expected_balances[code % 100];
        }
    // A journal entry whose balances were not published, or balances published without their entry
    // or twice, leaves at least one account different from the replay.
    for (int n = 0; n != accounts_k; ++n)
        EXPECT_EQ(integer_found(ops.find(balances.releases(), balances.handle(), integer_key(n))),
                  expected_balances[n])
            << "account " << n;
}

// Transfers move 1 between a key of the balances and a key of the journal
// in groups over both; readers open groups over both, in either order, and
// after a reset read both again. At the snapshot levels every reader's
// views are one cut, so no reader ever finds the pair torn.
TEST_P(bridge_group_threads, readers_of_two_stores_never_find_a_group_half_published) {
    if (!snapshot_level(GetParam().balances))
        GTEST_SKIP() << "a monotonic group reads the newest commits, with no snapshot";
    tavrix_test::watchdog_t watchdog(std::chrono::seconds(300));
    bridge_store_t balances(*GetParam().balances.table, key_ops_i64);
    bridge_store_t journal(*GetParam().journal.table, key_ops_i64);
    // Each store starts with 1000 under key 0, so the pair adds up to 2000 in every state that a
    // whole group can leave behind.
    for (bridge_store_t* store : {&balances, &journal}) {
        value_variant_t value(opening_balance_k);
        ASSERT_EQ(store->ops().upsert(store->releases(), store->handle(), integer_key(0), &value),
                  status_t::success_k);
    }
    constexpr unsigned movers_k = 3;
    constexpr unsigned readers_k = 2;
    long const reads = std::max(2000L, long(10000 * tavrix_test::stress_scale()));
    // The readers decide how long the test lasts: the movers go on until both readers have done
    // all their reads.
    std::atomic<unsigned> readers_done{0};
    std::atomic<long> torn{0};
    auto move = [&](unsigned index) {
        std::unique_ptr<bridge_group_t> group = make_group({&balances, &journal});
        // Movers 0 and 2 use -1 and mover 1 uses +1. Whichever way it goes, one store gains what
        // the other loses, so the sum stays at 2000.
        std::int64_t const step = index % 2 ? 1 : -1;
        while (readers_done != readers_k) {
            // Gives up whatever a refused attempt left and starts from new views. The outcome of
            // the attempt is ignored below, since the next turn simply reads again.
            group->reset();
            std::int64_t const a = integer_found(group->find(0, integer_key(0)));
            std::int64_t const b = integer_found(group->find(1, integer_key(0)));
            ASSERT_EQ(group->put(0, integer_key(0), value_variant_t(a - step)), status_t::success_k);
            ASSERT_EQ(group->put(1, integer_key(0), value_variant_t(b + step)), status_t::success_k);
            (void)group->stage_and_commit();
        }
        destroy_group(group);
    };
    auto read = [&](unsigned index) {
        // The readers have indexes 3 and 4, so one names the journal first and the other the
        // balances first.
        bool const in_order = index % 2 == 0;
        // The index of the balances within this reader's group; 1 - of_balances is then the
        // journal, whichever order was chosen.
        std::size_t const of_balances = in_order ? 0 : 1;
        std::vector<bridge_store_t*> const stores =
            in_order ? std::vector<bridge_store_t*>{&balances, &journal} : std::vector<bridge_store_t*>{&journal, &balances};
        // Steps by two because each group is read twice.
        for (long n = 0; n != reads; n += 2) {
            std::unique_ptr<bridge_group_t> group = make_group(stores);
            // The first turn reads the views taken when the group was made, the second those taken
            // by the reset, so both ways of opening views are tested.
            for (int again = 0; again != 2; ++again) {
                std::int64_t const sum = integer_found(group->find(of_balances, integer_key(0))) +
                                         integer_found(group->find(1 - of_balances, integer_key(0)));
                // If a reader saw one mover's new balance with the old journal value, it would get
                // 1001 + 1000 = 2001. Torn reads are counted and judged once after the run.
                if (sum != 2 * opening_balance_k)
                    ++torn;
                group->reset();
            }
            destroy_group(group);
        }
        ++readers_done;
    };
    without_the_interpreter([&] {
        tavrix_test::run_threads(movers_k + readers_k, [&](unsigned index, std::mt19937_64&) {
            if (index < movers_k)
                move(index);
            else
                read(index);
        });
    });
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(integer_found(balances.ops().find(balances.releases(), balances.handle(), integer_key(0))) +
                  integer_found(journal.ops().find(journal.releases(), journal.handle(), integer_key(0))),
              2 * opening_balance_k);
}

std::vector<table_row_t> sorted_set_tables() {
    std::vector<table_row_t> rows;
    for (table_row_t const& row : set_tables())
        if (row.core == core_t::sorted_k)
            rows.push_back(row);
    return rows;
}

class bridge_set_group_threads : public ::testing::TestWithParam<table_row_t> {};

INSTANTIATE_TEST_SUITE_P(sorted_sets, bridge_set_group_threads, ::testing::ValuesIn(sorted_set_tables()),
                         table_row_name_t());

// Set algebra and relation tests hold both sets shared at once, in address
// order; groups take both sets' commit holds. Each kind of thread names the
// two sets in both orders; the watchdog catches a deadlock.
TEST_P(bridge_set_group_threads, set_algebra_and_groups_in_both_orders_never_deadlock) {
    tavrix_test::watchdog_t watchdog(std::chrono::seconds(300));
    bridge_store_t first(*GetParam().table, key_ops_i64);
    bridge_store_t second(*GetParam().table, key_ops_i64);
    store_ops_t const& ops = first.ops();
    constexpr std::int64_t keys_k = 64;
    // The first set gets the 32 even numbers, the second the 22 multiples of 3, and 11 numbers are
    // in both. The sets overlap and neither contains the other at the start.
    for (std::int64_t n = 0; n != keys_k; ++n) {
        if (n % 2 == 0) {
            ASSERT_EQ(ops.upsert(first.releases(), first.handle(), integer_key(n), nullptr), status_t::success_k);
        }
        if (n % 3 == 0) {
            ASSERT_EQ(ops.upsert(second.releases(), second.handle(), integer_key(n), nullptr), status_t::success_k);
        }
    }
    int const rounds = std::max(200, int(1500 * tavrix_test::stress_scale()));
    auto algebra = [&](unsigned index) {
        bool const in_order = index % 2 == 0;
        void* const a = in_order ? first.handle() : second.handle();
        void* const b = in_order ? second.handle() : first.handle();
        // A plain pointer, because the store is made in one stretch under the interpreter lock and
        // deleted in another, while the rounds between them run without it. Each thread has a
        // result store of its own.
        bridge_store_t* result = nullptr;
        {
            holding_the_interpreter_t held;
            result = new bridge_store_t(*GetParam().table, key_ops_i64);
        }
        for (int round = 0; round != rounds; ++round) {
            switch (round % 3) {
            case 0:
                // Only rounds divisible by 3 come here, and 0, 3, 6 and 9 give 0, 3, 2 and 1
                // modulo 4, so all four operations take their turn.
                EXPECT_EQ(ops.set_algebra(result->releases(), a, b, result->handle(), algebra_t(round % 4)),
                          status_t::success_k);
                // Empties the result, so that every operation starts with an empty target.
                EXPECT_EQ(ops.clear(result->releases(), result->handle()), status_t::success_k);
                break;
            // The other threads keep changing both sets, so no particular answer can be expected;
            // the test asks only that the call gives one.
            case 1: EXPECT_TRUE(ops.is_subset(a, b).has_value()); break;
            default: EXPECT_TRUE(ops.is_disjoint(a, b).has_value()); break;
            }
        }
        holding_the_interpreter_t held;
        delete result;
    };
    auto move_keys = [&](unsigned index, std::mt19937_64& random) {
        // Indexes 4 and 6 put the first set at position 0 and indexes 5 and 7 the second, so the
        // same key is moved in opposite directions.
        std::unique_ptr<bridge_group_t> group =
            make_group(index % 2 == 0 ? std::vector<bridge_store_t*>{&first, &second}
                                      : std::vector<bridge_store_t*>{&second, &first});
        for (int round = 0; round != rounds; ++round) {
            std::int64_t const number = std::int64_t(random() % keys_k);
            key_variant_t const key = integer_key(number);
            for (;;) {
                group->reset();
                ASSERT_EQ(group->watch(0, key), status_t::success_k);
                participant_t& from = group->part(0);
                // An absent key is an accepted outcome here and not a failure: it only decides
                // where the key goes next.
                status_t const erased = from.table->transaction_erase(*from.releases, from.transaction, key);
                ASSERT_TRUE(succeeded(erased) || erased == status_t::key_not_found_k) << name_of(erased);
                // A key that was erased from set 0 of the group is put into set 1; one that was
                // missing is put into set 0, so that later rounds have something to move.
                ASSERT_EQ(group->put(succeeded(erased) ? 1 : 0, integer_key(number), value_variant_t()),
                          status_t::success_k);
                if (succeeded(group->stage_and_commit()))
                    break;
            }
        }
        destroy_group(group);
    };
    without_the_interpreter([&] {
        tavrix_test::run_threads(8, [&](unsigned index, std::mt19937_64& random) {
            if (index < 4)
                algebra(index);
            else
                move_keys(index, random);
        });
    });
}

class bridge_cursor_threads : public ::testing::TestWithParam<table_row_t> {};

INSTANTIATE_TEST_SUITE_P(sorted, bridge_cursor_threads, ::testing::ValuesIn(sorted_tables()), table_row_name_t());

TEST_P(bridge_cursor_threads, cursors_stay_strictly_ascending_under_churn) {
    tavrix_test::watchdog_t watchdog(std::chrono::seconds(120));
    bridge_store_t store(*GetParam().table, key_ops_i64);
    store_ops_t const& ops = store.ops();
    // Starts with 100 keys, 0 to 297 in steps of 3, which leaves gaps that the writers can fill
    // while the cursors walk.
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
                // The upper bound is 20 numbers above the lower one, so n = 50 erases 50 to 69.
                key_variant_t upper = store.key(n + 20 > 399 ? 399 : n + 20);
                EXPECT_EQ(ops.transaction_erase_range(store.releases(), *opened, &lower, &upper), status_t::success_k);
                // Two null bounds mean the whole store, so this second erase also passes over the
                // keys which the same transaction has just erased.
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
            // The two remainders mix all window shapes: round 0 has both bounds, round 1 none,
            // round 2 only a lower one and round 3 only an upper one.
            int const from = round % 2 ? -1 : round % 100;
            int const upper = round % 3 ? -1 : 250;
            // An open side still gets a key, made from 0, but the call below passes a null pointer
            // in its place, so that key is never used as a bound.
            key_variant_t lower = store.key(from < 0 ? 0 : from);
            key_variant_t stop_key = store.key(upper < 0 ? 0 : upper);
            // Made under the interpreter lock in the block below, then stepped without it, so the
            // pointer has to outlive that block.
            void* cursor = nullptr;
            {
                holding_the_interpreter_t held;
                expected<void*> made = ops.cursor_make(store.handle(), from >= 0 ? &lower : nullptr,
                                                       upper >= 0 ? &stop_key : nullptr);
                ASSERT_TRUE(made.has_value());
                cursor = *made;
            }
            // Returns -1 at the end of the walk and also when a step fails, which the expectation
            // has recorded by then. Keys are never negative, so the two meanings cannot be mixed
            // up with a key.
            auto next = [&] {
                key_variant_t key;
                value_variant_t value;
                expected<bool> stepped = ops.cursor_next(cursor, key, &value);
                EXPECT_TRUE(stepped.has_value());
                if (!stepped || !*stepped)
                    return -1;
                int const n = store.number_of(key);
                if (ops.is_associative) {
                    // Every value in this store is ten times its key, so a key handed out with
                    // another entry's value would be noticed.
                    EXPECT_EQ(std::get<std::int64_t>(value.value), std::int64_t{n} * 10);
                }
                return n;
            };
            // Starts below the smallest key, 0, so that the first step passes the strict
            // comparison as well.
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
        // The walkers are joined first, so the writers keep changing the store through all the
        // walks; only then are they told to stop.
        stop = true;
        for (std::thread& writer : writers)
            writer.join();
    });
}

} // namespace
} // namespace tavrix_bridge_test
