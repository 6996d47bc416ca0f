#include "zelto_core/cache_gpu.hpp"

namespace zelto::cache {

std::optional<gpu::GpuDevice> init_gpu_context() { return gpu::create_gpu_device(); }

Task<std::optional<gpu::GpuDevice>> get_or_init_gpu_context() { co_return init_gpu_context(); }

}  // namespace zelto::cache
