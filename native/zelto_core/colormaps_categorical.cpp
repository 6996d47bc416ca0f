/*
 * Turns a categorical palette value into its display name or its list of colours, and a name back
 * into the value. The colour arrays and both lookup tables are compile-time constants, so the
 * views handed out stay valid for the whole program and callers own nothing. The enum's number is
 * the index into both tables, which ties their order to the enum's order. Lookups by value check
 * that number first and give an empty view when it is out of range, while a lookup by name scans
 * the name table.
 */
#include "zelto_core/colormaps_categorical.hpp"

namespace zelto::colormaps_categorical {
namespace {

// Maps byte channels to fractions by dividing by 255, with alpha fixed at 1: rgb(255, 127, 14)
// becomes about (1, 0.498, 0.055, 1). The arguments are not range-checked, so keep them within 0
// to 255.
constexpr Rgba rgb(int r, int g, int b) {
    return {static_cast<float>(r) / 255.0f, static_cast<float>(g) / 255.0f,
            static_cast<float>(b) / 255.0f, 1.0f};
}

// In this and the following arrays the position of a colour is its class number, so reordering
// entries recolours existing plots.
constexpr Rgba kAccent[] = {
    rgb(127, 201, 127), rgb(190, 174, 212), rgb(253, 192, 134), rgb(255, 255, 153),
    rgb(56, 108, 176), rgb(240, 2, 127), rgb(191, 91, 23), rgb(102, 102, 102),
};
constexpr Rgba kCategory10[] = {
    rgb(31, 119, 180), rgb(255, 127, 14), rgb(44, 160, 44), rgb(214, 39, 40),
    rgb(148, 103, 189), rgb(140, 86, 75), rgb(227, 119, 194), rgb(127, 127, 127),
    rgb(188, 189, 34), rgb(23, 190, 207),
};
// Pairs of a strong colour and a lighter one; the entries at even positions are the Category10
// colours in the same order.
constexpr Rgba kCategory20[] = {
    rgb(31, 119, 180), rgb(174, 199, 232), rgb(255, 127, 14), rgb(255, 187, 120),
    rgb(44, 160, 44), rgb(152, 223, 138), rgb(214, 39, 40), rgb(255, 152, 150),
    rgb(148, 103, 189), rgb(197, 176, 213), rgb(140, 86, 75), rgb(196, 156, 148),
    rgb(227, 119, 194), rgb(247, 182, 210), rgb(127, 127, 127), rgb(199, 199, 199),
    rgb(188, 189, 34), rgb(219, 219, 141), rgb(23, 190, 207), rgb(158, 218, 229),
};
// Five hues of four shades each, running from dark to light within a hue.
constexpr Rgba kCategory20b[] = {
    rgb(57, 59, 121), rgb(82, 84, 163), rgb(107, 110, 207), rgb(156, 158, 222),
    rgb(99, 121, 57), rgb(140, 162, 82), rgb(181, 207, 107), rgb(206, 219, 156),
    rgb(140, 109, 49), rgb(189, 158, 57), rgb(231, 186, 82), rgb(231, 203, 148),
    rgb(132, 60, 57), rgb(173, 73, 74), rgb(214, 97, 107), rgb(231, 150, 156),
    rgb(123, 65, 115), rgb(165, 81, 148), rgb(206, 109, 189), rgb(222, 158, 214),
};
constexpr Rgba kCategory20c[] = {
    rgb(49, 130, 189), rgb(107, 174, 214), rgb(158, 202, 225), rgb(198, 219, 239),
    rgb(230, 85, 13), rgb(253, 141, 60), rgb(253, 174, 107), rgb(253, 208, 162),
    rgb(49, 163, 84), rgb(116, 196, 118), rgb(161, 217, 155), rgb(199, 233, 192),
    rgb(117, 107, 177), rgb(158, 154, 200), rgb(188, 189, 220), rgb(218, 218, 235),
    rgb(99, 99, 99), rgb(150, 150, 150), rgb(189, 189, 189), rgb(217, 217, 217),
};
constexpr Rgba kObservable10[] = {
    rgb(66, 105, 208), rgb(239, 177, 24), rgb(255, 114, 92), rgb(108, 197, 176),
    rgb(60, 169, 81), rgb(255, 138, 183), rgb(164, 99, 242), rgb(151, 187, 245),
    rgb(156, 107, 78), rgb(148, 152, 160),
};
constexpr Rgba kDark2[] = {
    rgb(27, 158, 119), rgb(217, 95, 2), rgb(117, 112, 179), rgb(231, 41, 138),
    rgb(102, 166, 30), rgb(230, 171, 2), rgb(166, 118, 29), rgb(102, 102, 102),
};
// Six pairs, the lighter colour first, the reverse of the order in Category20.
constexpr Rgba kPaired[] = {
    rgb(166, 206, 227), rgb(31, 120, 180), rgb(178, 223, 138), rgb(51, 160, 44),
    rgb(251, 154, 153), rgb(227, 26, 28), rgb(253, 191, 111), rgb(255, 127, 0),
    rgb(202, 178, 214), rgb(106, 61, 154), rgb(255, 255, 153), rgb(177, 89, 40),
};
constexpr Rgba kPastel1[] = {
    rgb(251, 180, 174), rgb(179, 205, 227), rgb(204, 235, 197), rgb(222, 203, 228),
    rgb(254, 217, 166), rgb(255, 255, 204), rgb(229, 216, 189), rgb(253, 218, 236),
    rgb(242, 242, 242),
};
constexpr Rgba kPastel2[] = {
    rgb(179, 226, 205), rgb(253, 205, 172), rgb(203, 213, 232), rgb(244, 202, 228),
    rgb(230, 245, 201), rgb(255, 242, 174), rgb(241, 226, 204), rgb(204, 204, 204),
};
constexpr Rgba kSet1[] = {
    rgb(228, 26, 28), rgb(55, 126, 184), rgb(77, 175, 74), rgb(152, 78, 163), rgb(255, 127, 0),
    rgb(255, 255, 51), rgb(166, 86, 40), rgb(247, 129, 191), rgb(153, 153, 153),
};
constexpr Rgba kSet2[] = {
    rgb(102, 194, 165), rgb(252, 141, 98), rgb(141, 160, 203), rgb(231, 138, 195),
    rgb(166, 216, 84), rgb(255, 217, 47), rgb(229, 196, 148), rgb(179, 179, 179),
};
constexpr Rgba kSet3[] = {
    rgb(141, 211, 199), rgb(255, 255, 179), rgb(190, 186, 218), rgb(251, 128, 114),
    rgb(128, 177, 211), rgb(253, 180, 98), rgb(179, 222, 105), rgb(252, 205, 229),
    rgb(217, 217, 217), rgb(188, 128, 189), rgb(204, 235, 197), rgb(255, 237, 111),
};
constexpr Rgba kTableau10[] = {
    rgb(76, 120, 168), rgb(245, 133, 24), rgb(228, 87, 86), rgb(114, 183, 178),
    rgb(84, 162, 75), rgb(238, 202, 59), rgb(178, 121, 162), rgb(255, 157, 166),
    rgb(157, 117, 93), rgb(186, 176, 172),
};
constexpr Rgba kTableau20[] = {
    rgb(76, 120, 168), rgb(158, 202, 233), rgb(245, 133, 24), rgb(255, 191, 121),
    rgb(84, 162, 75), rgb(136, 210, 122), rgb(183, 154, 32), rgb(242, 207, 91),
    rgb(67, 152, 148), rgb(131, 188, 182), rgb(228, 87, 86), rgb(255, 157, 152),
    rgb(121, 112, 110), rgb(186, 176, 172), rgb(214, 113, 149), rgb(252, 191, 210),
    rgb(178, 121, 162), rgb(214, 165, 201), rgb(158, 118, 95), rgb(216, 181, 165),
};

// Must follow the enum's order exactly. Each span takes its length from its array, so a palette
// can grow without another edit here. A missing entry still compiles and leaves an empty span at
// the end.
constexpr std::span<const Rgba> kPalettes[kCount] = {
    kAccent, kCategory10, kCategory20, kCategory20b, kCategory20c,
    kObservable10, kDark2, kPaired, kPastel1, kPastel2,
    kSet1, kSet2, kSet3, kTableau10, kTableau20,
};

// Same order as kPalettes and the enum; a swap here would pair a name with another palette's
// colours.
constexpr std::string_view kNames[kCount] = {
    "Accent", "Category10", "Category20", "Category20b", "Category20c", "Observable10",
    "Dark2", "Paired", "Pastel1", "Pastel2", "Set1", "Set2", "Set3", "Tableau10",
    "Tableau20",
};

}  // namespace

std::span<const std::string_view, kCount> names() {
    return std::span<const std::string_view, kCount>(kNames);
}

std::string_view name(CategoricalColormap c) {
    const auto i = static_cast<std::size_t>(c);
    // An enum variable can hold a number with no enumerator, for instance after a cast from an
    // integer, so the index is checked before the table is read.
    return i < kCount ? kNames[i] : std::string_view{};
}

// Compares the names one by one in index order, and the loop index of the match becomes the enum
// value: "Paired" matches at 7.
std::optional<CategoricalColormap> from_name(std::string_view s) {
    for (std::size_t i = 0; i < kCount; ++i)
        if (kNames[i] == s) return static_cast<CategoricalColormap>(i);
    return std::nullopt;
}

std::span<const Rgba> palette(CategoricalColormap c) {
    const auto i = static_cast<std::size_t>(c);
    // The size of the span is the number of classes, such as 8 for Accent and 12 for Paired. It is
    // 0 for an out-of-range value, so check it before using it as a divisor.
    return i < kCount ? kPalettes[i] : std::span<const Rgba>{};
}

}  // namespace zelto::colormaps_categorical
