// The one way a layer (and the raster output's final pass) draws: a binding
// allocator that records the bind group, and a description of the pipeline
// and draw call from which the GPU objects are made and the draw recorded.
//
//   Bindings b;
//   const gpu::Buffer uniforms = uniform_block(ctx, b, "Uniform Buffer", kSize, kVertex | kFragment);  // 0
//   b.texture(x.view.get(), texture_sample_type(x.format), kVertex);                     // 1
//   const PreparedColorMode fill = color_mode::prepare_color_mode(device, queue, p.fill_color, b.next());
//   b.textures(fill.textures, kFragment);                                                // 2...
//   write_buffer(ctx, uniforms, uniform_bytes(...));
//   DrawDescription d{source, {"PointLayer BGL", "PointLayer BG", "point_layer.wgsl", ...}};
//   d.instances = n;
//   draw_layer(ctx, pass, *area, b, d);
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include <webgpu.h>

#include "zelto_core/gpu/bindings.hpp"
#include "zelto_core/gpu/context.hpp"
#include "zelto_core/gpu/handles.hpp"
#include "zelto_core/shader_modules.hpp"

namespace zelto::layers {

struct DrawArea;  // layer_common.hpp

// ---- buffers ---------------------------------------------------------------------

// A buffer of `usage` | CopyDst and `size` bytes, its content written later
// through write_buffer.
gpu::Buffer create_buffer(const gpu::GpuContext& ctx, std::string_view label, WGPUBufferUsage usage,
                          std::uint64_t size);

// Writes `bytes` at the start of `buffer` through the queue (nothing when
// empty).
void write_buffer(const gpu::GpuContext& ctx, const gpu::Buffer& buffer, const void* bytes, std::uint64_t size);
inline void write_buffer(const gpu::GpuContext& ctx, const gpu::Buffer& buffer, std::span<const std::uint8_t> bytes) {
    write_buffer(ctx, buffer, bytes.data(), bytes.size());
}

// A buffer of `usage` | CopyDst holding `size` bytes from `bytes`.
gpu::Buffer upload_buffer(const gpu::GpuContext& ctx, std::string_view label, WGPUBufferUsage usage,
                          const void* bytes, std::uint64_t size);
inline gpu::Buffer upload_buffer(const gpu::GpuContext& ctx, std::string_view label, WGPUBufferUsage usage,
                                 std::span<const std::uint8_t> bytes) {
    return upload_buffer(ctx, label, usage, bytes.data(), bytes.size());
}

// ---- bindings --------------------------------------------------------------------

// The bindings of bind group 0 (gpu/bindings.hpp).
using gpu::Bindings;

// A layer's uniform block lives in a read-only storage buffer, never in a
// uniform buffer; its template declares it `var<storage, read> u`.  The
// software driver (lavapipe, Mesa 22.3) specialises a shader to the
// uniform-buffer values that its code branches on (unit, aspect-ratio and
// stroke-width settings of a vertex stage, say) and, for some vertex stages,
// compiles such a copy again at every draw and never frees it, not even with
// its pipeline or device: two code mappings (16 KB) and more memory per draw,
// until the process reaches the kernel's mapping limit and dies.  It never
// specialises on storage-buffer values.  A block's layout is the same in both
// address spaces, so the shader reads the same bytes.  Every layer's draw
// makes its block here, and a draw that binds a uniform buffer is refused
// (DrawPipeline::create).
//
// The block: a buffer of `size` bytes bound at the next number for `stages`,
// its content written later through write_buffer.
gpu::Buffer uniform_block(const gpu::GpuContext& ctx, Bindings& bindings, std::string_view label, std::uint64_t size,
                          WGPUShaderStage stages);

// ---- draw ------------------------------------------------------------------------

// The labels a draw gives its GPU objects.
struct PipelineLabels {
    std::string_view bind_group_layout;
    std::string_view bind_group;
    std::string_view shader_module;
    std::string_view pipeline_layout;
    std::string_view pipeline;
};

// One vertex buffer of a draw: its layout in the pipeline and the buffer the
// draw reads (slot 0, the whole buffer).
struct VertexInput {
    WGPUVertexBufferLayout layout = WGPU_VERTEX_BUFFER_LAYOUT_INIT;
    WGPUBuffer buffer = nullptr;
    std::uint64_t size = 0;
};

// What a draw is made of besides its bindings: the WGSL source (entry points
// vs_main and fs_main), the labels, the primitive topology, an optional vertex
// buffer, the colour target (the layered pass's when none is named) and the
// counts of the draw call.
struct DrawDescription {
    std::string_view source;
    PipelineLabels labels;
    WGPUPrimitiveTopology topology = WGPUPrimitiveTopology_TriangleStrip;
    const VertexInput* vertex_input = nullptr;
    const WGPUColorTargetState* color_target = nullptr;
    std::uint32_t vertices = 4;
    std::uint32_t instances = 1;
};

// The GPU objects of one draw: its bind group (group 0) and the pipeline,
// drawing into one colour target without depth, culling or multisampling.
// The pipeline and its layouts come from the device's cache and stay there.
class DrawPipeline {
public:
    // Takes the pipeline from the device's cache (made on first need), then
    // creates the bind group and checks the device's errors (a zelto::Error
    // when it reported one, or when the bindings hold a uniform buffer: see
    // uniform_block).
    static DrawPipeline create(const gpu::GpuContext& ctx, const Bindings& bindings,
                                const DrawDescription& description);

    // Records the draw: the area's viewport and scissor (when given), the
    // pipeline, the bind group, the vertex buffer, then the draw call.
    void record(WGPURenderPassEncoder pass, const DrawArea* area) const;

private:
    gpu::BindGroup bind_group_;
    WGPURenderPipeline pipeline_ = nullptr;  // held by the device's cache for the call
    WGPUBuffer vertex_buffer_ = nullptr;
    std::uint64_t vertex_buffer_size_ = 0;
    std::uint32_t vertices_ = 0;
    std::uint32_t instances_ = 0;
};

// A layer's whole draw into the layered pass: the objects made, the draw
// recorded into `area`; the handles go when it returns (the pass keeps what it
// still needs).
void draw_layer(const gpu::GpuContext& ctx, WGPURenderPassEncoder pass, const DrawArea& area,
                const Bindings& bindings, const DrawDescription& description);

}  // namespace zelto::layers
