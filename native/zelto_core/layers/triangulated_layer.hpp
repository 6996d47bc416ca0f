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
#include "zelto_core/layers/far_geometry.hpp"
#include "zelto_core/layers/layer_common.hpp"
#include "zelto_core/layers/line_layer.hpp"
#include "zelto_core/numeric_data.hpp"
#include "zelto_core/param_types.hpp"
#include "zelto_core/params_encodings.hpp"
#include "zelto_core/two/shapes.hpp"
#include "zelto_core/uniform_block.hpp"
#include "zelto_core/view_params.hpp"

namespace zelto::layers {

using Rgb8 = std::array<std::uint8_t, 3>;

// The layer rectangle of a curve or polygon layer: margins from the bounds
// (else the view's), width and height the output size less the margin sums
// (sums in 64-bit, differences in 32-bit floats).
LayerRect curve_layer_rect(const ViewParams& view, const std::optional<MarginParams>& bounds);

// The placement of a curve or polygon layer (its fill, its outline) with
// parameters `p` in its layer rectangle, made once for the call.
template <class Style>
far_geometry::Placement curve_placement(const ViewParams& view, const Style& p) {
    return far_geometry::Placement(view, curve_layer_rect(view, p.bounds), p.bounds, p.data_unit_mode_x,
                                   p.data_unit_mode_y, p.model_matrix);
}

// Shared pieces of the GPU draws of the curve and polygon layers.
namespace curve_gpu {

inline constexpr Mat4f kIdentity = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
inline constexpr Rgb8 kDefaultBackground = {200, 200, 200};

inline std::array<float, 4> unit_rgb(const Rgb8& c) { return {c[0] / 255.0f, c[1] / 255.0f, c[2] / 255.0f, 1.0f}; }

}  // namespace curve_gpu

// The uniform block of the stroked curve and stroked polygon layers
// (stroked_layer_common.wgsl).
inline constexpr UniformField kStrokedLayerUniformFields[] = {
    {"layer_size", WgslType::vec2f, 0},
    {"camera_view", WgslType::mat4x4f, 16},
    {"data_unit_mode_x", WgslType::u32, 80},
    {"data_unit_mode_y", WgslType::u32, 84},
    {"stroke_width", WgslType::f32, 88},
    {"stroke_width_unit_mode", WgslType::u32, 92},
    {"aspect_ratio_mode", WgslType::u32, 96},
    {"aspect_ratio_alignment_mode", WgslType::u32, 100},
    {"model_matrix", WgslType::mat4x4f, 112},
    {"stroke_color_mode", WgslType::u32, 176},
    {"stroke_color", WgslType::vec4f, 192},
    {"stroke_color_reverse", WgslType::u32, 208},
    {"stroke_color_domain", WgslType::vec2f, 216},
    {"stroke_opacity", WgslType::f32, 224},
    {"background_stroke_color", WgslType::vec4f, 240},
    {"background_stroke_opacity", WgslType::f32, 256},
    {"background_stroke_width", WgslType::f32, 260},
    {"enable_background_stroke_color", WgslType::u32, 264},
    {"enable_background_stroke_opacity", WgslType::u32, 268},
    {"enable_background_stroke_width", WgslType::u32, 272},
};
inline constexpr UniformBlock kStrokedLayerUniforms{"StrokedLayerUniforms", kStrokedLayerUniformFields, 288};

// What the encodings of a stroked layer put into its uniform block.
struct StrokedModuleUniforms {
    std::uint32_t stroke_color_mode = 0;
    std::array<float, 4> stroke_color{0.0f, 0.0f, 0.0f, 1.0f};
    std::uint32_t stroke_color_reverse = 0;
    std::array<float, 2> stroke_color_domain{0.0f, 1.0f};
    float stroke_width = 1.0f;
    float stroke_opacity = 1.0f;
};

// The uniform block of a stroked curve or polygon layer with parameters
// `p`, placed by `placement`.
template <class Params>
std::array<std::uint8_t, kStrokedLayerUniforms.size> stroked_uniform_bytes(const ViewParams& view,
                                                                            const far_geometry::Placement& placement,
                                                                            const Params& p,
                                                                            const StrokedModuleUniforms& m) {
    const LayerRect& rect = placement.area();
    std::array<std::uint8_t, kStrokedLayerUniforms.size> bytes{};
    UniformWriter<kStrokedLayerUniforms> u(bytes);
    const far_geometry::GpuPlacement& placed = placement.gpu();
    u.vec2("layer_size", rect.width, rect.height);
    u.mat4("camera_view", placed.camera);
    u.u32("data_unit_mode_x", static_cast<std::uint32_t>(p.data_unit_mode_x));
    u.u32("data_unit_mode_y", static_cast<std::uint32_t>(p.data_unit_mode_y));
    u.f32("stroke_width", m.stroke_width);
    u.u32("stroke_width_unit_mode", static_cast<std::uint32_t>(p.stroke_width_unit_mode));
    u.u32("aspect_ratio_mode", static_cast<std::uint32_t>(view.aspect_ratio_mode));
    u.u32("aspect_ratio_alignment_mode", static_cast<std::uint32_t>(view.aspect_ratio_alignment_mode));
    u.mat4("model_matrix", placed.model);
    u.u32("stroke_color_mode", m.stroke_color_mode);
    u.vec4("stroke_color", m.stroke_color);
    u.u32("stroke_color_reverse", m.stroke_color_reverse);
    u.vec2("stroke_color_domain", m.stroke_color_domain[0], m.stroke_color_domain[1]);
    u.f32("stroke_opacity", m.stroke_opacity);
    u.vec4("background_stroke_color",
           curve_gpu::unit_rgb(p.background_stroke_color.value_or(curve_gpu::kDefaultBackground)));
    u.f32("background_stroke_opacity", p.background_stroke_opacity.value_or(0.0f));
    u.f32("background_stroke_width", p.background_stroke_width.value_or(0.0f));
    u.u32("enable_background_stroke_color", p.enable_background_stroke_color ? 1u : 0u);
    u.u32("enable_background_stroke_opacity",
          p.enable_background_stroke_opacity && p.background_stroke_opacity ? 1u : 0u);
    u.u32("enable_background_stroke_width", p.enable_background_stroke_width && p.background_stroke_width ? 1u : 0u);
    return bytes;
}

// Shared pieces of the SVG draws of the curve and polygon layers.
namespace curve_svg {

// Appends "<command> {x} {height - y}" of the placed point to path data
// (command "M" first, " L" after); false when a coordinate of the placed
// point is not finite (it passed the f32 range).
// The point is placed by `where` (far_geometry::Placement::pixels or
// staged_pixels).
bool append_point(std::string& d, std::string_view command, const LayerPlacement& where, double x, double y);

}  // namespace curve_svg

// What the fills of the curve and polygon layers share with the triangulated
// layer that draws them: the placement and the fill of every element.
struct FillStyle {
    std::string layer_id;
    std::optional<MarginParams> bounds;
    UnitsMode data_unit_mode_x = UnitsMode::Data;
    UnitsMode data_unit_mode_y = UnitsMode::Data;
    std::optional<Mat4f> model_matrix;
    std::optional<ColorMode> fill_color;
    std::optional<OpacityMode> fill_opacity;
    std::vector<EmphasisCriteria> selection_criteria;
    std::vector<EmphasisCriteria> filtering_criteria;
    std::optional<Rgb8> background_fill_color;
    std::optional<float> background_fill_opacity;
    bool enable_background_fill_color = true;
    bool enable_background_fill_opacity = false;
};

// What the outlines of the curve and polygon layers share: the placement and
// the stroke of every element.
struct StrokeStyle {
    std::string layer_id;
    std::optional<MarginParams> bounds;
    UnitsMode data_unit_mode_x = UnitsMode::Data;
    UnitsMode data_unit_mode_y = UnitsMode::Data;
    UnitsMode stroke_width_unit_mode = UnitsMode::Pixels;
    std::optional<Mat4f> model_matrix;
    std::optional<ColorMode> stroke_color;
    std::optional<SizeMode> stroke_width;
    std::optional<OpacityMode> stroke_opacity;
    std::vector<EmphasisCriteria> selection_criteria;
    std::vector<EmphasisCriteria> filtering_criteria;
    std::optional<Rgb8> background_stroke_color;
    std::optional<float> background_stroke_opacity;
    std::optional<float> background_stroke_width;
    bool enable_background_stroke_color = true;
    bool enable_background_stroke_opacity = false;
    bool enable_background_stroke_width = false;
};

struct TriangulatedLayerParams : FillStyle {
    NumericData vertices;            // x0, y0, x1, y1, ...; three vertices per triangle
    NumericData vertex_color_index;  // the element of each vertex
};

// The uniform block of triangulated_layer.wgsl.
inline constexpr UniformField kTriangulatedUniformFields[] = {
    {"layer_size", WgslType::vec2f, 0},
    {"camera_view", WgslType::mat4x4f, 16},
    {"data_unit_mode_x", WgslType::u32, 80},
    {"data_unit_mode_y", WgslType::u32, 84},
    {"aspect_ratio_mode", WgslType::u32, 88},
    {"aspect_ratio_alignment_mode", WgslType::u32, 92},
    {"model_matrix", WgslType::mat4x4f, 96},
    {"fill_color_mode", WgslType::u32, 160},
    {"fill_color", WgslType::vec4f, 176},
    {"fill_color_reverse", WgslType::u32, 192},
    {"fill_color_domain", WgslType::vec2f, 200},
    {"fill_opacity", WgslType::f32, 208},
    {"background_fill_color", WgslType::vec4f, 224},
    {"background_fill_opacity", WgslType::f32, 240},
    {"enable_background_fill_color", WgslType::u32, 244},
    {"enable_background_fill_opacity", WgslType::u32, 248},
};
inline constexpr UniformBlock kTriangulatedUniforms{"TriangulatedLayerUniforms", kTriangulatedUniformFields, 256};
inline constexpr std::size_t kTriangulatedUniformsSize = kTriangulatedUniforms.size;

class TriangulatedLayer {
public:
    // The vertices are given as `placement` (the placement of the layer the
    // triangles fill, curve_placement) gives them to the vertex stage:
    // relative to its origin, in f64, where it is relative.
    TriangulatedLayer(ViewParams view, TriangulatedLayerParams params, far_geometry::Placement placement)
        : view_(std::move(view)), params_(std::move(params)), placement_(std::move(placement)) {}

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
    far_geometry::Placement placement_;
};

}  // namespace zelto::layers
