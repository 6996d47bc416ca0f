/*
 * Gives storage errors their text and carries out the default and the wrapped reads: a
 * single-range read becomes a one-element get_partial_many, and a wrapped read waits for its
 * hook's permit before the inner task is awaited.
 */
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
    // One range was asked for, so exactly one answer must come back before the first is taken; an
    // empty list would have no element to read.
    if (many->size() != 1) throw Error("storage answered " + std::to_string(many->size()) + " results for one range");
    auto& r = (*many)[0];
    if (auto* err = std::get_if<StorageError>(&r)) throw StorageFailure(*err);
    co_return std::get<SharedBytes>(r);
}

Task<std::optional<std::uint64_t>> ReadableStorage::size_key(std::string) { co_return std::nullopt; }

// (`read` has not started: a coroutine runs from its first await.)
template <class T>
Task<T> WrappedStorage::wrapped(std::string key, Task<T> read) {
    // Held in a local so that the permit lasts through the read and after_read, and is also given
    // up when the read throws.
    const rt::SlotPermit held = co_await before_read(key);
    T out = co_await std::move(read);
    after_read(key);
    co_return out;
}

Task<std::optional<SharedBytes>> WrappedStorage::get(std::string key) {
    return wrapped(key, inner_->get(key));
}

Task<std::optional<std::vector<RangeResult>>> WrappedStorage::get_partial_many(std::string key,
                                                                             std::vector<ByteRange> ranges) {
    return wrapped(key, inner_->get_partial_many(key, std::move(ranges)));
}

// Asks the inner storage's own get_partial, so that an override there is used rather than the
// default built on get_partial_many.
Task<std::optional<SharedBytes>> WrappedStorage::get_partial(std::string key, ByteRange range) {
    return wrapped(key, inner_->get_partial(key, range));
}

Task<std::optional<std::uint64_t>> WrappedStorage::size_key(std::string key) {
    return wrapped(key, inner_->size_key(key));
}

}  // namespace zelto::zarr
