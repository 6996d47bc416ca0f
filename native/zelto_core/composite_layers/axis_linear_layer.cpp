#include "zelto_core/composite_layers/axis_linear_layer.hpp"

#include <cmath>
#include <utility>

#include "zelto_core/d3/scale.hpp"
#include "zelto_core/layers/line_layer.hpp"
#include "zelto_core/layers/text_layer.hpp"
#include "zelto_core/numeric_data.hpp"
#include "zelto_core/registry.hpp"
#include "zelto_core/text/format.hpp"

namespace zelto::composite_layers {

namespace axis_linear_layer {

std::string format_tick_value(double v) {
    const double a = std::fabs(v);
    if (a < 1e-10) return "0";
    if (a >= 1'000'000.0 || a < 0.001) return text::lower_exp(v, 2);
    if (std::fabs(v - std::trunc(v)) < 1e-10) return text::fixed(v, 0);
    return text::fixed(v, 2);
}

namespace {

MarginParams zero_margins() { return MarginParams{0.0f, 0.0f, 0.0f, 0.0f}; }

}  // namespace

composite_layer::Sublayers axis_sublayers(const ViewParams& view, const std::string& layer_id,
                                          AxisPosition position, const std::vector<double>& ticks,
                                          std::vector<std::string> labels, const char* line_suffix,
                                          const char* text_suffix) {
    const double w = view.width, h = view.height;
    const double ml = view.margin_left(), mr = view.margin_right();
    const double mt = view.margin_top(), mb = view.margin_bottom();

    const bool horizontal = position == AxisPosition::Top || position == AxisPosition::Bottom;
    double level = 0.0;     // the axis line's y (horizontal axes) or x (vertical axes)
    double outward = 1.0;   // direction away from the plot area
    float rotation = 0.0f;
    TextAlignMode align = TextAlignMode::Start;
    switch (position) {
        case AxisPosition::Top: level = h - mt; outward = 1.0; rotation = -90.0f; break;
        case AxisPosition::Right: level = w - mr; outward = 1.0; break;
        case AxisPosition::Bottom: level = mb; outward = -1.0; rotation = 90.0f; break;
        case AxisPosition::Left: level = ml; outward = -1.0; align = TextAlignMode::End; break;
    }
    const float l = json::to_f32(level);
    const float mark_end = json::to_f32(level + outward * kTickLength);
    const float anchor = json::to_f32(level + outward * kLabelOffset);

    std::vector<float> sx, sy, tx, ty, px, py;
    sx.reserve(ticks.size() + 1);
    sy.reserve(ticks.size() + 1);
    tx.reserve(ticks.size() + 1);
    ty.reserve(ticks.size() + 1);
    px.reserve(ticks.size());
    py.reserve(ticks.size());
    auto segment = [&](float x0, float y0, float x1, float y1) {
        sx.push_back(x0);
        sy.push_back(y0);
        tx.push_back(x1);
        ty.push_back(y1);
    };
    if (horizontal) segment(json::to_f32(ml), l, json::to_f32(w - mr), l);
    else segment(l, json::to_f32(mb), l, json::to_f32(h - mt));
    for (const double tick : ticks) {
        const float p = json::to_f32(tick);
        if (horizontal) {
            segment(p, l, p, mark_end);
            px.push_back(p);
            py.push_back(anchor);
        } else {
            segment(l, p, mark_end, p);
            px.push_back(anchor);
            py.push_back(p);
        }
    }

    composite_layer::Sublayers out;
    layers::LineLayerParams line;
    line.layer_id = layer_id + line_suffix;
    line.bounds = zero_margins();
    line.data_unit_mode_x = UnitsMode::Pixels;
    line.data_unit_mode_y = UnitsMode::Pixels;
    line.stroke_width_unit_mode = UnitsMode::Pixels;
    line.stroke_width = SizeMode{SizeMode::Value(std::in_place_index<0>, kStrokeWidth)};
    line.stroke_color = std::nullopt;
    line.stroke_opacity = std::nullopt;
    line.model_matrix = std::nullopt;
    line.source_position_x = NumericData(std::move(sx));
    line.source_position_y = NumericData(std::move(sy));
    line.target_position_x = NumericData(std::move(tx));
    line.target_position_y = NumericData(std::move(ty));
    out.push_back(std::make_unique<layers::LineLayer>(view, std::move(line)));

    if (!ticks.empty()) {
        layers::TextLayerParams text;
        text.layer_id = layer_id + text_suffix;
        text.bounds = zero_margins();
        text.data_unit_mode_x = UnitsMode::Pixels;
        text.data_unit_mode_y = UnitsMode::Pixels;
        text.text_size_unit_mode = UnitsMode::Pixels;
        text.text_size = kLabelSize;
        text.text_align_mode = align;
        text.text_rotation = rotation;
        text.text_baseline_mode = TextBaselineMode::Middle;
        text.fill_color = std::nullopt;
        text.position_x = NumericData(std::move(px));
        text.position_y = NumericData(std::move(py));
        text.text_vec = layers::SharedTexts(std::move(labels));
        out.push_back(std::make_unique<layers::TextLayer>(view, std::move(text)));
    }
    return out;
}

}  // namespace axis_linear_layer

AxisLinearLayer::AxisLinearLayer(ViewParams view, AxisLinearLayerParams params)
    : view_(std::move(view)), params_(std::move(params)) {}

std::vector<double> AxisLinearLayer::resolve_ticks(double d0, double d1) const {
    if (params_.tick_values) return *params_.tick_values;
    const double step0 = std::fabs(d1 - d0) / 10.0;
    const double base = std::pow(10.0, std::floor(std::log10(step0)));
    const double e = step0 / base;
    double step = base;
    if (e >= 7.0710678118654755) step = base * 10.0;
    else if (e >= 3.1622776601683795) step = base * 5.0;
    else if (e >= 1.4142135623730951) step = base * 2.0;
    if (d1 < d0) step = -step;
    const double start = std::ceil(d0 / step);
    const double stop = std::floor(d1 / step);
    const double n = std::ceil(stop - start + 1.0);
    std::vector<double> ticks;
    // A 1, 2 or 5 step over a tenth of the span gives at most about 20 ticks;
    // more means the inputs are beyond what f64 resolves, and none are drawn.
    if (!(n >= 1.0) || n > 1000.0) return ticks;
    const auto count = static_cast<std::size_t>(n);
    ticks.reserve(count);
    for (std::size_t i = 0; i < count; ++i) ticks.push_back((start + static_cast<double>(i)) * step);
    return ticks;
}

std::string AxisLinearLayer::resolve_tick_label(double value, std::size_t index) const {
    if (params_.tick_labels && index < params_.tick_labels->size()) return (*params_.tick_labels)[index];
    return axis_linear_layer::format_tick_value(value);
}

composite_layer::Sublayers AxisLinearLayer::build_sublayers() const {
    const bool horizontal = params_.position == AxisPosition::Top || params_.position == AxisPosition::Bottom;
    std::array<double, 2> domain{};
    if (params_.domain) {
        domain = *params_.domain;
    } else {
        const std::array<float, 4> b = viewport::get_bounds(view_);
        domain = horizontal ? std::array<double, 2>{b[0], b[1]} : std::array<double, 2>{b[2], b[3]};
    }
    d3::ScaleLinear scale;
    scale.domain = domain;
    scale.clamp = false;
    if (horizontal)
        scale.range = {static_cast<double>(view_.margin_left()),
                       static_cast<double>(view_.width) - static_cast<double>(view_.margin_right())};
    else
        scale.range = {static_cast<double>(view_.margin_bottom()),
                       static_cast<double>(view_.height) - static_cast<double>(view_.margin_top())};

    const std::vector<double> values = resolve_ticks(domain[0], domain[1]);
    std::vector<double> positions;
    std::vector<std::string> labels;
    positions.reserve(values.size());
    labels.reserve(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        positions.push_back(scale.scale(values[i]));
        labels.push_back(resolve_tick_label(values[i], i));
    }
    return axis_linear_layer::axis_sublayers(view_, params_.layer_id, params_.position, positions, std::move(labels),
                                             "_axis_layer_line_sublayer", "_axis_layer_text_sublayer");
}

Task<PrepareResult> AxisLinearLayer::prepare(const gpu::GpuContext* gpu) {
    sublayers_ = build_sublayers();
    const PrepareResult result = co_await composite_layer::base_prepare_composite_layer(sublayers_, gpu);
    co_return result;
}

Task<void> AxisLinearLayer::draw_svg(two::svg::SvgContext& svg) {
    co_await composite_layer::base_draw_composite_layer_svg(sublayers_, svg);
}

Task<void> AxisLinearLayer::draw_gpu(const gpu::GpuContext& gpu, WGPURenderPassEncoder pass) {
    co_await composite_layer::base_draw_composite_layer(sublayers_, gpu, pass);
}

LayerBox make_axis_linear_layer(Json params, const ViewParams& view) {
    AxisLinearLayerParams p = json::read<AxisLinearLayerParams>(params);
    return std::make_unique<AxisLinearLayer>(view, std::move(p));
}

namespace {
const RegisterLayer kAxisLinearRegistration{"AxisLinearLayer", &make_axis_linear_layer};
}  // namespace

}  // namespace zelto::composite_layers
