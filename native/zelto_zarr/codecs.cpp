/*
 * Builds codec chains from metadata and uses them to decode stored chunks. A CodecChain keeps its
 * array-to-array, array-to-bytes and bytes-to-bytes steps in encoding order and undoes them from
 * last to first, with sizes worked out in the forward direction to bound what the decompressors
 * produce. decode_region reads a chunk through a ByteSource and returns the wanted box. If
 * sharding is the chain's sole codec, it reads the shard's index and then only the overlapping
 * inner chunks, each through decode_region again, so shards can nest.
 */
#include "zelto_zarr/codecs.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cstring>
#include <limits>

#include <blosc.h>
#include <lz4.h>
#include <zlib.h>
#include <zstd.h>

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include "zelto_core/async.hpp"
#include "zelto_zarr/concurrency.hpp"
#include "zelto_zarr/error.hpp"

namespace zelto::zarr {

// ---------------------------------------------------------------------------
// Sizes

std::uint64_t checked_product(const Shape& s) {
    // Starting from 1 makes a rank-0 shape count as one element. The division detects an overflow
    // before the multiplication could wrap, and zero extents are kept away from it as divisors.
    std::uint64_t p = 1;
    for (auto v : s) {
        if (v != 0 && p > std::numeric_limits<std::uint64_t>::max() / v)
            throw ArrayError(ArrayError::Kind::TooLarge, "the number of elements overflows 64 bits");
        p *= v;
    }
    return p;
}

// Compares by division so that n * sz cannot overflow: with a limit of 100 and a size of 8, 12
// elements pass as 96 bytes and 13 are refused. A size of 0 is counted as 1 to keep the division
// valid.
std::uint64_t checked_bytes(std::uint64_t n, std::size_t size, std::uint64_t limit, const char* what) {
    std::uint64_t sz = size == 0 ? 1 : size;
    if (n > limit / sz)
        throw ArrayError(ArrayError::Kind::TooLarge, std::string(what) + " of " + std::to_string(n) +
                                                         " elements exceeds the limit of " + std::to_string(limit) +
                                                         " bytes");
    return n * sz;
}

namespace {
ArrayError codec_error(const std::string& codec, const std::string& text) {
    return ArrayError::codec(codec + " codec: " + text);
}

std::string shape_text(const Shape& s) {
    std::string r = "[";
    for (std::size_t i = 0; i < s.size(); ++i) r += (i ? ", " : "") + std::to_string(s[i]);
    return r + "]";
}
}  // namespace

// ---------------------------------------------------------------------------
// Chunk arrays and region copies

ChunkArray ChunkArray::filled(const Shape& shape, const DataType& t, const FillValue& fill) {
    ChunkArray a;
    a.shape = shape;
    a.elem_size = t.size;
    std::uint64_t n = checked_product(shape);
    // This check precedes both allocations. For variable-length types it counts the std::string
    // objects only, not the text they hold.
    checked_bytes(n, t.is_variable_length() ? sizeof(std::string) : t.size, kMaxChunkBytes, "a chunk");
    if (t.is_variable_length()) {
        a.strings.assign(static_cast<std::size_t>(n), fill.text);
    } else {
        a.bytes.resize(static_cast<std::size_t>(n * t.size));
        // An all-zero fill writes nothing more and relies on resize having zeroed the new bytes.
        // Any other fill must supply at least t.size bytes, because that many are copied for each
        // element.
        bool zero = std::all_of(fill.bytes.begin(), fill.bytes.end(), [](std::uint8_t b) { return b == 0; });
        if (!zero)
            for (std::size_t i = 0; i < n; ++i) std::memcpy(a.bytes.data() + i * t.size, fill.bytes.data(), t.size);
    }
    return a;
}

// The view owns nothing: it points at the array's shape and at its storage. It goes stale when the
// array is destroyed, moved from or resized. The empty one of bytes and strings is not to be used;
// elem_size tells which one counts.
ElementView view_of(ChunkArray& a) {
    ElementView v;
    v.shape = &a.shape;
    v.elem_size = a.elem_size;
    v.bytes = a.bytes.data();
    v.strings = a.strings.data();
    return v;
}

namespace {
// Strides count elements, not bytes, in row-major order: [2, 3, 4] gives [12, 4, 1]. The products
// are not checked for overflow.
Shape strides_of(const Shape& s) {
    Shape st(s.size(), 1);
    for (std::size_t i = s.size(); i-- > 1;) st[i - 1] = st[i] * s[i];
    return st;
}

// Calls f(src_offset, dst_offset, run) for every contiguous run of the box.
template <class F>
void for_each_run(const Shape& src_shape, const Shape& src_start, const Shape& dst_shape, const Shape& dst_start,
                  const Shape& region, F f) {
    // Runs lie along the last dimension, one for each position in the others, and offsets are in
    // elements. A [2, 3] box at [1, 2] of a [4, 5] source gives runs of 3 at source offsets 7 and
    // 12. The box must fit both arrays, which is not checked.
    const std::size_t n = region.size();
    for (auto r : region)
        if (r == 0) return;
    // Rank 0 has no last dimension to run along, but it still holds one element.
    if (n == 0) {
        f(0, 0, 1);
        return;
    }
    Shape ss = strides_of(src_shape), ds = strides_of(dst_shape);
    Shape idx(n, 0);
    const std::uint64_t run = region[n - 1];
    for (;;) {
        std::uint64_t so = 0, dof = 0;
        for (std::size_t d = 0; d < n; ++d) {
            so += (src_start[d] + idx[d]) * ss[d];
            dof += (dst_start[d] + idx[d]) * ds[d];
        }
        f(so, dof, run);
        // Advances all dimensions but the last, which the run has covered already. Carrying past
        // dimension 0 ends the walk, and in rank 1 that happens after the first run.
        std::size_t d = n - 1;
        for (;;) {
            if (d == 0) return;
            --d;
            if (++idx[d] < region[d]) break;
            idx[d] = 0;
        }
    }
}
}  // namespace

// Both views must have the same element size, since only the source's is consulted, and 0 selects
// the strings. The two boxes must not overlap in memory because memcpy does the copying.
void copy_region(const ElementView& src, const Shape& src_start, const ElementView& dst, const Shape& dst_start,
                 const Shape& region) {
    const std::size_t es = src.elem_size;
    for_each_run(*src.shape, src_start, *dst.shape, dst_start, region,
                 [&](std::uint64_t so, std::uint64_t dof, std::uint64_t run) {
                     if (es == 0)
                         std::copy(src.strings + so, src.strings + so + run, dst.strings + dof);
                     else
                         std::memcpy(dst.bytes + dof * es, src.bytes + so * es, run * es);
                 });
}

// Passes the region as its own source shape, which gives for_each_run a valid first box whose
// offsets are then ignored. Zero fill values are written out too, since the destination may hold
// older data.
void fill_region(const ElementView& dst, const Shape& dst_start, const Shape& region, const FillValue& fill) {
    const std::size_t es = dst.elem_size;
    for_each_run(region, Shape(region.size(), 0), *dst.shape, dst_start, region,
                 [&](std::uint64_t, std::uint64_t dof, std::uint64_t run) {
                     if (es == 0) {
                         std::fill(dst.strings + dof, dst.strings + dof + run, fill.text);
                     } else {
                         std::uint8_t* p = dst.bytes + dof * es;
                         for (std::uint64_t i = 0; i < run; ++i) std::memcpy(p + i * es, fill.bytes.data(), es);
                     }
                 });
}

// ---------------------------------------------------------------------------
// Byte sources

namespace {
// Reads one key of a storage. An absent optional from the storage is passed on as it is, and
// callers take it to mean that the chunk does not exist. The methods use members after suspending,
// so the source must outlive its tasks.
class StorageSource final : public ByteSource {
public:
    StorageSource(std::shared_ptr<ReadableStorage> s, std::string k) : storage_(std::move(s)), key_(std::move(k)) {}
    Task<std::optional<SharedBytes>> read_all() const override { co_return co_await storage_->get(key_); }
    Task<std::optional<SharedBytes>> read_range(ByteRange r) const override {
        co_return co_await storage_->get_partial(key_, r);
    }

private:
    std::shared_ptr<ReadableStorage> storage_;
    std::string key_;
};

// Serves a value already held in memory. read_all shares the buffer, while read_range copies the
// requested part into a new one. The pointer must not be null, as read_range dereferences it.
class MemorySource final : public ByteSource {
public:
    explicit MemorySource(SharedBytes b) : bytes_(std::move(b)) {}
    Task<std::optional<SharedBytes>> read_all() const override { co_return bytes_; }
    Task<std::optional<SharedBytes>> read_range(ByteRange r) const override {
        const std::uint64_t size = bytes_->size();
        std::uint64_t off = 0, len = 0;
        switch (r.kind) {
            case ByteRange::Kind::FromOffset: off = r.offset; len = r.length; break;
            case ByteRange::Kind::FromOffsetToEnd: off = r.offset; len = off <= size ? size - off : 0; break;
            // A suffix longer than the value is given an offset past the end, so that the one
            // check below refuses it. With 10 bytes, a suffix of 4 becomes offset 6, and one of 12
            // becomes offset 11 and throws.
            case ByteRange::Kind::Suffix: len = r.length; off = len <= size ? size - len : size + 1; break;
        }
        // Testing the offset first keeps size - off from wrapping around.
        if (off > size || len > size - off)
            throw ArrayError::codec("byte range at " + std::to_string(off) + " of " + std::to_string(len) +
                                    " bytes lies outside a value of " + std::to_string(size) + " bytes");
        co_return std::make_shared<const Bytes>(bytes_->begin() + static_cast<std::ptrdiff_t>(off),
                                                bytes_->begin() + static_cast<std::ptrdiff_t>(off + len));
    }

private:
    SharedBytes bytes_;
};

// Presents a window of another source as a value of its own. Ranges are relative to the window and
// are checked against its length before the parent sees them. In a window of 20 bytes at 100, a
// suffix of 8 becomes the parent's bytes 112 to 120.
class SubSource final : public ByteSource {
public:
    SubSource(std::shared_ptr<const ByteSource> p, std::uint64_t off, std::uint64_t len)
        : parent_(std::move(p)), offset_(off), length_(len) {}
    Task<std::optional<SharedBytes>> read_all() const override {
        co_return co_await fetch(offset_, length_);
    }
    Task<std::optional<SharedBytes>> read_range(ByteRange r) const override {
        std::uint64_t off = 0, len = 0;
        bool ok = true;
        switch (r.kind) {
            case ByteRange::Kind::FromOffset:
                off = r.offset; len = r.length; ok = off <= length_ && len <= length_ - off; break;
            case ByteRange::Kind::FromOffsetToEnd:
                off = r.offset; ok = off <= length_; len = ok ? length_ - off : 0; break;
            case ByteRange::Kind::Suffix:
                len = r.length; ok = len <= length_; off = ok ? length_ - len : 0; break;
        }
        if (!ok) throw ArrayError::codec("byte range lies outside a value of " + std::to_string(length_) + " bytes");
        // The sum cannot overflow: off stays within length_, and sub_source has made sure that
        // offset_ + length_ fits 64 bits.
        co_return co_await fetch(offset_ + off, len);
    }

private:
    Task<std::optional<SharedBytes>> fetch(std::uint64_t off, std::uint64_t len) const {
        // An empty range is answered without asking the parent, so the result is present even if
        // the parent's value is not.
        if (len == 0) co_return std::make_shared<const Bytes>();
        auto r = co_await parent_->read_range(ByteRange::from_offset(off, len));
        // A parent may return fewer bytes than asked for. Such a short read is an error here,
        // since decoding would otherwise go ahead on cut-off data.
        if (r && (*r)->size() != len)
            throw ArrayError::codec("the bytes at " + std::to_string(off) + " of length " + std::to_string(len) +
                                    " lie outside the shard (" + std::to_string((*r)->size()) + " bytes read)");
        co_return r;
    }
    std::shared_ptr<const ByteSource> parent_;
    std::uint64_t offset_, length_;
};
}  // namespace

std::shared_ptr<const ByteSource> storage_source(std::shared_ptr<ReadableStorage> storage, std::string key) {
    return std::make_shared<StorageSource>(std::move(storage), std::move(key));
}
std::shared_ptr<const ByteSource> memory_source(SharedBytes bytes) {
    return std::make_shared<MemorySource>(std::move(bytes));
}
std::shared_ptr<const ByteSource> sub_source(std::shared_ptr<const ByteSource> parent, std::uint64_t offset,
                                             std::uint64_t length) {
    // Written as a subtraction because offset + length could itself wrap. Only overflow is caught
    // here; whether the window lies inside the parent shows when it is read.
    if (offset > std::numeric_limits<std::uint64_t>::max() - length)
        throw ArrayError::codec("byte range at " + std::to_string(offset) + " overflows 64 bits");
    return std::make_shared<SubSource>(std::move(parent), offset, length);
}

// ---------------------------------------------------------------------------
// CRC-32C

namespace {
// Each entry is the effect of pushing one byte, lowest bit first, through eight steps of the
// division. The table is built at compile time, so no initialisation order has to be observed at
// run time.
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

// Replaces eight single-bit steps per byte by one table lookup. The crc argument is a finished
// checksum from an earlier call, and its inversion is undone first so that the calculation carries
// on where it stopped.
std::uint32_t crc32c(std::span<const std::uint8_t> data, std::uint32_t crc) {
    crc = ~crc;
    for (auto b : data) crc = kCrcTable[(crc ^ b) & 0xff] ^ (crc >> 8);
    return ~crc;
}

// ---------------------------------------------------------------------------
// Array-to-array: transpose

namespace {
// The order lists, for each encoded dimension, the decoded dimension it came from. It must be a
// permutation of the array's rank, which the builders here ensure.
class TransposeCodec final : public ArrayToArrayCodec {
public:
    explicit TransposeCodec(std::vector<std::size_t> order) : order_(std::move(order)) {}
    ChunkRepr encoded_repr(const ChunkRepr& d) const override {
        ChunkRepr e = d;
        // Order [2, 0, 1] turns the shape [2, 3, 4] into [4, 2, 3]. The data type and fill value
        // are unaffected.
        for (std::size_t i = 0; i < order_.size(); ++i) e.shape[i] = d.shape[order_[i]];
        return e;
    }
    ChunkArray decode(ChunkArray enc, const ChunkRepr& d) const override {
        const std::size_t n = order_.size();
        ChunkArray out;
        out.shape = d.shape;
        out.elem_size = enc.elem_size;
        std::uint64_t count = checked_product(d.shape);
        const std::size_t es = enc.elem_size;
        // An elem_size of 0 means that the elements are in strings and bytes is unused. The count
        // is checked in both cases, because the loop below indexes by it without further tests.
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
        // Gives the change in decoded offset for one step along each encoded dimension. With
        // decoded shape [2, 3] and order [1, 0], the strides [3, 1] become the steps [1, 3].
        for (std::size_t i = 0; i < n; ++i) step[i] = ds[order_[i]];
        Shape idx(n, 0);
        std::uint64_t doff = 0;
        for (std::uint64_t s = 0; s < count; ++s) {
            // The encoded array was passed by value, so its strings can be moved out instead of
            // copied.
            if (es == 0) out.strings[doff] = std::move(enc.strings[s]);
            else std::memcpy(out.bytes.data() + doff * es, enc.bytes.data() + s * es, es);
            // Advances the encoded index and doff together. In the [2, 3] example, the encoded
            // shape is [3, 2]: after offset 3 the inner dimension wraps, 3 is taken off again and
            // the outer step adds 1, so the next element goes to offset 1.
            for (std::size_t a = n; a-- > 0;) {
                if (++idx[a] < enc.shape[a]) {
                    doff += step[a];
                    break;
                }
                doff -= step[a] * (enc.shape[a] - 1);
                idx[a] = 0;
            }
        }
        return out;
    }

private:
    std::vector<std::size_t> order_;
};

// ---------------------------------------------------------------------------
// Array-to-bytes: bytes, vlen

class BytesCodec final : public ArrayToBytesCodec {
public:
    // The flag gives the byte order of the stored elements, not that of the machine.
    explicit BytesCodec(bool big) : big_(big) {}
    std::optional<std::uint64_t> encoded_size(const ChunkRepr& r) const override {
        // Always has a value, which check_size relies on when it dereferences the result. Throws
        // for chunks above kMaxChunkBytes.
        return checked_bytes(checked_product(r.shape), r.dtype.size, kMaxChunkBytes, "a chunk");
    }
    ChunkArray decode(std::span<const std::uint8_t> in, const ChunkRepr& r) const override {
        // Checked before the copy, so that data of the wrong size is not duplicated first.
        // decode_owned checks again because it is also called directly.
        check_size(in.size(), r);
        return decode_owned(Bytes(in.begin(), in.end()), r);
    }
    // Takes over the buffer and swaps bytes in place, so the last decompressor's output becomes
    // the array's storage without another copy.
    ChunkArray decode_owned(Bytes in, const ChunkRepr& r) const override {
        check_size(in.size(), r);
        ChunkArray a;
        a.shape = r.shape;
        a.elem_size = r.dtype.size;
        a.bytes = std::move(in);
        const std::size_t unit = r.dtype.swap_unit();
        // Reverses each group of swap_unit bytes rather than each whole element. Stored big-endian
        // with a unit of 4 and read on a little-endian machine, 00 00 00 01 becomes 01 00 00 00.
        // This condition must stay the exact opposite of plain.
        if (unit > 1 && big_ != (std::endian::native == std::endian::big)) {
            for (std::size_t i = 0; i + unit <= a.bytes.size(); i += unit)
                std::reverse(a.bytes.begin() + static_cast<std::ptrdiff_t>(i),
                             a.bytes.begin() + static_cast<std::ptrdiff_t>(i + unit));
        }
        return a;
    }

    // True when decoding is a plain copy (no byte swapping).
    bool plain(const ChunkRepr& r) const {
        // decodes_into depends on this answer to let decompressors write straight into the
        // destination, where no swap would follow.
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

// Accepts complete and shortest-form sequences only. The lead byte fixes the length and the top
// bits of the code point, and each continuation byte adds six more: C3 A9 gives 3 * 64 + 0x29 =
// 0xE9. Empty input is valid.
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
        // Without this test, a lead byte near the end would make the loop below read past the
        // element.
        if (n - i < len) return false;
        for (std::size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (p[i + k] & 0x3f);
        }
        // Refuses overlong forms, values above 0x10ffff and the surrogate range. ED A0 80, for
        // instance, has well-formed bytes but decodes to 0xD800.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
            (cp >= 0xd800 && cp <= 0xdfff))
            return false;
        i += len;
    }
    return true;
}

// Puts the value together byte by byte, so neither the machine's byte order nor the alignment of p
// matters: 2C 01 00 00 gives 300. The caller must have checked that four bytes are there. The
// casts come before the shifts to keep them out of signed int.
std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Parses a count followed by length-prefixed elements into strings, which carry raw bytes when
// utf8_ is false. The name is used in error messages only.
class VlenCodec final : public ArrayToBytesCodec {
public:
    VlenCodec(std::string name, bool utf8) : name_(std::move(name)), utf8_(utf8) {}
    std::optional<std::uint64_t> encoded_size(const ChunkRepr&) const override { return std::nullopt; }
    ChunkArray decode(std::span<const std::uint8_t> in, const ChunkRepr& r) const override {
        const std::uint64_t n = checked_product(r.shape);
        if (in.size() < 4) throw codec_error(name_, "the chunk is shorter than its header");
        const std::uint64_t count = le32(in.data());
        if (count != n)
            throw codec_error(name_, "the chunk holds " + std::to_string(count) + " elements, expected " +
                                         std::to_string(n));
        // Bounds the reserve below by the data really present, as each element takes at least four
        // bytes for its length.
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
            // Both size tests subtract pos from the size, which cannot wrap because pos is moved
            // forward only after the bytes were found to be there.
            if (in.size() - pos < len) throw codec_error(name_, "the chunk is truncated");
            if (utf8_ && !valid_utf8(in.data() + pos, len))
                throw codec_error(name_, "element " + std::to_string(i) + " is not valid UTF-8");
            a.strings.emplace_back(reinterpret_cast<const char*>(in.data() + pos), len);
            pos += len;
        }
        // A chunk of no elements must therefore consist of its 4-byte count alone.
        if (pos != in.size()) throw codec_error(name_, "the chunk has trailing bytes");
        return a;
    }

private:
    std::string name_;
    bool utf8_;
};

// ---------------------------------------------------------------------------
// Bytes-to-bytes: compressors and checksums

void check_result_size(const std::string& name, std::uint64_t got, std::optional<std::uint64_t> expected) {
    // An absent expected size accepts any result, which is the case when a later codec of the
    // chain could not predict its input's length.
    if (expected && got != *expected)
        throw codec_error(name, "decoded " + std::to_string(got) + " bytes, expected " + std::to_string(*expected));
}

ArrayError too_big(const std::string& name, std::uint64_t limit) {
    return codec_error(name, "the decoded data exceeds the expected size of " + std::to_string(limit) + " bytes");
}

// The decompression context of the calling thread, reused by every zstd
// chunk it decodes (reached through a call, never held across a suspension).
[[gnu::noinline]] ZSTD_DCtx* thread_zstd_context() {
    thread_local struct Holder {
        ZSTD_DCtx* p = ZSTD_createDCtx();
        ~Holder() { ZSTD_freeDCtx(p); }
    } holder;
    if (!holder.p) throw codec_error("zstd", "cannot create a decompression context");
    // An earlier decode on this thread may have thrown in the middle of a frame. Resetting the
    // session discards that frame, so the next one starts from a fresh state.
    ZSTD_DCtx_reset(holder.p, ZSTD_reset_session_only);
    return holder.p;
}

class ZstdCodec final : public BytesToBytesCodec {
public:
    bool decode_into(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) const override {
        unsigned long long fcs = ZSTD_getFrameContentSize(in.data(), in.size());
        // A size that the frame does not record is no reason to refuse; the comparison after
        // decompression settles it. A recorded size belongs to the first frame only, so data in
        // several frames usually ends here and is left to decode.
        if (fcs == ZSTD_CONTENTSIZE_ERROR || (fcs != ZSTD_CONTENTSIZE_UNKNOWN && fcs != out.size())) return false;
        std::size_t r = ZSTD_decompressDCtx(thread_zstd_context(), out.data(), out.size(), in.data(), in.size());
        return !ZSTD_isError(r) && r == out.size();
    }
    std::optional<std::uint64_t> encoded_size(std::optional<std::uint64_t>) const override { return std::nullopt; }
    Bytes decode(std::span<const std::uint8_t> in, std::optional<std::uint64_t> expected,
                 std::uint64_t limit) const override {
        // Tightens the limit to the expected size, so that the loop stops surplus output by
        // itself. Too little output is left to check_result_size at the end.
        if (expected) limit = std::min(limit, *expected);
        std::uint64_t initial = std::min<std::uint64_t>(limit, std::max<std::uint64_t>(in.size() * 4, 4096));
        unsigned long long fcs = ZSTD_getFrameContentSize(in.data(), in.size());
        if (fcs == ZSTD_CONTENTSIZE_ERROR) throw codec_error("zstd", "not a zstd frame");
        if (fcs != ZSTD_CONTENTSIZE_UNKNOWN) {
            // Refuses a frame by its own header, before a buffer of that size is allocated.
            if (fcs > limit) throw too_big("zstd", limit);
            initial = std::max<std::uint64_t>(fcs, 1);
        }
        // Overrides the first frame's size, which would be too small for data in several frames.
        if (expected) initial = std::max<std::uint64_t>(*expected, 1);
        struct {
            ZSTD_DCtx* p;
        } ctx{thread_zstd_context()};
        Bytes out(static_cast<std::size_t>(initial));
        std::size_t used = 0;
        ZSTD_inBuffer input{in.data(), in.size(), 0};
        for (;;) {
            // A full buffer is either enlarged, at most to the limit, or, once at the limit,
            // replaced by a one-byte probe. The probe is needed because a frame can have input
            // left to read after its last output byte.
            if (used == out.size()) {
                if (out.size() >= limit) {
                    // Full: anything more is too much.
                    std::uint8_t probe = 0;
                    ZSTD_outBuffer ob{&probe, 1, 0};
                    std::size_t r = ZSTD_decompressStream(ctx.p, &ob, &input);
                    if (ZSTD_isError(r)) throw codec_error("zstd", ZSTD_getErrorName(r));
                    if (ob.pos > 0) throw too_big("zstd", limit);
                    // Three outcomes follow a probe without output: the data is finished, it ended
                    // in the middle of a frame, or there is more input to consume and the probe is
                    // repeated.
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
            // Both conditions matter: 0 says that a frame is complete, and the input position says
            // whether another follows. Several frames are joined into one result.
            if (r == 0 && input.pos == input.size) break;
            // A round that neither read nor wrote anything, with room to spare, would repeat for
            // ever; it shows that the input stops too early.
            if (ob.pos == 0 && input.pos == before && used < out.size())
                throw codec_error("zstd", "the compressed data is truncated");
        }
        out.resize(used);
        check_result_size("zstd", used, expected);
        return out;
    }
};

class ZlibCodec final : public BytesToBytesCodec {
public:
    ZlibCodec(std::string name, bool gzip) : name_(std::move(name)), gzip_(gzip) {}
    std::optional<std::uint64_t> encoded_size(std::optional<std::uint64_t>) const override { return std::nullopt; }
    Bytes decode(std::span<const std::uint8_t> in, std::optional<std::uint64_t> expected,
                 std::uint64_t limit) const override {
        if (expected) limit = std::min(limit, *expected);
        if (in.size() > UINT_MAX) throw codec_error(name_, "the compressed data is too large");
        z_stream zs{};
        // The added 16 selects the gzip wrapper, and plain 15 the zlib one. The two are not
        // interchangeable, so the gzip_ flag has to match the stored data.
        if (inflateInit2(&zs, gzip_ ? 15 + 16 : 15) != Z_OK) throw codec_error(name_, "cannot initialise zlib");
        // Its destructor frees zlib's internal state whether the method returns or throws.
        struct End {
            z_stream* z;
            ~End() { inflateEnd(z); }
        } end{&zs};
        // Without an expected size, the guess may go to limit + 1, so that output beyond the limit
        // becomes visible as used > limit. With one, an exact buffer is enough to begin with, and
        // at least one byte is kept for empty results.
        std::uint64_t initial = expected ? std::max<std::uint64_t>(*expected, 1)
                                         : std::min<std::uint64_t>(limit + 1, std::max<std::uint64_t>(in.size() * 4, 4096));
        Bytes out(static_cast<std::size_t>(std::max<std::uint64_t>(initial, 1)));
        zs.next_in = const_cast<Bytef*>(in.data());
        zs.avail_in = static_cast<uInt>(in.size());
        std::size_t used = 0;
        for (;;) {
            if (used == out.size()) {
                // A buffer of exactly the limit may still grow by one byte, because zlib may need
                // another call to read the stream's trailer. With an expected size of 10, a full
                // 10-byte buffer grows to 11 and the next call can report the end.
                if (out.size() > limit) throw too_big(name_, limit);
                out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(limit + 1, out.size() * 2)));
                if (used == out.size()) {
                    // At the limit: one more byte tells whether the stream is done.
                    out.resize(used + 1);
                }
            }
            // avail_out is a uInt, so a larger buffer is offered in slices.
            std::size_t room = std::min<std::size_t>(out.size() - used, UINT_MAX);
            zs.next_out = out.data() + used;
            zs.avail_out = static_cast<uInt>(room);
            int r = inflate(&zs, Z_NO_FLUSH);
            used += room - zs.avail_out;
            if (r == Z_STREAM_END) break;
            // Tells a lack of input from a lack of output room, both of which zlib reports as
            // Z_BUF_ERROR. The second is cured by the next round's larger buffer.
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

// Blosc records the decoded size in its own header, so both methods validate the header first and
// then decompress in one call.
class BloscCodec final : public BytesToBytesCodec {
public:
    bool decode_into(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) const override {
        std::size_t nbytes = 0;
        if (in.size() < BLOSC_MIN_HEADER_LENGTH || blosc_cbuffer_validate(in.data(), in.size(), &nbytes) != 0 ||
            nbytes != out.size() || nbytes > static_cast<std::size_t>(INT_MAX))
            return false;
        if (nbytes == 0) return true;
        // The ctx variant avoids Blosc's global state, so chunks can be decoded on several threads
        // at once. The final 1 is the number of threads it may use itself.
        int r = blosc_decompress_ctx(in.data(), out.data(), out.size(), 1);
        return r >= 0 && static_cast<std::size_t>(r) == nbytes;
    }
    std::optional<std::uint64_t> encoded_size(std::optional<std::uint64_t>) const override { return std::nullopt; }
    Bytes decode(std::span<const std::uint8_t> in, std::optional<std::uint64_t> expected,
                 std::uint64_t limit) const override {
        if (in.size() < BLOSC_MIN_HEADER_LENGTH) throw codec_error("blosc", "the chunk is shorter than its header");
        std::size_t nbytes = 0;
        if (blosc_cbuffer_validate(in.data(), in.size(), &nbytes) != 0)
            throw codec_error("blosc", "invalid blosc buffer");
        if (expected && nbytes != *expected) check_result_size("blosc", nbytes, expected);
        // The limits are applied to the header's size before the buffer is allocated.
        if (nbytes > limit) throw too_big("blosc", limit);
        if (nbytes > static_cast<std::size_t>(INT_MAX)) throw too_big("blosc", INT_MAX);
        Bytes out(nbytes);
        if (nbytes == 0) return out;
        int r = blosc_decompress_ctx(in.data(), out.data(), out.size(), 1);
        if (r < 0 || static_cast<std::size_t>(r) != nbytes) throw codec_error("blosc", "decompression failed");
        return out;
    }
};

class Lz4Codec final : public BytesToBytesCodec {
public:
    bool decode_into(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) const override {
        // The order of the tests matters: the length test comes first because le32 reads four
        // bytes, and it also keeps in.size() - 4 from wrapping.
        if (in.size() < 4 || le32(in.data()) != out.size() || out.size() > static_cast<std::size_t>(INT_MAX) ||
            in.size() - 4 > static_cast<std::size_t>(INT_MAX))
            return false;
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
        // The header holds the decoded size, so a mismatch with the chain's expectation is found
        // without decompressing.
        check_result_size("lz4", n, expected);
        if (n > limit) throw too_big("lz4", limit);
        if (n > static_cast<std::uint64_t>(INT_MAX) || in.size() - 4 > static_cast<std::size_t>(INT_MAX))
            throw too_big("lz4", INT_MAX);
        Bytes out(static_cast<std::size_t>(n));
        if (n == 0) return out;
        int r = LZ4_decompress_safe(reinterpret_cast<const char*>(in.data() + 4), reinterpret_cast<char*>(out.data()),
                                    static_cast<int>(in.size() - 4), static_cast<int>(n));
        // A negative result is the library's error code. A smaller positive one means that the
        // block held less than the header promised.
        if (r < 0 || static_cast<std::uint64_t>(r) != n) throw codec_error("lz4", "decompression failed");
        return out;
    }
};

class Crc32cCodec final : public BytesToBytesCodec {
public:
    std::optional<std::uint64_t> encoded_size(std::optional<std::uint64_t> d) const override {
        // An unknown input size stays unknown; otherwise the checksum adds its four bytes. This
        // lets the chain tell an outer decompressor exactly how much to produce.
        if (!d) return std::nullopt;
        return *d + 4;
    }
    Bytes decode(std::span<const std::uint8_t> in, std::optional<std::uint64_t> expected,
                 std::uint64_t limit) const override {
        if (in.size() < 4) throw codec_error("crc32c", "the data is shorter than its checksum");
        auto body = in.first(in.size() - 4);
        // The checksum sits behind the data. It is compared before the data is copied out, so a
        // damaged chunk costs no allocation.
        std::uint32_t stored = le32(in.data() + in.size() - 4);
        if (crc32c(body) != stored) throw codec_error("crc32c", "checksum mismatch");
        check_result_size("crc32c", body.size(), expected);
        if (body.size() > limit) throw too_big("crc32c", limit);
        return Bytes(body.begin(), body.end());
    }
};
}  // namespace

// ---------------------------------------------------------------------------
// Sharding

class ShardingCodec final : public ArrayToBytesCodec {
public:
    // Extents must be nonzero, as they serve as divisors; the builder refuses zeros before it
    // calls check_shard_shape.
    Shape inner_shape;
    // The grid of inner chunks, equal to the shard shape divided by inner_shape. It fixes the
    // row-major numbering of the index entries.
    Shape chunks_per_shard;
    std::shared_ptr<const CodecChain> inner;
    std::shared_ptr<const CodecChain> index_codecs;
    bool index_at_end = true;
    std::uint64_t index_size = 0;
    // Describes the decoded index: the grid shape with a last dimension of 2 for offset and
    // length.
    ChunkRepr index_repr;

    std::optional<std::uint64_t> encoded_size(const ChunkRepr&) const override { return std::nullopt; }

    ChunkRepr inner_repr(const ChunkRepr& shard) const {
        ChunkRepr r = shard;
        r.shape = inner_shape;
        return r;
    }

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
        // The index passes through a codec chain of its own, which may check a checksum and swaps
        // bytes where needed. What comes out is in native order, so memcpy is enough to obtain the
        // integers.
        ChunkArray a = index_codecs->decode(bytes, index_repr);
        std::vector<std::uint64_t> v(a.bytes.size() / 8);
        std::memcpy(v.data(), a.bytes.data(), v.size() * 8);
        return v;
    }

    // The entry of inner chunk i: absent for an empty chunk.  Throws for invalid entries.
    static std::optional<std::pair<std::uint64_t, std::uint64_t>> entry(const std::vector<std::uint64_t>& index,
                                                                         std::size_t i) {
        constexpr auto kEmpty = std::numeric_limits<std::uint64_t>::max();
        std::uint64_t off = index[2 * i], nb = index[2 * i + 1];
        if (off == kEmpty && nb == kEmpty) return std::nullopt;
        // The all-ones value has a meaning only when it fills both halves. The last test refuses a
        // pair whose sum would not fit 64 bits, so both users of the entry can add the halves.
        if (off == kEmpty || nb == kEmpty || off > kEmpty - nb)
            throw ArrayError::codec("sharding: the index entry of inner chunk " + std::to_string(i) +
                                    " points outside the shard");
        return std::make_pair(off, nb);
    }

    ChunkArray decode(std::span<const std::uint8_t> in, const ChunkRepr& r) const override {
        check_shard_shape(r.shape);
        if (in.size() < index_size) throw ArrayError::codec("sharding: the shard is shorter than its index");
        auto index = decode_index(index_at_end ? in.last(index_size) : in.first(index_size));
        // Starting from the fill value means that empty inner chunks need no work in the loop.
        ChunkArray out = ChunkArray::filled(r.shape, r.dtype, r.fill);
        ElementView dst = view_of(out);
        ChunkRepr ir = inner_repr(r);
        const std::size_t n = chunks_per_shard.size();
        Shape c(n, 0);
        std::uint64_t total = checked_product(chunks_per_shard);
        for (std::uint64_t i = 0; i < total; ++i) {
            if (auto e = entry(index, i)) {
                // entry cannot know the size of the shard, so the end is compared here, before
                // subspan, which does no checking of its own.
                if (e->first + e->second > in.size())
                    throw ArrayError::codec("sharding: the index entry of inner chunk " + std::to_string(i) +
                                            " points outside the shard");
                ChunkArray ic = inner->decode(in.subspan(e->first, e->second), ir);
                Shape at(n);
                for (std::size_t d = 0; d < n; ++d) at[d] = c[d] * inner_shape[d];
                copy_region(view_of(ic), Shape(n, 0), dst, at, inner_shape);
            }
            // c is the grid position of i and advances for empty chunks as well. For a [2, 4]
            // grid, i = 3 is [0, 3], and the carry makes i = 4 into [1, 0].
            for (std::size_t d = n; d-- > 0;) {
                if (++c[d] < chunks_per_shard[d]) break;
                c[d] = 0;
            }
        }
        return out;
    }
};

namespace {
// Rethrows a failure met while reading through a shard as an array error:
// storage failures become codec errors that keep the storage error.
[[noreturn]] void rethrow_in_codec(std::exception_ptr e) {
    // An ArrayError passes through unchanged, so an error from a nested shard is not wrapped
    // twice. Exceptions that match no handler leave as they are.
    try {
        std::rethrow_exception(e);
    } catch (const ArrayError&) {
        throw;
    } catch (const StorageFailure& f) {
        throw ArrayError::codec_storage(f.error);
    } catch (const Error& f) {
        throw ArrayError::codec_storage(StorageError{std::nullopt, f.what()});
    }
}

// Shared by the tasks that read inner chunks. They write to out without a lock, into boxes that do
// not overlap, and leave the other fields alone.
struct ShardRegionRead {
    std::shared_ptr<const ShardingCodec> codec;
    std::shared_ptr<const ByteSource> src;
    ChunkRepr inner_repr;
    Shape region_start, region_shape;
    std::vector<std::uint64_t> index;
    std::vector<Shape> chunks;  // inner chunk indices to read
    ChunkArray out;
};

Task<void> read_inner_chunk(std::shared_ptr<ShardRegionRead> st, std::size_t i) {
    const ShardingCodec& c = *st->codec;
    const Shape& ci = st->chunks[i];
    const std::size_t n = ci.size();
    // Flattens the grid position to the index's row-major numbering: [1, 1] in a [2, 4] grid gives
    // 1 * 4 + 1 = 5.
    std::uint64_t linear = 0;
    for (std::size_t d = 0; d < n; ++d) linear = linear * c.chunks_per_shard[d] + ci[d];
    auto e = ShardingCodec::entry(st->index, static_cast<std::size_t>(linear));
    if (!e) co_return;  // empty inner chunk: the fill value is already there
    Shape in_start(n), in_shape(n), out_at(n);
    // Finds the part of this inner chunk that lies in the region, once relative to the chunk and
    // once to the output. For inner extent 4 and a region of 7 from 6, chunk 3 covers 12 to 16 and
    // gives in_start 0, in_shape 1 and out_at 6.
    for (std::size_t d = 0; d < n; ++d) {
        std::uint64_t box0 = ci[d] * c.inner_shape[d], box1 = box0 + c.inner_shape[d];
        std::uint64_t lo = std::max(box0, st->region_start[d]);
        std::uint64_t hi = std::min(box1, st->region_start[d] + st->region_shape[d]);
        in_start[d] = lo - box0;
        in_shape[d] = hi - lo;
        out_at[d] = lo - st->region_start[d];
    }
    std::optional<ChunkArray> part;
    std::exception_ptr err;
    try {
        auto sub = sub_source(st->src, e->first, e->second);
        // Going through decode_region rather than the chain's decode lets an inner shard be read
        // through its own index as well.
        part = co_await decode_region(c.inner, sub, st->inner_repr, in_start, in_shape);
    } catch (...) {
        err = std::current_exception();
    }
    if (err) rethrow_in_codec(err);
    // The index was read from the same source a moment ago, so an absent value now means the shard
    // was removed in between. Returning the fill value would hide that.
    if (!part) throw ArrayError::codec("sharding: the shard disappeared while it was read");
    copy_region(view_of(*part), Shape(n, 0), view_of(st->out), out_at, in_shape);
}

Task<std::optional<ChunkArray>> shard_region(std::shared_ptr<const ShardingCodec> codec,
                                             std::shared_ptr<const ByteSource> src, ChunkRepr repr, Shape start,
                                             Shape shape) {
    codec->check_shard_shape(repr.shape);
    std::optional<SharedBytes> index_bytes;
    std::exception_ptr err;
    try {
        // The index is fetched by its fixed size alone, without knowing how long the shard is: a
        // suffix when it is at the end, a plain range when it is at the start.
        ByteRange r = codec->index_at_end ? ByteRange::suffix(codec->index_size)
                                          : ByteRange::from_offset(0, codec->index_size);
        index_bytes = co_await src->read_range(r);
    } catch (...) {
        err = std::current_exception();
    }
    if (err) rethrow_in_codec(err);
    // Passes on that the shard does not exist and leaves it to the caller what to put in its
    // place.
    if (!index_bytes) co_return std::nullopt;
    auto st = std::make_shared<ShardRegionRead>();
    st->codec = codec;
    st->src = src;
    st->inner_repr = codec->inner_repr(repr);
    st->region_start = start;
    st->region_shape = shape;
    st->index = codec->decode_index(**index_bytes);
    // Sized to the requested region, not to the shard. Inner chunks without an entry keep this
    // fill value.
    st->out = ChunkArray::filled(shape, repr.dtype, repr.fill);
    const std::size_t n = shape.size();
    // Besides saving work, this protects the subtraction of 1 below from wrapping for a zero
    // extent.
    for (auto s : shape)
        if (s == 0) co_return std::move(st->out);
    Shape first(n), last(n), c(n);
    for (std::size_t d = 0; d < n; ++d) {
        first[d] = start[d] / codec->inner_shape[d];
        // The last chunk is inclusive, hence the - 1. A region of 7 from 6 over chunks of 4 runs
        // from 6 / 4 = 1 to 12 / 4 = 3.
        last[d] = (start[d] + shape[d] - 1) / codec->inner_shape[d];
    }
    c = first;
    for (;;) {
        st->chunks.push_back(c);
        // Counts up from the last dimension and resets each one that passes its last chunk. If all
        // of them were reset, the box is exhausted. In rank 0 the loop body never runs, so exactly
        // one chunk is listed.
        std::size_t d = n;
        bool done = true;
        while (d-- > 0) {
            if (++c[d] <= last[d]) {
                done = false;
                break;
            }
            c[d] = first[d];
        }
        if (done) break;
    }
    // The lambda holds st by shared_ptr and hands a copy to each task, so the shared state lasts
    // as long as any task needs it.
    std::function<Task<void>(std::size_t)> op = [st](std::size_t i) { return read_inner_chunk(st, i); };
    co_await for_each_bounded(st->chunks.size(), 16, std::move(op));
    co_return std::move(st->out);
}
}  // namespace

// ---------------------------------------------------------------------------
// Chains

std::optional<std::uint64_t> CodecChain::encoded_size(const ChunkRepr& r) const {
    // Follows the chunk in encoding direction. A single codec of variable output size makes the
    // result unknown, unless a later codec can state a size without knowing its input.
    // array_to_bytes must be set, as the builders guarantee.
    ChunkRepr cur = r;
    for (auto& c : array_to_array) cur = c->encoded_repr(cur);
    auto size = array_to_bytes->encoded_size(cur);
    for (auto& c : bytes_to_bytes) size = c->encoded_size(size);
    return size;
}

ChunkArray CodecChain::decode(std::span<const std::uint8_t> in, const ChunkRepr& r) const {
    // reprs[k] is the array before array_to_array[k] encodes it, and therefore what decoding that
    // step must give back. The last entry is what array_to_bytes works on.
    std::vector<ChunkRepr> reprs{r};
    for (auto& c : array_to_array) reprs.push_back(c->encoded_repr(reprs.back()));
    // sizes[i] is the length before bytes_to_bytes[i] encodes it, so it is what decoding step i
    // must yield. For 800 bytes under crc32c and then gzip, sizes is 800, 804, unknown: gzip has
    // to produce 804 bytes and crc32c 800.
    std::vector<std::optional<std::uint64_t>> sizes{array_to_bytes->encoded_size(reprs.back())};
    for (auto& c : bytes_to_bytes) sizes.push_back(c->encoded_size(sizes.back()));
    Bytes cur;
    std::span<const std::uint8_t> data = in;
    for (std::size_t i = bytes_to_bytes.size(); i-- > 0;) {
        // Where the size is unknown, kMaxChunkBytes is the bound that stops a small input from
        // expanding without end.
        Bytes next = bytes_to_bytes[i]->decode(data, sizes[i], sizes[i] ? *sizes[i] : kMaxChunkBytes);
        cur = std::move(next);
        // Has to follow the move: data still pointed into the buffer that the assignment replaced.
        data = cur;
    }
    // With no bytes step, the data is still the caller's and must be copied. Otherwise cur is
    // ours, and its storage is handed on.
    ChunkArray a = bytes_to_bytes.empty() ? array_to_bytes->decode(data, reprs.back())
                                          : array_to_bytes->decode_owned(std::move(cur), reprs.back());
    for (std::size_t k = array_to_array.size(); k-- > 0;) a = array_to_array[k]->decode(std::move(a), reprs[k]);
    return a;
}

bool CodecChain::decodes_into(const ChunkRepr& r) const {
    // Direct decoding needs the decompressor's output to be the final elements already. A
    // transpose, a byte swap or a second bytes step would each call for an intermediate buffer,
    // and strings have no flat layout.
    if (!array_to_array.empty() || bytes_to_bytes.size() > 1 || r.dtype.is_variable_length()) return false;
    const auto* bytes = dynamic_cast<const BytesCodec*>(array_to_bytes.get());
    return bytes && bytes->plain(r);
}

bool CodecChain::decode_into(std::span<const std::uint8_t> in, const ChunkRepr& r, std::span<std::uint8_t> out) const {
    // The out span must have exactly the chunk's decoded size. A false result may leave out partly
    // written, so callers decode again by the general way, which also raises the detailed error.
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
    // Leading extents of 1 do not break a run. After the first larger extent, every dimension must
    // be covered in full: in [4, 5, 6] the box [1, 2, 6] is one run, but [2, 2, 6] is not, as 2
    // differs from 5.
    std::size_t d = 0;
    while (d < region.size() && region[d] == 1) ++d;
    for (std::size_t k = d + 1; k < region.size(); ++k)
        if (region[k] != shape[k]) return false;
    return true;
}

// Folds the position from the outermost dimension inward, so [2, 3] in a [4, 5] array gives 2 * 5
// + 3 = 13 elements.
std::uint64_t linear_offset(const Shape& shape, const Shape& at) {
    std::uint64_t off = 0;
    for (std::size_t d = 0; d < shape.size(); ++d) off = off * shape[d] + at[d];
    return off;
}

// A decode buffer of the calling thread, reused across chunks of up to
// kScratchBytes (reached through a call, never held across a suspension).
constexpr std::size_t kScratchBytes = std::size_t{16} << 20;
// The buffer keeps its size and old contents between uses, so a caller must rely only on the bytes
// it has just written. Any later use on the same thread overwrites them.
[[gnu::noinline]] Bytes& thread_scratch() {
    thread_local Bytes scratch;
    return scratch;
}
}  // namespace

void decode_chunk_into(const CodecChain& chain, std::span<const std::uint8_t> in, const ChunkRepr& repr,
                       const Shape& region_start, const Shape& region, const ElementView& dst, const Shape& dst_start) {
    // Tries the cheapest way first: straight into the destination, then by way of the thread's
    // scratch buffer, then a full decode with its own allocation. The destination's element size
    // must match the chunk's data type.
    const std::size_t es = dst.elem_size;
    if (es > 0 && !repr.dtype.is_variable_length()) {
        const std::uint64_t chunk_bytes =
            checked_bytes(checked_product(repr.shape), repr.dtype.size, kMaxChunkBytes, "a chunk");
        // The whole chunk is wanted and lands in one piece, so region_start plays no part. A [10,
        // 10] chunk at [20, 0] of a [100, 10] array qualifies and starts at element 200; in a
        // [100, 100] array its rows would lie apart.
        if (region == repr.shape && contiguous_box(*dst.shape, region)) {
            std::uint8_t* at = dst.bytes + linear_offset(*dst.shape, dst_start) * es;
            if (chain.decode_into(in, repr, {at, static_cast<std::size_t>(chunk_bytes)})) return;
        } else if (chunk_bytes <= kScratchBytes) {
            Bytes& scratch = thread_scratch();
            // The buffer only grows, so it can be larger than this chunk. The span passed on is
            // therefore cut to chunk_bytes.
            if (scratch.size() < chunk_bytes) scratch.resize(static_cast<std::size_t>(chunk_bytes));
            if (chain.decode_into(in, repr, {scratch.data(), static_cast<std::size_t>(chunk_bytes)})) {
                // Describes the scratch bytes as an array of the chunk's shape so that the box can
                // be cut out. strings is not set, which is fine as long as the element size is not
                // 0.
                ElementView src;
                src.shape = &repr.shape;
                src.elem_size = es;
                src.bytes = scratch.data();
                copy_region(src, region_start, dst, dst_start, region);
                return;
            }
        }
    }
    // Serves string elements, chains that cannot decode directly, chunks too large for the scratch
    // buffer and direct attempts that returned false. Bad data makes decode throw, so a failed
    // attempt does not go unnoticed.
    ChunkArray full = chain.decode(in, repr);
    copy_region(view_of(full), region_start, dst, dst_start, region);
}

const ShardingCodec* CodecChain::sharding_only() const {
    // Any codec around the sharding would change the bytes or the element order, and offsets in
    // the index would no longer match the stored value. Such chains are decoded whole. The pointer
    // belongs to the chain.
    if (!array_to_array.empty() || !bytes_to_bytes.empty()) return nullptr;
    return dynamic_cast<const ShardingCodec*>(array_to_bytes.get());
}

namespace {
void decode_and_crop(const CodecChain& chain, const Bytes& bytes, const ChunkRepr& repr, const Shape& region_start,
                     const Shape& region_shape, ChunkArray& out) {
    // When the full chunk is wanted and the chain builds its own array anyway, that array is taken
    // as the result, which saves a second allocation and a copy.
    if (region_shape == repr.shape && !chain.decodes_into(repr)) {
        out = chain.decode(bytes, repr);
        return;
    }
    out.shape = region_shape;
    out.elem_size = repr.dtype.is_variable_length() ? 0 : repr.dtype.size;
    std::uint64_t n = checked_product(region_shape);
    if (out.elem_size == 0) out.strings.resize(static_cast<std::size_t>(n));
    else out.bytes.resize(static_cast<std::size_t>(n * out.elem_size));
    // The output has the shape of the region, so the box is written from position 0. For a full
    // region this leads to the direct path of decode_chunk_into.
    decode_chunk_into(chain, bytes, repr, region_start, region_shape, view_of(out), Shape(region_shape.size(), 0));
}
}  // namespace

Task<std::optional<ChunkArray>> decode_region(std::shared_ptr<const CodecChain> chain,
                                              std::shared_ptr<const ByteSource> src, ChunkRepr repr,
                                              Shape region_start, Shape region_shape) {
    if (const ShardingCodec* sh = chain->sharding_only()) {
        // Points at the sharding codec but shares ownership of the chain, so the chain stays alive
        // for as long as the shard is being read.
        std::shared_ptr<const ShardingCodec> codec(chain, sh);
        co_return co_await shard_region(codec, src, std::move(repr), std::move(region_start),
                                        std::move(region_shape));
    }
    auto bytes = co_await src->read_all();
    if (!bytes) co_return std::nullopt;
    // Held by shared_ptr because std::function needs a copyable callable, and the copies must all
    // write to the same result.
    auto out = std::make_shared<ChunkArray>();
    SharedBytes data = *bytes;
    // Captures by value, so the chain, the bytes and the shapes stay valid even when the work runs
    // on another thread.
    std::function<void()> work = [chain, data, repr, region_start, region_shape, out] {
        decode_and_crop(*chain, *data, repr, region_start, region_shape, *out);
    };
    // Larger chunks decode on another pool thread, so that the chunks of one
    // read decode in parallel; the caller's strand resumes with the result.
    if (data->size() >= kPoolDecodeBytes) co_await run_on_pool(std::move(work));
    else work();
    co_return std::move(*out);
}

// ---------------------------------------------------------------------------
// Builders

namespace {
ArrayError meta_error(const std::string& text) { return ArrayError(ArrayError::Kind::Metadata, text); }

Shape read_shape(const Json& v, const std::string& what) {
    if (!v.is_array()) throw meta_error(what + " must be a list of integers");
    Shape s;
    for (auto& e : v) {
        // An unsigned number is accepted before the signed test, because a value of 2^63 or more
        // would look negative as an int64.
        if (!e.is_number_integer() || (!e.is_number_unsigned() && e.get<std::int64_t>() < 0))
            throw meta_error(what + " must be a list of non-negative integers");
        s.push_back(e.get<std::uint64_t>());
    }
    return s;
}

// Returns a reference into c or to a shared empty object, so c must outlive the result. A missing
// configuration reads as an empty one, while one that is present but not an object is an error.
const Json& config_of(const Json& c) {
    static const Json empty = Json::object();
    if (c.is_object() && c.contains("configuration")) {
        const Json& cfg = c["configuration"];
        if (!cfg.is_object()) throw meta_error("a codec configuration must be an object");
        return cfg;
    }
    return empty;
}

// A codec may also be given as a bare string, which then has no configuration.
std::string name_of(const Json& c) {
    if (c.is_string()) return c.get<std::string>();
    if (c.is_object() && c.contains("name") && c["name"].is_string()) return c["name"].get<std::string>();
    throw meta_error("a codec must be an object with a name: " + c.dump());
}

bool read_endian(const Json& cfg, const DataType& t) {
    // For types without a byte order, the setting may be left out, and false then has no effect
    // because nothing is swapped. For the others a missing or null value is an error rather than a
    // guess.
    if (!cfg.contains("endian") || cfg["endian"].is_null()) {
        if (t.swap_unit() > 1) throw meta_error("bytes codec: the endian setting is required for " + t.display_name());
        return false;
    }
    const Json& e = cfg["endian"];
    if (e == "little") return false;
    if (e == "big") return true;
    throw meta_error("bytes codec: invalid endian " + e.dump());
}

// The v2 flag decides which names exist: crc32c only without it, zlib and lz4 only with it. A null
// result is not an error in itself; one builder reads it as some other kind of codec, the other
// refuses it.
std::shared_ptr<const BytesToBytesCodec> make_bytes_codec(const std::string& name, bool v2) {
    if (name == "gzip") return std::make_shared<ZlibCodec>("gzip", true);
    if (name == "zstd") return std::make_shared<ZstdCodec>();
    if (name == "blosc") return std::make_shared<BloscCodec>();
    if (!v2 && name == "crc32c") return std::make_shared<Crc32cCodec>();
    if (v2 && name == "zlib") return std::make_shared<ZlibCodec>("zlib", false);
    if (v2 && name == "lz4") return std::make_shared<Lz4Codec>();
    return nullptr;
}

std::shared_ptr<const ArrayToBytesCodec> make_vlen(const std::string& name, const DataType& t) {
    if (!t.is_variable_length())
        throw meta_error(name + " codec: the data type " + t.display_name() + " is not of variable length");
    // Text is checked as UTF-8 only if both the codec's name and the data type call for it;
    // otherwise the elements are taken as raw bytes.
    return std::make_shared<VlenCodec>(name, name == "vlen-utf8" && t.kind == DataType::Kind::String);
}
}  // namespace

std::shared_ptr<const CodecChain> build_codecs_v3(const Json& codecs, const ChunkRepr& r) {
    if (!codecs.is_array() || codecs.empty()) throw meta_error("codecs must be a non-empty list");
    auto chain = std::make_shared<CodecChain>();
    // The array as it looks at this point of the chain. Each transpose updates it, and the codecs
    // after that are set up against the changed shape.
    ChunkRepr cur = r;
    for (const Json& c : codecs) {
        const std::string name = name_of(c);
        const Json& cfg = config_of(c);
        static const char* const kKnown[] = {"transpose", "bytes", "vlen-utf8", "vlen-bytes", "sharding_indexed",
                                             "gzip", "zstd", "blosc", "crc32c"};
        // Sorting out unknown names first keeps them apart, as unsupported, from known codecs that
        // are merely in the wrong place.
        if (std::find(std::begin(kKnown), std::end(kKnown), name) == std::end(kKnown))
            throw ArrayError(ArrayError::Kind::Unsupported, "unsupported codec \"" + name + "\"");
        if (auto b2b = make_bytes_codec(name, false)) {
            if (!chain->array_to_bytes) throw meta_error("codec " + name + " comes before the array-to-bytes codec");
            chain->bytes_to_bytes.push_back(std::move(b2b));
            continue;
        }
        // Only array codecs get this far, so this refuses a late transpose as well as a second
        // array-to-bytes codec.
        if (chain->array_to_bytes)
            throw meta_error("codec " + name + " comes after the array-to-bytes codec");
        if (name == "transpose") {
            const std::size_t n = cur.shape.size();
            std::vector<std::size_t> order;
            // A missing order becomes a null value, which fails the tests below and is reported
            // like any other invalid order.
            const Json& o = cfg.contains("order") ? cfg["order"] : Json();
            if (o == "C") {
                for (std::size_t i = 0; i < n; ++i) order.push_back(i);
            } else if (o == "F") {
                // "F" reverses the dimensions: for rank 3 the order is 2, 1, 0.
                for (std::size_t i = n; i-- > 0;) order.push_back(i);
            } else if (o.is_array()) {
                for (auto& e : o) {
                    if (!e.is_number_integer() || (!e.is_number_unsigned() && e.get<std::int64_t>() < 0))
                        throw meta_error("transpose codec: invalid order " + o.dump());
                    order.push_back(static_cast<std::size_t>(e.get<std::uint64_t>()));
                }
            } else {
                throw meta_error("transpose codec: invalid order " + o.dump());
            }
            std::vector<bool> seen(n, false);
            // The right count, the range test and the absence of repeats together make the order a
            // permutation. TransposeCodec uses the entries as indices and depends on that.
            if (order.size() != n) throw meta_error("transpose codec: the order " + o.dump() + " does not match the rank");
            for (auto v : order) {
                if (v >= n || seen[v]) throw meta_error("transpose codec: the order " + o.dump() + " is not a permutation");
                seen[v] = true;
            }
            auto t = std::make_shared<TransposeCodec>(order);
            cur = t->encoded_repr(cur);
            chain->array_to_array.push_back(std::move(t));
        } else if (name == "bytes") {
            if (cur.dtype.is_variable_length())
                throw meta_error("bytes codec: cannot encode the variable-length type " + cur.dtype.display_name());
            chain->array_to_bytes = std::make_shared<BytesCodec>(read_endian(cfg, cur.dtype));
        } else if (name == "vlen-utf8" || name == "vlen-bytes") {
            chain->array_to_bytes = make_vlen(name, cur.dtype);
        } else if (name == "sharding_indexed") {
            auto s = std::make_shared<ShardingCodec>();
            if (!cfg.contains("chunk_shape")) throw meta_error("sharding codec: chunk_shape is missing");
            s->inner_shape = read_shape(cfg["chunk_shape"], "sharding chunk_shape");
            // Must come before check_shard_shape, which divides by these extents.
            for (auto v : s->inner_shape)
                if (v == 0) throw meta_error("sharding codec: inner chunk extents must not be zero");
            s->check_shard_shape(cur.shape);
            // Divides without remainder after the check above. A shard of [8, 8] with inner chunks
            // of [4, 2] has a [2, 4] grid.
            for (std::size_t i = 0; i < cur.shape.size(); ++i) s->chunks_per_shard.push_back(cur.shape[i] / s->inner_shape[i]);
            ChunkRepr inner = cur;
            inner.shape = s->inner_shape;
            if (!cfg.contains("codecs")) throw meta_error("sharding codec: codecs are missing");
            // The inner codecs form a full chain, built by the same function, so sharding may
            // appear inside sharding. They see the inner chunk's shape with the type and fill
            // value of the shard.
            s->inner = build_codecs_v3(cfg["codecs"], inner);
            if (cfg.contains("index_location")) {
                const Json& loc = cfg["index_location"];
                if (loc == "start") s->index_at_end = false;
                else if (loc != "end") throw meta_error("sharding codec: invalid index_location " + loc.dump());
            }
            s->index_repr.shape = s->chunks_per_shard;
            // The extra dimension holds the offset and the length. For a [2, 4] grid the index is
            // [2, 4, 2], or 16 integers in 128 bytes; the default codecs add 4 bytes of checksum,
            // which makes index_size 132.
            s->index_repr.shape.push_back(2);
            s->index_repr.dtype = DataType{DataType::Kind::UInt64, 8, {}};
            // All-ones bytes are what entry recognises as an empty inner chunk.
            s->index_repr.fill.bytes.assign(8, 0xff);
            checked_bytes(checked_product(s->index_repr.shape), 8, kMaxChunkBytes, "a shard index");
            Json index_codecs = cfg.contains("index_codecs")
                                    ? cfg["index_codecs"]
                                    : Json::array({Json{{"name", "bytes"}, {"configuration", {{"endian", "little"}}}},
                                                   Json{{"name", "crc32c"}}});
            s->index_codecs = build_codecs_v3(index_codecs, s->index_repr);
            auto size = s->index_codecs->encoded_size(s->index_repr);
            // The index is located by its size before any of it is read, so codecs such as gzip,
            // whose output length varies, cannot be used for it.
            if (!size) throw ArrayError(ArrayError::Kind::Unsupported, "sharding codec: index codecs of variable size");
            s->index_size = *size;
            chain->array_to_bytes = std::move(s);
        } else {
            throw ArrayError(ArrayError::Kind::Unsupported, "unsupported codec \"" + name + "\"");
        }
    }
    // The loop accepts a list made up of transposes alone, so the missing step has to be caught at
    // the end. The rest of the code dereferences array_to_bytes without a test.
    if (!chain->array_to_bytes) throw meta_error("codecs lack an array-to-bytes codec");
    return chain;
}

std::shared_ptr<const CodecChain> build_codecs_v2(bool fortran_order, bool big_endian, const Json& filters,
                                                  const Json& compressor, const ChunkRepr& r) {
    auto chain = std::make_shared<CodecChain>();
    const std::size_t n = r.shape.size();
    // Column-major storage is expressed as a transpose with reversed dimensions: a [2, 3] chunk is
    // stored as a [3, 2] row-major one. Below rank 2 both orders are the same, and leaving the
    // step out keeps direct decoding possible.
    if (fortran_order && n > 1) {
        std::vector<std::size_t> order;
        for (std::size_t i = n; i-- > 0;) order.push_back(i);
        chain->array_to_array.push_back(std::make_shared<TransposeCodec>(order));
    }
    if (!filters.is_null()) {
        if (!filters.is_array()) throw meta_error("filters must be a list or null");
        for (const Json& f : filters) {
            if (!f.is_object() || !f.contains("id") || !f["id"].is_string())
                throw meta_error("a filter must be an object with an id: " + f.dump());
            const std::string id = f["id"].get<std::string>();
            // The vlen filters take the place of the array-to-bytes step. A second one falls
            // through to the error, as does any other filter.
            if ((id == "vlen-utf8" || id == "vlen-bytes") && !chain->array_to_bytes) {
                chain->array_to_bytes = make_vlen(id, r.dtype);
            } else {
                throw ArrayError(ArrayError::Kind::Unsupported, "unsupported filter \"" + id + "\"");
            }
        }
    }
    if (!chain->array_to_bytes) {
        // Without a filter, the elements are plain bytes, which strings cannot be.
        if (r.dtype.is_variable_length())
            throw meta_error("the variable-length type " + r.dtype.display_name() + " needs a vlen filter");
        chain->array_to_bytes = std::make_shared<BytesCodec>(big_endian);
    }
    if (!compressor.is_null()) {
        if (!compressor.is_object() || !compressor.contains("id") || !compressor["id"].is_string())
            throw meta_error("the compressor must be an object with an id: " + compressor.dump());
        const std::string id = compressor["id"].get<std::string>();
        // There is at most one compressor. A null setting leaves the chunk uncompressed, whereas a
        // name that is not known here stops the build.
        auto c = make_bytes_codec(id, true);
        if (!c) throw ArrayError(ArrayError::Kind::Unsupported, "unsupported compressor \"" + id + "\"");
        chain->bytes_to_bytes.push_back(std::move(c));
    }
    return chain;
}

}  // namespace zelto::zarr
