// The ordered walks of the sorted kinds: resumable cursors, window erase and
// the smallest-entry pop. Included by store_ops.hpp after `bridge_support`.
//
// A cursor holds no lock between steps; each step takes its store's (or one
// partition's) lock shared and copies the entry it hands out while holding
// it. A copy that cannot be made refuses the entry: the step answers the
// failure and the walk stays where it was, so the same step can be retried
// and a listing never silently comes out short. The pop likewise refuses to
// remove an entry its taker refused.
//
// The value buffer a step writes into holds no object when the step starts
// (the caller's duty): assigning into it then drops nothing under the lock.
#pragma once

namespace zephlon::tavrix::py {

template <typename store_type_>
struct walk_slots : bridge_support<store_type_> {
    using support_t = bridge_support<store_type_>;
    using store_t = typename support_t::store_t;
    using value_t = typename support_t::value_t;
    using cursor_t = typename support_t::cursor_t;
    using ledger_bracket_t = typename support_t::ledger_bracket_t;

    static constexpr bool associative_k = support_t::associative_k;
    static constexpr bool ordered_k = support_t::ordered_k;

    /* ---- cursors -------------------------------------------------------- */

    static expected<void*> cursor_make(void* store, key_variant_t const* from, key_variant_t const* upper) noexcept
        requires ordered_k
    {
        return support_t::handle_of_made(opened_walk_(support_t::store_of(store), from, upper));
    }

    static void cursor_destroy(releases_t& releases, void* walk) noexcept
        requires ordered_k
    {
        ledger_bracket_t const bracket(releases);
        if (walk)
            support_t::release_python_storage(&support_t::cursor_of(walk));
    }

    // True with an entry handed out, false once the walk is over (and on
    // every later call), or the failure of a copy, after which the walk
    // offers the same entry again.
    static expected<bool> cursor_next(void* walk, key_variant_t& key, value_variant_t* value) noexcept
        requires ordered_k
    {
        cursor_t& cursor = support_t::cursor_of(walk);
        if (cursor.exhausted())
            return expected<bool>(false);
        bool handed = false;
        auto hand_out = [&](value_t const& element) noexcept -> status_t {
            expected<key_variant_t> key_copy = support_t::key_of(element).copy();
            if (!key_copy)
                return key_copy.status();
            if constexpr (associative_k) {
                if (value) {
                    expected<value_variant_t> value_copy = element.mapped.copy();
                    if (!value_copy)
                        return value_copy.status();
                    *value = std::move(*value_copy);
                }
            }
            key = std::move(*key_copy);
            handed = true;
            return status_t::success_k;
        };
        status_t const stepped = cursor.next(hand_out, no_op<>());
        if (failed(stepped))
            return stepped;
        return expected<bool>(handed);
    }

    /* ---- window erase --------------------------------------------------- */

    // Both bounds absent is a clear, with clear's refusals.
    static status_t erase_range(releases_t& releases, void* store, key_variant_t const* lower,
                                key_variant_t const* upper) noexcept
        requires ordered_k
    {
        ledger_bracket_t const bracket(releases);
        store_t& self = support_t::store_of(store);
        return support_t::erase_window(self, lower, upper, [&]() noexcept { return self.clear(); });
    }

    /* ---- smallest-entry pop --------------------------------------------- */

    // The taker sees the entry under the store's exclusive lock before it is
    // removed; its refusal keeps the entry in the store.
    static status_t pop_smallest(releases_t& releases, void* store, entry_taker_t& taker) noexcept
        requires ordered_k
    {
        ledger_bracket_t const bracket(releases);
        auto handed = [&](value_t const& element) noexcept -> status_t {
            return support_t::hand_to(taker, element);
        };
        return support_t::store_of(store).pop_smallest(handed, no_op<>());
    }

    static constexpr void fill(store_ops_t& table) noexcept {
        if constexpr (ordered_k) {
            table.cursor_make = &cursor_make;
            table.cursor_destroy = &cursor_destroy;
            table.cursor_next = &cursor_next;
            table.erase_range = &erase_range;
            table.pop_smallest = &pop_smallest;
        } else {
            (void)table;
        }
    }

  private:
    // The wrappers' factories take their keys by value: the bounds are
    // copied here, and a copy that fails opens no walk.
    static expected<cursor_t> opened_walk_(store_t const& self, key_variant_t const* from,
                                           key_variant_t const* upper) noexcept
        requires ordered_k
    {
        expected<key_variant_t> start = from ? from->copy() : expected<key_variant_t>(key_variant_t());
        if (!start)
            return start.status();
        expected<key_variant_t> stop = upper ? upper->copy() : expected<key_variant_t>(key_variant_t());
        if (!stop)
            return stop.status();
        if (from && upper)
            return expected<cursor_t>(self.cursor_range(std::move(*start), std::move(*stop)));
        if (from)
            return expected<cursor_t>(self.cursor_from(std::move(*start)));
        if (upper)
            return expected<cursor_t>(self.cursor_up_to(std::move(*stop)));
        return expected<cursor_t>(self.cursor());
    }
};

}  // namespace zephlon::tavrix::py
