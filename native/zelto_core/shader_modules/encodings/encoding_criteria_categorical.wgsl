// categorical criterion: the element's code is one of the included codes
@group(0) @binding({{criteria_data_bidx}}) var {{criteria_data_var}}: texture_2d<{{criteria_data_dtype}}>;

fn {{criteria_fn_name}}(instance_index: u32) -> bool {
    let code = texel_code_{{criteria_data_dtype}}(textureLoad({{criteria_data_var}}, flat_texel_coord(instance_index, textureDimensions({{criteria_data_var}}).x), 0).x);
    var included = array<i32, {{criteria_included_len}}>({{criteria_included_codes}});
    for (var k = 0u; k < {{criteria_included_len}}u; k = k + 1u) {
        if (included[k] == code) {
            return true;
        }
    }
    return false;
}
