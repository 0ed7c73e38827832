// TEMPORARY stand-ins so the module links before the cursor, view and
// transaction units land. Each owner deletes its own section when its real
// definitions arrive; the file goes when both sections are gone.
#include "shared.hpp"

namespace zephlon::tavrix::py {

namespace {

PyType_Slot placeholder_slots[] = {{0, nullptr}};

} // namespace

/* ---- cursor and views (shared.cpp, issue 17): delete when they land ---- */
PyType_Spec cursor_spec = {"tavrix._Cursor", sizeof(PyObject), 0, Py_TPFLAGS_DEFAULT, placeholder_slots};
PyType_Spec keys_view_spec = {"tavrix.KeysView", sizeof(PyObject), 0, Py_TPFLAGS_DEFAULT, placeholder_slots};
PyType_Spec values_view_spec = {"tavrix.ValuesView", sizeof(PyObject), 0, Py_TPFLAGS_DEFAULT, placeholder_slots};
PyType_Spec items_view_spec = {"tavrix.ItemsView", sizeof(PyObject), 0, Py_TPFLAGS_DEFAULT, placeholder_slots};
/* ---- end of cursor and views ---- */

} // namespace zephlon::tavrix::py
