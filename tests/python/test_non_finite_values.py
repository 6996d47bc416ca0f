"""Per-element values that are not finite follow one rule on every road: the
raster, the SVG and the pick of a layer with such a value are those of the
same layer with the element treated as the rule says (left out, or given the
value the rule names)."""

import math
import re

import numpy as np
import pytest

from conftest import CPU, f32, pick_result, plot, raster, svg

NAN = math.nan
INF = math.inf


def layer(layer_type, **params):
    return {"layer_type": layer_type, "layer_params": params}


def per_element(mode, values):
    key = "size" if mode == "InstancedSize" else "opacity"
    return {f"{key}_mode": mode, f"{key}_params": {"values": f32(*values)}}


def without_second(**params):
    # The second element filtered out: what "not drawn" draws.
    return dict(params, filtering_criteria=[{"criteria_mode": "Categorical", "criteria_params": {
        "codes": {"dtype": "Int32", "values": [0, 1]}, "included_codes": [0]}}])


def category_codes(*values):
    return {"criteria_mode": "Categorical",
            "criteria_params": {"codes": f32(*values), "included_codes": [0]}}


POINTS = dict(position_x=f32(0.25, 0.75), position_y=f32(0.5, 0.5),
              point_radius={"size_mode": "UniformSize", "size_params": 5})
LINES = dict(source_position_x=f32(0.1, 0.1), source_position_y=f32(0.25, 0.75),
             target_position_x=f32(0.9, 0.9), target_position_y=f32(0.25, 0.75),
             stroke_width={"size_mode": "UniformSize", "size_params": 3})
RECTS = dict(position_x0=f32(0.1, 0.6), position_y0=f32(0.1, 0.1), position_x1=f32(0.4, 0.9),
             position_y1=f32(0.9, 0.9), fill_color={"color_mode": "UniformRgb", "color_params": [200, 0, 0]},
             stroke_width={"size_mode": "UniformSize", "size_params": 2})
STROKE = dict(stroke_color={"color_mode": "UniformRgb", "color_params": [0, 0, 255]})
POLY_OFFSETS = {"dtype": "Uint32", "values": [0, 3, 6]}


def polygons(second_vertex_x, **params):
    coords = [0.1, 0.1, 0.4, 0.1, 0.25, 0.9, 0.6, 0.1, second_vertex_x, 0.1, 0.75, 0.9]
    return layer("PolygonLayer", polygons=f32(*coords), polygon_offsets=POLY_OFFSETS,
                 fill_color={"color_mode": "UniformRgb", "color_params": [0, 160, 0]},
                 stroke_color={"color_mode": "UniformRgb", "color_params": [0, 0, 0]},
                 stroke_width={"size_mode": "UniformSize", "size_params": 2}, **params)


CASES = {
    # Sizes and opacities that are not numbers: the element is not drawn.
    "point NaN stroke width": (
        layer("PointLayer", **POINTS, **STROKE, stroke_width=per_element("InstancedSize", [2, NAN])),
        layer("PointLayer", **without_second(**POINTS, **STROKE, stroke_width=per_element("InstancedSize", [2, 2])))),
    "point NaN fill opacity": (
        layer("PointLayer", **POINTS, fill_opacity=per_element("InstancedOpacity", [1, NAN])),
        layer("PointLayer", **without_second(**POINTS))),
    "point NaN radius": (
        layer("PointLayer", **dict(POINTS, point_radius=per_element("InstancedSize", [5, NAN]))),
        layer("PointLayer", **without_second(**POINTS))),
    "line NaN width": (
        layer("LineLayer", **dict(LINES, stroke_width=per_element("InstancedSize", [3, NAN]))),
        layer("LineLayer", **without_second(**LINES))),
    "line NaN opacity": (
        layer("LineLayer", **LINES, stroke_opacity=per_element("InstancedOpacity", [1, NAN])),
        layer("LineLayer", **without_second(**LINES))),
    "rect NaN fill opacity": (
        layer("RectLayer", **RECTS, fill_opacity=per_element("InstancedOpacity", [1, NAN])),
        layer("RectLayer", **without_second(**RECTS))),
    "rect NaN stroke opacity": (
        layer("RectLayer", **RECTS, stroke_opacity=per_element("InstancedOpacity", [1, NAN])),
        layer("RectLayer", **without_second(**RECTS))),
    # Opacities beyond [0, 1] are clamped.
    "line +inf opacity": (
        layer("LineLayer", **LINES, stroke_opacity=per_element("InstancedOpacity", [1, INF])),
        layer("LineLayer", **LINES)),
    "rect opacity 7": (
        layer("RectLayer", **RECTS, fill_opacity=per_element("InstancedOpacity", [1, 7])),
        layer("RectLayer", **RECTS)),
    # A NaN category code is code 0: in the filter, the selection and the colour.
    "point NaN filter code": (
        layer("PointLayer", **POINTS, filtering_criteria=[category_codes(1, NAN)]),
        layer("PointLayer", **POINTS, filtering_criteria=[category_codes(1, 0)])),
    "point NaN selection code": (
        layer("PointLayer", **POINTS, selection_criteria=[category_codes(1, NAN)]),
        layer("PointLayer", **POINTS, selection_criteria=[category_codes(1, 0)])),
    "point NaN colour code": (
        layer("PointLayer", **POINTS, fill_color={"color_mode": "Categorical", "color_params": {
            "codes": f32(1, NAN), "colormap": "Category10"}}),
        layer("PointLayer", **POINTS, fill_color={"color_mode": "Categorical", "color_params": {
            "codes": f32(1, 0), "colormap": "Category10"}})),
    # A NaN quantitative colour value is black.
    "point NaN quantitative colour": (
        layer("PointLayer", **POINTS, fill_color={"color_mode": "Quantitative", "color_params": {
            "values": f32(NAN, NAN), "colormap": "Viridis"}}),
        layer("PointLayer", **POINTS, fill_color={"color_mode": "UniformRgb", "color_params": [0, 0, 0]})),
    # A polygon with a vertex that is not finite is not drawn, fill nor outline.
    "polygon +inf vertex": (polygons(INF), polygons(0.9, **without_second())),
    "polygon NaN vertex": (polygons(NAN), polygons(0.9, **without_second())),
}


def marks(text):
    return text[text.index("</defs>"):] if "</defs>" in text else text


@pytest.mark.parametrize("case", CASES)
def test_every_road_follows_the_rule(case):
    given, expected = CASES[case]
    # SVG: the same marks.
    assert marks(svg(given, width=32, height=32)) == marks(svg(expected, width=32, height=32))
    # Picks over both elements: the same answers.
    for x in (8, 24):
        got = pick_result(x, 16, given, width=32, height=32)["layer_results"]
        want = pick_result(x, 16, expected, width=32, height=32)["layer_results"]
        assert got == want, x
    # Raster: the same pixels.
    np.testing.assert_array_equal(raster(given, width=32, height=32), raster(expected, width=32, height=32))
