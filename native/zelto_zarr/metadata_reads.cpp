/*
 * Sorts the reads of a store by key. A whole-key read of a metadata document is answered from the
 * shared reads; chunks, byte ranges and size queries go straight to the wrapped storage, even when
 * they name a metadata key.
 */
#include "zelto_zarr/metadata_reads.hpp"

#include <functional>

namespace zelto::zarr {

bool is_metadata_key(std::string_view key) {
    // Only the last path segment counts: "a/b/.zarray" matches through ".zarray", while
    // "zarr.json/c" gives "c" and does not.
    const std::size_t slash = key.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
    return name == "zarr.json" || name == ".zarray" || name == ".zattrs" || name == ".zgroup";
}

namespace {

using Answer = std::optional<SharedBytes>;

std::size_t bytes_of_answer(const Answer& a) { return 64 + (a && *a ? (*a)->size() : 0); }

// Parameters are taken by value so that the coroutine frame owns them while suspended.
Task<Answer> read_key(std::shared_ptr<ReadableStorage> inner, std::string key) {
    co_return co_await inner->get(std::move(key));
}

}  // namespace

Task<std::optional<SharedBytes>> MetadataOnceStorage::get(std::string key) {
    if (!is_metadata_key(key)) co_return co_await inner_->get(std::move(key));
    // The key is copied here because the next line still needs it.
    std::function<Task<Answer>()> load = std::bind(&read_key, inner_, key);
    std::shared_ptr<const Answer> answer = co_await shared_->get<Answer>(key, std::move(load), &bytes_of_answer);
    co_return *answer;
}

Task<std::optional<std::vector<RangeResult>>> MetadataOnceStorage::get_partial_many(std::string key,
                                                                                  std::vector<ByteRange> ranges) {
    return inner_->get_partial_many(std::move(key), std::move(ranges));
}

Task<std::optional<SharedBytes>> MetadataOnceStorage::get_partial(std::string key, ByteRange range) {
    return inner_->get_partial(std::move(key), range);
}

Task<std::optional<std::uint64_t>> MetadataOnceStorage::size_key(std::string key) {
    return inner_->size_key(std::move(key));
}

}  // namespace zelto::zarr
