#include "zelto_core/memory_reserve.hpp"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace zelto::rt {

namespace {
std::atomic<void*> g_reserve{nullptr};
std::atomic<std::uint64_t> g_releases{0};
std::atomic<bool> g_low{false};
std::new_handler g_previous = nullptr;
thread_local std::uint64_t t_releases_seen = 0;

// Called by operator new each time it finds no memory, until it succeeds or
// this throws.
void on_no_memory() {
    if (void* reserve = g_reserve.exchange(nullptr)) {
        // The allocation that found memory exhausted gets the reserve's (it
        // may be one that cannot fail); the calls fail at their next check.
        g_low.store(true);
        std::free(reserve);
        t_releases_seen = g_releases.fetch_add(1) + 1;
        return;
    }
    // Another thread released the reserve since this one last looked: the
    // allocation may fit now.
    const std::uint64_t releases = g_releases.load();
    if (t_releases_seen != releases) {
        t_releases_seen = releases;
        return;
    }
    if (g_previous) {
        g_previous();
        return;
    }
    throw std::bad_alloc();
}
}  // namespace

void arm_memory_reserve() noexcept {
    static const bool installed = [] {
        g_previous = std::set_new_handler(on_no_memory);
        if (g_previous == on_no_memory) g_previous = nullptr;
        return true;
    }();
    (void)installed;
    if (g_reserve.load(std::memory_order_relaxed)) return;
    // Never written: it takes address space, not pages.  A process left near
    // its limit by a call that ran out takes a smaller one rather than none,
    // so that its next calls run (and fail cleanly if they must).
    void* reserve = nullptr;
    for (std::size_t bytes = kMemoryReserveBytes; !reserve && bytes >= kMemoryReserveBytes / 64; bytes /= 4)
        reserve = std::malloc(bytes);
    if (!reserve) return;
    void* none = nullptr;
    if (!g_reserve.compare_exchange_strong(none, reserve)) {
        std::free(reserve);
        return;
    }
    g_low.store(false);
}

void throw_if_memory_low() {
    if (g_low.load(std::memory_order_relaxed)) throw std::bad_alloc();
}

}  // namespace zelto::rt
