// The WGSL functions of the continuous colormaps.
#pragma once

#include <string_view>

#include "zelto_core/colormaps_quantitative.hpp"

namespace zelto::shader_modules::colormaps {

struct WgslColormap {
    // The WGSL source: one function "fn <name>(x: f32) -> vec4<f32>" and
    // nothing else at module scope; the same curve as colormaps_quantitative::sample.
    std::string_view source;
    // The function's name ("viridis").
    std::string_view name;
};

// Static texts that live as long as the program.
WgslColormap wgsl_source_and_name(QuantitativeColormap c);

}  // namespace zelto::shader_modules::colormaps
