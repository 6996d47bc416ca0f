// Point marks: one instanced four-vertex strip per element, a circle with a
// smoothed edge or a square, each with an optional stroke inside its outline.
// Positions and per-element attributes are read from data textures by
// instance index.

{{scale}}

{{translate}}

{{get_aspect_ratio_mat}}

{{flat_texel_coord}}

{{axis_image_length}}

struct PointLayerUniforms {
    layer_size: vec2<f32>,
    camera_view: mat4x4<f32>,
    data_unit_mode_x: u32,
    data_unit_mode_y: u32,
    point_radius: f32,
    point_radius_unit_mode_x: u32,
    point_radius_unit_mode_y: u32,
    point_shape_mode: u32,
    fill_opacity: f32,
    aspect_ratio_mode: u32,
    aspect_ratio_alignment_mode: u32,
    model_matrix: mat4x4<f32>,
    fill_color_mode: u32,
    fill_color: vec4<f32>,
    fill_color_reverse: u32,
    fill_color_domain: vec2<f32>,
    stroke_width: f32,
    stroke_width_unit_mode: u32,
    stroke_color_mode: u32,
    stroke_color: vec4<f32>,
    stroke_color_reverse: u32,
    stroke_color_domain: vec2<f32>,
    stroke_opacity: f32,
    background_fill_color: vec4<f32>,
    background_stroke_color: vec4<f32>,
    background_fill_opacity: f32,
    background_stroke_opacity: f32,
    background_point_radius: f32,
    background_stroke_width: f32,
    enable_background_fill_color: u32,
    enable_background_stroke_color: u32,
    enable_background_fill_opacity: u32,
    enable_background_stroke_opacity: u32,
    enable_background_point_radius: u32,
    enable_background_stroke_width: u32,
}

struct VSOut {
    @builtin(position) position: vec4<f32>,
    @location(0) corner: vec2<f32>,
    @location(1) @interpolate(flat) instance_index: u32,
    @location(2) @interpolate(flat) point_radius_px: f32,
    @location(3) @interpolate(flat) stroke_width_px: f32,
}

struct FSOut {
    @location(0) color: vec4<f32>,
}

@group(0) @binding(0) var<storage, read> u: PointLayerUniforms;
@group(0) @binding(1) var x_coords: texture_2d<{{x_coords_dtype}}>;
@group(0) @binding(2) var y_coords: texture_2d<{{y_coords_dtype}}>;

{{fill_color_module}}

{{stroke_color_module}}

{{size_module}}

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
const UNITS_PIXELS: u32 = 0u;
const UNITS_DATA: u32 = 1u;
const UNITS_NORMALIZED: u32 = 2u;

// A length of v data units in pixels: the mean of the lengths of the images
// of v along the data's x and y axes on the screen.  Each length is taken in
// its own axis's normalized units, so that without a turn the sum is the one
// of the axis extents, |dx.x| w + |dy.y| h, as written.
fn data_length_px(data_chain: mat4x4<f32>, v: f32, w: f32, h: f32) -> f32 {
    let dx = data_chain * (u.model_matrix * vec4<f32>(v, 0.0, 0.0, 0.0));
    let dy = data_chain * (u.model_matrix * vec4<f32>(0.0, v, 0.0, 0.0));
    let along_x = axis_image_length(vec2<f32>(dx.x, dx.y * (h / w)));
    let along_y = axis_image_length(vec2<f32>(dy.x * (w / h), dy.y));
    return (along_x * w + along_y * h) * 0.5;
}

@vertex
fn vs_main(@builtin(instance_index) i: u32, @builtin(vertex_index) v: u32) -> VSOut {
    let x_width = textureDimensions(x_coords).x;
    let y_width = textureDimensions(y_coords).x;
    let x = f32(textureLoad(x_coords, flat_texel_coord(i, x_width), 0).r);
    let y = f32(textureLoad(y_coords, flat_texel_coord(i, y_width), 0).r);
    let p = u.model_matrix * vec4<f32>(x, y, 0.0, 1.0);

    let selected = is_selected_in(i);

    var r = get_point_radius(i);
    if (!selected && u.enable_background_point_radius == 1u) {
        r = u.background_point_radius;
    }

    let corner = QUAD[v & 3u];

    let w = u.layer_size.x;
    let h = u.layer_size.y;
    let aspect = get_aspect_ratio_mat(w / h, u.aspect_ratio_mode, u.aspect_ratio_alignment_mode);
    let norm_to_ndc = translate(-1.0, -1.0, 0.0) * scale(2.0, 2.0, 1.0);
    let ndc_to_norm = translate(0.5, 0.5, 0.0) * scale(0.5, 0.5, 1.0);
    let mvp = aspect * u.camera_view;
    let data_chain = ndc_to_norm * mvp * norm_to_ndc;

    // The radius in pixels in each unit.  A radius in data units is the mean
    // of its lengths along the two data axes on the screen: a point is a
    // circle (or square) whatever the two scales, never stretched into an
    // ellipse, and a turn keeps its size.
    let radius_px_data = data_length_px(data_chain, r, w, h);
    let radius_px_normalized = r * h;

    // The stroke width in pixels.
    var s = get_stroke_width(i);
    if (!selected && u.enable_background_stroke_width == 1u) {
        s = u.background_stroke_width;
    }
    var stroke_px = s;
    if (u.stroke_width_unit_mode == UNITS_DATA) {
        stroke_px = data_length_px(data_chain, s, w, h);
    } else if (u.stroke_width_unit_mode == UNITS_NORMALIZED) {
        stroke_px = s * h;
    }

    // The two units are equal (the layer refuses others).
    var radius_px = r;
    if (u.point_radius_unit_mode_x == UNITS_DATA) {
        radius_px = radius_px_data;
    } else if (u.point_radius_unit_mode_x == UNITS_NORMALIZED) {
        radius_px = radius_px_normalized;
    }
    // The quad's half extents in NDC: the same number of pixels on both axes.
    let radius_ndc = vec2<f32>(2.0 * radius_px / w, 2.0 * radius_px / h);

    var pos = vec2<f32>(0.0, 0.0);
    var pixel_path = vec2<f32>(0.0, 0.0);
    let x_is_data = u.data_unit_mode_x == UNITS_DATA;
    let y_is_data = u.data_unit_mode_y == UNITS_DATA;
    if (!x_is_data || !y_is_data) {
        var norm = vec2<f32>(p.x / w, p.y / h);
        if (u.data_unit_mode_x == UNITS_NORMALIZED) {
            norm.x = p.x;
        }
        if (u.data_unit_mode_y == UNITS_NORMALIZED) {
            norm.y = p.y;
        }
        pixel_path = (norm * 2.0 - 1.0) + corner * radius_ndc;
        pos = pixel_path;
    }
    if (x_is_data || y_is_data) {
        let q = data_chain * p;
        let ndc = norm_to_ndc * vec4<f32>(q.xy, 0.0, 1.0);
        pos = ndc.xy + corner * radius_ndc;
        if (!x_is_data) {
            pos.x = pixel_path.x;
        }
        if (!y_is_data) {
            pos.y = pixel_path.y;
        }
    }

    var out: VSOut;
    out.position = in_draw_area(vec4<f32>(pos, 0.0, 1.0));
    // An element whose position, radius or stroke width is not finite is not
    // drawn: its quad collapses beyond the depth range, where it is clipped.
    if (not_finite(x) || not_finite(y) || not_finite(r) || not_finite(s)) {
        out.position = vec4<f32>(0.0, 0.0, 2.0, 1.0);
    }
    out.corner = corner;
    out.instance_index = i;
    out.point_radius_px = radius_px;
    out.stroke_width_px = stroke_px;
    return out;
}

@fragment
fn fs_main(vin: VSOut) -> FSOut {
    let i = vin.instance_index;
    if (!is_filtered_in(i)) {
        discard;
    }
    let selected = is_selected_in(i);

    var fill_rgb = get_fill_color(i);
    if (!selected && u.enable_background_fill_color == 1u) {
        fill_rgb = u.background_fill_color.rgb;
    }
    var fill_alpha = get_fill_opacity(i);
    if (!selected && u.enable_background_fill_opacity == 1u) {
        fill_alpha = u.background_fill_opacity;
    }
    var stroke_rgb = get_stroke_color(i);
    if (!selected && u.enable_background_stroke_color == 1u) {
        stroke_rgb = u.background_stroke_color.rgb;
    }
    var stroke_alpha = get_stroke_opacity(i);
    if (!selected && u.enable_background_stroke_opacity == 1u) {
        stroke_alpha = u.background_stroke_opacity;
    }

    let r = vin.point_radius_px;
    let stroke_w = vin.stroke_width_px;
    // Nor is one whose opacity is not a number (the stroke opacity counts
    // where there is a stroke).
    if (not_a_number(r) || not_a_number(stroke_w) || not_a_number(fill_alpha)
        || (stroke_w > 0.0 && not_a_number(stroke_alpha))) {
        discard;
    }
    // The stroke lies inside the mark: the outer edge stays at the radius.
    let inner = r - stroke_w;

    var color = fill_rgb;
    var alpha = fill_alpha;
    if (u.point_shape_mode == 1u) {
        let dist = length(vin.corner) * r;
        let coverage = clamp(r - dist + 0.475, 0.0, 1.0);
        if (coverage < 0.001) {
            discard;
        }
        if (stroke_w > 0.0 && dist > inner) {
            color = stroke_rgb;
            alpha = coverage * stroke_alpha;
        } else {
            alpha = coverage * fill_alpha;
        }
    } else {
        let px = abs(vin.corner.x) * r;
        let py = abs(vin.corner.y) * r;
        if (stroke_w > 0.0 && (px > inner || py > inner)) {
            color = stroke_rgb;
            alpha = stroke_alpha;
        }
    }

    var out: FSOut;
    out.color = vec4<f32>(color, alpha);
    return out;
}

{{draw_area}}
