#include "zelto_core/composite_layers/precomputed_histogram_layer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "zelto_core/composite_layers/axis_linear_layer.hpp"
#include "zelto_core/d3/scale.hpp"
#include "zelto_core/json_reader.hpp"
#include "zelto_core/layers/far_geometry.hpp"
#include "zelto_core/layers/layer_common.hpp"
#include "zelto_core/layers/rect_layer.hpp"
#include "zelto_core/positioning.hpp"
#include "zelto_core/numeric_data.hpp"
#include "zelto_core/registry.hpp"
#include "zelto_core/viewport.hpp"
#include "zelto_core/text/format.hpp"

namespace zelto::composite_layers {

namespace precomputed_histogram_layer {

void check_num_bins(std::uint32_t num_bins) {
    if (num_bins > kMaxBins)
        throw Error("num_bins is " + std::to_string(num_bins) + ", but a histogram draws at most " +
                    std::to_string(kMaxBins) + " bins");
}

void check_bin_order(std::string_view lo_name, float lo, std::string_view hi_name, float hi) {
    if (!(lo > hi)) return;
    const std::string l(lo_name), h(hi_name);
    throw Error(l + " (" + text::display(lo) + ") is greater than " + h + " (" + text::display(hi) +
                "): a histogram's bins run from " + l + " up to " + h);
}

d3::ScaleLinear value_scale(const ViewParams& view, BarOrientation orientation) {
    // In f64: a view of values near the f32 limit spans more than the largest
    // f32 (a camera recipe's scale of 1 / 6e38 inverts to an infinity in f32).
    const std::array<double, 4> b = viewport::get_bounds_f64(view.geometry());
    d3::ScaleLinear scale;
    if (orientation == BarOrientation::Vertical) {
        scale.domain = {b[0], b[1]};
        scale.range = {view.margin_left(), static_cast<double>(view.width) - view.margin_right()};
    } else {
        scale.domain = {b[2], b[3]};
        scale.range = {view.margin_bottom(), static_cast<double>(view.height) - view.margin_top()};
    }
    scale.clamp = false;
    return scale;
}

LayerExtentResult histogram_extent(std::string layer_id, BarOrientation orientation, Range bins, Range quantities) {
    LayerExtentResult r;
    r.layer_id = std::move(layer_id);
    const bool vertical = orientation == BarOrientation::Vertical;
    quantities = spread_quantities(quantities);
    r.x = vertical ? bins : quantities;
    r.y = vertical ? quantities : bins;
    return r;
}

namespace {
constexpr float kLargest = std::numeric_limits<float>::max();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The distance from |v| to the next f32 above it.
double f32_step(float v) {
    v = std::fabs(v);
    if (v < std::numeric_limits<float>::min()) return std::numeric_limits<float>::denorm_min();
    return std::ldexp(1.0, std::ilogb(v) - (std::numeric_limits<float>::digits - 1));
}

// The f32 nearest to x (within the finite f32 range) on the side of x given.
float f32_at_or_below(double x) {
    const auto f = static_cast<float>(x);
    return static_cast<double>(f) > x ? std::nextafter(f, -kInf) : f;
}
float f32_at_or_above(double x) {
    const auto f = static_cast<float>(x);
    return static_cast<double>(f) < x ? std::nextafter(f, kInf) : f;
}
}  // namespace

Range spread_bins(Range bins, std::uint32_t num_bins) {
    auto [lo, hi] = bins;
    if (!(std::isfinite(lo) && std::isfinite(hi) && lo <= hi)) return bins;
    const double n = std::clamp<std::uint32_t>(num_bins, 1, kMaxBins);
    // One f32 step per bin at the range's larger magnitude.
    auto least_width = [&] { return n * f32_step(std::max(std::fabs(lo), std::fabs(hi))); };
    // One pass makes the range wide enough (the spread is at least the least
    // width, and at most 1/128 of the magnitude, which the step follows); the
    // loop also ends once both ends are the largest finite f32s.
    while (static_cast<double>(hi) - lo < least_width() && !(lo == -kLargest && hi == kLargest)) {
        const double d = std::max(0.5, least_width());
        lo = f32_at_or_below(std::max(static_cast<double>(lo) - d, -static_cast<double>(kLargest)));
        hi = f32_at_or_above(std::min(static_cast<double>(hi) + d, static_cast<double>(kLargest)));
    }
    return Range{lo, hi};
}

Range spread_quantities(Range quantities) {
    const float q = quantities.first;
    if (!(std::isfinite(q) && q == quantities.second)) return quantities;
    if (q == kLargest) return Range{std::nextafter(q, -kInf), q};
    const float up = f32_at_or_above(static_cast<double>(q) + 1.0);
    return Range{q, up > q ? up : std::nextafter(q, kInf)};
}

Range histogram_bins(float lo, float hi, std::uint32_t num_bins) {
    // Every included finite value v gives lo <= v <= hi.
    if (!(lo <= hi)) return spread_bins(Range{0.0f, 1.0f}, num_bins);
    return spread_bins(Range{lo, hi}, num_bins);
}

namespace {
// The edges of the first `count` bars of bins `width` wide from bin_min,
// each bar `half` narrower on both sides than its bin (half no more than
// half a bin), computed in T.
template <class T>
BarEdges edges_in(T bin_min, T width, float half_margin, std::size_t count) {
    T half = half_margin;
    if (T(0.5) * width < half || std::isnan(half)) half = T(0.5) * width;
    BarEdges edges;
    edges.lower.reserve(count);
    edges.upper.reserve(count);
    for (std::size_t j = 0; j < count; ++j) {
        const T start = static_cast<T>(j) * width + bin_min;
        edges.lower.push_back(json::to_f32(static_cast<double>(start + half)));
        edges.upper.push_back(json::to_f32(static_cast<double>(start + width - half)));
    }
    return edges;
}
}  // namespace

namespace {
// The length in data units of one screen pixel along the bins' axis, in the
// layer's area: the chain's column of that axis measured on the screen, so
// that a mirrored, turned or sheared camera gives its length (never a
// negative one, which would widen the bars past their bins).
double data_per_pixel(const ViewParams& view, const PrecomputedHistogramLayerParams& p) {
    const layers::far_geometry::Placement placement(view, p.bounds, UnitsMode::Data, UnitsMode::Data, std::nullopt);
    const layers::LayerRect& rect = placement.area();
    const layers::far_geometry::NdcPlacement& place = placement.ndc();
    const int k = p.orientation == BarOrientation::Vertical ? 0 : 1;
    return 1.0 / std::hypot(place.x[k] * rect.width / 2.0, place.y[k] * rect.height / 2.0);
}
}  // namespace

BarEdges bar_edges(const ViewParams& view, const PrecomputedHistogramLayerParams& p, std::size_t count) {
    const auto pixel = static_cast<float>(data_per_pixel(view, p));
    const auto [bin_min, bin_max] = spread_bins(Range{p.bin_min, p.bin_max}, p.num_bins);
    const float width = (bin_max - bin_min) / static_cast<float>(p.num_bins);
    const float half = p.bar_margin.value_or(1.0f) * pixel * 0.5f;
    count = std::min<std::size_t>(count, p.num_bins);
    // Finite ends too far apart for their difference to be an f32 (a range
    // such as [-3e38, 3e38]) get their edges in f64: every edge lies between
    // the ends, so each is an f32 again.
    if (std::isinf(width) && std::isfinite(bin_min) && std::isfinite(bin_max)) {
        const double wide = (static_cast<double>(bin_max) - bin_min) / p.num_bins;
        return edges_in<double>(bin_min, wide, half, count);
    }
    return edges_in<float>(bin_min, width, half, count);
}

}  // namespace precomputed_histogram_layer

PrecomputedHistogramLayer::PrecomputedHistogramLayer(ViewParams view, PrecomputedHistogramLayerParams params)
    : view_(std::move(view)), params_(std::move(params)) {
    precomputed_histogram_layer::check_num_bins(params_.num_bins);
    const PrecomputedHistogramLayerParams defaults;
    if (!std::isfinite(params_.bin_min)) params_.bin_min = defaults.bin_min;
    if (!std::isfinite(params_.bin_max)) params_.bin_max = defaults.bin_max;
    precomputed_histogram_layer::check_bin_order("bin_min", params_.bin_min, "bin_max", params_.bin_max);
}

LayerBox PrecomputedHistogramLayer::build_rect_layer(std::string id, const SharedF32& quantities, HistogramRgb color,
                                                     const std::vector<float>& lower,
                                                     const std::vector<float>& upper) const {
    const PrecomputedHistogramLayerParams& p = params_;
    const std::size_t n = std::min({lower.size(), upper.size(), quantities.size()});
    const bool vertical = p.orientation == BarOrientation::Vertical;
    std::vector<float> base(n, p.quantity_min);
    std::vector<float> lo(lower.begin(), lower.begin() + static_cast<std::ptrdiff_t>(n));
    std::vector<float> hi(upper.begin(), upper.begin() + static_cast<std::ptrdiff_t>(n));
    std::vector<float> q(quantities.get().begin(), quantities.get().begin() + static_cast<std::ptrdiff_t>(n));

    layers::RectLayerParams bars;
    bars.layer_id = std::move(id);
    bars.bounds = p.bounds;
    bars.data_unit_mode_x = UnitsMode::Data;
    bars.data_unit_mode_y = UnitsMode::Data;
    bars.fill_color = ColorMode{Rgb{color[0], color[1], color[2]}};
    if (vertical) {
        bars.position_x0 = NumericData(std::move(lo));
        bars.position_y0 = NumericData(std::move(base));
        bars.position_x1 = NumericData(std::move(hi));
        bars.position_y1 = NumericData(std::move(q));
    } else {
        bars.position_x0 = NumericData(std::move(base));
        bars.position_y0 = NumericData(std::move(lo));
        bars.position_x1 = NumericData(std::move(q));
        bars.position_y1 = NumericData(std::move(hi));
    }
    return std::make_unique<layers::RectLayer>(view_, std::move(bars));
}

composite_layer::Sublayers PrecomputedHistogramLayer::build_sublayers() const {
    namespace ph = precomputed_histogram_layer;
    const PrecomputedHistogramLayerParams& p = params_;
    const bool vertical = p.orientation == BarOrientation::Vertical;
    // Only bins that can get a bar need edges.
    std::size_t needed = p.quantity.size();
    if (p.background_quantity) needed = std::max(needed, p.background_quantity->size());
    const ph::BarEdges edges = ph::bar_edges(view_, p, needed);

    composite_layer::Sublayers out;
    if (p.background_quantity)
        out.push_back(build_rect_layer(p.layer_id + "_precomputed_histogram_rect_sublayer_background",
                                       *p.background_quantity,
                                       p.background_fill_color.value_or(ph::kDefaultBackgroundFill), edges.lower,
                                       edges.upper));
    out.push_back(build_rect_layer(p.layer_id + "_precomputed_histogram_rect_sublayer_foreground", p.quantity,
                                   p.fill_color.value_or(ph::kDefaultFill), edges.lower, edges.upper));

    AxisLinearLayerParams value_axis;
    value_axis.layer_id = p.layer_id + "_precomputed_histogram_value_axis_sublayer";
    value_axis.position = vertical ? AxisPosition::Bottom : AxisPosition::Left;
    out.push_back(std::make_unique<AxisLinearLayer>(view_, std::move(value_axis)));

    AxisLinearLayerParams quantity_axis;
    quantity_axis.layer_id = p.layer_id + "_precomputed_histogram_quantity_axis_sublayer";
    quantity_axis.position = vertical ? AxisPosition::Left : AxisPosition::Bottom;
    out.push_back(std::make_unique<AxisLinearLayer>(view_, std::move(quantity_axis)));
    return out;
}

Task<PrepareResult> PrecomputedHistogramLayer::prepare(const gpu::GpuContext* gpu) {
    sublayers_ = build_sublayers();
    co_return co_await composite_layer::base_prepare_composite_layer(sublayers_, gpu);
}

Task<void> PrecomputedHistogramLayer::draw_svg(two::svg::SvgContext& svg) {
    co_await composite_layer::base_draw_composite_layer_svg(sublayers_, svg);
}

Task<void> PrecomputedHistogramLayer::draw_gpu(const gpu::GpuContext& gpu, WGPURenderPassEncoder pass) {
    co_await composite_layer::base_draw_composite_layer(sublayers_, gpu, pass);
}

std::optional<LayerExtentResult> PrecomputedHistogramLayer::extent() {
    const PrecomputedHistogramLayerParams& p = params_;
    namespace ph = precomputed_histogram_layer;
    return ph::histogram_extent(p.layer_id, p.orientation, ph::spread_bins(Range{p.bin_min, p.bin_max}, p.num_bins),
                                Range{p.quantity_min, p.quantity_max});
}

LayerBox make_precomputed_histogram_layer(Json params, const ViewParams& view) {
    PrecomputedHistogramLayerParams p = json::read<PrecomputedHistogramLayerParams>(params);
    return std::make_unique<PrecomputedHistogramLayer>(view, std::move(p));
}

namespace {
const RegisterLayer kPrecomputedHistogramRegistration{"PrecomputedHistogramLayer", &make_precomputed_histogram_layer};
}  // namespace

}  // namespace zelto::composite_layers
