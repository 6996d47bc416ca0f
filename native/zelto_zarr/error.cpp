/*
 * Builds the layer's errors so that a wrapped cause survives, and later reads that cause to tell a
 * timeout from other failures. The factories copy the cause's text into the description and move
 * the cause itself into `storage` or `io`; the timeout test looks at those fields, not at the
 * text.
 */
#include "zelto_zarr/error.hpp"

namespace zelto::zarr {

// The base is initialised before the members, so it reads `text` while it is still whole.
ArrayError::ArrayError(Kind k, std::string text) : Error(text), kind(k), description(std::move(text)) {}

ArrayError ArrayError::from_storage(StorageError e) {
    ArrayError r(Kind::Storage, "storage error: " + e.describe());
    r.storage = std::move(e);
    return r;
}

ArrayError ArrayError::codec(std::string text) { return ArrayError(Kind::Codec, std::move(text)); }

ArrayError ArrayError::codec_io(IoError e) {
    ArrayError r(Kind::Codec, "codec I/O error: " + e.message);
    r.io = std::move(e);
    return r;
}

ArrayError ArrayError::codec_storage(StorageError e) {
    // The text must be taken before `e` is moved from below.
    ArrayError r(Kind::Codec, "codec storage error: " + e.describe());
    r.storage = std::move(e);
    return r;
}

const char* kind_name(ArrayError::Kind k) {
    switch (k) {
        case ArrayError::Kind::Storage: return "StorageError";
        case ArrayError::Kind::Codec: return "CodecError";
        case ArrayError::Kind::Metadata: return "MetadataError";
        case ArrayError::Kind::NodeNotFound: return "NodeNotFound";
        case ArrayError::Kind::InvalidPath: return "InvalidPath";
        case ArrayError::Kind::InvalidSubset: return "InvalidSubset";
        case ArrayError::Kind::IncompatibleType: return "IncompatibleType";
        case ArrayError::Kind::Unsupported: return "Unsupported";
        case ArrayError::Kind::TooLarge: return "TooLarge";
    }
    return "Unknown";
}

// For example, codec("bad") renders as "CodecError(bad)".
std::string ArrayError::debug() const { return std::string(kind_name(kind)) + "(" + description + ")"; }

namespace {
bool storage_timed_out(const std::optional<StorageError>& s) { return s && s->io && s->io->is_timed_out(); }
}  // namespace

bool is_timed_out_zarr_error(const ArrayError& e) {
    switch (e.kind) {
        case ArrayError::Kind::Storage: return storage_timed_out(e.storage);
        case ArrayError::Kind::Codec:
            // An `io` cause decides alone; an error from codec() holds neither cause and gives
            // false.
            if (e.io) return e.io->is_timed_out();
            return storage_timed_out(e.storage);
        default: return false;
    }
}

}  // namespace zelto::zarr
