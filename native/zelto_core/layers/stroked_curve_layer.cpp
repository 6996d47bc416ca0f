/*
 * Draws the outline of one curve, either as SVG paths or as instanced geometry in a WebGPU render
 * pass. The constructor does the shared work once: path commands become subpaths, and these are
 * flattened into polylines. After that the two outputs part ways, as SVG is written from the
 * subpaths while the GPU draw uses the polylines. Style, selection and filtering are looked up at
 * index 0, since the curve counts as a single element.
 */
#include "zelto_core/layers/stroked_curve_layer.hpp"

#include <algorithm>
#include <cmath>
#include <span>
#include <utility>

#include "zelto_core/color_mode.hpp"
#include "zelto_core/emphasis_mode.hpp"
#include "zelto_core/layers/far_geometry.hpp"
#include "zelto_core/layers/filled_curve_layer.hpp"
#include "zelto_core/scalar_mode.hpp"
#include "zelto_core/shader_builder.hpp"
#include "zelto_core/shader_modules.hpp"
#include "zelto_core/two/svg.hpp"

namespace zelto::layers {

// The order matters here: params is moved into params_, so the body reads only the member, and
// subpaths_ must be filled before it is flattened into polylines_.
StrokedCurveLayer::StrokedCurveLayer(ViewParams view, StrokedCurveLayerParams params)
    : view_(std::move(view)), params_(std::move(params)) {
    static const auto& kNone = *new const std::vector<PathCommand>;  // never destroyed
    // A null command list is replaced by an empty one, so the pointer is dereferenced only when it
    // is set.
    subpaths_ = curve_and_polygon_utils::commands_to_subpaths(params_.commands ? *params_.commands : kNone);
    rt::StopCheck stop = view_.stop_check("the flattening of the curve");
    // A subdivision count of 0 is raised to 1 for the flattening, while params_ keeps the number
    // as it was given.
    polylines_ =
        curve_and_polygon_utils::flatten_subpaths(subpaths_, std::max<std::uint32_t>(1, params_.subdivisions), &stop);
}

// Packs the polylines into one flat point array plus one entry per segment. Polylines of 3 and 2
// points give points 0 to 4 and the segments {0,2,0}, {0,2,1} and {3,4,0}. A polyline with fewer
// than two points has no segment and adds no points either, so the indices of later polylines are
// unaffected.
StrokedCurveLayer::GpuGeometry StrokedCurveLayer::gpu_geometry(const std::vector<Polyline>& polylines) {
    GpuGeometry g;
    for (const Polyline& line : polylines) {
        if (line.size() < 2) continue;
        // The array holds two floats per point, so half its size is the index of the next point.
        // It must be read before this polyline's own points are appended.
        const auto start = static_cast<std::uint32_t>(g.points.size() / 2);
        const auto count = static_cast<std::uint32_t>(line.size());
        for (const PointF32& p : line) {
            g.points.push_back(p[0]);
            g.points.push_back(p[1]);
        }
        // A polyline of count points has count - 1 segments. The end index is inclusive, and b
        // counts from the polyline's own start, not from the start of the buffer.
        for (std::uint32_t b = 0; b + 1 < count; ++b) g.segments.push_back({start, start + count - 1, b});
    }
    return g;
}

// ---- SVG -----------------------------------------------------------------------

two::TwoElement StrokedCurveLayer::svg_group() const {
    const StrokedCurveLayerParams& p = params_;
    const auto rect = curve_layer_rect(view_, p.bounds);
    const auto where = curve_svg::placement(view_, rect, p.data_unit_mode_x, p.data_unit_mode_y, p.model_matrix);
    two::TwoGroup group = curve_svg::layer_group(rect, p.layer_id);
    // A curve that is filtered out still returns its group, only without paths, so the caller gets
    // an element in either case.
    if (!emphasis_mode::cpu_is_included(p.filtering_criteria, 0)) return two::TwoElement(std::move(group));
    const bool selected = emphasis_mode::cpu_is_included(p.selection_criteria, 0);

    // The curve's own colour is passed as a lambda, which leaves it to style_value whether the
    // domain and colour are computed at all. Width and opacity below are cheap enough to be passed
    // as plain values.
    const Rgb8 color = emphasis_mode::style_value(
        !selected, p.enable_background_stroke_color, p.background_stroke_color, curve_gpu::kDefaultBackground, [&] {
            const auto domain = color_mode::cpu_domain(p.stroke_color);
            const Rgb c = color_mode::cpu_fill_color(p.stroke_color, 0, domain.first, domain.second);
            return Rgb8{c.r, c.g, c.b};
        });
    const float width = emphasis_mode::style_value(!selected, p.enable_background_stroke_width,
                                                   p.background_stroke_width,
                                                   curve_svg::value_at(p.stroke_width, 0, 1.0f));
    const float opacity = emphasis_mode::style_value(!selected, p.enable_background_stroke_opacity,
                                                     p.background_stroke_opacity,
                                                     curve_svg::value_at(p.stroke_opacity, 0, 1.0f));
    // The conversion comes after the choice of width, so the background width is read in the same
    // unit as the curve's own width.
    const float width_px = curve_svg::width_in_pixels(width, p.stroke_width_unit_mode, where);

    for (const Subpath& s : subpaths_) {
        if (s.empty()) continue;
        two::TwoPath path;
        path.d = subpath_path_data(s, p.subdivisions, where);
        path.stroke = two::TwoColor::rgb(color[0], color[1], color[2]);
        path.stroke_width = width_px;
        path.stroke_opacity = opacity;
        // Transparency is carried by the stroke opacity alone. Putting it here as well would apply
        // it twice.
        path.opacity = 1.0;
        path.stroke_linecap = "round";
        path.stroke_linejoin = "round";
        group.children.emplace_back(std::move(path));
    }
    return two::TwoElement(std::move(group));
}

// Nothing is awaited: the body runs straight through, and co_return is what makes the function a
// coroutine.
Task<void> StrokedCurveLayer::draw_svg(two::svg::SvgContext& svg) {
    std::vector<two::TwoElement> elements;
    elements.push_back(svg_group());
    two::svg::update_svg(svg, elements);
    co_return;
}

// ---- GPU -----------------------------------------------------------------------

std::array<std::uint8_t, kStrokedCurveUniformsSize> StrokedCurveLayer::uniform_bytes(const ModuleUniforms& m) const {
    // The byte layout comes from a helper that the polygon layer calls too, so a change to it
    // affects the uniforms of both layers.
    return stroked_uniform_bytes(view_, params_, m);
}

// The modules are matched by position: colour, width, opacity, filtering, selection. They all have
// the same type, so a swapped pair would still compile but would put the code into the wrong
// slots.
std::string StrokedCurveLayer::shader_source(const std::array<std::string_view, 5>& modules) {
    return layer_shader("stroked_curve_layer.wgsl")
        .define("stroked_layer_common", shader_modules::embedded_template("stroked_layer_common.wgsl"))
        .define("stroke_color_module", modules[0])
        .define("stroke_width_module", modules[1])
        .define("stroke_opacity_module", modules[2])
        .define("filtering_module", modules[3])
        .define("selection_module", modules[4])
        .into_string();
}

// Works out the geometry and the drawable area first and creates GPU resources only when both have
// something to draw. The bindings are then collected in b in a fixed order and handed to
// draw_layer with the shader built for them.
void StrokedCurveLayer::record_draw(const GpuContext& ctx, WGPURenderPassEncoder pass) const {
    const StrokedCurveLayerParams& p = params_;
    const auto rect = curve_layer_rect(view_, p.bounds);
    // Polylines reaching far beyond the view are drawn cut to the pieces near
    // it: the square leaves room for the stroke, so the caps at the cuts
    // lie beyond the view.
    const far_geometry::NdcPlacement place(view_, rect, p.data_unit_mode_x, p.data_unit_mode_y, p.model_matrix);
    const bool selected = emphasis_mode::cpu_is_included(p.selection_criteria, 0);
    // The width is chosen on the CPU as in svg_group, because the distance at which the polylines
    // are cut depends on it.
    const float width = emphasis_mode::style_value(!selected, p.enable_background_stroke_width,
                                                   p.background_stroke_width,
                                                   curve_svg::value_at(p.stroke_width, 0, 1.0f));
    const far_geometry::Point2 reach = place.stroke_reach(width, p.stroke_width_unit_mode);
    // One side length serves both axes, so the larger of the two stroke reaches is added.
    const double side = far_geometry::kDrawReach + std::fmax(reach[0], reach[1]);
    std::vector<Polyline> cut;
    bool any_cut = false;
    for (const Polyline& line : polylines_) {
        auto pieces = far_geometry::cut_polyline(place, line, side);
        // No value means the polyline can stay whole. It is copied even so, because once another
        // polyline is cut, this list replaces the full set.
        if (!pieces) {
            cut.push_back(line);
            continue;
        }
        any_cut = true;
        for (Polyline& piece : *pieces) cut.push_back(std::move(piece));
    }
    // When nothing was cut, the stored polylines are used and the copies are ignored. A cut can
    // also leave no pieces at all, which the next check catches before an empty buffer is made.
    const GpuGeometry geometry = gpu_geometry(any_cut ? cut : polylines_);
    if (geometry.segments.empty()) return;
    const auto area = draw_area(rect, view_.width, view_.height, ctx.max_texture_dimension_2d());
    if (!area) return;
    WGPUDevice device = ctx.device;
    WGPUQueue queue = ctx.queue;

    // The uniforms, the points and segments, then the attribute modules at
    // consecutive bindings.
    constexpr WGPUShaderStage kVertex = WGPUShaderStage_Vertex;
    constexpr WGPUShaderStage kFragment = WGPUShaderStage_Fragment;
    Bindings b;
    // This only reserves the first binding. The contents are written further down, once the
    // attribute modules have supplied their share of the uniforms.
    gpu::Buffer uniforms =
        uniform_block(ctx, b, "StrokedCurve Uniform", kStrokedCurveUniformsSize, kVertex | kFragment);
    const std::uint64_t points_size = geometry.points.size() * sizeof(float);
    gpu::Buffer points =
        upload_buffer(ctx, "StrokedCurve Points", WGPUBufferUsage_Storage, geometry.points.data(), points_size);
    b.buffer(points.get(), points_size, WGPUBufferBindingType_ReadOnlyStorage, kVertex);
    // Three 32-bit words per segment make 12 bytes. The words are copied out field by field in the
    // order start, end, local index, which is the order the shader receives them in.
    const std::uint64_t segments_size = geometry.segments.size() * 12;
    std::vector<std::uint32_t> segment_words;
    segment_words.reserve(geometry.segments.size() * 3);
    for (const CurveSegmentEntry& s : geometry.segments) {
        segment_words.push_back(s.poly_start);
        segment_words.push_back(s.poly_end);
        segment_words.push_back(s.local_b);
    }
    gpu::Buffer segments =
        upload_buffer(ctx, "StrokedCurve Segments", WGPUBufferUsage_Storage, segment_words.data(), segments_size);
    b.buffer(segments.get(), segments_size, WGPUBufferBindingType_ReadOnlyStorage, kVertex);

    // Receives b after the points and segments have been added, so that the module bindings follow
    // them. Moving this call up would change the binding order.
    const PreparedStroke stroke =
        PreparedStroke::prepare(device, queue, p.stroke_color, p.stroke_width, p.stroke_opacity,
                                p.filtering_criteria, p.selection_criteria, b);

    write_buffer(ctx, uniforms, uniform_bytes(stroke.module_uniforms<ModuleUniforms>()));

    const std::string source = shader_source({stroke.color.wgsl, stroke.width.wgsl, stroke.opacity.wgsl,
                                              stroke.emphasis.filtering.wgsl, stroke.emphasis.selection.wgsl});
    DrawDescription d{source, {"StrokedCurve BGL", "StrokedCurve BG", "stroked_curve_layer.wgsl", "StrokedCurve PLD",
                               "StrokedCurve RPD"}};
    d.vertices = 38;
    // One instance per segment. The count is clamped before the cast, so a huge list is cut short
    // instead of wrapping round to a small number.
    d.instances = static_cast<std::uint32_t>(std::min<std::size_t>(geometry.segments.size(), 0xFFFFFFFFu));
    draw_layer(ctx, pass, *area, b, d);
}

// The draw is recorded into the caller's pass before the coroutine finishes, without awaiting
// anything.
Task<void> StrokedCurveLayer::draw_gpu(const GpuContext& gpu, WGPURenderPassEncoder pass) {
    record_draw(gpu, pass);
    co_return;
}

}  // namespace zelto::layers
