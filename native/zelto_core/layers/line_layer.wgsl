// Line segments: one instanced four-vertex strip per element, a quad of the
// stroke width along the segment from its source point to its target point, with
// flat ends and hard edges.  Positions and per-element attributes are read
// from data textures by instance index.

{{scale}}

{{translate}}

{{get_aspect_ratio_mat}}

{{flat_texel_coord}}

{{axis_image_length}}

struct LineLayerUniforms {
    layer_size: vec2<f32>,
    camera_view: mat4x4<f32>,
    data_unit_mode_x: u32,
    data_unit_mode_y: u32,
    stroke_width: f32,
    stroke_width_unit_mode: u32,
    stroke_opacity: f32,
    aspect_ratio_mode: u32,
    aspect_ratio_alignment_mode: u32,
    model_matrix: mat4x4<f32>,
    stroke_color_mode: u32,
    stroke_color: vec4<f32>,
    stroke_color_reverse: u32,
    stroke_color_domain: vec2<f32>,
    background_stroke_color: vec4<f32>,
    background_stroke_opacity: f32,
    background_stroke_width: f32,
    enable_background_stroke_color: u32,
    enable_background_stroke_opacity: u32,
    enable_background_stroke_width: u32,
}

struct VSOut {
    @builtin(position) position: vec4<f32>,
    @location(0) @interpolate(flat) instance_index: u32,
}

struct FSOut {
    @location(0) color: vec4<f32>,
}

@group(0) @binding(0) var<storage, read> u: LineLayerUniforms;
@group(0) @binding(1) var source_x_coords: texture_2d<{{source_x_coords_dtype}}>;
@group(0) @binding(2) var source_y_coords: texture_2d<{{source_y_coords_dtype}}>;
@group(0) @binding(3) var target_x_coords: texture_2d<{{target_x_coords_dtype}}>;
@group(0) @binding(4) var target_y_coords: texture_2d<{{target_y_coords_dtype}}>;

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

// Unit codes shared with the uniform block.
const UNITS_DATA: u32 = 1u;
const UNITS_NORMALIZED: u32 = 2u;

// The corner of the quad around the segment p0 -> p1 (NDC) for a corner of
// QUAD: x picks the end, y the side.  The width is in NDC relative to the
// layer height; `aspect` is the layer's width / height.
fn extrude_line(p0: vec2<f32>, p1: vec2<f32>, corner: vec2<f32>, width_ndc: f32, aspect: f32) -> vec2<f32> {
    var dir = p1 - p0;
    dir.y = dir.y / aspect;
    dir = normalize(dir);
    let normal = vec2<f32>(-dir.y, dir.x);
    let extrusion = vec2<f32>(normal.x / aspect, normal.y) * width_ndc * 0.5;
    let base = mix(p0, p1, (corner.x + 1.0) / 2.0);
    return base + corner.y * extrusion;
}

@vertex
fn vs_main(@builtin(instance_index) i: u32, @builtin(vertex_index) v: u32) -> VSOut {
    let sx = f32(textureLoad(source_x_coords, flat_texel_coord(i, textureDimensions(source_x_coords).x), 0).r);
    let sy = f32(textureLoad(source_y_coords, flat_texel_coord(i, textureDimensions(source_y_coords).x), 0).r);
    let tx = f32(textureLoad(target_x_coords, flat_texel_coord(i, textureDimensions(target_x_coords).x), 0).r);
    let ty = f32(textureLoad(target_y_coords, flat_texel_coord(i, textureDimensions(target_y_coords).x), 0).r);
    let src_point = u.model_matrix * vec4<f32>(sx, sy, 0.0, 1.0);
    let dst_point = u.model_matrix * vec4<f32>(tx, ty, 0.0, 1.0);

    let selected = is_selected_in(i);
    var width = get_stroke_width(i);
    if (!selected && u.enable_background_stroke_width == 1u) {
        width = u.background_stroke_width;
    }

    let corner = QUAD[v & 3u];

    let w = u.layer_size.x;
    let h = u.layer_size.y;
    let aspect = w / h;
    let aspect_mat = get_aspect_ratio_mat(aspect, u.aspect_ratio_mode, u.aspect_ratio_alignment_mode);
    let norm_to_ndc = translate(-1.0, -1.0, 0.0) * scale(2.0, 2.0, 1.0);
    let ndc_to_norm = translate(0.5, 0.5, 0.0) * scale(0.5, 0.5, 1.0);

    let x_is_data = u.data_unit_mode_x == UNITS_DATA;
    let y_is_data = u.data_unit_mode_y == UNITS_DATA;

    var out: VSOut;
    out.instance_index = i;
    // A segment whose width or end is not finite is not drawn: its quad
    // collapses beyond the depth range, where it is clipped.
    if (not_finite(width) || not_finite(sx) || not_finite(sy) || not_finite(tx) || not_finite(ty)) {
        out.position = vec4<f32>(0.0, 0.0, 2.0, 1.0);
        return out;
    }

    // Pixel and normalized axes: the end points straight into NDC.
    var pixel_source = vec2<f32>(0.0, 0.0);
    var pixel_target = vec2<f32>(0.0, 0.0);
    if (!x_is_data || !y_is_data) {
        var ns = vec2<f32>(src_point.x / w, src_point.y / h);
        var nt = vec2<f32>(dst_point.x / w, dst_point.y / h);
        if (u.data_unit_mode_x == UNITS_NORMALIZED) {
            ns.x = src_point.x;
            nt.x = dst_point.x;
        }
        if (u.data_unit_mode_y == UNITS_NORMALIZED) {
            ns.y = src_point.y;
            nt.y = dst_point.y;
        }
        pixel_source = (norm_to_ndc * vec4<f32>(ns, 0.0, 1.0)).xy;
        pixel_target = (norm_to_ndc * vec4<f32>(nt, 0.0, 1.0)).xy;
        if (!x_is_data && !y_is_data) {
            var width_ndc = width / h * 2.0;
            if (u.stroke_width_unit_mode == UNITS_NORMALIZED) {
                width_ndc = width * 2.0;
            }
            out.position = in_draw_area(vec4<f32>(extrude_line(pixel_source, pixel_target, corner, width_ndc, aspect), 0.0, 1.0));
            return out;
        }
    }

    // Data axes: through the camera and the aspect-ratio fit.
    let mvp = aspect_mat * u.camera_view;
    let transform_mat = ndc_to_norm * mvp * norm_to_ndc;
    let ns = (transform_mat * src_point).xy;
    let nt = (transform_mat * dst_point).xy;
    var p0 = (norm_to_ndc * vec4<f32>(ns, 0.0, 1.0)).xy;
    var p1 = (norm_to_ndc * vec4<f32>(nt, 0.0, 1.0)).xy;

    var width_ndc = width / h * 2.0;
    if (u.stroke_width_unit_mode == UNITS_DATA) {
        // The length on the screen of the data's y axis (in the y axis's
        // NDC), whatever the turn.
        let d = transform_mat * (u.model_matrix * vec4<f32>(0.0, width, 0.0, 0.0));
        width_ndc = axis_image_length(vec2<f32>(d.x * aspect, d.y)) * 2.0;
    } else if (u.stroke_width_unit_mode == UNITS_NORMALIZED) {
        width_ndc = width * 2.0;
    }

    if (!x_is_data) {
        p0.x = pixel_source.x;
        p1.x = pixel_target.x;
    }
    if (!y_is_data) {
        p0.y = pixel_source.y;
        p1.y = pixel_target.y;
    }

    out.position = in_draw_area(vec4<f32>(extrude_line(p0, p1, corner, width_ndc, aspect), 0.0, 1.0));
    return out;
}

@fragment
fn fs_main(vin: VSOut) -> FSOut {
    let i = vin.instance_index;
    if (!is_filtered_in(i)) {
        discard;
    }
    let selected = is_selected_in(i);

    var color = get_stroke_color(i);
    if (!selected && u.enable_background_stroke_color == 1u) {
        color = u.background_stroke_color.rgb;
    }
    var opacity = get_stroke_opacity(i);
    if (!selected && u.enable_background_stroke_opacity == 1u) {
        opacity = u.background_stroke_opacity;
    }
    // Nor is one whose opacity is not a number.
    if (not_a_number(opacity)) {
        discard;
    }

    var out: FSOut;
    out.color = vec4<f32>(color, opacity);
    return out;
}

{{draw_area}}
