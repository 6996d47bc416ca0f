// The address space the process may still map, for work that must not start
// without room.
//
// A host may limit the process's address space (RLIMIT_AS).  Near that limit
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
// every check passes.
#pragma once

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

// The address space this process may still map under its limit, less what
// the running claims hold; absent when the process has no limit.
std::optional<std::uint64_t> address_space_left() noexcept;

// Throws OutOfMemory, naming `what`, when less than `bytes` is left.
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
    Ledger* ledger_ = nullptr;
    std::uint64_t bytes_ = 0;
};

// Claims `bytes` plus the driver's room below (so that the work claimed for
// can still reach the driver); throws OutOfMemory, naming `what`, when that
// is not left.  Claims nothing without a limit.
AddressSpaceClaim claim_address_space(std::uint64_t bytes, std::string_view what);

// The room the GPU driver may take for one step: making a device (its queue
// thread and state, the code it compiles for its own shaders), building a
// pipeline, or executing submitted work (the code it compiles for the
// pipelines drawn with, its rasterizer's scenes).
inline constexpr std::uint64_t kDriverRoomBytes = std::uint64_t{256} << 20;

}  // namespace zelto::rt
