// fill_color: InstancedRgbInterleaved
@group(0) @binding({{fill_color_rgb_bidx}}) var fill_color_rgb: texture_2d<{{fill_color_rgb_dtype}}>;

fn get_fill_color(instance_index: u32) -> vec3<f32> {
    let w = textureDimensions(fill_color_rgb).x;
    let base = instance_index * 3u;
    let r = f32(textureLoad(fill_color_rgb, flat_texel_coord(base, w), 0).x);
    let g = f32(textureLoad(fill_color_rgb, flat_texel_coord(base + 1u, w), 0).x);
    let b = f32(textureLoad(fill_color_rgb, flat_texel_coord(base + 2u, w), 0).x);
    return vec3<f32>(r, g, b) / 255.0;
}
