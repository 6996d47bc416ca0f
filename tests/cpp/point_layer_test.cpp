#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "zelto_core/layers/point_layer.hpp"
#include "zelto_core/view_params.hpp"

using namespace zelto;
using namespace zelto::layers;

namespace {

LayerRect rect(float left, float top, float width, float height) {
    LayerRect r;
    r.left = left;
    r.top = top;
    r.width = width;
    r.height = height;
    return r;
}

struct AreaCase {
    const char* what;
    LayerRect rect;
    // Expected scissor (x, y, width, height), or none when nothing is drawn.
    std::optional<std::array<std::uint32_t, 4>> scissor;
};

}  // namespace

TEST(PointLayerDrawArea, ClipsToTheTargetOrDrawsNothing) {
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr float inf = std::numeric_limits<float>::infinity();
    const AreaCase cases[] = {
        {"inside", rect(10, 5, 80, 90), std::array<std::uint32_t, 4>{10, 5, 80, 90}},
        {"fractional edges truncate", rect(10.7f, 5.2f, 80.9f, 90.5f), std::array<std::uint32_t, 4>{10, 5, 80, 90}},
        {"left of the target", rect(-20, 0, 50, 100), std::array<std::uint32_t, 4>{0, 0, 50, 100}},
        {"past the right edge", rect(60, 0, 80, 100), std::array<std::uint32_t, 4>{60, 0, 40, 100}},
        {"past the bottom edge", rect(0, 90, 100, 30), std::array<std::uint32_t, 4>{0, 90, 100, 10}},
        {"wholly right of the target", rect(100, 0, 50, 100), std::nullopt},
        {"wholly above the target", rect(0, -60, 100, 50), std::nullopt},
        {"margins wider than the output", rect(60, 0, -20, 100), std::nullopt},
        {"zero width", rect(0, 0, 0, 100), std::nullopt},
        {"not a number", rect(nan, 0, 100, 100), std::nullopt},
        {"infinite size", rect(0, 0, inf, 100), std::nullopt},
        {"larger than any texture", rect(0, 0, 9000, 100), std::nullopt},
        {"far outside the device's range", rect(-20000, 0, 100, 100), std::nullopt},
    };
    for (const auto& c : cases) {
        const auto area = draw_area(c.rect, 100, 100, 8192);
        ASSERT_EQ(area.has_value(), c.scissor.has_value()) << c.what;
        if (!area) continue;
        EXPECT_EQ(area->x, c.rect.left) << c.what;
        EXPECT_EQ(area->y, c.rect.top) << c.what;
        EXPECT_EQ(area->width, c.rect.width) << c.what;
        EXPECT_EQ(area->height, c.rect.height) << c.what;
        const std::array<std::uint32_t, 4> got = {area->scissor_x, area->scissor_y, area->scissor_width,
                                                  area->scissor_height};
        EXPECT_EQ(got, *c.scissor) << c.what;
    }
}

namespace {

LayerBox layer_from(const char* json_text, ViewParams view = {}) {
    return make_point_layer(Json::parse(json_text), view);
}

const two::TwoGroup& group_of(const two::TwoElement& e) { return std::get<two::TwoGroup>(e.shape); }

}  // namespace

TEST(PointLayerPick, SingularModelMatrixAnswersNothingInDataUnits) {
    const char* params = R"({"layer_id": "p", "model_matrix": [0,0,0,0, 0,0,0,0, 0,0,0,0, 0,0,0,1],
                             "position_x": {"dtype": "Float32", "values": [0.5]},
                             "position_y": {"dtype": "Float32", "values": [0.5]}})";
    auto layer = layer_from(params);
    EXPECT_FALSE(layer->pick(50, 50, DataCoord(DataCoordTwoD{0.5f, 0.5f})).has_value());
    // A three-dimensional coordinate gets no answer either.
    EXPECT_FALSE(layer->pick(50, 50, DataCoord(DataCoordThreeD{0.5f, 0.5f, 0.0f})).has_value());
    // The SVG uses the matrix forward only: the point still draws.
    const auto* points = dynamic_cast<PointLayer*>(layer.get());
    ASSERT_NE(points, nullptr);
    EXPECT_EQ(group_of(points->svg_group()).children.size(), 1u);
}

TEST(PointLayerPick, NonFiniteValuesNeverWinAndNeverFail) {
    // Elements 0 and 1 lie at distances that are not finite; element 2 is the answer.
    const char* params = R"({"layer_id": "p", "data_unit_mode_x": "Pixels", "data_unit_mode_y": "Pixels",
                             "position_x": {"dtype": "Float64", "values": [1e300, -1e300, 90]},
                             "position_y": {"dtype": "Float64", "values": [0, 0, 90]},
                             "point_radius": {"size_mode": "UniformSize", "size_params": 1e39},
                             "stroke_width": {"size_mode": "InstancedSize",
                                              "size_params": {"values": {"dtype": "Int64",
                                                  "values": [-9223372036854775808, 9223372036854775807, 0]}}}})";
    auto layer = layer_from(params);
    const auto r = layer->pick(0, 0, std::nullopt);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->info.at("index"), "2");
    EXPECT_EQ(r->info.at("x"), "90");
    const auto* points = dynamic_cast<PointLayer*>(layer.get());
    EXPECT_EQ(group_of(points->svg_group()).children.size(), 3u);
}

TEST(PointLayerSvg, MarksSitInTheLayerRectangle) {
    ViewParams view;
    view.width = 200;
    view.height = 100;
    view.margins = MarginParams{10.0f, 30.0f, 5.0f, 15.0f};
    // Data (0.5, 0.25) with Contain on a 160 x 80 layer lands on (80, 20) px.
    auto layer = layer_from(R"({"position_x": {"dtype": "Float32", "values": [0.5]},
                                "position_y": {"dtype": "Float32", "values": [0.25]},
                                "point_radius": {"size_mode": "UniformSize", "size_params": 0.1},
                                "point_radius_unit_mode_x": "Normalized",
                                "point_radius_unit_mode_y": "Normalized"})",
                            view);
    const auto group = dynamic_cast<PointLayer*>(layer.get())->svg_group();
    const auto& g = group_of(group);
    ASSERT_TRUE(g.translate.has_value());
    EXPECT_EQ(*g.translate, (std::pair<double, double>(10.0, 5.0)));
    ASSERT_TRUE(g.clip_rect.has_value());
    EXPECT_EQ(g.clip_rect->width, 160.0);
    EXPECT_EQ(g.clip_rect->height, 80.0);
    ASSERT_EQ(g.children.size(), 1u);
    const auto& c = std::get<two::TwoCircle>(g.children[0].shape);
    EXPECT_EQ(c.cx, 80.0);
    EXPECT_EQ(c.cy, 60.0);
    EXPECT_FLOAT_EQ(static_cast<float>(c.r), 8.0f);  // 0.1 of the layer height
}
