#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "zelto_core/layers/far_geometry.hpp"
#include "zelto_core/layers/layer_common.hpp"

using namespace zelto;
using namespace zelto::layers;

namespace {

ViewParams view_200_by_100() {
    ViewParams v;
    v.width = 200;
    v.height = 100;
    v.margins = MarginParams{10.0f, 30.0f, 5.0f, 15.0f};
    return v;
}

// The area of that size on an output of 100 x 100 pixels (its far margins
// what is left of the output; the draw area meets it by its edges).
LayerRect rect(float left, float top, float width, float height) {
    LayerRect r;
    r.left = left;
    r.top = top;
    r.width = width;
    r.height = height;
    r.right = static_cast<float>(100.0 - double(left) - double(width));
    r.bottom = static_cast<float>(100.0 - double(top) - double(height));
    r.output_width = r.output_height = 100;
    return r;
}

}  // namespace

TEST(LayerRect, BoundsReplaceTheViewMargins) {
    ViewParams v = view_200_by_100();
    const auto from_view = layer_rect(v, std::nullopt);
    EXPECT_EQ(from_view.left, 10.0f);
    EXPECT_EQ(from_view.top, 5.0f);
    EXPECT_EQ(from_view.width, 160.0f);
    EXPECT_EQ(from_view.height, 80.0f);
    // Bounds with no sides: the whole output.
    const auto whole = layer_rect(v, MarginParams{});
    EXPECT_EQ(whole.left, 0.0f);
    EXPECT_EQ(whole.width, 200.0f);
    EXPECT_EQ(whole.height, 100.0f);
}

TEST(LayerDrawArea, ClipsToTheTargetOrDrawsNothing) {
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* what;
        LayerRect rect;
        // Expected scissor (x, y, width, height), or none when nothing is drawn.
        std::optional<std::array<std::uint32_t, 4>> scissor;
    };
    const Case cases[] = {
        {"inside", rect(10, 5, 80, 90), std::array<std::uint32_t, 4>{10, 5, 80, 90}},
        {"fractional edges truncate", rect(10.7f, 5.2f, 80.9f, 90.5f), std::array<std::uint32_t, 4>{10, 5, 80, 90}},
        {"left of the target", rect(-20, 0, 50, 100), std::array<std::uint32_t, 4>{0, 0, 50, 100}},
        {"past the right edge", rect(60, 0, 80, 100), std::array<std::uint32_t, 4>{60, 0, 40, 100}},
        {"past the bottom edge", rect(0, 90, 100, 30), std::array<std::uint32_t, 4>{0, 90, 100, 10}},
        {"wholly right of the target", rect(100, 0, 50, 100), std::nullopt},
        {"wholly above the target", rect(0, -60, 100, 50), std::nullopt},
        {"margins wider than the output", rect(60, 0, -20, 100), std::nullopt},
        {"zero width", rect(0, 0, 0, 100), std::nullopt},
        {"zero height", rect(0, 0, 100, 0), std::nullopt},
        {"not a number", rect(nan, 0, 100, 100), std::nullopt},
        {"infinite size", rect(0, 0, inf, 100), std::nullopt},
        {"wholly far left of the target", rect(-20000, 0, 100, 100), std::nullopt},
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

// A rectangle beyond what a device accepts as a viewport is drawn in one over
// its part on the target, its NDC moved there: its edges stay where the whole
// viewport would put them.
TEST(LayerDrawArea, LargerThanAViewportDrawsThePartOnTheTarget) {
    struct Case {
        const char* what;
        LayerRect rect;
        std::array<float, 4> viewport;
        std::array<std::uint32_t, 4> scissor;
    };
    const Case cases[] = {
        {"larger than any texture", rect(0, 0, 9000, 100), {0, 0, 100, 100}, {0, 0, 100, 100}},
        // (The scissor keeps its rule: each value truncated, negative ones to 0.)
        {"from far outside the device's range", rect(-20000, 0, 20050, 100), {0, 0, 50, 100}, {0, 0, 100, 100}},
        {"around the target", rect(-1e6f, -1e6f, 2e6f + 100, 2e6f + 100), {0, 0, 100, 100}, {0, 0, 100, 100}},
        {"taller, from above", rect(10, -8150, 80, 8230), {10, 0, 80, 80}, {10, 0, 80, 100}},
    };
    for (const auto& c : cases) {
        const auto area = draw_area(c.rect, 100, 100, 8192);
        ASSERT_TRUE(area.has_value()) << c.what;
        EXPECT_EQ((std::array<float, 4>{area->x, area->y, area->width, area->height}), c.viewport) << c.what;
        EXPECT_EQ((std::array<std::uint32_t, 4>{area->scissor_x, area->scissor_y, area->scissor_width,
                                                area->scissor_height}),
                  c.scissor)
            << c.what;
        // The rectangle's NDC corners (-1, 1) and (1, -1) (top-left,
        // bottom-right) land at its corners in target pixels.
        const auto& m = area->ndc_map;
        const auto pixel_x = [&](double n) { return area->x + (n * m[0] + m[2] + 1.0) / 2.0 * area->width; };
        const auto pixel_y = [&](double n) { return area->y + (1.0 - (n * m[1] + m[3])) / 2.0 * area->height; };
        const double tol = 1e-6 * (std::abs(c.rect.width) + std::abs(c.rect.height));
        EXPECT_NEAR(pixel_x(-1.0), c.rect.left, tol) << c.what;
        EXPECT_NEAR(pixel_x(1.0), double(c.rect.left) + c.rect.width, tol) << c.what;
        EXPECT_NEAR(pixel_y(1.0), c.rect.top, tol) << c.what;
        EXPECT_NEAR(pixel_y(-1.0), double(c.rect.top) + c.rect.height, tol) << c.what;
    }
}

TEST(LayerColumns, LengthMismatchNamesBothColumns) {
    const NumericData column(std::vector<float>{1, 2});
    EXPECT_NO_THROW(check_column_len("position_y0", column, "position_x0", 2));
    try {
        check_column_len("position_y0", column, "position_x0", 3);
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), "position_y0 has length 2 but position_x0 has length 3");
    }
}

// The allocator hands out consecutive numbers and records each binding's
// layout and group entries under the same number; a preparation given next()
// gets the numbers its textures are then recorded at.
TEST(LayerBindings, NumbersInOrderWithBothEntries) {
    auto fake = [](std::uintptr_t v) { return reinterpret_cast<void*>(v); };
    Bindings b;
    EXPECT_EQ(b.next(), 0u);
    EXPECT_EQ(b.buffer(static_cast<WGPUBuffer>(fake(0x10)), 352, WGPUBufferBindingType_Uniform,
                       WGPUShaderStage_Vertex | WGPUShaderStage_Fragment),
              0u);
    EXPECT_EQ(b.texture(static_cast<WGPUTextureView>(fake(0x20)), WGPUTextureSampleType_Uint, WGPUShaderStage_Vertex),
              1u);
    EXPECT_EQ(b.textures({}, WGPUShaderStage_Fragment), 2u);  // none: the next number, nothing recorded
    EXPECT_EQ(b.sampler(static_cast<WGPUSampler>(fake(0x30)), WGPUSamplerBindingType_Filtering,
                        WGPUShaderStage_Fragment),
              2u);
    std::array<PreparedColorTexture, 2> module{};
    module[0].view.reset(static_cast<WGPUTextureView>(fake(0x40)));
    module[1].view.reset(static_cast<WGPUTextureView>(fake(0x50)));
    module[1].sample_type = WGPUTextureSampleType_Sint;
    EXPECT_EQ(b.textures(module, WGPUShaderStage_Fragment), 3u);
    for (auto& t : module) t.view.release();  // not made by a device
    EXPECT_EQ(b.next(), 5u);

    const auto layout = b.layout();
    const auto entries = b.entries();
    ASSERT_EQ(layout.size(), 5u);
    ASSERT_EQ(entries.size(), 5u);
    for (std::uint32_t i = 0; i < 5; ++i) {
        EXPECT_EQ(layout[i].binding, i);
        EXPECT_EQ(entries[i].binding, i);
    }
    EXPECT_EQ(layout[0].buffer.type, WGPUBufferBindingType_Uniform);
    EXPECT_EQ(layout[0].visibility, WGPUShaderStage_Vertex | WGPUShaderStage_Fragment);
    EXPECT_EQ(entries[0].buffer, fake(0x10));
    EXPECT_EQ(entries[0].size, 352u);
    EXPECT_EQ(layout[1].texture.sampleType, WGPUTextureSampleType_Uint);
    EXPECT_EQ(layout[1].visibility, WGPUShaderStage_Vertex);
    EXPECT_EQ(entries[1].textureView, fake(0x20));
    EXPECT_EQ(layout[2].sampler.type, WGPUSamplerBindingType_Filtering);
    EXPECT_EQ(entries[2].sampler, fake(0x30));
    EXPECT_EQ(layout[3].texture.sampleType, WGPUTextureSampleType_UnfilterableFloat);
    EXPECT_EQ(layout[4].texture.sampleType, WGPUTextureSampleType_Sint);
    EXPECT_EQ(layout[4].visibility, WGPUShaderStage_Fragment);
    EXPECT_EQ(entries[4].textureView, fake(0x50));
}

namespace {

Mat4f plane_map(float xx, float xy, float yx, float yy, float tx, float ty) {
    return Mat4f{xx, yx, 0, 0, xy, yy, 0, 0, 0, 0, 1, 0, tx, ty, 0, 1};
}

}  // namespace

TEST(LayerPlacement, DataSizesUnderMapsWithoutTurnAreTheirAxisExtentsToTheBit) {
    // The sizes as the extents of the image of (v, v): its y part for lines
    // and outlines, the mean of both parts for points.  Under every camera
    // and model matrix that neither turns nor shears (mirrors, unequal
    // scales, translations, views narrow and far from the origin), the
    // lengths along the data's axes are these values exactly.
    const std::vector<Mat4f> cameras = {
        plane_map(1, 0, 0, 1, 0, 0),      plane_map(-1, 0, 0, 1, 0, 0),      plane_map(1, 0, 0, -1, 0.2f, 0),
        plane_map(0.37f, 0, 0, 7, -0.3f, 0.1f), plane_map(-2.5e3f, 0, 0, 1e-6f, 4, -9),
        plane_map(1e6f, 0, 0, 1e6f, -2e6f + 0.37f, 5e5f)};
    const std::vector<std::optional<Mat4f>> models = {std::nullopt, plane_map(0.125f, 0, 0, 0.125f, 0.5f, 0.25f),
                                                      plane_map(-3, 0, 0, 0.01f, 0, 2)};
    for (const AspectRatioMode aspect : {AspectRatioMode::Ignore, AspectRatioMode::Contain, AspectRatioMode::Cover})
        for (const Mat4f& camera : cameras)
            for (const auto& model : models)
                for (const UnitsMode ux : {UnitsMode::Data, UnitsMode::Pixels}) {
                    ViewParams v = view_200_by_100();
                    v.aspect_ratio_mode = aspect;
                    v.camera_view = camera;
                    const far_geometry::Placement placement(v, std::nullopt, ux, UnitsMode::Data, model);
                    const LayerPlacement& g = placement.pixels();
                    for (const float w : {0.125f, 3.0f, 1e-3f, 2.5e4f}) {
                        const auto [sx, sy] = g.size(w, w);
                        EXPECT_EQ(g.line_width(w, UnitsMode::Data), std::fabs(sy));
                        EXPECT_EQ(g.to_pixels(w, UnitsMode::Data), (std::fabs(sx) + std::fabs(sy)) / 2.0f);
                    }
                }
}

TEST(LayerPlacement, DataSizesKeepTheirLengthUnderEveryTurn) {
    // A camera or model matrix turned by any angle (with the aspect-ratio fit
    // keeping pixels square) draws a size in data units as long as unturned.
    ViewParams v = view_200_by_100();
    v.aspect_ratio_mode = AspectRatioMode::Contain;
    const auto turned = [](double degrees, float k) {
        const double a = degrees * 3.14159265358979323846 / 180.0;
        const float c = static_cast<float>(k * std::cos(a)), s = static_cast<float>(k * std::sin(a));
        return plane_map(c, -s, s, c, 0.1f, -0.2f);
    };
    for (const bool camera_turns : {true, false}) {
        float line0 = 0.0f, point0 = 0.0f;
        for (int degrees = 0; degrees < 360; degrees += 15) {
            v.camera_view = camera_turns ? turned(degrees, 1.5f) : plane_map(1.5f, 0, 0, 1.5f, 0.1f, -0.2f);
            const std::optional<Mat4f> model = camera_turns ? std::nullopt : std::optional(turned(degrees, 0.5f));
            const far_geometry::Placement placement(v, std::nullopt, UnitsMode::Data, UnitsMode::Data, model);
            const float line = placement.pixels().line_width(0.125f, UnitsMode::Data);
            const float point = placement.pixels().to_pixels(0.125f, UnitsMode::Data);
            if (degrees == 0) {
                line0 = line;
                point0 = point;
                EXPECT_GT(line0, 0.0f);
            }
            SCOPED_TRACE(std::to_string(degrees) + (camera_turns ? " degrees, camera" : " degrees, model"));
            EXPECT_NEAR(line, line0, 1e-5 * line0);
            EXPECT_NEAR(point, point0, 1e-5 * point0);
        }
    }
}
