/*
 * Evaluates continuous colormaps on the CPU and translates between their values and names. Each
 * colormap is a constant table of stops, and the enum's number selects both the table and the
 * name. To find a colour, sample asks segment for the contribution of every pair of neighbouring
 * stops and merges the results with a per-channel maximum. That works because a segment gives zero
 * outside its own range and no channel is negative.
 */
#include "zelto_core/colormaps_quantitative.hpp"

#include <cmath>

namespace zelto::colormaps_quantitative {
namespace {

// One point the curve passes through; two neighbouring stops bound one segment.
struct Stop {
    float e;  // position in [0, 1]
    Rgba v;   // opaque colour
};

constexpr Rgba rgb(int r, int g, int b) {
    return {static_cast<float>(r) / 255.0f, static_cast<float>(g) / 255.0f,
            static_cast<float>(b) / 255.0f, 1.0f};
}

// Every stop table keeps the same rules: at least two stops, the first at 0, the last at 1, and
// positions strictly increasing. Two equal positions would make segment divide by zero, and a
// table that ended before 1 would give transparent black past its end.
constexpr Stop kPlasma[] = {
    {0.0f, rgb(13, 8, 135)}, {0.13f, rgb(75, 3, 161)}, {0.25f, rgb(125, 3, 168)},
    {0.38f, rgb(168, 34, 150)}, {0.5f, rgb(203, 70, 121)}, {0.63f, rgb(229, 107, 93)},
    {0.75f, rgb(248, 148, 65)}, {0.88f, rgb(253, 195, 40)}, {1.0f, rgb(240, 249, 33)},
};
constexpr Stop kViridis[] = {
    {0.0f, rgb(68, 1, 84)}, {0.13f, rgb(71, 44, 122)}, {0.25f, rgb(59, 81, 139)},
    {0.38f, rgb(44, 113, 142)}, {0.5f, rgb(33, 144, 141)}, {0.63f, rgb(39, 173, 129)},
    {0.75f, rgb(92, 200, 99)}, {0.88f, rgb(170, 220, 50)}, {1.0f, rgb(253, 231, 37)},
};
constexpr Stop kGreys[] = {
    {0.0f, rgb(0, 0, 0)}, {1.0f, rgb(255, 255, 255)},
};
constexpr Stop kMagma[] = {
    {0.0f, rgb(0, 0, 4)}, {0.13f, rgb(28, 16, 68)}, {0.25f, rgb(79, 18, 123)},
    {0.38f, rgb(129, 37, 129)}, {0.5f, rgb(181, 54, 122)}, {0.63f, rgb(229, 80, 100)},
    {0.75f, rgb(251, 135, 97)}, {0.88f, rgb(254, 194, 135)}, {1.0f, rgb(252, 253, 191)},
};
// Stops need not be evenly spaced: here the outer segments are 0.125 wide and the inner ones 0.25.
constexpr Stop kJet[] = {
    {0.0f, rgb(0, 0, 131)}, {0.125f, rgb(0, 60, 170)}, {0.375f, rgb(5, 255, 255)},
    {0.625f, rgb(255, 255, 0)}, {0.875f, rgb(250, 0, 0)}, {1.0f, rgb(128, 0, 0)},
};
constexpr Stop kBone[] = {
    {0.0f, rgb(0, 0, 0)}, {0.376f, rgb(84, 84, 116)}, {0.753f, rgb(169, 200, 200)},
    {1.0f, rgb(255, 255, 255)},
};
constexpr Stop kCopper[] = {
    {0.0f, rgb(0, 0, 0)}, {0.804f, rgb(255, 160, 102)}, {1.0f, rgb(255, 199, 127)},
};
constexpr Stop kDensity[] = {
    {0.0f, rgb(54, 14, 36)}, {0.13f, rgb(89, 23, 80)}, {0.25f, rgb(110, 45, 132)},
    {0.38f, rgb(120, 77, 178)}, {0.5f, rgb(120, 113, 213)}, {0.63f, rgb(115, 151, 228)},
    {0.75f, rgb(134, 185, 227)}, {0.88f, rgb(177, 214, 227)}, {1.0f, rgb(230, 241, 241)},
};
constexpr Stop kInferno[] = {
    {0.0f, rgb(0, 0, 4)}, {0.13f, rgb(31, 12, 72)}, {0.25f, rgb(85, 15, 109)},
    {0.38f, rgb(136, 34, 106)}, {0.5f, rgb(186, 54, 85)}, {0.63f, rgb(227, 89, 51)},
    {0.75f, rgb(249, 140, 10)}, {0.88f, rgb(249, 201, 50)}, {1.0f, rgb(252, 255, 164)},
};
constexpr Stop kCool[] = {
    {0.0f, rgb(125, 0, 179)}, {0.13f, rgb(116, 0, 218)}, {0.25f, rgb(98, 74, 237)},
    {0.38f, rgb(68, 146, 231)}, {0.5f, rgb(0, 204, 197)}, {0.63f, rgb(0, 247, 146)},
    {0.75f, rgb(0, 255, 88)}, {0.88f, rgb(40, 255, 8)}, {1.0f, rgb(147, 255, 0)},
};
constexpr Stop kHot[] = {
    {0.0f, rgb(0, 0, 0)}, {0.3f, rgb(230, 0, 0)}, {0.6f, rgb(255, 210, 0)},
    {1.0f, rgb(255, 255, 255)},
};
constexpr Stop kSpring[] = {
    {0.0f, rgb(255, 0, 255)}, {1.0f, rgb(255, 255, 0)},
};
constexpr Stop kSummer[] = {
    {0.0f, rgb(0, 128, 102)}, {1.0f, rgb(255, 255, 102)},
};
constexpr Stop kAutumn[] = {
    {0.0f, rgb(255, 0, 0)}, {1.0f, rgb(255, 255, 0)},
};
constexpr Stop kWinter[] = {
    {0.0f, rgb(0, 0, 255)}, {1.0f, rgb(0, 255, 128)},
};
constexpr Stop kBlues[] = {
    {0.0f, rgb(247, 251, 255)}, {0.13f, rgb(222, 235, 247)}, {0.25f, rgb(198, 219, 239)},
    {0.38f, rgb(158, 202, 225)}, {0.5f, rgb(107, 174, 214)}, {0.63f, rgb(66, 146, 198)},
    {0.75f, rgb(33, 113, 181)}, {0.88f, rgb(8, 81, 156)}, {1.0f, rgb(8, 48, 107)},
};
constexpr Stop kGreens[] = {
    {0.0f, rgb(247, 252, 245)}, {0.13f, rgb(229, 245, 224)}, {0.25f, rgb(199, 233, 192)},
    {0.38f, rgb(161, 217, 155)}, {0.5f, rgb(116, 196, 118)}, {0.63f, rgb(65, 171, 93)},
    {0.75f, rgb(35, 139, 69)}, {0.88f, rgb(0, 109, 44)}, {1.0f, rgb(0, 68, 27)},
};
constexpr Stop kOranges[] = {
    {0.0f, rgb(255, 245, 235)}, {0.13f, rgb(254, 230, 206)}, {0.25f, rgb(253, 208, 162)},
    {0.38f, rgb(253, 174, 107)}, {0.5f, rgb(253, 141, 60)}, {0.63f, rgb(241, 105, 19)},
    {0.75f, rgb(217, 72, 1)}, {0.88f, rgb(166, 54, 3)}, {1.0f, rgb(127, 39, 4)},
};
constexpr Stop kPurples[] = {
    {0.0f, rgb(252, 251, 253)}, {0.13f, rgb(239, 237, 245)}, {0.25f, rgb(218, 218, 235)},
    {0.38f, rgb(188, 189, 220)}, {0.5f, rgb(158, 154, 200)}, {0.63f, rgb(128, 125, 186)},
    {0.75f, rgb(106, 81, 163)}, {0.88f, rgb(84, 39, 143)}, {1.0f, rgb(63, 0, 125)},
};
constexpr Stop kReds[] = {
    {0.0f, rgb(255, 245, 240)}, {0.13f, rgb(254, 224, 210)}, {0.25f, rgb(252, 187, 161)},
    {0.38f, rgb(252, 146, 114)}, {0.5f, rgb(251, 106, 74)}, {0.63f, rgb(239, 59, 44)},
    {0.75f, rgb(203, 24, 29)}, {0.88f, rgb(165, 15, 21)}, {1.0f, rgb(103, 0, 13)},
};

// Indexed by the enum's number, so the order must match the enum and kNames. The tables differ in
// length, and sample reads the length from the span.
constexpr std::span<const Stop> kStops[kCount] = {
    kPlasma, kViridis, kGreys, kMagma, kJet, kBone, kCopper, kDensity, kInferno, kCool,
    kHot, kSpring, kSummer, kAutumn, kWinter, kBlues, kGreens, kOranges, kPurples, kReds,
};

constexpr std::string_view kNames[kCount] = {
    "Plasma", "Viridis", "Greys", "Magma", "Jet", "Bone", "Copper", "Density", "Inferno",
    "Cool", "Hot", "Spring", "Summer", "Autumn", "Winter", "Blues", "Greens", "Oranges",
    "Purples", "Reds",
};

}  // namespace

std::span<const std::string_view, kCount> names() {
    return std::span<const std::string_view, kCount>(kNames);
}

std::string_view name(QuantitativeColormap c) {
    auto i = static_cast<std::size_t>(c);
    return i < kCount ? kNames[i] : std::string_view{};
}

// Scans in index order and turns the matching position into the enum value, so "Greys" gives 2.
std::optional<QuantitativeColormap> from_name(std::string_view s) {
    for (std::size_t i = 0; i < kCount; ++i)
        if (kNames[i] == s) return static_cast<QuantitativeColormap>(i);
    return std::nullopt;
}

// Works in three steps: the position within the segment as a fraction r, an eased weight s, and a
// mask m that removes the result outside the segment. With e0 = 0, e1 = 1 and t = 0.25, s is 2.5 x
// 0.0625 = 0.15625, so the blend is still close to c0.
Rgba segment(const Rgba& c0, const Rgba& c1, float e0, float e1, float t) {
    float r = (t - e0) / (e1 - e0);
    // Two comparisons, so that a NaN r stays NaN.
    if (r < 0.0f) r = 0.0f;
    if (r > 1.0f) r = 1.0f;
    // The smoothstep polynomial 3r² - 2r³. It is 0 at r = 0, 0.5 at r = 0.5 and 1 at r = 1, and
    // flat at both ends, so neighbouring segments join without a visible kink.
    const float s = (3.0f - (r + r)) * (r * r);
    // Both ends count as inside, so no gap opens at a shared stop. Comparisons with NaN are false,
    // which leaves m at 1 and lets the NaN through.
    const float m = (t < e0 || t > e1) ? 0.0f : 1.0f;
    Rgba out;
    // The mask scales alpha as well, so outside the segment the result is fully transparent rather
    // than opaque black.
    for (std::size_t i = 0; i < 4; ++i) out[i] = (c0[i] + (c1[i] - c0[i]) * s) * m;
    return out;
}

// For Hot at t = 0.45 only the segment from 0.3 to 0.6 contributes: r and s are both 0.5, giving
// (242.5, 105, 0) / 255. Exactly on an inner stop two segments contribute the same stop colour,
// and the maximum keeps it, where a sum would double it.
Rgba sample(QuantitativeColormap c, float t) {
    const auto i = static_cast<std::size_t>(c);
    // An unknown colormap gives the same transparent black as a t outside the range.
    if (i >= kCount) return {0.0f, 0.0f, 0.0f, 0.0f};
    const auto stops = kStops[i];
    // The first segment seeds the result, which relies on every table having at least two stops.
    Rgba out = segment(stops[0].v, stops[1].v, stops[0].e, stops[1].e, t);
    // A two-stop map such as Greys skips this loop, since its only segment is already in out.
    for (std::size_t k = 1; k + 1 < stops.size(); ++k) {
        const Rgba seg = segment(stops[k].v, stops[k + 1].v, stops[k].e, stops[k + 1].e, t);
        // fmax returns the other operand when one is NaN.
        for (std::size_t ch = 0; ch < 4; ++ch) out[ch] = std::fmax(out[ch], seg[ch]);
    }
    // For t within 0 to 1 alpha is 1, as all stops are opaque.
    return out;
}

}  // namespace zelto::colormaps_quantitative
