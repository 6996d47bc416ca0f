"""Cold reads of many small chunks through the host store module: a
ZarrPointLayer of 2,000 points in 16 chunks per column (x, y, colour), drawn
as SVG on the CPU with the memo off, so that every call reads 3 metadata
documents and 48 chunks through the store.  Two stores: a directory store
and an async store of the host's own over the same files.  Peer: zarr-python
reading the same three columns (what a user would do before plotting them
with another library).

--compare measures the module built in another tree in the same run (its
folder holding the zelto_derad package): the two trees' calls alternate in
rounds of subprocesses, and the table gives the median of every call.

    python bench/store_reads.py [--calls 1000] [--rounds 4] [--compare OTHER_TREE/python]
"""

import argparse
import asyncio
import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
POINTS, CHUNKS = 2_000, 16


def write(root):
    import numpy as np
    import zarr

    rng = np.random.default_rng(0)
    group = zarr.open_group(str(root), mode="w", zarr_format=3)
    for key, values in (("x", rng.random(POINTS, dtype="f4")), ("y", rng.random(POINTS, dtype="f4")),
                        ("c", rng.integers(0, 8, POINTS))):
        group.create_array(key, shape=values.shape, dtype=values.dtype, chunks=(POINTS // CHUNKS,))[:] = values


class OwnStore:
    """An async store of the host's own: files read inside its coroutines."""

    def __init__(self, root):
        self.root = root

    def _file(self, key):
        try:
            with open(os.path.join(self.root, key), "rb") as f:
                return f.read()
        except (FileNotFoundError, IsADirectoryError):
            return None

    async def get(self, key):
        return self._file(key)

    async def get_range(self, key, offset, length):
        v = self._file(key)
        return None if v is None else v[offset:offset + length]

    async def get_suffix(self, key, length):
        v = self._file(key)
        return None if v is None else v[max(0, len(v) - length):]


def worker(root, kind, calls):
    """Times `calls` calls in this process; prints their seconds as JSON."""
    import zelto_derad.zarr as host
    from zelto_derad._internal import render_py

    host.register_store("s", host.DirectoryStore(root) if kind == "directory" else OwnStore(root))
    layer = {"layer_type": "ZarrPointLayer", "layer_params": {
        "layer_id": "p", "store_name": "s", "x_key": "x", "y_key": "y", "color_key": "c"}}
    params = dict(width=200, height=200, plot_type="LayeredPlot", plot_params={"layers": [layer]},
                  format="Vector", render_backend="Cpu", compute_backend="Cpu", cache_enabled=False,
                  stores={"s": {"store_type": "LocalStore", "store_params": {"path": root}}})

    async def go():
        out = []
        await render_py(**params)  # warms up
        for _ in range(calls):
            t = time.perf_counter()
            drawn = await render_py(**params)
            out.append(time.perf_counter() - t)
            assert drawn[-1] == 0
        return out

    print(json.dumps(asyncio.run(go())))


def zarr_python(root, calls):
    import zarr

    out = []
    for _ in range(calls):
        t = time.perf_counter()
        group = zarr.open_group(root, mode="r")
        for key in ("x", "y", "c"):
            group[key][:]
        out.append(time.perf_counter() - t)
    return out


def run_worker(module_root, root, kind, calls):
    env = dict(os.environ, XDG_RUNTIME_DIR=os.environ.get("XDG_RUNTIME_DIR", "/tmp"))
    if module_root:
        env["PYTHONPATH"] = module_root + os.pathsep + env.get("PYTHONPATH", "")
    r = subprocess.run([sys.executable, __file__, "--worker", root, kind, str(calls)], env=env, check=True,
                       capture_output=True, text=True)
    return json.loads(r.stdout.splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--calls", type=int, default=1000)
    parser.add_argument("--rounds", type=int, default=4)
    parser.add_argument("--compare", help="the python folder of another tree")
    parser.add_argument("--worker", nargs=3, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        worker(args.worker[0], args.worker[1], int(args.worker[2]))
        return
    trees = {"ours": None}
    if args.compare:
        other = str(pathlib.Path(args.compare).resolve())
        if not list(pathlib.Path(other, "zelto_derad").glob("_internal*.so")):
            sys.exit(f"{other}/zelto_derad holds no built module: build that tree first")
        trees[f"other ({other})"] = other
    per_round = max(1, args.calls // args.rounds)
    with tempfile.TemporaryDirectory() as tmp:
        root = os.path.join(tmp, "columns")
        write(root)
        times = {}
        for _ in range(args.rounds):
            for kind in ("directory", "own async store"):
                for name, module_root in trees.items():
                    times.setdefault((kind, name), []).extend(run_worker(module_root, root, kind, per_round))
            times.setdefault(("zarr-python reading the columns", ""), []).extend(zarr_python(root, per_round))
    print(f"ZarrPointLayer of {POINTS} points in {CHUNKS} chunks per column, memo off, SVG on the CPU: "
          f"median ms of {per_round * args.rounds} calls")
    for (kind, name), t in times.items():
        print(f"  {kind:<32} {name:<40} {statistics.median(t) * 1e3:8.2f} ms")


if __name__ == "__main__":
    main()
