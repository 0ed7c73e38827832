// The growable vector: its growth rule, and that an exhausted allocator leaves
// the vector and the caller's value exactly as they were.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.hpp"
#include "tavrix/basic_vector.hpp"

namespace {

using namespace zephlon::tavrix;
using tavrix_test::allocation_control;
using tavrix_test::counted_t;
using tavrix_test::failing_allocator;
using tavrix_test::lifetime_counts;

using counted_vector_t = basic_vector<counted_t, failing_allocator<counted_t>>;

// Each test gets a fresh fixture, so the element counts start from zero and the block count from a
// snapshot. Tests that move or refuse elements rely on the checks in TearDown to catch a leak or
// double destruction their own assertions would not see.
class Vector : public ::testing::Test {
  protected:
    void SetUp() override {
        lifetime_counts::reset();
        blocks_before_ = allocation_control::live_blocks.load();
    }
    // Runs after the test body has returned, so its local vectors are already destroyed and both
    // counts must be back where they began. The limit is lifted first because a body may end with
    // fail_after(0) still in force, which would otherwise carry over into the next test.
    void TearDown() override {
        allocation_control::unlimited();
        EXPECT_EQ(lifetime_counts::live(), 0) << "an element leaked or was destroyed twice";
        EXPECT_EQ(allocation_control::live_blocks.load(), blocks_before_) << "a buffer leaked";
    }
    long blocks_before_ = 0;
};

TEST_F(Vector, GrowthTakesTheLargestOfNeededFourAndDouble) {
    counted_vector_t vector;
    std::vector<std::size_t> capacities;
    for (int i = 0; i != 17; ++i) {
        ASSERT_EQ(vector.push_back(counted_t(i)), status_t::success_k);
        capacities.push_back(vector.capacity());
    }
    // Capacity is recorded after each append. The first needs 1 and gets the minimum of 4; the
    // fifth needs 5 and doubles 4 to 8; the ninth gives 16 and the seventeenth 32. In between, no
    // append changes it.
    std::vector<std::size_t> const expected_capacities{4, 4, 4, 4, 8, 8, 8, 8, 16, 16, 16, 16, 16, 16, 16, 16, 32};
    EXPECT_EQ(capacities, expected_capacities);
    for (int i = 0; i != 17; ++i)
        EXPECT_EQ(vector[static_cast<std::size_t>(i)].value, i);
}

TEST_F(Vector, ReserveSizing) {
    // Each row applies the same rule to reserve. From 4, asking for 5 gives 8, since doubling
    // beats the request; from 8, asking for 100 gives exactly 100. A request already covered,
    // including 0, neither grows nor shrinks.
    struct row {
        std::size_t start_capacity, request, expected_capacity;
    } const rows[] = {
        {0, 0, 0}, {0, 3, 4}, {0, 1, 4}, {0, 4, 4}, {0, 9, 9}, {4, 5, 8}, {8, 100, 100}, {8, 8, 8}, {16, 0, 16},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(testing::Message() << r.start_capacity << " reserve " << r.request);
        counted_vector_t vector;
        ASSERT_EQ(vector.reserve(r.start_capacity), status_t::success_k);
        // Start capacities must be 0 or at least 4: from an empty vector a start of 3 would be
        // raised to 4 and stop the test here.
        ASSERT_EQ(vector.capacity(), r.start_capacity);
        long const allocations = allocation_control::total_allocations.load();
        ASSERT_EQ(vector.reserve(r.request), status_t::success_k);
        EXPECT_EQ(vector.capacity(), r.expected_capacity);
        bool const grew = r.expected_capacity != r.start_capacity;
        // Growing takes a single allocation, and a request already covered takes none.
        EXPECT_EQ(allocation_control::total_allocations.load() - allocations, grew ? 1 : 0);
        EXPECT_EQ(vector.data() == nullptr, vector.capacity() == 0);
    }
}

TEST_F(Vector, MakeReservesExactlyOrFour) {
    auto empty = counted_vector_t::make(0);
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->capacity(), 0u);
    EXPECT_EQ(empty->data(), nullptr);
    EXPECT_EQ(counted_vector_t::make(2)->capacity(), 4u);
    EXPECT_EQ(counted_vector_t::make(37)->capacity(), 37u);
    // Stays in force until TearDown. A failed first allocation must come back as a status in the
    // result, not as an empty vector.
    allocation_control::fail_after(0);
    EXPECT_EQ(counted_vector_t::make(8).status(), status_t::out_of_memory_heap_k);
}

TEST_F(Vector, OversizedRequestIsRefusedUnchanged) {
    counted_vector_t vector;
    ASSERT_EQ(vector.push_back(counted_t(1)), status_t::success_k);
    // The smallest element count whose byte size no longer fits in size_t. With 8-byte elements
    // and a 64-bit size_t, 2^61 * 8 would wrap to 0, so an unchecked multiplication would ask for
    // a tiny block and appear to succeed.
    EXPECT_EQ(vector.reserve(SIZE_MAX / sizeof(counted_t) + 1), status_t::out_of_memory_heap_k);
    EXPECT_EQ(vector.reserve(SIZE_MAX), status_t::out_of_memory_heap_k);
    EXPECT_EQ(vector.size(), 1u);
    EXPECT_EQ(vector.capacity(), 4u);
    EXPECT_EQ(vector[0].value, 1);
}

TEST_F(Vector, ExhaustedAllocatorLeavesVectorAndValueUntouched) {
    // Each fill leaves the vector exactly full, so the next append must grow.
    for (int fill : {0, 4, 8, 16}) {
        SCOPED_TRACE(fill);
        counted_vector_t vector;
        for (int i = 0; i != fill; ++i)
            ASSERT_EQ(vector.push_back(counted_t(i)), status_t::success_k);
        ASSERT_EQ(vector.size(), vector.capacity());
        std::size_t const capacity = vector.capacity();
        counted_t const* const buffer = vector.data();

        // Set only after the fill, whose own growth needs memory.
        allocation_control::fail_after(0);
        // A named object rather than a temporary, so its state can be inspected after the refusal.
        // std::move is only a cast: the value stays intact provided push_back obtains the new
        // buffer before constructing from it.
        counted_t value(99);
        EXPECT_EQ(vector.push_back(std::move(value)), status_t::out_of_memory_heap_k);
        allocation_control::unlimited();

        EXPECT_EQ(vector.size(), static_cast<std::size_t>(fill));
        EXPECT_EQ(vector.capacity(), capacity);
        EXPECT_EQ(vector.data(), buffer);
        EXPECT_FALSE(value.moved_from) << "a refused value stays with the caller";
        EXPECT_EQ(value.value, 99);
        for (int i = 0; i != fill; ++i)
            EXPECT_EQ(vector[static_cast<std::size_t>(i)].value, i);
        // With memory available again, the same value goes in, so a refusal can simply be retried.
        EXPECT_EQ(vector.push_back(std::move(value)), status_t::success_k);
        EXPECT_EQ(vector.back().value, 99);
    }
}

TEST_F(Vector, SweptAllocationFailuresNeverLoseElements) {
    counted_vector_t vector;
    // Counts successful appends only and lives outside both callbacks with the vector, so it gives
    // the expected size and, as values are appended in order, the expected value at each index.
    int next = 0;
    long const swept = tavrix_test::sweep_allocation_failures(
        [&](long) {
            status_t status = status_t::success_k;
            // Stops at the first refusal, so the status returned is that of the failed append.
            // Starting from empty, 40 appends grow the buffer five times, to 4, 8, 16, 32 and 64.
            for (int i = 0; i != 40 && succeeded(status); ++i) {
                status = vector.push_back(counted_t(next));
                if (succeeded(status))
                    ++next;
            }
            return status;
        },
        [&](long, status_t status) {
            EXPECT_TRUE(status == status_t::success_k || status == status_t::out_of_memory_heap_k);
            ASSERT_EQ(vector.size(), static_cast<std::size_t>(next));
            for (int i = 0; i != next; ++i)
                ASSERT_EQ(vector[static_cast<std::size_t>(i)].value, i);
        });
    EXPECT_GT(swept, 0);
}

TEST_F(Vector, ClearKeepsTheBuffer) {
    counted_vector_t vector;
    ASSERT_EQ(vector.reserve(16), status_t::success_k);
    for (int i = 0; i != 10; ++i)
        ASSERT_EQ(vector.push_back(counted_t(i)), status_t::success_k);
    vector.clear();
    EXPECT_EQ(vector.size(), 0u);
    EXPECT_TRUE(vector.empty());
    EXPECT_EQ(vector.capacity(), 16u);
    // The vector is still in scope, so it is clear, not the destructor, that must have destroyed
    // the ten elements.
    EXPECT_EQ(lifetime_counts::live(), 0);
}

TEST_F(Vector, MovesHandOverTheBuffer) {
    counted_vector_t source;
    for (int i = 0; i != 5; ++i)
        ASSERT_EQ(source.push_back(counted_t(i)), status_t::success_k);
    // Finding this same address in the target shows that the buffer itself changed hands, with no
    // element copied into a new one.
    counted_t const* const buffer = source.data();

    counted_vector_t target(std::move(source));
    EXPECT_EQ(target.data(), buffer);
    EXPECT_EQ(target.size(), 5u);
    EXPECT_EQ(source.data(), nullptr);
    EXPECT_EQ(source.size(), 0u);
    EXPECT_EQ(source.capacity(), 0u);

    // The moved-from vector is reusable.
    ASSERT_EQ(source.push_back(counted_t(42)), status_t::success_k);

    // Moving into a non-empty vector destroys and frees what it held.
    counted_vector_t occupied;
    for (int i = 0; i != 9; ++i)
        ASSERT_EQ(occupied.push_back(counted_t(100 + i)), status_t::success_k);
    occupied = std::move(target);
    EXPECT_EQ(occupied.size(), 5u);
    EXPECT_EQ(occupied[4].value, 4);
    // The five came from target, and the sixth is the 42 appended to source. The nine that
    // occupied held are gone, and target holds none after the move.
    EXPECT_EQ(lifetime_counts::live(), 6) << "five moved elements and the reused one";
}

TEST_F(Vector, AssumeReservedAppendsWithoutGrowing) {
    counted_vector_t vector;
    // Asking for 3 yields 4, so exactly four tagged appends fit; a fifth would have no reserved
    // room.
    ASSERT_EQ(vector.reserve(3), status_t::success_k);
    long const allocations = allocation_control::total_allocations.load();
    for (int i = 0; i != 4; ++i)
        EXPECT_EQ(vector.push_back(assume_reserved_t{}, counted_t(i)), status_t::success_k);
    EXPECT_EQ(allocation_control::total_allocations.load(), allocations);
    EXPECT_EQ(vector.size(), 4u);
}

TEST(DefaultAllocator, AnswersNullInsteadOfThrowing) {
    default_allocator<std::uint64_t> allocator;
    // At 8 bytes an element this is about twice SIZE_MAX, so the byte size overflows and must be
    // caught before memory is requested.
    EXPECT_EQ(allocator.allocate(SIZE_MAX / 4), nullptr);
    std::uint64_t* block = allocator.allocate(8);
    ASSERT_NE(block, nullptr);
    allocator.deallocate(block, 8);
    basic_vector<std::uint64_t> vector;
    // Here the byte size is about half of SIZE_MAX and does not overflow, so an overflow check
    // alone would let it through. The refusal must still arrive as a status and leave the vector
    // without a buffer.
    EXPECT_EQ(vector.reserve(SIZE_MAX / 16), status_t::out_of_memory_heap_k);
    EXPECT_EQ(vector.capacity(), 0u);
}

} // namespace
