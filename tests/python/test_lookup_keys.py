"""Lookups borrow the bytes of str and bytes keys instead of copying them;
writes own theirs. These tests make every key a fresh object that dies right
after its call, so a store that kept a borrowed key would compare against
freed memory, and check the read paths refuse non-keys as the writes do, and
that the lookups which may answer "absent" do so only for a key of the wrong
type or range."""

import gc

import pytest

import messages as msg
from container_support import LAYOUTS, LEVELS, MAP_TYPES, SHARINGS, TYPES, make, run_isolated


class Text(str):
    pass


class Blob(bytes):
    pass


def fresh(layout, i):
    """A key object made at run time (never interned or cached), equal for equal i."""
    if layout == "str":
        return "".join(["k\u00e9y-", str(i), "-" * (i % 7)])
    if layout == "bytes":
        return b"".join([b"k\xffey-", str(i).encode(), b"\x00" * (i % 5)])
    return i * 0x9E3779B97F4A7C15 % 2**62


def write(store, key, value):
    if hasattr(store, "add"):
        store.add(key)
    else:
        store[key] = value


@pytest.mark.parametrize("sharing", SHARINGS)
@pytest.mark.parametrize("level", LEVELS)
@pytest.mark.parametrize("layout", ["str", "bytes"])
@pytest.mark.parametrize("type_name", TYPES)
def test_keys_outlive_the_objects_they_came_from(type_name, layout, level, sharing):
    store = make(type_name, key=layout, isolation=level, sharing=sharing)
    count = 300
    for i in range(count):
        write(store, fresh(layout, i), i)
    gc.collect()
    for i in range(count):
        assert fresh(layout, i) in store
        if type_name in MAP_TYPES:
            assert store[fresh(layout, i)] == i
            assert store.get(fresh(layout, i)) == i
    assert fresh(layout, count) not in store
    for i in range(0, count, 2):
        if type_name in MAP_TYPES:
            assert store.pop(fresh(layout, i)) == i
        else:
            store.remove(fresh(layout, i))
    for i in range(1, count, 4):
        if type_name in MAP_TYPES:
            del store[fresh(layout, i)]
        else:
            store.discard(fresh(layout, i))
    gc.collect()
    kept = [i for i in range(count) if i % 2 and i % 4 != 1]
    assert len(store) == len(kept)
    assert [fresh(layout, i) in store for i in range(count)] == [i in kept for i in range(count)]


@pytest.mark.parametrize("type_name", TYPES)
def test_subclass_keys_find_what_exact_keys_wrote(type_name):
    for layout, subclass in (("str", Text), ("bytes", Blob)):
        store = make(type_name, key=layout)
        write(store, fresh(layout, 1), 1)
        assert subclass(fresh(layout, 1)) in store
        assert subclass(fresh(layout, 2)) not in store
        if type_name in MAP_TYPES:
            assert store[subclass(fresh(layout, 1))] == 1


READ_REFUSALS = [
    # layout, key, exception, message
    ("int", True, TypeError, msg.KEY_ONLY_VALUE.format("bool", "int")),
    ("str", 1.5, TypeError, msg.KEY_ONLY_VALUE.format("float", "str")),
    ("bytes", "x", TypeError, msg.KEY_WRONG_TYPE.format("str", "bytes")),
    ("str", b"x", TypeError, msg.KEY_WRONG_TYPE.format("bytes", "str")),
    ("uint", -1, OverflowError, msg.KEY_UNSIGNED_RANGE),
    ("int", 2**63, OverflowError, msg.KEY_SIGNED_RANGE),
    ("str", "\ud800", UnicodeEncodeError, None),
]


@pytest.mark.parametrize("layout, key, exception, message", READ_REFUSALS)
@pytest.mark.parametrize("type_name", TYPES)
def test_read_paths_refuse_what_writes_refuse(type_name, layout, key, exception, message):
    store = make(type_name, key=layout)
    write(store, fresh(layout, 0), 0)
    if type_name in MAP_TYPES:
        reads = [lambda: store[key], lambda: store.get(key), lambda: store.pop(key), lambda: store.__delitem__(key)]
    else:
        reads = [lambda: store.remove(key)]
        if exception is not TypeError:  # discard forgives only a key of the wrong type
            reads.append(lambda: store.discard(key))
    for read in reads:
        with pytest.raises(exception) as raised:
            read()
        if message is not None:
            assert str(raised.value) == message
    assert len(store) == 1


# The lookups that may answer "absent" share one rule for a key that does not
# convert: only a key of the wrong type or range is absent; any other failure
# of the conversion is raised.
ABSENT_LOOKUPS = {
    "in": lambda store, view, key: key in store,
    "participant in": lambda store, view, key: key in view,
    "pop with a default": lambda store, view, key: store.pop(key, "absent"),
}


@pytest.mark.parametrize("layout, key, exception, message", READ_REFUSALS)
@pytest.mark.parametrize("lookup", sorted(ABSENT_LOOKUPS))
def test_lookups_answer_absent_only_for_keys_of_the_wrong_type_or_range(lookup, layout, key, exception, message):
    store = make("SortedMap", key=layout)
    write(store, fresh(layout, 0), 0)
    view = store.transaction().begin()[0]
    if exception in (TypeError, OverflowError):
        assert ABSENT_LOOKUPS[lookup](store, view, key) in (False, "absent")
    else:
        with pytest.raises(exception):
            ABSENT_LOOKUPS[lookup](store, view, key)
    assert len(store) == 1


# A present key whose conversion runs out of memory raises MemoryError and is
# never answered as absent: each lookup is tried with every interpreter
# allocation from the n-th on failing, for n = 0, 1, ... until it answers.
PRESENT_UNDER_MEMORY_PRESSURE = """
import _testcapi, tavrix

def fresh():  # not ASCII: its UTF-8 form is made, and allocated, on demand
    return "".join(["k\\u00e9", "y"])

for type_name in ("SortedMap", "HashMap", "SortedSet", "HashSet"):
    for sharing in ("locked", "partitioned"):
        store = getattr(tavrix, type_name)(key=str, sharing=sharing)
        view = store.transaction().begin()[0]
        lookups = {{"in": lambda k: k in store, "participant in": lambda k: k in view}}
        if hasattr(store, "pop"):  # last: it takes the key away
            lookups["pop with a default"] = lambda k: store.pop(k, "absent") == "value"
        for name, lookup in lookups.items():
            if hasattr(store, "add"):
                store.add(fresh())
            else:
                store[fresh()] = "value"
            for n in range(1000):
                key = fresh()
                _testcapi.set_nomemory(n, 0)
                try:
                    found = lookup(key)
                except MemoryError:
                    _testcapi.remove_mem_hooks()
                    continue
                _testcapi.remove_mem_hooks()
                break
            assert found is True and n > 0, (type_name, sharing, name, n)
print("ok")
"""


def test_a_present_key_is_never_absent_for_lack_of_memory():
    assert run_isolated(PRESENT_UNDER_MEMORY_PRESSURE.format(), timeout=120).strip() == "ok"


@pytest.mark.parametrize("layout", LAYOUTS)
def test_transaction_reads_borrow_too(layout):
    store = make("HashMap", key=layout, isolation="serializable")
    for i in range(50):
        store[fresh(layout, i)] = i
    t = store.transaction()
    (view,) = t.begin()
    for i in range(50):
        assert view[fresh(layout, i)] == i
        assert fresh(layout, i) in view
    assert fresh(layout, 50) not in view
    view[fresh(layout, 50)] = 50
    t.stage()
    t.commit()
    gc.collect()
    assert store[fresh(layout, 50)] == 50
    assert len(store) == 51
