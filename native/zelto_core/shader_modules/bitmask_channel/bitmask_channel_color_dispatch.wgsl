fn get_channel_{{stroke_or_fill_property}}(channel_index: u32, label_index: u32) -> vec3<f32> {
    switch channel_index {
        {{switch_cases}}
        default: { return vec3<f32>(0.0, 0.0, 0.0); }
    }
}
