"""Stores that answer only after the interpreter began to exit.

    python blocked_at_exit.py MODE ROOT ANSWER_AT [STORES]

STORES directory stores (1 by default) over the columns x, y, c in ROOT
(written there when ROOT does not exist, as sharded arrays, whose chunks are
read as ranges) block on the engine's host threads, in their `status()`
(MODE "status"), `get()` ("get") or ranged file reads ("get_range"), until
ANSWER_AT seconds after the interpreter began to exit.  One call on each is
cancelled once its store was entered (however long the host thread took to
get there); the script prints how the calls ended, the moment the interpreter
begins to exit and a last line, and returns from its main thread.
"""

import asyncio
import os
import pathlib
import sys
import threading
import time

import zelto_derad.zarr as host
from zelto_derad._internal import render_py

mode, root, answer_at = sys.argv[1], pathlib.Path(sys.argv[2]), float(sys.argv[3])
count = int(sys.argv[4]) if len(sys.argv) > 4 else 1
if not root.exists():
    import numpy as np
    import zarr
    g = zarr.open_group(str(root), mode="w", zarr_format=3)
    for k in ("x", "y", "c"):
        g.create_array(k, shape=(4,), dtype="float32", chunks=(2,), shards=(4,))[...] = np.arange(4)
exiting = None
entered = set()  # the stores a host thread is blocked in
entered_lock = threading.Lock()


def block(store):
    with entered_lock:
        entered.add(id(store))
    while exiting is None or time.monotonic() < exiting + answer_at:
        time.sleep(0.002)


class Blocking(host.DirectoryStore):
    def status(self, key):
        if mode == "status":
            block(self)
        return host.READY

    def get(self, key):
        if mode == "get":
            block(self)
        return super().get(key)

    def _read(self, key, start, length, suffix):
        if mode == "get_range" and (length is not None or suffix is not None):
            block(self)
        return super()._read(key, start, length, suffix)


names = [f"s{i}" for i in range(count)]
for name in names:
    host.register_store(name, Blocking(root))


def plot(name):
    layer = {"layer_type": "ZarrPointLayer", "layer_params": {"store_name": name, "x_key": "x", "y_key": "y",
                                                              "color_key": "c"}}
    return dict(plot_type="LayeredPlot", plot_params={"layers": [layer]}, format="Vector", render_backend="Cpu",
                compute_backend="Cpu", cache_enabled=False, wait_for_store_gets=mode != "status", timeout=600000,
                stores={name: {"store_type": "LocalStore", "store_params": {"path": os.fspath(root)}}})


async def go():
    calls = [asyncio.ensure_future(render_py(**plot(name))) for name in names]
    while len(entered) < count and not all(c.done() for c in calls):
        await asyncio.sleep(0.005)
    for c in calls:
        c.cancel()
    ended = await asyncio.gather(*calls, return_exceptions=True)
    print("calls", *sorted({"cancelled" if isinstance(e, asyncio.CancelledError) else repr(e)[:200] for e in ended}))


asyncio.run(go())
exiting = time.monotonic()
print(exiting, flush=True)  # the interpreter exits now
print("the last line")
