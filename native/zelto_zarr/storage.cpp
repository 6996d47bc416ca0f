#include "zelto_zarr/storage.hpp"

#include <cerrno>

namespace zelto::zarr {

bool IoError::is_timed_out() const { return kind == Kind::TimedOut || os_code == ETIMEDOUT; }

std::string StorageError::describe() const {
    if (io) return io->message;
    return message;
}

StorageError make_storage_error() {
    StorageError e;
    e.io = IoError{IoError::Kind::TimedOut, 0, "too slow"};
    return e;
}

Task<std::optional<SharedBytes>> ReadableStorage::get_partial(std::string key, ByteRange range) {
    std::vector<ByteRange> ranges{range};
    auto many = co_await get_partial_many(std::move(key), std::move(ranges));
    if (!many) co_return std::nullopt;
    if (many->size() != 1) throw Error("storage answered " + std::to_string(many->size()) + " results for one range");
    auto& r = (*many)[0];
    if (auto* err = std::get_if<StorageError>(&r)) throw StorageFailure(*err);
    co_return std::get<SharedBytes>(r);
}

Task<std::optional<std::uint64_t>> ReadableStorage::size_key(std::string) { co_return std::nullopt; }

}  // namespace zelto::zarr
