// The partitioned store's ordered walks under real threads, under a
// watchdog: pops racing each other, cursors walking through writes, erases,
// value replacements, transactions and pops, and transaction walks that see
// one consistent cut while transfers commit across partitions; and keys
// that become readable only when an older commit in flight ends, after their
// partition's epoch moved.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/partitioned_fixture.hpp"
#include "support/test_support.hpp"

namespace {

using namespace tavrix_test;
using namespace std::chrono_literals;
using keys_t = std::vector<std::int64_t>;

bool is_conflict(status_t status) {
    return status == status_t::write_conflict_k || status == status_t::read_conflict_k ||
           status == status_t::phantom_conflict_k;
}

template <typename Store>
using PartitionedWalkThreads = partitioned_fixture<Store>;
TYPED_TEST_SUITE(PartitionedWalkThreads, tavrix_test::build_half_t<partitioned_ordered_map_kinds_t>, kind_names_t);

// Each pop removes the smallest key at the moment it holds every partition:
// no key leaves twice, none is lost, and each thread's keys leave in order.
TYPED_TEST(PartitionedWalkThreads, ConcurrentPopsAreDistinctAndAscending) {
    watchdog_t watchdog(300s);
    auto const count = static_cast<std::int64_t>(3000 * stress_scale());
    for (std::int64_t i = 0; i != count; ++i)
        this->put(i * 7919 % 100003, i);
    unsigned const threads = 6;
    std::vector<keys_t> popped(threads);
    run_threads(threads, [&](unsigned index, std::mt19937_64&) {
        for (;;) {
            std::optional<std::int64_t> key;
            status_t const status = this->store().pop_smallest(
                [&](typename TypeParam::value_t const& element) { key = element.key; });
            if (status == status_t::key_not_found_k)
                return;
            ASSERT_EQ(status, status_t::success_k);
            ASSERT_TRUE(key.has_value());
            popped[index].push_back(*key);
        }
    });
    std::set<std::int64_t> all;
    std::size_t total = 0;
    for (keys_t const& mine : popped) {
        EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end()));
        EXPECT_EQ(std::adjacent_find(mine.begin(), mine.end()), mine.end());
        all.insert(mine.begin(), mine.end());
        total += mine.size();
    }
    EXPECT_EQ(total, static_cast<std::size_t>(count)) << "every key left exactly once";
    EXPECT_EQ(all.size(), static_cast<std::size_t>(count));
    EXPECT_EQ(this->store().size(), 0u);
}

// Keys k >= 0 with k % 4 == 0 are stable: only their values change (value /
// 1000 is always the key); the others come and go, by direct writes and
// transactions. Negative keys sit below everything for the pops to take;
// when a pop takes a stable key instead it is put back and no longer counts
// as present for the whole walk.
TYPED_TEST(PartitionedWalkThreads, CursorsThroughChurn) {
    using value_t = typename TypeParam::value_t;
    watchdog_t watchdog(300s);
    auto& store = this->store();
    std::int64_t const span = 1600;
    std::int64_t const floor = 256;
    std::vector<std::atomic<bool>> ever_inserted(static_cast<std::size_t>(span + floor));
    auto slot = [&](std::int64_t key) -> std::atomic<bool>& {
        return ever_inserted[static_cast<std::size_t>(key + floor)];
    };
    auto stable = [](std::int64_t key) { return key >= 0 && key % 4 == 0; };
    for (std::int64_t key = 0; key < span; key += 4) {
        slot(key) = true;
        this->put(key, key * 1000);
    }
    std::mutex disturbed_guard;
    std::set<std::int64_t> disturbed;
    std::atomic<bool> walking{true};

    struct walk_t {
        std::optional<std::int64_t> from, upper;
        std::vector<std::pair<std::int64_t, std::int64_t>> handed;
    };
    std::mutex walks_guard;
    std::vector<walk_t> walks;
    int const walks_per_thread = static_cast<int>(6 * stress_scale()) + 1;
    // Writers pause between operations: a writer waiting on a partition
    // keeps new readers out, and the pop waits for all sixteen.
    auto pause = [] { std::this_thread::sleep_for(20us); };

    std::vector<std::thread> writers;
    for (unsigned w = 0; w != 2; ++w)
        writers.emplace_back([&, w] {
            std::mt19937_64 rng(base_seed() + w);
            while (walking) {
                auto key = static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(span));
                if (stable(key)) {
                    EXPECT_EQ(store.upsert(this->entry(
                                  key, key * 1000 + 1 + static_cast<std::int64_t>(rng() % 999))),
                              status_t::success_k);
                } else if (rng() % 2) {
                    slot(key) = true;
                    EXPECT_EQ(store.upsert(this->entry(key, key * 1000)), status_t::success_k);
                } else {
                    (void)store.erase(key);
                }
                pause();
            }
        });
    writers.emplace_back([&] {
        std::mt19937_64 rng(base_seed() + 7);
        auto opened = store.transaction();
        ASSERT_TRUE(opened.has_value());
        auto transaction = std::move(*opened);
        while (walking) {
            for (int i = 0; i != 3; ++i) {
                auto key = static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(span));
                if (stable(key))
                    continue;
                slot(key) = true;
                this->write(transaction, key, key * 1000);
            }
            auto gone = static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(span)) | 1;
            status_t const erased = transaction.erase(gone);
            EXPECT_TRUE(succeeded(erased) || erased == status_t::key_not_found_k)
                << name_of(erased);
            status_t const finished = this->finish(transaction);
            EXPECT_TRUE(succeeded(finished) || is_conflict(finished)) << name_of(finished);
            EXPECT_EQ(transaction.reset(), status_t::success_k);
            pause();
        }
    });
    writers.emplace_back([&] {
        std::mt19937_64 rng(base_seed() + 11);
        while (walking) {
            std::int64_t const low =
                -1 - static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(floor));
            slot(low) = true;
            this->put(low, low * 1000);
            pause();
            std::optional<std::pair<std::int64_t, std::int64_t>> taken;
            status_t const status = store.pop_smallest(
                [&](value_t const& element) { taken.emplace(element.key, element.mapped); });
            if (!succeeded(status) || !stable(taken->first))
                continue;
            {
                std::lock_guard<std::mutex> guard(disturbed_guard);
                disturbed.insert(taken->first);
            }
            this->put(taken->first, taken->second);
        }
    });

    run_threads(3, [&](unsigned index, std::mt19937_64& rng) {
        for (int i = 0; i != walks_per_thread; ++i) {
            walk_t walk;
            auto const a = static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(span));
            auto const b = static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(span));
            switch ((index + static_cast<unsigned>(i)) % 3) {
            case 0:
                break;
            case 1:
                walk.from = std::min(a, b);
                break;
            case 2:
                walk.from = std::min(a, b);
                walk.upper = std::max(a, b);
                break;
            }
            auto cursor = walk.from && walk.upper ? store.cursor_range(*walk.from, *walk.upper)
                          : walk.from             ? store.cursor_from(*walk.from)
                                                  : store.cursor();
            // Paused between steps, so that writes land while the walk is open.
            while (!cursor.exhausted()) {
                ASSERT_EQ(cursor.next([&](value_t const& element) {
                    walk.handed.emplace_back(element.key, element.mapped);
                }),
                          status_t::success_k);
                pause();
            }
            std::lock_guard<std::mutex> guard(walks_guard);
            walks.push_back(std::move(walk));
        }
    });
    walking = false;
    for (auto& writer : writers)
        writer.join();

    ASSERT_EQ(walks.size(), 3u * static_cast<unsigned>(walks_per_thread));
    for (walk_t const& walk : walks) {
        SCOPED_TRACE(::testing::Message() << "walk from " << walk.from.value_or(-1) << " below "
                                          << walk.upper.value_or(-1));
        std::set<std::int64_t> seen;
        std::optional<std::int64_t> last;
        for (auto const& [key, value] : walk.handed) {
            EXPECT_TRUE(!last || *last < key) << key << " after " << *last;
            last = key;
            seen.insert(key);
            ASSERT_GE(key, -floor);
            ASSERT_LT(key, span);
            EXPECT_TRUE(slot(key).load()) << key << " was never inserted";
            EXPECT_EQ(value / 1000, key) << "the element belongs to its key";
            EXPECT_GE(key, walk.from.value_or(INT64_MIN));
            EXPECT_LT(key, walk.upper.value_or(INT64_MAX));
        }
        std::int64_t const first = walk.from.value_or(0);
        std::int64_t const end = walk.upper.value_or(span);
        for (std::int64_t key = (first + 3) / 4 * 4; key < end; key += 4) {
            if (!disturbed.count(key)) {
                EXPECT_TRUE(seen.count(key)) << key << " was present throughout but not handed out";
            }
        }
    }
}

// Transfers between accounts in different partitions commit while
// transactions walk windows and whole views: every walk sees the same total,
// whether from one snapshot or, on the monotonic engine, from one cut of the
// committed state taken with every partition held.
TYPED_TEST(PartitionedWalkThreads, WalksSeeOneCutWhileTransfersCommit) {
    using value_t = typename TypeParam::value_t;
    watchdog_t watchdog(300s);
    std::int64_t const accounts = 64;
    for (std::int64_t key = 0; key != accounts; ++key)
        this->put(key * 10, 100);
    std::atomic<bool> transferring{true};
    std::atomic<long> transfers{0};

    std::vector<std::thread> movers;
    for (unsigned m = 0; m != 3; ++m)
        movers.emplace_back([&, m] {
            std::mt19937_64 rng(base_seed() + m);
            auto transaction = this->open();
            while (transferring) {
                std::int64_t const from = static_cast<std::int64_t>(rng() % accounts) * 10;
                std::int64_t const to = static_cast<std::int64_t>(rng() % accounts) * 10;
                if (from == to)
                    continue;
                if (kind_traits<TypeParam>::monotonic) {
                    ASSERT_EQ(transaction.watch(from), status_t::success_k);
                    ASSERT_EQ(transaction.watch(to), status_t::success_k);
                }
                std::int64_t const a = this->read(transaction, from).value_or(-1000000);
                std::int64_t const b = this->read(transaction, to).value_or(-1000000);
                this->write(transaction, from, a - 1);
                this->write(transaction, to, b + 1);
                status_t const finished = this->finish(transaction);
                EXPECT_TRUE(succeeded(finished) || is_conflict(finished)) << name_of(finished);
                if (succeeded(finished))
                    ++transfers;
                EXPECT_EQ(transaction.reset(), status_t::success_k);
            }
        });

    // On a loaded machine the walks can all end before a mover's first
    // commit; they go on until one has landed, so they always run beside
    // transfers that commit.
    int const walks = static_cast<int>(150 * stress_scale()) + 1;
    run_threads(3, [&](unsigned index, std::mt19937_64&) {
        auto opened = this->store().transaction();
        ASSERT_TRUE(opened.has_value());
        auto transaction = std::move(*opened);
        for (int i = 0; i < walks || transfers.load() == 0; ++i) {
            std::int64_t total = 0;
            std::int64_t count = 0;
            std::optional<std::int64_t> last;
            auto add = [&](value_t const& element) {
                EXPECT_TRUE(!last || *last < element.key);
                last = element.key;
                total += element.mapped;
                ++count;
            };
            status_t walked = status_t::success_k;
            switch ((index + static_cast<unsigned>(i)) % 4) {
            case 0:
                walked = transaction.for_each(add);
                break;
            case 1:
                walked = transaction.range(0, accounts * 10, add);
                break;
            case 2:
                walked = transaction.range_from(-5, add);
                break;
            case 3:
                walked = transaction.range_up_to(accounts * 10 + 5, add);
                break;
            }
            EXPECT_EQ(walked, status_t::success_k);
            EXPECT_EQ(count, accounts);
            EXPECT_EQ(total, accounts * 100) << "a walk saw part of a transfer";
            EXPECT_EQ(transaction.reset(), status_t::success_k);
        }
    });
    transferring = false;
    for (auto& mover : movers)
        mover.join();
    EXPECT_GT(transfers.load(), 0);
}

/* ---- keys published after their partition's epoch moved ------------------ */

// Below the strict level, a write stamped behind an older commit still in
// flight moves its partition's epoch when it unlocks, but becomes readable
// only when that commit ends, which moves no epoch. (The strict level waits
// for publication under the lock, or before its commit's last epoch move.)
using late_publication_kinds_t = ::testing::Types<
    partitioned_t<snapshot_t<int_tree_t>>, partitioned_t<serializable_t<int_tree_t>>,
    partitioned_t<snapshot_t<int_key_tree_t>>, partitioned_t<serializable_t<int_key_tree_t>>>;

template <typename Store>
class PartitionedCursorPublication : public partitioned_fixture<Store> {
  protected:
    using cursor_t = typename Store::ordered_cursor_t;
    using entry_t = typename Store::value_t;

    static std::optional<std::int64_t> step(cursor_t& cursor) {
        std::optional<std::int64_t> handed;
        EXPECT_EQ(cursor.next([&](entry_t const& element) { handed = identifier_of(element); }),
                  status_t::success_k);
        return handed;
    }

    static keys_t drain(cursor_t& cursor) {
        keys_t out;
        while (!cursor.exhausted())
            if (auto handed = step(cursor))
                out.push_back(*handed);
        return out;
    }

    // The smallest key above `after` that routes to partition `p` (or, with
    // `elsewhere`, to any other partition).
    std::int64_t next_key(std::int64_t after, std::size_t p, bool elsewhere = false) {
        std::int64_t key = after + 1;
        while ((this->partition_of(key) == p) == elsewhere)
            ++key;
        return key;
    }
};
TYPED_TEST_SUITE(PartitionedCursorPublication, tavrix_test::build_half_t<late_publication_kinds_t>, kind_names_t);

// Keys lo < q < mid < hi, with q alone in another partition. The step that
// hands out q re-reads mid's partition while mid is stamped but unpublished;
// mid's write has returned before the next step, and mid lies ahead.
TYPED_TEST(PartitionedCursorPublication, AKeyPublishedAfterItsPartitionMovedIsHandedOut) {
    watchdog_t watchdog(60s);
    auto& store = this->store();
    std::size_t const p = 5;
    std::int64_t const lo = this->key_in(p);
    std::int64_t const q = this->next_key(lo, p, true);
    std::int64_t const mid = this->next_key(q, p);
    std::int64_t const hi = this->next_key(mid, p);
    // A direct write returns once it is readable, so it runs on a thread of
    // its own; a commit returns before, and leaves the wait to the next
    // operation of its transaction.
    struct row_t {
        char const* name;
        bool returns_once_readable;
        std::function<void(std::int64_t)> write;
    };
    row_t const rows[] = {
        {"a direct write", true, [&](std::int64_t key) { this->put(key, key); }},
        {"a committed transaction", false,
         [&](std::int64_t key) {
             auto transaction = this->open();
             this->write(transaction, key, key);
             EXPECT_EQ(this->finish(transaction), status_t::success_k);
         }},
    };
    for (row_t const& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(store.clear(), status_t::success_k);
        for (std::int64_t key : {lo, hi, q})
            this->put(key, key);
        auto cursor = store.cursor();
        EXPECT_EQ(this->step(cursor), lo);

        snapshot_clock_t::commit_in_flight_t older;
        store.clock().begin_commit(older);
        std::uint64_t const epoch = store.epoch(p);
        std::thread writer;
        if (row.returns_once_readable) {
            writer = std::thread([&] { row.write(mid); });
            while (store.epoch(p) == epoch)
                std::this_thread::yield();
        } else {
            row.write(mid);
        }
        EXPECT_FALSE(this->committed(mid).has_value()) << "published behind the older commit";
        EXPECT_EQ(this->step(cursor), q);
        store.clock().end_commit(older);
        if (writer.joinable())
            writer.join();
        EXPECT_TRUE(this->committed(mid).has_value());

        EXPECT_EQ(this->drain(cursor), (keys_t{mid, hi}));
    }
}

// Keys by their residue mod 3: accounts (0) are present throughout, their
// values moved by transfer transactions across partitions, whose commits keep
// stamps in flight; fresh keys (1) are inserted once each by direct writes,
// just ahead of where some walk stands, and never erased, each logged after
// its write returned; churn keys (2) come and go. Every walk hands out
// strictly ascending keys that were inserted, every account, and every fresh
// key that was logged before some step began and lay ahead of the position
// then.
TYPED_TEST(PartitionedWalkThreads, CursorsHandOutKeysPublishedLate) {
    using value_t = typename TypeParam::value_t;
    watchdog_t watchdog(300s);
    auto& store = this->store();
    auto const fresh_count = static_cast<std::int64_t>(6000 * stress_scale()) + 1;
    std::int64_t const span = 3 * fresh_count;
    std::int64_t const account_stride = 3 * 16;
    std::vector<std::atomic<bool>> ever_inserted(static_cast<std::size_t>(span));
    auto slot = [&](std::int64_t key) -> std::atomic<bool>& {
        return ever_inserted[static_cast<std::size_t>(key)];
    };
    for (std::int64_t key = 0; key < span; key += account_stride) {
        slot(key) = true;
        this->put(key, 0);
    }
    std::int64_t const accounts = span / account_stride;

    // Each inserter's keys, published to the walkers by `logged`.
    struct log_t {
        std::vector<std::int64_t> keys;
        std::atomic<std::size_t> logged{0};
    };
    unsigned const inserters = 2;
    std::array<log_t, inserters> logs;
    std::vector<std::atomic<bool>> taken(static_cast<std::size_t>(fresh_count));
    // The last key some walk handed out.
    std::atomic<std::int64_t> frontier{0};
    std::atomic<bool> walking{true};
    std::vector<std::thread> writers;
    for (unsigned w = 0; w != inserters; ++w)
        writers.emplace_back([&, w] {
            std::mt19937_64 rng(base_seed() + 1 + w);
            log_t& log = logs[w];
            log.keys.resize(static_cast<std::size_t>(fresh_count));
            while (walking) {
                std::int64_t const n =
                    frontier.load() / 3 + 1 + static_cast<std::int64_t>(rng() % 16);
                if (n >= fresh_count || taken[static_cast<std::size_t>(n)].exchange(true)) {
                    std::this_thread::sleep_for(10us);
                    continue;
                }
                std::int64_t const key = 3 * n + 1;
                slot(key) = true;
                EXPECT_EQ(store.upsert(this->entry(key, key)), status_t::success_k);
                std::size_t const logged = log.logged.load(std::memory_order_relaxed);
                log.keys[logged] = key;
                log.logged.store(logged + 1, std::memory_order_release);
                std::this_thread::sleep_for(10us);
            }
        });
    writers.emplace_back([&] {
        std::mt19937_64 rng(base_seed() + 3);
        while (walking) {
            std::int64_t const key =
                3 * static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(fresh_count)) + 2;
            if (rng() % 2) {
                slot(key) = true;
                EXPECT_EQ(store.upsert(this->entry(key, key)), status_t::success_k);
            } else {
                (void)store.erase(key);
            }
            std::this_thread::sleep_for(20us);
        }
    });
    // A committer preempted between drawing its stamp and ending holds
    // publication back for a while; this one does so on purpose, with
    // nothing written, so that the gaps are long enough for walks to meet.
    if constexpr (TestFixture::snapshot_engine)
        writers.emplace_back([&] {
            while (walking) {
                snapshot_clock_t::commit_in_flight_t stalled;
                store.clock().begin_commit(stalled);
                std::this_thread::sleep_for(50us);
                store.clock().end_commit(stalled);
                std::this_thread::sleep_for(50us);
            }
        });
    for (unsigned m = 0; m != 2; ++m)
        writers.emplace_back([&, m] {
            std::mt19937_64 rng(base_seed() + 5 + m);
            auto transaction = this->open();
            auto account = [&] {
                return static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(accounts)) *
                       account_stride;
            };
            while (walking) {
                // Many partitions per commit keep its stamp in flight longer.
                for (int leg = 0; leg != 4; ++leg) {
                    std::int64_t const from = account();
                    std::int64_t const to = account();
                    std::int64_t const a = this->read(transaction, from).value_or(0);
                    std::int64_t const b = this->read(transaction, to).value_or(0);
                    this->write(transaction, from, a - 1);
                    this->write(transaction, to, b + 1);
                }
                status_t const finished = this->finish(transaction);
                EXPECT_TRUE(succeeded(finished) || is_conflict(finished)) << name_of(finished);
                EXPECT_EQ(transaction.reset(), status_t::success_k);
            }
        });

    // What each step knew when it began: how much of each log was out, and
    // the last key handed out before it.
    struct step_t {
        std::array<std::size_t, inserters> logged;
        std::optional<std::int64_t> position;
    };
    struct walk_t {
        std::optional<std::int64_t> from;
        keys_t handed;
        std::vector<step_t> steps;
    };
    std::mutex walks_guard;
    std::vector<walk_t> walks;
    int const walks_per_thread = static_cast<int>(4 * stress_scale()) + 1;
    run_threads(2, [&](unsigned index, std::mt19937_64& rng) {
        for (int i = 0; i != walks_per_thread; ++i) {
            walk_t walk;
            if ((index + static_cast<unsigned>(i)) % 2)
                walk.from = static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(span / 2));
            auto cursor = walk.from ? store.cursor_from(*walk.from) : store.cursor();
            while (!cursor.exhausted()) {
                step_t step;
                for (unsigned w = 0; w != inserters; ++w)
                    step.logged[w] = logs[w].logged.load(std::memory_order_acquire);
                if (!walk.handed.empty())
                    step.position = walk.handed.back();
                walk.steps.push_back(step);
                ASSERT_EQ(cursor.next([&](value_t const& element) {
                    walk.handed.push_back(element.key);
                    frontier = element.key;
                }),
                          status_t::success_k);
                if (walk.handed.size() % 4 == 0)
                    std::this_thread::sleep_for(20us);
            }
            std::lock_guard<std::mutex> guard(walks_guard);
            walks.push_back(std::move(walk));
        }
    });
    walking = false;
    for (auto& writer : writers)
        writer.join();

    long missed = 0;
    for (walk_t const& walk : walks) {
        SCOPED_TRACE(::testing::Message() << "walk from " << walk.from.value_or(-1));
        std::int64_t const first = walk.from.value_or(0);
        std::set<std::int64_t> const seen(walk.handed.begin(), walk.handed.end());
        EXPECT_TRUE(std::adjacent_find(walk.handed.begin(), walk.handed.end(),
                                       std::greater_equal<>()) == walk.handed.end())
            << "keys out of order or repeated";
        for (std::int64_t key : walk.handed) {
            ASSERT_GE(key, first);
            ASSERT_LT(key, span);
            EXPECT_TRUE(slot(key).load()) << key << " was never inserted";
        }
        for (std::int64_t key = (first + account_stride - 1) / account_stride * account_stride;
             key < span; key += account_stride)
            EXPECT_TRUE(seen.count(key)) << "account " << key << " was not handed out";
        for (unsigned w = 0; w != inserters; ++w) {
            std::size_t s = 0;
            for (std::size_t j = 0; j != logs[w].logged.load(); ++j) {
                while (s != walk.steps.size() && walk.steps[s].logged[w] <= j)
                    ++s;
                if (s == walk.steps.size())
                    break;
                std::int64_t const key = logs[w].keys[j];
                std::optional<std::int64_t> const position = walk.steps[s].position;
                bool const ahead = key >= first && (!position || *position < key);
                if (ahead && !seen.count(key)) {
                    ++missed;
                    ADD_FAILURE() << key << " was readable ahead of " << position.value_or(-1)
                                  << " when step " << s << " began, and never handed out";
                }
            }
        }
    }
    EXPECT_EQ(missed, 0) << "over " << walks.size() << " walks";
}

} // namespace
