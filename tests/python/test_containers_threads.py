"""The interpreter lock and threads: scalar batches let other threads run,
concurrent writers and readers keep every invariant, `setdefault` races agree,
`len()` never sees part of a batch; pops racing writers hand out each value
once, and a heap walker beside them never meets an answer half made; the interpreter exits cleanly while daemon threads are inside calls;
life in a sub-interpreter with its own lock; a refused allocation at
construction. Everything that can hang runs in a child interpreter under a
timeout."""

import textwrap

import pytest

from container_support import SANITIZED, run_isolated

GIL_RELEASED = """
import threading, time, tavrix

def progress_during(call):
    ticks = 0
    started = threading.Event()
    done = threading.Event()
    # The ticker sleeps between ticks instead of spinning: a spinning ticker
    # keeps the lock for a whole switch interval each time the main thread
    # asks for it back, and under a sanitizer that interval runs to seconds.
    def ticker():
        nonlocal ticks
        started.set()
        while not done.is_set():
            ticks += 1
            time.sleep(0.0001)
    thread = threading.Thread(target=ticker)
    thread.start()
    started.wait()
    before = ticks
    call()
    during = ticks - before
    done.set()
    thread.join()
    return during

import sys
pairs = [(k, k) for k in range(50_000)]
members = list(range(50_000))
# The ticker, refused the lock, asks for it back only after the switch
# interval, and a call that holds the lock hands it over as soon as it
# returns once asked. So the interval must outlast the held call (and the
# conversions, which it includes) however slow the machine: ten times the held
# call timed here, and never under half a second. The ticker then runs only
# when the store call itself lets go of the lock.
start = time.perf_counter()
tavrix.SortedMap(key=int, value=object).update(pairs)
sys.setswitchinterval(max(0.5, 10 * (time.perf_counter() - start)))

# On a loaded machine the ticker may not be scheduled at all while one batch
# runs: a batch that lets go of the lock is given a few, where one that holds
# it never lets the ticker tick, however often it runs.
def ticks_in_one_of(call, tries=5):
    return any(progress_during(call) > 0 for _ in range(tries))

scalar = tavrix.SortedMap(key=int)
assert ticks_in_one_of(lambda: scalar.update(pairs))
assert ticks_in_one_of(lambda: tavrix.SortedSet(key=int).update(members))
held = tavrix.SortedMap(key=int, value=object)
assert progress_during(lambda: held.update(pairs)) == 0
print("ok")
"""


def test_scalar_batches_release_the_interpreter_lock_and_object_ones_hold_it():
    assert run_isolated(GIL_RELEASED, timeout=120).strip() == "ok"


WRITERS_AND_READERS = """
import threading, tavrix
type_name, sharing = {kind}
is_map = type_name.endswith("Map")
span = 500

def writer(index):
    try:
        base = index * span
        for key in range(base, base + span):
            if is_map:
                store[key] = -key
            else:
                store.add(key)
        for key in range(base, base + span, 2):
            if is_map:
                assert store.pop(key) == -key
            else:
                store.remove(key)
        if is_map:
            store.update((k, -k) for k in range(base, base + span, 2))
        else:
            store.update(range(base, base + span, 2))
    except BaseException as error:
        failures.append(error)

def reader():
    try:
        for _ in range(2000):
            for key in (7, 1001, 3999):
                if is_map:
                    value = store.get(key)
                    assert value is None or value == -key
                else:
                    key in store
            assert 0 <= len(store) <= 8 * span
    except BaseException as error:
        failures.append(error)

for level in ("monotonic_atomic_view", "snapshot", "serializable", "strict_serializable"):
    store = getattr(tavrix, type_name)(key=int, isolation=level, sharing=sharing)
    failures = []
    threads = [threading.Thread(target=writer, args=(i,)) for i in range(8)]
    threads += [threading.Thread(target=reader) for _ in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not failures, (level, failures)
    assert len(store) == 8 * span
    assert all(k in store for k in range(8 * span))
print("ok")
"""


@pytest.mark.parametrize("type_name", ["SortedMap", "HashMap", "SortedSet", "HashSet"])
@pytest.mark.parametrize("sharing", ["locked", "partitioned"])
def test_writers_on_disjoint_ranges_with_readers_at_every_level(type_name, sharing):
    code = WRITERS_AND_READERS.replace("{kind}", repr((type_name, sharing)))
    assert run_isolated(code, timeout=60).strip() == "ok"


SETDEFAULT_RACE = """
import threading, tavrix
for sharing in ("locked", "partitioned"):
    for level in ("monotonic_atomic_view", "snapshot", "strict_serializable"):
        for type_name in ("SortedMap", "HashMap"):
            store = getattr(tavrix, type_name)(key=int, isolation=level, sharing=sharing)
            answers = [[None] * 300 for _ in range(8)]
            barrier = threading.Barrier(8)
            def racer(index):
                barrier.wait()
                for key in range(300):
                    answers[index][key] = store.setdefault(key, index)
            threads = [threading.Thread(target=racer, args=(i,)) for i in range(8)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
            for key in range(300):
                seen = {answers[i][key] for i in range(8)}
                assert seen == {store[key]}, (key, seen)
print("ok")
"""


def test_setdefault_racers_agree_on_every_value():
    assert run_isolated(SETDEFAULT_RACE, timeout=60).strip() == "ok"


BATCH_ATOMIC_LENGTH = """
import threading, tavrix
for type_name in ("SortedMap", "HashMap", "SortedSet", "HashSet"):
    for sharing in ("locked", "partitioned"):
        for level in ("monotonic_atomic_view", "snapshot"):
            store = getattr(tavrix, type_name)(key=int, isolation=level, sharing=sharing)
            batch = 1000
            stop = threading.Event()
            seen = set()
            def watcher():
                while not stop.is_set():
                    seen.add(len(store))
            thread = threading.Thread(target=watcher)
            thread.start()
            for round_ in range(20):
                keys = range(round_ * batch, (round_ + 1) * batch)
                if type_name.endswith("Map"):
                    store.update((k, k) for k in keys)
                else:
                    store.update(keys)
            stop.set()
            thread.join()
            assert all(size % batch == 0 for size in seen), (type_name, level, sharing, sorted(seen)[:10])
print("ok")
"""


def test_length_never_sees_part_of_a_batch():
    assert run_isolated(BATCH_ATOMIC_LENGTH, timeout=90).strip() == "ok"


def test_use_in_a_subinterpreter_with_its_own_lock():
    interpreters = pytest.importorskip("_interpreters")
    interp = interpreters.create("isolated")
    try:
        code = textwrap.dedent("""
            import tavrix
            m = tavrix.SortedMap(key=str, value="object", sharing="partitioned")
            m["a"] = [1]
            m.update({"b": 2})
            assert m["a"] == [1] and len(m) == 2 and m.pop("b") == 2
            s = tavrix.HashSet(key="uint")
            s.update([0, 2**64 - 1])
            assert 2**64 - 1 in s and repr(s) == "HashSet(key='uint', 2 entries)"
            try:
                m["zz"]
            except KeyError as missing:
                assert missing.args == ("zz",)
        """)
        assert interpreters.run_string(interp, code) is None
    finally:
        interpreters.destroy(interp)


NO_MEMORY = """
import gc, sys, tracemalloc, tavrix
import _testcapi

def attempt(fail_at):
    _testcapi.set_nomemory(fail_at, fail_at + 1)
    try:
        tavrix.SortedMap(key=str, value="object", sharing="partitioned")
        return False
    except MemoryError:
        return True
    finally:
        _testcapi.remove_mem_hooks()

refused = 0
for fail_at in range(0, 60):
    refused += attempt(fail_at)
assert refused > 0
gc.collect()
blocks = sys.getallocatedblocks()
for _ in range(3):
    for fail_at in range(0, 60):
        attempt(fail_at)
gc.collect()
grown = sys.getallocatedblocks() - blocks
assert grown < 50, grown
print("ok", refused)
"""


def test_refused_allocation_at_construction_raises_and_leaks_nothing():
    out = run_isolated(NO_MEMORY, timeout=60).split()
    assert out[0] == "ok"


# Pops racing writers and a long batch, which makes the pops wait for the
# store and so build their answer from a copy they check on the next try.
# Writers insert only into an absent key, so every value inserted must be
# handed out by exactly one pop or still be there at the end.
POPS_UNDER_CONTENTION = """
import collections, threading, time, tavrix

type_name, sharing = {kind!r}
m = getattr(tavrix, type_name)(key=str, sharing=sharing)
keys = [f"k{{i}}" for i in range(6)]
inserted, popped = [], []
stop = threading.Event()

def writer(name):
    n, mine = 0, []
    while not stop.is_set():
        for k in keys:
            n += 1
            value = f"{{k}}/{{name}}/{{n}}"
            if m.setdefault(k, value) == value:
                mine.append(value)
    inserted.extend(mine)

def popper():
    mine = []
    while not stop.is_set():
        for k in keys:
            value = m.pop(k, None)
            if value is not None:
                mine.append(value)
        if type_name == "SortedMap":
            try:
                k, value = m.popmin()
            except KeyError:
                continue
            if k in keys:  # the batch's keys sort after them
                mine.append(value)
    popped.extend(mine)

def batcher():
    batch = [(f"z{{i}}", "x" * 20) for i in range(3000)]
    while not stop.is_set():
        m.update(batch)

threads = [threading.Thread(target=writer, args=(w,)) for w in range(2)]
threads += [threading.Thread(target=popper) for _ in range(2)] + [threading.Thread(target=batcher)]
for thread in threads:
    thread.start()
time.sleep(0.5)
stop.set()
for thread in threads:
    thread.join()
handed = collections.Counter(popped + [m[k] for k in keys if k in m])
assert all(count == 1 for count in handed.values()), [v for v, count in handed.items() if count > 1][:5]
assert sorted(handed) == sorted(inserted), (len(handed), len(inserted))
print("ok")
"""


@pytest.mark.parametrize("kind", [("SortedMap", "locked"), ("SortedMap", "partitioned"), ("HashMap", "locked"),
                                  ("HashMap", "partitioned")])
def test_pops_racing_writers_hand_out_each_value_exactly_once(kind):
    assert run_isolated(POPS_UNDER_CONTENTION.format(kind=kind), timeout=120).strip() == "ok"


# Daemon threads inside calls while the main thread exits: calls that let go
# of the interpreter lock, and calls that run Python code (which hands the lock
# on and takes it back) through a user's iterator, mapping, `__contains__`,
# `__eq__` or `__repr__`, or a finaliser of a value the call drops. The
# interpreter ends them as it finalises, and the process must still exit
# normally, every time.
DAEMONS_AT_EXIT = """
import sys, threading, time, tavrix

def busy():
    for _ in range(20):
        pass

# Python code in every hook a map calls on its values.
class Value:
    def __init__(self, n):
        self.n = n
    def __eq__(self, other):
        busy()
        return self.n == other.n
    def __repr__(self):
        busy()
        return "Value()"
    def __del__(self):
        busy()

# A key whose last reference a call drops.
class Key(int):
    def __del__(self):
        busy()

def pairs_of(count):
    for i in range(count):
        busy()
        yield Key(i), i

# A mapping whose items are Python code.
class Pairs:
    def keys(self):
        return range(200)
    def items(self):
        return pairs_of(200)

# A container of members that set algebra takes on the protocol road.
class Members:
    def __contains__(self, member):
        busy()
        return member % 2 == 0
    def __iter__(self):
        for member in range(0, 400, 3):
            busy()
            yield member

def loop():
    pairs = [(i, i) for i in range(20_000)]
    s, t = tavrix.SortedSet(key=int), tavrix.SortedSet(key=int)
    s.update(range(20_000))
    t.update(range(10_000, 30_000))
    m = tavrix.SortedMap(key=int)
    small = tavrix.SortedSet(key=int)
    small.update(range(400))
    a, b, d = (tavrix.SortedMap(key=int, value=object) for _ in range(3))
    a.update([(i, Value(i)) for i in range(200)])
    b.update([(i, Value(i)) for i in range(200)])
    c = {{i: Value(i) for i in range(200)}}
    while True:
        {call}

# The lock changes hands often, so that threads often wait for it inside the
# Python code their calls run.
sys.setswitchinterval(1e-4)
for _ in range(4):
    threading.Thread(target=loop, daemon=True).start()
time.sleep(0.05)
"""

EXIT_RUNS = """
import os, shutil, subprocess, sys
program, runs = {program!r}, {runs}
# As many at once as this process may run on: os.cpu_count() counts the
# machine's cores, and on two pinned cores eight sanitized children at once,
# each hogging a core for seconds, can outlast the hang timeout below.
width = max(2, len(os.sched_getaffinity(0)))
# What the daemon threads hold is abandoned at exit by design; a leak checker
# loaded into the run would report it.
env = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
failures = []
for first in range(0, runs, width):
    children = [subprocess.Popen([sys.executable, "-c", program], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                 text=True, env=env) for _ in range(min(width, runs - first))]
    for child in children:
        try:
            out, _ = child.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            # Where every thread of a hung child stands is what tells a fault.
            # (gdb can take minutes to read a sanitized interpreter's symbols.)
            stacks = ""
            if shutil.which("gdb"):
                try:
                    stacks = subprocess.run(["gdb", "-batch", "-p", str(child.pid), "-ex", "thread apply all bt 40"],
                                            capture_output=True, text=True, timeout=120).stdout
                except subprocess.TimeoutExpired:
                    stacks = " (gdb gave no stacks within 120 s)"
            child.kill()
            out = "hung: " + child.communicate()[0] + stacks
        if child.returncode != 0 or out:
            failures.append((child.returncode, out[-300:] if not out.startswith("hung: ") else out))
print(len(failures), failures[:3])
"""


@pytest.mark.parametrize("call", [
    "s.union(t)",
    "m.update(pairs)",
    "m.update(pairs); del m[:]",
    "d.update(pairs_of(200))",
    "d.update(Pairs())",
    "with d.transaction() as (p,): p.update(Pairs())",
    "s.isdisjoint(Key(i) for i in range(20_000, 20_200))",
    "small.union(Members())",
    "a == b",
    "a == c",
    "repr(a)",
    "d.update([(i, Value(i)) for i in range(200)]); del d[:]",
])
def test_exit_with_daemon_threads_inside_calls_is_clean_every_time(call):
    # A sanitized interpreter takes several times as long to start and end,
    # so the sanitized run, there for the memory faults an exit meets, makes
    # half as many exits; the plain run's fifty are what catch a rare race.
    program = DAEMONS_AT_EXIT.format(call=call)
    runs = 25 if SANITIZED else 50
    assert run_isolated(EXIT_RUNS.format(program=program, runs=runs), timeout=600).strip() == "0 []"


# A daemon thread's object-mode group commits while a batch holds its scalar
# participant, so it waits for that set's hold with the interpreter lock given
# up, wins it when the batch ends and asks for the lock back, keeping the
# hold. The main thread holds the interpreter lock meanwhile (a thread that
# waits for it is not let in until its holder blocks, with this switch
# interval) and then ends, so the interpreter begins to finalise while the
# group still waits and parks it for good there. An object in a cycle,
# collected at exit, then adds to the set in its finaliser: a hold kept by the
# parked thread made that wait for ever, every time.
HOLDS_AT_EXIT = """
import sys, threading, time, tavrix

sys.setswitchinterval(100)
# The main thread holds the interpreter lock for three times what the same
# batch takes here, so that the batch ends inside that hold on a loaded
# machine too, and the group is then parked holding the store.
start = time.perf_counter()
tavrix.SortedSet(key=int).update(range({batch}))
hog = 3 * (time.perf_counter() - start) + 0.5
s = tavrix.SortedSet(key=int)
m = tavrix.SortedMap(key=int, value="object")
staged, committing = threading.Event(), threading.Event()

def batch():
    staged.wait()
    s.update(range({batch}))

def group():
    g = tavrix.transaction(m, s)
    mine, theirs = g.begin()
    mine[1] = [1]
    theirs.add(-1)
    g.stage()
    staged.set()
    time.sleep(0.15)
    committing.set()
    g.commit()

class Cycle:
    def __init__(self):
        self.me = self
    def __del__(self):
        s.add(-2)

threading.Thread(target=batch, daemon=True).start()
threading.Thread(target=group, daemon=True).start()
Cycle()
committing.wait()
time.sleep(0.05)
end = time.perf_counter() + hog
while time.perf_counter() < end:
    pass
"""


def test_exit_never_waits_for_a_hold_kept_by_a_parked_daemon_group():
    # The batch must outlast the group's wait of 0.15 s before its commit,
    # several times over (0.4 s here, idle); a sanitizer slows it some ten
    # times, so there it is a quarter as long.
    program = HOLDS_AT_EXIT.format(batch=5 * 10**4 if SANITIZED else 2 * 10**5)
    assert run_isolated(EXIT_RUNS.format(program=program, runs=8), timeout=600).strip() == "0 []"


# A heap walker beside pops that wait for the store: a batch holds the store
# while `popmin` asks for it, so the pop gives the interpreter lock up, and the
# walker then reads every tuple the collector knows of. No object the pop is
# still building may be among them.
POPS_BESIDE_A_HEAP_WALKER = """
import gc, threading, time, tavrix

isolation, sharing, key = {case!r}
m = tavrix.SortedMap(key=key, isolation=isolation, sharing=sharing)
as_key = (lambda i: i) if key == "int" else (lambda i: f"a{{i:06}}")
# The batch's keys sort after every key the popper inserts.
batch = [(as_key(10**5 + i), i) for i in range(3000)]
stop = threading.Event()
rounds = {{"pops": 0, "walks": 0}}

def batcher():
    while not stop.is_set():
        m.update(batch)

def popper():
    i = 0
    while not stop.is_set():
        i += 1
        m[as_key(i % 1000)] = i
        assert m.popmin() == (as_key(i % 1000), i)
        rounds["pops"] += 1

def walker():
    while not stop.is_set():
        for o in gc.get_objects():
            if type(o) is tuple:
                for x in o:
                    pass
                if len(o) == 2:
                    repr(o)
        rounds["walks"] += 1

threads = [threading.Thread(target=f) for f in (batcher, popper, walker)]
for thread in threads:
    thread.start()
time.sleep({seconds})
stop.set()
for thread in threads:
    thread.join()
assert rounds["pops"] > 0 and rounds["walks"] > 0, rounds
print("ok")
"""


@pytest.mark.parametrize("case", [(isolation, sharing, key) for isolation in ("monotonic_atomic_view", "serializable")
                                  for sharing in ("locked", "partitioned") for key in ("int", "str")])
def test_pops_that_wait_for_the_store_show_a_heap_walker_no_unfinished_tuple(case):
    assert run_isolated(POPS_BESIDE_A_HEAP_WALKER.format(case=case, seconds=3), timeout=120).strip() == "ok"
