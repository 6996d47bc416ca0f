"""The line layer through the module's entry functions: parameters and
construction checks, SVG output, raster output, picks."""

import re

import numpy as np
import pytest
from conftest import PX, camera, codes, f32, failure, pick, pick_result, raster, svg


def lines(**params):
    return {"layer_type": "LineLayer", "layer_params": params}


def segments(sx, sy, tx, ty, **params):
    return lines(source_position_x=f32(*sx), source_position_y=f32(*sy),
                 target_position_x=f32(*tx), target_position_y=f32(*ty), **params)


def line_elements(text):
    return re.findall(r"<line [^>]*/>", text)


# ---- parameters and construction ------------------------------------------------

THREE = dict(source_position_x=f32(1, 2, 3), source_position_y=f32(1, 2, 3),
             target_position_x=f32(1, 2, 3), target_position_y=f32(1, 2, 3))


@pytest.mark.parametrize(
    "params, message",
    [
        # The unit check comes first, even with unequal columns.
        ({**THREE, "stroke_width_unit_mode": "Data", "data_unit_mode_x": "Pixels",
          "target_position_y": f32(1)},
         "stroke_width_unit_mode cannot be 'data' when data_unit_mode is 'pixels' or 'normalized'"),
        ({**THREE, "stroke_width_unit_mode": "Data", "data_unit_mode_y": "Normalized"},
         "stroke_width_unit_mode cannot be 'data' when data_unit_mode is 'pixels' or 'normalized'"),
        # Colour, then width, then opacity, all before the positions.
        ({**THREE, "target_position_y": f32(1),
          "stroke_color": {"color_mode": "Quantitative", "color_params": {"values": f32(1), "colormap": "Viridis"}},
          "stroke_width": {"size_mode": "InstancedSize", "size_params": {"values": f32(1)}}},
         "ColorMode values has length 1 but layer has 3 elements"),
        ({**THREE, "target_position_y": f32(1),
          "stroke_width": {"size_mode": "InstancedSize", "size_params": {"values": f32(1)}},
          "stroke_opacity": {"opacity_mode": "InstancedOpacity", "opacity_params": {"values": f32(1)}}},
         "SizeMode values has length 1 but layer has 3 elements"),
        ({**THREE, "stroke_opacity": {"opacity_mode": "InstancedOpacity", "opacity_params": {"values": f32(1)}},
          "selection_criteria": [codes([1], [1])]},
         "OpacityMode values has length 1 but layer has 3 elements"),
        # Selection criteria before filtering criteria.
        ({**THREE, "filtering_criteria": [codes([1], [1])], "selection_criteria": [codes([1, 2, 3], [1]),
                                                                                  codes([1, 2], [1])]},
         "EmphasisCriteria codes has length 2 but layer has 3 elements"),
        # The first position column that differs is named, with its length and n.
        ({**THREE, "target_position_y": f32(1, 2)},
         "target_position_y has length 2 but source_position_x has length 3"),
        ({**THREE, "source_position_y": f32(1), "target_position_y": f32(1, 2)},
         "source_position_y has length 1 but source_position_x has length 3"),
    ],
)
def test_constructor_checks_in_order(params, message):
    assert message in failure(lines(**params))


def test_position_length_failure_is_one_plain_sentence():
    text = failure(lines(**{**THREE, "target_position_x": f32(1, 2)}))
    assert text == ("The asynchronous work of the call failed: layer 0 (LineLayer): target_position_x has length 2 "
                    "but source_position_x has length 3")


FULL_ARRAY = ["", None, "Data", "Data", "Pixels", None, None, None, None, f32(), f32(), f32(), f32(), [], [],
              None, None, None, True, False, False]


@pytest.mark.parametrize(
    "params, text",
    [
        (FULL_ARRAY + [None], "invalid length 22, expected fewer elements in array"),
        ({"data_unit_mode_x": "pixels"}, "unknown variant `pixels`"),
        ("lines", "struct LineLayerParams"),
    ],
)
def test_unreadable_parameters(params, text):
    assert text in failure({"layer_type": "LineLayer", "layer_params": params})


def test_array_form_and_unknown_keys():
    assert line_elements(svg({"layer_type": "LineLayer", "layer_params": FULL_ARRAY})) == []
    # Three values: layer_id, no bounds, data_unit_mode_x; the rest default
    # (so data_unit_mode_y stays Data).
    out = svg({"layer_type": "LineLayer", "layer_params": ["by_array", None, "Pixels"]})
    assert 'clip-path="url(#by_array_clip_path)"' in out
    # Positions by array: x in pixels, y in data.
    out = svg({"layer_type": "LineLayer",
               "layer_params": ["", None, "Pixels", "Data", "Pixels", None, None, None, None,
                                f32(10), f32(0.25), f32(30), f32(0.75)]})
    assert line_elements(out) == [
        '<line opacity="1" stroke="rgb(0, 0, 0)" stroke-width="1" x1="10" x2="30" y1="75" y2="25"/>']
    out = svg(segments([10], [20], [30], [20], **PX, stroke_widht=9))
    assert line_elements(out) == [
        '<line opacity="1" stroke="rgb(0, 0, 0)" stroke-width="1" x1="10" x2="30" y1="80" y2="80"/>']


# ---- SVG ------------------------------------------------------------------------

def test_exact_document_for_a_pixel_segment():
    # Nulls mean width 1, opacity 1 and black.
    out = svg(segments([10], [20], [30], [20], layer_id="l", stroke_width=None, stroke_opacity=None,
                       stroke_color=None, **PX))
    assert out == (
        '<svg height="100" width="100" xmlns="http://www.w3.org/2000/svg">\n<g>\n'
        '<defs>\n<clipPath id="l_clip_path">\n<rect height="100" width="100" x="0" y="0"/>\n</clipPath>\n'
        '</defs>\n<g height="100" width="100">\n<g clip-path="url(#l_clip_path)" transform="translate(0,0)">\n'
        '<line opacity="1" stroke="rgb(0, 0, 0)" stroke-width="1" x1="10" x2="30" y1="80" y2="80"/>\n'
        '</g>\n</g>\n</g>\n</svg>'
    )


def test_data_positions_and_widths():
    # Data (0, 0)-(1, 1) on a square layer with Contain fills the layer corner to corner.
    out = svg(segments([0], [0], [1], [1]))
    (line,) = line_elements(out)
    assert 'x1="0"' in line and 'y1="100"' in line and 'x2="100"' in line and 'y2="0"' in line
    # A Data width of 0.1 on 200 x 100 with Contain is 10 pixels.
    out = svg(segments([0], [0.5], [1], [0.5], stroke_width_unit_mode="Data",
                       stroke_width={"size_mode": "UniformSize", "size_params": 0.1}), width=200)
    assert 'stroke-width="10"' in out
    # A Normalized width of 0.5 on a layer 300 high is 150.
    out = svg(segments([0], [0], [1], [1], stroke_width_unit_mode="Normalized",
                       stroke_width={"size_mode": "UniformSize", "size_params": 0.5}), height=300)
    assert 'stroke-width="150"' in out


def test_group_bounds_and_single_precision_numbers():
    out = svg(segments([0], [5], [10], [5], layer_id="m", bounds={"margin_left": 10, "margin_top": 20},
                       stroke_opacity={"opacity_mode": "UniformOpacity", "opacity_params": 0.3}, **PX),
              margin_left=40, margin_bottom=40)
    # The layer's bounds replace the plot margins; absent sides are 0.
    assert 'transform="translate(10,20)"' in out
    assert '<rect height="80" width="90" x="0" y="0"/>' in out
    (line,) = line_elements(out)
    assert 'y1="75"' in line
    assert 'opacity="0.30000001192092896"' in line


def test_emphasis_in_svg():
    out = svg(segments(
        [0, 10, 20], [0, 10, 20], [5, 15, 25], [5, 15, 25], **PX,
        stroke_color={"color_mode": "UniformRgb", "color_params": [255, 0, 0]},
        stroke_width={"size_mode": "InstancedSize", "size_params": {"values": f32(1, 2, 3)}},
        stroke_opacity={"opacity_mode": "UniformOpacity", "opacity_params": 0.5},
        filtering_criteria=[codes([0, 1, 1], [1])],
        selection_criteria=[codes([0, 0, 1], [1])],
        enable_background_stroke_opacity=True,  # no value: keeps the element's opacity
    ))
    assert line_elements(out) == [
        '<line opacity="0.5" stroke="rgb(200, 200, 200)" stroke-width="2" x1="10" x2="15" y1="90" y2="85"/>',
        '<line opacity="0.5" stroke="rgb(255, 0, 0)" stroke-width="3" x1="20" x2="25" y1="80" y2="75"/>',
    ]
    # Background values replace the element's only when their switches are on.
    out = svg(segments(
        [0, 10], [0, 10], [5, 15], [5, 15], **PX,
        selection_criteria=[codes([0, 1], [1])],
        background_stroke_color=[1, 2, 3], background_stroke_width=7, background_stroke_opacity=0.25,
        enable_background_stroke_width=True, enable_background_stroke_opacity=True,
    ))
    assert line_elements(out)[0] == (
        '<line opacity="0.25" stroke="rgb(1, 2, 3)" stroke-width="7" x1="0" x2="5" y1="100" y2="95"/>')


def test_empty_layer_writes_empty_group():
    out = svg(lines(layer_id="empty"))
    assert line_elements(out) == []
    assert '<g clip-path="url(#empty_clip_path)" transform="translate(0,0)"/>' in out


# ---- picking --------------------------------------------------------------------

def test_pick_nearest_segment():
    layer = segments([0.1, 0.1, 0.1, 0.5], [0.2, 0.8, 0.8, 0.5], [0.9, 0.9, 0.9, 0.5], [0.2, 0.8, 0.8, 0.5],
                     layer_id="l", filtering_criteria=[codes([1, 1, 1, 0], [1])])
    # Screen y is measured upward: (50, 30) is data (0.5, 0.3), nearest to segment 0.
    assert pick(50, 30, layer) == [("l", {"index": "0", "source_x": "0.1", "source_y": "0.2",
                                          "target_x": "0.9", "target_y": "0.2"})]
    # Segments 1 and 2 coincide: the lower index wins.
    assert pick(50, 90, layer)[0][1]["index"] == "1"
    # Segment 3 (a single point) is right under (50, 50) but filtered out; no threshold.
    assert pick(50, 50, layer)[0][1]["index"] == "0"


def test_pick_single_point_segment_and_column_types():
    layer = lines(layer_id="p", source_position_x={"dtype": "Float64", "values": [0.1]},
                  source_position_y={"dtype": "Int16", "values": [-1]},
                  target_position_x={"dtype": "Float64", "values": [0.1]},
                  target_position_y={"dtype": "Int16", "values": [-1]})
    assert pick(50, 50, layer) == [("p", {"index": "0", "source_x": "0.1", "source_y": "-1",
                                          "target_x": "0.1", "target_y": "-1"})]


@pytest.mark.parametrize(
    "params, x",
    [
        ({"data_unit_mode_y": "Pixels"}, 50),   # only data positions answer
        ({"filtering_criteria": [codes([0], [1])]}, 50),   # all filtered out
        ({"model_matrix": [0.0] * 16}, 50),    # singular model matrix
        ({}, 150),                             # outside the plot area
    ],
)
def test_pick_without_answer(params, x):
    assert pick(x, 50, segments([0.5], [0.5], [0.6], [0.5], **params)) == []


def test_pick_through_model_matrix_and_empty_layer():
    # Scale by 2: data (1.0, 0.4) is model-space (0.5, 0.2).
    layer = segments([0.5], [0.2], [0.5], [0.2], layer_id="m",
                     model_matrix=[2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1])
    assert pick(10, 10, layer)[0][1]["index"] == "0"
    assert pick(50, 50, lines(layer_id="e")) == []


# ---- raster ---------------------------------------------------------------------

def test_raster_segments():
    img = raster(
        # Width 4 in pixels: layer y 6..10, that is rows 6..9 from the top.
        segments([2], [8], [14], [8], **PX, stroke_width={"size_mode": "UniformSize", "size_params": 4},
                 stroke_color={"color_mode": "UniformRgb", "color_params": [255, 0, 0]}),
        # Background (grey) and filtered out (absent) vertical segments, 2 wide.
        segments([3, 12], [0, 0], [3, 12], [4, 4], **PX,
                 stroke_width={"size_mode": "UniformSize", "size_params": 2},
                 filtering_criteria=[codes([1, 0], [1])], selection_criteria=[codes([0, 0], [1])]),
        # Wholly outside the target: nothing, and no error.
        segments([2], [8], [14], [8], **PX, bounds={"margin_left": 40, "margin_right": -40}),
    )
    red = np.all(img == (255, 0, 0, 255), axis=2)
    rows, cols = np.nonzero(red)
    assert (rows.min(), rows.max(), cols.min(), cols.max()) == (6, 9, 2, 13)
    assert red.sum() == 4 * 12
    grey = np.all(img == (200, 200, 200, 255), axis=2)
    rows, cols = np.nonzero(grey)
    assert (rows.min(), rows.max(), cols.min(), cols.max()) == (12, 15, 2, 3)
    assert (img[:, :, 3] > 0).sum() == 4 * 12 + 4 * 2


def test_raster_data_units_and_opacity():
    # Data (0, 0.5)-(1, 0.5) with a Normalized width of 0.25: rows 6..9.
    img = raster(segments([0], [0.5], [1], [0.5], stroke_width_unit_mode="Normalized",
                          stroke_width={"size_mode": "UniformSize", "size_params": 0.25},
                          stroke_opacity={"opacity_mode": "InstancedOpacity",
                                          "opacity_params": {"values": f32(0.5)}},
                          stroke_color={"color_mode": "UniformRgb", "color_params": [0, 0, 255]}))
    drawn = img[:, :, 3] > 0
    rows, cols = np.nonzero(drawn)
    assert (rows.min(), rows.max(), cols.min(), cols.max()) == (6, 9, 0, 15)
    r, g, b, a = (int(v) for v in img[8, 8])
    assert (r, g, b) == (0, 0, 255) and abs(a - 128) <= 1


def test_raster_data_width_and_per_element_modules():
    # 32 x 16 with Contain: data x 0..1 is columns 8..23; a Data width of 0.25
    # is a quarter of the height, 4 rows.  Colour codes, widths and filters per element.
    img = raster(
        segments([0, 0], [0.5, 0.9], [1, 1], [0.5, 0.9], stroke_width_unit_mode="Data",
                 stroke_width={"size_mode": "InstancedSize", "size_params": {"values": f32(0.25, 0.125)}},
                 stroke_color={"color_mode": "Categorical",
                               "color_params": {"codes": {"dtype": "Uint16", "values": [0, 1]},
                                                "colormap": "Category10"}},
                 filtering_criteria=[{"criteria_mode": "Quantitative",
                                      "criteria_params": {"values": f32(1, 2), "min": None, "max": 1.5}}]),
        # Half out of the target on the left: clipped, not refused.
        segments([0], [1], [10], [1], **PX, bounds={"margin_left": -4, "margin_right": 4},
                 stroke_width={"size_mode": "UniformSize", "size_params": 2}),
        width=32)
    drawn = img[:, :, 3] > 0
    rows, cols = np.nonzero(drawn[:12])
    assert (rows.min(), rows.max(), cols.min(), cols.max()) == (6, 9, 8, 23)
    assert tuple(img[8, 16]) == (31, 119, 180, 255)
    # Layer x 0..10 lies at output x -4..6; rows 14..15 hold it.
    rows, cols = np.nonzero(drawn[12:])
    assert (rows.min(), rows.max(), cols.min(), cols.max()) == (2, 3, 0, 5)


def test_raster_mixed_units_through_the_camera():
    # x in layer pixels (2..14), y in data through a camera that halves it:
    # 0.75 lands at layer y 10; a width of 2 covers rows 5..6.
    img = raster(segments([2], [0.75], [14], [0.75], data_unit_mode_x="Pixels",
                          stroke_width={"size_mode": "UniformSize", "size_params": 2}),
                 camera_view=[1, 0, 0, 0, 0, 0.5, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1])
    rows, cols = np.nonzero(img[:, :, 3] > 0)
    assert (rows.min(), rows.max(), cols.min(), cols.max()) == (5, 6, 2, 13)


# ---- segments reaching far beyond the view ------------------------------------------

BIG = 1e20
_WIDTH3 = {"stroke_width": {"size_mode": "UniformSize", "size_params": 3}}
_CAMERA = {"camera_view": [4, 0, 0, 0, 0, 4, 0, 0, 0, 0, 1, 0, -2, -1, 0, 1]}


@pytest.mark.parametrize("far, near, params, view", [
    # Data units, one end far out to the right, to the left, below; both ends.
    (([0.5], [0.5], [BIG], [0.5]), ([0.5], [0.5], [20], [0.5]), _WIDTH3, {}),
    (([BIG], [0.5], [0.5], [0.5]), ([20], [0.5], [0.5], [0.5]), _WIDTH3, {}),
    (([0.5], [0.5], [0.5], [-BIG]), ([0.5], [0.5], [0.5], [-20]), _WIDTH3, {}),
    (([-BIG], [0.3], [BIG], [0.3]), ([-20], [0.3], [20], [0.3]), _WIDTH3, {}),
    # Near the f32 limit, where the end points themselves overflow on the way.
    (([0.5], [0.5], [3e38], [0.5]), ([0.5], [0.5], [20], [0.5]), _WIDTH3, {}),
    # Slanting at a slope of one half, from near the view and across it.
    (([0.25], [0.5], [BIG], [BIG / 2]), ([0.25], [0.5], [20.25], [10.5]), _WIDTH3, {}),
    (([-BIG], [-BIG / 2], [BIG], [BIG / 2]), ([-20], [-10], [20], [10]), _WIDTH3, {}),
    # Through a camera that zooms, and through a model matrix.
    (([0.5], [0.5], [BIG], [0.5]), ([0.5], [0.5], [8], [0.5]), _WIDTH3, _CAMERA),
    (([5e-11], [0.5], [1e12], [0.5]), ([5e-11], [0.5], [2e-9], [0.5]),
     dict(_WIDTH3, model_matrix=[1e10, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1]), {}),
    # A width in data units.
    (([0.5], [0.5], [BIG], [0.5]), ([0.5], [0.5], [20], [0.5]),
     dict(stroke_width_unit_mode="Data", stroke_width={"size_mode": "UniformSize", "size_params": 0.1}), {}),
    # Positions in pixels, normalized, and pixels across with data up.
    (([10], [45], [1e22], [45]), ([10], [45], [1000], [45]), dict(PX, **_WIDTH3), {}),
    (([0.5], [0.5], [BIG], [0.5]), ([0.5], [0.5], [20], [0.5]),
     dict(_WIDTH3, data_unit_mode_x="Normalized", data_unit_mode_y="Normalized"), {}),
    (([10], [0.5], [1e22], [0.5]), ([10], [0.5], [1000], [0.5]), dict(_WIDTH3, data_unit_mode_x="Pixels"), {}),
    # A width as wide as the view: the square it is cut to leaves room for it.
    (([0.5], [0.5], [BIG], [BIG]), ([0.5], [0.5], [20], [20]),
     dict(stroke_width_unit_mode="Normalized", stroke_width={"size_mode": "UniformSize", "size_params": 0.6}), {}),
])
def test_raster_of_a_segment_reaching_far_beyond_the_view(far, near, params, view):
    # The raster draws what a segment ending not far beyond the view draws.
    def draw(ends):
        return raster(segments(*ends, **params), width=90, height=60, **view)

    expected = draw(near)
    assert expected[..., 3].any()
    np.testing.assert_array_equal(draw(far), expected)


def test_far_segments_keep_their_attributes_and_their_pick():
    # Three segments, the first and last reaching far out: each keeps its own
    # colour, width and filtering (the last is filtered out), and the pick
    # measures the segment as given.
    layer = segments([0.5, 0, BIG], [0.5, 0.2, 0.8], [BIG, 1, 0.5], [0.5, 0.2, 0.8],
                     stroke_width={"size_mode": "InstancedSize", "size_params": {"values": f32(3, 1, 5)}},
                     stroke_color={"color_mode": "Categorical",
                                   "color_params": {"codes": {"dtype": "Uint16", "values": [0, 1, 2]},
                                                    "colormap": "Category10"}},
                     filtering_criteria=[codes([0, 0, 1], [0])])
    img = raster(layer, width=40, height=40)
    blue = np.all(img == (31, 119, 180, 255), axis=2)
    orange = np.all(img == (255, 127, 14, 255), axis=2)
    rows, cols = np.nonzero(blue)
    assert (rows.min(), rows.max(), cols.min(), cols.max()) == (18, 20, 20, 39)
    rows, cols = np.nonzero(orange)
    assert (rows.min(), rows.max(), cols.min(), cols.max()) == (31, 31, 0, 39)
    assert (img[..., 3] > 0).sum() == blue.sum() + orange.sum()
    assert pick(30, 20, layer, width=40, height=40) == [
        ("", {"index": "0", "source_x": "0.5", "source_y": "0.5", "target_x": "100000000000000000000",
              "target_y": "0.5"})]


@pytest.mark.parametrize("scale", [1, 1e20, 1e22, 1e25, 1e36])
def test_pick_of_data_far_out_keeps_its_position_and_its_elements(scale):
    # A point and a segment at data some `scale` wide, under the camera that
    # shows them as the unit square: the pick finds both and the data point.
    dot = {"layer_type": "PointLayer", "layer_params": {"layer_id": "p", "position_x": f32(0.5 * scale),
                                                        "position_y": f32(0.5 * scale)}}
    line = {"layer_type": "LineLayer", "layer_params": {
        "layer_id": "l", "source_position_x": f32(0.2 * scale), "source_position_y": f32(0.3 * scale),
        "target_position_x": f32(0.8 * scale), "target_position_y": f32(0.3 * scale)}}
    result = pick_result(50, 50, dot, line, **camera(0, scale, 0, scale))
    assert [r["layer_id"] for r in result["layer_results"]] == ["p", "l"]
    d = result["data_coord"]["TwoD"]
    assert d["x"] == pytest.approx(0.5 * scale, rel=1e-6) and d["y"] == pytest.approx(0.5 * scale, rel=1e-6)


def test_a_segment_reaching_far_out_does_not_swamp_the_nearest():
    # The second segment reaches 1e20 along y = 0.9; the pick at y = 0.52 is
    # nearest the first.
    layer = segments([0.2, 0.0], [0.5, 0.9], [0.8, BIG], [0.5, 0.9])
    assert [info["index"] for _, info in pick(50, 52, layer)] == ["0"]
    assert [info["index"] for _, info in pick(50, 88, layer)] == ["1"]


@pytest.mark.parametrize("ends, far, near", [
    # Across the view, along its edge, and from far beyond it.
    (([0.3], [0.5], [0.8], [0.5]), 1e20, 1000),
    (([0.0], [0.0], [1.0], [0.0]), 1e20, 1000),
    (([-BIG], [0.2], [BIG], [0.6]), 1e20, 1000),
    (([0.3], [0.5], [0.8], [0.5]), 3e38, 1000),
])
def test_raster_of_a_stroke_far_wider_than_the_view(ends, far, near):
    # A stroke much wider than the view covers, across its segment, all of
    # it: the raster draws what a stroke a few views wide draws.
    def draw(width):
        return raster(segments(*ends, stroke_width={"size_mode": "UniformSize", "size_params": width}),
                      width=40, height=30)

    expected = draw(near)
    assert expected[..., 3].any()
    np.testing.assert_array_equal(draw(far), expected)


@pytest.mark.parametrize("far, near", [
    # An end whose pixel coordinate passes the f32 range (6e36 x 64 pixels),
    # along an axis and slanting.
    (([0.1], [0.5], [6e36], [0.5]), ([0.1], [0.5], [20], [0.5])),
    (([0.5], [0.1], [0.5], [-6e36]), ([0.5], [0.1], [0.5], [-20])),
    (([0.1], [0.2], [6e36], [3e36]), ([0.1], [0.2], [20.1], [10.2])),
])
def test_svg_of_a_segment_beyond_the_f32_range_in_pixels_is_drawn(far, near):
    # The SVG draws the segment the raster draws: from its near end, along
    # the same line, to beyond the view.
    def ends(sx, sy, tx, ty):
        (mark,) = re.findall(r"<line [^>]*/>", svg(segments(sx, sy, tx, ty), width=64, height=64))
        return [float(re.search(rf' {k}="([^"]+)"', mark).group(1)) for k in ("x1", "y1", "x2", "y2")]

    x1, y1, x2, y2 = ends(*far)
    nx1, ny1, nx2, ny2 = ends(*near)
    assert (x1, y1) == (nx1, ny1)
    assert not (0 <= x2 <= 64 and 0 <= y2 <= 64)
    # The far end lies on the near segment's line.
    assert abs((x2 - x1) * (ny2 - ny1) - (y2 - y1) * (nx2 - nx1)) <= 1e-4 * np.hypot(x2 - x1, y2 - y1) * np.hypot(
        nx2 - nx1, ny2 - ny1)
    assert raster(segments(*far), width=64, height=64)[..., 3].any()
