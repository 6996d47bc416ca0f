#include "async.hpp"

#include <cstdlib>
#include <string>
#include <thread>

namespace zelto::rt {

namespace {
std::size_t configured_workers() {
    if (const char* env = std::getenv("ZELTO_DERAD_WORKER_THREADS")) {
        char* end = nullptr;
        long v = std::strtol(env, &end, 10);
        if (end != env && *end == '\0' && v > 0 && v <= 1024) return static_cast<std::size_t>(v);
    }
    unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

struct PoolHolder {
    std::size_t workers = configured_workers();
    // Leaked on purpose: the run time lives until the process ends and is never
    // joined, so no worker is waited for during interpreter shutdown.
    asio::thread_pool* pool = new asio::thread_pool(workers);
};

PoolHolder& holder() {
    static PoolHolder* h = new PoolHolder();
    return *h;
}
}  // namespace

asio::thread_pool& pool() { return *holder().pool; }
std::size_t worker_count() { return holder().workers; }

Event::Event(asio::any_io_executor ex) : timer_(ex, asio::steady_timer::time_point::max()) {}

void Event::set() {
    std::lock_guard<std::mutex> lk(mu_);
    if (set_.exchange(true)) return;
    // The timer is only touched on its executor (a strand).  Moving the expiry
    // into the past completes a pending wait and every later one at once.
    asio::post(timer_.get_executor(), [self = shared_from_this()] { self->timer_.expires_at(asio::steady_timer::time_point::min()); });
}

Task<void> Event::wait() {
    while (!set_.load()) {
        asio::error_code ec;
        co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (set_.load()) break;
        if (ec != asio::error::operation_aborted) continue;
        // Cancelled from outside (the waiting coroutine itself was cancelled).
        auto cs = co_await asio::this_coro::cancellation_state;
        if (cs.cancelled() != asio::cancellation_type::none) throw asio::system_error(asio::error::operation_aborted);
    }
}

Task<void> join_all(std::vector<Task<void>> ops) {
    auto ex = co_await asio::this_coro::executor;
    auto st = std::make_shared<detail::JoinState<char>>();
    st->results.resize(ops.size());
    st->remaining = ops.size();
    st->done = std::make_shared<Event>(ex);
    if (ops.empty()) co_return;
    for (std::size_t i = 0; i < ops.size(); ++i)
        asio::co_spawn(ex, detail::join_one_void(st, i, std::move(ops[i])), asio::detached);
    co_await st->done->wait();
    if (st->first_error) std::rethrow_exception(st->first_error);
}

namespace {
Task<std::exception_ptr> capture_void(Task<void> op) {
    try {
        co_await std::move(op);
    } catch (...) {
        co_return std::current_exception();
    }
    co_return nullptr;
}
}  // namespace

Task<bool> with_timeout(Task<void> op, std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, limit);
    auto r = co_await (capture_void(std::move(op)) || timer.async_wait(asio::use_awaitable));
    if (r.index() != 0) co_return false;
    if (auto e = std::get<0>(r)) std::rethrow_exception(e);
    co_return true;
}

}  // namespace zelto::rt
