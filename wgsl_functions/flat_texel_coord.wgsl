// The texel of a data texture `width` texels wide that holds element idx.
fn flat_texel_coord(idx: u32, width: u32) -> vec2<u32> {
    return vec2<u32>(idx % width, idx / width);
}

// Whether v is not a number, read from its bits: comparisons of v with itself
// may be folded away by the driver's compiler.
fn not_a_number(v: f32) -> bool {
    return (bitcast<u32>(v) & 0x7fffffffu) > 0x7f800000u;
}

// Whether v is NaN or infinite, read from its bits as not_a_number is.  An
// element with such a position or size is not drawn (layer_common.hpp holds
// the whole rule for values that are not finite).
fn not_finite(v: f32) -> bool {
    return (bitcast<u32>(v) & 0x7fffffffu) >= 0x7f800000u;
}

// A texel of a data texture as a category code, for each texel type: integers
// by their value (u32 by its bits), floats rounded toward zero and clamped,
// NaN and the infinities giving code 0 as on the CPU.
fn texel_code_f32(v: f32) -> i32 {
    if (not_finite(v)) {
        return 0;
    }
    return i32(v);
}
fn texel_code_i32(v: i32) -> i32 {
    return v;
}
fn texel_code_u32(v: u32) -> i32 {
    return i32(v);
}

// An opacity clamped to [0, 1], not-a-number kept.
fn opacity_in_range(v: f32) -> f32 {
    if (not_a_number(v)) {
        return v;
    }
    return clamp(v, 0.0, 1.0);
}
