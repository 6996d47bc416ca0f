"""Huge views at once near the process's memory limit: every process must end
by itself with status 0.

Each process limits its address space (RLIMIT_AS, 6 GiB by default) before it
imports the module, then runs rounds of six calls at once on the run time's
default workers:

- an OmeZarrBitmapMultiscaleLayer view of a 4-level 2048 x 2048 uint16
  pyramid in 16 x 16 chunks, at 16384 x 16384, 4096 x 4096 and 2048 x 2048;
- a raster plot of 10 points at 16384 x 16384, 12000 x 12000 and 8192 x 8192;

each round followed by one 32 x 32 raster plot.  Calls may fail (MemoryError
above all); the process must neither abort nor freeze.  A process that has
not ended after --timeout seconds counts as frozen and is killed.

    python bench/oom_stress.py [--processes 3] [--rounds 6] [--parallel 2]
                               [--limit-gib 6] [--timeout 900]

Prints one line per process (its exit, the outcomes of its calls, the last
lines of its stderr when it failed) and a summary; exits 1 when a process did
not end by itself with status 0.  zarr-python and numpy are development
requirements; nothing else is needed.
"""

import argparse
import collections
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import textwrap
import time
from concurrent.futures import ThreadPoolExecutor

FULL = 2048
LEVELS = 4
CHUNK = 16

CHILD = textwrap.dedent(r'''
    import resource, sys
    root, limit, rounds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    # Before anything of the module is loaded.
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    import asyncio, json
    import zelto_derad.zarr as host
    import zelto_derad._internal as z

    host.register_directory_store("pyramid", root)
    um = 1e-6 * %(full)d  # the image's width in metres (1 um per level-0 pixel)
    s = 1 / um
    VIEW = dict(plot_type="LayeredPlot", aspect_ratio_mode="Ignore", format="Raster",
                camera_view=[s, 0, 0, 0, 0, s, 0, 0, 0, 0, 1, 0, -1 + s, -1 + s, 0, 1],
                stores={"pyramid": {"store_type": "LocalStore", "store_params": {"path": root}}},
                plot_params={"layers": [{"layer_type": "OmeZarrBitmapMultiscaleLayer", "layer_params": {
                    "layer_id": "img", "store_name": "pyramid",
                    "channel_settings": [{"c_index": 0, "window": [0, 4000], "color": [1, 0, 0]}]}}]})

    def points(size, n=10):
        xs = [float((7 * i + 3) %% size) for i in range(n)]
        return dict(plot_type="LayeredPlot", format="Raster", plot_params={"layers": [{
            "layer_type": "PointLayer", "layer_params": {
                "data_unit_mode_x": "Pixels", "data_unit_mode_y": "Pixels",
                "position_x": {"dtype": "Float32", "values": xs},
                "position_y": {"dtype": "Float32", "values": xs[::-1]}}}]})

    ROUND = [("view", dict(VIEW, width=w, height=w)) for w in (16384, 4096, 2048)]
    ROUND += [("points", dict(points(w), width=w, height=w)) for w in (16384, 12000, 8192)]
    SMALL = dict(points(32), width=32, height=32)

    async def call(kw):
        try:
            out = await z.render_py(**kw)
            return "drew" if out[-1] == 0 else "partial"
        except MemoryError as e:
            return "MemoryError: " + str(e)[:160]
        except Exception as e:
            return type(e).__name__ + ": " + str(e)[:120]

    async def main():
        for r in range(rounds):
            outcomes = await asyncio.gather(*(call(kw) for _, kw in ROUND))
            small = await call(SMALL)
            print(json.dumps({"round": r, "calls": [f"{name} {kw['width']}: {o}" for (name, kw), o in
                                                     zip(ROUND, outcomes)], "small": small}), flush=True)

    asyncio.run(main())
    print("done", flush=True)
''' % {"full": FULL})


def write_pyramid(root):
    import numpy as np
    import zarr

    axis = np.arange(FULL, dtype=np.float32)
    rng = np.random.default_rng(35)
    level = (2000 + 1500 * np.outer(np.cos(axis / 131), np.sin(axis / 97))
             + rng.normal(0, 100, (FULL, FULL))).clip(0, 65535).astype(np.uint16)
    group = zarr.open_group(str(root), mode="w", zarr_format=3)
    datasets = []
    for k in range(LEVELS):
        group.create_array(str(k), shape=level.shape, dtype="uint16", chunks=(CHUNK, CHUNK))[...] = level
        datasets.append({"path": str(k), "coordinateTransformations": [
            {"type": "scale", "scale": [2.0 ** k, 2.0 ** k]}]})
        level = level[::2, ::2]
    axes = [{"name": a, "type": "space", "unit": "micrometer"} for a in "yx"]
    group.attrs["ome"] = {"version": "0.5", "multiscales": [{"axes": axes, "datasets": datasets}]}


def run_process(root, args, index):
    started = time.monotonic()
    proc = subprocess.Popen([sys.executable, "-c", CHILD, str(root), str(int(args.limit_gib * 2**30)),
                             str(args.rounds)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=dict(os.environ, XDG_RUNTIME_DIR=os.environ.get("XDG_RUNTIME_DIR", "/tmp")))
    try:
        out, err = proc.communicate(timeout=args.timeout)
        froze = False
    except subprocess.TimeoutExpired:
        proc.kill()  # only this process, which this script started
        out, err = proc.communicate()
        froze = True
    rounds = [json.loads(line) for line in out.splitlines() if line.startswith("{")]
    return dict(index=index, returncode=proc.returncode, froze=froze, seconds=time.monotonic() - started,
                rounds=rounds, done=out.rstrip().endswith("done"), stderr=err)


def outcome_kind(text):
    o = text.split(": ", 1)[1] if ": " in text else text
    return o.split(":")[0]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--processes", type=int, default=3)
    parser.add_argument("--rounds", type=int, default=6)
    parser.add_argument("--parallel", type=int, default=2, help="processes running at once")
    parser.add_argument("--limit-gib", type=float, default=6.0)
    parser.add_argument("--timeout", type=float, default=900.0, help="seconds before a process counts as frozen")
    parser.add_argument("--verbose", action="store_true", help="print every call's outcome")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        root = pathlib.Path(tmp) / "pyramid.zarr"
        t = time.monotonic()
        write_pyramid(root)
        print(f"pyramid written in {time.monotonic() - t:.1f} s", flush=True)
        with ThreadPoolExecutor(max_workers=max(1, args.parallel)) as ex:
            results = list(ex.map(lambda i: run_process(root, args, i), range(args.processes)))

    failed = 0
    totals = collections.Counter()
    for r in results:
        calls = [c for rd in r["rounds"] for c in rd["calls"]]
        kinds = collections.Counter(outcome_kind(c) for c in calls)
        smalls = collections.Counter(rd["small"] for rd in r["rounds"])
        totals.update(kinds)
        ok = r["returncode"] == 0 and not r["froze"] and r["done"]
        failed += not ok
        state = "froze (killed)" if r["froze"] else f"exit status {r['returncode']}"
        print(f"process {r['index']}: {state} after {r['seconds']:.0f} s, {len(r['rounds'])} of {args.rounds} "
              f"rounds; calls {dict(kinds)}; small calls {dict(smalls)}")
        if args.verbose:
            for rd in r["rounds"]:
                print(f"    round {rd['round']}: " + "; ".join(rd["calls"]) + f"; small: {rd['small']}")
        if not ok:
            tail = [l for l in r["stderr"].splitlines() if l.strip()][-6:]
            print("    stderr: " + "\n    stderr: ".join(tail) if tail else "    (no stderr)")
    print(f"{len(results) - failed} of {len(results)} processes ended by themselves with status 0; "
          f"all calls: {dict(totals)}")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
