/*
 * Linear scales send both directions through one interpolation routine, with domain and range
 * trading places for the inverse. Band scales work in two phases: a rescale turns the range,
 * paddings and alignment into a stored position per name, and a lookup only reads that map. A
 * changed setting therefore shows in lookups only after the next rescale.
 */
#include "zelto_core/d3/scale.hpp"

#include <algorithm>
#include <cmath>

#include "zelto_core/common.hpp"

namespace zelto::d3 {
namespace {

// The shared mapping of scale and invert: from [a0, a1] onto [b0, b1].
double map_linear(double v, const std::array<double, 2>& from, const std::array<double, 2>& to,
                  bool clamp) {
    const double a0 = from[0], a1 = from[1];
    if (clamp) {
        double lo = a0, hi = a1;
        if (a0 > a1) {
            lo = a1;
            hi = a0;
        }
        // fmax/fmin return the other operand when one is NaN.
        v = std::fmin(std::fmax(v, lo), hi);
    }
    double base, span, start, delta;
    // Measuring from the smaller end keeps span positive. From [10, 0] onto [0, 100], 2.5 gives
    // base 0, span 10, start 100 and delta -100, so t = 0.25 and the result is 75.
    if (a0 > a1) {
        base = a1;
        span = a0 - a1;
        start = to[1];
        delta = to[0] - to[1];
    } else {
        base = a0;
        span = a1 - a0;
        start = to[0];
        delta = to[1] - to[0];
    }
    // A NaN span fails this comparison too and takes the midpoint.
    const double t = std::fabs(span) > 1e-6 ? (v - base) / span : 0.5;
    return start + delta * t;
}

}  // namespace

double ScaleLinear::scale(double x) const { return map_linear(x, domain, range, clamp); }

double ScaleLinear::invert(double y) const { return map_linear(y, range, domain, clamp); }

void ScaleBand::set_domain(std::vector<std::string> names) {
    domain = std::move(names);
    rescale();
}

void ScaleBand::rescale() {
    const double r0 = range[0], r1 = range[1];
    const double lo = r1 < r0 ? r1 : r0;
    const double hi = r1 < r0 ? r0 : r1;
    const double span = hi - lo;
    const double n = static_cast<double>(domain.size());

    // The floor of 1 keeps an empty domain from dividing by zero. Four names over [0, 100] with
    // inner padding 0.5 and outer 0.25 give step 100 / 4 = 25, start 6.25 at align 0.5, and
    // bandwidth 12.5.
    step = span / std::max(1.0, n - padding_inner + 2.0 * padding_outer);
    // Floored before start is computed, so the space this frees is shared out by align.
    if (round) step = std::floor(step);
    double start = lo + (span - step * (n - padding_inner)) * align;
    bandwidth = step * (1.0 - padding_inner);
    if (round) {
        start = std::round(start);
        bandwidth = std::round(bandwidth);
    }

    index.clear();
    for (std::size_t i = 0; i < domain.size(); ++i) {
        // Positions are laid out ascending, then mirrored for a descending range: over [100, 0],
        // 6.25 becomes 93.75.
        const double p = start + static_cast<double>(i) * step;
        // A repeated name keeps the position of its last occurrence.
        index.insert_or_assign(domain[i], r1 >= r0 ? p : (r0 + r1) - p);
    }
}

double ScaleBand::scale(std::string_view name) const {
    const auto it = index.find(name);
    if (it == index.end())
        throw Error("Band scale has no category \"" + std::string(name) + "\"");
    return it->second;
}

}  // namespace zelto::d3
