// A histogram whose bin counts are already known: equal-width bins between
// bin_min and bin_max, one bar per bin, optional background bars behind them,
// a value axis along the bins and a quantity axis along the bars.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelto_core/common.hpp"
#include "zelto_core/composite_layer.hpp"
#include "zelto_core/composite_layers/bar_plot_layer.hpp"
#include "zelto_core/d3/scale.hpp"
#include "zelto_core/json_reader.hpp"
#include "zelto_core/param_types.hpp"
#include "zelto_core/render_traits.hpp"
#include "zelto_core/view_params.hpp"

namespace zelto::composite_layers {

using HistogramRgb = std::array<std::uint8_t, 3>;

struct PrecomputedHistogramLayerParams {
    std::string layer_id;
    // Margins of both bar layers.
    std::optional<MarginParams> bounds;
    BarOrientation orientation = BarOrientation::Vertical;
    float bin_min = 0.0f;
    float bin_max = 1.0f;
    std::uint32_t num_bins = 50;
    // Base of every bar; with quantity_max the reported quantity extent.
    float quantity_min = 0.0f;
    float quantity_max = 1.0f;
    SharedF32 quantity;
    std::optional<SharedF32> background_quantity;
    // Gap between neighbouring bars in pixels; absent means 1.
    std::optional<float> bar_margin;
    // Absent: (76, 120, 168) and (200, 200, 200).
    std::optional<HistogramRgb> fill_color;
    std::optional<HistogramRgb> background_fill_color;
};

constexpr auto json_record(json::tag<PrecomputedHistogramLayerParams>) {
    using T = PrecomputedHistogramLayerParams;
    using json::field_or_default;
    using json::field_or_default_when_null;
    return json::record<T>(
        "PrecomputedHistogramLayerParams", field_or_default("layer_id", &T::layer_id),
        field_or_default("bounds", &T::bounds), field_or_default("orientation", &T::orientation),
        field_or_default_when_null("bin_min", &T::bin_min),
        field_or_default_when_null("bin_max", &T::bin_max),
        field_or_default("num_bins", &T::num_bins), field_or_default("quantity_min", &T::quantity_min),
        field_or_default("quantity_max", &T::quantity_max), field_or_default("quantity", &T::quantity),
        field_or_default("background_quantity", &T::background_quantity),
        field_or_default("bar_margin", &T::bar_margin), field_or_default("fill_color", &T::fill_color),
        field_or_default("background_fill_color", &T::background_fill_color));
}

namespace precomputed_histogram_layer {
inline constexpr HistogramRgb kDefaultFill = {76, 120, 168};
inline constexpr HistogramRgb kDefaultBackgroundFill = {200, 200, 200};

// The most bins a histogram draws.  Every bin is a bar of its own (about a
// kilobyte of SVG each), and 65536 bars are already a quarter pixel wide on
// the widest output a device renders (16384 pixels).
inline constexpr std::uint32_t kMaxBins = 65536;

// Fails the call when num_bins is beyond kMaxBins; the message names the
// parameter.
void check_num_bins(std::uint32_t num_bins);

// Fails the call when a histogram's lower bound `lo` (the parameter
// `lo_name`) is greater than its upper bound `hi` (`hi_name`): its bins run
// from the one up to the other.
void check_bin_order(std::string_view lo_name, float lo, std::string_view hi_name, float hi);

// The map from the value axis (data units of the visible range) to pixels of
// the plot area along it: x for Vertical, y (from the bottom) for Horizontal.
d3::ScaleLinear value_scale(const ViewParams& view, BarOrientation orientation);

// The extent of a histogram: `bins` along the value axis, `quantities` along
// the bars.  Neither comes back empty: equal finite quantity ends (every count
// 0, say) give the range from that quantity one unit up (spread_quantities),
// so that a view fitted to the extent never divides by a width of zero.  The
// bins are as given: the layers hand over spread ones (spread_bins).
LayerExtentResult histogram_extent(std::string layer_id, BarOrientation orientation, Range bins, Range quantities);

// The range of `num_bins` equal bins from lo to hi, made wide enough to
// draw: a finite range [lo, hi] narrower than one step between neighbouring
// f32 numbers (at the larger magnitude of its ends) per bin (counting at
// least 1 and at most kMaxBins bins), as equal ends are, is spread on both sides by 0.5 (numpy's histogram
// spreads equal ends so), or by one such step per bin where that is wider (at
// 2^22 and beyond), until it is no longer too narrow; the ends stay within
// the finite f32 numbers.  Such bins would otherwise share their f32 edges
// and be drawn as bars 0 wide.  Any other range (reversed, NaN or infinite
// ends) comes back as it is; a spread range comes back unchanged.
Range spread_bins(Range bins, std::uint32_t num_bins);

// A quantity range with equal finite ends q: q to q + 1 (to the next f32
// above q where q + 1 rounds to q; for the largest finite f32, from the f32
// below it).  Any other range comes back as it is.
Range spread_quantities(Range quantities);

// The bins of a histogram of `num_bins` bins whose values have the finite
// extent [lo, hi] (compute::ExtentOf::Finite): that extent, or the bins of a
// histogram given none, [0, 1], when the values hold no finite value (none at
// all, only NaN, only infinities), spread by spread_bins.  Every reduction
// road answers such an extent with lo above hi ([+inf, -inf] on the CPU, the
// kernel's identities on the device), so that all roads draw the same bins,
// and the infinities count in their end bins as they do beside finite values.
Range histogram_bins(float lo, float hi, std::uint32_t num_bins);

// Lower and upper edges along the value axis of the first `count` bins.
struct BarEdges {
    std::vector<float> lower;
    std::vector<float> upper;
};
BarEdges bar_edges(const ViewParams& view, const PrecomputedHistogramLayerParams& params, std::size_t count);
}  // namespace precomputed_histogram_layer

class PrecomputedHistogramLayer final : public PreparedAndDraw {
public:
    // Throws zelto::Error when num_bins is beyond kMaxBins or bin_min is
    // greater than bin_max.  A bin bound that is not a finite f32 (one beyond
    // the f32 range reads as an infinity) counts as absent: its default.
    PrecomputedHistogramLayer(ViewParams view, PrecomputedHistogramLayerParams params);

    // Rebuilds [background bars?, bars, value axis, quantity axis] and
    // prepares them one after another.
    Task<PrepareResult> prepare(const gpu::GpuContext* gpu) override;
    Task<void> draw_svg(two::svg::SvgContext& svg) override;
    Task<void> draw_gpu(const gpu::GpuContext& gpu, WGPURenderPassEncoder pass) override;

    // The bin range along the value axis and the quantity range along the
    // other; read from the parameters only.
    std::optional<LayerExtentResult> extent() override;

    composite_layer::Sublayers build_sublayers() const;
    // A rectangle layer of one bar per bin that has both edges and a quantity.
    LayerBox build_rect_layer(std::string id, const SharedF32& quantities, HistogramRgb color,
                              const std::vector<float>& lower, const std::vector<float>& upper) const;

    const PrecomputedHistogramLayerParams& params() const { return params_; }
    const composite_layer::Sublayers& sublayers() const { return sublayers_; }

private:
    ViewParams view_;
    PrecomputedHistogramLayerParams params_;
    composite_layer::Sublayers sublayers_;
};

LayerBox make_precomputed_histogram_layer(Json params, const ViewParams& view);

}  // namespace zelto::composite_layers
