"""The asynchronous entry functions on plots without layers: results, errors, cancellation."""

import asyncio
import threading

import lzstring
import numpy as np
import pytest

import zelto_derad._internal as z
import zelto_derad.zarr as host
from conftest import CPU, WorkFailed, run

EMPTY = dict(plot_type="LayeredPlot", plot_params={"layers": []})


def failure_text(exc):
    return str(exc)


@pytest.mark.parametrize("width,height", [(100, 100), (1, 1), (640, 480)])
def test_vector_document_of_an_empty_plot(width, height):
    out = run(z.render_py, **EMPTY, **CPU, format="Vector", width=width, height=height)
    assert out == (
        f'<svg height="{height}" width="{width}" xmlns="http://www.w3.org/2000/svg">\n'
        f'<g height="{height}" width="{width}"/>\n</svg>'
    ).encode() + b"\x00"


def test_vector_fragment_and_compression():
    frag = run(z.render_py, **EMPTY, **CPU, format="Vector", svg_include_document=False)
    assert frag == b'<g height="100" width="100"/>\x00'
    packed = run(z.render_py, **EMPTY, **CPU, format="Vector", svg_compression_enabled=True)
    assert len(packed) % 2 == 1 and packed[-1] == 0
    payload = packed[:-1]
    units = "".join(chr((payload[i] << 8) | payload[i + 1]) for i in range(0, len(payload), 2))
    text = lzstring.LZString().decompress(units)
    assert text == run(z.render_py, **EMPTY, **CPU, format="Vector")[:-1].decode()


def test_raster_without_a_device_fails():
    with pytest.raises(WorkFailed) as e:
        run(z.render_py, **EMPTY, **CPU, format="Raster")
    assert "GPU context should be available for raster rendering" in failure_text(e.value)
    assert isinstance(e.value, Exception) and not isinstance(e.value, z.InternalError)


@pytest.mark.parametrize("name", ["NoSuchLayer", "pointlayer", "PointLayer ", "Point", ""])
def test_unknown_layer_type_fails_through_the_future(name):
    async def go():
        fut = z.render_py(plot_type="LayeredPlot", format="Vector", **CPU,
                          plot_params={"layers": [{"layer_type": name, "layer_params": {}}]})
        assert isinstance(fut, asyncio.Future)
        return await fut

    with pytest.raises(WorkFailed) as e:
        asyncio.run(go())
    assert str(e.value).endswith("Unknown layer type: " + name)


def test_queries_of_an_empty_plot():
    async def go():
        pick = await z.pick_py(50, 25.5, **EMPTY, **CPU)
        brush = await z.brush_py({"screen_vertices": [{"x": 1, "y": 2}], "brush_units_mode_x": "Pixels",
                                  "brush_units_mode_y": "Pixels", "brush_mode": "Rect"}, **EMPTY, **CPU)
        extent = await z.extent_py(**EMPTY, **CPU)
        outside = await z.pick_py(5, 5, **EMPTY, **CPU, margin_left=10)
        return pick, brush, extent, outside

    pick, brush, extent, outside = asyncio.run(go())
    assert list(pick) == ["data_coord", "screen_coord", "layer_results"]
    assert pick["data_coord"] == {"TwoD": {"x": 0.5, "y": float(np.float32(0.255))}}
    assert pick["screen_coord"] == {"x": 50.0, "y": 25.5}
    assert pick["layer_results"] == []
    assert brush == {"layer_results": []}
    assert extent == {"layer_results": []}
    assert outside["data_coord"] is None


def test_singular_camera_fails_only_inside_the_plot_area():
    cam = [0.0] * 16
    with pytest.raises(WorkFailed) as e:
        run(z.pick_py, 50, 50, **EMPTY, **CPU, camera_view=cam)
    assert "Forward projection matrix is not invertible" in str(e.value)
    r = run(z.pick_py, 5, 5, **EMPTY, **CPU, camera_view=cam, margin_left=10)
    assert r["data_coord"] is None


def test_no_running_loop_raises_at_once():
    with pytest.raises(RuntimeError):
        z.render_py(**EMPTY, **CPU, format="Vector")


def test_results_arrive_on_the_callers_loop_and_many_calls_complete():
    seen = []

    async def one(i):
        r = await z.render_py(**EMPTY, **CPU, format="Vector", width=10 + i)
        seen.append(threading.current_thread())
        return r

    async def go():
        bad = z.render_py(plot_type="LayeredPlot", format="Vector", **CPU,
                          plot_params={"layers": [{"layer_type": "Nope", "layer_params": {}}]})
        results = await asyncio.gather(*[one(i) for i in range(20)], bad, return_exceptions=True)
        return results

    results = asyncio.run(go())
    assert all(isinstance(r, bytes) for r in results[:20])
    assert isinstance(results[20], Exception)
    assert f'width="{10 + 7}"'.encode() in results[7]
    assert set(seen) == {threading.main_thread()}


def test_cancelled_future_gets_no_result():
    async def go():
        fut = z.render_py(**EMPTY, **CPU, format="Vector")
        fut.cancel()
        await asyncio.sleep(0.05)
        return fut

    fut = asyncio.run(go())
    assert fut.cancelled()


def test_default_raster_and_concurrent_sizes():
    async def go():
        default = await z.render_py()
        a, b = await asyncio.gather(
            z.render_py(**EMPTY, width=3, height=2), z.render_py(**EMPTY, width=65, height=1))
        return default, a, b

    default, a, b = asyncio.run(go())
    assert default == bytes(40000) + b"\x00"
    assert a == bytes(3 * 2 * 4) + b"\x00"
    assert b == bytes(65 * 4) + b"\x00"


def _ome_layer_with_path(path):
    return {"layer_type": "OmeZarrBitmapLayer", "layer_params": {
        "store_name": "empty", "array_path": path, "array_shape": [1, 2, 2], "array_dimension_order": "CYX",
        "channel_settings": [{"c_index": 0, "window": [0, 1], "color": [1, 0, 0]}]}}


BRUSH = {"screen_vertices": [{"x": 1, "y": 2}], "brush_units_mode_x": "Pixels", "brush_units_mode_y": "Pixels",
         "brush_mode": "Rect"}


# (call, awaited, texts the message carries): every text holds a NUL character.
@pytest.mark.parametrize("call, awaited, texts", [
    (lambda s: z.render_py(plot_type="LayeredPlot", format="Vector", **CPU, stores=s,
                           plot_params={"layers": [{"layer_type": "PointLayer\x00x", "layer_params": {}}]}),
     True, ["Unknown layer type: PointLayer\x00x"]),
    (lambda s: z.render_py(plot_type="LayeredPlot", format="Vector", **CPU, stores=s,
                           plot_params={"layers": [_ome_layer_with_path("0\x00")]}),
     True, ["Failed to open array at 0\x00: ", "is not a relative key"]),
    (lambda s: z.render_py(**EMPTY, **CPU, format="Vector\x00x"), False, ["unknown variant `Vector\x00x`"]),
    (lambda s: z.brush_py({**BRUSH, "brush_mode": "Rect\x00x"}, **EMPTY, **CPU), False,
     ["unknown variant `Rect\x00x`"]),
    (lambda s: z.render_to_script_py(code_format="Json\x00x", **EMPTY), False, ["unknown variant `Json\x00x`"]),
], ids=["layer type", "OME array path", "format", "brush mode", "code format"])
def test_messages_cross_to_python_whole(tmp_path, call, awaited, texts):
    host.register_directory_store("empty", tmp_path)
    stores = {"empty": {"store_type": "LocalStore", "store_params": {"path": str(tmp_path)}}}

    async def go():
        return await call(stores) if awaited else call(stores)

    with pytest.raises(Exception) as e:
        asyncio.run(go())
    assert isinstance(e.value, WorkFailed) == awaited
    for text in texts:
        assert text in str(e.value)


# ---- keywords that no function reads ----------------------------------------------------

# Every keyword of the plot description, with a value that reads.
DESCRIPTION = dict(schema_version="0.1.23", width=100, height=100, format="Vector", device_pixel_ratio=1.0,
                   camera_view=None, aspect_ratio_mode="Contain", aspect_ratio_alignment_mode="Center",
                   view_mode="2d", **EMPTY, plot_id="default_plot", stores=None, wait_for_store_gets=True,
                   timeout=None, cache_enabled=True, svg_compression_enabled=False, svg_include_document=True,
                   margin_left=None, margin_right=None, margin_top=None, margin_bottom=None, pickable=False, **CPU)


def warnings_of(caplog):
    return [(r.name, r.levelno, r.getMessage()) for r in caplog.records if r.name.startswith("zelto_core")]


@pytest.mark.parametrize("call, name", [
    (lambda **kw: run(z.render_py, **kw), "render_py"),
    (lambda **kw: run(z.pick_py, 5, 5, **kw), "pick_py"),
    (lambda **kw: run(z.extent_py, **kw), "extent_py"),
    (lambda **kw: z.render_to_script_py(code_format="Json", **kw), "render_to_script_py"),
])
def test_an_unknown_keyword_is_ignored_with_one_warning_naming_it(caplog, call, name):
    caplog.set_level("WARNING")
    assert call(**DESCRIPTION) == call(**DESCRIPTION, widht=200, code_format_="Json")
    assert sorted(warnings_of(caplog)) == [
        ("zelto_core.bindings.python", 30, f'{name}() ignores the unknown keyword argument "code_format_"'),
        ("zelto_core.bindings.python", 30, f'{name}() ignores the unknown keyword argument "widht"'),
    ]


def test_keywords_that_functions_read_themselves_are_not_unknown(caplog):
    caplog.set_level("WARNING")
    run(z.brush_py, brush_params={"screen_vertices": [], "brush_units_mode_x": "Pixels",
                                  "brush_units_mode_y": "Pixels", "brush_mode": "Rect"}, **DESCRIPTION)
    run(z.pick_py, screen_x=1, screen_y=2, **DESCRIPTION)
    z.render_to_script_py(code_format="Json", **DESCRIPTION)
    assert warnings_of(caplog) == []
    # Another function's keyword is unknown to a drawing call.
    run(z.render_py, **DESCRIPTION, code_format="Json")
    assert warnings_of(caplog) == [
        ("zelto_core.bindings.python", 30, 'render_py() ignores the unknown keyword argument "code_format"')]


def f32(*values):
    return {"dtype": "Float32", "values": list(values)}


def layers(*entries, **kw):
    """A description of the given (layer type, layer parameters) pairs."""
    return dict(plot_type="LayeredPlot", plot_params={"layers": [
        {"layer_type": t, "layer_params": p} for t, p in entries]}, **kw)


POINTS = {"layer_id": "pts", "position_x": f32(0.1, 0.5), "position_y": f32(0.2, 0.8)}
AXIS = {"layer_id": "ax", "position": "Bottom", "domain": [0, 10]}
COLUMN = ' (expected a column {"dtype": ..., "values": [...]})'
PYTHON_FORMS = ("expected None, bool, int, float, str, bytes, a list, tuple, set, mapping or dataclass instance; "
                "pass a numpy array as memoryview(a) or a.tolist()")

# (description, raised at once (else through the future), the whole message)
PARAMETER_ERRORS = [
    (layers(("PointLayer", {**POINTS, "position_x": [0.25, 0.5]})), False,
     'layer 0 (PointLayer, layer_id "pts"), key `layer_params.position_x`: invalid type: floating point `0.25`, '
     "expected variant identifier" + COLUMN),
    (layers(("AxisLinearLayer", AXIS), ("PointLayer", {**POINTS, "fill_opacity": {
        "opacity_mode": "UniformOpacity", "opacity_params": None}})), False,
     'layer 1 (PointLayer, layer_id "pts"), key `layer_params.fill_opacity.opacity_params`: invalid type: null, '
     "expected f32"),
    (layers(("LegendPointSizeQuantitativeLayer", {"layer_id": "sl", "num_steps": -1})), False,
     'layer 0 (LegendPointSizeQuantitativeLayer, layer_id "sl"), key `layer_params.num_steps`: invalid value: '
     "integer `-1`, expected u32"),
    (layers(("PointLayer", {**POINTS, "fill_color": {"color_params": {"colormap": "Viridis", "values": f32(1, 2)},
                                                      "color_mode": "Quantitative", "label": 1},
                            "stroke_color": {"color_mode": "Categorical", "color_params": {
                                "codes": {"dtype": "Uint8", "values": [0, 1]}, "colormap": "category10"}}})), False,
     'layer 0 (PointLayer, layer_id "pts"), key `layer_params.stroke_color.color_params.colormap`: unknown variant '
     "`category10`, expected one of `Accent`, `Category10`, `Category20`, `Category20b`, `Category20c`, "
     "`Observable10`, `Dark2`, `Paired`, `Pastel1`, `Pastel2`, `Set1`, `Set2`, `Set3`, `Tableau10`, `Tableau20`"),
    (layers(("ZarrHistogramLayer", {"layer_id": "zh", "data_key": "v", "selection_criteria": [
        {"criteria_mode": "Quantitative", "criteria_params": {"values_key": "x", "min": 0}},
        {"criteria_mode": "Quantitative", "criteria_params": {"values_key": "x", "min": "low"}}]})), False,
     'layer 0 (ZarrHistogramLayer, layer_id "zh"), key `layer_params.selection_criteria[1].criteria_params.min`: '
     'invalid type: string "low", expected f32'),
    (layers(("PointLayer", {"position_x": f32(1), "position_y": f32(1), "fill_color": {
        "color_mode": "Quantitative", "color_params": {"colormap": "Viridis"}}})), False,
     "layer 0 (PointLayer), key `layer_params.fill_color.color_params`: missing field `values` (`values` takes"
     + COLUMN[10:]),
    (layers(("CurveLayer", {"layer_id": "c", "commands": [{"type": "move_to", "x": 0, "y": "0"}]})), False,
     'layer 0 (CurveLayer, layer_id "c"), key `layer_params.commands[0].y`: invalid type: string "0", expected f32'),
    (layers(("CurveLayer", {"layer_id": "c", "commands": [["move_to", 0, 0], ["line_to", 1, None]]})), False,
     'layer 0 (CurveLayer, layer_id "c"), key `layer_params.commands[1][2]`: invalid type: null, expected f32'),
    (layers(("OmeZarrBitmaskLayer", {"layer_id": "m", "channel_settings": [{"c_index": "0"}]})), False,
     'layer 0 (OmeZarrBitmaskLayer, layer_id "m"), key `layer_params.channel_settings[0].c_index`: invalid type: '
     'string "0", expected u32'),
    (layers(("PointLayer", {**POINTS, "position_x": f32(2**64)})), False,
     'layer 0 (PointLayer, layer_id "pts"), key `layer_params.position_x.values[0]`: out of range integral type '
     "conversion attempted (18446744073709551616 is beyond the 64-bit integers; write it as a float)"),
    # Read on the calling thread: values with no JSON form, keywords.
    (layers(("PointLayer", {**POINTS, "fill_color": {"color_mode": "Quantitative", "color_params": {
        "values": list(np.arange(3, dtype=np.float32)), "colormap": "Viridis"}}})), True,
     'layer 0 (PointLayer, layer_id "pts"), key `layer_params.fill_color.color_params.values[0]`: '
     "unsupported type float32 (" + PYTHON_FORMS + ")"),
    (layers(("AxisLinearLayer", AXIS), ("PointLayer", {**POINTS, "position_y": {
        "dtype": "Float32", "values": np.zeros(2, np.float32)}})), True,
     'layer 1 (PointLayer, layer_id "pts"), key `layer_params.position_y.values`: unsupported type ndarray ('
     + PYTHON_FORMS + ")"),
    (layers(("PointLayer", POINTS), width=64.0), True,
     "key `width`: TypeError: 'float' object cannot be interpreted as an integer "
     "(expected an int from 0 to 4294967295)"),
    (layers(("PointLayer", POINTS), timeout=-1), True,
     "key `timeout`: out of range integral type conversion attempted (-1 is not an int from 0 to 4294967295)"),
    (layers(("PointLayer", POINTS), device_pixel_ratio="2"), True,
     "key `device_pixel_ratio`: TypeError: must be real number, not str (expected a float or an int)"),
    (layers(("PointLayer", POINTS), format="vector"), True,
     "key `format`: unknown variant `vector`, expected `Raster` or `Vector`"),
    (layers(("PointLayer", POINTS), stores={"s": {"store_type": "MemoryStore", "store_params": {}}}), True,
     "key `stores.s.store_params`: missing field `message` (`message` takes a string)"),
    (dict(plot_type="LayeredPlot", plot_params={"layers": [{"layer_type": "PointLayer"}]}), True,
     "key `plot_params.layers[0]`: missing field `layer_params`"),
]


@pytest.mark.parametrize("kwargs,at_once,message", PARAMETER_ERRORS)
def test_parameter_errors_name_the_layer_the_key_path_and_the_form(kwargs, at_once, message):
    kwargs = dict(kwargs, format=kwargs.get("format", "Vector"), **CPU)
    if at_once:
        with pytest.raises(z.InternalError) as e:
            z.render_py(**kwargs)
        assert str(e.value) == message
        assert isinstance(e.value, ValueError)
    else:
        with pytest.raises(WorkFailed) as e:
            run(z.render_py, **kwargs)
        assert str(e.value).endswith(": " + message), str(e.value)
