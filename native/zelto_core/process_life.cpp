#include "zelto_core/process_life.hpp"

#include <cxxabi.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <type_traits>

#include "zelto_core/async.hpp"
#include "zelto_core/gpu/context.hpp"
#include "zelto_core/gpu/device_pool.hpp"
#include "zelto_core/per_process.hpp"

namespace zelto::rt {

// No exit handler is registered for one: it outlives every call.
static_assert(std::is_trivially_destructible_v<PerProcess<int>>);

namespace {
std::atomic<std::uint64_t> g_generation{0};
std::atomic<detail::PerProcessLink*> g_links{nullptr};
std::atomic<int> g_host_inside{0};  // host threads counted by enter_host
std::atomic<bool> g_exit_begun{false};
std::atomic<bool> g_exit_outlived{false};

// --- The fork handler, its steps in their order ------------------------------

// In the forking thread, before fork().
void before_fork() noexcept {
    // 1. The device pool's and the device bound's locks, held across fork().
    gpu::hold_for_fork();
}

// In the parent, after fork().
void after_fork_in_parent() noexcept {
    // 1. The locks taken before fork(), let go.
    gpu::release_after_fork();
}

// The end of a process whose exit handlers must not run: a fork child whose
// parent had loaded the GPU drivers, and a process in which a call of ours
// still runs after the exit's wait while the GPU drivers are loaded.
//
// In the child, the drivers' exit handlers were registered in the parent and
// join the parent's driver threads
// (Mesa's software drivers, lavapipe and swrast, join the threads of every
// work queue they made); in the child those threads do not exist, and the
// join crashes (SIGSEGV) or waits for ever.  This cannot be mended from
// outside the driver, so the child's exit must not reach them.  glibc runs
// exit handlers newest first: this one, registered in the child, runs after
// the host's own end (the interpreter has run its atexit functions and flushed
// its streams before it calls exit()) and after whatever the child registered
// itself, and before every handler inherited from the parent.  It ends the
// process there with the status given to exit().  The child's own driver
// threads, if it drew, end with the process; its calls were ended by the exit
// sequence already.
//
// In a process whose call outlived the wait, the drivers' exit handlers
// (Mesa's, LLVM's) tear down what the call may be using on the GPU, and the C
// library runs them among every other library's, which no code of ours can
// tell apart.  The exit sequence registers this handler then, so that the
// process ends with its status before them.  (The module's own handlers,
// Asio's thread-specific keys and error categories, are skipped by
// themselves: exit_handlers.cpp.  A host thread still inside a store's
// function uses nothing of the drivers: with only such threads left, every
// other library's handlers run.)
#ifdef __GLIBC__
void end_before_earlier_exit_handlers(int status, void*) noexcept {
    std::fflush(nullptr);  // the C streams, which _exit() leaves unwritten
    ::_exit(status);
}
#endif

// In the child only, on its one thread, inside fork().
void after_fork_in_child() noexcept {
    // 1. A new generation: objects of the parent's (calls) are told apart.
    g_generation.fetch_add(1, std::memory_order_relaxed);
    // 2. Every per-process object is abandoned: the thread pool, the calls
    //    running on it, the device bound, the device pool, the GPU instance
    //    and adapter, the store bridge's read queues and host threads.  The
    //    child's first use makes its own.
    for (auto* l = g_links.load(std::memory_order_relaxed); l; l = l->next) l->abandon(l->owner);
    // 3. Whether the driver was at work at fork() (its locks stay held here).
    gpu::after_fork_in_child();
    // 4. None of the parent's host threads exists here.
    g_host_inside.store(0);
    // 5. The child's exit stops before the drivers' exit handlers inherited
    //    from the parent (a child of a child registers its own: the newest
    //    runs first).  Without room for the handler nothing else can be done.
#ifdef __GLIBC__
    if (gpu::drivers_loaded()) (void)::on_exit(&end_before_earlier_exit_handlers, nullptr);
#endif
}

std::once_flag g_fork_handler;
}  // namespace

std::uint64_t fork_generation() noexcept { return g_generation.load(std::memory_order_relaxed); }

void install_fork_handler() noexcept {
    std::call_once(g_fork_handler, [] { pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child); });
}

namespace detail {
PerProcessLink::PerProcessLink(void (*abandon_fn)(void*) noexcept, void* owner_) : abandon(abandon_fn), owner(owner_) {
    install_fork_handler();
    next = g_links.load(std::memory_order_relaxed);
    while (!g_links.compare_exchange_weak(next, this, std::memory_order_release, std::memory_order_relaxed)) {
    }
}
}  // namespace detail

// --- Host threads inside ------------------------------------------------------

bool enter_host() noexcept {
    g_host_inside.fetch_add(1);
    if (!g_exit_begun.load()) return true;
    g_host_inside.fetch_sub(1);
    return false;
}

void leave_host() noexcept { g_host_inside.fetch_sub(1); }

bool exit_begun() noexcept { return g_exit_begun.load(); }

bool exit_outlived() noexcept { return g_exit_outlived.load(); }

// --- Exit ---------------------------------------------------------------------

namespace detail {
void refuse_host_entries() noexcept { g_exit_begun.store(true); }

void end_calls_and_wait(std::chrono::steady_clock::time_point deadline) noexcept {
    // A cancelled call ends at its next suspension point or cancellation
    // check, or when the GPU work it submitted is done; a host thread inside
    // (one in a store's blocking get() or status()) when the host's call
    // returns.  Neither is waited for past the one deadline of the exit.
    bool ended = false;
    try {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        ended = shut_down(std::max(left, std::chrono::milliseconds(0)));
    } catch (...) {
        // (No memory left to list the calls: they are left as they are.)
    }
    gpu::keep_idle_devices();
    // Threads inside now (or about to be) finish their host work.
    while (g_host_inside.load() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Something of ours runs on: the module's own exit handlers leave what
    // it uses as it is, and a call that may be inside the GPU drivers ends
    // the process before theirs.
    if (!ended || g_host_inside.load() > 0) g_exit_outlived.store(true);
#ifdef __GLIBC__
    if (!ended && gpu::drivers_loaded()) (void)::on_exit(&end_before_earlier_exit_handlers, nullptr);
#endif
}
}  // namespace detail

// --- Retry for memory ----------------------------------------------------------

bool MemoryRetry::again() noexcept {
    if (tried_ == kMemoryAttempts) return false;
    if (tried_++ == 1 && relief_) {
        relief_();
        return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
}

namespace detail {
// A thread's heap arena (up to 64 MiB of address space) is taken at its first
// malloc, its block of this module's thread-local variables at their first
// use, and the C++ library's thread-local exception state (libstdc++'s
// __cxa_get_globals, a thread-local block of a library loaded with the
// module) at its first throw.  Taken then (a worker not yet scheduled on a
// busy machine takes them at its first work, a host thread that lived without
// throwing at its first store that raises), they come out of what the host
// left: under an address-space limit the host set after the first call each
// such worker took another 64 MiB of the room left, and glibc ends the
// process ("cannot allocate memory for thread-local data") when it finds no
// memory for such a block, as a thread's first throw did in a host that had
// taken all the room.
void take_thread_resources() noexcept {
    static thread_local std::atomic<bool> touched{false};
    touched.store(true, std::memory_order_relaxed);
    void* volatile block = std::malloc(1);  // volatile: a malloc whose block is only freed is elided
    std::free(block);
    void* volatile exception_state = abi::__cxa_get_globals();
    (void)exception_state;
}
}  // namespace detail

bool thread_can_start() noexcept {
    pthread_t thread;
    if (pthread_create(&thread, nullptr, [](void*) -> void* { return nullptr; }, nullptr) != 0) return false;
    pthread_join(thread, nullptr);
    return true;
}

}  // namespace zelto::rt
