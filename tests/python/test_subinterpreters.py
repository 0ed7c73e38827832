"""The module in sub-interpreters with their own interpreter lock: a script of
the core operations of every container type (point and batch writes, walks,
scan, popmin, window erase, set algebra, object values, exceptions by class
and text) and of transactions (a transfer in a with block, a conflict and its
retry, stage, rollback, reset, a refused commit) runs in an isolated
interpreter, in several at once from threads, and beside the main
interpreter's own containers; and the suite's files that need neither
hypothesis nor faulthandler (whose native modules refuse an interpreter with
its own lock) pass under pytest inside one. Everything runs in a child process
under a timeout so that a deadlock fails instead of hanging."""

import os
import textwrap

import pytest

from container_support import run_isolated

pytest.importorskip("_interpreters")

CORE = r'''
import gc, tavrix

LEVELS = ("monotonic_atomic_view", "snapshot", "serializable", "strict_serializable")

def check(condition, what):
    if not condition:
        raise AssertionError(what)

for level in LEVELS:
    for sharing in ("locked", "partitioned"):
        kind = dict(isolation=level, sharing=sharing)
        m = tavrix.SortedMap(key=int, **kind)
        m.update((k, k * 10) for k in range(100))
        m[5] = "five"
        check(m[5] == "five" and m.get(1000) is None and len(m) == 100, "map point")
        check(list(m)[:3] == [0, 1, 2] and list(m.items())[-1] == (99, 990), "map walk")
        check(m.scan(10, 13) == [(10, 100), (11, 110), (12, 120)], "map scan")
        check(m.popmin() == (0, 0), "map popmin")
        del m[20:90]
        check(len(m) == 29 and 20 not in m and 90 in m, "window erase")
        try:
            m["x"]
        except TypeError as error:
            check(str(error) == "str is not a valid key; this store takes int keys", "key message")
        try:
            m[1000]
        except KeyError as error:
            check(error.args == (1000,), "absent key")

        h = tavrix.HashMap(key=str, value="object", **kind)
        held = [1, 2]
        h["a"] = held
        h.update({"b": (3,)})
        check(h["a"] is held and h.setdefault("c", 7) == 7 and h.pop("b") == (3,), "object values")

        s = tavrix.SortedSet(key="uint", **kind)
        s.update([0, 5, 2**64 - 1])
        other = tavrix.SortedSet(key="uint", **kind)
        other.update([5, 6])
        check(list(s.union(other)) == [0, 5, 6, 2**64 - 1], "union")
        check(list(s.intersection([5, 7])) == [5] and s.isdisjoint([1]) and not (s <= other), "algebra")
        hs = tavrix.HashSet(key=bytes, **kind)
        hs.add(b"k")
        hs.discard(b"z")
        check(b"k" in hs and len(hs) == 1, "hash set")

        # A transfer between two containers, a conflict and its retry.
        a = tavrix.SortedMap(key=str, value=object, **kind)
        b = tavrix.HashMap(key=str, value=object, **kind)
        a["x"], b["y"] = 100, 0
        attempts = 0
        while True:
            attempts += 1
            try:
                with tavrix.transaction(a, b) as (pa, pb):
                    pa.watch("x")
                    pb.watch("y")
                    amount = pa["x"] // 2
                    pa["x"] = pa["x"] - amount
                    pb["y"] = pb["y"] + amount
                    if attempts == 1:
                        a["x"] = 80  # published under the transfer: it must start over
                break
            except tavrix.ConflictError:
                pass
        check(attempts == 2 and (a["x"], b["y"]) == (40, 40), ("transfer", attempts, a["x"], b["y"]))

        t = a.transaction()
        (p,) = t.begin()
        p["z"] = 1
        t.stage()
        try:
            p["w"] = 2
        except tavrix.StateError as error:
            check(str(error) == "operation not permitted in this transaction state", "staged write")
        t.rollback()
        check(p.get("z") == 1 and "z" not in a, "rollback keeps own writes")
        t.reset()
        check(p.get("z") is None, "reset")
        p.watch("x")
        a["x"] = 1
        try:
            t.stage()
        except tavrix.ReadConflictError:
            pass
        else:
            raise AssertionError("watch missed")
        del t, p
        gc.collect()
        a.clear()
        check(len(a) == 0, "clear after the group")
'''


def test_core_script_runs_in_an_isolated_subinterpreter():
    code = f"""
import _interpreters
interp = _interpreters.create("isolated")
config = _interpreters.get_config(interp)
assert config.gil == "own", config
try:
    failure = _interpreters.run_string(interp, {CORE!r})
    assert failure is None, (failure.type.__name__, failure.msg, failure.formatted)
finally:
    _interpreters.destroy(interp)
print("ok")
"""
    assert run_isolated(code, timeout=120).strip() == "ok"


def test_several_subinterpreters_at_once_beside_the_main_one():
    # Each thread drives its own interpreter, with its own lock, through the
    # whole script; the main interpreter keeps its own containers meanwhile.
    code = f"""
import threading, _interpreters, tavrix
failures = []

def run():
    interp = _interpreters.create("isolated")
    try:
        for _ in range(2):
            failure = _interpreters.run_string(interp, {CORE!r})
            if failure is not None:
                failures.append((failure.type.__name__, failure.msg))
    finally:
        _interpreters.destroy(interp)

mine = tavrix.SortedMap(key=int, sharing="partitioned")
threads = [threading.Thread(target=run) for _ in range(4)]
for thread in threads:
    thread.start()
for k in range(20_000):
    mine[k % 500] = k
for thread in threads:
    thread.join()
assert not failures, failures
assert len(mine) == 500 and mine[499] == 19_999
print("ok")
"""
    assert run_isolated(code, timeout=240).strip() == "ok"


def test_each_interpreter_has_its_own_module_state():
    # The exception classes and types are per interpreter: an exception
    # raised in a child reaches the parent as a description, and containers
    # created in a child are numbered by that child's own counter.
    code = textwrap.dedent("""
    import _interpreters, tavrix
    interp = _interpreters.create("isolated")
    try:
        failure = _interpreters.run_string(interp, '''
    import tavrix
    a = tavrix.SortedMap(key=int)
    b = tavrix.SortedMap(key=int)
    t = tavrix.transaction(b, a)
    pb, pa = t.begin()
    pa[1] = 1
    pb.watch(1)
    b[1] = 5
    t.stage()
    ''')
        assert failure is not None and failure.type.__name__ == "ReadConflictError", failure
        assert failure.type.__module__ == "tavrix"
        assert failure.msg == "a key this transaction read was published over", failure.msg
    finally:
        _interpreters.destroy(interp)
    print("ok")
    """)
    assert run_isolated(code, timeout=60).strip() == "ok"


# A finaliser run by the main interpreter's drop switches this thread to an
# isolated interpreter, whose give-back must run there and then, not wait
# for the main interpreter's give-back under way: a container it drops, or a
# value a write of its replaces.
@pytest.mark.parametrize("give_back", ["del store", "store[0] = 0"])
def test_a_give_back_inside_another_interpreters_give_back_is_its_own(give_back):
    code = textwrap.dedent("""
    import _interpreters, tavrix
    interp = _interpreters.create("isolated")
    failures = []

    class Visitor:
        def __del__(self):
            failures.append(_interpreters.run_string(interp, '''
    import tavrix
    finalised = []

    class Counted:
        def __del__(self):
            finalised.append(None)

    store = tavrix.SortedMap(key=int, value="object")
    store[0] = Counted()
    GIVE_BACK
    assert finalised == [None], finalised
    '''))

    try:
        outer = tavrix.SortedMap(key=int, value="object")
        outer[0] = Visitor()
        del outer
        assert failures == [None], [(failure.type.__name__, failure.msg) for failure in failures if failure]
    finally:
        _interpreters.destroy(interp)
    print("ok")
    """).replace("GIVE_BACK", give_back)
    assert run_isolated(code, timeout=60).strip() == "ok"


# The suite's files that need neither hypothesis nor faulthandler, whose
# native modules cannot load in an interpreter with its own lock.
SUBSET = ["test_containers.py", "test_ordered.py", "test_transactions.py", "test_transactions_isolation.py",
          "test_hostile_input.py"]


def test_the_suite_subset_passes_inside_an_isolated_subinterpreter():
    here = os.path.dirname(os.path.abspath(__file__))
    arguments = ["-q", "-p", "no:cacheprovider", "-p", "no:faulthandler", "-p", "no:randomly", "-p", "no:hypothesispytest"] + [
        os.path.join(here, name) for name in SUBSET]
    inner = f"""
import sys
sys.path.insert(0, {here!r})
import pytest
code = pytest.main({arguments!r})
if code != 0:
    raise SystemExit(f"pytest exited with {{code}}")
"""
    code = f"""
import _interpreters
interp = _interpreters.create("isolated")
assert _interpreters.get_config(interp).gil == "own"
try:
    failure = _interpreters.run_string(interp, {inner!r})
finally:
    _interpreters.destroy(interp)
print("FAILED" if failure is not None else "PASSED", failure and failure.msg)
"""
    out = run_isolated(code, timeout=300)
    assert out.rstrip().splitlines()[-1].startswith("PASSED"), out[-3000:]
    assert " passed" in out and " failed" not in out
