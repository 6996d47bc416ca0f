// The bound on the GPU devices alive at once.  Every device holds driver
// threads and memory; calls beyond the bound wait for a place, suspended
// (holding no worker thread), and can be cancelled while they wait.
#pragma once

#include <cstddef>

#include "zelto_core/gpu/context.hpp"
#include "zelto_core/slots.hpp"

namespace zelto::gpu {

// A place for one device is a permit of the shared bound (`rt::Slots`).
using DeviceSlots = rt::Slots;

// The process's bound: ZELTO_DERAD_GPU_DEVICES when it holds a positive
// number, otherwise the number of processors.  Made on first use, kept (a
// fork child makes its own).
DeviceSlots& device_slots();

// The bound `device_slots` uses, from the environment as above.
std::size_t configured_device_limit();

}  // namespace zelto::gpu
