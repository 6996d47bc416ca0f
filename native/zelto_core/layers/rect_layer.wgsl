// Axis-aligned rectangles: one instanced four-vertex strip per element, the
// rectangle between its two corners enlarged by half the stroke width on
// every side.  The fragment stage paints the outer band of the stroke width
// with the stroke attributes and the rest with the fill attributes.  Corners
// and per-element attributes are read from data textures by instance index.

{{scale}}

{{translate}}

{{get_aspect_ratio_mat}}

{{flat_texel_coord}}

{{axis_image_length}}

struct RectLayerUniforms {
    layer_size: vec2<f32>,
    camera_view: mat4x4<f32>,
    data_unit_mode_x: u32,
    data_unit_mode_y: u32,
    stroke_width: f32,
    stroke_width_unit_mode: u32,
    aspect_ratio_mode: u32,
    aspect_ratio_alignment_mode: u32,
    model_matrix: mat4x4<f32>,
    fill_color_mode: u32,
    fill_color: vec4<f32>,
    fill_color_reverse: u32,
    fill_color_domain: vec2<f32>,
    fill_opacity: f32,
    stroke_color_mode: u32,
    stroke_color: vec4<f32>,
    stroke_color_reverse: u32,
    stroke_color_domain: vec2<f32>,
    stroke_opacity: f32,
    background_fill_color: vec4<f32>,
    background_stroke_color: vec4<f32>,
    background_fill_opacity: f32,
    background_stroke_opacity: f32,
    background_stroke_width: f32,
    enable_background_fill_color: u32,
    enable_background_stroke_color: u32,
    enable_background_fill_opacity: u32,
    enable_background_stroke_opacity: u32,
    enable_background_stroke_width: u32,
}

struct VSOut {
    @builtin(position) position: vec4<f32>,
    @location(0) quad_pos: vec2<f32>,
    @location(1) @interpolate(flat) instance_index: u32,
    @location(2) rect_size_px: vec2<f32>,
    @location(3) stroke_width_px: f32,
}

struct FSOut {
    @location(0) color: vec4<f32>,
}

// A read-only storage buffer, not a uniform buffer: the software driver
// recompiles (and never frees) a shader whose branches test uniform-buffer
// values at every draw (see uniform_block in layer_draw.hpp).
@group(0) @binding(0) var<storage, read> u: RectLayerUniforms;
@group(0) @binding(1) var position_x0_coords: texture_2d<{{position_x0_coords_dtype}}>;
@group(0) @binding(2) var position_y0_coords: texture_2d<{{position_y0_coords_dtype}}>;
@group(0) @binding(3) var position_x1_coords: texture_2d<{{position_x1_coords_dtype}}>;
@group(0) @binding(4) var position_y1_coords: texture_2d<{{position_y1_coords_dtype}}>;

{{fill_color_module}}

{{stroke_color_module}}

{{stroke_width_module}}

{{fill_opacity_module}}

{{stroke_opacity_module}}

{{filtering_module}}

{{selection_module}}

const QUAD = array<vec2<f32>, 4>(
    vec2<f32>(-1.0, -1.0),
    vec2<f32>(1.0, -1.0),
    vec2<f32>(-1.0, 1.0),
    vec2<f32>(1.0, 1.0),
);

// Unit codes shared with the uniform block.
const UNITS_DATA: u32 = 1u;
const UNITS_NORMALIZED: u32 = 2u;

struct Quad {
    position: vec2<f32>,
    size_px: vec2<f32>,
}

// The corner of the quad of the rectangle p..q (normalized layer space),
// enlarged outward by half the stroke width, in NDC; and the rectangle's
// size in pixels.
fn rect_quad(p: vec2<f32>, q: vec2<f32>, corner: vec2<f32>, stroke_px: f32, layer_size: vec2<f32>) -> Quad {
    let norm_to_ndc = translate(-1.0, -1.0, 0.0) * scale(2.0, 2.0, 1.0);
    let c = (p + q) / 2.0;
    let hw = (q.x - p.x) / 2.0;
    let hh = (q.y - p.y) / 2.0;
    let ew = hw + sign(hw) * stroke_px / (2.0 * layer_size.x);
    let eh = hh + sign(hh) * stroke_px / (2.0 * layer_size.y);
    var out: Quad;
    out.position = (norm_to_ndc * vec4<f32>(c.x + ew * corner.x, c.y + eh * corner.y, 0.0, 1.0)).xy;
    out.size_px = vec2<f32>(abs(q.x - p.x) * layer_size.x, abs(q.y - p.y) * layer_size.y);
    return out;
}

@vertex
fn vs_main(@builtin(instance_index) i: u32, @builtin(vertex_index) v: u32) -> VSOut {
    let x0 = f32(textureLoad(position_x0_coords, flat_texel_coord(i, textureDimensions(position_x0_coords).x), 0).r);
    let y0 = f32(textureLoad(position_y0_coords, flat_texel_coord(i, textureDimensions(position_y0_coords).x), 0).r);
    let x1 = f32(textureLoad(position_x1_coords, flat_texel_coord(i, textureDimensions(position_x1_coords).x), 0).r);
    let y1 = f32(textureLoad(position_y1_coords, flat_texel_coord(i, textureDimensions(position_y1_coords).x), 0).r);
    let s = u.model_matrix * vec4<f32>(x0, y0, 0.0, 1.0);
    let t = u.model_matrix * vec4<f32>(x1, y1, 0.0, 1.0);

    let selected = is_selected_in(i);
    var w = get_stroke_width(i);
    if (!selected && u.enable_background_stroke_width == 1u) {
        w = u.background_stroke_width;
    }

    let corner = QUAD[v & 3u];

    let layer_size = u.layer_size;
    let aspect_mat = get_aspect_ratio_mat(layer_size.x / layer_size.y, u.aspect_ratio_mode,
                                          u.aspect_ratio_alignment_mode);
    let norm_to_ndc = translate(-1.0, -1.0, 0.0) * scale(2.0, 2.0, 1.0);
    let ndc_to_norm = translate(0.5, 0.5, 0.0) * scale(0.5, 0.5, 1.0);
    let model_view_projection = aspect_mat * u.camera_view;
    let transform_mat = ndc_to_norm * model_view_projection * norm_to_ndc;

    var stroke_px = w;
    if (u.stroke_width_unit_mode == UNITS_DATA) {
        // The length on the screen of the data's y axis, whatever the turn.
        let d = transform_mat * (u.model_matrix * vec4<f32>(0.0, w, 0.0, 0.0));
        stroke_px = axis_image_length(vec2<f32>(d.x * layer_size.x, d.y * layer_size.y));
    } else if (u.stroke_width_unit_mode == UNITS_NORMALIZED) {
        stroke_px = w * layer_size.y;
    }

    let x_is_data = u.data_unit_mode_x == UNITS_DATA;
    let y_is_data = u.data_unit_mode_y == UNITS_DATA;

    var quad: Quad;
    var pixel_quad: Quad;
    if (!x_is_data || !y_is_data) {
        var p = vec2<f32>(s.x / layer_size.x, s.y / layer_size.y);
        var q = vec2<f32>(t.x / layer_size.x, t.y / layer_size.y);
        if (u.data_unit_mode_x == UNITS_NORMALIZED) {
            p.x = s.x;
            q.x = t.x;
        }
        if (u.data_unit_mode_y == UNITS_NORMALIZED) {
            p.y = s.y;
            q.y = t.y;
        }
        pixel_quad = rect_quad(p, q, corner, stroke_px, layer_size);
        quad = pixel_quad;
    }
    if (x_is_data || y_is_data) {
        let p = (transform_mat * s).xy;
        let q = (transform_mat * t).xy;
        quad = rect_quad(p, q, corner, stroke_px, layer_size);
        if (!x_is_data) {
            quad.position.x = pixel_quad.position.x;
            quad.size_px.x = pixel_quad.size_px.x;
        }
        if (!y_is_data) {
            quad.position.y = pixel_quad.position.y;
            quad.size_px.y = pixel_quad.size_px.y;
        }
    }

    var out: VSOut;
    out.position = in_draw_area(vec4<f32>(quad.position, 0.0, 1.0));
    // A rectangle whose corner or stroke width is not finite is not drawn: its
    // quad collapses beyond the depth range, where it is clipped.
    if (not_finite(x0) || not_finite(y0) || not_finite(x1) || not_finite(y1) || not_finite(w)) {
        out.position = vec4<f32>(0.0, 0.0, 2.0, 1.0);
    }
    out.quad_pos = (corner + 1.0) * 0.5;
    out.instance_index = i;
    out.rect_size_px = quad.size_px;
    out.stroke_width_px = stroke_px;
    return out;
}

// Whether a pixel centre at t (0..1 across the quad, counted from the quad
// edge that comes first in the framebuffer) lies in the border band of
// stroke_px pixels on a quad of span_px pixels.  The band is half-open like
// the rasteriser's own coverage rule (first edge in, last edge out), so a
// pixel centre that falls exactly on the band's inner edge counts once on
// each side and strokes come out equally thick on both sides.
fn in_border_band(t: f32, span_px: f32, stroke_px: f32) -> bool {
    let tie = 1.0 / 256.0;
    return t * span_px < stroke_px - tie || (1.0 - t) * span_px < stroke_px + tie;
}

@fragment
fn fs_main(vin: VSOut) -> FSOut {
    // The quad is axis-aligned on screen: quad_pos.x follows the framebuffer's
    // x and quad_pos.y its y, in one direction or the other.
    let grows_x = dpdx(vin.quad_pos.x) >= 0.0;
    let grows_y = dpdy(vin.quad_pos.y) >= 0.0;

    let i = vin.instance_index;
    if (!is_filtered_in(i)) {
        discard;
    }

    // Without a stroke every fragment is interior.
    let stroke_px = vin.stroke_width_px;
    var interior = true;
    if (stroke_px > 0.0) {
        let tx = select(1.0 - vin.quad_pos.x, vin.quad_pos.x, grows_x);
        let ty = select(1.0 - vin.quad_pos.y, vin.quad_pos.y, grows_y);
        interior = !in_border_band(tx, vin.rect_size_px.x + stroke_px, stroke_px)
            && !in_border_band(ty, vin.rect_size_px.y + stroke_px, stroke_px);
    }
    let selected = is_selected_in(i);

    var fill_alpha = get_fill_opacity(i);
    if (!selected && u.enable_background_fill_opacity == 1u) {
        fill_alpha = u.background_fill_opacity;
    }
    var stroke_alpha = get_stroke_opacity(i);
    if (!selected && u.enable_background_stroke_opacity == 1u) {
        stroke_alpha = u.background_stroke_opacity;
    }
    // Nor is one whose opacity is not a number (the stroke opacity counts
    // where there is a stroke).
    if (not_a_number(stroke_px) || not_a_number(fill_alpha) || (stroke_px > 0.0 && not_a_number(stroke_alpha))) {
        discard;
    }

    var color: vec3<f32>;
    var alpha: f32;
    if (interior) {
        color = get_fill_color(i);
        if (!selected && u.enable_background_fill_color == 1u) {
            color = u.background_fill_color.rgb;
        }
        alpha = fill_alpha;
    } else {
        color = get_stroke_color(i);
        if (!selected && u.enable_background_stroke_color == 1u) {
            color = u.background_stroke_color.rgb;
        }
        alpha = stroke_alpha;
    }

    var out: FSOut;
    out.color = vec4<f32>(color, alpha);
    return out;
}

{{draw_area}}
