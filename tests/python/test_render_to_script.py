"""render_to_script_py: the script and expression texts of a plot description."""

import asyncio
import json
import os
import shutil
import subprocess

import pytest

from zelto_derad import _internal
from zelto_derad._internal import InternalError

FORMATS = [
    "ExpressionRust", "ScriptRust", "ExpressionPython", "ScriptPython", "ExpressionR", "ScriptR",
    "ExpressionJs", "ScriptJs", "ExpressionJsx", "ScriptReact", "ScriptHtml", "ScriptHtmlReact",
    "Json", "ScriptBash",
]

LAYERS = [{"layer_type": "PointLayer", "layer_params": {"layer_id": "pts", "note": "caf\u00e9 \"q\"\n#"}}]
PLOT = dict(plot_type="LayeredPlot", plot_params={"layers": LAYERS})


def script(code_format, **kw):
    return _internal.render_to_script_py(code_format=code_format, **{**PLOT, **kw})


@pytest.mark.parametrize("name", FORMATS)
def test_every_format_returns_a_str_and_the_dict_form_is_the_same(name):
    text = script(name, format="Vector", width=7)
    assert type(text) is str and text
    assert text.endswith("\n") != (name == "Json")
    assert script({name: None}, format="Vector", width=7) == text


def test_json_is_the_whole_description():
    out = json.loads(script("Json", width=3, device_pixel_ratio=0.1, margin_top=2, timeout=9,
                            camera_view=[float(i) for i in range(16)], render_backend="Cpu"))
    assert list(out)[:4] == ["schema_version", "width", "height", "format"]
    assert len(out) == 25
    assert out["width"] == 3 and out["height"] == 100 and out["format"] == "Raster"
    assert out["device_pixel_ratio"] == 0.10000000149011612
    assert out["margin_top"] == 2.0 and out["margin_left"] is None and out["timeout"] == 9
    assert out["camera_view"] == [float(i) for i in range(16)]
    assert out["plot_params"] == {"layers": LAYERS}
    assert out["render_backend"] == "Cpu" and out["compute_backend"] is None


def test_python_expression_calls_with_every_key_but_format():
    text = script("ExpressionPython", format="Vector", plot_id="a\"b\\c\nd", stores=None)
    calls = []

    def render_to_svg(**kw):
        calls.append(kw)

    eval(text, {"render_to_svg": render_to_svg})  # noqa: S307 - our own generated text
    (kw,) = calls
    assert "format" not in kw and len(kw) == 24
    assert kw["plot_params"] == {"layers": LAYERS}
    assert kw["plot_id"] == "a\"b\\c\nd"
    assert kw["schema_version"] == "0.1.23" and kw["stores"] is None and kw["pickable"] is False


def test_python_script_compiles_and_pins_the_schema_version():
    text = script("ScriptPython", schema_version=None)
    compile(text, "render.py", "exec")
    assert '#     "zelto[bindings]==0.1.23",\n' in text
    assert "from zelto import render_to_image\n" in text


def test_rust_raw_string_holds_the_json():
    text = script("ExpressionRust")
    start = text.index('r##"') + 4
    end = text.index('"##)')
    out = json.loads(text[start:end])
    assert list(out)[-1] == "layers" and out["layers"] == LAYERS
    assert "plot_type" not in out and "plot_params" not in out


@pytest.mark.skipif(shutil.which("bash") is None, reason="needs bash")
def test_shell_script_passes_flags_and_json_to_the_tool(tmp_path):
    tool = tmp_path / "zelto_cli"
    tool.write_text('#!/usr/bin/env bash\nprintf "%s\\n" "$@" > args.txt\ncat > stdin.txt\n')
    tool.chmod(0o755)
    stores = {"s": {"store_type": "MemoryStore", "store_params": {"message": "m"}}}
    text = script("ScriptBash", format="Vector", plot_id="$(touch pwned) `touch pwned2` \"q\"",
                  schema_version="1.0; touch pwned3", margin_left=10, stores=stores)
    (tmp_path / "render.sh").write_text(text)
    env = {**os.environ, "PATH": f"{tmp_path}:{os.environ.get('PATH', '')}"}
    subprocess.run(["bash", "render.sh"], cwd=tmp_path, env=env, check=True, timeout=60)
    args = (tmp_path / "args.txt").read_text().splitlines()
    assert args == [
        "--output", "plot.svg",
        "--schema-version", "1.0; touch pwned3",
        "--graphics-format", "Vector",
        "--width", "100", "--height", "100",
        "--device-pixel-ratio", "1.0",
        "--aspect-ratio-mode", "contain",
        "--view-mode", "2d",
        "--plot-id", "$(touch pwned) `touch pwned2` \"q\"",
        "--margin-left", "10.0",
    ]
    body = json.loads((tmp_path / "stdin.txt").read_text())
    assert list(body) == ["plot_type", "plot_params", "stores"]
    assert body["plot_params"] == {"layers": LAYERS}
    assert body["stores"]["s"]["store_type"] == "MemoryStore"
    assert not any(p.name.startswith("pwned") for p in tmp_path.iterdir())


def test_needs_no_event_loop_and_returns_text_inside_one():
    async def inside():
        return script("ExpressionJsx")

    assert asyncio.run(inside()) == script("ExpressionJsx")


@pytest.mark.parametrize(
    "kwargs,exc,text",
    [
        ({}, ValueError, "Missing required 'code_format' keyword argument"),
        (PLOT, ValueError, "Missing required 'code_format' keyword argument"),
        ({**PLOT, "code_format": None}, TypeError, "expected either a str or dict for enum"),
        ({**PLOT, "code_format": 1.5}, TypeError, "expected either a str or dict for enum"),
        ({**PLOT, "code_format": {}}, ValueError, "expected tagged enum dict to have exactly 1 key"),
        ({**PLOT, "code_format": {"Json": 1, "ScriptR": 2}}, ValueError,
         "expected tagged enum dict to have exactly 1 key"),
        ({**PLOT, "code_format": {("Json",): 1}}, TypeError, "dict keys must have type str"),
        # The format is checked before the plot description is read.
        ({"code_format": 7, "width": "bad"}, TypeError, "expected either a str or dict for enum"),
    ],
)
def test_code_format_errors(kwargs, exc, text):
    with pytest.raises(exc) as info:
        _internal.render_to_script_py(**kwargs)
    assert type(info.value) is exc
    assert str(info.value) == text


@pytest.mark.parametrize("name", ["json", "SCRIPTBASH", "Script", ""])
def test_unknown_format_names_the_value_and_the_accepted_names(name):
    with pytest.raises(Exception) as info:
        script(name)
    assert not isinstance(info.value, (InternalError, TypeError, ValueError))
    assert f"`{name}`" in str(info.value)
    assert all(f"`{f}`" in str(info.value) for f in FORMATS)


def test_only_code_format_is_a_reading_error():
    with pytest.raises(InternalError) as info:
        _internal.render_to_script_py(code_format="Json")
    assert str(info.value) == "missing field `plot_type`"
