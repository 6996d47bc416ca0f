"""The shipped host store module: registration, reads, readiness, key confinement."""

import asyncio

import pytest

from zelto_derad import zarr as host


@pytest.fixture
def dir_store(tmp_path):
    root = tmp_path / "root"
    (root / "a").mkdir(parents=True)
    (root / "a" / "c").write_bytes(b"0123456789")
    (tmp_path / "secret").write_bytes(b"outside")
    host.register_directory_store("d", root)
    yield root
    host.unregister_store("d")


@pytest.fixture
def mem_store():
    s = host.register_memory_store("m", {"x/y": b"abcdef", "empty": b""})
    yield s
    host.unregister_store("m")


@pytest.mark.parametrize("store", ["d", "m"])
def test_reads_and_readiness(dir_store, mem_store, store):
    key = "a/c" if store == "d" else "x/y"
    whole = asyncio.run(host.zarr_get(store, key))
    assert asyncio.run(host.zarr_get_range_from_offset(store, key, 2, 3)) == whole[2:5]
    assert asyncio.run(host.zarr_get_range_from_end(store, key, 4)) == whole[-4:]
    assert asyncio.run(host.zarr_get_range_from_end(store, key, 0)) == b""
    assert asyncio.run(host.zarr_get(store, "missing/key")) is None
    assert host.zarr_get_status(store, key) == host.READY
    assert host.zarr_get_status(store, "missing") == host.UNAVAILABLE
    assert host.zarr_get_range_from_offset_status(store, key, 0, 1) == host.READY
    assert host.zarr_get_range_from_end_status(store, key, 1) == host.READY


def test_empty_value_is_not_missing(mem_store):
    assert asyncio.run(host.zarr_get("m", "empty")) == b""


@pytest.mark.parametrize("key", ["../secret", "/etc/passwd", "a/../../secret", "..", "a\\..\\..\\secret", "C:/x"])
@pytest.mark.parametrize("store", ["d", "m"])
def test_keys_cannot_leave_the_root(dir_store, mem_store, store, key):
    with pytest.raises(ValueError):
        asyncio.run(host.zarr_get(store, key))
    with pytest.raises(ValueError):
        host.zarr_get_status(store, key)


def test_symlink_out_of_the_root_is_refused(dir_store, tmp_path):
    (dir_store / "link").symlink_to(tmp_path / "secret")
    with pytest.raises(ValueError):
        asyncio.run(host.zarr_get("d", "link"))


def test_unknown_store_and_custom_stores():
    with pytest.raises(KeyError):
        host.zarr_get("nope", "k")

    class Custom:
        async def get(self, key):
            return b"c:" + key.encode()

        async def get_range(self, key, offset, length):
            return b"r"

        async def get_suffix(self, key, length):
            return b"s"

    host.register_store("custom", Custom())
    try:
        assert asyncio.run(host.zarr_get("custom", "k")) == b"c:k"
        assert host.zarr_get_status("custom", "k") == host.READY
    finally:
        host.unregister_store("custom")
    with pytest.raises(TypeError):
        host.register_store("bad", object())


def test_fonts_directory(tmp_path):
    (tmp_path / "Fam" / "normal").mkdir(parents=True)
    (tmp_path / "Fam" / "normal" / "bold.ttf").write_bytes(b"ttf")
    host.set_fonts_directory(tmp_path)
    try:
        assert asyncio.run(host.zarr_get(host.FONTS_STORE, "Fam/normal/bold.ttf")) == b"ttf"
    finally:
        host.unregister_store(host.FONTS_STORE)
