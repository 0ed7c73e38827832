// What every unit of the extension shares: the interpreter's C interface, the
// per-module state and the ways of reaching it from a module, a type or an
// object. The module keeps no global mutable state: every type, exception and
// counter hangs off the state of the module object that created it, so each
// interpreter that imports tavrix gets its own.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstdint>

namespace zephlon::tavrix::py {

struct module_state_t {
    // Creation counter of containers: the canonical order in which a
    // transaction over several containers visits them.
    std::atomic<std::uint64_t> next_ordinal;
    PyObject* sorted_map_type;
    PyObject* sorted_set_type;
    PyObject* hash_map_type;
    PyObject* hash_set_type;
    PyObject* transaction_type;
    PyObject* view_type;
    PyObject* cursor_type;
    PyObject* keys_view_type;
    PyObject* values_view_type;
    PyObject* items_view_type;
    PyObject* error;
    PyObject* conflict_error;
    PyObject* write_conflict_error;
    PyObject* read_conflict_error;
    PyObject* phantom_conflict_error;
    PyObject* duplicate_key_error;
    PyObject* state_error;
};

// The interpreter zero-fills the state; an atomic counter must be usable from
// a zero-filled block without construction.
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
static_assert(sizeof(std::atomic<std::uint64_t>) == sizeof(std::uint64_t));

PyModuleDef* tavrix_module_def() noexcept;

module_state_t* state_of(PyObject* module) noexcept;
module_state_t* state_of_heap_type(PyTypeObject* type) noexcept;
module_state_t* state_of_type(PyObject* object) noexcept;
bool is_container(module_state_t const* state, PyObject* object) noexcept;

// A fast-call function stored in a method record, whose field has the generic
// method type.
template <typename F>
PyCFunction as_pycfunction(F function) noexcept {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

} // namespace zephlon::tavrix::py
