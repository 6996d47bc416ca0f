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
  * resident memory after 200 and after 2,000 small raster calls (ours only).

The ratio is ours / peer: below 1 we are faster.  Peers are installed on
demand from bench/requirements.txt (pinned).

    python bench/run.py [--runs 5] [--only points svg zarr small rss]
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
PEER_MODULES = ("datashader", "matplotlib", "tensorstore", "zarr")


def ensure_peers():
    missing = [m for m in PEER_MODULES if importlib.util.find_spec(m) is None]
    if missing:
        print(f"installing bench/requirements.txt for {', '.join(missing)} ...", flush=True)
        subprocess.run([sys.executable, "-m", "pip", "install", "-q", "--disable-pip-version-check",
                        "-r", str(ROOT / "bench" / "requirements.txt")], check=True)
        importlib.invalidate_caches()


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

def zarr_cases(program, runs):
    import tensorstore as ts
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
                where = {"driver": "zarr3", "kvstore": {"driver": "file", "path": str(path)}}
                ts.open(where, read=True).result().read().result()

            times = interleaved({"ours": lambda: ours("direct"), "ours via host store": lambda: ours("host"),
                                 "zarr-python": zarr_python, "tensorstore": tensorstore}, runs)
            host = times.pop("ours via host store")
            rows.append((label + " (direct)", dict(times)))
            rows.append((label + " (host store)", {"ours": host, "zarr-python": times["zarr-python"],
                                                    "tensorstore": times["tensorstore"]}))
    return rows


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


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--only", nargs="+", choices=["points", "svg", "zarr", "small", "rss"])
    parser.add_argument("--zarr-program", default=str(ROOT / "build" / "rel" / "bench_zarr_read"))
    parser.add_argument("--module-root", help="folder holding the zelto_derad package to measure "
                        "(default: the one this environment imports)")
    args = parser.parse_args()
    parts = args.only or ["points", "svg", "zarr", "small", "rss"]
    module_root = None
    if args.module_root:
        module_root = str(pathlib.Path(args.module_root).resolve())
        if not list(pathlib.Path(module_root, "zelto_derad").glob("_internal*.so")):
            sys.exit(f"{module_root}/zelto_derad holds no built module: build that tree first")
        sys.path.insert(0, module_root)
    ensure_peers()
    import zelto_derad

    where = pathlib.Path(zelto_derad.__file__).parent
    if module_root and where != pathlib.Path(module_root, "zelto_derad"):
        sys.exit(f"zelto_derad was imported from {where}, not from {module_root}")
    program = pathlib.Path(args.zarr_program)
    print(f"module: {where}; medians of {args.runs} interleaved runs", flush=True)
    if "zarr" in parts:
        print(f"zarr program: {program}", flush=True)
    rows, notes = [], []
    if "points" in parts:
        rows += points_cases([100_000, 1_000_000, 10_000_000], "Raster",
                             {"datashader": datashader_points, "matplotlib": matplotlib_points}, args.runs)
    if "svg" in parts:
        rows += points_cases([10_000, 100_000], "Vector", {"matplotlib": matplotlib_points}, args.runs)
    if "zarr" in parts:
        if not program.exists():
            sys.exit(f"{program} is missing: run `make build` first")
        rows += zarr_cases(program, args.runs)
    if "small" in parts:
        rows += points_cases([10], "Raster", {"matplotlib": matplotlib_points}, max(args.runs, 10), size=256)
    if "rss" in parts:
        notes += rss_rows(module_root)
    print_table(rows, notes)


if __name__ == "__main__":
    main()
