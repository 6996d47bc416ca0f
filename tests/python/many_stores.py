"""Calls on many stores at once, one call a store, in one process whose
limits the parent sets.

    python many_stores.py ROOT KIND STORES TIMEOUT_MS

ROOT holds the column group "cols" (x, y, c).  KIND says what the stores do:
- "healthy": directory stores over "cols", each a store object of its own;
  every call must draw.
- "dead-gets": stores whose synchronous get() never returns.
- "dead-files": directory stores whose file reads never return.
For the dead kinds, once the stores hold every host thread that jobs which
may block can take, an inline raster call, a call on a store whose get() is
a coroutine function (a memory store over the same files) and a call on a
healthy directory store (its file reads wait with the dead ones, under a
limit of 2 s) run; the dead calls' limit is TIMEOUT_MS.  Prints one line of
JSON: the host threads' bound and peak, the most threads the process had,
the threads inside the dead stores, and what each call answered."""

import asyncio
import json
import os
import pathlib
import sys
import threading
import time

import zelto_derad._internal as z
import zelto_derad.zarr as host

root, kind, stores, timeout = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
cols = os.path.join(root, "cols")
QUICK_RESERVE = 2  # host threads kept for stores whose functions return at once (the README)
never = threading.Event()
inside = 0
inside_lock = threading.Lock()


def enter():
    global inside
    with inside_lock:
        inside += 1
    never.wait()


class GetNeverReturns(host.DirectoryStore):
    def get(self, key):
        enter()


class FilesNeverAnswer(host.DirectoryStore):
    def _read(self, *args):
        enter()


def entry(name):
    return {name: {"store_type": "LocalStore", "store_params": {"path": "/" + name}}}


def points(name, **kw):
    layer = {"layer_type": "ZarrPointLayer", "layer_params": {
        "layer_id": "p", "store_name": name, "x_key": "x", "y_key": "y", "color_key": "c", "point_radius": 3.0}}
    return dict(plot_type="LayeredPlot", plot_params={"layers": [layer]}, width=32, height=32, format="Vector",
                render_backend="Cpu", compute_backend="Cpu", cache_enabled=False, stores=entry(name), **kw)


INLINE = dict(plot_type="LayeredPlot", width=32, height=32, format="Raster", cache_enabled=False, plot_params={
    "layers": [{"layer_type": "PointLayer", "layer_params": {
        "position_x": {"dtype": "Float32", "values": [0.25, 0.75]},
        "position_y": {"dtype": "Float32", "values": [0.25, 0.75]},
        "point_radius": {"size_mode": "UniformSize", "size_params": 4}}}]})


def describe(answer, ref=None):
    if isinstance(answer, BaseException):
        return f"{type(answer).__name__}: {answer}"
    if ref is not None and answer[-1] == 0 and answer != ref:
        return "status 0, not the reference"
    return f"status {answer[-1]}"


def files_of(path):
    return {p.relative_to(path).as_posix(): p.read_bytes() for p in pathlib.Path(path).rglob("*") if p.is_file()}


peak_threads = 0


def count_threads():
    global peak_threads
    peak_threads = max(peak_threads, len(os.listdir("/proc/self/task")))


async def sample_threads(stop):
    while not stop.is_set():
        count_threads()
        await asyncio.sleep(0.002)


async def main():
    host.register_directory_store("healthy", cols)
    host.register_memory_store("memory", files_of(cols))
    ref = await z.render_py(**points("healthy"))
    inline_ref = await z.render_py(**INLINE)
    assert ref[-1] == 0 and inline_ref[-1] == 0
    assert await z.render_py(**points("memory")) == ref
    before = z._held()
    out = {"bound": before["host_threads_bound"], "threads_before": len(os.listdir("/proc/self/task"))}
    stop = asyncio.Event()
    sampler = asyncio.ensure_future(sample_threads(stop))
    if kind == "healthy":
        for i in range(stores):
            host.register_directory_store(f"s{i}", cols)
        answers = await asyncio.gather(*(z.render_py(**points(f"s{i}", timeout=timeout)) for i in range(stores)),
                                       return_exceptions=True)
        out["answers"] = sorted({describe(a, ref) for a in answers})
    else:
        store_class = GetNeverReturns if kind == "dead-gets" else FilesNeverAnswer
        for i in range(stores):
            host.register_store(f"s{i}", store_class(cols))
        dead = [asyncio.ensure_future(z.render_py(**points(f"s{i}", timeout=timeout))) for i in range(stores)]
        held = out["bound"] - QUICK_RESERVE
        while inside < held and not any(d.done() for d in dead):
            await asyncio.sleep(0.01)
        out["inside_before_healthy"] = inside
        healthy = {}
        for name, make in {"inline raster": lambda: z.render_py(**INLINE),
                           "awaitable store": lambda: z.render_py(**points("memory")),
                           "directory store, 2 s": lambda: z.render_py(**points("healthy", timeout=2000))}.items():
            try:
                answer = await make()
            except Exception as e:  # noqa: BLE001 - reported, not raised
                answer = e
            healthy[name] = {"answer": describe(answer, inline_ref if name == "inline raster" else ref),
                             "dead_calls_ended": sum(d.done() for d in dead)}
        out["healthy"] = healthy
        answers = await asyncio.gather(*dead, return_exceptions=True)
        out["answers"] = sorted({describe(a) for a in answers})
        out["inside"] = inside
    stop.set()
    await sampler
    count_threads()
    after = z._held()
    out["host_peak"] = after["host_threads_peak"]
    out["host_threads"] = after["host_threads"]
    out["peak_threads"] = peak_threads
    return out


print(json.dumps(asyncio.run(main())), flush=True)
os._exit(0)
