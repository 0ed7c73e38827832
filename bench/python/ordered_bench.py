"""Ordered operations of the sorted containers beside their nearest peers, in
one process, at 10^6 int keys: a full walk and 100-key window scans against
sortedcontainers.SortedDict.irange and BTrees' LLBTree.keys(min, max); a
popmin drain against SortedDict.popitem(0); a 10^4-key window erase against
deleting the same keys from a SortedDict; and the union of two 10^5-key sets
against set and sortedcontainers.SortedSet. Prints medians and the ratio
tavrix / peer (below 1: tavrix is faster).

The peers are not test dependencies; `bench/python/run` installs them into a
virtual environment of its own. A peer that is missing is skipped.

    python bench/python/ordered_bench.py [--size 1000000] [--repeat 5]
"""

import argparse
import itertools
import random
import statistics
import sys
import time

import tavrix

try:
    import sortedcontainers
except ImportError:
    sortedcontainers = None
try:
    import BTrees.LLBTree
except ImportError:
    BTrees = None

WINDOW = 100
WINDOWS = 2000
ERASED = 10_000
UNION = 100_000


def timed(action, repeat):
    """Median seconds of `repeat` runs of `action()`, each on fresh state."""
    samples = []
    for _ in range(repeat):
        prepared = action()
        start = time.perf_counter()
        prepared()
        samples.append(time.perf_counter() - start)
    return statistics.median(samples)


def row(label, ours, peer, unit="ns/key"):
    ratio = ours / peer if peer else float("nan")
    print(f"  {label:<48} {ours:9.1f} {unit} {peer:9.1f} {unit}   x{ratio:5.2f}")


def filled_stores(n):
    """Every store holds the keys 0, 2, 4, ... so windows and erasures can
    name bounds that are and are not present."""
    keys = list(range(0, 2 * n, 2))
    shuffled = keys[:]
    random.Random(1).shuffle(shuffled)
    stores = {}
    for sharing in ("locked", "partitioned"):
        m = tavrix.SortedMap(key=int, sharing=sharing)
        m.update((k, k) for k in shuffled)
        s = tavrix.SortedSet(key=int, sharing=sharing)
        s.update(shuffled)
        stores[f"SortedMap {sharing}"] = m
        stores[f"SortedSet {sharing}"] = s
    if sortedcontainers:
        stores["SortedDict"] = sortedcontainers.SortedDict((k, k) for k in shuffled)
    if BTrees:
        tree = BTrees.LLBTree.LLBTree()
        tree.update([(k, k) for k in shuffled])
        stores["LLBTree"] = tree
    return keys, stores


def walks(n, repeat):
    keys, stores = filled_stores(n)
    print(f"\nfull walk of {n} keys, per key")

    def full_walk(walk):
        def prepare():
            return lambda: [None for _ in walk()]
        return timed(prepare, repeat) / n * 1e9

    walk_of = {name: (lambda store=store: iter(store)) for name, store in stores.items()}
    if "LLBTree" in stores:
        walk_of["LLBTree"] = lambda: iter(stores["LLBTree"].keys())
    results = {name: full_walk(walk) for name, walk in walk_of.items()}
    for ours in (name for name in results if name.startswith("Sorted") and name != "SortedDict"):
        for peer in ("SortedDict", "LLBTree"):
            if peer in results:
                row(f"iter({ours}) vs {peer}", results[ours], results[peer])

    print(f"\n{WINDOWS} scans of {WINDOW}-key windows, per key yielded")
    rng = random.Random(2)
    starts = [keys[rng.randrange(n - WINDOW)] for _ in range(WINDOWS)]
    span = 2 * WINDOW  # keys are even, so [a, a + span) holds WINDOW keys

    def scans(scan):
        def prepare():
            return lambda: [scan(a) for a in starts]
        return timed(prepare, repeat) / (WINDOWS * WINDOW) * 1e9

    scan_of = {name: (lambda a, store=store: store.scan(a, a + span)) for name, store in stores.items()
               if name.startswith("SortedMap") or name.startswith("SortedSet")}
    for name in list(scan_of):
        store = stores[name]
        scan_of[f"{name} limit"] = lambda a, store=store: store.scan(a, limit=WINDOW)
    if "SortedDict" in stores:
        sd = stores["SortedDict"]
        scan_of["SortedDict"] = lambda a: list(sd.irange(a, a + span, inclusive=(True, False)))
    if "LLBTree" in stores:
        tree = stores["LLBTree"]
        scan_of["LLBTree"] = lambda a: list(tree.keys(a, a + span - 1))
    results = {name: scans(scan) for name, scan in scan_of.items()}
    for ours in (name for name in results if name.startswith("Sorted") and name != "SortedDict"):
        for peer in ("SortedDict", "LLBTree"):
            if peer in results:
                row(f"{ours}.scan vs {peer}", results[ours], results[peer])


def drains(n, repeat):
    keys = list(range(n))
    random.Random(3).shuffle(keys)
    print(f"\npopmin drain of {n} keys, per key")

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

    results = {f"SortedMap {sharing}.popmin": drain(tavrix_map(sharing), lambda m: m.popmin())
               for sharing in ("locked", "partitioned")}
    if sortedcontainers:
        peer = drain(lambda: sortedcontainers.SortedDict((k, k) for k in keys), lambda d: d.popitem(0))
        for name, ours in results.items():
            row(f"{name} vs SortedDict.popitem(0)", ours, peer)


def erasures(n, repeat):
    keys, stores = filled_stores(n)
    erased = min(ERASED, n // (2 * repeat + 2))
    print(f"\nwindow erase of {erased} keys, per call (each run erases a fresh window)")
    rng = random.Random(4)
    span = 2 * erased

    def erase(delete):
        def prepare():
            start = keys[rng.randrange(n - 2 * erased)]
            return lambda: delete(start, start + span)
        return timed(prepare, repeat) * 1e6

    results = {}
    for name in ("SortedMap locked", "SortedMap partitioned"):
        store = stores[name]

        def delete(a, b, store=store):
            del store[a:b]
        results[name] = erase(delete)
    if "SortedDict" in stores:
        sd = stores["SortedDict"]

        def delete_each(a, b):
            for k in list(sd.irange(a, b, inclusive=(True, False))):
                del sd[k]
        peer = erase(delete_each)
        for name, ours in results.items():
            row(f"del {name}[a:b] vs SortedDict, key by key", ours, peer, "us  ")


def unions(repeat):
    rng = random.Random(5)
    first = rng.sample(range(4 * UNION), UNION)
    second = rng.sample(range(4 * UNION), UNION)
    print(f"\nunion of two {UNION}-key sets, per call")

    def union(factory, combine):
        a, b = factory(first), factory(second)

        def prepare():
            return lambda: combine(a, b)
        return timed(prepare, repeat) * 1e3

    def tavrix_set(sharing):
        def make(members):
            s = tavrix.SortedSet(key=int, sharing=sharing)
            s.update(members)
            return s
        return make

    results = {f"SortedSet {sharing}.union": union(tavrix_set(sharing), lambda a, b: a.union(b))
               for sharing in ("locked", "partitioned")}
    peers = {"set": union(set, lambda a, b: a | b)}
    if sortedcontainers:
        peers["sortedcontainers.SortedSet"] = union(sortedcontainers.SortedSet, lambda a, b: a | b)
    for name, ours in results.items():
        for peer, theirs in peers.items():
            row(f"{name} vs {peer}", ours, theirs, "ms  ")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    print(f"python {sys.version.split()[0]}; medians of {args.repeat}; ratio = tavrix / peer")
    walks(args.size, args.repeat)
    drains(args.size, max(3, args.repeat // 2))
    erasures(args.size, args.repeat)
    unions(args.repeat)


if __name__ == "__main__":
    main()
