/*
 * Turns each resource into a matched pair of descriptors, one for the bind group layout and one
 * for the bind group, under the same binding number. Numbers come from the shared counter next_,
 * except in buffer_at, where the caller picks one. The entries hold plain handles, so the
 * resources must still exist when bind_group reads them.
 */
#include "zelto_core/gpu/bindings.hpp"

namespace zelto::gpu {

std::uint32_t Bindings::buffer(WGPUBuffer buffer, std::uint64_t size, WGPUBufferBindingType type,
                               WGPUShaderStage visibility) {
    return buffer_at(next_++, buffer, size, type, visibility);
}

// Leaves next_ untouched, so a caller fixing number 2 must call skip() when next() is 2, or the
// following binding would take 2 as well.
std::uint32_t Bindings::buffer_at(std::uint32_t binding, WGPUBuffer buffer, std::uint64_t size,
                                  WGPUBufferBindingType type, WGPUShaderStage visibility) {
    WGPUBindGroupLayoutEntry e = WGPU_BIND_GROUP_LAYOUT_ENTRY_INIT;
    e.binding = binding;
    e.visibility = visibility;
    e.buffer.type = type;
    e.buffer.hasDynamicOffset = false;
    // Zero defers the check of the buffer's size against the shader from pipeline creation to the
    // draw or dispatch.
    e.buffer.minBindingSize = 0;
    layout_.push_back(e);
    WGPUBindGroupEntry g = WGPU_BIND_GROUP_ENTRY_INIT;
    g.binding = binding;
    g.buffer = buffer;
    g.offset = 0;
    g.size = size;
    entries_.push_back(g);
    return binding;
}

std::uint32_t Bindings::texture(WGPUTextureView view, WGPUTextureSampleType sample_type,
                                WGPUShaderStage visibility) {
    const std::uint32_t binding = next_++;
    layout_.push_back(shader_modules::texture_layout_entry(binding, sample_type, visibility));
    entries_.push_back(shader_modules::texture_entry(binding, view));
    return binding;
}

std::uint32_t Bindings::sampler(WGPUSampler sampler, WGPUSamplerBindingType type, WGPUShaderStage visibility) {
    const std::uint32_t binding = next_++;
    WGPUBindGroupLayoutEntry e = WGPU_BIND_GROUP_LAYOUT_ENTRY_INIT;
    e.binding = binding;
    e.visibility = visibility;
    e.sampler.type = type;
    layout_.push_back(e);
    WGPUBindGroupEntry g = WGPU_BIND_GROUP_ENTRY_INIT;
    g.binding = binding;
    g.sampler = sampler;
    entries_.push_back(g);
    return binding;
}

std::uint32_t Bindings::textures(std::span<const PreparedColorTexture> textures, WGPUShaderStage visibility) {
    // Read before the loop because texture() advances next_: from 3, two textures take 3 and 4,
    // and 3 is returned.
    const std::uint32_t first = next();
    for (const auto& t : textures) texture(t.view.get(), t.sample_type, visibility);
    return first;
}

BindGroup Bindings::bind_group(const GpuContext& ctx, WGPUBindGroupLayout layout, std::string_view label) const {
    WGPUBindGroupDescriptor desc = WGPU_BIND_GROUP_DESCRIPTOR_INIT;
    if (!label.empty()) desc.label = sv(label);
    desc.layout = layout;
    desc.entryCount = entries_.size();
    desc.entries = entries_.data();
    return BindGroup(api().DeviceCreateBindGroup(ctx.device, &desc));
}

}  // namespace zelto::gpu
