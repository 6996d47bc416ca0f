// The continuous colormaps: their names, and their colour at a position on the
// CPU.  The same curves exist as WGSL functions (shader_modules/colormaps.hpp).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace zelto {

// A named continuous colormap; the number is its index.
enum class QuantitativeColormap : std::uint8_t {
    Plasma = 0,
    Viridis = 1,
    Greys = 2,
    Magma = 3,
    Jet = 4,
    Bone = 5,
    Copper = 6,
    Density = 7,
    Inferno = 8,
    Cool = 9,
    Hot = 10,
    Spring = 11,
    Summer = 12,
    Autumn = 13,
    Winter = 14,
    Blues = 15,
    Greens = 16,
    Oranges = 17,
    Purples = 18,
    Reds = 19,
};

namespace colormaps_quantitative {

// An RGBA colour with channels in [0, 1].
using Rgba = std::array<float, 4>;

inline constexpr std::size_t kCount = 20;

// The variant names in index order ("Plasma", "Viridis", ...).
std::span<const std::string_view, kCount> names();

// The variant's name.
std::string_view name(QuantitativeColormap c);

// The variant whose name is exactly `s` (case-sensitive), if any.
std::optional<QuantitativeColormap> from_name(std::string_view s);

// The colour of the colormap at t.  The curve passes through every stop and
// eases between neighbouring stops; t below 0 or above 1 gives transparent
// black (0, 0, 0, 0); a NaN t gives NaN in every channel.
Rgba sample(QuantitativeColormap c, float t);

// The contribution of the segment from (e0, c0) to (e1, c1) at t: the eased
// blend of c0 and c1 for e0 <= t <= e1 (and for a NaN t), zero outside.
Rgba segment(const Rgba& c0, const Rgba& c1, float e0, float e1, float t);

}  // namespace colormaps_quantitative
}  // namespace zelto
