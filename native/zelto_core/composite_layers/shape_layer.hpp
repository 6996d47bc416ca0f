// "CurveLayer" and "PolygonLayer": one composite of a fill and an outline
// (the fill drawn first), over rings of points (layers/shape_layers.hpp).
// "CurveLayer" is one curve described by path commands, the whole curve
// element 0 of every encoding and criterion; "PolygonLayer" is a set of
// simple polygons given as flat vertex coordinates and offsets, polygon k
// element k.  The two differ in their geometry keys, the order of five keys,
// one unit check and the names of their pick answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "zelto_core/curve_and_polygon_utils.hpp"
#include "zelto_core/json_reader.hpp"
#include "zelto_core/layers/shape_layers.hpp"
#include "zelto_core/params.hpp"
#include "zelto_core/render_traits.hpp"
#include "zelto_core/render_types.hpp"

namespace zelto::composite_layers {

// The keys both layers read besides their geometry.
struct ShapeLayerParams {
    std::string layer_id;
    std::optional<MarginParams> bounds;
    UnitsMode data_unit_mode_x = UnitsMode::Data;
    UnitsMode data_unit_mode_y = UnitsMode::Data;
    UnitsMode stroke_width_unit_mode = UnitsMode::Pixels;
    std::optional<Mat4f> model_matrix;
    bool stroked = true;
    bool filled = false;
    std::optional<ColorMode> stroke_color;
    std::optional<SizeMode> stroke_width = SizeMode{SizeMode::Value(std::in_place_index<0>, 1.0f)};
    std::optional<ColorMode> fill_color;
    std::optional<OpacityMode> stroke_opacity = OpacityMode{OpacityMode::Value(std::in_place_index<0>, 1.0f)};
    std::optional<OpacityMode> fill_opacity = OpacityMode{OpacityMode::Value(std::in_place_index<0>, 1.0f)};
    std::vector<EmphasisCriteria> selection_criteria;
    std::vector<EmphasisCriteria> filtering_criteria;
    std::optional<layers::Rgb8> background_stroke_color;
    std::optional<layers::Rgb8> background_fill_color;
    std::optional<float> background_stroke_opacity;
    std::optional<float> background_fill_opacity;
    std::optional<float> background_stroke_width;
    bool enable_background_stroke_color = true;
    bool enable_background_fill_color = true;
    bool enable_background_stroke_opacity = false;
    bool enable_background_fill_opacity = false;
    bool enable_background_stroke_width = false;
};

struct CurveLayerParams : ShapeLayerParams {
    std::vector<PathCommand> commands;
    std::uint32_t subdivisions = 32;
};

struct PolygonLayerParams : ShapeLayerParams {
    NumericData polygons;
    NumericData polygon_offsets = NumericData(std::vector<std::uint32_t>{});
};

// The record of a shape layer: keys 0-5, the two geometry keys, "stroked" and
// "filled", the five keys 10-14 in the layer's order, then keys 15-26.
template <class T, class Geometry, class Middle>
constexpr auto shape_record(std::string_view name, Geometry geometry, Middle middle) {
    using S = ShapeLayerParams;
    using json::field_or_default;
    const auto head = std::tuple(
        field_or_default("layer_id", &S::layer_id), field_or_default("bounds", &S::bounds),
        field_or_default("data_unit_mode_x", &S::data_unit_mode_x),
        field_or_default("data_unit_mode_y", &S::data_unit_mode_y),
        field_or_default("stroke_width_unit_mode", &S::stroke_width_unit_mode),
        field_or_default("model_matrix", &S::model_matrix));
    const auto switches = std::tuple(field_or_default("stroked", &S::stroked), field_or_default("filled", &S::filled));
    const auto tail = std::tuple(
        field_or_default("selection_criteria", &S::selection_criteria),
        field_or_default("filtering_criteria", &S::filtering_criteria),
        field_or_default("background_stroke_color", &S::background_stroke_color),
        field_or_default("background_fill_color", &S::background_fill_color),
        field_or_default("background_stroke_opacity", &S::background_stroke_opacity),
        field_or_default("background_fill_opacity", &S::background_fill_opacity),
        field_or_default("background_stroke_width", &S::background_stroke_width),
        field_or_default("enable_background_stroke_color", &S::enable_background_stroke_color),
        field_or_default("enable_background_fill_color", &S::enable_background_fill_color),
        field_or_default("enable_background_stroke_opacity", &S::enable_background_stroke_opacity),
        field_or_default("enable_background_fill_opacity", &S::enable_background_fill_opacity),
        field_or_default("enable_background_stroke_width", &S::enable_background_stroke_width));
    return std::apply([&](auto... fields) { return json::record<T>(name, fields...); },
                      std::tuple_cat(head, geometry, switches, middle, tail));
}

constexpr auto json_record(json::tag<CurveLayerParams>) {
    using S = ShapeLayerParams;
    using json::field_or_default;
    return shape_record<CurveLayerParams>(
        "CurveLayerParams",
        std::tuple(field_or_default("commands", &CurveLayerParams::commands),
                   field_or_default("subdivisions", &CurveLayerParams::subdivisions)),
        std::tuple(field_or_default("stroke_color", &S::stroke_color), field_or_default("stroke_width", &S::stroke_width),
                   field_or_default("fill_color", &S::fill_color), field_or_default("stroke_opacity", &S::stroke_opacity),
                   field_or_default("fill_opacity", &S::fill_opacity)));
}

constexpr auto json_record(json::tag<PolygonLayerParams>) {
    using S = ShapeLayerParams;
    using json::field_or_default;
    return shape_record<PolygonLayerParams>(
        "PolygonLayerParams",
        std::tuple(field_or_default("polygons", &PolygonLayerParams::polygons),
                   field_or_default("polygon_offsets", &PolygonLayerParams::polygon_offsets)),
        std::tuple(field_or_default("stroke_color", &S::stroke_color), field_or_default("stroke_width", &S::stroke_width),
                   field_or_default("stroke_opacity", &S::stroke_opacity), field_or_default("fill_color", &S::fill_color),
                   field_or_default("fill_opacity", &S::fill_opacity)));
}

class ShapeLayer final : public PreparedAndDraw {
public:
    // Checks the outline encodings against the number of elements (a curve's
    // one, a polygon layer's polygons), leaves out the rings of the elements
    // that their values leave out, and builds the sublayers over `rings`.
    ShapeLayer(const ViewParams& view, const ShapeLayerParams& params, std::size_t elements,
               std::shared_ptr<layers::ShapeRings> rings);

    Task<PrepareResult> prepare(const gpu::GpuContext* gpu) override;
    Task<void> draw_svg(two::svg::SvgContext& svg) override;
    Task<void> draw_gpu(const gpu::GpuContext& gpu, WGPURenderPassEncoder pass) override;
    // The fill containing the point (the last ring that does), else the
    // outline nearest to it, of the elements that pass the filter.
    std::optional<LayerPickingResult> pick(float screen_x, float screen_y,
                                           const std::optional<DataCoord>& data_coord) override;

    const std::optional<layers::StrokedShapeLayer>& stroked_layer() const { return stroked_; }
    const std::optional<layers::FilledShapeLayer>& filled_layer() const { return filled_; }

private:
    std::optional<layers::StrokedShapeLayer> stroked_;
    std::optional<layers::FilledShapeLayer> filled_;
};

LayerBox make_curve_layer(Json params, const ViewParams& view);
LayerBox make_polygon_layer(Json params, const ViewParams& view);

}  // namespace zelto::composite_layers
