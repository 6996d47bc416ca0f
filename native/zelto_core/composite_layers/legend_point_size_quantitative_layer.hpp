// The legend of a point-size encoding: an optional title, a row or column of
// sample points whose radii follow a linear scale from data values to
// pixels, and the data value beside every point.  Laid out in output pixels
// from the top-left corner of the output.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "zelto_core/common.hpp"
#include "zelto_core/composite_layer.hpp"
#include "zelto_core/composite_layers/bar_plot_layer.hpp"
#include "zelto_core/d3/scale.hpp"
#include "zelto_core/json_reader.hpp"
#include "zelto_core/layers/point_layer.hpp"
#include "zelto_core/param_types.hpp"
#include "zelto_core/render_traits.hpp"
#include "zelto_core/view_params.hpp"

namespace zelto::composite_layers {

// Every key may be left out; the member initialisers are the defaults.
// The most steps a point-size legend draws.
inline constexpr std::uint32_t kMaxLegendSteps = 4096;

struct LegendPointSizeQuantitativeLayerParams {
    std::string layer_id;
    // Only the left and top margins are used: the legend's offset from the
    // output's left and top edges, in pixels.
    std::optional<MarginParams> bounds;
    // Empty: no title.
    std::string title;
    // Data value to point radius in pixels.
    d3::ScaleLinear scale{{0.0, 1.0}, {2.0, 10.0}, false};
    // Number of sample points, from 2 to kMaxLegendSteps.
    std::uint32_t num_steps = 4;
    std::array<std::uint8_t, 3> point_color{120, 120, 120};
    layers::PointShapeMode point_shape_mode = layers::PointShapeMode::Circle;
    BarOrientation orientation = BarOrientation::Horizontal;
};

constexpr auto json_record(json::tag<LegendPointSizeQuantitativeLayerParams>) {
    using T = LegendPointSizeQuantitativeLayerParams;
    using json::field_or_default;
    return json::record<T>("LegendPointSizeQuantitativeLayerParams", field_or_default("layer_id", &T::layer_id),
                           field_or_default("bounds", &T::bounds), field_or_default("title", &T::title),
                           field_or_default("scale", &T::scale), field_or_default("num_steps", &T::num_steps),
                           field_or_default("point_color", &T::point_color),
                           field_or_default("point_shape_mode", &T::point_shape_mode),
                           field_or_default("orientation", &T::orientation));
}

class LegendPointSizeQuantitativeLayer final : public PreparedAndDraw {
public:
    // Throws zelto::Error when num_steps is below 2 or above kMaxLegendSteps.
    LegendPointSizeQuantitativeLayer(ViewParams view, LegendPointSizeQuantitativeLayerParams params);

    // The sublayers for the current parameters and view: [title, points, labels].
    composite_layer::Sublayers build_sublayers() const;

    Task<PrepareResult> prepare(const gpu::GpuContext* gpu) override;
    Task<void> draw_svg(two::svg::SvgContext& svg) override;
    Task<void> draw_gpu(const gpu::GpuContext& gpu, WGPURenderPassEncoder pass) override;

    const LegendPointSizeQuantitativeLayerParams& params() const { return params_; }
    const composite_layer::Sublayers& sublayers() const { return sublayers_; }

private:
    ViewParams view_;
    LegendPointSizeQuantitativeLayerParams params_;
    composite_layer::Sublayers sublayers_;
};

LayerBox make_legend_point_size_quantitative_layer(Json params, const ViewParams& view);

}  // namespace zelto::composite_layers
