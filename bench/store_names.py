"""What store names cost a long-running host that registers a store per
session: the resident size after many distinct register + unregister pairs,
and the time of one MemoryStore write with few and with many stores
registered.

    .venv/bin/python bench/store_names.py [pairs]
"""

import gc
import sys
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
    for registered in (10, 100_000):
        print(f"one MemoryStore write with {registered} stores registered: {write_cost(registered) * 1e6:.2f} us")


if __name__ == "__main__":
    main()
