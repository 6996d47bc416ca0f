"""The interpreter exits cleanly while or right after calls run on worker threads."""

import subprocess
import sys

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
