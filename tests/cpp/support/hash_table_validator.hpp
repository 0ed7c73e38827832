// Invariant check of a `basic_hash_table`, for tests to run after every step.
// It re-derives everything from the raw block, slot by slot, without using the
// table's own probes, so a fault in a probe cannot hide itself:
//   - no block exactly when the slot count is 0, and then every count is 0;
//   - otherwise a power-of-two slot count of at least 32, a threshold of three
//     quarters of it, and the regions where the layout puts them;
//   - no slot in the reserved (locked) state;
//   - the populated and deleted counts equal the populated and deleted slots,
//     and together stay within the growth threshold;
//   - every element is reachable from its home slot without crossing a free
//     slot, and no element on that way equals it (so elements are unique);
//   - iteration visits exactly the populated slots, in ascending order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tavrix/basic_hash_table.hpp"

namespace tavrix_test {

template <typename Table>
::testing::AssertionResult hash_table_is_valid(Table const& table) {
    using namespace zephlon::tavrix;
    using element_t = typename Table::element_t;
    auto const& storage = table.storage();
    auto failure = [](auto const&... parts) {
        std::ostringstream text;
        (text << ... << parts);
        return ::testing::AssertionFailure() << text.str();
    };

    if (storage.slots_count == 0) {
        if (storage.memory || storage.keys || storage.headers || storage.values)
            return failure("a table without slots holds a block");
        if (storage.growth_threshold || storage.populated_count || storage.deleted_count)
            return failure("a table without slots has counts: threshold ", storage.growth_threshold,
                           ", populated ", storage.populated_count, ", deleted ",
                           storage.deleted_count);
        if (table.begin() != table.end())
            return failure("a table without slots iterates");
        return ::testing::AssertionSuccess();
    }

    std::size_t const slots = storage.slots_count;
    if (slots < 32 || (slots & (slots - 1)) != 0)
        return failure("slot count ", slots, " is not a power of two of at least 32");
    if (storage.growth_threshold != (slots * 3 >> 2))
        return failure("threshold ", storage.growth_threshold, " for ", slots, " slots");
    if (!storage.memory || reinterpret_cast<std::byte*>(storage.keys) != storage.memory ||
        storage.values != nullptr ||
        reinterpret_cast<std::byte*>(storage.headers) != storage.memory + slots * sizeof(element_t))
        return failure("regions are not where the layout puts them");

    auto state_of = [&](std::size_t slot) {
        return hash_slot_state_of(storage.headers[slot / 32], hash_bucket_mask_t{1} << (slot % 32));
    };

    std::size_t populated = 0;
    std::size_t deleted = 0;
    for (std::size_t slot = 0; slot != slots; ++slot) {
        switch (state_of(slot)) {
        case hash_slot_state_t::locked_k:
            return failure("slot ", slot, " is locked");
        case hash_slot_state_t::populated_k:
            ++populated;
            break;
        case hash_slot_state_t::deleted_k:
            ++deleted;
            break;
        case hash_slot_state_t::free_k:
            break;
        }
    }
    if (populated != storage.populated_count)
        return failure("populated_count ", storage.populated_count, " but ", populated,
                       " populated slots");
    if (deleted != storage.deleted_count)
        return failure("deleted_count ", storage.deleted_count, " but ", deleted, " tombstones");
    if (populated + deleted > storage.growth_threshold)
        return failure("load ", populated + deleted, " above threshold ", storage.growth_threshold);

    for (std::size_t slot = 0; slot != slots; ++slot) {
        if (state_of(slot) != hash_slot_state_t::populated_k)
            continue;
        element_t const& element = storage.keys[slot];
        std::size_t at = static_cast<std::size_t>(table.hasher()(element)) & (slots - 1);
        for (; at != slot; at = (at + 1) & (slots - 1)) {
            hash_slot_state_t const state = state_of(at);
            if (state == hash_slot_state_t::free_k)
                return failure("element in slot ", slot, " is cut off from its home by free slot ",
                               at);
            if (state == hash_slot_state_t::populated_k &&
                table.equals()(element, storage.keys[at]))
                return failure("elements in slots ", at, " and ", slot, " are equal");
        }
    }

    std::size_t visited = 0;
    std::size_t previous = 0;
    for (auto it = table.begin(); it != table.end(); ++it) {
        if (state_of(it.slot()) != hash_slot_state_t::populated_k)
            return failure("iteration stops on non-populated slot ", it.slot());
        if (visited != 0 && it.slot() <= previous)
            return failure("iteration goes back from slot ", previous, " to ", it.slot());
        if (it.slots_remaining != slots - it.slot())
            return failure("iterator at slot ", it.slot(), " counts ", it.slots_remaining,
                           " slots ahead");
        previous = it.slot();
        ++visited;
    }
    if (visited != populated)
        return failure("iteration visits ", visited, " of ", populated, " elements");
    return ::testing::AssertionSuccess();
}

} // namespace tavrix_test
