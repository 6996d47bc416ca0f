// The asynchronous readable-storage interface of the Zarr reading layer and
// the error values that travel through it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "zelto_core/common.hpp"
#include "zelto_core/slots.hpp"

namespace zelto::zarr {

// A byte range of one stored value.
struct ByteRange {
    enum class Kind {
        FromOffset,       // `length` bytes starting at `offset`
        FromOffsetToEnd,  // from `offset` to the end of the value
        Suffix,           // the last `length` bytes of the value
    };
    Kind kind = Kind::FromOffset;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;

    static ByteRange from_offset(std::uint64_t off, std::uint64_t len) { return {Kind::FromOffset, off, len}; }
    static ByteRange to_end(std::uint64_t off) { return {Kind::FromOffsetToEnd, off, 0}; }
    static ByteRange suffix(std::uint64_t len) { return {Kind::Suffix, 0, len}; }
};

// An I/O error: its kind, an optional operating-system error code and a text.
struct IoError {
    enum class Kind { TimedOut, NotFound, Other };
    Kind kind = Kind::Other;
    int os_code = 0;  // errno value, 0 when none
    std::string message;

    bool is_timed_out() const;  // kind TimedOut or os_code ETIMEDOUT
};

// An error of the storage: its I/O error case, or any other failure.
struct StorageError {
    std::optional<IoError> io;  // set for the I/O error case
    std::string message;        // description of the other cases

    std::string describe() const;
};

// Builds the "not ready" storage error: an I/O error of kind timed-out, "too slow".
StorageError make_storage_error();

// One range's answer of get_partial_many.
using RangeResult = std::variant<SharedBytes, StorageError>;

// Thrown by storage operations that fail as a whole.
struct StorageFailure : Error {
    StorageError error;
    explicit StorageFailure(StorageError e) : Error(e.describe()), error(std::move(e)) {}
};

// Thrown by the reads of a call whose time limit is zero: the limit has passed
// before any store could answer.  Not an error of the store nor a zelto::Error,
// so that no reader turns it into a failure of its own: it ends the load, which
// then counts as timed out.
struct TimeLimitPassed {};

// The storage the Zarr layer reads from.  Absent answers mean "no such key".
class ReadableStorage {
public:
    virtual ~ReadableStorage() = default;

    virtual Task<std::optional<SharedBytes>> get(std::string key) = 0;

    virtual Task<std::optional<std::vector<RangeResult>>> get_partial_many(std::string key,
                                                                         std::vector<ByteRange> ranges) = 0;

    // One range through get_partial_many; a per-range error is thrown as StorageFailure.
    virtual Task<std::optional<SharedBytes>> get_partial(std::string key, ByteRange range);

    // Size of a value when the storage knows it.
    virtual Task<std::optional<std::uint64_t>> size_key(std::string key);

    virtual bool supports_get_partial() const { return true; }
};

// A storage that hands every read to `inner`, between the hooks of the class
// that derives from it.
class WrappedStorage : public ReadableStorage {
public:
    explicit WrappedStorage(std::shared_ptr<ReadableStorage> inner) : inner_(std::move(inner)) {}

    Task<std::optional<SharedBytes>> get(std::string key) final;
    Task<std::optional<std::vector<RangeResult>>> get_partial_many(std::string key,
                                                                 std::vector<ByteRange> ranges) final;
    Task<std::optional<SharedBytes>> get_partial(std::string key, ByteRange range) final;
    Task<std::optional<std::uint64_t>> size_key(std::string key) final;
    bool supports_get_partial() const final { return inner_->supports_get_partial(); }

protected:
    // Before a read of `key`: what it gives is held until the read has ended.
    virtual Task<rt::SlotPermit> before_read(const std::string& key) = 0;
    // After a read of `key` returned (not after one that threw or was dropped).
    virtual void after_read(const std::string&) {}

private:
    template <class T>
    Task<T> wrapped(std::string key, Task<T> read);

    std::shared_ptr<ReadableStorage> inner_;
};

}  // namespace zelto::zarr
