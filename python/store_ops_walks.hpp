// The ordered walks of the sorted kinds: resumable cursors, window erase and
// the smallest-entry pop. Included by store_ops.hpp after `bridge_support`.
#pragma once

namespace zephlon::tavrix::py {

template <typename store_type_>
struct walk_slots : bridge_support<store_type_> {
    static constexpr void fill(store_ops_t&) noexcept {}
};

}  // namespace zephlon::tavrix::py
