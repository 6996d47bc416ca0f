// The scatter layer whose columns live in a Zarr store: x and y positions,
// per-point colour codes and the columns of its criteria are arrays named by
// their paths.  Preparation loads them under the call's time limit and builds
// an inner PointLayer, which draws and answers picks.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zelto_core/json_reader.hpp"
#include "zelto_core/layers/point_layer.hpp"
#include "zelto_core/param_types.hpp"
#include "zelto_core/params.hpp"
#include "zelto_core/render_traits.hpp"
#include "zelto_core/view_params.hpp"
#include "zelto_zarr/zarr_emphasis_criteria.hpp"
#include "zelto_zarr/zarr_numeric_data.hpp"

namespace zelto::zarr::layers {

using zelto::layers::PointShapeMode;
using zelto::layers::Rgb8;

// Every key may be left out; the member initialisers are the defaults.
struct ZarrPointLayerParams {
    std::string layer_id;
    std::optional<MarginParams> bounds;
    UnitsMode data_unit_mode_x = UnitsMode::Data;
    UnitsMode data_unit_mode_y = UnitsMode::Data;
    UnitsMode point_radius_unit_mode_x = UnitsMode::Pixels;
    UnitsMode point_radius_unit_mode_y = UnitsMode::Pixels;
    PointShapeMode point_shape_mode = PointShapeMode::Circle;
    std::optional<Mat4f> model_matrix;
    // Absent: derived from the data extent and the view when prepared.
    std::optional<float> point_radius;
    std::optional<float> point_opacity;
    // Absent: the only store of the call's `stores` map.
    std::optional<std::string> store_name;
    std::string x_key;
    std::string y_key;
    // Required by preparation (int64 codes into the Category10 palette).
    std::optional<std::string> color_key;
    std::vector<ZarrEmphasisCriteria> selection_criteria;
    std::vector<ZarrEmphasisCriteria> filtering_criteria;
    std::optional<Rgb8> background_fill_color;
    std::optional<Rgb8> background_stroke_color;
};

constexpr auto json_record(json::tag<ZarrPointLayerParams>) {
    using T = ZarrPointLayerParams;
    using json::field_or_default;
    return json::record<T>(
        "ZarrPointLayerParams", field_or_default("layer_id", &T::layer_id), field_or_default("bounds", &T::bounds),
        field_or_default("data_unit_mode_x", &T::data_unit_mode_x),
        field_or_default("data_unit_mode_y", &T::data_unit_mode_y),
        field_or_default("point_radius_unit_mode_x", &T::point_radius_unit_mode_x),
        field_or_default("point_radius_unit_mode_y", &T::point_radius_unit_mode_y),
        field_or_default("point_shape_mode", &T::point_shape_mode),
        field_or_default("model_matrix", &T::model_matrix), field_or_default("point_radius", &T::point_radius),
        field_or_default("point_opacity", &T::point_opacity), field_or_default("store_name", &T::store_name),
        field_or_default("x_key", &T::x_key), field_or_default("y_key", &T::y_key),
        field_or_default("color_key", &T::color_key),
        field_or_default("selection_criteria", &T::selection_criteria),
        field_or_default("filtering_criteria", &T::filtering_criteria),
        field_or_default("background_fill_color", &T::background_fill_color),
        field_or_default("background_stroke_color", &T::background_stroke_color));
}

// The automatic point radius and opacity for n points whose extent is
// [x_min, x_max, y_min, y_max], in the layer's view.  The layer gives both
// the extent and the number of the points it draws (finite x and y).
float auto_point_radius(const ViewParams& view, const std::array<float, 4>& extent, std::size_t n);
float auto_point_opacity(const ViewParams& view, const std::array<float, 4>& extent, std::size_t n);

class ZarrPointLayer final : public PreparedAndDraw {
public:
    // Checks the radius units, resolves the store name and takes the store;
    // reads nothing.  Throws zelto::Error.
    ZarrPointLayer(const ViewParams& view, ZarrPointLayerParams params);

    Task<PrepareResult> prepare(const gpu::GpuContext* gpu) override;
    Task<void> draw_svg(two::svg::SvgContext& svg) override;
    Task<void> draw_gpu(const gpu::GpuContext& gpu, WGPURenderPassEncoder pass) override;
    std::optional<LayerPickingResult> pick(float screen_x, float screen_y,
                                           const std::optional<DataCoord>& data_coord) override;

    const ZarrPointLayerParams& params() const { return params_; }
    const std::string& store_name() const { return store_.name; }
    // The point layer of the last complete preparation, if any.
    const zelto::layers::PointLayer* inner() const { return inner_.get(); }

private:
    ViewParams view_;
    ZarrPointLayerParams params_;
    ZarrStoreRef store_;
    std::unique_ptr<zelto::layers::PointLayer> inner_;
};

// Reads the parameters and builds the layer (the registry's factory).
LayerBox make_zarr_point_layer(Json params, const ViewParams& view);

}  // namespace zelto::zarr::layers
