// Filled triangles: a flat list of model-space vertices, three per triangle,
// each tagged with the element it belongs to.  The element selects the fill
// colour, the fill opacity and the filtering and selection state.

{{scale}}

{{translate}}

{{get_aspect_ratio_mat}}

{{flat_texel_coord}}

struct TriangulatedLayerUniforms {
    layer_size: vec2<f32>,
    camera_view: mat4x4<f32>,
    data_unit_mode_x: u32,
    data_unit_mode_y: u32,
    aspect_ratio_mode: u32,
    aspect_ratio_alignment_mode: u32,
    model_matrix: mat4x4<f32>,
    fill_color_mode: u32,
    fill_color: vec4<f32>,
    fill_color_reverse: u32,
    fill_color_domain: vec2<f32>,
    fill_opacity: f32,
    background_fill_color: vec4<f32>,
    background_fill_opacity: f32,
    enable_background_fill_color: u32,
    enable_background_fill_opacity: u32,
}

struct VSOut {
    @builtin(position) position: vec4<f32>,
    @location(0) @interpolate(flat) color_index: u32,
}

struct FSOut {
    @location(0) color: vec4<f32>,
}

@group(0) @binding(0) var<storage, read> u: TriangulatedLayerUniforms;
@group(0) @binding(1) var vertices: texture_2d<{{vertices_dtype}}>;
@group(0) @binding(2) var vertex_color_index: texture_2d<{{vertex_color_index_dtype}}>;

{{fill_color_module}}

{{fill_opacity_module}}

{{filtering_module}}

{{selection_module}}

const UNITS_DATA: u32 = 1u;
const UNITS_NORMALIZED: u32 = 2u;

fn load_coord(idx: u32) -> f32 {
    return f32(textureLoad(vertices, flat_texel_coord(idx, textureDimensions(vertices).x), 0).r);
}

fn load_color_index(idx: u32) -> u32 {
    return u32(textureLoad(vertex_color_index, flat_texel_coord(idx, textureDimensions(vertex_color_index).x), 0).r);
}

// A model point to NDC: pixel and normalized axes directly, data axes through
// the camera and the aspect-ratio fit.
fn project_point(x: f32, y: f32, aspect: f32) -> vec2<f32> {
    let norm_to_ndc = translate(-1.0, -1.0, 0.0) * scale(2.0, 2.0, 1.0);
    let ndc_to_norm = translate(0.5, 0.5, 0.0) * scale(0.5, 0.5, 1.0);
    let p = u.model_matrix * vec4<f32>(x, y, 0.0, 1.0);

    var n = vec2<f32>(p.x / u.layer_size.x, p.y / u.layer_size.y);
    if (u.data_unit_mode_x == UNITS_NORMALIZED) {
        n.x = p.x;
    }
    if (u.data_unit_mode_y == UNITS_NORMALIZED) {
        n.y = p.y;
    }
    let ndc_px = (norm_to_ndc * vec4<f32>(n, 0.0, 1.0)).xy;
    let x_is_data = u.data_unit_mode_x == UNITS_DATA;
    let y_is_data = u.data_unit_mode_y == UNITS_DATA;
    if (!x_is_data && !y_is_data) {
        return ndc_px;
    }

    let mvp = get_aspect_ratio_mat(aspect, u.aspect_ratio_mode, u.aspect_ratio_alignment_mode) * u.camera_view;
    let pos = (ndc_to_norm * mvp * norm_to_ndc) * p;
    var ndc = (norm_to_ndc * vec4<f32>(pos.xy, 0.0, 1.0)).xy;
    if (!x_is_data) {
        ndc.x = ndc_px.x;
    }
    if (!y_is_data) {
        ndc.y = ndc_px.y;
    }
    return ndc;
}

@vertex
fn vs_main(@builtin(vertex_index) v: u32) -> VSOut {
    let x = load_coord(2u * v);
    let y = load_coord(2u * v + 1u);
    let aspect = u.layer_size.x / u.layer_size.y;
    var out: VSOut;
    out.position = in_draw_area(vec4<f32>(project_point(x, y, aspect), 0.0, 1.0));
    out.color_index = load_color_index(v);
    return out;
}

@fragment
fn fs_main(vin: VSOut) -> FSOut {
    let i = vin.color_index;
    if (!is_filtered_in(i)) {
        discard;
    }
    let selected = is_selected_in(i);
    var color = get_fill_color(i);
    if (!selected && u.enable_background_fill_color == 1u) {
        color = u.background_fill_color.rgb;
    }
    var opacity = get_fill_opacity(i);
    if (!selected && u.enable_background_fill_opacity == 1u) {
        opacity = u.background_fill_opacity;
    }
    var out: FSOut;
    out.color = vec4<f32>(color, opacity);
    return out;
}

{{draw_area}}
