// Which of a typed suite's kinds a build of the tests compiles. Building every
// kind of every suite twice, plain and under AddressSanitizer, costs over an
// hour of compiler time, more than the rest of a test run on two cores; so the
// plain build takes one half of each list and the AddressSanitizer build the
// other, and every test still meets every kind, in one of the two builds. The
// ThreadSanitizer build compiles only the concurrent tests, and all of their
// kinds.
//
// The halves take the kinds in turn, the turn flipping at every fourth and
// every eighth: a list laid out as the four levels within each collection,
// within each sharing, gives each half every level, both collections and
// both sharings.
#pragma once

#include <cstddef>
#include <type_traits>

#include <gtest/gtest.h>

namespace tavrix_test {

namespace kind_halves_detail {

template <typename Kept, typename Rest, std::size_t Index, std::size_t Half>
struct kept_half;

template <typename... Kept, std::size_t Index, std::size_t Half>
struct kept_half<::testing::Types<Kept...>, ::testing::Types<>, Index, Half> {
    using type = ::testing::Types<Kept...>;
};

template <typename... Kept, typename Kind, typename... Rest, std::size_t Index, std::size_t Half>
struct kept_half<::testing::Types<Kept...>, ::testing::Types<Kind, Rest...>, Index, Half>
    : kept_half<std::conditional_t<(Index + Index / 4 + Index / 8) % 2 == Half, ::testing::Types<Kept..., Kind>,
                                   ::testing::Types<Kept...>>,
                ::testing::Types<Rest...>, Index + 1, Half> {};

#if defined(__SANITIZE_THREAD__)
template <typename Kinds>
struct build_half {
    using type = Kinds;
};
#else
#if defined(__SANITIZE_ADDRESS__)
inline constexpr std::size_t half_k = 1;
#else
inline constexpr std::size_t half_k = 0;
#endif
template <typename Kinds>
struct build_half {
    using type = typename kept_half<::testing::Types<>, Kinds, 0, half_k>::type;
};
#endif

} // namespace kind_halves_detail

// The kinds of `Kinds` (a `::testing::Types` list) that this build runs.
template <typename Kinds>
using build_half_t = typename kind_halves_detail::build_half<Kinds>::type;

} // namespace tavrix_test
