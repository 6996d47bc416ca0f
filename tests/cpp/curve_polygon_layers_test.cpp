/*
 * Tests the polygon and curve layers from their input geometry to drawn pixels. A test fills a
 * parameter struct, builds a layer from it and a view, then reads back one product of that layer:
 * edges and triangles, uniform bytes, WGSL text, an SVG group or a rendered image. Products are
 * compared with values worked out by hand, except in the far-fill test, which checks triangles
 * against its own even-odd reference in double precision. The tests share no state beyond the
 * small builders in the anonymous namespaces. The GPU test needs a working device; its image comes
 * from a coroutine that draws fills before strokes, so a stroke lies over a fill it crosses.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <random>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "wgsl_layout.hpp"
#include "zelto_core/async.hpp"
#include "zelto_core/cache_gpu.hpp"
#include "zelto_core/color_mode.hpp"
#include "zelto_core/emphasis_mode.hpp"
#include "zelto_core/layers/far_geometry.hpp"
#include "zelto_core/layers/shape_layers.hpp"
#include "zelto_core/layers/triangulated_layer.hpp"
#include "zelto_core/raster_output.hpp"
#include "zelto_core/scalar_mode.hpp"
#include "zelto_core/two/svg.hpp"

using namespace zelto;
using namespace zelto::layers;
using zelto::wgsl_test::f32_member;
using zelto::wgsl_test::padding_is_zero;
using zelto::wgsl_test::u32_member;

namespace {

// Zero margins make the layer rectangle the whole w by h view, so expected coordinates can be
// worked out from the view size alone. Tests that need margins set them afterwards.
ViewParams curve_view(std::uint32_t w, std::uint32_t h) {
    ViewParams v;
    v.width = w;
    v.height = h;
    v.margins = MarginParams{0.0f, 0.0f, 0.0f, 0.0f};
    return v;
}

// The variant alternative is chosen by position: index 0 holds a single colour for the whole
// layer.
ColorMode uniform_rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return ColorMode{ColorMode::Value(std::in_place_index<0>, Rgb{r, g, b})};
}

// Element i passes when codes[i] is in the included list: codes {1, 1, 0} with {1} keep elements 0
// and 1 and reject element 2. There is one code per element, and a curve layer counts as a single
// element.
EmphasisCriteria curve_categorical(std::vector<std::uint32_t> codes, std::vector<std::int64_t> included) {
    return EmphasisCriteria{EmphasisCriteria::Value(
        std::in_place_index<0>, CategoricalCriteriaParams{NumericData(std::move(codes)), std::move(included)})};
}

// Throws std::bad_variant_access when the element is not a group, which fails the test. The
// reference points into e, so a temporary element may be used only within the same full
// expression.
const two::TwoGroup& group_of(const two::TwoElement& e) { return std::get<two::TwoGroup>(e.shape); }
// A missing child throws through at(), so check the number of children first to get a readable
// failure.
const two::TwoPath& path_at(const two::TwoElement& e, std::size_t i) {
    return std::get<two::TwoPath>(group_of(e).children.at(i).shape);
}

// Writes just the first child that update_svg put in the context's group, so the text compared by
// a test is the layer's own <g>, without the enclosing svg element.
std::string written(const two::TwoElement& e) {
    two::svg::SvgContext ctx(two::svg::Node::element("svg"), two::svg::Node::element("g"));
    two::svg::update_svg(ctx, {e});
    return two::svg::write(ctx.group.children.at(0));
}

// The list is held as shared const data, so copies of a parameter struct can point at one list and
// none can alter it.
PathCommands commands(std::vector<PathCommand> c) {
    return std::make_shared<const std::vector<PathCommand>>(std::move(c));
}

// This name also exists in namespace std; the file writes std::move in full wherever it means the
// standard one.
PathCommand move(float x, float y) { return {PathMoveTo{x, y}}; }
PathCommand line(float x, float y) { return {PathLineTo{x, y}}; }
PathCommand close() { return {PathClose{}}; }

}  // namespace

// ---- construction ----------------------------------------------------------------

TEST(PolygonLayerGeometry, EdgesAndTriangles) {
    // Rings of 3, 1 and 4 points, then a decreasing pair.
    const NumericData points(std::vector<float>{0, 0, 1, 0, 0, 1, 5, 5, 0, 0, 2, 0, 2, 1, 0, 1});
    // Ring i runs from offsets[i] up to, but not including, offsets[i + 1], so five offsets
    // describe four rings. The last pair, 8 to 2, runs backwards and must count as empty instead
    // of wrapping round to a huge size.
    const NumericData offsets(std::vector<std::uint32_t>{0, 3, 4, 8, 2});
    const auto segments = StrokedPolygonLayer::build_segments(points, offsets);
    // Three edges from the first ring and four from the third: a closed ring has as many edges as
    // points, while the single point and the decreasing pair give none.
    ASSERT_EQ(segments.size(), 7u);
    // An entry holds the first and last point of the ring, both inclusive, then the edge's number
    // within the ring and the polygon's index. Edge 2 of ring 0 is the closing one, from point 2
    // back to point 0.
    EXPECT_EQ(segments[0], (PolygonSegmentEntry{0, 2, 0, 0}));
    EXPECT_EQ(segments[2], (PolygonSegmentEntry{0, 2, 2, 0}));
    // The polygon index is 2, not 1: the single-point ring draws nothing but keeps its number, so
    // per-polygon values still match their polygons.
    EXPECT_EQ(segments[3], (PolygonSegmentEntry{4, 7, 0, 2}));
    EXPECT_EQ(segments[6], (PolygonSegmentEntry{4, 7, 3, 2}));
    // A ring of two points is a doubled segment.
    EXPECT_EQ(StrokedPolygonLayer::build_segments(points, NumericData(std::vector<std::uint32_t>{0, 2})).size(), 2u);

    FilledPolygonLayerParams fp;
    fp.points = points;
    fp.polygon_offsets = offsets;
    const FilledPolygonLayer filled(curve_view(10, 10), fp);
    // Two floats a vertex, three vertices a triangle, three triangles: 18 floats.
    ASSERT_EQ(filled.vertices().len(), 2u * 3 * 3);  // one triangle, then a square of two
    // One owner for each vertex, naming the polygon whose colour it takes. The owners jump from 0
    // to 2 because polygon 1 has no triangle.
    const auto owners = filled.vertex_color_index().values_if<std::uint32_t>();
    ASSERT_TRUE(owners.has_value());
    EXPECT_EQ(std::vector<std::uint32_t>(owners->begin(), owners->end()),
              (std::vector<std::uint32_t>{0, 0, 0, 2, 2, 2, 2, 2, 2}));
}

TEST(PolygonLayerGeometry, ValuesThatLeaveAnElementOutLeaveOutItsEdgesAndTriangles) {
    // Three triangles; the middle one's stroke width or fill opacity leaves
    // it out, whatever the others take.
    const NumericData points(std::vector<float>{0, 0, 1, 0, 0, 1, 2, 0, 3, 0, 2, 1, 4, 0, 5, 0, 4, 1});
    const NumericData offsets(std::vector<std::uint32_t>{0, 3, 6, 9});
    // Only the middle value varies, so a failure points at the handling of that one polygon and
    // not of the whole array.
    const auto per_polygon = [](float middle) { return NumericData(std::vector<float>{1, middle, 1}); };
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    // For a stroke width both infinities leave the polygon out as NaN does, unlike the opacity
    // further down, where an infinity is clamped.
    for (const float width : {nan, inf, -inf}) {
        StrokedPolygonLayerParams sp;
        sp.points = points;
        sp.polygon_offsets = offsets;
        sp.stroke_width = SizeMode{SizeMode::Value(std::in_place_index<1>, InstancedSizeParams{per_polygon(width)})};
        const StrokedPolygonLayer stroked(curve_view(10, 10), sp);
        // Two remaining triangles of three edges each. Checking the count together with the
        // absence of index 1 shows that the neighbours kept all their edges.
        ASSERT_EQ(stroked.segments().size(), 6u);
        EXPECT_TRUE(std::none_of(stroked.segments().begin(), stroked.segments().end(),
                                 [](const PolygonSegmentEntry& e) { return e.poly_index == 1; }));
        // The ring set must agree with the segment list about what is left out, since both
        // describe the same outline.
        EXPECT_FALSE(stroked.rings().drawn(1));
    }
    FilledPolygonLayerParams fp;
    fp.points = points;
    fp.polygon_offsets = offsets;
    fp.fill_opacity = OpacityMode{OpacityMode::Value(std::in_place_index<1>, InstancedOpacityParams{per_polygon(nan)})};
    const FilledPolygonLayer filled(curve_view(10, 10), fp);
    const auto owners = filled.vertex_color_index().values_if<std::uint32_t>();
    ASSERT_TRUE(owners.has_value());
    EXPECT_EQ(std::vector<std::uint32_t>(owners->begin(), owners->end()),
              (std::vector<std::uint32_t>{0, 0, 0, 2, 2, 2}));
    // An infinite opacity is clamped: the polygon is drawn.
    fp.fill_opacity = OpacityMode{OpacityMode::Value(std::in_place_index<1>, InstancedOpacityParams{per_polygon(-inf)})};
    // Three triangles of three vertices, so nine owners: the middle polygon is back although its
    // opacity was negative infinity.
    EXPECT_EQ(FilledPolygonLayer(curve_view(10, 10), fp).vertex_color_index().len(), 9u);
}

TEST(CurveLayerGeometry, FillTrianglesAndStrokeBuffers) {
    // The unit square at 32 subdivisions: a ring of 128 points, of which the
    // four corners enclose anything (the others lie on straight runs): two
    // triangles.
    FilledCurveLayerParams fp;
    fp.commands = commands({move(0, 0), line(1, 0), line(1, 1), line(0, 1), close()});
    fp.subdivisions = 32;
    const FilledCurveLayer square(curve_view(10, 10), fp);
    // Two triangles of three vertices with two floats each, 12 in all; the colour index below has
    // one entry per vertex, hence 6. Were the points on the straight runs kept, there would be far
    // more triangles.
    EXPECT_EQ(square.vertices().len(), 2u * 3 * 2);
    EXPECT_EQ(square.vertex_color_index().len(), 3u * 2);

    // A triangle at one subdivision: one triangle.  Degenerate subpaths: none.
    fp.commands = commands({move(0, 0), line(1, 0), line(0, 1), close(), move(5, 5), line(6, 6), line(7, 7), close(),
                            move(9, 9), line(9, 9)});
    // Zero is accepted and acts as one: each line still contributes its end point, so the first
    // subpath keeps its three corners.
    fp.subdivisions = 0;
    const FilledCurveLayer mixed(curve_view(10, 10), fp);
    EXPECT_EQ(mixed.vertices().len(), 6u);
    // The collinear and the zero-length subpaths fill nothing but stay in the list, so its size is
    // not a count of what is drawn.
    EXPECT_EQ(mixed.subpaths().size(), 3u);

    // Polylines of 3 and 2 points; one of a single point is left out.
    const std::vector<Polyline> lines = {{{0, 0}, {1, 0}, {1, 1}}, {{7, 7}}, {{2, 2}, {3, 3}}};
    // Points of all kept lines go into one flat array and segments refer to it by index. Dropping
    // the single point must therefore shift what follows: the last line starts at point 3, not 4.
    const auto g = StrokedCurveLayer::gpu_geometry(lines);
    EXPECT_EQ(g.points, (std::vector<float>{0, 0, 1, 0, 1, 1, 2, 2, 3, 3}));
    ASSERT_EQ(g.segments.size(), 3u);
    // First and last point of the line, both inclusive, then the segment's number within that
    // line. An open line of n points has n - 1 segments, with no closing one.
    EXPECT_EQ(g.segments[0], (CurveSegmentEntry{0, 2, 0}));
    EXPECT_EQ(g.segments[1], (CurveSegmentEntry{0, 2, 1}));
    EXPECT_EQ(g.segments[2], (CurveSegmentEntry{3, 4, 0}));
}

TEST(ShapeGeometry, FillsAndOutlinesAlikeAtAnyScale) {
    // A square curve ring, a thin triangle and a collinear ring, at data
    // scales from 1e-9 to 1e9 and far from the origin: the curve fills the
    // square (closed at its start) and the triangle, never the collinear
    // ring; an arc keeps its samples.  Before, absolute epsilons in data
    // units dropped the small ones.  Far from the origin, scale and offset
    // are powers of two, so that the corners are exact in f32.
    const std::pair<double, double> views[] = {{1e-9, 0.0},         {1.0, 0.0},         {1e9, 0.0},
                                               {0x1p-30, 0x1p-10}, {1.0, 0x1p20}, {0x1p30, 0x1p50}};
    for (const auto& [scale, offset] : views) {
        {
            // Computed in double and rounded once at the end, so the corner carries a single f32
            // rounding even where offset is much larger than scale.
            const auto at = [&](double u) { return static_cast<float>(offset + scale * u); };
            ViewParams view = curve_view(10, 10);  // shows [offset, offset + scale] on both axes
            // Without a camera, data x lands at 2x - 1. Multiplying by s = 1 / scale and adding t
            // gives 2(x - offset) / scale - 1, so x = offset goes to -1 and x = offset + scale to
            // 1. With scale 1e9 and offset 0, x = 1e9 gives (2e9 - 1) * 1e-9 + 1e-9 - 1 = 1.
            const auto s = static_cast<float>(1.0 / scale), t = static_cast<float>((1.0 - 2.0 * offset) / scale - 1.0);
            // The translation sits in the last four values because the matrix is stored column by
            // column.
            view.camera_view = Mat4f{s, 0, 0, 0, 0, s, 0, 0, 0, 0, 1, 0, t, t, 0, 1};
            FilledCurveLayerParams fp;
            fp.commands = commands({move(at(0), at(0)), line(at(1), at(0)), line(at(1), at(1)), line(at(0), at(1)),
                                    close(), move(at(0), at(0)), line(at(1), at(0.125)), line(at(0), at(0.25)),
                                    close(), move(at(0), at(0)), line(at(0.5), at(0.5)), line(at(1), at(1)), close()});
            fp.subdivisions = 1;  // the corners only
            const FilledCurveLayer layer(view, fp);
            // Two triangles for the square and one for the thin triangle, three vertices each; the
            // collinear ring adds none.
            EXPECT_EQ(layer.vertex_color_index().len(), 3u * 3) << scale << " " << offset;
            fp.subdivisions = 8;
            // The chord from (0, 0) to (1, 1) is the square root of 2 times the radius, which
            // spans a quarter circle; the false flag picks that short arc over the three-quarter
            // one.
            fp.commands = commands({move(at(0), at(0)), {PathArcTo{static_cast<float>(scale), static_cast<float>(scale),
                                                                  0.0f, false, true, at(1), at(1)}}});
            // The nine points are the start of the arc and the ends of its eight pieces.
            EXPECT_EQ(FilledCurveLayer(view, fp).rings().rings().at(0).size(), 9u) << scale;  // one quarter turn, 8 samples
            // Radii far too small to reach the end: a half circle, cut into
            // as many pieces at every scale (near the origin: far from it,
            // f32 points an eighth of the view apart merge its samples).
            const auto tiny = static_cast<float>(1e-7 * scale);
            // A single subdivision still gives 21 points here, so the number of pieces does not
            // follow from subdivisions alone. What matters is that the count is the same at each
            // scale.
            fp.commands = commands({move(at(0), at(0)), {PathArcTo{tiny, tiny, 0.0f, false, true, at(1), at(0)}}});
            fp.subdivisions = 1;
            if (offset == 0.0) {
                EXPECT_EQ(FilledCurveLayer(view, fp).rings().rings().at(0).size(), 21u) << scale;
            }
            fp.subdivisions = 8;
        }
    }
}

TEST(ShapeGeometry, OutlinesLeaveOutRepeatedVertices) {
    // The triangle, its first vertex repeated at the end, every vertex
    // doubled: the same outline ring, so the same edges and points; two
    // distinct vertices: the segment there and back; one: nothing.
    const std::vector<float> plain{0, 0, 4, 0, 0, 3};
    // Returns both the cleaned outline ring and the segments, so one comparison covers the points
    // and the indices that refer to them.
    const auto outline = [](std::vector<float> xy) {
        StrokedPolygonLayerParams sp;
        // The size has to be read before the next line moves xy away; in the other order the end
        // offset would come from a moved-from vector.
        sp.polygon_offsets = NumericData(std::vector<std::uint32_t>{0, static_cast<std::uint32_t>(xy.size() / 2)});
        sp.points = NumericData(std::move(xy));
        const StrokedPolygonLayer layer(curve_view(10, 10), sp);
        return std::pair{layer.rings().outlines().at(0), layer.segments()};
    };
    const auto expected = outline(plain);
    EXPECT_EQ(expected.second.size(), 3u);
    // The repeated first vertex would otherwise add a closing edge of zero length, which has no
    // direction to offset a stroke along.
    EXPECT_EQ(outline({0, 0, 4, 0, 0, 3, 0, 0}), expected);
    EXPECT_EQ(outline({0, 0, 0, 0, 4, 0, 4, 0, 0, 3, 0, 3}), expected);
    // Covers a repeat in the middle and two extra copies of the first vertex at the end, so one
    // pass over adjacent pairs that ignores the wrap-around would not be enough.
    EXPECT_EQ(outline({0, 0, 4, 0, 4, 0, 0, 3, 0, 0, 0, 0}), expected);
    // Four points reduce to two: the inner pair merges, and the last point equals the first. The
    // two segments checked next are the way there and the way back.
    EXPECT_EQ(outline({1, 1, 2, 2, 2, 2, 1, 1}).first, (Polyline{{1, 1}, {2, 2}}));
    EXPECT_EQ(outline({1, 1, 2, 2, 2, 2, 1, 1}).second.size(), 2u);
    // The helper reads outlines().at(0) before this check, so a ring that collapses to one point
    // must still have an entry there, or the call would throw.
    EXPECT_TRUE(outline({1, 1, 1, 1, 1, 1}).second.empty());
}

// ---- uniform blocks ----------------------------------------------------------------

TEST(CurveLayerUniforms, TriangulatedBlock) {
    ViewParams v = curve_view(200, 100);
    // The first two margins are horizontal and the last two vertical: the layer is 200 - 10 - 30 =
    // 160 wide and 100 - 5 - 15 = 80 high, as layer_size is checked below. Four different values
    // catch a swapped pair.
    v.margins = MarginParams{10.0f, 30.0f, 5.0f, 15.0f};
    v.aspect_ratio_mode = AspectRatioMode::Cover;
    v.aspect_ratio_alignment_mode = AspectRatioAlignmentMode::End;
    TriangulatedLayerParams p;
    p.data_unit_mode_x = UnitsMode::Pixels;
    p.data_unit_mode_y = UnitsMode::Normalized;
    p.enable_background_fill_opacity = true;  // without a value: off
    // The placement is computed from the same view and parameters as the layer; a different pair
    // would put one geometry into the block and another into the layer.
    const TriangulatedLayer layer(v, p, curve_placement(v, p));
    TriangulatedLayer::ModuleUniforms m;
    m.fill_color_mode = 3;
    m.fill_color_domain = {2.0f, 4.0f};
    m.fill_opacity = 0.5f;
    // The block combines what the layer knows (size, units, camera, background) with the values in
    // m, which depend on the colour and opacity modules.
    const auto b = layer.uniform_bytes(m);
    EXPECT_EQ(f32_member(b, kTriangulatedUniforms, "layer_size"), 160.0f);
    EXPECT_EQ(f32_member(b, kTriangulatedUniforms, "layer_size", 1), 80.0f);
    EXPECT_EQ(f32_member(b, kTriangulatedUniforms, "camera_view"), 1.0f);  // identity camera
    // The numbers checked here are what the shader compares with, so reordering an enum breaks
    // drawing without a compile error: Pixels is 0, Normalized 2, Cover 2 and End 2.
    EXPECT_EQ(u32_member(b, kTriangulatedUniforms, "data_unit_mode_x"), 0u);
    EXPECT_EQ(u32_member(b, kTriangulatedUniforms, "data_unit_mode_y"), 2u);
    EXPECT_EQ(u32_member(b, kTriangulatedUniforms, "aspect_ratio_mode"), 2u);
    EXPECT_EQ(u32_member(b, kTriangulatedUniforms, "aspect_ratio_alignment_mode"), 2u);
    EXPECT_EQ(f32_member(b, kTriangulatedUniforms, "model_matrix"), 1.0f);
    EXPECT_EQ(u32_member(b, kTriangulatedUniforms, "fill_color_mode"), 3u);
    // Component 3 is alpha; m never sets the colour, so this is its default of fully opaque.
    EXPECT_EQ(f32_member(b, kTriangulatedUniforms, "fill_color", 3), 1.0f);
    EXPECT_EQ(f32_member(b, kTriangulatedUniforms, "fill_color_domain", 1), 4.0f);
    EXPECT_EQ(f32_member(b, kTriangulatedUniforms, "fill_opacity"), 0.5f);
    // The background colour was not set either: its default is grey level 200, stored as a
    // fraction of 255, and it is enabled by default.
    EXPECT_EQ(f32_member(b, kTriangulatedUniforms, "background_fill_color"), 200.0f / 255.0f);
    EXPECT_EQ(f32_member(b, kTriangulatedUniforms, "background_fill_color", 3), 1.0f);
    EXPECT_EQ(u32_member(b, kTriangulatedUniforms, "enable_background_fill_color"), 1u);
    EXPECT_EQ(u32_member(b, kTriangulatedUniforms, "enable_background_fill_opacity"), 0u);
}

// Both layers get the same settings, so their blocks must match byte for byte. A setting changed
// for one has to be changed for the other, or the comparison fails for a reason unrelated to
// layout.
TEST(CurveLayerUniforms, StrokedBlocksShareTheLayout) {
    StrokedPolygonLayerParams sp;
    sp.stroke_width_unit_mode = UnitsMode::Normalized;
    sp.background_stroke_width = 3.0f;
    sp.enable_background_stroke_width = true;
    sp.background_stroke_color = Rgb8{255, 0, 0};
    const StrokedPolygonLayer polygon(curve_view(50, 40), sp);
    StrokedCurveLayerParams sc;
    sc.stroke_width_unit_mode = UnitsMode::Normalized;
    sc.background_stroke_width = 3.0f;
    sc.enable_background_stroke_width = true;
    sc.background_stroke_color = Rgb8{255, 0, 0};
    const StrokedCurveLayer curve(curve_view(50, 40), sc);
    StrokedPolygonLayer::ModuleUniforms pm;
    pm.stroke_width = 2.5f;
    pm.stroke_opacity = 0.25f;
    StrokedCurveLayer::ModuleUniforms cm;
    cm.stroke_width = 2.5f;
    cm.stroke_opacity = 0.25f;
    const auto a = polygon.uniform_bytes(pm);
    const auto b = curve.uniform_bytes(cm);
    // Once the bytes are equal, reading the members of one block is enough to check both.
    EXPECT_EQ(a, b);
    EXPECT_EQ(f32_member(a, kStrokedLayerUniforms, "layer_size"), 50.0f);
    EXPECT_EQ(f32_member(a, kStrokedLayerUniforms, "stroke_width"), 2.5f);
    EXPECT_EQ(u32_member(a, kStrokedLayerUniforms, "stroke_width_unit_mode"), 2u);
    EXPECT_EQ(u32_member(a, kStrokedLayerUniforms, "aspect_ratio_mode"), 1u);  // Contain
    EXPECT_EQ(f32_member(a, kStrokedLayerUniforms, "stroke_opacity"), 0.25f);
    EXPECT_EQ(f32_member(a, kStrokedLayerUniforms, "background_stroke_color"), 1.0f);
    EXPECT_EQ(f32_member(a, kStrokedLayerUniforms, "background_stroke_color", 1), 0.0f);
    EXPECT_EQ(f32_member(a, kStrokedLayerUniforms, "background_stroke_width"), 3.0f);
    // Nothing above turns the background colour on, so it is enabled by default, while the
    // background opacity is off and the width is on because it was requested.
    EXPECT_EQ(u32_member(a, kStrokedLayerUniforms, "enable_background_stroke_color"), 1u);
    EXPECT_EQ(u32_member(a, kStrokedLayerUniforms, "enable_background_stroke_opacity"), 0u);
    EXPECT_EQ(u32_member(a, kStrokedLayerUniforms, "enable_background_stroke_width"), 1u);
}

// ---- shaders ------------------------------------------------------------------------

TEST(CurveLayerShaders, TemplatesAreComplete) {
    // Planned with a null pointer, so the modules cover the case where no per-element colour data
    // is bound.
    const auto fill = color_mode::plan_color_module(nullptr, 3, color_mode::Attribute::Fill);
    const auto stroke = color_mode::plan_color_module(nullptr, 3, color_mode::Attribute::Stroke);
    const auto none_f = emphasis_mode::plan_emphasis_criteria({}, "is_filtered_in", "filter_data", 3);
    const auto none_s = emphasis_mode::plan_emphasis_criteria({}, "is_selected_in", "select_data", 3);
    // The order matters: the last check of this test picks the polygon source by its index, 1.
    const std::string sources[] = {
        TriangulatedLayer::shader_source(DataTextureFormat::R32Float, DataTextureFormat::R32Uint,
                                         {fill.wgsl, scalar_mode::scalar_module_wgsl("fill_opacity", nullptr, 3),
                                          none_f.wgsl, none_s.wgsl}),
        StrokedShapeLayer::shader_source(
            ShapeKind::Polygon, DataTextureFormat::R16Sint, {stroke.wgsl, scalar_mode::scalar_module_wgsl("stroke_width", nullptr, 3),
                                         scalar_mode::scalar_module_wgsl("stroke_opacity", nullptr, 3), none_f.wgsl,
                                         none_s.wgsl}),
        StrokedShapeLayer::shader_source(ShapeKind::Curve, DataTextureFormat::R32Float, {stroke.wgsl, scalar_mode::scalar_module_wgsl("stroke_width", nullptr, 3),
                                          scalar_mode::scalar_module_wgsl("stroke_opacity", nullptr, 3), none_f.wgsl,
                                          none_s.wgsl}),
    };
    for (const std::string& s : sources) {
        // Two opening braces mark a placeholder in the templates; one left over means that a value
        // was not substituted.
        EXPECT_EQ(s.find("{{"), std::string::npos);
        EXPECT_NE(s.find("fn vs_main("), std::string::npos);
        EXPECT_NE(s.find("fn fs_main("), std::string::npos);
    }
    // R16Sint is a signed integer format, which WGSL can bind only as texture_2d<i32>; declaring
    // it as f32 would fail when the pipeline is made.
    EXPECT_NE(sources[1].find("var points: texture_2d<i32>;"), std::string::npos);
}

// ---- SVG ------------------------------------------------------------------------------

TEST(CurveLayerSvg, StrokedPolygonPaths) {
    StrokedPolygonLayerParams p;
    p.layer_id = "poly_stroked";
    p.data_unit_mode_x = UnitsMode::Pixels;
    p.data_unit_mode_y = UnitsMode::Pixels;
    // Three rings of 3, 2 and 3 points. In pixel units the coordinates are used directly, so the
    // path text can be read off them.
    p.points = NumericData(std::vector<float>{10, 20, 30, 20, 30, 40, 1, 1, 2, 2, 0, 0, 5, 0, 5, 5});
    p.polygon_offsets = NumericData(std::vector<std::uint32_t>{0, 3, 5, 8});
    p.stroke_color = uniform_rgb(10, 20, 30);
    p.stroke_opacity = OpacityMode{OpacityMode::Value(std::in_place_index<1>,
                                                      InstancedOpacityParams{NumericData(std::vector<float>{1, 1, 0.5f})})};
    p.filtering_criteria = {curve_categorical({1, 1, 0}, {1})};
    ViewParams v = curve_view(100, 100);
    // Margins of 4 at the left and 6 at the top leave a layer 94 px high. They appear in the
    // group's translate(4,6), not in the path coordinates.
    v.margins = MarginParams{4.0f, 0.0f, 6.0f, 0.0f};
    const StrokedPolygonLayer layer(v, p);
    const auto g = layer.svg_group();
    // Ring 1, of two points, is the segment there and back, as the raster
    // draws it; ring 2 is filtered out.
    ASSERT_EQ(group_of(g).children.size(), 2u);
    const auto& path = path_at(g, 0);
    // SVG's y axis points down, so y becomes 94 - y: 20 turns into 74 and 40 into 54.
    EXPECT_EQ(path.d, "M 10 74 L 30 74 L 30 54 Z");  // 94 px high
    EXPECT_FALSE(path.fill);
    EXPECT_EQ(path_at(g, 1).d, "M 1 93 L 2 92 Z");
    // An exact comparison, so attribute order, number formatting and line breaks are part of what
    // is fixed. The clip path's name is built from layer_id.
    EXPECT_EQ(written(g),
              "<g clip-path=\"url(#poly_stroked_clip_path)\" transform=\"translate(4,6)\">\n"
              "<path d=\"M 10 74 L 30 74 L 30 54 Z\" fill=\"none\" opacity=\"1\" stroke=\"rgb(10, 20, 30)\" "
              "stroke-width=\"1\"/>\n"
              "<path d=\"M 1 93 L 2 92 Z\" fill=\"none\" opacity=\"1\" stroke=\"rgb(10, 20, 30)\" "
              "stroke-width=\"1\"/>\n</g>");
}

TEST(CurveLayerSvg, FilledPolygonColoursAndBackground) {
    FilledPolygonLayerParams p;
    p.layer_id = "poly_filled";
    p.data_unit_mode_x = UnitsMode::Normalized;
    p.data_unit_mode_y = UnitsMode::Normalized;
    p.points = NumericData(std::vector<float>{0, 0, 1, 0, 0, 1, 0, 0, 0.5f, 0, 0, 0.5f});
    p.polygon_offsets = NumericData(std::vector<std::uint32_t>{0, 3, 6});
    p.fill_color = uniform_rgb(1, 2, 3);
    // Polygon 1 has code 0 and is not selected, so it takes the background colour, grey 200,
    // instead of the uniform fill.
    p.selection_criteria = {curve_categorical({1, 0}, {1})};
    p.enable_background_fill_opacity = true;  // no value: keeps its own opacity
    const FilledPolygonLayer layer(curve_view(10, 20), p);
    const auto g = layer.svg_group();
    ASSERT_EQ(group_of(g).children.size(), 2u);
    // Normalized units scale by the layer size, 10 by 20, and y is flipped: (1, 0) becomes (10,
    // 20) and (0, 1) becomes (0, 0).
    EXPECT_EQ(path_at(g, 0).d, "M 0 20 L 10 20 L 0 0 Z");
    EXPECT_EQ(path_at(g, 0).fill, two::TwoColor::rgb(1, 2, 3));
    EXPECT_EQ(path_at(g, 1).fill, two::TwoColor::rgb(200, 200, 200));
    EXPECT_EQ(path_at(g, 1).fill_opacity, 1.0);
    EXPECT_FALSE(path_at(g, 1).stroke);
}

TEST(CurveLayerSvg, CurvePathsSampleEveryPiece) {
    StrokedCurveLayerParams p;
    p.layer_id = "c_stroked";
    p.data_unit_mode_x = UnitsMode::Pixels;
    p.data_unit_mode_y = UnitsMode::Pixels;
    p.stroke_width_unit_mode = UnitsMode::Normalized;
    // A normalized width is a share of the layer size: 0.01 * 500 = 5 px. The view is square, so
    // the test does not depend on which side is used.
    p.stroke_width = SizeMode{SizeMode::Value(std::in_place_index<0>, 0.01f)};
    // The second line has zero length and is kept as a point; the trailing move starts a subpath
    // of one point, which yields no path, hence the single child.
    p.commands = commands({move(0, 0), line(10, 0), line(10, 0), move(1, 1)});
    p.subdivisions = 0;
    const StrokedCurveLayer layer(curve_view(500, 500), p);
    auto g = layer.svg_group();
    ASSERT_EQ(group_of(g).children.size(), 1u);
    const auto& path = path_at(g, 0);
    EXPECT_EQ(path.d, "M 0 500 L 10 500 L 10 500");  // coincident points kept
    EXPECT_EQ(path.stroke_width, 5.0);
    EXPECT_EQ(path.stroke_linecap, std::optional<std::string>("round"));
    EXPECT_FALSE(path.fill);

    // A filtered-out curve writes an empty group.
    p.filtering_criteria = {curve_categorical({0}, {1})};
    EXPECT_TRUE(group_of(StrokedCurveLayer(curve_view(500, 500), p).svg_group()).children.empty());

    FilledCurveLayerParams f;
    f.layer_id = "c_filled";
    f.data_unit_mode_x = UnitsMode::Pixels;
    f.data_unit_mode_y = UnitsMode::Pixels;
    f.commands = commands({move(0, 0), line(4, 0), line(4, 4), close()});
    f.subdivisions = 2;
    f.fill_opacity = OpacityMode{OpacityMode::Value(std::in_place_index<0>, 0.5f)};
    f.selection_criteria = {curve_categorical({0}, {1})};
    g = FilledCurveLayer(curve_view(10, 10), f).svg_group();
    ASSERT_EQ(group_of(g).children.size(), 1u);
    // With two subdivisions each line adds its midpoint and its end, and so does the closing one:
    // from (4, 4) back to (0, 0) through (2, 2), written as 2 8 and 0 10. The ring is closed by
    // repeating its start, without a Z.
    EXPECT_EQ(path_at(g, 0).d, "M 0 10 L 2 10 L 4 10 L 4 8 L 4 6 L 2 8 L 0 10");
    EXPECT_EQ(path_at(g, 0).fill, two::TwoColor::rgb(200, 200, 200));
    // Being unselected replaces the colour only; the opacity of 0.5 stays because no background
    // opacity was enabled.
    EXPECT_EQ(path_at(g, 0).fill_opacity, 0.5);
}

// ---- GPU --------------------------------------------------------------------------------

namespace {

template <class T>
T curve_run(Task<T> t) {
    // Runs the task on a strand and blocks until it ends; get() rethrows an exception from the
    // task in the test. Do not call this from a thread that the strand needs to make progress, as
    // the wait would not end.
    auto strand = rt::make_strand();
    return asio::co_spawn(strand, std::move(t), asio::use_future).get();
}

// A null pointer means that the layer is not drawn, so a test sets just the ones it wants.
struct Layers {
    std::vector<std::shared_ptr<TriangulatedLayer>> triangulated;
    std::shared_ptr<FilledPolygonLayer> filled_polygon;
    std::shared_ptr<StrokedPolygonLayer> stroked_polygon;
    std::shared_ptr<FilledCurveLayer> filled_curve;
    std::shared_ptr<StrokedCurveLayer> stroked_curve;
};

// The arguments are taken by value because a coroutine can outlive its caller's frame; the shared
// pointer keeps the layers alive across each co_await. The layers are awaited one after another,
// which fixes the drawing order within the pass: fill before stroke for polygons, then the same
// for curves.
Task<void> draw_layers(std::shared_ptr<Layers> layers, GpuContext ctx, WGPURenderPassEncoder pass) {
    if (layers->filled_polygon) co_await layers->filled_polygon->draw_gpu(ctx, pass);
    if (layers->stroked_polygon) co_await layers->stroked_polygon->draw_gpu(ctx, pass);
    if (layers->filled_curve) co_await layers->filled_curve->draw_gpu(ctx, pass);
    if (layers->stroked_curve) co_await layers->stroked_curve->draw_gpu(ctx, pass);
}

Bytes curve_render(const gpu::GpuDevice& device, std::uint32_t w, std::uint32_t h, std::shared_ptr<Layers> layers) {
    const GpuContext ctx = device.context();
    // The callback owns copies of the pointer and the context, so it stays valid whenever the
    // renderer calls it.
    RasterDraw draw = [layers, ctx](WGPURenderPassEncoder pass) { return draw_layers(layers, ctx, pass); };
    return curve_run(render_raster(ctx, w, h, draw));
}

// Pixel (x, y) with y counted from the top row.
std::array<int, 4> pixel(const Bytes& out, std::uint32_t w, std::uint32_t x, std::uint32_t y) {
    // Four bytes a pixel, rows packed without padding. The cast comes before the multiplication so
    // that the product is not computed in 32 bits. For (5, 10) in an image 20 wide: (10 * 20 + 5)
    // * 4 = 820.
    const std::size_t i = (static_cast<std::size_t>(y) * w + x) * 4;
    return {out[i], out[i + 1], out[i + 2], out[i + 3]};
}

}  // namespace

TEST(GpuCurvePolygonLayers, FillsAndOutlines) {
    auto dev = cache::init_gpu_context();
    // Without a device nothing below can run, so the test stops here and prints why loading
    // failed.
    ASSERT_TRUE(dev) << gpu::load_failure();
    const ViewParams v = curve_view(20, 20);

    // Two polygons in pixels: the left half in red, the right half in element
    // 1's categorical colour, filtered out.
    FilledPolygonLayerParams fp;
    fp.data_unit_mode_x = UnitsMode::Pixels;
    fp.data_unit_mode_y = UnitsMode::Pixels;
    fp.points = NumericData(std::vector<float>{0, 0, 10, 0, 10, 20, 0, 20, 10, 0, 20, 0, 20, 20, 10, 20});
    fp.polygon_offsets = NumericData(std::vector<std::uint32_t>{0, 4, 8});
    fp.fill_color = uniform_rgb(255, 0, 0);
    fp.filtering_criteria = {curve_categorical({0, 1}, {0})};
    auto layers = std::make_shared<Layers>();
    layers->filled_polygon = std::make_shared<FilledPolygonLayer>(v, fp);
    Bytes out = curve_render(*dev, 20, 20, layers);
    EXPECT_EQ(pixel(out, 20, 5, 10), (std::array<int, 4>{255, 0, 0, 255}));
    // Filtering must leave the pixel fully transparent rather than paint it in a background
    // colour.
    EXPECT_EQ(pixel(out, 20, 15, 10), (std::array<int, 4>{0, 0, 0, 0}));

    // A square outline 4 px wide around (5, 5)-(15, 15) in blue; inside stays clear.
    StrokedPolygonLayerParams sp;
    sp.data_unit_mode_x = UnitsMode::Pixels;
    sp.data_unit_mode_y = UnitsMode::Pixels;
    sp.points = NumericData(std::vector<float>{5, 5, 15, 5, 15, 15, 5, 15});
    sp.polygon_offsets = NumericData(std::vector<std::uint32_t>{0, 4});
    sp.stroke_color = uniform_rgb(0, 0, 255);
    // The width is centred on the outline, 2 px to each side: the bottom edge covers y from 3 to
    // 7, and the clear inside runs from 7 to 13.
    sp.stroke_width = SizeMode{SizeMode::Value(std::in_place_index<0>, 4.0f)};
    layers = std::make_shared<Layers>();
    layers->stroked_polygon = std::make_shared<StrokedPolygonLayer>(v, sp);
    out = curve_render(*dev, 20, 20, layers);
    // Data y counts from the bottom and rows from the top: row 14 has its centre at y = 20 - 14.5
    // = 5.5, inside the bottom edge.
    EXPECT_EQ(pixel(out, 20, 10, 20 - 5 - 1), (std::array<int, 4>{0, 0, 255, 255}));  // bottom edge
    // The centre of this pixel is at data (4.5, 15.5), beyond both edges that meet at (5, 15), so
    // it is covered only if the join fills the corner.
    EXPECT_EQ(pixel(out, 20, 4, 4), (std::array<int, 4>{0, 0, 255, 255}));            // mitred corner
    EXPECT_EQ(pixel(out, 20, 10, 10), (std::array<int, 4>{0, 0, 0, 0}));
    EXPECT_EQ(pixel(out, 20, 1, 1), (std::array<int, 4>{0, 0, 0, 0}));

    // A filled triangle curve in green under a horizontal stroked line in
    // data units (no camera, square layer: data (0, 0)-(1, 1) covers it).
    FilledCurveLayerParams fc;
    fc.commands = commands({move(0, 0), line(1, 0), line(0, 1), close()});
    fc.subdivisions = 1;
    fc.fill_color = uniform_rgb(0, 255, 0);
    StrokedCurveLayerParams sc;
    // At 20 px, y = 0.9 is 18 px from the bottom, and a width of 2 covers 17 to 19. Row 1, read
    // below, has its centre at 18.5.
    sc.commands = commands({move(0.1f, 0.9f), line(0.9f, 0.9f)});
    sc.stroke_color = uniform_rgb(255, 255, 0);
    sc.stroke_width = SizeMode{SizeMode::Value(std::in_place_index<0>, 2.0f)};
    layers = std::make_shared<Layers>();
    layers->filled_curve = std::make_shared<FilledCurveLayer>(v, fc);
    layers->stroked_curve = std::make_shared<StrokedCurveLayer>(v, sc);
    out = curve_render(*dev, 20, 20, layers);
    EXPECT_EQ(pixel(out, 20, 3, 20 - 3), (std::array<int, 4>{0, 255, 0, 255}));     // inside the triangle
    EXPECT_EQ(pixel(out, 20, 17, 20 - 17), (std::array<int, 4>{0, 0, 0, 0}));       // beyond its diagonal
    EXPECT_EQ(pixel(out, 20, 10, 20 - 18 - 1), (std::array<int, 4>{255, 255, 0, 255}));  // on the line
    // The centre here is (10.5, 13.5) px; the sum 24 exceeds 20, so it lies beyond the triangle's
    // diagonal, and it is also below the line.
    EXPECT_EQ(pixel(out, 20, 10, 20 - 14), (std::array<int, 4>{0, 0, 0, 0}));
}

// ---- fills reaching far beyond the view ----------------------------------------------

namespace {

using far_geometry::Point2;

// A 64 x 64 view whose data square [0, 1] is the NDC square [-1, 1]; one
// pixel is 1/32 in NDC.
constexpr int kFillSize = 64;

// Random star polygons around points of the view: corners at random angles
// in turn, every other one near the centre and the others out to 3e38, so
// that every edge has an end near the view (where an f64 reference is exact
// enough to judge the pixels around it).
std::vector<Polyline> far_stars(std::mt19937& rng, int count) {
    // The generator is passed by reference, so successive calls continue one sequence and give
    // different stars. The standard does not fix how a distribution maps the generator's output,
    // so another standard library may draw other shapes from the same seed.
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<Polyline> out;
    for (int s = 0; s < count; ++s) {
        const double cx = 0.2 + 0.6 * unit(rng), cy = 0.2 + 0.6 * unit(rng);
        // Gives 4, 6, 8 or 10 corners. The number must be even: corner 0 is near and the last one
        // far, so near and far also alternate across the closing edge.
        const int corners = 2 * (2 + static_cast<int>(unit(rng) * 4));
        Polyline ring;
        // In the worst case, 4 corners, neighbours are at most 1.8 / 4 = 0.45 of a turn apart, and
        // the angles increase steadily since the random part is below one step.
        for (int i = 0; i < corners; ++i) {
            // Less than half a turn between neighbours: the star is simple.
            const double angle = (i + 0.8 * unit(rng)) / corners * 2.0 * std::numbers::pi;
            // Near corners lie 0.05 to 0.35 from the centre. Far ones reach 10^38.4, about 2.5e38,
            // which is below the largest f32, about 3.4e38, so the conversion does not overflow.
            const double r = i % 2 == 0 ? 0.05 + 0.3 * unit(rng) : std::pow(10.0, 38.4 * unit(rng));
            ring.push_back({json::to_f32(cx + r * std::cos(angle)), json::to_f32(cy + r * std::sin(angle))});
        }
        out.push_back(std::move(ring));
    }
    return out;
}

// The ends of an edge as seen from p: the nearer one first.
std::pair<Point2, Point2> from_near_end(Point2 a, Point2 b, Point2 p) {
    // Working from the nearer end keeps the precision: doubles around 3e16 are 4 apart, so
    // subtracting such an end from p would lose p's position altogether.
    const double da = std::hypot(a[0] - p[0], a[1] - p[1]), db = std::hypot(b[0] - p[0], b[1] - p[1]);
    return da <= db ? std::pair{a, b} : std::pair{b, a};
}

// Distance from p to the segment, in pixels, measured from its nearer end.
double edge_distance_px(Point2 a, Point2 b, Point2 p) {
    const auto [o, e] = from_near_end(a, b, p);
    const double len = std::hypot(e[0] - o[0], e[1] - o[1]);
    const Point2 v{p[0] - o[0], p[1] - o[1]};
    // An edge whose ends coincide has no direction; it is measured as a point, which avoids
    // dividing by zero.
    if (!(len > 0)) return std::hypot(v[0], v[1]) * 32.0;
    const Point2 u{(e[0] - o[0]) / len, (e[1] - o[1]) / len};
    // s is how far along the edge p projects. Before the start the distance is to the near end,
    // past the length to the far end, and in between it is the perpendicular given by the cross
    // product. The factor 32 turns NDC into pixels: 64 px over a width of 2.
    const double s = u[0] * v[0] + u[1] * v[1];
    if (s <= 0) return std::hypot(v[0], v[1]) * 32.0;
    if (s >= len) return std::hypot(p[0] - e[0], p[1] - e[1]) * 32.0;
    return std::fabs(u[0] * v[1] - u[1] * v[0]) * 32.0;
}

// Even-odd containment of p, the crossings measured from each edge's end
// nearer to p.
bool ring_contains(const std::vector<Point2>& ring, Point2 p) {
    bool in = false;
    for (std::size_t i = 0; i < ring.size(); ++i) {
        const Point2 a = ring[i], b = ring[(i + 1) % ring.size()];
        // Using > for both ends counts a vertex at exactly p's height as below, so a crossing
        // through a vertex is counted once. It also skips horizontal edges, so the division below
        // has a nonzero divisor.
        if ((a[1] > p[1]) == (b[1] > p[1])) continue;
        const auto [o, e] = from_near_end(a, b, p);
        const double x = o[0] + (p[1] - o[1]) * ((e[0] - o[0]) / (e[1] - o[1]));
        // Only crossings to the right of p flip the state; an odd number of them means that p is
        // inside.
        if (p[0] < x) in = !in;
    }
    return in;
}

// Twice the signed area of the triangle abc, positive when it runs counterclockwise. With p as the
// last point, its sign tells on which side of the line ab p lies.
double cross(Point2 a, Point2 b, Point2 c) { return (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]); }

// The pixel centres of the view, away from every edge of `rings` (more than
// a pixel's half diagonal), where the triangles do not cover what the rings
// enclose exactly once.
int wrong_fill_pixels(const NumericData& vertices, const std::vector<Polyline>& rings, const ViewParams& view) {
    // Rings and triangles go through this same mapping, so both are compared in NDC, where the
    // pixel grid is fixed.
    const far_geometry::NdcPlacement place = far_geometry::Placement(view, curve_layer_rect(view, std::nullopt),
                                                                     std::nullopt, UnitsMode::Data, UnitsMode::Data,
                                                                     std::nullopt)
                                                 .ndc();
    std::vector<std::vector<Point2>> ndc_rings;
    for (const Polyline& r : rings) {
        std::vector<Point2> ndc;
        for (const PointF32& q : r) ndc.push_back(place(q[0], q[1]));
        ndc_rings.push_back(std::move(ndc));
    }
    std::vector<Point2> corners;
    // The vertices are a flat x, y list; afterwards each three consecutive corners form one
    // triangle.
    for (std::size_t i = 0; i + 1 < vertices.len(); i += 2)
        corners.push_back(place(vertices.get_f32(i), vertices.get_f32(i + 1)));
    int wrong = 0;
    for (int j = 0; j < kFillSize; ++j) {
        for (int i = 0; i < kFillSize; ++i) {
            // Pixel centres, 1/32 apart: i = 0 gives 0.5 / 32 - 1 = -0.984375.
            const Point2 p{(i + 0.5) / 32.0 - 1.0, (j + 0.5) / 32.0 - 1.0};
            bool edge = false;
            int enclosed = 0;
            for (const auto& r : ndc_rings) {
                // Half the diagonal of a pixel is about 0.707, so 0.75 skips pixels that an edge
                // could cut, where rounding could decide either way.
                for (std::size_t k = 0; k < r.size(); ++k)
                    edge = edge || edge_distance_px(r[k], r[(k + 1) % r.size()], p) < 0.75;
                enclosed += ring_contains(r, p) ? 1 : 0;
            }
            if (edge) continue;
            int covered = 0;
            for (std::size_t t = 0; t + 2 < corners.size(); t += 3) {
                const double s = cross(corners[t], corners[t + 1], corners[t + 2]);
                const double a = cross(corners[t], corners[t + 1], p), b = cross(corners[t + 1], corners[t + 2], p),
                             c = cross(corners[t + 2], corners[t], p);
                // The test accepts either winding, because the triangles need not share one. A
                // degenerate triangle has a total of zero, so its three parts cannot all be
                // negative and it covers nothing.
                if (s > 0 ? (a > 0 && b > 0 && c > 0) : (a < 0 && b < 0 && c < 0)) ++covered;
            }
            // Comparing counts instead of flags also catches overlaps: a pixel covered by two
            // triangles but enclosed by one ring is wrong, and would show as a double blend with a
            // translucent fill.
            if (covered != enclosed) ++wrong;
        }
    }
    return wrong;
}

}  // namespace

TEST(FarFills, RandomPolygonsAndCurvesOutTo3e38FillWhatTheyEnclose) {
    const ViewParams view = curve_view(kFillSize, kFillSize);
    // The fixed seed repeats the same shapes on each run, so the case number in a failure message
    // identifies its ring set.
    std::mt19937 rng(52);
    // The corners the ear clipper once dropped as collinear: a vertex some
    // 2^53 times farther than the shape's size, on a diagonal.
    std::vector<std::vector<Polyline>> cases = {
        {{{0.2f, 0.2f}, {0.8f, 0.3f}, {3e16f, 2.4e16f}}},
        {{{0.2f, 0.5f}, {0.5f, 0.2f}, {7.07e15f, 7.07e15f}}},
        {{{0.5f, 0.5f}, {-3e38f, -3e38f}, {0.6f, 0.3f}, {3e38f, -3e38f}}},
    };
    // Forty sets of three stars, after the three hand-written cases.
    for (int c = 0; c < 40; ++c) cases.push_back(far_stars(rng, 3));
    for (std::size_t c = 0; c < cases.size(); ++c) {
        const std::vector<Polyline>& rings = cases[c];
        // Each ring gets its own layer and is judged alone, so the reference count is 0 or 1 and
        // overlaps between the stars of a set do not matter.
        for (const Polyline& ring : rings) {
            FilledPolygonLayerParams fp;
            std::vector<float> xy;
            for (const PointF32& q : ring) xy.insert(xy.end(), {q[0], q[1]});
            fp.points = NumericData(std::move(xy));
            fp.polygon_offsets = NumericData(std::vector<std::uint32_t>{0, static_cast<std::uint32_t>(ring.size())});
            const FilledPolygonLayer polygon(view, fp);
            // A nonfatal check, so one bad shape does not hide the results of the rest.
            EXPECT_EQ(wrong_fill_pixels(polygon.vertices(), {ring}, view), 0) << "polygon, case " << c;

            // The same ring as a curve: lines from corner to corner, closed.
            FilledCurveLayerParams fc;
            // Starts at corner 0, so the loop below begins at 1; the close command supplies the
            // last edge.
            std::vector<PathCommand> path{{PathMoveTo{ring[0][0], ring[0][1]}}};
            for (std::size_t i = 1; i < ring.size(); ++i) path.push_back({PathLineTo{ring[i][0], ring[i][1]}});
            path.push_back({PathClose{}});
            fc.commands = commands(std::move(path));
            // One subdivision adds no points along the lines, so the curve has the same corners as
            // the polygon and must pass the same check.
            fc.subdivisions = 1;
            const FilledCurveLayer curve(view, fc);
            EXPECT_EQ(wrong_fill_pixels(curve.vertices(), {ring}, view), 0) << "curve, case " << c;
        }
    }
}
