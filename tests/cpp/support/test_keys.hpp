// The key functors the tests instantiate stores with: integers hashed by
// their own value, as the module hashes integer keys, and the boxed keys
// whose copies allocate.
#pragma once

#include <cstddef>
#include <cstdint>

#include "support/boxed.hpp"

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

} // namespace tavrix_test
