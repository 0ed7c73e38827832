"""A mixed soak over every kind at once, in a child interpreter under a
timeout so that a deadlock fails instead of hanging the run.

Threads, their number scaled by os.cpu_count(), share one container of each of
the thirty-two kinds (integer keys) for about twenty seconds
(TAVRIX_SOAK_SECONDS for longer):
- tellers move money between accounts of the sixteen maps, of any two kinds
  and value modes, in watched read-modify-write transactions retried on
  ConflictError;
- porters move tokens between the sixteen sets: popmin from one sorted set
  and then add to another, or a watched discard from one set and an add to
  another in one transaction over both;
- litterers write throw-away keys (negative in maps, above the tokens in sets)
  that sweepers erase by windows, directly and inside transactions, and
  popmin consumers take from the sorted maps, putting back an account they
  happen to take, so a teller's watch sees an account come and go;
- readers walk the sorted containers with cursors and scans, checking order;
- a builder creates, fills, transacts over and drops containers of every kind.
At the end: the money is all there, every token is in exactly one set, and
every sorted container's len equals the length of a full iteration."""

import os

from container_support import run_isolated

SOAK = r"""
import os, random, sys, threading, time, tavrix

SECONDS = float(os.environ.get("TAVRIX_SOAK_SECONDS", "20"))
CORES = os.cpu_count() or 2
LEVELS = ("monotonic_atomic_view", "snapshot", "serializable", "strict_serializable")
SHARINGS = ("locked", "partitioned")
ACCOUNTS, BALANCE, TOKENS, LITTER = 12, 1000, 400, 10_000
deadline = time.monotonic() + SECONDS
failures = []
counts = {}

def kind_args(level, sharing):
    return dict(key=int, isolation=level, sharing=sharing)

maps, sets = [], []
for level in LEVELS:
    for sharing in SHARINGS:
        for type_name in ("SortedMap", "HashMap"):
            value = "object" if len(maps) % 4 in (1, 2) else "scalar"
            maps.append(getattr(tavrix, type_name)(value=value, **kind_args(level, sharing)))
        for type_name in ("SortedSet", "HashSet"):
            sets.append(getattr(tavrix, type_name)(**kind_args(level, sharing)))
for m in maps:
    m.update((a, BALANCE) for a in range(ACCOUNTS))
for token in range(TOKENS):
    sets[token % len(sets)].add(token)
TOTAL = len(maps) * ACCOUNTS * BALANCE
sorted_maps = [m for m in maps if type(m).__name__ == "SortedMap"]
sorted_sets = [s for s in sets if type(s).__name__ == "SortedSet"]

def tally(name):
    counts[name] = counts.get(name, 0) + 1

def worker(body):
    def run(seed):
        rng = random.Random(seed)
        try:
            while time.monotonic() < deadline:
                body(rng)
        except BaseException as error:
            import traceback
            failures.append(traceback.format_exc())
    return run

class Taken(Exception):
    pass

def retry(attempt):
    while True:
        try:
            attempt()
            return
        except tavrix.ConflictError:
            tally("conflicts")
        except Taken:
            tally("accounts away")

def teller(rng):
    a, b = rng.choice(maps), rng.choice(maps)
    src, dst = rng.sample(range(ACCOUNTS), 2)
    amount = rng.randrange(1, 50)
    def attempt():
        stores = (a,) if a is b else (a, b)
        with tavrix.transaction(*stores) as views:
            pa, pb = views[0], views[-1]
            pa.watch(src)
            pb.watch(dst)
            try:
                pa[src] = pa[src] - amount
                pb[dst] = pb[dst] + amount
            except KeyError:
                raise Taken  # a popmin consumer holds the account for a moment
    retry(attempt)
    tally("transfers")

def porter(rng):
    if rng.random() < 0.5:
        source = rng.choice(sorted_sets)
        try:
            token = source.popmin()
        except KeyError:
            return
        if token >= TOKENS:
            return  # litter
        rng.choice(sets).add(token)
        tally("popmin moves")
        return
    # Taken out and put in by one group over both sets: both land or neither.
    source, target = rng.choice(sets), rng.choice(sets)
    token = rng.randrange(TOKENS)
    def attempt():
        stores = (source,) if source is target else (source, target)
        with tavrix.transaction(*stores) as views:
            p, q = views[0], views[-1]
            p.watch(token)
            if p.discard(token):
                q.add(token)
    retry(attempt)
    tally("transactional moves")

def litterer(rng):
    key = rng.randrange(LITTER)
    m = rng.choice(maps)
    m[-1 - key] = key
    rng.choice(sets).add(TOKENS + key)
    if rng.random() < 0.1:
        m.update((-1 - k, k) for k in range(key, key + 20))
    tally("litter")

def sweeper(rng):
    low = rng.randrange(LITTER)
    high = low + rng.randrange(200)
    if rng.random() < 0.5:
        del rng.choice(sorted_maps)[-1 - high:-1 - low]
        del rng.choice(sorted_sets)[TOKENS + low:TOKENS + high]
        tally("window erases")
        return
    m, s = rng.choice(sorted_maps), rng.choice(sorted_sets)
    def attempt():
        with tavrix.transaction(m, s) as (pm, ps):
            del pm[-1 - high:-1 - low]
            del ps[TOKENS + low:TOKENS + high]
            if m.isolation in ("snapshot", "serializable", "strict_serializable"):
                # The snapshot hides later litter: the window stays empty.
                assert not pm.scan(-1 - high, -1 - low), (m.isolation, m.sharing)
    retry(attempt)
    tally("transactional window erases")

def consumer(rng):
    m = rng.choice(sorted_maps)
    try:
        key, value = m.popmin()
    except KeyError:
        return
    if key >= 0:
        m[key] = value  # an account: put it back
    tally("popmin")

def reader(rng):
    store = rng.choice(sorted_maps + sorted_sets)
    previous = None
    walk = store.keys() if isinstance(store, tavrix.SortedMap) and rng.random() < 0.5 else store
    for key in walk:
        assert previous is None or previous < key, (previous, key)
        previous = key
    got = store.scan(rng.randrange(-LITTER, TOKENS), None, limit=50)
    keys = [k for k, _ in got] if isinstance(store, tavrix.SortedMap) else got
    assert keys == sorted(set(keys))
    m = rng.choice(maps)
    for a in range(ACCOUNTS):
        m.get(a)
    tally("reads")

def builder(rng):
    level, sharing = rng.choice(LEVELS), rng.choice(SHARINGS)
    type_name = rng.choice(("SortedMap", "HashMap", "SortedSet", "HashSet"))
    layout = rng.choice(("int", "uint", "str", "bytes"))
    key = {"int": lambda i: i, "uint": lambda i: i, "str": str, "bytes": lambda i: str(i).encode()}[layout]
    store = getattr(tavrix, type_name)(key=layout, isolation=level, sharing=sharing)
    is_map = type_name.endswith("Map")
    store.update([(key(i), i) for i in range(100)] if is_map else [key(i) for i in range(100)])
    with store.transaction() as (p,):
        for i in range(0, 100, 3):
            p.discard(key(i))
    assert len(store) == 100 - 34
    if type_name.startswith("Sorted"):
        assert len(list(store)) == len(store)
    del store
    tally("containers built and dropped")

bodies = [teller] * 3 + [porter] * 2 + [litterer, sweeper, consumer, reader, builder]
scale = max(1, min(CORES, 8) // 4)
threads = []
for copy in range(scale):
    for index, body in enumerate(bodies):
        threads.append(threading.Thread(target=worker(body), args=(copy * 100 + index,)))
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
assert not failures, failures[0]

for m in maps:
    if isinstance(m, tavrix.SortedMap):
        del m[:0]  # the litter left behind
    else:
        for k in range(-LITTER - 200, 0):
            m.pop(k, None)
for s in sets:
    if isinstance(s, tavrix.SortedSet):
        del s[TOKENS:]
    else:
        for k in range(TOKENS, TOKENS + LITTER + 200):
            s.discard(k)
books = [(type(m).__name__, m.isolation, m.sharing, m.value_mode, [m.get(a) for a in range(ACCOUNTS)], len(m))
         for m in maps]
total = sum(m[a] for m in maps for a in range(ACCOUNTS))
assert total == TOTAL, (total, TOTAL, books)
assert all(len(m) == ACCOUNTS for m in maps), books
owners = {}
for index, s in enumerate(sets):
    for token in range(TOKENS):
        if token in s:
            assert token not in owners, ("duplicated", token, owners[token], index)
            owners[token] = index
assert len(owners) == TOKENS, ("lost", sorted(set(range(TOKENS)) - set(owners))[:10])
assert sum(len(s) for s in sets) == TOKENS
for store in sorted_maps + sorted_sets:
    assert len(store) == len(list(store))
for name in ("transfers", "popmin moves", "transactional moves", "window erases", "transactional window erases",
             "popmin", "reads", "containers built and dropped"):
    assert counts.get(name, 0) > 0, (name, counts)
print("ok", sorted(counts.items()))
"""


def test_mixed_soak_keeps_every_invariant():
    seconds = float(os.environ.get("TAVRIX_SOAK_SECONDS", "20"))
    out = run_isolated(SOAK, timeout=seconds * 3 + 60)
    assert out.startswith("ok "), out


ABSENT_WATCH = """
import tavrix
for sharing in ("locked", "partitioned"):
    m = tavrix.SortedMap(key=int, sharing=sharing)
    m[1] = 1000
    t = m.transaction()
    (p,) = t.begin()
    p.watch(0)
    m[0] = 1000  # the watched key comes...
    seen = p[0]
    del m[0]     # ...and goes again before the stage
    p[0] = seen - 5
    p[1] = p[1] + 5
    try:
        t.stage()
        t.commit()
        print(sharing, "committed", dict(m.items()))
    except tavrix.ReadConflictError:
        print(sharing, "refused")
"""


def test_a_monotonic_watch_sees_a_key_that_came_and_went():
    # The soak's popmin consumer found this as money created: the account a
    # transfer read was taken and put back around its commit.
    assert run_isolated(ABSENT_WATCH, timeout=30).split() == ["locked", "refused", "partitioned", "refused"]
