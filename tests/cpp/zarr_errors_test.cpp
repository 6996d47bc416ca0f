// Broken stores and metadata give array errors with descriptions, never a
// crash; store time-outs stay recognisable through every wrapping.
#include <gtest/gtest.h>

#include <cerrno>
#include <thread>
#include <zstd.h>

#include "zarr_test_storage.hpp"

using namespace zarr_test;

namespace {

// Each test damages an in-memory copy of a fixture store, or builds a small store by hand, and
// checks how opening or reading it fails. The small coroutines here bind an open or a read into
// one task. zarr_errors_error_of runs such a task and hands back the ArrayError, so that a test
// can compare its kind, its description and whether is_timed_out_zarr_error recognises it. Damage
// must go into the store before the task runs. Tests that loop over cases take a new copy for each
// one, so one case's damage does not reach the next.
Task<ArrayData> open_and_read(std::shared_ptr<ReadableStorage> s, std::string path) {
    Array a = co_await Array::open(s, path);
    co_return co_await a.read(ArraySubset::whole(a.shape()));
}
// The storage pointer, path and subset are taken by value because a coroutine keeps its parameters
// in its own frame. With references, a temporary string made from a literal path could be gone by
// the time the task resumes after a suspension.
Task<ArrayData> open_and_read_subset(std::shared_ptr<ReadableStorage> s, std::string path, ArraySubset sub) {
    Array a = co_await Array::open(s, path);
    co_return co_await a.read(sub);
}
Task<Array> open_array(std::shared_ptr<ReadableStorage> s, std::string path) {
    co_return co_await Array::open(s, path);
}
Task<Group> open_group(std::shared_ptr<ReadableStorage> s, std::string path) {
    co_return co_await Group::open(s, path);
}

// Runs the read and returns its array error; fails the test when there is none.
template <class T>
ArrayError zarr_errors_error_of(Task<T> t) {
    // Only ArrayError is caught. An exception of another type leaves this function and fails the
    // test, which is intended: callers rely on every failure arriving as an array error.
    try {
        run(std::move(t));
    } catch (const ArrayError& e) {
        EXPECT_FALSE(e.description.empty());
        EXPECT_EQ(e.description, std::string(e.what()));
        return e;
    }
    // ADD_FAILURE marks the test failed without stopping it, so a value must still be returned.
    // The placeholder has kind Metadata, so a caller's own check for that kind can pass
    // afterwards, but the test stays failed.
    ADD_FAILURE() << "no error";
    return ArrayError(ArrayError::Kind::Metadata, "none");
}

std::shared_ptr<MemoryStorage> copy_of(const std::string& path) {
    return memory_copy(fixture_dir() / "store", path);
}

// The key must be present and hold strictly valid JSON, since both at and parse throw otherwise.
// Call it before damaging a document, not after.
Json json_of(const MemoryStorage& s, const std::string& key) {
    const Bytes& b = s.values.at(key);
    return Json::parse(b.begin(), b.end());
}

// Overwrites eight bytes in place, lowest byte first: 0x0102 becomes 02 01 followed by six zeros.
// The buffer does not grow and the index is not checked, so at + 8 must not exceed its size.
void put_le64(Bytes& b, std::size_t at, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_le32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

TEST(ZarrErrors, CorruptChunksAreCodecErrors) {
    struct Case {
        const char* path;
        const char* key;
    } cases[] = {
        {"v3/float32_zstd", "c/0/0"},          {"v3/float64_gzip", "c/0/0"},
        {"v3/int32_blosc_lz4_shuffle", "c/0/0"}, {"v3/big_transposed", "c/0/0"},
        {"v2/f4_lz4", "0"},                    {"v2/f4_zlib", "0"},
        {"v2/f4_gzip", "0"},                   {"v2/f4_blosc_zstd_bitshuffle", "0"},
        {"v3/strings", "c/0"},                 {"v2/strings", "0"},
        {"v3/sharded", "c/0/0"},               {"v3/sharded_start", "c/0/0"},
        {"v3/sharded_start_partial", "c/0/0"},
    };
    for (auto& c : cases) {
        const std::string key = std::string(c.path) + "/" + c.key;
        // This has to be a copy and not a reference, because the temporary store returned by
        // copy_of is destroyed at the end of the statement.
        const Bytes original = copy_of(c.path)->values.at(key);
        // Truncated to half, to three bytes, to nothing; and garbage of the same size.
        std::vector<Bytes> variants = {Bytes(original.begin(), original.begin() + original.size() / 2),
                                       Bytes(original.begin(), original.begin() + 3), Bytes{}, original};
        // Overwrites the last variant, which began as a full copy of the chunk, with a fixed
        // pattern taken modulo 256: 7, 138, 13 and so on. The length stays right, so the decoder
        // has to notice the content itself.
        for (std::size_t i = 0; i < variants.back().size(); ++i)
            variants.back()[i] = static_cast<std::uint8_t>(i * 131 + 7);
        for (std::size_t v = 0; v < variants.size(); ++v) {
            SCOPED_TRACE(key + " variant " + std::to_string(v));
            auto s = copy_of(c.path);
            s->put(key, variants[v]);
            ArrayError e = zarr_errors_error_of(open_and_read(s, c.path));
            // The kind must be Codec whichever codec meets the damage, compression, strings or
            // sharding alike. Damaged data must also not look like a time-out, or a caller could
            // take it for a slow store.
            EXPECT_EQ(e.kind, ArrayError::Kind::Codec) << e.debug();
            EXPECT_FALSE(is_timed_out_zarr_error(e));
        }
    }
}

TEST(ZarrErrors, WrongChecksums) {
    // A flipped data byte under a crc32c codec.
    auto s = copy_of("v3/big_transposed");
    // One bit is flipped and the length is kept, so the test can insist that the description names
    // the checksum and not a size.
    s->values.at("v3/big_transposed/c/0/0")[2] ^= 0x10;
    ArrayError e = zarr_errors_error_of(open_and_read(s, "v3/big_transposed"));
    EXPECT_NE(e.description.find("checksum"), std::string::npos) << e.description;
    // A flipped byte in a shard index.
    s = copy_of("v3/sharded");
    Bytes& shard = s->values.at("v3/sharded/c/0/0");
    // The last 4 bytes of the shard are the index checksum and the 16 before them are the final
    // entry, offset first and then length. Position size - 10 is therefore the third byte of that
    // length, which the flip changes by 65536. The checksum has to be reported before the altered
    // length is put to use.
    shard[shard.size() - 10] ^= 0x01;
    e = zarr_errors_error_of(open_and_read(s, "v3/sharded"));
    EXPECT_EQ(e.kind, ArrayError::Kind::Codec);
    EXPECT_NE(e.description.find("checksum"), std::string::npos) << e.description;
}

TEST(ZarrErrors, ShardIndexOutsideTheShard) {
    // v3/sharded: shards of 10 x 12 with inner chunks of 5 x 4, so 2 x 3 entries at the end.
    const std::size_t entries = 6, index_bytes = entries * 16 + 4;
    // The third case targets a bounds check that adds the two numbers: (2^64 - 4) + 8 wraps round
    // to 4, which would seem to lie inside the shard. In the fourth only the offset has the
    // all-ones value; an entry counts as empty only when both numbers do, so this one must be
    // refused and not read as fill values.
    struct Case {
        std::uint64_t offset, nbytes;
    } cases[] = {
        {1u << 20, 10},                                      // past the end
        {0, 1u << 20},                                       // too long
        {std::numeric_limits<std::uint64_t>::max() - 3, 8},  // overflowing
        {std::numeric_limits<std::uint64_t>::max(), 8},      // half an empty marker
    };
    for (auto& c : cases) {
        auto s = copy_of("v3/sharded");
        Bytes& shard = s->values.at("v3/sharded/c/0/0");
        // The index takes 6 * 16 + 4 = 100 bytes, so this is the start of entry 0, the inner chunk
        // at the top left of the shard.
        const std::size_t at = shard.size() - index_bytes;
        put_le64(shard, at, c.offset);
        put_le64(shard, at + 8, c.nbytes);
        // The checksum is computed again over the 96 bytes of altered entries. Without this the
        // read would stop at a checksum mismatch and the range checks would not be reached. It
        // must come after both put_le64 calls.
        put_le32(shard, shard.size() - 4,
                 crc32c(std::span<const std::uint8_t>(shard.data() + at, entries * 16)));
        ArrayError e = zarr_errors_error_of(open_and_read(s, "v3/sharded"));
        EXPECT_EQ(e.kind, ArrayError::Kind::Codec) << e.debug();
        // A subset that does not touch the broken inner chunk still reads.
        EXPECT_NO_THROW(run(open_and_read_subset(s, "v3/sharded", ArraySubset{{5, 4}, {5, 4}})));
    }
    // The index at the start of a shard, read whole after decompression elsewhere: a
    // shard shorter than its index.
    auto s = copy_of("v3/sharded_start_partial");
    Bytes& shard = s->values.at("v3/sharded_start_partial/c/0/0");
    shard.resize(20);
    EXPECT_EQ(zarr_errors_error_of(open_and_read(s, "v3/sharded_start_partial")).kind, ArrayError::Kind::Codec);
}

TEST(ZarrErrors, BadJsonAndMissingMetadata) {
    struct Case {
        const char* path;
        const char* key;
        const char* text;
    } cases[] = {
        {"v3/one_d", "zarr.json", "{"},
        {"v3/one_d", "zarr.json", "[]"},
        {"v3/one_d", "zarr.json", "{\"zarr_format\": 3, \"node_type\": \"array\"}"},
        {"v2/sparse_fill", ".zarray", "[1, 2"},
        {"v2/sparse_fill", ".zattrs", "{\"a\": "},
        {"v2/sparse_fill", ".zattrs", "[]"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.text);
        auto s = copy_of(c.path);
        // Replaces the document or adds it if the copy has none. The .zattrs cases show that
        // broken attributes make the opening of a format 2 array fail, even when nobody asks for
        // the attributes.
        s->put_text(std::string(c.path) + "/" + c.key, c.text);
        ArrayError e = zarr_errors_error_of(open_array(s, c.path));
        EXPECT_EQ(e.kind, ArrayError::Kind::Metadata) << e.debug();
    }
    auto s = copy_of("grp3");
    s->put_text("grp3/zarr.json", "{\"zarr_format\": 3,");
    EXPECT_EQ(zarr_errors_error_of(open_group(s, "grp3")).kind, ArrayError::Kind::Metadata);
}

TEST(ZarrErrors, InvalidOrUnsupportedMetadata) {
    using K = ArrayError::Kind;
    // Each case changes one place in a document that is otherwise valid, so the error can only
    // come from that place. Metadata is expected for values that are malformed or contradict each
    // other, and Unsupported for well-formed names or features that are not implemented. The
    // mentions text must appear in the description, so changing the wording of a message can break
    // a case.
    struct Case {
        const char* path;
        const char* pointer;  // JSON pointer into the metadata document
        const char* value;    // JSON text
        K kind;
        const char* mentions;
    } cases[] = {
        {"v3/float32_zstd", "/chunk_grid/configuration/chunk_shape", "[5]", K::Metadata, "rank"},
        {"v3/float32_zstd", "/chunk_grid/configuration/chunk_shape", "[5, 0]", K::Metadata, "zero"},
        {"v3/float32_zstd", "/shape", "[13, -1]", K::Metadata, "shape"},
        {"v3/float32_zstd", "/chunk_grid/name", "\"rectangular\"", K::Unsupported, "rectangular"},
        {"v3/float32_zstd", "/data_type", "\"float8\"", K::Unsupported, "float8"},
        {"v3/float32_zstd", "/codecs/1/name", "\"bz2\"", K::Unsupported, "bz2"},
        {"v3/float32_zstd", "/codecs/0/configuration/endian", "\"middle\"", K::Metadata, "endian"},
        {"v3/float32_zstd", "/codecs", "[]", K::Metadata, "codecs"},
        {"v3/float32_zstd", "/fill_value", "\"0x7fc0\"", K::Metadata, "fill value"},
        {"v3/float32_zstd", "/fill_value", "\"nan\"", K::Metadata, "fill value"},
        {"v3/uint8_zstd", "/fill_value", "300", K::Metadata, "fill value"},
        {"v3/float32_zstd", "/storage_transformers", "[{\"name\": \"x\"}]", K::Unsupported, "storage"},
        {"v3/float32_zstd", "/an_extension", "{\"must_understand\": true}", K::Unsupported, "an_extension"},
        {"v3/float32_zstd", "/an_extension", "{}", K::Unsupported, "an_extension"},
        {"v3/float32_zstd", "/chunk_key_encoding/name", "\"v9\"", K::Unsupported, "v9"},
        {"v3/sharded", "/codecs/0/configuration/chunk_shape", "[3, 4]", K::Metadata, "multiple"},
        {"v3/sharded", "/codecs/0/configuration/chunk_shape", "[5]", K::Metadata, "rank"},
        {"v3/sharded", "/codecs/0/configuration/chunk_shape", "[5, 0]", K::Metadata, "zero"},
        {"v3/sharded", "/codecs/0/configuration/index_codecs/0/name", "\"zstd\"", K::Metadata, "zstd"},
        {"v3/sharded", "/codecs/0/configuration/index_location", "\"middle\"", K::Metadata, "index_location"},
        {"v2/sparse_fill", "/chunks", "[2]", K::Metadata, "rank"},
        {"v2/sparse_fill", "/chunks", "[0, 3]", K::Metadata, "zero"},
        {"v2/sparse_fill", "/dtype", "\"<i3\"", K::Unsupported, "<i3"},
        {"v2/sparse_fill", "/order", "\"K\"", K::Metadata, "order"},
        {"v2/sparse_fill", "/compressor", "{\"id\": \"bz2\"}", K::Unsupported, "bz2"},
        {"v2/sparse_fill", "/filters", "[{\"id\": \"delta\"}]", K::Unsupported, "delta"},
        {"v2/sparse_fill", "/dtype", "\"|O\"", K::Unsupported, "|O"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.pointer + " = " + c.value);
        auto s = copy_of(c.path);
        // rfind with position 0 can match only at the start, so this is a prefix test. It selects
        // the file that holds the array metadata: zarr.json in format 3, .zarray in format 2.
        const bool v3 = std::string(c.path).rfind("v3", 0) == 0;
        const std::string key = std::string(c.path) + (v3 ? "/zarr.json" : "/.zarray");
        Json doc = json_of(*s, key);
        // Indexing with a JSON pointer creates a member that does not exist, which is how a case
        // such as /an_extension adds a new field instead of replacing one.
        doc[Json::json_pointer(c.pointer)] = Json::parse(c.value);
        s->put_text(key, doc.dump());
        ArrayError e = zarr_errors_error_of(open_array(s, c.path));
        EXPECT_EQ(e.kind, c.kind) << e.debug();
        EXPECT_NE(e.description.find(c.mentions), std::string::npos) << e.description;
        // The same document given directly fails the same way.
        EXPECT_THROW(Array::from_metadata(s, c.path, doc), ArrayError);
    }
    // An extension that need not be understood is ignored; dimension names too.
    auto s = copy_of("v3/float32_zstd");
    Json doc = json_of(*s, "v3/float32_zstd/zarr.json");
    // Only an explicit false lets the unknown field pass. The table above shows that an empty
    // object, with no must_understand at all, is refused just like one that says true.
    doc["an_extension"] = Json{{"must_understand", false}, {"x", 1}};
    doc["dimension_names"] = Json::array({"y", nullptr});
    s->put_text("v3/float32_zstd/zarr.json", doc.dump());
    EXPECT_NO_THROW(run(open_and_read(s, "v3/float32_zstd")));
}

namespace {
// The document's text with every string "@T@" replaced by the bare token T
// (NaN, Infinity, 1e999 ...), which a JSON value cannot hold as such.
std::string with_tokens(const Json& doc) {
    std::string text = doc.dump();
    // Each pass removes one pair of markers together with the quotes round it. In {"nan":"@NaN@"}
    // the opening is found at 7 and the closing at 12, so the 7 characters from 7 are replaced by
    // the 3 from 9, giving {"nan":NaN}. A string that starts with @ must also end with @, and the
    // token must not contain quotes. Strings without markers, such as "NaN", keep their quotes.
    for (std::size_t at; (at = text.find("\"@")) != std::string::npos;) {
        const std::size_t end = text.find("@\"", at + 2);
        text.replace(at, end + 2 - at, text.substr(at + 2, end - at - 2));
    }
    return text;
}
}  // namespace

// zarr-python writes a NaN or infinite attribute as a bare token and reads
// it back; such arrays and groups open, in either format.
TEST(ZarrStoreDocuments, NonFiniteAttributesAsZarrPythonWritesThem) {
    const Json attrs{{"nan", "@NaN@"}, {"inf", "@Infinity@"}, {"ninf", "@-Infinity@"}, {"big", "@1e999@"},
                     {"list", Json::array({"@NaN@", 1, "NaN"})}};
    // NaN needs isnan because it compares unequal even to itself. 1e999 is beyond the range of a
    // double and must arrive as infinity. The last list element was written as a quoted string and
    // must still be a string, which would fail if the reader replaced the letters NaN wherever
    // they occur in the text.
    const auto check = [](const Json& a) {
        EXPECT_TRUE(std::isnan(a.at("nan").get<double>()));
        EXPECT_EQ(a.at("inf").get<double>(), INFINITY);
        EXPECT_EQ(a.at("ninf").get<double>(), -INFINITY);
        EXPECT_EQ(a.at("big").get<double>(), INFINITY);
        EXPECT_EQ(a.at("list")[2], Json("NaN"));
    };
    auto s = copy_of("v3/float32_zstd");
    Json doc = json_of(*s, "v3/float32_zstd/zarr.json");
    doc["attributes"] = attrs;
    s->put_text("v3/float32_zstd/zarr.json", with_tokens(doc));
    check(run(open_array(s, "v3/float32_zstd")).attributes());
    EXPECT_NO_THROW(run(open_and_read(s, "v3/float32_zstd")));

    s = copy_of("v2/sparse_fill");
    // Format 2 keeps attributes in a document of their own, so attrs is the whole text here, while
    // in format 3 it is one member of zarr.json.
    s->put_text("v2/sparse_fill/.zattrs", with_tokens(attrs));
    check(run(open_array(s, "v2/sparse_fill")).attributes());
    EXPECT_NO_THROW(run(open_and_read(s, "v2/sparse_fill")));

    s = copy_of("grp3");
    doc = json_of(*s, "grp3/zarr.json");
    doc["attributes"] = attrs;
    s->put_text("grp3/zarr.json", with_tokens(doc));
    check(run(open_group(s, "grp3")).attributes());

    s = copy_of("grp2");
    s->put_text("grp2/.zattrs", with_tokens(attrs));
    check(run(open_group(s, "grp2")).attributes());
}

// A field that needs an integer or a finite value refuses NaN, infinities and
// overflowing numbers with its own message.
TEST(ZarrStoreDocuments, NonFiniteNumbersWhereIntegersAreNeeded) {
    // The messages are matched as substrings and show the value as parsed, not as written: the
    // token -1e400 overflows, so its message speaks of -Infinity.
    struct Case {
        const char* path;
        const char* key;
        const char* pointer;
        const char* token;
        const char* message;
    } cases[] = {
        {"v3/float32_zstd", "zarr.json", "/shape/0", "NaN", "shape must be a list of non-negative integers"},
        {"v3/float32_zstd", "zarr.json", "/shape/1", "1e999", "shape must be a list of non-negative integers"},
        {"v3/float32_zstd", "zarr.json", "/chunk_grid/configuration/chunk_shape/0", "Infinity",
         "chunk_shape must be a list of non-negative integers"},
        {"v3/float32_zstd", "zarr.json", "/zarr_format", "NaN", "zarr_format must be 3"},
        {"v3/float32_zstd", "zarr.json", "/zarr_format", "Infinity", "zarr_format must be 3"},
        {"v3/uint8_zstd", "zarr.json", "/fill_value", "NaN", "invalid fill value NaN for data type uint8"},
        {"v3/uint8_zstd", "zarr.json", "/fill_value", "-1e400", "invalid fill value -Infinity for data type uint8"},
        {"v3/sharded", "zarr.json", "/codecs/0/configuration/chunk_shape/0", "NaN",
         "sharding chunk_shape must be a list of non-negative integers"},
        {"v2/sparse_fill", ".zarray", "/chunks/0", "-Infinity", "chunks must be a list of non-negative integers"},
        {"v2/sparse_fill", ".zarray", "/zarr_format", "NaN", "zarr_format must be 2"},
        {"grp3", "zarr.json", "/zarr_format", "NaN", "zarr_format must be 3"},
        {"grp2", ".zgroup", "/zarr_format", "NaN", "zarr_format must be 2"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.pointer + " = " + c.token);
        auto s = copy_of(c.path);
        const std::string key = std::string(c.path) + "/" + c.key;
        Json doc = json_of(*s, key);
        // The token goes in as a marked string because a NaN or infinite double held in a JSON
        // value would be dumped as null, and the case would then test a null field instead.
        doc[Json::json_pointer(c.pointer)] = std::string("@") + c.token + "@";
        s->put_text(key, with_tokens(doc));
        const bool group = std::string(c.path).rfind("grp", 0) == 0;
        ArrayError e = group ? zarr_errors_error_of(open_group(s, c.path)) : zarr_errors_error_of(open_array(s, c.path));
        EXPECT_EQ(e.kind, ArrayError::Kind::Metadata) << e.debug();
        EXPECT_NE(e.description.find(c.message), std::string::npos) << e.description;
    }
}

// Bytes after a document, a NUL first among them, make it invalid JSON.
TEST(ZarrStoreDocuments, BytesAfterTheDocumentAreRefused) {
    using namespace std::string_literals;
    for (const auto& [path, key] : {std::pair{"v3/float32_zstd"s, "zarr.json"s}, std::pair{"v2/sparse_fill"s, ".zarray"s},
                                    std::pair{"v2/sparse_fill"s, ".zattrs"s}}) {
        // The s suffix keeps the length of each literal. Built from a plain character pointer, the
        // first two tails would end at their leading NUL and be empty, and the document would stay
        // valid.
        for (const std::string& tail : {"\0 garbage"s, "\0"s, " x"s}) {
            SCOPED_TRACE(key + " + " + tail);
            auto s = copy_of(path);
            // The fixture may have no .zattrs, in which case an empty object stands in, so that
            // the text before the tail is valid JSON and only the tail can cause the failure.
            const std::string text = s->values.count(path + "/" + key) ? json_of(*s, path + "/" + key).dump() : "{}";
            s->put_text(path + "/" + key, text + tail);
            ArrayError e = zarr_errors_error_of(open_array(s, path));
            EXPECT_EQ(e.kind, ArrayError::Kind::Metadata) << e.debug();
            EXPECT_EQ(e.description, "\"" + path + "/" + key + "\" is not valid JSON");
        }
    }
}

TEST(ZarrErrors, SizesAreCheckedBeforeAllocation) {
    const std::uint64_t big = std::uint64_t{1} << 40;
    auto s = std::make_shared<MemoryStorage>();
    auto doc = [](Json shape, Json chunks, const char* dtype) {
        return Json{{"zarr_format", 3},
                    {"node_type", "array"},
                    {"shape", shape},
                    {"data_type", dtype},
                    {"chunk_grid", {{"name", "regular"}, {"configuration", {{"chunk_shape", chunks}}}}},
                    {"chunk_key_encoding", {{"name", "default"}}},
                    {"fill_value", 0},
                    {"codecs", Json::array({Json{{"name", "bytes"}, {"configuration", {{"endian", "little"}}}},
                                            Json{{"name", "zstd"}}})}};
    };
    // Element counts that overflow 64 bits.
    Array a = Array::from_metadata(s, "a", doc(Json::array({big, big}), Json::array({1, 1}), "uint8"));
    // 2^40 * 2^40 is 2^80, which wraps to 0 in 64 bits. A size check made on the wrapped product
    // would take this for an empty read, so the multiplication itself has to detect the overflow.
    EXPECT_EQ(zarr_errors_error_of(a.read(ArraySubset::whole(a.shape()))).kind, ArrayError::Kind::TooLarge);
    // Reads beyond the read limit.
    Array b = Array::from_metadata(s, "b", doc(Json::array({big, 4}), Json::array({1024, 4}), "float64"));
    // Here the size still fits in 64 bits: 2^40 * 4 elements of 8 bytes are 2^45 bytes, or 32 TiB.
    // The refusal comes from the limit on reads and not from overflow.
    EXPECT_EQ(zarr_errors_error_of(b.read(ArraySubset::whole(b.shape()))).kind, ArrayError::Kind::TooLarge);
    // A small read of an array with an absurd chunk: missing, it is the fill value...
    Array c = Array::from_metadata(s, "c", doc(Json::array({big}), Json::array({big}), "uint64"));
    auto small = ArraySubset::from_ranges({{10, 14}});
    // Elements 10 to 13 of 8 bytes each make 32 zero bytes. No chunk is stored yet, so the read
    // must fill just these and not build the whole chunk of 2^43 bytes first.
    EXPECT_EQ(run(c.read(small)).bytes, ElementBytes(32, 0));
    // ...present, it is refused before anything of its size is allocated.
    s->put("c/c/0", Bytes(100, 1));
    EXPECT_EQ(zarr_errors_error_of(c.read(small)).kind, ArrayError::Kind::TooLarge);
    // A zstd frame that decodes to more than the chunk holds.
    Array d = Array::from_metadata(s, "d", doc(Json::array({16}), Json::array({16}), "uint8"));
    Bytes plain(1000, 9), packed(ZSTD_compressBound(plain.size()));
    // The buffer starts at the worst-case compressed size and is cut to what zstd wrote, so the
    // stored value is one complete frame. It decodes to 1000 bytes where the chunk holds 16. The
    // frame is valid, so only a comparison with the chunk's size can reject it, and that counts as
    // a Codec error, not TooLarge.
    packed.resize(ZSTD_compress(packed.data(), packed.size(), plain.data(), plain.size(), 1));
    s->put("d/c/0", packed);
    ArrayError e = zarr_errors_error_of(d.read(ArraySubset::whole(d.shape())));
    EXPECT_EQ(e.kind, ArrayError::Kind::Codec) << e.debug();
}

TEST(ZarrErrors, BloscHeaderClaimingAnotherSize) {
    auto s = copy_of("v2/f4_blosc_lz4_shuffle");
    Bytes& chunk = s->values.at("v2/f4_blosc_lz4_shuffle/0");
    // The new value is 2147483647, the largest positive 32-bit signed number. It is written
    // through the reference straight into the store, and the rest of the chunk is untouched, so
    // the header alone makes the false claim.
    put_le32(chunk, 4, 0x7fffffff);  // uncompressed size in the header
    ArrayError e = zarr_errors_error_of(open_and_read(s, "v2/f4_blosc_lz4_shuffle"));
    EXPECT_EQ(e.kind, ArrayError::Kind::Codec) << e.debug();
}

TEST(ZarrErrors, NoCachingInsideTheLibrary) {
    auto s = copy_of("v3/one_d");
    Array a = run(open_array(s, "v3/one_d"));
    // The counter is sampled after opening so that metadata reads are left out. The range 0 to 100
    // touches chunks 0 to 63 and 64 to 127, two gets per read and four after both. A cache added
    // below the array would leave the total short of that.
    int before = s->gets;
    run(a.read(ArraySubset::from_ranges({{0, 100}})));
    int once = s->gets - before;
    run(a.read(ArraySubset::from_ranges({{0, 100}})));
    EXPECT_EQ(s->gets - before, 2 * once);
    EXPECT_EQ(once, 2);  // chunks of 64
}

TEST(ZarrTimedOut, ClassificationTable) {
    IoError timed_out{IoError::Kind::TimedOut, 0, "too slow"};
    IoError os_timeout{IoError::Kind::Other, ETIMEDOUT, "connection timed out"};
    IoError not_found{IoError::Kind::NotFound, 0, "not found"};
    IoError other{IoError::Kind::Other, EIO, "i/o"};
    auto storage_io = [](IoError e) { return StorageError{e, ""}; };
    // Classification goes by the stored I/O error, either its TimedOut kind or the system code
    // ETIMEDOUT, and not by wording: the rows that merely say "too slow" expect false. The codec
    // rows check that wrapping a storage or I/O error keeps the cause that the classification
    // needs.
    struct Case {
        const char* name;
        ArrayError error;
        bool timed_out;
    } cases[] = {
        {"not ready", ArrayError::from_storage(make_storage_error()), true},
        {"storage os timeout", ArrayError::from_storage(storage_io(os_timeout)), true},
        {"storage not found", ArrayError::from_storage(storage_io(not_found)), false},
        {"storage other io", ArrayError::from_storage(storage_io(other)), false},
        {"storage other", ArrayError::from_storage(StorageError{std::nullopt, "too slow"}), false},
        {"codec io timeout", ArrayError::codec_io(timed_out), true},
        {"codec io os timeout", ArrayError::codec_io(os_timeout), true},
        {"codec io not found", ArrayError::codec_io(not_found), false},
        {"codec wraps not ready", ArrayError::codec_storage(make_storage_error()), true},
        {"codec wraps os timeout", ArrayError::codec_storage(storage_io(os_timeout)), true},
        {"codec wraps other", ArrayError::codec_storage(StorageError{std::nullopt, "x"}), false},
        {"plain codec", ArrayError::codec("bad"), false},
        {"metadata", ArrayError(ArrayError::Kind::Metadata, "too slow"), false},
        {"subset", ArrayError(ArrayError::Kind::InvalidSubset, "x"), false},
    };
    for (auto& c : cases) EXPECT_EQ(is_timed_out_zarr_error(c.error), c.timed_out) << c.name;
    EXPECT_EQ(make_storage_error().describe(), "too slow");
}

TEST(ZarrTimedOut, NotReadyReadsStayRecognisable) {
    // Metadata not ready while opening.
    auto s = copy_of("v3/one_d");
    s->pending.insert("v3/one_d/zarr.json");
    ArrayError e = zarr_errors_error_of(open_array(s, "v3/one_d"));
    EXPECT_EQ(e.kind, ArrayError::Kind::Storage);
    EXPECT_TRUE(is_timed_out_zarr_error(e));
    // A format-2 probe that meets a slow .zarray.
    s = copy_of("v2/sparse_fill");
    s->pending.insert("v2/sparse_fill/.zarray");
    EXPECT_TRUE(is_timed_out_zarr_error(zarr_errors_error_of(open_array(s, "v2/sparse_fill"))));
    // A chunk not ready among many chunks read concurrently.
    s = copy_of("v3/one_d");
    // One late chunk is enough to fail the whole read. Its error must come through the concurrent
    // chunk reads unchanged, with kind Storage, whichever of the other chunks finish first.
    s->pending.insert("v3/one_d/c/7");
    e = zarr_errors_error_of(open_and_read(s, "v3/one_d"));
    EXPECT_EQ(e.kind, ArrayError::Kind::Storage);
    EXPECT_TRUE(is_timed_out_zarr_error(e));
    // A shard whose ranges are not ready: a codec error that keeps the storage error.
    s = copy_of("v3/sharded");
    s->pending.insert("v3/sharded/c/1/1");
    e = zarr_errors_error_of(open_and_read(s, "v3/sharded"));
    EXPECT_EQ(e.kind, ArrayError::Kind::Codec) << e.debug();
    EXPECT_TRUE(is_timed_out_zarr_error(e));
    // Other range errors and host failures are not time-outs.
    s = copy_of("v3/sharded");
    // A range read that fails for another reason takes the same path through the sharding codec
    // and gets the same Codec kind as the pending shard above. Only the wrapped cause tells the
    // two apart, which is why the kind alone cannot serve as the time-out test.
    s->range_errors["v3/sharded/c/0/0"] = StorageError{IoError{IoError::Kind::NotFound, 0, "gone"}, ""};
    e = zarr_errors_error_of(open_and_read(s, "v3/sharded"));
    EXPECT_EQ(e.kind, ArrayError::Kind::Codec);
    EXPECT_FALSE(is_timed_out_zarr_error(e));
    s = copy_of("v3/one_d");
    s->failing.insert("v3/one_d/c/3");
    e = zarr_errors_error_of(open_and_read(s, "v3/one_d"));
    EXPECT_EQ(e.kind, ArrayError::Kind::Storage);
    EXPECT_NE(e.description.find("host store failed"), std::string::npos);
    EXPECT_FALSE(is_timed_out_zarr_error(e));
}

TEST(ZarrErrors, RandomDamageNeverCrashes) {
    // Flipped bytes and cut values in chunks, shards and metadata: every read
    // either succeeds or fails with an array error.
    const char* paths[] = {"v3/sharded", "v3/sharded_start", "v3/strings", "v2/strings", "v2/f4_lz4",
                           "v2/f4_blosc_lz4_shuffle", "v3/uint64_blosc_zstd_bitshuffle", "v3/float64_gzip",
                           "v3/five_d", "v3/big_transposed"};
    std::uint32_t seed = 12345;
    // A linear congruential generator with a fixed seed, so that a failure can be repeated.
    // Arithmetic wraps modulo 2^32, and the shift drops the low 8 bits, which repeat after short
    // periods in such a generator.
    auto next = [&seed]() {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    for (const char* path : paths) {
        auto base = copy_of(path);
        std::vector<std::string> keys;
        for (auto& [k, v] : base->values) keys.push_back(k);
        for (int round = 0; round < 40; ++round) {
            auto s = copy_of(path);
            const std::string& key = keys[next() % keys.size()];
            Bytes& v = s->values.at(key);
            if (!v.empty()) {
                // Every fourth round cuts the value to between 0 and size - 1 bytes, so it does
                // get shorter. An empty value was skipped above because the remainder by its size
                // would divide by zero.
                if (round % 4 == 3) v.resize(next() % v.size());
                else
                    for (int k = 0; k < 1 + round % 3; ++k) v[next() % v.size()] ^= static_cast<std::uint8_t>(1 + next() % 255);
            }
            // Success is accepted because some damage cannot be detected, for example a changed
            // byte in data stored without a checksum. Any exception other than ArrayError still
            // escapes and fails the test.
            try {
                run(open_and_read(s, path));
            } catch (const ArrayError&) {
            }
        }
    }
}

namespace {
// Answers every chunk read after a delay.
class SlowStorage : public MemoryStorage {
public:
    // Metadata is answered at once so that opening is not slowed and the delay falls on the chunk
    // reads. The timer runs on the caller's executor and suspends the coroutine without blocking
    // the thread, so several chunk reads can wait out their 40 ms together.
    Task<std::optional<SharedBytes>> get(std::string key) override {
        if (key.find("zarr.json") == std::string::npos) {
            asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(40));
            co_await t.async_wait(asio::use_awaitable);
        }
        co_return co_await MemoryStorage::get(key);
    }
};

// The limit covers only the element read, as opening is finished before with_timeout starts. An
// empty result means that the limit ran out, so the function returns true only for a read that
// completed in time.
Task<bool> read_with_limit(std::shared_ptr<ReadableStorage> s, std::string path, int ms) {
    Array a = co_await Array::open(s, path);
    auto r = co_await rt::with_timeout(a.read_elements<std::int32_t>(ArraySubset::whole(a.shape())),
                                       std::chrono::milliseconds(ms));
    co_return r.has_value();
}
}  // namespace

TEST(ZarrTimedOut, DroppedReadLeavesNoDanglingWork) {
    auto base = copy_of("v3/one_d");
    auto s = std::make_shared<SlowStorage>();
    // The fixture copy is a plain MemoryStorage, so its values are copied into the slow store,
    // which has to be constructed directly for its get to be used.
    s->values = base->values;
    // The 5 ms limit is far below the 40 ms chunk delay, so the read is dropped while its chunk
    // reads are still waiting.
    EXPECT_FALSE(run(read_with_limit(s, "v3/one_d", 5)));
    // The chunk reads that were in flight finish into buffers they own.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(run(read_with_limit(s, "v3/one_d", 5000)));
}
