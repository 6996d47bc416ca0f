// The lz4 codec of format 2 (bytes to bytes): a 32-bit size, then an lz4 block.
#include <climits>

#include <lz4.h>

#include "zelto_zarr/codec/common.hpp"

namespace zelto::zarr {

namespace {
class Lz4Codec final : public BytesToBytesCodec {
public:
    // Failure is reported as false rather than by an exception, and out may then hold partial
    // output, so the caller has to start over with decode. The header's size must equal out.size()
    // exactly.
    bool decode_into(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) const override {
        if (in.size() < 4 || le32(in.data()) != out.size() || out.size() > static_cast<std::size_t>(INT_MAX) ||
            in.size() - 4 > static_cast<std::size_t>(INT_MAX))
            return false;
        // A header of zero is complete by itself, so whatever follows it is not decompressed.
        if (out.empty()) return true;
        int r = LZ4_decompress_safe(reinterpret_cast<const char*>(in.data() + 4), reinterpret_cast<char*>(out.data()),
                                    static_cast<int>(in.size() - 4), static_cast<int>(out.size()));
        return r >= 0 && static_cast<std::size_t>(r) == out.size();
    }
    std::optional<std::uint64_t> encoded_size(std::optional<std::uint64_t>) const override { return std::nullopt; }
    Bytes decode(std::span<const std::uint8_t> in, std::optional<std::uint64_t> expected,
                 std::uint64_t limit) const override {
        if (in.size() < 4) throw codec_error("lz4", "the chunk is shorter than its header");
        std::uint64_t n = le32(in.data());
        // The size in the header is held against expected and limit before the allocation below,
        // so a wrong header cannot ask for a huge buffer.
        check_result_size("lz4", n, expected);
        if (n > limit) throw too_big("lz4", limit);
        // The library takes its sizes as int, so the block and its result must both fit one before
        // the casts below.
        if (n > static_cast<std::uint64_t>(INT_MAX) || in.size() - 4 > static_cast<std::size_t>(INT_MAX))
            throw too_big("lz4", INT_MAX);
        Bytes out(static_cast<std::size_t>(n));
        if (n == 0) return out;
        int r = LZ4_decompress_safe(reinterpret_cast<const char*>(in.data() + 4), reinterpret_cast<char*>(out.data()),
                                    static_cast<int>(in.size() - 4), static_cast<int>(n));
        if (r < 0 || static_cast<std::uint64_t>(r) != n) throw codec_error("lz4", "decompression failed");
        return out;
    }
};
}  // namespace

std::shared_ptr<const BytesToBytesCodec> make_lz4_codec() { return std::make_shared<Lz4Codec>(); }

}  // namespace zelto::zarr
