"""A server registering a store per request (tests/python/per_request_under_limit.py)
under limits on its mappings (address space, or data as systemd's LimitDATA= sets
it) and threads: every run must end with its result
line.  The only other ends allowed are glibc's own abort for want of memory
for a thread's TLS block and the interpreter's own "Fatal Python error" for
want of memory, and only when heap arenas were made before the engine was
imported (--zarr-first), as the README says.

    python bench/limit_matrix.py [--limits-gib 2,3,4] [--resources as,data] [--threads 32,64]
                                 [--orders engine,zarr] [--seconds 20]
                                 [--thread-limit 50] [--runs 1]
                                 [--python PYTHON ...]

Each cell runs once per Python (this one by default) with `ulimit -v` of the
limit (with --resources data: `ulimit -d`, RLIMIT_DATA), and, with --thread-limit, once more with `ulimit -u` of that many
threads too (run as a user of its own: the thread limit does not hold for
root).  A run not ended `--seconds` + 240 s after it started counts as hung
and is killed.  Prints one line per run and a summary; exits 1 when a run
hung, ended by a signal (std::terminate, SIGSEGV) or without its result line,
or when a call failed otherwise than with MemoryError (the harness's own
threads that could not start, and the event loops the interpreter could not
make, are counted apart: they are not the engine's).
"""

import argparse
import collections
import json
import os
import pathlib
import resource
import signal
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

HERE = pathlib.Path(__file__).resolve().parent
SCRIPT = HERE.parent / "tests" / "python" / "per_request_under_limit.py"
# Runs under a thread limit run as users of their own (the limit counts every
# thread of the user, and does not hold for root), allowed to read the files
# root may read.
FIRST_UID = 54321
TLS_ABORT = "cannot allocate memory for thread-local data"
# The interpreter's own end when Python code finds no memory at all (say
# "Cannot recover from MemoryErrors while normalizing exceptions").
PYTHON_FATAL = "Fatal Python error: "
# A thread of the harness's own that could not start under the thread limit.
HARNESS_THREAD = "RuntimeError: can't start new thread"
# A request's event loop that the interpreter could not make.
LOOP_FAILED = "event loop: "


def classify(r, timed_out):
    if timed_out:
        return "hang"
    lines = r.stdout.strip().splitlines()
    if lines and lines[-1].startswith("{"):
        failures = json.loads(lines[-1])["failures"]
        if any(not (k.startswith(("MemoryError", LOOP_FAILED)) or k == HARNESS_THREAD) for k in failures):
            return "failure of another class"
        return "result"
    if "terminate called" in r.stderr:
        return "std::terminate"
    if TLS_ABORT in r.stderr:
        return "tls abort"
    if PYTHON_FATAL in r.stderr:
        return "python fatal error"
    if r.returncode < 0:
        return signal.Signals(-r.returncode).name
    return f"status {r.returncode} without a result"


RESOURCES = {"as": resource.RLIMIT_AS, "data": resource.RLIMIT_DATA}


def run(index, python, limit_gib, threads, order, seconds, thread_limit, kind="as"):
    work = tempfile.mkdtemp(prefix="zd-limit-")
    os.chmod(work, 0o777)

    def limited():
        limit = int(limit_gib * (1 << 30))
        resource.setrlimit(RESOURCES[kind], (limit, limit))
        if thread_limit:
            resource.setrlimit(resource.RLIMIT_NPROC, (thread_limit, thread_limit))

    args = [python, str(SCRIPT), os.path.join(work, "cols"), str(threads), str(seconds), "--raster-every", "4",
            "--memory-errors-allowed"]
    if thread_limit:
        uid = str(FIRST_UID + index)
        args = ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups", "--inh-caps=+dac_override",
                "--ambient-caps=+dac_override"] + args
    if order == "zarr":
        args.append("--zarr-first")
    env = dict(os.environ, XDG_RUNTIME_DIR="/tmp", HOME=work)
    timed_out = False
    try:
        r = subprocess.run(args, capture_output=True, text=True, timeout=seconds + 240, preexec_fn=limited, env=env)
    except subprocess.TimeoutExpired as e:
        timed_out = True
        r = subprocess.CompletedProcess(args, None, (e.stdout or b"").decode(errors="replace"),
                                        (e.stderr or b"").decode(errors="replace"))
    outcome = classify(r, timed_out)
    result = None
    if outcome in ("result", "failure of another class"):
        result = json.loads(r.stdout.strip().splitlines()[-1])
    # A hang's stderr ends with where every thread of it waited.
    tail = "" if outcome in ("result", "tls abort", "python fatal error") else r.stderr[-(30000 if timed_out else 1500):]
    subprocess.run(["rm", "-rf", work])
    return outcome, result, tail


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--limits-gib", default="2,3,4")
    ap.add_argument("--resources", default="as")
    ap.add_argument("--threads", default="32,64")
    ap.add_argument("--orders", default="engine,zarr")
    ap.add_argument("--seconds", type=float, default=20)
    ap.add_argument("--thread-limit", type=int, default=0)
    ap.add_argument("--runs", type=int, default=1)
    ap.add_argument("--parallel", type=int, default=1)
    ap.add_argument("--python", action="append")
    a = ap.parse_args()
    pythons = a.python or [sys.executable]
    cells = [(py, float(limit), int(threads), order, tl, kind)
             for py in pythons for kind in a.resources.split(",") for limit in a.limits_gib.split(",")
             for threads in a.threads.split(",") for order in a.orders.split(",")
             for tl in ([0, a.thread_limit] if a.thread_limit else [0]) for _ in range(a.runs)]
    summary = collections.Counter()
    bad = 0
    with ThreadPoolExecutor(a.parallel) as pool:
        outcomes = pool.map(lambda ic: (ic[1], run(ic[0], *ic[1][:4], a.seconds, ic[1][4], ic[1][5])),
                            enumerate(cells))
        for (py, limit, threads, order, tl, kind), (outcome, result, tail) in outcomes:
            allowed = outcome == "result" or (outcome in ("tls abort", "python fatal error") and order == "zarr")
            bad += not allowed
            summary[outcome] += 1
            cell = f"{os.path.basename(os.path.dirname(os.path.dirname(py)))} {kind} {limit:g} GiB {threads} threads " \
                   f"{order} first" + (f" -u {tl}" if tl else "")
            print(f"{cell}: {outcome} {json.dumps(result) if result else ''}{tail and chr(10) + tail}", flush=True)
    print(json.dumps({"runs": len(cells), "outcomes": summary, "not allowed": bad}), flush=True)
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
