"""Every layer type in every kind of area, on every road: an area far away,
one of negative size, one wholly beside the output, one larger than the
device's largest texture.  No call ends the process or runs out of memory,
the SVG stays within a bound set by the output's size, and the raster draws
what librsvg draws of the SVG: an area the output does not show draws
nothing, a larger one draws the part that meets the output.

Each layer type runs its areas in a child process (started again after the
case that ended it), so that a crash fails its case and not the suite."""

import asyncio
import json
import os
import pathlib
import shutil
import subprocess
import sys
from xml.etree import ElementTree

import numpy as np
import pytest

import zelto_derad._internal as _internal
from conftest import run_child
from test_camera_placement import (RASTER_ONLY, SLIVERS, TEXT, differ_away_from_edges, ink, ink_agrees,  # noqa: F401
                                   table_plot)
from test_svg_viewers import mismatches, read_png

HERE = pathlib.Path(__file__).resolve().parent

# Areas as margins (the layers' `bounds`, or with "view" the call's margins
# with the layers' own bounds dropped); "S" stands for the output's side.
FAR = [1e3, 1e6, 1e10, 1e15, 1e20, 1e38]
AREAS = {
    "plain": ("bounds", None),
    **{f"far {v:g}": ("bounds", {"margin_left": v, "margin_bottom": v}) for v in FAR},
    **{f"far {-v:g}": ("bounds", {"margin_right": -v, "margin_top": -v, "margin_left": v, "margin_bottom": v})
       for v in (1e6, 1e20)},
    "negative size": ("bounds", {"margin_left": "S", "margin_right": "S"}),
    "negative size 1e38": ("bounds", {"margin_top": 1e38, "margin_bottom": 1e38}),
    "beside, right": ("bounds", {"margin_left": 1e3, "margin_right": -1e3}),
    "beside, far above": ("bounds", {"margin_top": -1e15, "margin_bottom": 1e15}),
    **{f"larger, top {-v:g}": ("bounds", {"margin_top": -v}) for v in (5000, 8150, 1e4)},
    **{f"larger, left and top {-v:g}": ("bounds", {"margin_left": -v, "margin_top": -v}) for v in (1e4, 1e6)},
    "larger all around": ("bounds", {k: -1e4 for k in ("margin_left", "margin_right", "margin_top",
                                                       "margin_bottom")}),
    "larger, 1e38": ("bounds", {"margin_left": -1e38, "margin_top": -1e38}),
    "view: far 1e15": ("view", {"margin_left": 1e15, "margin_bottom": 1e15}),
    "view: negative size": ("view", {"margin_top": "S", "margin_bottom": "S"}),
    "view: larger, top -8150": ("view", {"margin_top": -8150}),
}
# The areas every layer type runs: one of each kind, the farthest of its
# kind where magnitudes matter.  The others of AREAS run in turn, EXTRA of
# them per layer type (by its place in the sorted registry), so that the
# table walks every area over the layer types at the cost of a few cases each.
CORE = ["plain", "far 1000", "far 1e+38", "far -1e+20", "negative size", "beside, far above", "larger, top -10000",
        "larger all around", "larger, 1e38", "view: far 1e15", "view: larger, top -8150"]
EXTRA = 2


def areas_of(layer_type):
    others = [name for name in AREAS if name not in CORE]
    start = sorted(_internal._layer_types).index(layer_type) * EXTRA
    return CORE + [others[(start + k) % len(others)] for k in range(EXTRA)]


# Areas the output shows nothing of.
SHOWS_NOTHING = {name for name in AREAS if name.startswith(("far ", "negative", "beside", "view: far",
                                                             "view: negative"))}

# What each kind of layer promises of an area the output does not show
# (docs/layers.md):
# - a primitive layer draws nothing, answers no pick and writes nothing but
#   the document's frame;
# - the axes have no area of their own: they lie along the view's plot area
#   whatever `bounds` says, so only the view's margins move them;
# - the legends hang from the corner of their `bounds` (absent: the output's
#   corner), whatever the view's margins;
# - the charts (bars, histograms, the dot plot) draw their marks in their
#   area and their axes along the view's plot area: where the area is not
#   shown, only the axes draw, on the plot area's edges and in the margins
#   outside it (ticks and labels point outward); their axes' groups may be
#   written, empty.
AXES = {"AxisLinearLayer", "AxisBandLayer"}
LEGENDS = {"LegendColormapQuantitativeLayer", "LegendPointSizeQuantitativeLayer"}
CHARTS = {"BarPlotLayer", "HistogramLayer", "PrecomputedHistogramLayer", "ZarrBarPlotLayer", "ZarrHistogramLayer",
          "AdataZarrDotPlotLayer"}
COMPOSITES = AXES | LEGENDS | CHARTS


def svg_marks(svg):
    """The drawing elements of an SVG document (its groups and clip paths
    draw nothing of themselves)."""
    def marks(node):
        tag = node.tag.rsplit("}", 1)[-1]
        if tag == "clipPath":
            return 0
        return (tag not in ("svg", "g", "defs")) + sum(marks(child) for child in node)

    return marks(ElementTree.fromstring(svg))


# How far an axis's line reaches into the plot area from its edge, in pixels.
AXIS_REACH = 2


def shows_nothing(layer_type, name):
    """Whether the layer type shows nothing of itself in the area `name`."""
    if name not in SHOWS_NOTHING:
        return False
    where = AREAS[name][0]
    if layer_type in AXES:
        return where == "view"
    if layer_type in LEGENDS:
        return where == "bounds"
    return True


# The bar plots lay their bands out, and answer picks, along the view's plot
# area whatever their `bounds` say (only their drawing is cut to the area):
# their picks answer nothing only where the view's margins move the plot
# area off the output.
BARS = {"BarPlotLayer", "ZarrBarPlotLayer"}


def picks_show_nothing(layer_type, name):
    if layer_type in BARS:
        return name in SHOWS_NOTHING and AREAS[name][0] == "view"
    return shows_nothing(layer_type, name)


def ink_inside_plot_area(raster, description):
    """The pixels inked inside the view's plot area, farther than AXIS_REACH
    from its edges."""
    h, w = raster.shape[:2]
    m = {k: int(round(description.get(f"margin_{k}", 0))) for k in ("left", "right", "top", "bottom")}
    inside = raster[m["top"] + AXIS_REACH:h - m["bottom"] - AXIS_REACH, m["left"] + AXIS_REACH:w - m["right"] - AXIS_REACH]
    return int((inside[..., 3] > 0).sum())

# Cases still open: (layer type, area) -> {kind of problem: why}.  Each must
# still go wrong as listed, so that a fix shows.
KNOWN_OPEN = {
}

CHILD = r"""
import asyncio, json, pathlib, sys
import numpy as np
sys.path.insert(0, sys.argv[1])
from test_layer_areas import area_plot, AREAS
from zelto_derad._internal import render_py, pick_py, brush_py, extent_py

layer_type, data_dir, out = sys.argv[2], pathlib.Path(sys.argv[3]), pathlib.Path(sys.argv[4])
CPU = {"render_backend": "Cpu", "compute_backend": "Cpu"}


def call(fn, *args, **kw):
    async def go():
        return await fn(*args, **kw)

    try:
        return asyncio.run(go()), None
    except BaseException as e:
        return None, f"{type(e).__name__}: {e}"


plain = area_plot(layer_type, data_dir, "plain")
for index, name in enumerate(json.loads(sys.argv[5])):
    if index < int(sys.argv[6]):
        continue
    (out / "started").write_text(str(index))
    description = area_plot(layer_type, data_dir, name, plain)
    w, h = description["width"], description["height"]
    result = {"errors": {}}
    raster, error = call(render_py, **description)
    if error is None:
        result["status"] = raster[-1]
        np.save(out / f"{index}.npy", np.frombuffer(raster[:-1], np.uint8).reshape(h, w, 4))
    else:
        result["errors"]["raster"] = error
    vector, error = call(render_py, **dict(description, format="Vector", **CPU))
    if error is None:
        result["svg_status"] = vector[-1]
        (out / f"{index}.svg").write_bytes(vector[:-1])
    else:
        result["errors"]["svg"] = error
    picks = []
    # A 2 x 2 grid over the output.
    for row in (h // 4, 3 * h // 4):
        for col in (w // 4, 3 * w // 4):
            answer, error = call(pick_py, col + 0.5, h - row - 0.5, **dict(description, **CPU))
            if error is not None:
                result["errors"]["pick"] = error
                break
            picks.append([col, row, len(answer["layer_results"])])
    result["picks"] = picks
    brush = {"screen_vertices": [{"x": 0, "y": 0}, {"x": w, "y": h}], "brush_units_mode_x": "Pixels",
             "brush_units_mode_y": "Pixels", "brush_mode": "Rect"}
    answer, error = call(brush_py, brush, **dict(description, **CPU))
    if error is not None:
        result["errors"]["brush"] = error
    answer, error = call(extent_py, **dict(description, **CPU))
    if error is not None:
        result["errors"]["extent"] = error
    (out / f"{index}.json").write_text(json.dumps(result))
"""


def area_plot(layer_type, data_dir, name, plain=None):
    """The layer type's table plot (test_camera_placement) in the area `name`
    (from `plain`, that plot, when given: its data is written once)."""
    description = plain if plain is not None else table_plot(layer_type, data_dir, "plain")
    where, margins = AREAS[name]
    if margins is None:
        return description
    side = description["width"]
    margins = {k: float(side if v == "S" else v) for k, v in margins.items()}
    layers = []
    for entry in description["plot_params"]["layers"]:
        params = dict(entry["layer_params"])
        if where == "bounds":
            params["bounds"] = margins
        else:
            params.pop("bounds", None)
        layers.append(dict(entry, layer_params=params))
    if where == "view":
        description = {k: v for k, v in description.items() if not k.startswith("margin_")}
        description.update(margins)
    return dict(description, plot_params={"layers": layers})


def run_areas(layer_type, names, data_dir, out):
    """The results of the layer type in the areas `names`: {index: result}, a
    case that ended its child recorded with the child's status."""
    results, start = {}, 0
    while start < len(names):
        done = run_child(["-c", CHILD, HERE, layer_type, data_dir, out, json.dumps(names), start])
        for index in range(start, len(names)):
            if (out / f"{index}.json").exists():
                results[index] = json.loads((out / f"{index}.json").read_text())
        if done.returncode == 0:
            break
        failed = int((out / "started").read_text())
        results[failed] = {"errors": {"process": f"the child ended with status {done.returncode}: "
                                                 f"{done.stderr[-2000:]}"}}
        start = failed + 1
    return results


def drawn_by_librsvg(svg_path):
    """librsvg's drawing of the SVG, or why it gave none: a viewer that fails
    or never ends on the document fails its case, not the suite (the bound
    leaves room for a machine far slower than any that runs the suite: a
    document of this size is drawn in well under a second)."""
    png = svg_path.with_suffix(".png")
    try:
        done = subprocess.run(["rsvg-convert", "-o", str(png), str(svg_path)], capture_output=True, timeout=120)
    except subprocess.TimeoutExpired:
        return None, "librsvg never ended"
    if done.returncode != 0:
        return None, f"librsvg failed with status {done.returncode}: {done.stderr[-300:]!r}"
    return read_png(png), None


def raster_differs(layer_type, raster, drawn):
    if layer_type in TEXT:
        # Away from the output's outermost pixels: a line along the output's
        # edge (an axis at a margin of 0) covers half of them, which a viewer
        # paints in part and the raster, which inks a pixel by its centre,
        # leaves blank on the left and top edges.
        inner = (slice(1, -1), slice(1, -1))
        return None if ink_agrees(raster[inner], drawn[inner]) else "ink placed elsewhere"
    bad = (differ_away_from_edges if layer_type in SLIVERS else mismatches)(raster, drawn)
    if "Bitmap" in layer_type or "Bitmask" in layer_type:
        # The count above looks only at pixels whose neighbours share their
        # colour, which an image whose every pixel differs from its
        # neighbours has none of: where either drawing inks, the other inks
        # too, within a pixel (librsvg smooths a magnified image whatever its
        # `image-rendering`, so colours are not compared there).  Marks
        # thinner than a pixel are covered in part by a viewer and by whole
        # pixels on the raster, so this holds for images only.
        bad += ink_alone(raster, drawn) + ink_alone(drawn, raster)
    return f"{bad} pixels differ" if bad else None


def ink_alone(raster, drawn):
    """The pixels `raster` inks, away from its edges, with no ink of `drawn`
    within a pixel of them."""
    ours, theirs = ink(raster), ink(drawn)
    near = np.zeros_like(theirs)
    for dy in (-1, 0, 1):
        for dx in (-1, 0, 1):
            near |= np.roll(theirs, (dy, dx), axis=(0, 1))
    alone = ours & ~near
    alone[:2, :] = alone[-2:, :] = alone[:, :2] = alone[:, -2:] = False
    return int(alone.sum())


def empty_document_bytes(description):
    """The size of the SVG of the description's output without layers."""
    async def go():
        return await _internal.render_py(**dict(description, plot_params={"layers": []}, format="Vector",
                                                render_backend="Cpu", compute_backend="Cpu"))

    return len(asyncio.run(go())) - 1


def case_problems(layer_type, name, result, out, index, description, plain_bytes, empty_bytes):
    """What is wrong in one case: {kind: what was seen}."""
    case = dict(result["errors"])
    if result.get("status", 0) != 0 or result.get("svg_status", 0) != 0:
        case["status"] = (result.get("status"), result.get("svg_status"))
    side = description["width"]
    nothing = shows_nothing(layer_type, name)
    svg_path, raster_path = out / f"{index}.svg", out / f"{index}.npy"
    if svg_path.exists():
        svg = svg_path.read_text()
        # What is written is bounded by the output: a few bytes per output
        # pixel beyond the plain drawing's own; for an area the output does
        # not show, nothing beyond the document's frame (a chart: no marks but
        # its axes').
        if len(svg) > plain_bytes + 64 * side * side:
            case["svg bytes"] = len(svg)
        elif nothing and layer_type not in COMPOSITES and len(svg) > empty_bytes:
            case["svg written"] = len(svg) - empty_bytes
        elif nothing and layer_type not in CHARTS and (marks := svg_marks(svg)):
            case["svg written"] = f"{marks} marks"
    if raster_path.exists():
        raster = np.load(raster_path)
        if nothing and layer_type in CHARTS:
            if inked := ink_inside_plot_area(raster, description):
                case["raster"] = f"{inked} pixels drawn inside the plot area besides the axes"
        elif nothing and (raster[..., 3] > 0).any():
            case["raster"] = "draws in an area the output does not show"
        if svg_path.exists() and layer_type not in RASTER_ONLY:
            drawn, failure = drawn_by_librsvg(svg_path)
            if failure is not None:
                case["librsvg"] = failure
            elif (wrong := raster_differs(layer_type, raster, drawn)) is not None:
                case["raster vs librsvg"] = wrong
    if picks_show_nothing(layer_type, name) and any(n for _, _, n in result.get("picks", [])):
        case["picks"] = "a pick answers in an area the output does not show"
    return case


@pytest.mark.skipif(shutil.which("rsvg-convert") is None, reason="no SVG renderer (rsvg-convert) installed")
@pytest.mark.parametrize("layer_type", sorted(_internal._layer_types))
def test_every_layer_type_in_every_area_on_every_road(layer_type, tmp_path):
    data_dir, out = tmp_path / "data", tmp_path / "out"
    data_dir.mkdir()
    out.mkdir()
    names = areas_of(layer_type)
    results = run_areas(layer_type, names, data_dir, out)
    plain = area_plot(layer_type, data_dir, "plain")
    plain_bytes, empty_bytes = (out / "0.svg").stat().st_size, empty_document_bytes(plain)
    problems = {}
    for index, name in enumerate(names):
        result = results.get(index, {"errors": {"process": "no result"}})
        if case := case_problems(layer_type, name, result, out, index, area_plot(layer_type, data_dir, name, plain),
                                 plain_bytes, empty_bytes):
            problems[name] = case
    # A case still open must go wrong as listed (its kinds of problem), so
    # that a fix shows: then its line goes.
    listed = {name: set(kinds) for (t, name), kinds in KNOWN_OPEN.items() if t == layer_type and name in names}
    unexpected = {name: case for name, case in problems.items() if set(case) != listed.get(name, set())}
    passing = sorted(set(listed) - set(problems))
    assert not unexpected and not passing, json.dumps({"unexpected": unexpected, "passing": passing}, indent=1,
                                                      default=str)


# ---- the image layers' far areas and an area taller than a viewport, in one child -----------------

IMAGE_CHILD = r"""
import asyncio, json, sys
from zelto_derad._internal import render_py

CPU = {"render_backend": "Cpu", "compute_backend": "Cpu"}


def go(**kw):
    async def f():
        return await render_py(**kw)

    return asyncio.run(f())


def image(bounds):
    return {"layer_type": "BitmapLayer", "layer_params": {
        "layer_id": "b", "shape": [1, 64, 64], "data": {"dtype": "Uint8", "values": [i % 256 for i in range(4096)]},
        "channel_settings": [{"window": [0, 255], "color": [0, 1, 0]}], "bounds": bounds}}


def rect(bounds):
    f32 = lambda v: {"dtype": "Float32", "values": [v]}  # noqa: E731
    return {"layer_type": "RectLayer", "layer_params": {
        "layer_id": "r", "position_x0": f32(0), "position_y0": f32(0), "position_x1": f32(0.5),
        "position_y1": f32(0.5), "bounds": bounds, "fill_color": {"color_mode": "UniformRgb", "color_params": [255, 0, 0]}}}


for case in json.loads(sys.argv[1]):
    print(case["name"], flush=True)
    layer = (image if case["layer"] == "image" else rect)(case["bounds"])
    kw = dict(width=case["size"], height=case["size"], plot_type="LayeredPlot", plot_params={"layers": [layer]},
              aspect_ratio_mode="Ignore")
    vector = go(**kw, format="Vector", **CPU)
    raster = go(**kw)
    case.update(svg=vector[:-1].decode(), svg_status=vector[-1], status=raster[-1],
                inked=sum(1 for a in raster[3:-1:4] if a))
    print(json.dumps(case), flush=True)
"""


def test_image_layers_far_away_write_nothing_and_a_taller_area_draws_its_part():
    cases = [{"name": f"image at {v:g}", "layer": "image", "size": 48,
              "bounds": {"margin_left": v, "margin_bottom": v}} for v in (5e3, 1e6, 1e10, 1e15, 1e20, 1e38)]
    cases += [{"name": "image beside the output", "layer": "image", "size": 48,
               "bounds": {"margin_left": 1e3, "margin_right": -1e3}}]
    # A rectangle over the lower-left quarter of its area, the area reaching
    # far above the output: the output shows its left half.
    cases += [{"name": f"rect, area top {t:g}", "layer": "rect", "size": 64, "bounds": {"margin_top": t}}
              for t in (-5000, -8150, -1e5)]
    done = run_child(["-c", IMAGE_CHILD, json.dumps(cases)])
    assert done.returncode == 0, (done.stdout[-500:], done.stderr[-3000:])
    results = [json.loads(line) for line in done.stdout.splitlines() if line.startswith("{")]
    assert [r["name"] for r in results] == [c["name"] for c in cases]
    for r in results:
        assert r["status"] == r["svg_status"] == 0, r["name"]
        if r["layer"] == "image":
            # Nothing drawn, nothing written but the document's frame.
            assert r["inked"] == 0, r["name"]
            assert "<image" not in r["svg"] and len(r["svg"]) < 1000, (r["name"], len(r["svg"]))
        else:
            assert r["inked"] == 32 * 64, r["name"]
            assert r["svg"].count("<rect fill") == 1, r["name"]


# ---- an image in an area 2^32 pixels wide -----------------------------------------------------------

def wide_image(shift):
    """A 64 x 64 image in pixel units moved `shift` pixels right, in an area
    beginning 2^32 pixels left of a 48 x 48 output."""
    values = {"dtype": "Uint8", "values": [(i * 7) % 256 for i in range(4096)]}
    params = {"layer_id": "b", "shape": [1, 64, 64], "data": values, "data_unit_mode_x": "Pixels",
              "data_unit_mode_y": "Pixels", "model_matrix": [1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, shift, 0, 0, 1],
              "bounds": {"margin_left": -2.0 ** 32}}
    params["channel_settings"] = [{"window": [0, 255], "color": [0, 1, 0]}]
    return dict(width=48, height=48, plot_type="LayeredPlot", aspect_ratio_mode="Ignore",
                plot_params={"layers": [{"layer_type": "BitmapLayer", "layer_params": params}]})


@pytest.mark.skipif(shutil.which("rsvg-convert") is None, reason="no SVG renderer (rsvg-convert) installed")
def test_an_image_in_an_area_2_32_pixels_wide_draws_the_part_the_output_shows(tmp_path):
    # The area meets the output by its edges in f64 on every road, though
    # its f32 width rounds the output's 48 pixels away: the image moved
    # 2^32 pixels right covers the output, one 2^24 pixels short of that
    # lies wholly left of it.
    for shift, inked in ((2 ** 32, 48 * 48), (2 ** 32 - 2 ** 24, 0)):
        description = wide_image(shift)
        raster = np.frombuffer(_internal_call(description)[:-1], np.uint8).reshape(48, 48, 4)
        svg = _internal_call(dict(description, format="Vector", render_backend="Cpu", compute_backend="Cpu"))
        path = tmp_path / f"{shift}.svg"
        path.write_bytes(svg[:-1])
        drawn, failure = drawn_by_librsvg(path)
        assert failure is None, failure
        assert int((raster[..., 3] > 0).sum()) == inked, shift
        assert np.array_equal(raster, drawn), (shift, int((raster != drawn).any(axis=2).sum()))
        # What the SVG writes stays near the output.
        assert len(svg) < 64 * 48 * 48, len(svg)


def _internal_call(description):
    async def go():
        return await _internal.render_py(**description)

    out = asyncio.run(go())
    assert out[-1] == 0
    return out
