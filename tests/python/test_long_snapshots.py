"""What a long snapshot leaves behind once it has ended.

A snapshot-level transaction keeps every version it can still read, however
many writes pass it. Once it has ended, those versions go: those of keys
written again with those keys' next writes, and those of keys never written
again during the store's next writes, a few with each. So after the store has
seen as many writes again, an emptied store, a drained queue, a key overwritten
beside the snapshot and a hashed key in a well-filled table all cost what they
cost in a twin store that never saw a snapshot, and memory does not grow.

Every figure is a ratio to the twin, timed in the same process in interleaved
rounds: each store's best round over the other's, since a busy machine only
ever adds time, and a round that kept its core shows what the store itself
costs. Where a process's heap happens to lay out the stores can move all its
figures for its whole life, so each figure is the lowest over fresh
processes, a further one run only while one is out of bounds. The programs
run in subprocesses under a timeout: before the versions went, the queue's
drain grew with the square of its length.
"""

import weakref

import pytest

import tavrix
from container_support import (RECORDED, SANITIZED, half_when_sanitized, lowest_over_fresh_processes, make,
                               run_isolated)

SNAPSHOT_LEVELS = ("snapshot", "serializable", "strict_serializable")

PREAMBLE = """
import contextlib, gc, os, time, tavrix

KIND, LEVEL, SHARING, KEY = {kind!r}, {level!r}, {sharing!r}, {key!r}
IS_MAP = KIND.endswith("Map")
KEY_OF = int if KEY == "int" else (lambda i: f"key-{{i:09d}}")

def make():
    return getattr(tavrix, KIND)(key=KEY, isolation=LEVEL, sharing=SHARING)

def put(store, i, value=0):
    if IS_MAP:
        store[KEY_OF(i)] = value
    else:
        store.add(KEY_OF(i))

def remove(store, i):
    if IS_MAP:
        del store[KEY_OF(i)]
    else:
        store.remove(KEY_OF(i))

def fill(store, numbers):
    if IS_MAP:
        store.update((KEY_OF(i), 0) for i in numbers)
    else:
        store.update(KEY_OF(i) for i in numbers)

class Abandoned(Exception):
    pass

# A transaction that reads the key and is abandoned when the block ends: at
# the serializable levels it could not commit once that key has moved.
@contextlib.contextmanager
def reading(store, i):
    try:
        with store.transaction() as (view,):
            assert KEY_OF(i) in view
            yield view
            raise Abandoned
    except Abandoned:
        pass

def best_rounds(operation, store, twin, rounds):
    best = [float("inf"), float("inf")]
    for _ in range(rounds):
        for i, target in enumerate((store, twin)):
            start = time.perf_counter()
            operation(target)
            best[i] = min(best[i], time.perf_counter() - start)
    return best

# The lowest of three tries: a loaded machine once held one side back
# through every round of a try (an empty store's head at 3.0 times its twin's,
# and its pop at 0.26 times, in the same run), where a store that costs more
# does so in every try.
def ratio(operation, store, twin, rounds=9, tries=3):
    return min(first / second for first, second in (best_rounds(operation, store, twin, rounds)
                                                    for _ in range(tries)))

def head(store):
    for _ in range(200):
        store.scan(limit=1)

def pop_empty(store):
    for _ in range(200):
        try:
            store.popmin()
        except KeyError:
            pass
"""


def sampled(kinds, sharings=("locked", "partitioned")):
    """Every kind under both sharings, the three snapshot levels taken in turn
    so that each meets every kind and every sharing."""
    cases = []
    for i, kind in enumerate(kinds):
        for j, sharing in enumerate(sharings):
            cases.append((kind, SNAPSHOT_LEVELS[(i + j) % len(SNAPSHOT_LEVELS)], sharing))
    return cases


def program(body, kind, level, sharing, key="int"):
    return PREAMBLE.format(kind=kind, level=level, sharing=sharing, key=key) + body


def figures_of(out):
    return {name: float(value) for name, value in (item.split("=") for item in out.split())}


def ratios_of(body, kind, level, sharing, key="int", timeout=180, counts=None):
    """A `measure` for `lowest_over_fresh_processes`: runs the program in a
    fresh process and answers its ratios; `counts(figures)` checks the
    figures that are counts (those hold in every process) and names them, to
    be left out."""
    def measure():
        figures = figures_of(run_isolated(program(body, kind, level, sharing, key), timeout=timeout))
        left_out = counts(figures) if counts else ()
        return {name: figure for name, figure in figures.items() if name not in left_out}
    return measure


# A store whose every key was erased beside a snapshot that read one of them,
# then as many writes again (fresh keys in and out, so the store stays empty).
EMPTIED = """
N = 10_000
store, twin = make(), make()
fill(store, range(N))
fill(twin, range(N))
with reading(store, 0):
    for i in range(N):
        remove(store, i)
for i in range(N):
    remove(twin, i)
for target in (store, twin):
    for i in range(N, N + N // 2):
        put(target, i)
        remove(target, i)
assert len(store) == len(twin) == 0
probes = [KEY_OF(i) for i in range(0, N, 10)]
def misses(target):
    for key in probes:
        key in target
print(f"miss={ratio(misses, store, twin)}")
if KIND.startswith("Sorted"):
    print(f"head={ratio(head, store, twin)} popmin={ratio(pop_empty, store, twin)}")
"""


@pytest.mark.parametrize("kind,level,sharing", sampled(("SortedMap", "SortedSet", "HashMap", "HashSet")))
def test_an_emptied_store_costs_what_a_twin_does_once_the_snapshot_has_gone(kind, level, sharing):
    def check(figures):
        # Walking every erased key's two versions made the head of an emptied
        # sorted store hundreds of times dearer at ten thousand keys, and a
        # hashed store's misses 2.3 to 3.2 times.
        assert figures["miss"] < 1.5 and all(figure < 2 for figure in figures.values()), figures
    lowest_over_fresh_processes(ratios_of(EMPTIED, kind, level, sharing), check)


# Keys overwritten forty times beside a snapshot that read one of them, never
# written again; then as many writes to other keys.
OVERWRITTEN = """
N, TIMES = 1_000, 40
store, twin = make(), make()
fill(store, range(N))
fill(twin, range(N))
with reading(store, 0):
    for value in range(TIMES):
        for i in range(N):
            put(store, i, value)
for value in range(TIMES):
    for i in range(N):
        put(twin, i, value)
for target in (store, twin):
    for value in range(TIMES):
        for i in range(N, 2 * N):
            put(target, i, value)
keys = [KEY_OF(i) for i in range(N)]
def reads(target):
    if IS_MAP:
        for key in keys:
            target[key]
    else:
        for key in keys:
            key in target
print(f"read={ratio(reads, store, twin)}")
"""


@pytest.mark.parametrize("kind,level,sharing", sampled(("SortedMap", "SortedSet", "HashMap", "HashSet")))
def test_keys_overwritten_beside_a_snapshot_read_as_fast_as_a_twins_once_it_has_gone(kind, level, sharing):
    def check(figures):
        assert figures["read"] < 2, figures
    lowest_over_fresh_processes(ratios_of(OVERWRITTEN, kind, level, sharing), check)


# A work queue ordered by key: fresh increasing keys in, the smallest out, and
# a reader that holds a snapshot while each round moves the queue. The twin
# queue moves alike with no reader. After the rounds, one more round with no
# reader: as many writes as the last reader saw.
QUEUE = """
ROUNDS, PER_ROUND = 20, 1_000
store, twin = make(), make()
def round_of(target, first, reader):
    fill(target, range(first, first + PER_ROUND))
    with reader(target, first):
        for _ in range(PER_ROUND):
            target.popmin()
for number in range(ROUNDS + 1):
    # The last round has no reader: as many writes as the last reader saw.
    round_of(store, number * PER_ROUND, reading if number < ROUNDS else lambda *_: contextlib.nullcontext())
    round_of(twin, number * PER_ROUND, lambda *_: contextlib.nullcontext())
assert len(store) == len(twin) == 0
print(f"head={ratio(head, store, twin)} popmin={ratio(pop_empty, store, twin)}")
"""


@pytest.mark.parametrize("kind,level,sharing", sampled(("SortedMap", "SortedSet")))
def test_a_work_queue_beside_a_reader_keeps_its_head_cheap(kind, level, sharing):
    def check(figures):
        # The head of the empty queue cost thousands of times the twin's.
        assert all(figure < 2 for figure in figures.values()), figures
    lowest_over_fresh_processes(ratios_of(QUEUE, kind, level, sharing, timeout=120), check)


# While a snapshot stays open, the keys erased at the head of a sorted store
# stay in it for the snapshot. popmin steps over those it popped once: each
# pop, and each of the store's own walks from its smallest key, starts after
# them, so a drain of 10,000 keys beside an open reader costs about what it
# costs a twin beside none (best of five fresh pairs), and so does the head
# once half a queue has been popped. Keys erased with `del` (or `remove`) are
# stepped over by every such walk until popmin has passed them: before, the
# twin's head costs a small fraction of the store's (figure `erased`), and
# after one pop on a locked store, or 256 on a partitioned one (pops from
# each of its partitions), about as much. With no front kept, every pop
# walked the keys popped before it: the drain cost 125 to 313 times the
# twin's, and the head 190 to 600 times.
BESIDE_A_READER = """
N = 10_000

def drain(target):
    for _ in range(N):
        target.popmin()

def timed(operation, target):
    start = time.perf_counter()
    operation(target)
    return time.perf_counter() - start

def first_key(target):
    for _ in range(200):
        next(iter(target))

best = [float("inf"), float("inf")]
for _ in range(5):
    store, twin = make(), make()
    fill(store, range(N))
    fill(twin, range(N))
    with reading(store, 0):
        best[0] = min(best[0], timed(drain, store))
    best[1] = min(best[1], timed(drain, twin))
drained = best[0] / best[1]

store, twin = make(), make()
fill(store, range(2 * N))
fill(twin, range(2 * N))
with reading(store, 0):
    for target in (store, twin):
        for _ in range(N):
            target.popmin()
    popped = ratio(head, store, twin)
    popped_first = ratio(first_key, store, twin)

store, twin = make(), make()
fill(store, range(2 * N))
fill(twin, range(N, 2 * N))
with reading(store, 0):
    for i in range(N):
        remove(store, i)
    erased = ratio(head, twin, store, rounds=3, tries=1)
    for target in (store, twin):
        for _ in range(1 if SHARING == "locked" else 256):
            target.popmin()
    passed = ratio(head, store, twin)
print(f"drained={drained} popped={popped} popped_first={popped_first} erased={erased} passed={passed}")
"""


@pytest.mark.parametrize("kind,level,sharing", sampled(("SortedMap", "SortedSet")))
def test_popmin_steps_over_the_keys_erased_beside_an_open_snapshot_once(kind, level, sharing):
    def check(figures):
        assert figures["drained"] < 3 and figures["erased"] < 0.2, figures
        assert all(figures[name] < 2.5 for name in ("popped", "popped_first", "passed")), figures
    lowest_over_fresh_processes(ratios_of(BESIDE_A_READER, kind, level, sharing, timeout=180), check)


# Rounds of fresh keys, each erased whole while a snapshot that read one of
# them is open: the store is empty after every round, and the memory it holds
# must not grow with the rounds. What the C library's allocator has handed out
# and not taken back is measured, rather than resident memory, which depends
# also on when the allocator returns freed memory to the system; the rounds
# after the warm-up are compared with the warm-up's last.
CHURN = """
import ctypes

class mallinfo2_t(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
        "keepcost")]

libc = ctypes.CDLL(None)
libc.mallinfo2.restype = mallinfo2_t

def allocated():
    gc.collect()
    info = libc.mallinfo2()
    return info.uordblks + info.hblkhd

ROUNDS, PER_ROUND, WARM_UP = 30, 20_000, 5
store = make()
sizes = []
for round_number in range(ROUNDS):
    first = round_number * PER_ROUND
    fill(store, range(first, first + PER_ROUND))
    with reading(store, first):
        for i in range(first, first + PER_ROUND):
            remove(store, i)
    assert len(store) == 0
    sizes.append(allocated())
print(f"growth={sizes[-1] / sizes[WARM_UP - 1]} peak={max(sizes[WARM_UP - 1:]) / sizes[WARM_UP - 1]}")
"""


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's allocator keeps its own accounts")
@pytest.mark.parametrize("kind,level,sharing", sampled(("SortedMap", "SortedSet", "HashMap", "HashSet")))
def test_churn_beside_snapshots_keeps_memory_flat(kind, level, sharing):
    figures = figures_of(run_isolated(program(CHURN, kind, level, sharing), timeout=240))
    # It grew by a hundred megabytes over thirty rounds, and on without end.
    assert figures["peak"] < 1.1, figures


# Hashed keys in a well-filled table: each hot key is written OVERLAPPED
# times beside a snapshot that read it, the snapshot goes, the key is written
# once more (directly, in a batch or in a transaction) and the store takes
# 2,000 writes to other keys. A key's versions join its probe run to its
# neighbours': once they were pruned, the key's version stood at the far end
# of that run, past their tombstones, for good. The twin holds the same keys,
# so the same homes, takes the same writes but those beside the snapshot
# (which it would take in place), and never saw a snapshot. Each ratio is
# taken five times and the lowest counts: a busy spell can cover a store's
# seven rounds now and then, never a slow key five times.
FULL_TABLE = """
OTHERS, OVERLAPPED, AGAIN = {others}, {overlapped}, {again!r}
PER_COUNT = 40 // len(OVERLAPPED)
hot = [10**7 + 7919 * n for n in range(PER_COUNT * len(OVERLAPPED))]
count_of = dict(zip(hot, (count for count in OVERLAPPED for _ in range(PER_COUNT))))
store, twin = make(), make()
for target in (store, twin):
    fill(target, range(OTHERS))
    for i in hot:
        put(target, i)
def write_again(target, i):
    if AGAIN == "put":
        put(target, i)
    elif AGAIN == "batch":
        fill(target, [i])
    else:
        with target.transaction() as (view,):
            put(view, i)
for n, i in enumerate(hot):
    with reading(store, i):
        for value in range(count_of[i]):
            put(store, i, value)
    for target in (store, twin):
        write_again(target, i)
        for other in range(2000 * n, 2000 * (n + 1)):
            put(target, other % OTHERS)
def lowest_ratio(operation):
    return ratio(operation, store, twin, rounds=7, tries=5)
worst = {{}}
for i in hot:
    key = KEY_OF(i)
    def reads(target):
        for _ in range(300):
            key in target
    def writes(target):
        for value in range(100):
            if IS_MAP:
                target[key] = value
            else:
                target.discard(key)
                target.add(key)
    for name, operation in (("read", reads), ("write", writes)):
        figure = f"hot_{{name}}_{{count_of[i]}}"
        worst[figure] = max(worst.get(figure, 0.0), lowest_ratio(operation))
present = [KEY_OF(i) for i in range(OTHERS)] + [KEY_OF(i) for i in hot]
absent = [KEY_OF(-1 - i) for i in range(OTHERS)]
# A thousand keys at a time, each thousand by its best of eleven rounds: a
# round over every key seldom kept its core throughout on a busy machine.
def every(keys):
    totals = [0.0, 0.0]
    for first in range(0, len(keys), 1000):
        def probe(target, chunk=keys[first:first + 1000]):
            for key in chunk:
                key in target
        for i, best in enumerate(best_rounds(probe, store, twin, rounds=11)):
            totals[i] += best
    return totals[0] / totals[1]
print(" ".join(f"{{name}}={{figure}}" for name, figure in worst.items()),
      f"every_hit={{every(present)}}", f"every_miss={{every(absent)}}")
"""

# Tables of 2**17 slots grow at 98,304 elements. At half fill (2**16 keys)
# and just under the growth point; 94,000 keys leave each of a partitioned
# store's sixteen tables of 2**13 slots under it, 97,000 a locked store's.
# The few counts lie on either side of 32, as many as a bucket has slots: a
# pruning that left fewer tombstones than that on a key's run once left the
# run as it was.
FEW = (1, 3, 10, 31, 40)
FULL_TABLE_CASES = [
    ("HashMap", "snapshot", "locked", "int", 94_000, (100,), "put"),
    ("HashMap", "serializable", "partitioned", "str", 94_000, (100,), "put"),
    ("HashSet", "serializable", "locked", "str", 96_000, (40,), "put"),
    ("HashSet", "snapshot", "partitioned", "int", 94_000, (100,), "put"),
    ("HashMap", "snapshot", "locked", "int", 92_000, (1_000,), "put"),
    ("HashMap", "snapshot", "locked", "int", 2**16 - 40, FEW, "put"),
    ("HashMap", "snapshot", "locked", "int", 97_000, FEW, "put"),
    ("HashSet", "serializable", "partitioned", "str", 2**16 - 40, FEW, "put"),
    ("HashMap", "strict_serializable", "partitioned", "int", 94_000, FEW, "batch"),
    ("HashMap", "serializable", "locked", "str", 97_000, FEW, "transaction"),
    ("HashSet", "snapshot", "partitioned", "int", 2**16 - 40, FEW, "transaction"),
]


@pytest.mark.parametrize("kind,level,sharing,key,others,overlapped,again", half_when_sanitized(FULL_TABLE_CASES))
def test_a_hashed_key_in_a_well_filled_table_costs_what_it_did_once_the_snapshot_has_gone(
        kind, level, sharing, key, others, overlapped, again):
    body = FULL_TABLE.format(others=others, overlapped=overlapped, again=again)

    def check(figures):
        # Before, a few of the hot keys written a hundred times read five to
        # thirty times slower and wrote up to ten times slower, for good;
        # then, those written ten to thirty-one times read up to six times
        # slower. Under a sanitizer on a busy machine a round over every key
        # once came to 1.24, and a hot key written three times read at 1.53,
        # with nothing wrong; so there every key is held to the plain run's
        # bound of the hot ones, and the hot ones to 2, which a table left
        # with long runs (four times and more) still far exceeds. A loaded
        # machine once put one process's hot write at 1.63.
        hot = [figure for name, figure in figures.items() if name.startswith("hot_")]
        assert max(hot) < (2.0 if SANITIZED else 1.5), figures
        every = 1.5 if SANITIZED else 1.2
        assert figures["every_hit"] < every and figures["every_miss"] < every, figures
    lowest_over_fresh_processes(ratios_of(body, kind, level, sharing, key, timeout=240), check)


# A direct write to a locked store at the snapshot levels asks whether any
# snapshot is open; thousands of open transactions must not slow it down. The
# writes insert fresh keys, which cost the same whether or not a snapshot
# keeps older versions; the twin has no transaction open.
OPEN_TRANSACTIONS = """
store, twin = make(), make()
fill(store, range(1000))
fill(twin, range(1000))
held = [store.transaction() for _ in range(2000)]
next_key = {id(store): 10**6, id(twin): 10**6}
def writes(target):
    first = next_key[id(target)]
    next_key[id(target)] = first + 2000
    for i in range(first, first + 2000):
        put(target, i)
print(f"write={ratio(writes, store, twin)}")
"""


@pytest.mark.parametrize("kind", ["SortedMap", "HashMap"])
def test_thousands_of_open_transactions_leave_a_direct_write_as_fast(kind):
    def check(figures):
        # Counting the open transactions made a write thirty times dearer
        # with ten thousand open.
        assert figures["write"] < 1.5, figures
    lowest_over_fresh_processes(ratios_of(OPEN_TRANSACTIONS, kind, "snapshot", "locked", timeout=120), check)


# An object kept for a snapshot is given back by a write of its own key when
# one comes within some hundreds of the store's writes: the store's other
# writes, which prune what finished snapshots held back, leave it to its own
# key's writer that long, so that a key written again soon is pruned by its
# own writer, who then runs only its own key's finalisers. Past that, other
# writes give it back all the same.
@pytest.mark.parametrize("kind,level,sharing", sampled(("SortedMap", "HashMap")))
@pytest.mark.parametrize("own_write", [True, False])
def test_an_object_kept_for_a_snapshot_goes_first_with_a_write_of_its_own_key(kind, level, sharing, own_write):
    store = make(kind, isolation=level, sharing=sharing, value="object")

    class Held:
        pass

    first = Held()
    kept = weakref.ref(first)
    store[1] = first
    del first
    transaction = store.transaction()
    with transaction as (view,):
        assert view[1] is kept()
        store[1] = Held()
        transaction.reset()
    for i in range(100):
        store[2] = i
    assert kept() is not None
    if own_write:
        store[1] = 0
        assert kept() is None
        return
    for i in range(5000):
        store[2] = i
    assert kept() is None
    assert isinstance(store[1], Held)


class Abandoned(Exception):
    pass


# Object values kept for a snapshot that has finished go however the store's
# later writes come, in both sharings: 1,000 values of erased keys and 1,000
# of keys overwritten (still holding a value), each finaliser noting how many
# keys had been written after the snapshot by the end of the write it ran
# in, and whether the snapshot's reader was still open. An erased key's value
# goes within 1,200 keys written and a held one's within 8,400, about twice
# what a locked store takes, by single writes or any other; none goes while
# the reader can see it, none twice, and no write runs more than two
# finalisers for each key it writes: ten times as many values are kept as
# one write may give back, so that the erased ones are all due at once. A
# partitioned store counted a batch or a transaction as one write for each
# partition it touched: 100-key batches and transactions left 100 values of
# each kind 7,200-8,700 and 63,100-66,000 keys, and batches rewriting the
# same keys up to 16,600 and 127,600. Lending that ignored what the write's
# own partitions gave back ran 400 finalisers in one 100-key write, and
# lending that forgot what it gave back in one partition before the next
# ran 290-334.
KEPT_VALUE_WRITES = [(kind, level, sharing, writes)
                     for kind, level, sharing in sampled(("SortedMap", "HashMap"))
                     for writes in ("fresh batches", "transactions", "same batches")]


@pytest.mark.parametrize("kind,level,sharing,writes", KEPT_VALUE_WRITES)
def test_object_values_kept_for_a_finished_snapshot_go_within_as_many_keys_written_however_they_come(
        kind, level, sharing, writes):
    kept, batch, fresh = 1_000, 100, 10**6
    store = make(kind, isolation=level, sharing=sharing, value="object")
    state = {"written": 0, "writing": 0, "reader": False}
    finalised = []

    class Kept:
        def __init__(self, key):
            self.key = key

        def __del__(self):
            finalised.append((self.key, state["written"] + state["writing"], state["reader"]))

    for key in range(2 * kept):
        store[key] = Kept(key)
    with pytest.raises(Abandoned):
        with store.transaction() as (view,):
            state["reader"] = True
            for key in range(kept):
                del store[key]
            for key in range(kept, 2 * kept):
                store[key] = key
            assert all(view[key].key == key for key in range(2 * kept))
            raise Abandoned
    state["reader"] = False
    most = 0
    for number in range(8_400 // batch):
        if len(finalised) == 2 * kept:
            break
        first = fresh if writes == "same batches" else fresh + number * batch
        before = len(finalised)
        state["writing"] = batch
        if writes == "transactions":
            with store.transaction() as (view,):
                for key in range(first, first + batch):
                    view[key] = number
        else:
            store.update((key, number) for key in range(first, first + batch))
        state["written"] += batch
        state["writing"] = 0
        most = max(most, len(finalised) - before)
    went = {key: written for key, written, _ in finalised}
    assert len(went) == len(finalised), "a value finalised twice"
    assert not [key for key, _, seen in finalised if seen], "finalised while the reader could see it"
    erased = [went.get(key, float("inf")) for key in range(kept)]
    held = [went.get(key, float("inf")) for key in range(kept, 2 * kept)]
    figures = f"erased {min(erased)}-{max(erased)}, held {min(held)}-{max(held)} keys written"
    assert max(erased) <= 1_200 and max(held) <= 8_400, figures
    assert most <= 2 * batch, f"{most} finalisers in one {batch}-key write"


# A finished reader's object values go from a partitioned store as soon as
# from a locked one, whatever its other partitions hold back meanwhile. The
# reader kept 3,002 values of two keys erased beside it and 3,000 of two
# keys overwritten (each key written 1,500 times); then, beside it, one of:
# a second reader left open, for which 300 keys holding objects in every
# partition were overwritten; such a reader that ended; short readers, one
# every 50 calls, beside rewrites of those keys with objects; or one renewed
# every call beside rewrites with ints. Then the store takes single writes,
# 4-key batches, transactions that read 64 keys and write one, or 4-key
# batches each erased as a window (8 keys written), until the last of the
# first reader's values went. The partitioned store takes at most 1.2 times
# the keys written that the locked one takes, and in both no call gives
# back more than two values of keys it did not write for each key it wrote.
# Lending that took turns over every partition holding anything left the
# values 1.5-7 times as long: partitions whose keys waited for the mark or
# for their own writers took the turns of those whose values were due.
LINGERING_BESIDE = ("a reader left open", "a reader that ended", "short readers, objects", "short readers, ints")
LINGERING_TAILS = ("writes", "batches", "wide transactions", "window erases")
LINGERING = [(kind, SNAPSHOT_LEVELS[(i + j + k) % len(SNAPSHOT_LEVELS)], beside, tail)
             for i, kind in enumerate(("SortedMap", "HashMap"))
             for j, beside in enumerate(LINGERING_BESIDE)
             for k, tail in enumerate(LINGERING_TAILS)
             if tail != "window erases" or kind == "SortedMap"]


def first_reader_values_go(kind, level, sharing, beside, tail, give_up):
    """Keys written until the last of the first reader's erased values and of
    its held ones went (None if one still lived after `give_up` keys), and the
    most values of other keys one call gave back for each key it wrote."""
    store = make(kind, isolation=level, sharing=sharing, value="object")
    groups = {"erased": (7, 11), "held": (13, 17)}
    pool, read = range(1_000, 1_300), range(2_000, 2_064)
    state = {"written": 0, "call": ()}
    left = {"erased": 0, "held": -len(groups["held"])}
    went = {"erased": None, "held": None}
    given_back = [0]

    class Kept:
        def __init__(self, key, group=None):
            self.key, self.group = key, group
            if group:
                left[group] += 1

        def __del__(self):
            given_back[0] += self.key not in state["call"]
            if self.group:
                left[self.group] -= 1
                if left[self.group] == 0:
                    went[self.group] = state["written"] + len(state["call"])

    first = [(key, group) for group, keys in groups.items() for key in keys]
    for key, group in first:
        store[key] = Kept(key, group)
    store.update((key, key) for key in read)
    for key in pool:
        store[key] = Kept(key)
    with pytest.raises(Abandoned):
        with store.transaction() as (view,):
            assert all(view[key].key == key for key, _ in first)
            for _ in range(1_500):
                for key, group in first:
                    store[key] = Kept(key, group)
            for key in groups["erased"]:
                del store[key]
            raise Abandoned
    second = None
    if beside in ("a reader left open", "a reader that ended"):
        second = store.transaction()
        (seen,) = second.__enter__()
        assert seen[pool[0]].key == pool[0]
        for key in pool:
            store[key] = Kept(key)
        if beside == "a reader that ended":
            second.reset()
            second = None
    renewed_every = {"short readers, objects": 50, "short readers, ints": 1}.get(beside)
    objects = beside == "short readers, objects"

    def call(keys, write):
        state["call"] = keys
        before = given_back[0]
        write()
        state["written"] += len(keys)
        state["call"] = ()
        return (given_back[0] - before) / len(keys)

    def keys_for(number, count):
        if renewed_every:
            first_key = pool[number * count % (len(pool) - count + 1)]
        else:
            first_key = 10**6 + number * count
        return tuple(range(first_key, first_key + count))

    def value(key):
        return Kept(key) if objects else key

    def transaction(key):
        with store.transaction() as (view,):
            assert sum(view[key] for key in read) == sum(read)
            view[key] = value(key)

    short, most, number = None, 0, 0
    try:
        while (went["erased"] is None or went["held"] is None) and state["written"] < give_up:
            if renewed_every and number % renewed_every == 0:
                if short:
                    short.reset()
                short = store.transaction()
                (now,) = short.__enter__()
                assert now[read[0]] == read[0]
            if tail == "writes":
                (key,) = keys = keys_for(number, 1)
                most = max(most, call(keys, lambda: store.__setitem__(key, value(key))))
            elif tail == "wide transactions":
                (key,) = keys = keys_for(number, 1)
                most = max(most, call(keys, lambda: transaction(key)))
            else:
                keys = keys_for(number, 4)
                most = max(most, call(keys, lambda: store.update((key, value(key)) for key in keys)))
                if tail == "window erases":
                    most = max(most, call(keys, lambda: store.__delitem__(slice(keys[0], keys[-1] + 1))))
            number += 1
    finally:
        for reader in (short, second):
            if reader:
                reader.reset()
    return went, most


@pytest.mark.parametrize("kind,level,beside,tail", half_when_sanitized(LINGERING))
def test_a_finished_readers_values_go_from_a_partitioned_store_as_soon_as_from_a_locked_one(
        kind, level, beside, tail):
    locked, locked_most = first_reader_values_go(kind, level, "locked", beside, tail, give_up=20_000)
    assert None not in locked.values(), locked
    bound = {group: 1.2 * written for group, written in locked.items()}
    partitioned, partitioned_most = first_reader_values_go(kind, level, "partitioned", beside, tail,
                                                           give_up=max(bound.values()) + 8)
    figures = (f"keys written until the last value went: locked {locked}, partitioned {partitioned}; "
               f"most given back per key written: locked {locked_most}, partitioned {partitioned_most}")
    assert all(partitioned[group] is not None and partitioned[group] <= bound[group] for group in bound), figures
    assert locked_most <= 2 and partitioned_most <= 2, figures


# The last of a finished reader's objects goes as soon from a partitioned
# store as from a locked one, though not in the same order. The reader saw
# 5,000 keys erased and 5,000 rewritten with ints, one object each; then the
# store takes single writes of fresh keys until every object has gone. Both
# stores give back two a write from the first, as many as a write may, so
# both are done by write 5,000: the locked one had given back every erased
# key's object by write 2,500, the partitioned one gave back both kinds all
# along, and 1,162 of the 10,000 more than 1.2 times later than the locked
# store did. Only the last write is compared. Without the lending of
# prunings between partitions the partitioned store took 5,647 writes.
def writes_until_a_finished_readers_objects_go(kind, level, sharing, keys=5_000):
    store = make(kind, isolation=level, sharing=sharing, value="object")
    state = {"written": 0, "reader": False}
    went = {}

    class Kept:
        def __init__(self, key):
            self.key = key

        def __del__(self):
            went[self.key] = state["reader"]

    for key in range(2 * keys):
        store[key] = Kept(key)
    with pytest.raises(Abandoned):
        with store.transaction() as (view,):
            state["reader"] = True
            assert view[0].key == 0
            for key in range(keys):
                del store[key]
            for key in range(keys, 2 * keys):
                store[key] = key
            raise Abandoned
    state["reader"] = False
    while len(went) < 2 * keys and state["written"] < 20 * keys:
        state["written"] += 1
        store[10**6 + state["written"]] = 0
    assert len(went) == 2 * keys, f"{2 * keys - len(went)} objects left after {state['written']} writes"
    assert not any(went.values()), "given back while the reader could see it"
    return state["written"]


@pytest.mark.parametrize("kind,level", [("SortedMap", "snapshot"), ("HashMap", "serializable"),
                                        ("SortedMap", "strict_serializable")])
def test_the_last_of_a_finished_readers_objects_goes_as_soon_from_a_partitioned_store(kind, level):
    locked = writes_until_a_finished_readers_objects_go(kind, level, "locked")
    partitioned = writes_until_a_finished_readers_objects_go(kind, level, "partitioned")
    assert partitioned <= locked, f"the last went at write {locked} locked, {partitioned} partitioned"


# Short commits that read or watch keys all over the store: 300 object values
# kept for a finished snapshot (100 of erased keys, 100 of keys overwritten
# once, 100 of keys rewritten four times beside the reader), then commits
# that each read 64 keys (which spread over every partition) and write one,
# read-only ones, group commits that read there and write one key in each of
# two containers, and ones that `watch` the 64 keys and write one. Each
# commit gives back at most two values for the key it writes in the store
# that keeps them (one that writes nothing there counting as one), however
# many partitions its reads and watches touched; an erased key's value goes
# within 1,200 commits, a held one's within 8,400 and a rewritten one's
# within twice that; none goes while the reader can see it, none twice. A
# partitioned store pruned every partition its commit touched with a budget
# of its own: up to 32 values for one key written. Some 8,000 commits a case:
# the sanitized run, there for memory faults, takes half the cases.
WIDE_COMMITS = [(kind, level, sharing, shape)
                for kind in ("SortedMap", "HashMap")
                for sharing in ("locked", "partitioned")
                for level in SNAPSHOT_LEVELS
                for shape in ("reads", "read-only", "group", "watches")]


@pytest.mark.parametrize("kind,level,sharing,shape", half_when_sanitized(WIDE_COMMITS))
def test_a_commit_that_reads_or_watches_all_over_the_store_gives_back_two_values_for_its_key(
        kind, level, sharing, shape):
    groups = {"erased": range(0, 100), "overwritten": range(100, 200), "rewritten": range(200, 300)}
    bounds = {"erased": 1_200, "overwritten": 8_400, "rewritten": 16_800}
    read, fresh = range(1_000, 1_064), 10**6
    store = make(kind, isolation=level, sharing=sharing, value="object")
    other = make(kind, isolation=level, sharing=sharing, value="object")
    state = {"commits": 0, "reader": False}
    finalised = []

    # The reader sees every key's first value; a rewritten key's later ones
    # but the last are seen by no one, and its last stays.
    class Kept:
        def __init__(self, key, written=0):
            self.key, self.written = key, written

        def __del__(self):
            finalised.append(((self.key, self.written), state["commits"], state["reader"]))

    for key in range(300):
        store[key] = Kept(key)
    store.update((key, key) for key in read)
    with pytest.raises(Abandoned):
        with store.transaction() as (view,):
            state["reader"] = True
            for key in groups["erased"]:
                del store[key]
            for key in groups["overwritten"]:
                store[key] = -key
            for written in range(1, 5):
                for key in groups["rewritten"]:
                    store[key] = Kept(key, written)
            assert all(view[key].key == key for key in range(300))
            raise Abandoned
    state["reader"] = False
    going = {(key, 0) for key in range(300)} | {(key, written) for key in groups["rewritten"]
                                                 for written in range(1, 4)}

    def commit(number):
        if shape == "group":
            with tavrix.transaction(store, other) as (view, other_view):
                assert sum(view[key] for key in read) == sum(read)
                view[fresh + number] = number
                other_view[number] = number
            return
        with store.transaction() as (view,):
            if shape == "watches":
                for key in read:
                    view.watch(key)
            else:
                assert sum(view[key] for key in read) == sum(read)
            if shape != "read-only":
                view[fresh + number] = number

    most = 0
    while len(finalised) < len(going) and state["commits"] < bounds["rewritten"]:
        before = len(finalised)
        state["commits"] += 1
        commit(state["commits"])
        most = max(most, len(finalised) - before)
    went = {}
    for value, commits, seen in finalised:
        assert not (seen and value[1] == 0), f"{value} finalised while the reader could see it"
        assert value not in went, f"{value} finalised twice"
        went[value] = commits
    assert set(went) == going, f"{len(going - set(went))} values not finalised, {set(went) - going} too soon"
    last = {name: max(commits for (key, _), commits in went.items() if key in keys)
            for name, keys in groups.items()}
    figures = f"at most {most} values given back by one commit; the last went after {last} commits"
    assert most <= 2, figures
    assert all(last[name] <= bounds[name] for name in groups), figures


# What other keys' kept values a call may give back counts its writes, not
# the keys it writes: a key written 100 times in one commit or batch counts
# 100 times, set and erased 100 times in one commit 200. With 3,000 values
# set aside and due, one such call gives back two for each of its writes,
# never more.
ONE_KEY_MANY_WRITES = {
    "a commit writing one key 100 times": 100,
    "a commit setting and erasing one key 100 times": 200,
    "a batch naming one key 100 times": 100,
}


@pytest.mark.parametrize("kind,level,sharing", sampled(("SortedMap", "HashMap")))
@pytest.mark.parametrize("shape", ONE_KEY_MANY_WRITES)
def test_a_call_gives_back_two_kept_values_for_each_write_however_few_keys_it_writes(kind, level, sharing, shape):
    store = make(kind, isolation=level, sharing=sharing, value="object")
    finalised = [0]

    class Kept:
        def __del__(self):
            finalised[0] += 1

    for key in (7, 11):
        store[key] = Kept()
    with pytest.raises(Abandoned):
        with store.transaction() as (view,):
            assert isinstance(view[7], Kept)
            for _ in range(1_500):
                store[7], store[11] = Kept(), Kept()
            del store[7], store[11]
            raise Abandoned
    # Past the erased keys' while, the first values go: the rest are due.
    fresh = 10**6
    while finalised[0] == 0 and fresh < 10**6 + 2_000:
        store[fresh] = 0
        fresh += 1
    before, key = finalised[0], 5_000
    if shape == "a batch naming one key 100 times":
        store.update((key, value) for value in range(100))
    else:
        with store.transaction() as (view,):
            for value in range(100):
                view[key] = value
                if shape == "a commit setting and erasing one key 100 times":
                    del view[key]
    assert finalised[0] - before == 2 * ONE_KEY_MANY_WRITES[shape], (before, finalised[0])


# Object values whose keys are never written again, in the programs above:
# each value counts its finaliser's run. Once the snapshot has ended and the
# store has seen as many writes again, every value no open transaction can see
# has been finalised, and the store costs what its twin, which never saw a
# snapshot, does. A younger transaction still open meanwhile keeps exactly
# what it can read, and reads it.
OBJECTS = """
class Counted:
    made = finalised = 0
    def __init__(self):
        Counted.made += 1
    def __del__(self):
        Counted.finalised += 1

def alive():
    gc.collect()
    return Counted.made - Counted.finalised

def make():
    return getattr(tavrix, KIND)(key=KEY, isolation=LEVEL, sharing=SHARING, value="object")

def fill(store, numbers):
    for i in numbers:
        store[KEY_OF(i)] = Counted()

def again(store, writes, first=10**7):
    # As many writes again, to fresh keys that go at once: scalars, which
    # finalise nothing.
    for i in range(first, first + writes // 2):
        store[KEY_OF(i)] = i
        del store[KEY_OF(i)]

def reads(keys):
    def run(target):
        for key in keys:
            key in target
    return run
"""

OBJECTS_EMPTIED = OBJECTS + """
N = 10_000
store, twin = make(), make()
fill(store, range(N))
fill(twin, range(N))
with reading(store, 0):
    for i in range(N // 2):
        remove(store, i)
    younger = store.transaction()
    (seen,) = younger.__enter__()
    assert seen[KEY_OF(N - 1)] is not None
    for i in range(N // 2, N):
        remove(store, i)
for i in range(N):
    remove(twin, i)
again(store, N)
again(twin, N)
kept_for_younger = alive()
assert isinstance(seen[KEY_OF(N - 1)], Counted) and KEY_OF(N // 2) in seen and KEY_OF(0) not in seen
younger.__exit__(Abandoned, Abandoned(), None)
again(store, N)
again(twin, N)
assert len(store) == len(twin) == 0
probes = [KEY_OF(i) for i in range(0, N, 10)]
figures = {"alive": alive(), "kept_for_younger": kept_for_younger, "miss": ratio(reads(probes), store, twin)}
if KIND.startswith("Sorted"):
    figures.update(head=ratio(head, store, twin), popmin=ratio(pop_empty, store, twin))
print(" ".join(f"{name}={figure}" for name, figure in figures.items()))
"""

OBJECTS_OVERWRITTEN = OBJECTS + """
N, TIMES = 1_000, 40
store, twin = make(), make()
fill(store, range(N))
fill(twin, range(N))
with reading(store, 0):
    for _ in range(TIMES):
        fill(store, range(N))
for _ in range(TIMES):
    fill(twin, range(N))
again(store, N * TIMES)
again(twin, N * TIMES)
keys = [KEY_OF(i) for i in range(N)]
print(f"alive={alive() - 2 * N} read={ratio(reads(keys), store, twin)}")
"""

OBJECTS_QUEUE = OBJECTS + QUEUE + """
print(f"alive={alive()}")
"""


@pytest.mark.parametrize("kind,level,sharing", sampled(("SortedMap", "HashMap")))
def test_object_values_no_transaction_can_see_are_finalised_once_an_emptied_store_has_seen_as_many_writes_again(
        kind, level, sharing):
    def counts(figures):
        assert figures["kept_for_younger"] == 5_000, figures
        assert figures["alive"] == 0, figures
        return ("kept_for_younger", "alive")

    def check(figures):
        assert all(figure < 2 for figure in figures.values()), figures
    lowest_over_fresh_processes(ratios_of(OBJECTS_EMPTIED, kind, level, sharing, counts=counts), check)


@pytest.mark.parametrize("kind,level,sharing", sampled(("SortedMap", "HashMap")))
def test_object_values_overwritten_beside_a_snapshot_are_finalised_though_their_keys_stay_unwritten(
        kind, level, sharing):
    # Forty thousand values no one could see stayed alive, and reads cost
    # nineteen times the twin's.
    def counts(figures):
        assert figures["alive"] == 0, figures
        return ("alive",)

    def check(figures):
        assert figures["read"] < 2, figures
    lowest_over_fresh_processes(ratios_of(OBJECTS_OVERWRITTEN, kind, level, sharing, counts=counts), check)


@pytest.mark.parametrize("kind,level,sharing", sampled(("SortedMap",)))
def test_an_object_queue_beside_a_reader_finalises_what_it_pops(kind, level, sharing):
    def counts(figures):
        assert figures["alive"] == 0, figures
        return ("alive",)

    def check(figures):
        assert figures["head"] < 2 and figures["popmin"] < 2, figures
    lowest_over_fresh_processes(ratios_of(OBJECTS_QUEUE, kind, level, sharing, timeout=120, counts=counts), check)


# The churn program with object values: the allocated memory stays flat, and
# what is alive after the last round is at most that round's values, which
# the next writes give back.
OBJECTS_CHURN = OBJECTS + CHURN + """
print(f"alive={alive()}")
"""


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's allocator keeps its own accounts")
@pytest.mark.parametrize("kind,level,sharing", sampled(("SortedMap", "HashMap")))
def test_churn_of_object_values_beside_snapshots_keeps_memory_flat(kind, level, sharing):
    figures = figures_of(run_isolated(program(OBJECTS_CHURN, kind, level, sharing), timeout=240))
    # Every value stayed alive: a hundred megabytes over twenty rounds.
    assert figures["peak"] < 1.1, figures
    assert figures["alive"] <= 20_000, figures


# Values kept for a finished reader, each with a finaliser that records
# something with a write: into its own container, or into another one whose
# values do the same back. Each such write gives back more kept values,
# whose finalisers write again; those run one after another, never one inside
# another, so every finaliser body runs, on the main thread at the default
# recursion limit as on a thread with a 256 KiB stack, and the deepest any
# body runs (1 for the one that a write outside finalisers gives back) does
# not grow with how many are due. Nested, 6,000 due ran a thousand deep and
# failed on the recursion limit, and the small stack crashed.
WRITING_FINALISERS = RECORDED + """
import sys, threading, tavrix

kind, level, sharing, shape, stack, due = {case!r}
failures = []
sys.unraisablehook = failures.append

def program():
    stores = [getattr(tavrix, kind)(key=int, value="object", isolation=level, sharing=sharing)
              for _ in range(1 if shape == "own" else 2)]
    keys = due // (1_500 * len(stores))
    with tavrix.transaction(*stores) as participants:
        for participant in participants:
            participant.get(-1)
        # Keys of each store rewritten 1,500 times beside the reader: all but
        # their last values are kept for it.
        for round_ in range(1_500):
            for at, store in enumerate(stores):
                for key in range(keys):
                    store[key] = Recorded(stores[(at + 1) % len(stores)])
    for write in range(2 * due):
        if ran >= made - keys * len(stores):
            break
        stores[write % len(stores)][2_000_000 + write % 5_000] = write
    for store in stores:
        store.clear()
    print(made, ran, deepest, len(failures))

if stack == "256 KiB thread":
    threading.stack_size(256 * 1024)
    thread = threading.Thread(target=program)
    thread.start()
    thread.join()
else:
    program()
"""

WRITING_FINALISER_CASES = [
    (kind, SNAPSHOT_LEVELS[index % 3], sharing, shape, stack, due)
    for index, (kind, sharing, shape, stack, due) in enumerate(
        (kind, sharing, shape, stack, due)
        for kind in ("SortedMap", "HashMap")
        for sharing in ("locked", "partitioned")
        for shape in ("own", "each other's")
        for stack in ("main thread", "256 KiB thread")
        for due in (6_000, 60_000))
]


@pytest.mark.parametrize("kind,level,sharing,shape,stack,due", half_when_sanitized(WRITING_FINALISER_CASES))
def test_finalisers_that_write_into_containers_with_values_due_run_one_after_another(
        kind, level, sharing, shape, stack, due):
    out = run_isolated(WRITING_FINALISERS.format(case=(kind, level, sharing, shape, stack, due)), timeout=240)
    made, ran, deepest, failures = map(int, out.split())
    assert made == due and ran == made and failures == 0, (made, ran, failures)
    assert deepest == 1, deepest
