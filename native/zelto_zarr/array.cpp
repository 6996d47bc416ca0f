/*
 * Opens Zarr arrays and groups of formats 2 and 3 and reads boxes of elements from the arrays.
 * Opening normalises the path, fetches the metadata documents and parses them into an
 * ArrayMetadata, which the Array keeps in a shared Core. A read checks its subset, allocates the
 * whole result and runs one read_chunk per touched chunk, each filling its own box of that result.
 * A chunk the store does not hold contributes the fill value, and failures of store reads are
 * recast as ArrayError by rethrow_storage.
 */
#include "zelto_zarr/array.hpp"

#include <algorithm>
#include <functional>
#include <limits>

#include "zelto_core/json_parse.hpp"
#include "zelto_zarr/codec/common.hpp"
#include "zelto_zarr/concurrency.hpp"

namespace zelto::zarr {

namespace {
// The result refers into `doc` and lives no longer than it. A key whose value is null counts as
// present; judging the value is left to the caller.
const Json& require(const Json& doc, const char* key, const std::string& where) {
    if (!doc.contains(key)) throw meta_error(where + ": missing field \"" + key + "\"");
    return doc[key];
}

// Whether a "zarr_format" value is the number `n`.  A test of equality:
// nlohmann's != answers false when one side is NaN, as a document may hold.
bool is_format(const Json& v, int n) { return v == n; }

// Later code relies on both tests: equal ranks let one dimension index serve both shapes, and
// nonzero extents keep the divisions in chunk_grid_shape and read_into defined. Rank 0 passes with
// two empty shapes.
void check_chunk_shape(const Shape& shape, const Shape& chunks) {
    if (chunks.size() != shape.size())
        throw meta_error("the chunk shape " + shape_text(chunks) + " does not match the rank of the array shape " +
                         shape_text(shape));
    for (auto c : chunks)
        if (c == 0) throw meta_error("chunk extents must not be zero: " + shape_text(chunks));
}

// Rethrows a failure of a store read as an array error of kind Storage.
[[noreturn]] void rethrow_storage(std::exception_ptr e) {
    // ArrayError is caught first so that an error which already has a kind keeps it. Exceptions
    // outside these three types pass through unchanged.
    try {
        std::rethrow_exception(e);
    } catch (const ArrayError&) {
        throw;
    } catch (const StorageFailure& f) {
        throw ArrayError::from_storage(f.error);
    } catch (const Error& f) {
        throw ArrayError::from_storage(StorageError{std::nullopt, f.message()});
    }
}

Task<std::optional<Json>> get_json(std::shared_ptr<ReadableStorage> storage, std::string key) {
    std::optional<SharedBytes> bytes;
    std::exception_ptr err;
    try {
        bytes = co_await storage->get(key);
    } catch (...) {
        err = std::current_exception();
    }
    if (err) rethrow_storage(err);
    // An absent key is no error: the callers go on to the next document or report the node as
    // missing. A document that is present but broken throws below, so a damaged zarr.json does not
    // fall back to the format-2 files.
    if (!bytes) co_return std::nullopt;
    const Bytes& b = **bytes;
    auto parsed = json::parse_bounded(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
    if (const auto* failure = std::get_if<json::ParseFailure>(&parsed)) {
        if (*failure == json::ParseFailure::TooDeep)
            throw meta_error("\"" + key + "\" is nested too deeply (more than " +
                             std::to_string(json::kMaxNesting) + " levels)");
        throw meta_error("\"" + key + "\" is not valid JSON");
    }
    Json& doc = std::get<Json>(parsed);
    if (!doc.is_object()) throw meta_error("\"" + key + "\" is not a JSON object");
    co_return std::move(doc);
}

// The root has an empty prefix, so its key is "zarr.json" and not "/zarr.json"; the path "a/b"
// gives "a/b/".
std::string prefix_of(const std::string& p) { return p.empty() ? std::string() : p + "/"; }
}  // namespace

// ---------------------------------------------------------------------------
// Subsets, keys, paths

ArraySubset ArraySubset::whole(const Shape& array_shape) { return {Shape(array_shape.size(), 0), array_shape}; }

// Ranges are half-open: 2..5 becomes start 2 and extent 3, and 4..4 is a valid empty range. The
// test must come before the subtraction, which would wrap around.
ArraySubset ArraySubset::from_ranges(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges) {
    ArraySubset s;
    for (auto& [a, b] : ranges) {
        if (b < a)
            throw ArrayError(ArrayError::Kind::InvalidSubset,
                             "the range " + std::to_string(a) + ".." + std::to_string(b) + " ends before it starts");
        s.start.push_back(a);
        s.shape.push_back(b - a);
    }
    return s;
}

ArraySubset ArraySubset::from_start_shape(Shape start, Shape shape) {
    if (start.size() != shape.size())
        throw ArrayError(ArrayError::Kind::InvalidSubset, "the subset start " + shape_text(start) + " and shape " +
                                                              shape_text(shape) + " differ in rank");
    return {std::move(start), std::move(shape)};
}

// With indices {1, 2} the default encoding and separator "/" give "c/1/2", the v2 encoding with
// "." gives "1.2". An array of rank 0 has the single key "c" or "0".
std::string ChunkKeyEncoding::key(const Shape& ci) const {
    std::string k;
    if (v2) {
        if (ci.empty()) return "0";
    } else {
        k = "c";
    }
    for (std::size_t i = 0; i < ci.size(); ++i) {
        // The default encoding also needs a separator before the first index, to part it from the
        // "c".
        if (i > 0 || !v2) k += separator;
        k += std::to_string(ci[i]);
    }
    return k;
}

// One leading slash is optional, so "/a/b" and "a/b" name the same node, and "/" or an empty path
// the root. A second leading slash, a doubled or a trailing one leaves an empty segment and is
// refused, as are "." and "..", which a file-based store could resolve to another place.
std::string normalize_node_path(const std::string& path) {
    std::string p = path;
    if (!p.empty() && p[0] == '/') p.erase(0, 1);
    if (p.empty()) return p;
    std::size_t pos = 0;
    for (;;) {
        std::size_t next = p.find('/', pos);
        std::string seg = p.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
        if (seg.empty() || seg == "." || seg == "..")
            throw ArrayError(ArrayError::Kind::InvalidPath, "invalid node path \"" + path + "\"");
        if (next == std::string::npos) break;
        pos = next + 1;
    }
    return p;
}

const char* element_type_name(DataType::Kind k) {
    switch (k) {
        case DataType::Kind::Bool: return "bool";
        case DataType::Kind::Int8: return "int8";
        case DataType::Kind::Int16: return "int16";
        case DataType::Kind::Int32: return "int32";
        case DataType::Kind::Int64: return "int64";
        case DataType::Kind::UInt8: return "uint8";
        case DataType::Kind::UInt16: return "uint16";
        case DataType::Kind::UInt32: return "uint32";
        case DataType::Kind::UInt64: return "uint64";
        case DataType::Kind::Float16: return "float16";
        case DataType::Kind::Float32: return "float32";
        case DataType::Kind::Float64: return "float64";
        case DataType::Kind::Complex64: return "complex64";
        case DataType::Kind::Complex128: return "complex128";
        case DataType::Kind::String: return "string";
        case DataType::Kind::Bytes: return "variable_length_bytes";
        case DataType::Kind::Raw: return "raw";
    }
    return "unknown";
}

// Kinds must match exactly; nothing is widened, so a uint16 array cannot be read as uint32.
void check_element_type(const DataType& stored, DataType::Kind wanted) {
    if (stored.kind != wanted)
        throw ArrayError(ArrayError::Kind::IncompatibleType, "incompatible element type: the array holds " +
                                                                 stored.display_name() + ", the read asks for " +
                                                                 element_type_name(wanted));
}

// ---------------------------------------------------------------------------
// Metadata

ArrayMetadata ArrayMetadata::from_v3(const Json& doc) {
    const std::string where = "array metadata";
    if (!doc.is_object()) throw meta_error(where + " must be a JSON object");
    if (!is_format(require(doc, "zarr_format", where), 3)) throw meta_error(where + ": zarr_format must be 3");
    if (!is_text(require(doc, "node_type", where), "array")) throw meta_error(where + ": node_type must be \"array\"");
    static const char* known[] = {"zarr_format", "node_type",  "shape",      "data_type",
                                  "chunk_grid",  "chunk_key_encoding", "fill_value", "codecs",
                                  "attributes",  "dimension_names", "storage_transformers"};
    // An unknown field is refused unless it is an object that says "must_understand": false. A
    // plain string or number under an unknown key has no way to say so and is refused too.
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        if (std::find_if(std::begin(known), std::end(known), [&](const char* k) { return it.key() == k; }) !=
            std::end(known))
            continue;
        const Json& v = it.value();
        if (v.is_object() && v.contains("must_understand") && v["must_understand"] == false) continue;
        throw ArrayError(ArrayError::Kind::Unsupported, "unsupported metadata field \"" + it.key() + "\"");
    }
    ArrayMetadata m;
    m.zarr_format = 3;
    m.document = doc;
    m.shape = read_shape(require(doc, "shape", where), "shape");

    // The type may be a bare name or an object holding one. Only the name is passed on, so an
    // object with a non-empty configuration is refused rather than read with its settings dropped.
    const Json& dt = require(doc, "data_type", where);
    std::optional<DataType> t;
    if (dt.is_string()) t = DataType::from_v3_name(dt.get<std::string>());
    else if (dt.is_object() && dt.contains("name") && dt["name"].is_string() &&
             (!dt.contains("configuration") || dt["configuration"].empty()))
        t = DataType::from_v3_name(dt["name"].get<std::string>());
    if (!t) throw ArrayError(ArrayError::Kind::Unsupported, "unsupported data type " + dt.dump());
    m.dtype = *t;

    const Json& grid = require(doc, "chunk_grid", where);
    if (!grid.is_object() || !is_text(grid.value("name", Json()), "regular"))
        throw ArrayError(ArrayError::Kind::Unsupported, "unsupported chunk grid " + grid.dump());
    // In nlohmann's library operator[] on a constant object with an absent key is undefined
    // behaviour, hence a contains test before each access.
    if (!grid.contains("configuration") || !grid["configuration"].is_object() ||
        !grid["configuration"].contains("chunk_shape"))
        throw meta_error("the regular chunk grid lacks its chunk_shape");
    m.chunk_shape = read_shape(grid["configuration"]["chunk_shape"], "chunk_shape");
    check_chunk_shape(m.shape, m.chunk_shape);

    // The encoding's name sets the separator it has by default, "/" or ".", and a configured
    // separator then replaces it. The v2 encoding with separator "/" thus gives keys like "1/2".
    const Json& cke = require(doc, "chunk_key_encoding", where);
    if (!cke.is_object() || !cke.contains("name")) throw meta_error("invalid chunk_key_encoding " + cke.dump());
    if (is_text(cke["name"], "default")) {
        m.keys.v2 = false;
        m.keys.separator = '/';
    } else if (is_text(cke["name"], "v2")) {
        m.keys.v2 = true;
        m.keys.separator = '.';
    } else {
        throw ArrayError(ArrayError::Kind::Unsupported, "unsupported chunk key encoding " + cke["name"].dump());
    }
    if (cke.contains("configuration") && cke["configuration"].is_object() &&
        cke["configuration"].contains("separator")) {
        const Json& sep = cke["configuration"]["separator"];
        if (is_text(sep, "/")) m.keys.separator = '/';
        else if (is_text(sep, ".")) m.keys.separator = '.';
        else throw meta_error("invalid chunk key separator " + sep.dump());
    }

    // Read after the data type, which decides how the JSON value is understood.
    m.fill = parse_fill_value_v3(require(doc, "fill_value", where), m.dtype);

    // The field is in the list of known names, so the loop above lets it pass and its content is
    // judged here: null and an empty list mean no transformers.
    if (doc.contains("storage_transformers")) {
        const Json& st = doc["storage_transformers"];
        if (!st.is_null() && !(st.is_array() && st.empty()))
            throw ArrayError(ArrayError::Kind::Unsupported, "unsupported storage transformers " + st.dump());
    }
    if (doc.contains("attributes")) {
        if (!doc["attributes"].is_object()) throw meta_error("attributes must be a JSON object");
        m.attributes = doc["attributes"];
    }
    // Built last, because the codecs are set up for the chunk's shape, data type and fill value,
    // all of which must be final by now.
    m.codecs = build_codecs_v3(require(doc, "codecs", where), ChunkRepr{m.chunk_shape, m.dtype, m.fill});
    return m;
}

// Attributes come as a separate argument because format 2 stores them in a document of their own,
// .zattrs; Array::open passes an empty object when there is none.
ArrayMetadata ArrayMetadata::from_v2(const Json& z, Json attributes) {
    const std::string where = "array metadata";
    if (!z.is_object()) throw meta_error(where + " must be a JSON object");
    if (!is_format(require(z, "zarr_format", where), 2)) throw meta_error(where + ": zarr_format must be 2");
    if (!attributes.is_object()) throw meta_error("attributes must be a JSON object");
    ArrayMetadata m;
    m.zarr_format = 2;
    m.shape = read_shape(require(z, "shape", where), "shape");
    m.chunk_shape = read_shape(require(z, "chunks", where), "chunks");
    check_chunk_shape(m.shape, m.chunk_shape);

    // The dtype of an object array does not tell text from bytes, so the ids of the vlen filters
    // decide and go into the dtype parser. Should both ids occur, the last one wins.
    const Json filters = z.contains("filters") ? z["filters"] : Json();
    std::optional<DataType::Kind> object_kind;
    if (filters.is_array())
        for (auto& f : filters) {
            if (f.is_object() && is_text(f.value("id", Json()), "vlen-utf8")) object_kind = DataType::Kind::String;
            if (f.is_object() && is_text(f.value("id", Json()), "vlen-bytes")) object_kind = DataType::Kind::Bytes;
        }
    V2Type vt = parse_v2_dtype(require(z, "dtype", where), object_kind);
    m.dtype = vt.type;
    // A missing fill_value is handled as null.
    m.fill = parse_fill_value_v2(z.contains("fill_value") ? z["fill_value"] : Json(), m.dtype);

    const Json& order = require(z, "order", where);
    bool fortran = false;
    if (is_text(order, "F")) fortran = true;
    else if (!is_text(order, "C")) throw meta_error("invalid order " + order.dump());

    m.keys.v2 = true;
    m.keys.separator = '.';
    // Format 2 joins chunk indices with "." unless this field says "/"; null counts as absent.
    if (z.contains("dimension_separator") && !z["dimension_separator"].is_null()) {
        const Json& sep = z["dimension_separator"];
        if (is_text(sep, "/")) m.keys.separator = '/';
        else if (!is_text(sep, ".")) throw meta_error("invalid dimension_separator " + sep.dump());
    }
    // Format 2 gives element order and byte order outside its filter and compressor fields, so
    // both are handed to the codec builder as separate arguments.
    m.codecs = build_codecs_v2(fortran, vt.big_endian, filters, z.contains("compressor") ? z["compressor"] : Json(),
                               ChunkRepr{m.chunk_shape, m.dtype, m.fill});
    m.attributes = std::move(attributes);
    m.document = z;
    // Folding the attributes into the document makes it complete in itself: from_json accepts it
    // and splits them off again before calling from_v2.
    if (!m.attributes.empty()) m.document["attributes"] = m.attributes;
    return m;
}

ArrayMetadata ArrayMetadata::from_json(const Json& doc) {
    if (!doc.is_object()) throw meta_error("array metadata must be a JSON object");
    // A missing zarr_format becomes null, matches neither number and ends in the error below.
    const Json f = doc.contains("zarr_format") ? doc["zarr_format"] : Json();
    if (f == 3) return from_v3(doc);
    if (f == 2) {
        // Works on a copy, since the attributes must be taken out before from_v2 sees the
        // document.
        Json z = doc;
        Json attrs = Json::object();
        if (z.contains("attributes")) {
            attrs = z["attributes"];
            z.erase("attributes");
        }
        return from_v2(z, std::move(attrs));
    }
    throw meta_error("array metadata: unsupported zarr_format " + f.dump());
}

// ---------------------------------------------------------------------------
// Groups

Task<Group> Group::open(std::shared_ptr<ReadableStorage> storage, std::string path) {
    const std::string p = normalize_node_path(path);
    const std::string prefix = prefix_of(p);
    Group g;
    g.path_ = "/" + p;
    // The format-3 document is tried first and settles the matter when present: if it describes an
    // array, the call fails without looking for a .zgroup.
    auto doc = co_await get_json(storage, prefix + "zarr.json");
    if (doc) {
        if (!is_format(doc->value("zarr_format", Json()), 3)) throw meta_error("group metadata: zarr_format must be 3");
        const Json nt = doc->value("node_type", Json());
        if (is_text(nt, "array"))
            throw ArrayError(ArrayError::Kind::NodeNotFound, "the node at \"" + g.path_ + "\" is an array, not a group");
        if (!is_text(nt, "group")) throw meta_error("group metadata: node_type must be \"group\"");
        if (doc->contains("attributes")) {
            if (!(*doc)["attributes"].is_object()) throw meta_error("attributes must be a JSON object");
            g.attributes_ = (*doc)["attributes"];
        }
        g.zarr_format_ = 3;
        co_return g;
    }
    // In format 2 the .zgroup document decides whether the group exists; .zattrs is optional, and
    // without it the attributes keep their initial value.
    auto zgroup = co_await get_json(storage, prefix + ".zgroup");
    if (!zgroup) throw ArrayError(ArrayError::Kind::NodeNotFound, "no group at \"" + g.path_ + "\"");
    if (!is_format(zgroup->value("zarr_format", Json()), 2)) throw meta_error("group metadata: zarr_format must be 2");
    auto attrs = co_await get_json(storage, prefix + ".zattrs");
    if (attrs) g.attributes_ = std::move(*attrs);
    g.zarr_format_ = 2;
    co_return g;
}

// ---------------------------------------------------------------------------
// Arrays

struct Array::Core {
    std::shared_ptr<ReadableStorage> storage;
    std::string path;    // with a leading "/"
    // Ends in "/" except at the root, where it is empty, so chunk and metadata keys are simply
    // appended to it.
    std::string prefix;  // key prefix of the array
    ArrayMetadata meta;
};

Task<Array> Array::open(std::shared_ptr<ReadableStorage> storage, std::string path) {
    const std::string p = normalize_node_path(path);
    const std::string prefix = prefix_of(p);
    auto core = std::make_shared<Core>();
    core->storage = storage;
    core->path = "/" + p;
    core->prefix = prefix;
    auto doc = co_await get_json(storage, prefix + "zarr.json");
    if (doc) {
        // Only a group is singled out here, for a clearer error; a missing or otherwise wrong
        // node_type is refused by from_v3.
        if (is_text(doc->value("node_type", Json()), "group"))
            throw ArrayError(ArrayError::Kind::NodeNotFound,
                             "the node at \"" + core->path + "\" is a group, not an array");
        core->meta = ArrayMetadata::from_v3(*doc);
    } else {
        auto zarray = co_await get_json(storage, prefix + ".zarray");
        if (!zarray) throw ArrayError(ArrayError::Kind::NodeNotFound, "no array at \"" + core->path + "\"");
        // Fetched only once .zarray is known to exist, so a missing array costs no third read.
        auto attrs = co_await get_json(storage, prefix + ".zattrs");
        core->meta = ArrayMetadata::from_v2(*zarray, attrs ? std::move(*attrs) : Json::object());
    }
    Array a;
    a.core_ = std::move(core);
    co_return a;
}

// Makes no store read: the caller supplies the metadata, in either format, and the storage serves
// later chunk reads only.
Array Array::from_metadata(std::shared_ptr<ReadableStorage> storage, std::string path, const Json& metadata) {
    const std::string p = normalize_node_path(path);
    auto core = std::make_shared<Core>();
    core->storage = std::move(storage);
    core->path = "/" + p;
    core->prefix = prefix_of(p);
    core->meta = ArrayMetadata::from_json(metadata);
    Array a;
    a.core_ = std::move(core);
    return a;
}

const std::string& Array::path() const { return core_->path; }

std::string v3_type_name(const Array& array) {
    if (std::optional<std::string> name = array.data_type_v3_name()) return *name;
    throw Error("Array data type must have a V3 name: the array \"" + array.path() + "\" holds the format-2 type \"" +
                array.data_type().display_name() + "\", which has none");
}
const ArrayMetadata& Array::metadata() const { return core_->meta; }

Shape Array::chunk_grid_shape() const {
    const auto& m = core_->meta;
    Shape g(m.shape.size());
    // Rounds up without adding to the extent first, which could overflow: extent 10 with chunks of
    // 4 gives 2 + 1 = 3, extent 8 gives 2 and extent 0 gives 0.
    for (std::size_t i = 0; i < g.size(); ++i) g[i] = m.shape[i] / m.chunk_shape[i] + (m.shape[i] % m.chunk_shape[i] != 0);
    return g;
}

// Edge chunks report the full shape as well: with extent 10 and chunks of 4, chunk 2 gives 4
// although only 2 of its elements lie in the array. An index past the grid gives nullopt, a wrong
// rank throws.
std::optional<Shape> Array::chunk_shape(const Shape& ci) const {
    const auto& m = core_->meta;
    if (ci.size() != m.shape.size())
        throw ArrayError(ArrayError::Kind::InvalidSubset, "the chunk indices " + shape_text(ci) +
                                                              " do not match the rank of the array shape " +
                                                              shape_text(m.shape));
    Shape g = chunk_grid_shape();
    for (std::size_t i = 0; i < ci.size(); ++i)
        if (ci[i] >= g[i]) return std::nullopt;
    return m.chunk_shape;
}

std::string Array::chunk_key(const Shape& ci) const { return core_->prefix + core_->meta.keys.key(ci); }

namespace {
struct ReadState {
    std::shared_ptr<const Array::Core> core;
    ArraySubset subset;
    Shape first, counts;  // chunk index range
    // Keeps alive the memory behind `bytes` and `strings`. Each chunk task holds this state, so
    // the raw pointers stay valid while one of them runs.
    std::shared_ptr<void> owner;
    std::uint8_t* bytes = nullptr;
    std::string* strings = nullptr;
};

// How many chunk reads of one array read are in flight at once: 64, or for
// small chunks as many as keep their decoded bytes within 32 MiB, at most 256.
// A store whose reads take a round trip each (the host store module) answers
// many small ones faster when more of them wait together.
std::size_t reads_in_flight(const ArrayMetadata& m) {
    constexpr std::size_t kFewest = 64;
    constexpr std::size_t kMost = 256;
    constexpr std::uint64_t kBytes = std::uint64_t{32} << 20;
    // Elements of variable length have no decoded size known in advance, so the byte budget cannot
    // be applied.
    if (m.dtype.is_variable_length()) return kFewest;
    std::uint64_t chunk = std::max<std::size_t>(m.dtype.size, 1);
    for (std::uint64_t extent : m.chunk_shape) {
        // Tested by division before multiplying, so `chunk` never exceeds kBytes and cannot
        // overflow.
        if (extent != 0 && chunk > kBytes / extent) return kFewest;
        chunk *= std::max<std::uint64_t>(extent, 1);
    }
    // Chunks of 65,536 float32 values take 256 KiB, which gives 128 reads. Chunks of 1,000 such
    // values would allow 8,388 and are cut to 256; chunks of a million would allow 8 and are
    // raised to 64.
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(kBytes / chunk, kFewest, kMost));
}

// Reads chunk i of the subset's chunk range into the result.
Task<void> read_chunk(std::shared_ptr<ReadState> st, std::size_t i) {
    const ArrayMetadata& m = st->core->meta;
    const std::size_t n = m.shape.size();
    Shape ci(n), in_start(n), in_shape(n), out_at(n);
    std::uint64_t rest = i;
    // Splits the running number into chunk indices, last dimension fastest. With counts {2, 3},
    // number 4 gives 4 % 3 = 1 for the last dimension and 4 / 3 = 1 for the first, each added to
    // the first chunk index.
    for (std::size_t d = n; d-- > 0;) {
        ci[d] = st->first[d] + rest % st->counts[d];
        rest /= st->counts[d];
    }
    for (std::size_t d = 0; d < n; ++d) {
        // Intersects the chunk with the subset in one dimension. For chunks of 4 and a subset
        // covering 3..9, chunk 0 supplies its element 3 to output 0, chunk 1 all of 4..8 to output
        // 1, and chunk 2 one element to output 5.
        std::uint64_t box0 = ci[d] * m.chunk_shape[d];
        std::uint64_t lo = std::max(box0, st->subset.start[d]);
        std::uint64_t end = st->subset.start[d] + st->subset.shape[d];
        // Compares the distance to the subset's end instead of adding first, because the far edge
        // of the last chunk could exceed 64 bits. The chunk touches the subset, so `end` is above
        // `box0`.
        std::uint64_t hi = m.chunk_shape[d] > end - box0 ? end : box0 + m.chunk_shape[d];
        in_start[d] = lo - box0;
        in_shape[d] = hi - lo;
        out_at[d] = lo - st->subset.start[d];
    }
    ChunkRepr repr{m.chunk_shape, m.dtype, m.fill};
    auto src = storage_source(st->core->storage, st->core->prefix + m.keys.key(ci));
    ElementView dst;
    dst.shape = &st->subset.shape;
    dst.elem_size = m.dtype.size;
    dst.bytes = st->bytes;
    dst.strings = st->strings;
    // With sharding the decoder gets the source itself and the wanted region, instead of the whole
    // chunk's bytes read beforehand. The part comes back as an array of its own, hence the copy
    // into the result.
    if (m.codecs->sharding_only()) {
        std::optional<ChunkArray> part;
        std::exception_ptr err;
        try {
            part = co_await decode_region(m.codecs, src, repr, in_start, in_shape);
        } catch (...) {
            err = std::current_exception();
        }
        if (err) rethrow_storage(err);
        if (!part) fill_region(dst, out_at, in_shape, m.fill);
        else copy_region(view_of(*part), Shape(n, 0), dst, out_at, in_shape);
        co_return;
    }
    std::optional<SharedBytes> bytes;
    std::exception_ptr err;
    try {
        bytes = co_await src->read_all();
    } catch (...) {
        err = std::current_exception();
    }
    if (err) rethrow_storage(err);
    // A chunk that is not stored is a normal case in Zarr and stands for the fill value
    // throughout.
    if (!bytes) {
        fill_region(dst, out_at, in_shape, m.fill);
        co_return;
    }
    // The chunk decodes straight into its place in the result; larger ones on
    // another pool thread, so that the chunks of one read decode in parallel
    // (each writes its own box of the result).
    SharedBytes data = std::move(*bytes);
    // Captures by value what the decoding needs, as it may run on another thread. `st` must be
    // among the captures: it holds the codecs and the result's owner, and `dst.shape` points into
    // its subset.
    std::function<void()> work = [st, data, repr = std::move(repr), in_start, in_shape, dst, out_at] {
        decode_chunk_into(*st->core->meta.codecs, *data, repr, in_start, in_shape, dst, out_at);
    };
    // The threshold is compared with the stored size, not the decoded one. Smaller chunks decode
    // right here.
    if (data->size() >= kPoolDecodeBytes) co_await run_on_pool(std::move(work));
    else work();
}
}  // namespace

const DataType& Array::data_type_of(const Core& core) { return core.meta.dtype; }

std::size_t Array::chunk_reads_in_flight() const { return reads_in_flight(core_->meta); }

namespace {
// The subset has the array's rank and lies within it (InvalidSubset otherwise).
void check_within(const ArrayMetadata& m, const ArraySubset& subset) {
    const std::size_t n = m.shape.size();
    if (subset.start.size() != n || subset.shape.size() != n)
        throw ArrayError(ArrayError::Kind::InvalidSubset, "the subset of rank " + std::to_string(subset.shape.size()) +
                                                              " does not match the array's rank " + std::to_string(n));
    for (std::size_t d = 0; d < n; ++d) {
        // The second test subtracts rather than adding start and extent, which could wrap around;
        // the first test makes that subtraction valid. With extent 10, start 8 and length 3 fail
        // as 3 > 2, while start 10 with length 0 passes as empty.
        if (subset.start[d] > m.shape[d] || subset.shape[d] > m.shape[d] - subset.start[d])
            throw ArrayError(ArrayError::Kind::InvalidSubset,
                             "the subset at " + shape_text(subset.start) + " of shape " + shape_text(subset.shape) +
                                 " does not lie within the array of shape " + shape_text(m.shape));
    }
}
}  // namespace

std::uint64_t Array::check_subset(const Core& core, const ArraySubset& subset) {
    const ArrayMetadata& m = core.meta;
    check_within(m, subset);
    const std::uint64_t count = checked_product(subset.shape);
    // A string counts with the size of its std::string object; the length of its text is unknown
    // before the read.
    checked_bytes(count, m.dtype.is_variable_length() ? sizeof(std::string) : m.dtype.size, kMaxReadBytes, "a read");
    return count;
}

Task<void> Array::read_into(std::shared_ptr<const Core> core, ArraySubset subset, std::shared_ptr<void> owner,
                            std::uint8_t* bytes, std::string* strings) {
    const ArrayMetadata& m = core->meta;
    const std::size_t n = m.shape.size();
    // Empty subsets must leave here: for a zero extent, the last-element computation below would
    // subtract 1 too many and could wrap around.
    if (check_subset(*core, subset) == 0) co_return;
    auto st = std::make_shared<ReadState>();
    st->core = core;
    st->owner = std::move(owner);
    st->bytes = bytes;
    st->strings = strings;
    st->first.resize(n);
    st->counts.resize(n);
    // Stays 1 for an array of rank 0, whose single chunk is then read.
    std::uint64_t chunks = 1;
    for (std::size_t d = 0; d < n; ++d) {
        st->first[d] = subset.start[d] / m.chunk_shape[d];
        // Index of the chunk holding the last wanted element. Start 3, extent 6 and chunks of 4
        // give first 0 and last 8 / 4 = 2, so 3 chunks.
        std::uint64_t last = (subset.start[d] + subset.shape[d] - 1) / m.chunk_shape[d];
        st->counts[d] = last - st->first[d] + 1;
        chunks *= st->counts[d];  // at most the element count
    }
    // Moved only now, as the loop above still reads it. From here on the chunk tasks use the copy
    // in the state.
    st->subset = std::move(subset);
    std::function<Task<void>(std::size_t)> op = [st](std::size_t i) { return read_chunk(st, i); };
    co_await for_each_bounded(static_cast<std::size_t>(chunks), reads_in_flight(m), std::move(op));
}

Task<ArrayData> Array::read_data(std::shared_ptr<const Core> core, ArraySubset subset) {
    // Checked before the buffers are sized, so an oversized request is refused without allocating;
    // read_into repeats the check for its own callers.
    const std::uint64_t count = check_subset(*core, subset);
    auto out = std::make_shared<ArrayData>();
    out->dtype = core->meta.dtype;
    out->shape = subset.shape;
    if (out->dtype.is_variable_length()) out->strings.resize(static_cast<std::size_t>(count));
    else out->bytes.resize(static_cast<std::size_t>(count * out->dtype.size));
    // Taken after the resize, which may move the memory; the buffers must keep their size until
    // the read ends. One of the two vectors is empty, and the data type decides which one is used.
    std::uint8_t* bytes = out->bytes.data();
    std::string* strings = out->strings.data();
    co_await read_into(core, std::move(subset), out, bytes, strings);
    co_return std::move(*out);
}

Task<std::vector<std::string>> Array::read_strings_of(std::shared_ptr<const Core> core, ArraySubset subset) {
    // Required before read_into, which gets no byte buffer here: elements of a fixed-size type
    // would have nowhere to go.
    check_element_type(core->meta.dtype, DataType::Kind::String);
    const std::uint64_t count = check_subset(*core, subset);
    auto out = std::make_shared<std::vector<std::string>>(static_cast<std::size_t>(count));
    std::string* strings = out->data();
    co_await read_into(core, std::move(subset), out, nullptr, strings);
    co_return std::move(*out);
}

// A subset outside the array is refused as such (ArrayError, InvalidSubset)
// before its elements are counted.
void check_layer_read(const Array& array, const ArraySubset& subset, std::uint64_t limit) {
    check_within(array.metadata(), subset);
    std::uint64_t n = 0;
    try {
        n = subset.num_elements();
    } catch (const ArrayError&) {
        // A count beyond 64 bits becomes the largest value, so it exceeds any smaller limit and
        // the message can name it in words.
        n = std::numeric_limits<std::uint64_t>::max();
    }
    if (n <= limit) return;
    throw Error("Zarr array \"" + array.path() + "\" of shape " + shape_text(array.shape()) +
                " is too large to read: the read covers " +
                (n == std::numeric_limits<std::uint64_t>::max() ? std::string("more than 2^64") : std::to_string(n)) +
                " elements, more than the " + std::to_string(limit) + " a layer can use");
}

// Hands the shared core to the task by value, so the task does not refer to this Array, which may
// be gone before the read finishes.
Task<ArrayData> Array::read(ArraySubset subset) const { return read_data(core_, std::move(subset)); }

Task<std::vector<std::string>> Array::read_strings(ArraySubset subset) const {
    return read_strings_of(core_, std::move(subset));
}

}  // namespace zelto::zarr
