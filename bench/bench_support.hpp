// What the store benchmarks share: int64 maps with keys hashed by their own
// value (as the module hashes integer keys) and ordered by value.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tavrix/basic_avl_tree.hpp"
#include "tavrix/basic_hash_table.hpp"
#include "tavrix/shared.hpp"

namespace tavrix_bench {

using entry_t = zephlon::tavrix::mapping<std::int64_t, std::int64_t>;

struct key_hash_t {
    std::size_t operator()(std::int64_t key) const noexcept { return static_cast<std::size_t>(key); }
};
struct key_equal_t {
    bool operator()(std::int64_t a, std::int64_t b) const noexcept { return a == b; }
};
struct key_less_t {
    bool operator()(std::int64_t a, std::int64_t b) const noexcept { return a < b; }
};

using table_t = zephlon::tavrix::basic_hash_table<entry_t, key_hash_t, key_equal_t>;
using tree_t = zephlon::tavrix::basic_avl_tree<entry_t, key_less_t>;

} // namespace tavrix_bench
