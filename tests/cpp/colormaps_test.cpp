/*
 * Checks the colormaps in two families: quantitative ones, sampled at a float t, and categorical
 * ones, which are fixed palettes of colours. The quantitative tests share one table of expected
 * names, stop counts and end colours, and hold the CPU sampler to it at the ends, between stops,
 * outside [0, 1] and at NaN. The stops are then parsed out of each WGSL source text and fed back
 * into the CPU sampler, so a change made on one side alone fails here without a GPU. The
 * categorical tests compare names, lengths and colours with literal values. Expected colours are
 * written as 8-bit levels and turned into floats by one helper.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "zelto_core/colormaps_categorical.hpp"
#include "zelto_core/colormaps_quantitative.hpp"
#include "zelto_core/shader_modules/colormaps.hpp"

using namespace zelto;
namespace cq = zelto::colormaps_quantitative;
namespace cc = zelto::colormaps_categorical;

namespace {

using ColormapRgb8 = std::array<int, 3>;

// Divides by the float 255.0f, so a level gives the same float wherever it is computed this way;
// the comparisons with tolerance 0 depend on that. Alpha is fixed at 1.
std::array<float, 4> from8(const ColormapRgb8& c) {
    return {c[0] / 255.0f, c[1] / 255.0f, c[2] / 255.0f, 1.0f};
}

// A tolerance of 0 asks for exact equality, and a NaN in either colour fails at any tolerance.
// `what` names the colormap in the message, since the callers loop over many.
void expect_rgba_near(const std::array<float, 4>& got, const std::array<float, 4>& want,
                      float tol, const std::string& what) {
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(got[i], want[i], tol) << what << " channel " << i;
}

// One expected quantitative colormap. `stops` is the number of stops its WGSL source declares, so
// a colormap with 2 stops is a single segment over [0, 1]; `first` and `last` are its colours at t
// = 0 and t = 1.
struct QuantCase {
    QuantitativeColormap cmap;
    std::string_view wgsl_name;
    std::size_t stops;
    ColormapRgb8 first, last;
};

// Rows stand in the order of the enum: row i must hold the colormap whose value is i, which the
// first test checks. A new colormap needs its row at the matching place.
const QuantCase kQuant[] = {
    {QuantitativeColormap::Plasma, "plasma", 9, {13, 8, 135}, {240, 249, 33}},
    {QuantitativeColormap::Viridis, "viridis", 9, {68, 1, 84}, {253, 231, 37}},
    {QuantitativeColormap::Greys, "greys", 2, {0, 0, 0}, {255, 255, 255}},
    {QuantitativeColormap::Magma, "magma", 9, {0, 0, 4}, {252, 253, 191}},
    {QuantitativeColormap::Jet, "jet", 6, {0, 0, 131}, {128, 0, 0}},
    {QuantitativeColormap::Bone, "bone", 4, {0, 0, 0}, {255, 255, 255}},
    {QuantitativeColormap::Copper, "copper", 3, {0, 0, 0}, {255, 199, 127}},
    {QuantitativeColormap::Density, "density", 9, {54, 14, 36}, {230, 241, 241}},
    {QuantitativeColormap::Inferno, "inferno", 9, {0, 0, 4}, {252, 255, 164}},
    {QuantitativeColormap::Cool, "cool", 9, {125, 0, 179}, {147, 255, 0}},
    {QuantitativeColormap::Hot, "hot", 4, {0, 0, 0}, {255, 255, 255}},
    {QuantitativeColormap::Spring, "spring", 2, {255, 0, 255}, {255, 255, 0}},
    {QuantitativeColormap::Summer, "summer", 2, {0, 128, 102}, {255, 255, 102}},
    {QuantitativeColormap::Autumn, "autumn", 2, {255, 0, 0}, {255, 255, 0}},
    {QuantitativeColormap::Winter, "winter", 2, {0, 0, 255}, {0, 255, 128}},
    {QuantitativeColormap::Blues, "blues", 9, {247, 251, 255}, {8, 48, 107}},
    {QuantitativeColormap::Greens, "greens", 9, {247, 252, 245}, {0, 68, 27}},
    {QuantitativeColormap::Oranges, "oranges", 9, {255, 245, 235}, {127, 39, 4}},
    {QuantitativeColormap::Purples, "purples", 9, {252, 251, 253}, {63, 0, 125}},
    {QuantitativeColormap::Reds, "reds", 9, {255, 245, 240}, {103, 0, 13}},
};

// The stops declared by a colormap's WGSL source.
struct WgslStops {
    // Position k belongs to colour k. The two lists are filled by separate searches, so their
    // sizes must be compared before they are read together.
    std::vector<float> positions;
    std::vector<std::array<float, 4>> colours;
};

// Collects the constants named e0, e1, ... and v0, v1, ... by pattern, without parsing WGSL. A
// declaration laid out differently, for example without the space after a comma, is not matched
// and shows up as a wrong count in the caller.
WgslStops parse_stops(std::string_view source) {
    WgslStops out;
    // The regex iterators walk a std::string and keep iterators into it, so this copy has to
    // outlive both loops.
    const std::string text(source);
    const std::regex pos_re(R"(const e(\d+): f32 = ([-0-9.e]+);)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), pos_re); it != std::sregex_iterator(); ++it) {
        // The number in the name must equal the count found so far, so the constants have to be
        // declared from 0 upwards without gaps or repeats.
        EXPECT_EQ(std::stoul((*it)[1]), out.positions.size());
        out.positions.push_back(std::strtof((*it)[2].str().c_str(), nullptr));
    }
    const std::regex col_re(R"(const v(\d+) = vec4<f32>\(([-0-9.e]+), ([-0-9.e]+), ([-0-9.e]+), ([-0-9.e]+)\);)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), col_re); it != std::sregex_iterator(); ++it) {
        EXPECT_EQ(std::stoul((*it)[1]), out.colours.size());
        std::array<float, 4> c{};
        // Group 1 is the index in the name, so channel i is in group i + 2.
        for (int i = 0; i < 4; ++i) c[i] = std::strtof((*it)[i + 2].str().c_str(), nullptr);
        out.colours.push_back(c);
    }
    return out;
}

}  // namespace

TEST(Colormaps, QuantitativeNamesRoundTripInIndexOrder) {
    // Stops the test here on a mismatch, because the loop reads names() by the index of the table.
    ASSERT_EQ(cq::names().size(), std::size(kQuant));
    for (std::size_t i = 0; i < std::size(kQuant); ++i) {
        const auto c = kQuant[i].cmap;
        EXPECT_EQ(static_cast<std::size_t>(c), i);
        EXPECT_EQ(cq::names()[i], cq::name(c));
        EXPECT_EQ(cq::from_name(cq::name(c)), c);
    }
    // The loop above would accept any spelling used consistently by name(), names() and
    // from_name(); this pins one literally.
    EXPECT_EQ(cq::name(QuantitativeColormap::Density), "Density");
    // The lookup is exact: case counts, blanks are not trimmed, and a categorical name is not
    // found among the quantitative ones.
    for (std::string_view bad : {"viridis", "VIRIDIS", "Viridis ", "", "Accent"})
        EXPECT_FALSE(cq::from_name(bad).has_value()) << bad;
}

TEST(Colormaps, CategoricalNamesRoundTripInIndexOrder) {
    const std::string_view expected[] = {"Accent", "Category10", "Category20", "Category20b",
                                         "Category20c", "Observable10", "Dark2", "Paired",
                                         "Pastel1", "Pastel2", "Set1", "Set2", "Set3",
                                         "Tableau10", "Tableau20"};
    ASSERT_EQ(cc::names().size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        // The cast relies on the enum values running from 0 in the order of the list above.
        const auto c = static_cast<CategoricalColormap>(i);
        EXPECT_EQ(cc::name(c), expected[i]);
        EXPECT_EQ(cc::names()[i], expected[i]);
        EXPECT_EQ(cc::from_name(expected[i]), c);
    }
    for (std::string_view bad : {"category10", "Tableau", "Viridis", ""})
        EXPECT_FALSE(cc::from_name(bad).has_value()) << bad;
}

TEST(Colormaps, SampleEndpointsAreFirstAndLastStops) {
    for (const auto& c : kQuant) {
        const std::string what(cq::name(c.cmap));
        expect_rgba_near(cq::sample(c.cmap, 0.0f), from8(c.first), 1e-6f, what + " at 0");
        expect_rgba_near(cq::sample(c.cmap, 1.0f), from8(c.last), 1e-6f, what + " at 1");
    }
}

TEST(Colormaps, SampleKnownValues) {
    struct Case {
        QuantitativeColormap cmap;
        float t;
        std::array<float, 4> want;
    };
    const Case cases[] = {
        {QuantitativeColormap::Viridis, 0.13f, from8({71, 44, 122})},
        {QuantitativeColormap::Jet, 0.125f, from8({0, 60, 170})},
        {QuantitativeColormap::Jet, 0.875f, from8({250, 0, 0})},
        {QuantitativeColormap::Greys, 0.25f, {5.0f / 32, 5.0f / 32, 5.0f / 32, 1.0f}},
        {QuantitativeColormap::Greys, 0.5f, {0.5f, 0.5f, 0.5f, 1.0f}},
        {QuantitativeColormap::Greys, 0.75f, {27.0f / 32, 27.0f / 32, 27.0f / 32, 1.0f}},
        {QuantitativeColormap::Spring, 0.25f, {1.0f, 5.0f / 32, 27.0f / 32, 1.0f}},
        {QuantitativeColormap::Hot, 0.15f, from8({115, 0, 0})},
        {QuantitativeColormap::Copper, 0.804f, from8({255, 160, 102})},
        {QuantitativeColormap::Bone, 0.753f, from8({169, 200, 200})},
    };
    for (const auto& c : cases) {
        // Neighbouring 8-bit levels lie about 0.0039 apart, so this tolerance cannot hide a colour
        // that is off by one level.
        expect_rgba_near(cq::sample(c.cmap, c.t), c.want, 1e-6f,
                         std::string(cq::name(c.cmap)) + " at " + std::to_string(c.t));
    }
}

TEST(Colormaps, SampleOutsideUnitIntervalIsTransparentBlack) {
    // Values just past each end come first: the interval is closed, and the next float above 1 is
    // already outside. Alpha must be 0 too, so such a value is not drawn as opaque black.
    const float outside[] = {-1e-7f, std::nextafter(1.0f, 2.0f), -1.0f, 2.0f,
                             std::numeric_limits<float>::infinity(),
                             -std::numeric_limits<float>::infinity()};
    for (const auto& c : kQuant) {
        for (float t : outside) {
            const auto got = cq::sample(c.cmap, t);
            for (int i = 0; i < 4; ++i)
                EXPECT_EQ(got[i], 0.0f) << cq::name(c.cmap) << " at " << t << " channel " << i;
        }
    }
}

// NaN fails every ordered comparison, so a range check can easily turn it into the transparent
// black of an outside value; the sampler has to keep the two apart.
TEST(Colormaps, SampleNanIsNanInEveryChannel) {
    for (const auto& c : kQuant) {
        const auto got = cq::sample(c.cmap, std::numeric_limits<float>::quiet_NaN());
        for (int i = 0; i < 4; ++i) EXPECT_TRUE(std::isnan(got[i])) << cq::name(c.cmap) << " channel " << i;
    }
}

TEST(Colormaps, SegmentEasesBetweenStopsAndMasksOutside) {
    // The first channel rises, the second falls, the third covers only part of the range and alpha
    // stays constant, so a swapped pair of ends or a missing offset shows in at least one channel.
    const cq::Rgba c0{0.0f, 1.0f, 0.25f, 1.0f}, c1{1.0f, 0.0f, 0.75f, 1.0f};
    expect_rgba_near(cq::segment(c0, c1, 0.5f, 1.0f, 0.5f), c0, 0.0f, "start");
    expect_rgba_near(cq::segment(c0, c1, 0.5f, 1.0f, 1.0f), c1, 0.0f, "end");
    // r = 0.25 -> smoothstep 5/32; r = 0.75 -> 27/32.
    expect_rgba_near(cq::segment(c0, c1, 0.5f, 1.0f, 0.625f), {5.0f / 32, 27.0f / 32, 0.25f + 0.5f * 5 / 32, 1.0f}, 1e-7f, "quarter");
    // r = (0.875 - 0.5) / (1.0 - 0.5) = 0.75, so the third channel is 0.25 + 0.5 * 27/32.
    expect_rgba_near(cq::segment(c0, c1, 0.5f, 1.0f, 0.875f), {27.0f / 32, 5.0f / 32, 0.25f + 0.5f * 27 / 32, 1.0f}, 1e-7f, "three quarters");
    expect_rgba_near(cq::segment(c0, c1, 0.5f, 1.0f, 0.49f), {0, 0, 0, 0}, 0.0f, "below");
    expect_rgba_near(cq::segment(c0, c1, 0.5f, 1.0f, 1.01f), {0, 0, 0, 0}, 0.0f, "above");
}

// The WGSL function of each colormap declares the same stops as the CPU table:
// sampling at every declared stop gives the declared colour, and the midpoint of
// every segment gives the mean of its two stops.
TEST(Colormaps, WgslSourcesDeclareTheCpuStops) {
    for (const auto& c : kQuant) {
        const std::string what(cq::name(c.cmap));
        const auto [source, fn_name] = shader_modules::colormaps::wgsl_source_and_name(c.cmap);
        EXPECT_EQ(fn_name, c.wgsl_name);
        ASSERT_FALSE(source.empty()) << what;
        const std::string header = "fn " + std::string(c.wgsl_name) + "(x: f32) -> vec4<f32> {";
        EXPECT_EQ(source.substr(0, header.size()), header) << what;
        std::size_t fns = 0;
        // Each search starts one past the last hit. With the header already matched at the start,
        // a count of 1 means that the source brings no helper function along.
        for (auto p = source.find("fn "); p != std::string_view::npos; p = source.find("fn ", p + 1)) ++fns;
        EXPECT_EQ(fns, 1u) << what;
        EXPECT_EQ(source.find("{{"), std::string_view::npos) << what;

        const auto stops = parse_stops(source);
        // Both sizes must hold before front(), back() and the indexed reads below.
        ASSERT_EQ(stops.positions.size(), c.stops) << what;
        ASSERT_EQ(stops.colours.size(), c.stops) << what;
        EXPECT_EQ(stops.positions.front(), 0.0f) << what;
        EXPECT_EQ(stops.positions.back(), 1.0f) << what;
        for (std::size_t k = 0; k < c.stops; ++k) {
            if (k > 0) {
                // Strictly increasing: two equal positions would make a segment of zero width, in
                // which the fraction of t is undefined.
                EXPECT_LT(stops.positions[k - 1], stops.positions[k]) << what;
            }
            EXPECT_EQ(stops.colours[k][3], 1.0f) << what;
            // A segment includes both of its ends, so an inner stop belongs to two neighbours. Its
            // colour must still come out once, not as the sum of both.
            expect_rgba_near(cq::sample(c.cmap, stops.positions[k]), stops.colours[k], 1e-6f,
                             what + " stop " + std::to_string(k));
        }
        expect_rgba_near(stops.colours.front(), from8(c.first), 0.0f, what + " first stop");
        expect_rgba_near(stops.colours.back(), from8(c.last), 0.0f, what + " last stop");
        for (std::size_t k = 0; k + 1 < c.stops; ++k) {
            // Halfway r = 0.5, and the easing gives 0.25 * 2 = 0.5, the plain mean. The tolerance
            // is wider than at the stops because rounding in the midpoint is magnified by narrow
            // segments.
            const float mid = (stops.positions[k] + stops.positions[k + 1]) / 2;
            std::array<float, 4> mean{};
            for (int i = 0; i < 4; ++i) mean[i] = (stops.colours[k][i] + stops.colours[k + 1][i]) / 2;
            expect_rgba_near(cq::sample(c.cmap, mid), mean, 1e-5f, what + " segment " + std::to_string(k));
        }
    }
}

// End colours alone do not tell palettes apart: Category10 and Category20 start alike, and Accent
// and Dark2 end alike. The lengths and the two inner entries checked last narrow that gap.
TEST(Colormaps, PalettesHaveTheirColoursInClassOrder) {
    struct Case {
        CategoricalColormap cmap;
        std::size_t len;
        ColormapRgb8 first, last;
    };
    const Case cases[] = {
        {CategoricalColormap::Accent, 8, {127, 201, 127}, {102, 102, 102}},
        {CategoricalColormap::Category10, 10, {31, 119, 180}, {23, 190, 207}},
        {CategoricalColormap::Category20, 20, {31, 119, 180}, {158, 218, 229}},
        {CategoricalColormap::Category20b, 20, {57, 59, 121}, {222, 158, 214}},
        {CategoricalColormap::Category20c, 20, {49, 130, 189}, {217, 217, 217}},
        {CategoricalColormap::Observable10, 10, {66, 105, 208}, {148, 152, 160}},
        {CategoricalColormap::Dark2, 8, {27, 158, 119}, {102, 102, 102}},
        {CategoricalColormap::Paired, 12, {166, 206, 227}, {177, 89, 40}},
        {CategoricalColormap::Pastel1, 9, {251, 180, 174}, {242, 242, 242}},
        {CategoricalColormap::Pastel2, 8, {179, 226, 205}, {204, 204, 204}},
        {CategoricalColormap::Set1, 9, {228, 26, 28}, {153, 153, 153}},
        {CategoricalColormap::Set2, 8, {102, 194, 165}, {179, 179, 179}},
        {CategoricalColormap::Set3, 12, {141, 211, 199}, {255, 237, 111}},
        {CategoricalColormap::Tableau10, 10, {76, 120, 168}, {186, 176, 172}},
        {CategoricalColormap::Tableau20, 20, {76, 120, 168}, {216, 181, 165}},
    };
    for (const auto& c : cases) {
        const std::string what(cc::name(c.cmap));
        const auto p = cc::palette(c.cmap);
        ASSERT_EQ(p.size(), c.len) << what;
        expect_rgba_near(p.front(), from8(c.first), 0.0f, what + " first");
        expect_rgba_near(p.back(), from8(c.last), 0.0f, what + " last");
        for (const auto& colour : p) {
            EXPECT_EQ(colour[3], 1.0f) << what;
            for (int i = 0; i < 3; ++i) {
                // Every channel is an 8-bit value divided by 255.
                const float level = std::round(colour[i] * 255.0f);
                // Going to the nearest level and back must reproduce the same float. A stored 0.5
                // would fail: 127.5 rounds to 128, and 128 / 255 is about 0.502.
                EXPECT_EQ(colour[i], level / 255.0f) << what;
            }
        }
        // The view refers to the static table.
        EXPECT_EQ(cc::palette(c.cmap).data(), p.data()) << what;
    }
    expect_rgba_near(cc::palette(CategoricalColormap::Category20)[10], from8({140, 86, 75}), 0.0f, "Category20[10]");
    expect_rgba_near(cc::palette(CategoricalColormap::Paired)[5], from8({227, 26, 28}), 0.0f, "Paired[5]");
}
