// The four key layouts: strict-less and hash of each, and their constant
// records. Each function reads its own layout's alternative unchecked: every
// key reaching a store is built from the container's own record.
#include "store_ops.hpp"

#include <cstring>

namespace zephlon::tavrix::py {

namespace {

template <std::size_t index_>
auto const& assume_layout(key_variant_t const& key) noexcept {
    return *std::get_if<index_>(&key.value);
}

bool key_less_i64(key_variant_t const& first, key_variant_t const& second) noexcept {
    return assume_layout<0>(first) < assume_layout<0>(second);
}

bool key_less_u64(key_variant_t const& first, key_variant_t const& second) noexcept {
    return assume_layout<1>(first) < assume_layout<1>(second);
}

bool key_less_str(key_variant_t const& first, key_variant_t const& second) noexcept {
    return assume_layout<2>(first) < assume_layout<2>(second);
}

bool key_less_bytes(key_variant_t const& first, key_variant_t const& second) noexcept {
    return assume_layout<3>(first) < assume_layout<3>(second);
}

// Partition routing mixes these itself; they stay plain here.
std::uint64_t key_hash_i64(key_variant_t const& key) noexcept {
    return static_cast<std::uint64_t>(assume_layout<0>(key));
}

std::uint64_t key_hash_u64(key_variant_t const& key) noexcept { return assume_layout<1>(key); }

std::uint64_t key_hash_str(key_variant_t const& key) noexcept {
    return hash_of_bytes(assume_layout<2>(key).text.view());
}

// Bytes and text with the same contents route apart.
inline constexpr std::uint64_t bytes_route_salt_k = 0x9e3779b97f4a7c15ull;

std::uint64_t key_hash_bytes(key_variant_t const& key) noexcept {
    return hash_of_bytes(assume_layout<3>(key).data.view()) ^ bytes_route_salt_k;
}

} // namespace

key_ops_t const key_ops_i64{key_type_t::i64_k, "int", &key_less_i64, &key_hash_i64};
key_ops_t const key_ops_u64{key_type_t::u64_k, "uint", &key_less_u64, &key_hash_u64};
key_ops_t const key_ops_str{key_type_t::str_k, "str", &key_less_str, &key_hash_str};
key_ops_t const key_ops_bytes{key_type_t::bytes_k, "bytes", &key_less_bytes, &key_hash_bytes};

} // namespace zephlon::tavrix::py
