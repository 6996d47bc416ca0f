// The codec chains of format-3 "codecs" lists and of format-2 arrays.
#include <algorithm>

#include "zelto_zarr/codec/bytes.hpp"
#include "zelto_zarr/codec/sharding.hpp"

namespace zelto::zarr {

namespace {
// The result refers either into c or to the shared empty object, so c has to outlive it. A codec
// written as a bare string, or without a configuration, reads as an empty object, and callers can
// test for keys without a special case. A configuration that is present but null still fails as
// not an object.
const Json& config_of(const Json& c) {
    static const Json& empty = *new const Json(Json::object());  // never destroyed: a call may outlive the exit handlers
    if (c.is_object() && c.contains("configuration")) {
        const Json& cfg = c["configuration"];
        if (!cfg.is_object()) throw meta_error("a codec configuration must be an object");
        return cfg;
    }
    return empty;
}

// Both spellings give the same name: the bare string "crc32c" and the object {"name": "crc32c"}.
std::string name_of(const Json& c) {
    if (c.is_string()) return c.get<std::string>();
    if (c.is_object() && c.contains("name") && c["name"].is_string()) return c["name"].get<std::string>();
    throw meta_error("a codec must be an object with a name: " + c.dump());
}

// True means big-endian. The setting may be absent or null only when the type has no bytes to
// swap; the false returned then has no effect, because BytesCodec swaps only units larger than one
// byte.
bool read_endian(const Json& cfg, const DataType& t) {
    if (!cfg.contains("endian") || cfg["endian"].is_null()) {
        if (t.swap_unit() > 1) throw meta_error("bytes codec: the endian setting is required for " + t.display_name());
        return false;
    }
    const Json& e = cfg["endian"];
    if (is_text(e, "little")) return false;
    if (is_text(e, "big")) return true;
    throw meta_error("bytes codec: invalid endian " + e.dump());
}

// A null result means the name is not a bytes-to-bytes codec of that format, and it is not an
// error here: build_codecs_v3 goes on to try the other codec kinds, while build_codecs_v2 reports
// an unsupported compressor. The v2 flag matters for crc32c, accepted only in format 3, and for
// zlib and lz4, accepted only in format 2.
std::shared_ptr<const BytesToBytesCodec> make_bytes_codec(const std::string& name, bool v2) {
    if (name == "gzip") return make_zlib_codec("gzip", true);
    if (name == "zstd") return make_zstd_codec();
    if (name == "blosc") return make_blosc_codec();
    if (!v2 && name == "crc32c") return make_crc32c_codec();
    if (v2 && name == "zlib") return make_zlib_codec("zlib", false);
    if (v2 && name == "lz4") return make_lz4_codec();
    return nullptr;
}

// The utf8 flag is set only when the name is vlen-utf8 and the type is String; other accepted
// combinations pass false.
std::shared_ptr<const ArrayToBytesCodec> make_vlen(const std::string& name, const DataType& t) {
    if (!t.is_variable_length())
        throw meta_error(name + " codec: the data type " + t.display_name() + " is not of variable length");
    return make_vlen_codec(name, name == "vlen-utf8" && t.kind == DataType::Kind::String);
}
}  // namespace

// Walks the list in encoding order and sorts the codecs into the three slots of the chain: any
// number of array-to-array codecs, exactly one array-to-bytes codec, then any number of
// bytes-to-bytes codecs. For example transpose, bytes, zstd fills one slot each, while zstd, bytes
// is rejected. cur is the representation the next codec receives. A sharding codec calls this
// function again for its inner chunks and for its index.
std::shared_ptr<const CodecChain> build_codecs_v3(const Json& codecs, const ChunkRepr& r) {
    if (!codecs.is_array() || codecs.empty()) throw meta_error("codecs must be a non-empty list");
    auto chain = std::make_shared<CodecChain>();
    ChunkRepr cur = r;
    for (const Json& c : codecs) {
        const std::string name = name_of(c);
        const Json& cfg = config_of(c);
        static const char* const kKnown[] = {"transpose", "bytes", "vlen-utf8", "vlen-bytes", "sharding_indexed",
                                             "gzip", "zstd", "blosc", "crc32c"};
        // Tested before the order checks, so that an unknown codec is reported as Unsupported even
        // where a known one would be a metadata error for its position.
        if (std::find(std::begin(kKnown), std::end(kKnown), name) == std::end(kKnown))
            throw ArrayError(ArrayError::Kind::Unsupported, "unsupported codec \"" + name + "\"");
        if (auto b2b = make_bytes_codec(name, false)) {
            if (!chain->array_to_bytes) throw meta_error("codec " + name + " comes before the array-to-bytes codec");
            chain->bytes_to_bytes.push_back(std::move(b2b));
            continue;
        }
        // From here on the codec is a transpose or an array-to-bytes codec, so this also rejects a
        // second array-to-bytes codec.
        if (chain->array_to_bytes)
            throw meta_error("codec " + name + " comes after the array-to-bytes codec");
        if (name == "transpose") {
            const std::size_t n = cur.shape.size();
            std::vector<std::size_t> order;
            // A missing order becomes a null value, which no branch below accepts, so it ends in
            // the same error as a malformed one.
            const Json& o = cfg.contains("order") ? cfg["order"] : Json();
            if (is_text(o, "C")) {
                for (std::size_t i = 0; i < n; ++i) order.push_back(i);
            } else if (is_text(o, "F")) {
                for (std::size_t i = n; i-- > 0;) order.push_back(i);
            } else if (o.is_array()) {
                for (auto& e : o) {
                    // The sign is tested before the conversion to unsigned, which would turn -1
                    // into a huge axis number.
                    if (!e.is_number_integer() || (!e.is_number_unsigned() && e.get<std::int64_t>() < 0))
                        throw meta_error("transpose codec: invalid order " + o.dump());
                    order.push_back(static_cast<std::size_t>(e.get<std::uint64_t>()));
                }
            } else {
                throw meta_error("transpose codec: invalid order " + o.dump());
            }
            // With exactly n entries, each below n and none repeated, every axis occurs once. For
            // rank 3, [0, 2, 2] fails at its last entry. The range test has to stay first because
            // it guards the access to seen[v].
            std::vector<bool> seen(n, false);
            if (order.size() != n) throw meta_error("transpose codec: the order " + o.dump() + " does not match the rank");
            for (auto v : order) {
                if (v >= n || seen[v]) throw meta_error("transpose codec: the order " + o.dump() + " is not a permutation");
                seen[v] = true;
            }
            auto t = make_transpose_codec(order);
            // Later codecs work on the transposed array, so a sharding chunk_shape that follows is
            // compared with the transposed shape.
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
            // Zero extents must be refused before the shard shape is divided by them below.
            for (auto v : s->inner_shape)
                if (v == 0) throw meta_error("sharding codec: inner chunk extents must not be zero");
            // Has to run before the next loop, which indexes inner_shape by the axes of the shard
            // and divides without a check of its own. A shard of [1000, 1000] with inner chunks of
            // [100, 250] gives chunks_per_shard [10, 4].
            s->check_shard_shape(cur.shape);
            for (std::size_t i = 0; i < cur.shape.size(); ++i) s->chunks_per_shard.push_back(cur.shape[i] / s->inner_shape[i]);
            // An inner chunk differs from the shard only in its shape; type and fill value carry
            // over.
            ChunkRepr inner = cur;
            inner.shape = s->inner_shape;
            if (!cfg.contains("codecs")) throw meta_error("sharding codec: codecs are missing");
            s->inner = build_codecs_v3(cfg["codecs"], inner);
            if (cfg.contains("index_location")) {
                const Json& loc = cfg["index_location"];
                if (is_text(loc, "start")) s->index_at_end = false;
                else if (!is_text(loc, "end")) throw meta_error("sharding codec: invalid index_location " + loc.dump());
            }
            // The index holds two unsigned 64-bit values per inner chunk. For chunks_per_shard
            // [10, 4] its shape is [10, 4, 2], which is 80 values or 640 bytes before the index
            // codecs.
            s->index_repr.shape = s->chunks_per_shard;
            s->index_repr.shape.push_back(2);
            s->index_repr.dtype = DataType{DataType::Kind::UInt64, 8, {}};
            s->index_repr.fill.bytes.assign(8, 0xff);
            // Called only for its exception: an index whose element count overflows or whose size
            // passes the limit is refused before its codecs are built.
            checked_bytes(checked_product(s->index_repr.shape), 8, kMaxChunkBytes, "a shard index");
            // Without index_codecs the index is little-endian and followed by a checksum.
            Json index_codecs = cfg.contains("index_codecs")
                                    ? cfg["index_codecs"]
                                    : Json::array({Json{{"name", "bytes"}, {"configuration", {{"endian", "little"}}}},
                                                   Json{{"name", "crc32c"}}});
            s->index_codecs = build_codecs_v3(index_codecs, s->index_repr);
            // index_size is one number stored for the codec, so index codecs whose output length
            // depends on the data cannot be used.
            auto size = s->index_codecs->encoded_size(s->index_repr);
            if (!size) throw ArrayError(ArrayError::Kind::Unsupported, "sharding codec: index codecs of variable size");
            s->index_size = *size;
            chain->array_to_bytes = std::move(s);
        } else {
            throw ArrayError(ArrayError::Kind::Unsupported, "unsupported codec \"" + name + "\"");
        }
    }
    // Reached with an empty slot when the list holds nothing but transposes.
    if (!chain->array_to_bytes) throw meta_error("codecs lack an array-to-bytes codec");
    return chain;
}

// Translates the separate format-2 settings into the same kind of chain: the memory order becomes
// a transpose, a vlen filter or the byte order becomes the array-to-bytes codec, and the
// compressor becomes the single bytes-to-bytes codec.
std::shared_ptr<const CodecChain> build_codecs_v2(bool fortran_order, bool big_endian, const Json& filters,
                                                  const Json& compressor, const ChunkRepr& r) {
    auto chain = std::make_shared<CodecChain>();
    const std::size_t n = r.shape.size();
    // Reversing the axes changes nothing below rank 2. Leaving the transpose out there also keeps
    // the chain eligible for CodecChain::decodes_into, which demands an empty array_to_array list.
    if (fortran_order && n > 1) {
        std::vector<std::size_t> order;
        for (std::size_t i = n; i-- > 0;) order.push_back(i);
        chain->array_to_array.push_back(make_transpose_codec(order));
    }
    if (!filters.is_null()) {
        if (!filters.is_array()) throw meta_error("filters must be a list or null");
        for (const Json& f : filters) {
            if (!f.is_object() || !f.contains("id") || !f["id"].is_string())
                throw meta_error("a filter must be an object with an id: " + f.dump());
            const std::string id = f["id"].get<std::string>();
            // One vlen filter fills the slot; a second one ends in the unsupported error like any
            // other filter.
            if ((id == "vlen-utf8" || id == "vlen-bytes") && !chain->array_to_bytes) {
                chain->array_to_bytes = make_vlen(id, r.dtype);
            } else {
                throw ArrayError(ArrayError::Kind::Unsupported, "unsupported filter \"" + id + "\"");
            }
        }
    }
    if (!chain->array_to_bytes) {
        if (r.dtype.is_variable_length())
            throw meta_error("the variable-length type " + r.dtype.display_name() + " needs a vlen filter");
        chain->array_to_bytes = std::make_shared<BytesCodec>(big_endian);
    }
    // A null compressor leaves bytes_to_bytes empty, so the stored value is the output of the
    // array-to-bytes codec itself.
    if (!compressor.is_null()) {
        if (!compressor.is_object() || !compressor.contains("id") || !compressor["id"].is_string())
            throw meta_error("the compressor must be an object with an id: " + compressor.dump());
        const std::string id = compressor["id"].get<std::string>();
        auto c = make_bytes_codec(id, true);
        if (!c) throw ArrayError(ArrayError::Kind::Unsupported, "unsupported compressor \"" + id + "\"");
        chain->bytes_to_bytes.push_back(std::move(c));
    }
    return chain;
}


}  // namespace zelto::zarr
