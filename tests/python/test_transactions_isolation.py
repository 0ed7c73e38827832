"""Isolation as a Python program sees it: each anomaly as one deterministic
interleaving of two groups, at every level and sharing, over keys held in one
container or spread over two. What a level allows is shown happening; what it
refuses is shown refused, with the class of the refusal."""

import pytest

import tavrix
from container_support import LEVELS, SHARINGS, make

SNAPSHOT_LEVELS = ("snapshot", "serializable", "strict_serializable")
SERIALIZABLE_LEVELS = ("serializable", "strict_serializable")


class Bank:
    """Keys "x" and "y" of one sorted map, or "x" in a sorted map and "y" in a
    hashed one."""

    def __init__(self, level, sharing, spread, **initial):
        first = make("SortedMap", key="str", isolation=level, sharing=sharing)
        second = first if spread == "one" else make("HashMap", key="str", isolation=level, sharing=sharing)
        self.home = {"x": first, "y": second}
        self.containers = [first] if spread == "one" else [first, second]
        for key, value in initial.items():
            self.home[key][key] = value

    def __getitem__(self, key):
        return self.home[key][key]

    def __setitem__(self, key, value):
        self.home[key][key] = value

    def begin(self, reverse=False):
        """A group over every container, and its participants by key."""
        containers = self.containers[::-1] if reverse else self.containers
        t = tavrix.transaction(*containers)
        by_container = {id(c): view for c, view in zip(containers, t.begin())}
        return t, {key: by_container[id(c)] for key, c in self.home.items()}

    def state(self):
        return self["x"], self["y"]


def commit(t):
    t.stage()
    t.commit()


def commit_unless_refused(t, refused, error):
    """Commits `t`, or, where the level refuses the interleaving, shows its
    stage refused with `error`."""
    if refused:
        with pytest.raises(error):
            t.stage()
    else:
        commit(t)


levels = pytest.mark.parametrize("level", LEVELS)
sharings = pytest.mark.parametrize("sharing", SHARINGS)
spreads = pytest.mark.parametrize("spread", ["one", "two"])


@levels
@sharings
@spreads
def test_dirty_write(level, sharing, spread):
    bank = Bank(level, sharing, spread, x=0, y=0)
    t1, p1 = bank.begin()
    t2, p2 = bank.begin(reverse=True)
    p1["x"]["x"], p1["y"]["y"] = 1, 1
    p2["x"]["x"], p2["y"]["y"] = 2, 2
    commit(t2)
    assert bank.state() == (2, 2)
    refused = level in SNAPSHOT_LEVELS
    commit_unless_refused(t1, refused, tavrix.WriteConflictError)
    # Allowed, the last writer wins, but never half of each.
    assert bank.state() == ((2, 2) if refused else (1, 1))


@levels
@sharings
@spreads
def test_dirty_read(level, sharing, spread):
    bank = Bank(level, sharing, spread, x=0, y=0)
    t1, p1 = bank.begin()
    p1["x"]["x"], p1["y"]["y"] = 1, 1
    t1.stage()
    t2, p2 = bank.begin()
    assert (p2["x"]["x"], p2["y"].get("y")) == (0, 0)  # staged writes are never read
    assert bank.state() == (0, 0)
    t1.commit()
    seen = (p2["x"]["x"], p2["y"]["y"])
    assert seen == ((0, 0) if level in SNAPSHOT_LEVELS else (1, 1))


@levels
@sharings
@spreads
@pytest.mark.parametrize("watched", [False, True])
def test_lost_update(level, sharing, spread, watched):
    bank = Bank(level, sharing, spread, x=0, y=0)
    t1, p1 = bank.begin()
    t2, p2 = bank.begin(reverse=True)
    if watched:
        p1["x"].watch("x")
        p2["x"].watch("x")
    read1, read2 = p1["x"]["x"], p2["x"]["x"]
    p1["x"]["x"] = read1 + 1
    p2["x"]["x"] = read2 + 1
    commit(t1)
    expected = tavrix.ReadConflictError if level not in SNAPSHOT_LEVELS else tavrix.ConflictError
    commit_unless_refused(t2, level in SNAPSHOT_LEVELS or watched, expected)
    assert bank["x"] == 1  # allowed, the monotonic level without a watch loses the first update


@levels
@sharings
@spreads
@pytest.mark.parametrize("watched", [False, True])
def test_read_skew(level, sharing, spread, watched):
    bank = Bank(level, sharing, spread, x=50, y=50)
    t1, p1 = bank.begin()
    if watched:
        p1["x"].watch("x")
        p1["y"].watch("y")
    x = p1["x"]["x"]
    t2, p2 = bank.begin()
    p2["x"]["x"], p2["y"]["y"] = 40, 60
    commit(t2)
    y = p1["y"]["y"]
    if level in SNAPSHOT_LEVELS:
        assert x + y == 100
    else:
        assert (x, y) == (50, 60)  # the monotonic level reads the newest commit
    commit_unless_refused(t1, watched or level in SERIALIZABLE_LEVELS, tavrix.ReadConflictError)


@levels
@sharings
@spreads
def test_write_skew(level, sharing, spread):
    # Two on call; each leaves if the other is still there.
    bank = Bank(level, sharing, spread, x=1, y=1)
    t1, p1 = bank.begin()
    t2, p2 = bank.begin(reverse=True)
    assert p1["x"]["x"] + p1["y"]["y"] == 2
    assert p2["x"]["x"] + p2["y"]["y"] == 2
    p1["x"]["x"] = 0
    p2["y"]["y"] = 0
    commit(t1)
    refused = level in SERIALIZABLE_LEVELS
    commit_unless_refused(t2, refused, tavrix.ReadConflictError)
    # Allowed at snapshot and below: nobody is left.
    assert bank.state() == ((0, 1) if refused else (0, 0))


@levels
@sharings
@spreads
def test_phantom_through_scan(level, sharing, spread):
    bank = Bank(level, sharing, spread, x=0, y=0)
    orders = bank.home["x"]
    orders["a"] = 1
    orders["c"] = 1
    t1, p1 = bank.begin()
    count = len(p1["x"].scan("a", "d"))
    p1["y"]["y"] = count  # a summary written from what the scan saw
    t2, p2 = bank.begin()
    p2["x"]["b"] = 1
    commit(t2)
    refused = level in SERIALIZABLE_LEVELS
    commit_unless_refused(t1, refused, tavrix.PhantomConflictError)
    assert bank["y"] == (0 if refused else 2)


@levels
@sharings
@spreads
def test_phantom_through_slice_deletion(level, sharing, spread):
    bank = Bank(level, sharing, spread, x=0, y=0)
    orders = bank.home["x"]
    orders["a"] = 1
    t1, p1 = bank.begin()
    del p1["x"]["a":"d"]
    t2, p2 = bank.begin()
    p2["x"]["b"] = 1
    commit(t2)
    refused = level in SERIALIZABLE_LEVELS
    commit_unless_refused(t1, refused, tavrix.PhantomConflictError)
    if refused:
        assert "a" in orders
    else:
        assert "a" not in orders and "b" in orders


@levels
@sharings
@spreads
def test_watch_and_retry_converges(level, sharing, spread):
    bank = Bank(level, sharing, spread, x=0, y=0)
    t1, p1 = bank.begin()
    attempts = 0
    while True:
        attempts += 1
        p1["x"].watch("x")
        p1["y"].watch("y")
        x, y = p1["x"]["x"], p1["y"]["y"]
        if attempts == 1:  # another group moves both while this one works
            t2, p2 = bank.begin(reverse=True)
            p2["x"]["x"], p2["y"]["y"] = 5, 5
            commit(t2)
        p1["x"]["x"], p1["y"]["y"] = x + 1, y + 1
        try:
            commit(t1)
            break
        except tavrix.ConflictError:
            t1.reset()
    assert attempts == 2
    assert bank.state() == (6, 6)
