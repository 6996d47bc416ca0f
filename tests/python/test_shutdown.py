"""The interpreter exits cleanly while or right after calls run on worker threads."""

import pathlib
import subprocess
import sys
import time

import pytest

SCRIPT = r"""
import asyncio, random
import zelto_derad._internal as z
n = 200_000
xs = [random.random() for _ in range(n)]
params = dict(plot_type="LayeredPlot", format="Vector", render_backend="Cpu", compute_backend="Cpu",
              plot_params={"layers": [{"layer_type": "PointLayer", "layer_params": {
                  "position_x": {"dtype": "Float32", "values": xs},
                  "position_y": {"dtype": "Float32", "values": xs}}}]})
async def go():
    futures = [z.extent_py(**params) for _ in range(4)]
    if MODE == "await":
        await asyncio.gather(*futures)
    # "leave": exit with the work still running
asyncio.run(go())
"""


@pytest.mark.parametrize("mode", ["await", "leave"])
def test_exit_with_work_on_worker_threads(mode):
    for _ in range(3):
        r = subprocess.run([sys.executable, "-c", f"MODE = {mode!r}\n" + SCRIPT], capture_output=True, text=True,
                           timeout=120)
        assert r.returncode == 0, r.stderr[-2000:]


# A store whose status() or get() blocks for 30 s in a host thread of the
# module's when the interpreter exits.
BLOCKED_AT_EXIT = r"""
import asyncio, pathlib, sys, time
import numpy as np, zarr
import zelto_derad.zarr as host
from zelto_derad._internal import render_py

mode, root = sys.argv[1], pathlib.Path(sys.argv[2])
g = zarr.open_group(str(root), mode="w", zarr_format=3)
for k in ("x", "y", "c"):
    g.create_array(k, shape=(4,), dtype="float32", chunks=(2,), shards=(4,))[...] = np.arange(4)

class Blocking(host.DirectoryStore):
    def status(self, key):
        time.sleep(30)
        return host.READY

    def get(self, key):
        if mode == "get":
            time.sleep(30)
        return super().get(key)

host.register_store("s", Blocking(root))
layer = {"layer_type": "ZarrPointLayer", "layer_params": {"x_key": "x", "y_key": "y", "color_key": "c"}}

async def go():
    render_py(plot_type="LayeredPlot", plot_params={"layers": [layer]}, format="Vector", render_backend="Cpu",
              compute_backend="Cpu", wait_for_store_gets=mode != "status",
              stores={"s": {"store_type": "LocalStore", "store_params": {"path": str(root)}}})
    await asyncio.sleep(1)

asyncio.run(go())
print(time.monotonic(), flush=True)  # the interpreter exits now
"""


@pytest.mark.parametrize("mode", ["status", "get"])
def test_exit_waits_no_more_than_five_seconds_for_a_blocked_store(tmp_path, mode):
    # Before, it waited 5 s for the calls and then up to 10 s more for the
    # threads inside the host's store.
    r = subprocess.run([sys.executable, "-c", BLOCKED_AT_EXIT, mode, str(tmp_path / "s")], capture_output=True,
                       text=True, timeout=120)
    ended = time.monotonic()
    assert r.returncode == 0, r.stderr[-2000:]
    exiting = float(r.stdout.splitlines()[-1])
    assert 4 < ended - exiting < 6.5, ended - exiting
    readme = " ".join((pathlib.Path(__file__).resolve().parents[2] / "README.md").read_text().split())
    assert ("waits up to 5 seconds in all for them, for the store module's reader threads and for the host "
            "threads still inside a store's `get` or `status()` to end") in readme
