"""Calls on stores that never answer beside calls that read another store or
none, in one process whose bounds the environment sets.

    python dead_store_calls.py ROOT WAITING BLOCKED DEAD_TIMEOUT_MS

ROOT holds the column group "cols" (x, y, c, h).  WAITING calls each read a
store of their own whose chunk reads never answer (their awaitables wait for
ever); BLOCKED calls read one store whose synchronous get() never returns,
so that they hold every host thread that store may have.  Once every waiting
call is inside its store and the blocked store holds its host threads, a
raster call and a pick that read no store, an SVG call with the default back
ends and a raster call that read a healthy store run; the dead calls' limit
is DEAD_TIMEOUT_MS.  Prints one line of JSON: what each healthy call answered
and whether any dead call had ended by then, and the status bytes the dead
calls answered at their limit (or their errors)."""

import asyncio
import json
import os
import sys
import threading
import time

import zelto_derad._internal as z
import zelto_derad.zarr as host

root, waiting, blocked, dead_timeout = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
cols = os.path.join(root, "cols")
METADATA = {"zarr.json", ".zarray", ".zgroup", ".zattrs", ".zmetadata"}


def is_chunk(key):
    return key.rpartition("/")[2] not in METADATA


class ChunksNeverAnswer(host.DirectoryStore):
    entered = set()

    async def _never(self, key):
        ChunksNeverAnswer.entered.add(id(self))
        await asyncio.Event().wait()

    def get(self, key):
        return self._never(key) if is_chunk(key) else super().get(key)

    def get_range(self, key, offset, length):
        return self._never(key) if is_chunk(key) else super().get_range(key, offset, length)

    def get_suffix(self, key, length):
        return self._never(key) if is_chunk(key) else super().get_suffix(key, length)


class GetNeverReturns(host.DirectoryStore):
    inside = 0
    lock = threading.Lock()
    never = threading.Event()

    def get(self, key):
        with GetNeverReturns.lock:
            GetNeverReturns.inside += 1
        GetNeverReturns.never.wait()


for i in range(waiting):
    host.register_store(f"dead{i}", ChunksNeverAnswer(cols))
host.register_store("blocked", GetNeverReturns(cols))
host.register_directory_store("healthy", cols)


def store_entry(name):
    return {name: {"store_type": "LocalStore", "store_params": {"path": "/" + name}}}


def zarr_points(name):
    return {"layer_type": "ZarrPointLayer", "layer_params": {
        "layer_id": "p", "store_name": name, "x_key": "x", "y_key": "y", "color_key": "c", "point_radius": 3.0}}


def zarr_histogram(name):
    return {"layer_type": "ZarrHistogramLayer", "layer_params": {"layer_id": "h", "store_name": name,
                                                                 "data_key": "h", "num_bins": 4}}


INLINE = {"layer_type": "PointLayer", "layer_params": {
    "position_x": {"dtype": "Float32", "values": [0.25, 0.75]},
    "position_y": {"dtype": "Float32", "values": [0.25, 0.75]},
    "point_radius": {"size_mode": "UniformSize", "size_params": 4}}}


def plot(layer, stores=None, **kw):
    return dict(plot_type="LayeredPlot", plot_params={"layers": [layer]}, width=32, height=32,
                stores=stores, cache_enabled=False, **kw)


# The dead calls, in turn: a raster call with the default back ends, a raster
# call whose reductions name the GPU, an SVG call with the default back ends.
def dead_call(i, name):
    kind = i % 3
    if kind == 0:
        return z.render_py(**plot(zarr_points(name), store_entry(name), format="Raster", timeout=dead_timeout))
    if kind == 1:
        return z.render_py(**plot(zarr_histogram(name), store_entry(name), format="Raster", compute_backend="Gpu",
                                  timeout=dead_timeout))
    return z.render_py(**plot(zarr_points(name), store_entry(name), format="Vector", timeout=dead_timeout))


HEALTHY = {
    "raster, no store": lambda: z.render_py(**plot(INLINE, format="Raster")),
    "pick, no store": lambda: z.pick_py(8.0, 24.0, **plot(INLINE, format="Raster")),
    "SVG, default back ends": lambda: z.render_py(**plot(zarr_points("healthy"), store_entry("healthy"),
                                                         format="Vector")),
    "raster, healthy store": lambda: z.render_py(**plot(zarr_points("healthy"), store_entry("healthy"),
                                                        format="Raster")),
    "raster, GPU reductions": lambda: z.render_py(**plot(zarr_histogram("healthy"), store_entry("healthy"),
                                                         format="Raster", compute_backend="Gpu")),
}


def describe(answer):
    if isinstance(answer, str):
        return answer
    if isinstance(answer, BaseException):
        return f"{type(answer).__name__}: {answer}"
    if isinstance(answer, bytes):
        return f"status {answer[-1]}"
    return "picked"


async def main():
    # Every kind of healthy call once first, so that what is measured below
    # is the wait for what the dead calls hold, not a first device's making.
    for make in HEALTHY.values():
        await make()
    dead = [asyncio.ensure_future(dead_call(i, f"dead{i}")) for i in range(waiting)]
    dead += [asyncio.ensure_future(dead_call(i, "blocked")) for i in range(blocked)]
    # Every waiting call inside its store, the blocked store's host threads
    # all taken (their number is the store's bound; the rest queue behind).
    while len(ChunksNeverAnswer.entered) < waiting or GetNeverReturns.inside < min(blocked, 4):
        if any(d.done() for d in dead):
            break
        await asyncio.sleep(0.01)
    healthy = {}
    # A healthy call takes milliseconds: one still waiting once the dead
    # calls' limit has passed waits for what they hold.
    bound = dead_timeout / 1000
    for name, make in HEALTHY.items():
        start = time.monotonic()
        try:
            answer = await asyncio.wait_for(make(), bound)
        except TimeoutError:
            answer = f"no answer within {bound:g} s"
        except Exception as e:  # noqa: BLE001 - reported, not raised
            answer = e
        healthy[name] = {"answer": describe(answer), "seconds": round(time.monotonic() - start, 3),
                         "dead_calls_ended": sum(d.done() for d in dead)}
    if any(h["answer"].startswith("no answer") for h in healthy.values()):
        for d in dead:  # they would hold the device in turn, each for its limit
            d.cancel()
    answers = await asyncio.gather(*dead, return_exceptions=True)
    return {"healthy": healthy, "dead": sorted({describe(a) for a in answers})}


print(json.dumps(asyncio.run(main())), flush=True)
os._exit(0)
