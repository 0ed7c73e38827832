"""Stateful models over every one of the thirty-two kinds and the four key
layouts, one kind and layout fixed per case: maps against dict and
sortedcontainers.SortedDict (scalar and object values), sets against set and
sortedcontainers.SortedSet, and groups of transactions over three containers
against a model of the group: own writes, stage, commit, rollback, reset, the
context manager's exit, and conflicts decided by a reference rule per level.

The reference rule, per participant, at stage and again at commit:
- monotonic_atomic_view: a watched key whose newest committed version is not
  the one seen when it was watched refuses with ReadConflictError; so does a
  key watched while absent once any key of its container (of its partition,
  when partitioned) was removed since, since the key may have come and gone.
  Nothing else is checked, so concurrent writers of one key simply follow
  each other.
- snapshot and above: nothing published to the container since the
  transaction's snapshot accepts at once. Otherwise, in this order: a read of
  the whole key space (an unbounded scan or slice deletion) is a phantom; a
  written key published over since the snapshot is a write conflict; then the
  recorded accesses in the order made: a watched key (and, at serializable
  and strict_serializable, a read key) published over is a read conflict, a
  scanned or erased window that gained or lost a key is a phantom. Reads and
  windows are recorded at serializable and strict_serializable only.
- A partitioned container validates partition by partition in hash order, so
  of several conflicts the one raised is any of them.
- A group's commit validates every participant, in canonical order, before it
  publishes any: the first refusal is raised and nothing is published.

Cases rotate deterministically through the kinds: case i builds kind i mod 32
with a layout and value mode that shift every 32 cases, so the CI profile's
32 cases cover every kind and the long profile covers every kind with every
layout and both value modes.

Profiles: the default (CI) profile runs in well under a minute on two cores.
TAVRIX_PROFILE=long runs four times as many cases, each with many more and
longer examples:

    TAVRIX_PROFILE=long python -m pytest tests/python/test_model_all_kinds.py
"""

import gc
import os

import pytest
from hypothesis import HealthCheck, settings, strategies as st
from hypothesis.stateful import (RuleBasedStateMachine, invariant, precondition, rule,
                                 run_state_machine_as_test)
from sortedcontainers import SortedDict, SortedSet

import tavrix
import ordered_messages
import transaction_messages as tmsg
from container_support import KINDS, LAYOUTS, delete_from_both, make, remove_from_both

LONG = os.environ.get("TAVRIX_PROFILE") == "long"
CASES = 128 if LONG else 32
CONTAINER_SETTINGS = settings(max_examples=200 if LONG else 20, stateful_step_count=60 if LONG else 40,
                              deadline=None, report_multiple_bugs=False,
                              suppress_health_check=list(HealthCheck))
GROUP_SETTINGS = settings(max_examples=200 if LONG else 30, stateful_step_count=60 if LONG else 40,
                          deadline=None, report_multiple_bugs=False, suppress_health_check=list(HealthCheck))

KEY_POOLS = {
    "int": [-2**63, -7, -1, 0, 1, 2, 3, 2**31, 2**63 - 1],
    "uint": [0, 1, 2, 3, 2**32, 2**63 - 1, 2**63, 2**64 - 1],
    "str": ["", "a", "ab", "b", "z", "é", "\uffff", "\U0001f600", "a\x00b"],
    "bytes": [b"", b"\x00", b"a", b"ab", b"b", b"\x7f", b"\x80", b"\xff", b"a\x00"],
}
# Keys every layout refuses to store; membership answers False for them.
MISFITS = {"int": ["x", 2**63, True, 1.0], "uint": [-1, 2**64, b"x"], "str": [b"a", 1, None],
           "bytes": ["a", 1, bytearray(b"a")]}
SCALARS = st.one_of(st.integers(-2**63, 2**64 - 1), st.text(max_size=3), st.binary(max_size=3), st.booleans(),
                    st.floats(allow_nan=False))
OBJECTS = st.one_of(SCALARS, st.none(), st.lists(st.integers(0, 3), max_size=2),
                    st.tuples(st.integers(0, 3)), st.builds(object))


def case_kind(index):
    """The kind, layout and value mode of case `index`."""
    type_name, level, sharing = KINDS[index % 32]
    shift = index // 32
    layout = LAYOUTS[(index + shift) % 4]
    value = "object" if ((index % 8) // 2 + shift) % 2 else "scalar"
    return type_name, level, sharing, layout, value


def case_id(index):
    return "-".join(case_kind(index)) + f"-{index}"


def same_value(got, expected):
    if isinstance(expected, (list, tuple)) or type(expected) is object:
        return got is expected
    return type(got) is type(expected) and got == expected


def window(model, start, stop):
    return list(model.irange(start, stop, inclusive=(True, False)))


# ---------------------------------------------------------------------------
# Containers against dict / SortedDict and set / SortedSet


class ContainerMachine(RuleBasedStateMachine):
    type_name = level = sharing = layout = value_mode = None

    def __init__(self):
        super().__init__()
        self.ordered = self.type_name.startswith("Sorted")
        self.is_map = self.type_name.endswith("Map")
        extra = {"value": self.value_mode} if self.is_map else {}
        self.store = make(self.type_name, key=self.layout, isolation=self.level, sharing=self.sharing, **extra)
        self.model = (SortedDict() if self.is_map else SortedSet())
        self.pool = KEY_POOLS[self.layout]

    def keys(self):
        return st.sampled_from(self.pool)

    def bounds(self):
        return st.one_of(st.none(), self.keys())

    def values(self):
        return OBJECTS if self.value_mode == "object" else SCALARS

    # -- writes common to both families

    @rule()
    def clear(self):
        self.store.clear()
        self.model.clear()

    @precondition(lambda self: self.ordered)
    @rule(data=st.data())
    def delete_window(self, data):
        start, stop = data.draw(self.bounds()), data.draw(self.bounds())
        del self.store[start:stop]
        for key in window(self.model, start, stop):
            self.model.pop(key) if self.is_map else self.model.remove(key)

    @precondition(lambda self: self.ordered)
    @rule()
    def popmin(self):
        if not self.model:
            with pytest.raises(KeyError) as raised:
                self.store.popmin()
            empty = ordered_messages.POPMIN_MAP_EMPTY if self.is_map else ordered_messages.POPMIN_SET_EMPTY
            assert raised.value.args == (empty,)
            return
        got = self.store.popmin()
        if self.is_map:
            key, value = self.model.popitem(0)
            assert got[0] == key and same_value(got[1], value)
        else:
            assert got == self.model.pop(0)

    @precondition(lambda self: self.ordered)
    @rule(data=st.data(), limit=st.one_of(st.none(), st.integers(0, 4)))
    def scan(self, data, limit):
        start, stop = data.draw(self.bounds()), data.draw(self.bounds())
        got = self.store.scan(start, stop, limit=limit)
        keys = window(self.model, start, stop)[:limit]
        if self.is_map:
            assert [k for k, _ in got] == keys
            assert all(same_value(v, self.model[k]) for k, v in got)
        else:
            assert got == keys

    @precondition(lambda self: self.ordered)
    @rule(steps=st.integers(0, 4), data=st.data())
    def walk_with_writes_between_steps(self, steps, data):
        # A cursor survives writes between its steps: every key it yields
        # after a write is above the last one and present when yielded.
        cursor = iter(self.store)
        seen = []
        for _ in range(steps):
            try:
                seen.append(next(cursor))
            except StopIteration:
                break
        key = data.draw(self.keys())
        self.write(key, data)
        rest = list(cursor)
        assert seen == sorted(seen) and rest == sorted(rest)
        if seen and rest:
            assert seen[-1] < rest[0]
        assert all(k in self.model for k in rest)

    @invariant()
    def agrees(self):
        assert len(self.store) == len(self.model)
        for key in self.pool:
            assert (key in self.store) == (key in self.model)
        for misfit in MISFITS[self.layout]:
            assert misfit not in self.store
        if self.ordered:
            assert list(self.store) == list(self.model)


class MapMachine(ContainerMachine):
    def write(self, key, data):
        value = data.draw(self.values())
        self.store[key] = value
        self.model[key] = value

    @rule(data=st.data())
    def assign(self, data):
        self.write(data.draw(self.keys()), data)

    @rule(key=st.data())
    def read(self, key):
        key = key.draw(self.keys())
        if key in self.model:
            assert same_value(self.store[key], self.model[key])
            assert same_value(self.store.get(key), self.model[key])
        else:
            with pytest.raises(KeyError) as raised:
                self.store[key]
            assert raised.value.args == (key,)
            assert self.store.get(key) is None
        sentinel = object()
        assert (self.store.get(key, sentinel) is sentinel) == (key not in self.model)

    @rule(data=st.data())
    def delete(self, data):
        key = data.draw(self.keys())
        delete_from_both(self.store, self.model, key)

    @rule(data=st.data())
    def pop(self, data):
        key = data.draw(self.keys())
        if key in self.model:
            assert same_value(self.store.pop(key), self.model.pop(key))
        else:
            with pytest.raises(KeyError):
                self.store.pop(key)
            sentinel = object()
            assert self.store.pop(key, sentinel) is sentinel

    @rule(data=st.data())
    def setdefault(self, data):
        key, value = data.draw(self.keys()), data.draw(self.values())
        assert same_value(self.store.setdefault(key, value), self.model.setdefault(key, value))

    @rule(data=st.data(), shape=st.sampled_from(["dict", "pairs", "generator", "mapping"]))
    def update(self, data, shape):
        pairs = data.draw(st.lists(st.tuples(self.keys(), self.values()), max_size=5))
        if shape == "dict":
            self.store.update(dict(pairs))
        elif shape == "pairs":
            self.store.update([list(pair) for pair in pairs])
        elif shape == "generator":
            self.store.update(pair for pair in pairs)
        else:
            self.store.update(SortedDict(pairs))
        self.model.update(dict(pairs))

    @invariant()
    def values_agree(self):
        for key in self.model:
            assert same_value(self.store.get(key), self.model[key])
        if self.ordered:
            assert list(self.store.keys()) == list(self.model.keys())
            assert all(same_value(a, b) for a, b in zip(self.store.values(), self.model.values()))
            assert len(self.store.items()) == len(self.model)
            if all(type(v) is not object for v in self.model.values()):
                assert self.store == dict(self.model)


class SetMachine(ContainerMachine):
    def write(self, key, data):
        self.store.add(key)
        self.model.add(key)

    @rule(data=st.data())
    def add(self, data):
        self.write(data.draw(self.keys()), data)

    @rule(data=st.data())
    def discard(self, data):
        key = data.draw(self.keys())
        self.store.discard(key)
        self.model.discard(key)

    @rule(data=st.data())
    def remove(self, data):
        key = data.draw(self.keys())
        remove_from_both(self.store, self.model, key)

    @rule(data=st.data(), shape=st.sampled_from(["list", "set", "generator", "same kind"]))
    def update(self, data, shape):
        members = data.draw(st.lists(self.keys(), max_size=5))
        if shape == "same kind":
            other = make(self.type_name, key=self.layout, isolation=self.level, sharing=self.sharing)
            other.update(members)
            self.store.update(other) if self.ordered else self.store.update(members)
        else:
            self.store.update({"list": list, "set": set, "generator": iter}[shape](members))
        self.model.update(members)

    @precondition(lambda self: self.ordered)
    @rule(data=st.data(), same_kind=st.booleans())
    def algebra_and_comparisons(self, data, same_kind):
        members = set(data.draw(st.lists(self.keys(), max_size=5)))
        if same_kind:
            other = make(self.type_name, key=self.layout, isolation=self.level, sharing=self.sharing)
            other.update(members)
        else:
            other = members
        mine = set(self.model)
        assert list(self.store.union(other)) == sorted(mine | members)
        assert list(self.store.intersection(other)) == sorted(mine & members)
        assert list(self.store.difference(other)) == sorted(mine - members)
        assert list(self.store.symmetric_difference(other)) == sorted(mine ^ members)
        assert self.store.isdisjoint(other) is mine.isdisjoint(members)
        assert (self.store <= other) is (mine <= members)
        assert (self.store < other) is (mine < members)
        assert (self.store >= other) is (mine >= members)
        assert (self.store > other) is (mine > members)
        assert (self.store == other) is (mine == members)


def container_machine(index):
    type_name, level, sharing, layout, value = case_kind(index)
    base = MapMachine if type_name.endswith("Map") else SetMachine
    return type(f"{type_name}Machine", (base,), dict(type_name=type_name, level=level, sharing=sharing,
                                                     layout=layout, value_mode=value))


@pytest.mark.parametrize("index", range(CASES), ids=case_id)
def test_container_against_its_model(index):
    run_state_machine_as_test(container_machine(index), settings=CONTAINER_SETTINGS)


# ---------------------------------------------------------------------------
# Transactions over a group of containers against a model of the group

DELETED = object()
SNAPSHOT_LEVELS = ("snapshot", "serializable", "strict_serializable")
RECORDING_LEVELS = ("serializable", "strict_serializable")


class ContainerState:
    """One container's committed contents and its publication history: a
    stamp per publication, the stamp at which each key last changed, and for
    the monotonic watches the identity of each key's newest version and the
    removals of live keys."""

    def __init__(self, type_name, level, sharing, layout, value):
        self.type_name, self.level, self.sharing, self.layout = type_name, level, sharing, layout
        self.holds_objects = value == "object"
        self.is_map = type_name.endswith("Map")
        self.ordered = type_name.startswith("Sorted")
        extra = {"value": value} if self.is_map else {}
        self.store = make(type_name, key=layout, isolation=level, sharing=sharing, **extra)
        keys = KEY_POOLS[layout]
        self.pool = [keys[0], keys[2], keys[-1]]  # few keys, so that groups collide
        self.committed = SortedDict()
        self.stamp = 0
        self.changed_at = {}
        self.version = {}
        self.versions_made = 0
        self.removals = {}  # key: how many times it stopped being readable
        self.neighbours = self.partition_neighbours(type_name, level, sharing, layout, extra)

    @property
    def snapshot_level(self):
        return self.level in SNAPSHOT_LEVELS

    def partition_neighbours(self, type_name, level, sharing, layout, extra):
        """For each pool key, the pool keys whose removal a monotonic watch
        of it while absent sees: every key of a locked container, those of its
        own partition in a partitioned one, found by watching one key absent
        while the other comes and goes in a scratch container of the kind."""
        if level in SNAPSHOT_LEVELS or sharing != "partitioned":
            return {key: self.pool for key in self.pool}
        neighbours = {}
        for watched in self.pool:
            neighbours[watched] = []
            for removed in self.pool:
                scratch = make(type_name, key=layout, isolation=level, sharing=sharing, **extra)
                transaction = scratch.transaction()
                (view,) = transaction.begin()
                view.watch(watched)
                if self.is_map:
                    scratch[removed] = 1
                    del scratch[removed]
                else:
                    scratch.add(removed)
                    scratch.discard(removed)
                try:
                    transaction.stage()
                    transaction.rollback()
                except tavrix.ReadConflictError:
                    neighbours[watched].append(removed)
        return neighbours

    def watch_shape(self, key):
        """What a monotonic watch compares: a live key's newest version, or
        for an absent one the removals it can see."""
        if key in self.committed:
            return ("live", self.version[key])
        return ("absent", sum(self.removals.get(k, 0) for k in self.neighbours[key]))

    def publish(self, writes):
        """Applies a publication of {key: value or DELETED}: one stamp."""
        self.stamp += 1
        for key, value in writes.items():
            self.changed_at[key] = self.stamp
            if value is DELETED:
                if self.committed.pop(key, DELETED) is not DELETED:
                    self.removals[key] = self.removals.get(key, 0) + 1
                self.version[key] = None
            else:
                self.committed[key] = value
                self.versions_made += 1
                self.version[key] = self.versions_made

    def changed_since(self, key, stamp):
        return self.changed_at.get(key, 0) > stamp

    def window_changed_since(self, start, stop, stamp):
        return any(self.changed_since(key, stamp) and (start is None or key >= start)
                   and (stop is None or key < stop) for key in self.changed_at)


class ParticipantState:
    def __init__(self, state):
        self.state = state
        self.start_over()
        self.staged = False

    def start_over(self):
        self.writes = {}
        self.watches = []      # monotonic: (key, shape seen)
        self.accesses = []     # snapshot levels: ("read", key) or ("window", start, stop)
        self.covers_everything = False
        self.snapshot = self.state.stamp
        self.seen = dict(self.state.committed)
        self.staged = False

    def base(self):
        return self.seen if self.state.snapshot_level else self.state.committed

    def visible(self):
        """What the participant reads: own writes over its committed view,
        except while staged, when the writes sit invisible in the store."""
        view = dict(self.base())
        if not self.staged:
            for key, value in self.writes.items():
                if value is DELETED:
                    view.pop(key, None)
                else:
                    view[key] = value
        return SortedDict(view)

    def record_read(self, key):
        if self.state.level in RECORDING_LEVELS:
            self.accesses.append(("read", key))

    def record_window(self, start, stop):
        if self.state.level not in RECORDING_LEVELS:
            return
        if start is None and stop is None:
            self.covers_everything = True
        else:
            self.accesses.append(("window", start, stop))

    def watch(self, key):
        if self.state.snapshot_level:
            self.accesses.append(("read", key))
        else:
            self.watches.append((key, self.state.watch_shape(key)))

    def refusals(self):
        """The conflict classes this participant's validation may raise now;
        empty when it accepts."""
        state = self.state
        if not state.snapshot_level:
            changed = any(state.watch_shape(key) != seen for key, seen in self.watches)
            return {tavrix.ReadConflictError} if changed else set()
        if state.stamp == self.snapshot:
            return set()
        found = []
        if self.covers_everything:
            found.append(tavrix.PhantomConflictError)
        if any(state.changed_since(key, self.snapshot) for key in self.writes):
            found.append(tavrix.WriteConflictError)
        for access in self.accesses:
            if access[0] == "read" and state.changed_since(access[1], self.snapshot):
                found.append(tavrix.ReadConflictError)
            elif access[0] == "window" and state.window_changed_since(access[1], access[2], self.snapshot):
                found.append(tavrix.PhantomConflictError)
                if state.sharing == "partitioned":
                    found.append(tavrix.ReadConflictError)  # a scanned key is also recorded as read
        if not found:
            return set()
        return set(found) if state.sharing == "partitioned" else {found[0]}


class Group:
    def __init__(self, states):
        self.states = states                # argument order
        self.transaction = tavrix.transaction(*(s.store for s in states))
        self.views = self.transaction.begin()
        self.parts = [ParticipantState(s) for s in states]
        self.phase = "open"                 # open or staged

    def canonical(self):
        """Participants in the order the group stages and commits them: the
        containers' creation order."""
        return sorted(zip(self.states, self.parts, self.views), key=lambda entry: entry[0].order)


def expect_refusal(call, classes):
    with pytest.raises(tavrix.ConflictError) as raised:
        call()
    assert type(raised.value) in classes, (type(raised.value), classes)


def expect_state_error(call, message):
    with pytest.raises(tavrix.StateError) as raised:
        call()
    assert str(raised.value) == message


class GroupMachine(RuleBasedStateMachine):
    kinds = None

    def __init__(self):
        super().__init__()
        self.states = []
        for order, kind in enumerate(self.kinds):
            state = ContainerState(*kind)
            state.order = order
            self.states.append(state)
        self.groups = []

    # -- choosing

    def pick_state(self, data):
        return data.draw(st.sampled_from(self.states))

    def pick_group(self, data, *phases):
        candidates = [g for g in self.groups if g.phase in phases]
        return data.draw(st.sampled_from(candidates)) if candidates else None

    def pick_participant(self, data, *phases):
        group = self.pick_group(data, *phases)
        if group is None:
            return None, None, None
        index = data.draw(st.integers(0, len(group.parts) - 1))
        return group, group.parts[index], group.views[index]

    def value(self, data, state):
        if not state.is_map:
            return True
        if state.holds_objects and data.draw(st.booleans()):
            return (data.draw(st.integers(0, 3)),)
        return data.draw(st.integers(-5, 5))

    def settle(self):
        gc.collect()

    # -- groups

    @precondition(lambda self: len(self.groups) < 3)
    @rule(data=st.data())
    def open_group(self, data):
        members = data.draw(st.lists(st.sampled_from(self.states), min_size=1, max_size=3, unique_by=id))
        self.groups.append(Group(members))

    @rule(data=st.data())
    def abandon(self, data):
        group = self.pick_group(data, "open", "staged")
        if group is None:
            return
        self.groups.remove(group)
        del group
        self.settle()  # the collector breaks the group's cycle and withdraws staged writes

    # -- writes from outside any group

    def write_directly(self, state, key, value):
        if state.is_map:
            state.store[key] = value
        else:
            state.store.add(key)
        state.publish({key: value})

    @rule(data=st.data())
    def direct_write(self, data):
        state = self.pick_state(data)
        key = data.draw(st.sampled_from(state.pool))
        self.write_directly(state, key, self.value(data, state))

    @rule(data=st.data())
    def interfere(self, data):
        """A direct write to a key some group wrote, read or watched, so that
        conflicts come often enough to matter."""
        group, part, view = self.pick_participant(data, "open", "staged")
        if group is None:
            return
        touched = list(part.writes) + [key for key, _ in part.watches] + [
            access[1] for access in part.accesses if access[0] == "read"]
        if not touched:
            return
        state = part.state
        key = data.draw(st.sampled_from(touched))
        if key in state.committed and data.draw(st.booleans()):
            state.store.pop(key) if state.is_map else state.store.discard(key)
            state.publish({key: DELETED})
            return
        self.write_directly(state, key, self.value(data, state))

    @rule(data=st.data())
    def read_modify_write(self, data):
        group, part, view = self.pick_participant(data, "open")
        if group is None or not part.state.is_map:
            return
        key = data.draw(st.sampled_from(part.state.pool))
        view.watch(key)
        part.watch(key)
        visible = part.visible()
        part.record_read(key)
        assert view.get(key) == visible.get(key)
        value = (visible.get(key, 0) + 1) if isinstance(visible.get(key, 0), int) else 0
        view[key] = value
        part.writes[key] = value

    @rule(data=st.data())
    def direct_delete(self, data):
        state = self.pick_state(data)
        key = data.draw(st.sampled_from(state.pool))
        if key not in state.committed:
            with pytest.raises(KeyError):
                state.store.pop(key) if state.is_map else state.store.remove(key)
            return
        state.store.pop(key) if state.is_map else state.store.discard(key)
        state.publish({key: DELETED})

    @rule(data=st.data())
    def direct_batch(self, data):
        state = self.pick_state(data)
        keys = data.draw(st.lists(st.sampled_from(state.pool), min_size=1, max_size=3, unique=True))
        writes = {key: self.value(data, state) for key in keys}
        state.store.update(writes.items() if state.is_map else keys)
        state.publish(writes)

    @rule(data=st.data())
    def direct_window_erase(self, data):
        state = self.pick_state(data)
        if not state.ordered:
            return
        start = data.draw(st.one_of(st.none(), st.sampled_from(state.pool)))
        stop = data.draw(st.one_of(st.none(), st.sampled_from(state.pool)))
        if start is None and stop is None:
            self.clear(state, lambda: state.store.__delitem__(slice(None)))  # del c[:] is clear()
            return
        doomed = window(state.committed, start, stop)
        del state.store[start:stop]
        if doomed:
            state.publish({key: DELETED for key in doomed})

    @rule(data=st.data())
    def direct_clear(self, data):
        state = self.pick_state(data)
        self.clear(state, state.store.clear)

    def clear(self, state, call):
        # Snapshot levels refuse while any transaction holds a snapshot of the
        # container; the monotonic level while one has versions staged in it.
        parts = [part for g in self.groups for part in g.parts if part.state is state]
        staging = any(part.staged and part.writes for part in parts)
        refused = bool(parts) if state.snapshot_level else staging
        if refused:  # on every kind before anything is freed: every key stays
            expect_state_error(call, tmsg.NOT_PERMITTED)
            return
        call()
        if state.committed:
            state.publish({key: DELETED for key in state.committed})

    # -- participants

    @rule(data=st.data())
    def participant_write(self, data):
        group, part, view = self.pick_participant(data, "open", "staged")
        if group is None:
            return
        key = data.draw(st.sampled_from(part.state.pool))
        value = self.value(data, part.state)
        write = (lambda: view.__setitem__(key, value)) if part.state.is_map else (lambda: view.add(key))
        if group.phase == "staged":
            expect_state_error(write, tmsg.NOT_PERMITTED)
            return
        write()
        part.writes[key] = value

    @rule(data=st.data(), how=st.sampled_from(["del", "discard"]))
    def participant_erase(self, data, how):
        group, part, view = self.pick_participant(data, "open")
        if group is None:
            return
        if not part.state.is_map:
            how = "discard"
        key = data.draw(st.sampled_from(part.state.pool))
        present = key in part.visible()
        part.record_read(key)
        if how == "discard":
            assert view.discard(key) is present
        elif present:
            del view[key]
        else:
            with pytest.raises(KeyError):
                del view[key]
        if present:
            part.writes[key] = DELETED

    @rule(data=st.data())
    def participant_update(self, data):
        group, part, view = self.pick_participant(data, "open")
        if group is None or not part.state.is_map:
            return
        keys = data.draw(st.lists(st.sampled_from(part.state.pool), max_size=3, unique=True))
        writes = {key: self.value(data, part.state) for key in keys}
        view.update(writes)
        part.writes.update(writes)

    @rule(data=st.data(), how=st.sampled_from(["in", "get", "item"]))
    def participant_read(self, data, how):
        group, part, view = self.pick_participant(data, "open", "staged")
        if group is None:
            return
        key = data.draw(st.sampled_from(part.state.pool))
        visible = part.visible()
        part.record_read(key)
        if how == "in" or not part.state.is_map:
            assert (key in view) is (key in visible)
        elif how == "get":
            got = view.get(key, "absent")
            assert got == visible.get(key, "absent")
        elif key in visible:
            assert view[key] == visible[key]
        else:
            with pytest.raises(KeyError):
                view[key]

    @rule(data=st.data())
    def participant_watch(self, data):
        group, part, view = self.pick_participant(data, "open", "staged")
        if group is None:
            return
        key = data.draw(st.sampled_from(part.state.pool))
        view.watch(key)
        part.watch(key)

    @rule(data=st.data(), limit=st.one_of(st.none(), st.integers(0, 3)))
    def participant_scan(self, data, limit):
        group, part, view = self.pick_participant(data, "open", "staged")
        if group is None or not part.state.ordered:
            return
        bound = st.one_of(st.none(), st.sampled_from(part.state.pool))
        start = data.draw(bound)
        # A partitioned walk records each partition up to its own next key
        # past the window, which only the key hash decides: scans there are
        # left open above, so that the reference rule stays exact.
        stop = None if part.state.sharing == "partitioned" else data.draw(bound)
        visible = part.visible()
        keys = window(visible, start, stop)[:limit]
        expected = [(key, visible[key]) for key in keys] if part.state.is_map else keys
        assert view.scan(start, stop, limit=limit) == expected
        part.record_window(start, stop)

    @rule(data=st.data())
    def participant_window_erase(self, data):
        group, part, view = self.pick_participant(data, "open")
        if group is None or not part.state.ordered:
            return
        bound = st.one_of(st.none(), st.sampled_from(part.state.pool))
        start, stop = data.draw(bound), data.draw(bound)
        doomed = window(part.visible(), start, stop)
        del view[start:stop]
        part.record_window(start, stop)
        for key in doomed:
            part.record_read(key)
            part.writes[key] = DELETED

    # -- the group's phases

    @rule(data=st.data())
    def stage(self, data):
        group = self.pick_group(data, "open", "staged")
        if group is None:
            return
        if group.phase == "staged":
            expect_state_error(group.transaction.stage, tmsg.STAGE_NEEDS_OPEN)
            return
        for state, part, view in group.canonical():
            refusals = part.refusals()
            if refusals:
                # Those staged before it are rolled back; the group stays open.
                expect_refusal(group.transaction.stage, refusals)
                return
        group.transaction.stage()
        group.phase = "staged"
        for part in group.parts:
            part.staged = True

    def commit_together(self, group, call):
        """Validates every participant before publishing any: the first
        refusal in canonical order is raised and nothing is published.
        Returns whether all were published."""
        for state, part, view in group.canonical():
            refusals = part.refusals()
            if refusals:
                expect_refusal(call, refusals)
                return False
        call()
        for part in group.parts:
            self.publish(part)
        return True

    def publish(self, part):
        state = part.state
        if part.writes or state.snapshot_level:
            state.publish(part.writes)  # a snapshot-level commit always draws a stamp
        part.staged = False

    @rule(data=st.data())
    def commit(self, data):
        group = self.pick_group(data, "open", "staged")
        if group is None:
            return
        if group.phase == "open":
            expect_state_error(group.transaction.commit, tmsg.COMMIT_NEEDS_STAGED)
            return
        if self.commit_together(group, group.transaction.commit):
            self.finish(group)

    @rule(data=st.data())
    def rollback(self, data):
        group = self.pick_group(data, "open", "staged")
        if group is None:
            return
        if group.phase == "open":
            expect_state_error(group.transaction.rollback, tmsg.ROLLBACK_NEEDS_STAGED)
            return
        group.transaction.rollback()
        group.phase = "open"
        for part in group.parts:
            part.staged = False

    @rule(data=st.data())
    def reset(self, data):
        group = self.pick_group(data, "open", "staged")
        if group is None:
            return
        group.transaction.reset()
        group.phase = "open"
        for part in group.parts:
            part.start_over()

    @rule(data=st.data(), raising=st.booleans())
    def leave_with_block(self, data, raising):
        group = self.pick_group(data, "open", "staged")
        if group is None:
            return
        t = group.transaction
        if raising:
            assert t.__exit__(KeyError, KeyError("x"), None) is False
            self.finish(group)
            return
        exit_normally = lambda: t.__exit__(None, None, None)  # noqa: E731
        if group.phase == "open":
            for state, part, view in group.canonical():
                refusals = part.refusals()
                if refusals:
                    expect_refusal(exit_normally, refusals)
                    self.finish(group)
                    return
            for part in group.parts:
                part.staged = True
        self.commit_together(group, exit_normally)
        self.finish(group)

    def finish(self, group):
        self.groups.remove(group)
        expect_state_error(group.transaction.begin, tmsg.ALREADY_FINISHED)
        expect_state_error(lambda: group.views[0].watch(group.parts[0].state.pool[0]), tmsg.NO_LONGER_ACTIVE)

    # -- what every container shows outside the groups

    @invariant()
    def containers_agree(self):
        for state in self.states:
            assert len(state.store) == len(state.committed)
            for key in state.pool:
                if state.is_map:
                    assert state.store.get(key, "absent") == state.committed.get(key, "absent")
                else:
                    assert (key in state.store) is (key in state.committed)
            if state.ordered:
                assert list(state.store) == list(state.committed)


def group_kinds(index):
    """Three containers for case `index`, spread over the rotation."""
    return [case_kind(index + offset) for offset in (0, 11, 22)]


def group_id(index):
    return "+".join("-".join(kind[:3]) for kind in group_kinds(index)) + f"-{index}"


@pytest.mark.parametrize("index", range(CASES), ids=group_id)
def test_group_against_its_model(index):
    machine = type("GroupMachineCase", (GroupMachine,), dict(kinds=group_kinds(index)))
    run_state_machine_as_test(machine, settings=GROUP_SETTINGS)
