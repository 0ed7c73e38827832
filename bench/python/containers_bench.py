"""Point operations of the containers beside their nearest peers, in one
process: HashMap and HashSet against dict and set, SortedMap against
sortedcontainers.SortedDict and BTrees, at 10^3 and 10^6 random keys of int
and str, and a batch update of 10^5 pairs. Prints medians per operation and
the ratio tavrix / peer (below 1: tavrix is faster).

The peers are not test dependencies; `bench/python/run` installs them into a
virtual environment of its own. A peer that is missing is skipped.

    python bench/python/containers_bench.py [--sizes 1000 1000000] [--repeat 5]
"""

import argparse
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
    import BTrees.OOBTree
except ImportError:
    BTrees = None


def make_keys(kind, n, seed):
    rng = random.Random(seed)
    if kind == "int":
        keys = list({rng.getrandbits(63) - 2**62 for _ in range(n + n // 8)})[:n]
        rng.shuffle(keys)
    else:
        keys = [f"{rng.getrandbits(64):016x}" for _ in range(n)]
    return keys


def timed(action, repeat):
    """Median seconds of `repeat` runs of `action()`, each on fresh state."""
    samples = []
    for _ in range(repeat):
        prepared = action()
        start = time.perf_counter()
        prepared()
        samples.append(time.perf_counter() - start)
    return statistics.median(samples)


def map_ops(factory, keys, misses, repeat):
    """Per-operation nanoseconds of set, get, in (hit and miss), delete."""
    n = len(keys)

    def fill():
        store = factory()
        for k in keys:
            store[k] = 1
        return store

    full = fill()

    def do_set():
        store = factory()

        def run():
            for k in keys:
                store[k] = 1
        return run

    def do_get():
        def run():
            for k in keys:
                full[k]
        return run

    def do_in():
        def run():
            for k in misses:
                k in full
        return run

    def do_delete():
        store = fill()

        def run():
            for k in keys:
                del store[k]
        return run

    return {name: timed(op, repeat) / n * 1e9
            for name, op in [("set", do_set), ("get", do_get), ("in(miss)", do_in), ("delete", do_delete)]}


def set_ops(factory, keys, misses, repeat):
    n = len(keys)
    full = factory()
    for k in keys:
        full.add(k)

    def do_add():
        store = factory()

        def run():
            for k in keys:
                store.add(k)
        return run

    def do_in():
        def run():
            for k in keys:
                k in full
        return run

    def do_miss():
        def run():
            for k in misses:
                k in full
        return run

    return {name: timed(op, repeat) / n * 1e9
            for name, op in [("add", do_add), ("in", do_in), ("in(miss)", do_miss)]}


def update_op(factory, pairs, repeat):
    def prepare():
        store = factory()
        return lambda: store.update(pairs)
    return timed(prepare, repeat) / len(pairs) * 1e9


def row(label, ours, peer):
    ratio = ours / peer if peer else float("nan")
    print(f"  {label:<34} {ours:9.1f} ns {peer:9.1f} ns   x{ratio:5.2f}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", type=int, nargs="+", default=[1000, 1000000])
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    print(f"python {sys.version.split()[0]}; medians of {args.repeat}; ns per operation; ratio = tavrix / peer")
    for kind in ("int", "str"):
        for n in args.sizes:
            keys = make_keys(kind, n, 1)
            misses = make_keys(kind, n, 2)
            repeat = args.repeat if n <= 10**5 else max(3, args.repeat // 2)
            print(f"\n{kind} keys, n = {n}")
            ours = map_ops(lambda: tavrix.HashMap(key=kind), keys, misses, repeat)
            peer = map_ops(dict, keys, misses, repeat)
            for op in ours:
                row(f"HashMap {op} vs dict", ours[op], peer[op])
            ours = set_ops(lambda: tavrix.HashSet(key=kind), keys, misses, repeat)
            peer = set_ops(set, keys, misses, repeat)
            for op in ours:
                row(f"HashSet {op} vs set", ours[op], peer[op])
            ours = map_ops(lambda: tavrix.SortedMap(key=kind), keys, misses, repeat)
            if sortedcontainers:
                peer = map_ops(sortedcontainers.SortedDict, keys, misses, repeat)
                for op in ours:
                    row(f"SortedMap {op} vs SortedDict", ours[op], peer[op])
            if BTrees:
                tree = BTrees.LLBTree.LLBTree if kind == "int" else BTrees.OOBTree.OOBTree
                peer = map_ops(tree, keys, misses, repeat)
                for op in ours:
                    row(f"SortedMap {op} vs {tree.__name__}", ours[op], peer[op])
    pairs = [(k, k) for k in make_keys("int", 100000, 3)]
    print("\nupdate of 10^5 int pairs, per pair")
    row("HashMap.update vs dict.update", update_op(lambda: tavrix.HashMap(key=int), pairs, args.repeat),
        update_op(dict, pairs, args.repeat))
    if sortedcontainers:
        row("SortedMap.update vs SortedDict", update_op(lambda: tavrix.SortedMap(key=int), pairs, args.repeat),
            update_op(sortedcontainers.SortedDict, pairs, args.repeat))


if __name__ == "__main__":
    main()
