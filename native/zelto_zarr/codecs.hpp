// Decoded chunk arrays, byte sources and the codec pipeline of Zarr chunks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zelto_zarr/data_type.hpp"
#include "zelto_zarr/storage.hpp"

namespace zelto::zarr {

using Shape = std::vector<std::uint64_t>;

// Largest decoded chunk, and largest result of one read, in bytes.
inline constexpr std::uint64_t kMaxChunkBytes = std::uint64_t{1} << 32;
inline constexpr std::uint64_t kMaxReadBytes = std::uint64_t{1} << 34;

// Product of the extents, or an ArrayError (TooLarge) when it overflows 64 bits.
std::uint64_t checked_product(const Shape& s);
// n * size in bytes, refused (TooLarge) beyond `limit` or on overflow.
std::uint64_t checked_bytes(std::uint64_t n, std::size_t size, std::uint64_t limit, const char* what);

// What a codec sees of a chunk: its shape, element type and fill value.
struct ChunkRepr {
    Shape shape;
    DataType dtype;
    FillValue fill;
};

// Elements of a chunk (or of a region of one) in row-major order: raw bytes
// in native byte order for fixed-size types, texts for variable-length ones.
struct ChunkArray {
    Shape shape;
    std::size_t elem_size = 0;  // 0: variable-length, elements in `strings`
    Bytes bytes;
    std::vector<std::string> strings;

    // A chunk of the given shape filled with the fill value (sizes checked).
    static ChunkArray filled(const Shape& shape, const DataType& t, const FillValue& fill);
};

// A writable or readable view of row-major elements for region copies.
struct ElementView {
    const Shape* shape = nullptr;
    std::size_t elem_size = 0;
    std::uint8_t* bytes = nullptr;       // fixed-size elements
    std::string* strings = nullptr;      // variable-length elements
};
ElementView view_of(ChunkArray& a);

// Copies the box `region` at `src_start` of src to `dst_start` of dst.
void copy_region(const ElementView& src, const Shape& src_start, const ElementView& dst, const Shape& dst_start,
                 const Shape& region);
// Writes the fill value into the box `region` at `dst_start` of dst.
void fill_region(const ElementView& dst, const Shape& dst_start, const Shape& region, const FillValue& fill);

// Where the encoded bytes of a chunk come from: a store key, or a range of
// another source.  Absent answers mean the value does not exist.  Storage
// failures are thrown as StorageFailure (or another zelto::Error).
class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual Task<std::optional<SharedBytes>> read_all() const = 0;
    virtual Task<std::optional<SharedBytes>> read_range(ByteRange r) const = 0;
};

std::shared_ptr<const ByteSource> storage_source(std::shared_ptr<ReadableStorage> storage, std::string key);
std::shared_ptr<const ByteSource> memory_source(SharedBytes bytes);
// The bytes [offset, offset + length) of a parent source; reads outside it are codec errors.
std::shared_ptr<const ByteSource> sub_source(std::shared_ptr<const ByteSource> parent, std::uint64_t offset,
                                             std::uint64_t length);

class ArrayToArrayCodec {
public:
    virtual ~ArrayToArrayCodec() = default;
    virtual ChunkRepr encoded_repr(const ChunkRepr& decoded) const = 0;
    virtual ChunkArray decode(ChunkArray encoded, const ChunkRepr& decoded) const = 0;
};

class ArrayToBytesCodec {
public:
    virtual ~ArrayToBytesCodec() = default;
    // The exact encoded size when it follows from the representation.
    virtual std::optional<std::uint64_t> encoded_size(const ChunkRepr& r) const = 0;
    virtual ChunkArray decode(std::span<const std::uint8_t> in, const ChunkRepr& r) const = 0;
    // The same for bytes the codec may take over.
    virtual ChunkArray decode_owned(Bytes in, const ChunkRepr& r) const { return decode(in, r); }
};

class BytesToBytesCodec {
public:
    virtual ~BytesToBytesCodec() = default;
    virtual std::optional<std::uint64_t> encoded_size(std::optional<std::uint64_t> decoded) const = 0;
    // Decodes `in`; the result must be exactly `expected` bytes when known, and
    // never more than `limit` bytes.
    virtual Bytes decode(std::span<const std::uint8_t> in, std::optional<std::uint64_t> expected,
                         std::uint64_t limit) const = 0;
    // Decodes `in` into exactly `out.size()` bytes without allocating.  False
    // when the codec cannot, or the data does not decode to exactly that size:
    // decode() then tells why.
    virtual bool decode_into(std::span<const std::uint8_t>, std::span<std::uint8_t>) const { return false; }
};

class ShardingCodec;

// The codecs of one array (or of the inner chunks of a shard) in encoding order.
class CodecChain {
public:
    std::vector<std::shared_ptr<const ArrayToArrayCodec>> array_to_array;
    std::shared_ptr<const ArrayToBytesCodec> array_to_bytes;
    std::vector<std::shared_ptr<const BytesToBytesCodec>> bytes_to_bytes;

    // Decodes a whole encoded chunk.  Throws ArrayError.
    ChunkArray decode(std::span<const std::uint8_t> in, const ChunkRepr& r) const;
    // Decodes a whole encoded chunk of fixed-size elements straight into `out`
    // (row-major, native byte order, exactly the chunk's size) when the chain
    // allows it: at most one compressor over plain bytes.  False otherwise, or
    // when the data does not decode cleanly: decode() then gives the result or
    // the error.
    bool decode_into(std::span<const std::uint8_t> in, const ChunkRepr& r, std::span<std::uint8_t> out) const;
    // Whether decode_into may succeed for chunks of this representation.
    bool decodes_into(const ChunkRepr& r) const;
    std::optional<std::uint64_t> encoded_size(const ChunkRepr& r) const;
    // The sharding codec when it is the chain's only codec (partial reads).
    const ShardingCodec* sharding_only() const;
};

// Decodes the box `region` (chunk coordinates) of the chunk behind `src`.
// Absent when the chunk does not exist.  Throws ArrayError or StorageFailure.
Task<std::optional<ChunkArray>> decode_region(std::shared_ptr<const CodecChain> chain,
                                              std::shared_ptr<const ByteSource> src, ChunkRepr repr,
                                              Shape region_start, Shape region_shape);

// Decodes the encoded chunk `in` (representation `repr`) and writes its box
// `region` at `region_start` to `dst_start` of dst.  Whole chunks that are
// contiguous in dst decode straight into it.  Throws ArrayError.
void decode_chunk_into(const CodecChain& chain, std::span<const std::uint8_t> in, const ChunkRepr& repr,
                       const Shape& region_start, const Shape& region, const ElementView& dst, const Shape& dst_start);

// Encoded chunks of at least this many bytes are decoded on another thread
// of the pool, so that the chunks of one read decode in parallel.
inline constexpr std::size_t kPoolDecodeBytes = 16 * 1024;

// Builds the chain of a format-3 "codecs" list for chunks of representation `r`.
std::shared_ptr<const CodecChain> build_codecs_v3(const Json& codecs, const ChunkRepr& r);
// Builds the chain of a format-2 array: order, filters, compressor.
std::shared_ptr<const CodecChain> build_codecs_v2(bool fortran_order, bool big_endian, const Json& filters,
                                                  const Json& compressor, const ChunkRepr& r);

// CRC-32C (Castagnoli) of a byte string.
std::uint32_t crc32c(std::span<const std::uint8_t> data, std::uint32_t crc = 0);

}  // namespace zelto::zarr
