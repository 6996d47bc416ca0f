// The process-wide asynchronous run time and the coroutine helpers every call
// uses: join of a runtime list of operations and time limits.
#pragma once

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include "zelto_core/common.hpp"

namespace zelto::rt {

// The one thread pool of the process, created on first use and never
// destroyed (a fork child makes its own: per_process.hpp).
// Worker count: the number of processors, or ZELTO_DERAD_WORKER_THREADS.
asio::thread_pool& pool();

// Number of workers the pool was built with (builds the pool if needed).
std::size_t worker_count();

// A call's place on the run time, held from the start of its work to its end.
class Admission;
using AdmissionPtr = std::shared_ptr<Admission>;

// Admits a call whose work is about to start on the pool.  `cancel` is run
// (at most once, on the thread that shuts the run time down) when the run
// time shuts down while the call still holds its place.  Null once the run
// time has shut down: the call must not start.
AdmissionPtr admit_call(std::function<void()> cancel);

// For the end of the host process: the run time takes no new call, cancels
// the running ones and waits up to `limit` for them to end.  True when none
// is left running.  What still runs afterwards keeps everything it uses: the
// pool and its threads are never destroyed.
bool shut_down(std::chrono::milliseconds limit);

// A one-shot event a coroutine can wait for; set() may be called from any
// thread, wait() runs on the event's executor, which must be a strand.
class Event : public std::enable_shared_from_this<Event> {  // create with make_shared
public:
    explicit Event(asio::any_io_executor ex);
    void set();
    bool is_set() const { return set_.load(); }
    // Throws operation_aborted when the waiting coroutine is cancelled.
    Task<void> wait();
    // Waits for the event whatever cancellation the waiter receives (the
    // waiter switches throw_if_cancelled off before it awaits this).
    Task<void> wait_through_cancellation();

private:
    asio::steady_timer timer_;
    std::atomic<bool> set_{false};
    std::mutex mu_;
};

// The stop state of one call, shared by everything the call starts.  The
// caller's cancellation sets it from any thread; long loops that run without
// suspending poll it through a StopCheck.
class CallStop {
public:
    void request() noexcept { requested_.store(true, std::memory_order_relaxed); }
    bool requested() const noexcept { return requested_.load(std::memory_order_relaxed); }

private:
    std::atomic<bool> requested_{false};
};
using CallStopPtr = std::shared_ptr<CallStop>;

// The error that ends work whose call was cancelled.
[[noreturn]] void throw_cancelled();

// True for the error of cancelled work (operation_aborted).
bool is_cancellation(const std::exception_ptr& e);

// A poll for long loops: every call to poll() is cheap; every few thousand
// it looks at the call's stop state and at the clock, and throws when the call
// was cancelled (operation_aborted) or when the loop has run longer than its
// time limit (zelto::Error naming `what`).  A default StopCheck never stops.
class StopCheck {
public:
    StopCheck() = default;
    StopCheck(CallStopPtr stop, std::chrono::milliseconds limit, std::string what);
    void poll() {
        if (++count_ >= kStride) check();
    }
    void check();

private:
    static constexpr std::uint32_t kStride = 4096;
    CallStopPtr stop_;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    std::chrono::milliseconds limit_{0};
    std::string what_;
    std::uint32_t count_ = 0;
};

namespace detail {
template <class T>
Task<void> join_one(std::shared_ptr<std::vector<std::optional<T>>> results, std::size_t i, Task<T> op) {
    (*results)[i].emplace(co_await std::move(op));
}
}  // namespace detail

// Runs the operations concurrently on the current executor (a strand),
// started in list order, and waits for all of them.  The results keep list
// order.  When an operation fails, the others are cancelled at once and the
// first failure is rethrown as soon as they have ended; when the waiting
// coroutine is cancelled, the cancellation reaches every operation.  Nothing
// an operation refers to is released before it has ended.
Task<void> join_all(std::vector<Task<void>> ops);

template <class T>
Task<std::vector<T>> join_all(std::vector<Task<T>> ops) {
    auto results = std::make_shared<std::vector<std::optional<T>>>(ops.size());
    std::vector<Task<void>> wrapped;
    wrapped.reserve(ops.size());
    for (std::size_t i = 0; i < ops.size(); ++i) wrapped.push_back(detail::join_one<T>(results, i, std::move(ops[i])));
    co_await join_all(std::move(wrapped));
    std::vector<T> out;
    out.reserve(results->size());
    for (auto& r : *results) out.push_back(std::move(*r));
    co_return out;
}

namespace detail {
// Ends when `limit` has passed.  A limit of zero has passed already: it ends
// at the first chance the strand gives after the operation raced against it
// first waits, so an operation that finishes without waiting (a memo hit)
// still completes, and one that waits for data never does, however quickly
// the data would arrive.
Task<void> expiry(std::chrono::milliseconds limit);

// The operation's outcome as a value, so that a failure ends the race at once
// (Asio's `||` waits for the first success and would let the timer win).
// (A struct, not a variant: Asio flattens variants of the raced operations.)
template <class T>
struct Captured {
    std::optional<T> value;
    std::exception_ptr error;
};
template <class T>
Task<Captured<T>> capture(Task<T> op) {
    Captured<T> out;
    try {
        out.value.emplace(co_await std::move(op));
    } catch (...) {
        out.error = std::current_exception();
    }
    co_return out;
}
}  // namespace detail

// Races the operation with a timer.  Absent when the time ran out first; the
// operation is then cancelled at its next suspension point.  A failure of the
// operation is rethrown as soon as it happens.
template <class T>
Task<std::optional<T>> with_timeout(Task<T> op, std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    auto r = co_await (detail::capture(std::move(op)) || detail::expiry(limit));
    if (r.index() != 0) co_return std::nullopt;
    auto& outcome = std::get<0>(r);
    if (outcome.error) std::rethrow_exception(outcome.error);
    co_return std::move(outcome.value);
}

// For operations without a result: true when it finished in time.
Task<bool> with_timeout(Task<void> op, std::chrono::milliseconds limit);

}  // namespace zelto::rt
