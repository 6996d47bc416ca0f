"""A time limit of zero: the limit has passed before any store could answer,
so a load completes only from what the memo already holds."""

import json
import os
import subprocess
import sys

import pytest

SCRIPT = r"""
import asyncio, json, pathlib, sys
import anndata, numpy as np, pandas as pd, scipy.sparse as sp, zarr
import zelto_derad.zarr as host
from zelto_derad._internal import render_py

root = pathlib.Path(sys.argv[1])

def register(name):
    host.register_directory_store(name, root / name)
    return {name: {"store_type": "LocalStore", "store_params": {"path": str(root / name)}}}

g = zarr.open_group(str(root / "cols"), mode="w", zarr_format=3)
for k, a in {"x": np.array([0.1, .5, .9], np.float32), "y": np.array([.2, .8, .4], np.float32),
             "z": np.array([-1, -2, -1.5]), "xd": np.array([0.1, .5, .9]), "yd": np.array([.2, .8, .4]),
             "codes": np.array([0, 1, 2], np.int64), "ids": np.array(["a", "b", "c"]),
             "q": np.array([3, 7, 1], np.int64), "h": np.array([1, 2, 2, 3], np.float32)}.items():
    g.create_array(k, shape=a.shape, dtype=str if a.dtype.kind == "U" else a.dtype, chunks=(2,))[...] = a
cols = register("cols")

img = zarr.open_group(str(root / "img"), mode="w", zarr_format=3)
data = (np.arange(16 * 16).reshape(16, 16) % 251).astype(np.uint8)
datasets = []
for k, d in enumerate([data, data[::2, ::2]]):
    img.create_array(str(k), shape=d.shape, dtype=d.dtype, chunks=(8, 8))[...] = d
    datasets.append({"path": str(k), "coordinateTransformations": [{"type": "scale", "scale": [2.0 ** k] * 2}]})
img.attrs["ome"] = {"version": "0.5", "multiscales": [{"axes": [
    {"name": "y", "type": "space", "unit": "micrometer"}, {"name": "x", "type": "space", "unit": "micrometer"}],
    "datasets": datasets}]}
imgs = register("img")
meta = json.loads((root / "img" / "0" / "zarr.json").read_text())
channels = [{"c_index": 0, "window": [0, 255], "color": [1, 1, 1]}]

ad = anndata.AnnData(X=sp.csr_matrix(np.eye(4, 3, dtype=np.float32)),
                     obs=pd.DataFrame({"g": pd.Categorical(["a", "b", "a", "b"])}, index=list("wxyz")),
                     var=pd.DataFrame(index=["G0", "G1", "G2"]))
with zarr.config.set({"default_zarr_format": 3}):
    ad.write_zarr(str(root / "ad"))
ads = register("ad")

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


@pytest.mark.parametrize("workers", ["1", None])
def test_a_zero_limit_completes_from_the_memo_and_only_from_it(tmp_path, workers):
    # The memo is one per process: with one worker or the default count, a
    # call finds what the earlier ones left.
    env = {k: v for k, v in os.environ.items() if k != "ZELTO_DERAD_WORKER_THREADS"}
    if workers:
        env["ZELTO_DERAD_WORKER_THREADS"] = workers
    out = subprocess.run([sys.executable, "-c", SCRIPT, str(tmp_path)], capture_output=True, text=True,
                         timeout=300, env=env)
    assert out.returncode == 0, out.stderr
    result = json.loads(out.stdout.splitlines()[-1])
    # status of a cold call with limit 0, of a warm call, of a call with limit 0
    # after it, and whether the last drew what the warm call drew
    assert result == {name: [1, 0, 0, True] for name in result}
    assert len(result) == 7
