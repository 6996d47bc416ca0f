@group(0) @binding({{rgb_bidx}}) var channel_{{stroke_or_fill_property}}_rgb_{{c_idx}}: texture_2d<{{rgb_dtype}}>;

fn get_channel_{{stroke_or_fill_property}}_{{c_idx}}(label_index: u32) -> vec3<f32> {
    let width = textureDimensions(channel_{{stroke_or_fill_property}}_rgb_{{c_idx}}).x;
    let base = label_index * 3u;
    let r = f32(textureLoad(channel_{{stroke_or_fill_property}}_rgb_{{c_idx}}, flat_texel_coord(base, width), 0).x);
    let g = f32(textureLoad(channel_{{stroke_or_fill_property}}_rgb_{{c_idx}}, flat_texel_coord(base + 1u, width), 0).x);
    let b = f32(textureLoad(channel_{{stroke_or_fill_property}}_rgb_{{c_idx}}, flat_texel_coord(base + 2u, width), 0).x);
    return rgb_fractions(r, g, b);
}
