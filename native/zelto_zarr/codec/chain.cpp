// Codec chains: decoding whole chunks, decoding straight into a read's
// result, and boxes of chunks.
#include <cstring>
#include <functional>

#include "zelto_zarr/concurrency.hpp"
#include "zelto_zarr/codec/bytes.hpp"
#include "zelto_zarr/codec/sharding.hpp"

namespace zelto::zarr {

// Follows the encoding direction: the array codecs change the representation, then each bytes
// codec maps the size before it to the size after it, an unknown size included.
std::optional<std::uint64_t> CodecChain::encoded_size(const ChunkRepr& r) const {
    ChunkRepr cur = r;
    for (auto& c : array_to_array) cur = c->encoded_repr(cur);
    auto size = array_to_bytes->encoded_size(cur);
    for (auto& c : bytes_to_bytes) size = c->encoded_size(size);
    return size;
}

// A forward pass first records what each codec received when encoding, then the codecs are undone
// from last to first. reprs[k] is the input of array codec k, reprs.back() that of the
// array-to-bytes codec, and sizes[i] the input size of bytes codec i, which is the size its
// decoding should give.
ChunkArray CodecChain::decode(std::span<const std::uint8_t> in, const ChunkRepr& r) const {
    std::vector<ChunkRepr> reprs{r};
    for (auto& c : array_to_array) reprs.push_back(c->encoded_repr(reprs.back()));
    std::vector<std::optional<std::uint64_t>> sizes{array_to_bytes->encoded_size(reprs.back())};
    for (auto& c : bytes_to_bytes) sizes.push_back(c->encoded_size(sizes.back()));
    Bytes cur;
    std::span<const std::uint8_t> data = in;
    for (std::size_t i = bytes_to_bytes.size(); i-- > 0;) {
        // From the second round on data points into cur, so cur may be replaced only after decode
        // has returned.
        Bytes next = bytes_to_bytes[i]->decode(data, sizes[i], sizes[i] ? *sizes[i] : kMaxChunkBytes);
        cur = std::move(next);
        data = cur;
    }
    // Without bytes codecs data is still the caller's memory and has to be copied; otherwise cur
    // is ours and can be handed over.
    ChunkArray a = bytes_to_bytes.empty() ? array_to_bytes->decode(data, reprs.back())
                                          : array_to_bytes->decode_owned(std::move(cur), reprs.back());
    for (std::size_t k = array_to_array.size(); k-- > 0;) a = array_to_array[k]->decode(std::move(a), reprs[k]);
    return a;
}

// Holds when the decoded bytes are already the final elements: no transpose, no byte swap, and at
// most one bytes codec that can write straight to the target.
bool CodecChain::decodes_into(const ChunkRepr& r) const {
    if (!array_to_array.empty() || bytes_to_bytes.size() > 1 || r.dtype.is_variable_length()) return false;
    const auto* bytes = dynamic_cast<const BytesCodec*>(array_to_bytes.get());
    return bytes && bytes->plain(r);
}

// A false result is no error. The caller then takes the full decode, which reports problems such
// as a wrong size.
bool CodecChain::decode_into(std::span<const std::uint8_t> in, const ChunkRepr& r, std::span<std::uint8_t> out) const {
    if (!decodes_into(r) || *array_to_bytes->encoded_size(r) != out.size()) return false;
    if (bytes_to_bytes.empty()) {
        if (in.size() != out.size()) return false;
        if (!in.empty()) std::memcpy(out.data(), in.data(), in.size());
        return true;
    }
    return bytes_to_bytes.front()->decode_into(in, out);
}

namespace {
// True when the box `region` at `start` of an array of `shape` is one
// contiguous run of its row-major elements.
bool contiguous_box(const Shape& shape, const Shape& region) {
    // Leading axes of extent 1 are skipped; the first longer axis may be partial, but every axis
    // after it must be full. In shape [4, 5, 6] the region [1, 2, 6] is one run, while [2, 2, 6]
    // is not, since it takes 2 of 5 on the middle axis.
    std::size_t d = 0;
    while (d < region.size() && region[d] == 1) ++d;
    for (std::size_t k = d + 1; k < region.size(); ++k)
        if (region[k] != shape[k]) return false;
    return true;
}

// Folds the index axis by axis: position [2, 3] in shape [4, 5] gives 2 * 5 + 3 = 13.
std::uint64_t linear_offset(const Shape& shape, const Shape& at) {
    std::uint64_t off = 0;
    for (std::size_t d = 0; d < shape.size(); ++d) off = off * shape[d] + at[d];
    return off;
}

// A decode buffer of the calling thread, reused across chunks of up to
// kScratchBytes (reached through a call, never held across a suspension).
constexpr std::size_t kScratchBytes = std::size_t{16} << 20;
[[gnu::noinline]] Bytes& thread_scratch() {
    thread_local Bytes scratch;
    return scratch;
}
}  // namespace

// Tries the cheapest way first: straight into dst if the whole chunk lands there as one run, else
// through the scratch buffer if the chunk is small enough, else a full decode. When dst holds
// fixed-size elements, its elem_size must equal the size of the chunk's type, as offsets and
// lengths are computed from both.
void decode_chunk_into(const CodecChain& chain, std::span<const std::uint8_t> in, const ChunkRepr& repr,
                       const Shape& region_start, const Shape& region, const ElementView& dst, const Shape& dst_start) {
    const std::size_t es = dst.elem_size;
    if (es > 0 && !repr.dtype.is_variable_length()) {
        const std::uint64_t chunk_bytes =
            checked_bytes(checked_product(repr.shape), repr.dtype.size, kMaxChunkBytes, "a chunk");
        if (region == repr.shape && contiguous_box(*dst.shape, region)) {
            std::uint8_t* at = dst.bytes + linear_offset(*dst.shape, dst_start) * es;
            // If this returns false, control drops to the full decode, whose copy rewrites the
            // whole region.
            if (chain.decode_into(in, repr, {at, static_cast<std::size_t>(chunk_bytes)})) return;
        } else if (chunk_bytes <= kScratchBytes) {
            Bytes& scratch = thread_scratch();
            // The buffer only grows and may hold bytes of an earlier, larger chunk, so the spans
            // are cut to chunk_bytes.
            if (scratch.size() < chunk_bytes) scratch.resize(static_cast<std::size_t>(chunk_bytes));
            if (chain.decode_into(in, repr, {scratch.data(), static_cast<std::size_t>(chunk_bytes)})) {
                ElementView src;
                src.shape = &repr.shape;
                src.elem_size = es;
                src.bytes = scratch.data();
                copy_region(src, region_start, dst, dst_start, region);
                return;
            }
        }
    }
    ChunkArray full = chain.decode(in, repr);
    copy_region(view_of(full), region_start, dst, dst_start, region);
}

// Non-null only if sharding is the sole codec. Any codec around it would have to be undone over
// the whole value before parts of the shard could be addressed. The pointer belongs to the chain.
const ShardingCodec* CodecChain::sharding_only() const {
    if (!array_to_array.empty() || !bytes_to_bytes.empty()) return nullptr;
    return dynamic_cast<const ShardingCodec*>(array_to_bytes.get());
}

namespace {
// A whole chunk that cannot be decoded in place is taken directly from decode, which saves a copy.
// Otherwise out is sized for the region first; elem_size 0 marks an array of strings.
void decode_and_crop(const CodecChain& chain, const Bytes& bytes, const ChunkRepr& repr, const Shape& region_start,
                     const Shape& region_shape, ChunkArray& out) {
    if (region_shape == repr.shape && !chain.decodes_into(repr)) {
        out = chain.decode(bytes, repr);
        return;
    }
    out.shape = region_shape;
    out.elem_size = repr.dtype.is_variable_length() ? 0 : repr.dtype.size;
    std::uint64_t n = checked_product(region_shape);
    if (out.elem_size == 0) out.strings.resize(static_cast<std::size_t>(n));
    else out.bytes.resize(static_cast<std::size_t>(n * out.elem_size));
    decode_chunk_into(chain, bytes, repr, region_start, region_shape, view_of(out), Shape(region_shape.size(), 0));
}
}  // namespace

// The parameters are taken by value because the coroutine can suspend, and references to a
// caller's temporaries might be gone when it resumes. An empty result means the source has no
// value.
Task<std::optional<ChunkArray>> decode_region(std::shared_ptr<const CodecChain> chain,
                                              std::shared_ptr<const ByteSource> src, ChunkRepr repr,
                                              Shape region_start, Shape region_shape) {
    if (const ShardingCodec* sh = chain->sharding_only()) {
        // Shares ownership with the chain while pointing at the codec inside it, so the chain
        // stays alive during the shard read.
        std::shared_ptr<const ShardingCodec> codec(chain, sh);
        co_return co_await shard_region(codec, src, std::move(repr), std::move(region_start),
                                        std::move(region_shape));
    }
    auto bytes = co_await src->read_all();
    if (!bytes) co_return std::nullopt;
    auto out = std::make_shared<ChunkArray>();
    SharedBytes data = *bytes;
    // Owns or shares everything it uses. out is a shared pointer so that copies of the function
    // object write to the same result.
    std::function<void()> work = [chain, data, repr, region_start, region_shape, out] {
        decode_and_crop(*chain, *data, repr, region_start, region_shape, *out);
    };
    // Larger chunks decode on another pool thread, so that the chunks of one
    // read decode in parallel; the caller's strand resumes with the result.
    if (data->size() >= kPoolDecodeBytes) co_await run_on_pool(std::move(work));
    else work();
    co_return std::move(*out);
}

}  // namespace zelto::zarr
