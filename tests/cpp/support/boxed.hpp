// A key and a value that own heap memory, as text and bytes keys do: copying
// one allocates through `failing_allocator`, so allocation-failure sweeps also
// reach every key and value copy the stores make. Moving hands the box over
// and leaves the source valid (an empty box reads as 0).
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "support/test_support.hpp"
#include "tavrix/shared.hpp"

namespace tavrix_test {

class boxed_t {
  public:
    boxed_t() noexcept = default;

    // Construction from a number must not fail, so tests can build keys
    // freely; only `copy()` (the stores' fallible copy) allocates.
    boxed_t(std::int64_t value) noexcept : box_(make_box_(value)) {}

    boxed_t(boxed_t&& other) noexcept : box_(std::exchange(other.box_, nullptr)) {}
    boxed_t& operator=(boxed_t&& other) noexcept {
        if (this != &other) {
            release_();
            box_ = std::exchange(other.box_, nullptr);
        }
        return *this;
    }
    boxed_t(boxed_t const&) = delete;
    boxed_t& operator=(boxed_t const&) = delete;
    ~boxed_t() noexcept { release_(); }

    zephlon::tavrix::expected<boxed_t> copy() const noexcept {
        if (!box_)
            return boxed_t();
        std::int64_t* box = failing_allocator<std::int64_t>().allocate(1);
        if (!box)
            return zephlon::tavrix::status_t::out_of_memory_heap_k;
        *box = *box_;
        boxed_t result;
        result.box_ = box;
        return result;
    }

    std::int64_t value() const noexcept { return box_ ? *box_ : 0; }

    friend bool operator==(boxed_t const& a, boxed_t const& b) noexcept { return a.value() == b.value(); }
    friend bool operator<(boxed_t const& a, boxed_t const& b) noexcept { return a.value() < b.value(); }

  private:
    // Test keys built from numbers are counted as live blocks too, so a
    // leaked key shows up in the same balance as a leaked node.
    static std::int64_t* make_box_(std::int64_t value) noexcept {
        long const saved = allocation_control::remaining.exchange(-1);
        long const saved_once = allocation_control::refused_once.exchange(-1);
        std::int64_t* box = failing_allocator<std::int64_t>().allocate(1);
        allocation_control::refused_once.store(saved_once);
        allocation_control::remaining.store(saved);
        if (box)
            *box = value;
        return box;
    }

    void release_() noexcept {
        if (box_)
            failing_allocator<std::int64_t>().deallocate(box_, 1);
        box_ = nullptr;
    }

    std::int64_t* box_ = nullptr;
};

struct boxed_less_t {
    bool operator()(boxed_t const& a, boxed_t const& b) const noexcept { return a.value() < b.value(); }
};

struct boxed_hash_t {
    std::size_t operator()(boxed_t const& key) const noexcept { return static_cast<std::size_t>(key.value()); }
};

struct boxed_equal_t {
    bool operator()(boxed_t const& a, boxed_t const& b) const noexcept { return a.value() == b.value(); }
};

} // namespace tavrix_test
