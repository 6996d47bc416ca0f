/*
 * Draws one path as a fill, an outline or both, by handing the work to up to two sublayers built
 * in the constructor. The two sublayers get the same shared command list but separate copies of
 * the units, matrix and criteria, and whether each optional holds a value steers drawing and
 * picking from then on. Drawing runs the fill before the outline, so the outline lands on top.
 * Picking also asks the fill first and turns to the outline only when no filled subpath contains
 * the point. JSON parameters enter through the factory, which is registered by name during static
 * initialization.
 */
#include "zelto_core/composite_layers/curve_layer.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <utility>

#include "zelto_core/emphasis_mode.hpp"
#include "zelto_core/picking_geometry.hpp"
#include "zelto_core/registry.hpp"

namespace zelto::composite_layers {

CurveLayer::CurveLayer(const ViewParams& view, CurveLayerParams params) : params_(std::move(params)) {
    const CurveLayerParams& p = params_;
    // A data-unit width needs a data scale on both axes, so a single pixel or normalized axis is
    // enough to throw. The check runs even when only a fill is asked for.
    if (p.stroke_width_unit_mode == UnitsMode::Data &&
        (p.data_unit_mode_x != UnitsMode::Data || p.data_unit_mode_y != UnitsMode::Data))
        throw Error("stroke_width_unit_mode cannot be 'data' when data_unit_mode is 'pixels' or 'normalized'");
    // One immutable copy of the commands serves both sublayers through a shared pointer, while
    // params_ keeps its own vector.
    const PathCommands commands = std::make_shared<const std::vector<PathCommand>>(p.commands);
    if (p.stroked) {
        // The whole curve counts as one element, hence the length of 1. This runs before the
        // outline is built, so mismatched encodings stop construction.
        validate_per_element_lens(1, p.stroke_color, p.stroke_width, p.stroke_opacity, p.selection_criteria,
                                  p.filtering_criteria);
        layers::StrokedCurveLayerParams s;
        // The suffix also shows in picks: a hit on the outline of "a" reports "a_stroked", and one
        // on its fill "a_filled".
        s.layer_id = p.layer_id + "_stroked";
        s.bounds = p.bounds;
        s.data_unit_mode_x = p.data_unit_mode_x;
        s.data_unit_mode_y = p.data_unit_mode_y;
        s.stroke_width_unit_mode = p.stroke_width_unit_mode;
        s.model_matrix = p.model_matrix;
        s.commands = commands;
        s.subdivisions = p.subdivisions;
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
    if (p.filled) {
        layers::FilledCurveLayerParams f;
        f.layer_id = p.layer_id + "_filled";
        f.bounds = p.bounds;
        f.data_unit_mode_x = p.data_unit_mode_x;
        f.data_unit_mode_y = p.data_unit_mode_y;
        f.model_matrix = p.model_matrix;
        f.commands = commands;
        f.subdivisions = p.subdivisions;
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

LayerBox make_curve_layer(Json params, const ViewParams& view) {
    CurveLayerParams p = json::read<CurveLayerParams>(params);
    return std::make_unique<CurveLayer>(view, std::move(p));
}

namespace {
// Constructing this namespace-scope object does the registration, so it needs no explicit call.
const RegisterLayer kCurveRegistration{"CurveLayer", &make_curve_layer};

// The model-space query point of a sublayer, when it answers picks at all.
std::optional<std::pair<float, float>> pick_point(const std::optional<DataCoord>& data_coord, UnitsMode x_units,
                                                  UnitsMode y_units, const std::vector<EmphasisCriteria>& filtering,
                                                  const std::optional<Mat4f>& model_matrix) {
    if (!data_coord) return std::nullopt;
    const auto* d2 = std::get_if<DataCoordTwoD>(&*data_coord);
    if (!d2) return std::nullopt;
    // The geometry can be compared with a data coordinate only when both axes are in data units.
    if (x_units != UnitsMode::Data || y_units != UnitsMode::Data) return std::nullopt;
    // Index 0 stands for the whole curve: once the criteria filter it out, no part of it can be
    // picked.
    if (!emphasis_mode::cpu_is_included(filtering, 0)) return std::nullopt;
    // The point is moved into model space instead of moving each vertex out of it, so callers can
    // test untransformed geometry.
    return picking_geometry::unapply_model_matrix(model_matrix, d2->x, d2->y);
}
}  // namespace

// Nothing is left to prepare, since the constructor already built the sublayers; the context is
// ignored.
Task<PrepareResult> CurveLayer::prepare(const gpu::GpuContext*) { co_return PrepareResult::Complete; }

Task<void> CurveLayer::draw_svg(two::svg::SvgContext& svg) {
    if (filled_) co_await filled_->draw_svg(svg);
    if (stroked_) co_await stroked_->draw_svg(svg);
}

Task<void> CurveLayer::draw_gpu(const gpu::GpuContext& gpu, WGPURenderPassEncoder pass) {
    if (filled_) co_await filled_->draw_gpu(gpu, pass);
    if (stroked_) co_await stroked_->draw_gpu(gpu, pass);
}

// Works from the data coordinate alone and ignores the screen position. The result carries the id
// of the sublayer that was hit.
std::optional<LayerPickingResult> CurveLayer::pick(float, float, const std::optional<DataCoord>& data_coord) {
    if (filled_) {
        const auto& f = filled_->params();
        if (const auto q = pick_point(data_coord, f.data_unit_mode_x, f.data_unit_mode_y, f.filtering_criteria,
                                      f.model_matrix)) {
            // The fill's subpaths are flattened anew on each pick that gets this far. Zero
            // subdivisions are raised to 1.
            const auto polylines = curve_and_polygon_utils::flatten_subpaths(
                filled_->subpaths(), std::max<std::uint32_t>(1, f.subdivisions));
            std::optional<std::size_t> found;
            // The loop has no early exit, so the last containing subpath wins: a point inside
            // subpaths 0 and 2 reports "2".
            for (std::size_t i = 0; i < polylines.size(); ++i)
                if (picking_geometry::point_in_polygon(polylines[i], q->first, q->second)) found = i;
            if (found) {
                LayerPickingResult r;
                r.layer_id = f.layer_id;
                r.info.emplace("subpath_index", std::to_string(*found));
                return r;
            }
        }
    }
    if (stroked_) {
        const auto& s = stroked_->params();
        const auto q = pick_point(data_coord, s.data_unit_mode_x, s.data_unit_mode_y, s.filtering_criteria,
                                  s.model_matrix);
        if (!q) return std::nullopt;
        double best = std::numeric_limits<double>::infinity();
        std::optional<std::pair<std::size_t, std::size_t>> found;
        const auto& lines = stroked_->polylines();
        for (std::size_t i = 0; i < lines.size(); ++i) {
            // Writing j + 1 < size() instead of j < size() - 1 keeps an empty polyline from
            // wrapping the unsigned size. Polylines of zero or one point add no segment.
            for (std::size_t j = 0; j + 1 < lines[i].size(); ++j) {
                const double d = picking_geometry::dist_sq_to_segment(q->first, q->second, lines[i][j][0],
                                                                     lines[i][j][1], lines[i][j + 1][0],
                                                                     lines[i][j + 1][1]);
                // Strict comparison keeps the earliest of equally near segments: at the joint of
                // segments 0 and 1, segment 0 is reported.
                if (d < best) {
                    best = d;
                    found = {i, j};
                }
            }
        }
        // Stays empty when no polyline has two points.
        if (!found) return std::nullopt;
        LayerPickingResult r;
        r.layer_id = s.layer_id;
        r.info.emplace("subpath_index", std::to_string(found->first));
        r.info.emplace("segment_index", std::to_string(found->second));
        return r;
    }
    return std::nullopt;
}

}  // namespace zelto::composite_layers
