"""In-order walks of the sorted kinds: iteration order per key layout, the
cursor under writes made between its steps, several threads on one cursor,
the sorted map's views, the capped representation, scan with its argument
rules, popmin, the sorted set's slice deletion and map equality."""

import collections
import gc

import pytest

import tavrix
from container_support import LEVELS, SANITIZED, SHARINGS, make, run_deep, run_isolated
import messages
import ordered_messages as msg

SORTED_TYPES = ("SortedMap", "SortedSet")

# Keys given out of order; the expected order is Python's own: integers by
# value (so unsigned keys above 2^63 sort last), text by code point, which is
# its UTF-8 byte order (not UTF-16's, where a surrogate pair sorts below
# U+FFFF), bytes bytewise with a shorter prefix first.
LAYOUT_KEYS = {
    "int": [3, -2**63, 2**63 - 1, -1, 0, 1],
    "uint": [2**63, 5, 2**64 - 1, 0, 2**63 - 1, 2**63 + 1],
    "str": ["z", "\U0001f600", "\uffff", "é", "", "a", "ab", "B"],
    "bytes": [b"\xff", b"a", b"", b"\x00", b"ab", b"\x7f", b"\x80"],
}


def filled(type_name, keys, **options):
    store = make(type_name, **options)
    for key in keys:
        if type_name == "SortedMap":
            store[key] = key
        else:
            store.add(key)
    return store


@pytest.mark.parametrize("type_name", SORTED_TYPES)
@pytest.mark.parametrize("layout", sorted(LAYOUT_KEYS))
def test_iteration_follows_the_layouts_order_under_both_sharings(type_name, layout):
    keys = LAYOUT_KEYS[layout]
    walked = {sharing: list(filled(type_name, keys, key=layout, sharing=sharing)) for sharing in SHARINGS}
    assert walked["locked"] == sorted(keys)
    assert walked["partitioned"] == walked["locked"]


@pytest.mark.parametrize("level", LEVELS)
@pytest.mark.parametrize("sharing", SHARINGS)
def test_map_walks_hand_out_keys_values_and_pairs_in_key_order(level, sharing):
    keys = list(range(200, 0, -7))
    store = make("SortedMap", isolation=level, sharing=sharing)
    store.update((key, -key) for key in keys)
    ordered = sorted(keys)
    assert list(store) == ordered
    assert list(store.keys()) == ordered
    assert list(store.values()) == [-key for key in ordered]
    assert list(store.items()) == [(key, -key) for key in ordered]


def test_object_mode_walks_hand_out_the_objects_stored():
    held = [object() for _ in range(3)]
    store = make("SortedMap", value=object)
    for key, value in enumerate(held):
        store[key] = value
    assert all(a is b for a, b in zip(store.values(), held))
    assert [value for _, value in store.items()] == held


def test_iterating_an_empty_store_ends_at_once_and_stays_ended():
    for type_name in SORTED_TYPES:
        cursor = iter(make(type_name))
        assert list(cursor) == []
        assert next(cursor, "end") == "end"


def test_the_cursor_and_views_are_hidden_types():
    store = make("SortedMap")
    names = {type(iter(store)).__name__, type(store.keys()).__name__, type(store.values()).__name__,
             type(store.items()).__name__}
    assert names == {"_Cursor", "KeysView", "ValuesView", "ItemsView"}
    for name in names:
        assert not hasattr(tavrix, name)
    assert type(iter(store)).__doc__ == msg.CURSOR_DOC
    assert type(store.keys()).__doc__ == msg.VIEW_DOC
    assert type(store.keys()).mapping.__doc__ == msg.VIEW_MAPPING_DOC
    for made in (iter(store), store.keys(), store.items()):
        with pytest.raises(TypeError):
            type(made)()
    assert iter(iter(store)) is not None


def test_hashed_kinds_and_sets_have_no_walks_they_cannot_offer():
    for type_name in ("HashMap", "HashSet"):
        store = make(type_name)
        with pytest.raises(TypeError):
            iter(store)
        for name in ("keys", "values", "items", "scan", "popmin"):
            assert not hasattr(store, name)
    for name in ("keys", "values", "items"):
        assert not hasattr(make("SortedSet"), name)


# --- A cursor is not a snapshot -------------------------------------------------
#
# Each case: the keys before the cursor is made, how many steps are taken
# first, the writes made then, and what the rest of the walk yields, for a
# locked and for a partitioned store: the same, since a partitioned walk reads
# a partition again whenever it was written, even one whose keys it had all
# handed out.

def insert(*keys):
    return lambda store: [store.add(key) if isinstance(store, tavrix.SortedSet) else store.__setitem__(key, key)
                          for key in keys]


def erase(*keys):
    return lambda store: [store.remove(key) if isinstance(store, tavrix.SortedSet) else store.__delitem__(key)
                          for key in keys]


def erase_window(start, stop):
    def run(store):
        del store[start:stop]
    return run


def pop_smallest(store):
    store.popmin()


BASE = [10, 20, 30, 40, 50]
CURSOR_CASES = [
    # name, keys, steps first, writes, rest (locked), rest (partitioned)
    ("insert ahead", BASE, 2, insert(35, 60), [30, 35, 40, 50, 60], [30, 35, 40, 50, 60]),
    ("insert behind", BASE, 2, insert(5, 15), [30, 40, 50], [30, 40, 50]),
    ("insert at the last yielded key", BASE, 2, insert(20), [30, 40, 50], [30, 40, 50]),
    ("erase ahead", BASE, 2, erase(30, 50), [40], [40]),
    ("erase behind", BASE, 2, erase(10), [30, 40, 50], [30, 40, 50]),
    ("erase then reinsert ahead", BASE, 1, lambda s: (erase(30)(s), insert(30)(s)), [20, 30, 40, 50],
     [20, 30, 40, 50]),
    ("window erase ahead", BASE, 1, erase_window(20, 50), [50], [50]),
    ("pop before the first step", BASE, 0, pop_smallest, [20, 30, 40, 50], [20, 30, 40, 50]),
    ("pops reaching past the position", BASE, 1, lambda s: [s.popmin() for _ in range(3)], [40, 50], [40, 50]),
    ("insert above the largest once it was yielded", BASE, 5, insert(60), [60], [60]),
    ("insert into a store found empty", [], 0, insert(1, 2), [1, 2], [1, 2]),
    ("clear between steps", BASE, 2, lambda s: s.clear(), [], []),
]


@pytest.mark.parametrize("type_name", SORTED_TYPES)
@pytest.mark.parametrize("level", ["monotonic_atomic_view", "snapshot"])
@pytest.mark.parametrize("sharing", SHARINGS)
@pytest.mark.parametrize("case", CURSOR_CASES, ids=[case[0] for case in CURSOR_CASES])
def test_a_cursor_reads_the_store_as_it_is_at_each_step(type_name, level, sharing, case):
    _, keys, steps, writes, rest_locked, rest_partitioned = case
    store = filled(type_name, keys, isolation=level, sharing=sharing)
    cursor = iter(store)
    assert [next(cursor) for _ in range(steps)] == keys[:steps]
    writes(store)
    assert list(cursor) == (rest_locked if sharing == "locked" else rest_partitioned)


@pytest.mark.parametrize("sharing", SHARINGS)
def test_an_exhausted_cursor_stays_exhausted(sharing):
    store = filled("SortedMap", BASE, sharing=sharing)
    cursor = iter(store)
    assert list(cursor) == BASE
    store[60] = 60
    store[5] = 5
    assert next(cursor, "end") == "end"
    assert list(cursor) == []


@pytest.mark.parametrize("sharing", SHARINGS)
def test_items_show_a_value_written_between_steps(sharing):
    store = filled("SortedMap", BASE, sharing=sharing)
    cursor = iter(store.items())
    assert next(cursor) == (10, 10)
    store[20] = "new"
    assert next(cursor) == (20, "new")


def test_a_cursor_keeps_its_store_alive():
    store = filled("SortedSet", BASE)
    cursor = iter(store)
    next(cursor)
    del store
    gc.collect()
    assert list(cursor) == BASE[1:]


DRAIN_TOGETHER = """
import sys, threading, tavrix
type_name, sharing, value = {kind!r}
count = 20000
store = getattr(tavrix, type_name)(key=int, sharing=sharing, **({{"value": value}} if value else {{}}))
if type_name == "SortedMap":
    store.update((k, k) for k in range(count))
else:
    store.update(range(count))
cursor = iter(store)
got = [[] for _ in range(4)]
start = threading.Barrier(4)
def drain(mine):
    start.wait()
    for key in cursor:
        mine.append(key)
threads = [threading.Thread(target=drain, args=(got[i],)) for i in range(4)]
sys.setswitchinterval(1e-5)
for t in threads: t.start()
for t in threads: t.join()
everything = sorted(k for part in got for k in part)
assert everything == list(range(count)), (len(everything), len(set(everything)))
for part in got:
    assert part == sorted(part)
assert next(cursor, "end") == "end"
print("ok", sum(1 for part in got if part))
"""


@pytest.mark.parametrize("kind", [("SortedSet", "locked", None), ("SortedSet", "partitioned", None),
                                  ("SortedMap", "locked", None), ("SortedMap", "partitioned", "object")])
def test_threads_draining_one_cursor_get_every_key_exactly_once(kind):
    assert run_isolated(DRAIN_TOGETHER.format(kind=kind), timeout=120).startswith("ok")


# --- Views ------------------------------------------------------------------------

def test_views_report_the_current_length_and_their_map():
    store = make("SortedMap")
    views = (store.keys(), store.values(), store.items())
    assert [len(view) for view in views] == [0, 0, 0]
    store.update((key, key) for key in range(7))
    assert [len(view) for view in views] == [7, 7, 7]
    del store[2:5]
    assert [len(view) for view in views] == [4, 4, 4]
    assert all(view.mapping is store for view in views)
    with pytest.raises(AttributeError):
        views[0].mapping = store


def test_each_iteration_of_a_view_is_a_fresh_cursor_from_the_smallest_key():
    store = filled("SortedMap", BASE)
    keys = store.keys()
    first, second = iter(keys), iter(keys)
    assert first is not second
    assert next(first) == 10 and next(first) == 20
    assert next(second) == 10
    assert list(keys) == BASE and list(keys) == BASE


def test_view_membership_walks_the_view():
    store = filled("SortedMap", BASE)
    assert 30 in store.keys() and 31 not in store.keys()
    assert 40 in store.values() and "x" not in store.values()
    assert (20, 20) in store.items() and (20, 21) not in store.items()


def test_a_view_keeps_its_map_alive():
    keys = make("SortedMap").keys()
    gc.collect()
    assert len(keys) == 0 and list(keys) == []
    assert keys.mapping.key_type == "int"


def test_method_docstrings():
    assert tavrix.SortedMap.keys.__doc__ == msg.KEYS_DOC
    assert tavrix.SortedMap.values.__doc__ == msg.VALUES_DOC
    assert tavrix.SortedMap.items.__doc__ == msg.ITEMS_DOC
    assert tavrix.SortedMap.popmin.__doc__ == msg.MAP_POPMIN_DOC
    assert tavrix.SortedSet.popmin.__doc__ == msg.SET_POPMIN_DOC
    assert tavrix.SortedMap.scan.__doc__ == msg.MAP_SCAN_DOC
    assert tavrix.SortedSet.scan.__doc__ == msg.SET_SCAN_DOC


# --- Representation ------------------------------------------------------------------

@pytest.mark.parametrize("count", [0, 1, msg.REPR_CAP, 100])
@pytest.mark.parametrize("type_name", SORTED_TYPES)
def test_repr_shows_at_most_the_cap_and_counts_the_rest(type_name, count):
    store = filled(type_name, range(1, count + 1))
    shown = range(1, min(count, msg.REPR_CAP) + 1)
    body = ", ".join(f"{k}: {k}" if type_name == "SortedMap" else f"{k}" for k in shown)
    if count > msg.REPR_CAP:
        expected = msg.REPR_CAPPED.format(type_name, "int", body, count - msg.REPR_CAP)
    else:
        expected = msg.REPR.format(type_name, "int", body)
    assert repr(store) == expected


def test_repr_shows_keys_and_values_by_their_own_repr():
    texts = filled("SortedSet", ["b", "a"], key="str")
    assert repr(texts) == msg.REPR.format("SortedSet", "str", "'a', 'b'")
    store = make("SortedMap", key="bytes", value=object)
    store[b"k"] = [1, "x"]
    assert repr(store) == msg.REPR.format("SortedMap", "bytes", "b'k': [1, 'x']")


def test_repr_of_a_value_that_refuses_to_show_raises_its_error():
    class Refuses:
        def __repr__(self):
            raise ZeroDivisionError
    store = make("SortedMap", value=object)
    store[1] = Refuses()
    with pytest.raises(ZeroDivisionError):
        repr(store)


# --- scan -----------------------------------------------------------------------------

def five():
    store = make("SortedMap")
    store.update((key, key * 10) for key in range(1, 6))
    return store


SCAN_WINDOWS = [
    # args, keywords, expected keys
    ((2, 4), {}, [2, 3]),
    ((), {"start": 4}, [4, 5]),
    ((), {"stop": 2}, [1]),
    ((None, None), {"limit": 2}, [1, 2]),
    ((), {"limit": 0}, []),
    ((), {"limit": 1}, [1]),
    ((), {"limit": 5}, [1, 2, 3, 4, 5]),
    ((), {"limit": 99}, [1, 2, 3, 4, 5]),
    ((), {"limit": None}, [1, 2, 3, 4, 5]),
    ((2,), {"stop": 5, "limit": 2}, [2, 3]),
    ((0, 100), {}, [1, 2, 3, 4, 5]),
    ((3, 3), {}, []),
    ((4, 2), {}, []),
    ((-10, 0), {}, []),
]


@pytest.mark.parametrize("args, keywords, expected", SCAN_WINDOWS)
def test_scan_windows(args, keywords, expected):
    store = five()
    assert store.scan(*args, **keywords) == [(key, key * 10) for key in expected]
    members = filled("SortedSet", range(1, 6))
    assert members.scan(*args, **keywords) == expected


SCAN_REFUSALS = [
    # args, keywords, exception, message (None: the interpreter's own)
    ((1, 2, 3), {}, TypeError, msg.SCAN_POSITIONAL.format("scan")),
    ((2,), {"start": 3}, TypeError, msg.SCAN_MULTIPLE.format("scan", "start")),
    ((None,), {"start": 3}, TypeError, msg.SCAN_MULTIPLE.format("scan", "start")),
    ((1, None), {"stop": 3}, TypeError, msg.SCAN_MULTIPLE.format("scan", "stop")),
    ((), {"bound": 1}, TypeError, msg.SCAN_UNEXPECTED.format("scan", "bound")),
    ((), {"limit": -1}, ValueError, msg.LIMIT_NEGATIVE),
    ((), {"limit": 2**100}, OverflowError, None),
    ((), {"limit": 1.5}, TypeError, None),
    ((), {"limit": "3"}, TypeError, None),
    # The arguments are parsed before any bound is converted.
    (("x",), {"limit": -1}, ValueError, msg.LIMIT_NEGATIVE),
    (("x",), {"bound": 1}, TypeError, msg.SCAN_UNEXPECTED.format("scan", "bound")),
    (("x",), {}, TypeError, messages.KEY_WRONG_TYPE.format("str", "int")),
    ((1, 2**63), {}, OverflowError, messages.KEY_SIGNED_RANGE),
    ((True,), {}, TypeError, messages.KEY_ONLY_VALUE.format("bool", "int")),
]


@pytest.mark.parametrize("type_name", SORTED_TYPES)
@pytest.mark.parametrize("args, keywords, error, message", SCAN_REFUSALS)
def test_scan_refusals(type_name, args, keywords, error, message):
    store = filled(type_name, range(1, 6))
    with pytest.raises(error) as raised:
        store.scan(*args, **keywords)
    if message is not None:
        assert str(raised.value) == message
    assert list(store) == [1, 2, 3, 4, 5]


def test_scan_accepts_index_like_limits_and_text_bounds():
    class Three:
        def __index__(self):
            return 3
    assert filled("SortedSet", range(10)).scan(limit=Three()) == [0, 1, 2]
    words = filled("SortedSet", ["apple", "banana", "cherry", "date"], key="str")
    assert words.scan("b", "d") == ["banana", "cherry"]


# --- popmin ---------------------------------------------------------------------------

@pytest.mark.parametrize("level", LEVELS)
@pytest.mark.parametrize("sharing", SHARINGS)
def test_popmin_drains_ascending_then_reports_an_empty_store(level, sharing):
    keys = [7, 3, 2**40, -5, 0]
    store = filled("SortedMap", keys, isolation=level, sharing=sharing)
    assert [store.popmin() for _ in keys] == [(key, key) for key in sorted(keys)]
    with pytest.raises(KeyError) as raised:
        store.popmin()
    assert raised.value.args == (msg.POPMIN_MAP_EMPTY,)
    members = filled("SortedSet", keys, isolation=level, sharing=sharing)
    assert [members.popmin() for _ in keys] == sorted(keys)
    with pytest.raises(KeyError) as raised:
        members.popmin()
    assert raised.value.args == (msg.POPMIN_SET_EMPTY,)
    assert len(store) == 0 and len(members) == 0


def test_popmin_of_an_object_map_hands_back_the_object_itself():
    held = object()
    store = make("SortedMap", value=object)
    store[1] = held
    key, value = store.popmin()
    assert key == 1 and value is held


# --- Slice deletion of sets ---------------------------------------------------------------

@pytest.mark.parametrize("sharing", SHARINGS)
def test_set_slice_deletion_erases_the_half_open_window(sharing):
    members = filled("SortedSet", range(10), sharing=sharing)
    del members[2:4]
    assert list(members) == [0, 1, 4, 5, 6, 7, 8, 9]
    del members[8:]
    del members[:1]
    assert list(members) == [1, 4, 5, 6, 7]
    del members[100:200]
    assert list(members) == [1, 4, 5, 6, 7]
    del members[:]
    assert list(members) == []


SET_SUBSCRIPT_REFUSALS = [
    ("del members[3]", TypeError, msg.SET_SUBSCRIPT),
    ("members[3] = 1", TypeError, msg.SET_SUBSCRIPT),
    ("members[1:2] = []", TypeError, messages.SLICE_ASSIGN),
    ("del members[::2]", ValueError, messages.SLICE_STEP),
    ("del members['a':]", TypeError, messages.KEY_WRONG_TYPE.format("str", "int")),
    ("members[1:2]", TypeError, None),
]


@pytest.mark.parametrize("statement, error, message", SET_SUBSCRIPT_REFUSALS)
def test_set_subscript_refusals(statement, error, message):
    members = filled("SortedSet", range(5))
    with pytest.raises(error) as raised:
        exec(statement, {"members": members})
    if message is not None:
        assert str(raised.value) == message
    assert list(members) == [0, 1, 2, 3, 4]


# --- Map equality -----------------------------------------------------------------------

class LyingDict(dict):
    def __getitem__(self, key):
        return "lie"

    def __missing__(self, key):
        return "lie"


def sorted_map(entries, key="int", **options):
    store = make("SortedMap", key=key, **options)
    for k, v in entries.items():
        store[k] = v
    return store


EQUALITY_CASES = [
    # name, map entries, other (a callable building it), equal
    ("same dict", {1: 1, 2: "b"}, lambda: {2: "b", 1: 1}, True),
    ("equal values of other types", {1: 1}, lambda: {1: 1.0}, True),
    ("dict missing a key", {1: 1, 2: 2}, lambda: {1: 1}, False),
    ("dict with one key more", {1: 1}, lambda: {1: 1, 2: 2}, False),
    ("dict with another key", {1: 1}, lambda: {2: 1}, False),
    ("dict with another value", {1: 1}, lambda: {1: 2}, False),
    ("dict with keys of another type", {1: 1}, lambda: {"1": 1}, False),
    ("empty and empty", {}, dict, True),
    ("dict subclass read by its own storage", {1: 1}, lambda: LyingDict({1: 1}), True),
    ("dict subclass differing in storage", {1: 1}, lambda: LyingDict({1: 2}), False),
    ("sorted map of the same entries", {1: 1, 2: 2}, lambda: sorted_map({2: 2, 1: 1}), True),
    ("partitioned snapshot map", {1: 1, 2: 2},
     lambda: sorted_map({1: 1, 2: 2}, isolation="snapshot", sharing="partitioned"), True),
    ("sorted map with another value", {1: 1}, lambda: sorted_map({1: 2}), False),
    ("sorted map with another key", {1: 1}, lambda: sorted_map({2: 1}), False),
    ("empty maps of different layouts", {}, lambda: sorted_map({}, key="str"), True),
    ("non-empty maps of different layouts", {1: 1}, lambda: sorted_map({"1": 1}, key="str"), False),
    ("same keys, signed and unsigned layouts", {1: 1}, lambda: sorted_map({1: 1}, key="uint"), False),
    ("hash map of the same entries", {1: 1}, lambda: (lambda h: (h.__setitem__(1, 1), h)[1])(make("HashMap")),
     False),
    ("a list", {}, list, False),
]


@pytest.mark.parametrize("name, entries, other, equal", EQUALITY_CASES, ids=[case[0] for case in EQUALITY_CASES])
def test_map_equality(name, entries, other, equal):
    mine, theirs = sorted_map(entries), other()
    assert (mine == theirs) is equal
    assert (mine != theirs) is (not equal)
    assert (theirs == mine) is equal


def test_a_map_equals_itself_and_refuses_ordering():
    store = sorted_map({1: 1})
    assert store == store
    with pytest.raises(TypeError):
        store < {}
    with pytest.raises(TypeError):
        store >= store


def test_a_value_whose_equality_raises_makes_the_comparison_raise():
    class Raises:
        def __eq__(self, other):
            raise ZeroDivisionError
        __hash__ = None
    store = sorted_map({1: Raises()}, value=object)
    with pytest.raises(ZeroDivisionError):
        store == {1: 2}
    with pytest.raises(ZeroDivisionError):
        store == sorted_map({1: 2})
    assert list(store) == [1]


def test_equality_compares_object_values_by_identity_first():
    nan = float("nan")
    held = [nan]
    store = sorted_map({1: held}, value=object)
    assert store == {1: held}
    assert store != {1: [float("nan")]}


def test_walks_return_references_to_baseline():
    import sys
    held = object()
    store = make("SortedMap", value=object)
    store.update((k, held) for k in range(100))
    before = sys.getrefcount(held)
    for _ in range(3):
        list(store.values())
        list(store.items())
        store.scan(10, 20)
        repr(store)
        assert store == {k: held for k in range(100)}
    assert sys.getrefcount(held) == before
    counts = collections.Counter(type(v) for v in store.values())
    assert counts == {object: 100}


MAP_SELF_UNDER_A_WRITER = """
import sys, threading, tavrix
m = tavrix.SortedMap(key=int, sharing={sharing!r})
m.update((k, k) for k in range(1000))
stop = threading.Event()
def writer():
    k = 0
    while not stop.is_set():
        k = (k + 7919) % 100000
        m[1000 + k] = k
        m.pop(1000 + (k * 31) % 100000, None)
w = threading.Thread(target=writer)
sys.setswitchinterval(1e-5)
w.start()
try:
    for _ in range(2000):
        assert m == m and not (m != m)
finally:
    stop.set()
    w.join()
print("ok")
"""


@pytest.mark.parametrize("sharing", SHARINGS)
def test_a_map_equals_itself_under_a_writer(sharing):
    assert run_isolated(MAP_SELF_UNDER_A_WRITER.format(sharing=sharing), timeout=60).strip() == "ok"


# Maps holding maps: each case runs in its own interpreter, where running out
# of stack is a crash rather than a failed assertion.
NESTED_MAPS = """
import threading, tavrix
REPR, RECURSIVE = {texts!r}

def chain(depth, leaf=None):
    made = leaf
    for _ in range(depth):
        outer = tavrix.SortedMap(key=int, value=object)
        outer[0] = made
        made = outer
    return made

def dict_chain(depth, leaf=None):
    made = leaf
    for _ in range(depth):
        made = {{0: made}}
    return made

def outcome(call):
    try:
        return call()
    except RecursionError:
        return RecursionError

case = {case!r}
if case == "a pair holding each other":
    a, b = tavrix.SortedMap(key=int, value=object), tavrix.SortedMap(key=int, value=object)
    a[1] = b
    b[1] = a
    assert outcome(lambda: a == b) is RecursionError
    assert outcome(lambda: a != b) is RecursionError
    recurs = RECURSIVE.format("SortedMap")
    inner = REPR.format("SortedMap", "int", "1: " + recurs)
    assert repr(a) == REPR.format("SortedMap", "int", "1: " + inner)
    a[2] = a
    assert a == a
    assert repr(a) == REPR.format("SortedMap", "int", "1: " + inner + ", 2: " + recurs)
elif case == "chains of 10**5":
    a, b = chain(10**5), chain(10**5)
    for call in (lambda: a == b, lambda: a != b, lambda: a == dict_chain(10**5)):
        assert outcome(call) in (True, False, RecursionError)
    shown = outcome(lambda: repr(a))
    assert shown is RecursionError or shown.endswith("None" + "}})" * 10**5)
    del a, b  # here, not at exit: the functions above keep this namespace alive
else:
    # A thread with a small stack: what a dict answers at this depth, a map
    # answers too.
    answers = []
    def compare():
        for make in (chain, dict_chain):
            a, b, other = make(100), make(100), make(100, leaf=1)
            answers.append((a == b, a != other, a == dict_chain(100), repr(a).count("0: ")))
    threading.stack_size(256 * 1024)
    thread = threading.Thread(target=compare)
    thread.start()
    thread.join()
    assert answers == [(True, True, True, 100)] * 2, answers
print("ok")
"""


@pytest.mark.parametrize("case", ["a pair holding each other", "chains of 10**5",
                                  pytest.param("chains of 100 in a small stack", marks=pytest.mark.skipif(
                                      SANITIZED, reason="a sanitizer's frames do not fit the small stack"))])
def test_maps_nested_in_maps_compare_and_show_without_running_out_of_stack(case):
    script = NESTED_MAPS.format(case=case, texts=(msg.REPR, msg.REPR_RECURSIVE))
    assert run_deep(script, timeout=120).strip() == "ok"
