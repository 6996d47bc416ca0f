// Fits the data square [-1, 1]^2 into a layer of the given aspect ratio
// (width / height).  aspect_ratio_mode: 0 ignore, 1 contain, 2 cover;
// aspect_ratio_alignment_mode: 0 center, 1 start, 2 end.  Needs `scale` and
// `translate`.
fn get_aspect_ratio_mat(layer_aspect_ratio: f32, aspect_ratio_mode: u32, aspect_ratio_alignment_mode: u32) -> mat4x4<f32> {
    let a = layer_aspect_ratio;
    var sx = 1.0;
    var sy = 1.0;
    if (aspect_ratio_mode == 1u) {
        if (a > 1.0) {
            sx = 1.0 / a;
        } else if (a < 1.0) {
            sy = a;
        }
    } else if (aspect_ratio_mode == 2u) {
        if (a > 1.0) {
            sy = a;
        } else if (a < 1.0) {
            sx = 1.0 / a;
        }
    }
    var tx = 0.0;
    var ty = 0.0;
    if (aspect_ratio_alignment_mode == 1u) {
        tx = sx - 1.0;
        ty = sy - 1.0;
    } else if (aspect_ratio_alignment_mode == 2u) {
        tx = 1.0 - sx;
        ty = 1.0 - sy;
    }
    return translate(tx, ty, 0.0) * scale(sx, sy, 1.0);
}
