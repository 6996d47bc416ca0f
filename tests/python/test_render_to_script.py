"""render_to_script_py: the script and expression texts of a plot description."""

import asyncio
import json
import math
import os
import random
import re
import shutil
import subprocess

import pytest

from zelto_derad import _internal
from zelto_derad._internal import InternalError
from conftest import HANG_BOUND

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
    subprocess.run(["bash", "render.sh"], cwd=tmp_path, env=env, check=True, timeout=HANG_BOUND)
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


# A code_format that cannot be read is an argument that cannot be read:
# InternalError (a ValueError), as for the plot description.
@pytest.mark.parametrize(
    "kwargs,text",
    [
        ({}, "Missing required 'code_format' keyword argument"),
        (PLOT, "Missing required 'code_format' keyword argument"),
        ({**PLOT, "code_format": None}, "expected either a str or dict for enum"),
        ({**PLOT, "code_format": 3}, "expected either a str or dict for enum"),
        ({**PLOT, "code_format": 1.5}, "expected either a str or dict for enum"),
        ({**PLOT, "code_format": {}}, "expected tagged enum dict to have exactly 1 key"),
        ({**PLOT, "code_format": {"Json": 1, "ScriptR": 2}}, "expected tagged enum dict to have exactly 1 key"),
        ({**PLOT, "code_format": {("Json",): 1}}, "dict keys must have type str"),
        # The format is checked before the plot description is read.
        ({"code_format": 7, "width": "bad"}, "expected either a str or dict for enum"),
    ],
)
def test_code_format_errors(kwargs, text):
    with pytest.raises(InternalError) as info:
        _internal.render_to_script_py(**kwargs)
    assert type(info.value) is InternalError
    assert str(info.value) == text


@pytest.mark.parametrize("name", ["json", "SCRIPTBASH", "Script", ""])
def test_unknown_format_names_the_value_and_the_accepted_names(name):
    with pytest.raises(InternalError) as info:
        script(name)
    assert f"`{name}`" in str(info.value)
    assert all(f"`{f}`" in str(info.value) for f in FORMATS)


def test_only_code_format_is_a_reading_error():
    with pytest.raises(InternalError) as info:
        _internal.render_to_script_py(code_format="Json")
    assert str(info.value) == "missing field `plot_type`"


# ---- NaN and infinities inside the layers ----------------------------------------------

NAN, INF = float("nan"), float("inf")
HIST = dict(layer_id="h", orientation="Vertical", data=[0.5, NAN, INF, -INF, 1.5], num_bins=2)
NON_FINITE = dict(plot_type="LayeredPlot", width=40, height=30, format="Vector", render_backend="Cpu",
                  compute_backend="Cpu", plot_params={"layers": [{"layer_type": "HistogramLayer", "layer_params": HIST}]})


def export(code_format):
    return _internal.render_to_script_py(code_format=code_format, **NON_FINITE)


def same_floats(values, expected):
    return len(values) == len(expected) and all(
        (math.isnan(a) and math.isnan(b)) or a == b for a, b in zip(values, expected))


def test_json_writes_non_finite_values_that_read_back_and_draw_the_same():
    text = export("Json")
    assert "NaN,\n" in text and "Infinity,\n" in text and "-Infinity,\n" in text
    again = json.loads(text)
    assert same_floats(again["plot_params"]["layers"][0]["layer_params"]["data"], HIST["data"])

    async def draw(**kw):
        return await _internal.render_py(**kw)

    drawn = asyncio.run(draw(**NON_FINITE))
    assert drawn.startswith(b"<svg") and drawn.endswith(b"\x00")
    assert asyncio.run(draw(**again)) == drawn


def lifted(ergonomic):
    """The description of the Rust forms' JSON, with its layers put back."""
    return {**{k: v for k, v in ergonomic.items() if k != "layers"},
            "plot_type": "LayeredPlot", "plot_params": {"layers": ergonomic["layers"]}}


def read_back(code_format, text):
    """The keyword arguments that the exported text hands to its render call."""
    if code_format == "Json":
        return json.loads(text)
    if code_format.endswith("Rust"):
        return lifted(json.loads(text[text.index('r#"') + 3:text.rindex('"#')]))
    calls = []

    async def render_to_svg(**kw):
        calls.append({**kw, "format": "Vector"})

    ns = {"render_to_svg": render_to_svg}
    if code_format == "ExpressionPython":
        asyncio.run(eval(text, ns))  # noqa: S307 - our own generated text
    else:
        exec(text.replace("from zelto import render_to_svg\n", ""), ns)  # noqa: S102
        asyncio.run(ns["main"]())
    (kw,) = calls
    return kw


@pytest.mark.parametrize("code_format", ["ExpressionPython", "ScriptPython"])
def test_python_writes_non_finite_values_as_floats(code_format):
    kw = read_back(code_format, export(code_format))
    assert same_floats(kw["plot_params"]["layers"][0]["layer_params"]["data"], HIST["data"])


def test_r_writes_non_finite_values_in_a_numeric_vector():
    text = export("ExpressionR")
    assert "data = c(\n          0.5,\n          NaN,\n          Inf,\n          -Inf,\n          1.5\n        )," in text


JS_FORMATS = ["ExpressionJs", "ScriptJs", "ExpressionJsx", "ScriptReact", "ScriptHtml", "ScriptHtmlReact"]


@pytest.mark.parametrize("code_format", JS_FORMATS)
def test_javascript_writes_non_finite_values_as_numbers(code_format):
    text = export(code_format)
    words = re.findall(r"^\s*(\S+?),?$", text, re.M)
    assert ["0.5", "NaN", "Infinity", "-Infinity", "1.5"] == words[words.index("0.5"):][:5]


@pytest.mark.skipif(shutil.which("node") is None, reason="needs node")
def test_javascript_expression_evaluates_to_the_values(tmp_path):
    expression = export("ExpressionJs")
    program = ("const renderToString = (p) => p.plot_params.layers[0].layer_params.data"
               ".map((v) => Number.isNaN(v) ? 'nan' : String(v)).join(' ');\n"
               f"console.log({expression});\n")
    (tmp_path / "expr.js").write_text(program)
    out = subprocess.run(["node", str(tmp_path / "expr.js")], capture_output=True, text=True, timeout=HANG_BOUND, check=True)
    assert out.stdout.split() == ["0.5", "nan", "Infinity", "-Infinity", "1.5"]
    (tmp_path / "script.mjs").write_text(export("ScriptJs"))
    subprocess.run(["node", "--check", str(tmp_path / "script.mjs")], check=True, timeout=HANG_BOUND)


@pytest.mark.parametrize("code_format, target", [
    ("ExpressionRust", "Rust"), ("ScriptRust", "Rust"), ("ScriptBash", "a shell script")])
def test_targets_whose_json_holds_no_nan_refuse_it_naming_the_value(code_format, target):
    with pytest.raises(InternalError) as info:
        export(code_format)
    assert str(info.value) == (
        f"cannot export to {target}: its JSON cannot hold the number NaN, which the plot description holds at "
        'plot_params["layers"][0]["layer_params"]["data"][1]; export to Json, Python, R or JavaScript instead')
    finite = {**HIST, "data": [0.5, 1.5]}
    assert _internal.render_to_script_py(code_format=code_format, **{
        **NON_FINITE, "plot_params": {"layers": [{"layer_type": "HistogramLayer", "layer_params": finite}]}})


# Int64 and Uint64 values beyond 2^53, which a double cannot hold, next to
# values it can, and a Float64 column whose values stay numbers; the codes
# that categorical criteria let pass, in both forms of their parameters, are
# 64-bit integers too.
BIG = [1, 2 ** 53, 2 ** 53 + 1, -(2 ** 53) - 1, -(2 ** 63), 2 ** 63 - 1]
BIG_CODES = [2 ** 53 + 1, 7, -(2 ** 63)]
BIG_LAYER = {"layer_type": "PointLayer", "layer_params": {
    "position_x": {"dtype": "Int64", "values": BIG}, "position_y": ["Uint64", [0, 2 ** 64 - 1, 2 ** 53 + 3]],
    "fill_opacity": {"opacity_mode": "InstancedOpacity", "opacity_params": {
        "values": {"dtype": "Float64", "values": [2 ** 53 + 1]}}},
    "filtering_criteria": [{"criteria_mode": "Categorical", "criteria_params": {
        "codes": {"dtype": "Int64", "values": BIG}, "included_codes": BIG_CODES}}],
    "selection_criteria": [{"criteria_mode": "Categorical", "criteria_params": [
        {"dtype": "Int64", "values": BIG}, BIG_CODES[::-1]]}]}}
BIG_PLOT = dict(plot_type="LayeredPlot", plot_params={"layers": [BIG_LAYER]}, format="Vector")


# The object literal of each JavaScript form, as its text holds it: the
# description, its "plotParams" prop (the JSX element) or its props.
JS_LITERALS = {
    "ExpressionJs": ("(", ")"),
    "ScriptJs": ("const renderParams = ", ";\n\nconst plot"),
    "ExpressionJsx": ("plotParams={", "}\n"),
    "ScriptHtml": ("const renderParams = ", ";\n\n      await"),
    "ScriptHtmlReact": ("const renderParamsProps = ", ";\n\n          return"),
}


def js_literal(code_format, text):
    start, end = JS_LITERALS[code_format]
    return text[text.index(start) + len(start):text.rindex(end)]


def big(code_format):
    return _internal.render_to_script_py(code_format=code_format, **BIG_PLOT)


@pytest.mark.skipif(shutil.which("node") is None, reason="needs node")
@pytest.mark.parametrize("code_format", ["ExpressionJs", "ScriptJs", "ExpressionJsx", "ScriptHtml"])
def test_javascript_reads_int64_and_uint64_values_exactly(tmp_path, code_format):
    program = (f"const d = {js_literal(code_format, big(code_format))};\n"
               "const p = (d.plot_params || d).layers[0].layer_params;\n"
               "const show = (vs) => vs.map((v) => typeof v + ':' + String(v)).join(' ');\n"
               "console.log(show(p.position_x.values));\n"
               "console.log(show(p.position_y[1]));\n"
               "console.log(show(p.fill_opacity.opacity_params.values.values));\n"
               "console.log(show(p.filtering_criteria[0].criteria_params.included_codes));\n"
               "console.log(show(p.selection_criteria[0].criteria_params[1]));\n")
    (tmp_path / "read.js").write_text(program)
    out = subprocess.run(["node", str(tmp_path / "read.js")], capture_output=True, text=True, timeout=HANG_BOUND)
    assert out.returncode == 0, out.stderr
    x, y, opacity, included, included_in_array_form = out.stdout.splitlines()

    def kind(v):
        return f"{'bigint' if abs(v) > 2 ** 53 else 'number'}:{v}"

    assert x.split() == [kind(v) for v in BIG]
    assert y.split() == [kind(v) for v in [0, 2 ** 64 - 1, 2 ** 53 + 3]]
    # A Float64 column is read as doubles whatever its digits.
    assert opacity == f"number:{float(2 ** 53 + 1):.0f}"
    assert included.split() == [kind(v) for v in BIG_CODES]
    assert included_in_array_form.split() == [kind(v) for v in BIG_CODES[::-1]]


@pytest.mark.parametrize("code_format", [f for f in FORMATS if f not in JS_FORMATS])
def test_other_forms_write_the_digits_of_int64_values(code_format):
    # Python, Rust, Json and the shell read them exactly; R reads a double (as
    # the README says).
    text = big(code_format)
    assert "9007199254740993" in text and "18446744073709551615" in text
    assert "9007199254740993n" not in text and "18446744073709551615n" not in text
    if code_format == "Json":
        params = json.loads(text)["plot_params"]["layers"][0]["layer_params"]
        assert params["position_x"]["values"] == BIG
        assert params["filtering_criteria"][0]["criteria_params"]["included_codes"] == BIG_CODES
    assert "R has no 64-bit integer" in " ".join(open(os.path.join(
        os.path.dirname(__file__), "..", "..", "README.md")).read().split())


# ---- NaN and infinities outside the layers ----------------------------------------------

# The description's own numbers that are NaN or infinite (or beyond f32, where
# they are infinite) read as absent, as single numbers in layer parameters do:
# a margin counts 0 and the pixel ratio is 1.  The description's JSON writes
# them as null, which reads back alike; a camera element written as null reads
# back as NaN, and a camera holding NaN or an infinity anywhere shows no data.
ROUND_TRIP_LAYERS = [
    {"layer_type": "PointLayer", "layer_params": {
        "layer_id": "p", "position_x": {"dtype": "Float32", "values": [0.1, 0.5, 0.9]},
        "position_y": {"dtype": "Float32", "values": [0.2, 0.5, 0.8]},
        "point_radius": {"size_mode": "UniformSize", "size_params": 4}}},
    {"layer_type": "AxisLinearLayer", "layer_params": {"layer_id": "a", "position": "Bottom"}},
    {"layer_type": "HistogramLayer", "layer_params": HIST},
]
CPU_ROADS = dict(render_backend="Cpu", compute_backend="Cpu")
ROUND_TRIP_PLOT = dict(plot_type="LayeredPlot", plot_params={"layers": ROUND_TRIP_LAYERS}, width=64, height=48,
                       format="Vector", **CPU_ROADS)
NON_FINITE_NUMBERS = [NAN, INF, -INF, 1e39, -1e39]
IDENTITY = [1.0 if i % 5 == 0 else 0.0 for i in range(16)]


def camera_with(position, value):
    return {"camera_view": [value if i == position else v for i, v in enumerate(IDENTITY)]}


def random_cases(count, seed=52):
    """Descriptions with non-finite numbers at random places outside the layers."""
    rng = random.Random(seed)
    keys = ["margin_left", "margin_right", "margin_top", "margin_bottom", "device_pixel_ratio"]
    cases = []
    for _ in range(count):
        case = {k: rng.choice(NON_FINITE_NUMBERS) for k in rng.sample(keys, rng.randint(1, len(keys)))}
        if rng.random() < 0.5:
            case.update(camera_with(rng.randrange(16), rng.choice(NON_FINITE_NUMBERS)))
        # Finite margins beside them keep their place.
        for k in keys[:4]:
            case.setdefault(k, rng.choice([None, 3.0, 7.5]))
        cases.append(case)
    return cases


OUTSIDE_CASES = [
    {"margin_left": NAN}, {"margin_right": INF}, {"margin_top": -INF}, {"margin_bottom": 1e39},
    {"margin_left": NAN, "margin_right": 5.0}, {"device_pixel_ratio": NAN}, {"device_pixel_ratio": INF},
    {"device_pixel_ratio": -1e39}, camera_with(0, NAN), camera_with(5, INF), camera_with(12, -INF),
    camera_with(15, 1e39), *random_cases(6),
]


def rendered(**kw):
    async def go():
        return await _internal.render_py(**kw)
    return asyncio.run(go())


def picked(**kw):
    """What a pick at (20, 20) answers, as text (NaN equals NaN there)."""
    async def go():
        return await _internal.pick_py(20, 20, **kw)
    return repr(asyncio.run(go()))


def draw_svg(**kw):
    return rendered(**{**ROUND_TRIP_PLOT, **kw})


def pick_at(**kw):
    return picked(**{**ROUND_TRIP_PLOT, **kw})


@pytest.mark.parametrize("given, absent", [
    ({"margin_left": bad}, {}) for bad in NON_FINITE_NUMBERS] + [
    ({"device_pixel_ratio": bad}, {}) for bad in NON_FINITE_NUMBERS] + [
    ({"device_pixel_ratio": None, "margin_top": None}, {})])
def test_non_finite_margins_and_pixel_ratio_read_as_absent(given, absent):
    assert draw_svg(**given) == draw_svg(**absent)
    assert pick_at(**given) == pick_at(**absent)


@pytest.mark.parametrize("position", range(16))
def test_a_camera_element_that_is_nan_or_an_infinity_draws_alike(position):
    drawn = {draw_svg(**camera_with(position, bad)) for bad in [NAN, INF, -INF]}
    assert len(drawn) == 1
    assert "<circle" not in drawn.pop().decode()
    assert len({pick_at(**camera_with(position, bad)) for bad in [NAN, INF, -INF]}) == 1


@pytest.mark.parametrize("code_format", ["Json", "ExpressionPython", "ScriptPython", "ExpressionRust", "ScriptRust"])
@pytest.mark.parametrize("case", OUTSIDE_CASES)
def test_non_finite_numbers_outside_the_layers_round_trip(code_format, case):
    plot = {**ROUND_TRIP_PLOT, **case}
    if code_format.endswith("Rust"):
        # Its JSON takes no NaN, and the histogram's data holds some.
        plot["plot_params"] = {"layers": ROUND_TRIP_LAYERS[:2]}
    text = _internal.render_to_script_py(code_format=code_format, **plot)
    again = read_back(code_format, text)
    assert rendered(**again) == rendered(**plot)
    assert picked(**again) == picked(**plot)


JS_READER = """
const show = (k, v) => typeof v === "bigint" ? "__big" + v + "__" :
    typeof v === "number" && !Number.isFinite(v) ? "__" + v + "__" : v;
const plots = [%s];
for (const p of plots) console.log(JSON.stringify(p, show));
"""

# The props of the React forms, back to the description's keys.
PROP_KEYS = {"schemaVersion": "schema_version", "cameraMatrix": "camera_view", "aspectRatioMode": "aspect_ratio_mode",
             "aspectRatioAlignmentMode": "aspect_ratio_alignment_mode", "viewMode": "view_mode",
             "plotType": "plot_type", "plotParams": "plot_params", "plotId": "plot_id", "marginLeft": "margin_left",
             "marginRight": "margin_right", "marginTop": "margin_top", "marginBottom": "margin_bottom"}


def from_javascript(text):
    """A value that node printed with JS_READER's marks, as Python reads it."""
    def unmark(v):
        if isinstance(v, str) and v.startswith("__") and v.endswith("__"):
            inner = v[2:-2]
            return int(inner[3:]) if inner.startswith("big") else float(inner.replace("Infinity", "inf"))
        if isinstance(v, list):
            return [unmark(e) for e in v]
        if isinstance(v, dict):
            return {k: unmark(e) for k, e in v.items()}
        return v
    return unmark(json.loads(text))


@pytest.mark.skipif(shutil.which("node") is None, reason="needs node")
@pytest.mark.parametrize("code_format", ["ExpressionJs", "ScriptJs", "ScriptHtml", "ScriptHtmlReact"])
def test_javascript_reads_the_numbers_outside_the_layers_as_they_draw(tmp_path, code_format):
    plots = [{**ROUND_TRIP_PLOT, **case} for case in OUTSIDE_CASES]
    literals = [js_literal(code_format, _internal.render_to_script_py(code_format=code_format, **p)) for p in plots]
    (tmp_path / "read.js").write_text(JS_READER % ",\n".join(literals))
    out = subprocess.run(["node", str(tmp_path / "read.js")], capture_output=True, text=True, timeout=HANG_BOUND)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert len(lines) == len(plots)
    for line, plot in zip(lines, plots):
        again = {PROP_KEYS.get(k, k): v for k, v in from_javascript(line).items()}
        assert rendered(**{**CPU_ROADS, **again}) == rendered(**plot)
