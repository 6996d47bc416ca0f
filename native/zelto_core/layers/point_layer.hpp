// The scatter layer: one filled circle or square, with an optional stroke
// inside its outline, for every element of two parallel position columns.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zelto_core/json_reader.hpp"
// LayerRect, layer_rect, DrawArea and draw_area come with layer_common.hpp.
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

// The mark shape; the number is the code the shader receives.
enum class PointShapeMode : unsigned char { Square = 0, Circle = 1 };

constexpr auto json_enum(json::tag<PointShapeMode>) {
    return json::enumeration<PointShapeMode>("PointShapeMode",
                                             {{"Square", PointShapeMode::Square}, {"Circle", PointShapeMode::Circle}});
}

// The parameters of a point layer.  Every key may be left out; the member
// initialisers are the defaults.
struct PointLayerParams {
    std::string layer_id;
    std::optional<MarginParams> bounds;
    UnitsMode data_unit_mode_x = UnitsMode::Data;
    UnitsMode data_unit_mode_y = UnitsMode::Data;
    UnitsMode point_radius_unit_mode_x = UnitsMode::Pixels;
    UnitsMode point_radius_unit_mode_y = UnitsMode::Pixels;
    PointShapeMode point_shape_mode = PointShapeMode::Circle;
    std::optional<Mat4f> model_matrix;
    // Absent (null) also means a radius of 1.
    std::optional<SizeMode> point_radius = SizeMode{SizeMode::Value(std::in_place_index<0>, 1.0f)};
    std::optional<ColorMode> fill_color;
    std::optional<OpacityMode> fill_opacity;
    UnitsMode stroke_width_unit_mode = UnitsMode::Pixels;
    std::optional<ColorMode> stroke_color;
    std::optional<OpacityMode> stroke_opacity;
    // Absent means no stroke.
    std::optional<SizeMode> stroke_width;
    NumericData position_x;
    NumericData position_y;
    std::vector<EmphasisCriteria> selection_criteria;
    std::vector<EmphasisCriteria> filtering_criteria;
    std::optional<Rgb8> background_fill_color;
    std::optional<Rgb8> background_stroke_color;
    std::optional<float> background_fill_opacity;
    std::optional<float> background_stroke_opacity;
    std::optional<float> background_point_radius;
    std::optional<float> background_stroke_width;
    bool enable_background_fill_color = true;
    bool enable_background_stroke_color = true;
    bool enable_background_fill_opacity = false;
    bool enable_background_stroke_opacity = false;
    bool enable_background_point_radius = false;
    bool enable_background_stroke_width = false;
};

constexpr auto json_record(json::tag<PointLayerParams>) {
    using T = PointLayerParams;
    using json::field_or_default;
    return json::record<T>(
        "PointLayerParams", field_or_default("layer_id", &T::layer_id), field_or_default("bounds", &T::bounds),
        field_or_default("data_unit_mode_x", &T::data_unit_mode_x),
        field_or_default("data_unit_mode_y", &T::data_unit_mode_y),
        field_or_default("point_radius_unit_mode_x", &T::point_radius_unit_mode_x),
        field_or_default("point_radius_unit_mode_y", &T::point_radius_unit_mode_y),
        field_or_default("point_shape_mode", &T::point_shape_mode),
        field_or_default("model_matrix", &T::model_matrix), field_or_default("point_radius", &T::point_radius),
        field_or_default("fill_color", &T::fill_color), field_or_default("fill_opacity", &T::fill_opacity),
        field_or_default("stroke_width_unit_mode", &T::stroke_width_unit_mode),
        field_or_default("stroke_color", &T::stroke_color), field_or_default("stroke_opacity", &T::stroke_opacity),
        field_or_default("stroke_width", &T::stroke_width), field_or_default("position_x", &T::position_x),
        field_or_default("position_y", &T::position_y),
        field_or_default("selection_criteria", &T::selection_criteria),
        field_or_default("filtering_criteria", &T::filtering_criteria),
        field_or_default("background_fill_color", &T::background_fill_color),
        field_or_default("background_stroke_color", &T::background_stroke_color),
        field_or_default("background_fill_opacity", &T::background_fill_opacity),
        field_or_default("background_stroke_opacity", &T::background_stroke_opacity),
        field_or_default("background_point_radius", &T::background_point_radius),
        field_or_default("background_stroke_width", &T::background_stroke_width),
        field_or_default("enable_background_fill_color", &T::enable_background_fill_color),
        field_or_default("enable_background_stroke_color", &T::enable_background_stroke_color),
        field_or_default("enable_background_fill_opacity", &T::enable_background_fill_opacity),
        field_or_default("enable_background_stroke_opacity", &T::enable_background_stroke_opacity),
        field_or_default("enable_background_point_radius", &T::enable_background_point_radius),
        field_or_default("enable_background_stroke_width", &T::enable_background_stroke_width));
}

// The uniform block of point_layer.wgsl.
inline constexpr UniformField kPointLayerUniformFields[] = {
    {"layer_size", WgslType::vec2f, 0},
    {"camera_view", WgslType::mat4x4f, 16},
    {"data_unit_mode_x", WgslType::u32, 80},
    {"data_unit_mode_y", WgslType::u32, 84},
    {"point_radius", WgslType::f32, 88},
    {"point_radius_unit_mode_x", WgslType::u32, 92},
    {"point_radius_unit_mode_y", WgslType::u32, 96},
    {"point_shape_mode", WgslType::u32, 100},
    {"fill_opacity", WgslType::f32, 104},
    {"aspect_ratio_mode", WgslType::u32, 108},
    {"aspect_ratio_alignment_mode", WgslType::u32, 112},
    {"model_matrix", WgslType::mat4x4f, 128},
    {"fill_color_mode", WgslType::u32, 192},
    {"fill_color", WgslType::vec4f, 208},
    {"fill_color_reverse", WgslType::u32, 224},
    {"fill_color_domain", WgslType::vec2f, 232},
    {"stroke_width", WgslType::f32, 240},
    {"stroke_width_unit_mode", WgslType::u32, 244},
    {"stroke_color_mode", WgslType::u32, 248},
    {"stroke_color", WgslType::vec4f, 256},
    {"stroke_color_reverse", WgslType::u32, 272},
    {"stroke_color_domain", WgslType::vec2f, 280},
    {"stroke_opacity", WgslType::f32, 288},
    {"background_fill_color", WgslType::vec4f, 304},
    {"background_stroke_color", WgslType::vec4f, 320},
    {"background_fill_opacity", WgslType::f32, 336},
    {"background_stroke_opacity", WgslType::f32, 340},
    {"background_point_radius", WgslType::f32, 344},
    {"background_stroke_width", WgslType::f32, 348},
    {"enable_background_fill_color", WgslType::u32, 352},
    {"enable_background_stroke_color", WgslType::u32, 356},
    {"enable_background_fill_opacity", WgslType::u32, 360},
    {"enable_background_stroke_opacity", WgslType::u32, 364},
    {"enable_background_point_radius", WgslType::u32, 368},
    {"enable_background_stroke_width", WgslType::u32, 372},
};
inline constexpr UniformBlock kPointLayerUniforms{"PointLayerUniforms", kPointLayerUniformFields, 384};
inline constexpr std::size_t kPointLayerUniformsSize = kPointLayerUniforms.size;

class PointLayer final : public PreparedAndDraw {
public:
    // Checks the parameters (units, then lengths, then position_y) and throws
    // zelto::Error with the first failure.
    PointLayer(ViewParams view, PointLayerParams params);

    Task<PrepareResult> prepare(const gpu::GpuContext* gpu) override;
    Task<void> draw_svg(two::svg::SvgContext& svg) override;
    Task<void> draw_gpu(const gpu::GpuContext& gpu, WGPURenderPassEncoder pass) override;
    std::optional<LayerPickingResult> pick(float screen_x, float screen_y,
                                           const std::optional<DataCoord>& data_coord) override;

    // The layer's SVG group: translated to the layer rectangle, clipped to it,
    // one circle or rectangle per drawn element.
    two::TwoElement svg_group() const;

    const PointLayerParams& params() const { return params_; }
    const ViewParams& view() const { return view_; }

    // What the GPU draw takes instead of the parameters for marks centred
    // near the view that spread far beyond it: every element's radius and
    // stroke width (background ones included), the far-spreading marks
    // narrowed to ones that paint the same pixels of the view.  Absent when
    // every mark is drawn as given.
    struct FarCut {
        std::optional<SizeMode> point_radius;
        std::optional<SizeMode> stroke_width;
    };
    FarCut far_cut() const;

private:
    void record_draw(const gpu::GpuContext& gpu, WGPURenderPassEncoder pass) const;

    ViewParams view_;
    PointLayerParams params_;
    // Where the layer's elements land on every road, made once.
    far_geometry::Placement placement_;
};

// Throws the layer's failure for a position_y column of `len` values beside
// a position_x column of n.
void check_point_position_y_len(std::size_t len, std::size_t n);

// Reads the parameters and builds the layer (the registry's factory).
LayerBox make_point_layer(Json params, const ViewParams& view);

}  // namespace zelto::layers
