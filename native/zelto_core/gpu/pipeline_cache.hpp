// The shader modules, bind group layouts, pipeline layouts and pipelines of
// one device, kept across the calls the device serves and keyed by their whole
// description, so that a plot drawn again compiles nothing.  Also the one
// colour target every layer draws into.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include <webgpu.h>

#include "zelto_core/gpu/context.hpp"
#include "zelto_core/gpu/handles.hpp"

namespace zelto::gpu {

// ---- the layered target ----------------------------------------------------------

// The format of the layered render target.
inline constexpr WGPUTextureFormat kRasterFormat = WGPUTextureFormat_RGBA8Unorm;

// The blend every pipeline drawing into the layered pass uses: colour
// src × src.a + dst × (1 − src.a), alpha src.a + dst.a × (1 − src.a).  Layers
// output straight-alpha colours; the target then holds premultiplied colour.
const WGPUBlendState& layer_blend_state();

// The one colour target of every layer pipeline: Rgba8Unorm, the blend above,
// all four channels written.  Points to static storage.
const WGPUColorTargetState& layer_color_target();

// ---- pipelines -------------------------------------------------------------------

// A render pipeline with one bind group (group 0) and one colour target,
// without depth, culling or multisampling; entry points vs_main and fs_main.
struct RenderPipelineDescription {
    std::string_view source;  // WGSL
    std::span<const WGPUBindGroupLayoutEntry> bindings;
    std::string_view bind_group_layout_label;
    std::string_view shader_module_label;
    std::string_view pipeline_layout_label;
    std::string_view pipeline_label;
    WGPUPrimitiveTopology topology = WGPUPrimitiveTopology_TriangleStrip;
    const WGPUVertexBufferLayout* vertex_layout = nullptr;  // none when null
    const WGPUColorTargetState* color_target = nullptr;     // layer_color_target() when null
};

// A compute pipeline with one bind group (group 0).
struct ComputePipelineDescription {
    std::string_view source;  // WGSL
    std::span<const WGPUBindGroupLayoutEntry> bindings;
    std::string_view shader_module_label;
    std::string_view entry_point;
};

// The objects of one pipeline.  Exactly one of render and compute is set.
struct CachedPipeline {
    BindGroupLayout bind_group_layout;
    ShaderModule module;
    PipelineLayout pipeline_layout;
    RenderPipeline render;
    ComputePipeline compute;
};

class PipelineCache {
public:
    // Pipelines kept once a device's call has ended (the least recently used
    // go first).  A call may use more; they are trimmed when it ends.
    static constexpr std::size_t kCapacity = 64;

    explicit PipelineCache(std::size_t capacity = kCapacity) : capacity_(capacity) {}
    PipelineCache(const PipelineCache&) = delete;
    PipelineCache& operator=(const PipelineCache&) = delete;

    // The pipeline of the description, made on `ctx`'s device when it is not
    // kept yet; then the device's errors are checked (a zelto::Error when it
    // reported one, and nothing is kept).  The reference stays valid until
    // the cache is trimmed or cleared, which no call does while it runs.
    const CachedPipeline& render(const GpuContext& ctx, const RenderPipelineDescription& description);
    const CachedPipeline& compute(const GpuContext& ctx, const ComputePipelineDescription& description);

    // Keeps only the `capacity` most recently used pipelines.
    void trim();

    std::size_t size() const;
    // The pipelines made since the cache began.
    std::size_t created() const;

private:
    const CachedPipeline* find(const std::string& key);
    const CachedPipeline& keep(std::string key, CachedPipeline pipeline);

    using Entry = std::pair<std::string, CachedPipeline>;
    const std::size_t capacity_;
    mutable std::mutex mu_;
    std::list<Entry> entries_;  // most recently used first
    std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;
    std::size_t created_ = 0;
};

}  // namespace zelto::gpu
