// stroke_width: uniform (or no encoding)
fn get_stroke_width(poly_index: u32) -> f32 {
    return u.stroke_width;
}
