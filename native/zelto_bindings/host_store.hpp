// The system's side of the host store module protocol: readiness queries and
// reads of `zelto_derad.zarr`, whose coroutines run on the call's event loop.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "zelto_core/common.hpp"
#include "zelto_bindings/async_bridge.hpp"

namespace zelto::python {

enum class ZarrPeekResult : std::uint8_t { Pending = 0, Ready = 1, Unavailable = 2 };

// Readiness queries: plain Python calls made from the worker (they hold the
// interpreter only for the call).  Failures throw zelto::Error.
ZarrPeekResult zarr_get_status(const std::string& store, const std::string& key);
ZarrPeekResult zarr_get_range_from_offset_status(const std::string& store, const std::string& key,
                                                 std::uint32_t offset, std::uint32_t length);
ZarrPeekResult zarr_get_range_from_end_status(const std::string& store, const std::string& key,
                                              std::uint32_t suffix_length);

// Reads: the host's awaitable runs on the call's event loop in the call's
// context; the worker waits without the interpreter.  Absent when the host
// answered None (the key does not exist).  Failures throw zelto::Error.
Task<std::optional<SharedBytes>> zarr_get(bindings::TaskLocalsPtr locals, std::string store, std::string key);
Task<std::optional<SharedBytes>> zarr_get_range_from_offset(bindings::TaskLocalsPtr locals, std::string store,
                                                            std::string key, std::uint32_t offset,
                                                            std::uint32_t length);
Task<std::optional<SharedBytes>> zarr_get_range_from_end(bindings::TaskLocalsPtr locals, std::string store,
                                                         std::string key, std::uint32_t suffix_length);

}  // namespace zelto::python
