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
    ASSERT_EQ(key.size(), 7u);
    EXPECT_EQ(key[0], "histogram");
    EXPECT_EQ(key[1], "h");
    EXPECT_EQ(key[3], "7");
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
    p.num_bins = 4294967295u;
    p.bin_max = 4294967295.0f;
    const auto edges = precomputed_histogram_layer::bar_edges(view, p, 3);
    ASSERT_EQ(edges.lower.size(), 3u);
    EXPECT_EQ(edges.upper.size(), 3u);
    EXPECT_FLOAT_EQ(edges.lower[2] + edges.upper[2], 5.0f);
}
