"""Leak loops: every public operation, its error paths included, repeated
10^4 times (10^3 for the ones that build or walk a hundred entries) on a
locked and a partitioned container at different levels, in scalar and object
mode. After a warm-up, neither the memory the interpreter traces
(tracemalloc), nor its count of allocated blocks, nor the C and C++ heap
outside it (glibc's mallinfo2, which the stores' nodes come from) may grow by
more than a small bound. Every value that a container or a transaction held by
reference is a weak-referenceable sentinel, and all of them are gone once the
containers are."""

import ctypes
import gc
import sys
import tracemalloc
import weakref

import pytest

import tavrix
from container_support import make

ROUNDS = 10_000
HEAVY_ROUNDS = 1_000
TRACED_BOUND = 48 * 1024
BLOCKS_BOUND = 400
HEAP_BOUND = 64 * 1024


class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks",
                                                       "fsmblks", "uordblks", "fordblks", "keepcost")]


try:
    _mallinfo2 = ctypes.CDLL(None).mallinfo2
    _mallinfo2.restype = _MallInfo2
except (AttributeError, OSError):
    _mallinfo2 = None


def heap_in_use():
    if _mallinfo2 is None:
        return 0
    info = _mallinfo2()
    return info.uordblks + info.hblkhd


class Sentinel:
    """A value held by reference whose end a weak reference can see."""


def fails(cls, call, *args, **keywords):
    try:
        call(*args, **keywords)
    except cls:
        return
    raise AssertionError(f"{call!r} did not raise {cls.__name__}")


class Raising:
    def __eq__(self, other):
        raise ValueError("eq")

    def __hash__(self):
        raise ValueError("hash")


def failing_iterable(items):
    yield from items
    raise RuntimeError("midway")


class BadItems:
    def keys(self):
        return [1, 2]

    def items(self):
        raise RuntimeError("items")

    def __getitem__(self, key):
        raise RuntimeError("getitem")


# Kinds each operation runs on: (level, sharing, value mode).
KINDS = [("snapshot", "locked", "object"), ("monotonic_atomic_view", "partitioned", "scalar"),
         ("serializable", "partitioned", "object"), ("strict_serializable", "locked", "scalar")]


def value_for(mode, i):
    return Sentinel() if mode == "object" else i


def filled(type_name, level, sharing, mode, n=100):
    extra = {"value": mode} if type_name.endswith("Map") else {}
    store = make(type_name, isolation=level, sharing=sharing, **extra)
    if type_name.endswith("Map"):
        store.update((k, value_for(mode, k)) for k in range(n))
    else:
        store.update(range(n))
    return store


def map_ops(type_name):
    ordered = type_name == "SortedMap"

    def build(level, sharing, mode):
        m = filled(type_name, level, sharing, mode)
        v = value_for(mode, 7)
        other = filled(type_name, level, sharing, mode)
        ops = {
            "assign over": lambda: m.__setitem__(5, value_for(mode, 5)),
            "read": lambda: m[5],
            "read absent": lambda: fails(KeyError, m.__getitem__, 1000),
            "get": lambda: (m.get(5), m.get(1000), m.get(1000, v)),
            "get arity": lambda: fails(TypeError, m.get),
            "contains": lambda: (5 in m, 1000 in m, "x" in m, 2**70 in m, None in m),
            "delete and insert": lambda: (m.__delitem__(6), m.__setitem__(6, v)),
            "delete absent": lambda: fails(KeyError, m.__delitem__, 1000),
            "pop and insert": lambda: m.__setitem__(7, m.pop(7)),
            "pop absent": lambda: (m.pop(1000, None), fails(KeyError, m.pop, 1000)),
            "setdefault": lambda: (m.setdefault(8, v), m.setdefault(1000, v), m.__delitem__(1000)),
            "update": lambda: (m.update({9: v, 10: v}), m.update([(11, v)]), m.update((k, v) for k in (12,))),
            "update refused": lambda: (fails(TypeError, m.update, {1: v, "x": v}), fails(TypeError, m.update, 5),
                                       fails(ValueError, m.update, [(1, 2, 3)]),
                                       fails(RuntimeError, m.update, failing_iterable([(1, v)])),
                                       fails(RuntimeError, m.update, BadItems())),
            "key refused": lambda: (fails(TypeError, m.__setitem__, "x", v), fails(OverflowError, m.__setitem__, 2**64, v),
                                    fails(TypeError, m.__setitem__, 1.5, v), fails(TypeError, m.__getitem__, b"x"),
                                    fails(TypeError, m.__setitem__, Raising(), v)),
            "value refused": lambda: (fails(TypeError, m.__setitem__, 1, [1]) if mode == "scalar"
                                      else fails(TypeError, m.__setitem__, "x", [1]),
                                      fails(OverflowError, m.__setitem__, 1, 2**65) if mode == "scalar" else None),
            "len and repr": lambda: (len(m), repr(m)),
            "equality": lambda: (m == other, m != {1: 2}, m == 5),
            "properties": lambda: (m.key_type, m.isolation, m.sharing, m.value_mode),
        }
        heavy = {
            "clear and fill": lambda: (m.clear(), m.update((k, value_for(mode, k)) for k in range(100))),
            "construct and drop": lambda: filled(type_name, level, sharing, mode, 10),
        }
        if ordered:
            ops.update({
                "scan": lambda: (m.scan(10, 20), m.scan(limit=3), m.scan(start=90), m.scan(stop=3, limit=0)),
                "scan refused": lambda: (fails(ValueError, m.scan, limit=-1), fails(TypeError, m.scan, "a"),
                                         fails(TypeError, m.scan, 1, 2, 3), fails(TypeError, m.scan, bogus=1)),
                "popmin and insert": lambda: m.__setitem__(*m.popmin()),
                "window erase and fill": lambda: (m.__delitem__(slice(20, 25)),
                                                  m.update((k, v) for k in range(20, 25))),
                "slice refused": lambda: (fails(ValueError, m.__delitem__, slice(1, 2, 1)),
                                          fails(TypeError, m.__setitem__, slice(1, 2), v),
                                          fails(TypeError, m.__delitem__, slice("a", None))),
                "partial walks": lambda: (next(iter(m)), next(iter(m.items())), next(iter(m.values())),
                                          len(m.keys()), m.keys().mapping),
            })
            heavy.update({
                "full walks": lambda: (list(m), list(m.items()), list(m.values())),
            })
        return ops, heavy

    return build


def set_ops(type_name):
    ordered = type_name == "SortedSet"

    def build(level, sharing, mode):
        s = filled(type_name, level, sharing, mode)
        other = filled(type_name, level, sharing, mode, 50)
        ops = {
            "add present": lambda: s.add(5),
            "discard and add": lambda: (s.discard(6), s.add(6), s.discard(1000)),
            "remove and add": lambda: (s.remove(7), s.add(7)),
            "remove absent": lambda: fails(KeyError, s.remove, 1000),
            "contains": lambda: (5 in s, 1000 in s, "x" in s, -1 in s, None in s),
            "update": lambda: (s.update([1, 2]), s.update(k for k in (3,)), s.update({4})),
            "update refused": lambda: (fails(TypeError, s.update, [1, "x"]), fails(TypeError, s.update, 5),
                                       fails(RuntimeError, s.update, failing_iterable([1, 2])),
                                       fails(OverflowError, s.update, [2**64])),
            "key refused": lambda: (fails(TypeError, s.add, "x"), fails(TypeError, s.add, True),
                                    fails(TypeError, s.add, Raising()), fails(OverflowError, s.add, -2**64)),
            "len and repr": lambda: (len(s), repr(s)),
            "equality": lambda: (s == other, s == 5),
        }
        heavy = {
            "clear and fill": lambda: (s.clear(), s.update(range(100))),
            "construct and drop": lambda: filled(type_name, level, sharing, mode, 10),
        }
        if ordered:
            ops.update({
                "scan": lambda: (s.scan(10, 20), s.scan(limit=3), s.scan(start=90)),
                "scan refused": lambda: (fails(ValueError, s.scan, limit=-1), fails(TypeError, s.scan, b"a")),
                "popmin and add": lambda: s.add(s.popmin()),
                "window erase and fill": lambda: (s.__delitem__(slice(20, 25)), s.update(range(20, 25))),
                "subscript refused": lambda: (fails(TypeError, lambda: s[1]), fails(TypeError, s.__setitem__, 1, 1),
                                              fails(ValueError, s.__delitem__, slice(1, 2, 1))),
                "comparisons": lambda: (s <= other, s < {1}, s >= {1}, s.isdisjoint([1000]),
                                        s.isdisjoint(other)),
                "partial walk": lambda: next(iter(s)),
            })
            heavy.update({
                "algebra": lambda: (s.union(other), s.intersection([1, 2]), s.difference(other),
                                    s.symmetric_difference({1, 1000})),
                "full walk": lambda: list(s),
            })
        return ops, heavy

    return build


def transaction_ops(level, sharing, mode):
    m = filled("SortedMap", level, sharing, mode)
    h = filled("HashSet", level, sharing, mode)
    v = value_for(mode, 3)

    def with_block():
        with tavrix.transaction(m, h) as (p, q):
            p[1] = value_for(mode, 1)
            q.add(1)
            p.get(2)
            p.scan(0, 5)

    def raising_body():
        try:
            with tavrix.transaction(m, h) as (p, q):
                p[2] = v
                raise KeyError("body")
        except KeyError:
            pass

    def phases():
        t = tavrix.transaction(h, m)
        q, p = t.begin()
        p[3] = v
        p.update({4: v, 5: v})
        del p[6]
        p.discard(7)
        del p[10:12]
        q.discard(3)
        t.stage()
        t.rollback()
        t.reset()
        p[8] = v
        t.stage()
        t.commit()
        m[6] = value_for(mode, 6)
        m[7] = value_for(mode, 7)
        m.update((k, v) for k in (10, 11))
        h.add(3)

    def conflict():
        t = m.transaction()
        (p,) = t.begin()
        p.watch(20)
        p[20] = v
        m[20] = value_for(mode, 20)
        fails(tavrix.ConflictError, t.stage)
        t.reset()

    def state_errors():
        t = m.transaction()
        (p,) = t.begin()
        fails(tavrix.StateError, t.commit)
        fails(tavrix.StateError, t.rollback)
        t.stage()
        fails(tavrix.StateError, p.__setitem__, 1, v)
        fails(tavrix.StateError, t.stage)
        t.commit()
        fails(tavrix.StateError, p.get, 1)
        fails(tavrix.StateError, t.begin)
        fails(tavrix.StateError, t.reset)

    def participant_errors():
        t = tavrix.transaction(m, h)
        p, q = t.begin()
        fails(KeyError, p.__getitem__, 1000)
        fails(KeyError, p.__delitem__, 1000)
        fails(TypeError, p.__setitem__, "x", v)
        fails(TypeError, q.__getitem__, 1)
        fails(TypeError, p.add, 1)
        fails(TypeError, q.scan)
        fails(ValueError, p.scan, limit=-1)
        fails(TypeError, p.update, {1: v, "x": v})
        fails(RuntimeError, p.update, BadItems())
        fails(TypeError, p.get)
        t.reset()

    def argument_errors():
        fails(TypeError, tavrix.transaction)
        fails(TypeError, tavrix.transaction, m, 5)
        fails(ValueError, tavrix.transaction, m, m)

    def abandoned():
        t = tavrix.transaction(m, h)
        p, q = t.begin()
        p[30] = v
        q.add(1000)

    ops = {"participant errors": participant_errors, "argument errors": argument_errors}
    heavy = {"with block": with_block, "raising body": raising_body, "phases": phases, "conflict": conflict,
             "state errors": state_errors, "abandoned group": abandoned}
    return ops, heavy


def construction_errors(level, sharing, mode):
    bad = [dict(), dict(key="float"), dict(key=float), dict(key=int, isolation="read_committed"),
           dict(key=int, sharing="x"), dict(key=int, value="x"), dict(key=int, isolation=5), dict(key=int, other=1)]

    def refuse_all():
        for arguments in bad:
            fails((TypeError, ValueError), tavrix.SortedMap, **arguments)
        fails(TypeError, tavrix.HashSet, int)

    return {"construction refused": refuse_all}, {}


SUITES = [("SortedMap", map_ops("SortedMap")), ("HashMap", map_ops("HashMap")), ("SortedSet", set_ops("SortedSet")),
          ("HashSet", set_ops("HashSet")), ("transactions", transaction_ops), ("module", construction_errors)]


def cases():
    return list(_cases())


def _cases():
    for suite, build in SUITES:
        for index, kind in enumerate(KINDS):
            if suite in ("SortedSet", "HashSet") and kind[2] == "object":
                continue  # sets hold no values
            if suite == "module" and index:
                continue
            yield pytest.param(suite, build, kind, id=f"{suite}-{'-'.join(kind)}")


def measure(op, rounds):
    for _ in range(max(rounds // 20, 50)):
        op()
    gc.collect()
    traced_before = tracemalloc.get_traced_memory()[0]
    blocks_before = sys.getallocatedblocks()
    heap_before = heap_in_use()
    for _ in range(rounds):
        op()
    # Groups are cycles with their participants: once the collector has
    # ended them, one more round lets the stores prune the versions their
    # snapshots kept.
    gc.collect()
    op()
    gc.collect()
    return (tracemalloc.get_traced_memory()[0] - traced_before, sys.getallocatedblocks() - blocks_before,
            heap_in_use() - heap_before)


def exceeds(growth):
    traced_growth, blocks, heap = growth
    return traced_growth > TRACED_BOUND or blocks > BLOCKS_BOUND or heap > HEAP_BOUND


@pytest.fixture
def traced():
    tracemalloc.start()
    yield
    tracemalloc.stop()


@pytest.mark.parametrize("suite, build, kind", cases())
def test_operations_do_not_grow_memory(suite, build, kind, traced):
    ops, heavy = build(*kind)
    grown = {}
    for name, op in list(ops.items()) + list(heavy.items()):
        rounds = HEAVY_ROUNDS if name in heavy else ROUNDS
        # A leak grows on every run; a cache filled once does not: a second
        # run decides.
        for _ in range(2):
            growth = measure(op, rounds)
            if not exceeds(growth):
                break
        else:
            grown[name] = growth
    assert not grown, grown


def test_every_sentinel_held_by_a_container_or_transaction_goes():
    refs = []

    def sentinel():
        value = Sentinel()
        refs.append(weakref.ref(value))
        return value

    for level in ("monotonic_atomic_view", "snapshot", "serializable", "strict_serializable"):
        for sharing in ("locked", "partitioned"):
            for type_name in ("SortedMap", "HashMap"):
                m = make(type_name, isolation=level, sharing=sharing, value="object")
                for round_ in range(200):
                    m[round_ % 10] = sentinel()          # overwrites drop the old value
                    m.setdefault(round_ % 13, sentinel())
                    m.update({round_ % 7: sentinel(), 100 + round_ % 5: sentinel()})
                    m.pop(round_ % 11, None)
                    m.get(round_ % 10, sentinel())
                    try:
                        m.update([(1, sentinel()), ("bad", sentinel())])
                    except TypeError:
                        pass
                    if type_name == "SortedMap":
                        m.scan(0, 5)
                        list(m.items())
                        if round_ % 3 == 0:
                            m.popmin()
                        if round_ % 17 == 0:
                            del m[3:6]
                    t = m.transaction()
                    (p,) = t.begin()
                    p[round_ % 9] = sentinel()
                    p.update({50: sentinel()})
                    p.get(1)
                    if round_ % 4 == 0:
                        t.stage()
                        t.rollback()
                        t.reset()
                        p[51] = sentinel()
                    if round_ % 4 == 1:
                        m[round_ % 9] = sentinel()
                        try:
                            with t:
                                p.watch(round_ % 9)
                        except tavrix.ConflictError:
                            pass
                    elif round_ % 4 == 2:
                        with t:
                            p[52] = sentinel()
                    # the last case abandons the group with its writes
                    del t, p
                if sharing == "locked":
                    gc.collect()  # abandoned groups hold snapshots, which clear() respects
                    m.clear()
                del m
    gc.collect()
    alive = [ref for ref in refs if ref() is not None]
    assert not alive, f"{len(alive)} of {len(refs)} sentinels outlived their containers"
