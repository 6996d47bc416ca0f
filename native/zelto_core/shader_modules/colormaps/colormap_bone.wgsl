fn bone(x: f32) -> vec4<f32> {
    const e0: f32 = 0.0;
    const e1: f32 = 0.376;
    const e2: f32 = 0.753;
    const e3: f32 = 1.0;
    const v0 = vec4<f32>(0.0, 0.0, 0.0, 1.0);
    const v1 = vec4<f32>(0.32941177, 0.32941177, 0.45490196, 1.0);
    const v2 = vec4<f32>(0.6627451, 0.78431374, 0.78431374, 1.0);
    const v3 = vec4<f32>(1.0, 1.0, 1.0, 1.0);
    let a0 = smoothstep(e0, e1, x);
    let a1 = smoothstep(e1, e2, x);
    let a2 = smoothstep(e2, e3, x);
    return max(max(mix(v0, v1, a0) * step(e0, x) * step(x, e1),
        mix(v1, v2, a1) * step(e1, x) * step(x, e2)),
        mix(v2, v3, a2) * step(e2, x) * step(x, e3));
}
