// The error of a failed array operation of the Zarr reading layer.
#pragma once

#include <optional>
#include <string>

#include "zelto_zarr/storage.hpp"

namespace zelto::zarr {

// Thrown by every operation of the Zarr layer that fails: opening a node,
// reading metadata, decoding a chunk or reading a subset.  A storage error
// met anywhere below keeps its identity (directly, or inside a codec error),
// so that a store that is not ready yet can be told from a broken store.
struct ArrayError : Error {
    enum class Kind {
        Storage,           // a store read failed; `storage` holds its error
        Codec,             // a chunk could not be decoded; may wrap `io` or `storage`
        Metadata,          // a metadata document is missing, unreadable or invalid
        NodeNotFound,      // no group or array at the path
        InvalidPath,       // the node path is not a valid path
        InvalidSubset,     // the subset does not lie within the array
        IncompatibleType,  // the element type of a typed read is not the stored one
        Unsupported,       // a data type, codec or extension this layer does not read
        TooLarge,          // a size product overflows or exceeds the layer's limits
    };

    Kind kind;
    std::string description;
    std::optional<StorageError> storage;  // Storage kind, or a Codec error wrapping a storage error
    std::optional<IoError> io;            // a Codec error that is an I/O error

    ArrayError(Kind k, std::string text);

    static ArrayError from_storage(StorageError e);
    static ArrayError codec(std::string text);
    static ArrayError codec_io(IoError e);
    static ArrayError codec_storage(StorageError e);

    // A debug rendering: the kind's name and the description.
    std::string debug() const;
};

const char* kind_name(ArrayError::Kind k);

// True when the error is a timed-out store read, directly or through a codec
// error: the store's way of saying that data is not ready yet.
bool is_timed_out_zarr_error(const ArrayError& e);

}  // namespace zelto::zarr
