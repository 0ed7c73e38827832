// The vocabulary every tavrix component speaks: status codes instead of
// exceptions, `expected<T>` for fallible construction, sizing and relaxed
// atomic helpers, the reader-writer spin lock with its scoped guards, the
// non-throwing allocator and the key/value pair of every map.
//
// Nothing here allocates on its own account, and nothing throws: the core is
// called from an interpreter that must never see a C++ exception, so every
// failure travels as a `status_t`.
#pragma once

#include <atomic>
#include <bit>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <new>
#include <thread>
#include <type_traits>
#include <utility>

namespace zephlon::tavrix {

// Negative values are transaction conflicts; positive ones reuse the POSIX
// errno of the same meaning so that they read naturally in a debugger.
enum class status_t : std::int32_t {
    success_k = 0,
    unknown_k = -1,
    consistency_k = -2,
    write_conflict_k = -3,
    read_conflict_k = -4,
    phantom_conflict_k = -5,
    out_of_memory_heap_k = 12,
    invalid_argument_k = 22,
    operation_not_permitted_k = 1,
    operation_would_block_k = 11,
    capacity_exhausted_k = 28,
    key_already_exists_k = 17,
    key_not_found_k = 2,
};

constexpr bool succeeded(status_t status) noexcept { return status == status_t::success_k; }
constexpr bool failed(status_t status) noexcept { return status != status_t::success_k; }

// Folds the statuses of a walk that goes on after a failing step: the earliest
// failure survives.
constexpr status_t first_failure(status_t recorded, status_t next) noexcept {
    return failed(recorded) ? recorded : next;
}

constexpr char const* name_of(status_t status) noexcept {
    switch (status) {
    case status_t::success_k: return "success_k";
    case status_t::unknown_k: return "unknown_k";
    case status_t::consistency_k: return "consistency_k";
    case status_t::write_conflict_k: return "write_conflict_k";
    case status_t::read_conflict_k: return "read_conflict_k";
    case status_t::phantom_conflict_k: return "phantom_conflict_k";
    case status_t::out_of_memory_heap_k: return "out_of_memory_heap_k";
    case status_t::invalid_argument_k: return "invalid_argument_k";
    case status_t::operation_not_permitted_k: return "operation_not_permitted_k";
    case status_t::operation_would_block_k: return "operation_would_block_k";
    case status_t::capacity_exhausted_k: return "capacity_exhausted_k";
    case status_t::key_already_exists_k: return "key_already_exists_k";
    case status_t::key_not_found_k: return "key_not_found_k";
    }
    return "unrecognized";
}

// A value of T or a failing status; the value is live exactly when the status
// is `success_k`.
template <typename T>
class expected {
  public:
    expected() noexcept : status_(status_t::unknown_k) {}

    // A failure alone; `success_k` with no value would break the invariant.
    expected(status_t status) noexcept
        : status_(succeeded(status) ? status_t::unknown_k : status) {}

    expected(T&& value, status_t status = status_t::success_k) noexcept : status_(status) {
        if (succeeded(status_))
            ::new (static_cast<void*>(&outcome_)) T(std::move(value));
    }

    expected(T const& value, status_t status = status_t::success_k) noexcept : status_(status) {
        if (succeeded(status_))
            ::new (static_cast<void*>(&outcome_)) T(value);
    }

    expected(expected&& other) noexcept : status_(other.status_) {
        if (succeeded(status_))
            ::new (static_cast<void*>(&outcome_)) T(std::move(other.outcome_));
    }

    expected& operator=(expected&& other) noexcept {
        if (this == &other)
            return *this;
        if (succeeded(status_))
            outcome_.~T();
        status_ = other.status_;
        if (succeeded(status_))
            ::new (static_cast<void*>(&outcome_)) T(std::move(other.outcome_));
        return *this;
    }

    expected(expected const&) = delete;
    expected& operator=(expected const&) = delete;

    ~expected() noexcept {
        if (succeeded(status_))
            outcome_.~T();
    }

    explicit operator bool() const noexcept { return succeeded(status_); }
    bool has_value() const noexcept { return succeeded(status_); }
    bool failed() const noexcept { return !succeeded(status_); }
    status_t status() const noexcept { return status_; }

    T& operator*() & noexcept { return outcome_; }
    T const& operator*() const& noexcept { return outcome_; }
    T&& operator*() && noexcept { return std::move(outcome_); }
    T* operator->() noexcept { return &outcome_; }
    T const* operator->() const noexcept { return &outcome_; }

  private:
    union {
        T outcome_;
    };
    status_t status_;
};

template <typename T>
constexpr T const& larger_of(T const& a, T const& b) noexcept { return a < b ? b : a; }

template <typename T>
constexpr T const& smaller_of(T const& a, T const& b) noexcept { return b < a ? b : a; }

// 0 needs no bits; count-leading-zeros of 0 would be undefined, `bit_width` is not.
constexpr std::size_t bits_to_hold(std::size_t n) noexcept { return static_cast<std::size_t>(std::bit_width(n)); }

// Answers 1 for 0 and 1 so that the hash table's first sizing never shifts by
// the word width.
constexpr std::size_t roundup_to_pow2(std::size_t n) noexcept {
    if (n <= 1)
        return 1;
    return std::size_t{1} << bits_to_hold(n - 1);
}

// Relaxed atomics over plain integer fields. The locks the callers hold order
// these against the data they describe; the helpers never fence.
template <typename T>
T atomic_load(T const& field) noexcept {
    static_assert(std::is_integral_v<T>);
    return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_relaxed);
}

template <typename T>
void atomic_store(T& field, T value) noexcept {
    std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}

template <typename T>
T atomic_add_fetch(T& field, T delta) noexcept {
    return std::atomic_ref<T>(field).fetch_add(delta, std::memory_order_relaxed) + delta;
}

template <typename T>
T atomic_sub_fetch(T& field, T delta) noexcept {
    return std::atomic_ref<T>(field).fetch_sub(delta, std::memory_order_relaxed) - delta;
}

// May return early; callers re-test their condition in a loop.
template <typename T>
void atomic_wait(T& field, T observed) noexcept {
    std::atomic_ref<T>(field).wait(observed, std::memory_order_relaxed);
}

template <typename T>
void atomic_notify_all(T& field) noexcept {
    std::atomic_ref<T>(field).notify_all();
}

struct assume_reserved_t {
    explicit assume_reserved_t() = default;
};
struct assume_unique_t {
    explicit assume_unique_t() = default;
};

template <typename T = void>
struct no_op {
    template <typename... Args>
    constexpr void operator()(Args&&...) const noexcept {}
};

// Hands an element to a callback that may copy it out. A callback answering a
// status can refuse the element (a copy it could not make); the operations
// that accept such callbacks (a pop, a cursor step) then leave the store and
// the walk as they were, so the caller can try again.
template <typename Callback, typename Element>
status_t offer(Callback& callback, Element const& element) noexcept {
    if constexpr (std::is_same_v<std::invoke_result_t<Callback&, Element const&>, status_t>) {
        return callback(element);
    } else {
        callback(element);
        return status_t::success_k;
    }
}

enum class cursor_seed_t : std::uint8_t {
    the_smallest_k = 0,
    the_given_bound_k = 1,
    past_the_last_k = 2,
};

enum class cursor_limit_t : std::uint8_t {
    the_whole_keyspace_k = 0,
    up_to_the_bound_k = 1,
};

enum class algebra_t : std::uint8_t {
    union_k = 0,
    intersection_k = 1,
    difference_k = 2,
    symmetric_difference_k = 3,
};

enum class isolation_t : std::uint8_t {
    read_committed_k = 0,
    monotonic_atomic_view_k = 1,
    snapshot_k = 2,
    serializable_k = 3,
    strict_serializable_k = 4,
};

// Generations name writers; commit stamps, snapshots and low-water marks are
// counted in the same unit.
using generation_t = std::int64_t;

// A version's commit stamp; `uncommitted_k` is above every snapshot, so a
// staged version is invisible to all readers without a separate flag.
enum class commit_stamp_t : generation_t {
    uncommitted_k = INT64_MAX,
};

enum class staging_t : std::uint8_t {
    pending_k = 0,
    staged_k = 1,
};

// How a caller that commits several stores together takes one store's commit
// hold: waiting for it, or only if it is free at once (taking nothing when
// it is not).
enum class acquisition_t : std::uint8_t {
    blocking_k = 0,
    trying_k = 1,
};

/* ---------------------------------------------------------------------------
 * Letting go before blocking. A caller that holds some outside lock which
 * other threads may need (a host interpreter's lock, say) can keep it across
 * a store call that normally finishes at once, and install a one-shot hook
 * that gives it up the moment the call would have to wait: a contended lock
 * or an unpublished commit stamp. The caller takes it back after the call
 * returns, so the hook never runs twice in one call and the store's own
 * locks are always taken after the outside one, never before.
 * ------------------------------------------------------------------------- */
struct blocking_hook_t {
    void (*release)(void*) noexcept = nullptr;
    void* argument = nullptr;
};

inline thread_local blocking_hook_t before_blocking;

inline void about_to_block() noexcept {
    blocking_hook_t& hook = before_blocking;
    if (!hook.release)
        return;
    void (*const release)(void*) noexcept = hook.release;
    hook.release = nullptr;
    release(hook.argument);
}

/* ---------------------------------------------------------------------------
 * Reader-writer spin lock in one 32-bit word.
 *
 *   bit 31      a writer holds the lock
 *   bit 30      the lock is being handed to the writer whose turn it is
 *   bits 24-29  the turn of the waiting writer served next
 *   bits 16-23  writers registered as waiting
 *   bits 0-15   readers holding the lock
 *
 * A registered writer keeps new readers out, so a steady stream of readers
 * cannot starve writers (the reverse can happen and is accepted).
 *
 * Writers that have to wait line up: each takes the turn after those already
 * waiting, and among them only the one whose turn has come may take the
 * lock. A writer that arrives to find the lock free takes it at once, though,
 * ahead of the line: a waiter would first have to be woken, so handing it
 * over every time would leave the lock idle for a wake-up per acquisition.
 * But the thread that is running would then keep beating the one the
 * release has to wake, for as long as the scheduler favoured it (seconds,
 * beside threads running batches back to back); so once the writer at the
 * head of the line has waited `patience_k`, it marks the lock as handed to
 * it, and the next release is its, however the others ask. The turn and the
 * mark are 0 whenever nobody waits, so a free lock's word is 0.
 *
 * Shares are not re-entrant: a thread asking twice for one lock while a
 * writer waits deadlocks with that writer. Contended acquisitions park on
 * the word through the standard atomic wait (a futex on Linux).
 * ------------------------------------------------------------------------- */
class spin_shared_mutex_t {
  public:
    static constexpr std::uint32_t writer_held_k = 0x80000000u;
    static constexpr std::uint32_t handed_over_k = 0x40000000u;
    static constexpr std::uint32_t turn_mask_k = 0x3f000000u;
    static constexpr std::uint32_t one_turn_k = 0x01000000u;
    static constexpr std::uint32_t writers_waiting_mask_k = 0x00ff0000u;
    static constexpr std::uint32_t one_writer_waiting_k = 0x00010000u;
    static constexpr std::uint32_t readers_mask_k = 0x0000ffffu;
    static constexpr std::uint32_t writer_bits_k = 0xffff0000u;
    static constexpr unsigned spins_before_parking_k = 64;
    static constexpr std::chrono::microseconds patience_k{500};

    static_assert((writer_held_k | handed_over_k | turn_mask_k | writers_waiting_mask_k) == writer_bits_k,
                  "the writer bit, the hand-over, the turn and the waiting count make the upper half");
    static_assert((writer_bits_k & readers_mask_k) == 0, "readers and writers use disjoint bits");

    spin_shared_mutex_t() noexcept = default;
    spin_shared_mutex_t(spin_shared_mutex_t const&) = delete;
    spin_shared_mutex_t& operator=(spin_shared_mutex_t const&) = delete;

    void lock() noexcept {
        for (unsigned attempt = 0; attempt != spins_before_parking_k; ++attempt)
            if (try_lock())
                return;
        lock_slowly_();
    }

    void unlock() noexcept {
        state_.fetch_and(~writer_held_k, std::memory_order_release);
        state_.notify_all();
    }

    void lock_shared() noexcept {
        for (unsigned attempt = 0; attempt != spins_before_parking_k; ++attempt) {
            std::uint32_t seen = state_.load(std::memory_order_relaxed);
            if (seen <= readers_mask_k &&
                state_.compare_exchange_weak(seen, seen + 1, std::memory_order_acquire,
                                             std::memory_order_relaxed))
                return;
        }
        lock_shared_slowly_();
    }

    // Only the last reader out wakes anyone, and only when a writer is
    // registered: a thread parks only while writer bits are set, and every
    // clearing of the writer bit by `unlock` wakes all parked threads itself.
    void unlock_shared() noexcept {
        std::uint32_t before = state_.fetch_sub(1, std::memory_order_release);
        if ((before & readers_mask_k) == 1 && (before & writer_bits_k) != 0)
            state_.notify_all();
    }

    // Takes the lock only when nobody holds it and no writer waits for it: a
    // thread that only tries never overtakes one that waits.
    bool try_lock() noexcept {
        std::uint32_t idle = 0;
        return state_.compare_exchange_strong(idle, writer_held_k, std::memory_order_acquire,
                                              std::memory_order_relaxed);
    }

    bool try_lock_shared() noexcept {
        std::uint32_t seen = state_.load(std::memory_order_relaxed);
        return seen <= readers_mask_k &&
               state_.compare_exchange_strong(seen, seen + 1, std::memory_order_acquire,
                                              std::memory_order_relaxed);
    }

    // For tests and diagnostics only: the raw word.
    std::uint32_t state() const noexcept { return state_.load(std::memory_order_relaxed); }

  private:
    // The waiting writers' turns are always the `waiting` consecutive ones
    // from the turn served next (modulo the field), so one of them is always
    // due; beyond 64 waiting writers two share a turn, which only delays one
    // of them by a round. With every place in line taken, a writer polls
    // until one frees.
    //
    // Only the writer whose turn it is waits with a deadline; until it
    // expires it yields rather than parks, so it is there to take the lock
    // the moment it comes free. After that it parks on a word that carries
    // the mark, which the next release is the first to change. (A writer
    // parked on a word without the mark could sleep through a release
    // whenever another writer took the lock straight back: the word would
    // be as before, so the wait would not end.)
    [[gnu::noinline]] void lock_slowly_() noexcept {
        about_to_block();
        std::uint32_t seen = state_.load(std::memory_order_relaxed);
        std::uint32_t mine;
        for (;;) {
            if (is_free_(seen) && (seen & handed_over_k) == 0) {
                if (state_.compare_exchange_weak(seen, seen | writer_held_k, std::memory_order_acquire,
                                                 std::memory_order_relaxed))
                    return;
                continue;
            }
            std::uint32_t const waiting = seen & writers_waiting_mask_k;
            if (waiting == writers_waiting_mask_k) {
                std::this_thread::yield();
                seen = state_.load(std::memory_order_relaxed);
                continue;
            }
            if (state_.compare_exchange_weak(seen, seen + one_writer_waiting_k, std::memory_order_relaxed,
                                             std::memory_order_relaxed)) {
                mine = (seen + waiting / one_writer_waiting_k * one_turn_k) & turn_mask_k;
                seen += one_writer_waiting_k;
                break;
            }
        }
        bool due_before = false;
        std::chrono::steady_clock::time_point deadline;
        for (;;) {
            if ((seen & turn_mask_k) != mine) {
                state_.wait(seen, std::memory_order_relaxed);
                seen = state_.load(std::memory_order_relaxed);
                continue;
            }
            if (is_free_(seen)) {
                // Leave the line, pass the turn on (back to 0, and the mark
                // off, when nobody else waits) and take the writer bit in one
                // step.
                std::uint32_t rest = (seen - one_writer_waiting_k) & ~(turn_mask_k | handed_over_k);
                if ((rest & writers_waiting_mask_k) != 0)
                    rest |= (mine + one_turn_k) & turn_mask_k;
                if (state_.compare_exchange_weak(seen, rest | writer_held_k, std::memory_order_acquire,
                                                 std::memory_order_relaxed))
                    return;
                continue;
            }
            if ((seen & handed_over_k) == 0) {
                auto const now = std::chrono::steady_clock::now();
                if (!std::exchange(due_before, true))
                    deadline = now + patience_k;
                if (now < deadline) {
                    std::this_thread::yield();
                    seen = state_.load(std::memory_order_relaxed);
                    continue;
                }
                if (!state_.compare_exchange_weak(seen, seen | handed_over_k, std::memory_order_relaxed,
                                                  std::memory_order_relaxed))
                    continue;
                seen |= handed_over_k;
            }
            state_.wait(seen, std::memory_order_relaxed);
            seen = state_.load(std::memory_order_relaxed);
        }
    }

    static bool is_free_(std::uint32_t word) noexcept { return (word & (writer_held_k | readers_mask_k)) == 0; }

    [[gnu::noinline]] void lock_shared_slowly_() noexcept {
        about_to_block();
        for (;;) {
            std::uint32_t seen = state_.load(std::memory_order_relaxed);
            if (seen > readers_mask_k) {
                state_.wait(seen, std::memory_order_relaxed);
                continue;
            }
            if (state_.compare_exchange_weak(seen, seen + 1, std::memory_order_acquire,
                                             std::memory_order_relaxed))
                return;
        }
    }

    std::atomic<std::uint32_t> state_{0};
};

static_assert(sizeof(spin_shared_mutex_t) == 4, "sixteen partition locks sit side by side");

template <typename M>
class unique_lock {
  public:
    explicit unique_lock(M& mutex) noexcept : mutex_(mutex) { mutex_.lock(); }
    ~unique_lock() noexcept { mutex_.unlock(); }
    unique_lock(unique_lock const&) = delete;
    unique_lock& operator=(unique_lock const&) = delete;

  private:
    M& mutex_;
};

template <typename M>
class shared_lock {
  public:
    explicit shared_lock(M& mutex) noexcept : mutex_(mutex) { mutex_.lock_shared(); }
    ~shared_lock() noexcept { mutex_.unlock_shared(); }
    shared_lock(shared_lock const&) = delete;
    shared_lock& operator=(shared_lock const&) = delete;

  private:
    M& mutex_;
};

/* ---------------------------------------------------------------------------
 * A cache line of padding. Words that many threads write (lock words) are
 * kept a line away from the data readers load, by spacing rather than by
 * alignment, so that the objects holding them still fit memory of ordinary
 * alignment such as the interpreter's allocator hands out.
 * ------------------------------------------------------------------------- */
inline constexpr std::size_t cache_line_bytes_k = 64;

struct line_gap_t {
    unsigned char bytes[cache_line_bytes_k]{};
};

/* ---------------------------------------------------------------------------
 * Allocation that answers null instead of throwing: an exhausted heap becomes
 * `out_of_memory_heap_k` at the caller, never an exception in the interpreter.
 * ------------------------------------------------------------------------- */
template <typename T>
struct default_allocator {
    using value_type = T;

    default_allocator() noexcept = default;
    template <typename U>
    default_allocator(default_allocator<U> const&) noexcept {}

    T* allocate(std::size_t count) noexcept {
        if (count > SIZE_MAX / sizeof(T))
            return nullptr;
        if constexpr (alignof(T) > __STDCPP_DEFAULT_NEW_ALIGNMENT__)
            return static_cast<T*>(::operator new(count * sizeof(T), std::align_val_t{alignof(T)},
                                                  std::nothrow));
        else
            return static_cast<T*>(::operator new(count * sizeof(T), std::nothrow));
    }

    void deallocate(T* pointer, std::size_t) noexcept {
        if constexpr (alignof(T) > __STDCPP_DEFAULT_NEW_ALIGNMENT__)
            ::operator delete(pointer, std::align_val_t{alignof(T)}, std::nothrow);
        else
            ::operator delete(pointer, std::nothrow);
    }

    template <typename U>
    struct rebind {
        using other = default_allocator<U>;
    };

    friend bool operator==(default_allocator, default_allocator) noexcept { return true; }
};

// The one road from a collection to its allocator: `count` objects, or null
// when the allocator refuses, whether it answers null (the core's allocators)
// or throws (`std::allocator` and its kin). A collection reports a failed
// growth as a status whichever allocator it was given; the exception of a
// throwing one is caught here and goes no further.
template <typename Allocator>
auto allocate_or_null(Allocator& allocator, std::size_t count) noexcept
    -> decltype(allocator.allocate(count)) {
    if constexpr (noexcept(allocator.allocate(count))) {
        return allocator.allocate(count);
    } else {
        try {
            return allocator.allocate(count);
        } catch (...) {
            return nullptr;
        }
    }
}

/* ---------------------------------------------------------------------------
 * Fallible copies. Keys and values that own memory (text, bytes) copy through
 * their own `copy()` member, answering `expected`; plain values copy as usual.
 * ------------------------------------------------------------------------- */
template <typename T>
concept copies_fallibly = requires(T const& x) {
    { x.copy() } -> std::same_as<expected<T>>;
};

template <typename T>
expected<T> copy_safely(T const& x) noexcept {
    if constexpr (copies_fallibly<T>)
        return x.copy();
    else {
        static_assert(std::is_nothrow_copy_constructible_v<T>,
                      "a type without copy() must copy without throwing");
        return expected<T>(x);
    }
}

// A key and its mapped value, stored side by side: the element of every map.
template <typename K, typename V>
struct mapping {
    using key_type = K;
    using mapped_type = V;

    K key;
    V mapped;

    mapping() = default;
    mapping(K&& k, V&& v) noexcept : key(std::move(k)), mapped(std::move(v)) {}
    explicit mapping(K&& k) noexcept : key(std::move(k)), mapped() {}
    mapping(mapping const&) = default;
    mapping(mapping&&) noexcept = default;
    mapping& operator=(mapping const&) = default;
    mapping& operator=(mapping&&) noexcept = default;

    expected<mapping> copy() const noexcept {
        expected<K> key_copy = copy_safely(key);
        if (!key_copy)
            return key_copy.status();
        expected<V> mapped_copy = copy_safely(mapped);
        if (!mapped_copy)
            return mapped_copy.status();
        return mapping(std::move(*key_copy), std::move(*mapped_copy));
    }
};

template <typename T>
struct is_mapping : std::false_type {};
template <typename K, typename V>
struct is_mapping<mapping<K, V>> : std::true_type {};
template <typename T>
inline constexpr bool is_mapping_v = is_mapping<std::remove_cvref_t<T>>::value;

/* ---------------------------------------------------------------------------
 * Destruction with effects. A value that gives back something its program
 * watches (an object whose finaliser may run any code) says so through its
 * own `destroys_with_effects()`; plain values, keys and tombstones destroy
 * quietly. The engines let only a value's own key's writers destroy such a
 * value, never a writer that merely cleans up after others.
 * ------------------------------------------------------------------------- */
template <typename T>
concept tells_destruction_effects = requires(T const& x) {
    { x.destroys_with_effects() } -> std::same_as<bool>;
};

template <typename T>
bool destroys_with_effects(T const& x) noexcept {
    if constexpr (is_mapping_v<T>)
        return destroys_with_effects(x.mapped);
    else if constexpr (tells_destruction_effects<T>)
        return x.destroys_with_effects();
    else
        return (void)x, false;
}

// The key of an element: the key of a `mapping`, or the element itself.
template <typename T>
struct mapping_key_type_or_itself {
    using type = T;
};
template <typename K, typename V>
struct mapping_key_type_or_itself<mapping<K, V>> {
    using type = K;
};

template <typename T>
constexpr decltype(auto) mapping_key_or_itself(T const& element) noexcept {
    if constexpr (is_mapping_v<T>)
        return (element.key);
    else
        return (element);
}

} // namespace zephlon::tavrix
