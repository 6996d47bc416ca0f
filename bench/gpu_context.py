"""Prints how long one GPU context (device and queue) takes to create.

Devices are made from the process's instance and adapter (made once, by the
first context) when the pool has none idle: on a call's first use, after an
idle time, after a failure and once a device has served its share of calls.
Runs the C++ program `bench_gpu_context` of the development build (build/rel).

    python bench/gpu_context.py [--runs N]
"""

import argparse
import glob
import importlib.util
import os
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent


def wgpu_library():
    """The wgpu-native library inside the installed `wgpu` package."""
    spec = importlib.util.find_spec("wgpu")
    if spec is None or not spec.submodule_search_locations:
        sys.exit("the Python package `wgpu` is not installed")
    for package_dir in spec.submodule_search_locations:
        found = sorted(glob.glob(os.path.join(package_dir, "resources", "libwgpu_native*.so")))
        if found:
            return found[0]
    sys.exit("the `wgpu` package carries no libwgpu_native*.so")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=10)
    args = parser.parse_args()
    program = ROOT / "build" / "rel" / "bench_gpu_context"
    if not program.exists():
        sys.exit(f"{program} is missing: run `make build` first")
    env = dict(os.environ, ZELTO_DERAD_WGPU_LIBRARY=wgpu_library())
    env.setdefault("XDG_RUNTIME_DIR", "/tmp")
    result = subprocess.run([str(program), "--runs", str(args.runs)], env=env)
    sys.exit(result.returncode)


if __name__ == "__main__":
    main()
