/*
 * Exercises real GPU devices: their creation and limits, the way device errors turn into
 * exceptions, and the shared path that submits work and reads it back. Each test makes its own
 * devices through make_device or the coroutine, so an error or a stop in one does not carry over
 * to another. The submission tests build their work with copy_work and hand it to submit_and_read,
 * which consumes it. The last test needs a process where the GPU library has not been loaded yet.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/strand.hpp>
#include <asio/system_error.hpp>
#include <asio/use_future.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "zelto_core/async.hpp"
#include "zelto_core/cache_gpu.hpp"
#include "zelto_core/gpu/handles.hpp"
#include "zelto_core/gpu/submit.hpp"

using namespace zelto;

namespace {

// A fatal gtest assertion cannot be used here because the function returns a value. The failure is
// recorded with the loader's message, and the throw then ends the calling test.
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
    // These are the default limits of the WebGPU standard, asked for whatever the adapter could
    // offer; 268435456 is 256 MiB.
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
    // The call itself does not throw and hands back a handle; the error waits on the device until
    // check_errors takes it.
    gpu::Texture tex(api.DeviceCreateTexture(ctx.device, &td));
    try {
        ctx.check_errors();
        FAIL() << "no error for a zero-sized texture";
    } catch (const Error& e) {
        // The label must appear in the message, since that is how a caller finds out which object
        // was at fault.
        EXPECT_NE(std::string(e.what()).find("Empty Texture"), std::string::npos) << e.what();
    }
    // The error was taken: the device goes on.
    EXPECT_NO_THROW(ctx.check_errors());

    // A buffer that may be mapped for reading and writing at once.
    WGPUBufferDescriptor bd = WGPU_BUFFER_DESCRIPTOR_INIT;
    bd.size = 16;
    bd.usage = WGPUBufferUsage_MapRead | WGPUBufferUsage_MapWrite;
    gpu::Buffer buf(api.DeviceCreateBuffer(ctx.device, &bd));
    // EXPECT_THROW also takes the error, which the check after the valid buffer below relies on.
    EXPECT_THROW(ctx.check_errors(), Error);

    // Valid work still succeeds afterwards.
    bd.usage = WGPUBufferUsage_CopyDst;
    gpu::Buffer ok(api.DeviceCreateBuffer(ctx.device, &bd));
    EXPECT_NO_THROW(ctx.check_errors());
}

TEST(GpuContext, TwoDevicesAtOnceAreIndependent) {
    // Each call starts on its own strand and returns a future at once. Both are started before
    // either result is awaited, so the two creations can overlap.
    auto run = [] {
        auto strand = rt::make_strand();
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
    // The buffer is released before the device it was made on. The error it caused is still
    // untaken and goes away with d1.
    bad.reset();
    d1.reset();
    // Releasing one leaves the other working.
    bd.usage = WGPUBufferUsage_CopyDst;
    gpu::Buffer ok(gpu::api().DeviceCreateBuffer(d2->device(), &bd));
    EXPECT_NO_THROW(d2->context().check_errors());
    EXPECT_EQ(d2->context().max_texture_dimension_2d(), 8192u);
}

// A command buffer that copies `bytes` into a read-back buffer of `usage`.
struct CopyWork {
    // The encoder is still open when handed over; submit_and_read takes both members by move, so
    // each CopyWork serves one submission.
    gpu::CommandEncoder encoder;
    gpu::Buffer read_back;
};

// The byte count must be a multiple of 4, as WebGPU requires for buffer writes and copies. The
// source handle is released on return, but the recorded copy keeps its buffer alive until the work
// is done.
CopyWork copy_work(const GpuContext& ctx, const std::vector<std::uint8_t>& bytes, WGPUBufferUsage usage) {
    const auto& api = gpu::api();
    WGPUBufferDescriptor bd = WGPU_BUFFER_DESCRIPTOR_INIT;
    bd.size = bytes.size();
    bd.usage = WGPUBufferUsage_CopySrc | WGPUBufferUsage_CopyDst;
    gpu::Buffer source(api.DeviceCreateBuffer(ctx.device, &bd));
    api.QueueWriteBuffer(ctx.queue, source.get(), 0, bytes.data(), bytes.size());
    bd.usage = usage;
    CopyWork work{gpu::CommandEncoder(api.DeviceCreateCommandEncoder(ctx.device, nullptr)),
                  gpu::Buffer(api.DeviceCreateBuffer(ctx.device, &bd))};
    api.CommandEncoderCopyBufferToBuffer(work.encoder.get(), source.get(), 0, work.read_back.get(), 0, bytes.size());
    return work;
}

// The one submission path: the bytes come back, a cancelled call stops
// before its submission, an invalid read-back fails with the device's
// message, and a device keeps serving after each.
TEST(GpuSubmit, SubmitsWaitsAndReadsBack) {
    auto dev = make_device();
    auto ctx = dev.context();
    const std::vector<std::uint8_t> bytes = {1, 2, 3, 4, 250, 251, 252, 253};
    enum class Case { Read, Stopped, NotMappable };
    // Read comes again after NotMappable to show that a failed read-back leaves the device usable.
    for (const Case c : {Case::Read, Case::NotMappable, Case::Read, Case::Stopped}) {
        SCOPED_TRACE(static_cast<int>(c));
        std::atomic<bool> stop{c == Case::Stopped};
        // The stop flag is attached to a copy of the context, so ctx itself is not stopped for the
        // other cases. The flag lives for one round of the loop, as does the copy that points to
        // it.
        GpuContext call = ctx;
        call.stop = &stop;
        CopyWork work = copy_work(call, bytes,
                                  c == Case::NotMappable ? WGPUBufferUsage_CopyDst
                                                         : WGPUBufferUsage_MapRead | WGPUBufferUsage_CopyDst);
        std::vector<std::uint8_t> got;
        auto run = [&] {
            gpu::submit_and_read(call, std::move(work.encoder), std::move(work.read_back), "Failed to map test buffer",
                                 [&](std::span<const std::uint8_t> mapped) {
                                     // The bytes are copied inside the callback, because the
                                     // mapped range belongs to the buffer being read. An empty
                                     // vector afterwards shows that the callback did not run.
                                     got.assign(mapped.begin(), mapped.end());
                                 });
        };
        switch (c) {
            case Case::Read:
                run();
                EXPECT_EQ(got, bytes);
                break;
            case Case::Stopped:
                try {
                    run();
                    FAIL() << "a stopped call submitted its work";
                } catch (const asio::system_error& e) {
                    // Cancellation arrives as Asio's own error and not as zelto::Error, so callers
                    // can tell a stopped call from a failed one.
                    EXPECT_EQ(e.code(), asio::error::operation_aborted);
                }
                EXPECT_TRUE(got.empty());
                break;
            case Case::NotMappable:
                try {
                    run();
                    FAIL() << "a buffer without MapRead usage was read";
                } catch (const Error& e) {
                    // The buffer is a valid copy target, so the copy goes through and the mapping
                    // is what fails. The text must come from the device, not just from the
                    // fallback message passed in.
                    EXPECT_NE(std::string(e.what()).find("MAP_READ"), std::string::npos) << e.what();
                }
                EXPECT_TRUE(got.empty());
                break;
        }
    }
}

// On a software adapter no two devices execute at once: the operation holds
// the queue turn from its submission until its read-back has been read.
TEST(GpuSubmit, TwoDevicesNeverReadBackAtOnceOnASoftwareAdapter) {
    auto d1 = make_device();
    auto d2 = make_device();
    // This is a precondition, not a skip: on a hardware adapter the test fails here, since the
    // turn-taking is promised for software adapters.
    ASSERT_TRUE(gpu::software_adapter());
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    auto submitter = [&](const gpu::GpuDevice& dev) {
        const GpuContext ctx = dev.context();
        // The try block is the loop's body. An exception leaving a std::thread would end the whole
        // process, so it is recorded as a failure and the next round goes on.
        for (int i = 0; i < 20; ++i) try {
            CopyWork work = copy_work(ctx, std::vector<std::uint8_t>(256, static_cast<std::uint8_t>(i)),
                                      WGPUBufferUsage_MapRead | WGPUBufferUsage_CopyDst);
            gpu::submit_and_read(ctx, std::move(work.encoder), std::move(work.read_back), "Failed to map",
                                 [&](std::span<const std::uint8_t>) {
                                     const int now = ++inside;
                                     int seen = most.load();
                                     // Raises the maximum without losing a concurrent update. A
                                     // failed exchange reloads seen: with now = 2 and seen = 1 it
                                     // retries until 2 is stored or another thread has stored as
                                     // much.
                                     while (now > seen && !most.compare_exchange_weak(seen, now)) {
                                     }
                                     // Staying inside for a while makes an overlap likely to be
                                     // seen if the two devices did not take turns.
                                     std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                     --inside;
                                 });
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
    };
    // std::thread copies its arguments, so the device is passed by reference; d1 and d2 outlive
    // both joins.
    std::thread t1(submitter, std::cref(d1));
    std::thread t2(submitter, std::cref(d2));
    t1.join();
    t2.join();
    // Exactly 1 is required: 2 would mean an overlap, and 0 that no read-back ran at all.
    EXPECT_EQ(most.load(), 1);
}

// Without the library there is no GPU: an absent device, never an abort.
// Run in a child process, since the library is loaded once per process.
TEST(GpuContextDeathTest, MissingLibraryMeansNoDevice) {
    // The "threadsafe" style starts the test program afresh for the child. A plain fork would
    // inherit a library already loaded by an earlier test, and the changed path would have no
    // effect.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child exits with 0 only if the device is absent, the failure names the path and
    // gpu::api() throws. The variable is set before the first GPU call, since the load happens
    // once.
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
