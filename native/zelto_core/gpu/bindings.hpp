// The bindings of bind group 0 of a pipeline, recorded once for both its
// layout and its bind group: every draw (layers/layer_draw.hpp) and every
// compute dispatch (compute/reduce.cpp) numbers and fills its bindings here.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include <webgpu.h>

#include "zelto_core/gpu/context.hpp"
#include "zelto_core/gpu/handles.hpp"
#include "zelto_core/shader_modules.hpp"

namespace zelto::gpu {

// Numbers are handed out in order from 0: each call returns the number it
// gave and records the layout entry and the bind group entry of that binding
// together.  A module preparation is given next() as its first binding and
// its textures are then recorded with textures().
class Bindings {
public:
    // A whole buffer of `size` bytes.
    std::uint32_t buffer(WGPUBuffer buffer, std::uint64_t size, WGPUBufferBindingType type,
                         WGPUShaderStage visibility);
    // The same at the given number, which the numbering skips: a binding that
    // shared WGSL declares at a fixed number.
    std::uint32_t buffer_at(std::uint32_t binding, WGPUBuffer buffer, std::uint64_t size, WGPUBufferBindingType type,
                            WGPUShaderStage visibility);
    // A 2-D, single-sampled texture view.
    std::uint32_t texture(WGPUTextureView view, WGPUTextureSampleType sample_type, WGPUShaderStage visibility);
    std::uint32_t sampler(WGPUSampler sampler, WGPUSamplerBindingType type, WGPUShaderStage visibility);
    // The textures at consecutive numbers; returns the first (next() when
    // there are none).
    std::uint32_t textures(std::span<const PreparedColorTexture> textures, WGPUShaderStage visibility);
    // Leaves the next number unbound: a binding that the shader declares for
    // an entry point other than the pipeline's.
    void skip() { ++next_; }

    // The number the next binding gets.
    std::uint32_t next() const { return next_; }

    std::span<const WGPUBindGroupLayoutEntry> layout() const { return layout_; }
    std::span<const WGPUBindGroupEntry> entries() const { return entries_; }

    // The bind group of these bindings in `layout` (made from layout()), on
    // `ctx`'s device; the device's errors are left to the caller to check.
    BindGroup bind_group(const GpuContext& ctx, WGPUBindGroupLayout layout, std::string_view label = {}) const;

private:
    std::vector<WGPUBindGroupLayoutEntry> layout_;
    std::vector<WGPUBindGroupEntry> entries_;
    std::uint32_t next_ = 0;
};

}  // namespace zelto::gpu
