// The forms a monotonic store is tested in: hashed or ordered, set or map,
// with plain integer keys or with boxed keys whose copies allocate (and can
// be made to fail) like text and bytes keys. Every collection draws on
// `failing_allocator`, so every test can check its live-block balance.
//
// Elements are written as numbers: a map element (k, v) is the mapping of
// key k to value v; a set element is the key k alone, whose "value" reads
// back as k.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/boxed.hpp"
#include "support/kind_halves.hpp"
#include "support/test_keys.hpp"
#include "support/test_support.hpp"
#include "tavrix/monotonic_store.hpp"

namespace tavrix_test {

template <bool Ordered, bool Map, typename K>
struct monotonic_form {
    static constexpr bool ordered_k = Ordered;
    static constexpr bool map_k = Map;
    using key_t = K;
    using element_t = typename failing_collection<Ordered, Map, K>::element_t;
    using collection_t = typename failing_collection<Ordered, Map, K>::type;
    using store_t = zephlon::tavrix::monotonic_store<collection_t>;
    using transaction_t = typename store_t::transaction_t;

    static K key(std::int64_t n) { return K(n); }

    static std::int64_t number(K const& key) {
        if constexpr (std::is_same_v<K, boxed_t>)
            return key.value();
        else
            return key;
    }

    static element_t element(std::int64_t key, std::int64_t value) {
        if constexpr (Map)
            return element_t(K(key), K(value));
        else
            return K(key);
    }

    static std::int64_t key_of(element_t const& element) {
        return number(zephlon::tavrix::identifier_of(element));
    }

    static std::int64_t value_of(element_t const& element) {
        if constexpr (Map)
            return number(element.mapped);
        else
            return number(element);
    }

    // What reading key k back after writing (k, v) gives.
    static std::int64_t written(std::int64_t key, std::int64_t value) { return Map ? value : key; }

    // A store or a transaction: what `find` hands over for key k.
    template <typename Reader>
    static std::optional<std::int64_t> read(Reader const& reader, std::int64_t key) {
        std::optional<std::int64_t> seen;
        K const probe = K(key);
        reader.find(probe, [&](element_t const& found) { seen = value_of(found); });
        return seen;
    }

    // Everything `for_each` hands over, keyed; a key handed over twice fails.
    template <typename Reader>
    static std::map<std::int64_t, std::int64_t> contents(Reader const& reader) {
        std::map<std::int64_t, std::int64_t> seen;
        reader.for_each([&](element_t const& element) {
            EXPECT_TRUE(seen.emplace(key_of(element), value_of(element)).second)
                << "key " << key_of(element) << " handed over twice";
        });
        return seen;
    }

    // The keys a walk hands over, in the order it hands them over.
    template <typename Walk>
    static std::vector<std::int64_t> keys_walked(Walk&& walk) {
        std::vector<std::int64_t> keys;
        walk([&](element_t const& element) { keys.push_back(key_of(element)); });
        return keys;
    }
};

using monotonic_forms_t = ::testing::Types<
    monotonic_form<false, false, std::int64_t>, monotonic_form<false, true, std::int64_t>,
    monotonic_form<true, false, std::int64_t>, monotonic_form<true, true, std::int64_t>,
    monotonic_form<false, false, boxed_t>, monotonic_form<false, true, boxed_t>,
    monotonic_form<true, false, boxed_t>, monotonic_form<true, true, boxed_t>>;

using ordered_monotonic_forms_t =
    ::testing::Types<monotonic_form<true, false, std::int64_t>,
                     monotonic_form<true, true, std::int64_t>, monotonic_form<true, false, boxed_t>,
                     monotonic_form<true, true, boxed_t>>;

struct monotonic_form_names_t {
    template <typename Form>
    static std::string GetName(int) {
        std::string name = Form::ordered_k ? "Ordered" : "Hashed";
        name += Form::map_k ? "Map" : "Set";
        name += std::is_same_v<typename Form::key_t, boxed_t> ? "OfBoxed" : "OfInt";
        return name;
    }
};

// Checks, when it goes out of scope, that every block drawn from
// `failing_allocator` since it was made has been given back.
class live_blocks_balance_t {
  public:
    live_blocks_balance_t() noexcept : before_(allocation_control::live_blocks.load()) {}
    ~live_blocks_balance_t() {
        EXPECT_EQ(allocation_control::live_blocks.load(), before_) << "blocks leaked";
    }
    live_blocks_balance_t(live_blocks_balance_t const&) = delete;
    live_blocks_balance_t& operator=(live_blocks_balance_t const&) = delete;

  private:
    long before_;
};

} // namespace tavrix_test
