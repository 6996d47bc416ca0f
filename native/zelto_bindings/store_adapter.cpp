#include "zarr.hpp"

#include <limits>

#include "bindings/host_store.hpp"

namespace zelto::zarr {

namespace {
std::uint32_t narrow_u32(std::uint64_t v, const char* what) {
    if (v > std::numeric_limits<std::uint32_t>::max())
        throw Error(std::string("byte range ") + what + " " + std::to_string(v) +
                    " does not fit in 32 bits and cannot be read from the host store");
    return static_cast<std::uint32_t>(v);
}
}  // namespace

Task<std::optional<SharedBytes>> BoundZarritaStore::get(std::string key) {
    co_return co_await python::zarr_get(locals_, store_->store_name, std::move(key));
}

Task<std::optional<std::vector<RangeResult>>> BoundZarritaStore::get_partial_many(std::string key,
                                                                                std::vector<ByteRange> ranges) {
    std::vector<RangeResult> results;
    results.reserve(ranges.size());
    for (const ByteRange& r : ranges) {
        if (r.kind == ByteRange::Kind::FromOffsetToEnd) throw Error("Unsupported ByteRange variant");
        const bool suffix = r.kind == ByteRange::Kind::Suffix;
        const std::uint32_t len = narrow_u32(r.length, suffix ? "suffix length" : "length");
        const std::uint32_t off = suffix ? 0 : narrow_u32(r.offset, "offset");
        if (!store_->wait_for_store_gets) {
            auto peek = suffix ? python::zarr_get_range_from_end_status(store_->store_name, key, len)
                               : python::zarr_get_range_from_offset_status(store_->store_name, key, off, len);
            if (peek == python::ZarrPeekResult::Pending) {
                results.emplace_back(make_storage_error());
                continue;
            }
        }
        std::optional<SharedBytes> bytes;
        if (suffix)
            bytes = co_await python::zarr_get_range_from_end(locals_, store_->store_name, key, len);
        else
            bytes = co_await python::zarr_get_range_from_offset(locals_, store_->store_name, key, off, len);
        if (!bytes) co_return std::nullopt;  // the key does not exist
        results.emplace_back(std::move(*bytes));
    }
    co_return results;
}

Task<std::optional<std::uint64_t>> BoundZarritaStore::size_key(std::string) { co_return std::nullopt; }

}  // namespace zelto::zarr
