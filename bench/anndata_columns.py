"""Compares reading gene columns of an AnnData matrix with anndata.

Writes with anndata into a temporary directory an AnnData of 200,000 cells x
2,000 genes (CSR, float32, about 5% non-zero) in Zarr format 3, then times, in
the same run, for G = 1 and G = 10 genes:
  * anndata: read_zarr of the store and the columns X[:, genes] as dense arrays;
  * the engine's reader through the shipped host store module (as a plot
    reads), every gene on its own (each one a full scan of the CSR indices)
    and with the reads shared across the genes of the call (one scan of the
    indices for all of them).
Runs the C++ program `bench_anndata_columns` of the development build (build/rel).

    python bench/anndata_columns.py [--runs N]
"""

import argparse
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time
import warnings

import anndata as ad
import numpy as np
import scipy.sparse as sp

ROOT = pathlib.Path(__file__).resolve().parent.parent
N_OBS, N_VAR = 200_000, 2_000


def write(path):
    x = sp.random(N_OBS, N_VAR, density=0.05, format="csr", dtype=np.float32, random_state=0)
    ad.AnnData(X=x).write_zarr(path)


def time_anndata(path, genes, runs):
    t = []
    for _ in range(runs):
        start = time.perf_counter()
        adata = ad.read_zarr(path)
        cols = adata.X[:, genes].toarray()
        t.append(time.perf_counter() - start)
    return statistics.median(t), float(cols.astype(np.float64).sum())


def main():
    warnings.filterwarnings("ignore")
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    program = ROOT / "build" / "rel" / "bench_anndata_columns"
    if not program.exists():
        sys.exit(f"{program} is missing: run `make build` first")
    with tempfile.TemporaryDirectory() as tmp:
        path = pathlib.Path(tmp) / "adata.zarr"
        write(path)
        print(f"{N_OBS} cells x {N_VAR} genes, CSR float32, 5% non-zero; median of {args.runs} runs")
        print(f"{'genes':<7}{'anndata':>9}{'separate':>10}{'shared':>9}{'ad/shared':>11}{'sep/shared':>12}")
        for genes in ([7], list(range(3, 2000, 200))):
            t_ad, _ = time_anndata(path, genes, args.runs)
            out = subprocess.run([str(program), str(path), "/X", ",".join(map(str, genes)), str(args.runs)],
                                 check=True, capture_output=True, text=True).stdout.split()
            sep, shr = float(out[1]), float(out[3])
            print(f"{len(genes):<7}{t_ad:>8.3f}s{sep:>9.3f}s{shr:>8.3f}s{t_ad / shr:>10.2f}x{sep / shr:>11.2f}x")


if __name__ == "__main__":
    main()
