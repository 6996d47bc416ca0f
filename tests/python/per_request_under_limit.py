"""A server under an address-space limit that registers a store per request
on each of its threads, draws from it and unregisters it.

    python per_request_under_limit.py ROOT THREADS SECONDS [--zarr-first]
                                      [--raster-every N] [--memory-errors-allowed]
                                      [--dot-plots]

The engine is imported first (with --zarr-first: after zarr-python wrote the
columns, its writer threads' heap arenas made before the engine could bound
them); then zarr-python writes the columns (its writer threads allocate at
once), 12 threads of the host allocate at once (a server's pool), and
THREADS threads run requests for SECONDS, each with a store of its own: a
directory store, a custom store with an async get(), or a memory store, in
turn.  Every Nth request draws on the raster (GPU) road, the others as
vectors on the CPU (with --dot-plots, every other one of those is a gene
expression dot plot of an AnnData store that anndata wrote beside the
columns).  Prints one line of JSON: the calls drawn and the
failures by message; exits 1 unless every call drew (or, with
--memory-errors-allowed, failed with MemoryError).  Each request's event loop
is made before the call, and a failure to make it is counted apart ("event
loop: ..."): it is the interpreter's, not the engine's (3.11 now and then
raises SystemError there when it finds no memory).  Run it under `ulimit -v`
(the caller sets the limit)."""

import _thread
import asyncio
import collections
import faulthandler
import json
import os
import pathlib
import sys
import threading
import time

root, nthreads, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
options = sys.argv[4:]
zarr_first = "--zarr-first" in options
raster_every = int(options[options.index("--raster-every") + 1]) if "--raster-every" in options else 0
memory_errors_allowed = "--memory-errors-allowed" in options
dot_plots = "--dot-plots" in options
# A run that never ends shows where each of its threads waits (the matrix
# kills it 240 s after its SECONDS).
faulthandler.dump_traceback_later(seconds + 180)

if not zarr_first:
    import zelto_derad._internal as z  # noqa: I001 - the engine first, as a host that bounds its arenas does
    import zelto_derad.zarr as host

import numpy as np
import zarr

g = zarr.open_group(root, mode="w", zarr_format=3)
for key, values in {"x": np.random.rand(2000).astype("f4"), "y": np.random.rand(2000).astype("f4"),
                    "c": np.arange(2000) % 5}.items():
    g.create_array(key, shape=values.shape, dtype=values.dtype, chunks=(100,))[...] = values
if zarr_first:
    import zelto_derad._internal as z
    import zelto_derad.zarr as host
if dot_plots:
    import anndata
    import pandas as pd
    from scipy import sparse

    rng = np.random.default_rng(5)
    expression = rng.random((300, 12), dtype=np.float32) * (rng.random((300, 12)) < 0.6)
    obs = pd.DataFrame({"bulk_labels": pd.Categorical.from_codes(rng.integers(0, 4, 300), list("abcd"))},
                       index=[f"c{i}" for i in range(300)])
    anndata.AnnData(X=sparse.csr_matrix(expression), obs=obs,
                    var=pd.DataFrame(index=[f"G{j}" for j in range(12)])).write_zarr(f"{root}/adata")
files = {p.relative_to(root).as_posix(): p.read_bytes() for p in pathlib.Path(root).rglob("*") if p.is_file()}

def churn():
    junk = [bytearray(1 << 16) for _ in range(64)]
    del junk


def run_threads(target, n, settle):
    """Runs target(i) for i < n, each on a thread of its own, and waits for
    them to end; returns the errors of the threads that could not start.
    Not threading.Thread: its start() waits for the new thread to say it has
    started, and a thread that finds no memory before it says so (CPython
    3.11 to 3.13 alike) leaves its starter waiting for ever.  A thread of
    _thread that fails so never runs target; once `settle` (a monotonic
    time) has passed and no thread of the interpreter's count is left beyond
    those alive before, the threads not ended are those."""
    before = _thread._count()
    ended = threading.Condition()
    count = [0, 0]  # started, ended

    def body(i):
        try:
            target(i)
        finally:
            with ended:
                count[1] += 1
                ended.notify()

    errors = []
    for i in range(n):
        try:
            _thread.start_new_thread(body, (i,))
            count[0] += 1
        except RuntimeError as e:
            errors.append(e)
    with ended:
        while count[1] < count[0] and not (time.monotonic() > settle and _thread._count() <= before):
            ended.wait(0.1)
    return errors


run_threads(lambda i: [churn() for _ in range(50)], 12, time.monotonic() + 30)


class AsyncStore(host.DirectoryStore):
    async def get(self, key):
        await asyncio.sleep(0)
        return await super().get(key)


adata_files = {k[len("adata/"):]: v for k, v in files.items() if k.startswith("adata/")}


def store_for(i, adata=False):
    kind = i % 3
    at = f"{root}/adata" if adata else root
    if kind == 0:
        return host.DirectoryStore(at)
    if kind == 1:
        return AsyncStore(at)
    return host.MemoryStore(adata_files if adata else files)


LOOP_FAILED = "event loop: "
drawn = 0
failures = collections.Counter()
lock = threading.Lock()
deadline = time.monotonic() + seconds


async def draw(layer, raster):
    road = {} if raster else dict(format="Vector", render_backend="Cpu", compute_backend="Cpu")
    return await z.render_py(plot_type="LayeredPlot", plot_params={"layers": [layer]}, width=64, height=64,
                             cache_enabled=False, **road)


def serve(t):
    global drawn
    i = 0
    while time.monotonic() < deadline:
        name = f"req-{t}-{i}"
        raster = raster_every > 0 and i % raster_every == 0
        dot_plot = dot_plots and not raster and i % 2 == 1
        host.register_store(name, store_for(t + i, dot_plot))
        layer = {"layer_type": "ZarrPointLayer", "layer_params": {
            "layer_id": "p", "store_name": name, "x_key": "x", "y_key": "y", "color_key": "c"}}
        if dot_plot:
            layer = {"layer_type": "AdataZarrDotPlotLayer", "layer_params": {
                "layer_id": "d", "store_name": name, "var_names": ["G1", "G4", "G7", "G9"]}}
        try:
            try:
                loop = asyncio.new_event_loop()
            except Exception as e:  # noqa: BLE001 - counted apart
                loop = None
                with lock:
                    failures[f"{LOOP_FAILED}{type(e).__name__}: {e}"[:200]] += 1
            if loop is not None:
                with asyncio.Runner(loop_factory=lambda: loop) as runner:
                    out = runner.run(draw(layer, raster))
                ok = out[-1] == 0
                with lock:
                    if ok:
                        drawn += 1
                    else:
                        failures[f"status {out[-1]}"] += 1
        except Exception as e:  # noqa: BLE001 - counted
            with lock:
                failures[f"{type(e).__name__}: {e}"[:200]] += 1
        finally:
            host.unregister_store(name)
        i += 1


for e in run_threads(serve, nthreads, deadline + 30):  # the host's own threads: counted, the others serve
    failures[f"{type(e).__name__}: {e}"] += 1
print(json.dumps({"drawn": drawn, "failures": failures}), flush=True)
allowed = (all(k.startswith(("MemoryError", LOOP_FAILED)) for k in failures) if memory_errors_allowed
           else not failures)
sys.exit(0 if drawn and allowed else 1)
