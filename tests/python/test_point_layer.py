"""The point layer through the module's entry functions: parameters and
construction checks, SVG output, raster output, picks."""

import re

import numpy as np
import pytest

from zelto_derad._internal import brush_py, extent_py
from conftest import CPU, f32, failure, pick_result, plot, raster, run, svg


def points(**params):
    return {"layer_type": "PointLayer", "layer_params": params}


def marks(text):
    """The marks of the layers (the clip paths' rectangles left out)."""
    return text[text.index("</defs>"):] if "</defs>" in text else text


def children(text):
    """The element tags of the marks, in order."""
    return re.findall(r"<(circle|rect)\b[^>]*/>", marks(text))


# ---- parameters and construction ------------------------------------------------

RADIUS_DATA = {"size_mode": "InstancedSize", "size_params": {"values": f32(1, 2)}}
OPACITY_SHORT = {"opacity_mode": "InstancedOpacity", "opacity_params": {"values": f32(1)}}
COLOR_SHORT = {"color_mode": "Quantitative", "color_params": {"values": f32(0, 1), "colormap": "Viridis"}}


def codes(n):
    return {
        "criteria_mode": "Categorical",
        "criteria_params": {"codes": {"dtype": "Int32", "values": list(range(n))}, "included_codes": [0]},
    }


@pytest.mark.parametrize(
    "params, message",
    [
        # The unit check comes before any length.
        (
            dict(point_radius_unit_mode_x="Data", point_radius_unit_mode_y="Pixels",
                 position_x=f32(1, 2, 3, 4, 5), position_y=f32(1), fill_color=COLOR_SHORT),
            "point_radius_unit_mode must be the same for X and Y axes. "
            "Please reach out if you need ellipse support",
        ),
        # The colour is checked before position_y.
        (
            dict(position_x=f32(1, 2, 3, 4, 5), position_y=f32(1, 2, 3, 4), fill_color=COLOR_SHORT),
            "ColorMode values has length 2 but layer has 5 elements",
        ),
        # fill_opacity before point_radius.
        (
            dict(position_x=f32(1, 2, 3), position_y=f32(1, 2, 3), point_radius=RADIUS_DATA,
                 fill_opacity=OPACITY_SHORT),
            "OpacityMode values has length 1 but layer has 3 elements",
        ),
        (
            dict(position_x=f32(1, 2, 3), position_y=f32(1, 2, 3), point_radius=RADIUS_DATA),
            "SizeMode values has length 2 but layer has 3 elements",
        ),
        # Selection criteria before filtering criteria.
        (
            dict(position_x=f32(1, 2, 3), position_y=f32(1, 2, 3), filtering_criteria=[codes(1)],
                 selection_criteria=[codes(3), codes(2)]),
            "EmphasisCriteria codes has length 2 but layer has 3 elements",
        ),
        (
            dict(position_x=f32(1, 2, 3, 4, 5), position_y=f32(1, 2, 3, 4)),
            "position_y has length 4 but position_x has length 5",
        ),
    ],
)
def test_constructor_checks_in_order(params, message):
    assert message in failure(points(**params))


def test_radius_unit_free_of_data_unit():
    out = svg(points(data_unit_mode_x="Pixels", point_radius_unit_mode_x="Data",
                     point_radius_unit_mode_y="Data", position_x=f32(1), position_y=f32(1)))
    assert children(out) == ["circle"]


@pytest.mark.parametrize("shape, tag", [("Square", "rect"), ({"Square": None}, "rect"), ("Circle", "circle")])
def test_shape_forms(shape, tag):
    out = svg(points(point_shape_mode=shape, position_x=f32(10), position_y=f32(10)))
    assert children(out) == [tag]


FULL_ARRAY = ["", None, "Data", "Data", "Pixels", "Pixels", "Circle", None, None, None, None, "Pixels",
              None, None, None, f32(), f32(), [], [], None, None, None, None, None, None,
              True, True, False, False, False, False]


@pytest.mark.parametrize(
    "params, text",
    [
        (dict(point_shape_mode="square"), "unknown variant `square`"),
        (dict(data_unit_mode_y={"Data": None, "Pixels": None}), "map with a single key"),
        (FULL_ARRAY + [0], "invalid length 32, expected fewer elements in array"),
        ("points", "struct PointLayerParams"),
    ],
)
def test_unreadable_parameters(params, text):
    assert text in failure({"layer_type": "PointLayer", "layer_params": params})


def test_defaults_and_array_form():
    # {} is a valid empty layer.
    assert children(svg(points())) == []
    # The array form takes values in declaration order; missing ones default.
    assert children(svg({"layer_type": "PointLayer", "layer_params": FULL_ARRAY})) == []
    by_array = svg({"layer_type": "PointLayer",
                    "layer_params": ["ids", None, "Pixels", "Pixels", "Pixels", "Pixels", "Square", None,
                                     None, None, None, "Pixels", None, None, None, f32(5), f32(6)]})
    assert "ids_clip_path" in by_array
    assert '<rect fill="rgb(0, 0, 0)" height="2" opacity="1" width="2" x="4" y="93"/>' in by_array
    # An unknown key is ignored; the default radius applies.
    out = svg(points(data_unit_mode_x="Pixels", data_unit_mode_y="Pixels", point_radiuss=7,
                     position_x=f32(50), position_y=f32(50)))
    assert 'r="1"' in out


# ---- SVG ------------------------------------------------------------------------

def test_square_with_stroke_exact_element():
    out = svg(points(data_unit_mode_x="Pixels", data_unit_mode_y="Pixels", point_shape_mode="Square",
                     point_radius={"size_mode": "UniformSize", "size_params": 5},
                     stroke_width={"size_mode": "UniformSize", "size_params": 2},
                     position_x=f32(50), position_y=f32(50)))
    assert ('<rect fill="rgb(0, 0, 0)" height="8" opacity="1" stroke="rgb(0, 0, 0)" stroke-width="2" '
            'width="8" x="46" y="46"/>') in out


def test_circle_with_only_positions():
    out = svg(points(position_x=f32(0.5), position_y=f32(0.5)))
    circle = re.search(r"<circle [^>]*/>", out).group(0)
    assert 'r="1"' in circle
    assert 'cx="50"' in circle and 'cy="50"' in circle
    assert "stroke" not in circle


def test_group_translation_clip_and_null_radius():
    out = svg(points(layer_id="pts", point_radius=None, bounds={"margin_left": 10, "margin_top": 5},
                     data_unit_mode_x="Pixels", data_unit_mode_y="Pixels",
                     position_x=f32(3), position_y=f32(4)),
              margin_left=50, margin_top=50)
    assert 'transform="translate(10,5)"' in out
    assert 'clip-path="url(#pts_clip_path)"' in out
    assert re.search(r'<rect [^>]*height="95"[^>]*width="90"', out)
    # The layer's bounds replace the plot margins; y is measured from the top.
    assert 'cx="3"' in out and 'cy="91"' in out and 'r="1"' in out


def test_thick_stroke_clamps_circle_radius():
    out = svg(points(data_unit_mode_x="Pixels", data_unit_mode_y="Pixels",
                     point_radius={"size_mode": "UniformSize", "size_params": 3},
                     stroke_width={"size_mode": "UniformSize", "size_params": 10},
                     position_x=f32(20), position_y=f32(20)))
    circle = re.search(r"<circle [^>]*/>", out).group(0)
    assert 'r="0"' in circle and 'stroke-width="10"' in circle


def test_filtered_out_absent_and_background_grey_in_svg():
    out = svg(points(
        data_unit_mode_x="Pixels", data_unit_mode_y="Pixels",
        position_x=f32(10, 20, 30), position_y=f32(10, 20, 30),
        fill_color={"color_mode": "UniformRgb", "color_params": [255, 0, 0]},
        fill_opacity={"opacity_mode": "UniformOpacity", "opacity_params": 0.5},
        filtering_criteria=[{"criteria_mode": "Quantitative",
                             "criteria_params": {"values": f32(1, 2, 3), "min": 2, "max": None}}],
        selection_criteria=[{"criteria_mode": "Categorical",
                             "criteria_params": {"codes": {"dtype": "Uint8", "values": [0, 0, 1]},
                                                 "included_codes": [1]}}],
    ))
    circles = re.findall(r"<circle [^>]*/>", out)
    assert len(circles) == 2
    background, selected = circles
    assert 'cx="20"' in background and 'fill="rgb(200, 200, 200)"' in background
    assert 'fill-opacity="0.5"' in background
    assert 'cx="30"' in selected and 'fill="rgb(255, 0, 0)"' in selected


def test_background_overrides_only_with_values():
    out = svg(points(
        data_unit_mode_x="Pixels", data_unit_mode_y="Pixels",
        position_x=f32(10, 20), position_y=f32(10, 20),
        selection_criteria=[{"criteria_mode": "Categorical",
                             "criteria_params": {"codes": {"dtype": "Uint8", "values": [0, 1]},
                                                 "included_codes": [1]}}],
        enable_background_point_radius=True,
        enable_background_fill_color=False,
        enable_background_stroke_width=True, background_stroke_width=2,
        background_stroke_color=[1, 2, 3],
        point_radius={"size_mode": "UniformSize", "size_params": 5},
    ))
    background, selected = re.findall(r"<circle [^>]*/>", out)
    # No background radius value: the element keeps its own radius; an absent
    # stroke_width still gives background elements their background stroke.
    assert 'r="4"' in background and 'stroke-width="2"' in background
    assert 'stroke="rgb(1, 2, 3)"' in background and 'fill="rgb(0, 0, 0)"' in background
    assert 'r="5"' in selected and "stroke" not in selected


def test_empty_layer_writes_empty_group():
    out = svg(points(layer_id="empty"))
    assert children(out) == []
    assert 'clip-path="url(#empty_clip_path)"' in out


# ---- raster ---------------------------------------------------------------------

def test_disc_with_ring():
    img = raster(points(
        data_unit_mode_x="Pixels", data_unit_mode_y="Pixels",
        position_x=f32(16), position_y=f32(16),
        point_radius={"size_mode": "UniformSize", "size_params": 10},
        stroke_width={"size_mode": "UniformSize", "size_params": 2},
        fill_color={"color_mode": "UniformRgb", "color_params": [255, 0, 0]},
        stroke_color={"color_mode": "UniformRgb", "color_params": [0, 0, 255]},
    ), width=32, height=32)
    row = 15  # pixel centres at layer y = 16.5
    assert tuple(img[row, 16]) == (255, 0, 0, 255)      # centre
    assert tuple(img[row, 20]) == (255, 0, 0, 255)      # 4.5 px out: fill
    assert tuple(img[row, 24]) == (0, 0, 255, 255)      # 8.5 px out: ring
    assert tuple(img[row, 7]) == (0, 0, 255, 255)       # 8.5 px out on the left
    assert tuple(img[row, 28]) == (0, 0, 0, 0)          # 12.5 px out: nothing
    assert tuple(img[0, 0]) == (0, 0, 0, 0)
    # The edge is smoothed: partly covered pixels exist.
    alpha = img[:, :, 3]
    assert ((alpha > 0) & (alpha < 255)).any()


def test_square_has_no_smoothing_and_viewport_outside_target():
    img = raster(
        points(data_unit_mode_x="Pixels", data_unit_mode_y="Pixels", point_shape_mode="Square",
               position_x=f32(16), position_y=f32(16),
               point_radius={"size_mode": "UniformSize", "size_params": 4},
               fill_color={"color_mode": "UniformRgb", "color_params": [0, 255, 0]}),
        # Shifted half out of the target on the left: clipped, not refused.
        points(data_unit_mode_x="Pixels", data_unit_mode_y="Pixels", point_shape_mode="Square",
               bounds={"margin_left": -20, "margin_right": 20, "margin_top": 0, "margin_bottom": 0},
               position_x=f32(22), position_y=f32(4),
               point_radius={"size_mode": "UniformSize", "size_params": 4},
               fill_color={"color_mode": "UniformRgb", "color_params": [0, 0, 255]}),
        # Wholly outside: draws nothing.
        points(data_unit_mode_x="Pixels", data_unit_mode_y="Pixels",
               bounds={"margin_left": 40, "margin_right": -40},
               position_x=f32(16), position_y=f32(16),
               point_radius={"size_mode": "UniformSize", "size_params": 4}), width=32, height=32)
    alpha = img[:, :, 3]
    assert set(np.unique(alpha)) == {0, 255}
    green = (img[:, :, 1] == 255) & (alpha == 255)
    rows, cols = np.nonzero(green)
    assert (rows.min(), rows.max(), cols.min(), cols.max()) == (12, 19, 12, 19)
    # Layer x 18..26 lies at output x -2..6: the part inside the target shows.
    blue = (img[:, :, 2] == 255) & (alpha == 255)
    rows, cols = np.nonzero(blue)
    assert (rows.min(), rows.max(), cols.min(), cols.max()) == (24, 31, 0, 5)
    assert (alpha > 0).sum() == 64 + 48


def test_filtered_out_not_drawn_background_grey():
    img = raster(points(
        data_unit_mode_x="Pixels", data_unit_mode_y="Pixels", point_shape_mode="Square",
        position_x=f32(6, 16, 26), position_y=f32(16, 16, 16),
        point_radius={"size_mode": "UniformSize", "size_params": 3},
        fill_color={"color_mode": "InstancedRgb",
                    "color_params": {"r_values": f32(255, 255, 255), "g_values": f32(0, 0, 0),
                                     "b_values": f32(0, 0, 0)}},
        filtering_criteria=[{"criteria_mode": "Quantitative",
                             "criteria_params": {"values": f32(0, 1, 1), "min": 0, "max": None,
                                                 "min_exclusive": True}}],
        selection_criteria=[{"criteria_mode": "Categorical",
                             "criteria_params": {"codes": {"dtype": "Int8", "values": [0, 0, 5]},
                                                 "included_codes": [5]}}],
    ), width=32, height=32)
    row = 15
    assert tuple(img[row, 6]) == (0, 0, 0, 0)               # filtered out
    assert tuple(img[row, 16]) == (200, 200, 200, 255)      # background
    assert tuple(img[row, 26]) == (255, 0, 0, 255)          # selected


def test_per_element_encodings_on_the_gpu():
    # Radius, fill opacity, palette colours and stroke widths per element, each
    # read from its own texture.
    img = raster(points(
        data_unit_mode_x="Pixels", data_unit_mode_y="Pixels", point_shape_mode="Square",
        position_x=f32(8, 22), position_y=f32(16, 16),
        point_radius={"size_mode": "InstancedSize", "size_params": {"values": {"dtype": "Uint8", "values": [2, 6]}}},
        fill_opacity={"opacity_mode": "InstancedOpacity", "opacity_params": {"values": f32(1, 0.5)}},
        fill_color={"color_mode": "Categorical",
                    "color_params": {"codes": {"dtype": "Uint16", "values": [0, 1]}, "colormap": "Category10"}},
        stroke_width={"size_mode": "InstancedSize", "size_params": {"values": f32(0, 2)}},
        stroke_color={"color_mode": "Quantitative",
                      "color_params": {"values": f32(0, 1), "colormap": "Greys", "domain": [0, 1]}},
    ), width=32, height=32)
    row = 15
    assert tuple(img[row, 8]) == (31, 119, 180, 255)
    assert tuple(img[row, 10]) == (0, 0, 0, 0)            # radius 2: x 6..10
    r, g, b, a = (int(v) for v in img[row, 22])          # half-opaque fill
    assert abs(a - 128) <= 1 and abs(r - 255) <= 2 and abs(g - 127) <= 2 and abs(b - 14) <= 2
    assert img[row, 16][3] == 255 and img[row, 27][3] == 255  # the 2-pixel stroke is opaque
    assert tuple(img[row, 15]) == (0, 0, 0, 0)


# ---- picking --------------------------------------------------------------------

def layer_results(result):
    return [(r["layer_id"], r["info"]) for r in result["layer_results"]]


def test_pick_data_units_nearest_lower_index_on_ties():
    layer = points(layer_id="p", position_x=f32(0.4, 0.8, 0.8, 0.5), position_y=f32(0.4, 0.8, 0.8, 0.5),
                   filtering_criteria=[{"criteria_mode": "Categorical",
                                        "criteria_params": {"codes": {"dtype": "Int32",
                                                                      "values": [1, 1, 1, 0]},
                                                            "included_codes": [1]}}])
    # Screen (90, 90) from the bottom left is data (0.9, 0.9): elements 1 and 2 tie.
    assert layer_results(pick_result(90, 90, layer)) == [("p", {"index": "1", "x": "0.8", "y": "0.8"})]
    # Element 3 is nearest to the centre but filtered out; there is no threshold.
    assert layer_results(pick_result(50, 50, layer)) == [("p", {"index": "0", "x": "0.4", "y": "0.4"})]


def test_pick_outside_plot_area_in_data_units():
    layer = points(layer_id="p", position_x=f32(0.5), position_y=f32(0.5))
    result = pick_result(150, 50, layer)
    assert result["data_coord"] is None
    assert result["layer_results"] == []


def test_pick_pixel_units_margins_and_border():
    layer = points(layer_id="q", data_unit_mode_x="Pixels", data_unit_mode_y="Pixels",
                   position_x={"dtype": "Uint8", "values": [12, 70]},
                   position_y={"dtype": "Uint8", "values": [30, 30]})
    margins = dict(margin_left=10, margin_right=10, margin_top=10, margin_bottom=10)
    # Screen (25, 42) is layer (15, 32): element 0.
    assert layer_results(pick_result(25, 42, layer, **margins)) == [("q", {"index": "0", "x": "12", "y": "30"})]
    # Inside the left margin: no answer.
    assert layer_results(pick_result(5, 42, layer, **margins)) == []
    # Exactly on the right border (layer x = 80) is inside.
    assert layer_results(pick_result(90, 42, layer, **margins)) == [("q", {"index": "1", "x": "70", "y": "30"})]


def test_empty_layer_never_answers_and_no_brush_or_extent():
    assert pick_result(50, 50, points(layer_id="e"))["layer_results"] == []
    layer = points(layer_id="p", position_x=f32(0.5), position_y=f32(0.5))
    assert run(extent_py, **plot(layer, **CPU))["layer_results"] == []
    brush = {"screen_vertices": [{"x": 0, "y": 0}, {"x": 100, "y": 100}],
             "brush_units_mode_x": "Pixels", "brush_units_mode_y": "Pixels", "brush_mode": "Rect"}
    assert run(brush_py, brush, **plot(layer, **CPU))["layer_results"] == []


# ---- marks spreading far beyond the view -----------------------------------------

def _mark(x, y, radius, stroke=None, **params):
    p = dict(position_x=f32(x), position_y=f32(y), point_radius={"size_mode": "UniformSize", "size_params": radius},
             **params)
    if stroke is not None:
        p.update(stroke_width={"size_mode": "UniformSize", "size_params": stroke},
                 stroke_color={"color_mode": "UniformRgb", "color_params": [255, 0, 0]})
    return points(**p)


@pytest.mark.parametrize("far, near", [
    # Centred in the view: all fill, all stroke.
    (_mark(0.5, 0.5, 1e20), _mark(0.5, 0.5, 1000)),
    (_mark(0.5, 0.5, 1e20, 1e20), _mark(0.5, 0.5, 1000, 1000)),
    # The stroke's inner edge inside the view: the fill within it stays.
    (_mark(0.9, 0.1, 1e6, 1e6 - 12), _mark(0.9, 0.1, 1000, 1000 - 12)),
    (_mark(3, 0.1, 1e7, 1e7 - 100, point_shape_mode="Square"),
     _mark(3, 0.1, 1e5, 1e5 - 100, point_shape_mode="Square")),
    # A radius in data units.
    (_mark(0.5, 0.5, 1e18, point_radius_unit_mode_x="Data", point_radius_unit_mode_y="Data"),
     _mark(0.5, 0.5, 20, point_radius_unit_mode_x="Data", point_radius_unit_mode_y="Data")),
])
def test_raster_of_a_mark_far_larger_than_the_view(far, near):
    expected = raster(near, width=32, height=32)
    assert expected[..., 3].any()
    np.testing.assert_array_equal(raster(far, width=32, height=32), expected)
