#include "zelto_core/layers/far_geometry.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <cstdint>
#include <tuple>

#include "zelto_core/mat4.hpp"
#include "zelto_core/png.hpp"
#include "zelto_core/text/base64.hpp"
#include "zelto_core/positioning.hpp"

namespace zelto::layers::far_geometry {

namespace {

// The data chain of a layer: its model matrix under the view's camera and
// aspect-ratio fit to its rectangle.
positioning::DataChain layer_chain(const ViewParams& view, const LayerRect& rect,
                                   const std::optional<Mat4f>& model_matrix) {
    return positioning::DataChain(view.camera_view, model_matrix, view.aspect_ratio_mode, rect.width / rect.height,
                                  view.aspect_ratio_alignment_mode);
}

}  // namespace

NdcPlacement::NdcPlacement(const ViewParams& view, const LayerRect& rect, UnitsMode units_x, UnitsMode units_y,
                           const std::optional<Mat4f>& model_matrix, const positioning::DataChain& chain) {
    const float wf = rect.width;
    const float hf = rect.height;
    width = wf;
    height = hf;
    const mat4::Mat4d model = mat4::widen(model_matrix.value_or(kIdentityMatrix));
    const mat4::Mat4d camera = mat4::widen(view.camera_view.value_or(kIdentityMatrix));
    const mat4::Mat4d fit = mat4::widen(
        positioning::get_aspect_ratio_mat(view.aspect_ratio_mode, wf / hf, view.aspect_ratio_alignment_mode));
    const mat4::Mat4d t =
        mat4::multiply(mat4::multiply(mat4::widen(positioning::ndc_to_norm_mat()), mat4::multiply(fit, camera)),
                       mat4::widen(positioning::norm_to_ndc_mat()));
    const mat4::Mat4d g = mat4::multiply(t, model);
    model_unit = {model[0] + model[4], model[1] + model[5]};
    data_x = {g[0], g[1]};
    data_y = {g[4], g[5]};
    // Row r of a column-major matrix as the coefficients of x, y and 1
    // (z = 0, w = 1), mapped from [0, 1] to [-1, 1].
    const auto row = [](const mat4::Mat4d& m, int r, double unit) {
        return std::array<double, 3>{2.0 * m[r] / unit, 2.0 * m[4 + r] / unit, 2.0 * m[12 + r] / unit - 1.0};
    };
    const auto axis = [&](UnitsMode mode, int r, double size) {
        if (mode == UnitsMode::Data) return row(g, r, 1.0);
        return row(model, r, mode == UnitsMode::Normalized ? 1.0 : size);
    };
    x = axis(units_x, 0, wf);
    y = axis(units_y, 1, hf);
    if (units_x == UnitsMode::Data && units_y == UnitsMode::Data) {
        x = {chain.a[0], chain.a[1], chain.offset[0]};
        y = {chain.a[2], chain.a[3], chain.offset[1]};
        origin = chain.origin;
    }
}

GpuPlacement::GpuPlacement(const ViewParams& view, UnitsMode units_x, UnitsMode units_y,
                           const std::optional<Mat4f>& model_matrix, const positioning::DataChain& chain)
    : camera(view.camera_view.value_or(kIdentityMatrix)), model(model_matrix.value_or(kIdentityMatrix)) {
    // A camera holding NaN or an infinity anywhere draws no data, as the
    // SVG and picks (whose f64 chain takes every value in) do: where the
    // shaders' products would pass such a value over (a z row meets z = 0,
    // and a device may drop what it multiplies by 0), the map itself is made
    // NaN.
    for (float v : camera)
        if (!std::isfinite(v)) {
            camera[0] = camera[5] = std::numeric_limits<float>::quiet_NaN();
            break;
        }
    if (units_x != UnitsMode::Data || units_y != UnitsMode::Data) return;
    if (const auto& r = chain.relative()) {
        camera = r->camera;
        model = r->model;
        origin = r->origin;
    }
}

namespace {

// The values of `given` as the vertex stage reads them (a column the cut
// made, its values in f64, whole) less the origin's coordinate of the axis
// `axis_of(i)`, in f64, then rounded to f32.
template <class AxisOf>
NumericData relative_values(const NumericData& given, const Point2& origin, bool cut, AxisOf axis_of) {
    const TexelReader read{given};
    const auto exact = given.values_if<double>();
    std::vector<float> values(given.len());
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = json::to_f32((cut && exact ? (*exact)[i] : read(i)) - origin[axis_of(i)]);
    return NumericData(std::move(values));
}

}  // namespace

const NumericData& GpuPlacement::column(const NumericData& given, int k, std::optional<NumericData>& storage,
                                        bool cut) const {
    if (!origin) return given;
    storage = relative_values(given, *origin, cut, [k](std::size_t) { return k; });
    return *storage;
}

const NumericData& GpuPlacement::interleaved(const NumericData& given, std::optional<NumericData>& storage,
                                             bool cut) const {
    if (!origin) return given;
    storage = relative_values(given, *origin, cut, [](std::size_t i) { return i % 2; });
    return *storage;
}

std::vector<Point2> less_origin(const Polyline& points, const Point2& origin) {
    std::vector<Point2> out;
    out.reserve(points.size());
    for (const PointF32& q : points) out.push_back({q[0] - origin[0], q[1] - origin[1]});
    return out;
}

std::vector<float> rounded_f32(const std::vector<double>& values) {
    std::vector<float> out(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) out[i] = json::to_f32(values[i]);
    return out;
}

Placement::Placement(const ViewParams& view, const std::optional<MarginParams>& bounds, UnitsMode units_x,
                     UnitsMode units_y, const std::optional<Mat4f>& model_matrix)
    : Placement(view, layer_rect(view, bounds), bounds, units_x, units_y, model_matrix) {}

Placement::Placement(const ViewParams& view, const LayerRect& area, const std::optional<MarginParams>& bounds,
                     UnitsMode units_x, UnitsMode units_y, const std::optional<Mat4f>& model_matrix)
    : Placement(view, area, bounds, units_x, units_y, model_matrix, layer_chain(view, area, model_matrix)) {}

Placement::Placement(const ViewParams& view, const LayerRect& area, const std::optional<MarginParams>& bounds,
                     UnitsMode units_x, UnitsMode units_y, const std::optional<Mat4f>& model_matrix,
                     const positioning::DataChain& chain)
    : pick_geometry_(view.geometry()),
      own_area_(bounds.has_value()),
      model_matrix_(model_matrix),
      ndc_(view, area, units_x, units_y, model_matrix, chain),
      staged_(ndc_),
      gpu_(view, units_x, units_y, model_matrix, chain),
      pixels_(view, area, units_x, units_y, model_matrix, chain),
      staged_pixels_(pixels_) {
    if (bounds) pick_geometry_.margins = *bounds;
    if (relative()) {
        staged_ = ndc_.relative();
        // The SVG of positions less the origin: the chain measures them from
        // its own origin less that one.
        const Point2 o = origin();
        staged_pixels_.chain->origin = {chain.origin[0] - o[0], chain.origin[1] - o[1]};
    }
}

std::optional<Point2> Placement::pick(float screen_x, float screen_y, const std::optional<DataCoord>& data_coord,
                                      std::array<double, 2>* slack, viewport::DataOffset* split) const {
    return picked_data_point(pick_geometry_, own_area_, screen_x, screen_y, data_coord, model_matrix_, slack, split);
}

std::optional<Point2> NdcPlacement::inverse(const Point2& ndc) const {
    const double det = x[0] * y[1] - x[1] * y[0];
    if (!(det != 0.0) || !std::isfinite(det)) return std::nullopt;
    const double u = ndc[0] - x[2];
    const double v = ndc[1] - y[2];
    return Point2{origin[0] + (y[1] * u - x[1] * v) / det, origin[1] + (x[0] * v - y[0] * u) / det};
}

Point2 NdcPlacement::stroke_reach(double w, UnitsMode unit) const {
    double ndc = w / height * 2.0;
    // (In the y axis's NDC, where the length is |data_y[1] w| to the bit
    // when the map does not turn.)
    if (unit == UnitsMode::Data) ndc = std::hypot(data_y[0] * w * (width / height), data_y[1] * w) * 2.0;
    else if (unit == UnitsMode::Normalized) ndc = w * 2.0;
    const double ry = std::fabs(ndc) * 0.5;
    return {ry * height / width, ry};
}

namespace {

// The part [s0, s1] of [lo, hi] whose points a + s d lie in the square
// |x|, |y| <= side, or none when the line misses it there or only touches it.
std::optional<std::pair<double, double>> clip_to_square(const Point2& a, const Point2& d, double lo, double hi,
                                                        double side) {
    double s0 = lo;
    double s1 = hi;
    for (int k = 0; k < 2; ++k) {
        // -side <= a + s d <= side, one bound after the other.
        for (const double sign : {1.0, -1.0}) {
            const double room = side - sign * a[k];
            const double step = sign * d[k];
            if (step == 0.0) {
                if (room < 0.0) return std::nullopt;
                continue;
            }
            const double s = room / step;
            if (step < 0.0) s0 = std::fmax(s0, s);
            else s1 = std::fmin(s1, s);
        }
    }
    if (!(s0 < s1)) return std::nullopt;
    return std::pair{s0, s1};
}

}  // namespace

SegmentCut cut_segment(const NdcPlacement& place, double x0, double y0, double x1, double y1, double side) {
    SegmentCut out;
    const Point2 a = place(x0, y0);
    const Point2 b = place(x1, y1);
    if (!beyond(a, side) && !beyond(b, side)) return out;
    // Infinite or undefined ends stay as they are.
    if (!std::isfinite(a[0] + a[1] + b[0] + b[1])) return out;
    // The cut is measured from a base point near the view: an end inside the
    // square, else the point of the segment nearest to the view's centre.
    // The maps are affine, so a part of the segment in the view's
    // coordinates is the same part in the layer's own; measured from far
    // ends, the parts of long segments would be lost to rounding.
    const Point2 d{b[0] - a[0], b[1] - a[1]};
    double base = 0.0;
    if (beyond(a, side)) {
        const double dd = d[0] * d[0] + d[1] * d[1];
        if (dd == 0.0) {  // a point beyond the square
            out.kind = SegmentCut::Kind::Drop;
            return out;
        }
        base = !beyond(b, side) ? 1.0 : std::clamp(-(a[0] * d[0] + a[1] * d[1]) / dd, 0.0, 1.0);
    }
    const double bx = base == 0.0 ? x0 : base == 1.0 ? x1 : x0 + base * (x1 - x0);
    const double by = base == 0.0 ? y0 : base == 1.0 ? y1 : y0 + base * (y1 - y0);
    const auto part = clip_to_square(place(bx, by), d, -base, 1.0 - base, side);
    if (!part) {
        out.kind = SegmentCut::Kind::Drop;
        return out;
    }
    const auto [s0, s1] = *part;
    out.kind = SegmentCut::Kind::Cut;
    out.cut_source = s0 > -base;
    out.cut_target = s1 < 1.0 - base;
    out.x0 = out.cut_source ? bx + s0 * (x1 - x0) : x0;
    out.y0 = out.cut_source ? by + s0 * (y1 - y0) : y0;
    out.x1 = out.cut_target ? bx + s1 * (x1 - x0) : x1;
    out.y1 = out.cut_target ? by + s1 * (y1 - y0) : y1;
    return out;
}

std::vector<ClippedPoint> clip_polygon_points(const NdcPlacement& place, const std::vector<Point2>& points,
                                              double side) {
    // Each vertex in layer coordinates and in NDC, interpolated together.
    using Vertex = ClippedPoint;
    std::vector<Vertex> poly;
    poly.reserve(points.size());
    for (const Point2& p : points) poly.push_back({p, place(p[0], p[1])});
    std::vector<Vertex> next;
    // One half plane sign * ndc[k] <= side after the other.  A crossing is
    // measured from the end of its edge nearer the view: measured from a far
    // one, it would be lost to rounding.
    const auto reach = [](const Vertex& v) { return std::fmax(std::fabs(v.ndc[0]), std::fabs(v.ndc[1])); };
    for (int k = 0; k < 2; ++k) {
        for (const double sign : {1.0, -1.0}) {
            next.clear();
            const auto inside = [&](const Vertex& v) { return sign * v.ndc[k] <= side; };
            const auto crossing = [&](const Vertex& in, const Vertex& out) {
                const Vertex& from = reach(in) <= reach(out) ? in : out;
                const Vertex& to = &from == &in ? out : in;
                const double s = (side - sign * from.ndc[k]) / (sign * (to.ndc[k] - from.ndc[k]));
                Vertex v;
                for (int j = 0; j < 2; ++j) {
                    v.at[j] = from.at[j] + s * (to.at[j] - from.at[j]);
                    v.ndc[j] = from.ndc[j] + s * (to.ndc[j] - from.ndc[j]);
                }
                v.ndc[k] = sign * side;
                return v;
            };
            for (std::size_t i = 0; i < poly.size(); ++i) {
                const Vertex& cur = poly[i];
                const Vertex& nxt = poly[(i + 1) % poly.size()];
                const bool cin = inside(cur);
                const bool nin = inside(nxt);
                if (cin) next.push_back(cur);
                if (cin && !nin) next.push_back(crossing(cur, nxt));
                else if (!cin && nin) next.push_back(crossing(nxt, cur));
            }
            std::swap(poly, next);
            if (poly.empty()) return {};
        }
    }
    return poly;
}

std::vector<Point2> clip_polygon(const NdcPlacement& place, const std::vector<Point2>& points, double side) {
    std::vector<Point2> out;
    for (const ClippedPoint& v : clip_polygon_points(place, points, side)) out.push_back(v.at);
    return out;
}

std::size_t fill_ring(const NdcPlacement& given_place, const Polyline& ring, std::vector<double>& xy, bool relative,
                      rt::StopCheck* stop) {
    namespace cpu = curve_and_polygon_utils;
    const Point2 o = relative ? given_place.origin : Point2{0.0, 0.0};
    const NdcPlacement place = relative ? given_place.relative() : given_place;
    bool far = false;
    std::vector<Point2> given;
    given.reserve(ring.size());
    for (const PointF32& q : ring) {
        given.push_back({q[0] - o[0], q[1] - o[1]});
        const Point2 n = place(given.back()[0], given.back()[1]);
        if (!std::isfinite(n[0] + n[1])) {
            far = false;
            break;
        }
        far = far || beyond(n, kDrawReach);
    }
    if (!far) {
        // The triangles of the ring's own (f32) points, placed as given.
        const auto corners = cpu::triangulate_ring(ring, stop);
        for (std::uint32_t i : corners) {
            xy.push_back(ring[i][0] - o[0]);
            xy.push_back(ring[i][1] - o[1]);
        }
        return corners.size();
    }
    // The part within the square, cut into triangles where its corners are
    // measured: in NDC, where the edges the clip adds lie exactly on the
    // square's sides, so that the slivers it leaves there are collinear and
    // drop out.  The map is affine: triangles in NDC are triangles in layer
    // coordinates.
    const std::vector<ClippedPoint> part = clip_polygon_points(place, given, kDrawReach);
    std::vector<Point2> ndc;
    ndc.reserve(part.size());
    for (const ClippedPoint& v : part) ndc.push_back(v.ndc);
    const auto corners = cpu::triangulate_ring(std::span<const Point2>(ndc), stop);
    for (std::uint32_t i : corners) {
        for (const double v : part[i].at) xy.push_back(relative ? v : json::to_f32(v));
    }
    return corners.size();
}

std::optional<ShownPart> shown_part(const LayerRect& area, std::uint32_t width, std::uint32_t height) {
    // In f64, in output pixels: the area's far edges from its margins (its
    // f32 width may have rounded the output away beside a margin of 2^32),
    // then the part measured from the area's corner.
    const double left = area.left, top = area.top;
    const double right = double(width) - double(area.right), bottom = double(height) - double(area.bottom);
    if (!std::isfinite(left + top + right + bottom)) return std::nullopt;
    const double x0 = std::fmax(0.0, left), y0 = std::fmax(0.0, top);
    const double x1 = std::fmin(right, double(width)), y1 = std::fmin(bottom, double(height));
    if (!(x1 > x0) || !(y1 > y0)) return std::nullopt;
    const double reach = std::fmax(std::fmax(std::fabs(left), std::fabs(top)), std::fmax(std::fabs(right), std::fabs(bottom)));
    return ShownPart{x0 - left, y0 - top, x1 - left, y1 - top, reach > kViewerReach};
}

namespace {

// How many SVG pixels around the shown part an image's cells cover.
constexpr double kAround = 2.0;

// The most cells an image's part is written in: a few for each SVG pixel
// around the shown part, so that what a layer writes is bounded by the
// output, not by its area.
double most_cells(const ShownPart& shown) {
    return 4.0 * (shown.x1 - shown.x0 + 2.0 * kAround + 2.0) * (shown.y1 - shown.y0 + 2.0 * kAround + 2.0);
}

// One axis of an image's pixel grid in SVG pixels: pixel k spans
// [start + k step, start + (k + 1) step].
struct GridAxis {
    double start, step;
    std::uint32_t count;
};

// The cells of one axis of an image's pixel grid (pixel k spans the grid
// coordinates [k, k + 1]) that cover the grid coordinates [lo, hi]: each of
// the `pixels` pixels split into `split` equal cells of at most one SVG
// pixel (a pixel `size` SVG pixels long), `count` cells written from cell
// `sub` of pixel `pixel` on.  Counted from the first pixel written, so that
// every index stays exact for a pixel spread over up to 2^52 SVG pixels (a
// view of some 1e-14 of a pixel, where f64 still tells its edges apart).
struct CellSpan {
    std::int64_t split = 1, pixel = 0, sub = 0, count = 0;
    // The image pixel of written cell i.
    std::int64_t pixel_of(std::int64_t i) const { return pixel + (sub + i) / split; }
};

CellSpan cell_span(double lo, double hi, std::uint32_t pixels, double size) {
    // Cells of at most a pixel: a viewer that smooths a magnified image
    // (librsvg does, whatever its image-rendering) then blurs the image's
    // pixel edges over one pixel at most, as the raster draws them.
    constexpr double kMostSplit = 4503599627370496.0;  // 2^52
    CellSpan out;
    const double split = std::clamp(std::ceil(std::fabs(size)), 1.0, kMostSplit);
    out.split = static_cast<std::int64_t>(split);
    const double first = std::clamp(std::floor(lo), 0.0, double(pixels));
    const double end = std::clamp(std::ceil(hi), 0.0, double(pixels));
    if (!(end > first)) return out;
    const double sub = std::clamp(std::floor((lo - first) * split), 0.0, split - 1.0);
    // (At most 2^40 cells: the caller writes far fewer.)
    const double last =
        std::clamp(std::ceil((hi - first) * split), sub, std::fmin((end - first) * split, sub + 1099511627776.0));
    out.pixel = static_cast<std::int64_t>(first);
    out.sub = static_cast<std::int64_t>(sub);
    out.count = static_cast<std::int64_t>(last - sub);
    return out;
}

// The cells [u.sub, u.sub + u.count) x [v.sub, v.sub + v.count) of the
// image's pixels (top row first), as RGBA8.
std::vector<std::uint8_t> image_cells(std::span<const std::uint8_t> rgba, std::uint32_t cols, const CellSpan& u,
                                      const CellSpan& v) {
    const auto w = static_cast<std::size_t>(u.count), h = static_cast<std::size_t>(v.count);
    std::vector<std::uint8_t> part(w * h * 4u);
    for (std::size_t j = 0; j < h; ++j) {
        const auto row = static_cast<std::size_t>(v.pixel_of(static_cast<std::int64_t>(j)));
        for (std::size_t i = 0; i < w; ++i) {
            const auto col = static_cast<std::size_t>(u.pixel_of(static_cast<std::int64_t>(i)));
            const std::uint8_t* from = rgba.data() + (row * cols + col) * 4u;
            std::copy(from, from + 4, part.data() + (j * w + i) * 4u);
        }
    }
    return part;
}

// `image` showing `rgba` (cols x rows) at the origin at its own size, in
// `group` (which places it by its transform).
two::TwoElement image_in(two::TwoGroup group, const two::TwoImage& image, std::span<const std::uint8_t> rgba,
                         std::uint32_t cols, std::uint32_t rows) {
    two::TwoImage placed = image;
    placed.href = "data:image/png;base64," + text::base64_encode(png::encode_rgba8(rgba, cols, rows));
    placed.x = 0.0;
    placed.y = 0.0;
    placed.width = cols;
    placed.height = rows;
    group.children.emplace_back(std::move(placed));
    return two::TwoElement(std::move(group));
}

// The same in a group placed by the affine map `m` (SVG's matrix(a, b, c,
// d, e, f)).
two::TwoElement mapped_image(const two::TwoImage& image, std::span<const std::uint8_t> rgba, std::uint32_t cols,
                             std::uint32_t rows, const std::array<double, 6>& m) {
    two::TwoGroup group;
    group.matrix = m;
    return image_in(std::move(group), image, rgba, cols, rows);
}

// svg_far_image for a map that turns or shears the image: placed by the
// whole affine map, written whole when it lies within the margin, else as
// the cells (of at most about an SVG pixel along each side) of the pixels
// over the view.
std::vector<two::TwoElement> svg_turned_image(const NdcPlacement& place, const ShownPart& shown, double x, double y,
                                              double width, double height, std::span<const std::uint8_t> rgba,
                                              std::uint32_t cols, std::uint32_t rows, const two::TwoImage& image) {
    const double lw = place.width, lh = place.height;
    const double du = width / cols, dv = height / rows;
    // SVG pixels of the point of the image's pixel grid (u columns from its
    // left edge, v rows from its top edge): (a u + c v + e, b u + d v + f),
    // the corner (pu, pv) placed in f64 through the view's chain.
    const auto corner = [&](double pu, double pv) {
        const Point2 n = place(x + pu * du, y + height - pv * dv);
        return Point2{(n[0] + 1.0) * 0.5 * lw, (1.0 - n[1]) * 0.5 * lh};
    };
    const double a = place.x[0] * du * 0.5 * lw, b = -place.y[0] * du * 0.5 * lh;
    const double c = -place.x[1] * dv * 0.5 * lw, d = place.y[1] * dv * 0.5 * lh;
    const Point2 origin = corner(0.0, 0.0);
    const double det = a * d - b * c;
    std::vector<two::TwoElement> out;
    if (!std::isfinite(a + b + c + d + origin[0] + origin[1]) || !(det != 0.0) || !std::isfinite(det)) return out;

    // Written whole when every corner lies within the margin.
    bool within = true;
    for (const auto& [pu, pv] : {std::pair{0.0, 0.0}, std::pair{double(cols), 0.0}, std::pair{0.0, double(rows)},
                                  std::pair{double(cols), double(rows)}}) {
        const Point2 q = corner(pu, pv);
        within = within && !beyond({q[0] / lw * 2.0 - 1.0, 1.0 - q[1] / lh * 2.0}, kDrawReach);
    }
    if (within && !shown.near_only) {
        out.push_back(mapped_image(image, rgba, cols, rows, {a, b, c, d, origin[0], origin[1]}));
        return out;
    }

    // The grid's span under the shown part and a few pixels around it (the
    // layer's clip and the output's edges hide the rest).
    double u0 = INFINITY, u1 = -INFINITY, v0 = INFINITY, v1 = -INFINITY;
    for (const double sx : {shown.x0 - kAround, shown.x1 + kAround}) {
        for (const double sy : {shown.y0 - kAround, shown.y1 + kAround}) {
            const double rx = sx - origin[0], ry = sy - origin[1];
            const double u = (d * rx - c * ry) / det, v = (a * ry - b * rx) / det;
            u0 = std::fmin(u0, u), u1 = std::fmax(u1, u), v0 = std::fmin(v0, v), v1 = std::fmax(v1, v);
        }
    }
    // Cells of at most an SVG pixel along each side; larger where the part
    // would hold more than a few per pixel shown (a view whose preimage is a
    // long sliver of the image under a strong shear).
    const double kMostCells = most_cells(shown);
    double su = std::hypot(a, b), sv = std::hypot(c, d);
    CellSpan cu = cell_span(u0, u1, cols, su), cv = cell_span(v0, v1, rows, sv);
    const double cells = double(cu.count) * double(cv.count);
    if (cells > kMostCells) {
        const double shrink = std::sqrt(cells / kMostCells);
        cu = cell_span(u0, u1, cols, su / shrink);
        cv = cell_span(v0, v1, rows, sv / shrink);
    }
    if (cu.count <= 0 || cv.count <= 0 || double(cu.count) * double(cv.count) > 4.0 * kMostCells) return out;
    // Placed from the corner of the first cell's own image pixel, so that
    // the pixels' edges land where the raster has them.
    su = double(cu.split), sv = double(cv.split);
    const Point2 at = corner(double(cu.pixel), double(cv.pixel));
    const double ru = double(cu.sub) / su, rv = double(cv.sub) / sv;
    const std::array<double, 6> m{a / su, b / su, c / sv, d / sv, at[0] + a * ru + c * rv, at[1] + b * ru + d * rv};
    const auto w = static_cast<std::uint32_t>(cu.count), h = static_cast<std::uint32_t>(cv.count);
    out.push_back(mapped_image(image, image_cells(rgba, cols, cu, cv), w, h, m));
    return out;
}

}  // namespace

std::optional<std::vector<two::TwoElement>> svg_far_image(const NdcPlacement& place, const ShownPart& shown,
                                                          double x, double y, double width, double height,
                                                          std::span<const std::uint8_t> rgba, std::uint32_t cols,
                                                          std::uint32_t rows, const two::TwoImage& image,
                                                          bool cut_near) {
    if (cols == 0 || rows == 0) return std::nullopt;
    if (!(place.x[1] == 0.0 && place.y[0] == 0.0))
        return svg_turned_image(place, shown, x, y, width, height, rgba, cols, rows, image);
    const double lw = place.width, lh = place.height;
    // NDC to SVG pixels of the layer (y down).
    const auto svg_x = [&](double ndc) { return (ndc + 1.0) * 0.5 * lw; };
    const auto svg_y = [&](double ndc) { return (1.0 - ndc) * 0.5 * lh; };
    const GridAxis ax{svg_x(place(x, y)[0]), place.x[0] * (width / cols) * 0.5 * lw, cols};
    const GridAxis ay{svg_y(place(x, y + height)[1]), place.y[1] * (height / rows) * 0.5 * lh, rows};
    if (!std::isfinite(ax.start + ax.step + ay.start + ay.step)) return std::nullopt;
    const auto within = [](const GridAxis& a, double lo, double hi) {
        const double end = a.start + a.step * a.count;
        return std::fmin(a.start, end) >= lo && std::fmax(a.start, end) <= hi;
    };
    const bool near = !shown.near_only && within(ax, svg_x(-kDrawReach), svg_x(kDrawReach)) &&
                      within(ay, svg_y(kDrawReach), svg_y(-kDrawReach));
    if (near && !cut_near) return std::nullopt;

    std::vector<two::TwoElement> out;
    if (ax.step == 0.0 || ay.step == 0.0) return out;  // no area
    // Per axis: the grid coordinates of the shown part's ends (and a few
    // pixels around them: the layer's clip and the output's edges hide the
    // rest), the cells over them, and where the first of them begins
    // (measured from its image pixel's own edge, so that the pixels' edges
    // land where the raster has them) and how long each is.
    const auto cells = [&](const GridAxis& g, double lo, double hi) {
        const double t0 = (lo - kAround - g.start) / g.step, t1 = (hi + kAround - g.start) / g.step;
        const CellSpan span = cell_span(std::fmin(t0, t1), std::fmax(t0, t1), g.count, g.step);
        const double step = g.step / double(span.split);
        return std::tuple{span, g.start + double(span.pixel) * g.step + double(span.sub) * step, step};
    };
    const auto [cx, x0, sx] = cells(ax, shown.x0, shown.x1);
    const auto [cy, y0, sy] = cells(ay, shown.y0, shown.y1);
    if (near) {
        // Cut only where that writes less than the image itself (an image
        // magnified beyond the shown part); one wholly beside it is hidden.
        if (cx.count <= 0 || cy.count <= 0) return out;
        if (double(cx.count) * double(cy.count) >= double(cols) * double(rows)) return std::nullopt;
    } else if (cx.count <= 0 || cy.count <= 0 || double(cx.count) * double(cy.count) > most_cells(shown)) {
        return out;
    }
    const auto w = static_cast<std::uint32_t>(cx.count), h = static_cast<std::uint32_t>(cy.count);
    two::TwoGroup scaled;
    scaled.translate = std::pair<double, double>(x0, y0);
    scaled.scale = std::pair<double, double>(sx, sy);
    out.push_back(image_in(std::move(scaled), image, image_cells(rgba, cols, cx, cy), w, h));
    return out;
}

double wide_factor(const Point2& h) {
    const double narrow = std::fmin(h[0], h[1]);
    if (!(narrow > kWideReach) || !std::isfinite(std::fmax(h[0], h[1]))) return 1.0;
    return kWideReach / narrow;
}

std::pair<double, double> box_axis(double p, double q, double h, double h2) {
    constexpr double S = kDrawReach;
    // One end: `lower` for p, where the inside lies above.  Only where the
    // edges p - h and p + h lie relative to [-S, S] matters.
    const auto end = [&](double v, double toward) {
        if (v + h < -S) return -(2.0 * S + h2);
        if (v - h > S) return 2.0 * S + h2;
        if (h2 == h) return v;
        // h >= h2 >= 2S: at most one edge lies within [-S, S].
        if (v + h <= S) return v + h - h2;
        if (v - h >= -S) return v - h + h2;
        // The stroke band spans the margin from end to end.
        return toward;
    };
    return {end(p, -1.0), end(q, 1.0)};
}

}  // namespace zelto::layers::far_geometry
