// The metadata documents of a store, read once per call.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelto_core/common.hpp"
#include "zelto_zarr/shared_values.hpp"
#include "zelto_zarr/storage.hpp"

namespace zelto::zarr {

// Whether `key` names a metadata document of a node: "zarr.json", ".zarray",
// ".zattrs" or ".zgroup", at the root or below a node path.
bool is_metadata_key(std::string_view key);

// A storage whose metadata documents are read once through `shared`: the
// first read of a key reads it, and every read beside it or after it takes
// that answer (an absent key included), so that the readers of one call,
// whatever their order and timing, ask the store once for each document.  A
// failed read is the answer of the reads that waited for it only; chunks and
// byte ranges are read as they are asked for.
class MetadataOnceStorage final : public ReadableStorage {
public:
    MetadataOnceStorage(std::shared_ptr<ReadableStorage> inner, std::shared_ptr<SharedReads> shared)
        : inner_(std::move(inner)), shared_(std::move(shared)) {}

    Task<std::optional<SharedBytes>> get(std::string key) override;
    Task<std::optional<std::vector<RangeResult>>> get_partial_many(std::string key,
                                                                 std::vector<ByteRange> ranges) override;
    Task<std::optional<SharedBytes>> get_partial(std::string key, ByteRange range) override;
    Task<std::optional<std::uint64_t>> size_key(std::string key) override;
    bool supports_get_partial() const override { return inner_->supports_get_partial(); }

private:
    std::shared_ptr<ReadableStorage> inner_;
    std::shared_ptr<SharedReads> shared_;
};

}  // namespace zelto::zarr
