"""Transactions over several containers and their participants: opening a
group, its state machine, the context manager, the participants' operations
and their order of checks, what a finished group gives back, reference counts
and the collector."""

import ctypes
import gc
import sys
import weakref

import pytest

import messages
import tavrix
import transaction_messages as msg
from container_support import (KINDS, LAYOUTS, LEVELS, MAP_TYPES, SET_TYPES, SHARINGS, half_when_sanitized,
                               lowest_over_fresh_processes, make, run_isolated)

SAMPLE_KEYS = {"int": (-5, 7, 11), "uint": (0, 7, 2**64 - 1), "str": ("a", "kó", "z"), "bytes": (b"", b"k", b"\xff")}

_get_slot = ctypes.pythonapi.PyType_GetSlot
_get_slot.restype = ctypes.c_void_p
_get_slot.argtypes = [ctypes.py_object, ctypes.c_int]
_PY_TP_CLEAR = 51


def collector_clear(obj):
    """What the cycle collector does to an object it reclaims, done on demand
    so the object stays reachable for the test to look at."""
    clear = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object)(_get_slot(type(obj), _PY_TP_CLEAR))
    assert clear(obj) == 0


def raises(cls, text, call, *args):
    with pytest.raises(cls) as caught:
        call(*args)
    assert type(caught.value) is cls
    assert str(caught.value) == text
    return caught.value


# ---------------------------------------------------------------------------
# Opening a group


def _not_a_container(name):
    return TypeError, msg.NOT_A_CONTAINER.format(name)


ARGUMENT_CASES = [
    # id, arguments built from two containers a and b, exception
    ("nothing", lambda a, b: (), (TypeError, msg.NEEDS_STORE)),
    ("an int", lambda a, b: (a, 5), _not_a_container("int")),
    ("a str", lambda a, b: ("x", a), _not_a_container("str")),
    ("a dict", lambda a, b: (a, b, {}), _not_a_container("dict")),
    ("a container type", lambda a, b: (tavrix.SortedMap,), _not_a_container("type")),
    ("a transaction", lambda a, b: (a.transaction(),), _not_a_container("tavrix.Transaction")),
    ("a participant", lambda a, b: (a.transaction().begin()[0],), _not_a_container("tavrix.Participant")),
    ("the same twice", lambda a, b: (a, a), (ValueError, msg.SAME_TWICE)),
    ("the same twice, not adjacent", lambda a, b: (a, b, a), (ValueError, msg.SAME_TWICE)),
    ("a non-container before a repeat", lambda a, b: (5, a, a), _not_a_container("int")),
    ("a non-container between a repeat", lambda a, b: (a, 5, a), _not_a_container("int")),
    ("a repeat before a non-container", lambda a, b: (a, b, b, 5), (ValueError, msg.SAME_TWICE)),
]


@pytest.mark.parametrize("build, expected", [case[1:] for case in ARGUMENT_CASES],
                         ids=[case[0] for case in ARGUMENT_CASES])
def test_transaction_refuses_arguments(build, expected):
    a, b = make("SortedMap"), make("HashSet")
    raises(*expected, tavrix.transaction, *build(a, b))


def test_types_cannot_be_made_or_changed_from_python():
    for cls in (tavrix.Transaction, tavrix.Participant):
        with pytest.raises(TypeError):
            cls()
        with pytest.raises(TypeError):
            cls.extra = 1
    p = make("SortedMap").transaction().begin()[0]
    with pytest.raises(TypeError):
        len(p)
    with pytest.raises(TypeError):
        iter(p)


def test_container_transaction_is_a_group_of_one():
    for type_name in ("SortedMap", "SortedSet", "HashMap", "HashSet"):
        c = make(type_name)
        t = c.transaction()
        assert type(t) is tavrix.Transaction
        views = t.begin()
        assert type(views) is tuple and len(views) == 1 and type(views[0]) is tavrix.Participant
        # Each call hands out new views of the one group.
        _write(views[0], c, 3)
        assert 3 in t.begin()[0]
        with pytest.raises(TypeError):
            c.transaction(c)


def test_docstrings_say_a_commit_publishes_every_store_or_none():
    assert tavrix.Transaction.__doc__ == msg.TRANSACTION_DOC
    commit_doc = tavrix.Transaction.commit.__doc__
    assert "\n\n" + msg.COMMIT_DOC_REFUSAL + "\n\n" in commit_doc
    assert "part-way" not in commit_doc


def _write(view, container, key):
    if type(container).__name__ in MAP_TYPES:
        view[key] = 1
    else:
        view.add(key)


def test_one_group_mixes_every_kind_level_sharing_and_key_layout():
    containers = [make(type_name, key=LAYOUTS[i % 4], isolation=level, sharing=sharing)
                  for i, (type_name, level, sharing) in enumerate(KINDS)]
    arguments = containers[::-1]
    with tavrix.transaction(*arguments) as views:
        assert len(views) == len(arguments)
        for container, view in zip(arguments, views):
            key = SAMPLE_KEYS[container.key_type][1]
            _write(view, container, key)
            assert key in view and key not in container
    for container in arguments:
        assert SAMPLE_KEYS[container.key_type][1] in container
        assert len(container) == 1


@pytest.mark.parametrize("first_created", ["snapshot", "monotonic_atomic_view"])
@pytest.mark.parametrize("snapshot_first_in_arguments", [True, False])
def test_canonical_order_is_creation_order_whatever_the_argument_order(first_created, snapshot_first_in_arguments):
    # The snapshot map refuses its stage with a write conflict, the monotonic
    # one with its watch: the class raised names the participant staged first.
    if first_created == "snapshot":
        snap = make("SortedMap", isolation="snapshot")
        mono = make("SortedMap")
    else:
        mono = make("SortedMap")
        snap = make("SortedMap", isolation="snapshot")
    arguments = (snap, mono) if snapshot_first_in_arguments else (mono, snap)
    t = tavrix.transaction(*arguments)
    views = dict(zip(("snap", "mono") if snapshot_first_in_arguments else ("mono", "snap"), t.begin()))
    views["snap"][1] = 1
    views["mono"].watch(1)
    snap[1] = 5
    mono[1] = 5
    expected = tavrix.WriteConflictError if first_created == "snapshot" else tavrix.ReadConflictError
    with pytest.raises(expected):
        t.stage()
    assert views["snap"].get(1) == 1


def test_a_refused_stage_unwinds_the_participants_staged_before_it():
    first, second, third = make("SortedMap"), make("HashMap"), make("SortedSet")
    t = tavrix.transaction(third, second, first)
    p3, p2, p1 = t.begin()
    p1[1] = 1
    p2[1] = 1
    p2.watch(2)
    p3.add(1)
    second[2] = 0
    raises(tavrix.ReadConflictError, msg.CONFLICT_READ, t.stage)
    # A monotonic store refuses clear() while versions are staged in it.
    first.clear()
    assert 1 not in first and 1 not in second and 1 not in third
    assert p1[1] == 1 and p2[1] == 1 and 1 in p3
    p1[5] = 5  # open again: writes are accepted
    raises(tavrix.ReadConflictError, msg.CONFLICT_READ, t.stage)
    t.reset()
    p1[1] = 1
    t.stage()
    t.commit()
    assert first[1] == 1 and 5 not in first and 1 not in second


# ---------------------------------------------------------------------------
# The state machine: every operation in every state, one table.

OK = "ok"


def _open():
    m = make("SortedMap")
    m[1] = 10
    s = make("HashSet")
    s.add(1)
    t = tavrix.transaction(m, s)
    p, q = t.begin()
    return t, p, q


def _enter_state(state):
    t, p, q = _open()
    if state in ("staged", "finished"):
        t.stage()
    if state == "finished":
        t.commit()
    if state == "collected":
        collector_clear(t)
        collector_clear(p)
        collector_clear(q)
    return t, p, q


def _state_now(t, p):
    try:
        t.begin()
    except tavrix.StateError as e:
        return {msg.COLLECTED: "collected", msg.ALREADY_FINISHED: "finished"}[str(e)]
    try:
        p[99] = 0
    except tavrix.StateError as e:
        assert str(e) == msg.NOT_PERMITTED
        return "staged"
    return "open"


def _group(open_, staged, finished, collected):
    return {"open": open_, "staged": staged, "finished": finished, "collected": collected}


def _err(text):
    return (tavrix.StateError, text)


_READ = _group((OK, "open"), (OK, "staged"), (_err(msg.NO_LONGER_ACTIVE), "finished"),
               (_err(msg.VIEW_COLLECTED), "collected"))
_WRITE = _group((OK, "open"), (_err(msg.NOT_PERMITTED), "staged"), (_err(msg.NO_LONGER_ACTIVE), "finished"),
                (_err(msg.VIEW_COLLECTED), "collected"))
_ALL_FALSE = _group((False, "finished"), (False, "finished"), (False, "finished"), (False, "collected"))

STATE_TABLE = [
    ("begin", lambda t, p, q: t.begin(),
     _group((OK, "open"), (OK, "staged"), (_err(msg.ALREADY_FINISHED), "finished"),
            (_err(msg.COLLECTED), "collected"))),
    ("__enter__", lambda t, p, q: t.__enter__(),
     _group((OK, "open"), (OK, "staged"), (_err(msg.ALREADY_FINISHED), "finished"),
            (_err(msg.COLLECTED), "collected"))),
    ("stage", lambda t, p, q: t.stage(),
     _group((None, "staged"), (_err(msg.STAGE_NEEDS_OPEN), "staged"), (_err(msg.STAGE_NEEDS_OPEN), "finished"),
            (_err(msg.STAGE_NEEDS_OPEN), "collected"))),
    ("commit", lambda t, p, q: t.commit(),
     _group((_err(msg.COMMIT_NEEDS_STAGED), "open"), (None, "finished"), (_err(msg.COMMIT_NEEDS_STAGED), "finished"),
            (_err(msg.COMMIT_NEEDS_STAGED), "collected"))),
    ("rollback", lambda t, p, q: t.rollback(),
     _group((_err(msg.ROLLBACK_NEEDS_STAGED), "open"), (None, "open"),
            (_err(msg.ROLLBACK_NEEDS_STAGED), "finished"), (_err(msg.ROLLBACK_NEEDS_STAGED), "collected"))),
    ("reset", lambda t, p, q: t.reset(),
     _group((None, "open"), (None, "open"), (_err(msg.RESET_NEEDS_UNFINISHED), "finished"),
            (_err(msg.RESET_NEEDS_UNFINISHED), "collected"))),
    ("__exit__ after a normal body", lambda t, p, q: t.__exit__(None, None, None),
     _group((False, "finished"), (False, "finished"), (_err(msg.ALREADY_FINISHED), "finished"),
            (_err(msg.ALREADY_FINISHED), "collected"))),
    ("__exit__ with no arguments", lambda t, p, q: t.__exit__(),
     _group((False, "finished"), (False, "finished"), (_err(msg.ALREADY_FINISHED), "finished"),
            (_err(msg.ALREADY_FINISHED), "collected"))),
    ("__exit__ after a raising body", lambda t, p, q: t.__exit__(ValueError, ValueError("x"), None), _ALL_FALSE),
    ("__exit__ with only an exception type", lambda t, p, q: t.__exit__(KeyError), _ALL_FALSE),
    ("p[key]", lambda t, p, q: p[1], _READ),
    ("p.get(key)", lambda t, p, q: p.get(1), _READ),
    ("key in p", lambda t, p, q: 1 in p, _READ),
    ("key in set", lambda t, p, q: 1 in q, _READ),
    ("p.watch(key)", lambda t, p, q: p.watch(1), _READ),
    ("p.scan()", lambda t, p, q: p.scan(), _READ),
    ("p[key] = value", lambda t, p, q: p.__setitem__(2, 20), _WRITE),
    ("del p[key]", lambda t, p, q: p.__delitem__(1), _WRITE),
    ("del p[start:stop]", lambda t, p, q: p.__delitem__(slice(0, 5)), _WRITE),
    ("p.discard(key)", lambda t, p, q: p.discard(1), _WRITE),
    ("p.update(pairs)", lambda t, p, q: p.update({2: 20}), _WRITE),
    ("set add", lambda t, p, q: q.add(2), _WRITE),
    ("set discard", lambda t, p, q: q.discard(1), _WRITE),
    ("p.update({})", lambda t, p, q: p.update({}),
     _group((None, "open"), (None, "staged"), (None, "finished"), (None, "collected"))),
]

STATES = ("open", "staged", "finished", "collected")


@pytest.mark.parametrize("state", STATES)
@pytest.mark.parametrize("operation, outcomes", [row[1:] for row in STATE_TABLE], ids=[row[0] for row in STATE_TABLE])
def test_state_machine(operation, outcomes, state):
    t, p, q = _enter_state(state)
    answer, after = outcomes[state]
    if isinstance(answer, tuple):
        raises(*answer, operation, t, p, q)
    else:
        result = operation(t, p, q)
        if answer is not OK:
            assert result is answer
    assert _state_now(t, p) == after


def test_a_group_cleared_before_its_views_reports_itself_finished_to_them():
    t, p, q = _open()
    collector_clear(t)
    raises(tavrix.StateError, msg.NO_LONGER_ACTIVE, p.__getitem__, 1)
    raises(tavrix.StateError, msg.NO_LONGER_ACTIVE, p.__setitem__, 1, 2)
    raises(tavrix.StateError, msg.NO_LONGER_ACTIVE, q.add, 1)
    raises(tavrix.StateError, msg.COLLECTED, t.begin)


# ---------------------------------------------------------------------------
# The context manager


def test_with_publishes_on_exit_and_nothing_before():
    a, b = make("SortedMap"), make("HashSet", isolation="serializable", sharing="partitioned")
    t = tavrix.transaction(b, a)
    with t as (pb, pa):
        pa[1] = 1
        pb.add(1)
        assert 1 not in a and 1 not in b
    assert a[1] == 1 and 1 in b
    raises(tavrix.StateError, msg.ALREADY_FINISHED, t.begin)


def test_with_publishes_nothing_when_the_body_raises():
    a, b = make("SortedMap"), make("SortedSet", isolation="snapshot")
    t = tavrix.transaction(a, b)
    with pytest.raises(ZeroDivisionError):
        with t as (pa, pb):
            pa[1] = 1
            pb.add(1)
            1 / 0
    assert 1 not in a and 1 not in b
    raises(tavrix.StateError, msg.ALREADY_FINISHED, t.begin)
    raises(tavrix.StateError, msg.NO_LONGER_ACTIVE, pa.__getitem__, 1)


def test_with_publishes_nothing_when_the_body_raises_after_staging():
    a = make("SortedMap")
    t = a.transaction()
    with pytest.raises(KeyError):
        with t as (pa,):
            pa[1] = 1
            t.stage()
            {}["missing"]
    assert 1 not in a
    a.clear()  # a monotonic store refuses while a version is staged in it


def test_with_commits_a_group_the_body_staged():
    a = make("HashMap", isolation="strict_serializable")
    t = a.transaction()
    with t as (pa,):
        pa[1] = 1
        t.stage()
        assert 1 not in a
        assert pa.get(1, "staged writes are not read back") == "staged writes are not read back"
    assert a[1] == 1


def test_with_refuses_on_exit_when_the_body_committed():
    a = make("SortedMap")
    t = a.transaction()
    with pytest.raises(tavrix.StateError) as caught:
        with t as (pa,):
            pa[1] = 1
            t.stage()
            t.commit()
    assert str(caught.value) == msg.ALREADY_FINISHED
    assert a[1] == 1


# A transaction's `with` entered again inside its own block nests nothing: the
# inner block's end commits the whole group, as a body that commits does, and
# the outer block's next call raises.
class OuterBodyError(Exception):
    pass


# After the inner end has committed the group, what the outer body does next:
# a call on a participant, nothing, or an exception of its own. The first two
# meet a finished transaction, at the call and at the outer end; the outer
# body's own exception passes through the outer end unchanged. What the
# inner end committed stays in every case.
def raise_its_own(pa):
    raise OuterBodyError("outer")


NESTED_THEN = [
    ("a call", lambda pa: raises(tavrix.StateError, msg.NO_LONGER_ACTIVE, pa.__setitem__, 3, 3),
     tavrix.StateError, msg.ALREADY_FINISHED),
    ("nothing", lambda pa: None, tavrix.StateError, msg.ALREADY_FINISHED),
    ("its own exception", raise_its_own, OuterBodyError, "outer"),
]


@pytest.mark.parametrize("then,expected,message", [case[1:] for case in NESTED_THEN],
                         ids=[case[0] for case in NESTED_THEN])
def test_with_entered_inside_its_own_block_commits_the_group_at_the_inner_end(then, expected, message):
    a, b = make("SortedMap", isolation="serializable"), make("HashMap", isolation="serializable")
    t = tavrix.transaction(a, b)
    with pytest.raises(expected) as caught:
        with t as (pa, pb):
            pa[1] = 1
            with t as (inner_a, inner_b):
                inner_b[2] = 2
            assert (a[1], b[2]) == (1, 2)
            then(pa)
    assert type(caught.value) is expected and str(caught.value) == message
    assert 3 not in a and (dict(a.items()), b[2], len(b)) == ({1: 1}, 2, 1)


def test_with_views_follow_argument_order():
    a, b, c = make("SortedMap"), make("SortedMap"), make("SortedMap")
    with tavrix.transaction(c, a, b) as (pc, pa, pb):
        pc[1], pa[1], pb[1] = "c", "a", "b"
    assert (a[1], b[1], c[1]) == ("a", "b", "c")


# ---------------------------------------------------------------------------
# Participants


def _kind_id(kind):
    return "-".join(kind)


@pytest.mark.parametrize("kind", KINDS, ids=_kind_id)
def test_participant_reads_its_own_writes(kind):
    type_name, level, sharing = kind
    c = make(type_name, isolation=level, sharing=sharing)
    is_map = type_name in MAP_TYPES
    for k in (1, 2, 4):
        if is_map:
            c[k] = k * 10
        else:
            c.add(k)
    t = c.transaction()
    (p,) = t.begin()
    if is_map:
        p[3] = 30
        p[4] = 41
        assert (p[3], p[4], p.get(3), p.get(9), p.get(9, "d")) == (30, 41, 30, None, "d")
        raises(TypeError, msg.MAP_ADD, p.add, 5)
    else:
        p.add(3)
        raises(TypeError, msg.SET_HAS_NO_VALUES, p.__getitem__, 3)
        raises(TypeError, msg.SET_HAS_NO_VALUES, p.get, 3)
    assert 3 in p and 3 not in c
    assert p.discard(2) is True and p.discard(2) is False
    assert p.discard(3) is True and p.discard(3) is False
    assert p.discard(9) is False
    del p[1]
    with pytest.raises(KeyError) as caught:
        del p[1]
    assert caught.value.args == (1,)
    assert 1 not in p and 2 not in p and 1 in c and 2 in c
    p.watch(7)
    if "Sorted" in type_name:
        expected = [(4, 41)] if is_map else [4]
        assert p.scan() == expected
    t.stage()
    t.commit()
    assert [k for k in range(10) if k in c] == [4]
    if is_map:
        assert c[4] == 41


@pytest.mark.parametrize("sharing", ["locked", "partitioned"])
@pytest.mark.parametrize("level", ["monotonic_atomic_view", "snapshot", "serializable", "strict_serializable"])
@pytest.mark.parametrize("type_name", ["SortedMap", "SortedSet"])
def test_scan_and_slice_deletion_over_own_writes_and_committed_state(type_name, level, sharing):
    c = make(type_name, isolation=level, sharing=sharing)
    is_map = type_name == "SortedMap"
    for k in range(0, 20, 2):  # committed: the even keys
        if is_map:
            c[k] = k
        else:
            c.add(k)
    t = c.transaction()
    (p,) = t.begin()
    for k in range(1, 20, 4):  # own writes: 1, 5, 9, 13, 17
        if is_map:
            p[k] = -k
        else:
            p.add(k)
    if is_map:
        p[4] = 400  # an own write over a committed key
    del p[6]

    def shown(keys):
        return [(k, 400 if k == 4 else (k if k % 2 == 0 else -k)) for k in keys] if is_map else list(keys)

    visible = [0, 1, 2, 4, 5, 8, 9, 10, 12, 13, 14, 16, 17, 18]
    assert p.scan() == shown(visible)
    assert p.scan(4, 13) == shown([4, 5, 8, 9, 10, 12])
    assert p.scan(start=9) == shown([9, 10, 12, 13, 14, 16, 17, 18])
    assert p.scan(stop=2) == shown([0, 1])
    assert p.scan(None, None, limit=3) == shown([0, 1, 2])
    assert p.scan(limit=0) == []
    assert p.scan(13, 4) == []
    del p[4:10]  # own writes and committed keys alike
    assert p.scan() == shown([0, 1, 2, 10, 12, 13, 14, 16, 17, 18])
    del p[15:]
    del p[:1]
    assert p.scan() == shown([1, 2, 10, 12, 13, 14])
    assert len(c) == 10  # nothing outside the transaction changed
    t.stage()
    t.commit()
    assert c.transaction().begin()[0].scan() == shown([1, 2, 10, 12, 13, 14])


# A transaction's scan walks its whole window whatever its limit: over 200,000
# keys, `scan(limit=10)` costs more than twenty times a scan bounded to a
# window of 100 keys, and a hundred times the container's own
# `scan(limit=10)`. On a locked store it costs under half of a scan that
# returns every key (a third to a sixteenth, measured); on a partitioned one
# the merge over sixteen partitions is most of what both cost, so the limit
# saves little: the full scan costs under four times the limited one (one to
# two and a quarter times, measured). Each figure is a ratio of best times,
# the lowest over fresh processes.
SCAN_COST = """
import time, tavrix
N = 200_000
store = tavrix.{type_name}(key=int, isolation={level!r}, sharing={sharing!r})
store.update(((i, i) for i in range(N)) if {type_name!r} == "SortedMap" else range(N))

def best(call, rounds):
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return min(times)

with store.transaction() as (view,):
    limited = best(lambda: view.scan(limit=10), 5)
    everything = best(lambda: view.scan(), 3)
    window = best(lambda: view.scan(N // 2, N // 2 + 100, limit=10), 5)
own = best(lambda: store.scan(limit=10), 5)
print(limited / everything, everything / limited, window / limited, own / limited)
"""
SCAN_COST_CASES = [(type_name, LEVELS[(i + j) % len(LEVELS)], sharing)
                   for i, type_name in enumerate(("SortedMap", "SortedSet"))
                   for j, sharing in enumerate(SHARINGS)]


@pytest.mark.parametrize("type_name, level, sharing", half_when_sanitized(SCAN_COST_CASES))
def test_a_limited_transaction_scan_walks_its_whole_window(type_name, level, sharing):
    def measure():
        out = run_isolated(SCAN_COST.format(type_name=type_name, level=level, sharing=sharing), timeout=120)
        names = ("limited_over_everything", "everything_over_limited", "window_over_limited", "own_over_limited")
        return dict(zip(names, map(float, out.split())))

    def check(figures):
        assert figures["window_over_limited"] < 0.05 and figures["own_over_limited"] < 0.01, figures
        if sharing == "locked":
            assert figures["limited_over_everything"] < 0.5, figures
        else:
            assert figures["everything_over_limited"] < 4, figures
    lowest_over_fresh_processes(measure, check)


def _custom_items(items):
    class Mapping:
        def items(self):
            return items
    return Mapping()


CHECK_ORDER_CASES = [
    # id, container type, operation on the participant, exception class, text
    ("set read before key conversion", "SortedSet", lambda p: p["x"], TypeError, msg.SET_HAS_NO_VALUES),
    ("set get before key conversion", "HashSet", lambda p: p.get("x"), TypeError, msg.SET_HAS_NO_VALUES),
    ("set assignment: key first", "SortedSet", lambda p: p.__setitem__("x", 1), TypeError,
     messages.KEY_WRONG_TYPE.format("str", "int")),
    ("set assignment: then the set", "SortedSet", lambda p: p.__setitem__(1, 1), TypeError, msg.SET_ASSIGN),
    ("map add before key conversion", "HashMap", lambda p: p.add("x"), TypeError, msg.MAP_ADD),
    ("map value after key", "SortedMap", lambda p: p.__setitem__(1.5, None), TypeError,
     messages.KEY_ONLY_VALUE.format("float", "int")),
    ("map value refused", "SortedMap", lambda p: p.__setitem__(1, None), TypeError,
     messages.VALUE_UNSUPPORTED.format("NoneType")),
    ("hashed scan before its arguments", "HashMap", lambda p: p.scan(1, 2, 3), TypeError, msg.UNORDERED_SCAN),
    ("hashed scan before its limit", "HashSet", lambda p: p.scan(limit=-1), TypeError, msg.UNORDERED_SCAN),
    ("hashed slice deletion before its step", "HashMap", lambda p: p.__delitem__(slice(1, 2, 3)), TypeError,
     msg.UNORDERED_SLICE),
    ("hashed slice assignment", "HashSet", lambda p: p.__setitem__(slice(1, 2), 1), TypeError,
     msg.UNORDERED_SLICE),
    ("sorted slice assignment", "SortedMap", lambda p: p.__setitem__(slice(1, 2), 1), TypeError,
     msg.SLICE_ASSIGN),
    ("sorted slice with a step", "SortedSet", lambda p: p.__delitem__(slice(1, 2, 1)), ValueError, msg.SLICE_STEP),
    ("sorted slice step before bounds", "SortedMap", lambda p: p.__delitem__(slice("a", 2, 1)), ValueError,
     msg.SLICE_STEP),
    ("sorted slice bound", "SortedMap", lambda p: p.__delitem__(slice(1, "b")), TypeError,
     messages.KEY_WRONG_TYPE.format("str", "int")),
    ("scan positional", "SortedMap", lambda p: p.scan(1, 2, 3), TypeError, msg.SCAN_POSITIONAL.format("scan")),
    ("scan limit", "SortedSet", lambda p: p.scan(limit=-1), ValueError, msg.LIMIT_NEGATIVE),
    ("scan keyword", "SortedSet", lambda p: p.scan(begin=1), TypeError,
     messages.UNEXPECTED_KEYWORD.format("scan", "begin")),
    ("scan bound", "SortedMap", lambda p: p.scan(b"1"), TypeError, messages.KEY_WRONG_TYPE.format("bytes", "int")),
    ("get with no argument", "SortedMap", lambda p: p.get(), TypeError, msg.GET_ARITY),
    ("get with three", "HashSet", lambda p: p.get(1, 2, 3), TypeError, msg.GET_ARITY),
    ("watch key", "HashSet", lambda p: p.watch(2**64), OverflowError, messages.KEY_SIGNED_RANGE),
    ("discard key", "SortedSet", lambda p: p.discard(True), TypeError,
     messages.KEY_ONLY_VALUE.format("bool", "int")),
    ("update of a set", "SortedSet", lambda p: p.update({1: 2}), TypeError, msg.SET_ASSIGN),
    ("update with a wrong key", "SortedSet", lambda p: p.update({"k": 2}), TypeError,
     messages.KEY_WRONG_TYPE.format("str", "int")),
    ("update element not a sequence", "SortedMap", lambda p: p.update(_custom_items([(1, 2), 5])), TypeError,
     msg.UPDATE_NOT_PAIRS),
    ("update element of three", "HashMap", lambda p: p.update(_custom_items([(1, 2, 3)])), ValueError,
     msg.UPDATE_PAIR_LENGTH.format(3)),
    ("update with a slice key", "SortedMap", lambda p: p.update({slice(1, 2): 3}), TypeError, msg.SLICE_ASSIGN),
    ("absent key read", "SortedMap", lambda p: p[42], KeyError, "42"),
    ("absent key deletion", "HashMap", lambda p: p.__delitem__(42), KeyError, "42"),
]


@pytest.mark.parametrize("type_name, operation, cls, text", [c[1:] for c in CHECK_ORDER_CASES],
                         ids=[c[0] for c in CHECK_ORDER_CASES])
def test_participant_order_of_checks(type_name, operation, cls, text):
    c = make(type_name)
    (p,) = c.transaction().begin()
    raises(cls, text, operation, p)
    assert 1 not in p


def test_participant_membership_of_a_misfit_answers_false():
    (p,) = make("SortedMap", key="str").transaction().begin()
    assert (5 in p, b"x" in p, None in p, "x" in p) == (False, False, False, False)
    (q,) = make("HashSet", key="uint").transaction().begin()
    assert (-1 in q, 2**64 in q, 1.0 in q) == (False, False, False)


def test_participant_key_errors_carry_the_key_object():
    c = make("SortedMap", key="str")
    (p,) = c.transaction().begin()
    key = "absent"
    for call in (p.__getitem__, p.__delitem__):
        with pytest.raises(KeyError) as caught:
            call(key)
        assert caught.value.args[0] is key


def test_conversion_errors_come_before_the_state_check():
    t, p, q = _enter_state("finished")
    raises(TypeError, messages.KEY_WRONG_TYPE.format("str", "int"), p.__setitem__, "x", 1)
    raises(TypeError, msg.SET_HAS_NO_VALUES, q.__getitem__, 1)
    assert ("x" in p) is False
    t, p, q = _enter_state("collected")
    raises(tavrix.StateError, msg.VIEW_COLLECTED, q.__getitem__, "x")
    raises(tavrix.StateError, msg.VIEW_COLLECTED, p.__contains__, "x")


def test_update_takes_mappings_only():
    (p,) = make("SortedMap").transaction().begin()
    with pytest.raises(AttributeError):
        p.update([(1, 2)])
    p.update(_custom_items([[1, 10], (2, 20)]))
    assert p.scan() == [(1, 10), (2, 20)]


# ---------------------------------------------------------------------------
# Decisions: each test fails on the behaviour the design first gave.

WRITES = [
    ("assignment", lambda p: p.__setitem__(3, 3)),
    ("overwrite of a staged key", lambda p: p.__setitem__(1, 99)),
    ("deletion", lambda p: p.__delitem__(2)),
    ("discard", lambda p: p.discard(2)),
    ("update", lambda p: p.update({3: 3})),
    ("slice deletion", lambda p: p.__delitem__(slice(None, None))),
]


@pytest.mark.parametrize("sharing", ["locked", "partitioned"])
@pytest.mark.parametrize("level", ["monotonic_atomic_view", "snapshot"])
@pytest.mark.parametrize("write", [w[1] for w in WRITES], ids=[w[0] for w in WRITES])
def test_writes_to_a_staged_group_are_refused_and_change_nothing(write, level, sharing):
    c = make("SortedMap", isolation=level, sharing=sharing)
    c[2] = 2
    t = c.transaction()
    (p,) = t.begin()
    p[1] = 1
    t.stage()
    raises(tavrix.StateError, msg.NOT_PERMITTED, write, p)
    assert p.get(2) == 2 and 2 in p and p.scan() == [(2, 2)]  # reads, watch and scan stay allowed
    p.watch(2)
    t.commit()
    assert dict(c.items()) == {1: 1, 2: 2}


def test_a_staged_set_refuses_add_and_discard():
    s = make("HashSet", sharing="partitioned")
    t = s.transaction()
    (q,) = t.begin()
    q.add(1)
    t.stage()
    raises(tavrix.StateError, msg.NOT_PERMITTED, q.add, 2)
    raises(tavrix.StateError, msg.NOT_PERMITTED, q.discard, 1)
    t.rollback()
    q.add(2)  # open again after the rollback
    t.stage()
    t.commit()
    assert 1 in s and 2 in s


@pytest.mark.parametrize("finish", ["normal", "raising", "commit"])
@pytest.mark.parametrize("level", ["monotonic_atomic_view", "snapshot", "strict_serializable"])
def test_a_finished_group_lets_go_of_its_stores_at_once(level, finish):
    # A snapshot held by a transaction, or a version staged in a monotonic
    # store, makes clear() refuse; the group is kept alive throughout.
    c = make("SortedMap", isolation=level, sharing="partitioned")
    c[0] = 0
    t = c.transaction()
    if finish == "commit":
        (p,) = t.begin()
        p[1] = 1
        t.stage()
        t.commit()
    else:
        with pytest.raises(ValueError) if finish == "raising" else _no_error():
            with t as (p,):
                p[1] = 1
                if finish == "raising":
                    t.stage()
                    raise ValueError
    c.clear()
    assert len(c) == 0
    raises(tavrix.StateError, msg.NO_LONGER_ACTIVE, p.get, 1)
    gc.collect()
    raises(tavrix.StateError, msg.NO_LONGER_ACTIVE, p.get, 1)


class _no_error:
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False


# What holds a snapshot, at the levels that take one. A transaction holds one
# from `transaction()` on, begun or not and however it is kept (itself, or
# only a participant of it, of a group too); `reset()` gives it a new one;
# `stage()`, `rollback()` and a refused stage or commit leave it its own. It
# holds none once a commit went through or its `with` block ended, in any
# way, nor once it and its participants are gone. Each case below runs as a
# generator: the key's first object is stored, the case opens what it keeps,
# the key is overwritten with a second object where the case yields, the
# case ends, and the key is overwritten once more and 3,000 other keys are
# written. A held snapshot keeps the object it sees however many writes
# follow, its participant reads it, and clear() is refused.
class Named:
    def __init__(self, name):
        self.name = name


class Abandoned(Exception):
    pass


def _opened(store, kept):
    kept.append(store.transaction())
    yield


def _begun(store, kept):
    t = store.transaction()
    kept.extend((t, *t.begin()))
    yield


def _a_participant_kept(store, kept):
    kept.extend(store.transaction().begin())
    yield


def _a_group_participant_kept(store, kept):
    kept.append(tavrix.transaction(make("HashSet"), store).begin()[1])
    yield


def _reset(store, kept):
    t = store.transaction()
    kept.extend((t, *t.begin()))
    yield
    t.reset()


def _writing(store, kept):
    """A begun transaction whose participant has written key 2, both kept."""
    t = store.transaction()
    (p,) = t.begin()
    kept.extend((t, p))
    p[2] = Named("mine")
    return t


def _staged(store, kept):
    _writing(store, kept).stage()
    yield


def _rolled_back(store, kept):
    t = _writing(store, kept)
    t.stage()
    yield
    t.rollback()


def _refused(step):
    def case(store, kept):
        t = _writing(store, kept)
        if step == "commit":
            t.stage()
        yield
        store[2] = Named("theirs")
        raises(tavrix.WriteConflictError, msg.CONFLICT_WRITE, getattr(t, step))
    return case


def _committed(store, kept):
    t = _writing(store, kept)
    yield
    t.stage()
    t.commit()


def _with_ended(store, kept):
    t = store.transaction()
    kept.append(t)
    with t as (p,):
        kept.append(p)
        p[2] = Named("mine")
        yield


def _with_raised(store, kept):
    t = store.transaction()
    kept.append(t)
    with pytest.raises(Abandoned):
        with t as (p,):
            kept.append(p)
            p[2] = Named("mine")
            yield
            raise Abandoned


def _dropped(store, kept):
    mine = []  # held by the case alone, and gone once it ends
    _writing(store, mine)
    yield


HOLDS = [
    # case, which snapshot it holds once the case has ended: its own, a new one or none
    ("opened, never begun", _opened, "own"),
    ("begun", _begun, "own"),
    ("a participant kept alone", _a_participant_kept, "own"),
    ("a group's participant kept alone", _a_group_participant_kept, "own"),
    ("staged", _staged, "own"),
    ("rolled back", _rolled_back, "own"),
    ("stage refused", _refused("stage"), "own"),
    ("commit refused", _refused("commit"), "own"),
    ("reset", _reset, "new"),
    ("committed", _committed, "none"),
    ("with ended", _with_ended, "none"),
    ("with ended by an exception", _with_raised, "none"),
    ("dropped", _dropped, "none"),
]
SNAPSHOT_LEVELS = ("snapshot", "serializable", "strict_serializable")
HOLD_CASES = [(name, case, holds, kind, SNAPSHOT_LEVELS[(i + j) % 3], sharing)
              for i, (name, case, holds) in enumerate(HOLDS)
              for j, (kind, sharing) in enumerate((kind, sharing) for kind in MAP_TYPES for sharing in SHARINGS)]


@pytest.mark.parametrize("case, holds, kind, level, sharing", [c[1:] for c in HOLD_CASES],
                         ids=["-".join(c[:1] + c[3:]) for c in HOLD_CASES])
def test_what_holds_a_snapshot(case, holds, kind, level, sharing):
    store = make(kind, isolation=level, sharing=sharing, value="object")
    store[1] = Named("first")
    first = weakref.ref(store[1])
    kept = []
    steps = case(store, kept)
    next(steps)
    store[1] = Named("second")
    second = weakref.ref(store[1])
    assert next(steps, "ended") == "ended"
    store[1] = Named("third")
    for key in range(10, 3_010):
        store[key] = key
    alive = (first() is not None, second() is not None)
    views = [view for view in kept if isinstance(view, tavrix.Participant)]
    if holds == "none":
        assert alive == (False, False)
        for view in views:
            raises(tavrix.StateError, msg.NO_LONGER_ACTIVE, view.get, 1)
        store.clear()
        assert len(store) == 0
        return
    if holds == "own":
        assert alive[0]
    else:
        assert alive == (False, True)
    seen = "first" if holds == "own" else "second"
    assert all(view[1].name == seen for view in views)
    raises(tavrix.StateError, messages.STATE, store.clear)
    assert store[1].name == "third"


def _staged_reading(store, kept):
    t = store.transaction()
    (p,) = t.begin()
    kept.extend((t, p))
    p.get(1)
    t.stage()
    yield


def _a_group_staged_writing_elsewhere(store, kept):
    t = tavrix.transaction(store, make("HashSet"))
    views = t.begin()
    kept.extend((t, *views))
    views[1].add(1)
    t.stage()
    yield


# At monotonic_atomic_view no transaction holds a snapshot: clear() is refused
# only while a transaction has writes to the container staged.
CLEAR_AT_MONOTONIC = [
    ("opened, never begun", _opened, False),
    ("begun", _begun, False),
    ("staged with a write", _staged, True),
    ("staged with a read", _staged_reading, False),
    ("a group staged with a write elsewhere", _a_group_staged_writing_elsewhere, False),
    ("rolled back", _rolled_back, False),
]


@pytest.mark.parametrize("sharing", SHARINGS)
@pytest.mark.parametrize("case, refused", [c[1:] for c in CLEAR_AT_MONOTONIC], ids=[c[0] for c in CLEAR_AT_MONOTONIC])
def test_clear_at_the_monotonic_level_is_refused_only_while_writes_are_staged(case, refused, sharing):
    store = make("SortedMap", sharing=sharing, value="object")
    store[1] = Named("first")
    kept = []
    steps = case(store, kept)
    next(steps)
    assert next(steps, "ended") == "ended"
    if refused:
        raises(tavrix.StateError, messages.STATE, store.clear)
        assert store[1].name == "first"
    else:
        store.clear()
        assert len(store) == 0


# A group over a HashMap `a` and a SortedMap `b`, created in that order (so
# `a` commits first) and named in the other order. Its commit is refused at
# `b`: the key of `b` it depends on (watched at the monotonic level, written
# at the snapshot levels) is published over while the group sits staged.
REFUSED_AT_SECOND = [(level, sharing, value) for level in LEVELS for sharing in SHARINGS
                     for value in ("scalar", "object")]


def _value(value_mode, n):
    return n if value_mode == "scalar" else (n,)


def _group_refused_at_its_second_container(level, sharing, value_mode):
    a = make("HashMap", isolation=level, sharing=sharing, value=value_mode)
    b = make("SortedMap", isolation=level, sharing=sharing, value=value_mode)
    a[1] = _value(value_mode, 10)
    b[2] = _value(value_mode, 20)
    t = tavrix.transaction(b, a)
    expected = ((tavrix.ReadConflictError, msg.CONFLICT_READ) if level == "monotonic_atomic_view"
                else (tavrix.WriteConflictError, msg.CONFLICT_WRITE))
    return a, b, t, expected


def _write_group(level, value_mode, pa, pb, n):
    pa[1] = _value(value_mode, n)
    pb[3] = _value(value_mode, n)
    if level == "monotonic_atomic_view":
        pb.watch(2)
    else:
        pb[2] = _value(value_mode, n)


@pytest.mark.parametrize("level, sharing, value_mode", REFUSED_AT_SECOND)
def test_a_commit_refused_at_the_second_container_publishes_nothing(level, sharing, value_mode):
    a, b, t, expected = _group_refused_at_its_second_container(level, sharing, value_mode)
    pb, pa = t.begin()
    _write_group(level, value_mode, pa, pb, 11)
    t.stage()
    b[2] = _value(value_mode, 99)
    raises(*expected, t.commit)
    assert a[1] == _value(value_mode, 10) and 3 not in b and b[2] == _value(value_mode, 99)
    raises(tavrix.StateError, msg.NOT_PERMITTED, pa.__setitem__, 1, _value(value_mode, 0))  # still staged
    # Staged as a whole: the rollback takes every container's writes back, and
    # a stage that meets the same conflict refuses again.
    t.rollback()
    raises(*expected, t.stage)
    assert a[1] == _value(value_mode, 10) and 3 not in b
    t.reset()
    _write_group(level, value_mode, pa, pb, 12)
    t.stage()
    t.commit()
    assert a[1] == _value(value_mode, 12) and b[3] == _value(value_mode, 12)
    a.clear()
    b.clear()


@pytest.mark.parametrize("level, sharing, value_mode", REFUSED_AT_SECOND)
def test_a_with_block_whose_commit_is_refused_publishes_nothing_and_finishes(level, sharing, value_mode):
    a, b, t, expected = _group_refused_at_its_second_container(level, sharing, value_mode)
    with pytest.raises(expected[0]) as caught:
        with t as (pb, pa):
            _write_group(level, value_mode, pa, pb, 11)
            t.stage()
            b[2] = _value(value_mode, 99)
    assert str(caught.value) == expected[1]
    assert a[1] == _value(value_mode, 10) and 3 not in b and b[2] == _value(value_mode, 99)
    raises(tavrix.StateError, msg.ALREADY_FINISHED, t.begin)
    raises(tavrix.StateError, msg.RESET_NEEDS_UNFINISHED, t.reset)
    # Nothing of the group is left staged or leased.
    a.clear()
    b.clear()


def test_a_failing_update_leaves_the_write_set_untouched():
    c = make("SortedMap")
    (p,) = c.transaction().begin()
    p[0] = 0
    raises(TypeError, messages.KEY_WRONG_TYPE.format("str", "int"), p.update, {1: 1, 2: 2, "x": 3})
    raises(TypeError, messages.VALUE_UNSUPPORTED.format("list"), p.update, {1: 1, 2: []})
    raises(OverflowError, messages.VALUE_RANGE, p.update, {1: 1, 2: 2**64})
    assert p.scan() == [(0, 0)]
    p.update({1: 1, 2: 2, 3: 3})
    assert p.scan() == [(0, 0), (1, 1), (2, 2), (3, 3)]


@pytest.mark.parametrize("level", ["monotonic_atomic_view", "snapshot", "serializable"])
def test_a_changed_watch_raises_a_read_conflict(level):
    c = make("HashMap", isolation=level)
    t = c.transaction()
    (p,) = t.begin()
    p.watch(1)
    c[1] = 1
    raises(tavrix.ReadConflictError, msg.CONFLICT_READ, t.stage)


REENTRANT_DEL = """
import gc, tavrix

m = tavrix.SortedMap(key=int, value=object)
t = m.transaction()
(p,) = t.begin()
seen = []

class Reenter:
    def __del__(self):
        for step in (lambda: p.get(1, "absent"), lambda: p.__setitem__(9, 9), t.reset, lambda: len(m)):
            try:
                seen.append(step())
            except tavrix.StateError as e:
                seen.append(str(e))

def settle():
    out = list(seen)
    seen.clear()
    return out

p[1] = Reenter()
p[1] = "replaced"            # the overwritten value goes after the lock
print(settle())
p[1] = Reenter()
del p[1]
print(settle())
p[1] = Reenter()
t.reset()
print(settle())
p[1] = Reenter()
p.update({1: 2})
print(settle())
p[1] = Reenter()
try:
    with t:
        raise KeyError
except KeyError:
    pass
print(settle())
"""


def test_a_finaliser_may_reenter_the_group_whose_call_dropped_it():
    lines = run_isolated(REENTRANT_DEL, timeout=30).splitlines()
    assert lines == [
        "['replaced', None, None, 0]",
        "['absent', None, None, 0]",
        "['absent', None, None, 0]",
        "[2, None, None, 0]",
        f"['{msg.NO_LONGER_ACTIVE}', '{msg.NO_LONGER_ACTIVE}', '{msg.RESET_NEEDS_UNFINISHED}', 0]",
    ]


# ---------------------------------------------------------------------------
# Reference counts and the collector


def test_write_set_values_are_given_back():
    m = make("SortedMap", value=object)
    held = object()
    base = sys.getrefcount(held)
    t = m.transaction()
    (p,) = t.begin()
    p[1] = held
    assert sys.getrefcount(held) == base + 1
    t.reset()
    assert sys.getrefcount(held) == base
    p[1] = held
    p[2] = held
    p[1] = 0
    assert sys.getrefcount(held) == base + 1
    t.stage()
    t.rollback()
    assert sys.getrefcount(held) == base + 1
    assert p[2] is held and p.get(2) is held and p.scan() == [(1, 0), (2, held)]
    assert sys.getrefcount(held) == base + 1
    del p[2]
    assert sys.getrefcount(held) == base
    p.update({3: held, 4: held})
    try:
        p.update({5: held, "x": held})
    except TypeError as e:
        assert str(e) == messages.KEY_WRONG_TYPE.format("str", "int")
    gc.collect()
    assert sys.getrefcount(held) == base + 2
    t.stage()
    t.commit()
    assert sys.getrefcount(held) == base + 2  # now held by the store
    m.clear()
    assert sys.getrefcount(held) == base


@pytest.mark.parametrize("ending", ["raising body", "refused stage", "abandoned"])
@pytest.mark.parametrize("level", ["monotonic_atomic_view", "serializable"])
def test_values_are_given_back_when_a_group_ends_unpublished(level, ending):
    m = make("HashMap", value=object, isolation=level)
    held = object()
    base = sys.getrefcount(held)
    t = m.transaction()
    (p,) = t.begin()
    p[1] = held
    p.watch(2)
    if ending == "raising body":
        with pytest.raises(RuntimeError):
            with t:
                raise RuntimeError
    elif ending == "refused stage":
        m[2] = 2
        with pytest.raises(tavrix.ReadConflictError):
            with t:
                pass
    else:
        del t, p
        gc.collect()
    assert sys.getrefcount(held) == base
    assert 1 not in m


# A function that opens a group, uses it and returns without finishing it.
# With the collector off, the group must go with the function's locals: its
# snapshot or staged versions would otherwise make clear() refuse and let
# the versions of one key pile up under later writes.
ABANDONED_GROUPS = """
import gc, time, tavrix
gc.disable()

def abandon(store, step):
    t = tavrix.transaction(store, tavrix.HashSet(key=int))
    p, q = t.begin()
    q.add(1)
    step(t, p)

def READ(t, p):
    return p.get(0) if {is_map} else 0 in p

def STAGED(t, p):
    if {is_map}:
        p[1] = 1
    else:
        p.add(1)
    t.stage()

def writes(store, count=20000):
    start = time.perf_counter()
    for i in range(count):
        if {is_map}:
            store[0] = i
        else:
            store.add(0) if i % 2 else store.discard(0)
    return time.perf_counter() - start

# Best of many interleaved runs. A run lasts about a millisecond, less than
# one scheduler slice, so that even on a busy machine many of each store's
# runs keep their core throughout: the best is what the store itself costs,
# whatever the machine added to the others. (Three runs apiece were all cut
# into now and then beside two busy processes on two cores.) A store still a
# hundred times slower after three runs is slow in its own right, and every
# further run of it only takes longer.
def slowdown(store, plain, runs=15):
    best = [float("inf"), float("inf")]
    for run in range(runs):
        best = [min(b, writes(s)) for b, s in zip(best, (store, plain))]
        if run >= 2 and best[0] > 100 * best[1]:
            break
    return best[0] / best[1]

def fresh():
    store = tavrix.{type_name}(key=int, isolation="{level}", sharing="{sharing}"{value})
    if {is_map}:
        store[0] = 0
    else:
        store.add(0)
    return store

plain, store = fresh(), fresh()
abandon(store, {step})
store.clear()
size = len(store)
print(size, slowdown(store, plain))
"""

ABANDON_CASES = [
    # type, level, sharing, object values, what the function does before returning
    ("SortedMap", "snapshot", "locked", False, "READ"),
    ("SortedMap", "snapshot", "partitioned", True, "READ"),
    ("HashMap", "serializable", "partitioned", False, "READ"),
    ("SortedSet", "strict_serializable", "locked", False, "READ"),
    ("HashSet", "snapshot", "partitioned", False, "STAGED"),
    ("SortedMap", "monotonic_atomic_view", "locked", True, "STAGED"),
]


@pytest.mark.parametrize("type_name, level, sharing, objects, step", ABANDON_CASES,
                         ids=["-".join(str(f) for f in case) for case in ABANDON_CASES])
def test_an_abandoned_group_goes_without_the_collector(type_name, level, sharing, objects, step):
    code = ABANDONED_GROUPS.format(type_name=type_name, level=level, sharing=sharing, step=step,
                                   is_map=type_name in MAP_TYPES, value=', value="object"' if objects else "")
    def measure():
        size, ratio = run_isolated(code, timeout=120).split()
        assert size == "0"
        return {"slowdown": float(ratio)}

    def check(figures):
        # A group still alive makes every write walk all the versions kept
        # for it: hundreds of times slower, not a few.
        assert figures["slowdown"] < 3, figures
    lowest_over_fresh_processes(measure, check)


HELD_BY_THE_MAP = {
    "nothing": lambda t, views: None,
    "its group": lambda t, views: t,
    "a participant": lambda t, views: views[1],
    "the views": lambda t, views: views,
}


@pytest.mark.parametrize("held", HELD_BY_THE_MAP)
def test_a_container_held_only_by_an_abandoned_group_is_reclaimed(held):
    # Only a cycle through a stored object value is left to the collector.
    sentinel = object()
    base = sys.getrefcount(sentinel)
    m = make("SortedMap", value=object, isolation="snapshot", sharing="partitioned")
    m[1] = sentinel
    t = tavrix.transaction(make("HashSet"), m)
    views = t.begin()
    views[1][2] = sentinel
    m[3] = HELD_BY_THE_MAP[held](t, views)
    assert sys.getrefcount(sentinel) == base + 2
    del m, t, views
    if held != "nothing":
        gc.collect()
    assert sys.getrefcount(sentinel) == base


def test_groups_do_not_leak():
    m = make("SortedMap")
    s = make("HashSet", sharing="partitioned")
    gc.collect()
    before = len(gc.get_objects())
    for _ in range(200):
        with tavrix.transaction(m, s) as (p, q):
            p[1] = 1
            q.add(1)
    gc.collect()
    assert len(gc.get_objects()) - before < 20


# ---------------------------------------------------------------------------
# Cost after a long snapshot

# A hashed key written many times beside a snapshot-level group that read it
# keeps every one of those versions while the group stays open. Once the group
# has finished and the key is written again, the versions go, and the key's
# writes and reads must cost what they did before (not walk the place its
# versions held). Each write erases the key and inserts it again, and an
# insertion probes the key's whole run for it: a map's write in place would
# find its key where the first of its versions stood, before the place they
# held. "Before" is a twin store that never saw the group, timed in the same
# rounds, interleaved; each figure is the ratio of the two stores' best
# rounds. A round lasts a fraction of a millisecond, so on a loaded machine a
# busy spell covers one store's round and not its twin's: the median of the
# rounds' ratios once put the writes at 3.2 times the twin's. A store that
# walks its versions' places pays for it in every round, and in every
# process.
LONG_SNAPSHOT = """
import time, tavrix

class Finish(Exception):
    pass

def make():
    store = tavrix.{type_name}(key=int, isolation="{level}", sharing="{sharing}")
    store.update({{1: 0}} if {is_map} else [1])
    return store

def write(store, i):  # leaves key 1 present
    if {is_map}:
        del store[1]
        store[1] = i
    else:
        store.discard(1)
        store.add(1)

def writes(store):
    start = time.perf_counter()
    for i in range(2000):
        write(store, i)
    return time.perf_counter() - start

def reads(store):
    start = time.perf_counter()
    for _ in range(4000):
        1 in store
    return time.perf_counter() - start

store, twin = make(), make()
try:
    with store.transaction() as (p,):
        assert 1 in p
        for i in range({overlapped}):
            write(store, i)
        raise Finish
except Finish:
    pass
write(store, 0)
best = {{timed: [float("inf")] * 2 for timed in (writes, reads)}}
for _ in range(9):
    for timed, figure in best.items():
        for side, target in enumerate((store, twin)):
            figure[side] = min(figure[side], timed(target))
print(*(f"{{timed.__name__}}={{ours / twins}}" for timed, (ours, twins) in best.items()))
"""


@pytest.mark.parametrize("type_name,sharing,level", half_when_sanitized(
    [(type_name, sharing, level) for type_name in ("HashMap", "HashSet") for sharing in SHARINGS
     for level in ("snapshot", "serializable")]))
def test_a_hashed_key_costs_what_it_did_once_a_long_snapshot_over_its_writes_is_gone(type_name, level, sharing):
    # A write is an erase and an insertion: two versions.
    overlapped = 4000
    code = LONG_SNAPSHOT.format(type_name=type_name, level=level, sharing=sharing, is_map=type_name in MAP_TYPES,
                                overlapped=overlapped)

    def measure():
        out = run_isolated(code, timeout=180)
        return {name: float(ratio) for name, ratio in (item.split("=") for item in out.split())}

    def check(figures):
        # Walking the tombstones of those versions made writes eight to
        # twenty times slower and reads over ten times.
        assert all(figure < 2.5 for figure in figures.values()), figures
    lowest_over_fresh_processes(measure, check)
