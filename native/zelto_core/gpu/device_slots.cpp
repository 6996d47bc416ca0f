#include "zelto_core/gpu/device_slots.hpp"

#include <cstdlib>
#include <thread>

#include "zelto_core/per_process.hpp"

namespace zelto::gpu {

std::size_t configured_device_limit() {
    if (const char* env = std::getenv("ZELTO_DERAD_GPU_DEVICES")) {
        char* end = nullptr;
        const long v = std::strtol(env, &end, 10);
        if (end != env && *end == '\0' && v > 0 && v <= 4096) return static_cast<std::size_t>(v);
    }
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

namespace {
// Never destroyed: permits may be given back until the process ends.
rt::PerProcess<DeviceSlots> g_slots;
}  // namespace

DeviceSlots& device_slots() {
    return g_slots.get([] { return new DeviceSlots(configured_device_limit()); });
}

}  // namespace zelto::gpu
