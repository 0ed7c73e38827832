// Module start-up: multi-phase initialisation over a per-module state, so the
// module can live in several interpreters at once, each with its own
// interpreter lock, and declares that it does not rely on the global one.
#include "shared.hpp"

namespace zephlon::tavrix::py {

namespace {

// Each entry: the state field, the qualified name, the base from the state
// and, when there is a second, the built-in one.
struct exception_row_t {
    // A pointer to member, so one static table serves every interpreter: it names a slot, and each
    // module's own state supplies the object.
    PyObject* module_state_t::*field;
    // `PyErr_NewException` needs the dotted form: what precedes the last dot becomes the class's
    // `__module__`, the rest its `__name__`.
    char const* qualified_name;
    PyObject* module_state_t::*own_base;
    // The address of CPython's variable rather than the exception it holds, so the object is read
    // only when a row is used; null means a single base.
    PyObject** builtin_base;
    char const* attribute;
};

// Order matters: a row's own base must already be in the state when that row is reached. The
// `ConflictError` row therefore precedes the three rows that derive from it; placed later, they
// would pack a null base.
exception_row_t const exception_rows[] = {
    {&module_state_t::conflict_error, "tavrix.ConflictError", &module_state_t::error, &PyExc_RuntimeError,
     "ConflictError"},
    {&module_state_t::write_conflict_error, "tavrix.WriteConflictError", &module_state_t::conflict_error, nullptr,
     "WriteConflictError"},
    {&module_state_t::read_conflict_error, "tavrix.ReadConflictError", &module_state_t::conflict_error, nullptr,
     "ReadConflictError"},
    {&module_state_t::phantom_conflict_error, "tavrix.PhantomConflictError", &module_state_t::conflict_error,
     nullptr, "PhantomConflictError"},
    {&module_state_t::duplicate_key_error, "tavrix.DuplicateKeyError", &module_state_t::error, &PyExc_KeyError,
     "DuplicateKeyError"},
    {&module_state_t::state_error, "tavrix.StateError", &module_state_t::error, &PyExc_RuntimeError,
     "StateError"},
};

// Fills the exception fields, the common root first because every row descends from it directly or
// through `conflict_error`. A failure returns -1 with the Python error set and leaves the classes
// made so far in their fields.
int add_exceptions(module_state_t* state) noexcept {
    state->error = PyErr_NewException("tavrix.TavrixError", nullptr, nullptr);
    if (!state->error)
        return -1;
    for (auto const& row : exception_rows) {
        // `ConflictError` gets the bases `(TavrixError, RuntimeError)`, so `except RuntimeError`
        // catches it too. `WriteConflictError` gets only `(ConflictError,)` and inherits both
        // through it.
        PyObject* bases = row.builtin_base ? PyTuple_Pack(2, state->*row.own_base, *row.builtin_base)
                                           : PyTuple_Pack(1, state->*row.own_base);
        if (!bases)
            return -1;
        state->*row.field = PyErr_NewException(row.qualified_name, bases, nullptr);
        // The new class keeps its own references to its bases, so the tuple is dropped before the
        // result is tested and neither outcome leaks it.
        Py_DECREF(bases);
        if (!(state->*row.field))
            return -1;
    }
    return 0;
}

// `PyModule_AddObjectRef` takes a reference of its own, so the state keeps its exceptions even if
// Python code deletes or rebinds the module attributes.
int add_exception_attributes(PyObject* module, module_state_t* state) noexcept {
    if (PyModule_AddObjectRef(module, "TavrixError", state->error) < 0)
        return -1;
    for (auto const& row : exception_rows)
        if (PyModule_AddObjectRef(module, row.attribute, state->*row.field) < 0)
            return -1;
    return 0;
}

// The one list that both `module_traverse` and `module_clear` walk. A state field that owns a
// Python object has to be listed here, or the cycle collector cannot see that reference and
// clearing will not drop it.
PyObject* module_state_t::*const object_fields[] = {
    &module_state_t::sorted_map_type,
    &module_state_t::sorted_set_type,
    &module_state_t::hash_map_type,
    &module_state_t::hash_set_type,
    &module_state_t::transaction_type,
    &module_state_t::view_type,
    &module_state_t::cursor_type,
    &module_state_t::keys_view_type,
    &module_state_t::values_view_type,
    &module_state_t::items_view_type,
    &module_state_t::error,
    &module_state_t::conflict_error,
    &module_state_t::write_conflict_error,
    &module_state_t::read_conflict_error,
    &module_state_t::phantom_conflict_error,
    &module_state_t::duplicate_key_error,
    &module_state_t::state_error,
};

struct type_row_t {
    PyType_Spec* spec;
    PyObject* module_state_t::*field;
    char const* attribute; // null: reachable only through the objects that hand it out
};

type_row_t const type_rows[] = {
    {&sorted_map_spec, &module_state_t::sorted_map_type, "SortedMap"},
    {&sorted_set_spec, &module_state_t::sorted_set_type, "SortedSet"},
    {&hash_map_spec, &module_state_t::hash_map_type, "HashMap"},
    {&hash_set_spec, &module_state_t::hash_set_type, "HashSet"},
    {&transaction_spec, &module_state_t::transaction_type, "Transaction"},
    {&view_spec, &module_state_t::view_type, "Participant"},
    {&cursor_spec, &module_state_t::cursor_type, nullptr},
    {&keys_view_spec, &module_state_t::keys_view_type, nullptr},
    {&values_view_spec, &module_state_t::values_view_type, nullptr},
    {&items_view_spec, &module_state_t::items_view_type, nullptr},
};

// The container types are mutable, so the one method record can be bound to
// each of them after creation.
int add_transaction_method(PyObject* type) noexcept {
    // The descriptor keeps a pointer to the method record, which must outlive it, and accepts only
    // instances of the type it was made for; hence one descriptor per container type.
    PyObject* descriptor = PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(type), &transaction_definition);
    if (!descriptor)
        return -1;
    int const set = PyObject_SetAttrString(type, "transaction", descriptor);
    Py_DECREF(descriptor);
    return set;
}

int add_types(PyObject* module, module_state_t* state) noexcept {
    for (auto const& row : type_rows) {
        // Ties the type to this module object, the link `state_of_heap_type` later follows back to
        // the state.
        state->*row.field = PyType_FromModuleAndSpec(module, row.spec, nullptr);
        if (!(state->*row.field))
            return -1;
    }
    for (auto field : {&module_state_t::sorted_map_type, &module_state_t::sorted_set_type,
                       &module_state_t::hash_map_type, &module_state_t::hash_set_type})
        if (add_transaction_method(state->*field) < 0)
            return -1;
    return 0;
}

int add_type_attributes(PyObject* module, module_state_t* state) noexcept {
    for (auto const& row : type_rows)
        if (row.attribute && PyModule_AddObjectRef(module, row.attribute, state->*row.field) < 0)
            return -1;
    return 0;
}

// Runs once for each module object, after its state is allocated. The chain stops at the first
// failure, and objects are created before the step that publishes them, since the attribute steps
// read the fields the earlier ones fill.
int module_exec(PyObject* module) {
    module_state_t* state = state_of(module);
    // Relaxed order is enough: the import has not yet handed the module to other threads.
    state->next_ordinal.store(0, std::memory_order_relaxed);
    if (add_exceptions(state) < 0 || add_types(module, state) < 0 || add_exception_attributes(module, state) < 0 ||
        add_type_attributes(module, state) < 0)
        return -1;
    return PyModule_AddStringConstant(module, "__version__", "0.2.0");
}

// `Py_VISIT` skips null fields, so a module whose set-up stopped halfway can be traversed, and it
// returns from here at once when `visit` gives a non-zero result.
int module_traverse(PyObject* module, visitproc visit, void* arg) {
    module_state_t* state = state_of(module);
    for (auto field : object_fields)
        Py_VISIT(state->*field);
    return 0;
}

// `Py_CLEAR` nulls each field before dropping its reference, so code run by that drop never finds
// a dying object in the state, and a second call does nothing.
int module_clear(PyObject* module) {
    module_state_t* state = state_of(module);
    for (auto field : object_fields)
        Py_CLEAR(state->*field);
    return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

// The fast-call entry is cast at load time, before the entry point can run.
PyMethodDef module_methods[] = {
    {"transaction", as_pycfunction(module_transaction), METH_FASTCALL,
     "transaction(*stores)\n\nOpen one transaction spanning every given store.\n\nUsed as a context manager, the "
     "block either makes every change visible or none\nof them. Stores may mix maps and sets, ordered and "
     "unordered, and may use\ndifferent key types and isolation levels.\n\nArgs:\n  *stores: One or more "
     "SortedMap, SortedSet, HashMap or HashSet, each at\n    most once. A store's own transaction() is this with "
     "one argument.\n\nReturns:\n  Transaction: Whose participants arrive in the order the stores were "
     "given.\n\nRaises:\n  TypeError: If no store was given, or one is not a store.\n  ValueError: If the same "
     "store is given twice.\n"},
    {nullptr, nullptr, 0, nullptr},
};

// The address of this definition also serves as the module's identity when a type's module is
// looked up.
PyModuleDef tavrix_module = {
    PyModuleDef_HEAD_INIT,
    "tavrix",
    "Safer associative stores with DBMS-like transactions in Python.",
    sizeof(module_state_t),
    module_methods,
    module_slots,
    module_traverse,
    module_clear,
    nullptr,
};

} // namespace

PyModuleDef* tavrix_module_def() noexcept { return &tavrix_module; }

module_state_t* state_of(PyObject* module) noexcept {
    return static_cast<module_state_t*>(PyModule_GetState(module));
}

// The lookup follows the type's method resolution order, so a Python subclass of one of these
// types finds the state as well. An unrelated type gives null with a `TypeError` set. The module
// reference is borrowed.
module_state_t* state_of_heap_type(PyTypeObject* type) noexcept {
    PyObject* module = PyType_GetModuleByDef(type, &tavrix_module);
    return module ? state_of(module) : nullptr;
}

module_state_t* state_of_type(PyObject* object) noexcept { return state_of_heap_type(Py_TYPE(object)); }

// Compares exact types, so an instance of a subclass is refused, as is a container whose type
// belongs to another module state. Sets no Python error.
bool is_container(module_state_t const* state, PyObject* object) noexcept {
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(object));
    return type == state->sorted_map_type || type == state->sorted_set_type || type == state->hash_map_type ||
           type == state->hash_set_type;
}

} // namespace zephlon::tavrix::py

// Returns the definition, not a module: the import machinery creates the module from it and then
// runs `module_exec`.
PyMODINIT_FUNC PyInit_tavrix(void) { return PyModuleDef_Init(zephlon::tavrix::py::tavrix_module_def()); }
