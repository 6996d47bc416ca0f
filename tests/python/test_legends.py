"""The colormap and point-size legends through the module's entry functions:
sublayers and layout in SVG, the ramp's pixels, reader and construction
errors, and one raster."""

import base64
import re

import numpy as np
import pytest

from test_bitmap_layer import read_png
from zelto_derad._internal import pick_py, render_py
from conftest import CPU, failure, plot, run, svg

VIRIDIS_0 = [68, 1, 84]
VIRIDIS_1 = [253, 231, 37]


def colormap_legend(params):
    return {"layer_type": "LegendColormapQuantitativeLayer", "layer_params": params}


def size_legend(params):
    return {"layer_type": "LegendPointSizeQuantitativeLayer", "layer_params": params}


def group_ids(doc):
    return re.findall(r'<g clip-path="url\(#([^)]*)_clip_path\)"', doc)


def attrs(tag):
    return dict(re.findall(r'([\w:-]+)="([^"]*)"', tag))


def lines(doc):
    return [tuple(float(v) for v in m) for m in
            re.findall(r'<line [^>]*x1="([^"]*)" x2="([^"]*)" y1="([^"]*)" y2="([^"]*)"/>', doc)]


def texts(doc):
    return [(attrs(m.group(1)), m.group(2)) for m in re.finditer(r"<text ([^>]*)>([^<]*)</text>", doc)]


def ramp(doc):
    """The ramp's group transform and its pixels (rows from the top, RGB)."""
    (image,) = re.findall(r"<image\b[^>]*/>", doc)
    href = attrs(image)["href"]
    prefix = "data:image/png;base64,"
    assert href.startswith(prefix)
    transforms = re.findall(r'<g [^>]*transform="([^"]*)"', doc)
    scaled = [t for t in transforms if "scale" in t]
    return scaled, read_png(base64.b64decode(href[len(prefix):]))[:, :, :3]


# ---- colormap legend ----------------------------------------------------------------


def test_colormap_legend_defaults():
    doc = svg(colormap_legend({"layer_id": "legend"}), width=400, height=300)
    # Gradient, axis line, axis labels: one clip path over the whole output,
    # named after the first sublayer.
    assert group_ids(doc) == ["legend_legend_colormap_quantitative_layer_gradient_sublayer"] * 3
    # The 256 x 1 ramp fills x 0..400 and y 270..284, i.e. 16..30 px below the top.
    scaled, pixels = ramp(doc)
    assert scaled == ["translate(0,16) scale(1.5625,14)"]
    assert pixels.shape == (1, 256, 3)
    assert pixels[0, 0].tolist() == VIRIDIS_0 and pixels[0, 255].tolist() == VIRIDIS_1
    # Axis line 32 px below the top, ticks at the ramp's ends, labels "0" and "1".
    assert lines(doc) == [(0, 400, 32, 32), (0, 0, 32, 38), (400, 400, 32, 38)]
    assert [t for _, t in texts(doc)] == ["0", "1"]


def test_colormap_legend_title_bounds_scale_and_reverse():
    doc = svg(colormap_legend({"layer_id": "c", "title": "Expression", "colormap": "Plasma", "reverse": True,
                               "bounds": {"margin_left": 10, "margin_right": 20, "margin_top": 5},
                               "scale": {"domain": [0, 1000000], "range": [7, 3], "clamp": True}}),
              width=200, height=100)
    assert group_ids(doc)[0] == "c_legend_colormap_quantitative_layer_title_sublayer"
    (title, _, _) = texts(doc)
    assert title[1] == "Expression"
    assert (title[0]["x"], title[0]["y"], title[0]["dominant-baseline"], title[0]["text-anchor"]) == \
        ("10", "5", "text-before-edge", "start")
    assert [t for _, t in texts(doc)[1:]] == ["0", "1.00e6"]
    scaled, pixels = ramp(doc)
    # x 10..180, 21..35 px below the top.
    assert scaled == ["translate(10,21) scale(0.6640625,14)"]
    plain = ramp(svg(colormap_legend({"colormap": "Plasma"}), width=200, height=100))[1]
    assert pixels.tolist() == plain[:, ::-1].tolist()
    assert lines(doc)[0] == (10, 180, 37, 37)


@pytest.mark.parametrize(
    "domain, expected",
    [([0, 1000000], ["0", "1.00e6"]), ([0.25, 0.5], ["0.25", "0.50"]), ([0.001, 0.0012], ["0.0010", "0.0012"]),
     ([1000000, 1000100], ["1.0000e6", "1.0001e6"])],
)
def test_colormap_legend_end_labels(domain, expected):
    doc = svg(colormap_legend({"scale": {"domain": domain, "range": [0, 1], "clamp": False}}))
    assert [t for _, t in texts(doc)] == expected


@pytest.mark.parametrize("reverse, top, bottom", [(False, VIRIDIS_1, VIRIDIS_0), (True, VIRIDIS_0, VIRIDIS_1)])
def test_colormap_legend_vertical(reverse, top, bottom):
    doc = svg(colormap_legend({"orientation": "Vertical", "reverse": reverse,
                               "bounds": {"margin_left": 4, "margin_bottom": 10}}), width=100, height=300)
    scaled, pixels = ramp(doc)
    assert pixels.shape == (256, 1, 3)
    assert pixels[0, 0].tolist() == top and pixels[255, 0].tolist() == bottom
    # x 4..18, y 10..284 from the bottom: 274 px tall, its top 16 px below the output's top.
    assert scaled == ["translate(4,16) scale(14,1.0703125)"]
    # The axis line 2 px right of the ramp, from y 10 to 284; marks and labels to its right.
    assert lines(doc) == [(20, 20, 290, 16), (20, 26, 290, 290), (20, 26, 16, 16)]
    labels = texts(doc)
    assert [(a["x"], a["text-anchor"], t) for a, t in labels] == [("29", "start", "0"), ("29", "start", "1")]


def test_colormap_legend_prepared_twice_keeps_one_set_of_sublayers():
    layer = colormap_legend({"layer_id": "l", "title": "t"})
    doc = svg(layer, layer)
    ids = group_ids(doc)
    assert len(ids) == 8 and ids[:4] == ids[4:]


def test_colormap_legend_array_form():
    doc = svg(colormap_legend(["a", None, "", "Viridis", False, [[5, 10], [0, 1], False], "Horizontal"]),
              width=400, height=300)
    assert [t for _, t in texts(doc)] == ["5", "10"]


@pytest.mark.parametrize(
    "params, message",
    [
        ({"colormap": "Rainbow"}, "unknown variant `Rainbow`"),
        ({"orientation": "Diagonal"}, "unknown variant `Diagonal`, expected `Vertical` or `Horizontal`"),
        ({"scale": {"domain": [0, 1], "range": [0, 1]}}, "missing field `clamp`"),
        ({"scale": {"domain": [0], "range": [0, 1], "clamp": False}}, "invalid length 1"),
        ({"scale": [[0, 1], [0, 1]]}, "invalid length 2"),
        ({"reverse": 1}, "invalid type: integer `1`, expected a boolean"),
        (["a", None, "", "Viridis", False, None, "Vertical", 1], "invalid length 8, expected fewer elements"),
        (3, "expected struct LegendColormapQuantitativeLayerParams"),
        ('{"title": "a", "title": "b"}', "expected struct LegendColormapQuantitativeLayerParams"),
    ],
)
def test_colormap_legend_reader_errors(params, message):
    assert message in failure(colormap_legend(params))


# ---- point-size legend --------------------------------------------------------------


def circles(doc):
    return [(float(a["cx"]), float(a["cy"]), float(a["r"]), a["fill"])
            for a in (attrs(m) for m in re.findall(r"<circle\b[^>]*/>", doc))]


def test_point_size_legend_defaults():
    doc = svg(size_legend({"layer_id": "s"}), width=200, height=100)
    assert group_ids(doc) == ["s_legend_point_size_quantitative_layer_points_sublayer",
                              "s_legend_point_size_quantitative_layer_points_sublayer"]
    marks = circles(doc)
    assert [(x, y) for x, y, _, _ in marks] == [(10, 10), (40, 10), (70, 10), (100, 10)]
    assert [r for _, _, r, _ in marks] == pytest.approx([2, 14 / 3, 22 / 3, 10], abs=1e-5)
    assert {f for *_, f in marks} == {"rgb(120, 120, 120)"}
    labels = texts(doc)
    assert [t for _, t in labels] == ["0", "0.33", "0.67", "1"]
    assert {(a["y"], a["text-anchor"], a["dominant-baseline"]) for a, _ in labels} == {("24", "middle", "text-before-edge")}
    assert [a["x"] for a, _ in labels] == ["10", "40", "70", "100"]


def test_point_size_legend_title_moves_everything_down():
    doc = svg(size_legend({"layer_id": "s", "title": "Size", "bounds": {"margin_left": 3, "margin_top": 2,
                                                                         "margin_right": 50, "margin_bottom": 50}}),
              width=200, height=100)
    assert group_ids(doc)[0] == "s_legend_point_size_quantitative_layer_title_sublayer"
    (title, *_) = texts(doc)
    assert (title[0]["x"], title[0]["y"], title[0]["dominant-baseline"], title[1]) == ("3", "2", "text-before-edge", "Size")
    assert [(x, y) for x, y, _, _ in circles(doc)] == [(13, 28), (43, 28), (73, 28), (103, 28)]


def test_point_size_legend_vertical():
    doc = svg(size_legend({"orientation": "Vertical", "num_steps": 2, "point_shape_mode": "Square",
                           "point_color": [1, 2, 3]}), width=100, height=200)
    assert "<circle" not in doc
    labels = texts(doc)
    assert [(a["x"], a["y"], a["text-anchor"], a["dominant-baseline"], t) for a, t in labels] == [
        ("24", "40", "start", "middle", "0"), ("24", "10", "start", "middle", "1")]
    assert 'fill="rgb(1, 2, 3)"' in doc


@pytest.mark.parametrize(
    "scale, labels, radii",
    [
        # A decreasing domain keeps its own order.
        ({"domain": [10, 0], "range": [1, 5], "clamp": False}, ["10", "5", "0"], [1, 3, 5]),
        # A domain of zero width: every radius is the middle of the range.
        ({"domain": [3, 3], "range": [2, 6], "clamp": True}, ["3", "3", "3"], [4, 4, 4]),
        # Labels that two decimals would not tell apart take the decimals that do.
        ({"domain": [0.01, 0.02], "range": [1, 5], "clamp": False}, ["0.010", "0.015", "0.020"], [1, 3, 5]),
    ],
)
def test_point_size_legend_scales(scale, labels, radii):
    doc = svg(size_legend({"scale": scale, "num_steps": 3}))
    assert [t for _, t in texts(doc)] == labels
    assert [r for _, _, r, _ in circles(doc)] == radii


@pytest.mark.parametrize(
    "params, message",
    [
        ({"num_steps": 1}, "LegendPointSizeQuantitativeLayer num_steps must be >= 2 (got 1), so both ends of "
                           "the domain are represented"),
        ({"num_steps": 0}, "(got 0)"),
        ({"num_steps": -1}, "invalid value: integer `-1`"),
        ({"num_steps": 4294967295}, "LegendPointSizeQuantitativeLayer num_steps must be <= 4096 (got 4294967295)"),
        ({"point_color": [1, 2, 300]}, "invalid value: integer `300`"),
        ({"scale": {"domain": [0, 1], "clamp": False}}, "missing field `range`"),
        ({"point_shape_mode": "Star"}, "unknown variant `Star`"),
    ],
)
def test_point_size_legend_errors(params, message):
    assert message in failure(size_legend(params))


def test_legends_answer_no_picks():
    layers = [colormap_legend({"layer_id": "c"}), size_legend({"layer_id": "s"})]
    result = run(pick_py, 10.0, 90.0, **plot(*layers, **CPU))
    assert result["layer_results"] == []


def test_colormap_legend_raster():
    out = run(render_py, **plot(colormap_legend({}), width=64, height=40))
    assert len(out) == 64 * 40 * 4 + 1
    image = np.frombuffer(out[:-1], np.uint8).reshape(40, 64, 4)
    # The ramp's rows 17..29 from the top: dark violet at the left, yellow at the right.
    left, right = image[22, 1, :3].astype(int), image[22, 62, :3].astype(int)
    assert right[0] > 200 and right[1] > 200 and left[2] > left[1]


# ---- legends beyond the output ------------------------------------------------------


def marks(doc):
    return re.findall(r"<(text|line|circle|rect|image)\b(?![^>]*/>\s*</clipPath>)", doc)


@pytest.mark.parametrize("layer, orientation, bounds, written", [
    # The corner at the output's right edge: a legend set from its start lies
    # wholly beyond it; four pixels in, the title's first letter shows.
    *[(layer, orientation, {"margin_left": left}, left < 100)
      for layer, orientation in ((size_legend, "Vertical"), (colormap_legend, "Vertical"))
      for left in (100, 96)],
    # A row's labels are centred on its points: they may reach back over the
    # corner by their length, bounded without measuring them.
    (size_legend, "Horizontal", {"margin_left": 140}, False),
    (size_legend, "Horizontal", {"margin_left": 96}, True),
    # The ramp's area of negative length shows nothing; of some length, it shows.
    (colormap_legend, "Horizontal", {"margin_left": 60, "margin_right": 60}, False),
    (colormap_legend, "Horizontal", {"margin_left": 40, "margin_right": 40}, True),
    (colormap_legend, "Vertical", {"margin_top": 60, "margin_bottom": 60}, False),
    (colormap_legend, "Vertical", {"margin_top": 20, "margin_bottom": 20}, True),
    # Below the output, farther than its title reaches up (librsvg sets a
    # title hanging from its anchor on its baseline there, above it).
    (colormap_legend, "Horizontal", {"margin_top": 140}, False),
])
def test_legends_beyond_the_output_or_without_ramp_write_nothing(layer, orientation, bounds, written):
    doc = svg(layer({"layer_id": "l", "title": "t", "orientation": orientation, "bounds": bounds}),
              width=100, height=100)
    found = marks(doc)
    assert (("text" in found) if written else found == []), (bounds, found)
