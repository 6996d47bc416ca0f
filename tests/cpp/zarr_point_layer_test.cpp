// The Zarr point layer: registration, construction, and the automatic point
// radius and opacity.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "zelto_core/registry.hpp"
#include "zelto_zarr/layers/zarr_point_layer.hpp"

using namespace zelto;
using zelto::zarr::layers::auto_point_opacity;
using zelto::zarr::layers::auto_point_radius;

namespace {
ViewParams zarr_point_view_of(std::uint32_t w, std::uint32_t h, float dpr) {
    ViewParams v;
    v.width = w;
    v.height = h;
    v.device_pixel_ratio = dpr;
    v.margins = MarginParams{0.0f, 0.0f, 0.0f, 0.0f};
    return v;
}
constexpr std::array<float, 4> kUnit{0.0f, 1.0f, 0.0f, 1.0f};
}  // namespace

TEST(ZarrPointLayerAuto, RadiusAndOpacityOverTheVisibleRange) {
    struct Case {
        std::size_t n;
        float dpr, radius, opacity;
    };
    const Case cases[] = {
        {500, 1.0f, 5.0f, 1.0f},
        {1000, 1.0f, 2.5f, 1.0f},
        {50000, 1.0f, 2.0f, 0.4f},
        {100000, 2.0f, 1.0f, 0.1f},
    };
    for (const auto& c : cases) {
        const ViewParams v = zarr_point_view_of(1000, 1000, c.dpr);
        EXPECT_FLOAT_EQ(auto_point_radius(v, kUnit, c.n), c.radius) << c.n;
        EXPECT_NEAR(auto_point_opacity(v, kUnit, c.n), c.opacity, 1e-6) << c.n;
    }
}

TEST(ZarrPointLayerAuto, OneSharedXValueGivesTheLowerRadius) {
    const std::array<float, 4> flat{0.5f, 0.5f, 0.0f, 1.0f};
    EXPECT_EQ(auto_point_radius(zarr_point_view_of(1000, 1000, 1.0f), flat, 500), 2.0f);
    EXPECT_EQ(auto_point_radius(zarr_point_view_of(1000, 1000, 4.0f), flat, 500), 0.5f);
}

TEST(ZarrPointLayerAuto, OpacityOfCrowdedPointsStopsAtTheLowerBound) {
    const float lower = auto_point_opacity(zarr_point_view_of(1000, 1000, 1.0f), kUnit, 1000000);
    EXPECT_EQ(lower, 4.01f / 255.0f);
    std::uint32_t bits = 0;
    std::memcpy(&bits, &lower, 4);
    EXPECT_EQ(bits, 0x3C80D2BFu);
}

TEST(ZarrPointLayerAuto, EachSideCountsAtLeastOnePixel) {
    struct Case {
        std::array<float, 4> extent;
        std::size_t n;
        float opacity;
    };
    const Case cases[] = {
        // 500 points on a vertical line 1000 pixels long: 2 pixels each.
        {{0.5f, 0.5f, 0.0f, 1.0f}, 500, 1.0f},
        // 5000 points on a horizontal line: 0.2 pixels each, k = 0.2.
        {{0.0f, 1.0f, 0.5f, 0.5f}, 5000, 0.04f},
        // One point, and four points in one place.
        {{0.5f, 0.5f, 0.5f, 0.5f}, 1, 1.0f},
        {{0.5f, 0.5f, 0.5f, 0.5f}, 4, 0.25f},
        // A line a hair thick is a line; points a hair apart share a pixel.
        {{0.0f, 1.0f, 0.5f, 0.500001f}, 50, 1.0f},
        {{0.0f, 1.0f, 0.5f, 0.500001f}, 5000, 0.04f},
        {{0.5f, 0.5000001f, 0.5f, 0.5f}, 1, 1.0f},
        {{0.5f, 0.5000001f, 0.5f, 0.5f}, 2, 0.5f},
        {{0.5f, 0.5f, 0.3f, 0.3000001f}, 4, 0.25f},
        // 2000 points (k = 0.5): a side of half a pixel counts one, a side of
        // two pixels keeps its width.
        {{0.0f, 0.0005f, 0.0f, 1.0f}, 2000, 0.25f},
        {{0.0f, 0.002f, 0.0f, 1.0f}, 2000, 0.5f},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(auto_point_opacity(zarr_point_view_of(1000, 1000, 1.0f), c.extent, c.n), c.opacity, 1e-6) << c.n;
}

TEST(ZarrPointLayerAuto, DegenerateInputsStayFinite) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (float dpr : {0.0f, 0.1f, -1.0f, nan}) {
        const float r = auto_point_radius(zarr_point_view_of(1000, 1000, dpr), kUnit, 500);
        EXPECT_TRUE(std::isfinite(r)) << dpr;
        EXPECT_LE(r, 10.0f) << dpr;
    }
    // No points, an empty extent, a zero-sized output.
    const std::array<float, 4> empty{std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                                     std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()};
    for (std::size_t n : {std::size_t{0}, std::size_t{1}}) {
        const float r = auto_point_radius(zarr_point_view_of(0, 0, 1.0f), empty, n);
        const float o = auto_point_opacity(zarr_point_view_of(0, 0, 1.0f), empty, n);
        EXPECT_TRUE(std::isfinite(r) && r >= 2.0f && r <= 10.0f) << n;
        EXPECT_TRUE(o >= 4.01f / 255.0f && o <= 1.0f) << n;
    }
}

// ---- registration and construction ------------------------------------------

TEST(ZarrPointLayerConstruction, RegisteredAndBuiltWithoutReadingTheStore) {
    ViewParams v = zarr_point_view_of(100, 100, 1.0f);
    StoreMap stores;
    stores.emplace("only", read_store_info(Json::parse(R"({"store_type":"LocalStore","store_params":{"path":"/nowhere"}})")));
    v.stores = stores;
    // The store does not exist: building the layer reads nothing from it.
    LayerBox box = create_layer("ZarrPointLayer", Json::object(), v);
    auto* layer = dynamic_cast<zelto::zarr::layers::ZarrPointLayer*>(box.get());
    ASSERT_NE(layer, nullptr);
    EXPECT_EQ(layer->store_name(), "only");
    EXPECT_EQ(layer->inner(), nullptr);
    EXPECT_FALSE(layer->pick(1, 1, DataCoord{DataCoordTwoD{0.5f, 0.5f}}));
    EXPECT_EQ(layer->params().x_key, "");
    EXPECT_FALSE(layer->params().point_radius);
    EXPECT_EQ(layer->params().point_radius_unit_mode_x, UnitsMode::Pixels);

    // The array form gives the same record; keys the record lacks are skipped.
    LayerBox by_position = create_layer("ZarrPointLayer", Json::parse(R"(["id", null, "Pixels"])"), v);
    const auto& p = dynamic_cast<zelto::zarr::layers::ZarrPointLayer&>(*by_position).params();
    EXPECT_EQ(p.layer_id, "id");
    EXPECT_FALSE(p.bounds);
    EXPECT_EQ(p.data_unit_mode_x, UnitsMode::Pixels);
    EXPECT_EQ(p.data_unit_mode_y, UnitsMode::Data);
    LayerBox misspelt = create_layer("ZarrPointLayer", Json::parse(R"({"colour_key": "c"})"), v);
    EXPECT_FALSE(dynamic_cast<zelto::zarr::layers::ZarrPointLayer&>(*misspelt).params().color_key);

    // A radius in data units over normalised positions is accepted.
    EXPECT_NO_THROW(create_layer(
        "ZarrPointLayer", Json::parse(R"({"point_radius_unit_mode_x": "Data", "data_unit_mode_x": "Normalized"})"), v));
    EXPECT_THROW(create_layer("zarrPointLayer", Json::object(), v), Error);
}
