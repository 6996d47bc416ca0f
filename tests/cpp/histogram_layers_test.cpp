/*
 * Checks the pure helper functions behind two histogram layers, without rendering anything. The
 * first test builds memo keys from layer parameters, a range and a reduction road, and compares
 * them as text. The later ones check the precomputed layer's geometry: bar edges are derived from
 * the bin range, a bin range too narrow for its bins is widened, and equal quantity ends are moved
 * apart. The extent then puts the two ranges on the axes that the bar orientation selects.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "zelto_core/composite_layers/histogram_layer.hpp"
#include "zelto_core/composite_layers/precomputed_histogram_layer.hpp"

using namespace zelto;
using namespace zelto::composite_layers;

TEST(HistogramLayer, MemoKeysCarryTheRangeTextsADigestOfTheDataAndTheRoad) {
    HistogramLayerParams p;
    p.layer_id = "h";
    p.num_bins = 7;
    p.data = SharedF32(std::vector<float>{1.0f, 2.0f});
    const cache::MemoKey key = histogram_layer::counts_key(p, -0.0f, 1e5f, "cpu");
    // The fatal form stops the test here if the key is short, because the lines below index up to
    // element 6.
    ASSERT_EQ(key.size(), 7u);
    EXPECT_EQ(key[0], "histogram");
    EXPECT_EQ(key[1], "h");
    EXPECT_EQ(key[3], "7");
    // The range ends are compared as text: negative zero keeps its sign, and 1e5 is written out in
    // full without an exponent.
    EXPECT_EQ(key[4], "-0");
    EXPECT_EQ(key[5], "100000");
    EXPECT_EQ(key[6], "cpu");
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    EXPECT_EQ(histogram_layer::counts_key(p, nan, -inf, "cpu")[4], "NaN");
    EXPECT_EQ(histogram_layer::counts_key(p, 0.25f, -inf, "cpu")[4], "0.25");
    EXPECT_EQ(histogram_layer::counts_key(p, 0.25f, -inf, "cpu")[5], "-inf");

    HistogramLayerParams other = p;
    other.data = SharedF32(std::vector<float>{1.0f, 3.0f});
    EXPECT_NE(histogram_layer::extent_key(p, "cpu"), histogram_layer::extent_key(other, "cpu"));
    EXPECT_NE(histogram_layer::counts_key(p, 0, 1, "cpu"), histogram_layer::counts_key(other, 0, 1, "cpu"));
    // A copy of the parameters must produce an equal key, otherwise a repeated request would miss
    // its stored entry.
    EXPECT_EQ(histogram_layer::extent_key(p, "cpu"), histogram_layer::extent_key(HistogramLayerParams(p), "cpu"));
    // Each reduction road has its own entries.
    EXPECT_NE(histogram_layer::extent_key(p, "cpu"), histogram_layer::extent_key(p, "device"));
    EXPECT_NE(histogram_layer::counts_key(p, 0, 1, "cpu"), histogram_layer::counts_key(p, 0, 1, "device"));
}

TEST(PrecomputedHistogramLayer, EdgesOnlyForBinsThatCanHaveABar) {
    ViewParams view;
    view.width = 100;
    view.height = 100;
    PrecomputedHistogramLayerParams p;
    // With about 4.29 billion bins, one edge pair per bin would take many gigabytes. The last
    // argument, 3, bounds both arrays instead.
    p.num_bins = 4294967295u;
    p.bin_max = 4294967295.0f;
    const auto edges = precomputed_histogram_layer::bar_edges(view, p, 3);
    ASSERT_EQ(edges.lower.size(), 3u);
    EXPECT_EQ(edges.upper.size(), 3u);
    // Bins are about one unit wide here, so the third bar runs from 2 to 3 and its edges sum to 5.
    EXPECT_FLOAT_EQ(edges.lower[2] + edges.upper[2], 5.0f);
}

TEST(PrecomputedHistogramLayer, RangesTooNarrowForTheirBinsAreSpread) {
    namespace ph = precomputed_histogram_layer;
    const float big = std::numeric_limits<float>::max();
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The next float above 1, one step of 2^-23 away.
    const float one_up = std::nextafter(1.0f, 2.0f);
    struct Case {
        Range bins;
        std::uint32_t num_bins;
        Range spread;
    };
    // Neighbouring floats near 1e8 are 8 apart, so 50 bins need 400 either way and 4 bins need 32.
    // Near the largest float the step is 2^104, so 65536 bins reach 2^120 down while the upper end
    // stays put.
    const std::vector<Case> cases = {
        // Equal ends: 0.5 either way.
        {{7.0f, 7.0f}, 50, {6.5f, 7.5f}},
        {{0.0f, 0.0f}, 1, {-0.5f, 0.5f}},
        {{1e-45f, 1e-45f}, 50, {-0.5f, 0.5f}},
        // No bin at all counts as one.
        {{7.0f, 7.0f}, 0, {6.5f, 7.5f}},
        // One f32 step for 50 bins is too narrow; 50 steps are not.
        {{1.0f, one_up}, 50, {0.5f, std::nextafter(1.5f, 2.0f)}},
        {{1.0f, 1.0f + 50 * (one_up - 1.0f)}, 50, {1.0f, 1.0f + 50 * (one_up - 1.0f)}},
        // Where 0.5 is less than a step per bin: a step per bin either way.
        {{1e8f, 1e8f}, 50, {1e8f - 400.0f, 1e8f + 400.0f}},
        {{-1e8f, -1e8f}, 4, {-1e8f - 32.0f, -1e8f + 32.0f}},
        // The ends stay finite.
        {{big, big}, 65536, {big - 0x1p120f, big}},
        {{-big, -big}, 1, {-big, -big + 0x1p104f}},
        // Anything else is left as it is.
        {{0.0f, 1.0f}, 65536, {0.0f, 1.0f}},
        {{-big, big}, 50, {-big, big}},
        {{1.0f, 0.0f}, 50, {1.0f, 0.0f}},
        {{-inf, -inf}, 50, {-inf, -inf}},
        {{0.0f, inf}, 50, {0.0f, inf}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.bins.first) + ", " + std::to_string(c.bins.second) + " in " +
                     std::to_string(c.num_bins));
        const Range spread = ph::spread_bins(c.bins, c.num_bins);
        EXPECT_EQ(spread, c.spread);
        // A spread range is wide enough already.
        EXPECT_EQ(ph::spread_bins(spread, c.num_bins), spread);
    }
    // NaN never compares equal to itself, so this case cannot sit in the table and is checked with
    // isnan.
    const Range with_nan = ph::spread_bins({nan, nan}, 50);
    EXPECT_TRUE(std::isnan(with_nan.first) && std::isnan(with_nan.second));
    // The bins of values with no finite value are [0, 1].
    EXPECT_EQ(ph::histogram_bins(inf, -inf, 50), Range(0.0f, 1.0f));
    // One repeated finite value gives equal ends, which are spread by 0.5 either way.
    EXPECT_EQ(ph::histogram_bins(3.0f, 3.0f, 50), Range(2.5f, 3.5f));
}

TEST(PrecomputedHistogramLayer, EqualQuantityEndsReachOneUnitUp) {
    namespace ph = precomputed_histogram_layer;
    const float big = std::numeric_limits<float>::max();
    EXPECT_EQ(ph::spread_quantities({0.0f, 0.0f}), Range(0.0f, 1.0f));
    EXPECT_EQ(ph::spread_quantities({-2.5f, -2.5f}), Range(-2.5f, -1.5f));
    // At 2^24 floats are 2 apart and adding 1 rounds back to the same value, so the upper end must
    // go to the next float.
    EXPECT_EQ(ph::spread_quantities({0x1p24f, 0x1p24f}), Range(0x1p24f, 0x1p24f + 2.0f));
    // Nothing finite lies above the largest float, so the lower end steps down instead.
    EXPECT_EQ(ph::spread_quantities({big, big}), Range(std::nextafter(big, 0.0f), big));
    EXPECT_EQ(ph::spread_quantities({0.0f, 3.0f}), Range(0.0f, 3.0f));
    EXPECT_EQ(ph::spread_quantities({3.0f, 0.0f}), Range(3.0f, 0.0f));
    // The extent answers the spread quantities.
    const LayerExtentResult e = ph::histogram_extent("h", BarOrientation::Horizontal, {6.5f, 7.5f}, {0.0f, 0.0f});
    // Horizontal bars grow along x, so x carries the quantities, widened from 0 and 0, and y
    // carries the bins.
    EXPECT_EQ(e.x, Range(0.0f, 1.0f));
    EXPECT_EQ(e.y, Range(6.5f, 7.5f));
}
