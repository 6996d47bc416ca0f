"""The rectangle layer through the module's entry functions: parameters and
construction checks, SVG output, raster output, picks."""

import re

import numpy as np
import pytest
from conftest import PX, codes, f32, failure, pick, raster, svg


def rects_layer(**params):
    return {"layer_type": "RectLayer", "layer_params": params}


def rects(x0, y0, x1, y1, **params):
    return rects_layer(position_x0=f32(*x0), position_y0=f32(*y0), position_x1=f32(*x1),
                       position_y1=f32(*y1), **params)


def marks(text):
    """The rect elements of the layers (the clip paths' rectangles left out)."""
    return re.findall(r"<rect [^>]*/>", text[text.index("</defs>"):])


def uniform_size(v):
    return {"size_mode": "UniformSize", "size_params": v}


# ---- parameters and construction ------------------------------------------------

THREE = dict(position_x0=f32(1, 2, 3), position_y0=f32(1, 2, 3), position_x1=f32(1, 2, 3),
             position_y1=f32(1, 2, 3))
SHORT_RGB = {"color_mode": "InstancedRgb",
             "color_params": {"r_values": f32(1), "g_values": f32(1), "b_values": f32(1)}}
SHORT_OPACITY = {"opacity_mode": "InstancedOpacity", "opacity_params": {"values": f32(1)}}


@pytest.mark.parametrize(
    "params, message",
    [
        ({**THREE, "stroke_width_unit_mode": "Data", "data_unit_mode_y": "Pixels", "position_y1": f32(1)},
         "stroke_width_unit_mode cannot be 'data' when data_unit_mode is 'pixels' or 'normalized'"),
        # fill colour, fill opacity, stroke colour, stroke width, stroke opacity, selection, filtering.
        ({**THREE, "fill_color": SHORT_RGB, "fill_opacity": SHORT_OPACITY, "selection_criteria": [codes([1], [1])],
          "position_y1": f32(1)},
         "ColorMode r_values has length 1 but layer has 3 elements"),
        ({**THREE, "fill_opacity": SHORT_OPACITY, "stroke_color": SHORT_RGB},
         "OpacityMode values has length 1 but layer has 3 elements"),
        ({**THREE, "stroke_color": SHORT_RGB,
          "stroke_width": {"size_mode": "InstancedSize", "size_params": {"values": f32(1)}}},
         "ColorMode r_values has length 1 but layer has 3 elements"),
        ({**THREE, "stroke_width": {"size_mode": "InstancedSize", "size_params": {"values": f32(1)}},
          "stroke_opacity": SHORT_OPACITY},
         "SizeMode values has length 1 but layer has 3 elements"),
        ({**THREE, "stroke_opacity": SHORT_OPACITY, "selection_criteria": [codes([1], [1])]},
         "OpacityMode values has length 1 but layer has 3 elements"),
        ({**THREE, "filtering_criteria": [codes([1], [1])], "selection_criteria": [codes([1, 2], [1])]},
         "EmphasisCriteria codes has length 2 but layer has 3 elements"),
        ({**THREE, "position_y1": f32(1, 2)},
         "position_y1 has length 2 but position_x0 has length 3"),
        ({**THREE, "position_y0": f32(1), "position_y1": f32(1, 2)},
         "position_y0 has length 1 but position_x0 has length 3"),
    ],
)
def test_constructor_checks_in_order(params, message):
    assert message in failure(rects_layer(**params))


def test_corner_length_failure_is_one_plain_sentence():
    text = failure(rects_layer(**{**THREE, "position_x1": f32(1, 2)}))
    assert text == ("The asynchronous work of the call failed: layer 0 (RectLayer): position_x1 has length 2 but "
                    "position_x0 has length 3")


def test_data_stroke_units_with_data_positions_accepted():
    out = svg(rects([0], [0], [1], [1], stroke_width_unit_mode="Data", stroke_width=uniform_size(0.1)))
    assert len(marks(out)) == 1


FULL_ARRAY = ["", None, "Data", "Data", None, "Pixels", None, None, None, None, None, f32(), f32(), f32(), f32(),
              [], [], None, None, None, None, None, True, True, False, False, False]


@pytest.mark.parametrize(
    "params, text",
    [
        (FULL_ARRAY + [None], "invalid length 28, expected fewer elements in array"),
        ({"background_fill_color": [1, 2]}, "invalid length 2"),
        ({"background_fill_color": [1, 2, 256]}, "256"),
        ({"model_matrix": [1, 0, 0]}, "invalid length 3"),
        ("rects", "struct RectLayerParams"),
    ],
)
def test_unreadable_parameters(params, text):
    assert text in failure({"layer_type": "RectLayer", "layer_params": params})


def test_array_forms_and_unknown_keys():
    assert marks(svg({"layer_type": "RectLayer", "layer_params": FULL_ARRAY})) == []
    out = svg({"layer_type": "RectLayer", "layer_params": ["two", {"margin_left": 5}]})
    assert 'transform="translate(5,0)"' in out and "two_clip_path" in out
    assert len(marks(svg(rects([10], [20], [30], [5], **PX, fill_colour=[1, 2, 3])))) == 1


# ---- SVG ------------------------------------------------------------------------

@pytest.mark.parametrize("corners", [([10], [20], [30], [5]), ([30], [5], [10], [20])])
def test_corners_in_either_order(corners):
    assert marks(svg(rects(*corners, **PX))) == [
        '<rect fill="rgb(0, 0, 0)" height="15" opacity="1" width="20" x="10" y="80"/>']


def test_exact_document():
    out = svg(rects([10], [20], [30], [5], layer_id="r", bounds={"margin_left": 10, "margin_top": 20}, **PX,
                    fill_opacity={"opacity_mode": "UniformOpacity", "opacity_params": 0.5},
                    stroke_width=uniform_size(2),
                    stroke_color={"color_mode": "UniformRgb", "color_params": [0, 0, 255]}),
              margin_right=30)
    assert out == (
        '<svg height="100" width="100" xmlns="http://www.w3.org/2000/svg">\n<g>\n'
        '<defs>\n<clipPath id="r_clip_path">\n<rect height="80" width="90" x="0" y="0"/>\n</clipPath>\n</defs>\n'
        '<g height="100" width="100">\n<g clip-path="url(#r_clip_path)" transform="translate(10,20)">\n'
        '<rect fill="rgb(0, 0, 0)" fill-opacity="0.5" height="15" opacity="1" stroke="rgb(0, 0, 255)" '
        'stroke-width="2" width="20" x="10" y="60"/>\n'
        '</g>\n</g>\n</g>\n</svg>'
    )


def test_stroke_presence_and_opacity_attributes():
    out = svg(
        rects([0], [0], [10], [10], **PX),
        rects([0], [0], [10], [10], **PX, stroke_width=uniform_size(0),
              fill_opacity={"opacity_mode": "UniformOpacity", "opacity_params": 1.0},
              stroke_opacity={"opacity_mode": "UniformOpacity", "opacity_params": 0.25}),
    )
    plain, stroked = marks(out)
    assert "stroke" not in plain
    assert 'stroke-width="0"' in stroked and 'stroke="rgb(0, 0, 0)"' in stroked
    assert 'stroke-opacity="0.25"' in stroked and "fill-opacity" not in stroked


def test_emphasis_in_svg():
    out = svg(rects(
        [0, 10, 20], [0, 0, 0], [5, 15, 25], [5, 5, 5], **PX,
        fill_color={"color_mode": "UniformRgb", "color_params": [255, 0, 0]},
        fill_opacity={"opacity_mode": "InstancedOpacity", "opacity_params": {"values": f32(1, 0.5, 1)}},
        filtering_criteria=[codes([0, 1, 1], [1])],
        selection_criteria=[codes([0, 0, 1], [1])],
        enable_background_stroke_width=True, background_stroke_width=2,
        enable_background_fill_opacity=True,  # no value: keeps the element's own
    ))
    assert marks(out) == [
        '<rect fill="rgb(200, 200, 200)" fill-opacity="0.5" height="5" opacity="1" stroke="rgb(200, 200, 200)" '
        'stroke-width="2" width="5" x="10" y="95"/>',
        '<rect fill="rgb(255, 0, 0)" height="5" opacity="1" width="5" x="20" y="95"/>',
    ]


def test_stroke_width_units():
    # Data widths: the mean of the two scaled sizes (0.1 of 200 and of 100 without aspect fitting).
    out = svg(rects([0], [0], [1], [1], stroke_width_unit_mode="Data", stroke_width=uniform_size(0.1)),
              width=200, aspect_ratio_mode="Ignore")
    assert 'stroke-width="15"' in out
    out = svg(rects([0], [0], [1], [1], stroke_width_unit_mode="Normalized", stroke_width=uniform_size(0.5)),
              height=300)
    assert 'stroke-width="150"' in out


def test_empty_layer_writes_empty_group():
    out = svg(rects_layer(layer_id="empty"))
    assert marks(out) == []
    assert 'clip-path="url(#empty_clip_path)"' in out


# ---- picking --------------------------------------------------------------------

def test_pick_last_containing_rectangle():
    layer = rects([0.1, 0.2], [0.1, 0.2], [0.6, 0.8], [0.6, 0.8], layer_id="r")
    assert pick(50, 50, layer) == [("r", {"index": "1", "x0": "0.2", "y0": "0.2", "x1": "0.8", "y1": "0.8"})]
    # Rectangle 1 filtered out: rectangle 0 answers; selection plays no part.
    filtered = rects([0.1, 0.2], [0.1, 0.2], [0.6, 0.8], [0.6, 0.8], layer_id="r",
                     filtering_criteria=[codes([1, 0], [1])], selection_criteria=[codes([0, 0], [1])])
    assert pick(50, 50, filtered)[0][1]["index"] == "0"
    # The edge is inside; corners in either order.
    assert pick(80, 20, rects([0.8], [0.5], [0.2], [0.2], layer_id="e"))[0][1]["index"] == "0"
    # No containing rectangle: no answer.
    assert pick(95, 95, layer) == []


def test_pick_reports_stored_values():
    layer = rects_layer(layer_id="d", position_x0={"dtype": "Float64", "values": [0.1234567890123]},
                        position_y0={"dtype": "Uint8", "values": [0]},
                        position_x1={"dtype": "Float64", "values": [0.9]},
                        position_y1={"dtype": "Int32", "values": [1]})
    assert pick(50, 50, layer) == [("d", {"index": "0", "x0": "0.1234567890123", "y0": "0", "x1": "0.9",
                                          "y1": "1"})]


@pytest.mark.parametrize(
    "params, x",
    [
        ({"data_unit_mode_x": "Pixels"}, 50),
        ({"model_matrix": [0.0] * 16}, 50),
        ({}, 150),
    ],
)
def test_pick_without_answer(params, x):
    assert pick(x, 50, rects([0], [0], [1], [1], **params)) == []
    assert pick(50, 50, rects_layer()) == []


# ---- raster ---------------------------------------------------------------------

RED = (255, 0, 0, 255)
BLUE = (0, 0, 255, 255)
NONE = (0, 0, 0, 0)


@pytest.mark.parametrize("corners", [([4], [4], [12], [12]), ([12], [12], [4], [4])])
def test_raster_fill_and_stroke_band(corners):
    img = raster(
        rects(*corners, **PX, stroke_width=uniform_size(2),
              fill_color={"color_mode": "UniformRgb", "color_params": [255, 0, 0]},
              stroke_color={"color_mode": "UniformRgb", "color_params": [0, 0, 255]}),
        # Zero width: nothing; wholly outside the target: nothing and no error.
        rects([2], [2], [2], [14], **PX, stroke_width=uniform_size(2)),
        rects([4], [4], [12], [12], **PX, bounds={"margin_top": 40, "margin_bottom": -40}),
    )
    # The stroke is centred on the outline: the quad spans 3..13, the band is 2 wide.
    row = [tuple(p) for p in img[7]]
    assert row[2] == NONE and row[13] == NONE
    assert row[3] == row[4] == row[11] == row[12] == BLUE
    assert all(p == RED for p in row[5:11])
    assert (img[:, :, 3] > 0).sum() == 100


def test_raster_emphasis_and_data_units():
    img = raster(rects(
        [0, 0.25, 0.5], [0, 0, 0], [0.25, 0.5, 0.75], [0.5, 0.5, 0.5],
        fill_color={"color_mode": "InstancedRgb",
                    "color_params": {"r_values": f32(255, 255, 255), "g_values": f32(0, 0, 0),
                                     "b_values": f32(0, 0, 0)}},
        fill_opacity={"opacity_mode": "InstancedOpacity", "opacity_params": {"values": f32(1, 1, 0.5)}},
        filtering_criteria=[codes([0, 1, 1], [1])],
        selection_criteria=[codes([0, 0, 1], [1])],
    ))
    # Data x 0.25..0.5 is columns 4..7, y 0..0.5 rows 8..15.
    assert tuple(img[12, 2]) == NONE                     # filtered out
    assert tuple(img[12, 5]) == (200, 200, 200, 255)     # background
    r, g, b, a = (int(v) for v in img[12, 10])           # selected, half opaque
    assert (r, g, b) == (255, 0, 0) and abs(a - 128) <= 1
    drawn = img[:, :, 3] > 0
    rows, cols = np.nonzero(drawn)
    assert (rows.min(), rows.max(), cols.min(), cols.max()) == (8, 15, 4, 11)


def test_raster_every_module_per_element():
    # Quantitative fill and stroke with one colormap, per-element stroke widths
    # and opacities: every module takes its own texture at the next binding,
    # and the pixels take the colours that the SVG output gives.
    layer = rects(
        [1, 9], [1, 1], [7, 15], [7, 15], **PX,
        fill_color={"color_mode": "Quantitative",
                    "color_params": {"values": f32(0, 1), "colormap": "Greys", "domain": [0, 1]}},
        stroke_color={"color_mode": "Quantitative",
                      "color_params": {"values": f32(1, 0), "colormap": "Greys", "domain": [0, 1]}},
        stroke_width={"size_mode": "InstancedSize", "size_params": {"values": {"dtype": "Uint8", "values": [0, 2]}}},
        fill_opacity={"opacity_mode": "InstancedOpacity", "opacity_params": {"values": f32(1, 1)}},
        stroke_opacity={"opacity_mode": "InstancedOpacity", "opacity_params": {"values": f32(1, 1)}},
        filtering_criteria=[codes([1, 1], [1])],
        selection_criteria=[codes([1, 1], [1])],
    )
    first, second = marks(svg(layer, width=16, height=16))

    def rgb(element, attribute):
        r, g, b = re.search(attribute + r'="rgb\((\d+), (\d+), (\d+)\)"', element).groups()
        return (int(r), int(g), int(b), 255)

    assert rgb(first, "fill") != rgb(second, "fill")
    img = raster(layer)
    assert tuple(img[12, 4]) == tuple(img[12, 1]) == rgb(first, "fill")     # no stroke
    assert tuple(img[4, 12]) == rgb(second, "fill")
    assert tuple(img[4, 8]) == tuple(img[4, 15]) == rgb(second, "stroke")  # 2-pixel stroke
    assert tuple(img[4, 10]) == rgb(second, "fill")


def test_raster_mixed_units_through_the_camera():
    # x in data through a camera that halves it (0.25..0.75 -> columns 6..9),
    # y in layer pixels (2..6 -> rows 10..13).
    img = raster(rects([0.25], [2], [0.75], [6], data_unit_mode_y="Pixels",
                       fill_color={"color_mode": "UniformRgb", "color_params": [0, 255, 0]}),
                 camera_view=[0.5, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1])
    rows, cols = np.nonzero(img[:, :, 3] > 0)
    assert (rows.min(), rows.max(), cols.min(), cols.max()) == (10, 13, 6, 9)
    out = svg(rects([0.25], [2], [0.75], [6], data_unit_mode_y="Pixels"), width=16, height=16,
              camera_view=[0.5, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1])
    assert marks(out) == ['<rect fill="rgb(0, 0, 0)" height="4" opacity="1" width="4" x="6" y="10"/>']


def _runs(line):
    """The colours along a line of pixels as (colour, run length) pairs."""
    out = []
    for p in (tuple(int(c) for c in p) for p in line):
        if out and out[-1][0] == p:
            out[-1][1] += 1
        else:
            out.append([p, 1])
    return [tuple(r) for r in out]


@pytest.mark.parametrize("stroke, x0, x1", [(None, [1, 6.5, 11], [5, 10.5, 15]),
                                            (1, [1, 6.5, 12], [4, 9.5, 15])])
def test_raster_edges_on_pixel_centres(stroke, x0, x1):
    # Without a stroke every fragment is fill, even where a quad edge falls on
    # a pixel centre; a 1-pixel stroke on a grid of rectangles whose edges (or
    # whose quad edges) fall on pixel centres is one pixel on every side.
    extra = {} if stroke is None else {"stroke_width": uniform_size(stroke),
                                       "stroke_color": {"color_mode": "UniformRgb", "color_params": [0, 0, 255]}}
    img = raster(rects(x0, [1, 1, 1], x1, [15, 15, 15], **PX,
                       fill_color={"color_mode": "UniformRgb", "color_params": [255, 0, 0]}, **extra))
    row = [r for r in _runs(img[8]) if r[0] != NONE]
    if stroke is None:
        assert {c for c, _ in row} == {RED}
    else:
        assert [n for c, n in row if c == BLUE] == [1] * 6
        col = [r for r in _runs(img[:, 2]) if r[0] != NONE]
        assert [c for c, _ in col] == [BLUE, RED, BLUE] and col[0][1] == col[2][1] == 1


# ---- rectangles and strokes reaching far beyond the view ---------------------------

_RED_STROKE = {"stroke_color": {"color_mode": "UniformRgb", "color_params": [255, 0, 0]}}


def _stroke(width, unit="Pixels"):
    return dict(_RED_STROKE, stroke_width={"size_mode": "UniformSize", "size_params": width},
                stroke_width_unit_mode=unit)


@pytest.mark.parametrize("far, near", [
    # One side far out (the other keeps its pixel), both sides far out.
    (([0.2], [0.3], [1e8], [0.7], {}), ([0.2], [0.3], [20], [0.7], {})),
    (([-1e8], [0.3], [1e8], [0.7], {}), ([-20], [0.3], [20], [0.7], {})),
    (([0.2], [0.3], [1e8], [0.7], _stroke(4)), ([0.2], [0.3], [20], [0.7], _stroke(4))),
    (([0.6], [-3e38], [0.2], [3e38], {}), ([0.6], [-20], [0.2], [20], {})),
    # A stroke far wider than the view, around a rectangle in the view, along
    # a rectangle through it, and around one far larger than the stroke.
    (([0.2], [0.3], [0.6], [0.7], _stroke(1e20)), ([0.2], [0.3], [0.6], [0.7], _stroke(1000))),
    (([0.2], [-1e20], [0.6], [1e20], _stroke(1e20)), ([0.2], [-20], [0.6], [20], _stroke(1000))),
    (([-1e30], [-1e30], [1e30], [1e30], _stroke(1e20)), ([-20], [-20], [20], [20], _stroke(1000))),
    (([0.2], [0.3], [0.6], [0.7], _stroke(1e18, "Data")), ([0.2], [0.3], [0.6], [0.7], _stroke(20, "Data"))),
])
def test_raster_of_a_rect_reaching_far_beyond_the_view(far, near):
    # The raster draws what the same rectangle ending not far beyond the view
    # draws: its near sides stay on their pixels, its stroke keeps its band.
    def draw(x0, y0, x1, y1, params):
        return raster(rects(x0, y0, x1, y1, **params), width=40, height=32)

    expected = draw(*near)
    assert expected[..., 3].any()
    np.testing.assert_array_equal(draw(*far), expected)


def test_a_rect_from_near_to_far_starts_on_its_own_pixel():
    img = raster(rects([0.2], [0], [1e8], [1]), width=40, height=40)
    cols = np.nonzero(img[20, :, 3])[0]
    assert (cols.min(), cols.max()) == (8, 39)
    assert 'x="8"' in marks(svg(rects([0.2], [0], [1e8], [1]), width=40, height=40))[0]


@pytest.mark.parametrize("far, near", [
    # A side whose pixel coordinate passes the f32 range (3e38 x 32 pixels).
    (([0.6], [-3e38], [0.2], [3e38]), ([0.6], [-20], [0.2], [20])),
    (([0.2], [0.3], [3e38], [0.7]), ([0.2], [0.3], [20], [0.7])),
    (([-3e38], [0.3], [0.4], [0.7]), ([-20], [0.3], [0.4], [0.7])),
])
def test_svg_of_a_rect_beyond_the_f32_range_in_pixels_covers_what_the_raster_does(far, near):
    # Cut to the view, the SVG's rectangle is that of the same rectangle
    # ending not far beyond the view, as on the raster (to the f32 rounding
    # of a side placed far out).
    def in_view(x0, y0, x1, y1):
        (mark,) = marks(svg(rects(x0, y0, x1, y1), width=40, height=32))
        x, y, w, h = (float(re.search(rf' {k}="([^"]+)"', mark).group(1)) for k in ("x", "y", "width", "height"))
        return max(x, 0), max(y, 0), min(x + w, 40), min(y + h, 32)

    assert in_view(*far) == pytest.approx(in_view(*near), abs=1e-3)
