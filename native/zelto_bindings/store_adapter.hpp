// The store adapter through which the Zarr reading layer and the text layer
// read every key of a store from the host store module.
#pragma once

#include <memory>
#include <string>

#include "zelto_bindings/async_bridge.hpp"
#include "zelto_core/host.hpp"
#include "zelto_zarr/storage.hpp"

namespace zelto::zarr {

// The adapter bound to the call whose event loop runs the host coroutines.
class BoundZarritaStore final : public ReadableStorage {
public:
    BoundZarritaStore(StoreHandle store, bindings::TaskLocalsPtr locals)
        : store_(std::move(store)), locals_(std::move(locals)) {}

    Task<std::optional<SharedBytes>> get(std::string key) override;
    Task<std::optional<std::vector<RangeResult>>> get_partial_many(std::string key,
                                                                 std::vector<ByteRange> ranges) override;
    Task<std::optional<std::uint64_t>> size_key(std::string key) override;
    bool supports_get_partial() const override { return true; }

    const AsyncZarritaStore& store() const { return *store_; }

private:
    StoreHandle store_;
    bindings::TaskLocalsPtr locals_;
};

}  // namespace zelto::zarr

namespace zelto::bindings {

// The call's own Python host context; null for a call without one.  Throws
// for the context of another host.
TaskLocalsPtr task_locals_of(const host::CallContextPtr& context);

// Installs the store adapter as the Zarr layer's reader of host stores and
// the host store module as the text layer's font source.
void install_host_stores();

}  // namespace zelto::bindings
