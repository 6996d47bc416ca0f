"""How far drawing one large point layer on K devices at once could go.

lavapipe draws the vertices of one queue on one thread, so one call of N points
spends most of its time there.  This prints, for 1024 x 1024 rasters of N
uniformly random points:

  * K concurrent raster calls of N/K points each (each call makes its own
    device) beside one call of N points: the upper bound of splitting one
    layer into K ordered slices on K devices;
  * where the time of one call goes: reading the input (an extent call on the
    CPU), the fixed cost of a raster call (device, pipelines, read-back of the
    image: one point), the part of that due to the image size (read-back and
    the full-target passes), and the drawing of the points (the rest).

Positions are passed as memoryviews of float32 arrays (read straight from
their buffers), so that reading Python lists does not hide the draw.

    python bench/point_slices.py [--sizes 1e6 1e7] [--ks 1 2 4] [--runs 5]
"""

import argparse
import asyncio
import os
import statistics
import time

import numpy as np

from zelto_derad._internal import extent_py, render_py

SIZE = 1024
CPU = dict(render_backend="Cpu", compute_backend="Cpu")


def params(x, y, size=SIZE, **kw):
    return dict(width=size, height=size, plot_type="LayeredPlot", plot_params={"layers": [{
        "layer_type": "PointLayer", "layer_params": {
            "position_x": {"dtype": "Float32", "values": memoryview(x)},
            "position_y": {"dtype": "Float32", "values": memoryview(y)},
            "point_radius": {"size_mode": "UniformSize", "size_params": 1.0}}}]}, **kw)


def median_time(make_calls, runs):
    async def once():
        return await asyncio.gather(*(fn(**p) for fn, p in make_calls()))

    asyncio.run(once())  # warm-up
    times = []
    for _ in range(runs):
        t0 = time.perf_counter()
        asyncio.run(once())
        times.append(time.perf_counter() - t0)
    return statistics.median(times), min(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", nargs="+", type=float, default=[1e6, 1e7])
    parser.add_argument("--ks", nargs="+", type=int, default=[1, 2, 4])
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--breakdown", action=argparse.BooleanOptionalAction, default=True)
    args = parser.parse_args()

    print(f"load average {os.getloadavg()[0]:.2f}, {os.cpu_count()} processors")
    rng = np.random.default_rng(1)
    for size in args.sizes:
        n = int(size)
        x = rng.random(n, dtype=np.float32)
        y = rng.random(n, dtype=np.float32)
        runs = args.runs if n <= 1_000_000 else max(1, min(args.runs, 3))
        base = None
        for k in args.ks:
            bounds = [n * i // k for i in range(k + 1)]
            ps = [params(x[a:b], y[a:b]) for a, b in zip(bounds, bounds[1:])]
            med, best = median_time(lambda: [(render_py, p) for p in ps], runs)
            base = base or med
            print(f"N={n:.0e} K={k}: {k} concurrent calls of N/K points: median {med:.3f} s, "
                  f"min {best:.3f} s, speed-up {base / med:.2f}x (load {os.getloadavg()[0]:.2f})", flush=True)
        if args.breakdown:
            one = np.zeros(1, dtype=np.float32)
            read, _ = median_time(lambda: [(extent_py, params(x, y, **CPU))], runs)
            fixed, _ = median_time(lambda: [(render_py, params(one, one))], runs)
            tiny, _ = median_time(lambda: [(render_py, params(one, one, size=8))], runs)
            total, _ = median_time(lambda: [(render_py, params(x, y))], runs)
            print(f"N={n:.0e} one call: total {total:.3f} s = input {read:.3f} s + device and pipelines "
                  f"{tiny:.3f} s + image-size passes and read-back {fixed - tiny:.3f} s + drawing the points "
                  f"{total - fixed - read:.3f} s (load {os.getloadavg()[0]:.2f})", flush=True)


if __name__ == "__main__":
    main()
