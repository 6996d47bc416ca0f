// categorical criterion without included codes: no element passes
fn {{criteria_fn_name}}(instance_index: u32) -> bool {
    return false;
}
