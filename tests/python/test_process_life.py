"""The module inside hosts that fork and exit: a child made by fork() after
the parent drew draws the same bytes and the parent goes on drawing; one
forked while the parent uses the GPU fails its GPU calls at once; the
interpreter exits cleanly while other threads draw.  Each case runs in its own
interpreter, under a time limit, so that a hang fails instead of waiting."""

import ast
import json
import os
import resource
import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest
import zarr
from test_readme import readme_words
from conftest import HANG_BOUND

COMMON = textwrap.dedent('''
    import asyncio, os, sys, threading, time
    import zelto_derad._internal as z

    def points(n, size):
        xs = [float((7 * i) % size) for i in range(n)]
        return {"layer_type": "PointLayer", "layer_params": {
            "data_unit_mode_x": "Pixels", "data_unit_mode_y": "Pixels",
            "position_x": {"dtype": "Float32", "values": xs},
            "position_y": {"dtype": "Float32", "values": xs[::-1]}}}

    def plot(size, n=3, **kw):
        return dict(width=size, height=size, plot_type="LayeredPlot",
                    plot_params={"layers": [points(n, size)]}, **kw)

    RASTER = plot(16, format="Raster")
    SVG = plot(16, format="Vector", render_backend="Cpu", compute_backend="Cpu")

    def store_plot(root, size, store="s"):
        """Points over the directory store `root`, registered as `store`."""
        return dict(plot(size, format="Vector", render_backend="Cpu", compute_backend="Cpu"), cache_enabled=False,
                    stores={store: {"store_type": "LocalStore", "store_params": {"path": root}}},
                    plot_params={"layers": [{"layer_type": "ZarrPointLayer", "layer_params": {
                        "store_name": store, "x_key": "x", "y_key": "y", "color_key": "c",
                        "point_radius": 3.0, "point_opacity": 1.0}}]})

    def draw(params):
        async def go():
            return await z.render_py(**params)
        return asyncio.run(go())
''')

FORK_POOL = COMMON + textwrap.dedent('''
    import multiprocessing, warnings
    warnings.simplefilter("ignore", DeprecationWarning)  # fork() of a threaded process

    def both(_):
        return draw(RASTER), draw(SVG)

    if __name__ == "__main__":
        parent = both(None)
        with multiprocessing.get_context("fork").Pool(4) as pool:
            children = pool.map(both, range(8), chunksize=1)
        assert all(c == parent for c in children), "a child drew other bytes"
        assert both(None) == parent, "the parent draws other bytes after the fork"
        print("ok")
''')

OS_FORK = COMMON + textwrap.dedent('''
    import warnings
    warnings.simplefilter("ignore", DeprecationWarning)

    first = draw(RASTER)
    pid = os.fork()
    if pid == 0:
        os._exit(0 if draw(RASTER) == first and draw(SVG) == draw(SVG) else 3)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0, status
    assert draw(RASTER) == first
    print("ok")
''')


@pytest.fixture
def points_store(tmp_path):
    root = tmp_path / "points.zarr"
    group = zarr.open_group(str(root), mode="w", zarr_format=3)
    rng = np.random.default_rng(3)
    for key, values in (("x", rng.random(2000, dtype="f4")), ("y", rng.random(2000, dtype="f4")),
                        ("c", rng.integers(0, 5, 2000))):
        group.create_array(key, shape=values.shape, chunks=(500,), dtype=values.dtype)[:] = values
    return root


def run_script(script, *args, timeout=900, env=None):
    """Runs `script` in its own interpreter; `env` adds to the environment.  The
    bound only keeps a script that never ends from holding the suite."""
    return subprocess.run([sys.executable, "-c", script, *map(str, args)], capture_output=True, text=True,
                          timeout=timeout, env=None if env is None else {**os.environ, **env})


def test_fork_pool_children_draw_what_the_parent_drew():
    r = run_script(FORK_POOL)
    assert r.returncode == 0 and r.stdout.strip() == "ok", r.stderr[-3000:]


def test_os_fork_child_draws_after_a_raster_call():
    r = run_script(OS_FORK)
    assert r.returncode == 0 and r.stdout.strip() == "ok", r.stderr[-3000:]


MID_CALL = COMMON + textwrap.dedent('''
    import signal, warnings
    warnings.simplefilter("ignore", DeprecationWarning)  # fork() of a threaded process

    # A call holds a device only while it draws (never while its data
    # loads), so the parent forks while a thread of its own draws back to
    # back, until a child finds that the driver was at work at the fork.  A
    # child forked between two drawings finds an idle driver and draws.
    BUSY = plot(256, n=20000, format="Raster")

    def in_child(svg):
        signal.alarm(600)
        try:
            draw(RASTER)
            drew = True  # the driver was idle at the fork
        except Exception as e:
            if "spawn" not in str(e) or "forkserver" not in str(e):
                return 4
            drew = False
        if draw(SVG) != svg:
            return 5
        return 6 if drew else 0

    def main():
        svg, raster = draw(SVG), draw(RASTER)
        stop = threading.Event()

        def drawing():
            while not stop.is_set():
                draw(BUSY)

        t = threading.Thread(target=drawing)
        t.start()
        codes = []
        while 0 not in codes and len(codes) < 500:
            pid = os.fork()
            if pid == 0:
                os._exit(in_child(svg))
            _, status = os.waitpid(pid, 0)
            codes.append(os.waitstatus_to_exitcode(status))
        stop.set()
        t.join()
        assert set(codes) <= {0, 6} and 0 in codes, codes
        assert draw(RASTER) == raster
        print("ok")

    main()
''')


def test_fork_while_a_call_uses_the_gpu_fails_gpu_calls_of_the_child_at_once():
    # The parent's driver is at work (a device lent) when it forks: the child
    # inherits the driver's locks held by threads it does not have, and making
    # a device there waited for ever.
    r = run_script(MID_CALL)
    assert r.returncode == 0 and r.stdout.strip() == "ok", r.stderr[-3000:]


EXIT_WHILE_DRAWING = COMMON + textwrap.dedent('''
    import zelto_derad.zarr as host

    delay, root = float(sys.argv[1]), sys.argv[2]
    host.register_directory_store("s", root)
    ZARR = store_plot(root, 256)
    BIG = plot(2048, n=4000)
    BIG_SVG = plot(256, n=4000, format="Vector", render_backend="Cpu", compute_backend="Cpu")

    def loop(params):
        async def go():
            while True:
                try:
                    await z.render_py(**params)
                except Exception:
                    # Failures expected at exit: the host's store refuses reads once
                    # its executor has shut down, and a call made once the
                    # interpreter exits raises at once.
                    pass
        asyncio.run(go())

    for params in (BIG, BIG, BIG_SVG, ZARR):
        threading.Thread(target=loop, args=(params,), daemon=True).start()
    time.sleep(delay)
    sys.exit(0)
''')


def test_exit_while_threads_draw_ends_cleanly(points_store):
    # Before, about every other exit ended in SIGSEGV or SIGABRT: calls still
    # ran inside the GPU driver while the process's exit handlers tore the
    # driver down, and daemon threads were ended inside the module.
    root = points_store
    delays = [0.02 + 0.28 * i / 39 for i in range(40)]  # 20 to 300 ms
    with ThreadPoolExecutor(max_workers=min(8, os.cpu_count() or 1)) as ex:
        runs = list(ex.map(lambda d: (d, run_script(EXIT_WHILE_DRAWING, d, root)), delays))
    failed = [(d, r.returncode, r.stdout[-300:] + r.stderr[-1500:]) for d, r in runs
              if r.returncode != 0 or r.stdout or r.stderr]
    assert not failed, failed[:3]


STORE_FORK = COMMON + textwrap.dedent('''
    import multiprocessing, signal, warnings
    import zelto_derad.zarr as host
    warnings.simplefilter("ignore", DeprecationWarning)  # fork() of a threaded process

    how, root = sys.argv[1], sys.argv[2]
    LIMIT = 30  # seconds for the child's calls; today's reads take well under one
    host.register_directory_store("s", root)
    STORE_PLOT = store_plot(root, 64)

    def store_draw(_=None):
        return draw(STORE_PLOT)

    def in_child():
        signal.alarm(LIMIT)  # an unanswered read ends the child instead of leaving it behind
        return 0 if store_draw() == parent else 3

    if __name__ == "__main__":
        parent = store_draw()
        # The parent reads from four threads at once, four calls each.
        drawn = []
        threads = [threading.Thread(target=lambda: drawn.extend(store_draw() for _ in range(4))) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert drawn == [parent] * 16, "the parent's threads drew other bytes"
        if how == "os.fork":
            pid = os.fork()
            if pid == 0:
                os._exit(in_child())
            _, status = os.waitpid(pid, 0)
            assert os.waitstatus_to_exitcode(status) == 0, status
        else:
            with multiprocessing.get_context("fork").Pool(2) as pool:
                children = pool.map_async(store_draw, range(4), chunksize=1).get(LIMIT)
            assert children == [parent] * 4, "a child drew other bytes"
        assert store_draw() == parent, "the parent draws other bytes after the fork"
        print("ok")
''')


@pytest.mark.parametrize("how", ["os.fork", "fork pool"])
def test_forked_child_reads_a_directory_store_the_parent_read_from_four_threads(points_store, how):
    # The child inherits the store module's reader pool without its threads:
    # before, its reads were queued for threads it does not have and its
    # calls never answered.
    r = run_script(STORE_FORK, how, points_store)
    assert r.returncode == 0 and r.stdout.strip() == "ok", r.stderr[-3000:]


CHILD_EXIT = COMMON + textwrap.dedent('''
    import atexit, warnings
    warnings.simplefilter("ignore", DeprecationWarning)  # fork() of a threaded process

    before, child_draws, nested, end = sys.argv[1], sys.argv[2] == "1", sys.argv[3] == "1", sys.argv[4]
    EMPTY = dict(width=16, height=16, plot_type="LayeredPlot", plot_params={"layers": []})
    if before == "raster":
        draw(EMPTY)
    elif before == "svg":  # the default backends: the call takes a device
        draw(dict(EMPTY, format="Vector"))
    elif before == "reaped":  # the idle reaper (set to 0.1 s) destroys the device
        draw(EMPTY)
        time.sleep(1)
    elif before == "cpu":  # no GPU at all in the parent
        draw(SVG)
    elif before == "handler":  # a C exit handler of the parent's, which its children skip
        import ctypes
        draw(EMPTY)
        libc = ctypes.CDLL(None)
        libc.on_exit(ctypes.cast(libc.abort, ctypes.c_void_p), None)

    def child(i):
        """Ends the child as `end` says: sys.exit(end), or by the end of the script."""
        if child_draws:
            draw(EMPTY)
        if nested:  # the child forks again and ends with its child's status
            sys.stdout.flush()
            if pid := os.fork():
                sys.exit(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
        atexit.register(print, "atexit", i, end=" ")
        print("child", i, end=" ")  # no flush: the interpreter's exit writes both
        if end != "end":
            sys.exit(int(end))

    statuses = []
    for i in range(5):
        sys.stdout.flush()
        if (pid := os.fork()) == 0:
            break
        # A child that never ends is the fault; one that ends late on a busy
        # machine is not: the bound leaves room for a machine far slower.
        deadline = time.monotonic() + 600
        while not (done := os.waitpid(pid, os.WNOHANG))[0] and time.monotonic() < deadline:
            time.sleep(0.01)
        if not done[0]:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
        statuses.append(os.waitstatus_to_exitcode(done[1]) if done[0] else "hung")
    if pid == 0:
        child(i)
    else:
        print()
        print(statuses, flush=True)
        if before == "handler":
            os._exit(0)
''')


@pytest.mark.parametrize("before, child_draws, nested, end", [
    ("raster", 0, 0, "0"),
    ("raster", 1, 0, "0"),
    ("svg", 0, 0, "0"),
    ("reaped", 0, 0, "end"),
    ("raster", 0, 0, "3"),
    ("raster", 1, 1, "3"),
    ("cpu", 1, 0, "end"),
    ("handler", 0, 0, "0"),
])
def test_forked_child_ends_by_an_ordinary_exit_with_its_status_and_output(before, child_draws, nested, end):
    # The GPU drivers' exit handlers, registered in the parent, join driver
    # threads that a fork child does not have: before, such a child died of
    # SIGSEGV at its exit, or never ended when it had drawn itself.
    idle = "0.1" if before == "reaped" else "30"
    r = run_script(CHILD_EXIT, before, child_draws, nested, end, env={"ZELTO_DERAD_GPU_IDLE_SECONDS": idle})
    assert r.returncode == 0, r.stderr[-3000:]
    out, statuses = r.stdout.splitlines()
    assert statuses == str([0 if end == "end" else int(end)] * 5), (statuses, r.stderr[-3000:])
    assert out.split() == [w for i in range(5) for w in ("child", str(i), "atexit", str(i))]
    assert ("It ends by an ordinary exit (`sys.exit()`, or the end of its script) with its own exit status, "
            "once its interpreter has run its `atexit` functions and written its buffered output; in a child of a "
            "process that had made the WebGPU instance, the C library's exit handlers registered before the fork "
            "(the GPU drivers' among them, which would wait for threads of the parent) do not run") in readme_words()


# Run from a file: a spawned worker imports the parent's main module to find
# the function it runs.
POOL_FAILURE = textwrap.dedent('''
    import asyncio, multiprocessing, sys, warnings
    from zelto_derad import WorkFailed
    warnings.simplefilter("ignore", DeprecationWarning)

    def fail(_=None):
        import zelto_derad._internal as z
        async def go():
            return await z.render_py(width=8, height=8, plot_type="LayeredPlot", format="Vector",
                                     render_backend="Cpu", compute_backend="Cpu", plot_params={
                                         "layers": [{"layer_type": "NoSuchLayer", "layer_params": {}}]})
        asyncio.run(go())

    def message(call, *args):
        try:
            call(*args)
        except WorkFailed as e:
            return str(e)

    if __name__ == "__main__":
        here = message(fail)
        assert here.endswith("Unknown layer type: NoSuchLayer"), here
        with multiprocessing.get_context(sys.argv[1]).Pool(2) as pool:
            there = message(pool.apply_async(fail).get, 60)
        assert there == here, there
        print("ok")
''')


@pytest.mark.parametrize("method", ["fork", "spawn"])
def test_a_pool_workers_failed_call_reaches_the_parent_with_its_class_and_message(tmp_path, method):
    script = tmp_path / "pool_failure.py"
    script.write_text(POOL_FAILURE)
    r = subprocess.run([sys.executable, str(script), method], capture_output=True, text=True, timeout=HANG_BOUND)
    assert r.returncode == 0 and r.stdout.strip() == "ok", r.stderr[-3000:]


MEMO_FORK = COMMON + textwrap.dedent('''
    import signal, warnings
    import zelto_derad.zarr as host
    warnings.simplefilter("ignore", DeprecationWarning)  # fork() of a threaded process

    root = sys.argv[1]
    host.register_directory_store("s", root)
    MEMO_PLOT = dict(store_plot(root, 64), cache_enabled=True)
    parent = draw(MEMO_PLOT)
    stop = threading.Event()

    def hits():
        while not stop.is_set():
            assert draw(MEMO_PLOT) == parent

    # Forks while four threads meet the memo, whose lock one of them may hold.
    threads = [threading.Thread(target=hits) for _ in range(4)]
    for t in threads:
        t.start()
    statuses = []
    for _ in range(10):
        pid = os.fork()
        if pid == 0:
            signal.alarm(30)  # a lock left held by a parent thread ends the child instead of hanging it
            host.register_directory_store("s", root)
            os._exit(0 if draw(MEMO_PLOT) == parent and draw(MEMO_PLOT) == parent else 3)
        statuses.append(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
    stop.set()
    for t in threads:
        t.join()
    assert statuses == [0] * 10, statuses
    print("ok")
''')


def test_forked_child_uses_a_memo_of_its_own(points_store):
    r = run_script(MEMO_FORK, points_store)
    assert r.returncode == 0 and r.stdout.strip() == "ok", r.stderr[-3000:]


ARENAS_BEFORE_IMPORT = r"""
import logging, sys, threading
logging.basicConfig(format="%(levelname)s:%(name)s:%(message)s")

n = int(sys.argv[1])
all_in = threading.Barrier(n) if n else None

def churn():
    junk = [bytearray(1 << 14) for _ in range(64)]
    all_in.wait()  # every thread allocates before any ends: each takes an arena of its own
    for _ in range(50):
        junk = [bytearray(1 << 14) for _ in range(64)]

threads = [threading.Thread(target=churn) for _ in range(n)]
for t in threads:
    t.start()
for t in threads:
    t.join()
import zelto_derad._internal
"""


@pytest.mark.parametrize("threads, env, told", [
    (24, {}, True),                            # a host whose threads made arenas before the import
    (0, {}, False),                            # the module imported first
    (24, {"MALLOC_ARENA_MAX": "4"}, False),    # the host's own bound
])
def test_a_host_that_made_heap_arenas_before_the_import_is_told_what_to_set(threads, env, told):
    def limited():
        resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))

    r = subprocess.run([sys.executable, "-c", ARENAS_BEFORE_IMPORT, str(threads)], capture_output=True, text=True,
                       timeout=HANG_BOUND, preexec_fn=limited, env={**os.environ, **env})
    assert r.returncode == 0, r.stderr[-2000:]
    assert ("WARNING:zelto_core.memory:" in r.stderr and "set MALLOC_ARENA_MAX=4" in r.stderr) == told, r.stderr


# Under a tight limit on the user's threads, lavapipe draws without threads of
# its own: one it could not start made its device's drawings wait for ever.
# What the driver is told, and that it draws so.
DRIVER_THREADS = COMMON + textwrap.dedent('''
    import ctypes
    told = ctypes.CDLL(None).getenv
    told.restype = ctypes.c_char_p
    assert draw(RASTER)[-1] == 0
    print((told(b"LP_NUM_THREADS") or b"").decode())
''')


@pytest.mark.parametrize("nproc, env, told", [
    (1000, {}, "0"),                          # a tight limit
    (1000, {"LP_NUM_THREADS": "3"}, "3"),     # the environment's own number
    (None, {}, ""),                           # no limit: the driver's own threads
])
def test_under_a_tight_thread_limit_the_software_driver_draws_without_threads_of_its_own(nproc, env, told):
    def limited():
        if nproc is not None:  # (the limit binds no root process; it is read all the same)
            resource.setrlimit(resource.RLIMIT_NPROC, (nproc, resource.getrlimit(resource.RLIMIT_NPROC)[1]))

    base = {k: v for k, v in os.environ.items() if k != "LP_NUM_THREADS"}
    r = subprocess.run([sys.executable, "-c", DRIVER_THREADS], capture_output=True, text=True, timeout=HANG_BOUND,
                       preexec_fn=limited, env={**base, **env})
    assert r.returncode == 0, r.stderr[-2000:]
    assert r.stdout.strip() == told


# The first call builds the run time's worker threads; when not one can start
# (here the user may start no thread at all) the call fails with MemoryError as
# every call that finds no thread does, and a call made once threads can start
# builds it and draws.
NO_WORKER = COMMON + textwrap.dedent('''
    import resource
    try:
        draw(SVG)
    except MemoryError as e:
        print(type(e).__name__, e)
    else:
        print("drawn without a thread")
    hard = resource.getrlimit(resource.RLIMIT_NPROC)[1]
    resource.setrlimit(resource.RLIMIT_NPROC, (hard, hard))
    print(draw(SVG)[-1])
''')


def test_a_call_that_finds_no_worker_thread_fails_with_memory_error_and_a_later_one_draws():
    # The limit binds no root process: as root the script runs as a user of
    # its own (that user starts with no thread), allowed to read what root may.
    as_user = []
    if os.geteuid() == 0:
        uid = str(61000 + os.getpid() % 4000)
        as_user = ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups", "--inh-caps=+dac_override",
                   "--ambient-caps=+dac_override"]
    def no_thread():
        resource.setrlimit(resource.RLIMIT_NPROC, (1, resource.getrlimit(resource.RLIMIT_NPROC)[1]))

    r = subprocess.run(as_user + [sys.executable, "-c", NO_WORKER], capture_output=True, text=True, timeout=HANG_BOUND,
                       preexec_fn=no_thread, env={**os.environ, "HOME": "/tmp"})
    if as_user and r.returncode != 0 and r.stderr.startswith("setpriv:"):
        pytest.skip(f"no other user can be taken here: {r.stderr.strip()}")
    assert r.returncode == 0, r.stderr[-2000:]
    assert r.stdout.splitlines() == [
        "MemoryError no worker thread could be started for the asynchronous run time "
        "(Resource temporarily unavailable)", "0"]


# A raster call made while the WebGPU library cannot be loaded fails; the
# failed load is not kept, so a later call loads it and draws.  The library
# cannot be loaded because the file named is missing, or because the process
# is short of address space at that moment (the call fails with MemoryError,
# and the room comes back).
LOAD_AGAIN = COMMON + textwrap.dedent('''
    import resource
    assert draw(SVG)[-1] == 0  # the run time is built; the library is not loaded by a call on the CPU
    hard = resource.getrlimit(resource.RLIMIT_AS)[1]
    if sys.argv[1] == "limit":
        with open("/proc/self/statm") as f:
            mapped = int(f.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
        resource.setrlimit(resource.RLIMIT_AS, (mapped + (4 << 20), hard))
    try:
        draw(RASTER)
    except Exception as e:
        print(type(e).__name__)
    else:
        print("drawn")
    resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
    os.environ.pop("ZELTO_DERAD_WGPU_LIBRARY", None)
    out = draw(RASTER)
    print(len(out), out[-1])
''')


@pytest.mark.parametrize("peak, failure", [("missing", "WorkFailed"), ("limit", "MemoryError")])
def test_a_library_that_could_not_be_loaded_is_loaded_by_a_later_call(tmp_path, peak, failure):
    env = {"ZELTO_DERAD_WORKER_THREADS": "1"}
    if peak == "missing":
        env["ZELTO_DERAD_WGPU_LIBRARY"] = str(tmp_path / "missing.so")
    r = run_script(LOAD_AGAIN, peak, env=env)
    assert r.returncode == 0, r.stderr[-2000:]
    assert r.stdout.splitlines() == [failure, f"{16 * 16 * 4 + 1} 0"]


# A C library preloaded into the interpreter whose malloc, while armed,
# refuses every allocation the dynamic linker asks for: the block of a
# thread-local variable of a library loaded after the thread started (the
# C++ library's exception state among them: it comes with the module) is
# taken at the thread's first use of it.
LINKER_WITHOUT_MEMORY_C = r'''
#define _GNU_SOURCE
#include <dlfcn.h>
#include <link.h>
#include <stdint.h>
#include <stdlib.h>

extern void* __libc_malloc(size_t);
extern void* __tls_get_addr(void*);

static int armed;
static uintptr_t text_begin, text_end;  /* the dynamic linker's code */

static int find_text(struct dl_phdr_info* info, size_t size, void* base) {
    (void)size;
    if (info->dlpi_addr != (uintptr_t)base) return 0;
    for (int i = 0; i < info->dlpi_phnum; ++i)
        if (info->dlpi_phdr[i].p_type == PT_LOAD && (info->dlpi_phdr[i].p_flags & PF_X)) {
            text_begin = info->dlpi_addr + info->dlpi_phdr[i].p_vaddr;
            text_end = text_begin + info->dlpi_phdr[i].p_memsz;
        }
    return 1;
}

void refuse_linker_memory(int on) {
    Dl_info linker;
    if (!text_begin && dladdr((void*)&__tls_get_addr, &linker)) dl_iterate_phdr(find_text, linker.dli_fbase);
    __atomic_store_n(&armed, on, __ATOMIC_SEQ_CST);
}

void* malloc(size_t n) {
    const uintptr_t caller = (uintptr_t)__builtin_return_address(0);
    if (__atomic_load_n(&armed, __ATOMIC_RELAXED) && caller >= text_begin && caller < text_end) return NULL;
    return __libc_malloc(n);
}
'''

FIRST_THROW = COMMON + textwrap.dedent('''
    import ctypes
    first = draw(SVG)  # the pool is built; its worker has thrown nothing
    bad = plot(16, format="Vector", render_backend="Cpu", compute_backend="Cpu")
    bad["plot_params"]["layers"][0]["layer_params"]["position_y"]["values"] = [1.0]
    ctypes.CDLL(None).refuse_linker_memory(1)
    try:
        draw(bad)
    except Exception as e:
        print(type(e).__name__, str(e).split(": ")[-1])
    ctypes.CDLL(None).refuse_linker_memory(0)
    print(draw(SVG) == first)
''')


@pytest.fixture
def linker_without_memory(tmp_path):
    """The preloaded C library above, built."""
    shim = tmp_path / "refuse_linker_memory.so"
    (tmp_path / "refuse_linker_memory.c").write_text(LINKER_WITHOUT_MEMORY_C)
    subprocess.run(["cc", "-O2", "-shared", "-fPIC", "-o", str(shim), str(tmp_path / "refuse_linker_memory.c"), "-ldl"],
                   check=True, timeout=HANG_BOUND)
    return shim


def test_a_workers_first_throw_needs_no_memory_for_its_exception_state(linker_without_memory):
    # A call fails on the worker, whose first throw it is, while the dynamic
    # linker finds no memory for thread-local blocks: the call fails as usual
    # and the next one draws.  Before, the C++ library took its thread-local
    # exception state at the worker's first throw, and glibc ended the process
    # ("cannot allocate memory for thread-local data") when a host had taken
    # all the room by then.
    r = run_script(FIRST_THROW, env={"ZELTO_DERAD_WORKER_THREADS": "1", "LD_PRELOAD": str(linker_without_memory)})
    assert r.returncode == 0, r.stderr[-2000:]
    assert r.stdout.splitlines() == ["WorkFailed position_y has length 1 but position_x has length 3", "True"]


# A store whose get() raises, called on host threads that have lived without
# throwing (they read other stores first), while the dynamic linker finds no
# memory for thread-local blocks.  Four host threads (as many as a store's
# work takes) are made first, each reading a store of its own at once, and
# wait idle when the store's work comes.
HOST_FIRST_THROW = COMMON + textwrap.dedent('''
    import ctypes
    import zelto_derad.zarr as host

    root = sys.argv[1]
    meeting = threading.Barrier(4)

    class Meeting(host.DirectoryStore):
        """Its first read waits for the other stores' first reads."""
        met = False

        def get(self, key):
            if not self.met:
                self.met = True
                meeting.wait()
            return super().get(key)

    class Gone(host.DirectoryStore):
        def get(self, key):  # raises on the host thread that calls it
            raise OSError("the store is gone")

    for i in range(4):
        host.register_store(f"meeting {i}", Meeting(root))
    host.register_store("gone", Gone(root))

    async def meet():
        return await asyncio.gather(*(z.render_py(**store_plot(root, 16, f"meeting {i}")) for i in range(4)))

    first = asyncio.run(meet())[0]
    while z._held()["host_threads_idle"] < 4:
        time.sleep(0.001)
    ctypes.CDLL(None).refuse_linker_memory(1)
    try:
        draw(store_plot(root, 16, "gone"))
    except Exception as e:
        print(type(e).__name__, "the store is gone" in str(e))
    ctypes.CDLL(None).refuse_linker_memory(0)
    print(draw(store_plot(root, 16, "meeting 0")) == first)
''')


def test_a_host_threads_first_throw_needs_no_memory_for_its_exception_state(points_store, linker_without_memory):
    # Before, the host thread took its exception state at its first throw
    # (the store's error raised in C++), and glibc ended the process there.
    r = run_script(HOST_FIRST_THROW, points_store, env={"LD_PRELOAD": str(linker_without_memory)})
    assert r.returncode == 0, r.stderr[-2000:]
    assert r.stdout.splitlines() == ["WorkFailed True", "True"]


# The first calls made at a full limit on the process's data (its ballast
# allocated from the heap, as glibc does once it has raised its threshold for
# mapping blocks apart: after any freed block above 128 KiB) find no room for
# the run time's workers; once the ballast is freed, a call draws.  SLACK MiB
# are left above what the process holds: a little (no room for the calls'
# strands) or enough for the strands but not for a worker's stack.
FULL_AT_FIRST = COMMON + textwrap.dedent('''
    import resource

    def vm_data():
        with open("/proc/self/status") as f:
            return next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmData:"))

    def main(slack_mib):
        # What the host itself makes at the limit would lie above its ballast
        # and keep the heap from giving it back as well: every name here is
        # the function's (a new global grows the module's table), and the
        # calls run on one event loop made before (asyncio.run makes a loop,
        # and its blocks, for each).
        loop = asyncio.new_event_loop()

        def draw_on_loop(params):
            async def go():
                return await z.render_py(**params)
            return loop.run_until_complete(go())

        loop.run_until_complete(asyncio.sleep(0))
        block = bytearray(1 << 20)
        del block  # the threshold raised: the ballast's blocks come from the heap
        ballast = [bytearray(1 << 20) for _ in range(64)]
        limit = vm_data() + (slack_mib << 20)
        resource.setrlimit(resource.RLIMIT_DATA, (limit, resource.getrlimit(resource.RLIMIT_DATA)[1]))
        for _ in range(30):
            try:
                draw_on_loop(SVG)
                print("drawn at the limit")
            except MemoryError as e:
                print(type(e).__name__, str(e).split(" (")[0])
        del ballast
        print(draw_on_loop(SVG)[-1])

    main(int(sys.argv[1]))
''')


@pytest.mark.parametrize("slack_mib", [2, 10])
def test_calls_draw_once_room_is_back_after_first_calls_at_a_full_data_limit(slack_mib):
    # Before, a building of the run time that found no worker thread kept the
    # strands and the memory reserve it had made, on top of the heap, and the
    # heap could not give back the ballast freed below them: every later call
    # failed so for good.  A building that made them and gave them back, and
    # a call that took the reserve before it, still left small blocks of the
    # C library above the ballast (Python 3.11).
    r = run_script(FULL_AT_FIRST, slack_mib)
    assert r.returncode == 0, r.stderr[-2000:]
    assert r.stdout.splitlines() == [
        "MemoryError no worker thread could be started for the asynchronous run time"] * 30 + ["0"]


# Peaks of memory with a call at each, under a limit on the process's data:
# each peak is freed below a block the host keeps (so it stays inside the
# heap, counted by the limit), then a raster call is made.  With IDLE set to
# 0 every raster call makes its GPU device anew.
PEAKS = COMMON + textwrap.dedent('''
    import resource

    def vm_data():
        with open("/proc/self/status") as f:
            return next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmData:"))

    RASTER64 = plot(64, format="Raster")
    print(draw(RASTER64)[-1], draw(SVG)[-1])
    # Room for the peak, and above it for what only new mappings give (a
    # device's threads and code, with IDLE 0), which the heap's free memory
    # cannot give.
    limit = vm_data() + (800 << 20)
    resource.setrlimit(resource.RLIMIT_DATA, (limit, resource.getrlimit(resource.RLIMIT_DATA)[1]))
    kept = []
    for _ in range(3):
        ballast = [bytearray(1 << 20) for _ in range(600)]
        at_peak = draw(SVG)[-1]
        kept.append(bytearray(1 << 20))  # above the peak
        del ballast
        try:
            print(at_peak, draw(RASTER64)[-1])
        except MemoryError as e:
            print(at_peak, type(e).__name__, e)
''')


@pytest.mark.parametrize("idle_seconds", ["30", "0"])
def test_raster_calls_draw_after_peaks_under_a_data_limit(idle_seconds):
    # Before, the room was counted from the mappings alone, and the heap's
    # freed memory counted as taken: every raster call after such a peak
    # failed ("... and 0 MiB are left under the process's limit").
    r = run_script(PEAKS, env={"ZELTO_DERAD_GPU_IDLE_SECONDS": idle_seconds})
    assert r.returncode == 0, r.stderr[-2000:]
    assert r.stdout.splitlines() == ["0 0"] * 4, r.stdout


# THREADS threads of the host draw raster plots at once under a limit on the
# process's data near what their devices take, each call making a GPU device
# (or taking an idle one) and building its pipelines beside the others.
THREADS_AT_A_DATA_LIMIT = COMMON + textwrap.dedent('''
    import collections, resource

    limit = int(float(sys.argv[1]) * (1 << 30))
    resource.setrlimit(resource.RLIMIT_DATA, (limit, resource.getrlimit(resource.RLIMIT_DATA)[1]))
    outcomes = collections.Counter()
    lock = threading.Lock()

    def drawing(t):
        for i in range(6):
            size = (64, 256, 1024)[(t + i) % 3]
            try:
                out = draw(plot(size, n=50, format="Raster"))
                outcome = "drawn" if len(out) == size * size * 4 + 1 and out[-1] == 0 else f"{len(out)} {out[-1]}"
            except MemoryError:
                outcome = "MemoryError"
            except Exception as e:
                outcome = f"{type(e).__name__}: {e}"
            with lock:
                outcomes[outcome] += 1

    threads = [threading.Thread(target=drawing, args=(t,)) for t in range(32)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(sorted(outcomes.items()))
''')


@pytest.mark.parametrize("idle_seconds", ["30", "0"])
@pytest.mark.parametrize("limit_gib", [1.25, 1.75])
def test_threads_drawing_at_once_near_a_data_limit_end_with_results_and_memory_errors_only(limit_gib, idle_seconds):
    # Before, room was checked and not claimed by whoever made a device or a
    # pipeline: threads making devices at once each saw the same free room,
    # and lavapipe ended the process inside vkCreateDevice.
    r = run_script(THREADS_AT_A_DATA_LIMIT, limit_gib,
                   env={"ZELTO_DERAD_GPU_IDLE_SECONDS": idle_seconds})
    assert r.returncode == 0, r.stderr[-3000:]
    outcomes = dict(ast.literal_eval(r.stdout))
    assert set(outcomes) <= {"drawn", "MemoryError"} and sum(outcomes.values()) == 32 * 6, outcomes
    if limit_gib >= 1.75:
        assert outcomes.get("drawn", 0) > 0, outcomes


# A peak of 600 MiB freed below a block the host keeps, then a limit on the
# process's mappings (LIMIT: "as" or "data") set SLACK MiB above what it counts
# now, and raster calls that reach the driver: with IDLE 30 a line raster on
# the device kept from the first call (its pipelines built now), with IDLE 0
# the point raster of the first call on a device made anew (and its
# pipelines with it).  The heap's free memory cannot serve the driver's
# mappings (the code it compiles, its threads' stacks).
PEAK_THEN_DRIVER = COMMON + textwrap.dedent('''
    import resource

    LIMITS = {"as": (resource.RLIMIT_AS, "VmSize"), "data": (resource.RLIMIT_DATA, "VmData")}
    which, counted = LIMITS[sys.argv[1]]
    slack_mib, idle = int(sys.argv[2]), os.environ["ZELTO_DERAD_GPU_IDLE_SECONDS"]

    def status(field):
        with open("/proc/self/status") as f:
            return next(int(l.split()[1]) * 1024 for l in f if l.startswith(field + ":"))

    LINES = dict(plot(64, format="Raster"), plot_params={"layers": [{"layer_type": "LineLayer", "layer_params": {
        "data_unit_mode_x": "Pixels", "data_unit_mode_y": "Pixels",
        "source_position_x": {"dtype": "Float32", "values": [4.0, 8.0]},
        "source_position_y": {"dtype": "Float32", "values": [4.0, 60.0]},
        "target_position_x": {"dtype": "Float32", "values": [60.0, 56.0]},
        "target_position_y": {"dtype": "Float32", "values": [60.0, 4.0]}}}]})
    POINTS = plot(64, format="Raster")

    assert draw(POINTS)[-1] == 0
    block = bytearray(4 << 20)
    del block  # glibc's threshold for mapping blocks apart raised: the peak comes from the heap
    before = status("VmData")
    ballast = [bytearray(1 << 20) for _ in range(600)]
    kept = bytearray(1 << 20)  # above the peak
    del ballast
    assert status("VmData") - before > 500 << 20, "the peak left the heap"
    resource.setrlimit(which, (status(counted) + (slack_mib << 20), resource.getrlimit(which)[1]))
    for params in (LINES if idle != "0" else POINTS, POINTS, SVG):
        try:
            out = draw(params)
            print("drawn" if out[-1] == 0 else f"status {out[-1]}")
        except MemoryError as e:
            print("MemoryError")
''')


@pytest.mark.parametrize("idle_seconds", ["30", "0"])
@pytest.mark.parametrize("slack_mib", [0, 1, 2, 4, 8, 16])
@pytest.mark.parametrize("limit", ["as", "data"])
def test_after_a_peak_kept_in_the_heap_calls_that_reach_the_driver_draw_or_fail_with_memory_error(
        limit, slack_mib, idle_seconds):
    # Before, the heap's free memory counted as room for the driver's own
    # mappings: building a pipeline ended the process ("LLVM ERROR: Unable to
    # allocate section memory!") a few MiB above what it counted.
    r = run_script(PEAK_THEN_DRIVER, limit, slack_mib, env={"ZELTO_DERAD_GPU_IDLE_SECONDS": idle_seconds})
    assert r.returncode == 0, r.stderr[-2000:]
    lines = r.stdout.splitlines()
    assert len(lines) == 3 and set(lines[:2]) <= {"drawn", "MemoryError"} and lines[2] == "drawn", r.stdout


# Every process-wide lock of the program, held by a thread of the parent while
# it forks: the child's calls, which take those locks, answer as the parent's
# did.  The calls: an SVG with default back ends of points, a text in a face
# of the fonts store and points read from a directory store (the font source,
# the store opener), and a
# raster; the engine's records reach a Python logger (the log sink, the
# loggers' table).  A child that waits for a lock for ever ends at its alarm.
LOCK_HELD_AT_FORK = COMMON + textwrap.dedent('''
    import json, logging, signal, warnings
    import zelto_derad.zarr as host
    warnings.simplefilter("ignore", DeprecationWarning)  # fork() of a threaded process

    class Count(logging.Handler):
        records = 0

        def emit(self, record):
            Count.records += 1

    logging.getLogger().addHandler(Count())
    logging.getLogger().setLevel(logging.DEBUG)

    root, bound = sys.argv[1], int(sys.argv[2])
    host.register_directory_store("s", root)
    # A family of no embedded face: its text asks the fonts store.
    text = {"layer_type": "TextLayer", "layer_params": {
        "text_vec": ["fork"], "font_family": "courier", "position_x": {"dtype": "Float32", "values": [0.5]},
        "position_y": {"dtype": "Float32", "values": [0.5]}}}
    stored = store_plot(root, 32)
    WITH_DEFAULTS = dict(plot(32), format="Vector", cache_enabled=False, stores=stored["stores"],
                         plot_params={"layers": [points(3, 32), text] + stored["plot_params"]["layers"]})

    def answers():
        return draw(WITH_DEFAULTS), draw(RASTER)

    parent = answers()
    assert parent[0][-1] == 0 and parent[1][-1] == 0 and b"<text" in parent[0], parent[0][-300:]
    print("logged", Count.records > 0)
    statuses = {}
    for name in z._process_mutexes():
        held, release = threading.Event(), threading.Event()

        def hold():
            z._holding_process_mutex(name, lambda: (held.set(), release.wait()))

        holder = threading.Thread(target=hold)
        holder.start()
        held.wait()
        pid = os.fork()
        if pid == 0:
            signal.alarm(bound)
            host.register_directory_store("s", root)
            os._exit(0 if answers() == parent else 3)
        release.set()
        holder.join()
        statuses[name] = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
    print(json.dumps(statuses))
''')


def test_a_forked_child_calls_through_each_lock_a_thread_of_the_parent_held(points_store):
    # Each child draws in well under a second here: its alarm leaves room for
    # a machine far slower.
    r = run_script(LOCK_HELD_AT_FORK, points_store, 120)
    assert r.returncode == 0, r.stderr[-3000:]
    lines = r.stdout.splitlines()
    assert lines[0] == "logged True", lines
    statuses = json.loads(lines[-1])
    # The locks a call takes are among those walked.
    assert {"GPU device limits", "GPU queue turn", "memory reserve", "handover reserve", "Asio blocks", "log sink",
            "Python loggers", "font source", "WebGPU library locator", "WebGPU library load",
            "store opener"} <= set(statuses), statuses
    assert statuses == {name: 0 for name in statuses}, statuses
