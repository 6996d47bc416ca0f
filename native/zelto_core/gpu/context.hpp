// The GPU device and queue of one call, and the capture of the errors that the
// WebGPU implementation reports for that device.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "zelto_core/common.hpp"
#include "zelto_core/gpu/handles.hpp"
#include "zelto_core/slots.hpp"

namespace zelto::gpu {

class PipelineCache;  // pipeline_cache.hpp
class DevicePool;     // device_pool.hpp
class DeviceLender;   // below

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

    // Marks the device as unfit to serve another call: its call's GPU work
    // ended half-way (a failure, a cancellation).  Every error recorded marks
    // it too; taking the error does not clear the mark.
    void mark_failed() { failed_.store(true, std::memory_order_relaxed); }
    bool failed() const { return failed_.load(std::memory_order_relaxed); }
    // Marks the device whose submitted work did not end in kGpuWorkWait: it
    // is abandoned, never destroyed (that would wait for the work) nor reused.
    void mark_stuck() {
        mark_failed();
        stuck_.store(true, std::memory_order_relaxed);
    }
    bool stuck() const { return stuck_.load(std::memory_order_relaxed); }

private:
    std::atomic<bool> failed_{false};
    std::atomic<bool> stuck_{false};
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
    // Set once the call that owns the device is cancelled: its GPU work stops
    // at the next step.
    std::atomic<bool>* stop = nullptr;
    // The device's shader modules, layouts and pipelines (pipeline_cache.hpp).
    PipelineCache* pipelines = nullptr;
    // Set for a call on a software adapter that does not ask for the GPU: its
    // reductions (compute/reduce.hpp) give the kernel's answers computed on
    // the CPU, which there is the faster road; drawing stays on the device.
    bool reductions_on_cpu = false;
    // Set, with the handles above null, in the context a call's layers
    // prepare with: the call holds no device while its layers load their
    // data, and work that needs one borrows it through the lender for that
    // work alone (compute/reduce.cpp).
    DeviceLender* lender = nullptr;

    // Throws zelto::Error with the implementation's message when the device
    // reported an error (or was lost) since the last check.  Call it after the
    // GPU work of an operation (object creation, encoding, submission) so that
    // the failure is the failure of that operation.
    void check_errors() const;

    // Marks the call's GPU work as cancelled (any thread).
    void request_stop() const;
    bool stop_requested() const { return stop && stop->load(std::memory_order_relaxed); }
    // Throws the run time's "operation aborted" error when the work was
    // cancelled.  Call it before every submission and every read-back.
    void check_stopped() const;

    // The device's limits (the WebGPU defaults: a 2-D texture dimension of
    // 8192); without a device, those of the devices this process made.
    WGPULimits limits() const;
    std::uint32_t max_texture_dimension_2d() const;
};

// How long the engine waits for a device's submitted work to end.  Work
// that never ends (the driver found no thread to run it: under a limit on
// the process's threads, lavapipe's queue then waits for ever) fails its
// call when this has passed, and its device is abandoned.  Far beyond what
// any drawing takes.
inline constexpr std::chrono::seconds kGpuWorkWait{120};
// How often a wait for a device's work that has not ended looks whether a
// thread can be started (see await_device).
inline constexpr std::chrono::seconds kGpuThreadsCheck{2};

// Polls the device, without blocking in the driver, until `done(drained)`
// (drained: the device's queue holds no unfinished work) holds; false when
// kGpuWorkWait passed first, or when, after kGpuThreadsCheck, no thread can
// be started.
bool await_device(WGPUDevice device, const std::function<bool(bool drained)>& done);

// The failure of a call whose GPU work await_device gave up on, its device
// marked stuck: rt::OutOfMemory, whose message says whether a thread can be
// started now (the driver's want) or the work outlasted kGpuWorkWait.
[[noreturn]] void work_never_ended(DeviceErrors* errors);

// Whether the process's adapter is a software one (a CPU-type adapter such
// as lavapipe).  False until the adapter has been made.
bool software_adapter();

// True once this process, or a process it was forked from, began to make a
// GPU instance: the drivers are loaded then, and with them their exit handlers.
bool drivers_loaded() noexcept;

// Spans the execution of a device's submitted work: from just before its
// first submission until its read-back has waited for that work.  On a
// software adapter it lets one device at a time execute, process-wide; on
// other adapters it does nothing.  Taken and ended on one thread, with no
// co_await in between.  Unless finished() is reached (the work was waited
// for), it waits for the device's queue to drain before it ends, so that a
// call that fails or is cancelled after submitting leaves nothing running.
//
// Why: lavapipe (Mesa 22.3) makes the queue of every device a context of one
// shared llvmpipe screen.  Binding a sampled texture, copying or mapping a
// resource makes that context ask every other context of the screen whether
// it still uses the resource: it walks their scenes and resource lists under
// a lock that their own queue threads do not take while they fill and recycle
// those scenes.  With two devices executing at once it now and then followed
// freed scene memory (SIGSEGV in a driver queue thread, about once in 100,000
// to 300,000 calls drawn two at a time on two devices).  Devices still record
// commands, compile pipelines and read data in parallel; the driver's
// rasterizer threads are shared by all devices anyway.  Destroying a device
// needs no turn: its context leaves the screen's list before it is torn down.
//
// gpu::submit_and_read (submit.hpp) takes it: work reaches a queue only
// through that operation, so no submitter can forget the turn.
class QueueTurn {
public:
    // Throws rt::OutOfMemory when the process has no room for the driver to
    // execute the work (address_space.hpp).
    explicit QueueTurn(const GpuContext& ctx);
    QueueTurn(const QueueTurn&) = delete;
    QueueTurn& operator=(const QueueTurn&) = delete;
    ~QueueTurn();
    // The submitted work has ended (a read-back waited for it).
    void finished() { finished_ = true; }

private:
    WGPUDevice device_ = nullptr;  // set while the turn is held
    DeviceErrors* errors_ = nullptr;
    bool finished_ = false;
};

// Lets its holder keep one of a bounded number of devices alive; gives the
// place back when it goes.  See device_slots.hpp.
using DevicePermit = rt::SlotPermit;

// Spans a part of a call's GPU work (recording, submission, read-back):
// unless done() is reached, the device is marked failed when it ends (an
// error, a cancellation, a coroutine destroyed while suspended), so that it
// serves no other call.
class GpuWork {
public:
    explicit GpuWork(const GpuContext& ctx) : errors_(ctx.errors) {}
    GpuWork(const GpuWork&) = delete;
    GpuWork& operator=(const GpuWork&) = delete;
    ~GpuWork() {
        if (errors_ && !done_) errors_->mark_failed();
    }
    void done() { done_ = true; }

private:
    DeviceErrors* errors_;
    bool done_ = false;
};

// Owns a device, its queue and its cache of pipelines.  When it goes, the
// device is destroyed (with everything still made on it) and both handles are
// released, unless it was lent by a pool and may serve another call: then it
// goes back to that pool.  The GPU objects of the call should be released
// before that.
class GpuDevice {
public:
    GpuDevice(Device device, Queue queue, std::unique_ptr<DeviceErrors> errors, std::string adapter);
    GpuDevice(GpuDevice&& o) noexcept;
    GpuDevice& operator=(GpuDevice&& o) noexcept;
    ~GpuDevice();

    GpuContext context() const {
        return GpuContext{device_.get(), queue_.get(), errors_.get(), stop_.get(), pipelines_.get()};
    }
    // Keeps the permit until the device has been destroyed or given back.
    void hold(DevicePermit permit) { permit_ = std::move(permit); }
    // When it goes and may serve another call, the device goes back to `pool`.
    // Counts the calls it has been lent to.
    void lent_by(DevicePool* pool) {
        pool_ = pool;
        ++calls_;
    }
    std::uint32_t calls() const { return calls_; }
    WGPUDevice device() const { return device_.get(); }
    WGPUQueue queue() const { return queue_.get(); }
    PipelineCache& pipelines() const { return *pipelines_; }
    // What the adapter of the device reports: "{device} ({back end}, {description})".
    const std::string& adapter_description() const { return adapter_; }
    // Whether the device may serve another call: it reported no error and was
    // not lost, and no call's GPU work on it failed or was cancelled.
    bool reusable() const;

private:
    // Gives the device back to its pool or destroys it.
    void end();
    void destroy();

    // Declaration order: the permit and the error slot outlive the device.
    DevicePermit permit_;
    DevicePool* pool_ = nullptr;
    std::uint32_t calls_ = 0;
    std::unique_ptr<DeviceErrors> errors_;
    std::unique_ptr<std::atomic<bool>> stop_;
    std::unique_ptr<PipelineCache> pipelines_;
    Device device_;
    Queue queue_;
    std::string adapter_;
};

// Lends one call a device for one span of its GPU work (a reduction, its
// drawing): a place of the device bound is held only from the span's start
// to its end, never while the call waits for its data.
class DeviceLender {
public:
    virtual ~DeviceLender() = default;
    // A device for the span, given back when it goes; absent when the call
    // may go on without one.  Throws when the call cannot (its failure).
    virtual Task<std::optional<GpuDevice>> lend() = 0;
};

// The limits of the devices this process made (every device is asked for
// the defaults, so all have the same); absent until one was made.  Noted by
// the first device lent to a call.
std::optional<WGPULimits> device_limits() noexcept;
void note_device_limits(const WGPULimits& limits) noexcept;

// Between two steps of a call's GPU work (before a submission or a read-back):
// lets a cancellation sent to the running call arrive (one pass through the
// call's executor); when the call was cancelled, marks its device's work as
// stopped and throws the run time's "operation aborted" error.
Task<void> next_step(GpuContext ctx);

// A new device with no features and the default limits, with its queue, from
// the process's adapter.  The headless instance (every back end) and the
// adapter chosen with the default options are made on first need and kept
// until the process ends: a new instance per device costs time and leaves
// memory and driver code mappings behind.  Absent when the library is missing,
// no adapter is found or the device request fails.  Throws rt::OutOfMemory
// (address_space.hpp) when the process has no room for a device.  Blocks the
// calling thread while the implementation answers.
std::optional<GpuDevice> create_gpu_device();

}  // namespace zelto::gpu

namespace zelto {
using gpu::GpuContext;
}  // namespace zelto
