// Curve outlines: one instanced 38-vertex triangle strip per polyline
// segment.  Each half of the strip builds the segment's end at one of its two
// points with a round join to the neighbouring segment, or a round cap at a
// polyline end.  The whole curve is element 0 of every encoding.

{{scale}}

{{translate}}

{{get_aspect_ratio_mat}}

{{flat_texel_coord}}

struct StrokedCurveLayerUniforms {
    layer_size: vec2<f32>,
    camera_view: mat4x4<f32>,
    data_unit_mode_x: u32,
    data_unit_mode_y: u32,
    stroke_width: f32,
    stroke_width_unit_mode: u32,
    aspect_ratio_mode: u32,
    aspect_ratio_alignment_mode: u32,
    model_matrix: mat4x4<f32>,
    stroke_color_mode: u32,
    stroke_color: vec4<f32>,
    stroke_color_reverse: u32,
    stroke_color_domain: vec2<f32>,
    stroke_opacity: f32,
    background_stroke_color: vec4<f32>,
    background_stroke_opacity: f32,
    background_stroke_width: f32,
    enable_background_stroke_color: u32,
    enable_background_stroke_opacity: u32,
    enable_background_stroke_width: u32,
}

struct SegmentEntry {
    poly_start: u32,
    poly_end: u32,
    local_b: u32,
}

struct VSOut {
    @builtin(position) position: vec4<f32>,
}

struct FSOut {
    @location(0) color: vec4<f32>,
}

@group(0) @binding(0) var<uniform> u: StrokedCurveLayerUniforms;
@group(0) @binding(1) var<storage, read> points: array<vec2<f32>>;
@group(0) @binding(2) var<storage, read> segments: array<SegmentEntry>;

{{stroke_color_module}}

{{stroke_width_module}}

{{stroke_opacity_module}}

{{filtering_module}}

{{selection_module}}

const JOIN_RESOLUTION: u32 = 8u;
const MAX_RES_F: f32 = 16.0;
const VERTS_PER_HALF_F: f32 = 19.0;
const VERTS_PER_INSTANCE_F: f32 = 38.0;
const PI: f32 = 3.141592653589793;
const UNITS_DATA: u32 = 1u;
const UNITS_NORMALIZED: u32 = 2u;

fn norm_to_ndc() -> mat4x4<f32> {
    return translate(-1.0, -1.0, 0.0) * scale(2.0, 2.0, 1.0);
}

fn data_transform() -> mat4x4<f32> {
    let ndc_to_norm = translate(0.5, 0.5, 0.0) * scale(0.5, 0.5, 1.0);
    let aspect = u.layer_size.x / u.layer_size.y;
    let mvp = get_aspect_ratio_mat(aspect, u.aspect_ratio_mode, u.aspect_ratio_alignment_mode) * u.camera_view;
    return ndc_to_norm * mvp * norm_to_ndc();
}

// A model point to NDC: pixel and normalized axes directly, data axes through
// the camera and the aspect-ratio fit.
fn project_point(q: vec2<f32>) -> vec2<f32> {
    let p = u.model_matrix * vec4<f32>(q, 0.0, 1.0);
    var n = vec2<f32>(p.x / u.layer_size.x, p.y / u.layer_size.y);
    if (u.data_unit_mode_x == UNITS_NORMALIZED) {
        n.x = p.x;
    }
    if (u.data_unit_mode_y == UNITS_NORMALIZED) {
        n.y = p.y;
    }
    let ndc_px = (norm_to_ndc() * vec4<f32>(n, 0.0, 1.0)).xy;
    let x_is_data = u.data_unit_mode_x == UNITS_DATA;
    let y_is_data = u.data_unit_mode_y == UNITS_DATA;
    if (!x_is_data && !y_is_data) {
        return ndc_px;
    }
    let pos = data_transform() * p;
    var ndc = (norm_to_ndc() * vec4<f32>(pos.xy, 0.0, 1.0)).xy;
    if (!x_is_data) {
        ndc.x = ndc_px.x;
    }
    if (!y_is_data) {
        ndc.y = ndc_px.y;
    }
    return ndc;
}

fn ndc_to_px(v: vec2<f32>) -> vec2<f32> {
    return (v + vec2<f32>(1.0, 1.0)) * 0.5 * u.layer_size;
}

fn px_to_ndc(v: vec2<f32>) -> vec2<f32> {
    return v / u.layer_size * 2.0 - vec2<f32>(1.0, 1.0);
}

fn point_px(idx: i32, first: i32, last: i32) -> vec2<f32> {
    let i = u32(clamp(idx, first, last));
    return ndc_to_px(project_point(points[i]));
}

@vertex
fn vs_main(@builtin(instance_index) instance: u32, @builtin(vertex_index) vertex: u32) -> VSOut {
    let seg = segments[instance];
    let first = i32(seg.poly_start);
    let last = i32(seg.poly_end);
    let ia = first + i32(seg.local_b) - 1;
    var a_out = ia < first;
    var d_out = ia + 3 > last;
    var pa = point_px(ia, first, last);
    var pb = point_px(ia + 1, first, last);
    var pc = point_px(ia + 2, first, last);
    var pd = point_px(ia + 3, first, last);

    let selected = is_selected_in(0u);
    var w = get_stroke_width(0u);
    if (!selected && u.enable_background_stroke_width == 1u) {
        w = u.background_stroke_width;
    }
    var width_px = w;
    if (u.stroke_width_unit_mode == UNITS_DATA) {
        let d = data_transform() * (u.model_matrix * vec4<f32>(w, w, 0.0, 0.0));
        width_px = abs(d.y) * u.layer_size.y;
    } else if (u.stroke_width_unit_mode == UNITS_NORMALIZED) {
        width_px = w * u.layer_size.y;
    }
    let half_width = width_px * 0.5;

    let idx = f32(vertex);
    let mirrored = idx >= VERTS_PER_HALF_F;
    var mirror_sign = 1.0;
    if (mirrored) {
        let tb = pb;
        pb = pc;
        pc = tb;
        let ta = pa;
        pa = pd;
        pd = ta;
        let to = a_out;
        a_out = d_out;
        d_out = to;
        mirror_sign = -1.0;
    }

    let is_cap = a_out;
    if (a_out) {
        pa = pc;
    }
    if (d_out) {
        pd = 2.0 * pc - pb;
    }

    var t_bc = pc - pb;
    let l_bc = length(t_bc);
    if (l_bc > 1e-6) {
        t_bc = t_bc / l_bc;
    }
    let n_bc = vec2<f32>(-t_bc.y, t_bc.x);
    var t_ab = pb - pa;
    let l_ab = length(t_ab);
    if (l_ab > 1e-6) {
        t_ab = t_ab / l_ab;
    }
    let n_ab = vec2<f32>(-t_ab.y, t_ab.x);
    let cos_b = clamp(dot(t_ab, t_bc), -1.0, 1.0);

    var dir_b = -dot(t_bc, n_ab);
    let collinear = abs(dir_b) < 1e-4;
    let hairpin = collinear && cos_b < 0.0;
    if (collinear) {
        dir_b = -mirror_sign;
    } else {
        dir_b = sign(dir_b);
    }
    var miter = 0.5 * (n_ab + n_bc) * dir_b;
    if (hairpin) {
        miter = -t_bc;
    }

    var i = idx;
    if (mirrored) {
        i = VERTS_PER_INSTANCE_F - idx;
    }
    if (dir_b < 0.0) {
        i = i - 1.0;
    }
    if (mirrored) {
        i = i - 1.0;
    }
    i = max(0.0, i);

    var x_basis = t_bc;
    var y_basis = n_bc * dir_b;
    var xy = vec2<f32>(0.0, 0.0);

    if (i == MAX_RES_F + 1.0) {
        var m = 0.0;
        if (cos_b > -0.9999) {
            m = (t_ab.x * t_bc.y - t_ab.y * t_bc.x) / (1.0 + cos_b);
        }
        var limit = 1e9;
        if (half_width >= 1e-6) {
            limit = min(l_bc, l_ab) / max(half_width, 1e-6);
        }
        xy = vec2<f32>(min(abs(m), limit), -1.0);
    } else {
        let miter_len = length(miter);
        if (miter_len > 1e-6) {
            y_basis = miter / miter_len;
            x_basis = dir_b * vec2<f32>(y_basis.y, -y_basis.x);
        }
        if (i - 2.0 * floor(i / 2.0) == 0.0) {
            let t = clamp(i, 0.0, MAX_RES_F) / MAX_RES_F;
            var cap_scale = 1.0;
            if (is_cap) {
                cap_scale = 2.0;
            }
            let theta = -0.5 * (acos(cos_b) * t - PI) * cap_scale;
            xy = vec2<f32>(cos(theta), sin(theta));
        }
    }

    let pos = pb + half_width * (x_basis * xy.x + y_basis * xy.y);
    var out: VSOut;
    out.position = vec4<f32>(px_to_ndc(pos), 0.0, 1.0);
    return out;
}

@fragment
fn fs_main() -> FSOut {
    if (!is_filtered_in(0u)) {
        discard;
    }
    let selected = is_selected_in(0u);
    var color = get_stroke_color(0u);
    if (!selected && u.enable_background_stroke_color == 1u) {
        color = u.background_stroke_color.rgb;
    }
    var opacity = get_stroke_opacity(0u);
    if (!selected && u.enable_background_stroke_opacity == 1u) {
        opacity = u.background_stroke_opacity;
    }
    var out: FSOut;
    out.color = vec4<f32>(color, opacity);
    return out;
}
