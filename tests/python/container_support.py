"""Shared vocabulary of the container tests: the thirty-two kinds, and
runners for code that may hang or crash, in a subprocess under a timeout."""

import os
import subprocess
import sys
import textwrap

import pytest

import tavrix

LEVELS = ("monotonic_atomic_view", "snapshot", "serializable", "strict_serializable")
SHARINGS = ("locked", "partitioned")
LAYOUTS = ("int", "uint", "str", "bytes")
TYPES = ("SortedMap", "SortedSet", "HashMap", "HashSet")
MAP_TYPES = ("SortedMap", "HashMap")
SET_TYPES = ("SortedSet", "HashSet")

KINDS = [(t, level, sharing) for t in TYPES for level in LEVELS for sharing in SHARINGS]


def make(type_name, key="int", isolation="monotonic_atomic_view", sharing="locked", **extra):
    return getattr(tavrix, type_name)(key=key, isolation=isolation, sharing=sharing, **extra)


def run_isolated(code, timeout=60):
    """Runs `code` in a fresh interpreter that imports the same tavrix; a hang
    becomes a failure after `timeout` seconds instead of freezing the run."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(tavrix.__file__), env.get("PYTHONPATH", "")])
    try:
        done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, capture_output=True,
                              text=True, timeout=timeout)
    except subprocess.TimeoutExpired as expired:
        pytest.fail(f"timed out after {timeout}s (a hang): {expired.stdout!r} {expired.stderr!r}")
    assert done.returncode == 0, f"exit status {done.returncode}: {done.stdout}{done.stderr}"
    return done.stdout


def lowest_over_fresh_processes(measure, check, processes=5):
    """Each figure's lowest over fresh processes, for costs timed as ratios
    inside one process: where a process's heap happens to lay out the stores
    compared moves every figure of that process together, for its whole
    life, so that the lowest of tries inside it does not remove the skew.
    `measure()` runs one process and answers its figures (name to ratio);
    `check(figures)` asserts their bounds. A further process runs only while
    some lowest figure is out of bounds, at most `processes` in all, and the
    last check's failure is the test's."""
    lowest = {}
    for process in range(processes):
        figures = measure()
        lowest = {name: min(figure, lowest.get(name, figure)) for name, figure in figures.items()}
        try:
            check(lowest)
        except AssertionError:
            if process == processes - 1:
                raise
        else:
            return lowest
    return lowest


# Whether the extension under test carries a sanitizer (its runtime is then
# preloaded): its frames are several times larger than the interpreter's
# recursion limits allow for.
SANITIZED = "san.so" in os.environ.get("LD_PRELOAD", "")


def half_when_sanitized(cases):
    """The cases of a cost test, or of a long one, of which a sanitized run
    keeps half: there it looks for memory faults on the paths the cases drive,
    and the costs it measures are mostly the sanitizer's. The half kept are
    the cases whose index has an even number of bits set, so that of cases
    laid out as every combination of two-valued choices, each value of each
    choice stays."""
    skipped = pytest.mark.skipif(SANITIZED, reason="the sanitized run samples the cases of the cost and long tests")
    return [case if bin(index).count("1") % 2 == 0 else pytest.param(*case, marks=skipped)
            for index, case in enumerate(cases)]

ON_A_DEEP_STACK = """
import threading
threading.stack_size(256 * 1024 * 1024)
failures = []
def main():
    try:
        exec({code!r}, {{"__name__": "__main__"}})
    except BaseException as failure:
        failures.append(failure)
thread = threading.Thread(target=main)
thread.start()
thread.join()
if failures:
    raise failures[0]
"""


def run_deep(code, timeout=60):
    """`run_isolated` for code that recurses as deep as the interpreter lets
    it; with a sanitizer, on a thread whose stack holds the larger frames."""
    if SANITIZED:
        code = ON_A_DEEP_STACK.format(code=textwrap.dedent(code))
    return run_isolated(code, timeout)


# For programs that watch their own memory: resident memory, in pages.
RESIDENT = """
def resident():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1])
"""


# Values whose finalisers each record something with a write into the
# container they were made for, counting the values made, the finalisers
# that ran and how deep their bodies nested.
RECORDED = """
depth = deepest = ran = made = 0

class Recorded:
    def __init__(self, into):
        global made
        made += 1
        self.into = into

    def __del__(self):
        global depth, deepest, ran
        depth += 1
        deepest = max(deepest, depth)
        self.into[1_000_000 + ran % 1_000] = ran
        ran += 1
        depth -= 1
"""


# Maps of objects of five kinds, and chains of them for the drop tests: each
# level holds the one below at key 0 and, given `beside`, a value of its own
# at key 1; the levels take the kinds named in turn.
CHAINS = """
import tavrix

MAKERS = {
    "SortedMap": lambda: tavrix.SortedMap(key=int, value="object"),
    "HashMap": lambda: tavrix.HashMap(key=int, value="object", sharing="partitioned"),
    "SortedMap-snapshot": lambda: tavrix.SortedMap(key=int, value="object", isolation="snapshot",
                                                   sharing="partitioned"),
    "HashMap-serializable": lambda: tavrix.HashMap(key=int, value="object", isolation="serializable"),
    "SortedMap-strict": lambda: tavrix.SortedMap(key=int, value="object", isolation="strict_serializable"),
}

def chain(leaf, depth, kinds, beside=None):
    made = leaf
    for level in range(depth):
        outer = MAKERS[kinds[level % len(kinds)]]()
        outer[0] = made
        if beside:
            outer[1] = beside()
        made = outer
    return made
"""


def delete_from_both(store, model, key):
    """`del` on a map and on its model alike; a key the model lacks must be
    refused by the map with KeyError."""
    if key in model:
        del store[key]
        del model[key]
    else:
        with pytest.raises(KeyError):
            del store[key]


def remove_from_both(store, model, key):
    """`remove` on a set and on its model alike; a key the model lacks must be
    refused by the set with KeyError."""
    if key in model:
        store.remove(key)
        model.remove(key)
    else:
        with pytest.raises(KeyError):
            store.remove(key)
