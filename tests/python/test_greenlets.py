"""Drops across greenlet switches: a finaliser inside a drop switches to
another greenlet of the same thread, which drops chains of containers of its
own while that drop is suspended, its frames copied aside and their memory
free for other frames; the suspended drop then resumes, or its greenlet is
dropped or collected. Every container dropped is destroyed by then, and
nothing crashes or hangs. A suspended drop that never unwinds keeps only
what it holds itself: what other greenlets drop meanwhile is destroyed at
once, and memory stays flat. A drop costs the same however many drops are
suspended on its thread, and tearing down thousands of suspended greenlets
takes time in proportion to their number. A greenlet that greenlet frees
still suspended, at the interpreter's end, keeps no drop made afterwards,
whatever stack its memory goes to, in that lifetime of the interpreter or a
later one. Each program runs in a subprocess under a timeout."""

import os
import subprocess
import sys
import sysconfig
import textwrap

import pytest

import greenlet  # noqa: F401  (the programs below import it in their own process)

from container_support import CHAINS, RECORDED, RESIDENT, SANITIZED, lowest_over_fresh_processes, run_isolated

# greenlet copies stacks aside and back without telling AddressSanitizer, so
# the sanitizer's record of which stack bytes are off limits no longer matches
# the frames there: every switch is reported as an error that is none.
pytestmark = pytest.mark.skipif(SANITIZED, reason="greenlet's stack switching is invisible to AddressSanitizer")

ROUNDS = 100

GREENLET_DROPS = """
import gc, sys, greenlet
rounds, ending, start_levels, drop_levels = {case!r}
KINDS = list(MAKERS)

made = 0
finalised = []

class Counted:
    def __init__(self):
        global made
        made += 1

    def __del__(self):
        finalised.append(None)

main = greenlet.getcurrent()

class Switcher:
    def __del__(self):
        main.switch()

exits = []
sys.unraisablehook = lambda raised: exits.append(type(raised.exc_value).__name__)

def kinds_from(first):
    first %= len(KINDS)
    return KINDS[first:] + KINDS[:first]

# A greenlet that drops a map holding a chain and a switcher, which leaves it
# suspended mid-drop once started.
def suspended_drop(round_):
    def run():
        store = MAKERS[kinds_from(round_)[0]]()
        store[0] = Switcher()
        store[1] = chain(Counted(), 10, kinds_from(round_ + 1), Counted)
        del store
    dropping = greenlet.greenlet(run)
    dropping.switch()
    return dropping

# Calls `call` from a C stack `levels` calls deeper than this one's: each
# level passes through C.
def deeper(levels, call):
    if levels:
        return next(map(deeper, (levels - 1,), (call,)))
    return call()

def drop_chains(round_):
    for k in range(20):
        dropped = chain(Counted(), 20, kinds_from(round_ + k), Counted)
        del dropped

for round_ in range(rounds):
    dropping = deeper(start_levels, lambda: suspended_drop(round_))
    deeper(drop_levels, lambda: drop_chains(round_))
    if ending == "resume":
        dropping.switch()
        assert dropping.dead
    elif ending == "drop":
        del dropping
    else:
        cycle = [dropping]
        cycle.append(cycle)
        del cycle, dropping
        gc.collect()
    assert len(finalised) == made, (round_, ending, len(finalised), made)
killed = rounds if ending != "resume" else 0
assert exits == ["GreenletExit"] * killed, exits
print(f"freed {{len(finalised)}} of {{made}}")
"""


# The main greenlet drops its chains from a C stack deeper than the one the
# suspended drop was started from, so that its frames are written over the
# memory that held the suspended drop's; or from a shallower one, so that the
# suspended drop's frames, copied aside, are still there underneath and are
# copied back when it resumes. The suspended drop is resumed by the switch
# that its finaliser waits for; never resumed, it unwinds through that
# finaliser with GreenletExit when its greenlet is dropped, or collected from
# a cycle.
STACKS = {"deeper": (0, 40), "shallower": (100, 0)}


@pytest.mark.parametrize("stack", STACKS)
@pytest.mark.parametrize("ending", ["resume", "drop", "collect"])
def test_containers_dropped_beside_a_drop_suspended_in_another_greenlet_are_destroyed(ending, stack):
    made = ROUNDS * (11 + 20 * 21)
    out = run_isolated(CHAINS + GREENLET_DROPS.format(case=(ROUNDS, ending, *STACKS[stack])), timeout=60)
    assert out.split() == ["freed", str(made), "of", str(made)]


# A greenlet suspended mid-drop that may never unwind: whatever any other
# greenlet of its thread drops afterwards, of any kind or mode, is destroyed
# by its own drop, so every counted value is finalised by the end. What the
# suspended drop holds itself (its switcher) is not counted: it stays with
# the greenlet. Each program prints the values made and finalised.
NEVER_UNWINDING = CHAINS + """
import gc, io, sys, threading, greenlet
KINDS = list(MAKERS)

made = 0
finalised = 0  # a count, not a list: the leaked greenlet's program measures memory

class Counted:
    def __init__(self):
        global made
        made += 1

    def __del__(self):
        global finalised
        finalised += 1

class Switcher:
    def __init__(self, to, beside=()):
        self.to = to
        self.beside = beside

    def __del__(self):
        self.to.switch()

# Calls `call` `levels` Python frames deeper than this one.
def deep(levels, call):
    return deep(levels - 1, call) if levels else call()

# Starts a greenlet that drops a map holding switchers back to this one, which
# leaves it suspended mid-drop, `depth` frames down its stack. The last
# switcher holds the values `beside`, which the drop so destroys once it goes
# on, whatever order the map gives its values back in. With a builtin as its
# body, the greenlet runs no Python code before the drop.
def suspend_a_drop(switchers=1, builtin=False, beside=(), depth=0):
    box = [tavrix.HashMap(key=int, value="object")]
    for key in range(switchers):
        box[0][key] = Switcher(greenlet.getcurrent(), beside if key == switchers - 1 else ())
    drop = box.clear
    del box
    dropping = greenlet.greenlet(drop if builtin else lambda: deep(depth, drop))
    dropping.switch()
    assert not dropping.dead
    return dropping

# Maps of the five kinds in turn, each holding a short chain of counted
# values, and a scalar map beside each; `kept` holds them instead.
def drop_maps(count, kept=None):
    for round_ in range(count):
        store = MAKERS[KINDS[round_ % len(KINDS)]]()
        store[0] = chain(Counted(), 2, KINDS[round_ % len(KINDS):] + KINDS, Counted)
        scalars = tavrix.HashMap(key=int, value="scalar")
        scalars.update((key, key) for key in range(50))
        if kept is not None:
            kept.append((store, scalars))

# Drops from the greenlet calling and from another one.
def drop_maps_from_two_greenlets(count):
    drop_maps(count)
    greenlet.greenlet(drop_maps).switch(count)
"""

# The thread leaves its greenlet suspended and puts it in a cycle, which the
# main thread collects: greenlet queues it for its thread, which switches no
# more. The thread may then drop more.
COLLECTED_ON_ANOTHER_THREAD = """
more = {more}
gc.disable()
queued, collected = threading.Event(), threading.Event()

def suspend_and_drop():
    dropping = suspend_a_drop()
    drop_maps_from_two_greenlets(50)
    cycle = [dropping]
    cycle.append(cycle)
    del cycle, dropping
    queued.set()
    collected.wait()
    drop_maps(more)

thread = threading.Thread(target=suspend_and_drop)
thread.start()
queued.wait()
gc.collect()
collected.set()
thread.join()
gc.collect()
print(made, finalised)
"""

# The greenlet is kept beyond its thread's end, when the thread's own
# thread-local map is dropped, and dropped after it.
OUTLIVING_ITS_THREAD = """
kept = []
local = threading.local()

def suspend_and_drop():
    kept.append(suspend_a_drop())
    local.store = tavrix.SortedMap(key=int, value="object")
    local.store[0] = Counted()
    drop_maps_from_two_greenlets(50)

thread = threading.Thread(target=suspend_and_drop)
thread.start()
thread.join()
kept.clear()
gc.collect()
print(made, finalised)
"""

# A greenlet killed while a second switcher's finaliser is still to run
# switches out again instead of dying, so greenlet leaks it. The drops after
# it must also leave memory flat: resident memory grows less over a second
# batch of drops than holding a tenth of the maps of one batch takes.
LEAKED_BY_GREENLET = RESIDENT + """
sys.stderr, stderr = io.StringIO(), sys.stderr
dropping = suspend_a_drop(switchers=2)
del dropping
told, sys.stderr = sys.stderr.getvalue(), stderr
assert "GreenletExit did not kill" in told, told

drop_maps_from_two_greenlets(2000)
before = resident()
drop_maps_from_two_greenlets(2000)
grown = resident() - before
kept = []
drop_maps(400, kept)
held = resident() - before - grown
del kept
gc.collect()
assert grown < held, (grown, held)
print(made, finalised)
"""

# Greenlets whose bodies are builtins drop on stacks that have run no Python
# code yet: one such greenlet drops while another is suspended mid-drop.
BUILTIN_BODIES = """
first = suspend_a_drop(builtin=True)
kept = []
drop_maps(50, kept)
second = greenlet.greenlet(kept.clear)
second.switch()
assert second.dead
print(made, finalised)
first.switch()
assert first.dead
"""

NEVER_UNWINDING_PROGRAMS = {
    "collected-on-another-thread": COLLECTED_ON_ANOTHER_THREAD.format(more=0),
    "collected-on-another-thread-then-more-drops": COLLECTED_ON_ANOTHER_THREAD.format(more=50),
    "outliving-its-thread": OUTLIVING_ITS_THREAD,
    "leaked-by-greenlet": LEAKED_BY_GREENLET,
    "builtin-bodies": BUILTIN_BODIES,
}


@pytest.mark.parametrize("program", NEVER_UNWINDING_PROGRAMS)
def test_drops_beside_a_greenlet_that_never_unwinds_are_destroyed(program):
    out = run_isolated(NEVER_UNWINDING + NEVER_UNWINDING_PROGRAMS[program], timeout=60)
    made, finalised = map(int, out.split())
    assert made > 0 and finalised == made, (made, finalised)


# A greenlet parked inside a give-back: a write into a map gives back a value
# whose finaliser switches to the main greenlet, before the next value that
# the same give-back took up. Meanwhile the main greenlet writes into another
# map, whose values kept for a finished reader are due, each with a finaliser
# that writes into that map again: every one of those runs, one after
# another (a body runs 1 deep), none waiting for the parked greenlet. Only
# the value its own give-back took up waits for it, and goes once it is
# resumed or killed. Nested, 6,000 due failed on the recursion limit; left to
# the parked greenlet, none ran. (The parked map is locked, so that its
# give-back takes its values up in the order written.)
PARKED_IN_A_GIVE_BACK = RECORDED + """
import sys, greenlet, tavrix
ending, sharing = {case!r}
main = greenlet.getcurrent()
exits = []
sys.unraisablehook = lambda raised: exits.append(type(raised.exc_value).__name__)

class Parking:
    def __del__(self):
        main.switch()

class Taken:
    gone = False

    def __del__(self):
        Taken.gone = True

box = tavrix.HashMap(key=int, value="object")
box[0], box[1] = Parking(), Taken()
parked = greenlet.greenlet(lambda: box.update(((0, 0), (1, 0))))
parked.switch()
assert not parked.dead

store = tavrix.HashMap(key=int, value="object", isolation="snapshot", sharing=sharing)
with store.transaction() as (reader,):
    reader.get(-1)
    for round_ in range(1_500):
        for key in range(10, 14):
            store[key] = Recorded(store)
for write in range(12_000):
    if ran == made - 4:
        break
    store[2_000_000 + write % 5_000] = write
print(made, ran, deepest, Taken.gone)

if ending == "resume":
    parked.switch()
    assert parked.dead
elif ending == "kill":
    del parked
print(Taken.gone, exits)
"""


@pytest.mark.parametrize("sharing", ["locked", "partitioned"])
@pytest.mark.parametrize("ending", ["resume", "kill", "never"])
def test_a_greenlet_parked_in_a_give_back_holds_back_no_other_give_back(ending, sharing):
    out = run_isolated(PARKED_IN_A_GIVE_BACK.format(case=(ending, sharing)), timeout=120).splitlines()
    made, ran, deepest, _ = out[0].split()
    assert int(made) == 6_000 and int(ran) == 6_000 - 4 and int(deepest) == 1, out
    expected = {"resume": "True []", "kill": "True ['GreenletExit']", "never": "False []"}[ending]
    assert out[1] == expected, out


# Costs measured in the same run, each the best of several runs of process
# time, the states compared taking turns, with the collector off as timeit
# has it.
TIMING = """
import time

sys.unraisablehook = lambda raised: None  # the GreenletExit of each killed greenlet

def best_of(runs, call):
    gc.disable()
    try:
        best = float("inf")
        for _ in range(runs):
            start = time.process_time()
            call()
            best = min(best, time.process_time() - start)
        return best
    finally:
        gc.enable()
"""

# Containers created and dropped on the main greenlet, of objects and of
# scalars, with one greenlet suspended in a drop on the thread and with 5,000:
# the 4,999 more are suspended anew each round and resumed after it.
DROPS_BESIDE_SUSPENDED = """
DROPS = 1000
MADE = {"SortedMap object": lambda: tavrix.SortedMap(key=int, value="object"),
        "HashMap scalar": lambda: tavrix.HashMap(key=int, value="scalar")}

def create_and_drop(make):
    def run():
        for _ in range(DROPS):
            dropped = make()
            del dropped
    return run

kept = suspend_a_drop()
best = {}
for round_ in range(7):
    for suspended in (1, 5000):
        more = [suspend_a_drop() for _ in range(suspended - 1)]
        for name, make in MADE.items():
            cost = best_of(5, create_and_drop(make)) / DROPS
            best[name, suspended] = min(best.get((name, suspended), cost), cost)
        for dropping in more:
            dropping.switch()
            assert dropping.dead
for name in MADE:
    print(name.replace(" ", "-"), best[name, 5000] / best[name, 1])
"""


# A drop that walked every suspended drop's record cost some hundred times as
# much with 5,000 suspended, in every process. Where a process's heap happens
# to lay out the containers of one state moves that state's cost by up to
# 1.8x, scalar maps (which look no record up) alike, and for the whole
# process; so each kind's ratio is the lowest over fresh processes.
def test_a_drop_costs_the_same_however_many_drops_are_suspended_on_its_thread():
    def measure():
        out = run_isolated(NEVER_UNWINDING + TIMING + DROPS_BESIDE_SUSPENDED, timeout=180)
        ratios = {name: float(ratio) for name, ratio in (line.split() for line in out.splitlines())}
        assert set(ratios) == {"SortedMap-object", "HashMap-scalar"}, out
        return ratios

    def check(ratios):
        assert all(ratio <= 1.5 for ratio in ratios.values()), (
            f"a drop beside 5,000 suspended cost over 1.5x its cost beside one: {ratios}")

    lowest_over_fresh_processes(measure, check)


# Sorted maps holding the suspended greenlets are dropped, the oldest first,
# so that the greenlets are killed in the order they were suspended, each the
# one suspended longest, and their memory is walked in the order it was
# taken; each greenlet's switcher holds counted values, in a chain of eight
# maps too, which the killed drop goes on to destroy, looking its record up
# for each map. Every value is finalised, and 8,420 greenlets take less than
# four times as long as 2,954.
SUSPENDED_TORN_DOWN = """
def torn_down(count):
    maps = []
    for index in range(count):
        if index % 50 == 0:
            maps.append(tavrix.SortedMap(key=int, value="object"))
        beside = (Counted(), chain(Counted(), 8, ["SortedMap"], Counted))
        maps[-1][index] = suspend_a_drop(beside=beside)
    def run():
        for index in range(len(maps)):
            maps[index] = None
    return run

best = {}
for round_ in range(7):
    for count in (2954, 8420):
        cost = best_of(1, torn_down(count))
        best[count] = min(best.get(count, cost), cost)
        assert finalised == made, (count, made, finalised)
print(best[8420] / best[2954], made, finalised)
"""


def test_tearing_down_suspended_greenlets_takes_time_in_proportion_to_their_number():
    out = run_isolated(NEVER_UNWINDING + TIMING + SUSPENDED_TORN_DOWN, timeout=300)
    ratio, made, finalised = out.split()
    assert int(made) > 0 and finalised == made, out
    assert float(ratio) < 4, out


# Greenlets left suspended in drops, each in a frame of some depth, when the
# interpreter ends: greenlet frees them unwound, and their frame memory goes
# back to the interpreter, to be handed to later stacks. Finalisers that run
# after that drop maps from frames of several depths on the main stack, so
# that some run in memory that a suspended drop's frames took; each map holds
# a file with a line buffered and a value that tells its end. Modules are
# cleared at the end in the reverse order of their import: the greenlets'
# first, then the finalisers'. Every map is destroyed: each value finalised,
# each file written.
SUSPENDED_AT_EXIT = NEVER_UNWINDING + """
import os, types
suspended, suspended_depths, dropping_depths, directory = {case!r}
sys.setrecursionlimit(20000)
finalisers = sys.modules["finalisers"] = types.ModuleType("finalisers")
greenlets = sys.modules["greenlets"] = types.ModuleType("greenlets")

class Told:
    def __del__(self, write=os.write):
        write(1, b"finalised\\n")

class DropsAtExit:
    def __init__(self, depth):
        self.depth = depth
        self.path = os.path.join(directory, str(depth))

    def __del__(self, open=open, SortedMap=tavrix.SortedMap, Told=Told, deep=deep):
        def drop():
            store = SortedMap(key=int, value="object")
            file = open(self.path, "w")
            file.write("a line\\n")
            store[0], store[1] = file, Told()
            del file, store
        deep(self.depth, drop)

finalisers.kept = [DropsAtExit(depth) for depth in dropping_depths]
greenlets.kept = [suspend_a_drop(depth=suspended_depths[index % len(suspended_depths)])
                  for index in range(suspended)]
"""

DROPPING_DEPTHS = (0, 150, 300, 1000, 3000, 5000)


@pytest.mark.parametrize("suspended", [1, 100, 3000])
def test_drops_at_the_end_are_destroyed_beside_greenlets_freed_suspended(suspended, tmp_path):
    case = (suspended, (0, 200, 3000), DROPPING_DEPTHS, str(tmp_path))
    out = run_isolated(SUSPENDED_AT_EXIT.replace("{case!r}", repr(case)), timeout=120)
    written = {depth: (tmp_path / str(depth)).read_text() for depth in DROPPING_DEPTHS}
    assert out.split() == ["finalised"] * len(DROPPING_DEPTHS), out
    assert written == {depth: "a line\n" for depth in DROPPING_DEPTHS}


# One process, two lifetimes of the interpreter: the first leaves greenlets
# suspended in drops at its end; the second, which never imports greenlet,
# starts on the same thread, its thread state where the first's stood, and
# drops many maps from a frame some way down, whose memory a suspended drop's
# frames may have taken. Each of its maps is destroyed and its value
# finalised, and the drops leave memory flat.
EMBEDDING = r"""
#include <Python.h>

int main(int argc, char** argv) {
    for (int lifetime = 1; lifetime < argc; ++lifetime) {
        Py_Initialize();
        if (PyRun_SimpleString(argv[lifetime]) != 0)
            return 1;
        if (Py_FinalizeEx() < 0)
            return 2;
    }
    return 0;
}
"""

FIRST_LIFETIME = NEVER_UNWINDING + """
import types
greenlets = sys.modules["greenlets"] = types.ModuleType("greenlets")
greenlets.kept = [suspend_a_drop() for _ in range(60)]
"""

SECOND_LIFETIME = RESIDENT + """
import sys, tavrix
assert "greenlet" not in sys.modules
sys.setrecursionlimit(10000)
finalised = 0

class Counted:
    def __del__(self):
        global finalised
        finalised += 1

def deep(levels, call):
    return deep(levels - 1, call) if levels else call()

def drop_maps(count):
    for _ in range(count):
        store = tavrix.SortedMap(key=int, value="object")
        store[0] = Counted()
        del store

before = resident()
deep(300, lambda: drop_maps(100000))
print(finalised, (resident() - before) * 4096 // 2**20, flush=True)
"""


def embedding_compiler_command(source, program):
    """The command that builds `source` into `program` against this
    interpreter's shared library, or None when there is none to build
    against."""
    include = sysconfig.get_paths()["include"]
    libdir = sysconfig.get_config_var("LIBDIR")
    version = sysconfig.get_config_var("LDVERSION")
    if not sysconfig.get_config_var("Py_ENABLE_SHARED") or not libdir or not version:
        return None
    return ["gcc", str(source), f"-I{include}", f"-L{libdir}", f"-lpython{version}",
            f"-Wl,-rpath,{libdir}", "-o", str(program)]


def test_a_later_lifetime_of_the_interpreter_destroys_its_drops(tmp_path):
    import tavrix
    source, program = tmp_path / "lifetimes.c", tmp_path / "lifetimes"
    source.write_text(EMBEDDING)
    command = embedding_compiler_command(source, program)
    if command is None:
        pytest.skip("this interpreter has no shared library to embed")
    try:
        built = subprocess.run(command, capture_output=True, text=True, timeout=120)
    except FileNotFoundError:
        pytest.skip("no C compiler to build an embedding program")
    if built.returncode != 0:
        pytest.skip(f"an embedding program does not build here: {built.stderr[-500:]}")
    env = dict(os.environ)
    env["PYTHONHOME"] = sys.base_prefix
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(tavrix.__file__),
                                         os.path.dirname(os.path.dirname(greenlet.__file__))])
    try:
        done = subprocess.run([str(program), textwrap.dedent(FIRST_LIFETIME), textwrap.dedent(SECOND_LIFETIME)],
                              env=env, capture_output=True, text=True, timeout=120)
    except subprocess.TimeoutExpired as expired:
        pytest.fail(f"timed out (a hang): {expired.stdout!r} {expired.stderr!r}")
    assert done.returncode == 0, f"exit status {done.returncode}: {done.stdout}{done.stderr}"
    finalised, grown_mb = map(int, done.stdout.split())
    assert finalised == 100000
    assert grown_mb < 20, done.stdout
