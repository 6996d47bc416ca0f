// The GPU device of one call.
#pragma once

#include <optional>

#include "zelto_core/common.hpp"
#include "zelto_core/gpu/context.hpp"

namespace zelto::cache {

// A new device and queue on every invocation (the process's instance and
// adapter are kept; no device state is shared between calls); absent when
// there is no usable adapter or the device request fails.  Blocks the calling
// worker while the implementation answers.  Not counted against the bound on
// devices alive at once: for tools and tests.
std::optional<gpu::GpuDevice> init_gpu_context();

// The device of a call, borrowed from the process's pool (gpu::device_pool()):
// first waits, suspended, for a place among the devices alive at once, which
// the device keeps until it is given back or destroyed; cancelling the call
// ends the wait.  Then a device given back by an earlier call, with the
// pipelines it compiled, or a new one as init_gpu_context.
Task<std::optional<gpu::GpuDevice>> get_or_init_gpu_context();

}  // namespace zelto::cache
