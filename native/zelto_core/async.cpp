#include "zelto_core/async.hpp"

#include <cstdlib>
#include <map>
#include <string>
#include <thread>

#include "zelto_core/per_process.hpp"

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

// The pool starts its own threads one by one: Asio's pool constructor, when a
// thread fails to start (an address-space limit, say), waits forever for the
// threads it already started.  Here the pool runs with the threads that did
// start; only when none could start does making it fail.
struct PoolHolder {
    // Never destroyed: a call still running when the process ends keeps its
    // threads (interpreter exit waits a bounded time for the calls: shut_down).
    asio::thread_pool* pool = new asio::thread_pool(0);
    std::size_t workers = start_workers(*pool, configured_workers());

    static std::size_t start_workers(asio::thread_pool& pool, std::size_t wanted) {
        std::size_t started = 0;
        for (; started < wanted; ++started) {
            try {
                std::thread([&pool] { pool.attach(); }).detach();
            } catch (...) {
                if (started == 0) {
                    pool.stop();
                    delete &pool;
                    throw;
                }
                break;
            }
        }
        return started;
    }
};

PerProcess<PoolHolder> g_holder;

PoolHolder& holder() {
    return g_holder.get([] { return new PoolHolder(); });
}

// The calls holding a place on the run time of this process.
struct Running {
    std::mutex mu;
    std::condition_variable ended;
    std::map<std::uint64_t, std::function<void()>> calls;  // by admission number
    std::uint64_t next = 0;
    bool closed = false;
};

PerProcess<Running> g_running;

Running& running() {
    return g_running.get([] { return new Running(); });
}
}  // namespace

asio::thread_pool& pool() { return *holder().pool; }
std::size_t worker_count() { return holder().workers; }

class Admission {
public:
    Admission(Running& r, std::uint64_t id) : running_(r), id_(id) {}
    Admission(const Admission&) = delete;
    Admission& operator=(const Admission&) = delete;
    ~Admission() {
        {
            std::lock_guard<std::mutex> lk(running_.mu);
            running_.calls.erase(id_);
        }
        running_.ended.notify_all();
    }

private:
    Running& running_;  // never destroyed
    const std::uint64_t id_;
};

AdmissionPtr admit_call(std::function<void()> cancel) {
    Running& r = running();
    std::uint64_t id;
    {
        std::lock_guard<std::mutex> lk(r.mu);
        if (r.closed) return nullptr;
        id = r.next++;
        r.calls.emplace(id, std::move(cancel));
    }
    return std::make_shared<Admission>(r, id);
}

bool shut_down(std::chrono::milliseconds limit) {
    Running& r = running();
    std::vector<std::function<void()>> cancels;
    {
        std::lock_guard<std::mutex> lk(r.mu);
        r.closed = true;
        for (auto& [id, cancel] : r.calls) cancels.push_back(std::move(cancel));
    }
    for (auto& cancel : cancels) {
        try {
            if (cancel) cancel();
        } catch (...) {
            // The call ends by itself, or is left running.
        }
    }
    std::unique_lock<std::mutex> lk(r.mu);
    return r.ended.wait_for(lk, limit, [&] { return r.calls.empty(); });
}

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

Task<void> Event::wait_through_cancellation() {
    const bool throws = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    while (!set_.load()) {
        asio::error_code ec;
        co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    co_await asio::this_coro::throw_if_cancelled(throws);
}

void throw_cancelled() { throw asio::system_error(asio::error::operation_aborted); }

bool is_cancellation(const std::exception_ptr& e) {
    if (!e) return false;
    try {
        std::rethrow_exception(e);
    } catch (const asio::system_error& s) {
        return s.code() == asio::error::operation_aborted;
    } catch (...) {
    }
    return false;
}

StopCheck::StopCheck(CallStopPtr stop, std::chrono::milliseconds limit, std::string what)
    : stop_(std::move(stop)), deadline_(std::chrono::steady_clock::now() + limit), limit_(limit), what_(std::move(what)) {}

void StopCheck::check() {
    count_ = 0;
    if (stop_ && stop_->requested()) throw_cancelled();
    if (deadline_ && std::chrono::steady_clock::now() > *deadline_)
        throw Error(what_ + " did not finish within the time limit of " + std::to_string(limit_.count()) + " ms");
}

namespace {

// The shared part of a join: one cancellation signal per operation, the
// count of operations still running and the first failure.  Touched only on
// the join's strand.
struct JoinCore {
    JoinCore(asio::any_io_executor ex, std::size_t n);
    std::size_t remaining;
    std::unique_ptr<asio::cancellation_signal[]> signals;
    std::vector<char> finished;
    std::exception_ptr first_error;
    std::shared_ptr<Event> wake;  // the first failure, or every operation finished
    std::shared_ptr<Event> done;  // every operation finished
    void finish(std::size_t i, std::exception_ptr e);
    void cancel_unfinished();
};

JoinCore::JoinCore(asio::any_io_executor ex, std::size_t n)
    : remaining(n),
      signals(new asio::cancellation_signal[n]),
      finished(n, 0),
      wake(std::make_shared<Event>(ex)),
      done(std::make_shared<Event>(ex)) {}

void JoinCore::finish(std::size_t i, std::exception_ptr e) {
    finished[i] = 1;
    if (e && !first_error) {
        first_error = e;
        wake->set();
    }
    if (--remaining == 0) {
        wake->set();
        done->set();
    }
}

void JoinCore::cancel_unfinished() {
    for (std::size_t i = 0; i < finished.size(); ++i)
        if (!finished[i]) signals[i].emit(asio::cancellation_type::terminal);
}

void join_start(const std::shared_ptr<JoinCore>& core, asio::any_io_executor ex, std::size_t i, Task<void> op) {
    // The completion handler keeps the core, and with it the operation's
    // cancellation signal, until the operation has ended.
    asio::co_spawn(ex, std::move(op),
                   asio::bind_cancellation_slot(core->signals[i].slot(),
                                                [core, i](std::exception_ptr e) { core->finish(i, std::move(e)); }));
}

}  // namespace

// The operations are started here, inside the join's own frame: a join
// entered by a coroutine that is already cancelled throws before it starts
// anything.
Task<void> join_all(std::vector<Task<void>> ops) {
    if (ops.empty()) co_return;
    auto ex = co_await asio::this_coro::executor;
    auto core = std::make_shared<JoinCore>(ex, ops.size());
    for (std::size_t i = 0; i < ops.size(); ++i) {
        if (core->first_error) {
            // An operation already failed while it started: the rest never run.
            core->finish(i, nullptr);
            continue;
        }
        join_start(core, ex, i, std::move(ops[i]));
    }
    // From here on every exit waits for the operations to end, even when this
    // coroutine is cancelled.
    const bool throws = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    bool cancelled = false;
    try {
        co_await core->wake->wait();
    } catch (...) {
        cancelled = true;
    }
    if (cancelled || core->first_error) core->cancel_unfinished();
    co_await core->done->wait_through_cancellation();
    co_await asio::this_coro::throw_if_cancelled(throws);
    if (cancelled) throw_cancelled();
    if (core->first_error) std::rethrow_exception(core->first_error);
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

namespace detail {
Task<void> expiry(std::chrono::milliseconds limit) {
    auto ex = co_await asio::this_coro::executor;
    if (limit.count() <= 0) {
        co_await asio::post(ex, asio::use_awaitable);
        co_return;
    }
    asio::steady_timer timer(ex, limit);
    co_await timer.async_wait(asio::use_awaitable);
}
}  // namespace detail

Task<bool> with_timeout(Task<void> op, std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    auto r = co_await (capture_void(std::move(op)) || detail::expiry(limit));
    if (r.index() != 0) co_return false;
    if (auto e = std::get<0>(r)) std::rethrow_exception(e);
    co_return true;
}

}  // namespace zelto::rt
