"""Importing the module: documentation, signatures, logging."""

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
