// The bytes codec (array to bytes): fixed-size elements in either byte order.
#pragma once

#include <algorithm>
#include <bit>

#include "zelto_zarr/codec/common.hpp"

namespace zelto::zarr {

// The encoded form is the elements laid out one after another, so decoding is a copy plus, where
// the orders differ, a swap within each unit.
class BytesCodec final : public ArrayToBytesCodec {
public:
    explicit BytesCodec(bool big) : big_(big) {}
    std::optional<std::uint64_t> encoded_size(const ChunkRepr& r) const override {
        return checked_bytes(checked_product(r.shape), r.dtype.size, kMaxChunkBytes, "a chunk");
    }
    ChunkArray decode(std::span<const std::uint8_t> in, const ChunkRepr& r) const override {
        check_size(in.size(), r);
        return decode_owned(Bytes(in.begin(), in.end()), r);
    }
    // Keeps the buffer it is given and swaps in place, so no second buffer is needed.
    ChunkArray decode_owned(Bytes in, const ChunkRepr& r) const override {
        check_size(in.size(), r);
        ChunkArray a;
        a.shape = r.shape;
        a.elem_size = r.dtype.size;
        a.bytes = std::move(in);
        const std::size_t unit = r.dtype.swap_unit();
        // Swaps only when the stored order differs from the machine's. On a little-endian machine
        // with unit 4, the big-endian bytes 00 00 01 02 become 02 01 00 00, which is 258.
        if (unit > 1 && big_ != (std::endian::native == std::endian::big)) {
            for (std::size_t i = 0; i + unit <= a.bytes.size(); i += unit)
                std::reverse(a.bytes.begin() + static_cast<std::ptrdiff_t>(i),
                             a.bytes.begin() + static_cast<std::ptrdiff_t>(i + unit));
        }
        return a;
    }

    // True when decoding is a plain copy (no byte swapping).
    bool plain(const ChunkRepr& r) const {
        // Must stay the exact negation of the swap condition in decode_owned, because
        // CodecChain::decode_into copies raw bytes on the strength of it.
        return r.dtype.swap_unit() <= 1 || big_ == (std::endian::native == std::endian::big);
    }

private:
    void check_size(std::size_t got, const ChunkRepr& r) const {
        const std::uint64_t expect = *encoded_size(r);
        if (got != expect)
            throw codec_error("bytes", "the chunk has " + std::to_string(got) + " bytes, expected " +
                                           std::to_string(expect));
    }
    bool big_;
};

}  // namespace zelto::zarr
