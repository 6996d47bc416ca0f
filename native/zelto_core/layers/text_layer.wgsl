{{rotate_z}}
{{scale}}
{{translate}}
{{get_aspect_ratio_mat}}
{{flat_texel_coord}}

// Text glyphs: one instanced four-vertex strip per glyph, a quad placed in
// pixels around its text's anchor and textured from the glyph atlas.  The
// colour, filter and selection of a glyph are those of its text, looked up by
// the text's index.

struct TextLayerUniforms {
    layer_size: vec2<f32>,
    camera_view: mat4x4<f32>,
    data_unit_mode_x: u32,
    data_unit_mode_y: u32,
    text_size: f32,
    text_size_unit_mode: u32,
    aspect_ratio_mode: u32,
    aspect_ratio_alignment_mode: u32,
    model_matrix: mat4x4<f32>,
    text_rotation: f32,
    fill_color_mode: u32,
    fill_color: vec4<f32>,
    fill_color_reverse: u32,
    fill_color_domain: vec2<f32>,
    background_fill_color: vec4<f32>,
    enable_background_fill_color: u32,
}

struct VSOut {
    @builtin(position) pos: vec4<f32>,
    @location(0) uv: vec2<f32>,
    @location(1) @interpolate(flat) element_index: u32,
}

struct FSOut {
    @location(0) color: vec4<f32>,
}

@group(0) @binding(0) var<storage, read> u: TextLayerUniforms;
@group(0) @binding(1) var glyph_tex: texture_2d<f32>;
@group(0) @binding(2) var glyph_sampler: sampler;

{{color_module}}

{{filtering_module}}

{{selection_module}}

// The corners of a unit quad in triangle-strip order.
const QUAD = array<vec2<f32>, 4>(
    vec2<f32>(-1.0, -1.0),
    vec2<f32>(1.0, -1.0),
    vec2<f32>(-1.0, 1.0),
    vec2<f32>(1.0, 1.0),
);

@vertex
fn vs_main(
    @location(0) elem_pos: vec2<f32>,
    @location(1) glyph_px: vec4<f32>,
    @location(2) uv_rect: vec4<f32>,
    @location(3) elem_index: f32,
    @builtin(vertex_index) vertex_index: u32,
) -> VSOut {
    var out: VSOut;

    // The anchor through the model matrix.
    let p = u.model_matrix * vec4<f32>(elem_pos.x, elem_pos.y, 0.0, 1.0);

    // The corner of the quad and its atlas coordinate: the bottom of the quad
    // samples the atlas at v1, the top at v0.
    let corner = QUAD[vertex_index & 3u];
    let cx = f32(vertex_index & 1u);
    let cy = f32((vertex_index >> 1u) & 1u);
    out.uv = vec2<f32>(
        uv_rect.x + cx * (uv_rect.z - uv_rect.x),
        uv_rect.w + cy * (uv_rect.y - uv_rect.w),
    );

    let w = u.layer_size.x;
    let h = u.layer_size.y;
    let aspect = w / h;
    let aspect_mat = get_aspect_ratio_mat(aspect, u.aspect_ratio_mode, u.aspect_ratio_alignment_mode);

    // Normalized plot space [0, 1] to device coordinates, and back.
    let norm_to_ndc = translate(-1.0, -1.0, 0.0) * scale(2.0, 2.0, 1.0);
    let ndc_to_norm = translate(0.5, 0.5, 0.0) * scale(0.5, 0.5, 1.0);

    // The anchor in normalized plot space, per axis by its unit mode.
    var anchor = vec2<f32>(p.x / w, p.y / h);
    if (u.data_unit_mode_x == 2u) {
        anchor.x = p.x;
    }
    if (u.data_unit_mode_y == 2u) {
        anchor.y = p.y;
    }
    if (u.data_unit_mode_x == 1u || u.data_unit_mode_y == 1u) {
        let q = ndc_to_norm * (aspect_mat * u.camera_view) * norm_to_ndc * p;
        if (u.data_unit_mode_x == 1u) {
            anchor.x = q.x;
        }
        if (u.data_unit_mode_y == 1u) {
            anchor.y = q.y;
        }
    }

    // The glyph's centre: its pixel offset from the anchor, turned with the
    // text about the anchor.  Pixel sizes are never scaled by the view.
    let rot = rotate_z(u.text_rotation);
    let offset = rot * vec4<f32>(glyph_px.x + glyph_px.z / 2.0, glyph_px.y + glyph_px.w / 2.0, 0.0, 0.0);
    let centre = norm_to_ndc * vec4<f32>(anchor.x + offset.x / w, anchor.y + offset.y / h, 0.0, 1.0);

    // The corner, in pixels from the glyph's centre, turned the same way.
    let c = rot * vec4<f32>(corner.x * glyph_px.z / 2.0, corner.y * glyph_px.w / 2.0, 0.0, 0.0);
    out.pos = in_draw_area(vec4<f32>(centre.x + c.x / w * 2.0, centre.y + c.y / h * 2.0, 0.0, 1.0));
    out.element_index = u32(elem_index);
    return out;
}

@fragment
fn fs_main(in: VSOut) -> FSOut {
    // The glyph's coverage is the alpha (sampled before any fragment may be
    // discarded, in uniform control flow).
    let a = textureSample(glyph_tex, glyph_sampler, in.uv).r;
    if (!is_filtered_in(in.element_index)) {
        discard;
    }
    var color = get_fill_color(in.element_index);
    if (!is_selected_in(in.element_index) && u.enable_background_fill_color == 1u) {
        color = u.background_fill_color.rgb;
    }
    var out: FSOut;
    out.color = vec4<f32>(color, a);
    return out;
}

{{draw_area}}
