// What the bitmap and bitmask layers share: the image drawn as one quad of
// img_size texels placed by the model matrix, and the data element of a texel
// and channel.  Reads the members layer_size, camera_view, data_unit_mode_x,
// data_unit_mode_y, aspect_ratio_mode, aspect_ratio_alignment_mode, img_size,
// pixel_offset, model_matrix, x_stride, y_stride and c_stride of `u` (and
// cut_count, cut_a and cut_b in image_vertex); needs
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

// A vertex of the image as a triangle list: its clip-space position and its
// texture coordinate.  Without a cut (cut_count 0) the quad's two triangles
// as placed, the texture coordinate image_quad_tex_coord's (0 to 1 across
// the image).  Else a fan over the corners of the
// part of the quad near the view, a convex polygon of cut_count corners,
// each a column of cut_a then cut_b: its NDC position (xy) and its texel
// coordinates (zw) counted from the texel u.texel_base (which the fragment
// stage adds to the whole texels); the triangles beyond its corners
// collapse to a point.
struct ImageVertex {
    position: vec4<f32>,
    tex_coord: vec2<f32>,
};

fn image_vertex(vertex_index: u32) -> ImageVertex {
    var out: ImageVertex;
    if (u.cut_count == 0u) {
        var strip = array<u32, 6>(0u, 1u, 2u, 2u, 1u, 3u);
        let v = strip[vertex_index % 6u];
        out.position = image_quad_position(v);
        out.tex_coord = image_quad_tex_coord(v);
        return out;
    }
    let tri = vertex_index / 3u;
    if (tri + 2u >= u.cut_count) {
        out.position = vec4<f32>(2.0, 2.0, 0.0, 1.0);
        out.tex_coord = vec2<f32>(0.0, 0.0);
        return out;
    }
    var corner = 0u;
    if (vertex_index % 3u != 0u) {
        corner = tri + vertex_index % 3u;
    }
    var c = vec4<f32>(0.0, 0.0, 0.0, 0.0);
    if (corner < 4u) {
        c = u.cut_a[corner];
    } else {
        c = u.cut_b[corner - 4u];
    }
    out.position = vec4<f32>(c.xy, 0.0, 1.0);
    out.tex_coord = c.zw;
    return out;
}
