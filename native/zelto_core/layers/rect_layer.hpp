// The rectangle layer: one axis-aligned rectangle per element, given by two
// opposite corners read from four parallel columns, filled and optionally
// stroked along its outline.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelto_core/data_texture_format.hpp"
#include "zelto_core/json_reader.hpp"
#include "zelto_core/layers/far_geometry.hpp"
#include "zelto_core/layers/layer_common.hpp"
#include "zelto_core/numeric_data.hpp"
#include "zelto_core/param_types.hpp"
#include "zelto_core/params.hpp"
#include "zelto_core/params_encodings.hpp"
#include "zelto_core/render_traits.hpp"
#include "zelto_core/render_types.hpp"
#include "zelto_core/two/shapes.hpp"
#include "zelto_core/uniform_block.hpp"
#include "zelto_core/view_params.hpp"

namespace zelto::layers {

// The parameters of a rectangle layer.  Every key may be left out; the member
// initialisers are the defaults.
struct RectLayerParams {
    std::string layer_id;
    std::optional<MarginParams> bounds;
    UnitsMode data_unit_mode_x = UnitsMode::Data;
    UnitsMode data_unit_mode_y = UnitsMode::Data;
    // Absent means no stroke.
    std::optional<SizeMode> stroke_width;
    UnitsMode stroke_width_unit_mode = UnitsMode::Pixels;
    std::optional<Mat4f> model_matrix;
    std::optional<ColorMode> fill_color;
    std::optional<OpacityMode> fill_opacity;
    std::optional<ColorMode> stroke_color;
    std::optional<OpacityMode> stroke_opacity;
    NumericData position_x0;
    NumericData position_y0;
    NumericData position_x1;
    NumericData position_y1;
    std::vector<EmphasisCriteria> selection_criteria;
    std::vector<EmphasisCriteria> filtering_criteria;
    std::optional<Rgb8> background_fill_color;
    std::optional<Rgb8> background_stroke_color;
    std::optional<float> background_fill_opacity;
    std::optional<float> background_stroke_opacity;
    std::optional<float> background_stroke_width;
    bool enable_background_fill_color = true;
    bool enable_background_stroke_color = true;
    bool enable_background_fill_opacity = false;
    bool enable_background_stroke_opacity = false;
    bool enable_background_stroke_width = false;
};

constexpr auto json_record(json::tag<RectLayerParams>) {
    using T = RectLayerParams;
    using json::field_or_default;
    return json::record<T>(
        "RectLayerParams", field_or_default("layer_id", &T::layer_id), field_or_default("bounds", &T::bounds),
        field_or_default("data_unit_mode_x", &T::data_unit_mode_x),
        field_or_default("data_unit_mode_y", &T::data_unit_mode_y),
        field_or_default("stroke_width", &T::stroke_width),
        field_or_default("stroke_width_unit_mode", &T::stroke_width_unit_mode),
        field_or_default("model_matrix", &T::model_matrix), field_or_default("fill_color", &T::fill_color),
        field_or_default("fill_opacity", &T::fill_opacity), field_or_default("stroke_color", &T::stroke_color),
        field_or_default("stroke_opacity", &T::stroke_opacity), field_or_default("position_x0", &T::position_x0),
        field_or_default("position_y0", &T::position_y0), field_or_default("position_x1", &T::position_x1),
        field_or_default("position_y1", &T::position_y1),
        field_or_default("selection_criteria", &T::selection_criteria),
        field_or_default("filtering_criteria", &T::filtering_criteria),
        field_or_default("background_fill_color", &T::background_fill_color),
        field_or_default("background_stroke_color", &T::background_stroke_color),
        field_or_default("background_fill_opacity", &T::background_fill_opacity),
        field_or_default("background_stroke_opacity", &T::background_stroke_opacity),
        field_or_default("background_stroke_width", &T::background_stroke_width),
        field_or_default("enable_background_fill_color", &T::enable_background_fill_color),
        field_or_default("enable_background_stroke_color", &T::enable_background_stroke_color),
        field_or_default("enable_background_fill_opacity", &T::enable_background_fill_opacity),
        field_or_default("enable_background_stroke_opacity", &T::enable_background_stroke_opacity),
        field_or_default("enable_background_stroke_width", &T::enable_background_stroke_width));
}

// The uniform block of rect_layer.wgsl.
inline constexpr UniformField kRectLayerUniformFields[] = {
    {"layer_size", WgslType::vec2f, 0},
    {"camera_view", WgslType::mat4x4f, 16},
    {"data_unit_mode_x", WgslType::u32, 80},
    {"data_unit_mode_y", WgslType::u32, 84},
    {"stroke_width", WgslType::f32, 88},
    {"stroke_width_unit_mode", WgslType::u32, 92},
    {"aspect_ratio_mode", WgslType::u32, 96},
    {"aspect_ratio_alignment_mode", WgslType::u32, 100},
    {"model_matrix", WgslType::mat4x4f, 112},
    {"fill_color_mode", WgslType::u32, 176},
    {"fill_color", WgslType::vec4f, 192},
    {"fill_color_reverse", WgslType::u32, 208},
    {"fill_color_domain", WgslType::vec2f, 216},
    {"fill_opacity", WgslType::f32, 224},
    {"stroke_color_mode", WgslType::u32, 228},
    {"stroke_color", WgslType::vec4f, 240},
    {"stroke_color_reverse", WgslType::u32, 256},
    {"stroke_color_domain", WgslType::vec2f, 264},
    {"stroke_opacity", WgslType::f32, 272},
    {"background_fill_color", WgslType::vec4f, 288},
    {"background_stroke_color", WgslType::vec4f, 304},
    {"background_fill_opacity", WgslType::f32, 320},
    {"background_stroke_opacity", WgslType::f32, 324},
    {"background_stroke_width", WgslType::f32, 328},
    {"enable_background_fill_color", WgslType::u32, 332},
    {"enable_background_stroke_color", WgslType::u32, 336},
    {"enable_background_fill_opacity", WgslType::u32, 340},
    {"enable_background_stroke_opacity", WgslType::u32, 344},
    {"enable_background_stroke_width", WgslType::u32, 348},
};
inline constexpr UniformBlock kRectLayerUniforms{"RectLayerUniforms", kRectLayerUniformFields, 352};
inline constexpr std::size_t kRectLayerUniformsSize = kRectLayerUniforms.size;

class RectLayer final : public PreparedAndDraw {
public:
    // Checks the parameters (units, encoding and criteria lengths, then the
    // other corner columns) and throws zelto::Error with the first failure.
    RectLayer(ViewParams view, RectLayerParams params);

    Task<PrepareResult> prepare(const gpu::GpuContext* gpu) override;
    Task<void> draw_svg(two::svg::SvgContext& svg) override;
    Task<void> draw_gpu(const gpu::GpuContext& gpu, WGPURenderPassEncoder pass) override;
    std::optional<LayerPickingResult> pick(float screen_x, float screen_y,
                                           const std::optional<DataCoord>& data_coord) override;

    // The layer's SVG group: translated to the layer rectangle, clipped to it,
    // one rect per drawn element.
    two::TwoElement svg_group() const;

    // The uniform values of the prepared attribute modules.
    struct ModuleUniforms {
        std::uint32_t fill_color_mode = 0;
        std::array<float, 4> fill_color{0.0f, 0.0f, 0.0f, 1.0f};
        std::uint32_t fill_color_reverse = 0;
        std::array<float, 2> fill_color_domain{0.0f, 1.0f};
        float fill_opacity = 1.0f;
        std::uint32_t stroke_color_mode = 0;
        std::array<float, 4> stroke_color{0.0f, 0.0f, 0.0f, 1.0f};
        std::uint32_t stroke_color_reverse = 0;
        std::array<float, 2> stroke_color_domain{0.0f, 1.0f};
        float stroke_width = 0.0f;
        float stroke_opacity = 1.0f;
    };
    // The bytes of the shader's uniform block.
    // With `own_widths` the width module holds every element's width,
    // background ones included, and the background width is not applied.
    std::array<std::uint8_t, kRectLayerUniformsSize> uniform_bytes(const ModuleUniforms& modules,
                                                                    bool own_widths = false) const;

    // What the GPU draw takes instead of the parameters for rectangles far
    // beyond the view: the four corner columns where a rectangle reaches so
    // far that the vertex stage would lose it (its far sides moved in), and
    // every element's stroke width where a stroke spreads that far (narrowed
    // to one that paints the same pixels of the view).
    struct FarCut {
        std::optional<std::array<NumericData, 4>> positions;
        std::optional<SizeMode> stroke_width;
        // The elements changed, for the SVG.
        CutElements cut;
    };
    FarCut far_cut() const;

    // The WGSL source of the draw: the template with the shared functions, the
    // sampled types of the four coordinate textures and the attribute modules
    // (fill_color_module, stroke_color_module, stroke_width_module, fill_opacity_module, stroke_opacity_module, filtering_module, selection_module) filled in.
    static std::string shader_source(const std::array<DataTextureFormat, 4>& coordinate_formats,
                                     const std::array<std::string_view, 7>& modules);

    const RectLayerParams& params() const { return params_; }
    const ViewParams& view() const { return view_; }

private:
    void record_draw(const gpu::GpuContext& gpu, WGPURenderPassEncoder pass) const;

    ViewParams view_;
    RectLayerParams params_;
    // Where the layer's elements land on every road, made once.
    far_geometry::Placement placement_;
};

// Reads the parameters and builds the layer (the registry's factory).
LayerBox make_rect_layer(Json params, const ViewParams& view);

}  // namespace zelto::layers
