/*
 * Checks two mappings from data to output coordinates: a linear one usable in both directions, and
 * a band one that gives names slots along a range. The linear tests run tables of scales through
 * scale and invert, covering reversed, clamped, NaN and near-zero-width intervals. The band tests
 * write layout fields directly and then read step, bandwidth and positions, so rescale has to run
 * after the last field change.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "zelto_core/common.hpp"
#include "zelto_core/d3/scale.hpp"

using zelto::d3::ScaleBand;
using zelto::d3::ScaleLinear;

namespace {
constexpr double kScaleNaN = std::numeric_limits<double>::quiet_NaN();

// NaN never equals itself, so EXPECT_DOUBLE_EQ would fail even where NaN is the right answer.
// Branching on want still rejects a NaN that appears in place of a number.
void expect_same(double got, double want, const std::string& what) {
    if (std::isnan(want))
        EXPECT_TRUE(std::isnan(got)) << what << ": " << got;
    else
        EXPECT_DOUBLE_EQ(got, want) << what;
}
}  // namespace

TEST(ScaleLinear, ScaleAndInvert) {
    struct Case {
        ScaleLinear s;
        double x, scaled;
    };
    // Without clamping the line runs on past its ends: x = 20 gives 200. Clamping limits x by
    // value, not by array position, so on domain [10, 0] an x of 20 stops at 10 and gives 0.
    const Case cases[] = {
        {{{0, 10}, {0, 100}, false}, 5, 50},
        {{{0, 10}, {0, 100}, false}, 20, 200},
        {{{0, 10}, {0, 100}, false}, -5, -50},
        {{{0, 10}, {0, 100}, false}, kScaleNaN, kScaleNaN},
        {{{10, 0}, {0, 100}, false}, 0, 100},
        {{{10, 0}, {0, 100}, false}, 5, 50},
        {{{10, 0}, {0, 100}, false}, 10, 0},
        {{{0, 10}, {100, 0}, false}, 2, 80},
        {{{-1, 1}, {0, 10}, false}, 0, 5},
        // Clamped to the domain; a NaN input becomes the smaller end.
        {{{0, 10}, {0, 100}, true}, 20, 100},
        {{{0, 10}, {0, 100}, true}, -5, 0},
        {{{0, 10}, {0, 100}, true}, kScaleNaN, 0},
        {{{0, 10}, {0, 100}, true}, 5, 50},
        {{{10, 0}, {0, 100}, true}, 20, 0},
        {{{10, 0}, {0, 100}, true}, -5, 100},
        {{{10, 0}, {0, 100}, true}, kScaleNaN, 100},
        // Degenerate domains map everything to the middle of the range.
        {{{3, 3 + 1e-7}, {0, 100}, false}, 3, 50},
        {{{3, 3 + 1e-7}, {0, 100}, false}, -1e9, 50},
        {{{3, 3}, {20, 40}, true}, 7, 30},
        {{{3 + 1e-7, 3}, {0, 100}, false}, 3, 50},
        {{{kScaleNaN, 3}, {0, 100}, false}, 3, 50},
        {{{0, 10}, {7, 7}, false}, 4, 7},
    };
    for (const auto& c : cases) {
        const std::string what = "domain [" + std::to_string(c.s.domain[0]) + ", " +
                                 std::to_string(c.s.domain[1]) + "] clamp " +
                                 std::to_string(c.s.clamp) + " x " + std::to_string(c.x);
        expect_same(c.s.scale(c.x), c.scaled, what);
    }
}

TEST(ScaleLinear, InvertIsTheInverseMapping) {
    struct Case {
        ScaleLinear s;
        double y, inverted;
    };
    // Clamping acts on y before it is mapped back: with range [100, 0], y = 200 stops at 100 and
    // gives 0. A range 5e-7 wide already counts as degenerate, since dividing by it would throw y
    // = 1e9 far outside the domain.
    const Case cases[] = {
        {{{0, 10}, {0, 100}, false}, 50, 5},
        {{{0, 10}, {0, 100}, false}, 200, 20},
        {{{10, 0}, {0, 100}, false}, 100, 0},
        {{{0, 10}, {100, 0}, false}, 80, 2},
        {{{0, 10}, {100, 0}, false}, kScaleNaN, kScaleNaN},
        // Clamped to the range.
        {{{0, 10}, {0, 100}, true}, 200, 10},
        {{{0, 10}, {100, 0}, true}, 200, 0},
        {{{0, 10}, {100, 0}, true}, kScaleNaN, 10},
        // A degenerate range gives the middle of the domain.
        {{{0, 10}, {7, 7 + 5e-7}, false}, 7, 5},
        {{{0, 10}, {7, 7 + 5e-7}, false}, 1e9, 5},
        {{{2, 4}, {7, 7}, true}, -3, 3},
    };
    for (const auto& c : cases) {
        const std::string what = "range [" + std::to_string(c.s.range[0]) + ", " +
                                 std::to_string(c.s.range[1]) + "] clamp " +
                                 std::to_string(c.s.clamp) + " y " + std::to_string(c.y);
        expect_same(c.s.invert(c.y), c.inverted, what);
    }
}

TEST(ScaleBand, DefaultsAndEmptyDomain) {
    ScaleBand b;
    EXPECT_EQ(b.range, (std::array<double, 2>{0, 1}));
    EXPECT_DOUBLE_EQ(b.step, 1);
    EXPECT_DOUBLE_EQ(b.bandwidth, 1);
    EXPECT_TRUE(b.index.empty());
    b.range = {0, 100};
    // range is a plain array, so assigning it leaves step and bandwidth unchanged until rescale
    // runs. With no names the whole range acts as one step.
    b.rescale();
    EXPECT_DOUBLE_EQ(b.step, 100);
    EXPECT_DOUBLE_EQ(b.bandwidth, 100);
    EXPECT_THROW(b.scale("a"), zelto::Error);
}

TEST(ScaleBand, Layouts) {
    struct Case {
        std::string what;
        std::vector<std::string> domain;
        std::array<double, 2> range;
        double padding_inner, padding_outer, align;
        bool round;
        double step, bandwidth;
        std::vector<double> positions;  // in the order of the distinct names a, b, c, d
    };
    // In these rows step is the range length over (count - inner + 2 * outer). Outer padding 1
    // with two names gives 100 / 4 = 25, and align splits the unused 50, so a starts at 0, 25 or
    // 50. Rounding takes 33.3 down to 33 and the start 0.5 up to 1. A repeated name still uses a
    // slot, and its last slot wins.
    const Case cases[] = {
        {"defaults", {"a", "b", "c", "d"}, {0, 100}, 0, 0, 0.5, false, 25, 25, {0, 25, 50, 75}},
        {"descending", {"a", "b", "c", "d"}, {100, 0}, 0, 0, 0.5, false, 25, 25, {100, 75, 50, 25}},
        {"inner padding", {"a", "b", "c", "d"}, {0, 100}, 0.2, 0, 0.5, false, 100 / 3.8, 80 / 3.8,
         {0, 100 / 3.8, 200 / 3.8, 300 / 3.8}},
        {"outer padding", {"a", "b"}, {0, 100}, 0, 1, 0.5, false, 25, 25, {25, 50}},
        {"align start", {"a", "b"}, {0, 100}, 0, 1, 0, false, 25, 25, {0, 25}},
        {"align end", {"a", "b"}, {0, 100}, 0, 1, 1, false, 25, 25, {50, 75}},
        {"align end descending", {"a", "b"}, {100, 0}, 0, 1, 1, false, 25, 25, {50, 25}},
        {"round", {"a", "b", "c"}, {0, 100}, 0, 0, 0.5, true, 33, 33, {1, 34, 67}},
        {"repeated name", {"a", "b", "c", "a"}, {0, 100}, 0, 0, 0.5, false, 25, 25, {75, 25, 50}},
        {"offset range", {"a", "b"}, {10, 30}, 0, 0, 0.5, false, 10, 10, {10, 20}},
    };
    const char* names[] = {"a", "b", "c", "d"};
    for (const auto& c : cases) {
        ScaleBand b;
        b.padding_inner = c.padding_inner;
        b.padding_outer = c.padding_outer;
        b.align = c.align;
        b.round = c.round;
        // set_domain lays the bands out with the range held at that moment, still [0, 1] here, so
        // the later range change needs its own rescale.
        b.set_domain(c.domain);
        b.range = c.range;
        b.rescale();
        EXPECT_DOUBLE_EQ(b.step, c.step) << c.what;
        EXPECT_DOUBLE_EQ(b.bandwidth, c.bandwidth) << c.what;
        ASSERT_EQ(b.index.size(), c.positions.size()) << c.what;
        for (std::size_t i = 0; i < c.positions.size(); ++i)
            EXPECT_NEAR(b.scale(names[i]), c.positions[i], 1e-9) << c.what << " " << names[i];
        EXPECT_THROW(b.scale("e"), zelto::Error) << c.what;
    }
}

TEST(ScaleBand, SetDomainRescalesWithTheCurrentRange) {
    ScaleBand b;
    b.range = {0, 10};
    b.set_domain({"x", "y"});
    EXPECT_DOUBLE_EQ(b.step, 5);
    EXPECT_DOUBLE_EQ(b.scale("y"), 5);
    // The new domain replaces the old one, so y moves to the first slot and x becomes unknown.
    b.set_domain({"y"});
    EXPECT_DOUBLE_EQ(b.scale("y"), 0);
    EXPECT_THROW(b.scale("x"), zelto::Error);
}
