"""A size in data units is a length on the screen that a turn keeps: every
layer type with a size in `Data` units (a point's radius and outline, a
line's, a rectangle's, a curve's and a polygon's stroke, a mask's outline)
draws it as large under a camera or a model matrix turned by any multiple of
15 degrees as unturned, on the raster and in the SVG.

Each layer type has a 64-pixel cell of its own (its `bounds`) with its mark
at the cell's centre, the point every turn keeps in place: one call draws
every type under one camera turn, and one draws every type under every model
turn, a row of cells per turn."""

import math
import pathlib
import sys
import xml.etree.ElementTree as ET

import numpy as np
import pytest

from conftest import raster, svg
from test_bitmap_layer import pixels

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "examples"))

import gallery  # noqa: E402

CELL = 64
TURNS = list(range(0, 360, 15))
SVG_NS = "{http://www.w3.org/2000/svg}"


def f32(*values):
    return {"dtype": "Float32", "values": [float(v) for v in values]}


def rgb(r, g, b):
    return {"color_mode": "UniformRgb", "color_params": [r, g, b]}


def uniform(v):
    return {"size_mode": "UniformSize", "size_params": v}


def turn(degrees, about=0.5):
    """A 4 x 4 turn by `degrees` about the point (about, about), as a numpy
    array."""
    a = math.radians(degrees)
    m = np.eye(4)
    m[:2, :2] = [[math.cos(a), -math.sin(a)], [math.sin(a), math.cos(a)]]
    m[:2, 3] = np.array([about, about]) - m[:2, :2] @ np.array([about, about])
    return m


def column_major(m):
    return [float(v) for v in np.asarray(m, float).T.ravel()]


# An 8 x 8 mask whose label 1 covers the middle 4 x 4 texels, a texel an
# eighth of the cell (data units are the cell's side).
MASK = np.zeros((8, 8), np.uint8)
MASK[2:6, 2:6] = 1
TEXEL = np.diag([1 / 8, 1 / 8, 1, 1])
OUTLINE = {"filled": False, "stroked": True, "stroke_color": rgb(255, 255, 255), "stroke_width": uniform(0.125)}
E = 1e-3


def marks(store):
    """(id, layer type, parameters, own model matrix) of every layer type with
    a size in data units, each with its mark at data point (0.5, 0.5)."""
    data_width = {"stroke_width_unit_mode": "Data"}
    return [
        ("point radius", "PointLayer", dict(position_x=f32(0.5), position_y=f32(0.5), point_radius=uniform(0.125),
                                            point_radius_unit_mode_x="Data", point_radius_unit_mode_y="Data",
                                            fill_color=rgb(255, 255, 255)), None),
        # A fill of 12 px inside an outline of 0.0625 data units (4 px).
        ("point outline", "PointLayer", dict(position_x=f32(0.5), position_y=f32(0.5), point_radius=uniform(12),
                                             fill_color=rgb(0, 0, 255), stroke_color=rgb(255, 0, 0),
                                             stroke_width=uniform(0.0625), **data_width), None),
        ("zarr point radius", "ZarrPointLayer", dict(store_name=store, x_key="x", y_key="y", color_key="c",
                                                     point_radius=0.125, point_opacity=1.0,
                                                     point_radius_unit_mode_x="Data",
                                                     point_radius_unit_mode_y="Data"), None),
        ("line", "LineLayer", dict(source_position_x=f32(0.3), source_position_y=f32(0.5),
                                   target_position_x=f32(0.7), target_position_y=f32(0.5),
                                   stroke_width=uniform(0.125), stroke_color=rgb(255, 255, 255), **data_width), None),
        # A rectangle far narrower than its stroke: the stroke's square alone.
        ("rect", "RectLayer", dict(position_x0=f32(0.5 - 2 * E), position_y0=f32(0.5 - E),
                                   position_x1=f32(0.5 + 2 * E), position_y1=f32(0.5 + E),
                                   fill_color=rgb(255, 255, 255), stroke_color=rgb(255, 255, 255),
                                   stroke_width=uniform(0.125), **data_width), None),
        ("curve", "CurveLayer", dict(commands=[["move_to", 0.3, 0.5], ["line_to", 0.7, 0.5]],
                                     stroke_color=rgb(255, 255, 255), stroke_width=uniform(0.125), **data_width),
         None),
        ("polygon", "PolygonLayer", dict(polygons=f32(0.3, 0.3, 0.7, 0.3, 0.7, 0.7, 0.3, 0.7),
                                         polygon_offsets={"dtype": "Uint32", "values": [0, 4]},
                                         stroke_color=rgb(255, 255, 255), stroke_width=uniform(0.0625),
                                         **data_width), None),
        ("mask", "BitmaskLayer", dict(shape=[1, 8, 8], data={"dtype": "Uint8", "values": MASK.ravel().tolist()},
                                      channel_settings=[OUTLINE], **data_width), TEXEL),
        ("zarr mask", "OmeZarrBitmaskLayer", dict(store_name=store + "_labels", array_path="0",
                                                  array_shape=[1, 8, 8], array_dimension_order="CYX",
                                                  channel_settings=[{"c_index": 0, **OUTLINE}], **data_width),
         TEXEL),
    ]


@pytest.fixture(scope="module")
def stores(tmp_path_factory):
    data_dir = tmp_path_factory.mktemp("turned_sizes")
    name = "turned_sizes"
    gallery.write_columns(gallery.zarr_store(data_dir, name),
                          {"x": np.float32([0.5]), "y": np.float32([0.5]), "c": np.int64([0])})
    labels = gallery.write_ome_image(data_dir, name + "_labels", MASK[None].astype(np.uint32))
    return name, {**gallery.store_entry(name), **gallery.store_entry(labels)}


def description(store, stores, rows, camera_turn=0):
    """Every mark in a row of cells per model turn in `rows`, under the
    camera turned by `camera_turn`."""
    layers = []
    kinds = marks(store)
    width, height = CELL * len(kinds), CELL * len(rows)
    for r, model_turn in enumerate(rows):
        for c, (mark, kind, params, own) in enumerate(kinds):
            model = turn(model_turn) @ (np.eye(4) if own is None else own)
            bounds = {"margin_left": c * CELL, "margin_right": width - (c + 1) * CELL,
                      "margin_top": r * CELL, "margin_bottom": height - (r + 1) * CELL}
            layers.append({"layer_type": kind, "layer_params": dict(
                params, layer_id=f"{mark} {r}", bounds=bounds, model_matrix=column_major(model))})
    return dict(layers=layers, width=width, height=height, stores=stores, aspect_ratio_mode="Contain",
                camera_view=column_major(turn(camera_turn, about=0.0)))


def render(kw, road):
    kw = dict(kw)
    layers = kw.pop("layers")
    return road(*layers, **kw)


# ---- what each road draws ---------------------------------------------------------------------------


def svg_sizes(text, row_count, kinds):
    """Per cell (row, mark): the sizes its SVG writes (radii and stroke
    widths; for a mask, the texels of its outline image).  The layers' groups
    follow one another in the layers' order."""
    (plot_group,) = [g for g in ET.fromstring(text).iter(SVG_NS + "g") if g.get("width") is not None]
    groups = [g for g in plot_group if g.tag == SVG_NS + "g"]
    assert len(groups) == row_count * len(kinds)
    out = {}
    for i, g in enumerate(groups):
        sizes = []
        for e in g.iter():
            for key in ("r", "stroke-width"):
                if e.get(key) is not None:
                    sizes.append((e.tag, key, float(e.get(key))))
            if e.tag == SVG_NS + "image":
                sizes.append((e.tag, "outline texels", float((pixels(e.attrib)[..., 3] > 0).sum())))
        out[divmod(i, len(kinds))[0], kinds[i % len(kinds)]] = sorted(sizes)
    return out


def raster_sizes(rgba, row_count, kinds):
    """Per cell (row, mark): the size the raster draws, in pixels: the side
    of a square or the radius of a disc of the ink's area, the outline of a
    point as what its fill leaves of a 12-px disc, a stroke's width from its
    ink over the length it runs."""
    out = {}
    for r in range(row_count):
        for c, mark in enumerate(kinds):
            cell = rgba[r * CELL:(r + 1) * CELL, c * CELL:(c + 1) * CELL].astype(float)
            area = cell[..., 3].sum() / 255
            if mark == "point outline":
                fill = ((cell[..., 2] > cell[..., 0]) & (cell[..., 3] > 128)).sum()
                out[(r, mark)] = 12 - math.sqrt(fill / math.pi)
            elif mark in ("point radius", "zarr point radius"):
                out[(r, mark)] = math.sqrt(area / math.pi)
            elif mark == "rect":
                out[(r, mark)] = math.sqrt(area)
            else:
                out[(r, mark)] = area
    return out


def near(got, want, rel):
    if isinstance(want, list):
        return [k[:2] for k in got] == [k[:2] for k in want] and all(
            g[2] == pytest.approx(w[2], rel=rel, abs=1e-6) for g, w in zip(got, want))
    return got == pytest.approx(want, rel=rel)


# Rasters drawn under turns agree with the unturned one to this share: pixel
# centres fall elsewhere on a turned mark (and a turned mask is resampled).
# The polygon's outline is drawn in whole pixels: turned by 45 degrees its
# square covers some 13 % fewer pixel centres than unturned.  (A width
# measured as the y part of the image of (w, w) would be 41 % wider there,
# and nothing at 135 degrees.)
RASTER_SHARE = {"point radius": 0.03, "zarr point radius": 0.03, "point outline": 0.1, "line": 0.05,
                "rect": 0.07, "curve": 0.06, "polygon": 0.15, "mask": 0.05, "zarr mask": 0.05}


def test_sizes_in_data_units_keep_their_length_under_every_turn(stores):
    store, entries = stores
    kinds = [m[0] for m in marks(store)]
    wrong = []

    # Model matrices turned, a row per turn, in one call per road.
    kw = description(store, entries, TURNS)
    drawn = raster_sizes(render(kw, raster), len(TURNS), kinds)
    written = svg_sizes(render(kw, svg), len(TURNS), kinds)
    for r, degrees in enumerate(TURNS):
        for mark in kinds:
            if not near(written[(r, mark)], written[(0, mark)], 1e-5):
                wrong.append(("svg", "model", degrees, mark, written[(r, mark)], written[(0, mark)]))
            if not near(drawn[(r, mark)], drawn[(0, mark)], RASTER_SHARE[mark]):
                wrong.append(("raster", "model", degrees, mark, drawn[(r, mark)], drawn[(0, mark)]))

    # The camera turned, one call per turn and road, against the unturned
    # model's row above.
    for degrees in TURNS[1:]:
        kw = description(store, entries, [0], camera_turn=degrees)
        turned_drawn = raster_sizes(render(kw, raster), 1, kinds)
        turned_written = svg_sizes(render(kw, svg), 1, kinds)
        for mark in kinds:
            if not near(turned_written[(0, mark)], written[(0, mark)], 1e-5):
                wrong.append(("svg", "camera", degrees, mark, turned_written[(0, mark)], written[(0, mark)]))
            if not near(turned_drawn[(0, mark)], drawn[(0, mark)], RASTER_SHARE[mark]):
                wrong.append(("raster", "camera", degrees, mark, turned_drawn[(0, mark)], drawn[(0, mark)]))
    assert not wrong, wrong
    # The sizes themselves: 8 px for a radius and a stroke of 0.125 data
    # units, 4 px for an outline of 0.0625, on a 64-pixel cell.
    for mark, key, px in [("point radius", "r", 8.0), ("zarr point radius", "r", 8.0), ("line", "stroke-width", 8.0),
                          ("rect", "stroke-width", 8.0), ("curve", "stroke-width", 8.0),
                          ("polygon", "stroke-width", 4.0), ("point outline", "stroke-width", 4.0)]:
        assert [v for _, k, v in written[(0, mark)] if k == key] == [pytest.approx(px, rel=1e-5)], mark
    assert drawn[(0, "point radius")] == pytest.approx(8, rel=0.05)
    assert drawn[(0, "rect")] == pytest.approx(8, abs=0.6)
