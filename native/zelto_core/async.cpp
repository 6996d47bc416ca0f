#include "zelto_core/async.hpp"

#include <cstdlib>
#include <map>
#include <new>
#include <string>
#include <system_error>
#include <thread>

#include <asio/bind_executor.hpp>
#include <asio/strand.hpp>

#include "zelto_core/log.hpp"
#include "zelto_core/per_process.hpp"
#include "zelto_core/process_life.hpp"
#include "zelto_core/processors.hpp"

namespace zelto::rt {

namespace {
std::size_t configured_workers() {
    const std::size_t processors = usable_processors();
    if (const char* env = std::getenv("ZELTO_DERAD_WORKER_THREADS"); env && *env) {
        char* end = nullptr;
        long v = std::strtol(env, &end, 10);
        if (end != env && *end == '\0' && v > 0 && v <= 1024) return static_cast<std::size_t>(v);
        log::warn_ignored_setting("zelto_core::async", "ZELTO_DERAD_WORKER_THREADS", env,
                                  "a whole number of threads from 1 to 1024",
                                  "the run time starts one worker thread per processor the process may run on (" +
                                      std::to_string(processors) + ")");
    }
    return processors;
}

// The failure of a cancelled wait (detail::awaited_error).  Never destroyed,
// as nothing a call reads is (a call may run on after the exit's wait).
const std::exception_ptr& wait_cancelled() {
    static const std::exception_ptr* e =
        new std::exception_ptr(std::make_exception_ptr(asio::system_error(asio::error::operation_aborted)));
    return *e;
}

// The pool starts its own threads one by one: Asio's pool constructor, when a
// thread fails to start (an address-space limit, say), waits forever for the
// threads it already started.  Here the pool runs with the threads that did
// start; only when none could start does making it fail, and then nothing it
// made is kept: what it kept would lie at the top of the C library's heap,
// where the heap cannot give back anything freed below it, and under a limit
// on the process's data every later building would fail for want of room for
// a thread.
struct PoolHolder {
    // Made before any wait can be cancelled (see detail::awaited_error).
    const bool cancelled_made = (wait_cancelled(), true);
    // Never destroyed: a call still running when the process ends keeps its
    // threads (interpreter exit waits a bounded time for the calls: shut_down).
    asio::thread_pool* pool = nullptr;
    // The strands of the calls (StrandLease), made here, before the workers,
    // and never again: the one place where Asio makes a strand's state, each
    // while the memory reserve is held, so that an allocation here that finds
    // no memory gets the reserve's room instead of failing half-way through a
    // strand (async.hpp).
    StrandLease::Table* strands = nullptr;
    std::size_t workers = 0;

    PoolHolder() {
        // Whether a thread can start is known before anything is made: at a
        // full limit on the process's data, what a building made and freed
        // again leaves the C library's small blocks above the host's freed
        // memory (kept in glibc's per-thread caches, they count as in use),
        // and the heap could not give that memory back for later buildings.
        if (!thread_can_start())
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        auto* made = new asio::thread_pool(0);
        std::unique_ptr<StrandLease::Table> table;
        try {
            table = make_strands(*made);
            workers = start_workers(*made, configured_workers());
        } catch (...) {
            table.reset();  // its strands go before the pool
            made->stop();
            delete made;
            drop_memory_reserve();  // no call runs without the pool
            throw;
        }
        pool = made;
        strands = table.release();
    }

    static std::unique_ptr<StrandLease::Table> make_strands(asio::thread_pool& pool);

    struct Ready {
        std::mutex mu;
        std::condition_variable cv;
        std::size_t workers = 0;
    };

    // Each worker takes its thread's resources as it starts (start_thread),
    // and the pool is ready only once every worker has.
    static std::size_t start_workers(asio::thread_pool& pool, std::size_t wanted) {
        std::shared_ptr<Ready> ready;
        std::size_t started = 0;
        for (; started < wanted; ++started) {
            try {
                if (!ready) ready = std::make_shared<Ready>();
                start_thread([&pool, ready] {
                    {
                        std::lock_guard<std::mutex> lk(ready->mu);
                        ++ready->workers;
                    }
                    ready->cv.notify_all();
                    pool.attach();
                }).detach();
            } catch (...) {
                if (started == 0) throw;
                break;
            }
        }
        if (ready) {
            std::unique_lock<std::mutex> lk(ready->mu);
            ready->cv.wait(lk, [&] { return ready->workers == started; });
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

namespace detail {
std::exception_ptr awaited_error(const asio::error_code& ec) noexcept {
    if (ec == asio::error::operation_aborted) return wait_cancelled();
    try {
        return std::make_exception_ptr(asio::system_error(ec));
    } catch (...) {
        return std::current_exception();
    }
}
}  // namespace detail

asio::thread_pool& pool() { return *holder().pool; }
std::size_t worker_count() { return holder().workers; }

// The strands, their leases and the next one in turn.  Nothing here allocates
// once it is made.
struct StrandLease::Table {
    std::mutex mu;
    std::vector<Strand> strands;
    std::vector<std::uint32_t> leases;
    std::size_t next = 0;
};

std::unique_ptr<StrandLease::Table> PoolHolder::make_strands(asio::thread_pool& pool) {
    // Each strand is begun only while the memory reserve is held, so that an
    // allocation of its state that finds no memory gets the reserve's room
    // (Asio's second and third allocations there must not fail: async.hpp).
    // The reserve is taken again before each strand (the pool may be built
    // before any call took it, and making a strand may have spent it); when
    // memory allows none, the building fails with std::bad_alloc before the
    // next strand, and a later call builds the pool again.
    const auto reserve_held = [] {
        // A thread taking or releasing the reserve this moment holds its lock.
        for (int attempt = 0; attempt < 100; ++attempt) {
            arm_memory_reserve();
            if (memory_reserve_held()) return true;
            std::this_thread::yield();
        }
        return false;
    };
    auto table = std::make_unique<StrandLease::Table>();
    table->leases.assign(kStrands, 0);
    table->strands.reserve(kStrands);
    for (std::size_t i = 0; i < kStrands; ++i) {
        if (!reserve_held()) throw std::bad_alloc();
        table->strands.emplace_back(PoolExecutor(pool));
    }
    return table;  // never destroyed once the pool is built, as the pool is not
}

StrandLease lend_strand() {
    StrandLease::Table& t = *holder().strands;
    StrandLease lease;
    std::lock_guard<std::mutex> lk(t.mu);
    std::size_t chosen = t.next % kStrands;
    for (std::size_t k = 0; k < kStrands; ++k) {
        const std::size_t i = (t.next + k) % kStrands;
        if (t.leases[i] == 0) {
            chosen = i;
            break;
        }
    }
    ++t.leases[chosen];
    t.next = chosen + 1;
    lease.table_ = &t;
    lease.index_ = chosen;
    lease.strand_.emplace(t.strands[chosen]);
    lease.generation_ = fork_generation();
    return lease;
}

Strand make_strand() {
    StrandLease::Table& t = *holder().strands;
    std::lock_guard<std::mutex> lk(t.mu);
    return t.strands[t.next++ % kStrands];
}

StrandLease::StrandLease(StrandLease&& o) noexcept
    : table_(std::exchange(o.table_, nullptr)),
      index_(o.index_),
      strand_(std::move(o.strand_)),
      generation_(o.generation_) {
    o.strand_.reset();
}

StrandLease& StrandLease::operator=(StrandLease&& o) noexcept {
    if (this != &o) {
        end();
        table_ = std::exchange(o.table_, nullptr);
        index_ = o.index_;
        strand_ = std::move(o.strand_);
        o.strand_.reset();
        generation_ = o.generation_;
    }
    return *this;
}

StrandLease::~StrandLease() { end(); }

void StrandLease::end() noexcept {
    // A fork child leaves its parent's table as it is (per_process.hpp).
    if (Table* t = std::exchange(table_, nullptr); t && generation_ == fork_generation()) {
        std::lock_guard<std::mutex> lk(t->mu);
        if (t->leases[index_] > 0) --t->leases[index_];
    }
}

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
    try {
        return std::make_shared<Admission>(r, id);
    } catch (...) {
        // No memory for the place: the call does not start, and shut_down
        // must not wait for it.
        {
            std::lock_guard<std::mutex> lk(r.mu);
            r.calls.erase(id);
        }
        r.ended.notify_all();
        throw;
    }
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

namespace {
bool running_in(const asio::any_io_executor& ex) {
    const auto* strand = ex.target<Strand>();
    return strand && strand->running_in_this_thread();
}

// The wait of a timer that only an expiry change or a cancellation ends,
// with its error as a value (not through redirect_error: see UseTask).
Task<asio::error_code> wait_for(asio::steady_timer& timer, UseTask token) {
    try {
        co_await timer.async_wait(token);
    } catch (const asio::system_error& e) {
        co_return e.code();
    }
    co_return asio::error_code{};
}
}  // namespace

void Event::set() {
    std::lock_guard<std::mutex> lk(mu_);
    if (set_.exchange(true)) return;
    // The timer is only touched on its executor (a strand).  Moving the expiry
    // into the past completes a pending wait and every later one at once.  On
    // the strand itself that needs no memory, so the handlers that end a
    // call's work (joins, loads) cannot fail to wake it.
    if (running_in(timer_.get_executor())) {
        timer_.expires_at(asio::steady_timer::time_point::min());
        return;
    }
    post_surely(timer_.get_executor(),
                [self = shared_from_this()] { self->timer_.expires_at(asio::steady_timer::time_point::min()); });
}

Task<void> Event::wait() {
    while (!set_.load()) {
        const asio::error_code ec = co_await wait_for(timer_, use_task);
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
    // Waits that let work end run while memory is low too.
    while (!set_.load()) co_await wait_for(timer_, use_task_unchecked);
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
// the join's strand.  In a race the first operation to end decides: its
// failure is the race's, and the others are cancelled.
struct JoinCore {
    JoinCore(asio::any_io_executor ex, std::size_t n, bool race);
    std::size_t remaining;
    std::unique_ptr<asio::cancellation_signal[]> signals;
    std::vector<char> finished;
    const bool race;
    std::optional<std::size_t> first_finished;
    std::exception_ptr first_error;
    std::shared_ptr<Event> wake;  // the first failure (in a race, the first end), or every operation finished
    std::shared_ptr<Event> done;  // every operation finished
    void finish(std::size_t i, std::exception_ptr e);
    void cancel_unfinished();
    bool decided() const { return first_error || (race && first_finished); }
};

JoinCore::JoinCore(asio::any_io_executor ex, std::size_t n, bool race)
    : remaining(n),
      signals(new asio::cancellation_signal[n]),
      finished(n, 0),
      race(race),
      wake(std::make_shared<Event>(ex)),
      done(std::make_shared<Event>(ex)) {}

void JoinCore::finish(std::size_t i, std::exception_ptr e) {
    if (finished[i]) return;
    finished[i] = 1;
    const bool first = !first_finished;
    if (first) first_finished = i;
    if (e && !first_error && (first || !race)) first_error = e;
    if (decided()) wake->set();
    if (--remaining == 0) {
        wake->set();
        done->set();
    }
}

void JoinCore::cancel_unfinished() {
    for (std::size_t i = 0; i < finished.size(); ++i)
        if (!finished[i]) signals[i].emit(asio::cancellation_type::terminal);
}

// The completion handler of one operation.  It keeps the core, and with it the
// operation's cancellation signal, until the operation has ended.  Asio drops
// the handler without calling it when it cannot run the operation to its end
// (no memory to start it or to deliver its end): the operation then counts as
// ended with that failure, so the join never waits for it forever.
class JoinEnd {
public:
    JoinEnd(std::shared_ptr<JoinCore> core, std::size_t i, asio::any_io_executor home)
        : core_(std::move(core)), i_(i), home_(std::move(home)) {}
    JoinEnd(JoinEnd&& o) noexcept : core_(std::move(o.core_)), i_(o.i_), home_(o.home_) {}
    JoinEnd& operator=(JoinEnd&&) = delete;
    ~JoinEnd() {
        if (core_) end(std::make_exception_ptr(std::bad_alloc()));
    }
    void operator()(std::exception_ptr e) {
        if (core_) end(std::move(e));
    }

private:
    // The core is touched on the join's strand only.
    void end(std::exception_ptr e) {
        auto core = std::move(core_);
        if (running_in(home_)) {
            core->finish(i_, std::move(e));
        } else {
            post_surely(home_, [core, i = i_, e] { core->finish(i, e); });
        }
    }

    std::shared_ptr<JoinCore> core_;
    std::size_t i_;
    asio::any_io_executor home_;
};

// The bottom frame of a spawned operation: it runs the operation and hands its
// outcome to `end` right there.  (Asio's co_spawn posts the outcome to the
// completion handler instead, inside steps where a failure to allocate that
// post ends the process.)
template <class End>
asio::awaitable<asio::detail::awaitable_thread_entry_point, asio::any_io_executor> spawned(Task<void> op, End end) {
    std::exception_ptr e;
    try {
        co_await std::move(op);
    } catch (...) {
        e = std::current_exception();
    }
    end(std::move(e));
}

// Starts the operation at once on this thread, as the executor `where` runs
// it (it goes on there after its first suspension); cancellation reaches it
// through `slot`.
template <class End>
void spawn(const asio::any_io_executor& where, Task<void> op, End end, asio::cancellation_slot slot) {
    throw_if_memory_low();
    asio::cancellation_state proxy(slot, asio::enable_total_cancellation());
    asio::cancellation_state state(proxy.slot());
    asio::detail::awaitable_handler<asio::any_io_executor, void>(spawned(std::move(op), std::move(end)), where,
                                                                 proxy.slot(), state)
        .launch();
}

struct Dropped {
    void operator()(std::exception_ptr) const {}
};

// Starts the operations on the current strand, in list order, and waits as
// the core's kind says; every exit waits for every started operation to end,
// even when the waiting coroutine is cancelled.  The operations are started
// inside this frame: a join entered by a coroutine that is already cancelled
// throws before it starts anything.
Task<void> gather(std::shared_ptr<JoinCore> core, std::vector<Task<void>> ops,
                  std::optional<asio::any_io_executor> where = std::nullopt) {
    auto ex = co_await asio::this_coro::executor;
    // Operations run on `where` when given; their ends come back to this strand.
    const asio::any_io_executor spawn_ex = where ? *where : ex;
    for (std::size_t i = 0; i < ops.size(); ++i) {
        if (core->decided()) {
            // Decided while the earlier ones started: the rest never run.
            core->finish(i, nullptr);
            continue;
        }
        try {
            spawn(spawn_ex, std::move(ops[i]), JoinEnd(core, i, ex), core->signals[i].slot());
        } catch (...) {
            // No memory to start it: it fails the join as its own failure would.
            core->finish(i, std::current_exception());
        }
    }
    const bool throws = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    bool cancelled = false;
    try {
        co_await core->wake->wait();
    } catch (...) {
        if (is_cancellation(std::current_exception())) {
            cancelled = true;
        } else if (!core->first_error) {
            core->first_error = std::current_exception();  // no memory to wait
        }
    }
    if (cancelled || core->first_error || core->race) core->cancel_unfinished();
    // The operations may use what the caller owns: whatever happens, this
    // waits until they have ended.
    for (MemoryRetry retry;;) {
        try {
            co_await core->done->wait_through_cancellation();
            break;
        } catch (const std::bad_alloc&) {
            if (!retry.again()) throw;
        }
    }
    co_await asio::this_coro::throw_if_cancelled(throws);
    if (cancelled) throw_cancelled();
    if (core->first_error) std::rethrow_exception(core->first_error);
}

}  // namespace

Task<void> join_all(std::vector<Task<void>> ops) {
    if (ops.empty()) co_return;
    auto core = std::make_shared<JoinCore>(co_await asio::this_coro::executor, ops.size(), false);
    co_await gather(core, std::move(ops));
}

void spawn_detached(const asio::any_io_executor& ex, Task<void> op) {
    spawn(ex, std::move(op), Dropped{}, asio::cancellation_slot());
}

void start_detached(const asio::any_io_executor& ex, Task<void> op, asio::cancellation_slot slot) {
    using Entry = asio::awaitable<asio::detail::awaitable_thread_entry_point, asio::any_io_executor>;
    // Everything is made before the post, so that what fails for want of
    // memory fails here; the operation is never started then, and its frame
    // goes with the last owner of `entry`.
    throw_if_memory_low();
    auto entry = std::make_shared<Entry>(spawned(std::move(op), Dropped{}));
    asio::cancellation_state proxy(slot, asio::enable_total_cancellation());
    asio::cancellation_state state(proxy.slot());
    asio::post(ex, [entry, ex, parent = proxy.slot(), state] {
        asio::detail::awaitable_handler<asio::any_io_executor, void>(std::move(*entry), ex, parent, state).launch();
    });
}

Task<void> run_on(asio::any_io_executor where, Task<void> op) {
    auto core = std::make_shared<JoinCore>(co_await asio::this_coro::executor, 1, false);
    std::vector<Task<void>> ops;
    ops.push_back(std::move(op));
    co_await gather(core, std::move(ops), std::move(where));
}

namespace detail {
Task<void> expiry(std::chrono::milliseconds limit) {
    auto ex = co_await asio::this_coro::executor;
    if (limit.count() <= 0) {
        co_await asio::post(ex, use_task);
        co_return;
    }
    asio::steady_timer timer(ex, limit);
    co_await timer.async_wait(use_task);
}
}  // namespace detail

// The operation races a timer: whichever ends first decides, and the other is
// cancelled and waited for.  (Not Asio's `||`: it starts both operations where
// a failure to start one for want of memory ends the process.)
Task<bool> with_timeout(Task<void> op, std::chrono::milliseconds limit) {
    auto core = std::make_shared<JoinCore>(co_await asio::this_coro::executor, 2, true);
    std::vector<Task<void>> ops;
    ops.reserve(2);
    ops.push_back(std::move(op));
    ops.push_back(detail::expiry(limit));
    co_await gather(core, std::move(ops));
    co_return core->first_finished == std::size_t{0};
}

}  // namespace zelto::rt
