"""Hostile arguments across the public surface: wrong types, out-of-range and
huge integers, int, str and bytes subclasses, objects whose __index__,
__eq__ or __hash__ raise, mappings whose items() or __getitem__ raise,
iterables that fail midway, and values whose __del__ re-enters the container
that drops them. Each call gives a clear exception (texts from the message
tables), the container is unchanged afterwards, and nothing crashes: the
cases that could take the interpreter down run grouped in child interpreters
under a timeout. Keys crafted to collide under a fixed hash insert as fast as
any others, since every key is hashed under a secret of the process."""

import collections.abc

import pytest

import messages as msg
import tavrix
import transaction_messages as tmsg
from container_support import make, run_isolated


class Subint(int):
    pass


class Substr(str):
    pass


class Subbytes(bytes):
    pass


class IndexRaiser:
    def __index__(self):
        raise ZeroDivisionError("index")


class EqHashRaiser:
    def __eq__(self, other):
        raise ZeroDivisionError("eq")

    def __hash__(self):
        raise ZeroDivisionError("hash")


def wrong(type_name, layout):
    return TypeError, msg.KEY_WRONG_TYPE.format(type_name, layout)


def only_value(type_name, layout):
    return TypeError, msg.KEY_ONLY_VALUE.format(type_name, layout)


SIGNED = (OverflowError, msg.KEY_SIGNED_RANGE)
UNSIGNED = (OverflowError, msg.KEY_UNSIGNED_RANGE)

# Per layout: a sample key it stores, and keys it refuses with what it raises.
HOSTILE_KEYS = {
    "int": (5, [("str", "x", wrong("str", "int")), ("bool", True, only_value("bool", "int")),
                ("float", 1.0, only_value("float", "int")), ("None", None, wrong("NoneType", "int")),
                ("2**63", 2**63, SIGNED), ("-2**63-1", -2**63 - 1, SIGNED), ("10**100", 10**100, SIGNED),
                ("-10**100", -10**100, SIGNED), ("__index__ raising", IndexRaiser(), wrong("IndexRaiser", "int")),
                ("__eq__ raising", EqHashRaiser(), wrong("EqHashRaiser", "int")),
                ("bytes", b"1", wrong("bytes", "int")), ("tuple", (1,), wrong("tuple", "int"))]),
    "uint": (5, [("-1", -1, UNSIGNED), ("2**64", 2**64, UNSIGNED), ("-10**100", -10**100, UNSIGNED),
                 ("bool", False, only_value("bool", "uint")), ("str", "1", wrong("str", "uint"))]),
    "str": ("k", [("bytes", b"k", wrong("bytes", "str")), ("int", 1, wrong("int", "str")),
                  ("bytes subclass", Subbytes(b"k"), wrong("Subbytes", "str")),
                  ("lone surrogate", "a\ud800", (UnicodeEncodeError, None))]),
    "bytes": (b"k", [("str", "k", wrong("str", "bytes")), ("bytearray", bytearray(b"k"), wrong("bytearray", "bytes")),
                     ("memoryview", memoryview(b"k"), wrong("memoryview", "bytes")),
                     ("int", 0, wrong("int", "bytes"))]),
}

# Operations that convert a key, by family: (id, families, call(container,
# key)). A bound takes None for an open end; a set's discard forgives a key of
# the wrong type, which cannot be a member, and returns None.
BOUNDS = ("scan start", "scan stop", "slice deletion bound", "participant scan")
FORGIVES_TYPE = ("discard",)
KEY_OPERATIONS = [
    ("c[k] = v", ("map",), lambda c, k: c.__setitem__(k, 1)),
    ("c[k]", ("map",), lambda c, k: c[k]),
    ("del c[k]", ("map",), lambda c, k: c.__delitem__(k)),
    ("get", ("map",), lambda c, k: c.get(k, "default")),
    ("pop without a default", ("map",), lambda c, k: c.pop(k)),
    ("setdefault", ("map",), lambda c, k: c.setdefault(k, 1)),
    ("update with one bad key", ("map",), lambda c, k: c.update([(c.sample, 9), (k, 1)])),
    ("add", ("set",), lambda c, k: c.add(k)),
    ("discard", ("set",), lambda c, k: c.discard(k)),
    ("remove", ("set",), lambda c, k: c.remove(k)),
    ("set update with one bad member", ("set",), lambda c, k: c.update([c.sample, k])),
    ("scan start", ("sorted",), lambda c, k: c.scan(k)),
    ("scan stop", ("sorted",), lambda c, k: c.scan(stop=k)),
    ("slice deletion bound", ("sorted",), lambda c, k: c.__delitem__(slice(None, k))),
    ("participant write", ("map",), lambda c, k: c.transaction().begin()[0].__setitem__(k, 1)),
    ("participant read", ("map",), lambda c, k: c.transaction().begin()[0].get(k)),
    ("participant watch", ("map", "set"), lambda c, k: c.transaction().begin()[0].watch(k)),
    ("participant discard", ("map", "set"), lambda c, k: c.transaction().begin()[0].discard(k)),
    ("participant add", ("set",), lambda c, k: c.transaction().begin()[0].add(k)),
    ("participant scan", ("sorted",), lambda c, k: c.transaction().begin()[0].scan(k)),
]

CONTAINERS = [("SortedMap", ("map", "sorted")), ("HashMap", ("map",)), ("SortedSet", ("set", "sorted")),
              ("HashSet", ("set",))]


def contents(c):
    """What a container shows: sorted ones walk, hashed ones answer for the
    sample key; the length catches anything else a failed call left."""
    sample = HOSTILE_KEYS[c.key_type][0]
    if type(c).__name__.startswith("Sorted"):
        return len(c), list(c.items()) if hasattr(c, "items") else list(c)
    return len(c), c.get(sample) if hasattr(c, "get") else sample in c


def filled(type_name, layout, **extra):
    c = make(type_name, key=layout, **extra)
    sample = HOSTILE_KEYS[layout][0]
    if type_name.endswith("Map"):
        c[sample] = "v"
    else:
        c.add(sample)
    return c


class Wrapped:
    """A container with its sample key at hand for the operations."""

    def __init__(self, c, sample):
        self.c, self.sample = c, sample

    def __getattr__(self, name):
        return getattr(self.c, name)

    def __setitem__(self, k, v):
        self.c[k] = v

    def __getitem__(self, k):
        return self.c[k]

    def __delitem__(self, k):
        del self.c[k]


def key_cases():
    for type_name, families in CONTAINERS:
        for op_id, op_families, op in KEY_OPERATIONS:
            if any(family in families for family in op_families):
                for layout in HOSTILE_KEYS:
                    yield pytest.param(type_name, layout, op_id, op, id=f"{type_name}-{op_id}-{layout}")


@pytest.mark.parametrize("type_name, layout, op_id, op", list(key_cases()))
def test_hostile_keys_raise_clearly_and_change_nothing(type_name, layout, op_id, op):
    c = filled(type_name, layout)
    before = contents(c)
    wrapped = Wrapped(c, HOSTILE_KEYS[layout][0])
    for key_id, key, (cls, text) in HOSTILE_KEYS[layout][1]:
        if key is None and op_id in BOUNDS:
            continue
        if cls is TypeError and op_id in FORGIVES_TYPE:
            assert op(wrapped, key) is None
            assert contents(c) == before, key_id
            continue
        with pytest.raises(cls) as raised:
            op(wrapped, key)
        assert type(raised.value) is cls, key_id
        if text is not None:
            assert str(raised.value) == text, key_id
        assert contents(c) == before, key_id
        # Membership (a participant's too) and a pop with a default answer
        # "absent" for a key of the wrong type or range; any other failure of
        # the conversion is raised.
        participant = c.transaction().begin()[0]
        lookups = [lambda: key in c, lambda: key in participant]
        if hasattr(c, "pop"):
            lookups.append(lambda: c.pop(key, "default"))
        for lookup, absent in zip(lookups, [False, False, "default"]):
            if cls in (TypeError, OverflowError):
                assert lookup() == absent, key_id
            else:
                with pytest.raises(cls):
                    lookup()
        assert contents(c) == before, key_id


@pytest.mark.parametrize("layout, key, stored_type", [("int", Subint(5), int), ("uint", Subint(2**64 - 1), int),
                                                      ("str", Substr("k"), str), ("bytes", Subbytes(b"k"), bytes)])
@pytest.mark.parametrize("type_name", ["SortedMap", "HashMap", "SortedSet", "HashSet"])
def test_subclass_keys_are_stored_as_their_base_type(type_name, layout, key, stored_type):
    c = make(type_name, key=layout)
    if type_name.endswith("Map"):
        c[key] = Subint(3)
        assert type(c[stored_type(key)]) is int and c[key] == 3
    else:
        c.add(key)
    assert stored_type(key) in c and key in c
    if type_name.startswith("Sorted"):
        (got,) = list(c)
        assert type(got) is stored_type and got == key


@pytest.mark.parametrize("value, cls, text", [
    (2**64, OverflowError, msg.VALUE_RANGE), (-2**63 - 1, OverflowError, msg.VALUE_RANGE),
    (10**100, OverflowError, msg.VALUE_RANGE), ([1], TypeError, msg.VALUE_UNSUPPORTED.format("list")),
    (None, TypeError, msg.VALUE_UNSUPPORTED.format("NoneType")),
    (EqHashRaiser(), TypeError, msg.VALUE_UNSUPPORTED.format("EqHashRaiser")),
    (bytearray(b"x"), TypeError, msg.VALUE_UNSUPPORTED.format("bytearray")),
    ("a\ud800", UnicodeEncodeError, None)])
@pytest.mark.parametrize("type_name", ["SortedMap", "HashMap"])
def test_hostile_scalar_values_raise_clearly_and_change_nothing(type_name, value, cls, text):
    c = filled(type_name, "int")
    before = contents(c)
    p = c.transaction().begin()[0]
    for call in (lambda: c.__setitem__(5, value), lambda: c.__setitem__(6, value), lambda: c.setdefault(6, value),
                 lambda: c.update({6: 1, 7: value}), lambda: p.__setitem__(6, value), lambda: p.update({6: value})):
        with pytest.raises(cls) as raised:
            call()
        if text is not None:
            assert str(raised.value) == text
        assert contents(c) == before
    assert p.get(6) is None


def test_subclass_and_raising_values_in_object_mode():
    c = make("SortedMap", value="object")
    odd = EqHashRaiser()
    c[1] = odd
    c[2] = Subint(7)
    c[3] = Substr("s")
    assert c[1] is odd and c.get(1) is odd and c.pop(1) is odd
    assert type(c[2]) is int and type(c[3]) is str  # scalars are copied in either mode
    c[1] = odd
    with pytest.raises(ZeroDivisionError):
        c == {1: 0, 2: 7, 3: "s"}  # comparing values calls the raising __eq__
    assert len(c) == 3 and c[1] is odd


class FailingMapping:
    """A mapping by duck typing whose items() or values fail."""

    def __init__(self, where):
        self.where = where

    def keys(self):
        return [1, 2]

    def items(self):
        if self.where == "items":
            raise ZeroDivisionError("items")
        return self

    def __iter__(self):
        yield (1, 10)
        if self.where == "midway":
            raise ZeroDivisionError("midway")
        yield (2, 20)


class KeysRaise(collections.abc.Mapping):
    """A registered mapping whose keys() and iteration raise."""

    def __getitem__(self, key):
        return 1

    def __iter__(self):
        raise ZeroDivisionError("iter")

    def __len__(self):
        return 1

    def keys(self):
        raise ZeroDivisionError("keys")


def failing_iterable(items, error=ZeroDivisionError):
    yield from items
    raise error("midway")


BATCH_CASES = [
    # id, family, argument factory, exception class, text (None: the argument's own exception)
    ("items() raises", "map", lambda: FailingMapping("items"), ZeroDivisionError, None),
    ("keys() and iteration raise", "map", KeysRaise, ZeroDivisionError, None),
    ("items fail midway", "map", lambda: FailingMapping("midway"), ZeroDivisionError, None),
    ("pairs fail midway", "map", lambda: failing_iterable([(1, 10), (2, 20)]), ZeroDivisionError, None),
    ("a pair of one", "map", lambda: [(1, 10), (2,)], ValueError, msg.MAP_UPDATE_NOT_PAIR.format(1)),
    ("a pair of three", "map", lambda: [(1, 10), (2, 3, 4)], ValueError, msg.MAP_UPDATE_NOT_PAIR.format(3)),
    ("a non-sequence element", "map", lambda: [(1, 10), 5], TypeError, msg.MAP_UPDATE_NOT_ITERABLE),
    ("a pair that fails as it unpacks", "map", lambda: [(1, 10), failing_iterable([2])], ZeroDivisionError, None),
    ("a bad value midway", "map", lambda: [(1, 10), (2, [])], TypeError, msg.VALUE_UNSUPPORTED.format("list")),
    ("a huge value midway", "map", lambda: [(1, 10), (2, 2**64)], OverflowError, msg.VALUE_RANGE),
    ("not iterable", "map", lambda: 5, TypeError, msg.MAP_UPDATE_NOT_ITERABLE),
    ("members fail midway", "set", lambda: failing_iterable([1, 2]), ZeroDivisionError, None),
    ("a bad member midway", "set", lambda: [1, 2, "x", 3], TypeError, msg.KEY_WRONG_TYPE.format("str", "int")),
    ("a huge member midway", "set", lambda: [1, 10**30], OverflowError, msg.KEY_SIGNED_RANGE),
    ("not iterable", "set", lambda: 5, TypeError, msg.SET_UPDATE_NOT_ITERABLE),
    ("another error raised inside", "set", lambda: failing_iterable([1], RuntimeError), RuntimeError, None),
]


@pytest.mark.parametrize("type_name, argument, cls, text", [
    pytest.param(type_name, *case[2:], id=f"{type_name}-{case[0]}") for case in BATCH_CASES
    for type_name in ("SortedMap", "HashMap", "SortedSet", "HashSet") if type_name.lower().endswith(case[1])])
def test_failing_batches_apply_nothing(type_name, argument, cls, text):
    for sharing in ("locked", "partitioned"):
        c = filled(type_name, "int", sharing=sharing)
        before = contents(c)
        with pytest.raises(cls) as raised:
            c.update(argument())
        if text is not None:
            assert str(raised.value) == text
        assert contents(c) == before
        for key in (1, 2):
            assert key not in c


def test_participant_update_refusals_leave_the_write_set_alone():
    c = filled("SortedMap", "int")
    (p,) = c.transaction().begin()
    p[7] = 7
    for argument, cls in [(FailingMapping("items"), ZeroDivisionError), (FailingMapping("midway"), ZeroDivisionError),
                          ({1: 1, "x": 2}, TypeError), ({1: [1]}, TypeError), (5, AttributeError)]:
        with pytest.raises(cls):
            p.update(argument)
        assert p.scan() == [(5, "v"), (7, 7)]


TRANSACTION_ARGUMENTS = [
    ((5,), TypeError, tmsg.NOT_A_CONTAINER.format("int")),
    ((Subint(1),), TypeError, tmsg.NOT_A_CONTAINER.format("Subint")),
    ((EqHashRaiser(),), TypeError, tmsg.NOT_A_CONTAINER.format("EqHashRaiser")),
    ((), TypeError, tmsg.NEEDS_STORE),
]


@pytest.mark.parametrize("arguments, cls, text", TRANSACTION_ARGUMENTS)
def test_transaction_refuses_hostile_arguments(arguments, cls, text):
    with pytest.raises(cls) as raised:
        tavrix.transaction(*arguments)
    assert str(raised.value) == text


CONSTRUCTION = [
    (dict(key=Substr("int")), None),  # a str subclass names a layout as well as a str
    (dict(key="int", isolation=Substr("snapshot")), None),
    (dict(key=EqHashRaiser()), TypeError),
    (dict(key="int", isolation=EqHashRaiser()), TypeError),
    (dict(key="int", sharing=b"locked"), TypeError),
    (dict(key="int" * 10_000), ValueError),
    (dict(key="int", isolation="snapshot\x00"), ValueError),
    (dict(key="int\ud800"), ValueError),
]


@pytest.mark.parametrize("arguments, cls", CONSTRUCTION)
def test_construction_with_hostile_arguments(arguments, cls):
    if cls is None:
        assert len(tavrix.SortedMap(**arguments)) == 0
        return
    with pytest.raises(cls):
        tavrix.SortedMap(**arguments)


# Values whose finaliser re-enters the container that is dropping them, one
# child interpreter for the whole table: a crash or a hang fails the test.
REENTRANT = r"""
import gc, tavrix

log = []
problems = []

class Reenter:
    def __init__(self, store):
        self.store = store
    def __del__(self):
        store = self.store
        try:
            log.append(len(store))
            store[999] = "from __del__"
            log.append(store.get(999))
            del store[999]
            if isinstance(store, tavrix.SortedMap):
                log.append(len(store.scan()))
                for _ in store:
                    pass
            with store.transaction() as (p,):
                p[998] = 1
            store.pop(998)
        except tavrix.TavrixError as error:
            log.append(type(error).__name__)
        except BaseException as error:  # a finaliser's error is only printed: keep it
            problems.append(repr(error))

PATHS = {
    "overwrite": lambda s: s.__setitem__(1, 0),
    "delete": lambda s: s.__delitem__(1),
    "pop": lambda s: s.pop(1),
    "update": lambda s: s.update({1: 0, 2: 0}),
    "failing update": lambda s: s.update([(1, 0), ("bad", 0)]),
    "clear": lambda s: s.clear(),
    "popmin": lambda s: s.popmin() if isinstance(s, tavrix.SortedMap) else s.pop(1),
    "window erase": lambda s: s.__delitem__(slice(None, 3)) if isinstance(s, tavrix.SortedMap) else s.pop(1),
    "transaction overwrite": lambda s: transact(s, lambda p: p.__setitem__(1, 0)),
    "transaction window erase": lambda s: transact(s, lambda p: p.__delitem__(slice(0, 5))
                                                   if isinstance(s, tavrix.SortedMap) else p.__delitem__(1)),
    "drop the store": None,
}

def transact(store, body):
    with store.transaction() as (p,):
        body(p)

for type_name in ("SortedMap", "HashMap"):
    for level in ("monotonic_atomic_view", "snapshot", "strict_serializable"):
        for sharing in ("locked", "partitioned"):
            for name, path in PATHS.items():
                store = getattr(tavrix, type_name)(key=int, value=object, isolation=level, sharing=sharing)
                store[1] = Reenter(store)
                store[2] = Reenter(store)
                try:
                    if path is None:
                        del store
                    else:
                        path(store)
                except TypeError:
                    pass  # the failing update's bad key
                gc.collect()
                if path is not None:
                    assert 999 not in store and 998 not in store, (type_name, level, sharing, name)
                    store.clear()
                    gc.collect()
                store = None
                gc.collect()
assert not problems, problems[:5]
print("ok", len(log))
"""


def test_finalisers_that_reenter_the_container_never_crash_or_hang():
    out = run_isolated(REENTRANT, timeout=120)
    assert out.startswith("ok ")


# Raising __eq__ and __hash__ reach the stores only through Python-side
# comparisons; these run in a child because a comparison that raised halfway
# through a walk is where a reference could be dropped twice.
COMPARISONS = r"""
import tavrix

class EqRaiser:
    def __eq__(self, other):
        raise ZeroDivisionError("eq")
    __hash__ = object.__hash__

class Key(int):
    def __eq__(self, other):
        raise ZeroDivisionError("eq")
    def __hash__(self):
        raise ZeroDivisionError("hash")

for sharing in ("locked", "partitioned"):
    a = tavrix.SortedMap(key=int, value=object, sharing=sharing)
    b = tavrix.SortedMap(key=int, value=object, sharing=sharing)
    for k in range(50):
        a[k] = EqRaiser()
        b[k] = EqRaiser()
    for other in (b, {k: 0 for k in range(50)}):
        try:
            a == other
        except ZeroDivisionError:
            pass
        else:
            raise AssertionError("comparison swallowed the error")
    assert len(a) == 50 and len(b) == 50
    s = tavrix.SortedSet(key=int, sharing=sharing)
    s.update(Key(k) for k in range(50))
    assert list(s) == list(range(50)) and all(type(k) is int for k in s)
    h = tavrix.HashSet(key=int, sharing=sharing)
    h.update([Key(1), Key(2)])
    assert Key(1) in h and len(h) == 2
    try:
        s <= {Key(1)}
    except ZeroDivisionError:
        pass
print("ok")
"""


def test_raising_eq_and_hash_never_crash():
    assert run_isolated(COMPARISONS, timeout=60).strip() == "ok"


# Keys chosen against a fixed hash: inverting the integer mix and the byte
# hash this module once used (a 64-bit finaliser, and the standard library's
# byte hash under its fixed seed) gives keys whose hashes all end in 32 zero
# bits, so under those hashes every key would want the same home slot and
# each insertion would walk all the keys before it. Under a secret hash they
# are keys like any other. Timed against ordinary keys of the same layout,
# interleaved, best of several runs, so that the comparison is of ratios.
CRAFTED_KEYS = """
import random, sys, time, tavrix

MASK = (1 << 64) - 1

def unshift(x, shift):  # x ^ (x >> shift) is its own inverse for shift >= 32
    return x ^ (x >> shift)

def divide(x, factor):
    return x * pow(factor, -1, 1 << 64) & MASK

def int_against_the_finaliser(target):
    x = unshift(divide(unshift(target, 33), 0xc4ceb9fe1a85ec53), 33)
    x = unshift(divide(x, 0xff51afd7ed558ccd), 33)
    return x - (1 << 64) if x >> 63 else x

MUL = 0xc6a4a7935bd1e995

def bytes_against_the_seeded_hash(target):
    # One eight-byte block under the seed 0xc70f6907.
    start = 0xc70f6907 ^ (8 * MUL & MASK)
    block = divide(unshift(divide(unshift(target, 47), MUL), 47), MUL) ^ start
    return divide(unshift(divide(block, MUL), 47), MUL).to_bytes(8, "little")

CRAFT = {"int": int_against_the_finaliser, "bytes": bytes_against_the_seeded_hash}
ORDINARY = {"int": lambda: random.getrandbits(63), "bytes": lambda: random.randbytes(8)}

layout, count = sys.argv[1], 30_000
crafted = [CRAFT[layout](i << 32) for i in range(1, count + 1)]
ordinary = [ORDINARY[layout]() for _ in range(count)]
assert len(set(crafted)) == count

def insert(keys):
    store = tavrix.HashMap(key=layout)
    start = time.perf_counter()
    for key in keys:
        store[key] = 1
    return time.perf_counter() - start

best = {"crafted": float("inf"), "ordinary": float("inf")}
for _ in range(7):
    best["crafted"] = min(best["crafted"], insert(crafted))
    best["ordinary"] = min(best["ordinary"], insert(ordinary))
print(best["crafted"] / best["ordinary"])
"""


@pytest.mark.parametrize("layout", ["int", "bytes"])
def test_keys_crafted_against_a_fixed_hash_insert_like_ordinary_ones(layout):
    code = f"import sys; sys.argv[1:] = [{layout!r}]\n" + CRAFTED_KEYS
    ratio = float(run_isolated(code, timeout=180))
    # Colliding keys take over a hundred times as long.
    assert ratio < 2, ratio


# Which keys share a partition with key 0, seen from outside: a monotonic
# watch of an absent key refuses once a key of its own partition is removed.
# Printed by the main interpreter and by a sub-interpreter of the same process.
PARTITION_NEIGHBOURS = """
import _interpreters

NEIGHBOURS = '''
import tavrix
found = []
for key in range(1, 201):
    store = tavrix.HashMap(key=int, sharing="partitioned")
    transaction = store.transaction()
    (view,) = transaction.begin()
    view.watch(0)
    store[key] = 1
    del store[key]
    try:
        transaction.stage()
    except tavrix.ReadConflictError:
        found.append(key)
'''

namespace = {}
exec(NEIGHBOURS, namespace)
print(namespace["found"])
interp = _interpreters.create("isolated")
try:
    failure = _interpreters.run_string(interp, NEIGHBOURS + "print(found)")
    assert failure is None, failure
finally:
    _interpreters.destroy(interp)
"""


def test_key_hashes_differ_between_processes_and_agree_within_one():
    pytest.importorskip("_interpreters")
    runs = [run_isolated(PARTITION_NEIGHBOURS, timeout=60).splitlines() for _ in range(2)]
    for main, sub in runs:
        assert main == sub
    # With 200 keys spread over 16 partitions, two independent secrets pick
    # the same neighbours about once in 10^11 runs.
    assert runs[0][0] != runs[1][0]
