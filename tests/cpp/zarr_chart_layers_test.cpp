// The Zarr bar plot and histogram layers: registration, construction without
// reading, defaults, memo keys, and the layers' answers before preparation.
#include <gtest/gtest.h>

#include "zelto_core/registry.hpp"
#include "zelto_zarr/layers/zarr_bar_plot_layer.hpp"
#include "zelto_zarr/layers/zarr_histogram_layer.hpp"

using namespace zelto;
using zelto::zarr::layers::ZarrBarPlotLayer;
using zelto::zarr::layers::ZarrHistogramLayer;

namespace {
// Makes a 100 by 100 view that knows a single store, "only", at the given path. The path is pasted
// into the JSON text unescaped, so it must hold no quote or backslash.
ViewParams view_with_store(const char* path) {
    ViewParams v;
    v.width = 100;
    v.height = 100;
    StoreMap stores;
    stores.emplace("only", read_store_info(Json::parse(std::string(R"({"store_type":"LocalStore","store_params":{"path":")") +
                                                       path + "\"}}")));
    v.stores = stores;
    return v;
}
}  // namespace

TEST(ZarrChartLayersConstruction, RegisteredAndBuiltWithoutReadingTheStore) {
    const ViewParams v = view_with_store("/nowhere");
    LayerBox bars = create_layer("ZarrBarPlotLayer", Json::object(), v);
    auto* bar = dynamic_cast<ZarrBarPlotLayer*>(bars.get());
    ASSERT_NE(bar, nullptr);
    // The parameters name no store, so the name has to come from the one entry in the view.
    EXPECT_EQ(bar->store_name(), "only");
    EXPECT_EQ(bar->inner(), nullptr);
    EXPECT_FALSE(bar->pick(50, 50, DataCoord{DataCoordTwoD{0.5f, 0.5f}}));
    EXPECT_FALSE(bar->extent());

    // An empty array stands for the positional form of the parameters, with all of them left out,
    // so the values checked below are the defaults.
    LayerBox histogram = create_layer("ZarrHistogramLayer", Json::array(), v);
    auto* h = dynamic_cast<ZarrHistogramLayer*>(histogram.get());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->params().num_bins, 50u);
    EXPECT_TRUE(h->params().cache_data);
    EXPECT_EQ(h->params().orientation, composite_layers::BarOrientation::Vertical);
    EXPECT_TRUE(h->sublayers().empty());
    EXPECT_FALSE(h->data_extent() || h->max_count() || h->value_scale());
    // The brush itself is complete, an x range from 10 to 20 inside the 100-pixel view, so a false
    // answer points to the missing data and not to the brush.
    BrushParams brush;
    brush.brush_mode = BrushMode::RangeX;
    brush.screen_vertices = {{10, 0}, {20, 0}};
    EXPECT_FALSE(h->brush(brush, std::nullopt));
    EXPECT_FALSE(h->extent());

    // num_bins 0 is read; a bin count no output can draw stops the call at once.
    EXPECT_NO_THROW(create_layer("ZarrHistogramLayer", Json::parse(R"({"num_bins": 0})"), v));
    // 65536 is the limit itself and passes; 65537 is the first count refused.
    EXPECT_NO_THROW(create_layer("ZarrHistogramLayer", Json::parse(R"({"num_bins": 65536})"), v));
    try {
        create_layer("ZarrHistogramLayer", Json::parse(R"({"num_bins": 65537})"), v);
        ADD_FAILURE() << "65537 bins were accepted";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "layer 0 (ZarrHistogramLayer): num_bins is 65537, but a histogram draws at most 65536 bins");
    }
}

TEST(ZarrChartLayersMemo, KeysCarryTheStoreLocationAndTheCriteria) {
    // Both views call their store "only" and differ in the path, so a difference between their
    // keys must come from the location.
    const ViewParams here = view_with_store("/here");
    const ViewParams there = view_with_store("/there");
    const Json params = Json::parse(R"({"layer_id": "h", "data_key": "v", "num_bins": 7,
        "filtering_criteria": [["Categorical", {"codes_key": "c", "included_codes": [1, -2]}]],
        "selection_criteria": [["Quantitative", {"values_key": "w", "min": 0.5}]]})");
    const auto p = json::read<zarr::layers::ZarrHistogramLayerParams>(params);
    const auto keys = zarr::layers::zarr_histogram_layer::memo_keys(zarr::ZarrStoreRef::of(here, "only"), p, "cpu");
    const std::string location = zarr::ZarrStoreRef::of(here, "only").location;
    EXPECT_NE(location.find(R"("path":"/here")"), std::string::npos);
    // The criteria were given as pairs such as ["Categorical", {...}], yet the key text has the
    // object form with named fields.
    const std::string jf =
        R"([{"criteria_mode":"Categorical","criteria_params":{"codes_key":"c","included_codes":[1,-2]}}])";
    // Bounds that were left out appear as null, so the text has the same fields whichever of them
    // are set.
    const std::string js = R"([{"criteria_mode":"Quantitative","criteria_params":{"values_key":"w","min":0.5,)"
                           R"("max":null,"min_exclusive":null,"max_exclusive":null}}])";
    // The generation is read and not written as a number, because it depends on what has been
    // registered under this name; the end of this test changes it.
    const std::string gen = std::to_string(here.store_generation("only"));
    // The background key holds the filter text but not the selection text, so a new selection
    // leaves the background entry usable. The "7" is num_bins.
    EXPECT_EQ(keys.background,
              (cache::MemoKey{"histogram_background", "only", location, gen, "h", "v", "7", jf, "cpu"}));
    // The foreground depends on both lists, filter first and then selection.
    EXPECT_EQ(keys.foreground,
              (cache::MemoKey{"histogram_foreground", "only", location, gen, "h", "v", "7", jf, js, "cpu"}));
    const auto elsewhere =
        zarr::layers::zarr_histogram_layer::memo_keys(zarr::ZarrStoreRef::of(there, "only"), p, "cpu");
    EXPECT_NE(keys.background, elsewhere.background);
    // Each reduction road has its own entries.
    const auto on_device =
        zarr::layers::zarr_histogram_layer::memo_keys(zarr::ZarrStoreRef::of(here, "only"), p, "device");
    EXPECT_NE(keys.background, on_device.background);
    EXPECT_NE(keys.foreground, on_device.foreground);

    const auto bp = json::read<zarr::layers::ZarrBarPlotLayerParams>(
        Json::parse(R"({"layer_id": "b", "identifier_key": "i", "quantity_key": "q"})"));
    const auto store = zarr::ZarrStoreRef::of(here, "only");
    // Column keys hold no criteria and no bin count. The differing first part keeps the two kinds
    // of entry apart even if one column served as both identifier and quantity.
    EXPECT_EQ(zarr::layers::zarr_bar_plot_layer::identifiers_key(store, bp),
              (cache::MemoKey{"cat_bytes", "only", location, gen, "b", "i"}));
    EXPECT_EQ(zarr::layers::zarr_bar_plot_layer::quantities_key(store, bp),
              (cache::MemoKey{"quant_bytes", "only", location, gen, "b", "q"}));
    // The store name registered again: the calls after it have keys of their own.
    host::store_table().set("only", std::make_shared<int>(1));
    // View, path and parameters are as before, so the generation alone tells these keys from the
    // earlier ones and keeps data of the former store from being found.
    const auto again = zarr::layers::zarr_histogram_layer::memo_keys(zarr::ZarrStoreRef::of(here, "only"), p, "cpu");
    EXPECT_NE(keys.background, again.background);
    EXPECT_NE(keys.foreground, again.foreground);
}
