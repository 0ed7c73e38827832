"""Module start-up: attributes, the exception family, life in a
sub-interpreter with its own interpreter lock, the README's first program,
which is examples/example.py and prints what the README shows, and the
Pythons the package admits."""

import ctypes
import fnmatch
import os
import re
import subprocess
import sys
import textwrap

import pytest

import tavrix
from container_support import run_isolated

# The project's root, where the README and pyproject.toml are.
ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


def test_version_and_docstring():
    assert tavrix.__version__ == "0.2.0"
    assert tavrix.__doc__ == "Safer associative stores with DBMS-like transactions in Python."


EXCEPTIONS = [
    # name, bases, method resolution order after the class itself
    ("TavrixError", ("Exception",), ["Exception", "BaseException", "object"]),
    ("ConflictError", ("TavrixError", "RuntimeError"),
     ["TavrixError", "RuntimeError", "Exception", "BaseException", "object"]),
    ("WriteConflictError", ("ConflictError",),
     ["ConflictError", "TavrixError", "RuntimeError", "Exception", "BaseException", "object"]),
    ("ReadConflictError", ("ConflictError",),
     ["ConflictError", "TavrixError", "RuntimeError", "Exception", "BaseException", "object"]),
    ("PhantomConflictError", ("ConflictError",),
     ["ConflictError", "TavrixError", "RuntimeError", "Exception", "BaseException", "object"]),
    ("DuplicateKeyError", ("TavrixError", "KeyError"),
     ["TavrixError", "KeyError", "LookupError", "Exception", "BaseException", "object"]),
    ("StateError", ("TavrixError", "RuntimeError"),
     ["TavrixError", "RuntimeError", "Exception", "BaseException", "object"]),
]


@pytest.mark.parametrize("name, bases, mro", EXCEPTIONS)
def test_exception_family(name, bases, mro):
    cls = getattr(tavrix, name)
    assert cls.__name__ == name
    assert cls.__module__ == "tavrix"
    assert tuple(base.__name__ for base in cls.__bases__) == bases
    assert [klass.__name__ for klass in cls.__mro__[1:]] == mro
    assert cls.__doc__ is None


def test_exception_relations():
    assert issubclass(tavrix.ConflictError, RuntimeError)
    assert issubclass(tavrix.StateError, RuntimeError)
    assert issubclass(tavrix.WriteConflictError, tavrix.ConflictError)
    assert issubclass(tavrix.DuplicateKeyError, KeyError)
    assert not issubclass(tavrix.DuplicateKeyError, RuntimeError)
    with pytest.raises(tavrix.TavrixError):
        raise tavrix.PhantomConflictError("window changed")


def test_internal_types_are_not_published():
    for name in ("KeysView", "ValuesView", "ItemsView", "_Cursor"):
        assert not hasattr(tavrix, name)


def _module_slots():
    """Reads the module definition's slots through the entry point."""
    library = ctypes.PyDLL(tavrix.__file__)
    library.PyInit_tavrix.restype = ctypes.c_void_p
    definition = library.PyInit_tavrix()
    # PyModuleDef: a 40-byte base, then name, doc, size, methods, slots.
    slots_address = ctypes.c_void_p.from_address(definition + 72).value

    class Slot(ctypes.Structure):
        _fields_ = [("slot", ctypes.c_int), ("value", ctypes.c_void_p)]

    slots = {}
    for index in range(16):
        slot = Slot.from_address(slots_address + index * ctypes.sizeof(Slot))
        if slot.slot == 0:
            break
        slots[slot.slot] = slot.value
    return slots


def test_definition_declares_per_interpreter_lock_and_no_gil():
    py_mod_exec, py_mod_multiple_interpreters, py_mod_gil = 2, 3, 4
    slots = _module_slots()
    assert py_mod_exec in slots
    assert slots[py_mod_multiple_interpreters] == 2  # per-interpreter lock supported
    assert slots[py_mod_gil] == 1  # does not use the global interpreter lock


def test_imports_into_isolated_subinterpreter():
    interpreters = pytest.importorskip("_interpreters")
    interp = interpreters.create("isolated")
    config = interpreters.get_config(interp)
    assert config.gil == "own" and config.check_multi_interp_extensions
    try:
        code = textwrap.dedent("""
            import tavrix
            assert tavrix.__version__ == "0.2.0"
            assert issubclass(tavrix.DuplicateKeyError, KeyError)
            try:
                raise tavrix.StateError("finished")
            except tavrix.TavrixError:
                pass
            else:
                raise AssertionError("not caught")
        """)
        assert interpreters.run_string(interp, code) is None
    finally:
        interpreters.destroy(interp)


def test_subinterpreter_failure_is_reported():
    interpreters = pytest.importorskip("_interpreters")
    interp = interpreters.create("isolated")
    try:
        failure = interpreters.run_string(interp, "import tavrix; raise tavrix.ConflictError('x')")
        assert failure is not None
        assert failure.type.__name__ == "ConflictError"
    finally:
        interpreters.destroy(interp)


def test_the_readme_first_program_is_the_example_and_prints_what_it_shows():
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as readme:
        text = readme.read()
    program, shown = re.search(r"## A first program\n\n```python\n(.*?)```\n.*?```\n(.*?)```", text, re.S).groups()
    with open(os.path.join(ROOT, "examples", "example.py"), encoding="utf-8") as example:
        assert example.read() == program
    assert run_isolated(program) == shown


def readme_section(title):
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as readme:
        text = readme.read()
    start = text.index(f"\n## {title}\n")
    end = text.find("\n## ", start + 1)
    return text[start:end if end >= 0 else len(text)]


def table_rows(section, heading):
    """The rows of the section's table whose first heading cell is `heading`,
    each a list of its cells."""
    lines = section.splitlines()
    first = next(number for number, line in enumerate(lines) if line.startswith(f"| {heading} |"))
    rows = []
    for line in lines[first + 2:]:
        if not line.startswith("|"):
            break
        rows.append([cell.strip() for cell in line.strip("|").split("|")])
    return rows


def public_names(cls):
    return {name for name in dir(cls) if not name.startswith("_")}


# The README's tables of transactions name every public method of Transaction
# and Participant and nothing else, and every exception the module exports
# with its bases, in the order the class lists them.
@pytest.mark.parametrize("heading, cls, receiver", [("`Transaction`", tavrix.Transaction, "t"),
                                                    ("`Participant`", tavrix.Participant, "p")])
def test_the_readme_tables_name_every_method(heading, cls, receiver):
    calls = " ".join(row[0] for row in table_rows(readme_section("Transactions"), heading))
    assert set(re.findall(rf"`{receiver}\.(\w+)\(", calls)) == public_names(cls), calls


def test_the_readme_table_names_every_exception_with_its_bases():
    rows = table_rows(readme_section("Transactions"), "exception")
    named = {row[0].strip("`"): tuple(re.findall(r"`(\w+)`", row[1])) for row in rows}
    exported = {name: tuple(base.__name__ for base in getattr(tavrix, name).__bases__) for name in dir(tavrix)
                if isinstance(getattr(tavrix, name), type) and issubclass(getattr(tavrix, name), BaseException)}
    assert named == exported == {name: bases for name, bases, _ in EXCEPTIONS}


# The Layout section names every source of the extension, by its name or by
# a pattern that covers it.
def test_the_readme_layout_names_every_source_of_the_extension():
    section = readme_section("Layout")
    bullet = section[section.index("- `python/`"):]
    bullet = bullet[:bullet.index("\n- ")]
    names = re.findall(r"`([\w.*]+)`", bullet)
    sources = [name for name in os.listdir(os.path.join(ROOT, "python")) if name != "CMakeLists.txt"]
    unnamed = [source for source in sources if not any(fnmatch.fnmatch(source, name) for name in names)]
    assert sources and not unnamed, unnamed


# The module compiles for 3.13 alone, so pip must refuse any other Python
# before it builds anything, naming the range, rather than fail deep in the
# compiler's output. pip reads the package's metadata without building it;
# the sanitizers are kept out of its process, which is not under test.
@pytest.mark.parametrize("version, admitted", [("3.12", False), ("3.13", True), ("3.14", False)])
def test_pip_admits_python_3_13_alone(version, admitted, tmp_path):
    pytest.importorskip("scikit_build_core")
    env = {name: value for name, value in os.environ.items()
           if name not in ("LD_PRELOAD", "PYTHONMALLOC") and not name.endswith("SAN_OPTIONS")}
    done = subprocess.run([sys.executable, "-m", "pip", "install", "--dry-run", "--no-deps", "--no-build-isolation",
                           "--no-index", "--target", str(tmp_path), "--python-version", version, ROOT],
                          env=env, capture_output=True, text=True, timeout=120)
    said = done.stdout + done.stderr
    if admitted:
        assert done.returncode == 0 and "Would install tavrix" in said, said
    else:
        assert done.returncode != 0, said
        assert f"requires a different Python: {version}.0 not in '<3.14,>=3.13'" in said, said


# `--shard I/N` runs shard I of N, I counted from 0, as the README says: the
# shards of one N run every collected test between them, each once. Collection
# alone shows it, in a child that imports the same tavrix as this run.
def collected(*options):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(tavrix.__file__), env.get("PYTHONPATH", "")])
    target = os.path.join(os.path.dirname(__file__), "test_module.py")
    done = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "--collect-only",
                           *options, target], env=env, capture_output=True, text=True, timeout=120)
    return done, [line for line in done.stdout.splitlines() if "::" in line]


def test_shards_count_from_0_and_run_every_test_once_between_them():
    whole = collected()[1]
    shards = [collected("--shard", f"{index}/3")[1] for index in range(3)]
    assert len(whole) > 3 and all(shards), shards
    assert sorted(sum(shards, [])) == sorted(whole)


# Every value that is not I/N with 0 <= I < N ends in pytest's usage error
# (exit 4) naming what was given, as an I out of range does, and never in an
# internal error's traceback (exit 3).
MALFORMED = "expected I/N, two whole numbers such as 0/4"
OUT_OF_RANGE = "I must be at least 0 and below N"


@pytest.mark.parametrize("shard, message", [
    ("3/3", f"--shard 3/3: {OUT_OF_RANGE}"),
    ("-1/2", f"--shard -1/2: {OUT_OF_RANGE}"),
    ("1/0", f"--shard 1/0: {OUT_OF_RANGE}"),
    ("0/-2", f"--shard 0/-2: {OUT_OF_RANGE}"),
    ("abc", f"--shard 'abc': {MALFORMED}"),
    ("1/x", f"--shard '1/x': {MALFORMED}"),
    ("3", f"--shard '3': {MALFORMED}"),
    ("", f"--shard '': {MALFORMED}"),
    ("1/2/3", f"--shard '1/2/3': {MALFORMED}"),
    ("/2", f"--shard '/2': {MALFORMED}"),
    (" 1/2", f"--shard ' 1/2': {MALFORMED}"),
    ("+1/2", f"--shard '+1/2': {MALFORMED}"),
    ("1_0/20", f"--shard '1_0/20': {MALFORMED}"),
    ("\uff10/2", f"--shard '\uff10/2': {MALFORMED}"),
])
def test_shards_refuse_every_value_that_is_not_i_of_n_as_a_usage_error(shard, message):
    refused, kept = collected(f"--shard={shard}")
    assert (refused.returncode, kept) == (4, []), refused.stdout + refused.stderr
    assert refused.stderr.splitlines() == [f"ERROR: {message}", ""], refused.stderr
