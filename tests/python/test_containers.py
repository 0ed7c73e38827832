"""The four container types: construction and its order of checks, the
properties of all thirty-two kinds, key and value conversions, the status
mapping as far as the containers reach it, and the map and set point and batch
operations."""

import collections.abc
import enum

import pytest

import messages as msg
import tavrix
from container_support import KINDS, LAYOUTS, MAP_TYPES, SET_TYPES, TYPES, make, run_isolated

# ---------------------------------------------------------------------------
# Construction: each refusal, in the order the checks run.

CONSTRUCTION_ERRORS = [
    # type, positional, keywords, exception, message
    ("SortedMap", (), {}, TypeError, msg.KEY_REQUIRED),
    ("SortedMap", (int,), {"key": int}, TypeError, msg.NO_POSITIONAL.format("tavrix.SortedMap")),
    ("HashSet", (1,), {"foo": 1}, TypeError, msg.NO_POSITIONAL.format("tavrix.HashSet")),
    ("SortedMap", (), {"foo": 1}, TypeError, msg.UNEXPECTED_KEYWORD.format("tavrix.SortedMap", "foo")),
    ("HashMap", (), {"bar": 1, "foo": 2, "key": 3},
     TypeError, msg.UNEXPECTED_KEYWORD.format("tavrix.HashMap", "bar")),
    ("HashMap", (), {"key": int, "foo": 2, "bar": 1},
     TypeError, msg.UNEXPECTED_KEYWORD.format("tavrix.HashMap", "foo")),
    ("SortedSet", (), {"key": int, "value": None},
     TypeError, msg.UNEXPECTED_KEYWORD.format("tavrix.SortedSet", "value")),
    ("HashSet", (), {"key": int, "value": "scalar"},
     TypeError, msg.UNEXPECTED_KEYWORD.format("tavrix.HashSet", "value")),
    ("SortedSet", (), {"value": None}, TypeError, msg.KEY_REQUIRED),
    ("SortedMap", (), {"key": bool}, TypeError, msg.KEY_TYPE_NOT_VALID.format("bool")),
    ("SortedMap", (), {"key": float}, TypeError, msg.KEY_TYPE_NOT_VALID.format("float")),
    ("SortedMap", (), {"key": "float"}, TypeError, msg.KEY_TYPE_NOT_VALID.format("float")),
    ("SortedMap", (), {"key": "bool"}, TypeError, msg.KEY_TYPE_NOT_VALID.format("bool")),
    ("SortedMap", (), {"key": "Int"}, ValueError, msg.UNKNOWN_KEY_TYPE.format("Int")),
    ("SortedMap", (), {"key": "int "}, ValueError, msg.UNKNOWN_KEY_TYPE.format("int ")),
    ("SortedMap", (), {"key": "é"}, ValueError, msg.UNKNOWN_KEY_TYPE.format("é")),
    ("SortedMap", (), {"key": 3}, TypeError, msg.KEY_SPEC_TYPE),
    ("SortedMap", (), {"key": None}, TypeError, msg.KEY_SPEC_TYPE),
    ("SortedMap", (), {"key": bytearray}, TypeError, msg.KEY_SPEC_TYPE),
    ("SortedMap", (), {"key": enum.IntEnum("E", "A")}, TypeError, msg.KEY_SPEC_TYPE),  # an int subclass
    ("HashMap", (), {"key": int, "value": "Scalar"}, ValueError, msg.UNKNOWN_VALUE_MODE),
    ("HashMap", (), {"key": int, "value": 1}, TypeError, msg.VALUE_SPEC_TYPE),
    ("HashMap", (), {"key": int, "value": list}, TypeError, msg.VALUE_SPEC_TYPE),
    ("HashMap", (), {"key": "Int", "isolation": "x"}, ValueError, msg.UNKNOWN_KEY_TYPE.format("Int")),
    ("HashMap", (), {"key": int, "value": "x", "isolation": "y"}, ValueError, msg.UNKNOWN_VALUE_MODE),
    ("SortedMap", (), {"key": int, "isolation": "read_committed"},
     ValueError, msg.ISOLATION_VALUE.format("read_committed")),
    ("SortedSet", (), {"key": int, "isolation": "Snapshot", "sharing": "sharded"},
     ValueError, msg.ISOLATION_VALUE.format("Snapshot")),
    ("SortedMap", (), {"key": int, "isolation": 1}, TypeError, msg.ISOLATION_TYPE),
    ("SortedMap", (), {"key": int, "sharing": "sharded"}, ValueError, msg.SHARING_VALUE.format("sharded")),
    ("HashSet", (), {"key": int, "sharing": 16}, TypeError, msg.SHARING_TYPE),
]


@pytest.mark.parametrize("type_name, args, kwargs, exception, message", CONSTRUCTION_ERRORS)
def test_construction_refusals(type_name, args, kwargs, exception, message):
    with pytest.raises(exception) as raised:
        getattr(tavrix, type_name)(*args, **kwargs)
    assert str(raised.value) == message
    assert type(raised.value) is exception


def test_construction_defaults_and_spellings():
    for spec, name in [(int, "int"), ("int", "int"), ("uint", "uint"), (str, "str"), ("str", "str"),
                       (bytes, "bytes"), ("bytes", "bytes")]:
        assert tavrix.HashSet(key=spec).key_type == name
    m = tavrix.SortedMap(key=int, value=None, isolation=None, sharing=None)
    assert (m.value_mode, m.isolation, m.sharing) == ("scalar", "monotonic_atomic_view", "locked")
    assert tavrix.HashMap(key=int, value=object).value_mode == "object"
    assert tavrix.HashMap(key=int, value="object").value_mode == "object"


@pytest.mark.parametrize("type_name, level, sharing", KINDS)
def test_properties_of_every_kind(type_name, level, sharing):
    store = make(type_name, key="uint", isolation=level, sharing=sharing)
    delivered = "read_committed" if (level, sharing) == ("monotonic_atomic_view", "partitioned") else level
    assert store.isolation == delivered
    assert store.sharing == sharing
    assert store.key_type == "uint"
    if type_name in MAP_TYPES:
        assert store.value_mode == "scalar"
    else:
        assert not hasattr(store, "value_mode")
    with pytest.raises(AttributeError):
        store.isolation = "snapshot"
    assert len(store) == 0


@pytest.mark.parametrize("type_name", TYPES)
def test_types_are_final_and_carry_transaction(type_name):
    cls = getattr(tavrix, type_name)
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    assert cls.transaction.__doc__ == msg.TRANSACTION_METHOD_DOC
    assert cls.__module__ == "tavrix"
    assert cls.__doc__.startswith(type_name + "(*, key")


def test_hashed_kinds_offer_point_access_only():
    for name in ("keys", "values", "items", "scan", "popmin", "__iter__"):
        assert not hasattr(tavrix.HashMap(key=int), name)
    for name in ("union", "scan", "popmin", "isdisjoint", "__iter__"):
        assert not hasattr(tavrix.HashSet(key=int), name)


# ---------------------------------------------------------------------------
# Key and value conversions.

class Text(str):
    pass


class Real(float):
    pass


class Number(enum.IntEnum):
    ONE = 1


KEY_REFUSALS = [
    # layout, key, exception, message
    ("int", True, TypeError, msg.KEY_ONLY_VALUE.format("bool", "int")),
    ("str", False, TypeError, msg.KEY_ONLY_VALUE.format("bool", "str")),
    ("int", 1.5, TypeError, msg.KEY_ONLY_VALUE.format("float", "int")),
    ("bytes", 1.0, TypeError, msg.KEY_ONLY_VALUE.format("float", "bytes")),
    ("int", Real(2.0), TypeError, msg.KEY_ONLY_VALUE.format("Real", "int")),
    ("int", "x", TypeError, msg.KEY_WRONG_TYPE.format("str", "int")),
    ("int", None, TypeError, msg.KEY_WRONG_TYPE.format("NoneType", "int")),
    ("uint", "1", TypeError, msg.KEY_WRONG_TYPE.format("str", "uint")),
    ("str", b"x", TypeError, msg.KEY_WRONG_TYPE.format("bytes", "str")),
    ("bytes", bytearray(b"x"), TypeError, msg.KEY_WRONG_TYPE.format("bytearray", "bytes")),
    ("bytes", memoryview(b"x"), TypeError, msg.KEY_WRONG_TYPE.format("memoryview", "bytes")),
    ("str", ("a",), TypeError, msg.KEY_WRONG_TYPE.format("tuple", "str")),
    ("int", 2**63, OverflowError, msg.KEY_SIGNED_RANGE),
    ("int", -2**63 - 1, OverflowError, msg.KEY_SIGNED_RANGE),
    ("uint", -1, OverflowError, msg.KEY_UNSIGNED_RANGE),
    ("uint", 2**64, OverflowError, msg.KEY_UNSIGNED_RANGE),
    ("str", "\ud800", UnicodeEncodeError, None),
]


@pytest.mark.parametrize("layout, key, exception, message", KEY_REFUSALS)
@pytest.mark.parametrize("type_name", TYPES)
def test_key_refusals(type_name, layout, key, exception, message):
    store = make(type_name, key=layout)
    write = (lambda: store.__setitem__(key, 1)) if type_name in MAP_TYPES else (lambda: store.add(key))
    with pytest.raises(exception) as raised:
        write()
    if message is not None:
        assert str(raised.value) == message
    assert len(store) == 0
    if exception in (TypeError, OverflowError):
        assert (key in store) is False  # what cannot be a key is not a member
    else:
        with pytest.raises(exception):  # any other failure is not an answer
            key in store


KEY_BOUNDARIES = {
    "int": [-2**63, -1, 0, 1, 2**63 - 1],
    "uint": [0, 1, 2**63, 2**64 - 1],
    "str": ["", "A", "Z", "a", "z", "é", "€", "\U0001f600"],  # UTF-8 byte order: 'é' after 'z'
    "bytes": [b"", b"\x00", b"\x00\x00", b"\x01", b"a", b"\x7f", b"\x80", b"\xff"],
}


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("type_name", TYPES)
def test_boundary_keys_round_trip(type_name, layout):
    keys = KEY_BOUNDARIES[layout]
    store = make(type_name, key=layout)
    if type_name in MAP_TYPES:
        store.update((k, i) for i, k in enumerate(keys))
        assert [store[k] for k in keys] == list(range(len(keys)))
    else:
        store.update(keys)
    assert len(store) == len(keys)
    assert all(k in store for k in keys)


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("type_name", ["SortedMap", "SortedSet"])
def test_sorted_kinds_order_keys_by_layout(type_name, layout):
    """A window erase below each boundary key keeps exactly the keys at and
    after it, which holds only if the store orders them as listed."""
    keys = KEY_BOUNDARIES[layout]
    for cut, bound in enumerate(keys):
        store = make(type_name, key=layout)
        if type_name == "SortedMap":
            store.update((k, 0) for k in keys)
        else:
            store.update(keys)
        del store[:bound]
        assert [k in store for k in keys] == [i >= cut for i in range(len(keys))], bound


VALUES_ROUND_TRIP = [True, False, 0, -2**63, 2**63 - 1, 2**63, 2**64 - 1, 1.5, -0.0, float("inf"), "", "é\U0001f600",
                     b"", b"\x00\xff"]


@pytest.mark.parametrize("type_name", MAP_TYPES)
@pytest.mark.parametrize("mode", ["scalar", "object"])
def test_values_round_trip(type_name, mode):
    store = make(type_name, value=mode)
    for i, value in enumerate(VALUES_ROUND_TRIP):
        store[i] = value
    for i, value in enumerate(VALUES_ROUND_TRIP):
        back = store[i]
        assert type(back) is type(value) and back == value
    store[0] = Number.ONE  # scalars lose their subclass in either mode
    store[1] = Text("t")
    assert type(store[0]) is int and type(store[1]) is str


VALUE_REFUSALS = [
    ("scalar", 2**64, OverflowError, msg.VALUE_RANGE),
    ("object", 2**64, OverflowError, msg.VALUE_RANGE),
    ("scalar", -2**63 - 1, OverflowError, msg.VALUE_RANGE),
    ("scalar", None, TypeError, msg.VALUE_UNSUPPORTED.format("NoneType")),
    ("scalar", [], TypeError, msg.VALUE_UNSUPPORTED.format("list")),
    ("scalar", bytearray(), TypeError, msg.VALUE_UNSUPPORTED.format("bytearray")),
    ("object", "\udc80", UnicodeEncodeError, None),
]


@pytest.mark.parametrize("mode, value, exception, message", VALUE_REFUSALS)
@pytest.mark.parametrize("type_name", MAP_TYPES)
def test_value_refusals(type_name, mode, value, exception, message):
    store = make(type_name, value=mode)
    with pytest.raises(exception) as raised:
        store[1] = value
    if message is not None:
        assert str(raised.value) == message
    assert 1 not in store


def test_object_mode_keeps_identity():
    store = tavrix.HashMap(key=str, value=object)
    held = [1, 2]
    store["a"] = held
    assert store["a"] is held
    store["n"] = None
    assert store["n"] is None and store.get("n", 5) is None


# ---------------------------------------------------------------------------
# Status mapping as the containers reach it.

@pytest.mark.parametrize("type_name", TYPES)
def test_absent_key_error_carries_the_key_object(type_name):
    store = make(type_name, key="str")
    key = "x" * 40
    if type_name in MAP_TYPES:
        failures = [lambda: store[key], lambda: store.__delitem__(key), lambda: store.pop(key)]
    else:
        failures = [lambda: store.remove(key)]
    for failure in failures:
        with pytest.raises(KeyError) as raised:
            failure()
        assert type(raised.value) is KeyError
        assert len(raised.value.args) == 1 and raised.value.args[0] is key


def test_tuple_like_keys_are_not_unpacked():
    store = tavrix.HashMap(key=bytes)
    with pytest.raises(KeyError) as raised:
        store[b""]
    assert raised.value.args == (b"",)


@pytest.mark.parametrize("type_name", TYPES)
def test_clear_refused_while_a_transaction_is_staged(type_name):
    # In a child: the transaction machinery is another unit, and a fault there
    # should fail this test rather than end the run.
    run_isolated(f"""
        import tavrix
        store = getattr(tavrix, {type_name!r})(key=int, isolation="snapshot")
        transaction = store.transaction()
        transaction.begin()
        transaction.stage()
        try:
            store.clear()
        except tavrix.StateError as refused:
            assert str(refused) == {msg.STATE!r} and isinstance(refused, RuntimeError)
        else:
            raise AssertionError("clear() went through a staged transaction")
        transaction.rollback()
        transaction.reset()
    """)


# ---------------------------------------------------------------------------
# Representation, length, membership, clear.

@pytest.mark.parametrize("type_name, layout", [("HashMap", "int"), ("HashSet", "bytes"), ("HashMap", "uint")])
def test_hashed_repr(type_name, layout):
    store = make(type_name, key=layout)
    assert repr(store) == msg.UNORDERED_REPR.format(type_name, layout, 0)
    if type_name == "HashMap":
        store.update([(1, 1)])
    else:
        store.add(b"a")
    assert repr(store) == msg.UNORDERED_REPR.format(type_name, layout, 1)


@pytest.mark.parametrize("type_name", TYPES)
def test_clear_keeps_the_layout(type_name):
    store = make(type_name, key="bytes")
    members = [b"a", b"b"]
    if type_name in MAP_TYPES:
        store.update((m, 1) for m in members)
    else:
        store.update(members)
    assert store.clear() is None
    assert len(store) == 0 and b"a" not in store and store.key_type == "bytes"
    if type_name in MAP_TYPES:
        store[b"c"] = 1
    else:
        store.add(b"c")
    assert len(store) == 1


# ---------------------------------------------------------------------------
# Map point and batch operations.

@pytest.fixture(params=MAP_TYPES)
def int_map(request):
    return make(request.param)


def test_map_read_paths(int_map):
    int_map[1] = 10
    assert int_map[1] == 10
    assert int_map.get(1) == 10 and int_map.get(2) is None and int_map.get(2, "d") == "d"
    with pytest.raises(TypeError) as raised:
        int_map.get("x")
    assert str(raised.value) == msg.KEY_WRONG_TYPE.format("str", "int")
    with pytest.raises(OverflowError):
        int_map.get(2**64)


@pytest.mark.parametrize("method", ["get", "pop", "setdefault"])
@pytest.mark.parametrize("args", [(), (1, 2, 3)])
def test_map_arity(int_map, method, args):
    with pytest.raises(TypeError) as raised:
        getattr(int_map, method)(*args)
    assert str(raised.value) == msg.ARITY.format(method)
    with pytest.raises(TypeError):
        getattr(int_map, method)(1, default=2)


def test_map_assign_replace_delete(int_map):
    int_map[1] = "a"
    int_map[1] = "b"
    assert int_map[1] == "b" and len(int_map) == 1
    del int_map[1]
    assert len(int_map) == 0 and 1 not in int_map
    with pytest.raises(KeyError):
        del int_map[1]
    with pytest.raises(TypeError):
        del int_map["x"]


def test_map_pop(int_map):
    int_map[1] = 7
    assert int_map.pop(1) == 7 and len(int_map) == 0
    assert int_map.pop(1, "d") == "d"
    assert int_map.pop("x", "d") == "d"  # cannot be a key: the default
    assert int_map.pop(2**64, "d") == "d"
    with pytest.raises(TypeError) as raised:
        int_map.pop("x")
    assert str(raised.value) == msg.KEY_WRONG_TYPE.format("str", "int")
    with pytest.raises(KeyError):
        int_map.pop(1)


def test_map_setdefault(int_map):
    int_map[1] = 1
    assert int_map.setdefault(1, 5) == 1 and int_map[1] == 1
    assert int_map.setdefault(2, 5) == 5 and int_map[2] == 5
    for key in (1, 3):  # scalar mode refuses the implicit None, present key or not
        with pytest.raises(TypeError) as raised:
            int_map.setdefault(key)
        assert str(raised.value) == msg.VALUE_UNSUPPORTED.format("NoneType")
    assert 3 not in int_map


@pytest.mark.parametrize("type_name", MAP_TYPES)
def test_object_map_setdefault_inserts_none(type_name):
    store = make(type_name, value=object)
    assert store.setdefault(1) is None
    assert 1 in store and store[1] is None


# A call that runs out of memory leaves the container as it was: each sweep
# fails every interpreter allocation from the n-th on, for n = 0, 1, ... until
# the call succeeds, over every kind the operation exists on; the call that
# succeeds must then do what a dict (or a set) would. Keys, values and answers
# are made afresh and are not ASCII, so conversions and answers allocate.
OUT_OF_MEMORY = """
import _testcapi, tavrix

operation = {operation!r}
KEYS = ("\\u00e91", "\\u00e92", "\\u00e93")
NEW = "\\u00f1ew"

def fresh(text):
    return "".join([text[:1], text[1:]])

def value(i):
    return ("v\\u00e4lue", 2**40 + 1, 2.5)[i] if mode == "scalar" else [i]

def popmin(model):
    smallest = min(model)
    popped = model.pop(smallest)
    return (smallest, popped) if type_name == "SortedMap" else smallest

CALLS = {{
    "pop": (("SortedMap", "HashMap"), lambda c: c.pop(fresh(KEYS[0]))),
    "pop with a default": (("SortedMap", "HashMap"), lambda c: c.pop(fresh(KEYS[1]), "default")),
    "setdefault of a present key": (("SortedMap", "HashMap"),
                                    lambda c: c.setdefault(fresh(KEYS[2]), fresh("x\\u00e4"))),
    "setdefault of a missing key": (("SortedMap", "HashMap"),
                                    lambda c: c.setdefault(fresh(NEW), fresh("n\\u00e4w"))),
    "popmin": (("SortedMap", "SortedSet"), lambda c: popmin(c) if isinstance(c, dict) else c.popmin()),
}}
types, call = CALLS[operation]

# What a container holds, read from it or from its dict model.
def contents(c):
    if type_name == "SortedMap":
        return sorted(c.items())
    if type_name == "SortedSet":
        return sorted(c)
    return len(c), [c.get(k, "absent") for k in KEYS + (NEW,)]

def filled():
    c = getattr(tavrix, type_name)(key=str, isolation=level, sharing=sharing, **extra)
    model = {{}}
    for i, k in enumerate(KEYS):
        model[k] = value(i)
        if type_name.endswith("Set"):
            c.add(k)
        else:
            c[k] = value(i)
    return c, model

def sweep():
    raised = 0
    for n in range(1000):
        c, model = filled()
        before = contents(c)
        _testcapi.set_nomemory(n, 0)
        try:
            answer = call(c)
        except MemoryError:
            _testcapi.remove_mem_hooks()
            assert contents(c) == before, (n, before, contents(c))
            raised += 1
            continue
        _testcapi.remove_mem_hooks()
        assert answer == call(model), (answer, call(model))
        assert contents(c) == contents(model), (contents(c), contents(model))
        return raised
    raise AssertionError("the call never succeeded")

for type_name in types:
    for mode in ("scalar", "object") if type_name.endswith("Map") else ("scalar",):
        extra = {{"value": mode}} if type_name.endswith("Map") else {{}}
        for level in ("monotonic_atomic_view", "snapshot", "serializable", "strict_serializable"):
            for sharing in ("locked", "partitioned"):
                assert sweep() > 0, (type_name, mode, level, sharing)
print("ok")
"""


@pytest.mark.parametrize("operation", ["pop", "pop with a default", "setdefault of a present key",
                                       "setdefault of a missing key", "popmin"])
def test_a_call_that_runs_out_of_memory_leaves_the_container_as_it_was(operation):
    assert run_isolated(OUT_OF_MEMORY.format(operation=operation), timeout=120).strip() == "ok"


def _pairs_generator():
    yield (1, "a")
    yield [2, "b"]


@pytest.mark.parametrize("source", [
    {1: "a", 2: "b"}, [(1, "a"), (2, "b")], [[1, "a"], [2, "b"]], ((1, "a"), (2, "b")), "generator",
])
def test_map_update_sources(int_map, source):
    int_map.update(_pairs_generator() if source == "generator" else source)
    assert (len(int_map), int_map[1], int_map[2]) == (2, "a", "b")


def test_map_update_edge_cases(int_map):
    int_map.update([])
    int_map.update({})
    assert len(int_map) == 0
    int_map.update([(1, "a"), (1, "b")])
    assert int_map[1] == "b" and len(int_map) == 1


MAP_UPDATE_REFUSALS = [
    ([(5, 2), (3,)], ValueError, msg.MAP_UPDATE_NOT_PAIR.format(1)),
    ([(5, 2), (3, 4, 5)], ValueError, msg.MAP_UPDATE_NOT_PAIR.format(3)),
    (5, TypeError, msg.MAP_UPDATE_NOT_ITERABLE),
    ([(5, 2), 3], TypeError, msg.MAP_UPDATE_NOT_ITERABLE),
    ([(5, 2), (6, [])], TypeError, msg.VALUE_UNSUPPORTED.format("list")),
    ([(5, 2), ("x", 1)], TypeError, msg.KEY_WRONG_TYPE.format("str", "int")),
    ([(5, 2), (2**63, 1)], OverflowError, msg.KEY_SIGNED_RANGE),
    ([(5, 2), (6, 2**64)], OverflowError, msg.VALUE_RANGE),
]


@pytest.mark.parametrize("other, exception, message", MAP_UPDATE_REFUSALS)
def test_map_update_refusals_apply_nothing(int_map, other, exception, message):
    int_map[1] = 1
    with pytest.raises(exception) as raised:
        int_map.update(other)
    assert str(raised.value) == message
    assert len(int_map) == 1 and 5 not in int_map and int_map[1] == 1


def test_map_update_iteration_error_propagates(int_map):
    def failing():
        yield (5, 1)
        raise ZeroDivisionError

    with pytest.raises(ZeroDivisionError):
        int_map.update(failing())
    assert 5 not in int_map


class Keyed(collections.abc.Mapping):
    """A mapping that is not a dict: its items come through the protocol."""

    def __iter__(self):
        return iter([1, 2])

    def __len__(self):
        return 2

    def __getitem__(self, key):
        return key * 10


def test_map_update_uses_mapping_protocol(int_map):
    int_map.update(Keyed())
    assert (int_map[1], int_map[2]) == (10, 20)


def test_sorted_map_slices():
    store = tavrix.SortedMap(key=int)
    store.update((k, k) for k in range(1, 6))
    del store[2:4]
    assert [k in store for k in range(1, 6)] == [True, False, False, True, True]
    del store[10:20]
    assert len(store) == 3
    del store[4:]
    assert [k in store for k in (1, 4, 5)] == [True, False, False]
    del store[:]
    assert len(store) == 0
    with pytest.raises(ValueError) as raised:
        del store[::2]
    assert str(raised.value) == msg.SLICE_STEP
    with pytest.raises(TypeError) as raised:
        store[1:2] = 5
    assert str(raised.value) == msg.SLICE_ASSIGN
    with pytest.raises(TypeError) as raised:
        store[1:2]
    assert str(raised.value) == msg.KEY_WRONG_TYPE.format("slice", "int")
    with pytest.raises(TypeError) as raised:
        del store["a":]
    assert str(raised.value) == msg.KEY_WRONG_TYPE.format("str", "int")


def test_hash_map_refuses_slices():
    store = tavrix.HashMap(key=int)
    for action in (lambda: store.__delitem__(slice(1, 2)), lambda: store.__setitem__(slice(1, 2), 1)):
        with pytest.raises(TypeError) as raised:
            action()
        assert str(raised.value) == msg.SLICE_UNORDERED.format("HashMap")


# ---------------------------------------------------------------------------
# Set point and batch operations.

@pytest.fixture(params=SET_TYPES)
def int_set(request):
    return make(request.param)


def test_set_add_discard_remove(int_set):
    assert int_set.add(1) is None
    int_set.add(1)
    assert len(int_set) == 1
    assert int_set.discard(1) is None and len(int_set) == 0
    assert int_set.discard(1) is None
    assert int_set.discard("x") is None
    with pytest.raises(OverflowError) as raised:
        int_set.discard(2**64)
    assert str(raised.value) == msg.KEY_SIGNED_RANGE
    with pytest.raises(TypeError) as raised:
        int_set.remove("x")
    assert str(raised.value) == msg.KEY_WRONG_TYPE.format("str", "int")
    member = 10**10
    with pytest.raises(KeyError) as raised:
        int_set.remove(member)
    assert raised.value.args[0] is member
    with pytest.raises(TypeError) as raised:
        int_set.add(True)
    assert str(raised.value) == msg.KEY_ONLY_VALUE.format("bool", "int")
    int_set.add(3)
    assert int_set.remove(3) is None and 3 not in int_set


def test_set_update(int_set):
    int_set.update([])
    assert len(int_set) == 0
    int_set.update(range(3))
    int_set.update({1: "a", 7: "b"})
    assert len(int_set) == 4 and 7 in int_set
    with pytest.raises(TypeError) as raised:
        int_set.update(5)
    assert str(raised.value) == msg.SET_UPDATE_NOT_ITERABLE
    with pytest.raises(TypeError):
        int_set.update([10, "x", 11])
    with pytest.raises(OverflowError):
        int_set.update([10, 2**63])
    assert 10 not in int_set and 11 not in int_set and len(int_set) == 4


def test_sorted_set_slice_deletion_uses_window_erase():
    store = tavrix.SortedSet(key=int)
    store.update(range(10))
    del store[3:7]
    assert sorted(k for k in range(10) if k in store) == [0, 1, 2, 7, 8, 9]


def test_hash_set_has_no_item_assignment():
    with pytest.raises(TypeError):
        del tavrix.HashSet(key=int)[1:2]


# ---------------------------------------------------------------------------
# A write is visible to the same thread as soon as it returns, on every kind.

@pytest.mark.parametrize("type_name, level, sharing", KINDS)
def test_read_your_writes(type_name, level, sharing):
    store = make(type_name, isolation=level, sharing=sharing)
    for key in range(40):
        if type_name in MAP_TYPES:
            store[key] = key
            assert store[key] == key
        else:
            store.add(key)
        assert key in store and len(store) == key + 1
    if type_name in MAP_TYPES:
        store.update((k, -k) for k in range(40, 80))
        assert store[79] == -79
        assert store.pop(0) == 0 and store.setdefault(0, 9) == 9
        del store[1]
    else:
        store.update(range(40, 80))
        store.remove(0)
        store.discard(1)
        store.add(0)
    assert len(store) == 79 and 1 not in store and 79 in store
