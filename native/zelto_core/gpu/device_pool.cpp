#include "zelto_core/gpu/device_pool.hpp"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "zelto_core/address_space.hpp"
#include "zelto_core/gpu/pipeline_cache.hpp"
#include "zelto_core/log.hpp"
#include "zelto_core/per_process.hpp"
#include "zelto_core/process_life.hpp"

namespace zelto::gpu {

DevicePool::DevicePool(DeviceSlots& slots, std::chrono::milliseconds idle_time)
    : slots_(slots), idle_time_(idle_time) {}

DevicePool::~DevicePool() {
    {
        std::lock_guard<std::mutex> lk(mu_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (reaper_.joinable()) reaper_.join();
    idle_.clear();  // the reaper has ended: nothing else reaches the pool
}

namespace {
// Set in a child forked while its parent's driver was at work, and kept by
// its own children: the driver's locks (the Vulkan loader's among them) stay
// held there by threads that do not exist, so making a GPU instance or device
// would wait for ever.
std::atomic<bool> g_driver_inherited_busy{false};
bool g_busy_at_fork = false;  // written before fork(), read in the child
}  // namespace

Task<std::optional<GpuDevice>> DevicePool::borrow() {
    if (g_driver_inherited_busy.load(std::memory_order_relaxed))
        throw Error(
            "The GPU cannot be used in this process: it was forked while its parent was using the GPU. Start the "
            "processes that draw with the \"spawn\" or \"forkserver\" start method of multiprocessing, or fork "
            "them while no call of the parent is running");
    DevicePermit permit = co_await slots_.acquire();
    std::optional<GpuDevice> device = take_idle();
    if (!device) device = create_gpu_device();
    if (device) {
        device->hold(std::move(permit));
        device->lent_by(this);
    }
    co_return device;
}

std::optional<GpuDevice> DevicePool::take_idle() {
    // A device may report an error or its loss while it is idle: such a one
    // is destroyed (outside the lock) and the next is taken.
    std::vector<GpuDevice> unfit;
    std::lock_guard<std::mutex> lk(mu_);
    while (!idle_.empty()) {
        GpuDevice device = std::move(idle_.back().device);
        idle_.pop_back();
        if (device.reusable()) return device;
        unfit.push_back(std::move(device));
    }
    return std::nullopt;
}

void DevicePool::give_back(GpuDevice device) {
    // A device that served its share of calls is destroyed (here) too: the
    // driver keeps state for every draw of a pipeline, which only the end of
    // the device frees (lavapipe: about 200 KB per draw of some pipelines).
    if (idle_time_.count() <= 0 || device.calls() >= kCallsPerDevice) return;
    // Called while a device ends (from its destructor): nothing may escape.
    // Without memory to keep it, the device is destroyed instead of kept.
    try {
        device.pipelines().trim();
        std::optional<GpuDevice> surplus;
        {
            std::lock_guard<std::mutex> lk(mu_);
            if (stopping_) return;
            // Never more idle devices than places: a place is taken before a
            // device is made, so this holds already; kept as a guard.
            if (idle_.size() >= slots_.limit()) {
                surplus.emplace(std::move(idle_.front().device));
                idle_.erase(idle_.begin());
            }
            idle_.push_back(Idle{std::move(device), std::chrono::steady_clock::now()});
            try {
                if (!reaper_.joinable()) reaper_ = rt::start_thread([this] { reap(); });
            } catch (...) {
                // No thread can start now: the idle devices wait for the next
                // device given back to start it.
            }
        }
    } catch (...) {
        return;
    }
    changed_.notify_all();
}

void DevicePool::reap() {
    std::unique_lock<std::mutex> lk(mu_);
    while (!stopping_) {
        if (idle_.empty()) {
            changed_.wait(lk);
            continue;
        }
        // The oldest idle device is the first.
        const auto due = idle_.front().since + idle_time_;
        if (std::chrono::steady_clock::now() < due) {
            changed_.wait_until(lk, due);
            continue;
        }
        GpuDevice expired = std::move(idle_.front().device);
        idle_.erase(idle_.begin());
        ++destroying_;
        lk.unlock();
        { GpuDevice gone = std::move(expired); }  // destroyed outside the lock
        lk.lock();
        --destroying_;
    }
}

std::size_t DevicePool::idle() const {
    std::lock_guard<std::mutex> lk(mu_);
    return idle_.size();
}

void DevicePool::drop_idle() noexcept {
    std::vector<Idle> dropped;  // destroyed outside the lock
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (stopping_) return;
        dropped.swap(idle_);
    }
}

std::chrono::milliseconds configured_idle_time() {
    if (const char* env = std::getenv("ZELTO_DERAD_GPU_IDLE_SECONDS"); env && *env) {
        char* end = nullptr;
        const double v = std::strtod(env, &end);
        if (end != env && *end == '\0' && std::isfinite(v) && v >= 0 && v <= 86400)
            return std::chrono::milliseconds(static_cast<long long>(std::llround(v * 1000)));
        log::warn_ignored_setting("zelto_core::gpu", "ZELTO_DERAD_GPU_IDLE_SECONDS", env,
                                  "a number of seconds from 0 to 86400",
                                  "a device given back is kept 30 seconds for the next call");
    }
    return std::chrono::seconds(30);
}

namespace {
// Never destroyed: its devices and its thread last until the process ends.
rt::PerProcess<DevicePool> g_pool;

// What a call that finds too little address space gets back before it is
// refused (address_space.hpp): the idle devices, kept for calls to come, hold
// the software driver's threads (a stack for each of its rasterizer's, one
// per processor) and state; and what the C library keeps free in its heaps.
void reclaim_address_space() noexcept {
    if (DevicePool* pool = g_pool.find()) pool->drop_idle();
    rt::return_free_heap();
}
}  // namespace

DevicePool& device_pool() {
    return g_pool.get([] {
        auto* pool = new DevicePool(device_slots(), configured_idle_time());
        rt::set_address_space_reclaim(&reclaim_address_space);
        return pool;
    });
}

void DevicePool::stop_reaping() noexcept {
    {
        std::lock_guard<std::mutex> lk(mu_);
        stopping_ = true;
    }
    changed_.notify_all();
}

void keep_idle_devices() noexcept {
    if (DevicePool* pool = g_pool.find()) pool->stop_reaping();
}

bool DevicePool::before_fork() {
    mu_.lock();
    const bool lent = slots_.pause() > 0;
    return lent || destroying_ > 0;
}

void DevicePool::after_fork_parent() {
    slots_.resume();
    mu_.unlock();
}

namespace {
DevicePool* g_held_for_fork = nullptr;
}  // namespace

void hold_for_fork() noexcept {
    try {
        g_held_for_fork = &device_pool();
    } catch (...) {
        g_held_for_fork = nullptr;  // no memory for the pool: the child makes no device
    }
    g_busy_at_fork = !g_held_for_fork || g_held_for_fork->before_fork();
}

void release_after_fork() noexcept {
    if (g_held_for_fork) g_held_for_fork->after_fork_parent();
}

// (The child's pool is made afresh: the parent's, locks held, is abandoned.)
void after_fork_in_child() noexcept {
    if (g_busy_at_fork) g_driver_inherited_busy.store(true, std::memory_order_relaxed);
}

}  // namespace zelto::gpu
