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
#include "zelto_core/layers/layer_common.hpp"
#include "zelto_core/numeric_data.hpp"
#include "zelto_core/param_types.hpp"
#include "zelto_core/params.hpp"
#include "zelto_core/params_encodings.hpp"
#include "zelto_core/render_traits.hpp"
#include "zelto_core/render_types.hpp"
#include "zelto_core/two/shapes.hpp"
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

inline constexpr std::size_t kPointLayerUniformsSize = 384;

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

private:
    void record_draw(const gpu::GpuContext& gpu, WGPURenderPassEncoder pass) const;

    ViewParams view_;
    PointLayerParams params_;
};

// Reads the parameters and builds the layer (the registry's factory).
LayerBox make_point_layer(Json params, const ViewParams& view);

}  // namespace zelto::layers
