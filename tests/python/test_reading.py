"""Arguments of the entry functions: what is read on the calling thread, and the
exact texts of the failures raised there."""

import array
import asyncio
import collections.abc
import dataclasses
import inspect

import pytest

from zelto_derad import _internal
from conftest import WorkFailed, run

InternalError = _internal.InternalError

PLOT = {"plot_type": "LayeredPlot", "plot_params": {"layers": []}}
BRUSH = {
    "screen_vertices": [{"x": 1, "y": 2.5}],
    "brush_units_mode_x": "Pixels",
    "brush_units_mode_y": "Data",
    "brush_mode": "Rect",
}


def assert_reads_ok(fn, *args, **kwargs):
    """The call got past reading its arguments: it either hands the work off
    (an awaitable, which is dropped here), needs a running event loop, returns
    its text at once (script export), or the hand-off is not part of this build."""
    try:
        result = fn(*args, **kwargs)
    except NotImplementedError:
        return
    except RuntimeError as e:
        assert "no running event loop" in str(e)
        return
    if isinstance(result, str):
        return
    if isinstance(result, asyncio.Future):
        result.cancel()
    elif inspect.iscoroutine(result):
        result.close()
    else:
        assert inspect.isawaitable(result), result


def read_error(fn, *args, **kwargs):
    with pytest.raises(InternalError) as info:
        fn(*args, **kwargs)
    return str(info.value)


class Opaque:
    pass


@dataclasses.dataclass
class Vertex:
    x: float
    y: float


@dataclasses.dataclass
class Brush:
    screen_vertices: list
    brush_units_mode_x: str
    brush_units_mode_y: str
    brush_mode: str


@dataclasses.dataclass
class Layer:
    layer_type: str
    layer_params: dict


class ReadOnlyMapping(collections.abc.Mapping):
    def __init__(self, d):
        self._d = dict(d)

    def __getitem__(self, k):
        return self._d[k]

    def __iter__(self):
        return iter(self._d)

    def __len__(self):
        return len(self._d)


def test_internal_error_is_an_exception():
    assert issubclass(InternalError, ValueError)
    assert issubclass(InternalError, Exception)


def SCRIPT(**kw):
    return _internal.render_to_script_py(code_format="Json", **kw)


ENTRIES = [
    pytest.param(lambda **kw: _internal.render_py(**kw), id="render"),
    pytest.param(lambda **kw: _internal.pick_py(1, 2, **kw), id="pick"),
    pytest.param(lambda **kw: _internal.brush_py(BRUSH, **kw), id="brush"),
    pytest.param(lambda **kw: _internal.extent_py(**kw), id="extent"),
    pytest.param(SCRIPT, id="script"),
]

MEMORY = {"store_type": "MemoryStore", "store_params": {"message": "m"}}

PLOT_ERRORS = [
    ({"width": 5}, "missing field `plot_type`"),
    ({"plot_params": {"layers": []}}, "missing field `plot_type`"),
    ({"plot_type": "LayeredPlot"}, "missing field `plot_params`"),
    ({"plot_type": "LayeredPlot", "plot_params": {}}, 'key `plot_params`: missing field `layers` (`layers` takes '
                                                      'a list, each item struct LayerParams)'),
    ({"plot_type": "LayeredPlot", "plot_params": {"layers": [{"layer_params": {}}]}}, 'key `plot_params.layers[0]'
                                                                                      '`: missing field `layer_ty'
                                                                                      'pe` (`layer_type` takes a '
                                                                                      'string)'),
    ({"plot_type": "LayeredPlot", "plot_params": {"layers": [{"layer_type": "PointLayer"}]}},
     'key `plot_params.layers[0]`: missing field `layer_params`'),
    ({"plot_type": "Layered", "plot_params": {"layers": []}}, 'key `plot_type`: unknown variant `Layered`, '
                                                              'expected `LayeredPlot`'),
    ({"plot_type": 1, "plot_params": {"layers": []}}, 'key `plot_type`: invalid value: integer `1`, expected '
                                                      'variant index 0 <= i < 1'),
    ({"plot_type": {}, "plot_params": {"layers": []}}, 'key `plot_type`: invalid value: map, expected map with a '
                                                       'single key'),
    ({"plot_type": "LayeredPlot", "plot_params": []},
     'key `plot_params`: invalid length 0, expected struct LayeredPlotRenderParams with 1 element'),
    ({"plot_type": "LayeredPlot", "plot_params": {"layers": [["PointLayer"]]}},
     'key `plot_params.layers[0]`: invalid length 1, expected struct LayerParams with 2 elements'),
    ({"plot_type": "LayeredPlot", "plot_params": [[], 1]},
     'key `plot_params`: invalid length 2, expected struct LayeredPlotRenderParams with 1 element'),
    ({"plot_type": "LayeredPlot", "plot_params": {"layers": [["PointLayer", {}, 3]]}},
     'key `plot_params.layers[0]`: invalid length 3, expected struct LayerParams with 2 elements'),
    ({"plot_type": "LayeredPlot", "plot_params": 3}, 'key `plot_params`: invalid type: integer `3`, expected '
                                                     'struct LayeredPlotRenderParams'),
    ({"plot_type": "LayeredPlot", "plot_params": {"layers": 3}}, 'key `plot_params.layers`: invalid type: '
                                                                 'integer `3`, expected a sequence'),
    ({"plot_type": "LayeredPlot", "plot_params": {"layers": [{"layer_type": 1, "layer_params": 1}]}},
     'key `plot_params.layers[0].layer_type`: invalid type: integer `1`, expected a string'),
    ({**PLOT, "format": "vector"}, 'key `format`: unknown variant `vector`, expected `Raster` or `Vector`'),
    ({**PLOT, "aspect_ratio_mode": "contain"}, 'key `aspect_ratio_mode`: unknown variant `contain`, expected one '
                                               'of `Ignore`, `Contain`, `Cover`'),
    ({**PLOT, "aspect_ratio_alignment_mode": "Middle"},
     'key `aspect_ratio_alignment_mode`: unknown variant `Middle`, expected one of `Center`, `Start`, `End`'),
    ({**PLOT, "view_mode": "2D"}, 'key `view_mode`: unknown variant `2D`, expected `2d` or `3d`'),
    ({**PLOT, "render_backend": "gpu"}, 'key `render_backend`: unknown variant `gpu`, expected `Gpu` or `Cpu`'),
    ({**PLOT, "format": {}}, 'key `format`: expected tagged enum dict to have exactly 1 key'),
    ({**PLOT, "format": {"Vector": None, "Raster": None}}, 'key `format`: expected tagged enum dict to have '
                                                           'exactly 1 key'),
    ({**PLOT, "format": {1: None}}, 'key `format`: dict keys must have type str'),
    ({**PLOT, "format": 1}, 'key `format`: expected either a str or dict for enum'),
    ({**PLOT, "format": None}, 'key `format`: expected either a str or dict for enum'),
    ({**PLOT, "camera_view": [1.0] * 15}, 'key `camera_view`: expected sequence of length 16, got 15'),
    ({**PLOT, "camera_view": 1.0}, "key `camera_view`: unexpected type: 'float' object is not an instance of "
                                   "'Sequence'"),
    ({**PLOT, "width": 2**32},
     'key `width`: out of range integral type conversion attempted (4294967296 is not an int from 0 to 4294967295)'),
    ({**PLOT, "width": -480},
     'key `width`: out of range integral type conversion attempted (-480 is not an int from 0 to 4294967295)'),
    ({**PLOT, "height": -376},
     'key `height`: out of range integral type conversion attempted (-376 is not an int from 0 to 4294967295)'),
    ({**PLOT, "timeout": 2**70}, 'key `timeout`: out of range integral type conversion attempted '
                                 '(1180591620717411303424 is not an int from 0 to 4294967295)'),
    ({**PLOT, "timeout": 10**100}, 'key `timeout`: out of range integral type conversion attempted (an integer '
                                   'of 101 digits is not an int from 0 to 4294967295)'),
    ({**PLOT, "width": 100.0}, "key `width`: TypeError: 'float' object cannot be interpreted as an integer "
                               '(expected an int from 0 to 4294967295)'),
    ({**PLOT, "plot_id": 3}, "key `plot_id`: unexpected type: 'int' object is not an instance of 'str'"),
    ({**PLOT, "plot_id": None}, "key `plot_id`: unexpected type: 'None' is not an instance of 'str'"),
    ({**PLOT, "schema_version": b"x"}, "key `schema_version`: unexpected type: 'bytes' object is not an instance "
                                       "of 'str'"),
    ({**PLOT, "stores": {1: MEMORY}}, "key `stores`: unexpected type: 'int' object is not an instance of 'str'"),
    ({**PLOT, "stores": [MEMORY]}, "key `stores`: unexpected type: 'list' object is not an instance of 'Mapping'"),
    ({**PLOT, "stores": {"s": {"store_type": "Cloud", "store_params": {}}}},
     'key `stores.s.store_type`: unknown variant `Cloud`, expected one of `HttpStore`, `LocalStore`, `MemoryStore`'),
    ({**PLOT, "stores": {"s": {"store_type": "memorystore", "store_params": {}}}},
     'key `stores.s.store_type`: unknown variant `memorystore`, expected one of `HttpStore`, `LocalStore`, '
     '`MemoryStore`'),
    ({**PLOT, "stores": {"s": {"store_type": "MemoryStore", "store_params": {}}}}, 'key `stores.s.store_params`: '
                                                                                   'missing field `message` '
                                                                                   '(`message` takes a string)'),
    ({**PLOT, "stores": {"s": {"store_params": {}}}}, 'key `stores.s`: missing field `store_type` (expected '
                                                      '{"store_type": ..., "store_params": ...})'),
    ({**PLOT, "stores": {"s": {"store_type": "LocalStore"}}}, 'key `stores.s`: missing field `store_params` '
                                                              '(expected {"store_type": ..., "store_params": '
                                                              '...})'),
    ({**PLOT, "stores": {"s": {"store_type": "HttpStore", "store_params": {"url": "u"}, "store_extensions": ["Zip"]}}},
     'key `stores.s.store_extensions[0]`: unknown variant `Zip`, expected one of `TiffAsVirtualZarr`, '
     '`OmeTiffAsVirtualZarr`, `Hdf5AsVirtualZarr`, `ParquetAsVirtualZarr`, `ZipAsVirtualZarr`'),
    ({**PLOT, "stores": {"s": 3}}, "key `stores.s`: unexpected type: 'int' object is not an instance of 'Mapping'"),
    ({**PLOT, "ignored": Opaque()}, 'key `ignored`: unsupported type Opaque (expected None, bool, int, float, '
                                    'str, bytes, a list, tuple, set, mapping or dataclass instance)'),
    ({**PLOT, "ignored": [1, {"a": object()}]}, 'key `ignored[1].a`: unsupported type object (expected None, '
                                                'bool, int, float, str, bytes, a list, tuple, set, mapping or '
                                                'dataclass instance)'),
    ({**PLOT, "ignored": {1: 2}}, 'key `ignored`: dict keys must have type str'),
    ({"plot_type": "LayeredPlot", "plot_params": {"layers": [["PointLayer", {"a": 1j}]]}}, 'layer 0 (PointLayer),'
                                                                                           ' key `layer_params.a`'
                                                                                           ': unsupported type co'
                                                                                           'mplex (expected None,'
                                                                                           ' bool, int, float, st'
                                                                                           'r, bytes, a list, tup'
                                                                                           'le, set, mapping or d'
                                                                                           'ataclass instance)'),
]


@pytest.mark.parametrize("entry", ENTRIES)
@pytest.mark.parametrize("kwargs,text", PLOT_ERRORS)
def test_plot_description_errors(entry, kwargs, text):
    assert read_error(entry, **kwargs) == text


VALID = [
    {},
    PLOT,
    {"plot_params": {"layers": []}, "plot_type": "LayeredPlot"},
    {"plot_type": 0, "plot_params": {"layers": []}},
    {"plot_type": {"LayeredPlot": 5}, "plot_params": {"layers": []}},
    {"plot_type": "LayeredPlot", "plot_params": [[]]},
    {"plot_type": "LayeredPlot", "plot_params": [(("PointLayer", {"b": 1, "a": [1.5, None]}),)]},
    {"plot_type": "LayeredPlot", "plot_params": {"layers": {("PointLayer", None)}, "other": 1}},
    {"plot_type": "LayeredPlot", "plot_params": {"layers": [Layer("PointLayer", {"x": 1})]}},
    {"plot_type": "LayeredPlot", "plot_params": {"layers": [{"layer_type": "NoSuchLayer", "layer_params": None}]}},
    {**PLOT, "format": {"Vector": object()}},
    {**PLOT, "format": ReadOnlyMapping({"Raster": 1})},
    {**PLOT, "aspect_ratio_mode": "Cover", "aspect_ratio_alignment_mode": {"End": None}},
    {**PLOT, "view_mode": "3d", "pickable": True},
    {**PLOT, "width": 0, "height": 2**32 - 1, "timeout": None, "device_pixel_ratio": 2},
    {**PLOT, "camera_view": tuple(range(16))},
    {**PLOT, "camera_view": None, "schema_version": None, "stores": None},
    {**PLOT, "cache_enabled": None, "wait_for_store_gets": "no", "svg_include_document": []},
    {**PLOT, "margin_left": 1, "margin_right": 2.5, "margin_top": None, "margin_bottom": 1e300},
    {**PLOT, "render_backend": "Cpu", "compute_backend": {"Gpu": 0}},
    {**PLOT, "unknown": [1, 2.5, "x", None, True, {"k": (1, 2)}, b"ab", {3}]},
    # An integer beyond 64 bits is an integer like any other: ignored here.
    {**PLOT, "ignored": {"a-b": -2**64}},
    {**PLOT, "stores": {}},
    {**PLOT, "stores": {"a": {"store_params": {"path": "p"}, "store_type": "LocalStore", "extra": 1},
                        "b": {"store_type": "LocalStore", "store_params": ["p"], "store_extensions": None},
                        "c": {"store_type": "HttpStore", "store_params": ["u", None],
                              "store_extensions": [{"ZipAsVirtualZarr": 5}, "TiffAsVirtualZarr"]},
                        "d": {"store_type": "HttpStore",
                              "store_params": {"url": "u", "options": {"method": "GET", "headers": {"a": "b"}}}},
                        "e": MEMORY}},
]


BIG = 2**70
POINTS_AT = {"layer_id": "pts", "position_x": {"dtype": "Float32", "values": [0.5]},
             "position_y": {"dtype": "Float32", "values": [0.5]}}


@pytest.mark.parametrize("params, said", [
    # Where a number goes it is out of range: a float key takes it as a float.
    ({"position_x": {"dtype": "Float32", "values": [1.5, 2**64]}},
     'key `layer_params.position_x.values[1]`: out of range integral type conversion attempted '
     '(18446744073709551616 is beyond the 64-bit integers; write it as a float)'),
    ({"position_x": {"dtype": "Float32", "values": [0.5] * 20 + [BIG]}, "position_y": {"dtype": "Float32",
                                                                                      "values": [0.5] * 21}},
     'key `layer_params.position_x.values[20]`: out of range integral type conversion attempted '
     '(1180591620717411303424 is beyond the 64-bit integers; write it as a float)'),
    ({"point_radius": {"size_mode": "UniformSize", "size_params": -BIG}},
     'key `layer_params.point_radius.size_params`: out of range integral type conversion attempted '
     '(-1180591620717411303424 is beyond the 64-bit integers; write it as a float)'),
    ({"position_x": {"dtype": "Int64", "values": [BIG]}},
     "key `layer_params.position_x.values[0]`: invalid value: integer `1180591620717411303424`, expected i64"),
    ({"fill_color": {"color_mode": "UniformRgb", "color_params": [BIG, 0, 0]}},
     "key `layer_params.fill_color.color_params[0]`: invalid value: integer `1180591620717411303424`, expected u8"),
    # A text, an enumeration or a mapping: the wrong type, as any number.
    ({"layer_id": BIG}, "key `layer_params.layer_id`: invalid type: integer `1180591620717411303424`, "
                        "expected a string"),
    ({"position_x": {"dtype": BIG, "values": [0.5]}},
     "key `layer_params.position_x.dtype`: invalid type: integer `1180591620717411303424`, expected string or map"),
    ({"bounds": 10**100}, "key `layer_params.bounds`: invalid type: an integer of 101 digits, expected struct "
                          "MarginParams"),
    ({"fill_color": {"color_mode": -BIG, "color_params": [0, 0, 0]}},
     "key `layer_params.fill_color.color_mode`: invalid type: integer `-1180591620717411303424`, "
     "expected string or map"),
    # A member the layer ignores.
    ({"unknown": [BIG]}, None),
])
def test_an_integer_beyond_64_bits_is_read_by_its_keys_type(params, said):
    points = {"layer_type": "PointLayer", "layer_params": {**POINTS_AT, **params}}
    kwargs = {**PLOT, "plot_params": {"layers": [points]}, "format": "Vector", "render_backend": "Cpu",
              "compute_backend": "Cpu"}
    if said is None:
        assert run(_internal.render_py, **kwargs)[-1] == 0
        return
    with pytest.raises(WorkFailed) as failed:
        run(_internal.render_py, **kwargs)
    layer_id = params.get("layer_id", "pts")
    layer = f'layer 0 (PointLayer, layer_id "{layer_id}")' if isinstance(layer_id, str) else "layer 0 (PointLayer)"
    assert str(failed.value) == f"The asynchronous work of the call failed: {layer}, {said}"


def test_script_export_refuses_an_integer_beyond_64_bits_where_it_stands():
    points = {"layer_type": "PointLayer", "layer_params": {**POINTS_AT, "unknown": {"a": [1, BIG]}}}
    assert read_error(_internal.render_to_script_py, code_format="Json", **{**PLOT, "plot_params": {
        "layers": [points]}}) == ('layer 0 (PointLayer, layer_id "pts"), key `layer_params.unknown.a[1]`: out of '
                                  'range integral type conversion attempted (1180591620717411303424 is beyond the '
                                  '64-bit integers)')


@pytest.mark.parametrize("entry", ENTRIES)
@pytest.mark.parametrize("kwargs", VALID)
def test_plot_description_reads(entry, kwargs):
    if not kwargs and entry is SCRIPT:
        # code_format is itself a keyword, so the plot kind is required.
        assert read_error(entry) == "missing field `plot_type`"
        return
    assert_reads_ok(entry, **kwargs)


def test_plot_description_from_mapping_types():
    assert_reads_ok(_internal.render_py, **ReadOnlyMapping(PLOT))


BRUSH_ERRORS = [
    ({}, "missing field `screen_vertices`"),
    ({k: v for k, v in BRUSH.items() if k != "brush_mode"}, "missing field `brush_mode`"),
    ({k: v for k, v in BRUSH.items() if k != "brush_units_mode_x"}, "missing field `brush_units_mode_x`"),
    ({**BRUSH, "screen_vertices": [{"x": 1}]}, 'key `brush_params.screen_vertices[0]`: missing field `y`'),
    ({**BRUSH, "screen_vertices": [{"y": 1}]}, 'key `brush_params.screen_vertices[0]`: missing field `x`'),
    ({**BRUSH, "brush_mode": "rect"},
     'key `brush_params.brush_mode`: unknown variant `rect`, expected one of `Rect`, `RangeX`, `RangeY`, `Polygon`'),
    ({**BRUSH, "brush_mode": "Lasso"},
     'key `brush_params.brush_mode`: unknown variant `Lasso`, expected one of `Rect`, `RangeX`, `RangeY`, `Polygon`'),
    ({**BRUSH, "brush_units_mode_y": "pixels"},
     'key `brush_params.brush_units_mode_y`: unknown variant `pixels`, expected one of `Pixels`, `Data`, `Normalized`'),
    ({**BRUSH, "brush_mode": 3}, 'key `brush_params.brush_mode`: expected either a str or dict for enum'),
    ({**BRUSH, "brush_mode": {}}, 'key `brush_params.brush_mode`: expected tagged enum dict to have exactly 1 key'),
    ({**BRUSH, "brush_mode": {1: None}}, 'key `brush_params.brush_mode`: dict keys must have type str'),
    ({**BRUSH, 1: 2}, "dict keys must have type str"),
    ({**BRUSH, "screen_vertices": [[1, 2]]},
     "key `brush_params.screen_vertices[0]`: unexpected type: 'list' object is not an instance of 'Mapping'"),
    ({**BRUSH, "screen_vertices": [(1, 2)]},
     "key `brush_params.screen_vertices[0]`: unexpected type: 'tuple' object is not an instance of 'Mapping'"),
    ({**BRUSH, "screen_vertices": 5},
     "key `brush_params.screen_vertices`: unexpected type: 'int' object is not an instance of 'Sequence'"),
    ([1, 2], "unexpected type: 'list' object is not an instance of 'Mapping'"),
    (None, "unexpected type: 'None' is not an instance of 'Mapping'"),
]


@pytest.mark.parametrize("brush,text", BRUSH_ERRORS)
def test_brush_errors(brush, text):
    assert read_error(_internal.brush_py, brush) == text
    assert read_error(_internal.brush_py, brush, **PLOT) == text


BRUSH_VALID = [
    BRUSH,
    {**BRUSH, "screen_vertices": []},
    {**BRUSH, "screen_vertices": ({"x": 1, "y": 2}, Vertex(3, 4.5))},
    {**BRUSH, "brush_mode": {"RangeY": object()}, "other": object()},
    {**BRUSH, "brush_mode": "Polygon"},
    Brush([{"x": 0, "y": 0}], "Normalized", "Pixels", "RangeX"),
    ReadOnlyMapping(BRUSH),
]


@pytest.mark.parametrize("brush", BRUSH_VALID)
def test_brush_reads(brush):
    assert_reads_ok(_internal.brush_py, brush)
    assert_reads_ok(_internal.brush_py, brush, **PLOT)
    assert_reads_ok(_internal.brush_py, brush_params=brush, **PLOT)


def test_plot_description_is_read_before_brush():
    assert read_error(_internal.brush_py, {}, width=1) == "missing field `plot_type`"


@pytest.mark.parametrize(
    "call,exc",
    [
        (lambda: _internal.render_py(1), TypeError),
        (lambda: _internal.extent_py(1, **PLOT), TypeError),
        (lambda: _internal.pick_py(1), TypeError),
        (lambda: _internal.pick_py(1, 2, 3), TypeError),
        (lambda: _internal.pick_py(1, 2, screen_x=1), TypeError),
        (lambda: _internal.pick_py("a", 2), TypeError),
        (lambda: _internal.pick_py(1, None), TypeError),
        (lambda: _internal.brush_py(), TypeError),
        (lambda: _internal.brush_py(BRUSH, brush_params=BRUSH), TypeError),
        (lambda: _internal.render_to_script_py(1, code_format="Json"), TypeError),
    ],
)
def test_argument_checks(call, exc):
    with pytest.raises(exc):
        call()


def test_screen_coordinate_error_names_parameter():
    with pytest.raises(TypeError, match="screen_y"):
        _internal.pick_py(1, "a")
    with pytest.raises(TypeError, match="screen_x"):
        _internal.pick_py("a", 1, width="bad")


class _RaisingMapping(collections.abc.Mapping):
    """A mapping whose every look-up and length raise `error`."""

    def __init__(self, error):
        self.error = error

    def __getitem__(self, key):
        raise self.error

    def __iter__(self):
        return iter(["layer_id"])

    def __len__(self):
        raise self.error


class _RaisingFloat:
    def __init__(self, error):
        self.error = error

    def __float__(self):
        raise self.error


@pytest.mark.parametrize("error", [MemoryError, MemoryError("no room"), ValueError("broken")])
def test_python_errors_met_while_reading_keep_memory_errors_their_class(error):
    # A call that finds no memory while it reads its arguments fails as any
    # call without memory does; other errors of the caller's objects are
    # reading failures that name where they were met.
    memory = isinstance(error, MemoryError) or error is MemoryError
    layers = {**PLOT, "plot_params": {"layers": [{"layer_type": "PointLayer", "layer_params": _RaisingMapping(error)}]}}
    calls = [lambda e=e: e.values[0](**layers) for e in ENTRIES]
    calls += [lambda: _internal.pick_py(_RaisingFloat(error), 1, **PLOT),
              lambda: _internal.render_to_script_py(code_format=_RaisingMapping(error), **PLOT)]
    for i, call in enumerate(calls):
        with pytest.raises(Exception) as e:
            call()
        if memory:
            assert type(e.value) is MemoryError, (i, e.value)
        elif i < len(ENTRIES):
            assert isinstance(e.value, InternalError)
            assert str(e.value).startswith("layer 0 (PointLayer), key `layer_params"), str(e.value)
            assert "ValueError: broken" in str(e.value)
        else:
            assert isinstance(e.value, (TypeError, InternalError)) and "broken" in str(e.value)


class Index:
    def __index__(self):
        return 3


@pytest.mark.parametrize("x,y", [(1, 2), (1.5, -2.0), (Index(), 2**70), (True, 1e300)])
def test_pick_coordinates(x, y):
    assert_reads_ok(_internal.pick_py, x, y)
    assert_reads_ok(_internal.pick_py, screen_x=x, screen_y=y, **PLOT)


def test_code_format_is_read_before_plot_description():
    assert read_error(_internal.render_to_script_py, code_format={"Json": 1}) == "missing field `plot_type`"
    assert_reads_ok(_internal.render_to_script_py, code_format="ScriptBash", **PLOT)


def test_deeply_nested_value_fails_cleanly():
    v = []
    for _ in range(100_000):
        v = [v]
    text = read_error(_internal.render_py, **PLOT, extra=v)
    assert text.startswith("key `extra" + "[0]" * 11 + "...[0][0][0]`: RecursionError: maximum recursion depth exceeded")


def nested_lists(depth):
    v = 1
    for _ in range(depth):
        v = [v]
    return v


def run_render(**kw):
    async def go():
        return await _internal.render_py(**kw)
    return asyncio.run(go())


DEEP_LAYER = {"plot_type": "LayeredPlot", "plot_params": {"layers": [
    {"layer_type": "PointLayer", "layer_params": {"layer_id": "p", "deep": nested_lists(100_000)}}]}}


@pytest.mark.parametrize("call", [
    lambda: run_render(format="Vector", render_backend="Cpu", compute_backend="Cpu", **DEEP_LAYER),
    lambda: _internal.render_to_script_py(code_format="Json", **DEEP_LAYER),
    lambda: _internal.render_to_script_py(code_format="ScriptBash", **DEEP_LAYER),
], ids=["render", "script_json", "script_bash"])
def test_deeply_nested_layer_params_fail_cleanly_on_a_small_stack(call):
    # A thread of one MiB stack (a host may start such threads) holds far
    # fewer levels than the interpreter's recursion limit lets through.
    import threading
    outcome = []

    def attempt():
        try:
            call()
        except InternalError as e:
            outcome.append(str(e))

    old = threading.stack_size(1 << 20)
    try:
        thread = threading.Thread(target=attempt)
        thread.start()
    finally:
        threading.stack_size(old)
    thread.join()
    assert outcome and outcome[0].startswith('layer 0 (PointLayer, layer_id "p"), key `layer_params.deep[0]')
    assert "...[0][0][0]`: RecursionError: maximum recursion depth exceeded" in outcome[0]


def test_layer_params_nest_to_the_bound():
    # plot_params, the layer list, the layer and its parameters are four
    # levels: 508 lists make the 512 that a value may nest.
    def script(depth):
        return _internal.render_to_script_py(code_format="Json", plot_type="LayeredPlot", plot_params={"layers": [
            {"layer_type": "PointLayer", "layer_params": {"deep": nested_lists(depth)}}]})

    assert '"deep"' in script(508)
    with pytest.raises(InternalError, match="^layer 0 .*`: RecursionError: maximum recursion depth exceeded"):
        script(509)


def test_no_running_loop_or_not_built():
    # From synchronous code the call either needs a loop or is not built yet;
    # either way reading the defaults succeeds.
    assert_reads_ok(_internal.render_py)


# ---- inline numeric data: the fast forms read like their items -------------------

def _points_script(values, dtype="Float32"):
    layer = {"layer_type": "PointLayer", "layer_params": {
        "position_x": {"dtype": dtype, "values": values}, "position_y": [dtype, values]}}
    return _internal.render_to_script_py(code_format="Json", plot_type="LayeredPlot",
                                         plot_params={"layers": [layer]})


def _render_failure(values, dtype):
    layer = {"layer_type": "PointLayer", "layer_params": {
        "position_x": {"dtype": dtype, "values": values}, "position_y": {"dtype": dtype, "values": values}}}

    async def call():
        return await _internal.render_py(plot_type="LayeredPlot", plot_params={"layers": [layer]},
                                         format="Vector", render_backend="Cpu", compute_backend="Cpu")
    with pytest.raises(WorkFailed) as e:
        asyncio.run(call())
    return str(e.value)


class _ItemByItem(collections.abc.Sequence):
    def __init__(self, items):
        self.items = items

    def __getitem__(self, i):
        return self.items[i]

    def __len__(self):
        return len(self.items)


FLOATS = [0.5, -2.25, 1e300, 3.0, float("nan"), float("inf"), -0.0]


@pytest.mark.parametrize("dtype, items, fast", [
    ("Float64", FLOATS, lambda v: tuple(v)),
    ("Float64", FLOATS, lambda v: array.array("d", v)),
    ("Float64", FLOATS[:4], lambda v: array.array("f", v)),
    ("Float64", FLOATS, lambda v: memoryview(array.array("d", v))),
    ("Float64", [1.5, 2, True, None, 2.5], lambda v: list(v)),  # mixed items
    ("Int32", [-3, 0, 2**31 - 1], lambda v: array.array("i", v)),
    ("Int64", [-2**63, 2**63 - 1], lambda v: memoryview(array.array("q", v))),
    ("Uint64", [0, 2**64 - 1], lambda v: array.array("Q", v)),
    ("Uint8", [0, 7, 255], lambda v: bytes(v)),
    ("Uint8", [0, 7, 255], lambda v: memoryview(bytes(v))),
    ("Int8", [-128, 5], lambda v: array.array("b", v)),
])
def test_fast_forms_read_like_their_items(dtype, items, fast):
    # A plain Sequence is read item by item.
    assert _points_script(fast(items), dtype) == _points_script(_ItemByItem(list(fast(items))), dtype)


@pytest.mark.parametrize("dtype, items, fast", [
    ("Uint8", [1.0, 2.0], lambda v: array.array("d", v)),  # floats for an integer type
    ("Int32", [float("nan")], lambda v: array.array("d", v)),  # NaN for an integer type
    ("Uint8", [1, 300], lambda v: array.array("h", v)),  # beyond the type's range
    ("Float32", [[1.0], [2.0]], lambda v: tuple(v)),  # nested lists
])
def test_fast_forms_fail_with_the_texts_of_their_items(dtype, items, fast):
    assert _render_failure(fast(items), dtype) == _render_failure(list(items), dtype)


def test_numpy_arrays_stay_unsupported():
    np = pytest.importorskip("numpy")
    with pytest.raises(InternalError, match="unsupported type ndarray"):
        _points_script(np.zeros(3))


# Long lists, tuples and buffers of numbers are held as flat arrays: they read
# like the same items taken one by one, values and failure texts alike.

class _Float(float):
    pass


def _long(items, n=40):
    return [items[i % len(items)] for i in range(n)]


LONG_FLOATS = _long(FLOATS + [0.1, 1 / 3, 2.0**-149, 3.4028234663852886e38, 1e-310])


@pytest.mark.parametrize("dtype, items, fast", [
    ("Float64", LONG_FLOATS, list),
    ("Float32", _long([0.5, -0.0, 2.0, 1e-40]), tuple),  # exact 32-bit floats
    ("Float64", _long([0.5, 0.1]), tuple),  # a double that is no 32-bit float, after ones that are
    ("Float64", _long([0.5, 2]), list),  # an int among floats
    ("Float64", _long([1, 2.5]), list),  # a float among ints
    ("Float64", _long([0.5]) + [True], list),
    ("Float64", _long([1.5, _Float(2.5)]), list),  # float subclasses
    ("Int64", _long([-3, 0, 2**62, -2**63, 2**63 - 1]), list),
    ("Uint64", _long([0, 2**64 - 1]), list),  # beyond i64: item by item
    ("Uint64", _long([1]) + [2**63], tuple),
    ("Float64", [], list),
    ("Float64", LONG_FLOATS, lambda v: array.array("d", v)),
    ("Float64", LONG_FLOATS, lambda v: array.array("f", v)),
    ("Float64", LONG_FLOATS, lambda v: memoryview(array.array("d", v))),
    ("Int64", _long([-128, 0, 127]), lambda v: array.array("b", v)),
    ("Uint8", _long([0, 255]), lambda v: array.array("B", v)),
    ("Int16", _long([-2**15, 2**15 - 1]), lambda v: array.array("h", v)),
    ("Uint16", _long([0, 2**16 - 1]), lambda v: array.array("H", v)),
    ("Int32", _long([-2**31, 2**31 - 1]), lambda v: array.array("i", v)),
    ("Uint32", _long([0, 2**32 - 1]), lambda v: array.array("I", v)),
    ("Int64", _long([-2**63, 2**63 - 1]), lambda v: array.array("l", v)),
    ("Uint64", _long([0, 2**64 - 1]), lambda v: array.array("L", v)),
    ("Int64", _long([-2**63, 2**63 - 1]), lambda v: array.array("q", v)),
    ("Uint64", _long([0, 2**64 - 1]), lambda v: memoryview(array.array("Q", v))),
    ("Uint8", _long([0, 7, 255]), lambda v: memoryview(bytes(v))),
    ("Float64", _long([0.5, 1.5]), lambda v: memoryview(array.array("d", v))[::2]),  # not contiguous
])
def test_long_fast_forms_read_like_their_items(dtype, items, fast):
    assert _points_script(fast(items), dtype) == _points_script(_ItemByItem(list(fast(items))), dtype)


def _extent(values, dtype):
    layer = {"layer_type": "PointLayer", "layer_params": {
        "position_x": {"dtype": dtype, "values": values}, "position_y": {"dtype": dtype, "values": values}}}

    async def call():
        return await _internal.extent_py(plot_type="LayeredPlot", plot_params={"layers": [layer]},
                                         render_backend="Cpu", compute_backend="Cpu")
    return asyncio.run(call())


@pytest.mark.parametrize("dtype, items", [
    ("Float32", _long([0.5, -0.0, 3.0, 1e-40, 0.1, 1e300])),
    ("Float64", _long([0.5, -2.25, 1e300, 0.1])),
    ("Float32", _long([2**53 + 1, -7, 2**63 - 1])),  # ints to f32 in one rounding
    ("Uint32", _long([0, 5, 2**32 - 1])),
    ("Int8", _long([-128, 127])),
])
def test_long_lists_read_into_columns_like_their_items(dtype, items):
    expected = _extent(_ItemByItem(items), dtype)
    assert _extent(items, dtype) == expected
    assert _extent(tuple(items), dtype) == expected


@pytest.mark.parametrize("dtype, items, fast", [
    ("Uint8", _long([1.0, 2.0]), lambda v: array.array("d", v)),  # floats for an integer type
    ("Uint8", _long([1]) + [float("nan")], list),  # NaN for an integer type
    ("Int16", _long([float("inf"), 1.0]), lambda v: array.array("f", v)),
    ("Uint8", _long([1]) + [300], lambda v: array.array("h", v)),  # beyond the type's range
    ("Uint32", _long([1]) + [-1], tuple),
    ("Int8", _long([1]) + [2**63 - 1], list),
    ("Uint64", _long([1]) + [0.5], list),
])
def test_long_fast_forms_fail_with_the_texts_of_their_items(dtype, items, fast):
    assert _render_failure(fast(items), dtype) == _render_failure(_ItemByItem(items), dtype)


@pytest.mark.parametrize("items", [_long([1.5]) + [Opaque()], _long([1]) + [Opaque()], [Opaque()] + _long([1])])
def test_long_lists_with_unsupported_items_fail_as_before(items):
    at = next(i for i, item in enumerate(items) if isinstance(item, Opaque))
    assert read_error(_points_script, items).startswith(
        f"layer 0 (PointLayer), key `layer_params.position_x.values[{at}]`: unsupported type Opaque (")


def test_long_list_shrunk_while_read_is_read_as_it_stands():
    # A mapping among the items runs Python code while the list is read.
    items = [float(i) for i in range(40)]

    class Shrinking(collections.abc.Mapping):
        def __getitem__(self, key):
            return 1

        def __iter__(self):
            del items[1:]
            return iter(["a"])

        def __len__(self):
            return 1
    items.insert(1, Shrinking())
    assert _internal.render_to_script_py(code_format="Json", **PLOT, extra=items)


# From this many items on, a list or tuple of exact floats is read by several
# threads in shares of SHARE items; anything but an exact float anywhere sends
# the whole list down the item-by-item road.
SHARED = 1 << 17
SHARE = 1 << 15


def _floats_around(n, f32=True):
    # Exact 32-bit floats (or doubles that are not) with non-finite values spread over every share.
    base = [0.5, -0.0, 2.0**-149, 3.4028234663852886e38, 7.25, float("nan"), float("inf"), -float("inf")]
    if not f32:
        base += [0.1, 1e300]
    return [base[i % len(base)] * (1 if i % 3 else -1) for i in range(n)]


def _with(items, at, value):
    items = list(items)
    items[at] = value
    return items


@pytest.mark.parametrize("items", [
    _floats_around(SHARED - 1),
    _floats_around(SHARED),
    _floats_around(SHARED + 1),
    _floats_around(SHARED + SHARE - 1, f32=False),
    _with(_floats_around(SHARED + 5), 3 * SHARE + 7, 0.1),  # a double in a later share: all doubles
    _with(_floats_around(SHARED + 5), SHARED + 4, 1e300),  # ... in the last item
    _with(_floats_around(SHARED), 2 * SHARE + 1, 3),  # an int in the middle
    _with(_floats_around(SHARED), SHARED - 1, True),
    _with(_floats_around(SHARED), SHARE, _Float(2.5)),  # float subclass
    _with(_floats_around(SHARED, f32=False), 0, 1),  # an int first
    [0.1] + _floats_around(SHARED),  # a double first
    _with([0.1] + _floats_around(SHARED), 2 * SHARE, 7),
])
def test_lists_of_floats_read_by_several_threads_read_like_their_items(items):
    expected = _points_script(_ItemByItem(items), "Float64")
    assert _points_script(items, "Float64") == expected
    assert _points_script(tuple(items), "Float64") == expected


@pytest.mark.parametrize("at", [1, SHARE - 1, 3 * SHARE, SHARED])
def test_lists_of_floats_read_by_several_threads_fail_as_before(at):
    finite = [(i % 1000) * 0.25 for i in range(SHARED + 1)]
    assert read_error(_points_script, _with(finite, at, Opaque())).startswith(
        f"layer 0 (PointLayer), key `layer_params.position_x.values[{at}]`: unsupported type Opaque (")
    for value in [None, "x"]:
        items = _with(finite, at, value)
        assert _render_failure(items, "Float32") == _render_failure(_ItemByItem(items), "Float32")


def _numbers_around(n, base):
    # Distinct values in every share, so a share copied to the wrong place or left out shows.
    return [base[(i * 7 + i // SHARE) % len(base)] for i in range(n)]


# Buffers of SHARED items or more are copied by several threads in shares of SHARE items.
@pytest.mark.parametrize("dtype, fast, base", [
    ("Float64", lambda v: array.array("d", v), _floats_around(64, f32=False)),
    ("Float64", lambda v: memoryview(array.array("f", v)), _floats_around(64)),
    ("Int64", lambda v: array.array("b", v), list(range(-128, 128, 3))),
    ("Uint64", lambda v: memoryview(array.array("Q", v)), [0, 1, 2**64 - 1, 2**63, 12345]),
])
@pytest.mark.parametrize("n", [SHARED, SHARED + SHARE - 1])
def test_long_buffers_read_by_several_threads_read_like_their_items(dtype, fast, base, n):
    values = fast(_numbers_around(n, base))
    assert _points_script(values, dtype) == _points_script(_ItemByItem(list(values)), dtype)


def _ints_around(n):
    base = [0, 1, -1, 255, -1000, 2**30 - 1, -(2**30 - 1)]
    return [base[(i * 7 + i // SHARE) % len(base)] for i in range(n)]


# Lists of SHARED small ints or more are read by several threads too.
@pytest.mark.parametrize("items", [
    _ints_around(SHARED),
    _ints_around(SHARED + SHARE - 1),
    _with(_ints_around(SHARED), 3 * SHARE + 5, 2**30),  # larger ints: the calling thread alone
    _with(_ints_around(SHARED), SHARED - 1, -2**63),
    _with(_ints_around(SHARED), SHARE, True),
    _with(_ints_around(SHARED), 2 * SHARE, 0.5),
])
def test_lists_of_ints_read_by_several_threads_read_like_their_items(items):
    expected = _points_script(_ItemByItem(items), "Int64")
    assert _points_script(items, "Int64") == expected
    assert _points_script(tuple(items), "Int64") == expected
