"""Groups beside long batches and busy stores, each scenario in its own
interpreter under a timeout so that a stall or a starved commit fails instead
of freezing the run.

Nothing waits for a store while holding the interpreter lock: opening a group
on a locked store that a batch holds, and an object-mode group's stage,
rollback, reset and commit waiting on a scalar participant the batch holds,
all leave the interpreter's other threads running. An object-mode group's
commit is not starved by batches that leave its scalar participant free only
for instants, nor, at any level, a group's whose two stores batches keep
busy. And a group over several containers sees one cut of them: no group
commit is visible in one participant's view and missing from another's.

Every time bound is relative to a control measured in the same run, beside
the same load, so that a busy machine, which slows both, does not fail it.
And a scenario that misses its bound runs again in a fresh process, up to
three in all: beside a second full test run on the same cores, a scheduler
now and then stood one process's threads still for a second, where the
fault each bound guards against stalls every process, every time. A wrong
result, a crash or a hang fails at once, and so does a block that batch
after batch went past, which no scheduler explains.
"""

import os

import pytest

from container_support import LEVELS, SANITIZED, SHARINGS, run_isolated

SCALE = float(os.environ.get("TAVRIX_STRESS_SCALE", "1"))


def script(template, **values):
    """The template with each upper-case name replaced by its value's repr."""
    for name, value in values.items():
        template = template.replace(name, repr(value))
    return template


# A scenario that misses a timing bound says so by this exit status, with
# what it measured on stderr, so that it can be told from a wrong result.
OUT_OF_BOUNDS = 3
BOUNDED = f"""
import sys

def within_bound(held, message):
    if not held:
        print(message, file=sys.stderr, flush=True)
        sys.exit({OUT_OF_BOUNDS})
"""


def run_within_bounds(code, timeout, processes=3):
    """Runs a timed scenario in a fresh interpreter, and in another while it
    misses its bound, `processes` in all; the last one's failure is the test's."""
    for process in range(processes):
        try:
            return run_isolated(BOUNDED + code, timeout=timeout)
        except AssertionError as failed:
            if not str(failed).startswith(f"exit status {OUT_OF_BOUNDS}:") or process == processes - 1:
                raise

# The batch thread starts `update()` holding the interpreter lock while it
# converts the members, and gives it up only when the batch enters the store,
# which it then holds for the whole batch (a locked store; a partitioned one
# holds one partition at a time). So once this thread runs again after its
# short sleep, the batch is inside the store, and the call under test starts
# there. A set's batch holds the store as long as a map's of the same size, in
# half the memory: two million members hold it for seconds (1-2 s a million
# here, idle), and under a sanitizer, which slows the batch several times, a
# third as many. The ticker sleeps 1 ms at a time; the longest gap between its
# wakeups, from the call's start until both the call and the batch are done,
# is how long every Python thread stood still.
#
# How long a gap is allowed depends on the machine: on an idle one the ticker
# wakes every millisecond or two, on one loaded forty deep the scheduler alone
# holds it back for half a second. So the same batch runs first beside a
# control, this thread waiting for the batch in `join`, which gives the
# interpreter lock up, and the call's pause is held to three times the
# control's (never less than FLOOR, which absorbs an idle machine's jitter
# and what the call does with the lock once it has its store). A call that
# waits for the store with the interpreter lock held freezes every thread for
# the whole wait: seconds on a locked store, where the call waits for the
# whole batch, so a pause of over half the span watched fails too, however
# slow the control was. (On a partitioned store the call waits for one
# partition's part of the batch at most, too short to tell from the
# scheduler's own pauses; there the bound guards against a wait for the
# whole batch.)
STALL = """
import threading, time, tavrix

call, level, sharing = CALL, LEVEL, SHARING
KEYS = KEY_COUNT
FLOOR = 0.05

def batch_store():
    return tavrix.HashSet(key=int, isolation=level, sharing=sharing)

def beside_a_batch(store, wait):
    # Answers the ticker's longest pause while `wait` runs on this thread
    # beside a batch on `store`, the span watched and the batch's part of it.
    entered = threading.Event()
    stop = threading.Event()
    batch_end = []
    wakeups = []

    def fill():
        entered.set()
        store.update(range(KEYS))
        batch_end.append(time.perf_counter())

    def tick():
        while not stop.is_set():
            time.sleep(0.001)
            wakeups.append(time.perf_counter())

    ticker = threading.Thread(target=tick)
    filler = threading.Thread(target=fill)
    ticker.start()
    filler.start()
    entered.wait()
    time.sleep(0.1)
    started = time.perf_counter()
    wait()
    returned = time.perf_counter()
    filler.join()
    stop.set()
    ticker.join()
    end = max(returned, batch_end[0])
    marks = [started] + [w for w in wakeups if started < w < end] + [end]
    pause = max(later - earlier for earlier, later in zip(marks, marks[1:]))
    return pause, returned - started, end - started, batch_end[0] - started

control, _, _, _ = beside_a_batch(batch_store(), lambda: None)

a = batch_store()
b = tavrix.SortedMap(key=int, isolation=level, sharing=sharing)
objects = tavrix.SortedMap(key=int, isolation=level, sharing=sharing, value="object")
group = None
if call not in ("open", "open_two"):
    group = tavrix.transaction(objects, a)
    mine, theirs = group.begin()
    mine[1] = ["kept"]
    theirs.add(-1)
    if call in ("rollback", "commit"):
        group.stage()

def the_call():
    if call == "open":
        tavrix.transaction(a)
    elif call == "open_two":
        tavrix.transaction(a, b)
    elif call == "stage":
        group.stage()
    elif call in ("rollback", "reset", "commit"):
        getattr(group, call)()
    else:
        with group:
            pass

pause, waited, watched, batch = beside_a_batch(a, the_call)
within_bound(batch > 0.3, f"the batch ended {batch:.3f}s after the call started")
print(f"pause {pause:.3f}s control {control:.3f}s call {waited:.3f}s batch {batch:.3f}s")
bound = min(watched / 2, 3 * max(control, FLOOR))
within_bound(pause < bound, (
    f"every thread stood still {pause:.3f}s while {call} waited {waited:.3f}s behind the batch "
    f"(beside a wait that gives the interpreter lock up, {control:.3f}s)"))
if call == "stage":
    group.commit()
assert len(a) == KEYS + (call in ("stage", "commit", "with"))
if call in ("stage", "commit", "with"):
    assert objects[1] == ["kept"] and -1 in a
if call in ("rollback", "reset"):
    assert 1 not in objects and -1 not in a
"""

STALL_CASES = [
    *[(call, level, "locked") for call in ("open", "open_two", "with")
      for level in ("monotonic_atomic_view", "snapshot")],
    ("stage", "snapshot", "locked"),
    ("rollback", "snapshot", "locked"),
    ("commit", "snapshot", "locked"),
    ("reset", "snapshot", "locked"),
    ("open_two", "snapshot", "partitioned"),
    ("with", "snapshot", "partitioned"),
]


@pytest.mark.parametrize("call,level,sharing", STALL_CASES)
def test_waiting_behind_a_batch_lets_every_other_thread_run(call, level, sharing):
    code = script(STALL, CALL=call, LEVEL=level, SHARING=sharing, KEY_COUNT=6 * 10**5 if SANITIZED else 2 * 10**6)
    out = run_within_bounds(code, timeout=180)
    assert out.startswith("pause "), out


# Threads that run batches back to back on stores, and the longest of a
# series of transaction blocks beside them. Each scenario compares the longest
# block of the kind under test with the longest of a control under the same
# load, measured first in the same run, so that a loaded machine, which
# slows both alike, does not fail the bound: the block under test may take
# ten times the control's longest, and never less than ten times FLOOR (on an
# idle machine the control's longest can be a millisecond or two, and ten of
# those are less than one scheduler slice on a loaded two-core machine; at
# 0.05 s the bound never drops below half a second, still far under the
# seconds a starved commit waits).
#
# The load stops by itself at its deadline, and a starved block ends there and
# fails the bound instead of running into the timeout. For the blocks under
# test the deadline is one and a half times the bound after the last of them
# may start (the end of their SPAN, or each block's own start where a phase
# runs on until its load has run enough batches): a block still waiting there
# has waited longer than the bound allows, while blocks that keep within it
# have all ended by then. The control's longest is taken over at least
# MIN_BLOCKS blocks, however slow they are, so that it is a longest of many.
LOADED = """
import os, threading, time, tavrix

FLOOR, MIN_BLOCKS, HANG_CAP = 0.05, 20, 60.0

# Each (store, batch) job on a thread of its own, until the deadline, which
# a scenario moves once it knows the bound; HANG_CAP only ends a control that
# never finishes, well within the timeout.
class Load:
    def __init__(self, jobs, cap=HANG_CAP):
        self.deadline = time.perf_counter() + cap
        self.done = [0] * len(jobs)
        self.threads = [threading.Thread(target=self.run, args=(i, *job)) for i, job in enumerate(jobs)]
        for thread in self.threads:
            thread.start()
        while min(self.done) == 0:
            time.sleep(0.001)

    def run(self, index, store, batch):
        while time.perf_counter() < self.deadline:
            store.update(batch)
            self.done[index] += 1

    def running(self):
        return time.perf_counter() < self.deadline

    def stop(self):
        self.deadline = float("-inf")
        for thread in self.threads:
            thread.join()

def longest_block(block, load, span, at_least=1, batches=0, patience=None):
    # Over `span`, at least `at_least` blocks and until each load thread has
    # run `batches` batches, while the load lasts; with `patience`, the load
    # lasts that long after each block starts, and never past HANG_CAP.
    longest, blocks = 0.0, 0
    end = time.perf_counter() + span
    cap = time.perf_counter() + HANG_CAP
    while (time.perf_counter() < end or blocks < at_least or min(load.done) < batches) and load.running():
        start = time.perf_counter()
        if patience is not None:
            load.deadline = min(start + patience, cap)
        block(blocks)
        longest = max(longest, time.perf_counter() - start)
        blocks += 1
    return longest, blocks

def bound_over(control):
    return 10 * max(control, FLOOR)
"""

# Six threads keep the scalar participant busy with 10,000-key batches, so its
# hold is free only for instants between them. The same load runs first
# beside scalar groups, the control, then beside object-mode groups (every
# block writes to both participants).
#
# A commit that only tried the busy store with the interpreter lock held, and
# waited for it between tries, would win it only at a moment when no batch is
# in the store or queued for it, every batch thread wanting the interpreter
# lock instead. Two threads with 5,000-key batches left the scheduler enough
# such moments that it got through in some processes; six threads, whose
# batches hold the store far longer than they hold the interpreter lock, leave
# next to none, and it waits out its whole patience. So each block also counts
# the batches completed while it ran. A commit queued with the batches as a
# writer is passed only by those ahead of it at each of its few waits for the
# store, as a control block is, however loaded the machine: a scheduler that
# stands a block's thread still while the batches run does so to both kinds of
# block alike, and one that stands the whole process still stops the batches
# too. On two cores, idle and beside four CPU-bound processes, the object-mode
# blocks' most was at most twice the control's most, a starving commit's at
# least ten times on a locked store (six and a half on a partitioned one,
# where it needs one partition). A block passed by more than four times the
# control's most is that fault, in that very process, and fails at once; only
# the time bound, which guards against whatever else holds a block back, is
# measured afresh when missed. The control's most counts as no fewer than two
# batches a thread, its waits at stage and at commit behind one of each: under
# a sanitizer, with half the batch and every batch several times slower, the
# control may run only MIN_BLOCKS blocks, and its most fell to 8 beside an
# object-mode most of 20.
STARVE = LOADED + """
level, sharing, participant_type = LEVEL, SHARING, PARTICIPANT
SPAN, BATCH, LOADERS, PASSING = 1.5, BATCH_SIZE, 6, 4

def participant():
    return getattr(tavrix, participant_type)(key=int, isolation=level, sharing=sharing)

def write(view, key):
    if participant_type.endswith("Set"):
        view.add(key)
    else:
        view[key] = key

def longest_beside_batches(first, value_of, at_least, patience=None):
    # The longest block, how many there were, the most batches one let by,
    # and how many batches each load thread ran.
    second = participant()
    jobs = []
    for index in range(LOADERS):
        base = (index + 1) * 10**7
        members = range(base, base + BATCH)
        jobs.append((second, members if participant_type.endswith("Set") else [(k, k) for k in members]))
    load = Load(jobs)
    most = [0]

    def block(n):
        before = sum(load.done)
        with tavrix.transaction(first, second) as (mine, theirs):
            mine[n] = value_of(n)
            write(theirs, -n - 1)
        most[0] = max(most[0], sum(load.done) - before)

    longest, blocks = longest_block(block, load, SPAN, at_least, BATCHES, patience)
    load.stop()
    assert len(first) == blocks
    return longest, blocks, most[0], load.done

# Each phase runs until each load thread has run BATCHES batches too, some two
# dozen in all: on a loaded machine under a sanitizer two threads ran fewer
# than ten each in SPAN. A block under test that is still waiting one and a
# half times the bound after it started stops the load, then ends and fails
# the bound. A block that outwaited its patience stops the load early: the
# longest block, in the message, then says why.
BATCHES = 4
scalar, scalar_blocks, scalar_most, ran = longest_beside_batches(
    tavrix.SortedMap(key=int, isolation=level, sharing=sharing), int, MIN_BLOCKS)
within_bound(min(ran) >= BATCHES, f"load ran {ran} batches beside blocks of at most {scalar:.3f}s")
bound = bound_over(scalar)
objects, object_blocks, object_most, ran = longest_beside_batches(
    tavrix.SortedMap(key=int, isolation=level, sharing=sharing, value="object"), lambda n: [n], 1,
    1.5 * bound)
print(f"scalar {scalar:.3f}s over {scalar_blocks} blocks, object {objects:.3f}s over {object_blocks} blocks; "
      f"at most {scalar_most} and {object_most} batches a block")
assert object_most <= PASSING * max(scalar_most, 2 * LOADERS), (
    f"an object-mode block let {object_most} batches by, a scalar one at most {scalar_most}")
within_bound(min(ran) >= BATCHES, f"load ran {ran} batches beside blocks of at most {objects:.3f}s")
within_bound(objects <= bound, f"object-mode blocks {objects:.3f}s, scalar ones {scalar:.3f}s")
assert scalar_blocks >= MIN_BLOCKS, scalar_blocks
"""

STARVE_CASES = [
    ("monotonic_atomic_view", "locked", "HashSet"),
    ("monotonic_atomic_view", "partitioned", "HashSet"),
    ("serializable", "locked", "HashSet"),
    ("serializable", "partitioned", "HashSet"),
    ("snapshot", "locked", "HashMap"),
    ("strict_serializable", "partitioned", "HashMap"),
]


@pytest.mark.parametrize("level,sharing,participant", STARVE_CASES)
def test_an_object_mode_commit_is_not_starved_by_batches_on_its_scalar_participant(level, sharing, participant):
    code = script(STARVE, LEVEL=level, SHARING=sharing, PARTICIPANT=participant,
                  BATCH_SIZE=5_000 if SANITIZED else 10_000)
    out = run_within_bounds(code, timeout=120)
    assert out.startswith("scalar "), out


# Writers move 1 between a[0] and b[0] in groups, so every cut of the two has
# them summing to TOTAL. Readers add them up in read-only groups, one naming
# the containers in each order, and pace the writers: a committed read lets
# one transfer through. Every fourth read is made to collide with transfers.
# Its group adds c, a locked store at monotonic_atomic_view created between a
# and b: a group opens c after its snapshot-level participants' cut, while
# one that opened its participants one after another would open a, then c,
# then b. The reader first has its walker start comparing c with another set,
# a walk that holds c with the interpreter lock given up throughout, then
# lets every writer through and opens its group, which waits for c while the
# transfers commit: opened one after another, such groups saw a transfer in b
# and not in a in a third to a half of these reads, in every case. (The group
# is read and abandoned: its commit would wait for c again.) A tear of
# a group commit that published its second store under holds of its own
# needs the reader's cut in the instant between the writer's two
# publications, which only a commit that runs with the interpreter lock
# released leaves room for, so batches on other keys of a and b keep the
# writers' commits waiting for their holds (a commit that waited publishes
# without the interpreter lock), beside a short switch interval. A reader
# keeps the sum its body saw even when its commit refuses or it abandons the
# group, so a serializable body is held to one cut too, not only what
# commits.
#
# Each reader stops at its count, or once the time budget is spent and it has
# committed at least the floor of reads: a loaded machine then reads less,
# never into the timeout. With its participants opened one after another,
# every case tore in every run, idle, on two cores beside two and six
# CPU-bound processes, and under a sanitizer, first at attempts 1 to 140 of
# the plain run (whose floor is 2,500 reads) and 1 to 44 of the sanitized
# one (whose floor is 300, a read costing several times as much there).
TORN = """
import sys, threading, time, tavrix

sys.setswitchinterval(1e-5)
level, sharing, READS = LEVEL, SHARING, READS_PER_READER
FLOOR, BUDGET = FLOOR_PER_READER, BUDGET_SECONDS
TOTAL, WRITERS, HELD_EVERY = 1000, 4, 4
BATCH, WALK = BATCH_SIZE, WALK_SIZE
a = tavrix.HashMap(key=int, isolation=level, sharing=sharing)
c = tavrix.SortedSet(key=int, isolation="monotonic_atomic_view", sharing="locked")
b = tavrix.HashMap(key=int, isolation=level, sharing=sharing)
a[0] = TOTAL // 2
b[0] = TOTAL - a[0]
# Disjoint and interleaved: the comparison walks both whole.
d = tavrix.SortedSet(key=int)
c.update(range(0, 2 * WALK, 2))
d.update(range(1, 2 * WALK, 2))
readers_done = threading.Event()
permits = threading.Semaphore(0)
asked = [threading.Event() for _ in range(2)]
walking = [threading.Event() for _ in range(2)]
failures = []
moves = [0] * WRITERS
# Per reader: committed reads, torn committed, torn bodies, the attempt that first tore.
seen = [[0, 0, 0, None], [0, 0, 0, None]]

def transfer(index):
    try:
        while not readers_done.is_set():
            permits.acquire()
            try:
                with tavrix.transaction(a, b) as (x, y):
                    x[0] = x[0] - 1
                    y[0] = y[0] + 1
                moves[index] += 1
            except tavrix.ConflictError:
                pass
    except BaseException as e:
        failures.append(repr(e))

# Back to back, batches on both containers could starve the groups (a commit
# needs both holds at once) while the versions the waiting groups pin slow
# every batch further: a batch after which nothing committed waits a little.
def load(target, base):
    batch = [(k, k) for k in range(base, base + BATCH)]
    progress = -1
    while not readers_done.is_set():
        target.update(batch)
        now = sum(moves) + seen[0][0] + seen[1][0]
        if now == progress:
            time.sleep(0.001)
        progress = now

class Abandoned(Exception):
    pass

# The walker's call starts within microseconds of telling its reader, far
# sooner than the switch interval hands the interpreter lock on, so the
# reader's group finds c held for the whole walk.
def walk(index):
    while True:
        asked[index].wait()
        asked[index].clear()
        if readers_done.is_set():
            return
        walking[index].set()
        c.isdisjoint(d)

def read(index):
    pair = (a, b) if index == 0 else (b, a)
    counts = seen[index]
    attempts = 0
    try:
        while counts[0] < READS and (counts[0] < FLOOR or time.perf_counter() < deadline):
            total = None
            attempts += 1
            held = attempts % HELD_EVERY == 0
            if held:
                asked[index].set()
                walking[index].wait()
                walking[index].clear()
                permits.release(WRITERS)
            try:
                with tavrix.transaction(*((pair[0], c, pair[1]) if held else pair)) as views:
                    total = views[0][0] + views[-1][0]
                    if held:
                        raise Abandoned
            except (Abandoned, tavrix.ConflictError):
                counts[2] += total is not None and total != TOTAL
                continue
            finally:
                if total is not None and total != TOTAL and counts[3] is None:
                    counts[3] = attempts
            counts[0] += 1
            counts[1] += total != TOTAL
            counts[2] += total != TOTAL
            permits.release()
    except BaseException as e:
        failures.append(repr(e))

others = [threading.Thread(target=transfer, args=(i,)) for i in range(WRITERS)]
others += [threading.Thread(target=load, args=(store, 1)) for store in (a, b)]
others += [threading.Thread(target=walk, args=(i,)) for i in range(2)]
readers = [threading.Thread(target=read, args=(i,)) for i in range(2)]
started = time.perf_counter()
deadline = started + BUDGET
for thread in others + readers:
    thread.start()
for thread in readers:
    thread.join()
readers_done.set()
permits.release(WRITERS)
for event in asked:
    event.set()
for thread in others:
    thread.join()
assert not failures, failures
assert all(s[0] >= FLOOR for s in seen), seen
assert a[0] + b[0] == TOTAL and a[0] == TOTAL // 2 - sum(moves), (a[0], b[0], sum(moves))
assert sum(moves) > 100, moves
print(f"reads {sum(s[0] for s in seen)} moves {sum(moves)} in {time.perf_counter() - started:.1f}s")
assert all(s[1] == 0 for s in seen), f"torn pairs committed (a, b) and (b, a): {[s[1] for s in seen]} {seen}"
assert all(s[2] == 0 for s in seen), f"torn pairs seen in bodies (a, b) and (b, a): {[s[2] for s in seen]} {seen}"
"""

# Committed read-only groups per case: 10^5 for the snapshot level and on
# locked stores, where tears of a commit are rarer; fewer for the
# serializable levels on partitioned stores. The batches are of 1,000 keys
# on either sharing: 5,000 on a locked store, whose one lock every group
# needs, held the readers to some twenty reads a second beside the walks on
# two loaded cores. Under a sanitizer every read costs several times as
# much: there a sixteenth of the reads, a fifth of the batch and a quarter
# of the walk keep the run short, while the plain run holds the full counts
# where the budget allows, and the floor wherever it does not.
TORN_CASES = [
    ("snapshot", "partitioned", 10**5),
    ("snapshot", "locked", 10**5),
    ("serializable", "partitioned", 4 * 10**4),
    ("serializable", "locked", 10**5),
    ("strict_serializable", "partitioned", 4 * 10**4),
    ("strict_serializable", "locked", 10**5),
]


@pytest.mark.parametrize("level,sharing,reads", TORN_CASES)
def test_a_group_sees_one_cut_of_its_containers(level, sharing, reads):
    # Scaled up freely, but never below the count the case is sized for.
    per_reader = max(reads, int(reads * SCALE)) // (32 if SANITIZED else 2)
    code = script(TORN, LEVEL=level, SHARING=sharing, READS_PER_READER=per_reader,
                  BATCH_SIZE=1_000 // (5 if SANITIZED else 1), WALK_SIZE=20_000 // (4 if SANITIZED else 1),
                  FLOOR_PER_READER=min(per_reader, 300 if SANITIZED else 2_500), BUDGET_SECONDS=10.0)
    out = run_isolated(code, timeout=240)
    assert out.startswith("reads "), out


# Two threads on each of two stores run batches back to back, so each store's
# lock (or partition) passes from one batch to the next with a writer always
# waiting for it, and a group must still win both stores at once: at every
# level (at the snapshot levels a waiting group's snapshot also keeps every
# batch's versions, which slows the batches themselves), and whether or not
# an object-mode participant, beside them and not loaded, joins the group.
# Every block writes to every participant. The control is a transaction over
# one of the busy stores alone, under the same load. On two CPUs the four
# batch threads and the blocks contend as on a small machine, where a moment
# with both stores free is rarest; under a sanitizer a fifth of the batch
# holds the store about as long.
BOTH_BUSY = LOADED + """
level, sharing, group_kind = LEVEL, SHARING, GROUP
SPAN = 2.0
os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:2])
a, b = (tavrix.HashMap(key=int, isolation=level, sharing=sharing) for _ in range(2))
participants = [a, b]
if group_kind == "object":
    participants.append(tavrix.SortedMap(key=int, isolation=level, sharing=sharing, value="object"))
batch = [(k, k) for k in range(10**7, 10**7 + BATCH_SIZE)]
load = Load([(store, batch) for store in (a, b) for _ in range(2)])

def alone(n):
    with tavrix.transaction(a) as (view,):
        view[-n - 1] = n

def together(n):
    with tavrix.transaction(*participants) as views:
        for view in views:
            view[n] = n

started = list(load.done)
control, control_blocks = longest_block(alone, load, SPAN, MIN_BLOCKS)
bound = bound_over(control)
load.deadline = time.perf_counter() + SPAN + 1.5 * bound
between = list(load.done)
group, group_blocks = longest_block(together, load, SPAN)
ended = list(load.done)
load.stop()
batches = [[later - earlier for earlier, later in zip(before, after)]
           for before, after in ((started, between), (between, ended))]
print(f"control {control:.3f}s over {control_blocks} blocks, group {group:.3f}s over {group_blocks} blocks, "
      f"batches {batches}")
within_bound(group <= bound, f"a group over two busy stores waited {group:.3f}s, a lone transaction {control:.3f}s")
assert control_blocks >= MIN_BLOCKS, control_blocks
assert min(min(phase) for phase in batches) >= 2, batches
assert all(a[-n - 1] == n for n in range(control_blocks))
assert all(store[n] == n for store in participants for n in range(group_blocks))
"""


@pytest.mark.parametrize("level", LEVELS)
@pytest.mark.parametrize("sharing", SHARINGS)
@pytest.mark.parametrize("group", ["scalar", "object"])
def test_a_group_over_two_busy_stores_waits_at_most_ten_times_a_lone_transaction(level, sharing, group):
    code = script(BOTH_BUSY, LEVEL=level, SHARING=sharing, GROUP=group, BATCH_SIZE=1_000 if SANITIZED else 5_000)
    out = run_within_bounds(code, timeout=180)
    assert out.startswith("control "), out


# A group over object-mode containers that other object-mode groups keep
# committing to, and over scalar containers that batches keep busy, waits
# for the scalar ones (at the cut, at stage and at commit) while its own
# object-mode participants' values are in play. What the other groups' commits
# give back to those containers meanwhile, values whose finalisers take a
# while, must be theirs to release: a group that collected it all and released
# it at its end would run everyone's finalisers, each handing the interpreter
# lock to eight threads and waiting to get it back, and one attempt would take
# seconds. So the five-store group's longest attempt (refusals counted as
# attempts too) is held to ten times the longest of its own sub-groups, run in
# turn with it beside the same load, and never less than a second. A
# watchdog stops the load once an attempt has outrun the bound by half, so
# that a stuck attempt ends and fails instead of running into the timeout.
MIXED = """
import os, threading, time, tavrix

SPAN, PATIENCE, FLOOR, ROUNDS = SPAN_SECONDS, PATIENCE_SECONDS, 1.0, 10
os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:2])
S1 = tavrix.HashMap(key=int)
S2 = tavrix.SortedMap(key=int, sharing="partitioned")
S3 = tavrix.SortedMap(key=int, isolation="snapshot")
O1 = tavrix.SortedMap(key=int, isolation="serializable", value="object")
O2 = tavrix.HashMap(key=int, isolation="snapshot", sharing="partitioned", value="object")
stop = threading.Event()
failures = []

class Slow:
    def __del__(self):
        time.sleep(0.0001)

def until_stopped(work):
    def run():
        try:
            n = 0
            while not stop.is_set():
                work(n)
                n += 1
        except BaseException as e:
            failures.append(repr(e))
    return threading.Thread(target=run, daemon=True)

def committed(stores, body):
    while not stop.is_set():
        try:
            with tavrix.transaction(*stores) as views:
                body(views)
            return
        except tavrix.ConflictError:
            pass

def object_group(seed):
    def work(n):
        def body(views):
            o1, s1, s2, o2 = views
            o1[n % 64] = Slow()
            s1[seed + n % 64] = n
            s2[seed + n % 64] = n
            o2[n % 64] = Slow()
        committed((O1, S1, S2, O2), body)
    return work

def scalar_group(n):
    def body(views):
        for view in views:
            view[3 * 10**6 + n % 64] = n
    committed((S1, S2, S3), body)

def batches(seed):
    base = 10**7 * seed
    batch = [(k, k) for k in range(base, base + BATCH_KEYS)]
    def work(n):
        for store in (S1, S2, S3):
            store.update(batch)
        if seed == 1:
            del S2[base:base + BATCH_KEYS]
        elif n % 4 == 0:
            try:
                S1.clear()
            except tavrix.StateError:  # a group's writes are staged there
                pass
    return work

def walk(n):
    for _ in S2.items():
        pass
    for _ in O1.items():
        pass

a, b = tavrix.SortedSet(key=int), tavrix.SortedSet(key=int)
a.update(range(0, 20_000, 2))
b.update(range(0, 20_000, 3))

def algebra(n):
    a.union(b), a.intersection(b), a.difference(b), a.symmetric_difference(b)

def chain(n):
    head = node = tavrix.SortedMap(key=int, value="object")
    for _ in range(2000):
        node[0] = node = tavrix.HashMap(key=int, value="object")
    del head, node

works = [object_group(10**6), object_group(2 * 10**6), scalar_group, batches(1), batches(2), walk, algebra,
         chain, chain]
threads = [until_stopped(work) for work in works]
for thread in threads:
    thread.start()

GROUPS = [("five", (O1, S1, S2, O2, S3)), ("O1", (O1,)), ("O2", (O2,)), ("O1, O2", (O1, O2)),
          ("S1, S2, S3", (S1, S2, S3))]
longest = dict.fromkeys([name for name, _ in GROUPS], 0.0)
attempt_started = [None]

def bound():
    return max(10 * max(v for k, v in longest.items() if k != "five"), FLOOR)

def watchdog():
    while not stop.is_set():
        started = attempt_started[0]
        if started is not None and time.perf_counter() - started > 1.5 * bound():
            stop.set()
        time.sleep(0.01)

def attempt(stores):
    while True:
        attempt_started[0] = start = time.perf_counter()
        try:
            with tavrix.transaction(*stores) as views:
                for view in views:
                    view[7 * 10**6] = start
            return time.perf_counter() - start, True
        except tavrix.ConflictError:
            return time.perf_counter() - start, False
        finally:
            attempt_started[0] = None

threading.Thread(target=watchdog, daemon=True).start()
rounds, started = 0, time.perf_counter()
while not stop.is_set():
    elapsed = time.perf_counter() - started
    if elapsed >= SPAN + PATIENCE or elapsed >= SPAN and rounds >= ROUNDS:
        break
    for name, stores in GROUPS:
        took, _ = attempt(stores)
        longest[name] = max(longest[name], took)
    rounds += 1
stop.set()
for thread in threads:
    thread.join()
assert not failures, failures
print(f"five {longest['five']:.3f}s, sub-groups {max(v for k, v in longest.items() if k != 'five'):.3f}s "
      f"over {rounds} rounds: {longest}")
within_bound(longest["five"] <= bound(), (
    f"an attempt of the five-store group took {longest['five']:.3f}s, its sub-groups' longest "
    f"{max(v for k, v in longest.items() if k != 'five'):.3f}s"))
assert rounds >= ROUNDS, rounds
"""


# The plain run holds the main thread to its rounds within the span: a group
# that ran the others' finalisers made so few. Under a sanitizer a fifth of
# the batch holds a store about as long, and a scalar group beside the
# batches can still wait a second or more a round, so there the span goes on
# until the rounds are made, for at most a minute and a half.
def test_a_group_mixing_contended_object_stores_and_busy_scalar_ones_pays_only_for_its_own_releases():
    out = run_within_bounds(script(MIXED, SPAN_SECONDS=max(6.0, 6.0 * SCALE), PATIENCE_SECONDS=90.0 if SANITIZED else 0.0,
                              BATCH_KEYS=4_000 if SANITIZED else 20_000), timeout=240)
    assert out.startswith("five "), out
