"""Importing the module: documentation, signatures, logging."""

import importlib.util
import pathlib
import re
import subprocess
import sys

import pytest

import zelto_derad._internal as m
from conftest import HANG_BOUND

SIGNATURES = {
    "log_info": "(s)",
    "render_py": "(**kwds)",
    "pick_py": "(screen_x, screen_y, **kwds)",
    "brush_py": "(brush_params, **kwds)",
    "extent_py": "(**kwds)",
    "render_to_script_py": "(**kwds)",
}


def test_module_doc_and_signatures():
    assert m.__doc__ == ""
    for name, sig in SIGNATURES.items():
        assert getattr(m, name).__text_signature__ == sig


def test_import_starts_no_threads():
    code = (
        "import threading; n = threading.active_count();"
        "import os; t = len(os.listdir('/proc/self/task'));"
        "import zelto_derad._internal;"
        "assert threading.active_count() == n;"
        "assert len(os.listdir('/proc/self/task')) == t, 'native threads started'"
    )
    subprocess.run([sys.executable, "-c", code], check=True)


def test_log_info_reaches_python_logging():
    # In a fresh process: no level or handler of another test is in the way.
    code = (
        "import logging; got = []\n"
        "class H(logging.Handler):\n"
        "    def emit(self, r): got.append((r.levelno, r.getMessage(), r.name))\n"
        "lg = logging.getLogger('zelto_core.bindings.python'); lg.addHandler(H()); lg.setLevel(logging.DEBUG)\n"
        "import zelto_derad._internal as m; m.log_info('abc'); m.log_info(s='kw')\n"
        "assert got == [(20, 'abc', 'zelto_core.bindings.python'), (20, 'kw', 'zelto_core.bindings.python')], got\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True)


def test_logger_level_set_before_first_record_is_respected():
    code = (
        "import logging; got = []\n"
        "class H(logging.Handler):\n"
        "    def emit(self, r): got.append(r)\n"
        "lg = logging.getLogger('zelto_core.bindings.python'); lg.addHandler(H()); lg.setLevel(logging.WARNING)\n"
        "import zelto_derad._internal as m; m.log_info('abc'); assert got == [], got\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True)


ENGINE_LOGGER = "zelto_core.bindings.python"


@pytest.fixture
def engine_records():
    """The messages of the engine's records that reach a handler on its
    logger; every level and flag the test may touch is put back after it."""
    import logging

    logger, parent, root = logging.getLogger(ENGINE_LOGGER), logging.getLogger("zelto_core"), logging.getLogger()
    saved = [(lg, lg.level, lg.disabled) for lg in (logger, parent, root)]
    propagate = logger.propagate
    got = []

    class Collect(logging.Handler):
        def emit(self, record):
            got.append(record.getMessage())

    handler = Collect()
    logger.addHandler(handler)
    logger.propagate = False
    yield got
    logger.removeHandler(handler)
    logger.propagate = propagate
    logging.disable(logging.NOTSET)
    for lg, level, disabled in saved:
        lg.setLevel(level)
        lg.disabled = disabled


def _own(level):
    return lambda lg: lg(ENGINE_LOGGER).setLevel(level)


def _parent(level):
    return lambda lg: lg("zelto_core").setLevel(level)


def _root(level):
    return lambda lg: lg().setLevel(level)


def _disable(level):
    import logging

    return lambda lg: logging.disable(level)


def _disabled(flag):
    return lambda lg: setattr(lg(ENGINE_LOGGER), "disabled", flag)


# Steps of (change, whether an INFO record made after it arrives): each change
# comes after records have been made, and must count for the very next one.
LEVEL_CHANGES = {
    "own level lowered after a refused record": [(_own(30), False), (_own(20), True), (_own(10), True)],
    "own level raised after a shown record": [(_own(20), True), (_own(30), False), (_own(10), True)],
    "parent's level, inherited": [(_own(0), True), (_parent(30), False), (_parent(20), True), (_parent(40), False)],
    "root's level, as basicConfig(level=WARNING) sets it": [
        (_own(0), True), (_parent(0), True), (_root(30), False), (_own(20), True), (_own(30), False)],
    "logging.disable": [(_own(20), True), (_disable(20), False), (_disable(0), True), (_disable(30), False),
                        (_disable(10), True), (_disable(20), False), (_disable(0), True)],
    "the logger's disabled flag, as logging.config sets it": [
        (_own(20), True), (_disabled(True), False), (_disabled(False), True)],
}


@pytest.mark.parametrize("steps", LEVEL_CHANGES.values(), ids=LEVEL_CHANGES.keys())
def test_a_level_change_counts_from_the_next_record(engine_records, steps):
    import logging

    for i, (change, shown) in enumerate(steps):
        change(logging.getLogger)
        for repeat in range(2):  # the first record after a change and one more
            message = f"step {i}.{repeat}"
            m.log_info(message)
            assert (message in engine_records) == shown, (i, repeat, engine_records)


FRESH_PROCESS_LEVELS = {
    # As a user meets it: basicConfig in a fresh process, then the engine's
    # logger lowered and raised after records were made.
    "basicConfig": (
        "logging.basicConfig(level=logging.WARNING, stream=sys.stdout, format='%(name)s %(message)s')\n"
        "import zelto_derad._internal as m\n"
        "lg = logging.getLogger('zelto_core.bindings.python')\n"
        "m.log_info('a'); lg.setLevel(logging.INFO); m.log_info('b'); lg.setLevel(logging.WARNING); m.log_info('c')\n",
        ["b"]),
    # A logger class whose own isEnabledFor decides, whatever the levels.
    "a logger class of its own": (
        "class Switch(logging.Logger):\n"
        "    on = False\n"
        "    def isEnabledFor(self, level): return Switch.on\n"
        "logging.setLoggerClass(Switch)\n"
        "logging.basicConfig(level=logging.DEBUG, stream=sys.stdout, format='%(name)s %(message)s')\n"
        "import zelto_derad._internal as m\n"
        "lg = logging.getLogger('zelto_core.bindings.python')\n"
        "m.log_info('a'); Switch.on = True; m.log_info('b'); Switch.on = False; m.log_info('c')\n"
        "Switch.on = True; lg.setLevel(logging.ERROR); m.log_info('d')\n",
        ["b", "d"]),
}


@pytest.mark.parametrize("case", FRESH_PROCESS_LEVELS.values(), ids=FRESH_PROCESS_LEVELS.keys())
def test_level_changes_count_in_a_fresh_process(case):
    code, shown = case
    done = subprocess.run([sys.executable, "-c", "import logging, sys\n" + code], capture_output=True, text=True,
                          timeout=HANG_BOUND)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [f"zelto_core.bindings.python {s}" for s in shown]


@pytest.mark.parametrize("call", [lambda: m.log_info(5), lambda: m.log_info(), lambda: m.log_info("a", "b"),
                                  lambda: m.log_info(t="a"), lambda: m.render_py(1)])
def test_argument_errors_are_type_errors(call):
    with pytest.raises(TypeError):
        call()


def _dynamic_symbols(path):
    """The names of the symbols a shared object exports: the global and weak
    entries of its dynamic symbol table (.dynsym) that it defines itself."""
    import struct

    data = open(path, "rb").read()
    assert data[:4] == b"\x7fELF", path
    wide = data[4] == 2
    order = "<" if data[5] == 1 else ">"
    if wide:
        shoff, = struct.unpack_from(order + "Q", data, 0x28)
        shentsize, shnum = struct.unpack_from(order + "HH", data, 0x3A)
    else:
        shoff, = struct.unpack_from(order + "I", data, 0x20)
        shentsize, shnum = struct.unpack_from(order + "HH", data, 0x2E)
    # Section headers: type, link, file offset, size, entry size.
    sections = []
    for i in range(shnum):
        at = shoff + i * shentsize
        if wide:
            _, kind, _, _, offset, size, link, _, _, entsize = struct.unpack_from(order + "IIQQQQIIQQ", data, at)
        else:
            _, kind, _, _, offset, size, link, _, _, entsize = struct.unpack_from(order + "IIIIIIIIII", data, at)
        sections.append((kind, link, offset, size, entsize))
    names = []
    for kind, link, offset, size, entsize in sections:
        if kind != 11:  # SHT_DYNSYM
            continue
        strings = sections[link][2]
        for at in range(offset, offset + size, entsize):
            if wide:
                name, info, _, shndx = struct.unpack_from(order + "IBBH", data, at)
            else:
                name, _, _, info, _, shndx = struct.unpack_from(order + "IIIBBH", data, at)
            # Bindings: 1 global, 2 weak, 10 unique; section index 0: undefined.
            if info >> 4 in (1, 2, 10) and shndx != 0:
                end = data.index(b"\0", strings + name)
                names.append(data[strings + name:end].decode())
    return sorted(names)


def test_module_exports_only_its_entries():
    # A host may load other extensions built on the same libraries (Asio,
    # nlohmann_json, FreeType, libpng, the codecs) with global binding: the
    # module's own code and the library code compiled into it stay local, so
    # neither side can take the other's.  The module's shared object holds two
    # modules: `_internal` and the asynchronous bridge's auxiliary module.
    assert _dynamic_symbols(m.__file__) == ["PyInit__internal", "PyInit__zelto_derad_async"]


SECOND_IMPORT = r"""
import importlib, sys
import zelto_derad._internal as first
import zelto_derad._internal as again
assert again is first and importlib.reload(first) is first

def fresh_import():
    del sys.modules["zelto_derad._internal"]
    try:
        import zelto_derad._internal
    except RuntimeError as e:
        return str(e)
    finally:
        sys.modules["zelto_derad._internal"] = first

def in_subinterpreter(config):
    import _interpreters
    failed = _interpreters.run_string(_interpreters.create(config), "import zelto_derad._internal")
    return failed.type.__name__, failed.msg

print(fresh_import())
if len(sys.argv) > 1:
    print(*in_subinterpreter("legacy"), sep=": ")
    print(in_subinterpreter("isolated")[0])
"""


def test_a_second_import_fails_saying_the_module_is_imported_once_per_process():
    said = ("a log sink is already installed in this process: zelto_derad._internal is imported once per "
            "process, so it cannot be imported again after its removal from sys.modules, nor in a "
            "subinterpreter; keep using the module imported first")
    readme = " ".join((pathlib.Path(__file__).resolve().parents[2] / "README.md").read_text().split())
    quoted = re.search(r'\("(a log sink is already installed in this process: [^"]*?), \.\.\."\)', readme)
    assert quoted and said.startswith(quoted.group(1)), quoted
    # Subinterpreters are reached through a private module of CPython 3.13.
    subinterpreters = importlib.util.find_spec("_interpreters") is not None
    done = subprocess.run([sys.executable, "-c", SECOND_IMPORT] + ["sub"] * subinterpreters, capture_output=True,
                          text=True, timeout=HANG_BOUND)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [said, "RuntimeError: " + said, "ImportError"][:1 + 2 * subinterpreters]
