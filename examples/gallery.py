"""The gallery: one realistic plot for every layer type, and a categorical
scatter plot with a legend of its categories, which no layer draws.

Each entry is a function that returns the keyword arguments of `render_py`
(the plot description) for a plot whose main layer is of the entry's type
(the categorical legend's entry builds its legend from a point layer and a
text layer).
Entries that read Zarr data write it first, with zarr-python, below the data
directory they are given, and register the store through `zelto_derad.zarr`.

    python examples/gallery.py [OUT_DIR]

renders every entry to OUT_DIR/<name>.png (raster road) and OUT_DIR/<name>.svg
(vector road) and writes OUT_DIR/index.html, which shows each picture beside
its SVG and the plot description that made it.  OUT_DIR defaults to
out/examples; the Zarr inputs go to OUT_DIR/data.
"""

from __future__ import annotations

import asyncio
import functools
import html
import json
import math
import pathlib
import sys

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "examples"))

from render_plot import png_bytes  # noqa: E402

ENTRIES = {}
# A line shown beside an entry's pictures.
NOTES = {}

RASTER_ONLY_NOTE = "3-D layers draw on the raster road only: their SVG is an empty frame."


def entry(layer_type, title, note=None):
    def register(fn):
        ENTRIES[layer_type] = (title, fn)
        if note:
            NOTES[layer_type] = note
        return fn

    return register


# ---- small helpers for plot descriptions -------------------------------------------------------


def f32(values):
    return {"dtype": "Float32", "values": [round(float(v), 5) for v in values]}


def u32(values):
    return {"dtype": "Uint32", "values": [int(v) for v in values]}


def layer(layer_type, **params):
    return {"layer_type": layer_type, "layer_params": params}


def uniform_rgb(r, g, b):
    return {"color_mode": "UniformRgb", "color_params": [r, g, b]}


def quantitative(values, colormap="Viridis", domain=None):
    params = {"values": f32(values), "colormap": colormap}
    if domain is not None:
        params["domain"] = list(domain)
    return {"color_mode": "Quantitative", "color_params": params}


def categorical(codes, palette="Tableau10"):
    return {"color_mode": "Categorical", "color_params": {"codes": u32(codes), "colormap": palette}}


def size(v):
    return {"size_mode": "UniformSize", "size_params": v}


MARGINS = {"margin_left": 56, "margin_right": 24, "margin_top": 24, "margin_bottom": 48}


def plot(*layers, width=480, height=360, margins=MARGINS, **kw):
    kw.setdefault("aspect_ratio_mode", "Ignore")
    return dict(width=width, height=height, plot_type="LayeredPlot", plot_params={"layers": list(layers)},
                **margins, **kw)


def camera(x0, x1, y0, y1):
    """A camera that shows data x in [x0, x1] and y in [y0, y1] over the plot
    area.  Without a camera (or a model matrix) the plot area shows the unit
    square; the camera works on normalized device coordinates (-1..1), so data
    value v is seen at 2 (v - v0) / (v1 - v0) - 1.  Column-major 4x4."""
    sx, sy = 1.0 / (x1 - x0), 1.0 / (y1 - y0)
    tx, ty = (1.0 - 2.0 * x0) * sx - 1.0, (1.0 - 2.0 * y0) * sy - 1.0
    return [sx, 0, 0, 0, 0, sy, 0, 0, 0, 0, 1, 0, tx, ty, 0, 1]


def axes(prefix=""):
    """A linear axis along the bottom and one along the left edge.  Without a
    domain an axis labels the data range that the view shows."""
    return [layer("AxisLinearLayer", layer_id=prefix + "x_axis", position="Bottom"),
            layer("AxisLinearLayer", layer_id=prefix + "y_axis", position="Left")]


RNG_SEED = 20261214


# ---- geometry layers -----------------------------------------------------------------------------


@entry("PointLayer", "Scatter plot with a colormap and linear axes")
def point_layer(data_dir):
    rng = np.random.default_rng(RNG_SEED)
    x = rng.normal(5.0, 1.5, 400)
    y = 0.6 * x + rng.normal(0.0, 1.0, 400)
    depth = np.hypot(x - 5.0, y - 3.0)
    return plot(
        layer("PointLayer", layer_id="cells", position_x=f32(x), position_y=f32(y),
              point_radius=size(3.5), fill_color=quantitative(depth, "Viridis", (0, 4)),
              fill_opacity={"opacity_mode": "UniformOpacity", "opacity_params": 0.85},
              stroke_width=size(0.5), stroke_color=uniform_rgb(40, 40, 40)),
        *axes(), camera_view=camera(0, 10, -2, 8),
    )


@entry("LineLayer", "Line segments: a vector field")
def line_layer(data_dir):
    gx, gy = np.meshgrid(np.linspace(0.05, 0.95, 12), np.linspace(0.05, 0.95, 12))
    sx, sy = gx.ravel(), gy.ravel()
    angle = np.arctan2(sy - 0.5, sx - 0.5) + math.pi / 2
    strength = np.hypot(sx - 0.5, sy - 0.5)
    tx, ty = sx + 0.06 * np.cos(angle), sy + 0.06 * np.sin(angle)
    return plot(
        layer("LineLayer", layer_id="field", source_position_x=f32(sx), source_position_y=f32(sy),
              target_position_x=f32(tx), target_position_y=f32(ty), stroke_width=size(2),
              stroke_color=quantitative(strength, "Plasma", (0, 0.7))),
        *axes(),
    )


@entry("RectLayer", "Rectangles: a calendar heat map")
def rect_layer(data_dir):
    rng = np.random.default_rng(RNG_SEED)
    cols, rows = 20, 7
    x0 = np.repeat(np.arange(cols), rows).astype(float)
    y0 = np.tile(np.arange(rows), cols).astype(float)
    value = rng.gamma(2.0, 2.0, cols * rows)
    return plot(
        layer("RectLayer", layer_id="days", position_x0=f32(x0), position_y0=f32(y0),
              position_x1=f32(x0 + 1), position_y1=f32(y0 + 1),
              fill_color=quantitative(value, "Magma", (0, 12)), stroke_width=size(1),
              stroke_color=uniform_rgb(255, 255, 255)),
        *axes(), camera_view=camera(0, 20, 0, 7),
    )


@entry("TextLayer", "Text in several faces, sizes and rotations")
def text_layer(data_dir):
    faces = [("Helvetica", "Normal", "Normal", 18), ("Times", "Bold", "Normal", 22),
             ("Courier", "Normal", "Italic", 16), ("Helvetica", "Bold", "Oblique", 26)]
    layers = []
    for i, (family, weight, style, px) in enumerate(faces):
        layers.append(layer("TextLayer", layer_id=f"label_{i}", text_vec=[f"{family} {weight} {style}"],
                            position_x=f32([0.05]), position_y=f32([0.85 - 0.18 * i]), text_size=px,
                            font_family=family, font_weight=weight, font_style=style,
                            fill_color=uniform_rgb(30, 60 + 40 * i, 120)))
    layers.append(layer("TextLayer", layer_id="rotated", text_vec=["rotated 30°", "also 30°"],
                        position_x=f32([0.7, 0.85]), position_y=f32([0.2, 0.5]), text_size=16,
                        text_rotation=30, text_align_mode="Middle", fill_color=uniform_rgb(180, 40, 40)))
    return plot(*layers)


@entry("Point3dLayer", "3-D points seen through a camera", note=RASTER_ONLY_NOTE)
def point_3d_layer(data_dir):
    t = np.linspace(0, 6 * math.pi, 600)
    x, y, z = np.cos(t), np.sin(t), t / (3 * math.pi) - 1.0
    # The camera is a view matrix (column-major 4x4) under a fixed 45-degree
    # perspective: the helix tilted about x and moved 4 units in front of it.
    c, s = math.cos(-1.2), math.sin(-1.2)
    camera = [1, 0, 0, 0, 0, c, s, 0, 0, -s, c, 0, 0, 0, -4.0, 1]
    return plot(
        layer("Point3dLayer", layer_id="helix", position_x=f32(x), position_y=f32(y), position_z=f32(z),
              point_radius=3, fill_color=quantitative(z, "Jet", (-1, 1))),
        camera_view=camera, view_mode="3d", margins={},
    )


@entry("CurveLayer", "Curves with arcs and Béziers")
def curve_layer(data_dir):
    commands = [["move_to", 0.1, 0.2], ["cubic_to", 0.3, 0.9, 0.6, -0.1, 0.9, 0.6],
                ["move_to", 0.2, 0.5], ["arc_to", 0.15, 0.15, 0, True, False, 0.5, 0.5],
                ["quadratic_to", 0.7, 0.9, 0.85, 0.4]]
    return plot(
        layer("CurveLayer", layer_id="curves", commands=commands, stroked=True,
              stroke_color=uniform_rgb(20, 90, 180), stroke_width=size(3)),
        layer("CurveLayer", layer_id="blob", filled=True, stroked=True,
              commands=[["move_to", 0.55, 0.1], ["arc_to", 0.12, 0.08, 0, True, True, 0.8, 0.1], ["close"]],
              fill_color=uniform_rgb(250, 180, 60), stroke_color=uniform_rgb(120, 70, 0), stroke_width=size(2)),
        *axes(),
    )


@entry("PolygonLayer", "Filled polygons: regions of a map")
def polygon_layer(data_dir):
    rng = np.random.default_rng(RNG_SEED)
    coords, offsets, values = [], [0], []
    for k in range(9):
        cx, cy = 0.2 + 0.3 * (k % 3), 0.2 + 0.3 * (k // 3)
        n = 5 + k % 4
        angles = np.sort(rng.uniform(0, 2 * math.pi, n))
        radius = rng.uniform(0.07, 0.13, n)
        for a, r in zip(angles, radius):
            coords += [cx + r * math.cos(a), cy + r * math.sin(a)]
        offsets.append(offsets[-1] + n)
        values.append(k)
    return plot(
        layer("PolygonLayer", layer_id="regions", polygons=f32(coords), polygon_offsets=u32(offsets),
              filled=True, stroked=True, fill_color=quantitative(values, "Inferno", (0, 10)),
              stroke_color=uniform_rgb(30, 30, 30), stroke_width=size(1.5)),
        *axes(),
    )


# ---- image layers -----------------------------------------------------------------------------------


@functools.lru_cache(maxsize=None)
def cell_image(size=512):
    """A synthetic fluorescence image, size x size pixels, and its nucleus
    labels.  The image has three channels (uint16, CYX: nuclei, membranes,
    cytoplasm) over an uneven background with camera noise; the labels
    (uint8, YX) number the nuclei from 1, 0 being no object.  Row 0 is the
    top row of the image."""
    rng = np.random.default_rng(RNG_SEED)
    h = w = size
    k = size / 512.0
    channels = np.zeros((3, h, w))
    labels = np.zeros((h, w), np.uint8)
    for label in range(1, int(55 * k * k) + 1):
        cx, cy = rng.uniform(0, w), rng.uniform(0, h)
        r = rng.uniform(7.0, 12.0) * k
        stretch, turn = rng.uniform(0.75, 1.3), rng.uniform(0, math.pi)
        reach = int(3 * r) + 2
        x0, x1, y0, y1 = max(0, int(cx) - reach), min(w, int(cx) + reach), max(0, int(cy) - reach), min(h, int(cy) + reach)
        dx, dy = np.meshgrid(np.arange(x0, x1) - cx, np.arange(y0, y1) - cy)
        u = (dx * math.cos(turn) + dy * math.sin(turn)) / stretch
        v = (dy * math.cos(turn) - dx * math.sin(turn)) * stretch
        d = np.hypot(u, v) / r  # 1 on the rim of the nucleus
        channels[0, y0:y1, x0:x1] += rng.uniform(0.6, 1.0) * np.clip(1.15 - d ** 4, 0, None)
        channels[1, y0:y1, x0:x1] += np.exp(-(((d - 2.1) / 0.22) ** 2))
        channels[2, y0:y1, x0:x1] += rng.uniform(0.3, 0.6) * np.clip(1.0 - d / 2.1, 0, None) * (d > 1)
        labels[y0:y1, x0:x1][d <= 1.0] = label
    background = 1500 + 800 * np.linspace(0, 1, w)[None, :] * np.linspace(1, 0.5, h)[:, None]
    scale = np.array([30000, 18000, 14000])[:, None, None]
    noisy = channels * scale * rng.uniform(0.85, 1.15, (3, h, w)) + background + rng.normal(0, 350, (3, h, w))
    return np.clip(noisy, 0, 65535).astype(np.uint16), labels


def image_model(w, h):
    """A model matrix that maps image pixels into the unit square's width,
    keeping square pixels (column-major 4x4)."""
    return [1.0 / w, 0, 0, 0, 0, 1.0 / w, 0, 0, 0, 0, 1, 0, 0, (w - h) / (2.0 * w), 0, 1]


def flat(a):
    """A numeric column of a numpy array, handed over as a buffer: its dtype
    name and a memoryview of the array flattened (contiguous, one axis)."""
    names = {"uint8": "Uint8", "uint16": "Uint16", "uint32": "Uint32", "float32": "Float32"}
    return {"dtype": names[a.dtype.name], "values": memoryview(np.ascontiguousarray(a).ravel())}


CHANNELS = [{"window": [1500, 30000], "color": [0.2, 0.5, 1.0]},
            {"window": [1500, 16000], "color": [1.0, 0.2, 0.6]},
            {"window": [1500, 9000], "color": [0.2, 0.9, 0.3]}]


@entry("BitmapLayer", "A three-channel 512 x 512 image with contrast windows")
def bitmap_layer(data_dir):
    image, _ = cell_image()
    c, h, w = image.shape
    return plot(layer("BitmapLayer", layer_id="cells", shape=[c, h, w], dimension_order="CYX",
                      model_matrix=image_model(w, h), data=flat(image), channel_settings=CHANNELS),
                width=512, height=512, margins={}, aspect_ratio_mode="Contain")


@entry("BitmaskLayer", "A 512 x 512 label mask with filled and outlined objects")
def bitmask_layer(data_dir):
    _, labels = cell_image()
    h, w = labels.shape
    n = int(labels.max())
    return plot(layer("BitmaskLayer", layer_id="nuclei", shape=[1, h, w], dimension_order="CYX",
                      model_matrix=image_model(w, h), data=flat(labels),
                      channel_settings=[{"filled": True, "stroked": True,
                                         "fill_color": categorical(range(n)),
                                         "fill_opacity": {"opacity_mode": "UniformOpacity", "opacity_params": 0.6},
                                         "stroke_color": uniform_rgb(20, 20, 20),
                                         "stroke_width": size(1)}]),
                width=512, height=512, margins={}, aspect_ratio_mode="Contain")


# ---- composite layers ----------------------------------------------------------------------------


@entry("AxisLinearLayer", "Linear axes around a line chart")
def axis_linear_layer(data_dir):
    t = np.linspace(0, 2.5, 120)
    y = np.sin(2 * math.pi * t) * np.exp(-0.6 * t)
    return plot(
        layer("LineLayer", layer_id="signal", source_position_x=f32(t[:-1]), source_position_y=f32(y[:-1]),
              target_position_x=f32(t[1:]), target_position_y=f32(y[1:]), stroke_width=size(2),
              stroke_color=uniform_rgb(200, 60, 40)),
        *axes(), camera_view=camera(0, 2.5, -1, 1),
    )


@entry("BarPlotLayer", "Bars with a band axis")
def bar_plot_layer(data_dir):
    return plot(layer("BarPlotLayer", layer_id="counts", data_unit_mode_for_identifier_dim="Data",
                      data_unit_mode_for_quantity_dim="Data", orientation="Vertical",
                      identifier=["A549", "HeLa", "HEK293", "MCF7", "Jurkat"],
                      quantity=[0.42, 0.77, 0.58, 0.31, 0.9],
                      fill_color=uniform_rgb(70, 130, 180)),
                # The band labels read downward from 9 px below the axis line:
                # the bottom margin holds the longest name.
                margins=dict(MARGINS, margin_bottom=64))


@entry("AxisBandLayer", "A band axis of categories under a dot strip")
def axis_band_layer(data_dir):
    names = ["control", "drug A", "drug B", "drug C"]
    rng = np.random.default_rng(RNG_SEED)
    xs, ys, codes = [], [], []
    for i in range(len(names)):
        v = rng.normal(0.3 + 0.15 * i, 0.08, 40)
        xs += list((i + 0.5 + rng.uniform(-0.2, 0.2, 40)) / len(names))
        ys += list(v)
        codes += [i] * 40
    return plot(
        layer("PointLayer", layer_id="samples", position_x=f32(xs), position_y=f32(ys), point_radius=size(3),
              fill_color=categorical(codes)),
        layer("AxisBandLayer", layer_id="treatment", position="Bottom", domain=names),
        layer("AxisLinearLayer", layer_id="response", position="Left"),
        # The names read downward from 9 px below the axis line: a taller
        # bottom margin holds the longest, and the plot area keeps its size.
        height=376, margins=dict(MARGINS, margin_bottom=64),
    )


@entry("HistogramLayer", "A histogram of normal data")
def histogram_layer(data_dir):
    rng = np.random.default_rng(RNG_SEED)
    values = rng.normal(0.0, 1.0, 2000)
    top = float(np.histogram(values, bins=30, range=(-4, 4))[0].max())
    return plot(layer("HistogramLayer", layer_id="hist", orientation="Vertical", data=[float(v) for v in values],
                      num_bins=30, data_min=-4.0, data_max=4.0, fill_color=[76, 120, 168]),
                camera_view=camera(-4, 4, 0, top * 1.05))


@entry("PrecomputedHistogramLayer", "A histogram from bin counts, with a selection over all data")
def precomputed_histogram_layer(data_dir):
    rng = np.random.default_rng(RNG_SEED)
    sizes = rng.lognormal(1.0, 0.4, 5000)
    edges = np.linspace(0, 8, 33)
    all_counts, _ = np.histogram(sizes, bins=edges)
    selected, _ = np.histogram(sizes[sizes > 3.0], bins=edges)
    top = float(all_counts.max())
    return plot(layer("PrecomputedHistogramLayer", layer_id="sizes", orientation="Vertical", bin_min=0.0,
                      bin_max=8.0, num_bins=32, quantity_min=0.0, quantity_max=top,
                      quantity=[float(v) for v in selected], background_quantity=[float(v) for v in all_counts],
                      fill_color=[220, 110, 40]),
                camera_view=camera(0, 8, 0, top * 1.05))


@entry("LegendColormapQuantitativeLayer", "A colormap legend beside a scatter plot")
def legend_colormap_layer(data_dir):
    description = point_layer(data_dir)
    description["margin_right"] = 120
    description["plot_params"]["layers"].append(
        layer("LegendColormapQuantitativeLayer", layer_id="legend", title="distance", colormap="Viridis",
              orientation="Vertical", scale={"domain": [0, 4], "range": [0, 1], "clamp": False},
              bounds={"margin_left": 380, "margin_right": 20, "margin_top": 24, "margin_bottom": 48}))
    return description


@entry("LegendPointSizeQuantitativeLayer", "A point-size legend beside a bubble chart")
def legend_point_size_layer(data_dir):
    rng = np.random.default_rng(RNG_SEED)
    x, y = rng.uniform(0.05, 0.75, 60), rng.uniform(0.05, 0.95, 60)
    r = rng.uniform(2, 14, 60)
    return plot(
        layer("PointLayer", layer_id="bubbles", position_x=f32(x), position_y=f32(y),
              point_radius={"size_mode": "InstancedSize", "size_params": {"values": f32(r)}},
              fill_color=uniform_rgb(90, 160, 90), fill_opacity={"opacity_mode": "UniformOpacity",
                                                                "opacity_params": 0.6}),
        layer("LegendPointSizeQuantitativeLayer", layer_id="sizes", title="cells (k)",
              scale={"domain": [0, 100], "range": [2, 14], "clamp": False}, num_steps=4,
              point_color=[90, 160, 90], orientation="Vertical", bounds={"margin_left": 400, "margin_top": 30}),
    )


def category_legend(names, output_height, bounds, palette="Tableau10", title=None):
    """A legend of categories built from a point layer and a text layer.  No
    layer draws one: both layers place their marks in "Pixels" of their area
    (`bounds`, margins from the output's edges), x from its left edge and y
    upward from its bottom edge, so the entries hang from the area's top-left
    corner, 18 px apart.  The swatches take their colours from the same
    palette and codes as the plot's points."""
    pixels = {"bounds": bounds, "data_unit_mode_x": "Pixels", "data_unit_mode_y": "Pixels"}
    top = output_height - bounds["margin_top"] - bounds["margin_bottom"] - 2.0
    layers = []
    if title:
        layers.append(layer("TextLayer", layer_id="legend_title", text_vec=[title], position_x=f32([0]),
                            position_y=f32([top]), text_baseline_mode="Top", font_family="Helvetica",
                            font_weight="Bold", **pixels))
        top -= 20.0
    rows = [top - 6.0 - 18.0 * i for i in range(len(names))]
    layers.append(layer("PointLayer", layer_id="legend_swatches", position_x=f32([6.0] * len(names)),
                        position_y=f32(rows), point_radius=size(5), fill_color=categorical(range(len(names)), palette),
                        **pixels))
    layers.append(layer("TextLayer", layer_id="legend_labels", text_vec=list(names),
                        position_x=f32([18.0] * len(names)), position_y=f32(rows), text_baseline_mode="Middle",
                        **pixels))
    return layers


@entry("CategoricalLegend", "A categorical scatter plot with a legend of its categories made of points and texts")
def categorical_legend(data_dir):
    rng = np.random.default_rng(RNG_SEED)
    names = ["T cell", "B cell", "monocyte", "NK cell", "platelet"]
    centres = np.array([[2.0, 2.0], [6.5, 2.5], [4.5, 6.5], [1.5, 6.0], [7.5, 7.0]])
    codes = rng.integers(0, len(names), 500)
    xy = centres[codes] + rng.normal(0.0, 0.8, (500, 2))
    width, height = 480, 360
    margins = dict(MARGINS, margin_right=120)
    # The legend's area: the right margin, 12 px right of the plot area.
    bounds = {"margin_left": width - margins["margin_right"] + 12, "margin_right": 0,
              "margin_top": margins["margin_top"], "margin_bottom": margins["margin_bottom"]}
    return plot(
        layer("PointLayer", layer_id="cells", position_x=f32(xy[:, 0]), position_y=f32(xy[:, 1]),
              point_radius=size(3), fill_color=categorical(codes)),
        *axes(), *category_legend(names, height, bounds, title="cell type"),
        camera_view=camera(0, 9, 0, 9), width=width, height=height, margins=margins,
    )


# ---- Zarr-backed layers ---------------------------------------------------------------------------


def zarr_store(data_dir, name):
    """A directory store below the data directory, registered under its name."""
    from zelto_derad import zarr as stores

    path = pathlib.Path(data_dir) / f"{name}.zarr"
    stores.register_directory_store(name, path)
    return path


def store_entry(name):
    """The plot's `stores` map entry of a store registered under `name`."""
    return {name: {"store_type": "LocalStore", "store_params": {"path": name}}}


def write_columns(path, columns):
    import zarr

    group = zarr.open_group(str(path), mode="w")
    for key, values in columns.items():
        arr = np.asarray(values)
        group.create_array(key, shape=arr.shape, dtype=arr.dtype, chunks=(min(len(arr), 1024),))[:] = arr


@entry("ZarrPointLayer", "A scatter plot read from Zarr columns")
def zarr_point_layer(data_dir):
    rng = np.random.default_rng(RNG_SEED)
    n = 3000
    x, y = rng.normal(0.5, 0.15, n), rng.normal(0.5, 0.15, n)
    path = zarr_store(data_dir, "umap")
    write_columns(path, {"x": x.astype(np.float32), "y": y.astype(np.float32),
                         "cluster": rng.integers(0, 8, n).astype(np.int64)})
    return plot(layer("ZarrPointLayer", layer_id="umap", store_name="umap", x_key="x", y_key="y",
                      color_key="cluster", point_radius=2.0, point_opacity=0.8),
                *axes(), stores=store_entry("umap"))


@entry("ZarrPoint3dLayer", "3-D points read from Zarr columns", note=RASTER_ONLY_NOTE)
def zarr_point_3d_layer(data_dir):
    rng = np.random.default_rng(RNG_SEED)
    n = 1500
    cluster = rng.integers(0, 3, n)
    centres = np.array([[-0.6, 0.0, 0.0], [0.6, 0.3, -0.3], [0.0, -0.5, 0.5]])
    xyz = centres[cluster] + rng.normal(0, 0.18, (n, 3))
    path = zarr_store(data_dir, "embedding3d")
    # The 3-D layer reads its positions as float64 columns.
    write_columns(path, {"x": xyz[:, 0], "y": xyz[:, 1], "z": xyz[:, 2], "cluster": cluster.astype(np.int64)})
    c, s = math.cos(-0.5), math.sin(-0.5)
    camera = [1, 0, 0, 0, 0, c, s, 0, 0, -s, c, 0, 0, 0, -3.0, 1]
    return plot(layer("ZarrPoint3dLayer", layer_id="embedding", store_name="embedding3d", x_key="x", y_key="y",
                      z_key="z", color_key="cluster", point_radius=2.5),
                camera_view=camera, view_mode="3d", margins={}, stores=store_entry("embedding3d"))


def write_column_group(path, columns):
    """Zarr arrays of one dimension (strings too) in a new group."""
    import zarr

    group = zarr.open_group(str(path), mode="w")
    for key, values in columns.items():
        arr = np.asarray(values)
        dtype = str if arr.dtype.kind == "U" else arr.dtype
        group.create_array(key, shape=arr.shape, dtype=dtype, chunks=(min(len(arr), 4096),))[...] = arr


@entry("ZarrBarPlotLayer", "Bars of counts per category read from Zarr")
def zarr_bar_plot_layer(data_dir):
    names = np.array(["G1", "S", "G2", "M", "G0"])
    counts = np.array([5120, 2310, 1680, 640, 2950], np.int64)
    path = zarr_store(data_dir, "phases")
    write_column_group(path, {"phase": names, "cells": counts})
    return plot(layer("ZarrBarPlotLayer", layer_id="phases", store_name="phases", identifier_key="phase",
                      quantity_key="cells", fill_color=uniform_rgb(120, 90, 170)),
                camera_view=camera(0, 1, 0, 6000), stores=store_entry("phases"))


@entry("ZarrHistogramLayer", "A histogram of a Zarr column with a selection over another column")
def zarr_histogram_layer(data_dir):
    rng = np.random.default_rng(RNG_SEED)
    n = 20000
    intensity = np.concatenate([rng.normal(2.0, 0.5, n // 2), rng.normal(4.0, 0.7, n // 2)]).astype(np.float32)
    area = rng.uniform(0, 100, n).astype(np.float32)
    path = zarr_store(data_dir, "nuclei_table")
    write_column_group(path, {"intensity": intensity, "area": area})
    counts, _ = np.histogram(intensity, bins=40, range=(float(intensity.min()), float(intensity.max())))
    return plot(layer("ZarrHistogramLayer", layer_id="intensity", store_name="nuclei_table", data_key="intensity",
                      num_bins=40, fill_color=[200, 80, 60],
                      selection_criteria=[{"criteria_mode": "Quantitative",
                                           "criteria_params": {"values_key": "area", "min": 50.0}}]),
                camera_view=camera(float(intensity.min()), float(intensity.max()), 0, float(counts.max()) * 1.05),
                stores=store_entry("nuclei_table"))


def ome_axes(axes):
    return [{"name": a, "type": "channel" if a == "c" else "space", **({} if a == "c" else {"unit": "micrometer"})}
            for a in axes]


def write_ome_image(data_dir, name, data, axes="cyx"):
    """A one-level OME-Zarr image (OME-NGFF 0.5, Zarr format 3) written with
    zarr-python and registered as a directory store."""
    import zarr

    path = zarr_store(data_dir, name)
    group = zarr.open_group(str(path), mode="w", zarr_format=3)
    group.attrs["ome"] = {"version": "0.5", "multiscales": [{
        "axes": ome_axes(axes),
        "datasets": [{"path": "0", "coordinateTransformations": [{"type": "scale", "scale": [1.0] * len(axes)}]}],
    }]}
    group.create_array("0", shape=data.shape, dtype=data.dtype, chunks=(1, 256, 256)[-data.ndim:])[...] = data
    return name


def ome_channels(channels):
    return [{"c_index": i, **setting} for i, setting in enumerate(channels)]


@entry("OmeZarrBitmapLayer", "A three-channel 512 x 512 OME-Zarr image read tile by tile")
def ome_zarr_bitmap_layer(data_dir):
    image, _ = cell_image()
    c, h, w = image.shape
    name = write_ome_image(data_dir, "cells_image", image)
    return plot(layer("OmeZarrBitmapLayer", layer_id="cells", store_name=name, array_path="0",
                      array_shape=[c, h, w], array_dimension_order="CYX", model_matrix=image_model(w, h),
                      channel_settings=ome_channels(CHANNELS)),
                width=512, height=512, margins={}, aspect_ratio_mode="Contain", stores=store_entry(name))


OUTLINES = {"filled": False, "stroked": True, "stroke_color": uniform_rgb(255, 220, 0), "stroke_width": size(1.5)}


@entry("OmeZarrBitmaskLayer", "OME-Zarr labels outlined over their image")
def ome_zarr_bitmask_layer(data_dir):
    image, labels = cell_image()
    c, h, w = image.shape
    image_name = write_ome_image(data_dir, "cells_image", image)
    label_name = write_ome_image(data_dir, "cells_labels", labels[None, :, :].astype(np.uint32))
    stores = {**store_entry(image_name), **store_entry(label_name)}
    return plot(
        layer("OmeZarrBitmapLayer", layer_id="cells", store_name=image_name, array_path="0",
              array_shape=[c, h, w], array_dimension_order="CYX", model_matrix=image_model(w, h),
              channel_settings=[{"c_index": 0, "window": [1500, 30000], "color": [0.6, 0.6, 0.6]}]),
        layer("OmeZarrBitmaskLayer", layer_id="nuclei", store_name=label_name, array_path="0",
              array_shape=[1, h, w], array_dimension_order="CYX", model_matrix=image_model(w, h),
              channel_settings=[{"c_index": 0, **OUTLINES}]),
        width=512, height=512, margins={}, aspect_ratio_mode="Contain", stores=stores)


def write_ome_pyramid(data_dir, name, levels, axes):
    """A three-level OME-Zarr pyramid (each level half the last along Y and X,
    scales 1, 2 and 4 micrometres), registered as a directory store."""
    import zarr

    path = zarr_store(data_dir, name)
    group = zarr.open_group(str(path), mode="w", zarr_format=3)
    datasets = []
    for k, data in enumerate(levels):
        chunks = (1,) * (data.ndim - 2) + (256, 256)
        group.create_array(str(k), shape=data.shape, dtype=data.dtype, chunks=chunks)[...] = data
        scale = [2.0 ** k if a in "yx" else 1.0 for a in axes]
        datasets.append({"path": str(k), "coordinateTransformations": [{"type": "scale", "scale": scale}]})
    group.attrs["ome"] = {"version": "0.5", "multiscales": [{"axes": ome_axes(axes), "datasets": datasets}]}
    return name


PYRAMID_SIZE = 1024


@functools.lru_cache(maxsize=None)
def image_pyramid(data_dir):
    """The three-channel image at 1024 x 1024 and two halvings (means of 2 x 2
    pixels), and its labels (every other pixel), as two pyramids."""
    image, labels = cell_image(PYRAMID_SIZE)
    levels, masks = [image], [labels[None].astype(np.uint32)]
    for _ in range(2):
        c, h, w = levels[-1].shape
        levels.append(levels[-1].reshape(c, h // 2, 2, w // 2, 2).mean(axis=(2, 4)).astype(np.uint16))
        masks.append(masks[-1][:, ::2, ::2])
    return (write_ome_pyramid(data_dir, "cells_pyramid", levels, "cyx"),
            write_ome_pyramid(data_dir, "cells_label_pyramid", masks, "cyx"))


def micrometre_camera(x0, x1, y0, y1):
    """Multiscale layers place their pixels in metres (the axes' unit
    converted): a camera that shows x in [x0, x1] and y in [y0, y1]
    micrometres scales by 1e6."""
    return camera(x0 * 1e-6, x1 * 1e-6, y0 * 1e-6, y1 * 1e-6)


@entry("OmeZarrBitmapMultiscaleLayer", "A 1024 x 1024 three-channel OME-Zarr pyramid at the level that suits the view")
def ome_zarr_bitmap_multiscale_layer(data_dir):
    name, _ = image_pyramid(data_dir)
    return plot(layer("OmeZarrBitmapMultiscaleLayer", layer_id="cells", store_name=name,
                      channel_settings=ome_channels(CHANNELS)),
                width=512, height=512, margins={}, camera_view=micrometre_camera(0, PYRAMID_SIZE, 0, PYRAMID_SIZE),
                stores=store_entry(name))


@entry("OmeZarrBitmaskMultiscaleLayer", "A region of the pyramid, zoomed in, with the label outlines over it")
def ome_zarr_bitmask_multiscale_layer(data_dir):
    image_name, label_name = image_pyramid(data_dir)
    return plot(layer("OmeZarrBitmapMultiscaleLayer", layer_id="cells", store_name=image_name,
                      channel_settings=ome_channels(CHANNELS)),
                layer("OmeZarrBitmaskMultiscaleLayer", layer_id="nuclei", store_name=label_name,
                      channel_settings=[{"c_index": 0, **OUTLINES}]),
                # 256 x 256 micrometres from (300, 500): the full-resolution level.
                width=512, height=512, margins={}, camera_view=micrometre_camera(300, 556, 500, 756),
                stores={**store_entry(image_name), **store_entry(label_name)})


@entry("AdataZarrDotPlotLayer", "A gene-expression dot plot of an AnnData store")
def adata_zarr_dot_plot_layer(data_dir):
    import anndata
    import pandas as pd
    from scipy import sparse

    rng = np.random.default_rng(RNG_SEED)
    cells, genes = 600, ["CD3E", "CD8A", "MS4A1", "CD14", "LYZ", "NKG7", "GNLY", "PPBP"]
    types = ["T cell", "B cell", "monocyte", "NK cell", "platelet"]
    marker = {"T cell": [0, 1], "B cell": [2], "monocyte": [3, 4], "NK cell": [5, 6], "platelet": [7]}
    codes = rng.integers(0, len(types), cells)
    x = rng.gamma(1.0, 0.4, (cells, len(genes))) * (rng.random((cells, len(genes))) < 0.15)
    for i, t in enumerate(types):
        rows = codes == i
        for g in marker[t]:
            x[rows, g] = rng.gamma(3.0, 0.8, rows.sum()) * (rng.random(rows.sum()) < 0.8)
    obs = pd.DataFrame({"cell_type": pd.Categorical.from_codes(codes, types)},
                       index=[f"cell{i}" for i in range(cells)])
    adata = anndata.AnnData(X=sparse.csr_matrix(x.astype(np.float32)), obs=obs, var=pd.DataFrame(index=genes))
    path = zarr_store(data_dir, "pbmc")
    adata.write_zarr(str(path))
    return plot(layer("AdataZarrDotPlotLayer", layer_id="dots", store_name="pbmc", groupby="cell_type",
                      var_names=genes, cmap="Viridis"),
                width=640, height=360, margins={"margin_left": 90, "margin_right": 150, "margin_top": 20,
                                                "margin_bottom": 70},
                stores=store_entry("pbmc"))


# ---- plot descriptions written as JSON files -------------------------------------------------------


def description_file(name, title):
    """An entry read from examples/<name>.json (the input of render_plot.py)."""
    entry(name, title)(lambda data_dir: json.loads((ROOT / "examples" / f"{name}.json").read_text()))


# The camera shows x and y in [-0.05, 1.05], so that the points at the unit
# square's edges are drawn whole.
description_file("scatter_quantitative", "A scatter plot from a JSON file: a colormap, filtering by value and a "
                                         "selection of x in [0.25, 0.75] with the rest in the background style")
description_file("scatter_categorical", "A categorical scatter plot from a JSON file")


def render(description):
    from zelto_derad._internal import render_py

    async def both():
        raster = await render_py(**description)
        vector = await render_py(
            **dict(description, format="Vector", render_backend="Cpu", compute_backend="Cpu"))
        return raster, vector

    return asyncio.run(both())


def description_text(description):
    """The description as JSON, long value lists shortened for reading."""

    def shorten(v):
        if isinstance(v, dict):
            return {k: shorten(x) for k, x in v.items()}
        if isinstance(v, memoryview):
            return f"memoryview of {v.shape[0]} values"
        if isinstance(v, list):
            if len(v) > 12:
                return [shorten(x) for x in v[:6]] + [f"... {len(v) - 6} more"]
            return [shorten(x) for x in v]
        return v

    return json.dumps(shorten(description), indent=2, ensure_ascii=False)


def build(out_dir, names=None, report=None):
    """Renders the entries (all, or the named ones) into out_dir; returns
    (name, title, status of raster, status of vector) for each, and hands each
    of these to `report` as soon as its files are written."""
    out_dir = pathlib.Path(out_dir)
    data_dir = out_dir / "data"
    data_dir.mkdir(parents=True, exist_ok=True)
    results, sections = [], []
    for name, (title, make) in ENTRIES.items():
        if names is not None and name not in names:
            continue
        description = make(data_dir)
        raster, vector = render(description)
        width, height = description["width"], description["height"]
        (out_dir / f"{name}.png").write_bytes(png_bytes(raster[:-1], width, height))
        (out_dir / f"{name}.svg").write_bytes(vector[:-1])
        results.append((name, title, raster[-1], vector[-1]))
        if report is not None:
            report(*results[-1])
        sections.append(
            f'<section id="{name}"><h2>{html.escape(name)}: {html.escape(title)}</h2>\n'
            + (f'<p class="note">{html.escape(NOTES[name])}</p>\n' if name in NOTES else "") +
            f'<div class="pair"><figure><img src="{name}.png"><figcaption>raster (PNG)</figcaption></figure>\n'
            f'<figure><img src="{name}.svg"><figcaption>vector (SVG)</figcaption></figure></div>\n'
            f"<details><summary>plot description</summary><pre>{html.escape(description_text(description))}"
            f"</pre></details></section>")
    page = ("<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>zelto_derad gallery</title>\n"
            "<style>body{font-family:sans-serif;margin:2em}.pair{display:flex;gap:1em}"
            "figure{margin:0}img{border:1px solid #ccc}pre{background:#f6f6f6;padding:1em}</style>"
            "</head><body>\n<h1>zelto_derad gallery</h1>\n" + "\n".join(sections) + "\n</body></html>\n")
    (out_dir / "index.html").write_text(page)
    return results


def print_written(name, title, raster_status, vector_status):
    # Flushed line by line: a pipe (`make demo | tee`) would otherwise hold
    # every line back until the whole gallery is rendered.
    note = "" if raster_status == vector_status == 0 else "  (some data was not ready)"
    print(f"wrote {name}.png and {name}.svg: {title}{note}", flush=True)


def main(argv):
    out_dir = pathlib.Path(argv[1]) if len(argv) > 1 else ROOT / "out" / "examples"
    build(out_dir, report=print_written)
    print(f"wrote {out_dir / 'index.html'}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
