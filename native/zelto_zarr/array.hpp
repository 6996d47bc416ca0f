// Zarr groups and arrays (formats 2 and 3) over a ReadableStorage: opening
// nodes, array metadata and reads of array subsets.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "zelto_zarr/codecs.hpp"
#include "zelto_zarr/data_type.hpp"
#include "zelto_zarr/error.hpp"
#include "zelto_zarr/storage.hpp"

namespace zelto::zarr {

// A box of an array: a start and an extent per dimension.
struct ArraySubset {
    Shape start;
    Shape shape;

    static ArraySubset whole(const Shape& array_shape);
    // From [start, end) ranges; an end before its start is an ArrayError (InvalidSubset).
    static ArraySubset from_ranges(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges);
    static ArraySubset from_start_shape(Shape start, Shape shape);
    std::uint64_t num_elements() const { return checked_product(shape); }
};

// How chunk indices become store keys.
struct ChunkKeyEncoding {
    bool v2 = false;       // "v2": "0.1"; default: "c/0/1"
    char separator = '/';
    std::string key(const Shape& chunk_indices) const;
};

// Array metadata of either format, in one form.
struct ArrayMetadata {
    int zarr_format = 3;
    Shape shape;
    Shape chunk_shape;  // the regular chunk grid
    DataType dtype;
    FillValue fill;
    ChunkKeyEncoding keys;
    std::shared_ptr<const CodecChain> codecs;
    Json attributes = Json::object();
    Json document;  // the metadata document as read (format 2: with "attributes" when any)

    // Reads a format-3 "zarr.json" array document.  Throws ArrayError (Metadata, Unsupported).
    static ArrayMetadata from_v3(const Json& doc);
    // Reads a format-2 ".zarray" document and its attributes.
    static ArrayMetadata from_v2(const Json& zarray, Json attributes);
    // Either format, told by "zarr_format"; a format-2 document may carry "attributes".
    static ArrayMetadata from_json(const Json& doc);
};

// Bytes that a read sizes without initialising: every one of them is then
// written exactly once, by a decoded chunk or by the fill value.
using ElementBytes = UninitVector<std::uint8_t>;

// The elements of a read: raw bytes in native byte order for fixed-size
// types, texts for variable-length ones, in row-major order of `shape`.
struct ArrayData {
    DataType dtype;
    Shape shape;
    ElementBytes bytes;
    std::vector<std::string> strings;

    std::uint64_t num_elements() const { return checked_product(shape); }
    // The elements as T; T must be the stored type (see element_type_of).
    template <class T>
    std::vector<T> to_vector() const;
};

// The stored kind that a typed read of T insists on.
template <class T>
constexpr std::optional<DataType::Kind> element_type_of() {
    using K = DataType::Kind;
    if constexpr (std::is_same_v<T, std::uint8_t>) return K::UInt8;
    else if constexpr (std::is_same_v<T, std::uint16_t>) return K::UInt16;
    else if constexpr (std::is_same_v<T, std::uint32_t>) return K::UInt32;
    else if constexpr (std::is_same_v<T, std::uint64_t>) return K::UInt64;
    else if constexpr (std::is_same_v<T, std::int8_t>) return K::Int8;
    else if constexpr (std::is_same_v<T, std::int16_t>) return K::Int16;
    else if constexpr (std::is_same_v<T, std::int32_t>) return K::Int32;
    else if constexpr (std::is_same_v<T, std::int64_t>) return K::Int64;
    else if constexpr (std::is_same_v<T, float>) return K::Float32;
    else if constexpr (std::is_same_v<T, double>) return K::Float64;
    else return std::nullopt;
}
const char* element_type_name(DataType::Kind k);
// Throws IncompatibleType unless the array's type is `wanted`.
void check_element_type(const DataType& stored, DataType::Kind wanted);

// Node paths: "/a/b" or "a/b"; "" and "/" are the root.  Empty, "." and ".."
// segments are refused (InvalidPath).  Returns the path without a leading "/".
std::string normalize_node_path(const std::string& path);

class Group {
public:
    // Opens the group at `path`: "zarr.json" first, then ".zgroup" (with
    // ".zattrs", absent meaning no attributes).  Throws ArrayError.
    static Task<Group> open(std::shared_ptr<ReadableStorage> storage, std::string path);

    const std::string& path() const { return path_; }  // with a leading "/"
    int zarr_format() const { return zarr_format_; }
    const Json& attributes() const { return attributes_; }

private:
    std::string path_;
    int zarr_format_ = 3;
    Json attributes_ = Json::object();
};

class Array {
public:
    // Opens the array at `path`: "zarr.json" first, then ".zarray" (with
    // ".zattrs").  Throws ArrayError.
    static Task<Array> open(std::shared_ptr<ReadableStorage> storage, std::string path);
    // Makes the array from a metadata document without reading the store.
    static Array from_metadata(std::shared_ptr<ReadableStorage> storage, std::string path, const Json& metadata);

    const std::string& path() const;  // with a leading "/"
    const ArrayMetadata& metadata() const;
    const Shape& shape() const { return metadata().shape; }
    const DataType& data_type() const { return metadata().dtype; }
    std::optional<std::string> data_type_v3_name() const { return metadata().dtype.v3_name(); }
    const Json& attributes() const { return metadata().attributes; }
    int zarr_format() const { return metadata().zarr_format; }
    // Number of chunks along each dimension.
    Shape chunk_grid_shape() const;
    // The shape of the chunk at the given indices; absent outside the grid.
    // A rank mismatch is an ArrayError (InvalidSubset).
    std::optional<Shape> chunk_shape(const Shape& chunk_indices) const;
    // The store key of a chunk.
    std::string chunk_key(const Shape& chunk_indices) const;
    // How many chunk reads one read of this array keeps in flight.
    std::size_t chunk_reads_in_flight() const;

    // Reads a subset in row-major order.  Missing chunks read as the fill value.
    Task<ArrayData> read(ArraySubset subset) const;
    // Reads a subset as T; the stored type must be T (IncompatibleType otherwise).
    // Each element is written once, by its chunk or by the fill value.
    template <class T>
    Task<UninitVector<T>> read_elements(ArraySubset subset) const;
    // Reads a subset of a string array.
    Task<std::vector<std::string>> read_strings(ArraySubset subset) const;

    struct Core;

private:
    // Checks the subset against the array and returns its element count,
    // refused beyond the read limit for the array's element size.
    static std::uint64_t check_subset(const Core& core, const ArraySubset& subset);
    // Reads the checked subset into `bytes` (fixed-size types) or `strings`,
    // which `owner` keeps alive for chunk reads that outlive a dropped read.
    static Task<void> read_into(std::shared_ptr<const Core> core, ArraySubset subset, std::shared_ptr<void> owner,
                                std::uint8_t* bytes, std::string* strings);
    static Task<ArrayData> read_data(std::shared_ptr<const Core> core, ArraySubset subset);
    static Task<std::vector<std::string>> read_strings_of(std::shared_ptr<const Core> core, ArraySubset subset);
    template <class T>
    static Task<UninitVector<T>> read_elements_of(std::shared_ptr<const Core> core, ArraySubset subset);
    static const DataType& data_type_of(const Core& core);
    std::shared_ptr<const Core> core_;
};

// The format-3 name of the array's element type ("float32", "string").
// Throws zelto::Error "Array data type must have a V3 name", followed by the
// array's path and its format-2 type, for a type that has none (fixed-size
// byte and text strings, "|S4", "<U3").
std::string v3_type_name(const Array& array);

// The most elements a layer reads from one array in one read: four times
// what one data texture holds (8192 x 8192).  Metadata alone can claim any
// shape; beyond this a read fails before anything is allocated.
inline constexpr std::uint64_t kMaxLayerReadElements = std::uint64_t{1} << 28;

// Throws zelto::Error naming the array when the subset holds more than
// `limit` elements.
void check_layer_read(const Array& array, const ArraySubset& subset, std::uint64_t limit = kMaxLayerReadElements);

template <class T>
std::vector<T> ArrayData::to_vector() const {
    static_assert(element_type_of<T>().has_value(), "unsupported element type");
    check_element_type(dtype, *element_type_of<T>());
    std::vector<T> v(bytes.size() / sizeof(T));
    if (!v.empty()) std::memcpy(v.data(), bytes.data(), v.size() * sizeof(T));
    return v;
}

template <class T>
Task<UninitVector<T>> Array::read_elements(ArraySubset subset) const {
    return read_elements_of<T>(core_, std::move(subset));
}

template <class T>
Task<UninitVector<T>> Array::read_elements_of(std::shared_ptr<const Core> core, ArraySubset subset) {
    static_assert(element_type_of<T>().has_value(), "unsupported element type");
    check_element_type(data_type_of(*core), *element_type_of<T>());
    const std::uint64_t n = check_subset(*core, subset);
    auto out = std::make_shared<UninitVector<T>>(static_cast<std::size_t>(n));
    auto* bytes = reinterpret_cast<std::uint8_t*>(out->data());
    co_await read_into(core, std::move(subset), out, bytes, nullptr);
    co_return std::move(*out);
}

}  // namespace zelto::zarr
