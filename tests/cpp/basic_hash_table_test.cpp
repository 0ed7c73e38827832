/*
 * Checks an open-addressing hash table whose 32-slot buckets carry one mask of populated slots and
 * one of deleted slots. The hash used here passes a key's own bits through, so the home slot is
 * the key modulo the slot count and expected slots can be worked out by hand. Helpers read slot
 * positions and states, a validator checks the structure, and the fixture compares shared block,
 * byte and element counters before and after a test. Later tests run long random sequences against
 * std::unordered_map, then refuse allocations one by one and compare the table with an image taken
 * beforehand.
 */
#include "tavrix/basic_hash_table.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/hash_table_validator.hpp"
#include "support/test_support.hpp"

namespace {

using namespace zephlon::tavrix;
using tavrix_test::allocation_control;
using tavrix_test::counted_t;
using tavrix_test::failing_allocator;
using tavrix_test::hash_table_is_valid;
using tavrix_test::lifetime_counts;

// One version of a key, as the versioned tables keep them: hashed by key
// alone, equal to another version of the same key and generation, while a
// bare key equals every version of it.
struct version_t {
    std::int64_t key = 0;
    std::int64_t generation = 0;
    // Held as counted_t so that versions show up in the lifetime counters and a moved-from or
    // foreign payload can be recognised.
    counted_t payload{};
};
// Names a single version for lookup or erasure without building a payload, so probing with it
// leaves the lifetime counters alone.
struct dated_t {
    std::int64_t key;
    std::int64_t generation;
};

// These overloads reduce bare keys, elements and lookup structs to one integer. A lookup finds an
// element only if both hash alike, so each type used for probing must yield the same key as the
// element it is meant to match.
std::int64_t key_of(std::int64_t x) { return x; }
std::int64_t key_of(counted_t const& x) { return x.value; }
std::int64_t key_of(version_t const& x) { return x.key; }
std::int64_t key_of(dated_t const& x) { return x.key; }
// Unwraps the mapping and asks again with its key, so whatever key type the mapping holds needs
// its own overload above.
template <typename K, typename V>
std::int64_t key_of(mapping<K, V> const& x) {
    return key_of(x.key);
}

// The module's integer key hash: the key's own bits.
struct key_hash_t {
    template <typename T>
    std::size_t operator()(T const& x) const noexcept {
        // The cast maps negative keys to the top of the unsigned range: -1 becomes SIZE_MAX and
        // homes in the last slot of a table.
        return static_cast<std::size_t>(key_of(x));
    }
};
struct key_equal_t {
    // Takes two independent types so that element against element and bare key against element
    // share one definition.
    template <typename L, typename R>
    bool operator()(L const& a, R const& b) const noexcept {
        return key_of(a) == key_of(b);
    }
};
// Equality here is looser for a bare key than for a version: generations 5 and 6 of key 11 differ
// from each other, yet key 11 matches both. That is what lets one probe by key report several
// elements. The probing argument comes first and the stored element second.
struct version_equal_t {
    bool operator()(version_t const& a, version_t const& b) const noexcept {
        return a.key == b.key && a.generation == b.generation;
    }
    bool operator()(dated_t const& a, version_t const& b) const noexcept {
        return a.key == b.key && a.generation == b.generation;
    }
    bool operator()(std::int64_t key, version_t const& b) const noexcept { return key == b.key; }
};

// The allocator counts blocks and bytes and can be told to refuse, which the leak checks and the
// failure tests both rely on. The equality is a parameter because versions need more than their
// key compared.
template <typename E, typename Q = key_equal_t>
using table_t = basic_hash_table<E, key_hash_t, Q, failing_allocator<std::byte>>;
using int_table_t = table_t<std::int64_t>;
using counted_table_t = table_t<counted_t>;
using map_table_t = table_t<mapping<std::int64_t, counted_t>>;
using version_table_t = table_t<version_t, version_equal_t>;
using reserve_result_t = int_table_t::reserve_result_t;
using counted_result_t = counted_table_t::reserve_result_t;
using version_result_t = version_table_t::reserve_result_t;

// Stands for a lookup that found nothing, so tests can compare slots with a single expression.
constexpr std::size_t npos = SIZE_MAX;

// Goes through find, so the answer proves that the element is reachable by probing and not merely
// present in memory. It describes the table at this moment; growth or compaction may move the
// element.
template <typename Table, typename K>
std::size_t slot_of(Table& table, K const& key) {
    auto it = table.find(key);
    return it == table.end() ? npos : it.slot();
}

// Reads the header directly, so it can tell a tombstone from a free slot, which a lookup cannot.
// Slot 37, for example, is bit 5 of header 1. The 1 is shifted in the mask's own type so that bit
// 31 stays in range.
template <typename Table>
hash_slot_state_t state_at(Table const& table, std::size_t slot) {
    auto const& storage = table.storage();
    return hash_slot_state_of(storage.headers[slot / 32], hash_bucket_mask_t{1} << (slot % 32));
}

// A fatal assertion leaves only this function, so the calling test goes on after a failure here. A
// key that is already present is replaced and adds nothing to the size.
template <typename Table>
void fill(Table& table, std::vector<std::int64_t> const& keys) {
    for (std::int64_t key : keys)
        ASSERT_EQ(table.upsert(typename Table::element_t(key)), status_t::success_k) << key;
}

// Covers first up to but not including first + count: iota_keys(2, 23) gives 2 to 24. A count of
// zero gives an empty list.
std::vector<std::int64_t> iota_keys(std::int64_t first, std::size_t count) {
    std::vector<std::int64_t> keys(count);
    for (std::size_t i = 0; i != count; ++i)
        keys[i] = first + static_cast<std::int64_t>(i);
    return keys;
}

// Every test starts and ends with no allocation failure scheduled, and proves
// that it left no block and no element alive.
class HashTable : public ::testing::Test {
  protected:
    void SetUp() override {
        // Lifts any limit before the baselines are read, so a schedule set elsewhere cannot reach
        // into this test.
        allocation_control::unlimited();
        lifetime_counts::reset();
        // Blocks and bytes are compared with a baseline, while the element counters start from
        // zero after the reset above.
        blocks_before_ = allocation_control::live_blocks.load();
        bytes_before_ = allocation_control::live_bytes.load();
    }
    void TearDown() override {
        // A test that stopped at a fatal assertion may have left its failure schedule in force.
        // The locals of the test body are already destroyed here, so their tables should have
        // returned their blocks.
        allocation_control::unlimited();
        EXPECT_EQ(allocation_control::live_blocks.load(), blocks_before_) << "a block leaked";
        EXPECT_EQ(allocation_control::live_bytes.load(), bytes_before_) << "bytes leaked";
        EXPECT_EQ(lifetime_counts::live(), 0) << "an element was leaked or destroyed twice";
    }

  private:
    long blocks_before_ = 0;
    long bytes_before_ = 0;
};

/* ---- empty tables and sizing ------------------------------------------- */

TEST_F(HashTable, TableWithoutBlockAnswersEmptyAndCallsNothing) {
    // Taken before the table is constructed, so the later comparison covers the constructor as
    // well as each call made on the empty table.
    long const allocations = allocation_control::total_allocations.load();
    counted_table_t table;
    EXPECT_EQ(table.size(), 0u);
    EXPECT_TRUE(table.empty());
    EXPECT_EQ(table.bucket_count(), 0u);
    EXPECT_EQ(table.storage().size_bytes(), 0u);
    EXPECT_TRUE(table.find(std::int64_t{7}) == table.end());
    EXPECT_TRUE(table.begin() == table.end());
    // One counter serves the three callback forms: a slot reference by value, an element by
    // reference and a slot reference by reference. It stays zero only if none of them runs.
    int calls = 0;
    table.probe_to_find(std::int64_t{7}, [&](auto) { ++calls; });
    table.probe_to_visit(std::int64_t{7}, [&](auto&) { ++calls; });
    table.for_each([&](auto&) { ++calls; });
    EXPECT_FALSE(table.erase(std::int64_t{7}));
    table.clear();
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(allocation_control::total_allocations.load(), allocations)
        << "an empty table allocates nothing";
    EXPECT_TRUE(hash_table_is_valid(table));
}

// The slot count is a power of two, at least 32, whose three quarters cover the wanted number. For
// 24, 32 slots are enough since 32 * 3 / 4 is 24; 25 needs 64. For 100, 128 slots give only 96, so
// 256 are taken. At 2^62 the request is answered with the unrepresentable marker.
TEST_F(HashTable, SlotCountRule) {
    struct case_t {
        std::size_t wanted;
        std::size_t slots;
    };
    for (case_t c : {case_t{0, 32},
                     {1, 32},
                     {24, 32},
                     {25, 64},
                     {47, 64},
                     {48, 64},
                     {49, 128},
                     {100, 256},
                     {192, 256},
                     {193, 512},
                     {3u << 20, 4u << 20},
                     {(3u << 20) + 1, 8u << 20},
                     {(std::size_t{1} << 62) - 1, std::size_t{1} << 63},
                     {std::size_t{1} << 62, hash_slots_count_t::unrepresentable_k},
                     {SIZE_MAX, hash_slots_count_t::unrepresentable_k}}) {
        hash_slots_count_t const count(c.wanted);
        EXPECT_EQ(count.raw, c.slots) << "wanted " << c.wanted;
        if (count.raw != hash_slots_count_t::unrepresentable_k) {
            // Divides before multiplying because 3 * 2^63 would overflow. Nothing is lost, as
            // these slot counts are multiples of four.
            EXPECT_GE(count.raw / 4 * 3, c.wanted) << "wanted " << c.wanted;
        }
    }
    // A bucket of 8-byte elements takes 32 * 8 bytes for the slots and 8 for the header, 264 in
    // all.
    std::size_t const bucket_bytes = hash_layout_for<std::int64_t, key_hash_t>::bytes_in_bucket_k;
    EXPECT_EQ(bucket_bytes, 32u * 8u + 8u);
    EXPECT_TRUE(hash_slots_count_t(100).is_addressable(bucket_bytes));
    EXPECT_FALSE(hash_slots_count_t(std::size_t{1} << 62).is_addressable(bucket_bytes));
    // The slot count 2^63 is representable, but it means 2^58 buckets of 264 bytes, which is more
    // than 2^64 bytes. The count and the block size therefore need separate checks.
    EXPECT_FALSE(hash_slots_count_t((std::size_t{1} << 62) - 1).is_addressable(bucket_bytes));
    // An exact count is taken as given, without rounding, so 48 fails for not being a power of two
    // and 16 for being less than one bucket.
    EXPECT_FALSE(hash_slots_count_t::exactly(48).is_addressable(bucket_bytes));
    EXPECT_FALSE(hash_slots_count_t::exactly(16).is_addressable(bucket_bytes));
}

// Growth from the first insertion on: 32 slots, then doubling whenever the
// load would pass three quarters.
TEST_F(HashTable, GrowthStepsFromFirstInsertion) {
    counted_table_t table;
    // A small model predicts the slot count beside the real table. No key is erased or repeated,
    // so the load equals the number of insertions: key 24 makes it 25, past 24, and the model goes
    // from 32 to 64.
    std::size_t expected_slots = 0;
    long blocks = allocation_control::live_blocks.load();
    for (std::int64_t key = 0; key != 3072; ++key) {
        std::size_t const load_after = static_cast<std::size_t>(key) + 1;
        if (expected_slots == 0)
            expected_slots = 32;
        else if (load_after > expected_slots * 3 / 4)
            expected_slots *= 2;
        ASSERT_EQ(table.upsert(counted_t(key)), status_t::success_k);
        ASSERT_EQ(table.slots_count(), expected_slots) << "after inserting " << load_after;
        ASSERT_EQ(table.growth_threshold(), expected_slots * 3 / 4);
        // Elements and headers account for the whole block, which leaves no room for further
        // bookkeeping inside it.
        ASSERT_EQ(table.storage().size_bytes(), expected_slots / 32 * (32 * sizeof(counted_t) + 8));
        // Growth has to return the old block before upsert is done, otherwise the count would rise
        // with each doubling.
        ASSERT_EQ(allocation_control::live_blocks.load(), blocks + 1) << "one block per table";
    }
    EXPECT_EQ(table.slots_count(), 4096u) << "3072 elements fill 4096 slots to the threshold";
    EXPECT_TRUE(hash_table_is_valid(table));
    // Looks the keys up again after seven doublings, from 32 to 4096 slots, to show that none was
    // lost in a transfer.
    for (std::int64_t key = 0; key != 3072; ++key)
        ASSERT_NE(slot_of(table, key), npos) << key;
}

TEST_F(HashTable, FirstBlockIs32SlotsAndThe25thInsertionDoubles) {
    counted_table_t table;
    ASSERT_EQ(table.upsert(counted_t(1)), status_t::success_k);
    EXPECT_EQ(table.slots_count(), 32u);
    EXPECT_EQ(table.growth_threshold(), 24u);
    EXPECT_EQ(table.bucket_count(), 1u);
    // Keys 2 to 24 join key 1, which brings the load to exactly 24. Reaching the threshold is
    // allowed; only passing it grows the table.
    fill(table, iota_keys(2, 23));
    EXPECT_EQ(table.size(), 24u);
    EXPECT_EQ(table.slots_count(), 32u);
    // Replacing at the threshold takes no room.
    ASSERT_EQ(table.upsert(counted_t(5)), status_t::success_k);
    EXPECT_EQ(table.slots_count(), 32u);
    EXPECT_EQ(table.size(), 24u);
    // Key 100 is new, so the load would become 25 and the table doubles first, unlike for the
    // replacement just before.
    ASSERT_EQ(table.upsert(counted_t(100)), status_t::success_k);
    EXPECT_EQ(table.slots_count(), 64u);
    EXPECT_EQ(table.growth_threshold(), 48u);
    EXPECT_EQ(table.size(), 25u);
    EXPECT_TRUE(hash_table_is_valid(table));
}

// reserve takes the total number of elements to hold, while reserve_more takes the number to add
// to those present. Neither shrinks the table.
TEST_F(HashTable, ReserveSizesForTheWholeBatch) {
    int_table_t table;
    EXPECT_EQ(table.reserve(0), reserve_result_t::unchanged_k);
    EXPECT_EQ(table.slots_count(), 0u);
    EXPECT_EQ(table.reserve(100), reserve_result_t::reallocated_k);
    EXPECT_EQ(table.slots_count(), 256u);
    EXPECT_EQ(table.growth_threshold(), 192u);
    EXPECT_EQ(table.reserve(150), reserve_result_t::unchanged_k);
    EXPECT_EQ(table.reserve(192), reserve_result_t::unchanged_k);
    fill(table, iota_keys(0, 150));
    // With 150 elements and a threshold of 192 there is room for exactly 42 more. One further
    // makes 193, which needs 512 slots.
    EXPECT_EQ(table.reserve_more(42), reserve_result_t::unchanged_k);
    EXPECT_EQ(table.reserve_more(43), reserve_result_t::reallocated_k);
    EXPECT_EQ(table.slots_count(), 512u);
    EXPECT_TRUE(hash_table_is_valid(table));
    // Batch room holds: the promised insertions never grow the table.
    ASSERT_EQ(table.reserve_more(1000), reserve_result_t::reallocated_k);
    std::size_t const slots = table.slots_count();
    fill(table, iota_keys(1000, 1000));
    EXPECT_EQ(table.slots_count(), slots);
    EXPECT_TRUE(hash_table_is_valid(table));
}

TEST_F(HashTable, HugeRequestsAreRefusedWithoutThrowing) {
    int_table_t table;
    // Ten elements are put in first, so the sums that reserve_more forms with huge counts are not
    // trivial and there is content to preserve.
    fill(table, iota_keys(0, 10));
    auto const before = allocation_control::total_allocations.load();
    // The values lie on both sides of the representable limit. Just below it the slot count still
    // exists but its block size does not fit in size_t, so both kinds of refusal are met.
    for (std::size_t n : {std::size_t{1} << 62, (std::size_t{1} << 62) + 1,
                          (std::size_t{1} << 62) - 1, SIZE_MAX / 2, SIZE_MAX}) {
        EXPECT_EQ(table.reserve(n), reserve_result_t::failed_k) << n;
        EXPECT_EQ(table.reserve_more(n), reserve_result_t::failed_k) << n;
    }
    // Adding this to ten elements wraps around to 6, which would seem to fit in the present block.
    // The refusal shows that the overflow is noticed before the sizes are compared.
    EXPECT_EQ(table.reserve_more(SIZE_MAX - 3), reserve_result_t::failed_k);
    EXPECT_EQ(table.force_resize(hash_slots_count_t(std::size_t{1} << 62)),
              reserve_result_t::failed_k);
    // An exact count of 100 is not a power of two, and wrapping a probe with a mask depends on
    // one.
    EXPECT_EQ(table.force_resize(hash_slots_count_t::exactly(100)), reserve_result_t::failed_k);
    // Fewer slots than elements cannot hold them.
    EXPECT_EQ(table.force_resize(hash_slots_count_t::exactly(8)), reserve_result_t::failed_k);
    EXPECT_EQ(allocation_control::total_allocations.load(), before) << "nothing was even asked for";
    // Addressable, but more than the allocator will give.
    allocation_control::fail_after(0);
    // 2^40 elements need 2^41 slots, about 18 terabytes. That passes the size checks, so the
    // refusal has to come from the allocator and be turned into the same result.
    EXPECT_EQ(table.reserve(std::size_t{1} << 40), reserve_result_t::failed_k);
    allocation_control::unlimited();
    // None of the refusals may have touched the block or the ten elements.
    EXPECT_EQ(table.slots_count(), 32u);
    EXPECT_EQ(table.size(), 10u);
    EXPECT_TRUE(hash_table_is_valid(table));
}

#if !defined(__SANITIZE_ADDRESS__)
// The default allocator answers null for a block the system cannot give.
TEST_F(HashTable, DefaultAllocatorReportsExhaustionAsStatus) {
    // Uses the table's default allocator, so the fixture's block counters do not see it.
    // AddressSanitizer by default stops the program on an oversized request instead of answering
    // null, hence the condition around this test.
    basic_hash_table<std::int64_t, key_hash_t, key_equal_t> table;
    ASSERT_EQ(table.upsert(1), status_t::success_k);
    // 2^58 elements need 2^59 slots, a little over 2^62 bytes. The size still fits in size_t, so
    // the request does reach the allocator.
    EXPECT_EQ(table.reserve(std::size_t{1} << 58), decltype(table)::reserve_result_t::failed_k);
    EXPECT_EQ(table.slots_count(), 32u);
    EXPECT_NE(table.find(1), table.end());
}
#endif

/* ---- probing ----------------------------------------------------------- */

TEST_F(HashTable, CollidingKeysProbeForwardAndPassTombstones) {
    int_table_t table;
    // Both keys home at slot 5, since 37 modulo 32 is 5, and the later one moves on to slot 6.
    fill(table, {5, 37});
    EXPECT_EQ(slot_of(table, 5), 5u);
    EXPECT_EQ(slot_of(table, 37), 6u);
    EXPECT_TRUE(table.erase(std::int64_t{5}));
    // The slot has to become a tombstone and not free: a probe for 37 starts at 5 and would stop
    // there at a free slot, although its element sits at 6.
    EXPECT_EQ(state_at(table, 5), hash_slot_state_t::deleted_k);
    // Both views of the header agree: the two masks and the one word.
    hash_bucket_head_t const& head = table.storage().headers[0];
    EXPECT_EQ(head.lanes.populations, 1u << 6);
    EXPECT_EQ(head.lanes.deletions, 1u << 5);
    // The deletions occupy the upper half of the word, so deleted slot 5 is bit 32 + 5. That this
    // equals the key 37 is a coincidence.
    EXPECT_EQ(head.u64, (std::uint64_t{1} << 6) | (std::uint64_t{1} << 37));
    EXPECT_EQ(slot_of(table, 37), 6u);
    EXPECT_EQ(slot_of(table, 5), npos);
    // 69 also homes at slot 5. The probe passes the tombstone at 5 and the unequal element at 6,
    // then ends at the free slot 7.
    EXPECT_EQ(slot_of(table, 69), npos);
    int found = 0;
    table.probe_to_find(std::int64_t{37}, [&](int_table_t::slot_ref_t ref) {
        EXPECT_EQ(ref.slot(), 6u);
        EXPECT_TRUE(ref.is_populated());
        EXPECT_EQ(*ref, 37);
        ++found;
    });
    EXPECT_EQ(found, 1);
    EXPECT_TRUE(hash_table_is_valid(table));

    // Tombstones only: lookups answer the end at once.
    EXPECT_TRUE(table.erase(std::int64_t{37}));
    EXPECT_EQ(table.size(), 0u);
    EXPECT_EQ(table.deleted_count(), 2u);
    EXPECT_TRUE(table.find(std::int64_t{37}) == table.end());
    EXPECT_TRUE(table.begin() == table.end());
    EXPECT_TRUE(hash_table_is_valid(table));
}

// A run that starts in the last slot of a bucket goes on in the next bucket,
// through every path of the probe: the slot after the home lies elsewhere.
TEST_F(HashTable, RunsCrossBucketBoundaries) {
    int_table_t table;
    // 48 elements need 64 slots, that is two buckets; with a single bucket there would be no
    // boundary to cross.
    ASSERT_EQ(table.reserve(48), reserve_result_t::reallocated_k);
    // 31, 95 and 159 are all 31 modulo 64, so they take slot 31 and then 32 and 33 in the second
    // bucket. Key 30 has a home of its own just before them.
    fill(table, {31, 95, 159, 30});
    EXPECT_EQ(slot_of(table, 31), 31u);
    EXPECT_EQ(slot_of(table, 95), 32u);
    EXPECT_EQ(slot_of(table, 159), 33u);
    EXPECT_EQ(slot_of(table, 30), 30u);
    EXPECT_EQ(slot_of(table, 223), npos);
    EXPECT_TRUE(table.erase(std::int64_t{95}));
    EXPECT_EQ(slot_of(table, 159), 33u);
    EXPECT_EQ(slot_of(table, 223), npos);
    // The probe meets the tombstone at 32 before the equal element at 33. Taking the tombstone
    // straight away would store 159 twice and raise the size to 4.
    ASSERT_EQ(table.upsert(std::int64_t{159}), status_t::success_k);
    EXPECT_EQ(table.size(), 3u);
    ASSERT_EQ(table.upsert(std::int64_t{223}), status_t::success_k);
    EXPECT_EQ(slot_of(table, 223), 32u) << "the tombstone is reused once the run is ruled out";
    EXPECT_TRUE(hash_table_is_valid(table));
}

// Runs that cross the end of the table wrap to slot 0, and a probe of a table
// with no free slot at all still ends, after visiting every slot once.
TEST_F(HashTable, ProbesWrapAndEndAfterAFullCircle) {
    int_table_t table;
    // All three home at slot 30. The third finds 30 and 31 taken and goes on at slot 0.
    fill(table, {30, 62, 94});
    EXPECT_EQ(slot_of(table, 30), 30u);
    EXPECT_EQ(slot_of(table, 62), 31u);
    EXPECT_EQ(slot_of(table, 94), 0u);
    EXPECT_TRUE(hash_table_is_valid(table));

    // Fill every remaining slot: assume_reserved places without growing, so
    // the table ends up with no free slot.
    for (std::int64_t key = 1; key != 30; ++key)
        table.emplace(std::int64_t{key}, assume_reserved_t{}, assume_unique_t{});
    // Keys 1 to 29 fit their own homes, the only slots left, which brings the load from 3 to 32,
    // well past the threshold of 24. Such a state is reachable only because the caller vouches for
    // the room.
    EXPECT_EQ(table.size(), 32u);
    for (std::int64_t key = 1; key != 30; ++key)
        EXPECT_EQ(slot_of(table, key), static_cast<std::size_t>(key));
    EXPECT_EQ(slot_of(table, 94), 0u);
    // 126 homes at slot 30. With no free slot to stop at, the probe has to end by counting the
    // slots it has seen.
    EXPECT_EQ(slot_of(table, 126), npos) << "a miss in a full table visits all and ends";
    int visits = 0;
    table.probe_to_visit(std::int64_t{126}, [&](std::int64_t&) { ++visits; });
    EXPECT_EQ(visits, 0);
    // A key homing at 31 whose element sits before its home, across the wrap.
    EXPECT_TRUE(table.erase(std::int64_t{62}));
    EXPECT_TRUE(table.erase(std::int64_t{94}));
    // The erasures left tombstones at 31 and 0, and no slot is free. 63 takes its home at 31; 95
    // has the same home and wraps to 0. Both tombstones are used up, so the deleted count returns
    // to zero.
    table.emplace(std::int64_t{63}, assume_reserved_t{}, assume_unique_t{});
    EXPECT_EQ(slot_of(table, 63), 31u);
    table.emplace(std::int64_t{95}, assume_reserved_t{}, assume_unique_t{});
    EXPECT_EQ(slot_of(table, 95), 0u);
    EXPECT_EQ(table.deleted_count(), 0u);
}

TEST_F(HashTable, VisitReportsEveryVersionOfAKeyInSlotOrder) {
    version_table_t table;
    // The versions share home slot 4 and differ in generation, so they settle in slots 4, 5 and 6
    // in the order of insertion. The visit is therefore expected to give 7, 3, 9 and not a sorted
    // list.
    for (std::int64_t generation : {7, 3, 9})
        ASSERT_EQ(table.upsert(version_t{4, generation, counted_t(generation)}),
                  status_t::success_k);
    // Key 36 also homes at slot 4 and lands at 7, behind the versions of key 4. Visiting either
    // key must step over the other's elements without reporting them.
    ASSERT_EQ(table.upsert(version_t{36, 1, counted_t(1)}), status_t::success_k);
    ASSERT_EQ(table.upsert(version_t{3, 1, counted_t(1)}), status_t::success_k);
    std::vector<std::int64_t> seen;
    table.probe_to_visit(std::int64_t{4}, [&](version_t& v) { seen.push_back(v.generation); });
    EXPECT_EQ(seen, (std::vector<std::int64_t>{7, 3, 9}));
    seen.clear();
    table.probe_to_visit(std::int64_t{36},
                         [&](version_t const& v) { seen.push_back(v.generation); });
    EXPECT_EQ(seen, (std::vector<std::int64_t>{1}));
    seen.clear();
    // 68 homes at slot 4 too but was not inserted, so the whole run is compared and nothing is
    // handed out.
    table.probe_to_visit(std::int64_t{68},
                         [&](version_t const& v) { seen.push_back(v.generation); });
    EXPECT_TRUE(seen.empty());
    // Repeats the first visit through a const table, where the callback receives const elements.
    auto const& readonly = table;
    readonly.probe_to_visit(std::int64_t{4},
                            [&](version_t const& v) { seen.push_back(v.generation); });
    EXPECT_EQ(seen, (std::vector<std::int64_t>{7, 3, 9}));
    EXPECT_TRUE(hash_table_is_valid(table));
}

TEST_F(HashTable, VersionsReplaceOnlyTheSameGeneration) {
    version_table_t table;
    ASSERT_EQ(table.upsert(version_t{11, 5, counted_t(50)}), status_t::success_k);
    // Key and generation both match, so the payload changes from 50 to 51 and the size stays at 1.
    ASSERT_EQ(table.upsert(version_t{11, 5, counted_t(51)}), status_t::success_k);
    EXPECT_EQ(table.size(), 1u);
    EXPECT_EQ(table.find(dated_t{11, 5})->payload.value, 51);
    // Generation 6 has the same hash as generation 5 but is not equal to it, so the probe passes
    // the older version and adds a second element.
    ASSERT_EQ(table.upsert(version_t{11, 6, counted_t(60)}), status_t::success_k);
    EXPECT_EQ(table.size(), 2u);
    // Looking up by dated_t restricts the erasure to one generation; generation 5 has to survive
    // with its replaced payload.
    EXPECT_TRUE(table.erase(dated_t{11, 6}));
    EXPECT_EQ(table.size(), 1u);
    EXPECT_TRUE(table.find(dated_t{11, 6}) == table.end());
    EXPECT_EQ(table.find(dated_t{11, 5})->payload.value, 51);
    EXPECT_FALSE(table.erase(dated_t{11, 6}));
    EXPECT_TRUE(hash_table_is_valid(table));
}

// The pruning pattern: a visit erases versions of the key it walks, the one
// it was handed and others further along the run, and the probe goes on past
// the tombstones without handing out a destroyed element.
TEST_F(HashTable, VisitSurvivesErasureOfCurrentAndLaterVersions) {
    struct case_t {
        char const* name;
        std::vector<std::int64_t> erase_when_visiting; // generation -> erase that generation
        std::vector<std::int64_t> also_erase;          // erased ahead when visiting generation 1
        std::vector<std::int64_t> visited;
        std::vector<std::int64_t> kept;
    };
    // Generations 1..40 of key 7 fill the run from slot 7 across the bucket
    // boundary at 32 and beyond; other keys are interleaved.
    std::vector<std::int64_t> all;
    for (std::int64_t g = 1; g <= 40; ++g)
        all.push_back(g);
    std::vector<std::int64_t> odd, even;
    for (std::int64_t g : all)
        (g % 2 ? odd : even).push_back(g);
    // The third case leaves its expectations empty here because they are derived just below.
    std::vector<case_t> cases = {
        {"erase every visited", all, {}, all, {}},
        {"erase odd ones", odd, {}, all, even},
        {"erase later ones from the first visit", {}, {2, 30, 31, 40}, {}, {}},
    };
    {
        // Versions erased ahead of the visit should be neither handed out nor kept. Everything
        // except generations 2, 30, 31 and 40 is therefore expected in both lists.
        std::vector<std::int64_t> visited;
        for (std::int64_t g : all)
            if (g != 2 && g != 30 && g != 31 && g != 40)
                visited.push_back(g);
        cases[2].visited = visited;
        cases[2].kept = visited;
    }
    for (case_t const& c : cases) {
        SCOPED_TRACE(c.name);
        version_table_t table;
        // Room for 100 means 256 slots, so the 80 elements go in without growth and keep the
        // layout they were inserted with.
        ASSERT_EQ(table.reserve(100), version_result_t::reallocated_k);
        for (std::int64_t g : all) {
            ASSERT_EQ(table.upsert(version_t{7, g, counted_t(g)}), status_t::success_k);
            // Keys 1031 to 1040 home at slots 7 to 16 of 256, inside the run of key 7, and are
            // pushed behind it. From generation 32 on, the versions of key 7 thus alternate with
            // foreign elements, up to slot 55.
            ASSERT_EQ(table.upsert(version_t{1000 + g, 0, counted_t(0)}), status_t::success_k);
        }
        std::vector<std::int64_t> visited;
        table.probe_to_visit(std::int64_t{7}, [&](version_t& v) {
            // A fatal assertion here leaves only the callback; the visit itself goes on.
            ASSERT_FALSE(v.payload.moved_from);
            ASSERT_EQ(v.payload.value, v.generation)
                << "a destroyed or foreign element was handed out";
            visited.push_back(v.generation);
            // Copied first because erasing the current version destroys the element that v refers
            // to, and the generation is still needed afterwards.
            std::int64_t const generation = v.generation;
            if (generation == 1) {
                // Generation 1 comes first in the run, so these versions all lie ahead of the
                // probe and turn into tombstones before it gets there.
                for (std::int64_t later : c.also_erase)
                    EXPECT_TRUE(table.erase(dated_t{7, later}));
            }
            if (std::find(c.erase_when_visiting.begin(), c.erase_when_visiting.end(), generation) !=
                c.erase_when_visiting.end()) {
                EXPECT_TRUE(table.erase(dated_t{7, generation}));
            }
        });
        EXPECT_EQ(visited, c.visited);
        std::vector<std::int64_t> kept;
        // A second visit reads what is left, which checks that the erasures took effect and that
        // the probe still gets past the tombstones.
        table.probe_to_visit(std::int64_t{7},
                             [&](version_t const& v) { kept.push_back(v.generation); });
        EXPECT_EQ(kept, c.kept);
        EXPECT_TRUE(hash_table_is_valid(table));
        EXPECT_EQ(lifetime_counts::live(), static_cast<long>(table.size()));
    }
}

/* ---- insertion, replacement, erasure ------------------------------------ */

// A tombstone on the run is taken only after the probe has ruled out an
// element equal to the new one further along.
TEST_F(HashTable, TombstoneReusedOnlyAfterTheRunIsRuledOut) {
    map_table_t table;
    using entry_t = map_table_t::element_t;
    ASSERT_EQ(table.upsert(entry_t(1, counted_t(10))), status_t::success_k);
    // 33 homes at slot 1 like key 1 and is placed at slot 2.
    ASSERT_EQ(table.upsert(entry_t(33, counted_t(330))), status_t::success_k);
    EXPECT_EQ(slot_of(table, 33), 2u);
    EXPECT_TRUE(table.erase(std::int64_t{1}));
    // The probe passes the tombstone at slot 1 and finds 33 at slot 2. The element is replaced
    // where it is and the tombstone stays, since moving it forward is not part of an upsert.
    ASSERT_EQ(table.upsert(entry_t(33, counted_t(331))), status_t::success_k);
    EXPECT_EQ(table.size(), 1u);
    EXPECT_EQ(slot_of(table, 33), 2u);
    EXPECT_EQ(table.find(std::int64_t{33})->mapped.value, 331);
    EXPECT_EQ(state_at(table, 1), hash_slot_state_t::deleted_k);
    EXPECT_EQ(table.deleted_count(), 1u);
    EXPECT_TRUE(hash_table_is_valid(table));

    // 65 homes at slot 1 as well. The probe goes on past 33 to the free slot 3, finds no equal
    // element and returns to the tombstone at slot 1, so the deleted count drops to zero.
    ASSERT_EQ(table.upsert(entry_t(65, counted_t(650))), status_t::success_k);
    EXPECT_EQ(slot_of(table, 65), 1u);
    EXPECT_EQ(table.deleted_count(), 0u);
    EXPECT_EQ(table.size(), 2u);
    EXPECT_TRUE(hash_table_is_valid(table));
}

// Tombstones lengthen probes just as elements do, so the threshold applies to their sum.
TEST_F(HashTable, TombstonesCountTowardTheLoad) {
    counted_table_t table;
    fill(table, iota_keys(0, 24));
    EXPECT_TRUE(table.erase(std::int64_t{3}));
    EXPECT_EQ(table.size(), 23u);
    EXPECT_EQ(table.deleted_count(), 1u);
    // 23 elements and one tombstone already make a load of 24. Key 500 homes at slot 20 and would
    // not meet the tombstone at slot 3 on its way to a free slot, so the table grows. Elements
    // outnumber tombstones, hence it doubles and the tombstone disappears in the transfer.
    ASSERT_EQ(table.upsert(counted_t(500)), status_t::success_k);
    EXPECT_EQ(table.slots_count(), 64u);
    EXPECT_EQ(table.size(), 24u);
    EXPECT_EQ(table.deleted_count(), 0u);
    EXPECT_TRUE(hash_table_is_valid(table));
}

TEST_F(HashTable, EraseAnswersWhetherAnElementWent) {
    counted_table_t table;
    // All three home at slot 4 and occupy slots 4 to 6. Key 100 homes there too, so its failed
    // erasure walks the full run.
    fill(table, {4, 36, 68});
    EXPECT_FALSE(table.erase(std::int64_t{100}));
    EXPECT_TRUE(table.erase(std::int64_t{36}));
    EXPECT_FALSE(table.erase(std::int64_t{36}));
    EXPECT_EQ(slot_of(table, 68), 6u);
    // Erasure by iterator needs no second probe. The one after it passes an iterator obtained from
    // a const view, which the mutable table accepts as well.
    table.erase(table.find(std::int64_t{68}));
    counted_table_t const& readonly = table;
    table.erase(readonly.find(std::int64_t{4}));
    EXPECT_TRUE(table.empty());
    EXPECT_EQ(table.deleted_count(), 3u);
    EXPECT_EQ(lifetime_counts::live(), 0);
    // Starts again on a table holding only tombstones, then erases through the slot reference
    // while the probe that supplied it is still running.
    fill(table, {4});
    table.probe_to_find(std::int64_t{4},
                        [&](counted_table_t::slot_ref_t ref) { table.erase(ref); });
    EXPECT_TRUE(table.empty());
    EXPECT_TRUE(hash_table_is_valid(table));
}

// Upsert moves the element in exactly once and replaces by move-assignment;
// every element is destroyed once, whether by erase, clear or the table.
TEST_F(HashTable, ElementsAreDestroyedExactlyOnce) {
    {
        counted_table_t table;
        for (std::int64_t key = 0; key != 1000; ++key) {
            // A named element makes its moved-from state visible after the upsert. It stays alive
            // until the end of the iteration, so live elements are counted only after the loop.
            counted_t element(key);
            ASSERT_EQ(table.upsert(std::move(element)), status_t::success_k);
            EXPECT_TRUE(element.moved_from);
        }
        EXPECT_EQ(lifetime_counts::live(), 1000);
        for (std::int64_t key = 0; key < 1000; key += 3)
            ASSERT_TRUE(table.erase(key));
        EXPECT_EQ(lifetime_counts::live(), static_cast<long>(table.size()));
        // Mixes both paths: of the 500 even keys, 167 are multiples of 6 that were erased and are
        // inserted again, and the other 333 are replacements. A replacement must leave the live
        // count unchanged.
        for (std::int64_t key = 0; key < 1000; key += 2)
            ASSERT_EQ(table.upsert(counted_t(key)), status_t::success_k);
        EXPECT_EQ(lifetime_counts::live(), static_cast<long>(table.size()));
        table.clear();
        EXPECT_EQ(lifetime_counts::live(), 0);
        // Leaves 300 elements in the table at the end of the scope, so the destructor has elements
        // to destroy.
        fill(table, iota_keys(0, 300));
        EXPECT_EQ(lifetime_counts::live(), 300);
    }
    EXPECT_EQ(lifetime_counts::live(), 0);
}

/* ---- iteration and clearing --------------------------------------------- */

TEST_F(HashTable, IterationVisitsPopulatedSlotsInAscendingOrder) {
    counted_table_t table;
    ASSERT_EQ(table.reserve(48), counted_result_t::reallocated_k);
    ASSERT_EQ(table.slots_count(), 64u);
    // In 64 slots each of these keys sits in its home slot, so slot order equals key order and
    // differs from the order of insertion. Slots 31 and 32 lie on either side of the bucket
    // boundary.
    fill(table, {63, 32, 0, 31, 40});
    ASSERT_TRUE(table.erase(std::int64_t{40}));
    std::vector<std::int64_t> seen;
    for (counted_t const& element : table)
        seen.push_back(element.value);
    EXPECT_EQ(seen, (std::vector<std::int64_t>{0, 31, 32, 63}));

    auto it = table.begin();
    EXPECT_EQ(it.slot(), 0u);
    // Counts the slots from the current one to the end of the table, the current one included: 64
    // at slot 0 and 1 at slot 63.
    EXPECT_EQ(it.slots_remaining, 64u);
    // The postfix form returns a copy at the old position, while the iterator itself skips the
    // empty slots 1 to 30.
    auto before = it++;
    EXPECT_EQ(before.slot(), 0u);
    EXPECT_EQ(it.slot(), 31u);
    ++it;
    ++it;
    EXPECT_EQ(it.slot(), 63u);
    EXPECT_EQ(it.slots_remaining, 1u);
    ++it;
    EXPECT_TRUE(it == table.end());
    // A failed lookup and an exhausted walk yield equal iterators, which allows the usual
    // comparison with end.
    EXPECT_TRUE(it == table.find(std::int64_t{12345}));

    seen.clear();
    table.for_each([&](counted_table_t::slot_ref_t& ref) { seen.push_back(ref->value); });
    EXPECT_EQ(seen, (std::vector<std::int64_t>{0, 31, 32, 63}));
    seen.clear();
    counted_table_t const& readonly = table;
    std::vector<std::int64_t> const_seen;
    // The const table hands out a const slot reference, a type of its own, so this form needs its
    // own check.
    readonly.for_each(
        [&](counted_table_t::const_slot_ref_t& ref) { const_seen.push_back(ref->value); });
    EXPECT_EQ(const_seen, (std::vector<std::int64_t>{0, 31, 32, 63}));
    for (auto cit = readonly.cbegin(); cit != readonly.cend(); ++cit)
        seen.push_back(cit->value);
    EXPECT_EQ(seen, const_seen);

    // A walk that erases each slot it is given still visits each element once.
    seen.clear();
    table.for_each([&](counted_table_t::slot_ref_t& ref) {
        seen.push_back(ref->value);
        // Erasing leaves a tombstone and moves no other element, so the walk's position stays
        // valid. The value is recorded first because the element is gone afterwards.
        table.erase(ref);
    });
    EXPECT_EQ(seen, (std::vector<std::int64_t>{0, 31, 32, 63}));
    EXPECT_TRUE(table.empty());
    EXPECT_TRUE(hash_table_is_valid(table));
}

// The state before clearing holds 30 elements and 10 tombstones, so the test covers both kinds of
// slot being reset.
TEST_F(HashTable, ClearKeepsTheBlockAndForgetsTombstones) {
    counted_table_t table;
    fill(table, iota_keys(0, 40));
    ASSERT_EQ(table.slots_count(), 64u);
    for (std::int64_t key = 0; key != 10; ++key)
        ASSERT_TRUE(table.erase(key));
    long const blocks = allocation_control::live_blocks.load();
    table.clear();
    EXPECT_EQ(table.slots_count(), 64u);
    EXPECT_EQ(table.growth_threshold(), 48u);
    EXPECT_EQ(table.size(), 0u);
    EXPECT_EQ(table.deleted_count(), 0u);
    EXPECT_EQ(lifetime_counts::live(), 0);
    EXPECT_EQ(allocation_control::live_blocks.load(), blocks);
    for (std::size_t slot = 0; slot != 64; ++slot)
        ASSERT_EQ(state_at(table, slot), hash_slot_state_t::free_k);
    EXPECT_TRUE(hash_table_is_valid(table));
    // 48 keys are exactly what 64 slots allow. If the ten old tombstones still counted toward the
    // load, this would grow the table.
    fill(table, iota_keys(100, 48));
    EXPECT_EQ(table.slots_count(), 64u);
    EXPECT_TRUE(hash_table_is_valid(table));
}

/* ---- growth, moves ------------------------------------------------------- */

// After growth every element sits at the first free slot from its home in the
// new block, and no element was compared on the way.
TEST_F(HashTable, GrowthPlacesEachElementAtItsFirstFreeSlot) {
    counted_table_t table;
    std::vector<std::int64_t> keys;
    // The keys are 128 apart within a run, so 1, 257 and 513 share home slot 1 both in the 128
    // slots they are first placed in and in the 256 they move to.
    for (std::int64_t i = 0; i != 90; ++i)
        keys.push_back((i % 9) * 128 + i / 9); // nine runs of colliding keys
    fill(table, keys);
    for (std::int64_t key = 0; key < 90; key += 4)
        table.erase(keys[static_cast<std::size_t>(key)]);
    // The erased keys leave tombstones behind. They have no counterpart in the new block, which is
    // why the deleted count is zero afterwards.
    ASSERT_EQ(table.force_resize(hash_slots_count_t::exactly(256)),
              counted_result_t::reallocated_k);
    EXPECT_EQ(table.deleted_count(), 0u);
    EXPECT_TRUE(hash_table_is_valid(table));
    std::vector<bool> taken(256, false);
    // Walking the old order again reproduces the placement.
    for (counted_t const& element : table) {
        // Masking with 255 gives the home slot in 256 slots. The walk from there to the actual
        // slot must meet only populated slots, because a gap would mean that an earlier slot had
        // been free.
        std::size_t at = static_cast<std::size_t>(element.value) & 255;
        std::size_t const slot = slot_of(table, element.value);
        while (at != slot) {
            EXPECT_EQ(state_at(table, at), hash_slot_state_t::populated_k);
            at = (at + 1) & 255;
        }
        taken[slot] = true;
    }
    // Two elements reported at one slot would mark it only once and make this count smaller than
    // the size.
    EXPECT_EQ(static_cast<std::size_t>(std::count(taken.begin(), taken.end(), true)), table.size());
}

TEST_F(HashTable, MovesAndSwapsHandOverTheBlock) {
    counted_table_t first;
    fill(first, iota_keys(0, 30));
    // The block changes hands without touching elements, so the source is left with no block at
    // all, not with an empty one.
    counted_table_t second(std::move(first));
    EXPECT_EQ(first.slots_count(), 0u);
    EXPECT_EQ(first.size(), 0u);
    EXPECT_TRUE(hash_table_is_valid(first));
    EXPECT_EQ(second.size(), 30u);
    EXPECT_TRUE(hash_table_is_valid(second));

    counted_table_t third;
    fill(third, iota_keys(100, 5));
    // The five elements that the target held are destroyed by the assignment, which leaves the 30
    // moved ones alive.
    third = std::move(second);
    EXPECT_EQ(third.size(), 30u);
    EXPECT_EQ(lifetime_counts::live(), 30);
    // One side has no block, so the swap has to cope with a table that never allocated or gave its
    // block away.
    third.swap(first);
    EXPECT_EQ(first.size(), 30u);
    EXPECT_EQ(third.size(), 0u);
    EXPECT_TRUE(hash_table_is_valid(third));
    // A moved-from table is reusable.
    fill(second, iota_keys(7, 3));
    EXPECT_EQ(second.size(), 3u);

    // Moves the elements into a new block of the given size and leaves the source without one. The
    // three elements of the second table are still alive, which makes 33 in total.
    counted_table_t moved = first.move_to_new(hash_slots_count_t::exactly(128));
    EXPECT_EQ(first.slots_count(), 0u);
    EXPECT_EQ(moved.slots_count(), 128u);
    EXPECT_EQ(moved.size(), 30u);
    EXPECT_TRUE(hash_table_is_valid(first));
    EXPECT_TRUE(hash_table_is_valid(moved));
    EXPECT_EQ(lifetime_counts::live(), 33);
}

/* ---- churn --------------------------------------------------------------- */

// A bounded live set under steady insert-and-erase churn keeps a bounded
// block: when tombstones are at least as many as live elements, growth
// rebuilds at the same size instead of doubling.
TEST_F(HashTable, ChurnOverABoundedLiveSetKeepsMemoryBounded) {
    constexpr std::int64_t live_k = 100;
    std::int64_t const operations =
        static_cast<std::int64_t>(1'000'000 * tavrix_test::stress_scale());
    struct pattern_t {
        char const* name;
        bool reserve_first; // the versioned stores' "prepare one, then insert"
        std::int64_t stride;
    };
    // With a stride of 64 the keys share few homes: only 0, 64, 128 and 192 in a table of 256
    // slots. Long runs and reused tombstones are then common.
    for (pattern_t p :
         {pattern_t{"sliding window", false, 1}, pattern_t{"prepare then insert", true, 1},
          pattern_t{"colliding stride", false, 64}}) {
        SCOPED_TRACE(p.name);
        counted_table_t table;
        std::size_t largest = 0;
        for (std::int64_t i = 0; i != operations; ++i) {
            if (p.reserve_first) {
                // Asks for one slot before each insertion, so growth is decided in reserve_more
                // and must follow the same bound there.
                ASSERT_NE(table.reserve_more(1), counted_result_t::failed_k);
            }
            ASSERT_EQ(table.upsert(counted_t(i * p.stride)), status_t::success_k);
            // The new key goes in before the oldest one leaves, so 101 elements are briefly alive
            // and 100 remain after the step.
            if (i >= live_k) {
                ASSERT_TRUE(table.erase((i - live_k) * p.stride));
            }
            largest = std::max(largest, table.slots_count());
            // The validator looks at the whole table, so it runs only now and then to keep a
            // million steps affordable.
            if (i % 9973 == 0) {
                ASSERT_TRUE(hash_table_is_valid(table));
            }
        }
        EXPECT_EQ(table.size(), static_cast<std::size_t>(live_k));
        // In the sliding window, 256 slots reach their threshold of 192 with 100 elements and 92
        // tombstones, so the table still doubles. At 512 slots the threshold of 384 leaves 284
        // tombstones against 100 elements, and from then on the size is kept.
        EXPECT_LE(largest, 512u) << "memory grew with the number of operations";
        EXPECT_EQ(lifetime_counts::live(), live_k);
        EXPECT_TRUE(hash_table_is_valid(table));
    }
}

// When growth is due: the same size when tombstones dominate and the asked-for
// room then fits; otherwise the usual sizing, tombstones counted.
TEST_F(HashTable, GrowthRebuildsInPlaceOnlyWhenTombstonesDominate) {
    struct case_t {
        std::size_t live;
        std::size_t erased;
        std::size_t more; // reserve_more(more); 0: one upsert of a new key instead
        std::size_t slots_after;
        std::size_t deleted_after;
    };
    // All start in 32 slots, and all but the last are at the threshold. With 12 live and 12
    // erased, 12 more make 24 and fit after a rebuild at the same size. 13 more do not, so the
    // sizing counts 12 + 12 + 13 = 37 and takes 64 slots.
    for (case_t c :
         {case_t{23, 1, 0, 64, 0}, case_t{12, 12, 0, 32, 0}, case_t{11, 13, 0, 32, 0},
          case_t{13, 11, 0, 64, 0}, case_t{12, 12, 12, 32, 0}, case_t{12, 12, 13, 64, 0},
          case_t{0, 24, 0, 32, 0}, case_t{12, 12, 100, 256, 0}, case_t{12, 11, 1, 32, 10}}) {
        SCOPED_TRACE(::testing::Message()
                     << "live " << c.live << " erased " << c.erased << " more " << c.more);
        counted_table_t table;
        fill(table, iota_keys(0, c.live + c.erased));
        // Erases the highest keys, so the survivors are 0 to live - 1 and can be checked at the
        // end.
        for (std::size_t i = 0; i != c.erased; ++i)
            ASSERT_TRUE(table.erase(static_cast<std::int64_t>(c.live + i)));
        ASSERT_EQ(table.slots_count(), 32u);
        if (c.more == 0) {
            ASSERT_EQ(table.upsert(counted_t(1000)), status_t::success_k);
            EXPECT_EQ(table.size(), c.live + 1);
        } else {
            // In the last case the load of 23 leaves room for one more and no rebuild happens. Key
            // 1000 then homes at slot 8, passes the elements up to 11 and takes the tombstone at
            // 12, so 10 of the 11 remain.
            ASSERT_NE(table.reserve_more(c.more), counted_result_t::failed_k);
            std::size_t const slots = table.slots_count();
            fill(table, iota_keys(1000, c.more));
            EXPECT_EQ(table.slots_count(), slots) << "the reserved room did not hold";
        }
        EXPECT_EQ(table.slots_count(), c.slots_after);
        EXPECT_EQ(table.deleted_count(), c.deleted_after);
        EXPECT_TRUE(hash_table_is_valid(table));
        for (std::size_t i = 0; i != c.live; ++i)
            EXPECT_NE(slot_of(table, static_cast<std::int64_t>(i)), npos);
    }
}

/* ---- closing up a run ---------------------------------------------------- */

// A 128-slot version table, elements inserted and erased as listed, then the
// run of one key closed up: the tombstones of the run go, each live element of
// it moves to the first vacant slot from its home (which may be a tombstone
// before the run), and nothing else changes. A run longer than the budget is
// left exactly as it was.
TEST_F(HashTable, CompactRunDropsTheTombstonesOfOneRun) {
    using dated_list_t = std::vector<std::pair<std::int64_t, std::int64_t>>;
    // Both ends are included. The order matters where the list is used for insertion, since
    // versions with the same home take slots in that order.
    auto generations = [](std::int64_t key, std::int64_t first, std::int64_t last) {
        dated_list_t listed;
        for (std::int64_t generation = first; generation <= last; ++generation)
            listed.emplace_back(key, generation);
        return listed;
    };
    // Lists 1, 3, 5 and so on up to the last generation; with a last of 8 it ends at 7.
    auto odd_generations = [](std::int64_t key, std::int64_t last) {
        dated_list_t listed;
        for (std::int64_t generation = 1; generation <= last; generation += 2)
            listed.emplace_back(key, generation);
        return listed;
    };
    // The expected slots follow from the insertion order in 128 slots. Generations 1 to 40 of key
    // 5 fill slots 5 to 44, so a lone survivor at 44 returns to 5 and 39 tombstones go.
    struct case_t {
        char const* name;
        dated_list_t inserted; // in this order
        dated_list_t erased;
        std::int64_t key;
        // The run is measured in slots, elements and tombstones together: 40 in the long history,
        // so a budget of 40 is enough and 39 leaves everything in place.
        std::size_t budget;
        // Covers tombstones turned into free slots and those filled by a moved element, including
        // one that lies before the run.
        std::size_t dropped;
        // Key, generation and slot of elements afterwards.
        std::vector<std::tuple<std::int64_t, std::int64_t, std::size_t>> placed;
    };
    // Takes the first list by value because it is extended. The second list is inserted after the
    // first and therefore settles behind it where the homes collide.
    auto joined = [](dated_list_t a, dated_list_t const& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // In the case where an element follows the run up, key 4 holds slots 4 to 6, so the second and
    // third versions of key 3 land at 7 and 8. Once key 4's versions are erased, closing up its
    // run moves them to 4 and 5. Both still lie on the probe from their home at 3.
    std::vector<case_t> const cases = {
        {"a history pruned to its newest",
         generations(5, 1, 40),
         generations(5, 1, 39),
         5,
         160,
         39,
         {{5, 40, 5}}},
        {"a budget of exactly the run",
         generations(5, 1, 40),
         generations(5, 1, 39),
         5,
         40,
         39,
         {{5, 40, 5}}},
        {"a budget one short of the run",
         generations(5, 1, 40),
         generations(5, 1, 39),
         5,
         39,
         0,
         {{5, 40, 44}}},
        {"kept versions close up in slot order",
         generations(5, 1, 8),
         odd_generations(5, 8),
         5,
         32,
         4,
         {{5, 2, 5}, {5, 4, 6}, {5, 6, 7}, {5, 8, 8}}},
        // Key 3 homes before key 4 and runs past its versions.
        {"an element homed before the run follows it up",
         joined(generations(4, 1, 3), generations(3, 1, 3)),
         generations(4, 1, 3),
         4,
         32,
         3,
         {{3, 1, 3}, {3, 2, 4}, {3, 3, 5}}},
        // Key 2's second and third versions sit in key 3's run; the first
        // one's tombstone, before the run, takes the third.
        {"a tombstone before the run is taken",
         joined(generations(2, 1, 3), generations(3, 1, 1)),
         generations(2, 1, 2),
         3,
         32,
         2,
         {{2, 3, 2}, {3, 1, 3}}},
        // Key 4's kept version follows one of key 3's, homed before the run:
        // it takes back its erased version's slot, ahead of key 3's.
        {"the key's own element goes back first",
         joined(joined(generations(3, 1, 1), generations(4, 1, 1)),
                joined(generations(3, 2, 2), generations(4, 2, 2))),
         generations(4, 1, 1),
         4,
         32,
         1,
         {{4, 2, 4}, {3, 2, 5}}},
        {"a run that wraps past the last slot",
         generations(126, 1, 6),
         generations(126, 1, 5),
         126,
         32,
         5,
         {{126, 6, 126}}},
        {"a key whose home slot is free",
         generations(5, 1, 40),
         generations(5, 1, 39),
         100,
         160,
         0,
         {{5, 40, 44}}},
        {"an empty table", {}, {}, 5, 160, 0, {}},
    };
    for (case_t const& c : cases) {
        SCOPED_TRACE(c.name);
        version_table_t table;
        // The case without insertions keeps a table without a block, so compact_run is also called
        // with no storage to walk.
        if (!c.inserted.empty()) {
            ASSERT_EQ(table.reserve(90), version_result_t::reallocated_k);
            ASSERT_EQ(table.slots_count(), 128u);
        }
        for (auto [key, generation] : c.inserted)
            ASSERT_EQ(table.upsert(version_t{key, generation, counted_t(generation)}),
                      status_t::success_k);
        for (auto [key, generation] : c.erased)
            ASSERT_TRUE(table.erase(dated_t{key, generation}));
        std::size_t const size = table.size();
        std::size_t const deleted = table.deleted_count();
        long const allocations = allocation_control::total_allocations.load();
        // Refuses any allocation during the call, so the run has to be closed up inside the
        // existing block.
        allocation_control::fail_after(0);
        EXPECT_EQ(table.compact_run(c.key, c.budget), c.dropped);
        allocation_control::unlimited();
        EXPECT_EQ(allocation_control::total_allocations.load(), allocations);
        EXPECT_EQ(table.size(), size);
        // Tombstones outside the run still count, so the total may fall by exactly the number
        // reported as dropped.
        EXPECT_EQ(table.deleted_count(), deleted - c.dropped);
        EXPECT_TRUE(hash_table_is_valid(table));
        for (auto [key, generation, slot] : c.placed) {
            // The lookup checks two things at once: the element is in the expected slot, and it
            // can still be reached from its home after its neighbours moved.
            EXPECT_EQ(slot_of(table, dated_t{key, generation}), slot)
                << "key " << key << " generation " << generation;
            EXPECT_EQ(table.find(dated_t{key, generation})->payload.value, generation);
        }
        // A move within the table has to destroy the element at the old slot, otherwise the live
        // count would exceed the size.
        EXPECT_EQ(lifetime_counts::live(), static_cast<long>(size));
    }
}

/* ---- randomized differential test ------------------------------------- */

enum class keys_t { random_k, ascending_k, descending_k, clustered_k };

char const* name_of(keys_t keys) {
    switch (keys) {
    case keys_t::random_k:
        return "random";
    case keys_t::ascending_k:
        return "ascending";
    case keys_t::descending_k:
        return "descending";
    case keys_t::clustered_k:
        return "clustered";
    }
    // Reached only for a value outside the listed shapes.
    return "?";
}

// Fresh keys of one shape. Clustered keys share their low bits with many
// others, so they home in a handful of slots at both ends of any table and
// form long runs that wrap around the end.
class key_source_t {
  public:
    // Keeps a reference to the generator, which must outlive this object. Sharing it with the test
    // puts all random choices in one sequence.
    key_source_t(keys_t keys, std::mt19937_64& rng) : keys_(keys), rng_(rng) {}

    std::int64_t fresh() {
        switch (keys_) {
        case keys_t::random_k:
            // Uses all 64 bits, so about half of these keys are negative.
            return static_cast<std::int64_t>(rng_());
        case keys_t::ascending_k:
            // Steps by 1 to 3, which gives strictly rising keys with small gaps between them.
            return next_ += 1 + static_cast<std::int64_t>(rng_() % 3);
        case keys_t::descending_k:
            // Starts below zero and keeps falling, so the keys home from the last slot of the
            // table backwards.
            return next_ -= 1 + static_cast<std::int64_t>(rng_() % 3);
        case keys_t::clustered_k: {
            std::uint64_t const high = rng_() % 256;
            std::uint64_t const low = rng_() % 8;
            // Half of the keys have bits 3 to 23 set and home in the last eight slots of tables up
            // to 2^24 slots; the others home in the first eight. For example, 0xfffff8 | 5 homes
            // at slot 253 of 256. The high part lies above those bits and only keeps colliding
            // keys distinct, so there are 4096 keys in all and repeats do occur.
            std::uint64_t const bits = (rng_() & 1) ? (0xfffff8u | low) : low;
            return static_cast<std::int64_t>((high << 24) | bits);
        }
        }
        return 0;
    }

    // The live set is kept small where every key collides, since each probe
    // (and the validator) then walks one long run.
    std::size_t live_cap() const { return keys_ == keys_t::clustered_k ? 128 : 1000; }

  private:
    keys_t keys_;
    std::mt19937_64& rng_;
    std::int64_t next_ = 0;
};

// Lets one test body serve both element types. The primary template is only declared, so an
// element type without a specialization fails to compile.
template <typename E>
struct element_kind;
template <>
struct element_kind<counted_t> {
    // This element has no value apart from its key, so the second argument is dropped.
    // stored_value returns the key for the same reason, which keeps the reference map comparable
    // with value_of.
    static counted_t make(std::int64_t key, std::int64_t) { return counted_t(key); }
    static std::int64_t value_of(counted_t const& e) { return e.value; }
    static std::int64_t stored_value(std::int64_t key, std::int64_t) { return key; }
};
template <>
struct element_kind<mapping<std::int64_t, counted_t>> {
    using entry_t = mapping<std::int64_t, counted_t>;
    // Here the value is independent of the key, so an upsert that failed to replace the mapped
    // part would show up as a mismatch.
    static entry_t make(std::int64_t key, std::int64_t value) {
        return entry_t(std::int64_t{key}, counted_t(value));
    }
    static std::int64_t value_of(entry_t const& e) { return e.mapped.value; }
    static std::int64_t stored_value(std::int64_t, std::int64_t value) { return value; }
};

// Derives from the fixture so that the typed tests get the same counter resets and leak checks.
template <typename E>
class HashTableDifferential : public HashTable {};
using differential_elements_t = ::testing::Types<counted_t, mapping<std::int64_t, counted_t>>;
TYPED_TEST_SUITE(HashTableDifferential, differential_elements_t);

TYPED_TEST(HashTableDifferential, AgreesWithUnorderedMapAfterEveryStep) {
    using E = TypeParam;
    using kind = element_kind<E>;
    using table_type = table_t<E>;
    tavrix_test::seeded_rng_t seeded;
    // Refers into the seeded object above, which therefore has to live as long as the test body.
    std::mt19937_64& rng = *seeded;
    long const steps_per_shape = static_cast<long>(25'000 * tavrix_test::stress_scale());

    for (keys_t shape :
         {keys_t::random_k, keys_t::ascending_k, keys_t::descending_k, keys_t::clustered_k}) {
        SCOPED_TRACE(name_of(shape));
        key_source_t source(shape, rng);
        table_type table;
        std::unordered_map<std::int64_t, std::int64_t> reference;
        // Remembers keys that were inserted at some time, including those erased since. Drawing
        // from it produces hits as well as misses on keys that left a tombstone.
        std::vector<std::int64_t> known;
        auto some_key = [&] {
            // Reuses a known key three times out of four, since random 64-bit keys would otherwise
            // hardly ever be hit again.
            bool const reuse = !known.empty() && rng() % 4 != 0;
            return reuse ? known[rng() % known.size()] : source.fresh();
        };
        // Holds at most 4096 keys; beyond that a new key overwrites a random old one, so memory
        // stays bounded and recent keys remain likely choices.
        auto remember = [&](std::int64_t key) {
            if (known.size() < 4096)
                known.push_back(key);
            else
                known[rng() % known.size()] = key;
        };
        auto expect_lookup = [&](std::int64_t key) {
            auto it = table.find(key);
            auto ref = reference.find(key);
            // Presence is compared first, so the iterator is dereferenced only when both sides
            // hold the key. A failure here leaves the lambda, not the test.
            ASSERT_EQ(it != table.end(), ref != reference.end()) << "key " << key;
            if (ref != reference.end()) {
                ASSERT_EQ(key_of(*it), key);
                ASSERT_EQ(kind::value_of(*it), ref->second);
            }
        };

        for (long step = 0; step != steps_per_shape; ++step) {
            unsigned const roll = static_cast<unsigned>(rng() % 100);
            // At the cap the insertion branch is skipped and its rolls fall through to the erase
            // branch. The table then shrinks again instead of growing without limit.
            bool const full = table.size() >= source.live_cap();
            if (roll < 35 && !full) {
                std::int64_t const key = rng() % 2 ? source.fresh() : some_key();
                std::int64_t const value = static_cast<std::int64_t>(rng() % 1000);
                ASSERT_EQ(table.upsert(kind::make(key, value)), status_t::success_k);
                // Assigning through the index covers insertion and replacement, as upsert does.
                reference[key] = kind::stored_value(key, value);
                remember(key);
            } else if (roll < 60) {
                std::int64_t const key = some_key();
                // The reference answers with a count of 0 or 1, which has to match whether the
                // table found something to erase.
                ASSERT_EQ(table.erase(key), reference.erase(key) == 1) << "key " << key;
            } else if (roll < 65) {
                std::int64_t const key = some_key();
                auto it = table.find(key);
                if (it != table.end())
                    table.erase(it);
                // The iterator is compared with end after the erasure. That works because erasing
                // keeps the block and the iterator's position.
                ASSERT_EQ(it != table.end(), reference.erase(key) == 1);
            } else if (roll < 80) {
                expect_lookup(some_key());
            } else if (roll < 85) {
                std::int64_t const key = some_key();
                int visits = 0;
                table.probe_to_visit(key, [&](E& e) {
                    ++visits;
                    EXPECT_EQ(key_of(e), key);
                });
                // These tables treat equal keys as equal elements, so a visit reports at most one.
                ASSERT_EQ(visits, static_cast<int>(reference.count(key)));
            } else if (roll < 88) {
                std::int64_t const key = some_key();
                int found = 0;
                table_type const& readonly = table;
                readonly.probe_to_find(key, [&](typename table_type::const_slot_ref_t ref) {
                    ++found;
                    EXPECT_EQ(key_of(*ref), key);
                });
                ASSERT_EQ(found, static_cast<int>(reference.count(key)));
            } else if (roll < 91) {
                // Asks for 0 to 63 more, which may do nothing, rebuild at the same size or double
                // the table, depending on the tombstones present.
                ASSERT_NE(table.reserve_more(rng() % 64), table_type::reserve_result_t::failed_k);
            } else if (roll < 93) {
                // The request ranges from 0 to twice the size plus one, so it is often below what
                // the table already holds.
                ASSERT_NE(table.reserve(rng() % (2 * table.size() + 2)),
                          table_type::reserve_result_t::failed_k);
            } else if (roll < 95) {
                std::unordered_map<std::int64_t, std::int64_t> walked;
                for (E const& e : table)
                    ASSERT_TRUE(walked.emplace(key_of(e), kind::value_of(e)).second);
                ASSERT_EQ(walked, reference);
            } else if (roll < 96 && rng() % 64 == 0) {
                table.clear();
                reference.clear();
            } else if (roll < 97) {
                std::size_t const deleted = table.deleted_count();
                // Half of the calls have no effective limit; the others use a budget from 0 to
                // 255, so runs that are too long are met as well.
                std::size_t const dropped = table.compact_run(
                    some_key(), rng() % 2 == 0 ? SIZE_MAX : rng() % 256);
                ASSERT_EQ(table.deleted_count(), deleted - dropped);
            } else if (!full) {
                std::int64_t const key = some_key();
                ASSERT_EQ(table.upsert(kind::make(key, 7)), status_t::success_k);
                reference[key] = kind::stored_value(key, 7);
                remember(key);
            } else {
                // The cap was reached, so the table is not empty and begin refers to an element.
                // Removing the first one in slot order makes room. The key is copied before the
                // erasure destroys its element.
                std::int64_t const key = key_of(*table.begin());
                ASSERT_TRUE(table.erase(key));
                reference.erase(key);
            }
            // Checking after each step ties a broken structure to the operation that caused it.
            ASSERT_TRUE(hash_table_is_valid(table)) << "step " << step;
            ASSERT_EQ(table.size(), reference.size()) << "step " << step;
            // No element lives outside the table at this point, so the live count must equal the
            // size exactly.
            ASSERT_EQ(lifetime_counts::live(), static_cast<long>(table.size())) << "step " << step;
        }
        // A last pass looks up each expected key, which also proves that the elements are
        // reachable and not merely counted.
        for (auto const& [key, value] : reference)
            expect_lookup(key);
    }
}

/* ---- allocation failure --------------------------------------------------- */

using entry_t = map_table_t::element_t;

// Everything a refused operation must leave as it was: the block itself, the
// counts, every header word and every element in its slot.
struct image_t {
    // Compared by address, so a rebuild into another block is noticed even if its contents are the
    // same.
    std::byte const* memory;
    std::size_t slots;
    std::size_t threshold;
    std::size_t populated;
    std::size_t deleted;
    std::vector<std::uint64_t> headers;
    // Holds slot, key and mapped value in slot order.
    std::vector<std::tuple<std::size_t, std::int64_t, std::int64_t>> elements;
    bool operator==(image_t const&) const = default;
};

image_t image_of(map_table_t const& table) {
    auto const& storage = table.storage();
    // The values are matched to the fields by position, so the order here has to follow the
    // declaration.
    image_t image{storage.memory,
                  storage.slots_count,
                  storage.growth_threshold,
                  storage.populated_count,
                  storage.deleted_count,
                  {},
                  {}};
    // A table without a block has no buckets and no elements, so both loops run zero times and the
    // lists stay empty.
    for (std::size_t bucket = 0; bucket != storage.bucket_count(); ++bucket)
        image.headers.push_back(storage.headers[bucket].u64);
    for (auto it = table.begin(); it != table.end(); ++it)
        image.elements.emplace_back(it.slot(), it->key, it->mapped.value);
    return image;
}

struct sweep_case_t {
    char const* name;
    std::vector<std::int64_t> keys;   // inserted first
    std::vector<std::int64_t> erased; // then erased
    // Receives the prepared table and a spare element that it may move from.
    std::function<status_t(map_table_t&, entry_t&)> operation;
    bool consumes; // on success the element went into the table
    // The number of allocations the operation makes, hence the number of attempts that end in a
    // refusal. Zero states that it must work without allocating.
    long failing_points;
};

// Having enough room already and having made room both count as success; only a refusal becomes an
// error status.
status_t as_status(map_table_t::reserve_result_t result) {
    return result == map_table_t::reserve_result_t::failed_k ? status_t::out_of_memory_heap_k
                                                             : status_t::success_k;
}

TEST_F(HashTable, EveryRefusedAllocationLeavesTableAndElementIntact) {
    std::vector<std::int64_t> const keys24 = iota_keys(0, 24);
    // 3072 elements fill 4096 slots to the threshold, so one more insertion forces a growth that
    // has many elements to move.
    std::vector<std::int64_t> const keys3072 = iota_keys(0, 3072);
    // Erasing keys 12 to 23 leaves 12 elements and 12 tombstones in 32 slots, which makes the next
    // insertion rebuild at the same size.
    std::vector<std::int64_t> const half_of_24 = iota_keys(12, 12);
    // Keeps the table produced by move_to_new alive after the operation returns, so its elements
    // and block can still be counted.
    std::optional<map_table_t> moved_out;
    std::vector<sweep_case_t> cases = {
        {"first insertion",
         {},
         {},
         [](map_table_t& t, entry_t& e) { return t.upsert(std::move(e)); },
         true,
         1},
        {"growth by doubling",
         keys24,
         {},
         [](map_table_t& t, entry_t& e) { return t.upsert(std::move(e)); },
         true,
         1},
        {"growth of a large table",
         keys3072,
         {},
         [](map_table_t& t, entry_t& e) { return t.upsert(std::move(e)); },
         true,
         1},
        {"rebuild dropping tombstones", keys24, half_of_24,
         [](map_table_t& t, entry_t& e) { return t.upsert(std::move(e)); }, true, 1},
        {"first reservation",
         {},
         {},
         [](map_table_t& t, entry_t&) { return as_status(t.reserve(1000)); },
         false,
         1},
        {"reserve",
         keys24,
         {},
         [](map_table_t& t, entry_t&) { return as_status(t.reserve(1000)); },
         false,
         1},
        {"reserve_more", keys24, half_of_24,
         [](map_table_t& t, entry_t&) { return as_status(t.reserve_more(500)); }, false, 1},
        {"force_resize",
         keys24,
         {},
         [](map_table_t& t, entry_t&) {
             return as_status(t.force_resize(hash_slots_count_t::exactly(1024)));
         },
         false,
         1},
        {"move_to_new",
         keys24,
         {},
         [&](map_table_t& t, entry_t&) {
             // move_to_new returns a table and no status, so a result without a block is read as
             // the refusal.
             moved_out.emplace(t.move_to_new(hash_slots_count_t::exactly(128)));
             return moved_out->storage().is_allocated() ? status_t::success_k
                                                        : status_t::out_of_memory_heap_k;
         },
         false,
         1},
        {"replacement at the threshold",
         keys24,
         {},
         [](map_table_t& t, entry_t&) { return t.upsert(entry_t(std::int64_t{5}, counted_t(-5))); },
         false,
         0},
        {"insertion with room",
         iota_keys(0, 10),
         {},
         [](map_table_t& t, entry_t& e) { return t.upsert(std::move(e)); },
         true,
         0},
        {"emplace with room",
         iota_keys(0, 10),
         {},
         [](map_table_t& t, entry_t& e) {
             // The caller vouches for room and uniqueness here: ten elements occupy 32 slots, and
             // the spare key is not one of theirs.
             t.emplace(std::move(e), assume_reserved_t{}, assume_unique_t{});
             return status_t::success_k;
         },
         true,
         0},
        {"erase",
         keys24,
         {},
         [](map_table_t& t, entry_t&) {
             return t.erase(std::int64_t{3}) ? status_t::success_k : status_t::unknown_k;
         },
         false,
         0},
        {"clear",
         keys24,
         {},
         [](map_table_t& t, entry_t&) {
             t.clear();
             return status_t::success_k;
         },
         false,
         0},
        {"reserve within the threshold",
         keys24,
         {},
         [](map_table_t& t, entry_t&) { return as_status(t.reserve(24)); },
         false,
         0},
    };

    // Taken before the first case, so each attempt can be checked for having returned everything
    // it allocated.
    long const blocks_at_start = allocation_control::live_blocks.load();
    long const bytes_at_start = allocation_control::live_bytes.load();
    for (sweep_case_t const& c : cases) {
        SCOPED_TRACE(c.name);
        // Optionals let each attempt build a fresh table and element, and let the check destroy
        // them at a chosen moment.
        std::optional<map_table_t> table;
        std::optional<entry_t> element;
        image_t before{};
        long blocks_before = 0;
        long bytes_before = 0;
        // The first callback prepares the state and runs the operation with a limit of n
        // allocations; the second one judges the outcome. The result is the number of refusals
        // that were met.
        long const swept = tavrix_test::sweep_allocation_failures(
            [&](long n) {
                // Removes the limit of the previous attempt, which would otherwise hit the
                // preparation.
                allocation_control::unlimited();
                moved_out.reset();
                table.emplace();
                for (std::int64_t key : c.keys)
                    EXPECT_EQ(table->upsert(entry_t(std::int64_t{key}, counted_t(key * 10))),
                              status_t::success_k);
                for (std::int64_t key : c.erased)
                    EXPECT_TRUE(table->erase(key));
                element.emplace(std::int64_t{1'000'003}, counted_t(42));
                // The image and the counters are taken once the table and element are complete.
                // The limit is set last, so it applies to the operation alone.
                before = image_of(*table);
                blocks_before = allocation_control::live_blocks.load();
                bytes_before = allocation_control::live_bytes.load();
                allocation_control::fail_after(n);
                return c.operation(*table, *element);
            },
            [&](long n, status_t status) {
                SCOPED_TRACE(::testing::Message() << "allocation " << n << " refused");
                EXPECT_TRUE(hash_table_is_valid(*table));
                // Counts the elements in both tables, because move_to_new passes them from one to
                // the other on success.
                long const held =
                    static_cast<long>(table->size() + (moved_out ? moved_out->size() : 0));
                if (failed(status)) {
                    EXPECT_EQ(status, status_t::out_of_memory_heap_k);
                    EXPECT_TRUE(image_of(*table) == before)
                        << "a refused operation changed the table";
                    EXPECT_FALSE(element->mapped.moved_from)
                        << "a refused operation consumed the element";
                    EXPECT_EQ(element->mapped.value, 42);
                    EXPECT_EQ(allocation_control::live_blocks.load(), blocks_before);
                    EXPECT_EQ(allocation_control::live_bytes.load(), bytes_before);
                } else {
                    // A successful operation may add at most one block, the first one of an empty
                    // table. Growth gives back the old block in exchange for the new one.
                    EXPECT_LE(allocation_control::live_blocks.load(), blocks_before + 1);
                    if (c.consumes) {
                        EXPECT_TRUE(element->mapped.moved_from);
                        auto it = table->find(std::int64_t{1'000'003});
                        ASSERT_TRUE(it != table->end());
                        EXPECT_EQ(it->mapped.value, 42);
                    }
                }
                // The extra one is the spare element: even when moved from, it is an object that
                // still awaits its destructor.
                EXPECT_EQ(lifetime_counts::live(), held + 1)
                    << "elements created or destroyed twice";
                // The tables and the element outlive this callback, so they are released by hand
                // before the counters are compared with the starting values.
                moved_out.reset();
                table.reset();
                element.reset();
                EXPECT_EQ(lifetime_counts::live(), 0);
                EXPECT_EQ(allocation_control::live_blocks.load(), blocks_at_start)
                    << "a block leaked";
                EXPECT_EQ(allocation_control::live_bytes.load(), bytes_at_start) << "bytes leaked";
            });
        // An additional allocation inside an operation would raise this number, even if each
        // refusal were handled correctly.
        EXPECT_EQ(swept, c.failing_points) << "allocations made by the operation";
    }
}

} // namespace
