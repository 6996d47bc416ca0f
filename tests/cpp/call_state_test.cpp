// The end of a call on its error paths: the failure of a layer or of the GPU
// reaches the caller with its message, the layers (and what they made on the
// call's device) go before the device, and the device goes with the call.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <memory>
#include <optional>
#include <string>

#include "zelto_core/async.hpp"
#include "zelto_core/gpu/device_slots.hpp"
#include "zelto_core/gpu/handles.hpp"
#include "zelto_core/gpu/wgpu_api.hpp"
#include "zelto_core/registry.hpp"
#include "zelto_core/render.hpp"

using namespace zelto;

namespace {

// What the test layer saw when it was destroyed.
struct Seen {
    int destroyed = 0;
    std::size_t devices_in_use = 0;
    std::size_t devices_while_preparing = 0;
    bool prepared_with_device = false;
};
Seen g_seen;

// A layer that fails where its parameters say: "prepare" throws while
// preparing, "draw" makes a buffer on the call's device and records a draw
// without a pipeline (a GPU validation error), "none" makes the buffer and
// draws nothing.  It notes the device places in use while it prepares.
class FailingLayer final : public PreparedAndDraw {
public:
    explicit FailingLayer(std::string fail) : fail_(std::move(fail)) {}
    ~FailingLayer() override {
        ++g_seen.destroyed;
        g_seen.devices_in_use = gpu::device_slots().in_use();
    }

    Task<PrepareResult> prepare(const gpu::GpuContext* gpu) override {
        g_seen.devices_while_preparing = gpu::device_slots().in_use();
        g_seen.prepared_with_device = gpu && gpu->device;
        if (fail_ == "prepare") throw Error("the test layer cannot prepare");
        co_return PrepareResult::Complete;
    }
    Task<void> draw_svg(two::svg::SvgContext&) override { co_return; }
    Task<void> draw_gpu(const gpu::GpuContext& gpu, WGPURenderPassEncoder pass) override {
        WGPUBufferDescriptor bd = WGPU_BUFFER_DESCRIPTOR_INIT;
        bd.size = 256;
        bd.usage = WGPUBufferUsage_Vertex | WGPUBufferUsage_CopyDst;
        buffer_ = gpu::Buffer(gpu::api().DeviceCreateBuffer(gpu.device, &bd));
        if (fail_ == "draw") gpu::api().RenderPassEncoderDraw(pass, 3, 1, 0, 0);
        co_return;
    }

private:
    std::string fail_;
    gpu::Buffer buffer_;
};

LayerBox make_failing_layer(Json params, const ViewParams&) {
    return std::make_unique<FailingLayer>(params.at("fail").get<std::string>());
}
const RegisterLayer kRegistration{"CallStateTestLayer", &make_failing_layer};

// What the layer of a call got to prepare with: no device, or a device whose
// reductions run on the CPU or not.
enum class PreparedWith { NoDevice, ReductionsOnDevice, ReductionsOnCpu };
std::optional<PreparedWith> g_prepared_with;

class DeviceSeenLayer final : public PreparedAndDraw {
public:
    Task<PrepareResult> prepare(const gpu::GpuContext* gpu) override {
        g_prepared_with = !gpu                      ? PreparedWith::NoDevice
                          : gpu->reductions_on_cpu ? PreparedWith::ReductionsOnCpu
                                                   : PreparedWith::ReductionsOnDevice;
        co_return PrepareResult::Complete;
    }
    Task<void> draw_svg(two::svg::SvgContext&) override { co_return; }
    Task<void> draw_gpu(const gpu::GpuContext&, WGPURenderPassEncoder) override { co_return; }
};
const RegisterLayer kDeviceSeenRegistration{"DeviceSeenTestLayer",
                                            [](Json, const ViewParams&) -> LayerBox {
                                                return std::make_unique<DeviceSeenLayer>();
                                            }};

RenderParams params_with(std::vector<std::string> failures, GraphicsFormat format, std::optional<RenderBackend> backend) {
    RenderParams p;
    p.format = format;
    p.render_backend = backend;
    p.compute_backend = backend;
    auto& layers = std::get<LayeredPlotRenderParams>(p.plot).layers;
    for (const auto& f : failures) layers.push_back(LayerParams{"CallStateTestLayer", Json{{"fail", f}}});
    return p;
}

// The failure message of a render, or absent when it succeeded.
std::optional<std::string> render_failure(RenderParams p) {
    g_seen = Seen{};
    auto strand = rt::make_strand();
    auto done = asio::co_spawn(strand, render::render(std::move(p), std::nullopt, nullptr), asio::use_future);
    try {
        done.get();
        return std::nullopt;
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
}

}  // namespace

// On a software adapter (lavapipe here) a call that does not name the GPU
// reduces on the CPU; one that names it for either back end reduces on the
// device; both back ends "Cpu" take no device.
TEST(CallStateGpu, ReductionsRunOnTheCpuOnASoftwareAdapterUnlessTheGpuIsNamed) {
    using B = std::optional<RenderBackend>;
    struct Case {
        B render;
        B compute;
        GraphicsFormat format;
        PreparedWith expected;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, GraphicsFormat::Vector, PreparedWith::ReductionsOnCpu},
        {std::nullopt, std::nullopt, GraphicsFormat::Raster, PreparedWith::ReductionsOnCpu},
        {RenderBackend::Cpu, std::nullopt, GraphicsFormat::Vector, PreparedWith::ReductionsOnCpu},
        {std::nullopt, RenderBackend::Cpu, GraphicsFormat::Raster, PreparedWith::ReductionsOnCpu},
        {std::nullopt, RenderBackend::Gpu, GraphicsFormat::Vector, PreparedWith::ReductionsOnDevice},
        {RenderBackend::Gpu, std::nullopt, GraphicsFormat::Raster, PreparedWith::ReductionsOnDevice},
        {RenderBackend::Cpu, RenderBackend::Gpu, GraphicsFormat::Vector, PreparedWith::ReductionsOnDevice},
        {RenderBackend::Gpu, RenderBackend::Cpu, GraphicsFormat::Raster, PreparedWith::ReductionsOnDevice},
        {RenderBackend::Cpu, RenderBackend::Cpu, GraphicsFormat::Vector, PreparedWith::NoDevice},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(&c - cases));
        RenderParams p = params_with({}, c.format, std::nullopt);
        p.render_backend = c.render;
        p.compute_backend = c.compute;
        std::get<LayeredPlotRenderParams>(p.plot).layers.push_back(LayerParams{"DeviceSeenTestLayer", Json::object()});
        g_prepared_with.reset();
        const auto failed = render_failure(std::move(p));
        EXPECT_FALSE(failed) << *failed;
        ASSERT_TRUE(g_prepared_with);
        EXPECT_EQ(*g_prepared_with, c.expected);
    }
    EXPECT_TRUE(gpu::software_adapter());
}

// Runs under the sanitizers: no device.
TEST(CallState, ALayerFailingInPrepareFailsTheCallWithItsMessage) {
    auto failed = render_failure(params_with({"none", "prepare", "none"}, GraphicsFormat::Vector, RenderBackend::Cpu));
    ASSERT_TRUE(failed);
    EXPECT_EQ(*failed, "the test layer cannot prepare");
    EXPECT_EQ(g_seen.destroyed, 3);

    EXPECT_FALSE(render_failure(params_with({"none"}, GraphicsFormat::Vector, RenderBackend::Cpu)));
    EXPECT_EQ(g_seen.destroyed, 1);
}

// A raster call holds no device while its layers prepare (they may wait for
// a store as long as its limit): it borrows one for its drawing alone, and
// its layers go before that device on every path out of the call.
TEST(CallStateGpu, FailuresOfARasterCallEndTheLayersBeforeTheDevice) {
    auto& slots = gpu::device_slots();
    const std::size_t before = slots.in_use();
    struct Case {
        std::vector<std::string> failures;
        std::string message;  // the start of the call's message; empty: success
        bool drew;            // a device was borrowed for the drawing
    };
    const Case cases[] = {
        {{"none", "prepare"}, "the test layer cannot prepare", false},
        {{"draw"}, "Validation Error", true},
        {{"none"}, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failures.back());
        auto failed = render_failure(params_with(c.failures, GraphicsFormat::Raster, RenderBackend::Gpu));
        if (c.message.empty()) {
            EXPECT_FALSE(failed) << *failed;
        } else {
            ASSERT_TRUE(failed);
            EXPECT_EQ(failed->substr(0, c.message.size()), c.message) << *failed;
        }
        EXPECT_EQ(g_seen.destroyed, static_cast<int>(c.failures.size()));
        EXPECT_EQ(g_seen.devices_while_preparing, before);
        EXPECT_FALSE(g_seen.prepared_with_device);
        // Every layer went while the call's device (when it drew) was still
        // alive, and the device went with the call.
        EXPECT_EQ(g_seen.devices_in_use, before + (c.drew ? 1 : 0));
        EXPECT_EQ(slots.in_use(), before);
    }
}
