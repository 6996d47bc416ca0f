"""Histograms of a large Zarr column: the engine's ZarrHistogramLayer against
zarr-python reading the column and numpy counting it.

Writes a column of 10 million float32 values (zstd, chunks of one million)
and a categorical filter column with zarr-python into a temporary directory,
then times in the same run, as medians:
  * zarr-python + numpy: read both columns, filter, np.histogram (and
    matplotlib drawing the bars to a PNG when it is installed);
  * the engine: an SVG render with both back ends "Cpu", the default SVG
    render (no back end named: on a software adapter its reductions run on
    the CPU as well) and a raster render (the same reductions as the default
    one), with the memo off, and a repeated SVG render with the memo on.

    python bench/histogram.py [--runs N] [--bins N]
"""

import argparse
import asyncio
import pathlib
import statistics
import tempfile
import time

import numpy as np
import zarr
from zarr.codecs import ZstdCodec

import zelto_derad.zarr as host
from zelto_derad._internal import render_py

N = 10_000_000


def write(root):
    rng = np.random.default_rng(0)
    group = zarr.open_group(str(root), mode="w", zarr_format=3)
    values = rng.standard_normal(N).astype(np.float32)
    codes = rng.integers(0, 4, N).astype(np.int64)
    for key, data in (("v", values), ("codes", codes)):
        a = group.create_array(key, shape=data.shape, chunks=(1_000_000,), dtype=data.dtype,
                               compressors=[ZstdCodec(level=3)])
        a[:] = data


def median_time(fn, runs):
    t = []
    for _ in range(runs):
        start = time.perf_counter()
        fn()
        t.append(time.perf_counter() - start)
    return statistics.median(t)


def numpy_histogram(root, bins):
    group = zarr.open_group(str(root), mode="r")
    values = group["v"][...]
    keep = values[group["codes"][...] != 0]
    return np.histogram(keep, bins=bins, range=(float(keep.min()), float(keep.max())))[0]


def matplotlib_histogram(root, bins):
    import io

    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    counts = numpy_histogram(root, bins)
    fig, ax = plt.subplots(figsize=(6, 4), dpi=100)
    ax.bar(np.arange(bins), counts, width=0.9)
    fig.savefig(io.BytesIO(), format="png")
    plt.close(fig)


# The keyword arguments of each kind of call.
CALLS = {
    "svg": {"format": "Vector", "render_backend": "Cpu", "compute_backend": "Cpu"},
    "default": {"format": "Vector"},
    "raster": {},
}


def engine(name, stores, bins, call, cache):
    layer = {"layer_type": "ZarrHistogramLayer",
             "layer_params": {"layer_id": "h", "data_key": "v", "num_bins": bins,
                              "filtering_criteria": [["Categorical", {"codes_key": "codes",
                                                                      "included_codes": [1, 2, 3]}]]}}
    kw = CALLS[call]

    async def go():
        return await render_py(width=600, height=400, plot_type="LayeredPlot", plot_params={"layers": [layer]},
                               stores=stores, cache_enabled=cache, **kw)

    out = asyncio.run(go())
    assert out[-1] == 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--bins", type=int, nargs="*", default=[50, 1000])
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        root = pathlib.Path(tmp) / "column"
        write(root)
        name = "bench_histogram"
        host.register_directory_store(name, root)
        stores = {name: {"store_type": "LocalStore", "store_params": {"path": str(root)}}}
        print(f"{N} float32 values, filtered by an int64 code column; medians of {args.runs} runs, seconds")
        print(f"{'bins':>6}{'zarr+numpy':>12}{'matplotlib':>12}{'svg':>8}{'default':>9}{'raster':>8}"
              f"{'svg memo':>10}{'np/svg':>8}{'np/default':>11}{'np/raster':>10}")
        for bins in args.bins:
            ref = median_time(lambda: numpy_histogram(root, bins), args.runs)
            try:
                mpl = f"{median_time(lambda: matplotlib_histogram(root, bins), args.runs):>12.3f}"
            except ImportError:
                mpl = f"{'-':>12}"
            svg = median_time(lambda: engine(name, stores, bins, "svg", False), args.runs)
            default = median_time(lambda: engine(name, stores, bins, "default", False), args.runs)
            ras = median_time(lambda: engine(name, stores, bins, "raster", False), args.runs)
            engine(name, stores, bins, "svg", True)
            memo = median_time(lambda: engine(name, stores, bins, "svg", True), args.runs)
            print(f"{bins:>6}{ref:>12.3f}{mpl}{svg:>8.3f}{default:>9.3f}{ras:>8.3f}{memo:>10.4f}"
                  f"{ref / svg:>8.2f}{ref / default:>11.2f}{ref / ras:>10.2f}")


if __name__ == "__main__":
    main()
