// fill_opacity: uniform (or no encoding)
fn get_fill_opacity(color_index: u32) -> f32 {
    return opacity_in_range(u.fill_opacity);
}
