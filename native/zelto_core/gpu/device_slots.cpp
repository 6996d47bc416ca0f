/*
 * Sizes the process-wide bound from which the device pool takes its permits, reading the
 * environment when the bound is first made, so a later change to the variable does not resize it.
 */
#include "zelto_core/gpu/device_slots.hpp"

#include <cstdlib>
#include <thread>

#include "zelto_core/log.hpp"
#include "zelto_core/per_process.hpp"
#include "zelto_core/processors.hpp"

namespace zelto::gpu {

std::size_t configured_device_limit() {
    const std::size_t processors = usable_processors();
    if (const char* env = std::getenv("ZELTO_DERAD_GPU_DEVICES"); env && *env) {
        char* end = nullptr;
        const long v = std::strtol(env, &end, 10);
        // The whole text must be a number in range: "8" gives 8, while "8x" leaves end at the x,
        // and "0", "-1" or a value strtol clamps on overflow fails the range test before the cast
        // to an unsigned type.
        if (end != env && *end == '\0' && v > 0 && v <= 4096) return static_cast<std::size_t>(v);
        log::warn_ignored_setting("zelto_core::gpu", "ZELTO_DERAD_GPU_DEVICES", env,
                                  "a whole number of devices from 1 to 4096",
                                  "as many GPU devices are alive at once as there are processors the process may run on (" +
                                      std::to_string(processors) + ")");
    }
    return processors;
}

namespace {
// Never destroyed: permits may be given back until the process ends.
rt::PerProcess<DeviceSlots> g_slots;
}  // namespace

DeviceSlots& device_slots() {
    return g_slots.get([] { return new DeviceSlots(configured_device_limit()); });
}

}  // namespace zelto::gpu
