"""The Zarr point layer through the module's entry functions: parameters,
store names, column loading through the host store module, not-ready data,
host failures, and output equal to the same plot made with an inline point
layer."""

import asyncio
import itertools
import json
import re
import threading
import time

import numpy as np
import pytest
import zarr

import zelto_derad.zarr as host
from zelto_derad._internal import pick_py, render_py
from conftest import HANG_BOUND, COUNTED_READS, CPU, WorkFailed, failure, plot, raster, run, svg, svg_with_status

_names = itertools.count()


def zarr_points(**params):
    return {"layer_type": "ZarrPointLayer", "layer_params": params}


def inline_points(**params):
    return {"layer_type": "PointLayer", "layer_params": params}


def numeric(dtype, values):
    return {"dtype": dtype, "values": [v.item() for v in values]}


def write_store(tmp_path, arrays, shards=None):
    """Writes each array (name -> numpy array) with zarr-python into a new
    directory, registers the directory under a fresh store name and returns
    the name and the `stores` map of a call."""
    name = f"zarr_point_{next(_names)}"
    root = tmp_path / name
    group = zarr.open_group(str(root), mode="w", zarr_format=3)
    for key, data in arrays.items():
        chunks = (max(1, (len(data) + 2) // 3),) if shards else (len(data) or 1,)
        kw = {"shards": (len(data) or 1,)} if shards else {}
        arr = group.create_array(key, shape=data.shape, dtype=data.dtype, chunks=chunks,
                                 config={"write_empty_chunks": True}, **kw)
        arr[...] = data
    host.register_directory_store(name, root)
    return name, {name: {"store_type": "LocalStore", "store_params": {"path": str(root)}}}


X = np.array([0.1, 0.5, 0.9, 0.3], np.float32)
Y = np.array([0.2, 0.8, 0.4, 0.6], np.float64)
CODES = np.array([0, 1, 2, (1 << 32) + 3], np.int64)
V = np.array([1.0, 5.0, 9.0, 3.0], np.float32)


@pytest.fixture
def columns(tmp_path):
    return write_store(tmp_path, {"x": X, "y": Y, "codes": CODES, "v": V,
                                  "codes32": CODES.astype(np.int32), "short": X[:3]})


# ---- output equal to an inline point layer --------------------------------------

def test_svg_equals_the_inline_point_layer(columns):
    name, stores = columns
    criteria = [{"criteria_mode": "Quantitative", "criteria_params": {"values_key": "v", "max": 8}}]
    selection = [["Quantitative", {"values_key": "v", "min": 2, "min_exclusive": True}]]
    zarr_layer = zarr_points(layer_id="pts", x_key="x", y_key="y", color_key="codes", point_radius=4.0,
                             point_opacity=0.75, point_shape_mode="Square", filtering_criteria=criteria,
                             selection_criteria=selection, background_fill_color=[10, 20, 30])
    inline = inline_points(
        layer_id="pts", position_x=numeric("Float32", X), position_y=numeric("Float64", Y),
        point_radius={"size_mode": "UniformSize", "size_params": 4.0},
        fill_opacity={"opacity_mode": "UniformOpacity", "opacity_params": 0.75}, point_shape_mode="Square",
        # A code of 2^32 + 3 keeps its low 32 bits.
        fill_color={"color_mode": "Categorical",
                    "color_params": {"codes": {"dtype": "Int32", "values": [0, 1, 2, 3]}, "colormap": "Category10"}},
        filtering_criteria=[{"criteria_mode": "Quantitative",
                             "criteria_params": {"values": numeric("Float32", V), "min": None, "max": 8}}],
        selection_criteria=[{"criteria_mode": "Quantitative",
                             "criteria_params": {"values": numeric("Float32", V), "min": 2, "max": None,
                                                 "min_exclusive": True}}],
        background_fill_color=[10, 20, 30])
    expected = svg(inline, stores=stores)
    assert svg(zarr_layer, stores=stores) == expected
    assert "<rect" in expected


def test_automatic_radius_and_opacity_match_the_inline_layer(tmp_path):
    # 500 points spanning the visible data range in a 1000 x 1000 plot: radius 5, opacity 1.
    n = 500
    rng = np.random.default_rng(3)
    x = rng.random(n).astype(np.float32)
    y = rng.random(n).astype(np.float32)
    x[0], x[1], y[0], y[1] = 0, 1, 0, 1
    name, stores = write_store(tmp_path, {"x": x, "y": y, "c": np.zeros(n, np.int64)})
    inline = inline_points(
        layer_id="a", position_x=numeric("Float32", x), position_y=numeric("Float32", y),
        point_radius={"size_mode": "UniformSize", "size_params": 5.0},
        fill_opacity={"opacity_mode": "UniformOpacity", "opacity_params": 1.0},
        fill_color={"color_mode": "Categorical",
                    "color_params": {"codes": {"dtype": "Int32", "values": [0] * n}, "colormap": "Category10"}})
    size = dict(width=1000, height=1000, stores=stores)
    assert svg(zarr_points(layer_id="a", x_key="x", y_key="y", color_key="c"), **size) == svg(inline, **size)


_THIN = 0.5 + np.linspace(0, 1e-6, 50)
_SPREAD = np.linspace(0, 1, 1000)


@pytest.mark.parametrize("x, y, opacity", [
    # Points on one line or a single point cover next to no area: each side
    # of their extent counts at least one pixel, which leaves them opaque.
    (np.linspace(0, 1, 50), np.full(50, 0.5), 1.0),
    (np.full(50, 0.5), np.linspace(0, 1, 50), 1.0),
    (np.linspace(0, 1, 50), _THIN, 1.0),
    (_THIN, np.linspace(0, 1, 50), 1.0),
    ([0.5], [0.5], 1.0),
    # Two points a hair apart share one pixel, as two points in one place do.
    ([0.5, 0.5 + 1e-7], [0.5, 0.5], 0.5),
    ([0.5, 0.5], [0.5, 0.5], 0.5),
    # Rows with a coordinate that is not a number are never drawn and do not
    # count: one point among them is as opaque as alone (nor do the finite
    # coordinates of those rows span the extent).
    ([0.5] + [np.nan] * 1000, [0.5] + [np.nan] * 1000, 1.0),
    (np.r_[0.5, np.full(1000, np.nan)], np.r_[0.5, _SPREAD], 1.0),
    (np.r_[0.5, _SPREAD], np.r_[0.5, np.full(1000, np.nan)], 1.0),
    # Points that cover an area keep their opacity: 0.1 x 0.5 of 256 x 256
    # pixels for 2000 points.
    (np.linspace(0, 0.1, 2000), np.linspace(0, 0.5, 2000)[::-1], 0.8192002177238464),
])
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_automatic_opacity_of_points_without_an_area(tmp_path, x, y, opacity, dtype):
    x = np.asarray(x, dtype)
    y = np.asarray(y, dtype)
    n = len(x)
    _, stores = write_store(tmp_path, {"x": x, "y": y, "c": np.zeros(n, np.int64)})
    doc = svg(zarr_points(layer_id="p", x_key="x", y_key="y", color_key="c"), width=256, height=256, stores=stores)
    # A fill opacity of 1 is left out of the SVG; a point with a NaN
    # coordinate is left out altogether.
    circles = re.findall(r"<circle [^>]*>", doc)
    drawn = int(np.count_nonzero(np.isfinite(x) & np.isfinite(y)))
    assert [float((re.findall(r'fill-opacity="([^"]*)"', c) or [1])[0]) for c in circles] == [opacity] * drawn


_UNIFORM = np.random.default_rng(7).random((2, 10000))
_FEW = np.random.default_rng(8).random((2, 150))


@pytest.mark.parametrize("points, extra", [
    # 10,000 points (radius 2, opacity 0.4) and 150 (radius 3.26, opacity 1).
    (_UNIFORM, [(np.inf, 0.5)]),
    (_UNIFORM, [(np.inf, np.inf)]),
    (_UNIFORM, [(0.5, -np.inf), (np.nan, 0.5), (-np.inf, 1e30)]),
    (_FEW, [(np.inf, 0.5)]),
    (_FEW, [(np.inf, 0.5)] * 200 + [(0.5, np.nan)] * 200),
    # A 64-bit value beyond the f32 range is drawn as infinite: not drawn.
    (_FEW, [(1e39, 0.5)]),
])
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("road", [{}, {"compute_backend": "Gpu"}])
def test_rows_not_drawn_leave_the_automatic_radius_and_opacity(tmp_path, points, extra, dtype, road):
    # Rows with an infinite or undefined coordinate are not drawn; the radius
    # and opacity of the other points are those they have without them.
    def styles(x, y):
        _, stores = write_store(tmp_path, {"x": x, "y": y, "c": np.zeros(len(x), np.int64)})
        params = plot(zarr_points(layer_id="p", x_key="x", y_key="y", color_key="c"), width=300, height=200,
                      format="Vector", stores=stores, **dict(CPU, **road))
        doc = run(render_py, **params)[:-1].decode()
        return [(re.search(r' r="([^"]*)"', c)[1], (re.findall(r'fill-opacity="([^"]*)"', c) or ["1"])[0])
                for c in re.findall(r"<circle [^>]*>", doc)]

    x, y = points.astype(dtype)
    alone = styles(x, y)
    assert len(alone) == len(x)
    with np.errstate(over="ignore"):
        ex, ey = np.array(extra, dtype).T
    assert styles(np.r_[x, ex], np.r_[y, ey]) == alone


def test_pick_goes_to_the_inner_layer(columns):
    name, stores = columns
    layer = zarr_points(layer_id="p", x_key="x", y_key="y", color_key="codes", point_radius=3, point_opacity=1)
    result = run(pick_py, 50, 80, **plot(layer, **CPU, stores=stores))
    assert [(r["layer_id"], r["info"]) for r in result["layer_results"]] == [
        ("p", {"index": "1", "x": "0.5", "y": "0.8"})]


# ---- parameters, registration and store names -------------------------------------

@pytest.mark.parametrize("params, message", [
    (None, "invalid type: null, expected struct ZarrPointLayerParams"),
    ("abc", 'invalid type: string "abc", expected struct ZarrPointLayerParams'),
    (["", None, "Data", "Data", "Pixels", "Pixels", "Circle", None, 2.0, 0.5, "s", "x", "y", "c", [], [], None, None,
      None], "invalid length 19, expected fewer elements in array"),
    ({"point_radius_unit_mode_x": "Data", "data_unit_mode_x": "Pixels"},
     "point_radius_unit_mode cannot be 'data' when data_unit_mode is 'pixels'"),
    ({"point_radius_unit_mode_y": "Data", "data_unit_mode_y": "Pixels"},
     "point_radius_unit_mode cannot be 'data' when data_unit_mode is 'pixels'"),
    ({"background_fill_color": [256, 0, 0]}, "256"),
    ({"model_matrix": [1, 0, 0]}, "expected an array of length 16"),
])
def test_parameters_that_stop_the_call(params, message):
    # No stores at all: reading and the unit check come before store names.
    assert message in failure({"layer_type": "ZarrPointLayer", "layer_params": params})


def test_names_are_case_sensitive():
    assert failure({"layer_type": "zarrPointLayer", "layer_params": {}}).endswith(
        "Unknown layer type: zarrPointLayer")


def test_object_and_array_forms_and_unknown_keys(columns):
    name, stores = columns
    by_key = zarr_points(layer_id="k", x_key="x", y_key="y", color_key="codes", point_radius=2.0,
                         point_opacity=0.5, colour_key="ignored")
    by_position = {"layer_type": "ZarrPointLayer",
                   "layer_params": ["k", None, "Data", "Data", "Pixels", "Pixels", "Circle", None, 2.0, 0.5,
                                    name, "x", "y", "codes", [], [], None, None]}
    assert svg(by_key, stores=stores) == svg(by_position, stores=stores)


def _store(name):
    return {name: {"store_type": "MemoryStore", "store_params": {"message": name}}}


@pytest.mark.parametrize("kw, store_name, message", [
    ({}, None, "A Zarr layer requires a `store_name` present in the top-level `stores` map, "
               "but no `stores` were provided."),
    ({"stores": {}}, None, "A Zarr layer requires a `store_name`, but the top-level `stores` map is empty."),
    ({"stores": {**_store("a"), **_store("b")}}, None,
     "A Zarr layer must specify a `store_name` when multiple stores are defined in the top-level `stores` map."),
    ({"stores": _store("a")}, "b",
     'Zarr layer store_name "b" is not present in the top-level `stores` map (available store names: ["a"]).'),
    ({"stores": {}}, "b",
     'Zarr layer store_name "b" is not present in the top-level `stores` map (available store names: []).'),
])
def test_store_name_resolution_messages(kw, store_name, message):
    layer = zarr_points(store_name=store_name, x_key="x", y_key="y", color_key="c")
    assert failure(layer, **kw).endswith(message)


def test_named_store_without_a_stores_map_is_used_as_given(columns):
    name, stores = columns
    layer = zarr_points(store_name=name, x_key="x", y_key="y", color_key="codes", point_radius=1, point_opacity=1)
    assert svg(layer) == svg(layer, stores=stores)


# ---- failures of the data -------------------------------------------------------

@pytest.mark.parametrize("params, message", [
    ({"x_key": "nope"}, 'Failed to open Zarr array at "nope"'),
    ({"color_key": None}, 'Color key: ZarrPointLayer "pts" needs `color_key`, the path of the int64 array that '
                          'holds its colour codes, and none was given'),
    ({"color_key": "codes32"}, "Zarr storage error during ZarrPointLayer prepare: IncompatibleType("),
    ({"y_key": "short"}, 'layer 0 (ZarrPointLayer, layer_id "pts"): y_key "short" has 3 elements but x_key "x" has 4 elements'),
    ({"filtering_criteria": [["Categorical", {"codes_key": "short", "included_codes": [1]}]]},
     'filtering_criteria[0].codes_key "short" has 3 elements but x_key "x" has 4 elements'),
    ({"selection_criteria": [["Quantitative", {"values_key": "missing_values"}]]},
     'Failed to open Zarr array at "missing_values"'),
])
def test_data_failures_stop_the_call_with_a_clear_message(columns, params, message):
    name, stores = columns
    layer = zarr_points(**{"layer_id": "pts", "x_key": "x", "y_key": "y", "color_key": "codes", **params})
    assert message in failure(layer, stores=stores)


# ---- the host store module --------------------------------------------------------

@pytest.fixture
def sharded(tmp_path):
    return write_store(tmp_path, {"x": X, "y": Y.astype(np.float32), "codes": CODES}, shards=True)


SHARDED_LAYER = zarr_points(layer_id="s", x_key="x", y_key="y", color_key="codes", point_radius=2.0,
                            point_opacity=1.0)


def test_ranges_not_ready_make_the_render_incomplete(sharded, monkeypatch):
    name, stores = sharded
    assert "<circle" in svg(SHARDED_LAYER, stores=stores, wait_for_store_gets=False)
    monkeypatch.setattr(host, "zarr_get_range_from_offset_status", lambda *a: host.PENDING)
    monkeypatch.setattr(host, "zarr_get_range_from_end_status", lambda *a: host.PENDING)
    text, status = svg_with_status(SHARDED_LAYER, stores=stores, wait_for_store_gets=False, cache_enabled=False)
    assert status == 1
    assert "<circle" not in text
    # Waiting for the store reads ignores readiness.
    text, status = svg_with_status(SHARDED_LAYER, stores=stores, wait_for_store_gets=True, cache_enabled=False)
    assert status == 0 and "<circle" in text


@pytest.mark.parametrize("fixture, asked, status", [
    ("columns", set(), 0),
    ("sharded", {"zarr_get_range_from_end_status"}, 1),
])
def test_only_range_reads_ask_for_readiness(request, monkeypatch, fixture, asked, status):
    # Every readiness question answers pending: whole-key reads never ask and
    # are waited for, range reads ask and are not waited for.
    name, stores = request.getfixturevalue(fixture)
    questions = []

    def pending(fn_name):
        def answer(*args):
            questions.append(fn_name)
            return host.PENDING

        return answer

    for fn_name in ("zarr_get_status", "zarr_get_range_from_offset_status", "zarr_get_range_from_end_status"):
        monkeypatch.setattr(host, fn_name, pending(fn_name))
    text, got = svg_with_status(SHARDED_LAYER, stores=stores, wait_for_store_gets=False, cache_enabled=False)
    assert got == status and set(questions) == asked
    assert ("<circle" in text) == (status == 0)


def test_a_load_beyond_the_time_limit_makes_the_render_incomplete(columns, monkeypatch):
    name, stores = columns
    original = host.zarr_get

    async def slow(store, key):
        if key.startswith("y/"):
            await asyncio.sleep(30)
        return await original(store, key)

    monkeypatch.setattr(host, "zarr_get", slow)
    layer = zarr_points(x_key="x", y_key="y", color_key="codes", point_radius=1, point_opacity=1)
    text, status = svg_with_status(layer, stores=stores, timeout=100, cache_enabled=False)
    assert status == 1 and "<circle" not in text


def test_a_raising_host_coroutine_fails_the_call(columns, monkeypatch):
    name, stores = columns

    async def broken(store, key):
        raise RuntimeError("the host store broke")

    monkeypatch.setattr(host, "zarr_get", broken)
    message = failure(zarr_points(x_key="x", y_key="y", color_key="codes"), stores=stores, cache_enabled=False)
    assert "Failed to await future" in message
    assert "the host store broke" in message


def test_a_host_answer_that_is_not_bytes_fails_the_call(columns, monkeypatch):
    name, stores = columns

    async def text(store, key):
        return "not bytes"

    monkeypatch.setattr(host, "zarr_get", text)
    message = failure(zarr_points(x_key="x", y_key="y", color_key="codes"), stores=stores, cache_enabled=False)
    assert "Failed to extract bytes from Python object" in message


class _ClaimsHugeLength:
    """A sequence that says it holds 2**40 items."""

    def __len__(self):
        return 1 << 40

    def __getitem__(self, i):
        if i >= 1 << 40:
            raise IndexError(i)
        return 0


class _RaisesWhenRead:
    def __len__(self):
        return 3

    def __getitem__(self, i):
        raise MemoryError("no room on the host")


@pytest.mark.parametrize("timeout", [None, 1000])
@pytest.mark.parametrize("fixture, host_fn, answer, message", [
    ("columns", "zarr_get", _ClaimsHugeLength,
     'Failed to extract bytes from Python object: MemoryError: no room for the 1099511627776 bytes of the answer '
     'to the read of "x/c/0" from store "{name}"'),
    ("sharded", "zarr_get_range_from_end", _ClaimsHugeLength, 'the answer to the read of "x/c/0" from store "{name}"'),
    ("sharded", "zarr_get_range_from_offset", _ClaimsHugeLength,
     'the answer to the read of "x/c/0" from store "{name}"'),
    ("columns", "zarr_get", _RaisesWhenRead,
     'Failed to extract bytes from Python object: MemoryError: no room on the host (the answer to the read of '
     '"x/c/0" from store "{name}")'),
])
def test_a_host_answer_that_cannot_be_taken_fails_the_call_naming_its_key(request, monkeypatch, fixture, host_fn,
                                                                         answer, message, timeout):
    name, stores = request.getfixturevalue(fixture)
    original = getattr(host, host_fn)

    async def odd(store, key, *args):
        value = await original(store, key, *args)
        return answer() if key.startswith("x/c") else value

    monkeypatch.setattr(host, host_fn, odd)
    layer = zarr_points(x_key="x", y_key="y", color_key="codes")

    async def go():
        # The limit only bounds a hang: the read must fail, not stay pending.
        return await asyncio.wait_for(render_py(**plot(layer, format="Vector", **CPU, stores=stores, timeout=timeout,
                                                       cache_enabled=False)), 30)

    # Every one of these answers fails for want of memory: the call fails
    # with MemoryError, naming the read.
    with pytest.raises(MemoryError) as e:
        asyncio.run(go())
    assert message.format(name=name) in str(e.value)


def test_a_slow_readiness_answer_is_not_asked_again_after_the_time_limit(sharded, monkeypatch):
    # The readiness questions answer only when released, after the call ended
    # at its limit: the call waits for none of them, and no question starts
    # once the limit passed, nor when the held answers come back.
    name, stores = sharded
    release, lock = threading.Event(), threading.Lock()
    events = {"started": 0, "answered": 0, "started_after_the_call": 0}
    call_ended = False

    def slow_status(*args):
        with lock:
            events["started"] += 1
            events["started_after_the_call"] += call_ended
        release.wait(120)
        with lock:
            events["answered"] += 1
        return host.READY

    monkeypatch.setattr(host, "zarr_get_range_from_offset_status", slow_status)
    monkeypatch.setattr(host, "zarr_get_range_from_end_status", slow_status)
    try:
        text, status = svg_with_status(SHARDED_LAYER, stores=stores, wait_for_store_gets=False, timeout=3000,
                                       cache_enabled=False)
        with lock:
            call_ended = True
            at_the_end = dict(events)
    finally:
        release.set()
    assert status == 1
    # One question per column, asked side by side before the limit; the call
    # ended while every one of them was still held.
    assert at_the_end == {"started": 3, "answered": 0, "started_after_the_call": 0}, at_the_end
    deadline = time.monotonic() + 60
    while events["answered"] < 3 and time.monotonic() < deadline:
        time.sleep(0.01)
    time.sleep(0.2)  # room for a question asked again on an answer (a fault) to start
    assert events == {"started": 3, "answered": 3, "started_after_the_call": 0}, events


def test_arguments_of_the_host_calls(sharded, monkeypatch):
    name, stores = sharded
    calls = []

    def recording(fn_name):
        original = getattr(host, fn_name)

        def wrapper(*args):
            calls.append((fn_name, args))
            return original(*args)

        return wrapper

    for fn_name in ("zarr_get", "zarr_get_status", "zarr_get_range_from_offset", "zarr_get_range_from_offset_status",
                    "zarr_get_range_from_end", "zarr_get_range_from_end_status"):
        monkeypatch.setattr(host, fn_name, recording(fn_name))
    text, status = svg_with_status(SHARDED_LAYER, stores=stores, wait_for_store_gets=False, cache_enabled=False)
    assert status == 0 and text.count("<circle") == 4

    by_fn = {}
    for fn_name, args in calls:
        by_fn.setdefault(fn_name, []).append(args)
    # Whole values: (store name, key); the metadata of each column is read whole.
    assert {("x/zarr.json",), ("y/zarr.json",), ("codes/zarr.json",)} <= {args[1:] for args in by_fn["zarr_get"]}
    assert all(args[0] == name and isinstance(args[1], str) for args in by_fn["zarr_get"])
    # The shard index at the end of each shard: (store name, key, suffix length).
    for args in by_fn["zarr_get_range_from_end"]:
        assert args[0] == name and args[1].startswith(("x/c", "y/c", "codes/c")) and args[2] > 0
    # Inner chunks: (store name, key, offset, length).
    for args in by_fn["zarr_get_range_from_offset"]:
        assert args[0] == name and isinstance(args[2], int) and args[3] > 0
    # Without waiting, every range read asks for readiness first with the same
    # arguments (the columns' reads interleave in any order).
    assert sorted(by_fn["zarr_get_range_from_end_status"]) == sorted(by_fn["zarr_get_range_from_end"])
    assert sorted(by_fn["zarr_get_range_from_offset_status"]) == sorted(by_fn["zarr_get_range_from_offset"])
    assert len(by_fn["zarr_get_range_from_offset"]) >= 3


# ---- raster output and memo ---------------------------------------------------------

def test_raster_equals_the_inline_point_layer(columns):
    name, stores = columns
    # Four points in a 32 x 32 plot: the automatic radius is its lower bound 2
    # and the automatic opacity 1; the extent is reduced on the device.
    zarr_layer = zarr_points(layer_id="r", x_key="x", y_key="y", color_key="codes")
    inline = inline_points(
        layer_id="r", position_x=numeric("Float32", X), position_y=numeric("Float64", Y),
        point_radius={"size_mode": "UniformSize", "size_params": 2.0},
        fill_opacity={"opacity_mode": "UniformOpacity", "opacity_params": 1.0},
        fill_color={"color_mode": "Categorical",
                    "color_params": {"codes": {"dtype": "Int32", "values": [0, 1, 2, 3]}, "colormap": "Category10"}})

    async def both():
        a = await render_py(**plot(zarr_layer, width=32, height=32, stores=stores))
        b = await render_py(**plot(inline, width=32, height=32, stores=stores))
        return a, b

    a, b = asyncio.run(both())
    assert len(a) == 32 * 32 * 4 + 1 and a[-1] == 0
    assert a == b
    assert any(a[3:-1:4])


def test_raster_of_one_point_among_rows_never_drawn(tmp_path):
    # One point and 1000 rows without coordinates, the extent reduced on the
    # device: the point is drawn opaque, as it is alone.
    x = np.r_[0.5, np.full(1000, np.nan)].astype(np.float32)
    _, stores = write_store(tmp_path, {"x": x, "y": x, "c": np.zeros(len(x), np.int64)})
    layer = zarr_points(layer_id="r", x_key="x", y_key="y", color_key="c", point_shape_mode="Square")
    alpha = raster(layer, stores=stores)[..., 3]
    assert alpha.max() == 255 and set(np.unique(alpha)) == {0, 255}


MEMO_SCRIPT = COUNTED_READS + r"""
name, root, other = sys.argv[1], sys.argv[2], sys.argv[3]
host.register_directory_store(name, root)

def render(path, cache=True):
    stores = {name: {"store_type": "LocalStore", "store_params": {"path": path}}}
    layer = {"layer_type": "ZarrPointLayer",
             "layer_params": {"x_key": "x", "y_key": "y", "color_key": "codes",
                              "filtering_criteria": [["Quantitative", {"values_key": "v"}]]}}
    out, keys = render_counted([layer], stores, cache)
    return out, len(keys)

first, n1 = render(root)
again, n2 = render(root)
moved, n3 = render(other)
off, n4 = render(root, cache=False)
print(n1, n2, n3, n4, first == again == moved == off)
"""


def test_memo_reads_each_column_once_per_store_location(columns, tmp_path):
    import os
    import subprocess
    import sys

    name, stores = columns
    root = stores[name]["store_params"]["path"]
    env = {**os.environ, "ZELTO_DERAD_WORKER_THREADS": "1"}
    out = subprocess.run([sys.executable, "-c", MEMO_SCRIPT, name, root, root + "/."], env=env,
                         capture_output=True, text=True, timeout=HANG_BOUND)
    assert out.returncode == 0, out.stderr
    n1, n2, n3, n4, same = out.stdout.split()
    # x, y, codes and v: metadata and one chunk each.
    assert int(n1) == 8
    # The same store at the same location: nothing is read again.
    assert int(n2) == 0
    # The same name at another location, and the cache switched off: read again.
    assert int(n3) == 8 and int(n4) == 8
    assert same == "True"


def _huge_array_metadata(shape, chunk):
    return {"zarr_format": 3, "node_type": "array", "shape": shape, "data_type": "float32",
            "chunk_grid": {"name": "regular", "configuration": {"chunk_shape": chunk}},
            "chunk_key_encoding": {"name": "default", "configuration": {"separator": "/"}},
            "fill_value": 0.0, "codecs": [{"name": "bytes", "configuration": {"endian": "little"}}]}


@pytest.mark.parametrize("shape", [[2**30], [2**62]])
def test_a_column_whose_metadata_claims_a_huge_shape_fails_before_reading(shape):
    # Only the metadata exists: reading it whole would mean filling gigabytes.
    import json
    name = f"zarr_point_{next(_names)}"
    meta = json.dumps(_huge_array_metadata(shape, [2**20])).encode()
    host.register_memory_store(name, {"huge/zarr.json": meta, "small/zarr.json":
                                      json.dumps(_huge_array_metadata([4], [4])).encode()})
    layer = zarr_points(store_name=name, x_key="huge", y_key="small", color_key="codes")
    message = failure(layer, cache_enabled=False)
    assert 'Zarr array "/huge" of shape ' + str(shape) + " is too large to read" in message


def _deep_text(document, depth=100_000):
    """The JSON text of `document` with the string "@deep" replaced by `depth`
    nested lists (more than the json module can write)."""
    return json.dumps(document).replace('"@deep"', "[" * depth + "]" * depth).encode()


_V2_ARRAY = {"zarr_format": 2, "shape": [4], "chunks": [4], "dtype": "<f4", "compressor": None,
             "fill_value": 0.0, "order": "C", "filters": None}
_OME_LAYER = {"layer_type": "OmeZarrBitmapMultiscaleLayer",
              "layer_params": {"layer_id": "ms", "channel_settings": [{"c_index": 0, "window": [0, 1],
                                                                       "color": [1, 0, 0]}]}}


@pytest.mark.parametrize("entries, layer, key", [
    ({"x/zarr.json": _deep_text(dict(_huge_array_metadata([4], [4]), attributes={"a": "@deep"}))}, None,
     "x/zarr.json"),
    ({"x/.zarray": json.dumps(_V2_ARRAY).encode(), "x/.zattrs": _deep_text({"a": "@deep"})}, None, "x/.zattrs"),
    ({"x/.zarray": _deep_text(dict(_V2_ARRAY, filters="@deep"))}, None, "x/.zarray"),
    ({"zarr.json": _deep_text({"zarr_format": 3, "node_type": "group", "attributes": {"ome": "@deep"}})},
     _OME_LAYER, "zarr.json"),
], ids=["v3_attributes", "v2_attributes", "v2_metadata", "ome_group"])
def test_deeply_nested_metadata_fails_naming_its_key(entries, layer, key):
    name = f"zarr_point_{next(_names)}"
    entries = dict(entries, **{"y/zarr.json": json.dumps(_huge_array_metadata([4], [4])).encode()})
    host.register_memory_store(name, entries)
    if layer is None:
        layer = zarr_points(store_name=name, x_key="x", y_key="y")
    else:
        layer = {**layer, "layer_params": {**layer["layer_params"], "store_name": name}}
    message = failure(layer, cache_enabled=False)
    assert f'"{key}" is nested too deeply (more than 512 levels)' in message
