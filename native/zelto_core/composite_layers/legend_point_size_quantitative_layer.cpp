/*
 * Turns a point-size scale into a legend made of text and point sublayers, all placed in output
 * pixels. The constructor rejects step counts the layout can't use, build_sublayers samples the
 * scale and places points and labels, and prepare stores the result in sublayers_. Both draw
 * methods read that list, so prepare has to run before them. Layout heights count upward from the
 * output's bottom edge, while the visibility test at the end of the layout flips them to count
 * downward from the top.
 */
#include "zelto_core/composite_layers/legend_point_size_quantitative_layer.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "zelto_core/composite_layers/axis_linear_layer.hpp"
#include "zelto_core/layers/text_layer.hpp"
#include "zelto_core/numeric_data.hpp"
#include "zelto_core/params_encodings.hpp"
#include "zelto_core/registry.hpp"
#include "zelto_core/text/format.hpp"

namespace zelto::composite_layers {

namespace {

// Height a title takes off the top of the legend: 12-pixel text and 4 pixels of air.
constexpr double kPointSizeTitleBand = 16.0;
// Clear space between neighbouring places, which are sized for the largest point.
constexpr double kStepGap = 10.0;
constexpr double kLabelGap = 4.0;
constexpr float kTextSize = 12.0f;

// Explicit zeros, because the legend's own margins are already part of the computed positions.
MarginParams point_size_zero_margins() { return MarginParams{0.0f, 0.0f, 0.0f, 0.0f}; }

// Shared by the title and the labels. The three vectors run in parallel: entry i of xs, ys and
// texts makes one text.
layers::TextLayerParams text_params(std::string layer_id, TextAlignMode align, TextBaselineMode baseline,
                                    std::vector<float> xs, std::vector<float> ys, std::vector<std::string> texts) {
    layers::TextLayerParams text;
    text.layer_id = std::move(layer_id);
    text.bounds = point_size_zero_margins();
    text.data_unit_mode_x = UnitsMode::Pixels;
    text.data_unit_mode_y = UnitsMode::Pixels;
    text.text_size = kTextSize;
    text.text_size_unit_mode = UnitsMode::Pixels;
    text.text_align_mode = align;
    text.text_baseline_mode = baseline;
    text.position_x = NumericData(std::move(xs));
    text.position_y = NumericData(std::move(ys));
    text.text_vec = layers::SharedTexts(std::move(texts));
    return text;
}

}  // namespace

LegendPointSizeQuantitativeLayer::LegendPointSizeQuantitativeLayer(ViewParams view,
                                                                   LegendPointSizeQuantitativeLayerParams params)
    : view_(std::move(view)), params_(std::move(params)) {
    // With a single step the sampling in build_sublayers would divide 0 by 0, as it spreads the
    // samples by i / (n - 1).
    if (params_.num_steps < 2)
        throw Error("LegendPointSizeQuantitativeLayer num_steps must be >= 2 (got " +
                    std::to_string(params_.num_steps) + "), so both ends of the domain are represented");
    // Steps stand at least 10 pixels apart: 4096 of them span 40960 pixels,
    // more than any raster output holds.  The bound keeps a stray value from
    // reserving gigabytes.
    if (params_.num_steps > kMaxLegendSteps)
        throw Error("LegendPointSizeQuantitativeLayer num_steps must be <= " + std::to_string(kMaxLegendSteps) +
                    " (got " + std::to_string(params_.num_steps) + ")");
}

// Samples the whole scale before placing anything, since the largest radius sets the spacing of
// all points. A legend outside the output gives an empty list.
composite_layer::Sublayers LegendPointSizeQuantitativeLayer::build_sublayers() const {
    const MarginParams b = params_.bounds.value_or(MarginParams{});
    const double left = b.margin_left.value_or(0.0f);
    // Counted upward from the bottom edge: a 200-pixel-high output with a top margin of 20 gives
    // 180, or 164 once a title has taken its band.
    double top = static_cast<double>(view_.height) - static_cast<double>(b.margin_top.value_or(0.0f));

    composite_layer::Sublayers out;
    if (!params_.title.empty()) {
        out.push_back(std::make_unique<layers::TextLayer>(
            view_, text_params(params_.layer_id + "_legend_point_size_quantitative_layer_title_sublayer",
                               TextAlignMode::Start, TextBaselineMode::Top, {json::to_f32(left)},
                               {json::to_f32(top)}, {params_.title})));
        top -= kPointSizeTitleBand;
    }

    const std::uint32_t n = params_.num_steps;
    const double d0 = params_.scale.domain[0], d1 = params_.scale.domain[1];
    std::vector<float> values, radii;
    values.reserve(n);
    radii.reserve(n);
    double largest = 0.0;
    for (std::uint32_t i = 0; i < n; ++i) {
        // Even samples that include both domain ends: [0, 1] in 4 steps gives 0, 1/3, 2/3 and 1,
        // which the default scale turns into radii of about 2, 4.67, 7.33 and 10.
        const double v = d0 + (static_cast<double>(i) / static_cast<double>(n - 1)) * (d1 - d0);
        const float radius = json::to_f32(params_.scale.scale(v));
        values.push_back(json::to_f32(v));
        radii.push_back(radius);
        if (radius > largest) largest = radius;  // NaN radii never compare greater
    }
    // Uniform spacing between centres, so that even two of the largest points would keep the gap:
    // radius 10 gives 30 pixels.
    const double step = 2.0 * largest + kStepGap;
    // Centre height of the row, or of a column's topmost point, so that the largest point just
    // reaches top: 164 - 10 = 154.
    const double row = top - largest;
    const bool vertical = params_.orientation == BarOrientation::Vertical;

    std::vector<float> px, py, lx, ly;
    px.reserve(n);
    py.reserve(n);
    lx.reserve(n);
    ly.reserve(n);
    for (std::uint32_t i = 0; i < n; ++i) {
        const double fi = i;
        if (vertical) {
            // The last sample takes the top place and the first the bottom: n = 4, step 30 and row
            // 154 give 64, 94, 124 and 154.
            const float y = json::to_f32(row - (static_cast<double>(n - 1) - fi) * step);
            px.push_back(json::to_f32(left + largest));
            py.push_back(y);
            // Measured from the largest radius, so the labels start on one line whatever the size
            // of the point beside them.
            lx.push_back(json::to_f32(left + 2.0 * largest + kLabelGap));
            ly.push_back(y);
        } else {
            const float x = json::to_f32(left + largest + fi * step);
            px.push_back(x);
            py.push_back(json::to_f32(row));
            lx.push_back(x);
            // Top edge of the label, below the reach of the largest point: 154 - 10 - 4 = 140.
            ly.push_back(json::to_f32(row - largest - kLabelGap));
        }
    }
    // Formatted from the f32 samples widened back to double, and as one set, because the formatter
    // takes the whole list.
    const std::vector<double> label_values(values.begin(), values.end());
    std::vector<std::string> labels = axis_linear_layer::format_tick_values(label_values);

    // A legend that lies wholly beyond the output shows nothing: its title,
    // points and labels (pixels from the output's top-left corner).  The
    // texts set from their start (the title, a column's labels) ink from
    // their anchor rightward: the legend reaches no farther left than its
    // corner, but for a row's end labels, centred on the first point.
    const double h = view_.height;
    // Must be filled before the radii, positions and labels are moved into the sublayers below.
    layers::ReachBox box;
    const auto add_text = [&](double x, double y, const std::string& text, bool from_start) {
        const double reach = layers::text_reach(text.size(), kTextSize);
        box.add(from_start ? x : x - reach, y - reach, x + reach, y + reach);
    };
    // top has already lost the title band, so it is added back here: 200 - 164 - 16 = 20, the
    // title's distance from the upper edge.
    if (!params_.title.empty()) add_text(left, h - top - kPointSizeTitleBand, params_.title, true);
    for (std::uint32_t i = 0; i < n; ++i) {
        box.add(px[i], h - py[i], std::fabs(radii[i]));
        add_text(lx[i], h - ly[i], labels[i], vertical);
    }
    // Returning a new list also discards the title already pushed to out.
    if (!box.shown(view_)) return {};

    layers::PointLayerParams points;
    points.layer_id = params_.layer_id + "_legend_point_size_quantitative_layer_points_sublayer";
    points.bounds = point_size_zero_margins();
    points.data_unit_mode_x = UnitsMode::Pixels;
    points.data_unit_mode_y = UnitsMode::Pixels;
    points.point_radius_unit_mode_x = UnitsMode::Pixels;
    points.point_radius_unit_mode_y = UnitsMode::Pixels;
    points.point_shape_mode = params_.point_shape_mode;
    points.fill_color = ColorMode{ColorMode::Value(
        std::in_place_index<0>, Rgb{params_.point_color[0], params_.point_color[1], params_.point_color[2]})};
    // Alternative 1 carries one radius per point, in the same order as px and py.
    points.point_radius =
        SizeMode{SizeMode::Value(std::in_place_index<1>, InstancedSizeParams{NumericData(std::move(radii))})};
    points.position_x = NumericData(std::move(px));
    points.position_y = NumericData(std::move(py));
    out.push_back(std::make_unique<layers::PointLayer>(view_, std::move(points)));

    out.push_back(std::make_unique<layers::TextLayer>(
        view_, text_params(params_.layer_id + "_legend_point_size_quantitative_layer_labels_sublayer",
                           vertical ? TextAlignMode::Start : TextAlignMode::Middle,
                           vertical ? TextBaselineMode::Middle : TextBaselineMode::Top, std::move(lx), std::move(ly),
                           std::move(labels))));
    return out;
}

// Replaces the sublayers of any earlier call, so the draw methods see the latest layout.
Task<PrepareResult> LegendPointSizeQuantitativeLayer::prepare(const gpu::GpuContext* gpu) {
    sublayers_ = build_sublayers();
    const PrepareResult result = co_await composite_layer::base_prepare_composite_layer(sublayers_, gpu);
    co_return result;
}

Task<void> LegendPointSizeQuantitativeLayer::draw_svg(two::svg::SvgContext& svg) {
    co_await composite_layer::base_draw_composite_layer_svg(sublayers_, svg);
}

Task<void> LegendPointSizeQuantitativeLayer::draw_gpu(const gpu::GpuContext& gpu, WGPURenderPassEncoder pass) {
    co_await composite_layer::base_draw_composite_layer(sublayers_, gpu, pass);
}

// An unusable num_steps throws from the constructor and passes through here to the caller.
LayerBox make_legend_point_size_quantitative_layer(Json params, const ViewParams& view) {
    LegendPointSizeQuantitativeLayerParams p = json::read<LegendPointSizeQuantitativeLayerParams>(params);
    return std::make_unique<LegendPointSizeQuantitativeLayer>(view, std::move(p));
}

namespace {
// Constructing this constant during static initialisation hands the layer's name and factory to
// the registry; nothing else here refers to it.
const RegisterLayer kLegendPointSizeRegistration{"LegendPointSizeQuantitativeLayer", &make_legend_point_size_quantitative_layer};
}  // namespace

}  // namespace zelto::composite_layers
