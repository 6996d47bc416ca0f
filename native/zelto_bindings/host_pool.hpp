// The host threads of the process: the threads on which the store bridge
// calls the host's synchronous store functions (a store's status(), and the
// get() that hands back a read's awaitable), and on which the store module
// reads a directory store's files.  All of them may block.
//
// Threading rules of this file:
// - The threads belong to the process, not to a store or an event loop.  Any
//   idle thread serves any store.  A store's work goes through its gates: one
//   for its host functions, one for its file reads (the store module's).  A
//   gate has at most kHostThreadsPerStore of its jobs at work at once, and its
//   further jobs wait in its own queue, whichever loop or thread they come
//   from; so a store whose functions or files block holds at most that many
//   threads in each, and only its own jobs wait behind them.
// - A job is handed to a thread in one step under the pool's lock: to an idle
//   thread, or to a thread made for it.  So a job whose gate has room never
//   waits for a thread that is about to take another store's job.
// - A job of a gate whose thread is at work waits for that thread, which
//   takes it next with the interpreter it holds (a read's start costs far
//   less than a hand-over of the interpreter between threads).  Should the
//   gate's threads at work end no job for kHostSpreadDelay while its jobs
//   wait (a host function blocks), one more thread of its bound takes them,
//   and so on up to the bound.  Threads that go on ending jobs are left to
//   it: more threads would only take the interpreter from one another.
// - Nothing Python runs or is released under the pool's lock: a thread that
//   holds the interpreter takes the lock, so a thread that held the lock and
//   waited for the interpreter would stop the whole process.  The lock is
//   only ever taken as a `Locked`, which holds the jobs taken out under it and
//   lets the lock go before they are destroyed.
// - No step under the lock allocates: queues are lists whose nodes move by
//   splicing, and idle threads wait in a list of their own frames.  Only
//   queueing a new job allocates, before anything is changed.
// - A thread runs its jobs with the interpreter attached (once for a run of
//   jobs of one gate).  When no thread state can be made for it (no memory),
//   or the interpreter is finalising, the jobs answer their callers so by
//   themselves.  A thread that cannot be made fails the job it was for with
//   MemoryError (rt::OutOfMemory).
// - Idle threads beyond kHostIdleReserve end once they have found no work for
//   kHostIdleLinger: threads are not made and ended at the rate of requests
//   (each new one needs a thread state and thread-local storage, whose
//   failure CPython and glibc answer by ending the process).  A fork child
//   starts with a pool of its own (the parent's threads do not exist there).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

namespace zelto::python {

// How many jobs of one gate run at once (so how many host threads a store
// whose functions, or whose files, never answer holds).
inline constexpr std::size_t kHostThreadsPerStore = 4;
// Idle threads kept for the next jobs, however long they wait.
inline constexpr std::size_t kHostIdleReserve = 4;
// How long the other idle threads wait for work before they end.
inline constexpr std::chrono::milliseconds kHostIdleLinger{3000};
// How long a gate's jobs wait for its thread at work before another thread
// takes them.
inline constexpr std::chrono::microseconds kHostSpreadDelay{2000};

struct HostJob {
    std::function<void()> run;
    // Set when nobody waits for the job's end any more: it is then not run.
    std::shared_ptr<std::atomic<bool>> dropped;
    bool is_dropped() const { return dropped && dropped->load(); }
};
using HostJobs = std::list<HostJob>;

class HostPool;

// One gate's share of the pool: its jobs at work and those waiting for room.
// Guarded by the pool's lock.
class HostGate {
private:
    friend class HostPool;
    HostJobs waiting_;
    std::size_t running_ = 0;
    bool spreading_ = false;     // a timer will look at the waiting jobs
    std::uint64_t ended_ = 0;    // jobs its threads ended
    std::uint64_t ended_at_ = 0; // of them, those ended when the timer was set
};
using HostGatePtr = std::shared_ptr<HostGate>;

class HostPool {
public:
    explicit HostPool(std::chrono::milliseconds linger = kHostIdleLinger) : linger_(linger) {}
    HostPool(const HostPool&) = delete;
    HostPool& operator=(const HostPool&) = delete;

    // Runs the job on a host thread once its gate has room.  Throws when the
    // job cannot run: no memory to queue it, or no thread could be made and
    // none of the gate's is at work to take it later (rt::OutOfMemory).
    void submit(const HostGatePtr& gate, HostJob job);

    struct Counts {
        std::size_t threads = 0;  // made and not ended
        std::size_t idle = 0;
    };
    Counts counts();

    // The pool's lock, as every step takes it: jobs taken out under it (run
    // or dropped) are destroyed only after the lock is let go, whatever the
    // order of the step's own variables.  (A job may hold the last reference
    // to a Python object.)
    class Locked {
    public:
        explicit Locked(std::mutex& mu) : lk_(mu) {}
        ~Locked() {
            if (lk_.owns_lock()) lk_.unlock();
            // taken_ dies after this body, the lock already let go.
        }
        Locked(const Locked&) = delete;
        Locked& operator=(const Locked&) = delete;
        // Takes the job at `it` out of `from`; it dies with this object.
        void take(HostJobs& from, HostJobs::iterator it) noexcept { taken_.splice(taken_.end(), from, it); }
        void take_all(HostJobs& from) noexcept { taken_.splice(taken_.end(), from); }
        std::unique_lock<std::mutex>& lock() noexcept { return lk_; }

    private:
        std::unique_lock<std::mutex> lk_;
        HostJobs taken_;
    };

private:
    // An idle thread, in its own frame: the pool hands it its next job here.
    struct Idle {
        std::condition_variable cv;
        HostGatePtr gate;
        HostJobs job;  // one job once handed
        Idle* prev = nullptr;
        Idle* next = nullptr;
    };

    // Gives the gate's first waiting job to an idle thread or to a new one
    // (the gate's count of jobs at work already counts it); lock held.  When
    // no thread can be made, the failure, with the job left waiting first.
    std::exception_ptr dispatch(const HostGatePtr& gate);
    // After kHostSpreadDelay, one more thread takes the gate's waiting jobs
    // if they still wait and its threads ended none meanwhile; lock held.
    void spread_later(const HostGatePtr& gate);
    void spread(const std::weak_ptr<HostGate>& gate);
    void serve(HostGatePtr gate, HostJobs job);
    // Moves the gate's next job somebody waits for into `out`, taking dropped
    // ones out into `l`; lock held.
    static bool take_waiting(HostGate& gate, HostJobs& out, Locked& l) noexcept;
    void push_idle(Idle* t) noexcept;
    void unlink_idle(Idle* t) noexcept;

    std::mutex mu_;
    Idle* idle_head_ = nullptr;  // the most recently idle first
    std::size_t idle_ = 0;
    std::size_t live_ = 0;
    const std::chrono::milliseconds linger_;
};

// The pool of this process.
HostPool& host_pool();

// The gates of a store object (keyed by its identity, so a store registered
// again, under any name, keeps its bound): one for its host functions, one
// for its file reads; and the gate of a store name for which no store object
// is known.  Gates last while anything holds them; the tables keep nothing of
// a gate that is gone.
HostGatePtr gate_of_object(const void* store);
HostGatePtr gate_of_reads(const void* store);
HostGatePtr gate_of_name(const std::string& name);

// What the gate tables hold at this moment: gates still alive (held by a
// registration or a job) and the slots kept for them, alive or expired.
struct GatesHeld {
    std::size_t live = 0;
    std::size_t slots = 0;
};
GatesHeld gates_held();

}  // namespace zelto::python
