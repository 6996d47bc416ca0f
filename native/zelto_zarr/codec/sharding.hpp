// The sharding codec (array to bytes): whole shards, and boxes of a shard
// read through its index.
#pragma once

#include <cstring>
#include <limits>
#include <utility>

#include "zelto_zarr/codec/common.hpp"

namespace zelto::zarr {

// The index holds an offset and a length for each inner chunk, in row-major order of the chunk
// grid. decode works on a whole shard in memory, while shard_region uses the same index helpers to
// read parts of one.
class ShardingCodec final : public ArrayToBytesCodec {
public:
    Shape inner_shape;
    Shape chunks_per_shard;
    std::shared_ptr<const CodecChain> inner;
    std::shared_ptr<const CodecChain> index_codecs;
    bool index_at_end = true;
    // The encoded size of the index in bytes. It has to be fixed and known beforehand, since the
    // index is found by taking this many bytes from one end of the shard.
    std::uint64_t index_size = 0;
    ChunkRepr index_repr;

    std::optional<std::uint64_t> encoded_size(const ChunkRepr&) const override { return std::nullopt; }

    ChunkRepr inner_repr(const ChunkRepr& shard) const {
        ChunkRepr r = shard;
        r.shape = inner_shape;
        return r;
    }

    // Each inner_shape extent must be nonzero, since it is used as a divisor here. The rank is
    // compared first so that the loop can index both shapes.
    void check_shard_shape(const Shape& s) const {
        if (s.size() != inner_shape.size())
            throw ArrayError(ArrayError::Kind::Metadata, "sharding: the shard shape " + shape_text(s) +
                                                             " and the inner chunk shape " + shape_text(inner_shape) +
                                                             " differ in rank");
        for (std::size_t i = 0; i < s.size(); ++i)
            if (s[i] % inner_shape[i] != 0)
                throw ArrayError(ArrayError::Kind::Metadata, "sharding: the shard shape " + shape_text(s) +
                                                                 " is not a multiple of the inner chunk shape " +
                                                                 shape_text(inner_shape));
    }

    std::vector<std::uint64_t> decode_index(std::span<const std::uint8_t> bytes) const {
        if (bytes.size() != index_size)
            throw ArrayError::codec("sharding: the shard index has " + std::to_string(bytes.size()) +
                                    " bytes, expected " + std::to_string(index_size));
        ChunkArray a = index_codecs->decode(bytes, index_repr);
        std::vector<std::uint64_t> v(a.bytes.size() / 8);
        // The index codecs deliver native-order 64-bit integers, so the bytes are copied over as
        // they are, two values to an inner chunk.
        std::memcpy(v.data(), a.bytes.data(), v.size() * 8);
        return v;
    }

    // The entry of inner chunk i: absent for an empty chunk.  Throws for invalid entries.
    static std::optional<std::pair<std::uint64_t, std::uint64_t>> entry(const std::vector<std::uint64_t>& index,
                                                                         std::size_t i) {
        constexpr auto kEmpty = std::numeric_limits<std::uint64_t>::max();
        std::uint64_t off = index[2 * i], nb = index[2 * i + 1];
        if (off == kEmpty && nb == kEmpty) return std::nullopt;
        // A single all-ones value is as invalid as a sum that passes 64 bits. Callers can
        // therefore add offset and length without overflow, but must still compare the end with
        // the size of the shard.
        if (off == kEmpty || nb == kEmpty || off > kEmpty - nb)
            throw ArrayError::codec("sharding: the index entry of inner chunk " + std::to_string(i) +
                                    " points outside the shard");
        return std::make_pair(off, nb);
    }

    ChunkArray decode(std::span<const std::uint8_t> in, const ChunkRepr& r) const override {
        check_shard_shape(r.shape);
        if (in.size() < index_size) throw ArrayError::codec("sharding: the shard is shorter than its index");
        auto index = decode_index(index_at_end ? in.last(index_size) : in.first(index_size));
        ChunkArray out = ChunkArray::filled(r.shape, r.dtype, r.fill);
        ElementView dst = view_of(out);
        ChunkRepr ir = inner_repr(r);
        const std::size_t n = chunks_per_shard.size();
        Shape c(n, 0);
        std::uint64_t total = checked_product(chunks_per_shard);
        for (std::uint64_t i = 0; i < total; ++i) {
            if (auto e = entry(index, i)) {
                // Offsets count from the start of the shard, also when the index is stored there.
                if (e->first + e->second > in.size())
                    throw ArrayError::codec("sharding: the index entry of inner chunk " + std::to_string(i) +
                                            " points outside the shard");
                ChunkArray ic = inner->decode(in.subspan(e->first, e->second), ir);
                Shape at(n);
                // Turns grid position into element position: with inner chunks of [4, 2], grid
                // position [1, 1] starts at element [4, 2].
                for (std::size_t d = 0; d < n; ++d) at[d] = c[d] * inner_shape[d];
                copy_region(view_of(ic), Shape(n, 0), dst, at, inner_shape);
            }
            // Keeps c in step with i, so it must also run for empty chunks. In a [2, 4] grid, i =
            // 5 belongs to c = [1, 1].
            for (std::size_t d = n; d-- > 0;) {
                if (++c[d] < chunks_per_shard[d]) break;
                c[d] = 0;
            }
        }
        return out;
    }
};

// Decodes the box of shape `shape` at `start` of the shard behind `src`,
// reading only its index and the inner chunks the box touches.  Absent when
// the shard does not exist.
Task<std::optional<ChunkArray>> shard_region(std::shared_ptr<const ShardingCodec> codec,
                                             std::shared_ptr<const ByteSource> src, ChunkRepr repr, Shape start,
                                             Shape shape);

}  // namespace zelto::zarr
