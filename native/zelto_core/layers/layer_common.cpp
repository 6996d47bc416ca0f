#include "zelto_core/layers/layer_common.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "zelto_core/color_mode.hpp"
#include "zelto_core/json_reader.hpp"
#include "zelto_core/layers/far_geometry.hpp"
#include "zelto_core/picking_geometry.hpp"
#include "zelto_core/positioning.hpp"

namespace zelto::layers {

// ---- layer rectangle and draw area ---------------------------------------------

LayerRect layer_rect(const ViewParams& view, const std::optional<MarginParams>& bounds) {
    const MarginParams m = bounds ? *bounds : view.margins.value_or(MarginParams{});
    LayerRect r;
    r.left = m.margin_left.value_or(0.0f);
    r.right = m.margin_right.value_or(0.0f);
    r.top = m.margin_top.value_or(0.0f);
    r.bottom = m.margin_bottom.value_or(0.0f);
    r.width = static_cast<float>(view.width) - (r.left + r.right);
    r.height = static_cast<float>(view.height) - (r.top + r.bottom);
    r.output_width = view.width;
    r.output_height = view.height;
    return r;
}

std::array<double, 4> LayerRect::svg_clip() const {
    const auto shown = far_geometry::shown_part(*this, output_width, output_height);
    if (!shown || !shown->near_only) return {0.0, 0.0, width, height};
    return {shown->x0, shown->y0, shown->x1 - shown->x0, shown->y1 - shown->y0};
}

std::optional<DrawArea> draw_area(const LayerRect& rect, std::uint32_t target_width, std::uint32_t target_height,
                                  std::uint32_t max_texture_dimension_2d, bool f64_corners) {
    const float x = rect.left, y = rect.top, w = rect.width, h = rect.height;
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(w) || !std::isfinite(h)) return std::nullopt;
    if (!(w > 0.0f) || !(h > 0.0f)) return std::nullopt;
    // Nothing of the rectangle on the target: the rule of every road, by the
    // area's edges in f64.
    const auto shown = far_geometry::shown_part(rect, target_width, target_height);
    if (!shown) return std::nullopt;
    // A layer placed through the f32 map (the vertex stage's chain, then
    // `ndc_map`) puts nothing on the target where the f32 rectangle meets
    // none of it: that map has lost the area's far edge (an area beyond
    // 2^24 pixels beside a far margin), and only a layer whose corners are
    // placed in f64 (`f64_corners`, the images' cut) draws there.
    if (!f64_corners && (double(x) + w <= 0.0 || double(y) + h <= 0.0)) return std::nullopt;

    // The scissor: each value truncated (negative ones and NaN to 0, values
    // beyond the u32 range to its maximum), then cut to the target.
    auto truncate = [](double v) -> std::uint64_t {
        if (!(v > 0.0)) return 0;
        if (v >= 4294967295.0) return 4294967295u;
        return static_cast<std::uint64_t>(v);
    };
    const std::uint64_t sx = truncate(x), sy = truncate(y);
    const std::uint64_t sw = truncate(w), sh = truncate(h);
    const std::uint64_t x0 = std::min<std::uint64_t>(sx, target_width);
    const std::uint64_t y0 = std::min<std::uint64_t>(sy, target_height);
    const std::uint64_t x1 = std::min<std::uint64_t>(sx + sw, target_width);
    const std::uint64_t y1 = std::min<std::uint64_t>(sy + sh, target_height);
    if (x1 <= x0 || y1 <= y0) return std::nullopt;

    DrawArea a;
    a.x = x;
    a.y = y;
    a.width = w;
    a.height = h;
    // What a device accepts as a viewport: a size up to the largest texture
    // side, a position within twice that on either side of the target.  A
    // rectangle beyond that is drawn in a viewport over its part on the
    // target (within the target, so within the device's limits), and its
    // vertices moved there: the pixels of the target stay where the whole
    // rectangle's viewport would put them.
    const double max_size = max_texture_dimension_2d;
    const double max_range = 2.0 * max_size;
    if (w > max_size || h > max_size || x < -max_range || y < -max_range || double(x) + w > max_range - 1.0 ||
        double(y) + h > max_range - 1.0) {
        const double vx = std::fmax(0.0, x), vy = std::fmax(0.0, y);
        const double vw = std::fmin(double(target_width), double(target_width) - double(rect.right)) - vx;
        const double vh = std::fmin(double(target_height), double(target_height) - double(rect.bottom)) - vy;
        // (vw, vh > 0: the rectangle meets the target.)  Pixel px of the
        // rectangle's NDC n is x + (n + 1) w / 2; in the viewport's NDC that
        // is n w / vw + (2 (x - vx) + w) / vw - 1, and likewise for y (down).
        a.x = static_cast<float>(vx);
        a.y = static_cast<float>(vy);
        a.width = static_cast<float>(vw);
        a.height = static_cast<float>(vh);
        a.ndc_map_f64 = {w / vw, h / vh, (2.0 * (x - vx) + w) / vw - 1.0, 1.0 - (2.0 * (y - vy) + h) / vh};
        for (int k = 0; k < 4; ++k) a.ndc_map[k] = static_cast<float>(a.ndc_map_f64[k]);
        a.moved = true;
    }
    a.scissor_x = static_cast<std::uint32_t>(x0);
    a.scissor_y = static_cast<std::uint32_t>(y0);
    a.scissor_width = static_cast<std::uint32_t>(x1 - x0);
    a.scissor_height = static_cast<std::uint32_t>(y1 - y0);
    return a;
}

LayerPlacement::LayerPlacement(const ViewParams& view, const LayerRect& r, UnitsMode ux, UnitsMode uy,
                               const std::optional<Mat4f>& model, std::optional<positioning::DataChain> data_chain)
    : rect(r),
      camera(view.camera_view.value_or(kIdentityMatrix)),
      unit_x(ux),
      unit_y(uy),
      aspect_ratio_mode(view.aspect_ratio_mode),
      alignment(view.aspect_ratio_alignment_mode),
      model_matrix(model),
      chain(std::move(data_chain)) {}

std::pair<float, float> LayerPlacement::position(double x, double y) const {
    if (chain) return positioning::place_point(*chain, model_matrix, x, y, rect.width, rect.height, unit_x, unit_y);
    return positioning::get_point_position(camera, json::to_f32(x), json::to_f32(y), rect.width, rect.height, unit_x,
                                           unit_y, aspect_ratio_mode, alignment, model_matrix);
}

std::pair<float, float> LayerPlacement::size(float sx, float sy) const {
    if (chain) return positioning::place_size(*chain, model_matrix, sx, sy, rect.width, rect.height, unit_x, unit_y);
    return positioning::get_point_size(camera, sx, sy, rect.width, rect.height, unit_x, unit_y, aspect_ratio_mode,
                                       alignment, model_matrix);
}

float LayerPlacement::axis_length(float v, int axis) const {
    const auto [sx, sy] = axis == 0 ? size(v, 0.0f) : size(0.0f, v);
    return positioning::axis_image_length(sx, sy);
}

float LayerPlacement::to_pixels(float v, UnitsMode unit) const {
    switch (unit) {
        case UnitsMode::Pixels:
            return v;
        case UnitsMode::Normalized:
            return v * rect.height;
        case UnitsMode::Data:
            return (axis_length(v, 0) + axis_length(v, 1)) / 2.0f;
    }
    return v;
}

float LayerPlacement::line_width(float v, UnitsMode unit) const {
    return unit == UnitsMode::Data ? axis_length(v, 1) : to_pixels(v, unit);
}

two::TwoGroup layer_group(const LayerRect& rect, const std::string& layer_id) {
    two::TwoGroup group;
    group.translate = std::pair<double, double>(rect.left, rect.top);
    const auto [x, y, w, h] = rect.svg_clip();
    group.clip_rect = two::TwoClipRect{x, y, w, h};
    group.id = layer_id;
    return group;
}

std::optional<std::array<double, 2>> picked_data_point(const viewport::ViewGeometry& geometry, bool own_area,
                                                       float screen_x, float screen_y,
                                                       const std::optional<DataCoord>& data_coord,
                                                       const std::optional<Mat4f>& model_matrix,
                                                       std::array<double, 2>* slack, viewport::DataOffset* split) {
    if (slack) *slack = {0.0, 0.0};
    // A data coordinate of another kind (a 3-D camera's) answers nothing
    // here; an absent one says that the point lies outside the plot area,
    // which only a layer with its own area may still cover.
    if (data_coord ? !std::holds_alternative<DataCoordTwoD>(*data_coord) : !own_area) return std::nullopt;
    // The layer's point is taken from the screen point itself in f64, as the
    // data is placed: through the layer's own area (its bounds, else the
    // plot's margins), the rectangle its elements are drawn in.
    if (const auto q = viewport::unproject_data(geometry, screen_x, screen_y, model_matrix, slack, split)) return q;
    // A camera the data chain cannot read (x and y depending on z or w): the
    // 4x4 inverse of the area's chain, as the call's data coordinate is made.
    const auto at = viewport::unproject(geometry, screen_x, screen_y);
    if (!at) return std::nullopt;
    const auto q = picking_geometry::unapply_model_matrix(model_matrix, at->first, at->second);
    if (!q) return std::nullopt;
    if (split) *split = {{0.0, 0.0}, {q->first, q->second}};
    return std::array<double, 2>{q->first, q->second};
}

void check_stroke_width_units(UnitsMode stroke_width_unit_mode, UnitsMode data_unit_mode_x,
                              UnitsMode data_unit_mode_y) {
    if (stroke_width_unit_mode == UnitsMode::Data &&
        (data_unit_mode_x != UnitsMode::Data || data_unit_mode_y != UnitsMode::Data))
        throw Error("stroke_width_unit_mode cannot be 'data' when data_unit_mode is 'pixels' or 'normalized'");
}

// ---- CPU values -------------------------------------------------------------------

std::array<float, 4> unit_rgb(const Rgb8& c) { return {c[0] / 255.0f, c[1] / 255.0f, c[2] / 255.0f, 1.0f}; }

void check_column_len(std::string_view key, const NumericData& column, std::string_view first_key, std::size_t n) {
    check_column_len(key, column.len(), first_key, n);
}

void check_column_len(std::string_view key, std::size_t len, std::string_view first_key, std::size_t n) {
    if (len != n) fail_length(key, len, std::string(first_key) + " has length " + std::to_string(n));
}

bool svg_shows(const LayerRect& area, const ViewParams& view) {
    return far_geometry::shown_part(area, view.width, view.height).has_value();
}

bool output_shows(double left, double top, double right, double bottom, const ViewParams& view) {
    if (!std::isfinite(left) || !std::isfinite(top) || !std::isfinite(right) || !std::isfinite(bottom)) return false;
    return std::fmin(right, double(view.width)) > std::fmax(left, 0.0) &&
           std::fmin(bottom, double(view.height)) > std::fmax(top, 0.0);
}

void ReachBox::add(double x0, double y0, double x1, double y1) {
    if (!std::isfinite(x0) || !std::isfinite(y0) || !std::isfinite(x1) || !std::isfinite(y1)) return;
    left = std::fmin(left, std::fmin(x0, x1));
    right = std::fmax(right, std::fmax(x0, x1));
    top = std::fmin(top, std::fmin(y0, y1));
    bottom = std::fmax(bottom, std::fmax(y0, y1));
}

void update_svg_with_group(two::svg::SvgContext& svg, two::TwoElement group) {
    std::vector<two::TwoElement> elements;
    elements.push_back(std::move(group));
    two::svg::update_svg(svg, elements);
}

// ---- GPU -------------------------------------------------------------------------

ShaderBuilder layer_shader(std::string_view template_name) {
    using shader_modules::embedded_template;
    return ShaderBuilder(embedded_template(template_name))
        .define("scale", embedded_template("scale.wgsl"))
        .define("translate", embedded_template("translate.wgsl"))
        .define("get_aspect_ratio_mat", embedded_template("get_aspect_ratio_mat.wgsl"))
        .define("flat_texel_coord", embedded_template("flat_texel_coord.wgsl"))
        .define("axis_image_length", embedded_template("axis_image_length.wgsl"))
        .define("draw_area", embedded_template("draw_area.wgsl"))
        .define_bidx("draw_area_map", kDrawAreaMapBinding);
}

std::string with_stroke_modules(ShaderBuilder builder, const std::array<std::string_view, 5>& modules) {
    return std::move(builder)
        .define("stroke_color_module", modules[0])
        .define("stroke_width_module", modules[1])
        .define("stroke_opacity_module", modules[2])
        .define("filtering_module", modules[3])
        .define("selection_module", modules[4])
        .into_string();
}

std::span<const PreparedColorTexture> scalar_textures(const PreparedScalarMode& mode) {
    return mode.texture ? std::span<const PreparedColorTexture>(&*mode.texture, 1)
                        : std::span<const PreparedColorTexture>();
}

PreparedEmphasis PreparedEmphasis::prepare(WGPUDevice device, WGPUQueue queue,
                                           std::span<const EmphasisCriteria> filtering,
                                           std::span<const EmphasisCriteria> selection, Bindings& bindings,
                                           WGPUShaderStage selection_visibility) {
    PreparedEmphasis e;
    e.filtering = emphasis_mode::prepare_emphasis_criteria(device, queue, filtering, "is_filtered_in", "filter_data",
                                                           bindings.next());
    bindings.textures(e.filtering.textures, WGPUShaderStage_Fragment);
    e.selection = emphasis_mode::prepare_emphasis_criteria(device, queue, selection, "is_selected_in", "select_data",
                                                           bindings.next());
    bindings.textures(e.selection.textures, selection_visibility);
    return e;
}

PreparedStroke PreparedStroke::prepare(WGPUDevice device, WGPUQueue queue, const std::optional<ColorMode>& color,
                                       const std::optional<SizeMode>& width,
                                       const std::optional<OpacityMode>& opacity,
                                       std::span<const EmphasisCriteria> filtering,
                                       std::span<const EmphasisCriteria> selection, Bindings& bindings) {
    PreparedStroke s;
    s.color = color_mode::prepare_stroke_color(device, queue, color, bindings.next());
    bindings.textures(s.color.textures, WGPUShaderStage_Fragment);
    s.width = scalar_mode::prepare_stroke_width_mode(device, queue, width, bindings.next());
    bindings.textures(scalar_textures(s.width), WGPUShaderStage_Vertex);
    s.opacity = scalar_mode::prepare_stroke_opacity_mode(device, queue, opacity, bindings.next());
    bindings.textures(scalar_textures(s.opacity), WGPUShaderStage_Fragment);
    s.emphasis = PreparedEmphasis::prepare(device, queue, filtering, selection, bindings);
    return s;
}

}  // namespace zelto::layers
