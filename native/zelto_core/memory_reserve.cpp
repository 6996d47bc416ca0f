#include "zelto_core/memory_reserve.hpp"

#include <sys/mman.h>

#include <atomic>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>

#include "zelto_core/per_process.hpp"

namespace zelto::rt {

namespace {
// A block, never written: it takes address space, not pages.
struct Block {
    void* at = nullptr;
    std::size_t bytes = 0;
};

// Where a reserve's block comes from.  The engine's allocations are served by
// the C library's heaps, which reuse what was freed to them; Python maps its
// own arenas, for which only address space given back to the system helps.
enum class Source { Heap, Mapped };

// The largest block that fits, from `bytes` down to a 64th of it: a process
// left near its limit by a call that ran out takes a smaller reserve rather
// than none, so that its next calls run (and fail cleanly if they must).
Block take_block(std::size_t bytes, Source source) noexcept {
    for (std::size_t b = bytes; b >= bytes / 64; b /= 4) {
        if (source == Source::Heap) {
            if (void* p = std::malloc(b)) return Block{p, b};
        } else {
            void* p = ::mmap(nullptr, b, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
            if (p != MAP_FAILED) return Block{p, b};
        }
    }
    return Block{};
}

void give_back(const Block& block, Source source) noexcept {
    if (source == Source::Heap)
        std::free(block.at);
    else
        ::munmap(block.at, block.bytes);
}

// One reserve.  Its lock is held for a map or an unmap only, and only tried:
// a thread that finds it taken does without (the new-handler takes it too).
// A fork child starts with it unlocked: a child whose parent's thread held it
// at fork() could otherwise never take the reserve, which its run time needs
// to start.
//
// Whether the reserve is spent ("memory is low") and how often it was
// released change under the same lock as the block itself, so that they
// always agree with it.  (Set after the lock was let go, a release on one
// thread and a take on another could end with the reserve held and the flag
// saying it is spent: every later call then failed for want of memory, and no
// take reset the flag, since the reserve was held.)
class Reserve {
public:
    Reserve(std::size_t bytes, Source source, const char* name) : bytes_(bytes), source_(source), mu_(name) {}

    // True when this took it (it was not held and memory allowed).  A reserve
    // found held is not spent either.
    bool take() noexcept {
        std::unique_lock<ProcessMutex> lk(mu_, std::try_to_lock);
        if (!lk) return false;
        if (block_.at) {
            low_.store(false);
            return false;
        }
        block_ = take_block(bytes_, source_);
        if (!block_.at) return false;
        held_.store(true);
        low_.store(false);
        return true;
    }

    // When it was held: gives it back, marks it spent and returns the number
    // of releases so far (this one included).  Zero when it was not held.
    std::uint64_t release() noexcept {
        std::unique_lock<ProcessMutex> lk(mu_, std::try_to_lock);
        if (!lk || !block_.at) return 0;
        give_back(block_, source_);
        block_ = Block{};
        held_.store(false);
        low_.store(true);
        return releases_.fetch_add(1) + 1;
    }

    // Gives the block back without marking the reserve spent.
    void drop() noexcept {
        std::unique_lock<ProcessMutex> lk(mu_, std::try_to_lock);
        if (!lk || !block_.at) return;
        give_back(block_, source_);
        block_ = Block{};
        held_.store(false);
    }

    bool low() const noexcept { return low_.load(std::memory_order_relaxed); }
    bool held() const noexcept { return held_.load(); }
    std::uint64_t releases() const noexcept { return releases_.load(); }

private:
    const std::size_t bytes_;
    const Source source_;
    ProcessMutex mu_;
    Block block_;
    std::atomic<bool> low_{false};
    std::atomic<bool> held_{false};
    std::atomic<std::uint64_t> releases_{0};
};

Reserve g_reserve(kMemoryReserveBytes, Source::Heap, "memory reserve");
Reserve g_handover(kHandoverReserveBytes, Source::Mapped, "handover reserve");
std::new_handler g_previous = nullptr;
thread_local std::uint64_t t_releases_seen = 0;

// The blocks kept for Asio: one mapping, taken once and never given back (a
// fork child keeps it, with the blocks its parent's operations hold), and a
// bit per block, taken and given back without a lock (the fork child of a
// thread that held one would wait for ever).
class AsioBlocks {
public:
    // Maps the blocks unless they are mapped.  Never throws; without room for
    // them Asio's steps go without until a later call maps them.
    void map() noexcept {
        if (base_.load(std::memory_order_acquire)) return;
        std::lock_guard<ProcessMutex> lk(map_mu_);
        if (base_.load(std::memory_order_relaxed)) return;
        void* p = ::mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p != MAP_FAILED) base_.store(static_cast<char*>(p), std::memory_order_release);
    }

    void* take(std::size_t size) noexcept {
        char* base = base_.load(std::memory_order_acquire);
        if (!base || size > kAsioBlockBytes) return nullptr;
        for (std::size_t w = 0; w < kWords; ++w) {
            std::uint64_t bits = used_[w].load(std::memory_order_relaxed);
            while (bits != ~std::uint64_t{0}) {
                const int bit = std::countr_one(bits);
                if (used_[w].compare_exchange_weak(bits, bits | (std::uint64_t{1} << bit), std::memory_order_acquire,
                                                   std::memory_order_relaxed))
                    return base + (w * 64 + static_cast<std::size_t>(bit)) * kAsioBlockBytes;
            }
        }
        return nullptr;
    }

    // True when p is one of the blocks (given back now).
    bool give_back(void* p) noexcept {
        char* base = base_.load(std::memory_order_acquire);
        auto* at = static_cast<char*>(p);
        if (!base || at < base || at >= base + kBytes) return false;
        const std::size_t i = static_cast<std::size_t>(at - base) / kAsioBlockBytes;
        used_[i / 64].fetch_and(~(std::uint64_t{1} << (i % 64)), std::memory_order_release);
        return true;
    }

private:
    static constexpr std::size_t kBytes = kAsioBlockBytes * kAsioBlocks;
    static constexpr std::size_t kWords = kAsioBlocks / 64;
    static_assert(kAsioBlocks % 64 == 0);
    std::atomic<char*> base_{nullptr};
    ProcessMutex map_mu_{"Asio blocks"};  // a fork child starts with it unlocked
    std::atomic<std::uint64_t> used_[kWords] = {};
};

AsioBlocks g_asio_blocks;

// Called by operator new each time it finds no memory, until it succeeds or
// this throws.
void on_no_memory() {
    if (const std::uint64_t n = g_reserve.release()) {
        // The allocation that found memory exhausted gets the reserve's (it
        // may be one that cannot fail); the calls fail at their next check.
        t_releases_seen = n;
        return;
    }
    // Another thread released the reserve since this one last looked: the
    // allocation may fit now.
    const std::uint64_t releases = g_reserve.releases();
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
    g_asio_blocks.map();
    g_handover.take();
    g_reserve.take();
}

void* asio_allocate(std::size_t alignment, std::size_t size) noexcept {
    // Asio asks for its default alignment, which operator new gives.
    if (alignment > __STDCPP_DEFAULT_NEW_ALIGNMENT__) return nullptr;
    try {
        return ::operator new(size);
    } catch (...) {
    }
    return g_asio_blocks.take(size);
}

void asio_free(void* p) noexcept {
    if (!p || g_asio_blocks.give_back(p)) return;
    ::operator delete(p);
}

bool memory_reserve_held() noexcept { return g_reserve.held(); }

void throw_if_memory_low() {
    if (g_reserve.low()) throw std::bad_alloc();
}

bool release_handover_reserve() noexcept { return g_handover.release() != 0; }

void drop_memory_reserve() noexcept { g_reserve.drop(); }

}  // namespace zelto::rt
