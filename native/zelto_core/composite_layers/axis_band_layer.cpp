/*
 * Places one tick at the centre of each category's band and passes positions and names to the
 * axis_sublayers function shared with the numeric axis. build_sublayers works from the stored view
 * and parameters alone; prepare keeps its result in sublayers_, and both draw methods read that
 * list, so prepare has to finish before a draw has anything to show.
 */
#include "zelto_core/composite_layers/axis_band_layer.hpp"

#include <utility>
#include <vector>

#include "zelto_core/d3/scale.hpp"
#include "zelto_core/registry.hpp"

namespace zelto::composite_layers {

AxisBandLayer::AxisBandLayer(ViewParams view, AxisBandLayerParams params)
    : view_(std::move(view)), params_(std::move(params)) {}

composite_layer::Sublayers AxisBandLayer::build_sublayers() const {
    const bool horizontal = params_.position == AxisPosition::Top || params_.position == AxisPosition::Bottom;
    d3::ScaleBand scale;
    scale.set_domain(params_.domain.get());
    if (horizontal)
        scale.range = {static_cast<double>(view_.margin_left()),
                       static_cast<double>(view_.width) - static_cast<double>(view_.margin_right())};
    else
        scale.range = {static_cast<double>(view_.margin_bottom()),
                       static_cast<double>(view_.height) - static_cast<double>(view_.margin_top())};
    // Runs after both the domain and the range are set, since the band starts and the bandwidth
    // read below depend on both.
    scale.rescale();

    std::vector<double> positions;
    positions.reserve(scale.domain.size());
    // scale() gives a band's start, so half a bandwidth is added: a band from 100 with bandwidth
    // 40 gets its tick at 120. Names are taken from scale.domain here and in the labels below,
    // which keeps the two lists equal in length and order.
    for (const std::string& name : scale.domain) positions.push_back(scale.scale(name) + 0.5 * scale.bandwidth);
    return axis_linear_layer::axis_sublayers(view_, params_.layer_id, params_.position, positions, scale.domain,
                                             "_axis_band_layer_line_sublayer", "_axis_band_layer_text_sublayer");
}

Task<PrepareResult> AxisBandLayer::prepare(const gpu::GpuContext* gpu) {
    sublayers_ = build_sublayers();
    const PrepareResult result = co_await composite_layer::base_prepare_composite_layer(sublayers_, gpu);
    co_return result;
}

Task<void> AxisBandLayer::draw_svg(two::svg::SvgContext& svg) {
    co_await composite_layer::base_draw_composite_layer_svg(sublayers_, svg);
}

Task<void> AxisBandLayer::draw_gpu(const gpu::GpuContext& gpu, WGPURenderPassEncoder pass) {
    co_await composite_layer::base_draw_composite_layer(sublayers_, gpu, pass);
}

LayerBox make_axis_band_layer(Json params, const ViewParams& view) {
    AxisBandLayerParams p = json::read<AxisBandLayerParams>(params);
    return std::make_unique<AxisBandLayer>(view, std::move(p));
}

namespace {
const RegisterLayer kRegistration{"AxisBandLayer", &make_axis_band_layer};
}  // namespace

}  // namespace zelto::composite_layers
