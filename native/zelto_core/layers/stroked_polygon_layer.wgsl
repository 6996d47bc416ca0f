// Polygon outlines: one instanced four-vertex strip per ring edge.  Each end
// of the quad is the miter corner shared with the neighbouring edge, limited
// to MITER_LIMIT half widths, so the quads of a ring meet without gaps.

{{scale}}

{{translate}}

{{get_aspect_ratio_mat}}

{{flat_texel_coord}}

struct StrokedPolygonUniforms {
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
    ring_start: u32,
    ring_end: u32,
    local_idx: u32,
    poly_index: u32,
}

struct VSOut {
    @builtin(position) position: vec4<f32>,
    @location(0) @interpolate(flat) poly_index: u32,
}

struct FSOut {
    @location(0) color: vec4<f32>,
}

@group(0) @binding(0) var<uniform> u: StrokedPolygonUniforms;
@group(0) @binding(1) var points: texture_2d<{{points_dtype}}>;
@group(0) @binding(2) var<storage, read> segments: array<SegmentEntry>;

{{stroke_color_module}}

{{stroke_width_module}}

{{stroke_opacity_module}}

{{filtering_module}}

{{selection_module}}

const QUAD = array<vec2<f32>, 4>(
    vec2<f32>(-1.0, -1.0),
    vec2<f32>(1.0, -1.0),
    vec2<f32>(-1.0, 1.0),
    vec2<f32>(1.0, 1.0),
);

const MITER_LIMIT: f32 = 4.0;
const UNITS_DATA: u32 = 1u;
const UNITS_NORMALIZED: u32 = 2u;

fn load_point(idx: u32) -> vec2<f32> {
    let w = textureDimensions(points).x;
    let x = f32(textureLoad(points, flat_texel_coord(2u * idx, w), 0).r);
    let y = f32(textureLoad(points, flat_texel_coord(2u * idx + 1u, w), 0).r);
    return vec2<f32>(x, y);
}

fn norm_to_ndc() -> mat4x4<f32> {
    return translate(-1.0, -1.0, 0.0) * scale(2.0, 2.0, 1.0);
}

fn data_transform() -> mat4x4<f32> {
    let ndc_to_norm = translate(0.5, 0.5, 0.0) * scale(0.5, 0.5, 1.0);
    let aspect = u.layer_size.x / u.layer_size.y;
    let mvp = get_aspect_ratio_mat(aspect, u.aspect_ratio_mode, u.aspect_ratio_alignment_mode) * u.camera_view;
    return ndc_to_norm * mvp * norm_to_ndc();
}

// A model point to pixels in the layer rectangle, (0, 0) at its bottom left.
fn project_to_px(p: vec2<f32>) -> vec2<f32> {
    let orig = u.model_matrix * vec4<f32>(p, 0.0, 1.0);
    var n = vec2<f32>(orig.x / u.layer_size.x, orig.y / u.layer_size.y);
    if (u.data_unit_mode_x == UNITS_NORMALIZED) {
        n.x = orig.x;
    }
    if (u.data_unit_mode_y == UNITS_NORMALIZED) {
        n.y = orig.y;
    }
    let ndc_px = (norm_to_ndc() * vec4<f32>(n, 0.0, 1.0)).xy;
    var ndc = ndc_px;
    let x_is_data = u.data_unit_mode_x == UNITS_DATA;
    let y_is_data = u.data_unit_mode_y == UNITS_DATA;
    if (x_is_data || y_is_data) {
        let pos = data_transform() * orig;
        ndc = (norm_to_ndc() * vec4<f32>(pos.xy, 0.0, 1.0)).xy;
        if (!x_is_data) {
            ndc.x = ndc_px.x;
        }
        if (!y_is_data) {
            ndc.y = ndc_px.y;
        }
    }
    return (ndc + vec2<f32>(1.0, 1.0)) * 0.5 * u.layer_size;
}

// The corner at `curr` on one side of the stroke between the edges
// prev -> curr and curr -> next.
fn miter_corner_px(prev: vec2<f32>, curr: vec2<f32>, next: vec2<f32>, side: f32, half: f32) -> vec2<f32> {
    let a = curr - prev;
    let la = length(a);
    let b = next - curr;
    let lb = length(b);
    if (la < 0.5 && lb < 0.5) {
        return curr;
    }
    if (la < 0.5) {
        let d = b / lb;
        return curr + side * vec2<f32>(-d.y, d.x) * half;
    }
    if (lb < 0.5) {
        let d = a / la;
        return curr + side * vec2<f32>(-d.y, d.x) * half;
    }
    let perp_a = vec2<f32>(-a.y, a.x) / la;
    let perp_b = vec2<f32>(-b.y, b.x) / lb;
    let m = perp_a + perp_b;
    let lm = length(m);
    if (lm < 1e-6) {
        return curr + side * perp_b * half;
    }
    let dir = m / lm;
    let sin_half = dot(dir, perp_b);
    let s = min(1.0 / max(sin_half, 1.0 / MITER_LIMIT), MITER_LIMIT);
    return curr + side * dir * half * s;
}

@vertex
fn vs_main(@builtin(instance_index) e: u32, @builtin(vertex_index) v: u32) -> VSOut {
    let seg = segments[e];
    let ring_size = seg.ring_end - seg.ring_start + 1u;
    let li = seg.local_idx;
    let prev = project_to_px(load_point(seg.ring_start + (li + ring_size - 1u) % ring_size));
    let src = project_to_px(load_point(seg.ring_start + li));
    let dst = project_to_px(load_point(seg.ring_start + (li + 1u) % ring_size));
    let next = project_to_px(load_point(seg.ring_start + (li + 2u) % ring_size));

    let selected = is_selected_in(seg.poly_index);
    var w = get_stroke_width(seg.poly_index);
    if (!selected && u.enable_background_stroke_width == 1u) {
        w = u.background_stroke_width;
    }
    var width_px = w;
    if (u.stroke_width_unit_mode == UNITS_DATA) {
        let width_orig = u.model_matrix * vec4<f32>(w, w, 0.0, 0.0);
        let width_norm = data_transform() * width_orig;
        width_px = abs(width_norm.y) * u.layer_size.y;
    } else if (u.stroke_width_unit_mode == UNITS_NORMALIZED) {
        width_px = w * u.layer_size.y;
    }
    let half = width_px * 0.5;

    let corner = QUAD[v % 4u];
    let side = corner.y;
    var px: vec2<f32>;
    if (corner.x < 0.0) {
        px = miter_corner_px(prev, src, dst, side, half);
    } else {
        px = miter_corner_px(src, dst, next, side, half);
    }

    var out: VSOut;
    out.position = vec4<f32>(px / u.layer_size * 2.0 - vec2<f32>(1.0, 1.0), 0.0, 1.0);
    out.poly_index = seg.poly_index;
    return out;
}

@fragment
fn fs_main(vin: VSOut) -> FSOut {
    let k = vin.poly_index;
    if (!is_filtered_in(k)) {
        discard;
    }
    let selected = is_selected_in(k);
    var color = get_stroke_color(k);
    if (!selected && u.enable_background_stroke_color == 1u) {
        color = u.background_stroke_color.rgb;
    }
    var opacity = get_stroke_opacity(k);
    if (!selected && u.enable_background_stroke_opacity == 1u) {
        opacity = u.background_stroke_opacity;
    }
    var out: FSOut;
    out.color = vec4<f32>(color, opacity);
    return out;
}
