// The growable array of the whole system: read sets, watch lists, key lists,
// batches, scan results and the release ledger.
//
// Unlike `std::vector` it never throws: a growth that cannot be satisfied
// answers `out_of_memory_heap_k` and leaves the vector, and the value that was
// being appended, exactly as they were. Elements are moved, never copied, when
// the buffer grows, so the element type needs only a non-throwing move.
//
// Invariants: size_ <= capacity_; elements [0, size_) are live, the rest of
// the buffer is raw storage; data_ is null exactly when capacity_ is 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "tavrix/shared.hpp"

namespace zephlon::tavrix {

template <typename T, typename A = default_allocator<T>>
class basic_vector {
    static_assert(std::is_nothrow_move_constructible_v<T>,
                  "growth moves elements and must not throw half-way");

  public:
    using value_type = T;
    using allocator_type = A;
    using iterator = T*;
    using const_iterator = T const*;

    basic_vector() noexcept = default;
    explicit basic_vector(A allocator) noexcept : allocator_(std::move(allocator)) {}

    basic_vector(basic_vector&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)),
          capacity_(std::exchange(other.capacity_, 0)), allocator_(other.allocator_) {}

    // Whatever the target held is destroyed and freed first: moving into a
    // non-empty vector must not leak.
    basic_vector& operator=(basic_vector&& other) noexcept {
        if (this == &other)
            return *this;
        release_();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
        allocator_ = other.allocator_;
        return *this;
    }

    basic_vector(basic_vector const&) = delete;
    basic_vector& operator=(basic_vector const&) = delete;

    ~basic_vector() noexcept { release_(); }

    static expected<basic_vector> make(std::size_t count, A allocator = A()) noexcept {
        basic_vector result(std::move(allocator));
        status_t status = result.reserve(count);
        if (failed(status))
            return status;
        return expected<basic_vector>(std::move(result));
    }

    status_t reserve(std::size_t count) noexcept {
        if (capacity_ >= count)
            return status_t::success_k;
        constexpr std::size_t max_count = SIZE_MAX / sizeof(T);
        if (count > max_count)
            return status_t::out_of_memory_heap_k;
        std::size_t const doubled = capacity_ > max_count / 2 ? max_count : capacity_ * 2;
        std::size_t const new_capacity = larger_of(larger_of(count, std::size_t{4}), doubled);
        T* new_data = allocate_or_null(allocator_, new_capacity);
        if (!new_data)
            return status_t::out_of_memory_heap_k;
        for (std::size_t i = 0; i != size_; ++i)
            ::new (static_cast<void*>(new_data + i)) T(std::move(data_[i]));
        std::destroy_n(data_, size_);
        if (data_)
            allocator_.deallocate(data_, capacity_);
        data_ = new_data;
        capacity_ = new_capacity;
        return status_t::success_k;
    }

    status_t push_back(T&& value) noexcept {
        status_t status = reserve(size_ + 1);
        if (failed(status))
            return status;
        return push_back(assume_reserved_t{}, std::move(value));
    }

    status_t push_back(assume_reserved_t, T&& value) noexcept {
        ::new (static_cast<void*>(data_ + size_)) T(std::move(value));
        ++size_;
        return status_t::success_k;
    }

    // Drops the last element; the vector must not be empty.
    void pop_back() noexcept {
        --size_;
        std::destroy_at(data_ + size_);
    }

    void clear() noexcept {
        std::destroy_n(data_, size_);
        size_ = 0;
    }

    std::size_t size() const noexcept { return size_; }
    std::size_t capacity() const noexcept { return capacity_; }
    bool empty() const noexcept { return size_ == 0; }
    T* data() noexcept { return data_; }
    T const* data() const noexcept { return data_; }
    T* begin() noexcept { return data_; }
    T const* begin() const noexcept { return data_; }
    T* end() noexcept { return data_ + size_; }
    T const* end() const noexcept { return data_ + size_; }
    T& operator[](std::size_t index) noexcept { return data_[index]; }
    T const& operator[](std::size_t index) const noexcept { return data_[index]; }
    T& back() noexcept { return data_[size_ - 1]; }
    A const& allocator() const noexcept { return allocator_; }

  private:
    void release_() noexcept {
        clear();
        if (data_)
            allocator_.deallocate(data_, capacity_);
        data_ = nullptr;
        capacity_ = 0;
    }

    T* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    [[no_unique_address]] A allocator_{};
};

} // namespace zephlon::tavrix
