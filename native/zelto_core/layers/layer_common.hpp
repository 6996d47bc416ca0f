// What the primitive layers share: the layer rectangle and the draw area of a
// GPU draw, CPU values of size and opacity encodings, and (through
// layer_draw.hpp) the bindings and draw helper.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <webgpu.h>

#include "zelto_core/color_mode.hpp"
#include "zelto_core/common.hpp"
#include "zelto_core/emphasis_mode.hpp"
#include "zelto_core/gpu/context.hpp"
#include "zelto_core/gpu/handles.hpp"
#include "zelto_core/layers/layer_draw.hpp"
#include "zelto_core/numeric_data.hpp"
#include "zelto_core/positioning.hpp"
#include "zelto_core/param_types.hpp"
#include "zelto_core/render_types.hpp"
#include "zelto_core/scalar_mode.hpp"
#include "zelto_core/shader_builder.hpp"
#include "zelto_core/shader_modules.hpp"
#include "zelto_core/two/shapes.hpp"
#include "zelto_core/two/svg.hpp"
#include "zelto_core/uniform_block.hpp"
#include "zelto_core/view_params.hpp"
#include "zelto_core/viewport.hpp"

namespace zelto::layers {

using Rgb8 = std::array<std::uint8_t, 3>;

inline constexpr Mat4f kIdentityMatrix = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// The colour of background (not selected) elements when the layer names none.
inline constexpr Rgb8 kDefaultBackgroundColor = {200, 200, 200};

// ---- layer rectangle and draw area ---------------------------------------------

// The layer's drawing area in output pixels: the margins (the layer's bounds
// when given, else the view's; absent sides 0) and the width and height left
// between them.
//
// Marks are placed through the f32 width and height; where the area meets
// the output is decided by its edges in f64 from the margins (`right_edge`,
// `bottom_edge`, `shown_part`), on every road: the f32 width of an area
// 2^32 pixels wide rounds away the output's few pixels beside its margin,
// and such an area still meets the output.
struct LayerRect {
    float left = 0, right = 0, top = 0, bottom = 0;
    float width = 0, height = 0;
    // The size of the output the margins are measured in.
    std::uint32_t output_width = 0, output_height = 0;

    // The right and bottom edges in output pixels, in f64 from the margins.
    double right_edge() const { return double(output_width) - double(right); }
    double bottom_edge() const { return double(output_height) - double(bottom); }
    // The rectangle the SVG clips the layer's group to (pixels from the
    // area's top-left corner): the area itself, or where it reaches beyond
    // the coordinates viewers draw exactly (librsvg's fixed point wraps
    // those beyond some 2^24 pixels into the view, a clip path's too), the
    // part of it the output shows (far_geometry::shown_part, near_only):
    // the same pixels of the output.  (An area the output does not show
    // writes no group.)
    std::array<double, 4> svg_clip() const;
};
LayerRect layer_rect(const ViewParams& view, const std::optional<MarginParams>& bounds);

// The viewport and scissor rectangle of a layer's draw on a target of the
// given size.  The viewport is the layer rectangle where a device accepts it
// as one; a larger rectangle (or one beyond the range a viewport may start
// in) is drawn in a viewport over the part of it on the target, its vertices
// moved there by `ndc_map` (draw_area.wgsl): (x, y) * (map[0], map[1]) +
// (map[2], map[3]) in normalized device coordinates.  The scissor is the
// rectangle in whole pixels (truncated, negative values to 0), cut to the
// target.  Absent when nothing of the layer can reach the target (an empty or
// non-finite rectangle, or one wholly outside the target).
struct DrawArea {
    float x = 0, y = 0, width = 0, height = 0;
    std::uint32_t scissor_x = 0, scissor_y = 0, scissor_width = 0, scissor_height = 0;
    std::array<float, 4> ndc_map{1.0f, 1.0f, 0.0f, 0.0f};
    // The same map in f64, and whether it moves the vertices at all: a
    // layer that places its corners in f64 (the images' cut) moves them
    // there, where the f32 map would lose the area's far edge (an area 2^32
    // pixels wide).
    std::array<double, 4> ndc_map_f64{1.0, 1.0, 0.0, 0.0};
    bool moved = false;

    // The NDC point of the layer's area in the draw's viewport, in f64.
    std::array<double, 2> in_viewport(double x, double y) const {
        return {x * ndc_map_f64[0] + ndc_map_f64[2], y * ndc_map_f64[1] + ndc_map_f64[3]};
    }
};
// `f64_corners`: the layer moves its corners into the viewport in f64
// (ndc_map_f64), so that it draws where the f32 map would lose the area.
std::optional<DrawArea> draw_area(const LayerRect& rect, std::uint32_t target_width, std::uint32_t target_height,
                                  std::uint32_t max_texture_dimension_2d, bool f64_corners = false);

namespace far_geometry {
class Placement;
}

// Where a layer's elements land: data coordinates (in the layer's units, under
// the view's camera and the layer's model matrix) as pixels from the layer
// rectangle's bottom-left corner.
struct LayerPlacement {
    LayerRect rect;
    Mat4f camera;
    UnitsMode unit_x;
    UnitsMode unit_y;
    AspectRatioMode aspect_ratio_mode;
    AspectRatioAlignmentMode alignment;
    std::optional<Mat4f> model_matrix;
    // The data path's f64 map, for layers whose raster places through it
    // (far_geometry::Placement makes it once); without it points are placed
    // as the shaders place them, in f32.
    std::optional<positioning::DataChain> chain;

    // (x, y) are placed in f64; columns give them as their f32 values.
    std::pair<float, float> position(double x, double y) const;
    // The extent in pixels of the size (sx, sy), signs kept.
    std::pair<float, float> size(float sx, float sy) const;
    // The length in pixels of the image of `v` data units along the data's x
    // axis (axis 0) or y axis (axis 1): the same whatever the turn of the
    // camera or the model matrix (positioning::axis_image_length).
    float axis_length(float v, int axis) const;
    // A radius or width in `unit` as pixels: normalized lengths scale with the
    // rectangle's height, data lengths are the mean of the lengths along the
    // two data axes.
    float to_pixels(float v, UnitsMode unit) const;
    // A line's or an outline's width in `unit` as pixels: as to_pixels, but a
    // data length is the one along the data's y axis.
    float line_width(float v, UnitsMode unit) const;

private:
    // Made by a layer's far_geometry::Placement only.
    friend class far_geometry::Placement;
    LayerPlacement(const ViewParams& view, const LayerRect& rect, UnitsMode unit_x, UnitsMode unit_y,
                   const std::optional<Mat4f>& model_matrix, std::optional<positioning::DataChain> chain);
};

// The layer's SVG group: translated to the rectangle, clipped to it, with the
// layer's id.
two::TwoGroup layer_group(const LayerRect& rect, const std::string& layer_id);

// The point of a pick in the layer's data units (the model matrix undone), in
// f64 through the data chain of the layer's area (the margins of `geometry`:
// the layer's bounds when it has its own area, `own_area`, else the view's):
// absent outside that area, for a data coordinate that is not 2-D, or when
// the chain cannot be undone.  Layers pick through their placement
// (far_geometry::Placement::pick).
// `slack`, when given, receives the tolerance of viewport::unproject_data
// (0 on the f32 road); `split`, when given, the point as an origin near the
// view and the offset from it (origin 0 on the f32 road).
std::optional<std::array<double, 2>> picked_data_point(const viewport::ViewGeometry& geometry, bool own_area,
                                                       float screen_x, float screen_y,
                                                       const std::optional<DataCoord>& data_coord,
                                                       const std::optional<Mat4f>& model_matrix,
                                                       std::array<double, 2>* slack = nullptr,
                                                       viewport::DataOffset* split = nullptr);

// Throws when stroke widths are in data units but positions are not.
void check_stroke_width_units(UnitsMode stroke_width_unit_mode, UnitsMode data_unit_mode_x,
                              UnitsMode data_unit_mode_y);

// ---- CPU values -------------------------------------------------------------------

// The value of element k under an optional size or opacity encoding; `absent`
// without one.
template <class Mode>
float value_at(const std::optional<Mode>& mode, std::size_t k, float absent) {
    if (!mode) return absent;
    if (const float* v = std::get_if<float>(&mode->value)) return *v;
    return std::get<1>(mode->value).values.get_f32(k);
}

// The rule for per-element values that are not finite, one for every road
// (the raster, the SVG, picks) by the kind of value:
// - a position (a coordinate of a point, of a segment's end, of a
//   rectangle's corner) or a size (a radius, a stroke width) that is NaN or
//   infinite: the element is not drawn and answers no pick;
// - an opacity: clamped to [0, 1], so an infinite one is 0 or 1; one that is
//   NaN: the element is not drawn and answers no pick (a stroke opacity counts
//   only where the stroke width is above 0);
// - a category code (of a colour, a filter or a selection) or an object label
//   that is NaN or infinite: code or label 0 (texel_code_f32 in the shaders,
//   saturating_f32_to_i64 on the CPU);
// - a quantitative colour value that is NaN: black; an infinite one: the
//   colormap's end on its side.
// The shaders read the same rule through not_finite, not_a_number,
// opacity_in_range and texel_code_f32 (flat_texel_coord.wgsl).  Sizes are
// taken as given, before they become pixels.
inline bool finite_values(std::initializer_list<float> positions_and_sizes) {
    for (float v : positions_and_sizes)
        if (!std::isfinite(v)) return false;
    return true;
}

// Whether an element is drawn by its values under the rule above: its
// positions and sizes finite, its opacities numbers, its stroke opacity a
// number where its stroke width is above 0.
inline bool drawn_by_values(std::initializer_list<float> positions_and_sizes, std::initializer_list<float> opacities,
                            float stroke_width = 0.0f, float stroke_opacity = 1.0f) {
    if (!finite_values(positions_and_sizes) || !std::isfinite(stroke_width)) return false;
    for (float v : opacities)
        if (std::isnan(v)) return false;
    return !(stroke_width > 0.0f && std::isnan(stroke_opacity));
}

// An opacity clamped to [0, 1] as every road takes it; NaN kept.
inline float opacity_in_range(float v) { return std::isnan(v) ? v : std::fmin(std::fmax(v, 0.0f), 1.0f); }

// The elements of a segment or rectangle layer that the cut of geometry far
// beyond the view changed, in index order: their corners (x0, y0, x1, y1, in
// the layer's units) as drawn, or none for one of which nothing reaches the
// square around the view; and their stroke widths as drawn.
struct CutElements {
    std::vector<std::pair<std::size_t, std::optional<std::array<double, 4>>>> corners;
    std::vector<std::pair<std::size_t, float>> widths;
};

// Where the SVG places the two corners of a segment or rectangle (pixels
// from the layer rectangle's bottom-left, x0, y0, x1, y1) and how wide it
// strokes it: as the raster draws it, by the layer's far_cut() (made once,
// on first need).  An element reaching beyond the margin around the view is
// cut there, so that the document's coordinates stay within a few view sizes
// (SVG viewers misdraw far larger ones) and both roads draw the same.
// Elements are asked for in index order.
template <class Layer>
class SvgCorners {
public:
    SvgCorners(const Layer& layer, const LayerPlacement& placement) : layer_(layer), placement_(placement) {}

    // The pixels of element i's corners, none when nothing of it reaches the
    // view's margin.
    std::optional<std::array<float, 4>> operator()(std::size_t i, const std::array<double, 4>& given) {
        const auto& corners = cut().corners;
        if (const auto* c = find(corners, next_corner_, i)) {
            if (!*c) return std::nullopt;
            return pixels(**c);
        }
        return pixels(given);
    }

    // Element i's stroke width (in its units) as drawn.
    float width(std::size_t i, float given) {
        const float* w = find(cut().widths, next_width_, i);
        return w ? *w : given;
    }

private:
    const CutElements& cut() {
        if (!cut_) cut_ = layer_.far_cut().cut;
        return *cut_;
    }

    template <class T>
    static const T* find(const std::vector<std::pair<std::size_t, T>>& list, std::size_t& next, std::size_t i) {
        while (next < list.size() && list[next].first < i) ++next;
        return next < list.size() && list[next].first == i ? &list[next].second : nullptr;
    }

    std::array<float, 4> pixels(const std::array<double, 4>& xy) const {
        const auto [x0, y0] = placement_.position(xy[0], xy[1]);
        const auto [x1, y1] = placement_.position(xy[2], xy[3]);
        return {x0, y0, x1, y1};
    }

    const Layer& layer_;
    const LayerPlacement& placement_;
    std::optional<CutElements> cut_;
    std::size_t next_corner_ = 0, next_width_ = 0;
};

// A colour as the shader's vec4 of fractions, alpha 1.
std::array<float, 4> unit_rgb(const Rgb8& c);

// Throws the failed equality check of a column's length against n, the length
// of the layer's first column `first_key`.
void check_column_len(std::string_view key, const NumericData& column, std::string_view first_key, std::size_t n);
// The same for a column of `len` values.
void check_column_len(std::string_view key, std::size_t len, std::string_view first_key, std::size_t n);

// Whether the output of `view` shows any of a layer's area: its SVG group is
// clipped to the area, so a layer whose area the output does not show (of no
// size, not finite, or wholly beside it) writes nothing, whatever its data.
// The one rule for every road (far_geometry::shown_part, by the area's edges
// in f64).
bool svg_shows(const LayerRect& area, const ViewParams& view);
// The same rule for a box from (left, top) to (right, bottom), in pixels from
// the output's top-left corner (y down), in f64: it shows when it has a size
// and meets the output.
bool output_shows(double left, double top, double right, double bottom, const ViewParams& view);

// The box that a composite's elements reach, in pixels from the output's
// top-left corner (y down), in f64: grown by each element's anchor and the
// farthest its ink spreads from there.  An element placed at no number adds
// nothing (it draws nothing).  A composite whose box the output does not
// show (output_shows) makes no sublayers: it draws, writes and answers
// nothing, as a layer whose area the output does not show.
struct ReachBox {
    double left = INFINITY, top = INFINITY, right = -INFINITY, bottom = -INFINITY;
    void add(double x, double y, double reach) { add(x - reach, y - reach, x + reach, y + reach); }
    // An element that inks at most the box from (x0, y0) to (x1, y1).
    void add(double x0, double y0, double x1, double y1);
    bool shown(const ViewParams& view) const { return output_shows(left, top, right, bottom, view); }
};
// How far a text of `bytes` bytes at `size` pixels spreads from its anchor,
// whatever its alignment and turn: a glyph advances at most about one size
// and takes at least a byte of UTF-8.
inline double text_reach(std::size_t bytes, double size) { return (double(bytes) + 2.0) * std::fabs(size); }

// Replaces the SVG context's content with the layer's one group.
void update_svg_with_group(two::svg::SvgContext& svg, two::TwoElement group);

// ---- GPU -------------------------------------------------------------------------

// The binding number at which a layer's draw gives its vertex stage the
// map of its area into the draw's viewport (draw_area.wgsl, DrawArea).
inline constexpr std::uint32_t kDrawAreaMapBinding = 100;

// A builder over the layer template `template_name` with the shared functions
// (scale, translate, get_aspect_ratio_mat, flat_texel_coord, draw_area) filled
// in.
ShaderBuilder layer_shader(std::string_view template_name);

// The builder's text with a stroked layer's modules filled in (stroke
// colour, width, opacity, filtering, selection).
std::string with_stroke_modules(ShaderBuilder builder, const std::array<std::string_view, 5>& modules);

// The texture of a per-element scalar module, or none.
std::span<const PreparedColorTexture> scalar_textures(const PreparedScalarMode& mode);

// A layer's filtering and selection modules ("is_filtered_in" over
// "filter_data", "is_selected_in" over "select_data").
struct PreparedEmphasis {
    PreparedEmphasisCriteria filtering;
    PreparedEmphasisCriteria selection;

    // Prepares both at the next bindings and records their textures: the
    // filtering textures seen by the fragment stage, then the selection
    // textures seen by `selection_visibility`.
    static PreparedEmphasis prepare(WGPUDevice device, WGPUQueue queue, std::span<const EmphasisCriteria> filtering,
                                    std::span<const EmphasisCriteria> selection, Bindings& bindings,
                                    WGPUShaderStage selection_visibility = WGPUShaderStage_Vertex |
                                                                           WGPUShaderStage_Fragment);
};

// The modules of a stroked layer (line, curve, polygon outline): its stroke
// colour, width and opacity and its emphasis, prepared at the next bindings
// and recorded there (colour and opacity seen by the fragment stage, width by
// the vertex stage).
struct PreparedStroke {
    PreparedColorMode color;
    PreparedScalarMode width;
    PreparedScalarMode opacity;
    PreparedEmphasis emphasis;

    static PreparedStroke prepare(WGPUDevice device, WGPUQueue queue, const std::optional<ColorMode>& color,
                                  const std::optional<SizeMode>& width, const std::optional<OpacityMode>& opacity,
                                  std::span<const EmphasisCriteria> filtering,
                                  std::span<const EmphasisCriteria> selection, Bindings& bindings);

    // The stroke's values as the module uniforms of a layer (a record with
    // the six stroke members).
    template <class M>
    M module_uniforms() const {
        M m;
        m.stroke_color_mode = color.shader_mode;
        m.stroke_color = color.color;
        m.stroke_color_reverse = color.reverse;
        m.stroke_color_domain = color.domain;
        m.stroke_width = width.value;
        m.stroke_opacity = opacity.value;
        return m;
    }
};

}  // namespace zelto::layers
