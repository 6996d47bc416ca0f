/*
 * Pins the JSON written for a plot description and the JSON written and read for its store
 * entries. Writer tests fill a struct, write it and check the values, with the order of the keys
 * checked separately through the key listing. Store entries are also written and read back, then
 * read from hand-written documents in other accepted forms. Documents that must be refused go
 * through a helper that turns the thrown error into its message, so the wording of errors is
 * pinned as well.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "zelto_core/params.hpp"

using namespace zelto;

namespace {

// Lists the keys in iteration order and does not merge repeats, so comparing the result with a
// fixed list catches a missing, extra, repeated or misplaced key.
std::vector<std::string> keys_of(const Json& o) {
    std::vector<std::string> out;
    for (auto it = o.begin(); it != o.end(); ++it) out.push_back(it.key());
    return out;
}

// An empty result means that the document was read without an error, so an input accepted by
// mistake shows up as a mismatch with the expected message. An exception of a type other than
// Error passes through and fails the test.
std::string store_error(const Json& v) {
    try {
        (void)read_store_info(v);
    } catch (const Error& e) {
        return e.what();
    }
    return "";
}

}  // namespace

// Unset fields must still appear, as null: a writer that left them out would fail both the key
// list and the comparison of values.
TEST(PlotDescriptionWriter, DefaultsInFixedOrder) {
    const Json w = write_render_params(RenderParams{});
    const std::vector<std::string> order = {
        "schema_version", "width", "height", "format", "device_pixel_ratio", "camera_view", "aspect_ratio_mode",
        "aspect_ratio_alignment_mode", "view_mode", "plot_type", "plot_params", "plot_id", "stores",
        "wait_for_store_gets", "timeout", "cache_enabled", "svg_compression_enabled", "svg_include_document",
        "margin_left", "margin_right", "margin_top", "margin_bottom", "pickable", "render_backend",
        "compute_backend"};
    EXPECT_EQ(keys_of(w), order);
    const Json expected = Json::parse(R"({
        "schema_version": "0.1.23", "width": 100, "height": 100, "format": "Raster", "device_pixel_ratio": 1.0,
        "camera_view": null, "aspect_ratio_mode": "Contain", "aspect_ratio_alignment_mode": "Center",
        "view_mode": "2d", "plot_type": "LayeredPlot", "plot_params": {"layers": []}, "plot_id": "default_plot",
        "stores": null, "wait_for_store_gets": true, "timeout": null, "cache_enabled": true,
        "svg_compression_enabled": false, "svg_include_document": true, "margin_left": null,
        "margin_right": null, "margin_top": null, "margin_bottom": null, "pickable": false,
        "render_backend": null, "compute_backend": null})");
    EXPECT_EQ(w, expected);
    // The JSON library compares 100 and 100.0 as equal, so the comparison above would accept a
    // width written as a float; this check does not.
    EXPECT_TRUE(w["width"].is_number_integer());
}

TEST(PlotDescriptionWriter, NumbersAndValues) {
    RenderParams p;
    p.schema_version.reset();
    p.device_pixel_ratio = 0.1f;
    // The braces set all elements to zero, so an element not assigned below, such as the one at
    // index 5, must be written as 0.0 and not as null.
    Mat4f m{};
    m[0] = 1.5f;
    // JSON has no form for infinity or NaN; the checks below expect null in their place, with the
    // array still 16 long so that later elements keep their index.
    m[3] = std::numeric_limits<float>::infinity();
    m[4] = std::nanf("");
    p.camera_view = m;
    p.margin_top = 0.1f;
    p.margin_left = -std::numeric_limits<float>::infinity();
    p.timeout = 250;
    p.view_mode = ViewMode::ThreeD;
    p.format = GraphicsFormat::Vector;
    p.render_backend = RenderBackend::Cpu;
    p.plot = LayeredPlotRenderParams{{{"PointLayer", Json::parse(R"({"z": 1, "a": [2]})")}}};

    const Json w = write_render_params(p);
    EXPECT_TRUE(w["schema_version"].is_null());
    EXPECT_EQ(w["device_pixel_ratio"].get<double>(), static_cast<double>(0.1f));  // widened, not shortened
    // As a double, 0.1f is about 0.10000000149, not 0.1. A writer that went through the shortest
    // decimal text of the float would give 0.1 and fail here.
    EXPECT_NE(w["device_pixel_ratio"].get<double>(), 0.1);
    ASSERT_EQ(w["camera_view"].size(), 16u);
    EXPECT_EQ(w["camera_view"][0].get<double>(), 1.5);
    EXPECT_TRUE(w["camera_view"][3].is_null());
    EXPECT_TRUE(w["camera_view"][4].is_null());
    EXPECT_EQ(w["camera_view"][5].get<double>(), 0.0);
    EXPECT_EQ(w["margin_top"].get<double>(), static_cast<double>(0.1f));
    // An infinite margin is written like an unset one, so the JSON no longer tells the two apart.
    EXPECT_TRUE(w["margin_left"].is_null());
    EXPECT_EQ(w["timeout"], 250);
    EXPECT_EQ(w["view_mode"], Json("3d"));
    EXPECT_EQ(w["format"], Json("Vector"));
    EXPECT_EQ(w["render_backend"], Json("Cpu"));
    EXPECT_TRUE(w["compute_backend"].is_null());
    const Json& layer = w["plot_params"]["layers"][0];
    EXPECT_EQ(keys_of(layer), (std::vector<std::string>{"layer_type", "layer_params"}));
    // Here "z" comes before "a", as in the input: a layer's own parameters keep their given order
    // and are not sorted.
    EXPECT_EQ(keys_of(layer["layer_params"]), (std::vector<std::string>{"z", "a"}));
}

TEST(StoreEntries, RoundTrip) {
    RequestInit only_method;
    only_method.method = "GET";
    RequestInit full{"POST", std::unordered_map<std::string, std::string>{{"A", "1"}, {"b", ""}}, "x", "cors",
                     "include", "no-store", "follow", "r", "sha256-x"};
    // The entries cover an unset extension list beside an empty one, unset options beside partly
    // and fully filled ones, an empty URL, an empty header value, and a list that names the same
    // extension twice.
    const ZarrStoreInfo entries[] = {
        {HttpStoreParams{"https://example.org/a.zarr", std::nullopt}, std::nullopt},
        {HttpStoreParams{"", only_method}, std::vector<ZarrStoreExtension>{}},
        {HttpStoreParams{"u", full}, std::vector<ZarrStoreExtension>{ZarrStoreExtension::ZipAsVirtualZarr,
                                                                      ZarrStoreExtension::TiffAsVirtualZarr,
                                                                      ZarrStoreExtension::ZipAsVirtualZarr}},
        {LocalStoreParams{"/data/x.zarr"}, std::nullopt},
        {MemoryStoreParams{"m"}, std::vector<ZarrStoreExtension>{ZarrStoreExtension::Hdf5AsVirtualZarr}},
    };
    for (const auto& e : entries) {
        const Json w = write_store_info(e);
        EXPECT_EQ(keys_of(w), (std::vector<std::string>{"store_type", "store_params", "store_extensions"}));
        EXPECT_EQ(read_store_info(w), e) << w.dump();
    }
}

TEST(StoreEntries, WrittenForm) {
    RequestInit only_method;
    only_method.method = "GET";
    // With one option set, the other eight are still written as null.
    const Json w = write_store_info({HttpStoreParams{"u", only_method}, std::nullopt});
    const Json expected = Json::parse(R"({"store_type": "HttpStore", "store_params": {"url": "u", "options": {
        "method": "GET", "headers": null, "body": null, "mode": null, "credentials": null, "cache": null,
        "redirect": null, "referrer": null, "integrity": null}}, "store_extensions": null})");
    EXPECT_EQ(w, expected);
    EXPECT_EQ(keys_of(w["store_params"]["options"]),
              (std::vector<std::string>{"method", "headers", "body", "mode", "credentials", "cache", "redirect",
                                        "referrer", "integrity"}));
    // Options that are unset as a whole become a single null, not an object full of nulls.
    EXPECT_EQ(write_store_info({HttpStoreParams{"u", std::nullopt}, std::nullopt})["store_params"]["options"],
              nullptr);
}

TEST(StoreEntries, ReadingForms) {
    const ZarrStoreInfo local{LocalStoreParams{"p"}, std::nullopt};
    EXPECT_EQ(read_store_info(Json::parse(R"({"store_params": {"path": "p"}, "store_type": "LocalStore"})")), local);
    // Parameters may also come as an array, matched by position, and the unknown key "x" is
    // ignored.
    EXPECT_EQ(read_store_info(Json::parse(R"({"store_type": "LocalStore", "store_params": ["p"], "x": 1})")), local);
    EXPECT_EQ(read_store_info(Json::parse(
                  R"({"store_type": "LocalStore", "store_params": {"path": "p"}, "store_extensions": null})")),
              local);
    // An extension may be written as an object with its name as the key and null as the value,
    // which reads like the plain name. An empty message is accepted; a missing one is refused
    // below.
    const auto zip = read_store_info(Json::parse(
        R"({"store_type": "MemoryStore", "store_params": {"message": ""}, "store_extensions": [{"ZipAsVirtualZarr": null}]})"));
    EXPECT_EQ(zip.store_extensions, std::vector<ZarrStoreExtension>{ZarrStoreExtension::ZipAsVirtualZarr});
    // In the array form the null for the options has to be there: ["u"] alone is refused below
    // with "invalid length 1".
    const auto http = read_store_info(Json::parse(R"({"store_type": "HttpStore", "store_params": ["u", null]})"));
    EXPECT_EQ(std::get<HttpStoreParams>(http.store).url, "u");

    // Messages are compared whole, so the names they list and the order of those names are fixed
    // too. Variant names are case-sensitive: "memorystore" is unknown.
    const std::pair<const char*, const char*> errors[] = {
        {R"({"store_type": "MemoryStore", "store_params": {}})", "missing field `message`"},
        {R"({"store_type": "memorystore", "store_params": {}})",
         "unknown variant `memorystore`, expected one of `HttpStore`, `LocalStore`, `MemoryStore`"},
        {R"({"store_params": {}})", "missing field `store_type`"},
        {R"({"store_type": "LocalStore"})", "missing field `store_params`"},
        {R"({"store_type": "LocalStore", "store_params": ["a", "b"]})",
         "invalid length 2, expected fewer elements in array"},
        {R"({"store_type": "HttpStore", "store_params": ["u"]})",
         "invalid length 1, expected struct HttpStoreParams with 2 elements"},
        {R"({"store_type": "HttpStore", "store_params": {"url": "u", "options": {"headers": {"a": 1}}}})",
         "invalid type: integer `1`, expected a string"},
        {R"({"store_type": "LocalStore", "store_params": ["p"], "store_extensions": ["Zip"]})",
         "unknown variant `Zip`, expected one of `TiffAsVirtualZarr`, `OmeTiffAsVirtualZarr`, "
         "`Hdf5AsVirtualZarr`, `ParquetAsVirtualZarr`, `ZipAsVirtualZarr`"},
        {R"(["LocalStore", ["p"]])", "invalid type: sequence, expected struct ZarrStoreInfo"},
    };
    for (const auto& [input, error] : errors) EXPECT_EQ(store_error(Json::parse(input)), error) << input;

    Json dup = Json::object();
    // The object's own insertion keeps keys unique, so the repeated key is appended through the
    // underlying vector, which does no lookup.
    auto& vec = static_cast<std::vector<std::pair<const std::string, Json>>&>(dup.get_ref<Json::object_t&>());
    vec.emplace_back("store_type", "LocalStore");
    vec.emplace_back("store_params", Json::parse(R"(["p"])"));
    vec.emplace_back("store_type", "LocalStore");
    // Both "store_type" members hold the same value, so the repeat itself is refused, not a
    // conflict between values.
    EXPECT_EQ(store_error(dup), "duplicate field `store_type`");
}
