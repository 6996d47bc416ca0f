// The reading of the host's stores by the Zarr layer: the host binding
// installs the opener of its store adapter when it starts.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "zelto_core/host.hpp"
#include "zelto_core/view_params.hpp"
#include "zelto_zarr/storage.hpp"

namespace zelto::zarr {

// Makes the reader of a host store bound to one call's host context.
using HostStorageOpener = std::function<std::shared_ptr<ReadableStorage>(StoreHandle, host::CallContextPtr)>;

// Installs the process-wide opener (the host binding does at start).
void set_host_storage_opener(HostStorageOpener opener);

// The reader of a store named in a call, bound to the call's host context.
// Without an installed opener every read fails.  The store's metadata
// documents are read once per call, whichever layers read them.
std::shared_ptr<ReadableStorage> get_storage(const ViewParams& view, const std::string& name);

}  // namespace zelto::zarr
