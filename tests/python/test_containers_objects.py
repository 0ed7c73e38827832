"""Object mode: the store holds exactly one reference per stored object, and
gives it back on every path that drops it; cycles through stored values are
collected; a finaliser that re-enters the same container never hangs; a long
chain of maps holding maps is dropped without exhausting the stack, and in a
thread with a small stack chains as deep as a dict's are dropped, compared and
shown, however many threads drop at once; a forked child's threads destroy what
they drop; a drop costs the same however deep the Python stack it is made on."""

import gc
import sys
import weakref

import pytest

import tavrix
import ordered_messages as msg
from container_support import (CHAINS, LEVELS, MAP_TYPES, SANITIZED, SHARINGS, lowest_over_fresh_processes, run_deep,
                               run_isolated)


class Payload:
    pass


@pytest.fixture(params=[(t, level, sharing) for t in MAP_TYPES for level in LEVELS for sharing in SHARINGS],
                ids=lambda kind: "-".join(kind))
def new_map(request):
    """A maker rather than a map: pytest would keep a fixture's map alive."""
    type_name, level, sharing = request.param
    return lambda: getattr(tavrix, type_name)(key=int, value=object, isolation=level, sharing=sharing)


def test_each_path_gives_the_reference_back(new_map):
    object_map = new_map()
    held = Payload()
    alive = weakref.ref(held)
    base = sys.getrefcount(held)
    object_map[1] = held
    assert sys.getrefcount(held) == base + 1
    object_map[1] = held  # replace with itself
    assert sys.getrefcount(held) == base + 1
    object_map[1] = 0  # replace
    assert sys.getrefcount(held) == base
    object_map[1] = held
    del object_map[1]
    assert sys.getrefcount(held) == base
    object_map[1] = held
    assert object_map.pop(1) is held
    assert sys.getrefcount(held) == base
    assert object_map.setdefault(1, held) is held
    assert object_map.setdefault(1, Payload()) is held
    assert sys.getrefcount(held) == base + 1
    object_map.clear()
    assert sys.getrefcount(held) == base
    with pytest.raises(TypeError):
        object_map.update([(2, held), ("x", held)])
    assert sys.getrefcount(held) == base and 2 not in object_map
    object_map.update([(2, held), (3, held), (2, held)])
    assert sys.getrefcount(held) == base + 2
    assert object_map[2] is held and object_map.get(3) is held
    assert sys.getrefcount(held) == base + 2
    del object_map
    gc.collect()
    assert sys.getrefcount(held) == base
    del held
    assert alive() is None


def test_failed_conversions_leak_nothing(new_map):
    object_map = new_map()
    held = Payload()
    base = sys.getrefcount(held)
    for attempt in (lambda: object_map.update([(1, held), (2, held), (1,)]),
                    lambda: object_map.update([(1, held), 5]),
                    lambda: object_map.setdefault("x", held),
                    lambda: object_map.__setitem__(2**64, held)):
        with pytest.raises((TypeError, ValueError, OverflowError)):
            attempt()
        assert sys.getrefcount(held) == base
    assert len(object_map) == 0


def test_cycle_through_a_stored_value_is_collected(new_map):
    object_map = new_map()
    box = Payload()
    box.store = object_map
    object_map[1] = box
    alive = weakref.ref(box)
    del box, object_map
    gc.collect()
    assert alive() is None


def test_scalar_maps_report_no_references():
    store = tavrix.HashMap(key=int)
    store[1] = "text"
    assert gc.get_referents(store) == [type(store)]


REENTRY = """
import gc, tavrix

class Reenter:
    def __init__(self, store, action):
        self.store, self.action = store, action
    def __del__(self):
        if self.action == "write":
            self.store[99] = 1
        elif self.action == "read":
            self.store.get(98)
            len(self.store)
            98 in self.store
        else:
            self.store.clear()

for type_name in ("SortedMap", "HashMap"):
    for sharing in ("locked", "partitioned"):
        for level in ("monotonic_atomic_view", "snapshot"):
            for action in ("write", "read", "clear"):
                drops = {
                    "replace": lambda m: m.__setitem__(1, 0),
                    "delete": lambda m: m.__delitem__(1),
                    "pop": lambda m: m.pop(1),
                    "clear": lambda m: m.clear(),
                    "update": lambda m: m.update([(1, 0)]),
                    "dealloc": None,
                }
                for path, drop in drops.items():
                    store = getattr(tavrix, type_name)(key=int, value=object, isolation=level, sharing=sharing)
                    store[1] = Reenter(store, action)
                    if drop is None:  # only a cycle lets a finaliser reach a dying container
                        del store
                        gc.collect()
                        store = getattr(tavrix, type_name)(key=int, value=object)
                    else:
                        drop(store)
                    store[2] = 2
                    assert store[2] == 2
print("ok")
"""


def test_finaliser_reentering_the_container_never_hangs():
    assert run_isolated(REENTRY, timeout=60).strip() == "ok"


NESTED_DROP = """
import weakref, tavrix

class Leaf:
    pass

for type_name in ("SortedMap", "HashMap"):
    leaf = Leaf()
    alive = weakref.ref(leaf)
    made = leaf
    for _ in range(300_000):
        outer = getattr(tavrix, type_name)(key=int, value=object)
        outer[0] = made
        made = outer
    del outer, leaf
    made = None  # the whole chain goes with its outermost map
    assert alive() is None, type_name
print("ok")
"""


def test_dropping_a_long_chain_of_maps_holding_maps():
    assert run_deep(NESTED_DROP, timeout=120).strip() == "ok"


# Chains as deep as a dict's survive in a thread with a 256 KiB stack, for
# each operation: each level may spend no more stack than a dict's does. A
# sanitizer's frames are several times larger, so there the thread's stack is.
SMALL_STACK = """
import threading, weakref, tavrix
REPR = {repr_text!r}
type_name, operation, depth = {case!r}

class Leaf:
    def __repr__(self):
        return "leaf"

    def __eq__(self, other):
        return type(other) is Leaf

def chain(leaf):
    made = leaf
    for _ in range(depth):
        outer = getattr(tavrix, type_name)(key=int, value=object)
        outer[0] = made
        made = outer
    return made

leaf = Leaf()
alive = weakref.ref(leaf)
held = [chain(leaf)]
other = chain(Leaf())
del leaf
outcome = []

def run():
    try:
        if operation == "drop":
            held.clear()
            outcome.append(alive() is None)
        elif operation == "==":
            outcome.append(held[0] == other)
        else:
            shown = repr(held[0])
            expected = "leaf"
            for _ in range(depth):
                expected = REPR.format(type_name, "int", "0: " + expected)
            outcome.append(shown == expected)
    except RecursionError:
        outcome.append(RecursionError)

threading.stack_size({stack})
thread = threading.Thread(target=run)
thread.start()
thread.join()
assert outcome == [True] or (operation != "drop" and outcome == [RecursionError]), outcome
print("ok")
"""


@pytest.mark.parametrize("case", [("SortedMap", "drop", 3600), ("HashMap", "drop", 3600), ("SortedMap", "==", 1200),
                                  ("SortedMap", "repr", 1100)], ids=lambda case: "-".join(map(str, case)))
def test_chains_as_deep_as_a_dicts_survive_a_small_stack(case):
    stack = 256 * 1024 * (1024 if SANITIZED else 1)
    script = SMALL_STACK.format(case=case, stack=stack, repr_text=msg.REPR)
    assert run_isolated(script, timeout=120).strip() == "ok"


# Threads stopped inside drops of their own: each drops a map whose value's
# finaliser waits until it is released.
HOLDING_DROPS = """
import threading, tavrix

entered = threading.Semaphore(0)
go_on = threading.Event()

class Waiter:
    def __del__(self):
        entered.release()
        go_on.wait()

def holding_a_waiter():
    store = tavrix.HashMap(key=int, value="object")
    store[0] = Waiter()
    return [store]

def hold_drops(count):
    holding = [threading.Thread(target=box.clear) for box in [holding_a_waiter() for _ in range(count)]]
    for thread in holding:
        thread.start()
    for _ in holding:
        entered.acquire()
    return holding

def release_drops(holding):
    go_on.set()
    for thread in holding:
        thread.join()
"""


# However many threads drop chains at once, each drop takes the stack of one
# level. The levels take the kinds named in turn (every kind, where none are
# named). A slow finaliser at every level lets the interpreter lock go, so the
# drops overlap; in the "held" case eight threads first stop inside drops of
# their own, their finalisers waiting, before the chain is dropped. A
# sanitizer's frames are several times larger, so there the threads' stacks
# are four times larger, still far short of what the chains would need one
# level at a time.
MANY_DROPPING = """
import threading, time, weakref, tavrix
droppers, depth, kinds, holders = {case!r}
kinds = kinds or tuple(MAKERS)

class Leaf:
    pass

class Slow:
    def __del__(self):
        time.sleep(0.0005)

leaves = [Leaf() for _ in range(droppers)]
alive = [weakref.ref(leaf) for leaf in leaves]
chains = [chain(leaf, depth, kinds, Slow) for leaf in leaves]
del leaves
start = threading.Barrier(droppers)

def drop(index):
    start.wait()
    chains[index] = None

threading.stack_size({stack})
holding = hold_drops(holders)
dropping = [threading.Thread(target=drop, args=(index,)) for index in range(droppers)]
for thread in dropping:
    thread.start()
for thread in dropping:
    thread.join()
freed = sum(leaf() is None for leaf in alive)
release_drops(holding)
assert freed == droppers, (freed, droppers)
print("ok")
"""


@pytest.mark.parametrize("case", [(16, 2000, ("SortedMap",), 0), (16, 2000, ("SortedMap", "HashMap"), 0),
                                  (16, 2000, None, 0), (1, 1000, ("SortedMap",), 8)],
                         ids=["sorted", "sorted-and-partitioned-hashed", "five-kinds", "held"])
def test_chains_dropped_by_many_threads_at_once_survive_a_small_stack(case):
    stack = 256 * 1024 * (4 if SANITIZED else 1)
    script = CHAINS + HOLDING_DROPS + MANY_DROPPING.format(case=case, stack=stack)
    assert run_isolated(script, timeout=120).strip() == "ok"


# Threads of the parent that are inside drops at a fork do not exist in the
# child; the child's own threads, whose states may take their addresses, must
# still destroy what they drop.
DROPS_ACROSS_A_FORK = """
import os, sys, threading, warnings, tavrix
warnings.simplefilter("ignore", DeprecationWarning)  # forking with threads

holding = hold_drops(8)
sys.stdout.flush()
child = os.fork()
if child == 0:
    finalised = []

    class Counted:
        def __del__(self):
            finalised.append(None)

    def make_and_drop():
        store = tavrix.HashMap(key=int, value="object")
        store[0] = Counted()

    # Eight threads at a time, whose states are then likely to take the
    # addresses of the eight the fork left behind.
    for _ in range(25):
        batch = [threading.Thread(target=make_and_drop) for _ in range(8)]
        for thread in batch:
            thread.start()
        for thread in batch:
            thread.join()
    print(f"finalised {len(finalised)} of 200", flush=True)
    os._exit(0 if len(finalised) == 200 else 1)
status = os.waitpid(child, 0)[1]
release_drops(holding)
assert os.waitstatus_to_exitcode(status) == 0, status
print("ok")
"""


def test_drops_in_a_forked_child_are_destroyed():
    assert run_isolated(HOLDING_DROPS + DROPS_ACROSS_A_FORK, timeout=60).split() == ["finalised", "200", "of", "200", "ok"]


# Object-mode maps created and dropped at Python recursion depth 0 and
# 100,000, timed at the bottom of the stack, the depths taking turns; each
# figure is the best of seven runs of process time, with the collector off.
DROPS_AT_DEPTH = """
import gc, sys, time, tavrix
sys.setrecursionlimit(250_000)
DROPS = 2000

def timed_drops():
    start = time.process_time()
    for _ in range(DROPS):
        dropped = tavrix.SortedMap(key=int, value="object")
        del dropped
    return time.process_time() - start

def at_depth(depth, call):
    return at_depth(depth - 1, call) if depth else call()

gc.disable()
best = {0: float("inf"), 100_000: float("inf")}
for _ in range(7):
    for depth in best:
        best[depth] = min(best[depth], at_depth(depth, timed_drops))
print(best[100_000] / best[0])
"""


# Where a process's heap happens to lay out the maps made at each depth can
# move that depth's cost for the whole process, so the ratio is the lowest
# over fresh processes, a further one run only while it is out of bounds.
def test_a_drop_costs_the_same_however_deep_its_stack():
    def check(figures):
        assert figures["ratio"] < 2, figures
    lowest_over_fresh_processes(lambda: {"ratio": float(run_isolated(DROPS_AT_DEPTH, timeout=120))}, check)
