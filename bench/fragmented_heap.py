"""Raster calls in a process whose heap holds many free chunks, under a limit
on the address space far above anything it maps, against the same calls
without the limit: the checks of the room under a limit read the process's
mappings, and the heap's free memory (a walk of every free chunk) only when
the mappings leave too little room, so the limit should cost next to nothing.

Each case runs in a process of its own: 1,000,000 blocks of 1 KiB allocated,
every other one freed (500,000 free chunks, none next to another), then
64 x 64 raster calls of 10 points, timed one by one (median of --calls).

    python bench/fragmented_heap.py [--calls 200] [--chunks 500000] [--limit-gib 64]
"""

import argparse
import json
import subprocess
import sys

CHILD = r'''
import asyncio, json, resource, statistics, sys, time
import zelto_derad._internal as z

chunks, calls, limit_gib = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
X = [float(3 + 6 * i) for i in range(10)]
PLOT = dict(width=64, height=64, plot_type="LayeredPlot", format="Raster", plot_params={"layers": [
    {"layer_type": "PointLayer", "layer_params": {
        "data_unit_mode_x": "Pixels", "data_unit_mode_y": "Pixels",
        "position_x": {"dtype": "Float32", "values": X},
        "position_y": {"dtype": "Float32", "values": X[::-1]}}}]})

blocks = [bytes(1024) for _ in range(2 * chunks)]  # above pymalloc's 512 bytes: from the C heap
del blocks[::2]
if limit_gib:
    resource.setrlimit(resource.RLIMIT_AS, (limit_gib << 30, resource.getrlimit(resource.RLIMIT_AS)[1]))

async def main():
    await z.render_py(**PLOT)
    times = []
    for _ in range(calls):
        t = time.perf_counter()
        await z.render_py(**PLOT)
        times.append(time.perf_counter() - t)
    return statistics.median(times) * 1e3

print(json.dumps(asyncio.run(main())))
'''


def case(chunks, calls, limit_gib):
    r = subprocess.run([sys.executable, "-c", CHILD, str(chunks), str(calls), str(limit_gib)],
                       capture_output=True, text=True, check=True)
    return json.loads(r.stdout.splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=200)
    parser.add_argument("--chunks", type=int, default=500_000)
    parser.add_argument("--limit-gib", type=int, default=64)
    parser.add_argument("--runs", type=int, default=3, help="processes per case, interleaved")
    args = parser.parse_args()
    free, limited = [], []
    for _ in range(args.runs):
        free.append(case(args.chunks, args.calls, 0))
        limited.append(case(args.chunks, args.calls, args.limit_gib))
    a, b = sorted(free)[len(free) // 2], sorted(limited)[len(limited) // 2]
    print(f"{'case':<58} {'no limit ms':>12} {'limit ms':>10} {'ratio':>7}")
    print(f"{f'64 x 64 raster, {args.chunks:,} free chunks, {args.limit_gib} GiB RLIMIT_AS':<58} "
          f"{a:>12.2f} {b:>10.2f} {b / a:>7.2f}")


if __name__ == "__main__":
    main()
