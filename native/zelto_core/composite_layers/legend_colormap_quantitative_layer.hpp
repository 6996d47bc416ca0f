// The legend of a quantitative colour encoding: an optional title, a colour
// ramp of a named colormap drawn as a 256-pixel bitmap, and a linear axis
// whose two ticks sit at the ends of the ramp, labelled with the ends of a
// data domain.  Laid out in output pixels inside the legend's own margins.
#pragma once

#include <optional>
#include <string>

#include "zelto_core/common.hpp"
#include "zelto_core/composite_layer.hpp"
#include "zelto_core/composite_layers/bar_plot_layer.hpp"
#include "zelto_core/d3/scale.hpp"
#include "zelto_core/json_reader.hpp"
#include "zelto_core/layers/bitmap_layer.hpp"
#include "zelto_core/param_types.hpp"
#include "zelto_core/params_encodings.hpp"
#include "zelto_core/render_traits.hpp"
#include "zelto_core/view_params.hpp"

namespace zelto::composite_layers {

// Every key may be left out; the member initialisers are the defaults.
struct LegendColormapQuantitativeLayerParams {
    std::string layer_id;
    // The legend area's margins from the output's edges, in pixels.
    std::optional<MarginParams> bounds;
    // Empty: no title.
    std::string title;
    QuantitativeColormap colormap = QuantitativeColormap::Viridis;
    bool reverse = false;
    // Only the domain is used, for the two end labels; absent: "0" and "1".
    std::optional<d3::ScaleLinear> scale;
    BarOrientation orientation = BarOrientation::Horizontal;
};

constexpr auto json_record(json::tag<LegendColormapQuantitativeLayerParams>) {
    using T = LegendColormapQuantitativeLayerParams;
    using json::field_or_default;
    return json::record<T>("LegendColormapQuantitativeLayerParams", field_or_default("layer_id", &T::layer_id),
                           field_or_default("bounds", &T::bounds), field_or_default("title", &T::title),
                           field_or_default("colormap", &T::colormap), field_or_default("reverse", &T::reverse),
                           field_or_default("scale", &T::scale), field_or_default("orientation", &T::orientation));
}

class LegendColormapQuantitativeLayer final : public PreparedAndDraw {
public:
    LegendColormapQuantitativeLayer(ViewParams view, LegendColormapQuantitativeLayerParams params);

    // The ramp image (256 pixels, planar RGB bytes) placed over the rectangle
    // [x0, x1] x [y0, y1] in output pixels; along y when `vertical`.
    layers::BitmapLayerParams build_gradient_bitmap_params(float x0, float x1, float y0, float y1, bool vertical) const;

    // The sublayers for the current parameters and view: [title, gradient, axis].
    composite_layer::Sublayers build_sublayers() const;

    Task<PrepareResult> prepare(const gpu::GpuContext* gpu) override;
    Task<void> draw_svg(two::svg::SvgContext& svg) override;
    Task<void> draw_gpu(const gpu::GpuContext& gpu, WGPURenderPassEncoder pass) override;

    const LegendColormapQuantitativeLayerParams& params() const { return params_; }
    const composite_layer::Sublayers& sublayers() const { return sublayers_; }

private:
    ViewParams view_;
    LegendColormapQuantitativeLayerParams params_;
    composite_layer::Sublayers sublayers_;
};

LayerBox make_legend_colormap_quantitative_layer(Json params, const ViewParams& view);

}  // namespace zelto::composite_layers
