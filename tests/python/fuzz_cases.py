"""Mutated plot descriptions for the fuzz test, and the child process that
runs one of them.

A case is made from (seed, index) alone, so the child rebuilds it from two
numbers and the parent can describe a failing case the same way.  The child
runs the call under an address-space limit set by its parent, checks what a
successful call returned and prints one line of JSON: the verdict.

Seed descriptions are a table keyed by layer type: a new layer type is one
entry of SEEDS.  Layers that read Zarr data name the stores of STORES, which
the parent writes once (write_stores) and the child registers.
"""

import ast
import asyncio
import json
import math
import os
import random
import re
import reprlib
import shutil
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ElementTree


def f32(*values):
    return {"dtype": "Float32", "values": list(values)}


def u32(*values):
    return {"dtype": "Uint32", "values": list(values)}


def rgb(r, g, b):
    return {"color_mode": "UniformRgb", "color_params": [r, g, b]}


PX = {"data_unit_mode_x": "Pixels", "data_unit_mode_y": "Pixels"}
CH0 = {"window": [0, 300], "color": [1, 0, 0]}
CH1 = {"window": [0, 500], "color": [0, 1, 1]}
MASK_CHANNEL = {"filled": True, "stroked": True, "fill_color": rgb(0, 128, 255)}

# layer type -> valid layer parameters.
SEEDS = {
    "PointLayer": {
        "layer_id": "pts", "position_x": f32(0.1, 0.5, 0.9), "position_y": f32(0.2, 0.8, 0.4),
        "point_radius": {"size_mode": "InstancedSize", "size_params": {"values": f32(2, 4, 6)}},
        "fill_color": {"color_mode": "Quantitative",
                       "color_params": {"values": f32(1, 2, 3), "colormap": "Viridis"}},
        "filtering_criteria": [{"criteria_mode": "Quantitative",
                                "criteria_params": {"values": f32(1, 2, 3), "min": 0, "max": 5}}],
    },
    "Point3dLayer": {
        "layer_id": "p3", "position_x": f32(1, -1), "position_y": f32(0, 0), "position_z": f32(-2, -3),
    },
    "LineLayer": {
        "layer_id": "lines", "source_position_x": f32(0.1, 0.2), "source_position_y": f32(0.1, 0.9),
        "target_position_x": f32(0.8, 0.5), "target_position_y": f32(0.3, 0.2),
    },
    "RectLayer": {
        "layer_id": "rects", "position_x0": f32(0.1, 0.4), "position_y0": f32(0.1, 0.5),
        "position_x1": f32(0.3, 0.9), "position_y1": f32(0.4, 0.7),
    },
    "TextLayer": {
        "layer_id": "texts", "text_vec": ["a<b", "caf\u00e9"], "position_x": f32(0.2, 0.6),
        "position_y": f32(0.3, 0.7),
    },
    "BitmapLayer": {
        "layer_id": "img", "shape": [2, 2, 3], "dimension_order": "CYX", "channel_settings": [CH0, CH1],
        "data": {"dtype": "Uint16", "values": list(range(0, 600, 50))}, **PX,
    },
    "BitmaskLayer": {
        "layer_id": "mask", "shape": [1, 3, 3], "dimension_order": "CYX", "channel_settings": [MASK_CHANNEL],
        "data": {"dtype": "Uint8", "values": [0, 1, 1, 0, 2, 2, 0, 0, 3]}, **PX,
    },
    "CurveLayer": {
        "layer_id": "curve", "filled": True, "subdivisions": 4, "fill_color": rgb(10, 20, 30),
        "commands": [{"type": "move_to", "x": 0, "y": 0}, ["line_to", 1, 0], ["line_to", 0, 1], {"type": "close"}],
    },
    "PolygonLayer": {
        "layer_id": "poly", "filled": True, "polygons": f32(0, 0, 1, 0, 0, 1, 0.5, 0.5, 0.9, 0.5, 0.9, 0.9, 0.5, 0.9),
        "polygon_offsets": u32(0, 3, 7),
    },
    "AxisLinearLayer": {"layer_id": "ax", "position": "Bottom", "domain": [0, 10]},
    "AxisBandLayer": {"layer_id": "band", "domain": ["a", "b", "c"]},
    "BarPlotLayer": {
        "layer_id": "bars", "data_unit_mode_for_identifier_dim": "Pixels", "data_unit_mode_for_quantity_dim": "Data",
        "orientation": "Vertical", "identifier": ["a", "b", "c"], "quantity": [0.5, 1.0, 0.25],
    },
    "HistogramLayer": {
        "layer_id": "h", "orientation": "Vertical", "data": [0, 0.1, 0.2, 0.3, 0.9, 1.0], "num_bins": 4,
    },
    "PrecomputedHistogramLayer": {"layer_id": "ph"},
    "LegendColormapQuantitativeLayer": {"layer_id": "cl", "title": "Expression", "colormap": "Plasma"},
    "LegendPointSizeQuantitativeLayer": {"layer_id": "sl", "title": "Size", "num_steps": 4},
    "ZarrPointLayer": {"layer_id": "zp", "store_name": "cols", "x_key": "x", "y_key": "y", "color_key": "codes"},
    "ZarrPoint3dLayer": {
        "layer_id": "zp3", "store_name": "cols", "x_key": "x", "y_key": "y", "z_key": "z", "color_key": "codes",
    },
    "ZarrBarPlotLayer": {"layer_id": "zb", "store_name": "cols", "identifier_key": "ids", "quantity_key": "q"},
    "ZarrHistogramLayer": {
        "layer_id": "zh", "store_name": "cols", "data_key": "v", "num_bins": 8,
        "selection_criteria": [{"criteria_mode": "Quantitative", "criteria_params": {"values_key": "x", "min": 0.2}}],
        "filtering_criteria": [{"criteria_mode": "Categorical",
                                "criteria_params": {"codes_key": "codes", "included_codes": [0, 1, 2]}}],
    },
    "OmeZarrBitmapMultiscaleLayer": {
        "layer_id": "msimg", "store_name": "image", "channel_settings": [{"c_index": 1, **CH0}],
    },
    "OmeZarrBitmaskMultiscaleLayer": {
        "layer_id": "msmask", "store_name": "labels", "channel_settings": [{"c_index": 0, **MASK_CHANNEL}],
    },
    "AdataZarrDotPlotLayer": {
        "layer_id": "dots", "store_name": "adata", "groupby": "kind", "var_names": ["g0", "g2", "missing"],
        "expression_cutoff": 0.5,
    },
    "OmeZarrBitmapLayer": {
        "layer_id": "oimg", "store_name": "image", "array_path": "0", "array_shape": [2, 6, 8],
        "array_dimension_order": "CYX", "channel_settings": [{"c_index": 1, **CH0}, [0, CH1["window"], CH1["color"]]],
    },
    "OmeZarrBitmaskLayer": {
        "layer_id": "omask", "store_name": "labels", "array_path": "0", "array_shape": [1, 6, 8],
        "array_dimension_order": "cyx", "channel_settings": [{"c_index": 0, **MASK_CHANNEL}], "slice_y": [2, 6],
    },
}

CODE_FORMATS = [
    "ExpressionRust", "ScriptRust", "ExpressionPython", "ScriptPython", "ExpressionR", "ScriptR",
    "ExpressionJs", "ScriptJs", "ExpressionJsx", "ScriptReact", "ScriptHtml", "ScriptHtmlReact",
    "Json", "ScriptBash",
]

CALLS = ["vector", "pick", "brush", "extent", "script", "log"]
RASTER_EVERY = 25

# The stores of the Zarr-backed seeds: name -> directory under the stores root.
# "deep" and the arrays "deep" and "deep_v2" of "cols" hold metadata documents
# nested 100,000 levels, and "fine" a multiscale image in thousands of tiny
# chunks; mutated names reach them.
STORES = ["cols", "image", "labels", "adata", "deep", "fine"]
DEEP = 100_000


def write_deep(path, document):
    """Writes `document` as JSON with "@deep" replaced by DEEP nested lists
    (deeper than the json module writes)."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(json.dumps(document).replace('"@deep"', "[" * DEEP + "]" * DEEP))


def write_stores(root):
    """Writes the Zarr stores of the seeds under `root` with zarr-python."""
    import numpy as np
    import zarr

    cols = zarr.open_group(os.path.join(root, "cols"), mode="w", zarr_format=3)
    for key, data in {"x": np.array([0.1, 0.5, 0.9, 0.3]), "y": np.array([0.2, 0.8, 0.4, 0.6]),
                      "z": np.array([-1.0, -2.0, -3.0, -4.0]), "codes": np.array([0, 1, 2, 3], np.int64),
                      "v": np.array([0.5, 2.0, 3.5, 1.0], np.float32), "q": np.array([3, 1, 4, 1], np.int64),
                      "ids": np.array(["a", "b", "c", "d"])}.items():
        dtype = str if data.dtype.kind == "U" else data.dtype
        arr = cols.create_array(key, shape=data.shape, dtype=dtype, chunks=(2,))
        arr[...] = data
    with open(os.path.join(root, "cols", "x", "zarr.json")) as f:
        array_v3 = json.load(f)
    write_deep(os.path.join(root, "cols", "deep", "zarr.json"), dict(array_v3, attributes={"a": "@deep"}))
    write_deep(os.path.join(root, "cols", "deep_v2", ".zarray"), {
        "zarr_format": 2, "shape": [4], "chunks": [2], "dtype": "<f8", "compressor": None, "fill_value": 0.0,
        "order": "C", "filters": None})
    write_deep(os.path.join(root, "cols", "deep_v2", ".zattrs"), {"a": "@deep"})
    write_deep(os.path.join(root, "deep", "zarr.json"),
               {"zarr_format": 3, "node_type": "group", "attributes": {"ome": "@deep"}})
    import anndata
    import pandas as pd
    from scipy import sparse

    x = np.array([[0, 1, 2, 0], [1, 0, 0, 3], [0, 2, 1, 1], [4, 0, 0, 0], [1, 1, 0, 2]], np.float32)
    obs = pd.DataFrame({"kind": pd.Categorical.from_codes([0, 1, 0, -1, 1], ["p", "q"])},
                       index=[f"c{i}" for i in range(5)])
    anndata.AnnData(X=sparse.csr_matrix(x), obs=obs, var=pd.DataFrame(index=[f"g{j}" for j in range(4)])).write_zarr(
        os.path.join(root, "adata"))
    for name, data, axes in [("image", np.arange(96, dtype=np.uint16).reshape(2, 6, 8), "cyx"),
                             ("labels", (np.arange(48, dtype=np.uint32) % 5).reshape(1, 6, 8), "cyx")]:
        group = zarr.open_group(os.path.join(root, name), mode="w", zarr_format=3)
        group.attrs["ome"] = {
            "version": "0.5",
            "multiscales": [{
                "axes": [{"name": a, "type": "channel" if a == "c" else "space",
                          **({} if a == "c" else {"unit": "micrometer"})} for a in axes],
                "datasets": [{"path": "0", "coordinateTransformations": [{"type": "scale", "scale": [1.0] * 3}]}],
            }],
        }
        arr = group.create_array("0", shape=data.shape, dtype=data.dtype, chunks=(1, 4, 4))
        arr[...] = data
    # A pyramid of one 256x256 level declared in 4x4 chunks, none written: a
    # view of it asks for thousands of tiles from a few hundred bytes.
    fine = zarr.open_group(os.path.join(root, "fine"), mode="w", zarr_format=3)
    fine.attrs["ome"] = {"version": "0.5", "multiscales": [{
        "axes": [{"name": a, "type": "channel" if a == "c" else "space", **({} if a == "c" else {"unit": "micrometer"})}
                 for a in "cyx"],
        "datasets": [{"path": "0", "coordinateTransformations": [{"type": "scale", "scale": [1.0] * 3}]}]}]}
    fine.create_array("0", shape=(1, 256, 256), dtype=np.uint16, chunks=(1, 4, 4))


# ---- mutations -----------------------------------------------------------------------

NUMBERS = [0, -1, 1, 2**31, 2**32 - 1, 2**32, 2**53 + 1, 2**63, 2**64 - 1, 2**64, -2**31, -2**63,
           1e308, -1e308, 5e-324, 3.5e38, -0.0, 0.5, math.nan, math.inf, -math.inf]
STRINGS = ["", "\x00", "a\x00b", "\x01\x0b\x0c\x1f", "\ufffe\uffff", "<&>\"'", "]]>", "\u2028\u2029",
           "\U0001d11e\u00e9", "__proto__", "constructor", "$x", "`r`", "a\\", "#\"##", "'; rm -rf /",
           "\n\r\t", "JSON", "x" * 100_000, "\u0085", "NaN", "inf", "deep", "deep_v2", "fine", "\ud800"]
KEYS = ["", "__proto__", "\x00", "a b", "if", "...", "format", "x" * 20_000, "\ufffe", "layer_id"]
SCALARS = [None, True, False, "x", [], {}, [1, 2], {"a": 1}]


def paths(value, prefix=()):
    """The paths (tuples of keys and indices) into `value`, itself included,
    down to a depth that the seeds do not reach but nested mutations do."""
    out = [prefix]
    if len(prefix) >= 12:
        return out
    if isinstance(value, dict):
        for k, v in value.items():
            out += paths(v, prefix + (k,))
    elif isinstance(value, list):
        for i, v in enumerate(value):
            out += paths(v, prefix + (i,))
    return out


def get(value, path):
    for p in path:
        value = value[p]
    return value


def nested(rng, inner):
    depth = rng.choice([20, 60, 199, 250, 1_000, 3_000, DEEP])
    for _ in range(depth):
        inner = [inner] if rng.random() < 0.5 else {"a": inner}
    return inner


def same_kind(rng, value):
    """A mutation that keeps the kind of `value`, so that the reader takes it
    and the layer's own code meets it."""
    if isinstance(value, bool):
        return not value
    if isinstance(value, (int, float)):
        return rng.choice(NUMBERS + [value * 1_000_000, -value, value + 2**32, value * 1e300])
    if isinstance(value, str):
        return rng.choice(STRINGS)
    if isinstance(value, list):
        kind = rng.randrange(4)
        if kind == 0 or not value:  # a length that no longer matches its neighbours
            # A million numbers, but not a million records: reading those
            # takes the reader minutes and finds nothing new.
            flat = all(not isinstance(v, (list, dict)) for v in value)
            n = rng.choice([0, 1, len(value) + 1, 1_000, 1_000_000 if flat else 2_000])
            return (value * (n // max(len(value), 1) + 1))[:n] if value else [0.5] * n
        i = rng.randrange(len(value))
        return value[:i] + [mutated(rng, value[i])] + value[i + 1:]
    if isinstance(value, dict):
        copy = dict(value)
        if rng.random() < 0.5 or not copy:
            copy[rng.choice(KEYS)] = rng.choice(NUMBERS + STRINGS + SCALARS)
        else:
            copy.pop(rng.choice(list(copy)))
        return copy
    return rng.choice(SCALARS)


def every_leaf(rng, value, replace_leaf, depth=0):
    """`value` with each leaf passed through `replace_leaf` (to a bounded depth)."""
    if depth > 12:
        return value
    if isinstance(value, dict):
        return {k: every_leaf(rng, v, replace_leaf, depth + 1) for k, v in value.items()}
    if isinstance(value, list):
        return [every_leaf(rng, v, replace_leaf, depth + 1) for v in value]
    return replace_leaf(value)


def mutated(rng, value):
    """One mutation of `value` (a leaf or a container)."""
    kind = rng.random()
    if kind < 0.06:  # one odd text in place of every text: ids, labels, names
        odd = rng.choice(STRINGS[:-1])
        return every_leaf(rng, value, lambda v: odd if isinstance(v, str) else v)
    if kind < 0.12:  # numbers at the edges of f32 and f64 in place of some numbers
        edge = [3.4e38, -3.4e38, 1e308, 1e-45, 2**32 - 1, 2**31]
        return every_leaf(rng, value, lambda v: rng.choice(edge) if isinstance(v, (int, float))
                          and not isinstance(v, bool) and rng.random() < 0.3 else v)
    if kind < 0.7:
        return same_kind(rng, value)
    if kind < 0.8:
        return nested(rng, value)
    return rng.choice(NUMBERS + STRINGS + SCALARS)


def replace(value, path, new):
    if not path:
        return new
    head, rest = path[0], path[1:]
    if isinstance(value, dict):
        return {k: (replace(v, rest, new) if k == head else v) for k, v in value.items()}
    return [replace(v, rest, new) if i == head else v for i, v in enumerate(value)]


TOP_LEVEL = {"width": 64, "height": 48, "device_pixel_ratio": 1.0, "margin_left": 4, "margin_top": 2,
             "camera_view": None, "plot_id": "plot", "schema_version": "0.1.23", "timeout": 20_000}
CPU = {"render_backend": "Cpu", "compute_backend": "Cpu"}
TOP_MUTATIONS = {
    "width": [0, 1, 2**31, 2**32 - 1, 70_000], "height": [0, 1, 2**31, 2**32 - 1, 70_000],
    "device_pixel_ratio": [0.0, -1.0, 1e30, math.nan, math.inf, 3.5e38],
    "margin_left": [math.nan, math.inf, -1e30, 1e30], "margin_top": [math.nan, -math.inf, 1e9],
    "camera_view": [[math.inf] * 16, [math.nan] * 16, [0.0] * 16, [1e38] * 16],
    "plot_id": STRINGS, "schema_version": STRINGS, "timeout": [0, 1],
}


def make_case(seed, index, gpu=False):
    """The call of case `index`: (call kind, keyword arguments, extra)."""
    rng = random.Random(f"{seed}:{index}")
    types = sorted(SEEDS)
    layers = [{"layer_type": t, "layer_params": SEEDS[t]} for t in rng.sample(types, rng.choice([1, 1, 1, 2]))]
    kwargs = dict(TOP_LEVEL, plot_type="LayeredPlot", plot_params={"layers": layers})
    for _ in range(rng.choice([1, 1, 2, 3])):
        if rng.random() < 0.8:
            targets = [p for p in paths(layers) if len(p) >= 2 and p[1] == "layer_params"]
            path = rng.choice(targets)
            layers = replace(layers, path, mutated(rng, get(layers, path)))
        else:
            key = rng.choice(sorted(TOP_MUTATIONS))
            kwargs[key] = rng.choice(TOP_MUTATIONS[key])
    kwargs["plot_params"] = {"layers": layers}
    # Raster output needs a GPU device, which is slow to make on a CPU
    # driver: one case in RASTER_EVERY draws a raster unless `gpu` lets every
    # call use the GPU.
    if index % RASTER_EVERY == RASTER_EVERY - 1:
        call = "raster"
    else:
        call = CALLS[index % len(CALLS)] if index < len(CALLS) else rng.choice(CALLS)
    if not gpu and call != "raster":
        kwargs.update(CPU)
    extra = {"code_format": rng.choice(CODE_FORMATS), "compressed": rng.random() < 0.1,
             "screen": [rng.choice([10.0, 30.0, math.nan, -1e30]), rng.choice([10.0, 25.0, math.inf])],
             "log": rng.choice(STRINGS), "brush_mode": rng.choice(["Rect", "RangeX", "RangeY", "Polygon"]),
             "brush": rng.choice([[(0, 0), (30, 30)], [(0, 0), (60, 0), (30, 40)], [], [(math.nan, 0), (1e30, -1e30)],
                                  [(i % 50, (i * 7) % 40) for i in range(2_000)]])}
    return call, kwargs, extra


def describe(seed, index):
    call, kwargs, extra = make_case(seed, index)
    short = reprlib.Repr(maxlevel=8, maxdict=12, maxlist=8, maxstring=60, maxother=60)
    what = f"{call} {short.repr(extra)}" if call in ("script", "log") else call
    return f"case {index} (seed {seed}): {what} {short.repr(kwargs)}"


# ---- checks of successful results ------------------------------------------------------

NUMBER_ATTRIBUTES = {"x", "y", "width", "height", "cx", "cy", "r", "x1", "y1", "x2", "y2", "opacity",
                     "fill-opacity", "stroke-opacity", "stroke-width", "font-size"}


def check_svg(text):
    root = ElementTree.fromstring(text)  # raises on text that is not well-formed
    for element in root.iter():
        for name, value in element.attrib.items():
            if name in NUMBER_ATTRIBUTES:
                assert math.isfinite(float(value)), f'{element.tag} {name}="{value}"'
            elif name in ("d", "transform"):
                assert not re.search(r"NaN|inf", value), f'{element.tag} {name}="{value[:200]}"'


def run_checker(args, text, suffix):
    with tempfile.NamedTemporaryFile("w", suffix=suffix, delete=False, encoding="utf-8") as f:
        f.write(text)
    try:
        done = subprocess.run(args + [f.name], capture_output=True, text=True, timeout=60)
        assert done.returncode == 0, f"{args[0]}: {done.stderr[-800:]}"
    finally:
        os.unlink(f.name)


def check_script(code_format, text):
    assert isinstance(text, str) and text
    assert "\x00" not in text, "a NUL character in the source text"
    if code_format in ("ExpressionPython", "ScriptPython"):
        ast.parse(text)
    elif code_format == "Json":
        json.loads(text)
    elif code_format == "ScriptBash" and shutil.which("bash"):
        run_checker(["bash", "-n"], text, ".sh")
    elif shutil.which("node"):
        if code_format == "ExpressionJs":
            run_checker(["node", "--check"], text, ".js")
        elif code_format == "ScriptJs":
            run_checker(["node", "--check"], text, ".mjs")
        elif code_format in ("ScriptHtml", "ScriptHtmlReact"):
            script = re.search(r'<script type="module">\n(.*)\n    </script>', text, re.S)
            assert script, "no module script in the page"
            run_checker(["node", "--check"], script.group(1), ".mjs")


# ---- messages of failed calls ---------------------------------------------------------

# The texts of the readers of parameters and of the images' checks.  A
# failure that begins with one of them is bare: it names neither the layer nor
# the key it is about (located ones begin "layer 0 (PointLayer, ...), key
# `layer_params...`: ", "key `width`: " or 'OmeZarrBitmapLayer "img": ').
READER_TEXTS = re.compile(r"(invalid type|invalid value|invalid length \d|missing field|duplicate field|unknown variant"
                          r"|unsupported type|out of range integral type conversion attempted"
                          r"|Channel \d+ color|channel_settings must|shape length|data length)\b")
WORK_FAILED = "The asynchronous work of the call failed: "


def is_bare_reader_failure(message):
    if message.startswith(WORK_FAILED):
        message = message[len(WORK_FAILED):]
    return READER_TEXTS.match(message) is not None


# ---- the child ----------------------------------------------------------------------

def run_case(seed, index, stores_root, gpu):
    from zelto_derad import _internal
    import zelto_derad.zarr as host

    call, kwargs, extra = make_case(seed, index, gpu)
    stores = {}
    for name in STORES:
        host.register_directory_store(name, os.path.join(stores_root, name))
        stores[name] = {"store_type": "LocalStore", "store_params": {"path": os.path.join(stores_root, name)}}
    kwargs["stores"] = stores

    async def awaited(fn, *args):
        return await fn(*args, **kwargs)

    try:
        out = None
        if call == "script":
            out = _internal.render_to_script_py(code_format=extra["code_format"], **kwargs)
        elif call == "log":
            _internal.log_info(extra["log"])
        elif call in ("vector", "raster"):
            kwargs["format"] = "Vector" if call == "vector" else "Raster"
            kwargs["svg_compression_enabled"] = extra["compressed"]
            out = asyncio.run(awaited(_internal.render_py))
        elif call == "pick":
            out = asyncio.run(awaited(_internal.pick_py, *extra["screen"]))
        elif call == "brush":
            brush = {"screen_vertices": [{"x": x, "y": y} for x, y in extra["brush"]],
                     "brush_units_mode_x": "Pixels", "brush_units_mode_y": "Pixels", "brush_mode": extra["brush_mode"]}
            out = asyncio.run(awaited(_internal.brush_py, brush))
        elif call == "extent":
            out = asyncio.run(awaited(_internal.extent_py))
    except Exception as e:  # a clear failure of the call: allowed, when it says where
        verdict = "bare" if is_bare_reader_failure(str(e)) else "error"
        return {"verdict": verdict, "call": call, "detail": f"{type(e).__name__}: {e}"[:300]}
    try:
        if call == "script":
            check_script(extra["code_format"], out)
        elif call in ("vector", "raster"):
            assert isinstance(out, bytes) and out and out[-1] in (0, 1), "no status byte"
            if call == "vector" and not extra["compressed"]:
                check_svg(out[:-1].decode("utf-8"))
            elif call == "raster":
                assert (len(out) - 1) % 4 == 0, f"{len(out) - 1} bytes of pixels"
        elif call in ("pick", "brush", "extent"):
            assert isinstance(out, dict) and isinstance(out["layer_results"], list)
    except Exception as e:
        return {"verdict": "malformed", "call": call, "detail": f"{type(e).__name__}: {e}"[:2000]}
    return {"verdict": "ok", "call": call}


if __name__ == "__main__":
    seed, index, stores_root, gpu = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4] == "1"
    print(json.dumps(run_case(seed, index, stores_root, gpu)), flush=True)
