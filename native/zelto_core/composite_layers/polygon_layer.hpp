// "PolygonLayer": a set of simple polygons given as flat vertex coordinates
// and offsets, drawn as fills, outlines or both (fills first).  Polygon k is
// element k of every encoding and criterion.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "zelto_core/json_reader.hpp"
#include "zelto_core/layers/filled_polygon_layer.hpp"
#include "zelto_core/layers/stroked_polygon_layer.hpp"
#include "zelto_core/params.hpp"
#include "zelto_core/render_traits.hpp"
#include "zelto_core/render_types.hpp"

namespace zelto::composite_layers {

// Every key may be left out of the JSON; the initialisers below are the defaults. The stroke
// fields go to the outline sublayer, the fill fields to the fill sublayer, and the rest to both.
struct PolygonLayerParams {
    std::string layer_id;
    std::optional<MarginParams> bounds;
    // Picking needs both axes in data units; with any other mode on either axis, pick finds
    // nothing.
    UnitsMode data_unit_mode_x = UnitsMode::Data;
    UnitsMode data_unit_mode_y = UnitsMode::Data;
    UnitsMode stroke_width_unit_mode = UnitsMode::Pixels;
    // Applied to the vertices when drawing; picking applies its inverse to the pointer instead.
    std::optional<Mat4f> model_matrix;
    NumericData polygons;
    // One entry more than there are polygons. The empty default therefore means no polygons.
    NumericData polygon_offsets = NumericData(std::vector<std::uint32_t>{});
    // By default a polygon is drawn as an outline without a fill.
    bool stroked = true;
    bool filled = false;
    std::optional<ColorMode> stroke_color;
    // Alternative 0 is a single value for all polygons: with the default unit mode, outlines 1
    // pixel wide.
    std::optional<SizeMode> stroke_width = SizeMode{SizeMode::Value(std::in_place_index<0>, 1.0f)};
    std::optional<OpacityMode> stroke_opacity = OpacityMode{OpacityMode::Value(std::in_place_index<0>, 1.0f)};
    std::optional<ColorMode> fill_color;
    std::optional<OpacityMode> fill_opacity = OpacityMode{OpacityMode::Value(std::in_place_index<0>, 1.0f)};
    // Both criteria lists are indexed by polygon. Filtering also decides what can be picked, while
    // pick doesn't consult the selection.
    std::vector<EmphasisCriteria> selection_criteria;
    std::vector<EmphasisCriteria> filtering_criteria;
    // The background values are handed on unchanged, together with the enable flags below that
    // belong to them.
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

// Maps JSON keys to the members of the same name. A member added to the struct stays at its
// default until it is listed here, and the constructor must also copy it to the sublayer that uses
// it.
constexpr auto json_record(json::tag<PolygonLayerParams>) {
    using T = PolygonLayerParams;
    using json::field_or_default;
    return json::record<T>(
        "PolygonLayerParams", field_or_default("layer_id", &T::layer_id), field_or_default("bounds", &T::bounds),
        field_or_default("data_unit_mode_x", &T::data_unit_mode_x),
        field_or_default("data_unit_mode_y", &T::data_unit_mode_y),
        field_or_default("stroke_width_unit_mode", &T::stroke_width_unit_mode),
        field_or_default("model_matrix", &T::model_matrix), field_or_default("polygons", &T::polygons),
        field_or_default("polygon_offsets", &T::polygon_offsets), field_or_default("stroked", &T::stroked),
        field_or_default("filled", &T::filled), field_or_default("stroke_color", &T::stroke_color),
        field_or_default("stroke_width", &T::stroke_width), field_or_default("stroke_opacity", &T::stroke_opacity),
        field_or_default("fill_color", &T::fill_color), field_or_default("fill_opacity", &T::fill_opacity),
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

// Owns up to two sublayers and forwards drawing to them. They are built once from the view given
// to the constructor, so another view or other parameters need a new layer.
class PolygonLayer final : public PreparedAndDraw {
public:
    // Checks the outline encodings against the number of polygons; builds the
    // edge table and the triangles once.
    PolygonLayer(const ViewParams& view, PolygonLayerParams params);

    // Returns Complete without using the context, which may therefore be null.
    Task<PrepareResult> prepare(const gpu::GpuContext* gpu) override;
    Task<void> draw_svg(two::svg::SvgContext& svg) override;
    Task<void> draw_gpu(const gpu::GpuContext& gpu, WGPURenderPassEncoder pass) override;
    // Works from data_coord alone and ignores the screen position; without a data coordinate the
    // result is empty.
    std::optional<LayerPickingResult> pick(float screen_x, float screen_y,
                                           const std::optional<DataCoord>& data_coord) override;

    // Empty when the parameters had stroked off; likewise filled_layer when filled was off. The
    // references stay valid as long as this layer lives.
    const std::optional<layers::StrokedPolygonLayer>& stroked_layer() const { return stroked_; }
    const std::optional<layers::FilledPolygonLayer>& filled_layer() const { return filled_; }

private:
    // Engaged according to the stroked and filled flags. The sublayers also hold the parameters
    // that pick reads, as this class stores none of its own.
    std::optional<layers::StrokedPolygonLayer> stroked_;
    std::optional<layers::FilledPolygonLayer> filled_;
};

// Reads the parameters from JSON and returns the finished layer; a failed length check in the
// constructor reaches the caller as an exception.
LayerBox make_polygon_layer(Json params, const ViewParams& view);

}  // namespace zelto::composite_layers
