#include "zelto_zarr/layers/multiscale_utils.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>

#include "zelto_core/common.hpp"
#include "zelto_core/mat4.hpp"
#include "zelto_core/positioning.hpp"
#include "zelto_core/viewport.hpp"

namespace zelto::zarr::layers {

namespace {

mat4::Mat4d inverse_or_fail(const Mat4f& m, const char* message) {
    const auto inv = mat4::inverse(mat4::widen(m));
    if (!inv) throw Error(message);
    return *inv;
}

std::array<double, 2> map_point(const mat4::Mat4d& m, double x, double y) {
    const mat4::Vec<double> r = mat4::mul_vec(m, mat4::Vec<double>{x, y, 0.0, 1.0});
    return {r[0], r[1]};
}

// The layer's area (its bounds, else the view's margins) as the geometry
// of a view: the rectangle the tiles are drawn in.
viewport::ViewGeometry area_geometry(const ViewParams& view, const std::optional<MarginParams>& bounds) {
    viewport::ViewGeometry g = view.geometry();
    if (bounds) g.margins = *bounds;
    return g;
}

// The area's width and height in output pixels.
std::array<double, 2> area_size(const viewport::ViewGeometry& g) {
    const MarginParams m = g.margins.value_or(MarginParams{});
    return {static_cast<double>(g.width) - static_cast<double>(m.margin_left.value_or(0.0f)) -
                static_cast<double>(m.margin_right.value_or(0.0f)),
            static_cast<double>(g.height) - static_cast<double>(m.margin_top.value_or(0.0f)) -
                static_cast<double>(m.margin_bottom.value_or(0.0f))};
}

// The data chain of the area through the model matrix: level pixels to NDC.
positioning::DataChain area_chain(const viewport::ViewGeometry& g, const Mat4f& model_matrix) {
    const auto [w, h] = area_size(g);
    return positioning::DataChain(g.camera_view, model_matrix, g.aspect_ratio_mode,
                                  static_cast<float>(w) / static_cast<float>(h), g.aspect_ratio_alignment_mode);
}

// The view's edges reach level pixels through an f32 model matrix (a pixel of
// 1e-6 m is 9.99999997e-7 in f32), so an edge that lies on a cell border maps
// a rounding off it, and a cell that only touches the view would be listed (a
// view of exactly 128 x 128 cells listed 129 x 129, and was refused).  An
// edge within that rounding of a whole pixel is taken as on it: within 2^-20
// of the edges' magnitude (some 16 f32 steps), and never more than 1/512 of a
// device pixel, so that a cell left out covers less of the plot area than the
// rasteriser resolves.
void snap_to_borders(double& lo, double& hi, double device_pixels) {
    if (!std::isfinite(lo) || !std::isfinite(hi)) return;
    const double rounding = std::ldexp(std::max(std::fabs(lo), std::fabs(hi)), -20);
    // fmin answers the rounding when the plot area has no pixels (inf, NaN).
    const double tolerance = std::fmin(rounding, (hi - lo) / device_pixels / 512.0);
    for (double* edge : {&lo, &hi}) {
        const double whole = std::round(*edge);
        if (std::fabs(*edge - whole) <= tolerance) *edge = whole;
    }
}

}  // namespace

std::int32_t saturating_f64_to_i32(double v) {
    if (std::isnan(v)) return 0;
    if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
        return std::numeric_limits<std::int32_t>::min();
    if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(v);
}

std::uint32_t select_resolution_level(const ViewParams& view, const std::optional<MarginParams>& bounds,
                                      const std::vector<PyramidLevel>& levels) {
    if (levels.size() == 1) return 0;
    // The sides of a level pixel on the screen, in device pixels: the chain's
    // columns (NDC per unit along x and along y) over half the area, whatever
    // the camera turns or mirrors.
    const viewport::ViewGeometry g = area_geometry(view, bounds);
    const positioning::DataChain chain = area_chain(g, mat4::identity<float>());
    const auto [w, h] = area_size(g);
    const double dpr = static_cast<double>(view.device_pixel_ratio);
    const auto& a = chain.a;
    const double per_x = std::hypot(a[0] * w / 2.0, a[2] * h / 2.0) * dpr;
    const double per_y = std::hypot(a[1] * w / 2.0, a[3] * h / 2.0) * dpr;
    for (std::size_t i = levels.size(); i-- > 0;) {
        // fmin answers the other side when one side is NaN.
        const double r = std::fmin(levels[i].scale_x * per_x, levels[i].scale_y * per_y);
        if (r <= 1.0) return static_cast<std::uint32_t>(i);
    }
    return 0;
}

namespace {

// The bounding box of the part of the layer's area that the output shows in
// the level's pixel space through the model matrix: [x_lo, x_hi, y_lo, y_hi]
// (y up), the four corners of that part taken back through the data chain in
// f64 (so that a turned, mirrored or sheared camera shows the tiles under
// every corner), edges within rounding of a pixel border put on it.  An area
// the output does not show (of no size, not finite, or wholly beside it) has
// an empty box: however large the area, its tiles are those the output shows.
std::array<double, 4> view_pixels_through(const ViewParams& view, const std::optional<MarginParams>& bounds,
                                          const Mat4f& model_matrix) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    const viewport::ViewGeometry g = area_geometry(view, bounds);
    const auto [w, h] = area_size(g);
    const MarginParams m = g.margins.value_or(MarginParams{});
    const double left = m.margin_left.value_or(0.0f), top = m.margin_top.value_or(0.0f);
    // The shown part in output pixels (y down), then in the area's NDC.
    const double x0 = std::fmax(0.0, left), x1 = std::fmin(double(g.width), left + w);
    const double y0 = std::fmax(0.0, top), y1 = std::fmin(double(g.height), top + h);
    if (!std::isfinite(x0 + x1 + y0 + y1 + w + h) || !(x1 > x0) || !(y1 > y0) || !(w > 0.0) || !(h > 0.0))
        return {inf, -inf, inf, -inf};
    const double nx0 = -1.0 + 2.0 * (x0 - left) / w, nx1 = -1.0 + 2.0 * (x1 - left) / w;
    const double ny0 = 1.0 - 2.0 * (y1 - top) / h, ny1 = 1.0 - 2.0 * (y0 - top) / h;
    const positioning::DataChain chain = area_chain(g, model_matrix);
    double lo_x = inf, hi_x = -inf;
    double lo_y = lo_x, hi_y = -lo_x;
    const std::array<double, 2> corners[4] = {{nx0, ny0}, {nx0, ny1}, {nx1, ny0}, {nx1, ny1}};
    for (const auto& c : corners) {
        const auto p = chain.point_at(c);
        if (!p) return {lo_x, hi_x, lo_y, hi_y};
        // Comparisons with NaN are false: a NaN result is passed over.
        if ((*p)[0] < lo_x) lo_x = (*p)[0];
        if ((*p)[0] > hi_x) hi_x = (*p)[0];
        if ((*p)[1] < lo_y) lo_y = (*p)[1];
        if ((*p)[1] > hi_y) hi_y = (*p)[1];
    }
    const double dpr = static_cast<double>(view.device_pixel_ratio);
    snap_to_borders(lo_x, hi_x, (x1 - x0) * dpr);
    snap_to_borders(lo_y, hi_y, (y1 - y0) * dpr);
    return {lo_x, hi_x, lo_y, hi_y};
}

}  // namespace

std::array<double, 4> view_in_level_world(const ViewParams& view, const std::optional<MarginParams>& bounds,
                                          const PyramidLevel& level, const Mat4f& model_matrix) {
    inverse_or_fail(model_matrix, "model_matrix must be invertible to compute visible tiles");
    const auto [lo_x, hi_x, lo_y, hi_y] = view_pixels_through(view, bounds, model_matrix);
    const double h = static_cast<double>(level.height) * level.scale_y;
    return {lo_x * level.scale_x, h - hi_y * level.scale_y, hi_x * level.scale_x, h - lo_y * level.scale_y};
}

std::vector<VisibleTile> get_visible_tiles(const ViewParams& view, const std::optional<MarginParams>& bounds,
                                           const PyramidLevel& level, const Mat4f& model_matrix) {
    inverse_or_fail(model_matrix, "model_matrix must be invertible to compute visible tiles");
    if (level.chunk_width == 0 || level.chunk_height == 0)
        throw Error("OME-Zarr level of " + std::to_string(level.width) + " x " + std::to_string(level.height) +
                    " pixels has a chunk extent of 0 (" + std::to_string(level.chunk_width) + " x " +
                    std::to_string(level.chunk_height) + ")");
    const auto [lo_x, hi_x, lo_y, hi_y] = view_pixels_through(view, bounds, model_matrix);

    const std::int64_t width = level.width, height = level.height;
    const double cw = level.chunk_width, ch = level.chunk_height;
    const std::int64_t px0 = std::max<std::int64_t>(0, saturating_f64_to_i32(std::floor(lo_x)));
    const std::int64_t px1 = std::min<std::int64_t>(width, saturating_f64_to_i32(std::ceil(hi_x)));
    const std::int64_t py0 = std::max<std::int64_t>(0, saturating_f64_to_i32(std::floor(lo_y)));
    const std::int64_t py1 = std::min<std::int64_t>(height, saturating_f64_to_i32(std::ceil(hi_y)));

    const std::int64_t ntx = saturating_f64_to_i32(std::ceil(static_cast<double>(width) / cw));
    const std::int64_t nty = saturating_f64_to_i32(std::ceil(static_cast<double>(height) / ch));
    const std::int64_t tx0 =
        std::max<std::int64_t>(0, saturating_f64_to_i32(std::floor(static_cast<double>(px0) / cw)));
    const std::int64_t tx1 = std::min<std::int64_t>(ntx, saturating_f64_to_i32(std::ceil(static_cast<double>(px1) / cw)));
    const std::int64_t ty0 =
        std::max<std::int64_t>(0, saturating_f64_to_i32(std::floor(static_cast<double>(py0) / ch)));
    const std::int64_t ty1 = std::min<std::int64_t>(nty, saturating_f64_to_i32(std::ceil(static_cast<double>(py1) / ch)));

    std::vector<VisibleTile> tiles;
    if (ty0 >= ty1 || tx0 >= tx1) return tiles;
    // Both spans are below 2^32, so the product fits.
    const std::uint64_t count = static_cast<std::uint64_t>(tx1 - tx0) * static_cast<std::uint64_t>(ty1 - ty0);
    if (count > kMaxVisibleTilesPerLevel)
        throw Error("The view shows " + std::to_string(count) + " tiles of an OME-Zarr level of " +
                    std::to_string(level.width) + " x " + std::to_string(level.height) + " pixels in chunks of " +
                    std::to_string(level.chunk_width) + " x " + std::to_string(level.chunk_height) +
                    ", more than the " + std::to_string(kMaxVisibleTilesPerLevel) + " tiles a level may draw: " +
                    kTooManyTilesAdvice);
    tiles.reserve(static_cast<std::size_t>(count));

    const std::uint64_t w = level.width, h = level.height;
    const std::uint64_t cwu = level.chunk_width, chu = level.chunk_height;
    for (std::int64_t ty = ty0; ty < ty1; ++ty) {
        const std::uint64_t ys = static_cast<std::uint64_t>(ty) * chu;
        const std::uint64_t ye = std::min(ys + chu, h);
        for (std::int64_t tx = tx0; tx < tx1; ++tx) {
            VisibleTile t;
            t.col_start = static_cast<std::uint64_t>(tx) * cwu;
            t.col_end = std::min(t.col_start + cwu, w);
            t.row_start = h - ye;
            t.row_end = h - ys;
            t.x0 = static_cast<double>(t.col_start) * level.scale_x;
            t.x1 = static_cast<double>(t.col_end) * level.scale_x;
            t.y0 = static_cast<double>(h) * level.scale_y - static_cast<double>(ye) * level.scale_y;
            t.y1 = static_cast<double>(h) * level.scale_y - static_cast<double>(ys) * level.scale_y;
            t.tx = static_cast<std::int32_t>(tx);
            t.ty = static_cast<std::int32_t>(ty);
            tiles.push_back(t);
        }
    }
    return tiles;
}

std::optional<std::size_t> pick_visible_tile(const std::vector<VisibleTile>& tiles, std::uint32_t level_height,
                                             double x, double y, const Mat4f& model_matrix) {
    const mat4::Mat4d inv = inverse_or_fail(model_matrix, "model_matrix must be invertible to pick tiles");
    const auto p = map_point(inv, x, y);
    const double px = p[0], py = p[1];
    const double h = static_cast<double>(level_height);
    for (std::size_t i = 0; i < tiles.size(); ++i) {
        const VisibleTile& t = tiles[i];
        if (static_cast<double>(t.col_start) <= px && px <= static_cast<double>(t.col_end) &&
            h - static_cast<double>(t.row_end) <= py && py <= h - static_cast<double>(t.row_start))
            return i;
    }
    return std::nullopt;
}

}  // namespace zelto::zarr::layers
