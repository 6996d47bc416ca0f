"""Importing the module: documentation, signatures, logging."""

import importlib.util
import pathlib
import re
import subprocess
import sys

import pytest

import zelto_derad._internal as m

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
    # In a fresh process: the module keeps each logger's enabled answer from
    # its first record on, and other tests in this process may have logged.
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
                          text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [said, "RuntimeError: " + said, "ImportError"][:1 + 2 * subinterpreters]


def test_the_webgpu_entry_table_lists_only_entry_points_the_engine_calls():
    # The table is filled by dlsym, and the GPU is off for the process when
    # the library lacks any entry point it lists: one listed but never called
    # could only take the GPU away.
    native = pathlib.Path(__file__).resolve().parents[2] / "native"
    header = (native / "zelto_core" / "gpu" / "wgpu_api.hpp").read_text()
    table = re.search(r"#define ZD_WGPU_PROCS\(X\)(.*?)\n\n", header, flags=re.S).group(1)
    names = re.findall(r"X\((\w+)\)", table)
    code = "\n".join(path.read_text() for path in native.rglob("*") if path.suffix in (".cpp", ".hpp"))
    # Called through the table (api.Name, table->Name) or released by a handle (&Api::Name).
    assert names and [n for n in names if not re.search(rf"(?:\.|->|Api::){n}\b", code)] == []
