// The snapshot store kinds the tests run over: hashed or ordered, set or map,
// keys (and values) of std::int64_t or of `boxed_t` (whose copies allocate
// through `failing_allocator`, so allocation sweeps reach every key copy), at
// one of the three levels. Every collection allocates through
// `failing_allocator`.
#pragma once

#include <cstdint>
#include <map>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/boxed.hpp"
#include "support/kind_halves.hpp"
#include "support/test_keys.hpp"
#include "support/test_support.hpp"
#include "tavrix/snapshot_store.hpp"

namespace tavrix_test {

// The three levels of the engine, as the kind lists name them.
constexpr auto snapshot_k = zephlon::tavrix::isolation_t::snapshot_k;
constexpr auto serializable_k = zephlon::tavrix::isolation_t::serializable_k;
constexpr auto strict_k = zephlon::tavrix::isolation_t::strict_serializable_k;

template <bool Ordered, bool Map, typename K, zephlon::tavrix::isolation_t Level>
struct snapshot_kind {
    static constexpr bool ordered_k = Ordered;
    static constexpr bool map_k = Map;
    static constexpr zephlon::tavrix::isolation_t level_k = Level;

    using key_t = K;
    using element_t = typename failing_collection<Ordered, Map, K>::element_t;
    using functors_t = key_functors<K>;
    using collection_t = typename failing_collection<Ordered, Map, K>::type;
    using store_t = zephlon::tavrix::snapshot_store<collection_t, Level>;
    using transaction_t = typename store_t::transaction_t;

    static K key(std::int64_t number) noexcept { return K(number); }

    // A set ignores the value: its element is the key.
    static element_t element(std::int64_t number, std::int64_t value) noexcept {
        if constexpr (Map)
            return element_t(K(number), K(value));
        else
            return (void)value, K(number);
    }

    static std::int64_t key_of(element_t const& element) noexcept {
        return number_of(zephlon::tavrix::identifier_of(element));
    }

    // What a reader of `element(number, value)` sees as its value.
    static std::int64_t shown(std::int64_t number, std::int64_t value) noexcept {
        return Map ? value : number;
    }

    static std::int64_t value_of(element_t const& element) noexcept {
        if constexpr (Map)
            return number_of(element.mapped);
        else
            return number_of(element);
    }

    static store_t make() noexcept {
        if constexpr (Ordered)
            return store_t(typename functors_t::less_t{});
        else
            return store_t(typename functors_t::equal_t{});
    }
};

using namespace zephlon::tavrix;

// Contents as key -> shown value.
using contents_t = std::map<std::int64_t, std::int64_t>;

template <typename Kind, typename Reader>
contents_t contents_of(Reader const& reader) {
    contents_t seen;
    reader.for_each([&](typename Kind::element_t const& element) {
        seen.emplace(Kind::key_of(element), Kind::value_of(element));
    });
    return seen;
}

// The value a store or transaction shows for a key, or -1 when it shows none.
template <typename Kind, typename Reader>
std::int64_t read_of(Reader const& reader, std::int64_t number) {
    std::int64_t value = -1;
    typename Kind::key_t const key = Kind::key(number);
    (void)reader.find(
        key, [&](typename Kind::element_t const& element) { value = Kind::value_of(element); });
    return value;
}

// The keys a walk visits, in the order visited.
template <typename Kind>
struct key_list_t {
    std::vector<std::int64_t> keys;
    void operator()(typename Kind::element_t const& element) {
        keys.push_back(Kind::key_of(element));
    }
};

// Runs `operation` on a fresh state from `setup` with the n-th allocation of
// the operation failing, for n = 0, 1, 2, ... until one run meets no refusal.
// `check(state, status, live_blocks_before)` runs after each, with the failure
// budget lifted; then the state is destroyed, and every block it or the
// operation allocated must be back. Answers the number of points swept.
template <typename Setup, typename Operation, typename Check>
long sweep_fresh(Setup&& setup, Operation&& operation, Check&& check, long limit = 20000) {
    long n = 0;
    for (; n < limit; ++n) {
        unlimited_allocation_scope lifted;
        long const baseline = allocation_control::live_blocks.load();
        bool hit = false;
        {
            auto state = setup();
            long const before = allocation_control::live_blocks.load();
            long const refused_before = allocation_control::refused.load();
            allocation_control::fail_after(n);
            zephlon::tavrix::status_t const status = operation(*state);
            allocation_control::unlimited();
            hit = allocation_control::refused.load() != refused_before;
            check(*state, status, before);
        }
        EXPECT_EQ(allocation_control::live_blocks.load(), baseline)
            << "leaked at failure point " << n;
        if (!hit || ::testing::Test::HasFatalFailure())
            break;
    }
    return n;
}

} // namespace tavrix_test
