#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "zelto_core/layers/point_layer.hpp"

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
