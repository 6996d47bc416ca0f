#include "zelto_core/curve_and_polygon_utils.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <string_view>

namespace zelto {

// ---- reading path commands -----------------------------------------------------

namespace {

constexpr std::array<std::string_view, 6> kTags = {"move_to", "line_to", "cubic_to",
                                                   "quadratic_to", "arc_to", "close"};
constexpr std::array<std::string_view, 6> kVariantNames = {"MoveTo", "LineTo", "CubicTo",
                                                           "QuadraticTo", "ArcTo", "Close"};

// The fields of a variant, in declaration order: their JSON values (object
// form: by key; array form: by position after the tag), read with the key or
// position in the path of a failure.
template <std::size_t N>
struct VariantFields {
    const Json& v;
    const std::array<std::string_view, N>& names;
    std::array<const Json*, N> at{};

    template <class T>
    T get(std::size_t i) const {
        auto read = [&] { return json::read<T>(*at[i]); };
        return v.is_object() ? json::at_step(names[i], read) : json::at_step(i + 1, read);
    }
    float f(std::size_t i) const { return get<float>(i); }
    bool b(std::size_t i) const { return get<bool>(i); }
};

template <std::size_t N>
VariantFields<N> variant_fields(const Json& v, std::size_t variant, const std::array<std::string_view, N>& names) {
    VariantFields<N> fields{v, names};
    auto& out = fields.at;
    if (v.is_object()) {
        for (const auto& [k, e] : v.get_ref<const Json::object_t&>()) {
            for (std::size_t i = 0; i < N; ++i) {
                if (names[i] != k) continue;
                if (out[i]) json::duplicate_field(names[i]);
                out[i] = &e;
            }
        }
        for (std::size_t i = 0; i < N; ++i)
            if (!out[i]) json::missing_field(names[i]);
        return fields;
    }
    // Array form: v[0] is the tag.
    const std::size_t given = v.size() - 1;
    for (std::size_t i = 0; i < N; ++i) {
        if (i >= given)
            json::invalid_length(i, "struct variant PathCommand::" + std::string(kVariantNames[variant]) + " with " +
                                        std::to_string(N) + (N == 1 ? " element" : " elements"));
        out[i] = &v[i + 1];
    }
    if (given > N) json::invalid_length(given, std::to_string(N) + " elements in sequence");
    return fields;
}

}  // namespace

PathCommand json::Reader<PathCommand>::read(const Json& given) {
    Json expanded;
    const Json& v = json::array_form(given, expanded);
    const Json* tag = nullptr;
    if (v.is_object()) {
        for (const auto& [k, e] : v.get_ref<const Json::object_t&>()) {
            if (k != "type") continue;
            if (tag) json::duplicate_field("type");
            tag = &e;
        }
        if (!tag) json::missing_field("type");
    } else if (v.is_array()) {
        if (v.empty()) json::missing_field("type");
        tag = &v[0];
    } else {
        json::invalid_type(v, "internally tagged enum PathCommand");
    }
    const std::size_t variant = json::detail::read_variant_identifier(*tag, kTags);
    switch (variant) {
        case 0: {
            static constexpr std::array<std::string_view, 2> names{"x", "y"};
            auto a = variant_fields<2>(v, variant, names);
            return {PathMoveTo{a.f(0), a.f(1)}};
        }
        case 1: {
            static constexpr std::array<std::string_view, 2> names{"x", "y"};
            auto a = variant_fields<2>(v, variant, names);
            return {PathLineTo{a.f(0), a.f(1)}};
        }
        case 2: {
            static constexpr std::array<std::string_view, 6> names{"x1", "y1", "x2", "y2", "x", "y"};
            auto a = variant_fields<6>(v, variant, names);
            return {PathCubicTo{a.f(0), a.f(1), a.f(2), a.f(3), a.f(4), a.f(5)}};
        }
        case 3: {
            static constexpr std::array<std::string_view, 4> names{"x1", "y1", "x", "y"};
            auto a = variant_fields<4>(v, variant, names);
            return {PathQuadraticTo{a.f(0), a.f(1), a.f(2), a.f(3)}};
        }
        case 4: {
            static constexpr std::array<std::string_view, 7> names{"rx",    "ry", "x_axis_rotation", "large_arc",
                                                                   "sweep", "x",  "y"};
            auto a = variant_fields<7>(v, variant, names);
            return {PathArcTo{a.f(0), a.f(1), a.f(2), a.b(3), a.b(4), a.f(5), a.f(6)}};
        }
        default:
            // "close" has no fields; whatever else the value holds is ignored.
            return {PathClose{}};
    }
}

namespace curve_and_polygon_utils {

// ---- commands to cubic pieces ----------------------------------------------------

namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kTau = 2.0 * std::numbers::pi;

Point64 widen(float x, float y) { return {static_cast<double>(x), static_cast<double>(y)}; }

// Appends a piece, keeping the whole curve within kMaxCurveSegments.
class SubpathBuilder {
public:
    void append(const CubicSegment& s) {
        if (++total_ > kMaxCurveSegments)
            throw Error("the curve has too many segments (at most " + std::to_string(kMaxCurveSegments) + ")");
        current_.push_back(s);
    }
    void reserve_more(std::uint64_t n) {
        if (total_ + n > kMaxCurveSegments)
            throw Error("the curve has too many segments (at most " + std::to_string(kMaxCurveSegments) + ")");
    }
    void end_subpath() {
        if (!current_.empty()) result_.push_back(std::move(current_));
        current_.clear();
    }
    std::vector<Subpath> finish() {
        end_subpath();
        return std::move(result_);
    }

private:
    std::uint64_t total_ = 0;
    Subpath current_;
    std::vector<Subpath> result_;
};

// ceil(v) as an unsigned 32-bit count: negative and NaN give 0, saturating.
std::uint32_t ceil_count(double v) {
    const double c = std::ceil(v);
    if (!(c > 0.0)) return 0;
    if (c >= 4294967295.0) return 4294967295u;
    return static_cast<std::uint32_t>(c);
}

// The maximum of two values that ignores a NaN operand.
double fmax_ignoring_nan(double a, double b) { return std::fmax(a, b); }

void append_arc(SubpathBuilder& out, Point64 p0, const PathArcTo& arc) {
    const Point64 p1 = widen(arc.x, arc.y);
    double rx = arc.rx;
    double ry = arc.ry;
    // An ellipse flattened onto one axis (a radius of no size against the
    // other, or both zero) is the straight line to the end.  Measured one
    // radius against the other, the rule holds at any scale of the data;
    // radii too small to reach the end are scaled up below.
    const double small = std::fmin(std::fabs(rx), std::fabs(ry)), large = std::fmax(std::fabs(rx), std::fabs(ry));
    if (small <= 1e-5 * large || p1 == p0) {
        out.append({p0, p0, p1, p1});
        return;
    }
    // Relative to the radii (which are not both zero here), so that the arc
    // takes as many pieces at any scale of the data.
    const double tol = 0.001 * std::sqrt(rx * rx + ry * ry);
    rx = std::fabs(rx);
    ry = std::fabs(ry);
    const double phi = static_cast<double>(arc.x_axis_rotation) * (kPi / 180.0);
    const double phi_r = std::fmod(phi, kTau);
    const double sin_r = std::sin(phi_r), cos_r = std::cos(phi_r);

    const Point64 h{(p0.x - p1.x) / 2.0, (p0.y - p1.y) / 2.0};
    const Point64 p{cos_r * h.x + sin_r * h.y, -sin_r * h.x + cos_r * h.y};

    const double lambda = (p.x * p.x) / (rx * rx) + (p.y * p.y) / (ry * ry);
    if (lambda > 1.0) {
        const double s = std::sqrt(lambda);
        rx *= s;
        ry *= s;
    }

    const double s = (rx * p.y) * (rx * p.y) + (ry * p.x) * (ry * p.x);
    double k = std::sqrt(std::fabs(((rx * ry) * (rx * ry) - s) / s));
    if (arc.large_arc == arc.sweep) k = -k;
    const Point64 c{k * rx * p.y / ry, -k * ry * p.x / rx};

    // The end points in the unit circle's frame, a = start and b = end.  The
    // angle between them is taken from their cross and dot products, with
    // a - b computed exactly from p: from the two angles' difference it would
    // be lost when the radii dwarf the chord (a centre some 10^20 away puts
    // both angles within rounding of each other).
    const Point64 a{(p.x - c.x) / rx, (p.y - c.y) / ry};
    const Point64 ab{2.0 * p.x / rx, 2.0 * p.y / ry};  // a - b
    const Point64 b{a.x - ab.x, a.y - ab.y};
    const double theta1 = std::atan2(a.y, a.x);
    double delta = std::atan2(-(a.x * ab.y - a.y * ab.x), a.x * b.x + a.y * b.y);
    if (arc.sweep && delta < 0.0) delta += kTau;
    if (!arc.sweep && delta > 0.0) delta -= kTau;

    const double e = fmax_ignoring_nan(std::pow(1.1163 * std::fmax(rx, ry) / tol, 1.0 / 6.0), 3.999999);
    const std::uint32_t n = ceil_count(std::fabs(delta) * e / kTau);
    out.reserve_more(n);
    const double step = delta / static_cast<double>(n);
    const double sign = std::signbit(delta) ? -1.0 : 1.0;
    const double arm = 4.0 / 3.0 * std::tan(std::fabs(step / 4.0)) * sign;

    const double sin_phi = std::sin(phi), cos_phi = std::cos(phi);
    auto rotate = [&](double u, double v) { return Point64{u * cos_phi - v * sin_phi, u * sin_phi + v * cos_phi}; };
    // The tangent at angle theta (the ellipse a quarter turn on), and the
    // chord from the start to the point `d` further on, measured from the
    // start rather than from the centre, which may lie far away.
    auto tangent = [&](double theta) { return rotate(-rx * std::sin(theta), ry * std::cos(theta)); };
    auto from_start = [&](double d) {
        const double mid = theta1 + d / 2.0, half = std::sin(d / 2.0);
        const Point64 chord = rotate(-2.0 * rx * std::sin(mid) * half, 2.0 * ry * std::cos(mid) * half);
        return Point64{p0.x + chord.x, p0.y + chord.y};
    };

    Point64 current = p0;
    for (std::uint32_t i = 0; i < n; ++i) {
        const double d0 = step * static_cast<double>(i);
        const double d1 = step * static_cast<double>(i + 1);
        const Point64 end = i + 1 == n ? p1 : from_start(d1);
        const Point64 ta = tangent(theta1 + d0);
        const Point64 tb = tangent(theta1 + d1);
        out.append({current, {current.x + arm * ta.x, current.y + arm * ta.y},
                    {end.x - arm * tb.x, end.y - arm * tb.y}, end});
        current = end;
    }
}

}  // namespace

std::vector<Subpath> commands_to_subpaths(const std::vector<PathCommand>& commands) {
    SubpathBuilder out;
    Point64 current{0.0, 0.0};
    Point64 start{0.0, 0.0};
    for (const PathCommand& command : commands) {
        std::visit(
            [&](const auto& c) {
                using C = std::decay_t<decltype(c)>;
                if constexpr (std::is_same_v<C, PathMoveTo>) {
                    out.end_subpath();
                    current = start = widen(c.x, c.y);
                } else if constexpr (std::is_same_v<C, PathLineTo>) {
                    const Point64 p = widen(c.x, c.y);
                    out.append({current, current, p, p});
                    current = p;
                } else if constexpr (std::is_same_v<C, PathCubicTo>) {
                    const Point64 p = widen(c.x, c.y);
                    out.append({current, widen(c.x1, c.y1), widen(c.x2, c.y2), p});
                    current = p;
                } else if constexpr (std::is_same_v<C, PathQuadraticTo>) {
                    const Point64 ctrl = widen(c.x1, c.y1);
                    const Point64 p = widen(c.x, c.y);
                    const Point64 c1{current.x + 2.0 / 3.0 * (ctrl.x - current.x),
                                     current.y + 2.0 / 3.0 * (ctrl.y - current.y)};
                    const Point64 c2{p.x + 2.0 / 3.0 * (ctrl.x - p.x), p.y + 2.0 / 3.0 * (ctrl.y - p.y)};
                    out.append({current, c1, c2, p});
                    current = p;
                } else if constexpr (std::is_same_v<C, PathArcTo>) {
                    append_arc(out, current, c);
                    current = widen(c.x, c.y);
                } else {
                    // A NaN coordinate compares unequal, so it adds the line.
                    if (!(current.x == start.x) || !(current.y == start.y)) out.append({current, current, start, start});
                    current = start;
                }
            },
            command.value);
    }
    return out.finish();
}

// ---- flattening ----------------------------------------------------------------------

Point64 cubic_point(const CubicSegment& s, double t) {
    const double u = 1.0 - t;
    const double a = u * u * u, b = 3.0 * u * u * t, c = 3.0 * u * t * t, d = t * t * t;
    return {a * s.p0.x + b * s.p1.x + c * s.p2.x + d * s.p3.x, a * s.p0.y + b * s.p1.y + c * s.p2.y + d * s.p3.y};
}

namespace {

float narrow(double v) { return json::to_f32(v); }

std::uint64_t flattened_size(const Subpath& subpath, std::uint32_t subdivisions) {
    if (subpath.empty()) return 0;
    return 1 + static_cast<std::uint64_t>(subpath.size()) * subdivisions;
}

void check_points(std::uint64_t n) {
    if (n > kMaxCurvePoints)
        throw Error("the flattened curve has too many points: " + std::to_string(n) + " (at most " +
                    std::to_string(kMaxCurvePoints) + "); use fewer subdivisions");
}

}  // namespace

Polyline flatten_subpath(const Subpath& subpath, std::uint32_t subdivisions, rt::StopCheck* stop) {
    Polyline out;
    if (subpath.empty()) return out;
    check_points(flattened_size(subpath, subdivisions));
    out.reserve(static_cast<std::size_t>(flattened_size(subpath, subdivisions)));
    out.push_back({narrow(subpath.front().p0.x), narrow(subpath.front().p0.y)});
    for (const CubicSegment& s : subpath) {
        for (std::uint32_t l = 1; l <= subdivisions && subdivisions > 0; ++l) {
            if (stop) stop->poll();
            const double t = static_cast<double>(l) / static_cast<double>(subdivisions);
            const Point64 b = cubic_point(s, t);
            const PointF32 p{narrow(b.x), narrow(b.y)};
            if (p == out.back()) continue;
            out.push_back(p);
        }
    }
    return out;
}

std::vector<Polyline> flatten_subpaths(const std::vector<Subpath>& subpaths, std::uint32_t subdivisions,
                                       rt::StopCheck* stop) {
    std::uint64_t total = 0;
    for (const Subpath& s : subpaths) {
        total += flattened_size(s, subdivisions);
        check_points(total);
    }
    std::vector<Polyline> out;
    out.reserve(subpaths.size());
    for (const Subpath& s : subpaths) out.push_back(flatten_subpath(s, subdivisions, stop));
    return out;
}

// ---- polygon rings ---------------------------------------------------------------------

namespace {

std::uint32_t offset_index(double v) {
    if (!(v > 0.0)) return 0;
    if (v >= 4294967295.0) return 4294967295u;
    return static_cast<std::uint32_t>(v);
}

}  // namespace

std::vector<PointRange> polygon_ranges(const NumericData& offsets, std::size_t point_count) {
    std::vector<PointRange> out;
    const std::size_t n = offsets.len();
    if (n < 2) return out;
    out.reserve(n - 1);
    const std::uint64_t limit = point_count;
    for (std::size_t k = 0; k + 1 < n; ++k) {
        const std::uint64_t start = std::min<std::uint64_t>(offset_index(offsets.get_f64(k)), limit);
        const std::uint64_t end = std::min<std::uint64_t>(offset_index(offsets.get_f64(k + 1)), limit);
        PointRange r;
        r.start = static_cast<std::uint32_t>(start);
        r.end = static_cast<std::uint32_t>(std::max(start, end));
        out.push_back(r);
    }
    return out;
}

std::vector<Polyline> polygon_rings_from_flat(const NumericData& coordinates, const NumericData& offsets) {
    const auto xy = coordinates.as_f32();
    std::vector<Polyline> rings;
    for (const PointRange& r : polygon_ranges(offsets, xy->size() / 2)) {
        Polyline ring;
        ring.reserve(r.end - r.start);
        for (std::size_t i = r.start; i < r.end; ++i) ring.push_back({(*xy)[2 * i], (*xy)[2 * i + 1]});
        rings.push_back(std::move(ring));
    }
    return rings;
}

ResolvedMargins resolve_margins(const std::optional<MarginParams>& bounds,
                                const std::optional<MarginParams>& view_margins) {
    const MarginParams m = bounds ? *bounds : view_margins.value_or(MarginParams{});
    ResolvedMargins r;
    r.left = m.margin_left.value_or(0.0f);
    r.top = m.margin_top.value_or(0.0f);
    r.right = m.margin_right.value_or(0.0f);
    r.bottom = m.margin_bottom.value_or(0.0f);
    return r;
}

// ---- triangulation ---------------------------------------------------------------------

float ring_twice_signed_area(const Polyline& ring) {
    float sum = 0.0f;
    const std::size_t n = ring.size();
    for (std::size_t i = 0; i < n; ++i) {
        const PointF32& a = ring[i];
        const PointF32& b = ring[(i + 1) % n];
        const float ab = a[0] * b[1];
        const float ba = b[0] * a[1];
        sum += ab - ba;
    }
    return sum;
}

Polyline without_repeats(const Polyline& ring) {
    Polyline out;
    out.reserve(ring.size());
    for (const PointF32& p : ring)
        if (out.empty() || !(p == out.back())) out.push_back(p);
    while (out.size() > 1 && out.back() == out.front()) out.pop_back();
    return out;
}

namespace {

// Twice the signed area of the triangle a, b, c in 64-bit floats, from the
// rounded differences of its corners.
double cross(const PointF64& a, const PointF64& b, const PointF64& c) {
    return (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]);
}

// p inside or on the triangle a, b, c of positive orientation.
bool in_triangle(const PointF64& a, const PointF64& b, const PointF64& c, const PointF64& p) {
    return cross(a, b, p) >= 0.0 && cross(b, c, p) >= 0.0 && cross(c, a, p) >= 0.0;
}

}  // namespace

namespace {
[[noreturn]] void too_large_to_clip(std::size_t n, std::size_t reflex, const char* why) {
    throw Error("a filled ring of " + std::to_string(n) + " points (" + std::to_string(reflex) +
                " of them not convex) is too " + why + " to triangulate: the ear clipper would take more than " +
                std::to_string(kMaxEarClipSteps) + " steps; simplify the ring or use fewer subdivisions");
}
}  // namespace

std::vector<std::uint32_t> triangulate_ring(const Polyline& ring, rt::StopCheck* stop) {
    std::vector<PointF64> wide;
    wide.reserve(ring.size());
    for (const PointF32& p : ring) wide.push_back({p[0], p[1]});
    return triangulate_ring(std::span<const PointF64>(wide), stop);
}

namespace {

// The corners of the ring that enclose something: a corner equal to the one
// before it, or where the ring runs on along a straight line or turns back
// along it (the tip of a spike, and the foot where it returns), is left out,
// again and again, across the ring's start too.  Such a corner's triangle has
// no area, so every point off the ring keeps its winding number: the ring
// left fills what the given one fills under either fill rule.  A spike left
// in would let the ear clipper take the spike's tip as the corner of an ear
// that reaches outside the ring.
std::vector<std::uint32_t> enclosing_corners(std::span<const PointF64> ring) {
    std::vector<std::uint32_t> keep;
    keep.reserve(ring.size());
    const auto flat = [&](std::uint32_t a, std::uint32_t b, std::uint32_t c) {
        return ring[a] == ring[b] || cross(ring[a], ring[b], ring[c]) == 0.0;
    };
    for (std::uint32_t i = 0; i < ring.size(); ++i) {
        if (!keep.empty() && ring[keep.back()] == ring[i]) continue;
        while (keep.size() >= 2 && flat(keep[keep.size() - 2], keep.back(), i)) keep.pop_back();
        keep.push_back(i);
    }
    // Across the start: the last corner, then the first, as long as either goes.
    std::size_t first = 0;
    const auto size = [&] { return keep.size() - first; };
    for (bool changed = true; changed && size() >= 3;) {
        changed = false;
        const std::uint32_t a = keep[keep.size() - 2], b = keep.back(), c = keep[first], d = keep[first + 1];
        if (ring[b] == ring[c] || flat(a, b, c)) {
            keep.pop_back();
            changed = true;
        } else if (flat(b, c, d)) {
            ++first;
            changed = true;
        }
    }
    keep.erase(keep.begin(), keep.begin() + static_cast<std::ptrdiff_t>(first));
    return keep;
}

}  // namespace

std::vector<std::uint32_t> triangulate_ring(std::span<const PointF64> given, rt::StopCheck* stop) {
    std::vector<std::uint32_t> out;
    if (given.size() < 3 || given.size() > 0xFFFFFFFFu) return out;
    for (const PointF64& p : given)
        if (!std::isfinite(p[0]) || !std::isfinite(p[1])) return out;
    // The budget and its message count the ring as given: its corners, and
    // those that are not convex (a straight or repeated one among them).
    double given_area = 0.0;
    for (std::size_t i = 0; i < given.size(); ++i) {
        const PointF64& a = given[i];
        const PointF64& b = given[(i + 1) % given.size()];
        given_area += a[0] * b[1] - b[0] * a[1];
    }
    if (given_area == 0.0 || !std::isfinite(given_area)) return out;
    std::size_t given_reflex = 0;
    for (std::size_t i = 0; i < given.size(); ++i) {
        const PointF64& a = given[(i + given.size() - 1) % given.size()];
        const PointF64& c = given[(i + 1) % given.size()];
        if (!((given_area < 0.0 ? -1.0 : 1.0) * cross(a, given[i], c) > 0.0)) ++given_reflex;
    }
    const auto refuse = [&](const char* why) { too_large_to_clip(given.size(), given_reflex, why); };
    if (static_cast<std::uint64_t>(given.size()) * given_reflex > kMaxEarClipSteps) refuse("large");
    const std::vector<std::uint32_t> corners = enclosing_corners(given);
    std::vector<PointF64> kept;
    kept.reserve(corners.size());
    for (const std::uint32_t i : corners) kept.push_back(given[i]);
    const std::span<const PointF64> ring(kept);
    const std::size_t n = ring.size();
    if (n < 3) return out;

    double area = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const PointF64& a = ring[i];
        const PointF64& b = ring[(i + 1) % n];
        area += a[0] * b[1] - b[0] * a[1];
    }
    if (area == 0.0 || !std::isfinite(area)) return out;
    // Walk the ring counter-clockwise.
    std::vector<std::uint32_t> prev(n), next(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (area > 0.0) {
            next[i] = static_cast<std::uint32_t>((i + 1) % n);
            prev[i] = static_cast<std::uint32_t>((i + n - 1) % n);
        } else {
            next[i] = static_cast<std::uint32_t>((i + n - 1) % n);
            prev[i] = static_cast<std::uint32_t>((i + 1) % n);
        }
    }
    // Only corners that are not convex can lie inside an ear; clipping ears
    // never makes a convex corner reflex, so the first list stays a superset.
    std::vector<std::uint32_t> candidates;
    for (std::uint32_t i = 0; i < n; ++i)
        if (!(cross(ring[prev[i]], ring[i], ring[next[i]]) > 0.0)) candidates.push_back(i);
    // Every ear found looks at every candidate once: refuse at once what
    // cannot finish in reasonable time.
    if (static_cast<std::uint64_t>(n) * candidates.size() > kMaxEarClipSteps) refuse("large");
    std::uint64_t steps = 0;
    std::vector<bool> alive(n, true);
    out.reserve(3 * (n - 2));
    std::size_t remaining = n;
    std::uint32_t ear = 0;
    std::size_t stalled = 0;  // vertices looked at since the last removal
    auto remove = [&](std::uint32_t v) {
        next[prev[v]] = next[v];
        prev[next[v]] = prev[v];
        alive[v] = false;
        --remaining;
        stalled = 0;
    };
    while (remaining > 2) {
        if (++steps > kMaxEarClipSteps) refuse("tangled");
        if (stop) stop->poll();
        const std::uint32_t a = prev[ear], c = next[ear];
        const double turn = cross(ring[a], ring[ear], ring[c]);
        if (turn == 0.0 || ring[a] == ring[ear] || ring[ear] == ring[c]) {
            // A repeated or collinear corner encloses nothing.
            remove(ear);
            ear = c;
            continue;
        }
        bool is_ear = turn > 0.0;
        if (is_ear) {
            std::size_t k = 0;
            for (; k < candidates.size(); ++k) {
                const std::uint32_t v = candidates[k];
                if (!alive[v] || v == a || v == ear || v == c) continue;
                if (ring[v] == ring[a] || ring[v] == ring[ear] || ring[v] == ring[c]) continue;
                if (in_triangle(ring[a], ring[ear], ring[c], ring[v])) {
                    is_ear = false;
                    break;
                }
            }
            steps += k;
            if (steps > kMaxEarClipSteps) refuse("tangled");
        }
        // After a full round without an ear (a self-intersecting ring), the
        // current convex or reflex corner is cut anyway so the walk ends.
        if (is_ear || stalled > remaining) {
            out.push_back(a);
            out.push_back(ear);
            out.push_back(c);
            remove(ear);
            ear = c;
            continue;
        }
        ++stalled;
        ear = c;
    }
    for (std::uint32_t& i : out) i = corners[i];
    return out;
}

bool all_finite(std::span<const PointF32> points) {
    for (const PointF32& p : points)
        if (!std::isfinite(p[0]) || !std::isfinite(p[1])) return false;
    return true;
}

bool all_finite(const NumericData& coordinates, std::size_t first, std::size_t last) {
    for (std::size_t i = 2 * first; i < 2 * last; ++i)
        if (!std::isfinite(coordinates.get_f32(i))) return false;
    return true;
}

}  // namespace curve_and_polygon_utils
}  // namespace zelto
