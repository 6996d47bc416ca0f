// The zstd codec (bytes to bytes).
#include <algorithm>

#include <zstd.h>

#include "zelto_zarr/codec/common.hpp"

namespace zelto::zarr {

namespace {
// The decompression context of the calling thread, reused by every zstd
// chunk it decodes (reached through a call, never held across a suspension).
[[gnu::noinline]] ZSTD_DCtx* thread_zstd_context() {
    thread_local struct Holder {
        ZSTD_DCtx* p = ZSTD_createDCtx();
        ~Holder() { ZSTD_freeDCtx(p); }
    } holder;
    if (!holder.p) throw codec_error("zstd", "cannot create a decompression context");
    // Drops the state of a frame that an earlier call may have left unfinished when it threw; the
    // context and its parameters stay.
    ZSTD_DCtx_reset(holder.p, ZSTD_reset_session_only);
    return holder.p;
}

class ZstdCodec final : public BytesToBytesCodec {
public:
    // Returns false instead of throwing, possibly after writing part of out. A first frame whose
    // recorded size differs from out.size() is turned down before any decompression, which
    // includes data split over several frames; decode handles those.
    bool decode_into(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) const override {
        unsigned long long fcs = ZSTD_getFrameContentSize(in.data(), in.size());
        if (fcs == ZSTD_CONTENTSIZE_ERROR || (fcs != ZSTD_CONTENTSIZE_UNKNOWN && fcs != out.size())) return false;
        std::size_t r = ZSTD_decompressDCtx(thread_zstd_context(), out.data(), out.size(), in.data(), in.size());
        return !ZSTD_isError(r) && r == out.size();
    }
    std::optional<std::uint64_t> encoded_size(std::optional<std::uint64_t>) const override { return std::nullopt; }
    Bytes decode(std::span<const std::uint8_t> in, std::optional<std::uint64_t> expected,
                 std::uint64_t limit) const override {
        // With a known result size, that size also becomes the limit, so any surplus output is
        // caught while streaming.
        if (expected) limit = std::min(limit, *expected);
        // The starting guess when no size is recorded: four times the input, at least 4096 bytes,
        // never above the limit. An input of 2000 bytes starts with 8000.
        std::uint64_t initial = std::min<std::uint64_t>(limit, std::max<std::uint64_t>(in.size() * 4, 4096));
        unsigned long long fcs = ZSTD_getFrameContentSize(in.data(), in.size());
        if (fcs == ZSTD_CONTENTSIZE_ERROR) throw codec_error("zstd", "not a zstd frame");
        if (fcs != ZSTD_CONTENTSIZE_UNKNOWN) {
            if (fcs > limit) throw too_big("zstd", limit);
            initial = std::max<std::uint64_t>(fcs, 1);
        }
        // The size the chain expects takes precedence over the frame's own, which covers only the
        // first frame. At least one byte is allocated so that an expected size of 0 still gives
        // the stream a buffer.
        if (expected) initial = std::max<std::uint64_t>(*expected, 1);
        struct {
            ZSTD_DCtx* p;
        } ctx{thread_zstd_context()};
        Bytes out(static_cast<std::size_t>(initial));
        std::size_t used = 0;
        ZSTD_inBuffer input{in.data(), in.size(), 0};
        for (;;) {
            if (used == out.size()) {
                if (out.size() >= limit) {
                    // Full: anything more is too much.
                    std::uint8_t probe = 0;
                    ZSTD_outBuffer ob{&probe, 1, 0};
                    // The buffer is full at the limit, but the frame may still have its ending to
                    // read. A one-byte probe lets it finish and reveals any further output.
                    std::size_t r = ZSTD_decompressStream(ctx.p, &ob, &input);
                    if (ZSTD_isError(r)) throw codec_error("zstd", ZSTD_getErrorName(r));
                    if (ob.pos > 0) throw too_big("zstd", limit);
                    if (r == 0 && input.pos == input.size) break;
                    if (input.pos == input.size) throw codec_error("zstd", "the compressed data is truncated");
                    continue;
                }
                out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(limit, out.size() * 2)));
            }
            ZSTD_outBuffer ob{out.data() + used, out.size() - used, 0};
            std::size_t before = input.pos;
            std::size_t r = ZSTD_decompressStream(ctx.p, &ob, &input);
            if (ZSTD_isError(r)) throw codec_error("zstd", ZSTD_getErrorName(r));
            used += ob.pos;
            // A return of 0 marks the end of a frame, not of the data. If input remains, the loop
            // goes on with the next frame into the same buffer.
            if (r == 0 && input.pos == input.size) break;
            // No output and no input consumed although there is room means the stream waits for
            // bytes that do not exist.
            if (ob.pos == 0 && input.pos == before && used < out.size())
                throw codec_error("zstd", "the compressed data is truncated");
        }
        out.resize(used);
        check_result_size("zstd", used, expected);
        return out;
    }
};
}  // namespace

std::shared_ptr<const BytesToBytesCodec> make_zstd_codec() { return std::make_shared<ZstdCodec>(); }

}  // namespace zelto::zarr
