"""Small raster calls in a row: the time of one 10-point 64 x 64 raster call
(median), and the process's RSS and VmSize after 200 and after 2,000 calls,
beside matplotlib's Agg scatter of the same 10 points (installed on demand from
bench/requirements.txt, as bench/points.py does; --no-install skips it).

Every call borrows a GPU device from the pool and gives it back with the
pipelines it compiled; a device that served its share of calls is destroyed.
The memory after 2,000 calls shows whether devices and what they made are
really given back.

    python bench/raster_calls.py [--calls 2000] [--runs 5] [--no-install]
"""

import argparse
import asyncio
import importlib.util
import statistics
import time

import zelto_derad._internal as z

from points import ensure_bench_packages

SIZE = 64
X = [float(3 + 6 * i) for i in range(10)]
Y = [float(60 - 5 * i) for i in range(10)]
PLOT = dict(width=SIZE, height=SIZE, plot_type="LayeredPlot", plot_params={"layers": [
    {"layer_type": "PointLayer", "layer_params": {
        "data_unit_mode_x": "Pixels", "data_unit_mode_y": "Pixels",
        "position_x": {"dtype": "Float32", "values": X},
        "position_y": {"dtype": "Float32", "values": Y}}}]})


def memory_mb():
    out = {}
    with open("/proc/self/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmSize"):
                out[key] = int(value.split()[0]) / 1024
    return out


def matplotlib_call():
    """One Agg scatter of the points into RGBA bytes, or None without matplotlib."""
    if importlib.util.find_spec("matplotlib") is None:
        return None
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    def draw():
        fig = plt.figure(figsize=(1, 1), dpi=SIZE)
        ax = fig.add_axes([0, 0, 1, 1])
        ax.set_axis_off()
        ax.set_xlim(0, SIZE)
        ax.set_ylim(0, SIZE)
        ax.scatter(X, Y, s=4)
        fig.canvas.draw()
        out = bytes(fig.canvas.buffer_rgba())
        plt.close(fig)
        return out
    return draw


async def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=2000)
    parser.add_argument("--runs", type=int, default=5, help="timed rounds of 20 calls each")
    parser.add_argument("--no-install", action="store_true")
    args = parser.parse_args()
    ensure_bench_packages(not args.no_install)

    await z.render_py(**PLOT)
    mpl = matplotlib_call()
    ours, theirs = [], []
    for _ in range(args.runs):  # interleaved rounds
        for _ in range(20):
            t = time.perf_counter()
            await z.render_py(**PLOT)
            ours.append(time.perf_counter() - t)
        if mpl:
            for _ in range(20):
                t = time.perf_counter()
                mpl()
                theirs.append(time.perf_counter() - t)
    line = f"10-point {SIZE}x{SIZE} raster call: zelto_derad {statistics.median(ours) * 1e3:.2f} ms"
    if theirs:
        ratio = statistics.median(ours) / statistics.median(theirs)
        line += f", matplotlib Agg {statistics.median(theirs) * 1e3:.2f} ms, ratio {ratio:.2f}"
    else:
        line += " (matplotlib not installed: no peer)"
    print(line, flush=True)

    marks = sorted({min(200, args.calls), args.calls})
    seen = {}
    for i in range(1, args.calls + 1):
        await z.render_py(**PLOT)
        if i in marks:
            seen[i] = memory_mb()
    for i in marks:
        print(f"after {i:5d} raster calls: RSS {seen[i]['VmRSS']:8.1f} MB, VmSize {seen[i]['VmSize']:9.1f} MB")
    if len(marks) == 2:
        a, b = seen[marks[0]], seen[marks[1]]
        print(f"growth from {marks[0]} to {marks[1]} calls: RSS {b['VmRSS'] - a['VmRSS']:+.1f} MB "
              f"(goal within 10 MB), VmSize {b['VmSize'] - a['VmSize']:+.1f} MB (goal within 200 MB)")


if __name__ == "__main__":
    asyncio.run(main())
