#include "zelto_core/layers/shape_layers.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <span>
#include <utility>

#include "zelto_core/color_mode.hpp"
#include "zelto_core/emphasis_mode.hpp"
#include "zelto_core/layers/far_geometry.hpp"
#include "zelto_core/scalar_mode.hpp"
#include "zelto_core/shader_builder.hpp"
#include "zelto_core/shader_modules.hpp"
#include "zelto_core/two/svg.hpp"

namespace zelto::layers {

namespace cpu = curve_and_polygon_utils;

// ---- rings ---------------------------------------------------------------------

std::shared_ptr<ShapeRings> ShapeRings::curve(const std::vector<PathCommand>& commands, std::uint32_t subdivisions,
                                              rt::StopCheck* stop) {
    auto out = std::make_shared<ShapeRings>();
    out->kind_ = ShapeKind::Curve;
    out->subdivisions_ = std::max<std::uint32_t>(1, subdivisions);
    out->subpaths_ = cpu::commands_to_subpaths(commands);
    out->rings_ = cpu::flatten_subpaths(out->subpaths_, out->subdivisions_, stop);
    out->check_finite();
    return out;
}

std::shared_ptr<ShapeRings> ShapeRings::polygons(const NumericData& points, const NumericData& offsets) {
    auto out = std::make_shared<ShapeRings>();
    out->kind_ = ShapeKind::Polygon;
    out->points_ = points;
    out->rings_ = cpu::polygon_rings_from_flat(points, offsets);
    out->edges_ = StrokedShapeLayer::build_segments(points, offsets);
    out->check_finite();
    // The outline walks each ring without its repeated points (a closing
    // point as GeoJSON writes it, a vertex given twice): an edge of no length
    // would take the join away from its corner.  Only where a ring repeats a
    // point are the outline's points written anew.
    bool repeats = false;
    out->outlines_.reserve(out->rings_.size());
    for (const Polyline& ring : out->rings_) {
        out->outlines_.push_back(cpu::without_repeats(ring));
        repeats = repeats || out->outlines_.back().size() != ring.size();
    }
    if (repeats) {
        auto [xy, edges] = outline_edges(out->outlines_, [&](std::size_t k) { return out->drawn_[k]; });
        out->points_ = NumericData(far_geometry::rounded_f32(xy));
        out->edges_ = std::move(edges);
    }
    return out;
}

std::pair<std::vector<double>, std::vector<PolygonSegmentEntry>> outline_edges(
    const std::vector<Polyline>& rings, const std::function<bool(std::size_t)>& drawn,
    const std::function<const std::vector<far_geometry::Point2>*(std::size_t)>& replaced) {
    std::vector<double> xy;
    std::vector<PolygonSegmentEntry> edges;
    const auto add_ring = [&](std::size_t k, std::size_t n, const auto& point) {
        const auto start = static_cast<std::uint32_t>(xy.size() / 2);
        for (std::size_t i = 0; i < n; ++i) {
            xy.push_back(point(i)[0]);
            xy.push_back(point(i)[1]);
        }
        if (n < 2) return;
        const auto end = static_cast<std::uint32_t>(start + n);
        for (std::uint32_t i = 0; i < n; ++i) edges.push_back({start, end - 1, i, static_cast<std::uint32_t>(k)});
    };
    for (std::size_t k = 0; k < rings.size(); ++k) {
        if (!drawn(k)) continue;
        const std::vector<far_geometry::Point2>* other = replaced ? replaced(k) : nullptr;
        if (other) add_ring(k, other->size(), [&](std::size_t i) { return (*other)[i]; });
        else add_ring(k, rings[k].size(), [&](std::size_t i) { return rings[k][i]; });
    }
    return {std::move(xy), std::move(edges)};
}

void ShapeRings::check_finite() {
    drawn_.resize(rings_.size());
    for (std::size_t k = 0; k < rings_.size(); ++k) drawn_[k] = cpu::all_finite(rings_[k]);
}

void ShapeRings::apply_value_rule(const FillStyle* fill, const StrokeStyle* stroke) {
    if (fill && kind_ == ShapeKind::Polygon) {
        // Per-polygon values must cover every polygon that is filled (an
        // empty polygon is never read): checked once here, so that the
        // raster, SVG and pick roads fail alike.
        std::size_t filled = 0;
        for (std::size_t k = 0; k < rings_.size(); ++k)
            if (rings_[k].size() > 2) filled = k + 1;
        require_per_element_values("fill_color", fill->fill_color, filled, "polygon");
        require_per_element_values("fill_opacity", fill->fill_opacity, filled, "polygon");
        require_per_element_values("selection_criteria", fill->selection_criteria, filled, "polygon");
        require_per_element_values("filtering_criteria", fill->filtering_criteria, filled, "polygon");
    }
    bool any = false;
    for (std::size_t k = 0; k < rings_.size(); ++k) {
        if (!drawn_[k]) continue;
        const std::uint32_t e = element(k);
        // The fill reads its values on the rings it writes; an absent one
        // reads as a number.
        const float fill_opacity = fill && in_svg(k, false) ? fill_opacity_of(*fill, e) : 1.0f;
        const float width = stroke ? stroke_width_of(*stroke, e) : 0.0f;
        const float stroke_opacity = stroke ? stroke_opacity_of(*stroke, e) : 1.0f;
        drawn_[k] = drawn_by_values({}, {fill_opacity}, width, stroke_opacity);
        any = any || !drawn_[k];
    }
    if (any) std::erase_if(edges_, [&](const PolygonSegmentEntry& s) { return !drawn_[s.poly_index]; });
}

bool ShapeRings::in_svg(std::size_t k, bool outline) const {
    if (!drawn_[k]) return false;
    if (kind_ == ShapeKind::Curve) return !subpaths_[k].empty();
    // A polygon of two points is outlined as the segment there and back.
    return outline ? outlines_[k].size() >= 2 : rings_[k].size() > 2;
}

std::string ShapeRings::svg_path(std::size_t k, const LayerPlacement& where, bool& placed) const {
    std::string d;
    if (kind_ == ShapeKind::Polygon) {
        const Polyline& ring = outlines_[k];
        for (std::size_t i = 0; i < ring.size(); ++i)
            placed &= curve_svg::append_point(d, i == 0 ? "M" : " L", where, ring[i][0], ring[i][1]);
        d += " Z";
        return d;
    }
    const Subpath& subpath = subpaths_[k];
    if (subpath.empty()) return d;
    const std::uint32_t n = subdivisions_;
    placed &= curve_svg::append_point(d, "M", where, json::to_f32(subpath.front().p0.x),
                                      json::to_f32(subpath.front().p0.y));
    for (const CubicSegment& s : subpath) {
        for (std::uint32_t l = 1; l <= n; ++l) {
            const Point64 b = cpu::cubic_point(s, static_cast<double>(l) / static_cast<double>(n));
            placed &= curve_svg::append_point(d, " L", where, json::to_f32(b.x), json::to_f32(b.y));
        }
    }
    return d;
}

std::optional<std::string> ShapeRings::svg_cut_path(std::size_t k, const far_geometry::Placement& placement,
                                                    double side, bool open) const {
    // The raster's cut (see far_geometry): its points lie within the square,
    // a few thousand pixels at most from the view.
    const LayerPlacement& where = placement.staged_pixels();
    const far_geometry::NdcPlacement& place = placement.staged();
    const far_geometry::Point2 origin = placement.origin();
    std::string d;
    const auto append = [&](const auto& points, std::string_view close) {
        for (std::size_t i = 0; i < points.size(); ++i)
            curve_svg::append_point(d, d.empty() ? "M" : (i == 0 ? " M" : " L"), where, points[i][0], points[i][1]);
        if (!points.empty()) d += close;
    };
    if (open) {
        auto pieces = far_geometry::cut_polyline(place, far_geometry::less_origin(rings_[k], origin), side);
        if (!pieces) return std::nullopt;
        for (const auto& piece : *pieces) append(piece, "");
        return d;
    }
    if (!std::isfinite(side)) return std::nullopt;
    const std::vector<far_geometry::Point2> given = far_geometry::less_origin(outlines()[k], origin);
    bool far = false;
    for (const far_geometry::Point2& q : given)
        far = far || far_geometry::beyond(place(q[0], q[1]), far_geometry::kDrawReach);
    if (!far) return std::nullopt;
    append(far_geometry::clip_polygon(place, given, side), " Z");
    return d;
}

std::shared_ptr<ShapeRings> shape_rings(const ViewParams& view, const PathCommands& commands,
                                        std::uint32_t subdivisions, std::string_view what) {
    static const auto& kNone = *new const std::vector<PathCommand>;  // never destroyed
    rt::StopCheck stop = view.stop_check(std::string(what));
    return ShapeRings::curve(commands ? *commands : kNone, subdivisions, &stop);
}

// ---- SVG -------------------------------------------------------------------------

namespace {

// The group of a layer with one path per ring written, `style(k, path)`
// giving the path of ring k its colours.  A ring reaching beyond the margin
// around the view is cut as the raster cuts it: to the NDC square of half
// side `side(place, k)`, into open pieces when `open`; so the document's
// coordinates stay within a few view sizes, where SVG viewers draw them
// right.  A curve is one element: filtered out, its group stays empty.
template <class Side, class Style>
two::TwoElement shape_group(const far_geometry::Placement& placement, const std::string& layer_id,
                            const std::vector<EmphasisCriteria>& filtering, const ShapeRings& rings, bool outline,
                            bool open, Side side, Style style) {
    const LayerPlacement& where = placement.pixels();
    const far_geometry::NdcPlacement& place = placement.ndc();
    two::TwoGroup group = layer_group(placement.area(), layer_id);
    for (std::size_t k = 0; k < rings.size(); ++k) {
        if (!rings.in_svg(k, outline) || !emphasis_mode::cpu_is_included(filtering, rings.element(k))) continue;
        two::TwoPath path;
        // Rings are cut relative to the view where the raster places them so.
        if (auto cut = rings.svg_cut_path(k, placement, side(place, k), open)) {
            if (cut->empty()) continue;
            path.d = std::move(*cut);
        } else {
            bool placed = true;
            path.d = rings.svg_path(k, where, placed);
        }
        path.opacity = 1.0;
        style(rings.element(k), where, path);
        group.children.emplace_back(std::move(path));
    }
    return two::TwoElement(std::move(group));
}

void write_group(two::svg::SvgContext& svg, two::TwoElement group) {
    std::vector<two::TwoElement> elements;
    elements.push_back(std::move(group));
    two::svg::update_svg(svg, elements);
}

// The colour of element k: its own, or the background colour of a
// background element.
Rgb8 element_color(const std::optional<ColorMode>& mode, std::size_t k, bool background, bool enable,
                   const std::optional<Rgb8>& background_color) {
    return emphasis_mode::style_value(background, enable, background_color, curve_gpu::kDefaultBackground, [&] {
        const auto domain = color_mode::cpu_domain(mode);
        const Rgb c = color_mode::cpu_fill_color(mode, k, domain.first, domain.second);
        return Rgb8{c.r, c.g, c.b};
    });
}

}  // namespace

// ---- fill ------------------------------------------------------------------------

FilledShapeLayer::FilledShapeLayer(ViewParams view, FillStyle style, std::shared_ptr<const ShapeRings> rings)
    : view_(std::move(view)),
      style_(std::move(style)),
      placement_(curve_placement(view_, style_)),
      rings_(std::move(rings)) {
    const ShapeRings& r = *rings_;
    // Where the camera needs it, the corners are kept relative to the view
    // (in f64), as the vertex stage is given them.
    const bool relative = placement_.relative();
    rt::StopCheck stop = view_.stop_check(r.kind() == ShapeKind::Curve ? "the triangulation of the filled curve"
                                                                       : "the triangulation of the filled polygons");
    std::vector<double> xy;
    std::vector<std::uint32_t> owner;
    for (std::size_t k = 0; k < r.size(); ++k) {
        if (!r.drawn(k)) continue;
        Polyline ring = r.rings()[k];
        if (r.kind() == ShapeKind::Curve) {
            // A subpath that returns to its start closes there; a ring of no
            // area encloses nothing.
            if (ring.size() < 2) continue;
            // No tolerance in data units: the same shape fills alike at any
            // scale and offset of its data, and as the polygon of its points
            // (the triangulation gives a ring of no area no triangle).
            if (ring.back() == ring.front()) ring.pop_back();
        }
        if (ring.size() <= 2) continue;
        owner.resize(owner.size() + far_geometry::fill_ring(placement_.ndc(), ring, xy, relative, &stop),
                     r.element(k));
    }
    vertices_ = relative ? NumericData(std::move(xy)) : NumericData(far_geometry::rounded_f32(xy));
    vertex_color_index_ = NumericData(std::move(owner));
}

Task<void> FilledShapeLayer::draw_gpu(const GpuContext& gpu, WGPURenderPassEncoder pass) {
    if (vertices_.empty()) co_return;
    TriangulatedLayerParams t;
    static_cast<FillStyle&>(t) = style_;
    t.vertices = vertices_;
    t.vertex_color_index = vertex_color_index_;
    TriangulatedLayer layer(view_, std::move(t), placement_);
    co_await layer.draw_gpu(gpu, pass);
}

two::TwoElement FilledShapeLayer::svg_group() const {
    const FillStyle& p = style_;
    // A curve filtered out is one element filtered out: its group stays empty.
    return shape_group(placement_, p.layer_id, p.filtering_criteria, *rings_, false, false,
                       [](const far_geometry::NdcPlacement&, std::size_t) { return far_geometry::kDrawReach; },
                       [&](std::size_t k, const LayerPlacement&, two::TwoPath& path) {
                           const bool background = !emphasis_mode::cpu_is_included(p.selection_criteria, k);
                           const Rgb8 color = element_color(p.fill_color, k, background, p.enable_background_fill_color,
                                                            p.background_fill_color);
                           path.fill = two::TwoColor::rgb(color[0], color[1], color[2]);
                           path.fill_opacity = opacity_in_range(fill_opacity_of(p, k));
                       });
}

Task<void> FilledShapeLayer::draw_svg(two::svg::SvgContext& svg) {
    write_group(svg, svg_group());
    co_return;
}

// ---- outline: geometry -------------------------------------------------------------

StrokedShapeLayer::StrokedShapeLayer(ViewParams view, StrokeStyle style, std::shared_ptr<const ShapeRings> rings)
    : view_(std::move(view)),
      style_(std::move(style)),
      placement_(curve_placement(view_, style_)),
      rings_(std::move(rings)) {}

StrokedShapeLayer::GpuGeometry StrokedShapeLayer::gpu_geometry(const std::vector<Polyline>& polylines) {
    GpuGeometry g;
    for (const Polyline& line : polylines) {
        if (line.size() < 2 || !cpu::all_finite(line)) continue;
        const auto start = static_cast<std::uint32_t>(g.points.size() / 2);
        const auto count = static_cast<std::uint32_t>(line.size());
        for (const PointF32& p : line) {
            g.points.push_back(p[0]);
            g.points.push_back(p[1]);
        }
        for (std::uint32_t b = 0; b + 1 < count; ++b) g.segments.push_back({start, start + count - 1, b});
    }
    return g;
}

std::vector<PolygonSegmentEntry> StrokedShapeLayer::build_segments(const NumericData& points,
                                                                   const NumericData& offsets) {
    std::vector<PolygonSegmentEntry> out;
    const auto ranges = cpu::polygon_ranges(offsets, points.len() / 2);
    for (std::size_t k = 0; k < ranges.size(); ++k) {
        const auto [start, end] = ranges[k];
        if (end - start < 2 || !cpu::all_finite(points, start, end)) continue;
        for (std::uint32_t i = 0; i < end - start; ++i)
            out.push_back({start, end - 1, i, static_cast<std::uint32_t>(k)});
    }
    return out;
}

std::vector<std::uint32_t> StrokedShapeLayer::bevelled_corners(const far_geometry::NdcPlacement& place,
                                                                const NumericData& points,
                                                                const std::vector<PolygonSegmentEntry>& edges) {
    const auto at = [&](std::uint32_t i) {
        const far_geometry::Point2 n = place(points.get_f64(2 * std::size_t{i}), points.get_f64(2 * std::size_t{i} + 1));
        return far_geometry::Point2{(n[0] + 1.0) * 0.5 * place.width, (n[1] + 1.0) * 0.5 * place.height};
    };
    // The join at b between the edges a -> b and b -> c: its miter reaches
    // 1 / sin(half the turn) half widths, sin(half the turn) being the cosine
    // between the bisector of the edges' normals and either normal.
    const auto bevelled = [](const far_geometry::Point2& a, const far_geometry::Point2& b,
                             const far_geometry::Point2& c) {
        const double ax = b[0] - a[0], ay = b[1] - a[1], bx = c[0] - b[0], by = c[1] - b[1];
        const double la = std::hypot(ax, ay), lb = std::hypot(bx, by);
        if (!(la > 0.0) || !(lb > 0.0)) return false;
        const double nx = -ay / la - by / lb, ny = ax / la + bx / lb;  // the sum of the normals
        const double lm = std::hypot(nx, ny);
        if (!(lm > 0.0)) return false;
        const double sin_half = (nx * -by + ny * bx) / (lm * lb);
        return sin_half * kMiterLimit < 1.0;
    };
    std::vector<std::uint32_t> out;
    out.reserve(edges.size());
    for (const PolygonSegmentEntry& e : edges) {
        const std::uint32_t n = e.ring_end - e.ring_start + 1;
        const auto point = [&](std::uint32_t k) { return at(e.ring_start + (e.local_idx + k) % n); };
        const far_geometry::Point2 prev = point(n - 1), src = point(0), dst = point(1), next = point(2);
        out.push_back((bevelled(prev, src, dst) ? 1u : 0u) | (bevelled(src, dst, next) ? 2u : 0u));
    }
    return out;
}

float fill_opacity_of(const FillStyle& p, std::size_t e) {
    const bool background = !emphasis_mode::cpu_is_included(p.selection_criteria, e);
    return emphasis_mode::style_value(background, p.enable_background_fill_opacity, p.background_fill_opacity,
                                      [&] { return value_at(p.fill_opacity, e, 1.0f); });
}

float stroke_width_of(const StrokeStyle& p, std::size_t e) {
    const bool background = !emphasis_mode::cpu_is_included(p.selection_criteria, e);
    return emphasis_mode::style_value(background, p.enable_background_stroke_width, p.background_stroke_width,
                                      [&] { return value_at(p.stroke_width, e, 1.0f); });
}

float stroke_opacity_of(const StrokeStyle& p, std::size_t e) {
    const bool background = !emphasis_mode::cpu_is_included(p.selection_criteria, e);
    return emphasis_mode::style_value(background, p.enable_background_stroke_opacity, p.background_stroke_opacity,
                                      [&] { return value_at(p.stroke_opacity, e, 1.0f); });
}

// ---- outline: SVG ----------------------------------------------------------------

two::TwoElement StrokedShapeLayer::svg_group() const {
    const StrokeStyle& p = style_;
    const bool round = rings_->kind() == ShapeKind::Curve;
    // The square the raster cuts the outline to (record_draw): room for the
    // stroke, and for a polygon's miters.
    const auto side = [&](const far_geometry::NdcPlacement& place, std::size_t k) {
        const far_geometry::Point2 reach = place.stroke_reach(stroke_width_of(p, round ? 0 : k), p.stroke_width_unit_mode);
        return far_geometry::kDrawReach + (round ? 1.0 : kMiterLimit) * std::fmax(reach[0], reach[1]);
    };
    return shape_group(
        placement_, p.layer_id, p.filtering_criteria, *rings_, true, round, side,
        [&](std::size_t k, const LayerPlacement& where, two::TwoPath& path) {
            const bool background = !emphasis_mode::cpu_is_included(p.selection_criteria, k);
            const Rgb8 color = element_color(p.stroke_color, k, background, p.enable_background_stroke_color,
                                             p.background_stroke_color);
            path.stroke = two::TwoColor::rgb(color[0], color[1], color[2]);
            path.stroke_width = where.line_width(stroke_width_of(p, k), p.stroke_width_unit_mode);
            path.stroke_opacity = opacity_in_range(stroke_opacity_of(p, k));
            if (round) {
                path.stroke_linecap = "round";
                path.stroke_linejoin = "round";
            }
        });
}

Task<void> StrokedShapeLayer::draw_svg(two::svg::SvgContext& svg) {
    write_group(svg, svg_group());
    co_return;
}

// ---- outline: GPU ----------------------------------------------------------------

std::array<std::uint8_t, kStrokedLayerUniforms.size> StrokedShapeLayer::uniform_bytes(
    const ModuleUniforms& m) const {
    return stroked_uniform_bytes(view_, placement_, style_, m);
}

std::string StrokedShapeLayer::shader_source(ShapeKind kind, DataTextureFormat points,
                                             const std::array<std::string_view, 5>& modules) {
    ShaderBuilder b =
        layer_shader(kind == ShapeKind::Curve ? "stroked_curve_layer.wgsl" : "stroked_polygon_layer.wgsl")
            .define("stroked_layer_common", shader_modules::embedded_template("stroked_layer_common.wgsl"));
    if (kind == ShapeKind::Polygon) b = std::move(b).inject_dtype("points", points);
    return with_stroke_modules(std::move(b), modules);
}

std::optional<std::pair<NumericData, std::vector<PolygonSegmentEntry>>> StrokedShapeLayer::far_rings() const {
    namespace far = far_geometry;
    const StrokeStyle& p = style_;
    // Where the camera needs it, the rings are cut relative to the view (in
    // f64), as the vertex stage is given them.
    const bool relative = placement_.relative();
    const far::Point2 o = placement_.origin();
    const far::NdcPlacement& place = placement_.staged();
    const auto& rings = rings_->outlines();
    std::vector<std::optional<std::vector<far::Point2>>> clipped(rings.size());
    bool any = false;
    for (std::size_t k = 0; k < rings.size(); ++k) {
        const Polyline& ring = rings[k];
        if (ring.size() < 2 || !rings_->drawn(k)) continue;
        bool far_ring = false, finite = true;
        std::vector<far::Point2> given = far::less_origin(ring, o);
        for (const far::Point2& q : given) {
            const far::Point2 n = place(q[0], q[1]);
            finite = finite && std::isfinite(n[0] + n[1]);
            far_ring = far_ring || far::beyond(n, far::kDrawReach);
        }
        if (relative) clipped[k] = given;
        if (!far_ring || !finite) continue;
        const far::Point2 reach = place.stroke_reach(stroke_width_of(p, k), p.stroke_width_unit_mode);
        const double side = far::kDrawReach + kMiterLimit * std::fmax(reach[0], reach[1]);
        if (!std::isfinite(side)) continue;
        clipped[k] = far::clip_polygon(place, given, side);
        any = true;
    }
    if (!any) return std::nullopt;
    // Every drawn ring again, the cut ones replaced (relative to the view:
    // every one), each edge with its polygon.
    auto [xy, edges] = outline_edges(
        rings, [&](std::size_t k) { return rings_->drawn(k); },
        [&](std::size_t k) { return clipped[k] ? &*clipped[k] : nullptr; });
    return std::pair{NumericData(far::rounded_f32(xy)), std::move(edges)};
}

namespace {

// What the outline shader reads besides the uniforms and the modules: the
// points (binding 1: a storage buffer of vec2<f32> for curves, a data texture
// for polygons) and the segments (binding 2), with the draw's counts.
struct OutlineGeometry {
    std::vector<float> curve_points;
    NumericData polygon_points;
    std::vector<std::uint32_t> segment_words;
    std::uint32_t vertices = 4;
    std::uint32_t instances = 0;
};

// The curve's drawn polylines, those reaching far beyond the view cut to the
// pieces near it: the square leaves room for the stroke, so the caps at the
// cuts lie beyond the view.  Placed relative to the view (`placed`), the
// points less its origin, cut there in f64.
OutlineGeometry curve_outline(const far_geometry::Placement& placement, double side, const ShapeRings& rings) {
    const std::vector<Polyline>& polylines = rings.rings();
    std::vector<Polyline> cut;
    bool changed = false;  // whether `cut` differs from the polylines
    const auto rounded = [](const std::vector<far_geometry::Point2>& line) {
        Polyline out;
        out.reserve(line.size());
        for (const far_geometry::Point2& q : line) out.push_back({json::to_f32(q[0]), json::to_f32(q[1])});
        return out;
    };
    const far_geometry::NdcPlacement& place = placement.ndc();
    for (std::size_t k = 0; k < polylines.size(); ++k) {
        const Polyline& line = polylines[k];
        if (!rings.drawn(k)) {
            changed = true;
            continue;
        }
        if (placement.relative()) {
            // Cut relative to the view, in f64.
            changed = true;
            const std::vector<far_geometry::Point2> given = far_geometry::less_origin(line, placement.origin());
            auto pieces = far_geometry::cut_polyline(placement.staged(), given, side);
            if (!pieces) cut.push_back(rounded(given));
            else
                for (const auto& piece : *pieces) cut.push_back(rounded(piece));
            continue;
        }
        auto pieces = far_geometry::cut_polyline(place, line, side);
        if (!pieces) {
            cut.push_back(line);
            continue;
        }
        changed = true;
        for (Polyline& piece : *pieces) cut.push_back(std::move(piece));
    }
    auto geometry = StrokedShapeLayer::gpu_geometry(changed ? cut : polylines);
    OutlineGeometry out;
    out.curve_points = std::move(geometry.points);
    for (const CurveSegmentEntry& s : geometry.segments)
        out.segment_words.insert(out.segment_words.end(), {s.poly_start, s.poly_end, s.local_b});
    out.vertices = 38;
    out.instances = static_cast<std::uint32_t>(std::min<std::size_t>(geometry.segments.size(), 0xFFFFFFFFu));
    return out;
}

OutlineGeometry polygon_outline(const NumericData& points, const std::vector<PolygonSegmentEntry>& edges,
                                const std::vector<std::uint32_t>& bevels) {
    OutlineGeometry out;
    out.polygon_points = points;
    out.vertices = 7;  // the edge's quad, then its bevel (stroked_polygon_layer.wgsl)
    for (std::size_t i = 0; i < edges.size(); ++i) {
        const PolygonSegmentEntry& e = edges[i];
        out.segment_words.insert(out.segment_words.end(),
                                 {e.ring_start, e.ring_end, e.local_idx, e.poly_index, bevels[i]});
    }
    out.instances = static_cast<std::uint32_t>(std::min<std::size_t>(edges.size(), 0xFFFFFFFFu));
    return out;
}

}  // namespace

void StrokedShapeLayer::record_draw(const GpuContext& ctx, WGPURenderPassEncoder pass) const {
    const StrokeStyle& p = style_;
    const bool curve = rings_->kind() == ShapeKind::Curve;
    if (!curve && rings_->edges().empty()) return;
    const LayerRect& rect = placement_.area();
    OutlineGeometry geometry;
    // Placed relative to the view where the camera needs it.
    if (curve) {
        const far_geometry::Point2 reach =
            placement_.ndc().stroke_reach(stroke_width_of(p, 0), p.stroke_width_unit_mode);
        geometry = curve_outline(placement_, far_geometry::kDrawReach + std::fmax(reach[0], reach[1]), *rings_);
    } else {
        // Rings reaching far beyond the view are drawn cut to the square
        // around it (with room for the stroke and its miters): the edges the
        // cut adds run along the square, beyond the view.
        const auto cut = far_rings();
        std::optional<NumericData> relative;
        const std::vector<PolygonSegmentEntry>& edges = cut ? cut->second : rings_->edges();
        // The corners measured on the points as given, or as cut (relative
        // to the view where the cut is).
        const auto bevels = bevelled_corners(cut ? placement_.staged() : placement_.ndc(),
                                             cut ? cut->first : rings_->points(), edges);
        geometry =
            polygon_outline(cut ? cut->first : placement_.gpu().interleaved(rings_->points(), relative), edges, bevels);
    }
    if (geometry.instances == 0) return;
    const auto area = draw_area(rect, view_.width, view_.height, ctx.max_texture_dimension_2d());
    if (!area) return;
    const std::string_view name = curve ? "StrokedCurve" : "StrokedPolygon";
    const auto label = [&](std::string_view what) { return std::string(name) + " " + std::string(what); };

    // The uniforms, the points and segments, then the attribute modules at
    // consecutive bindings.
    constexpr WGPUShaderStage kVertex = WGPUShaderStage_Vertex;
    Bindings b;
    gpu::Buffer uniforms =
        uniform_block(ctx, b, label("Uniform"), kStrokedLayerUniforms.size, kVertex | WGPUShaderStage_Fragment);
    std::optional<gpu::Buffer> point_buffer;
    std::optional<DataTexture> point_texture;
    DataTextureFormat point_format = DataTextureFormat::R32Float;
    if (curve) {
        const std::uint64_t size = geometry.curve_points.size() * sizeof(float);
        point_buffer = upload_buffer(ctx, label("Points"), WGPUBufferUsage_Storage, geometry.curve_points.data(), size);
        b.buffer(point_buffer->get(), size, WGPUBufferBindingType_ReadOnlyStorage, kVertex);
    } else {
        point_texture = geometry.polygon_points.create_data_texture(ctx.device, ctx.queue, label("Points Texture"));
        point_format = point_texture->format;
        b.texture(point_texture->view.get(), texture_sample_type(point_format), kVertex);
    }
    const std::uint64_t segments_size = geometry.segment_words.size() * sizeof(std::uint32_t);
    const gpu::Buffer segments = upload_buffer(ctx, label("Segments"), WGPUBufferUsage_Storage,
                                               geometry.segment_words.data(), segments_size);
    b.buffer(segments.get(), segments_size, WGPUBufferBindingType_ReadOnlyStorage, kVertex);

    const PreparedStroke stroke = PreparedStroke::prepare(ctx.device, ctx.queue, p.stroke_color, p.stroke_width,
                                                          p.stroke_opacity, p.filtering_criteria,
                                                          p.selection_criteria, b);
    write_buffer(ctx, uniforms, uniform_bytes(stroke.module_uniforms<ModuleUniforms>()));
    const std::string source =
        shader_source(rings_->kind(), point_format,
                      {stroke.color.wgsl, stroke.width.wgsl, stroke.opacity.wgsl, stroke.emphasis.filtering.wgsl,
                       stroke.emphasis.selection.wgsl});
    const std::string labels[] = {label("BGL"), label("BG"), curve ? "stroked_curve_layer.wgsl" : "stroked_polygon_layer.wgsl",
                                  label("PLD"), label("RPD")};
    DrawDescription d{source, {labels[0], labels[1], labels[2], labels[3], labels[4]}};
    d.vertices = geometry.vertices;
    d.instances = geometry.instances;
    draw_layer(ctx, pass, *area, b, d);
}

Task<void> StrokedShapeLayer::draw_gpu(const GpuContext& gpu, WGPURenderPassEncoder pass) {
    record_draw(gpu, pass);
    co_return;
}

}  // namespace zelto::layers
