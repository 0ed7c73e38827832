// The transaction slots of every kind. Included by store_ops.hpp after
// `bridge_support`.
#pragma once

namespace zephlon::tavrix::py {

template <typename store_type_>
struct transaction_slots : bridge_support<store_type_> {
    static constexpr void fill(store_ops_t&) noexcept {}
};

}  // namespace zephlon::tavrix::py
