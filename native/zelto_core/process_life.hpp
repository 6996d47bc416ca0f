// The life of the process around the engine, in one place: what a child made
// by fork() resets, what interpreter exit does, and how a step that must not
// be lost waits for memory.
//
// Fork.  One handler, registered once, runs its steps in the order written
// in process_life.cpp: before fork() the device pool's and the device bound's
// locks are taken (so that the child learns for sure whether the driver was
// at work); after it the parent lets them go; the child counts one fork
// generation more, abandons every per-process object (per_process.hpp),
// remembers whether its driver state is unusable, counts none of the host
// threads that were inside the module (they do not exist there), and, when the
// GPU drivers were loaded before fork(), makes its exit end before their exit
// handlers (which would join driver threads of the parent): the child ends
// with its own status once the host has finished, and its output written.
//
// Exit.  `exit_sequence` refuses new host threads, cancels the running calls
// and waits for them, keeps the idle GPU devices from being destroyed, and
// waits for the host threads still inside to leave, all within one bounded
// time.  When a call or such a thread still runs after it, the exit handlers
// of the module's own shared object are skipped (exit_outlived; the module
// registers each through its own wrapper), and every other library's run as
// usual; only when a call still runs and the GPU drivers are loaded does the
// process end with its status before the exit handlers registered until then,
// since the drivers' handlers (which tear down what such a call may be using)
// cannot be told from other libraries'.  The bindings call it from the host's
// exit hook; they only attach and detach the interpreter around it.
//
// Memory.  `MemoryRetry` is the one policy for steps that must not be lost
// when memory runs out (wake-ups, the end of a join, the hand-over of a
// call's outcome): memory is short only for a moment in the usual case (the
// calls that ran out of it unwind and free it).
#pragma once

#include <chrono>
#include <cstdint>
#include <new>
#include <thread>
#include <utility>

namespace zelto::rt {

// --- Fork --------------------------------------------------------------------

// How many fork() children deep this process is (0 in the process that
// loaded the module, 1 in its child, ...).
std::uint64_t fork_generation() noexcept;

// The process an object was made in: a fork child tells its parent's objects
// (whose threads and strands do not exist there) from its own.
class MadeInProcess {
public:
    // True in the process that made this object, false in its fork children.
    bool here() const noexcept { return generation_ == fork_generation(); }

private:
    const std::uint64_t generation_ = fork_generation();
};

// Registers the process's fork handler (once; every per-process object does
// it when it is made, so the handler exists before anything it resets).
void install_fork_handler() noexcept;

// --- Host threads inside the module ------------------------------------------

// Counts the calling thread as inside the module (a host thread in one of its
// functions, or a worker attached to the host) unless the exit sequence has
// begun: then it returns false and counts nothing.
bool enter_host() noexcept;
// Ends what a successful enter_host() began.
void leave_host() noexcept;
// True once the exit sequence has begun.
bool exit_begun() noexcept;
// True once the exit's wait has ended with a call or a host thread of the
// module still running: the module's own exit handlers are skipped then.
bool exit_outlived() noexcept;

// --- Exit --------------------------------------------------------------------

// How long the end of the process waits in all for the running calls and the
// host threads inside (the host's store module waits for its own reader
// threads within the same time: its exit hook runs first and says when the
// wait ends).
inline constexpr std::chrono::seconds kExitWait{5};

namespace detail {
void refuse_host_entries() noexcept;
void end_calls_and_wait(std::chrono::steady_clock::time_point deadline) noexcept;
}  // namespace detail

// For the end of the host process, on the thread that runs its exit hooks:
// no host thread enters any more; then, with `release_host()`'s result alive
// (what lets the host's other threads run: the interpreter released), the run
// time takes no new call, cancels the running ones and waits for them, no idle
// GPU device is destroyed any more (the driver's exit handlers run after this
// and tear down what that would use), and the host threads still inside are
// waited for; both waits end at `deadline` (by default kExitWait from now).
// A call or thread still running after it is left as it is; nothing of the
// module it uses is freed (nor, when the call may be inside the GPU drivers,
// anything of theirs).
template <class Release>
void exit_sequence(Release&& release_host,
                   std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + kExitWait) {
    detail::refuse_host_entries();
    [[maybe_unused]] auto released = release_host();
    detail::end_calls_and_wait(deadline);
}

// --- Retry for memory --------------------------------------------------------

// How often a step that must not be lost is tried when memory runs out.
inline constexpr int kMemoryAttempts = 2001;

// The state of one retry loop.  After a try that found no memory, `again()`
// says whether to try once more: the first time it gives the relief (when one
// was given) instead of waiting, later it waits a millisecond; once the tries
// are used up it returns false.
class MemoryRetry {
public:
    MemoryRetry() = default;
    explicit MemoryRetry(void (*first_relief)() noexcept) : relief_(first_relief) {}
    bool again() noexcept;

private:
    int tried_ = 1;
    void (*relief_)() noexcept = nullptr;
};

// Whether a thread can be started now (one is started and joined): for a
// driver that found none for its own threads, whose failure then reads as
// another (no adapter, work that never ends), to tell the caller why, and for
// the run time's building, before it makes anything (async.cpp).  (The
// probe's thread runs no code of ours: it does not start through
// start_thread, which would take resources it never uses.)
bool thread_can_start() noexcept;

// --- Threads -----------------------------------------------------------------

namespace detail {
// What glibc gives a thread lazily, taken at once (process_life.cpp).
void take_thread_resources() noexcept;
}  // namespace detail

// Starts a thread of the engine (a worker of the run time, a host thread, the
// device pool's reaper): every thread the engine makes starts here, and takes
// what glibc gives each thread lazily before it runs `body` (its heap arena,
// its block of the module's thread-local variables, the C++ library's
// exception state; process_life.cpp says why).  Throws std::system_error
// when no thread can start, as std::thread does.
template <class Body>
std::thread start_thread(Body&& body) {
    return std::thread([body = std::forward<Body>(body)]() mutable {
        detail::take_thread_resources();
        std::move(body)();
    });
}

// Runs `step` until it does not throw std::bad_alloc, retrying as MemoryRetry
// says; the last std::bad_alloc is thrown on once the tries are used up.
template <class Step>
decltype(auto) retry_for_memory(Step&& step) {
    for (MemoryRetry retry;;) {
        try {
            return step();
        } catch (const std::bad_alloc&) {
            if (!retry.again()) throw;
        }
    }
}

}  // namespace zelto::rt
