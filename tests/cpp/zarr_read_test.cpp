// Reads the arrays that zarr-python wrote (formats 2 and 3, every codec) and
// compares whole reads and a table of subsets with what numpy read.
#include <algorithm>
#include <gtest/gtest.h>

#include "embedded_python.hpp"
#include "zarr_test_storage.hpp"
#include "zelto_core/text/format.hpp"
#include "zelto_bindings/store_adapter.hpp"

using namespace zarr_test;
namespace fs = std::filesystem;

namespace {

// Compares reads of the fixture arrays with expected results kept in files beside them. The
// manifest lists each array with its format, type, shape, whole-read file and subsets;
// check_every_fixture walks it, once over a plain directory store and once through the Python host
// module. The small coroutines wrap the library's asynchronous calls so that run() can drive them
// to the end. The remaining tests cover given metadata, groups, node paths, chunk keys, type
// checks and subset bounds.
Json manifest() {
    Bytes b = read_file(fixture_dir() / "manifest.json");
    return Json::parse(b.begin(), b.end());
}

std::shared_ptr<ReadableStorage> fixture_store() {
    return std::make_shared<DirectoryStorage>(fixture_dir() / "store");
}

// Arguments are taken by value so that they live in the coroutine frame; a reference to a caller's
// temporary could dangle by the time the task runs.
Task<Array> open_array(std::shared_ptr<ReadableStorage> s, std::string path) {
    co_return co_await Array::open(s, path);
}
Task<ArrayData> read_subset(Array a, ArraySubset sub) { co_return co_await a.read(sub); }
Task<std::vector<std::string>> read_strings(Array a, ArraySubset sub) { co_return co_await a.read_strings(sub); }
template <class T>
Task<UninitVector<T>> read_typed(Array a, ArraySubset sub) {
    co_return co_await a.read_elements<T>(sub);
}
Task<Group> open_group(std::shared_ptr<ReadableStorage> s, std::string path) {
    co_return co_await Group::open(s, path);
}

// Compares a read with an expected file: raw little-endian bytes or a JSON list of texts.
void expect_equal(const ArrayData& d, const std::string& file, const std::string& what) {
    fs::path p = fixture_dir() / "expected" / file;
    // The file extension decides what is compared: the strings for .json, the raw bytes for
    // anything else.
    if (p.extension() == ".json") {
        Bytes b = read_file(p);
        auto expected = Json::parse(b.begin(), b.end()).get<std::vector<std::string>>();
        EXPECT_EQ(d.strings, expected) << what;
    } else {
        Bytes expected = read_file(p);
        // The three-argument std::equal below needs the second range to be at least as long as the
        // first, so a size mismatch must return from this helper first.
        ASSERT_EQ(d.bytes.size(), expected.size()) << what;
        EXPECT_TRUE(std::equal(d.bytes.begin(), d.bytes.end(), expected.begin())) << what;
    }
}

// Reads the whole array as elements of T and compares memory, not values, so NaN elements match
// when their bits do. The expected files are little-endian, which ties this check to a
// little-endian host.
template <class T>
void expect_typed(const Array& a, const std::string& file, const std::string& what) {
    auto v = run(read_typed<T>(a, ArraySubset::whole(a.shape())));
    Bytes expected = read_file(fixture_dir() / "expected" / file);
    ASSERT_EQ(v.size() * sizeof(T), expected.size()) << what;
    EXPECT_EQ(std::memcmp(v.data(), expected.data(), expected.size()), 0) << what;
}

// Maps the manifest's type name to a C++ element type. Names outside this list, such as bool,
// float16, complex and string types, get no typed check and raise no failure.
void check_typed(const Array& a, const std::string& name, const std::string& file, const std::string& what) {
    if (name == "uint8") expect_typed<std::uint8_t>(a, file, what);
    else if (name == "uint16") expect_typed<std::uint16_t>(a, file, what);
    else if (name == "uint32") expect_typed<std::uint32_t>(a, file, what);
    else if (name == "uint64") expect_typed<std::uint64_t>(a, file, what);
    else if (name == "int8") expect_typed<std::int8_t>(a, file, what);
    else if (name == "int16") expect_typed<std::int16_t>(a, file, what);
    else if (name == "int32") expect_typed<std::int32_t>(a, file, what);
    else if (name == "int64") expect_typed<std::int64_t>(a, file, what);
    else if (name == "float32") expect_typed<float>(a, file, what);
    else if (name == "float64") expect_typed<double>(a, file, what);
}

}  // namespace

void check_every_fixture(std::shared_ptr<ReadableStorage> store) {
    Json m = manifest();
    // Guards against a truncated or empty manifest, with which the loop would pass after checking
    // little or nothing.
    ASSERT_GE(m.size(), 35u);
    for (const Json& e : m) {
        const std::string path = e["path"].get<std::string>();
        // Adds the array's path to failures reported from inside the helpers.
        SCOPED_TRACE(path);
        Array a = run(open_array(store, "/" + path));
        EXPECT_EQ(a.zarr_format(), e["format"].get<int>());
        EXPECT_EQ(a.data_type_v3_name().value_or("<none>"), e["dtype"].get<std::string>());
        EXPECT_EQ(a.shape(), e["shape"].get<Shape>());
        ArrayData whole = run(read_subset(a, ArraySubset::whole(a.shape())));
        EXPECT_EQ(whole.shape, a.shape());
        expect_equal(whole, e["whole"].get<std::string>(), path + " whole");
        check_typed(a, e["dtype"].get<std::string>(), e["whole"].get<std::string>(), path + " typed");
        if (is_text(e["dtype"], "string")) {
            auto s = run(read_strings(a, ArraySubset::whole(a.shape())));
            // whole.strings was compared with the expected file above, so this shows that both
            // ways of reading text agree.
            EXPECT_EQ(s, whole.strings);
        }
        for (const Json& s : e["subsets"]) {
            auto sub = ArraySubset::from_start_shape(s["start"].get<Shape>(), s["shape"].get<Shape>());
            ArrayData d = run(read_subset(a, sub));
            expect_equal(d, s["file"].get<std::string>(), path + " subset " + s.dump());
        }
    }
}

TEST(ZarrRead, EveryFixtureArrayWholeAndSubsets) { check_every_fixture(fixture_store()); }

// The same reads through the store adapter and the shipped host module, with
// the fixture directory registered as a directory store.
TEST(ZarrRead, EveryFixtureArrayThroughTheShippedHostModule) {
    const std::string root = (fixture_dir() / "store").string();
    // Entries in sys.modules without a __file__ are dropped so that the import loads the package
    // from disk. The pop has a default, so a module that was never loaded is no problem.
    ztest::run_python(
        "import sys\n"
        "for m in ('zelto_derad.zarr', 'zelto_derad'):\n"
        "    if getattr(sys.modules.get(m), '__file__', None) is None: sys.modules.pop(m, None)\n"
        "import zelto_derad.zarr as _host\n");
    // debug_str supplies the quotes and escapes that make the path a Python string literal. The
    // name registered here must match the one given to the adapter below.
    ztest::run_python(("_host.register_directory_store('fixtures', " + zelto::text::debug_str(root) + ")").c_str());
    auto adapter = std::make_shared<const zelto::zarr::AsyncZarritaStore>(zelto::zarr::AsyncZarritaStore{"fixtures", false});
    check_every_fixture(std::make_shared<zelto::zarr::BoundZarritaStore>(adapter, ztest::loop_locals()));
}

TEST(ZarrRead, ArrayFromGivenMetadataReadsNoMetadata) {
    auto disk = fixture_store();
    Array opened = run(open_array(disk, "v3/sharded"));
    auto mem = memory_copy(fixture_dir() / "store", "v3/sharded");
    // With its metadata document gone, the array can only be built from the document passed in.
    mem->values.erase("v3/sharded/zarr.json");
    Array made = Array::from_metadata(mem, "/v3/sharded", opened.metadata().document);
    // Counted after construction, so the comparison below covers the chunk reads alone.
    int gets_before = mem->gets;
    ArrayData a = run(read_subset(opened, ArraySubset::whole(opened.shape())));
    ArrayData b = run(read_subset(made, ArraySubset::whole(made.shape())));
    EXPECT_EQ(a.bytes, b.bytes);
    EXPECT_EQ(mem->gets, gets_before);  // sharded reads use ranges only

    // A format-2 document carries its attributes along.
    auto v2 = memory_copy(fixture_dir() / "store", "v2/sparse_fill");
    Json doc = run(open_array(v2, "v2/sparse_fill")).metadata().document;
    // Attributes are added to the document itself, not to the store, so finding them later shows
    // that they came from the document.
    doc["attributes"] = Json{{"k", 1}};
    Array made2 = Array::from_metadata(v2, "v2/sparse_fill", doc);
    EXPECT_EQ(made2.attributes(), (Json{{"k", 1}}));
    EXPECT_EQ(made2.zarr_format(), 2);
}

TEST(ZarrRead, GroupsAndAttributes) {
    auto store = fixture_store();
    // Groups open with or without a leading slash, as the next ones show.
    Group g3 = run(open_group(store, "/grp3"));
    EXPECT_EQ(g3.zarr_format(), 3);
    EXPECT_EQ(g3.attributes()["answer"], 42);
    Group g2 = run(open_group(store, "grp2"));
    EXPECT_EQ(g2.zarr_format(), 2);
    EXPECT_EQ(g2.attributes()["name"], Json("two"));
    Group plain = run(open_group(store, "grp2_plain"));
    EXPECT_TRUE(plain.attributes().is_object());
    // A group without .zattrs has no attributes.
    auto mem = memory_copy(fixture_dir() / "store", "grp2_plain");
    mem->values.erase("grp2_plain/.zattrs");
    // The result is an empty object, not null, so callers can look up keys without a special case.
    EXPECT_EQ(run(open_group(mem, "grp2_plain")).attributes(), Json::object());
    // Arrays are not groups and groups are not arrays; missing nodes say so.
    auto expect_kind = [&](auto task, ArrayError::Kind k) {
        try {
            // The task is moved in because running it consumes it; the next line is reached only
            // if nothing was thrown.
            run(std::move(task));
            ADD_FAILURE() << "no error";
        } catch (const ArrayError& e) {
            EXPECT_EQ(e.kind, k) << e.what();
        }
    };
    // A node of the wrong kind gives the same error as a missing one: the array v3/one_d is "not
    // found" when opened as a group.
    expect_kind(open_group(store, "v3/one_d"), ArrayError::Kind::NodeNotFound);
    expect_kind(open_array(store, "grp3"), ArrayError::Kind::NodeNotFound);
    expect_kind(open_array(store, "nothing/here"), ArrayError::Kind::NodeNotFound);
    expect_kind(open_group(store, "nothing"), ArrayError::Kind::NodeNotFound);
}

TEST(ZarrRead, NodePaths) {
    // The root is the empty string, and a single leading slash is dropped from other paths.
    EXPECT_EQ(normalize_node_path("/"), "");
    EXPECT_EQ(normalize_node_path(""), "");
    EXPECT_EQ(normalize_node_path("/a/b"), "a/b");
    EXPECT_EQ(normalize_node_path("a/b"), "a/b");
    // Empty segments, a trailing slash, "." and ".." are refused rather than resolved. "//" fails
    // too, although "/" alone is the root.
    for (const char* bad : {"a//b", "a/", "/a/./b", "../a", "a/..", "//"}) {
        try {
            normalize_node_path(bad);
            ADD_FAILURE() << bad;
        } catch (const ArrayError& e) {
            EXPECT_EQ(e.kind, ArrayError::Kind::InvalidPath) << bad;
        }
    }
}

TEST(ZarrRead, ChunkGridAndKeys) {
    auto store = fixture_store();
    Array a = run(open_array(store, "v3/float32_zstd"));
    // The array is 13 x 17 with chunks of 5 x 4, so the grid rounds up: 13/5 gives 3 and 17/4
    // gives 5.
    EXPECT_EQ(a.chunk_grid_shape(), (Shape{3, 5}));
    EXPECT_EQ(a.chunk_shape({0, 0}), (Shape{5, 4}));
    // The corner chunk reports the full chunk shape, though only 3 x 1 of its elements lie inside
    // the array (13 - 10 and 17 - 16).
    EXPECT_EQ(a.chunk_shape({2, 4}), (Shape{5, 4}));
    // An index outside the grid yields no value, while an index of the wrong rank, below, throws.
    EXPECT_FALSE(a.chunk_shape({3, 0}).has_value());
    EXPECT_THROW(a.chunk_shape({0}), ArrayError);
    EXPECT_EQ(a.chunk_key({1, 2}), "v3/float32_zstd/c/1/2");
    // Key layout comes from the array's metadata: this format-3 array uses dots and no "c" prefix,
    // and the format-2 arrays below differ in their separator.
    EXPECT_EQ(run(open_array(store, "v3/v2_keys")).chunk_key({1, 2}), "v3/v2_keys/1.2");
    EXPECT_EQ(run(open_array(store, "v2/slash_big")).chunk_key({1, 0}), "v2/slash_big/1/0");
    EXPECT_EQ(run(open_array(store, "v2/sparse_fill")).chunk_key({0, 2}), "v2/sparse_fill/0.2");
}

TEST(ZarrRead, TypedReadsInsistOnTheStoredType) {
    auto store = fixture_store();
    Array a = run(open_array(store, "v3/float32_zstd"));
    // Ranges are half-open: {0, 2} and {0, 3} select 2 x 3 = 6 elements.
    auto sub = ArraySubset::from_ranges({{0, 2}, {0, 3}});
    EXPECT_EQ(run(read_typed<float>(a, sub)).size(), 6u);
    try {
        run(read_typed<double>(a, sub));
        ADD_FAILURE();
    } catch (const ArrayError& e) {
        EXPECT_EQ(e.kind, ArrayError::Kind::IncompatibleType);
        // The message must name the stored type, so the user can see what to ask for.
        EXPECT_NE(std::string(e.what()).find("float32"), std::string::npos) << e.what();
    }
    // int32 has the same width as float32 and is still refused: the type is compared, not just the
    // element size.
    EXPECT_THROW(run(read_typed<std::int32_t>(a, sub)), ArrayError);
    EXPECT_THROW(run(read_strings(a, sub)), ArrayError);
    Array s = run(open_array(store, "v3/strings"));
    EXPECT_THROW(run(read_typed<std::uint8_t>(s, ArraySubset::whole(s.shape()))), ArrayError);
}

TEST(ZarrRead, SubsetsOutsideTheArrayAreErrors) {
    auto store = fixture_store();
    Array a = run(open_array(store, "v3/float32_zstd"));  // 13 x 17
    // With this value the sums wrap in 64 bits: 5 + huge becomes 4 and huge + 2 becomes 1, both
    // within the 13 rows. A bounds check that simply added start and extent would let them
    // through.
    const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        Shape start, shape;
    } cases[] = {
        {{0, 0}, {14, 1}},          // past the end
        {{13, 0}, {1, 1}},          // starts at the end
        {{5, 5}, {huge, 1}},        // a wrapped extent
        {{huge, 0}, {2, 1}},        // start + extent overflows
        {{0}, {1}},                 // rank mismatch
        {{0, 0, 0}, {1, 1, 1}},
    };
    for (auto& c : cases) {
        try {
            // The subset is filled in directly, with no check at construction, so the read itself
            // has to refuse it.
            run(read_subset(a, ArraySubset{c.start, c.shape}));
            ADD_FAILURE();
        } catch (const ArrayError& e) {
            EXPECT_EQ(e.kind, ArrayError::Kind::InvalidSubset) << e.what();
        }
    }
    // Empty subsets read nothing and succeed.
    EXPECT_EQ(run(read_subset(a, ArraySubset{{13, 0}, {0, 17}})).bytes.size(), 0u);
    // A range that ends before it starts is refused when the subset is built; 3 - 5 in unsigned
    // arithmetic would be a huge extent.
    EXPECT_THROW(ArraySubset::from_ranges({{5, 3}}), ArrayError);
}
