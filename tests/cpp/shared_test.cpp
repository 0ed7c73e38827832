// The shared vocabulary: statuses, expected results, sizing and atomic
// helpers, the spin lock's single-threaded states and the mapping pair.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "support/test_support.hpp"
#include "tavrix/shared.hpp"

namespace {

using namespace zephlon::tavrix;
using tavrix_test::counted_t;
using tavrix_test::lifetime_counts;

// Checks the small shared building blocks one at a time, in a single thread, mostly through tables
// of inputs and expected answers. The tests of expected and mapping use counted_t, whose
// constructions, moves, copies and destructions are tallied in static counters. Those counters are
// shared between tests, so they are reset before use and must show no live object at the end.
struct status_row {
    status_t status;
    std::int32_t value;
    char const* name;
};

// Pins each number as well as each name, so renumbering an enumerator fails here.
TEST(Status, EveryEnumeratorHasItsValueAndName) {
    status_row const rows[] = {
        {status_t::success_k, 0, "success_k"},
        {status_t::unknown_k, -1, "unknown_k"},
        {status_t::consistency_k, -2, "consistency_k"},
        {status_t::write_conflict_k, -3, "write_conflict_k"},
        {status_t::read_conflict_k, -4, "read_conflict_k"},
        {status_t::phantom_conflict_k, -5, "phantom_conflict_k"},
        {status_t::operation_not_permitted_k, 1, "operation_not_permitted_k"},
        {status_t::key_not_found_k, 2, "key_not_found_k"},
        {status_t::operation_would_block_k, 11, "operation_would_block_k"},
        {status_t::out_of_memory_heap_k, 12, "out_of_memory_heap_k"},
        {status_t::key_already_exists_k, 17, "key_already_exists_k"},
        {status_t::invalid_argument_k, 22, "invalid_argument_k"},
        {status_t::capacity_exhausted_k, 28, "capacity_exhausted_k"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(static_cast<std::int32_t>(row.status), row.value);
        EXPECT_STREQ(name_of(row.status), row.name);
        // Only zero is success. Negative and positive values both count as failures.
        EXPECT_EQ(succeeded(row.status), row.value == 0);
        EXPECT_EQ(failed(row.status), row.value != 0);
    }
    static_assert(sizeof(status_t) == 4);
}

// The values sit in gaps or just past a known one, such as 3 after 2, 13 after 12 and -6 below -5,
// plus both ends of the 32-bit range.
TEST(Status, UnknownValuesAreUnrecognized) {
    for (std::int32_t value : {5, 100, -6, 3, 13, 29, INT32_MIN, INT32_MAX})
        EXPECT_STREQ(name_of(static_cast<status_t>(value)), "unrecognized") << value;
}

TEST(Status, FirstFailureKeepsTheEarliestFailure) {
    struct row {
        status_t first, second, expected;
    } const rows[] = {
        {status_t::success_k, status_t::write_conflict_k, status_t::write_conflict_k},
        {status_t::key_not_found_k, status_t::write_conflict_k, status_t::key_not_found_k},
        {status_t::success_k, status_t::success_k, status_t::success_k},
        {status_t::out_of_memory_heap_k, status_t::success_k, status_t::out_of_memory_heap_k},
    };
    for (auto const& r : rows)
        EXPECT_EQ(first_failure(r.first, r.second), r.expected);

    // The running status goes in as the first argument, which is what keeps the earliest failure:
    // read_conflict_k arrives second, and neither the later success nor phantom_conflict_k
    // replaces it.
    status_t folded = status_t::success_k;
    for (status_t step : {status_t::success_k, status_t::read_conflict_k, status_t::success_k,
                          status_t::phantom_conflict_k})
        folded = first_failure(folded, step);
    EXPECT_EQ(folded, status_t::read_conflict_k);
}

class ExpectedLifetimes : public ::testing::Test {
  protected:
    void SetUp() override { lifetime_counts::reset(); }
    // Runs after the test body's locals are gone, so each test gets the leak check without asking
    // for it.
    void TearDown() override { EXPECT_EQ(lifetime_counts::live(), 0) << "a value leaked or was destroyed twice"; }
};

TEST_F(ExpectedLifetimes, ValueWithSuccessIsHeldAndDestroyedOnce) {
    {
        expected<counted_t> result(counted_t(7));
        ASSERT_TRUE(result.has_value());
        EXPECT_TRUE(static_cast<bool>(result));
        EXPECT_FALSE(result.failed());
        EXPECT_EQ(result->value, 7);
        EXPECT_EQ((*result).value, 7);
        EXPECT_EQ(result.status(), status_t::success_k);
    }
    // The inner scope has ended, so the temporary and the held value are both destroyed by now.
    // Copies are left out of the sum, because taking in a temporary should need only moves.
    EXPECT_EQ(lifetime_counts::destroyed, lifetime_counts::constructed + lifetime_counts::moved);
}

TEST_F(ExpectedLifetimes, ValueWithFailureIsIgnored) {
    counted_t value(3);
    // Taken after value is built, so any later move or copy shows up as a difference.
    long const before = lifetime_counts::moved + lifetime_counts::copied;
    {
        // std::move is only a cast; nothing leaves value unless the constructor takes it. With a
        // failure status it does not, so value can still be used on the next line.
        expected<counted_t> moved_in(std::move(value), status_t::out_of_memory_heap_k);
        expected<counted_t> copied_in(value, status_t::key_not_found_k);
        EXPECT_FALSE(moved_in.has_value());
        EXPECT_EQ(moved_in.status(), status_t::out_of_memory_heap_k);
        EXPECT_EQ(copied_in.status(), status_t::key_not_found_k);
    }
    EXPECT_EQ(lifetime_counts::moved + lifetime_counts::copied, before) << "nothing may be constructed";
    EXPECT_FALSE(value.moved_from) << "a refused value stays with its owner";
}

TEST_F(ExpectedLifetimes, StatusAloneNeverClaimsSuccess) {
    expected<counted_t> from_failure(status_t::write_conflict_k);
    EXPECT_EQ(from_failure.status(), status_t::write_conflict_k);
    // Success without a value would let a caller read something that is not there, so it is turned
    // into unknown_k.
    expected<counted_t> from_success(status_t::success_k);
    EXPECT_FALSE(from_success.has_value());
    EXPECT_EQ(from_success.status(), status_t::unknown_k);
    expected<counted_t> defaulted;
    EXPECT_FALSE(defaulted.has_value());
}

TEST_F(ExpectedLifetimes, MoveConstructionAndAssignment) {
    expected<counted_t> source(counted_t(1));
    expected<counted_t> target(std::move(source));
    EXPECT_EQ(target->value, 1);
    EXPECT_TRUE(source.has_value()) << "the source keeps its status and a moved-from value";
    EXPECT_TRUE(source->moved_from);

    expected<counted_t> other(counted_t(2));
    // The assignments cover a value replaced by a value, then a value replaced by a failure, then
    // a failure replaced by a value. A held value must be destroyed exactly once along the way,
    // which the fixture's live count checks.
    target = std::move(other);
    EXPECT_EQ(target->value, 2);

    expected<counted_t> failing(status_t::out_of_memory_heap_k);
    target = std::move(failing);
    EXPECT_FALSE(target.has_value());
    EXPECT_EQ(target.status(), status_t::out_of_memory_heap_k);

    expected<counted_t> holding(counted_t(3));
    target = std::move(holding);
    EXPECT_EQ(target->value, 3);
}

TEST_F(ExpectedLifetimes, SelfMoveChangesNothing) {
    expected<counted_t> result(counted_t(9));
    // The alias makes this a self-move without writing it directly, which compilers can warn
    // about.
    auto& alias = result;
    result = std::move(alias);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->value, 9);
    EXPECT_FALSE(result->moved_from);
}

TEST_F(ExpectedLifetimes, RvalueDereferenceMovesTheValueOut) {
    expected<counted_t> result(counted_t(4));
    // The rvalue form of the dereference hands out a movable reference. The result still holds its
    // object afterwards, now marked as moved from.
    counted_t taken = *std::move(result);
    EXPECT_EQ(taken.value, 4);
    EXPECT_TRUE(result->moved_from);
}

// bits_to_hold gives the width of n itself: 31 fits in 5 bits and 32 needs 6. roundup_to_pow2
// leaves powers of two alone, takes 33 to 64, and takes 0 to 1. The last row needs a 64-bit
// size_t.
TEST(Sizing, BitsAndPowersOfTwo) {
    struct row {
        std::size_t n, bits, pow2;
    } const rows[] = {
        {0, 0, 1},   {1, 1, 1},   {2, 2, 2},   {3, 2, 4},     {4, 3, 4},         {5, 3, 8},
        {7, 3, 8},   {8, 4, 8},   {31, 5, 32}, {32, 6, 32},   {33, 6, 64},       {100, 7, 128},
        {std::size_t{1} << 62, 63, std::size_t{1} << 62},
    };
    for (auto const& r : rows) {
        EXPECT_EQ(bits_to_hold(r.n), r.bits) << r.n;
        EXPECT_EQ(roundup_to_pow2(r.n), r.pow2) << r.n;
    }
    EXPECT_EQ(larger_of(3, 5), 5);
    EXPECT_EQ(smaller_of(3, 5), 3);
}

TEST(Atomics, RelaxedHelpersOnPlainFields) {
    std::int64_t field = 7;
    // Both helpers return the value after the change: 7 + 1 is 8, then 8 - 3 is 5.
    EXPECT_EQ(atomic_add_fetch(field, std::int64_t{1}), 8);
    EXPECT_EQ(field, 8);
    EXPECT_EQ(atomic_sub_fetch(field, std::int64_t{3}), 5);
    atomic_store(field, std::int64_t{42});
    EXPECT_EQ(atomic_load(field), 42);
    std::uint64_t count = 0;
    // The wait blocks only while the field equals the given value. Passing 0 here would hang, as
    // no other thread exists to change it.
    atomic_wait(count, std::uint64_t{1}); // already differs: returns at once
    atomic_notify_all(count);
}

TEST(SpinLock, UncontendedWordStates) {
    spin_shared_mutex_t lock;
    EXPECT_EQ(lock.state(), 0u);
    lock.lock();
    EXPECT_EQ(lock.state(), spin_shared_mutex_t::writer_held_k);
    // Only the try forms are used against a held lock; a blocking call would never return in a
    // single thread.
    EXPECT_FALSE(lock.try_lock());
    EXPECT_FALSE(lock.try_lock_shared());
    lock.unlock();
    EXPECT_EQ(lock.state(), 0u);
    {
        shared_lock<spin_shared_mutex_t> first(lock);
        shared_lock<spin_shared_mutex_t> second(lock);
        // Without a writer, the state word is the number of shared holders.
        EXPECT_EQ(lock.state(), 2u);
        EXPECT_FALSE(lock.try_lock());
    }
    EXPECT_EQ(lock.state(), 0u);
    {
        unique_lock<spin_shared_mutex_t> guard(lock);
        EXPECT_EQ(lock.state(), spin_shared_mutex_t::writer_held_k);
    }
    EXPECT_EQ(lock.state(), 0u);
}

// A value type whose copy can fail, as text and bytes keys can.
struct fragile_t {
    int value = 0;
    // Makes copy fail on demand, so each member of a mapping can be made to fail separately.
    bool fail_copy = false;
    expected<fragile_t> copy() const noexcept {
        if (fail_copy)
            return status_t::out_of_memory_heap_k;
        return fragile_t{value, false};
    }
};

TEST(Mapping, ConstructionCopyAndMove) {
    // This test has no fixture, so it resets the counters itself and checks them after the inner
    // scope has destroyed every pair.
    lifetime_counts::reset();
    {
        mapping<counted_t, counted_t> pair(counted_t(1), counted_t(2));
        EXPECT_EQ(pair.key.value, 1);
        EXPECT_EQ(pair.mapped.value, 2);

        mapping<counted_t, counted_t> key_only(counted_t(5));
        EXPECT_EQ(key_only.mapped.value, 0) << "a key alone gets a default mapped value";

        mapping<counted_t, counted_t> moved(std::move(pair));
        EXPECT_TRUE(pair.key.moved_from);
        EXPECT_TRUE(pair.mapped.moved_from);
        EXPECT_EQ(moved.key.value, 1);

        mapping<counted_t, counted_t> copied = moved;
        EXPECT_EQ(copied.mapped.value, 2);
        EXPECT_FALSE(moved.key.moved_from);

        // Unlike the copy constructor above, copy() returns an expected, so a member that fails to
        // copy can be reported.
        expected<mapping<counted_t, counted_t>> deep = moved.copy();
        ASSERT_TRUE(deep.has_value());
        EXPECT_EQ(deep->key.value, 1);
        EXPECT_EQ(deep->mapped.value, 2);
    }
    EXPECT_EQ(lifetime_counts::live(), 0);
}

TEST(Mapping, CopyReportsTheFirstFailingMember) {
    // The key copies and the mapped value fails; the next pair is the other way round. Either
    // failure must come back as the status of the whole copy.
    mapping<fragile_t, fragile_t> failing_value(fragile_t{1, false}, fragile_t{2, true});
    EXPECT_EQ(failing_value.copy().status(), status_t::out_of_memory_heap_k);
    mapping<fragile_t, fragile_t> failing_key(fragile_t{1, true}, fragile_t{2, false});
    EXPECT_EQ(failing_key.copy().status(), status_t::out_of_memory_heap_k);
    mapping<fragile_t, fragile_t> fine(fragile_t{1, false}, fragile_t{2, false});
    auto copy = fine.copy();
    ASSERT_TRUE(copy.has_value());
    EXPECT_EQ(copy->mapped.value, 2);
    // Addresses are compared, so the helper must return a reference to the key inside the mapping,
    // or to the argument itself when it is not a mapping. A copy would fail both checks.
    EXPECT_EQ(&mapping_key_or_itself(fine), &fine.key);
    int plain = 3;
    EXPECT_EQ(&mapping_key_or_itself(plain), &plain);
}

} // namespace
