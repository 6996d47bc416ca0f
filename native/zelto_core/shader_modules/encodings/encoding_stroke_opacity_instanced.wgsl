// stroke_opacity: per element
@group(0) @binding({{stroke_opacity_values_bidx}}) var stroke_opacity_values: texture_2d<{{stroke_opacity_values_dtype}}>;

fn get_stroke_opacity(poly_index: u32) -> f32 {
    // Clamped to [0, 1] as the SVG reads it; not-a-number is kept (such an
    // element is not drawn).
    return opacity_in_range(f32(textureLoad(stroke_opacity_values, flat_texel_coord(poly_index, textureDimensions(stroke_opacity_values).x), 0).x));
}
