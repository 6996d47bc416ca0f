"""Scatter plots of N uniformly random points into a 1024 x 1024 RGBA image:
this module (one PointLayer, raster output), datashader (aggregate and shade)
and matplotlib (Agg scatter), in the same run.  Prints each one's median time
and the ratios to this module.

    python bench/points.py [--sizes 1e5 1e6 1e7] [--runs 5] [--only zelto]

datashader and matplotlib are not development requirements: when they are
missing, this script installs the pinned versions of bench/requirements.txt
into the running interpreter (pass --no-install to skip them instead).
"""

import argparse
import asyncio
import importlib
import importlib.util
import pathlib
import statistics
import subprocess
import sys
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parent.parent
SIZE = 1024


def ensure_bench_packages(install):
    missing = [m for m in ("datashader", "matplotlib") if importlib.util.find_spec(m) is None]
    if not missing:
        return True
    if not install:
        print(f"skipping {', '.join(missing)}: not installed (see bench/requirements.txt)")
        return False
    print(f"installing bench/requirements.txt for {', '.join(missing)} ...", flush=True)
    subprocess.run([sys.executable, "-m", "pip", "install", "-q", "--disable-pip-version-check",
                    "-r", str(ROOT / "bench" / "requirements.txt")], check=True)
    importlib.invalidate_caches()
    return True


def timed(fn, runs):
    fn()  # warm-up (JIT compilation, first device, font caches)
    times = []
    for _ in range(runs):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def zelto_render(x, y):
    from zelto_derad._internal import render_py

    # Python lists: the module reads plot descriptions from JSON-shaped values.
    xs, ys = x.tolist(), y.tolist()
    params = dict(
        width=SIZE,
        height=SIZE,
        plot_type="LayeredPlot",
        plot_params={"layers": [{
            "layer_type": "PointLayer",
            "layer_params": {
                "position_x": {"dtype": "Float32", "values": xs},
                "position_y": {"dtype": "Float32", "values": ys},
                "point_radius": {"size_mode": "UniformSize", "size_params": 1.0},
            },
        }]},
    )

    async def once():
        return await render_py(**params)

    def run():
        out = asyncio.run(once())
        assert len(out) == SIZE * SIZE * 4 + 1

    return run


def datashader_render(x, y):
    import datashader as ds
    import datashader.transfer_functions as tf
    import pandas as pd

    df = pd.DataFrame({"x": x, "y": y})
    canvas = ds.Canvas(plot_width=SIZE, plot_height=SIZE, x_range=(0, 1), y_range=(0, 1))

    def run():
        img = tf.shade(canvas.points(df, "x", "y"), how="eq_hist")
        rgba = img.to_numpy()  # packed uint32 RGBA
        assert rgba.shape == (SIZE, SIZE)

    return run


def matplotlib_render(x, y):
    import matplotlib

    matplotlib.use("Agg")
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    def run():
        fig = Figure(figsize=(SIZE / 100, SIZE / 100), dpi=100)
        canvas = FigureCanvasAgg(fig)
        ax = fig.add_axes((0, 0, 1, 1))
        ax.set_axis_off()
        ax.set_xlim(0, 1)
        ax.set_ylim(0, 1)
        # A marker of about 2 pixels across, as the point layer's radius 1.
        ax.scatter(x, y, s=(2 * 72 / 100) ** 2, c="k", marker="o", linewidths=0)
        canvas.draw()
        rgba = np.asarray(canvas.buffer_rgba())
        assert rgba.shape == (SIZE, SIZE, 4)

    return run


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", nargs="+", type=float, default=[1e5, 1e6, 1e7])
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--only", choices=["zelto", "datashader", "matplotlib"], action="append")
    parser.add_argument("--no-install", action="store_true")
    args = parser.parse_args()

    contenders = {"zelto": zelto_render, "datashader": datashader_render, "matplotlib": matplotlib_render}
    names = args.only or list(contenders)
    if any(n != "zelto" for n in names) and not ensure_bench_packages(not args.no_install):
        names = [n for n in names if n == "zelto"]

    rng = np.random.default_rng(0)
    print(f"{'N':>10}  " + "  ".join(f"{n:>12}" for n in names) + "  (median seconds)")
    for size in args.sizes:
        n = int(size)
        x = rng.random(n, dtype=np.float32)
        y = rng.random(n, dtype=np.float32)
        runs = args.runs if n <= 1_000_000 else max(1, min(args.runs, 3))
        medians = {name: timed(contenders[name](x, y), runs) for name in names}
        line = f"{n:>10}  " + "  ".join(f"{medians[name]:>12.4f}" for name in names)
        if "zelto" in medians:
            ratios = [f"{name}/zelto {medians[name] / medians['zelto']:.2f}" for name in names if name != "zelto"]
            line += "   " + ", ".join(ratios)
        print(line, flush=True)


if __name__ == "__main__":
    main()
