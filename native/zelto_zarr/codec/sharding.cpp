/*
 * Reads a box out of a shard without fetching the whole shard. shard_region reads and decodes the
 * index, allocates a result already set to the fill value, lists the inner chunks that overlap the
 * box and starts read_inner_chunk for each of them. Those tasks share one ShardRegionRead, and
 * each copies its overlap into its own part of the result. Inner chunks are decoded by
 * decode_region over a sub-range of the shard's source, so an inner chunk may itself be a shard.
 * Storage failures become codec errors on the way out.
 */
#include "zelto_zarr/codec/sharding.hpp"

#include <algorithm>
#include <functional>

#include "zelto_zarr/concurrency.hpp"

namespace zelto::zarr {

namespace {
// Rethrows a failure met while reading through a shard as an array error:
// storage failures become codec errors that keep the storage error.
[[noreturn]] void rethrow_in_codec(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const ArrayError&) {
        throw;
    } catch (const StorageFailure& f) {
        throw ArrayError::codec_storage(f.error);
    } catch (const Error& f) {
        throw ArrayError::codec_storage(StorageError{std::nullopt, f.message()});
    }
}

// The state of one read, held by shared_ptr in each task. Everything but out is complete before
// the first task starts and is only read after that.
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
    std::uint64_t linear = 0;
    for (std::size_t d = 0; d < n; ++d) linear = linear * c.chunks_per_shard[d] + ci[d];
    auto e = ShardingCodec::entry(st->index, static_cast<std::size_t>(linear));
    if (!e) co_return;  // empty inner chunk: the fill value is already there
    Shape in_start(n), in_shape(n), out_at(n);
    // Intersects the inner chunk with the region in each dimension. With an inner extent of 4 and
    // a region of 7 from 6, chunk 1 covers 4 to 8 and gives lo 6, hi 8: in_start 2, in_shape 2,
    // out_at 0.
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
        part = co_await decode_region(c.inner, sub, st->inner_repr, in_start, in_shape);
    } catch (...) {
        err = std::current_exception();
    }
    if (err) rethrow_in_codec(err);
    if (!part) throw ArrayError::codec("sharding: the shard disappeared while it was read");
    copy_region(view_of(*part), Shape(n, 0), view_of(st->out), out_at, in_shape);
}

}  // namespace

Task<std::optional<ChunkArray>> shard_region(std::shared_ptr<const ShardingCodec> codec,
                                             std::shared_ptr<const ByteSource> src, ChunkRepr repr, Shape start,
                                             Shape shape) {
    codec->check_shard_shape(repr.shape);
    std::optional<SharedBytes> index_bytes;
    std::exception_ptr err;
    try {
        ByteRange r = codec->index_at_end ? ByteRange::suffix(codec->index_size)
                                          : ByteRange::from_offset(0, codec->index_size);
        index_bytes = co_await src->read_range(r);
    } catch (...) {
        err = std::current_exception();
    }
    if (err) rethrow_in_codec(err);
    if (!index_bytes) co_return std::nullopt;
    auto st = std::make_shared<ShardRegionRead>();
    st->codec = codec;
    st->src = src;
    st->inner_repr = codec->inner_repr(repr);
    st->region_start = start;
    st->region_shape = shape;
    st->index = codec->decode_index(**index_bytes);
    st->out = ChunkArray::filled(shape, repr.dtype, repr.fill);
    const std::size_t n = shape.size();
    // A zero extent must leave here, because shape[d] - 1 below would wrap around.
    for (auto s : shape)
        if (s == 0) co_return std::move(st->out);
    Shape first(n), last(n), c(n);
    for (std::size_t d = 0; d < n; ++d) {
        first[d] = start[d] / codec->inner_shape[d];
        last[d] = (start[d] + shape[d] - 1) / codec->inner_shape[d];
    }
    c = first;
    for (;;) {
        st->chunks.push_back(c);
        std::size_t d = n;
        bool done = true;
        // Steps c like an odometer, last dimension fastest, between first and last inclusive. When
        // every dimension has wrapped, done stays true. Rank 0 lists one chunk.
        while (d-- > 0) {
            if (++c[d] <= last[d]) {
                done = false;
                break;
            }
            c[d] = first[d];
        }
        if (done) break;
    }
    std::function<Task<void>(std::size_t)> op = [st](std::size_t i) { return read_inner_chunk(st, i); };
    co_await for_each_bounded(st->chunks.size(), 16, std::move(op));
    co_return std::move(st->out);
}

}  // namespace zelto::zarr
