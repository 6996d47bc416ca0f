// What the stroked curve and stroked polygon layers share: the uniform block
// `u`, the projection of model points to pixels, and an element's stroke
// width and colour.  Needs `scale`, `translate`, `get_aspect_ratio_mat`,
// `axis_image_length` and the stroke colour, stroke width, stroke opacity
// and selection modules.

struct StrokedLayerUniforms {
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

@group(0) @binding(0) var<storage, read> u: StrokedLayerUniforms;

const UNITS_DATA: u32 = 1u;
const UNITS_NORMALIZED: u32 = 2u;

fn norm_to_ndc() -> mat4x4<f32> {
    return translate(-1.0, -1.0, 0.0) * scale(2.0, 2.0, 1.0);
}

fn data_transform() -> mat4x4<f32> {
    let ndc_to_norm = translate(0.5, 0.5, 0.0) * scale(0.5, 0.5, 1.0);
    let aspect = u.layer_size.x / u.layer_size.y;
    let mvp = get_aspect_ratio_mat(aspect, u.aspect_ratio_mode, u.aspect_ratio_alignment_mode) * u.camera_view;
    return ndc_to_norm * mvp * norm_to_ndc();
}

// A model point to pixels in the layer rectangle, (0, 0) at its bottom left:
// pixel and normalized axes directly, data axes through the camera and the
// aspect-ratio fit.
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

fn px_to_ndc(v: vec2<f32>) -> vec2<f32> {
    return v / u.layer_size * 2.0 - vec2<f32>(1.0, 1.0);
}

// The stroke width of element k in pixels, the background width when the
// element is not selected and the layer asks for it.
fn stroke_width_px(k: u32) -> f32 {
    let selected = is_selected_in(k);
    var w = get_stroke_width(k);
    if (!selected && u.enable_background_stroke_width == 1u) {
        w = u.background_stroke_width;
    }
    var width_px = w;
    if (u.stroke_width_unit_mode == UNITS_DATA) {
        // The length on the screen of the data's y axis, whatever the turn.
        let d = data_transform() * (u.model_matrix * vec4<f32>(0.0, w, 0.0, 0.0));
        width_px = axis_image_length(vec2<f32>(d.x * u.layer_size.x, d.y * u.layer_size.y));
    } else if (u.stroke_width_unit_mode == UNITS_NORMALIZED) {
        width_px = w * u.layer_size.y;
    }
    return width_px;
}

// The stroke colour and opacity of element k, the background ones where the
// element is not selected and the layer asks for them.
fn stroke_color(k: u32) -> vec4<f32> {
    let selected = is_selected_in(k);
    var color = get_stroke_color(k);
    if (!selected && u.enable_background_stroke_color == 1u) {
        color = u.background_stroke_color.rgb;
    }
    var opacity = get_stroke_opacity(k);
    if (!selected && u.enable_background_stroke_opacity == 1u) {
        opacity = u.background_stroke_opacity;
    }
    return vec4<f32>(color, opacity);
}
