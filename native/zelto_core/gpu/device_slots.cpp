#include "zelto_core/gpu/device_slots.hpp"

#include <algorithm>
#include <cstdlib>
#include <thread>

#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace zelto::gpu {

// One suspended acquire.  `granted` is written under the slots' mutex; the
// timer is touched only on the waiter's own executor.
struct DeviceSlots::Waiter {
    explicit Waiter(asio::any_io_executor ex) : timer(std::move(ex), asio::steady_timer::time_point::max()) {}
    asio::steady_timer timer;
    bool granted = false;
};

DeviceSlots::DeviceSlots(std::size_t limit) : limit_(std::max<std::size_t>(limit, 1)) {}

std::size_t DeviceSlots::in_use() const {
    std::lock_guard<std::mutex> lk(mu_);
    return in_use_;
}

std::size_t DeviceSlots::waiting() const {
    std::lock_guard<std::mutex> lk(mu_);
    return queue_.size();
}

Task<DevicePermit> DeviceSlots::acquire() {
    auto ex = co_await asio::this_coro::executor;
    auto cancel = co_await asio::this_coro::cancellation_state;
    std::shared_ptr<Waiter> w;
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (in_use_ < limit_ && queue_.empty()) {
            ++in_use_;
            w = nullptr;
        } else {
            w = std::make_shared<Waiter>(ex);
            queue_.push_back(w);
        }
    }
    if (!w) co_return DevicePermit(this);
    try {
        for (;;) {
            {
                std::lock_guard<std::mutex> lk(mu_);
                if (w->granted) break;
            }
            if (cancel.cancelled() != asio::cancellation_type::none)
                throw asio::system_error(asio::error::operation_aborted);
            // Ends when the place is granted (the timer is cancelled) or when
            // the call is cancelled.
            asio::error_code ec;
            co_await w->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        if (cancel.cancelled() != asio::cancellation_type::none)
            throw asio::system_error(asio::error::operation_aborted);
    } catch (...) {
        abandon(w);
        throw;
    }
    co_return DevicePermit(this);
}

void DeviceSlots::release() {
    std::shared_ptr<Waiter> next;
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (queue_.empty()) {
            if (in_use_ > 0) --in_use_;
        } else {
            // The place passes to the first waiter as it is.
            next = std::move(queue_.front());
            queue_.pop_front();
            next->granted = true;
        }
    }
    if (next) {
        auto& timer = next->timer;
        asio::post(timer.get_executor(), [next = std::move(next)] { next->timer.cancel(); });
    }
}

void DeviceSlots::abandon(const std::shared_ptr<Waiter>& w) {
    bool held = false;
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (w->granted) {
            held = true;
        } else {
            queue_.erase(std::remove(queue_.begin(), queue_.end(), w), queue_.end());
        }
    }
    if (held) release();
}

std::size_t configured_device_limit() {
    if (const char* env = std::getenv("ZELTO_DERAD_GPU_DEVICES")) {
        char* end = nullptr;
        const long v = std::strtol(env, &end, 10);
        if (end != env && *end == '\0' && v > 0 && v <= 4096) return static_cast<std::size_t>(v);
    }
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

DeviceSlots& device_slots() {
    // Never destroyed: permits may be given back until the process ends.
    static DeviceSlots* slots = new DeviceSlots(configured_device_limit());
    return *slots;
}

}  // namespace zelto::gpu
