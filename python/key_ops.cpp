// The four key layouts: strict-less and hash of each, and their constant
// records. Each function reads its own layout's alternative unchecked: every
// key reaching a store is built from the container's own record.
//
// Also the process's hash secret, drawn while the extension is loaded, before
// any interpreter can run the module: it never changes afterwards, so every
// thread of every interpreter reads it without a lock.
#include "store_ops.hpp"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <sys/random.h>
#include <unistd.h>

namespace zephlon::tavrix::py {

namespace {

// Distinct fixed keys under which the fallback folds its inputs into the two
// halves of a secret.
inline constexpr hash_secret_t fold_first_k{0x5d7a3c1e9b4f2680ull, 0x1f3e5d7c9bbad8f6ull};
inline constexpr hash_secret_t fold_second_k{0xc2b1a09f8e7d6c5bull, 0x4a3b2c1d0e0f1a2bull};

hash_secret_t secret_of_the_moment() noexcept {
    timespec real{}, monotonic{};
    (void)clock_gettime(CLOCK_REALTIME, &real);
    (void)clock_gettime(CLOCK_MONOTONIC, &monotonic);
    int on_the_stack = 0;
    std::uint64_t const moment[] = {
        static_cast<std::uint64_t>(real.tv_sec),
        static_cast<std::uint64_t>(real.tv_nsec),
        static_cast<std::uint64_t>(monotonic.tv_sec),
        static_cast<std::uint64_t>(monotonic.tv_nsec),
        static_cast<std::uint64_t>(getpid()),
        reinterpret_cast<std::uintptr_t>(&on_the_stack),
        reinterpret_cast<std::uintptr_t>(&secret_of_the_moment),
        reinterpret_cast<std::uintptr_t>(&process_hash_secret),
    };
    std::string_view const bytes(reinterpret_cast<char const*>(moment), sizeof moment);
    return {keyed_hash(fold_first_k, bytes), keyed_hash(fold_second_k, bytes)};
}

} // namespace

bool entropy_from_the_kernel(void* destination, std::size_t size) noexcept {
    auto* at = static_cast<unsigned char*>(destination);
    while (size != 0) {
        // Never waits: a pool not yet ready early at boot is a failure here.
        ssize_t const got = getrandom(at, size, GRND_NONBLOCK);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        at += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

hash_secret_t draw_hash_secret(entropy_source_t source) noexcept {
    hash_secret_t secret{};
    if (source(&secret, sizeof secret))
        return secret;
    return secret_of_the_moment();
}

hash_secret_t const process_hash_secret = draw_hash_secret(&entropy_from_the_kernel);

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

std::uint64_t key_hash_i64(key_variant_t const& key) noexcept {
    return hash_of_word(static_cast<std::uint64_t>(assume_layout<0>(key)));
}

std::uint64_t key_hash_u64(key_variant_t const& key) noexcept {
    return hash_of_word(assume_layout<1>(key));
}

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
