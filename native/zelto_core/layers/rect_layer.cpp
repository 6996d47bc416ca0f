/*
 * Draws axis-aligned boxes, one per row of four parallel corner columns, as SVG elements or as
 * instances of a GPU draw, and finds the box under a screen point. The constructor checks units
 * and column lengths once, and the later methods index the columns up to the length of position_x0
 * relying on that. Both drawing paths and picking start from the shared placement_, so a rectangle
 * lands in the same place in each. On the GPU path, record_draw first asks far_cut for replacement
 * corners and stroke widths, then builds textures and shader modules, and last the uniform bytes
 * that those modules supply values for. Filtering drops a rectangle, while failing the selection
 * gives it the background style.
 */
#include "zelto_core/layers/rect_layer.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <utility>

#include "zelto_core/color_mode.hpp"
#include "zelto_core/emphasis_mode.hpp"
#include "zelto_core/gpu/context.hpp"
#include "zelto_core/gpu/handles.hpp"
#include "zelto_core/layers/far_geometry.hpp"
#include "zelto_core/registry.hpp"
#include "zelto_core/scalar_mode.hpp"
#include "zelto_core/shader_builder.hpp"
#include "zelto_core/shader_modules.hpp"
#include "zelto_core/two/svg.hpp"

namespace zelto::layers {

namespace {

two::TwoColor two_color(const Rgb8& c) { return two::TwoColor::rgb(c[0], c[1], c[2]); }

// The domain is passed in rather than worked out here, so that the caller can compute it once for
// the whole column and reuse it for each element.
Rgb8 encoded_color(const std::optional<ColorMode>& mode, std::size_t i, std::pair<float, float> domain) {
    const Rgb c = color_mode::cpu_fill_color(mode, i, domain.first, domain.second);
    return {c.r, c.g, c.b};
}

}  // namespace

// ---- construction --------------------------------------------------------------

RectLayer::RectLayer(ViewParams view, RectLayerParams params)
    : view_(std::move(view)),
      params_(std::move(params)),
      placement_(view_, params_.bounds, params_.data_unit_mode_x, params_.data_unit_mode_y, params_.model_matrix) {
    // The checks read the stored params_, since the constructor argument has already been moved
    // from. placement_ is built from view_ and params_ as well, so both members must be declared
    // ahead of it in the class.
    const RectLayerParams& p = params_;
    check_stroke_width_units(p.stroke_width_unit_mode, p.data_unit_mode_x, p.data_unit_mode_y);
    const std::size_t n = p.position_x0.len();
    // The length of position_x0 is the reference count for all other columns. Loops elsewhere run
    // to this n and index the other columns without testing their lengths again.
    validate_per_element_lens(n, p.fill_color, p.fill_opacity, p.stroke_color, p.stroke_width, p.stroke_opacity,
                              p.selection_criteria, p.filtering_criteria);
    // The corner columns are checked in the order y0, x1, y1, after the units and the style
    // columns. This order decides which failure is reported when several inputs are wrong.
    check_column_len("position_y0", p.position_y0, "position_x0", n);
    check_column_len("position_x1", p.position_x1, "position_x0", n);
    check_column_len("position_y1", p.position_y1, "position_x0", n);
}

LayerBox make_rect_layer(Json params, const ViewParams& view) {
    // The parameters are read into a local record first, so it can be moved into the layer and its
    // columns need no second copy at that step.
    RectLayerParams p = json::read<RectLayerParams>(params);
    return std::make_unique<RectLayer>(view, std::move(p));
}

namespace {
// A namespace-scope object, so constructing it is what ties the name to the factory; nothing in
// this code calls make_rect_layer directly.
const RegisterLayer kRectRegistration{"RectLayer", &make_rect_layer};
}  // namespace

// There is nothing to wait for: textures and modules are built while drawing, so the context is
// left unused and the layer reports itself complete at once.
Task<PrepareResult> RectLayer::prepare(const gpu::GpuContext*) { co_return PrepareResult::Complete; }

// ---- SVG -----------------------------------------------------------------------

namespace {

// Whether rectangle i is drawn by its corners, stroke width and opacities
// (the rule of drawn_by_values).
bool rect_drawn(const RectLayerParams& p, std::size_t i, bool background) {
    const float fill_opacity = emphasis_mode::style_value(background, p.enable_background_fill_opacity,
                                                          p.background_fill_opacity, value_at(p.fill_opacity, i, 1.0f));
    // These stand in when the rectangle has no stroke: width 0 and opacity 1 are finite, so a bad
    // value in the stroke opacity column cannot affect a rectangle that has no outline.
    float width = 0.0f;
    float stroke_opacity = 1.0f;
    // A stroke can come from the layer's own width or from the background width alone. With no
    // stroke_width and an enabled background width of 3, an unselected rectangle is tested with
    // width 3, a selected one with width 0. svg_group uses the same condition and the two must
    // stay in step.
    if (p.stroke_width || (background && p.enable_background_stroke_width && p.background_stroke_width)) {
        width = emphasis_mode::style_value(background, p.enable_background_stroke_width, p.background_stroke_width,
                                           [&] { return value_at(p.stroke_width, i, 0.0f); });
        stroke_opacity = emphasis_mode::style_value(background, p.enable_background_stroke_opacity,
                                                    p.background_stroke_opacity, value_at(p.stroke_opacity, i, 1.0f));
    }
    return drawn_by_values({p.position_x0.get_f32(i), p.position_y0.get_f32(i), p.position_x1.get_f32(i),
                            p.position_y1.get_f32(i)},
                           {fill_opacity}, width, stroke_opacity);
}

}  // namespace

// Works through the rows in index order, so a later rectangle is painted over an earlier one. Rows
// that are filtered out, fail rect_drawn or cannot be placed add no child, so a child's position
// in the group is not its row index.
two::TwoElement RectLayer::svg_group() const {
    const RectLayerParams& p = params_;
    const LayerPlacement& placement = placement_.pixels();
    const float h = placement.rect.height;
    // Both colour domains belong to a whole column, so they are found once here instead of once
    // per rectangle.
    const auto fill_domain = color_mode::cpu_domain(p.fill_color);
    const auto stroke_domain = color_mode::cpu_domain(p.stroke_color);

    two::TwoGroup group = layer_group(placement.rect, p.layer_id);
    SvgCorners corners(*this, placement);

    const std::size_t n = p.position_x0.len();
    group.children.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (!emphasis_mode::cpu_is_included(p.filtering_criteria, i)) continue;
        // Failing the selection does not remove a rectangle; it switches the style lookups below
        // to the background values where those are enabled.
        const bool background = !emphasis_mode::cpu_is_included(p.selection_criteria, i);
        if (!rect_drawn(p, i, background)) continue;
        const auto placed = corners(i, {p.position_x0.get_f32(i), p.position_y0.get_f32(i),
                                        p.position_x1.get_f32(i), p.position_y1.get_f32(i)});
        if (!placed) continue;
        const auto [x0, y0, x1, y1] = *placed;

        two::TwoRect r;
        const Rgb8 fill =
            emphasis_mode::style_value(background, p.enable_background_fill_color, p.background_fill_color,
                                       kDefaultBackgroundColor, [&] { return encoded_color(p.fill_color, i, fill_domain); });
        r.fill = two_color(fill);
        r.fill_opacity = opacity_in_range(emphasis_mode::style_value(
            background, p.enable_background_fill_opacity, p.background_fill_opacity, value_at(p.fill_opacity, i, 1.0f)));

        const bool background_width =
            background && p.enable_background_stroke_width && p.background_stroke_width.has_value();
        // Without either source of width the stroke fields are left as TwoRect sets them. The
        // stroke colour and opacity are therefore looked up only for rectangles that have a width.
        if (p.stroke_width || background_width) {
            const float width = emphasis_mode::style_value(background, p.enable_background_stroke_width,
                                                           p.background_stroke_width,
                                                           [&] { return value_at(p.stroke_width, i, 0.0f); });
            // The width goes through corners first, under the same row index as the placed
            // corners, and is converted to pixels afterwards in the stroke's own unit mode.
            const float width_px = placement.to_pixels(corners.width(i, width), p.stroke_width_unit_mode);
            const Rgb8 stroke = emphasis_mode::style_value(
                background, p.enable_background_stroke_color, p.background_stroke_color, kDefaultBackgroundColor,
                [&] { return encoded_color(p.stroke_color, i, stroke_domain); });
            const float stroke_opacity = emphasis_mode::style_value(background, p.enable_background_stroke_opacity,
                                                                    p.background_stroke_opacity,
                                                                    value_at(p.stroke_opacity, i, 1.0f));
            r.stroke = two_color(stroke);
            r.stroke_width = width_px;
            r.stroke_opacity = opacity_in_range(stroke_opacity);
        }

        // The two corners may come in either order, so size is taken as an absolute difference and
        // the origin as the smaller end.
        const float height = std::fabs(y1 - y0);
        r.x = std::fmin(x0, x1);
        // Placed y grows upwards while SVG y grows downwards, and a rectangle's y is its top edge.
        // With h = 100, y0 = 20 and y1 = 50, height is 30 and y is 100 - 20 - 30 = 50, which is
        // the upper end 50 measured from the top.
        r.y = h - std::fmin(y0, y1) - height;
        r.width = std::fabs(x1 - x0);
        r.height = height;
        r.opacity = 1.0;
        group.children.emplace_back(std::move(r));
    }
    return two::TwoElement(std::move(group));
}

Task<void> RectLayer::draw_svg(two::svg::SvgContext& svg) {
    // Leaves before the group is built, so a layer whose rectangle does not show costs no pass
    // over its rows.
    if (!svg_shows(placement_.pixels().rect, view_)) co_return;
    update_svg_with_group(svg, svg_group());
    co_return;
}

// ---- picking -------------------------------------------------------------------

std::optional<LayerPickingResult> RectLayer::pick(float screen_x, float screen_y,
                                                  const std::optional<DataCoord>& data_coord) {
    const RectLayerParams& p = params_;
    // The point is compared with column values in data units, so picking gives no result as soon
    // as one axis uses another unit mode.
    if (p.data_unit_mode_x != UnitsMode::Data || p.data_unit_mode_y != UnitsMode::Data) return std::nullopt;
    const std::size_t n = p.position_x0.len();
    if (n == 0) return std::nullopt;
    // Filled by the call below with a tolerance per axis, in the same units as the picked point.
    std::array<double, 2> slack{};
    const auto q = placement_.pick(screen_x, screen_y, data_coord, &slack);
    if (!q) return std::nullopt;
    const auto [px, py] = *q;
    const auto [sx, sy] = slack;

    // A rectangle is drawn as the screen box between its two mapped corners.
    // Where the map keeps the axes (no turn, no shear), that box is the data
    // rectangle, tested in data units where a narrow view keeps its digits;
    // otherwise the box itself is tested, the corners placed as both
    // drawing roads place them.
    const LayerPlacement& placement = placement_.pixels();
    // These are the terms that mix one axis into the other. The comparison with zero is exact, so
    // even a slight turn or shear takes the box test.
    const auto& a = placement.chain->a;
    const bool keeps_axes = a[1] == 0.0 && a[2] == 0.0;
    // Moves the screen point to the layer rectangle's own origin, which is where the placed
    // corners are measured from. Both use y growing upwards, so no flip is needed here.
    const double qx = static_cast<double>(screen_x) - placement.rect.left;
    const double qy = static_cast<double>(screen_y) - placement.rect.bottom;
    SvgCorners corners(*this, placement);

    // Overwritten by each later hit, and the loop never stops early: where rectangles overlap, the
    // highest index wins, which is the one painted last.
    std::optional<std::size_t> found;
    for (std::size_t i = 0; i < n; ++i) {
        if (!emphasis_mode::cpu_is_included(p.filtering_criteria, i)) continue;
        // A rectangle that the drawing rule leaves out must not be pickable, so the same test as
        // in svg_group is applied, with the same background choice.
        if (!rect_drawn(p, i, !emphasis_mode::cpu_is_included(p.selection_criteria, i))) continue;
        const double x0 = p.position_x0.get_f32(i);
        const double y0 = p.position_y0.get_f32(i);
        const double x1 = p.position_x1.get_f32(i);
        const double y1 = p.position_y1.get_f32(i);
        if (keeps_axes) {
            // The corners may be in either order and the slack widens the range on both sides.
            // With x0 = 5, x1 = 2 and sx = 0.1, a point is inside for x from 1.9 to 5.1.
            if (std::fmin(x0, x1) - sx <= px && px <= std::fmax(x0, x1) + sx && std::fmin(y0, y1) - sy <= py &&
                py <= std::fmax(y0, y1) + sy)
                found = i;
            continue;
        }
        const auto box = corners(i, {x0, y0, x1, y1});
        if (!box) continue;
        const auto [bx0, by0, bx1, by1] = *box;
        // Both sides are in layer pixels here, so the data-unit slack does not apply. The box
        // edges themselves count as inside.
        if (std::fmin(bx0, bx1) <= qx && qx <= std::fmax(bx0, bx1) && std::fmin(by0, by1) <= qy &&
            qy <= std::fmax(by0, by1))
            found = i;
    }
    if (!found) return std::nullopt;
    const std::size_t i = *found;
    LayerPickingResult r;
    r.layer_id = p.layer_id;
    r.info.emplace("index", std::to_string(i));
    r.info.emplace("x0", p.position_x0.format_element(i));
    r.info.emplace("y0", p.position_y0.format_element(i));
    r.info.emplace("x1", p.position_x1.format_element(i));
    r.info.emplace("y1", p.position_y1.format_element(i));
    return r;
}

// ---- GPU -----------------------------------------------------------------------

RectLayer::FarCut RectLayer::far_cut() const {
    namespace far = far_geometry;
    // Maps each rectangle to NDC, pulls in ends that lie far out, shrinks very wide strokes, and
    // maps the result back to column values. Whole replacement columns are built only if some row
    // changed; otherwise positions and stroke_width stay empty and record_draw uses the
    // parameters.
    const RectLayerParams& p = params_;
    const std::size_t n = p.position_x0.len();
    const far::TexelReader x0{p.position_x0}, y0{p.position_y0}, x1{p.position_x1}, y1{p.position_y1};
    const far::NdcPlacement& place = placement_.ndc();
    // An axis the map keeps to itself is read back from its own NDC alone,
    // so that a corner the cut leaves keeps its value exactly there.
    const bool separable = place.x[1] == 0.0 && place.y[0] == 0.0;
    // Includes the background width, because a replacement column holds final widths and
    // uniform_bytes then turns the shader's own background width off.
    const auto width_of = [&](std::size_t i) {
        const bool background = !emphasis_mode::cpu_is_included(p.selection_criteria, i);
        return emphasis_mode::style_value(background, p.enable_background_stroke_width, p.background_stroke_width,
                                          value_at(p.stroke_width, i, 0.0f));
    };

    FarCut out;
    // Sparse lists in rising index order. A narrowed row is always in moved too, even if its ends
    // did not change, since both are filled at the end of the same pass.
    std::vector<std::pair<std::size_t, std::array<double, 4>>> moved;
    std::vector<std::pair<std::size_t, float>> narrowed;
    for (std::size_t i = 0; i < n; ++i) {
        const std::array<double, 4> given{x0(i), y0(i), x1(i), y1(i)};
        const far::Point2 a = place(given[0], given[1]);
        const far::Point2 b = place(given[2], given[3]);
        // One sum tests four values: an infinity or NaN in any of them makes the sum non-finite.
        // Such rows keep their given values.
        if (!std::isfinite(a[0] + a[1] + b[0] + b[1]) || !far::texels_finite({given[0], given[1], given[2], given[3]}))
            continue;
        // The quad spreads h beyond the rectangle on every side (NDC, per
        // axis); its stroke is the band of 2h around the rectangle's edges.
        const float width = width_of(i);
        // A rectangle the rule leaves out keeps its values: the shader leaves
        // it out too.
        if (!std::isfinite(width)) continue;
        const far::Point2 h = place.stroke_reach(width, p.stroke_width_unit_mode);
        const double factor = far::wide_factor(h);
        // The common case: the stroke is not too wide and both corners are within reach, so the
        // row is left untouched and the inverse mapping is avoided.
        if (factor == 1.0 && !far::beyond(a, far::kDrawReach) && !far::beyond(b, far::kDrawReach)) continue;
        // Per axis the ends are moved in (and the stroke narrowed) so that
        // every point of the view lies in the same part as before.
        far::Point2 a2 = a, b2 = b;
        for (int k = 0; k < 2; ++k) {
            const bool a_low = a[k] <= b[k];
            // box_axis takes the lower end first, so the ends are sorted going in and put back
            // coming out. With a = 3 and b = -9 it receives -9 and 3, and its low result goes to
            // b2 and its high result to a2, which keeps the corner order.
            const auto [lo, hi] = far::box_axis(a_low ? a[k] : b[k], a_low ? b[k] : a[k], h[k], h[k] * factor);
            a2[k] = a_low ? lo : hi;
            b2[k] = a_low ? hi : lo;
        }
        // Exact comparison is intended: an end that was not moved is the same double, so an
        // unchanged row drops out here.
        if (factor == 1.0 && a2 == a && b2 == b) continue;
        auto c0 = place.inverse(a2);
        auto c1 = place.inverse(b2);
        // If either corner cannot be mapped back there is no column value to give, so the
        // rectangle keeps its original corners and width.
        if (!c0 || !c1) continue;
        std::array<double, 4> corners{(*c0)[0], (*c0)[1], (*c1)[0], (*c1)[1]};
        if (separable) {
            // Mapping to NDC and back can change the last digits, so an end that did not move
            // takes its given value again. This holds per coordinate only when the axes are
            // separable; otherwise x also depends on the moved y.
            if (a2[0] == a[0]) corners[0] = given[0];
            if (a2[1] == a[1]) corners[1] = given[1];
            if (b2[0] == b[0]) corners[2] = given[2];
            if (b2[1] == b[1]) corners[3] = given[3];
        }
        moved.emplace_back(i, corners);
        out.cut.corners.emplace_back(i, corners);
        // The width shrinks by the same factor that was applied to the reach above: a width of
        // 1000 with a factor of 0.25 is stored as 250.
        if (factor < 1.0) narrowed.emplace_back(i, static_cast<float>(width * factor));
    }

    // Every element's own width (background ones included), the narrowed
    // ones replaced; every other rectangle as its textures would hold it.
    if (!narrowed.empty()) out.stroke_width = far::replaced_sizes(n, width_of, narrowed);
    if (!moved.empty()) out.positions = far::replaced_columns<4>(n, {x0, y0, x1, y1}, moved);
    out.cut.widths = std::move(narrowed);
    return out;
}

// Packs the values the shader reads into one block. The array starts zeroed, so gaps between
// fields hold zeros. own_widths says that the stroke widths are already final for each element.
std::array<std::uint8_t, kRectLayerUniformsSize> RectLayer::uniform_bytes(const ModuleUniforms& m,
                                                                          bool own_widths) const {
    const RectLayerParams& p = params_;
    const LayerRect& rect = placement_.area();
    std::array<std::uint8_t, kRectLayerUniformsSize> bytes{};
    UniformWriter<kRectLayerUniforms> u(bytes);
    const far_geometry::GpuPlacement& placed = placement_.gpu();
    u.vec2("layer_size", rect.width, rect.height);
    // The camera and model matrices must come from the same GPU placement that record_draw uses to
    // convert the position columns, or matrices and coordinates would not match.
    u.mat4("camera_view", placed.camera);
    u.u32("data_unit_mode_x", static_cast<std::uint32_t>(p.data_unit_mode_x));
    u.u32("data_unit_mode_y", static_cast<std::uint32_t>(p.data_unit_mode_y));
    u.f32("stroke_width", m.stroke_width);
    u.u32("stroke_width_unit_mode", static_cast<std::uint32_t>(p.stroke_width_unit_mode));
    u.u32("aspect_ratio_mode", static_cast<std::uint32_t>(view_.aspect_ratio_mode));
    u.u32("aspect_ratio_alignment_mode", static_cast<std::uint32_t>(view_.aspect_ratio_alignment_mode));
    u.mat4("model_matrix", placed.model);
    u.u32("fill_color_mode", m.fill_color_mode);
    u.vec4("fill_color", m.fill_color);
    u.u32("fill_color_reverse", m.fill_color_reverse);
    u.vec2("fill_color_domain", m.fill_color_domain[0], m.fill_color_domain[1]);
    u.f32("fill_opacity", m.fill_opacity);
    u.u32("stroke_color_mode", m.stroke_color_mode);
    u.vec4("stroke_color", m.stroke_color);
    u.u32("stroke_color_reverse", m.stroke_color_reverse);
    u.vec2("stroke_color_domain", m.stroke_color_domain[0], m.stroke_color_domain[1]);
    u.f32("stroke_opacity", m.stroke_opacity);
    // The background colours have a default, so their enable flags below are passed on as they
    // are. Opacities and width have none: the 0 written for a missing value is harmless because
    // their flags also require a value.
    u.vec4("background_fill_color", unit_rgb(p.background_fill_color.value_or(kDefaultBackgroundColor)));
    u.vec4("background_stroke_color", unit_rgb(p.background_stroke_color.value_or(kDefaultBackgroundColor)));
    u.f32("background_fill_opacity", p.background_fill_opacity.value_or(0.0f));
    u.f32("background_stroke_opacity", p.background_stroke_opacity.value_or(0.0f));
    u.f32("background_stroke_width", p.background_stroke_width.value_or(0.0f));
    u.u32("enable_background_fill_color", p.enable_background_fill_color ? 1u : 0u);
    u.u32("enable_background_stroke_color", p.enable_background_stroke_color ? 1u : 0u);
    u.u32("enable_background_fill_opacity", p.enable_background_fill_opacity && p.background_fill_opacity ? 1u : 0u);
    u.u32("enable_background_stroke_opacity",
          p.enable_background_stroke_opacity && p.background_stroke_opacity ? 1u : 0u);
    // Turned off when the widths come from far_cut, since the background width is already in that
    // column; applying it again would undo the narrowing.
    u.u32("enable_background_stroke_width",
          !own_widths && p.enable_background_stroke_width && p.background_stroke_width ? 1u : 0u);
    return bytes;
}

// Both arrays are matched by position: formats as x0, y0, x1, y1, and modules as fill colour,
// stroke colour, stroke width, fill opacity, stroke opacity, filtering, selection. The modules
// share one type, so a swapped pair would still compile.
std::string RectLayer::shader_source(const std::array<DataTextureFormat, 4>& formats,
                                 const std::array<std::string_view, 7>& modules) {
    return layer_shader("rect_layer.wgsl")
        .inject_dtype("position_x0_coords", formats[0])
        .inject_dtype("position_y0_coords", formats[1])
        .inject_dtype("position_x1_coords", formats[2])
        .inject_dtype("position_y1_coords", formats[3])
        .define("fill_color_module", modules[0])
        .define("stroke_color_module", modules[1])
        .define("stroke_width_module", modules[2])
        .define("fill_opacity_module", modules[3])
        .define("stroke_opacity_module", modules[4])
        .define("filtering_module", modules[5])
        .define("selection_module", modules[6])
        .into_string();
}

void RectLayer::record_draw(const gpu::GpuContext& ctx, WGPURenderPassEncoder pass) const {
    const RectLayerParams& p = params_;
    const LayerRect& rect = placement_.area();
    // A layer rectangle that leaves nothing on the target draws nothing: the
    // device never sees a viewport it would refuse.
    const auto area = draw_area(rect, view_.width, view_.height, ctx.max_texture_dimension_2d());
    if (!area) return;

    WGPUDevice device = ctx.device;
    WGPUQueue queue = ctx.queue;
    const std::size_t n = p.position_x0.len();

    // The uniforms, the corners, then the attribute modules at consecutive
    // bindings.
    constexpr WGPUShaderStage kVertex = WGPUShaderStage_Vertex;
    constexpr WGPUShaderStage kFragment = WGPUShaderStage_Fragment;
    // Binding numbers follow the order of the calls on b: uniforms, four corner textures, then
    // each module's textures. Moving a step shifts the numbers of those after it.
    Bindings b;
    const gpu::Buffer uniforms =
        uniform_block(ctx, b, "Storage Buffer for Uniforms", kRectLayerUniformsSize, kVertex | kFragment);
    // Rectangles reaching far beyond the view are drawn moved in, strokes
    // spreading far beyond it narrowed; each stays at its own index.
    const FarCut cut = far_cut();
    // Placed relative to the view where the camera needs it.
    const far_geometry::GpuPlacement& placed = placement_.gpu();
    // Storage for converted columns, one slot per corner column. The lambda returns a reference
    // that may point into its slot, so the array has to outlive the lambda's calls.
    std::array<std::optional<NumericData>, 4> relative;
    const auto column = [&](int k, const NumericData& given) -> const NumericData& {
        // Replacement columns are interleaved as x0, y0, x1, y1, so k % 2 gives the axis: 0 and 2
        // are x, 1 and 3 are y.
        return placed.column(cut.positions ? (*cut.positions)[k] : given, k % 2, relative[k], cut.positions.has_value());
    };
    DataTexture x0 = column(0, p.position_x0).create_data_texture(device, queue, "x0 Coordinates Texture");
    DataTexture y0 = column(1, p.position_y0).create_data_texture(device, queue, "y0 Coordinates Texture");
    DataTexture x1 = column(2, p.position_x1).create_data_texture(device, queue, "x1 Coordinates Texture");
    DataTexture y1 = column(3, p.position_y1).create_data_texture(device, queue, "y1 Coordinates Texture");
    for (const DataTexture* t : {&x0, &y0, &x1, &y1}) b.texture(t->view.get(), texture_sample_type(t->format), kVertex);

    static const auto& kNoStroke =  // never destroyed (a call may outlive the exit handlers)
        *new const std::optional<SizeMode>(SizeMode{SizeMode::Value(std::in_place_index<0>, 0.0f)});
    // Each module is given the next free binding, and its textures are added straight afterwards
    // so that the following b.next() starts past them.
    const PreparedColorMode fill = color_mode::prepare_color_mode(device, queue, p.fill_color, b.next());
    b.textures(fill.textures, kFragment);
    const PreparedColorMode stroke =
        color_mode::prepare_stroke_color(device, queue, p.stroke_color, b.next(), &fill);
    b.textures(stroke.textures, kFragment);
    const PreparedScalarMode stroke_width = scalar_mode::prepare_stroke_width_mode(
        device, queue, cut.stroke_width ? cut.stroke_width : p.stroke_width ? p.stroke_width : kNoStroke, b.next());
    b.textures(scalar_textures(stroke_width), kVertex);
    const PreparedScalarMode fill_opacity =
        scalar_mode::prepare_fill_opacity_mode(device, queue, p.fill_opacity, b.next());
    b.textures(scalar_textures(fill_opacity), kFragment);
    const PreparedScalarMode stroke_opacity =
        scalar_mode::prepare_stroke_opacity_mode(device, queue, p.stroke_opacity, b.next());
    b.textures(scalar_textures(stroke_opacity), kFragment);
    const PreparedEmphasis emphasis =
        PreparedEmphasis::prepare(device, queue, p.filtering_criteria, p.selection_criteria, b);

    ModuleUniforms m;
    m.fill_color_mode = fill.shader_mode;
    m.fill_color = fill.color;
    m.fill_color_reverse = fill.reverse;
    m.fill_color_domain = fill.domain;
    m.fill_opacity = fill_opacity.value;
    m.stroke_color_mode = stroke.shader_mode;
    m.stroke_color = stroke.color;
    m.stroke_color_reverse = stroke.reverse;
    m.stroke_color_domain = stroke.domain;
    m.stroke_width = stroke_width.value;
    m.stroke_opacity = stroke_opacity.value;
    // The buffer was bound first but can be filled only now, as its contents include colours,
    // domains and constants produced by preparing the modules.
    write_buffer(ctx, uniforms, uniform_bytes(m, cut.stroke_width.has_value()));

    const std::string source =
        shader_source({x0.format, y0.format, x1.format, y1.format},
                      {fill.wgsl, stroke.wgsl, stroke_width.wgsl, fill_opacity.wgsl, stroke_opacity.wgsl,
                       emphasis.filtering.wgsl, emphasis.selection.wgsl});
    DrawDescription d{source, {"RectLayer BGL", "RectLayer BG", "rect_layer.wgsl", "RectLayer PLD", "RectLayer RPD"}};
    // One instance per row. The count is capped before the cast because a plain conversion would
    // wrap: 4294967296 rows would become 0 instances.
    d.instances = static_cast<std::uint32_t>(std::min<std::size_t>(n, 0xFFFFFFFFu));
    draw_layer(ctx, pass, *area, b, d);
}

// All recording happens synchronously inside the task. The context is held by reference, so it and
// the pass must stay alive until the task has finished.
Task<void> RectLayer::draw_gpu(const gpu::GpuContext& gpu, WGPURenderPassEncoder pass) {
    record_draw(gpu, pass);
    co_return;
}

}  // namespace zelto::layers
