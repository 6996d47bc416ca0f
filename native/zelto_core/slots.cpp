/*
 * Hands out a bounded number of places to coroutines. acquire() takes a free place at once, or
 * queues a Waiter and suspends on a timer that never expires by itself. release(), run when a
 * permit goes, passes the place to the oldest waiter and cancels that timer to wake it. mu_ guards
 * the count, the queue and the granted flags, and is not held while a coroutine is suspended.
 */
#include "zelto_core/slots.hpp"

#include "zelto_core/async.hpp"

#include <algorithm>

#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

namespace zelto::rt {

SlotPermit& SlotPermit::operator=(SlotPermit&& o) noexcept {
    if (this != &o) {
        // The place already held goes back first. Without the self check, moving a permit onto
        // itself would give its place away.
        reset();
        slots_ = std::exchange(o.slots_, nullptr);
    }
    return *this;
}

void SlotPermit::reset() {
    if (auto* slots = std::exchange(slots_, nullptr)) slots->release();
}

// One suspended acquire.  `granted` is written under the slots' mutex; the
// timer is touched only on the waiter's own executor.
struct Slots::Waiter {
    explicit Waiter(asio::any_io_executor ex) : timer(std::move(ex), asio::steady_timer::time_point::max()) {}
    asio::steady_timer timer;
    bool granted = false;
};

// A limit of 0 becomes 1: with no place at all, every acquire would queue and no release would
// ever wake it.
Slots::Slots(std::size_t limit) : limit_(std::max<std::size_t>(limit, 1)) {}

std::size_t Slots::in_use() const {
    std::lock_guard<std::mutex> lk(mu_);
    return in_use_;
}

std::size_t Slots::waiting() const {
    std::lock_guard<std::mutex> lk(mu_);
    return queue_.size();
}

std::size_t Slots::pause() {
    // Still locked on return, so the same thread must call resume(); calling in_use() in between
    // would deadlock.
    mu_.lock();
    return in_use_;
}

void Slots::resume() { mu_.unlock(); }

Task<SlotPermit> Slots::acquire() {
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
    if (!w) co_return SlotPermit(this);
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
            try {
                co_await w->timer.async_wait(use_task);
            } catch (const asio::system_error&) {
            }
        }
        // A cancellation that arrives along with the grant still fails the call, and abandon()
        // hands the place on.
        if (cancel.cancelled() != asio::cancellation_type::none)
            throw asio::system_error(asio::error::operation_aborted);
    } catch (...) {
        abandon(w);
        throw;
    }
    co_return SlotPermit(this);
}

void Slots::release() {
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
        // Bound before `next` moves into the handler, which keeps the waiter alive until the
        // cancel has run.
        auto& timer = next->timer;
        post_surely(timer.get_executor(), [next = std::move(next)] { next->timer.cancel(); });
    }
}

void Slots::abandon(const std::shared_ptr<Waiter>& w) {
    bool held = false;
    {
        std::lock_guard<std::mutex> lk(mu_);
        // The grant may have come before this lock; the place is then this waiter's to give back.
        if (w->granted) {
            held = true;
        } else {
            queue_.erase(std::remove(queue_.begin(), queue_.end(), w), queue_.end());
        }
    }
    if (held) release();
}

}  // namespace zelto::rt
