"""Calls of the module's entry functions shared by the layer tests: a layered
plot around the given layers, rendered as SVG text or raster pixels, picked,
or failed."""

import asyncio

import numpy as np
import pytest

from zelto_derad._internal import pick_py, render_py

CPU = {"render_backend": "Cpu", "compute_backend": "Cpu"}
PX = {"data_unit_mode_x": "Pixels", "data_unit_mode_y": "Pixels"}


def f32(*values):
    return {"dtype": "Float32", "values": list(values)}


def codes(values, included):
    return {"criteria_mode": "Categorical",
            "criteria_params": {"codes": {"dtype": "Int32", "values": list(values)}, "included_codes": included}}


def plot(*layers, width=100, height=100, **kw):
    return dict(width=width, height=height, plot_type="LayeredPlot",
                plot_params={"layers": list(layers)}, **kw)


async def _call(fn, *args, **kw):
    return await fn(*args, **kw)


def svg(*layers, **kw):
    out = asyncio.run(_call(render_py, **plot(*layers, format="Vector", **CPU, **kw)))
    assert out[-1:] == b"\x00"
    return out[:-1].decode()


def raster(*layers, width=16, height=16, **kw):
    out = asyncio.run(_call(render_py, **plot(*layers, width=width, height=height, **kw)))
    assert len(out) == width * height * 4 + 1
    assert out[-1] == 0
    return np.frombuffer(out[:-1], np.uint8).reshape(height, width, 4)


def pick(x, y, *layers, **kw):
    """The (layer_id, info) pairs of a CPU pick."""
    result = asyncio.run(_call(pick_py, x, y, **plot(*layers, **CPU, **kw)))
    return [(r["layer_id"], r["info"]) for r in result["layer_results"]]


def failure(*layers):
    """The message of the failed SVG render."""
    with pytest.raises(Exception) as e:
        svg(*layers)
    return str(e.value)
