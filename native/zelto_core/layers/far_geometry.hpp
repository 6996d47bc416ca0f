// Geometry far beyond the view, cut before the GPU draws it.
//
// The vertex stages work in f32 and the rasteriser in a bounded fixed-point
// range: a primitive that reaches some 10^7 pixels beyond the view is drawn
// wrongly (only part of it, or nothing), and nearer to the f32 limit its
// corners themselves become infinite.  Every layer that draws geometry of
// unbounded extent passes it through this cut first, in f64, where the view
// is the square [-1, 1] of normalized device coordinates (NDC): whatever lies
// beyond a margin around the view is cut away or moved in so that the pixels
// of the view stay the same.  What lies within the margin is drawn as given.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "zelto_core/async.hpp"
#include "zelto_core/curve_and_polygon_utils.hpp"
#include "zelto_core/json_reader.hpp"
#include "zelto_core/layers/layer_common.hpp"
#include "zelto_core/numeric_data.hpp"
#include "zelto_core/param_types.hpp"
#include "zelto_core/params_encodings.hpp"
#include "zelto_core/two/shapes.hpp"
#include "zelto_core/view_params.hpp"

namespace zelto::layers::far_geometry {

// How far beyond the view (in NDC) geometry may reach before it is cut.  A
// cut end is an f32 again, placed to about 2^-24 of its distance from the
// view: this near, a hair of a pixel.
inline constexpr double kDrawReach = 64.0;

// How far (in NDC, along the narrower axis) a stroke or a mark may spread
// around its geometry before its width is reduced: four margins, so that a
// reduced width still covers every point of the view it covered.
inline constexpr double kWideReach = 4.0 * kDrawReach;

using Point2 = std::array<double, 2>;

// A column as the vertex stages read it from its data texture (as f32;
// given to them relative to the view when the camera needs it, see
// positioning::DataChain).
struct TexelReader {
    const NumericData& column;
    const float* f32 = values_of(column);
    double operator()(std::size_t i) const {
        if (f32) return f32[i];
        return column.visit([&](auto values) -> double { return texel_f32(values[i]); });
    }

private:
    static const float* values_of(const NumericData& c) {
        const auto v = c.values_if<float>();
        return v ? v->data() : nullptr;
    }
};

class Placement;

// Where the vertex stages place a layer point, in NDC and in doubles: per
// axis an affine map of (x, y), through the pixel path for Pixels and
// Normalized axes and through the data path otherwise (the model matrix, the
// camera and the aspect-ratio fit), as the layer shaders compute them.
struct NdcPlacement {
    // ndc = c[0] (x - origin x) + c[1] (y - origin y) + c[2], for x and for
    // y; the origin lies near the view's centre when both axes are Data (the
    // data chain's, so that the cut places data as the raster, the SVG and
    // picks do), else at 0.
    std::array<double, 3> x{}, y{};
    Point2 origin{};
    double width = 1.0;   // layer width in pixels
    double height = 1.0;  // layer height in pixels
    // The model map of the direction (1, 1), per axis.
    std::array<double, 2> model_unit{};
    // The data maps of the data's unit x and y vectors, in [0, 1] layer
    // space: what the shaders turn a size in data units into (the length of
    // their images on the screen).
    std::array<double, 2> data_x{}, data_y{};

    // The lengths in pixels of the images of the data's unit x and y vectors.
    Point2 data_axes_px() const {
        return {std::hypot(data_x[0] * width, data_x[1] * height), std::hypot(data_y[0] * width, data_y[1] * height)};
    }

    Point2 operator()(double px, double py) const {
        const double dx = px - origin[0];
        const double dy = py - origin[1];
        return {x[0] * dx + x[1] * dy + x[2], y[0] * dx + y[1] * dy + y[2]};
    }

    // The same map for points given relative to the origin (p - origin):
    // a view narrower than the doubles' step at its place keeps its points
    // apart there.
    NdcPlacement relative() const {
        NdcPlacement r = *this;
        r.origin = {0.0, 0.0};
        return r;
    }

    // The layer point placed at `ndc`; absent when the map folds the plane
    // onto a line (or less).
    std::optional<Point2> inverse(const Point2& ndc) const;

    // The farthest, along each axis (x, y), that a line stroke of this width
    // (in `unit`) spreads from its segment, as the line and curve stages
    // extrude it (isotropically in pixels, a data width by the length of the
    // data's y axis on the screen).
    Point2 stroke_reach(double width, UnitsMode unit) const;

private:
    // Made by a layer's Placement only: the map of its data chain `chain`.
    friend class Placement;
    NdcPlacement(const ViewParams& view, const LayerRect& rect, UnitsMode units_x, UnitsMode units_y,
                 const std::optional<Mat4f>& model_matrix, const positioning::DataChain& chain);
};

// What a layer's draw gives its vertex stage for the data path: the camera
// and model matrix, and its position columns, either as given or, when the
// camera needs it (positioning::DataChain::relative), relative to a data
// point near the view's centre with matrices that place them from there.
struct GpuPlacement {
    Mat4f camera;
    Mat4f model;
    std::optional<Point2> origin;

    // The position column of axis k (0 x, 1 y) as the vertex stage is given
    // it: `given` itself, or its values as the stage reads them less the
    // origin (in f64, then f32) held in `storage`.  A column the cut made
    // (`cut`, its values in f64) is read whole.
    const NumericData& column(const NumericData& given, int k, std::optional<NumericData>& storage,
                              bool cut = false) const;
    // The same for positions given as x0, y0, x1, y1, ... in one column.
    const NumericData& interleaved(const NumericData& given, std::optional<NumericData>& storage,
                                   bool cut = false) const;

private:
    // Made by a layer's Placement only, from its data chain `chain`.
    friend class Placement;
    GpuPlacement(const ViewParams& view, UnitsMode units_x, UnitsMode units_y,
                 const std::optional<Mat4f>& model_matrix, const positioning::DataChain& chain);
};

// Whether an SVG mark placed at (x, y) (pixels from the layer rectangle's
// top-left corner), spreading at most `reach` pixels from there along each
// axis, reaches the margin around the view (the NDC square of half side
// kDrawReach).  A point or text that does not is left out of the document:
// viewers draw coordinates beyond some 2^24 pixels wrapped into the view
// (librsvg's fixed point), and what lies that far shows nothing.  Decided
// in f64; a position or reach that is not a number does not reach.
inline bool svg_mark_near(const LayerRect& rect, double x, double y, double reach) {
    const auto near = [&](double v, double side) {
        // NDC -kDrawReach .. kDrawReach as pixels from the rectangle's edge.
        const double lo = (1.0 - kDrawReach) * 0.5 * side, hi = (1.0 + kDrawReach) * 0.5 * side;
        return v + reach >= lo && v - reach <= hi;
    };
    return near(x, rect.width) && near(y, rect.height);
}

// The points less `origin`, in f64.
std::vector<Point2> less_origin(const Polyline& points, const Point2& origin);

// The values rounded to f32 (as json::to_f32).
std::vector<float> rounded_f32(const std::vector<double>& values);

// Whether every position is finite as the vertex stages read it (an f32).
inline bool texels_finite(std::initializer_list<double> values) {
    for (double v : values)
        if (!std::isfinite(json::to_f32(v))) return false;
    return true;
}

// Whether NDC point q lies outside the square |x|, |y| <= side (or is NaN).
inline bool beyond(const Point2& q, double side) { return !(std::abs(q[0]) <= side && std::abs(q[1]) <= side); }

// A layer's placement for one call: where its elements land on every road,
// made once from the view (its camera and aspect-ratio fit), the layer's
// area, its units and its model matrix.  It holds the layer's one data chain
// and the one decision whether the vertex stages are given positions
// relative to the view, and hands the same map to the raster's uniforms and
// position columns (`gpu`), the cut of geometry far beyond the view (`ndc`,
// `staged`), the SVG (`pixels`) and picks (`pick`): a layer places each of
// its roads through it, so that no road can place it otherwise.
class Placement {
public:
    // `area` is the layer's rectangle (`bounds`, else the view's margins);
    // picks are answered in the same area.
    Placement(const ViewParams& view, const LayerRect& area, const std::optional<MarginParams>& bounds,
              UnitsMode units_x, UnitsMode units_y, const std::optional<Mat4f>& model_matrix);
    // The same in the area layer_rect(view, bounds).
    Placement(const ViewParams& view, const std::optional<MarginParams>& bounds, UnitsMode units_x,
              UnitsMode units_y, const std::optional<Mat4f>& model_matrix);

    const LayerRect& area() const { return pixels_.rect; }
    // The raster's matrices and position columns.
    const GpuPlacement& gpu() const { return gpu_; }
    // Whether the vertex stages are given positions relative to the view
    // (less `origin()`, in f64, then f32).
    bool relative() const { return gpu_.origin.has_value(); }
    // What positions are measured from as the vertex stages are given them:
    // a data point near the view's centre where `relative()`, else 0.
    Point2 origin() const { return relative() ? ndc_.origin : Point2{0.0, 0.0}; }
    // The map of positions as given, and of positions as the vertex stages
    // are given them (less `origin()`): what the cut places.
    const NdcPlacement& ndc() const { return ndc_; }
    const NdcPlacement& staged() const { return staged_; }
    // Pixels from the area's bottom-left corner of positions as given, and
    // of positions less `origin()`: what the SVG writes.
    const LayerPlacement& pixels() const { return pixels_; }
    const LayerPlacement& staged_pixels() const { return staged_pixels_; }

    // The layer's point under a pick at the screen point (picked_data_point
    // in the layer's area).
    std::optional<Point2> pick(float screen_x, float screen_y, const std::optional<DataCoord>& data_coord,
                               std::array<double, 2>* slack = nullptr, viewport::DataOffset* split = nullptr) const;

private:
    Placement(const ViewParams& view, const LayerRect& area, const std::optional<MarginParams>& bounds,
              UnitsMode units_x, UnitsMode units_y, const std::optional<Mat4f>& model_matrix,
              const positioning::DataChain& chain);

    viewport::ViewGeometry pick_geometry_;
    bool own_area_;
    std::optional<Mat4f> model_matrix_;
    NdcPlacement ndc_, staged_;
    GpuPlacement gpu_;
    LayerPlacement pixels_, staged_pixels_;
};

// What the cut makes of a segment.
struct SegmentCut {
    enum class Kind { Keep, Drop, Cut } kind = Kind::Keep;
    // For Cut: the ends of the part that is drawn, in layer coordinates; an
    // end the cut leaves keeps its value exactly.
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool cut_source = false, cut_target = false;
};

// The segment (x0, y0) -> (x1, y1) cut to the NDC square of half side
// `side`: Keep when both ends lie within it (or an end is not finite), Drop
// when nothing of it reaches the square, else the part within.
SegmentCut cut_segment(const NdcPlacement& place, double x0, double y0, double x1, double y1, double side);

// A point of a clipped polygon in layer coordinates and in NDC.  A point the
// clip puts on the square's edge has that edge's NDC coordinate exactly.
struct ClippedPoint {
    Point2 at, ndc;
};

// The part of the polygon `points` (layer coordinates, in order) within the
// NDC square of half side `side`; empty when nothing of it lies there.
// Points are interpolated along the polygon's own edges.  Where the polygon
// leaves the square and comes back, the part runs along the square's edge.
std::vector<ClippedPoint> clip_polygon_points(const NdcPlacement& place, const std::vector<Point2>& points,
                                              double side);
// The same as layer coordinates only.
std::vector<Point2> clip_polygon(const NdcPlacement& place, const std::vector<Point2>& points, double side);

// Appends the triangles that fill `ring` (x, y of three corners each, layer
// coordinates) to `xy`; returns the number of corners appended.  A ring
// reaching beyond the NDC square of half side kDrawReach is clipped to it
// first, in f64, and the part is cut into triangles in NDC: the ear clipper
// then measures corners among coordinates near the view, where a vertex
// some 2^53 times farther than the ring's size would have drowned them.
// The corners are appended as f32 values for the given chain, or, with
// `relative`, in f64 relative to the placement's origin (where the vertex
// stage is given them relative to the view, GpuPlacement): a view narrower
// than the doubles' step at its place keeps the cut's corners apart there.
// `stop`, when given, is polled as the ear clipper goes.
std::size_t fill_ring(const NdcPlacement& place, const Polyline& ring, std::vector<double>& xy, bool relative,
                      rt::StopCheck* stop = nullptr);

// The open polyline `points` (layer coordinates) cut to the NDC square of
// half side `side`: the pieces that reach into it, each starting and ending
// at a point given or at a cut on the square's edge.  A point that is not
// finite (or placed beyond the doubles) ends a piece: it and its two
// segments are left out.  Absent when every point is finite and lies within
// kDrawReach: drawn as given.
template <class P>
std::optional<std::vector<std::vector<P>>> cut_polyline(const NdcPlacement& place, const std::vector<P>& points,
                                                        double side);

// The triangles `xy` (x, y of three corners each) cut to the NDC square of
// half side kDrawReach: each triangle reaching beyond it replaced by a fan
// of the part within (its corners in f64), `element` repeated for its
// corners.  Absent when none reaches beyond it (a triangle with a corner
// that is not finite stays as given).
template <class Index>
std::optional<std::pair<std::vector<double>, std::vector<Index>>> cut_triangles(const NdcPlacement& place,
                                                                                const std::vector<double>& xy,
                                                                                const std::vector<Index>& element);

// Columns as the vertex stages place them (read by `columns`, as f64), the
// elements in `replaced` given other values.
template <std::size_t N>
std::array<NumericData, N> replaced_columns(std::size_t n, const std::array<TexelReader, N>& columns,
                                            const std::vector<std::pair<std::size_t, std::array<double, N>>>& replaced) {
    std::array<std::vector<double>, N> values;
    for (std::size_t k = 0; k < N; ++k) {
        values[k].reserve(n);
        for (std::size_t i = 0; i < n; ++i) values[k].push_back(columns[k](i));
    }
    for (const auto& [i, v] : replaced)
        for (std::size_t k = 0; k < N; ++k) values[k][i] = v[k];
    std::array<NumericData, N> out;
    for (std::size_t k = 0; k < N; ++k) out[k] = NumericData(std::move(values[k]));
    return out;
}

// Every element's own size `size_of(i)` as a per-element encoding, the
// elements in `replaced` given other sizes.
template <class SizeOf>
SizeMode replaced_sizes(std::size_t n, SizeOf size_of, const std::vector<std::pair<std::size_t, float>>& replaced) {
    std::vector<float> values(n);
    for (std::size_t i = 0; i < n; ++i) values[i] = size_of(i);
    for (const auto& [i, v] : replaced) values[i] = v;
    return SizeMode{SizeMode::Value(InstancedSizeParams{NumericData(std::move(values))})};
}

// A stroke of half widths `h` (NDC, per axis) reduced to at most kWideReach
// along its narrower axis: the factor to multiply the width by (1 when it
// stays).
double wide_factor(const Point2& h);

// One axis of a box stroked outward: its ends p < q (NDC) spread by h to
// [p - h, q + h], its stroke the bands of width 2h at either end.  The ends
// moved in for a spread of h2 <= h so that every point of [-kDrawReach,
// kDrawReach] lies in the same part (stroke, inside, outside) as before.
std::pair<double, double> box_axis(double p, double q, double h, double h2);

// The part of a layer's area that the output shows, in SVG pixels of the
// layer's group (from the area's top-left corner, y down): the area cut to
// the output of `width` x `height` pixels.  Absent when it shows nothing (an
// area without size or not finite, or one wholly beside the output).
// `near_only`: the area reaches beyond the coordinates viewers draw exactly
// (kViewerReach from the output's corner): the SVG then writes only what
// lies near this part (a clip to it, an image's cells over it).
inline constexpr double kViewerReach = 4194304.0;  // 2^22 pixels
struct ShownPart {
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool near_only = false;
};
std::optional<ShownPart> shown_part(const LayerRect& area, std::uint32_t width, std::uint32_t height);

// An image as the SVG shows it when it reaches beyond the margin around the
// view or the map turns or shears it.  `rgba` holds `cols` x `rows` pixels
// (RGBA8, top row first) that cover the layer-unit rectangle from (x, y)
// (its bottom-left corner) over (width, height); the layer rectangle is the
// one `place` was made for, of which the output shows `shown`.  Placed in
// f64 by the map the raster draws it with (a full matrix(...) where the map
// turns or shears it), so that the image's pixel edges stay where the raster
// has them.  Of an image reaching beyond the margin only the pixels that
// cover the shown part (and a few pixels around it) are written, each split
// into equal cells of at most about an SVG pixel along each side: the
// document's numbers stay small, what is written is bounded by the output
// however large or far the area, and a viewer that smooths magnified images
// blurs no more than a pixel.  `image` gives
// the element's opacity and rendering.  Absent when the map neither turns
// nor shears the image and it lies within the NDC square of half side
// kDrawReach: written as given.  With `cut_near` (the tiles of an image in an
// area larger than the output), an image within that square is cut too,
// wherever its cells over the shown part are fewer than its pixels: then
// what all the tiles write together is bounded by the shown part (cells of
// at most about an SVG pixel over it and a few pixels around each tile's
// share), however many tiles meet it; a tile that does not meet it writes
// nothing.
std::optional<std::vector<two::TwoElement>> svg_far_image(const NdcPlacement& place, const ShownPart& shown,
                                                          double x, double y, double width, double height,
                                                          std::span<const std::uint8_t> rgba, std::uint32_t cols,
                                                          std::uint32_t rows, const two::TwoImage& image,
                                                          bool cut_near = false);

template <class P>
std::optional<std::vector<std::vector<P>>> cut_polyline(const NdcPlacement& place, const std::vector<P>& points,
                                                        double side) {
    bool far = false;
    std::vector<bool> finite(points.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
        const Point2 n = place(points[i][0], points[i][1]);
        finite[i] = std::isfinite(n[0] + n[1]);
        far = far || !finite[i] || beyond(n, kDrawReach);
    }
    if (!far || !std::isfinite(side)) return std::nullopt;
    std::vector<std::vector<P>> pieces;
    std::vector<P> piece;
    const auto end_piece = [&] {
        if (piece.size() >= 2) pieces.push_back(std::move(piece));
        piece.clear();
    };
    for (std::size_t i = 0; i + 1 < points.size(); ++i) {
        const P& a = points[i];
        const P& b = points[i + 1];
        if (!finite[i] || !finite[i + 1]) {
            end_piece();
            continue;
        }
        const SegmentCut cut = cut_segment(place, a[0], a[1], b[0], b[1], side);
        if (cut.kind == SegmentCut::Kind::Drop) {
            end_piece();
            continue;
        }
        const bool cut_source = cut.kind == SegmentCut::Kind::Cut && cut.cut_source;
        const bool cut_target = cut.kind == SegmentCut::Kind::Cut && cut.cut_target;
        if (cut_source) {
            end_piece();
            piece.push_back(P{static_cast<float>(cut.x0), static_cast<float>(cut.y0)});
        } else if (piece.empty()) {
            piece.push_back(a);
        }
        if (cut_target) {
            piece.push_back(P{static_cast<float>(cut.x1), static_cast<float>(cut.y1)});
            end_piece();
        } else {
            piece.push_back(b);
        }
    }
    end_piece();
    return pieces;
}

template <class Index>
std::optional<std::pair<std::vector<double>, std::vector<Index>>> cut_triangles(const NdcPlacement& place,
                                                                                const std::vector<double>& xy,
                                                                                const std::vector<Index>& element) {
    const std::size_t corners = std::min(xy.size() / 2, element.size()) / 3 * 3;
    const auto far_one = [&](std::size_t t) {
        bool far = false;
        for (std::size_t c = 3 * t; c < 3 * t + 3; ++c) {
            const Point2 n = place(xy[2 * c], xy[2 * c + 1]);
            if (!std::isfinite(n[0] + n[1])) return false;
            far = far || beyond(n, kDrawReach);
        }
        return far;
    };
    bool any = false;
    for (std::size_t t = 0; t < corners / 3 && !any; ++t) any = far_one(t);
    if (!any) return std::nullopt;
    std::pair<std::vector<double>, std::vector<Index>> out;
    for (std::size_t t = 0; t < corners / 3; ++t) {
        if (!far_one(t)) {
            for (std::size_t c = 3 * t; c < 3 * t + 3; ++c) {
                out.first.push_back(xy[2 * c]);
                out.first.push_back(xy[2 * c + 1]);
                out.second.push_back(element[c]);
            }
            continue;
        }
        std::vector<Point2> tri;
        for (std::size_t c = 3 * t; c < 3 * t + 3; ++c) tri.push_back({xy[2 * c], xy[2 * c + 1]});
        const std::vector<Point2> part = clip_polygon(place, tri, kDrawReach);
        for (std::size_t k = 1; k + 1 < part.size(); ++k) {
            for (const Point2& q : {part[0], part[k], part[k + 1]}) {
                out.first.push_back(q[0]);
                out.first.push_back(q[1]);
                out.second.push_back(element[3 * t]);
            }
        }
    }
    return out;
}

}  // namespace zelto::layers::far_geometry
