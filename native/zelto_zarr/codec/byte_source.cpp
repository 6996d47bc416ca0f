// Where the encoded bytes of a chunk come from: store keys, memory and ranges of either.
#include <limits>

#include "zelto_zarr/codec/common.hpp"

namespace zelto::zarr {

namespace {
// Hands each read to the storage and returns its result unchanged, including an empty optional.
// The coroutines reach storage_ and key_ through this, so the source must stay alive until their
// tasks have finished.
class StorageSource final : public ByteSource {
public:
    StorageSource(std::shared_ptr<ReadableStorage> s, std::string k) : storage_(std::move(s)), key_(std::move(k)) {}
    Task<std::optional<SharedBytes>> read_all() const override { co_return co_await storage_->get(key_); }
    Task<std::optional<SharedBytes>> read_range(ByteRange r) const override {
        co_return co_await storage_->get_partial(key_, r);
    }

private:
    std::shared_ptr<ReadableStorage> storage_;
    std::string key_;
};

// Never reports a missing value. read_all shares the buffer, while read_range copies the requested
// part into a new one. The buffer pointer must not be null, since its size is read without a test.
class MemorySource final : public ByteSource {
public:
    explicit MemorySource(SharedBytes b) : bytes_(std::move(b)) {}
    Task<std::optional<SharedBytes>> read_all() const override { co_return bytes_; }
    Task<std::optional<SharedBytes>> read_range(ByteRange r) const override {
        const std::uint64_t size = bytes_->size();
        std::uint64_t off = 0, len = 0;
        switch (r.kind) {
            case ByteRange::Kind::FromOffset: off = r.offset; len = r.length; break;
            case ByteRange::Kind::FromOffsetToEnd: off = r.offset; len = off <= size ? size - off : 0; break;
            // A suffix longer than the value gets an offset just past the end, so that the check
            // below rejects it: for 10 bytes, a suffix of 4 starts at 6 and a suffix of 12 gets
            // offset 11.
            case ByteRange::Kind::Suffix: len = r.length; off = len <= size ? size - len : size + 1; break;
        }
        // Compares with size - off instead of adding off and len, because the sum could wrap
        // around.
        if (off > size || len > size - off)
            throw ArrayError::codec("byte range at " + std::to_string(off) + " of " + std::to_string(len) +
                                    " bytes lies outside a value of " + std::to_string(size) + " bytes");
        co_return std::make_shared<const Bytes>(bytes_->begin() + static_cast<std::ptrdiff_t>(off),
                                                bytes_->begin() + static_cast<std::ptrdiff_t>(off + len));
    }

private:
    SharedBytes bytes_;
};

// A window of length_ bytes at offset_ of its parent, which may itself be a window.
class SubSource final : public ByteSource {
public:
    SubSource(std::shared_ptr<const ByteSource> p, std::uint64_t off, std::uint64_t len)
        : parent_(std::move(p)), offset_(off), length_(len) {}
    Task<std::optional<SharedBytes>> read_all() const override {
        co_return co_await fetch(offset_, length_);
    }
    // Checks the range against the window, then shifts it into the parent. For a window at 100 of
    // length 50, a suffix of 8 becomes the parent's range at 142 of length 8.
    Task<std::optional<SharedBytes>> read_range(ByteRange r) const override {
        std::uint64_t off = 0, len = 0;
        bool ok = true;
        switch (r.kind) {
            case ByteRange::Kind::FromOffset:
                off = r.offset; len = r.length; ok = off <= length_ && len <= length_ - off; break;
            case ByteRange::Kind::FromOffsetToEnd:
                off = r.offset; ok = off <= length_; len = ok ? length_ - off : 0; break;
            case ByteRange::Kind::Suffix:
                len = r.length; ok = len <= length_; off = ok ? length_ - len : 0; break;
        }
        if (!ok) throw ArrayError::codec("byte range lies outside a value of " + std::to_string(length_) + " bytes");
        co_return co_await fetch(offset_ + off, len);
    }

private:
    Task<std::optional<SharedBytes>> fetch(std::uint64_t off, std::uint64_t len) const {
        // An empty range is answered without asking the parent, so it yields an empty buffer even
        // if the parent has no value.
        if (len == 0) co_return std::make_shared<const Bytes>();
        auto r = co_await parent_->read_range(ByteRange::from_offset(off, len));
        // A parent may return fewer bytes than asked for, and a short buffer must not reach a
        // decoder. An empty optional is passed on as it is.
        if (r && (*r)->size() != len)
            throw ArrayError::codec("the bytes at " + std::to_string(off) + " of length " + std::to_string(len) +
                                    " lie outside the shard (" + std::to_string((*r)->size()) + " bytes read)");
        co_return r;
    }
    std::shared_ptr<const ByteSource> parent_;
    std::uint64_t offset_, length_;
};
}  // namespace

std::shared_ptr<const ByteSource> storage_source(std::shared_ptr<ReadableStorage> storage, std::string key) {
    return std::make_shared<StorageSource>(std::move(storage), std::move(key));
}
std::shared_ptr<const ByteSource> memory_source(SharedBytes bytes) {
    return std::make_shared<MemorySource>(std::move(bytes));
}
std::shared_ptr<const ByteSource> sub_source(std::shared_ptr<const ByteSource> parent, std::uint64_t offset,
                                             std::uint64_t length) {
    // Guarantees that offset + length fits, which the sum in SubSource::read_range relies on.
    // Whether the window lies within the parent is not tested here; that shows only when it is
    // read.
    if (offset > std::numeric_limits<std::uint64_t>::max() - length)
        throw ArrayError::codec("byte range at " + std::to_string(offset) + " overflows 64 bits");
    return std::make_shared<SubSource>(std::move(parent), offset, length);
}

}  // namespace zelto::zarr
