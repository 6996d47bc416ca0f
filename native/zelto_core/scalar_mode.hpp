// Size and opacity encodings on the GPU: a module defining one getter
// (element index -> f32), at most one per-element data texture, and the number
// for the layer's uniform field.
//
//   preparation                   getter                                      uniform field  texture
//   prepare_stroke_width_mode     fn get_stroke_width(poly_index: u32) -> f32       stroke_width   "stroke_width values Texture"
//   prepare_size_mode             fn get_point_radius(instance_index: u32) -> f32   point_radius   "point_radius values Texture"
//   prepare_fill_opacity_mode     fn get_fill_opacity(color_index: u32) -> f32      fill_opacity   "fill_opacity values Texture"
//   prepare_stroke_opacity_mode   fn get_stroke_opacity(poly_index: u32) -> f32     stroke_opacity "stroke_opacity values Texture"
//
// A uniform encoding gives its number and the uniform module (which returns
// the uniform field of `u`); an absent one 1.0 and the uniform module; a
// per-element one 1.0, the per-element module and its texture at the first
// binding given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <webgpu.h>

#include "zelto_core/params_encodings.hpp"
#include "zelto_core/shader_modules.hpp"

namespace zelto {

struct PreparedScalarMode {
    float value = 1.0f;                          // for the layer's uniform field
    std::string wgsl;                            // the module text
    std::optional<PreparedColorTexture> texture; // per-element encodings only

    // The number of bindings the module takes (0 or 1).
    std::uint32_t binding_count() const { return texture ? 1 : 0; }
};

namespace scalar_mode {

// Without `values`: `value` = uniform_value, `wgsl` = uniform_wgsl, no texture.
// With them: the column uploaded under `label`, `wgsl` = per_element_wgsl
// with "{{<name>_bidx}}" set to `binding` and "{{<name>_dtype}}" to the
// texel type, `value` = uniform_value.
PreparedScalarMode prepare_scalar_mode(WGPUDevice device, WGPUQueue queue, float uniform_value, std::string_view name,
                                       std::string_view uniform_wgsl, std::string_view per_element_wgsl,
                                       const NumericData* values, std::uint32_t binding, std::string_view label);

PreparedScalarMode prepare_stroke_width_mode(WGPUDevice device, WGPUQueue queue, const std::optional<SizeMode>& mode,
                                             std::uint32_t binding);
PreparedScalarMode prepare_size_mode(WGPUDevice device, WGPUQueue queue, const std::optional<SizeMode>& mode,
                                     std::uint32_t binding);
PreparedScalarMode prepare_fill_opacity_mode(WGPUDevice device, WGPUQueue queue,
                                             const std::optional<OpacityMode>& mode, std::uint32_t binding);
PreparedScalarMode prepare_stroke_opacity_mode(WGPUDevice device, WGPUQueue queue,
                                               const std::optional<OpacityMode>& mode, std::uint32_t binding);

// The module text a preparation would make, without GPU objects (for the
// four users above: "stroke_width", "point_radius", "fill_opacity",
// "stroke_opacity").
std::string scalar_module_wgsl(std::string_view field, const NumericData* values, std::uint32_t binding);

}  // namespace scalar_mode
}  // namespace zelto
