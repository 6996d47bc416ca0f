// The internal fill primitive of the curve and polygon layers: triangles that
// are already cut, a flat list of model-space vertices (three per triangle),
// each vertex tagged with the element whose fill colour, opacity, filtering
// and selection it takes.  Built anew for one GPU draw by its owner.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <webgpu.h>

#include "zelto_core/common.hpp"
#include "zelto_core/data_texture_format.hpp"
#include "zelto_core/gpu/context.hpp"
#include "zelto_core/gpu/handles.hpp"
#include "zelto_core/layers/layer_common.hpp"
#include "zelto_core/layers/line_layer.hpp"
#include "zelto_core/numeric_data.hpp"
#include "zelto_core/param_types.hpp"
#include "zelto_core/params_encodings.hpp"
#include "zelto_core/two/shapes.hpp"
#include "zelto_core/view_params.hpp"

namespace zelto::layers {

using Rgb8 = std::array<std::uint8_t, 3>;

// The layer rectangle of a curve or polygon layer: margins from the bounds
// (else the view's), width and height the output size less the margin sums
// (sums in 64-bit, differences in 32-bit floats).
LayerRect curve_layer_rect(const ViewParams& view, const std::optional<MarginParams>& bounds);

// Shared pieces of the GPU draws of the curve and polygon layers.
namespace curve_gpu {

inline constexpr Mat4f kIdentity = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
inline constexpr Rgb8 kDefaultBackground = {200, 200, 200};

// Little-endian bytes of a uniform block at WGSL offsets.
template <std::size_t N>
struct UniformBytes {
    std::array<std::uint8_t, N> bytes{};
    void f32(std::size_t offset, float v) { std::memcpy(bytes.data() + offset, &v, 4); }
    void u32(std::size_t offset, std::uint32_t v) { std::memcpy(bytes.data() + offset, &v, 4); }
    void vec2(std::size_t offset, float a, float b) {
        f32(offset, a);
        f32(offset + 4, b);
    }
    void vec4(std::size_t offset, const std::array<float, 4>& v) {
        for (std::size_t i = 0; i < 4; ++i) f32(offset + 4 * i, v[i]);
    }
    void mat4(std::size_t offset, const Mat4f& m) {
        for (std::size_t i = 0; i < 16; ++i) f32(offset + 4 * i, m[i]);
    }
};

inline std::array<float, 4> unit_rgb(const Rgb8& c) { return {c[0] / 255.0f, c[1] / 255.0f, c[2] / 255.0f, 1.0f}; }

}  // namespace curve_gpu

// Shared pieces of the SVG draws of the curve and polygon layers.
namespace curve_svg {

// Where model points land in a layer rectangle (pixels, y upward).
struct Placement {
    Mat4f camera = curve_gpu::kIdentity;
    float width = 0, height = 0;
    UnitsMode x_units = UnitsMode::Data, y_units = UnitsMode::Data;
    AspectRatioMode aspect_mode = AspectRatioMode::Contain;
    AspectRatioAlignmentMode alignment = AspectRatioAlignmentMode::Center;
    std::optional<Mat4f> model_matrix;

    std::pair<float, float> position(float x, float y) const;
    std::pair<float, float> size(float sx, float sy) const;
};
Placement placement(const ViewParams& view, const LayerRect& rect, UnitsMode x_units, UnitsMode y_units,
                    const std::optional<Mat4f>& model_matrix);

// Appends "<command> {x} {height - y}" of the placed point to path data
// (command "M" first, " L" after).
void append_point(std::string& d, std::string_view command, const Placement& where, float x, float y);

// The group of a layer: translated to the layer rectangle, clipped to it under
// the layer's id.
two::TwoGroup layer_group(const LayerRect& rect, const std::string& layer_id);

// The value of element k under an optional size or opacity encoding;
// `absent` without one.
template <class Mode>
float value_at(const std::optional<Mode>& mode, std::size_t k, float absent) {
    if (!mode) return absent;
    if (const float* v = std::get_if<float>(&mode->value)) return *v;
    return std::get<1>(mode->value).values.get_f32(k);
}

// The stroke width in pixels by its unit.
float width_in_pixels(float width, UnitsMode unit, const Placement& where);

}  // namespace curve_svg

struct TriangulatedLayerParams {
    std::string layer_id;
    std::optional<MarginParams> bounds;
    UnitsMode data_unit_mode_x = UnitsMode::Data;
    UnitsMode data_unit_mode_y = UnitsMode::Data;
    std::optional<Mat4f> model_matrix;
    NumericData vertices;            // x0, y0, x1, y1, ...; three vertices per triangle
    NumericData vertex_color_index;  // the element of each vertex
    std::optional<ColorMode> fill_color;
    std::optional<OpacityMode> fill_opacity;
    std::vector<EmphasisCriteria> selection_criteria;
    std::vector<EmphasisCriteria> filtering_criteria;
    std::optional<Rgb8> background_fill_color;
    std::optional<float> background_fill_opacity;
    bool enable_background_fill_color = true;
    bool enable_background_fill_opacity = false;
};

inline constexpr std::size_t kTriangulatedUniformsSize = 256;

class TriangulatedLayer {
public:
    TriangulatedLayer(ViewParams view, TriangulatedLayerParams params)
        : view_(std::move(view)), params_(std::move(params)) {}

    // Records the triangles into the pass (nothing without vertices).
    Task<void> draw_gpu(const GpuContext& gpu, WGPURenderPassEncoder pass);

    struct ModuleUniforms {
        std::uint32_t fill_color_mode = 0;
        std::array<float, 4> fill_color{0.0f, 0.0f, 0.0f, 1.0f};
        std::uint32_t fill_color_reverse = 0;
        std::array<float, 2> fill_color_domain{0.0f, 1.0f};
        float fill_opacity = 1.0f;
    };
    std::array<std::uint8_t, kTriangulatedUniformsSize> uniform_bytes(const ModuleUniforms& modules) const;

    // The template with the shared functions, the two texel types and the
    // modules (fill colour, fill opacity, filtering, selection) filled in.
    static std::string shader_source(DataTextureFormat vertices, DataTextureFormat color_index,
                                     const std::array<std::string_view, 4>& modules);

private:
    void record_draw(const GpuContext& gpu, WGPURenderPassEncoder pass) const;

    ViewParams view_;
    TriangulatedLayerParams params_;
};

}  // namespace zelto::layers
