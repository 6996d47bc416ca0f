// Reductions on the CPU path, and the host side of the GPU kernel that needs no
// device (uniform encoding, chunk lengths).
#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <numeric>
#include <span>
#include <string>
#include <utility>

#include "reduce_test_util.hpp"

using namespace reduce_test;

namespace {

// The null first argument selects the CPU path, and run_reduce blocks until the task yields its
// pair or rethrows its error. The kind of extent stays at the default of reduce_extent, so a test
// that needs ExtentOf::Finite has to call reduce_extent directly.
ForegroundBackground<Extent> cpu_extent(NumericData data, std::vector<EmphasisCriteria> filtering = {},
                                        std::vector<EmphasisCriteria> selection = {}) {
    return run_reduce(reduce_extent(nullptr, std::move(data), std::move(filtering), std::move(selection)));
}

// The parameter order differs from the function it calls: here the criteria come last so that they
// can be left out, while reduce_histogram_with_known_extent takes them before the bin count and
// the range.
ForegroundBackground<HistogramCounts> cpu_histogram(NumericData data, std::uint32_t num_bins, float data_min,
                                                    float data_max, std::vector<EmphasisCriteria> filtering = {},
                                                    std::vector<EmphasisCriteria> selection = {}) {
    return run_reduce(reduce_histogram_with_known_extent(nullptr, std::move(data), std::move(filtering),
                                                  std::move(selection), num_bins, data_min, data_max));
}

// Turns a thrown Error into its message so that a test can compare the exact text. Exceptions of
// other types pass through and fail the test, and the fixed text "no error" makes a missing throw
// visible in the comparison.
std::string reduce_error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.what();
    }
    return "no error";
}

}  // namespace

// Runs each row without criteria, so foreground and background must both equal the expected pair.
// Comparison happens on the original type and the conversion to f32 comes last, which is why
// 2147483647 may come out as 2147483648.0f: the nearest f32 to the integer is 2^31.
TEST(ReduceCpu, ExtentComparesInTheElementTypeAndConvertsOnce) {
    // The last member defaults to NotNaN, so the rows that want the finite extent are the ones
    // that name a fourth value.
    struct Case {
        const char* name;
        NumericData data;
        Extent expected;
        ExtentOf of = ExtentOf::NotNaN;
    };
    constexpr ExtentOf kFinite = ExtentOf::Finite;
    // Where no element counts, the result is {inf, -inf}, the starting values of a minimum and a
    // maximum. Empty data, all-NaN data and a finite extent over infinities alone give that same
    // pair. The lowest int32 is written as -2147483647 - 1 because the literal 2147483648 does not
    // fit an int.
    const std::vector<Case> cases = {
        {"int64", NumericData(std::vector<std::int64_t>{-5, 3, 7}), {-5, 7}},
        {"uint8", NumericData(std::vector<std::uint8_t>{200, 3, 255}), {3, 255}},
        {"uint16", NumericData(std::vector<std::uint16_t>{65535, 7}), {7, 65535}},
        {"int8", NumericData(std::vector<std::int8_t>{0, -128, 127}), {-128, 127}},
        {"int16", NumericData(std::vector<std::int16_t>{-32768, 5}), {-32768, 5}},
        // 16777217 and 16777216 compare as integers; both bounds then round to 2^24.
        {"uint32 beyond f32 precision", NumericData(std::vector<std::uint32_t>{16777217, 16777216}),
         {16777216.0f, 16777216.0f}},
        {"int32 range", NumericData(std::vector<std::int32_t>{2147483647, -2147483647 - 1}),
         {-2147483648.0f, 2147483648.0f}},
        {"uint64 full range", NumericData(std::vector<std::uint64_t>{18446744073709551615ull, 1}),
         {1.0f, 18446744073709551616.0f}},
        {"float64 narrowed", NumericData(std::vector<double>{0.1, 0.25}), {0.1f, 0.25f}},
        {"float64 beyond f32", NumericData(std::vector<double>{1e300, -1e300, 2.0}), {-kInf, kInf}},
        {"float32 infinities", NumericData(std::vector<float>{kInf, 0.0f, -kInf}), {-kInf, kInf}},
        {"float32 NaN after the first value is skipped", NumericData(std::vector<float>{2, kNaN, -1, kNaN}),
         {-1, 2}},
        // A NaN is skipped wherever it stands, first included value or not.
        {"float32 NaN first", NumericData(std::vector<float>{kNaN, 1, 2}), {1, 2}},
        {"float32 NaN at 0, 3 and 7", NumericData(std::vector<float>{kNaN, 1, 2, kNaN, 3, 4, 7, kNaN}), {1, 7}},
        {"float64 NaN first", NumericData(std::vector<double>{std::nan(""), 1}), {1, 1}},
        {"float32 all NaN", NumericData(std::vector<float>{kNaN, kNaN}), {kInf, -kInf}},
        {"single element", NumericData(std::vector<float>{4.5f}), {4.5f, 4.5f}},
        {"empty", NumericData(std::vector<std::int32_t>{}), {kInf, -kInf}},
        // The finite extent leaves infinities out, and values whose f32 is one.
        {"finite: float32", NumericData(std::vector<float>{kInf, 0.0f, kNaN, 1.0f, -kInf}), {0, 1}, kFinite},
        {"finite: float64 beyond f32", NumericData(std::vector<double>{1e300, -2.0, 3.0, -1e39}), {-2, 3}, kFinite},
        {"finite: only infinities", NumericData(std::vector<float>{kInf, -kInf}), {kInf, -kInf}, kFinite},
        {"finite: int8", NumericData(std::vector<std::int8_t>{-3, 4}), {-3, 4}, kFinite},
    };
    for (const auto& c : cases) {
        // Calls reduce_extent itself because cpu_extent has no parameter for the kind of extent.
        const auto r = run_reduce(reduce_extent(nullptr, c.data, {}, {}, c.of));
        // The helper returns a plain bool, so the row name and the actual pair are streamed by
        // hand to make a failure readable.
        EXPECT_TRUE(same(r.background, c.expected)) << c.name << ": " << str(r.background);
        EXPECT_TRUE(same(r.foreground, c.expected)) << c.name << ": " << str(r.foreground);
    }
}

// Bins have equal width and include their lower edge: five bins over [0, 10] are 2 wide, so 2 goes
// to bin 1 and 8 to bin 4. The upper end belongs to the last bin rather than to one past it, and
// values outside the range are clamped to the end bins.
TEST(ReduceCpu, HistogramBins) {
    struct Case {
        const char* name;
        NumericData data;
        std::uint32_t num_bins;
        float data_min;
        float data_max;
        // Holds one count per bin, so a result of the wrong length fails the comparison as well as
        // a wrong count.
        HistogramCounts expected;
    };
    // For the int64 row the bins are 5 wide from -5: -5 falls in bin 0, while 0, 5 and
    // 1000000000000 fall in bin 1, giving {1, 3}. An empty or reversed range puts all values but
    // NaN in bin 0. In the row from -3e38 to 3e38 the width 6e38 exceeds the largest f32, yet the
    // values still part at the midpoint 0, giving {2, 4}.
    const std::vector<Case> cases = {
        // 0, 1.9 -> 0; 2.5 -> 1; 9.99, 10 -> 4.
        {"within the range", NumericData(std::vector<float>{0, 1.9f, 2.5f, 9.99f, 10}), 5, 0, 10, {2, 1, 0, 0, 2}},
        {"bin edges", NumericData(std::vector<float>{2, 4, 6, 8}), 5, 0, 10, {0, 1, 1, 1, 1}},
        {"below and above", NumericData(std::vector<float>{-3, 12}), 5, 0, 10, {1, 0, 0, 0, 1}},
        // Infinities count in the end bins; NaN in none, whatever the range.
        {"infinities and NaN", NumericData(std::vector<float>{kInf, -kInf, kNaN}), 5, 0, 10, {1, 0, 0, 0, 1}},
        {"NaN over an empty range", NumericData(std::vector<float>{kNaN, 2, kNaN}), 2, 3, 3, {1, 0}},
        {"float64 NaN", NumericData(std::vector<double>{std::nan(""), 0.5, 1.5}), 2, 0, 2, {1, 1}},
        {"empty range", NumericData(std::vector<float>{1, 3, 9}), 4, 3, 3, {3, 0, 0, 0}},
        {"reversed range", NumericData(std::vector<float>{1, 5}), 3, 10, 0, {2, 0, 0}},
        {"one bin", NumericData(std::vector<float>{-1, 2, 100}), 1, 0, 10, {3}},
        {"empty data", NumericData(std::vector<float>{}), 3, 0, 1, {0, 0, 0}},
        {"int64 values", NumericData(std::vector<std::int64_t>{-5, 0, 5, 1000000000000}), 2, -5, 5, {1, 3}},
        {"uint8 values", NumericData(std::vector<std::uint8_t>{0, 127, 128, 255}), 2, 0, 256, {2, 2}},
        {"float64 values", NumericData(std::vector<double>{0.5, 1.5, 1e300}), 2, 0, 2, {1, 2}},
        // Ends whose difference overflows an f32 still part the values.
        {"a range beyond f32", NumericData(std::vector<float>{-3e38f, -1e38f, 0, 1, 3e38f, kInf}), 2, -3e38f, 3e38f,
         {2, 4}},
        {"a range beyond f32, four bins", NumericData(std::vector<float>{-kFltMax, -1e38f, 1e38f, kFltMax}), 4,
         -kFltMax, kFltMax, {1, 1, 1, 1}},
        // An infinite end is no overflow: every finite value is in bin 0.
        {"an infinite end", NumericData(std::vector<float>{-1, 0, 5}), 2, -kInf, 10, {3, 0}},
    };
    for (const auto& c : cases) {
        // There is no selection, so the foreground must repeat the background.
        const auto r = cpu_histogram(c.data, c.num_bins, c.data_min, c.data_max);
        EXPECT_EQ(r.background, c.expected) << c.name;
        EXPECT_EQ(r.foreground, c.expected) << c.name;
    }
}

TEST(ReduceCpu, MoreBinsThanTheGpuSupports) {
    std::vector<float> values(300);
    // Value i + 0.5 lies in the middle of bin i, whose width is 1, so rounding at a bin edge
    // cannot move a count. Each of the 300 bins then holds exactly one value.
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i) + 0.5f;
    const auto r = cpu_histogram(NumericData(values), 300, 0, 300);
    EXPECT_EQ(r.background, HistogramCounts(300, 1));
}

TEST(ReduceCpu, LongColumnsCountLikeOneElementAtATime) {
    // Long enough for the counting in several tallies, with a remainder past
    // the last group of four; values below, inside, on and above the range,
    // NaN, and a mask that drops every third element.
    constexpr std::size_t kN = 4 * 7 * 40 + 3;
    std::vector<float> values(kN);
    std::vector<std::uint8_t> codes(kN);
    for (std::size_t i = 0; i < kN; ++i) {
        // The index is cast to int before 15 is subtracted, since the unsigned type would wrap
        // below zero. The remainder runs from 0 to 229, so values run from -7.5 to 107 in steps of
        // 0.5 and cross both ends of [0, 100]. For i = 1 the value is (37 - 15) * 0.5 = 11.
        values[i] = i % 97 == 0 ? kNaN : static_cast<float>(static_cast<int>((i * 37) % 230) - 15) * 0.5f;
        // Multiples of 3 get code 0 and the rest code 1, which the criterion below admits.
        codes[i] = static_cast<std::uint8_t>(i % 3 != 0);
    }
    const auto keep = categorical(NumericData(codes), {1});
    for (std::uint32_t num_bins : {1u, 7u}) {
        const float lo = 0.0f, hi = 100.0f;
        HistogramCounts all(num_bins, 0), kept(num_bins, 0);
        // The reference counts take their bin from the same placement class, one value at a time,
        // so this test checks the counting and masking; HistogramBins checks the placement against
        // written numbers.
        const HistogramBins place(lo, hi, num_bins);
        for (std::size_t i = 0; i < kN; ++i) {
            // A slot equal to num_bins means that the value has no bin. It must be tested before
            // indexing, because the count vectors end at num_bins - 1.
            const std::uint32_t b = place.slot(values[i]);
            if (b == num_bins) continue;  // NaN: no bin
            all[b] += 1;
            if (codes[i]) kept[b] += 1;
        }
        // The mask is passed as filtering, which narrows the background, so the background is
        // compared with the kept counts.
        const auto r = cpu_histogram(NumericData(values), num_bins, lo, hi, {keep}, {});
        EXPECT_EQ(r.background, kept) << num_bins;
        EXPECT_EQ(cpu_histogram(NumericData(values), num_bins, lo, hi).background, all) << num_bins;
    }
}

TEST(ReduceCpu, SharesGiveTheOneThreadResults) {
    // Two and a half shares and a few elements more, so the last share is
    // shorter; values below, inside, on the bounds of and above [0, 100],
    // infinities and NaN.  A NaN opens the second share, which alone holds
    // the largest value.
    constexpr std::size_t kN = 2 * kReduceShareItems + kReduceShareItems / 2 + 7;
    std::vector<float> values(kN);
    for (std::size_t i = 0; i < kN; ++i) {
        values[i] = static_cast<float>(static_cast<int>((i * 37) % 230) - 15) * 0.5f;
        // These two assignments run in this order on purpose of the result: at index 0, a multiple
        // of both 97 and 1013, the infinity replaces the NaN.
        if (i % 97 == 0) values[i] = kNaN;
        if (i % 1013 == 0) values[i] = -kInf;
    }
    // These two writes must follow the loop, which would overwrite them. The pattern itself peaks
    // at 107, so the infinity placed below is the sole positive one and the maximum depends on the
    // second share being merged.
    values[kReduceShareItems] = kNaN;
    values[kReduceShareItems + 7] = kInf;
    std::vector<float> nan_first = values;  // a NaN as the first value is skipped
    nan_first[0] = kNaN;
    nan_first[1] = kNaN;
    // Widening float to double is exact, so this column has the same values, infinities and NaN in
    // another element type.
    const std::vector<double> wide(values.begin(), values.end());
    std::vector<std::int64_t> ints(kN);
    // Scatters the integers between -50000 and 50002. The cast comes before the subtraction to
    // keep it signed.
    for (std::size_t i = 0; i < kN; ++i) ints[i] = static_cast<std::int64_t>((i * 7919) % 100003) - 50000;

    // The masks take an element's index and not its value, so a share has to pass the index in the
    // whole column and not one counted from its own start.
    auto every = [](std::size_t) { return true; };
    // Drops every third element; the first one kept in the second share is NaN.
    auto thirds = [](std::size_t i) { return i % 3 != 0; };
    auto none = [](std::size_t) { return false; };
    // Compares the split reductions with the one-pass ones over the same span. The parameter is
    // generic because the spans have different element types.
    auto check = [&](auto span, const char* name) {
        auto same_extent = [&](const auto& included, const char* mask) {
            for (ExtentOf of : {ExtentOf::NotNaN, ExtentOf::Finite}) {
                const Extent one = cpu_reduce_extent(span, included, of);
                const Extent split = cpu_reduce_extent_in_shares(span, included, of);
                EXPECT_TRUE(same(split, one)) << name << " " << mask << ": [" << split[0] << ", " << split[1]
                                              << "] instead of [" << one[0] << ", " << one[1] << "]";
            }
        };
        same_extent(every, "every");
        same_extent(thirds, "thirds");
        same_extent(none, "none");
        // 70000 bins: more than the tallies take, and shares of 8 x 70000.
        for (std::uint32_t num_bins : {1u, 50u, 70000u}) {
            // Besides an ordinary range this covers an empty one, a reversed one and one whose
            // width overflows an f32, since each share must place values as the single pass does.
            for (const auto& [lo, hi] : {std::pair{0.0f, 100.0f}, std::pair{5.0f, 5.0f}, std::pair{10.0f, -10.0f},
                                         std::pair{-kFltMax, kFltMax}}) {
                EXPECT_EQ(cpu_reduce_histogram_in_shares(span, lo, hi, num_bins, thirds),
                          cpu_reduce_histogram(span, lo, hi, num_bins, thirds))
                    << name << " " << num_bins << " bins over [" << lo << ", " << hi << "]";
            }
        }
    };
    check(std::span<const float>(values), "f32");
    check(std::span<const float>(nan_first), "f32 NaN first");
    check(std::span<const double>(wide), "f64");
    check(std::span<const std::int64_t>(ints), "i64");
    // The checks above compare two implementations with each other; these three pin the result to
    // written numbers, which a mistake common to both would miss.
    EXPECT_EQ(cpu_reduce_extent_in_shares(std::span<const float>(nan_first), every), (Extent{-kInf, kInf}));
    const std::vector<float> all_nan(kN, kNaN);
    EXPECT_EQ(cpu_reduce_extent_in_shares(std::span<const float>(all_nan), every), (Extent{kInf, -kInf}));
    // The maximum is infinite only if the mask keeps index kReduceShareItems + 7, which holds the
    // one positive infinity. A new share size therefore has to keep that index from being a
    // multiple of 3, or this expectation changes.
    EXPECT_EQ(cpu_reduce_extent_in_shares(std::span<const float>(values), thirds), (Extent{-kInf, kInf}));
}

TEST(ReduceCpu, FilteringAndSelection) {
    // Elements 0..7 with values 10..17.
    const NumericData data(std::vector<float>{10, 11, 12, 13, 14, 15, 16, 17});
    // Filtering: value column in [2, 6) keeps elements 2..5.
    const auto filter = quantitative(NumericData(std::vector<std::int32_t>{0, 1, 2, 3, 4, 5, 6, 7}), 2.0f, 6.0f,
                                     std::nullopt, true);
    // Selection: codes 1 among 0..7 -> elements 1, 3, 5, 7; with the filter: 3, 5.
    const auto select = categorical(NumericData(std::vector<std::uint8_t>{0, 1, 0, 1, 0, 1, 0, 1}), {1});

    // Elements 2 to 5 hold 12 to 15. The selection is applied on top of the filter and leaves
    // elements 3 and 5, hence 13 and 15. Element 2 is in, so an unset exclusivity flag makes the
    // lower bound inclusive.
    const auto e = cpu_extent(data, {filter}, {select});
    EXPECT_EQ(e.background, (Extent{12, 15}));
    EXPECT_EQ(e.foreground, (Extent{13, 15}));

    // Four bins over [10, 18] are 2 wide: 12 and 13 fall in bin 1, 14 and 15 in bin 2. The
    // selected 13 and 15 add one to each.
    const auto h = cpu_histogram(data, 4, 10, 18, {filter}, {select});
    EXPECT_EQ(h.background, (HistogramCounts{0, 2, 2, 0}));
    EXPECT_EQ(h.foreground, (HistogramCounts{0, 1, 1, 0}));

    // Without a selection the foreground is the background.
    const auto only_filter = cpu_extent(data, {filter}, {});
    EXPECT_EQ(only_filter.foreground, only_filter.background);

    // A selection alone narrows the foreground only.
    const auto only_select = cpu_histogram(data, 2, 10, 18, {}, {select});
    // Two bins are 4 wide, so 10 to 13 and 14 to 17 make four each; the selected 11, 13 and 15, 17
    // make two each.
    EXPECT_EQ(only_select.background, (HistogramCounts{4, 4}));
    EXPECT_EQ(only_select.foreground, (HistogramCounts{2, 2}));

    // Nothing passes: the empty extent, zero counts.
    const auto none = categorical(NumericData(std::vector<std::uint8_t>(8, 0)), {});
    // An empty list of included codes admits no element, although each element has a valid code.
    const auto n = cpu_extent(data, {none}, {select});
    EXPECT_EQ(n.background, (Extent{kInf, -kInf}));
    EXPECT_EQ(n.foreground, (Extent{kInf, -kInf}));
    EXPECT_EQ(cpu_histogram(data, 2, 10, 18, {none}).background, (HistogramCounts{0, 0}));
}

TEST(ReduceCpu, SharedF32ListReadsAsFloat32) {
    auto list = std::make_shared<const std::vector<float>>(std::vector<float>{3, -1, 8});
    const auto e = run_reduce(reduce_extent(nullptr, list, {}, {}));
    EXPECT_EQ(e.background, (Extent{-1, 8}));
    // Bins over [-1, 8] are 3 wide: -1 goes to bin 0, 3 to bin 1, and 8, the upper end, to bin 2.
    const auto h = run_reduce(reduce_histogram_with_known_extent(nullptr, list, {}, {}, 3, -1, 8));
    EXPECT_EQ(h.background, (HistogramCounts{1, 1, 1}));
}

TEST(ReduceCpu, BinCountsOutsideTheLimitsFail) {
    const NumericData data(std::vector<float>{1, 2});
    // The messages are compared in full, so a change of wording or of a limit has to be repeated
    // here.
    EXPECT_EQ(reduce_error_of([&] { cpu_histogram(data, 0, 0, 1); }), "A histogram needs at least 1 bin (num_bins is 0)");
    EXPECT_EQ(reduce_error_of([&] { cpu_histogram(data, kMaxCpuHistogramBins + 1, 0, 1); }),
              "A histogram on the CPU has at most 16777216 bins (num_bins is 16777217)");
    // The second argument chooses the limit of the GPU; 256 is the last count it accepts and 257
    // the first it refuses.
    EXPECT_EQ(reduce_error_of([] { check_num_bins(257, true); }),
              "A histogram on the GPU has at most 256 bins (num_bins is 257)");
    EXPECT_NO_THROW(check_num_bins(256, true));
    EXPECT_NO_THROW(check_num_bins(1, false));
}

TEST(ReduceCpu, CriteriaColumnsShorterThanTheDataFail) {
    const NumericData data(std::vector<float>{1, 2, 3});
    const auto short_codes = categorical(NumericData(std::vector<std::uint8_t>{1, 1}), {1});
    // The message names the column by kind, codes here and values for a quantitative criterion,
    // and the length check covers filtering as well as selection.
    EXPECT_EQ(reduce_error_of([&] { cpu_extent(data, {short_codes}); }),
              "EmphasisCriteria codes has length 2 but the data has 3 elements");
    const auto short_values = quantitative(NumericData(std::vector<float>{1}), 0.0f, std::nullopt);
    EXPECT_EQ(reduce_error_of([&] { cpu_histogram(data, 2, 0, 3, {}, {short_values}); }),
              "EmphasisCriteria values has length 1 but the data has 3 elements");
    // Longer columns are fine: only the first values are read.
    const auto long_codes = categorical(NumericData(std::vector<std::uint8_t>{1, 0, 1, 1, 1}), {1});
    // The codes read are 1, 0, 1, so the values 1 and 3 remain.
    EXPECT_EQ(cpu_extent(data, {long_codes}).background, (Extent{1, 3}));
}

TEST(ReduceKernel, UniformsAreSixLittleEndianWords) {
    ReduceUniforms u;
    u.mode = static_cast<std::uint32_t>(ReduceKind::Histogram);
    // Four different bytes make a swapped byte order visible: the low byte 4 must come first.
    u.num_elements = 0x01020304;
    u.num_bins = 5;
    u.data_min = 1.0f;   // 0x3f800000
    u.data_max = -2.0f;  // 0xc0000000
    u.base_offset = 0xA0B0C0D0;
    // The words follow the order mode, num_elements, num_bins, data_min, data_max, base_offset.
    // The leading 4 is the numeric value of ReduceKind::Histogram, so renumbering that enum breaks
    // this layout.
    const std::array<std::uint8_t, 24> expected = {4,    0,    0,    0,    4,    3,    2,    1,
                                                   5,    0,    0,    0,    0,    0,    0x80, 0x3f,
                                                   0,    0,    0,    0xc0, 0xD0, 0xC0, 0xB0, 0xA0};
    EXPECT_EQ(u.encode(), expected);
}

TEST(ReduceKernel, ChunkLengthFollowsTheWorkgroupLimit) {
    // A chunk is 64 elements per workgroup, so 65535 * 64 = 4194240. A limit of 0 counts as 1.
    // With 2^26 workgroups the product would be 2^32, one more than 32 bits hold, and the length
    // stops at 4294967295.
    EXPECT_EQ(reduce_chunk_length(65535), 4194240u);
    EXPECT_EQ(reduce_chunk_length(1), 64u);
    EXPECT_EQ(reduce_chunk_length(0), 64u);
    EXPECT_EQ(reduce_chunk_length((1u << 26) - 1), 64ull * ((1u << 26) - 1));
    EXPECT_EQ(reduce_chunk_length(1u << 26), 4294967295ull);
}

// The kernel's answers computed on the CPU, as the device (lavapipe) gives
// them; the GPU suite compares both on many more cases.  Here they also run
// under the sanitizers.
TEST(ReduceKernelTwin, ExtentsOfTheWorkgroupTree) {
    struct Case {
        std::vector<float> values;
        Extent expected;
        ExtentOf of = ExtentOf::NotNaN;
    };
    auto repeated = [](std::size_t n, float v) { return std::vector<float>(n, v); };
    // A workgroup has 64 lanes, and lanes without an element hold the identities kFltMax and
    // -kFltMax. With 63 infinities one such lane remains, so the minimum is kFltMax and the
    // maximum infinity; with 64 there is none and both are infinite.
    const Case cases[] = {
        {{}, {kInf, -kInf}},
        // NaN gives way to the identities of the padding lanes...
        {{kNaN, kNaN}, {kFltMax, -kFltMax}},
        // ...but a full workgroup of NaN leaves its partial result NaN.
        {repeated(64, kNaN), {kInf, -kInf}},
        {{kNaN, 1, 2}, {1, 2}},
        {repeated(64, kInf), {kInf, kInf}},
        {repeated(63, kInf), {kFltMax, kInf}},
        // Of -0 and +0 the second operand of each step of the tree wins.
        {{0.0f, -0.0f}, {-0.0f, -0.0f}},
        {{-0.0f, 0.0f}, {0.0f, 0.0f}},
        // A finite extent gives the lanes of infinities and NaN the identities.
        {{kNaN, 1, kInf, -2, -kInf}, {-2, 1}, ExtentOf::Finite},
        {repeated(64, kInf), {kFltMax, -kFltMax}, ExtentOf::Finite},
        {repeated(64, kNaN), {kFltMax, -kFltMax}, ExtentOf::Finite},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.values.size());
        const Extent e =
            kernel_reduce_extent_in_shares(std::span<const float>(c.values), [](std::size_t) { return true; }, c.of);
        // Compares the bits of both floats at once, because == calls -0 and +0 equal and two of
        // the cases differ in nothing else.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(e), std::bit_cast<std::uint64_t>(c.expected)) << str(e);
    }
}

TEST(ReduceKernelTwin, ElementsAsTheirDataTexturesHoldThem) {
    // A 64-bit integer keeps its low 32 bits: 2^32 + 5 leaves 5, and -(2^40) leaves 0.
    EXPECT_EQ(texel_f32(std::int64_t{(1ll << 32) + 5}), 5.0f);
    EXPECT_EQ(texel_f32(std::int64_t{-(1ll << 40)}), 0.0f);
    EXPECT_EQ(texel_f32(std::uint64_t{(1ull << 32) + 2}), 2.0f);
    EXPECT_EQ(texel_f32(1e39), kInf);
    EXPECT_EQ(texel_i32(std::uint32_t{4294967295u}), -1);
    EXPECT_EQ(texel_i32(std::int64_t{(1ll << 32) + 1}), 1);
    // Conversion to i32 cuts towards zero. Finite values out of range stop at the ends: 2147483520
    // is the largest f32 below 2^31, while -2^31 is itself an f32. NaN and infinities give 0.
    EXPECT_EQ(texel_i32(2.7f), 2);
    EXPECT_EQ(texel_i32(-2.7f), -2);
    EXPECT_EQ(texel_i32(3e9f), 2147483520);
    EXPECT_EQ(texel_i32(-3e9), std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(texel_i32(kNaN), 0);
    EXPECT_EQ(texel_i32(kInf), 0);
    EXPECT_EQ(texel_i32(-kInf), 0);
    // As an f32 this value is infinite, so it gives 0 and does not stop at the upper end as 3e9
    // does.
    EXPECT_EQ(texel_i32(1e39), 0);
}
