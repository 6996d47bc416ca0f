// The host threads of the process: the threads on which the store bridge
// calls the host's synchronous store functions (a store's status(), and the
// get() that hands back a read's awaitable), and on which the store module
// reads a directory store's files.  Most of them may block.
//
// Threading rules of this file:
// - The threads belong to the process, not to a store or an event loop, and
//   their number has one bound for the process (host_thread_bound()), however
//   many stores are read at once.  Any thread serves any store.
// - Two kinds of job.  A job that may block (a store's synchronous host
//   function, a directory store's file reads) goes through a gate: one per
//   store for its host functions, one for its file reads (the store
//   module's).  A gate has at most kHostThreadsPerStore of its jobs at work
//   at once, and its further jobs wait in its own queue, whichever loop or
//   thread they come from; so a store whose functions or files block holds at
//   most that many threads in each.  Jobs that may block hold at most the
//   bound less kHostQuickReserve threads in all.  A quick job (the start of a
//   read whose store function only makes the awaitable: an async def, or a
//   shipped store's) cannot block: it waits in the pool's own queue and may
//   take any thread up to the bound, so that reads of such stores start
//   whatever the blocked stores hold.
// - Queued work is served in turn: quick jobs and jobs of gates alternate,
//   and the gates with waiting jobs give one job each in a round.  A gate
//   with waiting jobs waits in one of two lists: the ring of gates with room,
//   whose head gives the next job, or the list of gates at their bound, which
//   a gate leaves for the ring's tail when one of its jobs ends; so handing
//   out a job costs the same however many stores wait.
// - Idle threads take new work at once.  A new thread is made only when the
//   threads there cannot serve the work: with none at all, or when work has
//   waited kHostSpreadDelay and no job ended meanwhile (every thread is held
//   by a store, not merely busy for a moment).  When no thread can be made
//   while one exists, the work waits for it (a call's own time limit bounds
//   that wait); only a job for which no thread exists and none can be made
//   fails, with MemoryError (rt::OutOfMemory).
// - Nothing Python runs or is released under the pool's lock: a thread that
//   holds the interpreter takes the lock, so a thread that held the lock and
//   waited for the interpreter would stop the whole process.  The lock is
//   only ever taken as a `Locked`, which holds the jobs taken out under it and
//   lets the lock go before they are destroyed.
// - No step under the lock allocates: queues are lists whose nodes move by
//   splicing, gates wait in intrusive lists, and idle threads wait in a
//   list of their own frames.  Only queueing a new job allocates, before
//   anything is changed (and the spreading timer, made once).
// - A thread runs its jobs with the interpreter attached (once for a run of
//   jobs).  When no thread state can be made for it (no memory), or the
//   interpreter is finalising, the jobs answer their callers so by
//   themselves.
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
// Threads of the bound that jobs which may block never take: quick jobs
// start there while blocked stores hold the rest.
inline constexpr std::size_t kHostQuickReserve = 2;
// The least and the most host threads of a process (host_thread_bound()).
inline constexpr std::size_t kHostThreadsLeast = 8;
inline constexpr std::size_t kHostThreadsMost = 64;
// Idle threads kept for the next jobs, however long they wait.
inline constexpr std::size_t kHostIdleReserve = 4;
// How long the other idle threads wait for work before they end.
inline constexpr std::chrono::milliseconds kHostIdleLinger{3000};
// How long work waits, with no job ending, before a new thread takes it:
// longer than CPython's switch interval (5 ms), so that threads which only
// wait for the interpreter while another thread runs Python are not taken
// for threads held by a store.
inline constexpr std::chrono::microseconds kHostSpreadDelay{10000};
// How long the pool waits to try again when no thread could be made.
inline constexpr std::chrono::milliseconds kHostRetryDelay{50};

// The bound on the host threads of this process: what the process can
// afford, one thread for every 8 stacks' worth of the tightest limit on its
// memory (RLIMIT_AS or RLIMIT_DATA) measured in a thread's stack and
// thread state, within [kHostThreadsLeast, kHostThreadsMost]; without a
// limit, kHostThreadsMost.
std::size_t host_thread_bound() noexcept;

struct HostJob {
    std::function<void()> run;
    // Set when nobody waits for the job's end any more: it is then not run.
    std::shared_ptr<std::atomic<bool>> dropped;
    bool is_dropped() const { return dropped && dropped->load(); }
};
using HostJobs = std::list<HostJob>;

class HostPool;
class HostGate;

// An intrusive list of gates, guarded by the pool's lock.
struct HostGateList {
    HostGate* head = nullptr;
    HostGate* tail = nullptr;
};

// One gate's share of the pool: its jobs at work and those waiting for room.
// Guarded by the pool's lock.
class HostGate {
private:
    friend class HostPool;
    HostJobs waiting_;
    std::size_t running_ = 0;
    // While its queue holds jobs the gate waits in one of the pool's lists
    // (`in_`), which holds it through `held_`.
    std::shared_ptr<HostGate> held_;
    HostGateList* in_ = nullptr;
    HostGate* prev_ = nullptr;
    HostGate* next_ = nullptr;
};
using HostGatePtr = std::shared_ptr<HostGate>;

class HostPool {
public:
    explicit HostPool(std::chrono::milliseconds linger = kHostIdleLinger, std::size_t bound = host_thread_bound());
    HostPool(const HostPool&) = delete;
    HostPool& operator=(const HostPool&) = delete;

    // Runs a job that may block on a host thread once its gate has room.
    // Throws when the job cannot run: no memory to queue it, or no thread
    // exists and none could be made (rt::OutOfMemory).
    void submit(const HostGatePtr& gate, HostJob job);
    // Runs a job that cannot block on a host thread, as soon as one is free
    // (see the rules above); throws as submit() does.
    void submit_quick(HostJob job);

    struct Counts {
        std::size_t threads = 0;  // made and not ended
        std::size_t idle = 0;
        std::size_t bound = 0;    // the most threads there may be
        std::size_t peak = 0;     // the most there were at once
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
    // An idle thread, in its own frame: the pool wakes it here.
    struct Idle {
        std::condition_variable cv;
        bool woken = false;
        Idle* prev = nullptr;
        Idle* next = nullptr;
    };

    void queue(const HostGatePtr* gate, HostJob job);
    // Wakes an idle thread, or makes one when none exists; otherwise leaves
    // the work to the threads at work, which the timer watches; lock held.
    // The failure when the work can never run: no thread exists and none
    // could be made.
    std::exception_ptr kick(Locked& l);
    // Whether queued work may be taken now, taking dropped jobs out on the
    // way; lock held.
    bool work_ready(Locked& l) noexcept;
    // Moves the next job to run into `out` (its gate into `gate`, none for a
    // quick job); lock held.
    bool take_work(HostJobs& out, HostGatePtr& gate, Locked& l) noexcept;
    std::exception_ptr start_thread() noexcept;
    void arm(std::chrono::steady_clock::duration after) noexcept;
    void spread();
    void serve();
    // Puts the gate in the list its state asks (the ring's tail when it has
    // waiting jobs and room, the list of full gates when it has waiting jobs
    // and none, no list when nothing waits), leaving the list it is in first.
    void place(HostGate* gate) noexcept;
    // Takes dropped jobs out of the queues (into `l`) once they have doubled.
    void sweep(Locked& l) noexcept;
    void prune(HostJobs& q, Locked& l) noexcept;
    void push_idle(Idle* t) noexcept;
    void unlink_idle(Idle* t) noexcept;

    std::mutex mu_;
    Idle* idle_head_ = nullptr;  // the most recently idle first
    std::size_t idle_ = 0;
    std::size_t waking_ = 0;     // woken and not yet at work
    std::size_t live_ = 0;
    std::size_t peak_ = 0;
    std::size_t blocking_ = 0;   // threads at a job that may block
    HostJobs quick_;
    HostGateList ring_;  // gates with waiting jobs and room, in turn
    HostGateList full_;  // gates with waiting jobs at their bound
    std::size_t waiting_ = 0;    // jobs in the queues
    std::size_t sweep_at_ = 64;
    std::uint64_t ended_ = 0;    // jobs ended
    std::uint64_t ended_at_ = 0; // of them, those ended when the timer was set
    bool armed_ = false;
    bool quick_turn_ = false;
    std::shared_ptr<void> timer_;  // asio::steady_timer, made at first need
    const std::chrono::milliseconds linger_;
    const std::size_t bound_;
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
