"""A drop's mark in the interpreter's frame memory: a drop of a container of
objects takes one word at the top of its stack's frame memory, chaining a new
chunk when the current one has no word to spare, and gives it back when it
ends. Wherever a drop lands against a chunk's end, from plain code, from a
finaliser, nested inside another drop, in a greenlet with a Python body or a
builtin one, every value is finalised once, the frame memory's top and chunk
are back where they were, and a chunk chained for a mark goes back to the
system with it; resident memory stays flat over millions of drops from one
frame and over thousands at a chunk's end. Each program runs in a subprocess
under a timeout, so that a crash fails the test rather than the run."""

import pytest

from container_support import RESIDENT, SANITIZED, run_isolated

# The frame memory as the interpreter keeps it on the thread state (laid out
# as in 3.13, which the module is built for; the layout is checked against
# the invariants of a live stack before anything relies on it), and `place`,
# which calls a function whose frame leaves exactly `spare` words of its
# chunk beyond the one word the interpreter never hands out: a frame fits a
# chunk only if a word is left over, so a chunk is full, for a frame and for
# a mark alike, with one word left. The placed function reads where the
# frame memory stands, drops what `drop()` drops `times` times, and reads it
# again, through ctypes alone: a call to a Python function from there would
# take frame memory itself, and the interpreter would record the chunk's top
# where a mark that forgot to record it would go unnoticed. It is placed in
# a chunk the interpreter chained afresh, never the first one (which is
# never given back), so that what a chunk records of its top is what the
# drop recorded there.
FRAME_MEMORY = """
import ctypes, gc, sys, tavrix

gc.disable()
P = ctypes.c_void_p

class ThreadState(ctypes.Structure):
    _fields_ = [("prev", P), ("next", P), ("interp", P), ("eval_breaker", ctypes.c_size_t),
                ("status", ctypes.c_uint), ("whence", ctypes.c_int), ("state", ctypes.c_int),
                ("py_recursion_remaining", ctypes.c_int), ("py_recursion_limit", ctypes.c_int),
                ("c_recursion_remaining", ctypes.c_int), ("recursion_headroom", ctypes.c_int),
                ("tracing", ctypes.c_int), ("what_event", ctypes.c_int), ("current_frame", P),
                ("c_profilefunc", P), ("c_tracefunc", P), ("c_profileobj", P), ("c_traceobj", P),
                ("current_exception", P), ("exc_info", P), ("dict", P), ("gilstate_counter", ctypes.c_int),
                ("async_exc", P), ("thread_id", ctypes.c_ulong), ("native_thread_id", ctypes.c_ulong),
                ("delete_later", P), ("critical_section", ctypes.c_size_t),
                ("coroutine_origin_tracking_depth", ctypes.c_int), ("async_gen_firstiter", P),
                ("async_gen_finalizer", P), ("context", P), ("context_ver", ctypes.c_uint64),
                ("id", ctypes.c_uint64), ("datastack_chunk", P), ("datastack_top", P), ("datastack_limit", P)]

class StackChunk(ctypes.Structure):
    _fields_ = [("previous", P), ("size", ctypes.c_size_t), ("top", ctypes.c_size_t)]

thread_state = ctypes.pythonapi.PyThreadState_Get
thread_state.restype = P
WORD = ctypes.sizeof(P)
libc = ctypes.CDLL(None)
libc.msync.argtypes = (P, ctypes.c_size_t, ctypes.c_int)
MS_ASYNC = 1

def check_layout():
    state = ThreadState.from_address(thread_state())
    assert state.datastack_chunk < state.datastack_top < state.datastack_limit, "thread state layout"
    chunk = StackChunk.from_address(state.datastack_chunk)
    assert state.datastack_chunk + chunk.size == state.datastack_limit, "thread state layout"
    assert (state.datastack_top - state.current_frame) % WORD == 0, "thread state layout"

check_layout()

# The chunks that finalisers ran in while a placed function dropped: those
# of a mark's chunk among them, and the interpreter's own beyond it.
ran_in = set()

def note_chunk():
    ran_in.add(ThreadState.from_address(thread_state()).datastack_chunk)

# Answers the words it left to spare, its frame's size, where the frame
# memory stood before and after the drops, and the chunks that finalisers
# ran in that are still mapped (msync fails on memory given back).
PLACED = '''
def placed(drop, times):
    {names} = None
    state = ThreadState.from_address(thread_state())
    chunk, top = state.datastack_chunk, state.datastack_top
    spare = (state.datastack_limit - top) // WORD - 1
    words = (top - state.current_frame) // WORD
    ran_in.clear()
    for _ in range(times):
        drop()
    mapped = [chunk for chunk in ran_in if libc.msync(chunk, 1, MS_ASYNC) == 0]
    return spare, words, (chunk, top), (state.datastack_chunk, state.datastack_top), mapped
'''

placed_by_names = {}

def placed_with(names):
    scope = dict(ThreadState=ThreadState, thread_state=thread_state, WORD=WORD, ran_in=ran_in, libc=libc,
                 MS_ASYNC=MS_ASYNC)
    exec(PLACED.format(names=" = ".join(f"v{i}" for i in range(names))), scope)
    return placed_by_names.setdefault(names, scope["placed"])

# A placed function's frame, but for its own names.
OWN_WORDS = placed_with(1)(int, 0)[1] - 1

def place(spare, drop, times=1):
    state = ThreadState.from_address(thread_state())
    left = (state.datastack_limit - state.datastack_top) // WORD
    names = left - 1 - spare - OWN_WORDS
    if names < 1 or StackChunk.from_address(state.datastack_chunk).previous is None:
        return place(spare, drop, times)
    return (placed_by_names.get(names) or placed_with(names))(drop, times)
"""

# Callers of a placed drop, each dropping maps of counted values there: plain
# code; a finaliser run by a list's drop, which heads a drop of its own, or by
# a map's, which its drop joins; a drop whose values' finalisers drop maps of
# their own, nested inside it at that place; a greenlet with a Python body;
# and greenlets whose body is a builtin, which drops where its stack has no
# frame memory at all (a list holding a finaliser that places a drop, or a
# map holding one, whose drop the placed one joins).
PLACES = FRAME_MEMORY + """
caller = CALLER
if "greenlet" in caller:
    import greenlet

made = 0
finalised = []

class Counted:
    def __init__(self):
        global made
        self.serial = made
        made += 1

    def __del__(self):
        finalised.append(self.serial)
        note_chunk()

def counted_map(values=3):
    m = tavrix.SortedMap(key=int, value="object")
    for k in range(values):
        m[k] = Counted()
    return m

class Nesting:
    def __init__(self):
        self.maps = [counted_map(), tavrix.HashMap(key=int, value="object", sharing="partitioned")]
        self.maps[1][0] = counted_map()

    def __del__(self):
        note_chunk()
        self.maps.clear()

def nesting_map():
    m = counted_map()
    m[10], m[11] = Nesting(), Nesting()
    return m

results = []

def placed_drop(spare, maker):
    results.append((spare, place(spare, [maker()].clear)))

class Placing:
    def __init__(self, spare):
        self.spare = spare

    def __del__(self):
        placed_drop(self.spare, counted_map)

def map_placing(spare):
    m = counted_map()
    m[10] = Placing(spare)
    return m

def in_greenlet(run):
    started = greenlet.greenlet(run)
    started.switch()
    assert started.dead

def run(spare):
    if caller == "plain":
        placed_drop(spare, counted_map)
    elif caller == "finaliser-heading-a-drop":
        [Placing(spare)].clear()
    elif caller == "finaliser-in-a-drop":
        [map_placing(spare)].clear()
    elif caller == "nested":
        placed_drop(spare, nesting_map)
    elif caller == "greenlet":
        in_greenlet(lambda: placed_drop(spare, nesting_map))
    elif caller == "builtin-greenlet-heading-a-drop":
        in_greenlet([Placing(spare)].clear)
    elif caller == "builtin-greenlet-in-a-drop":
        in_greenlet([map_placing(spare)].clear)

unraisable = []
sys.unraisablehook = lambda raised: unraisable.append(repr(raised.exc_value))
failures = []
for spare in (0, 1, 2):
    for _ in range(3):
        results.clear()
        run(spare)
        assert not unraisable, unraisable
        assert len(results) == 1, results
        [(wanted, (got, _, before, after, mapped))] = results
        assert got == wanted, (got, wanted)
        if after != before:
            failures.append(f"spare {spare}: frame memory at {after}, not back at {before}")
        if mapped:
            failures.append(f"spare {spare}: {len(mapped)} chunk(s) a drop ran in still mapped")
assert not failures, failures
assert sorted(finalised) == list(range(made)), (len(finalised), len(set(finalised)), made)
print("ok", made)
"""

# greenlet copies stacks aside and back without telling AddressSanitizer.
GREENLETS = pytest.mark.skipif(SANITIZED, reason="greenlet's stack switching is invisible to AddressSanitizer")


@pytest.mark.parametrize("caller", [
    "plain", "finaliser-heading-a-drop", "finaliser-in-a-drop", "nested",
    pytest.param("greenlet", marks=GREENLETS),
    pytest.param("builtin-greenlet-heading-a-drop", marks=GREENLETS),
    pytest.param("builtin-greenlet-in-a-drop", marks=GREENLETS),
])
def test_drops_at_a_chunks_end_give_their_mark_and_its_chunk_back(caller):
    out = run_isolated(PLACES.replace("CALLER", repr(caller)), timeout=60)
    assert out.startswith("ok "), out


# Resident memory over two million drops from one frame, and over five
# thousand at a chunk's end (each chaining a chunk for its mark), each after
# a warm-up, grows less than keeping two thousand of the maps dropped took,
# measured first (so that no memory the drops freed serves it).
FLAT = FRAME_MEMORY + RESIDENT + """
import functools

make = functools.partial(tavrix.SortedMap, key=int, value="object")
before = resident()
kept = [make() for _ in range(2000)]
held = resident() - before
del kept

def from_one_frame(drops):
    for _ in range(drops):
        make()

def grown(drop):
    drop(2)
    before = resident()
    drop(10)
    return resident() - before

over_millions = grown(lambda tenths: from_one_frame(tenths * 200_000))
at_a_chunks_end = grown(lambda tenths: place(0, make, tenths * 500))
print(over_millions, at_a_chunks_end, held)
assert over_millions < held and at_a_chunks_end < held, (over_millions, at_a_chunks_end, held)
"""


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's allocator keeps its own accounts")
def test_millions_of_drops_leave_resident_memory_flat():
    run_isolated(FLAT, timeout=120)
