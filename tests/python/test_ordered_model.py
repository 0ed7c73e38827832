"""Stateful models of the ordered operations: SortedMap against
sortedcontainers.SortedDict and SortedSet against sortedcontainers.SortedSet,
through writes, popmin, slice deletion, scan, iteration and the views. The
kind (level, sharing, layout) is drawn per run, so the examples sample all of
them without multiplying the budget."""

import pytest
from hypothesis import settings, strategies as st
from hypothesis.stateful import RuleBasedStateMachine, initialize, invariant, rule
from sortedcontainers import SortedDict, SortedSet

from container_support import LAYOUTS, LEVELS, SHARINGS, delete_from_both, make
import ordered_messages as msg

KEY_LISTS = {
    "int": [-2**63, -3, -1, 0, 1, 2, 3, 10, 2**63 - 1],
    "uint": [0, 1, 2, 3, 10, 2**63 - 1, 2**63, 2**64 - 1],
    "str": ["", "a", "ab", "b", "z", "é", "\uffff", "\U0001f600"],
    "bytes": [b"", b"\x00", b"a", b"ab", b"b", b"\x7f", b"\x80", b"\xff"],
}
VALUES = st.one_of(st.integers(-2**63, 2**64 - 1), st.text(max_size=3), st.binary(max_size=3), st.booleans(),
                   st.floats(allow_nan=False))
LIMITS = st.one_of(st.none(), st.integers(0, 10))

MODEL_SETTINGS = settings(max_examples=60, stateful_step_count=30, deadline=None)


def window(model, start, stop):
    """The keys of a sorted model in [start, stop), a None bound open."""
    return list(model.irange(start, stop, inclusive=(True, False)))


class OrderedModel(RuleBasedStateMachine):
    type_name = None

    @initialize(level=st.sampled_from(LEVELS), sharing=st.sampled_from(SHARINGS), layout=st.sampled_from(LAYOUTS))
    def build(self, level, sharing, layout):
        self.layout = layout
        self.store = make(self.type_name, key=layout, isolation=level, sharing=sharing)
        self.model = SortedDict() if self.type_name == "SortedMap" else SortedSet()

    def key(self, data):
        return data.draw(st.sampled_from(KEY_LISTS[self.layout]))

    def bound(self, data):
        return data.draw(st.one_of(st.none(), st.sampled_from(KEY_LISTS[self.layout])))

    @rule(data=st.data())
    def delete_window(self, data):
        start, stop = self.bound(data), self.bound(data)
        del self.store[start:stop]
        for key in window(self.model, start, stop):
            self.model.remove(key) if isinstance(self.model, SortedSet) else self.model.pop(key)

    @rule(data=st.data(), limit=LIMITS, positional=st.booleans())
    def scan(self, data, limit, positional):
        start, stop = self.bound(data), self.bound(data)
        if positional:
            got = self.store.scan(start, stop, limit=limit)
        else:
            got = self.store.scan(start=start, stop=stop, limit=limit)
        keys = window(self.model, start, stop)[:limit]
        assert got == ([(key, self.model[key]) for key in keys] if self.type_name == "SortedMap" else keys)

    @rule()
    def popmin(self):
        if not self.model:
            with pytest.raises(KeyError) as raised:
                self.store.popmin()
            empty = msg.POPMIN_MAP_EMPTY if self.type_name == "SortedMap" else msg.POPMIN_SET_EMPTY
            assert raised.value.args == (empty,)
            return
        expected = self.model.popitem(0) if self.type_name == "SortedMap" else self.model.pop(0)
        assert self.store.popmin() == expected

    @rule(data=st.data())
    def walk_part_way(self, data):
        steps = data.draw(st.integers(0, len(self.model)))
        cursor = iter(self.store)
        assert [next(cursor) for _ in range(steps)] == list(self.model)[:steps]

    @invariant()
    def same_order_and_size(self):
        if not hasattr(self, "store"):
            return
        assert list(self.store) == list(self.model)
        assert len(self.store) == len(self.model)


class MapModel(OrderedModel):
    type_name = "SortedMap"

    @rule(data=st.data(), value=VALUES)
    def assign(self, data, value):
        key = self.key(data)
        self.store[key] = value
        self.model[key] = value

    @rule(data=st.data())
    def delete(self, data):
        key = self.key(data)
        delete_from_both(self.store, self.model, key)

    @rule(entries=st.data())
    def update(self, entries):
        batch = entries.draw(st.lists(st.tuples(st.sampled_from(KEY_LISTS[self.layout]), VALUES), max_size=5))
        self.store.update(batch)
        self.model.update(batch)

    @invariant()
    def views_and_equality_agree(self):
        if not hasattr(self, "store"):
            return
        assert list(self.store.items()) == list(self.model.items())
        assert list(self.store.values()) == list(self.model.values())
        assert len(self.store.keys()) == len(self.model)
        assert self.store == dict(self.model)


class SetModel(OrderedModel):
    type_name = "SortedSet"

    @rule(data=st.data())
    def add(self, data):
        key = self.key(data)
        self.store.add(key)
        self.model.add(key)

    @rule(data=st.data())
    def discard(self, data):
        key = self.key(data)
        self.store.discard(key)
        self.model.discard(key)

    @rule(data=st.data())
    def combine(self, data):
        other = data.draw(st.lists(st.sampled_from(KEY_LISTS[self.layout]), max_size=5))
        mine = set(self.model)
        assert list(self.store.union(other)) == sorted(mine | set(other))
        assert list(self.store.intersection(other)) == sorted(mine & set(other))
        assert list(self.store.symmetric_difference(other)) == sorted(mine ^ set(other))
        assert (self.store <= set(other)) is (mine <= set(other))

    @invariant()
    def equal_to_its_members(self):
        if not hasattr(self, "store"):
            return
        assert self.store == set(self.model)


MapModel.TestCase.settings = MODEL_SETTINGS
SetModel.TestCase.settings = MODEL_SETTINGS
TestSortedMapModel = MapModel.TestCase
TestSortedSetModel = SetModel.TestCase
