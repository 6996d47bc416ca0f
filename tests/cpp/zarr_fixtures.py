"""Writes the Zarr fixture arrays of the C++ Zarr tests with zarr-python.

Usage: zarr_fixtures.py OUT_DIR

OUT_DIR/store holds the arrays; OUT_DIR/expected holds what numpy reads
through zarr: raw little-endian .bin files (numbers) or .json lists (strings);
OUT_DIR/manifest.json lists every array with its whole read and a table of
subsets.
"""

import json
import os
import sys

import numpy as np
import zarr
from zarr.codecs import (BloscCodec, BytesCodec, Crc32cCodec, GzipCodec, ShardingCodec, TransposeCodec,
                         ZstdCodec)
import numcodecs

out = sys.argv[1]
store_dir = os.path.join(out, "store")
exp_dir = os.path.join(out, "expected")
os.makedirs(exp_dir, exist_ok=True)
store = zarr.storage.LocalStore(store_dir)
manifest = []
counter = [0]
ALL = {"write_empty_chunks": True}

V3_COMPRESSORS = [
    ("zstd", lambda: [ZstdCodec(level=3)]),
    ("gzip", lambda: [GzipCodec(level=5)]),
    ("blosc_lz4_shuffle", lambda: [BloscCodec(cname="lz4", clevel=5, shuffle="shuffle")]),
    ("blosc_zstd_bitshuffle", lambda: [BloscCodec(cname="zstd", clevel=3, shuffle="bitshuffle")]),
]
V2_COMPRESSORS = [
    ("zstd", lambda: numcodecs.Zstd(level=3)),
    ("zlib", lambda: numcodecs.Zlib(level=5)),
    ("gzip", lambda: numcodecs.GZip(level=5)),
    ("blosc_lz4_shuffle", lambda: numcodecs.Blosc(cname="lz4", clevel=5, shuffle=numcodecs.Blosc.SHUFFLE)),
    ("blosc_zstd_bitshuffle", lambda: numcodecs.Blosc(cname="zstd", clevel=3, shuffle=numcodecs.Blosc.BITSHUFFLE)),
    ("lz4", lambda: numcodecs.LZ4()),
]
TYPES = ["uint8", "uint16", "uint32", "uint64", "int8", "int16", "int32", "int64", "float32", "float64"]


def values(dtype, shape, seed):
    rng = np.random.default_rng(seed)
    n = int(np.prod(shape))
    dt = np.dtype(dtype)
    if dt.kind == "f":
        v = rng.standard_normal(n) * 1000
    elif dt.kind == "u":
        v = rng.integers(0, np.iinfo(dt).max, n, dtype=np.uint64, endpoint=True)
    else:
        info = np.iinfo(dt)
        v = rng.integers(info.min, info.max, n, dtype=np.int64, endpoint=True)
    return v.astype(dt).reshape(shape)


def save(data):
    counter[0] += 1
    if data.dtype.kind in "OUT":
        name = f"e{counter[0]}.json"
        with open(os.path.join(exp_dir, name), "w") as f:
            json.dump([str(x) for x in data.reshape(-1)], f)
    else:
        name = f"e{counter[0]}.bin"
        data.astype(data.dtype.newbyteorder("<")).tofile(os.path.join(exp_dir, name))
    return name


def subsets(shape):
    out = []
    for k in range(3):
        start, ext = [], []
        for s in shape:
            if k == 0:
                a, b = 0, min(1, s)
            elif k == 1:
                a, b = s // 3, s - s // 4
            else:
                a, b = max(0, s - 2), s
            start.append(a)
            ext.append(b - a)
        out.append((start, ext))
    return out


def record(path, arr, fmt, dtype_name):
    data = arr[...]
    entry = {"path": path, "format": fmt, "dtype": dtype_name, "shape": list(arr.shape), "whole": save(data),
             "subsets": []}
    for start, ext in subsets(arr.shape):
        sl = tuple(slice(a, a + e) for a, e in zip(start, ext))
        entry["subsets"].append({"start": start, "shape": ext, "file": save(arr[sl])})
    manifest.append(entry)


# Every integer and float type, in both formats, with each compressor.
for i, t in enumerate(TYPES):
    shape, chunks = (13, 17), (5, 4)
    name, comp = V3_COMPRESSORS[i % len(V3_COMPRESSORS)]
    a = zarr.create_array(store, name=f"v3/{t}_{name}", shape=shape, chunks=chunks, dtype=t, zarr_format=3,
                          compressors=comp(), config=ALL)
    a[...] = values(t, shape, i)
    record(f"v3/{t}_{name}", a, 3, t)

    name, comp = V2_COMPRESSORS[i % len(V2_COMPRESSORS)]
    order = "F" if i % 2 else "C"
    a = zarr.create_array(store, name=f"v2/{t}_{name}_{order}", shape=shape, chunks=chunks, dtype=t, zarr_format=2,
                          compressors=comp(), order=order, config=ALL)
    a[...] = values(t, shape, 100 + i)
    record(f"v2/{t}_{name}_{order}", a, 2, t)

# Remaining v2 compressors on one array each.
for name, comp in V2_COMPRESSORS:
    p = f"v2/f4_{name}"
    a = zarr.create_array(store, name=p, shape=(40,), chunks=(9,), dtype="float32", zarr_format=2,
                          compressors=comp(), config=ALL)
    a[...] = values("float32", (40,), 7)
    record(p, a, 2, "float32")

# 1-d, 5-d.
a = zarr.create_array(store, name="v3/one_d", shape=(1000,), chunks=(64,), dtype="int32", zarr_format=3,
                      compressors=[ZstdCodec()], config=ALL)
a[...] = values("int32", (1000,), 11)
record("v3/one_d", a, 3, "int32")
a = zarr.create_array(store, name="v3/five_d", shape=(3, 4, 2, 5, 6), chunks=(2, 3, 2, 2, 4), dtype="float32",
                      zarr_format=3, compressors=[GzipCodec()], config=ALL)
a[...] = values("float32", (3, 4, 2, 5, 6), 12)
record("v3/five_d", a, 3, "float32")
a = zarr.create_array(store, name="v2/five_d_F", shape=(3, 4, 2, 5, 6), chunks=(2, 3, 2, 2, 4), dtype="int16",
                      zarr_format=2, order="F", compressors=numcodecs.Blosc(cname="lz4"), config=ALL)
a[...] = values("int16", (3, 4, 2, 5, 6), 13)
record("v2/five_d_F", a, 2, "int16")

# Chunks large enough to be decoded on the worker pool.
a = zarr.create_array(store, name="v3/large", shape=(300, 520), chunks=(128, 128), dtype="uint16", zarr_format=3,
                      compressors=[BloscCodec(cname="zstd", clevel=1, shuffle="bitshuffle")], config=ALL)
a[...] = values("uint16", (300, 520), 21)
record("v3/large", a, 3, "uint16")

# Sharded: inner chunks with blosc zstd + bitshuffle; part of it unwritten.
a = zarr.create_array(store, name="v3/sharded", shape=(20, 24), shards=(10, 12), chunks=(5, 4), dtype="uint16",
                      zarr_format=3, compressors=[BloscCodec(cname="zstd", shuffle="bitshuffle")], fill_value=3)
a[0:10, 0:12] = values("uint16", (10, 12), 14)
a[12:17, 5:23] = values("uint16", (5, 18), 15)
record("v3/sharded", a, 3, "uint16")

# Edge shards that reach past the array, some inner chunks left empty.
a = zarr.create_array(store, name="v3/sharded_edges", shape=(11, 13), shards=(6, 8), chunks=(3, 4), dtype="int64",
                      zarr_format=3, compressors=[ZstdCodec()], fill_value=-1)
a[1:11, 2:13] = values("int64", (10, 11), 22)
record("v3/sharded_edges", a, 3, "int64")

# Sharded with the index at the start and a checksum on the inner chunks.
a = zarr.create_array(store, name="v3/sharded_start", shape=(9, 10), chunks=(3, 10), dtype="float64",
                      zarr_format=3, config=ALL,
                      serializer=ShardingCodec(chunk_shape=(3, 5), codecs=[BytesCodec(), Crc32cCodec()],
                                               index_location="start"))
a[...] = values("float64", (9, 10), 16)
record("v3/sharded_start", a, 3, "float64")
a = zarr.create_array(store, name="v3/sharded_start_partial", shape=(9, 10), chunks=(3, 10), dtype="int8",
                      zarr_format=3, config=ALL, compressors=None,
                      serializer=ShardingCodec(chunk_shape=(3, 5), codecs=[BytesCodec(), GzipCodec()],
                                               index_location="start"))
a[...] = values("int8", (9, 10), 20)
record("v3/sharded_start_partial", a, 3, "int8")

# Strings.
words = np.array(["alpha", "", "gamma", "δέλτα", "epsilon", "z", "eta", "theta", "iota", "kappa", "λ"])
a = zarr.create_array(store, name="v3/strings", shape=(11,), chunks=(4,), dtype=str, zarr_format=3)
a[...] = words
record("v3/strings", a, 3, "string")
a = zarr.create_array(store, name="v2/strings", shape=(11,), chunks=(4,), dtype=str, zarr_format=2)
a[...] = words
record("v2/strings", a, 2, "string")

# Unwritten chunks read as the fill value.
a = zarr.create_array(store, name="v3/sparse_nan", shape=(30,), chunks=(4,), dtype="float64", zarr_format=3,
                      fill_value=float("nan"))
a[5:9] = np.arange(4.0)
record("v3/sparse_nan", a, 3, "float64")
a = zarr.create_array(store, name="v2/sparse_fill", shape=(6, 7), chunks=(2, 3), dtype="int32", zarr_format=2,
                      fill_value=-7)
a[2:4, 3:6] = 5
record("v2/sparse_fill", a, 2, "int32")

# Big-endian bytes, transpose, crc32c, v2 chunk keys in format 3, "/" separator in format 2.
a = zarr.create_array(store, name="v3/big_transposed", shape=(6, 9), chunks=(4, 4), dtype="int32", zarr_format=3,
                      filters=[TransposeCodec(order=(1, 0))], serializer=BytesCodec(endian="big"),
                      compressors=[Crc32cCodec()], config=ALL)
a[...] = values("int32", (6, 9), 17)
record("v3/big_transposed", a, 3, "int32")
a = zarr.create_array(store, name="v3/v2_keys", shape=(7, 5), chunks=(3, 2), dtype="uint32", zarr_format=3,
                      chunk_key_encoding={"name": "v2", "separator": "."}, config=ALL)
a[...] = values("uint32", (7, 5), 18)
record("v3/v2_keys", a, 3, "uint32")
a = zarr.create_array(store, name="v2/slash_big", shape=(7, 5), chunks=(3, 2), dtype=">i8", zarr_format=2,
                      chunk_key_encoding={"name": "v2", "separator": "/"}, config=ALL)
a[...] = values("int64", (7, 5), 19)
record("v2/slash_big", a, 2, "int64")

# Groups with attributes.
g = zarr.open_group(store, path="grp3", mode="w", zarr_format=3)
g.attrs["answer"] = 42
g = zarr.open_group(store, path="grp2", mode="w", zarr_format=2)
g.attrs["name"] = "two"
z = zarr.open_group(store, path="grp2_plain", mode="w", zarr_format=2)

with open(os.path.join(out, "manifest.json"), "w") as f:
    json.dump(manifest, f, indent=1)
