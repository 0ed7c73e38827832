"""Groups driven from several threads at once, each scenario in its own
interpreter under a timeout so that a deadlock fails instead of hanging the
run: counters incremented through watched read-modify-write over two
containers named in opposite orders; transfers between a locked and a
partitioned container that keep their sum while a reader adds them up;
transfers between a HashMap of balances and a SortedMap journal, at every
level and sharing, that keep every balance equal to what the journal records
while a writer keeps changing a window the transfers scan; set algebra over
two sets in both orders beside groups naming them in both orders; and the
thread in which a group commit and another thread's writes beside it have
their values finalised.

A group's commit publishes every container or none, so a transfer refused at
commit and retried is applied exactly once, in scalar and object mode alike."""

import pytest

from container_support import LEVELS, SHARINGS, run_isolated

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


# Bodies of odd-numbered threads stage themselves, so their refusals come at
# commit, after every participant staged. Each transfer scans the window the
# noise writer fills and empties (a phantom at the serializable levels), and
# names the two containers in either order.
JOURNAL = """
import os, random, sys, threading, tavrix

sys.setswitchinterval(1e-5)
level, sharing, seed = LEVEL, SHARING, SEED
ACCOUNTS, OPENING, THREADS, NOISE = 6, 1000, 4, 8
ROUNDS = max(20, int(120 * float(os.environ.get("TAVRIX_STRESS_SCALE", "1"))))
balances = tavrix.HashMap(key=int, isolation=level, sharing=sharing)
journal = tavrix.SortedMap(key=str, isolation=level, sharing=sharing)
balances.update((account, OPENING) for account in range(ACCOUNTS))
transfers_done = threading.Event()
failures = []
retries = [0] * THREADS

def transfer(index):
    rng = random.Random(seed * 100 + index)
    stages = index % 2 == 1
    try:
        for n in range(ROUNDS):
            source, target = rng.sample(range(ACCOUNTS), 2)
            while True:
                order = (balances, journal) if rng.random() < 0.5 else (journal, balances)
                t = tavrix.transaction(*order)
                try:
                    with t as views:
                        accounts, entries = views if order[0] is balances else views[::-1]
                        accounts.watch(source)
                        accounts.watch(target)
                        entries.watch(f"noise/{rng.randrange(NOISE):02d}")
                        entries.scan("noise/", "noise0")
                        accounts[source] = accounts[source] - 1
                        accounts[target] = accounts[target] + 1
                        entries[f"t/{index}/{n:05d}"] = f"{source}>{target}"
                        if stages:
                            t.stage()
                    break
                except tavrix.ConflictError:
                    retries[index] += 1
    except BaseException as e:
        failures.append(repr(e))

def noise():
    rng = random.Random(seed)
    try:
        while not transfers_done.is_set():
            journal[f"noise/{rng.randrange(NOISE):02d}"] = "noise"
            if rng.random() < 0.05:
                del journal["noise/":"noise0"]
    except BaseException as e:
        failures.append(repr(e))

threads = [threading.Thread(target=transfer, args=(i,)) for i in range(THREADS)]
writer = threading.Thread(target=noise)
for thread in [writer, *threads]:
    thread.start()
for thread in threads:
    thread.join()
transfers_done.set()
writer.join()
assert not failures, failures
recorded = [value for key, value in journal.items() if key.startswith("t/")]
assert len(recorded) == THREADS * ROUNDS, (seed, len(recorded))
expected = {account: OPENING for account in range(ACCOUNTS)}
for entry in recorded:
    source, target = map(int, entry.split(">"))
    expected[source] -= 1
    expected[target] += 1
found = {account: balances[account] for account in range(ACCOUNTS)}
assert found == expected, (seed, found, expected)
print("retries", sum(retries))
"""


@pytest.mark.parametrize("sharing", SHARINGS)
@pytest.mark.parametrize("level", LEVELS)
def test_transfers_with_a_journal_keep_every_balance_equal_to_the_journal(level, sharing):
    seed = sum(map(ord, level + sharing))
    code = JOURNAL.replace("LEVEL", repr(level)).replace("SHARING", repr(sharing)).replace("SEED", str(seed))
    out = run_isolated(code, timeout=180)
    assert out.startswith("retries "), f"seed {seed}: {out}"


# Set algebra and subset tests hold both sets shared at once; groups hold
# both exclusively to commit, and to open and reset at the snapshot levels.
# Each kind of thread names the two sets in both orders; the timeout is the
# watchdog.
ALGEBRA_BESIDE_GROUPS = """
import os, random, threading, tavrix

level, sharing = LEVEL, SHARING
ROUNDS = max(30, int(300 * float(os.environ.get("TAVRIX_STRESS_SCALE", "1"))))
first = tavrix.SortedSet(key=int, isolation=level, sharing=sharing)
second = tavrix.SortedSet(key=int, isolation=level, sharing=sharing)
first.update(range(0, 200, 2))
second.update(range(0, 200, 3))
failures = []

def algebra(index):
    pair = (first, second) if index % 2 == 0 else (second, first)
    try:
        for n in range(ROUNDS):
            a, b = pair
            operation = (a.union, a.intersection, a.difference, a.symmetric_difference, a.__le__,
                         a.isdisjoint)[n % 6]
            operation(b)
    except BaseException as e:
        failures.append(repr(e))

def grouping(index):
    rng = random.Random(index)
    pair = (first, second) if index % 2 == 0 else (second, first)
    try:
        for _ in range(ROUNDS):
            key = rng.randrange(200)
            while True:
                try:
                    with tavrix.transaction(*pair) as (p, q):
                        p.watch(key)
                        if p.discard(key):
                            q.add(key)
                        else:
                            p.add(key)
                    break
                except tavrix.ConflictError:
                    pass
    except BaseException as e:
        failures.append(repr(e))

# An object-mode group over both sets and a map of objects takes the sets'
# holds with the interpreter lock given up and keeps them while it takes it
# back; its reset reopens all three at one cut.
ledger = tavrix.SortedMap(key=int, value=object, isolation=level, sharing=sharing)

def mixed(index):
    rng = random.Random(100 + index)
    pair = (first, second) if index % 2 == 0 else (second, first)
    group = tavrix.transaction(ledger, *pair)
    try:
        for n in range(ROUNDS):
            key = rng.randrange(200)
            log, p, q = group.begin()
            while True:
                try:
                    log[n % 8] = [key]
                    p.watch(key)
                    if key in p:
                        q.add(key)
                    group.reset()
                    log[n % 8] = (key,)
                    p.add(key)
                    group.stage()
                    group.commit()
                    break
                except tavrix.ConflictError:
                    group.reset()
            group = tavrix.transaction(ledger, *pair)
    except BaseException as e:
        failures.append(repr(e))

threads = [threading.Thread(target=body, args=(i,)) for body in (algebra, grouping) for i in range(4)]
threads += [threading.Thread(target=mixed, args=(i,)) for i in range(2)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
assert not failures, failures
assert all(type(value) is tuple for value in ledger.values()), list(ledger.items())
print("done", len(first) + len(second))
"""


@pytest.mark.parametrize("sharing", SHARINGS)
@pytest.mark.parametrize("level", LEVELS)
def test_set_algebra_in_both_orders_beside_groups_in_both_orders_never_hangs(level, sharing):
    code = ALGEBRA_BESIDE_GROUPS.replace("LEVEL", repr(level)).replace("SHARING", repr(sharing))
    assert run_isolated(code, timeout=120).startswith("done ")


# What a call gives back is finalised once the last call in flight on its
# container has left, in that call's thread. A group commit over two object
# containers keeps a call in flight on each through its commit and then
# leaves them one after the other, running each one's finalisers as it
# leaves it: while the first container's finaliser gives up the interpreter
# lock, another thread writes 100 keys of each container, and the values its
# writes to the second (not yet left) replaced are finalised in the group's
# thread when the commit ends, those of the first (already left) in the
# writer's own; each once. With no group beside them, in the writer's own.
FINALISED_IN_THE_LAST_CALLS_THREAD = """
import threading, tavrix

first = tavrix.SortedMap(key=int, value=object, sharing=SHARING)
second = tavrix.HashMap(key=int, value=object, sharing=SHARING)
finalised = {}
running, written = threading.Event(), threading.Event()

class Replaced:
    def __init__(self, name):
        self.name = name
    def __del__(self):
        finalised.setdefault(self.name, []).append(threading.current_thread().name)

class Slow:
    def __del__(self):
        running.set()
        assert written.wait(30), "the writer never finished"

def write(name, container, keys):
    threading.current_thread().name = name
    for key in keys:
        container[key] = 0

for key in range(100):
    first[key + 1] = Replaced(("first", key))
    second[key] = Replaced(("second", key))
    second[key + 100] = Replaced(("alone", key))
first[0] = Slow()

def writer():
    assert running.wait(30), "the group's finaliser never ran"
    write("writer", second, range(100))
    write("writer", first, range(1, 101))
    written.set()

def group():
    threading.current_thread().name = "group"
    with tavrix.transaction(first, second) as (view, _):
        view[0] = 0

threads = [threading.Thread(target=writer), threading.Thread(target=group)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
write("alone", second, range(100, 200))
threads_of = {}
for (group, _), names in finalised.items():
    assert len(names) == 1, (group, names)
    threads_of.setdefault(group, set()).update(names)
assert len(finalised) == 300, len(finalised)
assert threads_of == {"second": {"group"}, "first": {"writer"}, "alone": {"alone"}}, threads_of
"""


@pytest.mark.parametrize("sharing", SHARINGS)
def test_a_group_commit_finalises_what_writes_another_thread_made_to_its_containers_meanwhile(sharing):
    run_isolated(f"SHARING = {sharing!r}\n" + FINALISED_IN_THE_LAST_CALLS_THREAD, timeout=60)
