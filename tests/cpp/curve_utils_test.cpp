/*
 * Checks the curve and polygon helpers along the route a drawn path takes: JSON is read into path
 * commands, commands become subpaths of cubic segments, subpaths are flattened to points, and
 * rings of points are triangulated. Later stages are fed partly from the output of earlier ones,
 * so a fault in building subpaths can also show up in the flattening and square-triangulation
 * tests. Ring offsets, margins and signed area are tested on their own with literal input. The
 * tests share no state; the small builders at the top only shorten the literals. Exact comparison
 * is used where a result must be bit-equal, and a tolerance where trigonometry or rounding enters.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "zelto_core/curve_and_polygon_utils.hpp"

using namespace zelto;
using namespace zelto::curve_and_polygon_utils;

namespace {

PathCommand path_move(float x, float y) { return {PathMoveTo{x, y}}; }
PathCommand path_line(float x, float y) { return {PathLineTo{x, y}}; }
PathCommand path_close() { return {PathClose{}}; }
// The rotation is fixed at 0, so the geometry tests built on this helper cover only arcs whose
// ellipse axes lie along x and y.
PathCommand arc(float rx, float ry, bool large, bool sweep, float x, float y) {
    return {PathArcTo{rx, ry, 0.0f, large, sweep, x, y}};
}

// Returns the message of the Error raised while parsing or reading, or a marker text when nothing
// was raised. A case that is wrongly accepted therefore fails as a text mismatch that names its
// JSON.
std::string read_error(const char* text) {
    try {
        json::read<PathCommand>(Json::parse(text));
    } catch (const Error& e) {
        return e.what();
    }
    return "<no error>";
}

// Adds the unsigned area of each index triple. Because of the fabs, triangles of opposite winding
// cannot cancel, so overlaps or cover outside the ring make the sum too large instead of going
// unnoticed.
double triangles_area(const Polyline& ring, const std::vector<std::uint32_t>& idx) {
    double sum = 0.0;
    // Written as t + 2 < size because size - 2 would wrap around for an empty unsigned size.
    for (std::size_t t = 0; t + 2 < idx.size(); t += 3) {
        const auto& a = ring[idx[t]];
        const auto& b = ring[idx[t + 1]];
        const auto& c = ring[idx[t + 2]];
        // Coordinates are widened before the subtraction, so the cross product is not rounded to
        // float first.
        sum += std::fabs((double(b[0]) - a[0]) * (double(c[1]) - a[1]) - (double(b[1]) - a[1]) * (double(c[0]) - a[0])) / 2;
    }
    return sum;
}

}  // namespace

TEST(PathCommandReading, ObjectAndArrayForms) {
    // The tag is not the first key and an unknown key is present; neither may disturb reading.
    const auto cubic = json::read<PathCommand>(Json::parse(R"({"x2": 3, "type": "cubic_to", "x1": 1, "y1": 2, "y2": 4, "x": 5, "y": 6.5, "extra": true})"));
    const auto& c = std::get<PathCubicTo>(cubic.value);
    EXPECT_EQ(c.x1, 1.0f);
    EXPECT_EQ(c.y2, 4.0f);
    EXPECT_EQ(c.y, 6.5f);
    // In the array form the tag comes first and the fields follow by position: radii, rotation,
    // the two flags, then the end point.
    const auto a = json::read<PathCommand>(Json::parse(R"(["arc_to", 1, 2, 30, true, false, 7, 8])"));
    const auto& r = std::get<PathArcTo>(a.value);
    EXPECT_EQ(r.x_axis_rotation, 30.0f);
    EXPECT_TRUE(r.large_arc);
    EXPECT_FALSE(r.sweep);
    EXPECT_EQ(r.y, 8.0f);
    // A close command has no fields, so even an x of the wrong type is ignored.
    EXPECT_TRUE(std::holds_alternative<PathClose>(json::read<PathCommand>(Json::parse(R"({"type": "close", "x": "a"})")).value));
    // 1e300 is beyond the float range and becomes infinity instead of an error, while 0.1 must
    // round to the nearest float.
    const auto big = json::read<PathCommand>(Json::parse(R"({"type": "move_to", "x": 1e300, "y": 0.1})"));
    EXPECT_TRUE(std::isinf(std::get<PathMoveTo>(big.value).x));
    EXPECT_EQ(std::get<PathMoveTo>(big.value).y, 0.1f);
}

TEST(PathCommandReading, Errors) {
    // Messages are compared whole, so wording is part of the contract. Array lengths leave out the
    // tag: ["move_to", 1] is reported as length 1 of 2.
    const struct {
        const char* json;
        const char* message;
    } cases[] = {
        {R"({"x": 1, "y": 2})", "missing field `type`"},
        {R"({"type": "moveto", "x": 1, "y": 2})",
         "unknown variant `moveto`, expected one of `move_to`, `line_to`, `cubic_to`, `quadratic_to`, `arc_to`, `close`"},
        {R"({"type": "line_to", "x": 1})", "missing field `y`"},
        {R"({"type": "line_to", "x": "1", "y": 2})", "invalid type: string \"1\", expected f32"},
        {R"({"type": "arc_to", "rx": 1, "ry": 1, "x_axis_rotation": 0, "large_arc": 1, "sweep": true, "x": 0, "y": 0})",
         "invalid type: integer `1`, expected a boolean"},
        {R"("move_to")", "invalid type: string \"move_to\", expected internally tagged enum PathCommand"},
        {R"(["move_to", 1])", "invalid length 1, expected struct variant PathCommand::MoveTo with 2 elements"},
        {R"(["line_to"])", "invalid length 0, expected struct variant PathCommand::LineTo with 2 elements"},
        {R"(["cubic_to", 1, 2, 3])", "invalid length 3, expected struct variant PathCommand::CubicTo with 6 elements"},
        {R"(["quadratic_to", 1])", "invalid length 1, expected struct variant PathCommand::QuadraticTo with 4 elements"},
        {R"(["arc_to", 1, 2])", "invalid length 2, expected struct variant PathCommand::ArcTo with 7 elements"},
        {R"([])", "missing field `type`"},
        {R"({"type": 3})", "invalid type: integer `3`, expected variant identifier"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_error(c.json), c.message) << c.json;
}

TEST(CommandsToSubpaths, SubpathStructure) {
    // No leading move: the subpath starts at the origin.
    auto s = commands_to_subpaths({path_line(1, 2)});
    // Size checks that guard an index use ASSERT, which ends the test before s[0] could be read
    // out of range.
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0][0].p0, (Point64{0, 0}));
    EXPECT_EQ(s[0][0].p3, (Point64{1, 2}));

    // Consecutive moves make no empty subpath.
    s = commands_to_subpaths({path_move(1, 1), path_move(3, 4), path_line(5, 6)});
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0][0].p0, (Point64{3, 4}));

    // Close adds the line back and continues the same subpath from the start.
    s = commands_to_subpaths({path_move(0, 0), path_line(1, 0), path_line(1, 1), path_close(), path_line(2, 2)});
    ASSERT_EQ(s.size(), 1u);
    // Two drawn lines, the closing line from (1, 1) to (0, 0), and the line to (2, 2) that starts
    // at (0, 0).
    ASSERT_EQ(s[0].size(), 4u);
    EXPECT_EQ(s[0][2].p0, (Point64{1, 1}));
    EXPECT_EQ(s[0][2].p3, (Point64{0, 0}));
    EXPECT_EQ(s[0][3].p0, (Point64{0, 0}));

    // Close at the start point adds nothing.
    s = commands_to_subpaths({path_move(1, 1), path_line(2, 2), path_line(1, 1), path_close()});
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].size(), 2u);

    EXPECT_TRUE(commands_to_subpaths({}).empty());
    EXPECT_TRUE(commands_to_subpaths({path_move(1, 1), path_move(2, 2)}).empty());

    // Two subpaths.
    s = commands_to_subpaths({path_move(0, 0), path_line(1, 0), path_move(5, 5), path_line(6, 6)});
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[1][0].p0, (Point64{5, 5}));

    // A quadratic raised to a cubic.
    s = commands_to_subpaths({path_move(0, 0), {PathQuadraticTo{3, 3, 6, 0}}});
    // The control points lie two thirds of the way from each end to the quadratic's control (3,
    // 3): from (0, 0) that gives (2, 2), from (6, 0) it gives (4, 2).
    EXPECT_EQ(s[0][0].p1, (Point64{2, 2}));
    EXPECT_EQ(s[0][0].p2, (Point64{4, 2}));
}

TEST(CommandsToSubpaths, ArcPieces) {
    const double pi = std::numbers::pi;
    struct Case {
        std::vector<PathCommand> commands;
        std::size_t pieces;
    };
    // The third and the last case both span a half circle but expect 2 and 14 pieces, so the count
    // does not follow from the angle alone.
    const Case cases[] = {
        {{path_move(0, 0), arc(1e-5f, 1, false, true, 5, 5)}, 1},   // too small a radius: straight
        {{path_move(3, 3), arc(1, 1, false, true, 3, 3)}, 1},       // end at the current point: straight
        {{path_move(0, 0), arc(1, 1, false, true, 2, 0)}, 2},       // half circle
        {{path_move(0, 0), arc(10, 10, false, true, 10, 0)}, 1},    // small arc of pi/3
        {{path_move(0, 0), arc(10, 10, true, true, 10, 0)}, 4},     // large arc of 5 pi/3
        {{path_move(0, 0), arc(1e-4f, 1e-4f, false, true, 100, 0)}, 14},  // radii scaled up to 50
    };
    for (const Case& c : cases) {
        const auto s = commands_to_subpaths(c.commands);
        ASSERT_EQ(s.size(), 1u);
        EXPECT_EQ(s[0].size(), c.pieces);
    }

    // The half circle from (0, 0) to (2, 0) about (1, 0) passes through (1, -1).
    auto s = commands_to_subpaths({path_move(0, 0), arc(1, 1, false, true, 2, 0)});
    EXPECT_EQ(s[0][0].p0, (Point64{0, 0}));
    EXPECT_NEAR(s[0][0].p3.x, 1.0, 1e-12);
    EXPECT_NEAR(s[0][0].p3.y, -1.0, 1e-12);
    EXPECT_NEAR(s[0][1].p3.x, 2.0, 1e-12);
    EXPECT_NEAR(s[0][1].p3.y, 0.0, 1e-12);
    // Neighbouring pieces must share the very same point; a rounding difference here would open a
    // gap in the path.
    EXPECT_EQ(s[0][1].p0, s[0][0].p3);
    // The midpoint of the first piece lies on the circle (cubic approximation).
    const Point64 mid = cubic_point(s[0][0], 0.5);
    // A cubic only approximates a circle, hence a much wider tolerance than for the piece ends.
    EXPECT_NEAR(std::hypot(mid.x - 1.0, mid.y), 1.0, 1e-3);

    // Centres (5, 5 sqrt 3) and (5, -5 sqrt 3): every piece end is 10 away.
    for (bool large : {false, true}) {
        s = commands_to_subpaths({path_move(0, 0), arc(10, 10, large, true, 10, 0)});
        // Half the chord is 5 and the radius 10, so the centre is sqrt(100 - 25) = 5 sqrt 3 from
        // the chord. With the same sweep, the large arc takes the centre on the other side.
        const double cy = large ? -5 * std::sqrt(3.0) : 5 * std::sqrt(3.0);
        for (const auto& piece : s[0]) EXPECT_NEAR(std::hypot(piece.p3.x - 5, piece.p3.y - cy), 10.0, 1e-9);
    }
    (void)pi;

    // After an arc the current point is the command's end exactly.
    s = commands_to_subpaths({path_move(0, 0), arc(1, 1, false, true, 2, 0), path_line(3, 3)});
    // Compared exactly, although the arc's last piece is only required to end within 1e-12 of (2,
    // 0). This keeps rounding from building up over a chain of arcs.
    EXPECT_EQ(s[0].back().p0, (Point64{2, 0}));

    // Non-finite input passes through without failing.
    EXPECT_NO_THROW(commands_to_subpaths({path_move(0, 0), arc(std::numeric_limits<float>::quiet_NaN(), 1, false, true, 2, 0)}));
    EXPECT_NO_THROW(commands_to_subpaths({path_move(0, 0), arc(1, 1, false, true, std::numeric_limits<float>::infinity(), 0)}));
}

TEST(FlattenSubpath, SamplesAndDrops) {
    const Subpath straight = commands_to_subpaths({path_move(0, 0), path_line(32, 0)})[0];
    const Polyline p = flatten_subpath(straight, 32);
    // The start point plus 32 samples.
    ASSERT_EQ(p.size(), 33u);
    EXPECT_EQ(p.back(), (PointF32{32, 0}));
    // With no samples per segment only the start point is left.
    EXPECT_EQ(flatten_subpath(straight, 0).size(), 1u);

    const Subpath point = {CubicSegment{{2, 2}, {2, 2}, {2, 2}, {2, 2}}};
    // All 16 samples equal the start point, and repeated points are dropped.
    EXPECT_EQ(flatten_subpath(point, 16), (Polyline{{2, 2}}));
    EXPECT_TRUE(flatten_subpath({}, 4).empty());

    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Subpath with_nan = commands_to_subpaths({path_move(0, 0), path_line(nan, 0)})[0];
    // NaN compares unequal to itself, so NaN samples do not count as repeats: the start and three
    // samples stay.
    EXPECT_EQ(flatten_subpath(with_nan, 3).size(), 4u);
}

TEST(FlattenSubpath, SizeLimit) {
    const auto s = commands_to_subpaths({path_move(0, 0), path_line(1, 0), path_line(2, 0)});
    // Two segments at this count would need over 8 billion points. The limit has to be reported as
    // an Error, both here and through the plural function, before such a buffer is filled.
    EXPECT_THROW(flatten_subpath(s[0], 0xFFFFFFFFu), Error);
    EXPECT_THROW(flatten_subpaths(s, 0xFFFFFFFFu), Error);
    // Two segments of two samples, plus the start.
    EXPECT_EQ(flatten_subpaths(s, 2)[0].size(), 5u);
}

TEST(PolygonRings, FromFlatOffsets) {
    const NumericData coords(std::vector<float>{0, 0, 1, 0, 1, 1, 2, 2, 3, 3, 4, 4});
    // Offsets count points, not floats. Each neighbouring pair bounds one ring: points 0 to 2,
    // none for the pair 3 and 3, then points 3 and 4. The sixth point belongs to no ring.
    auto rings = polygon_rings_from_flat(coords, NumericData(std::vector<std::uint32_t>{0, 3, 3, 5}));
    ASSERT_EQ(rings.size(), 3u);
    EXPECT_EQ(rings[0].size(), 3u);
    EXPECT_EQ(rings[1].size(), 0u);
    EXPECT_EQ(rings[2], (Polyline{{2, 2}, {3, 3}}));
    // A ring needs two offsets, so a single one gives no ring at all.
    EXPECT_TRUE(polygon_rings_from_flat(coords, NumericData(std::vector<std::uint32_t>{5})).empty());
    // Fractional offsets are truncated and negative ones become 0, so these read as 0, 2, 1.
    rings = polygon_rings_from_flat(coords, NumericData(std::vector<double>{-2.5, 2.9, 1}));
    ASSERT_EQ(rings.size(), 2u);
    EXPECT_EQ(rings[0], (Polyline{{0, 0}, {1, 0}}));
    EXPECT_TRUE(rings[1].empty());  // decreasing offsets
    // Offsets past the points are cut to the points there are.
    rings = polygon_rings_from_flat(coords, NumericData(std::vector<std::int64_t>{4, 100}));
    EXPECT_EQ(rings[0], (Polyline{{3, 3}, {4, 4}}));
}

TEST(ResolveMargins, BoundsReplaceTheView) {
    // The order is left, right, top, bottom; four different values make a swapped side visible.
    const MarginParams view{1.0f, 2.0f, 20.0f, 4.0f};
    // Bounds win as a whole: sides they leave out become 0 and do not fall back to the view's
    // values.
    const auto a = resolve_margins(MarginParams{10.0f, std::nullopt, std::nullopt, std::nullopt}, view);
    EXPECT_EQ(a.left, 10.0);
    EXPECT_EQ(a.top, 0.0);
    EXPECT_EQ(a.right, 0.0);
    EXPECT_EQ(a.bottom, 0.0);
    const auto b = resolve_margins(std::nullopt, view);
    EXPECT_EQ(b.left, 1.0);
    EXPECT_EQ(b.right, 2.0);
    EXPECT_EQ(b.top, 20.0);
    EXPECT_EQ(b.bottom, 4.0);
}

TEST(TriangulateRing, CoversTheInterior) {
    // A simple ring gives two triangles fewer than it has real corners. Points on a straight edge
    // and spikes do not count as corners, so six points with a spike can still give one triangle.
    const struct {
        Polyline ring;
        std::size_t triangles;
        double area;
    } cases[] = {
        {{{0, 0}, {1, 0}, {0, 1}}, 1, 0.5},
        {{{0, 0}, {0, 1}, {1, 0}}, 1, 0.5},                                  // clockwise
        {{{0, 0}, {2, 0}, {2, 1}, {1, 1}, {1, 2}, {0, 2}}, 4, 3.0},          // concave L
        {{{0, 0}, {0, 2}, {1, 2}, {1, 1}, {2, 1}, {2, 0}}, 4, 3.0},          // the L clockwise
        {{{0, 0}, {4, 0}, {4, 4}, {2, 1}, {0, 4}}, 3, 10.0},                 // deep notch
        {{{0, 0}, {1, 0}, {2, 0}, {2, 2}, {0, 2}}, 2, 4.0},                  // collinear corner: no corner
        // A spike out of the triangle (0, 0) (6, 0) (0, 6) and back, its tip
        // outside, inside, and along the edge beyond the corner: only the
        // triangle is covered.
        {{{0, 0}, {6, 0}, {6, 6}, {6, 0}, {0, 6}}, 1, 18.0},
        {{{6, 0}, {6, 6}, {6, 0}, {0, 6}, {0, 0}}, 1, 18.0},
        {{{6, 6}, {6, 0}, {0, 6}, {0, 0}, {6, 0}}, 1, 18.0},
        {{{0, 0}, {6, 0}, {2, 2}, {6, 0}, {0, 6}}, 1, 18.0},
        {{{0, 0}, {6, 0}, {9, 0}, {6, 0}, {0, 6}}, 1, 18.0},
        {{{0, 0}, {6, 0}, {6, 6}, {6, 3}, {6, 0}, {0, 6}}, 1, 18.0},        // the spike walked back in two steps
    };
    for (const auto& c : cases) {
        const auto idx = triangulate_ring(c.ring);
        EXPECT_EQ(idx.size(), 3 * c.triangles);
        EXPECT_NEAR(triangles_area(c.ring, idx), c.area, 1e-9);
        // Indices refer to the ring as passed in, even when some of its points were left out of
        // the triangles.
        for (auto i : idx) EXPECT_LT(i, c.ring.size());
    }

    // A star and a comb (concave), and a fine circle: the triangles add up
    // to the ring's area.
    Polyline star, comb, circle;
    for (int i = 0; i < 10; ++i) {
        const double r = i % 2 ? 1.0 : 3.0, t = i * std::numbers::pi / 5;
        star.push_back({float(r * std::cos(t)), float(r * std::sin(t))});
    }
    comb.push_back({0.0f, 0.0f});
    // Eight teeth one unit wide, rising from height 1 to 5 above a solid base: area 16 + 8 * 4 =
    // 48. This ring runs clockwise, the star and the circle anticlockwise.
    for (int i = 0; i < 8; ++i) {
        comb.push_back({float(2 * i), 5.0f});
        comb.push_back({float(2 * i + 1), 5.0f});
        comb.push_back({float(2 * i + 1), 1.0f});
        comb.push_back({float(2 * i + 2), 1.0f});
    }
    comb.push_back({16.0f, 0.0f});
    for (int i = 0; i < 20000; ++i) {
        const double t = i * 2 * std::numbers::pi / 20000;
        circle.push_back({float(std::cos(t)), float(std::sin(t))});
    }
    for (const Polyline* ring : {&star, &comb, &circle}) {
        const auto idx = triangulate_ring(*ring);
        // An upper bound only: on the circle a corner stands out from the line through its
        // neighbours by about 5e-8, close to the float spacing near 1, so rounding can make some
        // corners straight.
        EXPECT_LE(idx.size(), 3 * (ring->size() - 2));
        // The expected area comes from the shoelace sum, where the modulo joins the last point to
        // the first. Its sign depends on winding, hence the fabs below.
        double area = 0;
        for (std::size_t i = 0; i < ring->size(); ++i) {
            const auto& a = (*ring)[i];
            const auto& b = (*ring)[(i + 1) % ring->size()];
            area += (double(a[0]) * b[1] - double(b[0]) * a[1]) / 2;
        }
        EXPECT_NEAR(triangles_area(*ring, idx), std::fabs(area), 1e-6 * std::fabs(area));
    }

    // The unit square sampled 32 times per side: 128 points.
    auto subpaths = commands_to_subpaths({path_move(0, 0), path_line(1, 0), path_line(1, 1), path_line(0, 1), path_close()});
    Polyline square = flatten_subpath(subpaths[0], 32);
    ASSERT_EQ(square.size(), 129u);
    // The closing line ends on the start point. That repeat is removed, because the rings here are
    // closed implicitly.
    square.pop_back();
    const auto idx = triangulate_ring(square);
    EXPECT_NEAR(triangles_area(square, idx), 1.0, 1e-6);
}

TEST(TriangulateRing, DegenerateRings) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Rings without any area, or with a coordinate that is not a number, give no triangles and no
    // error.
    const Polyline cases[] = {
        {},
        {{0, 0}, {1, 1}},
        {{0, 0}, {1, 1}, {2, 2}},
        {{0, 0}, {1, 0}, {0, 0}, {1, 0}},
        {{3, 3}, {3, 3}, {3, 3}},
        {{0, 0}, {1, 0}, {nan, 1}},
    };
    for (const auto& ring : cases) EXPECT_TRUE(triangulate_ring(ring).empty()) << ring.size();
    // A self-intersecting ring ends with some triangles and valid indices.
    const Polyline bowtie = {{0, 0}, {2, 2}, {2, 0}, {0, 2}};
    // The edges cross at (1, 1), which is not a ring point, so no area or triangle count is
    // demanded.
    for (auto i : triangulate_ring(bowtie)) EXPECT_LT(i, 4u);
}

TEST(RingArea, ShoelaceInF32) {
    // Twice the area, so the unit square gives 2; the sign is positive for anticlockwise order
    // with y pointing up, and reversing the order flips it.
    EXPECT_EQ(ring_twice_signed_area({{0, 0}, {1, 0}, {1, 1}, {0, 1}}), 2.0f);
    EXPECT_EQ(ring_twice_signed_area({{0, 0}, {0, 1}, {1, 1}, {1, 0}}), -2.0f);
}
