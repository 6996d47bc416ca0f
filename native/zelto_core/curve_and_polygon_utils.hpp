// Geometry shared by the curve and polygon layers: the path command
// vocabulary of a curve, its conversion into subpaths of cubic Bézier pieces
// (SVG elliptical arcs included), the flattening of a subpath into a polyline,
// the split of flat polygon coordinates into rings, an ear-clipping
// triangulator for one ring, and the margins of a curve or polygon layer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "zelto_core/async.hpp"
#include "zelto_core/common.hpp"
#include "zelto_core/json_reader.hpp"
#include "zelto_core/numeric_data.hpp"
#include "zelto_core/param_types.hpp"

namespace zelto {

// ---- path commands ---------------------------------------------------------

struct PathMoveTo {
    float x = 0, y = 0;
};
struct PathLineTo {
    float x = 0, y = 0;
};
struct PathCubicTo {
    float x1 = 0, y1 = 0, x2 = 0, y2 = 0, x = 0, y = 0;
};
struct PathQuadraticTo {
    float x1 = 0, y1 = 0, x = 0, y = 0;
};
// An SVG elliptical arc in endpoint form; the rotation is in degrees.
struct PathArcTo {
    float rx = 0, ry = 0, x_axis_rotation = 0;
    bool large_arc = false, sweep = false;
    float x = 0, y = 0;
};
struct PathClose {};

// One command of a curve.  Read from JSON as an object whose "type" key holds
// the tag ("move_to", "line_to", "cubic_to", "quadratic_to", "arc_to",
// "close") and whose other keys are the fields, or as an array [tag, fields in
// declaration order...].
struct PathCommand {
    using Value = std::variant<PathMoveTo, PathLineTo, PathCubicTo, PathQuadraticTo, PathArcTo, PathClose>;
    Value value;
};

// A command list shared, read-only, by the layers of one curve.
using PathCommands = std::shared_ptr<const std::vector<PathCommand>>;

namespace json {
template <>
struct Reader<PathCommand> {
    static PathCommand read(const Json& v);
};
}  // namespace json

// ---- cubic pieces and polylines ----------------------------------------------

struct Point64 {
    double x = 0, y = 0;
    bool operator==(const Point64&) const = default;
};

// One cubic Bézier piece.
struct CubicSegment {
    Point64 p0, p1, p2, p3;
};

using Subpath = std::vector<CubicSegment>;
using PointF32 = std::array<float, 2>;
using PointF64 = std::array<double, 2>;
// An open list of points: a polyline, or a ring whose first point is not repeated.
using Polyline = std::vector<PointF32>;

// Margins in pixels: left, top, right, bottom.
struct ResolvedMargins {
    double left = 0, top = 0, right = 0, bottom = 0;
};

namespace curve_and_polygon_utils {

// A curve may hold at most this many cubic pieces, and its flattened
// polylines at most this many points together; more fails the layer.
inline constexpr std::uint64_t kMaxCurveSegments = std::uint64_t{1} << 22;
inline constexpr std::uint64_t kMaxCurvePoints = std::uint64_t{1} << 24;

// The subpaths of a command list; none of them is empty.  Fails (zelto::Error)
// only when the curve would exceed kMaxCurveSegments pieces.
std::vector<Subpath> commands_to_subpaths(const std::vector<PathCommand>& commands);

// The point of a cubic piece at t (u = 1 - t), in 64-bit floats.
Point64 cubic_point(const CubicSegment& s, double t);

// The polyline of a subpath sampled at `subdivisions` steps per piece,
// straight pieces ("line_to", "close") included; a point equal to the last
// kept one is dropped.  Fails when the polyline would exceed kMaxCurvePoints points.
// `stop`, when given, is polled once per point.
Polyline flatten_subpath(const Subpath& subpath, std::uint32_t subdivisions, rt::StopCheck* stop = nullptr);

// Every subpath flattened, the total size checked against kMaxCurvePoints
// first.
std::vector<Polyline> flatten_subpaths(const std::vector<Subpath>& subpaths, std::uint32_t subdivisions,
                                       rt::StopCheck* stop = nullptr);

// The point range [start, end) of polygon k: offsets[k] and offsets[k + 1]
// as unsigned 32-bit indices (fractions cut, negative and NaN 0, saturating),
// cut to the `point_count` points there are; empty when end <= start.
struct PointRange {
    std::uint32_t start = 0, end = 0;
};
std::vector<PointRange> polygon_ranges(const NumericData& polygon_offsets, std::size_t point_count);

// One ring per polygon (offsets.len() - 1 of them, none with fewer than two
// offsets); point i of ring k is (coordinates[2(start+i)], coordinates[2(start+i)+1]).
// Offsets beyond the points are cut to the points there are.
std::vector<Polyline> polygon_rings_from_flat(const NumericData& coordinates, const NumericData& polygon_offsets);

// Whether every coordinate of the points is finite.  A polygon with a vertex
// that is not (infinite, or not a number) is not drawn on any road, neither its
// fill nor its outline, and answers no pick.
bool all_finite(std::span<const PointF32> points);

// The same for points first .. last - 1 of a flat (x, y, x, y, ...) column.
bool all_finite(const NumericData& coordinates, std::size_t first, std::size_t last);

// The layer's bounds when present (absent sides 0), else the view's margins.
ResolvedMargins resolve_margins(const std::optional<MarginParams>& bounds, const std::optional<MarginParams>& view_margins);

// The ear clipper takes time growing with the product of a ring's corners and
// its corners that are not convex (and faster still for self-intersecting
// rings): a ring is refused when that product, or the steps actually taken,
// would pass this many.
inline constexpr std::uint64_t kMaxEarClipSteps = std::uint64_t{1} << 29;

// Ear clipping of one ring without holes: corner indices into the ring, three
// per triangle, covering its interior.  Rings of fewer than three points,
// collinear and zero-area rings, and rings with a coordinate that is not
// finite give no triangle.  Corners that enclose nothing (repeated points,
// straight runs, spikes that turn back along themselves) are left out before
// clipping, so a ring that touches itself along a spike fills what an SVG
// viewer fills.  Fails (zelto::Error) for a ring too large or too
// tangled to clip within kMaxEarClipSteps steps; `stop`, when given, is polled
// as the clipper goes.
//
// A corner's turn is measured in f64 from rounded coordinate differences:
// it holds while the ring's coordinates lie within some 2^50 of the ring's
// own size.  Rings reaching far beyond the view are clipped to a margin
// around it first (far_geometry::fill_ring), so this holds where it matters.
std::vector<std::uint32_t> triangulate_ring(std::span<const PointF64> ring, rt::StopCheck* stop = nullptr);
std::vector<std::uint32_t> triangulate_ring(const Polyline& ring, rt::StopCheck* stop = nullptr);

// Twice the signed area of the closed ring (shoelace sum in 32-bit floats).
float ring_twice_signed_area(const Polyline& ring);


// The ring as an outline walks it: each point equal to the one before it (or,
// for the last, to the first) left out, so a closing point repeating the
// first, or a vertex given twice, adds no edge of zero length.
Polyline without_repeats(const Polyline& ring);

}  // namespace curve_and_polygon_utils
}  // namespace zelto
