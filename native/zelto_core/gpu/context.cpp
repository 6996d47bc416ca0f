#include "zelto_core/gpu/context.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <utility>

#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "zelto_core/address_space.hpp"
#include "zelto_core/async.hpp"
#include "zelto_core/common.hpp"
#include "zelto_core/gpu/device_pool.hpp"
#include "zelto_core/gpu/device_slots.hpp"
#include "zelto_core/gpu/driver_threads.hpp"
#include "zelto_core/gpu/pipeline_cache.hpp"
#include "zelto_core/per_process.hpp"
#include "zelto_core/process_life.hpp"

namespace zelto::gpu {

void DeviceErrors::record(std::string message) {
    mark_failed();
    std::lock_guard<std::mutex> lk(mu_);
    if (!first_) first_ = message.empty() ? std::string("GPU error without a message") : std::move(message);
}

void DeviceErrors::record_loss(std::string message) {
    mark_failed();
    std::lock_guard<std::mutex> lk(mu_);
    if (!loss_) loss_ = message.empty() ? std::string("The GPU device was lost") : std::move(message);
}

std::optional<std::string> DeviceErrors::take() {
    std::lock_guard<std::mutex> lk(mu_);
    if (first_) return std::exchange(first_, std::nullopt);
    return loss_;
}

bool DeviceErrors::lost() const {
    std::lock_guard<std::mutex> lk(mu_);
    return loss_.has_value();
}

void GpuContext::check_errors() const {
    if (!errors) return;
    if (auto message = errors->take()) throw Error(*message);
}

namespace {
// Written once by the first device lent, read by every call that may take
// one (a fork child keeps the parent's: the adapter is the same).
rt::ProcessMutex g_limits_mu{"GPU device limits"};
std::optional<WGPULimits> g_limits;
}  // namespace

std::optional<WGPULimits> device_limits() noexcept {
    std::lock_guard<rt::ProcessMutex> lk(g_limits_mu);
    return g_limits;
}

void note_device_limits(const WGPULimits& limits) noexcept {
    std::lock_guard<rt::ProcessMutex> lk(g_limits_mu);
    if (!g_limits) g_limits = limits;
}

WGPULimits GpuContext::limits() const {
    if (!device) {
        if (auto known = device_limits()) return *known;
        throw Error("Cannot read the GPU device's limits");
    }
    WGPULimits limits = WGPU_LIMITS_INIT;
    if (api().DeviceGetLimits(device, &limits) != WGPUStatus_Success) throw Error("Cannot read the GPU device's limits");
    return limits;
}

std::uint32_t GpuContext::max_texture_dimension_2d() const { return limits().maxTextureDimension2D; }

void GpuContext::request_stop() const {
    if (stop) stop->store(true, std::memory_order_relaxed);
}

void GpuContext::check_stopped() const {
    if (stop_requested()) throw asio::system_error(asio::error::operation_aborted);
}

Task<void> next_step(GpuContext ctx) {
    ctx.check_stopped();
    auto cancel = co_await asio::this_coro::cancellation_state;
    try {
        if (cancel.cancelled() == asio::cancellation_type::none) {
            auto ex = co_await asio::this_coro::executor;
            co_await asio::post(ex, rt::use_task);
        }
    } catch (const asio::system_error&) {
        ctx.request_stop();
        throw;
    }
    if (cancel.cancelled() != asio::cancellation_type::none) ctx.request_stop();
    ctx.check_stopped();
}

GpuDevice::GpuDevice(Device device, Queue queue, std::unique_ptr<DeviceErrors> errors, std::string adapter)
    : errors_(std::move(errors)),
      stop_(std::make_unique<std::atomic<bool>>(false)),
      pipelines_(std::make_unique<PipelineCache>()),
      device_(std::move(device)),
      queue_(std::move(queue)),
      adapter_(std::move(adapter)) {}

GpuDevice::GpuDevice(GpuDevice&& o) noexcept
    : permit_(std::move(o.permit_)),
      pool_(std::exchange(o.pool_, nullptr)),
      calls_(o.calls_),
      errors_(std::move(o.errors_)),
      stop_(std::move(o.stop_)),
      pipelines_(std::move(o.pipelines_)),
      device_(std::move(o.device_)),
      queue_(std::move(o.queue_)),
      adapter_(std::move(o.adapter_)) {}

GpuDevice& GpuDevice::operator=(GpuDevice&& o) noexcept {
    if (this != &o) {
        // The old device goes before the error slot it reports into and before
        // its place among the devices alive is given back.
        end();
        errors_ = std::move(o.errors_);
        stop_ = std::move(o.stop_);
        pipelines_ = std::move(o.pipelines_);
        device_ = std::move(o.device_);
        queue_ = std::move(o.queue_);
        adapter_ = std::move(o.adapter_);
        pool_ = std::exchange(o.pool_, nullptr);
        calls_ = o.calls_;
        permit_ = std::move(o.permit_);
    }
    return *this;
}

GpuDevice::~GpuDevice() { end(); }

bool GpuDevice::reusable() const {
    // A loss marks the device failed too.
    return device_ && errors_ && !errors_->failed() && !(stop_ && stop_->load());
}

void GpuDevice::end() {
    if (DevicePool* pool = std::exchange(pool_, nullptr); pool && reusable()) {
        // The device is among the idle ones before its place is given back,
        // so that the next call to take the place finds it.
        DevicePermit permit = std::move(permit_);
        pool->give_back(std::move(*this));
        return;
    }
    destroy();
}

void GpuDevice::destroy() {
    if (errors_ && errors_->stuck()) {
        // Its work never ended: destroying the device would wait for it.
        // Everything made on it is left as it is (its callbacks may still
        // report into the error slot); its place is given back.
        (void)pipelines_.release();
        (void)device_.release();
        (void)queue_.release();
        (void)errors_.release();
        permit_.reset();
        return;
    }
    // The cached pipelines go first, then the device with whatever else is
    // still made on it.
    pipelines_.reset();
    if (device_) {
        // Destroying the device frees its memory and the driver's compiled
        // shader code at once, even if a handle of an object made on it is
        // still held somewhere.
        const Api& a = api();
        a.DeviceDestroy(device_.get());
    }
    const bool made = static_cast<bool>(device_);
    queue_.reset();
    device_.reset();
    permit_.reset();
    // The software driver gives a device's memory (its command pools, its
    // compiled shader code, its per-draw state) back to the C library's heaps,
    // spread over the arenas of the threads that used it.  The heaps keep
    // those pages resident, so a host that draws for hours (a device per 64
    // calls, several threads) grew by tens of MB per 10,000 calls without
    // leaking anything.  Trimming once a device has gone hands the free pages
    // back to the system; it costs far less than the device it follows.
    if (made) rt::return_free_heap();
}

namespace {

struct AdapterReply {
    bool done = false;
    WGPUAdapter adapter = nullptr;
};

struct DeviceReply {
    bool done = false;
    WGPUDevice device = nullptr;
};

void on_adapter(WGPURequestAdapterStatus status, WGPUAdapter adapter, WGPUStringView, void* userdata1, void*) {
    auto* reply = static_cast<AdapterReply*>(userdata1);
    reply->done = true;
    if (status == WGPURequestAdapterStatus_Success) reply->adapter = adapter;
}

void on_device(WGPURequestDeviceStatus status, WGPUDevice device, WGPUStringView, void* userdata1, void*) {
    auto* reply = static_cast<DeviceReply*>(userdata1);
    reply->done = true;
    if (status == WGPURequestDeviceStatus_Success) reply->device = device;
}

void on_uncaptured_error(WGPUDevice const*, WGPUErrorType, WGPUStringView message, void* userdata1, void*) {
    static_cast<DeviceErrors*>(userdata1)->record(to_string(message));
}

void on_device_lost(WGPUDevice const*, WGPUDeviceLostReason reason, WGPUStringView message, void* userdata1,
                    void*) {
    // Dropping the instance or device cancels the callback, and the device is
    // destroyed on purpose when its call ends: no failure.
    if (reason == WGPUDeviceLostReason_CallbackCancelled || reason == WGPUDeviceLostReason_Destroyed) return;
    static_cast<DeviceErrors*>(userdata1)->record_loss(to_string(message));
}

// Lets the instance deliver the answer of a request.  wgpu-native answers at
// once, inside the request; an implementation that answers through event
// processing answers here.  Events are processed once in any case (with
// nothing pending that costs nothing), so that the entry point is one the
// engine calls on every road (wgpu_api.hpp).
template <class Reply>
void wait_for(const Api& a, WGPUInstance instance, const Reply& reply) {
    using namespace std::chrono;
    const auto deadline = steady_clock::now() + seconds(120);
    a.InstanceProcessEvents(instance);
    while (!reply.done && steady_clock::now() < deadline) {
        std::this_thread::sleep_for(microseconds(200));
        a.InstanceProcessEvents(instance);
    }
}

// "{device} ({back end}, {description})".
std::string describe(const Api& a, WGPUAdapter adapter) {
    WGPUAdapterInfo info = WGPU_ADAPTER_INFO_INIT;
    if (a.AdapterGetInfo(adapter, &info) != WGPUStatus_Success) return "unknown adapter";
    const char* backend = "unknown back end";
    switch (info.backendType) {
        case WGPUBackendType_Vulkan: backend = "Vulkan"; break;
        case WGPUBackendType_OpenGL: backend = "OpenGL"; break;
        case WGPUBackendType_OpenGLES: backend = "OpenGL ES"; break;
        case WGPUBackendType_Metal: backend = "Metal"; break;
        case WGPUBackendType_D3D12: backend = "Direct3D 12"; break;
        case WGPUBackendType_Null: backend = "no back end"; break;
        default: break;
    }
    std::string out = to_string(info.device) + " (" + backend;
    if (std::string d = to_string(info.description); !d.empty()) out += ", " + d;
    out += ")";
    a.AdapterInfoFreeMembers(info);
    return out;
}

}  // namespace

namespace {

// The instance and adapter of the process: made on first need, never
// released (the process ends with them; a fork child makes its own).
struct SharedAdapter {
    std::mutex mu;
    WGPUInstance instance = nullptr;
    WGPUAdapter adapter = nullptr;
    std::string description;
    bool software = false;
};

rt::PerProcess<SharedAdapter> g_adapters;

// Set before the first instance is made; a fork child inherits it, as it
// inherits the exit handlers that the drivers registered (process_life.cpp).
std::atomic<bool> g_drivers_loaded{false};

// Mesa's device-selection layer, which the Vulkan loader adds to every
// instance, asks the Wayland compositor for its GPU while it lists the
// adapters; where XDG_RUNTIME_DIR is unset (servers, containers, CI) the
// Wayland client library then prints "error: XDG_RUNTIME_DIR is invalid or not
// set in the environment." twice on stderr.  A headless renderer has no
// compositor to ask, so while the instance is made the loader's own switch
// leaves that layer out.  A host that chose a device through the layer
// (MESA_VK_DEVICE_SELECT, DRI_PRIME) or set the switch itself keeps its
// choice; the variable is removed again once the instance exists, so the
// host's environment is left as it was.
class HeadlessLayerSwitch {
public:
    HeadlessLayerSwitch() {
        const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
        if (runtime_dir && runtime_dir[0] == '/') return;
        for (const char* choice : {"NODEVICE_SELECT", "MESA_VK_DEVICE_SELECT", "DRI_PRIME"})
            if (std::getenv(choice)) return;
        set_ = ::setenv("NODEVICE_SELECT", "1", 0) == 0;
    }
    ~HeadlessLayerSwitch() {
        if (set_) ::unsetenv("NODEVICE_SELECT");
    }
    HeadlessLayerSwitch(const HeadlessLayerSwitch&) = delete;
    HeadlessLayerSwitch& operator=(const HeadlessLayerSwitch&) = delete;

private:
    bool set_ = false;
};

// The process's adapter, or null when there is none.  An instance that found
// no adapter is kept and asked again next time.
const SharedAdapter* shared_adapter(const Api& a) {
    SharedAdapter& shared = g_adapters.get([] { return new SharedAdapter(); });
    std::lock_guard<std::mutex> lk(shared.mu);
    if (shared.adapter) return &shared;
    if (!shared.instance) {
        WGPUInstanceDescriptor instance_desc = WGPU_INSTANCE_DESCRIPTOR_INIT;
        const HeadlessLayerSwitch headless;
        g_drivers_loaded.store(true, std::memory_order_relaxed);
        forward_implementation_log(a);
        shared.instance = a.CreateInstance(&instance_desc);
        if (!shared.instance) return nullptr;
    }
    auto reply = std::make_unique<AdapterReply>();
    WGPURequestAdapterOptions options = WGPU_REQUEST_ADAPTER_OPTIONS_INIT;
    WGPURequestAdapterCallbackInfo adapter_cb = WGPU_REQUEST_ADAPTER_CALLBACK_INFO_INIT;
    adapter_cb.mode = WGPUCallbackMode_AllowProcessEvents;
    adapter_cb.callback = &on_adapter;
    adapter_cb.userdata1 = reply.get();
    a.InstanceRequestAdapter(shared.instance, &options, adapter_cb);
    wait_for(a, shared.instance, *reply);
    // An answer that never came may still come: its reply stays.
    if (!reply->done) (void)reply.release();
    if (!reply || !reply->adapter) return nullptr;
    shared.adapter = reply->adapter;
    shared.description = describe(a, shared.adapter);
    WGPUAdapterInfo info = WGPU_ADAPTER_INFO_INIT;
    if (a.AdapterGetInfo(shared.adapter, &info) == WGPUStatus_Success) {
        shared.software = info.adapterType == WGPUAdapterType_CPU;
        a.AdapterInfoFreeMembers(info);
    }
    return &shared;
}

}  // namespace

bool software_adapter() {
    SharedAdapter* shared = g_adapters.find();
    if (!shared) return false;
    std::lock_guard<std::mutex> lk(shared->mu);
    return shared->adapter && shared->software;
}

bool drivers_loaded() noexcept { return g_drivers_loaded.load(std::memory_order_relaxed); }

namespace {
// The turn of QueueTurn; never destroyed (a worker may hold it at exit).
rt::ProcessMutex g_queue_turn{"GPU queue turn"};
rt::ProcessMutex& queue_turn() { return g_queue_turn; }
}  // namespace

QueueTurn::QueueTurn(const GpuContext& ctx) {
    // Executing the work compiles the code of the pipelines it draws with,
    // in the driver: without room that ends the process (address_space.hpp).
    // Checked once the turn is held, when no other device's work runs.
    if (!ctx.device || !software_adapter()) {
        rt::require_address_space(rt::kDriverWorkRoom, "executing GPU work");
        return;
    }
    std::unique_lock<rt::ProcessMutex> turn(queue_turn());
    rt::require_address_space(rt::kDriverWorkRoom, "executing GPU work");
    turn.release();
    device_ = ctx.device;
    errors_ = ctx.errors;
}

QueueTurn::~QueueTurn() {
    if (!device_) return;
    // (Work found never to end is not waited for again.)
    if (!finished_ && !(errors_ && errors_->stuck()) && !await_device(device_, [](bool drained) { return drained; }) &&
        errors_)
        errors_->mark_stuck();
    queue_turn().unlock();
}

bool await_device(WGPUDevice device, const std::function<bool(bool drained)>& done) {
    // Not the driver's blocking wait, which has no bound: lavapipe hands a
    // drawing to rasteriser threads of its own, and when it could start none
    // of them (under a limit on the process's threads) its queue waits for
    // them for ever, and so would that wait.  Most drawings end within a few
    // milliseconds: for those the pause between polls stays at the shortest
    // sleep the system gives (a little more than the requested 20 us, by the
    // kernel's timer slack), so that a small call waits little beyond its
    // work; after that it grows to a millisecond.  Work that has not ended
    // after a while when no thread can be started now is taken to wait for
    // such a thread; otherwise it may take up to kGpuWorkWait.
    using namespace std::chrono;
    const Api& a = api();
    const auto start = steady_clock::now();
    auto look_at_threads = start + kGpuThreadsCheck;
    auto pause = microseconds(20);
    while (!done(a.DevicePoll(device, false, nullptr) != 0)) {
        const auto now = steady_clock::now();
        if (now > start + kGpuWorkWait) return false;
        if (now > look_at_threads) {
            if (!rt::thread_can_start()) return false;
            look_at_threads = now + kGpuThreadsCheck;
        }
        std::this_thread::sleep_for(pause);
        if (now > start + milliseconds(10)) pause = std::min(pause * 2, microseconds(1000));
    }
    return true;
}

void work_never_ended(DeviceErrors* errors) {
    if (errors) errors->mark_stuck();
    if (!rt::thread_can_start())
        throw rt::OutOfMemory("out of memory: no thread could be started for the GPU driver, whose work never ended");
    // (Threads may be free again by now: the driver's were missing earlier.)
    throw rt::OutOfMemory("out of memory: the GPU driver's work did not end within " +
                          std::to_string(kGpuWorkWait.count()) + " s, waiting for a thread it could not start");
}

namespace {
// A limit on the user's threads below this is a tight one.
constexpr rlim_t kFewThreads = 1024;
}  // namespace

void bound_driver_threads() noexcept {
    // Lavapipe rasterises on threads of its own, started with each device;
    // when it could start none (under a limit on the user's threads) it makes
    // the device all the same, and the device's first drawing waits for them
    // for ever.  Under a tight limit it rasterises on its queue's own thread
    // instead, as LP_NUM_THREADS=0 asks (unless the environment chose a
    // number): one thread fewer to want per device, none to wait for.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NPROC, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= kFewThreads)
        return;
    ::setenv("LP_NUM_THREADS", "0", 0);
}

std::optional<GpuDevice> create_gpu_device() {
    const Api* a = try_api();
    if (!a) return std::nullopt;
    // Making the instance and a device runs the driver's compiler (for its
    // own shaders): without room that ends the process (address_space.hpp).
    // The room is claimed until the device is made, so that threads making
    // devices at once do not each count the same room.
    const rt::AddressSpaceClaim room = rt::claim_driver_room(rt::kDeviceRoom, "a new GPU device");
    const SharedAdapter* shared = shared_adapter(*a);
    if (!shared) return std::nullopt;

    auto device_reply = std::make_unique<DeviceReply>();
    auto errors = std::make_unique<DeviceErrors>();
    WGPUDeviceDescriptor device_desc = WGPU_DEVICE_DESCRIPTOR_INIT;
    device_desc.deviceLostCallbackInfo.mode = WGPUCallbackMode_AllowSpontaneous;
    device_desc.deviceLostCallbackInfo.callback = &on_device_lost;
    device_desc.deviceLostCallbackInfo.userdata1 = errors.get();
    device_desc.uncapturedErrorCallbackInfo.callback = &on_uncaptured_error;
    device_desc.uncapturedErrorCallbackInfo.userdata1 = errors.get();
    WGPURequestDeviceCallbackInfo device_cb = WGPU_REQUEST_DEVICE_CALLBACK_INFO_INIT;
    device_cb.mode = WGPUCallbackMode_AllowProcessEvents;
    device_cb.callback = &on_device;
    device_cb.userdata1 = device_reply.get();
    a->AdapterRequestDevice(shared->adapter, &device_desc, device_cb);
    wait_for(*a, shared->instance, *device_reply);
    // An answer that never came may still come: its reply and error slot stay.
    if (!device_reply->done) {
        (void)device_reply.release();
        (void)errors.release();
        return std::nullopt;
    }
    Device device(device_reply->device);
    if (!device) return std::nullopt;

    Queue queue(a->DeviceGetQueue(device.get()));
    if (!queue) return std::nullopt;
    // Lavapipe makes a device whose rasteriser threads it could not start
    // (under a limit on the process's threads) all the same, and its first
    // drawing then waits for them for ever.  A device made while no thread
    // can be started is not used; it is left as it is (destroying it would
    // wait for those threads too).
    if (!rt::thread_can_start()) {
        errors->mark_stuck();
        (void)GpuDevice(std::move(device), std::move(queue), std::move(errors), shared->description);
        throw rt::OutOfMemory("out of memory: no thread could be started for the GPU driver's new device");
    }
    return GpuDevice(std::move(device), std::move(queue), std::move(errors), shared->description);
}

}  // namespace zelto::gpu
