// point_radius: uniform (or no encoding)
fn get_point_radius(instance_index: u32) -> f32 {
    return u.point_radius;
}
