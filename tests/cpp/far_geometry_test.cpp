#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>
#include <vector>

#include "zelto_core/layers/far_geometry.hpp"

using namespace zelto;
using namespace zelto::layers;
namespace far = zelto::layers::far_geometry;

namespace {

// A 100 x 100 view whose data square [0, 1] is the NDC square [-1, 1].
far::NdcPlacement unit_view(const std::optional<Mat4f>& model = std::nullopt) {
    ViewParams v;
    v.width = 100;
    v.height = 100;
    v.margins = MarginParams{0.0f, 0.0f, 0.0f, 0.0f};
    return far::Placement(v, v.margins, UnitsMode::Data, UnitsMode::Data, model).ndc();
}

// Which part of a box axis [p - h, q + h] with stroke bands of 2h at its ends
// the NDC coordinate t falls in: 0 outside, 1 stroke, 2 inside.
int part(double p, double q, double h, double t) {
    if (t < p - h || t > q + h) return 0;
    if (t < p + h || t > q - h) return 1;
    return 2;
}

}  // namespace

TEST(FarGeometry, BoxAxesMovedInKeepEveryPointOfTheMarginInItsPart) {
    std::mt19937_64 rng(7);
    const auto magnitude = [&] {
        const double e = std::uniform_real_distribution<double>(-2.0, 22.0)(rng);
        return std::uniform_real_distribution<double>(-1.0, 1.0)(rng) * std::pow(10.0, e);
    };
    for (int n = 0; n < 20000; ++n) {
        double p = magnitude(), q = magnitude();
        if (p > q) std::swap(p, q);
        const double h = std::fabs(magnitude());
        const double h2 = h > far::kWideReach ? far::kWideReach : h;
        const auto [p2, q2] = far::box_axis(p, q, h, h2);
        ASSERT_LE(p2, q2);
        ASSERT_LE(std::fabs(p2), 3.0 * far::kWideReach);
        ASSERT_LE(std::fabs(q2), 3.0 * far::kWideReach);
        for (double t = -far::kDrawReach; t <= far::kDrawReach; t += 0.37)
            ASSERT_EQ(part(p, q, h, t), part(p2, q2, h2, t)) << p << " " << q << " " << h << " at " << t;
    }
}

TEST(FarGeometry, PolygonsAreClippedAlongTheirOwnEdges) {
    const far::NdcPlacement place = unit_view();
    // A triangle with one corner far out to the right: its part in the square
    // of 64 (data x up to 32.5) keeps the near corners exactly and has its
    // far edges crossing x = 32.5 on the lines they ran along.
    const std::vector<far::Point2> tri{{0.2, 0.2}, {1e20, 0.5}, {0.2, 0.8}};
    const auto part = far::clip_polygon(place, tri, far::kDrawReach);
    ASSERT_EQ(part.size(), 4u);
    EXPECT_EQ(part[0], (far::Point2{0.2, 0.2}));
    EXPECT_DOUBLE_EQ(part[1][0], 32.5);
    EXPECT_NEAR(part[1][1], 0.2 + 0.3 * (32.5 - 0.2) / 1e20, 1e-12);
    EXPECT_DOUBLE_EQ(part[2][0], 32.5);
    EXPECT_NEAR(part[2][1], 0.8 - 0.3 * (32.5 - 0.2) / 1e20, 1e-12);
    EXPECT_EQ(part[3], (far::Point2{0.2, 0.8}));
    // Nothing of it in the square: nothing left.
    EXPECT_TRUE(far::clip_polygon(place, {{100, 100}, {200, 100}, {150, 200}}, far::kDrawReach).empty());
    // Enclosing the square: the square itself.
    EXPECT_EQ(far::clip_polygon(place, {{-1e30, -1e30}, {1e30, -1e30}, {0, 1e30}}, far::kDrawReach).size(), 4u);
}

TEST(FarGeometry, PolylinesAreSplitWhereTheyLeaveTheSquare) {
    const far::NdcPlacement place = unit_view();
    using P = std::array<float, 2>;
    // In, far out, back in, and out again: two pieces, each starting or
    // ending at a cut on the square's edge, the points given kept exactly.
    const std::vector<P> line{{0.5f, 0.5f}, {1e20f, 0.5f}, {0.5f, 0.7f}, {0.6f, 0.7f}, {-1e20f, 0.7f}};
    const auto pieces = far::cut_polyline(place, line, far::kDrawReach);
    ASSERT_TRUE(pieces);
    ASSERT_EQ(pieces->size(), 2u);
    EXPECT_EQ((*pieces)[0], (std::vector<P>{{0.5f, 0.5f}, {32.5f, 0.5f}}));
    ASSERT_EQ((*pieces)[1].size(), 4u);
    EXPECT_EQ((*pieces)[1][0][0], 32.5f);
    EXPECT_EQ((*pieces)[1][1], (P{0.5f, 0.7f}));
    EXPECT_EQ((*pieces)[1][2], (P{0.6f, 0.7f}));
    EXPECT_EQ((*pieces)[1][3], (P{-31.5f, 0.7f}));
    // Every point near the view: drawn as given.
    EXPECT_FALSE(far::cut_polyline(place, std::vector<P>{{0.5f, 0.5f}, {20.0f, 0.5f}}, far::kDrawReach));
    // A point that is not finite ends a piece, and its segments are left out;
    // the rest is still cut.
    const float nan = std::nanf("");
    const auto broken = far::cut_polyline(
        place, std::vector<P>{{0.2f, 0.2f}, {0.3f, 0.2f}, {nan, 0.5f}, {0.4f, 0.4f}, {1e20f, 0.4f}}, far::kDrawReach);
    ASSERT_TRUE(broken);
    ASSERT_EQ(broken->size(), 2u);
    EXPECT_EQ((*broken)[0], (std::vector<P>{{0.2f, 0.2f}, {0.3f, 0.2f}}));
    EXPECT_EQ((*broken)[1], (std::vector<P>{{0.4f, 0.4f}, {32.5f, 0.4f}}));
    EXPECT_TRUE(far::cut_polyline(place, std::vector<P>{{0.2f, 0.2f}, {0.3f, -INFINITY}}, far::kDrawReach)->empty());
}

TEST(FarGeometry, ThePlacementInvertsAndNarrowsWidths) {
    // A model matrix that stretches x by 1e8 and moves it: the inverse finds
    // the layer point of an NDC point in f64.
    const far::NdcPlacement place = unit_view(Mat4f{1e8f, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, -5e7f, 0, 0, 1});
    const auto at = place.inverse({64.0, 0.0});
    ASSERT_TRUE(at);
    const far::Point2 back = place((*at)[0], (*at)[1]);
    EXPECT_NEAR(back[0], 64.0, 1e-6);
    EXPECT_NEAR(back[1], 0.0, 1e-12);
    // A 1e20-pixel stroke spreads 5e19 pixels, 1e18 NDC: narrowed to the
    // wide reach.
    const far::Point2 h = place.stroke_reach(1e20, UnitsMode::Pixels);
    EXPECT_DOUBLE_EQ(h[0], 1e18);
    EXPECT_DOUBLE_EQ(far::wide_factor(h) * h[0], far::kWideReach);
    EXPECT_EQ(far::wide_factor(place.stroke_reach(3.0, UnitsMode::Pixels)), 1.0);
}

// Every road of a layer measures positions from the one origin its placement
// decided: the raster's columns, the cut's map and the SVG's pixels of the
// points less that origin place them where the map of the points as given
// does, whether the view needs the relative placement or not.
TEST(FarGeometry, EveryRoadOfAPlacementMeasuresFromItsOneOrigin) {
    struct Case {
        const char* name;
        double x0, w;  // the view's data centre and width
        bool relative;
    };
    for (const Case& c : {Case{"plain", 0.5, 1.0, false}, Case{"narrow and far", 1e6, 0x1p-40, true},
                          Case{"narrow", 3.0, 0x1p-20, true}}) {
        ViewParams v;
        v.width = 120;
        v.height = 80;
        v.margins = MarginParams{4.0f, 6.0f, 3.0f, 5.0f};
        v.aspect_ratio_mode = AspectRatioMode::Ignore;
        const double s = 1.0 / c.w;
        const double t = (1.0 - 2.0 * c.x0) * s - 1.0;
        v.camera_view = Mat4f{static_cast<float>(s), 0, 0, 0, 0, static_cast<float>(s), 0, 0, 0, 0, 1, 0,
                              static_cast<float>(t), static_cast<float>(t), 0, 1};
        const MarginParams bounds{10.0f, 20.0f, 5.0f, 15.0f};
        const far::Placement placement(v, bounds, UnitsMode::Data, UnitsMode::Data, std::nullopt);
        SCOPED_TRACE(c.name);
        ASSERT_EQ(placement.relative(), c.relative);
        EXPECT_EQ(placement.gpu().origin.has_value(), c.relative);
        const far::Point2 o = placement.origin();
        if (c.relative) {
            EXPECT_EQ((*placement.gpu().origin)[0], o[0]);
            EXPECT_EQ((*placement.gpu().origin)[1], o[1]);
        } else {
            EXPECT_EQ(o[0], 0.0);
            EXPECT_EQ(o[1], 0.0);
        }
        EXPECT_EQ(placement.area().width, 120.0f - 30.0f);
        EXPECT_EQ(placement.pixels().rect.height, placement.area().height);
        std::vector<double> xs, ys;
        for (double f : {-0.4, -0.1, 0.0, 0.2, 0.45}) {
            xs.push_back(c.x0 + f * c.w);
            ys.push_back(c.x0 - 0.7 * f * c.w);
        }
        std::optional<NumericData> moved_x, moved_y;
        const NumericData given_x(xs), given_y(ys);
        const NumericData& column_x = placement.gpu().column(given_x, 0, moved_x);
        const NumericData& column_y = placement.gpu().column(given_y, 1, moved_y);
        for (std::size_t i = 0; i < xs.size(); ++i) {
            const far::Point2 p{static_cast<double>(static_cast<float>(xs[i])),
                                static_cast<double>(static_cast<float>(ys[i]))};
            const far::Point2 ndc = placement.ndc()(p[0], p[1]);
            const far::Point2 staged = placement.staged()(p[0] - o[0], p[1] - o[1]);
            EXPECT_EQ(staged[0], ndc[0]);
            EXPECT_EQ(staged[1], ndc[1]);
            EXPECT_EQ(placement.staged_pixels().position(p[0] - o[0], p[1] - o[1]),
                      placement.pixels().position(p[0], p[1]));
            // The SVG's pixels are the map's NDC in the area.
            const auto [px, py] = placement.pixels().position(p[0], p[1]);
            EXPECT_NEAR(px, (ndc[0] + 1.0) * 0.5 * placement.area().width, 1e-3);
            EXPECT_NEAR(py, (ndc[1] + 1.0) * 0.5 * placement.area().height, 1e-3);
            // The raster's columns hold the points less the same origin, as
            // the vertex stage reads them (f32).
            EXPECT_EQ(static_cast<float>(column_x.get_f64(i)), static_cast<float>(p[0] - o[0]));
            EXPECT_EQ(static_cast<float>(column_y.get_f64(i)), static_cast<float>(p[1] - o[1]));
        }
    }
}
