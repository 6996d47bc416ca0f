/*
 * Renders a raster off screen on the GPU and returns its pixels as tightly packed rows of 4 bytes
 * each. render_raster checks the size, then records three steps into one command encoder: the
 * layers drawn into a premultiplied texture, a pass that writes straight alpha into a second
 * texture, and a copy of that texture into a mappable buffer. Only then are the commands submitted
 * and the mapped rows copied out without their padding. The steps depend on this order, since each
 * reads what the one before it wrote.
 */
#include "zelto_core/raster_output.hpp"

#include <cstring>
#include <string>

#include "zelto_core/gpu/context.hpp"
#include "zelto_core/gpu/handles.hpp"
#include "zelto_core/gpu/submit.hpp"
#include "zelto_core/layers/layer_draw.hpp"
#include "zelto_core/shader_modules.hpp"

namespace zelto {

namespace {

constexpr std::uint64_t kRowAlignment = 256;  // bytes per row of texture-to-buffer copies

}  // namespace

// Throws before any texture or buffer is made. A zero side is refused first, because it would pass
// both limit comparisons below.
void check_raster_size(const GpuContext& ctx, std::uint32_t width, std::uint32_t height) {
    if (width == 0 || height == 0)
        throw Error("Cannot render an empty raster of " + std::to_string(width) + " x " + std::to_string(height) +
                    " pixels");
    const WGPULimits limits = ctx.limits();
    const std::uint32_t max = limits.maxTextureDimension2D;
    if (width > max || height > max)
        throw Error("Raster output of " + std::to_string(width) + " x " + std::to_string(height) +
                    " pixels exceeds the GPU's maximum texture size of " + std::to_string(max) + " x " +
                    std::to_string(max));
    // The buffer holds padded rows, so a 1 x 1000 raster counts 256000 bytes, not 4000. The
    // product is taken in 64 bits: 32768 x 32768 gives 131072 * 32768 = 2^32, which would wrap to
    // 0 in 32 bits and pass the check.
    const std::uint64_t buffer_size = padded_bytes_per_row(width) * height;
    if (buffer_size > limits.maxBufferSize)
        throw Error("Raster output of " + std::to_string(width) + " x " + std::to_string(height) +
                    " pixels exceeds the GPU's maximum buffer size of " + std::to_string(limits.maxBufferSize) +
                    " bytes");
}

namespace {

// Creation returns a handle even when the descriptor is invalid, so the caller has to run
// check_errors() afterwards.
gpu::Texture make_target(const GpuContext& ctx, const char* label, std::uint32_t width, std::uint32_t height,
                         WGPUTextureUsage usage) {
    WGPUTextureDescriptor desc = WGPU_TEXTURE_DESCRIPTOR_INIT;
    desc.label = gpu::sv(label);
    desc.size = {width, height, 1};
    desc.mipLevelCount = 1;
    desc.sampleCount = 1;
    desc.dimension = WGPUTextureDimension_2D;
    desc.format = gpu::kRasterFormat;
    desc.usage = usage;
    return gpu::Texture(gpu::api().DeviceCreateTexture(ctx.device, &desc));
}

// The null descriptor asks for the default view of the whole texture. The caller keeps the
// returned owner alive while it uses the raw handle.
gpu::TextureView view_of(const gpu::Texture& texture) {
    return gpu::TextureView(gpu::api().TextureCreateView(texture.get(), nullptr));
}

gpu::RenderPassEncoder begin_pass(WGPUCommandEncoder encoder, const char* label, WGPUTextureView view) {
    WGPURenderPassColorAttachment attachment = WGPU_RENDER_PASS_COLOR_ATTACHMENT_INIT;
    attachment.view = view;
    // Clearing to transparent black means that pixels no draw touches come out as (0, 0, 0, 0).
    attachment.loadOp = WGPULoadOp_Clear;
    attachment.storeOp = WGPUStoreOp_Store;
    attachment.clearValue = {0.0, 0.0, 0.0, 0.0};
    WGPURenderPassDescriptor desc = WGPU_RENDER_PASS_DESCRIPTOR_INIT;
    desc.label = gpu::sv(label);
    desc.colorAttachmentCount = 1;
    desc.colorAttachments = &attachment;
    return gpu::RenderPassEncoder(gpu::api().CommandEncoderBeginRenderPass(encoder, &desc));
}

// Records the pass that turns the premultiplied final texture into straight
// alpha in the un-premultiplied texture.
void record_unpremultiply(const GpuContext& ctx, WGPUCommandEncoder encoder, const gpu::Texture& final_texture,
                          const gpu::Texture& straight_texture) {
    gpu::TextureView final_view = view_of(final_texture);
    layers::Bindings bindings;
    bindings.texture(final_view.get(), WGPUTextureSampleType_UnfilterableFloat, WGPUShaderStage_Fragment);
    WGPUColorTargetState target = WGPU_COLOR_TARGET_STATE_INIT;
    target.format = gpu::kRasterFormat;
    // The straight colour has to land unchanged: premultiplied (0.5, 0, 0, 0.5) is stored as (1,
    // 0, 0, 0.5), and blending would scale or mix it again.
    target.blend = nullptr;  // replace
    target.writeMask = WGPUColorWriteMask_All;
    layers::DrawDescription d{shader_modules::embedded_template("unpremultiply.wgsl"),
                              {"Un-premultiply Bind Group Layout", "Un-premultiply Bind Group",
                               "layers/shaders/unpremultiply.wgsl", "Un-premultiply Pipeline Layout",
                               "Un-premultiply Pipeline"}};
    d.topology = WGPUPrimitiveTopology_TriangleList;
    d.color_target = &target;
    d.vertices = 3;
    const layers::DrawPipeline pipeline = layers::DrawPipeline::create(ctx, bindings, d);

    gpu::TextureView straight_view = view_of(straight_texture);
    gpu::RenderPassEncoder pass = begin_pass(encoder, "Un-premultiply Pass", straight_view.get());
    pipeline.record(pass.get(), nullptr);
    gpu::api().RenderPassEncoderEnd(pass.get());
    ctx.check_errors();
}

// Writes the mapped rows, without their padding, straight into the result
// (which has room for the status byte that follows them).
Bytes unpadded_rows(std::span<const std::uint8_t> mapped, std::uint32_t width, std::uint32_t height,
                    std::uint64_t padded) {
    const std::size_t row = static_cast<std::size_t>(width) * 4;
    const std::size_t payload = row * height;
    Bytes out;
    // Reserving before resizing makes one allocation, so adding the status byte later does not
    // move the whole image.
    out.reserve(payload + 1);
    out.resize(payload);
    // Rows carry no padding when the width is a multiple of 64, and one copy is enough. Otherwise
    // each row is moved up: at width 100 a row is 400 bytes in a stride of 512, so row 2 is read
    // from byte 1024 and written at byte 800.
    if (row == padded) {
        std::memcpy(out.data(), mapped.data(), payload);
    } else {
        for (std::uint32_t r = 0; r < height; ++r)
            std::memcpy(out.data() + r * row, mapped.data() + r * padded, row);
    }
    return out;
}

}  // namespace

std::uint64_t padded_bytes_per_row(std::uint32_t width) {
    const std::uint64_t unpadded = static_cast<std::uint64_t>(width) * 4;
    // Rounds up to the next multiple of 256: width 100 gives 400 and becomes 512, while width 64
    // gives 256 and stays.
    return (unpadded + kRowAlignment - 1) / kRowAlignment * kRowAlignment;
}

// The parameters are taken by value so that the coroutine frame owns them across its suspensions.
Task<Bytes> render_raster(GpuContext ctx, std::uint32_t width, std::uint32_t height, RasterDraw draw_layers) {
    const gpu::Api& api = gpu::api();
    check_raster_size(ctx, width, height);
    ctx.check_errors();
    // Until the rows are read back, a failure or cancellation leaves the
    // device unfit for another call.
    gpu::GpuWork work(ctx);

    gpu::Texture final_texture =
        make_target(ctx, "Final Render Texture", width, height,
                    WGPUTextureUsage_RenderAttachment | WGPUTextureUsage_TextureBinding | WGPUTextureUsage_CopySrc);
    gpu::Texture straight_texture = make_target(ctx, "Un-premultiplied Render Texture", width, height,
                                                WGPUTextureUsage_RenderAttachment | WGPUTextureUsage_CopySrc);
    const std::uint64_t padded = padded_bytes_per_row(width);
    WGPUBufferDescriptor buffer_desc = WGPU_BUFFER_DESCRIPTOR_INIT;
    buffer_desc.label = gpu::sv("Output Buffer");
    buffer_desc.size = padded * height;
    buffer_desc.usage = WGPUBufferUsage_MapRead | WGPUBufferUsage_CopyDst;
    buffer_desc.mappedAtCreation = false;
    gpu::Buffer buffer(api.DeviceCreateBuffer(ctx.device, &buffer_desc));
    WGPUCommandEncoderDescriptor encoder_desc = WGPU_COMMAND_ENCODER_DESCRIPTOR_INIT;
    encoder_desc.label = gpu::sv("Render Encoder");
    gpu::CommandEncoder encoder(api.DeviceCreateCommandEncoder(ctx.device, &encoder_desc));
    // Catches a failed creation above before anything is recorded with those handles.
    ctx.check_errors();

    {
        gpu::TextureView final_view = view_of(final_texture);
        gpu::RenderPassEncoder pass = begin_pass(encoder.get(), "Layered Render Pass", final_view.get());
        // The pass stays open while the draws suspend. With an empty draw_layers only the clear
        // remains, and the result is fully transparent.
        if (draw_layers) co_await draw_layers(pass.get());
        // An encoder allows one open pass at a time, so this one ends before the un-premultiply
        // pass begins.
        api.RenderPassEncoderEnd(pass.get());
    }
    ctx.check_errors();

    record_unpremultiply(ctx, encoder.get(), final_texture, straight_texture);

    WGPUTexelCopyTextureInfo source = WGPU_TEXEL_COPY_TEXTURE_INFO_INIT;
    source.texture = straight_texture.get();
    source.mipLevel = 0;
    source.origin = {0, 0, 0};
    source.aspect = WGPUTextureAspect_All;
    WGPUTexelCopyBufferInfo destination = WGPU_TEXEL_COPY_BUFFER_INFO_INIT;
    destination.buffer = buffer.get();
    destination.layout.offset = 0;
    // Must be the same stride that sized the buffer and that unpadded_rows steps by. The width has
    // already passed the texture limit.
    destination.layout.bytesPerRow = static_cast<std::uint32_t>(padded);
    destination.layout.rowsPerImage = WGPU_COPY_STRIDE_UNDEFINED;
    WGPUExtent3D extent = {width, height, 1};
    api.CommandEncoderCopyTextureToBuffer(encoder.get(), &source, &destination, &extent);

    // A cancelled call stops while its commands are still being recorded: a
    // finished command buffer released without being submitted keeps the
    // device (its driver threads and memory) alive for good.
    co_await gpu::next_step(ctx);
    Bytes out;
    // Encoder and buffer are given away here and must not be used afterwards. The callback copies
    // the rows into out, so the result does not refer to mapped memory.
    gpu::submit_and_read(ctx, std::move(encoder), std::move(buffer), "Failed to map texture for reading",
                         [&](std::span<const std::uint8_t> mapped) {
                             out = unpadded_rows(mapped, width, height, padded);
                         });
    work.done();
    co_return out;
}

}  // namespace zelto
