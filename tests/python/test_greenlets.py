"""Drops across greenlet switches: a finaliser inside a drop switches to
another greenlet of the same thread, which drops chains of containers of its
own while that drop is suspended, its frames copied aside and their memory
free for other frames; the suspended drop then resumes, or its greenlet is
dropped or collected. Every container dropped is destroyed by then, and
nothing crashes or hangs. Each program runs in a subprocess under a
timeout."""

import pytest

import greenlet  # noqa: F401  (the programs below import it in their own process)

from container_support import CHAINS, SANITIZED, run_isolated

# greenlet copies stacks aside and back without telling AddressSanitizer, so
# the sanitizer's record of which stack bytes are off limits no longer matches
# the frames there: every switch is reported as an error that is none.
pytestmark = pytest.mark.skipif(SANITIZED, reason="greenlet's stack switching is invisible to AddressSanitizer")

ROUNDS = 100

GREENLET_DROPS = """
import gc, sys, greenlet
rounds, ending, start_levels, drop_levels = {case!r}
KINDS = list(MAKERS)

made = 0
finalised = []

class Counted:
    def __init__(self):
        global made
        made += 1

    def __del__(self):
        finalised.append(None)

main = greenlet.getcurrent()

class Switcher:
    def __del__(self):
        main.switch()

exits = []
sys.unraisablehook = lambda raised: exits.append(type(raised.exc_value).__name__)

def kinds_from(first):
    first %= len(KINDS)
    return KINDS[first:] + KINDS[:first]

# A greenlet that drops a map holding a chain and a switcher, which leaves it
# suspended mid-drop once started.
def suspended_drop(round_):
    def run():
        store = MAKERS[kinds_from(round_)[0]]()
        store[0] = Switcher()
        store[1] = chain(Counted(), 10, kinds_from(round_ + 1), Counted)
        del store
    dropping = greenlet.greenlet(run)
    dropping.switch()
    return dropping

# Calls `call` from a C stack `levels` calls deeper than this one's: each
# level passes through C.
def deeper(levels, call):
    if levels:
        return next(map(deeper, (levels - 1,), (call,)))
    return call()

def drop_chains(round_):
    for k in range(20):
        dropped = chain(Counted(), 20, kinds_from(round_ + k), Counted)
        del dropped

for round_ in range(rounds):
    dropping = deeper(start_levels, lambda: suspended_drop(round_))
    deeper(drop_levels, lambda: drop_chains(round_))
    if ending == "resume":
        dropping.switch()
        assert dropping.dead
    elif ending == "drop":
        del dropping
    else:
        cycle = [dropping]
        cycle.append(cycle)
        del cycle, dropping
        gc.collect()
    assert len(finalised) == made, (round_, ending, len(finalised), made)
killed = rounds if ending != "resume" else 0
assert exits == ["GreenletExit"] * killed, exits
print(f"freed {{len(finalised)}} of {{made}}")
"""


# The main greenlet drops its chains from a C stack deeper than the one the
# suspended drop was started from, so that its frames are written over the
# memory that held the suspended drop's; or from a shallower one, so that the
# suspended drop's frames, copied aside, are still there underneath and are
# copied back when it resumes. The suspended drop is resumed by the switch
# that its finaliser waits for; never resumed, it unwinds through that
# finaliser with GreenletExit when its greenlet is dropped, or collected from
# a cycle.
STACKS = {"deeper": (0, 40), "shallower": (100, 0)}


@pytest.mark.parametrize("stack", STACKS)
@pytest.mark.parametrize("ending", ["resume", "drop", "collect"])
def test_containers_dropped_beside_a_drop_suspended_in_another_greenlet_are_destroyed(ending, stack):
    made = ROUNDS * (11 + 20 * 21)
    out = run_isolated(CHAINS + GREENLET_DROPS.format(case=(ROUNDS, ending, *STACKS[stack])), timeout=60)
    assert out.split() == ["freed", str(made), "of", str(made)]
