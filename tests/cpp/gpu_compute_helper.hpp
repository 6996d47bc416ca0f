// A small compute harness for GPU tests: runs a WGSL compute shader with a
// given set of bindings and reads back one storage buffer.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <webgpu.h>

#include "zelto_core/cache_gpu.hpp"
#include "zelto_core/gpu/bindings.hpp"
#include "zelto_core/gpu/context.hpp"
#include "zelto_core/gpu/handles.hpp"
#include "zelto_core/gpu/submit.hpp"

namespace zelto::test {

// Turns an absent device into an exception that carries the loader's message, so a test body can
// use the result without checking it. The device is moved out of the optional and the caller owns
// it.
inline gpu::GpuDevice make_test_device() {
    auto dev = cache::init_gpu_context();
    if (!dev) throw Error("no GPU device: " + gpu::load_failure());
    return std::move(*dev);
}

// Runs `wgsl` (entry point "main") with the bindings, plus a read-write
// storage buffer of `out_words` 32-bit words at `out_binding` (a number the
// bindings left free), dispatching
// `groups` workgroups; returns the buffer.  Every device error (a shader that
// does not compile, a binding that does not match) throws zelto::Error.
inline std::vector<std::uint32_t> run_compute(const GpuContext& ctx, const std::string& wgsl, const gpu::Bindings& b,
                                              std::uint32_t out_binding, std::size_t out_words,
                                              std::uint32_t groups) {
    const gpu::Api& api = gpu::api();
    // Small outputs are padded to 16 bytes: one word needs 4 but gets 16, and zero words still
    // give a buffer that can be bound. Only out_words * 4 bytes are returned to the caller.
    const std::uint64_t size = std::max<std::uint64_t>(out_words * 4, 16);

    WGPUBufferDescriptor bd = WGPU_BUFFER_DESCRIPTOR_INIT;
    bd.label = gpu::sv("test output");
    bd.size = size;
    bd.usage = WGPUBufferUsage_Storage | WGPUBufferUsage_CopySrc;
    // WebGPU lets MapRead be combined only with CopyDst, so the shader writes to this buffer and a
    // second one of equal size receives a copy for mapping. The descriptor is reused, with label
    // and usage changed.
    gpu::Buffer out(api.DeviceCreateBuffer(ctx.device, &bd));
    bd.label = gpu::sv("test read-back");
    bd.usage = WGPUBufferUsage_MapRead | WGPUBufferUsage_CopyDst;
    gpu::Buffer readback(api.DeviceCreateBuffer(ctx.device, &bd));

    // The given bindings are const, so both lists are copied before the output is added. Layout
    // and entries must gain the same binding number, or creating the bind group fails.
    std::vector<WGPUBindGroupLayoutEntry> layout(b.layout().begin(), b.layout().end());
    std::vector<WGPUBindGroupEntry> entries(b.entries().begin(), b.entries().end());
    WGPUBindGroupLayoutEntry le = WGPU_BIND_GROUP_LAYOUT_ENTRY_INIT;
    le.binding = out_binding;
    le.visibility = WGPUShaderStage_Compute;
    le.buffer.type = WGPUBufferBindingType_Storage;
    layout.push_back(le);
    WGPUBindGroupEntry be = WGPU_BIND_GROUP_ENTRY_INIT;
    be.binding = out_binding;
    be.buffer = out.get();
    be.size = size;
    entries.push_back(be);

    WGPUShaderSourceWGSL src = WGPU_SHADER_SOURCE_WGSL_INIT;
    src.code = gpu::sv(wgsl);
    WGPUShaderModuleDescriptor md = WGPU_SHADER_MODULE_DESCRIPTOR_INIT;
    md.nextInChain = &src.chain;
    md.label = gpu::sv("test shader");
    gpu::ShaderModule module(api.DeviceCreateShaderModule(ctx.device, &md));
    // Creation calls report errors through the device and still return a handle. Checking here
    // makes a shader that fails to compile show up under its own message, before the objects built
    // on it add theirs.
    ctx.check_errors();

    WGPUBindGroupLayoutDescriptor bgld = WGPU_BIND_GROUP_LAYOUT_DESCRIPTOR_INIT;
    bgld.entryCount = layout.size();
    bgld.entries = layout.data();
    gpu::BindGroupLayout bgl(api.DeviceCreateBindGroupLayout(ctx.device, &bgld));
    WGPUBindGroupDescriptor bgd = WGPU_BIND_GROUP_DESCRIPTOR_INIT;
    bgd.layout = bgl.get();
    bgd.entryCount = entries.size();
    bgd.entries = entries.data();
    gpu::BindGroup bg(api.DeviceCreateBindGroup(ctx.device, &bgd));
    // There is a single group, set at index 0 below, so the shader has to declare its bindings in
    // @group(0).
    WGPUBindGroupLayout layouts[] = {bgl.get()};
    WGPUPipelineLayoutDescriptor pld = WGPU_PIPELINE_LAYOUT_DESCRIPTOR_INIT;
    pld.bindGroupLayoutCount = 1;
    pld.bindGroupLayouts = layouts;
    gpu::PipelineLayout pl(api.DeviceCreatePipelineLayout(ctx.device, &pld));
    WGPUComputePipelineDescriptor cpd = WGPU_COMPUTE_PIPELINE_DESCRIPTOR_INIT;
    cpd.layout = pl.get();
    cpd.compute.module = module.get();
    cpd.compute.entryPoint = gpu::sv("main");
    gpu::ComputePipeline pipeline(api.DeviceCreateComputePipeline(ctx.device, &cpd));
    // Layout, bind group and pipeline errors are collected together here, before any work is
    // recorded with them.
    ctx.check_errors();

    gpu::CommandEncoder enc(api.DeviceCreateCommandEncoder(ctx.device, nullptr));
    {
        gpu::ComputePassEncoder pass(api.CommandEncoderBeginComputePass(enc.get(), nullptr));
        api.ComputePassEncoderSetPipeline(pass.get(), pipeline.get());
        api.ComputePassEncoderSetBindGroup(pass.get(), 0, bg.get(), 0, nullptr);
        api.ComputePassEncoderDispatchWorkgroups(pass.get(), groups, 1, 1);
        // The pass must be ended before the encoder accepts the copy below; leaving the scope
        // releases the handle but does not end the pass.
        api.ComputePassEncoderEnd(pass.get());
    }
    api.CommandEncoderCopyBufferToBuffer(enc.get(), out.get(), 0, readback.get(), 0, size);
    // Sized before the call because the callback copies straight into it. The callback holds a
    // reference to this local, which works since the words are filled by the time submit_and_read
    // returns.
    std::vector<std::uint32_t> words(out_words);
    gpu::submit_and_read(ctx, std::move(enc), std::move(readback), "test read-back failed",
                         [&](std::span<const std::uint8_t> mapped) {
                             std::memcpy(words.data(), mapped.data(), out_words * 4);
                         });
    return words;
}

}  // namespace zelto::test
