"""The embedded WGSL functions compile with the WebGPU implementation's front
end and compute on a device what the CPU computes.

The colormap functions are checked against the CPU curve evaluated in 32-bit
floats from the stops each WGSL function declares (the C++ tests check that
these stops are the CPU table's)."""

import os
import re
from pathlib import Path

import numpy as np
import pytest

os.environ.setdefault("XDG_RUNTIME_DIR", "/tmp")
wgpu = pytest.importorskip("wgpu")

ROOT = Path(__file__).resolve().parents[2]
COLORMAP_DIR = ROOT / "native" / "zelto_core" / "shader_modules" / "colormaps"
SHARED_DIR = ROOT / "wgsl_functions"

COLORMAPS = [
    "plasma", "viridis", "greys", "magma", "jet", "bone", "copper", "density", "inferno", "cool",
    "hot", "spring", "summer", "autumn", "winter", "blues", "greens", "oranges", "purples", "reds",
]


@pytest.fixture(scope="module")
def device():
    adapter = wgpu.gpu.request_adapter_sync()
    assert adapter is not None, "no WebGPU adapter"
    return adapter.request_device_sync()


def run_compute(device, source, inputs, out_words, out_dtype):
    """Runs `main` of `source` once per input element; binding 0 holds the
    input words, binding 1 receives `out_words` 32-bit words."""
    module = device.create_shader_module(code=source)
    pipeline = device.create_compute_pipeline(
        layout="auto", compute={"module": module, "entry_point": "main"})
    inp = device.create_buffer_with_data(data=inputs.tobytes(), usage=wgpu.BufferUsage.STORAGE)
    out = device.create_buffer(
        size=out_words * 4, usage=wgpu.BufferUsage.STORAGE | wgpu.BufferUsage.COPY_SRC)
    bind_group = device.create_bind_group(
        layout=pipeline.get_bind_group_layout(0),
        entries=[
            {"binding": 0, "resource": {"buffer": inp, "offset": 0, "size": inp.size}},
            {"binding": 1, "resource": {"buffer": out, "offset": 0, "size": out.size}},
        ])
    encoder = device.create_command_encoder()
    cpass = encoder.begin_compute_pass()
    cpass.set_pipeline(pipeline)
    cpass.set_bind_group(0, bind_group)
    cpass.dispatch_workgroups((len(inputs) + 63) // 64)
    cpass.end()
    device.queue.submit([encoder.finish()])
    return np.frombuffer(device.queue.read_buffer(out), dtype=out_dtype).copy()


def colormap_source(name):
    return (COLORMAP_DIR / f"colormap_{name}.wgsl").read_text()


def declared_stops(source):
    positions = [np.float32(v) for v in re.findall(r"const e\d+: f32 = ([-0-9.e]+);", source)]
    colours = [
        np.array(v, dtype=np.float32)
        for v in re.findall(r"const v\d+ = vec4<f32>\(([-0-9.e]+), ([-0-9.e]+), ([-0-9.e]+), ([-0-9.e]+)\);", source)
    ]
    return positions, colours


def cpu_sample(positions, colours, t):
    """The CPU curve: per segment, the smoothstep blend masked to the segment,
    then the channel-wise maximum over segments; all in 32-bit floats."""
    f = np.float32
    t = f(t)
    result = None
    for k in range(len(positions) - 1):
        e0, e1, c0, c1 = positions[k], positions[k + 1], colours[k], colours[k + 1]
        r = (t - e0) / (e1 - e0)
        r = min(max(r, f(0)), f(1))
        s = (f(3) - (r + r)) * (r * r)
        m = f(0) if (t < e0 or t > e1) else f(1)
        seg = (c0 + (c1 - c0) * s) * m
        result = seg if result is None else np.fmax(result, seg)
    return result


@pytest.mark.parametrize("name", COLORMAPS)
def test_colormap_function_compiles_alone(device, name):
    source = colormap_source(name)
    assert re.match(rf"fn {name}\(x: f32\) -> vec4<f32> {{", source)
    device.create_shader_module(code=source)


def test_colormap_functions_match_cpu_curve(device):
    ts = [0.0, 1.0, -1e-7, float(np.nextafter(np.float32(1), np.float32(2))), -1.0, 2.0]
    ts += [i / 40 for i in range(1, 40)]
    ts += [0.125, 0.3, 0.376, 0.6, 0.753, 0.804, 0.13, 0.38, 0.63, 0.88]
    ts = np.array(ts, dtype=np.float32)
    n = len(ts)
    cases = "\n".join(
        f"        case {i}u: {{ out[id.x] = {name}(t); }}" for i, name in enumerate(COLORMAPS))
    source = "\n".join(colormap_source(name) for name in COLORMAPS) + f"""
@group(0) @binding(0) var<storage, read> ts: array<f32>;
@group(0) @binding(1) var<storage, read_write> out: array<vec4<f32>>;
@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) id: vec3<u32>) {{
    if (id.x >= arrayLength(&out)) {{ return; }}
    let t = ts[id.x % {n}u];
    switch id.x / {n}u {{
{cases}
        default: {{ }}
    }}
}}
"""
    inputs = np.tile(ts, len(COLORMAPS))
    got = run_compute(device, source, inputs, len(inputs) * 4, np.float32).reshape(len(COLORMAPS), n, 4)
    worst = 0.0
    for ci, name in enumerate(COLORMAPS):
        positions, colours = declared_stops(colormap_source(name))
        assert len(positions) == len(colours) >= 2, name
        for ti, t in enumerate(ts):
            want = cpu_sample(positions, colours, t)
            diff = float(np.max(np.abs(got[ci, ti] - want)))
            worst = max(worst, diff)
            assert diff <= 1 / 255, f"{name} at {t}: gpu {got[ci, ti]} cpu {want}"
    # The maths is the same: only the last bits of a 32-bit float may differ.
    assert worst < 1e-5


def shared(name):
    return (SHARED_DIR / f"{name}.wgsl").read_text()


def test_shared_functions(device):
    # Each case: (a, mode, alignment) -> the 16 floats of the matrix, column-major.
    def cols(*c):
        return [x for col in c for x in col]

    ident = cols((1, 0, 0, 0), (0, 1, 0, 0), (0, 0, 1, 0), (0, 0, 0, 1))
    aspect_cases = [
        ((2.0, 1, 0), cols((0.5, 0, 0, 0), (0, 1, 0, 0), (0, 0, 1, 0), (0, 0, 0, 1))),
        ((2.0, 1, 1), cols((0.5, 0, 0, 0), (0, 1, 0, 0), (0, 0, 1, 0), (-0.5, 0, 0, 1))),
        ((2.0, 1, 2), cols((0.5, 0, 0, 0), (0, 1, 0, 0), (0, 0, 1, 0), (0.5, 0, 0, 1))),
        ((2.0, 2, 0), cols((1, 0, 0, 0), (0, 2, 0, 0), (0, 0, 1, 0), (0, 0, 0, 1))),
        ((0.5, 1, 1), cols((1, 0, 0, 0), (0, 0.5, 0, 0), (0, 0, 1, 0), (0, -0.5, 0, 1))),
        ((0.5, 2, 2), cols((2, 0, 0, 0), (0, 1, 0, 0), (0, 0, 1, 0), (-1, 0, 0, 1))),
        ((2.0, 7, 1), ident),
        ((float("nan"), 1, 1), ident),
    ]
    aspect_cases += [((2.0, 0, g), ident) for g in range(3)]
    aspect_cases += [((1.0, m, g), ident) for m in range(3) for g in range(3)]
    texel_cases = [((10, 4), (2, 2)), ((3, 4), (3, 0)), ((0, 1), (0, 0)), ((8191, 8192), (8191, 0))]

    source = "\n".join(shared(n) for n in ["scale", "translate", "get_aspect_ratio_mat", "flat_texel_coord"])
    source += f"""
struct Case {{ a: f32, mode: u32, align: u32, pad: u32 }}
@group(0) @binding(0) var<storage, read> cases: array<Case>;
@group(0) @binding(1) var<storage, read_write> out: array<mat4x4<f32>>;
@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) id: vec3<u32>) {{
    let n = arrayLength(&cases);
    if (id.x >= n) {{ return; }}
    let c = cases[id.x];
    if (id.x < {len(aspect_cases)}u) {{
        out[id.x] = get_aspect_ratio_mat(c.a, c.mode, c.align);
    }} else if (id.x < n - 2u) {{
        let xy = flat_texel_coord(c.mode, c.align);
        out[id.x] = mat4x4<f32>(vec4<f32>(vec2<f32>(xy), 0.0, 0.0), vec4<f32>(), vec4<f32>(), vec4<f32>());
    }} else if (id.x == n - 2u) {{
        out[id.x] = scale(2.0, 3.0, 4.0);
    }} else {{
        out[id.x] = translate(5.0, 6.0, 7.0);
    }}
}}
"""
    rows = [(a, m, g) for (a, m, g), _ in aspect_cases] + [(0.0, i, w) for (i, w), _ in texel_cases]
    rows += [(0.0, 0, 0), (0.0, 0, 0)]
    dt = np.dtype([("a", np.float32), ("mode", np.uint32), ("align", np.uint32), ("pad", np.uint32)])
    inputs = np.array([(a, m, g, 0) for a, m, g in rows], dtype=dt)
    got = run_compute(device, source, inputs, len(rows) * 16, np.float32).reshape(len(rows), 16)

    for i, (args, want) in enumerate(aspect_cases):
        np.testing.assert_array_equal(got[i], np.array(want, dtype=np.float32), err_msg=str(args))
    for j, (args, want) in enumerate(texel_cases):
        np.testing.assert_array_equal(got[len(aspect_cases) + j][:2], np.array(want, dtype=np.float32),
                                      err_msg=str(args))
    np.testing.assert_array_equal(got[-2], cols((2, 0, 0, 0), (0, 3, 0, 0), (0, 0, 4, 0), (0, 0, 0, 1)))
    np.testing.assert_array_equal(got[-1], cols((1, 0, 0, 0), (0, 1, 0, 0), (0, 0, 1, 0), (5, 6, 7, 1)))


def test_axis_image_length_is_an_axis_extent_to_the_bit_and_a_length_under_a_turn(device):
    # With one side 0 the length is the other side's magnitude exactly (a
    # size under a map that neither turns nor shears keeps its value), near
    # the ends of f32 too; otherwise it is the vector's length, no square
    # overflowing.
    sides = [1.0, 0.1, 3.0e38, 1.5e-37, 123.456, 2.0 ** -20]
    pairs = [(s, 0.0) for s in sides] + [(0.0, -s) for s in sides] + [(-0.0, s) for s in sides]
    turned = [(3.0, 4.0), (-5e-20, 1.2e-20), (2e38, 2e38), (1e-30, 7e-31), (0.7071068, -0.7071068)]
    source = shared("axis_image_length") + """
@group(0) @binding(0) var<storage, read> v: array<vec2<f32>>;
@group(0) @binding(1) var<storage, read_write> out: array<f32>;
@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) id: vec3<u32>) {
    if (id.x >= arrayLength(&v)) { return; }
    out[id.x] = axis_image_length(v[id.x]);
}
"""
    inputs = np.array(pairs + turned, dtype=np.float32)
    got = run_compute(device, source, inputs, len(inputs), np.float32)
    for (x, y), g in zip(pairs, got):
        assert g == np.float32(abs(x) + abs(y)), (x, y)
    for (x, y), g in zip(turned, got[len(pairs):]):
        want = np.hypot(np.float64(np.float32(x)), np.float64(np.float32(y)))
        assert g == pytest.approx(want, rel=1e-6), (x, y)
