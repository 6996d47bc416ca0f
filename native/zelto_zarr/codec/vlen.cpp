// The vlen-utf8 and vlen-bytes codecs (array to bytes) of variable-length elements.
#include "zelto_zarr/codec/common.hpp"

namespace zelto::zarr {

namespace {
// Decodes each sequence to its code point and so rejects more than bad lead and continuation
// bytes: C3 A9 gives 0xE9 and passes, while C0 80 gives 0 in two bytes and fails as overlong.
bool valid_utf8(const std::uint8_t* p, std::size_t n) {
    std::size_t i = 0;
    while (i < n) {
        std::uint8_t c = p[i];
        if (c < 0x80) { ++i; continue; }
        std::size_t len = 0;
        std::uint32_t cp = 0;
        if ((c & 0xe0) == 0xc0) { len = 2; cp = c & 0x1f; }
        else if ((c & 0xf0) == 0xe0) { len = 3; cp = c & 0x0f; }
        else if ((c & 0xf8) == 0xf0) { len = 4; cp = c & 0x07; }
        else return false;
        if (n - i < len) return false;
        for (std::size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (p[i + k] & 0x3f);
        }
        // Three rules meet here: the shortest encoding is required, nothing lies above 0x10ffff,
        // and surrogates are refused. F4 90 80 80 gives 0x110000 and fails.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
            (cp >= 0xd800 && cp <= 0xdfff))
            return false;
        i += len;
    }
    return true;
}

class VlenCodec final : public ArrayToBytesCodec {
public:
    VlenCodec(std::string name, bool utf8) : name_(std::move(name)), utf8_(utf8) {}
    std::optional<std::uint64_t> encoded_size(const ChunkRepr&) const override { return std::nullopt; }
    // The layout is a 32-bit element count, then a 32-bit length and the bytes of each element.
    // "ab" and an empty string take 4 + 6 + 4 = 14 bytes.
    ChunkArray decode(std::span<const std::uint8_t> in, const ChunkRepr& r) const override {
        const std::uint64_t n = checked_product(r.shape);
        if (in.size() < 4) throw codec_error(name_, "the chunk is shorter than its header");
        const std::uint64_t count = le32(in.data());
        if (count != n)
            throw codec_error(name_, "the chunk holds " + std::to_string(count) + " elements, expected " +
                                         std::to_string(n));
        // Each element needs at least its 4-byte length, so a count the data cannot hold is
        // refused before the reserve below allocates for it.
        if (n > (in.size() - 4) / 4) throw codec_error(name_, "the chunk is truncated");
        ChunkArray a;
        a.shape = r.shape;
        a.elem_size = 0;
        a.strings.reserve(static_cast<std::size_t>(n));
        std::size_t pos = 4;
        for (std::uint64_t i = 0; i < n; ++i) {
            if (in.size() - pos < 4) throw codec_error(name_, "the chunk is truncated");
            std::uint32_t len = le32(in.data() + pos);
            pos += 4;
            // pos never passes in.size(), so these subtractions cannot wrap; comparing pos + len
            // with the size would lack that guarantee where size_t is narrow.
            if (in.size() - pos < len) throw codec_error(name_, "the chunk is truncated");
            if (utf8_ && !valid_utf8(in.data() + pos, len))
                throw codec_error(name_, "element " + std::to_string(i) + " is not valid UTF-8");
            a.strings.emplace_back(reinterpret_cast<const char*>(in.data() + pos), len);
            pos += len;
        }
        // The elements must use up the data exactly.
        if (pos != in.size()) throw codec_error(name_, "the chunk has trailing bytes");
        return a;
    }

private:
    std::string name_;
    bool utf8_;
};
}  // namespace

std::shared_ptr<const ArrayToBytesCodec> make_vlen_codec(std::string name, bool utf8) {
    return std::make_shared<VlenCodec>(std::move(name), utf8);
}

}  // namespace zelto::zarr
