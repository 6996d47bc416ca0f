// Curve outlines: one instanced 38-vertex triangle strip per polyline
// segment.  Each half of the strip builds the segment's end at one of its two
// points with a round join to the neighbouring segment, or a round cap at a
// polyline end.  The whole curve is element 0 of every encoding.

{{scale}}

{{translate}}

{{get_aspect_ratio_mat}}

{{flat_texel_coord}}

{{axis_image_length}}

{{stroked_layer_common}}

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

fn point_px(idx: i32, first: i32, last: i32) -> vec2<f32> {
    let i = u32(clamp(idx, first, last));
    return project_to_px(points[i]);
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

    let half_width = stroke_width_px(0u) * 0.5;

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
    out.position = in_draw_area(vec4<f32>(px_to_ndc(pos), 0.0, 1.0));
    return out;
}

@fragment
fn fs_main() -> FSOut {
    if (!is_filtered_in(0u)) {
        discard;
    }
    var out: FSOut;
    out.color = stroke_color(0u);
    return out;
}

{{draw_area}}
