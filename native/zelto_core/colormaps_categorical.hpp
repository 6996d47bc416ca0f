// The categorical palettes: their names and colours, shared by the GPU and the
// CPU drawing paths.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace zelto {

// A named categorical palette; the number is its index.
enum class CategoricalColormap : std::uint8_t {
    Accent = 0,
    Category10 = 1,
    Category20 = 2,
    Category20b = 3,
    Category20c = 4,
    Observable10 = 5,
    Dark2 = 6,
    Paired = 7,
    Pastel1 = 8,
    Pastel2 = 9,
    Set1 = 10,
    Set2 = 11,
    Set3 = 12,
    Tableau10 = 13,
    Tableau20 = 14,
};

namespace colormaps_categorical {

// An RGBA colour with channels in [0, 1].
using Rgba = std::array<float, 4>;

inline constexpr std::size_t kCount = 15;

// The variant names in index order ("Accent", "Category10", ...).
std::span<const std::string_view, kCount> names();

// The variant's name.
std::string_view name(CategoricalColormap c);

// The variant whose name is exactly `s` (case-sensitive), if any.
std::optional<CategoricalColormap> from_name(std::string_view s);

// The palette's colours in class order (8 to 20 opaque colours).  The view
// refers to static data that lives as long as the program.
std::span<const Rgba> palette(CategoricalColormap c);

}  // namespace colormaps_categorical
}  // namespace zelto
