// Owning handles of WebGPU objects: each releases its object once, on
// destruction.  Only objects created through a loaded library are ever held,
// so the release always finds the entry point table.
#pragma once

#include <utility>

#include "zelto_core/gpu/wgpu_api.hpp"

namespace zelto::gpu {

// Release is a pointer to a member of Api, so the entry point is looked up in the loaded table
// when an object is let go, and a Handle stores nothing but the raw handle. Null means empty: an
// empty Handle never touches the table, so destroying one does not load the library.
template <class H, auto Release>
class Handle {
public:
    Handle() = default;
    explicit Handle(H h) : h_(h) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
    Handle& operator=(Handle&& o) noexcept {
        // Moving a Handle onto itself would otherwise release its object and leave it empty.
        if (this != &o) {
            reset();
            h_ = std::exchange(o.h_, nullptr);
        }
        return *this;
    }
    ~Handle() { reset(); }

    H get() const { return h_; }
    explicit operator bool() const { return h_ != nullptr; }
    // Gives the object up without releasing it: the caller now owes the release.
    H release() { return std::exchange(h_, nullptr); }
    // Takes over h without adding a reference. The old object is released first, so h must not be
    // the one already held unless the caller owns a second reference to it.
    void reset(H h = nullptr) {
        if (h_) (try_api()->*Release)(h_);
        h_ = h;
    }

private:
    H h_ = nullptr;
};

using Device = Handle<WGPUDevice, &Api::DeviceRelease>;
using Queue = Handle<WGPUQueue, &Api::QueueRelease>;
using Buffer = Handle<WGPUBuffer, &Api::BufferRelease>;
using Texture = Handle<WGPUTexture, &Api::TextureRelease>;
using TextureView = Handle<WGPUTextureView, &Api::TextureViewRelease>;
using Sampler = Handle<WGPUSampler, &Api::SamplerRelease>;
using ShaderModule = Handle<WGPUShaderModule, &Api::ShaderModuleRelease>;
using BindGroupLayout = Handle<WGPUBindGroupLayout, &Api::BindGroupLayoutRelease>;
using BindGroup = Handle<WGPUBindGroup, &Api::BindGroupRelease>;
using PipelineLayout = Handle<WGPUPipelineLayout, &Api::PipelineLayoutRelease>;
using RenderPipeline = Handle<WGPURenderPipeline, &Api::RenderPipelineRelease>;
using ComputePipeline = Handle<WGPUComputePipeline, &Api::ComputePipelineRelease>;
using CommandEncoder = Handle<WGPUCommandEncoder, &Api::CommandEncoderRelease>;
using CommandBuffer = Handle<WGPUCommandBuffer, &Api::CommandBufferRelease>;
using RenderPassEncoder = Handle<WGPURenderPassEncoder, &Api::RenderPassEncoderRelease>;
using ComputePassEncoder = Handle<WGPUComputePassEncoder, &Api::ComputePassEncoderRelease>;

}  // namespace zelto::gpu
