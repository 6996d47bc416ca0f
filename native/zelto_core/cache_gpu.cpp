/*
 * Forwards to the GPU layer: one function creates a device directly, the other borrows from the
 * pool.
 */
#include "zelto_core/cache_gpu.hpp"

#include "zelto_core/gpu/device_pool.hpp"

namespace zelto::cache {

std::optional<gpu::GpuDevice> init_gpu_context() { return gpu::create_gpu_device(); }

Task<std::optional<gpu::GpuDevice>> get_or_init_gpu_context() { return gpu::device_pool().borrow(); }

}  // namespace zelto::cache
