#include "zelto_core/cache_gpu.hpp"

#include "zelto_core/gpu/device_slots.hpp"

namespace zelto::cache {

std::optional<gpu::GpuDevice> init_gpu_context() { return gpu::create_gpu_device(); }

Task<std::optional<gpu::GpuDevice>> get_or_init_gpu_context() {
    gpu::DevicePermit permit = co_await gpu::device_slots().acquire();
    auto device = init_gpu_context();
    if (device) device->hold(std::move(permit));
    co_return device;
}

}  // namespace zelto::cache
