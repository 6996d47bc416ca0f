"""The SVG as viewers draw it under every camera: every layer type of the
gallery, and images and masks under model matrices that mirror or turn them,
seen through cameras plain, y down, x mirrored, turned 20 degrees, sheared,
with x and y scaled 1:100, and narrow and far, is drawn by librsvg
(`rsvg-convert`) and by headless Chromium as the raster draws it, away from
edges.

Texts are laid out by each renderer its own way: viewers kern and the raster
does not, and librsvg ignores `dominant-baseline` (a text with a Top, Middle
or Bottom baseline stands up to a font size off).  The drawings are compared
outside the boxes that the document's texts may cover (a font size to a
character along the baseline and half a size beyond either end, a font size
and a half above and below it); inside them only what both agree on is
compared: each text's box holds ink in the viewer's drawing exactly when it
holds ink on the raster."""

import math
import re
import shutil
import subprocess
import sys
import xml.etree.ElementTree as ET

import numpy as np
import pytest

from test_svg_viewers import both, chromium, interior, on_white, read_png

sys.path.insert(0, str(__import__("pathlib").Path(__file__).resolve().parents[2] / "examples"))

import gallery  # noqa: E402

RASTER_ONLY = {"Point3dLayer", "ZarrPoint3dLayer"}


def turn(degrees, scale=1.0):
    a = math.radians(degrees)
    return [[scale * math.cos(a), -scale * math.sin(a)], [scale * math.sin(a), scale * math.cos(a)]]


# Each camera as a map of NDC applied after the plot's own camera: a 2 x 2
# matrix and a shift.
CAMERAS = {
    "plain": ([[1, 0], [0, 1]], (0, 0)),
    "y down": ([[1, 0], [0, -1]], (0, 0)),
    "x mirrored": ([[-1, 0], [0, 1]], (0, 0)),
    "turned 20 degrees": (turn(20, 0.8), (0, 0)),
    "sheared": ([[1, 0.4], [0, 1]], (0, 0)),
    "x and y scaled 1:100": ([[10, 0], [0, 0.1]], (0, 0)),
    # A view 2^-17 of the plot wide, far from the data's origin by 10^5 of
    # its widths.
    "narrow and far": ([[2 ** 17, 0], [0, 2 ** 17]], (0.1, -0.05)),
}


def camera_with(cam, name):
    """`cam` (column-major, or None) followed by the camera `name`; a shift
    is the NDC point that the narrow view is centred on."""
    c = np.eye(4) if cam is None else np.array(cam, float).reshape(4, 4).T
    m, (fx, fy) = CAMERAS[name]
    k = np.eye(4)
    k[:2, :2] = m
    # The point (fx, fy) stays in place.
    k[:2, 3] = np.array([fx, fy]) - np.array(m) @ np.array([fx, fy])
    return [float(v) for v in (k @ c).T.ravel()]


def layer(layer_type, **params):
    return {"layer_type": layer_type, "layer_params": params}


# Images and masks of 64 x 64 texels in blocks of 8, one texel to a pixel of
# the 64-pixel view, under model matrices that mirror them or turn them by
# 90 degrees about the view's centre.
SIZE = 64
_ROW, _COL = np.mgrid[0:SIZE, 0:SIZE]
BLOCKS = ((_ROW // 8 * 37 + _COL // 8 * 91) % 256).ravel().tolist()
LABELS = ((_ROW // 8 + 3 * (_COL // 8)) % 5 + 1).ravel().tolist()
MODELS = {
    "model mirrored": [-1 / SIZE, 0, 0, 0, 0, 1 / SIZE, 0, 0, 0, 0, 1, 0, 1, 0, 0, 1],
    "model turned 90 degrees": [0, 1 / SIZE, 0, 0, -1 / SIZE, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 1],
}


def image_plots():
    for model_name, model in MODELS.items():
        bitmap = layer("BitmapLayer", layer_id="b", shape=[2, SIZE, SIZE], model_matrix=model,
                       data={"dtype": "Uint8", "values": BLOCKS + BLOCKS[::-1]},
                       channel_settings=[{"window": [0, 255], "color": [1, 0.5, 0]},
                                         {"window": [0, 255], "color": [0, 0.5, 1]}])
        mask = layer("BitmaskLayer", layer_id="m", shape=[1, SIZE, SIZE], model_matrix=model,
                     data={"dtype": "Uint8", "values": LABELS},
                     channel_settings=[{"filled": True, "stroked": False, "fill_color": {
                         "color_mode": "Categorical", "color_params": {
                             "codes": {"dtype": "Uint32", "values": [0, 1, 2, 3, 4, 5]}, "colormap": "Tableau10"}}}])
        for kind, entry in (("BitmapLayer", bitmap), ("BitmaskLayer", mask)):
            yield f"{kind} {model_name}", dict(width=SIZE, height=SIZE, plot_type="LayeredPlot",
                                               plot_params={"layers": [entry]}, aspect_ratio_mode="Ignore")


def plots(data_dir):
    """(name, camera, description) for every entry of the gallery and every
    image and mask case under every camera."""
    entries = [(name, make(data_dir)) for name, (_, make) in gallery.ENTRIES.items() if name not in RASTER_ONLY]
    for name, description in entries + list(image_plots()):
        for camera in CAMERAS:
            yield name, camera, dict(description, camera_view=camera_with(description.get("camera_view"), camera))


# ---- the boxes of the document's texts ---------------------------------------------------------------


def affine(transform):
    """The SVG transform list as a 3 x 3 matrix."""
    m = np.eye(3)
    for op, args in re.findall(r"(\w+)\(([^)]*)\)", transform or ""):
        v = [float(a) for a in re.split(r"[ ,]+", args.strip())]
        if op == "translate":
            t = np.array([[1, 0, v[0]], [0, 1, v[1] if len(v) > 1 else 0], [0, 0, 1]])
        elif op == "scale":
            t = np.diag([v[0], v[1] if len(v) > 1 else v[0], 1])
        elif op == "matrix":
            t = np.array([[v[0], v[2], v[4]], [v[1], v[3], v[5]], [0, 0, 1]])
        elif op == "rotate":
            a = math.radians(v[0])
            cx, cy = (v[1], v[2]) if len(v) > 2 else (0, 0)
            r = np.array([[math.cos(a), -math.sin(a), 0], [math.sin(a), math.cos(a), 0], [0, 0, 1]])
            t = np.array([[1, 0, cx], [0, 1, cy], [0, 0, 1]]) @ r @ np.array([[1, 0, -cx], [0, 1, -cy], [0, 0, 1]])
        else:
            raise AssertionError(op)
        m = m @ t
    return m


def text_boxes(svg):
    """The quadrilaterals (output pixels) that each text of the document may
    ink, in any viewer and on the raster."""
    boxes = []

    def walk(node, m):
        m = m @ affine(node.get("transform"))
        if node.tag.endswith("}text"):
            size = float(node.get("font-size", 12))
            x, y = float(node.get("x", 0)), float(node.get("y", 0))
            # A font size to a character: more than any face's letters take.
            run = size * len(node.text or "")
            start = {"start": 0.0, "middle": -run / 2, "end": -run}[node.get("text-anchor", "start")]
            corners = [(x + start - size / 2, y - 1.5 * size), (x + start + run + size / 2, y - 1.5 * size),
                       (x + start + run + size / 2, y + 1.5 * size), (x + start - size / 2, y + 1.5 * size)]
            boxes.append([tuple((m @ np.array([cx, cy, 1]))[:2]) for cx, cy in corners])
            return
        for child in node:
            walk(child, m)

    walk(ET.fromstring(svg), np.eye(3))
    return boxes


def text_masks(svg, shape):
    """One mask (rows x columns) per text of the document."""
    from PIL import Image, ImageDraw

    masks = []
    for box in text_boxes(svg):
        image = Image.new("1", (shape[1], shape[0]), 0)
        ImageDraw.Draw(image).polygon(box, fill=1)
        masks.append(np.asarray(image, bool))
    return masks


# Cases whose roads are known to differ, and why; each is drawn and compared
# in test_known_differences, which says when they come to agree.
# Cases whose drawings are known to differ, with the reason (none now).
KNOWN = {}


# ---- the comparison ------------------------------------------------------------------------------------


def verdict(raster, drawn, svg):
    """(geometry, texts): the pixels outside every text's box, away from
    edges, whose colours differ; and the texts whose box holds ink
    in one drawing and none in the other."""
    ours, theirs = on_white(raster), on_white(drawn)
    assert ours.shape == theirs.shape
    masks = text_masks(svg, ours.shape[:2])
    texts = np.zeros(ours.shape[:2], bool)
    for mask in masks:
        texts |= mask
    differ = np.abs(ours - theirs).max(axis=2) > 16
    # Away from edges in both drawings: a sliver thinner than a pixel is
    # drawn by coverage in a viewer and by pixel centres on the raster.
    geometry = int((interior(ours, 2) & interior(theirs, 1) & ~texts & differ).sum())
    ink = lambda rgb, mask: bool((np.abs(rgb[mask] - 255).max(axis=-1) > 64).any())  # noqa: E731
    wrong_texts = sum(ink(ours, mask) != ink(theirs, mask) for mask in masks if mask.any())
    return geometry, int(wrong_texts)


@pytest.fixture(scope="module")
def drawn(tmp_path_factory):
    out = tmp_path_factory.mktemp("cameras")
    drawn = {}
    for k, (name, camera, description) in enumerate(plots(out / "data")):
        raster, svg = both(description)
        path = out / f"{k}.svg"
        path.write_text(svg)
        drawn[name, camera] = (raster, svg, path)
    return out, drawn


@pytest.mark.skipif(shutil.which("rsvg-convert") is None, reason="no SVG renderer (rsvg-convert) installed")
def test_librsvg_draws_every_layer_under_every_camera_as_the_raster(drawn):
    out, documents = drawn
    bad = {}
    for key, (raster, svg, path) in documents.items():
        png = path.with_suffix(".png")
        subprocess.run(["rsvg-convert", "-o", str(png), str(path)], check=True, timeout=600)
        bad[key] = verdict(raster, read_png(png), svg)
    assert {name for name, _ in bad} >= set(gallery.ENTRIES) - RASTER_ONLY
    assert {k: v for k, v in bad.items() if any(v) and k not in KNOWN} == {}


@pytest.mark.skipif(chromium() is None, reason="no headless Chromium installed")
def test_chromium_draws_every_layer_under_every_camera_as_the_raster(drawn):
    # One page shows every document (one start of the browser), in rows of
    # about 6000 pixels.
    out, documents = drawn
    places, x, y, row = {}, 0, 0, 0
    for key, (raster, _, _) in documents.items():
        h, w = raster.shape[:2]
        if x + w > 6000:
            x, y, row = 0, y + row + 8, 0
        places[key] = (x, y)
        x, row = x + w + 8, max(row, h)
    width, height = max(px + documents[k][0].shape[1] for k, (px, _) in places.items()), y + row
    images = "".join(
        f'<img src="{documents[key][2].name}" style="position:absolute;left:{px}px;top:{py}px;'
        f'width:{documents[key][0].shape[1]}px;height:{documents[key][0].shape[0]}px">'
        for key, (px, py) in places.items())
    page = out / "page.html"
    page.write_text(f'<!doctype html><html><body style="margin:0;background:white">{images}</body></html>')
    shot = out / "page.png"
    subprocess.run([chromium(), "--headless", "--disable-gpu", "--no-sandbox", "--hide-scrollbars",
                    "--force-device-scale-factor=1", f"--window-size={width},{height}", f"--screenshot={shot}",
                    page.as_uri()], check=True, timeout=1200, capture_output=True)
    whole = read_png(shot)
    bad = {}
    for key, (px, py) in places.items():
        raster, svg, _ = documents[key]
        h, w = raster.shape[:2]
        bad[key] = verdict(raster, whole[py:py + h, px:px + w], svg)
    assert {k: v for k, v in bad.items() if any(v) and k not in KNOWN} == {}
