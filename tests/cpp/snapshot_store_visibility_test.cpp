// The snapshot store outside transactions: what each snapshot reads, direct
// writes, pruning, clear, moves and clock attachment, and allocation failures
// in direct writes. Transactions appear here only as holders of snapshots.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/finalised_values.hpp"
#include "support/snapshot_store_kinds.hpp"
#include "support/snapshot_store_validator.hpp"
#include "support/test_support.hpp"
#include "tavrix/locked_store.hpp"
#include "tavrix/partitioned_store.hpp"

namespace {

using namespace zephlon::tavrix;
using namespace tavrix_test;

using all_kinds_t =
    ::testing::Types<snapshot_kind<false, false, std::int64_t, isolation_t::snapshot_k>,
                     snapshot_kind<false, true, std::int64_t, isolation_t::serializable_k>,
                     snapshot_kind<true, false, std::int64_t, isolation_t::strict_serializable_k>,
                     snapshot_kind<true, true, std::int64_t, isolation_t::serializable_k>,
                     snapshot_kind<false, false, boxed_t, isolation_t::serializable_k>,
                     snapshot_kind<false, true, boxed_t, isolation_t::strict_serializable_k>,
                     snapshot_kind<true, false, boxed_t, isolation_t::snapshot_k>,
                     snapshot_kind<true, true, boxed_t, isolation_t::strict_serializable_k>>;

template <typename Kind>
class SnapshotStoreDirect : public ::testing::Test {
  protected:
    using store_t = typename Kind::store_t;
    using transaction_t = typename Kind::transaction_t;

    void put(std::int64_t key, std::int64_t value) {
        ASSERT_EQ(store.upsert(Kind::element(key, value)), status_t::success_k);
    }
    void erase(std::int64_t key) { ASSERT_EQ(store.erase(Kind::key(key)), status_t::success_k); }

    // A transaction that holds the current published stamp.
    transaction_t& hold_snapshot() {
        auto opened = store.transaction();
        EXPECT_TRUE(opened.has_value());
        return readers.emplace_back(std::move(*opened));
    }

    std::size_t versions_of(std::int64_t key) const {
        std::size_t count = 0;
        for (auto const& version : store.entries())
            count += number_of(identifier_of(version.payload)) == key ? 1 : 0;
        return count;
    }

    std::int64_t readable_at(std::int64_t key, generation_t snapshot) const {
        auto const* version = store.readable_version_(Kind::key(key), snapshot);
        return version ? Kind::value_of(version->payload) : -1;
    }

    store_t store = Kind::make();
    std::list<transaction_t> readers;
};

TYPED_TEST_SUITE(SnapshotStoreDirect, tavrix_test::build_half_t<all_kinds_t>);

// Stamps 1..5 on key 7: 10, (key 8), 30, erased, 50. Every snapshot reads the
// version with the greatest stamp not above it; a tombstone reads as absent
// even over an older value.
TYPED_TEST(SnapshotStoreDirect, EachSnapshotReadsTheNewestVersionNotAboveIt) {
    using kind = TypeParam;
    std::vector<typename TestFixture::transaction_t*> at_stamp;
    at_stamp.push_back(&this->hold_snapshot());
    this->put(7, 10);
    at_stamp.push_back(&this->hold_snapshot());
    this->put(8, 20);
    at_stamp.push_back(&this->hold_snapshot());
    this->put(7, 30);
    at_stamp.push_back(&this->hold_snapshot());
    this->erase(7);
    at_stamp.push_back(&this->hold_snapshot());
    this->put(7, 50);
    at_stamp.push_back(&this->hold_snapshot());

    std::int64_t const expected[] = {-1, 10, 10, 30, -1, 50};
    for (generation_t snapshot = 0; snapshot <= 5; ++snapshot) {
        std::int64_t const shown = expected[snapshot] < 0 ? -1 : kind::shown(7, expected[snapshot]);
        EXPECT_EQ(this->readable_at(7, snapshot), shown) << "snapshot " << snapshot;
        EXPECT_EQ(at_stamp[snapshot]->snapshot(), snapshot);
        EXPECT_EQ((read_of<kind>(*at_stamp[snapshot], 7)), shown)
            << "a transaction at snapshot " << snapshot;
    }
    EXPECT_EQ(this->readable_at(7, kind::store_t::greatest_snapshot_k), kind::shown(7, 50));
    EXPECT_EQ(this->readable_at(8, 1), -1) << "key 8 was first committed at stamp 2";
    EXPECT_EQ((read_of<kind>(this->store, 7)), kind::shown(7, 50))
        << "plain reads use the published stamp";
    EXPECT_EQ(this->store.size(), 2u);
    EXPECT_EQ(this->versions_of(7), 4u) << "the oldest lease (snapshot 0) keeps every version";
    EXPECT_TRUE(snapshot_store_is_valid(this->store));
}

TYPED_TEST(SnapshotStoreDirect, StagedVersionsAreInvisibleAtEverySnapshot) {
    using kind = TypeParam;
    this->put(1, 10);
    auto opened = this->store.transaction();
    auto& writer = *opened;
    ASSERT_EQ(writer.upsert(kind::element(1, 11)), status_t::success_k);
    ASSERT_EQ(writer.upsert(kind::element(2, 22)), status_t::success_k);
    ASSERT_EQ(writer.erase(kind::key(1)), status_t::success_k);
    ASSERT_EQ(writer.upsert(kind::element(1, 12)), status_t::success_k);
    ASSERT_EQ(writer.stage(), status_t::success_k);
    EXPECT_TRUE(snapshot_store_is_valid(this->store, {writer.generation()}));

    auto& later = this->hold_snapshot();
    for (auto const* reader : {&writer, &later})
        EXPECT_EQ((contents_of<kind>(*reader)), (contents_t{{1, kind::shown(1, 10)}}));
    EXPECT_EQ((contents_of<kind>(this->store)), (contents_t{{1, kind::shown(1, 10)}}));
    EXPECT_FALSE(*this->store.contains(kind::key(2)));
    EXPECT_EQ(this->readable_at(2, kind::store_t::greatest_snapshot_k), -1);
    EXPECT_EQ(this->readable_at(1, kind::store_t::greatest_snapshot_k), kind::shown(1, 10));
    EXPECT_EQ(this->store.size(), 1u);

    ASSERT_EQ(writer.commit(), status_t::success_k);
    EXPECT_EQ((contents_of<kind>(this->store)),
              (contents_t{{1, kind::shown(1, 12)}, {2, kind::shown(2, 22)}}));
    EXPECT_EQ((contents_of<kind>(later)), (contents_t{{1, kind::shown(1, 10)}}))
        << "an older snapshot";
    EXPECT_EQ(this->store.size(), 2u);
    EXPECT_TRUE(snapshot_store_is_valid(this->store));
}

TYPED_TEST(SnapshotStoreDirect, WithNoLeasePruningKeepsOneVersionPerLiveKeyAndNoneForAnErasedOne) {
    for (std::int64_t round = 0; round != 10; ++round)
        for (std::int64_t key = 0; key != 40; ++key)
            this->put(key, key * 100 + round);
    EXPECT_EQ(this->store.entries().size(), 40u);
    EXPECT_EQ(this->store.size(), 40u);
    for (std::int64_t key = 0; key != 40; key += 2)
        this->erase(key);
    EXPECT_EQ(this->store.entries().size(), 20u)
        << "an erased key keeps no version, not even its tombstone";
    EXPECT_EQ(this->versions_of(2), 0u);
    EXPECT_EQ(this->store.size(), 20u);
    EXPECT_TRUE(snapshot_store_is_valid(this->store));
    EXPECT_TRUE(snapshot_store_is_pruned(this->store));
}

// Leases at stamps 1 and 3 over writes 1..5 of one key: everything above the
// oldest lease stays, and what each lease reads survives; as leases go, the
// next write of the key trims down to what the remaining snapshots need.
TYPED_TEST(SnapshotStoreDirect, PruningKeepsWhatHeldSnapshotsRead) {
    using kind = TypeParam;
    this->put(4, 1);
    auto* first = &this->hold_snapshot();
    this->put(4, 2);
    this->put(4, 3);
    auto* second = &this->hold_snapshot();
    this->erase(4);
    this->put(4, 5);
    EXPECT_EQ(this->versions_of(4), 5u);
    EXPECT_EQ((read_of<kind>(*first, 4)), kind::shown(4, 1));
    EXPECT_EQ((read_of<kind>(*second, 4)), kind::shown(4, 3));

    this->readers.pop_front();
    this->put(4, 6);
    EXPECT_EQ(this->versions_of(4), 4u) << "3 (the survivor at mark 3), the tombstone, 5 and 6";
    EXPECT_EQ((read_of<kind>(*second, 4)), kind::shown(4, 3));

    this->readers.clear();
    this->put(4, 7);
    EXPECT_EQ(this->versions_of(4), 1u);
    EXPECT_EQ((read_of<kind>(this->store, 4)), kind::shown(4, 7));
    EXPECT_TRUE(snapshot_store_is_valid(this->store));
    EXPECT_TRUE(snapshot_store_is_pruned(this->store));
}

// Keys overwritten or erased beside a snapshot and never written again keep
// their versions only as long as some snapshot may read them: once it has
// gone, the store's later writes, of whatever kind and to whatever keys, prune
// them, and by the time the store has seen as many writes as the snapshot
// held back, every key is down to what its newest state needs.
TYPED_TEST(SnapshotStoreDirect,
           HeldBackVersionsGoOnceNoSnapshotReadsThemThoughTheirKeysStayUnwritten) {
    using kind = TypeParam;
    using written_t = typename TestFixture::store_t;
    struct later_write_t {
        char const* name;
        void (*apply)(written_t&, std::int64_t);
    };
    later_write_t const later_writes[] = {
        {"direct writes to one other key",
         [](written_t& target, std::int64_t i) {
             ASSERT_EQ(target.upsert(kind::element(1000, i)), status_t::success_k);
         }},
        {"insertions and erasures of fresh keys",
         [](written_t& target, std::int64_t i) {
             std::int64_t const fresh = 2000 + i / 2;
             if (i % 2 == 0)
                 ASSERT_EQ(target.upsert(kind::element(fresh, i)), status_t::success_k);
             else
                 ASSERT_EQ(target.erase(kind::key(fresh)), status_t::success_k);
         }},
        {"transactions writing one key each",
         [](written_t& target, std::int64_t i) {
             auto writer = target.transaction();
             ASSERT_TRUE(writer.has_value());
             ASSERT_EQ(writer->upsert(kind::element(1000, i)), status_t::success_k);
             ASSERT_EQ(writer->stage(), status_t::success_k);
             ASSERT_EQ(writer->commit(), status_t::success_k);
         }},
        {"batches of one",
         [](written_t& target, std::int64_t i) {
             std::vector<typename kind::element_t> batch;
             batch.push_back(kind::element(1000, i));
             ASSERT_EQ(target.upsert(batch.begin(), batch.end()), status_t::success_k);
         }},
    };
    for (later_write_t const& later : later_writes) {
        SCOPED_TRACE(later.name);
        written_t written = kind::make();
        for (std::int64_t key = 0; key != 40; ++key)
            ASSERT_EQ(written.upsert(kind::element(key, 0)), status_t::success_k);
        std::int64_t held_back_writes = 0;
        {
            auto reader = written.transaction();
            ASSERT_TRUE(reader.has_value());
            for (std::int64_t round = 1; round <= 5; ++round)
                for (std::int64_t key = 0; key != 10; ++key, ++held_back_writes)
                    ASSERT_EQ(written.upsert(kind::element(key, round)), status_t::success_k);
            for (std::int64_t key = 10; key != 30; ++key, ++held_back_writes)
                ASSERT_EQ(written.erase(kind::key(key)), status_t::success_k);
            EXPECT_EQ((read_of<kind>(*reader, 3)), kind::shown(3, 0));
            EXPECT_EQ((read_of<kind>(*reader, 12)), kind::shown(12, 0));
            EXPECT_EQ(written.entries().size(), 40u + 50u + 20u);
            EXPECT_TRUE(snapshot_store_lists_what_it_holds_back(written));
        }
        EXPECT_TRUE(written.holds_back_versions());
        for (std::int64_t i = 0; i != held_back_writes; ++i) {
            later.apply(written, i);
            ASSERT_TRUE(snapshot_store_lists_what_it_holds_back(written)) << "after write " << i;
        }
        EXPECT_FALSE(written.holds_back_versions());
        EXPECT_TRUE(snapshot_store_is_valid(written));
        EXPECT_TRUE(snapshot_store_is_pruned(written));
        EXPECT_EQ(written.entries().size(), written.keys_count()) << "one version per key";
        EXPECT_EQ(written.keys_count(), written.size());
        EXPECT_EQ((read_of<kind>(written, 3)), kind::shown(3, 5));
        EXPECT_EQ((read_of<kind>(written, 12)), -1);
        EXPECT_EQ((read_of<kind>(written, 35)), kind::shown(35, 0));
    }
}

// Of two snapshots, the older one going lets go only of what the younger one
// cannot read; the younger one going lets go of the rest.
TYPED_TEST(SnapshotStoreDirect, HeldBackVersionsStayForAsLongAsAYoungerSnapshotReadsThem) {
    using kind = TypeParam;
    this->put(1, 10);
    this->put(2, 20);
    this->hold_snapshot();
    this->put(1, 11);
    this->erase(2);
    auto& younger = this->hold_snapshot();
    this->put(1, 12);
    this->put(2, 22);
    this->erase(2);
    EXPECT_EQ(this->versions_of(1), 3u);
    EXPECT_EQ(this->versions_of(2), 4u);

    this->readers.pop_front();
    for (std::int64_t i = 0; i != 10; ++i)
        this->put(9, i);
    EXPECT_EQ(this->versions_of(1), 2u) << "11, which the younger snapshot reads, and 12";
    EXPECT_EQ(this->versions_of(2), 2u)
        << "22 and the newest tombstone; the younger snapshot reads the key as absent without "
           "the tombstone it saw";
    EXPECT_EQ((read_of<kind>(younger, 1)), kind::shown(1, 11));
    EXPECT_EQ((read_of<kind>(younger, 2)), -1);
    EXPECT_TRUE(snapshot_store_lists_what_it_holds_back(this->store));

    this->readers.clear();
    for (std::int64_t i = 0; i != 10; ++i)
        this->put(9, i);
    EXPECT_EQ(this->versions_of(1), 1u);
    EXPECT_EQ(this->versions_of(2), 0u);
    EXPECT_FALSE(this->store.holds_back_versions());
    EXPECT_TRUE(snapshot_store_is_valid(this->store));
    EXPECT_TRUE(snapshot_store_is_pruned(this->store));
}

// A value whose destruction its program would see when it is negative, as
// it would an object's finaliser; such destructions are counted.
struct watched_value_t {
    std::int64_t number = 0;

    static inline std::size_t destroyed = 0;

    watched_value_t() noexcept = default;
    explicit watched_value_t(std::int64_t n) noexcept : number(n) {}
    watched_value_t(watched_value_t const&) noexcept = default;
    watched_value_t& operator=(watched_value_t const&) noexcept = default;
    watched_value_t(watched_value_t&& other) noexcept : number(std::exchange(other.number, 0)) {}
    watched_value_t& operator=(watched_value_t&& other) noexcept {
        watched_value_t const gone(std::move(*this));
        number = std::exchange(other.number, 0);
        return *this;
    }
    ~watched_value_t() { destroyed += number < 0 ? 1 : 0; }

    bool destroys_with_effects() const noexcept { return number < 0; }
};

template <bool Ordered>
using watched_store_t = snapshot_store<
    std::conditional_t<Ordered,
                       basic_avl_tree<mapping<std::int64_t, watched_value_t>, int_less_t,
                                      failing_allocator<mapping<std::int64_t, watched_value_t>>>,
                       basic_hash_table<mapping<std::int64_t, watched_value_t>, int_hash_t,
                                        int_equal_t, failing_allocator<std::byte>>>,
    isolation_t::snapshot_k>;

template <typename Store>
struct watched_t {
    using element_t = mapping<std::int64_t, watched_value_t>;
    Store store;

    void put(std::int64_t key, std::int64_t value) {
        ASSERT_EQ(store.upsert(element_t(std::int64_t{key}, watched_value_t{value})),
                  status_t::success_k);
    }
    std::size_t versions_of(std::int64_t key) const {
        std::size_t count = 0;
        for (auto const& version : store.entries())
            count += version.payload.key == key ? 1 : 0;
        return count;
    }
    std::int64_t read(std::int64_t key) const { return read_in(store, key); }
    template <typename Reader>
    static std::int64_t read_in(Reader const& reader, std::int64_t key) {
        std::int64_t seen = 0;
        (void)reader.find(key, [&](element_t const& element) { seen = element.mapped.number; });
        return seen;
    }
};

template <typename Run>
void over_both_cores(Run&& run) {
    for (bool ordered : {false, true}) {
        SCOPED_TRACE(ordered ? "ordered" : "hashed");
        if (ordered)
            run(watched_t<watched_store_t<true>>{watched_store_t<true>(int_less_t{})});
        else
            run(watched_t<watched_store_t<false>>{watched_store_t<false>(int_equal_t{})});
    }
}

// Versions whose values run code when destroyed are left to their own key's
// writes for a while: the writes of other keys that prune what a finished
// snapshot held back leave them, and the tombstone in front of them, so that
// the key still reads as its newest state, and a write of the key itself
// gives them back. Plain values go at once.
TEST(SnapshotStoreHeldBack, ValuesThatRunCodeWhenDestroyedAreLeftToTheirOwnKeysWritesAWhile) {
    over_both_cores([](auto watched) {
        watched.put(1, -10);
        watched.put(2, 20);
        watched.put(4, -40);
        {
            auto reader = watched.store.transaction();
            ASSERT_TRUE(reader.has_value());
            watched.put(1, -11);
            watched.put(1, -12);
            watched.put(2, 21);
            watched.put(2, 22);
            ASSERT_EQ(watched.store.erase(4), status_t::success_k);
        }
        std::size_t const before_others = watched_value_t::destroyed;
        for (std::int64_t i = 0; i != 10; ++i)
            watched.put(9, i);
        EXPECT_EQ(watched_value_t::destroyed, before_others) << "no other write destroyed one";
        EXPECT_EQ(watched.versions_of(2), 1u) << "plain values go";
        EXPECT_EQ(watched.versions_of(1), 3u) << "values that run code stay";
        EXPECT_EQ(watched.versions_of(4), 2u) << "and the tombstone in front of one";
        EXPECT_EQ(watched.read(1), -12);
        EXPECT_EQ(watched.read(4), 0) << "the erased key reads as absent";
        EXPECT_FALSE(*watched.store.contains(4));
        std::size_t const destroyed = watched_value_t::destroyed;
        watched.put(1, -13);
        ASSERT_EQ(watched.store.erase(4), status_t::key_not_found_k);
        watched.put(4, -41);
        EXPECT_EQ(watched.versions_of(1), 1u) << "the key's own write gives them back";
        EXPECT_EQ(watched.versions_of(4), 1u);
        EXPECT_EQ(watched_value_t::destroyed - destroyed, 4u) << "-10, -11, -12 and -40";
        EXPECT_EQ(watched.store.set_aside_count(), 0u) << "its own writes set nothing aside";
        EXPECT_TRUE(snapshot_store_is_pruned(watched.store));
    });
}

// Values that run code when destroyed whose keys are never written again go
// all the same once their own writers' while is over: other writes set them
// aside and destroy a couple per write, whatever they wrote, until none is
// left. Each goes once its own while is over, however long the keys listed
// before it wait: a key erased (a short while) behind a key that still holds
// a value (a long one), or a key listed anew for having been written
// meanwhile behind a key that a younger reader, still open, holds back.
TEST(SnapshotStoreHeldBack, ValuesThatRunCodeWhenDestroyedGoAFewPerWriteOnceTheirWhileIsOver) {
    over_both_cores([](auto watched) {
        using store_t = decltype(watched.store);
        using transaction_t = typename store_t::transaction_t;
        using watched_t = decltype(watched);
        constexpr std::size_t long_while = store_t::own_writers_writes_k;
        constexpr std::size_t short_while = store_t::erased_keys_own_writers_writes_k;
        auto const open = [](watched_t& w) {
            auto opened = w.store.transaction();
            EXPECT_TRUE(opened.has_value());
            return std::move(*opened);
        };
        struct program_t {
            char const* name;
            // Writes beside readers, leaving open the younger one, if any.
            std::function<void(watched_t&, std::optional<transaction_t>&)> write;
            std::size_t gone; // values no reader still open can see
            std::size_t left_for;
            std::size_t within;
            // Once every value no one can see has gone.
            std::function<void(watched_t&)> check;
        };
        constexpr std::int64_t keys = 40, times = 5;
        program_t const programs[] = {
            {"keys overwritten and erased beside a reader",
             [&](watched_t& w, std::optional<transaction_t>&) {
                 for (std::int64_t key = 0; key != keys; ++key)
                     w.put(key, -1);
                 transaction_t const reader = open(w);
                 for (std::int64_t round = 2; round <= times + 1; ++round)
                     for (std::int64_t key = 0; key != keys; ++key)
                         w.put(key, -round);
                 for (std::int64_t key = 0; key != keys / 2; ++key)
                     ASSERT_EQ(w.store.erase(key), status_t::success_k);
             },
             keys / 2 * (times + 1) + keys / 2 * times, long_while, 2 * long_while + keys * times,
             [&](watched_t& w) {
                 for (std::int64_t key = 0; key != keys; ++key)
                     EXPECT_EQ(w.versions_of(key), key < keys / 2 ? 0u : 1u) << "key " << key;
                 EXPECT_EQ(w.read(keys - 1), -(times + 1));
             }},
            {"a key erased, listed behind a key that holds a value",
             [&](watched_t& w, std::optional<transaction_t>&) {
                 w.put(1, -1);
                 w.put(2, -2);
                 transaction_t const reader = open(w);
                 w.put(1, -3);
                 ASSERT_EQ(w.store.erase(2), status_t::success_k);
             },
             1, short_while, short_while + 16,
             [](watched_t& w) {
                 EXPECT_EQ(w.read(1), -3);
                 EXPECT_EQ(w.versions_of(2), 0u);
             }},
            {"a key written since its listing, behind a key a younger reader holds back",
             [&](watched_t& w, std::optional<transaction_t>& younger) {
                 w.put(1, -1);
                 w.put(2, -2);
                 {
                     transaction_t const reader = open(w);
                     w.put(1, -3);
                     w.put(1, -4);
                     younger.emplace(open(w));
                     w.put(2, -5);
                 }
             },
             2, long_while, 2 * long_while + 16,
             [](watched_t& w) {
                 EXPECT_EQ(w.read(1), -4);
                 EXPECT_EQ(w.read(2), -5);
             }},
        };
        for (program_t const& program : programs) {
            SCOPED_TRACE(program.name);
            watched_t w{store_t(typename store_t::comparator_t{})};
            std::optional<transaction_t> younger;
            generation_t const stamped = w.store.clock().drawn_stamp();
            std::size_t const destroyed = watched_value_t::destroyed;
            program.write(w, younger);
            std::size_t const program_writes = w.store.clock().drawn_stamp() - stamped;
            std::size_t most = 0, first_given_back = 0, writes = 0;
            // Fresh keys, each written once: a younger reader open meanwhile
            // keeps none of their versions.
            auto const write_another = [&] {
                w.put(1'000'000 + static_cast<std::int64_t>(writes), 0);
            };
            for (; writes != program.within; ++writes) {
                std::size_t const before = watched_value_t::destroyed;
                write_another();
                std::size_t const now = watched_value_t::destroyed - before;
                most = std::max(most, now);
                first_given_back = first_given_back == 0 && now != 0 ? writes : first_given_back;
            }
            EXPECT_EQ(watched_value_t::destroyed - destroyed, program.gone)
                << "values destroyed within " << program.within << " writes";
            EXPECT_LE(most, store_t::held_back_pruned_per_write_k)
                << "values that others wrote, destroyed by one write";
            EXPECT_GE(first_given_back + program_writes, program.left_for)
                << "left to their own writers for as many writes";
            if (younger) {
                EXPECT_EQ(w.read_in(*younger, 2), -2) << "the younger reader reads on";
                EXPECT_TRUE(snapshot_store_lists_what_it_holds_back(w.store));
                younger.reset();
            }
            for (; w.store.holds_back_versions() && writes != 100'000; ++writes)
                write_another();
            EXPECT_FALSE(w.store.holds_back_versions());
            program.check(w);
            EXPECT_TRUE(snapshot_store_is_valid(w.store));
            EXPECT_TRUE(snapshot_store_is_pruned(w.store));
        }
    });
}

// A key that its own writers keep writing beside snapshots is theirs for as
// long as they do. A snapshot held over two of its writes keeps its listing
// standing from the first; once the snapshot ends, a write of another key
// may find the listing due, but the key written since it was made: it
// leaves the key to its writers for another while, so only the key's own
// writes destroy its values. Once they stop, its values go as any others'
// do. Over how often the key is written, up to just under the while it is
// left for, with or without brief snapshots coming and going meanwhile.
TEST(SnapshotStoreHeldBack, AKeyItsOwnWritersKeepWritingIsLeftToThemWhileTheyDo) {
    over_both_cores([](auto watched) {
        using store_t = decltype(watched.store);
        using transaction_t = typename store_t::transaction_t;
        constexpr std::size_t left_for = store_t::own_writers_writes_k;
        constexpr std::int64_t hot = 1, other = 1000;
        auto const open = [&](std::optional<transaction_t>& reader) {
            reader.reset();
            auto opened = watched.store.transaction();
            ASSERT_TRUE(opened.has_value());
            reader.emplace(std::move(*opened));
        };
        for (std::size_t every : {left_for / 4, left_for - 10}) {
            for (bool brief : {false, true}) {
                SCOPED_TRACE(testing::Message() << "written every " << every << " writes"
                                                << (brief ? ", brief snapshots beside" : ""));
                std::size_t by_others = 0;
                std::int64_t value = -1;
                watched.put(hot, --value);
                std::optional<transaction_t> spanning, brief_one;
                for (std::size_t write = 1; write != 6 * left_for; ++write) {
                    if (brief && write % 100 == 0)
                        open(brief_one);
                    if (write % every == 0) {
                        bool const first = write / every % 2 == 1;
                        if (first)
                            open(spanning);
                        watched.put(hot, --value);
                        if (!first)
                            spanning.reset();
                        continue;
                    }
                    std::size_t const destroyed = watched_value_t::destroyed;
                    watched.put(other, static_cast<std::int64_t>(write));
                    by_others += watched_value_t::destroyed - destroyed;
                }
                EXPECT_EQ(by_others, 0u) << "values of the key destroyed by writes of another";
                EXPECT_TRUE(snapshot_store_lists_what_it_holds_back(watched.store));
                spanning.reset();
                brief_one.reset();
                std::size_t writes = 0;
                for (; watched.store.holds_back_versions() && writes != 100'000; ++writes)
                    watched.put(other, static_cast<std::int64_t>(writes));
                EXPECT_FALSE(watched.store.holds_back_versions());
                EXPECT_LE(writes, 3 * left_for) << "writes before every value went";
                EXPECT_EQ(watched.versions_of(hot), 1u);
                EXPECT_EQ(watched.read(hot), value);
                EXPECT_TRUE(snapshot_store_is_pruned(watched.store));
            }
        }
    });
}

/* ---- allocation failures where held-back keys are listed or set aside ------ */

struct finalised_counts_t {
    std::size_t unseen_alive = 0;
    std::size_t destroyed_early = 0;
    std::size_t destroyed_twice = 0;
    bool refused = false;
};

// Keys 1 to 5 written beside a reader, each by a path of its own, the N-th
// allocation from the reader's opening on refused (none when `refused_at` is
// negative), then the reader gone and `later` writes of key 0 (whose copies
// allocate nothing), plain values: then no value but each key's newest may be
// alive. Every write may be refused; none may leave a value alive for good.
template <typename Store>
finalised_counts_t finalise_beside_a_reader(long refused_at, std::size_t later) {
    finalised_counts_t counts;
    std::size_t const twice = finalised_t::destroyed_twice;
    std::optional<Store> store;
    store.emplace(std::move(*Store::make()));
    auto const entry = [](std::int64_t key) { return finalised_entry_t(key, finalised_t::make()); };
    std::map<std::int64_t, std::int64_t> first;
    for (std::int64_t key = 1; key <= 5; ++key) {
        finalised_entry_t written = entry(key);
        first[key] = written.mapped.id;
        EXPECT_EQ(store->upsert(std::move(written)), status_t::success_k);
    }
    long const refused = allocation_control::refused.load();
    if (refused_at >= 0)
        allocation_control::fail_once_after(refused_at);
    {
        auto reader = store->transaction();
        for (int i = 0; i != 10; ++i)
            (void)store->upsert(entry(1));
        (void)store->upsert(entry(2));
        (void)store->erase(boxed_t(3));
        if (auto writer = store->transaction()) {
            if (succeeded(writer->upsert(entry(4))) && succeeded(writer->stage()))
                (void)writer->commit();
        }
        std::vector<finalised_entry_t> batch;
        batch.push_back(entry(5));
        (void)store->upsert(batch.begin(), batch.end());
        if (reader) {
            for (auto const& [key, id] : first) {
                std::int64_t seen = 0;
                status_t const found = reader->find(
                    boxed_t(key), [&](finalised_entry_t const& e) { seen = e.mapped.id; });
                bool const kept = seen == id && finalised_t::alive.count(id) != 0;
                counts.destroyed_early += failed(found) || kept ? 0 : 1;
            }
        }
    }
    for (std::size_t i = 0; i != later; ++i)
        (void)store->upsert(finalised_entry_t(boxed_t(), finalised_t()));
    allocation_control::unlimited();
    counts.refused = allocation_control::refused.load() != refused;
    std::set<std::int64_t> newest;
    store->for_each([&](finalised_entry_t const& e) {
        if (e.mapped.id != 0)
            newest.insert(e.mapped.id);
    });
    for (std::int64_t id : finalised_t::alive)
        counts.unseen_alive += newest.count(id) == 0 ? 1 : 0;
    store.reset();
    counts.destroyed_twice = finalised_t::destroyed_twice - twice;
    EXPECT_TRUE(finalised_t::alive.empty()) << "the store's values outlive it";
    finalised_t::alive.clear();
    return counts;
}

// Whatever single allocation is refused while keys are listed beside a
// reader, set aside after it, or listed anew, the values no one can see go
// once the store is written on (other keys alone) for the while it promises:
// a key left to its writers for a while, and another while for having been
// written since, then two values given back per write. A refusal may delay
// a release, never cancel it; none comes early or twice. Over both cores and
// both sharings.
TEST(SnapshotStoreHeldBack,
     ASingleRefusedAllocationDelaysTheReleaseOfValuesNoOneCanSeeButNeverCancelsIt) {
    constexpr std::size_t own_while = finalised_engine_t<true>::own_writers_writes_k;
    // Two whiles, the values given back two a write, and a turn of the
    // partitions that lend prunings to one another.
    constexpr std::size_t later = 2 * own_while + 64;
    auto const sweep = [&](auto store_type, char const* name) {
        using store_t = typename decltype(store_type)::type;
        SCOPED_TRACE(name);
        finalised_counts_t const unrefused = finalise_beside_a_reader<store_t>(-1, later);
        ASSERT_EQ(unrefused.unseen_alive, 0u) << "with memory to spare";
        std::size_t unseen_alive = 0, programs = 0;
        for (long n = 0; n != 10'000; ++n, ++programs) {
            finalised_counts_t const counts = finalise_beside_a_reader<store_t>(n, later);
            EXPECT_EQ(counts.unseen_alive, 0u) << "allocation " << n << " refused";
            EXPECT_EQ(counts.destroyed_early, 0u) << "allocation " << n << " refused";
            EXPECT_EQ(counts.destroyed_twice, 0u) << "allocation " << n << " refused";
            unseen_alive += counts.unseen_alive;
            if (!counts.refused)
                break;
        }
        EXPECT_GT(programs, 20u) << "the paths allocate";
        std::printf("%s: %zu programs, %zu values no one could see left alive\n", name, programs,
                    unseen_alive);
    };
    sweep(std::type_identity<locked_store<finalised_engine_t<true>>>{}, "ordered, locked");
    sweep(std::type_identity<locked_store<finalised_engine_t<false>>>{}, "hashed, locked");
    sweep(std::type_identity<partitioned_store<finalised_engine_t<true>, boxed_route_t>>{},
          "ordered, partitioned");
    sweep(std::type_identity<partitioned_store<finalised_engine_t<false>, boxed_route_t>>{},
          "hashed, partitioned");
}

// How far a probe for the key walks in a hashed store: the slots from its
// home to the first free one.
template <typename Entries, typename K>
std::size_t run_from_home(Entries const& entries, K const& key) {
    auto const& storage = entries.storage();
    if (storage.slots_count == 0)
        return 0;
    std::size_t const mask = storage.slots_count - 1;
    std::size_t slot = static_cast<std::size_t>(entries.hasher()(key)) & mask;
    std::size_t length = 0;
    while (length != storage.slots_count &&
           hash_slot_state_of(storage.headers[slot / 32], hash_bucket_mask_t{1} << (slot % 32)) !=
               hash_slot_state_t::free_k) {
        ++length;
        slot = (slot + 1) & mask;
    }
    return length;
}

// A snapshot held over writes of one key keeps every version. Once it is
// gone, the key's next write, of whatever kind, prunes them; in a hashed store
// the run they held is closed up too, however few they were, so that probes
// for the key are as short as in a twin that took the same writes with no
// snapshot open, rather than walking a tombstone for each write to the
// version the key kept at the run's far end. Written beside a fresh
// snapshot, the key keeps one tombstone more, as every key written beside
// snapshots does.
TYPED_TEST(SnapshotStoreDirect,
           OnceALongSnapshotIsGoneTheNextWriteLeavesTheKeyARunAsShortAsBefore) {
    using kind = TypeParam;
    constexpr std::int64_t key = 7;
    struct last_write_t {
        char const* name;
        void (*apply)(typename TestFixture::store_t&);
        std::size_t versions_left; // the fresh snapshot keeps what it reads
    };
    // Beside a snapshot every write of a key loses it one old version, whose
    // tombstone the key's next version takes: a run keeps that one.
    auto const kept_tombstones = [](last_write_t const& last) -> std::size_t {
        return last.versions_left - 1;
    };
    last_write_t const last_writes[] = {
        {"a direct write",
         [](typename TestFixture::store_t& target) {
             ASSERT_EQ(target.upsert(kind::element(key, -1)), status_t::success_k);
         },
         1},
        {"a direct write beside a fresh snapshot",
         [](typename TestFixture::store_t& target) {
             auto fresh = target.transaction();
             ASSERT_TRUE(fresh.has_value());
             ASSERT_EQ(target.upsert(kind::element(key, -1)), status_t::success_k);
         },
         2},
        {"an erasure, then a write",
         [](typename TestFixture::store_t& target) {
             ASSERT_EQ(target.erase(kind::key(key)), status_t::success_k);
             ASSERT_EQ(target.upsert(kind::element(key, -1)), status_t::success_k);
         },
         1},
        {"a transaction's commit",
         [](typename TestFixture::store_t& target) {
             auto writer = target.transaction();
             ASSERT_TRUE(writer.has_value());
             ASSERT_EQ(writer->upsert(kind::element(key, -1)), status_t::success_k);
             ASSERT_EQ(writer->stage(), status_t::success_k);
             ASSERT_EQ(writer->commit(), status_t::success_k);
         },
         1},
        {"a batch",
         [](typename TestFixture::store_t& target) {
             std::vector<typename kind::element_t> batch;
             batch.push_back(kind::element(key, -1));
             ASSERT_EQ(target.upsert(batch.begin(), batch.end()), status_t::success_k);
         },
         1},
        {"the pruning of what was held back, then a direct write",
         [](typename TestFixture::store_t& target) {
             target.prune_held_back(SIZE_MAX);
             ASSERT_EQ(target.upsert(kind::element(key, -1)), status_t::success_k);
         },
         1},
    };
    for (std::int64_t const overlapped : {1, 2, 3, 31, 200}) {
        for (last_write_t const& last : last_writes) {
            SCOPED_TRACE(::testing::Message() << last.name << " after " << overlapped);
            typename TestFixture::store_t written = kind::make();
            typename TestFixture::store_t twin = kind::make();
            for (auto* target : {&written, &twin})
                ASSERT_EQ(target->upsert(kind::element(key, 0)), status_t::success_k);
            {
                auto reader = written.transaction();
                ASSERT_TRUE(reader.has_value());
                EXPECT_EQ((read_of<kind>(*reader, key)), kind::shown(key, 0));
                for (std::int64_t i = 1; i <= overlapped; ++i)
                    for (auto* target : {&written, &twin})
                        ASSERT_EQ(target->upsert(kind::element(key, i)), status_t::success_k);
                EXPECT_EQ((read_of<kind>(*reader, key)), kind::shown(key, 0));
                ASSERT_EQ(written.entries().size(), static_cast<std::size_t>(overlapped + 1));
            }
            last.apply(written);
            last.apply(twin);
            EXPECT_EQ(written.entries().size(), last.versions_left);
            EXPECT_EQ((read_of<kind>(written, key)), kind::shown(key, -1));
            EXPECT_TRUE(snapshot_store_is_valid(written));
            if (last.versions_left == 1) {
                EXPECT_TRUE(snapshot_store_is_pruned(written));
            }
            if constexpr (!kind::ordered_k) {
                EXPECT_LE(written.entries().deleted_count(),
                          twin.entries().deleted_count() + kept_tombstones(last))
                    << "the tombstones of the pruned versions stayed";
                EXPECT_LE(run_from_home(written.entries(), kind::key(key)),
                          run_from_home(twin.entries(), kind::key(key)) + kept_tombstones(last));
            }
        }
    }
}

TYPED_TEST(SnapshotStoreDirect, ClearIsRefusedWhileAnySnapshotIsHeld) {
    using kind = TypeParam;
    this->put(1, 10);
    this->put(2, 20);
    this->hold_snapshot();
    EXPECT_EQ(this->store.clear(), status_t::operation_not_permitted_k)
        << "even a transaction that only holds";
    EXPECT_EQ(this->store.size(), 2u);
    EXPECT_EQ((contents_of<kind>(this->store)).size(), 2u);

    this->readers.clear();
    generation_t const drawn = this->store.clock().drawn_stamp();
    EXPECT_EQ(this->store.clear(), status_t::success_k);
    EXPECT_EQ(this->store.size(), 0u);
    EXPECT_TRUE(this->store.entries().empty());
    this->put(3, 30);
    EXPECT_EQ(this->store.clock().drawn_stamp(), drawn + 1) << "stamps continue after a clear";
    EXPECT_EQ((contents_of<kind>(this->store)), (contents_t{{3, kind::shown(3, 30)}}));
}

TYPED_TEST(SnapshotStoreDirect, EraseAndInsertIfMissingDrawNoStampWhenTheyWriteNothing) {
    using kind = TypeParam;
    this->put(1, 10);
    generation_t const drawn = this->store.clock().drawn_stamp();
    bool missing = false;
    EXPECT_EQ(this->store.erase(
                  kind::key(2), [](auto const&) { ADD_FAILURE(); }, [&] { missing = true; }),
              status_t::key_not_found_k);
    EXPECT_TRUE(missing);

    std::int64_t existing = -1;
    EXPECT_EQ(
        this->store.insert_if_missing(
            kind::element(1, 99), [](auto const&) { ADD_FAILURE() << "nothing is inserted"; },
            [&](typename kind::element_t const& element) { existing = kind::value_of(element); }),
        status_t::success_k);
    EXPECT_EQ(existing, kind::shown(1, 10));
    EXPECT_EQ(this->store.clock().drawn_stamp(), drawn);

    std::int64_t inserted = -1;
    EXPECT_EQ(this->store.insert_if_missing(kind::element(2, 20),
                                            [&](typename kind::element_t const& element) {
                                                inserted = kind::value_of(element);
                                            }),
              status_t::success_k);
    EXPECT_EQ(inserted, kind::shown(2, 20));
    EXPECT_EQ(this->store.clock().drawn_stamp(), drawn + 1);

    std::int64_t found = -1;
    EXPECT_EQ(this->store.erase(kind::key(2),
                                [&](typename kind::element_t const& element) {
                                    found = kind::value_of(element);
                                }),
              status_t::success_k);
    EXPECT_EQ(found, kind::shown(2, 20));
    EXPECT_EQ(this->store.size(), 1u);
    EXPECT_EQ(this->store.erase(kind::key(2)), status_t::key_not_found_k)
        << "a tombstone reads as absent";
    EXPECT_TRUE(snapshot_store_is_valid(this->store));
}

TYPED_TEST(SnapshotStoreDirect, AMovedStoreKeepsItsCountersAndAnAttachedOneItsClock) {
    using kind = TypeParam;
    using moved_store_t = typename kind::store_t;
    this->put(1, 10);
    this->put(2, 20);
    generation_t const drawn = this->store.clock().drawn_stamp();
    moved_store_t moved(std::move(this->store));
    EXPECT_NE(&moved.clock(), &this->store.clock())
        << "a store with its own clock takes a fresh one";
    EXPECT_EQ(moved.clock().drawn_stamp(), drawn);
    EXPECT_EQ(moved.size(), 2u);
    ASSERT_EQ(moved.upsert(kind::element(3, 30)), status_t::success_k);
    EXPECT_EQ(moved.clock().drawn_stamp(), drawn + 1);
    EXPECT_EQ(moved.clock().published_stamp(), drawn + 1);
    EXPECT_EQ((contents_of<kind>(moved)).size(), 3u);

    snapshot_clock_t shared;
    moved_store_t part = kind::make();
    part.attach_clock(shared);
    moved_store_t placed(std::move(part));
    EXPECT_EQ(&placed.clock(), &shared);
    ASSERT_EQ(placed.upsert(kind::element(1, 10)), status_t::success_k);
    EXPECT_EQ(shared.published_stamp(), 1);
    EXPECT_EQ(placed.clock().published_stamp(), 1);
}

TYPED_TEST(SnapshotStoreDirect, BatchesLandAsOneUnitAndTheLastDuplicateWins) {
    using kind = TypeParam;
    this->put(1, 10);
    auto& before = this->hold_snapshot();
    generation_t const drawn = this->store.clock().drawn_stamp();
    generation_t const generation = this->store.clock().next_generation();

    std::vector<typename kind::element_t> none;
    EXPECT_EQ(this->store.upsert(none.begin(), none.end()), status_t::success_k);
    EXPECT_EQ(this->store.clock().drawn_stamp(), drawn) << "an empty batch draws no stamp";
    EXPECT_EQ(this->store.clock().next_generation(), generation + 1) << "nor a generation";

    std::vector<typename kind::element_t> batch;
    batch.push_back(kind::element(2, 20));
    batch.push_back(kind::element(1, 11));
    batch.push_back(kind::element(2, 21));
    EXPECT_EQ(this->store.upsert(batch.begin(), batch.end()), status_t::success_k);
    EXPECT_EQ(this->store.clock().drawn_stamp(), drawn + 1) << "one stamp for the whole batch";
    EXPECT_EQ((contents_of<kind>(this->store)),
              (contents_t{{1, kind::shown(1, 11)}, {2, kind::shown(2, 21)}}));
    EXPECT_EQ((contents_of<kind>(before)), (contents_t{{1, kind::shown(1, 10)}}));
    for (auto const& version : this->store.entries()) {
        auto const stamp = static_cast<generation_t>(version.committed);
        EXPECT_TRUE(stamp <= drawn || stamp == drawn + 1) << "stamp " << stamp;
    }
    EXPECT_EQ(this->store.size(), 2u);
    EXPECT_TRUE(snapshot_store_is_valid(this->store));
}

/* ---- allocation failures ------------------------------------------------ */

template <typename Kind>
struct prefilled_t {
    typename Kind::store_t store = Kind::make();
    std::optional<typename Kind::transaction_t> reader;
    contents_t before;
    std::size_t versions = 0;
    generation_t drawn = 0;

    // A held snapshot keeps the versions a write replaces, so the write then
    // adds a version rather than overwriting one in place.
    explicit prefilled_t(bool snapshot_held = false) {
        for (std::int64_t key = 0; key != 24; ++key)
            EXPECT_EQ(store.upsert(Kind::element(key * 2, key)), status_t::success_k);
        if (snapshot_held)
            reader.emplace(std::move(*store.transaction()));
        remember();
    }
    void remember() {
        before = contents_of<Kind>(store);
        versions = store.entries().size();
        drawn = store.clock().drawn_stamp();
    }
    // A refused write left nothing behind: no version, no stamp, no change.
    void expect_unchanged(long blocks_before) const {
        EXPECT_EQ(contents_of<Kind>(store), before);
        EXPECT_EQ(store.entries().size(), versions);
        EXPECT_EQ(store.clock().drawn_stamp(), drawn);
        EXPECT_EQ(allocation_control::live_blocks.load(), blocks_before);
        EXPECT_TRUE(snapshot_store_is_valid(store));
    }
};

TYPED_TEST(SnapshotStoreDirect, AllocationFailuresInDirectWritesLeaveTheStoreAsItWas) {
    using kind = TypeParam;
    using state_t = prefilled_t<kind>;
    struct write_t {
        char const* name;
        status_t (*apply)(typename kind::store_t&);
        contents_t (*effect)(contents_t);
    };
    write_t const writes[] = {
        {"upsert of a new key", [](auto& target) { return target.upsert(kind::element(101, 7)); },
         [](contents_t c) { return c.emplace(101, kind::shown(101, 7)), c; }},
        {"upsert over a key", [](auto& target) { return target.upsert(kind::element(10, 7)); },
         [](contents_t c) { return c[10] = kind::shown(10, 7), c; }},
        {"erase", [](auto& target) { return target.erase(kind::key(10)); },
         [](contents_t c) { return c.erase(10), c; }},
        {"insert if missing",
         [](auto& target) {
             return target.insert_if_missing(kind::element(103, 5), [](auto const&) {});
         },
         [](contents_t c) { return c.emplace(103, kind::shown(103, 5)), c; }},
    };
    long points = 0;
    for (bool snapshot_held : {false, true}) {
        for (write_t const& write : writes) {
            SCOPED_TRACE(::testing::Message()
                         << write.name << (snapshot_held ? ", a snapshot held" : ""));
            auto setup = [&] { return std::make_unique<state_t>(snapshot_held); };
            points += sweep_fresh(
                setup, [&](state_t& state) { return write.apply(state.store); },
                [&](state_t& state, status_t status, long blocks_before) {
                    if (status == status_t::success_k) {
                        EXPECT_EQ(contents_of<kind>(state.store), write.effect(state.before));
                        EXPECT_TRUE(snapshot_store_is_valid(state.store));
                        return;
                    }
                    EXPECT_EQ(status, status_t::out_of_memory_heap_k);
                    state.expect_unchanged(blocks_before);
                });
        }
    }
    EXPECT_GE(points, 4) << "new keys, and writes under a held snapshot, allocate";
}

TYPED_TEST(SnapshotStoreDirect, AllocationFailuresInABatchPublishNothing) {
    using kind = TypeParam;
    using state_t = prefilled_t<kind>;
    long const points = sweep_fresh([] { return std::make_unique<state_t>(); },
                                    [](state_t& state) {
                                        std::vector<typename kind::element_t> batch;
                                        for (std::int64_t key : {3, 4, 5, 3, 48})
                                            batch.push_back(kind::element(key, 9));
                                        return state.store.upsert(batch.begin(), batch.end());
                                    },
                                    [](state_t& state, status_t status, long blocks_before) {
                                        if (status == status_t::success_k) {
                                            contents_t after = state.before;
                                            for (std::int64_t key : {3, 4, 5, 48})
                                                after[key] = kind::shown(key, 9);
                                            EXPECT_EQ(contents_of<kind>(state.store), after);
                                            EXPECT_TRUE(snapshot_store_is_valid(state.store));
                                            return;
                                        }
                                        EXPECT_EQ(status, status_t::out_of_memory_heap_k);
                                        state.expect_unchanged(blocks_before);
                                    });
    EXPECT_GT(points, 2);
}

} // namespace
