"""One camera on every road: the raster, the SVG and picks place data (its f32
values) through the f32 camera they are given, evaluated exactly, whatever
the view's width and offset.  The reference is the camera's map in exact
rational arithmetic."""

import re
from fractions import Fraction

import numpy as np
import pytest

from conftest import pick, raster, svg

SIZE = 64


def f32(*values):
    return {"dtype": "Float32", "values": [float(v) for v in values]}


def camera_of(offset, width):
    """The camera showing [offset, offset + width] on both axes, as a caller
    writes it (the engine keeps its f32 values)."""
    s = 1 / width
    t = (1 - 2 * offset) * s - 1
    return [s, 0, 0, 0, 0, s, 0, 0, 0, 0, 1, 0, t, t, 0, 1]


def f32_exact(v):
    return Fraction(float(np.float32(v)))


class View:
    """The map of the camera's f32 values, exactly: data to output pixels."""

    def __init__(self, offset, width):
        c = camera_of(offset, width)
        self.s, self.t = f32_exact(c[0]), f32_exact(c[12])

    def px(self, v):
        return (self.s * (2 * Fraction(v) - 1) + self.t + 1) / 2 * SIZE

    def data(self, fraction):
        """The f32 value nearest to the point `fraction` across the view."""
        ndc = 2 * Fraction(fraction) - 1
        return float(np.float32(float(((ndc - self.t) / self.s + 1) / 2)))


CASES = {
    "[0, 1e-9]": (0.0, 1e-9),
    "[0, 3e-8]": (0.0, 3e-8),
    "[3, 3 + 1e-6]": (3.0, 1e-6),
    "scale below 2^-125": (-(2.0 ** 125), 2.0 ** 126),
    "1e-12 wide at 0": (0.0, 1e-12),
    "1e-12 wide at 0.25": (0.25, 1e-12),
    "1e-12 wide at 1e6": (1e6, 1e-12),
}


def layers(view):
    x0, x1 = view.data(0.3), view.data(0.7)
    y0, y1 = view.data(0.2), view.data(0.6)
    # Where f32 cannot tell the fractions apart, the rectangle spans the next
    # value up.
    x1 = x1 if x1 != x0 else float(np.nextafter(np.float32(x0), np.float32(np.inf)))
    y1 = y1 if y1 != y0 else float(np.nextafter(np.float32(y0), np.float32(np.inf)))
    rect = {"layer_type": "RectLayer", "layer_params": {
        "layer_id": "rect", "position_x0": f32(x0), "position_y0": f32(y0),
        "position_x1": f32(x1), "position_y1": f32(y1),
        "fill_color": {"color_mode": "UniformRgb", "color_params": [255, 0, 0]}}}
    points = [(view.data(0.15), view.data(0.85)), (view.data(0.85), view.data(0.15))]
    marks = {"layer_type": "PointLayer", "layer_params": {
        "layer_id": "points", "position_x": f32(*[p[0] for p in points]),
        "position_y": f32(*[p[1] for p in points]),
        "point_radius": {"size_mode": "UniformSize", "size_params": 3},
        "fill_color": {"color_mode": "UniformRgb", "color_params": [0, 0, 255]}}}
    return (x0, y0, x1, y1), points, [rect, marks]


def numbers(element, names):
    return [float(re.search(rf'\b{n}="([^"]+)"', element).group(1)) for n in names]


@pytest.mark.parametrize("offset, width", list(CASES.values()), ids=list(CASES))
def test_raster_svg_and_picks_place_data_as_the_camera_does(offset, width):
    view = View(offset, width)
    (x0, y0, x1, y1), points, plot_layers = layers(view)
    kw = dict(width=SIZE, height=SIZE, camera_view=camera_of(offset, width), aspect_ratio_mode="Ignore")
    # The rectangle in pixels from the left and from the bottom, exactly.
    left, right = sorted([view.px(x0), view.px(x1)])
    bottom, top = sorted([view.px(y0), view.px(y1)])

    text = svg(*plot_layers, **kw)
    (r,) = re.findall(r"<rect fill=[^>]*>", text)
    x, y, w, h = numbers(r, ["x", "y", "width", "height"])
    tol = lambda v: 1e-3 + 1e-6 * abs(float(v))

    # The SVG cuts what lies beyond a margin around the view: a side beyond
    # two views away only has to stay beyond them on its side.
    def at(got, want):
        if abs(float(want) - SIZE / 2) > 2 * SIZE:
            assert (got - SIZE / 2) * (float(want) - SIZE / 2) > 0 and abs(got - SIZE / 2) > 2 * SIZE
        else:
            assert got == pytest.approx(float(want), abs=tol(want))

    at(x, left)
    at(x + w, right)
    at(SIZE - (y + h), bottom)
    at(SIZE - y, top)
    circles = [numbers(c, ["cx", "cy"]) for c in re.findall(r"<circle [^>]*>", text)]
    expected = [(view.px(px), view.px(py)) for px, py in points]
    # Marks far beyond the margin around the view (32 views on every side)
    # are left out: viewers would draw them wrapped into the view.
    near = [(ex, ey) for ex, ey in expected if all(abs(float(e) - SIZE / 2) < 30 * SIZE for e in (ex, ey))]
    assert all(any(abs(float(e) - SIZE / 2) > 40 * SIZE for e in mark) for mark in expected if mark not in near)
    for (cx, cy), (ex, ey) in zip(circles, near, strict=True):
        at(cx, ex)
        at(SIZE - cy, ey)

    pixels = raster(*plot_layers, **kw).astype(int)
    red = (pixels[..., 0] > 128) & (pixels[..., 2] < 128) & (pixels[..., 3] > 128)
    blue = (pixels[..., 2] > 128) & (pixels[..., 0] < 128) & (pixels[..., 3] > 128)

    # Every pixel whose centre lies half a pixel inside the rectangle is
    # red, every one half a pixel outside it and away from the marks is not;
    # a pick at the centre answers the rectangle exactly when it lies inside.
    def inside(cx, cy):
        return left < cx < right and bottom < cy < top

    def away(cx, cy, d):
        return not (left - d < cx < right + d and bottom - d < cy < top + d)

    near_mark = lambda cx, cy: any(abs(cx - ex) < 5 and abs(cy - ey) < 5 for ex, ey in expected)
    for row in range(SIZE):
        for col in range(SIZE):
            cx, cy = Fraction(2 * col + 1, 2), Fraction(2 * (SIZE - row) - 1, 2)
            if not (left + Fraction(1, 2) < cx < right - Fraction(1, 2)
                    and bottom + Fraction(1, 2) < cy < top - Fraction(1, 2)) and not away(cx, cy, Fraction(1, 2)):
                continue
            if near_mark(cx, cy):
                continue
            assert red[row, col] == inside(cx, cy), (row, col)
    wrong = []
    for j in range(16):
        for i in range(16):
            sx, sy = 4 * i + 1.5, 4 * j + 1.5
            if not away(Fraction(sx), Fraction(sy), Fraction(1, 100)) and not inside(Fraction(sx), Fraction(sy)):
                continue
            hit = "rect" in [layer for layer, _ in pick(sx, sy, *plot_layers, **kw)]
            if hit != inside(Fraction(sx), Fraction(sy)):
                wrong.append((sx, sy))
    assert wrong == []

    # The marks: drawn around their centres and picked there.
    for k, (ex, ey) in enumerate(expected):
        if not (4 <= ex <= SIZE - 4 and 4 <= ey <= SIZE - 4):
            continue
        rows, cols = np.nonzero(blue)
        mine = (np.abs(cols + 0.5 - float(ex)) < 5) & (np.abs(SIZE - rows - 0.5 - float(ey)) < 5)
        assert mine.any()
        assert np.mean(cols[mine] + 0.5) == pytest.approx(float(ex), abs=0.5)
        assert np.mean(SIZE - rows[mine] - 0.5) == pytest.approx(float(ey), abs=0.5)
        # (Marks whose f32 values coincide are drawn at one place; either answers.)
        answers = dict(pick(float(ex), float(ey), *plot_layers, **kw))
        assert expected[int(answers["points"]["index"])] == (ex, ey)


# ---- every layer type under every kind of camera, on every road -------------------------------------
#
# Each registered layer type (the module's own list: a new type joins the
# table without being named here) draws its gallery entry's layers in a small
# view under each camera kind; the raster, the SVG as librsvg draws it, and
# picks on a grid agree away from edges.

import functools  # noqa: E402
import pathlib  # noqa: E402
import shutil  # noqa: E402
import subprocess  # noqa: E402

import zelto_derad._internal as _internal  # noqa: E402
from conftest import CPU, run  # noqa: E402
from zelto_derad._internal import brush_py, pick_py, render_py  # noqa: E402
from test_svg_viewers import both, camera_on, gallery, interior, mismatches, on_white, read_png  # noqa: E402

TABLE_SIZE = 64


def turn(degrees):
    a = np.radians(degrees)
    m = np.eye(4)
    m[:2, :2] = [[np.cos(a), -np.sin(a)], [np.sin(a), np.cos(a)]]
    return m


def linear(xx, xy, yx, yy):
    m = np.eye(4)
    m[:2, :2] = [[xx, xy], [yx, yy]]
    return m


# Camera kinds: an NDC map put before the entry's own camera (None: as is),
# and layer parameters they add.  "narrow and far" zooms 1e5 times into a
# point of the view; "bounds" gives every layer the left half of the output
# and the lower three quarters as its own area.
CAMERA_KINDS = {
    "plain": (None, {}),
    "y down": (linear(1, 0, 0, -1), {}),
    "x mirrored": (linear(-1, 0, 0, 1), {}),
    "turned 20 degrees": (turn(20), {}),
    "sheared": (linear(1, 0.4, 0, 1), {}),
    "x and y scaled 1:100": (linear(0.05, 0, 0, 5), {}),
    "narrow and far": ("zoom", {}),
    "bounds": (None, {"bounds": {"margin_left": 0, "margin_right": TABLE_SIZE / 2, "margin_top": TABLE_SIZE / 4,
                                 "margin_bottom": 0}}),
    # w grows with x: the shaders read NDC without dividing by w, and so do
    # the SVG and picks.
    "projective": (np.array([[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [0.2, 0, 0, 1]], float), {}),
    # The same w row in each layer's model matrix (put after its own).
    "projective model": (None, {"model_matrix": np.array([[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0],
                                                          [0.05, 0, 0, 1]], float)}),
}

# The layers whose SVG holds no marks (drawn on the raster road only).
RASTER_ONLY = {"Point3dLayer", "ZarrPoint3dLayer"}
# Layers that write text: each renderer lays glyphs out by its own hinting
# and kerning, so their drawings are compared by where their ink lies.
TEXT = {"TextLayer", "AxisLinearLayer", "AxisBandLayer", "LegendColormapQuantitativeLayer",
        "LegendPointSizeQuantitativeLayer", "AdataZarrDotPlotLayer"}
# Layers that draw marks thinner than a pixel in the table's small view (the
# histograms' many bars): their drawings are compared away from the edges of
# both.
SLIVERS = {"HistogramLayer", "PrecomputedHistogramLayer", "ZarrHistogramLayer"}
# Layers whose picks reach beyond their ink: the nearest element wherever the
# point lies (points, texts, lines), a mask's label over its whole image
# (drawn as outlines), a shape's outline and inside, bars by their band at any
# height.  Their picks are checked where they drew only.
BEYOND_INK = {"PointLayer", "ZarrPointLayer", "TextLayer", "LineLayer", "BitmaskLayer", "OmeZarrBitmaskLayer",
              "OmeZarrBitmaskMultiscaleLayer", "CurveLayer", "PolygonLayer", "ZarrBarPlotLayer",
              "AdataZarrDotPlotLayer"}
# Layers whose 2-D picks do not answer the marks drawn: 3-D points (picked
# through their own perspective), bars in data units and histograms (which
# answer no pick).
NO_MARK_PICKS = {"Point3dLayer", "ZarrPoint3dLayer", "BarPlotLayer", "HistogramLayer", "PrecomputedHistogramLayer",
                 "ZarrHistogramLayer", "LegendColormapQuantitativeLayer", "LegendPointSizeQuantitativeLayer"}


# Layers that write text are drawn larger, with the entry's margins scaled
# (axes lie in them): their texts need the room.
TEXT_SIZE = 160


def table_plot(layer_type, data_dir, kind):
    """The layers of `layer_type` in its gallery entry, drawn at TABLE_SIZE
    square without margins (sides given in pixels scaled with the output)
    under the camera kind."""
    description = gallery.ENTRIES[layer_type][1](data_dir)
    size = TEXT_SIZE if layer_type in TEXT else TABLE_SIZE
    scale = size / description["width"]
    pre, extra = CAMERA_KINDS[kind]
    layers = []
    for entry in description["plot_params"]["layers"]:
        if entry["layer_type"] != layer_type:
            continue
        params = dict(entry["layer_params"])
        if params.get("bounds"):
            params["bounds"] = {k: v * scale for k, v in params["bounds"].items() if v is not None}
        for key, value in extra.items():
            if key == "model_matrix":
                own = np.array(params.get("model_matrix") or np.eye(4).T.ravel(), float).reshape(4, 4).T
                value = [float(v) for v in (value @ own).T.ravel()]
            params[key] = value
        layers.append(dict(entry, layer_params=params))
    description = {k: (v * scale if layer_type in TEXT else None) if k.startswith("margin_") else v
                   for k, v in description.items()}
    description = {k: v for k, v in description.items() if v is not None}
    cam = description.get("camera_view")
    if isinstance(pre, str):
        cam = camera_on(cam, 1e5, (0.13, -0.21), (0, 0))
    elif pre is not None:
        c = np.eye(4) if cam is None else np.array(cam, float).reshape(4, 4).T
        cam = [float(v) for v in (pre @ c).T.ravel()]
    if cam is not None:
        description["camera_view"] = cam
    return dict(description, width=size, height=size, plot_params={"layers": layers})


def differ_away_from_edges(raster, drawn, reach=2, tolerance=16):
    """The pixels away from the edges of both drawings whose colours differ
    (a sliver thinner than a pixel is covered in part by a viewer and by
    whole pixels on the raster: it has no inside on either)."""
    ours, theirs = on_white(raster), on_white(drawn)
    inside = interior(ours, reach) & interior(theirs, reach)
    return int((inside & (np.abs(ours - theirs).max(axis=2) > tolerance)).sum())


def ink(rgba):
    return on_white(rgba).min(axis=2) < 250


def ink_agrees(raster, drawn):
    """Text: the ink of both drawings lies in the same place (its centre
    within 6 % of the view, its amount within a factor of 2).  Viewers lay
    glyphs out by their own hinting and kerning, and librsvg ignores
    `dominant-baseline`, which moves a label by up to half its height."""
    a, b = ink(raster), ink(drawn)
    if not a.any() or not b.any():
        return a.any() == b.any()
    ca, cb = np.argwhere(a).mean(axis=0), np.argwhere(b).mean(axis=0)
    return bool(np.abs(ca - cb).max() <= 0.06 * a.shape[0] and 0.5 <= a.sum() / b.sum() <= 2)


# The element a pick answers is compared with the element drawn where it is
# picked.  The table draws each element in a colour of its own, a code of the
# layer's place in the plot and the element's place in it, so that a pixel
# says which element inked it; a layer type whose picks answer another unit
# than its elements has its colour follow that unit.  Each layer type's rule:
# - "element": points, lines, rectangles, polygons, texts, bars: element i of
#   layer k is filled (lines: stroked) in code (k, i), points without their
#   outlines (rectangles and polygons keep theirs, in colours of no code), and
#   the pick answers (k, "index") among its layers' results (every text layer
#   answers its nearest text);
# - "layer": curves, picked by their segments: every element of layer k in
#   code (k, 0);
# - "label": label masks: label j of layer k in code (k, j - 1) (filled, and
#   outlined where the entry outlines), answered by its "channel_0";
# - "pixel": images: the image pixel answered holds the channel values
#   answered, and it or one of its eight neighbours (the raster samples one
#   of the image pixels a screen pixel covers) has the colour drawn, through
#   the layer's channel settings;
# - "code": Zarr points, coloured by a column of codes through a palette: at
#   a pixel inside one colour (its 3 x 3 neighbourhood), the codes of the
#   points answered and the colours drawn go one to one;
# - "dot": the dot plot, coloured by mean expression: each dot answered has
#   one colour wherever it is picked.
# The axes have no pixel whose neighbourhood is all ink: nothing to compare.
CODE_STEP = 16


def code_rgb(k, i):
    n = k * 512 + i
    return [CODE_STEP * (n % 16) + 8, CODE_STEP * (n // 16 % 16) + 8, CODE_STEP * (n // 256 % 16) + 8]


def drawn_code(rgb):
    """The code (k, i) of a colour drawn in one, or None (a blend of two)."""
    if (np.abs(np.asarray(rgb[:3], int) % CODE_STEP - 8) > 3).any():
        return None
    n = sum(int(v) // CODE_STEP * 16 ** j for j, v in enumerate(rgb[:3]))
    return n // 512, n % 512


def coded(k, count):
    rgb = np.array([code_rgb(k, i) for i in range(count)], float).T
    return {"color_mode": "InstancedRgb", "color_params": {
        name: {"dtype": "Float32", "values": [float(v) for v in values]}
        for name, values in zip(("r_values", "g_values", "b_values"), rgb)}}


OPAQUE = {"opacity_mode": "UniformOpacity", "opacity_params": 1.0}


def element_count(params):
    for key in ("position_x", "source_position_x", "position_x0"):
        if key in params:
            return len(params[key]["values"])
    if "text_vec" in params:
        return len(params["text_vec"])
    return len(params["polygon_offsets"]["values"]) - 1


def mask_labels(layer_type, params):
    if layer_type == "BitmaskLayer":
        return int(max(params["data"]["values"]))
    return int(gallery.cell_image(gallery.PYRAMID_SIZE if "Multiscale" in layer_type else 512)[1].max())


def element_rule(layer_type):
    if layer_type in {"PointLayer", "LineLayer", "RectLayer", "PolygonLayer", "TextLayer", "ZarrBarPlotLayer"}:
        return "element"
    if layer_type in {"BitmaskLayer", "OmeZarrBitmaskLayer", "OmeZarrBitmaskMultiscaleLayer"}:
        return "label"
    if layer_type in {"BitmapLayer", "OmeZarrBitmapLayer", "OmeZarrBitmapMultiscaleLayer"}:
        return "pixel"
    return {"CurveLayer": "layer", "ZarrPointLayer": "code", "AdataZarrDotPlotLayer": "dot"}.get(layer_type)


def apart(xs, ys, gap):
    """The places of the points, in order, each kept when at least `gap`
    from every one kept before."""
    keep = []
    for i, (x, y) in enumerate(zip(xs, ys)):
        if all(np.hypot(x - xs[j], y - ys[j]) >= gap for j in keep):
            keep.append(i)
    return keep


# The Zarr points of the table's codes: a 6 x 6 grid over the data square.
SPARSE_POINTS = 36


def in_codes(layer_type, description, data_dir):
    """The table's plot with each layer's elements drawn in their codes (the
    rules above).  A pick answers the nearest point, and a pixel shows the
    point drawn last over it: the points are thinned (the entry's kept 1.2
    apart; the Zarr points on a grid), so that the two mostly agree."""
    rule = element_rule(layer_type)
    if rule == "code" and not (data_dir / "sparse_umap.zarr").exists():
        grid = 0.1 + 0.16 * np.arange(6, dtype=np.float32)
        gallery.write_columns(gallery.zarr_store(data_dir, "sparse_umap"), {
            "x": np.repeat(grid, 6), "y": np.tile(grid, 6), "cluster": np.arange(SPARSE_POINTS, dtype=np.int64) % 8})
    layers = []
    for k, entry in enumerate(description["plot_params"]["layers"]):
        params = dict(entry["layer_params"])
        if rule == "element" and layer_type == "LineLayer":
            params["stroke_color"] = coded(k, element_count(params))
        elif rule == "element" and layer_type == "ZarrBarPlotLayer":
            params["fill_color"] = coded(k, 5)
        elif rule == "element" and layer_type == "PointLayer":
            keep = apart(params["position_x"]["values"], params["position_y"]["values"], 1.2)
            for key in ("position_x", "position_y"):
                params[key] = dict(params[key], values=[params[key]["values"][i] for i in keep])
            params.update(fill_color=coded(k, len(keep)), fill_opacity=OPAQUE)
            params.pop("stroke_width", None)
        elif rule == "element":
            # Outlines as the entry draws them, in colours of no code.
            params.update(fill_color=coded(k, element_count(params)), fill_opacity=OPAQUE)
        elif rule == "layer":
            params.update(fill_color=coded(k, 1), stroke_color=coded(k, 1))
        elif rule == "label":
            colours = coded(k, mask_labels(layer_type, params))
            params["channel_settings"] = [dict(c, fill_color=colours, stroke_color=colours, fill_opacity=OPAQUE)
                                          for c in params["channel_settings"]]
        elif rule == "code":
            params.update(point_opacity=1.0, point_radius=3.0, store_name="sparse_umap")
            description = dict(description, stores=gallery.store_entry("sparse_umap"))
        layers.append(dict(entry, layer_params=params))
    return dict(description, plot_params={"layers": layers})


def layer_place(description, layer_id):
    """The place in the plot of the layer whose result `layer_id` is (its own
    id, or one of its sublayers' named from it)."""
    ids = [entry["layer_params"].get("layer_id", "") for entry in description["plot_params"]["layers"]]
    return max((k for k, i in enumerate(ids) if layer_id.startswith(i)), key=lambda k: len(ids[k]))


def pixel_colour(info, settings):
    """The colour of an image pixel of the channel values in a pick's answer."""
    rgb = np.zeros(3)
    for j, channel in enumerate(settings):
        lo, hi = channel["window"]
        value = float(info[f"channel_{channel.get('c_index', j)}"])
        rgb += np.clip((value - lo) / (hi - lo), 0, 1) * np.array(channel["color"])
    return np.clip(rgb, 0, 1) * 255


@functools.lru_cache(maxsize=None)
def image_level(layer_id):
    """The table's image (channels, rows, columns) whose pixels the result
    `layer_id` answers: a multiscale layer's level by its tile's id (each
    level the means of 2 x 2 pixels of the last)."""
    level = re.search(r"_level(\d+)_", layer_id)
    if level is None:
        return gallery.cell_image()[0]
    image = gallery.cell_image(gallery.PYRAMID_SIZE)[0]
    for _ in range(int(level.group(1))):
        c, h, w = image.shape
        image = image.reshape(c, h // 2, 2, w // 2, 2).mean(axis=(2, 4)).astype(np.uint16)
    return image


class ElementCheck:
    """Compares, pixel by pixel, the element answered with the one drawn."""

    def __init__(self, layer_type, description, kind):
        self.rule = None if (layer_type, kind) in ELEMENTS_OVERLAP else element_rule(layer_type)
        self.description, self.pairs = description, set()
        self.compared = 0  # pixels whose element was compared
        if self.rule == "code":
            self.codes = np.arange(SPARSE_POINTS) % 8

    def wrong(self, raster, row, col, answered):
        """What is wrong with the answer at a pixel (None: right)."""
        rgb = raster[row, col]
        rule, keys = self.rule, [(layer_place(self.description, r["layer_id"]), r["info"]) for r in answered]
        if rule in ("element", "layer", "label"):
            drawn = drawn_code(rgb)
            if drawn is None:
                return None  # the edge of two elements
            self.compared += 1
            if rule == "element":
                answers = [(k, int(info["index"])) for k, info in keys if "index" in info]
            elif rule == "layer":
                answers = [(k, 0) for k, _ in keys]
            else:
                answers = [(k, int(info["channel_0"]) - 1) for k, info in keys]
            return None if drawn in answers else (drawn, answers)
        if rule == "pixel":
            (k, info), = keys
            self.compared += 1
            settings = self.description["plot_params"]["layers"][k]["layer_params"]["channel_settings"]
            image = image_level(answered[0]["layer_id"])
            x, y = int(info.get("array_x", info["x"])), int(info.get("array_y", info["y"]))
            if any(int(info[f"channel_{c}"]) != image[c, y, x] for c in range(image.shape[0])):
                return ("values", info)
            near = [pixel_colour({f"channel_{c}": v for c, v in enumerate(image[:, yy, xx])}, settings)
                    for yy in range(max(y - 1, 0), y + 2) for xx in range(max(x - 1, 0), x + 2)]
            return None if any(np.abs(c - rgb[:3]).max() <= 3 for c in near) else (list(rgb[:3]), x, y)
        if rule == "code":
            if (raster[row - 1:row + 2, col - 1:col + 2] != rgb).any():
                return None  # the edge of two points
            self.compared += 1
            self.pairs |= {(int(self.codes[int(info["index"])]), tuple(int(v) for v in rgb[:3])) for _, info in keys}
        elif rule == "dot":
            self.compared += 1
            self.pairs |= {((info["var_name"], info["obs_value"]), tuple(int(v) for v in rgb[:3]))
                           for _, info in keys}
        return None

    def wrong_over_all(self):
        """For the rules read over every pixel checked: a unit drawn in two
        colours, or (codes) a colour drawn for two units."""
        units, colours = {}, {}
        for unit, colour in self.pairs:
            units.setdefault(unit, set()).add(colour)
            colours.setdefault(colour, set()).add(unit)
        wrong = [u for u, c in units.items() if len(c) > 1]
        if self.rule == "code":
            wrong += [c for c, u in colours.items() if len(u) > 1]
        return wrong


# Picks at pixels drawn in one element's code outside the grid's windows.
THIN_PICKS = 8

# Cases whose elements overlap on the screen however they are thinned (x
# squeezed 20 times): a pixel shows the element drawn last over it, a pick
# answers the nearest; their elements are not compared.
ELEMENTS_OVERLAP = {("PointLayer", "x and y scaled 1:100"), ("LineLayer", "x and y scaled 1:100")}

# Cases with no pixel inside an element's own colour, by what covers them.
NOTHING_TO_COMPARE = {("RectLayer", "bounds"): "the rectangles' white outlines cover cells 1.6 px wide"}


def picks_disagree(layer_type, description, raster, kind):
    """Grid points (away from the raster's edges) where the pick and the
    drawing disagree: a pixel the layer inked that no pick answers, or
    answers with an element other than the one drawn there, or (for layers
    whose picks have a reach) a blank one that a pick answers."""
    drawn = raster[..., 3] > 0  # white strokes count as drawn
    h, w = drawn.shape
    # Pixels whose 5 x 5 neighbourhood is all inked, or all blank.
    pad = np.pad(drawn, 2, mode="edge")
    windows = np.lib.stride_tricks.sliding_window_view(pad, (5, 5))
    full, empty = windows.all(axis=(2, 3)), ~windows.any(axis=(2, 3))
    # Inside the plot area: what a composite draws in the margins (the dot
    # plot's legends) answers no pick.
    left, right = description.get("margin_left", 0), w - description.get("margin_right", 0)
    top, bottom = description.get("margin_top", 0), h - description.get("margin_bottom", 0)
    check = ElementCheck(layer_type, description, kind)
    wrong, checked_full = [], 0
    for row in range(4, h - 4, 8):
        for col in range(4, w - 4, 8):
            if not (left < col < right and top < row < bottom):
                continue
            if not (full[row, col] or (empty[row, col] and layer_type not in BEYOND_INK)):
                continue
            answered = run(pick_py, col + 0.5, h - row - 0.5, **dict(description, **CPU))["layer_results"]
            checked_full += bool(full[row, col])
            if bool(answered) != bool(full[row, col]):
                wrong.append((col, row, bool(full[row, col])))
            elif answered and (other := check.wrong(raster, row, col, answered)) is not None:
                wrong.append((col, row, other))
    # Marks thinner than the grid's windows (lines, texts, outlines): some
    # pixels drawn wholly in one element's code, spread over those there are.
    # (Not texts: a text answers by the nearest anchor, and a pixel of a long
    # text may lie nearer another's.)
    if check.rule in ("element", "layer", "label") and layer_type != "TextLayer":
        own = [(row, col) for row, col in np.argwhere(raster[..., 3] == 255)
               if 4 <= row < h - 4 and 4 <= col < w - 4 and left < col < right and top < row < bottom
               and not full[row, col] and drawn_code(raster[row, col]) is not None]
        for row, col in own[::max(len(own) // THIN_PICKS, 1)][:THIN_PICKS]:
            answered = run(pick_py, col + 0.5, h - row - 0.5, **dict(description, **CPU))["layer_results"]
            if not answered or (other := check.wrong(raster, row, col, answered)) is not None:
                wrong.append((int(col), int(row), other if answered else "no answer"))
    if check.rule is not None and checked_full and not check.compared and (layer_type, kind) not in NOTHING_TO_COMPARE:
        wrong.append("no inked pixel had its element compared")
    return wrong + check.wrong_over_all()


# Cases still open, each with what is known of it; a case that comes to pass
# fails here until its line is removed.
MASK_OUTLINES = ("a mask shrunk to several texels a pixel: librsvg smooths the SVG's image of its outlines where "
                 "the raster samples one texel a pixel")
KNOWN_OPEN = {
    **{(t, "x and y scaled 1:100"): MASK_OUTLINES for t in ("BitmaskLayer", "OmeZarrBitmaskLayer",
                                                             "OmeZarrBitmaskMultiscaleLayer")},
    **{(t, "bounds"): MASK_OUTLINES for t in ("BitmaskLayer", "OmeZarrBitmaskLayer")},
}


def table_cases():
    for layer_type in sorted(_internal._layer_types):
        for kind in CAMERA_KINDS:
            reason = KNOWN_OPEN.get((layer_type, kind))
            marks = [pytest.mark.xfail(reason=reason, strict=True)] if reason else []
            yield pytest.param(layer_type, kind, marks=marks, id=f"{layer_type}-{kind}")


@pytest.fixture(scope="module")
def table_data(tmp_path_factory):
    return tmp_path_factory.mktemp("table_data")


def test_every_registered_layer_type_has_a_table_fixture():
    assert set(_internal._layer_types) <= set(gallery.ENTRIES)


@pytest.mark.skipif(shutil.which("rsvg-convert") is None, reason="no SVG renderer (rsvg-convert) installed")
@pytest.mark.parametrize("layer_type, kind", list(table_cases()))
def test_every_layer_type_draws_and_picks_alike_on_every_road(layer_type, kind, table_data, tmp_path):
    description = in_codes(layer_type, table_plot(layer_type, table_data, kind), table_data)
    raster, text = both(description)
    problems = {}
    if layer_type not in RASTER_ONLY:
        (tmp_path / "plot.svg").write_text(text)
        subprocess.run(["rsvg-convert", "-o", str(tmp_path / "plot.png"), str(tmp_path / "plot.svg")], check=True,
                       timeout=600)
        drawn = read_png(tmp_path / "plot.png")
        if layer_type in TEXT:
            if not ink_agrees(raster, drawn):
                problems["svg"] = "ink placed elsewhere"
        elif (bad := (differ_away_from_edges if layer_type in SLIVERS else mismatches)(raster, drawn)) > 0:
            problems["svg"] = f"{bad} pixels differ"
    if layer_type not in NO_MARK_PICKS and (wrong := picks_disagree(layer_type, description, raster, kind)):
        problems["picks"] = wrong
    assert not problems, problems


@pytest.mark.parametrize("layer_type", ["OmeZarrBitmapMultiscaleLayer", "OmeZarrBitmaskMultiscaleLayer"])
def test_multiscale_levels_do_not_depend_on_the_turn_or_mirror(layer_type, table_data):
    # The level is chosen by the size of a level pixel on the screen: a
    # mirrored, flipped, half-turned or turned camera of the same scale loads
    # the level the plain one does, and draws it on every road.
    def drawn_level(pre):
        description = table_plot(layer_type, table_data, "plain")
        c = np.array(description["camera_view"], float).reshape(4, 4).T
        description = dict(description, width=300, height=300, camera_view=[float(v) for v in (pre @ c).T.ravel()])
        raster, text = both(description)
        assert (raster[..., 3] > 0).any()
        answered = run(pick_py, 150.5, 150.5, **dict(description, **CPU))["layer_results"]
        ids = {r["layer_id"] for r in answered}
        levels = {int(re.search(r"_level(\d+)_", i).group(1)) for i in ids}
        assert len(levels) == 1, ids
        # (A mask's SVG under a mirror is among the table's open cases.)
        assert "<image" in text or layer_type == "OmeZarrBitmaskMultiscaleLayer"
        return levels.pop()

    plain = drawn_level(np.eye(4))
    for name, pre in {"x mirrored": linear(-1, 0, 0, 1), "y down": linear(1, 0, 0, -1), "half turn": turn(180),
                      "turned 0.5 degrees": turn(0.5), "turned 20 degrees": turn(20)}.items():
        assert drawn_level(pre) == plain, name


@pytest.mark.parametrize("shape", ["Circle", "Square"])
@pytest.mark.parametrize("layer_type", ["PointLayer", "ZarrPointLayer"])
@pytest.mark.parametrize("sx, sy", [(0.05, 5.0), (5.0, 0.05), (0.6, 0.6)])
def test_a_radius_in_data_units_is_the_mean_of_its_screen_extents_on_every_road(layer_type, shape, sx, sy,
                                                                               tmp_path):
    # A point is never stretched into an ellipse: under x and y scales that
    # differ, a radius in data units is the mean of its x and y extents in
    # pixels, on the raster as in the SVG, and the mark is picked at its
    # centre.
    want = 8.0  # pixels
    r = want / (TABLE_SIZE / 2 * (sx + sy))
    settings = dict(layer_id="p", point_radius_unit_mode_x="Data", point_radius_unit_mode_y="Data",
                    point_shape_mode=shape)
    if layer_type == "PointLayer":
        layer = {"layer_type": "PointLayer", "layer_params": dict(
            settings, position_x=f32(0.5), position_y=f32(0.5),
            point_radius={"size_mode": "UniformSize", "size_params": r})}
        extra = {}
    else:
        gallery.write_columns(gallery.zarr_store(tmp_path, "one_point"),
                              {"x": np.float32([0.5]), "y": np.float32([0.5]), "c": np.int64([0])})
        layer = {"layer_type": "ZarrPointLayer", "layer_params": dict(
            settings, store_name="one_point", x_key="x", y_key="y", color_key="c", point_radius=r, point_opacity=1.0)}
        extra = {"stores": gallery.store_entry("one_point")}
    description = dict(width=TABLE_SIZE, height=TABLE_SIZE, plot_type="LayeredPlot",
                       plot_params={"layers": [layer]}, aspect_ratio_mode="Ignore",
                       camera_view=[sx, 0, 0, 0, 0, sy, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1], **extra)
    raster, text = both(description)
    rows, cols = np.nonzero(raster[..., 3] > 128)
    assert cols.max() - cols.min() + 1 == pytest.approx(2 * want, abs=1.5)
    assert rows.max() - rows.min() + 1 == pytest.approx(2 * want, abs=1.5)
    if shape == "Circle":
        (radius,) = [float(v) for v in re.findall(r'<circle [^>]*\br="([^"]+)"', text)]
        assert radius == pytest.approx(want, rel=1e-4)
    else:
        (w, h) = numbers(re.search(r"<rect fill=[^>]*>", text).group(0), ["width", "height"])
        assert w == h == pytest.approx(2 * want, rel=1e-4)
    answered = run(pick_py, TABLE_SIZE / 2, TABLE_SIZE / 2, **dict(description, **CPU))["layer_results"]
    assert [a["info"]["index"] for a in answered] == ["0"]


def marks_of_every_kind(scale_x=1.0, scale_y=1.0):
    """A rectangle, a point, a line, a triangle and an image over the unit
    square, their x and y stretched by the given factors."""
    x = lambda *v: f32(*[scale_x * a for a in v])  # noqa: E731
    y = lambda *v: f32(*[scale_y * a for a in v])  # noqa: E731
    return [
        {"layer_type": "BitmapLayer", "layer_params": {
            "layer_id": "image", "shape": [1, 2, 2], "data": {"dtype": "Uint8", "values": [40, 80, 120, 160]},
            # Texels of whole pixels in a 64 px view (viewers smooth images).
            "model_matrix": [0.125 * scale_x, 0, 0, 0, 0, 0.125 * scale_y, 0, 0, 0, 0, 1, 0, 0.75 * scale_x,
                             0.0625 * scale_y, 0, 1],
            "channel_settings": [{"window": [0, 255], "color": [0, 1, 0]}]}},
        {"layer_type": "RectLayer", "layer_params": {
            "layer_id": "rect", "position_x0": x(0.3), "position_y0": y(0.3), "position_x1": x(0.7),
            "position_y1": y(0.6), "fill_color": {"color_mode": "UniformRgb", "color_params": [255, 0, 0]}}},
        {"layer_type": "PointLayer", "layer_params": {
            "layer_id": "point", "position_x": x(0.2), "position_y": y(0.8),
            "point_radius": {"size_mode": "UniformSize", "size_params": 4}}},
        {"layer_type": "LineLayer", "layer_params": {
            "layer_id": "line", "source_position_x": x(0.1), "source_position_y": y(0.1),
            "target_position_x": x(0.9), "target_position_y": y(0.2),
            "stroke_width": {"size_mode": "UniformSize", "size_params": 3}}},
        {"layer_type": "PolygonLayer", "layer_params": {
            "layer_id": "triangle", "polygons": f32(*np.ravel([[scale_x * a, scale_y * b]
                                                               for a, b in [(0.6, 0.7), (0.9, 0.7), (0.8, 0.95)]])),
            "polygon_offsets": {"dtype": "Uint32", "values": [0, 3]}, "filled": True, "stroked": False}},
    ]


@pytest.mark.parametrize("value", [float("nan"), float("inf"), float("-inf")], ids=["NaN", "inf", "-inf"])
def test_a_camera_holding_a_value_that_is_not_finite_draws_no_data_on_any_road(value):
    # Whichever of its 16 values it is, z row included.
    layers = marks_of_every_kind()
    for k in range(16):
        cam = [1.0, 0, 0, 0, 0, 1.0, 0, 0, 0, 0, 1.0, 0, 0, 0, 0, 1.0]
        cam[k] = value
        description = dict(width=32, height=32, plot_type="LayeredPlot", plot_params={"layers": layers},
                           aspect_ratio_mode="Ignore", camera_view=cam)
        raster, text = both(description)
        assert not (raster[..., 3] > 0).any(), k
        assert not re.search(r"<(circle|rect fill|path|image|polygon|line)\b", text), (k, text)
        for sx in (4.5, 16.5, 27.5):
            for sy in (4.5, 16.5, 27.5):
                assert run(pick_py, sx, sy, **dict(description, **CPU))["layer_results"] == [], (k, sx, sy)


@pytest.mark.skipif(shutil.which("rsvg-convert") is None, reason="no SVG renderer (rsvg-convert) installed")
@pytest.mark.parametrize("axis", ["x", "y"])
@pytest.mark.parametrize("scale", [2.0 ** -126, 2.0 ** -120, 2.0 ** -100])
def test_a_camera_scaling_one_axis_near_the_ends_of_f32_draws_as_the_svg(axis, scale, tmp_path):
    # The data stretched by the inverse of the camera's scale along one axis:
    # every road draws the unit square's marks.
    cam = [1.0, 0, 0, 0, 0, 1.0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1]
    cam[0 if axis == "x" else 5] = scale
    cam[12 if axis == "x" else 13] = scale - 1  # keeps the stretched unit square in view
    stretch = {"scale_x": 1 / scale} if axis == "x" else {"scale_y": 1 / scale}
    layers = marks_of_every_kind(**stretch)
    description = dict(width=TABLE_SIZE, height=TABLE_SIZE, plot_type="LayeredPlot",
                       plot_params={"layers": layers}, aspect_ratio_mode="Ignore", camera_view=cam)
    raster, text = both(description)
    plain, _ = both(dict(description, plot_params={"layers": marks_of_every_kind()}, camera_view=None))
    (tmp_path / "plot.svg").write_text(text)
    subprocess.run(["rsvg-convert", "-o", str(tmp_path / "plot.png"), str(tmp_path / "plot.svg")], check=True,
                   timeout=600)
    assert mismatches(raster, read_png(tmp_path / "plot.png")) == 0
    assert mismatches(raster, plain) == 0


@pytest.mark.parametrize("z_row", [[0, 0, 1, 0], [0, 0, 0, 0]], ids=["z kept", "z row zero"])
def test_a_three_by_three_affine_camera_padded_with_a_zero_z_row_picks_and_brushes_what_it_draws(z_row):
    # Its z row touches nothing the roads draw with: each point is answered
    # at the centre it is drawn at, and a brush answers as under any camera
    # (points answer none).
    a, b, c, d, tx, ty = 0.8, 0.3, -0.2, 0.9, 0.05, -0.1
    cam = [a, c, 0, 0, b, d, 0, 0, *z_row, tx, ty, 0, 1]
    xs, ys = [0.2, 0.5, 0.7, 0.35, 0.6], [0.3, 0.5, 0.25, 0.75, 0.8]
    points = {"layer_type": "PointLayer", "layer_params": {
        "layer_id": "p", "position_x": f32(*xs), "position_y": f32(*ys),
        "point_radius": {"size_mode": "UniformSize", "size_params": 3}}}
    description = dict(width=SIZE, height=SIZE, plot_type="LayeredPlot", plot_params={"layers": [points]},
                       camera_view=cam, **CPU)
    assert re.findall(r"<circle\b", run(render_py, **dict(description, format="Vector")).decode()) != []
    for i, (x, y) in enumerate(zip(xs, ys)):
        nx, ny = 2 * x - 1, 2 * y - 1
        sx, sy = (a * nx + b * ny + tx + 1) / 2 * SIZE, (c * nx + d * ny + ty + 1) / 2 * SIZE
        answered = run(pick_py, sx, sy, **description)["layer_results"]
        assert [(r["layer_id"], r["info"]["index"]) for r in answered] == [("p", str(i))], (i, answered)
    corners = [{"x": 0, "y": 0}, {"x": SIZE, "y": SIZE}]
    brushed = run(brush_py, {"screen_vertices": corners, "brush_units_mode_x": "Pixels",
                             "brush_units_mode_y": "Pixels", "brush_mode": "Rect"}, **description)
    assert brushed == {"layer_results": []}


def nearest_element_layers(xs, ys):
    """The layer types whose picks answer the nearest element, each with one
    element centred on every (x, y)."""
    half = 0.03
    return {
        "PointLayer": {"position_x": f32(*xs), "position_y": f32(*ys),
                       "point_radius": {"size_mode": "UniformSize", "size_params": 3}},
        "LineLayer": {"source_position_x": f32(*[x - half for x in xs]), "source_position_y": f32(*ys),
                      "target_position_x": f32(*[x + half for x in xs]), "target_position_y": f32(*ys),
                      "stroke_width": {"size_mode": "UniformSize", "size_params": 2}},
        "TextLayer": {"text_vec": ["x"] * len(xs), "position_x": f32(*xs), "position_y": f32(*ys),
                      "text_align_mode": "Middle"},
    }


@pytest.mark.parametrize("layer_type", ["PointLayer", "LineLayer", "TextLayer"])
def test_a_layer_in_its_own_bounds_answers_the_element_drawn_where_it_is_picked(layer_type):
    # A panel of the left half and the lower three quarters: each element,
    # picked where it is drawn in the panel, is the one answered (a pick read
    # through the plot area would land nearer another element).
    size, grid = 96, [0.1, 0.5, 0.9]
    xs, ys = [x for x in grid for _ in grid], [y for _ in grid for y in grid]
    bounds = {"margin_left": 0, "margin_right": size / 2, "margin_top": size / 4, "margin_bottom": 0}
    params = dict(nearest_element_layers(xs, ys)[layer_type], layer_id="e", bounds=bounds)
    description = dict(width=size, height=size, plot_type="LayeredPlot", aspect_ratio_mode="Ignore",
                       plot_params={"layers": [{"layer_type": layer_type, "layer_params": params}]}, **CPU)
    for i, (x, y) in enumerate(zip(xs, ys)):
        sx, sy = x * size / 2, y * size * 3 / 4
        answered = run(pick_py, sx, sy, **description)["layer_results"]
        assert [(r["layer_id"], r["info"].get("index")) for r in answered] == [("e", str(i))], (i, answered)
