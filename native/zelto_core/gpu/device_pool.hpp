// The GPU devices of calls, kept across calls.  A call borrows a device, uses
// it alone and gives it back when it ends, with its cache of pipelines, so
// that the next call compiles nothing it already compiled.  A device whose
// call's GPU work failed or was cancelled, or that reported an error or its
// loss, is destroyed instead, and so is a device that has served its share of
// calls.  Devices alive (lent and idle) never exceed the
// device bound; a device idle for a while is destroyed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "zelto_core/common.hpp"
#include "zelto_core/gpu/context.hpp"
#include "zelto_core/gpu/device_slots.hpp"

namespace zelto::gpu {

class DevicePool {
public:
    // The calls a device serves before it is destroyed.
    static constexpr std::uint32_t kCallsPerDevice = 64;

    // Devices idle for `idle_time` are destroyed.
    DevicePool(DeviceSlots& slots, std::chrono::milliseconds idle_time);
    DevicePool(const DevicePool&) = delete;
    DevicePool& operator=(const DevicePool&) = delete;
    ~DevicePool();

    // A device for one call, holding a place of the bound until it is
    // destroyed or given back: first waits, suspended, for the place
    // (cancelling the call ends the wait), then takes the device given back
    // last, or makes one (blocking the worker while the implementation
    // answers).  Absent when no device can be made.
    Task<std::optional<GpuDevice>> borrow();
    // Throws when no device can be made in this process: one forked while its
    // parent's driver was at work.

    // Called by a lent device that goes and may serve another call: its
    // pipelines are trimmed to the cache's capacity and it waits, idle, for
    // the next call.
    void give_back(GpuDevice device);

    std::size_t idle() const;
    // Destroys every idle device unless the pool stopped reaping (the end of
    // the host process): for a call that finds too little address space.
    void drop_idle() noexcept;
    // Ends the reaper's work and keeps every device given back from now on
    // out of the pool; the idle devices stay as they are.
    void stop_reaping() noexcept;

    // For fork(): nothing is lent, given back or destroyed until
    // after_fork_parent(); true when the driver is at work meanwhile (a device
    // lent, being made or being destroyed).
    bool before_fork();
    void after_fork_parent();

private:
    struct Idle {
        GpuDevice device;
        std::chrono::steady_clock::time_point since;
    };
    std::optional<GpuDevice> take_idle();
    // Destroys the devices idle for longer than the idle time, waiting for
    // the next to become so (on its own thread, started with the first device
    // given back).
    void reap();

    DeviceSlots& slots_;
    const std::chrono::milliseconds idle_time_;
    mutable std::mutex mu_;
    std::condition_variable changed_;
    std::vector<Idle> idle_;  // the last given back at the end
    bool stopping_ = false;
    std::size_t destroying_ = 0;  // idle devices the reaper is destroying
    std::thread reaper_;
};

// The process's pool over device_slots(); its idle time is
// ZELTO_DERAD_GPU_IDLE_SECONDS when that holds a number of seconds from 0
// (no device is kept) to a day, otherwise 30 s.  Made on first use, kept (a
// fork child makes its own).
DevicePool& device_pool();

// The idle time `device_pool` uses, from the environment as above.
std::chrono::milliseconds configured_idle_time();

// For the end of the host process: no idle device is destroyed any more (the
// driver's exit handlers may be tearing down what that would use); they are
// left to the process's end.
void keep_idle_devices() noexcept;

// The device pool's steps of the process's fork handler (process_life.cpp).
// Before fork(): the pool's and the device bound's locks are taken and held
// across it, so that the child learns for sure whether the driver was at work
// at that moment (the pool is made for that when it does not exist yet).
void hold_for_fork() noexcept;
// In the parent after fork(): the locks are let go.
void release_after_fork() noexcept;
// In the child: when the driver was at work at fork(), no GPU instance or
// device is made in this process or its children (the driver's locks stay
// held there by threads that do not exist).
void after_fork_in_child() noexcept;

}  // namespace zelto::gpu
