// The partitioned store outside transactions, from one thread: routing and
// its spread, the touched-partition set, the write epochs of every operation,
// point operations with statuses unchanged, an all-or-nothing clear, window
// erases under one stamp, batches as one unit, and moving the store.
#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "support/finalised_values.hpp"
#include "support/partitioned_fixture.hpp"
#include "support/test_support.hpp"

namespace {

using namespace tavrix_test;

/* ---- routing ------------------------------------------------------------- */

using routing_store_t = partitioned_t<monotonic_t<int_table_t>>;

routing_store_t make_routing_store() { return std::move(*routing_store_t::make()); }

// Keys that share their low bits (multiples of 16, aligned ids) must still
// spread over every partition, evenly within a loose bound.
TEST(PartitionedRouting, AlignedKeysSpreadOverEveryPartition) {
    routing_store_t store = make_routing_store();
    constexpr int keys_per_partition = 100;
    for (std::int64_t stride : {std::int64_t{1}, std::int64_t{16}, std::int64_t{256},
                                std::int64_t{4096}, std::int64_t{1} << 20, std::int64_t{1} << 32}) {
        SCOPED_TRACE(stride);
        std::array<int, routing_store_t::partitions_k> counts{};
        for (std::int64_t i = 0;
             i != keys_per_partition * std::int64_t{routing_store_t::partitions_k}; ++i)
            ++counts[store.partition_of(i * stride)];
        for (std::size_t partition = 0; partition != counts.size(); ++partition) {
            EXPECT_GT(counts[partition], keys_per_partition / 2) << "partition " << partition;
            EXPECT_LT(counts[partition], keys_per_partition * 2) << "partition " << partition;
        }
    }
}

// Inside one partition, keys must not all share a residue of the inner hash
// table's home slot: consecutive keys routed by their low bits would.
TEST(PartitionedRouting, KeysOfOnePartitionKeepVariedLowBits) {
    routing_store_t store = make_routing_store();
    std::array<std::set<std::int64_t>, routing_store_t::partitions_k> residues;
    for (std::int64_t key = 0; key != 1600; ++key)
        residues[store.partition_of(key)].insert(key % 16);
    for (std::size_t partition = 0; partition != residues.size(); ++partition)
        EXPECT_GE(residues[partition].size(), 8u) << "partition " << partition;
}

TEST(PartitionedRouting, TouchedPartitionsAscend) {
    using touched_t = routing_store_t::touched_partitions_t;
    using presence_t = routing_store_t::marked_presence_t;
    touched_t touched;
    EXPECT_TRUE(touched.empty());
    EXPECT_EQ(touched.first_marked().presence, presence_t::none_marked_k);
    touched.mark(9);
    touched.mark(3);
    touched.mark(9);
    EXPECT_FALSE(touched.empty());
    EXPECT_EQ(touched.first_marked().index, 3u);
    EXPECT_EQ(touched.next_marked(3).index, 9u);
    EXPECT_EQ(touched.next_marked(9).presence, presence_t::none_marked_k);
    touched.mark(15);
    EXPECT_EQ(touched.next_marked(15).presence, presence_t::none_marked_k);
    std::vector<std::size_t> visited;
    touched.for_each_marked([&](std::size_t i) { visited.push_back(i); });
    EXPECT_EQ(visited, (std::vector<std::size_t>{3, 9, 15}));
    touched.clear();
    EXPECT_TRUE(touched.empty());
}

TEST(PartitionedRouting, GenerateArraySafelyStopsAtTheFirstFailure) {
    lifetime_counts::reset();
    std::vector<std::size_t> asked;
    auto failing = generate_array_safely<8>([&](std::size_t i) {
        asked.push_back(i);
        return i == 5 ? expected<counted_t>(status_t::out_of_memory_heap_k)
                      : expected<counted_t>(counted_t(static_cast<std::int64_t>(i)));
    });
    EXPECT_EQ(failing.status(), status_t::out_of_memory_heap_k);
    EXPECT_EQ(asked, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5}))
        << "nothing is made after a failure";
    EXPECT_EQ(lifetime_counts::live(), 0) << "what was made is destroyed";
    {
        auto made = generate_array_safely<4>([](std::size_t i) {
            return expected<counted_t>(counted_t(static_cast<std::int64_t>(i * 10)));
        });
        ASSERT_TRUE(made.has_value());
        EXPECT_EQ((*made)[3].value, 30);
        EXPECT_EQ(lifetime_counts::live(), 4);
    }
    EXPECT_EQ(lifetime_counts::live(), 0);
}

/* ---- every kind ------------------------------------------------------------ */

template <typename Store>
using Partitioned = partitioned_fixture<Store>;
TYPED_TEST_SUITE(Partitioned, tavrix_test::build_half_t<partitioned_map_kinds_t>, kind_names_t);

TYPED_TEST(Partitioned, ReportsItsLevel) {
    isolation_t const expected_level = TestFixture::snapshot_engine
                                           ? TypeParam::inner_store_t::isolation_k
                                           : isolation_t::read_committed_k;
    EXPECT_EQ(TypeParam::isolation_k, expected_level)
        << "a monotonic reader can see a commit in one partition before another";
}

// Which partitions' epochs each operation moves: every release of an
// exclusive partition lock moves its epoch once, whatever the operation did;
// shared holders never move one.
TYPED_TEST(Partitioned, EpochsMoveOnEveryExclusiveRelease) {
    using element_t = typename TestFixture::entry_t;
    using moves_t = typename TestFixture::epochs_t;
    auto& store = this->store();
    std::vector<std::int64_t> const keys = this->keys_apart(3);
    for (std::int64_t key : keys)
        this->put(key, key);
    std::size_t const p0 = this->partition_of(keys[0]), p1 = this->partition_of(keys[1]);
    std::int64_t const absent = this->key_in(p1, 1);
    std::uint64_t const commit_moves =
        TestFixture::snapshot_engine ? 2 : 1; // the pruning pass relocks

    struct row_t {
        char const* name;
        std::function<void()> action;
        moves_t expected;
    };
    row_t const rows[] = {
        {"size", [&] { (void)store.size(); }, {}},
        {"contains", [&] { (void)store.contains(keys[0]); }, {}},
        {"find", [&] { (void)store.find(keys[0]); }, {}},
        {"for_each", [&] { store.for_each([](element_t const&) {}); }, {}},
        {"upsert", [&] { EXPECT_EQ(store.upsert(this->entry(keys[0], 7)), status_t::success_k); },
         this->moved({p0})},
        {"erase of an absent key",
         [&] { EXPECT_EQ(store.erase(absent), status_t::key_not_found_k); }, this->moved({p1})},
        {"insert-if-missing of a present key",
         [&] { EXPECT_EQ(store.insert_if_missing(this->entry(keys[1], 0)), status_t::success_k); },
         this->moved({p1})},
        {"erase", [&] { EXPECT_EQ(store.erase(keys[1]), status_t::success_k); }, this->moved({p1})},
        {"batch in one partition",
         [&] {
             std::vector<element_t> batch;
             batch.push_back(this->entry(keys[0], 1));
             batch.push_back(this->entry(this->key_in(p0, 1), 1));
             EXPECT_EQ(store.upsert(batch.begin(), batch.end()), status_t::success_k);
         },
         [&] {
             // Over snapshot stores the batch holds the partitions it touches
             // once; over monotonic ones it is a transaction, opened on all
             // sixteen, then staged and committed.
             if (TestFixture::snapshot_engine)
                 return this->moved({p0});
             moves_t e = this->moved_everywhere();
             e[p0] += 1 + commit_moves;
             return e;
         }()},
        {"opening a transaction", [&] { auto transaction = this->open(); },
         this->moved_everywhere()},
        {"clear", [&] { EXPECT_EQ(store.clear(), status_t::success_k); }, this->moved_everywhere()},
    };
    for (row_t const& row : rows) {
        SCOPED_TRACE(row.name);
        moves_t const before = this->epochs();
        row.action();
        EXPECT_EQ(this->moved_since(before), row.expected);
    }
}

// Statuses pass through unchanged; the engines differ only where they did
// before partitioning.
TYPED_TEST(Partitioned, PointOperationsForwardStatusesUnchanged) {
    using element_t = typename TestFixture::entry_t;
    auto& store = this->store();
    EXPECT_EQ(store.size(), 0u);
    EXPECT_FALSE(*store.contains(1));
    bool missing = false;
    status_t const absent_read = store.find(1, no_op<>(), [&] { missing = true; });
    EXPECT_TRUE(missing);
    EXPECT_EQ(absent_read,
              TestFixture::snapshot_engine ? status_t::success_k : status_t::key_not_found_k);
    EXPECT_EQ(store.erase(1), status_t::key_not_found_k);

    for (std::int64_t key = 0; key != 32; ++key)
        this->put(key, key * 10);
    EXPECT_EQ(store.size(), 32u);
    std::int64_t existing = 0;
    EXPECT_EQ(store.insert_if_missing(this->entry(2, 99), no_op<>(),
                                      [&](element_t const& element) { existing = element.mapped; }),
              status_t::success_k);
    EXPECT_EQ(existing, 20) << "insert-if-missing keeps what is there";
    std::int64_t inserted = 0;
    EXPECT_EQ(store.insert_if_missing(this->entry(100, 1000),
                                      [&](element_t const& element) { inserted = element.mapped; }),
              status_t::success_k);
    EXPECT_EQ(inserted, 1000);
    std::int64_t erased = 0;
    EXPECT_EQ(store.erase(2, [&](element_t const& element) { erased = element.mapped; }),
              status_t::success_k);
    EXPECT_EQ(erased, 20);
    EXPECT_FALSE(*store.contains(2));
    EXPECT_EQ(store.size(), 32u);

    // The walk goes partition after partition, and within a tree-backed
    // partition in key order.
    std::vector<std::int64_t> walked;
    EXPECT_EQ(store.for_each([&](element_t const& element) { walked.push_back(element.key); }),
              status_t::success_k);
    ASSERT_EQ(walked.size(), 32u);
    for (std::size_t i = 1; i != walked.size(); ++i) {
        std::size_t const before = this->partition_of(walked[i - 1]),
                          here = this->partition_of(walked[i]);
        EXPECT_LE(before, here);
        if (TypeParam::inner_is_ordered_k && before == here) {
            EXPECT_LT(walked[i - 1], walked[i]);
        }
    }
}

// A refusal in any partition clears nothing.
TYPED_TEST(Partitioned, ClearIsAllOrNothing) {
    auto& store = this->store();
    for (std::int64_t key = 0; key != 64; ++key)
        this->put(key, key);
    auto const before = this->contents();
    std::int64_t const staged_key = this->key_in(TestFixture::partitions_k - 1, 5);
    {
        auto transaction = this->open();
        this->write(transaction, staged_key, -1);
        ASSERT_EQ(transaction.stage(), status_t::success_k);
        EXPECT_EQ(store.clear(), status_t::operation_not_permitted_k);
        EXPECT_EQ(this->contents(), before)
            << "no partition may be emptied before the refusing one is found";
        EXPECT_EQ(store.size(), 64u);
    }
    {
        auto transaction = this->open(); // open, nothing staged
        EXPECT_EQ(store.clear(), TestFixture::snapshot_engine ? status_t::operation_not_permitted_k
                                                              : status_t::success_k)
            << "a snapshot store refuses while any snapshot is lent";
        EXPECT_EQ(this->contents().empty(), !TestFixture::snapshot_engine);
    }
    EXPECT_EQ(store.clear(), status_t::success_k);
    EXPECT_EQ(store.size(), 0u);
    EXPECT_TRUE(this->contents().empty());
}

// One unit: the last duplicate wins, everything or nothing lands, and over
// snapshot stores one stamp serves the whole batch.
TYPED_TEST(Partitioned, BatchesLandAsOneUnit) {
    using element_t = typename TestFixture::entry_t;
    auto& store = this->store();
    std::vector<element_t> batch;
    for (std::int64_t key = 0; key != 100; ++key)
        batch.push_back(this->entry(key, key));
    batch.push_back(this->entry(7, -7));
    generation_t drawn_before = 0;
    if constexpr (TestFixture::snapshot_engine)
        drawn_before = store.clock().drawn_stamp();
    EXPECT_EQ(store.upsert(batch.begin(), batch.end()), status_t::success_k);
    EXPECT_EQ(store.size(), 100u);
    EXPECT_EQ(this->committed(7), -7)
        << "the later of two elements of one key is the one published";
    if constexpr (TestFixture::snapshot_engine) {
        EXPECT_EQ(store.clock().drawn_stamp(), drawn_before + 1);
        EXPECT_EQ(store.clock().published_stamp(), drawn_before + 1)
            << "readable once the batch returns";
    }

    std::vector<element_t> empty;
    EXPECT_EQ(store.upsert(empty.begin(), empty.end()), status_t::success_k);
    EXPECT_EQ(store.size(), 100u);
    if constexpr (TestFixture::snapshot_engine) {
        EXPECT_EQ(store.clock().drawn_stamp(), drawn_before + 1)
            << "an empty batch has nothing to publish";
    }
}

TYPED_TEST(Partitioned, MovingKeepsContentsAndTakesTheClockAlong) {
    for (std::int64_t key = 0; key != 40; ++key)
        this->put(key, key);
    auto const before = this->contents();
    generation_t drawn_before = 0;
    if constexpr (TestFixture::snapshot_engine)
        drawn_before = this->store().clock().drawn_stamp();
    TypeParam moved(std::move(this->store()));
    EXPECT_EQ(moved.size(), 40u);
    for (std::size_t i = 0; i != TypeParam::partitions_k; ++i)
        EXPECT_EQ(moved.epoch(i), 0u) << "a moved-to store starts with fresh epochs";
    ASSERT_EQ(moved.upsert(this->entry(1000, 1)), status_t::success_k);
    auto transaction = moved.transaction();
    ASSERT_EQ(transaction->upsert(this->entry(1001, 1)), status_t::success_k);
    ASSERT_EQ(this->finish(*transaction), status_t::success_k);
    EXPECT_TRUE(*moved.contains(1001));
    if constexpr (TestFixture::snapshot_engine) {
        EXPECT_EQ(moved.clock().drawn_stamp(), drawn_before + 2)
            << "the new clock continues the old one's stamps";
        EXPECT_EQ(this->store().clock().drawn_stamp(), drawn_before)
            << "the old clock is no longer used";
    }
}

// A reader held over many writes of one key; once it is gone, the key's next
// write (a direct one for the first key, a committed transaction for the
// second, each in a partition of its own) prunes the versions it kept, and a
// hashed partition is left without their tombstones on the key's run.
TYPED_TEST(Partitioned, OnceALongReaderIsGoneAKeysNextWriteLeavesItsPartitionNoTombstones) {
    std::vector<std::int64_t> const keys = this->keys_apart(2);
    for (std::int64_t key : keys)
        this->put(key, 0);
    {
        auto reader = this->open();
        for (std::int64_t key : keys)
            EXPECT_EQ(this->read(reader, key), 0);
        for (std::int64_t i = 1; i <= 200; ++i)
            for (std::int64_t key : keys)
                this->put(key, i);
        for (std::int64_t key : keys)
            EXPECT_EQ(this->read(reader, key), TestFixture::traits::snapshot_reads ? 0 : 200);
    }
    this->put(keys[0], -1);
    auto writer = this->open();
    this->write(writer, keys[1], -1);
    ASSERT_EQ(this->finish(writer), status_t::success_k);
    for (std::int64_t key : keys) {
        SCOPED_TRACE(::testing::Message() << "key " << key);
        EXPECT_EQ(this->committed(key), -1);
        if constexpr (TestFixture::snapshot_engine) {
            if constexpr (!TypeParam::inner_store_t::ordered_core_k) {
                auto const& entries = this->store().partition(this->partition_of(key)).entries();
                EXPECT_EQ(entries.size(), 1u);
                EXPECT_LE(entries.deleted_count(), 1u);
            }
        }
    }
}

// Keys of every partition erased beside a reader, never written again: once
// the reader is gone, writes that all land in one partition prune them in
// every partition, lending the others prunings, within as many writes as the
// reader held back.
TYPED_TEST(Partitioned, OnceAReaderIsGoneWritesToOnePartitionPruneEveryPartition) {
    if constexpr (!TestFixture::snapshot_engine) {
        GTEST_SKIP() << "monotonic partitions keep no versions for readers";
    } else {
        constexpr std::int64_t keys = 320;
        for (std::int64_t key = 0; key != keys; ++key)
            this->put(key, key);
        {
            auto reader = this->open();
            EXPECT_EQ(this->read(reader, 0), 0);
            for (std::int64_t key = 0; key != keys; ++key)
                ASSERT_EQ(this->store().erase(key), status_t::success_k);
            EXPECT_EQ(this->read(reader, keys - 1), keys - 1);
        }
        std::int64_t const hot = this->key_in(3);
        auto held_back = [&] {
            std::size_t versions = 0;
            for (std::size_t i = 0; i != TestFixture::partitions_k; ++i)
                versions += this->store().partition(i).entries().size();
            return versions;
        };
        EXPECT_EQ(held_back(), 2 * static_cast<std::size_t>(keys));
        for (std::int64_t i = 0; i != keys; ++i)
            this->put(hot, i);
        EXPECT_EQ(held_back(), 1u) << "the hot key's value alone";
        for (std::size_t i = 0; i != TestFixture::partitions_k; ++i)
            EXPECT_FALSE(this->store().partition(i).holds_back_versions()) << "partition " << i;
        EXPECT_EQ(this->store().size(), 1u);
    }
}

/* ---- values that run code when destroyed, held back in every partition ---- */

// With no lock held, every partition has told the writers of the others what
// it holds back as it is: they lend prunings by what it told them.
template <typename Store>
void expect_held_back_published(Store const& store) {
    for (std::size_t i = 0; i != Store::partitions_k; ++i)
        EXPECT_TRUE(store.published_held_back(i) == store.partition(i).held_back_fronts())
            << "partition " << i;
}

// While the lending's board holds, it shows what a look over every
// partition would find: a write's lending chooses by it without one. The
// partitions with something due, those whose values set aside wait, and
// each due one's oldest due listing.
template <typename Store>
void expect_board_as_a_look_finds(Store& store) {
    typename Store::lending_view_t view{};
    if (!store.lending_board(view))
        return;
    generation_t const mark = store.clock().low_water_mark();
    generation_t const writes = store.clock().writes_bound();
    std::uint32_t due = 0, marked = 0;
    for (std::size_t i = 0; i != Store::partitions_k; ++i) {
        auto const fronts = store.partition(i).held_back_fronts();
        bool found = fronts.any_mark;
        generation_t age = 0;
        for (auto const& front : fronts.lists) {
            if (front.held_until != 0 && front.held_until <= mark && front.writes_until <= writes &&
                (!found || front.listed_at < age)) {
                age = front.listed_at;
                found = true;
            }
        }
        std::uint32_t const bit = std::uint32_t{1} << i;
        marked |= fronts.any_mark ? bit : 0;
        due |= found ? bit : 0;
        if (found && (view.due & bit) != 0) {
            EXPECT_EQ(view.ages[i], age) << "partition " << i;
        }
    }
    EXPECT_EQ(view.due, due) << "partitions with something due";
    EXPECT_EQ(view.any_mark, marked) << "partitions whose values set aside wait";
}

// The first key past `fresh` that lands in `partition`; `fresh` moves on to
// it, so that the next call finds a key never written.
template <typename Store>
std::int64_t next_key_in(Store const& store, std::size_t partition, std::int64_t& fresh) {
    while (store.partition_of(boxed_t(++fresh)) != partition) {
    }
    return fresh;
}

// Writes `value` at `key` directly, a plain value unless one is given.
template <typename Store>
void put(Store& store, std::int64_t key, finalised_t value = finalised_t()) {
    ASSERT_EQ(store.upsert(finalised_entry_t(key, std::move(value))), status_t::success_k);
}

// Runs `body` on a fresh store of each engine whose values finalise, ordered
// and hashed, handing it a counter for `next_key_in`. Once the store is
// destroyed, every value it still held has gone, none twice, however the
// body ended (a failed assertion returns from it early).
template <typename Body>
void on_each_finalised_store(Body const& body) {
    auto const run = [&](auto store_type) {
        using store_t = partitioned_store<typename decltype(store_type)::type, boxed_route_t>;
        std::optional<store_t> store;
        store.emplace(std::move(*store_t::make()));
        std::int64_t fresh = 1'000'000;
        body(*store, fresh);
        store.reset();
        EXPECT_EQ(finalised_t::destroyed_twice, 0u);
        EXPECT_TRUE(finalised_t::alive.empty());
        finalised_t::alive.clear();
    };
    run(std::type_identity<finalised_engine_t<true>>{});
    run(std::type_identity<finalised_engine_t<false>>{});
}

// Keys of every partition whose values run code when destroyed (objects),
// each written twice beside a reader, so that its listing finds it written
// meanwhile and leaves it to its writers another while; with a younger reader
// as well, keys of every partition that it holds back, listed after them.
// Once the first reader is gone, writes that all land in one partition give
// back every value no reader can see as soon as one store would (two whiles,
// then two values a write), never more than two values a write, lending the
// other partitions their prunings; what the younger reader reads stays.
TEST(PartitionedHeldBack, ValuesNoOneCanSeeGoFromEveryPartitionAsFromOneStoreTwoAWriteAtMost) {
    auto const run = [](auto store_type, bool younger_open) {
        using store_t = partitioned_store<typename decltype(store_type)::type, boxed_route_t>;
        using transaction_t = typename store_t::transaction_t;
        constexpr std::size_t own_while = store_t::inner_store_t::own_writers_writes_k;
        constexpr std::size_t per_write = store_t::inner_store_t::held_back_pruned_per_write_k;
        std::optional<store_t> store;
        store.emplace(std::move(*store_t::make()));
        auto const key_in = [&](std::size_t partition, int skip) {
            for (std::int64_t key = 1;; ++key)
                if (store->partition_of(boxed_t(key)) == partition && skip-- == 0)
                    return key;
        };
        auto const put = [&](std::int64_t key) {
            finalised_entry_t written(key, finalised_t::make());
            std::int64_t const id = written.mapped.id;
            EXPECT_EQ(store->upsert(std::move(written)), status_t::success_k);
            return id;
        };
        auto const open = [&] { return std::move(*store->transaction()); };
        std::vector<std::int64_t> overwritten, held;
        std::map<std::int64_t, std::int64_t> read_by_younger;
        // The partition written afterwards holds several, listed last, so
        // that its own writes give them back while it lends the others
        // theirs.
        constexpr std::size_t written_partition = 0;
        for (std::size_t partition = store_t::partitions_k; partition-- != 0;) {
            int const own = partition == written_partition ? 32 : 1;
            for (int skip = 0; skip != own; ++skip)
                overwritten.push_back(key_in(partition, skip));
            held.push_back(key_in(partition, own));
        }
        std::set<std::int64_t> unseen;
        for (std::int64_t key : overwritten)
            unseen.insert(put(key));
        for (std::int64_t key : held)
            read_by_younger[key] = put(key);
        std::optional<transaction_t> younger;
        {
            transaction_t const reader = open();
            for (std::int64_t key : overwritten)
                unseen.insert(put(key));
            for (std::int64_t key : overwritten)
                (void)put(key);
            if (younger_open) {
                younger.emplace(open());
                for (std::int64_t key : held)
                    (void)put(key);
            }
        }
        // Fresh keys of one partition, each written once: the younger reader
        // keeps none of their versions.
        std::int64_t fresh = 1'000'000;
        std::size_t most = 0, writes = 0;
        auto const gone = [&] {
            return std::none_of(unseen.begin(), unseen.end(),
                                [](std::int64_t id) { return finalised_t::alive.count(id); });
        };
        for (bool done = gone(); !done && writes != 20 * own_while; ++writes) {
            std::size_t const before = finalised_t::alive.size();
            std::int64_t const key = next_key_in(*store, written_partition, fresh);
            ASSERT_EQ(store->upsert(finalised_entry_t(key, finalised_t())), status_t::success_k);
            std::size_t const destroyed = before - finalised_t::alive.size();
            most = std::max(most, destroyed);
            done = destroyed != 0 && gone();
            expect_held_back_published(*store);
        }
        EXPECT_TRUE(gone());
        EXPECT_LE(writes, 2 * own_while + unseen.size() / per_write + store_t::partitions_k)
            << "writes to one partition before every value went";
        EXPECT_LE(most, per_write) << "values destroyed by one write";
        for (auto const& [key, id] : read_by_younger) {
            EXPECT_EQ(finalised_t::alive.count(id), 1u) << "key " << key;
            if (younger_open) {
                std::int64_t seen = 0;
                (void)younger->find(boxed_t(key),
                                    [&](finalised_entry_t const& e) { seen = e.mapped.id; });
                EXPECT_EQ(seen, id) << "key " << key;
            }
        }
        younger.reset();
        store.reset();
        EXPECT_EQ(finalised_t::destroyed_twice, 0u);
        EXPECT_TRUE(finalised_t::alive.empty());
        finalised_t::alive.clear();
    };
    for (bool younger_open : {false, true}) {
        SCOPED_TRACE(younger_open ? "a younger reader open" : "no reader open");
        run(std::type_identity<finalised_engine_t<true>>{}, younger_open);
        run(std::type_identity<finalised_engine_t<false>>{}, younger_open);
    }
}

// Values set aside in one partition are given back two a write, over many
// writes; meanwhile keys come due in two others. As in one store, where a
// write's prunings and the values it gives back are counts apart, the next
// write to a fourth partition gives two values back, which wait for nothing,
// and prunes the older key: the partition giving values back passes on the
// prunings it has no use for.
TEST(PartitionedHeldBack, AKeyDueBesideValuesBeingGivenBackIsPrunedByTheNextWrite) {
    on_each_finalised_store([](auto& store, std::int64_t& fresh) {
        auto const key_in = [&](std::size_t partition) {
            return next_key_in(store, partition, fresh);
        };
        std::int64_t const giving = key_in(1), due = key_in(2), younger = key_in(3);
        put(store, giving, finalised_t::make());
        put(store, due, finalised_t());
        put(store, younger, finalised_t());
        {
            auto const reader = std::move(*store.transaction());
            for (int i = 0; i != 1000; ++i)
                put(store, giving, finalised_t::make());
            ASSERT_EQ(store.erase(boxed_t(giving)), status_t::success_k);
        }
        // The first go after some hundreds of writes; ten thousand without
        // one is a lending that gives nothing back.
        std::size_t const kept = finalised_t::alive.size();
        int writes = 0;
        for (; finalised_t::alive.size() == kept && writes != 10'000; ++writes)
            put(store, key_in(0), finalised_t());
        ASSERT_LT(writes, 10'000) << "no value given back";
        ASSERT_GT(store.partition(1).set_aside_count(), 100u) << "values being given back";
        {
            auto const reader = std::move(*store.transaction());
            put(store, due, finalised_t());
            put(store, younger, finalised_t());
        }
        ASSERT_TRUE(store.partition(2).holds_back_versions());
        ASSERT_TRUE(store.partition(3).holds_back_versions());
        std::size_t const set_aside = store.partition(1).set_aside_count();
        put(store, key_in(0), finalised_t());
        EXPECT_EQ(store.partition(1).set_aside_count(), set_aside - 2) << "values given back";
        EXPECT_FALSE(store.partition(2).holds_back_versions()) << "the due key, still held back";
    });
}

// Keys due in three partitions, the oldest in the last of them: as one
// store's write prunes its oldest due key first, so does the next write to a
// fourth partition, whatever the order of the partitions, before the two
// younger ones in a partition ahead of it.
TEST(PartitionedHeldBack, TheOldestKeyDueAnywhereIsPrunedFirst) {
    on_each_finalised_store([](auto& store, std::int64_t& fresh) {
        using store_t = std::remove_reference_t<decltype(store)>;
        auto const key_in = [&](std::size_t partition) {
            return next_key_in(store, partition, fresh);
        };
        constexpr std::size_t last = store_t::partitions_k - 1;
        std::int64_t const oldest = key_in(last);
        std::vector<std::int64_t> const younger = {key_in(1), key_in(1), key_in(2), key_in(2)};
        put(store, oldest);
        for (std::int64_t key : younger)
            put(store, key);
        {
            auto const reader = std::move(*store.transaction());
            put(store, oldest);
            for (std::int64_t key : younger)
                put(store, key);
        }
        for (std::size_t partition : {std::size_t{1}, std::size_t{2}, last})
            ASSERT_TRUE(store.partition(partition).holds_back_versions()) << partition;
        put(store, key_in(0));
        EXPECT_FALSE(store.partition(last).holds_back_versions()) << "the oldest key due";
        EXPECT_TRUE(store.partition(1).holds_back_versions() ||
                    store.partition(2).holds_back_versions());
    });
}

// While a reader is open, a write lists a key beside it in every partition,
// keys that held objects (overwritten or erased) and one plain key; none is
// due before the reader ends, so that the lending's gate, once shut, stays
// shut: each partition puts its own part of the board right, and the writes
// look at no other partition. Once the reader has gone, the plain key is due
// (the others wait for their own writers a while yet), and the gate opens
// for the next write, which prunes it.
TEST(PartitionedHeldBack, KeysListedBesideAReaderLeaveTheGateShutUntilTheyComeDue) {
    on_each_finalised_store([](auto& store, std::int64_t& fresh) {
        using store_t = std::remove_reference_t<decltype(store)>;
        std::vector<std::int64_t> keys;
        for (std::size_t partition = 1; partition != store_t::partitions_k; ++partition) {
            keys.push_back(next_key_in(store, partition, fresh));
            put(store, keys.back(), partition == 1 ? finalised_t() : finalised_t::make());
        }
        {
            auto const reader = std::move(*store.transaction());
            put(store, keys.front(), finalised_t());
            put(store, next_key_in(store, 0, fresh), finalised_t());
            ASSERT_TRUE(store.lending_gated()) << "nothing due anywhere";
            auto const looks = store.lending_looks();
            for (std::size_t i = 1; i != keys.size(); ++i) {
                if (i % 3 == 1)
                    ASSERT_EQ(store.erase(boxed_t(keys[i])), status_t::success_k);
                else
                    put(store, keys[i], i % 3 == 0 ? finalised_t() : finalised_t::make());
                EXPECT_TRUE(store.lending_gated()) << "after a key listed in partition " << i + 1;
                expect_held_back_published(store);
                expect_board_as_a_look_finds(store);
            }
            EXPECT_EQ(store.lending_looks(), looks) << "looks over every partition";
        }
        EXPECT_FALSE(store.lending_gated()) << "the plain key is due";
        put(store, next_key_in(store, 0, fresh), finalised_t());
        EXPECT_FALSE(store.partition(1).holds_back_versions()) << "the plain key, still held back";
        expect_held_back_published(store);
    });
}

// After a look has found everything due pruned, and so nothing waiting
// anywhere, a reader comes and goes beside a key written in another
// partition: the partition that lists it puts on the board what it waits
// for, so that once the reader has gone the board shows it due, and the next
// write to a third partition prunes it, without another look.
TEST(PartitionedHeldBack, AKeyListedAfterALookComesDueOnTheBoardWithoutAnother) {
    on_each_finalised_store([](auto& store, std::int64_t& fresh) {
        std::int64_t const first = next_key_in(store, 1, fresh),
                           second = next_key_in(store, 2, fresh);
        put(store, first);
        put(store, second);
        {
            auto const reader = std::move(*store.transaction());
            put(store, first);
        }
        put(store, next_key_in(store, 0, fresh));
        ASSERT_FALSE(store.partition(1).holds_back_versions());
        ASSERT_TRUE(store.lending_gated()) << "nothing due anywhere";
        auto const looks = store.lending_looks();
        {
            auto const reader = std::move(*store.transaction());
            put(store, second);
            EXPECT_TRUE(store.lending_gated()) << "the key listed beside the reader";
        }
        expect_board_as_a_look_finds(store);
        EXPECT_FALSE(store.lending_gated()) << "the key is due";
        put(store, next_key_in(store, 0, fresh));
        EXPECT_FALSE(store.partition(2).holds_back_versions()) << "the due key, still held back";
        EXPECT_EQ(store.lending_looks(), looks) << "looks over every partition";
    });
}

// Keys due in two partitions, three in the older one: a write's two
// prunings go to the older, and the younger, which has no values set aside
// to give back, is not visited for nothing (a visit moves its epoch).
TEST(PartitionedHeldBack, AWriteWhosePruningsAreSpentVisitsOnlyValuesSetAside) {
    on_each_finalised_store([](auto& store, std::int64_t& fresh) {
        std::vector<std::int64_t> const keys = {
            next_key_in(store, 1, fresh), next_key_in(store, 1, fresh),
            next_key_in(store, 1, fresh), next_key_in(store, 2, fresh)};
        for (std::int64_t key : keys)
            put(store, key);
        {
            auto const reader = std::move(*store.transaction());
            for (std::int64_t key : keys)
                put(store, key);
        }
        auto const younger = store.epoch(2);
        put(store, next_key_in(store, 0, fresh));
        EXPECT_EQ(store.epoch(2), younger) << "the younger partition, visited";
        EXPECT_TRUE(store.partition(2).holds_back_versions());
        EXPECT_TRUE(store.partition(1).holds_back_versions()) << "two of three pruned";
        put(store, next_key_in(store, 0, fresh));
        EXPECT_FALSE(store.partition(1).holds_back_versions());
    });
}

// Random writes of every kind, with up to three readers coming and going
// and values of both kinds (objects and plain ones), over a few keys in
// every partition, so that keys are listed, left to their own writers, set
// aside, withdrawn and listed anew. After each operation every partition has
// published what it holds back as it is, the lending's board, while it
// holds, shows what a look would find, and the lending's gate is closed
// only while nothing is due anywhere; once the readers have gone, writes to
// one partition give back every value no one can see, each once.
TEST(PartitionedHeldBack, WhatEveryPartitionPublishesAndTheLendingsGateFollowRandomWrites) {
    auto const run = [](auto store_type, std::uint64_t seed) {
        using store_t = partitioned_store<typename decltype(store_type)::type, boxed_route_t>;
        using transaction_t = typename store_t::transaction_t;
        std::mt19937_64 rng(seed);
        std::optional<store_t> store;
        store.emplace(std::move(*store_t::make()));
        auto const due_anywhere = [&] {
            generation_t const mark = store->clock().low_water_mark();
            generation_t const writes = store->clock().writes_bound();
            for (std::size_t i = 0; i != store_t::partitions_k; ++i) {
                auto const fronts = store->partition(i).held_back_fronts();
                if (fronts.any_mark)
                    return true;
                for (auto const& front : fronts.lists)
                    if (front.held_until != 0 && front.held_until <= mark &&
                        front.writes_until <= writes)
                        return true;
            }
            return false;
        };
        constexpr std::int64_t keys = 48;
        auto const key = [&] { return static_cast<std::int64_t>(rng() % keys); };
        auto const value = [&] { return rng() % 4 != 0 ? finalised_t::make() : finalised_t(); };
        std::vector<transaction_t> readers;
        for (int step = 0; step != 3000 && !::testing::Test::HasFailure(); ++step) {
            switch (rng() % 8) {
            case 0:
                if (readers.size() != 3) {
                    readers.push_back(std::move(*store->transaction()));
                    (void)readers.back().find(boxed_t(key()), no_op<>());
                } else {
                    readers.erase(readers.begin() + static_cast<long>(rng() % readers.size()));
                }
                break;
            case 1:
                (void)store->erase(boxed_t(key()));
                break;
            case 2: {
                std::vector<finalised_entry_t> batch;
                for (int i = 0; i != 3; ++i)
                    batch.emplace_back(key(), value());
                ASSERT_EQ(store->upsert(std::make_move_iterator(batch.begin()),
                                        std::make_move_iterator(batch.end())),
                          status_t::success_k);
                break;
            }
            case 3: {
                auto transaction = std::move(*store->transaction());
                (void)transaction.find(boxed_t(key()), no_op<>());
                ASSERT_EQ(transaction.upsert(finalised_entry_t(key(), value())),
                          status_t::success_k);
                ASSERT_EQ(transaction.stage(), status_t::success_k);
                ASSERT_EQ(transaction.commit(), status_t::success_k);
                break;
            }
            case 4:
                if constexpr (store_t::inner_is_ordered_k) {
                    std::int64_t const lower = key();
                    ASSERT_EQ(store->erase_range(boxed_t(lower), boxed_t(lower + 5)),
                              status_t::success_k);
                    break;
                }
                [[fallthrough]];
            default:
                ASSERT_EQ(store->upsert(finalised_entry_t(key(), value())), status_t::success_k);
            }
            expect_held_back_published(*store);
            expect_board_as_a_look_finds(*store);
            EXPECT_FALSE(store->lending_gated() && due_anywhere())
                << "the gate closed on something due, at step " << step;
        }
        readers.clear();
        std::size_t writes = 0;
        auto const holds_back = [&] {
            for (std::size_t i = 0; i != store_t::partitions_k; ++i)
                if (store->partition(i).holds_back_versions())
                    return true;
            return false;
        };
        for (std::int64_t own = 1'000'000; holds_back() && writes != 100'000; ++writes) {
            ASSERT_EQ(store->upsert(finalised_entry_t(next_key_in(*store, 0, own), finalised_t())),
                      status_t::success_k);
        }
        EXPECT_FALSE(holds_back()) << "after " << writes << " writes";
        std::size_t stored = 0;
        store->for_each([&](finalised_entry_t const& entry) { stored += entry.mapped.id != 0; });
        EXPECT_EQ(finalised_t::alive.size(), stored) << "values no one can see still alive";
        store.reset();
        EXPECT_EQ(finalised_t::destroyed_twice, 0u);
        EXPECT_TRUE(finalised_t::alive.empty());
        finalised_t::alive.clear();
    };
    seeded_rng_t seeds;
    for (int round = 0; round != 4; ++round) {
        std::uint64_t const seed = seeds();
        SCOPED_TRACE(seed);
        run(std::type_identity<finalised_engine_t<true>>{}, seed);
        run(std::type_identity<finalised_engine_t<false>>{}, seed);
    }
}

// Values of erased keys and of keys overwritten beside a reader, in every
// partition; once it is gone, rounds of a hundred fresh keys, written through
// one write path into every partition or into one alone. Every key a round
// writes counts toward the while a value is left to its own key's writers,
// in whichever partition it lands, as in one store: no value goes before its
// while has passed, each goes within a round or two after it (an erased
// key's short while, a held value's long one), and a round gives back at
// most two values for each key it writes.
TEST(PartitionedHeldBack, EveryKeyARoundWritesCountsTowardTheWhileWhateverItsPartition) {
    enum class path_t : std::uint8_t { batch_k, transaction_k, window_erase_k };
    struct row_t {
        char const* name;
        path_t path;
        bool one_partition;
    };
    constexpr row_t rows[] = {
        {"batches", path_t::batch_k, false},
        {"batches into one partition", path_t::batch_k, true},
        {"transactions", path_t::transaction_k, false},
        {"transactions into one partition", path_t::transaction_k, true},
        {"batches, each window-erased after", path_t::window_erase_k, false},
    };
    auto const run = [](auto store_type, row_t const& row) {
        using store_t = partitioned_store<typename decltype(store_type)::type, boxed_route_t>;
        using inner_t = typename store_t::inner_store_t;
        constexpr std::size_t round_keys = 100;
        constexpr std::size_t kept_per_partition = 4;
        constexpr std::size_t per_key = inner_t::held_back_pruned_per_write_k;
        constexpr std::size_t erased_while = inner_t::erased_keys_own_writers_writes_k;
        constexpr std::size_t own_while = inner_t::own_writers_writes_k;
        std::optional<store_t> store;
        store.emplace(std::move(*store_t::make()));
        std::vector<std::int64_t> erased, overwritten;
        std::array<std::size_t, store_t::partitions_k> taken{};
        for (std::int64_t key = 1; erased.size() != kept_per_partition * store_t::partitions_k ||
                                   overwritten.size() != erased.size();
             ++key) {
            std::size_t& in_partition = taken[store->partition_of(boxed_t(key))];
            if (in_partition != 2 * kept_per_partition)
                (in_partition++ % 2 == 0 ? erased : overwritten).push_back(key);
        }
        std::set<std::int64_t> erased_ids, held_ids;
        for (auto [keys, ids] : {std::pair{&erased, &erased_ids}, {&overwritten, &held_ids}})
            for (std::int64_t key : *keys) {
                finalised_entry_t written(key, finalised_t::make());
                ids->insert(written.mapped.id);
                ASSERT_EQ(store->upsert(std::move(written)), status_t::success_k);
            }
        {
            auto const reader = std::move(*store->transaction());
            for (std::int64_t key : erased)
                ASSERT_EQ(store->erase(boxed_t(key)), status_t::success_k);
            for (std::int64_t key : overwritten)
                ASSERT_EQ(store->upsert(finalised_entry_t(key, finalised_t())),
                          status_t::success_k);
        }
        std::size_t const beside = erased.size() + overwritten.size();
        auto const alive = [](std::set<std::int64_t> const& ids) {
            return std::any_of(ids.begin(), ids.end(),
                               [](std::int64_t id) { return finalised_t::alive.count(id) != 0; });
        };
        std::int64_t fresh = 1'000'000;
        std::size_t written = 0, first_gone = 0, erased_gone = 0, held_gone = 0;
        while ((alive(erased_ids) || alive(held_ids)) && written < 4 * own_while) {
            std::vector<finalised_entry_t> round;
            std::int64_t const lowest = fresh + 1;
            while (round.size() != round_keys)
                if (++fresh; !row.one_partition || store->partition_of(boxed_t(fresh)) == 0)
                    round.emplace_back(fresh, finalised_t());
            std::size_t const before = finalised_t::alive.size();
            std::size_t keys = round_keys;
            if (row.path == path_t::transaction_k) {
                auto transaction = std::move(*store->transaction());
                for (finalised_entry_t& entry : round)
                    ASSERT_EQ(transaction.upsert(std::move(entry)), status_t::success_k);
                ASSERT_EQ(transaction.stage(), status_t::success_k);
                ASSERT_EQ(transaction.commit(), status_t::success_k);
            } else {
                ASSERT_EQ(store->upsert(std::make_move_iterator(round.begin()),
                                        std::make_move_iterator(round.end())),
                          status_t::success_k);
            }
            if constexpr (store_t::inner_is_ordered_k) {
                if (row.path == path_t::window_erase_k) {
                    ASSERT_EQ(store->erase_range(boxed_t(lowest), boxed_t(fresh + 1)),
                              status_t::success_k);
                    keys += round_keys;
                }
            }
            written += keys;
            expect_held_back_published(*store);
            EXPECT_LE(before - finalised_t::alive.size(), per_key * keys)
                << "values given back by " << keys << " keys written, after " << written;
            if (first_gone == 0 && finalised_t::alive.size() != before)
                first_gone = written;
            if (erased_gone == 0 && !alive(erased_ids))
                erased_gone = written;
            if (held_gone == 0 && !alive(held_ids))
                held_gone = written;
        }
        EXPECT_GE(first_gone, erased_while - beside) << "a value went before its while had passed";
        EXPECT_NE(erased_gone, 0u);
        EXPECT_LE(erased_gone, erased_while + 2 * round_keys)
            << "keys written until erased keys' values went";
        EXPECT_NE(held_gone, 0u);
        EXPECT_LE(held_gone, own_while + 2 * round_keys) << "keys written until held values went";
        store.reset();
        EXPECT_EQ(finalised_t::destroyed_twice, 0u);
        EXPECT_TRUE(finalised_t::alive.empty());
        finalised_t::alive.clear();
    };
    for (row_t const& row : rows) {
        SCOPED_TRACE(row.name);
        run(std::type_identity<finalised_engine_t<true>>{}, row);
        if (row.path != path_t::window_erase_k)
            run(std::type_identity<finalised_engine_t<false>>{}, row);
    }
}

template <typename Store>
using PartitionedSets = partitioned_fixture<Store>;
TYPED_TEST_SUITE(PartitionedSets, tavrix_test::build_half_t<partitioned_set_kinds_t>, kind_names_t);

TYPED_TEST(PartitionedSets, KeysRouteAndBatchAsOneUnit) {
    using element_t = typename TestFixture::entry_t;
    std::vector<element_t> batch;
    for (std::int64_t key = 0; key != 50; ++key)
        batch.push_back(key * 16);
    ASSERT_EQ(this->store().upsert(batch.begin(), batch.end()), status_t::success_k);
    EXPECT_EQ(this->store().size(), 50u);
    for (std::int64_t key = 0; key != 50; ++key)
        EXPECT_TRUE(*this->store().contains(key * 16));
    auto transaction = this->open();
    ASSERT_EQ(transaction.erase(16), status_t::success_k);
    ASSERT_EQ(transaction.upsert(17), status_t::success_k);
    ASSERT_EQ(this->finish(transaction), status_t::success_k);
    EXPECT_FALSE(*this->store().contains(16));
    EXPECT_TRUE(*this->store().contains(17));
    EXPECT_EQ(this->store().size(), 50u);
}

/* ---- window erases ------------------------------------------------------------ */

template <typename Store>
using PartitionedWindows = partitioned_fixture<Store>;
TYPED_TEST_SUITE(PartitionedWindows, tavrix_test::build_half_t<partitioned_ordered_map_kinds_t>, kind_names_t);

TYPED_TEST(PartitionedWindows, EraseTheWindowInEveryPartition) {
    auto& store = this->store();
    struct row_t {
        char const* name;
        std::function<status_t()> erase;
        std::function<bool(std::int64_t)> erased;
    } const rows[] = {
        {"range", [&] { return store.erase_range(20, 60); },
         [](std::int64_t k) { return k >= 20 && k < 60; }},
        {"from", [&] { return store.erase_from(50); }, [](std::int64_t k) { return k >= 50; }},
        {"up to", [&] { return store.erase_up_to(30); }, [](std::int64_t k) { return k < 30; }},
        {"empty window", [&] { return store.erase_range(200, 300); },
         [](std::int64_t) { return false; }},
        {"equal bounds", [&] { return store.erase_range(40, 40); },
         [](std::int64_t) { return false; }},
        {"reversed bounds", [&] { return store.erase_range(60, 20); },
         [](std::int64_t) { return false; }},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(store.clear(), status_t::success_k);
        for (std::int64_t key = 0; key != 100; ++key)
            this->put(key, key);
        std::map<std::int64_t, std::int64_t> expected;
        for (std::int64_t key = 0; key != 100; ++key)
            if (!row.erased(key))
                expected.emplace(key, key);
        generation_t drawn_before = 0;
        if constexpr (TestFixture::snapshot_engine)
            drawn_before = store.clock().drawn_stamp();
        auto const epochs_before = this->epochs();
        EXPECT_EQ(row.erase(), status_t::success_k);
        EXPECT_EQ(this->contents(), expected);
        EXPECT_EQ(store.size(), expected.size());
        EXPECT_EQ(this->moved_since(epochs_before), this->moved_everywhere());
        if constexpr (TestFixture::snapshot_engine) {
            EXPECT_EQ(store.clock().drawn_stamp(), drawn_before + (expected.size() == 100 ? 0 : 1))
                << "one stamp for the whole window, across every partition";
        }
    }
}

// A reader at a snapshot taken before the erase still sees the whole window;
// one taken after sees none of it.
TYPED_TEST(PartitionedWindows, SnapshotsSeeTheWholeWindowOrNone) {
    if constexpr (!TestFixture::snapshot_engine) {
        GTEST_SKIP() << "monotonic readers hold no snapshot";
    } else {
        for (std::int64_t key = 0; key != 100; ++key)
            this->put(key, key);
        auto before = this->open();
        ASSERT_EQ(this->store().erase_range(10, 90), status_t::success_k);
        auto after = this->open();
        int seen_before = 0, seen_after = 0;
        for (std::int64_t key = 10; key != 90; ++key) {
            seen_before += this->read(before, key).has_value();
            seen_after += this->read(after, key).has_value();
        }
        EXPECT_EQ(seen_before, 80);
        EXPECT_EQ(seen_after, 0);
        // The tombstones all carry one stamp.
        std::set<commit_stamp_t> stamps;
        for (std::size_t p = 0; p != TypeParam::partitions_k; ++p)
            for (auto const& version : this->store().partition(p).entries())
                if (version.erased())
                    stamps.insert(version.committed);
        EXPECT_LE(stamps.size(), 1u);
    }
}

} // namespace
