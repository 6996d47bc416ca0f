/*
 * Turns two position columns and their style encodings into circles or squares, as SVG elements or
 * as one instanced GPU draw, and finds the mark nearest a pointer. The constructor validates the
 * parameters and builds one placement, which SVG, picking and GPU drawing all share so that they
 * agree on where a mark lies. On the CPU, point_sizes settles an element's sizes and opacities,
 * and both the SVG loop and picking use it to leave out the same filtered or non-finite elements.
 * On the GPU, far_cut first narrows marks that spread far beyond the view, and record_draw then
 * binds the encodings, writes the uniforms and issues the draw.
 */
#include "zelto_core/layers/point_layer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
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

// ---- attribute values on the CPU -------------------------------------------

// The uniform value of a size or opacity encoding, if it is uniform.
template <class Mode>
std::optional<float> uniform_value(const std::optional<Mode>& mode) {
    // An absent encoding and a per-element one both give nothing here; a caller that must tell
    // them apart has to test the optional itself, as the stroke width uniform does.
    if (!mode) return std::nullopt;
    if (const float* v = std::get_if<float>(&mode->value)) return *v;
    return std::nullopt;
}

// The value the uniform block carries: the uniform value, or `otherwise` for
// an absent or per-element encoding.
template <class Mode>
float uniform_or(const std::optional<Mode>& mode, float otherwise) {
    // With a fallback of 1, a uniform 3 gives 3, while an absent or per-element encoding gives 1.
    return uniform_value(mode).value_or(otherwise);
}

Rgb8 to_rgb8(const Rgb& c) { return {c.r, c.g, c.b}; }

// The sizes (as given, and in pixels) and opacities of element k, as the GPU
// draw takes them; a stroke only where the layer gives a width.
struct PointSizes {
    // Sizes are kept twice: the given value decides whether the mark is drawn, the pixel value
    // shapes it.
    float given_radius = 0.0f;
    float radius = 0.0f;
    float fill_opacity = 1.0f;
    bool stroked = false;
    // Stays 0, with opacity 1, when there is no stroke, so drawn() still tests finite values.
    float given_stroke_width = 0.0f;
    float stroke_width = 0.0f;
    float stroke_opacity = 1.0f;

    bool drawn() const {
        return drawn_by_values({given_radius}, {fill_opacity}, given_stroke_width, stroke_opacity);
    }
};

// Background means the element fails the selection criteria. For each property, style_value then
// chooses between the layer's background setting and the element's own value, which falls back to
// the default given to value_at.
PointSizes point_sizes(const PointLayerParams& p, const LayerPlacement& g, std::size_t k, bool background) {
    PointSizes s;
    s.given_radius = emphasis_mode::style_value(background, p.enable_background_point_radius,
                                                p.background_point_radius, value_at(p.point_radius, k, 1.0f));
    // Reading the x unit alone is enough, because the constructor rejects differing units for the
    // two axes.
    s.radius = g.to_pixels(s.given_radius, p.point_radius_unit_mode_x);
    s.fill_opacity = opacity_in_range(emphasis_mode::style_value(background, p.enable_background_fill_opacity,
                                                                 p.background_fill_opacity,
                                                                 value_at(p.fill_opacity, k, 1.0f)));
    // A background width can give a stroke to unselected elements even if the layer has no
    // stroke_width; selected ones then stay without.
    const bool background_width =
        background && p.enable_background_stroke_width && p.background_stroke_width.has_value();
    // Tests whether a width is present, not its size: a width of 0 still counts as stroked.
    s.stroked = p.stroke_width || background_width;
    if (s.stroked) {
        s.given_stroke_width = emphasis_mode::style_value(background, p.enable_background_stroke_width,
                                                          p.background_stroke_width,
                                                          [&] { return value_at(p.stroke_width, k, 0.0f); });
        s.stroke_width = g.to_pixels(s.given_stroke_width, p.stroke_width_unit_mode);
        s.stroke_opacity = opacity_in_range(emphasis_mode::style_value(background, p.enable_background_stroke_opacity,
                                                                       p.background_stroke_opacity,
                                                                       value_at(p.stroke_opacity, k, 1.0f)));
    }
    return s;
}

// Whether element k is drawn: filter-included, at a finite position, and with
// values the rule for values that are not finite draws.
bool point_drawn(const PointLayerParams& p, const LayerPlacement& g, std::size_t k) {
    // Filtering removes an element, while failing the selection only changes which style values
    // are tested. Picking relies on this test, and svg_group applies the same conditions inline
    // because it needs the computed sizes afterwards.
    if (!emphasis_mode::cpu_is_included(p.filtering_criteria, k)) return false;
    if (!finite_values({p.position_x.get_f32(k), p.position_y.get_f32(k)})) return false;
    return point_sizes(p, g, k, !emphasis_mode::cpu_is_included(p.selection_criteria, k)).drawn();
}

two::TwoColor to_two(const Rgb8& c) { return two::TwoColor::rgb(c[0], c[1], c[2]); }

}  // namespace

// ---- construction --------------------------------------------------------------

PointLayer::PointLayer(ViewParams view, PointLayerParams params)
    : view_(std::move(view)),
      params_(std::move(params)),
      placement_(view_, params_.bounds, params_.data_unit_mode_x, params_.data_unit_mode_y, params_.model_matrix) {
    // The constructor's arguments have been moved from by now, so the checks read the member.
    // placement_ is built from view_ and params_, which therefore have to be declared before it in
    // the class.
    const PointLayerParams& p = params_;
    // point_sizes and far_cut read only the x unit, so they depend on the two being equal.
    if (p.point_radius_unit_mode_x != p.point_radius_unit_mode_y)
        throw Error(
            "point_radius_unit_mode must be the same for X and Y axes. Please reach out if you need ellipse "
            "support");
    const std::size_t n = p.position_x.len();
    // position_x gives the reference count. Later code looks up encodings and criteria for every k
    // below n, so their lengths are settled once here.
    validate_per_element_lens(n, p.fill_color, p.fill_opacity, p.point_radius, p.stroke_color, p.stroke_width,
                              p.stroke_opacity, p.selection_criteria, p.filtering_criteria);
    check_point_position_y_len(p.position_y.len(), n);
}

// With 3 values in y and 4 in x the message reads "position_y has length 3 but position_x has
// length 4".
void check_point_position_y_len(std::size_t len, std::size_t n) {
    if (len != n)
        throw Error("position_y has length " + std::to_string(len) + " but position_x has length " +
                    std::to_string(n));
}

LayerBox make_point_layer(Json params, const ViewParams& view) {
    PointLayerParams p = json::read<PointLayerParams>(params);
    // The constructor's checks run here, so a length mismatch leaves the factory as an exception
    // and no layer is returned.
    return std::make_unique<PointLayer>(view, std::move(p));
}

namespace {
// Constructing this object links the name "PointLayer" to the factory; nothing uses it afterwards.
const RegisterLayer kRegistration{"PointLayer", &make_point_layer};
}  // namespace

// Completes at once: SVG and picking read the stored parameters, and the GPU path builds its
// resources while recording.
Task<PrepareResult> PointLayer::prepare(const gpu::GpuContext*) { co_return PrepareResult::Complete; }

// ---- SVG -----------------------------------------------------------------------

two::TwoElement PointLayer::svg_group() const {
    const PointLayerParams& p = params_;
    const LayerPlacement& g = placement_.pixels();
    const float h = g.rect.height;
    // Both colour domains are taken once, before the loop, so every element is coloured on the
    // same scale.
    const auto fill_domain = color_mode::cpu_domain(p.fill_color);
    const auto stroke_domain = color_mode::cpu_domain(p.stroke_color);

    two::TwoGroup group = layer_group(g.rect, p.layer_id);

    const std::size_t n = p.position_x.len();
    for (std::size_t k = 0; k < n; ++k) {
        if (!emphasis_mode::cpu_is_included(p.filtering_criteria, k)) continue;
        // Unselected elements are still written, only with the background style.
        const bool background = !emphasis_mode::cpu_is_included(p.selection_criteria, k);
        const PointSizes sizes = point_sizes(p, g, k, background);
        if (!sizes.drawn() || !finite_values({p.position_x.get_f32(k), p.position_y.get_f32(k)})) continue;
        // The position is in pixels from the layer's bottom-left corner with y pointing up; the
        // flip to SVG's downward y comes later.
        const auto [x, y] = g.position(p.position_x.get_f32(k), p.position_y.get_f32(k));
        const float r = sizes.radius;
        const float fill_opacity = sizes.fill_opacity;
        // A mark far beyond the view is not written (nor drawn by the raster).
        if (!far_geometry::svg_mark_near(g.rect, x, double(h) - y, std::fmax(r, sizes.stroke_width))) continue;

        // The element's own colour is passed as a callable, so it need not be looked up when the
        // background colour applies. An enabled background with no colour set falls back to
        // kDefaultBackgroundColor.
        const Rgb8 fill = emphasis_mode::style_value(
            background, p.enable_background_fill_color, p.background_fill_color, kDefaultBackgroundColor, [&] {
                return to_rgb8(color_mode::cpu_fill_color(p.fill_color, k, fill_domain.first, fill_domain.second));
            });

        // Left empty for an unstroked mark, so the shape gets no stroke colour at all and its
        // width stays 0.
        std::optional<two::TwoColor> stroke;
        const float w = sizes.stroke_width;
        const float stroke_opacity = sizes.stroke_opacity;
        if (sizes.stroked) {
            const Rgb8 sc = emphasis_mode::style_value(
                background, p.enable_background_stroke_color, p.background_stroke_color, kDefaultBackgroundColor, [&] {
                    return to_rgb8(
                        color_mode::cpu_fill_color(p.stroke_color, k, stroke_domain.first, stroke_domain.second));
                });
            stroke = to_two(sc);
        }

        const float cx = x;
        // Flips y inside the layer: at height 100, a mark 30 above the bottom gets cy = 70.
        const float cy = h - y;
        if (p.point_shape_mode == PointShapeMode::Circle) {
            two::TwoCircle c;
            c.cx = cx;
            c.cy = cy;
            // SVG centres a stroke on the outline, so the outline moves in by half the width to
            // keep the stroke inside the mark. With r = 10 and w = 4 the circle has radius 8 and
            // its stroke covers 6 to 10. A stroke wider than the diameter would make this
            // negative, hence the floor at 0.
            c.r = std::max(r - w / 2.0f, 0.0f);
            c.fill = to_two(fill);
            c.fill_opacity = fill_opacity;
            c.stroke = stroke;
            c.stroke_width = w;
            c.stroke_opacity = stroke_opacity;
            c.opacity = 1.0;
            group.children.emplace_back(std::move(c));
        } else {
            two::TwoRect s;
            // The same inset for a square: with cx = 50, r = 10 and w = 4, x is 42 and the side
            // 16, so the outline runs from 42 to 58 and the stroke reaches 40 and 60.
            s.x = cx - r + w / 2.0f;
            s.y = cy - r + w / 2.0f;
            // Floored at 0 because an SVG rectangle may not have a negative side.
            const float side = std::max(2.0f * r - w, 0.0f);
            s.width = side;
            s.height = side;
            s.fill = to_two(fill);
            s.fill_opacity = fill_opacity;
            s.stroke = stroke;
            s.stroke_width = w;
            s.stroke_opacity = stroke_opacity;
            s.opacity = 1.0;
            group.children.emplace_back(std::move(s));
        }
    }
    return two::TwoElement(std::move(group));
}

Task<void> PointLayer::draw_svg(two::svg::SvgContext& svg) {
    update_svg_with_group(svg, svg_group());
    co_return;
}

// ---- picking -------------------------------------------------------------------

std::optional<LayerPickingResult> PointLayer::pick(float screen_x, float screen_y,
                                                   const std::optional<DataCoord>& data_coord) {
    const PointLayerParams& p = params_;
    const std::size_t n = p.position_x.len();
    if (n == 0) return std::nullopt;

    const LayerPlacement& g = placement_.pixels();
    // Starts at infinity with no index. The strict comparisons below let the earlier element win a
    // tie and never accept a NaN distance.
    double best = std::numeric_limits<double>::infinity();
    std::optional<std::size_t> best_k;
    // With both axes in data units, distances are measured in data space, so an offset of 1 counts
    // the same on either axis even if the two are scaled differently on screen. If either axis
    // uses another unit, everything is compared in pixels instead.
    if (p.data_unit_mode_x == UnitsMode::Data && p.data_unit_mode_y == UnitsMode::Data) {
        // The placement turns the pointer into a data position; without one there is nothing to
        // compare, and the pick ends.
        const auto q = placement_.pick(screen_x, screen_y, data_coord);
        if (!q) return std::nullopt;
        const auto [qx, qy] = *q;
        for (std::size_t k = 0; k < n; ++k) {
            if (!point_drawn(p, g, k)) continue;
            const double d = picking_geometry::dist_sq_to_point(p.position_x.get_f32(k), p.position_y.get_f32(k), qx, qy);
            if (d < best) {
                best = d;
                best_k = k;
            }
        }
    } else {
        // Moves the pointer to the layer's bottom-left corner, the origin g.position uses: at left
        // = 20, a screen x of 50 becomes 30. data_coord is not used on this path.
        const float qx = screen_x - g.rect.left;
        const float qy = screen_y - g.rect.bottom;
        // A pointer outside the layer rectangle picks nothing; one exactly on an edge still
        // counts.
        if (qy > g.rect.height || qy < 0.0f || qx < 0.0f || qx > g.rect.width) return std::nullopt;
        for (std::size_t k = 0; k < n; ++k) {
            // Skips marks that are not drawn, so an invisible element cannot hide a visible one
            // behind it.
            if (!point_drawn(p, g, k)) continue;
            const auto [px, py] = g.position(p.position_x.get_f32(k), p.position_y.get_f32(k));
            const double d = picking_geometry::dist_sq_to_point(px, py, qx, qy);
            if (d < best) {
                best = d;
                best_k = k;
            }
        }
    }
    // Reached without an index when every element was filtered out or had values that are not
    // drawn.
    if (!best_k) return std::nullopt;
    LayerPickingResult r;
    r.layer_id = p.layer_id;
    r.info.emplace("index", std::to_string(*best_k));
    // Reports the values from the columns, not the pixel positions used for the comparison.
    r.info.emplace("x", p.position_x.format_element(*best_k));
    r.info.emplace("y", p.position_y.format_element(*best_k));
    return r;
}

// ---- GPU -----------------------------------------------------------------------

PointLayer::FarCut PointLayer::far_cut() const {
    namespace far = far_geometry;
    const PointLayerParams& p = params_;
    const std::size_t n = p.position_x.len();
    const LayerRect& rect = placement_.area();
    const far::NdcPlacement& place = placement_.ndc();
    const far::TexelReader xs{p.position_x}, ys{p.position_y};
    // Widened to double, so the ratios below are not rounded to float before the final sizes are
    // stored.
    const double w = rect.width, h = rect.height;
    const far::Point2 du = place.data_axes_px();
    // A radius of 1 in each unit as the fragment stage measures it (pixels)
    // and as the vertex stage extends the quad (that many pixels on both
    // axes, half extents in NDC).
    const auto unit_px = [&](UnitsMode unit) {
        // A data unit may cover different lengths on the two axes, and the mean stands for both:
        // 40 and 20 pixels give 30. A normalized radius of 1 is the layer's full height.
        if (unit == UnitsMode::Data) return (du[0] + du[1]) * 0.5;
        if (unit == UnitsMode::Normalized) return h;
        return 1.0;
    };
    const double radius_px = unit_px(p.point_radius_unit_mode_x);
    // Clip space is 2 wide across the layer, hence the factor 2. For a one-pixel unit on a 200 by
    // 100 layer the half extents are 0.01 and 0.02.
    const far::Point2 unit_reach{2.0 * radius_px / w, 2.0 * radius_px / h};
    const double stroke_px = unit_px(p.stroke_width_unit_mode);

    // Gives the radius in its own unit with the background style already applied. Lists built from
    // it must not have that style applied a second time.
    const auto radius_of = [&](std::size_t i, bool background) {
        return emphasis_mode::style_value(background, p.enable_background_point_radius, p.background_point_radius,
                                          value_at(p.point_radius, i, 1.0f));
    };
    const auto stroke_of = [&](std::size_t i, bool background) {
        return emphasis_mode::style_value(background, p.enable_background_stroke_width, p.background_stroke_width,
                                          value_at(p.stroke_width, i, 0.0f));
    };
    // Both lists are filled together, so each narrowed radius has a stroke width for the same
    // element, in rising index order.
    std::vector<std::pair<std::size_t, float>> radii, strokes;
    for (std::size_t i = 0; i < n; ++i) {
        const far::Point2 c = place(xs(i), ys(i));
        // Only a mark centred near the view is narrowed: it then covers the
        // whole view however large it is.
        if (far::beyond(c, far::kDrawReach)) continue;
        const bool background = !emphasis_mode::cpu_is_included(p.selection_criteria, i);
        const float r = radius_of(i, background);
        // An element the rule leaves out keeps its values: the shader leaves
        // it out too.
        if (!finite_values({r, stroke_of(i, background)})) continue;
        // Takes magnitudes, so a negative radius is measured by its size. A factor of 1 means the
        // mark needs no change.
        const double factor = far::wide_factor({std::fabs(r * unit_reach[0]), std::fabs(r * unit_reach[1])});
        if (factor == 1.0) continue;
        // The stroke lies inside the mark: it keeps its inner edge, where the
        // fill begins, in place (and vanishes when that lies beyond the
        // narrowed mark).
        const float s = stroke_of(i, background);
        const double r_px = std::fabs(r) * radius_px;
        const double s_px = s * stroke_px;
        // The inner edge lies r_px - s_px from the centre, and the new stroke is what remains
        // between it and the narrowed outer edge. With r_px = 1000, s_px = 700 and factor 0.5 that
        // is 500 - 300 = 200. With s_px = 100 it is 500 - 900 = -400, so no stroke is left.
        const double kept_px = (s_px - r_px) + r_px * factor;
        // Scaling s by the pixel ratio keeps the result in the stroke's own unit. For a narrowed
        // mark a zero stroke gives a kept width below 0, so the division by s_px is not reached.
        const double s2 = kept_px > 0.0 ? s * (kept_px / s_px) : 0.0;
        // Stored in the given unit, not in pixels, because the shader still applies the unit mode.
        radii.emplace_back(i, static_cast<float>(r * factor));
        strokes.emplace_back(i, static_cast<float>(s2));
    }
    FarCut out;
    // Both members stay absent here, which tells record_draw to use the layer's own encodings.
    if (radii.empty()) return out;
    const auto selected = [&](std::size_t i) { return emphasis_mode::cpu_is_included(p.selection_criteria, i); };
    // Builds sizes for all n elements, not just the changed ones: the rest keep their usual value,
    // background style included. Both encodings are set together, so the presence of one implies
    // the other.
    out.point_radius = far::replaced_sizes(n, [&](std::size_t i) { return radius_of(i, !selected(i)); }, radii);
    out.stroke_width = far::replaced_sizes(n, [&](std::size_t i) { return stroke_of(i, !selected(i)); }, strokes);
    return out;
}

void PointLayer::record_draw(const gpu::GpuContext& ctx, WGPURenderPassEncoder pass) const {
    const PointLayerParams& p = params_;
    const LayerRect& rect = placement_.area();
    // A layer rectangle that leaves nothing on the target draws nothing; the
    // device never sees a viewport it would refuse.
    const auto area = draw_area(rect, view_.width, view_.height, ctx.max_texture_dimension_2d());
    if (!area) return;

    WGPUDevice device = ctx.device;
    WGPUQueue queue = ctx.queue;
    const std::size_t n = p.position_x.len();

    // 1. The uniforms (written in 7), then the positions.
    constexpr WGPUShaderStage kVertex = WGPUShaderStage_Vertex;
    constexpr WGPUShaderStage kFragment = WGPUShaderStage_Fragment;
    Bindings b;
    // The uniform block is bound first and the rest follows in shader order, so moving any step
    // that adds to b shifts the bindings after it.
    const gpu::Buffer uniforms = uniform_block(ctx, b, "Uniform Buffer", kPointLayerUniformsSize, kVertex | kFragment);
    // Placed relative to the view where the camera needs it.
    const far_geometry::GpuPlacement& placed = placement_.gpu();
    // Storage for columns rewritten relative to the view. They are declared out here so that
    // anything column() places in them lasts until the texture is made.
    std::optional<NumericData> relative_x, relative_y;
    DataTexture x_texture =
        placed.column(p.position_x, 0, relative_x).create_data_texture(device, queue, "X Coordinates Texture");
    DataTexture y_texture =
        placed.column(p.position_y, 1, relative_y).create_data_texture(device, queue, "Y Coordinates Texture");
    const DataTextureFormat x_format = x_texture.format;
    const DataTextureFormat y_format = y_texture.format;
    b.texture(x_texture.view.get(), texture_sample_type(x_format), kVertex);
    b.texture(y_texture.view.get(), texture_sample_type(y_format), kVertex);

    // 2-6. Attribute modules at consecutive bindings.
    const PreparedColorMode fill = color_mode::prepare_color_mode(device, queue, p.fill_color, b.next());
    b.textures(fill.textures, kFragment);
    // The prepared fill is passed in, so the fill has to come before the stroke.
    const PreparedColorMode stroke =
        color_mode::prepare_stroke_color(device, queue, p.stroke_color, b.next(), &fill);
    b.textures(stroke.textures, kFragment);
    // Marks spreading far beyond the view are narrowed to ones that paint
    // the same pixels of it; each keeps its own index.
    const FarCut cut = far_cut();
    // far_cut sets radius and stroke width together, so testing the radius covers both.
    const bool own_sizes = cut.point_radius.has_value();
    // Binds a reference without copying, which works because cut lives to the end of the function.
    const std::optional<SizeMode>& radius_mode = own_sizes ? cut.point_radius : p.point_radius;
    const std::optional<SizeMode>& stroke_mode = own_sizes ? cut.stroke_width : p.stroke_width;
    // Radius and stroke width are bound for the vertex stage, the two opacities for the fragment
    // stage.
    const PreparedScalarMode radius = scalar_mode::prepare_size_mode(device, queue, radius_mode, b.next());
    b.textures(scalar_textures(radius), kVertex);
    const PreparedScalarMode stroke_width =
        scalar_mode::prepare_stroke_width_mode(device, queue, stroke_mode, b.next());
    b.textures(scalar_textures(stroke_width), kVertex);
    const PreparedScalarMode fill_opacity =
        scalar_mode::prepare_fill_opacity_mode(device, queue, p.fill_opacity, b.next());
    b.textures(scalar_textures(fill_opacity), kFragment);
    const PreparedScalarMode stroke_opacity =
        scalar_mode::prepare_stroke_opacity_mode(device, queue, p.stroke_opacity, b.next());
    b.textures(scalar_textures(stroke_opacity), kFragment);
    // Receives b itself, not just a slot number, and comes after the attribute modules, so its
    // bindings follow theirs.
    const PreparedEmphasis emphasis =
        PreparedEmphasis::prepare(device, queue, p.filtering_criteria, p.selection_criteria, b);

    // 7. Uniforms.
    std::array<std::uint8_t, kPointLayerUniformsSize> bytes{};
    UniformWriter<kPointLayerUniforms> u(bytes);
    u.vec2("layer_size", rect.width, rect.height);
    // The camera and the model matrix below must come from the same placement as the position
    // columns; mixing them with the view's own matrices would misplace columns that were made
    // relative.
    u.mat4("camera_view", placed.camera);
    u.u32("data_unit_mode_x", static_cast<std::uint32_t>(p.data_unit_mode_x));
    u.u32("data_unit_mode_y", static_cast<std::uint32_t>(p.data_unit_mode_y));
    u.f32("point_radius", uniform_or(p.point_radius, 1.0f));
    u.u32("point_radius_unit_mode_x", static_cast<std::uint32_t>(p.point_radius_unit_mode_x));
    u.u32("point_radius_unit_mode_y", static_cast<std::uint32_t>(p.point_radius_unit_mode_y));
    u.u32("point_shape_mode", static_cast<std::uint32_t>(p.point_shape_mode));
    u.f32("fill_opacity", uniform_or(p.fill_opacity, 1.0f));
    u.u32("aspect_ratio_mode", static_cast<std::uint32_t>(view_.aspect_ratio_mode));
    u.u32("aspect_ratio_alignment_mode", static_cast<std::uint32_t>(view_.aspect_ratio_alignment_mode));
    u.mat4("model_matrix", placed.model);
    u.u32("fill_color_mode", fill.shader_mode);
    u.vec4("fill_color", fill.color);
    u.u32("fill_color_reverse", fill.reverse);
    u.vec2("fill_color_domain", fill.domain[0], fill.domain[1]);
    // Unlike the radius, an absent width has to become 0, so that a layer without a stroke does
    // not get one of width 1. A uniform 3 is written as 3, and a per-element encoding writes 1.
    u.f32("stroke_width", p.stroke_width ? uniform_or(p.stroke_width, 1.0f) : 0.0f);
    u.u32("stroke_width_unit_mode", static_cast<std::uint32_t>(p.stroke_width_unit_mode));
    u.u32("stroke_color_mode", stroke.shader_mode);
    u.vec4("stroke_color", stroke.color);
    u.u32("stroke_color_reverse", stroke.reverse);
    u.vec2("stroke_color_domain", stroke.domain[0], stroke.domain[1]);
    u.f32("stroke_opacity", uniform_or(p.stroke_opacity, 1.0f));
    u.vec4("background_fill_color", unit_rgb(p.background_fill_color.value_or(kDefaultBackgroundColor)));
    u.vec4("background_stroke_color", unit_rgb(p.background_stroke_color.value_or(kDefaultBackgroundColor)));
    // The 0 written for a missing background value only fills the slot: the matching enable flag
    // below is then 0 as well.
    u.f32("background_fill_opacity", p.background_fill_opacity.value_or(0.0f));
    u.f32("background_stroke_opacity", p.background_stroke_opacity.value_or(0.0f));
    u.f32("background_point_radius", p.background_point_radius.value_or(0.0f));
    u.f32("background_stroke_width", p.background_stroke_width.value_or(0.0f));
    // The colour flags need no presence test, since a default colour was written above when none
    // is set.
    u.u32("enable_background_fill_color", p.enable_background_fill_color ? 1u : 0u);
    u.u32("enable_background_stroke_color", p.enable_background_stroke_color ? 1u : 0u);
    u.u32("enable_background_fill_opacity", p.enable_background_fill_opacity && p.background_fill_opacity ? 1u : 0u);
    u.u32("enable_background_stroke_opacity",
          p.enable_background_stroke_opacity && p.background_stroke_opacity ? 1u : 0u);
    // With narrowed sizes the per-element list already includes the background radius. Leaving the
    // flag on would let the shader put the wide radius back, and the same holds for the stroke
    // width below.
    u.u32("enable_background_point_radius",
          !own_sizes && p.enable_background_point_radius && p.background_point_radius ? 1u : 0u);
    u.u32("enable_background_stroke_width",
          !own_sizes && p.enable_background_stroke_width && p.background_stroke_width ? 1u : 0u);

    write_buffer(ctx, uniforms, bytes);

    // 8. Shader.
    const std::string source = layer_shader("point_layer.wgsl")
                                   .inject_dtype("x_coords", x_format)
                                   .inject_dtype("y_coords", y_format)
                                   .define("fill_color_module", fill.wgsl)
                                   .define("stroke_color_module", stroke.wgsl)
                                   .define("size_module", radius.wgsl)
                                   .define("stroke_width_module", stroke_width.wgsl)
                                   .define("fill_opacity_module", fill_opacity.wgsl)
                                   .define("stroke_opacity_module", stroke_opacity.wgsl)
                                   .define("filtering_module", emphasis.filtering.wgsl)
                                   .define("selection_module", emphasis.selection.wgsl)
                                   .into_string();

    // 9. Pipeline and commands.
    DrawDescription d{source, {"PointLayer BGL", "PointLayer BG", "point_layer.wgsl", "Render Pipeline Layout",
                               "Render Pipeline"}};
    // Capped before the cast, so a count beyond 32 bits cannot wrap to a small one.
    d.instances = static_cast<std::uint32_t>(std::min<std::size_t>(n, 0xFFFFFFFFu));
    // Comes last, because it needs the finished bindings and source; the textures behind those
    // bindings are locals that live until this function returns.
    draw_layer(ctx, pass, *area, b, d);
}

Task<void> PointLayer::draw_gpu(const gpu::GpuContext& gpu, WGPURenderPassEncoder pass) {
    record_draw(gpu, pass);
    co_return;
}

}  // namespace zelto::layers
