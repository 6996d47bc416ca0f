"""The SVG as viewers draw it: librsvg (`rsvg-convert`) and headless Chromium
draw the document as the raster draws the plot, away from edges, for the
gallery's plots and for geometry that reaches far beyond the view (a vertex,
a line's end or a rectangle's side up to 1e8 pixels away, an image zoomed
into one texel, curves with far control points), each also zoomed in 1e3
and 1e6 times and panned.  The document keeps its coordinates within a few
view sizes: viewers misdraw far larger ones, or draw nothing."""

import asyncio
import base64
import pathlib
import re
import shutil
import subprocess
import sys

import numpy as np
import pytest

from zelto_derad._internal import render_py
from conftest import CPU, plot, run

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "examples"))

import gallery  # noqa: E402

SIZE = 64
# The largest coordinate the document may hold: the raster's margin around
# the view is 32 views on every side, a rectangle's side moved in lies twice
# as far (so a rectangle spans 128 views at most, give or take a pixel).
LARGEST = 130 * SIZE


def layer(layer_type, **params):
    return {"layer_type": layer_type, "layer_params": params}


def rgb(r, g, b):
    return {"color_mode": "UniformRgb", "color_params": [r, g, b]}


def f32(*values):
    return {"dtype": "Float32", "values": list(values)}


def px(v):
    return {"size_mode": "UniformSize", "size_params": v}


# 64 x 64 texels over the unit square: one texel to a pixel of the whole view.
TEXELS = 64
UNIT_IMAGE = [1 / TEXELS, 0, 0, 0, 0, 1 / TEXELS, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1]
_ROW, _COL = np.mgrid[0:TEXELS, 0:TEXELS]
IMAGE_VALUES = ((_ROW * 37 + _COL * 11) % 256).ravel().tolist()
LABELS = ((_ROW // 8 + 3 * (_COL // 8)) % 5).ravel().tolist()
FAR_CURVES = [["move_to", 0.1, 0.1], ["cubic_to", 4e5, 0.5, -4e5, 0.6, 0.9, 0.9],
              ["move_to", 0.1, 0.8], ["cubic_to", 0.5, 3e6, 0.5, -3e6, 0.9, 0.2],
              ["move_to", 0.2, 0.5], ["cubic_to", 1e7, 1e7, -1e7, 1e7, 0.8, 0.5],
              ["move_to", 0.5, 0.05], ["quadratic_to", 5e5, -5e5, 0.5, 0.95]]

# name: (layers, the point zoomed into: on an edge, so that the zoomed views
# hold both of its sides).
CASES = {
    "far_triangle": ([layer("PolygonLayer", layer_id="t", polygons=f32(0.1, 0.2, 3000, 2400, 0.8, 0.1),
                            polygon_offsets={"dtype": "Uint32", "values": [0, 3]}, filled=True, stroked=False,
                            fill_color=rgb(200, 30, 30))], (0.45, 0.15)),
    "far_line": ([layer("LineLayer", layer_id="l", source_position_x=f32(0.3), source_position_y=f32(0.4),
                        target_position_x=f32(5e5), target_position_y=f32(3.5e5), stroke_width=px(4),
                        stroke_color=rgb(20, 60, 200))], (0.5, 0.54)),
    "far_rect": ([layer("RectLayer", layer_id="r", position_x0=f32(-1e8 / SIZE), position_y0=f32(0.25),
                        position_x1=f32(50 / SIZE), position_y1=f32(0.75), fill_color=rgb(30, 160, 60))],
                 (50 / SIZE, 0.5)),
    "texel_image": ([layer("BitmapLayer", layer_id="b", shape=[1, TEXELS, TEXELS], model_matrix=UNIT_IMAGE,
                           data={"dtype": "Uint8", "values": IMAGE_VALUES},
                           channel_settings=[{"window": [0, 255], "color": [1, 0.6, 0.2]}])], (0.5, 0.25)),
    "texel_mask": ([layer("BitmaskLayer", layer_id="m", shape=[1, TEXELS, TEXELS], model_matrix=UNIT_IMAGE,
                          data={"dtype": "Uint8", "values": LABELS},
                          channel_settings=[{"filled": True, "stroked": False,
                                             "fill_color": {"color_mode": "Categorical",
                                                            "color_params": {"codes": {"dtype": "Uint32",
                                                                                       "values": [0, 1, 2, 3, 4]},
                                                                             "colormap": "Tableau10"}}}])],
                   (0.5, 0.25)),
    "far_curves": ([layer("CurveLayer", layer_id="c", commands=FAR_CURVES, stroked=True,
                          stroke_color=rgb(120, 40, 160), stroke_width=px(3))], (0.5, 0.5)),
}

# Zoom factors and pans (a shift of the view, in views).
VIEWS = {"whole": (1, (0, 0)), "zoom_1e3": (1e3, (0, 0)), "zoom_1e6": (1e6, (0, 0)), "panned": (1, (0.3, -0.2))}


def camera_on(cam, zoom, focus_ndc, pan):
    """`cam` (column-major, or None) followed by a zoom about an NDC point and
    a pan of the view by a share of it."""
    c = np.eye(4) if cam is None else np.array(cam, float).reshape(4, 4).T
    fx, fy = focus_ndc
    z = np.array([[zoom, 0, 0, (1 - zoom) * fx - 2 * pan[0]], [0, zoom, 0, (1 - zoom) * fy - 2 * pan[1]],
                  [0, 0, 1, 0], [0, 0, 0, 1]], float)
    return [float(v) for v in (z @ c).T.ravel()]


def case_plot(name, view):
    layers, (fx, fy) = CASES[name]
    zoom, pan = VIEWS[view]
    return plot(*layers, width=SIZE, height=SIZE, aspect_ratio_mode="Ignore",
                camera_view=camera_on(None, zoom, (2 * fx - 1, 2 * fy - 1), pan))


def both(description):
    """The raster's pixels and the SVG text of one plot."""
    async def go():
        raster = await render_py(**description)
        vector = await render_py(**dict(description, format="Vector", **CPU))
        return raster, vector

    raster, vector = asyncio.run(go())
    assert raster[-1] == 0 and vector[-1] == 0
    w, h = description["width"], description["height"]
    return np.frombuffer(raster[:-1], np.uint8).reshape(h, w, 4), vector[:-1].decode()


def on_white(rgba):
    a = rgba[:, :, 3:4].astype(np.float64) / 255.0
    return rgba[:, :, :3].astype(np.float64) * a + 255.0 * (1.0 - a)


def read_png(path):
    from PIL import Image

    with Image.open(path) as image:
        return np.asarray(image.convert("RGBA"))


def interior(rgb, reach):
    """Pixels whose neighbours within `reach` all have their colour."""
    h, w, _ = rgb.shape
    out = np.ones((h, w), bool)
    out[:reach, :] = out[h - reach:, :] = out[:, :reach] = out[:, w - reach:] = False
    for dy in range(-reach, reach + 1):
        for dx in range(-reach, reach + 1):
            shifted = np.roll(rgb, (dy, dx), axis=(0, 1))
            out &= np.abs(shifted - rgb).max(axis=2) <= 2
    return out


def mismatches(raster, drawn, reach=2, tolerance=16):
    """The pixels away from the raster's edges whose colours differ."""
    ours, theirs = on_white(raster), on_white(drawn)
    assert ours.shape == theirs.shape
    return int((interior(ours, reach) & (np.abs(ours - theirs).max(axis=2) > tolerance)).sum())


def largest_number(svg):
    """The largest magnitude of a coordinate written in the document."""
    numbers = [abs(float(v)) for v in re.findall(r'(?<![\w#.-])-?\d+(?:\.\d+)?(?![\w.])',
                                                   re.sub(r'href="[^"]*"', "", svg))]
    return max(numbers, default=0.0)


@pytest.fixture(scope="module")
def drawn_cases(tmp_path_factory):
    out = tmp_path_factory.mktemp("cases")
    drawn = {}
    for name in CASES:
        for view in VIEWS:
            raster, svg = both(case_plot(name, view))
            (out / f"{name}_{view}.svg").write_text(svg)
            drawn[name, view] = (raster, svg)
    return out, drawn


def test_far_geometry_keeps_the_document_within_a_few_view_sizes(drawn_cases):
    _, drawn = drawn_cases
    largest = {key: largest_number(svg) for key, (_, svg) in drawn.items()}
    assert all(v <= LARGEST for v in largest.values()), largest


@pytest.mark.skipif(shutil.which("rsvg-convert") is None, reason="no SVG renderer (rsvg-convert) installed")
def test_librsvg_draws_far_geometry_as_the_raster(drawn_cases):
    out, drawn = drawn_cases
    bad = {}
    for (name, view), (raster, _) in drawn.items():
        png = out / f"{name}_{view}.png"
        subprocess.run(["rsvg-convert", "-o", str(png), str(out / f"{name}_{view}.svg")], check=True, timeout=600)
        bad[name, view] = mismatches(raster, read_png(png))
    assert not any(bad.values()), {k: v for k, v in bad.items() if v}


def chromium():
    return shutil.which("chromium") or shutil.which("chromium-browser") or shutil.which("google-chrome")


@pytest.mark.skipif(chromium() is None, reason="no headless Chromium installed")
def test_chromium_draws_far_geometry_as_the_raster(drawn_cases):
    # One page shows every document side by side (one start of the browser).
    out, drawn = drawn_cases
    keys = list(drawn)
    cols = len(VIEWS)
    rows = -(-len(keys) // cols)
    step = SIZE + 8
    images = "".join(
        f'<img src="{name}_{view}.svg" style="position:absolute;left:{(i % cols) * step}px;'
        f'top:{(i // cols) * step}px;width:{SIZE}px;height:{SIZE}px">' for i, (name, view) in enumerate(keys))
    page = out / "page.html"
    page.write_text(f'<!doctype html><html><body style="margin:0;background:white">{images}</body></html>')
    shot = out / "page.png"
    subprocess.run([chromium(), "--headless", "--disable-gpu", "--no-sandbox", "--hide-scrollbars",
                    "--force-device-scale-factor=1", f"--window-size={cols * step},{rows * step}",
                    f"--screenshot={shot}", page.as_uri()], check=True, timeout=600, capture_output=True)
    whole = read_png(shot)
    bad = {}
    for i, key in enumerate(keys):
        x, y = (i % cols) * step, (i // cols) * step
        bad[key] = mismatches(drawn[key][0], whole[y:y + SIZE, x:x + SIZE])
    assert not any(bad.values()), {k: v for k, v in bad.items() if v}


def random_far_plot(rng):
    """A triangle, a line and a rectangle, each with a corner in the view and
    one 1e3 to 1e8 pixels beyond it in a random direction, zoomed 1, 1e3 or
    1e6 times about a random point of the view."""
    def far():
        angle, reach = rng.uniform(0, 2 * np.pi), 10 ** rng.uniform(3, 8) / SIZE
        return 0.5 + reach * np.cos(angle), 0.5 + reach * np.sin(angle)

    near = lambda: tuple(rng.uniform(0.1, 0.9, 2))  # noqa: E731
    (ax, ay), (bx, by), (cx, cy) = near(), far(), far()
    (sx, sy), (tx, ty) = near(), far()
    (x0, y0), (x1, y1) = near(), far()
    layers = [
        layer("PolygonLayer", layer_id="t", polygons=f32(ax, ay, bx, by, cx, cy),
              polygon_offsets={"dtype": "Uint32", "values": [0, 3]}, filled=True, stroked=False,
              fill_color=rgb(200, 30, 30)),
        layer("RectLayer", layer_id="r", position_x0=f32(x0), position_y0=f32(y0), position_x1=f32(x1),
              position_y1=f32(y1), fill_color=rgb(30, 160, 60), fill_opacity=
              {"opacity_mode": "UniformOpacity", "opacity_params": 0.5}),
        layer("LineLayer", layer_id="l", source_position_x=f32(sx), source_position_y=f32(sy),
              target_position_x=f32(tx), target_position_y=f32(ty), stroke_width=px(rng.uniform(3, 9)),
              stroke_color=rgb(20, 60, 200)),
    ]
    zoom = float(rng.choice([1, 1e3, 1e6]))
    return plot(*layers, width=SIZE, height=SIZE, aspect_ratio_mode="Ignore",
                camera_view=camera_on(None, zoom, tuple(rng.uniform(-0.8, 0.8, 2)), (0, 0)))


@pytest.mark.skipif(shutil.which("rsvg-convert") is None, reason="no SVG renderer (rsvg-convert) installed")
def test_librsvg_draws_random_far_geometry_as_the_raster(tmp_path):
    rng = np.random.default_rng(20261217)
    bad = {}
    for k in range(8):
        raster, svg = both(random_far_plot(rng))
        assert largest_number(svg) <= LARGEST, svg
        (tmp_path / f"{k}.svg").write_text(svg)
        subprocess.run(["rsvg-convert", "-o", str(tmp_path / f"{k}.png"), str(tmp_path / f"{k}.svg")], check=True,
                       timeout=600)
        bad[k] = mismatches(raster, read_png(tmp_path / f"{k}.png"))
    assert not any(bad.values()), {k: v for k, v in bad.items() if v}


def test_texels_zoomed_into_lie_where_the_camera_puts_them():
    # Each texel shows its own column and row (red, green); at every pixel of
    # the view the SVG's image shows the texel that the camera, taken in f64,
    # puts there (pixels within 1e-3 of a texel edge aside).
    from test_bitmap_layer import read_png as decode_png

    rng = np.random.default_rng(20261218)
    for _ in range(12):
        cols, rows = (int(v) for v in rng.choice([4, 8, 16], 2))
        col, row = np.meshgrid(np.arange(cols), np.arange(rows))
        zoom = float(10 ** rng.uniform(2, 7))
        focus = tuple(rng.uniform(-0.9, 0.9, 2))
        model = [1 / cols, 0, 0, 0, 0, 1 / rows, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1]
        image = layer("BitmapLayer", layer_id="b", shape=[2, rows, cols], model_matrix=model,
                      data={"dtype": "Uint8", "values": col.ravel().tolist() + row.ravel().tolist()},
                      channel_settings=[{"window": [0, 255], "color": [1, 0, 0]},
                                        {"window": [0, 255], "color": [0, 1, 0]}])
        cam = camera_on(None, zoom, focus, (0, 0))
        svg = run_svg(plot(image, width=SIZE, height=SIZE, aspect_ratio_mode="Ignore", camera_view=cam))
        assert largest_number(svg) <= LARGEST
        tx, ty, sx, sy = (float(v) for v in re.search(
            r'transform="translate\(([^,]+),([^)]+)\) scale\(([^,]+),([^)]+)\)"', svg).groups())
        shown = decode_png(base64.b64decode(re.search(r'href="data:image/png;base64,([^"]+)"', svg).group(1)))
        # The camera as the engine holds it (f32), then f64.
        c = np.float32(cam).astype(np.float64)
        centres = np.arange(SIZE) + 0.5
        # Pixel centre -> NDC -> data -> texel, per axis (y up in data).
        data_x = ((2 * centres / SIZE - 1) - c[12]) / c[0] * 0.5 + 0.5
        data_y = (((1 - 2 * centres / SIZE)) - c[13]) / c[5] * 0.5 + 0.5
        want_col, want_row = data_x * cols, rows - data_y * rows
        cell_x = np.floor((centres - tx) / sx).astype(int)
        cell_y = np.floor((centres - ty) / sy).astype(int)
        for j in range(SIZE):
            if abs(want_row[j] - round(want_row[j])) < 1e-3 or not 0 <= want_row[j] < rows:
                continue
            for i in range(SIZE):
                if abs(want_col[i] - round(want_col[i])) < 1e-3 or not 0 <= want_col[i] < cols:
                    continue
                r, g = shown[cell_y[j], cell_x[i], :2]
                assert (r, g) == (int(want_col[i]), int(want_row[j])), (zoom, focus, i, j)


def run_svg(description):
    out = run(render_py, **dict(description, format="Vector", **CPU))
    assert out[-1] == 0
    return out[:-1].decode()


# ---- the gallery's plots, zoomed in and panned ----------------------------------------------------

# The gallery's entries drawn by the layers that place geometry (text is
# laid out by each renderer's own hinting); the plots drawn small.
GEOMETRY = {"LineLayer", "RectLayer", "CurveLayer", "PolygonLayer", "BitmapLayer", "BitmaskLayer", "BarPlotLayer",
            "HistogramLayer", "PrecomputedHistogramLayer"}
GALLERY_SIZE = 96
# NDC points zoomed into, one per view.
GALLERY_VIEWS = {"zoom_1e3": (1e3, (0.1, -0.05), (0, 0)), "zoom_1e6": (1e6, (-0.23, 0.31), (0, 0)),
                 "panned": (1, (0, 0), (0.35, 0.2))}


def gallery_plots(data_dir):
    for name, (_, make) in gallery.ENTRIES.items():
        if name not in GEOMETRY:
            continue
        description = make(data_dir)
        layers = [entry for entry in description["plot_params"]["layers"] if entry["layer_type"] in GEOMETRY]
        description = dict(description, width=GALLERY_SIZE, height=GALLERY_SIZE,
                           plot_params={"layers": layers})
        for key in ("margin_left", "margin_right", "margin_top", "margin_bottom"):
            description.pop(key, None)
        for view, (zoom, focus, pan) in GALLERY_VIEWS.items():
            yield name, view, dict(description, camera_view=camera_on(description.get("camera_view"), zoom, focus, pan))


@pytest.mark.skipif(shutil.which("rsvg-convert") is None, reason="no SVG renderer (rsvg-convert) installed")
def test_librsvg_draws_the_gallery_zoomed_and_panned_as_the_raster(tmp_path):
    bad = {}
    for name, view, description in gallery_plots(tmp_path):
        raster, svg = both(description)
        (tmp_path / "plot.svg").write_text(svg)
        subprocess.run(["rsvg-convert", "-o", str(tmp_path / "plot.png"), str(tmp_path / "plot.svg")], check=True,
                       timeout=600)
        bad[name, view] = mismatches(raster, read_png(tmp_path / "plot.png"))
    assert bad and not any(bad.values()), {k: v for k, v in bad.items() if v}


# ---- marks far beyond the view: left out of the document ------------------------------------------

# librsvg holds coordinates in a fixed point that wraps at 2^24 pixels: a mark
# written k 2^24 pixels beyond the view would be drawn inside it.
FAR = [1, 2, 2 ** 8]


def far_pixel_layers(shift):
    """One layer of each primitive type placed in the output's pixels, its
    marks `shift` pixels right of where they would be drawn in the view."""
    x = lambda *v: f32(*[shift + u for u in v])  # noqa: E731
    units = dict(data_unit_mode_x="Pixels", data_unit_mode_y="Pixels")
    image = dict(units, model_matrix=[8, 0, 0, 0, 0, 8, 0, 0, 0, 0, 1, 0, shift + 8, 8, 0, 1], shape=[1, 4, 4])
    texts = dict(units, text_vec=["ABCDEFGH", "far mark", "Wrapped"], position_x=x(4, 32, 60),
                 position_y=f32(32, 20, 44), text_size=12)
    return [
        layer("PointLayer", layer_id="discs", **units, position_x=x(32, 16), position_y=f32(32, 48),
              point_radius=px(6), fill_color=rgb(0, 0, 0)),
        layer("PointLayer", layer_id="squares", **units, position_x=x(48), position_y=f32(16), point_radius=px(6),
              point_shape_mode="Square", fill_color=rgb(0, 0, 0), stroke_color=rgb(200, 0, 0), stroke_width=px(2)),
        layer("TextLayer", layer_id="texts", **texts),
        *(layer("TextLayer", layer_id=f"texts_{mode}", **dict(texts, text_align_mode="Middle",
                                                                text_baseline_mode=mode, text_rotation=30))
          for mode in ("Top", "Middle", "Bottom")),
        layer("LineLayer", layer_id="line", **units, source_position_x=x(8), source_position_y=f32(8),
              target_position_x=x(56), target_position_y=f32(56), stroke_width=px(4), stroke_color=rgb(0, 0, 0)),
        layer("RectLayer", layer_id="rect", **units, position_x0=x(10), position_y0=f32(10), position_x1=x(30),
              position_y1=f32(30), fill_color=rgb(0, 0, 0)),
        layer("PolygonLayer", layer_id="polygon", **units, polygons=x(10, 50, 54, 50, 32, 10),
              polygon_offsets={"dtype": "Uint32", "values": [0, 3]}, filled=True, stroked=True,
              fill_color=rgb(0, 0, 0), stroke_color=rgb(0, 0, 0), stroke_width=px(2)),
        layer("CurveLayer", layer_id="curve", **units, commands=[["move_to", shift + 4, 4],
                                                                 ["cubic_to", shift + 20, 60, shift + 40, 0,
                                                                  shift + 60, 60]],
              stroked=True, stroke_color=rgb(0, 0, 0), stroke_width=px(3)),
        layer("BitmapLayer", layer_id="bitmap", **image, data={"dtype": "Uint8", "values": [255] * 16},
              channel_settings=[{"window": [0, 255], "color": [1, 1, 1]}]),
        layer("BitmaskLayer", layer_id="mask", **image, data={"dtype": "Uint8", "values": [1] * 16},
              channel_settings=[{"filled": True, "stroked": False, "fill_color": rgb(0, 0, 0)}]),
    ]


def coordinates(svg):
    """The numbers the document places marks with: its attributes, the
    embedded images and the texts' characters aside."""
    return largest_number(re.sub(r">[^<]*<", "><", svg))


def rsvg_alpha(tmp_path, svg):
    (tmp_path / "far.svg").write_text(svg)
    subprocess.run(["rsvg-convert", "-o", str(tmp_path / "far.png"), str(tmp_path / "far.svg")], check=True,
                   timeout=600)
    return read_png(tmp_path / "far.png")[:, :, 3]


def rsvg_ink(tmp_path, svg):
    return int((rsvg_alpha(tmp_path, svg) > 0).sum())


def stray_ink(raster, drawn, reach):
    """The pixels that the viewer inks farther than `reach` pixels from any
    ink of the raster (texts are laid out by each renderer its own way),
    the output's outermost pixels aside (a line along the output's edge
    covers half of them, which the raster leaves blank)."""
    near = raster[:, :, 3] > 0
    drawn = drawn.copy()
    drawn[0, :] = drawn[-1, :] = drawn[:, 0] = drawn[:, -1] = 0
    grown = near.copy()
    for dy in range(-reach, reach + 1):
        for dx in range(-reach, reach + 1):
            shifted = np.zeros_like(near)
            shifted[max(dy, 0):near.shape[0] + min(dy, 0), max(dx, 0):near.shape[1] + min(dx, 0)] = \
                near[max(-dy, 0):near.shape[0] + min(-dy, 0), max(-dx, 0):near.shape[1] + min(-dx, 0)]
            grown |= shifted
    return int(((drawn > 0) & ~grown).sum())


def camera_placed(description):
    """The description's layers that place their marks through the camera:
    axes and legends lay out in the output's pixels, where nothing lies far."""
    pixel_types = {"AxisLinearLayer", "AxisBandLayer", "LegendColormapQuantitativeLayer",
                   "LegendPointSizeQuantitativeLayer"}
    return [entry for entry in description["plot_params"]["layers"] if entry["layer_type"] not in pixel_types
            and all(entry["layer_params"].get(f"data_unit_mode_{a}", "Data") == "Data" for a in "xy")]


def far_gallery_plots(data_dir, k):
    """Every entry of the gallery drawn in a 64-pixel view that its camera
    has moved k 2^24 pixels away from the plot, in four directions."""
    for name, (_, make) in gallery.ENTRIES.items():
        if name in ("Point3dLayer", "ZarrPoint3dLayer"):
            continue
        description = make(data_dir)
        description = dict(description, width=SIZE, height=SIZE, plot_params={"layers": camera_placed(description)})
        for key in ("margin_left", "margin_right", "margin_top", "margin_bottom"):
            description.pop(key, None)
        for direction in ((1, 0), (-1, 0), (1, 1), (0, -1)):
            pan = tuple(d * k * 2 ** 24 / SIZE for d in direction)
            yield name, direction, dict(description, camera_view=camera_on(description.get("camera_view"), 1, (0, 0),
                                                                           pan))


@pytest.mark.skipif(shutil.which("rsvg-convert") is None, reason="no SVG renderer (rsvg-convert) installed")
@pytest.mark.parametrize("k", FAR)
def test_marks_far_beyond_the_view_leave_no_ink_and_are_not_written(k, tmp_path):
    # Every primitive layer placed in pixels k 2^24 pixels (and 32 more)
    # right of the view: the raster draws nothing, the document holds no
    # coordinate beyond the margin around the view, and librsvg draws nothing.
    for name in ("alone", "together"):
        layers = far_pixel_layers(k * 2 ** 24 + 32)
        for group in ([entry] for entry in layers) if name == "alone" else [layers]:
            description = plot(*group, width=SIZE, height=SIZE)
            raster, svg = both(description)
            ids = [entry["layer_params"]["layer_id"] for entry in group]
            assert not raster[:, :, 3].any(), ids
            assert coordinates(svg) <= LARGEST, ids
            assert rsvg_ink(tmp_path, svg) == 0, ids
    # The same layers in the view are drawn: the cut leaves out only what
    # lies far.
    raster, svg = both(plot(*far_pixel_layers(0), width=SIZE, height=SIZE))
    assert raster[:, :, 3].any() and rsvg_ink(tmp_path, svg) > 0


@pytest.mark.skipif(shutil.which("rsvg-convert") is None, reason="no SVG renderer (rsvg-convert) installed")
@pytest.mark.parametrize("k", FAR)
def test_the_gallery_far_beyond_the_view_leaves_no_ink(k, tmp_path):
    # What the raster draws in the view (the axes of a bar plot or a
    # histogram, laid out in pixels) librsvg draws too; it inks nothing
    # farther than a font size from it, and the document places nothing far.
    drawn = {}
    for name, direction, description in far_gallery_plots(tmp_path / "data", k):
        raster, svg = both(description)
        drawn[name, direction] = (stray_ink(raster, rsvg_alpha(tmp_path, svg), 12), coordinates(svg))
    assert {name for name, _ in drawn} == set(gallery.ENTRIES) - {"Point3dLayer", "ZarrPoint3dLayer"}
    assert {key: v for key, v in drawn.items() if v[0] or v[1] > LARGEST} == {}


def test_a_view_of_a_few_of_many_points_writes_those_near_it():
    # 200,000 points over the unit square seen 1000 times zoomed in: the
    # document holds the points within the margin around the view (32 views
    # on every side), not the others.
    rng = np.random.default_rng(20261219)
    x, y = (np.float32(rng.uniform(0, 1, 200_000)) for _ in range(2))
    points = layer("PointLayer", layer_id="p", position_x=f32(*x.tolist()), position_y=f32(*y.tolist()),
                   point_radius=px(3), fill_color=rgb(0, 0, 0))
    description = plot(points, width=SIZE, height=SIZE, aspect_ratio_mode="Ignore",
                       camera_view=camera_on(None, 1000, (0, 0), (0, 0)))
    written = run_svg(description).count("<circle")
    # The margin's half side in data units (64 half views: 31.5 views beyond
    # the view's edge), less and more a mark's radius.
    half = 64 * 0.0005
    mark = 3 / SIZE * 0.001
    within = lambda h: int(((np.abs(x - 0.5) <= h) & (np.abs(y - 0.5) <= h)).sum())  # noqa: E731
    assert within(half - 2 * mark) <= written <= within(half + 2 * mark)
    assert 0 < written < 2000


# ---- images and masks reaching beyond the margin: cells of at most a pixel ----------------------------


def cell_sides(svg):
    """For every embedded image, the lengths in output pixels of the sides
    of one of its pixels, as its group's transform places it."""
    from test_svg_cameras import affine

    sides = []
    for transform, tag in re.findall(r'<g transform="([^"]*)">\s*<image\b([^>]*)/>', svg):
        m = affine(transform)
        shown = read_png_bytes(base64.b64decode(re.search(r'href="data:image/png;base64,([^"]+)"', tag).group(1)))
        w = float(re.search(r'\bwidth="([^"]+)"', tag).group(1)) / shown.shape[1]
        h = float(re.search(r'\bheight="([^"]+)"', tag).group(1)) / shown.shape[0]
        sides.append((float(np.hypot(*m[:2, 0])) * w, float(np.hypot(*m[:2, 1])) * h))
    return sides


def read_png_bytes(data):
    import io

    from PIL import Image

    with Image.open(io.BytesIO(data)) as image:
        return np.asarray(image.convert("RGBA"))


@pytest.mark.skipif(shutil.which("rsvg-convert") is None, reason="no SVG renderer (rsvg-convert) installed")
@pytest.mark.parametrize("camera", ["plain", "y down", "x mirrored", "turned 20 degrees", "sheared"])
def test_images_and_masks_beyond_the_margin_are_written_as_cells_of_a_pixel(camera, tmp_path):
    # An image and a mask of 64 x 64 texels in blocks of 8 over the unit
    # square, zoomed in 1e3 to 1e11 times under each camera: every embedded
    # image is written in cells of at most a pixel on each side (a viewer
    # that smooths magnified images, as librsvg does, blurs a pixel at most),
    # within a few view sizes, and librsvg draws them as the raster does.
    from test_svg_cameras import BLOCKS, LABELS, camera_with

    model = [1 / SIZE, 0, 0, 0, 0, 1 / SIZE, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1]
    layers = [
        layer("BitmapLayer", layer_id="b", shape=[1, SIZE, SIZE], model_matrix=model,
              data={"dtype": "Uint8", "values": BLOCKS}, channel_settings=[{"window": [0, 255], "color": [1, 0.6, 0.2]}]),
        layer("BitmaskLayer", layer_id="m", shape=[1, SIZE, SIZE], model_matrix=model,
              data={"dtype": "Uint8", "values": LABELS}, channel_settings=[{"filled": True, "stroked": False}]),
    ]
    bad = {}
    for entry in layers:
        for zoom in (1e3, 1e6, 2e9, 1e11):
            # Zoomed in about a point near a corner of four blocks.
            cam = camera_on(camera_with(None, camera), zoom, (0.25 + 0.3 / zoom, -0.25 - 0.2 / zoom), (0, 0))
            raster, svg = both(plot(entry, width=SIZE, height=SIZE, aspect_ratio_mode="Ignore", camera_view=cam))
            sides = cell_sides(svg)
            assert sides and all(s <= 1 + 1e-9 for side in sides for s in side), (entry["layer_type"], zoom, sides)
            assert largest_number(svg) <= LARGEST
            (tmp_path / "cells.svg").write_text(svg)
            subprocess.run(["rsvg-convert", "-o", str(tmp_path / "cells.png"), str(tmp_path / "cells.svg")],
                           check=True, timeout=600)
            bad[entry["layer_type"], zoom] = mismatches(raster, read_png(tmp_path / "cells.png"))
    assert not any(bad.values()), bad
