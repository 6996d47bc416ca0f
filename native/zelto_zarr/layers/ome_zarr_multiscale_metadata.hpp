// The description of one OME-NGFF multiscale image read from its Zarr group:
// per level the pixel size in metres, extents, chunk extents, array path,
// shape and array metadata, and the kind of every array dimension.  Read once
// per store, group, multiscale and thread through a memo.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "zelto_core/cache.hpp"
#include "zelto_core/common.hpp"
#include "zelto_zarr/layers/multiscale_utils.hpp"
#include "zelto_zarr/layers/ome_zarr_utils.hpp"
#include "zelto_zarr/storage.hpp"

namespace zelto::zarr::layers {

// One multiscale; the lists hold one entry per dataset, finest level first
// (in the order the multiscale lists its datasets).
struct OmeZarrMultiscaleMetadata {
    std::vector<PyramidLevel> levels;
    std::vector<std::string> paths;                         // store path of each level's array
    std::vector<std::vector<std::uint64_t>> shapes;         // full shape of each level's array
    std::vector<std::vector<std::uint64_t>> chunk_shapes;   // shape of each level's origin chunk
    std::vector<Json> array_metadata;                       // each level's array metadata document
    OmeDimensionOrder dims{std::vector<OmeDim>{OmeDim::Y, OmeDim::X}};  // the same for every level

    // Approximate bytes held, for the memo's budget.
    std::size_t approx_bytes() const;
};

// Reads the group's "ome" attribute (OME-NGFF 0.5) and the metadata of every
// dataset's array.  Every failure throws zelto::Error with the message that
// stops the call; the load reads whole metadata keys only.
Task<OmeZarrMultiscaleMetadata> load_metadata(std::shared_ptr<ReadableStorage> storage, std::string group_path,
                                              std::uint32_t multiscale_index);

// A memo entry of one layer type: the entries of each multiscale layer type
// are apart from the other's, so Tag is the layer type.
template <class Tag>
struct MultiscaleMetadataEntry {
    std::shared_ptr<const OmeZarrMultiscaleMetadata> value;
};

template <class Tag>
std::size_t memo_size(const MultiscaleMetadataEntry<Tag>& e) {
    return sizeof(e) + (e.value ? e.value->approx_bytes() : 0);
}

namespace detail {
template <class Tag>
Task<MultiscaleMetadataEntry<Tag>> load_metadata_entry(std::function<Task<OmeZarrMultiscaleMetadata>()> loader) {
    OmeZarrMultiscaleMetadata m = co_await loader();
    co_return MultiscaleMetadataEntry<Tag>{std::make_shared<const OmeZarrMultiscaleMetadata>(std::move(m))};
}
}  // namespace detail

// The metadata from the process's memo (entries of this layer type), or from the
// loader (stored on success when `use_cache`; a failure stores nothing).
template <class Tag>
Task<std::shared_ptr<const OmeZarrMultiscaleMetadata>> use_memo_multiscale_metadata(
    bool use_cache, cache::MemoKey key, std::function<Task<OmeZarrMultiscaleMetadata>()> loader) {
    std::function<Task<MultiscaleMetadataEntry<Tag>>()> entry_loader =
        std::bind(&detail::load_metadata_entry<Tag>, std::move(loader));
    std::shared_ptr<const MultiscaleMetadataEntry<Tag>> entry =
        co_await cache::use_memo<MultiscaleMetadataEntry<Tag>>(std::move(key), use_cache, std::move(entry_loader));
    co_return entry->value;
}

}  // namespace zelto::zarr::layers
