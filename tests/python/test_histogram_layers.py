"""Precomputed histogram and histogram layers through the module's entry
functions: sublayers in drawing order, exact bars in SVG, extents and reader
errors."""

import re
import xml.etree.ElementTree as ElementTree

import pytest

from zelto_derad._internal import extent_py, render_py
from conftest import CPU, ROADS, camera, failure, plot, run, svg


def extents(*layers):
    result = run(extent_py, **plot(*layers, **CPU))
    return [(r["layer_id"], r["x"], r["y"], r["z"]) for r in result["layer_results"]]


def groups(doc):
    """The body of every clipped layer group, in drawing order."""
    return [body for (_, body) in re.findall(r'<g clip-path="[^"]*"[^>]*?(/>|>(.*?)</g>)', doc, re.S)]


def kinds(doc):
    """The element kind of every group: "rect", "line" or "text"."""
    return [re.match(r"\s*<(\w+)", body).group(1) if body.strip() else "empty" for body in groups(doc)]


def attr(element, name):
    return float(re.search(rf' {name}="([^"]*)"', element).group(1))


def bars_of(doc, index):
    """(x, y, width, height) of each rect in the index-th group."""
    return [tuple(attr(r, n) for n in ("x", "y", "width", "height"))
            for r in re.findall(r"<rect [^>]*/>", groups(doc)[index])]


def fills_of(doc, index):
    return set(re.findall(r'<rect [^>]*fill="([^"]*)"', groups(doc)[index]))


def precomputed(**params):
    return {"layer_type": "PrecomputedHistogramLayer", "layer_params": params}


NAN, INF = float("nan"), float("inf")


def histogram(**params):
    base = dict(layer_id="h", orientation="Vertical", data=[0, 0.1, 0.2, 0.3, 0.9, 1.0], num_bins=4)
    return {"layer_type": "HistogramLayer", "layer_params": {**base, **params}}


# ---- precomputed histogram ----------------------------------------------------------


AXES = ["line", "text", "line", "text"]


@pytest.mark.parametrize(
    "layer, expected",
    [
        # Bars, then the value axis and the quantity axis (each its lines, then its labels).
        (precomputed(num_bins=2, quantity=[0.5, 1]), ["rect"] + AXES),
        (precomputed(num_bins=2, quantity=[0.5, 1], background_quantity=[1, 1]), ["rect", "rect"] + AXES),
        (precomputed(num_bins=0, quantity=[1]), ["empty"] + AXES),
        (histogram(), ["rect"] + AXES),
    ],
)
def test_sublayers_in_drawing_order(layer, expected):
    assert kinds(svg(layer)) == expected


def test_vertical_bars_one_pixel_apart():
    # 100 pixels show [0, 1]: each bin is 25 pixels wide, each bar 24.
    doc = svg(precomputed(layer_id="p", num_bins=4, quantity=[0.5, 0.25, 1, 0.75],
                          background_quantity=[1, 1, 1, 1], fill_color=[1, 2, 3]))
    assert bars_of(doc, 1) == [(0.5, 50, 24, 50), (25.5, 75, 24, 25), (50.5, 0, 24, 100), (75.5, 25, 24, 75)]
    assert bars_of(doc, 0) == [(x, 0, 24, 100) for x in (0.5, 25.5, 50.5, 75.5)]
    assert fills_of(doc, 1) == {"rgb(1, 2, 3)"}
    assert fills_of(doc, 0) == {"rgb(200, 200, 200)"}


@pytest.mark.parametrize(
    "params, expected",
    [
        # Fewer quantities than bins: only the first bins get bars; surplus quantities are ignored.
        (dict(num_bins=4, quantity=[0.5]), [(0.5, 50, 24, 50)]),
        (dict(num_bins=2, quantity=[0.5, 0.5, 0.5]), [(0.5, 50, 49, 50), (50.5, 50, 49, 50)]),
        (dict(num_bins=2, quantity=[0.5, 0.5], bar_margin=0), [(0, 50, 50, 50), (50, 50, 50, 50)]),
        # A margin wider than a bin leaves zero-width bars at the bin centres.
        (dict(num_bins=2, quantity=[0.5, 0.5], bar_margin=80), [(25, 50, 0, 50), (75, 50, 0, 50)]),
        (dict(num_bins=2, quantity=[0.5, 0.25], orientation="Horizontal"), [(0, 50.5, 50, 49), (0, 0.5, 25, 49)]),
        (dict(num_bins=2, bin_min=0.5, quantity=[0.5, 0.5], quantity_min=0.25),
         [(50.5, 50, 24, 25), (75.5, 50, 24, 25)]),
        # Equal bin ends spread 0.5 either way: the bins of [0, 1].
        (dict(num_bins=2, bin_min=0.5, bin_max=0.5, quantity=[0.5, 0.5]), [(0.5, 50, 49, 50), (50.5, 50, 49, 50)]),
    ],
)
def test_bar_geometry(params, expected):
    assert bars_of(svg(precomputed(layer_id="p", **params)), 0) == expected


def test_horizontal_axes_swap_sides():
    horizontal = groups(svg(precomputed(orientation="Horizontal", num_bins=2, quantity=[1, 2])))
    vertical = groups(svg(precomputed(num_bins=2, quantity=[1, 2])))
    # The value axis now runs along the left edge, the quantity axis along the bottom.
    assert horizontal[1:3] == vertical[3:5] and horizontal[3:5] == vertical[1:3]


@pytest.mark.parametrize(
    "params, x, y",
    [
        ({}, (0, 1), (0, 1)),
        (dict(bin_min=-2, bin_max=3, quantity_min=1, quantity_max=7, quantity=[100]), (-2, 3), (1, 7)),
        (dict(orientation="Horizontal", bin_min=-2, bin_max=3, quantity_max=7), (0, 7), (-2, 3)),
        # Neither range is empty: equal bin ends spread 0.5 either way, equal
        # quantities reach one unit up.
        (dict(bin_min=7, bin_max=7, quantity_max=0), (6.5, 7.5), (0, 1)),
        (dict(orientation="Horizontal", bin_min=2, bin_max=2, num_bins=1, quantity_min=3, quantity_max=3),
         (3, 4), (1.5, 2.5)),
        # A bound beyond the f32 range is absent, as in HistogramLayer: its default.
        (dict(bin_min=1e39, bin_max=2), (0, 2), (0, 1)),
        (dict(bin_min=-2, bin_max=1e39), (-2, 1), (0, 1)),
        (dict(bin_min=-1e39, bin_max=-1e39), (0, 1), (0, 1)),
    ],
)
def test_precomputed_extent(params, x, y):
    assert extents(precomputed(layer_id="p", **params)) == [("p", x, y, None)]


def test_defaults_only_draw_no_bars():
    doc = svg({"layer_type": "PrecomputedHistogramLayer", "layer_params": {}})
    assert bars_of(doc, 0) == []
    assert extents({"layer_type": "PrecomputedHistogramLayer", "layer_params": {}}) == [("", (0, 1), (0, 1), None)]


# ---- histogram ----------------------------------------------------------------------

def heights(doc):
    return [h for (_, _, _, h) in bars_of(doc, 0)]


@pytest.mark.parametrize(
    "params, counts",
    [
        # The data's extent [0, 1] in four bins.
        ({}, [3, 1, 0, 2]),
        # One end alone is not used.
        (dict(data_min=-10), [3, 1, 0, 2]),
        (dict(data_max=10), [3, 1, 0, 2]),
        (dict(data_min=0, data_max=2), [4, 1, 1, 0]),
        # Values outside the range land in the first or the last bin.
        (dict(data_min=0.25, data_max=0.75), [4, 0, 0, 2]),
        # Equal ends spread 0.5 either way: [0.5, 1.5].
        (dict(data_min=1, data_max=1), [4, 1, 1, 0]),
        (dict(data=[], data_min=0, data_max=1), [0, 0, 0, 0]),
        # NaN is never counted; the bins span the finite values, and the
        # infinities count in the first or the last bin.
        (dict(data=[0, 0.1, NAN, 0.2, 0.3, 0.9, 1.0]), [3, 1, 0, 2]),
        (dict(data=[-INF, 0, 0.1, 0.2, 0.3, 0.9, 1.0, INF, INF]), [4, 1, 0, 4]),
        (dict(data=(0.25,) * 20 + (NAN, INF, 0.75, -INF)), [21, 0, 0, 2]),  # a long tuple
        # Without a finite value the bins span [0, 1].
        (dict(data=[NAN, INF, -INF, INF]), [1, 0, 0, 2]),
    ],
)
def test_histogram_counts(params, counts):
    assert heights(svg(histogram(**params))) == [100 * c for c in counts]


@pytest.mark.parametrize("road", sorted(ROADS))
@pytest.mark.parametrize(
    "params, bins, counts",
    [
        # A bound beyond f32 is no bound: the bins span the data's extent.
        (dict(data_min=-1e39, data_max=1), (0, 1), [3, 1, 0, 2]),
        (dict(data_min=0, data_max=1e39), (0, 1), [3, 1, 0, 2]),
        (dict(data_min=-1e39, data_max=1e39), (0, 1), [3, 1, 0, 2]),
        (dict(data_min=1e39, data_max=0.5), (0, 1), [3, 1, 0, 2]),
        # Equal ends spread 0.5 either way, or one f32 step per bin where that is wider.
        (dict(data_min=1, data_max=1), (0.5, 1.5), [4, 1, 1, 0]),
        (dict(data_min=1e8, data_max=1e8), (1e8 - 32, 1e8 + 32), [6, 0, 0, 0]),
        # So do the data's own equal ends.
        (dict(data=[7, 7, 7]), (6.5, 7.5), [0, 0, 3, 0]),
        (dict(data=[7, 7], data_min=7), (6.5, 7.5), [0, 0, 2, 0]),
    ],
)
def test_histogram_range_on_every_road(params, bins, counts, road):
    lo, hi = bins
    view = camera(lo, hi, 0, max(counts))
    expected = precomputed(layer_id="h_precomputed_histogram_sublayer", num_bins=4, bin_min=lo, bin_max=hi,
                           quantity_max=max(counts), quantity=counts)
    out = run(render_py, **plot(histogram(**params), format="Vector", **view, **ROADS[road]))
    assert out[-1] == 0
    drawn = out[:-1].decode()
    assert bars_of(drawn, 0) == bars_of(svg(expected, **view), 0)
    assert all(width > 0 for (_, _, width, _) in bars_of(drawn, 0))


def test_empty_data_without_a_range_renders():
    # No finite value has no range of its own: the bins span [0, 1], four
    # bars of zero count where the given range [0, 1] puts them.
    doc = svg(histogram(data=[]))
    ElementTree.fromstring(doc)
    assert bars_of(doc, 0) == bars_of(svg(histogram(data=[], data_min=0, data_max=1)), 0)
    assert heights(doc) == [0, 0, 0, 0]
    assert "NaN" not in doc and "inf" not in doc


def test_histogram_bar_positions_and_colour():
    doc = svg(histogram(data_min=0, data_max=1, fill_color=[9, 8, 7]))
    assert [(x, w) for (x, _, w, _) in bars_of(doc, 0)] == [(0.5, 24), (25.5, 24), (50.5, 24), (75.5, 24)]
    assert fills_of(doc, 0) == {"rgb(9, 8, 7)"}


@pytest.mark.parametrize("cache", [True, False])
def test_new_data_under_the_same_id_is_counted_afresh(cache):
    first = heights(svg(histogram(), cache_enabled=cache))
    second = heights(svg(histogram(data=[0, 0, 0, 1, 1, 1]), cache_enabled=cache))
    assert first == [300, 100, 0, 200] and second == [300, 0, 0, 300]


def test_histogram_reports_no_extent():
    assert extents(histogram()) == []


@pytest.mark.parametrize(
    "layer, message",
    [
        ({"layer_type": "HistogramLayer", "layer_params": {"orientation": "Vertical", "data": [], "num_bins": 1}},
         "missing field `layer_id`"),
        ({"layer_type": "HistogramLayer", "layer_params": {"layer_id": "h", "data": [], "num_bins": 1}},
         "missing field `orientation`"),
        ({"layer_type": "HistogramLayer", "layer_params": {"layer_id": "h", "orientation": "Vertical",
                                                           "num_bins": 1}}, "missing field `data`"),
        ({"layer_type": "HistogramLayer", "layer_params": {"layer_id": "h", "orientation": "Vertical",
                                                           "data": []}}, "missing field `num_bins`"),
        (histogram(data="x"), 'invalid type: string "x", expected a sequence'),
        (histogram(num_bins=-1), "invalid value: integer `-1`, expected u32"),
        (histogram(fill_color=[1, 2, 300]), "invalid value: integer `300`, expected u8"),
        (histogram(num_bins=0), "A histogram needs at least 1 bin (num_bins is 0)"),
        (histogram(data_min=1, data_max=0.5), "data_min (1) is greater than data_max (0.5)"),
        (precomputed(bin_min=1, bin_max=0), "bin_min (1) is greater than bin_max (0): a histogram's bins run from "
                                            "bin_min up to bin_max"),
        (precomputed(bin_min=1e39, bin_max=-0.5), "bin_min (0) is greater than bin_max (-0.5)"),
        (precomputed(bin_max=-3), "bin_min (0) is greater than bin_max (-3)"),
        (precomputed(orientation="Diagonal"), "unknown variant `Diagonal`, expected `Vertical` or `Horizontal`"),
        (precomputed(quantity=[1, "a"]), 'invalid type: string "a", expected f32'),
        ({"layer_type": "PrecomputedHistogramLayer", "layer_params": 3},
         "expected struct PrecomputedHistogramLayerParams"),
    ],
)
def test_reader_errors(layer, message):
    assert message in failure(layer)


# Both histogram layers read a bound that is NaN, infinite or beyond f32 as
# absent; PrecomputedHistogramLayer then takes its default (0 or 1), and
# HistogramLayer spans its data's extent, [0, 1] for these values.
@pytest.mark.parametrize("bad", [NAN, INF, -INF, 1e39, -1e39, None])
@pytest.mark.parametrize("low", [True, False])
def test_both_histogram_layers_read_a_non_finite_bound_as_absent(bad, low):
    lo, hi = ("bin_min", "bin_max") if low else ("bin_max", "bin_min")
    given = precomputed(layer_id="p", num_bins=4, quantity=[1, 2, 3, 4], **{lo: bad, hi: 0.5 if low else 0.25})
    absent = precomputed(layer_id="p", num_bins=4, quantity=[1, 2, 3, 4], **{hi: 0.5 if low else 0.25})
    assert svg(given) == svg(absent)
    assert extents(given) == extents(absent)
    lo, hi = ("data_min", "data_max") if low else ("data_max", "data_min")
    assert svg(histogram(**{lo: bad, hi: 0.5})) == svg(histogram()) == svg(histogram(**{lo: bad}))
    # The array form of the parameters reads them alike.
    as_array = [given["layer_params"].get(k) for k in (
        "layer_id", "bounds", "orientation", "bin_min", "bin_max", "num_bins", "quantity_min", "quantity_max",
        "quantity")]
    as_array[2] = "Vertical"
    as_array[6:8] = [0.0, 1.0]
    assert svg({"layer_type": "PrecomputedHistogramLayer", "layer_params": as_array}) == svg(absent)
