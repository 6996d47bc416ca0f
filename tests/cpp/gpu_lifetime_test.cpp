// Lifetime of the GPU devices of calls: the bound on devices alive at once,
// cancellation while waiting for a place and between GPU steps, the
// destruction of a device with everything made on it, the pool that lends
// devices to calls and the pipelines they keep.
#include <gtest/gtest.h>
#include <sched.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <utility>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "zelto_core/async.hpp"
#include "zelto_core/cache_gpu.hpp"
#include "zelto_core/compute/reduce.hpp"
#include "zelto_core/gpu/device_pool.hpp"
#include "zelto_core/gpu/device_slots.hpp"
#include "zelto_core/gpu/pipeline_cache.hpp"
#include "zelto_core/layers/layer_draw.hpp"
#include "zelto_core/processors.hpp"
#include "zelto_core/gpu/handles.hpp"
#include "zelto_core/raster_output.hpp"

using namespace zelto;
using namespace std::chrono_literals;

namespace {

// One acquire running on its own strand, cancellable through `cancel`.
struct Waiting {
    rt::Strand strand = rt::make_strand();
    asio::cancellation_signal cancel;
    std::future<gpu::DevicePermit> result;

    explicit Waiting(gpu::DeviceSlots& slots) {
        result = asio::co_spawn(strand, slots.acquire(),
                                asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
    }
    // The spawned coroutine may still be finishing on its strand after its
    // result is ready: the signal must outlive it.
    ~Waiting() { asio::post(strand, asio::use_future).get(); }
    void send_cancel() {
        asio::post(strand, [this] { cancel.emit(asio::cancellation_type::all); });
    }
    bool ready() { return result.wait_for(0s) == std::future_status::ready; }
};

// Polls until `done` holds (the pool runs the waiters); false after 300 s,
// room for a machine ten times slower and busy besides.
template <class F>
bool eventually(F done) {
    for (int i = 0; i < 60000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return done();
}

bool aborted(std::future<gpu::DevicePermit>& f) {
    try {
        f.get();
    } catch (const asio::system_error& e) {
        return e.code() == asio::error::operation_aborted;
    }
    return false;
}

TEST(DeviceSlots, WaitersTakeFreedPlacesInOrderAndCancelledOnesLeave) {
    gpu::DeviceSlots slots(2);
    auto a = std::make_unique<Waiting>(slots);
    auto b = std::make_unique<Waiting>(slots);
    gpu::DevicePermit pa = a->result.get();
    gpu::DevicePermit pb = b->result.get();
    EXPECT_EQ(slots.in_use(), 2u);

    // Each in turn, so that the queue order is known.
    Waiting c(slots);
    ASSERT_TRUE(eventually([&] { return slots.waiting() == 1; }));
    Waiting d(slots);
    ASSERT_TRUE(eventually([&] { return slots.waiting() == 2; }));
    Waiting e(slots);
    ASSERT_TRUE(eventually([&] { return slots.waiting() == 3; }));
    EXPECT_FALSE(c.ready() || d.ready() || e.ready());

    // A cancelled waiter leaves the queue at once and takes no place.
    d.send_cancel();
    ASSERT_TRUE(eventually([&] { return d.ready(); }));
    EXPECT_TRUE(aborted(d.result));
    EXPECT_EQ(slots.waiting(), 2u);
    EXPECT_EQ(slots.in_use(), 2u);

    // A freed place goes to the first waiter, the next to the one after it.
    pa.reset();
    ASSERT_TRUE(eventually([&] { return c.ready(); }));
    EXPECT_FALSE(e.ready());
    gpu::DevicePermit pc = c.result.get();
    EXPECT_EQ(slots.in_use(), 2u);
    pb.reset();
    gpu::DevicePermit pe = e.result.get();
    EXPECT_EQ(slots.waiting(), 0u);

    // However the cancellation meets the wait, the waiter leaves without a place.
    Waiting f(slots);
    f.send_cancel();
    EXPECT_TRUE(aborted(f.result));
    pc.reset();
    pe.reset();
    EXPECT_EQ(slots.in_use(), 0u);
    EXPECT_EQ(slots.waiting(), 0u);
}

// What `read` gives with the variable `name` set to each value, the
// variable restored afterwards.
template <class T, class Read>
void expect_setting(const char* name, Read read, std::initializer_list<std::pair<const char*, T>> cases) {
    const char* saved = std::getenv(name);
    const std::optional<std::string> keep = saved ? std::optional<std::string>(saved) : std::nullopt;
    for (const auto& [value, expected] : cases) {
        setenv(name, value, 1);
        EXPECT_EQ(read(), expected) << name << "=\"" << value << '"';
    }
    if (keep)
        setenv(name, keep->c_str(), 1);
    else
        unsetenv(name);
}

TEST(DeviceSlots, LimitFromTheEnvironment) {
    const std::size_t processors = usable_processors();
    expect_setting<std::size_t>("ZELTO_DERAD_GPU_DEVICES", gpu::configured_device_limit,
                                {{"3", 3}, {"1", 1}, {"0", processors}, {"-2", processors}, {"two", processors},
                                 {"4x", processors}, {"", processors}});
    EXPECT_EQ(gpu::DeviceSlots(0).limit(), 1u);
}

// The default counts the processors the process may run on (`taskset -c 6,7`
// leaves two of eight), not the machine's.
TEST(DeviceSlots, DefaultLimitFollowsTheAffinity) {
    cpu_set_t given;
    ASSERT_EQ(sched_getaffinity(0, sizeof given, &given), 0);
    const int count = CPU_COUNT(&given);
    EXPECT_EQ(usable_processors(), static_cast<std::size_t>(count));
    // Each leading part of the set in turn: one processor, then two.
    cpu_set_t part;
    CPU_ZERO(&part);
    int taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < std::min(count, 2); ++cpu) {
        if (!CPU_ISSET(cpu, &given)) continue;
        CPU_SET(cpu, &part);
        ++taken;
        ASSERT_EQ(sched_setaffinity(0, sizeof part, &part), 0);
        EXPECT_EQ(usable_processors(), static_cast<std::size_t>(taken));
        expect_setting<std::size_t>("ZELTO_DERAD_GPU_DEVICES", gpu::configured_device_limit,
                                    {{"", static_cast<std::size_t>(taken)}, {"5", 5}});
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof given, &given), 0);
}

// --- on the GPU ----------------------------------------------------------------

TEST(GpuLifetime, CallDeviceHoldsItsPlaceUntilDestroyed) {
    auto& slots = gpu::device_slots();
    const std::size_t before = slots.in_use();
    auto strand = rt::make_strand();
    auto dev = asio::co_spawn(strand, cache::get_or_init_gpu_context(), asio::use_future).get();
    ASSERT_TRUE(dev) << gpu::load_failure();
    EXPECT_EQ(slots.in_use(), before + 1);

    // Objects still held when the device goes are destroyed with it; their
    // handles are released afterwards without harm.
    WGPUBufferDescriptor bd = WGPU_BUFFER_DESCRIPTOR_INIT;
    bd.size = 256;
    bd.usage = WGPUBufferUsage_MapRead | WGPUBufferUsage_CopyDst;
    gpu::Buffer held(gpu::api().DeviceCreateBuffer(dev->device(), &bd));
    dev.reset();
    EXPECT_EQ(slots.in_use(), before);
    held.reset();

    // The process's adapter serves the next device.
    auto again = cache::init_gpu_context();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->context().max_texture_dimension_2d(), 8192u);
}

bool is_abort(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const asio::system_error& s) {
        return s.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

// Sends the call's cancellation as the Python bridge does: posted to the
// call's strand, while the layers draw.
Task<void> cancel_while_drawing(rt::Strand strand, asio::cancellation_signal* signal, WGPURenderPassEncoder) {
    asio::post(strand, [signal] { signal->emit(asio::cancellation_type::all); });
    co_return;
}

TEST(GpuLifetime, CancelledWorkStopsBeforeTheNextStep) {
    auto dev = cache::init_gpu_context();
    ASSERT_TRUE(dev) << gpu::load_failure();
    const GpuContext ctx = dev->context();

    // A raster whose call is cancelled while its layers draw is never submitted.
    auto strand = rt::make_strand();
    asio::cancellation_signal signal;
    RasterDraw draw = [strand, &signal](WGPURenderPassEncoder pass) {
        return cancel_while_drawing(strand, &signal, pass);
    };
    auto raster = asio::co_spawn(strand, render_raster(ctx, 8, 8, draw),
                                 asio::bind_cancellation_slot(signal.slot(), asio::use_future));
    std::exception_ptr error;
    try {
        raster.get();
    } catch (...) {
        error = std::current_exception();
    }
    EXPECT_TRUE(is_abort(error));
    EXPECT_TRUE(ctx.stop_requested());
    asio::post(strand, asio::use_future).get();  // the coroutine has let go of the signal

    // The stop reaches the reductions on the same device.
    auto reduce = asio::co_spawn(rt::make_strand(),
                                 compute::compute_reduce_fg_bg(ctx, NumericData(std::vector<float>{1, 2, 3}),
                                                      compute::ReduceMode::of(compute::ReduceKind::Extent), {}, {}),
                                 asio::use_future);
    error = nullptr;
    try {
        reduce.get();
    } catch (...) {
        error = std::current_exception();
    }
    EXPECT_TRUE(is_abort(error));

    // Another device is not affected.
    auto other = cache::init_gpu_context();
    ASSERT_TRUE(other);
    EXPECT_FALSE(other->context().stop_requested());
    auto strand2 = rt::make_strand();
    Bytes out = asio::co_spawn(strand2, render_raster(other->context(), 2, 2, nullptr), asio::use_future).get();
    EXPECT_EQ(out, Bytes(16, 0));
    EXPECT_GE(out.capacity(), 17u);  // room for the status byte
}

// ---- the pool and the pipelines it keeps -------------------------------------------

// One triangle covering the target, in one colour.
constexpr std::string_view kFill = R"(
@vertex fn vs_main(@builtin(vertex_index) i: u32) -> @builtin(position) vec4<f32> {
    let p = array(vec2<f32>(-1.0, -1.0), vec2<f32>(3.0, -1.0), vec2<f32>(-1.0, 3.0));
    return vec4<f32>(p[i], 0.0, 1.0);
}
@fragment fn fs_main() -> @location(0) vec4<f32> { return vec4<f32>(1.0, 0.5, 0.0, 0.5); }
)";

layers::DrawDescription fill_description() {
    layers::DrawDescription d{kFill, {"Fill BGL", "Fill BG", "fill.wgsl", "Fill PL", "Fill Pipeline"}};
    d.topology = WGPUPrimitiveTopology_TriangleList;
    d.vertices = 3;
    return d;
}

Task<void> fill(GpuContext ctx, WGPURenderPassEncoder pass) {
    layers::DrawPipeline::create(ctx, layers::Bindings{}, fill_description()).record(pass, nullptr);
    co_return;
}

Bytes fill_raster(const GpuContext& ctx) {
    RasterDraw draw = [ctx](WGPURenderPassEncoder pass) { return fill(ctx, pass); };
    return asio::co_spawn(rt::make_strand(), render_raster(ctx, 8, 8, draw), asio::use_future).get();
}

std::optional<gpu::GpuDevice> borrow(gpu::DevicePool& pool) {
    return asio::co_spawn(rt::make_strand(), pool.borrow(), asio::use_future).get();
}

TEST(DrawPipelines, ALayerUniformBlockIsAReadOnlyStorageBufferAndAUniformBufferIsRefused) {
    gpu::DeviceSlots slots(1);
    gpu::DevicePool pool(slots, 60s);
    auto device = borrow(pool);
    ASSERT_TRUE(device) << gpu::load_failure();
    const GpuContext& ctx = device->context();
    layers::Bindings block;
    const gpu::Buffer kept = layers::uniform_block(ctx, block, "Block", 16, WGPUShaderStage_Vertex);
    ASSERT_EQ(block.layout().size(), 1u);
    EXPECT_EQ(block.layout()[0].buffer.type, WGPUBufferBindingType_ReadOnlyStorage);
    EXPECT_NO_THROW(layers::DrawPipeline::create(ctx, block, fill_description()));

    layers::Bindings plain;
    const gpu::Buffer uniforms = layers::create_buffer(ctx, "Plain", WGPUBufferUsage_Uniform, 16);
    plain.buffer(uniforms.get(), 16, WGPUBufferBindingType_Uniform, WGPUShaderStage_Vertex);
    try {
        layers::DrawPipeline::create(ctx, plain, fill_description());
        ADD_FAILURE() << "a uniform buffer was bound";
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("binds a uniform buffer at binding 0"), std::string::npos) << e.what();
    }
}

TEST(DevicePool, AGivenBackDeviceServesTheNextCallWithItsPipelines) {
    gpu::DeviceSlots slots(2);
    gpu::DevicePool pool(slots, 60s);
    auto a = borrow(pool);
    ASSERT_TRUE(a) << gpu::load_failure();
    const WGPUDevice first_device = a->device();
    const Bytes first = fill_raster(a->context());
    EXPECT_EQ(first[0], 255);  // straight alpha: the colour as drawn
    EXPECT_EQ(first[3], 128);
    EXPECT_EQ(a->pipelines().created(), 2u);  // the fill and the un-premultiply pass
    a.reset();
    EXPECT_EQ(pool.idle(), 1u);
    EXPECT_EQ(slots.in_use(), 0u);

    auto b = borrow(pool);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->device(), first_device);
    EXPECT_EQ(pool.idle(), 0u);
    EXPECT_EQ(slots.in_use(), 1u);
    EXPECT_EQ(fill_raster(b->context()), first);
    EXPECT_EQ(b->pipelines().created(), 2u);  // nothing compiled again

    // Two calls at once get two devices; both go back.
    auto c = borrow(pool);
    ASSERT_TRUE(c);
    EXPECT_NE(c->device(), b->device());
    EXPECT_EQ(fill_raster(c->context()), first);
    b.reset();
    c.reset();
    EXPECT_EQ(pool.idle(), 2u);
    EXPECT_EQ(slots.in_use(), 0u);

    // A device serves a bounded number of calls, then is destroyed.
    pool.drop_idle();
    auto d = borrow(pool);
    ASSERT_TRUE(d);
    const WGPUDevice served = d->device();
    d.reset();
    for (std::uint32_t i = 1; i < gpu::DevicePool::kCallsPerDevice; ++i) {
        auto again = borrow(pool);
        ASSERT_EQ(again->device(), served) << i;
    }
    EXPECT_EQ(pool.idle(), 0u);
}

TEST(DevicePool, ADeviceWhoseWorkFailedOrStoppedIsDestroyed) {
    struct Case {
        const char* what;
        std::function<void(const GpuContext&)> spoil;
    };
    const std::vector<Case> cases = {
        {"an error reported", [](const GpuContext& ctx) { ctx.errors->record("validation error"); }},
        {"an error reported and taken",
         [](const GpuContext& ctx) {
             ctx.errors->record("validation error");
             (void)ctx.errors->take();
         }},
        {"the device lost", [](const GpuContext& ctx) { ctx.errors->record_loss("lost"); }},
        {"GPU work that ended half-way", [](const GpuContext& ctx) { gpu::GpuWork work(ctx); }},
        {"the call cancelled", [](const GpuContext& ctx) { ctx.request_stop(); }},
    };
    for (const Case& c : cases) {
        gpu::DeviceSlots slots(1);
        gpu::DevicePool pool(slots, 60s);
        auto a = borrow(pool);
        ASSERT_TRUE(a) << gpu::load_failure();
        const Bytes first = fill_raster(a->context());
        c.spoil(a->context());
        EXPECT_FALSE(a->reusable()) << c.what;
        a.reset();
        EXPECT_EQ(pool.idle(), 0u) << c.what;
        EXPECT_EQ(slots.in_use(), 0u) << c.what;
        // The next call gets a new device, which draws the same.
        auto b = borrow(pool);
        ASSERT_TRUE(b);
        EXPECT_EQ(b->pipelines().created(), 0u) << c.what;
        EXPECT_FALSE(b->context().stop_requested()) << c.what;
        EXPECT_EQ(fill_raster(b->context()), first) << c.what;
    }
}

TEST(DevicePool, IdleDevicesAreDestroyed) {
    gpu::DeviceSlots slots(2);
    {
        gpu::DevicePool pool(slots, 50ms);
        auto a = borrow(pool);
        ASSERT_TRUE(a) << gpu::load_failure();
        a.reset();
        EXPECT_EQ(pool.idle(), 1u);
        EXPECT_TRUE(eventually([&] { return pool.idle() == 0; }));
    }
    {
        // A device lost while idle is not lent again.
        gpu::DevicePool pool(slots, 60s);
        auto a = borrow(pool);
        ASSERT_TRUE(a);
        (void)fill_raster(a->context());
        gpu::DeviceErrors* errors = a->context().errors;  // goes with the device
        a.reset();
        ASSERT_EQ(pool.idle(), 1u);
        errors->record_loss("lost while idle");
        auto b = borrow(pool);
        ASSERT_TRUE(b);
        EXPECT_EQ(b->pipelines().created(), 0u);
        EXPECT_FALSE(b->context().errors->lost());
    }
    // An idle time of 0 keeps nothing.
    gpu::DevicePool none(slots, 0ms);
    auto a = borrow(none);
    ASSERT_TRUE(a);
    a.reset();
    EXPECT_EQ(none.idle(), 0u);
    EXPECT_EQ(slots.in_use(), 0u);
}

TEST(DevicePool, IdleTimeFromTheEnvironment) {
    using ms = std::chrono::milliseconds;
    expect_setting<ms>("ZELTO_DERAD_GPU_IDLE_SECONDS", gpu::configured_idle_time,
                       {{"2.5", ms(2500)}, {"0", ms(0)}, {"86400", ms(86400000)}, {"86401", ms(30000)},
                        {"-1", ms(30000)}, {"nan", ms(30000)}, {"5s", ms(30000)}, {"", ms(30000)}});
}

TEST(PipelineCache, KeyedByTheWholeDescription) {
    auto dev = cache::init_gpu_context();
    ASSERT_TRUE(dev) << gpu::load_failure();
    const GpuContext ctx = dev->context();
    gpu::PipelineCache cache(3);
    gpu::RenderPipelineDescription d;
    d.source = kFill;
    d.pipeline_label = "Fill";
    d.topology = WGPUPrimitiveTopology_TriangleList;

    const gpu::CachedPipeline* first = &cache.render(ctx, d);
    EXPECT_EQ(&cache.render(ctx, d), first);
    EXPECT_EQ(cache.created(), 1u);

    // Each part of the description counts.
    WGPUColorTargetState replace = gpu::layer_color_target();
    replace.blend = nullptr;
    gpu::RenderPipelineDescription other_target = d, other_topology = d, other_label = d;
    other_target.color_target = &replace;
    other_topology.topology = WGPUPrimitiveTopology_TriangleStrip;
    other_label.pipeline_label = "Fill 2";
    for (const auto* v : {&other_target, &other_topology, &other_label}) EXPECT_NE(&cache.render(ctx, *v), first);
    EXPECT_EQ(cache.created(), 4u);
    EXPECT_EQ(cache.size(), 4u);  // a call may use more than the capacity

    // Trimming keeps the most recently used; the first comes back compiled anew.
    cache.trim();
    EXPECT_EQ(cache.size(), 3u);
    (void)cache.render(ctx, other_label);
    EXPECT_EQ(cache.created(), 4u);
    (void)cache.render(ctx, d);
    EXPECT_EQ(cache.created(), 5u);

    // A shader that does not compile fails and is not kept.
    gpu::RenderPipelineDescription broken = d;
    broken.source = "fn vs_main( {";
    EXPECT_THROW((void)cache.render(ctx, broken), Error);
    EXPECT_EQ(cache.size(), 4u);
}

}  // namespace
