// The gzip and zlib codecs (bytes to bytes).
#include <algorithm>
#include <climits>

#include <zlib.h>

#include "zelto_zarr/codec/common.hpp"

namespace zelto::zarr {

namespace {
// Inflates into a buffer that grows as needed, up to one byte past the limit. That extra byte is
// how an oversized stream shows itself.
class ZlibCodec final : public BytesToBytesCodec {
public:
    ZlibCodec(std::string name, bool gzip) : name_(std::move(name)), gzip_(gzip) {}
    std::optional<std::uint64_t> encoded_size(std::optional<std::uint64_t>) const override { return std::nullopt; }
    Bytes decode(std::span<const std::uint8_t> in, std::optional<std::uint64_t> expected,
                 std::uint64_t limit) const override {
        if (expected) limit = std::min(limit, *expected);
        // zlib counts its input in a uInt, so a longer input could not be passed in one piece.
        if (in.size() > UINT_MAX) throw codec_error(name_, "the compressed data is too large");
        z_stream zs{};
        // The 15 asks for the largest window, and adding 16 makes zlib expect a gzip wrapper
        // instead of a zlib one.
        if (inflateInit2(&zs, gzip_ ? 15 + 16 : 15) != Z_OK) throw codec_error(name_, "cannot initialise zlib");
        // Releases the inflate state on each way out, including the throws below. It is declared
        // only after the initialisation has succeeded.
        struct End {
            z_stream* z;
            ~End() { inflateEnd(z); }
        } end{&zs};
        // A known size is allocated at once. Otherwise the guess is four times the input and at
        // least 4096 bytes, so 500 bytes of input start with 4096.
        std::uint64_t initial = expected ? std::max<std::uint64_t>(*expected, 1)
                                         : std::min<std::uint64_t>(limit + 1, std::max<std::uint64_t>(in.size() * 4, 4096));
        Bytes out(static_cast<std::size_t>(std::max<std::uint64_t>(initial, 1)));
        zs.next_in = const_cast<Bytef*>(in.data());
        zs.avail_in = static_cast<uInt>(in.size());
        std::size_t used = 0;
        for (;;) {
            if (used == out.size()) {
                if (out.size() > limit) throw too_big(name_, limit);
                out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(limit + 1, out.size() * 2)));
                if (used == out.size()) {
                    // At the limit: one more byte tells whether the stream is done.
                    out.resize(used + 1);
                }
            }
            std::size_t room = std::min<std::size_t>(out.size() - used, UINT_MAX);
            zs.next_out = out.data() + used;
            zs.avail_out = static_cast<uInt>(room);
            int r = inflate(&zs, Z_NO_FLUSH);
            // zlib lowers avail_out by what it wrote, so the difference is this round's output.
            used += room - zs.avail_out;
            if (r == Z_STREAM_END) break;
            // Z_BUF_ERROR only means that no progress was possible. With input left over, the next
            // round offers more room; with none left, the stream ended early.
            if (r == Z_BUF_ERROR && zs.avail_in == 0) throw codec_error(name_, "the compressed data is truncated");
            if (r != Z_OK && r != Z_BUF_ERROR)
                throw codec_error(name_, zs.msg ? zs.msg : "invalid compressed data");
            if (used > limit) throw too_big(name_, limit);
        }
        if (used > limit) throw too_big(name_, limit);
        out.resize(used);
        check_result_size(name_, used, expected);
        return out;
    }

private:
    std::string name_;
    bool gzip_;
};
}  // namespace

std::shared_ptr<const BytesToBytesCodec> make_zlib_codec(std::string name, bool gzip) {
    return std::make_shared<ZlibCodec>(std::move(name), gzip);
}

}  // namespace zelto::zarr
