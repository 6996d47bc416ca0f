// Colour encodings on the GPU and on the CPU.
//
// GPU: a preparation turns an optional ColorMode into a WGSL module that
// defines `fn get_fill_color(instance_index: u32) -> vec3<f32>` (or
// get_stroke_color), the data textures it reads (in binding order from the
// first binding given) and the numbers for the layer's uniform buffer:
//
//   uniform field (WGSL type)                 value
//   fill_color_mode (u32)                     shader_mode
//   fill_color (vec4<f32>)                    color
//   fill_color_reverse (u32)                  reverse
//   fill_color_domain (vec2<f32>)             domain
//
// (stroke_color_mode, stroke_color, ... for the stroke).  The module reads
// them from the uniform variable `u` and calls flat_texel_coord, so the
// template must define both.  A layer splices `wgsl` in at its
// "{{fill_color_module}}" / "{{stroke_color_module}}" placeholder and binds
// `textures` with layers::Bindings::textures.
//
// A layer with both a fill and a stroke colour prepares the fill first and
// hands it to prepare_stroke_color: when both are Quantitative with the same
// colormap, the colormap's WGSL function is then defined once, by the fill
// module (WGSL declares each function name once).
//
// CPU: cpu_fill_color gives the same colour as the module for one element.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <webgpu.h>

#include "zelto_core/colormaps_quantitative.hpp"
#include "zelto_core/data_texture_format.hpp"
#include "zelto_core/gpu/handles.hpp"
#include "zelto_core/params_encodings.hpp"
#include "zelto_core/shader_modules.hpp"

namespace zelto {

struct PreparedColorMode {
    std::vector<PreparedColorTexture> textures;  // in binding order
    std::string wgsl;                            // defines get_fill_color / get_stroke_color
    std::uint32_t shader_mode = 0;               // ColorMode::shader_mode(); 0 without an encoding
    std::array<float, 4> color{0.0f, 0.0f, 0.0f, 1.0f};  // UniformRgb: (r/255, g/255, b/255, 1)
    std::uint32_t reverse = 0;                   // Quantitative: 1 when reversed
    std::array<float, 2> domain{0.0f, 1.0f};     // Quantitative: its domain, else (0, 1)
    // The colormap whose WGSL function `wgsl` defines (Quantitative only).
    std::optional<QuantitativeColormap> colormap_defined;
};

namespace color_mode {

// Which attribute a module is for: names "fill_color..." or "stroke_color...".
enum class Attribute : unsigned char { Fill, Stroke };

// A per-element column to upload, and its texture label.
struct ColumnUpload {
    const NumericData* column;
    std::string label;
};

// Everything of a colour preparation but the GPU objects: the module text,
// the columns to upload in binding order (a palette texture, when there is
// one, comes right after them) and the uniform numbers.
struct ColorModulePlan {
    std::string wgsl;
    std::vector<ColumnUpload> uploads;
    std::optional<std::vector<std::array<float, 4>>> palette;  // RGBA colours, for the categorical modes
    std::uint32_t shader_mode = 0;
    std::array<float, 4> color{0.0f, 0.0f, 0.0f, 1.0f};
    std::uint32_t reverse = 0;
    std::array<float, 2> domain{0.0f, 1.0f};
    std::optional<QuantitativeColormap> colormap_defined;
};

// The plan of a preparation.  `defined_elsewhere` is the colormap whose
// function another module of the same shader already defines.
ColorModulePlan plan_color_module(const ColorMode* mode, std::uint32_t first_binding, Attribute attribute,
                                  std::optional<QuantitativeColormap> defined_elsewhere = std::nullopt);

// The fill colour module: textures labelled "fill_color r Texture", ...
PreparedColorMode prepare_color_mode(WGPUDevice device, WGPUQueue queue, const std::optional<ColorMode>& mode,
                                     std::uint32_t first_binding);

// The stroke colour module: textures labelled "stroke_color r Texture", ...
// (the palette texture keeps the label "fill_color palette Texture").  With
// `fill`, a colormap function that the fill module defines is not repeated.
PreparedColorMode prepare_stroke_color(WGPUDevice device, WGPUQueue queue, const std::optional<ColorMode>& mode,
                                       std::uint32_t first_binding, const PreparedColorMode* fill = nullptr);

// The categorical module text with the labels texture at b (element type from
// its texel kind) and the palette texture at b + 1.
std::string categorical_wgsl(std::uint32_t b, DataTextureFormat labels);
std::string categorical_stroke_wgsl(std::uint32_t b, DataTextureFormat labels);

// A palette texture: max(n, 1) x 1 texels of Rgba32Float labelled
// "fill_color palette Texture"; an empty palette is the one texel (0, 0, 0, 1).
// A palette wider than the device's largest texture fails with zelto::Error.
gpu::TextureView create_palette_texture(WGPUDevice device, WGPUQueue queue,
                                        std::span<const std::array<float, 4>> colors);

// A colour fraction as a byte: round(f x 255) (halves away from zero),
// clamped to [0, 255]; NaN gives 0.
std::uint8_t fraction_to_byte(float f);

// The domain to pass to cpu_fill_color: a Quantitative encoding's own, else (0, 1).
std::pair<float, float> cpu_domain(const std::optional<ColorMode>& mode);

// The colour of element i, the twin of the GPU module.  Absent gives black.
// Every per-element column must hold element i (layers check lengths with
// validate_len); a shorter column throws zelto::Error.
Rgb cpu_fill_color(const ColorMode* mode, std::size_t i, float lo, float hi);
inline Rgb cpu_fill_color(const std::optional<ColorMode>& mode, std::size_t i, float lo, float hi) {
    return cpu_fill_color(mode ? &*mode : nullptr, i, lo, hi);
}

}  // namespace color_mode
}  // namespace zelto
