"""A walk of a sorted container goes on from the node it last handed out while
nothing was written in between, and seeks again after any write. Either way
each step must hand out the smallest key above the last one handed out, in
the container as it stands at that step: a removed key never comes out, a key
inserted ahead does, one inserted behind does not. Locked kinds: a
partitioned walk merges one walk per partition."""

import random

import pytest

from container_support import LEVELS, make


def next_above(model, last):
    above = [k for k in model if last is None or k > last]
    return min(above) if above else None


@pytest.mark.parametrize("level", LEVELS)
@pytest.mark.parametrize("type_name", ["SortedMap", "SortedSet"])
def test_each_step_hands_out_the_next_key_as_the_store_stands(type_name, level):
    seed = random.randrange(2**32)
    rng = random.Random(seed)
    store = make(type_name, isolation=level, sharing="locked")
    model = set()

    def put(k):
        if type_name == "SortedMap":
            store[k] = k
        else:
            store.add(k)
        model.add(k)

    def drop(k):
        if type_name == "SortedMap":
            store.pop(k, None)
        else:
            store.discard(k)
        model.discard(k)

    for k in rng.sample(range(400), 150):
        put(k)
    for _ in range(5):
        walk = iter(store)
        last = None
        while True:
            expected = next_above(model, last)
            got = next(walk, None)
            assert got == expected, f"seed {seed}"
            if got is None:
                break
            last = got
            # Between steps: nothing (the resumed path), or one write of some shape.
            action = rng.randrange(8)
            if action == 1:
                drop(next_above(model, last))  # the key the next step would hand out
            elif action == 2:
                put(last + 1)  # directly ahead
            elif action == 3:
                put(max(0, last - 1))  # behind: not seen
            elif action == 4:
                drop(last)  # the node the walk stands on
            elif action == 5:
                drop(last)
                put(last)  # the same key on a new node
            elif action == 6 and model:
                drop(min(model))  # a rebalance far away
        for k in rng.sample(range(400), 60):
            put(k)
