"""GPU devices of raster calls: memory stays flat over many calls, calls
cancelled at any step of their GPU work leave no device behind, and many
concurrent calls, half of them cancelled, neither burst into threads nor
change the results of the others.  Each runs in its own process."""

import json
import os
import pathlib
import shutil
import subprocess
import sys
import textwrap

import pytest
import zarr
from conftest import HANG_BOUND

COMMON = textwrap.dedent('''
    import asyncio, json, random, sys, threading, time
    import zelto_derad._internal as z

    def status(key):
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])

    PLOT = dict(width=16, height=16, plot_type="LayeredPlot", plot_params={"layers": [
        {"layer_type": "PointLayer", "layer_params": {
            "data_unit_mode_x": "Pixels", "data_unit_mode_y": "Pixels",
            "position_x": {"dtype": "Float32", "values": [2.0, 8.0, 13.0]},
            "position_y": {"dtype": "Float32", "values": [3.0, 9.0, 12.0]}}}]})
''')

SEQUENTIAL = COMMON + textwrap.dedent('''
    async def main(warm_up, total):
        first = await z.render_py(**PLOT)
        kb = {}
        for i in range(1, total + 1):
            assert await z.render_py(**PLOT) == first
            if i in (warm_up, total):
                kb[i] = {"vm": status("VmSize"), "rss": status("VmRSS")}
        print(json.dumps(kb))

    asyncio.run(main(int(sys.argv[1]), int(sys.argv[2])))
''')

CONCURRENT = COMMON + textwrap.dedent('''
    import zelto_derad.zarr as host

    class SlowStore(host.DirectoryStore):
        """Every read takes a while: calls hold their device while they wait."""
        async def get(self, key):
            await asyncio.sleep(0.01)
            return await super().get(key)

    host.register_store("slow", SlowStore(sys.argv[1]))
    ZARR_PLOT = dict(PLOT, cache_enabled=False,
                     stores={"slow": {"store_type": "LocalStore", "store_params": {"path": sys.argv[1]}}},
                     plot_params={"layers": [{"layer_type": "ZarrPointLayer", "layer_params": {
                         "store_name": "slow", "x_key": "x", "y_key": "y", "color_key": "c",
                         "point_radius": 3.0, "point_opacity": 1.0}}]})
    peak = 0
    sampling = threading.Event()

    def sample():
        global peak
        while True:
            sampling.wait()
            peak = max(peak, status("Threads"))
            time.sleep(0.002)

    threading.Thread(target=sample, daemon=True).start()

    async def concurrently(plot, cancel):
        """200 calls at once, the odd ones cancelled at random points when
        `cancel`: whether each result equals the sequential one (or was
        cancelled), and the most threads seen meanwhile."""
        global peak
        reference = await z.render_py(**plot)
        before = peak = status("Threads")
        sampling.set()
        rng = random.Random(7)
        loop = asyncio.get_running_loop()
        futures = [z.render_py(**plot) for _ in range(200)]
        for f in futures[1::2] if cancel else []:
            loop.call_later(rng.uniform(0, 0.3), f.cancel)
        results = await asyncio.gather(*futures, return_exceptions=True)
        sampling.clear()
        return {
            "kept_equal": all(r == reference for r in results[::2]),
            "cancelled_or_equal": all(r == reference or isinstance(r, asyncio.CancelledError)
                                      for r in results[1::2]),
            "cancelled": sum(isinstance(r, asyncio.CancelledError) for r in results),
            "added_threads": peak - before,
            "peak_threads": peak,
        }

    async def main():
        print(json.dumps({"waiting_for_data": await concurrently(ZARR_PLOT, False),
                          "cancelled": await concurrently(PLOT, True)}))

    asyncio.run(main())
''')


CANCELLED_ALONG_THE_WAY = COMMON + textwrap.dedent('''
    PLOT["width"] = PLOT["height"] = 256

    async def settled():
        """Threads and VmSize (kB) once the threads of ended work are gone."""
        last = None
        for _ in range(40):
            await asyncio.sleep(0.05)
            now = (status("Threads"), status("VmSize"))
            if now == last:
                break
            last = now
        return now

    async def main(n):
        reference = await z.render_py(**PLOT)
        # Every worker has made its allocations (and its malloc arena) before
        # the baseline is taken.
        await asyncio.gather(*[z.render_py(**PLOT) for _ in range(32)])
        durations = []
        for _ in range(3):
            start = time.perf_counter()
            await z.render_py(**PLOT)
            durations.append(time.perf_counter() - start)
        duration = min(durations)
        threads, vm = await settled()
        cancelled = 0
        # One call after another, each cancelled a little later into its work
        # than the one before: device request, uploads, submission, read-back.
        # On a loaded machine the loop may wake only after the whole call has
        # ended (or the duration, measured at a busier moment, is too long),
        # and no cancel lands: the spread is then made again over half the
        # time, until cancels land.
        for _ in range(10):
            for i in range(n):
                f = z.render_py(**PLOT)
                await asyncio.sleep(duration * (i + 0.5) / n)
                f.cancel()
                try:
                    await f
                except asyncio.CancelledError:
                    cancelled += 1
            if cancelled:
                break
            duration /= 2
        after_threads, after_vm = await settled()
        print(json.dumps({"cancelled": cancelled, "added_threads": after_threads - threads,
                          "added_vm_mb": (after_vm - vm) / 1024,
                          "still_works": await z.render_py(**PLOT) == reference}))

    asyncio.run(main(int(sys.argv[1])))
''')


VARIED = COMMON + textwrap.dedent('''
    import hashlib, pathlib, tempfile
    sys.path.insert(0, sys.argv[3])
    import gallery

    data_dir = pathlib.Path(tempfile.mkdtemp())
    PLOTS = [make(data_dir) for _, make in gallery.ENTRIES.values()]
    SIZES = [(160, 120), (97, 131), (200, 64)]

    async def main(mark, total):
        seen, kb, i = {}, {}, 0
        while i < total:
            # Two calls at a time, so that the pool lends more than one device.
            batch = [(i + k) % (len(PLOTS) * len(SIZES)) for k in range(2)]
            outs = await asyncio.gather(*[z.render_py(**dict(PLOTS[j % len(PLOTS)], width=SIZES[j // len(PLOTS)][0],
                                                           height=SIZES[j // len(PLOTS)][1])) for j in batch])
            for j, out in zip(batch, outs):
                digest = hashlib.sha256(out).hexdigest()
                assert out[-1] == 0 and seen.setdefault(j, digest) == digest, j
            i += len(batch)
            if i in (mark, total):
                kb[i] = status("VmSize")
        print(json.dumps(kb))

    asyncio.run(main(int(sys.argv[1]), int(sys.argv[2])))
''')


EVERY_LAYER_TYPE = COMMON + textwrap.dedent('''
    import pathlib, tempfile
    sys.path.insert(0, sys.argv[1])
    import gallery

    def usage():
        """Mappings of the process and its RSS (kB)."""
        with open("/proc/self/maps") as f:
            return sum(1 for _ in f), status("VmRSS")

    async def main(calls):
        """One small plot per layer type (the gallery's layer of that type
        alone, in the default view), drawn over one whole life of a device to
        warm up, then over another: what each type added meanwhile."""
        data_dir = pathlib.Path(tempfile.mkdtemp())
        grown = {}
        for name, (_, make) in gallery.ENTRIES.items():
            full = make(data_dir)
            alone = [layer for layer in full["plot_params"]["layers"] if layer["layer_type"] == name][:1]
            if not alone:
                continue  # an entry that shows a use of several types, not one type
            plot = dict(width=24, height=16, plot_type="LayeredPlot", plot_params={"layers": alone},
                        **{k: v for k, v in full.items() if k == "stores"})
            first = await z.render_py(**plot)
            for _ in range(calls):
                await z.render_py(**plot)
            maps, rss = usage()
            for _ in range(calls):
                assert await z.render_py(**plot) == first, name
            now = usage()
            grown[name] = {"maps": now[0] - maps, "rss_mb": (now[1] - rss) / 1024}
        print(json.dumps(grown))

    asyncio.run(main(int(sys.argv[2])))
''')

QUIET = COMMON + textwrap.dedent('''
    import ctypes

    async def main():
        first = await z.render_py(**PLOT)
        assert first == await z.render_py(**PLOT) and first[-1] == 0
        # The process's own environment, not os.environ's copy of it.
        libc = ctypes.CDLL(None)
        libc.getenv.restype = ctypes.c_char_p
        print(json.dumps({"switch_left_set": libc.getenv(b"NODEVICE_SELECT") is not None}))

    asyncio.run(main())
''')


TWO_DEVICES_AT_WORK = COMMON + textwrap.dedent('''
    def layer(seed, n=300):
        r = random.Random(seed)
        column = lambda: {"dtype": "Float32", "values": [r.random() for _ in range(n)]}
        return {"layer_type": "PointLayer", "layer_params": {
            "position_x": column(), "position_y": column(),
            "point_radius": {"size_mode": "UniformSize", "size_params": 2},
            "fill_color": {"color_mode": "Quantitative", "color_params": {
                "values": column(), "colormap": "Viridis", "domain": [0, 1]}}}}

    # Every layer samples a colour map: each of its draws binds a texture.
    PLOTS = [dict(width=200 + k, height=200, plot_type="LayeredPlot",
                  plot_params={"layers": [layer(k * 100 + i) for i in range(30)]}) for k in range(2)]

    async def main(rounds):
        first = [await z.render_py(**plot) for plot in PLOTS]
        for _ in range(rounds):
            assert await asyncio.gather(*[z.render_py(**plot) for plot in PLOTS]) == first
        print(json.dumps({"calls": 2 * rounds + 2}))

    asyncio.run(main(int(sys.argv[1])))
''')

# Frees blocks of the size of the software driver's scene memory (64 KiB and
# its header) poisoned and a little late, so that a read of such a block after
# its owner let it go follows poisoned pointers at once instead of, rarely, a
# stale one.
POISONED_FREE = r"""
#define _GNU_SOURCE
#include <malloc.h>
#include <string.h>
#include <time.h>
extern void __libc_free(void*);
void free(void* p) {
    if (p) {
        size_t n = malloc_usable_size(p);
        if (n >= 65536 && n < 65536 + 128) {
            memset(p, 1, n);
            struct timespec ts = {0, 100000};
            nanosleep(&ts, 0);
        }
    }
    __libc_free(p);
}
"""


# The C library gives every thread that allocates while the others hold
# theirs a heap of its own (up to eight per processor), and each reserves
# 64 MB of address space for good.  How many there are depends on how the
# threads of the pool and of the driver happened to overlap, so the children
# that measure address space use one heap: what grows then is ours.
ONE_HEAP = {"MALLOC_ARENA_MAX": "1"}


def run_child(script, *args, env=None):
    full_env = dict(os.environ, XDG_RUNTIME_DIR=os.environ.get("XDG_RUNTIME_DIR", "/tmp"), **(env or {}))
    out = subprocess.run([sys.executable, "-c", script, *map(str, args)], capture_output=True, text=True,
                         env=full_env, timeout=HANG_BOUND)
    assert out.returncode == 0, out.stderr[-3000:]
    return json.loads(out.stdout.strip().splitlines()[-1])


def test_memory_stays_flat_over_raster_calls():
    # The devices lent to calls are given back and, after their share of
    # calls, destroyed with their compiled shaders: before, every call left
    # about 10 MB of address space and 20 KB of RSS.  The first thousand calls
    # fill the driver's and the allocator's caches.
    kb = run_child(SEQUENTIAL, 1000, 3000, env=ONE_HEAP)
    grown_vm = (kb["3000"]["vm"] - kb["1000"]["vm"]) / 1024
    grown_rss = (kb["3000"]["rss"] - kb["1000"]["rss"]) / 1024
    assert grown_vm < 200, f"VmSize grew by {grown_vm:.0f} MB over 2000 raster calls"
    assert grown_rss < 20, f"RSS grew by {grown_rss:.1f} MB over 2000 raster calls"


def test_memory_stays_flat_over_varied_raster_calls():
    # Every gallery plot at three sizes, over and over: the devices lent to
    # the calls keep the pipelines they compiled (a bounded number each), and
    # a plot drawn again gives the same bytes.
    kb = run_child(VARIED, 600, 2400, pathlib.Path(__file__).resolve().parents[2] / "examples",
                   env={"ZELTO_DERAD_GPU_DEVICES": "2", **ONE_HEAP})
    grown_vm = (kb["2400"] - kb["600"]) / 1024
    assert grown_vm < 100, f"VmSize grew by {grown_vm:.0f} MB from 600 to 2400 raster calls"


def test_two_devices_drawing_textures_at_once_read_no_freed_driver_memory(tmp_path):
    # lavapipe's contexts look into each other's scenes whenever one binds,
    # copies or maps a texture, without the lock their owners fill and recycle
    # them under: two devices executing at once crashed the driver about once
    # in 100,000 to 300,000 calls.  With the scene memory poisoned when it is
    # freed, that read crashes within the first few calls.
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None or not sys.platform.startswith("linux"):
        pytest.skip("needs a C compiler and the GNU C library")
    source = tmp_path / "poisoned_free.c"
    source.write_text(POISONED_FREE)
    library = tmp_path / "poisoned_free.so"
    built = subprocess.run([cc, "-O2", "-shared", "-fPIC", "-o", str(library), str(source)], capture_output=True,
                           text=True)
    if built.returncode != 0:
        pytest.skip("cannot build the poisoning allocator: " + built.stderr[-500:])
    out = run_child(TWO_DEVICES_AT_WORK, 20, env={"ZELTO_DERAD_GPU_DEVICES": "2", "LD_PRELOAD": str(library)})
    assert out["calls"] == 42, out


def test_concurrent_calls_with_cancellations_share_a_bounded_set_of_devices(tmp_path):
    # Calls that wait for their data hold a device each; beyond the bound they
    # wait for a place instead (before, 200 such calls made 200 devices and
    # thousands of driver threads).
    group = zarr.open_group(str(tmp_path), mode="w", zarr_format=3)
    for key, values in {"x": [0.1, 0.5, 0.9], "y": [0.2, 0.8, 0.4], "c": [0, 1, 2]}.items():
        group.create_array(key, shape=(3,), dtype="float32" if key != "c" else "int64", chunks=(3,))[...] = values
    out = run_child(CONCURRENT, tmp_path, env={"ZELTO_DERAD_GPU_DEVICES": "4"})
    waiting, cancelled = out["waiting_for_data"], out["cancelled"]
    assert waiting["kept_equal"] and waiting["cancelled_or_equal"] and waiting["cancelled"] == 0, out
    assert cancelled["kept_equal"] and cancelled["cancelled_or_equal"] and cancelled["cancelled"] > 0, out
    for run in (waiting, cancelled):
        assert run["peak_threads"] < 300 and run["added_threads"] < 100, out


def test_raster_calls_cancelled_during_their_gpu_work_leave_no_device_behind():
    # A call stopped between finishing its commands and submitting them kept
    # its device alive: before, 19 cancels spread over one call left about 7
    # driver threads and 900 MB of address space for the life of the process.
    out = run_child(CANCELLED_ALONG_THE_WAY, 24, env=ONE_HEAP)
    assert out["cancelled"] > 0 and out["still_works"], out
    assert out["added_threads"] <= 1 and out["added_vm_mb"] < 100, out


def test_every_layer_type_keeps_mappings_and_memory_flat_over_raster_calls():
    # A device serves 64 calls: both counts are taken at the same point of a
    # device's life.  Before, every rectangle draw (rectangles, bars,
    # histograms) left two driver code mappings behind for good, until the
    # process met the kernel's mapping limit and died.
    grown = run_child(EVERY_LAYER_TYPE, pathlib.Path(__file__).resolve().parents[2] / "examples", 64,
                      env={"ZELTO_DERAD_GPU_DEVICES": "1"})
    assert len(grown) == 25, sorted(grown)
    leaking = {name: g for name, g in grown.items() if g["maps"] > 16 or g["rss_mb"] > 8}
    assert not leaking, f"grown over 64 raster calls: {leaking}"


def test_raster_calls_print_nothing_without_a_runtime_directory():
    # Servers, containers and CI often have no XDG_RUNTIME_DIR: before, the
    # driver's window-system code printed an error about it twice while the
    # adapter was found.
    env = {k: v for k, v in os.environ.items() if k not in ("XDG_RUNTIME_DIR", "NODEVICE_SELECT")}
    out = subprocess.run([sys.executable, "-c", QUIET], capture_output=True, text=True, env=env, timeout=HANG_BOUND)
    assert out.returncode == 0, out.stderr[-3000:]
    assert out.stderr == ""
    assert json.loads(out.stdout) == {"switch_left_set": False}
