// Segmentation label masks drawn as one quad.  Every channel is a strided
// slice of the one label texture; the per-channel getters, predicates and
// their dispatchers are generated for the layer's encodings and spliced in
// below.  A pixel takes, per channel, either the outline colour (when a probe
// at the stroke width lands on another label) or the fill colour; channels
// are mixed over each other starting from black.

struct Channel {
    fill_color_mode: u32,
    fill_color_static: vec4<f32>,
    fill_color_reverse: u32,
    fill_color_domain: vec2<f32>,
    stroke_color_mode: u32,
    stroke_color_static: vec4<f32>,
    stroke_color_reverse: u32,
    stroke_color_domain: vec2<f32>,
    fill_opacity: f32,
    stroke_opacity: f32,
    stroke_width: f32,
    filled: u32,
    stroked: u32,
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
};

struct Uniforms {
    layer_size: vec2<f32>,
    camera_view: mat4x4<f32>,
    data_unit_mode_x: u32,
    data_unit_mode_y: u32,
    aspect_ratio_mode: u32,
    aspect_ratio_alignment_mode: u32,
    img_size: vec2<f32>,
    pixel_offset: vec2<f32>,
    model_matrix: mat4x4<f32>,
    opacity: f32,
    stroke_width_unit_mode: u32,
    x_stride: u32,
    y_stride: u32,
    c_stride: u32,
    num_channels: u32,
    channels: array<Channel>,
};

@group(0) @binding(0) var<storage, read> u: Uniforms;
@group(0) @binding(1) var mask_data: texture_2d<{{mask_data_dtype}}>;

{{scale}}

{{translate}}

{{get_aspect_ratio_mat}}

{{flat_texel_coord}}

{{bitmask_sample}}

{{bitmask_is_edge}}

{{bitmask_stroke_width_texels}}

{{colormap_functions}}

{{channel_functions}}

{{channel_dispatchers}}

struct VSOut {
    @builtin(position) position: vec4<f32>,
    @location(0) tex_coord: vec2<f32>,
};

// The corners of the unit square in strip order, and their texture
// coordinates: v = 0 along the upper edge, where mask row 0 is drawn.
const QUAD_CORNERS = array<vec2<f32>, 4>(
    vec2<f32>(0.0, 0.0),
    vec2<f32>(1.0, 0.0),
    vec2<f32>(0.0, 1.0),
    vec2<f32>(1.0, 1.0),
);
const QUAD_TEX_COORDS = array<vec2<f32>, 4>(
    vec2<f32>(0.0, 1.0),
    vec2<f32>(1.0, 1.0),
    vec2<f32>(0.0, 0.0),
    vec2<f32>(1.0, 0.0),
);

const UNITS_DATA: u32 = 1u;
const UNITS_NORMALIZED: u32 = 2u;

@vertex
fn vs_main(@builtin(vertex_index) vertex_index: u32) -> VSOut {
    var corners = QUAD_CORNERS;
    var tex_coords = QUAD_TEX_COORDS;
    let q = corners[vertex_index];

    let p = u.model_matrix * vec4<f32>(
        q.x * u.img_size.x + u.pixel_offset.x,
        q.y * u.img_size.y + u.pixel_offset.y,
        0.0,
        1.0,
    );

    let layer_aspect_ratio = u.layer_size.x / u.layer_size.y;
    let aspect = get_aspect_ratio_mat(layer_aspect_ratio, u.aspect_ratio_mode, u.aspect_ratio_alignment_mode);
    let to_ndc = translate(-1.0, -1.0, 0.0) * scale(2.0, 2.0, 1.0);
    let to_norm = translate(0.5, 0.5, 0.0) * scale(0.5, 0.5, 1.0);

    var out: VSOut;
    out.tex_coord = tex_coords[vertex_index];

    // Pixel and normalized axes: positions relative to the layer's area.
    var pos_px = vec4<f32>(0.0, 0.0, 0.0, 1.0);
    let x_is_data = u.data_unit_mode_x == UNITS_DATA;
    let y_is_data = u.data_unit_mode_y == UNITS_DATA;
    if (!x_is_data || !y_is_data) {
        var x = p.x / u.layer_size.x;
        var y = p.y / u.layer_size.y;
        if (u.data_unit_mode_x == UNITS_NORMALIZED) {
            x = p.x;
        }
        if (u.data_unit_mode_y == UNITS_NORMALIZED) {
            y = p.y;
        }
        pos_px = to_ndc * vec4<f32>(x, y, 0.0, 1.0);
        if (!x_is_data && !y_is_data) {
            out.position = pos_px;
            return out;
        }
    }

    // Data axes go through the camera and the aspect-ratio fit.
    let n = (to_norm * aspect * u.camera_view * to_ndc) * p;
    var pos = to_ndc * vec4<f32>(n.x, n.y, 0.0, 1.0);
    if (!x_is_data) {
        pos.x = pos_px.x;
    }
    if (!y_is_data) {
        pos.y = pos_px.y;
    }
    out.position = pos;
    return out;
}

@fragment
fn fs_main(in: VSOut) -> @location(0) vec4<f32> {
    let px_f = in.tex_coord * u.img_size;
    let px = vec2<u32>(min(floor(px_f), u.img_size - vec2<f32>(1.0, 1.0)));
    let img_w = u32(u.img_size.x);
    let img_h = u32(u.img_size.y);

    var out_rgb = vec3<f32>(0.0, 0.0, 0.0);
    var out_a = 0.0;
    var drawn = false;
    for (var c: u32 = 0u; c < u.num_channels; c = c + 1u) {
        let ch = u.channels[c];
        if (ch.filled == 0u && ch.stroked == 0u) {
            continue;
        }
        let raw_label = bitmask_sample(c, px);
        if (raw_label == 0) {
            continue;
        }
        let label_index = u32(raw_label - 1);
        // A filtered-out object counts as no object.
        if (!get_channel_is_filtered_in(c, label_index)) {
            continue;
        }
        let selected = get_channel_is_selected_in(c, label_index);
        var width = get_channel_stroke_width(c, label_index);
        if (!selected && ch.enable_background_stroke_width == 1u) {
            width = ch.background_stroke_width;
        }

        var color = vec3<f32>(0.0, 0.0, 0.0);
        var alpha = 0.0;
        if (ch.stroked == 1u && bitmask_is_edge(c, px_f, raw_label, img_w, img_h, bitmask_stroke_width_texels(width))) {
            color = get_channel_stroke_color(c, label_index);
            if (!selected && ch.enable_background_stroke_color == 1u) {
                color = ch.background_stroke_color.rgb;
            }
            alpha = get_channel_stroke_opacity(c, label_index);
            if (!selected && ch.enable_background_stroke_opacity == 1u) {
                alpha = ch.background_stroke_opacity;
            }
        } else if (ch.filled == 1u) {
            color = get_channel_fill_color(c, label_index);
            if (!selected && ch.enable_background_fill_color == 1u) {
                color = ch.background_fill_color.rgb;
            }
            alpha = get_channel_fill_opacity(c, label_index);
            if (!selected && ch.enable_background_fill_opacity == 1u) {
                alpha = ch.background_fill_opacity;
            }
        } else {
            // Outline only, and not on the outline.
            continue;
        }
        out_rgb = out_rgb + (color - out_rgb) * alpha;
        out_a = max(out_a, alpha);
        drawn = true;
    }
    if (!drawn) {
        discard;
    }
    return vec4<f32>(out_rgb, out_a * u.opacity);
}
