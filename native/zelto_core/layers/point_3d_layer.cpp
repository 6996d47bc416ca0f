#include "zelto_core/layers/point_3d_layer.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include "zelto_core/color_mode.hpp"
#include "zelto_core/embedded_wgsl.hpp"
#include "zelto_core/gpu/context.hpp"
#include "zelto_core/gpu/handles.hpp"
#include "zelto_core/raster_output.hpp"
#include "zelto_core/registry.hpp"
#include "zelto_core/shader_builder.hpp"
#include "zelto_core/shader_modules.hpp"

namespace zelto::layers {

namespace {

constexpr Mat4f kIdentity = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

const RegisterLayer kRegistration{"Point3dLayer", &make_point_3d_layer};

}  // namespace

// ---- construction --------------------------------------------------------------

Point3dLayer::Point3dLayer(ViewParams view, Point3dLayerParams params)
    : view_(std::move(view)), params_(std::move(params)) {
    const std::size_t n = params_.position_x.len();
    validate_per_element_lens(n, params_.fill_color);
    check_column_len("position_y", params_.position_y, "position_x", n);
    check_column_len("position_z", params_.position_z, "position_x", n);
}

LayerBox make_point_3d_layer(Json params, const ViewParams& view) {
    Point3dLayerParams p = json::read<Point3dLayerParams>(params);
    return std::make_unique<Point3dLayer>(view, std::move(p));
}

Task<PrepareResult> Point3dLayer::prepare(const gpu::GpuContext*) { co_return PrepareResult::Complete; }

Task<void> Point3dLayer::draw_svg(two::svg::SvgContext&) { co_return; }

// ---- picking ---------------------------------------------------------------------

std::optional<LayerPickingResult> Point3dLayer::pick(float, float, const std::optional<DataCoord>& data_coord) {
    if (!data_coord) return std::nullopt;
    const auto* q = std::get_if<DataCoordThreeD>(&*data_coord);
    if (!q) return std::nullopt;
    const Point3dLayerParams& p = params_;
    const std::size_t n = p.position_x.len();
    if (n == 0) return std::nullopt;

    // NaN distances never compare below the best; ties keep the earlier index.
    float best = std::numeric_limits<float>::max();
    std::size_t best_k = 0;
    for (std::size_t k = 0; k < n; ++k) {
        const float dx = p.position_x.get_f32(k) - q->x;
        const float dy = p.position_y.get_f32(k) - q->y;
        const float dz = p.position_z.get_f32(k) - q->z;
        const float d = dz * dz + (dy * dy + dx * dx);
        if (d < best) {
            best = d;
            best_k = k;
        }
    }
    LayerPickingResult r;
    r.layer_id = p.layer_id;
    r.info.emplace("index", std::to_string(best_k));
    r.info.emplace("x", p.position_x.format_element(best_k));
    r.info.emplace("y", p.position_y.format_element(best_k));
    r.info.emplace("z", p.position_z.format_element(best_k));
    return r;
}

// ---- GPU -----------------------------------------------------------------------

void Point3dLayer::record_draw(const gpu::GpuContext& ctx, WGPURenderPassEncoder pass) const {
    const Point3dLayerParams& p = params_;
    const LayerRect rect = layer_rect(view_, p.bounds);
    // A layer rectangle that leaves nothing on the target draws nothing; the
    // device never sees a viewport it would refuse.
    const auto area = draw_area(rect, view_.width, view_.height, ctx.max_texture_dimension_2d());
    if (!area) return;

    const auto& api = gpu::api();
    WGPUDevice device = ctx.device;
    WGPUQueue queue = ctx.queue;
    const std::size_t n = p.position_x.len();

    // Positions, then the colour module from binding 4.
    DataTexture x_texture = p.position_x.create_data_texture(device, queue, "X Coordinates Texture");
    DataTexture y_texture = p.position_y.create_data_texture(device, queue, "Y Coordinates Texture");
    DataTexture z_texture = p.position_z.create_data_texture(device, queue, "Z Coordinates Texture");
    const DataTextureFormat x_format = x_texture.format;
    const DataTextureFormat y_format = y_texture.format;
    const DataTextureFormat z_format = z_texture.format;
    const PreparedColorMode fill = color_mode::prepare_color_mode(device, queue, p.fill_color, 4);

    std::array<std::uint8_t, kPoint3dLayerUniformsSize> bytes{};
    UniformWriter<kPoint3dLayerUniforms> u(bytes);
    u.vec2("layer_size", rect.width, rect.height);
    u.mat4("camera_view", view_.camera_view.value_or(kIdentity));
    u.f32("point_radius", p.point_radius);
    u.u32("point_shape_mode", static_cast<std::uint32_t>(p.point_shape_mode));
    u.u32("fill_color_mode", fill.shader_mode);
    u.vec4("fill_color", fill.color);
    u.u32("fill_color_reverse", fill.reverse);
    u.vec2("fill_color_domain", fill.domain[0], fill.domain[1]);

    WGPUBufferDescriptor bd = WGPU_BUFFER_DESCRIPTOR_INIT;
    bd.label = gpu::sv("Uniform Buffer");
    bd.usage = WGPUBufferUsage_Uniform | WGPUBufferUsage_CopyDst;
    bd.size = kPoint3dLayerUniformsSize;
    bd.mappedAtCreation = false;
    gpu::Buffer uniforms(api.DeviceCreateBuffer(device, &bd));
    api.QueueWriteBuffer(queue, uniforms.get(), 0, bytes.data(), kPoint3dLayerUniformsSize);

    std::vector<WGPUBindGroupLayoutEntry> layout_entries;
    std::vector<WGPUBindGroupEntry> group_entries;
    {
        WGPUBindGroupLayoutEntry e = WGPU_BIND_GROUP_LAYOUT_ENTRY_INIT;
        e.binding = 0;
        e.visibility = WGPUShaderStage_Vertex | WGPUShaderStage_Fragment;
        e.buffer.type = WGPUBufferBindingType_Uniform;
        e.buffer.hasDynamicOffset = false;
        e.buffer.minBindingSize = 0;
        layout_entries.push_back(e);
        WGPUBindGroupEntry g = WGPU_BIND_GROUP_ENTRY_INIT;
        g.binding = 0;
        g.buffer = uniforms.get();
        g.offset = 0;
        g.size = kPoint3dLayerUniformsSize;
        group_entries.push_back(g);
    }
    const PreparedColorTexture positions[3] = {
        {std::move(x_texture.view), texture_sample_type(x_format)},
        {std::move(y_texture.view), texture_sample_type(y_format)},
        {std::move(z_texture.view), texture_sample_type(z_format)},
    };
    std::uint32_t next = 1;
    next = shader_modules::append_texture_bindings(positions, next, WGPUShaderStage_Vertex, layout_entries,
                                                   group_entries);
    shader_modules::append_texture_bindings(fill.textures, next, WGPUShaderStage_Fragment, layout_entries,
                                            group_entries);

    WGPUBindGroupLayoutDescriptor bgld = WGPU_BIND_GROUP_LAYOUT_DESCRIPTOR_INIT;
    bgld.label = gpu::sv("Point3dLayer BGL");
    bgld.entryCount = layout_entries.size();
    bgld.entries = layout_entries.data();
    gpu::BindGroupLayout bgl(api.DeviceCreateBindGroupLayout(device, &bgld));
    WGPUBindGroupDescriptor bgd = WGPU_BIND_GROUP_DESCRIPTOR_INIT;
    bgd.label = gpu::sv("Point3dLayer BG");
    bgd.layout = bgl.get();
    bgd.entryCount = group_entries.size();
    bgd.entries = group_entries.data();
    gpu::BindGroup bind_group(api.DeviceCreateBindGroup(device, &bgd));

    const std::string_view flat_texel_coord = shader_modules::embedded_template("flat_texel_coord.wgsl");
    const std::string source = ShaderBuilder(shader_modules::embedded_template("point_3d_layer.wgsl"))
                                   .inject_dtype("x_coords", x_format)
                                   .inject_dtype("y_coords", y_format)
                                   .inject_dtype("z_coords", z_format)
                                   .define("flat_texel_coord", flat_texel_coord)
                                   .define("color_module", fill.wgsl)
                                   .into_string();
    WGPUShaderSourceWGSL wgsl = WGPU_SHADER_SOURCE_WGSL_INIT;
    wgsl.code = gpu::sv(source);
    WGPUShaderModuleDescriptor smd = WGPU_SHADER_MODULE_DESCRIPTOR_INIT;
    smd.nextInChain = &wgsl.chain;
    smd.label = gpu::sv("point_3d_layer.wgsl");
    gpu::ShaderModule module(api.DeviceCreateShaderModule(device, &smd));

    WGPUBindGroupLayout layouts[1] = {bgl.get()};
    WGPUPipelineLayoutDescriptor pld = WGPU_PIPELINE_LAYOUT_DESCRIPTOR_INIT;
    pld.label = gpu::sv("Render Pipeline Layout");
    pld.bindGroupLayoutCount = 1;
    pld.bindGroupLayouts = layouts;
    gpu::PipelineLayout pipeline_layout(api.DeviceCreatePipelineLayout(device, &pld));

    WGPUFragmentState fragment = WGPU_FRAGMENT_STATE_INIT;
    fragment.module = module.get();
    fragment.entryPoint = gpu::sv("fs_main");
    fragment.targetCount = 1;
    fragment.targets = &layer_color_target();
    WGPURenderPipelineDescriptor rpd = WGPU_RENDER_PIPELINE_DESCRIPTOR_INIT;
    rpd.label = gpu::sv("Render Pipeline");
    rpd.layout = pipeline_layout.get();
    rpd.vertex.module = module.get();
    rpd.vertex.entryPoint = gpu::sv("vs_main");
    rpd.vertex.bufferCount = 0;
    rpd.primitive.topology = WGPUPrimitiveTopology_TriangleStrip;
    rpd.primitive.stripIndexFormat = WGPUIndexFormat_Undefined;
    rpd.primitive.frontFace = WGPUFrontFace_CCW;
    rpd.primitive.cullMode = WGPUCullMode_None;
    rpd.depthStencil = nullptr;
    rpd.multisample.count = 1;
    rpd.multisample.mask = 0xFFFFFFFFu;
    rpd.multisample.alphaToCoverageEnabled = false;
    rpd.fragment = &fragment;
    gpu::RenderPipeline pipeline(api.DeviceCreateRenderPipeline(device, &rpd));
    ctx.check_errors();

    api.RenderPassEncoderSetViewport(pass, area->x, area->y, area->width, area->height, 0.0f, 1.0f);
    api.RenderPassEncoderSetScissorRect(pass, area->scissor_x, area->scissor_y, area->scissor_width,
                                        area->scissor_height);
    api.RenderPassEncoderSetPipeline(pass, pipeline.get());
    api.RenderPassEncoderSetBindGroup(pass, 0, bind_group.get(), 0, nullptr);
    const auto instances = static_cast<std::uint32_t>(std::min<std::size_t>(n, 0xFFFFFFFFu));
    api.RenderPassEncoderDraw(pass, 4, instances, 0, 0);
}

Task<void> Point3dLayer::draw_gpu(const gpu::GpuContext& gpu, WGPURenderPassEncoder pass) {
    record_draw(gpu, pass);
    co_return;
}

}  // namespace zelto::layers
