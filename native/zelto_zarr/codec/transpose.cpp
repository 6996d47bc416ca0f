// The transpose codec (array to array), also the order "F" of format 2.
#include <cstring>

#include "zelto_zarr/codec/common.hpp"

namespace zelto::zarr {

namespace {
class TransposeCodec final : public ArrayToArrayCodec {
public:
    // The order must be a permutation of the array's dimensions. It is not checked here, and both
    // methods use its entries as indices.
    explicit TransposeCodec(std::vector<std::size_t> order) : order_(std::move(order)) {}
    ChunkRepr encoded_repr(const ChunkRepr& d) const override {
        ChunkRepr e = d;
        for (std::size_t i = 0; i < order_.size(); ++i) e.shape[i] = d.shape[order_[i]];
        return e;
    }
    // Walks the encoded elements in their own row-major order and keeps the matching decoded
    // offset in doff, adjusted at each step instead of recomputed. An elem_size of 0 marks string
    // elements.
    ChunkArray decode(ChunkArray enc, const ChunkRepr& d) const override {
        const std::size_t n = order_.size();
        ChunkArray out;
        out.shape = d.shape;
        out.elem_size = enc.elem_size;
        std::uint64_t count = checked_product(d.shape);
        const std::size_t es = enc.elem_size;
        if (es == 0) {
            if (enc.strings.size() != count) throw codec_error("transpose", "element count mismatch");
            out.strings.resize(count);
        } else {
            if (enc.bytes.size() != count * es) throw codec_error("transpose", "element count mismatch");
            out.bytes.resize(count * es);
        }
        if (count == 0) return out;
        Shape ds = strides_of(d.shape);
        Shape step(n);
        // Moving by one along encoded dimension i moves by the stride of decoded dimension
        // order_[i]. For a decoded shape [2, 3] and order [1, 0], the steps are [1, 3] and doff
        // runs 0, 3, 1, 4, 2, 5.
        for (std::size_t i = 0; i < n; ++i) step[i] = ds[order_[i]];
        Shape idx(n, 0);
        std::uint64_t doff = 0;
        for (std::uint64_t s = 0; s < count; ++s) {
            if (es == 0) out.strings[doff] = std::move(enc.strings[s]);
            else std::memcpy(out.bytes.data() + doff * es, enc.bytes.data() + s * es, es);
            for (std::size_t a = n; a-- > 0;) {
                if (++idx[a] < enc.shape[a]) {
                    doff += step[a];
                    break;
                }
                // A finished dimension goes back to index 0, so the distance covered along it is
                // taken off before the next outer dimension advances.
                doff -= step[a] * (enc.shape[a] - 1);
                idx[a] = 0;
            }
        }
        return out;
    }

private:
    std::vector<std::size_t> order_;
};
}  // namespace

std::shared_ptr<const ArrayToArrayCodec> make_transpose_codec(std::vector<std::size_t> order) {
    return std::make_shared<TransposeCodec>(std::move(order));
}

}  // namespace zelto::zarr
