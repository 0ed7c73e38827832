"""One-key read-modify-write transactions (open, read, write, commit) over
10^5 keys, side by side in one process: tavrix at every level and sharing,
sqlite3 in memory (BEGIN, SELECT, UPDATE, COMMIT on an indexed table) and lmdb
(one write transaction, get, put). Prints the median microseconds per
transaction and the ratios peer / tavrix (above 1: tavrix is faster).

lmdb is not a test dependency; `bench/python/run` installs it into the
benchmarks' own virtual environment. When it is missing it is skipped.

    python bench/python/transactions_bench.py [--keys 100000] [--ops 20000] [--repeat 7]
"""

import argparse
import random
import sqlite3
import statistics
import tempfile
import time

import tavrix

try:
    import lmdb
except ImportError:
    lmdb = None

LEVELS = ("monotonic_atomic_view", "snapshot", "serializable", "strict_serializable")
SHARINGS = ("locked", "partitioned")


def median_per_op(run, ops, repeat):
    """Median microseconds per operation over `repeat` timed runs."""
    samples = []
    for _ in range(repeat):
        start = time.perf_counter()
        run()
        samples.append((time.perf_counter() - start) / ops * 1e6)
    return statistics.median(samples)


def tavrix_rmw(type_name, level, sharing, keys, order, watched):
    store = getattr(tavrix, type_name)(key=int, isolation=level, sharing=sharing)
    store.update({k: 0 for k in keys})

    if watched:
        def run():
            for k in order:
                with store.transaction() as (p,):
                    p.watch(k)
                    p[k] = p[k] + 1
    else:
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
    return run


def lmdb_rmw(keys, order, directory):
    env = lmdb.open(directory, map_size=1 << 30, sync=False, metasync=False, lock=True)
    encoded = {k: k.to_bytes(8, "big") for k in keys}
    with env.begin(write=True) as txn:
        for k in keys:
            txn.put(encoded[k], (0).to_bytes(8, "big"))
    order_bytes = [encoded[k] for k in order]
    begin = env.begin

    def run():
        for key in order_bytes:
            with begin(write=True) as txn:
                value = int.from_bytes(txn.get(key), "big")
                txn.put(key, (value + 1).to_bytes(8, "big"))
    return run


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--keys", type=int, default=100_000)
    parser.add_argument("--ops", type=int, default=20_000)
    parser.add_argument("--repeat", type=int, default=7)
    args = parser.parse_args()

    rng = random.Random(20261214)
    keys = list(range(args.keys))
    order = [rng.randrange(args.keys) for _ in range(args.ops)]

    peers = {"sqlite3": median_per_op(sqlite_rmw(keys, order), args.ops, args.repeat)}
    if lmdb is not None:
        with tempfile.TemporaryDirectory() as directory:
            peers["lmdb"] = median_per_op(lmdb_rmw(keys, order, directory), args.ops, args.repeat)
    for name, micros in peers.items():
        print(f"{name:>46}: {micros:7.2f} us")
    print()
    header = f"{'kind':<12} {'level':<22} {'sharing':<12} {'watch':<6} {'us':>7}"
    print(header + "".join(f" {'x ' + name:>10}" for name in peers))
    for type_name in ("SortedMap", "HashMap"):
        for level in LEVELS:
            for sharing in SHARINGS:
                for watched in (False, True):
                    micros = median_per_op(tavrix_rmw(type_name, level, sharing, keys, order, watched),
                                           args.ops, args.repeat)
                    ratios = "".join(f" {peer / micros:10.1f}" for peer in peers.values())
                    print(f"{type_name:<12} {level:<22} {sharing:<12} {str(watched):<6} {micros:7.2f}{ratios}")


if __name__ == "__main__":
    main()
