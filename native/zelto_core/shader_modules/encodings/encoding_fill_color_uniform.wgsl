// fill_color: UniformRgb (or no encoding)
fn get_fill_color(instance_index: u32) -> vec3<f32> {
    return u.fill_color.rgb;
}
