/*
 * Draws each category as a rectangle whose width is laid out in pixels and whose length is in data
 * units, then adds complete axis layers as further sublayers. build_sublayers derives all of this
 * from the view and the parameters, prepare stores it in sublayers_, and the draw methods pass
 * that list on, so they depend on an earlier prepare. pick does not use the sublayers: it
 * recomputes the band from the same view and parameters.
 */
#include "zelto_core/composite_layers/bar_plot_layer.hpp"

#include <cmath>
#include <string>
#include <utility>

#include "zelto_core/composite_layers/axis_band_layer.hpp"
#include "zelto_core/composite_layers/axis_linear_layer.hpp"
#include "zelto_core/d3/scale.hpp"
#include "zelto_core/layers/rect_layer.hpp"
#include "zelto_core/log.hpp"
#include "zelto_core/numeric_data.hpp"
#include "zelto_core/registry.hpp"
#include "zelto_core/text/format.hpp"

namespace zelto::composite_layers {

// Surplus quantities are accepted and ignored. A shortage has to be stopped here, because
// build_sublayers indexes the quantities by identifier position without a bounds check.
void bar_plot_layer::check_quantity_len(std::size_t quantities, std::size_t identifiers) {
    if (quantities < identifiers)
        throw Error("quantity has length " + std::to_string(quantities) + " but identifier has length " +
                    std::to_string(identifiers));
}

BarPlotLayer::BarPlotLayer(ViewParams view, BarPlotLayerParams params)
    : view_(std::move(view)), params_(std::move(params)) {}

composite_layer::Sublayers BarPlotLayer::build_sublayers() const {
    const BarPlotLayerParams& p = params_;
    const std::size_t n = p.identifier.size();
    bar_plot_layer::check_quantity_len(p.quantity.size(), n);
    const bool vertical = p.orientation == BarOrientation::Vertical;
    // The extent of the plot area along the category axis, in pixels.
    const double length =
        vertical ? static_cast<double>(view_.width) - view_.margin_left() - view_.margin_right()
                 : static_cast<double>(view_.height) - view_.margin_top() - view_.margin_bottom();

    d3::ScaleBand scale;
    scale.set_domain(p.identifier.get());
    // Bar positions count from the edge of the plot area, so the range starts at 0, whereas the
    // axis layers start theirs at the margin.
    scale.range = {0.0, length};
    scale.rescale();
    const float bandwidth = json::to_f32(scale.bandwidth);
    const auto inset = static_cast<float>(bar_plot_layer::kBarInset);

    std::vector<float> x0, y0, x1, y1;
    x0.reserve(n);
    y0.reserve(n);
    x1.reserve(n);
    y1.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const float s = json::to_f32(scale.scale(p.identifier[i]));
        const float q = p.quantity[i];
        // The inset comes off both sides of the band: one starting at 100 with bandwidth 100 gives
        // a bar from 102 to 198.
        const float lo = s + inset;
        const float hi = s + bandwidth - inset;
        // The bar runs from 0 to the quantity without sorting the two ends, so a negative quantity
        // gives an end coordinate below its start.
        if (vertical) {
            x0.push_back(lo);
            y0.push_back(0.0f);
            x1.push_back(hi);
            y1.push_back(q);
        } else {
            x0.push_back(0.0f);
            y0.push_back(lo);
            x1.push_back(q);
            y1.push_back(hi);
        }
    }

    composite_layer::Sublayers out;
    layers::RectLayerParams bars;
    bars.layer_id = p.layer_id;
    bars.bounds = p.bounds;
    // The units are mixed on purpose: pixels across the bands, data units along the quantity, so
    // that bar lengths follow the view's data range as the quantitative axis does.
    bars.data_unit_mode_x = vertical ? UnitsMode::Pixels : UnitsMode::Data;
    bars.data_unit_mode_y = vertical ? UnitsMode::Data : UnitsMode::Pixels;
    bars.stroke_width = std::nullopt;
    bars.stroke_width_unit_mode = UnitsMode::Pixels;
    bars.model_matrix = std::nullopt;
    bars.fill_color = p.fill_color;
    bars.position_x0 = NumericData(std::move(x0));
    bars.position_y0 = NumericData(std::move(y0));
    bars.position_x1 = NumericData(std::move(x1));
    bars.position_y1 = NumericData(std::move(y1));
    out.push_back(std::make_unique<layers::RectLayer>(view_, std::move(bars)));

    if (p.render_quantitative_axis.value_or(true)) {
        // The domain stays unset, which makes the axis read its range from the view.
        AxisLinearLayerParams axis;
        axis.layer_id = p.layer_id + "_bar_plot_layer_quantitative_axis_sublayer";
        axis.position = vertical ? AxisPosition::Left : AxisPosition::Bottom;
        out.push_back(std::make_unique<AxisLinearLayer>(view_, std::move(axis)));
    }
    if (p.render_categorical_axis.value_or(true)) {
        AxisBandLayerParams axis;
        axis.layer_id = p.layer_id + "_bar_plot_layer_categorical_axis_sublayer";
        // Passing the same identifiers in the same order lets the axis divide the plot area into
        // the same bands as the bars.
        axis.domain = p.identifier;
        axis.position = vertical ? AxisPosition::Bottom : AxisPosition::Left;
        out.push_back(std::make_unique<AxisBandLayer>(view_, std::move(axis)));
    }
    return out;
}

Task<PrepareResult> BarPlotLayer::prepare(const gpu::GpuContext* gpu) {
    sublayers_ = build_sublayers();
    // The sublayers' own results are not kept: Complete is returned once each has been awaited,
    // while an exception from one leaves the loop at once.
    for (const LayerBox& layer : sublayers_) co_await layer->prepare(gpu);
    co_return PrepareResult::Complete;
}

Task<void> BarPlotLayer::draw_svg(two::svg::SvgContext& svg) {
    co_await composite_layer::base_draw_composite_layer_svg(sublayers_, svg);
}

Task<void> BarPlotLayer::draw_gpu(const gpu::GpuContext& gpu, WGPURenderPassEncoder pass) {
    co_await composite_layer::base_draw_composite_layer(sublayers_, gpu, pass);
}

std::optional<LayerPickingResult> BarPlotLayer::pick(float screen_x, float,
                                                     const std::optional<DataCoord>& data_coord) {
    const BarPlotLayerParams& p = params_;
    // The data coordinate serves only as a condition: it must be present and two-dimensional, but
    // its values are not read. The screen y is ignored as well, so a pointer above a bar still
    // picks it.
    if (!data_coord || !std::holds_alternative<DataCoordTwoD>(*data_coord)) return std::nullopt;
    const std::size_t n = p.identifier.size();
    if (n == 0) return std::nullopt;
    // Horizontal bars and categories placed in other units have no pick answer.
    if (p.orientation != BarOrientation::Vertical || p.data_unit_mode_for_identifier_dim != UnitsMode::Pixels)
        return std::nullopt;

    // The plot width is shared equally among the identifiers. With width 400, margins 60 and 40
    // and three bars, each band is 100 wide, and a pointer at x 275 gives 2.15, hence index 2.
    const double plot_width = static_cast<double>(view_.width) - view_.margin_left() - view_.margin_right();
    const float band = json::to_f32(plot_width / static_cast<double>(n));
    const float position = std::floor((screen_x - view_.margin_left()) / band);
    // Converting a float outside the range of the integer type is undefined, so large positions
    // are capped first. Zero, negative and NaN positions keep index 0.
    std::uint32_t index = 0;
    if (position >= 4294967295.0f) index = 4294967295u;
    else if (position > 0.0f) index = static_cast<std::uint32_t>(position);
    // Logged ahead of the range check, so indexes without a bar appear in the log too.
    python::log_info("bar_idx is " + std::to_string(index) + ".");
    // Beyond the last bar (or a list shorter than the identifiers): no answer.
    if (index >= n || index >= p.quantity.size()) return std::nullopt;

    LayerPickingResult r;
    r.layer_id = p.layer_id;
    // The answer is passed as text; the index refers to the order of the identifier list.
    r.info.emplace("index", std::to_string(index));
    r.info.emplace("identifier", p.identifier[index]);
    r.info.emplace("quantity", text::display(p.quantity[index]));
    return r;
}

LayerBox make_bar_plot_layer(Json params, const ViewParams& view) {
    BarPlotLayerParams p = json::read<BarPlotLayerParams>(params);
    return std::make_unique<BarPlotLayer>(view, std::move(p));
}

namespace {
// Makes the layer available by name through the registry once static initialisation has run.
const RegisterLayer kBarPlotRegistration{"BarPlotLayer", &make_bar_plot_layer};
}  // namespace

}  // namespace zelto::composite_layers
