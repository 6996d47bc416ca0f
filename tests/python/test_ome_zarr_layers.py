"""The single-array OME-Zarr image and label layers through the module's
entry functions: output equal to inline image and mask layers with the same
data, pick coordinates in the whole array, parameter, store and metadata
failures, and loads that are not finished in time."""

import asyncio
import itertools
import json

import numpy as np
import pytest
import zarr

import zelto_derad.zarr as host
from zelto_derad._internal import pick_py
from conftest import CPU, failure, plot, run, svg, svg_with_status

_names = itertools.count()

# Two channels of 6 rows x 8 columns, C Y X.
IMAGE = np.arange(2 * 6 * 8, dtype=np.uint16).reshape(2, 6, 8) * 5
LABELS = (np.arange(6 * 8, dtype=np.uint32).reshape(1, 6, 8) // 5)
CH0 = {"window": [0, 300], "color": [1, 0, 0]}
CH1 = {"window": [0, 500], "color": [0, 1, 1]}


def layer(kind, **params):
    return {"layer_type": kind, "layer_params": params}


def write_ome_zarr(tmp_path, data, axes="cyx", dtype=None, zarr_format=3):
    """An OME-Zarr image group with one level "0" written with zarr-python,
    registered as a directory store; returns the `stores` map."""
    name = f"ome_zarr_{next(_names)}"
    root = tmp_path / name
    group = zarr.open_group(str(root), mode="w", zarr_format=zarr_format)
    group.attrs["ome"] = {
        "version": "0.5",
        "multiscales": [{
            "axes": [{"name": a, "type": "channel" if a == "c" else "space",
                      **({} if a == "c" else {"unit": "micrometer"})} for a in axes],
            "datasets": [{"path": "0", "coordinateTransformations": [
                {"type": "scale", "scale": [1.0] * len(axes)}]}],
        }],
        "omero": {"channels": [{"color": "FF0000", "window": {"start": 0, "end": 300}}]},
    }
    arr = group.create_array("0", shape=data.shape, dtype=dtype or data.dtype, chunks=(1, 1, 4, 4)[-data.ndim:])
    arr[...] = data
    host.register_directory_store(name, root)
    return name, root, {name: {"store_type": "LocalStore", "store_params": {"path": str(root)}}}


@pytest.fixture
def image(tmp_path):
    return write_ome_zarr(tmp_path, IMAGE)


@pytest.fixture
def labels(tmp_path):
    return write_ome_zarr(tmp_path, LABELS)


def numeric(dtype, values):
    return {"dtype": dtype, "values": [v.item() for v in values.ravel()]}


@pytest.mark.parametrize("slices", [
    {},
    {"slice_x": [2, 7], "slice_y": [1, 4]},
])
@pytest.mark.parametrize("with_metadata", [False, True])
def test_image_equals_an_inline_bitmap(image, slices, with_metadata):
    name, root, stores = image
    xs, xe = slices.get("slice_x", [0, 8])
    ys, ye = slices.get("slice_y", [0, 6])
    extra = {"array_metadata": json.loads((root / "0" / "zarr.json").read_text())} if with_metadata else {}
    ome = layer("OmeZarrBitmapLayer", array_path="0", array_shape=[2, 6, 8], array_dimension_order="CYX",
                channel_settings=[{"c_index": 1, **CH0}, [0, CH1["window"], CH1["color"]]], layer_id="img",
                **slices, **extra)
    region = IMAGE[[1, 0], ys:ye, xs:xe]
    inline = layer("BitmapLayer", layer_id="img", pixel_offset=[xs, 6 - ye], dimension_order="CYX",
                   shape=list(region.shape), channel_settings=[CH0, CH1], data=numeric("Uint16", region))
    got = svg(ome, stores=stores, width=40, height=30)
    assert "<image" in got
    assert got == svg(inline, stores=stores, width=40, height=30)


def test_label_layer_equals_an_inline_bitmask(labels):
    name, root, stores = labels
    channel = {"filled": True, "fill_color": {"color_mode": "UniformRgb", "color_params": [0, 128, 255]}}
    ome = layer("OmeZarrBitmaskLayer", array_path="0", array_shape=[1, 6, 8], array_dimension_order="cyx",
                channel_settings=[{"c_index": 0, **channel}], slice_y=[2, 6], layer_id="m")
    region = LABELS[:, 2:6, :]
    inline = layer("BitmaskLayer", layer_id="m", pixel_offset=[0, 0], dimension_order="CYX",
                   shape=list(region.shape), channel_settings=[channel], data=numeric("Uint32", region))
    assert svg(ome, stores=stores, width=40, height=30) == svg(inline, stores=stores, width=40, height=30)


def test_xy_order_gives_column_runs(tmp_path):
    data = np.arange(5 * 3, dtype=np.float32).reshape(5, 3)
    name, root, stores = write_ome_zarr(tmp_path, data, axes="xy")
    ome = layer("OmeZarrBitmapLayer", array_path="0", array_shape=[5, 3], array_dimension_order="XY",
                channel_settings=[{"c_index": 0, **CH0}])
    inline = layer("BitmapLayer", pixel_offset=[0, 0], dimension_order="CXY", shape=[1, 5, 3],
                   channel_settings=[CH0], data=numeric("Float32", data))
    assert svg(ome, stores=stores, width=40, height=30) == svg(inline, stores=stores, width=40, height=30)


def test_pick_answers_whole_array_coordinates(image):
    name, root, stores = image
    matrix = [1 / 8, 0, 0, 0, 0, 1 / 6, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1]
    ome = layer("OmeZarrBitmapLayer", array_path="0", array_shape=[2, 6, 8], array_dimension_order="CYX",
                channel_settings=[{"c_index": 0, **CH0}], slice_x=[2, 7], slice_y=[1, 4], layer_id="img",
                model_matrix=matrix)
    region = IMAGE[0:1, 1:4, 2:7]
    inline = layer("BitmapLayer", layer_id="img", pixel_offset=[2, 2], dimension_order="CYX", shape=[1, 3, 5],
                   channel_settings=[CH0], data=numeric("Uint16", region), model_matrix=matrix)

    def pick(lay):
        result = run(pick_py, 20, 15, **plot(lay, width=40, height=30, stores=stores, **CPU))
        return [r["info"] for r in result["layer_results"]]

    [want] = pick(inline)
    [got] = pick(ome)
    assert {k: got[k] for k in want} == want
    assert got["array_x"] == str(int(want["x"]) + 2)
    assert got["array_y"] == str(int(want["y"]) + 1)


@pytest.mark.parametrize("dtype, values", [
    ("uint32", [16777217, 4170826690, 2**32 - 1]),
    ("int64", [-2**63, 2**63 - 1, -(2**53 + 1)]),
    ("uint64", [2**64 - 1, 2**53 + 1, 2**32 + 3]),
])
def test_pick_answers_integer_pixels_exactly(tmp_path, dtype, values):
    # Three channels, each a 2 x 2 plane of one value beyond what f32 holds.
    data = np.array(values, dtype=dtype)[:, None, None] * np.ones((1, 2, 2), dtype=dtype)
    name, root, stores = write_ome_zarr(tmp_path, data)
    half = [1 / 2, 0, 0, 0, 0, 1 / 2, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1]
    ome = layer("OmeZarrBitmapLayer", array_path="0", array_shape=[3, 2, 2], array_dimension_order="CYX",
                channel_settings=[{"c_index": c, **CH0} for c in range(3)], model_matrix=half)
    result = run(pick_py, 20, 15, **plot(ome, width=40, height=30, stores=stores, **CPU))
    [info] = [r["info"] for r in result["layer_results"]]
    assert [info[f"channel_{c}"] for c in range(3)] == [str(v) for v in values]


BASE = dict(array_path="0", array_shape=[2, 6, 8], array_dimension_order="CYX",
            channel_settings=[{"c_index": 0, **CH0}])


@pytest.mark.parametrize("params, message", [
    ({"array_path": "missing"}, "Failed to open array at missing: "),
    ({"array_dimension_order": "XQ"}, "Invalid dimension character 'Q'"),
    ({"array_dimension_order": "TZCYXX"}, "Too many dimensions: 6"),
    ({"array_dimension_order": "ZX"}, "OmeDimensionOrder must contain Y"),
    ({"channel_settings": [{"c_index": 2, **CH0}]}, "Zarr error during OmeZarrBitmapLayer prepare: "),
    # Reversed ranges: the subset does not lie within the array.
    ({"slice_x": [3, 1]}, "Zarr error during OmeZarrBitmapLayer prepare: InvalidSubset("),
    ({"slice_y": [5, 0], "array_metadata": "stored"}, "Zarr error during OmeZarrBitmapLayer prepare: InvalidSubset("),
    ({"channel_settings": []}, "channel_settings must contain at least one channel"),
    ({"array_shape": [2, 6]}, "array_shape"),
    ({"store_name": "other"}, "Zarr layer store_name \"other\" is not present in the top-level `stores` map"),
    ({"array_metadata": {"zarr_format": 3, "node_type": "array"}}, "Failed to create array at 0: "),
    ({"channel_settings": [{"c_index": 0, "window": [0, 1]}]}, "missing field `color`"),
    # Metadata alone claims a plane of 2^32 elements.
    ({"array_shape": [2, 65536, 65536], "array_metadata": {
        "zarr_format": 3, "node_type": "array", "shape": [2, 65536, 65536], "data_type": "uint16",
        "chunk_grid": {"name": "regular", "configuration": {"chunk_shape": [1, 256, 256]}},
        "chunk_key_encoding": {"name": "default"}, "fill_value": 0,
        "codecs": [{"name": "bytes", "configuration": {"endian": "little"}}]}},
     'Zarr array "/0" of shape [2, 65536, 65536] is too large to read'),
])
def test_failures(image, params, message):
    name, root, stores = image
    if params.get("array_metadata") == "stored":
        params = {**params, "array_metadata": json.loads((root / "0" / "zarr.json").read_text())}
    assert message in failure(layer("OmeZarrBitmapLayer", **{**BASE, **params}), stores=stores, width=40, height=30)


@pytest.mark.parametrize("channels, said", [
    ([{"c_index": 0, "window": [0, 1], "color": [1.5, 0, 0]}],
     'OmeZarrBitmapLayer "img": Channel 0 color (1.5, 0, 0) has components outside the range [0.0, 1.0].'),
    ([], 'OmeZarrBitmapLayer "img": channel_settings must contain at least one channel'),
])
def test_the_checks_of_the_loaded_image_name_the_layer(image, channels, said):
    name, root, stores = image
    given = layer("OmeZarrBitmapLayer", **{**BASE, "layer_id": "img", "channel_settings": channels})
    assert failure(given, stores=stores, width=40, height=30).endswith(said)


@pytest.mark.parametrize("layer_type", ["OmeZarrBitmapLayer", "OmeZarrBitmaskLayer"])
@pytest.mark.parametrize("params, said", [
    ({"array_path": "1"}, 'Failed to open array at 1: NodeNotFound(no array at "/1") (array_path "1" in store'),
    ({"array_metadata": {"zarr_format": 3, "node_type": "array"}}, "Failed to create array at 0: "),
])
def test_an_array_that_cannot_be_had_names_the_layer_the_key_and_the_store(image, layer_type, params, said):
    # The store holds the array "0" only.
    name, root, stores = image
    channels = [[0]] if layer_type == "OmeZarrBitmaskLayer" else BASE["channel_settings"]
    given = layer(layer_type, **{**BASE, "layer_id": "img", "channel_settings": channels, **params})
    message = failure(given, stores=stores, width=40, height=30)
    assert f'{layer_type} "img": {said}' in message, message
    assert message.endswith(f'(array_path "{params.get("array_path", "0")}" in store "{name}")'), message


def test_label_failure_names_the_label_layer(image):
    name, root, stores = image
    params = {**BASE, "channel_settings": [[5]]}
    assert "Zarr error during OmeZarrBitmaskLayer prepare: " in failure(layer("OmeZarrBitmaskLayer", **params),
                                                                        stores=stores, width=40, height=30)


def test_unsupported_data_type(tmp_path):
    name, root, stores = write_ome_zarr(tmp_path, np.zeros((1, 2, 2), dtype=bool))
    params = {**BASE, "array_shape": [1, 2, 2]}
    assert "Unsupported zarr data type: bool" in failure(layer("OmeZarrBitmapLayer", **params), stores=stores,
                                                         width=40, height=30)


def test_a_load_beyond_the_time_limit_makes_the_render_incomplete(image, monkeypatch):
    name, root, stores = image
    original = host.zarr_get

    async def slow(store, key):
        if "/c/" in key:
            await asyncio.sleep(30)
        return await original(store, key)

    monkeypatch.setattr(host, "zarr_get", slow)
    text, status = svg_with_status(layer("OmeZarrBitmapLayer", **BASE), stores=stores, timeout=100, cache_enabled=False,
                                   width=40, height=30)
    assert status == 1 and "<image" not in text


def test_z_and_t_pick_one_plane(tmp_path):
    data = np.arange(2 * 3 * 4 * 5, dtype=np.int16).reshape(2, 3, 4, 5)
    name, root, stores = write_ome_zarr(tmp_path, data, axes="tzyx")
    ome = layer("OmeZarrBitmapLayer", array_path="0", array_shape=[2, 3, 4, 5], array_dimension_order="TZYX",
                target_t=1, target_z=2, channel_settings=[{"c_index": 7, **CH0}, {"c_index": 0, **CH1}])
    # Without a C axis every channel reads the same plane.
    planes = np.stack([data[1, 2], data[1, 2]])
    inline = layer("BitmapLayer", pixel_offset=[0, 0], dimension_order="CYX", shape=[2, 4, 5],
                   channel_settings=[CH0, CH1], data=numeric("Int16", planes))
    assert svg(ome, stores=stores, width=40, height=30) == svg(inline, stores=stores, width=40, height=30)


def test_a_failing_host_read_fails_the_call(image, monkeypatch):
    name, root, stores = image

    async def broken(store, key):
        if "/c/" in key:
            raise RuntimeError("store gone")
        return await original(store, key)

    original = host.zarr_get
    monkeypatch.setattr(host, "zarr_get", broken)
    message = failure(layer("OmeZarrBitmapLayer", **BASE), stores=stores, cache_enabled=False, width=40, height=30)
    assert "Zarr error during OmeZarrBitmapLayer prepare: " in message and "store gone" in message


@pytest.mark.parametrize("zarr_format", [2, 3])
def test_image_places_its_texels_as_a_bitmap_under_a_narrow_far_camera(tmp_path, zarr_format):
    # The bitmap of the placement test in a view [3, 3 + 1e-6]: its texels
    # read from the store through a slice whose place in the array is the
    # bitmap's pixel offset, so the layer places them as the bitmap does, and
    # where the exact map puts them.
    from test_bitmap_layer import TEXELS, assert_placed_as_the_camera_does, placed_images
    from test_camera_placement import CASES, View, camera_of

    offset, width = CASES["[3, 3 + 1e-6]"]
    view = View(offset, width)
    layers, placed = placed_images(view, width)
    bitmap = layers[0]["layer_params"]
    ox, oy = bitmap["pixel_offset"]
    texels = np.asarray(bitmap["data"]["values"], np.uint8).reshape(3, TEXELS, TEXELS)
    data = np.zeros((3, TEXELS + oy, TEXELS + ox), np.uint8)
    data[:, :TEXELS, ox:] = texels
    name, _, stores = write_ome_zarr(tmp_path, data, zarr_format=zarr_format)
    ome = layer("OmeZarrBitmapLayer", layer_id="bitmap", store_name=name, array_path="0", array_shape=list(data.shape),
                array_dimension_order="CYX", slice_x=[ox, ox + TEXELS], slice_y=[0, TEXELS],
                model_matrix=bitmap["model_matrix"],
                channel_settings=[{"c_index": k, **channel} for k, channel in enumerate(bitmap["channel_settings"])])
    kw = dict(camera_view=camera_of(offset, width), aspect_ratio_mode="Ignore")
    text, drawn = assert_placed_as_the_camera_does(view, [ome], {"bitmap": placed["bitmap"]}, stores=stores, **kw)
    assert "<image" in text
    assert drawn[..., 3].any()
