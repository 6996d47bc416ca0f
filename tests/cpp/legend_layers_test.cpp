/*
 * Checks how linear scales are read from JSON and what two quantitative legend layers produce. The
 * legend tests construct a layer from a view and its params, then inspect plain results: bitmap
 * params, the list of built sublayers, or the text of an Error. The views come from legend_view,
 * whose zero margins keep the whole width and height for the layer.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "zelto_core/composite_layers/axis_linear_layer.hpp"
#include "zelto_core/composite_layers/legend_colormap_quantitative_layer.hpp"
#include "zelto_core/composite_layers/legend_point_size_quantitative_layer.hpp"
#include "zelto_core/d3/scale.hpp"
#include "zelto_core/layers/bitmap_layer.hpp"

using namespace zelto;
using namespace zelto::composite_layers;

namespace {

ViewParams legend_view(std::uint32_t w, std::uint32_t h) {
    ViewParams v;
    v.width = w;
    v.height = h;
    v.margins = MarginParams{0.0f, 0.0f, 0.0f, 0.0f};
    return v;
}

TEST(ScaleLinearJson, ObjectAndArrayForms) {
    const d3::ScaleLinear expected{{1.0, 2.0}, {3.0, 4.0}, true};
    // Keys are matched by name, so their order is free and the unknown "x" is ignored.
    EXPECT_EQ(json::read<d3::ScaleLinear>(Json::parse(R"({"range":[3,4],"clamp":true,"domain":[1,2],"x":0})")),
              expected);
    EXPECT_EQ(json::read<d3::ScaleLinear>(Json::parse("[[1,2],[3,4],true]")), expected);
    // There is no default for a missing clamp: the object is refused. The array form is just as
    // strict, and a fourth element is an error.
    EXPECT_THROW(json::read<d3::ScaleLinear>(Json::parse(R"({"domain":[1,2],"range":[3,4]})")), Error);
    EXPECT_THROW(json::read<d3::ScaleLinear>(Json::parse("[[1,2],[3,4],true,1]")), Error);
}

TEST(LegendColormapQuantitativeLayer, GradientPlacementFillsTheRamp) {
    const LegendColormapQuantitativeLayer legend(legend_view(400, 300), {});
    // The 256 texels are stretched over 400 units, so the x scale is 400 / 256 = 1.5625, and the
    // single row gets 284 - 270 = 14. The matrix is column-major, which puts the offset (0, 270)
    // in elements 12 and 13.
    const layers::BitmapLayerParams h = legend.build_gradient_bitmap_params(0.0f, 400.0f, 270.0f, 284.0f, false);
    EXPECT_EQ(h.shape, (std::vector<std::uint32_t>{3, 1, 256}));
    EXPECT_EQ(h.model_matrix, (Mat4f{1.5625f, 0, 0, 0, 0, 14.0f, 0, 0, 0, 0, 1, 0, 0, 270.0f, 0, 1}));
    // Vertical swaps the roles: 256 rows over 266 - 10 = 256 units give scale 1, and the single
    // column is 18 - 4 = 14 wide.
    const layers::BitmapLayerParams v = legend.build_gradient_bitmap_params(4.0f, 18.0f, 10.0f, 266.0f, true);
    EXPECT_EQ(v.shape, (std::vector<std::uint32_t>{3, 256, 1}));
    EXPECT_EQ(v.model_matrix, (Mat4f{14.0f, 0, 0, 0, 0, 1.0f, 0, 0, 0, 0, 1, 0, 4.0f, 10.0f, 0, 1}));
    ASSERT_EQ(v.channel_settings.size(), 3u);
    EXPECT_EQ(v.channel_settings[1].color, (std::array<float, 3>{0, 1, 0}));
    EXPECT_EQ(v.channel_settings[2].window, (std::array<float, 2>{0, 255}));
}

TEST(LegendColormapQuantitativeLayer, SublayersAndAxisView) {
    LegendColormapQuantitativeLayerParams p;
    p.layer_id = "l";
    p.title = "t";
    p.orientation = BarOrientation::Vertical;
    const composite_layer::Sublayers s = LegendColormapQuantitativeLayer(legend_view(100, 300), p).build_sublayers();
    ASSERT_EQ(s.size(), 3u);
    // A dynamic_cast to a reference throws std::bad_cast on the wrong type, so the casts also pin
    // the order of the sublayers.
    const auto& gradient = dynamic_cast<const layers::BitmapLayer&>(*s[1]);
    EXPECT_EQ(gradient.params().layer_id, "l_legend_colormap_quantitative_layer_gradient_sublayer");
    const auto& axis = dynamic_cast<const AxisLinearLayer&>(*s[2]);
    EXPECT_EQ(axis.params().layer_id, "l_legend_colormap_quantitative_layer_axis_sublayer");
    EXPECT_EQ(axis.params().position, AxisPosition::Right);
    EXPECT_FALSE(axis.params().tick_labels.has_value());
    EXPECT_TRUE(axis.sublayers().empty());
}

TEST(LegendPointSizeQuantitativeLayer, NeedsTwoSteps) {
    LegendPointSizeQuantitativeLayerParams p;
    p.num_steps = 1;
    try {
        LegendPointSizeQuantitativeLayer(legend_view(10, 10), p);
        // Reached only if the constructor accepts the single step.
        FAIL();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "LegendPointSizeQuantitativeLayer num_steps must be >= 2 (got 1), so both ends of "
                               "the domain are represented");
    }
    p.num_steps = 2;
    EXPECT_EQ(LegendPointSizeQuantitativeLayer(legend_view(10, 10), p).build_sublayers().size(), 2u);
}

TEST(LegendPointSizeQuantitativeLayer, StepsAreBoundedBeforeAnythingIsReserved) {
    LegendPointSizeQuantitativeLayerParams p;
    // The second value is the largest uint32, which would wrap to 0 if a check added one to it.
    // The expected message spells out 4096, so it has to change together with kMaxLegendSteps.
    for (std::uint32_t n : {kMaxLegendSteps + 1, 4294967295u}) {
        p.num_steps = n;
        try {
            LegendPointSizeQuantitativeLayer(legend_view(10, 10), p);
            FAIL() << n;
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()), "LegendPointSizeQuantitativeLayer num_steps must be <= 4096 (got " +
                                                 std::to_string(n) + ")");
        }
    }
    p.num_steps = kMaxLegendSteps;
    // The limit itself is allowed, and the count stays at 2 as with two steps: steps do not become
    // sublayers of their own.
    EXPECT_EQ(LegendPointSizeQuantitativeLayer(legend_view(10, 10), p).build_sublayers().size(), 2u);
}

}  // namespace
