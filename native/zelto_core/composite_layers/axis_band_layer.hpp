// The categorical axis: the axis is split into equal bands, one per category
// name, each with a tick mark at its centre labelled with the name.
#pragma once

#include <string>

#include "zelto_core/common.hpp"
#include "zelto_core/composite_layer.hpp"
#include "zelto_core/composite_layers/axis_linear_layer.hpp"
#include "zelto_core/json_reader.hpp"
#include "zelto_core/layers/text_layer.hpp"
#include "zelto_core/render_traits.hpp"
#include "zelto_core/view_params.hpp"

namespace zelto::composite_layers {

// Every key may be left out; the member initialisers are the defaults.
struct AxisBandLayerParams {
    std::string layer_id;
    AxisPosition position = AxisPosition::Bottom;
    // The category names, in axis order.
    layers::SharedTexts domain;
};

constexpr auto json_record(json::tag<AxisBandLayerParams>) {
    using T = AxisBandLayerParams;
    using json::field_or_default;
    return json::record<T>("AxisBandLayerParams", field_or_default("layer_id", &T::layer_id),
                           field_or_default("position", &T::position), field_or_default("domain", &T::domain));
}

class AxisBandLayer final : public PreparedAndDraw {
public:
    AxisBandLayer(ViewParams view, AxisBandLayerParams params);

    // Rebuilds the sublayers from the parameters and the view, then prepares them.
    Task<PrepareResult> prepare(const gpu::GpuContext* gpu) override;
    Task<void> draw_svg(two::svg::SvgContext& svg) override;
    Task<void> draw_gpu(const gpu::GpuContext& gpu, WGPURenderPassEncoder pass) override;

    // The sublayers for the current parameters and view: [line, text].
    composite_layer::Sublayers build_sublayers() const;

    const AxisBandLayerParams& params() const { return params_; }
    const composite_layer::Sublayers& sublayers() const { return sublayers_; }

private:
    ViewParams view_;
    AxisBandLayerParams params_;
    composite_layer::Sublayers sublayers_;
};

// Reads the parameters and builds the layer (the registry's factory).
LayerBox make_axis_band_layer(Json params, const ViewParams& view);

}  // namespace zelto::composite_layers
