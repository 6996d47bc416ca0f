"""Processes that exit while their stores answer just before, at or just
after the end of the exit's 5 s wait: every process must end by itself with
status 0 and its output whole.

Each process (tests/python/blocked_at_exit.py) registers 50 directory stores
whose `status()`, `get()` or file reads (`get_range`) block on the engine's
host threads until a moment drawn from 4.90 to 5.40 s after the interpreter
began to exit, starts one call on each, lets the calls end at their time
limit and returns from its main thread.  Busy processes load the machine meanwhile.

    python bench/exit_stress.py [--exits 2000] [--parallel 16] [--busy 2]

Prints a summary and the stderr of the first failures; exits 1 when a
process ended by a signal, with another status, or lost its last line.
"""

import argparse
import collections
import os
import pathlib
import random
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

CHILD = pathlib.Path(__file__).resolve().parents[1] / "tests" / "python" / "blocked_at_exit.py"


def one(args):
    mode, root, answer_at = args
    try:
        r = subprocess.run([sys.executable, str(CHILD), mode, root, f"{answer_at:.3f}", "50"],
                           capture_output=True, text=True, timeout=120)
    except subprocess.TimeoutExpired:
        return mode, answer_at, "frozen", ""
    if r.returncode < 0:
        return mode, answer_at, f"signal {-r.returncode}", r.stderr[-2000:]
    if r.returncode != 0:
        return mode, answer_at, f"status {r.returncode}", r.stderr[-2000:]
    if not r.stdout.endswith("the last line\n"):
        return mode, answer_at, "lost output", r.stdout[-500:] + r.stderr[-1500:]
    return mode, answer_at, "ok", ""


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--exits", type=int, default=2000)
    p.add_argument("--parallel", type=int, default=16)
    p.add_argument("--busy", type=int, default=2, help="busy-looping processes beside the exits")
    a = p.parse_args()
    rng = random.Random(4905)
    with tempfile.TemporaryDirectory() as d:
        root = pathlib.Path(d) / "cols"
        # Written once, by a first process that answers at once.
        subprocess.run([sys.executable, str(CHILD), "get", str(root), "0"], check=True, capture_output=True)
        busy = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(a.busy)]
        try:
            jobs = [(("status", "get", "get_range")[i % 3], str(root), rng.uniform(4.90, 5.40)) for i in range(a.exits)]
            with ThreadPoolExecutor(a.parallel) as pool:
                results = list(pool.map(one, jobs))
        finally:
            for b in busy:
                b.kill()
    outcomes = collections.Counter(r[2] for r in results)
    print(f"{a.exits} exits: " + ", ".join(f"{k} {v}" for k, v in sorted(outcomes.items())))
    failed = [r for r in results if r[2] != "ok"]
    for mode, at, what, err in failed[:5]:
        print(f"--- {mode} answering at {at:.3f} s: {what}\n{err}")
    return 1 if failed else 0


if __name__ == "__main__":
    os.environ.setdefault("XDG_RUNTIME_DIR", "/tmp")
    sys.exit(main())
