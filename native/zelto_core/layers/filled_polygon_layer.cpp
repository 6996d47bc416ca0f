/*
 * Turns flat point and offset columns into rings and fills each ring on its own, in one of two
 * ways. The constructor validates the per-polygon values and cuts the rings into triangle corners,
 * each tagged with its polygon's index; the GPU draw passes these on to a triangulated layer. The
 * SVG draw ignores the triangles and walks the rings again, writing outlines. Both skip the same
 * rings and look values up by the original polygon index, so skipped rings never shift colours.
 */
#include "zelto_core/layers/filled_polygon_layer.hpp"

#include <utility>

#include "zelto_core/color_mode.hpp"
#include "zelto_core/curve_and_polygon_utils.hpp"
#include "zelto_core/emphasis_mode.hpp"
#include "zelto_core/two/svg.hpp"

namespace zelto::layers {

FilledPolygonLayer::FilledPolygonLayer(ViewParams view, FilledPolygonLayerParams params)
    : view_(std::move(view)), params_(std::move(params)) {
    // Reads params_, because the argument params has already been moved from.
    const auto rings = curve_and_polygon_utils::polygon_rings_from_flat(params_.points, params_.polygon_offsets);
    std::vector<float> xy;
    std::vector<std::uint32_t> owner;
    // Per-polygon values must cover every polygon that is drawn (an empty
    // polygon is never read): checked once here, so that the raster, SVG and
    // pick roads fail alike.
    std::size_t drawn = 0;
    // One past the last ring with more than two points, not a count: ring sizes 4, 0, 5, 2 give 3,
    // so values are required for indices 0 to 2.
    for (std::size_t k = 0; k < rings.size(); ++k)
        if (rings[k].size() > 2) drawn = k + 1;
    const FilledPolygonLayerParams& p = params_;
    require_per_element_values("fill_color", p.fill_color, drawn, "polygon");
    require_per_element_values("fill_opacity", p.fill_opacity, drawn, "polygon");
    require_per_element_values("selection_criteria", p.selection_criteria, drawn, "polygon");
    require_per_element_values("filtering_criteria", p.filtering_criteria, drawn, "polygon");
    rt::StopCheck stop = view_.stop_check("the triangulation of the filled polygons");
    for (std::size_t k = 0; k < rings.size(); ++k) {
        const Polyline& ring = rings[k];
        if (ring.size() <= 2 || !curve_and_polygon_utils::all_finite(ring)) continue;
        // The indices point into this ring, and corners are written out unshared: a four-point
        // ring cut into two triangles adds 12 floats to xy and 6 entries to owner.
        for (std::uint32_t i : curve_and_polygon_utils::triangulate_ring(ring, &stop)) {
            xy.push_back(ring[i][0]);
            xy.push_back(ring[i][1]);
            owner.push_back(static_cast<std::uint32_t>(k));
        }
    }
    vertices_ = NumericData(std::move(xy));
    vertex_color_index_ = NumericData(std::move(owner));
}

Task<void> FilledPolygonLayer::draw_gpu(const GpuContext& gpu, WGPURenderPassEncoder pass) {
    if (vertices_.empty()) co_return;
    const FilledPolygonLayerParams& p = params_;
    TriangulatedLayerParams t;
    t.layer_id = p.layer_id;
    t.bounds = p.bounds;
    t.data_unit_mode_x = p.data_unit_mode_x;
    t.data_unit_mode_y = p.data_unit_mode_y;
    t.model_matrix = p.model_matrix;
    t.vertices = vertices_;
    t.vertex_color_index = vertex_color_index_;
    t.fill_color = p.fill_color;
    t.fill_opacity = p.fill_opacity;
    t.selection_criteria = p.selection_criteria;
    t.filtering_criteria = p.filtering_criteria;
    t.background_fill_color = p.background_fill_color;
    t.background_fill_opacity = p.background_fill_opacity;
    t.enable_background_fill_color = p.enable_background_fill_color;
    t.enable_background_fill_opacity = p.enable_background_fill_opacity;
    // The layer lives in this coroutine's frame, so it outlasts the awaited draw.
    TriangulatedLayer layer(view_, std::move(t));
    co_await layer.draw_gpu(gpu, pass);
}

two::TwoElement FilledPolygonLayer::svg_group() const {
    const FilledPolygonLayerParams& p = params_;
    const auto rect = curve_layer_rect(view_, p.bounds);
    const auto where = curve_svg::placement(view_, rect, p.data_unit_mode_x, p.data_unit_mode_y, p.model_matrix);
    // Taken once over the whole colour encoding, so every polygon is scaled against the same
    // domain.
    const auto domain = color_mode::cpu_domain(p.fill_color);
    two::TwoGroup group = curve_svg::layer_group(rect, p.layer_id);

    const auto rings = curve_and_polygon_utils::polygon_rings_from_flat(p.points, p.polygon_offsets);
    for (std::size_t k = 0; k < rings.size(); ++k) {
        const Polyline& ring = rings[k];
        // Must stay the same test as in the constructor, or the SVG and the GPU draw would show
        // different rings.
        if (ring.size() <= 2 || !curve_and_polygon_utils::all_finite(ring)) continue;
        if (!emphasis_mode::cpu_is_included(p.filtering_criteria, k)) continue;
        const bool selected = emphasis_mode::cpu_is_included(p.selection_criteria, k);
        const Rgb8 color = emphasis_mode::style_value(
            !selected, p.enable_background_fill_color, p.background_fill_color, curve_gpu::kDefaultBackground, [&] {
                const Rgb c = color_mode::cpu_fill_color(p.fill_color, k, domain.first, domain.second);
                return Rgb8{c.r, c.g, c.b};
            });
        const float opacity = emphasis_mode::style_value(!selected, p.enable_background_fill_opacity,
                                                         p.background_fill_opacity,
                                                         curve_svg::value_at(p.fill_opacity, k, 1.0f));

        std::string d;
        for (std::size_t i = 0; i < ring.size(); ++i)
            curve_svg::append_point(d, i == 0 ? "M" : " L", where, ring[i][0], ring[i][1]);
        // Z draws the edge back to the start, so a ring need not repeat its first point.
        d += " Z";
        two::TwoPath path;
        path.d = std::move(d);
        path.fill = two::TwoColor::rgb(color[0], color[1], color[2]);
        path.fill_opacity = opacity;
        // SVG multiplies opacity with fill-opacity, so this stays 1 to apply the polygon's opacity
        // only once.
        path.opacity = 1.0;
        group.children.emplace_back(std::move(path));
    }
    return two::TwoElement(std::move(group));
}

Task<void> FilledPolygonLayer::draw_svg(two::svg::SvgContext& svg) {
    std::vector<two::TwoElement> elements;
    elements.push_back(svg_group());
    two::svg::update_svg(svg, elements);
    // Nothing is awaited here; co_return is what makes the function a coroutine returning its
    // Task.
    co_return;
}

}  // namespace zelto::layers
