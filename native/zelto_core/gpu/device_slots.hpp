// The bound on the GPU devices alive at once.  Every device holds driver
// threads and memory; calls beyond the bound wait for a place, suspended
// (holding no worker thread), and can be cancelled while they wait.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include "zelto_core/common.hpp"
#include "zelto_core/gpu/context.hpp"

namespace zelto::gpu {

class DeviceSlots {
public:
    explicit DeviceSlots(std::size_t limit);
    DeviceSlots(const DeviceSlots&) = delete;
    DeviceSlots& operator=(const DeviceSlots&) = delete;

    // A place for one device, in the order of asking.  Waits suspended while
    // every place is taken.  Cancelling the waiting coroutine ends the wait
    // with the run time's "operation aborted" error and gives up its turn.
    // Run it on a strand (each call's coroutine runs on its own).
    Task<DevicePermit> acquire();

    std::size_t limit() const { return limit_; }
    std::size_t in_use() const;
    std::size_t waiting() const;

private:
    friend class DevicePermit;
    struct Waiter;
    // Gives a place back: to the first waiter if there is one.
    void release();
    // The wait of `w` ended without taking its place (cancelled or failed).
    void abandon(const std::shared_ptr<Waiter>& w);

    const std::size_t limit_;
    mutable std::mutex mu_;
    std::size_t in_use_ = 0;
    std::deque<std::shared_ptr<Waiter>> queue_;
};

// The process's bound: ZELTO_DERAD_GPU_DEVICES when it holds a positive
// number, otherwise the number of processors.  Made on first use, kept.
DeviceSlots& device_slots();

// The bound `device_slots` uses, from the environment as above.
std::size_t configured_device_limit();

}  // namespace zelto::gpu
