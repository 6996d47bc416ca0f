"""The README's Python snippets run as written, in order and in one namespace,
as a reader runs them: a snippet with `await` at the top level as a notebook
cell (compiled the way IPython compiles a cell, on one event loop that stays
between cells), any other as a script, with no event loop running.  The
messages the README quotes are the ones the calls raise."""

import os
import pathlib
import re
import subprocess
import sys

import pytest

from conftest import CPU, WorkFailed, plot, run
from zelto_derad._internal import render_py

ROOT = pathlib.Path(__file__).resolve().parents[2]

RUNNER = r"""
import ast, asyncio, inspect, json, sys

blocks = json.load(sys.stdin)
namespace = {"__name__": "__main__"}
loop = asyncio.new_event_loop()
for number, source in enumerate(blocks, 1):
    code = compile(source, f"<README snippet {number}>", "exec", flags=ast.PyCF_ALLOW_TOP_LEVEL_AWAIT)
    if code.co_flags & inspect.CO_COROUTINE:
        loop.run_until_complete(eval(code, namespace))
    else:
        exec(code, namespace)
    print(f"snippet {number} ran", flush=True)
"""


def python_snippets():
    return re.findall(r"^```python\n(.*?)^```", (ROOT / "README.md").read_text(), flags=re.S | re.M)


def is_notebook_cell(source):
    try:
        compile(source, "<snippet>", "exec")
    except SyntaxError:
        return True
    return False


def test_the_readme_has_script_and_notebook_snippets():
    kinds = {is_notebook_cell(s) for s in python_snippets()}
    assert kinds == {True, False}


def test_every_readme_snippet_runs_as_written(tmp_path):
    import json

    snippets = python_snippets()
    done = subprocess.run([sys.executable, "-c", RUNNER], input=json.dumps(snippets), cwd=tmp_path,
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.count(" ran\n") == len(snippets)


def readme_words():
    return " ".join((ROOT / "README.md").read_text().split())


def image_without_shape():
    from zelto_derad import zarr as stores

    stores.register_memory_store("readme_image", {})
    image = {"layer_type": "OmeZarrBitmapLayer", "layer_params": {
        "layer_id": "image", "array_path": "0",
        "channel_settings": [{"c_index": 0, "window": [0, 1], "color": [1.0, 1.0, 1.0]}]}}
    return plot(image, format="Vector", **CPU,
                stores={"readme_image": {"store_type": "LocalStore", "store_params": {"path": "image"}}})


@pytest.mark.parametrize("quote, call", [
    ("GPU context should be available for raster rendering", lambda: plot(format="Raster", **CPU)),
    ("array_shape (0 entries) has no entry for dimension Y of array_dimension_order YX", image_without_shape),
])
def test_the_failures_the_readme_quotes_are_the_systems(quote, call):
    assert quote in readme_words()
    with pytest.raises(WorkFailed) as failed:
        run(render_py, **call())
    assert quote in str(failed.value)


# Without a loadable WebGPU library the machine has no adapter: a call that
# leaves the backends out goes on without a device, one that names "Gpu" fails.
WITHOUT_ADAPTER = r"""
import asyncio
from zelto_derad._internal import render_py

async def outcome(**kw):
    try:
        out = await render_py(plot_type="LayeredPlot", plot_params={"layers": []}, **kw)
        return "status %d" % out[-1]
    except Exception as e:
        return str(e)

for kw in [{"format": "Vector"}, {"format": "Raster"}, {"format": "Vector", "render_backend": "Gpu"},
           {"format": "Vector", "compute_backend": "Gpu"}]:
    print(asyncio.run(outcome(**kw)))
"""


def test_the_backends_without_an_adapter_do_as_the_readme_says(tmp_path):
    done = subprocess.run([sys.executable, "-c", WITHOUT_ADAPTER], cwd=tmp_path, capture_output=True, text=True,
                          env={**os.environ, "ZELTO_DERAD_WGPU_LIBRARY": str(tmp_path / "missing.so")})
    assert done.returncode == 0, done.stderr
    no_device = "GPU context should be available for raster rendering"
    no_adapter = "No suitable GPU adapters found on the system!"
    vector, raster, gpu_render, gpu_compute = done.stdout.splitlines()
    assert vector == "status 0"
    assert raster.endswith(no_device)
    assert gpu_render.endswith(no_adapter) and gpu_compute.endswith(no_adapter)
    assert no_adapter in readme_words()
