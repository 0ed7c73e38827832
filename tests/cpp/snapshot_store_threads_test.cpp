// The snapshot store under real threads. The store takes no lock of its own,
// so every test plays the sharing wrappers' part: one spin lock around a store,
// or one per store for stores that share a clock as a partitioned store's
// partitions do. Hangs become failures through a watchdog.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/snapshot_store_kinds.hpp"
#include "support/snapshot_store_validator.hpp"
#include "support/test_support.hpp"

namespace {

using namespace zephlon::tavrix;
using namespace tavrix_test;
using namespace std::chrono_literals;

using lock_t = spin_shared_mutex_t;
using exclusive_t = unique_lock<lock_t>;
using shared_t = shared_lock<lock_t>;

template <isolation_t Level>
using ordered_map_t = snapshot_kind<true, true, std::int64_t, Level>;
template <isolation_t Level>
using hashed_map_t = snapshot_kind<false, true, std::int64_t, Level>;

// Two stores on one clock, each behind its own lock, and a commit held in
// flight on the clock as if another partition were still publishing.
template <typename Kind>
struct shared_clock_parts_t {
    snapshot_clock_t clock;
    typename Kind::store_t parts[2] = {Kind::make(), Kind::make()};
    lock_t locks[2];
    snapshot_clock_t::commit_in_flight_t older;

    shared_clock_parts_t() {
        for (auto& part : parts)
            part.attach_clock(clock);
    }

    bool visible(int part, std::int64_t key) {
        shared_t guard(locks[part]);
        return *parts[part].contains(Kind::key(key));
    }
};

// A write on part 1 made while an older commit is in flight: it returns at
// once at the levels that do not wait, its effect on `probe` invisible until
// the older commit ends; at the waiting levels it returns only after that.
template <typename Kind, typename Prepare, typename Write>
void expect_write_waits_for_publication(bool waits, std::int64_t probe, bool present_after,
                                        Prepare prepare, Write write) {
    watchdog_t watchdog(60s);
    shared_clock_parts_t<Kind> shared;
    prepare(shared.parts[1]);
    shared.clock.begin_commit(shared.older);
    std::atomic<bool> returned{false};
    std::atomic<bool> older_ended{false};
    std::thread writer([&] {
        exclusive_t guard(shared.locks[1]);
        EXPECT_EQ(write(shared.parts[1]), status_t::success_k);
        if (waits) {
            EXPECT_TRUE(older_ended.load()) << "returned before its stamp was published";
        }
        returned = true;
    });
    if (!waits) {
        while (!returned.load())
            std::this_thread::yield();
        EXPECT_EQ(shared.visible(1, probe), !present_after)
            << "its stamp waits behind the older commit";
    } else {
        std::this_thread::sleep_for(100ms);
        EXPECT_FALSE(returned.load());
    }
    older_ended = true;
    shared.clock.end_commit(shared.older);
    writer.join();
    EXPECT_TRUE(returned.load());
    EXPECT_EQ(shared.visible(1, probe), present_after);
    EXPECT_EQ(shared.clock.published_stamp(), shared.clock.drawn_stamp());
}

auto const nothing_first = [](auto&) {};

TEST(SnapshotStoreThreads, StrictDirectWritesReturnOnlyAfterPublication) {
    using strict_t = ordered_map_t<isolation_t::strict_serializable_k>;
    auto upsert = [](auto& store) { return store.upsert(strict_t::element(5, 50)); };
    expect_write_waits_for_publication<strict_t>(true, 5, true, nothing_first, upsert);
    expect_write_waits_for_publication<ordered_map_t<isolation_t::serializable_k>>(
        false, 5, true, nothing_first, upsert);
    expect_write_waits_for_publication<hashed_map_t<isolation_t::strict_serializable_k>>(
        true, 5, true, nothing_first, upsert);
    expect_write_waits_for_publication<hashed_map_t<isolation_t::snapshot_k>>(
        false, 5, true, nothing_first, upsert);

    auto write_5 = [](auto& store) {
        EXPECT_EQ(store.upsert(strict_t::element(5, 50)), status_t::success_k);
    };
    auto erase_5 = [](auto& store) { return store.erase(strict_t::key(5)); };
    expect_write_waits_for_publication<strict_t>(true, 5, false, write_5, erase_5);
    expect_write_waits_for_publication<hashed_map_t<isolation_t::serializable_k>>(false, 5, false,
                                                                                  write_5, erase_5);
}

TEST(SnapshotStoreThreads, StrictWindowEraseReturnsOnlyAfterPublication) {
    auto write_5_to_7 = [](auto& store) {
        for (std::int64_t key : {5, 6, 7})
            EXPECT_EQ(store.upsert(ordered_map_t<isolation_t::snapshot_k>::element(key, key)),
                      status_t::success_k);
    };
    auto erase_window = [](auto& store) {
        return store.erase_range(ordered_map_t<isolation_t::snapshot_k>::key(6),
                                 ordered_map_t<isolation_t::snapshot_k>::key(9));
    };
    expect_write_waits_for_publication<ordered_map_t<isolation_t::strict_serializable_k>>(
        true, 6, false, write_5_to_7, erase_window);
    expect_write_waits_for_publication<ordered_map_t<isolation_t::serializable_k>>(
        false, 6, false, write_5_to_7, erase_window);
}

// A transaction's whole commit (and so a batch) waits at every level.
TEST(SnapshotStoreThreads, BatchesWaitForPublicationAtEveryLevel) {
    using kind = ordered_map_t<isolation_t::snapshot_k>;
    expect_write_waits_for_publication<kind>(true, 5, true, nothing_first, [](auto& store) {
        std::vector<kind::element_t> batch;
        batch.push_back(kind::element(5, 50));
        batch.push_back(kind::element(6, 60));
        return store.upsert(batch.begin(), batch.end());
    });
}

// Transfers between accounts by serializable transactions that retry on a
// conflict, while snapshot readers check that the total never changes. Pending
// transactions are destroyed without the store's lock: only their lease goes.
template <typename Kind>
void transfers_keep_the_total(int threads, int rounds) {
    watchdog_t watchdog(240s);
    constexpr std::int64_t accounts = 8;
    constexpr std::int64_t initial = 1000;
    auto store = Kind::make();
    lock_t lock;
    for (std::int64_t key = 0; key != accounts; ++key)
        ASSERT_EQ(store.upsert(Kind::element(key, initial)), status_t::success_k);

    std::atomic<long> committed{0};
    run_threads(static_cast<unsigned>(threads), [&](unsigned index, std::mt19937_64& rng) {
        for (int round = 0; round != rounds; ++round) {
            std::optional<typename Kind::transaction_t> t;
            {
                exclusive_t guard(lock);
                t.emplace(std::move(*store.transaction()));
            }
            if (index % 3 == 2) {
                shared_t guard(lock);
                std::int64_t total = 0;
                (void)t->for_each([&](auto const& element) { total += Kind::value_of(element); });
                EXPECT_EQ(total, accounts * initial) << "a snapshot reads a consistent total";
                continue;
            }
            std::int64_t const from = static_cast<std::int64_t>(rng() % accounts);
            std::int64_t const to =
                (from + 1 + static_cast<std::int64_t>(rng() % (accounts - 1))) % accounts;
            std::int64_t from_value = 0, to_value = 0;
            {
                shared_t guard(lock);
                from_value = read_of<Kind>(*t, from);
                to_value = read_of<Kind>(*t, to);
            }
            std::int64_t const amount = static_cast<std::int64_t>(rng() % 10);
            EXPECT_EQ(t->upsert(Kind::element(from, from_value - amount)), status_t::success_k);
            EXPECT_EQ(t->upsert(Kind::element(to, to_value + amount)), status_t::success_k);
            exclusive_t guard(lock);
            if (succeeded(t->stage()) && succeeded(t->commit()))
                committed.fetch_add(1);
        }
    });
    EXPECT_GT(committed.load(), 0);
    std::int64_t total = 0;
    (void)store.for_each([&](auto const& element) { total += Kind::value_of(element); });
    EXPECT_EQ(total, accounts * initial);
    EXPECT_EQ(store.clock().open_snapshots(), 0u);
    EXPECT_TRUE(snapshot_store_is_valid(store));
    // With every lease gone, the next write of each key prunes it to one version.
    std::vector<typename Kind::element_t> rewrite;
    store.for_each([&](auto const& element) {
        rewrite.push_back(Kind::element(Kind::key_of(element), Kind::value_of(element)));
    });
    for (auto& element : rewrite)
        ASSERT_EQ(store.upsert(std::move(element)), status_t::success_k);
    EXPECT_EQ(store.entries().size(), static_cast<std::size_t>(accounts));
    EXPECT_TRUE(snapshot_store_is_pruned(store));
}

TEST(SnapshotStoreThreads, SerializableTransfersKeepTheTotal) {
    int const rounds = static_cast<int>(600 * stress_scale());
    transfers_keep_the_total<ordered_map_t<isolation_t::serializable_k>>(6, rounds);
    transfers_keep_the_total<hashed_map_t<isolation_t::strict_serializable_k>>(6, rounds);
}

// Strict writers on two stores that share a clock: once a write returns, a
// transaction opened afterwards on either store sees it, however the commits
// of the two stores interleave.
TEST(SnapshotStoreThreads, AfterAStrictWriteReturnsEveryNewSnapshotSeesIt) {
    using kind = hashed_map_t<isolation_t::strict_serializable_k>;
    watchdog_t watchdog(240s);
    snapshot_clock_t clock;
    kind::store_t parts[2] = {kind::make(), kind::make()};
    lock_t locks[2];
    for (auto& part : parts)
        part.attach_clock(clock);
    int const rounds = static_cast<int>(2000 * stress_scale());
    run_threads(4, [&](unsigned index, std::mt19937_64&) {
        int const part = static_cast<int>(index % 2);
        std::int64_t const key = index;
        for (std::int64_t round = 1; round <= rounds; ++round) {
            {
                exclusive_t guard(locks[part]);
                EXPECT_EQ(parts[part].upsert(kind::element(key, round)), status_t::success_k);
            }
            generation_t const published = clock.published_stamp();
            snapshot_clock_t::snapshot_lease_t lease;
            generation_t const snapshot = clock.take_snapshot(lease);
            EXPECT_GE(snapshot, published);
            exclusive_t guard(locks[part]);
            auto const* version = parts[part].readable_version_(key, snapshot);
            ASSERT_NE(version, nullptr);
            EXPECT_EQ(kind::value_of(version->payload), round);
        }
    });
    EXPECT_EQ(clock.published_stamp(), clock.drawn_stamp());
    for (auto const& part : parts)
        EXPECT_TRUE(snapshot_store_is_valid(part));
}

} // namespace
