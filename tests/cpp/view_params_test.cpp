/*
 * Checks how a layer's store name is resolved against the stores of a call, who owns the store
 * adapters, what a copied view shares, when a GPU device is needed, and how layer creation reports
 * bad parameters. Most tests fill a RenderParams, turn it into a ViewParams through the helpers,
 * and then compare a result or the exact text of the Error raised. Those texts are compared in
 * full nearly everywhere, so rewording a message in the engine means changing it here as well.
 */
#include <gtest/gtest.h>

#include "zelto_core/registry.hpp"
#include "zelto_core/render.hpp"
#include "zelto_core/view_params.hpp"

using namespace zelto;

namespace {

// The map is set even when no names are given, so an empty list yields a stores map that is
// present but empty. A default RenderParams has no map at all, and name resolution treats the two
// differently. The stores share one placeholder path, so tests tell them apart by name.
RenderParams with_stores(std::initializer_list<const char*> names, bool wait = true) {
    RenderParams p;
    p.stores = StoreMap{};
    for (const char* n : names) (*p.stores)[n] = ZarrStoreInfo{LocalStoreParams{"/x"}, std::nullopt};
    p.wait_for_store_gets = wait;
    return p;
}

ViewParams view_params_view_of(const RenderParams& p) { return ViewParams::from_render_params(p, stores_from_params(p), nullptr); }

// Returns the message of an Error so that it can be compared as text. An action that does not
// throw gives "<no error>", which shows up as an ordinary mismatch, and an exception of another
// type passes through and fails the test.
std::string view_params_error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.what();
    }
    return "<no error>";
}

}  // namespace

TEST(StoreResolution, Messages) {
    RenderParams none;
    auto v0 = view_params_view_of(none);
    // With no stores map a layer must name its store, and the name is then taken as given, since
    // there is nothing to check it against.
    EXPECT_EQ(view_params_error_of([&] { resolve_store_name(std::nullopt, v0); }),
              "A Zarr layer requires a `store_name` present in the top-level `stores` map, but no `stores` were "
              "provided.");
    EXPECT_EQ(resolve_store_name(std::string("any"), v0), "any");

    // A single store serves as the default, so leaving the name out and naming it give the same
    // result.
    auto v1 = view_params_view_of(with_stores({"only"}));
    EXPECT_EQ(resolve_store_name(std::nullopt, v1), "only");
    EXPECT_EQ(resolve_store_name(std::string("only"), v1), "only");

    // Here the map exists but is empty. Unlike the case without a map, a given name is now checked
    // and refused, and the message quotes it with its inner quote escaped and lists no available
    // names.
    auto ve = view_params_view_of(with_stores({}));
    EXPECT_EQ(view_params_error_of([&] { resolve_store_name(std::nullopt, ve); }),
              "A Zarr layer requires a `store_name`, but the top-level `stores` map is empty.");
    EXPECT_EQ(view_params_error_of([&] { resolve_store_name(std::string("a\"b"), ve); }),
              "Zarr layer store_name \"a\\\"b\" is not present in the top-level `stores` map (available store "
              "names: []).");

    // With two stores there is no default to fall back on, so a missing name is an error of its
    // own, distinct from an unknown name.
    auto v2 = view_params_view_of(with_stores({"a", "b"}));
    EXPECT_EQ(view_params_error_of([&] { resolve_store_name(std::nullopt, v2); }),
              "A Zarr layer must specify a `store_name` when multiple stores are defined in the top-level `stores` "
              "map.");
    // Both orders of the name list are accepted, so the test does not depend on the order in which
    // the map yields its keys.
    std::string msg = view_params_error_of([&] { resolve_store_name(std::string("c"), v2); });
    EXPECT_TRUE(msg == "Zarr layer store_name \"c\" is not present in the top-level `stores` map (available store "
                       "names: [\"a\", \"b\"])." ||
                msg == "Zarr layer store_name \"c\" is not present in the top-level `stores` map (available store "
                       "names: [\"b\", \"a\"]).")
        << msg;
}

TEST(StoreResolution, CallStoresFirstThenOneOfItsOwn) {
    auto v = view_params_view_of(with_stores({"mine"}, false));
    auto own = v.get_store("mine");
    // The wait switch set on the call's parameters has reached the adapter. The pointer comparison
    // below then shows that get_store hands out the adapter held in the map, not a new one.
    EXPECT_FALSE(own->wait_for_store_gets);
    EXPECT_EQ(own.get(), v.zarr_stores->at("mine").get());

    // A name the call lacks: an adapter with the call's wait switch, which
    // nothing keeps once the call lets go of it (a server may reach a name
    // per request).
    RenderParams p1;
    p1.wait_for_store_gets = false;
    // The temporary view is gone at the end of this statement, which leaves first as the one known
    // owner of its adapter.
    auto first = view_params_view_of(p1).get_store("own-store-test");
    RenderParams p2;
    auto second = view_params_view_of(p2).get_store("own-store-test");
    EXPECT_FALSE(first->wait_for_store_gets);
    // The name is the same but the second call kept the default switch, so seeing true here shows
    // that the first adapter was not reused.
    EXPECT_TRUE(second->wait_for_store_gets);
    EXPECT_EQ(second->store_name, "own-store-test");
    // A weak pointer watches the adapter without owning it. Once first is reset it must be
    // expired; a cache holding a reference would keep it alive and fail the test.
    std::weak_ptr<const zarr::AsyncZarritaStore> kept = first;
    first.reset();
    EXPECT_TRUE(kept.expired());
}

TEST(ViewParamsCopy, SharesAdaptersAndCopiesTheRest) {
    RenderParams p = with_stores({"s"});
    p.margin_top = 3.0f;
    auto v = view_params_view_of(p);
    // The third margin is the top one, and the margins that were not set come out as zero.
    EXPECT_EQ(v.margins, (MarginParams{0.0f, 0.0f, 3.0f, 0.0f}));
    ViewParams copy = v;
    // Equal pointers show that a copy refers to the same adapters. The plot_id changed below must
    // not reach back into the original, which keeps its default.
    EXPECT_EQ(copy.zarr_stores->at("s").get(), v.zarr_stores->at("s").get());
    copy.plot_id = "other";
    EXPECT_EQ(v.plot_id, "default_plot");
}

TEST(DeviceDecision, Table) {
    using B = std::optional<RenderBackend>;
    const B gpu = RenderBackend::Gpu, cpu = RenderBackend::Cpu, none = std::nullopt;
    // The nine rows are all pairs of Gpu, Cpu and unset. Gpu on either side gives Required, even
    // next to Cpu; Cpu on both sides gives None; the remaining three pairs, where something is
    // unset and nothing asks for Gpu, give Wanted.
    struct Case {
        B r, c;
        render::DeviceNeed need;
    } cases[] = {
        {gpu, gpu, render::DeviceNeed::Required}, {gpu, cpu, render::DeviceNeed::Required},
        {gpu, none, render::DeviceNeed::Required}, {cpu, gpu, render::DeviceNeed::Required},
        {none, gpu, render::DeviceNeed::Required}, {none, cpu, render::DeviceNeed::Wanted},
        {none, none, render::DeviceNeed::Wanted},  {cpu, none, render::DeviceNeed::Wanted},
        {cpu, cpu, render::DeviceNeed::None},
    };
    for (const auto& c : cases) EXPECT_EQ(render::device_need(c.r, c.c), c.need);
}

// A factory's failure names the layer (its place in the list, its type and
// its layer_id when the parameters give one), the key path below
// `layer_params` and, where the reader's text does not say it, the form
// expected there; the reader's own text stays whole inside.
TEST(Registry, FactoryFailuresNameTheLayerAndTheKeyPath) {
    RenderParams p;
    auto v = view_params_view_of(p);
    // Paths follow the JSON as written. In the second row the first `values` is the column, the
    // second its list, and [1] the entry -1 that does not fit u8. A mode written as a two-item
    // list puts its parameters at [1], as in `fill_color[1]`. The last row parses well and fails a
    // length check afterwards, so its message names the layer but no key.
    const struct {
        const char* layer_type;
        std::size_t index;
        const char* params;
        // Null where just the start of the message is checked.
        const char* message;
    } cases[] = {
        {"PointLayer", 0, R"({"layer_id": "pts", "position_x": [0.25, 0.5], "position_y": {"dtype": "Float32", "values": []}})",
         "layer 0 (PointLayer, layer_id \"pts\"), key `layer_params.position_x`: invalid type: floating point `0.25`, "
         "expected variant identifier (expected a column {\"dtype\": ..., \"values\": [...]})"},
        {"PointLayer", 2, R"({"position_x": {"dtype": "Float32", "values": [1]}, "layer_id": "p",
                              "fill_color": {"color_mode": "Quantitative", "color_params": {"colormap": "Viridis",
                                             "values": {"dtype": "Uint8", "values": [1, -1]}}}})",
         "layer 2 (PointLayer, layer_id \"p\"), key `layer_params.fill_color.color_params.values.values[1]`: "
         "invalid value: integer `-1`, expected u8"},
        {"PointLayer", 1, R"({"fill_color": ["InstancedRgb", {"r_values": {"dtype": "Uint8", "values": [1]}}]})",
         "layer 1 (PointLayer), key `layer_params.fill_color[1]`: missing field `g_values` "
         "(`g_values` takes a column {\"dtype\": ..., \"values\": [...]})"},
        {"PointLayer", 0, R"({"position_x": {"dtype": "Float32", "values": [1]}, "position_y": {"dtype": "Float32", "values": [1]},
                              "filtering_criteria": [{"criteria_mode": "Quantitative", "criteria_params": {"values":
                              {"dtype": "Float32", "values": [1]}}}, {"criteria_mode": "Quantitative", "criteria_params":
                              {"values": {"dtype": "Float32", "values": [1]}, "min": null, "max": "x"}}]})",
         "layer 0 (PointLayer), key `layer_params.filtering_criteria[1].criteria_params.max`: "
         "invalid type: string \"x\", expected f32"},
        {"PointLayer", 0, R"({"position_x": {"dtype": "Float32", "values": [1]}, "position_y": {"dtype": "Float32", "values": [1]},
                              "point_radius": {"size_mode": "InstancedSize"}})",
         "layer 0 (PointLayer), key `layer_params.point_radius`: missing field `size_params` "
         "(expected {\"size_mode\": ..., \"size_params\": ...})"},
        {"PointLayer", 0, R"({"position_x": {"dtype": "Float32", "values": [1]}, "position_y": {"dtype": "Float32", "values": [1]},
                              "fill_opacity": {"opacity_mode": "UniformOpacity", "opacity_params": null}})",
         "layer 0 (PointLayer), key `layer_params.fill_opacity.opacity_params`: invalid type: null, expected f32"},
        {"PointLayer", 0, R"({"position_x": {"dtype": "Float32", "values": [1]}, "position_y": {"dtype": "Float32", "values": [1]},
                              "stroke_color": {"color_mode": "uniformrgb", "color_params": [1, 2, 3]}})",
         "layer 0 (PointLayer), key `layer_params.stroke_color.color_mode`: unknown variant `uniformrgb`, expected one "
         "of `UniformRgb`, `InstancedRgb`, `InstancedRgbInterleaved`, `Categorical`, `CategoricalCustom`, `Quantitative`"},
        {"PointLayer", 0, "null", "layer 0 (PointLayer), key `layer_params`: invalid type: null, expected struct PointLayerParams"},
        {"LegendPointSizeQuantitativeLayer", 3, R"({"layer_id": "l\u0000g", "num_steps": -1})",
         "layer 3 (LegendPointSizeQuantitativeLayer, layer_id \"l\\0g\"), key `layer_params.num_steps`: "
         "invalid value: integer `-1`, expected u32"},
        {"BitmapLayer", 0, R"({"layer_id": "img", "channel_settings": [{"window": [0, 1]}]})",
         "layer 0 (BitmapLayer, layer_id \"img\"), key `layer_params.channel_settings[0]`: missing field `color` "
         "(`color` takes a list of 3 items)"},
        {"AxisLinearLayer", 0, R"({"layer_id": "ax", "domain": [0, "1"]})",
         "layer 0 (AxisLinearLayer, layer_id \"ax\"), key `layer_params.domain[1]`: invalid type: string \"1\", "
         "expected f64"},
        {"ZarrPointLayer", 0, R"({"layer_id": "zp", "odd key": 1, "point_radius": {"Pixels": 1}})", nullptr},
        // The factory's own checks name the layer too.
        {"PointLayer", 4, R"({"layer_id": "n", "position_x": {"dtype": "Float32", "values": [1, 2]},
                              "position_y": {"dtype": "Float32", "values": [1]}})",
         "layer 4 (PointLayer, layer_id \"n\"): position_y has length 1 but position_x has length 2"},
    };
    for (const auto& c : cases) {
        const std::string got =
            view_params_error_of([&] { create_layer(c.layer_type, Json::parse(c.params), v, c.index); });
        // Without an expected text the message must still begin with the layer's place, type and
        // id. That also rules out "<no error>", so the row still demands a failure.
        if (c.message) EXPECT_EQ(got, c.message) << c.params;
        else EXPECT_TRUE(got.starts_with("layer 0 (ZarrPointLayer, layer_id \"zp\")")) << got;
    }
}

// A different case, a trailing space, a shortened name and an empty one are all refused. The
// message repeats the name unquoted and unaltered, and no layer place comes before it.
TEST(Registry, ExactNamesOnly) {
    RenderParams p;
    auto v = view_params_view_of(p);
    for (const char* name : {"pointlayer", "PointLayer ", "Point", "", "NoSuch"})
        EXPECT_EQ(view_params_error_of([&] { create_layer(name, Json::object(), v); }), std::string("Unknown layer type: ") + name);
}
