"""What writes to a partitioned store cost while readers hold versions back,
one build of the module against another, side by side over fresh processes.

On a partitioned SortedMap and HashMap at serializable, with int values (a
scalar map) and with object values (an object map given a fresh instance at
every write), three kinds of write:

- single writes: `m[k] = v` of a key drawn from 10^4 written beforehand;
- 4-key batches: `m.update(...)` of four such keys;
- read-64-write-1 serializable commits: a transaction that reads 64 keys and
  writes one;

each beside readers renewed every 1, 10, 50 and 500 calls (a transaction
opened, one key read, and reset at the next renewal), with nothing kept, and
with one reader held open throughout.

Each process times every row with its thread's CPU time, a few blocks of
calls each after one to warm up, and answers each row's median block in
nanoseconds per call. The old and the new build run in pairs of fresh
processes at once, one on each of two cores, changing cores every pair, and
each row starts in both at one moment, so that what else the machine does
weighs on both alike; the table shows, per row, the medians over all
processes and their ratio new / old (below 1: the new build is cheaper),
and the median of the pairs' own ratios.

    python bench/python/lending_cost.py OLD NEW [--processes 11] [--cores 6 7] [--only TEXT]

OLD and NEW are module build directories (a CMake build directory, or its
`python` directory holding the module).
"""

import argparse
import gc
import json
import os
import random
import statistics
import sys
import time

import side_by_side

KINDS = ("SortedMap", "HashMap")
VALUES = ("int", "object")
CALLS = ("single writes", "4-key batches", "read-64-write-1 commits")
READERS = ("every 1", "every 10", "every 50", "every 500", "nothing kept", "one held open")
RENEWAL = {"every 1": 1, "every 10": 10, "every 50": 50, "every 500": 500}

KEYS = 10_000
# Calls per block, so that a block takes some milliseconds.
BLOCK = {"single writes": 6_000, "4-key batches": 2_000, "read-64-write-1 commits": 600}
BLOCKS = 3


def rows():
    only = os.environ.get("LENDING_COST_ONLY", "")
    return [(kind, value, call, readers) for kind in KINDS for value in VALUES for call in CALLS
            for readers in READERS if only in "|".join((kind, value, call, readers))]


def measure_in_this_process(ready, go):
    """Times every row, each once `go()` answers after `ready()`: the
    parent starts the old and the new build's row at one moment, so that
    what else the machine does meanwhile weighs on both alike."""
    import tavrix

    class Kept:
        __slots__ = ()

    rng = random.Random(7)
    keys = rng.sample(range(10**9), KEYS)
    gc.disable()
    for kind, value, call, readers in rows():
        store = getattr(tavrix, kind)(key=int, isolation="serializable", sharing="partitioned",
                                      value="object" if value == "object" else "scalar")
        store.update((key, key) for key in keys)
        make = Kept if value == "object" else int
        per_block = BLOCK[call]
        drawn = [rng.choice(keys) for _ in range(per_block * 4)]
        read = keys[:64]
        every = RENEWAL.get(readers)
        held = None
        if readers == "one held open":
            held = store.transaction()
            (view,) = held.__enter__()
            view[keys[0]]

        def renewed(short, key):
            if short:
                short.reset()
            short = store.transaction()
            (seen,) = short.__enter__()
            seen[key]
            return short

        def block():
            short = None
            start = time.thread_time_ns()
            if call == "single writes":
                for n, key in enumerate(drawn[:per_block]):
                    if every and n % every == 0:
                        short = renewed(short, key)
                    store[key] = make()
            elif call == "4-key batches":
                for n in range(per_block):
                    if every and n % every == 0:
                        short = renewed(short, read[0])
                    store.update((key, make()) for key in drawn[4 * n:4 * n + 4])
            else:
                for n, key in enumerate(drawn[:per_block]):
                    if every and n % every == 0:
                        short = renewed(short, key)
                    with store.transaction() as (view,):
                        for other in read:
                            view[other]
                        view[key] = make()
            if short:
                short.reset()
            return (time.thread_time_ns() - start) / per_block

        block()
        ready()
        go()
        figure = statistics.median(block() for _ in range(BLOCKS))
        if held:
            held.reset()
        del store
        gc.collect()
        yield "|".join((kind, value, call, readers)), figure


def child():
    def ready():
        print("ready", flush=True)

    def go():
        sys.stdin.readline()

    for name, figure in measure_in_this_process(ready, go):
        print(json.dumps([name, figure]), flush=True)


def module_directory(build):
    for candidate in (os.path.join(build, "python"), build):
        if os.path.isdir(candidate) and any(name.startswith("tavrix") and name.endswith(".so")
                                            for name in os.listdir(candidate)):
            return os.path.abspath(candidate)
    sys.exit(f"no tavrix module in {build} or {build}/python")


def start(build, core):
    return side_by_side.start(module_directory(build), core, __file__, "--child")


def run_pair(old, new, cores):
    """One fresh process of each build, one on each core, row by row at
    once; answers each one's figures (row name to ns per call)."""
    running = {"old": start(old, cores[0]), "new": start(new, cores[1])}
    figures = {"old": {}, "new": {}}
    for _ in rows():
        for process in running.values():
            if process.stdout.readline().strip() != "ready":
                sys.exit("a measuring process failed")
        for process in running.values():
            process.stdin.write("go\n")
            process.stdin.flush()
        for build, process in running.items():
            name, figure = json.loads(process.stdout.readline())
            figures[build][name] = figure
    for build, process in running.items():
        process.stdin.close()
        if process.wait() != 0:
            sys.exit(f"the {build} build's process failed ({process.returncode})")
    return figures


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("old", nargs="?")
    parser.add_argument("new", nargs="?")
    parser.add_argument("--processes", type=int, default=11, help="fresh processes for each build")
    parser.add_argument("--cores", type=int, nargs=2, default=(6, 7))
    parser.add_argument("--only", default="", help="the rows whose name (kind|values|calls|readers) holds this")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    arguments = parser.parse_args()
    if arguments.child:
        child()
        return
    if not arguments.old or not arguments.new:
        parser.error("OLD and NEW build directories are needed")
    os.environ["LENDING_COST_ONLY"] = arguments.only

    def pair(index):
        cores = arguments.cores if index % 2 == 0 else tuple(reversed(arguments.cores))
        measured = run_pair(arguments.old, arguments.new, cores)
        print(f"pair {index + 1} of {arguments.processes}", file=sys.stderr)
        return measured["old"], measured["new"]

    olds, news = side_by_side.over_pairs(arguments.processes, pair)
    print(f"medians over {arguments.processes} processes each, ns per call; ratio = new / old; "
          "paired = median of each pair's own ratio\n")
    print(f"| {'kind':9} | {'values':6} | {'calls':23} | {'readers':13} | {'old':>7} | {'new':>7} | ratio "
          "| paired |")
    print(f"|{'-' * 11}|{'-' * 8}|{'-' * 25}|{'-' * 15}|{'-' * 9}|{'-' * 9}|-------|--------|")
    worst = 0.0
    for row in rows():
        name = "|".join(row)
        old, new, ratio = side_by_side.compared([process[name] for process in olds],
                                                [process[name] for process in news])
        paired = statistics.median(n[name] / o[name] for o, n in zip(olds, news))
        worst = max(worst, ratio)
        print(f"| {row[0]:9} | {row[1]:6} | {row[2]:23} | {row[3]:13} | {old:7.0f} | {new:7.0f} | {ratio:5.3f} "
              f"| {paired:6.3f} |")
    print(f"\nhighest ratio: {worst:.3f}")


if __name__ == "__main__":
    main()
