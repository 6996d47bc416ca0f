// The process-wide asynchronous run time and the coroutine helpers every call
// uses: join of a runtime list of operations and time limits.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include "common.hpp"

namespace zelto::rt {

// The one thread pool of the process, created on first use and never joined.
// Worker count: the number of processors, or ZELTO_DERAD_WORKER_THREADS.
asio::thread_pool& pool();

// Number of workers the pool was built with (builds the pool if needed).
std::size_t worker_count();

// A one-shot event a coroutine can wait for; set() may be called from any
// thread, wait() runs on the event's executor, which must be a strand.
class Event : public std::enable_shared_from_this<Event> {  // create with make_shared
public:
    explicit Event(asio::any_io_executor ex);
    void set();
    bool is_set() const { return set_.load(); }
    Task<void> wait();

private:
    asio::steady_timer timer_;
    std::atomic<bool> set_{false};
    std::mutex mu_;
};

namespace detail {
template <class T>
struct JoinState {
    std::vector<std::optional<T>> results;
    std::exception_ptr first_error;
    std::size_t remaining = 0;
    std::mutex mu;
    std::shared_ptr<Event> done;
};
template <class T>
Task<void> join_one(std::shared_ptr<JoinState<T>> st, std::size_t i, Task<T> op) {
    std::exception_ptr err;
    std::optional<T> value;
    try {
        value.emplace(co_await std::move(op));
    } catch (...) {
        err = std::current_exception();
    }
    bool last = false;
    {
        std::lock_guard<std::mutex> lk(st->mu);
        if (err) {
            if (!st->first_error) st->first_error = err;
        } else {
            st->results[i] = std::move(value);
        }
        last = --st->remaining == 0;
    }
    if (last) st->done->set();
}
inline Task<void> join_one_void(std::shared_ptr<JoinState<char>> st, std::size_t i, Task<void> op) {
    std::exception_ptr err;
    try {
        co_await std::move(op);
    } catch (...) {
        err = std::current_exception();
    }
    bool last = false;
    {
        std::lock_guard<std::mutex> lk(st->mu);
        if (err && !st->first_error) st->first_error = err;
        if (!err) st->results[i] = char{1};
        last = --st->remaining == 0;
    }
    if (last) st->done->set();
}
}  // namespace detail

// Runs the operations concurrently on the current executor, started in list
// order, and waits for all of them.  The results keep list order.  When any
// operation throws, the first error (in completion order) is rethrown after
// every operation has finished.
template <class T>
Task<std::vector<T>> join_all(std::vector<Task<T>> ops) {
    auto ex = co_await asio::this_coro::executor;
    auto st = std::make_shared<detail::JoinState<T>>();
    st->results.resize(ops.size());
    st->remaining = ops.size();
    st->done = std::make_shared<Event>(ex);
    if (ops.empty()) co_return std::vector<T>{};
    for (std::size_t i = 0; i < ops.size(); ++i)
        asio::co_spawn(ex, detail::join_one<T>(st, i, std::move(ops[i])), asio::detached);
    co_await st->done->wait();
    if (st->first_error) std::rethrow_exception(st->first_error);
    std::vector<T> out;
    out.reserve(st->results.size());
    for (auto& r : st->results) out.push_back(std::move(*r));
    co_return out;
}

// The same for operations without a result.
Task<void> join_all(std::vector<Task<void>> ops);

namespace detail {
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
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, limit);
    auto r = co_await (detail::capture(std::move(op)) || timer.async_wait(asio::use_awaitable));
    if (r.index() != 0) co_return std::nullopt;
    auto& outcome = std::get<0>(r);
    if (outcome.error) std::rethrow_exception(outcome.error);
    co_return std::move(outcome.value);
}

// For operations without a result: true when it finished in time.
Task<bool> with_timeout(Task<void> op, std::chrono::milliseconds limit);

}  // namespace zelto::rt
