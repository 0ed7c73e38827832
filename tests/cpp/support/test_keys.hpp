// The key functors the tests instantiate stores with: integers hashed by
// their own value, as the module hashes integer keys, and the boxed keys
// whose copies allocate; and the collections built from them that draw on
// `failing_allocator`, so every test can check its live-block balance.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "support/boxed.hpp"
#include "support/test_support.hpp"
#include "tavrix/basic_avl_tree.hpp"
#include "tavrix/basic_hash_table.hpp"

namespace tavrix_test {

struct int_less_t {
    bool operator()(std::int64_t a, std::int64_t b) const noexcept { return a < b; }
};
struct int_hash_t {
    std::size_t operator()(std::int64_t key) const noexcept { return static_cast<std::size_t>(key); }
};
struct int_equal_t {
    bool operator()(std::int64_t a, std::int64_t b) const noexcept { return a == b; }
};

template <typename K>
struct key_functors;
template <>
struct key_functors<std::int64_t> {
    using less_t = int_less_t;
    using hash_t = int_hash_t;
    using equal_t = int_equal_t;
};
template <>
struct key_functors<boxed_t> {
    using less_t = boxed_less_t;
    using hash_t = boxed_hash_t;
    using equal_t = boxed_equal_t;
};

inline std::int64_t number_of(std::int64_t key) noexcept { return key; }
inline std::int64_t number_of(boxed_t const& key) noexcept { return key.value(); }

// A set of K (the element is the key) or a map of K to K, in an AVL tree or a
// hash table.
template <bool Ordered, bool Map, typename K>
struct failing_collection {
    using element_t = std::conditional_t<Map, zephlon::tavrix::mapping<K, K>, K>;
    using functors_t = key_functors<K>;
    using type =
        std::conditional_t<Ordered,
                           zephlon::tavrix::basic_avl_tree<element_t, typename functors_t::less_t,
                                                           failing_allocator<element_t>>,
                           zephlon::tavrix::basic_hash_table<element_t, typename functors_t::hash_t,
                                                             typename functors_t::equal_t,
                                                             failing_allocator<std::byte>>>;
};

} // namespace tavrix_test
