/*
 * Draws the outlines of many closed polygons that share one flat point array, split up by offsets.
 * The constructor derives a list of ring edges once, and the GPU draw makes one instance per edge,
 * fetching the points from a texture. The SVG output rebuilds the rings and writes one path for
 * each polygon it shows. A polygon's index among all the polygons selects its style, selection and
 * filtering, so it is kept unchanged when other polygons are skipped or cut. Before a GPU draw,
 * rings that reach far beyond the view are replaced by clipped copies, which come with their own
 * points and edges.
 */
#include "zelto_core/layers/stroked_polygon_layer.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <span>
#include <utility>

#include "zelto_core/color_mode.hpp"
#include "zelto_core/curve_and_polygon_utils.hpp"
#include "zelto_core/emphasis_mode.hpp"
#include "zelto_core/layers/far_geometry.hpp"
#include "zelto_core/scalar_mode.hpp"
#include "zelto_core/shader_builder.hpp"
#include "zelto_core/shader_modules.hpp"
#include "zelto_core/two/svg.hpp"

namespace zelto::layers {

// Lists the edges of each usable ring. A ring has as many edges as points, because the last point
// connects back to the first. For polygon k with the range 3 to 7, the entries run from {3,6,0,k}
// to {3,6,3,k}: the range end is exclusive, the stored ring end inclusive.
std::vector<PolygonSegmentEntry> StrokedPolygonLayer::build_segments(const NumericData& points,
                                                                     const NumericData& offsets) {
    std::vector<PolygonSegmentEntry> out;
    const auto ranges = curve_and_polygon_utils::polygon_ranges(offsets, points.len() / 2);
    for (std::size_t k = 0; k < ranges.size(); ++k) {
        const auto [start, end] = ranges[k];
        // A ring with fewer than two points has no edge, and a single non-finite coordinate drops
        // the whole ring. Its number k is still used up, so later polygons keep their own
        // attributes.
        if (end - start < 2 || !curve_and_polygon_utils::all_finite(points, start, end)) continue;
        for (std::uint32_t i = 0; i < end - start; ++i)
            out.push_back({start, end - 1, i, static_cast<std::uint32_t>(k)});
    }
    return out;
}

// The edges are built from params_, since params has already been moved from at that point.
// Members are initialised in the order of their declaration, so segments_ has to be declared after
// params_.
StrokedPolygonLayer::StrokedPolygonLayer(ViewParams view, StrokedPolygonLayerParams params)
    : view_(std::move(view)), params_(std::move(params)),
      segments_(build_segments(params_.points, params_.polygon_offsets)) {}

// ---- SVG -----------------------------------------------------------------------

two::TwoElement StrokedPolygonLayer::svg_group() const {
    const StrokedPolygonLayerParams& p = params_;
    const auto rect = curve_layer_rect(view_, p.bounds);
    const auto where = curve_svg::placement(view_, rect, p.data_unit_mode_x, p.data_unit_mode_y, p.model_matrix);
    // The colour domain covers the whole encoding, so it is computed once here and not again for
    // each ring.
    const auto domain = color_mode::cpu_domain(p.stroke_color);
    two::TwoGroup group = curve_svg::layer_group(rect, p.layer_id);

    const auto rings = curve_and_polygon_utils::polygon_rings_from_flat(p.points, p.polygon_offsets);
    for (std::size_t k = 0; k < rings.size(); ++k) {
        const Polyline& ring = rings[k];
        // Rings of two points or fewer and rings with a non-finite coordinate get no path. The
        // loop still counts them, which keeps k in step with the per-polygon encodings.
        if (ring.size() <= 2 || !curve_and_polygon_utils::all_finite(ring)) continue;
        if (!emphasis_mode::cpu_is_included(p.filtering_criteria, k)) continue;
        const bool selected = emphasis_mode::cpu_is_included(p.selection_criteria, k);
        const Rgb8 color = emphasis_mode::style_value(
            !selected, p.enable_background_stroke_color, p.background_stroke_color, curve_gpu::kDefaultBackground,
            [&] {
                const Rgb c = color_mode::cpu_fill_color(p.stroke_color, k, domain.first, domain.second);
                return Rgb8{c.r, c.g, c.b};
            });
        const float width = emphasis_mode::style_value(!selected, p.enable_background_stroke_width,
                                                       p.background_stroke_width,
                                                       curve_svg::value_at(p.stroke_width, k, 1.0f));
        const float opacity = emphasis_mode::style_value(!selected, p.enable_background_stroke_opacity,
                                                         p.background_stroke_opacity,
                                                         curve_svg::value_at(p.stroke_opacity, k, 1.0f));

        std::string d;
        // The first point starts the path and the others extend it, so three points give one M,
        // two L and the closing Z. The Z joins the last corner to the first, where a repeated
        // first point would leave two loose ends.
        for (std::size_t i = 0; i < ring.size(); ++i)
            curve_svg::append_point(d, i == 0 ? "M" : " L", where, ring[i][0], ring[i][1]);
        d += " Z";
        two::TwoPath path;
        path.d = std::move(d);
        path.stroke = two::TwoColor::rgb(color[0], color[1], color[2]);
        // The conversion sits inside the loop because the width can differ from polygon to
        // polygon.
        path.stroke_width = curve_svg::width_in_pixels(width, p.stroke_width_unit_mode, where);
        path.stroke_opacity = opacity;
        path.opacity = 1.0;
        group.children.emplace_back(std::move(path));
    }
    return two::TwoElement(std::move(group));
}

Task<void> StrokedPolygonLayer::draw_svg(two::svg::SvgContext& svg) {
    std::vector<two::TwoElement> elements;
    elements.push_back(svg_group());
    two::svg::update_svg(svg, elements);
    co_return;
}

// ---- GPU -----------------------------------------------------------------------

std::array<std::uint8_t, kStrokedPolygonUniformsSize> StrokedPolygonLayer::uniform_bytes(
    const ModuleUniforms& m) const {
    return stroked_uniform_bytes(view_, params_, m);
}

// The format of the points is injected because the shader reads them from a texture whose type
// follows the data. The modules are matched by position, in the order colour, width, opacity,
// filtering, selection.
std::string StrokedPolygonLayer::shader_source(DataTextureFormat points,
                                               const std::array<std::string_view, 5>& modules) {
    return layer_shader("stroked_polygon_layer.wgsl")
        .define("stroked_layer_common", shader_modules::embedded_template("stroked_layer_common.wgsl"))
        .inject_dtype("points", points)
        .define("stroke_color_module", modules[0])
        .define("stroke_width_module", modules[1])
        .define("stroke_opacity_module", modules[2])
        .define("filtering_module", modules[3])
        .define("selection_module", modules[4])
        .into_string();
}

// Returns nothing when no ring has to be cut, and the caller then keeps the original points and
// edges. Otherwise it returns a complete new set of both. The two belong together, since the edges
// index into the new points and not into params_.points.
std::optional<std::pair<NumericData, std::vector<PolygonSegmentEntry>>> StrokedPolygonLayer::far_rings() const {
    namespace far = far_geometry;
    const StrokedPolygonLayerParams& p = params_;
    const far::NdcPlacement place(view_, curve_layer_rect(view_, p.bounds), p.data_unit_mode_x, p.data_unit_mode_y,
                                  p.model_matrix);
    const auto rings = curve_and_polygon_utils::polygon_rings_from_flat(p.points, p.polygon_offsets);
    // An entry without a value means the ring stays as given. An entry holding an empty list means
    // that the clip left nothing of it, so it gets no edges.
    std::vector<std::optional<std::vector<far::Point2>>> clipped(rings.size());
    bool any = false;
    for (std::size_t k = 0; k < rings.size(); ++k) {
        const Polyline& ring = rings[k];
        if (ring.size() < 2) continue;
        bool far_ring = false, finite = true;
        std::vector<far::Point2> given;
        given.reserve(ring.size());
        for (const PointF32& q : ring) {
            const far::Point2 n = place(q[0], q[1]);
            // The sum is a short test of both coordinates: it is non-finite if either one is, and
            // opposite infinities add up to NaN.
            finite = finite && std::isfinite(n[0] + n[1]);
            far_ring = far_ring || far::beyond(n, far::kDrawReach);
            given.push_back({q[0], q[1]});
        }
        // Only a ring with at least one point beyond the draw reach, and with every placed point
        // finite, goes on to be clipped.
        if (!far_ring || !finite) continue;
        const bool selected = emphasis_mode::cpu_is_included(p.selection_criteria, k);
        const float width = emphasis_mode::style_value(!selected, p.enable_background_stroke_width,
                                                       p.background_stroke_width,
                                                       curve_svg::value_at(p.stroke_width, k, 1.0f));
        const far::Point2 reach = place.stroke_reach(width, p.stroke_width_unit_mode);
        // A mitred corner can stick out further than the stroke's own reach, so the reach is
        // multiplied by the miter limit. With reaches of 0.1 and 0.2, the square grows by 0.2
        // times kMiterLimit.
        const double side = far::kDrawReach + kMiterLimit * std::fmax(reach[0], reach[1]);
        // An infinite or NaN width gives no usable square, so such a ring is left uncut.
        if (!std::isfinite(side)) continue;
        clipped[k] = far::clip_polygon(place, given, side);
        any = true;
    }
    if (!any) return std::nullopt;
    // Every ring again, the cut ones replaced, each edge with its polygon.
    std::vector<float> xy;
    std::vector<PolygonSegmentEntry> edges;
    // Appends one ring to the new points and edges. The points come through an accessor because
    // clipped and original rings store different point types. If ring 0 is cut to 5 points and
    // ring 1 keeps 3, ring 0 gets {0,4,i,0} for i from 0 to 4, and ring 1 gets {5,7,i,1} for i
    // from 0 to 2.
    const auto add_ring = [&](std::size_t k, std::size_t n, const auto& point) {
        const auto start = static_cast<std::uint32_t>(xy.size() / 2);
        for (std::size_t i = 0; i < n; ++i) {
            xy.push_back(static_cast<float>(point(i)[0]));
            xy.push_back(static_cast<float>(point(i)[1]));
        }
        // A single leftover point stays in the array without an edge. This does no harm, as the
        // next ring takes its start from the array's current size.
        if (n < 2) return;
        const auto end = static_cast<std::uint32_t>(start + n);
        for (std::uint32_t i = 0; i < n; ++i) edges.push_back({start, end - 1, i, static_cast<std::uint32_t>(k)});
    };
    // Uncut rings are copied too, and each ring passes on its original index k, so the style
    // lookups still find the right polygon.
    for (std::size_t k = 0; k < rings.size(); ++k) {
        if (clipped[k]) add_ring(k, clipped[k]->size(), [&](std::size_t i) { return (*clipped[k])[i]; });
        else add_ring(k, rings[k].size(), [&](std::size_t i) { return rings[k][i]; });
    }
    // The new points are floats whatever type the original data had, so the texture made from them
    // may differ in format.
    return std::pair{NumericData(std::move(xy)), std::move(edges)};
}

void StrokedPolygonLayer::record_draw(const GpuContext& ctx, WGPURenderPassEncoder pass) const {
    const StrokedPolygonLayerParams& p = params_;
    // The stored edges are checked first, which spares the area and clipping work when there is
    // nothing to outline.
    if (segments_.empty()) return;
    const auto rect = curve_layer_rect(view_, p.bounds);
    const auto area = draw_area(rect, view_.width, view_.height, ctx.max_texture_dimension_2d());
    if (!area) return;
    WGPUDevice device = ctx.device;
    WGPUQueue queue = ctx.queue;

    // The uniforms, the points and segments, then the attribute modules at
    // consecutive bindings.
    constexpr WGPUShaderStage kVertex = WGPUShaderStage_Vertex;
    constexpr WGPUShaderStage kFragment = WGPUShaderStage_Fragment;
    Bindings b;
    gpu::Buffer uniforms =
        uniform_block(ctx, b, "StrokedPolygon Uniform", kStrokedPolygonUniformsSize, kVertex | kFragment);
    // Rings reaching far beyond the view are drawn cut to the square around
    // it (with room for the stroke and its miters): the edges the cut adds
    // run along the square, beyond the view.
    const std::optional<std::pair<NumericData, std::vector<PolygonSegmentEntry>>> cut = far_rings();
    // Refers to one of two existing lists without copying, so cut has to stay alive until the
    // edges have been written out.
    const std::vector<PolygonSegmentEntry>& edges = cut ? cut->second : segments_;
    // Clipping can remove every edge even though segments_ was not empty, hence this second check
    // before the buffers are made.
    if (edges.empty()) return;
    // The points must come from the same source as the edges chosen above, or the indices would
    // point at the wrong vertices.
    DataTexture points =
        (cut ? cut->first : p.points).create_data_texture(device, queue, "StrokedPolygon Points Texture");
    b.texture(points.view.get(), texture_sample_type(points.format), kVertex);
    // Four 32-bit words per edge make 16 bytes, so edge 2 starts at byte 32. The words go in as
    // ring start, ring end, local index and polygon index.
    std::vector<std::uint8_t> segment_bytes(edges.size() * 16);
    for (std::size_t i = 0; i < edges.size(); ++i) {
        const std::uint32_t v[4] = {edges[i].ring_start, edges[i].ring_end, edges[i].local_idx, edges[i].poly_index};
        std::memcpy(segment_bytes.data() + 16 * i, v, 16);
    }
    gpu::Buffer segments = upload_buffer(ctx, "StrokedPolygon Segments", WGPUBufferUsage_Storage, segment_bytes);
    b.buffer(segments.get(), segment_bytes.size(), WGPUBufferBindingType_ReadOnlyStorage, kVertex);

    // Adds the attribute bindings to b, so it has to follow the points texture and the segment
    // buffer.
    const PreparedStroke stroke =
        PreparedStroke::prepare(device, queue, p.stroke_color, p.stroke_width, p.stroke_opacity,
                                p.filtering_criteria, p.selection_criteria, b);

    // Filled in only now because the values depend on the prepared modules, although the block was
    // bound first.
    write_buffer(ctx, uniforms, uniform_bytes(stroke.module_uniforms<ModuleUniforms>()));

    // The format is taken from the texture just created and not from the params, so the shader
    // also matches when clipped points are drawn.
    const std::string source =
        shader_source(points.format, {stroke.color.wgsl, stroke.width.wgsl, stroke.opacity.wgsl,
                                      stroke.emphasis.filtering.wgsl, stroke.emphasis.selection.wgsl});
    DrawDescription d{source, {"StrokedPolygon BGL", "StrokedPolygon BG", "stroked_polygon_layer.wgsl",
                               "StrokedPolygon PLD", "StrokedPolygon RPD"}};
    // One instance per edge, clamped to the 32-bit range before the cast so that the count cannot
    // wrap.
    d.instances = static_cast<std::uint32_t>(std::min<std::size_t>(edges.size(), 0xFFFFFFFFu));
    draw_layer(ctx, pass, *area, b, d);
}

Task<void> StrokedPolygonLayer::draw_gpu(const GpuContext& gpu, WGPURenderPassEncoder pass) {
    record_draw(gpu, pass);
    co_return;
}

}  // namespace zelto::layers
