#include "zelto_core/per_process.hpp"

#include <pthread.h>

#include <type_traits>

namespace zelto::rt {

// No exit handler is registered for one: it outlives every call.
static_assert(std::is_trivially_destructible_v<PerProcess<int>>);

namespace {
std::atomic<std::uint64_t> g_generation{0};
std::atomic<detail::PerProcessLink*> g_links{nullptr};

// Runs in the child only, on its one thread, inside fork().
void in_fork_child() noexcept {
    g_generation.fetch_add(1, std::memory_order_relaxed);
    for (auto* l = g_links.load(std::memory_order_relaxed); l; l = l->next) l->abandon(l->owner);
}

std::once_flag g_registered;
}  // namespace

std::uint64_t fork_generation() noexcept { return g_generation.load(std::memory_order_relaxed); }

namespace detail {
PerProcessLink::PerProcessLink(void (*abandon_fn)(void*) noexcept, void* owner_) : abandon(abandon_fn), owner(owner_) {
    std::call_once(g_registered, [] { pthread_atfork(nullptr, nullptr, &in_fork_child); });
    next = g_links.load(std::memory_order_relaxed);
    while (!g_links.compare_exchange_weak(next, this, std::memory_order_release, std::memory_order_relaxed)) {
    }
}
}  // namespace detail

}  // namespace zelto::rt
