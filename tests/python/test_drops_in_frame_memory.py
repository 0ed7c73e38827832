"""A drop's mark in the interpreter's frame memory: a drop of a container of
objects takes one word at the top of its stack's frame memory, chaining a new
chunk when the current one has no word to spare, and gives it back when it
ends. Wherever a drop lands against a chunk's end, from plain code, from a
finaliser, nested inside another drop, in a greenlet with a Python body or a
builtin one, every value is finalised once, the frame memory's top and chunk
are back where they were, and a chunk chained for a mark goes back to the
system with it; resident memory stays flat over millions of drops from one
frame and over thousands at a chunk's end. The programs read the frame memory
through a mirror of the thread state, which they check first: a mirror a word
off anywhere before the frame memory fails that check, saying the layout
differs, rather than crashing or failing elsewhere. Each program runs in a
subprocess under a timeout, so that a crash fails the test rather than the
run."""

import ast

import pytest

from container_support import RESIDENT, SANITIZED, run_isolated

# The thread state as the interpreter keeps it (laid out as in 3.13, which the
# module is built for), and `check_layout`, which every program runs before it
# relies on the mirror. A mirror a word off reads its neighbour's value for a
# field, and a pointer read that way may point anywhere: the check compares
# first what the interpreter also answers through its API or `sys`, or keeps
# at a value known here, without following any pointer, and follows the frame
# memory's chunk only once its pointers order as a live stack's do and the
# chunk lies in readable memory. A skewed mirror so fails there, by name, and
# never crashes, which would read as a crash of the module under test.
THREAD_STATE = """
import ctypes, sys, threading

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

def c_function(name, restype, *argtypes):
    function = getattr(ctypes.pythonapi, name)
    function.restype, function.argtypes = restype, argtypes
    return function

thread_state = c_function("PyThreadState_Get", P)
interpreter = c_function("PyInterpreterState_Get", P)
first_thread = c_function("PyInterpreterState_ThreadHead", P, P)
next_thread = c_function("PyThreadState_Next", P, P)
unique_id = c_function("PyThreadState_GetID", ctypes.c_uint64, P)
thread_dict = c_function("PyThreadState_GetDict", P)
WORD = ctypes.sizeof(P)
# A thread state's `state` while its thread runs Python.
ATTACHED = 1
# The status bits a running thread's state has set (initialised, bound,
# active, holding the GIL) and clear (unbound, finalising, cleared,
# finalised); whether it is bound for the GIL-state API varies by thread.
STATUS_KNOWN, STATUS_RUNNING = 0b111110111, 0b000110011
# The interpreter's C recursion budget at most (a release build's; sanitized
# and debug builds of the interpreter keep less).
C_RECURSION_LIMIT = 10000

def address_of(value):
    return 0 if value is None else id(value)

def thread_before(state, interp):
    before, current = 0, first_thread(interp)
    while current and current != state:
        before, current = current, next_thread(current) or 0
    return before

def readable(start, end):
    # Whether [start, end) lies in one readable mapping of this process:
    # reading a pointer of a skewed mirror must not fault.
    with open("/proc/self/maps") as maps:
        for line in maps:
            span, permissions = line.split()[:2]
            low, high = (int(bound, 16) for bound in span.split("-"))
            if low <= start < high:
                return end <= high and permissions.startswith("r")
    return False

def layout_differs(what):
    # Raised, not asserted, so that python -O still stops short of a pointer.
    raise AssertionError(f"thread state layout differs: {what}")

def check_layout(mirror=ThreadState):
    # It must run outside a generator, a coroutine and any greenlet but the
    # main one: there exc_info points at the thread state's own exception
    # state, which follows the frame memory's fields.
    address = thread_state()
    # Made on first asking, so asked before the thread state is read.
    own_dict = thread_dict()
    # One reading of every field, from this frame, so that the frame memory's
    # pointers agree with each other and with the current frame; ctypes
    # reads a null pointer as None.
    view = mirror.from_address(address)
    named = [name for name, _ in mirror._fields_]
    seen = {}
    for name in named:
        value = getattr(view, name)
        seen[name] = 0 if value is None else value
    interp = interpreter()
    limit = sys.getrecursionlimit()
    profiler, tracer = sys.getprofile(), sys.gettrace()
    hooks = sys.get_asyncgen_hooks()
    own_exception_state = address + mirror.datastack_limit.offset + WORD if "datastack_limit" in seen else None
    # A value wanted exactly, or a test of plausibility, and where it comes
    # from; None where the mirror leaves unknown what is wanted.
    expected = [
        ("interp", interp, "PyInterpreterState_Get()"),
        ("thread_id", threading.get_ident(), "threading.get_ident()"),
        ("native_thread_id", threading.get_native_id(), "threading.get_native_id()"),
        ("id", unique_id(address), "PyThreadState_GetID()"),
        ("prev", thread_before(address, interp), "the thread state listed before it"),
        ("next", next_thread(address) or 0, "PyThreadState_Next()"),
        ("exc_info", own_exception_state, "its own exception state, after the frame memory"),
        ("dict", own_dict, "PyThreadState_GetDict()"),
        ("py_recursion_limit", limit, "sys.getrecursionlimit()"),
        ("py_recursion_remaining", lambda left: 0 <= left < limit, f"below {limit}"),
        ("c_recursion_remaining", lambda left: 0 < left <= C_RECURSION_LIMIT,
         f"at most {C_RECURSION_LIMIT}"),
        ("status", lambda bits: bits & STATUS_KNOWN == STATUS_RUNNING,
         f"{STATUS_RUNNING:#x} under the mask {STATUS_KNOWN:#x}"),
        ("whence", lambda whence: 0 <= whence <= 5, "a known origin, 0 to 5"),
        ("state", ATTACHED, "attached"),
        ("recursion_headroom", 0, "none drawn"),
        ("tracing", 0, "outside a trace function"),
        ("what_event", -1, "outside a monitoring callback"),
        ("c_profileobj", address_of(profiler), "sys.getprofile()"),
        ("c_traceobj", address_of(tracer), "sys.gettrace()"),
        ("c_profilefunc", lambda pointer: bool(pointer) == (profiler is not None), "set as sys.getprofile() is"),
        ("c_tracefunc", lambda pointer: bool(pointer) == (tracer is not None), "set as sys.gettrace() is"),
        ("current_exception", 0, "no exception being raised"),
        ("gilstate_counter", lambda count: 0 < count < 1 << 16, "a small count"),
        ("async_exc", 0, "no asynchronous exception pending"),
        ("delete_later", 0, "outside a deallocation"),
        ("critical_section", 0, "none in a build with the GIL"),
        ("coroutine_origin_tracking_depth", sys.get_coroutine_origin_tracking_depth(),
         "sys.get_coroutine_origin_tracking_depth()"),
        ("async_gen_firstiter", address_of(hooks.firstiter), "sys.get_asyncgen_hooks()"),
        ("async_gen_finalizer", address_of(hooks.finalizer), "sys.get_asyncgen_hooks()"),
        ("context", lambda context: context % WORD == 0, "none or a word-aligned object"),
        ("context_ver", lambda version: 0 < version < 1 << 48, "a count from 1"),
    ]
    # A field the mirror leaves out goes unchecked here: a mirror is right if
    # what it reads is where it says. Those the programs read it must have.
    for name, wanted, source in expected:
        if name not in seen or wanted is None:
            continue
        value = seen[name]
        if not (wanted(value) if callable(wanted) else value == wanted):
            shown = source if callable(wanted) else f"{wanted:#x} ({source})"
            layout_differs(f"{name} reads {value:#x}, wanted {shown}")
    for name in ("current_frame", "datastack_chunk", "datastack_top", "datastack_limit"):
        if name not in seen:
            layout_differs(f"the mirror has no {name}")
    chunk, frame, top, end = (seen[name] for name in
                              ("datastack_chunk", "current_frame", "datastack_top", "datastack_limit"))
    stack = f"chunk {chunk:#x}, frame {frame:#x}, top {top:#x}, limit {end:#x}"
    if not (0 < chunk < frame < top < end and (chunk | frame | top | end) % WORD == 0):
        layout_differs(f"frame memory at {stack}, not word-aligned and in that order")
    if not readable(chunk, end):
        layout_differs(f"frame memory at {stack}, not in readable memory")
    size = StackChunk.from_address(chunk).size
    if size != end - chunk:
        layout_differs(f"frame memory at {stack}, whose chunk records a size of {size:#x}")
"""

# The frame memory, and `place`, which calls a function whose frame leaves
# exactly `spare` words of its chunk beyond the one word the interpreter never
# hands out: a frame fits a chunk only if a word is left over, so a chunk is
# full, for a frame and for a mark alike, with one word left. The placed
# function reads where the frame memory stands, drops what `drop()` drops
# `times` times, and reads it again, through ctypes alone: a call to a Python
# function from there would take frame memory itself, and the interpreter
# would record the chunk's top where a mark that forgot to record it would go
# unnoticed. It is placed in a chunk the interpreter chained afresh, never the
# first one (which is never given back), so that what a chunk records of its
# top is what the drop recorded there.
FRAME_MEMORY = THREAD_STATE + """
import gc, tavrix

gc.disable()
check_layout()
libc = ctypes.CDLL(None)
libc.msync.argtypes = (P, ctypes.c_size_t, ctypes.c_int)
MS_ASYNC = 1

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


# The layout check against mirrors a word off before the frame memory: a word
# inserted before each field up to the frame memory's first, and each
# word-sized field before it left out. Each check runs in a child of its own,
# forked, so that a crash, which the check must never cause, is told as one
# for the mirror that caused it, and the others are still checked; the true
# mirror is checked alike, in the same setting. Answers each mirror's outcome:
# "passes", the exception the check raised, or how its child died.
SKEWED = THREAD_STATE + """
import os, signal

FIELDS = ThreadState._fields_
STACK = [name for name, _ in FIELDS].index("datastack_chunk")
mirrors = {"the true mirror": FIELDS}
for at in range(STACK + 1):
    mirrors[f"a word before {FIELDS[at][0]}"] = FIELDS[:at] + [("skew", P)] + FIELDS[at:]
for at, (name, kind) in enumerate(FIELDS[:STACK]):
    if ctypes.sizeof(kind) == WORD:
        mirrors[f"{name} left out"] = FIELDS[:at] + FIELDS[at + 1:]

def outcome(fields):
    reading, writing = os.pipe()
    child = os.fork()
    if child == 0:
        os.close(reading)
        try:
            check_layout(type("ThreadState", (ctypes.Structure,), {"_fields_": fields}))
            said = "passes"
        except BaseException as failure:
            said = f"{type(failure).__name__}: {failure}"
        os.write(writing, said.encode())
        # Leaves at once: the parent's buffers and exit handlers are its own.
        os._exit(0)
    os.close(writing)
    with os.fdopen(reading, "rb") as pipe:
        said = pipe.read().decode()
    _, status = os.waitpid(child, 0)
    if os.WIFSIGNALED(status):
        return f"killed by {signal.Signals(os.WTERMSIG(status)).name}"
    # A sanitizer turns a fault into its report and an exit status.
    return said or f"died with exit status {os.waitstatus_to_exitcode(status)}"

print({name: outcome(fields) for name, fields in mirrors.items()})
"""


def test_a_mirror_a_word_off_before_the_frame_memory_fails_the_layout_check():
    outcomes = ast.literal_eval(run_isolated(SKEWED, timeout=60))
    assert outcomes.pop("the true mirror") == "passes"
    assert "a word before datastack_chunk" in outcomes and "prev left out" in outcomes, sorted(outcomes)
    wrong = [f"{mirror}: {said}" for mirror, said in outcomes.items()
             if not said.startswith("AssertionError: thread state layout differs: ")]
    assert not wrong, "\n".join(wrong)
