#include "zelto_core/address_space.hpp"

#include <sys/resource.h>
#include <unistd.h>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "zelto_core/per_process.hpp"

namespace zelto::rt {

OutOfMemory::OutOfMemory(std::string message) : message_(std::make_shared<const std::string>(std::move(message))) {}

const char* OutOfMemory::what() const noexcept { return message_->c_str(); }

// The claims of this process's running calls (a fork child starts with none:
// its parent's calls do not run there).
struct AddressSpaceClaim::Ledger {
    std::mutex mu;
    std::uint64_t claimed = 0;
};

namespace {

PerProcess<AddressSpaceClaim::Ledger> g_ledger;

AddressSpaceClaim::Ledger* ledger() noexcept {
    try {
        return &g_ledger.get([] { return new AddressSpaceClaim::Ledger(); });
    } catch (...) {
        return nullptr;
    }
}

// What the process may still map: its limit less what it maps now (the
// first field of /proc/self/statm, in pages).
std::optional<std::uint64_t> unclaimed_left() noexcept {
    rlimit limit{};
    if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
    std::FILE* f = std::fopen("/proc/self/statm", "re");
    if (!f) return std::nullopt;
    unsigned long long pages = 0;
    const int read = std::fscanf(f, "%llu", &pages);
    std::fclose(f);
    if (read != 1) return std::nullopt;
    const std::uint64_t mapped = pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    const std::uint64_t cap = static_cast<std::uint64_t>(limit.rlim_cur);
    return mapped >= cap ? 0 : cap - mapped;
}

std::atomic<AddressSpaceReclaim> g_reclaim{nullptr};

// Runs the reclaim when one is set; true when it ran (the room left may have
// grown).
bool reclaim() noexcept {
    AddressSpaceReclaim r = g_reclaim.load(std::memory_order_acquire);
    if (!r) return false;
    r();
    return true;
}

std::uint64_t mib(std::uint64_t bytes) { return (bytes + (std::uint64_t{1} << 20) - 1) >> 20; }

[[noreturn]] void fail(std::uint64_t bytes, std::uint64_t left, std::string_view what) {
    throw OutOfMemory("out of memory: " + std::string(what) + " needs about " + std::to_string(mib(bytes)) +
                      " MiB of address space, and " + std::to_string(left >> 20) +
                      " MiB are left under the process's limit");
}

}  // namespace

void bound_heap_arenas() noexcept {
#ifdef __GLIBC__
    static std::atomic<bool> bounded{false};
    if (bounded.load(std::memory_order_relaxed)) return;
    rlimit limit{};
    if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return;
    bounded.store(true, std::memory_order_relaxed);
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    if (std::getenv("MALLOC_ARENA_MAX") || (tunables && std::strstr(tunables, "arena_max"))) return;
    // One arena per GiB of the limit, two at least (the main heap and one the
    // threads share), eight at most: what the arenas reserve stays within a
    // sixteenth of the limit and eight workers seldom wait on one another's.
    const std::uint64_t per_gib = static_cast<std::uint64_t>(limit.rlim_cur) >> 30;
    ::mallopt(M_ARENA_MAX, static_cast<int>(std::clamp<std::uint64_t>(per_gib, 2, 8)));
#endif
}

void return_free_heap() noexcept {
#ifdef __GLIBC__
    ::malloc_trim(0);
#endif
}

std::optional<std::uint64_t> address_space_left() noexcept {
    auto left = unclaimed_left();
    if (!left) return left;
    if (AddressSpaceClaim::Ledger* l = ledger()) {
        std::lock_guard<std::mutex> lk(l->mu);
        *left = *left > l->claimed ? *left - l->claimed : 0;
    }
    return left;
}

void set_address_space_reclaim(AddressSpaceReclaim r) noexcept { g_reclaim.store(r, std::memory_order_release); }

void require_address_space(std::uint64_t bytes, std::string_view what) {
    auto left = address_space_left();
    if (left && *left < bytes && reclaim()) left = address_space_left();
    if (left && *left < bytes) fail(bytes, *left, what);
}

AddressSpaceClaim claim_address_space(std::uint64_t bytes, std::string_view what) {
    AddressSpaceClaim claim;
    AddressSpaceClaim::Ledger* l = nullptr;
    const std::uint64_t need = bytes + kDriverWorkRoomBytes;
    // Twice at most: the second time after the reclaim gave back what it could.
    for (int turn = 0;; ++turn) {
        const auto unclaimed = unclaimed_left();
        if (!unclaimed) return claim;
        if (!l && !(l = ledger())) throw OutOfMemory("out of memory: no room to account for " + std::string(what));
        {
            std::lock_guard<std::mutex> lk(l->mu);
            const std::uint64_t left = *unclaimed > l->claimed ? *unclaimed - l->claimed : 0;
            if (left >= need) {
                l->claimed += bytes;
                claim.ledger_ = l;
                claim.bytes_ = bytes;
                return claim;
            }
            if (turn > 0 || !g_reclaim.load(std::memory_order_acquire)) fail(need, left, what);
        }
        reclaim();  // outside the ledger's lock
    }
}

AddressSpaceClaim::AddressSpaceClaim(AddressSpaceClaim&& o) noexcept
    : ledger_(std::exchange(o.ledger_, nullptr)), bytes_(std::exchange(o.bytes_, 0)) {}

AddressSpaceClaim& AddressSpaceClaim::operator=(AddressSpaceClaim&& o) noexcept {
    if (this != &o) {
        AddressSpaceClaim gone(std::move(*this));
        ledger_ = std::exchange(o.ledger_, nullptr);
        bytes_ = std::exchange(o.bytes_, 0);
    }
    return *this;
}

AddressSpaceClaim::~AddressSpaceClaim() {
    if (!ledger_) return;
    std::lock_guard<std::mutex> lk(ledger_->mu);
    ledger_->claimed -= bytes_ < ledger_->claimed ? bytes_ : ledger_->claimed;
}

}  // namespace zelto::rt
