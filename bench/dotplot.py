"""Gene-expression dot plots of AnnData stored as Zarr: this module (one
AdataZarrDotPlotLayer, reading the store through the host store module on
every run) against scanpy's `sc.pl.dotplot` on the same data read with
`anndata.read_zarr` (the load is part of scanpy's time), in the same run.
Prints each one's median time to an SVG document and to a raster image, and
the ratios to this module.

    python bench/dotplot.py [--cells 100000] [--genes 2000] [--plot-genes 50] [--runs 3]

The matrix is CSR float32 (about 10% non-zero), written by anndata with its
own chunking; the cells are grouped by a 10-category obs column.  scanpy is
not a development requirement: when it is missing, this script installs the
pinned versions of bench/requirements.txt into the running interpreter (pass
--no-install to skip it instead).

Before timing, every dot's mean and fraction of a small AnnData (written in
Zarr formats 2 and 3) are checked against scanpy's dot plot data: the script
fails when one differs.  bench/run.py runs the same check.
"""

import argparse
import asyncio
import importlib
import importlib.util
import io
import pathlib
import subprocess
import sys
import tempfile
import time

import numpy as np

from points import timed

ROOT = pathlib.Path(__file__).resolve().parent.parent
WIDTH, HEIGHT = 1000, 600
MARGINS = dict(margin_left=80, margin_right=200, margin_top=20, margin_bottom=80)
GROUPBY = "cell_type"


def ensure_scanpy(install):
    if importlib.util.find_spec("scanpy") is not None:
        return True
    if not install:
        print("skipping scanpy: not installed (see bench/requirements.txt)")
        return False
    print("installing bench/requirements.txt for scanpy ...", flush=True)
    subprocess.run([sys.executable, "-m", "pip", "install", "-q", "--disable-pip-version-check",
                    "-r", str(ROOT / "bench" / "requirements.txt")], check=True)
    importlib.invalidate_caches()
    return True


def write_adata(path, n_cells, n_genes, seed=0):
    """A CSR float32 matrix of about 10% non-zero entries, built in row
    blocks, with a categorical obs column of 10 categories."""
    import anndata
    import pandas as pd
    import scipy.sparse as sp

    rng = np.random.default_rng(seed)
    blocks = []
    for start in range(0, n_cells, 10_000):
        rows = min(10_000, n_cells - start)
        block = rng.random((rows, n_genes), dtype=np.float32)
        block = np.where(block < 0.1, block * 50.0, 0.0).astype(np.float32)
        blocks.append(sp.csr_matrix(block))
    x = sp.vstack(blocks, format="csr")
    categories = [f"type_{k}" for k in range(10)]
    obs = pd.DataFrame({GROUPBY: pd.Categorical.from_codes(rng.integers(0, 10, n_cells), categories)},
                       index=[f"cell_{i}" for i in range(n_cells)])
    var = pd.DataFrame(index=[f"gene_{j}" for j in range(n_genes)])
    anndata.AnnData(X=x, obs=obs, var=var).write_zarr(str(path))


def zelto_render(path, genes, fmt):
    import zelto_derad.zarr as host
    from zelto_derad._internal import render_py

    host.register_directory_store("bench_dotplot", path)
    params = dict(
        width=WIDTH, height=HEIGHT, format=fmt, plot_type="LayeredPlot",
        plot_params={"layers": [{"layer_type": "AdataZarrDotPlotLayer",
                                 "layer_params": {"var_names": genes, "groupby": GROUPBY}}]},
        stores={"bench_dotplot": {"store_type": "LocalStore", "store_params": {"path": str(path)}}},
        # Every run reads the store again, as scanpy reads it again.
        cache_enabled=False, **MARGINS)
    if fmt == "Vector":
        params.update(render_backend="Cpu", compute_backend="Cpu")

    async def once():
        return await render_py(**params)

    def run():
        out = asyncio.run(once())
        assert out[-1] == 0

    return run


def scanpy_render(path, genes, fmt):
    import anndata
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import scanpy as sc

    def run():
        adata = anndata.read_zarr(str(path))
        dot_plot = sc.pl.dotplot(adata, genes, groupby=GROUPBY, use_raw=False, return_fig=True, show=False,
                                 figsize=(WIDTH / 100, HEIGHT / 100))
        dot_plot.make_figure()
        buf = io.BytesIO()
        dot_plot.fig.savefig(buf, format="svg" if fmt == "Vector" else "png", dpi=100)
        plt.close(dot_plot.fig)
        assert buf.tell() > 0

    return run


# ---- every dot against scanpy --------------------------------------------------------------

# The check's AnnData: 60 cells x 6 genes, 40% zeros, every 7th cell of G1 at
# the cutoff; cells of three categories and cells of none (code -1).
CHECK_GENES = [f"G{j}" for j in range(6)]
CHECK_CATEGORIES = ["b", "a", "c"]
CHECK_CUTOFF = 0.5
# Picks at the dots' centres: a 160 x 160 plot area, 40 px from the left and
# 30 px from the bottom edge.
CHECK_FRAME = dict(width=300, height=200, margin_left=40, margin_right=100, margin_top=10, margin_bottom=30)


def check_adata():
    import anndata
    import pandas as pd
    import scipy.sparse as sp

    rng = np.random.default_rng(15)
    dense = rng.random((60, len(CHECK_GENES)), dtype=np.float32) * 3
    dense[rng.random(dense.shape) < 0.4] = 0.0
    dense[::7, 1] = CHECK_CUTOFF
    codes = rng.integers(-1, len(CHECK_CATEGORIES), 60)
    obs = pd.DataFrame({"bulk_labels": pd.Categorical.from_codes(codes, CHECK_CATEGORIES)},
                       index=[f"c{i}" for i in range(60)])
    return anndata.AnnData(X=sp.csr_matrix(dense), obs=obs, var=pd.DataFrame(index=CHECK_GENES))


def check_against_scanpy(tmp):
    """Picks every dot of the layer over the check's AnnData, written below
    `tmp` in Zarr formats 2 and 3, and compares its mean and fraction with
    scanpy's dot plot data; raises AssertionError at the first that differs.
    Returns the number of dots compared."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import scanpy as sc
    import zarr

    import zelto_derad.zarr as host
    from zelto_derad._internal import pick_py

    adata = check_adata()
    genes = ["G2", "G0", "G5"]
    scanpy_plot = sc.pl.dotplot(adata, genes, groupby="bulk_labels", use_raw=False, expression_cutoff=CHECK_CUTOFF,
                                return_fig=True, show=False)
    means, fractions = scanpy_plot.dot_color_df, scanpy_plot.dot_size_df
    plt.close("all")
    layer = {"layer_type": "AdataZarrDotPlotLayer", "layer_params": {
        "var_names": genes, "groupby": "bulk_labels", "categories": CHECK_CATEGORIES,
        "expression_cutoff": CHECK_CUTOFF}}
    compared = 0
    for zarr_format in (2, 3):
        name = f"bench_dotplot_check_v{zarr_format}"
        root = pathlib.Path(tmp) / f"{name}.zarr"
        with zarr.config.set({"default_zarr_format": zarr_format}):
            adata.write_zarr(str(root))
        host.register_directory_store(name, root)
        stores = {name: {"store_type": "LocalStore", "store_params": {"path": str(root)}}}
        layer["layer_params"]["store_name"] = name
        for gi, gene in enumerate(genes):
            for ci, category in enumerate(CHECK_CATEGORIES):
                x, y = 40 + (gi + 0.5) * 160 / len(genes), 30 + (ci + 0.5) * 160 / len(CHECK_CATEGORIES)

                async def pick():
                    return await pick_py(x, y, plot_type="LayeredPlot", plot_params={"layers": [layer]},
                                         stores=stores, render_backend="Cpu", compute_backend="Cpu",
                                         **CHECK_FRAME)

                [info] = [hit["info"] for hit in asyncio.run(pick())["layer_results"]]
                assert (info["var_name"], info["obs_value"]) == (gene, category), info
                for ours, theirs, what in ((info["mean_expression"], means.loc[category, gene], "mean"),
                                           (info["fraction_expressing"], fractions.loc[category, gene], "fraction")):
                    assert abs(float(ours) - float(theirs)) <= 1e-6 * abs(float(theirs)), \
                        f"zarr {zarr_format}, {gene} in {category}: {what} {ours}, scanpy {theirs}"
                compared += 1
    return compared


def report_check_against_scanpy():
    with tempfile.TemporaryDirectory() as tmp:
        n = check_against_scanpy(tmp)
    print(f"scanpy agrees: mean and fraction of all {n} dots (Zarr formats 2 and 3)", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cells", type=int, default=100_000)
    parser.add_argument("--genes", type=int, default=2_000)
    parser.add_argument("--plot-genes", type=int, default=50)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--only", choices=["zelto", "scanpy"], action="append")
    parser.add_argument("--no-install", action="store_true")
    args = parser.parse_args()

    names = args.only or ["zelto", "scanpy"]
    if "scanpy" in names and not ensure_scanpy(not args.no_install):
        names = [n for n in names if n != "scanpy"]

    if "scanpy" in names:
        report_check_against_scanpy()

    with tempfile.TemporaryDirectory() as tmp:
        path = pathlib.Path(tmp) / "bench.zarr"
        t0 = time.perf_counter()
        write_adata(path, args.cells, args.genes)
        print(f"wrote {args.cells} cells x {args.genes} genes (CSR float32) in {time.perf_counter() - t0:.1f} s")
        step = max(1, args.genes // args.plot_genes)
        genes = [f"gene_{j}" for j in range(0, args.genes, step)][: args.plot_genes]
        contenders = {"zelto": zelto_render, "scanpy": scanpy_render}

        print(f"{len(genes)} genes by a 10-category obs column, {WIDTH} x {HEIGHT}")
        print(f"{'output':>8}  " + "  ".join(f"{n:>12}" for n in names) + "  (median seconds)")
        for fmt, label in (("Vector", "SVG"), ("Raster", "raster")):
            medians = {name: timed(contenders[name](path, genes, fmt), args.runs) for name in names}
            line = f"{label:>8}  " + "  ".join(f"{medians[name]:>12.4f}" for name in names)
            if "zelto" in medians and "scanpy" in medians:
                line += f"   scanpy/zelto {medians['scanpy'] / medians['zelto']:.2f}"
            print(line, flush=True)


if __name__ == "__main__":
    main()
