fn jet(x: f32) -> vec4<f32> {
    const e0: f32 = 0.0;
    const e1: f32 = 0.125;
    const e2: f32 = 0.375;
    const e3: f32 = 0.625;
    const e4: f32 = 0.875;
    const e5: f32 = 1.0;
    const v0 = vec4<f32>(0.0, 0.0, 0.5137255, 1.0);
    const v1 = vec4<f32>(0.0, 0.23529412, 0.6666667, 1.0);
    const v2 = vec4<f32>(0.019607844, 1.0, 1.0, 1.0);
    const v3 = vec4<f32>(1.0, 1.0, 0.0, 1.0);
    const v4 = vec4<f32>(0.98039216, 0.0, 0.0, 1.0);
    const v5 = vec4<f32>(0.5019608, 0.0, 0.0, 1.0);
    let a0 = smoothstep(e0, e1, x);
    let a1 = smoothstep(e1, e2, x);
    let a2 = smoothstep(e2, e3, x);
    let a3 = smoothstep(e3, e4, x);
    let a4 = smoothstep(e4, e5, x);
    return max(max(max(max(mix(v0, v1, a0) * step(e0, x) * step(x, e1),
        mix(v1, v2, a1) * step(e1, x) * step(x, e2)),
        mix(v2, v3, a2) * step(e2, x) * step(x, e3)),
        mix(v3, v4, a3) * step(e3, x) * step(x, e4)),
        mix(v4, v5, a4) * step(e4, x) * step(x, e5));
}
