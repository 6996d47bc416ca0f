#include "zelto_core/gpu/context.hpp"

#include <chrono>
#include <thread>
#include <utility>

#include "zelto_core/common.hpp"

namespace zelto::gpu {

void DeviceErrors::record(std::string message) {
    std::lock_guard<std::mutex> lk(mu_);
    if (!first_) first_ = message.empty() ? std::string("GPU error without a message") : std::move(message);
}

void DeviceErrors::record_loss(std::string message) {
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

WGPULimits GpuContext::limits() const {
    WGPULimits limits = WGPU_LIMITS_INIT;
    if (api().DeviceGetLimits(device, &limits) != WGPUStatus_Success) throw Error("Cannot read the GPU device's limits");
    return limits;
}

std::uint32_t GpuContext::max_texture_dimension_2d() const { return limits().maxTextureDimension2D; }

GpuDevice::GpuDevice(Device device, Queue queue, std::unique_ptr<DeviceErrors> errors, std::string adapter)
    : errors_(std::move(errors)), device_(std::move(device)), queue_(std::move(queue)), adapter_(std::move(adapter)) {}

GpuDevice& GpuDevice::operator=(GpuDevice&& o) noexcept {
    if (this != &o) {
        // The old device goes before the error slot it reports into.
        queue_.reset();
        device_.reset();
        errors_ = std::move(o.errors_);
        device_ = std::move(o.device_);
        queue_ = std::move(o.queue_);
        adapter_ = std::move(o.adapter_);
    }
    return *this;
}

GpuDevice::~GpuDevice() {
    queue_.reset();
    device_.reset();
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
    // Dropping the instance or device cancels the callback: no failure.
    if (reason == WGPUDeviceLostReason_CallbackCancelled) return;
    static_cast<DeviceErrors*>(userdata1)->record_loss(to_string(message));
}

// Lets the instance deliver the answer of a request, for implementations that
// answer through event processing rather than at once.
template <class Reply>
void wait_for(const Api& a, WGPUInstance instance, const Reply& reply) {
    using namespace std::chrono;
    const auto deadline = steady_clock::now() + seconds(120);
    while (!reply.done && steady_clock::now() < deadline) {
        a.InstanceProcessEvents(instance);
        if (!reply.done) std::this_thread::sleep_for(microseconds(200));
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

std::optional<GpuDevice> create_gpu_device() {
    const Api* a = try_api();
    if (!a) return std::nullopt;

    // The replies outlive the instance: releasing it may still deliver them.
    AdapterReply adapter_reply;
    DeviceReply device_reply;
    WGPUInstanceDescriptor instance_desc = WGPU_INSTANCE_DESCRIPTOR_INIT;
    Instance instance(a->CreateInstance(&instance_desc));
    if (!instance) return std::nullopt;

    WGPURequestAdapterOptions options = WGPU_REQUEST_ADAPTER_OPTIONS_INIT;
    WGPURequestAdapterCallbackInfo adapter_cb = WGPU_REQUEST_ADAPTER_CALLBACK_INFO_INIT;
    adapter_cb.mode = WGPUCallbackMode_AllowProcessEvents;
    adapter_cb.callback = &on_adapter;
    adapter_cb.userdata1 = &adapter_reply;
    a->InstanceRequestAdapter(instance.get(), &options, adapter_cb);
    wait_for(*a, instance.get(), adapter_reply);
    Adapter adapter(adapter_reply.adapter);
    if (!adapter) return std::nullopt;
    std::string adapter_text = describe(*a, adapter.get());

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
    device_cb.userdata1 = &device_reply;
    a->AdapterRequestDevice(adapter.get(), &device_desc, device_cb);
    wait_for(*a, instance.get(), device_reply);
    Device device(device_reply.device);
    if (!device) return std::nullopt;

    Queue queue(a->DeviceGetQueue(device.get()));
    if (!queue) return std::nullopt;
    return GpuDevice(std::move(device), std::move(queue), std::move(errors), std::move(adapter_text));
}

}  // namespace zelto::gpu
