"""Every Python-level comparison of tavrix with its nearest peers, side by side
in one process, printed as one table of ratios tavrix / peer (medians over
repetitions; below 1 means tavrix is faster), followed by the throughput of
1, 2, 4 and 8 Python threads on a HashMap.

- point operations at 10^3, 10^5 and 10^6 random int and str keys: HashMap
  get, set, in, delete against dict; HashSet add and in against set;
  SortedMap get, set, delete against sortedcontainers.SortedDict and BTrees
  (LLBTree for int keys, OOBTree for str keys); update of 10^5 pairs;
- ordered operations on int keys: a full walk and 100-key window scans against
  SortedDict.irange and LLBTree.keys(min, max); a popmin drain against
  SortedDict.popitem(0); del m[a:b] of 10^4 keys (half the keys at 10^3)
  against deleting the same keys from a SortedDict; the union of two 10^5-key
  sets against set and sortedcontainers.SortedSet;
- repeated writes to one key of a snapshot-level HashMap holding n other keys,
  with no snapshot ever open and after a transaction that read the key stayed
  open over OVERLAPPED writes to it, against the same writes to a dict; the
  same at FULL_TABLE other keys, a table filled just under its growth point,
  after a snapshot open over FULL_OVERLAPPED writes, and over FEW_OVERLAPPED;
- a popmin drain of a snapshot-level SortedMap of n keys beside a reader
  that holds a snapshot, renewed every READER_RENEWAL pops or held over the
  whole drain, against the same drain with no reader, with scalar values and
  with objects (run with --sizes 10000 100000 1000000 for the queue figures);
- a one-key read-modify-write transaction (open, read, write, commit) at every
  level and sharing against sqlite3 in memory (BEGIN, SELECT, UPDATE, COMMIT on
  an indexed table) and lmdb (one write transaction, get, put);
- threads: a 50% read / 50% write mix over disjoint keys on a locked and a
  partitioned HashMap, whose scalar store calls run with the interpreter lock
  released, beside an object-mode HashMap and a dict, which keep it;
- groups: a read-modify-write transaction over two containers (one key of a
  HashMap and one of a SortedMap) on one thread and on four, at two levels
  and both sharings; no peer, figures only (`--groups` runs these alone);
- beside snapshots: a BATCH_BESIDE-key update() of a HashMap with a read-only
  transaction open around it, against the same batch with none open; and the
  one-cut program (four threads moving a unit between two HashMaps in groups,
  two running batches on both, two readers in read-only groups) until each
  reader has read ONE_CUT_READS times, at each snapshot level against the same
  program at monotonic_atomic_view, which opens no snapshot (`--snapshots`
  runs these alone);
- drops beside suspended greenlets: an empty object-mode SortedMap and scalar
  HashMap created and dropped on the main greenlet with 0, 1,000 and 5,000
  greenlets suspended inside drops on the thread, against the same with none
  suspended (in the column of the smallest size; skipped without greenlet).

The target column holds the figure an earlier issue set, checked at the size
it names. The peers are not test dependencies; `bench/python/run` installs them
into a virtual environment of its own. A peer that is missing is skipped.

    python bench/python/suite.py [--quick] [--groups] [--snapshots] [--sizes 1000 100000 1000000] [--repeat N]
"""

import argparse
import gc
import random
import sqlite3
import statistics
import sys
import tempfile
import threading
import time

import tavrix

try:
    import sortedcontainers
except ImportError:
    sortedcontainers = None
try:
    import BTrees.LLBTree
    import BTrees.OOBTree
except ImportError:
    BTrees = None
try:
    import lmdb
except ImportError:
    lmdb = None
try:
    import greenlet
except ImportError:
    greenlet = None

SHARINGS = ("locked", "partitioned")
LEVELS = ("monotonic_atomic_view", "snapshot", "serializable", "strict_serializable")
WINDOW = 100
WINDOWS = 2000
ERASED = 10_000
BATCH = 100_000
TRANSACTIONS = 20_000
HOT_WRITES = 20_000
OVERLAPPED = 16_000
FULL_TABLE = 94_000  # 72% of 2^17 slots; the table grows at 75%
FULL_OVERLAPPED = 1_000
FEW_OVERLAPPED = 10
READER_RENEWAL = 1_000
BATCH_BESIDE = 5_000
ONE_CUT_READS = 3_000
SUSPENDED = (0, 1_000, 5_000)
CREATE_AND_DROPS = 20_000
THREADS = (1, 2, 4, 8)
THREAD_OPS = 100_000  # read-modify-write pairs per thread
THREAD_REPEAT = 3
GROUP_THREADS = (1, 4)
GROUP_OPS = 20_000  # groups per thread
GROUP_KINDS = [(level, sharing) for level in ("monotonic_atomic_view", "serializable") for sharing in SHARINGS]


# Single-threaded figures count the process's CPU time, so that other work on
# a shared machine does not land in one side of a ratio; threads need the
# wall clock.
clock = time.process_time


def seconds_of(run):
    """Seconds of one call of `run()`, with the collector off as timeit does."""
    gc.disable()
    try:
        start = clock()
        run()
        return clock() - start
    finally:
        gc.enable()


def timed(prepare, repeat):
    """Median seconds of `repeat` runs of `prepare()()`; only the returned
    callable is timed."""
    return statistics.median(seconds_of(prepare()) for _ in range(repeat))


class Table:
    """Rows in first-measured order; one cell per size, holding tavrix's and
    the peer's figure in the row's unit."""

    def __init__(self):
        self.rows = {}

    def add(self, section, label, peer, n, ours, theirs, unit, target=None):
        row = self.rows.setdefault((section, label, peer), {"unit": unit, "target": target, "cells": {}})
        row["cells"][n] = (ours, theirs)

    def print(self, header):
        print(header)
        sizes = sorted({n for row in self.rows.values() for n in row["cells"]})
        head = f"{'operation':<46} {'peer':<24}" + "".join(f" {size_name(n):>7}" for n in sizes)
        head += f"  {'tavrix at largest n':>20}  {'target':<14}"
        print(head)
        print("-" * len(head))
        section = None
        for (row_section, label, peer), row in self.rows.items():
            if row_section != section:
                section = row_section
                print(section)
            line = f"  {label:<44} {peer:<24}"
            for n in sizes:
                cell = row["cells"].get(n)
                line += f" {cell[0] / cell[1]:7.2f}" if cell else f" {'-':>7}"
            largest = max(row["cells"])
            line += f"  {format_figure(row['cells'][largest][0], row['unit']):>20}"
            line += f"  {target_verdict(row):<14}"
            print(line)


def size_name(n):
    exponent = len(str(n)) - 1
    return f"10^{exponent}" if n == 10**exponent else str(n)


def format_figure(value, unit):
    return f"{value:.1f} {unit}" if value < 1000 else f"{value:.0f} {unit}"


def target_verdict(row):
    target = row["target"]
    if target is None:
        return ""
    limit, at = target
    text = f"<={limit:.2g}" + (f" @{size_name(at)}" if at else "")
    cells = row["cells"] if at is None else {at: row["cells"][at]} if at in row["cells"] else {}
    if not cells:
        return text + " n/a"
    met = all(ours / theirs <= limit for ours, theirs in cells.values())
    return text + (" ok" if met else " MISSED")


def make_keys(kind, n, seed):
    rng = random.Random(seed)
    if kind == "int":
        keys = list({rng.getrandbits(63) - 2**62 for _ in range(n + n // 8)})[:n]
        rng.shuffle(keys)
        return keys
    return [f"{rng.getrandbits(64):016x}" for _ in range(n)]


def map_point(factory, keys, misses, repeat, ops):
    """Nanoseconds per key of the named map operations. Each repetition sets
    every key into a fresh map, reads and probes it, then deletes every key."""
    n = len(keys)
    samples = {op: [] for op in ops}

    def sample(op, run):
        samples[op].append(seconds_of(run) / n * 1e9)

    for _ in range(repeat):
        store = factory()

        def do_set():
            for k in keys:
                store[k] = 1

        def do_get():
            for k in keys:
                store[k]

        def do_in():
            for k in keys:
                k in store

        def do_miss():
            for k in misses:
                k in store

        def do_delete():
            for k in keys:
                del store[k]

        sample("set", do_set)
        for op, run in (("get", do_get), ("in", do_in), ("in (miss)", do_miss)):
            if op in ops:
                sample(op, run)
        sample("delete", do_delete)
    return {op: statistics.median(values) for op, values in samples.items()}


def set_point(factory, keys, misses, repeat):
    n = len(keys)
    samples = {"add": [], "in": [], "in (miss)": []}
    for _ in range(repeat):
        store = factory()
        for op, run in (("add", lambda: [store.add(k) for k in keys]),
                        ("in", lambda: [k in store for k in keys]),
                        ("in (miss)", lambda: [k in store for k in misses])):
            samples[op].append(seconds_of(run) / n * 1e9)
    return {op: statistics.median(values) for op, values in samples.items()}


def point_operations(table, n, repeat):
    map_ops = ("set", "get", "in", "in (miss)", "delete")
    for kind in ("int", "str"):
        section = f"point operations, {kind} keys, ns per key"
        keys = make_keys(kind, n, 1)
        misses = make_keys(kind, n, 2)
        target = (1.2, 10**6)
        ours = map_point(lambda: tavrix.HashMap(key=kind), keys, misses, repeat, map_ops)
        theirs = map_point(dict, keys, misses, repeat, map_ops)
        for op in map_ops:
            table.add(section, f"HashMap {op}", "dict", n, ours[op], theirs[op], "ns", target)
        ours = set_point(lambda: tavrix.HashSet(key=kind), keys, misses, repeat)
        theirs = set_point(set, keys, misses, repeat)
        for op in ours:
            table.add(section, f"HashSet {op}", "set", n, ours[op], theirs[op], "ns", target)

        sorted_ops = ("set", "get", "delete")
        sorted_targets = {"set": (0.2, None), "get": (1.0, None), "delete": (0.2, None)}
        ours = map_point(lambda: tavrix.SortedMap(key=kind), keys, misses, repeat, sorted_ops)
        peers = []
        if sortedcontainers:
            peers.append(("SortedDict", sortedcontainers.SortedDict, sorted_targets))
        if BTrees:
            tree = BTrees.LLBTree.LLBTree if kind == "int" else BTrees.OOBTree.OOBTree
            peers.append((tree.__name__, tree, {}))
        for name, factory, targets in peers:
            theirs = map_point(factory, keys, misses, repeat, sorted_ops)
            for op in sorted_ops:
                table.add(section, f"SortedMap {op}", name, n, ours[op], theirs[op], "ns", targets.get(op))


def updates(table, repeat):
    pairs = [(k, k) for k in make_keys("int", BATCH, 3)]
    section = f"update of {size_name(BATCH)} int pairs, ns per pair"

    def update(factory):
        def prepare():
            store = factory()
            return lambda: store.update(pairs)
        return timed(prepare, repeat) / len(pairs) * 1e9

    table.add(section, "HashMap.update", "dict.update", BATCH,
              update(lambda: tavrix.HashMap(key=int)), update(dict), "ns")
    ours = update(lambda: tavrix.SortedMap(key=int))
    if sortedcontainers:
        table.add(section, "SortedMap.update", "SortedDict.update", BATCH,
                  ours, update(sortedcontainers.SortedDict), "ns")
    if BTrees:
        table.add(section, "SortedMap.update", "LLBTree.update", BATCH, ours, update(BTrees.LLBTree.LLBTree), "ns")


def sorted_stores(n):
    """Every store holds the keys 0, 2, 4, ... so windows name bounds that are
    and are not present."""
    keys = list(range(0, 2 * n, 2))
    shuffled = keys[:]
    random.Random(1).shuffle(shuffled)
    stores, peers = {}, {}
    for sharing in SHARINGS:
        m = tavrix.SortedMap(key=int, sharing=sharing)
        m.update((k, k) for k in shuffled)
        s = tavrix.SortedSet(key=int, sharing=sharing)
        s.update(shuffled)
        stores[f"SortedMap {sharing}"] = m
        stores[f"SortedSet {sharing}"] = s
    if sortedcontainers:
        peers["SortedDict"] = sortedcontainers.SortedDict((k, k) for k in shuffled)
    if BTrees:
        tree = BTrees.LLBTree.LLBTree()
        tree.update([(k, k) for k in shuffled])
        peers["LLBTree"] = tree
    return keys, stores, peers


def walks(table, n, repeat):
    keys, stores, peers = sorted_stores(n)
    target = (1.0, None)

    def full_walk(walk):
        return timed(lambda: lambda: [None for _ in walk()], repeat) / n * 1e9

    peer_walk = {"SortedDict": lambda: iter(peers["SortedDict"]), "LLBTree": lambda: iter(peers["LLBTree"].keys())}
    theirs = {name: full_walk(peer_walk[name]) for name in peers}
    section = "full walk of int keys, ns per key"
    for name, store in stores.items():
        ours = full_walk(lambda: iter(store))
        for peer, figure in theirs.items():
            table.add(section, f"iter({name})", peer, n, ours, figure, "ns", target if peer == "LLBTree" else None)

    rng = random.Random(2)
    starts = [keys[rng.randrange(n - WINDOW)] for _ in range(WINDOWS)]
    span = 2 * WINDOW  # keys are even, so [a, a + span) holds WINDOW keys

    def scans(scan):
        return timed(lambda: lambda: [scan(a) for a in starts], repeat) / (WINDOWS * WINDOW) * 1e9

    peer_scan = {
        "SortedDict.irange": lambda a: list(peers["SortedDict"].irange(a, a + span, inclusive=(True, False))),
        "LLBTree.keys(a, b)": lambda a: list(peers["LLBTree"].keys(a, a + span - 1)),
    }
    theirs = {name: scans(scan) for name, scan in peer_scan.items() if name.split(".")[0] in peers}
    section = f"{WINDOWS} scans of {WINDOW}-key windows, ns per key yielded"
    for name, store in stores.items():
        ours = scans(lambda a: store.scan(a, a + span))
        for peer, figure in theirs.items():
            table.add(section, f"{name}.scan(a, b)", peer, n, ours, figure, "ns",
                      target if peer.startswith("LLBTree") else None)


def drains(table, n, repeat):
    keys = list(range(n))
    random.Random(3).shuffle(keys)
    if not sortedcontainers:
        return

    def drain(factory, pop):
        def prepare():
            store = factory()
            return lambda: [pop(store) for _ in range(n)]
        return timed(prepare, repeat) / n * 1e9

    def tavrix_map(sharing):
        def make():
            m = tavrix.SortedMap(key=int, sharing=sharing)
            m.update((k, k) for k in keys)
            return m
        return make

    theirs = drain(lambda: sortedcontainers.SortedDict((k, k) for k in keys), lambda d: d.popitem(0))
    for sharing in SHARINGS:
        ours = drain(tavrix_map(sharing), lambda m: m.popmin())
        table.add("popmin drain of every key, ns per key", f"SortedMap {sharing}.popmin()", "SortedDict.popitem(0)",
                  n, ours, theirs, "ns", (0.2, None))


def erasures(table, n, repeat):
    """Each repetition erases a fresh window, which is put back untimed, so
    every call meets a store of n keys."""
    if not sortedcontainers:
        return
    keys, stores, peers = sorted_stores(n)
    erased = min(ERASED, n // 2)
    span = 2 * erased

    def erase(store, delete):
        rng = random.Random(4)

        def prepare():
            start = keys[rng.randrange(n - erased + 1)]
            store.update((k, k) for k in range(start, start + span, 2))
            return lambda: delete(start, start + span)
        return timed(prepare, repeat) * 1e6

    sd = peers["SortedDict"]

    def delete_each(a, b):
        for k in list(sd.irange(a, b, inclusive=(True, False))):
            del sd[k]
    theirs = erase(sd, delete_each)
    section = f"window erase of {ERASED} keys (n/2 when fewer), us per call"
    for sharing in SHARINGS:
        store = stores[f"SortedMap {sharing}"]

        def delete(a, b, store=store):
            del store[a:b]
        table.add(section, f"del SortedMap {sharing}[a:b]", "SortedDict, key by key", n,
                  erase(store, delete), theirs, "us", (0.2, None))


def unions(table, repeat):
    rng = random.Random(5)
    first = rng.sample(range(4 * BATCH), BATCH)
    second = rng.sample(range(4 * BATCH), BATCH)

    def union(factory, combine):
        a, b = factory(first), factory(second)
        return timed(lambda: lambda: combine(a, b), repeat) * 1e3

    def tavrix_set(sharing):
        def make(members):
            s = tavrix.SortedSet(key=int, sharing=sharing)
            s.update(members)
            return s
        return make

    peers = {"set": union(set, lambda a, b: a | b)}
    if sortedcontainers:
        peers["SortedSet"] = union(sortedcontainers.SortedSet, lambda a, b: a | b)
    section = f"union of two {size_name(BATCH)}-key sets, ms per call"
    for sharing in SHARINGS:
        ours = union(tavrix_set(sharing), lambda a, b: a.union(b))
        for peer, theirs in peers.items():
            table.add(section, f"SortedSet {sharing}.union", peer, BATCH, ours, theirs, "ms")


def hot_key(table, n, repeat, overlapped=OVERLAPPED, others=None):
    """Nanoseconds per write of HOT_WRITES writes to one key beside n others
    (`others` of them when given; the figures go in the column of n).
    The long snapshot's versions are pruned by the key's first write after it;
    that write and the snapshot itself are not timed."""
    keys = make_keys("int", others or n, 7)
    hot = keys[0]

    def writes(store):
        def run():
            for i in range(HOT_WRITES):
                store[hot] = i
        return run

    def fresh():
        store = tavrix.HashMap(key=int, isolation="snapshot")
        store.update((k, 0) for k in keys)
        return store

    def after_a_long_snapshot():
        store = fresh()
        with store.transaction() as (view,):
            view[hot]
            for i in range(overlapped):
                store[hot] = i
        store[hot] = 0
        return store

    theirs = timed(lambda: writes(dict.fromkeys(keys, 0)), repeat) / HOT_WRITES * 1e9
    of = f"{others:,}" if others else "n"
    section = (f"{size_name(HOT_WRITES)} writes to one key of {of}, ns per write (a long snapshot: "
               f"one open over {size_name(overlapped)} earlier writes to the key)")
    for label, make in (("no snapshot ever open", fresh), ("after a long snapshot", after_a_long_snapshot)):
        ours = timed(lambda: writes(make()), repeat) / HOT_WRITES * 1e9
        table.add(section, f"HashMap snapshot, {label}", "dict", n, ours, theirs, "ns")


class Item:
    """An object value whose finaliser runs when the store gives it back."""

    def __del__(self):
        pass


def queue_beside_a_reader(table, n, repeat):
    """Nanoseconds per popmin of a drain of n keys beside a reader's snapshot,
    renewed every READER_RENEWAL pops or held over the whole drain, against
    the same drain with no reader. The reader's snapshot keeps every popped
    key's versions while it lasts; once renewed, later writes prune them, and
    give back the objects of an object-mode map a few per write."""
    def drain(sharing, renewal, value):
        def prepare():
            store = tavrix.SortedMap(key=int, isolation="snapshot", sharing=sharing, value=value)
            if value == "object":
                for k in range(n):
                    store[k] = Item()
            else:
                store.update((k, k) for k in range(n))
            held = []

            def run():
                for i in range(n):
                    if renewal and i % renewal == 0:
                        held[:] = [store.transaction()]
                        held[0].__enter__()[0].get(i)
                    store.popmin()
            return run
        return timed(prepare, repeat) / n * 1e9

    section = (f"popmin drain of a snapshot-level SortedMap beside a reader's snapshot (renewed every "
               f"{size_name(READER_RENEWAL)} pops, or held throughout), ns per key")
    for value in ("scalar", "object"):
        for sharing in SHARINGS:
            theirs = drain(sharing, None, value)
            for label, renewal in (("renewed", READER_RENEWAL), ("held throughout", n)):
                table.add(section, f"SortedMap {value} {sharing}, snapshot {label}", "the same, no reader", n,
                          drain(sharing, renewal, value), theirs, "ns")


def batches_beside_a_snapshot(level, sharing, repeat):
    """Median milliseconds of process CPU time of a BATCH_BESIDE-key update()
    that rewrites every key of a HashMap with a read-only transaction opened
    before each batch and ended after it, and of the same batch on a twin
    with none, the two taking turns."""
    batch = [(k, k) for k in range(10**7, 10**7 + BATCH_BESIDE)]
    stores = [tavrix.HashMap(key=int, isolation=level, sharing=sharing) for _ in range(2)]
    samples = ([], [])
    for store in stores:
        store.update(batch)
    for round_number in range(repeat + 5):
        for held, store in enumerate(stores):
            reader = store.transaction() if held else None
            if reader:
                reader.__enter__()[0].get(0)
            took = seconds_of(lambda: store.update(batch))
            if reader:
                reader.__exit__(None, None, None)
            if round_number >= 5:
                samples[held].append(took)
    return statistics.median(samples[1]) * 1e3, statistics.median(samples[0]) * 1e3


def one_cut(level, sharing):
    """Seconds of wall time until each of two readers has committed
    ONE_CUT_READS read-only groups over two HashMaps, while four threads move
    a unit between them in groups and two run update() batches on both, back
    to back (5,000 keys on locked stores, 1,000 on partitioned ones)."""
    batch = [(k, k) for k in range(1, 1 + (5_000 if sharing == "locked" else 1_000))]
    a, b = (tavrix.HashMap(key=int, isolation=level, sharing=sharing) for _ in range(2))
    a[0], b[0] = 500, 500
    done = threading.Event()
    progress = [0]

    def transfer():
        while not done.is_set():
            try:
                with tavrix.transaction(a, b) as (x, y):
                    x[0] = x[0] - 1
                    y[0] = y[0] + 1
                progress[0] += 1
            except tavrix.ConflictError:
                pass

    def load(target):
        seen = -1
        while not done.is_set():
            target.update(batch)
            if progress[0] == seen:
                time.sleep(0.001)
            seen = progress[0]

    # The baseline's level opens no snapshot, and may show a group one
    # participant before a transfer and the other after it.
    one_cut_promised = level != LEVELS[0]

    def read(order):
        reads = 0
        while reads < ONE_CUT_READS:
            try:
                with tavrix.transaction(*order) as (x, y):
                    assert x[0] + y[0] == 1000 or not one_cut_promised
                reads += 1
                progress[0] += 1
            except tavrix.ConflictError:
                pass

    switching = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    others = [threading.Thread(target=transfer) for _ in range(4)] + [threading.Thread(target=load, args=(c,))
                                                                       for c in (a, b)]
    readers = [threading.Thread(target=read, args=(order,)) for order in ((a, b), (b, a))]
    try:
        start = time.perf_counter()
        for thread in others + readers:
            thread.start()
        for thread in readers:
            thread.join()
        took = time.perf_counter() - start
    finally:
        done.set()
        for thread in others:
            thread.join()
        sys.setswitchinterval(switching)
    return took


def snapshot_figures(repeat):
    """Each snapshot level and sharing: the batch beside a read-only
    transaction over the batch with none, and the one-cut program over the
    same at monotonic_atomic_view; the one-cut runs alternate with their
    baseline, and each ratio is the median of the runs' ratios."""
    figures = {}
    for sharing in SHARINGS:
        for level in LEVELS[1:]:
            figures[("batch", level, sharing)] = batches_beside_a_snapshot(level, sharing, 40 * repeat)
    for sharing in SHARINGS:
        for level in LEVELS[1:]:
            pairs = [(one_cut(level, sharing), one_cut(LEVELS[0], sharing)) for _ in range(repeat)]
            figures[("one cut", level, sharing)] = (statistics.median(ours for ours, _ in pairs),
                                                   statistics.median(ours / theirs for ours, theirs in pairs))
    return figures


def print_snapshot_figures(figures, repeat):
    print(f"\nbeside snapshots: a {BATCH_BESIDE:,}-key update() of a HashMap with a read-only transaction open "
          f"over the same with none (median ms of CPU time); the one-cut program until each reader has read "
          f"{ONE_CUT_READS:,} times over the same at monotonic_atomic_view (median of {repeat} alternating "
          f"pairs, seconds)")
    head = f"{'program':<10} {'level':<20} {'sharing':<12} {'ratio':>7} {'tavrix':>12}"
    print(head)
    print("-" * len(head))
    for (program, level, sharing), (ours, second) in figures.items():
        ratio = ours / second if program == "batch" else second
        print(f"{program:<10} {level:<20} {sharing:<12} {ratio:7.2f} {ours:9.2f} {'ms' if program == 'batch' else 's'}")


def tavrix_rmw(type_name, level, sharing, keys, order):
    store = getattr(tavrix, type_name)(key=int, isolation=level, sharing=sharing)
    store.update((k, 0) for k in keys)

    def run():
        for k in order:
            with store.transaction() as (p,):
                p[k] = p[k] + 1
    return run


def sqlite_rmw(keys, order):
    db = sqlite3.connect(":memory:", isolation_level=None)
    db.execute("CREATE TABLE kv (k INTEGER PRIMARY KEY, v INTEGER NOT NULL)")
    db.executemany("INSERT INTO kv VALUES (?, 0)", ((k,) for k in keys))
    execute = db.execute

    def run():
        for k in order:
            execute("BEGIN")
            (v,) = execute("SELECT v FROM kv WHERE k = ?", (k,)).fetchone()
            execute("UPDATE kv SET v = ? WHERE k = ?", (v + 1, k))
            execute("COMMIT")
    return run, db.close


def lmdb_rmw(keys, order, directory):
    env = lmdb.open(directory, map_size=1 << 32, sync=False, metasync=False, lock=True)
    zero = (0).to_bytes(8, "big")
    with env.begin(write=True) as txn:
        for k in keys:
            txn.put(k.to_bytes(8, "big"), zero)
    order_bytes = [k.to_bytes(8, "big") for k in order]
    begin = env.begin

    def run():
        for key in order_bytes:
            with begin(write=True) as txn:
                value = int.from_bytes(txn.get(key), "big")
                txn.put(key, (value + 1).to_bytes(8, "big"))
    return run, env.close


def transactions(table, n, repeat):
    """The default kind is the locked one; the targets are set for it at
    serializable."""
    keys = list(range(n))
    rng = random.Random(20261214)
    order = [rng.randrange(n) for _ in range(TRANSACTIONS)]

    def per_transaction(run):
        return timed(lambda: run, repeat) / TRANSACTIONS * 1e6

    run, close = sqlite_rmw(keys, order)
    peers = {"sqlite3 (memory)": (per_transaction(run), 0.1)}
    close()
    if lmdb is not None:
        with tempfile.TemporaryDirectory() as directory:
            run, close = lmdb_rmw(keys, order, directory)
            peers["lmdb"] = (per_transaction(run), 1 / 3)
            close()
    section = "read-modify-write transaction of one key, us per transaction"
    for type_name in ("SortedMap", "HashMap"):
        for level in LEVELS:
            for sharing in SHARINGS:
                ours = per_transaction(tavrix_rmw(type_name, level, sharing, keys, order))
                for peer, (theirs, limit) in peers.items():
                    target = (limit, None) if level == "serializable" and sharing == "locked" else None
                    table.add(section, f"{type_name} {level} {sharing}", peer, n, ours, theirs, "us", target)


def drops_beside_suspended_greenlets(table, n, repeat):
    """Microseconds per create-and-drop of an empty map on the main greenlet
    while greenlets are suspended inside drops on its thread, each dropping
    an object-mode map whose value's finaliser switches back; they are
    resumed, and so finish their drops, at the end."""
    main = greenlet.getcurrent()

    class Switcher:
        def __del__(self):
            main.switch()

    def suspend():
        box = [tavrix.HashMap(key=int, value="object")]
        box[0][0] = Switcher()
        drop = box.clear
        del box
        dropping = greenlet.greenlet(lambda: drop())
        dropping.switch()
        return dropping

    def per_drop(make):
        def run():
            for _ in range(CREATE_AND_DROPS):
                make()
        return timed(lambda: run, repeat) / CREATE_AND_DROPS * 1e6

    makers = {"SortedMap object": lambda: tavrix.SortedMap(key=int, value="object"),
              "HashMap scalar": lambda: tavrix.HashMap(key=int)}
    alone = {label: per_drop(make) for label, make in makers.items()}
    section = "create-and-drop of an empty map beside greenlets suspended in drops, us each"
    suspended = []
    for count in SUSPENDED:
        suspended.extend(suspend() for _ in range(count - len(suspended)))
        for label, make in makers.items():
            table.add(section, f"{label}, {count:,} suspended", "the same, none suspended", n,
                      per_drop(make), alone[label], "us")
    for dropping in suspended:
        dropping.switch()


THREAD_STORES = {
    "HashMap locked": lambda: tavrix.HashMap(key=int, sharing="locked"),
    "HashMap partitioned": lambda: tavrix.HashMap(key=int, sharing="partitioned"),
    # object-mode calls keep the interpreter lock: beside the scalar rows they
    # show what releasing it around each call buys or costs
    "HashMap partitioned object": lambda: tavrix.HashMap(key=int, sharing="partitioned", value="object"),
    "dict": dict,
}


def thread_mix(name, threads, n, repeat):
    """Operations per second of `threads` threads, each reading and writing
    back the keys of its own eighth of the map, THREAD_OPS times."""
    store = THREAD_STORES[name]()
    store.update((k, k) for k in range(n))
    span = n // max(THREADS)
    work = [[t * span + i % span for i in range(THREAD_OPS)] for t in range(threads)]

    def body(keys):
        for k in keys:
            store[k] = store[k] + 1

    return 2 * THREAD_OPS * threads / threads_median(body, work, repeat, time.perf_counter)


def threads_median(body, work, repeat, measure):
    """Median seconds, by `measure`, from the moment one thread per share of
    `work` is released into `body(share)` until the last one ends."""
    def run(keys, barrier):
        barrier.wait()
        body(keys)

    samples = []
    for _ in range(repeat):
        barrier = threading.Barrier(len(work) + 1)
        workers = [threading.Thread(target=run, args=(keys, barrier)) for keys in work]
        for worker in workers:
            worker.start()
        gc.disable()
        try:
            barrier.wait()
            start = measure()
            for worker in workers:
                worker.join()
            samples.append(measure() - start)
        finally:
            gc.enable()
    return statistics.median(samples)


def thread_scaling(n, repeat):
    return {(name, threads): thread_mix(name, threads, n, repeat) for name in THREAD_STORES for threads in THREADS}


def print_threads(results, repeat):
    sizes = sorted(results)
    print(f"\nthreads: 50% read / 50% write on disjoint int keys, {THREAD_OPS} reads and {THREAD_OPS} writes "
          f"per thread, median of {repeat}; million ops/s of wall time (speed-up over one thread)")
    head = f"{'store':<28} {'threads':>7}" + "".join(f" {size_name(n):>16}" for n in sizes) + "  target"
    print(head)
    print("-" * len(head))
    for name in THREAD_STORES:
        for threads in THREADS:
            line = f"{name:<28} {threads:>7}"
            scaled = []
            for n in sizes:
                rate = results[n][(name, threads)]
                speedup = rate / results[n][(name, 1)]
                scaled.append(speedup)
                line += f" {rate / 1e6:7.2f} (x{speedup:5.2f})"
            if name == "HashMap partitioned" and threads > 1:
                line += "  >1 " + ("ok" if all(s > 1 for s in scaled) else "MISSED")
            print(line)


def group_rmw(level, sharing, threads, n, repeat):
    """One thread: microseconds of process CPU time per group. More threads:
    groups per second of wall time. Each thread runs GROUP_OPS groups, each
    reading one key of its own share in a HashMap and in a SortedMap and
    writing both back, retried on ConflictError."""
    balances = tavrix.HashMap(key=int, isolation=level, sharing=sharing)
    journal = tavrix.SortedMap(key=int, isolation=level, sharing=sharing)
    for store in (balances, journal):
        store.update((k, 0) for k in range(n))
    span = n // max(GROUP_THREADS)
    rng = random.Random(6)
    work = [[t * span + rng.randrange(span) for _ in range(GROUP_OPS)] for t in range(threads)]

    def body(keys):
        transaction, conflict = tavrix.transaction, tavrix.ConflictError
        for k in keys:
            while True:
                try:
                    with transaction(balances, journal) as (b, j):
                        b[k] = b[k] + 1
                        j[k] = j[k] + 1
                    break
                except conflict:
                    pass

    if threads == 1:
        return threads_median(body, work, repeat, clock) / GROUP_OPS * 1e6
    return GROUP_OPS * threads / threads_median(body, work, repeat, time.perf_counter)


def group_figures(n, repeat):
    return {(kind, threads): group_rmw(*kind, threads, n, repeat) for kind in GROUP_KINDS for threads in GROUP_THREADS}


def print_groups(results, repeat):
    sizes = sorted(results)
    print(f"\ngroups: read-modify-write of one key of a HashMap and one of a SortedMap in one transaction, "
          f"{GROUP_OPS} groups per thread, median of {repeat}; one thread: us of CPU time per group; "
          f"{max(GROUP_THREADS)} threads (disjoint keys): thousand groups/s of wall time")
    head = f"{'kind':<36}" + "".join(f" {size_name(n) + ' ' + str(t) + 't':>12}" for n in sizes for t in GROUP_THREADS)
    print(head)
    print("-" * len(head))
    for kind in GROUP_KINDS:
        line = f"{kind[0] + ' ' + kind[1]:<36}"
        for n in sizes:
            for threads in GROUP_THREADS:
                figure = results[n][(kind, threads)]
                line += f" {figure if threads == 1 else figure / 1e3:12.2f}"
        print(line)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="10^3 and 10^5 keys only, fewer repetitions")
    parser.add_argument("--sizes", type=int, nargs="+", help="key counts (default 10^3 10^5 10^6)")
    parser.add_argument("--repeat", type=int, help="repetitions per figure (default 5, 3 with --quick)")
    parser.add_argument("--groups", action="store_true", help="the two-container group figures alone")
    parser.add_argument("--snapshots", action="store_true", help="the figures beside snapshots alone")
    args = parser.parse_args()
    sizes = args.sizes or ([10**3, 10**5] if args.quick else [10**3, 10**5, 10**6])
    base = args.repeat or (3 if args.quick else 5)

    def repeat_for(n):
        # Small stores are timed often, so their medians are as steady as the
        # large stores' few long runs.
        if n <= 10**3:
            return base * 8
        return base if n <= 10**5 else max(3, base // 2 + 1)

    began = time.perf_counter()
    if args.snapshots:
        print_snapshot_figures(snapshot_figures(base), base)
        print(f"\ntotal {time.perf_counter() - began:.0f} s")
        return
    if args.groups:
        print_groups({n: group_figures(n, base) for n in sizes}, base)
        print(f"\ntotal {time.perf_counter() - began:.0f} s")
        return
    table = Table()
    threads = {}
    groups = {}
    for n in sizes:
        repeat = repeat_for(n)
        print(f"measuring {size_name(n)} keys, {repeat} repetitions ...", file=sys.stderr, flush=True)
        point_operations(table, n, repeat)
        if n == BATCH or (BATCH not in sizes and n == max(sizes)):
            updates(table, repeat)
            unions(table, repeat)
        walks(table, n, repeat)
        drains(table, n, repeat)
        erasures(table, n, repeat)
        hot_key(table, n, repeat)
        if n == 10**5:
            hot_key(table, n, repeat, FULL_OVERLAPPED, FULL_TABLE)
            hot_key(table, n, repeat, FEW_OVERLAPPED, FULL_TABLE)
        queue_beside_a_reader(table, n, repeat)
        transactions(table, n, repeat)
        if greenlet and n == min(sizes):
            drops_beside_suspended_greenlets(table, n, repeat)
        threads[n] = thread_scaling(n, THREAD_REPEAT)
        groups[n] = group_figures(n, THREAD_REPEAT)

    missing = [name for name, module in (("sortedcontainers", sortedcontainers), ("BTrees", BTrees), ("lmdb", lmdb),
                                         ("greenlet", greenlet)) if module is None]
    print(f"tavrix {tavrix.__version__}, python {sys.version.split()[0]}; medians of "
          + ", ".join(f"{repeat_for(n)} at {size_name(n)}" for n in sizes)
          + (f"; missing peers skipped: {', '.join(missing)}" if missing else ""))
    table.print("ratio = tavrix time / peer time (process CPU time), per size: below 1 means tavrix is faster")
    print_threads(threads, THREAD_REPEAT)
    print_groups(groups, THREAD_REPEAT)
    print_snapshot_figures(snapshot_figures(THREAD_REPEAT), THREAD_REPEAT)
    print(f"\ntotal {time.perf_counter() - began:.0f} s")


if __name__ == "__main__":
    main()
