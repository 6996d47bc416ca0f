/*
 * Turns a list of ready-cut triangles into one GPU draw, and holds two helpers for curve and
 * polygon layers: the layer rectangle and SVG path points. In record_draw, triangles reaching far
 * outside the view are cut, corners and element indices become textures, and the fill and emphasis
 * modules are prepared. Each of these steps claims the next bindings, so their order is part of
 * the shader's layout. The uniform bytes and the shader text come last, because both are built
 * from what the preparation returned.
 */
#include "zelto_core/layers/triangulated_layer.hpp"

#include "zelto_core/layers/far_geometry.hpp"

#include <algorithm>
#include <cmath>
#include <span>
#include <utility>

#include "zelto_core/color_mode.hpp"
#include "zelto_core/curve_and_polygon_utils.hpp"
#include "zelto_core/emphasis_mode.hpp"
#include "zelto_core/positioning.hpp"
#include "zelto_core/scalar_mode.hpp"
#include "zelto_core/shader_builder.hpp"
#include "zelto_core/shader_modules.hpp"
#include "zelto_core/text/format.hpp"

namespace zelto::layers {

// Nothing is clamped here: an output 100 wide with resolved margins of 60 and 60 gives a width of
// -20, so callers must cope with a negative size.
LayerRect curve_layer_rect(const ViewParams& view, const std::optional<MarginParams>& bounds) {
    const ResolvedMargins m = curve_and_polygon_utils::resolve_margins(bounds, view.margins);
    LayerRect r;
    r.left = static_cast<float>(m.left);
    r.right = static_cast<float>(m.right);
    r.top = static_cast<float>(m.top);
    r.bottom = static_cast<float>(m.bottom);
    r.width = static_cast<float>(view.width) - json::to_f32(m.left + m.right);
    r.height = static_cast<float>(view.height) - json::to_f32(m.top + m.bottom);
    r.output_width = view.width;
    r.output_height = view.height;
    return r;
}

namespace curve_svg {

// Placed points count y upwards while SVG counts it downwards, hence the flip: in a rectangle 100
// high, a placed y of 30 is written as 70. The text is appended even when the result is false, so
// a caller that gets false has to discard the path data itself.
bool append_point(std::string& d, std::string_view command, const LayerPlacement& where, double x, double y) {
    const auto [px, py] = where.position(x, y);
    d += command;
    d += ' ';
    d += text::display(static_cast<double>(px));
    d += ' ';
    d += text::display(static_cast<double>(where.rect.height - py));
    return std::isfinite(px) && std::isfinite(py);
}


}  // namespace curve_svg

// The array starts zeroed, so gaps between fields, such as bytes 164 to 175 before fill_color,
// stay zero. Field names must match kTriangulatedUniformFields.
std::array<std::uint8_t, kTriangulatedUniformsSize> TriangulatedLayer::uniform_bytes(const ModuleUniforms& m) const {
    const TriangulatedLayerParams& p = params_;
    const LayerRect& rect = placement_.area();
    std::array<std::uint8_t, kTriangulatedUniformsSize> bytes{};
    UniformWriter<kTriangulatedUniforms> u(bytes);
    const far_geometry::GpuPlacement& placed = placement_.gpu();
    u.vec2("layer_size", rect.width, rect.height);
    u.mat4("camera_view", placed.camera);
    u.u32("data_unit_mode_x", static_cast<std::uint32_t>(p.data_unit_mode_x));
    u.u32("data_unit_mode_y", static_cast<std::uint32_t>(p.data_unit_mode_y));
    u.u32("aspect_ratio_mode", static_cast<std::uint32_t>(view_.aspect_ratio_mode));
    u.u32("aspect_ratio_alignment_mode", static_cast<std::uint32_t>(view_.aspect_ratio_alignment_mode));
    u.mat4("model_matrix", placed.model);
    u.u32("fill_color_mode", m.fill_color_mode);
    u.vec4("fill_color", m.fill_color);
    u.u32("fill_color_reverse", m.fill_color_reverse);
    u.vec2("fill_color_domain", m.fill_color_domain[0], m.fill_color_domain[1]);
    u.f32("fill_opacity", m.fill_opacity);
    u.vec4("background_fill_color",
           curve_gpu::unit_rgb(p.background_fill_color.value_or(curve_gpu::kDefaultBackground)));
    u.f32("background_fill_opacity", p.background_fill_opacity.value_or(0.0f));
    u.u32("enable_background_fill_color", p.enable_background_fill_color ? 1u : 0u);
    // The flag is raised only when an opacity was really given, so the 0.0 written above as a
    // fallback is not applied as if it were a setting. The colour flag needs no such test because
    // the colour has a default.
    u.u32("enable_background_fill_opacity", p.enable_background_fill_opacity && p.background_fill_opacity ? 1u : 0u);
    return bytes;
}

// The modules are taken by position, and all four are plain text, so a swapped pair would still
// compile here. The two formats must be those of the textures that get bound, as they decide the
// texel types the shader declares.
std::string TriangulatedLayer::shader_source(DataTextureFormat vertices, DataTextureFormat color_index,
                                             const std::array<std::string_view, 4>& modules) {
    return layer_shader("triangulated_layer.wgsl")
        .inject_dtype("vertices", vertices)
        .inject_dtype("vertex_color_index", color_index)
        .define("fill_color_module", modules[0])
        .define("fill_opacity_module", modules[1])
        .define("filtering_module", modules[2])
        .define("selection_module", modules[3])
        .into_string();
}

void TriangulatedLayer::record_draw(const GpuContext& ctx, WGPURenderPassEncoder pass) const {
    const TriangulatedLayerParams& p = params_;
    if (p.vertices.empty()) return;
    const auto area = draw_area(placement_.area(), view_.width, view_.height, ctx.max_texture_dimension_2d());
    if (!area) return;
    WGPUDevice device = ctx.device;
    WGPUQueue queue = ctx.queue;

    // The uniforms, the vertices and their elements, then the attribute
    // modules at consecutive bindings.
    constexpr WGPUShaderStage kVertex = WGPUShaderStage_Vertex;
    constexpr WGPUShaderStage kFragment = WGPUShaderStage_Fragment;
    Bindings b;
    // The block claims its binding before the textures do, but its contents are written only
    // further down, once the modules have supplied their values.
    gpu::Buffer uniforms =
        uniform_block(ctx, b, "Triangulated Uniform", kTriangulatedUniformsSize, kVertex | kFragment);
    // Triangles reaching far beyond the view are drawn cut to the part near
    // it, each part with its triangle's element.
    const bool relative = placement_.relative();
    std::optional<std::pair<NumericData, NumericData>> cut;
    const auto owner = p.vertex_color_index.values_if<std::uint32_t>();
    // Cutting needs 32-bit unsigned element indices and float or double corners; with other types
    // the triangles are drawn uncut.
    if (owner && (p.vertices.values_if<float>() || p.vertices.values_if<double>())) {
        std::vector<double> xy(p.vertices.len());
        for (std::size_t i = 0; i < xy.size(); ++i) xy[i] = p.vertices.get_f64(i);
        auto parts = far_geometry::cut_triangles(placement_.staged(), xy,
                                                 std::vector<std::uint32_t>(owner->begin(), owner->end()));
        // No result means the original arrays are drawn as they are. A result with an empty list
        // means no part is left near the view, so nothing is drawn.
        if (parts) {
            if (parts->first.empty()) return;
            // The given chain places the parts' corners as f32; relative to
            // the view, they keep their f64 values.
            cut.emplace(relative ? NumericData(std::move(parts->first))
                                 : NumericData(far_geometry::rounded_f32(parts->first)),
                        NumericData(std::move(parts->second)));
        }
    }
    // The corners relative to the view where the camera needs it (given so,
    // in f64); the texture holds them as f32.
    const NumericData& corners = cut ? cut->first : p.vertices;
    DataTexture vertices = corners.create_data_texture(device, queue, "Triangulated Vertices Texture");
    // Cutting can change the number of corners, so the indices must come from the same source as
    // the corners, or vertices would take another element's fill.
    DataTexture color_index = (cut ? cut->second : p.vertex_color_index)
                                  .create_data_texture(device, queue, "Triangulated Vertex Color Index Texture");
    b.texture(vertices.view.get(), texture_sample_type(vertices.format), kVertex);
    b.texture(color_index.view.get(), texture_sample_type(color_index.format), kVertex);

    // b.next() tells the module where its bindings start, so its textures must be added straight
    // after, before the next module asks for its own start. The opacity step below follows the
    // same pattern.
    const PreparedColorMode color = color_mode::prepare_color_mode(device, queue, p.fill_color, b.next());
    b.textures(color.textures, kFragment);
    const PreparedScalarMode opacity =
        scalar_mode::prepare_fill_opacity_mode(device, queue, p.fill_opacity, b.next());
    b.textures(scalar_textures(opacity), kFragment);
    const PreparedEmphasis emphasis =
        PreparedEmphasis::prepare(device, queue, p.filtering_criteria, p.selection_criteria, b, kFragment);

    ModuleUniforms m;
    m.fill_color_mode = color.shader_mode;
    m.fill_color = color.color;
    m.fill_color_reverse = color.reverse;
    m.fill_color_domain = color.domain;
    m.fill_opacity = opacity.value;
    write_buffer(ctx, uniforms, uniform_bytes(m));

    const std::string source = shader_source(vertices.format, color_index.format,
                                             {color.wgsl, opacity.wgsl, emphasis.filtering.wgsl,
                                              emphasis.selection.wgsl});
    DrawDescription d{source, {"Triangulated BGL", "Triangulated BG", "triangulated_layer.wgsl", "Triangulated PLD",
                               "Triangulated RPD"}};
    d.topology = WGPUPrimitiveTopology_TriangleList;
    // Two coordinates make one vertex: 12 values give 6 vertices, which is two triangles. The
    // limit keeps a huge count from wrapping round in the 32-bit field.
    d.vertices = static_cast<std::uint32_t>(std::min<std::size_t>(corners.len() / 2, 0xFFFFFFFFu));
    draw_layer(ctx, pass, *area, b, d);
}

// Nothing is awaited, so the whole draw is recorded in one go when the body runs. The context is
// held by reference and must outlive that run.
Task<void> TriangulatedLayer::draw_gpu(const GpuContext& gpu, WGPURenderPassEncoder pass) {
    record_draw(gpu, pass);
    co_return;
}

}  // namespace zelto::layers
