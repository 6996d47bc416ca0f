/*
 * Draws a colour legend from an optional title, a gradient ramp and a two-tick axis beside it.
 * Preparation rebuilds the sublayers from the stored view and parameters: it formats the labels,
 * returns early when the legend has no room or lies outside the output, and otherwise places the
 * parts in pixels. The ramp is a 256-step image stretched by a model matrix, while the axis gets
 * its own view whose margins line it up with the ramp. Drawing only walks the resulting list, so
 * it needs a prior prepare.
 */
#include "zelto_core/composite_layers/legend_colormap_quantitative_layer.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "zelto_core/colormaps_quantitative.hpp"
#include "zelto_core/composite_layers/axis_linear_layer.hpp"
#include "zelto_core/layers/text_layer.hpp"
#include "zelto_core/numeric_data.hpp"
#include "zelto_core/registry.hpp"

namespace zelto::composite_layers {

namespace {

// Pixel layout of the legend.
constexpr double kTitleBand = 16.0;
// Together with kAxisGap this makes 16, the same value as kTitleBand. The vertical axis margin
// relies on that equality, so these three constants have to change together.
constexpr double kRampThickness = 14.0;
constexpr double kAxisGap = 2.0;
constexpr float kTitleSize = 12.0f;
// With 256 steps, k / 255 hits both 0 and 1 exactly, so the ramp shows the colormap's two end
// colours.
constexpr std::uint32_t kSteps = 256;

// With no margins, the pixel positions of the title and ramp count from the edges of the whole
// output.
MarginParams zero_margins() { return MarginParams{0.0f, 0.0f, 0.0f, 0.0f}; }

// Maps a 0 to 1 fraction to a byte, rounding halves up: 0.5 gives 127.5 and so 128. The range
// checks come before the cast because converting an out-of-range double to an integer is
// undefined.
std::uint8_t to_byte(float fraction) {
    const double v = std::round(static_cast<double>(fraction) * 255.0);
    if (!(v > 0.0)) return 0;  // also NaN
    if (v >= 255.0) return 255;
    return static_cast<std::uint8_t>(v);
}

}  // namespace

LegendColormapQuantitativeLayer::LegendColormapQuantitativeLayer(ViewParams view,
                                                                 LegendColormapQuantitativeLayerParams params)
    : view_(std::move(view)), params_(std::move(params)) {}

// Samples the colormap into a one-pixel-thick image and stretches it over the given rectangle,
// whose y values count upward from the output's bottom.
layers::BitmapLayerParams LegendColormapQuantitativeLayer::build_gradient_bitmap_params(float x0, float x1, float y0,
                                                                                        float y1,
                                                                                        bool vertical) const {
    std::vector<std::uint8_t> bytes(3 * kSteps);
    for (std::uint32_t k = 0; k < kSteps; ++k) {
        const float t = static_cast<float>(k) / 255.0f;
        const colormaps_quantitative::Rgba c =
            colormaps_quantitative::sample(params_.colormap, params_.reverse ? 1.0f - t : t);
        // Vertical ramps put t = 0 in the bottom row; image row 0 is the top.
        const std::uint32_t at = vertical ? kSteps - 1 - k : k;
        // The bytes are planar, one 256-byte plane per channel. In a vertical ramp the green value
        // of k = 0 lands at 1 * 256 + 255 = 511, the last row of the second plane.
        for (std::uint32_t ch = 0; ch < 3; ++ch) bytes[ch * kSteps + at] = to_byte(c[ch]);
    }

    layers::BitmapLayerParams p;
    p.layer_id = params_.layer_id + "_legend_colormap_quantitative_layer_gradient_sublayer";
    p.bounds = zero_margins();
    p.data_unit_mode_x = UnitsMode::Pixels;
    p.data_unit_mode_y = UnitsMode::Pixels;
    p.pixel_offset = std::nullopt;
    p.opacity = 1.0f;
    p.dimension_order = layers::DimensionOrder::CYX;
    // The 256 steps run along the height or the width, and the other side is one pixel; this has
    // to agree with the plane layout above.
    p.shape = vertical ? std::vector<std::uint32_t>{3, kSteps, 1} : std::vector<std::uint32_t>{3, 1, kSteps};
    p.data = NumericData(std::move(bytes));
    // Each plane keeps its full byte range and is tinted with its own primary, so the three add up
    // to the sampled colour.
    p.channel_settings = {
        layers::ChannelSettings{{0.0f, 255.0f}, {1.0f, 0.0f, 0.0f}},
        layers::ChannelSettings{{0.0f, 255.0f}, {0.0f, 1.0f, 0.0f}},
        layers::ChannelSettings{{0.0f, 255.0f}, {0.0f, 0.0f, 1.0f}},
    };
    // A column-major scale and translation. Along the ramp 256 image pixels share the length, so a
    // horizontal ramp from 20 to 276 gets scale 1; across it a single pixel is stretched to the
    // full thickness.
    Mat4f m{};
    m[0] = vertical ? x1 - x0 : (x1 - x0) / 256.0f;
    m[5] = vertical ? (y1 - y0) / 256.0f : y1 - y0;
    m[10] = 1.0f;
    m[12] = x0;
    m[13] = y0;
    m[15] = 1.0f;
    p.model_matrix = m;
    return p;
}

// Decides whether anything can be seen before building anything; an empty list means the legend
// shows nothing. Otherwise the order is title, ramp, axis.
composite_layer::Sublayers LegendColormapQuantitativeLayer::build_sublayers() const {
    // Absent bounds, or an absent single margin, count as zero.
    const MarginParams b = params_.bounds.value_or(MarginParams{});
    const double l = b.margin_left.value_or(0.0f), r = b.margin_right.value_or(0.0f);
    const double t = b.margin_top.value_or(0.0f), bm = b.margin_bottom.value_or(0.0f);
    const double w = view_.width, h = view_.height;

    std::optional<std::vector<std::string>> labels;
    if (params_.scale)
        labels = axis_linear_layer::format_tick_values(params_.scale->domain);
    const bool vertical = params_.orientation == BarOrientation::Vertical;

    // The ramp runs from the area's one edge to the other: an area of
    // negative length along it has no ramp, and the legend shows nothing, as
    // any layer in an area of negative size.  Nor does a legend that lies
    // wholly beyond the output: its title, its ramp, and the axis and labels
    // beside the ramp (pixels from the output's top-left corner).
    if (vertical ? h - bm - t < 0.0 : w - r - l < 0.0) return {};
    // Sizes here are byte counts, so multi-byte characters make a label's estimated reach longer.
    std::size_t label_bytes = 1;  // without a scale: "0" and "1"
    if (labels)
        for (const std::string& label : *labels) label_bytes = std::max(label_bytes, label.size());
    // How far the axis and its longest label may extend past the ramp: the gap, the label offset
    // and the text's reach.
    const double beside = kAxisGap + axis_linear_layer::kLabelOffset +
                          layers::text_reach(label_bytes, axis_linear_layer::kLabelSize);
    layers::ReachBox box;
    if (!params_.title.empty()) {
        // Set from its start: it inks from its anchor rightward.
        const double reach = layers::text_reach(params_.title.size(), kTitleSize);
        box.add(l, t - reach, l + reach, t + reach);
    }
    // The ramp, the axis and labels on its far side, the labels centred on
    // its ends.
    if (vertical)
        box.add(l, t + kTitleBand - beside, l + kRampThickness + beside, h - bm + beside);
    else
        box.add(l - beside, t + kTitleBand, w - r + beside, t + kTitleBand + kRampThickness + beside);
    // Uses the same top-left coordinates as the box above, whereas the placements below measure y
    // from the bottom.
    if (!box.shown(view_)) return {};

    composite_layer::Sublayers out;
    if (!params_.title.empty()) {
        layers::TextLayerParams text;
        text.layer_id = params_.layer_id + "_legend_colormap_quantitative_layer_title_sublayer";
        text.bounds = zero_margins();
        text.data_unit_mode_x = UnitsMode::Pixels;
        text.data_unit_mode_y = UnitsMode::Pixels;
        text.text_size = kTitleSize;
        text.text_size_unit_mode = UnitsMode::Pixels;
        text.text_baseline_mode = TextBaselineMode::Top;
        text.position_x = NumericData(std::vector<float>{json::to_f32(l)});
        // Flips the top margin into upward y: with a height of 200 and a top margin of 10 the
        // title hangs from y = 190.
        text.position_y = NumericData(std::vector<float>{json::to_f32(h - t)});
        text.text_vec = layers::SharedTexts(std::vector<std::string>{params_.title});
        out.push_back(std::make_unique<layers::TextLayer>(view_, std::move(text)));
    }

    double x0 = 0, x1 = 0, y0 = 0, y1 = 0;
    MarginParams axis_margins;
    if (vertical) {
        x0 = l;
        x1 = l + kRampThickness;
        // With height 200, top 10 and bottom 20, the ramp spans y = 20 to 174, leaving the
        // 16-pixel title band above it.
        y0 = bm;
        y1 = h - t - kTitleBand;
        // The right margin puts the axis area's right edge at l + 16, which is the 14-pixel ramp
        // plus the 2-pixel gap.
        axis_margins = MarginParams{std::nullopt, json::to_f32(w - l - kTitleBand), json::to_f32(t + kTitleBand),
                                    json::to_f32(bm)};
    } else {
        x0 = l;
        x1 = w - r;
        y0 = h - t - kTitleBand - kRampThickness;
        y1 = h - t - kTitleBand;
        // The bottom margin ends the axis area 2 pixels below the ramp: for height 100 and top 10
        // the ramp's lower edge is y = 60 and the margin 58.
        axis_margins = MarginParams{json::to_f32(l), json::to_f32(r), json::to_f32(t + kTitleBand),
                                    json::to_f32(h - t - kTitleBand - kRampThickness - kAxisGap)};
    }

    out.push_back(std::make_unique<layers::BitmapLayer>(
        view_, build_gradient_bitmap_params(json::to_f32(x0), json::to_f32(x1), json::to_f32(y0), json::to_f32(y1),
                                            vertical)));

    // The axis gets a copy of the view without camera or aspect handling, so panning or zooming
    // cannot shift it away from the pixel-placed ramp.
    ViewParams axis_view = view_;
    axis_view.camera_view = std::nullopt;
    axis_view.aspect_ratio_mode = AspectRatioMode::Ignore;
    axis_view.margins = axis_margins;
    AxisLinearLayerParams axis;
    axis.layer_id = params_.layer_id + "_legend_colormap_quantitative_layer_axis_sublayer";
    axis.position = vertical ? AxisPosition::Right : AxisPosition::Bottom;
    // Ticks sit at the ramp's two ends, whatever the scale; the scale's domain supplies only the
    // label texts.
    axis.tick_values = std::vector<double>{0.0, 1.0};
    axis.tick_labels = std::move(labels);
    axis.domain = std::nullopt;
    out.push_back(std::make_unique<AxisLinearLayer>(std::move(axis_view), std::move(axis)));
    return out;
}

Task<PrepareResult> LegendColormapQuantitativeLayer::prepare(const gpu::GpuContext* gpu) {
    // Built afresh on each call, replacing earlier sublayers, so repeated preparation does not
    // pile up duplicates.
    sublayers_ = build_sublayers();
    const PrepareResult result = co_await composite_layer::base_prepare_composite_layer(sublayers_, gpu);
    co_return result;
}

Task<void> LegendColormapQuantitativeLayer::draw_svg(two::svg::SvgContext& svg) {
    co_await composite_layer::base_draw_composite_layer_svg(sublayers_, svg);
}

Task<void> LegendColormapQuantitativeLayer::draw_gpu(const gpu::GpuContext& gpu, WGPURenderPassEncoder pass) {
    co_await composite_layer::base_draw_composite_layer(sublayers_, gpu, pass);
}

LayerBox make_legend_colormap_quantitative_layer(Json params, const ViewParams& view) {
    LegendColormapQuantitativeLayerParams p = json::read<LegendColormapQuantitativeLayerParams>(params);
    return std::make_unique<LegendColormapQuantitativeLayer>(view, std::move(p));
}

namespace {
// Ties the JSON layer name to the factory during static initialization.
const RegisterLayer kLegendColormapRegistration{"LegendColormapQuantitativeLayer", &make_legend_colormap_quantitative_layer};
}  // namespace

}  // namespace zelto::composite_layers
