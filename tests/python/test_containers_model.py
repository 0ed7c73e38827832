"""Stateful models: every map kind against dict, every set kind against set,
including batches that fail part-way and must leave both sides unchanged.
The kinds (type, level, sharing, layout) are drawn per run, so the examples
sample all of them without multiplying the budget."""

import pytest
from hypothesis import settings, strategies as st
from hypothesis.stateful import RuleBasedStateMachine, initialize, invariant, rule

from container_support import LAYOUTS, LEVELS, SHARINGS, delete_from_both, make, remove_from_both

KEY_LISTS = {
    "int": [-2**63, -1, 0, 1, 2, 3, 1000, 2**63 - 1],
    "uint": [0, 1, 2, 3, 1000, 2**63, 2**64 - 1],
    "str": ["", "a", "b", "ab", "z", "é", "\U0001f600"],
    "bytes": [b"", b"\x00", b"a", b"b", b"\xff", b"ab"],
}
KEY_POOLS = {layout: st.sampled_from(keys) for layout, keys in KEY_LISTS.items()}
# A key of every layout is refused by some other layout; a key refused by all.
FOREIGN = {"int": "x", "uint": -1, "str": b"x", "bytes": "x"}
VALUES = st.one_of(st.integers(-2**63, 2**64 - 1), st.text(max_size=4), st.binary(max_size=4), st.booleans(),
                   st.floats(allow_nan=False))

CASE_SETTINGS = settings(max_examples=60, stateful_step_count=25, deadline=None)


class KindModel(RuleBasedStateMachine):
    """What maps and sets share: the key pool of the drawn layout, clearing,
    and membership agreeing with the model."""

    def keys(self):
        return KEY_POOLS[self.layout]

    @rule()
    def clear(self):
        self.store.clear()
        self.model.clear()

    @invariant()
    def agrees(self):
        assert len(self.store) == len(self.model)
        for key in KEY_LISTS[self.layout]:
            assert (key in self.store) == (key in self.model)


class MapModel(KindModel):
    @initialize(type_name=st.sampled_from(["SortedMap", "HashMap"]), level=st.sampled_from(LEVELS),
                sharing=st.sampled_from(SHARINGS), layout=st.sampled_from(LAYOUTS))
    def build(self, type_name, level, sharing, layout):
        self.layout = layout
        self.store = make(type_name, key=layout, isolation=level, sharing=sharing)
        self.model = {}

    @rule(data=st.data(), value=VALUES)
    def assign(self, data, value):
        key = data.draw(self.keys())
        self.store[key] = value
        self.model[key] = value

    @rule(data=st.data())
    def read(self, data):
        key = data.draw(self.keys())
        if key in self.model:
            assert self.store[key] == self.model[key]
        else:
            with pytest.raises(KeyError):
                self.store[key]
        assert self.store.get(key, "absent") == self.model.get(key, "absent")

    @rule(data=st.data())
    def delete(self, data):
        key = data.draw(self.keys())
        delete_from_both(self.store, self.model, key)

    @rule(data=st.data())
    def pop(self, data):
        key = data.draw(self.keys())
        assert self.store.pop(key, "absent") == self.model.pop(key, "absent")

    @rule(data=st.data(), value=VALUES)
    def setdefault(self, data, value):
        key = data.draw(self.keys())
        assert self.store.setdefault(key, value) == self.model.setdefault(key, value)

    @rule(data=st.data())
    def update(self, data):
        pairs = data.draw(st.lists(st.tuples(self.keys(), VALUES), max_size=6))
        self.store.update(pairs)
        self.model.update(pairs)

    @rule(data=st.data(), bad=st.sampled_from(["key", "value", "pair"]))
    def failing_update(self, data, bad):
        pairs = data.draw(st.lists(st.tuples(self.keys(), VALUES), min_size=1, max_size=6))
        at = data.draw(st.integers(0, len(pairs)))
        poison = {"key": (FOREIGN[self.layout], 1), "value": (pairs[0][0], []), "pair": (pairs[0][0],)}[bad]
        with pytest.raises((TypeError, ValueError, OverflowError)):
            self.store.update(pairs[:at] + [poison] + pairs[at:])

    @invariant()
    def foreign_key_absent(self):
        assert FOREIGN[self.layout] not in self.store


class SetModel(KindModel):
    @initialize(type_name=st.sampled_from(["SortedSet", "HashSet"]), level=st.sampled_from(LEVELS),
                sharing=st.sampled_from(SHARINGS), layout=st.sampled_from(LAYOUTS))
    def build(self, type_name, level, sharing, layout):
        self.layout = layout
        self.store = make(type_name, key=layout, isolation=level, sharing=sharing)
        self.model = set()

    @rule(data=st.data())
    def add(self, data):
        key = data.draw(self.keys())
        self.store.add(key)
        self.model.add(key)

    @rule(data=st.data())
    def discard(self, data):
        key = data.draw(self.keys())
        self.store.discard(key)
        self.model.discard(key)

    @rule(data=st.data())
    def remove(self, data):
        key = data.draw(self.keys())
        remove_from_both(self.store, self.model, key)

    @rule(data=st.data())
    def update(self, data):
        members = data.draw(st.lists(self.keys(), max_size=6))
        self.store.update(members)
        self.model.update(members)

    @rule(data=st.data())
    def failing_update(self, data):
        members = data.draw(st.lists(self.keys(), min_size=1, max_size=6))
        at = data.draw(st.integers(0, len(members)))
        with pytest.raises((TypeError, OverflowError)):
            self.store.update(members[:at] + [FOREIGN[self.layout]] + members[at:])


MapModel.TestCase.settings = CASE_SETTINGS
SetModel.TestCase.settings = CASE_SETTINGS
TestMapModel = MapModel.TestCase
TestSetModel = SetModel.TestCase
