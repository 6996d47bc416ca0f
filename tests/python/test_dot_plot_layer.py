"""The AnnData dot plot layer through the module's entry functions, on AnnData
written with anndata (Zarr formats 2 and 3): every dot's mean and fraction
against numpy (bench/dotplot.py checks them against scanpy, where the
benchmarks install it), missing genes and categories, the drawn labels, time
limits, failures and the memo."""

import asyncio
import contextlib
import inspect
import itertools
import json
import os
import pathlib
import re
import subprocess
import sys

import numpy as np
import pytest
import zarr

import zelto_derad.zarr as host
from zelto_derad._internal import render_py
from conftest import HANG_BOUND, COUNTED_READS, CountingStore, WorkFailed, pick, plot, run, svg_with_status

anndata = pytest.importorskip("anndata")
pd = pytest.importorskip("pandas")
sparse = pytest.importorskip("scipy.sparse")

# The plot area is 160 x 160 pixels; the legends lie in the right margin.
WIDTH, HEIGHT = 300, 200
MARGINS = dict(margin_left=40, margin_right=100, margin_top=10, margin_bottom=30)
FRAME = dict(width=WIDTH, height=HEIGHT, **MARGINS)
LEFT, BOTTOM, PLOT = 40, 30, 160
N_CELLS = 60
GENES = [f"G{j}" for j in range(6)]
SYMBOLS = [f"sym{j}" for j in range(6)]
# "d" has no cells; code -1 marks cells without a category.
CATEGORIES = ["b", "a", "c", "d"]
_names = itertools.count()


def dot_plot(**params):
    return {"layer_type": "AdataZarrDotPlotLayer", "layer_params": params}


def make_adata():
    rng = np.random.default_rng(15)
    dense = rng.random((N_CELLS, len(GENES)), dtype=np.float32) * 3
    dense[rng.random(dense.shape) < 0.4] = 0.0
    dense[::7, 1] = 0.5  # equal to the cutoff of the tests
    codes = rng.integers(-1, 3, N_CELLS)
    obs = pd.DataFrame({"bulk_labels": pd.Categorical.from_codes(codes, CATEGORIES)},
                       index=[f"c{i}" for i in range(N_CELLS)])
    var = pd.DataFrame({"symbol": SYMBOLS}, index=GENES)
    adata = anndata.AnnData(X=sparse.csr_matrix(dense), obs=obs, var=var)
    adata.layers["csc"] = sparse.csc_matrix(dense)
    adata.layers["dense"] = dense
    return adata, dense, codes


ADATA, DENSE, CODES = make_adata()


def write_zarr(adata, root, zarr_format, **kw):
    """Writes `adata` in `zarr_format` (format 3 sharded) with every release of
    anndata: those before 0.14 take the format from a setting of their own."""
    with contextlib.ExitStack() as stack:
        stack.enter_context(zarr.config.set({"default_zarr_format": zarr_format}))
        if hasattr(anndata.settings, "zarr_write_format"):
            stack.enter_context(anndata.settings.override(zarr_write_format=zarr_format, auto_shard_zarr_v3=True))
        adata.write_zarr(str(root), **kw)


def write_store(tmp_path, adata, zarr_format):
    name = f"dot_plot_{next(_names)}"
    root = tmp_path / name
    write_zarr(adata, root, zarr_format)
    host.register_directory_store(name, root)
    return name, {name: {"store_type": "LocalStore", "store_params": {"path": str(root)}}}


@pytest.fixture(scope="module", params=[2, 3])
def store(request, tmp_path_factory):
    return write_store(tmp_path_factory.mktemp("adata"), ADATA, request.param)


def expected(gene, category, cutoff):
    """Mean and fraction of one dot as f32, the mean taken in f64."""
    cells = np.flatnonzero(CODES == CATEGORIES.index(category)) if category in CATEGORIES else np.array([], int)
    values = DENSE[cells, GENES.index(gene)]
    if len(cells) == 0:
        return np.float32(0), np.float32(0)
    n = np.float32(len(cells))
    return np.float32(np.mean(values, dtype=np.float64)), np.float32(np.count_nonzero(values > np.float32(cutoff))) / n


def dot_centre(k, n, length=PLOT):
    return (k + 0.5) * length / n


# ---- every dot against numpy ----------------------------------------------------------

@pytest.mark.parametrize("layer, extra", [
    ("X", {}),
    ("csc", {"expression_cutoff": 0.5, "swap_axes": True}),
    ("dense", {"expression_cutoff": 0.5, "gene_symbols": "symbol", "categories": ["c", "a", "d", "zz"]}),
])
def test_every_dot_equals_numpy(store, layer, extra):
    name, stores = store
    symbols = "gene_symbols" in extra
    genes = ["G4", "G1", "G0"]
    requested = [SYMBOLS[GENES.index(g)] for g in genes] if symbols else genes
    shown = extra.get("categories", CATEGORIES)
    params = dict(layer_id="dp", var_names=requested, layer=layer, **extra)
    cutoff = extra.get("expression_cutoff", 0.0)
    for gi, gene in enumerate(genes):
        for ci, category in enumerate(shown):
            g, c = dot_centre(gi, len(genes)), dot_centre(ci, len(shown))
            x, y = (c, g) if extra.get("swap_axes") else (g, c)
            [(layer_id, info)] = pick(LEFT + x, BOTTOM + y, dot_plot(**params), stores=stores, **FRAME)
            assert layer_id == "dp_point_sublayer"
            assert set(info) == {"var_name", "obs_value", "mean_expression", "fraction_expressing"}
            assert (info["var_name"], info["obs_value"]) == (requested[gi], category)
            mean, fraction = expected(gene, category, cutoff)
            assert np.float32(info["mean_expression"]) == mean, (gene, category)
            assert np.float32(info["fraction_expressing"]) == fraction, (gene, category)
            if category in ("d", "zz"):
                assert info["mean_expression"] == info["fraction_expressing"] == "0"


# Means as pandas takes them (exactly, in f64), then the nearest f32: values
# near the f32 limit, and many cells of one magnitude beside small values.
@pytest.mark.parametrize("values", [
    np.array([3e38, 3e38, 1, 2], np.float32),
    np.array([3e38, -3e38, 1, -1], np.float32),
    (1e8 + np.random.default_rng(5).integers(0, 64, 10_000)).astype(np.float32),
], ids=["near the f32 limit", "cancelling near the limit", "10000 cells near 1e8"])
def test_means_are_taken_in_f64(tmp_path, values):
    codes = np.arange(len(values)) % 2
    obs = pd.DataFrame({"g": pd.Categorical.from_codes(codes, ["a", "b"])},
                       index=[f"c{i}" for i in range(len(values))])
    adata = anndata.AnnData(X=values.reshape(-1, 1), obs=obs, var=pd.DataFrame(index=["G"]))
    name, stores = write_store(tmp_path, adata, 3)
    truth = adata.to_df().groupby(obs["g"], observed=False)["G"].apply(lambda v: v.astype(np.float64).mean())
    for ci, category in enumerate(["a", "b"]):
        [(_, info)] = pick(LEFT + dot_centre(0, 1), BOTTOM + dot_centre(ci, 2),
                           dot_plot(layer_id="dp", var_names=["G"], groupby="g"), stores=stores, **FRAME)
        assert info["obs_value"] == category
        assert np.float32(info["mean_expression"]) == np.float32(truth[category]), category
        assert np.isfinite(np.float32(info["mean_expression"]))


# ---- cells stored twice -------------------------------------------------------------

def non_canonical(entries, n_rows, n_cols, kind):
    """A CSR or CSC matrix of float32 holding the entries (row, column,
    value) in the given order within each row (CSR) or column (CSC), a cell
    given twice stored twice, as anndata writes such a matrix."""
    major = 0 if kind == "csr" else 1
    ordered = sorted(entries, key=lambda e: e[major])
    majors = np.array([e[major] for e in ordered], dtype=np.int64)
    minors = np.array([e[1 - major] for e in ordered], dtype=np.int32)
    values = np.array([e[2] for e in ordered], dtype=np.float32)
    indptr = np.concatenate([[0], np.cumsum(np.bincount(majors, minlength=(n_rows, n_cols)[major]))])
    make = sparse.csr_matrix if kind == "csr" else sparse.csc_matrix
    m = make((values, minors, indptr.astype(np.int32)), shape=(n_rows, n_cols))
    assert not m.has_canonical_format
    return m


def cells_stored_twice():
    rng = np.random.default_rng(3)
    cells = [(int(r), int(c)) for r, c in zip(rng.integers(0, 12, 40), rng.integers(0, 4, 40))]
    entries = [(r, c, float(v)) for (r, c), v in zip(cells, np.round(rng.random(40) * 3 - 0.5, 2))]
    # Cells whose two entries cancel out, in either order: they hold 0 and do not express.
    entries += [(r, 3, v) for r in range(0, 12, 3) for v in (2.5, -2.5)[:: 1 if r % 2 else -1]]
    return entries, rng.integers(-1, 3, 12)


MANY_TWICE, MANY_CODES = cells_stored_twice()


# (entries, number of rows and of genes, obs codes of the categories "a", "b", "c")
@pytest.mark.parametrize("entries, n_rows, n_genes, codes", [
    ([(0, 0, 1.0), (0, 0, 3.0), (1, 0, 2.0)], 2, 1, [0, 0]),
    (MANY_TWICE, 12, 4, MANY_CODES),
], ids=["one cell twice", "many cells twice"])
@pytest.mark.parametrize("kind", ["csr", "csc"])
def test_entries_stored_twice_for_a_cell_add_up_as_anndata_reads_them(tmp_path, kind, entries, n_rows, n_genes,
                                                                      codes):
    genes = [f"G{j}" for j in range(n_genes)]
    categories = ["a", "b", "c"]
    obs = pd.DataFrame({"bulk_labels": pd.Categorical.from_codes(codes, categories)},
                       index=[f"c{i}" for i in range(n_rows)])
    adata = anndata.AnnData(X=non_canonical(entries, n_rows, n_genes, kind), obs=obs,
                            var=pd.DataFrame(index=genes))
    name, stores = write_store(tmp_path, adata, 3)
    # What anndata reads back: the stored entries, a cell's entries added up.
    values = anndata.read_zarr(stores[name]["store_params"]["path"]).X.toarray()
    params = dict(layer_id="dp", var_names=genes)
    for gi, gene in enumerate(genes):
        for ci, category in enumerate(categories):
            [(_, info)] = pick(LEFT + dot_centre(gi, n_genes), BOTTOM + dot_centre(ci, 3), dot_plot(**params),
                               stores=stores, **FRAME)
            assert (info["var_name"], info["obs_value"]) == (gene, category)
            cell_values = values[np.asarray(codes) == ci, gi]
            n = np.float32(max(len(cell_values), 1))
            mean = np.float32(np.mean(cell_values, dtype=np.float64)) if len(cell_values) else np.float32(0)
            assert np.float32(info["mean_expression"]) == mean, (gene, category)
            assert np.float32(info["fraction_expressing"]) == np.float32(np.count_nonzero(cell_values > 0)) / n, \
                (gene, category)


# ---- what is drawn and logged -----------------------------------------------------------

LOG_SCRIPT = r"""
import asyncio, json, logging, sys
records = []
class Collect(logging.Handler):
    def emit(self, record):
        records.append([record.levelname, record.getMessage()])
logger = logging.getLogger("zelto_core.bindings.python")
logger.addHandler(Collect())
logger.setLevel(logging.INFO)
import zelto_derad.zarr as host
from zelto_derad._internal import render_py

name, root = sys.argv[1], sys.argv[2]
host.register_directory_store(name, root)
layer = {"layer_type": "AdataZarrDotPlotLayer",
         "layer_params": {"var_names": ["G3", "NOPE", "G5"], "categories": ["a", "zz", "c"]}}
async def go():
    return await render_py(width=300, height=200, plot_type="LayeredPlot", plot_params={"layers": [layer]},
                           format="Vector", render_backend="Cpu", compute_backend="Cpu", margin_right=100,
                           stores={name: {"store_type": "LocalStore", "store_params": {"path": root}}})
out = asyncio.run(go())
print(json.dumps({"status": out[-1], "svg": out[:-1].decode(), "records": records}))
"""


def test_svg_labels_and_info_records_for_missing_genes_and_categories(store):
    # In a process of its own: only this call's records are collected.
    name, stores = store
    out = subprocess.run([sys.executable, "-c", LOG_SCRIPT, name, stores[name]["store_params"]["path"]],
                         capture_output=True, text=True, timeout=HANG_BOUND)
    assert out.returncode == 0, out.stderr
    result = json.loads(out.stdout)
    assert result["status"] == 0
    for label in ("G3", "NOPE", "G5", "a", "zz", "c", "Mean expression", "Fraction expressing"):
        assert f">{label}<" in result["svg"], label
    # A gene not found is a warning: its band stays empty, as for a gene that
    # no cell expresses.
    assert result["records"] == [["WARNING", 'dotplot_data: gene "NOPE" not found in var names; skipping'],
                                 ["INFO", 'dotplot_data: obs category "zz" not found; skipping']]


@pytest.mark.parametrize("height, right, swap_axes", [(400, 100, False), (300, 130, True)])
def test_legends_lie_where_the_reference_puts_them(store, height, right, swap_axes):
    # The reference gives the room the legends need from these positions: the
    # colour ramp ends 11 px before the right edge (its end label, centred on
    # it, then stays inside), and the size legend's lowest step lies 7M + 126
    # px below the plot area's top, M being the largest dot radius.
    name, stores = store
    frame = dict(FRAME, height=height, margin_right=right)
    text, status = svg_with_status(dot_plot(var_names=["G0", "G1"], swap_axes=swap_axes), stores=stores, **frame)
    assert status == 0
    (ramp,) = re.findall(r'<g transform="translate\(([^,]*),([^)]*)\) scale\(([^,]*),14\)"', text)
    assert float(ramp[0]) == WIDTH - right + 5 and float(ramp[0]) + 256 * float(ramp[2]) == WIDTH - 11
    plot_w, plot_h = WIDTH - LEFT - right, height - MARGINS["margin_top"] - BOTTOM
    genes, categories = (plot_h, plot_w) if swap_axes else (plot_w, plot_h)
    m = max(0.45 * min(genes / 2, categories / len(CATEGORIES)), 1.0)
    steps = [tuple(float(v) for v in c) for c in re.findall(
        r'<circle cx="([^"]*)" cy="([^"]*)" fill="rgb\(120, 120, 120\)" opacity="1" r="([^"]*)"/>', text)]
    assert len(steps) == 4
    assert max(cy for _, cy, _ in steps) == pytest.approx(MARGINS["margin_top"] + 126 + 7 * m, abs=1e-3)
    assert max(r for *_, r in steps) == pytest.approx(m, abs=1e-3)


def test_raster_draws_dots_and_legends(store):
    name, stores = store
    out = run(render_py, **plot(dot_plot(var_names=["G0", "G1"]), stores=stores, width=64, height=48,
                                margin_left=8, margin_right=24, margin_top=4, margin_bottom=8))
    assert len(out) == 64 * 48 * 4 + 1 and out[-1] == 0
    pixels = np.frombuffer(out[:-1], np.uint8).reshape(48, 64, 4)
    assert pixels[:, :40, 3].any() and pixels[:, 40:, 3].any()


# ---- time limits ------------------------------------------------------------------------

def _slow_keys(monkeypatch, prefix, *fns, metadata=True):
    """Reads through `fns` (whole reads by default) of keys beginning with
    `prefix` (their metadata documents too, unless `metadata` is false)
    answer after 30 s."""
    for fn in fns or ["zarr_get"]:
        original = getattr(host, fn)

        async def slow(store_name, key, *args, original=original):
            if key.startswith(prefix) and (metadata or not is_metadata(key)):
                await asyncio.sleep(30)
            return await original(store_name, key, *args)

        monkeypatch.setattr(host, fn, slow)


# Every read of a store: whole values, and byte ranges (the chunks of a shard).
READS = ("zarr_get", "zarr_get_range_from_offset", "zarr_get_range_from_end")


@pytest.mark.parametrize("prefix, metadata, labels, absent", [
    # Var names not in time: the gene axis alone, no category and no dot.
    ("var/", True, ["G0", "G1"], ["b", "a"]),
    # The matrix's metadata not in time: the var names and the obs column
    # are not read before their lengths are compared with the matrix's.
    ("X/", True, ["G0", "G1"], ["b", "a"]),
    # Gene columns not in time: both axes, no dot.
    ("X/", False, ["G0", "G1", "b", "a"], []),
])
def test_data_beyond_the_time_limit_makes_the_render_incomplete(store, monkeypatch, prefix, metadata, labels, absent):
    name, stores = store
    _slow_keys(monkeypatch, prefix, *READS, metadata=metadata)
    text, status = svg_with_status(dot_plot(layer_id="t", var_names=["G0", "G1"]), stores=stores, timeout=1000,
                                   cache_enabled=False, **FRAME)
    assert status == 1
    for label in labels:
        assert f">{label}<" in text
    for label in absent:
        assert f">{label}<" not in text
    assert "Mean expression" in text and "Fraction expressing" in text


def test_a_gene_beyond_the_time_limit_leaves_the_others_drawn(tmp_path, monkeypatch):
    # A dense matrix with one chunk per gene (inside one shard): only G1's chunk is slow.
    adata = anndata.AnnData(X=DENSE, obs=ADATA.obs, var=ADATA.var)
    name = f"dot_plot_{next(_names)}"
    root = tmp_path / name
    write_zarr(adata, root, 3, chunks=(N_CELLS, 1))
    host.register_directory_store(name, root)
    stores = {name: {"store_type": "LocalStore", "store_params": {"path": str(root)}}}
    _slow_keys(monkeypatch, "X/c/0/1", "zarr_get_range_from_offset")
    layer = dot_plot(var_names=["G0", "G1", "G2"], categories=["a"])
    kw = dict(stores=stores, timeout=1000, cache_enabled=False)
    text, status = svg_with_status(layer, **kw, **FRAME)
    assert status == 1 and ">G1<" in text
    assert text.count("<circle") == 2 + 4  # G0 and G2, and the four of the size legend
    # G1 has no dot: the nearest one right of its band centre is G2's.
    assert pick(LEFT + dot_centre(1, 3) + 1, BOTTOM + 80, layer, **kw, **FRAME)[0][1]["var_name"] == "G2"


# ---- failures -----------------------------------------------------------------------------

@pytest.fixture(scope="module")
def broken(tmp_path_factory):
    """Format 3 AnnData whose obs codes outnumber the matrix rows."""
    name, stores = write_store(tmp_path_factory.mktemp("broken"), ADATA, 3)
    group = zarr.open_group(stores[name]["store_params"]["path"])
    codes = np.concatenate([CODES, [0]]).astype(np.int8)
    group.create_array("obs/bulk_labels/codes", data=codes, overwrite=True)
    return name, stores


@pytest.mark.parametrize("params, message", [
    ({"layer": "nope"}, 'Failed to open AnnData element at "/layers/nope"'),
    ({"groupby": "nope"}, 'AnnData obs column "nope" (the layer\'s `groupby`) not found: there is no "/obs/nope" in '
                          'the store'),
    ({"gene_symbols": "nope"}, 'Failed to open AnnData element at "/var/nope"'),
    ({}, 'AnnData obs column "bulk_labels" has 61 codes but the expression matrix at "/X" has 60 rows'),
    ({"cmap": "viridis"}, "unknown variant `viridis`"),
])
def test_failures_stop_the_call_with_a_clear_message(broken, params, message):
    name, stores = broken
    with pytest.raises(WorkFailed) as e:
        svg_with_status(dot_plot(var_names=["G0"], **params), stores=stores, cache_enabled=False, **FRAME)
    assert message in str(e.value)


def write_dataframe_indexed(group, key, frame):
    """Writes `frame` at `key` in the dataframe encoding version "0.3.0",
    which stores the columns under other names: anndata 0.14 writes it with
    compat="0.14"; for the releases before, which lack the option, the same
    layout is written here (the index then the columns as "column_<i>", each
    by anndata's element writer, and their names in "df:columns")."""
    if "compat" in inspect.signature(anndata.io.write_elem).parameters:
        anndata.io.write_elem(group, key, frame, compat="0.14")
        return
    columns = [(frame.index.name or "", frame.index.to_numpy()), *((c, s._values) for c, s in frame.items())]
    sub = group.create_group(key)
    for i, (_, values) in enumerate(columns):
        anndata.io.write_elem(sub, f"column_{i}", values)
    sub.attrs.update({"df:columns": [c for c, _ in columns], "df:shape": [len(frame), len(columns)], "df:index": 0,
                      "encoding-type": "dataframe", "encoding-version": "0.3.0"})


# Dataframes written in an encoding other than anndata's default.  A whole
# file so written fails at its var index or at its obs column, whichever comes
# first, each message naming the version found.
@pytest.mark.parametrize("zarr_format", [2, 3])
@pytest.mark.parametrize("frames, params, message", [
    (["obs"], {}, 'Cannot read AnnData obs column "bulk_labels": "/obs" is stored with encoding "dataframe" '
                  'version "0.3.0"; only the encoding anndata writes by default (dataframe version "0.2.0") is read'),
    (["var"], {"gene_symbols": "symbol"},
     'Cannot read AnnData var column "symbol": "/var" is stored with encoding "dataframe" version "0.3.0"; '
     'only the encoding anndata writes by default (dataframe version "0.2.0") is read'),
    (["obs", "var"], {}, '"0.3.0"'),
], ids=["obs", "var", "whole file"])
def test_a_dataframe_in_another_encoding_is_named_in_the_message(tmp_path, zarr_format, frames, params, message):
    name = f"dot_plot_{next(_names)}"
    group = zarr.open_group(tmp_path / name, mode="w", zarr_format=zarr_format)
    for key in ("X", "obs", "var"):
        (write_dataframe_indexed if key in frames else anndata.io.write_elem)(group, key, getattr(ADATA, key))
    host.register_directory_store(name, tmp_path / name)
    stores = {name: {"store_type": "LocalStore", "store_params": {"path": str(tmp_path / name)}}}
    with pytest.raises(WorkFailed) as e:
        svg_with_status(dot_plot(var_names=["G0"], **params), stores=stores, cache_enabled=False, **FRAME)
    assert message in str(e.value) and "/categories" not in str(e.value)


METADATA_NAMES = ("zarr.json", ".zarray", ".zattrs", ".zgroup")


def is_metadata(key):
    return key.rsplit("/", 1)[-1] in METADATA_NAMES


def claims_store(tmp_path, zarr_format, kind="dense", n_categories=3, claims=()):
    """A small AnnData of 6 cells and 6 genes (X dense, "csr" or "csc", obs
    column "g" with `n_categories` categories, whose number sets the codes'
    type) written by anndata, then each (key, shape) of `claims` written into
    the metadata: an array's shape, or with key "X.attrs" the sparse matrix's
    shape attribute.  Returns the counting store's name, the store and the
    stores argument."""
    obs = pd.DataFrame({"g": pd.Categorical.from_codes(np.arange(6) % n_categories,
                                                       [f"k{i}" for i in range(n_categories)])},
                       index=[f"c{i}" for i in range(6)])
    x = np.ones((6, 6), np.float32)
    x = {"dense": x, "csr": sparse.csr_matrix(x), "csc": sparse.csc_matrix(x)}[kind]
    adata = anndata.AnnData(X=x, obs=obs, var=pd.DataFrame(index=[f"G{j}" for j in range(6)]))
    name = f"dot_plot_{next(_names)}"
    root = tmp_path / name
    write_zarr(adata, root, zarr_format)
    meta_name = "zarr.json" if zarr_format == 3 else ".zarray"
    for key, shape in claims:
        if key == "X.attrs":
            zarr.open_group(str(root))["X"].attrs["shape"] = shape
            continue
        # Older anndata writes strings as a nullable string array: a group of
        # `values` and `mask`, which claim the length together.
        node = root / key
        arrays = [node] if (node / meta_name).exists() and "shape" in json.loads((node / meta_name).read_text()) \
            else [node / part for part in ("values", "mask") if (node / part / meta_name).exists()]
        for array in arrays:
            meta = json.loads((array / meta_name).read_text())
            assert meta["shape"] != shape
            (array / meta_name).write_text(json.dumps({**meta, "shape": shape}))
    return name, root, {name: {"store_type": "LocalStore", "store_params": {"path": str(root)}}}


def names_path(root, key):
    """The array that holds the strings of `key` as the engine names it."""
    return f"/{key}/values" if (root / key / "values").exists() else f"/{key}"


# Metadata that claim other lengths than those the format ties them to (far
# more than is stored, or fewer): each fails from the metadata, in either
# format, with a message naming both sides, before any of the arrays is read
# (reading a claim first took minutes and gigabytes, or drew wrong dots).
@pytest.mark.parametrize("zarr_format", [2, 3])
@pytest.mark.parametrize("kind, n_categories, claims, message", [
    ("dense", 3, [("X", [6, 4_000_000])],
     'AnnData var names "{var/_index}" hold 6 names but the expression matrix at "/X" has 4000000 columns'),
    ("dense", 3, [("X", [6, 5])],
     'AnnData var names "{var/_index}" hold 6 names but the expression matrix at "/X" has 5 columns'),
    ("csc", 3, [("var/_index", [5])],
     'AnnData var names "{var/_index}" hold 5 names but the expression matrix at "/X" has 6 columns'),
    ("csr", 3, [("var/_index", [5])],
     'AnnData var names "{var/_index}" hold 5 names but the expression matrix at "/X" has 6 columns'),
    ("dense", 3, [("var/_index", [4_000_000])],
     'AnnData var names "{var/_index}" hold 4000000 names but the expression matrix at "/X" has 6 columns'),
    ("csr", 3, [("X.attrs", [6, 4_000_000])],
     'AnnData var names "{var/_index}" hold 6 names but the expression matrix at "/X" has 4000000 columns'),
    ("dense", 3, [("X", [4_000_000, 6])],
     'AnnData obs column "g" has 6 codes but the expression matrix at "/X" has 4000000 rows'),
    ("csr", 3, [("X.attrs", [2_000_000, 6])],
     'AnnData obs column "g" has 6 codes but the expression matrix at "/X" has 2000000 rows'),
    ("dense", 3, [("obs/g/codes", [2_000_000])],
     'AnnData obs column "g" has 2000000 codes but the expression matrix at "/X" has 6 rows'),
    *[("dense", 3, [("obs/g/categories", [n])],
       f'AnnData obs column "g" has {n} categories in "{{obs/g/categories}}", but its codes "/obs/g/codes" can name '
       f'at most 128') for n in (200, 256, 257, 3_000_000)],
    ("dense", 200, [("obs/g/categories", [40_000])],
     'AnnData obs column "g" has 40000 categories in "{obs/g/categories}", but its codes "/obs/g/codes" can name at '
     'most 32768'),
    ("dense", 40_000, [("obs/g/categories", [3_000_000_000])],
     'AnnData obs column "g" has 3000000000 categories in "{obs/g/categories}", but its codes "/obs/g/codes" can '
     'name at most 2147483648'),
])
def test_metadata_claims_beside_what_they_are_tied_to_fail_before_reading(tmp_path, zarr_format, kind, n_categories,
                                                                          claims, message):
    name, root, stores = claims_store(tmp_path, zarr_format, kind, n_categories, claims)
    message = message.format(**{k: names_path(root, k) for k in ("var/_index", "obs/g/categories")})
    store = host.register_store(name, CountingStore(root))
    with pytest.raises(WorkFailed) as e:
        svg_with_status(dot_plot(var_names=["G0"], groupby="g"), stores=stores, cache_enabled=False, **FRAME)
    assert str(e.value).endswith(message)
    # Nothing but metadata was read, each document once.
    assert [k for k in store.keys if not is_metadata(k)] == []
    assert len(store.keys) == len(set(store.keys))
    assert store.bytes < 100_000


def layered_store(tmp_path, zarr_format):
    """The AnnData of these tests with two more layers written by anndata's
    element writer, beside var names they contradict: "wide" of 7 columns and
    "narrow" of 5.  Returns the store's root and stores argument and the
    counting store registered under its name."""
    name, stores = write_store(tmp_path, ADATA, zarr_format)
    root = pathlib.Path(stores[name]["store_params"]["path"])
    group = zarr.open_group(str(root), use_consolidated=False)
    for layer, n_columns in (("wide", len(GENES) + 1), ("narrow", len(GENES) - 1)):
        anndata.io.write_elem(group["layers"], layer, np.ones((N_CELLS, n_columns), np.float32))
    return root, stores, host.register_store(name, CountingStore(root))


# The var names, obs codes and categories that the memo holds from calls on
# other matrices are compared with the layer drawn: it fails as it fails
# alone, from the metadata, without reading an array, and the matrices drawn
# before still draw from the memo.
@pytest.mark.parametrize("zarr_format", [2, 3])
@pytest.mark.parametrize("before, layer", [
    ([], "wide"), (["X"], "wide"), (["dense"], "wide"), (["X", "csc"], "wide"), (["X"], "narrow"),
    (["csc"], "narrow"),
])
def test_a_layer_beside_other_var_names_fails_after_calls_on_other_matrices(tmp_path, zarr_format, before, layer):
    root, stores, store = layered_store(tmp_path, zarr_format)
    kw = dict(stores=stores, cache_enabled=True, **FRAME)
    drawn = [svg_with_status(dot_plot(var_names=GENES, layer=matrix), **kw) for matrix in before]
    assert all(status == 0 for _, status in drawn)
    store.keys.clear()
    with pytest.raises(WorkFailed) as e:
        svg_with_status(dot_plot(var_names=GENES, layer=layer), **kw)
    columns = len(GENES) + (1 if layer == "wide" else -1)
    assert str(e.value).endswith(f'AnnData var names "{names_path(root, "var/_index")}" hold {len(GENES)} names but '
                                 f'the expression matrix at "/layers/{layer}" has {columns} columns')
    assert [k for k in store.keys if not is_metadata(k)] == []
    store.keys.clear()
    assert [svg_with_status(dot_plot(var_names=GENES, layer=matrix), **kw) for matrix in before] == drawn
    assert store.keys == []


# Category names stored twice, which anndata refuses: written so, or claimed
# by metadata beyond the chunks stored (the missing chunks read as empty
# names), beside int64 codes that could name them all.  The call fails
# naming the categories and the codes, having read the first chunks of the
# categories only.
@pytest.mark.parametrize("zarr_format", [2, 3])
@pytest.mark.parametrize("names, claim, twice", [
    (["k0", "k1", "k0"], None, '"k0" at 0 and at 2'),
    (None, 3_000_000, '"" at 3 and at 4'),
    (None, 3_000_000_000, '"" at 3 and at 4'),
], ids=["written twice", "3e6 claimed", "3e9 claimed"])
def test_categories_stored_twice_are_refused_from_their_first_chunks(tmp_path, zarr_format, names, claim, twice):
    claims = [("obs/g/categories", [claim])] if claim else []
    name, root, stores = claims_store(tmp_path, zarr_format, claims=claims)
    group = zarr.open_group(str(root), use_consolidated=False)
    codes = np.asarray(group["obs/g/codes"][...])
    group.create_array("obs/g/codes", data=codes.astype(np.int64), overwrite=True)
    if names:
        del group["obs/g/categories"]
        anndata.io.write_elem(group["obs/g"], "categories", np.array(names, dtype=object))
    categories = names_path(root, "obs/g/categories")
    store = host.register_store(name, CountingStore(root))
    with pytest.raises(WorkFailed) as e:
        svg_with_status(dot_plot(var_names=["G0"], groupby="g"), stores=stores, cache_enabled=False, **FRAME)
    assert str(e.value).endswith(f'AnnData obs column "g" holds category {twice} of "{categories}", but the '
                                 f'categories that its codes "/obs/g/codes" name must be unique')
    chunks = {k for k in store.keys if k.startswith(categories[1:] + "/") and not is_metadata(k)}
    assert len(chunks) <= 2, chunks
    assert len(store.keys) < 60 and store.bytes < 100_000


class HeldMatrixMetadataStore(CountingStore):
    """A counting store that holds its first answer of the dense matrix's
    metadata until another array's data is asked for (which the engine must
    not do before it has the matrix's metadata) or, that failing, for a
    while."""

    held = False

    async def get(self, key):
        if key.startswith("X/") and is_metadata(key) and not self.held:
            self.held = True
            for _ in range(100):
                if any(not is_metadata(k) for k in self.keys):
                    break
                await asyncio.sleep(0.01)
        return await super().get(key)


# The comparison races nothing: however slow the matrix's metadata and
# however fast the other arrays', no array it ties together is read before it
# has ended (a loaded machine once read 333,337 keys of a claimed matrix
# first).
@pytest.mark.parametrize("zarr_format", [2, 3])
@pytest.mark.parametrize("claims", [[], [("X", [2_000_000, 6])]])
def test_the_comparison_ends_before_any_array_it_ties_together_is_read(tmp_path, zarr_format, claims):
    name, root, stores = claims_store(tmp_path, zarr_format, claims=claims)
    store = host.register_store(name, HeldMatrixMetadataStore(root))
    layer = dot_plot(var_names=["G0"], groupby="g")
    if claims:
        with pytest.raises(WorkFailed) as e:
            svg_with_status(layer, stores=stores, cache_enabled=False, **FRAME)
        assert str(e.value).endswith('AnnData obs column "g" has 6 codes but the expression matrix at "/X" has '
                                     '2000000 rows')
    else:
        assert svg_with_status(layer, stores=stores, cache_enabled=False, **FRAME)[1] == 0
    matrix_metadata = [i for i, k in enumerate(store.keys) if k.startswith("X/") and is_metadata(k)]
    data = [i for i, k in enumerate(store.keys) if not is_metadata(k)]
    assert store.held and all(i > max(matrix_metadata) for i in data)
    assert (data == []) == bool(claims)


@pytest.mark.parametrize("rows, codes", [(N_CELLS + 1, N_CELLS + 1), (N_CELLS + 1, N_CELLS), (2**31, N_CELLS)])
def test_a_sparse_shape_beyond_the_offsets_stops_before_a_column_is_allocated(tmp_path, rows, codes):
    name, stores = write_store(tmp_path, ADATA, 3)
    group = zarr.open_group(stores[name]["store_params"]["path"])
    group["X"].attrs["shape"] = [rows, len(GENES)]
    rewrite("obs/bulk_labels/codes", lambda a: np.resize(a, codes))(group)
    with pytest.raises(WorkFailed) as e:
        svg_with_status(dot_plot(var_names=["G0", "G1", "G2"]), stores=stores, cache_enabled=False, **FRAME)
    # A shape that agrees with the obs codes fails when the offsets are read;
    # one that contradicts them fails from the metadata, before any is read.
    offsets = (f'Sparse matrix offsets "/X/indptr" hold {N_CELLS + 1} entries, but a csr_matrix of shape '
               f'[{rows}, {len(GENES)}] needs {rows + 1} (one per row plus one)')
    claims = f'AnnData obs column "bulk_labels" has {codes} codes but the expression matrix at "/X" has {rows} rows'
    assert (offsets if codes == rows else claims) in str(e.value)


NNZ = ADATA.X.nnz
CSC = ADATA.layers["csc"]


def relabel(path, kind):
    def mutate(group):
        group[path].attrs["encoding-type"] = kind
    return mutate


def rewrite(path, change):
    """Stores the array at `path` again, its values passed through `change`."""
    def mutate(group):
        group.create_array(path, data=change(np.asarray(group[path][...])), overwrite=True)
    return mutate


def both(*mutations):
    def mutate(group):
        for m in mutations:
            m(group)
    return mutate


def with_value(i, v):
    def change(a):
        a = a.copy()
        a[i] = v
        return a
    return change


# Obs codes that contradict the matrix or the categories, which anndata refuses
# to read (more codes than rows: test_failures_stop_the_call_with_a_clear_message).
@pytest.mark.parametrize("change, message", [
    (lambda a: a[:-2],
     f'AnnData obs column "bulk_labels" has {N_CELLS - 2} codes but the expression matrix at "/X" has {N_CELLS} rows'),
    (with_value(2, 7), 'AnnData obs column "bulk_labels" holds code 7 at cell 2, but has only 4 categories'),
    (with_value(2, len(CATEGORIES)), 'AnnData obs column "bulk_labels" holds code 4 at cell 2, but has only 4 categories'),
    # -1 is a cell without a category; pandas and anndata refuse any other negative code.
    (with_value(3, -2), 'AnnData obs column "bulk_labels" holds code -2 at cell 3, but a code is -1 (a cell without '
                        'a category) or the position of one of its 4 categories'),
    (with_value(0, -128), 'AnnData obs column "bulk_labels" holds code -128 at cell 0, but a code is -1'),
    (lambda a: a.astype(np.float32),
     'Unsupported dtype "float32" for the codes "/obs/bulk_labels/codes" of AnnData obs column "bulk_labels" '
     '(expected an integer type)'),
], ids=["fewer codes than rows", "code beyond the categories", "code one past the categories",
        "code -2", "code -128", "float codes"])
def test_obs_codes_that_contradict_the_data_stop_the_call(tmp_path, change, message):
    name, stores = write_store(tmp_path, ADATA, 3)
    rewrite("obs/bulk_labels/codes", change)(zarr.open_group(stores[name]["store_params"]["path"]))
    with pytest.raises(WorkFailed) as e:
        svg_with_status(dot_plot(var_names=["G0"]), stores=stores, cache_enabled=False, **FRAME)
    assert message in str(e.value)


# A sparse matrix whose arrays contradict its shape and encoding; every gene
# is requested, so that every column of the matrix is read.
@pytest.mark.parametrize("layer, mutate, message", [
    ("X", relabel("X", "csc_matrix"),
     f'Sparse matrix offsets "/X/indptr" hold {N_CELLS + 1} entries, but a csc_matrix of shape '
     f'[{N_CELLS}, {len(GENES)}] needs {len(GENES) + 1} (one per column plus one)'),
    ("csc", relabel("layers/csc", "csr_matrix"),
     f'Sparse matrix offsets "/layers/csc/indptr" hold {len(GENES) + 1} entries, but a csr_matrix of shape '
     f'[{N_CELLS}, {len(GENES)}] needs {N_CELLS + 1} (one per row plus one)'),
    ("X", rewrite("X/indptr", lambda a: a[:-1]),
     f'Sparse matrix offsets "/X/indptr" hold {N_CELLS} entries, but a csr_matrix of shape '
     f'[{N_CELLS}, {len(GENES)}] needs {N_CELLS + 1} (one per row plus one)'),
    ("X", rewrite("X/indptr", lambda a: np.append(a, a[-1])),
     f'Sparse matrix offsets "/X/indptr" hold {N_CELLS + 2} entries, but a csr_matrix of shape '
     f'[{N_CELLS}, {len(GENES)}] needs {N_CELLS + 1} (one per row plus one)'),
    ("csc", rewrite("layers/csc/indptr", lambda a: np.append(a, a[-1])),
     f'Sparse matrix offsets "/layers/csc/indptr" hold {len(GENES) + 2} entries, but a csc_matrix of shape '
     f'[{N_CELLS}, {len(GENES)}] needs {len(GENES) + 1} (one per column plus one)'),
    ("X", rewrite("X/data", lambda a: a[:-1]),
     f'Sparse matrix indices "/X/indices" hold {NNZ} entries, but its values "/X/data" hold {NNZ - 1}'),
    ("X", rewrite("X/indices", lambda a: np.append(a, 0)),
     f'Sparse matrix indices "/X/indices" hold {NNZ + 1} entries, but its values "/X/data" hold {NNZ}'),
    ("csc", rewrite("layers/csc/data", lambda a: a[:-1]),
     f'Sparse matrix indices "/layers/csc/indices" hold {NNZ} entries, but its values "/layers/csc/data" hold '
     f'{NNZ - 1}'),
    ("X", both(rewrite("X/data", lambda a: a[:-1]), rewrite("X/indices", lambda a: a[:-1])),
     f'Sparse matrix offsets "/X/indptr" end at {NNZ}, but its values "/X/data" hold {NNZ - 1} entries'),
    ("X", rewrite("X/indptr", with_value(-1, NNZ - 1)),
     f'Sparse matrix offsets "/X/indptr" end at {NNZ - 1}, but its values "/X/data" hold {NNZ} entries'),
    ("csc", rewrite("layers/csc/indptr", with_value(-1, NNZ - 1)),
     f'Sparse matrix offsets "/layers/csc/indptr" end at {NNZ - 1}, but its values "/layers/csc/data" hold '
     f'{NNZ} entries'),
    ("X", rewrite("X/indptr", with_value(0, 1)),
     'Sparse matrix offsets "/X/indptr" start at 1, but the first offset must be 0'),
    ("csc", rewrite("layers/csc/indptr", with_value(0, 1)),
     'Sparse matrix offsets "/layers/csc/indptr" start at 1, but the first offset must be 0'),
    ("X", rewrite("X/indices", with_value(5, len(GENES))),
     f'Sparse matrix column index {len(GENES)} in "/X/indices" is out of bounds for a matrix with '
     f'{len(GENES)} columns'),
    ("X", rewrite("X/indices", with_value(5, -1)),
     f'Sparse matrix column index -1 in "/X/indices" is out of bounds for a matrix with {len(GENES)} columns'),
    ("csc", rewrite("layers/csc/indices", with_value(5, N_CELLS)),
     f'Sparse matrix row index {N_CELLS} in "/layers/csc/indices" is out of bounds for a matrix with '
     f'{N_CELLS} rows'),
    ("csc", rewrite("layers/csc/indices", with_value(5, -1)),
     'Sparse matrix row index must be non-negative in "/layers/csc/indices" (found -1)'),
    ("csc", rewrite("layers/csc/indptr", with_value(1, -1)),
     'Sparse matrix offsets (indptr) must be non-negative in "/layers/csc/indptr" (found -1)'),
    ("X", rewrite("X/indptr", with_value(2, 0)),
     'Sparse matrix offsets (indptr) must not decrease in "/X/indptr" (found '),
], ids=["csr as csc", "csc as csr", "csr indptr short", "csr indptr long", "csc indptr long", "csr data short",
        "csr indices long", "csc data short", "csr entries short of last offset", "csr last offset low",
        "csc last offset low", "csr first offset", "csc first offset", "csr column index beyond", "csr column index negative",
        "csc row index beyond", "csc row index negative", "csc offset negative", "csr offsets decrease"])
def test_a_sparse_layout_that_contradicts_its_shape_stops_the_call(tmp_path, layer, mutate, message):
    name, stores = write_store(tmp_path, ADATA, 3)
    mutate(zarr.open_group(stores[name]["store_params"]["path"]))
    with pytest.raises(WorkFailed) as e:
        svg_with_status(dot_plot(var_names=GENES, layer=layer), stores=stores, cache_enabled=False, **FRAME)
    assert message in str(e.value)


@pytest.mark.filterwarnings("ignore:The data type")
def test_category_names_that_are_not_utf8_are_picked_as_drawn(tmp_path):
    # A string array whose chunk holds the bytes of "a" followed by 0xFF.
    name, stores = write_store(tmp_path, ADATA, 3)
    root = stores[name]["store_params"]["path"]
    names = [c.encode() for c in CATEGORIES]
    names[1] += b"\xff"
    group = zarr.open_group(root)
    group.create_array("obs/bulk_labels/categories", shape=(len(names),), dtype="bytes", chunks=(len(names),),
                       overwrite=True)[...] = np.array(names, dtype=object)
    path = os.path.join(root, "obs", "bulk_labels", "categories", "zarr.json")
    with open(path) as f:
        meta = json.load(f)
    with open(path, "w") as f:
        json.dump({**meta, "data_type": "string"}, f)
    layer = dot_plot(var_names=["G0"])
    text, status = svg_with_status(layer, stores=stores, cache_enabled=False, **FRAME)
    assert status == 0 and ">a\ufffd<" in text
    # The dot of category "a" (the second band from the top).
    answers = pick(LEFT + dot_centre(0, 1), HEIGHT - BOTTOM - dot_centre(1, 4), layer, stores=stores,
                   cache_enabled=False, **FRAME)
    assert answers[0][1]["obs_value"] == "a\ufffd"


# ---- memo -----------------------------------------------------------------------------------

MEMO_SCRIPT = COUNTED_READS + r"""
name, root = sys.argv[1], sys.argv[2]
host.register_directory_store(name, root)

stores = {name: {"store_type": "LocalStore", "store_params": {"path": root}}}

def render(cache=True, **params):
    layer = {"layer_type": "AdataZarrDotPlotLayer", "layer_params": {"var_names": ["G0", "G2"], **params}}
    out, keys = render_counted([layer], stores, cache, width=120, height=80)
    # Each metadata document is read once in a call.
    metadata = [k for k in keys if k.rsplit("/", 1)[-1] in ("zarr.json", ".zarray", ".zattrs", ".zgroup")]
    assert len(metadata) == len(set(metadata)), sorted(metadata)
    return out, len(keys)

first, n1 = render()
again, n2 = render()
cutoff, n3 = render(expression_cutoff=0.5)
off, n4 = render(cache=False)
print(n1, n2, n3, n4, first == again == off, first != cutoff)
"""


@pytest.mark.parametrize("zarr_format", [2, 3])
def test_memo_reads_nothing_for_a_repeated_plot(tmp_path, zarr_format):
    name, stores = write_store(tmp_path, ADATA, zarr_format)
    env = {**os.environ, "ZELTO_DERAD_WORKER_THREADS": "1"}
    out = subprocess.run([sys.executable, "-c", MEMO_SCRIPT, name, stores[name]["store_params"]["path"]], env=env,
                         capture_output=True, text=True, timeout=HANG_BOUND)
    assert out.returncode == 0, out.stderr
    n1, n2, n3, n4, same, changed = out.stdout.split()
    assert int(n1) > 0
    # A repeated plot, and another cutoff (new summaries from cached columns), read nothing.
    assert int(n2) == 0 and int(n3) == 0
    # With the cache off, everything is read again.
    assert int(n4) == int(n1)
    assert same == "True" and changed == "True"


# The store registered and its reads counted, as in MEMO_SCRIPT.
GENE_MEMO_SCRIPT = MEMO_SCRIPT[:MEMO_SCRIPT.index("def render(")] + r"""
def render(genes, cache=True):
    layer = {"layer_type": "AdataZarrDotPlotLayer", "layer_params": {"var_names": genes}}
    out, keys = render_counted([layer], stores, cache, width=120, height=80)
    return out, sorted(k for k in keys if k.startswith("X/"))

_, one = render(["G0"])
mixed, some = render(["G2", "G0", "G1"])
_, none = render(["G1", "G2", "G0"])
_, three = render(["G3", "G5", "G4", "G3"])
print(len(one) > 0, one == some == three, none == [], mixed == render(["G2", "G0", "G1"], cache=False)[0])
"""


def test_memoised_genes_are_not_read_and_the_others_share_one_scan(tmp_path):
    name, stores = write_store(tmp_path, ADATA, 3)
    env = {**os.environ, "ZELTO_DERAD_WORKER_THREADS": "1"}
    out = subprocess.run([sys.executable, "-c", GENE_MEMO_SCRIPT, name, stores[name]["store_params"]["path"]],
                         env=env, capture_output=True, text=True, timeout=HANG_BOUND)
    assert out.returncode == 0, out.stderr
    # One gene, two genes beside a memoised one, and four genes each read the
    # matrix once; a plot of memoised genes reads nothing; the plot of cached
    # and fresh genes equals the plot read without the memo.
    assert out.stdout.split() == ["True"] * 4


def test_obs_codes_changed_under_the_memo_draw_one_version(tmp_path):
    # After one call with the memo on, the cells' categories change.  With
    # the default workers each gene's summaries may be computed on a thread
    # whose memo holds the old ones: every drawing is the old one or the new
    # one, never the summaries of some genes over the old categories and of
    # others over the new ones.
    name, stores = write_store(tmp_path, ADATA, 3)
    layer = dot_plot(var_names=GENES, groupby="bulk_labels")

    def draw(cache):
        return run(render_py, **plot(layer, format="Vector", stores=stores, cache_enabled=cache, **FRAME))

    old = draw(False)
    draw(True)
    codes = zarr.open_array(str(tmp_path / name / "obs" / "bulk_labels" / "codes"), mode="r+")
    codes[...] = np.roll(codes[...], 1)
    new = draw(False)
    assert old != new
    kinds = [("old" if d == old else "new" if d == new else "mixed") for d in (draw(True) for _ in range(60))]
    assert kinds.count("mixed") == 0, kinds
