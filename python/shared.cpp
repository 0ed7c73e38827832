// The boundary between interpreter objects and the stores' keys and values,
// and the one place where a status becomes an exception. Everything here runs
// with the interpreter lock held; callers convert before they release it and
// convert back after they have taken it again.
#include "shared.hpp"

#include <cstring>

namespace zephlon::tavrix::py {

namespace {

bool utf8_equals(char const* text, Py_ssize_t size, char const* expected_text) noexcept {
    auto const length = static_cast<Py_ssize_t>(std::strlen(expected_text));
    return size == length && std::memcmp(text, expected_text, static_cast<std::size_t>(size)) == 0;
}

bool refuse_bool_or_float(PyObject* object, key_ops_t const* ops) noexcept {
    if (!PyBool_Check(object) && !PyFloat_Check(object))
        return false;
    char const* type_name = Py_TYPE(object)->tp_name;
    PyErr_Format(PyExc_TypeError, "%s is not a valid key; this store takes %s keys, and %s may only be a value",
                 type_name, ops->name, type_name);
    return true;
}

bool refuse_key(PyObject* object, key_ops_t const* ops) noexcept {
    PyErr_Format(PyExc_TypeError, "%s is not a valid key; this store takes %s keys", Py_TYPE(object)->tp_name,
                 ops->name);
    return false;
}

} // namespace

key_ops_t const* key_ops_from_python(PyObject* specification) noexcept {
    if (!specification) {
        PyErr_SetString(PyExc_TypeError, "a key type is required, as key=int, 'uint', str or bytes");
        return nullptr;
    }
    PyObject* const as_type = specification;
    if (as_type == reinterpret_cast<PyObject*>(&PyLong_Type))
        return &key_ops_i64;
    if (as_type == reinterpret_cast<PyObject*>(&PyUnicode_Type))
        return &key_ops_str;
    if (as_type == reinterpret_cast<PyObject*>(&PyBytes_Type))
        return &key_ops_bytes;
    if (as_type == reinterpret_cast<PyObject*>(&PyBool_Type)) {
        PyErr_SetString(PyExc_TypeError, "bool is not a valid key type; store it as a value instead");
        return nullptr;
    }
    if (as_type == reinterpret_cast<PyObject*>(&PyFloat_Type)) {
        PyErr_SetString(PyExc_TypeError, "float is not a valid key type; store it as a value instead");
        return nullptr;
    }
    if (!PyUnicode_Check(specification)) {
        PyErr_SetString(PyExc_TypeError, "key must be int, str, bytes, or one of 'int', 'uint', 'str', 'bytes'");
        return nullptr;
    }
    Py_ssize_t size = 0;
    char const* text = PyUnicode_AsUTF8AndSize(specification, &size);
    if (!text)
        return nullptr;
    struct named_t {
        char const* name;
        key_ops_t const* ops;
    };
    static named_t const layouts[] = {
        {"int", &key_ops_i64}, {"str", &key_ops_str}, {"uint", &key_ops_u64}, {"bytes", &key_ops_bytes}};
    for (auto const& layout : layouts)
        if (utf8_equals(text, size, layout.name))
            return layout.ops;
    if (utf8_equals(text, size, "bool") || utf8_equals(text, size, "float")) {
        PyErr_Format(PyExc_TypeError, "%s is not a valid key type; store it as a value instead", text);
        return nullptr;
    }
    PyErr_Format(PyExc_ValueError, "unknown key type '%s'; expected 'int', 'uint', 'str' or 'bytes'", text);
    return nullptr;
}

bool value_mode_from_python(PyObject* specification, value_mode_t& mode) noexcept {
    if (!specification || specification == Py_None) {
        mode = value_mode_t::scalars_k;
        return true;
    }
    if (specification == reinterpret_cast<PyObject*>(&PyBaseObject_Type)) {
        mode = value_mode_t::objects_k;
        return true;
    }
    if (!PyUnicode_Check(specification)) {
        PyErr_SetString(PyExc_TypeError, "value must be 'scalar', 'object', or the object type");
        return false;
    }
    if (PyUnicode_EqualToUTF8(specification, "scalar")) {
        mode = value_mode_t::scalars_k;
        return true;
    }
    if (PyUnicode_EqualToUTF8(specification, "object")) {
        mode = value_mode_t::objects_k;
        return true;
    }
    PyErr_SetString(PyExc_ValueError, "unknown value mode; expected 'scalar' or 'object'");
    return false;
}

bool own_bytes(char const* source, Py_ssize_t length, byte_string_t& result) noexcept {
    expected<byte_string_t> made = byte_string_t::make(source, static_cast<std::size_t>(length));
    if (!made) {
        PyErr_NoMemory();
        return false;
    }
    result = std::move(*made);
    return true;
}

bool key_from_python(PyObject* object, key_ops_t const* ops, key_variant_t& result) noexcept {
    if (refuse_bool_or_float(object, ops))
        return false;
    switch (ops->type) {
    case key_type_t::i64_k: {
        if (!PyLong_Check(object))
            return refuse_key(object, ops);
        int overflow = 0;
        long long const integer = PyLong_AsLongLongAndOverflow(object, &overflow);
        if (overflow) {
            PyErr_SetString(PyExc_OverflowError, "key does not fit a signed 64-bit integer");
            return false;
        }
        if (integer == -1 && PyErr_Occurred())
            return false;
        result = key_variant_t(static_cast<std::int64_t>(integer));
        return true;
    }
    case key_type_t::u64_k: {
        if (!PyLong_Check(object))
            return refuse_key(object, ops);
        unsigned long long const integer = PyLong_AsUnsignedLongLong(object);
        if (integer == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
            PyErr_Clear();
            PyErr_SetString(PyExc_OverflowError, "key does not fit an unsigned 64-bit integer");
            return false;
        }
        result = key_variant_t(static_cast<std::uint64_t>(integer));
        return true;
    }
    case key_type_t::str_k: {
        if (!PyUnicode_Check(object))
            return refuse_key(object, ops);
        Py_ssize_t size = 0;
        char const* text = PyUnicode_AsUTF8AndSize(object, &size);
        byte_string_t owned;
        if (!text || !own_bytes(text, size, owned))
            return false;
        result = key_variant_t(utf8_t(std::move(owned)));
        return true;
    }
    case key_type_t::bytes_k: {
        if (!PyBytes_Check(object))
            return refuse_key(object, ops);
        char* data = nullptr;
        Py_ssize_t size = 0;
        byte_string_t owned;
        if (PyBytes_AsStringAndSize(object, &data, &size) < 0 || !own_bytes(data, size, owned))
            return false;
        result = key_variant_t(bytes_t(std::move(owned)));
        return true;
    }
    }
    return refuse_key(object, ops);
}

bool value_from_python(PyObject* object, value_mode_t mode, releases_t& releases, value_variant_t& result) noexcept {
    if (PyBool_Check(object)) {
        result = value_variant_t(object == Py_True);
        return true;
    }
    if (PyLong_Check(object)) {
        int overflow = 0;
        long long const integer = PyLong_AsLongLongAndOverflow(object, &overflow);
        if (!overflow) {
            if (integer == -1 && PyErr_Occurred())
                return false;
            result = value_variant_t(static_cast<std::int64_t>(integer));
            return true;
        }
        if (overflow > 0) {
            unsigned long long const unsigned_integer = PyLong_AsUnsignedLongLong(object);
            if (!(unsigned_integer == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
                result = value_variant_t(static_cast<std::uint64_t>(unsigned_integer));
                return true;
            }
            PyErr_Clear();
        }
        PyErr_SetString(PyExc_OverflowError, "integers outside the 64-bit range are not supported");
        return false;
    }
    if (PyFloat_Check(object)) {
        double const real = PyFloat_AsDouble(object);
        if (real == -1.0 && PyErr_Occurred())
            return false;
        result = value_variant_t(real);
        return true;
    }
    if (PyUnicode_Check(object)) {
        Py_ssize_t size = 0;
        char const* text = PyUnicode_AsUTF8AndSize(object, &size);
        byte_string_t owned;
        if (!text || !own_bytes(text, size, owned))
            return false;
        result = value_variant_t(utf8_t(std::move(owned)));
        return true;
    }
    if (PyBytes_Check(object)) {
        char* data = nullptr;
        Py_ssize_t size = 0;
        byte_string_t owned;
        if (PyBytes_AsStringAndSize(object, &data, &size) < 0 || !own_bytes(data, size, owned))
            return false;
        result = value_variant_t(bytes_t(std::move(owned)));
        return true;
    }
    if (mode == value_mode_t::objects_k) {
        result = value_variant_t(object_t(object, &releases));
        return true;
    }
    PyErr_Format(PyExc_TypeError, "unsupported value type: %s; build the store with value='object' to store it",
                 Py_TYPE(object)->tp_name);
    return false;
}

bool window_from_python(char const* name, PyObject* const* args, Py_ssize_t count, PyObject* keywords,
                        PyObject*& start, PyObject*& stop, Py_ssize_t& limit) noexcept {
    if (count > 2) {
        PyErr_Format(PyExc_TypeError, "%s() takes at most two positional arguments", name);
        return false;
    }
    if (count > 0)
        start = args[0];
    if (count > 1)
        stop = args[1];
    limit = -1;
    if (!keywords)
        return true;
    Py_ssize_t const named = PyTuple_GET_SIZE(keywords);
    for (Py_ssize_t i = 0; i != named; ++i) {
        PyObject* keyword = PyTuple_GET_ITEM(keywords, i);
        PyObject* value = args[count + i];
        if (PyUnicode_EqualToUTF8(keyword, "start") || PyUnicode_EqualToUTF8(keyword, "stop")) {
            bool const is_start = PyUnicode_EqualToUTF8(keyword, "start");
            PyObject*& bound = is_start ? start : stop;
            if (bound) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for '%s'", name,
                             is_start ? "start" : "stop");
                return false;
            }
            bound = value;
            continue;
        }
        if (PyUnicode_EqualToUTF8(keyword, "limit")) {
            if (value == Py_None) {
                limit = -1;
                continue;
            }
            Py_ssize_t const given = PyNumber_AsSsize_t(value, PyExc_OverflowError);
            if (given == -1 && PyErr_Occurred())
                return false;
            if (given < 0) {
                PyErr_SetString(PyExc_ValueError, "limit cannot be negative");
                return false;
            }
            limit = given;
            continue;
        }
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", name, keyword);
        return false;
    }
    return true;
}

PyObject* key_to_python(key_variant_t const& key) noexcept {
    switch (key.index()) {
    case 0: return PyLong_FromLongLong(std::get<0>(key.value));
    case 1: return PyLong_FromUnsignedLongLong(std::get<1>(key.value));
    case 2: {
        std::string_view const text = std::get<2>(key.value).text.view();
        return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
    }
    default: {
        std::string_view const bytes = std::get<3>(key.value).data.view();
        return PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
    }
    }
}

PyObject* value_to_python(value_variant_t const& value) noexcept {
    switch (value.index()) {
    case 0: return PyLong_FromLongLong(std::get<0>(value.value));
    case 1: return PyLong_FromUnsignedLongLong(std::get<1>(value.value));
    case 2: return PyFloat_FromDouble(std::get<2>(value.value));
    case 3: return Py_NewRef(std::get<3>(value.value) ? Py_True : Py_False);
    case 4: {
        std::string_view const text = std::get<4>(value.value).text.view();
        return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
    }
    case 5: {
        std::string_view const bytes = std::get<5>(value.value).data.view();
        return PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
    }
    default: return Py_NewRef(std::get<6>(value.value).held);
    }
}

PyObject* pair_to_python(key_variant_t const& key, value_variant_t const& value) noexcept {
    ref_t key_object(key_to_python(key));
    if (!key_object)
        return nullptr;
    ref_t value_object(value_to_python(value));
    if (!value_object)
        return nullptr;
    return PyTuple_Pack(2, key_object.get(), value_object.get());
}

namespace {

// The key travels as the exception's only argument, wrapped so that a tuple
// key is not taken for an argument list, as the built-in mappings do.
int raise_with_key(PyObject* exception, PyObject* key, char const* otherwise) noexcept {
    if (!key) {
        PyErr_SetString(exception, otherwise);
        return -1;
    }
    PyObject* arguments = PyTuple_Pack(1, key);
    if (!arguments)
        return -1;
    PyErr_SetObject(exception, arguments);
    Py_DECREF(arguments);
    return -1;
}

} // namespace

int raise_status(module_state_t const* state, status_t status, PyObject* key) noexcept {
    switch (status) {
    case status_t::success_k: return 0;
    case status_t::phantom_conflict_k:
        PyErr_SetString(state->phantom_conflict_error, "a window this transaction read gained or lost a member");
        return -1;
    case status_t::read_conflict_k:
        PyErr_SetString(state->read_conflict_error, "a key this transaction read was published over");
        return -1;
    case status_t::write_conflict_k:
        PyErr_SetString(state->write_conflict_error, "a key this transaction wrote was published over");
        return -1;
    case status_t::consistency_k:
        PyErr_SetString(state->conflict_error, "a watched key changed since this transaction began");
        return -1;
    case status_t::operation_not_permitted_k:
        PyErr_SetString(state->state_error, "operation not permitted in this transaction state");
        return -1;
    case status_t::key_not_found_k: return raise_with_key(PyExc_KeyError, key, "key not found");
    case status_t::operation_would_block_k:
        PyErr_SetString(state->error, "the operation gave up rather than block");
        return -1;
    case status_t::out_of_memory_heap_k: PyErr_NoMemory(); return -1;
    case status_t::key_already_exists_k: return raise_with_key(state->duplicate_key_error, key, "key already exists");
    case status_t::invalid_argument_k: PyErr_SetString(PyExc_ValueError, "invalid argument"); return -1;
    case status_t::capacity_exhausted_k:
        PyErr_SetString(state->error, "the table's probe sequence is full and it could not grow");
        return -1;
    default: break;
    }
    PyErr_Format(state->error, "operation failed with status %s", name_of(status));
    return -1;
}

char const* class_name_of(PyObject* object) noexcept {
    char const* name = Py_TYPE(object)->tp_name;
    char const* dot = std::strrchr(name, '.');
    return dot ? dot + 1 : name;
}

/* ---------------------------------------------------------------------------
 * _Cursor and the sorted map's views (issue 17) follow below this line.
 * ------------------------------------------------------------------------- */

} // namespace zephlon::tavrix::py
