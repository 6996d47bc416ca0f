"""The shipped host store module: registration, reads, readiness, key confinement."""

import asyncio
import gc
import os
import subprocess
import sys
import textwrap
import threading
import time
import warnings

import numcodecs
import numpy as np
import pytest
import zarr

from conftest import CPU, HANG_BOUND, WorkFailed, plot, run
from zelto_derad import zarr as host
from zelto_derad._internal import extent_py, render_py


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
    # No store can hold such a key: its readiness is "unavailable".
    assert host.zarr_get_status(store, key) == host.UNAVAILABLE


@pytest.mark.parametrize(
    "offset, length, suffix, expected",
    [
        (2, 3, None, b"cde"),
        (0, 0, None, b""),
        (4, 10, None, b"ef"),       # cut at the end of the value
        (6, 1, None, b""),
        (9, 2, None, b""),          # beyond the end
        (None, None, 4, b"cdef"),
        (None, None, 6, b"abcdef"),
        (None, None, 10, b"abcdef"),  # longer than the value: all of it, never wrapped
        (None, None, 0, b""),
    ],
)
@pytest.mark.parametrize("store", ["d", "m"])
def test_byte_ranges_are_the_same_for_every_store(tmp_path, store, offset, length, suffix, expected):
    if store == "d":
        (tmp_path / "v").write_bytes(b"abcdef")
        host.register_directory_store(store, tmp_path)
    else:
        host.register_memory_store(store, {"v": b"abcdef"})
    try:
        if suffix is None:
            got = asyncio.run(host.zarr_get_range_from_offset(store, "v", offset, length))
        else:
            got = asyncio.run(host.zarr_get_range_from_end(store, "v", suffix))
    finally:
        host.unregister_store(store)
    assert got == expected


def test_symlink_out_of_the_root_is_refused(dir_store, tmp_path):
    (dir_store / "link").symlink_to(tmp_path / "secret")
    with pytest.raises(ValueError):
        asyncio.run(host.zarr_get("d", "link"))


def test_links_are_followed_only_within_the_root(dir_store, tmp_path):
    (dir_store / "to_c").symlink_to(dir_store / "a" / "c")
    (dir_store / "to_a").symlink_to(dir_store / "a")
    (dir_store / "out").symlink_to(tmp_path)
    assert asyncio.run(host.zarr_get("d", "to_c")) == b"0123456789"
    assert asyncio.run(host.zarr_get_range_from_offset("d", "to_a/c", 1, 2)) == b"12"
    assert asyncio.run(host.zarr_get("d", "to_a/nothing")) is None
    assert asyncio.run(host.zarr_get("d", "out/root/a/c")) == b"0123456789"  # leaves, then comes back
    # Out of the root through a linked directory: refused whether the file exists or not.
    for key in ["out/secret", "out/nothing"]:
        with pytest.raises(ValueError, match="leaves the store's root"):
            asyncio.run(host.zarr_get("d", key))


def test_a_link_to_a_pipe_outside_the_root_is_refused_without_waiting(dir_store, tmp_path):
    os.mkfifo(tmp_path / "pipe")
    (dir_store / "pipe").symlink_to(tmp_path / "pipe")
    with pytest.raises(ValueError, match="leaves the store's root"):
        asyncio.run(asyncio.wait_for(host.zarr_get("d", "pipe"), HANG_BOUND))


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


def test_fonts_without_a_fonts_store_are_unavailable():
    # Text falls back to the default face when no fonts store is registered;
    # any other store name that is not registered still fails.
    assert host.zarr_get_status(host.FONTS_STORE, "Inter/Normal/Normal.ttf") == host.UNAVAILABLE
    with pytest.raises(KeyError):
        host.zarr_get_status("nope", "k")


@pytest.mark.parametrize("refusals", [1, 2])
def test_reads_go_on_after_a_batch_found_no_host_thread(dir_store, monkeypatch, refusals):
    # A batch that no host thread could take fails the reads waiting then,
    # with the engine's MemoryError; the reads after it are served, and the
    # store's queue is free again.
    store = host.DirectoryStore(dir_store)
    real = host._read_files
    left = [refusals]

    def refusing(s, job):
        if left[0]:
            left[0] -= 1
            raise MemoryError("no host thread could be started for the store's work")
        real(s, job)

    monkeypatch.setattr(host, "_read_files", refusing)

    async def go():
        first = await asyncio.gather(*[store.get("a/c") for _ in range(40)], return_exceptions=True)
        later = await asyncio.wait_for(asyncio.gather(*[store.get("a/c") for _ in range(100)]), HANG_BOUND)
        return first, later

    first, later = asyncio.run(go())
    assert any(isinstance(r, MemoryError) for r in first)
    assert later == [b"0123456789"] * 100
    assert not host._read_queue(store)._queued and not host._read_queue(store)._pending


def reads_while_a_step_fails(monkeypatch, store, owner, step, failures):
    """With `owner.step` finding no memory its first `failures` times, reads
    of one key of the store: 2 * _MAX_BATCH + 5 at once (exceptions among
    the answers), then 100 more at once.  The two lists of answers and the
    failures left."""
    real = getattr(owner, step)
    left = [failures]

    def failing(*args):
        if left[0]:
            left[0] -= 1
            raise MemoryError
        return real(*args)

    monkeypatch.setattr(owner, step, failing)

    async def go():
        first = asyncio.gather(*[store.get("a/c") for _ in range(2 * host._MAX_BATCH + 5)], return_exceptions=True)
        first = await asyncio.wait_for(first, 60)
        later = await asyncio.wait_for(asyncio.gather(*[store.get("a/c") for _ in range(100)]), 60)
        return first, later

    first, later = asyncio.run(go())
    return first, later, left[0]


# (Where the step failed, what a read may be answered: a batch whose call
# failed before it took any read reads them all on its next call.)
@pytest.mark.parametrize("owner, step, reads_fail", [(host, "_by_loop", True), (host, "_hand_over", True),
                                                     (host._ReadQueue, "_go_on", True),
                                                     (host._ReadQueue, "_run", False)])
@pytest.mark.parametrize("failures", [1, 3])
def test_a_batch_that_finds_no_memory_answers_its_reads_and_the_queue_goes_on(dir_store, monkeypatch, owner, step,
                                                                              reads_fail, failures):
    # A step of a batch on its host thread finds no memory: its own call
    # before it took any read (_run), or after it took its reads out of the
    # queue, or while it answers them.  Before, those reads were never
    # answered, or the queue stayed marked as having a batch queued, and
    # every later read of the store waited behind them.
    store = host.DirectoryStore(dir_store)
    first, later, left = reads_while_a_step_fails(monkeypatch, store, owner, step, failures)
    assert left == 0
    assert any(isinstance(r, MemoryError) for r in first) == reads_fail
    assert all(isinstance(r, MemoryError) or r == b"0123456789" for r in first)
    assert later == [b"0123456789"] * 100
    queue = host._read_queue(store)
    assert not queue._queued and not queue._pending


def test_a_batch_called_again_on_another_thread_answers_the_reads_it_took(dir_store, monkeypatch):
    # A batch that raised after it took its reads is called again, and what it
    # took goes with the batch, not with the thread that ran it: here every
    # call of a batch runs on a thread of its own.
    threads = []

    def on_new_threads(s, job):
        def call():
            try:
                job()
            except MemoryError:
                again = threading.Thread(target=call)
                threads.append(again)
                again.start()

        first = threading.Thread(target=call)
        threads.append(first)
        first.start()

    monkeypatch.setattr(host, "_read_files", on_new_threads)
    store = host.DirectoryStore(dir_store)
    first, later, left = reads_while_a_step_fails(monkeypatch, store, host._ReadQueue, "_go_on", 1)
    for t in list(threads):
        t.join(60)
    assert left == 0
    # The reads the failed call took fail (those that were waiting when it
    # ran); every other read is served.
    assert 1 <= sum(isinstance(r, MemoryError) for r in first) <= host._MAX_BATCH
    assert all(isinstance(r, MemoryError) or r == b"0123456789" for r in first)
    assert later == [b"0123456789"] * 100
    queue = host._read_queue(store)
    assert not queue._queued and not queue._pending and not queue._running


# A plot over a directory store, drawn in a fresh interpreter that refuses to
# start any new Python thread, as Python 3.12 does once the interpreter
# begins to exit: reads of the engine and reads the host awaits on its own
# loop are served all the same, by the engine's host threads.
NO_NEW_THREADS = textwrap.dedent('''
    import _thread, asyncio, sys, threading
    import zelto_derad._internal as z
    import zelto_derad.zarr as host

    reader, root = sys.argv[1], sys.argv[2]
    store = host.register_directory_store("s", root)
    PLOT = dict(width=32, height=32, plot_type="LayeredPlot", format="Vector", render_backend="Cpu",
                compute_backend="Cpu", cache_enabled=False,
                stores={"s": {"store_type": "LocalStore", "store_params": {"path": root}}},
                plot_params={"layers": [{"layer_type": "ZarrPointLayer", "layer_params": {
                    "store_name": "s", "x_key": "x", "y_key": "y", "color_key": "c", "point_radius": 3.0,
                    "point_opacity": 1.0}}]})

    def refused(*a, **k):
        raise RuntimeError("can't create new thread at interpreter shutdown")

    _thread.start_new_thread = refused
    if hasattr(_thread, "start_joinable_thread"):
        _thread.start_joinable_thread = refused

    async def main():
        if reader == "engine":
            out = await z.render_py(**PLOT)
            assert out[-1] == 0, out[-1]
        else:
            assert (await store.get("x/zarr.json")).startswith(b"{")
        print("drew")

    asyncio.run(main())
''')


@pytest.mark.parametrize("reader", ["engine", "host"])
def test_directory_reads_need_no_new_python_thread(tmp_path, reader):
    group = zarr.open_group(str(tmp_path), mode="w", zarr_format=3)
    for key, values in (("x", np.arange(40, dtype="f4")), ("y", np.arange(40, dtype="f4")), ("c", np.arange(40) % 3)):
        group.create_array(key, shape=values.shape, chunks=(10,), dtype=values.dtype)[:] = values
    r = subprocess.run([sys.executable, "-c", NO_NEW_THREADS, reader, str(tmp_path)], capture_output=True,
                       text=True, timeout=HANG_BOUND)
    assert r.returncode == 0, r.stderr[-3000:]
    assert "drew" in r.stdout, r.stdout


class _LoopLosingHandOvers(asyncio.SelectorEventLoop):
    """An event loop that finds no memory for the first `lost` hand-overs of
    answers from the host threads that read the store's files."""

    lost = 0

    def call_soon_threadsafe(self, callback, *args, **kw):
        if getattr(callback, "__name__", "") == "_answer" and self.lost:
            self.lost -= 1
            raise MemoryError
        return super().call_soon_threadsafe(callback, *args, **kw)


@pytest.mark.parametrize("lost", [2, 3])
def test_answers_that_cannot_be_handed_to_the_loop_fail_their_reads(dir_store, monkeypatch, lost):
    # Before, the answers of a batch whose hand-overs all found no memory were
    # dropped, and its reads waited for ever.
    monkeypatch.setattr(host, "_HANDOVER_ATTEMPTS", 3)
    loop = _LoopLosingHandOvers()
    loop.lost = lost

    async def go():
        reads = asyncio.gather(host.zarr_get("d", "a/c"), host.zarr_get("d", "a/c"), return_exceptions=True)
        return await asyncio.wait_for(reads, HANG_BOUND)

    with asyncio.Runner(loop_factory=lambda: loop) as runner:
        got = runner.run(go())
    if lost < 3:
        assert got == [b"0123456789"] * 2
    else:
        assert [type(r) for r in got] == [MemoryError] * 2
        assert str(got[0]) == "no memory to hand the store's answers to the event loop"


ZARR_POINTS = {"layer_type": "ZarrPointLayer", "layer_params": {
    "layer_id": "p", "store_name": "foreign", "x_key": "x", "y_key": "y", "color_key": "c"}}


def test_a_done_future_of_another_loop_fails_the_read_at_once():
    # Its done callbacks would run on the other loop, which never runs again:
    # before, the call waited for its time limit (a day by default).
    other = asyncio.new_event_loop()
    answer = other.create_future()
    answer.set_result(b"{}")

    class Foreign(host.MemoryStore):
        def get(self, key):
            return answer

    host.register_store("foreign", Foreign())
    stores = {"foreign": {"store_type": "LocalStore", "store_params": {"path": "foreign"}}}

    async def go():
        return await asyncio.wait_for(render_py(**plot(ZARR_POINTS, format="Vector", **CPU), stores=stores), HANG_BOUND)

    try:
        with pytest.raises(WorkFailed, match="belongs to an event loop other than the call's"):
            asyncio.run(go())
    finally:
        host.unregister_store("foreign")
        other.close()


def test_a_shard_file_past_four_gib_reads_its_values(tmp_path):
    # The inner chunks of a sharded array lie 5 GiB into its shard file (a
    # sparse file here); their offsets reach the store as Python ints.
    values = np.array([-3.25, 2.5, 1.5, 7.0])
    root = tmp_path / "big"
    group = zarr.open_group(str(root), mode="w", zarr_format=3)
    group.create_array("v", shape=(4,), dtype="float64", chunks=(2,), shards=(4,),
                       config={"write_empty_chunks": True})[...] = values
    shard = root / "v" / "c" / "0"
    data = shard.read_bytes()
    index = np.frombuffer(data[-(2 * 16 + 4):-4], "<u8").reshape(2, 2)  # offset and size of each inner chunk
    at, moved = 5 << 30, []
    with open(shard, "wb") as f:
        for offset, size in index:
            f.seek(at)
            f.write(data[offset:offset + size])
            moved.append((at, size))
            at += int(size)
        f.write(numcodecs.CRC32C().encode(np.array(moved, "<u8").tobytes()))
    assert os.path.getsize(shard) > 5 << 30
    # A valid array: zarr-python reads it back one inner chunk at a time (a
    # read of the whole shard would hold its 5 GiB in memory).
    written = zarr.open_array(str(root / "v"))
    np.testing.assert_array_equal(np.concatenate([written[0:2], written[2:4]]), values)

    host.register_directory_store("big", root)
    hist = {"layer_type": "ZarrHistogramLayer", "layer_params": {"layer_id": "h", "data_key": "v", "num_bins": 3}}
    stores = {"big": {"store_type": "LocalStore", "store_params": {"path": str(root)}}}
    try:
        for wait in (True, False):
            box = run(extent_py, **plot(dict(hist, layer_params={**hist["layer_params"], "store_name": "big"}),
                                        format="Vector", **CPU), stores=stores, cache_enabled=False,
                      wait_for_store_gets=wait)["layer_results"][0]
            assert box["x"] == (-3.25, 7.0) and box["y"] == (0, 2), box
    finally:
        host.unregister_store("big")


def test_a_directory_read_never_awaited_is_dropped_without_a_word(dir_store):
    # A call cancelled before the engine handed its read to the loop, or whose
    # loop closed first, drops the read's awaitable unawaited.  Before, each
    # was a coroutine that warned "coroutine ... was never awaited".
    store = host.DirectoryStore(dir_store)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        read = store.get("a/c")
        del read
        gc.collect()
    assert asyncio.run(store.get("a/c")) == b"0123456789"


def test_the_engines_task_for_a_read_is_not_reported_when_its_loop_drops_it(dir_store):
    # A call cancelled by its caller while asyncio.run closes the loop leaves
    # the task the engine made for its read pending on the closed loop (the
    # cancellation never runs there).  The engine fails the read itself, so
    # the task's end is not reported ("Task was destroyed but it is
    # pending!", 52 times in half a million calls before).
    seen = []

    class Watching(host.DirectoryStore):
        async def get(self, key):
            seen.append(asyncio.current_task()._log_destroy_pending)
            return await super().get(key)

    host.register_store("watching", Watching(dir_store))
    try:
        assert asyncio.run(host.zarr_get("watching", "a/c")) == b"0123456789"  # the host's own await
        layer = {"layer_type": "ZarrPointLayer", "layer_params": {"store_name": "watching", "x_key": "x",
                                                                  "y_key": "y", "color_key": "c"}}
        with pytest.raises(WorkFailed):
            run(render_py, **plot(layer, format="Vector", **CPU))  # (no such arrays: the reads are what counts)
    finally:
        host.unregister_store("watching")
    assert seen[0] is True and seen[1:] and not any(seen[1:]), seen


def test_a_directory_store_that_defines_equality_reads(dir_store):
    # (A subclass with __eq__ and no __hash__ is not hashable.)
    class Compared(host.DirectoryStore):
        def __eq__(self, other):
            return isinstance(other, Compared) and other.root == self.root

    store = Compared(dir_store)

    async def go():
        return await asyncio.gather(*[store.get("a/c") for _ in range(50)])

    assert asyncio.run(go()) == [b"0123456789"] * 50
    # Nothing is kept once its reads are answered (the host thread lets the
    # queue go just after it handed the answers over).
    for _ in range(1000):
        if id(store) not in host._queues:
            break
        time.sleep(0.01)
    assert id(store) not in host._queues
