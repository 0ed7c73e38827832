import re

import pytest


# A machine with cores to spare runs the suite as several processes side by
# side, each on a core pair of its own. Every n-th test goes to a shard, in
# the order of collection, so that the cases of one slow parametrised test
# spread over all of them instead of queueing in one.
def pytest_addoption(parser):
    parser.addoption("--shard", metavar="I/N", default=None,
                     help="run only the I-th of N interleaved shares of the collected tests (I from 0)")


# Any text but I/N in digits is the caller's mistake, so it ends in the same
# usage error as an I out of range, never in a traceback of the parse. Only
# ASCII digits pass: int() would also take spaces, signs, underscores and
# other scripts' digits, which no shard count is written with.
def shard_of(text):
    parts = re.fullmatch(r"(-?[0-9]+)/(-?[0-9]+)", text)
    if parts is None:
        raise pytest.UsageError(f"--shard {text!r}: expected I/N, two whole numbers such as 0/4")
    index, count = int(parts[1]), int(parts[2])
    if not 0 <= index < count:
        raise pytest.UsageError(f"--shard {text}: I must be at least 0 and below N")
    return index, count


shard_key = pytest.StashKey[tuple]()


# The value is read before collection, so that a mistaken one is refused
# at once, not after the whole suite has been imported.
def pytest_configure(config):
    shard = config.getoption("--shard")
    if shard is not None:
        config.stash[shard_key] = shard_of(shard)


def pytest_collection_modifyitems(config, items):
    if shard_key not in config.stash:
        return
    index, count = config.stash[shard_key]
    kept, dropped = [], []
    for position, item in enumerate(items):
        (kept if position % count == index else dropped).append(item)
    config.hook.pytest_deselected(items=dropped)
    items[:] = kept
