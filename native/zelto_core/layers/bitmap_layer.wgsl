// A multichannel image drawn as one quad.  Every channel is windowed to 0..1,
// multiplied by its colour and added up; the layer's opacity is the alpha.

struct BitmapChannel {
    window: vec2<f32>,
    color: vec3<f32>,
};

struct BitmapLayerUniforms {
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
    x_stride: u32,
    y_stride: u32,
    c_stride: u32,
    num_channels: u32,
    // Without a cut (cut_count 0) the quad is drawn as placed.  Else the
    // part of it near the view, a convex polygon of cut_count corners, each
    // a column of cut_a then cut_b: its NDC position (xy) and its texel
    // coordinates (zw) counted from the texel texel_base.
    cut_count: u32,
    texel_base: vec2<f32>,
    cut_a: mat4x4<f32>,
    cut_b: mat4x4<f32>,
    channels: array<BitmapChannel>,
};

@group(0) @binding(0) var<storage, read> u: BitmapLayerUniforms;
@group(0) @binding(1) var img_data: texture_2d<{{img_data_dtype}}>;

{{scale}}

{{translate}}

{{get_aspect_ratio_mat}}

{{flat_texel_coord}}

{{image_quad}}

// A channel's value as a fraction of its window (0 at the low end, 1 at the
// high end).  NaN is the low end, and so is a value the window gives no
// fraction (a window with a NaN end, an infinite value at an infinite end,
// any value in [-inf, inf]); read from the bits (not_a_number), as the
// driver's clamp and max leave NaN to the implementation.
fn window_fraction(value: f32, low: f32, high: f32) -> f32 {
    let width = high - low;
    if (not_a_number(value) || not_a_number(low) || not_a_number(width)) {
        return 0.0;
    }
    let t = (value - low) / max(0.0005, width);
    if (not_a_number(t)) {
        return 0.0;
    }
    return clamp(t, 0.0, 1.0);
}

struct VertexOutput {
    @builtin(position) position: vec4<f32>,
    @location(0) tex_coord: vec2<f32>,
};

// A triangle list: the quad, or the part of it near the view (image_vertex).
@vertex
fn vs_main(@builtin(vertex_index) vertex_index: u32) -> VertexOutput {
    let v = image_vertex(vertex_index);
    var out: VertexOutput;
    out.position = in_draw_area(v.position);
    out.tex_coord = v.tex_coord;
    if (u.cut_count == 0u) {
        out.tex_coord = v.tex_coord * u.img_size;
    }
    return out;
}

@fragment
fn fs_main(in: VertexOutput) -> @location(0) vec4<f32> {
    let texel = image_texel(floor(in.tex_coord) + u.texel_base);
    let dims = textureDimensions(img_data);

    var sum = vec3<f32>(0.0, 0.0, 0.0);
    for (var c: u32 = 0u; c < u.num_channels; c = c + 1u) {
        let coord = image_element_coord(texel, c, dims.x);
        // Elements beyond what the texture could hold read as zero.
        var value = 0.0;
        if (coord.y < dims.y) {
            value = f32(textureLoad(img_data, coord, 0).x);
        }
        let ch = u.channels[c];
        sum = sum + ch.color * window_fraction(value, ch.window.x, ch.window.y);
    }
    return vec4<f32>(sum, u.opacity);
}

{{draw_area}}
