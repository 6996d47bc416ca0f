// stroke_opacity: uniform (or no encoding)
fn get_stroke_opacity(poly_index: u32) -> f32 {
    return opacity_in_range(u.stroke_opacity);
}
