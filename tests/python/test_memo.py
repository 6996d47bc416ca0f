"""The memo is one per process: an answer never depends on which worker runs
a call, a store name registered again or unregistered never serves its old
data, and writes through a MemoryStore are seen."""

import collections
import itertools
import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest
import zarr

import zelto_derad.zarr as host
from zelto_derad._internal import _held, render_py
from conftest import HANG_BOUND, COUNTED_READS, CPU, WorkFailed, plot, run, run_child

_names = itertools.count()


def layer(layer_type, **params):
    return {"layer_type": layer_type, "layer_params": params}


def columns(root, arrays, chunk=4):
    group = zarr.open_group(str(root), mode="a", zarr_format=3)
    for key, data in arrays.items():
        group.create_array(key, shape=data.shape, dtype=data.dtype, chunks=(chunk,),
                           config={"write_empty_chunks": True}, overwrite=True)[...] = data


def rewrite(root, key, change):
    array = zarr.open_array(str(pathlib.Path(root) / key), mode="r+")
    array[...] = change(array[...])


# ---- each Zarr-backed layer type, its data and a rewrite of it ------------------------

V = np.array([10, 11, 12, 13, 5, 8, 13, 21], np.float32)


def write_columns(root):
    columns(root, {"v": V, "w": V[::-1].copy(), "codes": np.array([0, 1, 2, 0, 1, 2, 0, 1], np.int64)})


def write_adata(root):
    import anndata
    import pandas as pd

    rng = np.random.default_rng(3)
    dense = (rng.random((40, 4), dtype=np.float32) * 3).round(1)
    dense[rng.random(dense.shape) < 0.3] = 0
    obs = pd.DataFrame({"kind": pd.Categorical.from_codes(rng.integers(0, 3, 40), ["a", "b", "c"])},
                       index=[f"c{i}" for i in range(40)])
    adata = anndata.AnnData(X=dense, obs=obs, var=pd.DataFrame(index=["G0", "G1", "G2", "G3"]))
    adata.write_zarr(str(root))
    # The matrix in chunks of 8 cells x 2 genes, as large data is.
    group = zarr.open_group(str(root), mode="a")
    attrs = dict(group["X"].attrs)
    x = group.create_array("X", shape=dense.shape, dtype=dense.dtype, chunks=(8, 2),
                           config={"write_empty_chunks": True}, overwrite=True)
    x[...] = dense
    x.attrs.update(attrs)


def write_image(root, levels=1):
    """A C Y X image of two channels in 4 x 4 chunks, with `levels` levels."""
    group = zarr.open_group(str(root), mode="w", zarr_format=3)
    base = (np.arange(2 * 8 * 12, dtype=np.uint16).reshape(2, 8, 12) * 7) % 300
    datasets = []
    for k in range(levels):
        data = base[:, ::2 ** k, ::2 ** k]
        group.create_array(str(k), shape=data.shape, dtype=data.dtype, chunks=(1, 4, 4),
                           config={"write_empty_chunks": True})[...] = data
        datasets.append({"path": str(k), "coordinateTransformations": [
            {"type": "scale", "scale": [1.0, 2.0 ** k, 2.0 ** k]}]})
    group.attrs["ome"] = {"version": "0.5", "multiscales": [{
        "axes": [{"name": "c", "type": "channel"}, {"name": "y", "type": "space", "unit": "micrometer"},
                 {"name": "x", "type": "space", "unit": "micrometer"}], "datasets": datasets}]}


IMAGE_CHANNELS = [{"c_index": 0, "window": [0, 300], "color": [1, 0, 0]},
                  {"c_index": 1, "window": [0, 300], "color": [0, 1, 1]}]
MASK_CHANNELS = [{"c_index": c, "fill_color": {"color_mode": "Quantitative", "color_params": {
    "values": {"dtype": "Float32", "values": [i / 300 for i in range(300)]}, "colormap": "Viridis"}}} for c in (0, 1)]
ARRAY = dict(array_path="0", array_shape=[2, 8, 12], array_dimension_order="CYX")
UM = 1e-6
# The whole 12 x 8 um image (y up) in a 24 x 16 output: level 0 is drawn.
SX, SY = 1 / (12 * UM), 1 / (8 * UM)
WHOLE = dict(camera_view=[SX, 0, 0, 0, 0, SY, 0, 0, 0, 0, 1, 0, -1 + SX, -1 + SY, 0, 1], aspect_ratio_mode="Ignore")


def shifted(a):
    return (np.roll(a, 1, axis=-1) + 1) % 300


CASES = {
    # (writer, layer, the rewrite of the files, keywords of the call)
    "dot plot, one X chunk": (
        write_adata, layer("AdataZarrDotPlotLayer", var_names=["G0", "G1", "G2", "G3"], groupby="kind"),
        lambda root: rewrite(root, "X", lambda x: np.vstack([x[:8] + 1, x[8:]])), {}),
    "dot plot, obs codes": (
        write_adata, layer("AdataZarrDotPlotLayer", var_names=["G0", "G1", "G2", "G3"], groupby="kind"),
        lambda root: rewrite(root, "obs/kind/codes", lambda c: np.roll(c, 1)), {}),
    "OME-Zarr image": (
        write_image, layer("OmeZarrBitmapLayer", layer_id="img", channel_settings=IMAGE_CHANNELS, **ARRAY),
        lambda root: rewrite(root, "0", shifted), {}),
    "OME-Zarr labels": (
        write_image, layer("OmeZarrBitmaskLayer", layer_id="img", channel_settings=MASK_CHANNELS, **ARRAY),
        lambda root: rewrite(root, "0", shifted), {}),
    "multiscale image": (
        lambda root: write_image(root, 2),
        layer("OmeZarrBitmapMultiscaleLayer", layer_id="img", channel_settings=IMAGE_CHANNELS),
        lambda root: [rewrite(root, k, shifted) for k in ("0", "1")], WHOLE),
    "multiscale labels": (
        lambda root: write_image(root, 2),
        layer("OmeZarrBitmaskMultiscaleLayer", layer_id="img", channel_settings=MASK_CHANNELS),
        lambda root: [rewrite(root, k, shifted) for k in ("0", "1")], WHOLE),
    "points, x and y": (
        write_columns, layer("ZarrPointLayer", layer_id="p", x_key="v", y_key="w", color_key="codes"),
        lambda root: [rewrite(root, k, lambda a: a * 2 + 1) for k in ("v", "w")], {}),
    "points, x": (
        write_columns, layer("ZarrPointLayer", layer_id="p", x_key="v", y_key="w", color_key="codes"),
        lambda root: rewrite(root, "v", lambda a: np.concatenate([a[:4] + 10, a[4:]])), {}),
    "histogram, data and selection": (
        write_columns, layer("ZarrHistogramLayer", layer_id="h", data_key="v", num_bins=4,
                             selection_criteria=[["Quantitative", {"values_key": "w", "min": 2, "max": 6}]]),
        lambda root: [rewrite(root, k, lambda a: a[::-1] + 3) for k in ("v", "w")], {}),
    "histogram, data": (
        write_columns, layer("ZarrHistogramLayer", layer_id="h", data_key="v", num_bins=4,
                             selection_criteria=[["Quantitative", {"values_key": "w", "min": 2, "max": 6}]]),
        lambda root: rewrite(root, "v", lambda a: np.concatenate([a[:4] + 10, a[4:]])), {}),
}


def registered(tmp_path, writer):
    name = f"memo_{next(_names)}"
    root = tmp_path / name
    writer(root)
    host.register_directory_store(name, root)
    return name, root


def drawer(name, drawn, **kw):
    stores = {name: {"store_type": "LocalStore", "store_params": {"path": "data"}}}
    params = plot({**drawn, "layer_params": {**drawn["layer_params"], "store_name": name}}, width=24, height=16,
                  format="Vector", stores=stores, **CPU, **kw)

    def draw(cache=True):
        return run(render_py, cache_enabled=cache, **params)

    return draw


@pytest.mark.parametrize("case", CASES)
def test_files_rewritten_between_calls_draw_one_version(tmp_path, case):
    # With the default workers, after one call with the memo on the files
    # are rewritten in place: every later drawing is one version of the data
    # (the memo serves the old one until the name is registered again).
    writer, drawn, change, kw = CASES[case]
    name, root = registered(tmp_path, writer)
    draw = drawer(name, drawn, **kw)
    old = draw(False)
    assert draw() == old
    change(root)
    new = draw(False)
    assert new != old and new[-1] == 0
    kinds = collections.Counter("old" if d == old else "new" if d == new else "mixed" for d in
                                (draw() for _ in range(60)))
    assert kinds == {"old": 60}, kinds
    # Registered again, the name serves the new files only.
    host.register_directory_store(name, root)
    assert all(draw() == new for _ in range(5))


# ---- a store name registered again or unregistered ----------------------------------------

def two_layers():
    return [layer("ZarrPointLayer", layer_id="p", x_key="v", y_key="w", color_key="codes"),
            layer("ZarrHistogramLayer", layer_id="h", data_key="v", num_bins=4)]


def test_a_name_registered_again_serves_only_the_new_dataset(tmp_path):
    name = f"memo_{next(_names)}"
    first, second, empty = tmp_path / "first", tmp_path / "second", tmp_path / "empty"
    write_columns(first)
    columns(second, {"v": np.array([4, 2, 9], np.float32), "w": np.array([1, 7, 3], np.float32),
                     "codes": np.array([2, 2, 1], np.int64)})
    empty.mkdir()
    stores = {name: {"store_type": "LocalStore", "store_params": {"path": "the same entry"}}}
    layers = [{**d, "layer_params": {**d["layer_params"], "store_name": name}} for d in two_layers()]

    def draw(cache=True):
        return run(render_py, **plot(*layers, width=30, height=20, format="Vector", stores=stores,
                                     cache_enabled=cache, **CPU))

    host.register_directory_store(name, first)
    old = draw(False)
    assert all(draw() == old for _ in range(10))
    host.register_directory_store(name, second)
    new = draw(False)
    assert new != old and new[-1] == 0
    got = collections.Counter("new" if d == new else "old" if d == old else "other" for d in
                              (draw() for _ in range(30)))
    assert got == {"new": 30}, got
    # Unregistered, then registered to an empty directory: nothing of the
    # old datasets is served.
    host.unregister_store(name)
    with pytest.raises(WorkFailed, match="no store is registered"):
        draw()
    host.register_directory_store(name, empty)
    for _ in range(10):
        with pytest.raises(WorkFailed, match="Failed to open Zarr array"):
            draw()


def _memo_size():
    """The entries and bytes the process's memo holds."""
    held = _held()
    return held["memo_entries"], held["memo_bytes"]


def test_what_a_name_read_goes_when_it_is_unregistered_or_registered_again(tmp_path):
    # A server that registers a store per request: what each request's name
    # read leaves the memo with the name, whatever the memo's budget.
    root = tmp_path / "columns"
    write_columns(root)
    drawn = [layer("ZarrPointLayer", layer_id="p", x_key="v", y_key="w", color_key="codes"),
             layer("ZarrHistogramLayer", layer_id="h", data_key="v", num_bins=4)]
    # What the drawings make of the values they read (the histogram's axis
    # texts) is memoised by what it is, not by the name, and stays: drawn
    # once under a name of its own first, so that whichever test ran before
    # in this process, `before` holds it.
    name = f"memo_{next(_names)}"
    host.register_directory_store(name, root)
    for drawing in drawn:
        drawer(name, drawing)()
    host.unregister_store(name)
    before = _memo_size()
    for _ in range(4):
        name = f"memo_{next(_names)}"
        host.register_directory_store(name, root)
        draw = drawer(name, drawn[0])
        first = draw()
        held = _memo_size()
        assert held[0] > before[0] and held[1] > before[1]
        assert draw() == first and _memo_size() == held  # served from the memo
        host.unregister_store(name)
        assert _memo_size() == before
    # The same store registered again, or a write through it: what the old
    # registration read goes, and is read afresh.
    items = {str(p.relative_to(root)): p.read_bytes() for p in root.rglob("*") if p.is_file()}
    name = f"memo_{next(_names)}"
    store = host.register_memory_store(name, items)
    draw = drawer(name, drawn[1])
    first = draw()
    held = _memo_size()
    for end in (lambda: host.register_store(name, store), lambda: store.__setitem__("v/zarr.json", items["v/zarr.json"])):
        end()
        assert _memo_size() == before
        assert draw() == first and _memo_size() == held
    host.unregister_store(name)
    assert _memo_size() == before


# ---- writes through a MemoryStore ---------------------------------------------------------

def _set_chunk(store, key, value):
    store[key] = value


def _del_chunk(store, key, value):
    del store[key]


def _items_set(store, key, value):
    store.items[key] = value


def _items_update(store, key, value):
    store.items.update({key: value})


def _items_replaced(store, key, value):
    store.items = {**store.items, key: value}


@pytest.mark.parametrize("write", [_set_chunk, _del_chunk, _items_set, _items_update, _items_replaced])
def test_writes_through_a_memory_store_are_drawn(tmp_path, write):
    root = tmp_path / "columns"
    write_columns(root)
    items = {str(p.relative_to(root)): p.read_bytes() for p in root.rglob("*") if p.is_file()}
    name = f"memo_{next(_names)}"
    store = host.register_memory_store(name, items)
    draw = drawer(name, layer("ZarrHistogramLayer", layer_id="h", data_key="v", num_bins=4))
    old = draw()
    # Chunk 0 of "v" from another array's chunk 0 (the chunk's own encoding).
    changed = tmp_path / "changed"
    columns(changed, {"v": V + 100})
    write(store, "v/c/0", (changed / "v" / "c" / "0").read_bytes())
    fresh = draw(False)
    assert fresh != old
    assert draw() == fresh


# ---- one worker or many: the same answers ----------------------------------------------

SEQUENCE_SCRIPT = r"""
import asyncio, hashlib, pathlib, sys
import numpy as np, zarr
import zelto_derad.zarr as host
from zelto_derad._internal import render_py

root = pathlib.Path(sys.argv[1])
def write(v):
    group = zarr.open_group(str(root), mode="a", zarr_format=3)
    for key, data in {"v": v, "w": v[::-1].copy(), "c": np.arange(8) % 3}.items():
        group.create_array(key, shape=data.shape, dtype=data.dtype, chunks=(2,), overwrite=True)[...] = data

layers = [{"layer_type": "ZarrPointLayer", "layer_params": {"layer_id": "p", "x_key": "v", "y_key": "w",
                                                            "color_key": "c"}},
          {"layer_type": "ZarrHistogramLayer", "layer_params": {"layer_id": "h", "data_key": "v", "num_bins": 3,
           "selection_criteria": [["Quantitative", {"values_key": "w", "min": 2, "max": 6}]]}}]
stores = {"s": {"store_type": "LocalStore", "store_params": {"path": "s"}}}
def draw():
    async def go():
        return await render_py(width=30, height=20, plot_type="LayeredPlot", plot_params={"layers": layers},
                               format="Vector", render_backend="Cpu", compute_backend="Cpu", stores=stores)
    return hashlib.sha1(asyncio.run(go())).hexdigest()[:12]

out = []
write(np.arange(8, dtype=np.float32))
host.register_directory_store("s", root)
out += [draw() for _ in range(3)]
write(np.arange(8, dtype=np.float32) * 3)  # in place: the memo answers
out += [draw() for _ in range(12)]
host.register_directory_store("s", root)   # registered again: the new files
out += [draw() for _ in range(3)]
memory = host.register_memory_store("s", {str(p.relative_to(root)): p.read_bytes()
                                          for p in root.rglob("*") if p.is_file()})
write(np.arange(8, dtype=np.float32) + 5)
memory.items.update({str(p.relative_to(root)): p.read_bytes() for p in root.rglob("*") if p.is_file()})
out += [draw() for _ in range(3)]
print(" ".join(out))
"""


def test_the_same_calls_give_the_same_bytes_with_one_worker_or_many(tmp_path):
    answers = {}
    for workers in ("1", None):
        env = {k: v for k, v in os.environ.items() if k != "ZELTO_DERAD_WORKER_THREADS"}
        if workers:
            env["ZELTO_DERAD_WORKER_THREADS"] = workers
        out = subprocess.run([sys.executable, "-c", SEQUENCE_SCRIPT, tmp_path / f"data_{workers}"], env=env,
                             capture_output=True, text=True, timeout=HANG_BOUND)
        assert out.returncode == 0, out.stderr
        answers[workers] = out.stdout.split()
    assert answers["1"] == answers[None]
    seen = answers["1"]
    # Old data until registered again; then the new files; then the memory store's.
    assert len(set(seen[:15])) == 1 and len(set(seen[15:18])) == 1 and len(set(seen[18:])) == 1
    assert len({seen[0], seen[15], seen[18]}) == 3


# ---- one budget for the process -----------------------------------------------------------

BUDGET_SCRIPT = COUNTED_READS + r"""
import numpy as np, zarr
root = sys.argv[1]
group = zarr.open_group(root, mode="w", zarr_format=3)
for key in ("a", "b"):
    group.create_array(key, shape=(1000,), dtype="float32", chunks=(1000,))[...] = np.arange(1000, dtype="float32")
host.register_directory_store("s", root)
stores = {"s": {"store_type": "LocalStore", "store_params": {"path": "s"}}}
def read_count(key):
    layer = {"layer_type": "ZarrHistogramLayer", "layer_params": {"layer_id": key, "data_key": key, "num_bins": 1000,
                                                                 "cache_data": False}}
    return len(render_counted([layer], stores)[1])
print(*(read_count(key) for key in "aabab"))
"""


WARNED_SCRIPT = r"""
import asyncio, logging
from zelto_derad._internal import render_py
warned = []
class Seen(logging.Handler):
    def emit(self, record):
        warned.append((record.name, record.levelname, record.getMessage()))
logging.getLogger().addHandler(Seen())
text = {"layer_type": "TextLayer", "layer_params": {"text_vec": ["a"], "position_x": {"dtype": "Float32", "values": [0]},
                                                    "position_y": {"dtype": "Float32", "values": [0]}}}
async def go():
    return await render_py(width=20, height=20, plot_type="LayeredPlot", plot_params={"layers": [text]},
                           format="Vector", render_backend="Cpu", compute_backend="Cpu", cache_enabled=True)
asyncio.run(go())
print(warned)
"""


@pytest.mark.parametrize("budget, warned", [
    ("abc", True), ("-5", True), ("1e9", True), ("+5", True), (" 5", True), ("18446744073709551616", True),
    ("1000000000", False), ("0", False), ("", False),
])
def test_a_malformed_budget_leaves_the_default_with_a_warning(budget, warned):
    # The budget is a whole number of bytes, as the README gives it.
    env = {**os.environ, "ZELTO_DERAD_MEMO_BUDGET": budget}
    out = run_child(["-c", WARNED_SCRIPT], env=env)
    assert out.returncode == 0, out.stderr
    said = [("zelto_core.cache", "WARNING",
             f'ZELTO_DERAD_MEMO_BUDGET is "{budget}", which is not a whole number of bytes (such as 1000000000); '
             "the memo keeps its default budget of 536870912 bytes (512 MiB)")]
    assert eval(out.stdout) == (said if warned else [])


def test_the_budget_is_one_for_the_process(tmp_path):
    # What one histogram of 1000 bins keeps fits in the budget, what two keep
    # does not: with the default workers a repeated plot reads nothing, and a
    # plot of the other column drops the first one's entries.
    env = {**{k: v for k, v in os.environ.items() if k != "ZELTO_DERAD_WORKER_THREADS"},
           "ZELTO_DERAD_MEMO_BUDGET": "50000"}
    out = subprocess.run([sys.executable, "-c", BUDGET_SCRIPT, tmp_path / "columns"], env=env, capture_output=True,
                         text=True, timeout=HANG_BOUND)
    assert out.returncode == 0, out.stderr
    first, again, other, back, other_again = map(int, out.stdout.split())
    assert first > 0 and again == 0 and other > 0 and back == first and other_again == other
