"""The 3-D point layer through the module's entry functions: parameters and
construction checks, its (empty) SVG form, picks, and one raster."""

import numpy as np
import pytest

from zelto_derad._internal import pick_py, render_py
from conftest import CPU, f32, failure, plot, run, svg


def points3d(params):
    return {"layer_type": "Point3dLayer", "layer_params": params}


XYZ = dict(position_x=f32(1, -1), position_y=f32(0, 0), position_z=f32(-2, -3))
COLOR_SHORT = {"color_mode": "Quantitative", "color_params": {"values": f32(0), "colormap": "Viridis"}}


# ---- parameters and construction ------------------------------------------------

@pytest.mark.parametrize("params, message", [
    ({**XYZ, "position_z": f32(1)}, "position_z has length 1 but position_x has length 2"),
    ({**XYZ, "position_y": f32(1), "position_z": f32(1)}, "position_y has length 1 but position_x has length 2"),
    ({**XYZ, "position_y": f32(1), "fill_color": COLOR_SHORT},
     "ColorMode values has length 1 but layer has 2 elements"),
    ({"point_radius": None}, "invalid type: null"),
    ({"point_shape_mode": "Disc"}, "unknown variant `Disc`"),
    (None, "invalid type: null, expected struct Point3dLayerParams"),
    (["", None, 1, "Circle", None, f32(), f32(), f32(), 1], "invalid length 9"),
])
def test_parameters_that_stop_the_call(params, message):
    assert message in failure(points3d(params))


@pytest.mark.parametrize("params", [
    {},
    [],
    ["p", None, 3],
    {**XYZ, "layer_id": "p", "point_radius": 4, "point_shape_mode": "Square", "bounds": {"margin_left": 5},
     "fill_color": {"color_mode": "UniformRgb", "color_params": [255, 0, 0]}, "colour": "ignored"},
])
def test_the_svg_holds_nothing_of_the_layer(params):
    assert svg(points3d(params)) == svg()


def test_screen_picks_answer_nothing():
    # The pick call's data coordinate is two-dimensional: the layer never answers it.
    result = run(pick_py, 50, 50, **plot(points3d({**XYZ, "layer_id": "p"}), **CPU))
    assert result["data_coord"] is not None
    assert result["layer_results"] == []


# ---- raster --------------------------------------------------------------------

def test_raster_marks_keep_their_pixel_size_at_every_depth():
    # Left half: red squares of radius 4 at (0, 0, -1), columns of three element
    # types; a second point behind the camera is not drawn.  Right half, a layer
    # rectangle of 32 x 24 below an 8-pixel margin: a blue circle of radius 6 at
    # (0, 0, -10).  An empty layer draws nothing.
    squares = points3d({
        "bounds": {"margin_right": 32}, "point_radius": 4, "point_shape_mode": "Square",
        "fill_color": {"color_mode": "UniformRgb", "color_params": [255, 0, 0]},
        "position_x": {"dtype": "Uint8", "values": [0, 0]},
        "position_y": {"dtype": "Int16", "values": [0, 0]},
        "position_z": f32(-1, 1)})
    circle = points3d({
        "bounds": {"margin_left": 32, "margin_top": 8}, "point_radius": 6,
        "fill_color": {"color_mode": "UniformRgb", "color_params": [0, 0, 255]},
        "position_x": f32(0), "position_y": f32(0), "position_z": f32(-10)})
    out = run(render_py, **plot(squares, circle, points3d({}), width=64, height=32))
    assert len(out) == 64 * 32 * 4 + 1 and out[-1] == 0
    image = np.frombuffer(out[:-1], np.uint8).reshape(32, 64, 4)

    left = image[:, :32]
    expected = np.zeros((32, 32, 4), np.uint8)
    expected[12:20, 12:20] = [255, 0, 0, 255]
    np.testing.assert_array_equal(left, expected)

    right = image[:, 32:]
    assert list(right[20, 16]) == [0, 0, 255, 255]
    alpha = right[:, :, 3]
    # Centred on (16, 20), as wide as it is high although the rectangle is not
    # square, the quad's corners left empty.
    rows = np.nonzero(alpha.any(axis=1))[0]
    cols = np.nonzero(alpha.any(axis=0))[0]
    k = 20 - rows.min()
    assert 6 <= k <= 7
    assert (rows.min(), rows.max()) == (20 - k, 19 + k)
    assert (cols.min(), cols.max()) == (16 - k, 15 + k)
    assert alpha[14, 10] == 0 and alpha[25, 21] == 0
