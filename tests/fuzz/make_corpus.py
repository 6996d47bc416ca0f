"""Writes the seed inputs of the Zarr fuzz targets with zarr-python:

  corpus/metadata/  array and group metadata documents, each after the
                    target's selector byte (see zarr_metadata_fuzzer.cpp)
  corpus/codecs/    one valid chunk of each array of zarr_codec_fuzzer.cpp,
                    after the byte that selects that array

Run it again after changing the arrays of either target:
  .venv/bin/python tests/fuzz/make_corpus.py
"""

import json
import pathlib
import shutil
import tempfile

import numpy as np
import zarr
from numcodecs import LZ4, Blosc, Zlib
from zarr.codecs import (BloscCodec, BytesCodec, Crc32cCodec, GzipCodec, ShardingCodec, TransposeCodec,
                         VLenUTF8Codec, ZstdCodec)

HERE = pathlib.Path(__file__).parent
GRID = np.arange(16).reshape(4, 4)

# (the arrays of zarr_codec_fuzzer.cpp, in its order)
V3 = [
    dict(dtype="uint16", fill_value=7, serializer=BytesCodec(endian="little"), compressors=None),
    dict(dtype="float32", fill_value=np.nan, filters=[TransposeCodec(order=(1, 0))], serializer=BytesCodec(endian="big"),
         compressors=[GzipCodec(level=1)]),
    dict(dtype="int32", fill_value=0, serializer=BytesCodec(endian="little"),
         compressors=[ZstdCodec(level=1, checksum=True)]),
    dict(dtype="uint8", fill_value=0, serializer=BytesCodec(),
         compressors=[BloscCodec(cname="lz4", clevel=5, shuffle="shuffle", typesize=1, blocksize=0)]),
    dict(dtype="int64", fill_value=0, serializer=BytesCodec(endian="little"), compressors=[Crc32cCodec()]),
    "sharded",
    dict(dtype=str, fill_value="", serializer=VLenUTF8Codec(), compressors=None),
]
V2 = [
    dict(dtype="<u2", order="C", compressors=Zlib(level=1)),
    dict(dtype=">f8", order="F", compressors=Blosc(cname="zstd", clevel=3, shuffle=Blosc.BITSHUFFLE)),
    dict(dtype="<i4", order="C", compressors=LZ4(acceleration=1)),
    dict(dtype=str, order="C", compressors=None),
]


def write(path, data):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)


def main():
    for sub in ("metadata", "codecs"):
        shutil.rmtree(HERE / "corpus" / sub, ignore_errors=True)
    with tempfile.TemporaryDirectory() as tmp:
        root = pathlib.Path(tmp)
        index = 0
        for layout in V3:
            path = root / f"a{index}"
            if layout == "sharded":
                arr = zarr.create_array(str(path), shape=(4, 4), chunks=(2, 2), shards=(4, 4), dtype="uint16",
                                        fill_value=0, serializer=BytesCodec(endian="little"),
                                        compressors=[GzipCodec(level=1)], zarr_format=3)
                data = GRID.astype("uint16")
            else:
                arr = zarr.create_array(str(path), shape=(4, 4), chunks=(4, 4), zarr_format=3,
                                        config={"write_empty_chunks": True}, **layout)
                data = GRID.astype(str) if layout["dtype"] is str else GRID.astype(layout["dtype"])
            arr[...] = data
            write(HERE / "corpus" / "codecs" / f"{index:02d}", bytes([index]) + (path / "c" / "0" / "0").read_bytes())
            meta = (path / "zarr.json").read_bytes()
            write(HERE / "corpus" / "metadata" / f"v3_{index:02d}", bytes([index % 2 * 2]) + meta)
            index += 1
        for layout in V2:
            path = root / f"a{index}"
            arr = zarr.create_array(str(path), shape=(4, 4), chunks=(4, 4), fill_value=0, zarr_format=2,
                                    config={"write_empty_chunks": True}, **layout)
            arr[...] = GRID.astype(str) if layout["dtype"] is str else GRID.astype(layout["dtype"])
            write(HERE / "corpus" / "codecs" / f"{index:02d}", bytes([index]) + (path / "0.0").read_bytes())
            meta = (path / ".zarray").read_bytes()
            write(HERE / "corpus" / "metadata" / f"v2_{index:02d}", bytes([1 + index % 2 * 2]) + meta)
            index += 1
        group = zarr.open_group(str(root / "g"), mode="w", zarr_format=3)
        group.attrs["ome"] = {"version": "0.5", "multiscales": [{"axes": [{"name": "y"}, {"name": "x"}]}]}
        write(HERE / "corpus" / "metadata" / "group", bytes([0]) + (root / "g" / "zarr.json").read_bytes())
        # Attributes that zarr-python writes as the bare tokens NaN, Infinity
        # and -Infinity.
        non_finite = {"nan": float("nan"), "limits": [float("inf"), float("-inf")]}
        group.attrs.update(non_finite)
        write(HERE / "corpus" / "metadata" / "non_finite_group", bytes([0]) + (root / "g" / "zarr.json").read_bytes())
        zarr.open_array(str(root / "a1"), mode="r+").attrs.update(non_finite)
        write(HERE / "corpus" / "metadata" / "non_finite_v3", bytes([0]) + (root / "a1" / "zarr.json").read_bytes())
        # Each kind of document nested past the readers' bound, within the
        # targets' input size.
        for name, selector, document, where in [("deep_v3", 0, root / "a0" / "zarr.json", "attributes"),
                                                 ("deep_v2", 1, root / f"a{len(V3)}" / ".zarray", "extra"),
                                                 ("deep_group", 0, root / "g" / "zarr.json", "attributes")]:
            doc = json.loads(document.read_bytes())
            doc[where] = {"deep": "@deep"}
            text = json.dumps(doc).replace('"@deep"', "[" * 600 + "]" * 600)
            write(HERE / "corpus" / "metadata" / name, bytes([selector]) + text.encode())


if __name__ == "__main__":
    main()
