// TEMPORARY stand-ins so the module links before the cursor, view and
// transaction units land. Each owner deletes its own section when its real
// definitions arrive; the file goes when both sections are gone.
#include "shared.hpp"

namespace zephlon::tavrix::py {

namespace {

PyType_Slot placeholder_slots[] = {{0, nullptr}};

PyObject* not_built(char const* what) {
    PyErr_Format(PyExc_NotImplementedError, "%s is not built yet", what);
    return nullptr;
}

} // namespace

/* ---- cursor and views (shared.cpp, issue 17): delete when they land ---- */
PyType_Spec cursor_spec = {"tavrix._Cursor", sizeof(PyObject), 0, Py_TPFLAGS_DEFAULT, placeholder_slots};
PyType_Spec keys_view_spec = {"tavrix.KeysView", sizeof(PyObject), 0, Py_TPFLAGS_DEFAULT, placeholder_slots};
PyType_Spec values_view_spec = {"tavrix.ValuesView", sizeof(PyObject), 0, Py_TPFLAGS_DEFAULT, placeholder_slots};
PyType_Spec items_view_spec = {"tavrix.ItemsView", sizeof(PyObject), 0, Py_TPFLAGS_DEFAULT, placeholder_slots};
/* ---- end of cursor and views ---- */

/* ---- transactions (transactions.cpp, issue 18): delete when they land ---- */
PyType_Spec transaction_spec = {"tavrix.Transaction", sizeof(PyObject), 0, Py_TPFLAGS_DEFAULT, placeholder_slots};
PyType_Spec view_spec = {"tavrix.Participant", sizeof(PyObject), 0, Py_TPFLAGS_DEFAULT, placeholder_slots};

PyObject* container_transaction(PyObject*, PyObject*) { return not_built("transaction()"); }
PyObject* module_transaction(PyObject*, PyObject* const*, Py_ssize_t) { return not_built("transaction()"); }

PyMethodDef transaction_definition = {"transaction", container_transaction, METH_NOARGS,
                                      "Open a transaction over this store alone."};
/* ---- end of transactions ---- */

} // namespace zephlon::tavrix::py
