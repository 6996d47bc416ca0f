"""The bitmap layer through the module's entry functions: parameter reading and
construction checks, the SVG image element with its embedded PNG, picks, and
the GPU drawing against the CPU rasterisation."""

import base64
import re
import struct
import zlib
from fractions import Fraction

import numpy as np
import pytest

from zelto_derad._internal import render_py
from conftest import failure, pick, pick_result, plot, raster, run, svg
from test_camera_placement import CASES, View, camera_of

PIXELS = {"data_unit_mode_x": "Pixels", "data_unit_mode_y": "Pixels"}
WHITE = {"window": [0, 255], "color": [1, 1, 1]}


def bitmap(**params):
    return {"layer_type": "BitmapLayer", "layer_params": params}


def gray(w, h, values, dtype="Uint8", **params):
    """A one-channel w x h image (CYX) with the white channel unless given."""
    params.setdefault("channel_settings", [WHITE])
    return bitmap(shape=[1, h, w], data={"dtype": dtype, "values": list(values)}, **params)


# ---- a small PNG reader -------------------------------------------------------


def read_png(data):
    """Decodes an 8-bit RGBA PNG into an (h, w, 4) uint8 array."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, idat, header = 8, b"", None
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        kind = data[pos + 4:pos + 8]
        body = data[pos + 8:pos + 8 + length]
        (crc,) = struct.unpack(">I", data[pos + 8 + length:pos + 12 + length])
        assert zlib.crc32(kind + body) == crc
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    w, h, depth, color_type, _, _, interlace = header
    assert (depth, color_type, interlace) == (8, 6, 0)
    raw = zlib.decompress(idat)
    stride, bpp = w * 4, 4
    out = np.zeros((h, stride), np.uint8)
    prev = [0] * stride
    for r in range(h):
        kind, line = raw[r * (stride + 1)], raw[r * (stride + 1) + 1:(r + 1) * (stride + 1)]
        cur = [0] * stride
        for i in range(stride):
            a = cur[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if kind == 0:
                pred = 0
            elif kind == 1:
                pred = a
            elif kind == 2:
                pred = b
            elif kind == 3:
                pred = (a + b) // 2
            else:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
            cur[i] = (line[i] + pred) & 0xFF
        out[r] = cur
        prev = cur
    return out.reshape(h, w, 4)


def attrs(tag):
    return dict(re.findall(r'([\w:-]+)="([^"]*)"', tag))


def images(text):
    """The attributes of every image element."""
    return [attrs(m) for m in re.findall(r"<image\b[^>]*/>", text)]


def pixels(image):
    prefix = "data:image/png;base64,"
    assert image["href"].startswith(prefix)
    return read_png(base64.b64decode(image["href"][len(prefix):], validate=True))


def group_transforms(text):
    return re.findall(r'<g [^>]*transform="([^"]*)"', text)


# ---- parameters and construction ----------------------------------------------

SQUARE = {"shape": [1, 2, 2], "channel_settings": [WHITE], "data": {"dtype": "Uint8", "values": [1, 2, 3, 4]}}


@pytest.mark.parametrize(
    "params,message",
    [
        ({}, "shape length (0) must match the number of dimensions in dimension_order CYX (3)"),
        ({**SQUARE, "shape": [4, 1], "dimension_order": "YXC"},
         "shape length (2) must match the number of dimensions in dimension_order YXC (3)"),
        ({**SQUARE, "data": {"dtype": "Uint8", "values": [1, 2, 3, 4, 5]}},
         "data length (5) must equal the product of shape dimensions [1, 2, 2] (= 4)"),
        ({**SQUARE, "channel_settings": []}, "channel_settings must contain at least one channel"),
        ({"dimension_order": "YXC", "shape": [2, 2, 3], "channel_settings": [WHITE, WHITE],
          "data": {"dtype": "Float32", "values": [0.0] * 12}},
         "channel_settings length 2 did not match C dimension size (3)"),
        ({**SQUARE, "shape": [2, 2, 1], "channel_settings": [WHITE, {"window": [0, 1], "color": [0, 1.5, 0.25]}]},
         "Channel 1 color (0, 1.5, 0.25) has components outside the range [0.0, 1.0]."),
        ({**SQUARE, "channel_settings": [{"window": [0, 1], "color": [1, 1, -0.1]}]},
         "Channel 0 color (1, 1, -0.1) has components outside the range [0.0, 1.0]."),
        # reading errors
        ({**SQUARE, "channel_settings": [{"window": [0, 1]}]}, "missing field `color`"),
        ({**SQUARE, "channel_settings": [{"color": [0, 1, 0]}]}, "missing field `window`"),
        ({**SQUARE, "dimension_order": "cyx"}, "unknown variant `cyx`"),
        ({**SQUARE, "model_matrix": [1, 0, 0, 1]}, "invalid length 4"),
        ({**SQUARE, "pixel_offset": [-1, 0]}, "invalid value"),
        ({**SQUARE, "opacity": "high"}, "invalid type"),
    ],
)
def test_construction_failures(params, message):
    assert message in failure(bitmap(**params))


def test_colour_components_at_the_ends_of_the_range_are_accepted_and_windows_are_not_checked():
    layer = bitmap(shape=[2, 1, 1], channel_settings=[{"window": [100, 10], "color": [0, 1, 0]},
                                                     {"window": [5, 5], "color": [1.0, 0.0, 1.0]}],
                   data={"dtype": "Int16", "values": [1, 2]})
    assert len(images(svg(layer))) == 1


def test_array_form_reads_like_the_object_form():
    obj = dict(layer_id="a", bounds=None, data_unit_mode_x="Pixels", data_unit_mode_y="Data", pixel_offset=[1, 2],
               model_matrix=None, dimension_order="YXC", shape=[2, 2, 1], channel_settings=[[[0, 4], [0.5, 1, 0]]],
               opacity=0.75, data={"dtype": "Int32", "values": [1, 2, 3, 4]})
    as_array = list(obj.values())
    assert len(as_array) == 11
    assert svg(bitmap(**obj)) == svg({"layer_type": "BitmapLayer", "layer_params": as_array})
    # A shorter array keeps the remaining defaults; a longer one is an error.
    assert "shape length (0)" in failure({"layer_type": "BitmapLayer", "layer_params": ["a", None]})
    assert "invalid length 12, expected fewer elements in array" in failure(
        {"layer_type": "BitmapLayer", "layer_params": as_array + [1]})


def test_a_misspelt_key_is_ignored():
    # "opacty" does not set the opacity, which keeps its default 1.
    (image,) = images(svg(gray(2, 1, [0, 255], opacty=0.5, **PIXELS)))
    assert image["opacity"] == "1"


# ---- SVG output -----------------------------------------------------------------


def test_image_element_at_its_own_size_with_the_raster_embedded():
    text = svg(gray(2, 2, [0, 64, 128, 255], layer_id="img", opacity=0.5, **PIXELS), width=50, height=40)
    (image,) = images(text)
    assert {k: image[k] for k in ("x", "y", "width", "height", "opacity", "style")} == {
        "x": "0", "y": "38", "width": "2", "height": "2", "opacity": "0.5", "style": "image-rendering: pixelated"}
    # Raster row 0 is image row 0; alpha stays 255 whatever the opacity.
    assert pixels(image).tolist() == [[[0, 0, 0, 255], [64, 64, 64, 255]],
                                      [[128, 128, 128, 255], [255, 255, 255, 255]]]
    # The layer's group: its id, the inner area's offset and clip.
    assert 'id="img_clip_path"' in text
    assert '<rect height="40" width="50" x="0" y="0"/>' in text
    assert group_transforms(text) == ["translate(0,0)"]


def test_margins_and_bounds_place_and_clip_the_group():
    text = svg(gray(1, 1, [9], **PIXELS), width=50, height=40, margin_left=5, margin_top=3, margin_right=10,
               margin_bottom=7)
    assert group_transforms(text) == ["translate(5,3)"]
    assert '<rect height="30" width="35" x="0" y="0"/>' in text
    assert images(text)[0]["y"] == "29"
    own = svg(gray(1, 1, [9], bounds={"margin_left": 2}, **PIXELS), width=50, height=40, margin_left=5)
    assert group_transforms(own) == ["translate(2,0)"]
    assert '<rect height="40" width="48" x="0" y="0"/>' in own


def test_a_scaled_image_is_a_scaled_group():
    scale10 = [10, 0, 0, 0, 0, 10, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1]
    text = svg(gray(2, 2, [0, 1, 2, 3], model_matrix=scale10, **PIXELS))
    assert group_transforms(text) == ["translate(0,0)", "translate(0,80) scale(10,10)"]
    (image,) = images(text)
    assert (image["x"], image["y"], image["width"], image["height"]) == ("0", "0", "2", "2")


def test_a_mirrored_image_gets_a_negative_scale():
    mirror_x = [-1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 50, 0, 0, 1]
    text = svg(gray(2, 2, [0, 1, 2, 3], model_matrix=mirror_x, **PIXELS))
    assert group_transforms(text)[1] == "translate(50,98) scale(-1,1)"


def test_pixel_offset_moves_the_lower_left_corner():
    (image,) = images(svg(gray(2, 2, [0, 1, 2, 3], pixel_offset=[5, 7], **PIXELS)))
    assert (image["x"], image["y"]) == ("5", "91")


@pytest.mark.parametrize("units", ["Data", "Normalized"])
def test_data_and_normalized_units_scale_with_the_plot_area(units):
    # Data space 0..1 (without a camera) and normalized positions both span the
    # plot area: a 2 x 2 image covers 200 x 200 pixels, clipped to the area.
    text = svg(gray(2, 2, [0, 1, 2, 3], data_unit_mode_x=units, data_unit_mode_y=units))
    assert group_transforms(text)[1] == "translate(0,-100) scale(100,100)"
    # A model matrix of 1 / img_w and 1 / img_h makes it fill the area exactly.
    half = [0.5, 0, 0, 0, 0, 0.5, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1]
    text = svg(gray(2, 2, [0, 1, 2, 3], model_matrix=half, data_unit_mode_x=units, data_unit_mode_y=units))
    assert group_transforms(text)[1] == "translate(0,0) scale(50,50)"


@pytest.mark.parametrize(
    "channels,values,expected",
    [
        # A window [10, 10] is a step at 10.
        ([{"window": [10, 10], "color": [1, 0.5, 0]}], [10, 20], [[0, 0, 0], [255, 128, 0]]),
        # An inverted window behaves like a step at its minimum.
        ([{"window": [100, 10], "color": [0, 0, 1]}], [100, 101], [[0, 0, 0], [0, 0, 255]]),
        # Channels add up and saturate at 1.
        ([{"window": [0, 10], "color": [1, 0, 0]}, {"window": [0, 10], "color": [0, 1, 0]}],
         [10, 5, 10, 10], [[255, 255, 0], [128, 255, 0]]),
    ],
)
def test_windows_and_colours(channels, values, expected):
    n = len(channels)
    layer = bitmap(shape=[n, 1, 2], channel_settings=channels, data={"dtype": "Float32", "values": values}, **PIXELS)
    (image,) = images(svg(layer))
    assert pixels(image)[0, :, :3].tolist() == expected


def test_three_full_white_channels_saturate():
    layer = bitmap(shape=[1, 1, 3], dimension_order="YXC", channel_settings=[WHITE] * 3,
                   data={"dtype": "Uint8", "values": [255, 255, 255]}, **PIXELS)
    assert pixels(images(svg(layer))[0]).tolist() == [[[255, 255, 255, 255]]]


def test_dimension_orders_give_identical_png_data():
    rng = np.random.default_rng(7)
    cyx = rng.integers(0, 1000, size=(3, 4, 5)).astype(np.uint16)  # C, Y, X
    channels = [{"window": [0, 1000], "color": c} for c in ([1, 0, 0], [0, 1, 0], [0, 0, 1])]
    hrefs = set()
    for order in ["CXY", "CYX", "XCY", "XYC", "YCX", "YXC"]:
        axes = ["CYX".index(letter) for letter in order]
        arr = cyx.transpose(axes)
        layer = bitmap(dimension_order=order, shape=list(arr.shape), channel_settings=channels,
                       data={"dtype": "Uint16", "values": arr.ravel().tolist()}, **PIXELS)
        (image,) = images(svg(layer))
        hrefs.add(image["href"])
    assert len(hrefs) == 1
    # round(t * 255) with halves away from zero, t in 32-bit floats.
    scaled = (np.clip(cyx.astype(np.float32) / np.float32(1000), 0, 1) * np.float32(255)).astype(np.float64)
    expected = np.floor(scaled + 0.5).astype(np.uint8).transpose(1, 2, 0)
    assert np.array_equal(pixels({"href": hrefs.pop()})[:, :, :3], expected)


def test_an_image_without_pixels_writes_nothing():
    text = svg(bitmap(shape=[1, 0, 4], channel_settings=[WHITE], **PIXELS))
    assert "<image" not in text and "clip-path" not in text


# ---- picks --------------------------------------------------------------------


def test_pick_answers_the_pixel_and_every_channel():
    # A 4 x 3 image scaled into data space by 1/8: data 0..0.5 x 0..0.375.
    eighth = [0.125, 0, 0, 0, 0, 0.125, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1]
    values = np.arange(24, dtype=np.float64).reshape(2, 3, 4) / 4  # C, Y, X
    layer = bitmap(layer_id="img", shape=[2, 3, 4], model_matrix=eighth,
                   channel_settings=[WHITE, {"window": [0, 1], "color": [1, 0, 0]}],
                   data={"dtype": "Float64", "values": values.ravel().tolist()})
    # Screen (6.25, 36.25) is data (0.0625, 0.3625): image (0.5, 2.9), column 0 of the top row.
    result = pick_result(6.25, 36.25, layer)
    (answer,) = result["layer_results"]
    assert answer["layer_id"] == "img"
    assert answer["info"] == {"x": "0", "y": "0", "channel_0": "0", "channel_1": "3"}
    (answer,) = pick_result(49, 1, layer)["layer_results"]
    assert answer["info"] == {"x": "3", "y": "2", "channel_0": "2.75", "channel_1": "5.75"}
    assert pick_result(60, 10, layer)["layer_results"] == []


# Values of every dtype and the text a pick answers for each: integers as
# stored, in full (beyond 2^24, where f32 loses them, and the 64-bit extremes);
# floats as the nearest f32, in its shortest round-trip text.
PICKED_TEXTS = {
    "Uint8": [(0, "0"), (255, "255")],
    "Uint16": [(65535, "65535"), (1, "1")],
    "Uint32": [(16777217, "16777217"), (4170826690, "4170826690"), (2**32 - 1, "4294967295")],
    "Uint64": [(2**64 - 1, "18446744073709551615"), (2**53 + 1, "9007199254740993"), (2**32 + 3, "4294967299")],
    "Int8": [(-128, "-128"), (127, "127")],
    "Int16": [(-32768, "-32768"), (32767, "32767")],
    "Int32": [(-2**31, "-2147483648"), (2**31 - 1, "2147483647"), (-16777217, "-16777217")],
    "Int64": [(-2**63, "-9223372036854775808"), (2**63 - 1, "9223372036854775807"), (-(2**53 + 1), "-9007199254740993")],
    "Float32": [(0.1, "0.1"), (16777217.0, "16777216"), (1e-7, "0.0000001"), (-2.5, "-2.5")],
    "Float64": [(0.1, "0.1"), (16777217.0, "16777216"), (1e-7, "0.0000001"), (2.0**40 + 1, "1099511600000")],
}


@pytest.mark.parametrize("dtype", PICKED_TEXTS)
def test_pick_answers_integer_pixels_exactly_and_floats_as_f32(dtype):
    # One pixel, one channel per value, covering data 0..1 in both axes.
    values, texts = zip(*PICKED_TEXTS[dtype])
    layer = bitmap(shape=[len(values), 1, 1], channel_settings=[WHITE] * len(values),
                   data={"dtype": dtype, "values": list(values)})
    (answer,) = pick_result(50, 50, layer)["layer_results"]
    assert answer["info"] == {"x": "0", "y": "0", **{f"channel_{c}": t for c, t in enumerate(texts)}}


def test_pick_ignores_layers_outside_data_units():
    assert pick_result(1, 1, gray(2, 2, [0, 1, 2, 3], **PIXELS))["layer_results"] == []
    assert pick_result(1, 1, gray(2, 2, [0, 1, 2, 3], data_unit_mode_x="Normalized"))["layer_results"] == []


# ---- GPU drawing ----------------------------------------------------------------


def test_gpu_drawing_matches_the_cpu_raster():
    # One small render of four layers on a 16 x 8 target: a 4 x 4 two-channel
    # image at its own size in the top-left corner; the same scaled by 2 into
    # the right half; a 2 x 2 image in data units (the view fits data 0..1 to
    # the target's height, 8 pixels, centred: x from pixel 4) scaled by 1/4
    # into columns 4..8 of the bottom rows; and a layer whose area lies wholly
    # outside the target, which draws nothing and fails nothing.
    rng = np.random.default_rng(3)
    values = rng.integers(0, 4096, size=(2, 4, 4)).astype(np.uint16)
    channels = [{"window": [500, 3500], "color": [1, 0.5, 0]}, {"window": [0, 4095], "color": [0, 0.5, 1]}]
    image = dict(shape=[2, 4, 4], channel_settings=channels, data={"dtype": "Uint16", "values": values.ravel().tolist()},
                 **PIXELS)
    scale2 = [2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1]
    quarter = [0.25, 0, 0, 0, 0, 0.25, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1]
    small = gray(2, 2, [10, 20, 30, 40], dtype="Int8", model_matrix=quarter, opacity=1.0,
                 channel_settings=[{"window": [0, 40], "color": [0.2, 1, 0.6]}])
    layers = [
        bitmap(bounds={"margin_left": 0, "margin_top": 0, "margin_right": 12, "margin_bottom": 4}, **image),
        bitmap(bounds={"margin_left": 8, "margin_top": 0, "margin_right": 0, "margin_bottom": 0}, model_matrix=scale2,
               **image),
        small,
        bitmap(bounds={"margin_left": 40, "margin_top": 0, "margin_right": 0, "margin_bottom": 0}, **image),
    ]
    out = run(render_py, **plot(*layers, width=16, height=8))
    assert len(out) == 16 * 8 * 4 + 1 and out[-1] == 0
    gpu = np.frombuffer(out[:-1], np.uint8).reshape(8, 16, 4).astype(int)

    cpu = pixels(images(svg(bitmap(**image)))[0]).astype(int)
    assert np.abs(gpu[0:4, 0:4] - cpu).max() <= 1
    assert np.abs(gpu[0:8, 8:16] - cpu.repeat(2, axis=0).repeat(2, axis=1)).max() <= 1

    small_svg = svg(small, width=16, height=8)
    assert group_transforms(small_svg)[1] == "translate(4,4) scale(2,2)"
    small_cpu = pixels(images(small_svg)[0]).astype(int)
    assert np.abs(gpu[4:8, 4:8] - small_cpu.repeat(2, axis=0).repeat(2, axis=1)).max() <= 1
    # Nothing drawn elsewhere.
    assert not gpu[4:8, 0:4].any()


# ---- an image stretched far beyond the view ----------------------------------------

@pytest.mark.parametrize("far, near", [(1e8, 20), (1e15, 20)])
def test_raster_of_an_image_stretched_far_beyond_the_view(far, near):
    # Two texels across x in [-far, far] and y in [0.25, 0.75], data 0 at the
    # view's centre: each half of the view shows its own texel, as with the
    # image stretched over [-near, near].
    def draw(half):
        layer = gray(2, 1, [60, 200], model_matrix=[half, 0, 0, 0, 0, 0.5, 0, 0, 0, 0, 1, 0, -half, 0.25, 0, 1])
        out = run(render_py, **plot(layer, width=32, height=32,
                                    camera_view=[1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 1, 0, 0, 1]))
        assert out[-1] == 0
        return np.frombuffer(out[:-1], np.uint8).reshape(32, 32, 4)

    expected = draw(near)
    assert expected[16, 0, 0] == 60 and expected[16, 31, 0] == 200
    np.testing.assert_array_equal(draw(far), expected)


# ---- images and masks placed through the camera, in narrow and far views ----------

# Each image is 4 x 4 texels, the texel at column c and row r (from the top)
# coloured (40 + 60 c, 40 + 60 r, B): B = 128 for the bitmap, 60 for the mask.
TEXELS = 4


def texel_colour(c, r, blue):
    return (40 + 60 * c, 40 + 60 * r, blue)


def placed_images(view, width):
    """A bitmap over fractions [0.05, 0.45] and a mask over [0.55, 0.95] of the
    view across, both over [0.3, 0.7] up, as closely as f32 places them: the
    model matrix scales texels to a tenth of the view and moves them to an f32
    value at or below the bitmap's corner, the pixel offsets (exact integers)
    take them on from there.  Answers the layers and, per layer, where its
    texel edges lie exactly: its lower-left corner and texel size in data
    units, with its colour's blue."""
    s = float(np.float32(width / 10))

    def at_or_below(target):
        v = np.float32(float(target))
        return float(v if Fraction(float(v)) <= target else np.nextafter(v, np.float32(-np.inf)))

    def exact_at(fraction):
        ndc = 2 * Fraction(fraction) - 1
        return ((ndc - view.t) / view.s + 1) / 2

    tx, ty = at_or_below(exact_at(0.05)), at_or_below(exact_at(0.3))
    model = [s, 0, 0, 0, 0, s, 0, 0, 0, 0, 1, 0, tx, ty, 0, 1]

    def offset(target, base):
        return int(min(max(round((target - Fraction(base)) / Fraction(s)), 0), 2 ** 32 - 1))

    oy = offset(exact_at(0.3), ty)
    grid = [(c, r) for r in range(TEXELS) for c in range(TEXELS)]
    layers, placed = [], {}
    for layer_id, fraction, blue in [("bitmap", 0.05, 128), ("mask", 0.55, 60)]:
        ox = offset(exact_at(fraction), tx)
        common = dict(layer_id=layer_id, model_matrix=model, pixel_offset=[ox, oy])
        if layer_id == "bitmap":
            values = [texel_colour(c, r, blue)[k] for k in range(3) for c, r in grid]
            channels = [{"window": [0, 255], "color": [float(k == j) for j in range(3)]} for k in range(3)]
            layers.append(bitmap(shape=[3, TEXELS, TEXELS], data={"dtype": "Uint8", "values": values},
                                 channel_settings=channels, **common))
        else:
            fills = [v for c, r in grid for v in texel_colour(c, r, blue)]
            fill = {"color_mode": "InstancedRgbInterleaved",
                    "color_params": {"rgb_values": {"dtype": "Uint8", "values": fills}}}
            layers.append({"layer_type": "BitmaskLayer", "layer_params": dict(
                shape=[1, TEXELS, TEXELS], data={"dtype": "Uint8", "values": list(range(1, TEXELS * TEXELS + 1))},
                channel_settings=[{"stroked": False, "fill_color": fill}], **common)})
        placed[layer_id] = (Fraction(tx) + Fraction(s) * ox, Fraction(ty) + Fraction(s) * oy, Fraction(s), blue)
    return layers, placed


def texel_at(view, placed, cx, cy, size, margin):
    """What the exact map puts at screen point (cx, cy) (pixels from the
    left and from the bottom): (layer_id, column, row) or None; "edge" within
    `margin` pixels of a texel edge."""
    def data(p):
        return ((2 * Fraction(p) / size - 1 - view.t) / view.s + 1) / 2

    per_px = view.s * size  # pixels per data unit
    for layer_id, (x0, y0, s, _) in placed.items():
        u, v = (data(cx) - x0) / s, (data(cy) - y0) / s
        near = [abs(w - round(w)) * s * per_px < margin for w in (u, v)]
        inside = 0 <= u <= TEXELS and 0 <= v <= TEXELS
        if inside and any(near) or (not inside and (near[0] and 0 <= v <= TEXELS or near[1] and 0 <= u <= TEXELS)):
            return "edge"
        if inside:
            return layer_id, int(u), TEXELS - 1 - int(v)
    return None


def svg_colour_at(text, x, y):
    """The colour the SVG's images put at SVG point (x, y), None where none
    does; each image within its group's translate and scale."""
    found = None
    for transform, tag in re.findall(r'transform="([^"]*)">\s*<image\b([^>]*)/>', text):
        t = re.search(r"translate\(([^,]+),([^)]+)\)", transform)
        sc = re.search(r"scale\(([^,]+),([^)]+)\)", transform)
        tx, ty = (float(t.group(1)), float(t.group(2))) if t else (0.0, 0.0)
        sx, sy = (float(sc.group(1)), float(sc.group(2))) if sc else (1.0, 1.0)
        a = attrs(tag)
        ix, iy, iw, ih = (float(a[k]) for k in ("x", "y", "width", "height"))
        u, v = ((x - tx) / sx - ix) / iw, ((y - ty) / sy - iy) / ih
        if 0 <= u < 1 and 0 <= v < 1:
            rgba = pixels(a)
            found = tuple(int(k) for k in rgba[int(v * rgba.shape[0]), int(u * rgba.shape[1])][:3])
    return found


def assert_placed_as_the_camera_does(view, layers, placed, size=64, **kw):
    """The raster's and the SVG's colour at every pixel centre away from a
    texel edge, and picks on a grid of pixel centres, are what the exact map
    puts there: the texel of the layer `placed` (see placed_images) under it,
    or nothing."""
    def expected(at):
        return None if at is None else texel_colour(at[1], at[2], placed[at[0]][3])

    text = svg(*layers, width=size, height=size, **kw)
    drawn = raster(*layers, width=size, height=size, **kw).astype(int)
    wrong = []
    for row in range(size):
        for col in range(size):
            cx, cy = col + 0.5, size - row - 0.5
            at = texel_at(view, placed, cx, cy, size, 0.25)
            if at == "edge":
                continue
            shown = tuple(drawn[row, col, :3]) if drawn[row, col, 3] > 128 else None
            in_svg = svg_colour_at(text, cx, size - cy)
            if shown != expected(at) or in_svg != expected(at):
                wrong.append((row, col, at, shown, in_svg))
    assert wrong == []

    # Picks at pixel centres answer the texel the raster shows there.
    for j in range(size // 4):
        for i in range(size // 4):
            cx, cy = 4 * i + 1.5, 4 * j + 1.5
            at = texel_at(view, placed, cx, cy, size, 0.25)
            if at == "edge":
                continue
            answers = {layer_id: (int(info["x"]), int(info["y"]))
                       for layer_id, info in pick(cx, cy, *layers, width=size, height=size, **kw)}
            assert answers == ({} if at is None else {at[0]: at[1:]}), (cx, cy)
    return text, drawn


@pytest.mark.parametrize("offset, width", list(CASES.values()), ids=list(CASES))
def test_images_and_masks_place_their_texels_as_the_camera_does(offset, width):
    view = View(offset, width)
    layers, placed = placed_images(view, width)
    assert_placed_as_the_camera_does(view, layers, placed, camera_view=camera_of(offset, width),
                                     aspect_ratio_mode="Ignore")
