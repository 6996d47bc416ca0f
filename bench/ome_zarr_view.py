"""Time to pixels of a view of a multiscale OME-Zarr image: this module (one
OmeZarrBitmapMultiscaleLayer, raster output) against zarr-python + numpy
reading the same region of the same level and windowing it into RGBA, in the
same run.

Writes with zarr-python into a temporary directory a 4096 x 4096 image of
3 uint16 channels (C Y X, 256 x 256 chunks, blosc-zstd) with four coarser
levels, then times two 1024 x 1024 views: a region at full resolution and
the whole image zoomed out (level 2).  Ours is timed with the memo off (every
call reads its chunks, as zarr-python does), with it on (a repeated frame),
and for its loading alone (every drawn level's tiles read and decoded, no GPU
device, nothing drawn).  A raster call also creates its GPU device and draws
the chosen level over the coarser ones; on a machine without a GPU that is
Mesa's lavapipe on the CPU.

    python bench/ome_zarr_view.py [--runs N]

zarr-python and numpy are development requirements; no other package is
needed.
"""

import argparse
import asyncio
import pathlib
import statistics
import tempfile
import time

import numpy as np
import zarr
from zarr.codecs import BloscCodec

SIZE = 1024  # output pixels across and down
FULL = 4096  # level-0 pixels across and down
LEVELS = 5
CHANNELS = [
    {"c_index": 0, "window": [0, 4000], "color": [1.0, 0.0, 0.0]},
    {"c_index": 1, "window": [0, 4000], "color": [0.0, 1.0, 0.0]},
    {"c_index": 2, "window": [0, 4000], "color": [0.0, 0.0, 1.0]},
]


def write_pyramid(root):
    rng = np.random.default_rng(0)
    # Smooth structure plus noise, so that chunks compress like microscopy.
    axis = np.arange(FULL, dtype=np.float32)
    base = np.stack([
        2000 + 1500 * np.outer(np.cos(axis / 131 - c), np.sin(axis / 97 + c))
        + rng.normal(0, 100, (FULL, FULL)).astype(np.float32)
        for c in range(3)
    ]).clip(0, 65535).astype(np.uint16)
    group = zarr.open_group(str(root), mode="w", zarr_format=3)
    datasets = []
    level = base
    for k in range(LEVELS):
        arr = group.create_array(str(k), shape=level.shape, dtype="uint16", chunks=(1, 256, 256),
                                 compressors=[BloscCodec(cname="zstd", clevel=3, shuffle="bitshuffle")])
        arr[...] = level
        datasets.append({"path": str(k), "coordinateTransformations": [
            {"type": "scale", "scale": [1.0, 2.0 ** k, 2.0 ** k]}]})
        level = level[:, ::2, ::2]
    group.attrs["ome"] = {"version": "0.5", "multiscales": [{
        "axes": [{"name": "c", "type": "channel"},
                 {"name": "y", "type": "space", "unit": "micrometer"},
                 {"name": "x", "type": "space", "unit": "micrometer"}],
        "datasets": datasets}]}


def camera(x0, x1, y0, y1):
    """Shows x in [x0, x1] and y in [y0, y1] micrometres (y up from the image's bottom edge)."""
    x0, x1, y0, y1 = (v * 1e-6 for v in (x0, x1, y0, y1))
    sx, sy = 1 / (x1 - x0), 1 / (y1 - y0)
    return [sx, 0, 0, 0, 0, sy, 0, 0, 0, 0, 1, 0, -1 - sx * (2 * x0 - 1), -1 - sy * (2 * y0 - 1), 0, 1]


def ours(root, cam, cache):
    import zelto_derad.zarr as host
    from zelto_derad._internal import render_py

    host.register_directory_store("bench_pyramid", root)
    params = dict(
        width=SIZE, height=SIZE, plot_type="LayeredPlot", aspect_ratio_mode="Ignore", camera_view=cam,
        cache_enabled=cache, stores={"bench_pyramid": {"store_type": "LocalStore", "store_params": {"path": str(root)}}},
        plot_params={"layers": [{"layer_type": "OmeZarrBitmapMultiscaleLayer",
                                 "layer_params": {"layer_id": "img", "channel_settings": CHANNELS}}]})

    async def once():
        return await render_py(**params)

    def run():
        out = asyncio.run(once())
        assert len(out) == SIZE * SIZE * 4 + 1 and out[-1] == 0

    return run


def ours_loading(root, cam):
    """Our preparation alone (the tiles read and decoded, nothing drawn): a pick
    without a GPU device."""
    import zelto_derad.zarr as host
    from zelto_derad._internal import pick_py

    host.register_directory_store("bench_pyramid", root)
    params = dict(
        width=SIZE, height=SIZE, plot_type="LayeredPlot", aspect_ratio_mode="Ignore", camera_view=cam,
        cache_enabled=False, render_backend="Cpu", compute_backend="Cpu",
        stores={"bench_pyramid": {"store_type": "LocalStore", "store_params": {"path": str(root)}}},
        plot_params={"layers": [{"layer_type": "OmeZarrBitmapMultiscaleLayer",
                                 "layer_params": {"layer_id": "img", "channel_settings": CHANNELS}}]})

    async def once():
        return await pick_py(SIZE / 2, SIZE / 2, **params)

    def run():
        assert asyncio.run(once())["layer_results"]

    return run


def zarr_python(root, level, rows, cols):
    """Reads the region of the level and windows its channels into RGBA8."""
    windows = np.array([c["window"] for c in CHANNELS], np.float32)
    colors = np.array([c["color"] for c in CHANNELS], np.float32)

    def run():
        region = zarr.open_array(str(root / str(level)), mode="r")[:, rows[0]:rows[1], cols[0]:cols[1]]
        t = (region.astype(np.float32) - windows[:, 0, None, None]) / (windows[:, 1] - windows[:, 0])[:, None, None]
        rgb = np.einsum("chw,ck->hwk", np.clip(t, 0, 1), colors)
        rgba = np.empty(rgb.shape[:2] + (4,), np.uint8)
        rgba[..., :3] = np.clip(rgb * 255 + 0.5, 0, 255)
        rgba[..., 3] = 255
        assert rgba.shape == (SIZE, SIZE, 4)

    return run


def timed(fn, runs):
    fn()  # warm-up: first device, file system cache
    times = []
    for _ in range(runs):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        root = pathlib.Path(tmp) / "pyramid"
        print("writing the pyramid ...", flush=True)
        write_pyramid(root)
        # (name, camera, level, rows, columns): the region is given from the
        # image's top edge for zarr-python, from its bottom edge for the camera.
        x0, y0 = 1000, 1500
        views = [
            ("1024x1024 at full resolution", camera(x0, x0 + SIZE, FULL - y0 - SIZE, FULL - y0), 0,
             (y0, y0 + SIZE), (x0, x0 + SIZE)),
            ("whole image zoomed out (level 2)", camera(0, FULL, 0, FULL), 2, (0, SIZE), (0, SIZE)),
        ]
        print(f"{'view':<34}{'zarr-python':>12}{'ours':>8}{'memo':>8}{'loading':>9}"
              f"{'zp/ours':>9}{'zp/memo':>9}{'zp/loading':>12}  (median seconds)")
        for name, cam, level, rows, cols in views:
            zp = timed(zarr_python(root, level, rows, cols), args.runs)
            cold = timed(ours(root, cam, cache=False), args.runs)
            warm = timed(ours(root, cam, cache=True), args.runs)
            loading = timed(ours_loading(root, cam), args.runs)
            print(f"{name:<34}{zp:>11.3f}s{cold:>7.3f}s{warm:>7.3f}s{loading:>8.3f}s"
                  f"{zp / cold:>8.2f}x{zp / warm:>8.2f}x{zp / loading:>11.2f}x", flush=True)


if __name__ == "__main__":
    main()
