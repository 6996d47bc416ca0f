// The numeric axis: an axis line along one edge of the plot area, a tick mark
// for every tick value and a label beside every tick, drawn by a line and a
// text sublayer laid out in output pixels.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zelto_core/common.hpp"
#include "zelto_core/composite_layer.hpp"
#include "zelto_core/json_reader.hpp"
#include "zelto_core/render_traits.hpp"
#include "zelto_core/view_params.hpp"

namespace zelto::composite_layers {

// The edge of the plot area that an axis runs along; tick marks and labels
// point away from the plot area.
enum class AxisPosition : std::uint8_t { Top = 0, Right = 1, Bottom = 2, Left = 3 };

constexpr auto json_enum(json::tag<AxisPosition>) {
    return json::enumeration<AxisPosition>("AxisPosition", {{"Top", AxisPosition::Top},
                                                            {"Right", AxisPosition::Right},
                                                            {"Bottom", AxisPosition::Bottom},
                                                            {"Left", AxisPosition::Left}});
}

// Every key may be left out; the member initialisers are the defaults.
struct AxisLinearLayerParams {
    std::string layer_id;
    AxisPosition position = AxisPosition::Bottom;
    // Explicit ticks, used as given; absent: ticks are generated over the domain.
    std::optional<std::vector<double>> tick_values;
    // Label texts by tick index; ticks beyond the list show their value.
    std::optional<std::vector<std::string>> tick_labels;
    // Accepted and kept; changes nothing.
    bool fit_outer_ticks = false;
    // Values at the start and the end of the axis; absent: the data range the
    // view shows along the axis.
    std::optional<std::array<double, 2>> domain;
};

constexpr auto json_record(json::tag<AxisLinearLayerParams>) {
    using T = AxisLinearLayerParams;
    using json::field_or_default;
    return json::record<T>("AxisLinearLayerParams", field_or_default("layer_id", &T::layer_id),
                           field_or_default("position", &T::position),
                           field_or_default("tick_values", &T::tick_values),
                           field_or_default("tick_labels", &T::tick_labels),
                           field_or_default("fit_outer_ticks", &T::fit_outer_ticks),
                           field_or_default("domain", &T::domain));
}

namespace axis_linear_layer {

// Pixel geometry shared by the axes.
inline constexpr double kTickLength = 6.0;
inline constexpr double kLabelOffset = 9.0;
inline constexpr float kStrokeWidth = 1.0f;
inline constexpr float kLabelSize = 12.0f;

// A tick value's label: "0" near zero, exponent form with two mantissa
// decimals from 1e6 up and below 1e-3, a whole number without a point when
// the value is one, else two decimals ("1.50e6", "2.50e-4", "3", "0.25").
std::string format_tick_value(double v);

// The labels of a run of neighbouring ticks, in order: format_tick_value of
// each, unless two neighbours that differ would read the same; then the
// exponent or the fixed labels (whichever clash) take the fewest decimals
// beyond two that tell their neighbours apart, all of that form alike.
std::vector<std::string> format_tick_values(std::span<const double> values);

// The line and text sublayers of an axis along `position` of the view's plot
// area, with ticks at the pixel positions `ticks` along the axis and one label
// per tick.  The ids are `layer_id` followed by `line_suffix` and
// `text_suffix`; the text sublayer is left out when there are no ticks.
composite_layer::Sublayers axis_sublayers(const ViewParams& view, const std::string& layer_id,
                                          AxisPosition position, const std::vector<double>& ticks,
                                          std::vector<std::string> labels, const char* line_suffix,
                                          const char* text_suffix);

}  // namespace axis_linear_layer

class AxisLinearLayer final : public PreparedAndDraw {
public:
    AxisLinearLayer(ViewParams view, AxisLinearLayerParams params);

    // Rebuilds the sublayers from the parameters and the view, then prepares them.
    Task<PrepareResult> prepare(const gpu::GpuContext* gpu) override;
    Task<void> draw_svg(two::svg::SvgContext& svg) override;
    Task<void> draw_gpu(const gpu::GpuContext& gpu, WGPURenderPassEncoder pass) override;

    // The tick values over [d0, d1]: `tick_values` when given, else round
    // values with a 1, 2 or 5 step, from the d0 end to the d1 end.
    std::vector<double> resolve_ticks(double d0, double d1) const;
    // The labels of `ticks` in order: the given label of each tick that has
    // one, then the formatted values of the rest (format_tick_values).
    std::vector<std::string> resolve_tick_labels(const std::vector<double>& ticks) const;

    // The sublayers for the current parameters and view: [line, text].
    composite_layer::Sublayers build_sublayers() const;

    const AxisLinearLayerParams& params() const { return params_; }
    const composite_layer::Sublayers& sublayers() const { return sublayers_; }

private:
    ViewParams view_;
    AxisLinearLayerParams params_;
    composite_layer::Sublayers sublayers_;
};

// Reads the parameters and builds the layer (the registry's factory).
LayerBox make_axis_linear_layer(Json params, const ViewParams& view);

}  // namespace zelto::composite_layers
