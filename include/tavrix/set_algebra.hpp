// Union, intersection, differences, subset and disjointness over two set
// stores of one kind, without copying either: walk one store's visible keys
// and probe the other, key by key.
//
// Locking. Holding one store shared while probing another under its own
// shared lock deadlocks as soon as two walks take the same two stores in
// opposite orders while writers queue on both (a queued writer keeps new
// readers out), and a walk of a store against itself re-takes a lock it
// already holds. So a walk over two distinct stores first holds both shared,
// the store at the lower address first, for the whole call, and then walks
// and probes without taking any further lock; a walk of a store against
// itself answers from one walk of that store. Every store offers:
//
//   shared_hold_t(store) -> a guard holding all of the store's locks shared
//   for_each_held(visit) -> the visible keys, the guard already held
//   contains_held(key)   -> membership, the guard already held
//   for_each(visit)      -> the visible keys, under the store's own locking
//
// The callback runs while the holds last; it may write into a third store
// that no other thread can reach yet (the result of the operation).
#pragma once

#include <cstdint>
#include <functional>
#include <utility>

#include "tavrix/shared.hpp"

namespace zephlon::tavrix {

enum class membership_t : bool {
    on_one_side_k = false,
    on_both_sides_k = true,
};

template <algebra_t algebra_>
constexpr bool algebra_keeps_first(membership_t membership) noexcept {
    switch (algebra_) {
    case algebra_t::union_k: return true;
    case algebra_t::intersection_k: return membership == membership_t::on_both_sides_k;
    case algebra_t::difference_k:
    case algebra_t::symmetric_difference_k: return membership == membership_t::on_one_side_k;
    }
    return false;
}

constexpr bool algebra_keeps_second(membership_t membership) noexcept {
    return membership == membership_t::on_one_side_k;
}

template <algebra_t algebra_>
inline constexpr bool algebra_has_second_phase_k =
    algebra_ == algebra_t::union_k || algebra_ == algebra_t::symmetric_difference_k;

namespace detail {

// Runs `body` with both stores held shared, taken in address order so that two
// calls over the same pair in opposite roles cannot deadlock.
template <typename first_type_, typename second_type_, typename body_type_>
auto with_both_held(first_type_ const& first, second_type_ const& second, body_type_&& body) noexcept {
    if (std::less<void const*>()(static_cast<void const*>(&first), static_cast<void const*>(&second))) {
        typename first_type_::shared_hold_t const first_held(first);
        typename second_type_::shared_hold_t const second_held(second);
        return body();
    }
    typename second_type_::shared_hold_t const second_held(second);
    typename first_type_::shared_hold_t const first_held(first);
    return body();
}

// One phase: walk `walked`, probe `probed`, hand on what `keeps` accepts.
// After a failed probe nothing more is probed or produced.
template <typename walked_type_, typename probed_type_, typename keeps_type_, typename callback_type_>
status_t walk_phase(walked_type_ const& walked, probed_type_ const& probed, keeps_type_ const& keeps,
                    callback_type_& callback) noexcept {
    status_t status = status_t::success_k;
    walked.for_each_held([&](auto const& key) {
        if (failed(status))
            return;
        expected<bool> held = probed.contains_held(key);
        if (!held) {
            status = held.status();
            return;
        }
        if (keeps(*held ? membership_t::on_both_sides_k : membership_t::on_one_side_k))
            callback(key);
    });
    return status;
}

template <typename first_type_, typename second_type_>
bool same_store(first_type_ const& first, second_type_ const& second) noexcept {
    return static_cast<void const*>(&first) == static_cast<void const*>(&second);
}

} // namespace detail

template <algebra_t algebra_, typename first_type_, typename second_type_, typename callback_type_>
status_t walk_algebra(first_type_ const& first, second_type_ const& second, callback_type_&& callback) noexcept {
    if (detail::same_store(first, second)) {
        // Every key is on both sides: a union or intersection is the store
        // itself, a difference of either kind is empty.
        if constexpr (algebra_ == algebra_t::union_k || algebra_ == algebra_t::intersection_k)
            return first.for_each([&](auto const& key) { callback(key); });
        return status_t::success_k;
    }
    return detail::with_both_held(first, second, [&]() noexcept {
        status_t const status = detail::walk_phase(
            first, second, [](membership_t m) { return algebra_keeps_first<algebra_>(m); }, callback);
        if (failed(status) || !algebra_has_second_phase_k<algebra_>)
            return status;
        return detail::walk_phase(second, first, [](membership_t m) { return algebra_keeps_second(m); },
                                  callback);
    });
}

namespace detail {

// The walk behind both tests: the answer starts true and each probe of a
// key of `first` either keeps it or settles it false.
template <typename first_type_, typename second_type_, typename still_true_type_>
expected<bool> settle_on_first(first_type_ const& first, second_type_ const& second,
                               still_true_type_ const& still_true) noexcept {
    bool answer = true;
    status_t status = status_t::success_k;
    with_both_held(first, second, [&]() noexcept {
        first.for_each_held([&](auto const& key) {
            if (!answer || failed(status))
                return;
            expected<bool> present = second.contains_held(key);
            if (!present)
                status = present.status();
            else
                answer = still_true(*present);
        });
    });
    if (failed(status))
        return status;
    return expected<bool>(answer);
}

} // namespace detail

template <typename first_type_, typename second_type_>
expected<bool> is_subset(first_type_ const& first, second_type_ const& second) noexcept {
    if (detail::same_store(first, second))
        return expected<bool>(true);
    return detail::settle_on_first(first, second, [](bool present) { return present; });
}

template <typename first_type_, typename second_type_>
expected<bool> is_disjoint(first_type_ const& first, second_type_ const& second) noexcept {
    if (detail::same_store(first, second))
        return expected<bool>(first.size() == 0);
    return detail::settle_on_first(first, second, [](bool present) { return !present; });
}

} // namespace zephlon::tavrix
