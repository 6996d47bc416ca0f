// CRC-32C and the crc32c checksum codec.
#include <array>

#include "zelto_zarr/codec/common.hpp"

namespace zelto::zarr {

namespace {
// The register shifts right, so bits are taken lowest first and the polynomial constant is written
// bit-reversed to match. Entry 0x80 shows it: seven plain shifts bring the value to 1, and the
// eighth step xors in the constant, which leaves t[128] = 0x82F63B78.
constexpr std::array<std::uint32_t, 256> make_crc_table() {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
        t[i] = c;
    }
    return t;
}
constexpr auto kCrcTable = make_crc_table();
}  // namespace

// The inversions on entry and exit cancel between chained calls, so crc32c(b, crc32c(a)) equals
// the checksum of a followed by b. Empty data returns crc unchanged.
std::uint32_t crc32c(std::span<const std::uint8_t> data, std::uint32_t crc) {
    crc = ~crc;
    for (auto b : data) crc = kCrcTable[(crc ^ b) & 0xff] ^ (crc >> 8);
    return ~crc;
}

namespace {
class Crc32cCodec final : public BytesToBytesCodec {
public:
    std::optional<std::uint64_t> encoded_size(std::optional<std::uint64_t> d) const override {
        if (!d) return std::nullopt;
        return *d + 4;
    }
    Bytes decode(std::span<const std::uint8_t> in, std::optional<std::uint64_t> expected,
                 std::uint64_t limit) const override {
        if (in.size() < 4) throw codec_error("crc32c", "the data is shorter than its checksum");
        auto body = in.first(in.size() - 4);
        // The last four bytes are the little-endian checksum and cover only what precedes them: 12
        // bytes of input are 8 of data and 4 of checksum.
        std::uint32_t stored = le32(in.data() + in.size() - 4);
        if (crc32c(body) != stored) throw codec_error("crc32c", "checksum mismatch");
        check_result_size("crc32c", body.size(), expected);
        if (body.size() > limit) throw too_big("crc32c", limit);
        return Bytes(body.begin(), body.end());
    }
};
}  // namespace

std::shared_ptr<const BytesToBytesCodec> make_crc32c_codec() { return std::make_shared<Crc32cCodec>(); }

}  // namespace zelto::zarr
