"""One table of this module against the libraries a user would pick instead.

Cases, each timed in the same run with its peers, interleaved (one call of
each contender per round, rounds repeated), medians of the rounds:

  * points to a 1024 x 1024 RGBA raster, 1e5 / 1e6 / 1e7 points: datashader
    (aggregate and shade) and matplotlib (Agg scatter);
  * points to SVG, 1e4 / 1e5 points: matplotlib's SVG back end;
  * Zarr whole-array reads, a 4096 x 4096 uint16 blosc-zstd image and a 10M
    float32 zstd column: zarr-python and tensorstore, ours straight from the
    directory and through the shipped host store module (the C++ program
    `bench_zarr_read` of the development build);
  * a 10-point 256 x 256 raster call: matplotlib;
  * the typical scatter, a 480 x 360 raster of 1,000 points with a colormap,
    two linear axes and a colour legend: matplotlib Agg (scatter, axes,
    colour bar);
  * the multiscale view, a 1024 x 1024 view of a 4096 x 4096 x 3 uint16
    OME-Zarr pyramid at full resolution and zoomed out (level 2):
    zarr-python reading the region of the level drawn + numpy windowing it
    to RGBA (bench/ome_zarr_view.py);
  * a Zarr histogram of a 10M float32 column, 50 bins, SVG, memo off, with
    both back ends "Cpu" and with the default back ends: zarr-python +
    numpy.histogram (bench/histogram.py);
  * a gene-expression dot plot of AnnData in Zarr, SVG: scanpy
    (bench/dotplot.py), after checking every dot's mean and fraction of a
    small AnnData against scanpy's;
  * resident memory after 200 and after 2,000 small raster calls (ours only).

The ratio is ours / peer: below 1 we are faster.  A peer that is not
installed is left out of its rows (--install installs the pinned peers of
bench/requirements.txt into the running interpreter first).

    python bench/run.py [--runs 5] [--install]
                        [--only points svg zarr small scatter multiscale histogram dotplot rss]
                        [--zarr-program build/rel/bench_zarr_read]
                        [--module-root OTHER_TREE/python]

--module-root measures the module built in another tree (the folder holding
its zelto_derad package) with this harness and these peers; pass that tree's
bench_zarr_read as --zarr-program too.
"""

import argparse
import asyncio
import importlib
import importlib.util
import io
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "bench"))

SIZE = 1024
PEER_MODULES = ("datashader", "matplotlib", "tensorstore", "zarr", "scanpy")


def missing_peers():
    return [m for m in PEER_MODULES if importlib.util.find_spec(m) is None]


def ensure_peers(install):
    """The peers that are not installed (after installing them when asked)."""
    missing = missing_peers()
    if missing and install:
        print(f"installing bench/requirements.txt for {', '.join(missing)} ...", flush=True)
        subprocess.run([sys.executable, "-m", "pip", "install", "-q", "--disable-pip-version-check",
                        "-r", str(ROOT / "bench" / "requirements.txt")], check=True)
        importlib.invalidate_caches()
        missing = missing_peers()
    if missing:
        print(f"not installed, left out: {', '.join(missing)} (see bench/requirements.txt)", flush=True)
    return set(missing)


def available(peers, missing):
    """The peers (name -> (module, maker)) whose module is installed."""
    return {name: make for name, (module, make) in peers.items() if module not in missing}


def interleaved(contenders, runs):
    """contenders: name -> callable returning None (timed here) or a float
    (its own measured seconds).  One warm-up call each, then `runs` rounds."""
    samples = {name: [] for name in contenders}
    for fn in contenders.values():
        fn()
    for _ in range(runs):
        for name, fn in contenders.items():
            t0 = time.perf_counter()
            own = fn()
            samples[name].append(own if isinstance(own, float) else time.perf_counter() - t0)
    return {name: statistics.median(v) for name, v in samples.items()}


# ---------------------------------------------------------------------------
# Points

def zelto_points(x, y, fmt, size):
    from zelto_derad._internal import render_py

    xs, ys = x.tolist(), y.tolist()
    params = dict(width=size, height=size, format=fmt, plot_type="LayeredPlot", plot_params={"layers": [{
        "layer_type": "PointLayer",
        "layer_params": {
            "position_x": {"dtype": "Float32", "values": xs},
            "position_y": {"dtype": "Float32", "values": ys},
            "point_radius": {"size_mode": "UniformSize", "size_params": 1.0},
        },
    }]})
    if fmt == "Vector":
        params.update(render_backend="Cpu", compute_backend="Cpu")

    async def once():
        return await render_py(**params)

    def run():
        out = asyncio.run(once())
        assert out[-1] == 0 and (fmt == "Vector" or len(out) == size * size * 4 + 1)

    return run


def matplotlib_points(x, y, fmt, size):
    import matplotlib

    matplotlib.use("Agg")
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.backends.backend_svg import FigureCanvasSVG
    from matplotlib.figure import Figure

    def run():
        fig = Figure(figsize=(size / 100, size / 100), dpi=100)
        canvas = FigureCanvasAgg(fig) if fmt == "Raster" else FigureCanvasSVG(fig)
        ax = fig.add_axes((0, 0, 1, 1))
        ax.set_axis_off()
        ax.set_xlim(0, 1)
        ax.set_ylim(0, 1)
        # A marker of about 2 pixels across, as the point layer's radius 1.
        ax.scatter(x, y, s=(2 * 72 / 100) ** 2, c="k", marker="o", linewidths=0)
        if fmt == "Raster":
            canvas.draw()
            assert np.asarray(canvas.buffer_rgba()).shape == (size, size, 4)
        else:
            out = io.StringIO()
            canvas.print_svg(out)
            assert out.tell() > 0

    return run


def datashader_points(x, y, fmt, size):
    import datashader as ds
    import datashader.transfer_functions as tf
    import pandas as pd

    df = pd.DataFrame({"x": x, "y": y})
    canvas = ds.Canvas(plot_width=size, plot_height=size, x_range=(0, 1), y_range=(0, 1))

    def run():
        img = tf.shade(canvas.points(df, "x", "y"), how="eq_hist")
        assert img.to_numpy().shape == (size, size)

    return run


def points_cases(sizes, fmt, peers, runs, size=SIZE):
    rng = np.random.default_rng(0)
    rows = []
    for n in sizes:
        x = rng.random(n, dtype=np.float32)
        y = rng.random(n, dtype=np.float32)
        contenders = {"ours": zelto_points(x, y, fmt, size)}
        for name, make in peers.items():
            contenders[name] = make(x, y, fmt, size)
        count = f"{n:.0e}".replace("e+0", "e") if n >= 1000 else str(n)
        label = f"{count} points {'raster' if fmt == 'Raster' else 'SVG'}"
        if size != SIZE:
            label += f" {size}x{size}"
        rows.append((label, interleaved(contenders, runs)))
        del contenders
    return rows


# ---------------------------------------------------------------------------
# Zarr

def zarr_cases(program, runs, missing):
    import zarr
    from zarr_read import write as write_arrays  # the same arrays as bench/zarr_read.py

    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        root = pathlib.Path(tmp)
        write_arrays(root)
        for name, label in [("image", "Zarr image 4096x4096 u16 blosc-zstd"), ("column", "Zarr column 10M f32 zstd")]:
            path = root / name
            last = {}

            def ours(mode, path=path, name=name):
                # The program's own median of 3 reads (the first one warms up).
                if mode not in last:
                    out = subprocess.run([str(program), str(root), name, "3"], check=True,
                                         capture_output=True, text=True).stdout.split()
                    last.update(direct=float(out[1]), host=float(out[3]))
                return last.pop(mode)

            def zarr_python(path=path):
                zarr.open_array(str(path), mode="r")[...]

            def tensorstore(path=path):
                import tensorstore as ts

                where = {"driver": "zarr3", "kvstore": {"driver": "file", "path": str(path)}}
                ts.open(where, read=True).result().read().result()

            contenders = {"ours": lambda: ours("direct"), "ours via host store": lambda: ours("host"),
                          "zarr-python": zarr_python}
            if "tensorstore" not in missing:
                contenders["tensorstore"] = tensorstore
            times = interleaved(contenders, runs)
            host = times.pop("ours via host store")
            rows.append((label + " (direct)", dict(times)))
            rows.append((label + " (host store)", {"ours": host, **{k: v for k, v in times.items() if k != "ours"}}))
    return rows


# ---------------------------------------------------------------------------
# The typical scatter: 1,000 points with a colormap, two axes and a legend

SCATTER_W, SCATTER_H = 480, 360
SCATTER_MARGINS = dict(margin_left=56, margin_right=120, margin_top=24, margin_bottom=48)


def scatter_data():
    rng = np.random.default_rng(1)
    x = rng.normal(5.0, 1.5, 1000).astype(np.float32)
    y = (0.6 * x + rng.normal(0.0, 1.0, 1000)).astype(np.float32)
    depth = np.hypot(x - 5.0, y - 3.0).astype(np.float32)
    return x, y, depth


def zelto_scatter():
    from zelto_derad._internal import render_py

    x, y, depth = scatter_data()
    x0, x1, y0, y1 = 0.0, 10.0, -2.0, 8.0
    sx, sy = 1.0 / (x1 - x0), 1.0 / (y1 - y0)
    camera = [sx, 0, 0, 0, 0, sy, 0, 0, 0, 0, 1, 0, (1.0 - 2.0 * x0) * sx - 1.0, (1.0 - 2.0 * y0) * sy - 1.0, 0, 1]
    layers = [
        {"layer_type": "PointLayer", "layer_params": {
            "layer_id": "cells",
            "position_x": {"dtype": "Float32", "values": x.tolist()},
            "position_y": {"dtype": "Float32", "values": y.tolist()},
            "point_radius": {"size_mode": "UniformSize", "size_params": 3.0},
            "fill_color": {"color_mode": "Quantitative", "color_params": {
                "values": {"dtype": "Float32", "values": depth.tolist()}, "colormap": "Viridis", "domain": [0, 4]}}}},
        {"layer_type": "AxisLinearLayer", "layer_params": {"layer_id": "x_axis", "position": "Bottom"}},
        {"layer_type": "AxisLinearLayer", "layer_params": {"layer_id": "y_axis", "position": "Left"}},
        {"layer_type": "LegendColormapQuantitativeLayer", "layer_params": {
            "layer_id": "legend", "title": "distance", "colormap": "Viridis", "orientation": "Vertical",
            "scale": {"domain": [0, 4], "range": [0, 1], "clamp": False},
            "bounds": {"margin_left": 380, "margin_right": 20, "margin_top": 24, "margin_bottom": 48}}},
    ]
    params = dict(width=SCATTER_W, height=SCATTER_H, plot_type="LayeredPlot", aspect_ratio_mode="Ignore",
                  camera_view=camera, plot_params={"layers": layers}, **SCATTER_MARGINS)

    async def once():
        return await render_py(**params)

    def run():
        out = asyncio.run(once())
        assert out[-1] == 0 and len(out) == SCATTER_W * SCATTER_H * 4 + 1

    return run


def matplotlib_scatter():
    import matplotlib

    matplotlib.use("Agg")
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    x, y, depth = scatter_data()

    def run():
        fig = Figure(figsize=(SCATTER_W / 100, SCATTER_H / 100), dpi=100)
        canvas = FigureCanvasAgg(fig)
        ax = fig.add_axes((56 / SCATTER_W, 48 / SCATTER_H, 1 - 176 / SCATTER_W, 1 - 72 / SCATTER_H))
        ax.set_xlim(0, 10)
        ax.set_ylim(-2, 8)
        points = ax.scatter(x, y, c=depth, cmap="viridis", vmin=0, vmax=4, s=(6 * 72 / 100) ** 2, linewidths=0)
        fig.colorbar(points, ax=ax, label="distance")
        canvas.draw()
        assert np.asarray(canvas.buffer_rgba()).shape == (SCATTER_H, SCATTER_W, 4)

    return run


def scatter_cases(runs, missing):
    contenders = {"ours": zelto_scatter()}
    if "matplotlib" not in missing:
        contenders["matplotlib"] = matplotlib_scatter()
    return [("typical scatter 1e3 points 480x360 raster", interleaved(contenders, max(runs, 10)))]


# ---------------------------------------------------------------------------
# The multiscale view (bench/ome_zarr_view.py's pyramid and views)

def multiscale_cases(runs):
    import ome_zarr_view as view

    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        root = pathlib.Path(tmp) / "pyramid"
        view.write_pyramid(root)
        x0, y0, full, size = 1000, 1500, view.FULL, view.SIZE
        cases = [
            ("OME-Zarr view 1024x1024 full resolution",
             view.camera(x0, x0 + size, full - y0 - size, full - y0), 0, (y0, y0 + size), (x0, x0 + size)),
            ("OME-Zarr view 1024x1024 zoomed out (level 2)", view.camera(0, full, 0, full), 2, (0, size), (0, size)),
        ]
        for label, cam, level, rows_, cols in cases:
            contenders = {"ours": view.ours(root, cam, cache=False),
                          "zarr-python": view.zarr_python(root, level, rows_, cols)}
            rows.append((label, interleaved(contenders, runs)))
    return rows


# ---------------------------------------------------------------------------
# The Zarr histogram (bench/histogram.py's column)

def histogram_cases(runs, bins=50):
    import histogram
    import zelto_derad.zarr as host

    with tempfile.TemporaryDirectory() as tmp:
        root = pathlib.Path(tmp) / "column"
        histogram.write(root)
        name = "bench_run_histogram"
        host.register_directory_store(name, root)
        stores = {name: {"store_type": "LocalStore", "store_params": {"path": str(root)}}}
        rows = []
        # Both back ends "Cpu", then none named (the default call, SVG too).
        for call, label in (("svg", "SVG"), ("default", "default")):
            contenders = {"ours": lambda call=call: histogram.engine(name, stores, bins, call, False),
                          "zarr+numpy": lambda: histogram.numpy_histogram(root, bins)}
            rows.append((f"Zarr histogram 10M f32 {bins} bins {label} memo off", interleaved(contenders, runs)))
        return rows


# ---------------------------------------------------------------------------
# The dot plot (bench/dotplot.py's AnnData)

def dotplot_cases(runs, missing, cells=100_000, genes=2_000, plot_genes=50):
    import dotplot

    if "scanpy" not in missing and "matplotlib" not in missing:
        dotplot.report_check_against_scanpy()  # fails the run when a dot differs
    with tempfile.TemporaryDirectory() as tmp:
        path = pathlib.Path(tmp) / "bench.zarr"
        dotplot.write_adata(path, cells, genes)
        step = max(1, genes // plot_genes)
        names = [f"gene_{j}" for j in range(0, genes, step)][:plot_genes]
        contenders = {"ours": dotplot.zelto_render(path, names, "Vector")}
        if "scanpy" not in missing and "matplotlib" not in missing:
            contenders["scanpy"] = dotplot.scanpy_render(path, names, "Vector")
        return [(f"dot plot {plot_genes} genes x 1e5 cells SVG", interleaved(contenders, runs))]


# ---------------------------------------------------------------------------
# Memory over many calls

RSS_PROGRAM = r"""
import asyncio, sys
from zelto_derad._internal import render_py
params = dict(width=64, height=64, plot_type="LayeredPlot", plot_params={"layers": [{
    "layer_type": "PointLayer", "layer_params": {
        "position_x": {"dtype": "Float32", "values": [0.1 * i for i in range(10)]},
        "position_y": {"dtype": "Float32", "values": [0.1 * i for i in range(10)]}}}]})
def status(key):
    for line in open("/proc/self/status"):
        if line.startswith(key):
            return int(line.split()[1]) / 1024
async def main():
    for i in range(1, 2001):
        await render_py(**params)
        if i in (200, 2000):
            print(i, status("VmRSS:"), status("VmSize:"), flush=True)
asyncio.run(main())
"""


def rss_rows(module_root):
    env = dict(os.environ, XDG_RUNTIME_DIR=os.environ.get("XDG_RUNTIME_DIR", "/tmp"))
    if module_root:
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [module_root, env.get("PYTHONPATH")]))
    out = subprocess.run([sys.executable, "-c", RSS_PROGRAM], check=True, capture_output=True, text=True,
                         env=env).stdout
    got = {int(line.split()[0]): [float(v) for v in line.split()[1:]] for line in out.splitlines()}
    return [("RSS after 200 / 2,000 raster calls (MB)", f"{got[200][0]:.0f} / {got[2000][0]:.0f}"),
            ("VmSize after 200 / 2,000 raster calls (MB)", f"{got[200][1]:.0f} / {got[2000][1]:.0f}")]


# ---------------------------------------------------------------------------

def print_table(rows, notes):
    print(f"\n{'case':<48}{'ours':>10}  {'peer':<14}{'peer':>10}{'ours/peer':>11}")
    for label, times in rows:
        ours = times["ours"]
        peers = [(k, v) for k, v in times.items() if k != "ours"]
        for i, (peer, t) in enumerate(peers or [("", None)]):
            first = f"{label:<48}{ours:>9.4f}s" if i == 0 else " " * 58
            if t is None:
                print(first)
            else:
                print(f"{first}  {peer:<14}{t:>9.4f}s{ours / t:>10.2f}x")
    for label, value in notes:
        print(f"{label:<48}{value:>10}")


PARTS = ["points", "svg", "zarr", "small", "scatter", "multiscale", "histogram", "dotplot", "rss"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--only", nargs="+", choices=PARTS)
    parser.add_argument("--install", action="store_true", help="install the missing peers of "
                        "bench/requirements.txt into the running interpreter first")
    parser.add_argument("--zarr-program", default=str(ROOT / "build" / "rel" / "bench_zarr_read"))
    parser.add_argument("--module-root", help="folder holding the zelto_derad package to measure "
                        "(default: the one this environment imports)")
    args = parser.parse_args()
    parts = args.only or PARTS
    module_root = None
    if args.module_root:
        module_root = str(pathlib.Path(args.module_root).resolve())
        if not list(pathlib.Path(module_root, "zelto_derad").glob("_internal*.so")):
            sys.exit(f"{module_root}/zelto_derad holds no built module: build that tree first")
        sys.path.insert(0, module_root)
    missing = ensure_peers(args.install)
    import zelto_derad

    where = pathlib.Path(zelto_derad.__file__).parent
    if module_root and where != pathlib.Path(module_root, "zelto_derad"):
        sys.exit(f"zelto_derad was imported from {where}, not from {module_root}")
    program = pathlib.Path(args.zarr_program)
    print(f"module: {where}; medians of {args.runs} interleaved runs", flush=True)
    if "zarr" in parts:
        print(f"zarr program: {program}", flush=True)
    rows, notes = [], []
    raster_peers = available({"datashader": ("datashader", datashader_points),
                              "matplotlib": ("matplotlib", matplotlib_points)}, missing)
    mpl_peers = available({"matplotlib": ("matplotlib", matplotlib_points)}, missing)
    if "points" in parts:
        rows += points_cases([100_000, 1_000_000, 10_000_000], "Raster", raster_peers, args.runs)
    if "svg" in parts:
        rows += points_cases([10_000, 100_000], "Vector", mpl_peers, args.runs)
    if "zarr" in parts:
        if not program.exists():
            sys.exit(f"{program} is missing: run `make build` first")
        rows += zarr_cases(program, args.runs, missing)
    if "small" in parts:
        rows += points_cases([10], "Raster", mpl_peers, max(args.runs, 10), size=256)
    if "scatter" in parts:
        rows += scatter_cases(args.runs, missing)
    if "multiscale" in parts:
        rows += multiscale_cases(args.runs)
    if "histogram" in parts:
        rows += histogram_cases(args.runs)
    if "dotplot" in parts:
        rows += dotplot_cases(args.runs, missing)
    if "rss" in parts:
        notes += rss_rows(module_root)
    print_table(rows, notes)


if __name__ == "__main__":
    main()
