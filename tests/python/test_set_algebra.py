"""Set algebra, disjointness and the six comparisons of SortedSet against
Python's own set: on the store road (two sets of one kind) and on the
protocol road (any iterable or container), the refusals of operands without
membership and the comparisons' NotImplemented answers, a set combined with
itself, and the same under writer threads, where nothing may hang."""

import pytest
from hypothesis import given, settings, strategies as st

import tavrix
from container_support import LEVELS, SANITIZED, SHARINGS, make, run_isolated
import ordered_messages as msg

POOLS = {
    "int": [-2**63, -7, -1, 0, 1, 2, 3, 5, 8, 2**63 - 1],
    "uint": [0, 1, 2, 3, 2**63, 2**64 - 1],
    "str": ["", "a", "b", "ab", "é", "\U0001f600"],
    "bytes": [b"", b"\x00", b"a", b"b", b"\xff"],
}
# Something no store of the layout can hold, to mix into the protocol road.
FOREIGN = {"int": ["x", 2**64, None], "uint": [-1, "x"], "str": [b"x", 1], "bytes": ["x", 1]}

ALGEBRA = {
    "union": set.union,
    "intersection": set.intersection,
    "difference": set.difference,
    "symmetric_difference": set.symmetric_difference,
}
COMPARISONS = {
    "<": lambda a, b: a < b,
    "<=": lambda a, b: a <= b,
    "==": lambda a, b: a == b,
    "!=": lambda a, b: a != b,
    ">=": lambda a, b: a >= b,
    ">": lambda a, b: a > b,
}

SETTINGS = settings(max_examples=80, deadline=None)


@st.composite
def kinds(draw):
    return draw(st.sampled_from(LEVELS)), draw(st.sampled_from(SHARINGS)), draw(st.sampled_from(sorted(POOLS)))


@st.composite
def operands(draw):
    level, sharing, layout = draw(kinds())
    members = st.lists(st.sampled_from(POOLS[layout]), max_size=8)
    return (level, sharing, layout), draw(members), draw(members)


def sorted_set(members, layout="int", isolation="monotonic_atomic_view", sharing="locked"):
    made = make("SortedSet", key=layout, isolation=isolation, sharing=sharing)
    made.update(members)
    return made


def check_result(result, expected, receiver):
    assert type(result) is tavrix.SortedSet
    assert list(result) == sorted(expected)
    assert (result.key_type, result.isolation, result.sharing) == (
        receiver.key_type, receiver.isolation, receiver.sharing)


@SETTINGS
@given(operands(), st.sampled_from(sorted(ALGEBRA)))
def test_algebra_of_two_sets_of_one_kind_matches_set(operand_draw, name):
    (level, sharing, layout), first, second = operand_draw
    a = sorted_set(first, layout, level, sharing)
    b = sorted_set(second, layout, level, sharing)
    check_result(getattr(a, name)(b), ALGEBRA[name](set(first), set(second)), a)
    assert list(a) == sorted(set(first)) and list(b) == sorted(set(second))


# The protocol road: the other side as any container or iterable of members,
# including a SortedSet whose table differs from the receiver's.
FORMS = {
    "list": list,
    "tuple": tuple,
    "set": set,
    "frozenset": frozenset,
    "dict": dict.fromkeys,
    "sorted set, other table": lambda members: sorted_set(members, FORMS_LAYOUT[0], "snapshot", "partitioned"),
}
FORMS_LAYOUT = ["int"]


@SETTINGS
@given(operands(), st.sampled_from(sorted(ALGEBRA)), st.sampled_from(sorted(FORMS)))
def test_algebra_over_any_container_matches_set(operand_draw, name, form):
    (level, sharing, layout), first, second = operand_draw
    a = sorted_set(first, layout, level, sharing)
    FORMS_LAYOUT[0] = layout
    other = FORMS[form](second)
    check_result(getattr(a, name)(other), ALGEBRA[name](set(first), set(second)), a)


@SETTINGS
@given(operands(), st.data())
def test_intersection_and_difference_pass_over_foreign_items(operand_draw, data):
    (level, sharing, layout), first, second = operand_draw
    foreign = data.draw(st.lists(st.sampled_from(FOREIGN[layout] + [[]]), max_size=3))
    a = sorted_set(first, layout, level, sharing)
    other = second + foreign
    check_result(a.intersection(other), set(first) & set(second), a)
    check_result(a.difference(other), set(first) - set(second), a)
    assert a.isdisjoint(other) == set(first).isdisjoint(second)


@SETTINGS
@given(operands(), st.sampled_from(["same kind", "set", "frozenset", "sorted set, other table"]))
def test_comparisons_and_disjointness_match_set(operand_draw, form):
    (level, sharing, layout), first, second = operand_draw
    a = sorted_set(first, layout, level, sharing)
    if form == "same kind":
        b = sorted_set(second, layout, level, sharing)
    elif form == "sorted set, other table":
        b = sorted_set(second, layout, "serializable" if level != "serializable" else "snapshot",
                       "partitioned" if sharing == "locked" else "locked")
    else:
        b = {"set": set, "frozenset": frozenset}[form](second)
    mine, theirs = set(first), set(second)
    for symbol, compare in COMPARISONS.items():
        assert compare(a, b) is compare(mine, theirs), symbol
        assert compare(b, a) is compare(theirs, mine), symbol
    assert a.isdisjoint(b) is mine.isdisjoint(theirs)
    assert a.isdisjoint(second) is mine.isdisjoint(theirs)


@pytest.mark.parametrize("sharing", SHARINGS)
def test_sets_of_different_layouts_share_nothing(sharing):
    numbers = sorted_set([1, 2], "int", sharing=sharing)
    texts = sorted_set(["1", "2"], "str", sharing=sharing)
    assert list(numbers.intersection(texts)) == []
    assert list(numbers.difference(texts)) == [1, 2]
    assert numbers.isdisjoint(texts)
    assert numbers != texts and not numbers <= texts and not numbers >= texts
    with pytest.raises(TypeError):
        numbers.union(texts)
    assert sorted_set([], "int") == sorted_set([], "str")


# --- Answers that are not sets -----------------------------------------------------

class NoContains:
    def __iter__(self):
        return iter([1])


class ContainsRaises:
    def __contains__(self, item):
        raise ValueError("refused")

    def __iter__(self):
        return iter([])


class IterRaises:
    def __contains__(self, item):
        return False

    def __iter__(self):
        raise ValueError("refused")


def members():
    yield 1


# Operands without membership, made afresh for each use: what each method
# refuses, and what isdisjoint, which only iterates its operand, answers.
NO_MEMBERSHIP = [
    # operand, its type's name, isdisjoint's answer (an exception class when it refuses too)
    (lambda: 5, "int", TypeError),
    (lambda: None, "NoneType", TypeError),
    (lambda: iter([1]), "list_iterator", False),
    (members, "generator", False),
    (NoContains, "NoContains", False),
]
NO_MEMBERSHIP_IDS = [case[1] for case in NO_MEMBERSHIP]


@pytest.mark.parametrize("operand, type_name, disjoint", NO_MEMBERSHIP, ids=NO_MEMBERSHIP_IDS)
@pytest.mark.parametrize("name", sorted(ALGEBRA))
def test_algebra_with_something_that_has_no_membership_raises(name, operand, type_name, disjoint):
    """Methods, unlike operators, raise for an operand they cannot use: a
    NotImplemented answer would be taken for the result."""
    a = sorted_set([1, 2])
    with pytest.raises(TypeError) as raised:
        getattr(a, name)(operand())
    assert str(raised.value) == msg.ALGEBRA_NO_MEMBERSHIP.format(name, type_name)
    assert list(a) == [1, 2]


@pytest.mark.parametrize("operand, type_name, disjoint", NO_MEMBERSHIP, ids=NO_MEMBERSHIP_IDS)
def test_isdisjoint_iterates_what_it_is_given(operand, type_name, disjoint):
    a = sorted_set([1, 2])
    if isinstance(disjoint, type):
        with pytest.raises(disjoint):
            a.isdisjoint(operand())
    else:
        assert a.isdisjoint(operand()) is disjoint


@pytest.mark.parametrize("other", [[1, 2], (1, 2), {1: 0, 2: 0}, make("HashSet"), 5])
def test_comparisons_outside_the_set_family_are_not_implemented(other):
    a = sorted_set([1, 2])
    assert a.__eq__(other) is NotImplemented
    assert a.__le__(other) is NotImplemented
    assert (a == other) is False and (a != other) is True
    with pytest.raises(TypeError):
        a < other


def test_a_hash_set_serves_membership_but_not_iteration():
    a = sorted_set([1, 2, 3])
    h = make("HashSet")
    h.update([2])
    assert list(a.difference(h)) == [1, 3]
    assert list(a.intersection(h)) == [2]
    with pytest.raises(TypeError):
        a.union(h)
    with pytest.raises(TypeError):
        a.isdisjoint(h)


PROTOCOL_FAILURES = [
    # method, other, exception
    ("union", [1, "a"], TypeError),
    ("symmetric_difference", [1, "a"], TypeError),
    ("union", [1, 2**64], OverflowError),
    ("intersection", ContainsRaises(), ValueError),
    ("union", ContainsRaises(), ValueError),
    ("union", IterRaises(), ValueError),
    ("isdisjoint", IterRaises(), ValueError),
    ("isdisjoint", 5, TypeError),
]


@pytest.mark.parametrize("name, other, error", PROTOCOL_FAILURES)
def test_protocol_road_failures_propagate(name, other, error):
    a = sorted_set([1, 2])
    with pytest.raises(error):
        getattr(a, name)(other)
    assert list(a) == [1, 2]


def test_subset_tests_raise_what_the_other_sides_membership_raises():
    a = sorted_set([1, 2])

    class Exploding(set):
        def __contains__(self, item):
            raise ValueError("refused")
    with pytest.raises(ValueError):
        a <= Exploding({1, 2})
    assert a <= {1, 2, "x"}


def test_algebra_docstrings():
    for name, doc in [("union", msg.UNION_DOC), ("intersection", msg.INTERSECTION_DOC),
                      ("difference", msg.DIFFERENCE_DOC), ("symmetric_difference", msg.SYMMETRIC_DIFFERENCE_DOC),
                      ("isdisjoint", msg.ISDISJOINT_DOC)]:
        assert getattr(tavrix.SortedSet, name).__doc__ == doc


# --- A set against itself -------------------------------------------------------------

@pytest.mark.parametrize("level", LEVELS)
@pytest.mark.parametrize("sharing", SHARINGS)
@pytest.mark.parametrize("members", [[], [3, 1, 2]])
def test_a_set_combined_with_itself(level, sharing, members):
    s = sorted_set(members, isolation=level, sharing=sharing)
    check_result(s.union(s), set(members), s)
    check_result(s.intersection(s), set(members), s)
    check_result(s.difference(s), set(), s)
    check_result(s.symmetric_difference(s), set(), s)
    assert s <= s and s >= s and s == s
    assert not (s < s) and not (s > s) and not (s != s)
    assert s.isdisjoint(s) is (not members)


SELF_UNDER_WRITERS = """
import sys, threading, tavrix
level, sharing = {kind!r}
s = tavrix.SortedSet(key=int, isolation=level, sharing=sharing)
t = tavrix.SortedSet(key=int, isolation=level, sharing=sharing)
baseline = set(range(0, 2000, 2))
s.update(baseline)
t.update(baseline)
stop = threading.Event()

def writer(target, seed):
    k = seed
    while not stop.is_set():
        k = (k * 1103515245 + 12345) % 2**31
        key = 1 + 2 * (k % 1000)          # odd keys only: the baseline stays
        target.add(key)
        target.discard(key + 2)

writers = [threading.Thread(target=writer, args=(x, i)) for i, x in enumerate((s, s, t, t))]
sys.setswitchinterval(1e-5)
for w in writers: w.start()

def crosswise(first, second, rounds):
    for _ in range(rounds):
        first <= second
        first.isdisjoint(second)
        first.union(second)
        second.difference(first)

cross = [threading.Thread(target=crosswise, args=pair) for pair in ((s, t, {cross}), (t, s, {cross}))]
try:
    for c in cross: c.start()
    for _ in range({rounds}):
        assert baseline <= set(s.union(s))
        assert baseline <= set(s.intersection(s))
        assert len(s.difference(s)) == 0
        assert len(s.symmetric_difference(s)) == 0
        assert s <= s and s >= s and s == s
        assert not (s < s) and not (s > s) and not (s != s)
        assert s.isdisjoint(s) is False
    for c in cross: c.join()
finally:
    stop.set()
    for w in writers: w.join()
print("ok")
"""


@pytest.mark.parametrize("kind", [("monotonic_atomic_view", "locked"), ("monotonic_atomic_view", "partitioned"),
                                  ("strict_serializable", "locked"), ("snapshot", "partitioned")])
def test_a_set_against_itself_and_crosswise_pairs_never_hang_under_writers(kind):
    # A sanitizer slows every round some four times; its run, there for the
    # memory faults these paths may meet, makes a third of the rounds.
    rounds, cross = (100, 70) if SANITIZED else (300, 200)
    program = SELF_UNDER_WRITERS.format(kind=kind, rounds=rounds, cross=cross)
    assert run_isolated(program, timeout=120).strip() == "ok"
