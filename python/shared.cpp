// The boundary between interpreter objects and the stores' keys and values,
// and the one place where a status becomes an exception. Everything here runs
// with the interpreter lock held; callers convert before they release it and
// convert back after they have taken it again.
#include "shared.hpp"

#include <cstring>

namespace zephlon::tavrix::py {

namespace {

// Sizes are compared before the bytes, so `memcmp` stays inside both buffers. A text with an
// embedded null such as "int\0" has size 4 against 3 and does not match.
bool utf8_equals(char const* text, Py_ssize_t size, char const* expected_text) noexcept {
    auto const length = static_cast<Py_ssize_t>(std::strlen(expected_text));
    return size == length && std::memcmp(text, expected_text, static_cast<std::size_t>(size)) == 0;
}

// True means the object was refused and a TypeError is set; false means no exception was set and
// the caller goes on with its own type checks. It has to run before a `PyLong_Check`, which
// accepts True and False because bool is a subclass of int.
bool refuse_bool_or_float(PyObject* object, key_ops_t const* ops) noexcept {
    if (!PyBool_Check(object) && !PyFloat_Check(object))
        return false;
    char const* type_name = Py_TYPE(object)->tp_name;
    PyErr_Format(PyExc_TypeError, "%s is not a valid key; this store takes %s keys, and %s may only be a value",
                 type_name, ops->name, type_name);
    return true;
}

// The result is false in every case, so a converter that returns bool can return this call
// directly. `key_bytes_of` ignores the result and returns null instead.
bool refuse_key(PyObject* object, key_ops_t const* ops) noexcept {
    PyErr_Format(PyExc_TypeError, "%s is not a valid key; this store takes %s keys", Py_TYPE(object)->tp_name,
                 ops->name);
    return false;
}

} // namespace

// Accepts either a type object or a name, and returns one of the four key layouts, or null with an
// exception set. A wrong kind of argument gives a TypeError, an unknown name a ValueError. The
// unsigned layout has no Python type of its own, so it can be chosen only by the name 'uint'.
key_ops_t const* key_ops_from_python(PyObject* choice) noexcept {
    if (!choice) {
        PyErr_SetString(PyExc_TypeError, "a key type is required, as key=int, 'uint', str or bytes");
        return nullptr;
    }
    PyObject* const as_type = choice;
    // Types are compared by identity, so a subclass of int, str or bytes does not match here. It
    // falls through to the TypeError below, because a class is not a str instance.
    if (as_type == reinterpret_cast<PyObject*>(&PyLong_Type))
        return &key_ops_i64;
    if (as_type == reinterpret_cast<PyObject*>(&PyUnicode_Type))
        return &key_ops_str;
    if (as_type == reinterpret_cast<PyObject*>(&PyBytes_Type))
        return &key_ops_bytes;
    // bool and float get a message of their own, which tells the user that they are still usable
    // as values.
    if (as_type == reinterpret_cast<PyObject*>(&PyBool_Type)) {
        PyErr_SetString(PyExc_TypeError, "bool is not a valid key type; store it as a value instead");
        return nullptr;
    }
    if (as_type == reinterpret_cast<PyObject*>(&PyFloat_Type)) {
        PyErr_SetString(PyExc_TypeError, "float is not a valid key type; store it as a value instead");
        return nullptr;
    }
    if (!PyUnicode_Check(choice)) {
        PyErr_SetString(PyExc_TypeError, "key must be int, str, bytes, or one of 'int', 'uint', 'str', 'bytes'");
        return nullptr;
    }
    Py_ssize_t size = 0;
    // The buffer belongs to `choice` and stays valid as long as that string does. Null means the
    // text has no UTF-8 form, for example a lone surrogate, or memory ran out; the exception is
    // already set.
    char const* text = PyUnicode_AsUTF8AndSize(choice, &size);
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
    // The names get the same answer as the types `bool` and `float` above, so 'float' raises a
    // TypeError here and not the ValueError for unknown names.
    if (utf8_equals(text, size, "bool") || utf8_equals(text, size, "float")) {
        PyErr_Format(PyExc_TypeError, "%s is not a valid key type; store it as a value instead", text);
        return nullptr;
    }
    PyErr_Format(PyExc_ValueError, "unknown key type '%s'; expected 'int', 'uint', 'str' or 'bytes'", text);
    return nullptr;
}

// `mode` is written only when the result is true; on false an exception is set and the caller's
// value is left as it was. A missing argument and None both choose scalars.
bool value_mode_from_python(PyObject* choice, value_mode_t& mode) noexcept {
    if (!choice || choice == Py_None) {
        mode = value_mode_t::scalars_k;
        return true;
    }
    // The builtin `object` itself is meant, compared by identity; any other class ends in the
    // TypeError below.
    if (choice == reinterpret_cast<PyObject*>(&PyBaseObject_Type)) {
        mode = value_mode_t::objects_k;
        return true;
    }
    if (!PyUnicode_Check(choice)) {
        PyErr_SetString(PyExc_TypeError, "value must be 'scalar', 'object', or the object type");
        return false;
    }
    // `PyUnicode_EqualToUTF8` does not raise, so a zero result needs no error check and simply
    // means a different text.
    if (PyUnicode_EqualToUTF8(choice, "scalar")) {
        mode = value_mode_t::scalars_k;
        return true;
    }
    if (PyUnicode_EqualToUTF8(choice, "object")) {
        mode = value_mode_t::objects_k;
        return true;
    }
    PyErr_SetString(PyExc_ValueError, "unknown value mode; expected 'scalar' or 'object'");
    return false;
}

// Copies `length` bytes into a string the caller owns. `result` is replaced only after the copy
// succeeded, and every failure of the copy is reported as a MemoryError.
bool own_bytes(char const* source, Py_ssize_t length, byte_string_t& result) noexcept {
    expected<byte_string_t> made = byte_string_t::make(source, static_cast<std::size_t>(length));
    if (!made) {
        PyErr_NoMemory();
        return false;
    }
    result = std::move(*made);
    return true;
}

namespace {

// The integer layouts, for owned and lookup keys alike. An exact int (never a
// bool, which is a subclass) skips the refusal checks, and a compact one is
// read inline.
bool integer_key_from_python(PyObject* object, key_ops_t const* ops, key_variant_t& result) noexcept {
    // Small ints are read without a conversion call. A negative one for an unsigned store is not
    // settled here: -5 fails the `compact >= 0` test, skips the type checks and reaches
    // `PyLong_AsUnsignedLongLong`, which refuses it.
    if (PyLong_CheckExact(object) && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(object))) {
        Py_ssize_t const compact = PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(object));
        if (ops->type == key_type_t::i64_k) {
            result = key_variant_t(static_cast<std::int64_t>(compact));
            return true;
        }
        if (compact >= 0) {
            result = key_variant_t(static_cast<std::uint64_t>(compact));
            return true;
        }
    }
    // Instances of int subclasses other than bool are accepted as keys. The bool test must come
    // first, or True would be taken as the key 1.
    if (!PyLong_CheckExact(object)) {
        if (refuse_bool_or_float(object, ops))
            return false;
        if (!PyLong_Check(object))
            return refuse_key(object, ops);
    }
    if (ops->type == key_type_t::i64_k) {
        int overflow = 0;
        // Out of range is reported through `overflow`, with no exception set: 2**63 returns -1
        // with `overflow` at 1. That is why the exception is raised here by hand.
        long long const integer = PyLong_AsLongLongAndOverflow(object, &overflow);
        if (overflow) {
            PyErr_SetString(PyExc_OverflowError, "key does not fit a signed 64-bit integer");
            return false;
        }
        // -1 is also a legitimate key, so only a pending exception tells a failure from the value.
        if (integer == -1 && PyErr_Occurred())
            return false;
        result = key_variant_t(static_cast<std::int64_t>(integer));
        return true;
    }
    unsigned long long const integer = PyLong_AsUnsignedLongLong(object);
    // The error marker is the same number as 2**64 - 1, which is a valid key, so the pending
    // exception decides. Negative numbers and numbers from 2**64 up arrive here as errors, and
    // both get the same message in place of the interpreter's own.
    if (integer == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        PyErr_SetString(PyExc_OverflowError, "key does not fit an unsigned 64-bit integer");
        return false;
    }
    result = key_variant_t(static_cast<std::uint64_t>(integer));
    return true;
}

// The bytes of a text or bytes key, borrowed from `object`; null with the
// interpreter's exception set when `object` is not of the layout.
char const* key_bytes_of(PyObject* object, key_ops_t const* ops, Py_ssize_t& size) noexcept {
    if (ops->type == key_type_t::str_k) {
        // The exact type is tested first because it is the cheap and common case. Subclasses of
        // str pass the second test and are read as plain text.
        if (!PyUnicode_CheckExact(object)) {
            if (refuse_bool_or_float(object, ops))
                return nullptr;
            if (!PyUnicode_Check(object)) {
                refuse_key(object, ops);
                return nullptr;
            }
        }
        // The UTF-8 form is kept by the string object itself, so the pointer is good only while
        // `object` lives. A string with no UTF-8 form gives null with the exception already set.
        return PyUnicode_AsUTF8AndSize(object, &size);
    }
    if (!PyBytes_CheckExact(object)) {
        if (refuse_bool_or_float(object, ops))
            return nullptr;
        if (!PyBytes_Check(object)) {
            refuse_key(object, ops);
            return nullptr;
        }
    }
    // These macros check nothing; the tests above have established that `object` is a bytes
    // instance.
    size = PyBytes_GET_SIZE(object);
    return PyBytes_AS_STRING(object);
}

} // namespace

// Makes a key that owns its bytes and may outlive `object`; `lookup_key_t::from_python` is the
// variant that copies nothing. `result` is assigned only on success, otherwise an exception is
// set.
bool key_from_python(PyObject* object, key_ops_t const* ops, key_variant_t& result) noexcept {
    if (ops->type == key_type_t::i64_k || ops->type == key_type_t::u64_k)
        return integer_key_from_python(object, ops, result);
    Py_ssize_t size = 0;
    char const* const bytes = key_bytes_of(object, ops, size);
    byte_string_t owned;
    // The null test must come first: when `key_bytes_of` has failed there is nothing to copy, and
    // its exception must stay in place.
    if (!bytes || !own_bytes(bytes, size, owned))
        return false;
    // Text and bytes are wrapped in different types so that they become different alternatives of
    // the key. `key_to_python` relies on that to return a str for one and a bytes object for the
    // other.
    if (ops->type == key_type_t::str_k)
        result = key_variant_t(utf8_t(std::move(owned)));
    else
        result = key_variant_t(bytes_t(std::move(owned)));
    return true;
}

// Builds a key for the length of a lookup without copying text or bytes. The result then points
// into `object`, so the caller has to keep `object` alive while the key is in use; integers are
// held by value.
bool lookup_key_t::from_python(PyObject* object, key_ops_t const* ops, lookup_key_t& result) noexcept {
    if (ops->type == key_type_t::i64_k || ops->type == key_type_t::u64_k)
        return integer_key_from_python(object, ops, result.key_);
    Py_ssize_t size = 0;
    char const* const bytes = key_bytes_of(object, ops, size);
    if (!bytes)
        return false;
    if (ops->type == key_type_t::str_k)
        result.borrow_text(bytes, static_cast<std::size_t>(size));
    else
        result.borrow_bytes(bytes, static_cast<std::size_t>(size));
    return true;
}

// Tries the scalar types first and looks at `mode` only when none fits, so a store in object mode
// still keeps ints, floats, strings and bytes as scalars. Instances of their subclasses are stored
// by their plain value and come back as the base type. False means an exception is set.
bool value_from_python(PyObject* object, value_mode_t mode, releases_t& releases, value_variant_t& result) noexcept {
    // This must precede the int test, because bool is a subclass of int and True would otherwise
    // be stored as the integer 1.
    if (PyBool_Check(object)) {
        result = value_variant_t(object == Py_True);
        return true;
    }
    if (PyLong_Check(object)) {
        int overflow = 0;
        long long const integer = PyLong_AsLongLongAndOverflow(object, &overflow);
        // The signed form is preferred and the unsigned one is used only above its range. So 5 is
        // stored signed, 2**63 sets `overflow` to 1 and is stored unsigned, and -2**63 - 1 sets it
        // to -1 and is refused.
        if (!overflow) {
            if (integer == -1 && PyErr_Occurred())
                return false;
            result = value_variant_t(static_cast<std::int64_t>(integer));
            return true;
        }
        if (overflow > 0) {
            unsigned long long const unsigned_integer = PyLong_AsUnsignedLongLong(object);
            // 2**64 - 1 equals the error marker but leaves no exception, so it is stored. 2**64
            // does leave one, which is cleared so that the message below, shared with numbers that
            // are too low, can be set.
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
        // -1.0 is an ordinary value too, so the pending exception has to confirm a failure.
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
        // Because a size pointer is passed, bytes with embedded nulls are accepted and copied
        // whole.
        if (PyBytes_AsStringAndSize(object, &data, &size) < 0 || !own_bytes(data, size, owned))
            return false;
        result = value_variant_t(bytes_t(std::move(owned)));
        return true;
    }
    if (mode == value_mode_t::objects_k) {
        // Values that matched no scalar type above are held as the object itself, together with
        // the address of the ledger `releases`.
        result = value_variant_t(object_t(object, &releases));
        return true;
    }
    PyErr_Format(PyExc_TypeError, "unsupported value type: %s; build the store with value='object' to store it",
                 Py_TYPE(object)->tp_name);
    return false;
}

// Reads `start`, `stop` and `limit` from a vectorcall argument array: `count` positional values,
// followed by the keyword values in the order of the `keywords` tuple. The caller must pass
// `start` and `stop` in as null, since they are written only when given. Both come out as borrowed
// references, unconverted, so an explicit None arrives as `Py_None` and not as null.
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
    // -1 stands for no limit, the same convention as `remaining` in a cursor.
    limit = -1;
    if (!keywords)
        return true;
    Py_ssize_t const named = PyTuple_GET_SIZE(keywords);
    for (Py_ssize_t i = 0; i != named; ++i) {
        PyObject* keyword = PyTuple_GET_ITEM(keywords, i);
        // Keyword values follow the positional ones. For a call with (a, stop=b, limit=5), `count`
        // is 1, so `stop` is read from `args[1]` and `limit` from `args[2]`.
        PyObject* value = args[count + i];
        if (PyUnicode_EqualToUTF8(keyword, "start") || PyUnicode_EqualToUTF8(keyword, "stop")) {
            bool const is_start = PyUnicode_EqualToUTF8(keyword, "start");
            // A reference to the caller's pointer, so that one check and one assignment serve both
            // bounds.
            PyObject*& bound = is_start ? start : stop;
            // The bound was already given by position, as in (a, start=b). An explicit None counts
            // as given here, because it is not a null pointer.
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
            // The conversion may run an `__index__` written in Python, hence the `call_out`.
            // Naming `PyExc_OverflowError` makes a number that is too large raise instead of being
            // clamped.
            Py_ssize_t const given =
                call_out([value] { return PyNumber_AsSsize_t(value, PyExc_OverflowError); });
            if (given == -1 && PyErr_Occurred())
                return false;
            // A negative number has to be refused, since -1 would otherwise pass for no limit.
            // Zero is allowed and gives a walk with no items.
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

// Returns the element as a list or tuple of exactly two items, or an empty reference with an
// exception set. Any iterable of two will do, so the string "ab" counts as the pair 'a' and 'b'.
ref_t update_pair_from_python(PyObject* element, char const* refusal) noexcept {
    // Iterating may run Python code. A list or tuple is returned itself and not copied, so a list
    // can still change if Python code runs before its items are read; `refusal` is the TypeError
    // text for something that cannot be iterated.
    ref_t pair(call_out([element, refusal] { return PySequence_Fast(element, refusal); }));
    if (!pair)
        return pair;
    Py_ssize_t const length = PySequence_Fast_GET_SIZE(pair.get());
    if (length != 2) {
        PyErr_Format(PyExc_ValueError, "update() needs pairs, got a sequence of length %zd",
                     length);
        return ref_t();
    }
    return pair;
}

// Call this only with an exception set, straight after a failed key conversion. A TypeError or
// OverflowError then means that the object cannot be a key of this store, such as 'x' among int
// keys or -1 among unsigned ones, so a lookup can treat it as absent. Other exceptions, such as
// MemoryError, stay set and the result is false.
bool clear_if_not_a_key() noexcept {
    if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_OverflowError))
        return false;
    PyErr_Clear();
    return true;
}

// Returns a new reference, or null with an exception set. The case numbers are the positions of
// the alternatives in `key_variant_t`: signed, unsigned, text, bytes. Reordering that type means
// changing this switch with it.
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

// Works like `key_to_python`, but the numbering is that of `value_variant_t`, where float, bool
// and held objects take places of their own: text is 4 here and 2 there.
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
    // A held object is handed back as itself with one more reference; the stored value keeps its
    // own.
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
    // `PyTuple_Pack` takes references of its own, so the two held here are still given up on
    // return, whether or not the tuple could be made.
    return PyTuple_Pack(2, key_object.get(), value_object.get());
}

// The module's exception classes are mutable: a user may have given one an
// `__init__` in Python, which making the exception runs.
int raise_own(PyObject* exception, char const* message) noexcept {
    call_out([exception, message] { PyErr_SetString(exception, message); });
    return -1;
}

namespace {

// The key travels as the exception's only argument, wrapped so that a tuple
// key is not taken for an argument list, as the built-in mappings do.
int raise_with_key(PyObject* exception, PyObject* key, char const* otherwise) noexcept {
    // Without a key object to show, the plain message is used.
    if (!key)
        return raise_own(exception, otherwise);
    ref_t arguments(PyTuple_Pack(1, key));
    // If the tuple could not be made, its MemoryError is already set, and -1 is still the right
    // answer. Without the wrapping, the key (1, 2) would raise KeyError(1, 2) with two arguments
    // instead of KeyError((1, 2)).
    PyObject* const given = arguments.get();
    if (given)
        call_out([exception, given] { PyErr_SetObject(exception, given); });
    return -1;
}

} // namespace

// Returns 0 for success and sets nothing; every other status sets an exception and returns -1, so
// callers can return the result directly. `key` may be null and matters only for a missing or
// duplicate key.
int raise_status(module_state_t const* state, status_t status, PyObject* key) noexcept {
    switch (status) {
    case status_t::success_k: return 0;
    case status_t::phantom_conflict_k:
        return raise_own(state->phantom_conflict_error, "a window this transaction read gained or lost a member");
    case status_t::read_conflict_k:
        return raise_own(state->read_conflict_error, "a key this transaction read was published over");
    case status_t::write_conflict_k:
        return raise_own(state->write_conflict_error, "a key this transaction wrote was published over");
    case status_t::consistency_k:
        return raise_own(state->conflict_error, "a watched key changed since this transaction began");
    case status_t::operation_not_permitted_k:
        return raise_own(state->state_error, "operation not permitted in this transaction state");
    case status_t::key_not_found_k: return raise_with_key(PyExc_KeyError, key, "key not found");
    case status_t::operation_would_block_k: return raise_own(state->error, "the operation gave up rather than block");
    case status_t::out_of_memory_heap_k: PyErr_NoMemory(); return -1;
    case status_t::key_already_exists_k: return raise_with_key(state->duplicate_key_error, key, "key already exists");
    case status_t::invalid_argument_k: PyErr_SetString(PyExc_ValueError, "invalid argument"); return -1;
    case status_t::capacity_exhausted_k:
        return raise_own(state->error, "the table's probe sequence is full and it could not grow");
    default: break;
    }
    // Statuses without a case of their own end here with their name in the message. `state->error`
    // is one of the module's own classes, so making it goes through `call_out` as in `raise_own`.
    call_out([state, status] { PyErr_Format(state->error, "operation failed with status %s", name_of(status)); });
    return -1;
}

// Gives the part after the last dot, so "tavrix.KeysView" becomes "KeysView"; a name without a dot
// is returned whole. The pointer leads into the type's own name and must not be freed.
char const* class_name_of(PyObject* object) noexcept {
    char const* name = Py_TYPE(object)->tp_name;
    char const* dot = std::strrchr(name, '.');
    return dot ? dot + 1 : name;
}

/* ---------------------------------------------------------------------------
 * _Cursor and the sorted map's views (issue 17) follow below this line.
 * ------------------------------------------------------------------------- */

/* ===========================================================================
 * In-order walks: the `_Cursor` iterator and the sorted map's views.
 *
 * A cursor owns one walk handle of its container's store and holds a strong
 * reference to the container, so the store outlives the walk. No store lock
 * is held between steps: each step reads the store as it is at that moment.
 * Steps of one cursor are serialised by the cursor's own lock, which is never
 * waited for while the interpreter lock is held. A view remembers only its
 * map and what to yield; each iteration opens a fresh cursor.
 * ======================================================================== */
namespace {

// Allocated with `PyObject_GC_New`, which runs no constructors, so `cursor_new` has to set every
// field. `owner` is a strong reference, null once the collector has cleared the cursor.
struct cursor_object_t {
    PyObject_HEAD
    PyObject* owner;
    // Held during a step; it guards `walk` and `remaining`, which `cursor_next` reads and changes
    // together.
    spin_shared_mutex_t lock;
    // The store's walk handle, owned by this cursor; it can be destroyed only through the
    // operations table of `owner`. Null once it has been dropped.
    void* walk;
    // Items still to be yielded: -1 for no limit, 0 when the walk has ended.
    Py_ssize_t remaining;
    cursor_yields_t yields;
};

// Holds no walk and no lock, so a view can be iterated many times. `owner` turns null when the
// collector clears the view, and each method that uses it has to allow for that.
struct mapping_view_object_t {
    PyObject_HEAD
    PyObject* owner;
    cursor_yields_t yields;
};

cursor_object_t* as_cursor(PyObject* object) noexcept { return reinterpret_cast<cursor_object_t*>(object); }

mapping_view_object_t* as_view(PyObject* object) noexcept {
    return reinterpret_cast<mapping_view_object_t*>(object);
}

// The walk dies before the reference that keeps its store alive.
void cursor_drop_walk(cursor_object_t* self) noexcept {
    if (!self->walk || !self->owner)
        return;
    container_object_t* owner = as_container(self->owner);
    // The field is set to null before the destroy call runs, so a second pass, as when
    // `cursor_clear` is followed by `cursor_dealloc`, finds nothing left to do.
    owner->store_ops->cursor_destroy(owner->releases, std::exchange(self->walk, nullptr));
}

void cursor_dealloc(PyObject* object) noexcept {
    cursor_object_t* self = as_cursor(object);
    PyTypeObject* type = Py_TYPE(object);
    // Untracking comes first, so that a collection started by the drops below does not visit a
    // half-dismantled object.
    PyObject_GC_UnTrack(object);
    cursor_drop_walk(self);
    drop(std::exchange(self->owner, nullptr));
    PyObject_GC_Del(object);
    // An instance of a heap type owns a reference to its type. It is given up last, after the
    // memory is returned, which is why `type` was read at the start.
    drop(reinterpret_cast<PyObject*>(type));
}

// Reports both references the cursor owns, its type and its container. Leaving one out would keep
// the collector from recognising a cycle through it.
int cursor_traverse(PyObject* object, visitproc visit, void* arg) noexcept {
    Py_VISIT(Py_TYPE(object));
    Py_VISIT(as_cursor(object)->owner);
    return 0;
}

// Breaks cycles, such as a map that holds an object which in turn holds a cursor over that map.
// The object remains valid afterwards, and `cursor_next` treats it as finished.
int cursor_clear(PyObject* object) noexcept {
    cursor_object_t* self = as_cursor(object);
    cursor_drop_walk(self);
    drop(std::exchange(self->owner, nullptr));
    return 0;
}

// Only the parts asked for are converted. For a set `value` was never filled in, but `cursor_new`
// refuses everything except keys there.
PyObject* cursor_item(cursor_yields_t yields, key_variant_t const& key, value_variant_t const& value) noexcept {
    switch (yields) {
    case cursor_yields_t::keys_k: return key_to_python(key);
    case cursor_yields_t::values_k: return value_to_python(value);
    case cursor_yields_t::items_k: return pair_to_python(key, value);
    }
    return nullptr;
}

// Null without an exception ends the iteration; null with one reports a failure. The step copies
// the entry into local variables, and Python objects are made from them only after the step is
// over.
PyObject* cursor_next(PyObject* object) noexcept {
    cursor_object_t* self = as_cursor(object);
    if (!self->owner)
        return nullptr;
    // The owner stays alive for the step: this call holds the cursor, which
    // holds the owner, and only the collector clears an unreachable cursor.
    container_object_t const* owner = as_container(self->owner);
    store_ops_t const* table = owner->store_ops;
    bool const over_a_map = table->is_associative;
    // A set stores no values, so its steps run in scalar mode whatever its container says.
    value_mode_t const mode = over_a_map ? owner->mode : value_mode_t::scalars_k;
    key_variant_t key;
    value_variant_t value;
    // Starts as a successful false, so a step that returns early because nothing is left reads as
    // the end and not as an error.
    expected<bool> advanced = false;
    // The body itself makes no interpreter calls: it only moves the walk and copies out an entry.
    // Raising and converting wait until it has returned.
    run_over_values(self->lock, mode, [&]() noexcept {
        if (!self->walk || self->remaining == 0)
            return;
        advanced = table->cursor_next(self->walk, key, over_a_map ? &value : nullptr);
        if (!advanced)
            return;
        // With a limit of 2, `remaining` goes from 2 to 1 to 0, and the third call returns before
        // touching the store. Without a limit it stays at -1 until the end of the store sets it to
        // 0.
        if (!*advanced)
            self->remaining = 0; // exhausted is final: later calls skip the store
        else if (self->remaining > 0)
            --self->remaining;
    });
    if (!advanced) {
        // A refused copy leaves the walk where it was: the caller may retry.
        module_state_t const* state = state_of_type(object);
        if (state)
            (void)raise_for(state, advanced.status(), nullptr);
        return nullptr;
    }
    if (!*advanced)
        return nullptr;
    return cursor_item(self->yields, key, value);
}

PyType_Slot cursor_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(cursor_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(cursor_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(cursor_clear)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(cursor_next)},
    {Py_tp_doc, const_cast<char*>("Lazy walk over a store in key order.")},
    {0, nullptr},
};

// Keeps the same order as `cursor_dealloc`: untrack, drop the container, free the memory, then
// release the type.
void mapping_view_dealloc(PyObject* object) noexcept {
    PyTypeObject* type = Py_TYPE(object);
    PyObject_GC_UnTrack(object);
    drop(std::exchange(as_view(object)->owner, nullptr));
    PyObject_GC_Del(object);
    drop(reinterpret_cast<PyObject*>(type));
}

int mapping_view_traverse(PyObject* object, visitproc visit, void* arg) noexcept {
    Py_VISIT(Py_TYPE(object));
    Py_VISIT(as_view(object)->owner);
    return 0;
}

int mapping_view_clear(PyObject* object) noexcept {
    drop(std::exchange(as_view(object)->owner, nullptr));
    return 0;
}

// Each call opens a separate cursor over the whole store, with no bounds and no limit, so several
// loops over one view do not disturb each other. The cursor holds the container itself and does
// not need the view to stay alive.
PyObject* mapping_view_iter(PyObject* object) noexcept {
    module_state_t* state = state_of_type(object);
    if (!state)
        return nullptr;
    mapping_view_object_t const* self = as_view(object);
    if (!self->owner) {
        raise_own(state->state_error, "this view's store has been collected");
        return nullptr;
    }
    return cursor_new(state, self->owner, self->yields, nullptr, nullptr, -1);
}

// Asks the store for its size on each call, so the answer follows later changes. A view the
// collector has cleared has length 0, whereas iterating it raises.
Py_ssize_t mapping_view_length(PyObject* object) noexcept {
    PyObject* owner = as_view(object)->owner;
    if (!owner)
        return 0;
    container_object_t const* map = as_container(owner);
    // Counting hands out no values, so scalar mode is passed even for a map that holds objects.
    std::uint64_t const size = run_over_values(value_mode_t::scalars_k,
                                               [map]() noexcept { return map->store_ops->size(map->store); });
    return static_cast<Py_ssize_t>(size);
}

// Returns a new reference to the container, or None once the view has been cleared.
PyObject* mapping_view_mapping(PyObject* object, void*) noexcept {
    PyObject* owner = as_view(object)->owner;
    return Py_NewRef(owner ? owner : Py_None);
}

PyGetSetDef mapping_view_getset[] = {
    {"mapping", mapping_view_mapping, nullptr, "The container this view reads.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Shared by all three view types; what a view yields depends on its `yields` field and not on its
// type.
PyType_Slot mapping_view_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(mapping_view_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(mapping_view_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(mapping_view_clear)},
    {Py_tp_iter, reinterpret_cast<void*>(mapping_view_iter)},
    {Py_mp_length, reinterpret_cast<void*>(mapping_view_length)},
    {Py_tp_getset, mapping_view_getset},
    {Py_tp_doc, const_cast<char*>("Lazy view over a store's keys, values or items.")},
    {0, nullptr},
};

// Collector support is needed because a container may hold objects that lead back to its cursor or
// view. Instantiation from Python is barred because only `cursor_new` and `mapping_view_new` fill
// in the fields that the slots read.
constexpr unsigned int walk_type_flags_k = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION;

} // namespace

PyType_Spec cursor_spec = {"tavrix._Cursor", sizeof(cursor_object_t), 0, walk_type_flags_k, cursor_slots};
PyType_Spec keys_view_spec = {"tavrix.KeysView", sizeof(mapping_view_object_t), 0, walk_type_flags_k,
                              mapping_view_slots};
PyType_Spec values_view_spec = {"tavrix.ValuesView", sizeof(mapping_view_object_t), 0, walk_type_flags_k,
                                mapping_view_slots};
PyType_Spec items_view_spec = {"tavrix.ItemsView", sizeof(mapping_view_object_t), 0, walk_type_flags_k,
                               mapping_view_slots};

// Returns a new cursor, or null with an exception set. Null for `start` or `stop` leaves that end
// open, and a `limit` of -1 means no limit. Both checks on the kind of store come before the walk
// is made, so a refusal has nothing to undo.
PyObject* cursor_new(module_state_t const* state, PyObject* container, cursor_yields_t yields,
                     key_variant_t const* start, key_variant_t const* stop, Py_ssize_t limit) noexcept {
    container_object_t const* owner = as_container(container);
    store_ops_t const* table = owner->store_ops;
    if (!table->is_associative && yields != cursor_yields_t::keys_k) {
        PyErr_SetString(PyExc_TypeError, "a set has no values to walk");
        return nullptr;
    }
    if (!table->is_ordered) {
        PyErr_SetString(PyExc_TypeError, "this store has no ordering to walk");
        return nullptr;
    }
    // A partitioned store reads every partition, each under its lock.
    expected<void*> walk =
        run_over_values(owner->mode, [&]() noexcept { return table->cursor_make(owner->store, start, stop); });
    if (!walk) {
        (void)raise_for(state, walk.status(), nullptr);
        return nullptr;
    }
    cursor_object_t* self = PyObject_GC_New(cursor_object_t, reinterpret_cast<PyTypeObject*>(state->cursor_type));
    if (!self) {
        // No cursor exists yet to own the walk, so it has to be destroyed here or it would leak.
        table->cursor_destroy(as_container(container)->releases, *walk);
        return nullptr;
    }
    // The allocation left this memory without a constructed lock, so it is built in place before a
    // step can use it.
    new (&self->lock) spin_shared_mutex_t();
    self->owner = Py_NewRef(container);
    self->walk = *walk;
    self->remaining = limit;
    self->yields = yields;
    // Tracking comes last: from here on the collector may call `cursor_traverse`, which reads
    // `owner`.
    PyObject_GC_Track(self);
    return reinterpret_cast<PyObject*>(self);
}

// Makes the view without looking at the store's kind; a store that cannot be walked is refused by
// `cursor_new` when the view is iterated.
PyObject* mapping_view_new(module_state_t const* state, PyObject* container, cursor_yields_t yields) noexcept {
    // The type and the `yields` field are chosen from the same argument and have to agree.
    // Anything other than keys or values gets the items type.
    PyObject* type = yields == cursor_yields_t::keys_k     ? state->keys_view_type
                     : yields == cursor_yields_t::values_k ? state->values_view_type
                                                           : state->items_view_type;
    mapping_view_object_t* self = PyObject_GC_New(mapping_view_object_t, reinterpret_cast<PyTypeObject*>(type));
    if (!self)
        return nullptr;
    self->owner = Py_NewRef(container);
    self->yields = yields;
    PyObject_GC_Track(self);
    return reinterpret_cast<PyObject*>(self);
}

/* ======================== end of in-order walks ======================== */

} // namespace zephlon::tavrix::py
