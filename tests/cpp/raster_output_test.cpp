/*
 * Renders small images with render_raster on a GPU device and checks the returned bytes and the
 * errors thrown. The test layers are WGSL rectangles: rect_pipeline builds them, and drawing wraps
 * them into the callback that render_raster calls with its render pass. The pipelines stay with
 * the code that starts the render and are passed on as raw handles, so they have to live until the
 * render is done.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "zelto_core/async.hpp"
#include "zelto_core/cache_gpu.hpp"
#include "zelto_core/gpu/handles.hpp"
#include "zelto_core/raster_output.hpp"

using namespace zelto;

namespace {

// The calling thread blocks in get(), so the strand needs another thread to run on. get() also
// rethrows what the task threw, which is how the failure tests see the errors of render_raster.
template <class T>
T raster_run(Task<T> t) {
    auto strand = rt::make_strand();
    return asio::co_spawn(strand, std::move(t), asio::use_future).get();
}

gpu::GpuDevice raster_make_device() {
    auto dev = cache::init_gpu_context();
    if (!dev) throw Error("no GPU device: " + gpu::load_failure());
    return std::move(*dev);
}

struct Rect {
    float x0, y0, x1, y1;  // clip space
    float r, g, b, a;      // straight alpha
};

// A minimal layer pipeline: one rectangle of one colour, drawn with the shared
// colour target.
gpu::RenderPipeline rect_pipeline(const GpuContext& ctx, const Rect& q) {
    // The six vertices are written into the shader as two triangles sharing the edge from (x1, y0)
    // to (x0, y1), so no vertex buffer is needed. Nine decimals keep a colour such as 10/255 close
    // enough to come back as byte 10.
    char wgsl[1024];
    std::snprintf(wgsl, sizeof wgsl,
                  "@vertex fn vs_main(@builtin(vertex_index) i: u32) -> @builtin(position) vec4<f32> {\n"
                  "  var p = array<vec2<f32>, 6>(vec2<f32>(%f, %f), vec2<f32>(%f, %f), vec2<f32>(%f, %f),\n"
                  "                              vec2<f32>(%f, %f), vec2<f32>(%f, %f), vec2<f32>(%f, %f));\n"
                  "  return vec4<f32>(p[i], 0.0, 1.0);\n"
                  "}\n"
                  "@fragment fn fs_main() -> @location(0) vec4<f32> { return vec4<f32>(%.9f, %.9f, %.9f, %.9f); }\n",
                  q.x0, q.y0, q.x1, q.y0, q.x0, q.y1, q.x0, q.y1, q.x1, q.y0, q.x1, q.y1, q.r, q.g, q.b, q.a);
    const auto& api = gpu::api();
    WGPUShaderSourceWGSL source = WGPU_SHADER_SOURCE_WGSL_INIT;
    source.code = gpu::sv(wgsl);
    WGPUShaderModuleDescriptor md = WGPU_SHADER_MODULE_DESCRIPTOR_INIT;
    md.nextInChain = &source.chain;
    md.label = gpu::sv("TestRect Shader");
    gpu::ShaderModule module(api.DeviceCreateShaderModule(ctx.device, &md));
    WGPUFragmentState fragment = WGPU_FRAGMENT_STATE_INIT;
    fragment.module = module.get();
    fragment.entryPoint = gpu::sv("fs_main");
    fragment.targetCount = 1;
    fragment.targets = &gpu::layer_color_target();
    WGPURenderPipelineDescriptor pd = WGPU_RENDER_PIPELINE_DESCRIPTOR_INIT;
    pd.label = gpu::sv("TestRect RPD");
    pd.vertex.module = module.get();
    pd.vertex.entryPoint = gpu::sv("vs_main");
    pd.fragment = &fragment;
    gpu::RenderPipeline pipeline(api.DeviceCreateRenderPipeline(ctx.device, &pd));
    // Shader and pipeline mistakes are reported through the device, so this check makes them
    // surface here and not during a later render.
    ctx.check_errors();
    return pipeline;
}

// Takes the vector by value: the copy lives in the coroutine frame and doesn't depend on the
// lambda that made the call.
Task<void> draw_all(std::vector<WGPURenderPipeline> pipelines, WGPURenderPassEncoder pass) {
    for (WGPURenderPipeline p : pipelines) {
        gpu::api().RenderPassEncoderSetPipeline(pass, p);
        gpu::api().RenderPassEncoderDraw(pass, 6, 1, 0, 0);
    }
    co_return;
}

RasterDraw drawing(std::vector<WGPURenderPipeline> pipelines) {
    return [pipelines](WGPURenderPassEncoder pass) { return draw_all(pipelines, pass); };
}

// Expects tightly packed rows of four bytes per pixel: in an image 8 wide, pixel (6, 3) starts at
// byte (3 * 8 + 6) * 4 = 120.
std::array<int, 4> raster_pixel(const Bytes& out, std::uint32_t width, std::uint32_t x, std::uint32_t y) {
    const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 4;
    return {out[i], out[i + 1], out[i + 2], out[i + 3]};
}

// Four bytes per pixel, rounded up to the 256 that WebGPU demands for rows in texture-to-buffer
// copies: 65 pixels are 260 bytes and take 512, 257 are 1028 and take 1280.
TEST(GpuRasterOutput, PaddedRowSizes) {
    EXPECT_EQ(padded_bytes_per_row(1), 256u);
    EXPECT_EQ(padded_bytes_per_row(64), 256u);
    EXPECT_EQ(padded_bytes_per_row(65), 512u);
    EXPECT_EQ(padded_bytes_per_row(257), 1280u);
}

TEST(GpuRasterOutput, RowsAreStrippedForEveryWidth) {
    auto dev = raster_make_device();
    auto ctx = dev.context();
    // Opaque over the top half of the image: rows 0 and 1 of 4.
    auto top = rect_pipeline(ctx, {-1.f, 0.f, 1.f, 1.f, 10 / 255.f, 200 / 255.f, 30 / 255.f, 1.f});
    // A row of 64 pixels fills 256 bytes exactly, 65 spill into a second 256 and 257 into a fifth.
    // Padding left in the output would change its size or shift the later rows.
    for (std::uint32_t width : {1u, 64u, 65u, 257u}) {
        SCOPED_TRACE("width " + std::to_string(width));
        const std::uint32_t height = 4;
        Bytes empty = raster_run(render_raster(ctx, width, height, nullptr));
        ASSERT_EQ(empty.size(), std::size_t{width} * height * 4);
        EXPECT_EQ(empty, Bytes(empty.size(), 0));

        Bytes out = raster_run(render_raster(ctx, width, height, drawing({top.get()})));
        ASSERT_EQ(out.size(), std::size_t{width} * height * 4);
        for (std::uint32_t y = 0; y < height; ++y)
            for (std::uint32_t x = 0; x < width; ++x) {
                auto expected = y < 2 ? std::array<int, 4>{10, 200, 30, 255} : std::array<int, 4>{0, 0, 0, 0};
                ASSERT_EQ(raster_pixel(out, width, x, y), expected) << "pixel " << x << ", " << y;
            }
    }
}

TEST(GpuRasterOutput, HalfAlphaIsUnpremultiplied) {
    auto dev = raster_make_device();
    auto ctx = dev.context();
    // Top-left quadrant opaque, bottom-right quadrant at alpha 0.5.
    auto opaque = rect_pipeline(ctx, {-1.f, 0.f, 0.f, 1.f, 40 / 255.f, 80 / 255.f, 120 / 255.f, 1.f});
    auto half = rect_pipeline(ctx, {0.f, -1.f, 1.f, 0.f, 1.f, 0.5f, 0.2f, 0.5f});
    // The opaque quadrant covers columns 0 to 3 of rows 0 and 1, the half one columns 4 to 7 of
    // rows 2 and 3: clip space y points up, row numbers run down.
    Bytes out = raster_run(render_raster(ctx, 8, 4, drawing({opaque.get(), half.get()})));
    ASSERT_EQ(out.size(), 8u * 4 * 4);
    EXPECT_EQ(raster_pixel(out, 8, 1, 0), (std::array<int, 4>{40, 80, 120, 255}));
    EXPECT_EQ(raster_pixel(out, 8, 0, 3), (std::array<int, 4>{0, 0, 0, 0}));
    EXPECT_EQ(raster_pixel(out, 8, 7, 0), (std::array<int, 4>{0, 0, 0, 0}));
    auto p = raster_pixel(out, 8, 6, 3);
    EXPECT_EQ(p[3], 128);
    // Colour is rounded twice, once multiplied by alpha and again when alpha is divided out. Blue
    // gives 0.2 * 0.5 * 255 = 25.5; stored as 25 or 26, it comes back as 50 or 52, hence the
    // tolerance.
    EXPECT_NEAR(p[0], 255, 2);
    EXPECT_NEAR(p[1], 128, 2);
    EXPECT_NEAR(p[2], 51, 2);
}

TEST(GpuRasterOutput, SizesOutsideTheDeviceLimitsFailClearly) {
    auto dev = raster_make_device();
    auto ctx = dev.context();
    struct Case {
        std::uint32_t w, h;
        const char* text;
    };
    for (const Case& c : {Case{8193, 1, "maximum texture size of 8192 x 8192"}, Case{1, 9000, "maximum texture size"},
                          Case{0, 5, "empty raster"}}) {
        try {
            raster_run(render_raster(ctx, c.w, c.h, nullptr));
            ADD_FAILURE() << c.w << " x " << c.h << " did not fail";
        } catch (const Error& e) {
            EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
        }
    }
    EXPECT_EQ(raster_run(render_raster(ctx, 2, 2, nullptr)).size(), 16u);
}

// The coroutine doesn't notice this validation error and ends normally, so the render has to ask
// the device for it.
Task<void> draw_without_pipeline(WGPURenderPassEncoder pass) {
    gpu::api().RenderPassEncoderDraw(pass, 3, 1, 0, 0);
    co_return;
}

// The unreachable co_return makes this a coroutine. Without it the throw would happen on the call
// itself instead of inside the task.
Task<void> draw_failing(WGPURenderPassEncoder) {
    throw Error("layer failed");
    co_return;
}

TEST(GpuRasterOutput, FailuresOfLayersFailTheRender) {
    auto dev = raster_make_device();
    auto ctx = dev.context();
    // A GPU validation error: the implementation's message.
    try {
        raster_run(render_raster(ctx, 4, 4, &draw_without_pipeline));
        ADD_FAILURE() << "an invalid draw did not fail";
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("Validation Error"), std::string::npos) << e.what();
    }
    // A layer's own failure.
    try {
        raster_run(render_raster(ctx, 4, 4, &draw_failing));
        ADD_FAILURE() << "a failing layer did not fail";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "layer failed");
    }
    // The device still renders.
    EXPECT_EQ(raster_run(render_raster(ctx, 3, 3, nullptr)), Bytes(36, 0));
}

TEST(GpuRasterOutput, LostDeviceFailsTheRender) {
    auto dev = raster_make_device();
    auto ctx = dev.context();
    gpu::api().DeviceDestroy(ctx.device);
    try {
        raster_run(render_raster(ctx, 4, 4, nullptr));
        ADD_FAILURE() << "a render on a destroyed device did not fail";
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("lost"), std::string::npos) << e.what();
    }
}

// Device, pipeline and callback are locals of the coroutine, so its frame keeps them alive across
// the co_await of render_raster.
Task<Bytes> render_on_new_device(std::uint32_t width, std::uint32_t height) {
    auto dev = co_await cache::get_or_init_gpu_context();
    if (!dev) throw Error("no GPU device");
    auto ctx = dev->context();
    auto q = rect_pipeline(ctx, {-1.f, -1.f, 1.f, 1.f, 1.f, 0.f, 0.f, 1.f});
    std::vector<WGPURenderPipeline> pipelines;
    pipelines.push_back(q.get());
    RasterDraw draw = drawing(pipelines);
    Bytes out = co_await render_raster(ctx, width, height, draw);
    co_return out;
}

TEST(GpuRasterOutput, TwoDevicesRenderAtOnce) {
    // Both tasks are spawned before either get(), so that they can overlap.
    auto a = asio::co_spawn(rt::make_strand(), render_on_new_device(30, 20), asio::use_future);
    auto b = asio::co_spawn(rt::make_strand(), render_on_new_device(70, 5), asio::use_future);
    Bytes ra = a.get();
    Bytes rb = b.get();
    EXPECT_EQ(ra.size(), 30u * 20 * 4);
    EXPECT_EQ(rb.size(), 70u * 5 * 4);
    // The last pixel starts at byte (19 * 30 + 29) * 4 = 2396 of 2400, where a slip in any earlier
    // row would show.
    EXPECT_EQ(raster_pixel(ra, 30, 29, 19), (std::array<int, 4>{255, 0, 0, 255}));
    EXPECT_EQ(raster_pixel(rb, 70, 69, 4), (std::array<int, 4>{255, 0, 0, 255}));
}

}  // namespace
