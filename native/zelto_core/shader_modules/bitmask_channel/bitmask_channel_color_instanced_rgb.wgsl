@group(0) @binding({{r_bidx}}) var channel_{{stroke_or_fill_property}}_r_{{c_idx}}: texture_2d<{{r_dtype}}>;
@group(0) @binding({{g_bidx}}) var channel_{{stroke_or_fill_property}}_g_{{c_idx}}: texture_2d<{{g_dtype}}>;
@group(0) @binding({{b_bidx}}) var channel_{{stroke_or_fill_property}}_b_{{c_idx}}: texture_2d<{{b_dtype}}>;

fn get_channel_{{stroke_or_fill_property}}_{{c_idx}}(label_index: u32) -> vec3<f32> {
    let r = f32(textureLoad(channel_{{stroke_or_fill_property}}_r_{{c_idx}}, flat_texel_coord(label_index, textureDimensions(channel_{{stroke_or_fill_property}}_r_{{c_idx}}).x), 0).x);
    let g = f32(textureLoad(channel_{{stroke_or_fill_property}}_g_{{c_idx}}, flat_texel_coord(label_index, textureDimensions(channel_{{stroke_or_fill_property}}_g_{{c_idx}}).x), 0).x);
    let b = f32(textureLoad(channel_{{stroke_or_fill_property}}_b_{{c_idx}}, flat_texel_coord(label_index, textureDimensions(channel_{{stroke_or_fill_property}}_b_{{c_idx}}).x), 0).x);
    return rgb_fractions(r, g, b);
}
