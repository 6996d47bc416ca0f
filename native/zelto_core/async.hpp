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
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include "zelto_core/common.hpp"
#include "zelto_core/memory_reserve.hpp"
#include "zelto_core/process_life.hpp"

namespace zelto::rt {

// The completion token of every asynchronous operation a coroutine of ours
// awaits (timer waits, posts), used instead of `asio::use_awaitable`.  Asio
// starts the awaited operation inside a noexcept step of the suspension, so an
// operation that cannot be started for want of memory (std::bad_alloc while
// allocating it) would end the process; with this token the failure is thrown
// in the awaiting coroutine, which fails its call with MemoryError.  Wrappers
// that take the handler before allocating (redirect_error, as_tuple, an
// awaited co_spawn) lose that protection: await the operation directly and
// catch its error instead.
struct UseTask {
    // Whether the operation fails at once while memory is low (see
    // memory_reserve.hpp); off only for the waits that let work end.
    bool checked = true;
};
inline constexpr UseTask use_task{};
inline constexpr UseTask use_task_unchecked{false};

}  // namespace zelto::rt

namespace zelto::rt::detail {
// The failure that an awaited operation's error code stands for.  The usual
// one, a wait cancelled, is made once with the pool and shared; another is
// made here, and a failure to make it is the failure.  Never allocates for a
// cancelled wait.
std::exception_ptr awaited_error(const asio::error_code& ec) noexcept;

// The completion handler of an awaited operation that ends with an error code
// (timer waits).  Asio's own makes the coroutine's exception (a system_error,
// whose message is allocated) inside the handler, where std::bad_alloc leaves
// the strand's queue and ends the worker's loop, and with it the process; this
// one hands the coroutine a failure that needs no memory.
template <typename Executor>
class ErrorCodeHandler : public asio::detail::awaitable_handler_base<Executor, void> {
public:
    using asio::detail::awaitable_handler_base<Executor, void>::awaitable_handler_base;

    void operator()(const asio::error_code& ec) {
        this->frame()->attach_thread(this);
        if (ec)
            this->frame()->set_except(awaited_error(ec));
        else
            this->frame()->return_void();
        this->frame()->clear_cancellation_slot();
        this->frame()->pop_frame();
        this->pump();
    }
};
}  // namespace zelto::rt::detail

namespace asio {
template <typename R, typename... Args>
class async_result<zelto::rt::UseTask, R(Args...)> {
    using awaited = async_result<use_awaitable_t<any_io_executor>, R(Args...)>;

public:
    using handler_type =
        std::conditional_t<std::is_same_v<void(Args...), void(asio::error_code)>,
                           zelto::rt::detail::ErrorCodeHandler<any_io_executor>, typename awaited::handler_type>;
    using return_type = typename awaited::return_type;

    // The handler kept here until the operation takes it: when starting the
    // operation throws before that, the awaiting coroutine resumes with the
    // error, as if the operation had failed.
    class Held : public handler_type {
    public:
        explicit Held(detail::awaitable_thread<any_io_executor>* h) : handler_type(h) {}
        bool taken() const { return !this->bottom_of_stack_.valid(); }
        void fail(std::exception_ptr e) {
            this->frame()->attach_thread(this);
            this->frame()->set_except(std::move(e));
            this->frame()->clear_cancellation_slot();
            this->frame()->pop_frame();
            this->pump();
        }
    };

    // Kept out of line, so that the start of every awaited operation is one
    // small frame of its own inside the coroutine's noexcept suspension step.
    template <typename Initiation, typename... InitArgs>
    [[gnu::noinline]] static handler_type* start(detail::awaitable_frame_base<any_io_executor>* frame, Initiation& initiation,
                               InitArgs&... args) {
        Held held(frame->detach_thread());
        try {
            std::move(initiation)(static_cast<handler_type&&>(held), std::move(args)...);
        } catch (...) {
            // Once the operation holds the handler, the operation owns the
            // coroutine; Asio's operations allocate before they take it.
            if (!held.taken()) held.fail(std::current_exception());
        }
        return nullptr;
    }

    template <typename Initiation, typename... InitArgs>
    static return_type initiate(Initiation initiation, zelto::rt::UseTask token, InitArgs... args) {
        if (token.checked) zelto::rt::throw_if_memory_low();
        co_await [&](auto* frame) { return start(frame, initiation, args...); };
        for (;;) {
        }  // never reached: the handler resumes the awaiting coroutine
    }
};
}  // namespace asio

namespace zelto::rt {

// The one thread pool of the process, created on first use and never
// destroyed (a fork child makes its own: per_process.hpp).
// Worker count: the number of processors, or ZELTO_DERAD_WORKER_THREADS.
asio::thread_pool& pool();

// Number of workers the pool was built with (builds the pool if needed).
std::size_t worker_count();

// An executor of the process's pool in one word: the pool's address, with
// the never-blocking and continuation properties in its low bits.  A strand
// of it (Strand) fits the small-object buffer of `asio::any_io_executor`
// (three words), where a strand of the pool's own executor (four words) does
// not: Asio makes a copy of a coroutine's executor that prefers tracked work
// inside noexcept steps (handler_work's constructor, for every operation a
// coroutine awaits), and a copy that needs heap memory ends the process when
// there is none.  Copies of this one never allocate.
//
// Outstanding work is not tracked: the pool lives as long as the process and
// its threads run until it is stopped (PoolHolder), so no work count keeps
// it running; preferring either kind of tracking gives the executor itself.
// The allocator property is left to the pool, which recycles its operations.
class PoolExecutor {
public:
    explicit PoolExecutor(asio::thread_pool& pool) noexcept : bits_(reinterpret_cast<std::uintptr_t>(&pool)) {}

    asio::thread_pool& query(asio::execution::context_t) const noexcept { return pool(); }
    asio::execution::blocking_t query(asio::execution::blocking_t) const noexcept {
        return has(kNever) ? asio::execution::blocking_t(asio::execution::blocking.never)
                           : asio::execution::blocking_t(asio::execution::blocking.possibly);
    }
    asio::execution::relationship_t query(asio::execution::relationship_t) const noexcept {
        return has(kContinuation) ? asio::execution::relationship_t(asio::execution::relationship.continuation)
                                  : asio::execution::relationship_t(asio::execution::relationship.fork);
    }
    static constexpr asio::execution::outstanding_work_t query(asio::execution::outstanding_work_t) noexcept {
        return asio::execution::outstanding_work.untracked;
    }

    PoolExecutor require(asio::execution::blocking_t::never_t) const noexcept { return with(kNever, true); }
    PoolExecutor require(asio::execution::blocking_t::possibly_t) const noexcept { return with(kNever, false); }
    PoolExecutor require(asio::execution::relationship_t::continuation_t) const noexcept {
        return with(kContinuation, true);
    }
    PoolExecutor require(asio::execution::relationship_t::fork_t) const noexcept { return with(kContinuation, false); }
    PoolExecutor require(asio::execution::outstanding_work_t::tracked_t) const noexcept { return *this; }
    PoolExecutor require(asio::execution::outstanding_work_t::untracked_t) const noexcept { return *this; }

    template <class F>
    void execute(F&& f) const {
        namespace ex = asio::execution;
        // The pool's executor takes each property as a type of its own.
        auto with_relationship = [&](const auto& pool_ex) {
            if (has(kContinuation))
                ex::execute(asio::require(pool_ex, ex::relationship.continuation), std::forward<F>(f));
            else
                ex::execute(pool_ex, std::forward<F>(f));
        };
        if (has(kNever))
            with_relationship(asio::require(pool().get_executor(), ex::blocking.never));
        else
            with_relationship(pool().get_executor());
    }

    friend bool operator==(const PoolExecutor& a, const PoolExecutor& b) noexcept { return a.bits_ == b.bits_; }
    friend bool operator!=(const PoolExecutor& a, const PoolExecutor& b) noexcept { return a.bits_ != b.bits_; }

private:
    static constexpr std::uintptr_t kNever = 1, kContinuation = 2, kFlags = kNever | kContinuation;
    static_assert(alignof(asio::thread_pool) > kFlags);

    asio::thread_pool& pool() const noexcept { return *reinterpret_cast<asio::thread_pool*>(bits_ & ~kFlags); }
    bool has(std::uintptr_t flag) const noexcept { return (bits_ & flag) != 0; }
    PoolExecutor with(std::uintptr_t flag, bool on) const noexcept {
        PoolExecutor e = *this;
        e.bits_ = on ? (bits_ | flag) : (bits_ & ~flag);
        return e;
    }

    std::uintptr_t bits_;
};

// A strand of the process's pool: the executor of a call and its coroutines.
using Strand = asio::strand<PoolExecutor>;
static_assert(sizeof(Strand) <= 3 * sizeof(void*), "a strand copied into an any_io_executor would allocate");

// The strands of the process's pool are made ahead, with the pool, and
// handed out from that table; no call makes one.  Asio 1.22 makes a strand's
// state with two or three allocations (its implementation, the shared
// pointer's count, a mutex of the service's pool) and, when a later one finds
// no memory, destroys the half-made implementation, whose destructor locks the
// service through a pointer never set: the process ends with SIGSEGV instead
// of the call failing with MemoryError.  Taking a strand from the table copies
// a shared pointer and allocates nothing.
inline constexpr std::size_t kStrands = 256;

// A strand of the process's table lent to one call until the lease goes: a
// strand no other lease holds when one is free (calls then run side by side as
// on strands of their own), else the next one in turn, shared (a strand only
// orders its handlers, so two calls on one strand still run correctly, one
// handler at a time).  Builds the pool if needed; never allocates.
class StrandLease {
public:
    StrandLease() = default;
    StrandLease(StrandLease&& o) noexcept;
    StrandLease& operator=(StrandLease&& o) noexcept;
    StrandLease(const StrandLease&) = delete;
    StrandLease& operator=(const StrandLease&) = delete;
    ~StrandLease();

    const Strand& strand() const { return *strand_; }

    struct Table;  // async.cpp

private:
    friend StrandLease lend_strand();
    void end() noexcept;
    Table* table_ = nullptr;
    std::size_t index_ = 0;
    std::optional<Strand> strand_;
    std::uint64_t generation_ = 0;  // fork_generation() of the process that lent it
};
StrandLease lend_strand();

// A strand of the process's table, the next one in turn, without a lease
// (builds the pool if needed; never allocates).
Strand make_strand();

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

// Posts fn to ex; when there is no memory for it, tries again as the retry
// for memory does (process_life.hpp) before it gives up with std::bad_alloc.
// For wake-ups whose loss would leave a call waiting forever.
template <class F>
void post_surely(const asio::any_io_executor& ex, const F& fn) {
    retry_for_memory([&] { asio::post(ex, fn); });
}

// Starts the operation on the strand `ex` (which runs the caller), detached:
// nothing waits for its end, and its failure is dropped.  (Not Asio's
// co_spawn with `detached`: see join_all.)
void spawn_detached(const asio::any_io_executor& ex, Task<void> op);

// Starts the operation on the strand `ex` from any thread (posted there),
// detached; cancellation reaches it through `slot`.  Throws std::bad_alloc,
// and starts nothing, when there is no memory to start it.
void start_detached(const asio::any_io_executor& ex, Task<void> op, asio::cancellation_slot slot = {});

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

// Runs the operation on `where` (another executor) and waits for it as
// join_all does: its failure is rethrown, and every exit, cancellation
// included, waits until it has ended.
Task<void> run_on(asio::any_io_executor where, Task<void> op);

namespace detail {
// Ends when `limit` has passed.  A limit of zero has passed already: it ends
// at the first chance the strand gives after the operation raced against it
// first waits, so an operation that finishes without waiting (a memo hit)
// still completes, and one that waits for data never does, however quickly
// the data would arrive.
Task<void> expiry(std::chrono::milliseconds limit);

template <class T>
Task<void> keep(std::shared_ptr<std::optional<T>> out, Task<T> op) {
    out->emplace(co_await std::move(op));
}
}  // namespace detail

// For operations without a result: true when it finished in time.  The
// operation races a timer; when the time runs out first the operation is
// cancelled at its next suspension point (and waited for).  A failure of the
// operation is rethrown as soon as it happens.
Task<bool> with_timeout(Task<void> op, std::chrono::milliseconds limit);

// The same for an operation with a result: absent when the time ran out first.
template <class T>
Task<std::optional<T>> with_timeout(Task<T> op, std::chrono::milliseconds limit) {
    auto out = std::make_shared<std::optional<T>>();
    const bool in_time = co_await with_timeout(detail::keep<T>(out, std::move(op)), limit);
    if (!in_time) co_return std::nullopt;
    co_return std::move(*out);
}


}  // namespace zelto::rt
