// The fills and outlines of the curve and polygon layers, one implementation
// for both.  A layer's shapes are rings of points, each owned by an element:
// a polygon layer's polygons (polygon k is element k), or a curve's flattened
// subpaths (the whole curve is element 0).  What tells the two apart is data
// (`ShapeKind`): whether an outline closes, how a ring's SVG path is written,
// which outline shader draws it.
//
// One rule for a vertex that is not finite (infinite or not a number): the
// ring holding it (a polygon, or a subpath of a curve) is drawn on no road,
// neither its fill nor its outline, and answers no pick.  An element whose
// fill opacity, stroke width or stroke opacity the rule for values that are
// not finite leaves out (layer_common.hpp) is drawn on no road either, with
// all its rings, fill and outline.  Both rules are applied to the rings
// before the sublayers are built, so the GPU draws never receive such a
// ring and their shaders need no check of their own.
//
// The fill is cut into triangles once, when the layer is built, and drawn by
// a triangulated layer; the outline is drawn by the kind's stroke shader.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "zelto_core/curve_and_polygon_utils.hpp"
#include "zelto_core/layers/triangulated_layer.hpp"
#include "zelto_core/render_traits.hpp"
#include "zelto_core/two/shapes.hpp"

namespace zelto::layers {

namespace far_geometry {
struct NdcPlacement;
}

enum class ShapeKind : std::uint8_t { Curve, Polygon };

// One polyline segment of a curve outline on the GPU: the polyline's first
// and last point in the points buffer and the segment's index within it.
// 12 bytes.
struct CurveSegmentEntry {
    std::uint32_t poly_start = 0;
    std::uint32_t poly_end = 0;
    std::uint32_t local_b = 0;
    bool operator==(const CurveSegmentEntry&) const = default;
};

// One edge of a polygon outline on the GPU: the ring's first and last point
// indices, the edge's source point within the ring, the polygon.  16 bytes.
struct PolygonSegmentEntry {
    std::uint32_t ring_start = 0;
    std::uint32_t ring_end = 0;
    std::uint32_t local_idx = 0;
    std::uint32_t poly_index = 0;
    bool operator==(const PolygonSegmentEntry&) const = default;
};

// The rings of a curve or polygon layer, shared by its fill and its outline.
class ShapeRings {
public:
    // A curve: its commands converted into subpaths, each flattened at
    // max(1, subdivisions) samples per piece.  Fails (zelto::Error) only for
    // a curve too large to flatten.
    static std::shared_ptr<ShapeRings> curve(const std::vector<PathCommand>& commands, std::uint32_t subdivisions,
                                             rt::StopCheck* stop = nullptr);
    // Polygons: one ring per pair of consecutive offsets.
    static std::shared_ptr<ShapeRings> polygons(const NumericData& points, const NumericData& offsets);

    // Leaves out the rings of every element whose values leave it out under
    // the rule for values that are not finite: its fill opacity (`fill`
    // given, on the rings the fill writes), its stroke width and stroke
    // opacity (`stroke` given).  Called once, by the owner of both styles,
    // before the rings are shared.  Fails (zelto::Error) first where the
    // fill's per-polygon values do not cover every polygon the fill draws.
    void apply_value_rule(const FillStyle* fill, const StrokeStyle* stroke);

    ShapeKind kind() const { return kind_; }
    std::size_t size() const { return rings_.size(); }
    const std::vector<Polyline>& rings() const { return rings_; }
    // The element of ring k: polygon k, or 0 for every subpath of a curve.
    std::uint32_t element(std::size_t k) const { return kind_ == ShapeKind::Curve ? 0u : static_cast<std::uint32_t>(k); }
    // Whether ring k is drawn at all: every coordinate finite, and its
    // element's values not leaving it out (apply_value_rule).
    bool drawn(std::size_t k) const { return drawn_[k]; }
    // A polygon's outline closes; a curve's subpath ends where it ends.
    bool closed() const { return kind_ == ShapeKind::Polygon; }

    // Whether ring k is written to SVG (as a fill: a polygon of more than two
    // points; as an outline: a polygon of two points or more, repeats left
    // out; every subpath of a curve), and its path data: a polygon as its
    // points without repeats and " Z"; every subpath of a curve as its start
    // and every sample of every piece (coincident points kept).
    // `placed` turns false when a pixel coordinate passes the f32 range (a
    // vertex some 1e37 pixels beyond the view).
    bool in_svg(std::size_t k, bool outline) const;
    std::string svg_path(std::size_t k, const LayerPlacement& where, bool& placed) const;
    // Ring k written as the raster draws it, cut to the NDC square of half
    // side `side` around the view: clipped to it (a fill, a polygon's
    // outline: the edges the clip adds run along the square, beyond the
    // view) or, for an `open` outline, cut into the pieces that reach into
    // it; empty when nothing of it reaches the square, absent when the cut
    // does not apply (every point within kDrawReach, or an infinite side).
    // The ring's points less the placement's origin are cut and placed
    // (its `staged` and `staged_pixels`): relative to the view, a view
    // narrower than the doubles' step at its place keeps the cut's points
    // apart there.
    std::optional<std::string> svg_cut_path(std::size_t k, const far_geometry::Placement& placement, double side,
                                             bool open) const;

    // Curves: the subpaths and the samples per piece.
    const std::vector<Subpath>& subpaths() const { return subpaths_; }
    std::uint32_t subdivisions() const { return subdivisions_; }
    // The rings an outline walks and picks measure: a polygon's ring without
    // repeated points (without_repeats), a curve's polylines as they are.
    const std::vector<Polyline>& outlines() const { return kind_ == ShapeKind::Curve ? rings_ : outlines_; }
    // Polygons: the outline's points (as given, unless a ring repeats a
    // point) and its edges.
    const NumericData& points() const { return points_; }
    const std::vector<PolygonSegmentEntry>& edges() const { return edges_; }

private:
    void check_finite();

    ShapeKind kind_ = ShapeKind::Polygon;
    std::vector<Polyline> rings_;
    std::vector<Polyline> outlines_;
    std::vector<bool> drawn_;
    std::vector<Subpath> subpaths_;
    std::uint32_t subdivisions_ = 1;
    NumericData points_;
    std::vector<PolygonSegmentEntry> edges_;
};

// The points and edges of a polygon outline over the drawn rings (`drawn`),
// ring after ring; `replaced`, when given, may give a ring's points anew (a
// ring cut to a margin around the view).
std::pair<std::vector<double>, std::vector<PolygonSegmentEntry>> outline_edges(
    const std::vector<Polyline>& rings, const std::function<bool(std::size_t)>& drawn,
    const std::function<const std::vector<std::array<double, 2>>*(std::size_t)>& replaced = {});

// The values of element e that decide whether it is drawn, as every road
// takes them before they are clamped: its own, or the background one of a
// background element where the layer enables it.
float fill_opacity_of(const FillStyle& p, std::size_t e);
float stroke_width_of(const StrokeStyle& p, std::size_t e);
float stroke_opacity_of(const StrokeStyle& p, std::size_t e);

// The fill of a curve or of a set of polygons.
class FilledShapeLayer {
public:
    // Cuts every drawn ring into triangles: the rings of more than two points
    // (for a curve: without a last point equal to the first); a ring of no
    // area gives no triangle.
    FilledShapeLayer(ViewParams view, FillStyle style, std::shared_ptr<const ShapeRings> rings);

    Task<void> draw_gpu(const GpuContext& gpu, WGPURenderPassEncoder pass);
    Task<void> draw_svg(two::svg::SvgContext& svg);
    // The layer's SVG group: one filled path per drawn ring.
    two::TwoElement svg_group() const;

    const FillStyle& params() const { return style_; }
    const ViewParams& view() const { return view_; }
    const ShapeRings& rings() const { return *rings_; }
    const std::vector<Subpath>& subpaths() const { return rings_->subpaths(); }
    // Triangle corners (x, y as Float32; where the camera needs it, as
    // Float64 relative to the view: `placement().relative()`) and the
    // element of each (Uint32).
    const NumericData& vertices() const { return vertices_; }
    const NumericData& vertex_color_index() const { return vertex_color_index_; }
    const far_geometry::Placement& placement() const { return placement_; }

private:
    ViewParams view_;
    FillStyle style_;
    far_geometry::Placement placement_;
    std::shared_ptr<const ShapeRings> rings_;
    NumericData vertices_;
    NumericData vertex_color_index_;
};

inline constexpr std::size_t kStrokedCurveUniformsSize = kStrokedLayerUniforms.size;
inline constexpr std::size_t kStrokedPolygonUniformsSize = kStrokedLayerUniforms.size;

// The outline of a curve (round joins and caps, open subpaths) or of a set of
// polygons (mitred corners, closed rings).
class StrokedShapeLayer {
public:
    StrokedShapeLayer(ViewParams view, StrokeStyle style, std::shared_ptr<const ShapeRings> rings);

    Task<void> draw_gpu(const GpuContext& gpu, WGPURenderPassEncoder pass);
    Task<void> draw_svg(two::svg::SvgContext& svg);
    two::TwoElement svg_group() const;

    using ModuleUniforms = StrokedModuleUniforms;
    std::array<std::uint8_t, kStrokedLayerUniforms.size> uniform_bytes(const ModuleUniforms& modules) const;

    const StrokeStyle& params() const { return style_; }
    const ViewParams& view() const { return view_; }
    const ShapeRings& rings() const { return *rings_; }
    const std::vector<Subpath>& subpaths() const { return rings_->subpaths(); }
    const std::vector<Polyline>& polylines() const { return rings_->rings(); }
    const std::vector<PolygonSegmentEntry>& segments() const { return rings_->edges(); }
    const far_geometry::Placement& placement() const { return placement_; }

    // Curves: the points of every finite polyline of at least two points, and
    // their segments.
    struct GpuGeometry {
        std::vector<float> points;  // x, y per point
        std::vector<CurveSegmentEntry> segments;
    };
    static GpuGeometry gpu_geometry(const std::vector<Polyline>& polylines);

    // Polygons: the outline's edges, n for a ring of n >= 2 finite points.
    static std::vector<PolygonSegmentEntry> build_segments(const NumericData& points, const NumericData& offsets);

    // How far a polygon's miter corner reaches, in half stroke widths: an
    // SVG viewer's default stroke-miterlimit.
    static constexpr double kMiterLimit = 4.0;

    // Polygons: for each edge, whether the outline's corners at its two ends
    // are bevelled (bit 0: at its first point, bit 1: at its second), each
    // corner's miter measured against kMiterLimit in f64 on the screen, from
    // the points placed by `place`, as an SVG viewer measures it on the SVG's
    // coordinates; the f32 arithmetic of a vertex stage would mitre a corner
    // a hair beyond the limit.  The stage keeps its own tests of edges too
    // short to turn.
    static std::vector<std::uint32_t> bevelled_corners(const far_geometry::NdcPlacement& place,
                                                       const NumericData& points,
                                                       const std::vector<PolygonSegmentEntry>& edges);

    // Polygons: the points and edges of the GPU draw where a ring reaches so
    // far beyond the view that the vertex stage would lose it: such a ring cut
    // to a square around the view; every other ring as given.  Absent when
    // every ring is drawn as given.  The points are those the vertex stage
    // is given: relative to the view where the camera needs it (GpuPlacement).
    std::optional<std::pair<NumericData, std::vector<PolygonSegmentEntry>>> far_rings() const;

    // The kind's template with the shared functions, the points' texel type
    // (polygons) and the modules (stroke colour, width, opacity, filtering,
    // selection) filled in.
    static std::string shader_source(ShapeKind kind, DataTextureFormat points,
                                     const std::array<std::string_view, 5>& modules);

private:
    void record_draw(const GpuContext& gpu, WGPURenderPassEncoder pass) const;

    ViewParams view_;
    StrokeStyle style_;
    far_geometry::Placement placement_;
    std::shared_ptr<const ShapeRings> rings_;
};

// The fill and outline sublayers under the names and parameter records of
// the curve and polygon layers that build them.
struct FilledCurveLayerParams : FillStyle {
    PathCommands commands;
    std::uint32_t subdivisions = 32;  // the draws use at least 1
};
struct FilledPolygonLayerParams : FillStyle {
    NumericData points;           // x0, y0, x1, y1, ... of all rings
    NumericData polygon_offsets;  // polygon k: points offsets[k] .. offsets[k + 1]
};
struct StrokedCurveLayerParams : StrokeStyle {
    PathCommands commands;
    std::uint32_t subdivisions = 32;  // the draws use at least 1
};
struct StrokedPolygonLayerParams : StrokeStyle {
    NumericData points;           // x0, y0, x1, y1, ... of all rings
    NumericData polygon_offsets;  // polygon k: points offsets[k] .. offsets[k + 1]
};

// The rings of the sublayer parameters.
std::shared_ptr<ShapeRings> shape_rings(const ViewParams& view, const PathCommands& commands,
                                        std::uint32_t subdivisions, std::string_view what);
inline std::shared_ptr<ShapeRings> shape_rings(const NumericData& points, const NumericData& offsets) {
    return ShapeRings::polygons(points, offsets);
}

template <class Params, class Base>
class NamedShapeLayer : public Base {
public:
    NamedShapeLayer(ViewParams view, const Params& p)
        : Base(view, p, rings_of(view, p)) {}

private:
    // The rings, under the rule for the sublayer's own values.
    static std::shared_ptr<const ShapeRings> rings_of(const ViewParams& view, const Params& p) {
        std::shared_ptr<ShapeRings> rings;
        if constexpr (requires { p.commands; })
            rings = shape_rings(view, p.commands, p.subdivisions, "the flattening of the curve");
        else
            rings = shape_rings(p.points, p.polygon_offsets);
        if constexpr (std::is_base_of_v<FillStyle, Params>)
            rings->apply_value_rule(&p, nullptr);
        else
            rings->apply_value_rule(nullptr, &p);
        return rings;
    }
};

using FilledCurveLayer = NamedShapeLayer<FilledCurveLayerParams, FilledShapeLayer>;
using FilledPolygonLayer = NamedShapeLayer<FilledPolygonLayerParams, FilledShapeLayer>;
using StrokedCurveLayer = NamedShapeLayer<StrokedCurveLayerParams, StrokedShapeLayer>;
using StrokedPolygonLayer = NamedShapeLayer<StrokedPolygonLayerParams, StrokedShapeLayer>;

}  // namespace zelto::layers
