/*
 * Turns the parameters of a curve or polygon layer into a composite of a fill and an outline that
 * share one set of rings. The two factories parse the JSON, build the rings and hand them to the
 * ShapeLayer constructor, which copies the parameters into one style per sublayer, applies the
 * value rule to the rings and only then creates the sublayers that are switched on. Drawing
 * forwards to the fill and then to the outline. Picking asks in the same order: a fill hit ends
 * the search, otherwise the nearest outline edge answers.
 */
#include "zelto_core/composite_layers/shape_layer.hpp"

#include <limits>
#include <memory>
#include <utility>

#include "zelto_core/emphasis_mode.hpp"
#include "zelto_core/picking_geometry.hpp"
#include "zelto_core/registry.hpp"

namespace zelto::composite_layers {

namespace {

// Copies the shared parameters into the fill's style. The id gets the suffix "_filled", and that
// suffixed id is what a pick on the fill reports: "a" answers as "a_filled".
layers::FillStyle fill_style(const ShapeLayerParams& p) {
    layers::FillStyle f;
    f.layer_id = p.layer_id + "_filled";
    f.bounds = p.bounds;
    f.data_unit_mode_x = p.data_unit_mode_x;
    f.data_unit_mode_y = p.data_unit_mode_y;
    f.model_matrix = p.model_matrix;
    f.fill_color = p.fill_color;
    f.fill_opacity = p.fill_opacity;
    f.selection_criteria = p.selection_criteria;
    f.filtering_criteria = p.filtering_criteria;
    f.background_fill_color = p.background_fill_color;
    f.background_fill_opacity = p.background_fill_opacity;
    f.enable_background_fill_color = p.enable_background_fill_color;
    f.enable_background_fill_opacity = p.enable_background_fill_opacity;
    return f;
}

// The outline's counterpart of fill_style. It takes the same bounds, unit modes, matrix and
// criteria, so that fill and outline land on the same place and filter the same elements.
layers::StrokeStyle stroke_style(const ShapeLayerParams& p) {
    layers::StrokeStyle s;
    s.layer_id = p.layer_id + "_stroked";
    s.bounds = p.bounds;
    s.data_unit_mode_x = p.data_unit_mode_x;
    s.data_unit_mode_y = p.data_unit_mode_y;
    s.stroke_width_unit_mode = p.stroke_width_unit_mode;
    s.model_matrix = p.model_matrix;
    s.stroke_color = p.stroke_color;
    s.stroke_width = p.stroke_width;
    s.stroke_opacity = p.stroke_opacity;
    s.selection_criteria = p.selection_criteria;
    s.filtering_criteria = p.filtering_criteria;
    s.background_stroke_color = p.background_stroke_color;
    s.background_stroke_opacity = p.background_stroke_opacity;
    s.background_stroke_width = p.background_stroke_width;
    s.enable_background_stroke_color = p.enable_background_stroke_color;
    s.enable_background_stroke_opacity = p.enable_background_stroke_opacity;
    s.enable_background_stroke_width = p.enable_background_stroke_width;
    return s;
}

}  // namespace

ShapeLayer::ShapeLayer(const ViewParams& view, const ShapeLayerParams& p, std::size_t elements,
                       std::shared_ptr<layers::ShapeRings> rings) {
    // Only the outline's encodings are checked here, against the element count, and only when the
    // outline is drawn.
    if (p.stroked)
        validate_per_element_lens(elements, p.stroke_color, p.stroke_width, p.stroke_opacity, p.selection_criteria,
                                  p.filtering_criteria);
    // Must come before rings is dereferenced: make_curve_layer passes a null pointer when neither
    // part is drawn. Both sublayers then stay empty, and drawing and picking do nothing.
    if (!p.stroked && !p.filled) return;
    // An element left out by its fill's values or by its outline's is left
    // out whole, fill and outline.
    layers::StrokeStyle stroke = stroke_style(p);
    layers::FillStyle fill = fill_style(p);
    // Has to run before the styles are moved into the sublayers below. A part that is switched off
    // is passed as null, so its values play no role in leaving elements out.
    rings->apply_value_rule(p.filled ? &fill : nullptr, p.stroked ? &stroke : nullptr);
    // Both sublayers hold the same rings, so ring k means the same shape in the fill and in the
    // outline.
    if (p.stroked) stroked_.emplace(view, std::move(stroke), rings);
    if (p.filled) filled_.emplace(view, std::move(fill), rings);
}

LayerBox make_curve_layer(Json params, const ViewParams& view) {
    const CurveLayerParams p = json::read<CurveLayerParams>(params);
    // A width in data units needs data units on both axes; one axis in pixels is enough to refuse
    // it. The check applies even when the outline is switched off.
    if (p.stroke_width_unit_mode == UnitsMode::Data &&
        (p.data_unit_mode_x != UnitsMode::Data || p.data_unit_mode_y != UnitsMode::Data))
        throw Error("stroke_width_unit_mode cannot be 'data' when data_unit_mode is 'pixels' or 'normalized'");
    std::shared_ptr<layers::ShapeRings> rings;
    // Flattening is skipped for a curve that draws nothing; rings then stays null, which the
    // constructor allows for.
    if (p.stroked || p.filled) {
        rt::StopCheck stop = view.stop_check("the flattening of the curve");
        rings = layers::ShapeRings::curve(p.commands, p.subdivisions, &stop);
    }
    return std::make_unique<ShapeLayer>(view, p, 1, std::move(rings));
}

LayerBox make_polygon_layer(Json params, const ViewParams& view) {
    const PolygonLayerParams p = json::read<PolygonLayerParams>(params);
    // Offsets mark the starts and the final end, so 4 offsets give 3 polygons. Fewer than 2 give
    // none; the test also keeps the unsigned subtraction from wrapping on an empty list.
    const std::size_t n = p.polygon_offsets.len() < 2 ? 0 : p.polygon_offsets.len() - 1;
    return std::make_unique<ShapeLayer>(view, p, n, layers::ShapeRings::polygons(p.polygons, p.polygon_offsets));
}

namespace {
const RegisterLayer kCurveRegistration{"CurveLayer", &make_curve_layer};
const RegisterLayer kPolygonRegistration{"PolygonLayer", &make_polygon_layer};

// The model-space query point of a sublayer, when it answers picks at all:
// taken from the screen point in f64, as the rings are placed, and given as
// an origin near the view and the offset from it (the rings are measured
// less the origin: a view narrower than the doubles' step at its place keeps
// its points apart).
template <class Layer>
std::optional<viewport::DataOffset> pick_point(const Layer& layer, float screen_x, float screen_y,
                                               const std::optional<DataCoord>& data_coord) {
    const auto& s = layer.params();
    // Picks are answered only when both axes are in data units; otherwise the sublayer has no
    // query point and reports nothing.
    if (s.data_unit_mode_x != UnitsMode::Data || s.data_unit_mode_y != UnitsMode::Data) return std::nullopt;
    viewport::DataOffset at;
    if (!layer.placement().pick(screen_x, screen_y, data_coord, nullptr, &at)) return std::nullopt;
    return at;
}

// Whether ring k answers picks: drawn, and its element passes the filter.
bool pickable(const layers::ShapeRings& rings, std::size_t k, const std::vector<EmphasisCriteria>& filtering) {
    // The drawn test comes first, so the criteria are not evaluated for rings that were left out.
    // The criteria are indexed by element, not by ring, since a curve's rings can share one
    // element.
    return rings.drawn(k) && emphasis_mode::cpu_is_included(filtering, rings.element(k));
}

// The key of a ring's index in a pick answer.
const char* ring_key(const layers::ShapeRings& rings) {
    return rings.kind() == layers::ShapeKind::Curve ? "subpath_index" : "index";
}

}  // namespace

// Both sublayers are built in the constructor, so there is nothing left to wait for.
Task<PrepareResult> ShapeLayer::prepare(const gpu::GpuContext*) { co_return PrepareResult::Complete; }

Task<void> ShapeLayer::draw_svg(two::svg::SvgContext& svg) {
    if (filled_) co_await filled_->draw_svg(svg);
    if (stroked_) co_await stroked_->draw_svg(svg);
}

Task<void> ShapeLayer::draw_gpu(const gpu::GpuContext& gpu, WGPURenderPassEncoder pass) {
    if (filled_) co_await filled_->draw_gpu(gpu, pass);
    if (stroked_) co_await stroked_->draw_gpu(gpu, pass);
}

std::optional<LayerPickingResult> ShapeLayer::pick(float screen_x, float screen_y,
                                                   const std::optional<DataCoord>& data_coord) {
    if (filled_) {
        const auto& f = filled_->params();
        const layers::ShapeRings& rings = filled_->rings();
        if (const auto q = pick_point(*filled_, screen_x, screen_y, data_coord)) {
            std::optional<std::size_t> found;
            // The loop has no early exit: a later hit overwrites an earlier one, so a point inside
            // rings 2 and 5 answers 5.
            for (std::size_t k = 0; k < rings.size(); ++k)
                if (pickable(rings, k, f.filtering_criteria) &&
                    picking_geometry::point_in_polygon(rings.rings()[k], q->offset[0], q->offset[1], q->origin))
                    found = k;
            if (found) {
                LayerPickingResult r;
                r.layer_id = f.layer_id;
                r.info.emplace(ring_key(rings), std::to_string(*found));
                return r;
            }
        }
    }
    // Reached when there is no fill, when the fill gives no query point, or when no fill contains
    // the point.
    if (!stroked_) return std::nullopt;
    const auto& s = stroked_->params();
    const layers::ShapeRings& rings = stroked_->rings();
    const auto q = pick_point(*stroked_, screen_x, screen_y, data_coord);
    if (!q) return std::nullopt;
    // The nearest edge (a polygon's ring closes, a curve's polyline does
    // not); the earlier one of equally near edges.
    double best = std::numeric_limits<double>::infinity();
    std::optional<std::pair<std::size_t, std::size_t>> found;
    for (std::size_t k = 0; k < rings.size(); ++k) {
        const Polyline& ring = rings.outlines()[k];
        // A ring of fewer than two points has no edge, and an empty one would wrap ring.size() - 1
        // below.
        if (ring.size() < 2 || !pickable(rings, k, s.filtering_criteria)) continue;
        // Three points make 3 edges when closed and 2 when open.
        const std::size_t edges = rings.closed() ? ring.size() : ring.size() - 1;
        for (std::size_t j = 0; j < edges; ++j) {
            const PointF32& a = ring[j];
            // The modulo matters for the closing edge: with 3 points, edge 2 runs from point 2
            // back to point 0.
            const PointF32& b = ring[(j + 1) % ring.size()];
            const auto& o = q->origin;
            // The vertices are taken less the same origin as the query offset, so both are in one
            // frame. Squared distances are enough to find the smallest.
            const double d = picking_geometry::dist_sq_to_segment(q->offset[0], q->offset[1], a[0] - o[0], a[1] - o[1],
                                                                  b[0] - o[0], b[1] - o[1]);
            if (d < best) {
                best = d;
                found = {k, j};
            }
        }
    }
    // There is no distance limit: one measurable edge is enough for an answer, however far away it
    // is.
    if (!found) return std::nullopt;
    LayerPickingResult r;
    r.layer_id = s.layer_id;
    r.info.emplace(ring_key(rings), std::to_string(found->first));
    // Only open outlines report the edge, counted from 0 within its ring.
    if (!rings.closed()) r.info.emplace("segment_index", std::to_string(found->second));
    return r;
}

}  // namespace zelto::composite_layers
