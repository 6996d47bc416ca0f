// The bar chart whose bar identifiers (a Zarr string array) and quantities (an
// int64 array) live in a Zarr store.  Preparation loads both columns under the
// call's time limit and builds an inner BarPlotLayer, which draws the bars and
// their axes and answers picks.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zelto_core/composite_layers/bar_plot_layer.hpp"
#include "zelto_core/json_reader.hpp"
#include "zelto_core/param_types.hpp"
#include "zelto_core/params.hpp"
#include "zelto_core/params_encodings.hpp"
#include "zelto_core/render_traits.hpp"
#include "zelto_core/view_params.hpp"
#include "zelto_zarr/zarr_numeric_data.hpp"

namespace zelto::zarr::layers {

using zelto::composite_layers::BarOrientation;

// Every key may be left out; the member initialisers are the defaults.
struct ZarrBarPlotLayerParams {
    std::string layer_id;
    std::optional<MarginParams> bounds;
    BarOrientation orientation = BarOrientation::Vertical;
    // Absent: the only store of the call's `stores` map.
    std::optional<std::string> store_name;
    std::string identifier_key;
    std::string quantity_key;
    std::optional<ColorMode> fill_color;
};

constexpr auto json_record(json::tag<ZarrBarPlotLayerParams>) {
    using T = ZarrBarPlotLayerParams;
    using json::field_or_default;
    return json::record<T>("ZarrBarPlotLayerParams", field_or_default("layer_id", &T::layer_id),
                           field_or_default("bounds", &T::bounds), field_or_default("orientation", &T::orientation),
                           field_or_default("store_name", &T::store_name),
                           field_or_default("identifier_key", &T::identifier_key),
                           field_or_default("quantity_key", &T::quantity_key),
                           field_or_default("fill_color", &T::fill_color));
}

namespace zarr_bar_plot_layer {
// Memo keys of the two columns; both carry the store's name and location.
cache::MemoKey identifiers_key(const ZarrStoreRef& store, const ZarrBarPlotLayerParams& params);
cache::MemoKey quantities_key(const ZarrStoreRef& store, const ZarrBarPlotLayerParams& params);
}  // namespace zarr_bar_plot_layer

class ZarrBarPlotLayer final : public PreparedAndDraw {
public:
    // Resolves the store name and takes the store; reads nothing.  Throws
    // zelto::Error.
    ZarrBarPlotLayer(const ViewParams& view, ZarrBarPlotLayerParams params);

    Task<PrepareResult> prepare(const gpu::GpuContext* gpu) override;
    Task<void> draw_svg(two::svg::SvgContext& svg) override;
    Task<void> draw_gpu(const gpu::GpuContext& gpu, WGPURenderPassEncoder pass) override;
    std::optional<LayerPickingResult> pick(float screen_x, float screen_y,
                                           const std::optional<DataCoord>& data_coord) override;

    const ZarrBarPlotLayerParams& params() const { return params_; }
    const std::string& store_name() const { return store_.name; }
    // The bar plot of the last complete preparation, if any.
    const composite_layers::BarPlotLayer* inner() const { return inner_.get(); }

private:
    ViewParams view_;
    ZarrBarPlotLayerParams params_;
    ZarrStoreRef store_;
    std::unique_ptr<composite_layers::BarPlotLayer> inner_;
};

// Reads the parameters and builds the layer (the registry's factory).
LayerBox make_zarr_bar_plot_layer(Json params, const ViewParams& view);

}  // namespace zelto::zarr::layers
