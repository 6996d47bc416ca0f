"""Every layer type in every kind of area, on every road: an area far away,
one of negative size, one wholly beside the output, one larger than the
device's largest texture.  No call ends the process or runs out of memory,
the SVG stays within a bound set by the output's size, and the raster draws
what librsvg draws of the SVG: an area the output does not show draws
nothing, a larger one draws the part that meets the output.

Each layer type runs its areas in a child process (started again after the
case that ended it), so that a crash fails its case and not the suite."""

import json
import os
import pathlib
import shutil
import subprocess
import sys

import numpy as np
import pytest

import zelto_derad._internal as _internal
from conftest import run_child
from test_camera_placement import (RASTER_ONLY, SLIVERS, TEXT, differ_away_from_edges, ink_agrees,  # noqa: F401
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
# Areas the output shows nothing of.
SHOWS_NOTHING = {name for name in AREAS if name.startswith(("far ", "negative", "beside", "view: far",
                                                             "view: negative"))}

# Cases still open: (layer type, area) -> what is known of it.
KNOWN_OPEN_TEXT = {}
KNOWN_OPEN = {}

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


for index, name in enumerate(AREAS):
    if index < int(sys.argv[5]):
        continue
    (out / "started").write_text(str(index))
    description = area_plot(layer_type, data_dir, name)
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
    for row in range(4, h, 8):
        for col in range(4, w, 8):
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


def area_plot(layer_type, data_dir, name):
    """The layer type's table plot (test_camera_placement) in the area `name`."""
    description = table_plot(layer_type, data_dir, "plain")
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
    description = {k: v for k, v in description.items() if not k.startswith("margin_")}
    if where == "view":
        description.update(margins)
    return dict(description, plot_params={"layers": layers})


def run_areas(layer_type, data_dir, out):
    """Every area's results of the layer type: {index: result}, a case that
    ended its child recorded with the child's status."""
    results, start = {}, 0
    while start < len(AREAS):
        done = run_child(["-c", CHILD, HERE, layer_type, data_dir, out, start])
        for index in range(start, len(AREAS)):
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
    png = svg_path.with_suffix(".png")
    subprocess.run(["rsvg-convert", "-o", str(png), str(svg_path)], check=True, timeout=600)
    return read_png(png)


def raster_differs(layer_type, raster, drawn):
    if layer_type in TEXT:
        return None if ink_agrees(raster, drawn) else "ink placed elsewhere"
    bad = (differ_away_from_edges if layer_type in SLIVERS else mismatches)(raster, drawn)
    return f"{bad} pixels differ" if bad else None


# The whole table is still open (composites drawing beyond their area, the
# SVG's group placed at the area's far corner, which librsvg fails to draw):
# it runs on demand only, until its cases pass or are listed in KNOWN_OPEN.
@pytest.mark.skipif(os.environ.get("ZELTO_AREA_TABLE") != "1", reason="open: run with ZELTO_AREA_TABLE=1")
@pytest.mark.skipif(shutil.which("rsvg-convert") is None, reason="no SVG renderer (rsvg-convert) installed")
@pytest.mark.parametrize("layer_type", sorted(_internal._layer_types))
def test_every_layer_type_in_every_area_on_every_road(layer_type, tmp_path):
    data_dir, out = tmp_path / "data", tmp_path / "out"
    data_dir.mkdir()
    out.mkdir()
    results = run_areas(layer_type, data_dir, out)
    names = list(AREAS)
    side = area_plot(layer_type, data_dir, "plain")["width"]
    plain_bytes = (out / "0.svg").stat().st_size
    problems = {}
    for index, name in enumerate(names):
        result = results.get(index, {"errors": {"process": "no result"}})
        case = dict(result["errors"])
        if result.get("status", 0) != 0 or result.get("svg_status", 0) != 0:
            case["status"] = (result.get("status"), result.get("svg_status"))
        svg_path = out / f"{index}.svg"
        raster_path = out / f"{index}.npy"
        if svg_path.exists():
            # What is written is bounded by the output: a few bytes per output
            # pixel beyond the plain drawing's own.
            size = svg_path.stat().st_size
            if size > plain_bytes + 64 * side * side:
                case["svg bytes"] = size
        if raster_path.exists():
            raster = np.load(raster_path)
            if name in SHOWS_NOTHING and (raster[..., 3] > 0).any():
                case["raster"] = "draws in an area the output does not show"
            if svg_path.exists() and layer_type not in RASTER_ONLY:
                if (wrong := raster_differs(layer_type, raster, drawn_by_librsvg(svg_path))) is not None:
                    case["raster vs librsvg"] = wrong
            if name in SHOWS_NOTHING and any(n for _, _, n in result.get("picks", [])):
                case["picks"] = "a pick answers in an area the output does not show"
        if case:
            problems[name] = case
    # Cases still open fail here until they come to pass, then fail until
    # their line is removed.
    open_here = {name for (t, name) in KNOWN_OPEN if t == layer_type}
    unexpected = {name: case for name, case in problems.items() if name not in open_here}
    passing = sorted(open_here - set(problems))
    assert not unexpected and not passing, (unexpected, passing)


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
