// The store reads of one layer that never answered, and the debug record of a
// layer that ends incomplete, naming them: one place for every Zarr-backed
// layer.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "zelto_core/render_types.hpp"
#include "zelto_zarr/storage.hpp"

namespace zelto::zarr {

struct ZarrStoreRef;

// The keys whose reads started and have not answered (a read that was not
// ready, was refused past a zero time limit, or was dropped when the time ran
// out stays here).  Shared by all the reads of one layer, from any thread.
class PendingReads {
public:
    void started(const std::string& key);
    void answered(const std::string& key);
    // In key order.
    std::vector<std::string> keys() const;

private:
    mutable std::mutex mu_;
    std::map<std::string, std::size_t> reads_;  // key -> reads not answered
};

// A storage that tells `pending` about every read of `inner`.
class PendingReadsStorage final : public WrappedStorage {
public:
    PendingReadsStorage(std::shared_ptr<ReadableStorage> inner, std::shared_ptr<PendingReads> pending)
        : WrappedStorage(std::move(inner)), pending_(std::move(pending)) {}

private:
    Task<rt::SlotPermit> before_read(const std::string& key) override;
    void after_read(const std::string& key) override;

    std::shared_ptr<PendingReads> pending_;
};

// At most this many keys are named in one record.
inline constexpr std::size_t kPendingKeysNamed = 20;

// The end of the preparation of a layer whose data was not all loaded: writes
// the debug record that names the layer and the keys of `store` still
// pending, and answers PrepareResult::Incomplete.  A store without a record
// of its reads (that of a tile, whose reads its layer records) writes none.
PrepareResult incomplete(std::string_view layer_type, std::string_view layer_id, const ZarrStoreRef& store);

}  // namespace zelto::zarr
