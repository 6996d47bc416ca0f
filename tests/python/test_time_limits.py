"""Time limits against stores: a limit of zero completes only from the memo;
a call whose limit passes keeps nothing of what it read, whatever the store is
still doing (a read, a status()), so polling converges only with a store that
keeps what it fetched."""

import asyncio
import collections
import json
import logging
import os
import pathlib
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest
import zarr

import zelto_derad.zarr as host
from conftest import HANG_BOUND, CPU, plot
from zelto_derad._internal import render_py

import pytest

SCRIPT = r"""
import asyncio, json, pathlib, sys
import zelto_derad.zarr as host
from zelto_derad._internal import render_py

root = pathlib.Path(sys.argv[1])

def register(name):
    host.register_directory_store(name, root / name)
    return {name: {"store_type": "LocalStore", "store_params": {"path": str(root / name)}}}

# The data: write_layer_data(root), by the test.
cols, imgs, ads = register("cols"), register("img"), register("ad")
meta = json.loads((root / "img" / "0" / "zarr.json").read_text())
channels = [{"c_index": 0, "window": [0, 255], "color": [1, 1, 1]}]

def layer(t, **p):
    return {"layer_type": t, "layer_params": {"layer_id": "l", **p}}

cases = {
    "ZarrPointLayer": (layer("ZarrPointLayer", x_key="x", y_key="y", color_key="codes"), cols),
    "ZarrPoint3dLayer": (layer("ZarrPoint3dLayer", x_key="xd", y_key="yd", z_key="z", color_key="codes"), cols),
    "ZarrBarPlotLayer": (layer("ZarrBarPlotLayer", identifier_key="ids", quantity_key="q"), cols),
    "ZarrHistogramLayer": (layer("ZarrHistogramLayer", data_key="h", num_bins=4), cols),
    "OmeZarrBitmapLayer": (layer("OmeZarrBitmapLayer", array_path="0", array_metadata=meta, array_shape=[16, 16],
                                 channel_settings=channels), imgs),
    "OmeZarrBitmapMultiscaleLayer": (layer("OmeZarrBitmapMultiscaleLayer", channel_settings=channels), imgs),
    "AdataZarrDotPlotLayer": (layer("AdataZarrDotPlotLayer", var_names=["G0", "G1"], groupby="g"), ads),
}

def render(entry, stores, **kw):
    async def go():
        return await render_py(width=40, height=30, plot_type="LayeredPlot", plot_params={"layers": [entry]},
                               format="Vector", render_backend="Cpu", compute_backend="Cpu", stores=stores, **kw)
    out = asyncio.run(go())
    return out[-1], len(out)

# Each case reads a column that no earlier case read, so that its cold call cannot complete.
result = {}
for name, (entry, stores) in cases.items():
    cold = render(entry, stores, timeout=0)
    warm = render(entry, stores)
    memo = render(entry, stores, timeout=0)
    result[name] = [cold[0], warm[0], memo[0], memo[1] == warm[1]]
print(json.dumps(result))
"""


def write_layer_data(root):
    """Columns ("cols"), a two-level OME-Zarr image ("img") and an AnnData
    group ("ad") below `root`, one for each Zarr-backed layer type."""
    import anndata
    import pandas as pd
    import scipy.sparse as sp

    g = zarr.open_group(str(root / "cols"), mode="w", zarr_format=3)
    for k, a in {"x": np.array([0.1, .5, .9], np.float32), "y": np.array([.2, .8, .4], np.float32),
                 "z": np.array([-1, -2, -1.5]), "xd": np.array([0.1, .5, .9]), "yd": np.array([.2, .8, .4]),
                 "codes": np.array([0, 1, 2], np.int64), "ids": np.array(["a", "b", "c"]),
                 "q": np.array([3, 7, 1], np.int64), "h": np.array([1, 2, 2, 3], np.float32)}.items():
        g.create_array(k, shape=a.shape, dtype=str if a.dtype.kind == "U" else a.dtype, chunks=(2,))[...] = a
    img = zarr.open_group(str(root / "img"), mode="w", zarr_format=3)
    data = (np.arange(16 * 16).reshape(16, 16) % 251).astype(np.uint8)
    datasets = []
    for k, d in enumerate([data, data[::2, ::2]]):
        img.create_array(str(k), shape=d.shape, dtype=d.dtype, chunks=(8, 8))[...] = d
        datasets.append({"path": str(k), "coordinateTransformations": [{"type": "scale", "scale": [2.0 ** k] * 2}]})
    img.attrs["ome"] = {"version": "0.5", "multiscales": [{"axes": [
        {"name": "y", "type": "space", "unit": "micrometer"}, {"name": "x", "type": "space", "unit": "micrometer"}],
        "datasets": datasets}]}
    ad = anndata.AnnData(X=sp.csr_matrix(np.eye(4, 3, dtype=np.float32)),
                         obs=pd.DataFrame({"g": pd.Categorical(["a", "b", "a", "b"])}, index=list("wxyz")),
                         var=pd.DataFrame(index=["G0", "G1", "G2"]))
    with zarr.config.set({"default_zarr_format": 3}):
        ad.write_zarr(str(root / "ad"))


@pytest.mark.parametrize("workers", ["1", None])
def test_a_zero_limit_completes_from_the_memo_and_only_from_it(tmp_path, workers):
    # The memo is one per process: with one worker or the default count, a
    # call finds what the earlier ones left.
    env = {k: v for k, v in os.environ.items() if k != "ZELTO_DERAD_WORKER_THREADS"}
    if workers:
        env["ZELTO_DERAD_WORKER_THREADS"] = workers
    write_layer_data(tmp_path)
    out = subprocess.run([sys.executable, "-c", SCRIPT, str(tmp_path)], capture_output=True, text=True,
                         timeout=300, env=env)
    assert out.returncode == 0, out.stderr
    result = json.loads(out.stdout.splitlines()[-1])
    # status of a cold call with limit 0, of a warm call, of a call with limit 0
    # after it, and whether the last drew what the warm call drew
    assert result == {name: [1, 0, 0, True] for name in result}
    assert len(result) == 7


# A sharded column pair in a directory store whose status() or reads are
# slowed as the case says; one call with wait_for_store_gets=False.
SLOW_STORE = r"""
import asyncio, json, os, pathlib, sys, time
import numpy as np, zarr
import zelto_derad.zarr as host
from zelto_derad._internal import render_py

root = pathlib.Path(sys.argv[1]) / "s"
g = zarr.open_group(str(root), mode="w", zarr_format=3)
for k in "xy":
    g.create_array(k, shape=(4,), dtype="float32", chunks=(2,), shards=(4,),
                   config={"write_empty_chunks": True})[...] = np.arange(4) / 4

import threading
release = threading.Event()
answered = []

class SlowStatus(host.DirectoryStore):
    def status(self, key):
        release.wait(120)
        answered.append(key)
        return host.READY

host.register_store("s", SlowStatus(root))
layer = {"layer_type": "ZarrPointLayer", "layer_params": {"layer_id": "p", "x_key": "x", "y_key": "y"}}

async def go():
    out = await render_py(plot_type="LayeredPlot", plot_params={"layers": [layer]}, format="Vector",
                          render_backend="Cpu", compute_backend="Cpu", wait_for_store_gets=False, timeout=500,
                          cache_enabled=False,
                          stores={"s": {"store_type": "LocalStore", "store_params": {"path": str(root)}}})
    return out[-1], len(answered)

print(json.dumps(asyncio.run(go())), flush=True)
os._exit(0)  # the exit's wait for the status() still running is another test's
"""


@pytest.mark.parametrize("workers", [None, "1"])
def test_a_status_still_running_at_the_limit_does_not_hold_the_call(tmp_path, workers):
    env = dict(os.environ)
    env.pop("ZELTO_DERAD_WORKER_THREADS", None)
    if workers:
        env["ZELTO_DERAD_WORKER_THREADS"] = workers
    out = subprocess.run([sys.executable, "-c", SLOW_STORE, str(tmp_path)], capture_output=True, text=True,
                         timeout=HANG_BOUND, env=env)
    assert out.returncode == 0, out.stderr
    # The status() answers only when released, which nothing does: the call
    # ended at its limit with no answer of it.
    status, answered = json.loads(out.stdout.splitlines()[-1])
    assert status == 1 and answered == 0, (status, answered)
    assert "the call answers at its limit with status byte 1, and the late answer is dropped" in readme_words()


def readme_words():
    return " ".join((pathlib.Path(__file__).resolve().parents[2] / "README.md").read_text().split())


def sharded_columns(tmp_path):
    root = tmp_path / "cols"
    g = zarr.open_group(str(root), mode="w", zarr_format=3)
    for k, values in {"x": np.arange(4) / 4, "y": np.arange(4) / 4, "codes": np.arange(4)}.items():
        g.create_array(k, shape=(4,), dtype=values.dtype, chunks=(2,), shards=(4,),
                       config={"write_empty_chunks": True})[...] = values
    return root


class CountedStore(host.DirectoryStore):
    """A directory store whose every read takes `delay` seconds (None: it
    never answers) and is counted by key."""

    def __init__(self, root, delay):
        super().__init__(root)
        self.delay, self.asked = delay, collections.Counter()

    async def _slow(self, key, read, *args):
        self.asked[key] += 1
        if self.delay is None:
            await asyncio.Event().wait()
        await asyncio.sleep(self.delay)
        return await read(key, *args)

    def get(self, key):
        return self._slow(key, super().get)

    def get_range(self, key, offset, length):
        return self._slow(key, super().get_range, offset, length)

    def get_suffix(self, key, length):
        return self._slow(key, super().get_suffix, length)


class KeepingStore(CountedStore):
    """Keeps every whole value it fetched and serves ranges from it; its
    status() answers from what it keeps and starts fetching the rest."""

    def __init__(self, root, delay, loop):
        super().__init__(root, delay)
        self.kept, self.loop, self.fetching, self.busy = {}, loop, set(), 0

    async def _whole(self, key):
        if key not in self.kept:
            self.busy += 1
            try:
                self.kept[key] = await CountedStore.get(self, key)
            finally:
                self.busy -= 1
        return self.kept[key]

    def settled(self):
        """Whether every fetch it started has ended."""
        return not self.busy and self.fetching <= self.kept.keys()

    def get(self, key):
        return self._whole(key)

    async def get_range(self, key, offset, length):
        return (await self._whole(key))[offset:offset + length]

    async def get_suffix(self, key, length):
        return (await self._whole(key))[-length:]

    def status(self, key):
        if key in self.kept:
            return host.READY
        if key not in self.fetching:
            self.fetching.add(key)
            asyncio.run_coroutine_threadsafe(self._whole(key), self.loop)
        return host.PENDING


async def poll(store, root, calls, until_complete=False, **kw):
    """The status bytes of `calls` calls 0.4 s apart, as a viewer polls (with
    `until_complete`, up to the first complete one).  A store that keeps what
    it fetched is left to end its fetches between calls: a call made while one
    still runs, as on a loaded machine, would fetch that key again."""
    host.register_store("polled", store)
    layer = {"layer_type": "ZarrPointLayer", "layer_params": {"layer_id": "p", "store_name": "polled",
                                                              "x_key": "x", "y_key": "y", "color_key": "codes"}}
    stores = {"polled": {"store_type": "LocalStore", "store_params": {"path": str(root)}}}
    seen = []
    for _ in range(calls):
        out = await render_py(**plot(layer, format="Vector", **CPU), stores=stores, cache_enabled=False, **kw)
        seen.append(out[-1])
        if until_complete and out[-1] == 0:
            break
        await asyncio.sleep(0.4)
        settled = getattr(store, "settled", lambda: True)
        for _ in range(600):
            if settled():
                break
            await asyncio.sleep(0.05)
    return seen


def test_a_store_slower_than_the_limit_never_completes_and_is_asked_again(tmp_path):
    root = sharded_columns(tmp_path)
    store = CountedStore(root, 0.3)
    assert asyncio.run(poll(store, root, 4, timeout=100)) == [1, 1, 1, 1]
    # Every call asked again for what the one before it had read.
    assert store.asked["x/zarr.json"] == 4
    assert "a store slower than the limit on every read never completes, however often the call is made" in \
        readme_words()


def test_a_store_that_never_answers_leaves_reads_pending_on_the_loop(tmp_path):
    root = sharded_columns(tmp_path)

    async def go():
        statuses = await poll(CountedStore(root, None), root, 3, timeout=50)
        pending = [t for t in asyncio.all_tasks() if t is not asyncio.current_task()]
        return statuses, len(pending)

    statuses, pending = asyncio.run(go())
    assert statuses == [1, 1, 1] and pending >= 3
    assert "leaves, for every call that timed out, its reads pending on the event loop" in readme_words()


@pytest.mark.parametrize("wait", [True, False])
def test_polling_converges_with_a_store_that_keeps_what_it_fetched(tmp_path, wait):
    root = sharded_columns(tmp_path)

    async def go():
        store = KeepingStore(root, 0.3, asyncio.get_running_loop())
        # The reads reach the data in two steps (the metadata, then the
        # shards, whose index and chunks are ranges of one kept value): on an
        # idle machine the third call completes.  A loaded one can hold a call
        # past its limit with everything kept: the viewer calls again.
        statuses = await poll(store, root, 20, until_complete=True, timeout=100, wait_for_store_gets=wait)
        return statuses, store.asked

    statuses, asked = asyncio.run(go())
    assert statuses[0] == 1 and statuses[-1] == 0, statuses
    assert max(asked.values()) == 1  # nothing was fetched twice
    assert ("whose `status()` answers from what it keeps: 1 for a key it has, and for one it has not, 0 while it "
            "starts fetching it") in readme_words()


def test_a_font_status_still_running_at_the_limit_draws_the_default_face(tmp_path):
    # The fonts store's status() shares the text layer's time limit with the
    # read of the face: an answer still to come counts as a read that ran out
    # of time (before, the call waited the 4 s for it).
    release, answered = threading.Event(), []

    class SlowStatus(host.DirectoryStore):
        def status(self, key):
            release.wait(120)
            answered.append(key)
            return host.READY

    layer = {"layer_type": "TextLayer", "layer_params": {
        "layer_id": "t", "text_vec": ["abc"], "font_family": "Inter",
        "position_x": {"dtype": "Float32", "values": [0.5]}, "position_y": {"dtype": "Float32", "values": [0.5]}}}

    async def draw():
        return await render_py(**plot(layer, width=32, height=32, format="Raster"), timeout=500, cache_enabled=False)

    default_face = asyncio.run(draw())  # no fonts store: the default face
    host.register_store(host.FONTS_STORE, SlowStatus(tmp_path))
    try:
        out = asyncio.run(draw())
        unanswered = not answered  # the status() answers only once released
    finally:
        release.set()
        host.unregister_store(host.FONTS_STORE)
    assert unanswered and out == default_face


# A time-limited call whose read start reaches its loop while asyncio.run
# shuts the loop down: the store's get() answers only once the main
# coroutine has returned, while an executor job keeps the loop running in
# asyncio.run's last steps.
LATE_START = textwrap.dedent('''
    import asyncio, gc, sys, threading, time
    import numpy as np, zarr
    import zelto_derad.zarr as host
    from zelto_derad._internal import render_py

    root = sys.argv[1]
    g = zarr.open_group(root, mode="w", zarr_format=3)
    for k in ("x", "y", "c"):
        g.create_array(k, shape=(4,), dtype="float32", chunks=(4,))[...] = np.arange(4)
    main_done = threading.Event()

    class Late(host.DirectoryStore):
        def get(self, key):
            main_done.wait(10)
            time.sleep(0.05)
            return asyncio.sleep(3600)

    host.register_store("s", Late(root))
    layer = {"layer_type": "ZarrPointLayer", "layer_params": {"x_key": "x", "y_key": "y", "color_key": "c"}}

    async def main():
        asyncio.get_running_loop().run_in_executor(None, time.sleep, 0.5)
        drawn = await render_py(plot_type="LayeredPlot", plot_params={"layers": [layer]}, format="Vector",
                                render_backend="Cpu", compute_backend="Cpu", timeout=50,
                                stores={"s": {"store_type": "LocalStore", "store_params": {"path": root}}})
        print("status", drawn[-1], flush=True)
        main_done.set()

    asyncio.run(main())
    time.sleep(0.5)
    gc.collect()
''')


def test_a_read_started_on_a_loop_that_asyncio_run_is_closing_leaves_no_task_behind(tmp_path):
    # Before, the host's task made in the loop's last steps was destroyed
    # pending once the loop closed: "Task was destroyed but it is pending!"
    # (about once in 18,600 time-limited calls under asyncio.run).
    r = subprocess.run([sys.executable, "-c", LATE_START, str(tmp_path / "s")], capture_output=True, text=True,
                       timeout=HANG_BOUND)
    assert r.returncode == 0 and r.stdout == "status 1\n", r.stderr[-2000:]
    assert "Task was destroyed" not in r.stderr, r.stderr[-2000:]


class ChunksNeverAnswer(host.DirectoryStore):
    """A directory store that answers metadata at once and never a chunk, in
    either Zarr format (a release of anndata may write format 2 whatever
    zarr's default): every key but a metadata document's is a chunk's."""

    METADATA = {"zarr.json", ".zarray", ".zgroup", ".zattrs", ".zmetadata"}

    def __init__(self, root):
        super().__init__(root)
        self.held = set()

    async def _never(self, key):
        self.held.add(key)
        await asyncio.Event().wait()

    def _is_chunk(self, key):
        return key.rpartition("/")[2] not in self.METADATA

    def get(self, key):
        return self._never(key) if self._is_chunk(key) else super().get(key)

    def get_range(self, key, offset, length):
        return self._never(key) if self._is_chunk(key) else super().get_range(key, offset, length)

    def get_suffix(self, key, length):
        return self._never(key) if self._is_chunk(key) else super().get_suffix(key, length)


class GetBlocks(host.DirectoryStore):
    """A directory store whose synchronous get() blocks its host thread past
    the call's limit for every key, metadata included."""

    def __init__(self, root):
        super().__init__(root)
        self.held = set()

    def get(self, key):
        self.held.add(key)
        time.sleep(1.0)
        return super().get(key)


@pytest.fixture(scope="module")
def zarr_layer_data(tmp_path_factory):
    root = tmp_path_factory.mktemp("pending")
    write_layer_data(root)
    return root


IMAGE_CHANNEL = {"c_index": 0, "window": [0, 255], "color": [1, 1, 1]}
MASK_CHANNEL = {"c_index": 0, "stroked": True}
ZARR_LAYERS = {
    "ZarrPointLayer": ("cols", dict(x_key="x", y_key="y", color_key="codes")),
    "ZarrPoint3dLayer": ("cols", dict(x_key="xd", y_key="yd", z_key="z", color_key="codes")),
    "ZarrBarPlotLayer": ("cols", dict(identifier_key="ids", quantity_key="q")),
    "ZarrHistogramLayer": ("cols", dict(data_key="h", num_bins=4)),
    "OmeZarrBitmapLayer": ("img", dict(array_path="0", array_shape=[16, 16], channel_settings=[IMAGE_CHANNEL])),
    "OmeZarrBitmaskLayer": ("img", dict(array_path="0", array_shape=[16, 16], channel_settings=[MASK_CHANNEL])),
    "OmeZarrBitmapMultiscaleLayer": ("img", dict(channel_settings=[IMAGE_CHANNEL])),
    "OmeZarrBitmaskMultiscaleLayer": ("img", dict(channel_settings=[MASK_CHANNEL])),
    "AdataZarrDotPlotLayer": ("ad", dict(var_names=["G0", "G1"], groupby="g")),
}


@pytest.mark.parametrize("store_type", [ChunksNeverAnswer, GetBlocks])
@pytest.mark.parametrize("layer_type", ZARR_LAYERS)
def test_an_incomplete_layer_names_the_reads_still_pending_at_debug_level(zarr_layer_data, layer_type, store_type,
                                                                          caplog):
    # (Before, a layer whose first reads, of metadata, were held by a get()
    # that blocked wrote no record.)
    folder, params = ZARR_LAYERS[layer_type]
    name = f"pending_{layer_type}"
    entry = {"layer_type": layer_type, "layer_params": {"layer_id": "late", "store_name": name, **params}}
    stores = {name: {"store_type": "LocalStore", "store_params": {"path": str(zarr_layer_data / folder)}}}

    async def draw(limit):
        return await asyncio.wait_for(render_py(**plot(entry, format="Vector", **CPU), timeout=limit,
                                                cache_enabled=False, stores=stores), 30)

    caplog.set_level(logging.DEBUG, logger="zelto_core.bindings.python")
    # The case is a limit that passes once the metadata are read, while the
    # chunk reads wait: on a loaded machine the metadata can take longer than
    # the limit (no chunk read was asked), and the call is then made again
    # with twice the limit.
    for limit in (300, 600, 1200, 2400, 4800, 9600):
        caplog.clear()
        store = store_type(zarr_layer_data / folder)
        host.register_store(name, store)
        try:
            out = asyncio.run(draw(limit))
        finally:
            host.unregister_store(name)
        if store.held:
            break
    assert out[-1] == 1
    records = [r for r in caplog.records
               if r.name == "zelto_core.bindings.python" and r.levelno == logging.DEBUG
               and r.getMessage().startswith(f'{layer_type} "late" is incomplete')]
    assert len(records) == 1, [r.getMessage() for r in caplog.records]
    message = records[0].getMessage()
    assert store.held and any(f'"{key}"' in message for key in store.held), (message, store.held)
    assert f'reads of store "{name}" still pending: ' in message
    assert "names itself and the store keys whose reads were still pending" in readme_words()
