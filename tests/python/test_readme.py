"""The README's Python snippets run as written, in order and in one namespace,
as a reader runs them: a snippet with `await` at the top level as a notebook
cell (compiled the way IPython compiles a cell, on one event loop that stays
between cells), any other as a script, with no event loop running.  The
messages the README quotes are the ones the calls raise."""

import asyncio
import math
import os
import pathlib
import re
import subprocess
import sys

import pytest

from conftest import HANG_BOUND, CPU, InternalError, WorkFailed, plot, run
from zelto_derad._internal import extent_py, pick_py, render_py

ROOT = pathlib.Path(__file__).resolve().parents[2]

RUNNER = r"""
import ast, asyncio, inspect, json, sys

blocks = json.load(sys.stdin)
namespace = {"__name__": "__main__"}
loop = asyncio.new_event_loop()
for number, source in enumerate(blocks, 1):
    code = compile(source, f"<README snippet {number}>", "exec", flags=ast.PyCF_ALLOW_TOP_LEVEL_AWAIT)
    if code.co_flags & inspect.CO_COROUTINE:
        loop.run_until_complete(eval(code, namespace))
    else:
        exec(code, namespace)
    print(f"snippet {number} ran", flush=True)
"""


def python_snippets():
    return re.findall(r"^```python\n(.*?)^```", (ROOT / "README.md").read_text(), flags=re.S | re.M)


def is_notebook_cell(source):
    try:
        compile(source, "<snippet>", "exec")
    except SyntaxError:
        return True
    return False


def test_the_readme_has_script_and_notebook_snippets():
    kinds = {is_notebook_cell(s) for s in python_snippets()}
    assert kinds == {True, False}


# Run after the README's snippets, in their namespace: the histograms that the
# README fits to their bins and counts, and the same histograms without a camera;
# the numpy counts of the inline one are the layer's bars, the end bins holding
# the values beyond data_min and data_max.
HISTOGRAMS_FIT = r"""
import asyncio, re

async def bar_heights(params):
    doc = (await z.render_py(**params, stores=stores_map, format="Vector"))[:-1].decode()
    return [float(h) for h in re.findall(r'<rect fill="rgb\(76, 120, 168\)" height="([^"]*)"', doc)]

async def check():
    for fitted in (hist, inline):
        bare = {k: v for k, v in fitted.items() if k != "camera_view"}
        solid, fit = await bar_heights(bare), await bar_heights(fitted)
        assert len(solid) == len(fit) == 3 and all(h == 0 or h >= 100 for h in solid), solid
        assert max(fit) == 100 and any(0 < h < 100 for h in fit), fit
    assert counts.tolist() == [1, 2, 3] and (values < lo).any() and (values > hi).any()
    fit = await bar_heights(inline)
    assert [round(h, 3) for h in fit] == [round(100 * c / counts.max(), 3) for c in counts], fit
    print("histograms fit", flush=True)

asyncio.run(check())
"""

# Run after the README's snippets, in their namespace: the adapter of zarr-python
# stores draws what the directory store draws, over LocalStore, ZipStore and
# zarr's MemoryStore, also for a sharded group (read by ranges and suffixes),
# and a missing key reads as None.
ZARR_STORES_SERVE = r"""
import asyncio, os, shutil

async def drawn(name, store, layer):
    stores.register_store(name, store)
    entry = {"store_type": "LocalStore", "store_params": {"path": name}}
    return await z.render_py(**layer, stores={name: entry}, format="Vector")

async def in_memory(folder):
    memory = zarr.storage.MemoryStore()
    for parent, _, files in os.walk(folder):
        for f in files:
            with open(os.path.join(parent, f), "rb") as data:
                value = default_buffer_prototype().buffer.from_bytes(data.read())
            await memory.set(os.path.relpath(os.path.join(parent, f), folder).replace(os.sep, "/"), value)
    return memory

class Asked(ZarrPythonStore):
    kinds = set()

    async def get_range(self, key, offset, length):
        Asked.kinds.add("range")
        return await super().get_range(key, offset, length)

    async def get_suffix(self, key, length):
        Asked.kinds.add("suffix")
        return await super().get_suffix(key, length)

async def check():
    assert same == svg
    sharded = tempfile.mkdtemp() + "/sharded.zarr"
    group = zarr.open_group(sharded, mode="w")
    for key, values in {"x": [0.2, 0.5, 0.8, 0.3], "y": [0.3, 0.7, 0.4, 0.9]}.items():
        group.create_array(key, shape=(4,), chunks=(2,), shards=(4,), dtype="float32")[:] = values
    group.create_array("cluster", shape=(4,), chunks=(2,), shards=(4,), dtype="int64")[:] = [0, 1, 2, 3]
    for folder in (root, sharded):
        expected = await drawn("directory_" + folder, stores.DirectoryStore(folder), cells)
        zipped = shutil.make_archive(folder, "zip", folder)
        for kind, store in {"local": zarr.storage.LocalStore(folder, read_only=True),
                            "zip": await zarr.storage.ZipStore.open(zipped, mode="r"),
                            "memory": await in_memory(folder)}.items():
            assert await drawn(kind + folder, Asked(store), cells) == expected, (kind, folder)
    assert Asked.kinds == {"range", "suffix"}, Asked.kinds
    assert await ZarrPythonStore(zarr.storage.LocalStore(root)).get("no/such/key") is None
    print("zarr-python stores serve", flush=True)

asyncio.run(check())
"""


def test_every_readme_snippet_runs_as_written(tmp_path):
    import json

    snippets = python_snippets()
    done = subprocess.run([sys.executable, "-c", RUNNER],
                          input=json.dumps(snippets + [HISTOGRAMS_FIT, ZARR_STORES_SERVE]),
                          cwd=tmp_path, capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.count(" ran\n") == len(snippets) + 2
    assert "histograms fit" in done.stdout and "zarr-python stores serve" in done.stdout
    words = readme_words()
    assert "is a solid block" in words
    assert "counts the values below the range into the first bin and those above it into the last" in words
    assert "the same class serves `LocalStore` (as here), `ZipStore`, zarr's `MemoryStore`" in words


def test_histograms_count_no_nan_and_span_the_finite_values(tmp_path):
    import numpy as np
    import zarr

    from zelto_derad import zarr as stores

    assert ("A histogram never counts NaN (nor the NaN fill value of chunks never written); its bins span the "
            "finite values, and infinities count in the first or the last bin, as values beyond the bins do."
            ) in readme_words()
    # Eight values in chunks of two, the last two chunks never written.
    group = zarr.open_group(str(tmp_path), mode="w", zarr_format=3)
    column = group.create_array("v", shape=(8,), dtype=np.float32, chunks=(2,), fill_value=float("nan"))
    column[:4] = np.array([-np.inf, 0, np.nan, 1], np.float32)
    stores.register_directory_store("readme_histogram", tmp_path)
    hist = {"layer_type": "ZarrHistogramLayer",
            "layer_params": {"layer_id": "h", "store_name": "readme_histogram", "data_key": "v", "num_bins": 2}}
    result = run(extent_py, **plot(hist, stores={"readme_histogram": {
        "store_type": "LocalStore", "store_params": {"path": str(tmp_path)}}}))
    # Bins [0, 0.5) and [0.5, 1]: -inf and 0 in the first, 1 in the second.
    assert [(r["x"], r["y"]) for r in result["layer_results"]] == [((0.0, 1.0), (0.0, 2.0))]


@pytest.mark.parametrize("values, num_bins, x, y", [
    ([7, 7, 7], 50, (6.5, 7.5), (0, 3)),
    ([1e8, 1e8], 50, (1e8 - 400, 1e8 + 400), (0, 2)),
    ([float("nan")], 3, (0, 1), (0, 1)),
])
def test_histogram_extents_are_never_empty(tmp_path, values, num_bins, x, y):
    import numpy as np
    import zarr

    from zelto_derad import zarr as stores

    words = readme_words()
    assert ("is spread by 0.5 on each side, as numpy's `histogram` spreads equal ends (7.0 gives the bins 6.5 to "
            "7.5), or by `num_bins` such steps where that is more (the f32 numbers near 1e8 are 8 apart: 1e8 in 50 "
            "bins spans 1e8 - 400 to 1e8 + 400)") in words
    assert "never with a range of width 0" in words and "0 to 1 for no count" in words
    group = zarr.open_group(str(tmp_path), mode="w", zarr_format=3)
    group.create_array("v", shape=(len(values),), dtype=np.float32, chunks=(2,))[:] = np.array(values, np.float32)
    name = f"readme_extent_{tmp_path.name}"
    stores.register_directory_store(name, tmp_path)
    hist = {"layer_type": "ZarrHistogramLayer",
            "layer_params": {"layer_id": "h", "store_name": name, "data_key": "v", "num_bins": num_bins}}
    result = run(extent_py, **plot(hist, stores={name: {"store_type": "LocalStore",
                                                        "store_params": {"path": str(tmp_path)}}}))
    assert [(r["x"], r["y"]) for r in result["layer_results"]] == [(x, y)]


def readme_words():
    return " ".join((ROOT / "README.md").read_text().split())


def image_without_shape():
    from zelto_derad import zarr as stores

    stores.register_memory_store("readme_image", {})
    image = {"layer_type": "OmeZarrBitmapLayer", "layer_params": {
        "layer_id": "image", "array_path": "0",
        "channel_settings": [{"c_index": 0, "window": [0, 1], "color": [1.0, 1.0, 1.0]}]}}
    return plot(image, format="Vector", **CPU,
                stores={"readme_image": {"store_type": "LocalStore", "store_params": {"path": "image"}}})


@pytest.mark.parametrize("quote, call", [
    ("GPU context should be available for raster rendering", lambda: plot(format="Raster", **CPU)),
    ("Raster output of 8193 x 10 pixels exceeds the GPU's maximum texture size of 8192 x 8192",
     lambda: plot(width=8193, height=10)),
    ("array_shape (0 entries) has no entry for dimension Y of array_dimension_order YX", image_without_shape),
])
def test_the_failures_the_readme_quotes_are_the_systems(quote, call):
    assert quote in readme_words()
    with pytest.raises(WorkFailed) as failed:
        run(render_py, **call())
    assert quote in str(failed.value)


def reading_failures_quoted():
    """The lines of the README's block of reading failures."""
    text = (ROOT / "README.md").read_text()
    block = re.search(r"The reader's own text comes after them, whole:\n\n```text\n(.*?)^```", text, re.S | re.M)
    return block.group(1).splitlines()


def layers(*entries, **kw):
    return plot(*({"layer_type": t, "layer_params": p} for t, p in entries), format="Vector", **CPU, **kw)


POINT_AT = {"layer_id": "pts", "position_y": {"dtype": "Float32", "values": [0.5]}}


@pytest.mark.parametrize("call", [
    lambda: layers(("PointLayer", {**POINT_AT, "position_x": 0.25})),
    lambda: layers(("PointLayer", {**POINT_AT, "position_x": {"dtype": "Float32", "values": [0.5]}}),
                   ("LegendPointSizeQuantitativeLayer", {"layer_id": "sl", "num_steps": -1})),
    lambda: layers(width=100.0),
])
def test_the_reading_failures_the_readme_quotes_are_the_systems(call):
    quoted = reading_failures_quoted()
    with pytest.raises((InternalError, WorkFailed)) as failed:
        run(render_py, **call())
    said = str(failed.value).removeprefix("The asynchronous work of the call failed: ")
    assert said in quoted


@pytest.mark.parametrize("given, written", [
    *[({"device_pixel_ratio": v}, '"device_pixel_ratio": 1.0') for v in (math.nan, math.inf, None)],
    *[({"margin_left": v}, '"margin_left": null') for v in (math.nan, -math.inf)],
    *[({"camera_view": [v] + [1.0] * 15}, '"camera_view": [\n    null,') for v in (math.nan, math.inf)],
])
def test_numbers_outside_the_layers_are_exported_as_the_readme_says(given, written):
    from zelto_derad._internal import render_to_script_py

    words = readme_words()
    assert ("a margin that is NaN or infinite as null" in words and "a `device_pixel_ratio` that is NaN or "
            "infinite (or `None`) as `1.0`, and a `camera_view` element that is NaN or infinite as null" in words)
    assert written in render_to_script_py(code_format="Json", **plot(**given))


@pytest.mark.parametrize("key, entry, value, fails", [
    ("data_min", ("HistogramLayer", {"orientation": "Vertical", "data": [1.0, 2.0], "num_bins": 2}), math.nan, False),
    ("bin_min", ("PrecomputedHistogramLayer", {}), math.inf, False),
    ("bin_max", ("PrecomputedHistogramLayer", {}), math.nan, False),
    ("quantity_min", ("PrecomputedHistogramLayer", {}), math.nan, True),
    ("text_size", ("TextLayer", {"text_vec": ["a"], **POINT_AT, "position_x": {"dtype": "Float32", "values": [0.5]}}),
     math.inf, True),
    ("opacity", ("BitmapLayer", {}), math.nan, True),
])
def test_a_single_number_that_is_not_finite_reads_as_the_readme_says(key, entry, value, fails):
    words = readme_words()
    assert "A layer key of an optional number takes it as absent (`data_min` and `data_max`" in words
    assert "`bin_min` and `bin_max` take their defaults (0 and 1); every other layer key that holds a number fails" \
        in words
    layer_type, params = entry
    call = layers((layer_type, {**params, "layer_id": "l", key: value}))
    if not fails:
        assert run(render_py, **call)[-1] == 0
        return
    with pytest.raises(WorkFailed) as failed:
        run(render_py, **call)
    assert str(failed.value).endswith(f"key `layer_params.{key}`: invalid type: null, expected f32")


def test_an_awaitable_made_outside_a_running_loop_fails_as_the_readme_says():
    assert "`asyncio.run(z.render_py(...))` fails with `RuntimeError: no running event loop`" in readme_words()
    with pytest.raises(RuntimeError, match="^no running event loop$"):
        asyncio.run(render_py(**plot(format="Vector", **CPU)))


def star(**params):
    """A five-pointed star drawn as one self-intersecting ring."""
    xy = []
    for k in range(5):
        a = math.pi / 2 + k * 4 * math.pi / 5
        xy += [0.5 + 0.4 * math.cos(a), 0.5 + 0.4 * math.sin(a)]
    return {"layer_type": "PolygonLayer", "layer_params": {
        "layer_id": "star", "polygons": {"dtype": "Float32", "values": xy},
        "polygon_offsets": {"dtype": "Uint32", "values": [0, 5]}, "filled": True,
        "fill_color": {"color_mode": "UniformRgb", "color_params": [255, 0, 0]}, **params}}


def test_a_self_intersecting_ring_and_composite_picks_are_as_the_readme_says():
    words = readme_words()
    assert "the SVG fills by SVG's default nonzero rule (the star's centre filled)" in words
    assert "picks test by the even-odd rule (a point in the star's centre is not on it)" in words
    assert "`CurveLayer` and `PolygonLayer` answer as `id_filled` (the fill) and `id_stroked` (the outline)" in words
    svg = run(render_py, **plot(star(), format="Vector", **CPU))[:-1].decode()
    assert "<path " in svg and "fill-rule" not in svg
    picked = [[r["layer_id"] for r in run(pick_py, x, y, **plot(star(stroked=True), **CPU))["layer_results"]]
              for x, y in [(50, 50), (50, 85)]]
    # The fill answers at the tip, not in the centre; the ids are those the README lists.
    assert "star_filled" not in picked[0] and "star_filled" in picked[1]
    assert set(picked[0]) | set(picked[1]) == {"star_filled", "star_stroked"}


def squares(*corners, **params):
    """A PolygonLayer "p" of axis-aligned squares, each given by two corners."""
    xy = []
    for x0, y0, x1, y1 in corners:
        xy += [x0, y0, x1, y0, x1, y1, x0, y1]
    return {"layer_type": "PolygonLayer", "layer_params": {
        "layer_id": "p", "polygons": {"dtype": "Float32", "values": xy},
        "polygon_offsets": {"dtype": "Uint32", "values": [4 * i for i in range(len(corners) + 1)]}, **params}}


@pytest.mark.parametrize("filled, point, answers", [
    # Inside the big square, next to the small one's outline: the fill alone.
    (True, (48, 60), [("p_filled", {"index": "0"})]),
    # Inside both: the later polygon's fill, not the outline under the point.
    (True, (50, 60), [("p_filled", {"index": "1"})]),
    # Outside every fill: the nearest outline, however far.
    (True, (99, 99), [("p_stroked", {"index": "0"})]),
    # Without a fill the nearer outline of the other polygon answers.
    (False, (48, 60), [("p_stroked", {"index": "1"})]),
])
def test_a_filled_and_stroked_layer_answers_as_the_readme_says(filled, point, answers):
    words = readme_words()
    assert ("A `CurveLayer` or `PolygonLayer` that is both filled and stroked answers with its fill alone "
            "(`id_filled`, the last subpath or polygon that holds the point) wherever the point lies inside a "
            "fill") in words
    assert "Each layer answers at most once" in words
    layer = squares((0.1, 0.1, 0.9, 0.9), (0.5, 0.5, 0.7, 0.7), filled=filled, stroked=True)
    got = run(pick_py, *point, **plot(layer, **CPU))["layer_results"]
    assert [(r["layer_id"], r["info"]) for r in got] == answers


@pytest.mark.parametrize("up, tile, array_y", [(0.5, "0", "11"), (7.5, "0", "4"), (8.5, "1", "3"), (11.5, "1", "0")])
def test_multiscale_tile_ids_count_rows_from_the_bottom_as_the_readme_says(tmp_path, up, tile, array_y):
    import numpy as np
    import zarr
    from zelto_derad import zarr as stores

    words = readme_words()
    assert "The row counts up from the bottom edge (row 0 holds the bottom rows of pixels)" in words
    assert "(a level of 12 rows in chunks of 8: row 0 holds array rows 4 to 11, row 1 rows 0 to 3)" in words
    # One level of 12 x 8 pixels in chunks of 8 x 8, shown whole: 10 output
    # pixels per image pixel, y up from the bottom.
    group = zarr.open_group(str(tmp_path / "image"), mode="w", zarr_format=3)
    group.create_array("0", shape=(12, 8), chunks=(8, 8), dtype="uint16")[...] = np.arange(96).reshape(12, 8)
    group.attrs["ome"] = {"version": "0.5", "multiscales": [{
        "axes": [{"name": n, "type": "space", "unit": "micrometer"} for n in "yx"],
        "datasets": [{"path": "0", "coordinateTransformations": [{"type": "scale", "scale": [1.0, 1.0]}]}]}]}
    name = f"readme_tile_rows_{up}"
    stores.register_directory_store(name, tmp_path / "image")
    sx, sy = 1 / 8e-6, 1 / 12e-6
    image = {"layer_type": "OmeZarrBitmapMultiscaleLayer", "layer_params": {
        "layer_id": "img", "store_name": name, "channel_settings": [{"c_index": 0, "window": [0, 1], "color": [1, 1, 1]}]}}
    params = plot(image, width=80, height=120, aspect_ratio_mode="Ignore", **CPU,
                  camera_view=[sx, 0, 0, 0, 0, sy, 0, 0, 0, 0, 1, 0, sx - 1, sy - 1, 0, 1],
                  stores={name: {"store_type": "LocalStore", "store_params": {"path": "image"}}})
    [answer] = run(pick_py, 35, up * 10, **params)["layer_results"]
    assert answer["layer_id"] == f"img_level0_tile_{tile}_0"
    assert (answer["info"]["array_x"], answer["info"]["array_y"]) == ("3", array_y)


def test_a_failed_calls_exception_is_caught_by_the_name_the_readme_gives_and_pickles():
    import pickle

    import zelto_derad

    assert "`zelto_derad.WorkFailed` (an `Exception`: `from zelto_derad import WorkFailed`" in readme_words()
    assert zelto_derad.WorkFailed is WorkFailed and issubclass(WorkFailed, Exception)
    with pytest.raises(zelto_derad.WorkFailed) as failed:
        run(render_py, **plot({"layer_type": "NoSuchLayer", "layer_params": {}}, format="Vector", **CPU))
    again = pickle.loads(pickle.dumps(failed.value))
    assert type(again) is WorkFailed and str(again) == str(failed.value)
    assert str(again) == "The asynchronous work of the call failed: Unknown layer type: NoSuchLayer"


# Without a loadable WebGPU library the machine has no adapter: a call that
# leaves the backends out goes on without a device, one that names "Gpu" fails.
WITHOUT_ADAPTER = r"""
import asyncio, logging
from zelto_derad._internal import extent_py, render_py

warned = []
class Seen(logging.Handler):
    def emit(self, record):
        warned.append((record.name, record.levelname, record.getMessage()))
logging.getLogger().addHandler(Seen())

async def outcome(**kw):
    try:
        out = await render_py(plot_type="LayeredPlot", plot_params={"layers": []}, **kw)
        return "status %d" % out[-1]
    except Exception as e:
        return str(e)

for kw in [{"format": "Vector"}, {"format": "Raster"}, {"format": "Vector", "render_backend": "Gpu"},
           {"format": "Vector", "compute_backend": "Gpu"}]:
    print(asyncio.run(outcome(**kw)))
print(warned)
"""


def test_the_backends_without_an_adapter_do_as_the_readme_says(tmp_path):
    done = subprocess.run([sys.executable, "-c", WITHOUT_ADAPTER], cwd=tmp_path, capture_output=True, text=True,
                          env={**os.environ, "ZELTO_DERAD_WGPU_LIBRARY": str(tmp_path / "missing.so")})
    assert done.returncode == 0, done.stderr
    no_device = "GPU context should be available for raster rendering"
    no_adapter = "No suitable GPU adapters found on the system!"
    vector, raster, gpu_render, gpu_compute, warned = done.stdout.splitlines()
    # Each failure names the library that could not be loaded, and the load
    # was logged once.
    why = f"the WebGPU library {tmp_path / 'missing.so'} (from ZELTO_DERAD_WGPU_LIBRARY) could not be loaded: "
    assert vector == "status 0"
    assert raster.startswith(f"The asynchronous work of the call failed: {no_device} ({why}")
    for failed in (gpu_render, gpu_compute):
        assert failed.startswith(f"The asynchronous work of the call failed: {no_adapter} ({why}")
    [(logger, level, message)] = eval(warned)
    assert (logger, level) == ("zelto_core.gpu", "WARNING") and message.startswith(f"No WebGPU implementation: {why}")
    assert no_adapter in readme_words()


MALFORMED_SETTINGS = {"ZELTO_DERAD_WORKER_THREADS": "abc", "ZELTO_DERAD_GPU_DEVICES": "0",
                      "ZELTO_DERAD_GPU_IDLE_SECONDS": "-1", "ZELTO_DERAD_MEMO_BUDGET": "1e9"}


@pytest.mark.parametrize("name, logger, wanted, kept", [
    ("ZELTO_DERAD_WORKER_THREADS", "zelto_core.async", "a whole number of threads from 1 to 1024",
     "the run time starts one worker thread per processor the process may run on ({processors})"),
    ("ZELTO_DERAD_GPU_DEVICES", "zelto_core.gpu", "a whole number of devices from 1 to 4096",
     "as many GPU devices are alive at once as there are processors the process may run on ({processors})"),
    ("ZELTO_DERAD_GPU_IDLE_SECONDS", "zelto_core.gpu", "a number of seconds from 0 to 86400",
     "a device given back is kept 30 seconds for the next call"),
    ("ZELTO_DERAD_MEMO_BUDGET", "zelto_core.cache", "a whole number of bytes (such as 1000000000)",
     "the memo keeps its default budget of 536870912 bytes (512 MiB)"),
])
def test_a_malformed_setting_is_named_in_a_warning_as_the_readme_says(tmp_path, name, logger, wanted, kept):
    # One call that wants a device (made on this machine) and memoises a
    # text layer's glyphs reads every setting.
    text = ('{"layer_type": "TextLayer", "layer_params": {"text_vec": ["a"], '
            '"position_x": {"dtype": "Float32", "values": [0]}, "position_y": {"dtype": "Float32", "values": [0]}}}')
    script = (WITHOUT_ADAPTER.replace('plot_params={"layers": []}', 'plot_params={"layers": [%s]}' % text)
              .replace('for kw in [{"format": "Vector"}, {"format": "Raster"}, '
                       '{"format": "Vector", "render_backend": "Gpu"},\n'
                       '           {"format": "Vector", "compute_backend": "Gpu"}]:',
                       'for kw in [{"format": "Vector", "cache_enabled": True}]:'))
    assert text in script and "Raster" not in script
    env = {**{k: v for k, v in os.environ.items() if k not in MALFORMED_SETTINGS}, name: MALFORMED_SETTINGS[name]}
    # The defaults count the processors the process may run on, as `taskset`
    # leaves them: all of ours, then the first one only.
    ours = sorted(os.sched_getaffinity(0))
    for cpus in (ours, ours[:1]) if "{processors}" in kept else (ours,):
        done = subprocess.run([sys.executable, "-c", script], cwd=tmp_path, capture_output=True, text=True, env=env,
                              timeout=HANG_BOUND, preexec_fn=lambda: os.sched_setaffinity(0, cpus))
        assert done.returncode == 0, done.stderr
        status, warned = done.stdout.splitlines()
        assert status == "status 0"
        said = f'{name} is "{MALFORMED_SETTINGS[name]}", which is not {wanted}; {kept.format(processors=len(cpus))}'
        assert eval(warned) == [(logger, "WARNING", said)]
    assert f"`{name}`" in readme_words() and f"with a warning on the logger `{logger}`" in readme_words()


@pytest.mark.parametrize("entry, quote", [
    ({}, "missing field `store_type`"),
    ({"store_type": "FtpStore", "store_params": {"path": "s"}}, "unknown variant"),
    ({"store_type": "LocalStore", "store_params": {}}, "missing field `path`"),
    ({"store_type": "LocalStore", "store_params": {"path": "/no/such/directory"}}, None),
])
def test_store_entries_are_checked_as_the_readme_says(entry, quote):
    # The entry's form is checked when the call is made; what its fields hold is not.
    params = plot(format="Vector", **CPU, stores={"s": entry})
    if quote is None:
        assert run(render_py, **params)[-1] == 0
        return
    assert quote in readme_words()
    with pytest.raises(InternalError) as failed:
        run(render_py, **params)
    assert quote in str(failed.value)


# A handler registered with `atexit` before the module's import runs after the
# module's exit step, one registered after the import runs before it.
EXIT_HANDLERS = r"""
import asyncio, atexit

def call(tag):
    async def go():
        import zelto_derad._internal as z
        try:
            out = await z.render_py(plot_type="LayeredPlot", plot_params={"layers": []}, format="Vector",
                                    render_backend="Cpu", compute_backend="Cpu")
            print(tag, "accepted", out[-1], flush=True)
        except Exception as e:
            print(tag, type(e).__name__, e, flush=True)
    asyncio.run(go())

atexit.register(call, "before")
import zelto_derad._internal
atexit.register(call, "after")
"""


def test_exit_handlers_meet_the_module_as_the_readme_says(tmp_path):
    done = subprocess.run([sys.executable, "-c", EXIT_HANDLERS], cwd=tmp_path, capture_output=True, text=True,
                          timeout=HANG_BOUND)
    assert done.returncode == 0, done.stderr
    shut_down = "the asynchronous run time has shut down: the interpreter is exiting"
    assert done.stdout.splitlines() == ["after accepted 0", f"before InternalError {shut_down}"]
    words = readme_words()
    assert shut_down in words
    assert "a handler registered after the import runs before the step, and its calls are accepted" in words


# ---- what the README says about 64-bit integers, narrow domains and multiscale limits ----

def column(dtype, *values):
    return {"dtype": dtype, "values": list(values)}


def points(x, dtype="Float32", **params):
    """Points of radius 2 at (x, 4) pixels."""
    return {"layer_type": "PointLayer", "layer_params": {
        "layer_id": "p", "position_x": column(dtype, *x), "position_y": column("Float32", *[4] * len(x)),
        "data_unit_mode_x": "Pixels", "data_unit_mode_y": "Pixels",
        "point_radius": {"size_mode": "UniformSize", "size_params": 2}, **params}}


def set1(*codes):
    return {"color_mode": "Categorical", "color_params": {"codes": column("Int64", *codes), "colormap": "Set1"}}


def raster_of(layer, width=8, height=8):
    import numpy as np

    out = run(render_py, **plot(layer, width=width, height=height))
    assert out[-1] == 0
    return np.frombuffer(out[:-1], np.uint8).reshape(height, width, 4)


def svg_of(layer, **kw):
    out = run(render_py, **plot(layer, format="Vector", **kw))
    assert out[-1] == 0
    return out[:-1].decode()


def test_int64_positions_and_pixels_reach_the_device_by_their_low_32_bits():
    import numpy as np

    words = readme_words()
    assert "a point at x = 2^32 + 3 is drawn at x = 3" in words
    assert "an `Int64` image pixel of 2^33 is drawn black" in words
    lit = np.flatnonzero(raster_of(points([2 ** 32 + 3], "Int64"))[4, :, 3])
    assert lit.mean() + 0.5 == 3
    # The SVG draws by the value itself, to f32 precision (in a layer whose
    # area begins 2^32 pixels to the left, so that the point lies in view).
    assert 'cx="4294967296"' in svg_of(points([2 ** 32 + 3], "Int64", bounds={"margin_left": -2 ** 32}))

    def pixel(dtype):
        image = {"layer_type": "BitmapLayer", "layer_params": {
            "layer_id": "b", "data_unit_mode_x": "Normalized", "data_unit_mode_y": "Normalized", "shape": [1, 1, 1],
            "channel_settings": [{"window": [0, 2 ** 33], "color": [1.0, 1.0, 1.0]}], "data": column(dtype, 2 ** 33)}}
        return raster_of(image, 2, 2)[0, 0].tolist()

    assert pixel("Int64") == [0, 0, 0, 255] and pixel("Float64") == [255, 255, 255, 255]


def test_float64_values_are_read_as_their_nearest_f32_on_every_road():
    from conftest import camera

    words = readme_words()
    assert "Every road reads a `Float64` value as its nearest f32" in words
    assert "1 + 2^-30 is taken for 1 (neighbouring f32 numbers near 1 are 2^-23 apart)" in words
    # A view 2^-19 wide around 1 over 16 pixels: 1 + 2^-22 (an f32) is drawn
    # two pixels right of 1, and 1 + 2^-30 where 1 is.
    near = camera(1 - 2 ** -20, 1 + 2 ** -20, 0, 1)

    def drawn(x):
        layer = points([x], "Float64", data_unit_mode_x="Data")
        return svg_of(layer, width=16, height=8, **near), run(render_py, **plot(layer, width=16, height=8, **near))

    at_one, beside, nearest = drawn(1.0), drawn(1 + 2 ** -22), drawn(1 + 2 ** -30)
    assert at_one[0] != beside[0] and at_one[1] != beside[1]
    assert at_one == nearest


def test_uint64_values_are_counted_by_their_low_32_bits_unless_on_the_cpu_road(tmp_path):
    import zarr
    from zelto_derad import zarr as stores

    assert "a histogram counts 5e9 as 705032704" in readme_words()
    group = zarr.open_group(str(tmp_path / "counts"), mode="w")
    for dtype in ("uint64", "float64"):
        group.create_array(dtype, shape=(3,), dtype=dtype)[:] = [5_000_000_000, 1, 2]
    stores.register_directory_store("readme_counts", tmp_path / "counts")
    entry = {"readme_counts": {"store_type": "LocalStore", "store_params": {"path": "counts"}}}

    def highest(key, **kw):
        layer = {"layer_type": "ZarrHistogramLayer", "layer_params": {"layer_id": key, "data_key": key, "num_bins": 2}}
        return run(extent_py, **plot(layer, stores=entry, **kw))["layer_results"][0]["x"][1]

    assert highest("uint64") == 705032704
    assert highest("uint64", **CPU) == highest("float64") == 5e9


def test_category_codes_beyond_2_24_are_f32_on_the_svg_and_cpu_roads():
    import re

    words = readme_words()
    assert "2^24 + 1 is taken for 2^24, and an included code of 2^24 + 1 matches nothing" in words
    big = 2 ** 24

    def fill(code):
        return re.findall(r'fill="(rgb[^"]*)"', svg_of(points([4], fill_color=set1(code)), **CPU))

    assert fill(big + 1) == fill(big) != fill(2)
    # The device takes the code itself: Set1's nine colours wrap, 2^24 + 1 is code 2 there.
    assert len({tuple(raster_of(points([4], fill_color=set1(c)))[4, 4]) for c in (big + 1, 2)}) == 1
    only = {"criteria_mode": "Categorical", "criteria_params": {"codes": column("Int64", big, big + 1),
                                                                "included_codes": [big + 1]}}
    filtered = points([2, 6], filtering_criteria=[only])
    assert "<circle" not in svg_of(filtered, **CPU)
    assert list(raster_of(filtered)[4, :, 3].nonzero()[0]) == [4, 5, 6, 7]


def axis_tick_positions(domain=None, shown=None):
    """The x of every tick label of a bottom axis, with the given domain or a
    camera that shows x in `shown`."""
    import re

    params = {"layer_id": "a", "position": "Bottom", **({"domain": domain} if domain else {})}
    view = dict(width=200, height=60, margin_left=20, margin_right=20, margin_bottom=30, **CPU)
    if shown:
        sx = 1 / (shown[1] - shown[0])
        view.update(aspect_ratio_mode="Ignore",
                    camera_view=[sx, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, (1 - 2 * shown[0]) * sx - 1, 0, 0, 1])
    doc = svg_of({"layer_type": "AxisLinearLayer", "layer_params": params}, **view)
    return [float(x) for x in re.findall(r'<text[^>]* x="([^"]*)"', doc)]


@pytest.mark.parametrize("domain, shown, one_spot", [
    ([0, 1e-6], None, True),
    ([0, 1.1e-6], None, False),
    (None, [0, 5e-7], True),          # a view in metres narrower than a micrometre
    ([0, 500], [0, 5e-7], False),     # the same view labelled in nanometres
])
def test_domains_no_wider_than_a_millionth_map_to_the_middle(domain, shown, one_spot):
    import re

    positions = axis_tick_positions(domain, shown)
    assert len(positions) > 2
    assert (set(positions) == {100.0}) == one_spot
    if one_spot:
        legend = {"layer_type": "LegendPointSizeQuantitativeLayer", "layer_params": {
            "layer_id": "l", "scale": {"domain": [0, 1e-6], "range": [2, 10], "clamp": False}}}
        assert set(re.findall(r'<circle[^>]* r="([^"]*)"', svg_of(legend, **CPU))) == {"6"}
    words = readme_words()
    assert "A domain no wider than 1e-6 maps everything to the middle" in words
    assert "give the axis a `domain` in nanometres (the view's ends in metres times 1e9)" in words
    assert "no wider than 1e-6" in (ROOT / "docs" / "layers.md").read_text()


@pytest.mark.parametrize("shape, chunks, said, figure", [
    ((200, 200), (1, 1), "draws at most 16384 tiles of one level", "more than the 16384 tiles a level may draw"),
    ((40000, 40000), (8192, 8192), "builds at most 1 GiB of tiles for one view", "more than the 1024 MiB a layer"),
])
def test_views_beyond_the_multiscale_limits_fail_saying_what_to_do(tmp_path, shape, chunks, said, figure):
    import zarr
    from zelto_derad import zarr as stores

    # Only the metadata is written: both limits stop the call before a chunk is read.
    group = zarr.open_group(str(tmp_path / "image"), mode="w", zarr_format=3)
    group.create_array("0", shape=shape, chunks=chunks, dtype="uint16")
    group.attrs["ome"] = {"version": "0.5", "multiscales": [{
        "axes": [{"name": n, "type": "space", "unit": "micrometer"} for n in "yx"],
        "datasets": [{"path": "0", "coordinateTransformations": [{"type": "scale", "scale": [1.0, 1.0]}]}]}]}
    name = f"readme_multiscale_{shape[0]}"
    stores.register_directory_store(name, tmp_path / "image")
    s = 1 / (shape[1] * 1e-6)     # the whole image: x and y in [0, shape] micrometres
    image = {"layer_type": "OmeZarrBitmapMultiscaleLayer", "layer_params": {
        "layer_id": "img", "store_name": name, "channel_settings": [{"c_index": 0, "window": [0, 1], "color": [1, 1, 1]}]}}
    params = plot(image, width=64, height=64, format="Vector", aspect_ratio_mode="Ignore", **CPU,
                  camera_view=[s, 0, 0, 0, 0, s, 0, 0, 0, 0, 1, 0, s - 1, s - 1, 0, 1],
                  stores={name: {"store_type": "LocalStore", "store_params": {"path": "image"}}})
    with pytest.raises(WorkFailed) as failed:
        run(render_py, **params)
    advice = "zoom in, or use a multiscale with larger chunks or more levels"
    assert figure in str(failed.value) and str(failed.value).endswith(advice)
    words = readme_words()
    assert said in words and f'fails with a message that says what to do ("{advice}")' in words


def test_setup_says_when_the_python_command_ran_no_python_at_all(tmp_path):
    # A pyenv shim of a version that pyenv has not selected prints why and
    # ends with 127 without running any Python.  apt-get and sudo stand in as
    # commands that fail, so that a machine missing Debian packages stops
    # there instead of installing them.
    for name, body in [("python3.12", 'echo "pyenv: python3.12: command not found" >&2\nexit 127'),
                       ("apt-get", "exit 1"), ("sudo", "exit 1")]:
        tool = tmp_path / name
        tool.write_text(f"#!/bin/sh\n{body}\n")
        tool.chmod(0o755)
    env = {**os.environ, "PATH": f"{tmp_path}:{os.environ['PATH']}", "PYTHON": "python3.12",
           "VENV": str(tmp_path / "venv")}
    out = subprocess.run(["bash", str(ROOT / "scripts" / "setup.sh")], env=env, capture_output=True, text=True,
                         timeout=HANG_BOUND)
    if "installing Debian packages" in out.stdout:
        pytest.skip("Debian packages are missing here")
    assert out.returncode == 1
    assert "pyenv: python3.12: command not found" in out.stderr
    assert "setup: PYTHON=python3.12 did not run at all" in out.stderr
    assert "3.11 or newer" not in out.stderr and not (tmp_path / "venv").exists()


def _f32(*v):
    return {"dtype": "Float32", "values": list(v)}


# Each layer type placed by data_unit_mode_x and data_unit_mode_y, drawn over
# the centre (50, 50) of a 100 x 100 plot in pixels.
_OVER_THE_CENTRE = {
    "PointLayer": {"position_x": _f32(50), "position_y": _f32(50), "point_radius": {"size_mode": "UniformSize",
                                                                                    "size_params": 10}},
    "LineLayer": {"source_position_x": _f32(0), "source_position_y": _f32(50), "target_position_x": _f32(100),
                  "target_position_y": _f32(50), "stroke_width": {"size_mode": "UniformSize", "size_params": 10}},
    "RectLayer": {"position_x0": _f32(30), "position_y0": _f32(30), "position_x1": _f32(70), "position_y1": _f32(70)},
    "TextLayer": {"text_vec": ["MMMM"], "position_x": _f32(35), "position_y": _f32(45), "text_size": 20},
    "CurveLayer": {"commands": [["move_to", 30, 30], ["line_to", 70, 30], ["line_to", 70, 70], ["line_to", 30, 70],
                                ["close"]], "filled": True},
    "PolygonLayer": {"polygons": _f32(30, 30, 70, 30, 70, 70, 30, 70), "polygon_offsets": {
        "dtype": "Uint32", "values": [0, 4]}, "filled": True},
}


@pytest.mark.parametrize("units", ["Pixels", "Normalized"])
@pytest.mark.parametrize("layer_type", list(_OVER_THE_CENTRE))
def test_layers_in_pixels_or_normalized_units_answer_picks_as_the_readme_says(layer_type, units):
    assert ("Layers placed in `Pixels` or `Normalized` units answer no pick, except `PointLayer` and "
            "`ZarrPointLayer`") in readme_words()
    params = dict(_OVER_THE_CENTRE[layer_type], layer_id="l")
    if units == "Normalized":
        scaled = {}
        for key, value in params.items():
            if isinstance(value, dict) and value.get("dtype") == "Float32":
                value = dict(value, values=[v / 100 for v in value["values"]])
            elif key == "commands":
                value = [[c[0], *(v / 100 for v in c[1:])] for c in value]
            scaled[key] = value
        params = scaled
    layer = {"layer_type": layer_type, "layer_params": {**params, "data_unit_mode_x": units,
                                                        "data_unit_mode_y": units}}
    kw = plot(layer, width=100, height=100)
    drawn = run(render_py, **{**kw, "format": "Raster"})
    assert drawn[-1] == 0 and any(drawn[3:-1:4])  # drawn
    answers = run(pick_py, 50, 50, **kw)["layer_results"]
    assert bool(answers) == (layer_type == "PointLayer"), answers
