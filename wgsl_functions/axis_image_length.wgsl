// The length of the vector v: what a size in data units measures on the
// screen is the length of the image of a data axis's unit vector, so that a
// turn of the camera or the model matrix keeps it.  Exactly |v.x| or |v.y|
// when the other is 0 (a map that neither turns nor shears keeps a size to
// the last bit); scaled by the larger side, so that no square overflows.
// The CPU computes the same (positioning::axis_image_length).
fn axis_image_length(v: vec2<f32>) -> f32 {
    let a = abs(v);
    if (a.x == 0.0) {
        return a.y;
    }
    if (a.y == 0.0) {
        return a.x;
    }
    let m = max(a.x, a.y);
    let n = min(a.x, a.y);
    if (m > 3.40282347e+38) {
        return m;
    }
    let q = n / m;
    return m * sqrt(1.0 + q * q);
}
