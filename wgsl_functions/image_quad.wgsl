// What the bitmap and bitmask layers share: the image drawn as one quad of
// img_size texels placed by the model matrix, and the data element of a texel
// and channel.  Reads the members layer_size, camera_view, data_unit_mode_x,
// data_unit_mode_y, aspect_ratio_mode, aspect_ratio_alignment_mode, img_size,
// pixel_offset, model_matrix, x_stride, y_stride and c_stride of `u`; needs
// `scale`, `translate`, `get_aspect_ratio_mat` and `flat_texel_coord`.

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

// The clip-space position of corner `vertex_index` of the quad.
fn image_quad_position(vertex_index: u32) -> vec4<f32> {
    var corners = QUAD_CORNERS;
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
            return pos_px;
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
    return pos;
}

// The texture coordinate of corner `vertex_index` of the quad.
fn image_quad_tex_coord(vertex_index: u32) -> vec2<f32> {
    var tex_coords = QUAD_TEX_COORDS;
    return tex_coords[vertex_index];
}

// The texel at `px` (in texels from the image's top left), kept inside the
// image.
fn image_texel(px: vec2<f32>) -> vec2<u32> {
    return vec2<u32>(min(floor(px), u.img_size - vec2<f32>(1.0, 1.0)));
}

// Where channel c of the image texel `texel` lies in a data texture `width`
// texels wide.
fn image_element_coord(texel: vec2<u32>, c: u32, width: u32) -> vec2<u32> {
    let idx = texel.y * u.y_stride + texel.x * u.x_stride + c * u.c_stride;
    return flat_texel_coord(idx, width);
}
