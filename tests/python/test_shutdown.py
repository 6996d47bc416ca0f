"""The interpreter exits cleanly while or right after calls run on worker threads."""

import os
import pathlib
import subprocess
import sys
import time

import pytest
from conftest import HANG_BOUND

SCRIPT = r"""
import asyncio, random
import zelto_derad._internal as z
n = 200_000
xs = [random.random() for _ in range(n)]
params = dict(plot_type="LayeredPlot", format="Vector", render_backend="Cpu", compute_backend="Cpu",
              plot_params={"layers": [{"layer_type": "PointLayer", "layer_params": {
                  "position_x": {"dtype": "Float32", "values": xs},
                  "position_y": {"dtype": "Float32", "values": xs}}}]})
async def go():
    futures = [z.extent_py(**params) for _ in range(4)]
    if MODE == "await":
        await asyncio.gather(*futures)
    # "leave": exit with the work still running
asyncio.run(go())
"""


@pytest.mark.parametrize("mode", ["await", "leave"])
def test_exit_with_work_on_worker_threads(mode):
    for _ in range(3):
        r = subprocess.run([sys.executable, "-c", f"MODE = {mode!r}\n" + SCRIPT], capture_output=True, text=True,
                           timeout=HANG_BOUND)
        assert r.returncode == 0, r.stderr[-2000:]


# Stores whose status(), get() or file reads block on the engine's host
# threads until a moment after the interpreter began to exit.
BLOCKED_AT_EXIT = str(pathlib.Path(__file__).with_name("blocked_at_exit.py"))


@pytest.mark.parametrize("mode", ["status", "get"])
def test_exit_waits_no_more_than_five_seconds_for_a_blocked_store(tmp_path, mode):
    # Before, it waited 5 s for the calls and then up to 10 s more for the
    # threads inside the host's store.
    r = subprocess.run([sys.executable, BLOCKED_AT_EXIT, mode, str(tmp_path / "s"), "30"],
                       capture_output=True, text=True, timeout=HANG_BOUND)
    ended = time.monotonic()
    assert r.returncode == 0, r.stderr[-2000:]
    exiting = float(r.stdout.splitlines()[-2])
    # The store stays blocked for 30 s: the exit's own 5 s wait is the time
    # under test.  What the interpreter's teardown and this process's wait
    # for the child add (under a second on a quiet machine) gets room for a
    # machine ten times slower, and the old 15 s still fails.
    assert 4 < ended - exiting < 12, ended - exiting
    readme = " ".join((pathlib.Path(__file__).resolve().parents[2] / "README.md").read_text().split())
    assert ("waits up to 5 seconds in all for them and for the host threads still inside a store's `get`, "
            "`status()` or file reads to end") in readme


@pytest.mark.parametrize("mode, answer_at", [("status", 5.12), ("status", 5.15), ("get", 5.12), ("get_range", 5.12)])
def test_a_store_answering_just_after_the_exits_wait_ends_the_process_cleanly(tmp_path, mode, answer_at):
    # The host thread inside the store is ended by the finalising interpreter
    # when it asks for the interpreter back.  Before, its unwinding released
    # the host call's Python objects without the interpreter: SIGSEGV, and
    # the script's buffered output was lost.
    r = subprocess.run([sys.executable, BLOCKED_AT_EXIT, mode, str(tmp_path / "s"), str(answer_at)],
                       capture_output=True, text=True, timeout=HANG_BOUND)
    assert r.returncode == 0, (r.returncode, r.stderr[-2000:])
    lines = r.stdout.splitlines()
    assert lines[0] == "calls cancelled" and lines[-1] == "the last line", lines


# Counts the exit handlers the engine's shared object registers (C++ objects
# with destructors), and says on stderr when one of them runs.  The module
# registers each through a wrapper of its own, whose argument holds the
# handler and its object (two pointers): the shim wraps that handler.
EXIT_HANDLERS_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <string.h>
#include <unistd.h>
struct slot { void (*fn)(void*); void* arg; void* dso; void* wrapper; };
static struct slot g[4096];
static int n;
static void run(void* p) {
    static const char msg[] = "an exit handler of the module ran\n";
    struct slot* s = p;
    (void)!write(2, msg, sizeof msg - 1);
    s->fn(s->arg);
}
static int of_module(void* dso) {
    Dl_info i;
    return dso && dladdr(dso, &i) && i.dli_fname && strstr(i.dli_fname, "/_internal.");
}
int __cxa_atexit(void (*fn)(void*), void* arg, void* dso) {
    static int (*real)(void (*)(void*), void*, void*);
    if (!real) real = (int (*)(void (*)(void*), void*, void*))dlsym(RTLD_NEXT, "__cxa_atexit");
    if (n < 4096 && of_module(dso)) {
        void** inner = arg;
        struct slot* s = &g[n++];
        s->fn = (void (*)(void*))inner[0], s->arg = inner[1], s->dso = dso, s->wrapper = (void*)fn;
        inner[0] = (void*)run, inner[1] = s;
    }
    return real(fn, arg, dso);
}
int zd_handlers(void) { return n; }
static long offset(int i, void* p) {
    Dl_info info;
    return dladdr(g[i].dso, &info) ? (long)((char*)p - (char*)info.dli_fbase) : -1;
}
long zd_object(int i) { return offset(i, g[i].arg); }
long zd_wrapper(int i) { return offset(i, g[i].wrapper); }
"""

DRAW_EVERY_LAYER = r"""
import ctypes, sys, pathlib, tempfile
shim = ctypes.CDLL(sys.argv[1])
sys.path.insert(0, sys.argv[2])
import zelto_derad._internal as z
import gallery
at_import = shim.zd_handlers()
gallery.build(tempfile.mkdtemp())
print(at_import, shim.zd_handlers(), z.__file__)
print(*[shim.zd_object(i) for i in range(shim.zd_handlers())])
print(*[shim.zd_wrapper(i) for i in range(shim.zd_handlers())])
"""


@pytest.fixture(scope="module")
def exit_handlers_shim(tmp_path_factory):
    d = tmp_path_factory.mktemp("shim")
    (d / "shim.c").write_text(EXIT_HANDLERS_SHIM)
    subprocess.run(["cc", "-shared", "-fPIC", "-O1", "-o", str(d / "shim.so"), str(d / "shim.c"), "-ldl"], check=True)
    return str(d / "shim.so")


def test_a_call_reads_nothing_the_exit_handlers_destroy(exit_handlers_shim):
    # Every layer type drawn on both roads registers no exit handler: what a
    # call reads is never destroyed, so a call still running while the exit
    # handlers run reads nothing they free.  (Before, the stroke colour's
    # shader texts were destroyed under such a call.)  Those registered when
    # the module is loaded are the Asio library's, each through the module's
    # own wrapper, which skips it while a call runs on after the exit's wait
    # (below).
    examples = pathlib.Path(__file__).resolve().parents[2] / "examples"
    r = subprocess.run([sys.executable, "-c", DRAW_EVERY_LAYER, exit_handlers_shim, str(examples)],
                       capture_output=True, text=True, timeout=300,
                       env={**os.environ, "LD_PRELOAD": exit_handlers_shim})
    assert r.returncode == 0, r.stderr[-3000:]
    first, objects, wrappers = r.stdout.splitlines()[-3:]
    at_import, after, module = first.split()
    assert at_import == after
    symbols = {}
    for line in subprocess.run(["nm", "-C", "--defined-only", module], capture_output=True, text=True,
                               check=True).stdout.splitlines():
        address, _, name = line.split(" ", 2)
        symbols[int(address, 16)] = name
    names = [symbols.get(int(o), "?") for o in objects.split()]
    assert names and all(n.startswith("asio::") for n in names), names
    wrapped = {symbols.get(int(o), "?") for o in wrappers.split()}
    assert len(wrapped) == 1 and "run_handler" in wrapped.pop(), wrappers


@pytest.mark.parametrize("command, handlers_run", [
    (["-c", SCRIPT.replace("MODE", "'await'")], True),
    ([BLOCKED_AT_EXIT, "get", None, "30"], False),
])
def test_the_modules_exit_handlers_are_skipped_while_a_host_thread_outlives_the_exits_wait(
        tmp_path, exit_handlers_shim, command, handlers_run):
    # A host thread still inside a store when the wait ends keeps every object
    # of the module it uses: the module's exit handlers leave them as they
    # are.  Without such a thread they run as usual.
    command = [str(tmp_path / "s") if a is None else a for a in command]
    r = subprocess.run([sys.executable, *command], capture_output=True, text=True, timeout=HANG_BOUND,
                       env={**os.environ, "LD_PRELOAD": exit_handlers_shim})
    assert r.returncode == 0, r.stderr[-2000:]
    assert ("an exit handler of the module ran" in r.stderr) == handlers_run, r.stderr[-2000:]
    if not handlers_run:
        assert r.stdout.splitlines()[-1] == "the last line"


# Exit handlers of another library, as its C code registers them (the C
# library's system(command), run at exit), one registered before the module is
# loaded and one after.  A store's status() blocks on a FIFO that only the
# later handler opens: the host thread inside outlives the exit's wait, and its
# host call returns while the exit handlers run, after the interpreter has
# finalised, which ends the thread (pthread_exit); the handler waits for that.
OUTLIVED_EXIT = r"""
import asyncio, ctypes, os, sys, threading
libc = ctypes.CDLL(None)
libc.strdup.restype = ctypes.c_void_p
libc.strdup.argtypes = [ctypes.c_char_p]
libc.__cxa_atexit.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p]

def at_exit(command):
    libc.__cxa_atexit(ctypes.cast(libc.system, ctypes.c_void_p), libc.strdup(command.encode()), None)

d = sys.argv[1]
at_exit(f"echo ran > {d}/before")
import numpy as np, zarr
import zelto_derad.zarr as host
from zelto_derad._internal import render_py
os.mkfifo(f"{d}/fifo")
at_exit(f"tid=$(cat {d}/tid); echo answer 1<>{d}/fifo; i=0; "
        f"while [ -e /proc/$PPID/task/$tid ] && [ $i -lt 6000 ]; do sleep 0.01; i=$((i + 1)); done; "
        f"[ -e /proc/$PPID/task/$tid ] || echo ran > {d}/after")
g = zarr.open_group(f"{d}/data", mode="w", zarr_format=3)
for k in ("x", "y", "c"):
    g.create_array(k, shape=(4,), dtype="float32", chunks=(2,), shards=(4,))[...] = np.arange(4)
blocked = []
entered = threading.Event()

class Blocking(host.DirectoryStore):
    def status(self, key):
        if not blocked:
            blocked.append(key)
            with open(f"{d}/tid", "w") as f:
                f.write(str(threading.get_native_id()))
            entered.set()
            with open(f"{d}/fifo") as f:
                f.read()
        return host.READY

host.register_store("s", Blocking(f"{d}/data"))
layer = {"layer_type": "ZarrPointLayer", "layer_params": {"store_name": "s", "x_key": "x", "y_key": "y",
                                                          "color_key": "c"}}

async def go():
    # The call is cancelled once a host thread is inside the store, however
    # long it took to get there.
    call = asyncio.ensure_future(render_py(plot_type="LayeredPlot", plot_params={"layers": [layer]}, format="Vector",
                                           render_backend="Cpu", compute_backend="Cpu", cache_enabled=False,
                                           wait_for_store_gets=False, timeout=600000,
                                           stores={"s": {"store_type": "LocalStore", "store_params": {"path": "s"}}}))
    while not entered.is_set() and not call.done():
        await asyncio.sleep(0.005)
    call.cancel()
    try:
        return f"drawn {(await call)[-1]}"
    except asyncio.CancelledError:
        return "cancelled"

print("call", asyncio.run(go()))
print("the last line")
"""


def test_other_libraries_exit_handlers_run_while_a_host_thread_outlives_the_exits_wait(tmp_path):
    # Before, the process ended before every C exit handler registered until
    # the exit (status 0, but another library's handlers did not run).  The
    # host thread is ended while they run, with no interpreter left: it
    # releases nothing of Python's (the engine's own record of which thread
    # holds the interpreter says so; CPython's PyGILState_Check answers 1
    # for every thread by then, and the release ended the process).
    r = subprocess.run([sys.executable, "-c", OUTLIVED_EXIT, str(tmp_path)], capture_output=True, text=True,
                       timeout=HANG_BOUND)
    assert r.returncode == 0, (r.returncode, r.stderr[-2000:])
    assert r.stdout.splitlines() == ["call cancelled", "the last line"], r.stdout
    assert (tmp_path / "before").read_text() == "ran\n"
    assert (tmp_path / "after").read_text() == "ran\n"


# A store answering with a sequence whose item ends the thread that reads it
# (as CPython ends a thread that takes the interpreter back while it
# finalises: pthread_exit, a forced unwinding).  The loop runs on a thread of
# its own; the main thread goes on.
ENDED_WHILE_READ = r"""
import asyncio, ctypes, os, sys, threading
import zelto_derad._internal as z
import zelto_derad.zarr as host

libc = ctypes.CDLL(None)
libc.pthread_exit.argtypes = [ctypes.c_void_p]

class Ending:
    def __len__(self):
        return 1
    def __getitem__(self, i):
        libc.pthread_exit(None)

class Store(host.MemoryStore):
    async def get(self, key):
        return Ending()

host.register_store("s", Store())
layer = {"layer_type": "ZarrPointLayer", "layer_params": {"store_name": "s", "x_key": "x", "y_key": "y",
                                                          "color_key": "c"}}

async def draw():
    await z.render_py(plot_type="LayeredPlot", plot_params={"layers": [layer]}, format="Vector",
                      render_backend="Cpu", compute_backend="Cpu", timeout=60000)

def loop():
    asyncio.run(draw())

t = threading.Thread(target=loop, daemon=True)
t.start()
t.join(5)
print("alive", flush=True)
os._exit(0)
"""


def test_a_thread_ended_while_the_engine_reads_an_answer_ends_cleanly():
    # Before, the engine caught the unwinding of the ended thread and went on,
    # and glibc aborted the process ("exception not rethrown").
    r = subprocess.run([sys.executable, "-c", ENDED_WHILE_READ], capture_output=True, text=True, timeout=HANG_BOUND)
    assert r.returncode == 0 and r.stdout == "alive\n", (r.returncode, r.stderr[-2000:])
