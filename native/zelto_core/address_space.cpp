#include "zelto_core/address_space.hpp"

#include "zelto_core/log.hpp"

#include <sys/resource.h>
#include <unistd.h>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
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
    // What the claims hold: in new mappings, and in room the heaps may give.
    std::uint64_t mapped = 0;
    std::uint64_t heap = 0;
    // Of those, what the driver's work under way holds (claim_driver_room),
    // and how many such claims have ended, told to those who wait for one.
    std::uint64_t driver_mapped = 0;
    std::uint64_t driver_heap = 0;
    std::uint64_t driver_ended = 0;
    std::condition_variable driver_claim_ended;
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

// The room under the process's limits: absent without a limit.  Under a limit
// whose use cannot be read (no file descriptor left for /proc/self/statm, no
// /proc), nothing is known to be left: the room is 0 and `unreadable` says why,
// since work that reaches the driver without room ends the process.
struct Room {
    // The least, over the limits set, of the limit less what it counts now:
    // room for new mappings.
    std::uint64_t mappable = 0;
    // What the C library's heaps hold free, once read (heap_free).
    std::optional<std::uint64_t> heap_free;
    std::string unreadable;
};

// The limits that bound what the process maps, each with its use as
// /proc/self/statm counts it (in pages): RLIMIT_AS bounds every mapping (the
// first field, the size), RLIMIT_DATA (systemd's LimitDATA=) the private
// writable ones (the kernel's data_vm; the sixth field, which counts the main
// thread's stack too, a little more than the limit holds).
struct MappingLimit {
    int resource;
    int statm_field;  // 0-based
};
constexpr MappingLimit kMappingLimits[] = {{RLIMIT_AS, 0}, {RLIMIT_DATA, 5}};

// What the C library's heaps hold free (freed chunks and the unused tops of
// its arenas): counted by both limits, yet room for the process's next
// allocations.  A heap cannot hand back what lies below a chunk still in use
// (malloc_trim frees the pages, not the mapping), so after a peak with
// anything allocated on top of it the freed memory stays mapped, and only
// counted as room does it let later work run.  mallinfo2 visits every free
// chunk of every arena under the arena's lock: read only when the mappable
// room alone is too little.
std::uint64_t heap_free() noexcept {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 33)
    return static_cast<std::uint64_t>(::mallinfo2().fordblks);
#else
    return 0;
#endif
}

// The room for new mappings under the limits set (the least of them); absent
// without a limit.  Reads /proc/self/statm, whose cost does not grow with the
// heap.
std::optional<Room> mappable_room() noexcept {
    std::optional<rlim_t> caps[std::size(kMappingLimits)];
    bool limited = false;
    for (std::size_t i = 0; i < std::size(kMappingLimits); ++i) {
        rlimit limit{};
        if (::getrlimit(kMappingLimits[i].resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) continue;
        caps[i] = limit.rlim_cur;
        limited = true;
    }
    if (!limited) return std::nullopt;
    Room room;
    std::FILE* f = std::fopen("/proc/self/statm", "re");
    if (!f) {
        const int err = errno;
        try {
            room.unreadable = std::string("/proc/self/statm cannot be opened (") + std::strerror(err) + ")";
        } catch (...) {
        }
        return room;
    }
    unsigned long long pages[6] = {};
    const int read = std::fscanf(f, "%llu %llu %llu %llu %llu %llu", &pages[0], &pages[1], &pages[2], &pages[3],
                                 &pages[4], &pages[5]);
    std::fclose(f);
    if (read != 6) {
        try {
            room.unreadable = "/proc/self/statm holds no sizes";
        } catch (...) {
        }
        return room;
    }
    const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    std::optional<std::uint64_t> least;
    for (std::size_t i = 0; i < std::size(kMappingLimits); ++i) {
        if (!caps[i]) continue;
        const std::uint64_t used = pages[kMappingLimits[i].statm_field] * page;
        const auto cap = static_cast<std::uint64_t>(*caps[i]);
        const std::uint64_t left = used >= cap ? 0 : cap - used;
        if (!least || left < *least) least = left;
    }
    room.mappable = *least;
    return room;
}

// Claims held, in new mappings and in room the heaps may give.
struct Held {
    std::uint64_t mapped = 0;
    std::uint64_t heap = 0;
};

// How much of the mappable room `need` would lack beside the claims `held`,
// 0 when it fits.  The heaps' free memory (0 until read) serves the parts the
// heaps may give first, held and new together; what it cannot serve, and the
// parts that must be new mappings, come out of the mappable room.
std::uint64_t shortfall(const Room& room, const Held& held, RoomNeed need) noexcept {
    const std::uint64_t heap_part = need.bytes - std::min(need.mapped, need.bytes);
    const std::uint64_t heap_wanted = held.heap + heap_part;
    const std::uint64_t free_in_heaps = room.heap_free.value_or(0);
    const std::uint64_t wanted =
        held.mapped + need.mapped + (heap_wanted > free_in_heaps ? heap_wanted - free_in_heaps : 0);
    return wanted > room.mappable ? wanted - room.mappable : 0;
}

// The room left beside the claims `held` for what the heaps may give (all
// of it) or, when `need` has a mapped part, for new mappings.
std::uint64_t left_for(const Room& room, const Held& held, RoomNeed need) noexcept {
    const std::uint64_t free_in_heaps = room.heap_free.value_or(0);
    const std::uint64_t heap_over = held.heap > free_in_heaps ? held.heap - free_in_heaps : 0;
    const std::uint64_t taken = held.mapped + heap_over;
    const std::uint64_t mappable = room.mappable > taken ? room.mappable - taken : 0;
    if (need.mapped > 0) return mappable;
    return mappable + (free_in_heaps > held.heap ? free_in_heaps - held.heap : 0);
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

[[noreturn]] void fail(RoomNeed need, const Room& room, std::uint64_t left, std::string_view what) {
    std::string message = "out of memory: " + std::string(what) + " needs about " + std::to_string(mib(need.bytes)) +
                          " MiB of address space";
    if (need.mapped > 0) message += " (" + std::to_string(mib(need.mapped)) + " MiB of it in new mappings)";
    message += ", and ";
    if (room.unreadable.empty())
        message += std::to_string(left >> 20) + " MiB are left under the process's limit" +
                   (need.mapped > 0 ? " for new mappings" : "");
    else
        message += "the room left under the process's limit is unknown: " + room.unreadable;
    throw OutOfMemory(std::move(message));
}

}  // namespace

#ifdef __GLIBC__
namespace {
// The host's own bound, when it set one.
bool host_bounds_arenas() noexcept {
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    return std::getenv("MALLOC_ARENA_MAX") || (tunables && std::strstr(tunables, "arena_max"));
}

// The least of the limits on the process's mappings (address space, data),
// absent when neither is set: glibc's arenas count under both (all of each
// under the first, what was ever written of each under the second).
std::optional<rlim_t> mapping_limit() noexcept {
    std::optional<rlim_t> least;
    for (const MappingLimit& m : kMappingLimits) {
        rlimit limit{};
        if (::getrlimit(m.resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) continue;
        if (!least || limit.rlim_cur < *least) least = limit.rlim_cur;
    }
    return least;
}

// One arena per GiB of the limit, two at least (the main heap and one the
// threads share), eight at most: what the arenas reserve stays within a
// sixteenth of the limit and eight workers seldom wait on one another's.
int arena_bound(rlim_t limit) noexcept {
    return static_cast<int>(std::clamp<std::uint64_t>(static_cast<std::uint64_t>(limit) >> 30, 2, 8));
}

// The heaps glibc has made so far (malloc_info's <heap nr=...> entries), or
// -1 when they cannot be counted.
int heaps_made() noexcept {
    char* text = nullptr;
    std::size_t size = 0;
    FILE* f = ::open_memstream(&text, &size);
    if (!f) return -1;
    const bool ok = ::malloc_info(0, f) == 0;
    std::fclose(f);
    int n = 0;
    for (const char* p = text; ok && p && (p = std::strstr(p, "<heap nr=")); ++p) ++n;
    std::free(text);
    return ok ? n : -1;
}
}  // namespace
#endif

void bound_heap_arenas() noexcept {
#ifdef __GLIBC__
    static std::atomic<bool> bounded{false};
    if (bounded.load(std::memory_order_relaxed)) return;
    const std::optional<rlim_t> limit = mapping_limit();
    if (!limit) return;
    bounded.store(true, std::memory_order_relaxed);
    if (host_bounds_arenas()) return;
    ::mallopt(M_ARENA_MAX, arena_bound(*limit));
#endif
}

void warn_of_heap_arenas_made() noexcept {
#ifdef __GLIBC__
    const std::optional<rlim_t> limit = mapping_limit();
    if (!limit || host_bounds_arenas()) return;
    const int bound = arena_bound(*limit);
    const int made = heaps_made();
    if (made <= bound) return;
    try {
        log::emit(log::Level::Warn, "zelto_core::memory",
                  "the C library had made " + std::to_string(made) +
                      " heap arenas before zelto_derad._internal was imported (each keeps 64 MiB of address space "
                      "for the life of the process), more than the " + std::to_string(bound) +
                      " it bounds them to under this process's memory limit of " +
                      std::to_string(static_cast<std::uint64_t>(*limit) >> 20) +
                      " MiB; set MALLOC_ARENA_MAX=" + std::to_string(bound) +
                      " in the environment of the process, or import zelto_derad._internal before the threads "
                      "that allocate");
    } catch (...) {
        // No memory for the record.
    }
#endif
}

void return_free_heap() noexcept {
#ifdef __GLIBC__
    ::malloc_trim(0);
#endif
}

std::optional<std::uint64_t> address_space_left() noexcept {
    auto room = mappable_room();
    if (!room) return std::nullopt;
    if (!room->unreadable.empty()) return 0;
    room->heap_free = heap_free();
    Held held;
    if (AddressSpaceClaim::Ledger* l = ledger()) {
        std::lock_guard<std::mutex> lk(l->mu);
        held = {l->mapped, l->heap};
    }
    return left_for(*room, held, RoomNeed{});
}

void set_address_space_reclaim(AddressSpaceReclaim r) noexcept { g_reclaim.store(r, std::memory_order_release); }

void require_address_space(RoomNeed need, std::string_view what) {
    (void)AddressSpaceClaim::claim_when_left(RoomNeed{}, need, what, false);
}

void require_address_space(std::uint64_t bytes, std::string_view what) {
    require_address_space(RoomNeed{bytes, 0}, what);
}

AddressSpaceClaim AddressSpaceClaim::claim_when_left(RoomNeed room, RoomNeed need, std::string_view what,
                                                     bool driver) {
    AddressSpaceClaim claim;
    AddressSpaceClaim::Ledger* l = nullptr;
    std::optional<std::chrono::steady_clock::time_point> wait_until;
    const std::uint64_t heap_part = room.bytes - std::min(room.mapped, room.bytes);
    // Twice at most (besides the looks after waits for the driver's work): the
    // second time after the reclaim gave back what it could.
    for (int turn = 0;;) {
        auto seen = mappable_room();
        if (!seen) return claim;
        if (!l && !(l = ledger())) throw OutOfMemory("out of memory: no room to account for " + std::string(what));
        std::unique_lock<std::mutex> lk(l->mu);
        Held held{l->mapped, l->heap};
        std::uint64_t lacking = seen->unreadable.empty() ? shortfall(*seen, held, need) : need.bytes;
        // The heaps' free memory only when the mappable room alone is too
        // little, and only when it can serve the claims (read outside the
        // ledger's lock: it takes every arena's).
        if (lacking > 0 && seen->unreadable.empty() && held.heap + (need.bytes - std::min(need.mapped, need.bytes)) > 0) {
            lk.unlock();
            seen->heap_free = heap_free();
            lk.lock();
            held = {l->mapped, l->heap};
            lacking = shortfall(*seen, held, need);
        }
        if (lacking == 0) {
            l->mapped += room.mapped;
            l->heap += heap_part;
            if (driver) {
                l->driver_mapped += room.mapped;
                l->driver_heap += heap_part;
            }
            claim.ledger_ = l;
            claim.room_ = room;
            claim.driver_ = driver;
            return claim;
        }
        // The driver's work under way (devices made at once) holds room it
        // takes or gives back once it is done, which is soon: when what it
        // holds would leave enough, this waits for it and looks again,
        // instead of failing its call beside room the claims overstate (a
        // device takes less than its claim, and what it took so far is
        // counted twice until it is made).  For a while at most: a claim
        // never waits for one that does not end.
        const Held without_driver{l->mapped - l->driver_mapped, l->heap - l->driver_heap};
        if (seen->unreadable.empty() && (l->driver_mapped > 0 || l->driver_heap > 0) &&
            shortfall(*seen, without_driver, need) == 0) {
            const auto now = std::chrono::steady_clock::now();
            if (!wait_until) wait_until = now + kDriverClaimWait;
            const std::uint64_t ended = l->driver_ended;
            if (l->driver_claim_ended.wait_until(lk, *wait_until, [&] { return l->driver_ended != ended; })) continue;
        }
        if (turn > 0 || !g_reclaim.load(std::memory_order_acquire)) fail(need, *seen, left_for(*seen, held, need), what);
        lk.unlock();
        reclaim();  // outside the ledger's lock
        ++turn;
    }
}

AddressSpaceClaim claim_address_space(std::uint64_t bytes, std::string_view what) {
    return AddressSpaceClaim::claim_when_left(RoomNeed{bytes, 0},
                                              RoomNeed{bytes + kDriverWorkRoom.bytes, kDriverWorkRoom.mapped}, what,
                                              false);
}

AddressSpaceClaim claim_driver_room(RoomNeed need, std::string_view what) {
    return AddressSpaceClaim::claim_when_left(need, need, what, true);
}

AddressSpaceClaim::AddressSpaceClaim(AddressSpaceClaim&& o) noexcept
    : ledger_(std::exchange(o.ledger_, nullptr)), room_(std::exchange(o.room_, RoomNeed{})), driver_(o.driver_) {}

AddressSpaceClaim& AddressSpaceClaim::operator=(AddressSpaceClaim&& o) noexcept {
    if (this != &o) {
        AddressSpaceClaim gone(std::move(*this));
        ledger_ = std::exchange(o.ledger_, nullptr);
        room_ = std::exchange(o.room_, RoomNeed{});
        driver_ = o.driver_;
    }
    return *this;
}

AddressSpaceClaim::~AddressSpaceClaim() {
    if (!ledger_) return;
    const std::uint64_t heap_part = room_.bytes - std::min(room_.mapped, room_.bytes);
    const auto less = [](std::uint64_t& from, std::uint64_t by) { from -= std::min(from, by); };
    {
        std::lock_guard<std::mutex> lk(ledger_->mu);
        less(ledger_->mapped, room_.mapped);
        less(ledger_->heap, heap_part);
        if (!driver_) return;
        less(ledger_->driver_mapped, room_.mapped);
        less(ledger_->driver_heap, heap_part);
        ++ledger_->driver_ended;
    }
    ledger_->driver_claim_ended.notify_all();
}

}  // namespace zelto::rt
