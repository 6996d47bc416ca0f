"""Reading inline point columns from Python: how long the calling thread is
blocked by `extent_py` reading two columns of N values (lists of floats that
are exact 32-bit floats, lists of doubles, array.array of 'f' and 'd'), and
the whole call; beside it numpy building the same two float32 columns from
the same objects (`numpy.array(xs, dtype=float32)`, `numpy.frombuffer`), the
conversion a user would otherwise run before handing columns to a library.
Interleaved rounds, medians.

    python bench/py_input.py [--sizes 1e5 1e6 1e7] [--runs 7]
"""

import argparse
import array
import asyncio
import statistics
import time

import numpy as np

from zelto_derad._internal import extent_py


def params(xs, ys):
    return dict(plot_type="LayeredPlot", plot_params={"layers": [{
        "layer_type": "PointLayer", "layer_params": {
            "position_x": {"dtype": "Float32", "values": xs},
            "position_y": {"dtype": "Float32", "values": ys},
            "point_radius": {"size_mode": "UniformSize", "size_params": 1.0}}}]},
        render_backend="Cpu", compute_backend="Cpu")


async def extent_call(p):
    t0 = time.perf_counter()
    awaitable = extent_py(**p)
    t1 = time.perf_counter()
    await awaitable
    return t1 - t0, time.perf_counter() - t0


def forms(n, rng):
    x32, y32 = rng.random(n, dtype=np.float32), rng.random(n, dtype=np.float32)
    x64, y64 = rng.random(n), rng.random(n)
    return {
        "list, f32 values": (x32.tolist(), y32.tolist()),
        "list, f64 values": (x64.tolist(), y64.tolist()),
        "array('f')": (array.array("f", x32.tobytes()), array.array("f", y32.tobytes())),
        "array('d')": (array.array("d", x64.tobytes()), array.array("d", y64.tobytes())),
    }


def numpy_columns(xs, ys):
    t0 = time.perf_counter()
    if isinstance(xs, list):
        np.array(xs, dtype=np.float32), np.array(ys, dtype=np.float32)
    else:
        np.frombuffer(xs, dtype=xs.typecode).astype(np.float32), np.frombuffer(ys, dtype=ys.typecode).astype(np.float32)
    return time.perf_counter() - t0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", nargs="+", type=float, default=[1e5, 1e6, 1e7])
    parser.add_argument("--runs", type=int, default=7)
    args = parser.parse_args()
    rng = np.random.default_rng(0)
    print(f"{'N':>10}  {'form':<17} {'blocked ms':>10} {'ns/value':>9} {'call ms':>9} {'numpy ms':>9} "
          f"{'ns/value':>9}  blocked/numpy")
    for size in args.sizes:
        n = int(size)
        runs = args.runs if n <= 1_000_000 else max(3, args.runs // 2)
        for name, (xs, ys) in forms(n, rng).items():
            p = params(xs, ys)
            asyncio.run(extent_call(p))
            numpy_columns(xs, ys)
            blocked, whole, peer = [], [], []
            for _ in range(runs):
                b, w = asyncio.run(extent_call(p))
                blocked.append(b)
                whole.append(w)
                peer.append(numpy_columns(xs, ys))
            b, w, q = (statistics.median(v) for v in (blocked, whole, peer))
            print(f"{n:>10}  {name:<17} {b * 1e3:>10.2f} {b / (2 * n) * 1e9:>9.2f} {w * 1e3:>9.2f} "
                  f"{q * 1e3:>9.2f} {q / (2 * n) * 1e9:>9.2f}  {b / q:>6.2f}", flush=True)


if __name__ == "__main__":
    main()
