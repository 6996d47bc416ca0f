/*
 * Checks matrix, placement, viewport and hit-test arithmetic on the CPU against results worked out
 * by hand. The tests share no mutable state, so their order does not matter. Forward placement
 * takes data in 0..1 to NDC in -1..1, where the aspect matrix and the camera act, and from there
 * to pixels; the viewport tests follow the same path backwards. Inputs are mainly short binary
 * fractions, which lets many results be compared exactly instead of within a tolerance.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "zelto_core/common.hpp"
#include "zelto_core/mat4.hpp"
#include "zelto_core/picking_geometry.hpp"
#include "zelto_core/positioning.hpp"
#include "zelto_core/viewport.hpp"

using namespace zelto;
using AM = zelto::AspectRatioMode;
using AA = zelto::AspectRatioAlignmentMode;
using U = zelto::UnitsMode;

namespace {

const Mat4f kIdentity = mat4::identity<float>();

// Matrices are stored by columns, with the translation in elements 12 and 13. The scale acts
// first: scale_translate(2, 4, 1, -2) takes x to 2x + 1, not to 2(x + 1). Swapping the factors
// would change the expected values throughout the tests.
Mat4f scale_translate(float sx, float sy, float tx, float ty) {
    return mat4::multiply(mat4::translate(tx, ty, 0.0f), mat4::scale(sx, sy, 1.0f));
}

// Margins and camera keep the defaults of ViewGeometry, which the cases below expect to act as no
// margins and an identity camera. Tests that need either one set it on the returned value.
viewport::ViewGeometry geometry_view(std::uint32_t w, std::uint32_t h, AM mode = AM::Ignore, AA align = AA::Center) {
    viewport::ViewGeometry v;
    v.width = w;
    v.height = h;
    v.aspect_ratio_mode = mode;
    v.aspect_ratio_alignment_mode = align;
    return v;
}

// The order is l, r, t, b. All four are plain floats, so a swapped pair would compile unnoticed.
MarginParams margins(float l, float r, float t, float b) {
    return MarginParams{l, r, t, b};
}

}  // namespace

TEST(Mat4, InverseAndDeterminant) {
    // A fixed seed gives the same 50 matrices on every run with a given standard library, so a
    // failure can be repeated.
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> d(-3.0, 3.0);
    for (int n = 0; n < 50; ++n) {
        mat4::Mat4d m;
        for (double& v : m) v = d(rng);
        const auto inv = mat4::inverse(m);
        ASSERT_TRUE(inv.has_value());
        const mat4::Mat4d p = mat4::multiply(m, *inv);
        // In a flat 4 x 4 array the diagonal sits at 0, 5, 10 and 15, hence i % 5 == 0. The
        // product with the inverse must be the identity up to rounding.
        for (int i = 0; i < 16; ++i) EXPECT_NEAR(p[i], i % 5 == 0 ? 1.0 : 0.0, 1e-9) << n << " " << i;
    }
    // Exact cases: a diagonal matrix, a row swap, a scale with translation.
    EXPECT_EQ(mat4::determinant(mat4::scale(2.0, 3.0, 4.0)), 24.0);
    // Exchanging the first two axes flips the orientation, so the determinant is -1, and doing it
    // twice restores the input, so the matrix is its own inverse.
    const mat4::Mat4d swap = {0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    EXPECT_EQ(mat4::determinant(swap), -1.0);
    EXPECT_EQ(*mat4::inverse(swap), swap);
    // Here x' = 2x + 1 and y' = 4y - 2. Solved backwards, x = 0.5x' - 0.5 and y = 0.25y' + 0.5,
    // which are the four arguments expected of the inverse. All values are exact in binary.
    const Mat4f st = scale_translate(2.0f, 4.0f, 1.0f, -2.0f);
    EXPECT_EQ(*mat4::inverse(st), scale_translate(0.5f, 0.25f, -0.5f, 0.5f));
    EXPECT_EQ(mat4::determinant(st), 8.0f);
}

TEST(Mat4, SingularAndNotANumber) {
    EXPECT_FALSE(mat4::inverse(mat4::Mat4d{}).has_value());
    // Two equal columns.
    const mat4::Mat4d dup = {1, 2, 3, 4, 1, 2, 3, 4, 0, 1, 0, 0, 0, 0, 0, 1};
    EXPECT_EQ(mat4::determinant(dup), 0.0);
    EXPECT_FALSE(mat4::inverse(dup).has_value());
    // One zero scale is enough to make the determinant 2D maps depend on vanish: every y collapses
    // to 0 and cannot be recovered.
    EXPECT_FALSE(mat4::inverse(mat4::scale(1.0f, 0.0f, 1.0f)).has_value());
    // A not-a-number determinant is not zero.
    const auto nan_inv = mat4::inverse(mat4::scale<double>(NAN, 1.0, 1.0));
    // NaN compares unequal to zero, so the singularity test lets it through. The caller gets a
    // filled optional holding NaN entries, and has_value() alone does not prove the inverse
    // finite.
    ASSERT_TRUE(nan_inv.has_value());
    EXPECT_TRUE(std::isnan((*nan_inv)[0]));
}

TEST(Positioning, AspectRatioMatrices) {
    struct Case {
        AM mode;
        float ratio;
        AA align;
        float sx, sy, tx, ty;
    };
    // The matrix acts on NDC. Contain shrinks the longer axis and Cover enlarges the shorter one:
    // ratio 2 gives sx = 1/2 or sy = 2. Start and End then shift the scaled axis until an edge
    // meets the border, as in Contain at Start, where -1 * 0.5 - 0.5 = -1, and Cover at End, where
    // 1 * 2 - 1 = 1. A ratio of 1 or NaN leaves the identity.
    const Case cases[] = {
        {AM::Ignore, 2.0f, AA::Start, 1, 1, 0, 0},
        {AM::Contain, 2.0f, AA::Center, 0.5f, 1, 0, 0},
        {AM::Contain, 0.5f, AA::Center, 1, 0.5f, 0, 0},
        {AM::Cover, 2.0f, AA::Center, 1, 2, 0, 0},
        {AM::Cover, 0.5f, AA::Center, 2, 1, 0, 0},
        {AM::Contain, 2.0f, AA::Start, 0.5f, 1, -0.5f, 0},
        {AM::Contain, 2.0f, AA::End, 0.5f, 1, 0.5f, 0},
        {AM::Cover, 0.5f, AA::End, 2, 1, -1, 0},
        {AM::Contain, 1.0f, AA::Start, 1, 1, 0, 0},
        {AM::Contain, NAN, AA::Start, 1, 1, 0, 0},
    };
    for (const Case& c : cases) {
        const Mat4f m = positioning::get_aspect_ratio_mat(c.mode, c.ratio, c.align);
        const Mat4f expected = {c.sx, 0, 0, 0, 0, c.sy, 0, 0, 0, 0, 1, 0, c.tx, c.ty, 0, 1};
        EXPECT_EQ(m, expected) << static_cast<int>(c.mode) << " " << c.ratio << " " << static_cast<int>(c.align);
    }
}

TEST(Positioning, PointPositions) {
    struct Case {
        const char* name;
        float x, y, w, h;
        U ux, uy;
        AM mode;
        AA align;
        std::optional<Mat4f> model;
        Mat4f camera;
        float ex, ey;
    };
    // Pixel units are taken as they are, normalized ones are multiplied by the size, and data
    // units pass through NDC. For "contain centre x0", data 0 becomes NDC -1, the aspect scale
    // makes it -0.5, and (-0.5 + 1) / 2 * 200 = 50. For "camera zoom", y = 0.75 becomes 0.5, the
    // camera doubles it to 1, and the pixel is 100. The model applies before the units are
    // converted: 0.25 * 2 = 0.5 lands on pixel 50.
    const std::vector<Case> cases = {
        {"pixels unchanged", 3.5f, -7.0f, 200, 100, U::Pixels, U::Pixels, AM::Contain, AA::Start, {}, kIdentity, 3.5f, -7.0f},
        {"normalized", 0.5f, 0.5f, 200, 100, U::Normalized, U::Normalized, AM::Ignore, AA::Center, {}, kIdentity, 100, 50},
        {"data ignore", 0.25f, 0.75f, 200, 100, U::Data, U::Data, AM::Ignore, AA::Center, {}, kIdentity, 50, 75},
        {"contain centre x0", 0, 0, 200, 100, U::Data, U::Data, AM::Contain, AA::Center, {}, kIdentity, 50, 0},
        {"contain centre x1", 1, 1, 200, 100, U::Data, U::Data, AM::Contain, AA::Center, {}, kIdentity, 150, 100},
        {"contain centre mid", 0.5f, 0.25f, 200, 100, U::Data, U::Data, AM::Contain, AA::Center, {}, kIdentity, 100, 25},
        {"contain start x0", 0, 0, 200, 100, U::Data, U::Data, AM::Contain, AA::Start, {}, kIdentity, 0, 0},
        {"contain start x1", 1, 1, 200, 100, U::Data, U::Data, AM::Contain, AA::Start, {}, kIdentity, 100, 100},
        {"mixed pixels x data y", 7, 0.5f, 200, 100, U::Pixels, U::Data, AM::Ignore, AA::Center, {}, kIdentity, 7, 50},
        {"mixed data x normalized y", 0.625f, 0.5f, 200, 100, U::Data, U::Normalized, AM::Ignore, AA::Center,
         {}, scale_translate(2, 2, 0, 0), 150, 50},
        {"camera zoom", 0.5f, 0.75f, 100, 100, U::Data, U::Data, AM::Ignore, AA::Center, {}, scale_translate(2, 2, 0, 0), 50, 100},
        {"model translate pixels", 1, 2, 100, 100, U::Pixels, U::Pixels, AM::Ignore, AA::Center,
         scale_translate(1, 1, 10, 20), kIdentity, 11, 22},
        {"model scale data", 0.25f, 0.25f, 100, 100, U::Data, U::Data, AM::Ignore, AA::Center,
         scale_translate(2, 2, 0, 0), kIdentity, 50, 50},
    };
    for (const Case& c : cases) {
        // Each axis has its own unit, so the mixed rows catch code that decides on one unit for
        // both.
        const auto [px, py] = positioning::get_point_position(c.camera, c.x, c.y, c.w, c.h, c.ux, c.uy, c.mode,
                                                              c.align, c.model);
        EXPECT_FLOAT_EQ(px, c.ex) << c.name;
        EXPECT_FLOAT_EQ(py, c.ey) << c.name;
    }
}

TEST(Positioning, PointSizes) {
    const Mat4f by2 = scale_translate(2, 2, 0, 0);
    const Mat4f shift = scale_translate(1, 1, 5, 5);
    // Passes the same s for both axes on a fixed 200 x 100 area, so a difference between the two
    // results comes from the area, the aspect or the matrices. The alignment is Start so that
    // Contain brings in a translation which a size must ignore.
    auto size = [](float s, U u, AM mode, const std::optional<Mat4f>& model, const Mat4f& camera) {
        return positioning::get_point_size(camera, s, s, 200, 100, u, u, mode, AA::Start, model);
    };
    EXPECT_EQ(size(3, U::Pixels, AM::Ignore, by2, kIdentity), std::make_pair(6.0f, 6.0f));
    EXPECT_EQ(size(3, U::Pixels, AM::Ignore, shift, kIdentity), std::make_pair(3.0f, 3.0f));
    // Half of 200 x 100 is 100 x 50, and the model's scale of 2 doubles it.
    EXPECT_EQ(size(0.5f, U::Normalized, AM::Ignore, by2, kIdentity), std::make_pair(200.0f, 100.0f));
    // Contain halves x on this area, so 0.1 * 200 * 0.5 and 0.1 * 100 both give 10: equal data
    // sizes look square.
    const auto [dx, dy] = size(0.1f, U::Data, AM::Contain, std::nullopt, kIdentity);
    EXPECT_FLOAT_EQ(dx, 10.0f);
    EXPECT_FLOAT_EQ(dy, 10.0f);
    // Translations of the camera and the alignment drop out; its scale stays.
    const auto [cx, cy] = size(0.1f, U::Data, AM::Ignore, shift, scale_translate(-2, 2, 3, 3));
    // The sign of the camera scale is kept: 0.1 * 200 * -2 = -40. A caller that needs a magnitude
    // has to take it itself.
    EXPECT_FLOAT_EQ(cx, -40.0f);
    EXPECT_FLOAT_EQ(cy, 20.0f);
}

namespace {

// Cameras as a caller writes them for the view [x0, x0 + w] on both axes.
Mat4f camera_for(double x0, double w) {
    // Data x sits at 2x - 1 before the camera, so s(2x - 1) + t must equal 2(x - x0) / w - 1,
    // which gives the t below. For x0 = -2 and w = 8, s = 0.125 and t = -0.375, and x = -2 lands
    // on -1. The sums run in double and are rounded to float at the end.
    const double s = 1.0 / w;
    const double t = (1.0 - 2.0 * x0) * s - 1.0;
    return {static_cast<float>(s), 0, 0, 0, 0, static_cast<float>(s), 0, 0, 0, 0, 1, 0,
            static_cast<float>(t), static_cast<float>(t), 0, 1};
}

}  // namespace

TEST(Positioning, DataChainOfOrdinaryCamerasKeepsTheGivenMatrices) {
    // The vertex stages keep the given camera and model where f32 places
    // the view well, so that their pixels stay those of the given chain.
    for (const auto& [x0, w] : std::vector<std::pair<double, double>>{{0, 1}, {0, 10}, {-2, 8}, {0.25, 0.5}}) {
        const positioning::DataChain chain(camera_for(x0, w), std::nullopt, AM::Contain, 2.0f, AA::Center);
        // An empty relative() means the chain did not replace the given matrices with a form of
        // its own.
        EXPECT_FALSE(chain.relative().has_value()) << x0 << " " << w;
    }
    // Without a camera or a model there is nothing that could lose precision, so the chain stays
    // as given here too.
    EXPECT_FALSE(positioning::DataChain(std::nullopt, std::nullopt, AM::Ignore, 1.0f, AA::Center).relative());
}

TEST(Positioning, DataChainPlacesNarrowAndWideViewsExactly) {
    // The map's centre and edges, against the camera's f32 values taken
    // exactly: the view's edges land on NDC -1 and 1 to the last bits.
    for (const auto& [x0, w] : std::vector<std::pair<double, double>>{
             {1e6, 0x1p-40}, {0.25, 0x1p-40}, {3.0, 0x1p-20}, {-0x1p125, 0x1p126}}) {
        const Mat4f c = camera_for(x0, w);
        const positioning::DataChain chain(c, std::nullopt, AM::Ignore, 1.0f, AA::Center);
        ASSERT_TRUE(chain.relative().has_value()) << x0;
        // The camera's own view from its f32 values: centre (1 - t / s) / 2,
        // exact here (s a power of two).
        const double s = c[0], t = c[12];
        // NDC 0 solves s(2x - 1) + t = 0. The centre is taken from the rounded floats because
        // rounding can move the view: for x0 = 0.25 and w = 2^-40, t should be 2^39 - 1 but
        // becomes 2^39 as a float, and the centre is 0.25 instead of 0.25 + 2^-41.
        const double centre = (1.0 - t / s) / 2.0;
        const auto at_centre = chain.ndc(centre, centre);
        EXPECT_EQ(at_centre[0], 0.0) << x0;
        EXPECT_EQ(at_centre[1], 0.0) << x0;
        // point_at undoes ndc, and at the centre the round trip must be exact, not merely close.
        const auto back = chain.point_at({0.0, 0.0});
        ASSERT_TRUE(back);
        EXPECT_EQ((*back)[0], centre);
        // The next f64 value up lies one of its steps away in NDC.
        const double up = std::nextafter(centre, INFINITY);
        EXPECT_DOUBLE_EQ(chain.ndc(up, centre)[0], 2.0 * s * (up - centre)) << x0;
    }
}

TEST(Viewport, Bounds) {
    struct Case {
        const char* name;
        viewport::ViewGeometry v;
        std::array<float, 4> expected;
    };
    viewport::ViewGeometry zoom = geometry_view(100, 100);
    zoom.camera_view = scale_translate(2, 2, 0, 0);
    viewport::ViewGeometry pan = geometry_view(100, 100);
    pan.camera_view = scale_translate(1, 1, 0.5f, -1);
    viewport::ViewGeometry with_margins = geometry_view(220, 120, AM::Contain, AA::Center);
    with_margins.margins = margins(10, 10, 20, 0);  // a 200 x 100 plot area
    viewport::ViewGeometry cover_tall = geometry_view(100, 200, AM::Cover, AA::End);
    // The expected order is x0, x1, y0, y1 in data units. "pan" solves 2x - 1 + 0.5 = -1 and = 1,
    // giving -0.25 and 0.75. "cover tall end" has scale 2 and shift -1, so 2(2x - 1) - 1 = -1
    // gives 0.5. "margins" must match "contain centre", because the aspect ratio is that of the
    // plot area and not of the whole 220 x 120 view.
    const std::vector<Case> cases = {
        {"ignore", geometry_view(200, 100), {0, 1, 0, 1}},
        {"contain centre", geometry_view(200, 100, AM::Contain, AA::Center), {-0.5f, 1.5f, 0, 1}},
        {"contain start", geometry_view(200, 100, AM::Contain, AA::Start), {0, 2, 0, 1}},
        {"contain end", geometry_view(200, 100, AM::Contain, AA::End), {-1, 1, 0, 1}},
        {"contain tall", geometry_view(100, 200, AM::Contain, AA::Center), {0, 1, -0.5f, 1.5f}},
        {"cover wide", geometry_view(200, 100, AM::Cover, AA::Center), {0, 1, 0.25f, 0.75f}},
        {"cover tall end", cover_tall, {0.5f, 1, 0, 1}},
        {"zoom", zoom, {0.25f, 0.75f, 0.25f, 0.75f}},
        {"pan", pan, {-0.25f, 0.75f, 0.5f, 1.5f}},
        {"margins", with_margins, {-0.5f, 1.5f, 0, 1}},
    };
    for (const Case& c : cases) {
        const auto b = viewport::get_bounds(c.v);
        for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(b[i], c.expected[i]) << c.name << " " << i;
    }
}

TEST(Viewport, UnprojectInsideAndOutside) {
    viewport::ViewGeometry v = geometry_view(120, 120);
    v.margins = margins(10, 10, 10, 10);
    struct Case {
        float x, y;
        std::optional<std::pair<float, float>> expected;
    };
    // The plot area runs from 10 to 110 on both axes and both borders belong to it. Inside, the
    // margin is taken off first: (35 - 10) / 100 = 0.25. Outside on either axis gives no point at
    // all, not a clamped one.
    const Case cases[] = {
        {10, 10, std::pair{0.0f, 0.0f}},
        {110, 110, std::pair{1.0f, 1.0f}},
        {35, 85, std::pair{0.25f, 0.75f}},
        {9, 50, std::nullopt},
        {50, 111, std::nullopt},
        {111, 50, std::nullopt},
        {50, 9.5f, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(viewport::unproject(v, c.x, c.y), c.expected) << c.x << "," << c.y;
    // Not-a-number coordinates pass the area tests.
    const auto nan = viewport::unproject(v, NAN, 50);
    // Comparisons with NaN are false, so neither border rejects it; callers receive a point whose
    // x is NaN.
    ASSERT_TRUE(nan.has_value());
    EXPECT_TRUE(std::isnan(nan->first));
}

TEST(Viewport, UnprojectThroughAspectAndCamera) {
    const viewport::ViewGeometry contain = geometry_view(200, 100, AM::Contain, AA::Center);
    EXPECT_EQ(viewport::unproject(contain, 50, 0), (std::pair{0.0f, 0.0f}));
    EXPECT_EQ(viewport::unproject(contain, 150, 100), (std::pair{1.0f, 1.0f}));
    // Pixel 0 lies in the plot area but left of the contained data square, so the result is -0.5
    // and not nullopt.
    EXPECT_EQ(viewport::unproject(contain, 0, 50), (std::pair{-0.5f, 0.5f}));
    viewport::ViewGeometry zoom = geometry_view(100, 100);
    zoom.camera_view = scale_translate(2, 2, 0, 0);
    EXPECT_EQ(viewport::unproject(zoom, 0, 100), (std::pair{0.25f, 0.75f}));
    // Round trip with the forward placement of a data point.
    const auto [px, py] = positioning::get_point_position(*zoom.camera_view, 0.375f, 0.625f, 100, 100, U::Data,
                                                          U::Data, AM::Ignore, AA::Center, std::nullopt);
    // Forward, 0.375 goes to NDC -0.25, the camera makes it -0.5, and the pixel is 25; 0.625 goes
    // to 75 in the same way. Each step is exact in binary, so equality holds.
    EXPECT_EQ(viewport::unproject(zoom, px, py), (std::pair{0.375f, 0.625f}));
}

TEST(Viewport, SingularCameraFailsOnlyInsideThePlotArea) {
    viewport::ViewGeometry v = geometry_view(100, 100);
    // An all-zero matrix has no inverse, which is an error rather than an absent point.
    v.camera_view = Mat4f{};
    try {
        (void)viewport::unproject(v, 50, 50);
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "Forward projection matrix is not invertible");
    }
    // The area test comes before the inversion, so a pointer outside the plot gets nullopt even
    // with an unusable camera.
    EXPECT_EQ(viewport::unproject(v, 101, 50), std::nullopt);
}

TEST(PickingGeometry, UnapplyModelMatrix) {
    using picking_geometry::unapply_model_matrix;
    EXPECT_EQ(unapply_model_matrix(std::nullopt, 0.3f, -7), (std::pair{0.3f, -7.0f}));
    // A singular model gives no point, whereas an absent model on the line above acts as the
    // identity.
    EXPECT_EQ(unapply_model_matrix(Mat4f{}, 1, 1), std::nullopt);
    EXPECT_EQ(unapply_model_matrix(scale_translate(2, 2, 0, 0), 1, 3), (std::pair{0.5f, 1.5f}));
    // The translation comes off before the scale: (2 - 1) / 1 = 1 and (3 - 1) / 4 = 0.5.
    EXPECT_EQ(unapply_model_matrix(scale_translate(1, 4, 1, 1), 2, 3), (std::pair{1.0f, 0.5f}));
    // Results beyond the float range become infinities.
    const auto far = unapply_model_matrix(mat4::scale(1e-30f, 1e-30f, 1.0f), 1e30f, -1e30f);
    ASSERT_TRUE(far.has_value());
    EXPECT_EQ(far->first, INFINITY);
    EXPECT_EQ(far->second, -INFINITY);
}

TEST(PickingGeometry, DistanceToSegment) {
    using picking_geometry::dist_sq_to_segment;
    // Both ends coincide, so there is no direction to project on and the result is the distance to
    // that point: 9 + 16.
    EXPECT_EQ(dist_sq_to_segment(3, 4, 0, 0, 0, 0), 25.0f);
    // The projection is clamped to the ends. Here it falls past (1, 0), leaving 1 + 1; on the next
    // line it falls before (0, 0), leaving 4 + 1.
    EXPECT_EQ(dist_sq_to_segment(2, 1, 0, 0, 1, 0), 2.0f);
    EXPECT_EQ(dist_sq_to_segment(-2, 1, 0, 0, 1, 0), 5.0f);
    EXPECT_EQ(dist_sq_to_segment(0.5f, 3, 0, 0, 1, 0), 9.0f);
    EXPECT_TRUE(std::isnan(dist_sq_to_segment(NAN, 0, 0, 0, 1, 0)));
}

TEST(PickingGeometry, PointInPolygon) {
    using picking_geometry::point_in_polygon;
    using V = std::vector<std::array<float, 2>>;
    const V square = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    const V two = {{0, 0}, {1, 1}};
    // The point lies on the line between the two vertices, but fewer than three vertices enclose
    // nothing.
    EXPECT_FALSE(point_in_polygon(two, 0.5f, 0.5f));
    EXPECT_FALSE(point_in_polygon(V{}, 0, 0));
    struct Case {
        float x, y;
        bool inside;
    };
    // Edges are half-open: x = 0 and y = 0 count as inside, x = 1 and y = 1 do not. Squares laid
    // side by side therefore never both claim a point on their common edge.
    const Case cases[] = {{0.5f, 0.5f, true}, {0, 0.5f, true},  {0.5f, 0, true},
                          {1, 0.5f, false},   {0.5f, 1, false}, {2, 0.5f, false}};
    for (const Case& c : cases) EXPECT_EQ(point_in_polygon(square, c.x, c.y), c.inside) << c.x << "," << c.y;
    // Orientation does not matter; a self-intersecting star follows even-odd.
    const V reversed(square.rbegin(), square.rend());
    EXPECT_TRUE(point_in_polygon(reversed, 0.5f, 0.5f));
    const V star = {{0, 0}, {2, 4}, {4, 0}, {0, 3}, {4, 3}};
    EXPECT_FALSE(point_in_polygon(star, 2, 2));   // the pentagon in the middle is covered twice
    EXPECT_TRUE(point_in_polygon(star, 2, 3.5f));  // a point of the star
}
