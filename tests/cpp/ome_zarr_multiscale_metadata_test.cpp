// Reading OME-NGFF multiscale metadata: dimension order, unit factors, the
// last inline scale, array paths, shapes and chunk shapes, and the memo.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "zarr_test_storage.hpp"
#include "zelto_zarr/layers/ome_zarr_multiscale_metadata.hpp"

using namespace zarr_test;
using namespace zelto::zarr::layers;

namespace {

// Builds small Zarr stores in memory and checks what load_metadata() makes of them. The first
// helpers assemble the group and array documents as JSON, which the tests store as text under the
// keys the loader will look up. load_metadata() gives a task that run() carries out, and
// ome_error_of() wraps such a run when a message is expected. The memo test needs no store: it
// passes counted_load() as the loader and watches how often it is called. Stores and counters are
// local to a test, so the tests do not depend on each other's data.
Json array_doc(std::vector<std::uint64_t> shape, std::vector<std::uint64_t> chunks) {
    return Json{{"zarr_format", 3},
                {"node_type", "array"},
                {"shape", shape},
                {"data_type", "uint16"},
                {"chunk_grid", {{"name", "regular"}, {"configuration", {{"chunk_shape", chunks}}}}},
                {"chunk_key_encoding", {{"name", "default"}}},
                {"fill_value", 0},
                {"codecs", Json::array({Json{{"name", "bytes"}, {"configuration", {{"endian", "little"}}}}})}};
}

// The multiscale metadata belongs under attributes.ome, so callers pass only the inner object.
Json group_doc(Json ome) {
    return Json{{"zarr_format", 3}, {"node_type", "group"}, {"attributes", {{"ome", std::move(ome)}}}};
}

// A null unit leaves the key out altogether instead of writing a null, which is how the tests get
// an axis without a unit. The type is "space" even for the axis named c.
Json ome_axis(const char* name, const char* unit = nullptr) {
    Json a{{"name", name}, {"type", "space"}};
    if (unit) a["unit"] = unit;
    return a;
}

// The factors follow the order of the axes, one for each: with c, y, x the Y factor is the second.
Json scale(std::vector<double> s) { return Json{{"type", "scale"}, {"scale", s}}; }

// The coroutine keeps the pointer and not a copy of the count, so the counter has to outlive the
// task. One level is added so that a loaded result can be told from a default one.
Task<OmeZarrMultiscaleMetadata> counted_load(int* loads) {
    ++*loads;
    OmeZarrMultiscaleMetadata m;
    m.levels.push_back(PyramidLevel{1, 1, 2, 2, 1, 1});
    co_return m;
}

// Only Error is caught. A call that succeeds returns a marker, so the comparison with the expected
// message fails visibly.
std::string ome_error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.what();
    }
    return "<no error>";
}

}  // namespace

TEST(OmeZarrMultiscaleMetadata, LevelsFromAxesUnitsAndScales) {
    auto s = std::make_shared<MemoryStorage>();
    // The axes are c, y, x, so entries 1 and 2 of a scale are Y and X. Were the first scale used,
    // both factors would be 9.
    Json ome{{"version", "0.5"},
             {"multiscales",
              Json::array({Json{
                  {"axes", Json::array({ome_axis("c"), ome_axis("y"), ome_axis("x", "nanometer")})},
                  {"datasets",
                   Json::array({
                       // The last inline scale wins; a scale by path and a translation are not used.
                       Json{{"path", "0"},
                            {"coordinateTransformations",
                             Json::array({scale({1, 9, 9}), scale({1.0, 0.5, 0.3}),
                                          Json{{"type", "scale"}, {"path", "s.json"}},
                                          Json{{"type", "translation"}, {"translation", {0, 5, 5}}}})}},
                       // Only a translation: one unit per pixel.
                       Json{{"path", "1"},
                            {"coordinateTransformations",
                             Json::array({Json{{"type", "translation"}, {"translation", {0, 1, 1}}}})}},
                   })},
              }})}};
    s->put_text("img/zarr.json", group_doc(ome).dump());
    // The dataset path "0" is relative to the group, so its array document lies at img/0.
    s->put_text("img/0/zarr.json", array_doc({2, 1000, 1500}, {1, 256, 512}).dump());
    s->put_text("img/1/zarr.json", array_doc({2, 500, 750}, {1, 256, 512}).dump());

    const OmeZarrMultiscaleMetadata m = run(load_metadata(s, "img", 0));
    EXPECT_EQ(m.dims.to_string(), "CYX");
    EXPECT_EQ(m.paths, (std::vector<std::string>{"img/0", "img/1"}));
    EXPECT_EQ(m.shapes[1], (std::vector<std::uint64_t>{2, 500, 750}));
    EXPECT_EQ(m.chunk_shapes[0], (std::vector<std::uint64_t>{1, 256, 512}));
    ASSERT_EQ(m.levels.size(), 2u);
    // Y has no unit (micrometres); X is in nanometres; the factors are f32.
    EXPECT_EQ(m.levels[0].scale_y, static_cast<double>(0.5f) * 1.0 * std::pow(10.0, -6));
    // Exact equality works only because the expected value takes the same steps: 0.3 is rounded to
    // single precision first and then multiplied. Written as 0.3e-9 it would differ, as 0.3f is
    // not 0.3.
    EXPECT_EQ(m.levels[0].scale_x, static_cast<double>(0.3f) * 1.0 * std::pow(10.0, -9));
    // Without a scale the factor is 1, but the axis units still apply: micrometres along Y and
    // nanometres along X.
    EXPECT_EQ(m.levels[1].scale_y, 1e-6);
    EXPECT_EQ(m.levels[1].scale_x, 1e-9);
    // Compares the sizes as well: the height, width and chunk sides come from the array's Y and X
    // entries, and the channel entry is left out. The two scales were checked above and are passed
    // back in.
    EXPECT_EQ(m.levels[0], (PyramidLevel{m.levels[0].scale_y, m.levels[0].scale_x, 1000, 1500, 256, 512}));
    EXPECT_EQ(m.array_metadata[1]["shape"], Json({2, 500, 750}));
    EXPECT_GT(m.approx_bytes(), 0u);
}

TEST(OmeZarrMultiscaleMetadata, RootGroupAndIndex) {
    auto s = std::make_shared<MemoryStorage>();
    Json ms0{{"axes", Json::array({ome_axis("y", "micrometer"), ome_axis("x", "micrometer")})},
             {"datasets", Json::array({Json{{"path", "a"}, {"coordinateTransformations", Json::array()}}})}};
    // A deep copy, so the new path set below does not alter ms0.
    Json ms1 = ms0;
    ms1["datasets"][0]["path"] = "b";
    s->put_text("zarr.json", group_doc(Json{{"multiscales", Json::array({ms0, ms1})}}).dump());
    s->put_text("a/zarr.json", array_doc({10, 20}, {4, 4}).dump());
    s->put_text("b/zarr.json", array_doc({5, 10}, {4, 4}).dump());
    // Paths under the root get one leading slash, "/a", although the document is stored under the
    // key a/zarr.json.
    EXPECT_EQ(run(load_metadata(s, "/", 0)).paths, std::vector<std::string>{"/a"});
    EXPECT_EQ(run(load_metadata(s, "/", 1)).paths, std::vector<std::string>{"/b"});
    // With two multiscales the valid indices are 0 and 1, so 2 is the first one out of range.
    EXPECT_EQ(ome_error_of([&] { run(load_metadata(s, "/", 2)); }),
              "multiscale_index 2 is out of range: the OME-Zarr group has 2 multiscales");
}

// zarr-python writes a NaN or infinite attribute as a bare token.  Such
// values read wherever they play no part; an X or Y scale factor that is not
// finite is refused by name instead of giving a pixel size of NaN or inf.
TEST(OmeZarrMultiscaleMetadata, NonFiniteValuesInTheAttributes) {
    // The document is put together as text so that the bare tokens reach the parser as written.
    // The fixed ones stand where they play no part: in another attribute, in the metadata and in
    // the first scale, which the last one overrides.
    const auto group_text = [](const std::string& scale_text) {
        return R"({"zarr_format": 3, "node_type": "group", "attributes": {"contrast": NaN, "ome": {"version": "0.5",
            "multiscales": [{"axes": [{"name": "c", "type": "channel"}, {"name": "y", "type": "space"},
                                      {"name": "x", "type": "space"}],
                             "metadata": {"sigma": [Infinity, -Infinity]},
                             "datasets": [{"path": "0", "coordinateTransformations": [
                                 {"type": "scale", "scale": [NaN, 9, 9]},
                                 {"type": "scale", "scale": )" +
               scale_text + "}]}]}]}}}";
    };
    // The first row reads because its NaN belongs to the channel axis. -1e999 is too large for a
    // double and is reported as -inf. 1e300, 1e183 and -3.5e38 are finite doubles above the float
    // limit of about 3.4e38, so they get the second kind of message.
    struct Case {
        const char* scale;
        const char* error;  // empty when the metadata reads
    } cases[] = {
        {"[NaN, 2, 0.5]", ""},
        {"[1, NaN, 0.5]", "The scale of the OME-Zarr dataset img/0 has the factor NaN along Y, which is not finite"},
        {"[1, 2, Infinity]", "The scale of the OME-Zarr dataset img/0 has the factor inf along X, which is not finite"},
        {"[1, -1e999, 1]", "The scale of the OME-Zarr dataset img/0 has the factor -inf along Y, which is not finite"},
        // Finite in the document, beyond single precision: the document's factor is named.
        {"[1, 1, 1e300]",
         "The scale of the OME-Zarr dataset img/0 has the factor 1e300 along X, which is beyond the single-precision "
         "range"},
        {"[1, 1e183, 1]",
         "The scale of the OME-Zarr dataset img/0 has the factor 1e183 along Y, which is beyond the single-precision "
         "range"},
        {"[1, 1, -3.5e38]",
         "The scale of the OME-Zarr dataset img/0 has the factor -3.5e38 along X, which is beyond the "
         "single-precision range"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scale);
        auto s = std::make_shared<MemoryStorage>();
        s->put_text("img/zarr.json", group_text(c.scale));
        s->put_text("img/0/zarr.json", array_doc({2, 10, 20}, {1, 4, 4}).dump());
        if (*c.error) {
            EXPECT_EQ(ome_error_of([&] { run(load_metadata(s, "img", 0)); }), c.error);
        } else {
            const OmeZarrMultiscaleMetadata m = run(load_metadata(s, "img", 0));
            // The factors 2 and 0.5 are exact in single precision, so plain literals can be
            // compared here. An axis without a unit counts in micrometres.
            EXPECT_EQ(m.levels.at(0).scale_y, 2e-6);
            EXPECT_EQ(m.levels.at(0).scale_x, 0.5e-6);
        }
    }
}

TEST(OmeZarrMultiscaleMetadata, MemoPerLayerType) {
    // The two empty types only serve as template arguments that select separate memo maps.
    struct TagA {};
    struct TagB {};
    int loads = 0;
    // The binding holds the address of loads, so each call made through the loader adds to the
    // same counter.
    std::function<Task<OmeZarrMultiscaleMetadata>()> loader = std::bind(&counted_load, &loads);
    const zelto::cache::MemoKey key{"store", "null", "/", "multiscale_0"};
    // Runs may land on different worker threads, so nothing here relies on a
    // hit; what is checked holds on any thread.
    auto a1 = run(use_memo_multiscale_metadata<TagA>(true, key, loader));
    // With the memo switched off the same key has to give a fresh object. a1 is still held, so the
    // new object cannot happen to get its address.
    auto off = run(use_memo_multiscale_metadata<TagA>(false, key, loader));
    EXPECT_NE(a1, off);
    EXPECT_EQ(a1->levels.size(), 1u);
    // Taken right before the TagB call, so the check at the end does not depend on how many loads
    // came earlier.
    const int before = loads;
    auto b1 = run(use_memo_multiscale_metadata<TagB>(true, key, loader));
    // The other layer type's map never serves TagA's value.
    EXPECT_NE(a1, b1);
    // Exactly one more load, which shows that TagB's request was answered by its own loader call
    // under a key TagA had already used.
    EXPECT_EQ(loads, before + 1);
}
