"""The Zarr bar plot and histogram layers through the module's entry
functions: output equal to the inline layers they wrap, counts equal to
numpy's, picks, extents and brushes, time limits, stores that are not ready
or fail, the memo, and the bounds on bin counts."""

import asyncio
import collections
import itertools
import json
import logging
import os
import pathlib
import re
import subprocess
import sys
import time

import numpy as np
import pytest
import zarr

import zelto_derad.zarr as host
from zelto_derad._internal import brush_py, extent_py, pick_py, render_py
from conftest import (HANG_BOUND, COUNTED_READS, CPU, ROADS, CountingStore, camera, failure, plot, raster, run, svg,
                      svg_with_status)

_names = itertools.count()


@pytest.fixture(autouse=True)
def _info_records_on(caplog):
    # Info records on: the records these calls make are forwarded to Python
    # (from the worker threads that make them), not dropped at the level test.
    caplog.set_level(logging.INFO)


def same_raster(a, b, width=64, height=48, **kw):
    """The RGBA pixels of two plots of one layer each, which must be equal."""
    first = raster(a, width=width, height=height, **kw)
    assert np.array_equal(first, raster(b, width=width, height=height, **kw))
    return first


def pixels_of(image, rgb):
    """How many pixels of a raster have the colour."""
    return (image[:, :, :3] == rgb).all(axis=2).sum()


# A camera showing [0, 20] x [0, 4] of the data: every bin of VALUES.
CAMERA = {"camera_view": [0.05, 0, 0, 0, 0, 0.25, 0, 0, 0, 0, 1, 0, -0.95, -0.75, 0, 1],
          "aspect_ratio_mode": "Ignore"}


def extents(*layers, **kw):
    result = run(extent_py, **plot(*layers, **CPU, **kw))
    return [(r["layer_id"], r["x"], r["y"]) for r in result["layer_results"]]


def brush(mode, xs, ys, *layers, **kw):
    params = {"screen_vertices": [{"x": x, "y": y} for x, y in zip(xs, ys)], "brush_units_mode_x": "Pixels",
              "brush_units_mode_y": "Pixels", "brush_mode": mode}
    result = run(brush_py, params, **plot(*layers, **CPU, **kw))
    return [(r["layer_id"], r["info"], r["element_info"]) for r in result["layer_results"]]


def layer(layer_type, **params):
    return {"layer_type": layer_type, "layer_params": params}


def write_store(tmp_path, arrays, zarr_format=3, sharded=()):
    """Writes each array (name -> numpy array) with zarr-python into a new
    directory in chunks of two elements (the arrays named in `sharded` in one
    shard of such chunks), registers the directory under a fresh store name
    and returns the `stores` map of a call."""
    name = f"zarr_chart_{next(_names)}"
    root = tmp_path / name
    group = zarr.open_group(str(root), mode="w", zarr_format=zarr_format)
    for key, data in arrays.items():
        dtype = str if data.dtype.kind == "U" else data.dtype
        kw = {"shards": (2 * ((len(data) + 1) // 2),)} if key in sharded else {}
        arr = group.create_array(key, shape=data.shape, dtype=dtype, chunks=(2,),
                                 config={"write_empty_chunks": True}, **kw)
        arr[...] = data
    host.register_directory_store(name, root)
    return {name: {"store_type": "LocalStore", "store_params": {"path": str(root)}}}


IDS = np.array(["alpha", "b", "ccc"])
QUANT = np.array([3, 7, (1 << 24) + 1], np.int64)
# Whole values and values in the middle of the unit bins of [0, 20].
VALUES = np.array([0, 20, 0.5, 0.5, 3.5, 7.5, 7.5, 7.5, 12.5, 19.5, 2.5], np.float32)
CODES = np.array([1, 1, 1, 0, 1, 1, 1, 1, 1, 0, 1], np.int64)
WEIGHT = np.array([5, 9, 1, 1, 2, 8, 9, 1, 7, 3, 4], np.float64)
STORE_LAYOUTS = [pytest.param((3, ()), id="format3"), pytest.param((2, ()), id="format2"),
                 pytest.param((3, ("ids", "q", "v", "codes")), id="sharded")]


@pytest.fixture(params=STORE_LAYOUTS)
def stores(request, tmp_path):
    zarr_format, sharded = request.param
    arrays = {"ids": IDS, "q": QUANT, "v": VALUES, "codes": CODES, "w": WEIGHT, "q32": QUANT.astype(np.int32),
              "w3": WEIGHT[:3]}
    return write_store(tmp_path, arrays, zarr_format, sharded)


def tmp_root(stores):
    """The directory of the one store of a `stores` map."""
    return pathlib.Path(next(iter(stores.values()))["store_params"]["path"])


@pytest.fixture
def store3(tmp_path):
    return write_store(tmp_path, {"ids": IDS, "q": QUANT, "v": VALUES, "codes": CODES, "w": WEIGHT})


# ---- bar plot ------------------------------------------------------------------------

def zarr_bars(**params):
    return layer("ZarrBarPlotLayer", **{"layer_id": "bars", "identifier_key": "ids", "quantity_key": "q", **params})


def inline_bars(**params):
    # int64 quantities arrive as their nearest f32: 2^24 + 1 becomes 2^24.
    return layer("BarPlotLayer", **{"layer_id": "bars_bar_plot_sublayer", "data_unit_mode_for_identifier_dim": "Pixels",
                                    "data_unit_mode_for_quantity_dim": "Data", "orientation": "Vertical",
                                    "identifier": list(IDS), "quantity": [3.0, 7.0, float(1 << 24)], **params})


RED = {"color_mode": "UniformRgb", "color_params": [200, 0, 0]}


@pytest.mark.parametrize("params", [{}, {"orientation": "Horizontal", "fill_color": RED,
                                         "bounds": {"margin_left": 5, "margin_bottom": 3}}])
def test_bar_plot_svg_equals_the_inline_bar_plot(stores, params):
    expected = svg(inline_bars(**params), stores=stores)
    assert svg(zarr_bars(**params), stores=stores) == expected
    assert expected.count("<rect fill=") == 3


def test_bar_plot_picks_through_its_inner_layer(store3):
    result = run(pick_py, 50, 50, **plot(zarr_bars(), **CPU, stores=store3))
    assert [(r["layer_id"], r["info"]) for r in result["layer_results"]] == [
        ("bars_bar_plot_sublayer", {"index": "1", "identifier": "b", "quantity": "7"})]
    # Outside the plot area (no data coordinate) there is no answer, and no extent or brush.
    assert run(pick_py, 150, 50, **plot(zarr_bars(), **CPU, stores=store3))["layer_results"] == []
    assert extents(zarr_bars(), stores=store3) == []
    assert brush("RangeX", [10, 60], [0, 0], zarr_bars(), stores=store3) == []


@pytest.mark.parametrize("params, message", [
    # A column of another type names the layer and the type it must hold.
    ({"quantity_key": "q32"}, 'Zarr storage error during ZarrBarPlotLayer prepare: the column "q32" (quantity_key) '
                              "must hold int64 integers: IncompatibleType(incompatible element type: the array "
                              "holds int32"),
    ({"quantity_key": "w3"}, 'Zarr storage error during ZarrBarPlotLayer prepare: the column "w3" (quantity_key) '
                             "must hold int64 integers: IncompatibleType(incompatible element type: the array holds "
                             "float64"),
    ({"identifier_key": "q"}, 'Zarr storage error during ZarrBarPlotLayer prepare: the column "q" (identifier_key) '
                              "must hold strings: IncompatibleType("),
    ({"identifier_key": "missing"}, 'Failed to open Zarr array at "missing"'),
])
def test_bar_plot_data_failures(stores, params, message):
    assert message in failure(zarr_bars(**params), stores=stores)


def test_columns_with_non_finite_attributes_as_zarr_python_writes_them(stores):
    # zarr-python writes NaN and infinities as the bare tokens NaN, Infinity
    # and -Infinity (in zarr.json or .zattrs) and reads them back.
    root = tmp_root(stores)
    for key in ("ids", "q"):
        zarr.open_array(str(root / key), mode="r+").attrs.update(
            {"nan": float("nan"), "inf": float("inf"), "window": [float("-inf"), 1.0]})
        written = "".join(p.read_text() for p in (root / key).glob("*") if p.name in ("zarr.json", ".zattrs"))
        assert "NaN" in written and "-Infinity" in written
    assert svg(zarr_bars(), stores=stores) == svg(inline_bars(), stores=stores)


def test_columns_with_lone_surrogates_in_attributes_as_zarr_python_writes_them(stores):
    # Python's json module writes a lone surrogate of a str as its \u escape,
    # and zarr-python reads it back; the columns draw as without them.
    root = tmp_root(stores)
    attributes = {"note": "bad \ud800 half", "mark": "\udfff", "tail \ud83d": ["tail \ud83d"]}
    for key in ("ids", "q"):
        zarr.open_array(str(root / key), mode="r+").attrs.update(attributes)
        assert dict(zarr.open_array(str(root / key), mode="r").attrs) == attributes
        written = "".join(p.read_text() for p in (root / key).glob("*") if p.name in ("zarr.json", ".zattrs"))
        assert "\\ud800" in written and "\\udfff" in written and "\\ud83d" in written
    assert svg(zarr_bars(), stores=stores) == svg(inline_bars(), stores=stores)


@pytest.mark.parametrize("key, shape", [("q", [2**28 + 1]), ("q", [2**62]), ("ids", [2**40])])
def test_bar_plot_column_whose_metadata_claims_a_huge_shape_fails_before_reading(tmp_path, key, shape):
    # Only three elements are stored: reading the claimed shape whole would mean filling gigabytes.
    stores = write_store(tmp_path, {"ids": IDS, "q": QUANT})
    path = tmp_path / next(iter(stores)) / key / "zarr.json"
    meta = json.loads(path.read_text())
    path.write_text(json.dumps({**meta, "shape": shape}))
    message = failure(zarr_bars(), stores=stores, cache_enabled=False)
    assert f'Zarr array "/{key}" of shape {shape} is too large to read' in message


# Columns whose zarr.json claims another length than their neighbours hold:
# far more elements (their chunks past the stored ones absent), or one fewer.
# The lengths are compared both ways from the metadata, before any chunk of
# any column is read, and the message names both columns.
CLAIMED = 99_999_500
CLAIMS = {"long": CLAIMED, "long_ids": CLAIMED, "long_codes": CLAIMED, "short": 1499, "short_ids": 1499,
          "short_codes": 1499}
EQUAL = "; every column of the layer must have the same number of elements"


def criteria(mode, key):
    return [[mode, {"codes_key" if mode == "Categorical" else "values_key": key,
                    **({"included_codes": [1]} if mode == "Categorical" else {})}]]


@pytest.mark.parametrize("layer_type, params, message", [
    ("ZarrPointLayer", {"x_key": "a", "y_key": "long", "color_key": "codes"},
     f'y_key "long" has {CLAIMED} elements but x_key "a" has 1500 elements'),
    ("ZarrPointLayer", {"x_key": "long", "y_key": "a", "color_key": "codes"},
     f'y_key "a" has 1500 elements but x_key "long" has {CLAIMED} elements'),
    ("ZarrPointLayer", {"x_key": "a", "y_key": "a", "color_key": "short_codes"},
     'color_key "short_codes" has 1499 elements but x_key "a" has 1500 elements'),
    ("ZarrPointLayer", {"x_key": "a", "y_key": "a", "color_key": "long_codes"},
     f'color_key "long_codes" has {CLAIMED} elements but x_key "a" has 1500 elements'),
    ("ZarrPointLayer", {"x_key": "a", "y_key": "a", "color_key": "codes",
                        "filtering_criteria": criteria("Quantitative", "long")},
     f'filtering_criteria[0].values_key "long" has {CLAIMED} elements but x_key "a" has 1500 elements'),
    ("ZarrPointLayer", {"x_key": "a", "y_key": "a", "color_key": "codes",
                        "selection_criteria": criteria("Categorical", "short_codes")},
     'selection_criteria[0].codes_key "short_codes" has 1499 elements but x_key "a" has 1500 elements'),
    ("ZarrPoint3dLayer", {"x_key": "a", "y_key": "a", "z_key": "long", "color_key": "codes"},
     f'z_key "long" has {CLAIMED} elements but x_key "a" has 1500 elements'),
    ("ZarrPoint3dLayer", {"x_key": "a", "y_key": "a", "z_key": "a", "color_key": "short_codes"},
     'color_key "short_codes" has 1499 elements but x_key "a" has 1500 elements'),
    ("ZarrBarPlotLayer", {"identifier_key": "long_ids", "quantity_key": "codes"},
     f'quantity_key "codes" has 1500 elements but identifier_key "long_ids" has {CLAIMED} elements'),
    ("ZarrBarPlotLayer", {"identifier_key": "ids", "quantity_key": "long_codes"},
     f'quantity_key "long_codes" has {CLAIMED} elements but identifier_key "ids" has 1500 elements'),
    ("ZarrBarPlotLayer", {"identifier_key": "short_ids", "quantity_key": "codes"},
     'quantity_key "codes" has 1500 elements but identifier_key "short_ids" has 1499 elements'),
    ("ZarrHistogramLayer", {"data_key": "long", "num_bins": 8, "filtering_criteria": criteria("Categorical", "codes")},
     f'filtering_criteria[0].codes_key "codes" has 1500 elements but data_key "long" has {CLAIMED} elements'),
    ("ZarrHistogramLayer", {"data_key": "short", "num_bins": 8, "filtering_criteria": criteria("Categorical", "codes")},
     'filtering_criteria[0].codes_key "codes" has 1500 elements but data_key "short" has 1499 elements'),
    ("ZarrHistogramLayer", {"data_key": "a", "num_bins": 8, "filtering_criteria": criteria("Quantitative", "long")},
     f'filtering_criteria[0].values_key "long" has {CLAIMED} elements but data_key "a" has 1500 elements'),
    ("ZarrHistogramLayer", {"data_key": "a", "num_bins": 8, "selection_criteria": criteria("Quantitative", "long")},
     f'selection_criteria[0].values_key "long" has {CLAIMED} elements but data_key "a" has 1500 elements'),
])
def test_columns_whose_metadata_claim_other_lengths_fail_before_any_chunk_is_read(tmp_path, layer_type, params,
                                                                                   message):
    name = f"zarr_chart_{next(_names)}"
    root = tmp_path / name
    group = zarr.open_group(str(root), mode="w", zarr_format=3)
    ids = np.array([f"id{i}" for i in range(1500)])
    columns = {"a": np.arange(1500, dtype=np.float64), "codes": np.ones(1500, np.int64), "ids": ids}
    columns.update({"long": columns["a"], "short": columns["a"], "long_codes": columns["codes"],
                    "short_codes": columns["codes"], "long_ids": ids, "short_ids": ids})
    for key, data in columns.items():
        group.create_array(key, shape=data.shape, dtype=str if data.dtype.kind == "U" else data.dtype,
                           chunks=(500,))[...] = data
    for key, claim in CLAIMS.items():
        path = root / key / "zarr.json"
        path.write_text(json.dumps({**json.loads(path.read_text()), "shape": [claim]}))
    store = host.register_store(name, CountingStore(root))
    stores = {name: {"store_type": "LocalStore", "store_params": {"path": str(root)}}}
    # The message begins with the layer as every failure names it: its place
    # in the list, its type and its layer_id.
    for cache_enabled, before in ((True, []), (False, [{"layer_type": "PointLayer", "layer_params": {}}])):
        got = failure(*before, layer(layer_type, layer_id="claims", **params), stores=stores,
                      cache_enabled=cache_enabled)
        assert got.endswith(f'layer {len(before)} ({layer_type}, layer_id "claims"): {message}{EQUAL}')
    # Of the claiming columns the metadata only (reading the claimed length
    # first took 20 s and more, and 632 MB); the other columns' chunks are
    # read only where a histogram's background needs its data column before
    # the selection's columns are looked at.
    chunks = [key for key in store.keys if not key.endswith(("zarr.json", ".zarray", ".zattrs"))]
    assert not any(key.split("/")[0] in CLAIMS for key in chunks)
    assert chunks == [] or "selection_criteria" in params
    assert store.bytes < 50_000


# ---- histogram -----------------------------------------------------------------------

FILTER = [{"criteria_mode": "Categorical", "criteria_params": {"codes_key": "codes", "included_codes": [1]}}]
SELECT = [["Quantitative", {"values_key": "w", "min": 2, "max": 8, "max_exclusive": True}]]


def zarr_histogram(**params):
    return layer("ZarrHistogramLayer", **{"layer_id": "h", "data_key": "v", "num_bins": 20, **params})


def numpy_counts(mask, num_bins, lo, hi):
    return np.histogram(VALUES[mask].astype(np.float64), bins=num_bins, range=(lo, hi))[0]


def expected_histogram(num_bins=20, filtering=True, selection=True, **params):
    """The precomputed histogram of the data's counts made by numpy."""
    background = (CODES == 1) if filtering else np.ones(len(VALUES), bool)
    selected = background & (WEIGHT >= 2) & (WEIGHT < 8) if selection else background
    lo, hi = float(VALUES[background].min()), float(VALUES[background].max())
    bg = numpy_counts(background, num_bins, lo, hi)
    fg = numpy_counts(selected, num_bins, lo, hi)
    return layer("PrecomputedHistogramLayer", **{
        "layer_id": "h_precomputed_histogram_sublayer", "num_bins": num_bins, "bin_min": lo, "bin_max": hi,
        "quantity_min": 0, "quantity_max": float(bg.max()), "quantity": fg.tolist(), "background_quantity": bg.tolist(),
        **params})


@pytest.mark.parametrize("params, criteria", [
    ({}, (False, False)),
    ({"filtering_criteria": FILTER}, (True, False)),
    ({"filtering_criteria": FILTER, "selection_criteria": SELECT, "fill_color": [1, 2, 3],
      "background_fill_color": [4, 5, 6], "orientation": "Horizontal", "bounds": {"margin_top": 7}}, (True, True)),
])
def test_histogram_svg_equals_numpy_counts(stores, params, criteria):
    filtering, selection = criteria
    keep = {k: v for k, v in params.items() if k in ("fill_color", "background_fill_color", "orientation", "bounds")}
    expected = svg(expected_histogram(filtering=filtering, selection=selection, **keep), stores=stores)
    assert svg(zarr_histogram(**params), stores=stores) == expected
    assert expected.count("<rect fill=") == 40


TEN_TYPES = ("; a column of any kind must be uint8, uint16, uint32, uint64, int8, int16, int32, int64, float32 or "
             "float64)")


@pytest.mark.parametrize("params, message", [
    ({"data_key": "ids"}, 'Unsupported zarr data type for point coordinates: string (the array "/ids"' + TEN_TYPES),
    ({"data_key": "h16"}, 'Unsupported zarr data type for point coordinates: float16 (the array "/h16"' + TEN_TYPES),
    ({"data_key": "s4"}, 'Array data type must have a V3 name: the array "/s4" holds the format-2 type "|S4", '
                         'which has none'),
    ({"data_key": "u3"}, 'Array data type must have a V3 name: the array "/u3" holds the format-2 type "<U3", '
                         'which has none'),
    ({"data_key": "missing"}, 'Failed to open Zarr array at "missing"'),
    ({"selection_criteria": [["Quantitative", {"values_key": "q"}]]},
     'layer 0 (ZarrHistogramLayer, layer_id "h"): selection_criteria[0].values_key "q" has 3 elements but data_key "v" has 11 elements'),
])
def test_histogram_data_failures(stores, params, message):
    root = tmp_root(stores)
    zarr.create_array(str(root / "h16"), shape=(2,), chunks=(2,), dtype="float16")
    # Fixed-size strings, as format 2 stores them.
    for key, dtype in (("s4", "S4"), ("u3", "<U3")):
        zarr.create_array(str(root / key), shape=(2,), chunks=(2,), dtype=dtype, zarr_format=2, fill_value=None)
    assert message in failure(zarr_histogram(**params), stores=stores)


def test_histogram_without_bins_draws_its_axes_only(store3):
    doc = svg(zarr_histogram(num_bins=0), stores=store3)
    assert "<line" in doc and 'fill="rgb(76, 120, 168)"' not in doc
    # No count: the counts still span 0 to 1.
    assert extents(zarr_histogram(num_bins=0), stores=store3) == [("h", (0.0, 20.0), (0.0, 1.0))]


@pytest.mark.parametrize("num_bins", [20, 300])
def test_histogram_raster_equals_numpy_counts(store3, num_bins):
    # 20 bins are counted by the device's kernel, 300 (more than it takes) on
    # the CPU; 640 pixels leave every one of 300 bins a visible bar.
    zarr_layer = zarr_histogram(num_bins=num_bins, filtering_criteria=FILTER, selection_criteria=SELECT)
    image = same_raster(zarr_layer, expected_histogram(num_bins=num_bins), width=640, stores=store3, **CAMERA)
    assert pixels_of(image, [76, 120, 168]) > 0 and pixels_of(image, [200, 200, 200]) > 0


def test_inline_histogram_raster_with_more_bins_than_the_gpu_kernel_takes():
    inline = layer("HistogramLayer", layer_id="i", orientation="Vertical", data=VALUES.tolist(), num_bins=300)
    counts = numpy_counts(np.ones(len(VALUES), bool), 300, 0, 20)
    precomputed = layer("PrecomputedHistogramLayer", layer_id="i_precomputed_histogram_sublayer", num_bins=300,
                        bin_min=0, bin_max=20, quantity_max=float(counts.max()), quantity=counts.tolist())
    assert pixels_of(same_raster(inline, precomputed, width=640, **CAMERA), [76, 120, 168]) > 0


_EDGES = np.linspace(-1, 1, 21, dtype=np.float32)
_TOWARD_ZERO = np.nextafter(_EDGES, np.float32(0))
_TIES = {
    # NaN first, zeros of both signs, values on and beside the bin edges.
    "float32": np.concatenate([[np.nan, -0.0, 0.0], _EDGES, _TOWARD_ZERO, np.full(70, -0.0, np.float32),
                               [0.0, np.nan]]).astype(np.float32),
    # Narrowed to f32, some below its smallest normal value.
    "float64": np.array([np.nan, 0.1, 1 / 3, 2 / 3, 1e-50, -2.5, 2.5, 1e-320] * 20, np.float64),
    # Integers beyond 32 bits: the device reads their low 32 bits.
    "int64": np.array([(1 << 33) + 7, -(1 << 40), 5, -3, 0, 9] * 20, np.int64),
}


@pytest.mark.parametrize("num_bins", [20, 300])
@pytest.mark.parametrize("dtype", sorted(_TIES))
def test_default_call_answers_as_the_device(tmp_path, dtype, num_bins):
    # Without a back end named, the reductions run on the CPU when the adapter
    # is a software one; their answers must be the device's, bit for bit.
    values = _TIES[dtype]
    n = len(values)
    arrays = {"v": values,
              # Codes beyond 32 bits and float codes (with NaN) reach the device changed too.
              "codes": np.array([1, (1 << 32) + 1, 2, 1, -1] * n, np.int64)[:n],
              "fcodes": np.array([1.5, np.nan, 2, 1, -0.5, 3e9] * n, np.float32)[:n],
              "w": np.array([(1 << 32) + 3, 3, 9, 3, 5] * n, np.int64)[:n]}
    stores = write_store(tmp_path, arrays)
    zarr_layer = zarr_histogram(
        num_bins=num_bins,
        filtering_criteria=[["Categorical", {"codes_key": "codes", "included_codes": [1, -1]}],
                            ["Categorical", {"codes_key": "fcodes", "included_codes": [1, 2, -2147483648, 0]}]],
        selection_criteria=[["Quantitative", {"values_key": "w", "min": 2, "max": 8}]])
    # The memo is off: it would serve one call's answers to the other.
    calls = {"default": {"cache_enabled": False}, "device": {"compute_backend": "Gpu", "cache_enabled": False}}
    docs = {k: run(render_py, **plot(zarr_layer, format="Vector", stores=stores, **kw)) for k, kw in calls.items()}
    assert docs["default"] == docs["device"]
    answers = {k: run(extent_py, **plot(zarr_layer, stores=stores, **kw)) for k, kw in calls.items()}
    assert repr(answers["default"]) == repr(answers["device"])


# ---- values that are not finite, or all alike -----------------------------------------

NAN, INF = float("nan"), float("inf")


def nan_filled_store(tmp_path, values):
    """A float32 column of len(values) + 4 elements whose fill value is NaN
    and whose last two chunks of two were never written."""
    root = tmp_path / "nan_filled"
    group = zarr.open_group(str(root), mode="w", zarr_format=3)
    group.create_array("v", shape=(len(values) + 4,), dtype=np.float32, chunks=(2,), fill_value=NAN)[
        :len(values)] = np.array(values, np.float32)
    host.register_directory_store("nan_filled", root)
    assert sorted(p.name for p in (root / "v" / "c").iterdir()) == [str(i) for i in range(len(values) // 2)]
    return {"nan_filled": {"store_type": "LocalStore", "store_params": {"path": str(root)}}}


def bars(doc):
    """(x, y, width, height) of every bar of the SVG, background bars first."""
    return [tuple(float(re.search(rf' {k}="([^"]*)"', r).group(1)) for k in ("x", "y", "width", "height"))
            for r in re.findall(r"<rect fill=[^>]*/>", doc)]


# (values, bin range, counts of the finite bins, shown range): NaN is never
# counted, the bins span the finite values and infinities count in the end
# bins.  An inline layer takes no NaN (JSON has none) but takes 1e39, which
# is an infinity in f32; an f32 range whose width overflows still parts its bins.
# Without a finite value the bins span [0, 1], and still take the infinities.
NOT_FINITE = {
    "nan": ([0, NAN, NAN, 1, NAN], (0, 1), [1, 1], (0, 1)),
    "nan fill value": ([0, 1, NAN, 1], (0, 1), [1, 2], (0, 1)),
    "inf": ([0, 1, INF], (0, 1), [1, 2], (0, 1)),
    "-inf and inf": ([-INF, 0, 0.25, 1, INF, NAN], (0, 1), [3, 2], (0, 1)),
    "range beyond f32": ([-3e38, 3e38, 0, 1], (-3e38, 3e38), [1, 3], (-1e37, 1e37)),
    "only nan": ([NAN, NAN, NAN], (0, 1), [0, 0], (0, 1)),
    "only inf and -inf": ([INF, INF, INF, -INF], (0, 1), [1, 3], (0, 1)),
    "only inf": ([INF, INF], (0, 1), [0, 2], (0, 1)),
    "nothing": ([], (0, 1), [0, 0], (0, 1)),
}
# Ranges too narrow for their bins in f32 (narrower than one f32 step per
# bin) get a width, the same on every road and in the extent: equal ends
# spread 0.5 either way, as numpy's histogram does (every value 7; one finite
# value among NaN; 1 and the next double, equal in f32), and so do ends one
# f32 step apart; where 0.5 is less than one step per bin (1e8, whose f32
# neighbours are 8 apart), they spread one step per bin either way.  These
# columns are float64.
NARROW = {
    "every value 7": ([7, 7, 7], (6.5, 7.5), [0, 3], (6.5, 7.5)),
    "one finite value among nan": ([NAN, 7, NAN, NAN], (6.5, 7.5), [0, 1], (6.5, 7.5)),
    "1 and the next double": ([1, float(np.nextafter(1, 2))], (0.5, 1.5), [0, 2], (0.5, 1.5)),
    "1 and the next float": ([1, float(np.nextafter(np.float32(1), np.float32(2)))],
                             (0.5, 1.5000001192092896), [1, 1], (0.5, 1.5)),
    "1e8 twice": ([1e8, 1e8], (1e8 - 16, 1e8 + 16), [0, 2], (1e8 - 16, 1e8 + 16)),
}
# Drawn on the device as well (the raster road).
RASTER_CASES = {"nan": ("Gpu", "default"), "range beyond f32": ("Gpu", "default"), "only nan": ("default",),
                "only inf and -inf": ("default",), "nothing": ("default",), "every value 7": ("Gpu", "default"),
                "1e8 twice": ("default",)}


@pytest.mark.parametrize("road", sorted(ROADS))
@pytest.mark.parametrize("case, kind", [(case, kind) for case, (values, *_) in sorted({**NOT_FINITE, **NARROW}.items())
                                        for kind in ("zarr", "inline") if kind == "zarr" or NAN not in values])
def test_histograms_of_values_that_are_not_finite_or_all_alike(tmp_path, case, kind, road):
    values, (lo, hi), counts, (x0, x1) = {**NOT_FINITE, **NARROW}[case]
    inline_values = [1e39 if v == INF else -1e39 if v == -INF else v for v in values]
    lo, hi = float(np.float32(lo)), float(np.float32(hi))
    if kind == "zarr":
        dtype = np.float64 if case in NARROW else np.float32
        stores = (nan_filled_store(tmp_path, values) if case == "nan fill value"
                  else write_store(tmp_path, {"v": np.array(values, dtype)}))
        histogram = zarr_histogram(store_name=next(iter(stores)), num_bins=2)
        background = {"background_quantity": counts}
    else:
        stores = {}
        histogram = layer("HistogramLayer", layer_id="h", orientation="Vertical", data=inline_values, num_bins=2)
        background = {}
    expected = layer("PrecomputedHistogramLayer", layer_id="h_precomputed_histogram_sublayer", num_bins=2,
                     bin_min=lo, bin_max=hi, quantity_max=max(counts), quantity=counts, **background)
    view = dict(stores=stores, cache_enabled=False, **camera(x0, x1, 0, max(counts + [1])))
    drawn = run(render_py, **plot(histogram, format="Vector", **ROADS[road], **view))
    assert drawn[-1] == 0
    drawn_bars = bars(drawn[:-1].decode())
    assert drawn_bars == bars(svg(expected, **view)) != []
    assert all(width > 0 for (_, _, width, _) in drawn_bars)
    if kind == "zarr":
        # Neither range is empty: nothing counted still gives the counts 0 to 1.
        answer = run(extent_py, **plot(histogram, **ROADS[road], **view))["layer_results"]
        assert [(r["layer_id"], r["x"], r["y"]) for r in answer] == [("h", (lo, hi), (0, max(counts) or 1))]
    if road in RASTER_CASES.get(case, ()):
        image = same_raster(histogram, expected, width=32, height=32, **ROADS[road], **view)
        assert (pixels_of(image, [76, 120, 168]) > 0) == (max(counts) > 0)


def test_zarr_bar_plot_raster_equals_the_inline_bar_plot(tmp_path):
    stores = write_store(tmp_path, {"ids": IDS, "q": QUANT}, zarr_format=2)
    image = same_raster(zarr_bars(fill_color=RED), inline_bars(fill_color=RED), stores=stores)
    assert pixels_of(image, [200, 0, 0]) > 0


@pytest.mark.parametrize("orientation, x, y", [
    ("Vertical", (0.0, 20.0), (0.0, 3.0)),
    ("Horizontal", (0.0, 3.0), (0.0, 20.0)),
])
def test_histogram_extent(store3, orientation, x, y):
    # Unit bins of [0, 20]: 7.5 three times is the largest count.
    assert extents(zarr_histogram(orientation=orientation), stores=store3) == [("h", x, y)]


@pytest.mark.parametrize("orientation, mode, xs, ys, answer", [
    # The default camera shows [0, 1] over the 100-pixel plot area.
    ("Vertical", "RangeX", [50, 25], [90, 3], {"min": "0.25", "max": "0.5"}),
    ("Vertical", "RangeX", [10, float("nan"), 100], [0, 0, 0], {"min": "0.1", "max": "1"}),
    ("Horizontal", "RangeY", [0, 0], [20, 75], {"min": "0.2", "max": "0.75"}),
    ("Vertical", "RangeY", [50, 25], [90, 3], None),
    ("Horizontal", "RangeX", [50, 25], [90, 3], None),
    ("Vertical", "Rect", [50, 25], [90, 3], None),
    ("Vertical", "RangeX", [], [], None),
])
def test_histogram_brush(store3, orientation, mode, xs, ys, answer):
    result = brush(mode, xs, ys, zarr_histogram(orientation=orientation), stores=store3)
    assert result == ([] if answer is None else [("h", answer, {})])


def test_brush_inside_the_margins(store3):
    # Margins of 10 on each side: the plot area's 80 pixels along x show [0, 1].
    result = brush("RangeX", [50, 30], [0, 0], zarr_histogram(), stores=store3, margin_left=10, margin_right=10)
    assert result == [("h", {"min": "0.25", "max": "0.5"}, {})]


# ---- time limits, readiness and failing stores ----------------------------------------

LOG_SCRIPT = r"""
import asyncio, json, logging, sys
import zelto_derad.zarr as host
from zelto_derad._internal import render_py

# In a process of its own: only this script's records are collected.
messages = []
class Collect(logging.Handler):
    def emit(self, record):
        messages.append(record.getMessage())
logger = logging.getLogger("zelto_core.bindings.python")
logger.addHandler(Collect())
logger.setLevel(logging.INFO)

name, root = sys.argv[1], sys.argv[2]
host.register_directory_store(name, root)
stores = {name: {"store_type": "LocalStore", "store_params": {"path": root}}}
criteria = {"filtering_criteria": [["Categorical", {"codes_key": "codes", "included_codes": [1]}]],
            "selection_criteria": [["Quantitative", {"values_key": "w", "min": 2}]]}

def render(**kw):
    layer = {"layer_type": "ZarrHistogramLayer", "layer_params": {"layer_id": "h", "data_key": "v", **criteria}}
    async def go():
        return await render_py(width=50, height=50, plot_type="LayeredPlot", plot_params={"layers": [layer]},
                               format="Vector", render_backend="Cpu", compute_backend="Cpu", stores=stores,
                               cache_enabled=False, **kw)
    out = asyncio.run(go())
    text = out[:-1].decode()
    result = [out[-1], 'fill="rgb(200, 200, 200)"' in text, 'fill="rgb(76, 120, 168)"' in text, list(messages)]
    messages.clear()
    return result

results = [render(timeout=0)]
# Inner chunks of the selection column not ready in the second stage.
for fn_name in ("zarr_get_range_from_offset_status", "zarr_get_range_from_end_status"):
    original = getattr(host, fn_name)
    setattr(host, fn_name, lambda store, key, *a, original=original:
            host.PENDING if key.startswith("w/") else original(store, key, *a))
results.append(render(wait_for_store_gets=False))
print(json.dumps(results))
"""


def test_time_limit_and_readiness_of_the_two_stages(tmp_path):
    # Readiness is asked of range reads: the inner chunks of sharded columns.
    stores = write_store(tmp_path, {"v": VALUES, "codes": CODES, "w": WEIGHT}, sharded=("v", "w"))
    name = next(iter(stores))
    out = subprocess.run([sys.executable, "-c", LOG_SCRIPT, name, stores[name]["store_params"]["path"]],
                         capture_output=True, text=True, timeout=HANG_BOUND)
    assert out.returncode == 0, out.stderr
    timed_out, not_ready = json.loads(out.stdout)
    # timeout 0: the first stage runs out at once, one record, nothing drawn.
    assert timed_out == [1, False, False, [
        'Other error during ZarrHistogramLayer prepare (background histogram): '
        'Custom { kind: TimedOut, error: "future timed out" }']]
    # The selection column not ready: the background bars only, and no record.
    assert not_ready == [1, True, False, []]


@pytest.mark.parametrize("criteria, stage", [({}, "histogram"), ({"selection_criteria": SELECT}, "background histogram")])
def test_a_histogram_out_of_time_names_its_stage(store3, caplog, criteria, stage):
    # Without a selection there is no foreground: the one histogram is not
    # called the background one (before, it was).
    _, status = svg_with_status(zarr_histogram(**criteria), stores=store3, timeout=0, cache_enabled=False)
    assert status == 1
    assert [r.getMessage() for r in caplog.records if r.levelno == logging.INFO] == [
        f'Other error during ZarrHistogramLayer prepare ({stage}): '
        'Custom { kind: TimedOut, error: "future timed out" }']


class SlowStore(CountingStore):
    """Reads of the keys below one column answer after an hour (the call's
    time limit runs out first; closing the loop cancels them)."""

    def __init__(self, root, slow):
        super().__init__(root)
        self.slow = slow

    async def get(self, key):
        if key.startswith(self.slow + "/"):
            await asyncio.sleep(3600)
        return await super().get(key)


@pytest.mark.parametrize("slow, criteria, drawn, stage", [
    # The selection's column is the foreground's only: the background bars draw.
    ("w", {"filtering_criteria": FILTER, "selection_criteria": SELECT}, True, "foreground histogram"),
    ("v", {"selection_criteria": SELECT}, False, "background histogram"),
    ("v", {}, False, "histogram"),
    ("codes", {"filtering_criteria": FILTER}, False, "histogram"),
])
def test_a_column_that_answers_slowly_costs_only_the_stages_that_need_it(tmp_path, caplog, slow, criteria, drawn,
                                                                         stage):
    stores = write_store(tmp_path, {"v": VALUES, "codes": CODES, "w": WEIGHT})
    name = next(iter(stores))
    host.register_store(name, SlowStore(tmp_root(stores), slow))
    text, status = svg_with_status(zarr_histogram(**criteria), stores=stores, timeout=1500, cache_enabled=False)
    assert status == 1
    assert ('fill="rgb(200, 200, 200)"' in text) == drawn and 'fill="rgb(76, 120, 168)"' not in text
    assert [r.getMessage() for r in caplog.records if r.levelno == logging.INFO] == [
        f'Other error during ZarrHistogramLayer prepare ({stage}): '
        'Custom { kind: TimedOut, error: "future timed out" }']


def test_incomplete_layers_draw_and_answer_nothing(tmp_path, monkeypatch):
    stores = write_store(tmp_path, {"v": VALUES, "ids": IDS, "q": QUANT}, sharded=("v", "q"))
    for fn_name in ("zarr_get_range_from_offset_status", "zarr_get_range_from_end_status"):
        monkeypatch.setattr(host, fn_name, lambda *a: host.PENDING)
    kw = dict(stores=stores, wait_for_store_gets=False, cache_enabled=False)
    for zarr_layer in (zarr_histogram(), zarr_bars()):
        text, status = svg_with_status(zarr_layer, **kw)
        assert status == 1 and "<rect fill=" not in text
    assert extents(zarr_histogram(), **kw) == []
    assert brush("RangeX", [10, 20], [0, 0], zarr_histogram(), **kw) == []
    text, status = svg_with_status(zarr_histogram(), stores=stores, timeout=0, cache_enabled=False)
    assert status == 1 and "<rect fill=" not in text


@pytest.mark.parametrize("broken, stage", [("v/c", "background histogram"), ("codes/c", "background histogram"),
                                           ("w/c", "foreground histogram")])
def test_a_failing_store_read_names_the_stage(store3, monkeypatch, broken, stage):
    original = host.zarr_get

    async def failing(store, key):
        if key.startswith(broken):
            raise RuntimeError("the disk broke")
        return await original(store, key)

    monkeypatch.setattr(host, "zarr_get", failing)
    message = failure(zarr_histogram(filtering_criteria=FILTER, selection_criteria=SELECT), stores=store3,
                      cache_enabled=False)
    assert f"Zarr error during ZarrHistogramLayer prepare ({stage}): " in message
    assert "the disk broke" in message


def test_a_failing_store_read_stops_the_bar_plot(store3, monkeypatch):
    original = host.zarr_get

    async def failing(store, key):
        if key.startswith("q/c"):
            raise RuntimeError("the disk broke")
        return await original(store, key)

    monkeypatch.setattr(host, "zarr_get", failing)
    message = failure(zarr_bars(), stores=store3, cache_enabled=False)
    assert "Zarr storage error during ZarrBarPlotLayer prepare: " in message and "the disk broke" in message


@pytest.mark.parametrize("orientation", ["Vertical", "Horizontal"])
def test_a_histogram_near_the_f32_limit_draws_and_brushes_under_the_fitted_camera(tmp_path, orientation):
    # The camera the README fits to the extent scales by about 1 / 6.4e38:
    # the view spans more than the largest f32.
    values = np.array([-3e38, -1e38, 0, 1e38, 2e38, 3e38, 3.4e38], np.float32)
    stores = write_store(tmp_path, {"v": values})
    hist = zarr_histogram(num_bins=4, orientation=orientation)
    [(_, x, y)] = extents(hist, stores=stores)
    vertical = orientation == "Vertical"
    lo, hi = x if vertical else y
    assert (lo, hi) == (float(values.min()), float(values.max()))
    view = camera(*x, *y)
    text = svg(hist, stores=stores, width=100, height=100, **view)
    bars = re.findall(r'<rect fill="rgb\(76, 120, 168\)" height="([^"]+)" opacity="1" width="([^"]+)"', text)
    counts = np.histogram(values.astype(np.float64), bins=4, range=(lo, hi))[0]
    assert len(bars) == 4
    # Each bin is 25 pixels wide, its bar 1 pixel narrower; the bars are as
    # long as their counts of the largest.
    along, across = (1, 0) if vertical else (0, 1)
    assert [float(b[along]) for b in bars] == pytest.approx([24.0] * 4, abs=0.01)
    assert [float(b[across]) for b in bars] == pytest.approx(list(100 * counts / counts.max()), abs=0.01)
    mode, xs, ys = ("RangeX", [10, 60], [0, 0]) if vertical else ("RangeY", [0, 0], [10, 60])
    [(_, info, _)] = brush(mode, xs, ys, hist, stores=stores, **view)
    assert [float(info["min"]), float(info["max"])] == pytest.approx([lo + 0.1 * (hi - lo), lo + 0.6 * (hi - lo)],
                                                                     rel=1e-6)


# ---- parameters ----------------------------------------------------------------------

@pytest.mark.parametrize("layer_type, params, message", [
    ("ZarrHistogramLayer", None, "invalid type: null, expected struct ZarrHistogramLayerParams"),
    ("ZarrBarPlotLayer", "x", 'invalid type: string "x", expected struct ZarrBarPlotLayerParams'),
    ("ZarrHistogramLayer", ["h", None, "Vertical", None, "v", 20, True, None, [], [], None, 0],
     "invalid length 12, expected fewer elements in array"),
    ("ZarrBarPlotLayer", ["b", None, "Vertical", None, "ids", "q", None, 0],
     "invalid length 8, expected fewer elements in array"),
    ("ZarrHistogramLayer", {"num_bins": -1}, "invalid value: integer `-1`, expected u32"),
    ("ZarrHistogramLayer", {"num_bins": 50.5}, "expected u32"),
    ("ZarrHistogramLayer", {"num_bins": 50.0}, "expected u32"),
    ("ZarrHistogramLayer", {"fill_color": [256, 0, 0]}, "invalid value: integer `256`, expected u8"),
    ("ZarrHistogramLayer", {"background_fill_color": [255, 0]}, "invalid length 2"),
    ("ZarrBarPlotLayer", {"fill_color": [255, 0, 0]}, "invalid type: integer `255`, expected variant identifier"),
    ("ZarrBarPlotLayer", {"orientation": "Diagonal"}, "unknown variant `Diagonal`"),
    # Bin counts no output can draw stop the call before anything is read.
    ("ZarrHistogramLayer", {"num_bins": 4194304}, "num_bins is 4194304, but a histogram draws at most 65536 bins"),
    ("HistogramLayer", {"layer_id": "h", "orientation": "Vertical", "data": [1], "num_bins": 65537},
     "num_bins is 65537, but a histogram draws at most 65536 bins"),
    ("PrecomputedHistogramLayer", {"num_bins": 4294967295},
     "num_bins is 4294967295, but a histogram draws at most 65536 bins"),
])
def test_parameters_that_stop_the_call(layer_type, params, message):
    assert message in failure({"layer_type": layer_type, "layer_params": params})


@pytest.mark.parametrize("layer_type", ["ZarrBarPlotLayer", "ZarrHistogramLayer"])
def test_registered_and_built_without_reading(tmp_path, layer_type):
    # An empty store: construction reads nothing; preparation finds no array.
    stores = write_store(tmp_path, {})
    assert 'Failed to open Zarr array at ""' in failure({"layer_type": layer_type, "layer_params": {}}, stores=stores)
    assert failure({"layer_type": layer_type, "layer_params": {}}).endswith("but no `stores` were provided.")


def test_array_form_equals_object_form(store3):
    name = next(iter(store3))
    by_position = {"layer_type": "ZarrHistogramLayer",
                   "layer_params": ["h", None, "Vertical", name, "v", 20, True, None, [], FILTER]}
    assert svg(by_position, stores=store3) == svg(zarr_histogram(filtering_criteria=FILTER), stores=store3)


# ---- the memo ------------------------------------------------------------------------

MEMO_SCRIPT = COUNTED_READS + r"""
name, root, other = sys.argv[1], sys.argv[2], sys.argv[3]
host.register_directory_store(name, root)

criteria = [["Categorical", {"codes_key": "codes", "included_codes": [1]}]]
layers = [
    {"layer_type": "ZarrBarPlotLayer", "layer_params": {"layer_id": "b", "identifier_key": "ids", "quantity_key": "q"}},
    {"layer_type": "ZarrHistogramLayer", "layer_params": {"layer_id": "h", "data_key": "v", "num_bins": 20,
                                                          "filtering_criteria": criteria,
                                                          "selection_criteria": [["Quantitative", {"values_key": "w"}]]}},
]
def render(path, cache=True, num_bins=20):
    stores = {name: {"store_type": "LocalStore", "store_params": {"path": path}}}
    layers[1]["layer_params"]["num_bins"] = num_bins
    out, keys = render_counted(layers, stores, cache)
    return out, len(keys)

first, n1 = render(root)
again, n2 = render(root)
moved, n3 = render(other)
off, n4 = render(root, cache=False)
print(n1, n2, n3, n4, first == again == moved == off)
"""


def test_memo_reads_each_column_once_per_store_location(tmp_path):
    # Single-chunk arrays: one metadata read and one chunk read per column.
    stores = write_store(tmp_path, {"ids": IDS, "q": QUANT})
    name = next(iter(stores))
    root = stores[name]["store_params"]["path"]
    group = zarr.open_group(root, mode="a")
    for key, data in {"v": VALUES, "codes": CODES, "w": WEIGHT}.items():
        group.create_array(key, shape=data.shape, dtype=data.dtype, chunks=data.shape)[...] = data
    env = {**os.environ, "ZELTO_DERAD_WORKER_THREADS": "1"}
    out = subprocess.run([sys.executable, "-c", MEMO_SCRIPT, name, root, root + "/."], env=env,
                         capture_output=True, text=True, timeout=HANG_BOUND)
    assert out.returncode == 0, out.stderr
    n1, n2, n3, n4, same = out.stdout.split()
    # ids and q in chunks of two (3 elements: two chunks each); v, codes and w whole.
    assert int(n1) == 2 * 3 + 3 * 2
    assert int(n2) == 0
    assert int(n3) == int(n1) and int(n4) > 0
    assert same == "True"



@pytest.mark.parametrize("cache, cache_data, selection", [
    (False, True, SELECT), (True, False, SELECT), (True, True, SELECT), (False, True, []), (True, False, []),
])
def test_one_call_reads_each_key_once(store3, monkeypatch, cache, cache_data, selection):
    # Both stages count from one read of the data column and of the criteria
    # columns, memo on or off.
    original = host.zarr_get
    reads = []

    async def counting(store, key):
        reads.append(key)
        return await original(store, key)

    monkeypatch.setattr(host, "zarr_get", counting)
    histogram = zarr_histogram(filtering_criteria=FILTER, selection_criteria=selection, cache_data=cache_data)
    doc = svg(histogram, stores=store3, cache_enabled=cache)
    counted = collections.Counter(reads)
    assert [k for k, n in counted.items() if n != 1] == []
    assert "v/c/0" in counted and ("w/c/0" in counted) == bool(selection)
    assert doc == svg(expected_histogram(selection=bool(selection)), stores=store3)


METADATA_DOCUMENTS = ("zarr.json", ".zarray", ".zattrs", ".zgroup")


def test_a_call_reads_each_metadata_document_once_whatever_its_layers(stores, monkeypatch):
    # Layers of four types open overlapping columns side by side, each
    # metadata read held a moment so that the reads of one document meet in
    # flight: the call reads each document once, whichever layer asks first;
    # the next call reads each once again.
    original = host.zarr_get
    reads = []

    async def counting(store, key):
        reads.append(key)
        if key.rsplit("/", 1)[-1] in METADATA_DOCUMENTS:
            await asyncio.sleep(0.01)
        return await original(store, key)

    monkeypatch.setattr(host, "zarr_get", counting)
    points = {"x_key": "v", "y_key": "w", "color_key": "codes", "point_radius": 2.0, "point_opacity": 1.0}
    layers = [zarr_bars(), zarr_histogram(filtering_criteria=FILTER, selection_criteria=SELECT),
              layer("ZarrPointLayer", layer_id="p", filtering_criteria=FILTER, **points),
              layer("ZarrPoint3dLayer", layer_id="p3", **{**points, "x_key": "w", "z_key": "w"})]
    calls = []
    for _ in range(2):
        svg(*layers, stores=stores, cache_enabled=False)
        calls.append(collections.Counter(k for k in reads if k.rsplit("/", 1)[-1] in METADATA_DOCUMENTS))
        reads.clear()
    first, second = calls
    zarr_format = 3 if (tmp_root(stores) / "zarr.json").exists() else 2
    document = "zarr.json" if zarr_format == 3 else ".zarray"
    assert {"ids", "q", "v", "w", "codes"} <= {k.rsplit("/", 1)[0] for k in first if k.endswith("/" + document)}
    assert [k for k, n in first.items() if n != 1] == []
    assert second == first


# ---- the memo names the reduction road ----------------------------------------------

ROADS_SCRIPT = r"""
import asyncio, itertools, json, sys
import zelto_derad.zarr as host
from zelto_derad._internal import brush_py, extent_py, render_py

name, root = sys.argv[1], sys.argv[2]
host.register_directory_store(name, root)
stores = {name: {"store_type": "LocalStore", "store_params": {"path": root}}}
roads = {"Gpu": {"compute_backend": "Gpu"}, "Cpu": {"render_backend": "Cpu", "compute_backend": "Cpu"},
         "default": {}}
nothing = [["Categorical", {"codes_key": "codes", "included_codes": [7]}]]
cases = {"int64": ("big", [], "codes3"), "NaN first": ("nan_first", [], "codes"),
         "nothing included": ("nan_first", nothing, "codes")}
brush = {"screen_vertices": [{"x": 10, "y": 0}, {"x": 40, "y": 0}], "brush_units_mode_x": "Pixels",
         "brush_units_mode_y": "Pixels", "brush_mode": "RangeX"}

def call(fn, *args, **kw):
    async def go():
        return await fn(*args, **kw)
    return asyncio.run(go())

def answers(layer_id, case, road, cache):
    key, filtering, codes = cases[case]
    layers = [{"layer_type": "ZarrHistogramLayer",
               "layer_params": {"layer_id": layer_id, "data_key": key, "num_bins": 4,
                                "filtering_criteria": filtering}},
              {"layer_type": "ZarrPointLayer",
               "layer_params": {"layer_id": layer_id + "_points", "x_key": key, "y_key": key,
                                "color_key": codes}}]
    kw = dict(width=60, height=40, plot_type="LayeredPlot", plot_params={"layers": layers}, stores=stores,
              cache_enabled=cache, **roads[road])
    return (call(render_py, format="Vector", **kw), repr(call(extent_py, **kw)), repr(call(brush_py, brush, **kw)))

wrong = []
for case in cases:
    for first, then in itertools.permutations(roads, 2):
        layer_id = f"{case} {first} {then}"
        fresh = answers(layer_id, case, then, False)  # the memo off: neither read nor written
        answers(layer_id, case, first, True)
        if answers(layer_id, case, then, True) != fresh:
            wrong.append(f"{case}: {then} after {first}")
fresh_cpu = {case: answers("fresh", case, "Cpu", False)[1] for case in cases}
print(json.dumps({"wrong": wrong, "cpu": fresh_cpu}))
"""


def test_each_reduction_road_gets_its_own_answers_from_the_memo(tmp_path):
    # The roads answer differently for 64-bit integers beyond 32 bits (the
    # device reads their low 32 bits), a NaN first and nothing included: a
    # call after one on another road, with the memo on, answers as its own
    # road does afresh.
    stores = write_store(tmp_path, {"big": np.array([2**40, -2**40, 5], np.int64),
                                    "nan_first": np.array([np.nan, 1, 2, 2.5, 3, 4, 7, 9], np.float32),
                                    "codes": np.zeros(8, np.int64), "codes3": np.zeros(3, np.int64)})
    name = next(iter(stores))
    env = {**os.environ, "ZELTO_DERAD_WORKER_THREADS": "1"}
    out = subprocess.run([sys.executable, "-c", ROADS_SCRIPT, name, stores[name]["store_params"]["path"]], env=env,
                         capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    result = json.loads(out.stdout)
    assert result["wrong"] == []
    # The "Cpu" answers themselves: the full 64-bit range, NaN skipped, and
    # with nothing included the bins of no finite value.
    assert "(-1099511627776.0, 1099511627776.0)" in result["cpu"]["int64"]
    assert "'x': (1.0, 9.0)" in result["cpu"]["NaN first"]
    assert "'x': (0.0, 1.0)" in result["cpu"]["nothing included"]


# ---- a drawing is made of one version of the data ------------------------------------

def _memory_store_of(root, name):
    """Registers a memory store holding the files under root; returns a
    function that copies them in again."""
    def items():
        return {str(p.relative_to(root)): p.read_bytes() for p in pathlib.Path(root).rglob("*") if p.is_file()}
    store = host.register_memory_store(name, items())
    return lambda: store.items.update(items())


@pytest.mark.parametrize("layer_type, params, rewritten", [
    ("ZarrHistogramLayer", {"data_key": "v", "num_bins": 4,
                            "selection_criteria": [["Quantitative", {"values_key": "w", "min": 2, "max": 6}]]}, "v"),
    ("ZarrPointLayer", {"x_key": "v", "y_key": "w", "color_key": "codes"}, "v"),
])
def test_data_changed_under_the_memo_draws_one_version(tmp_path, layer_type, params, rewritten):
    # Eight values in two chunks; after one call with the memo on, chunk 0 is
    # rewritten.  With the default workers each call's thread may hold the
    # old entries, none, or entries it stored since: every drawing is the old
    # one or the new one, never new counts over old bins or an old extent
    # over new points.
    name = f"one_version_{layer_type}"
    root = tmp_path / name
    group = zarr.open_group(str(root), mode="w")
    for key, data in {"v": np.arange(8, dtype=np.float32), "w": np.arange(8, dtype=np.float32),
                      "codes": np.zeros(8, np.int64)}.items():
        group.create_array(key, shape=(8,), dtype=data.dtype, chunks=(4,),
                           config={"write_empty_chunks": True})[...] = data
    refresh = _memory_store_of(root, name)
    stores = {name: {"store_type": "MemoryStore", "store_params": {"message": name}}}
    drawn = layer(layer_type, layer_id="one_version", **params)

    def draw(cache):
        return run(render_py, **plot(drawn, width=60, height=40, format="Vector", stores=stores, cache_enabled=cache))

    old = draw(False)
    draw(True)
    group[rewritten][0:4] = np.array([10, 11, 12, 13], np.float32)
    refresh()
    new = draw(False)
    assert old != new
    kinds = collections.Counter("old" if d == old else "new" if d == new else "mixed" for d in
                                (draw(True) for _ in range(60)))
    assert kinds["mixed"] == 0, kinds


@pytest.mark.parametrize("at", [0, 3, 7])
def test_cpu_road_skips_a_nan_wherever_it_stands(tmp_path, at):
    # A NaN first made both bounds NaN and drew no bars.
    values = np.array([1, 2, 2.5, 3, 4, 7, 9], np.float32)
    stores = write_store(tmp_path, {"v": np.insert(values, at, np.nan)})
    histogram = zarr_histogram(num_bins=4)
    # Bin 0 holds 1, 2 and 2.5: the NaN is counted in no bin, wherever it stands.
    assert extents(histogram, stores=stores) == [("h", (1.0, 9.0), (0.0, 3.0))]
    nan_last = write_store(tmp_path, {"v": np.append(values, np.nan)})
    assert svg(histogram, stores=stores) == svg(histogram, stores=nan_last)
