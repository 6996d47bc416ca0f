// The blosc codec (bytes to bytes).
#include <climits>

#include <blosc.h>

#include "zelto_zarr/codec/common.hpp"

namespace zelto::zarr {

namespace {
// Decompresses blosc chunks, taking the decompressed size from the blosc header and accepting a
// result only when exactly that many bytes come out. One path fills a buffer the caller has
// already sized and reports failure as false; the other allocates its own and throws.
class BloscCodec final : public BytesToBytesCodec {
public:
    bool decode_into(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) const override {
        std::size_t nbytes = 0;
        // The size must match before decompression starts: a header stating 400 bytes for a
        // 396-byte `out` returns false with nothing written.
        if (in.size() < BLOSC_MIN_HEADER_LENGTH || blosc_cbuffer_validate(in.data(), in.size(), &nbytes) != 0 ||
            nbytes != out.size() || nbytes > static_cast<std::size_t>(INT_MAX))
            return false;
        if (nbytes == 0) return true;
        // The ctx call uses no global blosc state, so concurrent decodes need no setup or lock;
        // the 1 is its thread count.
        int r = blosc_decompress_ctx(in.data(), out.data(), out.size(), 1);
        return r >= 0 && static_cast<std::size_t>(r) == nbytes;
    }
    // Compressed length depends on the data, so it can't be predicted.
    std::optional<std::uint64_t> encoded_size(std::optional<std::uint64_t>) const override { return std::nullopt; }
    Bytes decode(std::span<const std::uint8_t> in, std::optional<std::uint64_t> expected,
                 std::uint64_t limit) const override {
        if (in.size() < BLOSC_MIN_HEADER_LENGTH) throw codec_error("blosc", "the chunk is shorter than its header");
        std::size_t nbytes = 0;
        if (blosc_cbuffer_validate(in.data(), in.size(), &nbytes) != 0)
            throw codec_error("blosc", "invalid blosc buffer");
        if (expected && nbytes != *expected) check_result_size("blosc", nbytes, expected);
        // Both bounds come before the allocation, since the header alone sets `nbytes`.
        if (nbytes > limit) throw too_big("blosc", limit);
        // Blosc returns the decompressed size as an int.
        if (nbytes > static_cast<std::size_t>(INT_MAX)) throw too_big("blosc", INT_MAX);
        Bytes out(nbytes);
        if (nbytes == 0) return out;
        int r = blosc_decompress_ctx(in.data(), out.data(), out.size(), 1);
        if (r < 0 || static_cast<std::size_t>(r) != nbytes) throw codec_error("blosc", "decompression failed");
        return out;
    }
};
}  // namespace

std::shared_ptr<const BytesToBytesCodec> make_blosc_codec() { return std::make_shared<BloscCodec>(); }

}  // namespace zelto::zarr
