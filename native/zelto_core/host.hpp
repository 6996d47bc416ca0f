// What the engine knows of the host that started a call, and what it needs
// from the host's stores.  The host binding defines the context of its calls
// and installs the font source when it starts.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "zelto_core/async.hpp"
#include "zelto_core/common.hpp"

namespace zelto::host {

// The host side of one call (for the Python host: the event loop and context
// of the calling thread).  Opaque to the engine but for the call's stop state,
// which is set as soon as the caller cancels the call.
class CallContext {
public:
    CallContext() = default;
    CallContext(const CallContext&) = delete;
    CallContext& operator=(const CallContext&) = delete;
    virtual ~CallContext() = default;

    rt::CallStopPtr stop = std::make_shared<rt::CallStop>();
};
using CallContextPtr = std::shared_ptr<const CallContext>;

// The readiness of a key of a host store.
enum class KeyStatus : std::uint8_t { Pending = 0, Ready = 1, Unavailable = 2 };

// The face files of custom font families, read from the host's fonts store.
class FontSource {
public:
    virtual ~FontSource() = default;
    // Whether the key can be read now; failures throw zelto::Error.  The host
    // may take its time to answer: the wait ends when the caller is cancelled.
    virtual Task<KeyStatus> status(std::string store, std::string key) = 0;
    // The key's bytes, read in the call's host context; absent when the store
    // does not have the key.  Failures throw zelto::Error.
    virtual Task<std::optional<SharedBytes>> read(CallContextPtr call, std::string store, std::string key) = 0;
};

// Installs the process-wide font source (the host binding does at start).
void set_font_source(std::shared_ptr<FontSource> source);
// The installed font source; null when no host has installed one.
std::shared_ptr<FontSource> font_source();

}  // namespace zelto::host

namespace zelto::zarr {

// A store named in a call's description: what the host knows it by and the
// call's wait switch.  Shared by all layers of a call and, through the
// process-wide table, by several calls.
struct AsyncZarritaStore {
    std::string store_name;
    bool wait_for_store_gets = true;
};
using StoreHandle = std::shared_ptr<const AsyncZarritaStore>;

}  // namespace zelto::zarr
