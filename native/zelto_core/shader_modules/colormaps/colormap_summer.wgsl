fn summer(x: f32) -> vec4<f32> {
    const e0: f32 = 0.0;
    const e1: f32 = 1.0;
    const v0 = vec4<f32>(0.0, 0.5019608, 0.4, 1.0);
    const v1 = vec4<f32>(1.0, 1.0, 0.4, 1.0);
    let a0 = smoothstep(e0, e1, x);
    return mix(v0, v1, a0) * step(e0, x) * step(x, e1);
}
