// point_radius: per element
@group(0) @binding({{point_radius_values_bidx}}) var point_radius_values: texture_2d<{{point_radius_values_dtype}}>;

fn get_point_radius(instance_index: u32) -> f32 {
    return f32(textureLoad(point_radius_values, flat_texel_coord(instance_index, textureDimensions(point_radius_values).x), 0).x);
}
