"""SVG documents and exported scripts stay well-formed for descriptions with
values their languages cannot hold as they are: non-finite numbers,
characters XML forbids, deep nesting, NUL characters, empty and "__proto__"
keys."""

import ast
import json
import math
import re
import shutil
import subprocess

import pytest

from fuzz_cases import check_svg
from zelto_derad._internal import render_to_script_py
from conftest import InternalError, f32, svg


def points(**params):
    # Under a camera that scales by 10, the middle points land beyond any
    # float: their screen positions are infinite or not a number.
    return {"layer_type": "PointLayer",
            "layer_params": {"layer_id": "pts", "position_x": f32(0.02, 3e38, -3e38, 0.06),
                             "position_y": f32(0.03, 0.05, 3e38, 0.01), **params}}


ZOOM = [10.0, 0, 0, 0, 0, 10.0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1]


@pytest.mark.parametrize("layers, kw", [
    ([points()], {"camera_view": ZOOM}),
    ([points()], {"camera_view": [math.inf] * 16}),
    ([points()], {"camera_view": ZOOM, "margin_left": math.nan}),
    ([{"layer_type": "HistogramLayer",
       "layer_params": {"layer_id": "h", "orientation": "Vertical", "data": [], "num_bins": 4}}], {}),
    ([{"layer_type": "TextLayer",
       "layer_params": {"layer_id": "t\x00\x0b<&\ufffe", "text_vec": ["a\x01b\x1f\uffff", "\t\n"],
                        "position_x": f32(0.2, 0.4), "position_y": f32(0.3, 0.7)}}], {}),
])
def test_svg_parses_and_carries_no_non_finite_numbers(layers, kw):
    check_svg(svg(*layers, **kw))


def test_non_finite_points_are_left_out_as_on_the_raster():
    assert len(re.findall(r"<circle ", svg(points(), camera_view=ZOOM))) == 2


def plot_with(layer_params):
    return dict(plot_type="LayeredPlot",
                plot_params={"layers": [{"layer_type": "PointLayer", "layer_params": layer_params}]})


def nested(depth):
    v = 1
    for _ in range(depth):
        v = [v]
    return v


@pytest.mark.parametrize("code_format", ["ExpressionPython", "ScriptPython"])
def test_python_scripts_parse_or_fail_on_deep_nesting(code_format):
    ast.parse(render_to_script_py(code_format=code_format, **plot_with({"deep": nested(190)})))
    with pytest.raises(InternalError, match="cannot export to Python: .*nested too deeply"):
        render_to_script_py(code_format=code_format, **plot_with({"deep": nested(250)}))
    json.loads(render_to_script_py(code_format="Json", **plot_with({"deep": nested(250)})))


def test_r_scripts_spell_empty_keys_and_refuse_nul():
    text = render_to_script_py(code_format="ExpressionR", **plot_with({"": 1, "a": 2}))
    assert 'structure(list(\n        1,\n        2\n      ), names = c("", "a"))' in text
    for params in ({"a": "x\x00"}, {"a\x00": 1}):
        with pytest.raises(InternalError, match="cannot export to R: R strings cannot hold the NUL character"):
            render_to_script_py(code_format="ScriptR", **plot_with(params))


@pytest.mark.skipif(shutil.which("node") is None, reason="needs node")
def test_javascript_keeps_proto_keys_as_own_properties():
    text = render_to_script_py(code_format="ScriptJs", **plot_with({"__proto__": {"polluted": 1}}))
    params = text.split("const renderParams = ", 1)[1].split(";\n\nconst plot", 1)[0]
    check = (f"const p = {params};\nconst lp = p.plot_params.layers[0].layer_params;\n"
             "if (!Object.hasOwn(lp, '__proto__') || lp.polluted !== undefined) process.exit(1);\n")
    assert subprocess.run(["node", "-e", check]).returncode == 0


def test_shell_arguments_refuse_nul():
    with pytest.raises(InternalError, match="cannot export to a shell script: .*NUL character"):
        render_to_script_py(code_format="ScriptBash", schema_version="a\x00b", **plot_with({}))
    assert "\\u0000" in render_to_script_py(code_format="ScriptBash", plot_id="a\x00b", **plot_with({}))
