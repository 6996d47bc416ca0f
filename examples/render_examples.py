"""Renders the example plots.

Prints the GPU adapter that a GPU context of this machine finds, then renders
every plot description examples/*.json to out/examples/<name>.png and .svg.
"""

import glob
import importlib.util
import logging
import os
import pathlib
import subprocess
import sys

import zelto_derad._internal as internal

ROOT = pathlib.Path(__file__).resolve().parent.parent


def wgpu_library():
    """The wgpu-native library inside the installed `wgpu` package, or None."""
    spec = importlib.util.find_spec("wgpu")
    for package_dir in (spec.submodule_search_locations or []) if spec else []:
        found = sorted(glob.glob(os.path.join(package_dir, "resources", "libwgpu_native*.so")))
        if found:
            return found[0]
    return None


def main():
    logging.basicConfig(level=logging.INFO, format="%(levelname)s %(name)s: %(message)s")
    internal.log_info(f"zelto_derad._internal loaded from {internal.__file__}")

    program = ROOT / "build" / "rel" / "bench_gpu_context"
    library = wgpu_library()
    if library is None:
        print("GPU adapter: none (the `wgpu` package carries no WebGPU library)")
        return 1
    env = dict(os.environ, ZELTO_DERAD_WGPU_LIBRARY=library)
    env.setdefault("XDG_RUNTIME_DIR", "/tmp")
    result = subprocess.run([str(program), "--adapter"], env=env, capture_output=True, text=True)
    if result.returncode != 0:
        print(f"GPU adapter: none ({result.stderr.strip()})")
        return 1
    print(f"GPU adapter: {result.stdout.strip()}")

    sys.path.insert(0, str(ROOT / "examples"))
    import render_plot

    import gallery

    out_dir = ROOT / "out" / "examples"
    for description in sorted((ROOT / "examples").glob("*.json")):
        for written in render_plot.render_file(description, out_dir):
            print(f"wrote {written.relative_to(ROOT)}")
    return gallery.main([None, str(out_dir)])


if __name__ == "__main__":
    sys.exit(main())
