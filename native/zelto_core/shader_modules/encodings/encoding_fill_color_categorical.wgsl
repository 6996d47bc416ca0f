// fill_color: Categorical / CategoricalCustom
@group(0) @binding({{fill_color_labels_bidx}}) var fill_color_labels: texture_2d<{{fill_color_labels_dtype}}>;
@group(0) @binding({{fill_color_palette_bidx}}) var fill_color_palette: texture_2d<f32>;

fn get_fill_color(instance_index: u32) -> vec3<f32> {
    let raw = texel_code_{{fill_color_labels_dtype}}(textureLoad(fill_color_labels, flat_texel_coord(instance_index, textureDimensions(fill_color_labels).x), 0).x);
    let n = i32(textureDimensions(fill_color_palette).x);
    // A label wraps around the palette; a negative one counts back from its end.
    let idx = u32(((raw % n) + n) % n);
    return textureLoad(fill_color_palette, vec2<u32>(idx, 0u), 0).rgb;
}
