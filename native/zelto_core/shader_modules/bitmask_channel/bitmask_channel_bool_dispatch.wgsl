fn get_channel_{{stroke_or_fill_property}}(channel_index: u32, label_index: u32) -> bool {
    switch channel_index {
        {{switch_cases}}
        default: { return true; }
    }
}
