// Segmentation label masks drawn as one quad.  Every channel is a strided
// slice of the one label texture; the per-channel getters, predicates and
// their dispatchers are generated for the layer's encodings and spliced in
// below.  A pixel takes, per channel, either the outline colour (when a probe
// at the stroke width lands on another label) or the fill colour; channels
// are mixed over each other starting from black, and the mix is put back
// into straight colour by the largest alpha.

struct BitmaskChannel {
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

struct BitmaskLayerUniforms {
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
    // The quad as image_vertex draws it (see bitmap_layer.wgsl).
    cut_count: u32,
    texel_base: vec2<f32>,
    cut_a: mat4x4<f32>,
    cut_b: mat4x4<f32>,
    channels: array<BitmaskChannel>,
};

@group(0) @binding(0) var<storage, read> u: BitmaskLayerUniforms;
@group(0) @binding(1) var mask_data: texture_2d<{{mask_data_dtype}}>;

{{scale}}

{{translate}}

{{get_aspect_ratio_mat}}

{{flat_texel_coord}}

{{image_quad}}

{{axis_image_length}}

// The label of channel `channel_index` at mask texel `px`.
fn bitmask_sample(channel_index: u32, px: vec2<u32>) -> i32 {
    let dims = textureDimensions(mask_data);
    let coord = image_element_coord(px, channel_index, dims.x);
    // Elements beyond what the texture could hold read as no object.
    if (coord.y >= dims.y) {
        return 0;
    }
    // A label that is not finite is label 0, no object, as on the CPU.
    return texel_code_{{mask_data_dtype}}(textureLoad(mask_data, coord, 0).x);
}

// Whether a probe at `stroke_width` texels in one of eight directions lands on
// another label than `raw_label`; `px` is counted from the texel u.texel_base.
fn bitmask_is_edge(channel_index: u32, px: vec2<f32>, raw_label: i32, img_w: u32, img_h: u32, stroke_width: f32) -> bool {
    let off = max(stroke_width, 0.0);
    let max_x = f32(img_w) - 1.0;
    let max_y = f32(img_h) - 1.0;
    var offsets = array<vec2<f32>, 8>(
        vec2<f32>(off, 0.0), vec2<f32>(-off, 0.0), vec2<f32>(0.0, off), vec2<f32>(0.0, -off),
        vec2<f32>(off, off), vec2<f32>(-off, off), vec2<f32>(off, -off), vec2<f32>(-off, -off),
    );
    for (var k: u32 = 0u; k < 8u; k = k + 1u) {
        let n = floor(px + offsets[k]) + u.texel_base;
        let neighbour = vec2<u32>(u32(clamp(n.x, 0.0, max_x)), u32(clamp(n.y, 0.0, max_y)));
        if (bitmask_sample(channel_index, neighbour) != raw_label) {
            return true;
        }
    }
    return false;
}

// The stroke width `w` (in the layer's stroke width unit) in mask texels.  A
// texel's size is the length of the image of its y side: in data units
// through the model matrix, in pixels on the screen; a turn keeps both.
fn bitmask_stroke_width_texels(w: f32) -> f32 {
    let texel_world = u.model_matrix * vec4<f32>(0.0, 1.0, 0.0, 0.0);
    if (u.stroke_width_unit_mode == 1u) {
        let world_per_texel = axis_image_length(texel_world.xy);
        if (world_per_texel == 0.0) {
            return 0.0;
        }
        return w / world_per_texel;
    }
    // The side on the screen, each axis by its unit.
    let aspect = u.layer_size.x / u.layer_size.y;
    let a = get_aspect_ratio_mat(aspect, u.aspect_ratio_mode, u.aspect_ratio_alignment_mode);
    let to_ndc = translate(-1.0, -1.0, 0.0) * scale(2.0, 2.0, 1.0);
    let to_norm = translate(0.5, 0.5, 0.0) * scale(0.5, 0.5, 1.0);
    let texel_data = (to_norm * a * u.camera_view * to_ndc) * texel_world;
    var side = texel_world.xy;
    if (u.data_unit_mode_x == 1u) {
        side.x = texel_data.x * u.layer_size.x;
    } else if (u.data_unit_mode_x == 2u) {
        side.x = texel_world.x * u.layer_size.x;
    }
    if (u.data_unit_mode_y == 1u) {
        side.y = texel_data.y * u.layer_size.y;
    } else if (u.data_unit_mode_y == 2u) {
        side.y = texel_world.y * u.layer_size.y;
    }
    let px_per_texel = axis_image_length(side);
    var w_px = w;
    if (u.stroke_width_unit_mode == 2u) {
        w_px = w * u.layer_size.y;
    }
    if (px_per_texel == 0.0) {
        return 0.0;
    }
    return w_px / px_per_texel;
}

// A per-object colour component on the 0-255 scale as a fraction, as the
// CPU's byte rule reads it: NaN is 0, the rest clamped to [0, 1].
fn rgb_fraction(v: f32) -> f32 {
    if (not_a_number(v)) {
        return 0.0;
    }
    return clamp(v / 255.0, 0.0, 1.0);
}

fn rgb_fractions(r: f32, g: f32, b: f32) -> vec3<f32> {
    return vec3<f32>(rgb_fraction(r), rgb_fraction(g), rgb_fraction(b));
}

{{colormap_functions}}

{{channel_functions}}

{{channel_dispatchers}}

struct VSOut {
    @builtin(position) position: vec4<f32>,
    @location(0) tex_coord: vec2<f32>,
};

@vertex
fn vs_main(@builtin(vertex_index) vertex_index: u32) -> VSOut {
    var out: VSOut;
    let v = image_vertex(vertex_index);
    out.position = in_draw_area(v.position);
    out.tex_coord = v.tex_coord;
    return out;
}

@fragment
fn fs_main(in: VSOut) -> @location(0) vec4<f32> {
    // Texel coordinates, counted from the texel u.texel_base (0 without a cut).
    var px_f = in.tex_coord;
    if (u.cut_count == 0u) {
        px_f = in.tex_coord * u.img_size;
    }
    let px = image_texel(floor(px_f) + u.texel_base);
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
        // An outline width that is not finite in texels (NaN, an infinity)
        // gives no outline, as in the SVG.
        var width_texels = bitmask_stroke_width_texels(width);
        if (not_finite(width_texels)) {
            width_texels = 0.0;
        }
        if (ch.stroked == 1u && bitmask_is_edge(c, px_f, raw_label, img_w, img_h, width_texels)) {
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
        // An object whose opacity is not a number is not drawn in the
        // channel; other opacities are clamped to [0, 1].
        if (not_a_number(alpha)) {
            continue;
        }
        alpha = opacity_in_range(alpha);
        out_rgb = out_rgb + (color - out_rgb) * alpha;
        out_a = max(out_a, alpha);
        drawn = true;
    }
    if (!drawn) {
        discard;
    }
    // The mix is weighted by the channels' alphas: back to straight colour.
    var rgb = vec3<f32>(0.0, 0.0, 0.0);
    if (out_a > 0.0) {
        rgb = clamp(out_rgb / out_a, vec3<f32>(0.0, 0.0, 0.0), vec3<f32>(1.0, 1.0, 1.0));
    }
    return vec4<f32>(rgb, out_a * u.opacity);
}

{{draw_area}}
