// The GPU device of one call.
#pragma once

#include <optional>

#include "zelto_core/common.hpp"
#include "zelto_core/gpu/context.hpp"

namespace zelto::cache {

// A new instance, adapter, device and queue on every invocation (nothing is
// kept between calls); absent when there is no usable adapter or the device
// request fails.  Blocks the calling worker while the implementation answers.
std::optional<gpu::GpuDevice> init_gpu_context();

// The same as a coroutine of the call's task.
Task<std::optional<gpu::GpuDevice>> get_or_init_gpu_context();

}  // namespace zelto::cache
