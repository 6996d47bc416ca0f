"""Writes the AnnData fixture stores of the C++ AnnData reader tests with anndata.

Usage: anndata_fixtures.py OUT_DIR

OUT_DIR/v2 and OUT_DIR/v3 hold one AnnData store each (Zarr format 2 and 3),
with the same content: X (CSR, float32, int32 indices) and the layers "csc"
(CSC, float64), "csr64" (CSR, int32 values, int64 indices and offsets),
"csc64" (CSC, float32, int64 indices), "dense" (float32) and "dense64"
(float64), small chunks so that reads cross chunk boundaries; var with a
string index, a nullable string column with a missing value and a plain
string column; obs with a categorical column holding a missing value.
OUT_DIR/expected.json holds what anndata reads back: every column of every
matrix as float32 values, the var names and the obs categories and codes.
"""

import json
import os
import sys
import warnings

import anndata as ad
import numpy as np
import pandas as pd
import scipy.sparse as sp
import zarr

warnings.filterwarnings("ignore")
out = sys.argv[1]

N_OBS, N_VAR = 23, 9
rng = np.random.default_rng(7)
dense = rng.random((N_OBS, N_VAR)) * 100
dense[rng.random((N_OBS, N_VAR)) < 0.6] = 0
dense[:, 4] = 0  # a gene that no cell expresses
dense[3, :] = 0  # a cell without entries
dense[5, 2] = 16777217  # no exact float32
csr = sp.csr_matrix(dense.astype(np.float32))
csr.indices = csr.indices.astype(np.int32)
csr.indptr = csr.indptr.astype(np.int32)

csr64 = sp.csr_matrix(np.rint(dense).astype(np.int32))
csr64.indices = csr64.indices.astype(np.int64)
csr64.indptr = csr64.indptr.astype(np.int64)
csc64 = sp.csc_matrix(dense.astype(np.float32))
csc64.indices = csc64.indices.astype(np.int64)
csc64.indptr = csc64.indptr.astype(np.int64)

layers = {
    "csc": sp.csc_matrix(dense),
    "csr64": csr64,
    "csc64": csc64,
    "dense": dense.astype(np.float32),
    "dense64": dense,
}
obs = pd.DataFrame(
    {"cell_type": pd.Categorical(["b", "a", None, "c"] * 5 + ["a", "b", "c"], categories=["a", "b", "c"])},
    index=[f"cell{i}" for i in range(N_OBS)],
)
symbols = [f"SYM{i}" for i in range(N_VAR)]
symbols[2] = None
var = pd.DataFrame({"symbol": pd.array(symbols, dtype="string")}, index=[f"gene{i}" for i in range(N_VAR)])

# Older anndata releases (the one pinned for Python 3.11) write nullable
# strings only when asked to.
if hasattr(ad.settings, "allow_write_nullable_strings"):
    ad.settings.allow_write_nullable_strings = True
adata = ad.AnnData(X=csr, obs=obs, var=var)
CHUNKS = {"chunks": (5,)}
for fmt in (2, 3):
    g = zarr.open_group(os.path.join(out, f"v{fmt}"), mode="w", zarr_format=fmt)
    ad.io.write_elem(g, "/", adata)
    del g["X"]
    ad.io.write_elem(g, "X", csr, dataset_kwargs=CHUNKS)
    for name, m in layers.items():
        kwargs = {"chunks": (4, 3)} if name.startswith("dense") else CHUNKS
        ad.io.write_elem(g["layers"], name, m, dataset_kwargs=kwargs)
    ad.io.write_elem(g["var"], "plain", np.array([f"p{i}" for i in range(N_VAR)], dtype=object))

back = ad.read_zarr(os.path.join(out, "v3"))
assert back.var["symbol"].isna().sum() == 1


def columns(m):
    m = m.toarray() if sp.issparse(m) else np.asarray(m)
    return [m[:, j].astype(np.float32).tolist() for j in range(m.shape[1])]


def stored_strings(path):
    return [str(s) for s in zarr.open_array(os.path.join(out, "v3", path), mode="r")[:]]


expected = {
    "n_obs": N_OBS,
    "n_var": N_VAR,
    "matrices": {"/X": columns(back.X), **{f"/layers/{k}": columns(back.layers[k]) for k in layers}},
    "var_index": [str(s) for s in back.var_names],
    "var_symbol": stored_strings("var/symbol/values"),
    "var_plain": [f"p{i}" for i in range(N_VAR)],
    "categories": [str(c) for c in back.obs["cell_type"].cat.categories],
    "codes": back.obs["cell_type"].cat.codes.astype(int).tolist(),
    "codes_dtype": str(zarr.open_array(os.path.join(out, "v3", "obs/cell_type/codes"), mode="r").dtype),
}
with open(os.path.join(out, "expected.json"), "w") as f:
    json.dump(expected, f)
