"""Calls of the module's entry functions shared by the Python tests: a layered
plot around the given layers, rendered as SVG text or raster pixels, picked,
measured or failed, and the exception classes the calls raise.

The test files import these helpers by name (`from conftest import svg`);
every default stands here once, and a test that needs another size or other
keywords passes them."""

import asyncio
import os
import pathlib
import signal
import subprocess
import sys

import numpy as np
import pytest

import zelto_derad._internal as _internal
from zelto_derad import WorkFailed  # the class the awaitable of a failed call raises
from zelto_derad._internal import extent_py, pick_py, render_py

CPU = {"render_backend": "Cpu", "compute_backend": "Cpu"}
PX = {"data_unit_mode_x": "Pixels", "data_unit_mode_y": "Pixels"}
# The three roads of a call's reductions: the CPU compute back end, the
# device, and the default (the device's answers, computed on the CPU on a
# software adapter).
ROADS = {"Cpu": CPU, "Gpu": {"compute_backend": "Gpu"}, "default": {}}

# The bound on a wait whose end is what a test asserts (a call, a read, a
# child process that takes a second or so): it only keeps a hang from holding
# the suite, with room for a machine ten times slower and busy besides, so
# the verdict is the code's, never the machine's.
HANG_BOUND = 600

# Raised at once when a call's arguments cannot be read.
InternalError = _internal.InternalError


def f32(*values):
    return {"dtype": "Float32", "values": list(values)}


def u32(*values):
    return {"dtype": "Uint32", "values": list(values)}


def codes(values, included):
    return {"criteria_mode": "Categorical",
            "criteria_params": {"codes": {"dtype": "Int32", "values": list(values)}, "included_codes": included}}


def camera(x0, x1, y0, y1):
    """A camera that shows [x0, x1] x [y0, y1] over the plot area."""
    sx, sy = 1 / (x1 - x0), 1 / (y1 - y0)
    return {"camera_view": [sx, 0, 0, 0, 0, sy, 0, 0, 0, 0, 1, 0, (1 - 2 * x0) * sx - 1, (1 - 2 * y0) * sy - 1, 0, 1],
            "aspect_ratio_mode": "Ignore"}


def plot(*layers, width=100, height=100, **kw):
    return dict(width=width, height=height, plot_type="LayeredPlot",
                plot_params={"layers": list(layers)}, **kw)


def run(fn, *args, **kw):
    """Calls an entry function inside a new event loop and awaits it."""
    async def go():
        return await fn(*args, **kw)

    return asyncio.run(go())


def svg_with_status(*layers, **kw):
    """The SVG text of a CPU render and its status byte."""
    out = run(render_py, **plot(*layers, format="Vector", **CPU, **kw))
    return out[:-1].decode(), out[-1]


def svg(*layers, **kw):
    """The SVG text of a CPU render whose data was all ready."""
    out = run(render_py, **plot(*layers, format="Vector", **CPU, **kw))
    assert out[-1:] == b"\x00"
    return out[:-1].decode()


def raster_with_status(*layers, width=16, height=16, **kw):
    """The RGBA pixels (rows from the top) of a raster render and its status byte."""
    out = run(render_py, **plot(*layers, width=width, height=height, **kw))
    assert len(out) == width * height * 4 + 1
    return np.frombuffer(out[:-1], np.uint8).reshape(height, width, 4), out[-1]


def raster(*layers, width=16, height=16, **kw):
    """The RGBA pixels of a raster render whose data was all ready."""
    pixels, status = raster_with_status(*layers, width=width, height=height, **kw)
    assert status == 0
    return pixels


def pick_result(x, y, *layers, **kw):
    """The whole result of a CPU pick."""
    return run(pick_py, x, y, **plot(*layers, **CPU, **kw))


def pick(x, y, *layers, **kw):
    """The (layer_id, info) pairs of a CPU pick."""
    return [(r["layer_id"], r["info"]) for r in pick_result(x, y, *layers, **kw)["layer_results"]]


def extent_result(*layers, **kw):
    """The whole result of a CPU extent call."""
    return run(extent_py, **plot(*layers, **CPU, **kw))


def failure(*layers, **kw):
    """The message of the failed SVG render."""
    with pytest.raises(WorkFailed) as e:
        svg_with_status(*layers, **kw)
    return str(e.value)


def run_child(args, *, timeout=900, env=None):
    """Runs `python ARGS` to its end: the finished process, its output as text.

    The bound only keeps a child that never ends from holding the suite: it
    leaves room for a machine far slower than any that runs the suite, so the
    verdict is the child's own.  A child still running at the bound prints
    every thread's Python stack (faulthandler) as it is ended, and the test
    fails with them."""
    env = {**os.environ, **(env or {}), "PYTHONFAULTHANDLER": "1"}
    child = subprocess.Popen([sys.executable, *map(str, args)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, env=env)
    try:
        out, err = child.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        child.send_signal(signal.SIGABRT)
        out, err = child.communicate()
        pytest.fail(f"the child still ran after {timeout} s; where its threads were:\n{err[-8000:]}")
    return subprocess.CompletedProcess(child.args, child.returncode, out, err)


# The start of a script run in a subprocess (memo tests pin one worker there):
# every store read of the host store module is recorded in `reads`.
COUNTED_READS = r"""
import asyncio, json, sys
import zelto_derad.zarr as host
from zelto_derad._internal import render_py

reads = []
original = host.zarr_get
async def counting(store, key):
    reads.append(key)
    return await original(store, key)
host.zarr_get = counting

def render_counted(layers, stores, cache=True, width=50, height=50, **params):
    # The SVG of the layers and the keys read for it; the count starts again.
    async def go():
        return await render_py(width=width, height=height, plot_type="LayeredPlot", plot_params={"layers": layers},
                               format="Vector", render_backend="Cpu", compute_backend="Cpu", stores=stores,
                               cache_enabled=cache, **params)
    out = asyncio.run(go())
    assert out[-1] == 0
    keys = list(reads)
    reads.clear()
    return out, keys
"""


class CountingStore:
    """The files below a directory as a store that records every key it is
    asked for and the bytes it answers."""

    def __init__(self, root):
        self.root = pathlib.Path(root)
        self.keys = []
        self.bytes = 0

    def _read(self, key, cut):
        self.keys.append(key)
        path = self.root / key
        if not path.is_file():
            return None
        value = cut(path.read_bytes())
        self.bytes += len(value)
        return value

    async def get(self, key):
        return self._read(key, lambda v: v)

    async def get_range(self, key, offset, length):
        return self._read(key, lambda v: v[offset:offset + length])

    async def get_suffix(self, key, length):
        return self._read(key, lambda v: v[len(v) - length:])
