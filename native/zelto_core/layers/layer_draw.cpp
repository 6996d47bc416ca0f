/*
 * Turns a set of bindings and a description into one recorded draw call. A caller fills a Bindings
 * with buffers and texture views; draw_layer adds the area map to a copy of it, builds a
 * DrawPipeline and records that at once. The pipeline is borrowed from the context's cache, while
 * the bind group is made anew for the draw. Buffer contents go through the queue, so they are in
 * place before a pass that is submitted afterwards runs.
 */
#include "zelto_core/layers/layer_draw.hpp"

#include <cstddef>
#include <string>

#include "zelto_core/layers/layer_common.hpp"
#include "zelto_core/gpu/pipeline_cache.hpp"

namespace zelto::layers {

// ---- buffers ---------------------------------------------------------------------

gpu::Buffer create_buffer(const gpu::GpuContext& ctx, std::string_view label, WGPUBufferUsage usage,
                          std::uint64_t size) {
    WGPUBufferDescriptor bd = WGPU_BUFFER_DESCRIPTOR_INIT;
    bd.label = gpu::sv(label);
    // The queue may write only to a buffer with CopyDst, so it is added here and callers name just
    // the use they bind the buffer for.
    bd.usage = usage | WGPUBufferUsage_CopyDst;
    bd.size = size;
    bd.mappedAtCreation = false;
    return gpu::Buffer(gpu::api().DeviceCreateBuffer(ctx.device, &bd));
}

void write_buffer(const gpu::GpuContext& ctx, const gpu::Buffer& buffer, const void* bytes, std::uint64_t size) {
    // With size 0 the pointer is not touched, so an empty span may be passed. WebGPU wants the
    // size to be a multiple of 4.
    if (size > 0) gpu::api().QueueWriteBuffer(ctx.queue, buffer.get(), 0, bytes, static_cast<std::size_t>(size));
}

gpu::Buffer upload_buffer(const gpu::GpuContext& ctx, std::string_view label, WGPUBufferUsage usage,
                          const void* bytes, std::uint64_t size) {
    gpu::Buffer buffer = create_buffer(ctx, label, usage, size);
    write_buffer(ctx, buffer, bytes, size);
    return buffer;
}

// ---- bindings --------------------------------------------------------------------

gpu::Buffer uniform_block(const gpu::GpuContext& ctx, Bindings& bindings, std::string_view label, std::uint64_t size,
                          WGPUShaderStage stages) {
    gpu::Buffer buffer = create_buffer(ctx, label, WGPUBufferUsage_Storage, size);
    bindings.buffer(buffer.get(), size, WGPUBufferBindingType_ReadOnlyStorage, stages);
    return buffer;
}

// ---- draw ------------------------------------------------------------------------

DrawPipeline DrawPipeline::create(const gpu::GpuContext& ctx, const Bindings& bindings,
                                    const DrawDescription& d) {
    // Checked ahead of the cache lookup, so a refused draw leaves no pipeline behind.
    for (const WGPUBindGroupLayoutEntry& e : bindings.layout())
        if (e.buffer.type == WGPUBufferBindingType_Uniform)
            throw Error(std::string(d.labels.pipeline) + " binds a uniform buffer at binding " +
                        std::to_string(e.binding) + "; a layer's uniform block is a read-only storage buffer");
    gpu::RenderPipelineDescription rd;
    rd.source = d.source;
    rd.bindings = bindings.layout();
    rd.bind_group_layout_label = d.labels.bind_group_layout;
    rd.shader_module_label = d.labels.shader_module;
    rd.pipeline_layout_label = d.labels.pipeline_layout;
    rd.pipeline_label = d.labels.pipeline;
    rd.topology = d.topology;
    rd.vertex_layout = d.vertex_input ? &d.vertex_input->layout : nullptr;
    rd.color_target = d.color_target;
    const gpu::CachedPipeline& kept = ctx.pipelines->render(ctx, rd);

    DrawPipeline p;
    // The group is built against the cached pipeline's own layout, which keeps the two compatible
    // when record sets them together.
    p.bind_group_ = bindings.bind_group(ctx, kept.bind_group_layout.get(), d.labels.bind_group);
    ctx.check_errors();

    // A borrowed handle: the cache must outlive this object's use.
    p.pipeline_ = kept.render.get();
    if (d.vertex_input) {
        p.vertex_buffer_ = d.vertex_input->buffer;
        p.vertex_buffer_size_ = d.vertex_input->size;
    }
    p.vertices_ = d.vertices;
    p.instances_ = d.instances;
    return p;
}

void DrawPipeline::record(WGPURenderPassEncoder pass, const DrawArea* area) const {
    const auto& api = gpu::api();
    // Without an area the pass keeps the viewport and scissor it already has.
    if (area) {
        api.RenderPassEncoderSetViewport(pass, area->x, area->y, area->width, area->height, 0.0f, 1.0f);
        api.RenderPassEncoderSetScissorRect(pass, area->scissor_x, area->scissor_y, area->scissor_width,
                                            area->scissor_height);
    }
    api.RenderPassEncoderSetPipeline(pass, pipeline_);
    api.RenderPassEncoderSetBindGroup(pass, 0, bind_group_.get(), 0, nullptr);
    if (vertex_buffer_) api.RenderPassEncoderSetVertexBuffer(pass, 0, vertex_buffer_, 0, vertex_buffer_size_);
    api.RenderPassEncoderDraw(pass, vertices_, instances_, 0, 0);
}

void draw_layer(const gpu::GpuContext& ctx, WGPURenderPassEncoder pass, const DrawArea& area,
                const Bindings& bindings, const DrawDescription& description) {
    // The map of the layer's area into the draw's viewport (draw_area.wgsl).
    Bindings all = bindings;
    // Each draw gets its own map. Queue writes land before the pass runs, so one buffer shared by
    // several draws would show them all the last map written.
    const gpu::Buffer map = create_buffer(ctx, "Draw Area Map", WGPUBufferUsage_Storage, sizeof(area.ndc_map));
    // The fixed number leaves the numbers the layer has already handed out unchanged.
    all.buffer_at(kDrawAreaMapBinding, map.get(), sizeof(area.ndc_map), WGPUBufferBindingType_ReadOnlyStorage,
                  WGPUShaderStage_Vertex);
    write_buffer(ctx, map, area.ndc_map.data(), sizeof(area.ndc_map));
    DrawPipeline::create(ctx, all, description).record(pass, &area);
}

}  // namespace zelto::layers
