import pytest


# A machine with cores to spare runs the suite as several processes side by
# side, each on a core pair of its own. Every n-th test goes to a shard, in
# the order of collection, so that the cases of one slow parametrised test
# spread over all of them instead of queueing in one.
def pytest_addoption(parser):
    parser.addoption("--shard", metavar="I/N", default=None,
                     help="run only the I-th of N interleaved shares of the collected tests (I from 0)")


def pytest_collection_modifyitems(config, items):
    shard = config.getoption("--shard")
    if shard is None:
        return
    index, count = (int(part) for part in shard.split("/"))
    if not 0 <= index < count:
        raise pytest.UsageError(f"--shard {shard}: I must be at least 0 and below N")
    kept, dropped = [], []
    for position, item in enumerate(items):
        (kept if position % count == index else dropped).append(item)
    config.hook.pytest_deselected(items=dropped)
    items[:] = kept
