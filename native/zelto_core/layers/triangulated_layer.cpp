#include "zelto_core/layers/triangulated_layer.hpp"

#include <algorithm>
#include <cmath>
#include <span>
#include <utility>

#include "zelto_core/color_mode.hpp"
#include "zelto_core/curve_and_polygon_utils.hpp"
#include "zelto_core/embedded_wgsl.hpp"
#include "zelto_core/emphasis_mode.hpp"
#include "zelto_core/positioning.hpp"
#include "zelto_core/raster_output.hpp"
#include "zelto_core/scalar_mode.hpp"
#include "zelto_core/shader_builder.hpp"
#include "zelto_core/shader_modules.hpp"
#include "zelto_core/text/format.hpp"

namespace zelto::layers {

LayerRect curve_layer_rect(const ViewParams& view, const std::optional<MarginParams>& bounds) {
    const ResolvedMargins m = curve_and_polygon_utils::resolve_margins(bounds, view.margins);
    LayerRect r;
    r.left = static_cast<float>(m.left);
    r.right = static_cast<float>(m.right);
    r.top = static_cast<float>(m.top);
    r.bottom = static_cast<float>(m.bottom);
    r.width = static_cast<float>(view.width) - json::to_f32(m.left + m.right);
    r.height = static_cast<float>(view.height) - json::to_f32(m.top + m.bottom);
    return r;
}

namespace curve_gpu {

std::string_view wgsl_text(std::string_view name) {
    auto text = embedded_wgsl(name);
    if (!text) throw Error("missing embedded WGSL: " + std::string(name));
    return *text;
}

void append_buffer_binding(DrawSpec& spec, std::uint32_t binding, WGPUBuffer buffer, std::uint64_t size,
                           WGPUBufferBindingType type, WGPUShaderStage visibility) {
    WGPUBindGroupLayoutEntry e = WGPU_BIND_GROUP_LAYOUT_ENTRY_INIT;
    e.binding = binding;
    e.visibility = visibility;
    e.buffer.type = type;
    e.buffer.hasDynamicOffset = false;
    e.buffer.minBindingSize = 0;
    spec.layout_entries.push_back(e);
    WGPUBindGroupEntry g = WGPU_BIND_GROUP_ENTRY_INIT;
    g.binding = binding;
    g.buffer = buffer;
    g.offset = 0;
    g.size = size;
    spec.group_entries.push_back(g);
}

gpu::Buffer create_buffer(const GpuContext& ctx, std::string_view label, WGPUBufferUsage usage, const void* bytes,
                          std::uint64_t size) {
    const auto& api = gpu::api();
    WGPUBufferDescriptor bd = WGPU_BUFFER_DESCRIPTOR_INIT;
    bd.label = gpu::sv(label);
    bd.usage = usage;
    bd.size = size;
    bd.mappedAtCreation = false;
    gpu::Buffer buffer(api.DeviceCreateBuffer(ctx.device, &bd));
    if (size > 0) api.QueueWriteBuffer(ctx.queue, buffer.get(), 0, bytes, static_cast<std::size_t>(size));
    return buffer;
}

void record(const GpuContext& ctx, WGPURenderPassEncoder pass, const DrawArea& area, DrawSpec& spec) {
    const auto& api = gpu::api();
    const std::string name(spec.short_name);
    const std::string bgl_label = name + " BGL", bg_label = name + " BG", pld_label = name + " PLD",
                      rpd_label = name + " RPD";

    WGPUBindGroupLayoutDescriptor bgld = WGPU_BIND_GROUP_LAYOUT_DESCRIPTOR_INIT;
    bgld.label = gpu::sv(bgl_label);
    bgld.entryCount = spec.layout_entries.size();
    bgld.entries = spec.layout_entries.data();
    gpu::BindGroupLayout bgl(api.DeviceCreateBindGroupLayout(ctx.device, &bgld));
    WGPUBindGroupDescriptor bgd = WGPU_BIND_GROUP_DESCRIPTOR_INIT;
    bgd.label = gpu::sv(bg_label);
    bgd.layout = bgl.get();
    bgd.entryCount = spec.group_entries.size();
    bgd.entries = spec.group_entries.data();
    gpu::BindGroup bind_group(api.DeviceCreateBindGroup(ctx.device, &bgd));

    WGPUShaderSourceWGSL wgsl = WGPU_SHADER_SOURCE_WGSL_INIT;
    wgsl.code = gpu::sv(*spec.source);
    WGPUShaderModuleDescriptor smd = WGPU_SHADER_MODULE_DESCRIPTOR_INIT;
    smd.nextInChain = &wgsl.chain;
    smd.label = gpu::sv(spec.shader_label);
    gpu::ShaderModule module(api.DeviceCreateShaderModule(ctx.device, &smd));

    WGPUBindGroupLayout layouts[1] = {bgl.get()};
    WGPUPipelineLayoutDescriptor pld = WGPU_PIPELINE_LAYOUT_DESCRIPTOR_INIT;
    pld.label = gpu::sv(pld_label);
    pld.bindGroupLayoutCount = 1;
    pld.bindGroupLayouts = layouts;
    gpu::PipelineLayout pipeline_layout(api.DeviceCreatePipelineLayout(ctx.device, &pld));

    WGPUFragmentState fragment = WGPU_FRAGMENT_STATE_INIT;
    fragment.module = module.get();
    fragment.entryPoint = gpu::sv("fs_main");
    fragment.targetCount = 1;
    fragment.targets = &layer_color_target();
    WGPURenderPipelineDescriptor rpd = WGPU_RENDER_PIPELINE_DESCRIPTOR_INIT;
    rpd.label = gpu::sv(rpd_label);
    rpd.layout = pipeline_layout.get();
    rpd.vertex.module = module.get();
    rpd.vertex.entryPoint = gpu::sv("vs_main");
    rpd.vertex.bufferCount = 0;
    rpd.primitive.topology = spec.topology;
    rpd.primitive.stripIndexFormat = WGPUIndexFormat_Undefined;
    rpd.primitive.frontFace = WGPUFrontFace_CCW;
    rpd.primitive.cullMode = WGPUCullMode_None;
    rpd.depthStencil = nullptr;
    rpd.multisample.count = 1;
    rpd.multisample.mask = 0xFFFFFFFFu;
    rpd.multisample.alphaToCoverageEnabled = false;
    rpd.fragment = &fragment;
    gpu::RenderPipeline pipeline(api.DeviceCreateRenderPipeline(ctx.device, &rpd));
    ctx.check_errors();

    api.RenderPassEncoderSetViewport(pass, area.x, area.y, area.width, area.height, 0.0f, 1.0f);
    api.RenderPassEncoderSetScissorRect(pass, area.scissor_x, area.scissor_y, area.scissor_width,
                                        area.scissor_height);
    api.RenderPassEncoderSetPipeline(pass, pipeline.get());
    api.RenderPassEncoderSetBindGroup(pass, 0, bind_group.get(), 0, nullptr);
    api.RenderPassEncoderDraw(pass, spec.vertex_count, spec.instance_count, 0, 0);
}

}  // namespace curve_gpu

namespace curve_svg {

std::pair<float, float> Placement::position(float x, float y) const {
    return positioning::get_point_position(camera, x, y, width, height, x_units, y_units, aspect_mode, alignment,
                                           model_matrix);
}

std::pair<float, float> Placement::size(float sx, float sy) const {
    return positioning::get_point_size(camera, sx, sy, width, height, x_units, y_units, aspect_mode, alignment,
                                       model_matrix);
}

Placement placement(const ViewParams& view, const LayerRect& rect, UnitsMode x_units, UnitsMode y_units,
                    const std::optional<Mat4f>& model_matrix) {
    Placement p;
    p.camera = view.camera_view.value_or(curve_gpu::kIdentity);
    p.width = rect.width;
    p.height = rect.height;
    p.x_units = x_units;
    p.y_units = y_units;
    p.aspect_mode = view.aspect_ratio_mode;
    p.alignment = view.aspect_ratio_alignment_mode;
    p.model_matrix = model_matrix;
    return p;
}

void append_point(std::string& d, std::string_view command, const Placement& where, float x, float y) {
    const auto [px, py] = where.position(x, y);
    d += command;
    d += ' ';
    d += text::display(static_cast<double>(px));
    d += ' ';
    d += text::display(static_cast<double>(where.height - py));
}

two::TwoGroup layer_group(const LayerRect& rect, const std::string& layer_id) {
    two::TwoGroup group;
    group.translate = std::pair<double, double>(rect.left, rect.top);
    group.clip_rect = two::TwoClipRect{0.0, 0.0, rect.width, rect.height};
    group.id = layer_id;
    return group;
}

float width_in_pixels(float width, UnitsMode unit, const Placement& where) {
    if (unit == UnitsMode::Normalized) return width * where.height;
    if (unit == UnitsMode::Data) return std::fabs(where.size(width, width).second);
    return width;
}

}  // namespace curve_svg

std::array<std::uint8_t, kTriangulatedUniformsSize> TriangulatedLayer::uniform_bytes(const ModuleUniforms& m) const {
    const TriangulatedLayerParams& p = params_;
    const auto rect = curve_layer_rect(view_, p.bounds);
    std::array<std::uint8_t, kTriangulatedUniformsSize> bytes{};
    UniformWriter<kTriangulatedUniforms> u(bytes);
    u.vec2("layer_size", rect.width, rect.height);
    u.mat4("camera_view", view_.camera_view.value_or(curve_gpu::kIdentity));
    u.u32("data_unit_mode_x", static_cast<std::uint32_t>(p.data_unit_mode_x));
    u.u32("data_unit_mode_y", static_cast<std::uint32_t>(p.data_unit_mode_y));
    u.u32("aspect_ratio_mode", static_cast<std::uint32_t>(view_.aspect_ratio_mode));
    u.u32("aspect_ratio_alignment_mode", static_cast<std::uint32_t>(view_.aspect_ratio_alignment_mode));
    u.mat4("model_matrix", p.model_matrix.value_or(curve_gpu::kIdentity));
    u.u32("fill_color_mode", m.fill_color_mode);
    u.vec4("fill_color", m.fill_color);
    u.u32("fill_color_reverse", m.fill_color_reverse);
    u.vec2("fill_color_domain", m.fill_color_domain[0], m.fill_color_domain[1]);
    u.f32("fill_opacity", m.fill_opacity);
    u.vec4("background_fill_color",
           curve_gpu::unit_rgb(p.background_fill_color.value_or(curve_gpu::kDefaultBackground)));
    u.f32("background_fill_opacity", p.background_fill_opacity.value_or(0.0f));
    u.u32("enable_background_fill_color", p.enable_background_fill_color ? 1u : 0u);
    u.u32("enable_background_fill_opacity", p.enable_background_fill_opacity && p.background_fill_opacity ? 1u : 0u);
    return bytes;
}

std::string TriangulatedLayer::shader_source(DataTextureFormat vertices, DataTextureFormat color_index,
                                             const std::array<std::string_view, 4>& modules) {
    using curve_gpu::wgsl_text;
    return ShaderBuilder(wgsl_text("triangulated_layer.wgsl"))
        .define("scale", wgsl_text("scale.wgsl"))
        .define("translate", wgsl_text("translate.wgsl"))
        .define("get_aspect_ratio_mat", wgsl_text("get_aspect_ratio_mat.wgsl"))
        .inject_dtype("vertices", vertices)
        .inject_dtype("vertex_color_index", color_index)
        .define("flat_texel_coord", wgsl_text("flat_texel_coord.wgsl"))
        .define("fill_color_module", modules[0])
        .define("fill_opacity_module", modules[1])
        .define("filtering_module", modules[2])
        .define("selection_module", modules[3])
        .into_string();
}

void TriangulatedLayer::record_draw(const GpuContext& ctx, WGPURenderPassEncoder pass) const {
    const TriangulatedLayerParams& p = params_;
    if (p.vertices.empty()) return;
    const auto rect = curve_layer_rect(view_, p.bounds);
    const auto area = draw_area(rect, view_.width, view_.height, ctx.max_texture_dimension_2d());
    if (!area) return;
    WGPUDevice device = ctx.device;
    WGPUQueue queue = ctx.queue;

    DataTexture vertices = p.vertices.create_data_texture(device, queue, "Triangulated Vertices Texture");
    DataTexture color_index =
        p.vertex_color_index.create_data_texture(device, queue, "Triangulated Vertex Color Index Texture");

    std::uint32_t binding = 3;
    const PreparedColorMode color = color_mode::prepare_color_mode(device, queue, p.fill_color, binding);
    binding += static_cast<std::uint32_t>(color.textures.size());
    const PreparedScalarMode opacity = scalar_mode::prepare_fill_opacity_mode(device, queue, p.fill_opacity, binding);
    binding += opacity.binding_count();
    const PreparedEmphasisCriteria filtering = emphasis_mode::prepare_emphasis_criteria(
        device, queue, p.filtering_criteria, "is_filtered_in", "filter_data", binding);
    binding += static_cast<std::uint32_t>(filtering.textures.size());
    const PreparedEmphasisCriteria selection = emphasis_mode::prepare_emphasis_criteria(
        device, queue, p.selection_criteria, "is_selected_in", "select_data", binding);

    ModuleUniforms m;
    m.fill_color_mode = color.shader_mode;
    m.fill_color = color.color;
    m.fill_color_reverse = color.reverse;
    m.fill_color_domain = color.domain;
    m.fill_opacity = opacity.value;
    const auto bytes = uniform_bytes(m);
    gpu::Buffer uniforms = curve_gpu::create_buffer(ctx, "Triangulated Uniform",
                                                    WGPUBufferUsage_Uniform | WGPUBufferUsage_CopyDst, bytes.data(),
                                                    bytes.size());

    curve_gpu::DrawSpec spec;
    spec.short_name = "Triangulated";
    spec.shader_label = "triangulated_layer.wgsl";
    constexpr WGPUShaderStage kVertex = WGPUShaderStage_Vertex;
    constexpr WGPUShaderStage kFragment = WGPUShaderStage_Fragment;
    curve_gpu::append_buffer_binding(spec, 0, uniforms.get(), kTriangulatedUniformsSize,
                                     WGPUBufferBindingType_Uniform, kVertex | kFragment);
    const PreparedColorTexture data[2] = {
        {std::move(vertices.view), texture_sample_type(vertices.format)},
        {std::move(color_index.view), texture_sample_type(color_index.format)},
    };
    auto single = [](const PreparedScalarMode& s) {
        return s.texture ? std::span<const PreparedColorTexture>(&*s.texture, 1)
                         : std::span<const PreparedColorTexture>();
    };
    std::uint32_t next = 1;
    next = shader_modules::append_texture_bindings(data, next, kVertex, spec.layout_entries, spec.group_entries);
    next = shader_modules::append_texture_bindings(color.textures, next, kFragment, spec.layout_entries,
                                                   spec.group_entries);
    next = shader_modules::append_texture_bindings(single(opacity), next, kFragment, spec.layout_entries,
                                                   spec.group_entries);
    next = shader_modules::append_texture_bindings(filtering.textures, next, kFragment, spec.layout_entries,
                                                   spec.group_entries);
    shader_modules::append_texture_bindings(selection.textures, next, kFragment, spec.layout_entries,
                                            spec.group_entries);

    const std::string source = shader_source(vertices.format, color_index.format,
                                             {color.wgsl, opacity.wgsl, filtering.wgsl, selection.wgsl});
    spec.source = &source;
    spec.topology = WGPUPrimitiveTopology_TriangleList;
    spec.vertex_count = static_cast<std::uint32_t>(std::min<std::size_t>(p.vertices.len() / 2, 0xFFFFFFFFu));
    spec.instance_count = 1;
    curve_gpu::record(ctx, pass, *area, spec);
}

Task<void> TriangulatedLayer::draw_gpu(const GpuContext& gpu, WGPURenderPassEncoder pass) {
    record_draw(gpu, pass);
    co_return;
}

}  // namespace zelto::layers
