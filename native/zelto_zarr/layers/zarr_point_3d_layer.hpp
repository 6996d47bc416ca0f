// The 3-D scatter layer whose columns live in a Zarr store: x, y and z
// positions (float64 arrays) and per-point colour codes (an int64 array)
// named by their paths.  Preparation loads them under the call's time limit
// and builds an inner Point3dLayer, which draws and answers 3-D picks.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zelto_core/json_reader.hpp"
#include "zelto_core/layers/point_3d_layer.hpp"
#include "zelto_core/param_types.hpp"
#include "zelto_core/render_traits.hpp"
#include "zelto_core/view_params.hpp"
#include "zelto_zarr/zarr_numeric_data.hpp"

namespace zelto::zarr::layers {

// Every key may be left out; the member initialisers are the defaults.
struct ZarrPoint3dLayerParams {
    std::string layer_id;
    std::optional<MarginParams> bounds;
    float point_radius = 1.0f;
    zelto::layers::PointShapeMode point_shape_mode = zelto::layers::PointShapeMode::Circle;
    // Absent: the only store of the call's `stores` map.
    std::optional<std::string> store_name;
    std::string x_key;
    std::string y_key;
    std::string z_key;
    // Required by preparation (int64 codes into the Tableau10 palette).
    std::optional<std::string> color_key;
};

constexpr auto json_record(json::tag<ZarrPoint3dLayerParams>) {
    using T = ZarrPoint3dLayerParams;
    using json::field_or_default;
    return json::record<T>("ZarrPoint3dLayerParams", field_or_default("layer_id", &T::layer_id),
                           field_or_default("bounds", &T::bounds), field_or_default("point_radius", &T::point_radius),
                           field_or_default("point_shape_mode", &T::point_shape_mode),
                           field_or_default("store_name", &T::store_name), field_or_default("x_key", &T::x_key),
                           field_or_default("y_key", &T::y_key), field_or_default("z_key", &T::z_key),
                           field_or_default("color_key", &T::color_key));
}

class ZarrPoint3dLayer final : public PreparedAndDraw {
public:
    // Resolves the store name and takes the store; reads nothing.  Throws
    // zelto::Error.
    ZarrPoint3dLayer(const ViewParams& view, ZarrPoint3dLayerParams params);

    Task<PrepareResult> prepare(const gpu::GpuContext* gpu) override;
    // Draws nothing: 3-D points have no SVG form.
    Task<void> draw_svg(two::svg::SvgContext& svg) override;
    Task<void> draw_gpu(const gpu::GpuContext& gpu, WGPURenderPassEncoder pass) override;
    std::optional<LayerPickingResult> pick(float screen_x, float screen_y,
                                           const std::optional<DataCoord>& data_coord) override;

    const ZarrPoint3dLayerParams& params() const { return params_; }
    const std::string& store_name() const { return store_.name; }
    // The 3-D point layer of the last complete preparation, if any.
    const zelto::layers::Point3dLayer* inner() const { return inner_.get(); }

private:
    ViewParams view_;
    ZarrPoint3dLayerParams params_;
    ZarrStoreRef store_;
    std::unique_ptr<zelto::layers::Point3dLayer> inner_;
};

// Reads the parameters and builds the layer (the registry's factory).
LayerBox make_zarr_point_3d_layer(Json params, const ViewParams& view);

}  // namespace zelto::zarr::layers
