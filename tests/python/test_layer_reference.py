"""The notes of the layer reference hold: a key that docs/layers.md says
changes nothing leaves the plot as it was, a failure that a note quotes is
the one the call gives, and each such key carries its note under its layer."""

import json
import pathlib
import re

import numpy as np
import pytest
import zarr

import zelto_derad.zarr as host
from conftest import CPU, WorkFailed, f32, failure, plot, raster, run, svg, u32
from zelto_derad._internal import render_py

REFERENCE = (pathlib.Path(__file__).resolve().parents[2] / "docs" / "layers.md").read_text()


def note(layer_type, key):
    """The note under the layer's table that starts with the key, or None."""
    section = REFERENCE.split(f"\n## {layer_type}\n", 1)[1].split("\n## ", 1)[0]
    found = re.search(rf"^`{key}`: (.*)$", section, flags=re.M)
    return found and found.group(1)


def layer(kind, **params):
    return {"layer_type": kind, "layer_params": params}


@pytest.fixture(scope="module")
def stores(tmp_path_factory):
    """A store with point columns and a 6 x 8 image, as a call's `stores` map."""
    root = tmp_path_factory.mktemp("reference") / "reference_store"
    group = zarr.open_group(str(root), mode="w", zarr_format=3)
    for key, data in {"x": np.array([0.1, 0.5, 0.9], np.float32), "y": np.array([0.2, 0.8, 0.4], np.float32),
                      "c": np.array([0, 1, 2], np.int64), "v": np.array([1, 5, 9], np.float32),
                      "img": np.arange(48, dtype=np.uint16).reshape(6, 8)}.items():
        group.create_array(key, shape=data.shape, dtype=data.dtype, chunks=data.shape)[...] = data
    host.register_directory_store("reference_store", root)
    return {"reference_store": {"store_type": "LocalStore", "store_params": {"path": str(root)}}}


BARS = dict(layer_id="b", orientation="Vertical", identifier=["a", "b", "c"], quantity=[0.2, 0.5, 0.9],
            data_unit_mode_for_identifier_dim="Pixels", data_unit_mode_for_quantity_dim="Data")
HISTOGRAM = dict(layer_id="h", orientation="Vertical", data=[0.1, 0.2, 0.25, 0.7, 0.9], num_bins=5)
# Points 2 and 3 are selected, point 1 is drawn in the background style.
POINTS = dict(layer_id="z", x_key="x", y_key="y", color_key="c", point_radius=6.0, point_opacity=1.0,
              selection_criteria=[{"criteria_mode": "Quantitative", "criteria_params": {"values_key": "v", "min": 4}}])
IMAGE = dict(layer_id="o", array_path="img", array_shape=[6, 8],
             channel_settings=[{"c_index": 0, "window": [0, 50], "color": [1, 1, 0]}])
MASK = dict(layer_id="m", array_path="img", array_shape=[6, 8], channel_settings=[{"c_index": 0, "stroked": True}])
SCALE = {"domain": [0, 100], "range": [2, 14], "clamp": False}
TEXT = dict(layer_id="t", text_vec=["Abc"], position_x=f32(0.05), position_y=f32(0.3), text_size=16)
# A view whose ends are not tick values.
CAMERA = {"camera_view": [0.8, 0, 0, 0, 0, 0.7, 0, 0, 0, 0, 1, 0, 0.03, 0.05, 0, 1]}


@pytest.mark.parametrize(
    "kind, params, key, value",
    [
        ("AxisLinearLayer", dict(layer_id="a", position="Left"), "fit_outer_ticks", True),
        ("BarPlotLayer", BARS, "data_unit_mode_for_quantity_dim", "Pixels"),
        ("BarPlotLayer", BARS, "data_unit_mode_for_identifier_dim", "Data"),
        ("BarPlotLayer", {**BARS, "orientation": "Horizontal"}, "data_unit_mode_for_identifier_dim", "Normalized"),
        ("HistogramLayer", HISTOGRAM, "data_min", -3),
        ("HistogramLayer", HISTOGRAM, "data_max", 7),
        ("PrecomputedHistogramLayer", dict(layer_id="p", num_bins=3, quantity=[0.2, 0.4, 0.6]), "quantity_max", 0.3),
        ("PrecomputedHistogramLayer", dict(layer_id="p", num_bins=3, quantity=[0.2, 0.4, 0.6]), "background_fill_color",
         [255, 0, 0]),
        ("ZarrPointLayer", POINTS, "background_stroke_color", [255, 0, 0]),
        ("OmeZarrBitmapLayer", IMAGE, "array_chunk_shape", [2, 3]),
        ("OmeZarrBitmaskLayer", MASK, "array_chunk_shape", [7]),
        ("LegendColormapQuantitativeLayer", dict(layer_id="l", scale=SCALE), "scale",
         {**SCALE, "range": [0.2, 0.8], "clamp": True}),
        ("LegendPointSizeQuantitativeLayer", dict(layer_id="s", scale=SCALE), "scale", {**SCALE, "clamp": True}),
    ],
)
def test_keys_noted_as_changing_nothing_leave_the_plot_as_it_was(stores, kind, params, key, value):
    plain = svg(layer(kind, **params), stores=stores, **CAMERA)
    assert svg(layer(kind, **{**params, key: value}), stores=stores, **CAMERA) == plain
    assert re.search("changes nothing|not the drawing", note(kind, key) or "")


# One element of each fails its selection, so it takes the background values.
LOOKS = dict(fill_color={"color_mode": "UniformRgb", "color_params": [0, 0, 255]},
             stroke_color={"color_mode": "UniformRgb", "color_params": [255, 0, 0]},
             stroke_width={"size_mode": "UniformSize", "size_params": 2.0})
SECOND_SELECTED = [{"criteria_mode": "Quantitative", "criteria_params": {"values": f32(0, 1), "min": 0.5}}]
NONE_SELECTED = [{"criteria_mode": "Quantitative", "criteria_params": {"values": f32(0), "min": 0.5}}]
SHAPES = {
    "PointLayer": dict(position_x=f32(0.3, 0.7), position_y=f32(0.5, 0.5), selection_criteria=SECOND_SELECTED),
    "LineLayer": dict(source_position_x=f32(0.2, 0.2), source_position_y=f32(0.3, 0.7),
                      target_position_x=f32(0.8, 0.8), target_position_y=f32(0.3, 0.7),
                      selection_criteria=SECOND_SELECTED),
    "RectLayer": dict(position_x0=f32(0.1, 0.6), position_y0=f32(0.1, 0.1), position_x1=f32(0.4, 0.9),
                      position_y1=f32(0.9, 0.9), selection_criteria=SECOND_SELECTED),
    "CurveLayer": dict(commands=[["move_to", 0.1, 0.1], ["line_to", 0.9, 0.2], ["line_to", 0.5, 0.9], ["close"]],
                       filled=True, stroked=True, selection_criteria=NONE_SELECTED),
    "PolygonLayer": dict(polygons=f32(0.1, 0.1, 0.9, 0.2, 0.5, 0.9), polygon_offsets=u32(0, 3), filled=True,
                         stroked=True, selection_criteria=NONE_SELECTED),
}
BACKGROUND_VALUES = {"fill_opacity": 0.2, "stroke_opacity": 0.2, "point_radius": 9.0, "stroke_width": 6.0}


@pytest.mark.parametrize("kind, value", [
    *(("PointLayer", v) for v in ("fill_opacity", "stroke_opacity", "point_radius", "stroke_width")),
    *(("LineLayer", v) for v in ("stroke_opacity", "stroke_width")),
    *((kind, v) for kind in ("RectLayer", "CurveLayer", "PolygonLayer")
      for v in ("fill_opacity", "stroke_opacity", "stroke_width")),
])
def test_background_values_need_their_switch(kind, value):
    def drawn(**params):
        return svg(layer(kind, layer_id="g", **LOOKS, **SHAPES[kind], **params))

    key, switch = f"background_{value}", f"enable_background_{value}"
    plain = drawn()
    assert drawn(**{key: BACKGROUND_VALUES[value]}) == plain
    assert drawn(**{switch: True}) == plain
    assert drawn(**{key: BACKGROUND_VALUES[value], switch: True}) != plain
    assert f"`{switch}` `true`" in (note(kind, key) or "") and "changes nothing" in note(kind, key)


@pytest.mark.parametrize("kind, params", [("OmeZarrBitmapLayer", IMAGE), ("OmeZarrBitmaskLayer", MASK)])
def test_array_metadata_stands_in_for_the_stores_own(stores, kind, params):
    root = pathlib.Path(stores["reference_store"]["store_params"]["path"])
    metadata = json.loads((root / "img" / "zarr.json").read_text())
    plain = svg(layer(kind, **params), stores=stores)
    assert svg(layer(kind, **params, array_metadata=metadata), stores=stores) == plain
    # A smaller shape than the stored one is believed: the store's document is not read. (Without the cache,
    # since planes already in the memo are not read again.)
    message = failure(layer(kind, **params, array_metadata={**metadata, "shape": [3, 4]}), stores=stores,
                      cache_enabled=False)
    assert "does not lie within the array of shape [3, 4]" in message
    assert "changes nothing" in (note(kind, "array_metadata") or "")


@pytest.mark.parametrize(
    "kind, params, noted",
    [
        ("PointLayer", dict(point_radius_unit_mode_x="Data"), ("PointLayer", "point_radius_unit_mode_x")),
        # The Zarr point layer's note refers to the point layer's for unequal units.
        ("ZarrPointLayer", {**POINTS, "point_radius_unit_mode_y": "Data"}, ("PointLayer", "point_radius_unit_mode_x")),
        ("ZarrPointLayer", {**POINTS, "point_radius_unit_mode_x": "Data", "point_radius_unit_mode_y": "Data",
                            "data_unit_mode_y": "Pixels"}, ("ZarrPointLayer", "point_radius_unit_mode_x")),
        ("OmeZarrBitmapLayer", {**IMAGE, "array_shape": []}, ("OmeZarrBitmapLayer", "array_shape")),
        ("OmeZarrBitmaskLayer", {**MASK, "array_shape": []}, ("OmeZarrBitmaskLayer", "array_shape")),
        # No channel: the default of `channel_settings`.
        ("BitmapLayer", dict(layer_id="i", shape=[1, 2, 2], data={"dtype": "Uint8", "values": [0, 1, 2, 3]}),
         ("BitmapLayer", "channel_settings")),
        ("BitmaskLayer", dict(layer_id="i", shape=[1, 2, 2], data={"dtype": "Uint8", "values": [0, 1, 2, 3]}),
         ("BitmaskLayer", "channel_settings")),
        ("OmeZarrBitmapLayer", {**IMAGE, "channel_settings": []}, ("OmeZarrBitmapLayer", "channel_settings")),
        ("OmeZarrBitmaskLayer", {**MASK, "channel_settings": []}, ("OmeZarrBitmaskLayer", "channel_settings")),
        # A float32 position column.
        ("ZarrPoint3dLayer", dict(layer_id="p", x_key="x", y_key="y", z_key="v", color_key="c"),
         ("ZarrPoint3dLayer", "x_key")),
        ("HistogramLayer", {**HISTOGRAM, "data_min": 1, "data_max": 0}, ("HistogramLayer", "data_min")),
    ],
)
def test_failures_quoted_by_a_note_are_the_calls_own(stores, kind, params, noted):
    message = failure(layer(kind, **params), stores=stores)
    quoted = re.findall(r'"([^"]{20,})"', note(*noted) or "")
    assert quoted and any(q in message for q in quoted), (message, quoted)


@pytest.mark.parametrize("key, value", [("font_weight", "Bold"), ("font_style", "Italic")])
def test_face_keys_change_the_raster_only_with_a_font_family(key, value):
    def pixels(**params):
        return raster(layer("TextLayer", **TEXT, **params), width=48, height=24).tobytes()

    assert pixels(**{key: value}) == pixels()
    assert pixels(font_family="Helvetica", **{key: value}) != pixels(font_family="Helvetica")
    # The SVG names the face the raster draws.
    assert svg(layer("TextLayer", **TEXT, **{key: value})) == svg(layer("TextLayer", **TEXT))
    assert svg(layer("TextLayer", **TEXT, font_family="Helvetica", **{key: value})) != svg(
        layer("TextLayer", **TEXT, font_family="Helvetica"))
    assert "only together with `font_family`" in (note("TextLayer", key) or "")


def test_rect_strokes_where_rectangles_meet_are_as_the_note_says():
    white = {"color_mode": "UniformRgb", "color_params": [255, 255, 255]}
    rects = layer("RectLayer", layer_id="r", position_x0=f32(0, 0.5), position_y0=f32(0, 0),
                  position_x1=f32(0.5, 1), position_y1=f32(1, 1),
                  fill_color={"color_mode": "UniformRgb", "color_params": [0, 0, 0]},
                  stroke_width={"size_mode": "UniformSize", "size_params": 1}, stroke_color=white)
    frame = dict(width=20, height=10, aspect_ratio_mode="Ignore")
    # One element per rectangle, fill and stroke together, in element order.
    elements = re.findall(r"<rect fill=[^>]*>", svg(rects, **frame))
    assert len(elements) == 2 and all('stroke="rgb(255, 255, 255)" stroke-width="1"' in e for e in elements)
    assert 'x="0"' in elements[0] and 'x="10"' in elements[1]
    # The raster's border at the common edge x = 10 is one whole pixel column.
    row = raster(rects, **frame)[5, 1:19, 0]
    assert list(np.flatnonzero(row)) == [8] and row[8] == 255
    assert "in element order" in (note("RectLayer", "stroke_width") or "")



PX_UNITS = dict(data_unit_mode_x="Pixels", data_unit_mode_y="Pixels")


def type_note(name):
    """The sentences under a type's heading."""
    return REFERENCE.split(f"\n### {name}\n\n", 1)[1].split("\n\n", 1)[0]


def test_text_atlas_capacity_is_as_the_note_says():
    def texts(*counts, **kw):
        layers = [layer("TextLayer", layer_id=f"t{i}", text_vec=["abc"] * n, position_x=f32(*[0.5] * n),
                        position_y=f32(*[0.5] * n)) for i, n in enumerate(counts)]
        return run(render_py, **plot(*layers, width=8, height=8, **kw))[-1]

    message = "Text Atlas of 8190x8631 texels exceeds the maximum texture size (8192x8192)"
    assert texts(76_000) == 0 and texts(40_000, 40_000) == 0
    with pytest.raises(WorkFailed) as failed:
        texts(80_000)
    assert message in str(failed.value)
    assert texts(80_000, format="Vector", **CPU) == 0
    said = note("TextLayer", "text_vec")
    assert message in said and "about 76,000 texts of three letters" in said and "several layers" in said


def test_polygon_layout_is_as_the_notes_say():
    # A triangle, then a quadrilateral: vertices 0 to 2 and 3 to 6.
    vertices = f32(0.1, 0.1, 0.4, 0.1, 0.25, 0.4, 0.5, 0.5, 0.9, 0.5, 0.9, 0.9, 0.5, 0.9)

    def paths(*offsets):
        drawn = svg(layer("PolygonLayer", layer_id="g", polygons=vertices, polygon_offsets=u32(*offsets),
                          filled=True, stroked=False, fill_color={"color_mode": "UniformRgb", "color_params": [0, 0, 255]}))
        return [p.count(" L ") + 1 for p in re.findall(r'<path[^>]* d="([^"]*)"', drawn)]

    assert paths(0, 3, 7) == paths(0, 3, 9) == [3, 4]
    assert paths(0, 3, 2) == [3] and paths(3, 0) == []
    assert "[0, 3, 7]: a triangle of vertices 0 to 2, then a quadrilateral of vertices 3 to 6" in note(
        "PolygonLayer", "polygon_offsets")
    assert "decrease) draws nothing" in note("PolygonLayer", "polygon_offsets")
    assert "(x0, y0, x1, y1, ...)" in note("PolygonLayer", "polygons")


def test_palette_codes_wrap_around_and_an_empty_custom_palette_draws_black():
    def colours(mode, codes, colormap):
        points = layer("PointLayer", layer_id="p", position_x=f32(*[0.5] * len(codes)),
                       position_y=f32(*[0.5] * len(codes)),
                       fill_color={"color_mode": mode, "color_params": {
                           "codes" if mode == "Categorical" else "values": {"dtype": "Int32", "values": codes},
                           "colormap": colormap}})
        return re.findall(r'fill="(rgb[^"]*)"', svg(points))

    first, ninth, again, last = colours("Categorical", [0, 8, 9, -1], "Set1")
    assert again == first and last == ninth and first != ninth
    assert colours("CategoricalCustom", [0, 1, 2], [[255, 0, 0], [0, 255, 0]])[2] == "rgb(255, 0, 0)"
    assert set(colours("CategoricalCustom", [0, 3], [])) == {"rgb(0, 0, 0)"}
    # The raster wraps alike.
    dots = layer("PointLayer", layer_id="p", position_x=f32(1.5, 5.5), position_y=f32(2, 2), **PX_UNITS,
                 point_radius={"size_mode": "UniformSize", "size_params": 1.5},
                 fill_color={"color_mode": "Categorical", "color_params": {
                     "codes": {"dtype": "Int32", "values": [9, -1]}, "colormap": "Set1"}})
    empty = layer("PointLayer", layer_id="q", position_x=f32(3.5), position_y=f32(6), **PX_UNITS,
                  point_radius={"size_mode": "UniformSize", "size_params": 1.5},
                  fill_color={"color_mode": "CategoricalCustom", "color_params": {
                      "values": {"dtype": "Int32", "values": [0]}, "colormap": []}})
    pixels = raster(dots, empty, width=8, height=8)
    assert [f"rgb({r}, {g}, {b})" for r, g, b in (pixels[5, 1, :3], pixels[5, 5, :3])] == [first, ninth]
    assert pixels[1, 3].tolist() == [0, 0, 0, 255]
    assert "code 9 takes the colour of code 0, and code -1 that of code 8" in type_note("CategoricalParams")
    assert "An empty `colormap` draws every element black" in type_note("CategoricalCustomParams")


def dot_plot_room(m):
    """The height below the plot area's top that the note gives the dot plot's legends."""
    return 7 * m + 126 + max(0.2 * m, 6)


@pytest.mark.parametrize("gene_length, category_length, m", [(150, 600, 67.5), (20, 80, 9.0)])
def test_dot_plot_legends_reach_as_far_as_the_note_says(tmp_path, gene_length, category_length, m):
    anndata = pytest.importorskip("anndata")
    pd = pytest.importorskip("pandas")
    root = tmp_path / "adata"
    obs = pd.DataFrame({"bulk_labels": pd.Categorical(list("abcd"))}, index=[f"c{i}" for i in range(4)])
    anndata.AnnData(X=np.array([[1.0], [2.0], [0.0], [3.0]], np.float32), obs=obs,
                    var=pd.DataFrame(index=["G0"])).write_zarr(str(root))
    host.register_directory_store("reference_adata", root)
    # One gene, four categories: M = 0.45 min(gene_length / 1, category_length / 4).
    assert max(0.45 * min(gene_length, category_length / 4), 1) == m
    top, right = 20, int(max(110, 2 * m + 33)) + 1
    height = top + category_length + 40
    drawn = svg(layer("AdataZarrDotPlotLayer", layer_id="d", var_names=["G0"]), width=40 + gene_length + right,
                height=height, margin_left=40, margin_right=right, margin_top=top, margin_bottom=40,
                stores={"reference_adata": {"store_type": "LocalStore", "store_params": {"path": str(root)}}})
    steps = [tuple(map(float, c)) for c in re.findall(
        r'<circle cx="[^"]*" cy="([^"]*)" fill="rgb\(120, 120, 120\)" opacity="1" r="([^"]*)"/>', drawn)]
    cy, r = max(steps)
    # The label of the lowest step is 12-px text centred on it.
    assert re.search(rf'dominant-baseline="middle"[^>]*font-size="12"[^>]* y="{cy:g}">0.20<', drawn)
    assert max(cy + r, cy + 6) == pytest.approx(top + dot_plot_room(m), abs=1e-4)
    said = note("AdataZarrDotPlotLayer", "bounds")
    assert "top margin + 7M + 126 px + max(0.2M, 6) px" in said
    for example in (22.5, 67.5):
        assert f"with M = {example:g}, the top margin + {dot_plot_room(example):g} px" in said


@pytest.mark.parametrize("kind, params, fill", [
    ("PointLayer", dict(position_x=f32(0.5), position_y=f32(0.5)), "rgb(0, 0, 0)"),
    ("RectLayer", dict(position_x0=f32(0.2), position_y0=f32(0.2), position_x1=f32(0.8), position_y1=f32(0.8)),
     "rgb(0, 0, 0)"),
    ("TextLayer", dict(position_x=f32(0.5), position_y=f32(0.5), text_vec=["abc"]), "rgb(0, 0, 0)"),
    ("PolygonLayer", dict(polygons=f32(0.1, 0.1, 0.9, 0.1, 0.5, 0.9), polygon_offsets=u32(0, 3), filled=True,
                          stroked=False), "rgb(0, 0, 0)"),
    ("CurveLayer", dict(commands=[["move_to", 0.1, 0.1], ["line_to", 0.9, 0.1], ["line_to", 0.5, 0.9], ["close"]],
                        filled=True, stroked=False), "rgb(0, 0, 0)"),
    ("BarPlotLayer", dict(data_unit_mode_for_identifier_dim="Pixels", data_unit_mode_for_quantity_dim="Data",
                          orientation="Vertical", identifier=["a"], quantity=[1], render_categorical_axis=False,
                          render_quantitative_axis=False), "rgb(0, 0, 0)"),
    ("PrecomputedHistogramLayer", dict(num_bins=2, quantity=[1, 1]), "rgb(76, 120, 168)"),
    ("HistogramLayer", dict(orientation="Vertical", data=[0.1, 0.9], num_bins=2), "rgb(76, 120, 168)"),
])
def test_an_absent_fill_color_draws_what_the_note_says(kind, params, fill):
    doc = svg(layer(kind, layer_id="l", **params))
    # The shapes' fills, not the axes' lines and labels.
    fills = set(re.findall(r'<(?:circle|rect|path|text)[^>]* fill="(rgb[^"]*)"', doc))
    assert fill in fills and fills <= {fill, "rgb(0, 0, 0)"}
    assert note(kind, "fill_color").startswith("when absent,") and fill[len("rgb"):] in note(kind, "fill_color")
