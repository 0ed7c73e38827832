"""Groups driven from several threads at once, each scenario in its own
interpreter under a timeout so that a deadlock fails instead of hanging the
run: counters incremented through watched read-modify-write over two
containers named in opposite orders, and transfers between a locked and a
partitioned container that keep their sum while a reader adds them up.

A group publishes its containers one after the other, and a commit refused
part-way keeps what it already published. Groups that run in object mode
stage and commit holding the interpreter lock, and a `with` block stages and
commits in one call, so groups of object-mode containers never interleave
their publications: that is the setting in which exact totals are promised,
and the one these scenarios run in."""

import pytest

from container_support import LEVELS, run_isolated

COUNTERS = """
import threading, tavrix

level = LEVEL
a = tavrix.SortedMap(key=int, isolation=level, value=object)
b = tavrix.HashMap(key=int, isolation=level, sharing="partitioned")
a[0] = 0
b[0] = 0
ROUNDS = 200
conflicts = [0] * 6
failures = []

def work(index):
    order = (a, b) if index % 2 == 0 else (b, a)
    try:
        for _ in range(ROUNDS):
            while True:
                try:
                    with tavrix.transaction(*order) as views:
                        for p in views:
                            p.watch(0)
                        for p in views:
                            p[0] = p[0] + 1
                    break
                except tavrix.ConflictError:
                    conflicts[index] += 1
    except BaseException as e:
        failures.append(repr(e))

threads = [threading.Thread(target=work, args=(i,)) for i in range(6)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
assert not failures, failures
assert (a[0], b[0]) == (6 * ROUNDS, 6 * ROUNDS), (a[0], b[0])
print("conflicts", sum(conflicts))
"""


@pytest.mark.parametrize("level", LEVELS)
def test_watched_increments_from_six_threads_in_opposite_orders_end_exact(level):
    out = run_isolated(COUNTERS.replace("LEVEL", repr(level)), timeout=120)
    assert out.startswith("conflicts ")


TRANSFERS = """
import random, threading, tavrix

level, seed = LEVEL, SEED
ACCOUNTS = 6
locked = tavrix.SortedMap(key=int, isolation=level, value=object)
partitioned = tavrix.HashMap(key=int, isolation=level, sharing="partitioned", value=object)
banks = (locked, partitioned)
for bank in banks:
    for account in range(ACCOUNTS):
        bank[account] = 100
TOTAL = 2 * ACCOUNTS * 100
writers_done = threading.Event()
failures = []
sums = []

def group_over(chosen):
    # Either argument order; participants come back by container.
    order = list(chosen)
    random.shuffle(order)
    t = tavrix.transaction(*order)
    return t, {id(bank): view for bank, view in zip(order, t.begin())}

def commit_or_retry(t):
    try:
        t.stage()
        t.commit()
        return True
    except tavrix.ConflictError:
        t.reset()
        return False

def transfer(index):
    rng = random.Random(seed * 10 + index)
    try:
        for _ in range(250):
            (sb, sk), (tb, tk) = rng.sample([(b, k) for b in range(2) for k in range(ACCOUNTS)], 2)
            amount = rng.randrange(1, 30)
            while True:
                t, views = group_over([banks[sb]] if sb == tb else [banks[sb], banks[tb]])
                source, target = views[id(banks[sb])], views[id(banks[tb])]
                try:
                    with t:
                        source.watch(sk)
                        target.watch(tk)
                        source[sk] = source[sk] - amount
                        target[tk] = target[tk] + amount
                    break
                except tavrix.ConflictError:
                    pass
    except BaseException as e:
        failures.append(repr(e))

def read_sums():
    try:
        while not writers_done.is_set():
            t, views = group_over(banks)
            while True:
                total = 0
                for bank in banks:
                    for account in range(ACCOUNTS):
                        views[id(bank)].watch(account)
                for bank in banks:
                    total += sum(v for _, v in views[id(bank)].scan()) if bank is locked else sum(
                        views[id(bank)][account] for account in range(ACCOUNTS))
                if commit_or_retry(t):
                    sums.append(total)
                    break
    except BaseException as e:
        failures.append(repr(e))

random.seed(seed)
threads = [threading.Thread(target=transfer, args=(i,)) for i in range(4)]
reader = threading.Thread(target=read_sums)
reader.start()
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
writers_done.set()
reader.join()
assert not failures, failures
final = sum(bank[account] for bank in banks for account in range(ACCOUNTS))
assert final == TOTAL, final
assert sums and all(s == TOTAL for s in sums), (seed, [s for s in sums if s != TOTAL][:5])
print("sums", len(sums))
"""


@pytest.mark.parametrize("level", LEVELS)
def test_transfers_between_a_locked_and_a_partitioned_container_keep_their_sum(level):
    seed = sum(map(ord, level))
    code = TRANSFERS.replace("LEVEL", repr(level)).replace("SEED", str(seed))
    out = run_isolated(code, timeout=120)
    assert out.startswith("sums "), f"seed {seed}: {out}"
