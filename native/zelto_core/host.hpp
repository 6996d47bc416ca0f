// What the engine knows of the host that started a call, and what it needs
// from the host's stores.  The host binding defines the context of its calls
// and installs the font source when it starts.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "zelto_core/async.hpp"
#include "zelto_core/common.hpp"

namespace zelto::host {

// What a store name of the host stands for at one moment: the store the host
// registered under it and the generation of that registration.  Memo keys
// carry the generation, so that nothing read under one registration (or
// before the data under it changed) is served under another.
struct StorePin {
    std::uint64_t generation = 0;       // 0: nothing is registered under the name
    std::shared_ptr<const void> store;  // the host's store (opaque to the engine); null when none
};

// The store names the host has registered, as the host told them.  One entry
// per registered name: an unregistered name leaves nothing behind, in the
// table or in the memo (the process's memo gives up what was read under a
// generation when it ends: cache::MemoTable::close_registration).
// Generations come from one counter of the process, so a name registered
// again never has an old generation back.
class StoreTable {
public:
    // The host registered `store` under the name (null: unregistered it).
    void set(const std::string& name, std::shared_ptr<const void> store);
    // The data under a registered name changed in place: a new generation for
    // the same store.  Nothing for a name that is not registered.
    void changed(const std::string& name);
    StorePin find(const std::string& name) const;
    std::size_t size() const;
    // Whether the host tells the table its registrations (it has told one):
    // then a name without an entry has nothing registered under it.  A host
    // that never tells (a store module of another kind) has its stores found
    // by name at each read.
    bool told() const;

private:
    mutable std::mutex mu_;
    bool told_ = false;
    std::unordered_map<std::string, StorePin> entries_;
};

// The process's table.  A child made by fork() starts an empty one (a thread
// of the parent may have held its lock); the host tells it its stores again.
StoreTable& store_table();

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

    // The store under a name as this call sees it: the call's first question
    // takes it from the process's table, and every later one gets the same
    // answer, so that a name registered again while the call runs takes
    // effect for later calls, never half-way through this one.
    StorePin store(const std::string& name) const;

    // The object of type T that everything of this call shares under `key`,
    // made on first use and kept until the call ends.  A key names one type.
    template <class T>
    std::shared_ptr<T> shared(const std::string& key) const;

private:
    mutable std::mutex pins_mu_;
    mutable std::unordered_map<std::string, StorePin> pins_;
    mutable std::mutex shared_mu_;
    mutable std::unordered_map<std::string, std::shared_ptr<void>> shared_;
};

template <class T>
std::shared_ptr<T> CallContext::shared(const std::string& key) const {
    std::lock_guard<std::mutex> lk(shared_mu_);
    std::shared_ptr<void>& slot = shared_[key];
    if (!slot) slot = std::make_shared<T>();
    return std::static_pointer_cast<T>(slot);
}
using CallContextPtr = std::shared_ptr<const CallContext>;

// The readiness of a key of a host store.
enum class KeyStatus : std::uint8_t { Pending = 0, Ready = 1, Unavailable = 2 };

// The face files of custom font families, read from the host's fonts store.
class FontSource {
public:
    virtual ~FontSource() = default;
    // Whether the key can be read now, asked in the call's host context;
    // failures throw zelto::Error.  The host may take its time to answer: the
    // wait ends when the caller is cancelled.
    virtual Task<KeyStatus> status(CallContextPtr call, std::string store, std::string key) = 0;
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
