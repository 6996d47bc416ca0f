#include "zelto_core/layers/layer_common.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "zelto_core/embedded_wgsl.hpp"
#include "zelto_core/picking_geometry.hpp"
#include "zelto_core/positioning.hpp"
#include "zelto_core/raster_output.hpp"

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
    return r;
}

std::optional<DrawArea> draw_area(const LayerRect& rect, std::uint32_t target_width, std::uint32_t target_height,
                                  std::uint32_t max_texture_dimension_2d) {
    const float x = rect.left, y = rect.top, w = rect.width, h = rect.height;
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(w) || !std::isfinite(h)) return std::nullopt;
    if (!(w > 0.0f) || !(h > 0.0f)) return std::nullopt;
    // What a device accepts as a viewport: a size up to the largest texture
    // side, a position within twice that on either side of the target.
    const double max_size = max_texture_dimension_2d;
    const double max_range = 2.0 * max_size;
    if (w > max_size || h > max_size) return std::nullopt;
    if (x < -max_range || y < -max_range || double(x) + w > max_range - 1.0 || double(y) + h > max_range - 1.0)
        return std::nullopt;
    // Nothing of the rectangle on the target.
    if (double(x) >= target_width || double(y) >= target_height || double(x) + w <= 0.0 || double(y) + h <= 0.0)
        return std::nullopt;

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
    a.scissor_x = static_cast<std::uint32_t>(x0);
    a.scissor_y = static_cast<std::uint32_t>(y0);
    a.scissor_width = static_cast<std::uint32_t>(x1 - x0);
    a.scissor_height = static_cast<std::uint32_t>(y1 - y0);
    return a;
}

LayerPlacement::LayerPlacement(const ViewParams& view, const std::optional<MarginParams>& bounds, UnitsMode ux,
                               UnitsMode uy, const std::optional<Mat4f>& model)
    : rect(layer_rect(view, bounds)),
      camera(view.camera_view.value_or(kIdentityMatrix)),
      unit_x(ux),
      unit_y(uy),
      aspect_ratio_mode(view.aspect_ratio_mode),
      alignment(view.aspect_ratio_alignment_mode),
      model_matrix(model) {}

std::pair<float, float> LayerPlacement::position(float x, float y) const {
    return positioning::get_point_position(camera, x, y, rect.width, rect.height, unit_x, unit_y, aspect_ratio_mode,
                                           alignment, model_matrix);
}

std::pair<float, float> LayerPlacement::size(float sx, float sy) const {
    return positioning::get_point_size(camera, sx, sy, rect.width, rect.height, unit_x, unit_y, aspect_ratio_mode,
                                       alignment, model_matrix);
}

float LayerPlacement::to_pixels(float v, UnitsMode unit) const {
    switch (unit) {
        case UnitsMode::Pixels:
            return v;
        case UnitsMode::Normalized:
            return v * rect.height;
        case UnitsMode::Data: {
            const auto [sx, sy] = size(v, v);
            return (std::fabs(sx) + std::fabs(sy)) / 2.0f;
        }
    }
    return v;
}

two::TwoGroup layer_group(const LayerRect& rect, const std::string& layer_id) {
    two::TwoGroup group;
    group.translate = std::pair<double, double>(rect.left, rect.top);
    group.clip_rect = two::TwoClipRect{0.0, 0.0, rect.width, rect.height};
    group.id = layer_id;
    return group;
}

std::optional<std::pair<float, float>> picked_data_point(const std::optional<DataCoord>& data_coord,
                                                         const std::optional<Mat4f>& model_matrix) {
    if (!data_coord) return std::nullopt;
    const auto* d2 = std::get_if<DataCoordTwoD>(&*data_coord);
    if (!d2) return std::nullopt;
    return picking_geometry::unapply_model_matrix(model_matrix, d2->x, d2->y);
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
    const std::size_t len = column.len();
    if (len == n) return;
    throw Error("assertion `left == right` failed: " + std::string(key) + " has length " + std::to_string(len) +
                " but " + std::string(first_key) + " has length " + std::to_string(n) +
                "\n  left: " + std::to_string(len) + "\n right: " + std::to_string(n));
}

void update_svg_with_group(two::svg::SvgContext& svg, two::TwoElement group) {
    std::vector<two::TwoElement> elements;
    elements.push_back(std::move(group));
    two::svg::update_svg(svg, elements);
}

// ---- GPU -------------------------------------------------------------------------

std::string_view layer_wgsl(std::string_view name) {
    auto text = embedded_wgsl(name);
    if (!text) throw Error("missing embedded WGSL: " + std::string(name));
    return *text;
}

ShaderBuilder layer_shader(std::string_view template_name) {
    return ShaderBuilder(layer_wgsl(template_name))
        .define("scale", layer_wgsl("scale.wgsl"))
        .define("translate", layer_wgsl("translate.wgsl"))
        .define("get_aspect_ratio_mat", layer_wgsl("get_aspect_ratio_mat.wgsl"));
}

std::span<const PreparedColorTexture> scalar_textures(const PreparedScalarMode& mode) {
    return mode.texture ? std::span<const PreparedColorTexture>(&*mode.texture, 1)
                        : std::span<const PreparedColorTexture>();
}

gpu::Buffer upload_buffer(const gpu::GpuContext& ctx, std::string_view label, WGPUBufferUsage usage,
                          std::span<const std::uint8_t> bytes) {
    const auto& api = gpu::api();
    WGPUBufferDescriptor bd = WGPU_BUFFER_DESCRIPTOR_INIT;
    bd.label = gpu::sv(label);
    bd.usage = usage | WGPUBufferUsage_CopyDst;
    bd.size = bytes.size();
    bd.mappedAtCreation = false;
    gpu::Buffer buffer(api.DeviceCreateBuffer(ctx.device, &bd));
    api.QueueWriteBuffer(ctx.queue, buffer.get(), 0, bytes.data(), bytes.size());
    return buffer;
}

void append_buffer_binding(WGPUBuffer buffer, std::uint64_t size, WGPUBufferBindingType type,
                           std::vector<WGPUBindGroupLayoutEntry>& layout, std::vector<WGPUBindGroupEntry>& entries) {
    WGPUBindGroupLayoutEntry e = WGPU_BIND_GROUP_LAYOUT_ENTRY_INIT;
    e.binding = 0;
    e.visibility = WGPUShaderStage_Vertex | WGPUShaderStage_Fragment;
    e.buffer.type = type;
    e.buffer.hasDynamicOffset = false;
    e.buffer.minBindingSize = 0;
    layout.push_back(e);
    WGPUBindGroupEntry g = WGPU_BIND_GROUP_ENTRY_INIT;
    g.binding = 0;
    g.buffer = buffer;
    g.offset = 0;
    g.size = size;
    entries.push_back(g);
}

PreparedEmphasis PreparedEmphasis::prepare(WGPUDevice device, WGPUQueue queue,
                                           std::span<const EmphasisCriteria> filtering,
                                           std::span<const EmphasisCriteria> selection, std::uint32_t first_binding) {
    PreparedEmphasis e;
    e.filtering = emphasis_mode::prepare_emphasis_criteria(device, queue, filtering, "is_filtered_in", "filter_data",
                                                           first_binding);
    const auto after = first_binding + static_cast<std::uint32_t>(e.filtering.textures.size());
    e.selection =
        emphasis_mode::prepare_emphasis_criteria(device, queue, selection, "is_selected_in", "select_data", after);
    return e;
}

void PreparedEmphasis::append_bindings(std::uint32_t next, std::vector<WGPUBindGroupLayoutEntry>& layout,
                                       std::vector<WGPUBindGroupEntry>& entries) const {
    next = shader_modules::append_texture_bindings(filtering.textures, next, WGPUShaderStage_Fragment, layout,
                                                   entries);
    shader_modules::append_texture_bindings(selection.textures, next,
                                            WGPUShaderStage_Vertex | WGPUShaderStage_Fragment, layout, entries);
}

LayerPipeline LayerPipeline::create(const gpu::GpuContext& ctx, std::span<const WGPUBindGroupLayoutEntry> layout,
                                    std::span<const WGPUBindGroupEntry> entries, std::string_view wgsl_source,
                                    const PipelineLabels& labels) {
    const auto& api = gpu::api();
    WGPUDevice device = ctx.device;
    LayerPipeline p;

    WGPUBindGroupLayoutDescriptor bgld = WGPU_BIND_GROUP_LAYOUT_DESCRIPTOR_INIT;
    bgld.label = gpu::sv(labels.bind_group_layout);
    bgld.entryCount = layout.size();
    bgld.entries = layout.data();
    p.bind_group_layout.reset(api.DeviceCreateBindGroupLayout(device, &bgld));
    WGPUBindGroupDescriptor bgd = WGPU_BIND_GROUP_DESCRIPTOR_INIT;
    bgd.label = gpu::sv(labels.bind_group);
    bgd.layout = p.bind_group_layout.get();
    bgd.entryCount = entries.size();
    bgd.entries = entries.data();
    p.bind_group.reset(api.DeviceCreateBindGroup(device, &bgd));

    WGPUShaderSourceWGSL wgsl = WGPU_SHADER_SOURCE_WGSL_INIT;
    wgsl.code = gpu::sv(wgsl_source);
    WGPUShaderModuleDescriptor smd = WGPU_SHADER_MODULE_DESCRIPTOR_INIT;
    smd.nextInChain = &wgsl.chain;
    smd.label = gpu::sv(labels.shader_module);
    p.module.reset(api.DeviceCreateShaderModule(device, &smd));

    WGPUBindGroupLayout layouts[1] = {p.bind_group_layout.get()};
    WGPUPipelineLayoutDescriptor pld = WGPU_PIPELINE_LAYOUT_DESCRIPTOR_INIT;
    pld.label = gpu::sv(labels.pipeline_layout);
    pld.bindGroupLayoutCount = 1;
    pld.bindGroupLayouts = layouts;
    p.pipeline_layout.reset(api.DeviceCreatePipelineLayout(device, &pld));

    WGPUFragmentState fragment = WGPU_FRAGMENT_STATE_INIT;
    fragment.module = p.module.get();
    fragment.entryPoint = gpu::sv("fs_main");
    fragment.targetCount = 1;
    fragment.targets = &layer_color_target();
    WGPURenderPipelineDescriptor rpd = WGPU_RENDER_PIPELINE_DESCRIPTOR_INIT;
    rpd.label = gpu::sv(labels.pipeline);
    rpd.layout = p.pipeline_layout.get();
    rpd.vertex.module = p.module.get();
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
    p.pipeline.reset(api.DeviceCreateRenderPipeline(device, &rpd));
    ctx.check_errors();
    return p;
}

void LayerPipeline::draw(WGPURenderPassEncoder pass, const DrawArea& area, std::uint32_t instances) const {
    const auto& api = gpu::api();
    api.RenderPassEncoderSetViewport(pass, area.x, area.y, area.width, area.height, 0.0f, 1.0f);
    api.RenderPassEncoderSetScissorRect(pass, area.scissor_x, area.scissor_y, area.scissor_width,
                                        area.scissor_height);
    api.RenderPassEncoderSetPipeline(pass, pipeline.get());
    api.RenderPassEncoderSetBindGroup(pass, 0, bind_group.get(), 0, nullptr);
    api.RenderPassEncoderDraw(pass, 4, instances, 0, 0);
}

}  // namespace zelto::layers
