// fill_opacity: per element
@group(0) @binding({{fill_opacity_values_bidx}}) var fill_opacity_values: texture_2d<{{fill_opacity_values_dtype}}>;

fn get_fill_opacity(color_index: u32) -> f32 {
    // Clamped to [0, 1] as the SVG reads it; not-a-number is kept (such an
    // element is not drawn).
    return opacity_in_range(f32(textureLoad(fill_opacity_values, flat_texel_coord(color_index, textureDimensions(fill_opacity_values).x), 0).x));
}
