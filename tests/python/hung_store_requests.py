"""A server that runs each request on an event loop of its own
(`asyncio.run` per request) beside a directory store whose file reads never
return, as on a dead network mount.

    python hung_store_requests.py ROOT REQUESTS HEALTHY_EVERY TIMEOUT_MS [HEALTHY_TIMEOUT_MS]

ROOT holds the columns x, y, c; the hung store reads them from ROOT/hung,
the healthy one from ROOT/healthy (copies).  Every HEALTHY_EVERY requests one
draws the healthy store, under HEALTHY_TIMEOUT_MS (TIMEOUT_MS when left out):
the hung requests' limit is the one under test, the healthy draws' only has
to be long enough for a loaded machine.  Prints one line of JSON: the thread counts before
and after, the most threads ever inside the hung store's reads, and the status
bytes of the healthy draws (or their errors)."""

import asyncio
import json
import os
import sys
import threading

import zelto_derad._internal as z
import zelto_derad.zarr as host

root, requests, every, timeout = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
healthy_timeout = int(sys.argv[5]) if len(sys.argv) > 5 else timeout
hung_root = os.path.realpath(os.path.join(root, "hung")) + os.sep
inside = 0
inside_lock = threading.Lock()
never = threading.Event()
real_pread = os.pread


def pread(fd, length, offset):
    global inside
    try:
        path = os.readlink(f"/proc/self/fd/{fd}")
    except OSError:
        path = ""
    if path.startswith(hung_root):
        with inside_lock:
            inside += 1
        never.wait()
    return real_pread(fd, length, offset)


os.pread = pread
host.register_directory_store("hung", os.path.join(root, "hung"))
host.register_directory_store("healthy", os.path.join(root, "healthy"))


def plot(name, timeout):
    layer = {"layer_type": "ZarrPointLayer", "layer_params": {
        "layer_id": "p", "store_name": name, "x_key": "x", "y_key": "y", "color_key": "c", "point_radius": 3.0}}
    return dict(plot_type="LayeredPlot", plot_params={"layers": [layer]}, width=40, height=40, format="Vector",
                render_backend="Cpu", compute_backend="Cpu", cache_enabled=False, timeout=timeout,
                stores={name: {"store_type": "LocalStore", "store_params": {"path": "/" + name}}})


async def request(name, timeout):
    return await z.render_py(**plot(name, timeout))


def threads():
    return len(os.listdir("/proc/self/task"))


start = threads()
healthy = []
hung_status = set()
for i in range(requests):
    hung_status.add(asyncio.run(request("hung", timeout))[-1])
    if (i + 1) % every == 0:
        try:
            out = asyncio.run(request("healthy", healthy_timeout))
            healthy.append(out[-1])
        except Exception as e:  # noqa: BLE001 - reported, not raised
            healthy.append(f"{type(e).__name__}: {e}")
print(json.dumps({"start": start, "end": threads(), "inside": inside, "healthy": healthy,
                  "hung_status": sorted(hung_status)}), flush=True)
os._exit(0)
