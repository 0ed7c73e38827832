// The copying taker of the removing slots, compiled once with the bridge: the
// module keeps the entry it could not answer for at once, and the bridge's
// tests read what a removal took.
//
// GCC 12's flow analysis under the sanitizers takes the inactive alternatives
// of the key and value variants moved in `copy()` for uninitialized reads;
// the copies made here are the ones the bridge makes everywhere else.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "shared.hpp"

namespace zephlon::tavrix::py {

status_t entry_copy_t::take(key_variant_t const& key, value_variant_t const* value) noexcept {
    expected<key_variant_t> key_copy = key.copy();
    if (!key_copy)
        return key_copy.status();
    if (value) {
        expected<value_variant_t> value_copy = value->copy();
        if (!value_copy)
            return value_copy.status();
        entry.mapped = std::move(*value_copy);
    }
    entry.key = std::move(*key_copy);
    return status_t::success_k;
}

} // namespace zephlon::tavrix::py
