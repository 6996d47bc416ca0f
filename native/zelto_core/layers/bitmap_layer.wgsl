// A multichannel image drawn as one quad.  Every channel is windowed to 0..1,
// multiplied by its colour and added up; the layer's opacity is the alpha.

struct Channel {
    window: vec2<f32>,
    color: vec3<f32>,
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
    x_stride: u32,
    y_stride: u32,
    c_stride: u32,
    num_channels: u32,
    channels: array<Channel>,
};

@group(0) @binding(0) var<storage, read> u: Uniforms;
@group(0) @binding(1) var img_data: texture_2d<{{img_data_dtype}}>;

{{scale}}

{{translate}}

{{get_aspect_ratio_mat}}

{{flat_texel_coord}}

struct VertexOutput {
    @builtin(position) position: vec4<f32>,
    @location(0) tex_coord: vec2<f32>,
};

// The corners of the unit square in strip order, and their texture
// coordinates: v = 0 along the upper edge, where image row 0 is drawn.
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
fn vs_main(@builtin(vertex_index) vertex_index: u32) -> VertexOutput {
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

    var out: VertexOutput;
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
fn fs_main(in: VertexOutput) -> @location(0) vec4<f32> {
    let t = min(floor(in.tex_coord * u.img_size), u.img_size - vec2<f32>(1.0, 1.0));
    let texel = vec2<u32>(t);
    let dims = textureDimensions(img_data);

    var sum = vec3<f32>(0.0, 0.0, 0.0);
    for (var c: u32 = 0u; c < u.num_channels; c = c + 1u) {
        let idx = texel.y * u.y_stride + texel.x * u.x_stride + c * u.c_stride;
        let coord = flat_texel_coord(idx, dims.x);
        // Elements beyond what the texture could hold read as zero.
        var value = 0.0;
        if (coord.y < dims.y) {
            value = f32(textureLoad(img_data, coord, 0).x);
        }
        let ch = u.channels[c];
        let windowed = clamp((value - ch.window.x) / max(0.0005, ch.window.y - ch.window.x), 0.0, 1.0);
        sum = sum + ch.color * windowed;
    }
    return vec4<f32>(sum, u.opacity);
}
