"""What the benchmarks that set one build of the module beside another share.

Each figure comes from a fresh process, pinned to a core with taskset, that
loads the module from one build's directory (PYTHONPATH), so that no one
process's memory layout decides a row. The processes come in pairs, one of
each build (one after the other, or both at once, as each benchmark says),
so that what else the machine does weighs on both builds alike; a row shows
each build's median over its processes and their ratio, new over old (below
1: the new build is cheaper).
"""

import os
import statistics
import subprocess
import sys


def _command(build, core, arguments):
    return (["taskset", "-c", str(core), sys.executable, *arguments],
            dict(os.environ, PYTHONPATH=build))


def run(build, core, *arguments):
    """Runs `python arguments...` to its end in a fresh process on `core`
    that loads the module from `build`; answers what it printed."""
    command, env = _command(build, core, arguments)
    return subprocess.run(command, env=env, capture_output=True, text=True, check=True).stdout


def start(build, core, *arguments):
    """Starts `python arguments...` as `run` does, talking to it in lines of
    text over its standard input and output."""
    command, env = _command(build, core, arguments)
    return subprocess.Popen(command, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)


def over_pairs(processes, pair):
    """Each build's figures over `processes` pairs of fresh processes, as
    (old, new): `pair(index)` runs the index-th pair and answers its two."""
    old, new = [], []
    for index in range(processes):
        o, n = pair(index)
        old.append(o)
        new.append(n)
    return old, new


def compared(old, new):
    """The old and the new build's medians, and their ratio new / old."""
    o, n = statistics.median(old), statistics.median(new)
    return o, n, n / o
