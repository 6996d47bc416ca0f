// Level choice, visible tiles, tile picks and the occlusion of coarse tiles
// of multiscale OME-Zarr layers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "zelto_core/view_params.hpp"
#include "zelto_zarr/layers/multiscale_utils.hpp"
#include "zelto_zarr/layers/ome_zarr_multiscale_layer.hpp"

using namespace zelto;
using namespace zelto::zarr::layers;

namespace {

constexpr Mat4f kMultiscaleIdentity{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// A view of `width` x `height` output pixels whose plot area shows data
// x in [x0, x1] and y in [y0, y1].
ViewParams view_showing(double x0, double x1, double y0, double y1, std::uint32_t width, std::uint32_t height,
                        float dpr = 1.0f, std::optional<MarginParams> margins = std::nullopt) {
    ViewParams v;
    v.width = width;
    v.height = height;
    v.device_pixel_ratio = dpr;
    v.margins = margins;
    v.aspect_ratio_mode = AspectRatioMode::Ignore;
    const double sx = 1.0 / (x1 - x0), sy = 1.0 / (y1 - y0);
    v.camera_view = Mat4f{static_cast<float>(sx), 0, 0, 0, 0, static_cast<float>(sy), 0, 0, 0, 0, 1, 0,
                          static_cast<float>(-1 - sx * (2 * x0 - 1)), static_cast<float>(-1 - sy * (2 * y0 - 1)), 0,
                          1};
    return v;
}

PyramidLevel level(double scale_x, double scale_y, std::uint32_t w = 100, std::uint32_t h = 100,
                   std::uint32_t cw = 10, std::uint32_t ch = 10) {
    return PyramidLevel{scale_y, scale_x, h, w, ch, cw};
}

std::string multiscale_error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.what();
    }
    return "<no error>";
}

}  // namespace

TEST(MultiscaleUtils, SelectResolutionLevel) {
    const std::vector<PyramidLevel> pyramid{level(1, 1), level(2, 2), level(4, 4)};
    struct Case {
        double units;  // data units shown across and down
        std::uint32_t size;
        float dpr;
        std::optional<MarginParams> margins;
        std::uint32_t want;
    };
    const MarginParams m{20.0f, 12.0f, 5.0f, 27.0f};
    const Case cases[] = {
        {2048, 512, 1.0f, std::nullopt, 2},  // 4 units per device pixel: ratios 0.25, 0.5, 1.0
        {1024, 512, 1.0f, std::nullopt, 1},  // ratios 0.5, 1.0, 2.0
        {128, 512, 1.0f, std::nullopt, 0},   // no level qualifies: the finest
        {2048, 256, 2.0f, std::nullopt, 2},  // device pixels count, not output pixels
        {2048, 544, 1.0f, m, 2},             // margins leave a plot area of 512 x 512
        {1024, 544, 1.0f, m, 1},
    };
    for (const Case& c : cases) {
        const ViewParams v = view_showing(0, c.units, 0, c.units, c.size, c.size, c.dpr, c.margins);
        EXPECT_EQ(select_resolution_level(v, std::nullopt, pyramid), c.want) << c.units << " " << c.size;
    }
    // One level: chosen whatever the view shows.
    EXPECT_EQ(select_resolution_level(view_showing(0, 1, 0, 1, 512, 512), std::nullopt, {level(4, 4)}), 0u);
    // One axis suffices.
    const std::vector<PyramidLevel> anisotropic{level(1, 1), level(8, 1)};
    EXPECT_EQ(select_resolution_level(view_showing(0, 2048, 0, 2048, 512, 512), std::nullopt, anisotropic), 1u);
    // A plot area without pixels makes every pixel small enough: the coarsest.
    EXPECT_EQ(select_resolution_level(view_showing(0, 2048, 0, 2048, 0, 0), std::nullopt, pyramid), 2u);
}

// The view's camera followed by a map of NDC (turn, mirror, shear), column-major 2 x 2.
ViewParams view_mapped(ViewParams v, double a, double b, double c, double d) {
    const Mat4f k = *v.camera_view;
    Mat4f m = k;
    for (int col = 0; col < 4; ++col) {
        m[4 * col + 0] = static_cast<float>(a * k[4 * col + 0] + c * k[4 * col + 1]);
        m[4 * col + 1] = static_cast<float>(b * k[4 * col + 0] + d * k[4 * col + 1]);
    }
    v.camera_view = m;
    return v;
}

TEST(MultiscaleUtils, TheLevelAndTilesDoNotDependOnTheTurnOrMirror) {
    // A level pixel is measured by its sides on the screen: a mirrored,
    // flipped, half-turned or turned camera of the same scale chooses the
    // level the plain one does, and finds every tile under the view's
    // corners (a turned view of the whole array's middle reaches beyond it).
    const std::vector<PyramidLevel> pyramid{level(1, 1, 1024, 1024, 64, 64), level(2, 2, 512, 512, 64, 64),
                                            level(4, 4, 256, 256, 64, 64)};
    // A level-1 pixel is 0.8 device pixels on the screen (away from the threshold
    // of 1, which the f32 values of a turn cannot hold exactly).
    const ViewParams plain = view_showing(192, 832, 192, 832, 256, 256);
    const double c = std::cos(0.35), s = std::sin(0.35);
    struct Case {
        const char* name;
        double a, b, cc, d;
    };
    const Case cases[] = {{"x mirrored", -1, 0, 0, 1}, {"y down", 1, 0, 0, -1}, {"half turn", -1, 0, 0, -1},
                          {"turned 20 degrees", c, s, -s, c}, {"turned 0.5 degrees", std::cos(0.0087), std::sin(0.0087),
                                                               -std::sin(0.0087), std::cos(0.0087)}};
    const std::uint32_t want = select_resolution_level(plain, std::nullopt, pyramid);
    EXPECT_EQ(want, 1u);
    const auto straight = get_visible_tiles(plain, std::nullopt, pyramid[want], level_model_matrix(pyramid[want]));
    for (const Case& k : cases) {
        const ViewParams v = view_mapped(plain, k.a, k.b, k.cc, k.d);
        EXPECT_EQ(select_resolution_level(v, std::nullopt, pyramid), want) << k.name;
        const auto tiles = get_visible_tiles(v, std::nullopt, pyramid[want], level_model_matrix(pyramid[want]));
        // Every tile the plain view shows, and for a turn the ones its
        // corners reach.
        for (const VisibleTile& t : straight)
            EXPECT_NE(std::find(tiles.begin(), tiles.end(), t), tiles.end()) << k.name << " " << t.tx << " " << t.ty;
        EXPECT_GE(tiles.size(), straight.size()) << k.name;
    }
    const auto turned = get_visible_tiles(view_mapped(plain, c, s, -s, c), std::nullopt, pyramid[want],
                                          level_model_matrix(pyramid[want]));
    EXPECT_GT(turned.size(), straight.size());
}

TEST(MultiscaleUtils, TheLayersBoundsAreItsArea) {
    // The camera's view fills the layer's own area: given the left half of
    // the output, a layer shows the same data across half the pixels, and
    // takes the coarser level that suits it; its tiles are the same.
    const std::vector<PyramidLevel> pyramid{level(1, 1, 1024, 1024, 64, 64), level(2, 2, 512, 512, 64, 64),
                                            level(4, 4, 256, 256, 64, 64)};
    const ViewParams v = view_showing(0, 1024, 0, 1024, 512, 512);
    const MarginParams left_half{0.0f, 256.0f, 0.0f, 0.0f};
    EXPECT_EQ(select_resolution_level(v, std::nullopt, pyramid), 1u);
    EXPECT_EQ(select_resolution_level(v, left_half, pyramid), 2u);
    const Mat4f m = level_model_matrix(pyramid[1]);
    EXPECT_EQ(get_visible_tiles(v, left_half, pyramid[1], m), get_visible_tiles(v, std::nullopt, pyramid[1], m));
    // An area that shows half the data: half the tiles across.
    const ViewParams half = view_showing(0, 512, 0, 1024, 512, 512);
    EXPECT_EQ(get_visible_tiles(half, left_half, pyramid[1], m).size(), 32u);
}

TEST(MultiscaleUtils, VisibleTilesOfTheWholeArray) {
    const PyramidLevel l = level(1, 1, 1500, 1000, 256, 256);
    const auto tiles = get_visible_tiles(view_showing(0, 1500, 0, 1000, 300, 200), std::nullopt, l, kMultiscaleIdentity);
    ASSERT_EQ(tiles.size(), 24u);
    // Bottom row first; world y grows downward from the array's top edge.
    EXPECT_EQ(tiles.front(), (VisibleTile{0, 744, 256, 1000, 0, 256, 744, 1000, 0, 0}));
    EXPECT_EQ(tiles.back(), (VisibleTile{1280, 0, 1500, 232, 1280, 1500, 0, 232, 5, 3}));
    EXPECT_EQ(tiles[6].ty, 1);
    EXPECT_EQ(tiles[6].tx, 0);
}

TEST(MultiscaleUtils, VisibleTilesOfPartialViews) {
    const PyramidLevel l = level(1, 1, 1500, 1000, 256, 256);
    // x in [-300.5, 100.2]: pixel columns 0 to 101, grid column 0 only.
    const auto left = get_visible_tiles(view_showing(-300.5, 100.2, 0, 1000, 300, 200), std::nullopt, l, kMultiscaleIdentity);
    ASSERT_EQ(left.size(), 4u);
    for (const VisibleTile& t : left) EXPECT_EQ(t.tx, 0);
    // Entirely left of the array, entirely above it: nothing.
    EXPECT_TRUE(get_visible_tiles(view_showing(-900, -10, 0, 1000, 300, 200), std::nullopt, l, kMultiscaleIdentity).empty());
    EXPECT_TRUE(get_visible_tiles(view_showing(0, 1500, 1200, 1300, 300, 200), std::nullopt, l, kMultiscaleIdentity).empty());
    // A scaled level: the model matrix maps pixels to data units.
    const PyramidLevel scaled = level(0.5, 0.5, 1500, 1000, 256, 256);
    const Mat4f m{0.5f, 0, 0, 0, 0, 0.5f, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    const auto s = get_visible_tiles(view_showing(0, 100, 0, 100, 100, 100), std::nullopt, scaled, m);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].x1, 128.0);  // world edges in scaled units
    EXPECT_EQ(s[0].y0, 372.0);
    // Bounds that are not numbers list nothing.
    ViewParams nan_view = view_showing(0, 1, 0, 1, 10, 10);
    (*nan_view.camera_view)[0] = std::numeric_limits<float>::quiet_NaN();
    (*nan_view.camera_view)[5] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_TRUE(get_visible_tiles(nan_view, std::nullopt, l, kMultiscaleIdentity).empty());
}

TEST(MultiscaleUtils, VisibleTileFailures) {
    const ViewParams v = view_showing(-1e9, 1e9, -1e9, 1e9, 100, 100);
    const Mat4f singular{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    EXPECT_EQ(multiscale_error_of([&] { get_visible_tiles(v, std::nullopt, level(1, 1), singular); }),
              "model_matrix must be invertible to compute visible tiles");
    EXPECT_EQ(multiscale_error_of([&] { pick_visible_tile({}, 10, 0, 0, singular); }),
              "model_matrix must be invertible to pick tiles");
    EXPECT_NE(multiscale_error_of([&] { get_visible_tiles(v, std::nullopt, level(1, 1, 100, 100, 0, 10), kMultiscaleIdentity); })
                  .find("chunk extent of 0"),
              std::string::npos);
    // A zoom-out over a huge level with tiny chunks is refused, not listed.
    const std::string many = multiscale_error_of([&] { get_visible_tiles(v, std::nullopt, level(1, 1, 1u << 20, 1u << 20, 1, 1), kMultiscaleIdentity); });
    EXPECT_NE(many.find("1099511627776 tiles"), std::string::npos) << many;
    EXPECT_NE(many.find("more than the 16384 tiles a level may draw: zoom in, or use a multiscale with larger chunks "
                        "or more levels"),
              std::string::npos)
        << many;
    EXPECT_EQ(get_visible_tiles(v, std::nullopt, level(1, 1, 1024, 1024, 8, 8), kMultiscaleIdentity).size(), 16384u);
}

// Views whose edges fall on cell borders list the cells inside and no cell
// that only touches an edge, although the edges, held in f32 metres, map to
// level pixels a rounding off the border.
TEST(MultiscaleUtils, CellsThatOnlyTouchTheViewAreNotListed) {
    const double um = 1e-6;
    const PyramidLevel l = level(um, um, 512, 512, 1, 1);
    const Mat4f m{1e-6f, 0, 0, 0, 0, 1e-6f, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    struct Case {
        double x0, x1;  // the view's x range, in level pixels (y likewise)
        std::int32_t first, last;
    };
    const Case cases[] = {
        {0, 128, 0, 127},        // 128 x 128 cells: the most a level may draw
        {128, 256, 128, 255},
        {192, 320, 192, 319},
        {0.5, 64.5, 0, 64},      // half a pixel over a border: the cell beyond it too
        {127.5, 191.5, 127, 191},
        {10, 10.001, 10, 10},    // narrower than a pixel: its cell
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.x0);
        const auto tiles = get_visible_tiles(view_showing(c.x0 * um, c.x1 * um, c.x0 * um, c.x1 * um, 64, 64), std::nullopt, l, m);
        const auto side = static_cast<std::size_t>(c.last - c.first + 1);
        ASSERT_EQ(tiles.size(), side * side);
        EXPECT_EQ(tiles.front().tx, c.first);
        EXPECT_EQ(tiles.front().ty, c.first);
        EXPECT_EQ(tiles.back().tx, c.last);
        EXPECT_EQ(tiles.back().ty, c.last);
    }
}

TEST(MultiscaleUtils, PickVisibleTile) {
    const PyramidLevel l = level(1, 1, 1500, 1000, 256, 256);
    const auto tiles = get_visible_tiles(view_showing(0, 1500, 0, 1000, 300, 200), std::nullopt, l, kMultiscaleIdentity);
    struct Case {
        double x, y;
        std::optional<std::size_t> want;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {10, 10, 0},            // bottom-left cell
        {256, 10, 0},           // on the edge of two cells: the earlier one
        {257, 10, 1},
        {1499, 999, 23},        // top-right cell
        {1500, 1000, 23},       // edges are inside
        {1500.5, 10, std::nullopt},
        {-1, 10, std::nullopt},
        {nan, 10, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(pick_visible_tile(tiles, l.height, c.x, c.y, kMultiscaleIdentity), c.want) << c.x;
    // Through a scaling matrix the data point is mapped back to pixels.
    const Mat4f m{2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    EXPECT_EQ(pick_visible_tile(tiles, l.height, 514, 20, m), std::optional<std::size_t>(1));
}

TEST(MultiscaleUtils, SaturatingCast) {
    EXPECT_EQ(saturating_f64_to_i32(std::numeric_limits<double>::quiet_NaN()), 0);
    EXPECT_EQ(saturating_f64_to_i32(1e300), std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(saturating_f64_to_i32(-1e300), std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(saturating_f64_to_i32(-2.7), -2);
}

namespace {

using Level = LevelSublayers<OmeZarrBitmapLayer>;

Level level_with(std::vector<TileBounds> bounds, std::vector<bool> incomplete) {
    Level l;
    l.tile_bounds = std::move(bounds);
    l.tile_incomplete = std::move(incomplete);
    return l;
}

}  // namespace

TEST(MultiscaleOcclusion, CoarseTilesUnderLoadedFinerTiles) {
    const TileBounds coarse{0, 0, 4, 4};
    // Four finer tiles whose edges coincide with the coarse tile's.
    const std::vector<TileBounds> quarter{{0, 0, 2, 2}, {2, 0, 4, 2}, {0, 2, 2, 4}, {2, 2, 4, 4}};
    struct Case {
        const char* what;
        std::vector<Level> levels;
        bool want;
    };
    const Case cases[] = {
        {"covered with coinciding edges", {level_with(quarter, {false, false, false, false})}, true},
        {"one finer tile incomplete", {level_with(quarter, {false, true, false, false})}, false},
        {"finer level still loading", {level_with(quarter, {})}, false},
        {"finer tiles cover a part", {level_with({{0, 0, 2, 2}, {2, 0, 4, 2}}, {false, false})}, false},
        {"a tile that only touches does not count", {level_with({{0, 0, 4, 3}, {0, 4, 4, 6}}, {false, false})}, false},
        {"the bounding box counts, not the union", {level_with({{0, 0, 2, 2}, {2, 2, 4, 4}}, {false, false})}, true},
        {"no overlapping tile", {level_with({{5, 5, 6, 6}}, {false})}, false},
        {"a later loaded level covers",
         {level_with(quarter, {true, false, false, false}), level_with({{-1, -1, 5, 5}}, {false})},
         true},
        {"NaN edges never overlap", {level_with({{std::nan(""), 0, 4, 4}}, {false})}, false},
    };
    for (const Case& c : cases) {
        std::vector<Level> levels;
        levels.push_back(level_with({coarse}, {false}));
        for (const Level& l : c.levels) levels.push_back(l);
        EXPECT_EQ(is_tile_occluded(levels, coarse, 1), c.want) << c.what;
        // From past the last level nothing occludes.
        EXPECT_FALSE(is_tile_occluded(levels, coarse, levels.size())) << c.what;
    }
}

TEST(MultiscaleUtils, LevelModelMatrix) {
    const Mat4f m = level_model_matrix(level(0.5e-6, 2e-6));
    EXPECT_EQ(m[0], 0.5e-6f);
    EXPECT_EQ(m[5], 2e-6f);
    EXPECT_EQ(m[10], 1.0f);
    EXPECT_EQ(m[15], 1.0f);
    EXPECT_EQ(m[12], 0.0f);
    EXPECT_EQ(m[1], 0.0f);
}
