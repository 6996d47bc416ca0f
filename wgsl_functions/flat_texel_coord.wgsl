// The texel of a data texture `width` texels wide that holds element idx.
fn flat_texel_coord(idx: u32, width: u32) -> vec2<u32> {
    return vec2<u32>(idx % width, idx / width);
}
