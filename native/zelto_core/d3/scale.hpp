// Linear and band scales: data values to positions along an axis.
#pragma once

#include <array>
#include <concepts>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "zelto_core/json_reader.hpp"

namespace zelto::d3 {

// A scale maps a domain value to a range value with `scale`.
template <class S, class Domain, class Range>
concept Scaleable = requires(const S& s, const Domain& d) {
    { s.scale(d) } -> std::convertible_to<Range>;
};

// Maps the domain [d0, d1] onto the range [r0, r1] along a straight line; d0
// may be larger than d1.  A domain (for `invert`, a range) whose ends lie
// within 1e-6 of each other maps everything to the middle of the range.
struct ScaleLinear {
    std::array<double, 2> domain{0.0, 1.0};
    std::array<double, 2> range{0.0, 1.0};
    // When set, `scale` limits its input to the domain and `invert` to the range
    // (a NaN input becomes the smaller end).
    bool clamp = false;

    double scale(double x) const;
    double invert(double y) const;

    bool operator==(const ScaleLinear&) const = default;
};

// Read from JSON with all three keys required: `domain` and `range` as two
// numbers each, `clamp` as a boolean (or the three values as an array).
constexpr auto json_record(json::tag<ScaleLinear>) {
    using T = ScaleLinear;
    return json::record<T>("ScaleLinear", json::field("domain", &T::domain), json::field("range", &T::range),
                           json::field("clamp", &T::clamp));
}

// Divides the range into equal bands, one per domain name, in domain order;
// the first name lies at the r0 end.  For an ascending range a band covers
// [p, p + bandwidth] where p = scale(name); for a descending range it covers
// [p - bandwidth, p].
struct ScaleBand {
    std::vector<std::string> domain;
    // Each name's position, as computed by the last rescale().
    std::map<std::string, double, std::less<>> index;
    std::array<double, 2> range{0.0, 1.0};
    double step = 1.0;
    double bandwidth = 1.0;
    // Fraction of a step left empty between neighbouring bands.
    double padding_inner = 0.0;
    // Empty space before the first and after the last band, in steps.
    double padding_outer = 0.0;
    // Share of the free space placed on the r0 side.
    double align = 0.5;
    // Whole-number step, start and bandwidth.
    bool round = false;

    ScaleBand() { rescale(); }

    // Replaces the domain and recomputes the bands.
    void set_domain(std::vector<std::string> names);
    // Recomputes step, bandwidth and index; call it after changing the range,
    // a padding, align or round.
    void rescale();
    // The position of the name's band; a name outside the domain throws
    // zelto::Error.
    double scale(std::string_view name) const;
};

static_assert(Scaleable<ScaleLinear, double, double>);
static_assert(Scaleable<ScaleBand, std::string, double>);

}  // namespace zelto::d3
