/*
 * Exercises the two-dimensional point layer through its two outputs, the answer to a pick and the
 * SVG group, often on the same layer so that the two can be compared. Layers are built from JSON
 * by point_layer_from(), with a default view unless the test needs a certain size and margins. The
 * inputs lean towards the awkward: a matrix without an inverse, values beyond float range and
 * uneven margins.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "zelto_core/layers/point_layer.hpp"
#include "zelto_core/view_params.hpp"

using namespace zelto;
using namespace zelto::layers;

namespace {

LayerBox point_layer_from(const char* json_text, ViewParams view = {}) {
    return make_point_layer(Json::parse(json_text), view);
}

// The reference lies inside the element passed in. A temporary element may therefore be used only
// within the same expression; a test that needs the group for longer keeps the element in a local
// first. An element that is not a group throws std::bad_variant_access.
const two::TwoGroup& point_group_of(const two::TwoElement& e) { return std::get<two::TwoGroup>(e.shape); }

}  // namespace

TEST(PointLayerPick, SingularModelMatrixAnswersNothingInDataUnits) {
    // Only the last entry of the matrix is nonzero, so every point collapses onto the origin and
    // the determinant is 0: there is no way back from the result to data units.
    const char* params = R"({"layer_id": "p", "model_matrix": [0,0,0,0, 0,0,0,0, 0,0,0,0, 0,0,0,1],
                             "position_x": {"dtype": "Float32", "values": [0.5]},
                             "position_y": {"dtype": "Float32", "values": [0.5]}})";
    auto layer = point_layer_from(params);
    EXPECT_FALSE(layer->pick(50, 50, DataCoord(DataCoordTwoD{0.5f, 0.5f})).has_value());
    // A three-dimensional coordinate gets no answer either.
    EXPECT_FALSE(layer->pick(50, 50, DataCoord(DataCoordThreeD{0.5f, 0.5f, 0.0f})).has_value());
    // The SVG uses the matrix forward only: the point still draws.
    const auto* points = dynamic_cast<PointLayer*>(layer.get());
    ASSERT_NE(points, nullptr);
    EXPECT_EQ(point_group_of(points->svg_group()).children.size(), 1u);
}

TEST(PointLayerPick, NonFiniteValuesNeverWinAndNeverFail) {
    // Elements 0 and 1 lie at positions beyond f32 (infinite as f32): they
    // are not drawn and answer no pick; element 2 is the answer.  A radius
    // beyond f32 leaves every element out.
    const auto params = [](const char* radius) {
        // The radius is spliced in as JSON text, so a caller can pass a number no float could
        // hold. The stroke widths are the two ends of the Int64 range, with 0 for the element that
        // is to win.
        return std::string(R"({"layer_id": "p", "data_unit_mode_x": "Pixels", "data_unit_mode_y": "Pixels",
                             "position_x": {"dtype": "Float64", "values": [1e300, -1e300, 90]},
                             "position_y": {"dtype": "Float64", "values": [0, 0, 90]},
                             "point_radius": {"size_mode": "UniformSize", "size_params": )") +
               radius + R"(},
                             "stroke_width": {"size_mode": "InstancedSize",
                                              "size_params": {"values": {"dtype": "Int64",
                                                  "values": [-9223372036854775808, 9223372036854775807, 0]}}}})";
    };
    auto layer = point_layer_from(params("5").c_str());
    const auto r = layer->pick(0, 0, std::nullopt);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->info.at("index"), "2");
    EXPECT_EQ(r->info.at("x"), "90");
    const auto* points = dynamic_cast<PointLayer*>(layer.get());
    EXPECT_EQ(point_group_of(points->svg_group()).children.size(), 1u);

    // The largest float is about 3.4e38, so 1e39 is out of range. The size is uniform, which rules
    // out element 2 along with the others.
    auto unbounded = point_layer_from(params("1e39").c_str());
    EXPECT_FALSE(unbounded->pick(0, 0, std::nullopt).has_value());
    EXPECT_TRUE(point_group_of(dynamic_cast<PointLayer*>(unbounded.get())->svg_group()).children.empty());
}

TEST(PointLayerSvg, MarksSitInTheLayerRectangle) {
    ViewParams view;
    view.width = 200;
    view.height = 100;
    // In order left, right, top and bottom: the layer is 200 - 10 - 30 = 160 wide and 100 - 5 - 15
    // = 80 high. All four differ, so a mix-up changes the numbers below.
    view.margins = MarginParams{10.0f, 30.0f, 5.0f, 15.0f};
    // Data (0.5, 0.25) with Contain on a 160 x 80 layer lands on (80, 20) px.
    auto layer = point_layer_from(R"({"position_x": {"dtype": "Float32", "values": [0.5]},
                                "position_y": {"dtype": "Float32", "values": [0.25]},
                                "point_radius": {"size_mode": "UniformSize", "size_params": 0.1},
                                "point_radius_unit_mode_x": "Normalized",
                                "point_radius_unit_mode_y": "Normalized"})",
                            view);
    const auto group = dynamic_cast<PointLayer*>(layer.get())->svg_group();
    const auto& g = point_group_of(group);
    ASSERT_TRUE(g.translate.has_value());
    // The group carries the left and top margins, so the children are placed relative to the layer
    // and leave the margins out.
    EXPECT_EQ(*g.translate, (std::pair<double, double>(10.0, 5.0)));
    ASSERT_TRUE(g.clip_rect.has_value());
    EXPECT_EQ(g.clip_rect->width, 160.0);
    EXPECT_EQ(g.clip_rect->height, 80.0);
    ASSERT_EQ(g.children.size(), 1u);
    const auto& c = std::get<two::TwoCircle>(g.children[0].shape);
    EXPECT_EQ(c.cx, 80.0);
    // Contain fits the unit square to the shorter side, 80, and centres it across the width: x =
    // 40 + 0.5 * 80 = 80. Data y grows upwards and SVG y downwards, so the 20 px measured from the
    // bottom become 80 - 20 = 60.
    EXPECT_EQ(c.cy, 60.0);
    EXPECT_FLOAT_EQ(static_cast<float>(c.r), 8.0f);  // 0.1 of the layer height
}
