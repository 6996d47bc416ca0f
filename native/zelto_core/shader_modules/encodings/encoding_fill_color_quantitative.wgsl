// fill_color: Quantitative
{{colormap_fn_source}}
@group(0) @binding({{fill_color_values_bidx}}) var fill_color_values: texture_2d<{{fill_color_values_dtype}}>;

fn get_fill_color(instance_index: u32) -> vec3<f32> {
    var x = f32(textureLoad(fill_color_values, flat_texel_coord(instance_index, textureDimensions(fill_color_values).x), 0).x);
    let lo = u.fill_color_domain.x;
    let hi = u.fill_color_domain.y;
    x = (x - lo) / max(hi - lo, 1e-20);
    // A value that is not a number has no place on the colormap: black, as
    // on the CPU.
    if (not_a_number(x)) {
        return vec3<f32>(0.0, 0.0, 0.0);
    }
    x = clamp(x, 0.0, 1.0);
    if (u.fill_color_reverse == 1u) {
        x = 1.0 - x;
    }
    return {{colormap_fn_name}}(x).rgb;
}
