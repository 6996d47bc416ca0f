"""The Zarr 3-D point layer through the module's entry functions: parameters,
column loading and its failures, the memo, and output equal to the same plot
made with an inline 3-D point layer."""

import asyncio
import itertools

import numpy as np
import pytest
import zarr

import zelto_derad.zarr as host
from zelto_derad._internal import pick_py, render_py
from conftest import HANG_BOUND, COUNTED_READS, CPU, failure, plot, run, svg, svg_with_status

_names = itertools.count()


def zarr_points3d(params):
    return {"layer_type": "ZarrPoint3dLayer", "layer_params": params}


def inline_points3d(params):
    return {"layer_type": "Point3dLayer", "layer_params": params}


def numeric(dtype, values):
    return {"dtype": dtype, "values": [v.item() for v in values]}


def write_store(tmp_path, arrays):
    name = f"zarr_point3d_{next(_names)}"
    root = tmp_path / name
    group = zarr.open_group(str(root), mode="w", zarr_format=3)
    for key, data in arrays.items():
        arr = group.create_array(key, shape=data.shape, dtype=data.dtype, chunks=(len(data) or 1,),
                                 config={"write_empty_chunks": True})
        arr[...] = data
    host.register_directory_store(name, root)
    return name, {name: {"store_type": "LocalStore", "store_params": {"path": str(root)}}}


X = np.array([0.1, -0.2, 0.0], np.float64)
Y = np.array([0.0, 0.15, -0.1], np.float64)
Z = np.array([-1.0, -2.0, -1.5], np.float64)
CODES = np.array([0, 1, (1 << 32) + 2], np.int64)
LAYER = {"layer_id": "p", "x_key": "x", "y_key": "y", "z_key": "z", "color_key": "codes"}


@pytest.fixture
def columns(tmp_path):
    return write_store(tmp_path, {"x": X, "y": Y, "z": Z, "codes": CODES, "x32": X.astype(np.float32),
                                  "codes32": CODES.astype(np.int32), "short": Z[:2]})


def inline_equivalent(**params):
    return inline_points3d({
        "layer_id": "p", "position_x": numeric("Float32", X.astype(np.float32)),
        "position_y": numeric("Float32", Y.astype(np.float32)),
        "position_z": numeric("Float32", Z.astype(np.float32)),
        # A code of 2^32 + 2 keeps its low 32 bits.
        "fill_color": {"color_mode": "Categorical",
                       "color_params": {"codes": {"dtype": "Int32", "values": [0, 1, 2]}, "colormap": "Tableau10"}},
        **params})


def test_svg_equals_the_inline_layer(columns):
    name, stores = columns
    assert svg(zarr_points3d(LAYER), stores=stores) == svg(inline_equivalent(), stores=stores) == svg(stores=stores)


def test_raster_equals_the_inline_layer(columns):
    name, stores = columns
    # Zarr layer on the left half, the inline layer on the right half.
    zarr_layer = zarr_points3d({**LAYER, "point_radius": 3, "point_shape_mode": "Square",
                                "bounds": {"margin_right": 32}})
    inline = inline_equivalent(point_radius=3, point_shape_mode="Square", bounds={"margin_left": 32})
    out = run(render_py, **plot(zarr_layer, inline, width=64, height=32, stores=stores))
    assert len(out) == 64 * 32 * 4 + 1 and out[-1] == 0
    image = np.frombuffer(out[:-1], np.uint8).reshape(32, 64, 4)
    np.testing.assert_array_equal(image[:, :32], image[:, 32:])
    assert image[:, :32, 3].sum() > 0


def test_screen_picks_answer_nothing(columns):
    name, stores = columns
    result = run(pick_py, 50, 50, **plot(zarr_points3d(LAYER), **CPU, stores=stores))
    assert result["layer_results"] == []


def test_array_form_and_unknown_keys(columns):
    name, stores = columns
    by_position = zarr_points3d(["p", None, 2.0, "Circle", name, "x", "y", "z", "codes"])
    assert svg(by_position, stores=stores) == svg(zarr_points3d({**LAYER, "colour_key": "x"}), stores=stores)


@pytest.mark.parametrize("params, message", [
    (None, "invalid type: null, expected struct ZarrPoint3dLayerParams"),
    (["", None, 1.0, "Circle", None, "x", "y", "z", None, None], "invalid length 10"),
    ({"point_radius": None}, "invalid type: null"),
])
def test_parameters_that_stop_the_call(params, message):
    assert message in failure(zarr_points3d(params))


@pytest.mark.parametrize("params, message", [
    ({"x_key": "nope"}, 'Failed to open Zarr array at "nope"'),
    ({"color_key": None}, 'Color key: ZarrPoint3dLayer "p" needs `color_key`, the path of the int64 array that '
                          'holds its colour codes, and none was given'),
    ({"x_key": "x32"}, "Zarr storage error during ZarrPoint3dLayer prepare: IncompatibleType("),
    ({"color_key": "codes32"}, "Zarr storage error during ZarrPoint3dLayer prepare: IncompatibleType("),
    ({"z_key": "short"}, 'layer 0 (ZarrPoint3dLayer, layer_id "p"): z_key "short" has 2 elements but x_key "x" has 3 elements'),
    ({"y_key": "short", "z_key": "short"}, 'layer 0 (ZarrPoint3dLayer, layer_id "p"): y_key "short" has 2 elements but x_key "x" has 3 elements'),
])
def test_data_failures_stop_the_call(columns, params, message):
    name, stores = columns
    assert message in failure(zarr_points3d({**LAYER, **params}), stores=stores)


def test_a_load_beyond_the_time_limit_makes_the_render_incomplete(columns, monkeypatch):
    name, stores = columns
    original = host.zarr_get

    async def slow(store, key):
        if key.startswith("z/"):
            await asyncio.sleep(30)
        return await original(store, key)

    monkeypatch.setattr(host, "zarr_get", slow)
    text, status = svg_with_status(zarr_points3d(LAYER), stores=stores, timeout=100, cache_enabled=False)
    assert status == 1


MEMO_SCRIPT = COUNTED_READS + r"""
name, root = sys.argv[1], sys.argv[2]
host.register_directory_store(name, root)

def render(layer_id, x_key="x", cache=True):
    stores = {name: {"store_type": "LocalStore", "store_params": {"path": root}}}
    layer = {"layer_type": "ZarrPoint3dLayer",
             "layer_params": {"layer_id": layer_id, "x_key": x_key, "y_key": "y", "z_key": "z",
                              "color_key": "codes"}}
    return len(render_counted([layer], stores, cache)[1])

print(render("a"), render("a"), render("b"), render("a", x_key="y"), render("a", cache=False))
"""


def test_memo_keys_hold_layer_id_and_column_path(columns):
    import os
    import subprocess
    import sys

    name, stores = columns
    root = stores[name]["store_params"]["path"]
    env = {**os.environ, "ZELTO_DERAD_WORKER_THREADS": "1"}
    out = subprocess.run([sys.executable, "-c", MEMO_SCRIPT, name, root], env=env, capture_output=True, text=True,
                         timeout=HANG_BOUND)
    assert out.returncode == 0, out.stderr
    # Four columns, metadata and one chunk each; nothing again for the same
    # layer; another layer id loads its own; a new x column is loaded.
    assert [int(n) for n in out.stdout.split()] == [8, 0, 8, 2, 8]
