/*
 * Splits one set of polygon parameters into an outline sublayer and a fill sublayer, either of
 * which may be absent. The constructor builds them from the same vertices and offsets, so index k
 * means the same polygon in both. Drawing forwards to fills and then outlines, and picking reads
 * the geometry back from the sublayers' own parameters, because the layer keeps no copy itself.
 * prepare has no work left to do.
 */
#include "zelto_core/composite_layers/polygon_layer.hpp"

#include <limits>
#include <memory>
#include <utility>

#include "zelto_core/curve_and_polygon_utils.hpp"
#include "zelto_core/emphasis_mode.hpp"
#include "zelto_core/picking_geometry.hpp"
#include "zelto_core/registry.hpp"

namespace zelto::composite_layers {

// Shared fields are copied rather than moved out of p, since the fill branch reads them again
// after the outline branch.
PolygonLayer::PolygonLayer(const ViewParams& view, PolygonLayerParams params) {
    PolygonLayerParams& p = params;
    if (p.stroked) {
        // Offsets mark both ends of every polygon, so three offsets describe two polygons. Testing
        // for fewer than two first keeps the unsigned subtraction from wrapping on an empty list.
        const std::size_t n = p.polygon_offsets.len() < 2 ? 0 : p.polygon_offsets.len() - 1;
        validate_per_element_lens(n, p.stroke_color, p.stroke_width, p.stroke_opacity, p.selection_criteria,
                                  p.filtering_criteria);
        layers::StrokedPolygonLayerParams s;
        // The suffix tells the two sublayers apart and also shows up in pick results: "cells"
        // becomes "cells_stroked".
        s.layer_id = p.layer_id + "_stroked";
        s.bounds = p.bounds;
        s.data_unit_mode_x = p.data_unit_mode_x;
        s.data_unit_mode_y = p.data_unit_mode_y;
        s.stroke_width_unit_mode = p.stroke_width_unit_mode;
        s.model_matrix = p.model_matrix;
        s.points = p.polygons;
        s.polygon_offsets = p.polygon_offsets;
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
        stroked_.emplace(view, std::move(s));
    }
    // Independent of stroked: with both flags off the layer draws nothing and picks nothing.
    if (p.filled) {
        layers::FilledPolygonLayerParams f;
        f.layer_id = p.layer_id + "_filled";
        f.bounds = p.bounds;
        f.data_unit_mode_x = p.data_unit_mode_x;
        f.data_unit_mode_y = p.data_unit_mode_y;
        f.model_matrix = p.model_matrix;
        f.points = p.polygons;
        f.polygon_offsets = p.polygon_offsets;
        f.fill_color = p.fill_color;
        f.fill_opacity = p.fill_opacity;
        f.selection_criteria = p.selection_criteria;
        f.filtering_criteria = p.filtering_criteria;
        f.background_fill_color = p.background_fill_color;
        f.background_fill_opacity = p.background_fill_opacity;
        f.enable_background_fill_color = p.enable_background_fill_color;
        f.enable_background_fill_opacity = p.enable_background_fill_opacity;
        filled_.emplace(view, std::move(f));
    }
}

LayerBox make_polygon_layer(Json params, const ViewParams& view) {
    PolygonLayerParams p = json::read<PolygonLayerParams>(params);
    return std::make_unique<PolygonLayer>(view, std::move(p));
}

namespace {
const RegisterLayer kPolygonRegistration{"PolygonLayer", &make_polygon_layer};

// Brings the pointer into the polygons' own coordinates by undoing the model matrix, so vertices
// can be tested as given. Empty without a two-dimensional data coordinate, or when either axis
// isn't in data units.
std::optional<std::pair<float, float>> polygon_pick_point(const std::optional<DataCoord>& data_coord, UnitsMode x_units,
                                                  UnitsMode y_units, const std::optional<Mat4f>& model_matrix) {
    if (!data_coord) return std::nullopt;
    const auto* d2 = std::get_if<DataCoordTwoD>(&*data_coord);
    if (!d2) return std::nullopt;
    if (x_units != UnitsMode::Data || y_units != UnitsMode::Data) return std::nullopt;
    return picking_geometry::unapply_model_matrix(model_matrix, d2->x, d2->y);
}
}  // namespace

// Completes at once and ignores the context, as the constructor has already built the sublayers.
Task<PrepareResult> PolygonLayer::prepare(const gpu::GpuContext*) { co_return PrepareResult::Complete; }

// Outlines come second so that they lie over the fills; draw_gpu keeps the same order.
Task<void> PolygonLayer::draw_svg(two::svg::SvgContext& svg) {
    if (filled_) co_await filled_->draw_svg(svg);
    if (stroked_) co_await stroked_->draw_svg(svg);
}

Task<void> PolygonLayer::draw_gpu(const gpu::GpuContext& gpu, WGPURenderPassEncoder pass) {
    if (filled_) co_await filled_->draw_gpu(gpu, pass);
    if (stroked_) co_await stroked_->draw_gpu(gpu, pass);
}

// A fill containing the pointer wins over any outline; if there is none, the nearest outline is
// taken. The screen position is unused. The result names the sublayer that was hit and the
// polygon's index.
std::optional<LayerPickingResult> PolygonLayer::pick(float, float, const std::optional<DataCoord>& data_coord) {
    if (filled_) {
        const auto& f = filled_->params();
        if (const auto q = polygon_pick_point(data_coord, f.data_unit_mode_x, f.data_unit_mode_y, f.model_matrix)) {
            const auto rings = curve_and_polygon_utils::polygon_rings_from_flat(f.points, f.polygon_offsets);
            std::optional<std::size_t> found;
            // Runs on after a match, so where polygons overlap the highest index wins: hits on 1
            // and 3 report 3.
            for (std::size_t k = 0; k < rings.size(); ++k) {
                // Filtered polygons are skipped but still counted, because k must stay aligned
                // with the per-polygon criteria.
                if (!emphasis_mode::cpu_is_included(f.filtering_criteria, k)) continue;
                if (!curve_and_polygon_utils::all_finite(rings[k])) continue;
                if (picking_geometry::point_in_polygon(rings[k], q->first, q->second)) found = k;
            }
            if (found) {
                LayerPickingResult r;
                r.layer_id = f.layer_id;
                r.info.emplace("index", std::to_string(*found));
                return r;
            }
        }
    }
    if (stroked_) {
        const auto& s = stroked_->params();
        const auto q = polygon_pick_point(data_coord, s.data_unit_mode_x, s.data_unit_mode_y, s.model_matrix);
        if (!q) return std::nullopt;
        const auto rings = curve_and_polygon_utils::polygon_rings_from_flat(s.points, s.polygon_offsets);
        // Squared distances order the same way as distances and need no root. Starting at infinity
        // sets no limit on how far away the nearest outline may be.
        double best = std::numeric_limits<double>::infinity();
        std::optional<std::size_t> found;
        for (std::size_t k = 0; k < rings.size(); ++k) {
            const Polyline& ring = rings[k];
            // A ring needs two vertices to have an edge, and a non-finite vertex would make the
            // distances meaningless.
            if (ring.size() < 2 || !curve_and_polygon_utils::all_finite(ring)) continue;
            if (!emphasis_mode::cpu_is_included(s.filtering_criteria, k)) continue;
            // The modulo closes the ring: with 4 vertices the edges are 0-1, 1-2, 2-3 and, at i =
            // 4, 3-0.
            for (std::size_t i = 1; i <= ring.size(); ++i) {
                const PointF32& a = ring[i - 1];
                const PointF32& b = ring[i % ring.size()];
                const double d = picking_geometry::dist_sq_to_segment(q->first, q->second, a[0], a[1], b[0], b[1]);
                // The strict comparison keeps the first polygon on a tie, so an edge shared by
                // polygons 2 and 5 reports 2, unlike the fills above.
                if (d < best) {
                    best = d;
                    found = k;
                }
            }
        }
        // Happens when filtering or unusable rings left no edge to measure.
        if (!found) return std::nullopt;
        LayerPickingResult r;
        r.layer_id = s.layer_id;
        r.info.emplace("index", std::to_string(*found));
        return r;
    }
    return std::nullopt;
}

}  // namespace zelto::composite_layers
