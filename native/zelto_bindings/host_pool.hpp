// The host threads of the process: the threads on which the store bridge
// calls the host's synchronous store functions (a store's status(), and the
// get() that hands back a read's awaitable), which may block.
//
// Threading rules of this file:
// - The threads belong to the process, not to a store.  Any idle thread
//   serves any store; a store (a HostGate) has at most kHostThreadsPerStore of
//   its jobs at work at once, and its further jobs wait in its own queue, so a
//   store whose functions block or never return holds at most that many
//   threads, and only its own jobs wait behind them.
// - A job is handed to a thread in one step under the pool's mutex: to an
//   idle thread, or to a thread made for it.  So a job whose store has room
//   never waits for a thread that is about to take another store's job.
// - A job of a store whose thread is at work waits for that thread, which
//   takes it next with the interpreter it holds (a read's start costs far
//   less than a hand-over of the interpreter between threads).  Should the
//   store's threads at work end no job for kHostSpreadDelay while its jobs
//   wait (a host function blocks), one more thread of the store's bound
//   takes them, and so on up to the bound.  Threads that go on ending jobs
//   are left to it: more threads would only take the interpreter from one
//   another.
// - Nothing Python runs or is released under the pool's mutex (Python
//   references die only where no lock of the bridge is held): a thread that
//   holds the interpreter takes the mutex, so a thread that held the mutex and
//   waited for the interpreter would stop the whole process.  Jobs taken out
//   under the mutex (run, or dropped because nobody waits for them any more)
//   are destroyed after it is let go.
// - A thread runs its jobs with the interpreter attached (once for a run of
//   jobs of one store); when the interpreter is finalising, the jobs answer
//   their callers so by themselves.
// - Threads beyond kHostIdleReserve end as soon as they find no work; the
//   reserve waits for work for ever.  A fork child starts with a pool of its
//   own (the parent's threads do not exist there).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zelto::python {

// How many jobs of one store run at once (so how many host threads a store
// whose functions never return holds).
inline constexpr std::size_t kHostThreadsPerStore = 4;
// Idle threads kept for the next jobs; the others end when idle.
inline constexpr std::size_t kHostIdleReserve = 4;
// How long a store's jobs wait for its thread at work before another thread
// takes them.
inline constexpr std::chrono::microseconds kHostSpreadDelay{2000};

struct HostJob {
    std::function<void()> run;
    // Set when nobody waits for the job's end any more: it is then not run.
    std::shared_ptr<std::atomic<bool>> dropped;
    bool is_dropped() const { return dropped && dropped->load(); }
};

class HostPool;

// One store's share of the pool: its jobs at work and those waiting for room.
// Guarded by the pool's mutex.
class HostGate {
private:
    friend class HostPool;
    std::deque<HostJob> waiting_;
    std::size_t running_ = 0;
    bool spreading_ = false;     // a timer will look at the waiting jobs
    std::uint64_t ended_ = 0;    // jobs its threads ended
    std::uint64_t ended_at_ = 0; // of them, those ended when the timer was set
};
using HostGatePtr = std::shared_ptr<HostGate>;

class HostPool {
public:
    HostPool() = default;
    HostPool(const HostPool&) = delete;
    HostPool& operator=(const HostPool&) = delete;

    // Runs the job on a host thread once its store has room.  Throws when
    // the job cannot run: no thread could be made and none of the store's is
    // at work to take it later.
    void submit(const HostGatePtr& gate, HostJob job);

    struct Counts {
        std::size_t threads = 0;  // made and not ended
        std::size_t idle = 0;
    };
    Counts counts();

private:
    // An idle thread: the pool hands it its next job here.
    struct Idle {
        std::condition_variable cv;
        HostGatePtr gate;
        HostJob job;
        bool has_job = false;
    };

    // Gives the job to an idle thread or to a new one (the store's count of
    // jobs at work already counts it); mutex held.  When no thread can be
    // made, the failure, with the job left in `job`.
    std::exception_ptr dispatch(const HostGatePtr& gate, HostJob& job);
    // After kHostSpreadDelay, one more thread takes the store's waiting jobs
    // if they still wait and its threads ended none meanwhile; mutex held.
    void spread_later(const HostGatePtr& gate);
    void spread(const std::weak_ptr<HostGate>& gate);
    void serve(HostGatePtr gate, HostJob job);
    // The gate's next job somebody waits for, moving dropped ones to `gone`;
    // mutex held.
    static bool take_waiting(HostGate& gate, HostJob& out, std::vector<HostJob>& gone);

    std::mutex mu_;
    std::vector<Idle*> idle_;  // the most recently idle last
    std::size_t live_ = 0;
};

// The pool of this process.
HostPool& host_pool();

// The gate of a store object (keyed by its identity, so a store registered
// again, under any name, keeps its bound), and of a store name for which no
// store object is known.  Gates last while anything holds them; the tables
// keep nothing of a gate that is gone.
HostGatePtr gate_of_object(const void* store);
HostGatePtr gate_of_name(const std::string& name);

}  // namespace zelto::python
