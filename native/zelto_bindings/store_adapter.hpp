// The store adapter through which the Zarr reading layer reads every key of a
// store from the host store module.
#pragma once

#include <memory>
#include <string>

#include "bindings/async_bridge.hpp"
#include "zelto_zarr/storage.hpp"

namespace zelto::zarr {

// What the host knows a store by and the call's wait switch.  Shared by all
// layers of a call and, through the process-wide table, by several calls.
struct AsyncZarritaStore {
    std::string store_name;
    bool wait_for_store_gets = true;
};
using StoreHandle = std::shared_ptr<const AsyncZarritaStore>;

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
