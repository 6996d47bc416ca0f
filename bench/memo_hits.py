"""Calls per second of plots answered from the memo: one Python thread, then
several at once (each with its own event loop), each calling the same plot
again and again after one call has filled the memo.

Cases: a Zarr histogram (1e6 float32 values with a filter column, SVG), a
gene-expression dot plot of AnnData in Zarr (20 genes of 10,000 cells, SVG)
and a multiscale OME-Zarr view (the bench/ome_zarr_view.py pyramid, a pick
at full resolution: the tiles come from the memo, nothing is drawn).  Both
back ends are "Cpu", so no GPU device is made.

    python bench/memo_hits.py [--threads 8] [--seconds 3] [--only histogram dotplot multiscale]
                              [--module-root OTHER_TREE/python]

--module-root measures the module built in another tree (the folder holding
its zelto_derad package).
"""

import argparse
import asyncio
import pathlib
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
CPU = {"render_backend": "Cpu", "compute_backend": "Cpu"}


def histogram_call(tmp):
    import numpy as np
    import zarr

    root = pathlib.Path(tmp) / "column"
    group = zarr.open_group(str(root), mode="w", zarr_format=3)
    rng = np.random.default_rng(0)
    for key, data in (("v", rng.standard_normal(1_000_000).astype(np.float32)),
                      ("codes", rng.integers(0, 4, 1_000_000).astype(np.int64))):
        group.create_array(key, shape=data.shape, chunks=(250_000,), dtype=data.dtype)[:] = data
    layer = {"layer_type": "ZarrHistogramLayer",
             "layer_params": {"layer_id": "h", "data_key": "v", "num_bins": 50,
                              "filtering_criteria": [["Categorical", {"codes_key": "codes",
                                                                      "included_codes": [1, 2, 3]}]]}}
    return "render_py", "bench_memo_histogram", root, dict(
        width=600, height=400, format="Vector", plot_type="LayeredPlot", plot_params={"layers": [layer]}, **CPU)


def dotplot_call(tmp):
    import dotplot

    root = pathlib.Path(tmp) / "adata.zarr"
    dotplot.write_adata(root, 10_000, 200)
    layer = {"layer_type": "AdataZarrDotPlotLayer",
             "layer_params": {"var_names": [f"gene_{j}" for j in range(0, 200, 10)], "groupby": dotplot.GROUPBY}}
    return "render_py", "bench_memo_dotplot", root, dict(
        width=dotplot.WIDTH, height=dotplot.HEIGHT, format="Vector", plot_type="LayeredPlot",
        plot_params={"layers": [layer]}, **dotplot.MARGINS, **CPU)


def multiscale_call(tmp):
    import ome_zarr_view as view

    root = pathlib.Path(tmp) / "pyramid"
    view.write_pyramid(root)
    x0, y0, size = 1000, 1500, view.SIZE
    cam = view.camera(x0, x0 + size, view.FULL - y0 - size, view.FULL - y0)
    layer = {"layer_type": "OmeZarrBitmapMultiscaleLayer",
             "layer_params": {"layer_id": "img", "channel_settings": view.CHANNELS}}
    return "pick_py", "bench_memo_pyramid", root, dict(
        screen_x=size / 2, screen_y=size / 2, width=size, height=size, plot_type="LayeredPlot",
        aspect_ratio_mode="Ignore", camera_view=cam, plot_params={"layers": [layer]}, **CPU)


CASES = {"histogram": histogram_call, "dotplot": dotplot_call, "multiscale": multiscale_call}


def calls_per_second(fn, kw, threads, seconds):
    """Calls per second of `threads` threads calling for `seconds` seconds."""
    counts = [0] * threads
    failed = []
    start = threading.Barrier(threads + 1)
    stop = threading.Event()

    def worker(i):
        loop = asyncio.new_event_loop()

        async def once():
            return await fn(**kw)

        try:
            start.wait()
            while not stop.is_set():
                loop.run_until_complete(once())
                counts[i] += 1
        except BaseException as e:  # noqa: BLE001 (reported below)
            failed.append(e)
            stop.set()
        finally:
            loop.close()

    pool = [threading.Thread(target=worker, args=(i,)) for i in range(threads)]
    for t in pool:
        t.start()
    start.wait()
    t0 = time.perf_counter()
    time.sleep(seconds)
    stop.set()
    for t in pool:
        t.join()
    if failed:
        raise failed[0]
    return sum(counts) / (time.perf_counter() - t0)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--seconds", type=float, default=3.0)
    ap.add_argument("--only", nargs="+", choices=list(CASES), default=list(CASES))
    ap.add_argument("--module-root", help="the folder holding another tree's zelto_derad package")
    args = ap.parse_args()
    if args.module_root:
        sys.path.insert(0, args.module_root)
    sys.path.insert(0, str(ROOT / "bench"))
    import zelto_derad._internal as engine
    import zelto_derad.zarr as host

    print(f"module: {engine.__file__}")
    print(f"{'case':<14}{'1 thread':>14}{f'{args.threads} threads':>16}   (calls/s, memo hits)")
    with tempfile.TemporaryDirectory() as tmp:
        for name in args.only:
            fn_name, store, root, kw = CASES[name](tmp)
            host.register_directory_store(store, root)
            kw = dict(kw, cache_enabled=True,
                      stores={store: {"store_type": "LocalStore", "store_params": {"path": str(root)}}})
            for layer in kw["plot_params"]["layers"]:
                layer["layer_params"]["store_name"] = store
            fn = getattr(engine, fn_name)
            calls_per_second(fn, kw, 1, 0.0)  # fills the memo
            one = calls_per_second(fn, kw, 1, args.seconds)
            many = calls_per_second(fn, kw, args.threads, args.seconds)
            print(f"{name:<14}{one:>14.1f}{many:>16.1f}", flush=True)


if __name__ == "__main__":
    main()
