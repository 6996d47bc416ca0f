@group(0) @binding({{values_bidx}}) var channel_{{stroke_or_fill_property}}_values_{{c_idx}}: texture_2d<{{values_dtype}}>;

fn get_channel_{{stroke_or_fill_property}}_{{c_idx}}(label_index: u32) -> vec3<f32> {
    var x = f32(textureLoad(channel_{{stroke_or_fill_property}}_values_{{c_idx}}, flat_texel_coord(label_index, textureDimensions(channel_{{stroke_or_fill_property}}_values_{{c_idx}}).x), 0).x);
    let lo = u.channels[{{c_idx}}].{{stroke_or_fill_property}}_domain.x;
    let hi = u.channels[{{c_idx}}].{{stroke_or_fill_property}}_domain.y;
    x = (x - lo) / max(hi - lo, 1e-20);
    // A value that is not a number has no place on the colormap: black, as
    // on the CPU.
    if (not_a_number(x)) {
        return vec3<f32>(0.0, 0.0, 0.0);
    }
    x = clamp(x, 0.0, 1.0);
    if (u.channels[{{c_idx}}].{{stroke_or_fill_property}}_reverse == 1u) {
        x = 1.0 - x;
    }
    return {{colormap_fn_name}}(x).rgb;
}
