// Memory layout of the open-addressing hash table: one block per table holding
// the element region (slot i at index i) followed by one 8-byte header per
// bucket of 32 slots. A header carries two bit masks, `populations` and
// `deletions`; bit j of each describes slot 32b + j, so the state of a slot is
// two bits and a whole bucket is classified with a handful of mask operations.
//
// Invariants of a `hash_storage`: `slots_count` is 0 (no block, every count 0)
// or a power of two of at least 32; `growth_threshold` is three quarters of it;
// exactly the populated slots hold constructed elements, `populated_count` of
// them, and `deleted_count` slots are tombstones; the element storage of free
// and deleted slots is raw.
//
// Nothing here locks or throws. The owner of the table serialises writers and
// lets readers share (see basic_hash_table.hpp).
#pragma once

#include <bit>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "tavrix/shared.hpp"

namespace zephlon::tavrix {

// One lane of a bucket header: one bit per slot of the bucket.
using hash_bucket_mask_t = std::uint32_t;

inline constexpr std::size_t hash_bucket_slots_k = 32;
inline constexpr unsigned hash_bucket_shift_k = 5;
inline constexpr std::size_t hash_min_slots_k = 32;
static_assert(std::size_t{1} << hash_bucket_shift_k == hash_bucket_slots_k,
              "slot / 32 and slot % 32 are computed with a shift and a mask");
static_assert(sizeof(hash_bucket_mask_t) * CHAR_BIT == hash_bucket_slots_k,
              "one mask bit per slot of a bucket");

// The header of one bucket. Both masks are also readable as one 64-bit word,
// `populations` in its low half: the table reads and writes headers only
// through that word, so that a bucket is classified after a single load and a
// header just written is read back by store forwarding rather than a stall.
union hash_bucket_head_t {
    struct lanes_t {
        hash_bucket_mask_t populations;
        hash_bucket_mask_t deletions;
    } lanes;
    std::uint64_t u64;
};
static_assert(sizeof(hash_bucket_head_t) == 8, "one 8-byte header per 32 slots");
static_assert(std::endian::native == std::endian::little,
              "`populations` is the low half of the header word");

inline constexpr unsigned hash_deletions_shift_k = 32;

inline hash_bucket_mask_t hash_populations(hash_bucket_head_t const& head) noexcept {
    return static_cast<hash_bucket_mask_t>(head.u64);
}
inline hash_bucket_mask_t hash_deletions(hash_bucket_head_t const& head) noexcept {
    return static_cast<hash_bucket_mask_t>(head.u64 >> hash_deletions_shift_k);
}

// (population bit x 2) + deletion bit.
enum class hash_slot_state_t : std::uint8_t {
    free_k = 0,      // never used since the block was made or cleared: ends every probe
    deleted_k = 1,   // a tombstone: probes pass over it
    populated_k = 2, // holds a live element
    locked_k = 3,    // reserved; nothing produces it, probes stop at it as at a free slot
};

inline hash_slot_state_t hash_slot_state_of(hash_bucket_head_t const& head,
                                            hash_bucket_mask_t mask) noexcept {
    unsigned const populated = (hash_populations(head) & mask) ? 2u : 0u;
    unsigned const deleted = (hash_deletions(head) & mask) ? 1u : 0u;
    return static_cast<hash_slot_state_t>(populated + deleted);
}

inline void hash_mark_populated(hash_bucket_head_t& head, hash_bucket_mask_t mask) noexcept {
    head.u64 = (head.u64 | mask) & ~(std::uint64_t{mask} << hash_deletions_shift_k);
}

inline void hash_mark_deleted(hash_bucket_head_t& head, hash_bucket_mask_t mask) noexcept {
    head.u64 = (head.u64 | (std::uint64_t{mask} << hash_deletions_shift_k)) & ~std::uint64_t{mask};
}

inline void hash_mark_free(hash_bucket_head_t& head, hash_bucket_mask_t mask) noexcept {
    head.u64 &= ~(std::uint64_t{mask} | (std::uint64_t{mask} << hash_deletions_shift_k));
}

// Whole-bucket classification, the core of every probe: a probe scans the
// candidates of a bucket up to its first stopping slot without testing the
// slots one by one.
inline hash_bucket_mask_t hash_live_mask(hash_bucket_head_t const& head) noexcept {
    return hash_populations(head) & ~hash_deletions(head);
}
inline hash_bucket_mask_t hash_tombstone_mask(hash_bucket_head_t const& head) noexcept {
    return hash_deletions(head) & ~hash_populations(head);
}
// Free or locked: both bits equal.
inline hash_bucket_mask_t hash_stop_mask(hash_bucket_head_t const& head) noexcept {
    return ~(hash_populations(head) ^ hash_deletions(head));
}
// Free or deleted: what a placement of a known-absent element may take.
inline hash_bucket_mask_t hash_vacant_mask(hash_bucket_head_t const& head) noexcept {
    return ~hash_populations(head);
}
// The bits strictly below the lowest set bit of `mask`; all bits when none is set.
constexpr hash_bucket_mask_t hash_bits_below_first(hash_bucket_mask_t mask) noexcept {
    return (mask & (0u - mask)) - 1u;
}

// The end marker of table iteration: an iterator is at the end when no slot
// remains ahead of it.
struct hash_end_sentinel_t {};

// Compile-time shape of a table's block. Every table of the system keeps whole
// elements in the element region, so there is no separate value region.
template <typename E, typename H>
struct hash_layout_for {
    static constexpr bool has_values_k = false;
    static constexpr std::size_t bytes_for_keys_k = sizeof(E);
    static constexpr std::size_t bytes_for_values_k = 0;
    static constexpr std::size_t bytes_in_bucket_k =
        hash_bucket_slots_k * (bytes_for_keys_k + bytes_for_values_k) + sizeof(hash_bucket_head_t);

    static_assert(alignof(E) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__,
                  "the block comes from a byte allocator aligned like operator new");
    static_assert(alignof(E) <= hash_bucket_slots_k * sizeof(E) &&
                      alignof(hash_bucket_head_t) <= hash_bucket_slots_k * sizeof(E),
                  "the header region, after whole buckets of elements, stays aligned");
};

// A slot count, or `unrepresentable_k` for a request too large to size.
// Sizing rule: at least 32 slots, a power of two, and enough that the wanted
// count is at most three quarters of them.
struct hash_slots_count_t {
    static constexpr std::size_t unrepresentable_k = SIZE_MAX;
    static constexpr std::size_t largest_sizable_k = std::size_t{1} << 62;

    std::size_t raw = 0;

    constexpr hash_slots_count_t() noexcept = default;
    constexpr explicit hash_slots_count_t(std::size_t wanted) noexcept
        : raw(wanted >= largest_sizable_k
                  ? unrepresentable_k
                  : larger_of(roundup_to_pow2(wanted * 4 / 3), hash_min_slots_k)) {}

    static constexpr hash_slots_count_t exactly(std::size_t slots) noexcept {
        hash_slots_count_t count;
        count.raw = slots;
        return count;
    }

    // A power of two (so never `unrepresentable_k`) whose block size fits a size_t.
    constexpr bool is_addressable(std::size_t bytes_in_bucket) const noexcept {
        return std::has_single_bit(raw) && raw >= hash_min_slots_k &&
               (raw >> hash_bucket_shift_k) <= SIZE_MAX / bytes_in_bucket;
    }

    constexpr operator std::size_t() const noexcept { return raw; }
};

template <typename E, typename H>
class hash_table_iterator;
template <typename E, typename H, typename A>
class hash_storage;
template <typename E, typename H, typename Q, typename A>
class basic_hash_table;

// A reference to one slot of a table. Valid until the next write to the table.
template <typename E, typename H>
class hash_slot_ref {
  public:
    using element_t = E;
    using head_t =
        std::conditional_t<std::is_const_v<E>, hash_bucket_head_t const, hash_bucket_head_t>;
    using values_t = std::conditional_t<std::is_const_v<E>, std::byte const*, std::byte*>;

    constexpr hash_slot_ref() noexcept = default;
    constexpr hash_slot_ref(E* keys, values_t values, head_t* headers, std::size_t slot) noexcept
        : keys_(keys), values_(values), headers_(headers), slot_(slot) {}

    // A mutable reference reads as a read-only one.
    template <typename M>
    requires(std::is_const_v<E>&& std::is_same_v<M const, E>) constexpr hash_slot_ref(
        hash_slot_ref<M, H> const& other) noexcept
        : keys_(other.keys_), values_(other.values_), headers_(other.headers_), slot_(other.slot_) {
    }

    head_t& header_ref() const noexcept { return headers_[slot_ >> hash_bucket_shift_k]; }
    hash_bucket_mask_t mask_in_bucket() const noexcept {
        return hash_bucket_mask_t{1} << (slot_ & (hash_bucket_slots_k - 1));
    }
    hash_slot_state_t state() const noexcept {
        return hash_slot_state_of(header_ref(), mask_in_bucket());
    }

    E& key_ref() const noexcept { return keys_[slot_]; }
    E& key() const noexcept { return keys_[slot_]; }
    E& operator*() const noexcept { return keys_[slot_]; }
    E* operator->() const noexcept { return keys_ + slot_; }
    std::size_t slot() const noexcept { return slot_; }

    bool is_free() const noexcept { return state() == hash_slot_state_t::free_k; }
    bool is_deleted() const noexcept { return state() == hash_slot_state_t::deleted_k; }
    bool is_populated() const noexcept { return state() == hash_slot_state_t::populated_k; }

    void mark_populated() const noexcept requires(!std::is_const_v<E>) {
        hash_mark_populated(header_ref(), mask_in_bucket());
    }
    void mark_deleted() const noexcept requires(!std::is_const_v<E>) {
        hash_mark_deleted(header_ref(), mask_in_bucket());
    }

  protected:
    template <typename, typename>
    friend class hash_slot_ref;
    template <typename, typename>
    friend class hash_table_iterator;
    template <typename, typename, typename>
    friend class hash_storage;
    template <typename, typename, typename, typename>
    friend class basic_hash_table;

    E* keys_ = nullptr;
    values_t values_ = nullptr;
    head_t* headers_ = nullptr;
    std::size_t slot_ = 0;
};

// Walks the populated slots in ascending slot order. `slots_remaining` counts
// the slots from the current one to the end of the table; 0 is the end.
template <typename E, typename H>
class hash_table_iterator : public hash_slot_ref<E, H> {
    using base_t = hash_slot_ref<E, H>;

  public:
    using value_type = std::remove_const_t<E>;
    using reference = E&;
    using pointer = E*;
    using difference_type = std::ptrdiff_t;
    using iterator_category = std::forward_iterator_tag;

    constexpr hash_table_iterator() noexcept = default;
    constexpr hash_table_iterator(base_t ref, std::size_t remaining) noexcept
        : base_t(ref), slots_remaining(remaining) {}

    template <typename M>
    requires(std::is_const_v<E>&& std::is_same_v<M const, E>) constexpr hash_table_iterator(
        hash_table_iterator<M, H> const& other) noexcept
        : base_t(other), slots_remaining(other.slots_remaining) {}

    bool is_end() const noexcept { return slots_remaining == 0; }
    bool isnt_end() const noexcept { return slots_remaining != 0; }

    void advance() noexcept {
        ++this->slot_;
        --slots_remaining;
    }

    // Jumps bucket-wise over free and deleted slots.
    void skip_non_populated() noexcept {
        while (slots_remaining != 0) {
            unsigned const offset = static_cast<unsigned>(this->slot_ & (hash_bucket_slots_k - 1));
            hash_bucket_mask_t const live =
                hash_live_mask(this->headers_[this->slot_ >> hash_bucket_shift_k]) >> offset;
            if (live != 0) {
                std::size_t const step = static_cast<std::size_t>(std::countr_zero(live));
                this->slot_ += step;
                slots_remaining -= step;
                return;
            }
            std::size_t const step = hash_bucket_slots_k - offset;
            this->slot_ += step;
            slots_remaining -= step;
        }
    }

    hash_table_iterator& operator++() noexcept {
        advance();
        skip_non_populated();
        return *this;
    }
    hash_table_iterator operator++(int) noexcept {
        hash_table_iterator before = *this;
        ++*this;
        return before;
    }

    friend bool operator==(hash_table_iterator const& it, hash_end_sentinel_t) noexcept {
        return it.is_end();
    }
    friend bool operator==(hash_table_iterator const& a, hash_table_iterator const& b) noexcept {
        return a.slots_remaining == b.slots_remaining && a.slot_ == b.slot_;
    }

    std::size_t slots_remaining = 0;
};

// The storage record of one table: the block, its regions and its counts.
// The allocator is an empty member.
template <typename E, typename H, typename A>
class hash_storage {
  public:
    using layout_t = hash_layout_for<E, H>;
    using allocator_t = typename std::allocator_traits<A>::template rebind_alloc<std::byte>;
    using slot_ref_t = hash_slot_ref<E, H>;

    static constexpr std::size_t bytes_in_bucket_k = layout_t::bytes_in_bucket_k;

    std::byte* memory = nullptr;
    E* keys = nullptr;
    std::byte* values = nullptr;
    hash_bucket_head_t* headers = nullptr;
    std::size_t slots_count = 0;
    std::size_t growth_threshold = 0;
    std::size_t populated_count = 0;
    std::size_t deleted_count = 0;
    [[no_unique_address]] allocator_t allocator{};

    hash_storage() noexcept = default;
    explicit hash_storage(allocator_t const& alloc) noexcept : allocator(alloc) {}

    hash_storage(hash_storage&& other) noexcept : allocator(other.allocator) { swap(other); }
    hash_storage& operator=(hash_storage&& other) noexcept {
        if (this != &other) {
            hash_storage doomed(std::move(other));
            swap(doomed);
        }
        return *this;
    }
    hash_storage(hash_storage const&) = delete;
    hash_storage& operator=(hash_storage const&) = delete;

    ~hash_storage() noexcept {
        destroy_elements();
        deallocate();
    }

    static constexpr std::size_t memory_usage(std::size_t slots) noexcept {
        return (slots >> hash_bucket_shift_k) * bytes_in_bucket_k;
    }
    static constexpr std::size_t growth_threshold_for(std::size_t slots) noexcept {
        return slots * 3 >> 2;
    }

    std::size_t size_bytes() const noexcept { return memory_usage(slots_count); }
    std::size_t bucket_count() const noexcept { return slots_count >> hash_bucket_shift_k; }
    bool is_allocated() const noexcept { return memory != nullptr; }

    // A block of `slots` slots, all free, and zero counts; a storage with no
    // block when the allocator refuses. Only the headers need zeroing: the
    // element storage of free slots is never read.
    static hash_storage make(hash_slots_count_t slots, allocator_t const& alloc) noexcept {
        hash_storage made(alloc);
        if (!slots.is_addressable(bytes_in_bucket_k))
            return made;
        std::byte* block = allocate_or_null(made.allocator, memory_usage(slots));
        if (!block)
            return made;
        made.memory = block;
        made.slots_count = slots;
        made.growth_threshold = growth_threshold_for(slots);
        made.retarget_regions();
        std::memset(static_cast<void*>(made.headers), 0,
                    made.bucket_count() * sizeof(hash_bucket_head_t));
        return made;
    }

    void retarget_regions() noexcept {
        keys = reinterpret_cast<E*>(memory);
        values = nullptr;
        headers = memory ? reinterpret_cast<hash_bucket_head_t*>(memory + slots_count * sizeof(E))
                         : nullptr;
    }

    template <typename R>
    static void retarget_slot(R& ref, std::size_t slot) noexcept {
        ref.slot_ = slot;
    }

    slot_ref_t slot_ref(std::size_t slot) noexcept {
        return slot_ref_t(keys, values, headers, slot);
    }

    void destroy_elements() noexcept {
        if constexpr (!std::is_trivially_destructible_v<E>) {
            if (populated_count == 0)
                return;
            std::size_t const buckets = bucket_count();
            for (std::size_t bucket = 0; bucket != buckets; ++bucket) {
                hash_bucket_mask_t live = hash_live_mask(headers[bucket]);
                E* const first = keys + (bucket << hash_bucket_shift_k);
                for (; live != 0; live &= live - 1)
                    std::destroy_at(first + std::countr_zero(live));
            }
        }
    }

    // Destroys every element and forgets every tombstone; keeps the block.
    void clear() noexcept {
        if (!is_allocated())
            return;
        destroy_elements();
        std::memset(static_cast<void*>(headers), 0, bucket_count() * sizeof(hash_bucket_head_t));
        populated_count = 0;
        deleted_count = 0;
    }

    // Gives the block back without destroying anything: its elements are
    // already destroyed or moved out.
    void deallocate() noexcept {
        if (memory)
            allocator.deallocate(memory, size_bytes());
        memory = nullptr;
        keys = nullptr;
        values = nullptr;
        headers = nullptr;
        slots_count = 0;
        growth_threshold = 0;
        populated_count = 0;
        deleted_count = 0;
    }

    void swap(hash_storage& other) noexcept {
        using std::swap;
        swap(memory, other.memory);
        swap(keys, other.keys);
        swap(values, other.values);
        swap(headers, other.headers);
        swap(slots_count, other.slots_count);
        swap(growth_threshold, other.growth_threshold);
        swap(populated_count, other.populated_count);
        swap(deleted_count, other.deleted_count);
        swap(allocator, other.allocator);
    }
};

} // namespace zephlon::tavrix
