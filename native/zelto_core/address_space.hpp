// The address space the process may still map, for work that must not start
// without room.
//
// A host may limit the process's address space (RLIMIT_AS) or its private
// writable mappings (RLIMIT_DATA, systemd's LimitDATA=); the room left is the
// least that either leaves.  Near such a limit
// an allocation of ours fails with std::bad_alloc and fails its call, but the
// GPU driver's shader compiler ends the process when it finds no room for
// the code it writes ("LLVM ERROR: Unable to allocate section memory!"), and
// nothing of ours runs in between.  So work that reaches the driver (making a
// device, building a pipeline, executing submitted work) first checks that
// the room it may take is left, and fails its call with MemoryError when it
// is not.  Large parts of a call (its raster output, the tiles of a
// multiscale view) claim the room they will take before they take it: the
// claims of the calls running at once count as taken, so that calls started
// together cannot each find room that only one of them has.  Without a limit
// every check passes; under a limit whose use cannot be read (no file
// descriptor left) every check fails, saying so.
//
// Room is counted by what can give it.  What the C library's heaps hold free
// (a peak freed below a block still in use stays mapped, counted by both
// limits) serves what the heap allocates: a call's output, its tiles, the
// driver's working memory.  It never serves the driver's own mappings (the
// code its compiler writes, its threads' stacks), which only the limit less
// what is mapped can give.  Reading the heaps' free memory walks every free
// chunk under each arena's lock, a cost that grows with the heap's
// fragmentation and stalls every other thread's malloc: a check reads it only
// when the limit less what is mapped leaves too little room.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>

namespace zelto::rt {

// The failure of work that found no room: a std::bad_alloc (so the call
// fails with MemoryError) that says what needed how much.
class OutOfMemory : public std::bad_alloc {
public:
    explicit OutOfMemory(std::string message);
    const char* what() const noexcept override;

private:
    std::shared_ptr<const std::string> message_;
};

// Under an address-space limit, bounds the C library's heap arenas to what
// the limit can carry.  glibc gives each thread that allocates while others
// do an arena of its own, up to eight per processor, and every arena holds
// 64 MiB of address space for as long as the process lives, used or not:
// the workers and the GPU driver's threads (its rasterizer's, per device)
// took some 40 of them on one call, 2.6 GiB, and left nothing under a 3 GiB
// limit for the calls that followed.  Called at the start of every call;
// changes nothing without a limit, when the host chose its own bound
// (MALLOC_ARENA_MAX, glibc.malloc.arena_max) or once the C library has fixed
// its bound (it reads it when its ninth arena is made).  Called at import as
// well, before the host's later threads make arenas.
void bound_heap_arenas() noexcept;

// Under an address-space limit, a WARNING naming MALLOC_ARENA_MAX when the C
// library made more heap arenas before the module was loaded than the bound
// allows (the bound cannot take back what was made).  Called at import.
void warn_of_heap_arenas_made() noexcept;

// Hands the free pages of the C library's heaps back to the system
// (malloc_trim): glibc keeps what was freed to its heaps, resident and mapped,
// for later allocations of the same heap.
void return_free_heap() noexcept;

// The address space this process may still map under its limit, less what
// the running claims hold; absent when the process has no limit, 0 when its
// use cannot be read.
std::optional<std::uint64_t> address_space_left() noexcept;

// The room a step takes: `bytes` in all, of which `mapped` only new mappings
// can give (the driver's code and threads); the heaps' free memory may give
// the rest.
struct RoomNeed {
    std::uint64_t bytes = 0;
    std::uint64_t mapped = 0;
};

// Throws OutOfMemory, naming `what`, when less than `need` is left (`bytes`
// alone: room the heaps may give all of).  Every check and claim first waits
// for the driver's work under way (claim_driver_room) when what that work
// claimed would leave enough, for a while at most (kDriverClaimWait).
void require_address_space(RoomNeed need, std::string_view what);
void require_address_space(std::uint64_t bytes, std::string_view what);

// Room a part of a call claims until it goes.
class AddressSpaceClaim {
public:
    AddressSpaceClaim() = default;
    AddressSpaceClaim(AddressSpaceClaim&& o) noexcept;
    AddressSpaceClaim& operator=(AddressSpaceClaim&& o) noexcept;
    AddressSpaceClaim(const AddressSpaceClaim&) = delete;
    AddressSpaceClaim& operator=(const AddressSpaceClaim&) = delete;
    ~AddressSpaceClaim();

    // The claims of the process (address_space.cpp).
    struct Ledger;

private:
    friend AddressSpaceClaim claim_address_space(std::uint64_t bytes, std::string_view what);
    friend AddressSpaceClaim claim_driver_room(RoomNeed need, std::string_view what);
    friend void require_address_space(RoomNeed need, std::string_view what);
    // Claims `room` when `need` is left beside the claims; throws otherwise.
    // `driver`: a claim of the driver's own room (claim_driver_room).
    static AddressSpaceClaim claim_when_left(RoomNeed room, RoomNeed need, std::string_view what, bool driver);
    Ledger* ledger_ = nullptr;
    RoomNeed room_;
    bool driver_ = false;
};

// Claims `bytes` (room the heaps may give) plus the driver's working room
// below (so that the work claimed for can still reach the driver); throws
// OutOfMemory, naming `what`, when that is not left.  Claims nothing without
// a limit.
AddressSpaceClaim claim_address_space(std::uint64_t bytes, std::string_view what);

// Claims the driver's own room (kDeviceRoom for making a device,
// kDriverWorkRoom for building a pipeline) until the work that reaches the
// driver is done; throws OutOfMemory, naming `what`, when that is not left.
// Checked only, the same free room was seen by every thread that made a
// device at once, and lavapipe ended the process inside vkCreateDevice when
// together they took more.  The claim may end on any thread.  Whoever holds
// one makes no other claim before it ends: a check that finds too little
// room waits for the driver's claims under way, and would wait for its own
// (until kDriverClaimWait).  Claims nothing without a limit.
AddressSpaceClaim claim_driver_room(RoomNeed need, std::string_view what);

// The room the GPU driver may take for one step.  Making a device: its
// rasterizer's threads (one stack each per processor), its state and the code
// it compiles for its own shaders; the first device also loads the driver and
// makes the instance (some 600 MiB of address space on lavapipe, of which the
// driver's libraries are mapped at the check already).  Of that, new
// mappings: the stacks (8 MiB each by default: a device made anew after
// one was destroyed took some 64 MiB more of data on 8 processors), the
// code and the heaps the driver's threads may make.
inline constexpr RoomNeed kDeviceRoom{std::uint64_t{256} << 20, std::uint64_t{128} << 20};
// Building a pipeline or executing submitted work: the code the driver
// compiles for the pipelines, and one more heap of the C library's (64 MiB of
// address space) for its working memory.  What the work draws into (targets,
// read-back, textures) is claimed by the call on top of this, sized by the
// call, so that a small raster is not asked for the room of a large one.
// Of that, new mappings: the compiled code's sections.
inline constexpr RoomNeed kDriverWorkRoom{std::uint64_t{64} << 20, std::uint64_t{16} << 20};

// How long a check that finds too little room waits, at most, for the
// driver's claims under way to end (a device is made in well under a second).
inline constexpr std::chrono::seconds kDriverClaimWait{30};

// What gives address space back when a check finds too little: idle GPU
// devices destroyed, free heap returned to the system.  The GPU device pool
// sets it when it is made; checks run it once before they refuse, then look
// again.  It must not check or claim room itself.
using AddressSpaceReclaim = void (*)() noexcept;
void set_address_space_reclaim(AddressSpaceReclaim reclaim) noexcept;

}  // namespace zelto::rt
