// Turns the premultiplied colours of the layered pass back into straight alpha.

@group(0) @binding(0) var premultiplied: texture_2d<f32>;

// One triangle that covers the whole target: no vertex buffer, no seam.
@vertex
fn vs_main(@builtin(vertex_index) index: u32) -> @builtin(position) vec4<f32> {
    var corners = array<vec2<f32>, 3>(vec2<f32>(-1.0, -1.0), vec2<f32>(3.0, -1.0), vec2<f32>(-1.0, 3.0));
    return vec4<f32>(corners[index], 0.0, 1.0);
}

@fragment
fn fs_main(@builtin(position) position: vec4<f32>) -> @location(0) vec4<f32> {
    let texel = vec2<i32>(i32(position.x), i32(position.y));
    let c = textureLoad(premultiplied, texel, 0);
    if (c.a > 0.0) {
        return vec4<f32>(c.rgb / c.a, c.a);
    }
    return c;
}
