// Element counts and sizes, decoded chunk arrays and copies of boxes between them.
#include <algorithm>
#include <cstring>
#include <limits>

#include "zelto_zarr/codec/common.hpp"

namespace zelto::zarr {

// An empty shape gives 1, the single element of a scalar. Axes are multiplied in order, so [0,
// 2^40, 2^40] gives 0, but [2^40, 2^40, 0] throws before its zero is reached.
std::uint64_t checked_product(const Shape& s) {
    std::uint64_t p = 1;
    for (auto v : s) {
        if (v != 0 && p > std::numeric_limits<std::uint64_t>::max() / v)
            throw ArrayError(ArrayError::Kind::TooLarge, "the number of elements overflows 64 bits");
        p *= v;
    }
    return p;
}

// Divides the limit instead of multiplying, so the test cannot overflow: with a limit of 100 and
// size 8, 12 elements pass and 13 throw. Size 0 counts as one byte, which also avoids a division
// by zero.
std::uint64_t checked_bytes(std::uint64_t n, std::size_t size, std::uint64_t limit, const char* what) {
    std::uint64_t sz = size == 0 ? 1 : size;
    if (n > limit / sz)
        throw ArrayError(ArrayError::Kind::TooLarge, std::string(what) + " of " + std::to_string(n) +
                                                         " elements exceeds the limit of " + std::to_string(limit) +
                                                         " bytes");
    return n * sz;
}

ChunkArray ChunkArray::filled(const Shape& shape, const DataType& t, const FillValue& fill) {
    ChunkArray a;
    a.shape = shape;
    a.elem_size = t.size;
    std::uint64_t n = checked_product(shape);
    // Strings are charged for their objects only, not for the length of the fill text.
    checked_bytes(n, t.is_variable_length() ? sizeof(std::string) : t.size, kMaxChunkBytes, "a chunk");
    if (t.is_variable_length()) {
        a.strings.assign(static_cast<std::size_t>(n), fill.text);
    } else {
        a.bytes.resize(static_cast<std::size_t>(n * t.size));
        // An all-zero or empty fill skips the loop and relies on the zeros written by resize. Any
        // other fill must hold at least t.size bytes.
        bool zero = std::all_of(fill.bytes.begin(), fill.bytes.end(), [](std::uint8_t b) { return b == 0; });
        if (!zero)
            for (std::size_t i = 0; i < n; ++i) std::memcpy(a.bytes.data() + i * t.size, fill.bytes.data(), t.size);
    }
    return a;
}

// The view borrows the shape and buffers of a, so it is valid only while a lives and is not
// resized.
ElementView view_of(ChunkArray& a) {
    ElementView v;
    v.shape = &a.shape;
    v.elem_size = a.elem_size;
    v.bytes = a.bytes.data();
    v.strings = a.strings.data();
    return v;
}

namespace {
// Calls f(src_offset, dst_offset, run) for every contiguous run of the box.
template <class F>
void for_each_run(const Shape& src_shape, const Shape& src_start, const Shape& dst_shape, const Shape& dst_start,
                  const Shape& region, F f) {
    const std::size_t n = region.size();
    // The loop below calls f before it tests any index, so an empty box has to leave here.
    for (auto r : region)
        if (r == 0) return;
    if (n == 0) {
        f(0, 0, 1);
        return;
    }
    // A run covers the last axis, and idx counts through the others. Region [2, 3] at [1, 1] of
    // shape [4, 5] gives source offsets 6 and 11, each with a run of 3.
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
        // Steps the outer axes like an odometer: an axis that reaches its end returns to 0 and
        // carries to the one before it. A carry out of axis 0 ends the walk, which for rank 1
        // happens after the single run.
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

// Both views must have the same elem_size, since only that of src is read, and their buffers must
// not overlap.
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

void fill_region(const ElementView& dst, const Shape& dst_start, const Shape& region, const FillValue& fill) {
    const std::size_t es = dst.elem_size;
    // The region stands in as its own source shape, because only the destination offsets are used.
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

}  // namespace zelto::zarr
