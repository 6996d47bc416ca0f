// The system's side of the host store module protocol: readiness queries and
// reads of `zelto_derad.zarr`, whose coroutines run on the call's event loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "zelto_core/common.hpp"
#include "zelto_bindings/async_bridge.hpp"
#include "zelto_bindings/host_pool.hpp"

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
// The context variable through which a call hands the module the store it
// took for a name (HostStoreRecord).
inline constexpr const char* kPinnedStore = "_pinned_store";
// Tells the engine every store registered so far (`_store_registered` each).
inline constexpr const char* kTellRegistered = "_tell_engine";
// Which of a store's functions return at once (a bit each: get, get_range,
// get_suffix, status), running none of the store's code.
inline constexpr const char* kQuickFunctions = "_quick_functions";
}  // namespace host_names

// A store the host registered, as the process's store table keeps it for the
// bridge: the pair (name, store) the module is handed while it runs a host
// function for a call that took this store, and the store's gate in the
// process's host threads (shared by every registration of the same store
// object), and which of its functions return at once (the module's
// kQuickFunctions): those start on any free host thread, beside the stores
// whose functions block, and need no room in the store's gate.
struct HostStoreRecord {
    HostStoreRecord(py::Ref pair, const void* store, unsigned quick);
    bindings::SharedPyRef pinned;
    HostGatePtr gate;
    unsigned quick = 0;
};

// Readiness queries.  The host's status() is a plain Python call that may
// block: it runs on a thread of the store bridge's own, never on a worker of
// the run time, and the caller waits for it as for a read.  A caller whose
// wait is cancelled (its time limit passed) goes on at once; the late answer
// is dropped.  The store is the one the call took for the name (every
// function here reads through it).  Failures throw zelto::Error.
Task<ZarrPeekResult> zarr_get_status(bindings::TaskLocalsPtr locals, std::string store, std::string key);
Task<ZarrPeekResult> zarr_get_range_from_offset_status(bindings::TaskLocalsPtr locals, std::string store,
                                                       std::string key, std::uint64_t offset, std::uint64_t length);
Task<ZarrPeekResult> zarr_get_range_from_end_status(bindings::TaskLocalsPtr locals, std::string store,
                                                    std::string key, std::uint64_t suffix_length);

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

// The host registered `store` under `name` (None: unregistered it); the
// process's store table takes it.  Interpreter attached; throws on failure.
void store_registered(const std::string& name, PyObject* store);

// Runs `job()` (a Python callable: a batch of a directory store's file reads)
// on a host thread, under the gate of `store`'s file reads: at most
// kHostThreadsPerStore batches of one store are at work in the process,
// whichever event loops their reads come from.  A call of `job` that raised
// is followed by another: as long as memory is short after MemoryError,
// once after any other failure; the job keeps its own state between calls.
// Interpreter attached; throws when the job cannot be queued or no thread can
// take it (rt::OutOfMemory).
void read_files(PyObject* store, PyObject* job);

}  // namespace zelto::python
