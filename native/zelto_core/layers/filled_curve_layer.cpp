/*
 * Fills the shape bounded by a list of path commands, for the GPU and for SVG. The constructor
 * does the geometry once: commands become cubic subpaths, these are flattened to rings, and the
 * rings are cut into triangles. GPU drawing hands the stored triangles to a TriangulatedLayer made
 * for that draw, while SVG drawing samples the kept subpaths again and writes outlines. The whole
 * shape counts as element 0, so colour, opacity, selection and filtering are looked up at that
 * index.
 */
#include "zelto_core/layers/filled_curve_layer.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "zelto_core/color_mode.hpp"
#include "zelto_core/emphasis_mode.hpp"
#include "zelto_core/two/svg.hpp"

namespace zelto::layers {

namespace cpu = curve_and_polygon_utils;

// Samples each cubic at l / n for l = 1..n, so n = 2 gives points at 0.5 and 1. Step 0 is left out
// because it would repeat the previous segment's end; only the first segment's start is written,
// as the "M". No closing command is needed, since an SVG fill closes an open outline itself.
std::string subpath_path_data(const Subpath& subpath, std::uint32_t subdivisions, const curve_svg::Placement& where) {
    std::string d;
    if (subpath.empty()) return d;
    const std::uint32_t n = std::max<std::uint32_t>(1, subdivisions);
    curve_svg::append_point(d, "M", where, json::to_f32(subpath.front().p0.x), json::to_f32(subpath.front().p0.y));
    for (const CubicSegment& s : subpath) {
        for (std::uint32_t l = 1; l <= n; ++l) {
            const Point64 b = cpu::cubic_point(s, static_cast<double>(l) / static_cast<double>(n));
            curve_svg::append_point(d, " L", where, json::to_f32(b.x), json::to_f32(b.y));
        }
    }
    return d;
}

std::vector<float> FilledCurveLayer::triangulate(const std::vector<Polyline>& polylines, rt::StopCheck* stop) {
    std::vector<float> xy;
    // Taken by copy, since the closing point may be removed below.
    for (Polyline ring : polylines) {
        if (ring.size() < 2) continue;
        const PointF32& first = ring.front();
        const PointF32& last = ring.back();
        // A last point that repeats the first is dropped, so (0,0) (1,0) (1,1) (0,0) goes on as
        // three corners.
        if (std::fabs(last[0] - first[0]) < 1e-9f && std::fabs(last[1] - first[1]) < 1e-9f) ring.pop_back();
        if (ring.size() <= 2) continue;
        const float area = cpu::ring_twice_signed_area(ring);
        // The absolute value lets rings of either winding through.
        if (std::fabs(area) <= 1e-12f) continue;  // a NaN sum is not small
        // The indices refer to the ring after its closing point was removed. Corners are written
        // out per triangle, not shared.
        for (std::uint32_t i : cpu::triangulate_ring(ring, stop)) {
            xy.push_back(ring[i][0]);
            xy.push_back(ring[i][1]);
        }
    }
    return xy;
}

FilledCurveLayer::FilledCurveLayer(ViewParams view, FilledCurveLayerParams params)
    : view_(std::move(view)), params_(std::move(params)) {
    static const auto& kNone = *new const std::vector<PathCommand>;  // never destroyed
    subpaths_ = cpu::commands_to_subpaths(params_.commands ? *params_.commands : kNone);
    rt::StopCheck stop = view_.stop_check("the triangulation of the filled curve");
    const auto polylines = cpu::flatten_subpaths(subpaths_, std::max<std::uint32_t>(1, params_.subdivisions), &stop);
    std::vector<float> xy = triangulate(polylines, &stop);
    // Counted before xy is moved from.
    const std::size_t corners = xy.size() / 2;
    vertices_ = NumericData(std::move(xy));
    vertex_color_index_ = NumericData(std::vector<std::uint32_t>(corners, 0u));
}

Task<void> FilledCurveLayer::draw_gpu(const GpuContext& gpu, WGPURenderPassEncoder pass) {
    if (vertices_.empty()) co_return;
    const FilledCurveLayerParams& p = params_;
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
    // A local of the coroutine, so it lives until the awaited draw has finished.
    TriangulatedLayer layer(view_, std::move(t));
    co_await layer.draw_gpu(gpu, pass);
}

two::TwoElement FilledCurveLayer::svg_group() const {
    const FilledCurveLayerParams& p = params_;
    const auto rect = curve_layer_rect(view_, p.bounds);
    const auto where = curve_svg::placement(view_, rect, p.data_unit_mode_x, p.data_unit_mode_y, p.model_matrix);
    two::TwoGroup group = curve_svg::layer_group(rect, p.layer_id);
    // A filtered-out shape still yields its group, without paths.
    if (!emphasis_mode::cpu_is_included(p.filtering_criteria, 0)) return two::TwoElement(std::move(group));
    const bool selected = emphasis_mode::cpu_is_included(p.selection_criteria, 0);

    const Rgb8 color = emphasis_mode::style_value(
        !selected, p.enable_background_fill_color, p.background_fill_color, curve_gpu::kDefaultBackground, [&] {
            const auto domain = color_mode::cpu_domain(p.fill_color);
            const Rgb c = color_mode::cpu_fill_color(p.fill_color, 0, domain.first, domain.second);
            return Rgb8{c.r, c.g, c.b};
        });
    const float opacity = emphasis_mode::style_value(!selected, p.enable_background_fill_opacity,
                                                     p.background_fill_opacity,
                                                     curve_svg::value_at(p.fill_opacity, 0, 1.0f));

    // One path per subpath, as each ring is triangulated on its own: in a shared path, a subpath
    // wound against one around it would cut a hole.
    for (const Subpath& s : subpaths_) {
        if (s.empty()) continue;
        two::TwoPath path;
        path.d = subpath_path_data(s, p.subdivisions, where);
        path.fill = two::TwoColor::rgb(color[0], color[1], color[2]);
        path.fill_opacity = opacity;
        // Opacity is already in the fill; repeating it here would apply it twice.
        path.opacity = 1.0;
        group.children.emplace_back(std::move(path));
    }
    return two::TwoElement(std::move(group));
}

Task<void> FilledCurveLayer::draw_svg(two::svg::SvgContext& svg) {
    std::vector<two::TwoElement> elements;
    elements.push_back(svg_group());
    two::svg::update_svg(svg, elements);
    co_return;
}

}  // namespace zelto::layers
