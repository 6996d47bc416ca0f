"""The interpreter exits cleanly while or right after calls run on worker threads."""

import os
import pathlib
import subprocess
import sys
import time

import pytest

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
                           timeout=120)
        assert r.returncode == 0, r.stderr[-2000:]


# Stores whose status(), get() or file reads block on the engine's host
# threads until a moment after the interpreter began to exit.
BLOCKED_AT_EXIT = str(pathlib.Path(__file__).with_name("blocked_at_exit.py"))


@pytest.mark.parametrize("mode", ["status", "get"])
def test_exit_waits_no_more_than_five_seconds_for_a_blocked_store(tmp_path, mode):
    # Before, it waited 5 s for the calls and then up to 10 s more for the
    # threads inside the host's store.
    r = subprocess.run([sys.executable, BLOCKED_AT_EXIT, mode, str(tmp_path / "s"), "30"],
                       capture_output=True, text=True, timeout=120)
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
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, (r.returncode, r.stderr[-2000:])
    lines = r.stdout.splitlines()
    assert lines[0] == "status 1" and lines[-1] == "the last line", lines


# Counts the exit handlers the engine's shared object registers (C++ objects
# with destructors), and says on stderr when one of them runs.
EXIT_HANDLERS_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <string.h>
#include <unistd.h>
struct slot { void (*fn)(void*); void* arg; void* dso; };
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
        struct slot* s = &g[n++];
        s->fn = fn, s->arg = arg, s->dso = dso;
        return real(run, s, dso);
    }
    return real(fn, arg, dso);
}
int zd_handlers(void) { return n; }
long zd_object(int i) {
    Dl_info info;
    return dladdr(g[i].dso, &info) ? (long)((char*)g[i].arg - (char*)info.dli_fbase) : -1;
}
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
    # the module is loaded are the Asio library's, which the exit skips while a
    # call runs (below).
    examples = pathlib.Path(__file__).resolve().parents[2] / "examples"
    r = subprocess.run([sys.executable, "-c", DRAW_EVERY_LAYER, exit_handlers_shim, str(examples)],
                       capture_output=True, text=True, timeout=300,
                       env={**os.environ, "LD_PRELOAD": exit_handlers_shim})
    assert r.returncode == 0, r.stderr[-3000:]
    first, objects = r.stdout.splitlines()[-2:]
    at_import, after, module = first.split()
    assert at_import == after
    symbols = {}
    for line in subprocess.run(["nm", "-C", "--defined-only", module], capture_output=True, text=True,
                               check=True).stdout.splitlines():
        address, _, name = line.split(" ", 2)
        symbols[int(address, 16)] = name
    names = [symbols.get(int(o), "?") for o in objects.split()]
    assert names and all(n.startswith("asio::") for n in names), names


@pytest.mark.parametrize("command, handlers_run", [
    (["-c", SCRIPT.replace("MODE", "'await'")], True),
    ([BLOCKED_AT_EXIT, "get", None, "30"], False),
])
def test_a_call_that_outlives_the_exits_wait_ends_the_process_before_the_exit_handlers(
        tmp_path, exit_handlers_shim, command, handlers_run):
    # A call still running when the wait ends keeps every object it uses: the
    # process ends with its status before the exit handlers of the libraries
    # the module loaded.  Without such a call they run as usual.
    command = [str(tmp_path / "s") if a is None else a for a in command]
    r = subprocess.run([sys.executable, *command], capture_output=True, text=True, timeout=120,
                       env={**os.environ, "LD_PRELOAD": exit_handlers_shim})
    assert r.returncode == 0, r.stderr[-2000:]
    assert ("an exit handler of the module ran" in r.stderr) == handlers_run, r.stderr[-2000:]
    if not handlers_run:
        assert r.stdout.splitlines()[-1] == "the last line"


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
    r = subprocess.run([sys.executable, "-c", ENDED_WHILE_READ], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0 and r.stdout == "alive\n", (r.returncode, r.stderr[-2000:])
