"""The gallery of `make demo`: every entry renders on both roads with every
layer of its plot complete, its SVG is well-formed XML, where an SVG
renderer is installed the raster and the rasterised SVG agree, nothing is
drawn twice or cut at the output's edges, and its lines are printed as each
entry is written."""

import collections
import io
import pathlib
import re
import shutil
import subprocess
import sys
import xml.etree.ElementTree as ET

import numpy as np
import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "examples"))

import gallery  # noqa: E402

REGISTERED = {
    "PointLayer", "Point3dLayer", "LineLayer", "RectLayer", "TextLayer", "BitmapLayer", "BitmaskLayer",
    "CurveLayer", "PolygonLayer", "BarPlotLayer", "AxisBandLayer", "AxisLinearLayer", "HistogramLayer",
    "PrecomputedHistogramLayer", "LegendColormapQuantitativeLayer", "LegendPointSizeQuantitativeLayer",
    "ZarrPointLayer", "ZarrPoint3dLayer", "ZarrBarPlotLayer", "ZarrHistogramLayer", "OmeZarrBitmapLayer",
    "OmeZarrBitmaskLayer",
    "OmeZarrBitmapMultiscaleLayer", "OmeZarrBitmaskMultiscaleLayer", "AdataZarrDotPlotLayer",
}


# 3-D points draw on the raster road only; their SVG holds no marks.
RASTER_ONLY = {"Point3dLayer", "ZarrPoint3dLayer"}

# Entries whose image fills the output: marks may touch its edges.
IMAGES = ("BitmapLayer", "BitmaskLayer", "OmeZarrBitmapLayer", "OmeZarrBitmaskLayer",
          "OmeZarrBitmapMultiscaleLayer", "OmeZarrBitmaskMultiscaleLayer")


def test_every_layer_type_has_an_entry():
    assert REGISTERED <= set(gallery.ENTRIES)


def test_every_plot_description_file_has_an_entry():
    # `make demo` writes the pictures of the gallery's entries only, and shows
    # each of them on the index page.
    files = {path.stem for path in (ROOT / "examples").glob("*.json")}
    assert files and files <= set(gallery.ENTRIES)


@pytest.fixture(scope="module")
def built(tmp_path_factory):
    out = tmp_path_factory.mktemp("gallery")
    return out, gallery.build(out)


def read_png(path):
    from PIL import Image

    with Image.open(path) as image:
        return np.asarray(image.convert("RGBA"))


def test_entries_render_complete_with_well_formed_svg(built):
    out, results = built
    assert [name for name, *_ in results] == list(gallery.ENTRIES)
    for name, title, raster_status, vector_status in results:
        assert (raster_status, vector_status) == (0, 0), name
        ET.parse(out / f"{name}.svg")
        assert (out / f"{name}.png").stat().st_size > 0
    page = (out / "index.html").read_text()
    assert all(f'src="{name}.svg"' in page for name in gallery.ENTRIES)


def on_white(rgba):
    a = rgba[:, :, 3:4].astype(np.float64) / 255.0
    return rgba[:, :, :3].astype(np.float64) * a + 255.0 * (1.0 - a)


@pytest.mark.skipif(shutil.which("rsvg-convert") is None, reason="no SVG renderer installed")
def test_raster_agrees_with_the_svg_rasterised_by_librsvg(built, tmp_path):
    # Anti-aliasing, text hinting and the embedded images' resampling differ
    # between the two renderers: the share of pixels that differ by more than
    # a small tolerance is reported, and must stay well below a gross mismatch.
    out, results = built
    shares = {}
    for name, *_ in results:
        if name in RASTER_ONLY:
            continue
        png = tmp_path / f"{name}.png"
        subprocess.run(["rsvg-convert", "-o", str(png), str(out / f"{name}.svg")], check=True)
        ours, theirs = on_white(read_png(out / f"{name}.png")), on_white(read_png(png))
        assert ours.shape == theirs.shape, name
        shares[name] = float((np.abs(ours - theirs).max(axis=2) > 48).mean())
    print("share of differing pixels:", {k: round(v, 4) for k, v in shares.items()})
    assert all(v < 0.1 for v in shares.values()), shares


def test_3d_entries_say_on_the_page_that_they_draw_on_the_raster_road_only(built):
    out, _ = built
    page = (out / "index.html").read_text()
    for name in gallery.ENTRIES:
        section = page[page.index(f'<section id="{name}">'):]
        section = section[:section.index("</section>")]
        assert (gallery.RASTER_ONLY_NOTE in section) == (name in RASTER_ONLY), name


def image_sizes(description, data_dir):
    """(rows, columns) of every image that a description draws."""
    import zarr

    sizes = []
    for entry in description["plot_params"]["layers"]:
        params = entry["layer_params"]
        if entry["layer_type"] in ("BitmapLayer", "BitmaskLayer"):
            sizes.append(tuple(params["shape"][1:]))
        elif entry["layer_type"] in ("OmeZarrBitmapLayer", "OmeZarrBitmaskLayer"):
            sizes.append(tuple(params["array_shape"][1:]))
        elif "Multiscale" in entry["layer_type"]:
            level = zarr.open_group(str(data_dir / f"{params['store_name']}.zarr"), mode="r")["0"]
            sizes.append(tuple(level.shape[-2:]))
    return sizes


def test_image_entries_draw_images_of_at_least_512_by_512(tmp_path):
    for name in IMAGES:
        sizes = image_sizes(gallery.ENTRIES[name][1](tmp_path), tmp_path)
        assert sizes and all(h >= 512 and w >= 512 for h, w in sizes), (name, sizes)


def test_no_text_is_drawn_twice(built):
    # A layer that builds its own axes, given two more, labels every tick twice
    # at the same place.
    out, results = built
    doubled = {}
    for name, *_ in results:
        texts = collections.Counter(re.findall(r"<text\b[^>]*>[^<]*</text>", (out / f"{name}.svg").read_text()))
        doubled[name] = sum(n > 1 for n in texts.values())
    assert {k: v for k, v in doubled.items() if v} == {}


def test_nothing_is_cut_at_the_output_edges(built):
    # A label (a band name below a bar plot, a legend's end label) that runs
    # past the output leaves its ink in the outermost row or column.
    out, results = built
    touching = {}
    for name, *_ in results:
        if name in IMAGES:
            continue
        ink = read_png(out / f"{name}.png")[:, :, 3] > 0
        edges = {"top": ink[0], "bottom": ink[-1], "left": ink[:, 0], "right": ink[:, -1]}
        touching[name] = sorted(edge for edge, row in edges.items() if row.any())
    assert {k: v for k, v in touching.items() if v} == {}


def test_horizontal_and_vertical_svg_texts_have_room_inside_the_output(built):
    # An SVG viewer sets the texts in a face of its own: a label is given the
    # room of a wide sans-serif face, 0.6 em a character, along its direction.
    out, results = built
    cut = {}
    for name, *_ in results:
        doc = ET.parse(out / f"{name}.svg").getroot()
        width, height = float(doc.get("width")), float(doc.get("height"))
        for text in doc.iter("{http://www.w3.org/2000/svg}text"):
            angle = re.match(r"rotate\(([-0-9.e]+)", text.get("transform", "rotate(0"))
            angle = float(angle.group(1)) % 360 if angle else 0.0
            if angle not in (0.0, 90.0):
                continue
            length = 0.6 * float(text.get("font-size", 12)) * len(text.text or "")
            start = {"start": 0.0, "middle": -length / 2, "end": -length}[text.get("text-anchor", "start")]
            at, size = (float(text.get("x")), width) if angle == 0.0 else (float(text.get("y")), height)
            if at + start < 0 or at + start + length > size:
                cut.setdefault(name, []).append(text.text)
    assert cut == {}


def test_points_of_the_description_files_are_not_cut_at_the_plot_area(built):
    # The plot area clips its points: one drawn whole leaves no ink in the
    # area's outermost rows and columns.
    out, _ = built
    for name in ("scatter_quantitative", "scatter_categorical"):
        d = gallery.ENTRIES[name][1](out / "data")
        left, top = d["margin_left"], d["margin_top"]
        right, bottom = d["width"] - d["margin_right"] - 1, d["height"] - d["margin_bottom"] - 1
        ink = read_png(out / f"{name}.png")[:, :, 3] > 0
        edges = [ink[top, left:right + 1], ink[bottom, left:right + 1], ink[top:bottom + 1, left],
                 ink[top:bottom + 1, right]]
        assert not any(edge.any() for edge in edges), name


def test_the_category_legend_shows_each_category_in_the_colour_of_its_points(built):
    out, _ = built
    description = gallery.ENTRIES["CategoricalLegend"][1](out / "data")
    layers = {entry["layer_params"].get("layer_id"): entry["layer_params"]
              for entry in description["plot_params"]["layers"]}
    swatches, labels = layers["legend_swatches"], layers["legend_labels"]
    assert swatches["fill_color"]["color_params"]["colormap"] == layers["cells"]["fill_color"]["color_params"][
        "colormap"]
    assert swatches["fill_color"]["color_params"]["codes"]["values"] == list(range(len(labels["text_vec"])))
    doc = (out / "CategoricalLegend.svg").read_text()
    for name in labels["text_vec"]:
        assert f">{name}<" in doc, name


def test_lines_reach_a_pipe_as_each_entry_is_written(tmp_path, monkeypatch):
    # Through a pipe the standard output is block-buffered: a line that is not
    # flushed reaches it only when the whole gallery is done.
    pipe = io.BytesIO()
    monkeypatch.setattr(sys, "stdout", io.TextIOWrapper(pipe, encoding="utf-8", line_buffering=False))
    seen = []

    def render(description):
        seen.append(pipe.getvalue().decode())
        return b"\0" * (description["width"] * description["height"] * 4) + b"\0", b"<svg/>\0"

    monkeypatch.setattr(gallery, "render", render)
    monkeypatch.setattr(gallery, "ENTRIES", {k: gallery.ENTRIES[k] for k in ("TextLayer", "CurveLayer")})
    assert gallery.main([None, str(tmp_path)]) == 0
    assert seen[0] == "" and seen[1].startswith("wrote TextLayer.png and TextLayer.svg")


def test_texts_that_ask_for_a_face_name_its_family(tmp_path):
    # Without a family the raster draws a bold or slanted text in the default
    # face while the SVG names the weight and style: both roads draw alike
    # only when the family is given.
    plain = {"font_weight": "Normal", "font_style": "Normal"}
    asking = {}
    for name, (_, make) in gallery.ENTRIES.items():
        if name in IMAGES:
            continue
        for entry in make(tmp_path)["plot_params"]["layers"]:
            params = entry["layer_params"]
            if entry["layer_type"] == "TextLayer" and any(params.get(k, v) != v for k, v in plain.items()):
                asking[(name, params["layer_id"])] = params.get("font_family")
    assert ("CategoricalLegend", "legend_title") in asking
    assert all(asking.values()), asking
