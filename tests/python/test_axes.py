"""Axis and bar plot layers through the module's entry functions: sublayer
ids and order, exact SVG, reader errors, picks and one raster."""

import logging
import re

import numpy as np
import pytest

from zelto_derad._internal import pick_py, render_py
from conftest import CPU, failure, plot, run, svg


def group_ids(doc):
    return re.findall(r'<g clip-path="url\(#([^)]*)_clip_path\)"', doc)


def lines(doc):
    return [tuple(float(v) for v in m) for m in
            re.findall(r'<line [^>]*x1="([^"]*)" x2="([^"]*)" y1="([^"]*)" y2="([^"]*)"/>', doc)]


def labels(doc):
    return re.findall(r"<text [^>]*>([^<]*)</text>", doc)


def linear(**params):
    return {"layer_type": "AxisLinearLayer", "layer_params": params}


def band(**params):
    return {"layer_type": "AxisBandLayer", "layer_params": params}


def bars(**params):
    base = dict(layer_id="bars", data_unit_mode_for_identifier_dim="Pixels",
                data_unit_mode_for_quantity_dim="Data", orientation="Vertical",
                identifier=["a", "b", "c"], quantity=[0.5, 1.0, 0.25])
    return {"layer_type": "BarPlotLayer", "layer_params": {**base, **params}}


# ---- exact output -------------------------------------------------------------------


def test_band_axis_exact_svg():
    # Line sublayer, then text sublayer, both over the whole output (one shared
    # clip path named after the first); the axis line at y = 10 from the bottom,
    # marks 6 px and labels 9 px below it, reading downward.
    doc = svg(band(layer_id="x", domain=["a", "b"]), width=40, height=30, margin_bottom=10)
    text = ('<text dominant-baseline="middle" fill="rgb(0, 0, 0)" font-family="Helvetica,Nimbus Sans,sans-serif" '
            'font-size="12" font-style="normal" font-weight="normal" opacity="1" text-anchor="start" ')
    line = '<line opacity="1" stroke="rgb(0, 0, 0)" stroke-width="1" '
    assert doc == (
        '<svg height="30" width="40" xmlns="http://www.w3.org/2000/svg">\n<g>\n<defs>\n'
        '<clipPath id="x_axis_band_layer_line_sublayer_clip_path">\n<rect height="30" width="40" x="0" y="0"/>\n'
        '</clipPath>\n</defs>\n<g height="30" width="40">\n'
        '<g clip-path="url(#x_axis_band_layer_line_sublayer_clip_path)" transform="translate(0,0)">\n'
        + line + 'x1="0" x2="40" y1="20" y2="20"/>\n'
        + line + 'x1="10" x2="10" y1="20" y2="26"/>\n'
        + line + 'x1="30" x2="30" y1="20" y2="26"/>\n'
        '</g>\n<g clip-path="url(#x_axis_band_layer_line_sublayer_clip_path)" transform="translate(0,0)">\n'
        + text + 'transform="rotate(90 10 29)" x="10" y="29">a</text>\n'
        + text + 'transform="rotate(90 30 29)" x="30" y="29">b</text>\n'
        '</g>\n</g>\n</g>\n</svg>')


# ---- sublayers ----------------------------------------------------------------------


@pytest.mark.parametrize(
    "layer, first_id, groups, n_lines, n_labels",
    [
        (linear(layer_id="q", domain=[0, 1]), "q_axis_layer_line_sublayer", 2, 12, 11),
        (linear(layer_id="q", domain=[5, 5]), "q_axis_layer_line_sublayer", 1, 1, 0),
        (band(layer_id="c", domain=["a"]), "c_axis_band_layer_line_sublayer", 2, 2, 1),
        (band(layer_id="c"), "c_axis_band_layer_line_sublayer", 1, 1, 0),
        # Bars, then the quantitative axis (line, text), then the categorical axis.
        (bars(), "bars", 5, 12 + 4, 11 + 3),
        (bars(render_categorical_axis=False, render_quantitative_axis=False), "bars", 1, 0, 0),
        (bars(identifier=[], quantity=[]), "bars", 4, 12 + 1, 11),
    ],
)
def test_sublayers_in_drawing_order(layer, first_id, groups, n_lines, n_labels):
    doc = svg(layer)
    ids = group_ids(doc)
    assert ids[0] == first_id and len(ids) == groups
    assert len(lines(doc)) == n_lines and len(labels(doc)) == n_labels


def test_default_domain_is_the_visible_range():
    doc = svg(linear(position="Left"), width=100, height=100)
    assert labels(doc) == ["0", "0.10", "0.20", "0.30", "0.40", "0.50", "0.60", "0.70", "0.80", "0.90", "1"]
    # The axis line, then one mark per tick; y is flipped in SVG.
    assert lines(doc)[0] == (0, 0, 100, 0)
    assert lines(doc)[1] == (0, -6, 100, 100)


def readme_camera(x0, x1, y0, y1):
    # The README's camera for a view of x in [x0, x1] and y in [y0, y1].
    sx, sy = 1 / (x1 - x0), 1 / (y1 - y0)
    return [sx, 0, 0, 0, 0, sy, 0, 0, 0, 0, 1, 0, (1 - 2 * x0) * sx - 1, (1 - 2 * y0) * sy - 1, 0, 1]


@pytest.mark.parametrize("top, count, last", [(7, 15, "7"), (2.5, 13, "2.40"), (9, 10, "9"), (6000, 13, "6000"),
                                              (10, 11, "10")])
def test_an_axis_over_a_view_from_0_labels_its_0(top, count, last):
    # The view's ends come out of f32 arithmetic: the low end of [0, 7] lies a
    # little above 0, and the tick at 0 is still made.
    doc = svg(linear(position="Left"), width=100, height=300, margin_left=40, margin_top=10,
              aspect_ratio_mode="Ignore", camera_view=readme_camera(0, 1, 0, top))
    got = labels(doc)
    assert (got[0], len(got), got[-1]) == ("0", count, last), got


@pytest.mark.parametrize(
    "domain, expected",
    [
        # Two decimals would show "0.00" from 0.001 on: four tell the ticks
        # apart, while the exponent labels keep theirs.
        ([0, 0.003], ["0", "2.00e-4", "4.00e-4", "6.00e-4", "8.00e-4"]
         + [f"{v / 10000:.4f}" for v in range(10, 31, 2)]),
        ([0, 0.05], ["0"] + [f"{v / 1000:.3f}" for v in range(5, 51, 5)]),
        ([1000.002, 1000.01], [f"{1000 + v / 1000:.3f}" for v in range(2, 11)]),
        ([1e6, 1e6 + 100], [f"1.{v:05d}e6" for v in range(0, 11)]),
        # Axes whose two-decimal labels differ keep them.
        ([0, 7], ["0", "0.50", "1", "1.50", "2", "2.50", "3", "3.50", "4", "4.50", "5", "5.50", "6", "6.50", "7"]),
    ],
)
def test_linear_axis_labels_tell_neighbouring_ticks_apart(domain, expected):
    assert labels(svg(linear(position="Bottom", domain=domain))) == expected
    # Given labels are kept; the formatted ones that follow tell their own neighbours apart.
    assert labels(svg(linear(position="Bottom", domain=[0, 0.05], tick_labels=["a", "b"])))[:4] == \
        ["a", "b", "0.010", "0.015"]


def test_linear_axis_positions_and_labels():
    doc = svg(linear(position={"Bottom": None}, domain=[10, 0], tick_values=[10, 5, 20], tick_labels=["ten"],
                     fit_outer_ticks=True), width=200, height=100, margin_left=50, margin_right=50,
              margin_bottom=40)
    assert labels(doc) == ["ten", "5", "20"]
    # 10 at the start of the range, 20 outside it (the scale does not clamp).
    assert [x1 for (x1, _, _, _) in lines(doc)] == [50, 50, 100, -50]
    assert lines(doc)[1][2:] == (60, 66)
    assert 'rotate(90 50 69)' in doc


def test_array_form_and_reader_errors():
    assert labels(svg({"layer_type": "AxisLinearLayer", "layer_params": ["a", "Top", [1], None, False, [0, 2]]})) \
        == ["1"]
    assert labels(svg({"layer_type": "AxisBandLayer", "layer_params": ["b", "Right", ["u", "v"]]})) == ["u", "v"]


@pytest.mark.parametrize(
    "layer, message",
    [
        (linear(position="Middle"), "unknown variant `Middle`, expected one of `Top`, `Right`, `Bottom`, `Left`"),
        (linear(domain=[0, 1, 2]), "invalid length 3, expected fewer elements in array"),
        (linear(domain=[0]), "invalid length 1, expected an array of length 2"),
        (linear(tick_values="x"), 'invalid type: string "x", expected a sequence'),
        ({"layer_type": "AxisLinearLayer", "layer_params": ["a", "Top", None, None, False, None, 1]},
         "invalid length 7, expected fewer elements in array"),
        ({"layer_type": "AxisLinearLayer", "layer_params": 3}, "expected struct AxisLinearLayerParams"),
        (band(domain=[1]), "invalid type: integer `1`, expected a string"),
        ({"layer_type": "AxisBandLayer", "layer_params": '{"layer_id": "a", "layer_id": "b"}'},
         "expected struct AxisBandLayerParams"),
        (bars(orientation="Diagonal"), "unknown variant `Diagonal`, expected `Vertical` or `Horizontal`"),
        ({"layer_type": "BarPlotLayer", "layer_params": {"layer_id": "b"}},
         "missing field `data_unit_mode_for_identifier_dim`"),
        (bars(quantity=[1, 2]), "quantity has length 2 but identifier has length 3"),
        (bars(fill_color={"color_mode": "InstancedRgb", "color_params": {
            "r_values": {"dtype": "Uint8", "values": [1]}, "g_values": {"dtype": "Uint8", "values": [1]},
            "b_values": {"dtype": "Uint8", "values": [1]}}}),
         "ColorMode r_values has length 1 but layer has 3 elements"),
    ],
)
def test_reader_and_construction_errors(layer, message):
    assert message in failure(layer)


# ---- bar plot -----------------------------------------------------------------------


def test_vertical_bars_in_svg():
    doc = svg(bars(render_categorical_axis=False, render_quantitative_axis=False), width=300, height=100)
    rects = re.findall(r'<rect [^>]*/>', doc[doc.index("<g clip-path"):])
    assert len(rects) == 3
    xs = [(float(re.search(r' x="([^"]*)"', r).group(1)), float(re.search(r' width="([^"]*)"', r).group(1)))
          for r in rects]
    assert xs == [(2, 96), (102, 96), (202, 96)]


def test_pick_answers_for_the_column_under_the_pointer(caplog):
    caplog.set_level(logging.INFO)
    layer = bars(render_categorical_axis=False, render_quantitative_axis=False)
    for y in (5.0, 95.0):
        result = run(pick_py, 150.0, y, **plot(layer, width=300, height=100, **CPU))
        assert [(r["layer_id"], r["info"]) for r in result["layer_results"]] == [
            ("bars", {"index": "1", "identifier": "b", "quantity": "1"})]
    assert "bar_idx is 1." in caplog.text
    # Horizontal bars, and categories in other units than pixels, answer nothing.
    for other in (dict(orientation="Horizontal"), dict(data_unit_mode_for_identifier_dim="Data"),
                  dict(data_unit_mode_for_identifier_dim="Normalized")):
        none = run(pick_py, 150.0, 5.0, **plot(bars(**other), width=300, height=100, **CPU))
        assert none["layer_results"] == []


# ---- raster -------------------------------------------------------------------------


def test_band_axis_raster():
    out = run(render_py, **plot(band(domain=["a"], position="Left"), width=16, height=16, margin_left=8))
    assert len(out) == 16 * 16 * 4 + 1 and out[-1] == 0
    image = np.frombuffer(out[:-1], np.uint8).reshape(16, 16, 4)
    # The axis line at x = 8 runs the whole height; the mark at y = 8 reaches left to x = 2.
    assert image[:, 8, 3].min() > 0 or image[:, 7, 3].min() > 0
    assert image[7:9, 3, 3].max() > 0
    assert image[:, 12:, 3].max() == 0


def test_fit_outer_ticks_changes_nothing_and_surplus_labels_are_ignored():
    base = dict(layer_id="a", position="Right", domain=[0, 2], tick_values=[0, 1])
    assert svg(linear(**base, fit_outer_ticks=True)) == svg(linear(**base, fit_outer_ticks=False))
    assert labels(svg(linear(**base, tick_labels=["x", "y", "z"]))) == ["x", "y"]
