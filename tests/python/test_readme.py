"""The README's Python snippets run as written, in order and in one namespace,
as a reader runs them: a snippet with `await` at the top level as a notebook
cell (compiled the way IPython compiles a cell, on one event loop that stays
between cells), any other as a script, with no event loop running."""

import pathlib
import re
import subprocess
import sys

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
