#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <cstdlib>
#include <future>

#include "zelto_core/async.hpp"
#include "zelto_core/cache_gpu.hpp"
#include "zelto_core/gpu/handles.hpp"

using namespace zelto;

namespace {

gpu::GpuDevice make_device() {
    auto dev = cache::init_gpu_context();
    if (!dev) {
        ADD_FAILURE() << "no GPU device: " << gpu::load_failure();
        throw Error("no GPU device");
    }
    return std::move(*dev);
}

TEST(GpuContext, CreatesDeviceWithDefaultLimits) {
    auto dev = make_device();
    auto ctx = dev.context();
    ASSERT_NE(ctx.device, nullptr);
    ASSERT_NE(ctx.queue, nullptr);
    EXPECT_EQ(ctx.max_texture_dimension_2d(), 8192u);
    auto limits = ctx.limits();
    EXPECT_EQ(limits.maxTextureDimension3D, 2048u);
    EXPECT_EQ(limits.maxBindGroups, 4u);
    EXPECT_EQ(limits.maxBufferSize, 268435456u);
    EXPECT_FALSE(dev.adapter_description().empty());
    EXPECT_NO_THROW(ctx.check_errors());
}

TEST(GpuContext, InvalidOperationsBecomeErrors) {
    auto dev = make_device();
    auto ctx = dev.context();
    const auto& api = gpu::api();

    // A texture without size.
    WGPUTextureDescriptor td = WGPU_TEXTURE_DESCRIPTOR_INIT;
    td.label = gpu::sv("Empty Texture");
    td.size = {0, 0, 1};
    td.format = WGPUTextureFormat_RGBA8Unorm;
    td.usage = WGPUTextureUsage_TextureBinding;
    gpu::Texture tex(api.DeviceCreateTexture(ctx.device, &td));
    try {
        ctx.check_errors();
        FAIL() << "no error for a zero-sized texture";
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("Empty Texture"), std::string::npos) << e.what();
    }
    // The error was taken: the device goes on.
    EXPECT_NO_THROW(ctx.check_errors());

    // A buffer that may be mapped for reading and writing at once.
    WGPUBufferDescriptor bd = WGPU_BUFFER_DESCRIPTOR_INIT;
    bd.size = 16;
    bd.usage = WGPUBufferUsage_MapRead | WGPUBufferUsage_MapWrite;
    gpu::Buffer buf(api.DeviceCreateBuffer(ctx.device, &bd));
    EXPECT_THROW(ctx.check_errors(), Error);

    // Valid work still succeeds afterwards.
    bd.usage = WGPUBufferUsage_CopyDst;
    gpu::Buffer ok(api.DeviceCreateBuffer(ctx.device, &bd));
    EXPECT_NO_THROW(ctx.check_errors());
}

TEST(GpuContext, TwoDevicesAtOnceAreIndependent) {
    auto run = [] {
        auto strand = asio::make_strand(rt::pool());
        return asio::co_spawn(strand, cache::get_or_init_gpu_context(), asio::use_future);
    };
    auto f1 = run();
    auto f2 = run();
    auto d1 = f1.get();
    auto d2 = f2.get();
    ASSERT_TRUE(d1 && d2);
    EXPECT_NE(d1->device(), d2->device());

    // An error on one device is not reported by the other.
    WGPUBufferDescriptor bd = WGPU_BUFFER_DESCRIPTOR_INIT;
    bd.size = 16;
    bd.usage = WGPUBufferUsage_MapRead | WGPUBufferUsage_MapWrite;
    gpu::Buffer bad(gpu::api().DeviceCreateBuffer(d1->device(), &bd));
    EXPECT_NO_THROW(d2->context().check_errors());
    bad.reset();
    d1.reset();
    // Releasing one leaves the other working.
    bd.usage = WGPUBufferUsage_CopyDst;
    gpu::Buffer ok(gpu::api().DeviceCreateBuffer(d2->device(), &bd));
    EXPECT_NO_THROW(d2->context().check_errors());
    EXPECT_EQ(d2->context().max_texture_dimension_2d(), 8192u);
}

// Without the library there is no GPU: an absent device, never an abort.
// Run in a child process, since the library is loaded once per process.
TEST(GpuContextDeathTest, MissingLibraryMeansNoDevice) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("ZELTO_DERAD_WGPU_LIBRARY", "/nonexistent/libwgpu_native.so", 1);
            const bool absent = !cache::init_gpu_context().has_value();
            const bool reported = gpu::load_failure().find("/nonexistent/libwgpu_native.so") != std::string::npos;
            bool threw = false;
            try {
                gpu::api();
            } catch (const Error&) {
                threw = true;
            }
            std::exit(absent && reported && threw ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
