// What the benchmarks share: int64 maps with keys hashed as the module hashes
// integer keys and ordered by value, and an allocator that counts what it
// hands out.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tavrix/basic_avl_tree.hpp"
#include "tavrix/basic_hash_table.hpp"
#include "tavrix/locked_store.hpp"
#include "tavrix/partitioned_store.hpp"
#include "tavrix/snapshot_store.hpp"
#include "tavrix/shared.hpp"

namespace tavrix_bench {

using entry_t = zephlon::tavrix::mapping<std::int64_t, std::int64_t>;

// The module's integer key hash: `keyed_hash` over one word, from
// python/store_ops.hpp, copied mix for mix. The module keys it with a secret
// drawn from the kernel once per process; here the secret is fixed, so every
// run places the same keys in the same slots and partitions and figures
// compare from run to run, while a key set still meets the mix's spread and
// not its own order. The copy cannot include the module's header, which
// brings in Python.h, and must change whenever the module's mix does.
//
// The key's own bits would not do: a snapshot engine keeps a key's versions
// in one probe run from its home, and consecutive keys home in consecutive
// slots, so beside a long reader the runs of nearby keys merge into one that
// every write walks, a cost the module never pays.
inline constexpr std::uint64_t secret_first_k = 0x6a09e667f3bcc908ull;
inline constexpr std::uint64_t secret_second_k = 0xbb67ae8584caa73bull;

inline std::uint64_t folded_multiply(std::uint64_t first, std::uint64_t second) noexcept {
    __extension__ typedef unsigned __int128 wide_product_t;
    wide_product_t const product = static_cast<wide_product_t>(first) * second;
    return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

inline std::uint64_t hash_of_key(std::int64_t key) noexcept {
    auto const word = static_cast<std::uint64_t>(key);
    std::uint64_t const mixed = folded_multiply(word ^ secret_first_k, word ^ secret_second_k);
    return folded_multiply(mixed ^ 0x243f6a8885a308d3ull, 0x9e3779b97f4a7c15ull);
}

struct key_hash_t {
    std::size_t operator()(std::int64_t key) const noexcept { return hash_of_key(key); }
};
struct key_equal_t {
    bool operator()(std::int64_t a, std::int64_t b) const noexcept { return a == b; }
};
struct key_less_t {
    bool operator()(std::int64_t a, std::int64_t b) const noexcept { return a < b; }
};

// The same over entries as well as keys, for bare collections, which compare
// an element with a key and with another element.
inline std::int64_t key_in(std::int64_t key) noexcept { return key; }
inline std::int64_t key_in(entry_t const& entry) noexcept { return entry.key; }
struct entry_hash_t {
    template <typename X>
    std::size_t operator()(X const& x) const noexcept {
        return hash_of_key(key_in(x));
    }
};
struct entry_equal_t {
    template <typename A, typename B>
    bool operator()(A const& a, B const& b) const noexcept {
        return key_in(a) == key_in(b);
    }
};
struct entry_less_t {
    template <typename A, typename B>
    bool operator()(A const& a, B const& b) const noexcept {
        return key_in(a) < key_in(b);
    }
};

using table_t = zephlon::tavrix::basic_hash_table<entry_t, key_hash_t, key_equal_t>;
using tree_t = zephlon::tavrix::basic_avl_tree<entry_t, key_less_t>;

// The two sharing modes, routing integer keys by the same hash as the module
// does, over the engines at the snapshot level where a level is asked for.
struct partition_hash_t {
    std::uint64_t operator()(std::int64_t key) const noexcept { return hash_of_key(key); }
};

template <typename Collection>
using snapshot_at_t = zephlon::tavrix::snapshot_store<Collection, zephlon::tavrix::isolation_t::snapshot_k>;
template <typename Engine>
using locked_t = zephlon::tavrix::locked_store<Engine>;
template <typename Engine>
using partitioned_t = zephlon::tavrix::partitioned_store<Engine, partition_hash_t>;

// Counts the bytes the containers hold from their allocator, for bytes per
// element; answers null on exhaustion as the core's allocator does.
inline std::size_t counted_bytes = 0;

template <typename T>
struct counting_allocator {
    using value_type = T;
    counting_allocator() noexcept = default;
    template <typename U>
    counting_allocator(counting_allocator<U> const&) noexcept {}
    T* allocate(std::size_t count) noexcept {
        T* block = zephlon::tavrix::default_allocator<T>().allocate(count);
        counted_bytes += block ? count * sizeof(T) : 0;
        return block;
    }
    void deallocate(T* block, std::size_t count) noexcept {
        counted_bytes -= count * sizeof(T);
        zephlon::tavrix::default_allocator<T>().deallocate(block, count);
    }
    template <typename U>
    struct rebind {
        using other = counting_allocator<U>;
    };
    friend bool operator==(counting_allocator, counting_allocator) noexcept { return true; }
};

} // namespace tavrix_bench
