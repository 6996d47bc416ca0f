/*
 * Lays out a numeric axis in three steps: choose tick values, scale them to pixels, and write
 * their labels. resolve_ticks and resolve_tick_labels do the first and last, and axis_sublayers,
 * which the categorical axis also calls, turns pixel positions and texts into a line layer and a
 * text layer. prepare rebuilds these into sublayers_, which both draw methods then read, so it
 * must complete before drawing. Pixel y grows upward from the bottom edge of the view throughout.
 */
#include "zelto_core/composite_layers/axis_linear_layer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <utility>

#include "zelto_core/d3/scale.hpp"
#include "zelto_core/layers/line_layer.hpp"
#include "zelto_core/layers/text_layer.hpp"
#include "zelto_core/numeric_data.hpp"
#include "zelto_core/registry.hpp"
#include "zelto_core/text/format.hpp"

namespace zelto::composite_layers {

namespace axis_linear_layer {

namespace {

// The four shapes of a label; the exponent and the fixed forms carry decimals.
enum class TickForm { Zero, Exponent, Whole, Fixed };

// The order of the tests matters: zero is also below 0.001 and would take the exponent form if it
// were not caught first. An infinity ends up as Exponent, and a NaN fails every comparison and
// falls through to Fixed.
TickForm tick_form(double v) {
    const double a = std::fabs(v);
    if (a < 1e-10) return TickForm::Zero;
    if (a >= 1'000'000.0 || a < 0.001) return TickForm::Exponent;
    if (std::fabs(v - std::trunc(v)) < 1e-10) return TickForm::Whole;
    return TickForm::Fixed;
}

// Zero and Whole ignore `decimals`, which is why format_tick_values searches for a longer form in
// the other two alone. Zero returns a literal, so a negative zero from a reversed domain also
// reads "0".
std::string format_in(double v, TickForm form, int decimals) {
    switch (form) {
        case TickForm::Zero: return "0";
        case TickForm::Exponent: return text::lower_exp(v, decimals);
        case TickForm::Whole: return text::fixed(v, 0);
        case TickForm::Fixed: break;
    }
    return text::fixed(v, decimals);
}

constexpr int kTickDecimals = 2;
// Enough for the exponent form to tell any two f64 apart, and the fixed form
// any two that differ by more than 1e-20.
constexpr int kMostTickDecimals = 20;

}  // namespace

std::string format_tick_value(double v) { return format_in(v, tick_form(v), kTickDecimals); }

// Works in two passes: every value is first written with two decimals, then each form that has
// clashing neighbours is rewritten with more. For 0.501 and 0.502 both labels start as "0.50";
// three decimals separate them, giving "0.501" and "0.502". The returned list has one label per
// value, and an empty span gives an empty list.
std::vector<std::string> format_tick_values(std::span<const double> values) {
    std::vector<TickForm> forms;
    std::vector<std::string> labels;
    forms.reserve(values.size());
    labels.reserve(values.size());
    for (const double v : values) {
        forms.push_back(tick_form(v));
        labels.push_back(format_in(v, forms.back(), kTickDecimals));
    }
    // Labels of different forms never read the same, so each form with
    // decimals takes its own count: the fewest that leave the fewest
    // neighbouring pairs of different finite values with one text.
    for (const TickForm form : {TickForm::Exponent, TickForm::Fixed}) {
        // Equal neighbours are left out because extra decimals could not separate them. The finite
        // test is needed besides the inequality, since a NaN compares unequal even to itself.
        // Writing the bound as i + 1 < size avoids the wrap-around that size - 1 would cause on an
        // empty span.
        std::vector<std::size_t> pairs;  // i: values i and i + 1
        for (std::size_t i = 0; i + 1 < values.size(); ++i)
            if (forms[i] == form && forms[i + 1] == form && std::isfinite(values[i]) &&
                std::isfinite(values[i + 1]) && values[i] != values[i + 1])
                pairs.push_back(i);
        // Counts the pairs that still share a text at the given number of decimals; zero means
        // that this form is settled.
        auto alike = [&](int decimals) {
            std::size_t n = 0;
            for (const std::size_t i : pairs)
                if (format_in(values[i], form, decimals) == format_in(values[i + 1], form, decimals)) ++n;
            return n;
        };
        // The search stops once no pair clashes. A larger count replaces the best one solely when
        // it strictly lowers the number of clashes, so when some pair cannot be separated within
        // the limit, the labels do not grow for nothing.
        std::size_t fewest = alike(kTickDecimals);
        int best = kTickDecimals;
        for (int decimals = kTickDecimals + 1; fewest > 0 && decimals <= kMostTickDecimals; ++decimals) {
            const std::size_t n = alike(decimals);
            if (n < fewest) {
                fewest = n;
                best = decimals;
            }
        }
        // Two decimals won, and the first pass has already written those labels.
        if (best == kTickDecimals) continue;
        // Rewrites all labels of this form, including those that did not clash, so that the form
        // keeps one precision along the axis.
        for (std::size_t i = 0; i < values.size(); ++i)
            if (forms[i] == form) labels[i] = format_in(values[i], form, best);
    }
    return labels;
}

namespace {

// Used as the bounds of both sublayers, because the coordinates built below already include the
// view's margins.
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
    // The label offset exceeds the tick length, which leaves a gap between mark and text. With
    // height 400 and a top margin of 20, a Top axis lies at 380, its marks end at 386 and its
    // labels are anchored at 389; a Bottom axis with margin 40 gives 40, 34 and 31. Left aligns
    // its text by the end, since text starting at an anchor left of the line would run back across
    // it.
    switch (position) {
        case AxisPosition::Top: level = h - mt; outward = 1.0; rotation = -90.0f; break;
        case AxisPosition::Right: level = w - mr; outward = 1.0; break;
        case AxisPosition::Bottom: level = mb; outward = -1.0; rotation = 90.0f; break;
        case AxisPosition::Left: level = ml; outward = -1.0; align = TextAlignMode::End; break;
    }
    const float l = json::to_f32(level);
    const float mark_end = json::to_f32(level + outward * kTickLength);
    const float anchor = json::to_f32(level + outward * kLabelOffset);

    // Segments go from (sx, sy) to (tx, ty), and the label anchors are (px, py). The segment lists
    // reserve one extra entry for the axis line, which goes in first, so tick i is segment i + 1
    // but label i.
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
    // The axis line spans the plot area from margin to margin, whatever the ticks are.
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
    // The coordinates are final pixels, so the sublayers must not map them through the view's data
    // range a second time.
    line.data_unit_mode_x = UnitsMode::Pixels;
    line.data_unit_mode_y = UnitsMode::Pixels;
    line.stroke_width_unit_mode = UnitsMode::Pixels;
    // Selecting the alternative by index keeps the choice independent of implicit conversions from
    // float.
    line.stroke_width = SizeMode{SizeMode::Value(std::in_place_index<0>, kStrokeWidth)};
    line.stroke_color = std::nullopt;
    line.stroke_opacity = std::nullopt;
    line.model_matrix = std::nullopt;
    line.source_position_x = NumericData(std::move(sx));
    line.source_position_y = NumericData(std::move(sy));
    line.target_position_x = NumericData(std::move(tx));
    line.target_position_y = NumericData(std::move(ty));
    out.push_back(std::make_unique<layers::LineLayer>(view, std::move(line)));

    // Without ticks the result holds the line layer alone, so callers cannot count on a second
    // entry. `labels` must match `ticks` one to one, because text i is drawn at anchor i.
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

namespace {
// Eight f32 round-offs of the domain's width: the error of the view's bounds
// stays within a few of them for views near the origin.
constexpr double kTickEndSlack = 8.0 * std::numeric_limits<float>::epsilon();
}  // namespace

// Takes a tenth of the span as the raw step and rounds it to 1, 2, 5 or 10 times a power of ten.
// For [0, 7] the raw step is 0.7, base is 0.1 and e is 7, which selects 5 and a step of 0.5; the
// indices then run from 0 to 14 and give 15 ticks.
std::vector<double> AxisLinearLayer::resolve_ticks(double d0, double d1) const {
    // Explicit values are not filtered against the domain; one outside it gets a position beyond
    // the end of the axis line.
    if (params_.tick_values) return *params_.tick_values;
    const double step0 = std::fabs(d1 - d0) / 10.0;
    const double base = std::pow(10.0, std::floor(std::log10(step0)));
    const double e = step0 / base;
    // The thresholds are the square roots of 50, 10 and 2, the geometric means of neighbouring
    // step factors, so the factor nearest to e by ratio wins.
    double step = base;
    if (e >= 7.0710678118654755) step = base * 10.0;
    else if (e >= 3.1622776601683795) step = base * 5.0;
    else if (e >= 1.4142135623730951) step = base * 2.0;
    // With a negative step the quotients d0 / step and d1 / step still increase from start to
    // stop, so the code below serves reversed domains too: [7, 0] runs from index -14 to 0 and
    // yields 7 down to 0.
    if (d1 < d0) step = -step;
    // A domain taken from the view has ends computed in f32, so an end meant to
    // lie on a multiple of the step (the 0 of a view made for [0, 7]) can come
    // out a few f32 round-offs inside it and would lose its tick.  An end that
    // lies that close to a multiple, measured against the domain's width,
    // counts as the multiple; the other ends round inward as they are.
    const double slack = kTickEndSlack * std::fabs(d1 - d0) / std::fabs(step);
    const auto index_of = [slack](double q, double (*inward)(double)) {
        const double nearest = std::nearbyint(q);
        return std::fabs(q - nearest) <= slack ? nearest : inward(q);
    };
    const double start = index_of(d0 / step, [](double q) { return std::ceil(q); });
    const double stop = index_of(d1 / step, [](double q) { return std::floor(q); });
    // Both ends are included, hence the added one. Equal domain ends make the step zero and n a
    // NaN; the negated comparison below is true for NaN as well, so such a domain returns no ticks
    // instead of reaching the cast to size_t.
    const double n = std::ceil(stop - start + 1.0);
    std::vector<double> ticks;
    // A 1, 2 or 5 step over a tenth of the span gives at most about 20 ticks;
    // more means the inputs are beyond what f64 resolves, and none are drawn.
    if (!(n >= 1.0) || n > 1000.0) return ticks;
    const auto count = static_cast<std::size_t>(n);
    ticks.reserve(count);
    // Each tick is computed from its index instead of by repeated addition, so rounding errors do
    // not build up along the axis.
    for (std::size_t i = 0; i < count; ++i) ticks.push_back((start + static_cast<double>(i)) * step);
    return ticks;
}

// Given labels cover the leading ticks and surplus ones are dropped: two labels for five ticks
// leave ticks 2 to 4 to be formatted. Those are compared among themselves only, so a given label
// has no influence on their decimals.
std::vector<std::string> AxisLinearLayer::resolve_tick_labels(const std::vector<double>& ticks) const {
    const std::size_t given = params_.tick_labels ? std::min(params_.tick_labels->size(), ticks.size()) : 0;
    std::vector<std::string> labels;
    labels.reserve(ticks.size());
    // The test also protects the dereference, since `given` is zero when tick_labels is absent.
    if (given > 0) labels.assign(params_.tick_labels->begin(), params_.tick_labels->begin() + given);
    for (std::string& text : axis_linear_layer::format_tick_values(std::span<const double>(ticks).subspan(given)))
        labels.push_back(std::move(text));
    return labels;
}

composite_layer::Sublayers AxisLinearLayer::build_sublayers() const {
    const bool horizontal = params_.position == AxisPosition::Top || params_.position == AxisPosition::Bottom;
    std::array<double, 2> domain{};
    if (params_.domain) {
        domain = *params_.domain;
    } else {
        // The first two bounds are the x range and the last two the y range.
        const std::array<float, 4> b = viewport::get_bounds(view_);
        domain = horizontal ? std::array<double, 2>{b[0], b[1]} : std::array<double, 2>{b[2], b[3]};
    }
    d3::ScaleLinear scale;
    scale.domain = domain;
    // Without clamping, an explicit tick outside the domain is placed past the axis end rather
    // than piled up on it. For width 500, margins 50 and 30 and domain [0, 100], the range is [50,
    // 470] and the value 20 lands at 134.
    scale.clamp = false;
    if (horizontal)
        scale.range = {static_cast<double>(view_.margin_left()),
                       static_cast<double>(view_.width) - static_cast<double>(view_.margin_right())};
    else
        scale.range = {static_cast<double>(view_.margin_bottom()),
                       static_cast<double>(view_.height) - static_cast<double>(view_.margin_top())};

    const std::vector<double> values = resolve_ticks(domain[0], domain[1]);
    std::vector<double> positions;
    positions.reserve(values.size());
    for (const double v : values) positions.push_back(scale.scale(v));
    // Labels are made from the values and not from the pixel positions; both lists follow the same
    // order.
    return axis_linear_layer::axis_sublayers(view_, params_.layer_id, params_.position, positions,
                                             resolve_tick_labels(values),
                                             "_axis_layer_line_sublayer", "_axis_layer_text_sublayer");
}

Task<PrepareResult> AxisLinearLayer::prepare(const gpu::GpuContext* gpu) {
    // Replaces the list from any earlier prepare, so sublayers prepared before are discarded.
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
// Ties the name to the factory during static initialisation; no other code here calls the factory.
const RegisterLayer kAxisLinearRegistration{"AxisLinearLayer", &make_axis_linear_layer};
}  // namespace

}  // namespace zelto::composite_layers
