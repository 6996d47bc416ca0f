"""What store names cost a long-running host that registers a store per
session: the resident size after many distinct register + unregister pairs,
after many calls that each reach a name of their own without a `stores` map
(register, draw, unregister), and the time of one MemoryStore write with few
and with many stores registered.

    .venv/bin/python bench/store_names.py [pairs] [calls]
"""

import asyncio
import gc
import sys
import tempfile
import time

import zelto_derad._internal  # noqa: F401  (the engine is told of every name)
import zelto_derad.zarr as host


def rss_mib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def pairs(n):
    for i in range(10_000):  # warm up what every registration allocates once
        host.register_memory_store(f"warm {i}")
        host.unregister_store(f"warm {i}")
    gc.collect()
    before = rss_mib()
    start = time.perf_counter()
    for i in range(n):
        name = f"session {i}"
        host.register_memory_store(name)
        host.unregister_store(name)
    seconds = time.perf_counter() - start
    gc.collect()
    return rss_mib() - before, seconds


def names_without_map(n):
    import numpy as np
    import zarr
    from zelto_derad._internal import render_py

    with tempfile.TemporaryDirectory() as tmp:
        group = zarr.open_group(tmp, mode="w", zarr_format=3)
        for key, dtype in (("x", "float32"), ("y", "float32"), ("c", "int64")):
            group.create_array(key, shape=(4,), dtype=dtype, chunks=(2,))[:] = np.arange(4)
        items = host.DirectoryStore(tmp)
        files = {k: asyncio.run(items.get(k)) for k in
                 ["zarr.json"] + [f"{c}/{f}" for c in "xyc" for f in ("zarr.json", "c/0", "c/1")]}

    def params(name):
        layer = {"layer_type": "ZarrPointLayer", "layer_params": {
            "layer_id": "p", "store_name": name, "x_key": "x", "y_key": "y", "color_key": "c"}}
        return dict(width=40, height=40, plot_type="LayeredPlot", plot_params={"layers": [layer]}, format="Vector",
                    render_backend="Cpu", compute_backend="Cpu", cache_enabled=False)

    async def calls(first, count):
        for i in range(first, first + count):
            name = f"request {i}"
            host.register_memory_store(name, files)
            assert (await render_py(**params(name)))[-1] == 0
            host.unregister_store(name)

    asyncio.run(calls(0, 5_000))  # warm up
    gc.collect()
    before = rss_mib()
    start = time.perf_counter()
    asyncio.run(calls(5_000, n))
    seconds = time.perf_counter() - start
    gc.collect()
    return rss_mib() - before, seconds


def write_cost(registered, writes=20_000):
    names = [f"other {i}" for i in range(registered)]
    for name in names:
        host.register_memory_store(name)
    store = host.register_memory_store("written")
    start = time.perf_counter()
    for i in range(writes):
        store["k"] = b"v"
    per_write = (time.perf_counter() - start) / writes
    for name in names + ["written"]:
        host.unregister_store(name)
    return per_write


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 400_000
    grown, seconds = pairs(n)
    print(f"{n} register + unregister pairs: resident size grew {grown:.1f} MiB ({seconds / n * 1e6:.1f} us a pair)")
    calls = int(sys.argv[2]) if len(sys.argv) > 2 else 200_000
    grown, seconds = names_without_map(calls)
    print(f"{calls} calls, each reaching a name of its own without a stores map: resident size grew "
          f"{grown:.1f} MiB ({seconds / calls * 1e3:.2f} ms a call)")
    for registered in (10, 100_000):
        print(f"one MemoryStore write with {registered} stores registered: {write_cost(registered) * 1e6:.2f} us")


if __name__ == "__main__":
    main()
