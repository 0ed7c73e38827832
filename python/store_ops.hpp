// The store bridge: one adapter, written once over the store type, that turns
// each of the thirty-two concrete stores into a table of plain functions over
// opaque handles. The front end never names a store type; it holds a
// `store_ops_t` and a `void*` and calls slots.
//
// Every slot that receives a release ledger opens the ledger's bracket before
// anything else and closes it last, after every store lock of the call is
// released and every temporary of the call is destroyed: an interpreter
// reference dropped during the call is recorded, never dropped under a store
// lock, and the last call in flight drops it. No slot touches the interpreter
// lock; the front end calls value-touching slots of object-mode containers
// with it held.
//
// A write that reports `out_of_memory_heap_k` has changed nothing visible:
// a removal hands its entry to the caller's taker before removing it and
// keeps it when the taker refuses, and insert-if-missing copies a present
// value under the lock and inserts nothing then.
//
// Layout: `bridge_support` holds what every part of the bridge needs (the
// store's types and flags, handle casts, element building, placement in the
// interpreter's memory, the ledger bracket); the ordered walks and the
// transaction slots build on it in their own headers; `store_bridge` adds the
// core slots and assembles the table.
#pragma once

#include "shared.hpp"

#include <tavrix/basic_avl_tree.hpp>
#include <tavrix/basic_hash_table.hpp>
#include <tavrix/locked_store.hpp>
#include <tavrix/monotonic_store.hpp>
#include <tavrix/partitioned_store.hpp>
#include <tavrix/set_algebra.hpp>
#include <tavrix/snapshot_store.hpp>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <new>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace zephlon::tavrix::py {

/* ---------------------------------------------------------------------------
 * Key functors. Sorted and partitioned stores get the layout's functions from
 * the container's key record; hash tables dispatch on the key's alternative.
 * ------------------------------------------------------------------------- */

// Every key is hashed under a 128-bit secret drawn once per process, so that
// a key set chosen to collide needs the secret, and which keys share home
// slots or partitions differs from process to process. The secret meets the
// key before anything else does: a fixed mix, however thorough, can be
// inverted, and a seed mixed in after the key leaves the mix's collisions
// alike under every seed.
//
// Text and bytes go through SipHash-1-3, as the interpreter's own text hash
// does: a variable-length input needs a keyed function of its blocks that
// cannot be steered block by block. A single 64-bit integer has no blocks to
// steer, so it takes a cheaper keyed mix on the hot path: the key, xored
// with each secret word, multiplied by itself at 128 bits and folded to 64,
// then folded once more against a constant so every product bit reaches the
// low ones.
//
// Hash values are never stored or shown. The hash table homes a key by the
// low bits of its hash and the partition router by the top bits of an odd
// multiple of it, so the two placements stay independent.
struct hash_secret_t {
    std::uint64_t first;
    std::uint64_t second;
};

// The process's secret, fixed before the module can first be imported (when
// the extension is loaded) and shared by every interpreter of the process.
extern hash_secret_t const process_hash_secret;

// Fills `size` bytes with fresh randomness; false when it cannot.
using entropy_source_t = bool (*)(void* destination, std::size_t size) noexcept;
bool entropy_from_the_kernel(void* destination, std::size_t size) noexcept;
// A secret from `source`, or, when the source fails, one made of what still
// differs between runs: the clocks, the process id and the addresses that
// address-space randomisation moves.
hash_secret_t draw_hash_secret(entropy_source_t source) noexcept;

class sip_hash_t {
  public:
    explicit sip_hash_t(hash_secret_t const& secret) noexcept
        : v0_(secret.first ^ 0x736f6d6570736575ull), v1_(secret.second ^ 0x646f72616e646f6dull),
          v2_(secret.first ^ 0x6c7967656e657261ull), v3_(secret.second ^ 0x7465646279746573ull) {}

    void absorb(std::uint64_t block) noexcept {
        v3_ ^= block;
        round_();
        v0_ ^= block;
    }

    // `last` holds the message's final 0 to 7 bytes, little-endian, under
    // its length in the top byte.
    std::uint64_t finish(std::uint64_t last) noexcept {
        absorb(last);
        v2_ ^= 0xff;
        round_();
        round_();
        round_();
        return v0_ ^ v1_ ^ v2_ ^ v3_;
    }

  private:
    void round_() noexcept {
        v0_ += v1_;
        v1_ = std::rotl(v1_, 13) ^ v0_;
        v0_ = std::rotl(v0_, 32);
        v2_ += v3_;
        v3_ = std::rotl(v3_, 16) ^ v2_;
        v0_ += v3_;
        v3_ = std::rotl(v3_, 21) ^ v0_;
        v2_ += v1_;
        v1_ = std::rotl(v1_, 17) ^ v2_;
        v2_ = std::rotl(v2_, 32);
    }

    std::uint64_t v0_, v1_, v2_, v3_;
};

__extension__ typedef unsigned __int128 wide_product_t;

inline std::uint64_t folded_multiply(std::uint64_t first, std::uint64_t second) noexcept {
    wide_product_t const product = static_cast<wide_product_t>(first) * second;
    return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

inline std::uint64_t keyed_hash(hash_secret_t const& secret, std::uint64_t word) noexcept {
    std::uint64_t const mixed = folded_multiply(word ^ secret.first, word ^ secret.second);
    return folded_multiply(mixed ^ 0x243f6a8885a308d3ull, 0x9e3779b97f4a7c15ull);
}

inline std::uint64_t keyed_hash(hash_secret_t const& secret, std::string_view bytes) noexcept {
    static_assert(std::endian::native == std::endian::little, "blocks are read little-endian");
    auto const block_at = [data = bytes.data()](std::size_t at) noexcept {
        std::uint64_t block;
        std::memcpy(&block, data + at, 8);
        return block;
    };
    sip_hash_t hash(secret);
    std::size_t const size = bytes.size();
    std::size_t const whole = size & ~std::size_t{7};
    for (std::size_t at = 0; at != whole; at += 8)
        hash.absorb(block_at(at));
    std::uint64_t last = static_cast<std::uint64_t>(size) << 56;
    std::size_t const rest = size - whole;
    if (rest != 0 && size >= 8) {
        // The last eight bytes, shifted down to the ones no block took.
        last |= block_at(size - 8) >> (64 - 8 * rest);
    } else {
        for (std::size_t at = 0; at != rest; ++at)
            last |= std::uint64_t{static_cast<unsigned char>(bytes[at])} << (8 * at);
    }
    return hash.finish(last);
}

inline std::uint64_t hash_of_word(std::uint64_t word) noexcept {
    return keyed_hash(process_hash_secret, word);
}

inline std::uint64_t hash_of_bytes(std::string_view bytes) noexcept {
    return keyed_hash(process_hash_secret, bytes);
}

struct key_less_t {
    key_less_fn_t less;

    constexpr explicit key_less_t(key_less_fn_t function) noexcept : less(function) {}
    bool operator()(key_variant_t const& first, key_variant_t const& second) const noexcept {
        return less(first, second);
    }
};

struct key_hash_t {
    key_hash_fn_t hash;

    constexpr explicit key_hash_t(key_hash_fn_t function) noexcept : hash(function) {}
    std::uint64_t operator()(key_variant_t const& key) const noexcept { return hash(key); }
};

struct key_variant_hash_t {
    std::uint64_t operator()(key_variant_t const& key) const noexcept {
        switch (key.value.index()) {
        case 0:
            return hash_of_word(static_cast<std::uint64_t>(*std::get_if<0>(&key.value)));
        case 1:
            return hash_of_word(*std::get_if<1>(&key.value));
        case 2:
            return hash_of_bytes(std::get_if<2>(&key.value)->text.view());
        default:
            return hash_of_bytes(std::get_if<3>(&key.value)->data.view());
        }
    }
};

struct key_variant_equal_t {
    bool operator()(key_variant_t const& first, key_variant_t const& second) const noexcept {
        return first == second;
    }
};

/* ---------------------------------------------------------------------------
 * The thirty-two store types: a sharing wrapper over an engine over a core.
 * ------------------------------------------------------------------------- */
using set_element_t = key_variant_t;
using map_element_t = entry_t;

template <typename element_type_>
using hash_core_t = basic_hash_table<element_type_, key_variant_hash_t, key_variant_equal_t>;
template <typename element_type_>
using tree_core_t = basic_avl_tree<element_type_, key_less_t>;

template <typename core_type_>
using monotonic_engine_t = monotonic_store<core_type_>;
template <typename core_type_>
using snapshot_engine_t = snapshot_store<core_type_, isolation_t::snapshot_k>;
template <typename core_type_>
using serializable_engine_t = snapshot_store<core_type_, isolation_t::serializable_k>;
template <typename core_type_>
using strict_serializable_engine_t = snapshot_store<core_type_, isolation_t::strict_serializable_k>;

inline constexpr std::size_t store_partitions_k = 16;

template <typename engine_type_>
using locked_t = locked_store<engine_type_, spin_shared_mutex_t>;
template <typename engine_type_>
using partitioned_t =
    partitioned_store<engine_type_, key_hash_t, spin_shared_mutex_t, store_partitions_k>;

using hash_map_monotonic_locked_t = locked_t<monotonic_engine_t<hash_core_t<map_element_t>>>;
using hash_map_monotonic_partitioned_t =
    partitioned_t<monotonic_engine_t<hash_core_t<map_element_t>>>;
using hash_map_snapshot_locked_t = locked_t<snapshot_engine_t<hash_core_t<map_element_t>>>;
using hash_map_snapshot_partitioned_t =
    partitioned_t<snapshot_engine_t<hash_core_t<map_element_t>>>;
using hash_map_serializable_locked_t = locked_t<serializable_engine_t<hash_core_t<map_element_t>>>;
using hash_map_serializable_partitioned_t =
    partitioned_t<serializable_engine_t<hash_core_t<map_element_t>>>;
using hash_map_strict_serializable_locked_t =
    locked_t<strict_serializable_engine_t<hash_core_t<map_element_t>>>;
using hash_map_strict_serializable_partitioned_t =
    partitioned_t<strict_serializable_engine_t<hash_core_t<map_element_t>>>;

using hash_set_monotonic_locked_t = locked_t<monotonic_engine_t<hash_core_t<set_element_t>>>;
using hash_set_monotonic_partitioned_t =
    partitioned_t<monotonic_engine_t<hash_core_t<set_element_t>>>;
using hash_set_snapshot_locked_t = locked_t<snapshot_engine_t<hash_core_t<set_element_t>>>;
using hash_set_snapshot_partitioned_t =
    partitioned_t<snapshot_engine_t<hash_core_t<set_element_t>>>;
using hash_set_serializable_locked_t = locked_t<serializable_engine_t<hash_core_t<set_element_t>>>;
using hash_set_serializable_partitioned_t =
    partitioned_t<serializable_engine_t<hash_core_t<set_element_t>>>;
using hash_set_strict_serializable_locked_t =
    locked_t<strict_serializable_engine_t<hash_core_t<set_element_t>>>;
using hash_set_strict_serializable_partitioned_t =
    partitioned_t<strict_serializable_engine_t<hash_core_t<set_element_t>>>;

using sorted_map_monotonic_locked_t = locked_t<monotonic_engine_t<tree_core_t<map_element_t>>>;
using sorted_map_monotonic_partitioned_t =
    partitioned_t<monotonic_engine_t<tree_core_t<map_element_t>>>;
using sorted_map_snapshot_locked_t = locked_t<snapshot_engine_t<tree_core_t<map_element_t>>>;
using sorted_map_snapshot_partitioned_t =
    partitioned_t<snapshot_engine_t<tree_core_t<map_element_t>>>;
using sorted_map_serializable_locked_t =
    locked_t<serializable_engine_t<tree_core_t<map_element_t>>>;
using sorted_map_serializable_partitioned_t =
    partitioned_t<serializable_engine_t<tree_core_t<map_element_t>>>;
using sorted_map_strict_serializable_locked_t =
    locked_t<strict_serializable_engine_t<tree_core_t<map_element_t>>>;
using sorted_map_strict_serializable_partitioned_t =
    partitioned_t<strict_serializable_engine_t<tree_core_t<map_element_t>>>;

using sorted_set_monotonic_locked_t = locked_t<monotonic_engine_t<tree_core_t<set_element_t>>>;
using sorted_set_monotonic_partitioned_t =
    partitioned_t<monotonic_engine_t<tree_core_t<set_element_t>>>;
using sorted_set_snapshot_locked_t = locked_t<snapshot_engine_t<tree_core_t<set_element_t>>>;
using sorted_set_snapshot_partitioned_t =
    partitioned_t<snapshot_engine_t<tree_core_t<set_element_t>>>;
using sorted_set_serializable_locked_t =
    locked_t<serializable_engine_t<tree_core_t<set_element_t>>>;
using sorted_set_serializable_partitioned_t =
    partitioned_t<serializable_engine_t<tree_core_t<set_element_t>>>;
using sorted_set_strict_serializable_locked_t =
    locked_t<strict_serializable_engine_t<tree_core_t<set_element_t>>>;
using sorted_set_strict_serializable_partitioned_t =
    partitioned_t<strict_serializable_engine_t<tree_core_t<set_element_t>>>;

/* ---------------------------------------------------------------------------
 * What every part of the bridge needs of one store type.
 * ------------------------------------------------------------------------- */
template <typename store_type_>
struct bridge_support {
    using store_t = store_type_;
    using value_t = typename store_t::value_t;
    using transaction_t = typename store_t::transaction_t;

    static constexpr bool associative_k = is_mapping_v<value_t>;
    static constexpr bool partitioned_k = requires { store_t::partitions_k; };
    static constexpr bool ordered_k = store_t::inner_is_ordered_k;
    static constexpr bool enumerable_k =
        requires(store_t const& store) { store.for_each(no_op<>()); };

    using cursor_t = std::conditional_t<ordered_k, typename store_t::ordered_cursor_t, void>;

    using key_less_t = py::key_less_t;
    using key_hash_t = py::key_hash_t;
    using key_variant_hash_t = py::key_variant_hash_t;
    using key_variant_equal_t = py::key_variant_equal_t;

    // The in-flight bracket of a call on a container's store.
    using ledger_bracket_t = shared_lock<releases_t>;

    static store_t& store_of(void* handle) noexcept { return *static_cast<store_t*>(handle); }
    static transaction_t& transaction_of(void* handle) noexcept {
        return *static_cast<transaction_t*>(handle);
    }
    static auto& cursor_of(void* handle) noexcept
        requires ordered_k
    {
        return *static_cast<cursor_t*>(handle);
    }

    // The element a write stores; `value` is not read for sets.
    static value_t element_of(key_variant_t&& key, value_variant_t* value) noexcept {
        if constexpr (associative_k)
            return value_t(std::move(key), std::move(*value));
        else
            return (void)value, std::move(key);
    }

    static key_variant_t const& key_of(value_t const& element) noexcept {
        return mapping_key_or_itself(element);
    }

    // A copy of what a reader hands out as the element's value: the mapped
    // value of a map, the signed integer 0 for a set.
    static expected<value_variant_t> copy_value_of(value_t const& element) noexcept {
        if constexpr (associative_k)
            return element.mapped.copy();
        else
            return (void)element, expected<value_variant_t>(value_variant_t());
    }

    // A removal's entry, as its taker sees it: a set has no value.
    static status_t hand_to(entry_taker_t& taker, value_t const& element) noexcept {
        if constexpr (associative_k)
            return taker.take(element.key, &element.mapped);
        else
            return taker.take(element, nullptr);
    }

    // Handles live in the interpreter's raw memory domain, which needs no
    // interpreter lock: a transaction opened or destroyed after a wait that
    // gave that lock up takes or frees its memory without it.
    template <typename object_type_>
    static object_type_* own_in_python_storage(object_type_&& built) noexcept {
        static_assert(alignof(object_type_) <= alignof(std::max_align_t),
                      "the interpreter's allocator aligns to max_align_t at most");
        void* const block = PyMem_RawMalloc(sizeof(object_type_));
        if (!block)
            return nullptr;
        return ::new (block) object_type_(std::move(built));
    }

    // A window erase on a store or a transaction, by which bounds are given;
    // `everything()` answers for neither.
    template <typename target_type_, typename everything_type_>
    static status_t erase_window(target_type_& target, key_variant_t const* lower,
                                 key_variant_t const* upper,
                                 everything_type_&& everything) noexcept {
        if (lower && upper)
            return target.erase_range(*lower, *upper);
        if (lower)
            return target.erase_from(*lower);
        if (upper)
            return target.erase_up_to(*upper);
        return everything();
    }

    // The handle of a store, transaction or cursor just made: its failure, or
    // the place it was moved to in the interpreter's memory.
    template <typename object_type_>
    static expected<void*> handle_of_made(expected<object_type_>&& made) noexcept {
        if (!made)
            return made.status();
        object_type_* const owned = own_in_python_storage(std::move(*made));
        if (!owned)
            return status_t::out_of_memory_heap_k;
        return expected<void*>(static_cast<void*>(owned));
    }

    template <typename object_type_>
    static void release_python_storage(object_type_* owned) noexcept {
        owned->~object_type_();
        PyMem_RawFree(owned);
    }
};

} // namespace zephlon::tavrix::py

#include "store_ops_transactions.hpp"
#include "store_ops_walks.hpp"

namespace zephlon::tavrix::py {

/* ---------------------------------------------------------------------------
 * Which slots a kind fills. Bit i stands for the i-th slot of `store_ops_t`.
 * ------------------------------------------------------------------------- */
enum class slot_t : std::uint8_t {
    make_k,
    destroy_k,
    size_k,
    clear_k,
    contains_k,
    find_k,
    upsert_k,
    upsert_entries_k,
    upsert_members_k,
    erase_k,
    pop_smallest_k,
    set_algebra_k,
    cursor_make_k,
    cursor_destroy_k,
    cursor_next_k,
    is_subset_k,
    is_disjoint_k,
    insert_if_missing_k,
    erase_range_k,
    visit_values_k,
    transaction_make_k,
    transaction_destroy_k,
    transaction_contains_k,
    transaction_find_k,
    transaction_upsert_k,
    transaction_erase_k,
    transaction_watch_k,
    transaction_scan_k,
    transaction_erase_range_k,
    transaction_stage_k,
    transaction_commit_k,
    transaction_rollback_k,
    transaction_reset_k,
    transaction_commit_step_k,
    store_hold_step_k,
    transaction_make_held_k,
    count_k,
};

using slot_pattern_t = std::uint64_t;

constexpr slot_pattern_t slot_bit(slot_t slot) noexcept {
    return slot_pattern_t{1} << static_cast<unsigned>(slot);
}

template <typename... slots_type_>
constexpr slot_pattern_t slot_bits(slots_type_... slots) noexcept {
    return (slot_pattern_t{0} | ... | slot_bit(slots));
}

constexpr slot_pattern_t filled_slots_of(store_ops_t const& t) noexcept {
    bool const filled[] = {
        t.make != nullptr,
        t.destroy != nullptr,
        t.size != nullptr,
        t.clear != nullptr,
        t.contains != nullptr,
        t.find != nullptr,
        t.upsert != nullptr,
        t.upsert_entries != nullptr,
        t.upsert_members != nullptr,
        t.erase != nullptr,
        t.pop_smallest != nullptr,
        t.set_algebra != nullptr,
        t.cursor_make != nullptr,
        t.cursor_destroy != nullptr,
        t.cursor_next != nullptr,
        t.is_subset != nullptr,
        t.is_disjoint != nullptr,
        t.insert_if_missing != nullptr,
        t.erase_range != nullptr,
        t.visit_values != nullptr,
        t.transaction_make != nullptr,
        t.transaction_destroy != nullptr,
        t.transaction_contains != nullptr,
        t.transaction_find != nullptr,
        t.transaction_upsert != nullptr,
        t.transaction_erase != nullptr,
        t.transaction_watch != nullptr,
        t.transaction_scan != nullptr,
        t.transaction_erase_range != nullptr,
        t.transaction_stage != nullptr,
        t.transaction_commit != nullptr,
        t.transaction_rollback != nullptr,
        t.transaction_reset != nullptr,
        t.transaction_commit_step != nullptr,
        t.store_hold_step != nullptr,
        t.transaction_make_held != nullptr,
    };
    static_assert(sizeof(filled) == static_cast<std::size_t>(slot_t::count_k),
                  "one entry per slot");
    slot_pattern_t pattern = 0;
    for (std::size_t i = 0; i != sizeof(filled); ++i)
        if (filled[i])
            pattern |= slot_pattern_t{1} << i;
    return pattern;
}

// The complete pattern of a kind: value slots for maps, set-only slots for
// sets, key-order slots for the sorted kinds.
constexpr slot_pattern_t slots_of_kind(bool ordered, bool associative) noexcept {
    using enum slot_t;
    slot_pattern_t pattern = slot_bits(
        make_k, destroy_k, size_k, clear_k, contains_k, upsert_k, erase_k, transaction_make_k,
        transaction_destroy_k, transaction_contains_k, transaction_upsert_k, transaction_erase_k,
        transaction_watch_k, transaction_stage_k, transaction_commit_k, transaction_rollback_k,
        transaction_reset_k, transaction_commit_step_k, store_hold_step_k, transaction_make_held_k);
    if (associative)
        pattern |= slot_bits(find_k, upsert_entries_k, insert_if_missing_k, visit_values_k,
                             transaction_find_k);
    else
        pattern |= slot_bits(upsert_members_k, set_algebra_k, is_subset_k, is_disjoint_k);
    if (ordered)
        pattern |= slot_bits(pop_smallest_k, erase_range_k, cursor_make_k, cursor_destroy_k,
                             cursor_next_k, transaction_scan_k, transaction_erase_range_k);
    return pattern;
}

static_assert(std::popcount(slots_of_kind(false, true)) == 25 &&
                  std::popcount(slots_of_kind(false, false)) == 24 &&
                  std::popcount(slots_of_kind(true, true)) == 32 &&
                  std::popcount(slots_of_kind(true, false)) == 31,
              "hash maps fill 25 slots, hash sets 24, sorted maps 32, sorted sets 31");

// The slots `store_bridge` itself fills; the walks and the transactions fill
// the rest.
constexpr slot_pattern_t core_slots_k = [] {
    using enum slot_t;
    return slot_bits(make_k, destroy_k, size_k, clear_k, contains_k, find_k, upsert_k,
                     upsert_entries_k, upsert_members_k, erase_k, set_algebra_k, is_subset_k,
                     is_disjoint_k, insert_if_missing_k, visit_values_k);
}();

// GCC under -fsanitize=undefined no longer takes a function's address for
// non-null in a constant expression, so that build leaves the compile-time
// slot check to the plain build; the table tests check the same at run time.
#if defined(TAVRIX_SANITIZE_UNDEFINED)
inline constexpr bool slot_patterns_checked_k = false;
#else
inline constexpr bool slot_patterns_checked_k = true;
#endif

constexpr char const* isolation_name_of(isolation_t isolation) noexcept {
    switch (isolation) {
    case isolation_t::read_committed_k:
        return "read_committed";
    case isolation_t::monotonic_atomic_view_k:
        return "monotonic_atomic_view";
    case isolation_t::snapshot_k:
        return "snapshot";
    case isolation_t::serializable_k:
        return "serializable";
    case isolation_t::strict_serializable_k:
        return "strict_serializable";
    }
    return "";
}

/* ---------------------------------------------------------------------------
 * The core slots and the table of one store type.
 * ------------------------------------------------------------------------- */
template <typename store_type_>
struct store_bridge : walk_slots<store_type_>, transaction_slots<store_type_> {
    using support_t = bridge_support<store_type_>;
    using store_t = typename support_t::store_t;
    using value_t = typename support_t::value_t;
    using ledger_bracket_t = typename support_t::ledger_bracket_t;

    static constexpr bool associative_k = support_t::associative_k;
    static constexpr bool partitioned_k = support_t::partitioned_k;
    static constexpr bool ordered_k = support_t::ordered_k;
    static constexpr bool enumerable_k = support_t::enumerable_k;

    static store_t& store_of(void* handle) noexcept { return support_t::store_of(handle); }

    /* ---- lifecycle ----------------------------------------------------- */

    // Empty stores own no memory: the handle's block is the one allocation.
    static expected<store_t> built_core(key_ops_t const* ops) noexcept {
        if constexpr (partitioned_k && ordered_k)
            return store_t::make(key_less_t(ops->less), key_hash_t(ops->hash));
        else if constexpr (partitioned_k)
            return store_t::make(key_variant_equal_t(), key_hash_t(ops->hash));
        else if constexpr (ordered_k)
            return store_t::make(key_less_t(ops->less));
        else
            return (void)ops, store_t::make(key_variant_equal_t());
    }

    // The move into the handle's block is the last: the snapshot kinds
    // re-attach their clocks to the block, so nothing points into the
    // temporary after this.
    static expected<void*> make(key_ops_t const* ops) noexcept {
        return support_t::handle_of_made(built_core(ops));
    }

    static void destroy(releases_t& releases, void* handle) noexcept {
        ledger_bracket_t const bracket(releases);
        if (handle)
            support_t::release_python_storage(&store_of(handle));
    }

    /* ---- size and clear ------------------------------------------------ */

    static std::uint64_t size(void* handle) noexcept { return store_of(handle).size(); }

    static status_t clear(releases_t& releases, void* handle) noexcept {
        ledger_bracket_t const bracket(releases);
        return store_of(handle).clear();
    }

    /* ---- point reads ---------------------------------------------------- */

    static expected<bool> contains(void* handle, key_variant_t const& key) noexcept {
        return store_of(handle).contains(key);
    }

    // No ledger bracket: a lookup only takes references (the copied-out
    // value), it never drops one, so there is nothing to defer.
    static expected<value_variant_t> find(releases_t&, void* handle,
                                          key_variant_t const& key) noexcept
        requires associative_k
    {
        expected<value_variant_t> found(status_t::key_not_found_k);
        (void)store_of(handle).find(
            key, [&](value_t const& element) noexcept { found = element.mapped.copy(); });
        return found;
    }

    /* ---- point writes --------------------------------------------------- */

    static status_t upsert(releases_t& releases, void* handle, key_variant_t&& key,
                           value_variant_t* value) noexcept {
        ledger_bracket_t const bracket(releases);
        value_t element = support_t::element_of(std::move(key), value);
        return store_of(handle).upsert(std::move(element));
    }

    // The taker sees the entry before the removal; its refusal keeps the key
    // where it was, so nothing is lost.
    static status_t erase(releases_t& releases, void* handle, key_variant_t const& key,
                          entry_taker_t* taker) noexcept {
        ledger_bracket_t const bracket(releases);
        auto handed = [&](value_t const& element) noexcept -> status_t {
            return taker ? support_t::hand_to(*taker, element) : status_t::success_k;
        };
        return store_of(handle).erase(key, handed);
    }

    // The copy of a present value is made under the store's lock; a copy
    // that fails answers the failure, and nothing was inserted.
    static expected<bool> insert_if_missing(releases_t& releases, void* handle,
                                            key_variant_t const& key, value_variant_t&& value,
                                            value_variant_t& present) noexcept
        requires associative_k
    {
        ledger_bracket_t const bracket(releases);
        expected<key_variant_t> key_copy = key.copy();
        if (!key_copy)
            return key_copy.status();
        value_t element(std::move(*key_copy), std::move(value));
        bool inserted = true;
        status_t copied = status_t::success_k;
        status_t const status = store_of(handle).insert_if_missing(
            std::move(element), no_op<>(), [&](value_t const& existing) noexcept {
                inserted = false;
                expected<value_variant_t> copy = existing.mapped.copy();
                if (copy)
                    present = std::move(*copy);
                else
                    copied = copy.status();
            });
        if (failed(status))
            return status;
        if (failed(copied))
            return copied;
        return inserted;
    }

    /* ---- batch writes --------------------------------------------------- */

    static status_t upsert_entries(releases_t& releases, void* handle, entry_t* entries,
                                   std::uint64_t count) noexcept
        requires associative_k
    {
        ledger_bracket_t const bracket(releases);
        return store_of(handle).upsert(std::make_move_iterator(entries),
                                       std::make_move_iterator(entries + count));
    }

    static status_t upsert_members(releases_t& releases, void* handle, key_variant_t* keys,
                                   std::uint64_t count) noexcept
        requires(!associative_k)
    {
        ledger_bracket_t const bracket(releases);
        return store_of(handle).upsert(std::make_move_iterator(keys),
                                       std::make_move_iterator(keys + count));
    }

    /* ---- set algebra and relations ------------------------------------- */

    // The walks hold both operands shared for the whole call (or walk a store
    // against itself once), so a key present in the second store throughout
    // is never missed; each kept key is copied into the result, which no
    // other thread can reach yet.
    static status_t set_algebra(releases_t& releases, void* first, void* second, void* result,
                                algebra_t algebra) noexcept
        requires(!associative_k)
    {
        ledger_bracket_t const bracket(releases);
        store_t& into = store_of(result);
        status_t absorbed = status_t::success_k;
        auto keep = [&](key_variant_t const& key) noexcept {
            if (failed(absorbed))
                return;
            expected<key_variant_t> copy = key.copy();
            absorbed = copy ? into.upsert(std::move(*copy)) : copy.status();
        };
        store_t const& a = store_of(first);
        store_t const& b = store_of(second);
        status_t walked = status_t::success_k;
        switch (algebra) {
        case algebra_t::union_k:
            walked = walk_algebra<algebra_t::union_k>(a, b, keep);
            break;
        case algebra_t::intersection_k:
            walked = walk_algebra<algebra_t::intersection_k>(a, b, keep);
            break;
        case algebra_t::difference_k:
            walked = walk_algebra<algebra_t::difference_k>(a, b, keep);
            break;
        case algebra_t::symmetric_difference_k:
            walked = walk_algebra<algebra_t::symmetric_difference_k>(a, b, keep);
            break;
        default:
            return status_t::success_k;
        }
        return first_failure(walked, absorbed);
    }

    static expected<bool> is_subset(void* first, void* second) noexcept
        requires(!associative_k)
    {
        return tavrix::is_subset(store_of(first), store_of(second));
    }

    static expected<bool> is_disjoint(void* first, void* second) noexcept
        requires(!associative_k)
    {
        return tavrix::is_disjoint(store_of(first), store_of(second));
    }

    /* ---- the collector's visit ----------------------------------------- */

    // Values are inspected in place under the store's shared locks; once the
    // visit asks to stop, no further call is made.
    static int visit_values(void* handle, visitproc visit, void* argument) noexcept
        requires(associative_k && enumerable_k)
    {
        int outcome = 0;
        (void)store_of(handle).for_each([&](value_t const& element) noexcept {
            if (outcome != 0)
                return;
            if (object_t const* object = std::get_if<object_t>(&element.mapped.value);
                object && object->held)
                outcome = visit(object->held, argument);
        });
        return outcome;
    }

    /* ---- the table ------------------------------------------------------ */

    static constexpr store_ops_t table() noexcept {
        store_ops_t t{};
        t.isolation = store_t::isolation_k;
        t.isolation_name = isolation_name_of(store_t::isolation_k);
        t.sharing_name = partitioned_k ? "partitioned" : "locked";
        t.is_associative = associative_k;
        t.is_ordered = ordered_k;
        t.make = &make;
        t.destroy = &destroy;
        t.size = &size;
        t.clear = &clear;
        t.contains = &contains;
        t.upsert = &upsert;
        t.erase = &erase;
        if constexpr (associative_k) {
            t.find = &find;
            t.upsert_entries = &upsert_entries;
            t.insert_if_missing = &insert_if_missing;
            t.visit_values = &visit_values;
        } else {
            t.upsert_members = &upsert_members;
            t.set_algebra = &set_algebra;
            t.is_subset = &is_subset;
            t.is_disjoint = &is_disjoint;
        }
        walk_slots<store_type_>::fill(t);
        transaction_slots<store_type_>::fill(t);
        return t;
    }

    // Every kind fills exactly the slots of its pattern: none it must leave
    // empty, and none missing.
    static constexpr bool pattern_holds() noexcept {
        if constexpr (!slot_patterns_checked_k)
            return true;
        return filled_slots_of(table()) == slots_of_kind(ordered_k, associative_k);
    }
};

/* ---------------------------------------------------------------------------
 * The thirty-two tables, defined in store_ops_hashed.cpp,
 * store_ops_sorted.cpp (tree maps) and store_ops_sorted_sets.cpp (tree sets).
 * ------------------------------------------------------------------------- */
extern store_ops_t const hash_map_monotonic_locked;
extern store_ops_t const hash_map_monotonic_partitioned;
extern store_ops_t const hash_map_snapshot_locked;
extern store_ops_t const hash_map_snapshot_partitioned;
extern store_ops_t const hash_map_serializable_locked;
extern store_ops_t const hash_map_serializable_partitioned;
extern store_ops_t const hash_map_strict_serializable_locked;
extern store_ops_t const hash_map_strict_serializable_partitioned;
extern store_ops_t const hash_set_monotonic_locked;
extern store_ops_t const hash_set_monotonic_partitioned;
extern store_ops_t const hash_set_snapshot_locked;
extern store_ops_t const hash_set_snapshot_partitioned;
extern store_ops_t const hash_set_serializable_locked;
extern store_ops_t const hash_set_serializable_partitioned;
extern store_ops_t const hash_set_strict_serializable_locked;
extern store_ops_t const hash_set_strict_serializable_partitioned;
extern store_ops_t const sorted_map_monotonic_locked;
extern store_ops_t const sorted_map_monotonic_partitioned;
extern store_ops_t const sorted_map_snapshot_locked;
extern store_ops_t const sorted_map_snapshot_partitioned;
extern store_ops_t const sorted_map_serializable_locked;
extern store_ops_t const sorted_map_serializable_partitioned;
extern store_ops_t const sorted_map_strict_serializable_locked;
extern store_ops_t const sorted_map_strict_serializable_partitioned;
extern store_ops_t const sorted_set_monotonic_locked;
extern store_ops_t const sorted_set_monotonic_partitioned;
extern store_ops_t const sorted_set_snapshot_locked;
extern store_ops_t const sorted_set_snapshot_partitioned;
extern store_ops_t const sorted_set_serializable_locked;
extern store_ops_t const sorted_set_serializable_partitioned;
extern store_ops_t const sorted_set_strict_serializable_locked;
extern store_ops_t const sorted_set_strict_serializable_partitioned;

} // namespace zephlon::tavrix::py
