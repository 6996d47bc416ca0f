// 3-D point marks: one instanced four-vertex strip per element, a screen-aligned
// quad of a fixed pixel radius centred on the element's position as the camera
// and a fixed perspective projection place it.  A circle is cut out of the quad
// with a smoothed edge; a square fills it.  Positions are read from data
// textures by instance index.

{{flat_texel_coord}}

struct Point3dLayerUniforms {
    layer_size: vec2<f32>,
    camera_view: mat4x4<f32>,
    point_radius: f32,
    point_shape_mode: u32,
    fill_color_mode: u32,
    fill_color: vec4<f32>,
    fill_color_reverse: u32,
    fill_color_domain: vec2<f32>,
}

struct VSOut {
    @builtin(position) position: vec4<f32>,
    @location(0) corner: vec2<f32>,
    @location(1) @interpolate(flat) instance_index: u32,
}

struct FSOut {
    @location(0) color: vec4<f32>,
}

@group(0) @binding(0) var<storage, read> u: Point3dLayerUniforms;
@group(0) @binding(1) var x_coords: texture_2d<{{x_coords_dtype}}>;
@group(0) @binding(2) var y_coords: texture_2d<{{y_coords_dtype}}>;
@group(0) @binding(3) var z_coords: texture_2d<{{z_coords_dtype}}>;

{{color_module}}

const QUAD = array<vec2<f32>, 4>(
    vec2<f32>(-1.0, -1.0),
    vec2<f32>(1.0, -1.0),
    vec2<f32>(-1.0, 1.0),
    vec2<f32>(1.0, 1.0),
);

@vertex
fn vs_main(@builtin(instance_index) i: u32, @builtin(vertex_index) v: u32) -> VSOut {
    let x = f32(textureLoad(x_coords, flat_texel_coord(i, textureDimensions(x_coords).x), 0).r);
    let y = f32(textureLoad(y_coords, flat_texel_coord(i, textureDimensions(y_coords).x), 0).r);
    let z = f32(textureLoad(z_coords, flat_texel_coord(i, textureDimensions(z_coords).x), 0).r);
    let p = vec3<f32>(x, y, z);

    let aspect = u.layer_size.x / u.layer_size.y;

    // Perspective projection: 45 degrees vertical field of view, depth from
    // the near plane to the far plane mapped to -1 .. 1.
    let fov_y = 0.785398;
    let f = 1.0 / tan(fov_y / 2.0);
    let near = 0.1;
    let far = 100.0;
    let nf = 1.0 / (near - far);
    let projection = mat4x4<f32>(
        vec4<f32>(f / aspect, 0.0, 0.0, 0.0),
        vec4<f32>(0.0, f, 0.0, 0.0),
        vec4<f32>(0.0, 0.0, (far + near) * nf, -1.0),
        vec4<f32>(0.0, 0.0, 2.0 * far * near * nf, 0.0),
    );

    let clip = (projection * u.camera_view) * vec4<f32>(p, 1.0);

    // The radius in normalized device units, per axis, so that marks stay
    // round on a rectangle that is not square.
    let radius_ndc = vec2<f32>(u.point_radius * 2.0 / u.layer_size.x, u.point_radius * 2.0 / u.layer_size.y);
    let corner = QUAD[v % 4u];
    let offset = corner * radius_ndc;

    var out: VSOut;
    // Scaled by w: after the perspective division the quad keeps its pixel
    // size at every depth.
    out.position = in_draw_area(vec4<f32>(clip.xy + offset * clip.w, clip.z, clip.w));
    out.corner = corner;
    out.instance_index = i;
    return out;
}

@fragment
fn fs_main(vin: VSOut) -> FSOut {
    var alpha = 1.0;
    if (u.point_shape_mode == 1u) {
        let dist = length(vin.corner);
        let edge = fwidth(dist);
        alpha = 1.0 - smoothstep(1.0 - edge, 1.0 + edge, dist);
        if (alpha < 0.001) {
            discard;
        }
    }

    var out: FSOut;
    out.color = vec4<f32>(get_fill_color(vin.instance_index), alpha);
    return out;
}

{{draw_area}}
