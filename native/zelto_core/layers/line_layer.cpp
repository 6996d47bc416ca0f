/*
 * Draws straight segments, one for each index of four position columns, as SVG lines or as GPU
 * instances, and finds the segment nearest to a point. The constructor checks the columns and sets
 * up the placement that the other methods read. The SVG and picking paths loop on the CPU and
 * share the helpers for style and for values that are not finite. The GPU path runs far_cut first,
 * uploads the resulting columns as textures, prepares the stroke modules, fills the uniforms from
 * them and hands everything to draw_layer. Indices stay the same throughout, so attributes keep
 * matching their segments.
 */
#include "zelto_core/layers/line_layer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "zelto_core/color_mode.hpp"
#include "zelto_core/emphasis_mode.hpp"
#include "zelto_core/gpu/context.hpp"
#include "zelto_core/gpu/handles.hpp"
#include "zelto_core/layers/far_geometry.hpp"
#include "zelto_core/mat4.hpp"
#include "zelto_core/picking_geometry.hpp"
#include "zelto_core/positioning.hpp"
#include "zelto_core/registry.hpp"
#include "zelto_core/scalar_mode.hpp"
#include "zelto_core/shader_builder.hpp"
#include "zelto_core/shader_modules.hpp"
#include "zelto_core/two/svg.hpp"

namespace zelto::layers {

// ---- construction --------------------------------------------------------------

LineLayer::LineLayer(ViewParams view, LineLayerParams params)
    : view_(std::move(view)),
      params_(std::move(params)),
      placement_(view_, params_.bounds, params_.data_unit_mode_x, params_.data_unit_mode_y, params_.model_matrix) {
    // The argument has been moved from, so only params_ is read from here on. The placement is
    // built from view_ and params_, which must therefore be declared ahead of it in the class.
    const LineLayerParams& p = params_;
    check_stroke_width_units(p.stroke_width_unit_mode, p.data_unit_mode_x, p.data_unit_mode_y);
    // The source x column sets the number of segments. The loops below run over the other columns
    // up to this n, so a column of another length has to be stopped here.
    const std::size_t n = p.source_position_x.len();
    validate_per_element_lens(n, p.stroke_color, p.stroke_width, p.stroke_opacity, p.selection_criteria,
                              p.filtering_criteria);
    check_column_len("source_position_y", p.source_position_y, "source_position_x", n);
    check_column_len("target_position_x", p.target_position_x, "source_position_x", n);
    check_column_len("target_position_y", p.target_position_y, "source_position_x", n);
}

LayerBox make_line_layer(Json params, const ViewParams& view) {
    LineLayerParams p = json::read<LineLayerParams>(params);
    return std::make_unique<LineLayer>(view, std::move(p));
}

namespace {
// A namespace-scope object, so its constructor runs during static initialisation, before a layer
// can be looked up by this name.
const RegisterLayer kLineRegistration{"LineLayer", &make_line_layer};
}  // namespace

// Nothing is loaded ahead: the textures are made anew in each record_draw. The context is not used
// and may be null.
Task<PrepareResult> LineLayer::prepare(const gpu::GpuContext*) { co_return PrepareResult::Complete; }

namespace {

// The width and opacity of segment i as the draw takes them.
std::pair<float, float> line_width_and_opacity(const LineLayerParams& p, std::size_t i, bool background) {
    // far_cut repeats the width half of this in width_of. The two must agree, or the GPU would cut
    // and narrow for a width other than the one the SVG shows.
    return {emphasis_mode::style_value(background, p.enable_background_stroke_width, p.background_stroke_width,
                                       value_at(p.stroke_width, i, 1.0f)),
            emphasis_mode::style_value(background, p.enable_background_stroke_opacity, p.background_stroke_opacity,
                                       value_at(p.stroke_opacity, i, 1.0f))};
}

// Whether segment i, of the given width and opacity, is drawn by the rule for
// values that are not finite.
bool segment_drawn(const LineLayerParams& p, std::size_t i, float width, float opacity) {
    return drawn_by_values({width, p.source_position_x.get_f32(i), p.source_position_y.get_f32(i),
                            p.target_position_x.get_f32(i), p.target_position_y.get_f32(i)},
                           {opacity});
}

}  // namespace

// ---- SVG -----------------------------------------------------------------------

two::TwoElement LineLayer::svg_group() const {
    // Children are added in index order, so a later segment paints over an earlier one. Skipped
    // segments leave no child, so a child's position in the group is not its segment index.
    const LineLayerParams& p = params_;
    const LayerPlacement& placement = placement_.pixels();
    const float h = placement.rect.height;
    // Worked out once for the whole column, since every segment's colour is scaled by the same
    // domain.
    const auto domain = color_mode::cpu_domain(p.stroke_color);

    two::TwoGroup group = layer_group(placement.rect, p.layer_id);
    SvgCorners corners(*this, placement);

    const std::size_t n = p.source_position_x.len();
    group.children.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Filtering removes a segment, while failing the selection only switches it to the
        // background style.
        if (!emphasis_mode::cpu_is_included(p.filtering_criteria, i)) continue;
        const bool background = !emphasis_mode::cpu_is_included(p.selection_criteria, i);
        const auto [width, opacity] = line_width_and_opacity(p, i, background);
        if (!segment_drawn(p, i, width, opacity)) continue;
        const auto placed =
            corners(i, {p.source_position_x.get_f32(i), p.source_position_y.get_f32(i), p.target_position_x.get_f32(i),
                        p.target_position_y.get_f32(i)});
        // No value means that nothing of the segment is to be drawn.
        if (!placed) continue;
        const auto [sx, sy, tx, ty] = *placed;

        // The segment's own colour is passed as a callable, so the lookup need not run where the
        // background colour is taken.
        const Rgb8 color = emphasis_mode::style_value(
            background, p.enable_background_stroke_color, p.background_stroke_color, kDefaultBackgroundColor, [&] {
                const Rgb c = color_mode::cpu_fill_color(p.stroke_color, i, domain.first, domain.second);
                return Rgb8{c.r, c.g, c.b};
            });


        // The width is first settled in its own unit, by index, and only then turned into pixels.
        const float width_px = placement.line_width(corners.width(i, width), p.stroke_width_unit_mode);

        two::TwoLine line;
        line.x1 = sx;
        // Placed y grows upwards and SVG y downwards. With h = 100, a placed y of 30 becomes 70.
        line.y1 = h - sy;
        line.x2 = tx;
        line.y2 = h - ty;
        line.stroke_width = width_px;
        line.opacity = opacity_in_range(opacity);
        line.stroke = two::TwoColor::rgb(color[0], color[1], color[2]);
        group.children.emplace_back(std::move(line));
    }
    return two::TwoElement(std::move(group));
}

Task<void> LineLayer::draw_svg(two::svg::SvgContext& svg) {
    update_svg_with_group(svg, svg_group());
    co_return;
}

// ---- picking -------------------------------------------------------------------

std::optional<LayerPickingResult> LineLayer::pick(float screen_x, float screen_y,
                                                  const std::optional<DataCoord>& data_coord) {
    const LineLayerParams& p = params_;
    // The distances below are taken against the raw column values, which share a space with the
    // query point only when both axes are in data units.
    if (p.data_unit_mode_x != UnitsMode::Data || p.data_unit_mode_y != UnitsMode::Data) return std::nullopt;
    const std::size_t n = p.source_position_x.len();
    if (n == 0) return std::nullopt;
    const auto q = placement_.pick(screen_x, screen_y, data_coord);
    if (!q) return std::nullopt;
    const auto [qx, qy] = *q;

    // There is no distance limit: the nearest segment that passes the tests is returned however
    // far away it lies.
    double best = std::numeric_limits<double>::infinity();
    std::optional<std::size_t> found;
    for (std::size_t i = 0; i < n; ++i) {
        if (!emphasis_mode::cpu_is_included(p.filtering_criteria, i)) continue;
        // Width and opacity serve only the test below. The distance runs to the centre line, so a
        // thick stroke is not easier to hit than a thin one.
        const auto [width, opacity] =
            line_width_and_opacity(p, i, !emphasis_mode::cpu_is_included(p.selection_criteria, i));
        if (!segment_drawn(p, i, width, opacity)) continue;
        const double d = picking_geometry::dist_sq_to_segment(qx, qy, p.source_position_x.get_f32(i),
                                                             p.source_position_y.get_f32(i),
                                                             p.target_position_x.get_f32(i),
                                                             p.target_position_y.get_f32(i));
        // The strict comparison keeps the lowest index on a tie: squared distances 4, 1, 1 give
        // index 1. A NaN distance never wins.
        if (d < best) {
            best = d;
            found = i;
        }
    }
    if (!found) return std::nullopt;
    const std::size_t i = *found;
    LayerPickingResult r;
    r.layer_id = p.layer_id;
    r.info.emplace("index", std::to_string(i));
    // The values come from the original columns, so a segment that is drawn shortened still
    // reports its true ends.
    r.info.emplace("source_x", p.source_position_x.format_element(i));
    r.info.emplace("source_y", p.source_position_y.format_element(i));
    r.info.emplace("target_x", p.target_position_x.format_element(i));
    r.info.emplace("target_y", p.target_position_y.format_element(i));
    return r;
}

// ---- GPU -----------------------------------------------------------------------

namespace {

// The squared distance in NDC from the view's centre to the segment a -> b.
double centre_distance_sq(const far_geometry::Point2& a, const far_geometry::Point2& b) {
    const double dx = b[0] - a[0], dy = b[1] - a[1];
    const double dd = dx * dx + dy * dy;
    // s is where the centre projects onto the segment, held between its ends; a segment of zero
    // length takes s = 0, its point a. For a = (1, -1) and b = (1, 3), s = 4 / 16 = 0.25, the
    // nearest point is (1, 0) and the result is 1.
    const double s = dd > 0.0 ? std::clamp(-(a[0] * dx + a[1] * dy) / dd, 0.0, 1.0) : 0.0;
    const double px = a[0] + s * dx, py = a[1] + s * dy;
    return px * px + py * py;
}

}  // namespace

LineLayer::FarCut LineLayer::far_cut() const {
    namespace far = far_geometry;
    // Two separate changes are gathered by index: narrower widths for strokes that spread too far,
    // and new ends for segments that reach too far. A replacement column is set only when some
    // segment needs it. Filtering is not consulted, as the draw passes those criteria on by
    // itself.
    const LineLayerParams& p = params_;
    const std::size_t n = p.source_position_x.len();
    const far::TexelReader sx{p.source_position_x}, sy{p.source_position_y}, tx{p.target_position_x},
        ty{p.target_position_y};
    const far::NdcPlacement& place = placement_.ndc();

    // Also handed to replaced_sizes below, so a replaced width column already holds the background
    // widths.
    const auto width_of = [&](std::size_t i) {
        const bool background = !emphasis_mode::cpu_is_included(p.selection_criteria, i);
        return emphasis_mode::style_value(background, p.enable_background_stroke_width, p.background_stroke_width,
                                          value_at(p.stroke_width, i, 1.0f));
    };
    FarCut out;
    std::vector<std::pair<std::size_t, std::array<double, 4>>> shortened;
    std::vector<std::pair<std::size_t, float>> narrowed;
    for (std::size_t i = 0; i < n; ++i) {
        const double x0 = sx(i), y0 = sy(i), x1 = tx(i), y1 = ty(i);
        const auto a = place(x0, y0);
        const auto b = place(x1, y1);
        const float width = width_of(i);
        // A segment the rule leaves out keeps its values: the shader leaves
        // it out too.
        if (!finite_values({width}) || !far::texels_finite({x0, y0, x1, y1})) continue;
        far::Point2 reach = place.stroke_reach(width, p.stroke_width_unit_mode);
        // A stroke wider than the margins around a segment that passes near
        // the view covers the whole view across the segment however wide it
        // is: it is drawn as wide as the margins.  (Its ends, cut at the
        // square below, lie more than a margin beyond the view.)
        const double factor = far::wide_factor(reach);
        // The sum is finite only if all four coordinates are. The view spans -1 to 1, so none of
        // its points lies more than about 1.42 from the centre. If the segment comes within
        // kWideReach - 2 of the centre, every view point is then less than kWideReach from it.
        // Squares are compared to spare a root.
        if (factor < 1.0 && std::isfinite(a[0] + a[1] + b[0] + b[1]) &&
            centre_distance_sq(a, b) <= (far::kWideReach - 2.0) * (far::kWideReach - 2.0)) {
            narrowed.emplace_back(i, static_cast<float>(width * factor));
            // The reach shrinks with the width, since the square below is sized from it. A factor
            // of 0.25 turns {40, 20} into {10, 5}, and the side then adds 10 instead of 40.
            reach = {reach[0] * factor, reach[1] * factor};
        }
        // With both ends near the view the positions stay as they are. A narrowed width has been
        // noted by now, so skipping the rest does not lose it.
        if (!far::beyond(a, far::kDrawReach) && !far::beyond(b, far::kDrawReach)) continue;
        // The square leaves room for the stroke: whatever of the quad lies
        // beyond it lies beyond the view too, so the cut quad covers the same
        // pixels of the view.
        const double side = far::kDrawReach + std::fmax(reach[0], reach[1]);
        // A reach that overflowed gives no usable square, so the segment is left uncut.
        if (!std::isfinite(side)) continue;
        // A segment that misses the square stays as it is on the GPU:
        // nothing of it reaches the view.  The SVG leaves it out.
        const far::SegmentCut cut = far::cut_segment(place, x0, y0, x1, y1, side);
        if (cut.kind == far::SegmentCut::Kind::Drop) out.cut.corners.emplace_back(i, std::nullopt);
        if (cut.kind != far::SegmentCut::Kind::Cut) continue;
        // Only an end that was cut takes new values; the other keeps its own exactly. With just
        // the target cut the row is {x0, y0, cut.x1, cut.y1}, in the column order that
        // replaced_columns is given below.
        shortened.emplace_back(i, std::array<double, 4>{cut.cut_source ? cut.x0 : x0, cut.cut_source ? cut.y0 : y0,
                                                        cut.cut_target ? cut.x1 : x1, cut.cut_target ? cut.y1 : y1});
        out.cut.corners.emplace_back(i, shortened.back().second);
    }

    // Every element's own width (background ones included), the narrowed
    // ones replaced; every other segment as its textures would hold it.
    if (!narrowed.empty()) out.stroke_width = far::replaced_sizes(n, width_of, narrowed);
    if (!shortened.empty()) out.positions = far::replaced_columns<4>(n, {sx, sy, tx, ty}, shortened);
    // Moved only after replaced_sizes has read the list. The loop ran upwards, so the entries are
    // in ascending index order.
    out.cut.widths = std::move(narrowed);
    return out;
}

std::array<std::uint8_t, kLineLayerUniformsSize> LineLayer::uniform_bytes(const ModuleUniforms& m,
                                                                          bool own_widths) const {
    const LineLayerParams& p = params_;
    const LayerRect& rect = placement_.area();
    // Zeroed first, so bytes between fields that no write touches still have a fixed value.
    std::array<std::uint8_t, kLineLayerUniformsSize> bytes{};
    UniformWriter<kLineLayerUniforms> u(bytes);
    // The camera and model must come from the same placement that record_draw passes the columns
    // through. Matrices from elsewhere would not fit columns that were made relative to the view.
    const far_geometry::GpuPlacement& placed = placement_.gpu();
    u.vec2("layer_size", rect.width, rect.height);
    u.mat4("camera_view", placed.camera);
    u.u32("data_unit_mode_x", static_cast<std::uint32_t>(p.data_unit_mode_x));
    u.u32("data_unit_mode_y", static_cast<std::uint32_t>(p.data_unit_mode_y));
    u.f32("stroke_width", m.stroke_width);
    u.u32("stroke_width_unit_mode", static_cast<std::uint32_t>(p.stroke_width_unit_mode));
    u.f32("stroke_opacity", m.stroke_opacity);
    u.u32("aspect_ratio_mode", static_cast<std::uint32_t>(view_.aspect_ratio_mode));
    u.u32("aspect_ratio_alignment_mode", static_cast<std::uint32_t>(view_.aspect_ratio_alignment_mode));
    u.mat4("model_matrix", placed.model);
    u.u32("stroke_color_mode", m.stroke_color_mode);
    u.vec4("stroke_color", m.stroke_color);
    u.u32("stroke_color_reverse", m.stroke_color_reverse);
    u.vec2("stroke_color_domain", m.stroke_color_domain[0], m.stroke_color_domain[1]);
    u.vec4("background_stroke_color", unit_rgb(p.background_stroke_color.value_or(kDefaultBackgroundColor)));
    // Zero stands in for a value that is not set; the matching flag below is then 0 as well.
    u.f32("background_stroke_opacity", p.background_stroke_opacity.value_or(0.0f));
    u.f32("background_stroke_width", p.background_stroke_width.value_or(0.0f));
    // The switch alone is enough for the colour, which has a default. Opacity and width also need
    // a value: enabled without one, their flags stay 0.
    u.u32("enable_background_stroke_color", p.enable_background_stroke_color ? 1u : 0u);
    u.u32("enable_background_stroke_opacity",
          p.enable_background_stroke_opacity && p.background_stroke_opacity ? 1u : 0u);
    // A replaced width column already carries the background widths. With the flag left on, a
    // background segment would go back to its full width and lose the narrowing.
    u.u32("enable_background_stroke_width",
          !own_widths && p.enable_background_stroke_width && p.background_stroke_width ? 1u : 0u);
    return bytes;
}

std::string LineLayer::shader_source(const std::array<DataTextureFormat, 4>& formats,
                                 const std::array<std::string_view, 5>& modules) {
    // Both arrays go by position: source x, source y, target x, target y for the formats, and
    // colour, width, opacity, filtering, selection for the modules. Each column has its own format
    // because the four may hold different types.
    return with_stroke_modules(layer_shader("line_layer.wgsl")
                                   .inject_dtype("source_x_coords", formats[0])
                                   .inject_dtype("source_y_coords", formats[1])
                                   .inject_dtype("target_x_coords", formats[2])
                                   .inject_dtype("target_y_coords", formats[3]),
                               modules);
}

void LineLayer::record_draw(const gpu::GpuContext& ctx, WGPURenderPassEncoder pass) const {
    const LineLayerParams& p = params_;
    const LayerRect& rect = placement_.area();
    // A layer rectangle that leaves nothing on the target draws nothing: the
    // device never sees a viewport it would refuse.
    const auto area = draw_area(rect, view_.width, view_.height, ctx.max_texture_dimension_2d());
    // Tested before anything is created, so an empty area costs no textures or buffers.
    if (!area) return;

    WGPUDevice device = ctx.device;
    WGPUQueue queue = ctx.queue;
    const std::size_t n = p.source_position_x.len();

    // The uniforms, the positions, then the attribute modules at consecutive
    // bindings.
    constexpr WGPUShaderStage kVertex = WGPUShaderStage_Vertex;
    constexpr WGPUShaderStage kFragment = WGPUShaderStage_Fragment;
    Bindings b;
    // Bound first to get the first number, but written only after the stroke is prepared, because
    // the module values come from there.
    const gpu::Buffer uniforms = uniform_block(ctx, b, "Uniform Buffer", kLineLayerUniformsSize, kVertex | kFragment);
    // Segments reaching far beyond the view are drawn shortened, strokes
    // spreading far beyond it narrowed; each stays at its own index, with
    // its own attributes.
    const FarCut cut = far_cut();
    const std::optional<std::array<NumericData, 4>>& shortened = cut.positions;
    // Placed relative to the view where the camera needs it.
    const far_geometry::GpuPlacement& placed = placement_.gpu();
    // column() returns a reference, which may point into these slots or into cut. Both must stay
    // alive until the textures have been made.
    std::array<std::optional<NumericData>, 4> relative;
    // The number is the axis, 0 for x and 1 for y. The last argument tells whether the column is
    // one that far_cut replaced.
    const NumericData& source_x = placed.column(shortened ? (*shortened)[0] : p.source_position_x, 0, relative[0],
                                                  shortened.has_value());
    const NumericData& source_y = placed.column(shortened ? (*shortened)[1] : p.source_position_y, 1, relative[1],
                                                  shortened.has_value());
    const NumericData& target_x = placed.column(shortened ? (*shortened)[2] : p.target_position_x, 0, relative[2],
                                                  shortened.has_value());
    const NumericData& target_y = placed.column(shortened ? (*shortened)[3] : p.target_position_y, 1, relative[3],
                                                  shortened.has_value());
    DataTexture sx = source_x.create_data_texture(device, queue, "Source X Coordinates Texture");
    DataTexture sy = source_y.create_data_texture(device, queue, "Source Y Coordinates Texture");
    DataTexture tx = target_x.create_data_texture(device, queue, "Target X Coordinates Texture");
    DataTexture ty = target_y.create_data_texture(device, queue, "Target Y Coordinates Texture");
    // The order of this list sets the binding numbers and must match the order in which the shader
    // declares the four textures.
    for (const DataTexture* t : {&sx, &sy, &tx, &ty}) b.texture(t->view.get(), texture_sample_type(t->format), kVertex);

    const PreparedStroke stroke =
        PreparedStroke::prepare(device, queue, p.stroke_color, cut.stroke_width ? cut.stroke_width : p.stroke_width,
                                p.stroke_opacity, p.filtering_criteria, p.selection_criteria, b);

    write_buffer(ctx, uniforms, uniform_bytes(stroke.module_uniforms<ModuleUniforms>(), cut.stroke_width.has_value()));

    // Built after the textures, whose formats it needs. The description holds only a view of this
    // string, so it must be a named local that lasts until draw_layer returns.
    const std::string source = shader_source({sx.format, sy.format, tx.format, ty.format},
                                             {stroke.color.wgsl, stroke.width.wgsl, stroke.opacity.wgsl,
                                              stroke.emphasis.filtering.wgsl, stroke.emphasis.selection.wgsl});
    DrawDescription d{source, {"LineLayer BGL", "LineLayer BG", "line_layer.wgsl", "LineLayer PLD", "LineLayer RPD"}};
    // One instance per segment, drawn with the description's default strip of 4 vertices. The draw
    // call counts in 32 bits, so 5,000,000,000 segments would be held to 4,294,967,295 rather than
    // wrap round to a small number. No segments means no instances.
    d.instances = static_cast<std::uint32_t>(std::min<std::size_t>(n, 0xFFFFFFFFu));
    draw_layer(ctx, pass, *area, b, d);
}

Task<void> LineLayer::draw_gpu(const gpu::GpuContext& gpu, WGPURenderPassEncoder pass) {
    // There is no co_await in this body, so the draw is recorded in one go, without another
    // layer's commands coming in between.
    record_draw(gpu, pass);
    co_return;
}

}  // namespace zelto::layers
