// What the bridge tests share: an interpreter started once per executable
// (the main thread keeps its lock), the list of all thirty-two tables with
// the choices that select them, keys and values built the way the front end
// builds them, and a failure hook over both allocators the bridge draws on:
// the core's non-throwing global allocation and the interpreter's object
// allocator. Include it from exactly one source per test executable: it
// replaces the global allocation functions.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "store_ops.hpp"

namespace tavrix_bridge_test {

using namespace zephlon::tavrix;
using namespace zephlon::tavrix::py;

/* ---- allocation accounting and failure ---------------------------------- */

// Allocations still allowed before the next one fails; negative: none fails.
// Only the non-throwing forms fail (the core's), never the test harness's.
inline std::atomic<long> allocations_left{-1};
inline std::atomic<long> live_core_blocks{0};
// Blocks the interpreter obtained before the wrappers were installed were never added here, yet
// are subtracted when freed. The figure is therefore no absolute count; compare two readings
// instead.
inline std::atomic<long> live_python_blocks{0};
// Runs on across scopes and is not reset; `failing_allocations_t` subtracts the reading it took at
// its start.
inline std::atomic<long> refused_allocations{0};
// Whether the interpreter's allocations count and fail with the core's.
inline std::atomic<bool> interpreter_allocations_fail{true};

// Spends one unit of the budget per call. With 2 left, two calls succeed and bring it to 0; the
// third is refused and leaves it at 0, so every later call is refused as well until the budget is
// set again. A negative budget skips the loop and is not changed.
inline bool allocation_allowed() noexcept {
    long left = allocations_left.load(std::memory_order_relaxed);
    while (left >= 0) {
        if (left == 0) {
            refused_allocations.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        // A plain decrement could take 0 to -1 when threads race, and -1 means unlimited. The
        // exchange succeeds only if the budget is still the value just tested; otherwise it
        // reloads `left` and the loop tests it again.
        if (allocations_left.compare_exchange_weak(left, left - 1, std::memory_order_relaxed))
            return true;
    }
    return true;
}

// Out of line, so the compiler never pairs a replaced `new` with `free`.
[[gnu::noinline]] inline void* counted_malloc(std::size_t size) noexcept {
    // `malloc(0)` may answer null, which callers would take for exhausted memory, so an empty
    // request asks for one byte.
    void* const block = std::malloc(size ? size : 1);
    if (block)
        live_core_blocks.fetch_add(1, std::memory_order_relaxed);
    return block;
}

[[gnu::noinline]] inline void counted_free(void* block) noexcept {
    // Deleting a null pointer is legal and must not lower the count, since null was never counted
    // as a block.
    if (!block)
        return;
    live_core_blocks.fetch_sub(1, std::memory_order_relaxed);
    std::free(block);
}

/* ---- the interpreter's object and raw allocators, wrapped ----------------- */

// Handles live in the raw domain, the module's objects in the object domain:
// both are counted and both fail together. `context` is the wrapped
// allocator.
inline PyMemAllocatorEx interpreter_object_allocator{};
// Both structures have static storage because the installed wrappers keep their addresses as
// `context` and go through them on every call.
inline PyMemAllocatorEx interpreter_raw_allocator{};

inline PyMemAllocatorEx& wrapped_allocator(void* context) noexcept {
    return *static_cast<PyMemAllocatorEx*>(context);
}

inline void* python_malloc(void* context, std::size_t size) noexcept {
    // The flag is tested first, so while only the core is failing an interpreter allocation
    // neither is refused nor uses up the core's budget. Swapping the operands would make the
    // interpreter spend units meant for the core.
    if (interpreter_allocations_fail.load(std::memory_order_relaxed) && !allocation_allowed())
        return nullptr;
    PyMemAllocatorEx& inner = wrapped_allocator(context);
    void* const block = inner.malloc(inner.ctx, size);
    if (block)
        live_python_blocks.fetch_add(1, std::memory_order_relaxed);
    return block;
}

inline void* python_calloc(void* context, std::size_t count, std::size_t size) noexcept {
    // A zeroed allocation costs one unit whatever `count` and `size` are, the same as a plain one.
    if (interpreter_allocations_fail.load(std::memory_order_relaxed) && !allocation_allowed())
        return nullptr;
    PyMemAllocatorEx& inner = wrapped_allocator(context);
    void* const block = inner.calloc(inner.ctx, count, size);
    if (block)
        live_python_blocks.fetch_add(1, std::memory_order_relaxed);
    return block;
}

inline void* python_realloc(void* context, void* block, std::size_t size) noexcept {
    // Every resize costs one unit, even one that shrinks. A refusal returns before the inner
    // allocator is called, so the old block stays valid and counted, as the caller of a failed
    // realloc expects.
    if (interpreter_allocations_fail.load(std::memory_order_relaxed) && !allocation_allowed())
        return nullptr;
    PyMemAllocatorEx& inner = wrapped_allocator(context);
    void* const moved = inner.realloc(inner.ctx, block, size);
    // Only a resize from null creates a block. Moving an existing one replaces it one for one, and
    // a failed resize leaves it in place, so neither changes the count.
    if (moved && !block)
        live_python_blocks.fetch_add(1, std::memory_order_relaxed);
    return moved;
}

inline void python_free(void* context, void* block) noexcept {
    // Freeing does not consult the budget, so cleanup works inside a failing scope. Null is still
    // passed on to the inner allocator but not counted.
    if (block)
        live_python_blocks.fetch_sub(1, std::memory_order_relaxed);
    PyMemAllocatorEx& inner = wrapped_allocator(context);
    inner.free(inner.ctx, block);
}

// Every allocation after the first `allowed` fails, in either allocator,
// until the scope ends; or, given `core_only_k`, only the core's, so that
// interpreter code (a finaliser) runs as it would with memory to spare.
class failing_allocations_t {
  public:
    enum class failing_t : bool { both_k, core_only_k };

    // An `allowed` of 0 refuses the very first allocation, and a negative one refuses none. The
    // counters are global, so the scope affects every thread, not just the one that opened it.
    explicit failing_allocations_t(long allowed, failing_t failing = failing_t::both_k) noexcept
        : refused_before_(refused_allocations.load()) {
        // The flag is set before the budget. In the other order, with `core_only_k`, an
        // interpreter allocation on another thread could draw on the new budget before being
        // exempted.
        interpreter_allocations_fail.store(failing == failing_t::both_k);
        allocations_left.store(allowed);
    }
    ~failing_allocations_t() noexcept {
        // The budget is lifted before the flag returns to true, so interpreter allocations never
        // meet what is left of a core-only budget. Both go back to their defaults and not to
        // earlier values, so scopes must not be nested: an inner one would end the outer one's
        // failures.
        allocations_left.store(-1);
        interpreter_allocations_fail.store(true);
    }
    // A copy's destructor would lift the budget while the first scope was still running.
    failing_allocations_t(failing_allocations_t const&) = delete;
    failing_allocations_t& operator=(failing_allocations_t const&) = delete;

    // How many allocations were refused since the scope began.
    long refused() const noexcept { return refused_allocations.load() - refused_before_; }

  private:
    long refused_before_;
};

// Live blocks of both allocators, to compare before and after a step.
struct live_blocks_t {
    // The member initialisers read the counters when the object is made, so declaring a
    // `live_blocks_t` is what takes the reading. The two loads are separate, so take it while no
    // other thread allocates.
    long core = live_core_blocks.load();
    long python = live_python_blocks.load();
    friend bool operator==(live_blocks_t const&, live_blocks_t const&) = default;
};

// Lets a failed `EXPECT_EQ` on two readings print both counts instead of raw bytes.
inline std::ostream& operator<<(std::ostream& out, live_blocks_t const& blocks) {
    return out << "{core " << blocks.core << ", python " << blocks.python << "}";
}

/* ---- the interpreter ------------------------------------------------------ */

class interpreter_environment_t : public ::testing::Environment {
  public:
    void SetUp() override {
        // The argument 0 keeps Python from installing its signal handlers, so an interrupt still
        // ends the test program in the usual way. Initialisation comes before the wrapping, so
        // startup allocations neither count nor draw on the budget.
        Py_InitializeEx(0);
        wrap(PYMEM_DOMAIN_OBJ, interpreter_object_allocator);
        wrap(PYMEM_DOMAIN_RAW, interpreter_raw_allocator);
    }

  private:
    static void wrap(PyMemAllocatorDomain domain, PyMemAllocatorEx& inner) {
        // The current allocator has to be saved before the wrapper replaces it, because the
        // wrapper forwards to it. Blocks made before the swap can still be freed afterwards, as
        // they reach the allocator that made them.
        PyMem_GetAllocator(domain, &inner);
        // `wrapped` may be a local because `PyMem_SetAllocator` copies the structure. `inner` may
        // not, since its address becomes the context of every later call.
        PyMemAllocatorEx wrapped{&inner, &python_malloc, &python_calloc, &python_realloc, &python_free};
        PyMem_SetAllocator(domain, &wrapped);
    }
};

// The initialiser runs before `main`, which registers the environment in time for `RUN_ALL_TESTS`
// to call `SetUp` ahead of the first test. GoogleTest takes ownership of the object, so nothing
// here deletes it.
inline ::testing::Environment* const interpreter_environment =
    ::testing::AddGlobalTestEnvironment(new interpreter_environment_t);

// Runs Python source in a fresh namespace of `__main__`'s builtins and
// answers the named global (a new reference), or null.
inline PyObject* python_eval(char const* source, char const* name) {
    PyObject* globals = PyDict_New();
    // `PyEval_GetBuiltins` lends its reference and the dictionary takes one of its own, so there
    // is nothing to release here.
    PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
    // `Py_file_input` runs whole statements and answers `None` on success, so the result has to be
    // fetched from the globals by name.
    PyObject* ran = PyRun_String(source, Py_file_input, globals, globals);
    if (!ran) {
        // Printing also clears the pending exception, which would otherwise leak into the next
        // interpreter call.
        PyErr_Print();
        Py_DECREF(globals);
        return nullptr;
    }
    Py_DECREF(ran);
    // The dictionary only lends the item, so a new reference must be taken before `globals` is
    // released, which could free it. A name the source did not define gives null, which
    // `Py_XNewRef` passes through.
    PyObject* answer = Py_XNewRef(PyDict_GetItemString(globals, name));
    Py_DECREF(globals);
    return answer;
}

/* ---- the thirty-two tables ---------------------------------------------- */

struct table_row_t {
    char const* name;
    store_ops_t const* table;
    core_t core;
    bool associative;
    isolation_choice_t isolation;
    sharing_choice_t sharing;
    // The level paired with the two choices above. It follows the isolation choice except for the
    // monotonic one, where sharing decides: locked rows carry `monotonic_atomic_view_k` and
    // partitioned rows `read_committed_k`.
    isolation_t level;
    char const* isolation_name;
};

inline constexpr auto monotonic_c = isolation_choice_t::monotonic_k;
inline constexpr auto snapshot_c = isolation_choice_t::snapshot_k;
inline constexpr auto serializable_c = isolation_choice_t::serializable_k;
inline constexpr auto strict_c = isolation_choice_t::strict_serializable_k;
inline constexpr auto locked_c = sharing_choice_t::locked_k;
inline constexpr auto partitioned_c = sharing_choice_t::partitioned_k;
inline constexpr auto hashed_c = core_t::hashed_k;
inline constexpr auto sorted_c = core_t::sorted_k;

// Expands to eight rows, four isolation choices times two sharing choices. The name string and the
// table's identifier are built from the same pieces: `hash` and `map` give
// "hash_map_monotonic_locked" and `&hash_map_monotonic_locked`. The core's constant is a separate
// argument because it is spelled differently, `hashed_c` beside `hash`.
#define TAVRIX_TABLE_ROWS(core_name, core_value, element_name, associative)                        \
    {#core_name "_" #element_name "_monotonic_locked",                                             \
     &core_name##_##element_name##_monotonic_locked,                                               \
     core_value,                                                                                   \
     associative,                                                                                  \
     monotonic_c,                                                                                  \
     locked_c,                                                                                     \
     isolation_t::monotonic_atomic_view_k,                                                         \
     "monotonic_atomic_view"},                                                                     \
        {#core_name "_" #element_name "_monotonic_partitioned",                                    \
         &core_name##_##element_name##_monotonic_partitioned,                                      \
         core_value,                                                                               \
         associative,                                                                              \
         monotonic_c,                                                                              \
         partitioned_c,                                                                            \
         isolation_t::read_committed_k,                                                            \
         "read_committed"},                                                                        \
        {#core_name "_" #element_name "_snapshot_locked",                                          \
         &core_name##_##element_name##_snapshot_locked,                                            \
         core_value,                                                                               \
         associative,                                                                              \
         snapshot_c,                                                                               \
         locked_c,                                                                                 \
         isolation_t::snapshot_k,                                                                  \
         "snapshot"},                                                                              \
        {#core_name "_" #element_name "_snapshot_partitioned",                                     \
         &core_name##_##element_name##_snapshot_partitioned,                                       \
         core_value,                                                                               \
         associative,                                                                              \
         snapshot_c,                                                                               \
         partitioned_c,                                                                            \
         isolation_t::snapshot_k,                                                                  \
         "snapshot"},                                                                              \
        {#core_name "_" #element_name "_serializable_locked",                                      \
         &core_name##_##element_name##_serializable_locked,                                        \
         core_value,                                                                               \
         associative,                                                                              \
         serializable_c,                                                                           \
         locked_c,                                                                                 \
         isolation_t::serializable_k,                                                              \
         "serializable"},                                                                          \
        {#core_name "_" #element_name "_serializable_partitioned",                                 \
         &core_name##_##element_name##_serializable_partitioned,                                   \
         core_value,                                                                               \
         associative,                                                                              \
         serializable_c,                                                                           \
         partitioned_c,                                                                            \
         isolation_t::serializable_k,                                                              \
         "serializable"},                                                                          \
        {#core_name "_" #element_name "_strict_serializable_locked",                               \
         &core_name##_##element_name##_strict_serializable_locked,                                 \
         core_value,                                                                               \
         associative,                                                                              \
         strict_c,                                                                                 \
         locked_c,                                                                                 \
         isolation_t::strict_serializable_k,                                                       \
         "strict_serializable"},                                                                   \
        {#core_name "_" #element_name "_strict_serializable_partitioned",                          \
         &core_name##_##element_name##_strict_serializable_partitioned,                            \
         core_value,                                                                               \
         associative,                                                                              \
         strict_c,                                                                                 \
         partitioned_c,                                                                            \
         isolation_t::strict_serializable_k,                                                       \
         "strict_serializable"}

inline table_row_t const all_tables[] = {
    TAVRIX_TABLE_ROWS(hash, hashed_c, map, true),
    TAVRIX_TABLE_ROWS(hash, hashed_c, set, false),
    TAVRIX_TABLE_ROWS(sorted, sorted_c, map, true),
    TAVRIX_TABLE_ROWS(sorted, sorted_c, set, false),
};

#undef TAVRIX_TABLE_ROWS

// Two cores times two element kinds times eight rows. A row added to or dropped from the macro
// changes the total by four and stops the build here.
static_assert(std::size(all_tables) == 32);

struct table_row_name_t {
    // GoogleTest requires parameter names that are unique and made of letters, digits and
    // underscores; the row names are valid identifiers, so they qualify as they are.
    std::string operator()(::testing::TestParamInfo<table_row_t> const& info) const {
        return info.param.name;
    }
};

// The sixteen tables whose containers hold values.
inline std::vector<table_row_t> map_tables() {
    std::vector<table_row_t> rows;
    for (table_row_t const& row : all_tables)
        if (row.associative)
            rows.push_back(row);
    return rows;
}

// The sixteen tables whose containers hold keys alone.
inline std::vector<table_row_t> set_tables() {
    std::vector<table_row_t> rows;
    for (table_row_t const& row : all_tables)
        if (!row.associative)
            rows.push_back(row);
    return rows;
}

/* ---- keys and values as the front end builds them -------------------------- */

inline key_variant_t text_key(std::string_view text) {
    // The result of `make` is dereferenced without a check, so it has to succeed: build keys
    // before opening a failing scope, not inside it. The length is passed along, so the text may
    // contain zero bytes. `bytes_key` and `text_value` follow the same rule.
    return key_variant_t(utf8_t(std::move(*byte_string_t::make(text.data(), text.size()))));
}

inline key_variant_t bytes_key(std::string_view bytes) {
    return key_variant_t(bytes_t(std::move(*byte_string_t::make(bytes.data(), bytes.size()))));
}

// The key of layout `ops` numbered `n`: distinct numbers give distinct keys.
inline key_variant_t key_numbered(key_ops_t const& ops, std::int64_t n) {
    // Distinctness is all that is promised, not order: as text, "key-10" sorts before "key-9".
    switch (ops.type) {
    case key_type_t::i64_k:
        return key_variant_t(std::int64_t{n});
    case key_type_t::u64_k:
        // Negative numbers wrap modulo 2^64 and stay distinct; -1 becomes 2^64 - 1.
        return key_variant_t(static_cast<std::uint64_t>(n));
    case key_type_t::str_k:
        return text_key("key-" + std::to_string(n));
    case key_type_t::bytes_k:
        // The explicit length 2 keeps the leading zero byte; built from the bare literal, the
        // string would end at once and be empty. Number 7 gives three bytes: zero, 'b' and '7'.
        // The key thus shows up any code that treats bytes as a zero-terminated string.
        return bytes_key(std::string("\0b", 2) + std::to_string(n));
    }
    return key_variant_t();
}

inline value_variant_t text_value(std::string_view text) {
    return value_variant_t(utf8_t(std::move(*byte_string_t::make(text.data(), text.size()))));
}

// A key or value's bytes as a string, for messages and comparisons.
inline std::string text_of(key_variant_t const& key) {
    if (auto const* text = std::get_if<utf8_t>(&key.value))
        return std::string(text->text.view());
    if (auto const* bytes = std::get_if<bytes_t>(&key.value))
        return std::string(bytes->data.view());
    if (auto const* integer = std::get_if<std::int64_t>(&key.value))
        return std::to_string(*integer);
    // Reached once the other three kinds are ruled out, and dereferenced unchecked, so the key
    // must hold one of the four. Integers come out in decimal.
    return std::to_string(*std::get_if<std::uint64_t>(&key.value));
}

/* ---- a container as the front end holds one ------------------------------ */

// A ledger at a fixed address and one store handle made and destroyed
// through the table, in the front end's order: the store first, then the
// ledger drains.
struct container_t {
    store_ops_t const* table;
    key_ops_t const* ops;
    // Needs to outlive the store, which is destroyed into it. The destructor's body runs before
    // any member is destroyed, so the ledger is still whole at that point.
    releases_t releases;
    void* store = nullptr;

    container_t(store_ops_t const& kind, key_ops_t const& layout) : table(&kind), ops(&layout) {
        expected<void*> made = table->make(ops);
        // `EXPECT_TRUE` records the failure but does not leave the constructor, so `store` can
        // stay null; the destructor tests for that.
        EXPECT_TRUE(made) << name_of(made.status());
        if (made)
            store = *made;
    }
    ~container_t() {
        if (store)
            table->destroy(releases, store);
    }
    // A copy would hold the same handle and destroy the store a second time.
    container_t(container_t const&) = delete;
    container_t& operator=(container_t const&) = delete;

    std::uint64_t size() const { return table->size(store); }
    bool contains(key_variant_t const& key) const {
        expected<bool> answer = table->contains(store, key);
        // A lookup that fails marks the test as failed and then answers false, so a false answer
        // alone does not prove that the key is absent.
        EXPECT_TRUE(answer);
        return answer && *answer;
    }
    status_t put(key_variant_t key, value_variant_t value = value_variant_t()) {
        // The key is handed over, while the value is a local passed by address and lives only
        // until this call returns. Callers with a set can leave it defaulted.
        return table->upsert(releases, store, std::move(key), &value);
    }
    status_t put(std::int64_t n, value_variant_t value = value_variant_t()) {
        return put(key_numbered(*ops, n), std::move(value));
    }
};

} // namespace tavrix_bridge_test

/* ---- the replaced global allocation functions ------------------------------ */

void* operator new(std::size_t size) {
    // The throwing form counts its blocks but skips the budget, so strings, vectors and GoogleTest
    // itself keep working inside a failing scope. Null here means that memory really ran out.
    if (void* block = tavrix_bridge_test::counted_malloc(size))
        return block;
    throw std::bad_alloc();
}
// Forwards to the single-object form, so an array is counted once.
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, std::nothrow_t const&) noexcept {
    // The one place where the budget applies to core allocations; the array form below reaches it
    // by forwarding, so it spends one unit and not two.
    return tavrix_bridge_test::allocation_allowed() ? tavrix_bridge_test::counted_malloc(size)
                                                    : nullptr;
}
void* operator new[](std::size_t size, std::nothrow_t const& tag) noexcept {
    return ::operator new(size, tag);
}
// All forms of delete end in `counted_free`, because every replaced `new` gets its block from
// `counted_malloc`. Leaving one out could send a block to the library's own version and upset the
// live count.
void operator delete(void* block) noexcept { tavrix_bridge_test::counted_free(block); }
void operator delete[](void* block) noexcept { tavrix_bridge_test::counted_free(block); }
void operator delete(void* block, std::size_t) noexcept { tavrix_bridge_test::counted_free(block); }
void operator delete[](void* block, std::size_t) noexcept {
    tavrix_bridge_test::counted_free(block);
}
// The language calls this form when a constructor throws inside a `new (std::nothrow)` expression,
// so the block is still released and uncounted.
void operator delete(void* block, std::nothrow_t const&) noexcept {
    tavrix_bridge_test::counted_free(block);
}
void operator delete[](void* block, std::nothrow_t const&) noexcept {
    tavrix_bridge_test::counted_free(block);
}
