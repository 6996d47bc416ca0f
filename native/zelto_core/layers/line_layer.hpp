// The segment layer: one straight line from a source point to a target point
// for every element of four parallel position columns, with a stroke colour,
// width and opacity per element.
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

// The parameters of a segment layer.  Every key may be left out; the member
// initialisers are the defaults.
struct LineLayerParams {
    std::string layer_id;
    std::optional<MarginParams> bounds;
    UnitsMode data_unit_mode_x = UnitsMode::Data;
    UnitsMode data_unit_mode_y = UnitsMode::Data;
    UnitsMode stroke_width_unit_mode = UnitsMode::Pixels;
    std::optional<Mat4f> model_matrix;
    // Absent draws black.
    std::optional<ColorMode> stroke_color;
    // Absent (null) also means 1.
    std::optional<SizeMode> stroke_width = SizeMode{SizeMode::Value(std::in_place_index<0>, 1.0f)};
    std::optional<OpacityMode> stroke_opacity = OpacityMode{OpacityMode::Value(std::in_place_index<0>, 1.0f)};
    NumericData source_position_x;
    NumericData source_position_y;
    NumericData target_position_x;
    NumericData target_position_y;
    std::vector<EmphasisCriteria> selection_criteria;
    std::vector<EmphasisCriteria> filtering_criteria;
    std::optional<Rgb8> background_stroke_color;
    std::optional<float> background_stroke_opacity;
    std::optional<float> background_stroke_width;
    bool enable_background_stroke_color = true;
    bool enable_background_stroke_opacity = false;
    bool enable_background_stroke_width = false;
};

constexpr auto json_record(json::tag<LineLayerParams>) {
    using T = LineLayerParams;
    using json::field_or_default;
    return json::record<T>(
        "LineLayerParams", field_or_default("layer_id", &T::layer_id), field_or_default("bounds", &T::bounds),
        field_or_default("data_unit_mode_x", &T::data_unit_mode_x),
        field_or_default("data_unit_mode_y", &T::data_unit_mode_y),
        field_or_default("stroke_width_unit_mode", &T::stroke_width_unit_mode),
        field_or_default("model_matrix", &T::model_matrix), field_or_default("stroke_color", &T::stroke_color),
        field_or_default("stroke_width", &T::stroke_width), field_or_default("stroke_opacity", &T::stroke_opacity),
        field_or_default("source_position_x", &T::source_position_x),
        field_or_default("source_position_y", &T::source_position_y),
        field_or_default("target_position_x", &T::target_position_x),
        field_or_default("target_position_y", &T::target_position_y),
        field_or_default("selection_criteria", &T::selection_criteria),
        field_or_default("filtering_criteria", &T::filtering_criteria),
        field_or_default("background_stroke_color", &T::background_stroke_color),
        field_or_default("background_stroke_opacity", &T::background_stroke_opacity),
        field_or_default("background_stroke_width", &T::background_stroke_width),
        field_or_default("enable_background_stroke_color", &T::enable_background_stroke_color),
        field_or_default("enable_background_stroke_opacity", &T::enable_background_stroke_opacity),
        field_or_default("enable_background_stroke_width", &T::enable_background_stroke_width));
}

// The uniform block of line_layer.wgsl.
inline constexpr UniformField kLineLayerUniformFields[] = {
    {"layer_size", WgslType::vec2f, 0},
    {"camera_view", WgslType::mat4x4f, 16},
    {"data_unit_mode_x", WgslType::u32, 80},
    {"data_unit_mode_y", WgslType::u32, 84},
    {"stroke_width", WgslType::f32, 88},
    {"stroke_width_unit_mode", WgslType::u32, 92},
    {"stroke_opacity", WgslType::f32, 96},
    {"aspect_ratio_mode", WgslType::u32, 100},
    {"aspect_ratio_alignment_mode", WgslType::u32, 104},
    {"model_matrix", WgslType::mat4x4f, 112},
    {"stroke_color_mode", WgslType::u32, 176},
    {"stroke_color", WgslType::vec4f, 192},
    {"stroke_color_reverse", WgslType::u32, 208},
    {"stroke_color_domain", WgslType::vec2f, 216},
    {"background_stroke_color", WgslType::vec4f, 224},
    {"background_stroke_opacity", WgslType::f32, 240},
    {"background_stroke_width", WgslType::f32, 244},
    {"enable_background_stroke_color", WgslType::u32, 248},
    {"enable_background_stroke_opacity", WgslType::u32, 252},
    {"enable_background_stroke_width", WgslType::u32, 256},
};
inline constexpr UniformBlock kLineLayerUniforms{"LineLayerUniforms", kLineLayerUniformFields, 272};
inline constexpr std::size_t kLineLayerUniformsSize = kLineLayerUniforms.size;

class LineLayer final : public PreparedAndDraw {
public:
    // Checks the parameters (units, encoding and criteria lengths, then the
    // other position columns) and throws zelto::Error with the first failure.
    LineLayer(ViewParams view, LineLayerParams params);

    Task<PrepareResult> prepare(const gpu::GpuContext* gpu) override;
    Task<void> draw_svg(two::svg::SvgContext& svg) override;
    Task<void> draw_gpu(const gpu::GpuContext& gpu, WGPURenderPassEncoder pass) override;
    std::optional<LayerPickingResult> pick(float screen_x, float screen_y,
                                           const std::optional<DataCoord>& data_coord) override;

    // The layer's SVG group: translated to the layer rectangle, clipped to it,
    // one line per drawn element.
    two::TwoElement svg_group() const;

    // The bytes of the shader's uniform block, given the uniform values of
    // the prepared colour, width and opacity modules.
    struct ModuleUniforms {
        std::uint32_t stroke_color_mode = 0;
        std::array<float, 4> stroke_color{0.0f, 0.0f, 0.0f, 1.0f};
        std::uint32_t stroke_color_reverse = 0;
        std::array<float, 2> stroke_color_domain{0.0f, 1.0f};
        float stroke_width = 1.0f;
        float stroke_opacity = 1.0f;
    };
    // With `own_widths` the width module holds every element's width,
    // background ones included, and the background width is not applied.
    std::array<std::uint8_t, kLineLayerUniformsSize> uniform_bytes(const ModuleUniforms& modules,
                                                                    bool own_widths = false) const;

    // The WGSL source of the draw: the template with the shared functions, the
    // sampled types of the four coordinate textures and the attribute modules
    // (stroke_color_module, stroke_width_module, stroke_opacity_module, filtering_module, selection_module) filled in.
    static std::string shader_source(const std::array<DataTextureFormat, 4>& coordinate_formats,
                                     const std::array<std::string_view, 5>& modules);

    const LineLayerParams& params() const { return params_; }
    const ViewParams& view() const { return view_; }

    // The four position columns of the GPU draw, as f32, where a segment
    // reaches so far beyond the view that the vertex stage would lose it:
    // such a segment is cut to the part near the view (the quad covers the
    // same pixels of the view); every other one keeps the values its data
    // textures hold.  Absent when every segment is drawn as given.
    std::optional<std::array<NumericData, 4>> shortened_positions() const { return far_cut().positions; }

    // What the GPU draw takes instead of the parameters for geometry far
    // beyond the view: the shortened positions, and every element's stroke
    // width where a stroke near the view spreads so far beyond it that its
    // quad would be lost (it is narrowed to one that covers the same pixels
    // of the view).
    struct FarCut {
        std::optional<std::array<NumericData, 4>> positions;
        std::optional<SizeMode> stroke_width;
        // The elements changed, for the SVG.
        CutElements cut;
    };
    FarCut far_cut() const;

private:
    void record_draw(const gpu::GpuContext& gpu, WGPURenderPassEncoder pass) const;

    ViewParams view_;
    LineLayerParams params_;
    // Where the layer's elements land on every road, made once.
    far_geometry::Placement placement_;
};

// Reads the parameters and builds the layer (the registry's factory).
LayerBox make_line_layer(Json params, const ViewParams& view);

}  // namespace zelto::layers
