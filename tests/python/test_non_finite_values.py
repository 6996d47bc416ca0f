"""Per-element values that are not finite follow one rule on every road: the
raster, the SVG and the pick of a layer with such a value are those of the
same layer with the element treated as the rule says (left out, or given the
value the rule names)."""

import math
import re
import tempfile

import numpy as np
import pytest
import zarr

import zelto_derad.zarr as host
from conftest import CPU, f32, pick_result, plot, raster, svg

NAN = math.nan
INF = math.inf


def layer(layer_type, **params):
    return {"layer_type": layer_type, "layer_params": params}


def per_element(mode, values):
    key = "size" if mode == "InstancedSize" else "opacity"
    return {f"{key}_mode": mode, f"{key}_params": {"values": f32(*values)}}


def without_last(n=2, **params):
    # The last of n elements filtered out: what "not drawn" draws.
    return dict(params, filtering_criteria=[{"criteria_mode": "Categorical", "criteria_params": {
        "codes": {"dtype": "Int32", "values": [0] * (n - 1) + [1]}, "included_codes": [0]}}])


def without_second(**params):
    return without_last(2, **params)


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


RED = {"color_mode": "UniformRgb", "color_params": [200, 0, 0]}


HALF_X = [0.5, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1]


def bitmask(*labels, **channel):
    # A mask of two texels side by side, one label each, over the whole view.
    return layer("BitmaskLayer", shape=[1, 1, 2], channel_settings=[{"fill_color": RED, **channel}],
                 data=f32(*labels), model_matrix=HALF_X)


# The stores of the OME-Zarr label images, by name: every call names them all.
STORES = {}
_STORE_ROOT = tempfile.TemporaryDirectory(prefix="non_finite_labels_")


def ome_store(prefix, *channels):
    """The name of a registered store of one OME-Zarr image written by
    zarr-python: per channel one row of Float32 values, its pixels one metre
    high and half a metre wide, so that two of them cover the view as
    bitmask() does."""
    name = prefix + "_" + "_".join(str(v) for channel in channels for v in channel)
    if name not in STORES:
        root = f"{_STORE_ROOT.name}/{name}"
        group = zarr.open_group(root, mode="w", zarr_format=3)
        group.attrs["ome"] = {"version": "0.5", "multiscales": [{
            "axes": [{"name": "c", "type": "channel"}] + [{"name": a, "type": "space", "unit": "meter"} for a in "yx"],
            "datasets": [{"path": "0", "coordinateTransformations": [{"type": "scale", "scale": [1.0, 1.0, 0.5]}]}]}]}
        shape = (len(channels), 1, len(channels[0]))
        group.create_array("0", shape=shape, dtype="float32", config={"write_empty_chunks": True})[...] = \
            np.array(channels, np.float32).reshape(shape)
        host.register_directory_store(name, root)
        STORES[name] = {"store_type": "LocalStore", "store_params": {"path": root}}
    return name


def label_store(*labels):
    """The store of one OME-Zarr label image of one row of labels."""
    return ome_store("labels", labels)


def mask_layers(*labels, **channel):
    """The mask of bitmask(*labels, **channel) as each mask layer draws it:
    inline, and read from a store by both OME-Zarr label layers."""
    settings = [{"c_index": 0, "fill_color": RED, **channel}]
    return {"bitmask": bitmask(*labels, **channel),
            **stored_layers("mask", "OmeZarrBitmask", label_store(*labels), [1, 1, len(labels)], settings)}


def stored_layers(noun, kind, name, shape, settings):
    """The OME-Zarr layers of `kind` ("OmeZarrBitmap", "OmeZarrBitmask") over
    the store `name` of an image of `shape` (c, y, x), as the inline layer
    of bitmask() covering the view."""
    return {f"OME-Zarr {noun}": layer(f"{kind}Layer", store_name=name, array_path="0", array_shape=shape,
                                      array_dimension_order="cyx", channel_settings=settings, model_matrix=HALF_X),
            f"OME-Zarr multiscale {noun}": layer(f"{kind}MultiscaleLayer", store_name=name, channel_settings=settings)}


def mask_cases(name, given, expected):
    """One case per mask layer: given and expected are (labels, channel)."""
    drawn = mask_layers(*given[0], **given[1])
    wanted = mask_layers(*expected[0], **expected[1])
    return {f"{kind} {name}": (drawn[kind], wanted[kind]) for kind in drawn}


def image_layers(ch0, ch1, windows, colors=([1, 0, 0], [0, 1, 0])):
    """An image of two channels (red and green) of two texels side by side
    over the whole view, as each image layer draws it: inline, and read
    from a store by both OME-Zarr image layers."""
    settings = [{"window": list(w), "color": list(c)} for w, c in zip(windows, colors)]
    on_c = [{"c_index": c, **setting} for c, setting in enumerate(settings)]
    return {"bitmap": layer("BitmapLayer", shape=[2, 1, len(ch0)], channel_settings=settings, data=f32(*ch0, *ch1),
                            model_matrix=HALF_X),
            **stored_layers("image", "OmeZarrBitmap", ome_store("image", ch0, ch1), [2, 1, len(ch0)], on_c)}


def image_cases(name, given, expected):
    """One case per image layer: given and expected are image_layers()'s
    arguments."""
    drawn, wanted = image_layers(*given), image_layers(*expected)
    return {f"{kind} {name}": (drawn[kind], wanted[kind]) for kind in drawn}


WINDOWS = ([0, 255], [0, 255])
NO_GREEN = ([1, 0, 0], [0, 0, 0])

# A channel value that is NaN is its window's low end; so is every value of
# a channel whose window has a NaN end or spans [-inf, inf] (nothing of that
# channel is added): the other channel draws as it is.  Picks answer the
# values as they are (test_image_values_that_are_not_finite_take_the_window_
# ends_on_both_roads), so these cases are drawn on both roads only.
IMAGE_CASES = {
    **image_cases("NaN in one channel", ((100, 200), (50, NAN), WINDOWS), ((100, 200), (50, 0), WINDOWS)),
    **image_cases("NaN in every channel", ((NAN, 200), (NAN, 50), WINDOWS), ((0, 200), (0, 50), WINDOWS)),
    **{k: case for window in ([NAN, 255], [0, NAN], [NAN, NAN], [-INF, INF])
       for k, case in image_cases(f"window {window}", ((100, 200), (50, 150), ([0, 255], window)),
                                  ((100, 200), (50, 150), WINDOWS, NO_GREEN)).items()},
    # Infinite values at the window's infinite end: no place in it.
    **image_cases("inf in a window up to inf", ((100, 200), (INF, 150), ([0, 255], [0, INF])),
                  ((100, 200), (0, 150), ([0, 255], [0, INF]))),
}


@pytest.mark.parametrize("case", IMAGE_CASES)
def test_image_channels_and_windows_follow_the_rule_on_both_roads(case):
    given, expected = IMAGE_CASES[case]
    kw = dict(width=32, height=32, stores=STORES)
    assert marks(svg(given, **kw)) == marks(svg(expected, **kw))
    np.testing.assert_array_equal(raster(given, **kw), raster(expected, **kw))
    # The image is drawn: the second texel's red channel shows.
    assert raster(given, **kw)[16, 24, 0] > 0


def object_opacities(*values):
    return {"fill_opacity": {"opacity_mode": "InstancedOpacity", "opacity_params": {"values": f32(*values)}}}


def quantitative(*values):
    return {"color_mode": "Quantitative", "color_params": {"values": f32(*values), "colormap": "Viridis"}}


def rgb(r, g, b):
    return {"color_mode": "InstancedRgb", "color_params": {"r_values": f32(*r), "g_values": f32(*g),
                                                           "b_values": f32(*b)}}


def categorical(*codes):
    return {"color_mode": "Categorical", "color_params": {"codes": f32(*codes), "colormap": "Category10"}}


def with_second(params, key, value):
    """params with the second value of the two-element column `key` set to value."""
    column = params[key]
    return dict(params, **{key: f32(column["values"][0], value)})


def size_cases(name, layer_type, params, key, kept, n=2):
    # A size that is NaN or infinite: the last of n elements is not drawn.
    return {f"{name} {v} {key}": (
        layer(layer_type, **dict(params, **{key: per_element("InstancedSize", [kept] * (n - 1) + [v])})),
        layer(layer_type, **without_last(n, **dict(params, **{key: per_element("InstancedSize", [kept] * n)}))))
        for v in (NAN, INF, -INF)}


def opacity_cases(name, layer_type, params, key, n=2):
    # An opacity is clamped to [0, 1]; one that is NaN leaves the element out.
    return {f"{name} {v} {key}": (
        layer(layer_type, **params, **{key: per_element("InstancedOpacity", [1] * (n - 1) + [v])}),
        layer(layer_type, **without_last(n, **params)) if v != v else
        layer(layer_type, **params, **{key: per_element("InstancedOpacity", [1] * (n - 1) + [min(max(v, 0), 1)])}))
        for v in (NAN, INF, -INF)}


def position_cases(name, layer_type, params, key):
    # A position that is NaN or infinite: the element is not drawn.
    return {f"{name} {v} {key}": (layer(layer_type, **with_second(params, key, v)),
                                  layer(layer_type, **without_second(**params)))
            for v in (NAN, INF, -INF)}


# Filled and stroked shapes: two triangles (polygons 0 and 1), and a curve
# (one element) whose fill holds the first pick and whose outline is nearest
# to the second.
SHAPES = dict(filled=True, fill_color={"color_mode": "UniformRgb", "color_params": [0, 160, 0]},
              stroke_color={"color_mode": "UniformRgb", "color_params": [0, 0, 0]},
              stroke_width={"size_mode": "UniformSize", "size_params": 2})
POLYGONS = dict(SHAPES, polygons=f32(0.1, 0.1, 0.4, 0.1, 0.25, 0.9, 0.6, 0.1, 0.9, 0.1, 0.75, 0.9),
                polygon_offsets=POLY_OFFSETS)
CURVE = dict(SHAPES, commands=[["move_to", 0.1, 0.2], ["line_to", 0.5, 0.2], ["cubic_to", 0.6, 0.4, 0.6, 0.6, 0.5, 0.8],
                               ["line_to", 0.1, 0.8], {"type": "close"}])
SECOND_IN_BACKGROUND = [{"criteria_mode": "Categorical", "criteria_params": {
    "codes": {"dtype": "Int32", "values": [0, 1]}, "included_codes": [0]}}]


def background(key, values, enabled):
    # Polygons whose second is a background element, with a background value
    # of `key` that the layer enables or not.
    return dict(POLYGONS, selection_criteria=SECOND_IN_BACKGROUND,
                **{key: values, f"background_{key}": 0.5, f"enable_background_{key}": enabled})


def shape_cases():
    cases = {}
    for name, layer_type, params, n in (("polygon", "PolygonLayer", POLYGONS, 2), ("curve", "CurveLayer", CURVE, 1)):
        cases.update(size_cases(name, layer_type, params, "stroke_width", 2, n))
        cases.update(opacity_cases(name, layer_type, params, "stroke_opacity", n))
        cases.update(opacity_cases(name, layer_type, params, "fill_opacity", n))
    widths = per_element("InstancedSize", [2, 0])
    return {
        **cases,
        # A background element takes the layer's background value where the
        # layer enables it (a single number, always finite), else its own.
        **{f"polygon NaN {key}, background {'enabled' if enabled else 'not enabled'}": (
            layer("PolygonLayer", **background(key, per_element(mode, [kept, NAN]), enabled)),
            layer("PolygonLayer", **(background(key, per_element(mode, [kept, kept]), enabled) if enabled else
                                     without_second(**background(key, per_element(mode, [kept, kept]), enabled)))))
           for key, mode, kept in (("stroke_width", "InstancedSize", 2), ("stroke_opacity", "InstancedOpacity", 1),
                                   ("fill_opacity", "InstancedOpacity", 1))
           for enabled in (True, False)},
        # A stroke opacity counts only where the stroke width is above 0, and
        # a stroke's values only where there is an outline.
        "polygon NaN stroke_opacity of width 0": (
            layer("PolygonLayer", **dict(POLYGONS, stroke_width=widths),
                  stroke_opacity=per_element("InstancedOpacity", [1, NAN])),
            layer("PolygonLayer", **dict(POLYGONS, stroke_width=widths))),
        **{f"{name} {v} stroke_width, NaN stroke_opacity, not stroked": (
            layer(layer_type, **dict(params, stroked=False,
                                     stroke_width=per_element("InstancedSize", [2] * (n - 1) + [v]),
                                     stroke_opacity=per_element("InstancedOpacity", [1] * (n - 1) + [NAN]))),
            layer(layer_type, **dict(params, stroked=False)))
           for name, layer_type, params, n in (("polygon", "PolygonLayer", POLYGONS, 2),
                                               ("curve", "CurveLayer", CURVE, 1))
           for v in (NAN, INF)},
        "curve NaN fill_opacity, not filled": (
            layer("CurveLayer", **dict(CURVE, filled=False), fill_opacity=per_element("InstancedOpacity", [NAN])),
            layer("CurveLayer", **dict(CURVE, filled=False))),
    }


STROKED_POINTS = dict(POINTS, **STROKE, stroke_width=per_element("InstancedSize", [2, 2]))
STROKED_RECTS = dict(RECTS, stroke_width=per_element("InstancedSize", [2, 2]))

CASES = {
    **size_cases("point", "PointLayer", STROKED_POINTS, "stroke_width", 2),
    **size_cases("point", "PointLayer", POINTS, "point_radius", 5),
    **size_cases("line", "LineLayer", LINES, "stroke_width", 3),
    **size_cases("rect", "RectLayer", RECTS, "stroke_width", 2),
    # A mark wider than the view, whose stroke width is infinite.
    "point wide mark, inf stroke_width": (
        layer("PointLayer", **dict(STROKED_POINTS, point_radius=per_element("InstancedSize", [5, 1e30]),
                                   stroke_width=per_element("InstancedSize", [2, INF]))),
        layer("PointLayer", **without_second(**dict(STROKED_POINTS,
                                                    point_radius=per_element("InstancedSize", [5, 1e30]))))),
    **opacity_cases("point", "PointLayer", POINTS, "fill_opacity"),
    **opacity_cases("point", "PointLayer", STROKED_POINTS, "stroke_opacity"),
    **opacity_cases("line", "LineLayer", LINES, "stroke_opacity"),
    **opacity_cases("rect", "RectLayer", RECTS, "fill_opacity"),
    **opacity_cases("rect", "RectLayer", STROKED_RECTS, "stroke_opacity"),
    **position_cases("point", "PointLayer", POINTS, "position_x"),
    **position_cases("line", "LineLayer", LINES, "target_position_x"),
    **position_cases("line", "LineLayer", LINES, "source_position_y"),
    **position_cases("rect", "RectLayer", RECTS, "position_x1"),
    **position_cases("rect", "RectLayer", RECTS, "position_y0"),
    "rect opacity 7": (
        layer("RectLayer", **RECTS, fill_opacity=per_element("InstancedOpacity", [1, 7])),
        layer("RectLayer", **RECTS)),
    # A category code that is not finite is code 0: in the filter, the
    # selection and the colour; so is an object label.
    **{f"point {v} {kind} code": (
        layer("PointLayer", **POINTS, **{key: make(1, v)}), layer("PointLayer", **POINTS, **{key: make(1, 0)}))
        for v in (NAN, INF, -INF)
        for kind, key, make in (("filter", "filtering_criteria", lambda *c: [category_codes(*c)]),
                                ("selection", "selection_criteria", lambda *c: [category_codes(*c)]),
                                ("colour", "fill_color", categorical))},
    **{k: case for v in (NAN, INF, -INF) for k, case in mask_cases(f"{v} label", ((1, v), {}), ((1, 0), {})).items()},
    **{k: case for v in (NAN, INF, -INF)
       for k, case in mask_cases(f"object {v} colour code", ((1, 2), {"fill_color": categorical(1, v)}),
                                 ((1, 2), {"fill_color": categorical(1, 0)})).items()},
    # An object's opacity is clamped; one that is NaN leaves the object out
    # (the pick of a mask answers its labels all the same).
    **{k: case for v in (INF, -INF)
       for k, case in mask_cases(f"object {v} opacity", ((1, 2), object_opacities(1, v)),
                                 ((1, 2), object_opacities(1, min(max(v, 0), 1)))).items()},
    **mask_cases("object NaN opacity", ((1, 2), object_opacities(1, NAN)), ((1, 2), object_opacities(1, 0))),
    # An object's outline width that is not finite gives it no outline, as a
    # width of 0 does; its fill is drawn.
    **{k: case for v in (NAN, INF, -INF)
       for k, case in mask_cases(f"object {v} stroke_width",
                                 ((1, 2), dict(STROKE, stroked=True, stroke_width=per_element("InstancedSize", [2, v]))),
                                 ((1, 2), dict(STROKE, stroked=True, stroke_width=per_element("InstancedSize", [2, 0])))
                                 ).items()},
    # An object's quantitative colour value that is NaN is black, an infinite
    # one the colormap's end; a colour component that is NaN is 0.
    **{k: case for key, extra in (("fill_color", {}), ("stroke_color", {"stroked": True, "filled": False}))
       for k, case in {
           **mask_cases(f"object NaN quantitative {key}", ((1, 2), {**extra, key: quantitative(NAN, NAN)}),
                        ((1, 2), {**extra, key: {"color_mode": "UniformRgb", "color_params": [0, 0, 0]}})),
           **mask_cases(f"object infinite quantitative {key}", ((1, 2), {**extra, key: quantitative(-INF, INF)}),
                        ((1, 2), {**extra, key: quantitative(0, 1)})),
           **mask_cases(f"object non-finite {key} components",
                        ((1, 2), {**extra, key: rgb((NAN, 10), (INF, 20), (-INF, 30))}),
                        ((1, 2), {**extra, key: rgb((0, 10), (255, 20), (0, 30))})),
       }.items()},
    # A NaN quantitative colour value is black; an infinite one the
    # colormap's end on its side.
    "point NaN quantitative colour": (
        layer("PointLayer", **POINTS, fill_color=quantitative(NAN, NAN)),
        layer("PointLayer", **POINTS, fill_color={"color_mode": "UniformRgb", "color_params": [0, 0, 0]})),
    "point infinite quantitative colour": (
        layer("PointLayer", **POINTS, fill_color=quantitative(-INF, INF)),
        layer("PointLayer", **POINTS, fill_color=quantitative(0, 1))),
    # A colour component that is NaN is 0; infinite ones are clamped.
    "point non-finite colour components": (
        layer("PointLayer", **POINTS, fill_color=rgb((NAN, 10), (INF, 20), (-INF, 30))),
        layer("PointLayer", **POINTS, fill_color=rgb((0, 10), (255, 20), (0, 30)))),
    # A polygon with a vertex that is not finite is not drawn, fill nor outline.
    **{f"polygon {v} vertex": (polygons(v), polygons(0.9, **without_second())) for v in (NAN, INF, -INF)},
    # A shape whose fill opacity, stroke width or stroke opacity leaves it out
    # is not drawn, fill nor outline.
    **shape_cases(),
}


def marks(text):
    return text[text.index("</defs>"):] if "</defs>" in text else text


@pytest.mark.parametrize("case", CASES)
def test_the_svg_and_picks_follow_the_rule(case):
    given, expected = CASES[case]
    # SVG: the same marks.
    assert marks(svg(given, width=32, height=32, stores=STORES)) == marks(svg(expected, width=32, height=32,
                                                                             stores=STORES))
    # Picks over both elements: the same answers.
    for x in (8, 24):
        got = pick_result(x, 16, given, width=32, height=32, stores=STORES)["layer_results"]
        want = pick_result(x, 16, expected, width=32, height=32, stores=STORES)["layer_results"]
        assert got == want, x


CELL, COLUMNS = 32, 16


def in_cell(index, width, height, given):
    # The layer drawn in cell `index` of a grid of 32-pixel cells.
    row, column = divmod(index, COLUMNS)
    bounds = {"margin_left": column * CELL, "margin_right": width - (column + 1) * CELL,
              "margin_top": row * CELL, "margin_bottom": height - (row + 1) * CELL}
    return dict(given, layer_params=dict(given["layer_params"], bounds=bounds))


def cell(image, index):
    row, column = divmod(index, COLUMNS)
    return image[row * CELL:(row + 1) * CELL, column * CELL:(column + 1) * CELL]


def test_the_raster_follows_the_rule():
    # Every case in its own cell of one raster, beside the same cells drawn
    # as the rule says: the same pixels, cell by cell.
    names = list(CASES)
    width, height = COLUMNS * CELL, -(-len(names) // COLUMNS) * CELL
    got, want = (raster(*(in_cell(i, width, height, CASES[name][side]) for i, name in enumerate(names)),
                        width=width, height=height, stores=STORES) for side in (0, 1))
    assert [name for i, name in enumerate(names) if (cell(got, i) != cell(want, i)).any()] == []
    # The cells draw what a plot of that one layer draws.
    for i in (0, len(names) - 1):
        np.testing.assert_array_equal(cell(got, i), raster(CASES[names[i]][0], width=CELL, height=CELL,
                                                           stores=STORES))


def test_image_values_that_are_not_finite_take_the_window_ends_on_both_roads():
    # NaN is drawn as the window's low end, the infinities as its ends; the
    # pick answers the value as it is.
    from test_bitmap_layer import images, pixels

    image = layer("BitmapLayer", shape=[1, 1, 4], channel_settings=[{"window": [0, 1], "color": [1, 1, 1]}],
                  data=f32(0.5, NAN, INF, -INF), model_matrix=[0.25, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1])
    (embedded,) = images(svg(image, width=32, height=32))
    assert pixels(embedded)[0, :, 0].tolist() == [128, 0, 255, 0]
    assert raster(image, width=32, height=32)[16, 4::8, 0].tolist() == [128, 0, 255, 0]
    assert pick_result(12, 16, image, width=32, height=32)["layer_results"][0]["info"]["channel_0"] == "NaN"
