// Collections given an allocator that throws instead of answering null (the
// standard allocator, or one of the test's own that throws on a refused
// budget): a growth that cannot be had comes back as `out_of_memory_heap_k`,
// the collection is left as it was and usable, and nothing leaks. Without the
// core's allocation helper the exception would meet a `noexcept` function
// and end the process.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>

#include <gtest/gtest.h>

#include "support/store_kinds.hpp"
#include "support/test_support.hpp"
#include "tavrix/basic_avl_tree.hpp"
#include "tavrix/basic_hash_table.hpp"
#include "tavrix/basic_vector.hpp"
#include "tavrix/monotonic_store.hpp"

namespace {

using namespace zephlon::tavrix;
using namespace tavrix_test;

// Draws on the same budget as `failing_allocator`, but says no by throwing.
template <typename T>
struct throwing_allocator {
    using value_type = T;

    throwing_allocator() noexcept = default;
    template <typename U>
    throwing_allocator(throwing_allocator<U> const&) noexcept {}

    T* allocate(std::size_t count) {
        if (count > SIZE_MAX / sizeof(T) || !allocation_control::admit())
            throw std::bad_alloc();
        T* block = failing_allocator<T>().allocate(count);
        if (!block)
            throw std::bad_alloc();
        return block;
    }

    void deallocate(T* pointer, std::size_t count) noexcept {
        failing_allocator<T>().deallocate(pointer, count);
    }

    friend bool operator==(throwing_allocator, throwing_allocator) noexcept { return true; }
};

TEST(ThrowingAllocator, TheHelperTurnsAThrowIntoNull) {
    std::allocator<int> standard;
    EXPECT_EQ(allocate_or_null(standard, SIZE_MAX / sizeof(int)), nullptr);
    int* one = allocate_or_null(standard, 1);
    ASSERT_NE(one, nullptr);
    standard.deallocate(one, 1);

    unlimited_allocation_scope lifted;
    throwing_allocator<int> throwing;
    allocation_control::fail_after(0);
    EXPECT_EQ(allocate_or_null(throwing, 1), nullptr);
}

TEST(ThrowingAllocator, AnImpossibleReserveOnAStandardVectorIsAStatus) {
    basic_vector<int, std::allocator<int>> vector;
    ASSERT_EQ(vector.push_back(7), status_t::success_k);
    std::size_t const capacity = vector.capacity();
    EXPECT_EQ(vector.reserve(SIZE_MAX / sizeof(int)), status_t::out_of_memory_heap_k);
    EXPECT_EQ(vector.capacity(), capacity);
    ASSERT_EQ(vector.size(), 1u);
    EXPECT_EQ(vector[0], 7);
    EXPECT_EQ(vector.push_back(8), status_t::success_k);
}

TEST(ThrowingAllocator, AnImpossibleReserveOnAStandardHashTableIsAStatus) {
    basic_hash_table<std::int64_t, int_hash_t, int_equal_t, std::allocator<std::byte>> table;
    ASSERT_EQ(table.upsert(std::int64_t{1}), status_t::success_k);
    // 2^60 slots of eight bytes and more: addressable, so the request reaches
    // the allocator, but above half the address space, which the standard
    // allocator refuses (by throwing) before asking the heap.
    std::size_t const huge = std::size_t{1} << 59;
    EXPECT_EQ(table.reserve(huge), decltype(table)::reserve_result_t::failed_k);
    EXPECT_NE(table.find(std::int64_t{1}), table.end());
    EXPECT_EQ(table.upsert(std::int64_t{2}), status_t::success_k);
}

// Every allocation of a fill refused in turn, by throwing: each refusal is
// reported, the collection keeps exactly what it held before the refused
// write, and every block comes back.
template <typename Fill>
void sweep_throwing(Fill&& fill) {
    unlimited_allocation_scope lifted;
    long const baseline = allocation_control::live_blocks.load();
    long const swept = sweep_allocation_failures(fill, [&](long n, status_t status) {
        EXPECT_TRUE(status == status_t::success_k || status == status_t::out_of_memory_heap_k)
            << name_of(status) << " at failure point " << n;
    });
    EXPECT_GT(swept, 0);
    EXPECT_EQ(allocation_control::live_blocks.load(), baseline);
}

TEST(ThrowingAllocator, EveryCollectionReportsARefusedGrowth) {
    constexpr std::int64_t count = 40;
    using vector_t = basic_vector<std::int64_t, throwing_allocator<std::int64_t>>;
    using table_t =
        basic_hash_table<std::int64_t, int_hash_t, int_equal_t, throwing_allocator<std::byte>>;
    using tree_t = basic_avl_tree<std::int64_t, int_less_t, throwing_allocator<std::int64_t>>;
    using store_t =
        monotonic_store<basic_avl_tree<int_entry_t, int_less_t, throwing_allocator<int_entry_t>>>;

    {
        SCOPED_TRACE("vector");
        sweep_throwing([](long) {
            vector_t vector;
            for (std::int64_t i = 0; i != count; ++i) {
                status_t const status = vector.push_back(std::int64_t{i});
                if (failed(status)) {
                    EXPECT_EQ(vector.size(), static_cast<std::size_t>(i));
                    return status;
                }
            }
            return status_t::success_k;
        });
    }
    {
        SCOPED_TRACE("hash table");
        sweep_throwing([](long) {
            table_t table;
            for (std::int64_t i = 0; i != count; ++i) {
                status_t const status = table.upsert(std::int64_t{i});
                if (failed(status)) {
                    EXPECT_EQ(table.size(), static_cast<std::size_t>(i));
                    EXPECT_EQ(table.find(i), table.end());
                    return status;
                }
            }
            return status_t::success_k;
        });
    }
    {
        SCOPED_TRACE("tree");
        sweep_throwing([](long) {
            tree_t tree(int_less_t{});
            for (std::int64_t i = 0; i != count; ++i) {
                if (tree.upsert(std::int64_t{i}).failed()) {
                    EXPECT_EQ(tree.size(), static_cast<std::size_t>(i));
                    return status_t::out_of_memory_heap_k;
                }
            }
            return status_t::success_k;
        });
    }
    {
        SCOPED_TRACE("monotonic store");
        sweep_throwing([](long) {
            expected<store_t> made = store_t::make();
            if (!made)
                return made.status();
            store_t& store = *made;
            for (std::int64_t i = 0; i != count; ++i) {
                // The second half overwrites the first: a version chained to
                // a key already present.
                std::int64_t const key = i % (count / 2);
                std::optional<std::int64_t> before, after;
                store.find(key, [&](int_entry_t const& e) { before = e.mapped; });
                status_t const status =
                    store.upsert(int_entry_t(std::int64_t{key}, std::int64_t{i}));
                if (failed(status)) {
                    store.find(key, [&](int_entry_t const& e) { after = e.mapped; });
                    EXPECT_EQ(after, before) << "a refused write changed the key";
                    return status;
                }
            }
            return status_t::success_k;
        });
    }
}

} // namespace
