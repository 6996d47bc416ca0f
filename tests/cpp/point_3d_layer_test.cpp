/*
 * Builds three-dimensional point layers from JSON text and checks them from reading to picking.
 * layer_from() parses and constructs in one step, so a fault in the JSON shape and a mismatch of
 * column lengths both surface as an exception, which failure_of() turns into text to compare.
 * Layers that do get built are examined through params_of() or asked for the point nearest to a
 * data coordinate.
 */
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

#include "zelto_core/layers/point_3d_layer.hpp"
#include "zelto_core/view_params.hpp"

using namespace zelto;
using namespace zelto::layers;

namespace {

LayerBox layer_from(const std::string& json_text) { return make_point_3d_layer(Json::parse(json_text), ViewParams{}); }

// The reference points into the layer, so callers keep the LayerBox in a local for as long as they
// read it. The cast is to a reference: a layer of another type throws std::bad_cast rather than
// giving null.
const Point3dLayerParams& params_of(const LayerBox& layer) {
    return dynamic_cast<const Point3dLayer&>(*layer).params();
}

// Gives a fixed text when construction succeeds; it matches none of the expected messages, so a
// missing error fails the comparison.
std::string failure_of(const std::string& json_text) {
    try {
        layer_from(json_text);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no failure";
}

std::string point_3d_f32s(const std::string& values) { return R"({"dtype": "Float32", "values": [)" + values + "]}"; }

}  // namespace

TEST(Point3dLayerParams, ObjectAndArrayForms) {
    {
        auto layer = layer_from("{}");
        const auto& p = params_of(layer);
        EXPECT_EQ(p.layer_id, "");
        EXPECT_FALSE(p.bounds.has_value());
        EXPECT_EQ(p.point_radius, 1.0f);
        EXPECT_EQ(p.point_shape_mode, PointShapeMode::Circle);
        EXPECT_FALSE(p.fill_color.has_value());
        EXPECT_EQ(p.position_x.len(), 0u);
        EXPECT_EQ(p.position_z.dtype(), Dtype::Float32);
    }
    {
        auto layer = layer_from(R"({"point_shape_mode": "Square", "point_radius": 4, "bounds": null,
                                    "fill_color": null, "unknown": [1, 2]})");
        const auto& p = params_of(layer);
        EXPECT_EQ(p.point_shape_mode, PointShapeMode::Square);
        EXPECT_EQ(p.point_radius, 4.0f);
        EXPECT_FALSE(p.fill_color.has_value());
    }
    {
        // The array form goes by position: id, bounds, radius. Fields past the end of a short
        // array keep their defaults, here the Circle shape.
        auto layer = layer_from(R"(["pts", null, 3])");
        const auto& p = params_of(layer);
        EXPECT_EQ(p.layer_id, "pts");
        EXPECT_FALSE(p.bounds.has_value());
        EXPECT_EQ(p.point_radius, 3.0f);
        EXPECT_EQ(p.point_shape_mode, PointShapeMode::Circle);
    }
}

TEST(Point3dLayerParams, ReadingErrors) {
    // Messages are matched as substrings, so surrounding text may vary. The last case lists eight
    // fields, from the id to position_z, plus one extra, and it is the total of 9 that the error
    // reports.
    const struct {
        const char* json;
        const char* message;
    } cases[] = {
        {"null", "expected struct Point3dLayerParams"},
        {R"("abc")", "expected struct Point3dLayerParams"},
        {R"({"point_radius": null})", "invalid type: null"},
        {R"({"point_shape_mode": "Disc"})", "unknown variant `Disc`"},
        {R"(["", null, 1, "Circle", null, ["Float32", []], ["Float32", []], ["Float32", []], 1])",
         "invalid length 9"},
    };
    for (const auto& c : cases)
        EXPECT_NE(failure_of(c.json).find(c.message), std::string::npos) << c.json << " -> " << failure_of(c.json);
}

TEST(Point3dLayerConstruction, LengthChecksInOrder) {
    const std::string color_short =
        R"("fill_color": {"color_mode": "Quantitative", "color_params": {"values": )" + point_3d_f32s("1") +
        R"(, "colormap": "Viridis"}})";
    // The expected count comes from position_x. In the second case y and z are both too short and
    // y is named, so y is checked before z. In the third, y is short as well, yet the colour error
    // is the one reported.
    const struct {
        std::string json;
        const char* message;
    } cases[] = {
        {R"({"position_x": )" + point_3d_f32s("1, 2") + R"(, "position_y": )" + point_3d_f32s("1, 2") + R"(, "position_z": )" +
             point_3d_f32s("1") + "}",
         "position_z has length 1 but position_x has length 2"},
        {R"({"position_x": )" + point_3d_f32s("1, 2") + R"(, "position_y": )" + point_3d_f32s("1") + R"(, "position_z": )" +
             point_3d_f32s("1") + "}",
         "position_y has length 1 but position_x has length 2"},
        // The colour comes before the positions.
        {R"({"position_x": )" + point_3d_f32s("1, 2") + R"(, "position_y": )" + point_3d_f32s("1") + ", " + color_short + "}",
         "ColorMode values has length 1 but layer has 2 elements"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(failure_of(c.json), c.message) << c.json;
}

TEST(Point3dLayerPick, NearestPointForThreeDimensionalCoordinates) {
    auto layer = layer_from(R"({"layer_id": "p3",
        "position_x": {"dtype": "Float32", "values": [1, -1, 0.25]},
        "position_y": {"dtype": "Int16", "values": [0, 0, -3]},
        "position_z": {"dtype": "Float64", "values": [0, 0, 0.1]}})");
    // Two-dimensional coordinates and no coordinate are never answered.
    EXPECT_FALSE(layer->pick(1, 2, DataCoord(DataCoordTwoD{1, 0})).has_value());
    EXPECT_FALSE(layer->pick(1, 2, std::nullopt).has_value());

    // Squared distances decide. For (0, -2, 5) elements 0 and 1 are both at 1 + 4 + 25 = 30, while
    // element 2 is at 0.0625 + 1 + 24.01 = 25.0725 and wins. At 1e30 the small differences between
    // the points are lost in rounding, so all three tie and the first is kept.
    const struct {
        DataCoordThreeD q;
        const char* index;
    } cases[] = {
        {{0, 0, 0}, "0"},  // a tie keeps the first
        {{-0.9f, 0.1f, 0}, "1"},
        {{0, -2, 5}, "2"},
        {{1e30f, 0, 0}, "0"},  // no distance limit
    };
    for (const auto& c : cases) {
        const auto r = layer->pick(0, 0, DataCoord(c.q));
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->layer_id, "p3");
        EXPECT_EQ(r->info.at("index"), c.index) << c.q.x << "," << c.q.y << "," << c.q.z;
    }
    // Element 2 is nearest. Its values come back in the precision of their own columns: the Int16
    // -3 has no decimals and the Float64 0.1 shows no trace of a narrowing to float. The four
    // entries are the index and the three coordinates.
    const auto r = layer->pick(0, 0, DataCoord(DataCoordThreeD{0.3f, -3, 0}));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->info.size(), 4u);
    EXPECT_EQ(r->info.at("x"), "0.25");
    EXPECT_EQ(r->info.at("y"), "-3");
    EXPECT_EQ(r->info.at("z"), "0.1");
}

TEST(Point3dLayerPick, NonFiniteDistancesAnswerTheFirstElement) {
    // 1e300 is infinite as a float, and its square overflows a double too, so no finite distance
    // exists for either element. A NaN query makes the distances NaN, which compare false with
    // everything. A point must still be answered in both cases.
    auto layer = layer_from(R"({"position_x": {"dtype": "Float64", "values": [1e300, -1e300]},
        "position_y": {"dtype": "Float32", "values": [0, 0]},
        "position_z": {"dtype": "Float32", "values": [0, 0]}})");
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (const DataCoordThreeD q : {DataCoordThreeD{0, 0, 0}, DataCoordThreeD{nan, 0, 0}}) {
        const auto r = layer->pick(0, 0, DataCoord(q));
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->info.at("index"), "0");
        // The text is the stored double written out in full without an exponent: a 1 and 300
        // zeros.
        EXPECT_EQ(r->info.at("x"), "1" + std::string(300, '0'));
    }
    // An empty layer answers nothing.
    EXPECT_FALSE(layer_from("{}")->pick(0, 0, DataCoord(DataCoordThreeD{0, 0, 0})).has_value());
}
