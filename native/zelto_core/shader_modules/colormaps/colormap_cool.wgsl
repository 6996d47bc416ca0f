fn cool(x: f32) -> vec4<f32> {
    const e0: f32 = 0.0;
    const e1: f32 = 0.13;
    const e2: f32 = 0.25;
    const e3: f32 = 0.38;
    const e4: f32 = 0.5;
    const e5: f32 = 0.63;
    const e6: f32 = 0.75;
    const e7: f32 = 0.88;
    const e8: f32 = 1.0;
    const v0 = vec4<f32>(0.49019608, 0.0, 0.7019608, 1.0);
    const v1 = vec4<f32>(0.45490196, 0.0, 0.85490197, 1.0);
    const v2 = vec4<f32>(0.38431373, 0.2901961, 0.92941177, 1.0);
    const v3 = vec4<f32>(0.26666668, 0.57254905, 0.90588236, 1.0);
    const v4 = vec4<f32>(0.0, 0.8, 0.77254903, 1.0);
    const v5 = vec4<f32>(0.0, 0.96862745, 0.57254905, 1.0);
    const v6 = vec4<f32>(0.0, 1.0, 0.34509805, 1.0);
    const v7 = vec4<f32>(0.15686275, 1.0, 0.03137255, 1.0);
    const v8 = vec4<f32>(0.5764706, 1.0, 0.0, 1.0);
    let a0 = smoothstep(e0, e1, x);
    let a1 = smoothstep(e1, e2, x);
    let a2 = smoothstep(e2, e3, x);
    let a3 = smoothstep(e3, e4, x);
    let a4 = smoothstep(e4, e5, x);
    let a5 = smoothstep(e5, e6, x);
    let a6 = smoothstep(e6, e7, x);
    let a7 = smoothstep(e7, e8, x);
    return max(max(max(max(max(max(max(mix(v0, v1, a0) * step(e0, x) * step(x, e1),
        mix(v1, v2, a1) * step(e1, x) * step(x, e2)),
        mix(v2, v3, a2) * step(e2, x) * step(x, e3)),
        mix(v3, v4, a3) * step(e3, x) * step(x, e4)),
        mix(v4, v5, a4) * step(e4, x) * step(x, e5)),
        mix(v5, v6, a5) * step(e5, x) * step(x, e6)),
        mix(v6, v7, a6) * step(e6, x) * step(x, e7)),
        mix(v7, v8, a7) * step(e7, x) * step(x, e8));
}
