/*
 * Pairs each continuous colormap with its WGSL function name and source. The enum value indexes
 * both the name list and a table of sources built from those names, so the list must keep the
 * enum's order.
 */
#include "zelto_core/shader_modules/colormaps.hpp"

#include <array>
#include <string>

#include "zelto_core/embedded_wgsl.hpp"

namespace zelto::shader_modules::colormaps {
namespace {

// The function names, in the order of QuantitativeColormap; the source of
// each is the embedded file "colormap_<name>.wgsl".
constexpr std::string_view kFunctionNames[colormaps_quantitative::kCount] = {
    "plasma", "viridis", "greys", "magma", "jet", "bone", "copper",
    "density", "inferno", "cool", "hot", "spring", "summer", "autumn",
    "winter", "blues", "greens", "oranges", "purples", "reds",
};

// Filled once, on the first call, and safe to reach from several threads because it is a
// function-local static.
const std::array<std::string_view, colormaps_quantitative::kCount>& sources() {
    static const auto table = [] {
        std::array<std::string_view, colormaps_quantitative::kCount> t{};
        for (std::size_t i = 0; i < t.size(); ++i) {
            const std::string file = "colormap_" + std::string(kFunctionNames[i]) + ".wgsl";
            // A file that is not embedded leaves an empty source here, where embedded_template
            // would throw.
            t[i] = embedded_wgsl(file).value_or(std::string_view{});
        }
        return t;
    }();
    return table;
}

}  // namespace

WgslColormap wgsl_source_and_name(QuantitativeColormap c) {
    const auto i = static_cast<std::size_t>(c);
    // A value outside the enum yields an empty source and name instead of reading past the tables.
    if (i >= colormaps_quantitative::kCount) return {};
    return {sources()[i], kFunctionNames[i]};
}

}  // namespace zelto::shader_modules::colormaps
