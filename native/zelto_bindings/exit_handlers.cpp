// The exit handlers of the module's own shared object: the destructors of
// static objects (Asio's thread-specific keys and error categories among
// them) that every object of the module registers with `__cxa_atexit`.  The
// module is linked with `--wrap=__cxa_atexit`, so each registration comes
// here and is handed on to the C library as a handler that first asks whether
// something of the module still runs after the exit's wait
// (rt::exit_outlived): then the object is left as it is, since a call or host
// thread still running may read it.  The handlers of every other library run
// as they would without the module.
#include <atomic>
#include <cstddef>

#include "zelto_core/process_life.hpp"

extern "C" int __real___cxa_atexit(void (*fn)(void*), void* arg, void* dso);

namespace {

struct Handler {
    void (*fn)(void*);
    void* arg;
};

// Filled while the module loads and its objects are first used (a few dozen
// at most); constant-initialised and never destroyed, so it needs no handler
// itself and takes no memory when one is registered.
constexpr std::size_t kHandlers = 256;
Handler g_handlers[kHandlers];
std::atomic<std::size_t> g_used{0};  // threads may first use two objects at once

void run_handler(void* slot) {
    if (zelto::rt::exit_outlived()) return;
    const Handler& h = *static_cast<const Handler*>(slot);
    h.fn(h.arg);
}

}  // namespace

extern "C" int __wrap___cxa_atexit(void (*fn)(void*), void* arg, void* dso) {
    // Beyond the table (never so far) the handler runs whatever happens.
    const std::size_t i = g_used.fetch_add(1, std::memory_order_relaxed);
    if (i >= kHandlers) return __real___cxa_atexit(fn, arg, dso);
    Handler* slot = &g_handlers[i];
    *slot = Handler{fn, arg};
    return __real___cxa_atexit(&run_handler, slot, dso);
}
