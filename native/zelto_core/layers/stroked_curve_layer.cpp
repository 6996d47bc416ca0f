#include "zelto_core/layers/stroked_curve_layer.hpp"

#include <algorithm>
#include <span>
#include <utility>

#include "zelto_core/color_mode.hpp"
#include "zelto_core/emphasis_mode.hpp"
#include "zelto_core/layers/filled_curve_layer.hpp"
#include "zelto_core/scalar_mode.hpp"
#include "zelto_core/shader_builder.hpp"
#include "zelto_core/shader_modules.hpp"
#include "zelto_core/two/svg.hpp"

namespace zelto::layers {

StrokedCurveLayer::StrokedCurveLayer(ViewParams view, StrokedCurveLayerParams params)
    : view_(std::move(view)), params_(std::move(params)) {
    static const std::vector<PathCommand> kNone;
    subpaths_ = curve_and_polygon_utils::commands_to_subpaths(params_.commands ? *params_.commands : kNone);
    rt::StopCheck stop = view_.stop_check("the flattening of the curve");
    polylines_ =
        curve_and_polygon_utils::flatten_subpaths(subpaths_, std::max<std::uint32_t>(1, params_.subdivisions), &stop);
}

StrokedCurveLayer::GpuGeometry StrokedCurveLayer::gpu_geometry(const std::vector<Polyline>& polylines) {
    GpuGeometry g;
    for (const Polyline& line : polylines) {
        if (line.size() < 2) continue;
        const auto start = static_cast<std::uint32_t>(g.points.size() / 2);
        const auto count = static_cast<std::uint32_t>(line.size());
        for (const PointF32& p : line) {
            g.points.push_back(p[0]);
            g.points.push_back(p[1]);
        }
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
    if (!emphasis_mode::cpu_is_included(p.filtering_criteria, 0)) return two::TwoElement(std::move(group));
    const bool selected = emphasis_mode::cpu_is_included(p.selection_criteria, 0);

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
    const float width_px = curve_svg::width_in_pixels(width, p.stroke_width_unit_mode, where);

    for (const Subpath& s : subpaths_) {
        if (s.empty()) continue;
        two::TwoPath path;
        path.d = subpath_path_data(s, p.subdivisions, where);
        path.stroke = two::TwoColor::rgb(color[0], color[1], color[2]);
        path.stroke_width = width_px;
        path.stroke_opacity = opacity;
        path.opacity = 1.0;
        path.stroke_linecap = "round";
        path.stroke_linejoin = "round";
        group.children.emplace_back(std::move(path));
    }
    return two::TwoElement(std::move(group));
}

Task<void> StrokedCurveLayer::draw_svg(two::svg::SvgContext& svg) {
    std::vector<two::TwoElement> elements;
    elements.push_back(svg_group());
    two::svg::update_svg(svg, elements);
    co_return;
}

// ---- GPU -----------------------------------------------------------------------

std::array<std::uint8_t, kStrokedCurveUniformsSize> StrokedCurveLayer::uniform_bytes(const ModuleUniforms& m) const {
    return stroked_uniform_bytes(view_, params_, m);
}

std::string StrokedCurveLayer::shader_source(const std::array<std::string_view, 5>& modules) {
    using curve_gpu::wgsl_text;
    return ShaderBuilder(wgsl_text("stroked_curve_layer.wgsl"))
        .define("scale", wgsl_text("scale.wgsl"))
        .define("translate", wgsl_text("translate.wgsl"))
        .define("get_aspect_ratio_mat", wgsl_text("get_aspect_ratio_mat.wgsl"))
        .define("stroked_layer_common", wgsl_text("stroked_layer_common.wgsl"))
        .define("flat_texel_coord", wgsl_text("flat_texel_coord.wgsl"))
        .define("stroke_color_module", modules[0])
        .define("stroke_width_module", modules[1])
        .define("stroke_opacity_module", modules[2])
        .define("filtering_module", modules[3])
        .define("selection_module", modules[4])
        .into_string();
}

void StrokedCurveLayer::record_draw(const GpuContext& ctx, WGPURenderPassEncoder pass) const {
    const StrokedCurveLayerParams& p = params_;
    const GpuGeometry geometry = gpu_geometry(polylines_);
    if (geometry.segments.empty()) return;
    const auto rect = curve_layer_rect(view_, p.bounds);
    const auto area = draw_area(rect, view_.width, view_.height, ctx.max_texture_dimension_2d());
    if (!area) return;
    WGPUDevice device = ctx.device;
    WGPUQueue queue = ctx.queue;

    std::uint32_t binding = 3;
    const PreparedColorMode color = color_mode::prepare_stroke_color(device, queue, p.stroke_color, binding);
    binding += static_cast<std::uint32_t>(color.textures.size());
    const PreparedScalarMode width = scalar_mode::prepare_stroke_width_mode(device, queue, p.stroke_width, binding);
    binding += width.binding_count();
    const PreparedScalarMode opacity =
        scalar_mode::prepare_stroke_opacity_mode(device, queue, p.stroke_opacity, binding);
    binding += opacity.binding_count();
    const PreparedEmphasisCriteria filtering = emphasis_mode::prepare_emphasis_criteria(
        device, queue, p.filtering_criteria, "is_filtered_in", "filter_data", binding);
    binding += static_cast<std::uint32_t>(filtering.textures.size());
    const PreparedEmphasisCriteria selection = emphasis_mode::prepare_emphasis_criteria(
        device, queue, p.selection_criteria, "is_selected_in", "select_data", binding);

    ModuleUniforms m;
    m.stroke_color_mode = color.shader_mode;
    m.stroke_color = color.color;
    m.stroke_color_reverse = color.reverse;
    m.stroke_color_domain = color.domain;
    m.stroke_width = width.value;
    m.stroke_opacity = opacity.value;
    const auto bytes = uniform_bytes(m);
    gpu::Buffer uniforms = curve_gpu::create_buffer(ctx, "StrokedCurve Uniform",
                                                    WGPUBufferUsage_Uniform | WGPUBufferUsage_CopyDst, bytes.data(),
                                                    bytes.size());
    const std::uint64_t points_size = geometry.points.size() * sizeof(float);
    gpu::Buffer points = curve_gpu::create_buffer(ctx, "StrokedCurve Points",
                                                  WGPUBufferUsage_Storage | WGPUBufferUsage_CopyDst,
                                                  geometry.points.data(), points_size);
    const std::uint64_t segments_size = geometry.segments.size() * 12;
    std::vector<std::uint32_t> segment_words;
    segment_words.reserve(geometry.segments.size() * 3);
    for (const CurveSegmentEntry& s : geometry.segments) {
        segment_words.push_back(s.poly_start);
        segment_words.push_back(s.poly_end);
        segment_words.push_back(s.local_b);
    }
    gpu::Buffer segments = curve_gpu::create_buffer(ctx, "StrokedCurve Segments",
                                                    WGPUBufferUsage_Storage | WGPUBufferUsage_CopyDst,
                                                    segment_words.data(), segments_size);

    curve_gpu::DrawSpec spec;
    spec.short_name = "StrokedCurve";
    spec.shader_label = "stroked_curve_layer.wgsl";
    constexpr WGPUShaderStage kVertex = WGPUShaderStage_Vertex;
    constexpr WGPUShaderStage kFragment = WGPUShaderStage_Fragment;
    curve_gpu::append_buffer_binding(spec, 0, uniforms.get(), kStrokedCurveUniformsSize,
                                     WGPUBufferBindingType_Uniform, kVertex | kFragment);
    curve_gpu::append_buffer_binding(spec, 1, points.get(), points_size, WGPUBufferBindingType_ReadOnlyStorage,
                                     kVertex);
    curve_gpu::append_buffer_binding(spec, 2, segments.get(), segments_size, WGPUBufferBindingType_ReadOnlyStorage,
                                     kVertex);
    auto single = [](const PreparedScalarMode& s) {
        return s.texture ? std::span<const PreparedColorTexture>(&*s.texture, 1)
                         : std::span<const PreparedColorTexture>();
    };
    std::uint32_t next = 3;
    next = shader_modules::append_texture_bindings(color.textures, next, kFragment, spec.layout_entries,
                                                   spec.group_entries);
    next = shader_modules::append_texture_bindings(single(width), next, kVertex, spec.layout_entries,
                                                   spec.group_entries);
    next = shader_modules::append_texture_bindings(single(opacity), next, kFragment, spec.layout_entries,
                                                   spec.group_entries);
    next = shader_modules::append_texture_bindings(filtering.textures, next, kFragment, spec.layout_entries,
                                                   spec.group_entries);
    shader_modules::append_texture_bindings(selection.textures, next, kVertex | kFragment, spec.layout_entries,
                                            spec.group_entries);

    const std::string source = shader_source({color.wgsl, width.wgsl, opacity.wgsl, filtering.wgsl, selection.wgsl});
    spec.source = &source;
    spec.topology = WGPUPrimitiveTopology_TriangleStrip;
    spec.vertex_count = 38;
    spec.instance_count = static_cast<std::uint32_t>(std::min<std::size_t>(geometry.segments.size(), 0xFFFFFFFFu));
    curve_gpu::record(ctx, pass, *area, spec);
}

Task<void> StrokedCurveLayer::draw_gpu(const GpuContext& gpu, WGPURenderPassEncoder pass) {
    record_draw(gpu, pass);
    co_return;
}

}  // namespace zelto::layers
