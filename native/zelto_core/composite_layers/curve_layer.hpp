// "CurveLayer": one curve described by path commands, drawn as a fill, an
// outline or both (the fill first).  The whole curve is element 0 of every
// encoding and criterion.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zelto_core/curve_and_polygon_utils.hpp"
#include "zelto_core/json_reader.hpp"
#include "zelto_core/layers/filled_curve_layer.hpp"
#include "zelto_core/layers/stroked_curve_layer.hpp"
#include "zelto_core/params.hpp"
#include "zelto_core/render_traits.hpp"
#include "zelto_core/render_types.hpp"

namespace zelto::composite_layers {

// The parameters of both parts in one flat record. The CurveLayer constructor copies them into the
// outline's and the fill's own parameter structs, so a new field takes effect only once it is
// added there and to json_record as well.
struct CurveLayerParams {
    std::string layer_id;
    std::optional<MarginParams> bounds;
    // Both axes must stay in data units for picks to be answered and for a stroke width in data
    // units to be accepted.
    UnitsMode data_unit_mode_x = UnitsMode::Data;
    UnitsMode data_unit_mode_y = UnitsMode::Data;
    // The pixel default passes the constructor's unit check whatever the axis units are.
    UnitsMode stroke_width_unit_mode = UnitsMode::Pixels;
    std::optional<Mat4f> model_matrix;
    std::vector<PathCommand> commands;
    // Handed unchanged to both sublayers; picking on the fill treats 0 as 1.
    std::uint32_t subdivisions = 32;
    // By default only the outline exists. With both flags false the layer is valid but draws
    // nothing and answers no pick.
    bool stroked = true;
    bool filled = false;
    std::optional<ColorMode> stroke_color;
    // in_place_index<0> chooses the variant's alternative by position, here the one built from a
    // single float, so the default is one constant rather than a list.
    std::optional<SizeMode> stroke_width = SizeMode{SizeMode::Value(std::in_place_index<0>, 1.0f)};
    std::optional<ColorMode> fill_color;
    std::optional<OpacityMode> stroke_opacity = OpacityMode{OpacityMode::Value(std::in_place_index<0>, 1.0f)};
    std::optional<OpacityMode> fill_opacity = OpacityMode{OpacityMode::Value(std::in_place_index<0>, 1.0f)};
    std::vector<EmphasisCriteria> selection_criteria;
    // Tested at index 0 when picking, so a curve that is filtered out gives no hit on either part.
    std::vector<EmphasisCriteria> filtering_criteria;
    std::optional<layers::Rgb8> background_stroke_color;
    std::optional<layers::Rgb8> background_fill_color;
    std::optional<float> background_stroke_opacity;
    std::optional<float> background_fill_opacity;
    std::optional<float> background_stroke_width;
    // The colour switches start on, those for opacity and width off. Setting
    // background_stroke_width alone therefore leaves its switch false, and the constructor passes
    // on both values as they are.
    bool enable_background_stroke_color = true;
    bool enable_background_fill_color = true;
    bool enable_background_stroke_opacity = false;
    bool enable_background_fill_opacity = false;
    bool enable_background_stroke_width = false;
};

// The tag argument picks this overload for CurveLayerParams. Each JSON key is spelled like its
// member and tied to it by a member pointer, so the order of the entries need not follow the
// struct.
constexpr auto json_record(json::tag<CurveLayerParams>) {
    using T = CurveLayerParams;
    using json::field_or_default;
    return json::record<T>(
        "CurveLayerParams", field_or_default("layer_id", &T::layer_id), field_or_default("bounds", &T::bounds),
        field_or_default("data_unit_mode_x", &T::data_unit_mode_x),
        field_or_default("data_unit_mode_y", &T::data_unit_mode_y),
        field_or_default("stroke_width_unit_mode", &T::stroke_width_unit_mode),
        field_or_default("model_matrix", &T::model_matrix), field_or_default("commands", &T::commands),
        field_or_default("subdivisions", &T::subdivisions), field_or_default("stroked", &T::stroked),
        field_or_default("filled", &T::filled), field_or_default("stroke_color", &T::stroke_color),
        field_or_default("stroke_width", &T::stroke_width), field_or_default("fill_color", &T::fill_color),
        field_or_default("stroke_opacity", &T::stroke_opacity), field_or_default("fill_opacity", &T::fill_opacity),
        field_or_default("selection_criteria", &T::selection_criteria),
        field_or_default("filtering_criteria", &T::filtering_criteria),
        field_or_default("background_stroke_color", &T::background_stroke_color),
        field_or_default("background_fill_color", &T::background_fill_color),
        field_or_default("background_stroke_opacity", &T::background_stroke_opacity),
        field_or_default("background_fill_opacity", &T::background_fill_opacity),
        field_or_default("background_stroke_width", &T::background_stroke_width),
        field_or_default("enable_background_stroke_color", &T::enable_background_stroke_color),
        field_or_default("enable_background_fill_color", &T::enable_background_fill_color),
        field_or_default("enable_background_stroke_opacity", &T::enable_background_stroke_opacity),
        field_or_default("enable_background_fill_opacity", &T::enable_background_fill_opacity),
        field_or_default("enable_background_stroke_width", &T::enable_background_stroke_width));
}

// Owns its sublayers by value and forwards drawing to them. They are complete once the constructor
// returns, so drawing does not depend on work done in prepare.
class CurveLayer final : public PreparedAndDraw {
public:
    // Checks the units and, for the outline, the encoding lengths against one
    // element; converts, flattens and triangulates the path once.
    CurveLayer(const ViewParams& view, CurveLayerParams params);

    Task<PrepareResult> prepare(const gpu::GpuContext* gpu) override;
    Task<void> draw_svg(two::svg::SvgContext& svg) override;
    Task<void> draw_gpu(const gpu::GpuContext& gpu, WGPURenderPassEncoder pass) override;
    // Only data_coord decides the result; without a two-dimensional one there is no hit.
    std::optional<LayerPickingResult> pick(float screen_x, float screen_y,
                                           const std::optional<DataCoord>& data_coord) override;

    // Empty when the matching flag was false at construction.
    const std::optional<layers::StrokedCurveLayer>& stroked_layer() const { return stroked_; }
    const std::optional<layers::FilledCurveLayer>& filled_layer() const { return filled_; }

private:
    // Kept from construction on. Drawing and picking read the sublayers' own parameters instead,
    // so changing this member later would not alter them.
    CurveLayerParams params_;
    std::optional<layers::StrokedCurveLayer> stroked_;
    std::optional<layers::FilledCurveLayer> filled_;
};

LayerBox make_curve_layer(Json params, const ViewParams& view);

}  // namespace zelto::composite_layers
