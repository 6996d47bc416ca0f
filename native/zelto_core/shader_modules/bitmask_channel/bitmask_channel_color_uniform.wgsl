fn get_channel_{{stroke_or_fill_property}}_{{c_idx}}(label_index: u32) -> vec3<f32> {
    return u.channels[{{c_idx}}].{{stroke_or_fill_property}}_static.rgb;
}
