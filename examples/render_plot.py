"""Renders one plot description (a JSON file of `render_py` keyword arguments)
to a PNG image and to an SVG document.

    python examples/render_plot.py examples/scatter_categorical.json [OUT_DIR]

Writes OUT_DIR/<name>.png and OUT_DIR/<name>.svg (OUT_DIR defaults to out/examples).
"""

import asyncio
import json
import pathlib
import struct
import sys
import zlib

from zelto_derad._internal import render_py

ROOT = pathlib.Path(__file__).resolve().parent.parent


def png_bytes(rgba, width, height):
    """A PNG file of straight-alpha RGBA8 pixels, rows from the top."""

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    stride = width * 4
    # Filter type 0 (none) in front of every row.
    raw = b"".join(b"\x00" + rgba[y * stride:(y + 1) * stride] for y in range(height))
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 6))
            + chunk(b"IEND", b""))


async def render_both(description):
    raster = await render_py(**description)
    vector = await render_py(**dict(description, format="Vector", render_backend="Cpu", compute_backend="Cpu"))
    return raster, vector


def render_file(path, out_dir):
    path = pathlib.Path(path)
    description = json.loads(path.read_text())
    width, height = description.get("width", 100), description.get("height", 100)
    raster, vector = asyncio.run(render_both(description))
    if raster[-1] != 0 or vector[-1] != 0:
        print(f"{path.name}: some data was not ready (status byte 1)")
    out_dir.mkdir(parents=True, exist_ok=True)
    png = out_dir / (path.stem + ".png")
    svg = out_dir / (path.stem + ".svg")
    png.write_bytes(png_bytes(raster[:-1], width, height))
    svg.write_bytes(vector[:-1])
    return png, svg


def main(argv):
    if len(argv) not in (2, 3):
        sys.exit(__doc__)
    out_dir = pathlib.Path(argv[2]) if len(argv) == 3 else ROOT / "out" / "examples"
    for written in render_file(argv[1], out_dir):
        print(f"wrote {written}")


if __name__ == "__main__":
    main(sys.argv)
