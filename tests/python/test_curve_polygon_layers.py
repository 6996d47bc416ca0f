"""The curve and polygon layers through the module's entry functions:
construction checks, SVG output, raster output, picks."""

import math
import re
import shutil
import subprocess

import numpy as np

import pytest
from conftest import PX, WorkFailed, camera, f32, failure, pick, raster, svg, u32
from test_camera_placement import CASES, SIZE, View, camera_of


TRIANGLE = [{"type": "move_to", "x": 0, "y": 0}, ["line_to", 1, 0], ["line_to", 0, 1], {"type": "close"}]


def curve(**params):
    return {"layer_type": "CurveLayer", "layer_params": params}


def polygons(coords, offsets, **params):
    return {"layer_type": "PolygonLayer",
            "layer_params": dict(polygons=f32(*coords), polygon_offsets=u32(*offsets), **params)}


def test_curve_svg_fill_before_outline():
    text = svg(curve(layer_id="c", commands=TRIANGLE, subdivisions=1, filled=True, **PX,
                     fill_color={"color_mode": "UniformRgb", "color_params": [10, 20, 30]}))
    # The two groups share one clip rectangle, named after the first.
    assert 'id="c_filled_clip_path"' in text
    assert text.index('fill="rgb(10, 20, 30)"') < text.index('stroke="rgb(0, 0, 0)"')
    paths = re.findall(r'<path [^>]*d="([^"]*)"', text)
    assert paths == ["M 0 100 L 1 100 L 0 99 L 0 100"] * 2
    assert 'fill="rgb(10, 20, 30)"' in text
    assert 'stroke-linecap="round"' in text


def test_curve_defaults_and_errors():
    text = svg(curve(commands=[["move_to", 0, 0], ["line_to", 1, 1]]))
    assert "_stroked_clip_path" in text and "_filled" not in text
    assert failure(curve(stroke_width_unit_mode="Data", data_unit_mode_y="Pixels", stroked=False)).endswith(
        "stroke_width_unit_mode cannot be 'data' when data_unit_mode is 'pixels' or 'normalized'")
    assert "ColorMode r_values has length 2 but layer has 1 elements" in failure(curve(
        stroke_color={"color_mode": "InstancedRgb",
                      "color_params": {"r_values": f32(1, 2), "g_values": f32(1), "b_values": f32(1)}}))
    assert "unknown variant `lineto`" in failure(curve(commands=[{"type": "lineto"}]))


def test_curve_picks_fill_then_nearest_segment():
    layer = curve(layer_id="c", commands=TRIANGLE, subdivisions=1, filled=True)
    # Data (0.2, 0.2) on a square plot without camera: pixels (20, 20).
    assert pick(20, 20, layer) == [("c_filled", {"subpath_index": "0"})]
    assert pick(90, 90, layer) == [("c_stroked", {"subpath_index": "0", "segment_index": "1"})]
    assert pick(20, 20, curve(commands=TRIANGLE, data_unit_mode_x="Pixels")) == []


def test_polygon_svg_and_picks():
    coords = [10, 20, 30, 20, 30, 40, 0, 0, 50, 0, 50, 50, 0, 50]
    layer = polygons(coords, [0, 3, 7], layer_id="p", filled=True, **PX)
    text = svg(layer)
    assert "M 10 80 L 30 80 L 30 60 Z" in text
    assert len(re.findall(r"<path ", text)) == 4
    data = polygons(coords, [0, 3, 7], layer_id="p", filled=True,
                    model_matrix=[0.01, 0, 0, 0, 0, 0.01, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1])
    # Pixel (25, 25) is data (0.25, 0.25): inside both polygons, the later wins.
    assert pick(25, 25, data) == [("p_filled", {"index": "1"})]
    filtered = polygons(coords, [0, 3, 7], layer_id="p", filled=True,
                        model_matrix=[0.01, 0, 0, 0, 0, 0.01, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1],
                        filtering_criteria=[{"criteria_mode": "Categorical",
                                             "criteria_params": {"codes": u32(0, 1), "included_codes": [0]}}])
    assert pick(25, 25, filtered) == [("p_filled", {"index": "0"})]
    assert pick(80, 80, data) == [("p_stroked", {"index": "1"})]


def test_polygon_length_check():
    assert "ColorMode values has length 1 but layer has 2 elements" in failure(polygons(
        [0, 0, 1, 0, 1, 1], [0, 3, 3],
        stroke_color={"color_mode": "Quantitative", "color_params": {"values": f32(1), "colormap": "Viridis"}}))
    # Fill encodings need values only for the polygons that are drawn.
    svg(polygons([0, 0, 1, 0, 1, 1], [0, 3, 3], stroked=False, filled=True,
                 fill_opacity={"opacity_mode": "InstancedOpacity", "opacity_params": {"values": f32(1)}}))
    # Short criteria of a filled polygon fail the SVG, the raster and the pick
    # alike, naming the array.
    short = polygons([0, 0, 1, 0, 1, 1, 0, 0, 1, 1, 0, 1], [0, 3, 6], stroked=False, filled=True,
                     filtering_criteria=[{"criteria_mode": "Categorical",
                                          "criteria_params": {"codes": u32(0), "included_codes": [0]}}])
    message = "filtering_criteria holds values for 1 elements but 2 are needed, one per polygon"
    assert message in failure(short)
    with pytest.raises(WorkFailed, match=message):
        raster(short, width=20, height=20)
    with pytest.raises(WorkFailed, match=message):
        pick(20, 20, short)


def test_raster_fill_and_outline():
    image = raster(
        polygons([2, 2, 18, 2, 18, 18, 2, 18], [0, 4], filled=True, **PX,
                 fill_color={"color_mode": "UniformRgb", "color_params": [255, 0, 0]},
                 stroke_color={"color_mode": "UniformRgb", "color_params": [0, 0, 255]},
                 stroke_width={"size_mode": "UniformSize", "size_params": 2.0}), width=20, height=20)
    assert image[10, 10].tolist() == [255, 0, 0, 255]
    assert image[17, 10].tolist() == [0, 0, 255, 255]
    assert image[0, 0].tolist() == [0, 0, 0, 0]


def test_layers_without_sublayers_and_oversized_curves():
    text = svg(curve(layer_id="c", commands=TRIANGLE, stroked=False),
               polygons([0, 0, 1, 0, 1, 1], [0, 3], layer_id="p", stroked=False))
    assert "<path" not in text and "clip_path" not in text
    assert pick(20, 20, curve(commands=TRIANGLE, stroked=False)) == []
    assert "too many points" in failure(curve(commands=TRIANGLE, subdivisions=4294967295))


# ---- geometry reaching far beyond the view -----------------------------------------

_BLUE_3 = {"stroke_color": {"color_mode": "UniformRgb", "color_params": [0, 0, 255]},
           "stroke_width": {"size_mode": "UniformSize", "size_params": 3.0}}
_RED_FILL = {"fill_color": {"color_mode": "UniformRgb", "color_params": [255, 0, 0]}}


def _straight(kind, far):
    """A path along y = 0.4 from inside the view to x = far."""
    start = {"type": "move_to", "x": 0.3, "y": 0.4}
    return [start, {"line_to": ["line_to", far, 0.4],
                    "quadratic_to": ["quadratic_to", far / 2, 0.4, far, 0.4],
                    "cubic_to": ["cubic_to", far / 3, 0.4, far * 2 / 3, 0.4, far, 0.4]}[kind]]


def _box(far):
    return [0.2, 0.2, far, 0.2, far, 0.8, 0.2, 0.8]


@pytest.mark.parametrize("far, near", [
    *[(curve(commands=_straight(kind, 1e20), **_BLUE_3), curve(commands=_straight(kind, 20), **_BLUE_3))
      for kind in ("line_to", "quadratic_to", "cubic_to")],
    *[(polygons(_box(big), [0, 4], filled=filled, **_BLUE_3, **_RED_FILL),
       polygons(_box(20), [0, 4], filled=filled, **_BLUE_3, **_RED_FILL))
      for big in (1e20, 3e38) for filled in (False, True)],
    # A filled curve whose fill reaches far out.
    (curve(commands=[{"type": "move_to", "x": 0.2, "y": 0.2}, ["line_to", 1e20, 0.2], ["line_to", 1e20, 0.8],
                     ["line_to", 0.2, 0.8], {"type": "close"}], filled=True, **_BLUE_3, **_RED_FILL),
     curve(commands=[{"type": "move_to", "x": 0.2, "y": 0.2}, ["line_to", 20, 0.2], ["line_to", 20, 0.8],
                     ["line_to", 0.2, 0.8], {"type": "close"}], filled=True, **_BLUE_3, **_RED_FILL)),
])
def test_raster_of_curves_and_polygons_reaching_far_beyond_the_view(far, near):
    # The raster draws what the same geometry ending not far beyond the view
    # draws, outlines and fills.
    expected = raster(near, width=32, height=32)
    assert expected[..., 3].any()
    np.testing.assert_array_equal(raster(far, width=32, height=32), expected)


@pytest.mark.parametrize("radius", [1e12, 1e20, 3e38])
def test_an_arc_of_a_huge_radius_is_the_straight_line_to_its_end(radius):
    # An arc whose radii dwarf its chord runs along the chord, on every road.
    arc = [{"type": "move_to", "x": 0.2, "y": 0.5},
           {"type": "arc_to", "rx": radius, "ry": radius, "x_axis_rotation": 30, "large_arc": False,
            "sweep": True, "x": 0.8, "y": 0.5}]
    line = [{"type": "move_to", "x": 0.2, "y": 0.5}, ["line_to", 0.8, 0.5]]
    np.testing.assert_array_equal(raster(curve(commands=arc, **_BLUE_3), width=32, height=32),
                                  raster(curve(commands=line, **_BLUE_3), width=32, height=32))
    d = re.search(r' d="([^"]*)"', svg(curve(commands=arc, **_BLUE_3))).group(1)
    ys = {float(v) for v in re.findall(r"[ML] [-0-9.e]+ ([-0-9.e]+)", d)}
    assert d.startswith("M 20 50 L") and d.endswith("L 80 50") and max(abs(y - 50) for y in ys) < 1e-3
    assert pick(50, 50, curve(commands=arc, **_BLUE_3)) != []


# ---- fills far beyond the view against an exact reference ----------------------------

def _far_stars(rng, count):
    """Random star polygons around points of the view: every other corner near
    the centre, the others out to 3e38 in every direction, so that every edge
    has an end near the view (where an f64 reference judges its pixels)."""
    stars = []
    for _ in range(count):
        cx, cy = 0.2 + 0.6 * rng.random(2)
        corners = 2 * rng.integers(2, 6)
        # Less than half a turn between neighbours: the star is simple.
        angles = (np.arange(corners) + 0.8 * rng.random(corners)) / corners * 2 * np.pi
        radii = np.where(np.arange(corners) % 2 == 0, 0.05 + 0.3 * rng.random(corners),
                         10.0 ** (38.4 * rng.random(corners)))
        xy = np.stack([cx + radii * np.cos(angles), cy + radii * np.sin(angles)], axis=1)
        stars.append(xy.astype(np.float32).astype(np.float64))
    return stars


def _pixel_centres(size):
    """The x and y of each pixel centre of the unit view of `size` pixels,
    rows from the top."""
    centres = (np.arange(size) + 0.5) / size
    return np.meshgrid(centres, centres[::-1])


def _from_nearer_end(a, b, px, py):
    """The segment a-b as each pixel centre (px, py) sees it, in f64: its end
    nearer to the pixel, its other end, and the pixel's distance to it (a
    far end's coordinates would drown the near ones in differences taken
    from it)."""
    near_a = np.hypot(px - a[0], py - a[1]) <= np.hypot(px - b[0], py - b[1])
    ox, oy = np.where(near_a, a[0], b[0]), np.where(near_a, a[1], b[1])
    ex, ey = np.where(near_a, b[0], a[0]), np.where(near_a, b[1], a[1])
    length = np.hypot(ex - ox, ey - oy)
    with np.errstate(divide="ignore", invalid="ignore"):  # a repeated point: an edge of no length
        ux, uy = (ex - ox) / length, (ey - oy) / length
    vx, vy = px - ox, py - oy
    s = ux * vx + uy * vy
    distance = np.where(s <= 0, np.hypot(vx, vy),
                        np.where(s >= length, np.hypot(px - ex, py - ey), np.abs(ux * vy - uy * vx)))
    return ox, oy, ex, ey, distance


def _reference(stars, size):
    """Which pixel centres the stars enclose (even-odd, in f64), and which lie
    within a pixel's half diagonal of an edge."""
    px, py = _pixel_centres(size)
    inside = np.zeros((size, size), bool)
    edge = np.zeros((size, size), bool)
    for star in stars:
        enclosed = np.zeros((size, size), bool)
        for a, b in zip(star, np.roll(star, -1, axis=0)):
            ox, oy, ex, ey, distance = _from_nearer_end(a, b, px, py)
            edge |= distance * size < 0.75
            crosses = (a[1] > py) != (b[1] > py)
            with np.errstate(divide="ignore", invalid="ignore"):
                x = ox + (py - oy) * ((ex - ox) / (ey - oy))
            enclosed ^= crosses & (px < x)
        inside |= enclosed
    return inside, edge


@pytest.mark.parametrize("seed", range(3))
@pytest.mark.parametrize("kind", ["PolygonLayer", "CurveLayer"])
def test_far_fills_match_an_exact_reference_on_the_raster(seed, kind):
    # Stars with corners out to 3e38 fill, on the raster, what they enclose,
    # but for the pixels their edges pass through.
    stars = _far_stars(np.random.default_rng(seed), 6)
    fill = dict(stroked=False, filled=True, **_RED_FILL)
    if kind == "PolygonLayer":
        offsets = np.cumsum([0] + [len(s) for s in stars]).tolist()
        layer = polygons(np.concatenate(stars).ravel().tolist(), offsets, **fill)
    else:
        commands = []
        for star in stars:
            commands += [["move_to", *star[0]], *[["line_to", *p] for p in star[1:]], {"type": "close"}]
        layer = curve(commands=commands, subdivisions=1, **fill)
    image = raster(layer, width=64, height=64)
    inside, edge = _reference(stars, 64)
    assert inside[~edge].any() and (~inside[~edge]).any()
    wrong = (image[..., 3] > 0) != inside
    assert not (wrong & ~edge).any(), np.argwhere(wrong & ~edge)[:10]
    _assert_svg_fills(svg(layer, width=64, height=64), inside, edge)


def _svg_fill_rings(text, size):
    """The rings of the SVG's filled paths, taken back to the unit view of
    `size` pixels (one subpath per path)."""
    rings = []
    for mark in re.findall(r"<path [^>]*/>", text):
        if 'fill="none"' in mark:
            continue
        d = re.search(r' d="([^"]*)"', mark).group(1)
        assert d.count("M") == 1, d
        xy = np.array(re.findall(r"[ML] (\S+) (\S+)", d), float)
        assert np.isfinite(xy).all(), d
        rings.append(np.stack([xy[:, 0] / size, 1 - xy[:, 1] / size], axis=1))
    return rings


def _assert_svg_fills(text, inside, edge):
    # The SVG's fills enclose the pixels the reference fills, but for those
    # their own edges pass through (where a far vertex was cut to the square
    # around the view, the cut edges run beyond it).
    rings = _svg_fill_rings(text, inside.shape[0])
    assert rings
    written, written_edge = _reference(rings, inside.shape[0])
    assert not ((written != inside) & ~edge & ~written_edge).any()


def _shape(kind, corners, **style):
    """The corners as f32 gives them (f64) and a layer of one shape of them,
    a polygon or a closed curve."""
    star = np.array(corners, np.float32).astype(np.float64)
    if kind == "PolygonLayer":
        return star, polygons(star.ravel().tolist(), [0, len(star)], layer_id="s", **style)
    return star, curve(commands=_closed(*star.tolist()), subdivisions=1, layer_id="s", **style)


@pytest.mark.parametrize("corners", [
    # A vertex some 2^53 times farther than the shape's size, on a diagonal.
    [(0.2, 0.2), (0.8, 0.3), (3e16, 2.4e16)],
    [(0.2, 0.5), (0.5, 0.2), (7.07e15, 7.07e15)],
    [(0.5, 0.5), (-1e18, -1e18), (0.6, 0.3), (1e18, -1e18)],
    # A vertex whose pixel coordinates pass the f32 range (6e36 x 64 pixels).
    [(0.2, 0.2), (0.8, 0.3), (6e36, 0.5)],
    [(0.3, 0.2), (0.7, 0.4), (3e38, 3e38)],
])
@pytest.mark.parametrize("kind", ["PolygonLayer", "CurveLayer"])
def test_far_fills_draw_write_and_answer_alike(corners, kind):
    # The raster fills what the shape encloses, the SVG writes the same fill,
    # and a pick at a pixel answers the shape exactly where the raster filled
    # the pixel.
    star, layer = _shape(kind, corners, stroked=False, filled=True, **_RED_FILL)
    image = raster(layer, width=64, height=64)
    inside, edge = _reference([star], 64)
    filled = image[..., 3] > 0
    assert inside.sum() > 100 and not (filled != inside)[~edge].any()
    text = svg(layer, width=64, height=64)
    assert len(re.findall(r"<path ", text)) == 1
    _assert_svg_fills(text, inside, edge)
    for row, col in np.argwhere(~edge)[::37]:
        answer = pick(col + 0.5, 63 - row + 0.5, layer, width=64, height=64)
        assert bool(answer) == filled[row, col], (row, col, answer)


def _distance(polylines, size):
    """Each pixel centre's distance in pixels to the nearest segment of the
    polylines (in the unit view of `size` pixels)."""
    px, py = _pixel_centres(size)
    nearest = np.full((size, size), np.inf)
    for line in polylines:
        for a, b in zip(line[:-1], line[1:]):
            nearest = np.minimum(nearest, _from_nearer_end(a, b, px, py)[4] * size)
    return nearest


@pytest.mark.parametrize("corners", [
    [(0.2, 0.2), (0.8, 0.3), (6e36, 0.5)],
    [(0.3, 0.2), (0.7, 0.4), (3e38, 3e38)],
    [(0.5, 0.5), (-3e38, 0.4), (0.6, 0.3), (0.7, -1e38)],
    # Corners sharper than the miter limit, on shapes drawn as given.
    [(0.2, 0.2), (0.8, 0.3), (20, 0.5)],
    [(0.1, 0.1), (0.9, 0.2), (0.1, 0.25)],
])
@pytest.mark.parametrize("kind", ["PolygonLayer", "CurveLayer"])
def test_outlines_are_written_and_drawn_along_their_edges(corners, kind):
    # Before, the SVG left out the outline (and the fill) of a shape whose
    # pixel coordinates pass the f32 range, while the raster drew them.  The
    # outline it writes lies, within the view, where the shape's own edges
    # lie.
    star, layer = _shape(kind, corners, filled=False, stroked=True, **_BLUE_3)
    (mark,) = re.findall(r"<path [^>]*/>", svg(layer, width=64, height=64))
    d = re.search(r' d="([^"]*)"', mark).group(1)
    written = []
    for piece in re.findall(r"M[^M]*", d):
        xy = np.array(re.findall(r"[ML] (\S+) (\S+)", piece), float)
        assert np.isfinite(xy).all() and np.abs(xy).max() < 1e5, d
        line = np.stack([xy[:, 0] / 64, 1 - xy[:, 1] / 64], axis=1)
        written.append(np.vstack([line, line[:1]]) if "Z" in piece else line)
    given = _distance([np.vstack([star, star[:1]])], 64)
    assert (given < 1).sum() > 40
    np.testing.assert_allclose(np.minimum(_distance(written, 64), 8), np.minimum(given, 8), atol=1e-3)
    # The raster strokes the same edges, 3 pixels wide: what lies within a
    # pixel of an edge is stroked, what lies 2.5 pixels beyond every edge is
    # not, but around the corners (a miter, or a bevel where a corner is
    # sharper than the miter limit; before, a polygon's stroke narrowed along
    # the whole of an edge that met a far vertex at such a corner).
    stroked = raster(layer, width=64, height=64)[..., 3] > 0
    px, py = _pixel_centres(64)
    corner = np.min([np.hypot(px - x, py - y) * 64 for x, y in star], axis=0)
    assert stroked[(given < 1) & (corner > 2)].all() and not stroked[(given > 2.5) & (corner > 6.5)].any()


# ---- curve vertices that are not finite -------------------------------------------

def _closed(*points):
    return [["move_to", *points[0]], *[["line_to", *p] for p in points[1:]], {"type": "close"}]


_NEAR = _closed((0.1, 0.1), (0.4, 0.1), (0.25, 0.4))
_FAR = _closed((0.5, 0.6), (1e20, 0.6), (0.9, 0.9))


def _bad(x):
    return _closed((0.6, 0.1), (x, 0.2), (0.8, 0.4))


_CURVE_STYLE = dict(layer_id="c", filled=True, **_BLUE_3, **_RED_FILL)


@pytest.mark.parametrize("given, expected", [
    # A subpath with a vertex that is NaN or infinite is drawn on no road,
    # neither its fill nor its outline, and answers no pick; the curve's
    # other subpaths (one reaching 1e20) are drawn as they are.
    (_NEAR + _FAR + _bad(math.nan), _NEAR + _FAR),
    (_NEAR + _bad(math.inf), _NEAR),
    (_NEAR + _bad(-math.inf), _NEAR),
    # The vertex reaching far and the NaN in one subpath: that subpath is left out.
    (_NEAR + _closed((0.5, 0.6), (1e20, 0.6), (math.nan, 0.9)), _NEAR),
    # A control point that is not finite makes its samples NaN.
    (_NEAR + [["move_to", 0.6, 0.6], ["cubic_to", math.inf, 0.6, 0.9, 0.9, 0.7, 0.9]], _NEAR),
])
def test_a_curve_vertex_that_is_not_finite_leaves_its_subpath_out_on_every_road(given, expected):
    got, want = curve(commands=given, **_CURVE_STYLE), curve(commands=expected, **_CURVE_STYLE)
    assert svg(got) == svg(want)
    for x, y in [(20, 20), (65, 70), (70, 20), (95, 5), (50, 50)]:
        assert pick(x, y, got) == pick(x, y, want), (x, y)
    np.testing.assert_array_equal(raster(got, width=32, height=32), raster(want, width=32, height=32))


# ---- shapes at any scale and with any vertex list ----------------------------------

# (scale, offset): the view shows the data [offset, offset + scale] on both
# axes.  With an offset, scale and offset are powers of two and the shapes'
# corners lie on eighths of the view, so that data and view are exact in f32
# and the verdict is the shapes' own; the offset is 2^20 (about 1e6) times
# the scale.  The view is a camera; below scale 1, where the f32 camera
# chain cannot place the data, the layer's model matrix maps the data onto
# the unit view.
_SCALES = [(1e-9, 0.0), (1.0, 0.0), (1e9, 0.0), (2.0**-30, 2.0**-10), (1.0, 2.0**20), (2.0**30, 2.0**50)]
_SIZE = 96
_TRIANGLE = [(1, 1), (7, 2), (3, 7)]
_SHARP = [(1, 2), (7, 4), (1, 4)]  # about 18 degrees at (7, 4): beyond the miter limit
_SEGMENT = [(1, 3), (7, 5)]
_SQUARE = [(2, 2), (6, 2), (6, 6), (2, 6)]


def _at(scale, offset, corners):
    """Corners given in eighths of the view, as data."""
    return [(offset + scale * x / 8, offset + scale * y / 8) for x, y in corners]


def _width(px):
    return {"stroke_color": {"color_mode": "UniformRgb", "color_params": [0, 0, 255]},
            "stroke_width": {"size_mode": "UniformSize", "size_params": px}}


def _placed(scale, offset, layer):
    """The layer placed in the view of `scale` and `offset`, and the plot's
    view keywords."""
    if scale >= 1:
        return layer, camera(offset, offset + scale, offset, offset + scale)
    matrix = [1 / scale, 0, 0, 0, 0, 1 / scale, 0, 0, 0, 0, 1, 0, -offset / scale, -offset / scale, 0, 1]
    placed = {**layer, "layer_params": {**layer["layer_params"], "model_matrix": matrix}}
    return placed, camera(0, 1, 0, 1)


def _ring(points, **params):
    return polygons([c for p in points for c in p], [0, len(points)], layer_id="s", **params)


def _curve_ring(points, **params):
    return curve(commands=_closed(*points), subdivisions=4, layer_id="s", **params)


def _drawn(scale, offset, layer, tmp_path):
    """The raster's coverage of the layer in the view, the coverage that
    rsvg-convert draws from the SVG (0 to 1), the SVG, and the layer and
    view keywords as placed."""
    layer, view = _placed(scale, offset, layer)
    ours = raster(layer, width=_SIZE, height=_SIZE, **view)[..., 3] > 0
    text = svg(layer, width=_SIZE, height=_SIZE, **view)
    (tmp_path / "s.svg").write_text(text)
    subprocess.run(["rsvg-convert", "-o", str(tmp_path / "s.png"), str(tmp_path / "s.svg")], check=True)
    from PIL import Image

    with Image.open(tmp_path / "s.png") as image:
        theirs = np.asarray(image.convert("RGBA"))[..., 3] / 255.0
    return ours, theirs, text, (layer, view)


def _assert_as_drawn_by_rsvg(ours, theirs):
    # Every pixel that rsvg covers almost whole is drawn, none that it
    # leaves almost bare; corners included.
    assert ours.any()
    assert not (~ours & (theirs > 0.9)).any(), np.argwhere(~ours & (theirs > 0.9))[:10]
    assert not (ours & (theirs < 0.1)).any(), np.argwhere(ours & (theirs < 0.1))[:10]


def _assert_picks_answer_where_drawn(ours, placed, offset, drawn_only):
    # A pick at a drawn pixel answers the shape; with `drawn_only` (a fill),
    # a pick elsewhere answers nothing.  Far from the origin a pick's data
    # point is rounded to f32, an eighth of the view here: not tested there.
    if offset:
        return
    layer, view = placed
    for row, col in np.argwhere(np.ones_like(ours))[::53]:
        answer = pick(col + 0.5, _SIZE - row - 0.5, layer, width=_SIZE, height=_SIZE, **view)
        if ours[row, col]:
            assert answer, (row, col)
        elif drawn_only:
            assert not answer, (row, col, answer)


needs_rsvg = pytest.mark.skipif(shutil.which("rsvg-convert") is None, reason="no SVG renderer installed")


@needs_rsvg
@pytest.mark.parametrize("scale, offset", _SCALES)
def test_a_filled_curve_fills_as_the_polygon_at_any_scale(scale, offset, tmp_path):
    # Before, a curve ring whose area was below an absolute epsilon (a square
    # of side 1e-6) filled nothing on the raster, while the polygon and the
    # SVG filled it.
    fill = dict(stroked=False, filled=True, **_RED_FILL)
    square = _at(scale, offset, _SQUARE)
    ours, theirs, text, placed = _drawn(scale, offset, _curve_ring(square, **fill), tmp_path)
    polygon, view = _placed(scale, offset, _ring(square, **fill))
    np.testing.assert_array_equal(ours, raster(polygon, width=_SIZE, height=_SIZE, **view)[..., 3] > 0)
    assert ours.sum() == (_SIZE // 2) ** 2
    _assert_as_drawn_by_rsvg(ours, theirs)
    _assert_picks_answer_where_drawn(ours, placed, offset, True)
    # A half disc drawn with an arc whose radius is a quarter of the view.
    start, end = _at(scale, offset, [(2, 4), (6, 4)])
    arc = [{"type": "move_to", "x": start[0], "y": start[1]},
           {"type": "arc_to", "rx": scale / 4, "ry": scale / 4, "x_axis_rotation": 0, "large_arc": False,
            "sweep": True, "x": end[0], "y": end[1]}, {"type": "close"}]
    ours, theirs, _, _ = _drawn(scale, offset, curve(commands=arc, subdivisions=8, **fill), tmp_path)
    assert abs(ours.sum() - math.pi * (_SIZE / 4) ** 2 / 2) < 0.05 * ours.sum()
    _assert_as_drawn_by_rsvg(ours, theirs)


@needs_rsvg
@pytest.mark.parametrize("scale, offset", _SCALES)
def test_polygon_outlines_with_repeated_vertices_keep_their_joins(scale, offset, tmp_path):
    # The triangle with its first vertex repeated at its end (as GeoJSON
    # writes rings), and with every vertex given twice, is outlined as the
    # plain triangle on the raster, in the SVG and in picks; before, the
    # raster lost the miter at a repeated vertex.
    plain = _at(scale, offset, _TRIANGLE)
    expected, theirs, text, _ = _drawn(scale, offset, _ring(plain, **_width(6.0)), tmp_path)
    _assert_as_drawn_by_rsvg(expected, theirs)
    (d,) = re.findall(r' d="([^"]*)"', text)
    for given in (plain + plain[:1], [p for p in plain for _ in (0, 1)], plain[:1] + plain + plain[-1:] * 3):
        layer = _ring(given, **_width(6.0))
        ours, theirs, text, placed = _drawn(scale, offset, layer, tmp_path)
        np.testing.assert_array_equal(ours, expected)
        assert re.findall(r' d="([^"]*)"', text) == [d]
        _assert_picks_answer_where_drawn(ours, placed, offset, False)


@needs_rsvg
@pytest.mark.parametrize("scale, offset", _SCALES)
def test_a_polygon_of_two_vertices_is_the_segment_on_every_road(scale, offset, tmp_path):
    # Before, the raster drew it and picks answered it, but the SVG wrote
    # nothing.  A repeated vertex makes no third one.
    segment = _at(scale, offset, _SEGMENT)
    for given in (segment, segment + segment[:1], segment[:1] * 2 + segment[1:] * 3):
        layer = _ring(given, **_width(6.0))
        ours, theirs, text, placed = _drawn(scale, offset, layer, tmp_path)
        assert text.count("<path ") == 1
        _assert_as_drawn_by_rsvg(ours, theirs)
        _assert_picks_answer_where_drawn(ours, placed, offset, False)
    # A polygon of one point, given once or repeated, is drawn on no road and
    # answers no pick.
    ours, _, text, (layer, view) = _drawn(scale, offset, _ring(segment[:1] * 3, **_width(6.0)), tmp_path)
    assert not ours.any() and "<path " not in text
    assert pick(_SIZE / 2, _SIZE / 2, layer, width=_SIZE, height=_SIZE, **view) == []


# A ring A B C B D: the triangle A B D with a spike B C B, its tip C outside
# the triangle or inside it.  No edge crosses another; the spike encloses
# nothing.  The triangle's legs are 6 1/32 eighths of the view long, so that
# no pixel centre lies on an edge.
_LEG = 1 + 6 + 1 / 32
_SPIKES = {"outside": [(1, 1), (_LEG, 1), (_LEG, 7), (_LEG, 1), (1, _LEG)],
           "inside": [(1, 1), (_LEG, 1), (3, 3), (_LEG, 1), (1, _LEG)]}


@needs_rsvg
@pytest.mark.parametrize("scale, offset", _SCALES)
@pytest.mark.parametrize("spike", list(_SPIKES))
@pytest.mark.parametrize("kind", ["polygon", "curve"])
def test_a_ring_with_a_spike_fills_its_triangle_only_on_every_road(scale, offset, spike, kind, tmp_path):
    # Before, the raster's triangulation filled a triangle between the spike
    # and the ring outside the ring, which the SVG and picks leave empty.
    fill = dict(stroked=False, filled=True, **_RED_FILL)
    make = _ring if kind == "polygon" else _curve_ring
    given = _SPIKES[spike]
    expected = None
    # Every vertex in turn the ring's first: the fill does not depend on it.
    for start in range(len(given)):
        ring = _at(scale, offset, given[start:] + given[:start])
        ours, theirs, _, placed = _drawn(scale, offset, make(ring, **fill), tmp_path)
        _assert_as_drawn_by_rsvg(ours, theirs)
        if expected is None:
            # The triangle A B D: half of a square of its legs.
            assert abs(int(ours.sum()) - ((_LEG - 1) * _SIZE / 8) ** 2 / 2) <= _SIZE, ours.sum()
            _assert_picks_answer_where_drawn(ours, placed, offset, True)
            expected = ours
        np.testing.assert_array_equal(ours, expected)


@needs_rsvg
@pytest.mark.parametrize("scale, offset", _SCALES)
@pytest.mark.parametrize("width", [12.0, 20.0])
def test_outline_corners_sharper_than_the_miter_limit_are_bevelled_as_in_the_svg(scale, offset, width, tmp_path):
    # Before, the raster left out the bevel's triangle at such a corner,
    # which an SVG viewer fills.
    ours, theirs, _, _ = _drawn(scale, offset, _ring(_at(scale, offset, _SHARP), **_width(width)), tmp_path)
    _assert_as_drawn_by_rsvg(ours, theirs)


# ---- one camera on every road --------------------------------------------------------

def _spread(view, fractions):
    """The f32 values nearest to `fractions` across the view; where f32
    cannot tell them apart, the value at the view's centre and its
    neighbours two steps down and up (the shapes then snap to f32's grid, or
    surround a view narrower than its step and reach far beyond it)."""
    values = [view.data(f) for f in fractions]
    if all(a < b for a, b in zip(values, values[1:])):
        return values
    centre = np.float32(view.data(0.5))
    down = np.nextafter(centre, np.float32(-np.inf))
    up = np.nextafter(centre, np.float32(np.inf))
    return [float(v) for v in (np.nextafter(down, np.float32(-np.inf)), down, centre, up,
                               np.nextafter(up, np.float32(np.inf)))]


def _flattened(commands, n):
    """The curve's ring as the engine samples it: every piece as a cubic,
    sampled in f64 at n steps, each sample rounded to f32, repeats left out."""
    pieces, cur, start = [], None, None
    for c in commands:
        kind, v = c[0], [float(x) for x in c[1:]]
        if kind == "move_to":
            cur = start = (v[0], v[1])
        elif kind == "line_to":
            pieces.append((cur, cur, (v[0], v[1]), (v[0], v[1])))
            cur = (v[0], v[1])
        elif kind == "quadratic_to":
            ctrl, p = (v[0], v[1]), (v[2], v[3])
            c1 = (cur[0] + 2.0 / 3.0 * (ctrl[0] - cur[0]), cur[1] + 2.0 / 3.0 * (ctrl[1] - cur[1]))
            c2 = (p[0] + 2.0 / 3.0 * (ctrl[0] - p[0]), p[1] + 2.0 / 3.0 * (ctrl[1] - p[1]))
            pieces.append((cur, c1, c2, p))
            cur = p
        elif kind == "cubic_to":
            pieces.append((cur, (v[0], v[1]), (v[2], v[3]), (v[4], v[5])))
            cur = (v[4], v[5])
        else:
            if cur != start:
                pieces.append((cur, cur, start, start))
            cur = start
    f = lambda x: float(np.float32(x))
    ring = [(f(pieces[0][0][0]), f(pieces[0][0][1]))]
    for s in pieces:
        for step in range(1, n + 1):
            t = step / n
            u = 1.0 - t
            a, b, c, d = u * u * u, 3.0 * u * u * t, 3.0 * u * t * t, t * t * t
            q = tuple(f(a * s[0][k] + b * s[1][k] + c * s[2][k] + d * s[3][k]) for k in (0, 1))
            if q != ring[-1]:
                ring.append(q)
    return ring


def _camera_shapes(view):
    """A filled and outlined quadrilateral, and a closed curve of a line, a
    quadratic and a cubic piece (filled and outlined), with the ring each
    encloses (data), the points its outline follows (closed) and the points
    its SVG paths write."""
    x = _spread(view, [0.2, 0.3, 0.5, 0.7, 0.8])
    y = _spread(view, [0.15, 0.35, 0.5, 0.65, 0.85])
    style = dict(filled=True, stroked=True, **_RED_FILL, **_BLUE_3)
    # Their lower edge passes through the view's centre (its corner where f32
    # cannot tell the view's points apart).
    quad = [(x[0], y[1]), (x[4], y[3]), (x[3], y[4]), (x[1], y[4])]
    polygon = polygons([c for p in quad for c in p], [0, 4], layer_id="p", **style)
    commands = [["move_to", x[0], y[1]], ["line_to", x[4], y[3]], ["quadratic_to", x[4], y[4], x[2], y[4]],
                ["cubic_to", x[1], y[4], x[0], y[3], x[0], y[2]], ["close"]]
    ring = _flattened(commands, 4)
    shape = curve(layer_id="c", commands=[{"type": c[0]} if len(c) == 1 else c for c in commands], subdivisions=4,
                  **style)
    return {"polygon": (polygon, quad, quad + quad[:1], quad),
            "curve": (shape, ring[:-1] if ring[-1] == ring[0] else ring, ring, ring)}


def _segment_distances(points, ax, ay, bx, by):
    """Distances (pixels) from the points (n x 2) to the segments (m each)."""
    px, py = points[:, :1], points[:, 1:]
    dx, dy = bx - ax, by - ay
    length = dx * dx + dy * dy
    s = np.clip(((px - ax) * dx + (py - ay) * dy) / np.where(length > 0, length, 1), 0, 1)
    return np.hypot(px - ax - s * dx, py - ay - s * dy)


def _inside(points, ring):
    """Even-odd containment of the points (n x 2) in the ring (pixels)."""
    inside = np.zeros(len(points), bool)
    px, py = points[:, 0], points[:, 1]
    for (ax, ay), (bx, by) in zip(ring, ring[1:] + ring[:1]):
        crosses = (ay > py) != (by > py)
        with np.errstate(divide="ignore", invalid="ignore"):
            at = ax + (py - ay) * (bx - ax) / (by - ay)
        inside ^= crosses & (px < at)
    return inside


@pytest.mark.parametrize("kind", ["polygon", "curve"])
@pytest.mark.parametrize("offset, width", list(CASES.values()), ids=list(CASES))
def test_fills_outlines_and_picks_place_shapes_as_the_camera_does(offset, width, kind):
    # Before, the fill and the outline took the camera's f32 chain on the
    # raster and in the SVG: in narrow views, or far from the origin, they
    # drifted from where picks and the camera's exact map place them.
    view = View(offset, width)
    layer, fill_ring, outline, written = _camera_shapes(view)[kind]
    kw = dict(width=SIZE, height=SIZE, camera_view=camera_of(offset, width), aspect_ratio_mode="Ignore")
    # The rings in pixels from the left and from the bottom, exactly placed.
    exact = lambda ring: [(float(view.px(a)), float(view.px(b))) for a, b in ring]
    fill_px, outline_px, written_px = exact(fill_ring), exact(outline), exact(written)
    edges = np.array([(a[0], a[1], b[0], b[1]) for a, b in zip(outline_px, outline_px[1:])]).T
    half = 1.5  # half the stroke width

    def measure(points):
        points = np.asarray(points, float)
        return _segment_distances(points, *edges).min(axis=1), _inside(points, fill_px)

    # The raster: pixels whose centres lie well inside the fill are red,
    # well within the stroke blue, well away from both empty.
    pixels = raster(layer, **kw).astype(int)
    red = (pixels[..., 0] > 128) & (pixels[..., 2] < 128) & (pixels[..., 3] > 128)
    blue = (pixels[..., 2] > 128) & (pixels[..., 0] < 128) & (pixels[..., 3] > 128)
    rows, cols = np.mgrid[0:SIZE, 0:SIZE]
    centres = np.stack([cols.ravel() + 0.5, SIZE - rows.ravel() - 0.5], axis=1)
    distance, inside = measure(centres)
    red, blue, empty = red.ravel(), blue.ravel(), pixels[..., 3].ravel() == 0
    clear = distance > half + 1
    assert (red == inside)[clear].all(), np.argwhere(clear & (red != inside))[:5]
    assert empty[clear & ~inside].all()
    assert blue[distance < half - 1].all()

    # The SVG: the fill's and the outline's points where the exact map puts
    # the rings' points; a ring cut to the square around the view (far
    # beyond it) has its points on the ring's edges or far beyond the view.
    text = svg(layer, **kw)
    paths = re.findall(r'<path ([^>]*)>', text)
    assert len(paths) == 2 or (len(paths) == 1 and clear.all())
    near = np.abs(np.asarray(written_px) - SIZE / 2).max() < 32 * SIZE  # no cut
    for attributes in paths:
        d = re.search(r'\bd="([^"]*)"', attributes).group(1)
        numbers = [float(v) for v in re.findall(r"-?[\d.]+(?:e[-+]?\d+)?", d)]
        got = []
        for i in range(0, len(numbers), 2):
            # (A curve's path writes coincident samples again.)
            if not got or got[-1] != (numbers[i], SIZE - numbers[i + 1]):
                got.append((numbers[i], SIZE - numbers[i + 1]))
        if near:
            np.testing.assert_allclose(got, written_px, rtol=1e-6, atol=1e-3)
            continue
        far = np.abs(np.asarray(got) - SIZE / 2).max(axis=1) > 2 * SIZE
        assert (far | (measure(got)[0] < 1e-3)).all(), got

    # Picks: the fill answers inside it, the outline's nearest edge outside.
    outline_edges = list(zip(outline_px, outline_px[1:]))
    for j in range(8):
        for i in range(8):
            at = (8 * i + 3.5, 8 * j + 4.5)
            (d,), (within,) = measure([at])
            if d < 0.5:
                continue
            answer = pick(*at, layer, **kw)
            if within:
                assert answer == [(f"{layer['layer_params']['layer_id']}_filled",
                                   {"index": "0"} if kind == "polygon" else {"subpath_index": "0"})], at
                continue
            ((layer_id, info),) = answer
            assert layer_id.endswith("_stroked"), at
            if kind == "curve":
                near = _segment_distances(np.array([at]), *edges)[0]
                order = np.argsort(near)
                if near[order[1]] - near[order[0]] > 0.5:
                    assert int(info["segment_index"]) == order[0], (at, info, outline_edges[order[0]])


# Corners at B = (100, 30) px between the edge to (60, 30) and the edge to
# B + (-p, q) / 256 px: (p, q) on SVG viewers' grid of 1/256 px, their miter
# ratio 1 / sin(half the corner's angle) (the keys) from 3.5 to 4.5, two of them within
# 1e-7 of the limit of 4.
_CORNERS = {"4.4997": (7680, 3693), "4.00000008": (9731, 5384), "3.999999993": (27335, 15124),
            "3.4996": (7680, 5027)}


@needs_rsvg
@pytest.mark.parametrize("corner", list(_CORNERS))
def test_a_corner_near_the_miter_limit_is_bevelled_as_viewers_bevel_it(corner, tmp_path):
    # Before, the raster decided in f32 and mitred the corner of ratio
    # 4.00000008, which rsvg-convert and Chromium bevel.
    p, q = _CORNERS[corner]
    ratio = math.sqrt(2 / (1 - p / math.hypot(p, q)))
    assert f"{ratio:.{len(corner) - 2}f}" == corner
    b = np.array([100.0, 30.0])
    ring = [(60.0, 30.0), tuple(b), (100.0 - p / 256, 30.0 + q / 256)]
    layer = _ring(ring, **PX, **_width(12.0))
    size = 128
    ours = raster(layer, width=size, height=size)[..., 3] > 0
    (tmp_path / "c.svg").write_text(svg(layer, width=size, height=size))
    subprocess.run(["rsvg-convert", "-o", str(tmp_path / "c.png"), str(tmp_path / "c.svg")], check=True)
    from PIL import Image

    with Image.open(tmp_path / "c.png") as image:
        theirs = np.asarray(image.convert("RGBA"))[..., 3] / 255.0
    # Along the bisector, outside the corner: the miter reaches 6 x ratio px
    # from B, the bevel 6 / ratio px.
    out = np.array([1.0, 0.0]) - np.array([-p, q]) / math.hypot(p, q)
    out /= np.linalg.norm(out)
    mitred = ratio <= 4
    for t in (8, 12, 16):
        x, y = b + t * out
        row, col = int(size - y), int(x)
        assert ours[row, col] == mitred, (t, row, col)
        assert (theirs[row, col] > 0.5) == mitred, (t, row, col, theirs[row, col])
