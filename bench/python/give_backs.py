"""What giving back costs, one build of the module against another, side by
side: fresh processes alternate between the two builds, each times one case
(thread CPU time, the collector off), and the table gives the medians and
their ratio, new over old.

- a write's leave with nothing to give back: an int written over an int in
  an object-mode map;
- a write that gives back two values: an update() of two keys whose objects
  it replaces, and single writes to a snapshot-level map after a reader kept
  the values of four rewritten keys, each write giving back two of them;
- a clear of 10,000 object values whose finalisers do nothing.

Each for a HashMap and a SortedMap, locked and partitioned.

    python bench/python/give_backs.py OLD_BUILD NEW_BUILD [--processes 15] [--cpu 4]

where each build is a directory holding the module (a build tree's python/).
"""

import argparse

import side_by_side

CASE = r"""
import gc, sys, time
import tavrix
kind, sharing, case = sys.argv[1:4]
Map = getattr(tavrix, kind)
clock = time.thread_time_ns

class Plain:
    def __del__(self):
        pass

def run(prepare, ops):
    best = []
    for _ in range(5):
        step = prepare()
        gc.disable()
        start = clock()
        step()
        best.append((clock() - start) / ops)
        gc.enable()
    return min(best)

def nothing_given_back():
    m = Map(key=int, value="object", sharing=sharing)
    for k in range(1000):
        m[k] = 0
    def step():
        for i in range(200_000):
            m[i % 1000] = i
    return step

def two_in_an_update():
    m = Map(key=int, value="object", sharing=sharing)
    pairs = [((k, object()), (k + 1, object())) for k in range(0, 2000, 2)]
    m.update(p for pair in pairs for p in pair)
    fresh = [((k, object()), (k + 1, object())) for k in range(0, 2000, 2)] * 50
    def step():
        update = m.update
        for pair in fresh:
            update(pair)
    return step

def two_kept_per_write():
    m = Map(key=int, value="object", isolation="snapshot", sharing=sharing)
    with m.transaction() as (p,):
        p.get(0)
        for _ in range(100):
            for k in range(1000):
                m[k] = object()
    def step():
        for i in range(40_000):
            m[10_000 + i % 1000] = i
    return step

def clear_of_finalised():
    def prepare():
        m = Map(key=int, value="object", sharing=sharing)
        m.update((k, Plain()) for k in range(10_000))
        return m.clear
    return prepare

if case == "nothing given back":
    print(run(nothing_given_back, 200_000))
elif case == "two given back, update":
    print(run(two_in_an_update, 50_000))
elif case == "two given back, kept":
    print(run(two_kept_per_write, 40_000))
else:
    print(run(clear_of_finalised(), 1))
"""

CASES = ("nothing given back", "two given back, update", "two given back, kept", "clear of 10,000")
KINDS = ("HashMap", "SortedMap")
SHARINGS = ("locked", "partitioned")


def figure(build, cpu, kind, sharing, case):
    return float(side_by_side.run(build, cpu, "-c", CASE, kind, sharing, case))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("old")
    parser.add_argument("new")
    parser.add_argument("--processes", type=int, default=15)
    parser.add_argument("--cpu", default="4")
    args = parser.parse_args()
    print(f"{'case':<26} {'kind':<10} {'sharing':<12} {'old ns':>10} {'new ns':>10} {'new/old':>8}")
    for case in CASES:
        for kind in KINDS:
            for sharing in SHARINGS:
                def one_pair(_):
                    return (figure(args.old, args.cpu, kind, sharing, case),
                            figure(args.new, args.cpu, kind, sharing, case))

                old, new = side_by_side.over_pairs(args.processes, one_pair)
                o, n, ratio = side_by_side.compared(old, new)
                print(f"{case:<26} {kind:<10} {sharing:<12} {o:>10.1f} {n:>10.1f} {ratio:>8.3f}", flush=True)


if __name__ == "__main__":
    main()
