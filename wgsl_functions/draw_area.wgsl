// Where a layer's area lies in the viewport of its draw.  A viewport is at
// most the device's largest texture side: a larger area (or one beyond the
// range a viewport may start in) is drawn in a viewport over the part of it
// that meets the output, and a vertex placed in the area's normalized device
// coordinates is moved into the viewport's by (x, y) * map.xy + map.zw.
@group(0) @binding({{draw_area_map_bidx}}) var<storage, read> draw_area_map: vec4<f32>;

fn in_draw_area(p: vec4<f32>) -> vec4<f32> {
    return vec4<f32>(p.xy * draw_area_map.xy + draw_area_map.zw * p.w, p.z, p.w);
}
