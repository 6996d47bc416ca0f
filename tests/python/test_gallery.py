"""The gallery of `make demo`: every entry renders on both roads with every
layer of its plot complete, its SVG is well-formed XML, and where an SVG
renderer is installed the raster and the rasterised SVG agree."""

import pathlib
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


def test_every_layer_type_has_an_entry():
    assert REGISTERED <= set(gallery.ENTRIES)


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
    for name in ("BitmapLayer", "BitmaskLayer", "OmeZarrBitmapLayer", "OmeZarrBitmaskLayer",
                 "OmeZarrBitmapMultiscaleLayer", "OmeZarrBitmaskMultiscaleLayer"):
        sizes = image_sizes(gallery.ENTRIES[name][1](tmp_path), tmp_path)
        assert sizes and all(h >= 512 and w >= 512 for h, w in sizes), (name, sizes)
