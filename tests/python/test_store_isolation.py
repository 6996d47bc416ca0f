"""Stores are isolated from one another: a store whose get() or status()
blocks holds only threads of its own, a call reads through the stores it took
when it began whatever the host registers meanwhile, and the store module
serves the host's threads until the engine stops at exit."""

import asyncio
import json
import os
import pathlib
import resource
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest
import zarr

import zelto_derad.zarr as host
from conftest import CPU, HANG_BOUND, plot, run_child
from zelto_derad._internal import render_py

HOST_THREADS_PER_STORE = 4  # the bound the README states


def columns(root, x, y, c, shards=False):
    g = zarr.open_group(str(root), mode="w", zarr_format=3)
    for key, values in {"x": np.asarray(x, "f4"), "y": np.asarray(y, "f4"), "c": np.asarray(c, "i8")}.items():
        g.create_array(key, shape=values.shape, dtype=values.dtype, chunks=(2,),
                       shards=(len(values),) if shards else None, config={"write_empty_chunks": True})[...] = values
    return root


def point_plot(name, **kw):
    layer = {"layer_type": "ZarrPointLayer", "layer_params": {
        "layer_id": "p", "store_name": name, "x_key": "x", "y_key": "y", "color_key": "c", "point_radius": 3.0}}
    return plot(layer, width=40, height=40, format="Vector", **CPU,
                stores={name: {"store_type": "LocalStore", "store_params": {"path": "/" + name}}}, **kw)


class SleepyStore(host.DirectoryStore):
    """A directory store whose get() blocks its caller before it answers, as
    a store that wraps a blocking client does."""

    def get(self, key):
        time.sleep(0.5)
        return super().get(key)


def test_a_store_whose_get_blocks_delays_no_other_store(tmp_path):
    # Before, every read of the process was started by one host thread in
    # turn: the healthy store's call waited behind the sleeping get()s and
    # answered status 1 at its limit, with nothing drawn.
    root = columns(tmp_path / "cols", [0.1, 0.5, 0.9, 0.3], [0.2, 0.8, 0.4, 0.6], [1, 2, 3, 4])
    host.register_store("sleepy", SleepyStore(root))
    host.register_directory_store("healthy", root)

    async def go():
        alone = await render_py(**point_plot("healthy", cache_enabled=False))
        sleeping = [asyncio.ensure_future(render_py(**point_plot("sleepy", cache_enabled=False)))
                    for _ in range(4)]
        await asyncio.sleep(0.2)
        meanwhile = await render_py(**point_plot("healthy", cache_enabled=False, timeout=1000))
        slow = await asyncio.gather(*sleeping)
        return alone, meanwhile, slow

    try:
        alone, meanwhile, slow = asyncio.run(go())
    finally:
        host.unregister_store("sleepy")
        host.unregister_store("healthy")
    assert alone[-1] == 0 and b"<circle" in alone
    assert meanwhile == alone
    assert all(s == alone for s in slow)


# A store whose status() never returns, asked 200 times by calls with a time
# limit; a healthy store over the same files, and a text layer whose fonts
# store answers at once, are drawn after the first 20.  The process ends
# with os._exit: the stuck threads would hold its exit for the exit's wait.
STUCK_STATUS = textwrap.dedent(r'''
    import asyncio, json, os, sys, threading
    import zelto_derad.zarr as host
    from zelto_derad._internal import render_py

    root, fonts = sys.argv[1], sys.argv[2]

    class Stuck(host.DirectoryStore):
        def status(self, key):
            threading.Event().wait()

    host.register_store("stuck", Stuck(root))
    host.register_directory_store("healthy", root)
    host.set_fonts_directory(fonts)

    def points(name, **kw):
        layer = {"layer_type": "ZarrPointLayer", "layer_params": {
            "layer_id": "p", "store_name": name, "x_key": "x", "y_key": "y", "color_key": "c"}}
        return dict(width=40, height=40, plot_type="LayeredPlot", plot_params={"layers": [layer]}, format="Vector",
                    render_backend="Cpu", compute_backend="Cpu", cache_enabled=False,
                    stores={name: {"store_type": "LocalStore", "store_params": {"path": root}}}, **kw)

    TEXT = dict(width=40, height=40, plot_type="LayeredPlot", format="Vector", render_backend="Cpu",
                compute_backend="Cpu", cache_enabled=False, plot_params={"layers": [{
                    "layer_type": "TextLayer", "layer_params": {
                        "layer_id": "t", "text_vec": ["abc"], "font_family": "Inter",
                        "position_x": {"dtype": "Float32", "values": [0.5]},
                        "position_y": {"dtype": "Float32", "values": [0.5]}}}]})

    def threads():
        return len(os.listdir("/proc/self/task"))

    async def stuck_calls(n):
        return [(await render_py(**points("stuck", timeout=50, wait_for_store_gets=False)))[-1] for _ in range(n)]

    def held():  # the threads inside the stuck store's status()
        def inside(frame):
            while frame is not None and frame.f_code is not Stuck.status.__code__:
                frame = frame.f_back
            return frame is not None
        return sum(map(inside, sys._current_frames().values()))

    async def main():
        ref = await render_py(**points("healthy"))
        text_ref = await render_py(**TEXT)
        first = await stuck_calls(20)
        healthy = await asyncio.wait_for(render_py(**points("healthy", timeout=1000, wait_for_store_gets=False)), 20)
        text = await asyncio.wait_for(render_py(**TEXT), 20)
        after_20 = threads()
        rest = await stuck_calls(180)
        print(json.dumps({"stuck": sorted(set(first + rest)), "healthy": healthy == ref and healthy[-1] == 0,
                          "text": text == text_ref and text[-1] == 0, "held": held(),
                          "grown": threads() - after_20}), flush=True)

    asyncio.run(main())
    os._exit(0)
''')


def test_a_store_whose_status_never_returns_holds_only_its_own_threads(tmp_path):
    # Before, the bridge's 16 host threads were shared: after 10-20 such calls
    # the healthy store answered status 1 for ever, and the text layer's call
    # (the fonts store's readiness) never answered at all.
    root = columns(tmp_path / "cols", [0.1, 0.5, 0.9, 0.3], [0.2, 0.8, 0.4, 0.6], [1, 2, 3, 4], shards=True)
    (tmp_path / "fonts").mkdir()
    r = subprocess.run([sys.executable, "-c", STUCK_STATUS, str(root), str(tmp_path / "fonts")],
                       capture_output=True, text=True, timeout=HANG_BOUND)
    assert r.returncode == 0, r.stderr[-3000:]
    out = json.loads(r.stdout.splitlines()[-1])
    assert out["stuck"] == [1] and out["healthy"] and out["text"], out
    # The stuck store holds its own threads and no more, however often it is
    # asked: 180 calls more make no thread more.
    assert out["held"] == HOST_THREADS_PER_STORE and out["grown"] <= 0, out
    readme = " ".join((pathlib.Path(__file__).resolve().parents[2] / "README.md").read_text().split())
    assert f"are called on threads of the module's own, at most {HOST_THREADS_PER_STORE} per store at once" in readme


A = ([0.1, 0.5, 0.9, 0.3, 0.7, 0.2], [0.2, 0.8, 0.4, 0.6, 0.1, 0.9], [1, 2, 3, 4, 5, 6])
B = ([0.9, 0.1, 0.4, 0.6, 0.3, 0.8], [0.7, 0.3, 0.5, 0.2, 0.9, 0.1], [6, 5, 4, 3, 2, 1])


@pytest.fixture(scope="module")
def two_datasets(tmp_path_factory):
    root = tmp_path_factory.mktemp("switch")
    return columns(root / "a", *A), columns(root / "b", *B)


def draw(name, **kw):
    async def go():
        return await render_py(**point_plot(name, **kw))

    return asyncio.run(go())


@pytest.mark.parametrize("memo", [False, True])
@pytest.mark.parametrize("switch_at", ["x/zarr.json", "x/c/0", "y/c/0", "c/c/0"])
def test_a_call_reads_the_stores_it_took_when_it_began(two_datasets, memo, switch_at):
    # Before, reads looked the name up at each read: registered again while
    # the call read, the drawing mixed both datasets (status 0).
    a, b = two_datasets

    class SwitchingStore(host.DirectoryStore):
        """Registers the other dataset under its name when the call reaches a key."""

        def get(self, key):
            if key == switch_at:
                host.register_directory_store("switching", b)
            return super().get(key)

    host.register_directory_store("switching", b)
    drawn_b = draw("switching", cache_enabled=memo)
    host.register_directory_store("switching", a)
    drawn_a = draw("switching", cache_enabled=memo)
    assert drawn_a != drawn_b
    host.register_store("switching", SwitchingStore(a))
    try:
        during = draw("switching", cache_enabled=memo)
        after = draw("switching", cache_enabled=memo)
    finally:
        host.unregister_store("switching")
    assert during == drawn_a
    assert after == drawn_b


@pytest.mark.parametrize("memo", [False, True])
def test_calls_across_registrations_every_2_ms_draw_one_dataset_each(two_datasets, memo):
    # Before, 829 of 853 drawings were mixed.
    a, b = two_datasets
    host.register_directory_store("flipping", a)
    drawn_a = draw("flipping", cache_enabled=memo)
    host.register_directory_store("flipping", b)
    drawn_b = draw("flipping", cache_enabled=memo)
    stop = threading.Event()
    drawings = []

    def drawer():
        while not stop.is_set():
            drawings.append(draw("flipping", cache_enabled=memo))

    def flipper():
        while not stop.is_set():
            for root in (a, b):
                host.register_directory_store("flipping", root)
                time.sleep(0.002)

    threads = [threading.Thread(target=drawer) for _ in range(4)] + [threading.Thread(target=flipper)]
    for t in threads:
        t.start()
    time.sleep(2)
    stop.set()
    for t in threads:
        t.join()
    host.unregister_store("flipping")
    mixed = [d for d in drawings if d not in (drawn_a, drawn_b)]
    assert len(drawings) > 20 and not mixed, (len(mixed), len(drawings))
    assert drawn_a in drawings and drawn_b in drawings


# Threads of the host that draw once the main thread has returned: a
# non-daemon thread, or the jobs left to an executor whose module was
# imported before or after the store module.
AFTER_MAIN = textwrap.dedent(r'''
    import sys
    case = sys.argv[2]
    if case == "executor imported first":
        import concurrent.futures.thread
    import asyncio, threading, time
    import zelto_derad.zarr as host
    import concurrent.futures.thread
    from zelto_derad._internal import _held, render_py

    root = sys.argv[1]
    host.register_directory_store("s", root)
    layer = {"layer_type": "ZarrPointLayer", "layer_params": {"x_key": "x", "y_key": "y", "color_key": "c"}}
    PLOT = dict(width=40, height=40, plot_type="LayeredPlot", plot_params={"layers": [layer]}, format="Vector",
                render_backend="Cpu", compute_backend="Cpu", cache_enabled=False,
                stores={"s": {"store_type": "LocalStore", "store_params": {"path": root}}})

    async def once():
        return await render_py(**PLOT)

    ref = asyncio.run(once())
    main_returned = threading.Event()

    def draw(tag):
        main_returned.wait()
        time.sleep(0.2)
        try:
            line = f"{tag} {'right' if asyncio.run(once()) == ref else 'wrong'}\n"
        except Exception as e:
            line = f"{tag} failed: {e}\n"
        sys.stdout.write(line)  # one write: the threads' lines never interleave
        sys.stdout.flush()

    if case == "thread":
        threading.Thread(target=draw, args=("thread",)).start()
    else:
        pool = concurrent.futures.ThreadPoolExecutor(2)
        for i in range(3):
            pool.submit(draw, f"job{i}")
    # The main thread returns; the interpreter waits for the threads above.
    threading.Timer(0.05, main_returned.set).start()
''')


@pytest.mark.parametrize("case, drawn", [
    ("thread", ["thread right"]),
    ("executor imported first", ["job0 right", "job1 right", "job2 right"]),
    ("store module imported first", ["job0 right", "job1 right", "job2 right"]),
])
def test_threads_of_the_host_draw_after_the_main_thread_returned(tmp_path, case, drawn):
    # Before, the store module stopped its readers in threading's exit hook,
    # before the interpreter waited for these threads: their reads failed
    # ("the store's reader threads have stopped"), and the executor's jobs
    # failed or drew by the order of the imports.
    root = columns(tmp_path / "cols", [0.1, 0.5, 0.9, 0.3], [0.2, 0.8, 0.4, 0.6], [1, 2, 3, 4])
    r = subprocess.run([sys.executable, "-c", AFTER_MAIN, str(root), case], capture_output=True, text=True,
                       timeout=HANG_BOUND)
    assert r.returncode == 0, r.stderr[-3000:]
    assert sorted(r.stdout.splitlines()) == drawn, r.stdout


class CountingStore(host.DirectoryStore):
    def __init__(self, root):
        super().__init__(root)
        self.reads = 0

    def get(self, key):
        self.reads += 1
        return super().get(key)


def test_names_leave_nothing_behind_and_a_write_tells_only_its_own_names(tmp_path):
    root = columns(tmp_path / "cols", *[v[:4] for v in A])
    counted = CountingStore(root)
    host.register_store("counted", counted)
    memory = host.register_memory_store("memory one", {})
    host.register_store("memory two", memory)
    try:
        first = draw("counted")
        reads = counted.reads
        memory["k"] = b"v"  # tells "memory one" and "memory two", not "counted"
        assert draw("counted") == first and counted.reads == reads  # still served from the memo
        host.register_store("counted", counted)  # registered again: read again
        assert draw("counted") == first and counted.reads > reads
    finally:
        for name in ("counted", "memory one", "memory two"):
            host.unregister_store(name)
    assert id(counted) not in host._names and id(memory) not in host._names
    for i in range(1000):
        host.register_memory_store(f"session {i}")
        host.unregister_store(f"session {i}")
    assert not [n for n in host._stores if n.startswith("session")]
    assert len(host._names) == len({id(s) for s in host._stores.values()})


def test_a_directory_store_whose_files_block_delays_no_other_store(tmp_path):
    # Before, a loop's file reads of every store shared four batches: four
    # reads held by one store's blocked files held every other store's too.
    (tmp_path / "k").write_bytes(b"value")
    release = threading.Event()

    class Blocked(host.DirectoryStore):
        def _read(self, *args):
            release.wait(20)
            return super()._read(*args)

    blocked, healthy = Blocked(tmp_path), host.DirectoryStore(tmp_path)

    async def go():
        held = []
        for _ in range(8):  # one batch each while batches may start
            held.append(asyncio.ensure_future(blocked.get("k")))
            await asyncio.sleep(0.01)
        try:
            meanwhile = await asyncio.wait_for(healthy.get("k"), HANG_BOUND)
        finally:
            release.set()
        return meanwhile, await asyncio.gather(*held)

    meanwhile, held = asyncio.run(go())
    assert meanwhile == b"value" and held == [b"value"] * 8


# Stores registered per request, as a server does, in a fresh interpreter
# whose threads are counted (a sampler thread keeps the highest count).
PER_REQUEST = textwrap.dedent(r'''
    import asyncio, gc, json, os, sys, threading, time, traceback
    import zelto_derad.zarr as host
    from zelto_derad._internal import _held, render_py

    root = sys.argv[1]

    class Custom:
        """An async store of the host's own over the same files."""

        def __init__(self, root):
            self.files = host.DirectoryStore(root)

        async def get(self, key):
            return self.files._read(key, None, None, None)

        async def get_range(self, key, offset, length):
            return self.files._read(key, offset, length, None)

        async def get_suffix(self, key, length):
            return self.files._read(key, None, None, length)

    def threads():
        return len(os.listdir("/proc/self/task"))

    def plot(name, with_map=True, **kw):
        layer = {"layer_type": "ZarrPointLayer", "layer_params": {
            "layer_id": "p", "store_name": name, "x_key": "x", "y_key": "y", "color_key": "c"}}
        stores = {name: {"store_type": "LocalStore", "store_params": {"path": root}}} if with_map else None
        return dict(width=40, height=40, plot_type="LayeredPlot", plot_params={"layers": [layer]}, format="Vector",
                    render_backend="Cpu", compute_backend="Cpu", stores=stores, **kw)

    highest = 0
    def sample():
        global highest
        while True:
            highest = max(highest, threads())
            time.sleep(0.0005)

    def held():
        """What the engine and the store module hold for stores now."""
        engine = _held()
        return {**engine, "queues": len(host._queues), "registered": len(host._stores)}

    async def requests(n, make, with_map=True):
        for i in range(n):
            name = f"request {i}"
            host.register_store(name, make(i))
            try:
                drawn = await render_py(**plot(name, with_map, cache_enabled=with_map))
                assert drawn[-1] == 0 and b"<circle" in drawn
            finally:
                host.unregister_store(name)

    class Stuck(host.DirectoryStore):
        def get(self, key):
            threading.Event().wait()

    def inside():  # the threads inside the stuck store's get()
        stacks = [traceback.walk_stack(frame) for frame in sys._current_frames().values()]
        return sum(any(f.f_code is Stuck.get.__code__ for f, _ in stack) for stack in stacks)

    items = {}
    for dirpath, _, files in os.walk(root):
        for f in files:
            path = os.path.join(dirpath, f)
            with open(path, "rb") as fh:
                items[os.path.relpath(path, root).replace(os.sep, "/")] = fh.read()

    async def main():
        threading.Thread(target=sample, daemon=True).start()
        await requests(2, lambda i: host.DirectoryStore(root))
        start = threads()
        global highest
        highest = start
        await requests(300, lambda i: host.DirectoryStore(root) if i % 2 else Custom(root))
        after = threads()
        peak = highest
        # Names reached without a map: what each leaves behind.
        before = held()
        await requests(2000, lambda i: host.MemoryStore(items), with_map=False)
        # Calls that ended let go of their stores on the engine's workers a
        # moment later: what the engine holds is read once that is done (the
        # gates within their bound), or after a minute, whatever the load.
        deadline = time.monotonic() + 60
        while True:
            gc.collect()
            left = held()
            if left["gates"] <= 64 and left["gate_slots"] <= max(3 * 64, 2 * before["gate_slots"]):
                break
            if time.monotonic() > deadline:
                break
            await asyncio.sleep(0.05)
        # One stuck store object registered again and again.
        stuck = Stuck(root)
        for _ in range(50):
            host.register_store("stuck", stuck)
            await asyncio.gather(*[render_py(**plot("stuck", timeout=50, cache_enabled=False)) for _ in range(8)])
        print(json.dumps({"grown": after - start, "peak": peak - start, "before": before, "left": left,
                          "held": inside()}),
              flush=True)

    asyncio.run(main())
    os._exit(0)
''')


def test_host_threads_belong_to_the_process_not_to_stores(tmp_path):
    # Before, each registration made up to four threads of its own, which
    # outlived it by 10 s: 300 requests left about a thousand threads, one
    # stuck store object registered 50 times held 200, and every name
    # reached without a map kept an adapter for ever (about 190 bytes).
    root = columns(tmp_path / "cols", [0.1, 0.5, 0.9, 0.3], [0.2, 0.8, 0.4, 0.6], [1, 2, 3, 4])
    r = subprocess.run([sys.executable, "-c", PER_REQUEST, str(root)], capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stderr[-3000:]
    out = json.loads(r.stdout.splitlines()[-1])
    assert out["grown"] <= 12 and out["peak"] <= 40, out
    # 2,000 names registered, drawn from and unregistered one after another
    # leave no name or queue behind; a gate lives only while a call that
    # ended lets go of its store (a few at a time, never one per name), and
    # the gate tables' expired slots are swept (each of the three tables
    # keeps at most 64 slots or twice its live gates).
    before, left = out["before"], out["left"]
    assert left["store_names"] == before["store_names"] and left["registered"] == before["registered"], out
    assert left["queues"] <= before["queues"] and left["gates"] <= 64, out
    assert left["gate_slots"] <= max(3 * 64, 2 * before["gate_slots"]), out
    assert out["held"] <= HOST_THREADS_PER_STORE, out


class BlockedFiles(host.DirectoryStore):
    """A directory store whose file reads block until `release` is set."""

    def __init__(self, root, release):
        super().__init__(root)
        self.release = release

    def _read(self, *args):
        self.release.wait(120)
        return super()._read(*args)


@pytest.mark.parametrize("blocked_stores, rounds", [(1, 30), (4, 3), (6, 3)])
def test_directory_stores_whose_files_block_starve_no_other(tmp_path, blocked_stores, rounds):
    # Before, the reads of every directory store took one of 16 shared reader
    # threads: about one healthy call in ten waited for its whole limit beside
    # one blocked store, and four blocked stores held every reader.
    root = columns(tmp_path / "cols", [0.1, 0.5, 0.9, 0.3], [0.2, 0.8, 0.4, 0.6], [1, 2, 3, 4])
    release = threading.Event()
    names = [f"blocked {i}" for i in range(blocked_stores)]
    for name in names:
        host.register_store(name, BlockedFiles(root, release))
    host.register_directory_store("healthy", root)

    async def go():
        ref = await render_py(**point_plot("healthy", cache_enabled=False))
        for _ in range(rounds):
            held = [asyncio.ensure_future(render_py(**point_plot(name, cache_enabled=False, timeout=300)))
                    for name in names for _ in range(8)]
            await asyncio.sleep(0.02)
            # The blocked reads never end before `release` (set at the end): a
            # healthy call that waited behind them would end at its limit with
            # status 1, however loaded the machine.
            drawn = await render_py(**point_plot("healthy", cache_enabled=False, timeout=20000))
            assert drawn == ref and drawn[-1] == 0
            assert {h[-1] for h in await asyncio.gather(*held)} == {1}

    try:
        asyncio.run(go())
    finally:
        release.set()
        for name in names + ["healthy"]:
            host.unregister_store(name)


HUNG_REQUESTS = pathlib.Path(__file__).with_name("hung_store_requests.py")


def test_a_hung_directory_store_holds_four_threads_whatever_the_event_loops(tmp_path):
    # A server that runs each request on a loop of its own, beside a store
    # whose files never answer, under an address-space limit.  Before, the
    # bound of 4 reads held per store applied per event loop: each request
    # left about one more thread inside the hung reads (3,088 threads after
    # 2,500 requests), and from about the 400th every directory-store call of
    # the process failed ("can't start new thread").  The hung requests' 20 ms
    # limit is the one under test; the healthy draws get a minute.
    for name in ("hung", "healthy"):
        columns(tmp_path / name, [0.1, 0.5, 0.9, 0.3], [0.2, 0.8, 0.4, 0.6], [1, 2, 3, 4])

    def limited():
        resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))

    r = subprocess.run([sys.executable, str(HUNG_REQUESTS), str(tmp_path), "2500", "50", "20", "60000"],
                       capture_output=True, text=True, timeout=900, preexec_fn=limited)
    assert r.returncode == 0, r.stderr[-3000:]
    out = json.loads(r.stdout.splitlines()[-1])
    assert out["hung_status"] == [1], out
    assert 1 <= out["inside"] <= HOST_THREADS_PER_STORE, out
    assert out["end"] - out["start"] <= 24, out
    assert out["healthy"] == [0] * 50, out


PER_REQUEST_UNDER_LIMIT = pathlib.Path(__file__).with_name("per_request_under_limit.py")


def test_a_server_registering_a_store_per_request_draws_under_an_address_space_limit(tmp_path):
    # 32 threads register a store per request, draw and unregister, under a
    # 4 GiB limit, after zarr-python's writers and 12 threads of the host
    # allocated at once.  Before, the process was killed within seconds:
    # glibc's arenas were bounded only at the first call (too late: 40 of
    # them, 64 MiB each), and host threads made and ended at the rate of
    # requests died for want of memory for a thread state or thread-local
    # storage ("Couldn't create thread-state for new thread").
    def limited():
        resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))

    r = subprocess.run([sys.executable, str(PER_REQUEST_UNDER_LIMIT), str(tmp_path / "cols"), "32", "10"],
                       capture_output=True, text=True, timeout=300, preexec_fn=limited)
    assert r.returncode == 0, r.stderr[-3000:]
    out = json.loads(r.stdout.splitlines()[-1])
    assert out["drawn"] > 0 and out["failures"] == {}, out


DEAD_STORE_CALLS = pathlib.Path(__file__).with_name("dead_store_calls.py")


@pytest.mark.parametrize("bound", [1, 2])
def test_calls_on_dead_stores_hold_nothing_that_other_calls_wait_for(tmp_path, bound):
    # Calls on stores that never answer, more than every bound a call may
    # take: device places and workers (both `bound`), the 256 strands, and
    # a store's host threads (one store whose get() never returns, one call
    # more than its threads).  Raster and SVG calls with the default back
    # ends, one whose reductions name the GPU, and picks, on another store
    # or on none, answer while all of them still wait; the dead calls answer
    # at their limit, incomplete.  Before, each call took its device before
    # its layers loaded and kept it while they waited: with one place a
    # raster call beside two dead ones answered only once their 5 s had
    # passed, and 257 of them held it one after the other for their whole
    # limits.  The dead calls' 30 s only has to outlast the healthy calls,
    # which take milliseconds.
    columns(tmp_path / "cols", [0.1, 0.5, 0.9], [0.2, 0.8, 0.4], [0, 1, 2])
    g = zarr.open_group(str(tmp_path / "cols"), mode="a")
    g.create_array("h", shape=(4,), dtype="f4", chunks=(2,))[...] = np.array([1, 2, 2, 3], "f4")
    waiting, blocked = 257, HOST_THREADS_PER_STORE + 1
    env = {"ZELTO_DERAD_GPU_DEVICES": str(bound), "ZELTO_DERAD_WORKER_THREADS": str(bound)}
    r = run_child([DEAD_STORE_CALLS, tmp_path, waiting, blocked, 30000], env=env)
    assert r.returncode == 0, r.stderr[-3000:]
    out = json.loads(r.stdout.splitlines()[-1])
    expected = {"raster, no store": "status 0", "pick, no store": "picked", "SVG, default back ends": "status 0",
                "raster, healthy store": "status 0", "raster, GPU reductions": "status 0"}
    assert {name: h["answer"] for name, h in out["healthy"].items()} == expected, out
    assert all(h["dead_calls_ended"] == 0 for h in out["healthy"].values()), out
    assert out["dead"] == ["status 1"], out


MANY_STORES = pathlib.Path(__file__).with_name("many_stores.py")
QUICK_RESERVE = 2  # host threads kept for stores whose functions return at once (the README)


def limit_to(resource_kind, size):
    def limited():
        resource.setrlimit(resource_kind, (size, size))
    return limited


def many_stores(root, kind, stores, timeout, preexec=None):
    env = {**os.environ, "PYTHONFAULTHANDLER": "1"}
    r = subprocess.run([sys.executable, str(MANY_STORES), str(root), kind, str(stores), str(timeout)],
                       capture_output=True, text=True, timeout=HANG_BOUND, preexec_fn=preexec, env=env)
    assert r.returncode == 0, r.stderr[-3000:]
    return json.loads(r.stdout.splitlines()[-1])


@pytest.mark.parametrize("limit", [resource.RLIMIT_AS, resource.RLIMIT_DATA], ids=["address space", "data"])
def test_healthy_stores_read_at_once_take_threads_by_what_blocks_not_by_their_number(tmp_path, limit):
    # Before, a host thread was started for every store whose gate was empty
    # when no thread was idle: 500 stores read at once made 136-576 threads,
    # and under a 2 GiB limit up to 500 of the 500 calls failed with
    # MemoryError ("no host thread could be started ...").  Now a thread is
    # made only when the threads there are held by a store, so 500 stores
    # take about as many as 25, within the process's one bound.
    columns(tmp_path / "cols", [0.1, 0.5, 0.9, 0.3], [0.2, 0.8, 0.4, 0.6], [1, 2, 3, 4])
    preexec = limit_to(limit, 2 << 30)
    few = many_stores(tmp_path, "healthy", 25, 600000, preexec)
    many = many_stores(tmp_path, "healthy", 500, 600000, preexec)
    # How many threads the pool makes below its bound follows how long work
    # waits with no job ending, which a busy machine stretches (a thread not
    # scheduled for 10 ms counts as held): the verdict is the bound, which
    # the code keeps whatever the machine, for the host threads and for the
    # process.  (Measured on an idle machine: a peak of 1 host thread for 25
    # stores, 3-5 for 500.)
    for out in (few, many):
        assert out["answers"] == ["status 0"], out
        assert out["host_peak"] <= out["bound"], out
        assert out["peak_threads"] <= out["threads_before"] + out["bound"], out


@pytest.mark.parametrize("kind", ["dead-gets", "dead-files"])
def test_dead_stores_hold_no_more_host_threads_than_the_bound(tmp_path, kind):
    # 300 stores whose get() never returns, or whose files never answer, one
    # call each.  Before, they held 1,058 threads (4 a store, no bound).  Now
    # they hold at most the bound less the threads kept for stores whose
    # functions return at once: an inline raster call and a call on a store
    # with an async get() answer meanwhile, and a directory store's file
    # reads wait with the dead ones and answer at their limit, as every dead
    # call does.  The dead calls' 30 s only has to outlast the others.
    columns(tmp_path / "cols", [0.1, 0.5, 0.9, 0.3], [0.2, 0.8, 0.4, 0.6], [1, 2, 3, 4])
    out = many_stores(tmp_path, kind, 300, 30000)
    held = out["bound"] - QUICK_RESERVE
    assert out["inside_before_healthy"] == held and out["inside"] == held, out
    assert out["host_peak"] <= out["bound"], out
    assert out["peak_threads"] <= out["threads_before"] + out["bound"], out
    expected = {"inline raster": "status 0", "awaitable store": "status 0", "directory store, 2 s": "status 1"}
    assert {name: h["answer"] for name, h in out["healthy"].items()} == expected, out
    assert all(h["dead_calls_ended"] == 0 for h in out["healthy"].values()), out
    assert out["answers"] == ["status 1"], out
