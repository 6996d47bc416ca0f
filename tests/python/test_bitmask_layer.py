"""The bitmask layer through the module's entry functions: parameter reading and
construction checks, the SVG image element with its embedded PNG raster of
fills, outlines and emphasis, picks, and the GPU drawing against the CPU
rasterisation."""

import re

import numpy as np
import pytest

from test_bitmap_layer import group_transforms, images, pixels

from zelto_derad._internal import render_py
from conftest import WorkFailed, failure, pick_result, plot, run, svg

PIXELS = {"data_unit_mode_x": "Pixels", "data_unit_mode_y": "Pixels"}


def rgb(r, g, b):
    return {"color_mode": "UniformRgb", "color_params": [r, g, b]}


def bitmask(**params):
    return {"layer_type": "BitmaskLayer", "layer_params": params}


def mask(labels, channels, dtype="Uint8", **params):
    """A one-channel mask (CYX) from a 2-D list of labels, both axes in pixels."""
    arr = np.asarray(labels)
    h, w = arr.shape
    return bitmask(shape=[1, h, w], channel_settings=channels, data={"dtype": dtype, "values": arr.ravel().tolist()},
                   **{**PIXELS, **params})


def raster(layer, **kw):
    (image,) = images(svg(layer, **kw))
    return pixels(image)


# Every key of a channel in declaration order.
FULL_CHANNEL = [False, True, None, None, None, None, None, [], [], None, None, None, None, None, True, True, False,
                False, False]
SQUARE = {"shape": [1, 2, 2], "channel_settings": [{}], "data": {"dtype": "Uint8", "values": [0, 1, 1, 2]}}


# ---- parameters and construction ----------------------------------------------


@pytest.mark.parametrize(
    "params,message",
    [
        ({}, "shape length (0) must match the number of dimensions in dimension_order CYX (3)"),
        ({**SQUARE, "data": {"dtype": "Uint16", "values": [1, 2, 3]}},
         "data length (3) must equal the product of shape dimensions [1, 2, 2] (= 4)"),
        ({**SQUARE, "channel_settings": []}, "channel_settings must contain at least one channel"),
        ({**SQUARE, "shape": [2, 4, 4], "data": {"dtype": "Uint8", "values": [0] * 32}},
         "channel_settings length 1 did not match C dimension size (2)"),
        ({**SQUARE, "stroke_width_unit_mode": "Data", "data_unit_mode_y": "Pixels"},
         "stroke_width_unit_mode cannot be 'data' when data_unit_mode_y is 'pixels' or 'normalized'"),
        ({**SQUARE, "stroke_width_unit_mode": "Data", "data_unit_mode_y": "Normalized"},
         "stroke_width_unit_mode cannot be 'data' when data_unit_mode_y is 'pixels' or 'normalized'"),
        # reading errors
        ({**SQUARE, "channel_settings": [5]}, "invalid type"),
        ({**SQUARE, "channel_settings": [FULL_CHANNEL + [0]]}, "invalid length 20, expected fewer elements in array"),
        ({**SQUARE, "channel_settings": [{"fill_color": rgb(300, 0, 0)}]}, "invalid value"),
        ({**SQUARE, "channel_settings": [{"stroked": 1}]}, "invalid type"),
        ({**SQUARE, "channel_settings": [{"background_fill_color": [1, 2]}]}, "invalid length 2"),
        ({**SQUARE, "stroke_width_unit_mode": "Meters"}, "unknown variant `Meters`"),
    ],
)
def test_construction_failures(params, message):
    assert message in failure(bitmask(**params))


def test_data_stroke_widths_need_only_data_y():
    layer = mask([[1]], [{"stroked": True}], stroke_width_unit_mode="Data", data_unit_mode_x="Pixels",
                 data_unit_mode_y="Data")
    assert len(images(svg(layer))) == 1


def test_two_channels_for_a_two_channel_shape():
    layer = bitmask(shape=[2, 4, 4], channel_settings=[{}, {}], data={"dtype": "Uint8", "values": [0] * 32}, **PIXELS)
    assert len(images(svg(layer))) == 1


def test_channel_defaults_object_and_array_forms():
    # The full array form reads like the object form.
    assert raster(mask([[1, 0]], [FULL_CHANNEL])).tolist() == [[[0, 0, 0, 255], [0, 0, 0, 0]]]
    # {} fills every object black at opacity 1, no outline.
    assert raster(mask([[0, 1, 1]], [{}])).tolist() == [[[0, 0, 0, 0], [0, 0, 0, 255], [0, 0, 0, 255]]]
    # [true] is stroked and still filled: a red band where labels change,
    # the green fill elsewhere.
    stroke_fill = [True, True, rgb(255, 0, 0), None, None, rgb(0, 255, 0)]
    out = raster(mask([[1, 1, 1, 1, 1]], [stroke_fill[:1] + [True]]))
    assert out[0, :, 3].tolist() == [255] * 5
    out = raster(mask([[1, 1, 1, 2, 2]], [stroke_fill]))
    assert out[0, :, :3].tolist() == [[0, 255, 0], [0, 255, 0], [255, 0, 0], [255, 0, 0], [0, 255, 0]]
    # A null fill colour draws black, not the default.
    assert raster(mask([[1]], [{"fill_color": None}])).tolist() == [[[0, 0, 0, 255]]]
    # Per-object arrays shorter than the objects are accepted at construction.
    short = {"color_mode": "InstancedRgb", "color_params": {
        "r_values": {"dtype": "Uint8", "values": [1]}, "g_values": {"dtype": "Uint8", "values": [2]},
        "b_values": {"dtype": "Uint8", "values": [3]}}}
    assert raster(mask([[1]], [{"fill_color": short}])).tolist() == [[[1, 2, 3, 255]]]


# ---- SVG output -----------------------------------------------------------------


def reference(labels, width, fill, stroke):
    """Fill and outline of one channel at one raster pixel per texel: a texel is
    on the outline when a probe `width` texels away in one of 8 directions
    (clamped to the mask) lands on another label."""
    arr = np.asarray(labels)
    h, w = arr.shape
    out = np.zeros((h, w, 4), np.uint8)
    for y in range(h):
        for x in range(w):
            label = arr[y, x]
            if label == 0:
                continue
            edge = False
            for dx, dy in [(1, 0), (-1, 0), (0, 1), (0, -1), (1, 1), (-1, 1), (1, -1), (-1, -1)]:
                nx = min(max(int(np.floor(x + 0.5 + dx * width)), 0), w - 1)
                ny = min(max(int(np.floor(y + 0.5 + dy * width)), 0), h - 1)
                edge = edge or arr[ny, nx] != label
            out[y, x] = (*(stroke if edge else fill[label - 1]), 255)
    return out


LABELS = [
    [0, 1, 1, 1, 1, 0],
    [0, 1, 1, 1, 1, 0],
    [0, 1, 1, 1, 1, 0],
    [3, 3, 3, 3, 3, 3],
    [3, 3, 3, 3, 3, 3],
    [3, 3, 3, 3, 3, 3],
]
FILLS = [(10, 20, 30), (0, 0, 0), (200, 100, 50)]
INSTANCED_FILL = {"color_mode": "InstancedRgbInterleaved",
                  "color_params": {"rgb_values": {"dtype": "Uint8", "values": [v for c in FILLS for v in c]}}}


@pytest.mark.parametrize("width", [1, 2])
def test_fill_and_outline_raster(width):
    channel = {"stroked": True, "stroke_color": rgb(255, 255, 255), "fill_color": INSTANCED_FILL,
               "stroke_width": {"size_mode": "UniformSize", "size_params": width}}
    text = svg(mask(LABELS, [channel], layer_id="m"), width=30, height=20)
    (image,) = images(text)
    # One raster pixel per label texel at the mask's own size, opacity in the raster.
    assert {k: image[k] for k in ("x", "y", "width", "height", "opacity", "style")} == {
        "x": "0", "y": "14", "width": "6", "height": "6", "opacity": "1", "style": "image-rendering: pixelated"}
    assert 'id="m_clip_path"' in text
    assert np.array_equal(pixels(image), reference(LABELS, width, FILLS, (255, 255, 255)))


def test_stroke_only_keeps_the_interior_transparent_and_zero_width_has_no_band():
    channel = {"stroked": True, "filled": False, "stroke_color": rgb(255, 0, 0)}
    out = raster(mask(LABELS, [channel]))
    expected = reference(LABELS, 1, FILLS, (255, 0, 0))
    expected[(expected[:, :, :3] != (255, 0, 0)).any(axis=2)] = 0
    assert np.array_equal(out, expected)
    zero = {"stroked": True, "stroke_width": {"size_mode": "UniformSize", "size_params": 0}, "fill_color": rgb(0, 0, 9)}
    assert (raster(mask(LABELS, [zero]))[3:, :, 2] == 9).all()


def opacity(value):
    return {"opacity_mode": "UniformOpacity", "opacity_params": value}


RED, BLUE, WHITE = rgb(255, 0, 0), rgb(0, 0, 255), rgb(255, 255, 255)


@pytest.mark.parametrize(
    "channels,layer_opacity,expected",
    [
        # One channel: its own colour, its opacity only in the alpha.
        ([{"fill_color": RED, "fill_opacity": opacity(0.5)}], 1.0, [255, 0, 0, 128]),
        ([{"fill_color": RED}], 1.0, [255, 0, 0, 255]),
        ([{"fill_color": WHITE, "fill_opacity": opacity(0.5)}], 0.5, [255, 255, 255, 64]),
        ([{"fill_color": RED, "fill_opacity": opacity(0.0)}], 1.0, [0, 0, 0, 0]),
        # Outlines take the same rule.
        ([{"stroked": True, "stroke_color": RED, "stroke_opacity": opacity(0.5)}], 1.0, [255, 0, 0, 128]),
        # Two channels on one pixel: the second halfway over the first, the
        # alpha the larger of the two.
        ([{"fill_color": RED}, {"fill_color": BLUE, "fill_opacity": opacity(0.5)}], 1.0, [128, 0, 128, 255]),
        ([{"fill_color": RED, "fill_opacity": opacity(0.5)}, {"fill_color": BLUE, "fill_opacity": opacity(0.5)}],
         1.0, [128, 0, 255, 128]),
    ],
)
def test_channel_colours_are_mixed_and_opacity_is_in_the_alpha(channels, layer_opacity, expected):
    # Objects 1 and 2 side by side in every channel: each is on its outline.
    n = len(channels)
    layer = bitmask(shape=[n, 1, 2], channel_settings=channels, data={"dtype": "Uint8", "values": [1, 2] * n},
                    opacity=layer_opacity, **PIXELS)
    assert raster(layer).tolist() == [[expected, expected]]


def test_gpu_drawing_keeps_the_colour_of_a_translucent_fill():
    # Objects 1 to 3 in a row: red at opacity 0.5, red at opacity 1, and red
    # at 0.5 under a second channel's blue at 0.5.
    fill = {"fill_color": RED, "fill_opacity": {"opacity_mode": "InstancedOpacity", "opacity_params": {
        "values": {"dtype": "Float32", "values": [0.5, 1.0, 0.5]}}}}
    layer = bitmask(shape=[2, 1, 3], channel_settings=[fill, {"fill_color": BLUE, "fill_opacity": opacity(0.5)}],
                    data={"dtype": "Uint8", "values": [1, 2, 3, 0, 0, 1]}, **PIXELS)
    out = run(render_py, **plot(layer, width=3, height=1))
    gpu = np.frombuffer(out[:-1], np.uint8).reshape(3, 4).astype(int)
    expected = [[255, 0, 0, 128], [255, 0, 0, 255], [128, 0, 255, 128]]
    assert np.abs(gpu - expected).max() <= 1, gpu.tolist()


def test_filtering_selection_and_background_overrides():
    codes = {"dtype": "Int32", "values": [1, 2, 3]}
    filtering = [{"criteria_mode": "Categorical", "criteria_params": {"codes": codes, "included_codes": [1, 3]}}]
    selection = [{"criteria_mode": "Categorical", "criteria_params": {"codes": codes, "included_codes": [3]}}]
    opacity = {"opacity_mode": "InstancedOpacity",
               "opacity_params": {"values": {"dtype": "Float32", "values": [0.5, 1.0, 1.0]}}}
    channel = {"fill_color": rgb(0, 0, 255), "fill_opacity": opacity, "filtering_criteria": filtering,
               "selection_criteria": selection}
    # Object 1 is not selected: grey 200 at its own opacity 0.5; object 2 is
    # filtered out; object 3 is selected.
    assert raster(mask([[1, 2, 3]], [channel]))[0].tolist() == [[200, 200, 200, 128], [0, 0, 0, 0],
                                                                [0, 0, 255, 255]]
    given = {**channel, "background_fill_color": [10, 20, 30], "background_fill_opacity": 0.25,
             "enable_background_fill_opacity": True}
    assert raster(mask([[1, 3]], [given]))[0].tolist() == [[10, 20, 30, 64], [0, 0, 255, 255]]
    off = {**channel, "enable_background_fill_color": False}
    assert raster(mask([[1]], [off]))[0].tolist() == [[0, 0, 255, 128]]
    # A channel neither filled nor stroked draws nothing, not even its background.
    assert raster(mask([[1, 3]], [{**channel, "filled": False}])).tolist() == [[[0, 0, 0, 0]] * 2]


def test_outlines_supersample_when_widths_fall_between_texels():
    # Scaled by 4, a 2-pixel outline is half a texel: the raster has 4 pixels
    # per texel and the band is 2 raster pixels wide.
    scale4 = [4, 0, 0, 0, 0, 4, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1]
    channel = {"stroked": True, "stroke_color": rgb(255, 0, 0), "fill_color": rgb(0, 255, 0),
               "stroke_width": {"size_mode": "UniformSize", "size_params": 2}}
    text = svg(mask([[1, 1, 2]], [channel], model_matrix=scale4), width=40, height=40)
    (image,) = images(text)
    assert (image["x"], image["y"], image["width"], image["height"]) == ("0", "36", "12", "4")
    row = pixels(image)[1, :, :3].tolist()
    red, green = [255, 0, 0], [0, 255, 0]
    assert row == [green] * 6 + [red] * 4 + [green] * 2
    # A stroke of 3 pixels at one pixel per texel needs no supersampling.
    channel["stroke_width"]["size_params"] = 3
    (image,) = images(svg(mask(np.ones((2, 9), int).tolist(), [channel])))
    assert image["width"] == "9"


def test_a_mask_outside_the_plot_area_writes_nothing():
    for offset in ([200, 0], [0, 200]):
        text = svg(mask([[1]], [{}], pixel_offset=offset))
        assert "<image" not in text and "clip-path" not in text


def test_a_scaled_mask_is_a_scaled_group():
    text = svg(mask([[1, 2]], [{}], model_matrix=[10, 0, 0, 0, 0, 10, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1]))
    assert group_transforms(text) == ["translate(0,0)", "translate(0,90) scale(10,10)"]


# ---- picks --------------------------------------------------------------------


def test_pick_answers_the_texel_and_every_channel():
    # Two channels of a 4 x 2 mask scaled by 1/4 into data space.
    quarter = [0.25, 0, 0, 0, 0, 0.25, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1]
    codes = {"dtype": "Uint8", "values": [1, 2, 3, 4, 5]}
    filtering = [{"criteria_mode": "Categorical", "criteria_params": {"codes": codes, "included_codes": [1, 2, 3, 4]}}]
    values = [[0, 1, 2, 3], [4, 5, 6, 7]] + [[5, 5, 5, 5], [2, 2, 2, 5]]
    layer = bitmask(layer_id="cells", shape=[2, 2, 4], model_matrix=quarter,
                    channel_settings=[{}, {"filtering_criteria": filtering}],
                    data={"dtype": "Uint16", "values": [v for r in values for v in r]})
    # Screen (12.5, 62.5) is data (0.125, 0.625): texel (0.5, 2.5) is beyond the mask's 2 rows.
    assert pick_result(12.5, 62.5, layer)["layer_results"] == []
    (answer,) = pick_result(12.5, 12.5, layer)["layer_results"]  # data (0.125, 0.125): column 0, row 1
    assert answer == {"layer_id": "cells", "info": {"x": "0", "y": "1", "channel_0": "4", "channel_1": "2"}}
    # Upper edge answers row 0, right edge the last column; object 5 is filtered out in channel 1.
    (answer,) = pick_result(100, 50, layer)["layer_results"]
    assert answer["info"] == {"x": "3", "y": "0", "channel_0": "3", "channel_1": "0"}
    assert pick_result(100.5, 50, layer)["layer_results"] == []


def test_pick_float_labels_and_units():
    layer = bitmask(shape=[1, 1, 1], channel_settings=[{}], data={"dtype": "Float32", "values": [2.5]})
    (answer,) = pick_result(50, 50, layer)["layer_results"]
    assert answer["info"] == {"x": "0", "y": "0", "channel_0": "2.5"}
    assert pick_result(50, 50, {**layer, "layer_params": {**layer["layer_params"], "data_unit_mode_x": "Pixels"}})[
        "layer_results"] == []
    flat = [0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1]
    assert pick_result(50, 50, {**layer, "layer_params": {**layer["layer_params"], "model_matrix": flat}})[
        "layer_results"] == []


# ---- GPU drawing ----------------------------------------------------------------


def test_gpu_drawing_matches_the_cpu_raster():
    # An 8 x 8 target: a two-channel 6 x 6 mask with per-object, categorical,
    # quantitative and criteria encodings in the top-left corner at its own
    # size, and nothing elsewhere.
    codes = {"dtype": "Int32", "values": [1, 2, 3]}
    ch0 = {"stroked": True, "stroke_color": {"color_mode": "Categorical",
                                             "color_params": {"codes": codes, "colormap": "Category10"}},
           "fill_color": INSTANCED_FILL,
           "fill_opacity": {"opacity_mode": "InstancedOpacity",
                            "opacity_params": {"values": {"dtype": "Float32", "values": [1.0, 1.0, 0.6]}}}}
    ch1 = {"fill_color": {"color_mode": "Quantitative", "color_params": {
               "values": {"dtype": "Float32", "values": [0.2, 0.9]}, "colormap": "Viridis"}},
           "fill_opacity": {"opacity_mode": "UniformOpacity", "opacity_params": 0.5},
           "filtering_criteria": [{"criteria_mode": "Quantitative", "criteria_params": {
               "values": {"dtype": "Float32", "values": [0.2, 0.9]}, "min": 0.5}}],
           "selection_criteria": [{"criteria_mode": "Categorical", "criteria_params": {
               "codes": {"dtype": "Uint8", "values": [1, 7]}, "included_codes": [7]}}]}
    second = np.zeros((6, 6), int)
    second[1:3, 2:5] = 2
    second[4:6, 0:2] = 1
    data = np.stack([np.asarray(LABELS), second])
    layer = bitmask(shape=[2, 6, 6], channel_settings=[ch0, ch1],
                    data={"dtype": "Uint16", "values": data.ravel().tolist()},
                    bounds={"margin_left": 0, "margin_top": 0, "margin_right": 2, "margin_bottom": 2}, **PIXELS)
    out = run(render_py, **plot(layer, width=8, height=8))
    assert len(out) == 8 * 8 * 4 + 1 and out[-1] == 0
    gpu = np.frombuffer(out[:-1], np.uint8).reshape(8, 8, 4).astype(int)
    cpu = raster(layer, width=8, height=8).astype(int)
    assert np.abs(gpu[0:6, 0:6] - cpu).max() <= 1
    assert not gpu[6:, :].any() and not gpu[:, 6:].any()


def test_labels_beyond_the_per_object_values():
    # Uniform encodings draw any non-zero label, negative ones too.
    assert raster(mask([[-1, 0, 127]], [{"fill_color": rgb(1, 2, 3)}], dtype="Int8"))[0, :, 3].tolist() == [255, 0, 255]
    # A per-object value the object does not have fails every road with a
    # message naming the array, the GPU road too; the outline width of such an
    # object is simply absent.
    short = {"fill_opacity": {"opacity_mode": "InstancedOpacity",
                              "opacity_params": {"values": {"dtype": "Float32", "values": [1.0]}}}}
    message = ("channel_settings[0].fill_opacity holds values for 1 elements but 2 are needed, "
               "one per object label")
    assert message in failure(mask([[1, 2]], [short]))
    with pytest.raises(WorkFailed, match=re.escape(message)):
        raster(mask([[1, 2]], [short]))
    # Objects of a channel that draws nothing need no values.
    assert not raster(mask([[1, 2]], [{**short, "filled": False}])).any()
    widths = {"stroked": True, "stroke_color": rgb(255, 0, 0), "fill_color": rgb(0, 0, 255),
              "stroke_width": {"size_mode": "InstancedSize",
                               "size_params": {"values": {"dtype": "Float32", "values": [1.0]}}}}
    assert raster(mask([[1, 2]], [widths]))[0, :, :3].tolist() == [[255, 0, 0], [0, 0, 255]]


def test_more_textures_than_a_shader_stage_samples_fail_clearly():
    column = {"dtype": "Uint8", "values": [9]}
    per_object = {"color_mode": "InstancedRgb", "color_params": {"r_values": column, "g_values": column,
                                                                 "b_values": column}}
    channel = {"fill_color": per_object, "stroke_color": per_object}
    layer = bitmask(shape=[3, 1, 1], channel_settings=[channel] * 3, data={"dtype": "Uint8", "values": [1, 1, 1]},
                    **PIXELS)
    with pytest.raises(WorkFailed) as e:
        run(render_py, **plot(layer, width=4, height=4))
    assert "need 19 textures, more than one shader stage of the device may sample (16)" in str(e.value)
