"""Compares whole-array reads of the engine's Zarr layer with zarr-python.

Writes two arrays with zarr-python into a temporary directory:
  * 4096 x 4096 uint16, blosc (zstd) compressed, 256 x 256 chunks;
  * a column of 10 million float32 values, zstd compressed.
Then times, in the same run, zarr-python's reads and the engine's reads
(straight from the directory, and through the shipped host store module as a
plot would read them).  Runs the C++ program `bench_zarr_read` of the
development build (build/rel).

    python bench/zarr_read.py [--runs N]
"""

import argparse
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np
import zarr
from zarr.codecs import BloscCodec, ZstdCodec

ROOT = pathlib.Path(__file__).resolve().parent.parent


def write(root):
    rng = np.random.default_rng(0)
    image = rng.integers(0, 4096, size=(4096, 4096), dtype=np.uint16)
    a = zarr.create_array(store=str(root / "image"), shape=image.shape, chunks=(256, 256), dtype="uint16",
                          compressors=[BloscCodec(cname="zstd", clevel=5, shuffle="shuffle")])
    a[:] = image
    column = rng.standard_normal(10_000_000).astype(np.float32)
    c = zarr.create_array(store=str(root / "column"), shape=column.shape, chunks=(1_000_000,), dtype="float32",
                          compressors=[ZstdCodec(level=3)])
    c[:] = column


def time_zarr_python(path, runs):
    t = []
    for _ in range(runs):
        start = time.perf_counter()
        zarr.open_array(str(path), mode="r")[...]
        t.append(time.perf_counter() - start)
    return statistics.median(t)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    program = ROOT / "build" / "rel" / "bench_zarr_read"
    if not program.exists():
        sys.exit(f"{program} is missing: run `make build` first")
    with tempfile.TemporaryDirectory() as tmp:
        root = pathlib.Path(tmp)
        write(root)
        print(f"{'array':<42}{'zarr-python':>12}{'direct':>10}{'host':>10}{'zp/direct':>11}{'zp/host':>9}")
        for name, label in [("image", "4096x4096 uint16 blosc-zstd 256x256"), ("column", "10M float32 zstd")]:
            zp = time_zarr_python(root / name, args.runs)
            out = subprocess.run([str(program), str(root), name, str(args.runs)], check=True,
                                 capture_output=True, text=True).stdout.split()
            direct, host = float(out[1]), float(out[3])
            print(f"{label:<42}{zp:>11.3f}s{direct:>9.3f}s{host:>9.3f}s{zp / direct:>10.2f}x{zp / host:>8.2f}x")


if __name__ == "__main__":
    main()
