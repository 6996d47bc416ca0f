// The GPU device and queue of one call, and the capture of the errors that the
// WebGPU implementation reports for that device.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "zelto_core/gpu/handles.hpp"

namespace zelto::gpu {

// The errors reported for one device: validation, out-of-memory and internal
// errors that no one else captured, and the loss of the device.  Filled from
// the implementation's callbacks (any thread); the first error is kept until it
// is taken.
class DeviceErrors {
public:
    void record(std::string message);
    void record_loss(std::string message);
    // The first error since the last take, which clears it.  A lost device
    // keeps reporting its loss.
    std::optional<std::string> take();
    bool lost() const;

private:
    mutable std::mutex mu_;
    std::optional<std::string> first_;
    std::optional<std::string> loss_;
};

// The device and queue of one call as they are lent to layers: non-owning,
// valid for the duration of the operation that receives them.
struct GpuContext {
    WGPUDevice device = nullptr;
    WGPUQueue queue = nullptr;
    DeviceErrors* errors = nullptr;

    // Throws zelto::Error with the implementation's message when the device
    // reported an error (or was lost) since the last check.  Call it after the
    // GPU work of an operation (object creation, encoding, submission) so that
    // the failure is the failure of that operation.
    void check_errors() const;

    // The device's limits (the WebGPU defaults: a 2-D texture dimension of 8192).
    WGPULimits limits() const;
    std::uint32_t max_texture_dimension_2d() const;
};

// Owns the device and queue of one call; releases both when it goes.  Every
// GPU object created on the device must be released before it.
class GpuDevice {
public:
    GpuDevice(Device device, Queue queue, std::unique_ptr<DeviceErrors> errors, std::string adapter);
    GpuDevice(GpuDevice&&) noexcept = default;
    GpuDevice& operator=(GpuDevice&& o) noexcept;
    ~GpuDevice();

    GpuContext context() const { return GpuContext{device_.get(), queue_.get(), errors_.get()}; }
    WGPUDevice device() const { return device_.get(); }
    WGPUQueue queue() const { return queue_.get(); }
    // What the adapter of the device reports: "{device} ({back end}, {description})".
    const std::string& adapter_description() const { return adapter_; }

private:
    // Declaration order: the error slot outlives the device that reports into it.
    std::unique_ptr<DeviceErrors> errors_;
    Device device_;
    Queue queue_;
    std::string adapter_;
};

// A new headless instance (every back end), an adapter chosen with the default
// options and a device with no features and the default limits, with its queue.
// Absent when the library is missing, no adapter is found or the device request
// fails.  Blocks the calling thread while the implementation answers.
std::optional<GpuDevice> create_gpu_device();

}  // namespace zelto::gpu

namespace zelto {
using gpu::GpuContext;
}  // namespace zelto
