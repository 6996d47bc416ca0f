"""The cost of one engine log record: `log_info` called in a loop from Python,
with the logger `zelto_core.bindings.python` enabled (a handler that keeps
nothing) and disabled (its level above INFO), in ns per call; beside it the
same loop over Python's own `logger.info` for scale.  Each level is timed in
a fresh process with the level set before the first record (so that a module
which keeps the first answer of a logger is measured fairly too); rounds
interleaved, medians.

    python bench/log_records.py [--calls 200000] [--runs 7] [--module-root OTHER_TREE/python]

--module-root measures the module built in another tree (the folder holding
its zelto_derad package).
"""

import argparse
import json
import logging
import statistics
import subprocess
import sys
import time


class Drop(logging.Handler):
    def emit(self, record):
        pass


def per_call_ns(fn, calls):
    t0 = time.perf_counter_ns()
    for _ in range(calls):
        fn("a record")
    return (time.perf_counter_ns() - t0) / calls


def child(level, calls, module_root):
    if module_root:
        sys.path.insert(0, module_root)
    logger = logging.getLogger("zelto_core.bindings.python")
    logger.addHandler(Drop())
    logger.propagate = False
    logger.setLevel(level)
    import zelto_derad._internal as m

    out = {}
    for name, fn in (("log_info", m.log_info), ("logging.info", logger.info)):
        fn("warm")
        out[name] = per_call_ns(fn, calls)
    out["module"] = m.__file__
    print(json.dumps(out))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--calls", type=int, default=200_000)
    ap.add_argument("--runs", type=int, default=7)
    ap.add_argument("--module-root")
    ap.add_argument("--child", type=int, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child is not None:
        child(args.child, args.calls, args.module_root)
        return
    levels = {"enabled": logging.DEBUG, "disabled": logging.WARNING}
    times = {}
    module = None
    for _ in range(args.runs):
        for label, level in levels.items():
            cmd = [sys.executable, __file__, "--child", str(level), "--calls", str(args.calls)]
            if args.module_root:
                cmd += ["--module-root", args.module_root]
            res = json.loads(subprocess.run(cmd, check=True, capture_output=True, text=True).stdout)
            module = res.pop("module")
            for name, ns in res.items():
                times.setdefault(f"{name}, {label}", []).append(ns)
    print(f"module: {module}")
    for name, t in sorted(times.items()):
        print(f"{name:24s} {statistics.median(t):8.1f} ns/call  (min {min(t):.1f}, max {max(t):.1f})")


if __name__ == "__main__":
    main()
