"""The multiscale OME-Zarr image and label layers through the module's entry
functions, on three-level pyramids written with zarr-python: the level and
the tiles drawn for a view with their pixels against numpy, picks in whole
level pixels, the occlusion of coarse tiles and levels that are not ready,
metadata failures and the metadata memo."""

import asyncio
import itertools
import json
import os
import subprocess
import sys
from types import SimpleNamespace

import numpy as np
import pytest
import zarr

import zelto_derad.zarr as host
from zelto_derad._internal import render_py
from conftest import (HANG_BOUND, COUNTED_READS, CPU, WorkFailed, failure, pick_result, plot, raster, raster_with_status, run,
                      svg, svg_with_status)

UM = 1e-6
H, W = 24, 32  # level 0; levels 1 and 2 halve it
CH0 = {"window": [0, 300], "color": [1, 0, 0]}
CH1 = {"window": [0, 500], "color": [0, 1, 1]}
_names = itertools.count()


def camera(x0, x1, y0, y1):
    """A camera whose plot area shows x in [x0, x1] and y in [y0, y1] micrometres (y up)."""
    x0, x1, y0, y1 = (v * UM for v in (x0, x1, y0, y1))
    sx, sy = 1 / (x1 - x0), 1 / (y1 - y0)
    return [sx, 0, 0, 0, 0, sy, 0, 0, 0, 0, 1, 0, -1 - sx * (2 * x0 - 1), -1 - sy * (2 * y0 - 1), 0, 1]


# name: (camera, output width, output height, chosen level)
# The whole image, shifted a little so that no output pixel centre falls on a
# pixel edge of the level drawn.
WHOLE = camera(0.3, 32.3, 0.1, 24.1)
VIEWS = {
    "level0": (WHOLE, 40, 30, 0),  # 0.8 um per device pixel: no level is coarse enough
    "level1": (WHOLE, 12, 9, 1),  # 2.7 um per device pixel
    "level2": (WHOLE, 6, 5, 2),
    "part": (camera(9, 15, 1, 7), 10, 10, 0),
    "outside": (camera(40, 50, 0, 10), 10, 10, 0),
    "wide": (camera(0, 400, 0, 400), 10, 10, 0),
    # Edges on cell borders of level 0 (cells of 8 um).
    "borders": (camera(8, 24, 8, 16), 16, 8, 0),
}


def frame(view="level0"):
    """The output size and camera of a named view, as plot keywords."""
    cam, width, height, _ = VIEWS[view]
    return dict(width=width, height=height, camera_view=cam, aspect_ratio_mode="Ignore")


def pick_at(x, y, *layers, **kw):
    """The data coordinate of a CPU pick and its (layer_id, info) pairs."""
    result = pick_result(x, y, *layers, **kw)
    coord = result["data_coord"]["TwoD"]
    return coord["x"], coord["y"], [(r["layer_id"], r["info"]) for r in result["layer_results"]]


def layer(kind, **params):
    return {"layer_type": kind, "layer_params": params}


def numeric(dtype, values):
    return {"dtype": dtype, "values": [v.item() for v in values.ravel()]}


def axis(name, unit="micrometer"):
    if name in "yx":
        return {"name": name, "type": "space", **({"unit": unit} if unit else {})}
    return {"name": name, "type": "channel" if name == "c" else "space"}


def register(root):
    name = f"pyramid_{next(_names)}"
    host.register_directory_store(name, root)
    return name, {name: {"store_type": "LocalStore", "store_params": {"path": str(root)}}}


class Pyramid:
    """Three levels of `base`, each half the last along Y and X, in 8 x 8
    chunks (level 0 in 16 x 16 shards when `sharded`), scales 1, 2, 4 um."""

    def __init__(self, root, base, axes, sharded=False, unit="micrometer", per_unit=1.0):
        self.axes, self.sharded = axes, sharded
        self.levels = [base[..., ::2 ** k, ::2 ** k] for k in range(3)]
        group = zarr.open_group(str(root), mode="w", zarr_format=3)
        lead = (1,) * (base.ndim - 2)
        datasets = []
        for k, data in enumerate(self.levels):
            kw = {"shards": lead + (16, 16)} if sharded and k == 0 else {}
            arr = group.create_array(str(k), shape=data.shape, dtype=data.dtype, chunks=lead + (8, 8),
                                     config={"write_empty_chunks": True}, **kw)
            arr[...] = data
            scale = [2.0 ** k * per_unit if a in "yx" else 1.0 for a in axes]
            datasets.append({"path": str(k), "coordinateTransformations": [{"type": "scale", "scale": scale}]})
        group.attrs["ome"] = {"version": "0.5", "multiscales": [
            {"axes": [axis(a, unit) for a in axes], "datasets": datasets}]}
        self.name, self.stores = register(root)
        self.dtype = {"uint8": "Uint8", "uint16": "Uint16", "float32": "Float32"}[str(base.dtype)]

    def chunk(self, level):
        return 16 if self.sharded and level == 0 else 8

    def cell(self, level, ty, tx):
        """Rows and columns of grid cell (ty, tx), laid from the bottom-left corner."""
        h, w = self.levels[level].shape[-2:]
        c = self.chunk(level)
        ys, ye = ty * c, min(ty * c + c, h)
        return (h - ye, h - ys), (tx * c, min(tx * c + c, w))

    def planes(self, level, c_indices, target_z=0):
        """The displayed channel planes of a level, C Y X."""
        data = self.levels[level]
        if self.axes == "czyx":
            return data[c_indices, target_z]
        return np.stack([data] * len(c_indices))

    def inline_tile(self, level, ty, tx, channels, kind="BitmapLayer", target_z=0, **extra):
        """The inline image layer a tile must draw like, with its data from numpy."""
        (r0, r1), (c0, c1) = self.cell(level, ty, tx)
        region = self.planes(level, [c["c_index"] for c in channels], target_z)[:, r0:r1, c0:c1]
        s = 2.0 ** level * UM
        settings = [{k: v for k, v in c.items() if k != "c_index"} for c in channels]
        return layer(kind, layer_id=f"img_level{level}_tile_{ty}_{tx}",
                     pixel_offset=[c0, self.levels[level].shape[-2] - r1],
                     dimension_order="CYX", shape=list(region.shape), channel_settings=settings,
                     data=numeric(self.dtype, region),
                     model_matrix=[s, 0, 0, 0, 0, s, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1], **extra)


@pytest.fixture(scope="module")
def pyramids(tmp_path_factory):
    root = tmp_path_factory.mktemp("pyramids")
    yx = np.arange(H * W).reshape(H, W)
    czyx = np.arange(2 * 3 * H * W).reshape(2, 3, H, W)
    return {
        "u8": Pyramid(root / "u8", (yx % 251).astype(np.uint8), "yx"),
        "u16_czyx_sharded": Pyramid(root / "u16", (czyx * 7 % 65521).astype(np.uint16), "czyx", sharded=True),
        "f32": Pyramid(root / "f32", (yx * 0.25 - 40).astype(np.float32), "yx"),
        # The u8 pyramid described in nanometres: the same physical pixel sizes.
        "u8_nm": Pyramid(root / "u8nm", (yx % 251).astype(np.uint8), "yx", unit="nanometer", per_unit=1000.0),
    }


def multiscale(p, channels, kind="OmeZarrBitmapMultiscaleLayer", **params):
    return layer(kind, layer_id="img", store_name=p.name, channel_settings=channels, **params)


CHANNELS = {"u8": [{"c_index": 0, **CH0}],
            "u16_czyx_sharded": [{"c_index": 1, **CH0}, {"c_index": 0, **CH1}],
            "f32": [{"c_index": 0, "window": [-40, 150], "color": [0.5, 1, 0]}]}

# (pyramid, view): the tiles drawn, in drawing order, as (level, grid row, grid column).
DRAWN = [
    ("u8", "level0", [(0, ty, tx) for ty in range(3) for tx in range(4)]),
    ("u8", "level1", [(1, ty, tx) for ty in range(2) for tx in range(2)]),
    ("u8", "level2", [(2, 0, 0)]),
    # The one visible finer tile covers the part of every coarse tile that the
    # plot area shows, though not the coarse tiles themselves.
    ("u8", "part", [(0, 0, 1)]),
    ("u8", "outside", []),
    # Cells that only touch the plot area's edges are not drawn.
    ("u8", "borders", [(0, 1, 1), (0, 1, 2)]),
    # The tiles of a sharded level are its shards.
    ("u16_czyx_sharded", "level0", [(0, ty, tx) for ty in range(2) for tx in range(2)]),
    # Level 1's visible tile has the edges of level 0's shard, which covers it.
    ("u16_czyx_sharded", "part", [(0, 0, 0)]),
    ("f32", "level1", [(1, ty, tx) for ty in range(2) for tx in range(2)]),
]


@pytest.mark.parametrize("name, view, drawn", DRAWN)
def test_drawn_tiles_equal_inline_layers_of_numpy_data(pyramids, name, view, drawn):
    p = pyramids[name]
    channels = CHANNELS[name]
    got = svg(multiscale(p, channels, target_z=1), **frame(view), stores=p.stores)
    expected = svg(*[p.inline_tile(*t, channels, target_z=1) for t in drawn], **frame(view), stores=p.stores)
    assert got == expected
    assert got.count("<image") == len(drawn)


def test_label_layer_hands_its_settings_to_every_tile(pyramids):
    p = pyramids["u8"]
    channels = [{"c_index": 0, "stroked": True, "stroke_width": {"size_mode": "UniformSize", "size_params": 0.5},
                 "fill_color": {"color_mode": "UniformRgb", "color_params": [0, 128, 255]}}]
    got = svg(multiscale(p, channels, kind="OmeZarrBitmaskMultiscaleLayer", stroke_width_unit_mode="Data"),
              **frame("level1"), stores=p.stores)
    tiles = [p.inline_tile(1, ty, tx, channels, kind="BitmaskLayer", stroke_width_unit_mode="Data")
             for ty in range(2) for tx in range(2)]
    assert got == svg(*tiles, **frame("level1"), stores=p.stores)


# Screen points (x from the left, y up from the bottom) away from level pixel edges.
POINTS = {"level0": [(1.3, 1.7), (21.1, 14.3), (38.9, 28.1)],
          "level1": [(0.5, 0.6), (6.4, 4.3), (11.7, 8.6)],
          "part": [(0.3, 0.4), (5.5, 5.9), (9.6, 9.8)]}


@pytest.mark.parametrize("name", ["u8", "u16_czyx_sharded", "f32", "u8_nm"])
@pytest.mark.parametrize("view", list(POINTS))
def test_picks_answer_the_finest_tile_in_whole_level_pixels(pyramids, name, view):
    p = pyramids[name]
    channels = CHANNELS.get(name, CHANNELS["u8"])
    level = VIEWS[view][3]
    s = 2.0 ** level * UM
    planes = p.planes(level, [c["c_index"] for c in channels], target_z=2)
    height = planes.shape[1]
    for sx, sy in POINTS[view]:
        x, y, results = pick_at(sx, sy, multiscale(p, channels, target_z=2), **frame(view), stores=p.stores)
        assert 0.05 < (x / s) % 1 < 0.95 and 0.05 < (y / s) % 1 < 0.95, "a point too close to a pixel edge"
        col, up = int(x / s), int(y / s)
        row = height - 1 - up
        c = p.chunk(level)
        [(layer_id, info)] = results
        assert layer_id == f"img_level{level}_tile_{up // c}_{col // c}"
        assert (info["array_x"], info["array_y"]) == (str(col), str(row))
        assert [float(info[f"channel_{i}"]) for i in range(len(channels))] == list(planes[:, row, col])


@pytest.mark.parametrize("name, view", [("u16_czyx_sharded", "level0"), ("u8", "level1"), ("u8", "borders")])
def test_raster_equals_the_single_array_layer(pyramids, name, view):
    p = pyramids[name]
    channels = CHANNELS[name]
    level = VIEWS[view][3]
    s = 2.0 ** level * UM
    data = p.levels[level]
    single = layer("OmeZarrBitmapLayer", store_name=p.name, array_path=str(level), array_shape=list(data.shape),
                   array_dimension_order=p.axes, channel_settings=channels,
                   model_matrix=[s, 0, 0, 0, 0, s, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1])
    got = raster(multiscale(p, channels), **frame(view), stores=p.stores).astype(int)
    want = raster(single, **frame(view), stores=p.stores).astype(int)
    assert want[..., 3].all()
    assert np.abs(got - want).max() <= 1


def test_a_finer_tile_not_ready_shows_the_coarser_levels(pyramids, monkeypatch):
    p = pyramids["u8"]
    channels = CHANNELS["u8"]
    loaded = svg(multiscale(p, channels), stores=p.stores, cache_enabled=False, **frame())
    original = host.zarr_get

    async def slow(store, key):
        # The top-left chunk of level 0: grid row 2, column 0.
        if store == p.name and key == "0/c/0/0":
            await asyncio.sleep(30)
        return await original(store, key)

    monkeypatch.setattr(host, "zarr_get", slow)
    text, status = svg_with_status(multiscale(p, channels), stores=p.stores, cache_enabled=False, timeout=1500,
                                   **frame())
    assert status == 1
    # Fully loaded, level 0 covers every coarse tile; with one level-0 tile
    # missing, every coarse tile is drawn beneath the other eleven.
    assert loaded.count("<image") == 12
    # (Fully loaded level 1 still covers the level-2 tile.)
    assert text.count("<image") == 4 + 11
    # A pick over the missing tile answers from level 1.
    x, y, results = pick_at(2.5, 27.5, multiscale(p, channels), stores=p.stores, cache_enabled=False, timeout=1500,
                            **frame())
    [(layer_id, info)] = results
    assert layer_id == "img_level1_tile_1_0"
    assert (info["array_x"], info["array_y"]) == ("1", "0")
    assert info["channel_0"] == str(p.levels[1][0, 1])


def test_a_broken_tile_fails_the_call_while_others_still_load(pyramids, monkeypatch):
    p = pyramids["u8"]
    original = host.zarr_get

    async def store(name, key):
        if name == p.name and key == "0/c/0/0":
            await asyncio.sleep(3600)
        if name == p.name and key == "0/c/1/1":
            return b"not a chunk"
        return await original(name, key)

    monkeypatch.setattr(host, "zarr_get", store)

    async def go():
        # Bounded only so that a wait for the hanging read shows as a failure.
        return await asyncio.wait_for(render_py(**plot(multiscale(p, CHANNELS["u8"]), format="Vector", **CPU,
                                                       **frame(), stores=p.stores, cache_enabled=False)), 120)

    with pytest.raises(WorkFailed) as e:
        asyncio.run(go())
    assert "Zarr error during OmeZarrBitmapLayer prepare: " in str(e.value)


def test_metadata_not_ready_in_time(pyramids, monkeypatch):
    p = pyramids["u8"]
    original = host.zarr_get

    async def slow(store, key):
        if store == p.name and key == "zarr.json":
            await asyncio.sleep(30)
        return await original(store, key)

    monkeypatch.setattr(host, "zarr_get", slow)
    text, status = svg_with_status(multiscale(p, CHANNELS["u8"]), stores=p.stores, cache_enabled=False, timeout=200,
                                   **frame())
    assert status == 1 and "<image" not in text
    assert pick_at(20, 15, multiscale(p, CHANNELS["u8"]), stores=p.stores, cache_enabled=False, timeout=200,
                   **frame())[2] == []


# ---- metadata and parameter failures ------------------------------------------

def write_group(root, path, ome=None, shape=(8, 8)):
    """A group with one array "0" (no chunks written) and the given "ome" attribute."""
    group = zarr.open_group(str(root / path), mode="w", zarr_format=3)
    group.create_array("0", shape=shape, dtype="uint8", chunks=tuple(min(8, max(1, n)) for n in shape))
    if ome is not None:
        group.attrs["ome"] = ome


def ome(axes=("y", "x"), units=("micrometer", "micrometer"), datasets=None, scale=(1.0, 1.0)):
    return {"version": "0.5", "multiscales": [{
        "axes": [{"name": a, "type": "space", **({"unit": u} if u else {})} for a, u in zip(axes, units)],
        "datasets": datasets if datasets is not None else [
            {"path": "0", "coordinateTransformations": [{"type": "scale", "scale": list(scale)}]}]}]}


@pytest.fixture(scope="module")
def broken(tmp_path_factory):
    root = tmp_path_factory.mktemp("broken")
    write_group(root, "plain")
    # OME-NGFF 0.4 keeps "multiscales" among the attributes of a format-2 group.
    group = zarr.open_group(str(root / "ome_04"), mode="w", zarr_format=2)
    group.create_array("0", shape=(8, 8), dtype="uint8", chunks=(8, 8))
    group.attrs["multiscales"] = [{**ome()["multiscales"][0], "version": "0.4"}]
    write_group(root, "unparsable", {"multiscales": [{"axes": 5, "datasets": []}]})
    write_group(root, "no_multiscales", {"version": "0.5"})
    write_group(root, "angle", ome(axes=("angle", "y", "x"), units=(None, None, None)), shape=(2, 8, 8))
    write_group(root, "x_seconds", ome(units=("second", "second")))
    write_group(root, "y_furlongs", ome(units=("furlong", None)))
    write_group(root, "missing_array", ome(datasets=[{"path": "9", "coordinateTransformations": []}]))
    write_group(root, "empty_array", ome(), shape=(0, 8))
    write_group(root, "no_datasets", ome(datasets=[]))
    write_group(root, "short_scale", ome(scale=(1.0,)))
    write_group(root, "rank", ome(), shape=(2, 8, 8))
    write_group(root, "zero_scale", ome(scale=(0.0, 1.0)))
    # zarr-python writes these factors as the bare tokens NaN and Infinity.
    write_group(root, "nan_scale", ome(scale=(float("nan"), 1.0)))
    write_group(root, "inf_scale", ome(scale=(1.0, float("-inf"))))
    # Finite in the document, beyond the single-precision range.
    write_group(root, "huge_scale", ome(scale=(1e183, 1.0)))
    # Metadata only (no chunks written): extents beyond 32 bits.
    write_group(root, "too_wide", ome(), shape=(8, 2 ** 32 + 1))
    group = zarr.open_group(str(root / "huge_chunk"), mode="w", zarr_format=3)
    group.create_array("0", shape=(8, 8), dtype="uint8", chunks=(8, 2 ** 32 + 8))
    group.attrs["ome"] = ome()
    # 200 x 200 pixels in 1 x 1 chunks (none written): 40000 tiles in view.
    group = zarr.open_group(str(root / "tiny_chunks"), mode="w", zarr_format=3)
    group.create_array("0", shape=(200, 200), dtype="uint8", chunks=(1, 1))
    group.attrs["ome"] = ome()
    return register(root)


@pytest.mark.parametrize("params, message", [
    ({"group_path": "absent"}, "Failed to open zarr group for OME-Zarr metadata: "),
    ({"group_path": "plain"}, 'OME attribute missing: the group "/plain" has no "ome" attribute, which holds the '
                              'OME-NGFF 0.5 multiscales metadata that multiscale layers read'),
    ({"group_path": "ome_04"}, 'OME attribute missing: the group "/ome_04" has no "ome" attribute; its "multiscales" '
                               'attribute is OME-NGFF 0.4 metadata, and multiscale layers read only OME-NGFF 0.5 '
                               '("multiscales" inside "ome")'),
    ({"group_path": "unparsable"}, "Failed to parse OME attributes: invalid type: integer `5`"),
    ({"group_path": "no_multiscales"}, "Expected OME-NGFF multiscales metadata"),
    ({"group_path": "angle"}, "Invalid OME-Zarr dimension order 'ayx': Invalid dimension character 'a'"),
    ({"group_path": "x_seconds"}, "Expected space unit for X axis, got non-space unit: second"),
    ({"group_path": "y_furlongs"}, "Expected space unit for Y axis, got non-space unit: furlong"),
    ({"group_path": "missing_array"}, "Failed to open array at missing_array/9: "),
    ({"group_path": "empty_array"}, "Failed to get chunk shape for origin chunk: "),
    ({"group_path": "no_datasets"}, "The OME-Zarr multiscale 0 has no datasets"),
    ({"group_path": "plain", "multiscale_index": 0}, "OME attribute missing"),
    ({"group_path": "short_scale"}, "has 1 factors, too few for the axes YX"),
    ({"group_path": "rank"}, "has 3 dimensions, but the multiscale has 2 axes (YX)"),
    ({"group_path": "zero_scale"}, "model_matrix must be invertible to compute visible tiles"),
    ({"group_path": "nan_scale"}, "The scale of the OME-Zarr dataset nan_scale/0 has the factor NaN along Y, "
                                  "which is not finite"),
    ({"group_path": "inf_scale"}, "The scale of the OME-Zarr dataset inf_scale/0 has the factor -inf along X, "
                                  "which is not finite"),
    ({"group_path": "huge_scale"}, "The scale of the OME-Zarr dataset huge_scale/0 has the factor 1e183 along Y, "
                                   "which is beyond the single-precision range"),
    ({"group_path": "too_wide"}, "OME-Zarr array at too_wide/0 has a width of 4294967297, beyond the 4294967295"),
    ({"group_path": "tiny_chunks"}, "The view shows 40000 tiles of an OME-Zarr level of 200 x 200 pixels"),
    ({"group_path": "short_scale", "multiscale_index": 1},
     "multiscale_index 1 is out of range: the OME-Zarr group has 1 multiscales"),
    ({"group_path": "plain", "multiscale_index": "0"}, "invalid type: string \"0\""),
    ({"group_path": "plain", "store_name": "other"}, "Zarr layer store_name \"other\" is not present"),
])
def test_failures(broken, params, message):
    name, stores = broken
    params = {"store_name": name, "channel_settings": [{"c_index": 0, **CH0}], **params}
    got = failure(layer("OmeZarrBitmapMultiscaleLayer", **params), **frame("wide"), stores=stores)
    assert message in got


def test_non_finite_attributes_as_zarr_python_writes_them(tmp_path):
    # zarr-python writes NaN and infinities as bare tokens; where they play no
    # part (other attributes, the factor of a channel axis) the group draws as
    # one without them.
    texts = []
    for path, extra, scale in (("finite", {}, (1.0, 1.0, 1.0)),
                               ("non_finite", {"contrast": float("nan"), "limits": [float("inf"), float("-inf")]},
                                (float("nan"), 1.0, 1.0))):
        write_group(tmp_path, path, ome(axes=("c", "y", "x"), units=(None, "micrometer", "micrometer"), scale=scale),
                    shape=(1, 8, 8))
        zarr.open_group(str(tmp_path / path), mode="r+").attrs.update(extra)
        name, stores = register(tmp_path / path)
        texts.append(svg(layer("OmeZarrBitmapMultiscaleLayer", store_name=name, layer_id="img",
                               channel_settings=[{"c_index": 0, **CH0}]), stores=stores, **frame()))
    assert "NaN" in (tmp_path / "non_finite" / "zarr.json").read_text()
    assert texts[0] == texts[1] and texts[0].count("<image") == 1


def test_a_chunk_wider_than_32_bits_makes_one_tile(broken):
    name, stores = broken
    text = svg(layer("OmeZarrBitmapMultiscaleLayer", store_name=name, group_path="huge_chunk", layer_id="img",
                     channel_settings=[{"c_index": 0, **CH0}]), stores=stores, **frame())
    assert text.count("<image") == 1


def test_empty_channel_settings_fail_in_the_tiles(pyramids):
    p = pyramids["u8"]
    message = failure(multiscale(p, []), **frame("level2"), stores=p.stores)
    assert "channel_settings must contain at least one channel" in message


@pytest.mark.parametrize("kind, channels, said", [
    ("OmeZarrBitmapMultiscaleLayer", [{"c_index": 0, "window": [0, 1], "color": [0, float("inf"), 0]}],
     'OmeZarrBitmapMultiscaleLayer "img": Channel 0 color (0, inf, 0) has components outside the range [0.0, 1.0].'),
    ("OmeZarrBitmaskMultiscaleLayer", [],
     'OmeZarrBitmaskMultiscaleLayer "img": channel_settings must contain at least one channel'),
])
def test_the_checks_of_the_loaded_tiles_name_the_layer(pyramids, kind, channels, said):
    p = pyramids["u8"]
    assert failure(multiscale(p, channels, kind), **frame("level2"), stores=p.stores).endswith(said)


# ---- the metadata memo --------------------------------------------------------

MEMO_SCRIPT = COUNTED_READS + r"""
name, root, cam = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
host.register_directory_store(name, root)

def render(cache=True, index=0, path=root):
    stores = {name: {"store_type": "LocalStore", "store_params": {"path": path}}}
    params = {"layer_id": "img", "multiscale_index": index,
              "channel_settings": [{"c_index": 0, "window": [0, 255], "color": [1, 1, 1]}]}
    layer = {"layer_type": "OmeZarrBitmapMultiscaleLayer", "layer_params": params}
    _, keys = render_counted([layer], stores, cache, width=12, height=9, aspect_ratio_mode="Ignore",
                             camera_view=cam)
    metadata = sum(k.endswith("zarr.json") for k in keys)
    return metadata, len(keys) - metadata

print(*render(), *render(), *render(index=1), *render(cache=False), *render(path=root + "/."))
"""


def test_memo_reads_metadata_once_per_multiscale(tmp_path):
    base = (np.arange(H * W).reshape(H, W) % 251).astype(np.uint8)
    p = Pyramid(tmp_path / "memo", base, "yx")
    attrs = zarr.open_group(str(tmp_path / "memo"), mode="r+").attrs
    attrs["ome"] = {**attrs["ome"], "multiscales": attrs["ome"]["multiscales"] * 2}
    env = {**os.environ, "ZELTO_DERAD_WORKER_THREADS": "1"}
    out = subprocess.run([sys.executable, "-c", MEMO_SCRIPT, p.name, str(tmp_path / "memo"),
                          json.dumps(VIEWS["level1"][0])], env=env,
                         capture_output=True, text=True, timeout=HANG_BOUND)
    assert out.returncode == 0, out.stderr
    meta1, chunks1, meta2, chunks2, meta3, chunks3, meta4, chunks4, meta5, chunks5 = map(int, out.stdout.split())
    # The group and three arrays, then the chunks of levels 2 and 1: one for
    # level 2's tile, two for each level-1 tile of the bottom grid row (its
    # rows straddle two chunk rows) and one for each of the top row.
    assert (meta1, chunks1) == (4, 1 + 2 * 2 + 2)
    # Again: nothing is read.
    assert (meta2, chunks2) == (0, 0)
    # Another multiscale of the group reads its metadata; the planes are memoised.
    assert (meta3, chunks3) == (4, 0)
    # Without the memo everything is read again.
    assert (meta4, chunks4) == (4, 7)
    # The same store name at another location is another store.
    assert (meta5, chunks5) == (4, 7)


# ---- memory, concurrency and occlusion of many tiles --------------------------

def write_levels(root, levels, chunks, write=True):
    """A yx multiscale of the given level arrays (scales 1, 2, 4 ... um) in
    chunks of `chunks`; with `write` False only the metadata is written."""
    group = zarr.open_group(str(root), mode="w", zarr_format=3)
    datasets = []
    for k, data in enumerate(levels):
        arr = group.create_array(str(k), shape=data.shape, dtype=data.dtype, chunks=chunks)
        if write:
            arr[...] = data
        datasets.append({"path": str(k), "coordinateTransformations": [{"type": "scale", "scale": [2.0 ** k] * 2}]})
    group.attrs["ome"] = {"version": "0.5", "multiscales": [{"axes": [axis("y"), axis("x")], "datasets": datasets}]}
    return register(root)


@pytest.mark.parametrize("shape, chunks, output, message", [
    # 25 tiles of 8192 x 8192 pixels (nothing written): 3.2 GB of pixels.
    ((40000, 40000), (8192, 8192), {"format": "Vector", **CPU}, "would load 25 tiles taking about 3053 MiB"),
])
def test_a_view_needing_too_much_memory_fails_before_building_it(tmp_path, shape, chunks, output, message):
    name, stores = write_levels(tmp_path / "big", [np.zeros(shape, np.uint16)], chunks, write=False)
    params = dict(width=64, height=64, camera_view=camera(0, shape[1], 0, shape[0]), aspect_ratio_mode="Ignore",
                  stores=stores, **output)
    with pytest.raises(WorkFailed) as e:
        run(render_py, **plot(multiscale(SimpleNamespace(name=name), [{"c_index": 0, **CH0}]), **params))
    assert "OME-Zarr multiscale layer \"img\" " + message in str(e.value)
    assert "more than the 1024 MiB a layer may " in str(e.value)


LABEL_FILL = {"c_index": 0, "fill_color": {"color_mode": "Quantitative", "color_params": {
    "values": {"dtype": "Float32", "values": [i / 300 for i in range(300)]}, "colormap": "Viridis"}}}


@pytest.mark.parametrize("kind, channel", [("OmeZarrBitmapMultiscaleLayer", {"c_index": 0, **CH0}),
                                           ("OmeZarrBitmaskMultiscaleLayer", LABEL_FILL)])
def test_thousands_of_tiny_tiles_draw_as_one_image(tmp_path, kind, channel):
    # 4096 tiles of 4 x 4 pixels share their layer's pipeline and channel
    # textures: before, each compiled its own pipeline, which took 25 s and
    # 5.6 GB, and the view was refused.
    image = np.random.default_rng(7).integers(0, 300, (256, 256)).astype(np.uint16)
    params = dict(width=256, height=256, camera_view=camera(0, 256, 0, 256), aspect_ratio_mode="Ignore")
    pictures = []
    for chunks in [(4, 4), (256, 256)]:
        name, stores = write_levels(tmp_path / f"tiles{chunks[0]}", [image], chunks)
        out = run(render_py, **plot(multiscale(SimpleNamespace(name=name), [channel], kind=kind),
                                    stores=stores, **params))
        assert out[-1] == 0
        pictures.append(out)
    assert pictures[0] == pictures[1]
    # Every pixel of the image is in the picture, coloured from its value.
    rgba = np.frombuffer(pictures[0][:-1], np.uint8).reshape(256, 256, 4)
    assert len(np.unique(rgba[..., :3].reshape(-1, 3), axis=0)) > 200


def test_every_tile_loads_at_once(tmp_path, monkeypatch):
    # 256 one-chunk tiles whose chunk reads answer only once every one of
    # them has been asked for.  Loaded 64 at a time, the first 64 would wait
    # for the others for ever and the call would end at its limit (a minute:
    # room for a machine far slower than any that draws it in time).
    name, stores = write_levels(tmp_path / "slow", [np.zeros((128, 128), np.uint8)], (8, 8), write=False)
    original = host.zarr_get
    asked = set()

    async def together(store, key):
        if store == name and "/c/" in key:
            asked.add(key)
            while len(asked) < 256:
                await asyncio.sleep(0.01)
        return await original(store, key)

    monkeypatch.setattr(host, "zarr_get", together)
    text, status = svg_with_status(multiscale(SimpleNamespace(name=name), [{"c_index": 0, **CH0}]), stores=stores,
                                   cache_enabled=False, timeout=60000, width=32, height=32,
                                   camera_view=camera(0, 128, 0, 128), aspect_ratio_mode="Ignore")
    assert status == 0 and len(asked) == 256
    assert text.count("<image") == 256


@pytest.fixture(scope="module")
def discs(tmp_path_factory):
    """Labels 1-4 of four discs on 256 x 256 pixels, three levels in chunks of 64."""
    rows, cols = np.mgrid[0:256, 0:256]
    labels = np.zeros((256, 256), np.uint8)
    for label, (r, c) in enumerate([(64, 64), (64, 192), (192, 64), (192, 192)], start=1):
        labels[(rows - r) ** 2 + (cols - c) ** 2 < 50 ** 2] = label
    root = tmp_path_factory.mktemp("discs")
    name, stores = write_levels(root, [labels[::2 ** k, ::2 ** k] for k in range(3)], (64, 64))
    return labels, name, stores


def test_labels_zoomed_in_paint_only_the_finest_labels(discs, monkeypatch):
    labels, name, stores = discs
    # 1 um per output pixel over x, y in [0, 64] um: level 0's bottom-left
    # tile, under level 1's and level 2's tiles, which reach beyond the view.
    view = dict(width=64, height=64, camera_view=camera(0, 64, 0, 64), aspect_ratio_mode="Ignore", stores=stores,
                cache_enabled=False)
    mask = multiscale(SimpleNamespace(name=name), [{"c_index": 0}], kind="OmeZarrBitmaskMultiscaleLayer")
    painted = raster(mask, **view)[..., 3] > 0
    inside = labels[192:256, 0:64] > 0  # output rows from the top are level-0 rows 192..255
    assert painted[inside].all()
    assert np.count_nonzero(painted & ~inside) == 0

    # With level 0's chunk missing the coarse labels show.
    original = host.zarr_get

    async def slow(store, key):
        if store == name and key == "0/c/3/0":
            await asyncio.sleep(30)
        return await original(store, key)

    monkeypatch.setattr(host, "zarr_get", slow)
    pixels, status = raster_with_status(mask, timeout=1000, **view)
    assert status == 1
    coarse = pixels[..., 3] > 0
    assert coarse.any() and np.count_nonzero(coarse & ~inside) > 0


def test_picks_in_a_narrow_far_view_answer_the_tile_the_point_lies_in(tmp_path):
    # Pixels of 0.375 m in chunks of 8: four tiles meet at (3, 3) m, in the
    # middle of a view 1e-6 m wide, where f32 data values lie a quarter of the
    # view apart.  A point on either side of a border is in that side's tile.
    from fractions import Fraction

    from test_camera_placement import View, camera_of

    size = 64
    root = tmp_path / "meters"
    group = zarr.open_group(str(root), mode="w", zarr_format=3)
    data = np.arange(16 * 16, dtype=np.uint8).reshape(16, 16)
    arr = group.create_array("0", shape=data.shape, dtype=data.dtype, chunks=(8, 8))
    arr[...] = data
    datasets = [{"path": "0", "coordinateTransformations": [{"type": "scale", "scale": [0.375, 0.375]}]}]
    group.attrs["ome"] = {"version": "0.5",
                          "multiscales": [{"axes": [axis("y", "meter"), axis("x", "meter")], "datasets": datasets}]}
    name, stores = register(root)
    offset, width = 3 - 5e-7, 1e-6
    view = View(offset, width)
    kw = dict(width=size, height=size, camera_view=camera_of(offset, width), aspect_ratio_mode="Ignore",
              stores=stores)
    border = float(view.px(Fraction(3)))  # screen pixels from the left and from the bottom (64 wide)
    assert 8 < border < size - 8
    image = layer("OmeZarrBitmapMultiscaleLayer", layer_id="img", store_name=name,
                  channel_settings=[{"c_index": 0, **CH0}])
    for dx in (-3, 3):
        for dy in (-3, 3):
            _, _, results = pick_at(border + dx, border + dy, image, **kw)
            tx, ty = int(dx > 0), int(dy > 0)
            [(layer_id, info)] = results
            assert layer_id == f"img_level0_tile_{ty}_{tx}"
            assert (info["array_x"], info["array_y"]) == (str(7 + tx), str(8 - ty))
