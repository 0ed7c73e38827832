// Values that stand for interpreter objects, whose destruction runs code
// their program sees (a finaliser), and the stores of the held-back tests
// that keep them: each value is numbered, so that a test knows which are
// alive and catches one destroyed twice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <set>
#include <type_traits>
#include <utility>

#include "support/boxed.hpp"
#include "support/test_support.hpp"
#include "tavrix/basic_avl_tree.hpp"
#include "tavrix/basic_hash_table.hpp"
#include "tavrix/snapshot_store.hpp"

namespace tavrix_test {

// A value that stands for an interpreter object: destroying it runs code its
// program sees (a finaliser). Each is numbered, so that the program knows
// which are alive, and one destroyed twice is caught.
struct finalised_t {
    std::int64_t id = 0; // 0: a plain value, or moved from

    static inline std::set<std::int64_t> alive;
    static inline std::int64_t made = 0;
    static inline std::size_t destroyed_twice = 0;

    finalised_t() noexcept = default;
    static finalised_t make() {
        finalised_t value;
        value.id = ++made;
        alive.insert(value.id);
        return value;
    }
    finalised_t(finalised_t&& other) noexcept : id(std::exchange(other.id, 0)) {}
    finalised_t& operator=(finalised_t&& other) noexcept {
        finalised_t const gone(std::move(*this));
        id = std::exchange(other.id, 0);
        return *this;
    }
    ~finalised_t() {
        if (id != 0 && alive.erase(id) == 0)
            ++destroyed_twice;
    }

    bool destroys_with_effects() const noexcept { return id != 0; }
};

// Fails as `failing_allocator` does what the held-back paths allocate (the
// lists of held-back keys, the set-aside values, the transactions' lists) and
// leaves alone the nodes and slots that hold the versions themselves, whose
// failures the sweeps of direct writes cover: a sweep then spans the
// thousands of writes that give the values back without failing each one.
template <typename T>
struct held_back_sweep_allocator {
    using value_type = T;
    static constexpr bool holds_versions_k =
        std::is_same_v<T, std::byte> || requires(T& node) { node.fruit; };

    held_back_sweep_allocator() noexcept = default;
    template <typename U>
    held_back_sweep_allocator(held_back_sweep_allocator<U> const&) noexcept {}

    T* allocate(std::size_t count) noexcept {
        if constexpr (!holds_versions_k)
            return failing_allocator<T>().allocate(count);
        if (count > SIZE_MAX / sizeof(T))
            return nullptr;
        return static_cast<T*>(
            ::operator new(count * sizeof(T), std::align_val_t{alignof(T)}, std::nothrow));
    }
    void deallocate(T* pointer, std::size_t count) noexcept {
        if constexpr (!holds_versions_k)
            return failing_allocator<T>().deallocate(pointer, count);
        ::operator delete(pointer, std::align_val_t{alignof(T)}, std::nothrow);
    }

    template <typename U>
    struct rebind {
        using other = held_back_sweep_allocator<U>;
    };
    friend bool operator==(held_back_sweep_allocator, held_back_sweep_allocator) noexcept {
        return true;
    }
};

struct boxed_route_t {
    std::uint64_t operator()(boxed_t const& key) const noexcept {
        return static_cast<std::uint64_t>(key.value());
    }
};

// Keys whose copies allocate, as text keys' do, and values that finalise.
using finalised_entry_t = zephlon::tavrix::mapping<boxed_t, finalised_t>;
template <bool Ordered>
using finalised_engine_t = zephlon::tavrix::snapshot_store<
    std::conditional_t<
        Ordered,
        zephlon::tavrix::basic_avl_tree<finalised_entry_t, boxed_less_t,
                                        held_back_sweep_allocator<finalised_entry_t>>,
        zephlon::tavrix::basic_hash_table<finalised_entry_t, boxed_hash_t, boxed_equal_t,
                                          held_back_sweep_allocator<std::byte>>>,
    zephlon::tavrix::isolation_t::snapshot_k>;

} // namespace tavrix_test
