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
