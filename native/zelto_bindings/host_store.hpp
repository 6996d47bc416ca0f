// The system's side of the host store module protocol: readiness queries and
// reads of `zelto_derad.zarr`, whose coroutines run on the call's event loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "zelto_core/common.hpp"
#include "zelto_bindings/async_bridge.hpp"

namespace zelto::python {

// The readiness answers; the store module names them PENDING, READY and
// UNAVAILABLE (a test holds both sides to the same values).
enum class ZarrPeekResult : std::uint8_t { Pending = 0, Ready = 1, Unavailable = 2 };

// What the engine finds in the store module by name (a test checks each
// against the module itself).
namespace host_names {
inline constexpr const char* kModule = "zelto_derad.zarr";
inline constexpr const char* kGet = "zarr_get";
inline constexpr const char* kGetStatus = "zarr_get_status";
inline constexpr const char* kGetRangeFromOffset = "zarr_get_range_from_offset";
inline constexpr const char* kGetRangeFromOffsetStatus = "zarr_get_range_from_offset_status";
inline constexpr const char* kGetRangeFromEnd = "zarr_get_range_from_end";
inline constexpr const char* kGetRangeFromEndStatus = "zarr_get_range_from_end_status";
inline constexpr const char* kFunctions[] = {kGet, kGetStatus, kGetRangeFromOffset, kGetRangeFromOffsetStatus,
                                             kGetRangeFromEnd, kGetRangeFromEndStatus};
// The time.monotonic() instant at which the exit's waiting ends, set by the
// module's own exit hook (None before).
inline constexpr const char* kExitDeadline = "_exit_deadline";
}  // namespace host_names

// Readiness queries.  The host's status() is a plain Python call that may
// block: it runs on a thread of the store bridge's own, never on a worker of
// the run time, and the caller waits for it as for a read.  A caller whose
// wait is cancelled (its time limit passed) goes on at once; the late answer
// is dropped.  Failures throw zelto::Error.
Task<ZarrPeekResult> zarr_get_status(std::string store, std::string key);
Task<ZarrPeekResult> zarr_get_range_from_offset_status(std::string store, std::string key, std::uint64_t offset,
                                                       std::uint64_t length);
Task<ZarrPeekResult> zarr_get_range_from_end_status(std::string store, std::string key, std::uint64_t suffix_length);

// Reads: the host's awaitable runs on the call's event loop in the call's
// context; the worker waits without the interpreter.  Absent when the host
// answered None (the key does not exist).  Failures throw zelto::Error.
// Offsets and lengths reach the host as Python ints of any size a file can
// have.
Task<std::optional<SharedBytes>> zarr_get(bindings::TaskLocalsPtr locals, std::string store, std::string key);
Task<std::optional<SharedBytes>> zarr_get_range_from_offset(bindings::TaskLocalsPtr locals, std::string store,
                                                            std::string key, std::uint64_t offset,
                                                            std::uint64_t length);
Task<std::optional<SharedBytes>> zarr_get_range_from_end(bindings::TaskLocalsPtr locals, std::string store,
                                                         std::string key, std::uint64_t suffix_length);

// When the exit's waiting ends: the deadline the store module's exit hook set
// (it runs first), else rt::kExitWait from now.  Interpreter attached.
std::chrono::steady_clock::time_point exit_deadline();

}  // namespace zelto::python
