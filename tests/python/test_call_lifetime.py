"""Call lifetime: cancellation reaches store reads and long loops, a failing
layer ends the call at once, the store table honours each call's wait switch,
C++ failures never abort Python, and many concurrent calls (cancelled or not,
from one loop or several threads) give the sequential results byte for byte.
Scenarios where a fault would kill the interpreter run in a subprocess."""

import asyncio
import itertools
import math
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest
import zarr

import zelto_derad.zarr as host
from zelto_derad._internal import render_py
from conftest import CPU, HANG_BOUND, WorkFailed, camera, run, run_child

_names = itertools.count()


def plot(*layers, **kw):
    return dict(plot_type="LayeredPlot", plot_params={"layers": list(layers)}, format="Vector", **CPU, **kw)


def zarr_points(**params):
    return {"layer_type": "ZarrPointLayer",
            "layer_params": {"x_key": "x", "y_key": "y", "color_key": "codes", "point_radius": 1.0,
                             "point_opacity": 1.0, **params}}


def write_store(tmp_path, shards=False):
    """Three columns in a fresh directory store; its name and `stores` map."""
    name = f"lifetime_{next(_names)}"
    group = zarr.open_group(str(tmp_path / name), mode="w", zarr_format=3)
    data = {"x": np.array([0.1, 0.5, 0.9], np.float32), "y": np.array([0.2, 0.8, 0.4], np.float32),
            "codes": np.array([0, 1, 2], np.int64), "slow": np.array([0.3, 0.3, 0.3], np.float32)}
    for key, values in data.items():
        kw = {"shards": (3,)} if shards else {}
        arr = group.create_array(key, shape=values.shape, dtype=values.dtype, chunks=(1,) if shards else (3,),
                                 config={"write_empty_chunks": True}, **kw)
        arr[...] = values
    host.register_directory_store(name, tmp_path / name)
    return name, {name: {"store_type": "LocalStore", "store_params": {"path": str(tmp_path / name)}}}


def run_script(script, env=None):
    r = run_child(["-c", textwrap.dedent(script)], env=env)
    assert r.returncode == 0, (r.returncode, r.stdout[-2000:], r.stderr[-3000:])
    return r.stdout


def test_a_failing_layer_cancels_the_others_and_fails_at_once(tmp_path, monkeypatch):
    name, stores = write_store(tmp_path)
    original = host.zarr_get
    seen = {"started": 0, "finished": 0}

    async def slow(store, key):
        if key.startswith("slow/"):
            seen["started"] += 1
            await asyncio.sleep(60)
            seen["finished"] += 1
        return await original(store, key)

    monkeypatch.setattr(host, "zarr_get", slow)
    waiting = zarr_points(layer_id="waits", x_key="slow", y_key="slow")
    failing = zarr_points(layer_id="fails", x_key="nope")

    async def go():
        with pytest.raises(WorkFailed) as e:
            await asyncio.wait_for(render_py(**plot(waiting, failing, stores=stores, cache_enabled=False)), HANG_BOUND)
        # The failure did not wait for the slow layer.
        assert seen["started"] >= 1 and seen["finished"] == 0
        return str(e.value)

    assert 'Failed to open Zarr array at "nope"' in asyncio.run(go())


def test_the_store_table_honours_each_calls_wait_switch(tmp_path, monkeypatch):
    name, _ = write_store(tmp_path, shards=True)
    # No `stores` map: the layer's store comes from the process-wide table.
    layer = zarr_points(store_name=name)

    async def render(wait):
        return await render_py(**plot(layer, wait_for_store_gets=wait, cache_enabled=False))

    def status(wait):
        return asyncio.run(render(wait))[-1]

    assert status(True) == 0
    monkeypatch.setattr(host, "zarr_get_range_from_offset_status", lambda *a: host.PENDING)
    monkeypatch.setattr(host, "zarr_get_range_from_end_status", lambda *a: host.PENDING)
    assert status(False) == 1
    assert status(True) == 0


def _arc_curve(**params):
    # One arc of a tiny radius to a far point: millions of flattened points.
    return {"layer_type": "CurveLayer", "layer_params": {
        "filled": True, "stroked": False, **params,
        "commands": [["move_to", 0, 0], ["arc_to", 2e-5, 2e-5, 0, False, True, 1e30, 1e30], ["close"]]}}


def _star_polygon(n, turns=7):
    coords = []
    for i in range(n):
        a = 2 * math.pi * turns * i / n
        r = 1.5 if i % 2 else 1.0
        coords += [r * math.cos(a), r * math.sin(a)]
    return {"layer_type": "PolygonLayer", "layer_params": {
        "filled": True, "stroked": False, "polygons": {"dtype": "Float32", "values": coords},
        "polygon_offsets": {"dtype": "Uint32", "values": [0, n]}}}


@pytest.mark.parametrize("layer, kw, message", [
    # Under a camera that shows the whole arc: a ring reaching beyond the view
    # would be clipped to it first.
    (_arc_curve(subdivisions=1), camera(-3e29, 1.3e30, -3e29, 1.3e30),
     "a filled ring of 870812 points (539757 of them not convex) is too large"),
    (_arc_curve(), {}, "the flattened curve has too many points: 27865985 (at most 16777216)"),
    (_star_polygon(16000), {}, "too tangled to triangulate"),
    (_star_polygon(4000), {"timeout": 1}, "did not finish within the time limit of 1 ms"),
])
def test_geometry_that_cannot_finish_fails_with_a_clear_message(layer, kw, message):
    async def go():
        with pytest.raises(WorkFailed) as e:
            await asyncio.wait_for(render_py(**plot(layer, **kw)), HANG_BOUND)
        return str(e.value)

    assert message in asyncio.run(go())


def test_cancelling_stops_store_reads_and_never_crashes(tmp_path):
    name, stores = write_store(tmp_path)
    out = run_script(f"""
        import asyncio, random
        import zelto_derad.zarr as host
        from zelto_derad._internal import render_py, pick_py, brush_py, extent_py
        host.register_directory_store({name!r}, {str(tmp_path / name)!r})
        stores = {stores!r}
        original = host.zarr_get
        reads = {{"started": 0, "cancelled": 0}}

        async def slow(store, key):
            reads["started"] += 1
            try:
                await asyncio.sleep(random.uniform(0, 0.02))
            except asyncio.CancelledError:
                reads["cancelled"] += 1
                raise
            return await original(store, key)

        host.zarr_get = slow
        layers = [{{"layer_type": "ZarrPointLayer", "layer_params": {{"layer_id": f"l{{i}}", "x_key": "x",
                   "y_key": "y", "color_key": "codes", "point_radius": 1.0, "point_opacity": 1.0}}}}
                  for i in range(4)]
        kw = dict(plot_type="LayeredPlot", plot_params={{"layers": layers}}, render_backend="Cpu",
                  compute_backend="Cpu", format="Vector", stores=stores, cache_enabled=False)
        brush = {{"screen_vertices": [{{"x": 0, "y": 0}}, {{"x": 100, "y": 100}}], "brush_units_mode_x": "Pixels",
                  "brush_units_mode_y": "Pixels", "brush_mode": "Rect"}}
        calls = [lambda: render_py(**kw), lambda: pick_py(50, 50, **kw), lambda: brush_py(brush, **kw),
                 lambda: extent_py(**kw)]

        async def go():
            for round in range(60):
                fut = calls[round % 4]()
                await asyncio.sleep(random.uniform(0, 0.03))
                fut.cancel()
            await asyncio.sleep(0.3)
            before = reads["started"]
            await asyncio.sleep(0.5)
            # Nothing reads the store once every call is cancelled.
            assert reads["started"] == before, (before, reads)
            print("ok", reads)

        asyncio.run(go())
    """)
    assert out.startswith("ok")


def test_bad_alloc_on_the_calling_thread_raises_memory_error():
    out = run_script("""
        import asyncio, resource
        import zelto_derad._internal as z

        def vm_size():
            with open("/proc/self/status") as f:
                for line in f:
                    if line.startswith("VmSize:"):
                        return int(line.split()[1]) * 1024

        values = [0.5] * 20_000_000  # 160 MB of references to one float
        layer = {"layer_type": "PointLayer", "layer_params": {"position_x": {"dtype": "Float64", "values": values},
                                                             "position_y": {"dtype": "Float64", "values": values}}}
        limit = vm_size() + 256 * 2**20
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

        async def go():
            try:
                await z.render_py(plot_type="LayeredPlot", plot_params={"layers": [layer]}, format="Vector",
                                  render_backend="Cpu", compute_backend="Cpu")
            except MemoryError:
                return "memory"
            return "rendered"

        print(asyncio.run(go()))
    """)
    assert out.strip() == "memory"


class NoRoomForResults(asyncio.SelectorEventLoop):
    """An event loop that finds no memory to schedule the completion of a
    call with its result (a failure still fits)."""

    def call_soon_threadsafe(self, callback, *args, context=None):
        if getattr(callback, "__name__", "") == "_zelto_complete_future" and not args[2]:
            raise MemoryError
        return super().call_soon_threadsafe(callback, *args, context=context)


def test_a_result_that_cannot_be_handed_over_fails_the_call_with_memory_error():
    # Before, the hand-over gave up after its tries and the awaitable stayed
    # pending for ever.
    point = {"layer_type": "PointLayer", "layer_params": {"position_x": {"dtype": "Float32", "values": [0.5]},
                                                         "position_y": {"dtype": "Float32", "values": [0.5]}}}

    async def go():
        try:
            await asyncio.wait_for(render_py(**plot(point)), HANG_BOUND)
        except MemoryError as e:
            return str(e)
        except TimeoutError:
            return "pending"
        return "rendered"

    with asyncio.Runner(loop_factory=NoRoomForResults) as runner:
        assert runner.run(go()) == "out of memory: the outcome of the call could not be handed to its event loop"
    # The next call is handed its result as usual.
    assert run(render_py, **plot(point))[-1] == 0


def test_a_raster_call_without_room_for_a_device_fails_with_memory_error():
    # Before, the driver made the device's shader code with the address space
    # full and ended the process ("LLVM ERROR: Unable to allocate section
    # memory!"), or the call failed with "GPU context should be available for
    # raster rendering", which says there is no GPU.
    out = run_script("""
        import asyncio, resource
        import zelto_derad._internal as z

        def vm_size():
            with open("/proc/self/status") as f:
                return next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize:"))

        point = {"layer_type": "PointLayer", "layer_params": {"position_x": {"dtype": "Float32", "values": [0.5]},
                                                             "position_y": {"dtype": "Float32", "values": [0.5]}}}
        plot = dict(plot_type="LayeredPlot", plot_params={"layers": [point]}, width=8, height=8)

        async def call(**kw):
            try:
                out = await z.render_py(**plot, **kw)
                return f"drew {out[-1]}"
            except MemoryError as e:
                return "MemoryError: " + str(e)
            except Exception as e:
                return type(e).__name__ + ": " + str(e)

        print(asyncio.run(call(format="Vector", render_backend="Cpu", compute_backend="Cpu")))
        limit = vm_size() + 128 * 2**20
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        print(asyncio.run(call(format="Raster")))
        print(asyncio.run(call(format="Vector", render_backend="Cpu", compute_backend="Cpu")))
    """)
    first, raster, after = out.strip().splitlines()
    assert first == after == "drew 0", out
    assert raster.startswith("MemoryError: out of memory: a new GPU device needs about"), raster


SMALL_AFTER_REFUSED = r"""
import asyncio, resource, sys
import zelto_derad._internal as z

case = sys.argv[1]


def vm_size():
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize:"))


def plot(size):
    xs = [float(7 * i % size) for i in range(10)]
    return dict(plot_type="LayeredPlot", format="Raster", width=size, height=size, plot_params={"layers": [{
        "layer_type": "PointLayer", "layer_params": {
            "data_unit_mode_x": "Pixels", "data_unit_mode_y": "Pixels",
            "position_x": {"dtype": "Float32", "values": xs}, "position_y": {"dtype": "Float32", "values": xs}}}]})


async def call(size):
    try:
        out = await z.render_py(**plot(size))
        return f"drew {out[-1]}"
    except MemoryError as e:
        return "MemoryError: " + str(e)


async def small_in_time():
    try:
        return await asyncio.wait_for(call(32), 600)  # a hang's bound, with room for a slow machine
    except TimeoutError:
        return "no answer"


if case == "headroom":
    # A device is kept from a first call; then the limit leaves room for a
    # small raster's work but not for a large one's.
    print(asyncio.run(call(32)))
    limit = vm_size() + (160 << 20)
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
else:
    # The limit holds from the start, as in a container; six rasters of 256
    # MiB each at once do not all fit.
    limit = int(case) << 30
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    async def batch():
        return await asyncio.gather(*(call(8192) for _ in range(6)))
    outcomes = asyncio.run(batch())
    assert all(o == "drew 0" or o.startswith("MemoryError: out of memory") for o in outcomes), outcomes
    print("drew 0")
print(asyncio.run(small_in_time()))
print(asyncio.run(small_in_time()))
"""


# Before, a small raster was refused after huge calls were: the C library's
# heap arenas (64 MiB of address space each, one per thread that allocated at
# once with others, the GPU driver's among them) took most of the limit on the
# first call, and every raster was asked for 256 MiB of driver room on top of
# its own ("needs about 257 MiB ... and 160 MiB are left").
@pytest.mark.parametrize("case", ["3", "4", "headroom"])
def test_a_small_raster_draws_after_calls_refused_for_address_space(case):
    r = run_child(["-c", SMALL_AFTER_REFUSED, case])
    assert r.returncode == 0, (r.returncode, r.stdout[-2000:], r.stderr[-3000:])
    assert r.stdout.splitlines() == ["drew 0"] * 3, r.stdout


TINY_TILES_UNDER_A_LIMIT = r"""
import asyncio, resource, sys
import zelto_derad.zarr as host
import zelto_derad._internal as z

root, margin = sys.argv[1], int(sys.argv[2])
host.register_directory_store("tiles", root)
point = {"layer_type": "PointLayer", "layer_params": {"position_x": {"dtype": "Float32", "values": [0.5]},
                                                     "position_y": {"dtype": "Float32", "values": [0.5]}}}
small = dict(plot_type="LayeredPlot", plot_params={"layers": [point]}, format="Vector", render_backend="Cpu",
             compute_backend="Cpu")
s = 1e6 / 256  # 1 um per pixel over the image's 256 um
view = dict(width=256, height=256, plot_type="LayeredPlot", aspect_ratio_mode="Ignore",
            camera_view=[s, 0, 0, 0, 0, s, 0, 0, 0, 0, 1, 0, -1 + s, -1 + s, 0, 1],
            stores={"tiles": {"store_type": "LocalStore", "store_params": {"path": root}}},
            plot_params={"layers": [{"layer_type": "OmeZarrBitmapMultiscaleLayer", "layer_params": {
                "layer_id": "img", "store_name": "tiles",
                "channel_settings": [{"c_index": 0, "window": [0, 300], "color": [1, 0, 0]}]}}]})


async def call(kw):
    try:
        out = await z.render_py(**kw)
        return f"drew {out[-1]}"
    except MemoryError:
        return "MemoryError"
    except Exception as e:
        return type(e).__name__


def vm_size():
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize:"))


async def in_time(kw):
    try:
        return await asyncio.wait_for(call(kw), float(sys.argv[3]))
    except TimeoutError:
        return "no answer"


print(asyncio.run(call(small)))  # the run time and its workers exist before the limit
limit = vm_size() + margin
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
# Again and again: a call that ran out of memory must leave nothing behind
# that a later one waits for.
for _ in range(3):
    print(asyncio.run(in_time(view)))
print(asyncio.run(in_time(small)))
"""


@pytest.fixture(scope="module")
def tiny_tiles(tmp_path_factory):
    """A one-level OME-Zarr image of 256 x 256 pixels in 4096 chunks of 4 x 4."""
    root = tmp_path_factory.mktemp("tiny_tiles")
    image = np.random.default_rng(7).integers(0, 300, (256, 256)).astype(np.uint16)
    group = zarr.open_group(str(root), mode="w", zarr_format=3)
    group.create_array("0", shape=image.shape, dtype=image.dtype, chunks=(4, 4))[...] = image
    axes = [{"name": a, "type": "space", "unit": "micrometer"} for a in "yx"]
    group.attrs["ome"] = {"version": "0.5", "multiscales": [{"axes": axes, "datasets": [
        {"path": "0", "coordinateTransformations": [{"type": "scale", "scale": [1.0, 1.0]}]}]}]}
    return root


# Room left for the view beyond what the process holds after a first call:
# from too little for its tile loads to enough for some of its GPU work.
@pytest.mark.parametrize("margin_mib", [256, 512, 1024, 2048])
def test_running_out_of_memory_fails_the_call_and_the_next_call_works(tiny_tiles, margin_mib):
    # Each of the child's four calls under the limit has a fifth of the
    # suite's hang bound: a call that has not answered by then hangs.
    r = subprocess.run([sys.executable, "-c", TINY_TILES_UNDER_A_LIMIT, str(tiny_tiles), str(margin_mib << 20),
                        str(HANG_BOUND / 5)], capture_output=True, text=True, timeout=HANG_BOUND)
    assert r.returncode == 0, (r.returncode, r.stdout[-2000:], r.stderr[-3000:])
    first, *views, after = r.stdout.strip().splitlines()
    assert first == after == "drew 0", r.stdout
    assert len(views) == 3 and set(views) <= {"drew 0", "MemoryError", "WorkFailed"}, views


CONCURRENT = r"""
import asyncio, os, random, threading
import zelto_derad._internal as z

random.seed(16)
CPU = dict(render_backend="Cpu", compute_backend="Cpu")
BRUSH = {"screen_vertices": [{"x": 0, "y": 0}, {"x": 60, "y": 0}, {"x": 60, "y": 60}],
         "brush_units_mode_x": "Pixels", "brush_units_mode_y": "Pixels", "brush_mode": "Polygon"}


def description(i):
    xs = [((i * 7 + k * 13) % 97) / 97 for k in range(12)]
    layers = [{"layer_type": "PointLayer", "layer_params": {
        "layer_id": f"p{i}", "position_x": {"dtype": "Float32", "values": xs},
        "position_y": {"dtype": "Float32", "values": xs[::-1]},
        "point_radius": {"size_mode": "UniformSize", "size_params": 2.0 + i % 5}}}]
    if i % 3 == 0:
        layers.append({"layer_type": "CurveLayer", "layer_params": {
            "layer_id": f"c{i}", "filled": True, "subdivisions": 4 + i % 7,
            "commands": [["move_to", 0.1, 0.1], ["cubic_to", 0.9, 0.1, 0.1, 0.9, 0.9, 0.9], ["close"]]}})
    return dict(plot_type="LayeredPlot", plot_params={"layers": layers}, width=40 + i % 9, height=30)


def call(i, raster=False):
    kw = description(i)
    if raster:
        return z.render_py(**kw, format="Raster")
    which = i % 4
    if which == 0:
        return z.render_py(**kw, **CPU, format="Vector")
    if which == 1:
        return z.pick_py(20.0, 15.0, **kw, **CPU)
    if which == 2:
        return z.brush_py(BRUSH, **kw, **CPU)
    return z.extent_py(**kw, **CPU)


def threads():
    return len(os.listdir("/proc/self/task"))


RASTER = {5, 77, 150}
N = 200


async def sequential():
    out = {}
    for i in range(N):
        out[i] = await call(i, i in RASTER)
    return out


async def concurrent(indices, cancel):
    futures = {i: call(i, i in RASTER) for i in indices}

    async def cancel_later(f):
        await asyncio.sleep(random.uniform(0, 0.05))
        f.cancel()

    await asyncio.gather(*[cancel_later(futures[i]) for i in cancel])
    results = {}
    for i, f in futures.items():
        try:
            results[i] = await f
        except asyncio.CancelledError:
            assert i in cancel
    return results


expected = asyncio.run(sequential())
threads_after_warmup = threads()
py_threads = threading.active_count()

indices = list(range(N))
cancel = set(random.sample([i for i in indices if i not in RASTER], N // 2))
got = asyncio.run(concurrent(indices, cancel))
for i, r in got.items():
    assert r == expected[i], i
assert set(got) >= set(indices) - cancel

# Four threads, each with its own event loop.
failures = []


def worker(t):
    try:
        mine = [i for i in indices if i % 4 == t]
        res = asyncio.run(concurrent(mine, set()))
        for i in mine:
            if res[i] != expected[i]:
                failures.append(i)
    except BaseException as e:
        failures.append(repr(e))


ts = [threading.Thread(target=worker, args=(t,)) for t in range(4)]
for t in ts:
    t.start()
for t in ts:
    t.join()
assert not failures, failures
assert threading.active_count() == py_threads
print("ok", threads_after_warmup, threads())
"""


def test_two_hundred_concurrent_calls_half_cancelled_and_four_loops():
    out = run_script(CONCURRENT)
    word, warm, after = out.split()
    assert word == "ok"
    # The run time's workers are made once; calls leave no thread behind
    # (the GPU driver may keep a few threads of its own).
    assert int(after) <= int(warm) + 8


LOOP_CLOSED = r"""
import asyncio, sys
import zelto_derad.zarr as host
from zelto_derad._internal import render_py

root = sys.argv[1]


class SleepingStore(host.DirectoryStore):
    # Every read sleeps far longer than the loop it runs on lives.
    async def get(self, key):
        await asyncio.sleep(30)
        return await super().get(key)


class MeetingStore(host.DirectoryStore):
    # Reads wait until both calls of `met` are reading: each holds a device
    # place then, so both places must be free at once.
    def __init__(self, root, label, met):
        super().__init__(root)
        self.label, self.met = label, met

    async def get(self, key):
        self.met.setdefault("event", asyncio.Event())
        self.met.setdefault("calls", set()).add(self.label)
        if len(self.met["calls"]) == 2:
            self.met["event"].set()
        await asyncio.wait_for(self.met["event"].wait(), 600)  # a hang's bound, with room for a slow machine
        return await super().get(key)


def raster(store_name):
    return render_py(width=8, height=8, plot_type="LayeredPlot", cache_enabled=False,
                     stores={store_name: {"store_type": "LocalStore", "store_params": {"path": root}}},
                     plot_params={"layers": [{"layer_type": "ZarrPointLayer", "layer_params": {
                         "store_name": store_name, "x_key": "x", "y_key": "y", "color_key": "codes",
                         "point_radius": 1.0, "point_opacity": 1.0}}]})


host.register_store("sleeping", SleepingStore(root))
met = {}
host.register_store("meeting_a", MeetingStore(root, "a", met))
host.register_store("meeting_b", MeetingStore(root, "b", met))
abandoned = []
for _ in range(2):
    loop = asyncio.new_event_loop()

    async def start():
        return raster("sleeping")

    abandoned.append(loop.run_until_complete(start()))
    loop.run_until_complete(asyncio.sleep(0.1))
    loop.close()


async def both():
    return await asyncio.gather(raster("meeting_a"), raster("meeting_b"))

first, second = asyncio.run(both())
assert len(first) == len(second) == 8 * 8 * 4 + 1 and first[-1] == second[-1] == 0
print("ok")
"""


def test_calls_whose_loop_closes_during_a_store_read_end_and_give_back_their_devices(tmp_path):
    # Two raster calls whose loops close while their reads sleep; with two
    # device places, two later calls must then hold a place each at once.
    name, _ = write_store(tmp_path)
    out = run_child(["-c", LOOP_CLOSED, str(tmp_path / name)],
                    env={"ZELTO_DERAD_GPU_DEVICES": "2", "XDG_RUNTIME_DIR": os.environ.get("XDG_RUNTIME_DIR", "/tmp")})
    assert out.returncode == 0 and out.stdout.strip() == "ok", (out.stdout[-2000:], out.stderr[-3000:])
