#include "zelto_core/layers/line_layer.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <span>
#include <string_view>
#include <utility>

#include "zelto_core/color_mode.hpp"
#include "zelto_core/embedded_wgsl.hpp"
#include "zelto_core/emphasis_mode.hpp"
#include "zelto_core/gpu/context.hpp"
#include "zelto_core/gpu/handles.hpp"
#include "zelto_core/picking_geometry.hpp"
#include "zelto_core/positioning.hpp"
#include "zelto_core/raster_output.hpp"
#include "zelto_core/registry.hpp"
#include "zelto_core/scalar_mode.hpp"
#include "zelto_core/shader_builder.hpp"
#include "zelto_core/shader_modules.hpp"
#include "zelto_core/two/svg.hpp"

namespace zelto::layers {

// ---- layer rectangle ---------------------------------------------------------

namespace layer_area {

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
    // A device takes viewports up to its largest texture side, placed within
    // twice that on either side of the target.
    const double max_size = max_texture_dimension_2d;
    const double max_range = 2.0 * max_size;
    if (w > max_size || h > max_size) return std::nullopt;
    if (x < -max_range || y < -max_range || double(x) + w > max_range - 1.0 || double(y) + h > max_range - 1.0)
        return std::nullopt;
    // Nothing of the rectangle on the target.
    if (double(x) >= target_width || double(y) >= target_height || double(x) + w <= 0.0 || double(y) + h <= 0.0)
        return std::nullopt;

    // The scissor: each value truncated (negative ones to 0), then cut to the target.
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

}  // namespace layer_area

namespace {

using layer_area::LayerRect;

constexpr Mat4f kIdentity = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
constexpr LineRgb8 kDefaultBackground = {200, 200, 200};

// The value of element k under an optional size or opacity encoding;
// `absent` without one.
template <class Mode>
float value_at(const std::optional<Mode>& mode, std::size_t k, float absent) {
    if (!mode) return absent;
    if (const float* v = std::get_if<float>(&mode->value)) return *v;
    return std::get<1>(mode->value).values.get_f32(k);
}

// A failed equality check of a position column's length against n.
void check_column_len(std::string_view key, const NumericData& column, std::size_t n) {
    const std::size_t len = column.len();
    if (len == n) return;
    throw Error("assertion `left == right` failed: " + std::string(key) + " has length " + std::to_string(len) +
                " but source_position_x has length " + std::to_string(n) + "\n  left: " + std::to_string(len) +
                "\n right: " + std::to_string(n));
}

// Little-endian bytes of the uniform block at WGSL offsets.
template <std::size_t N>
class UniformWriter {
public:
    void f32(std::size_t offset, float v) { std::memcpy(bytes.data() + offset, &v, 4); }
    void u32(std::size_t offset, std::uint32_t v) { std::memcpy(bytes.data() + offset, &v, 4); }
    void vec2(std::size_t offset, float a, float b) {
        f32(offset, a);
        f32(offset + 4, b);
    }
    void vec4(std::size_t offset, const std::array<float, 4>& v) {
        for (std::size_t i = 0; i < 4; ++i) f32(offset + 4 * i, v[i]);
    }
    void mat4(std::size_t offset, const Mat4f& m) {
        for (std::size_t i = 0; i < 16; ++i) f32(offset + 4 * i, m[i]);
    }
    std::array<std::uint8_t, N> bytes{};
};

std::array<float, 4> unit_rgb(const LineRgb8& c) { return {c[0] / 255.0f, c[1] / 255.0f, c[2] / 255.0f, 1.0f}; }

std::string_view wgsl_text(std::string_view name) {
    auto text = embedded_wgsl(name);
    if (!text) throw Error("missing embedded WGSL: " + std::string(name));
    return *text;
}

}  // namespace

// ---- construction --------------------------------------------------------------

LineLayer::LineLayer(ViewParams view, LineLayerParams params) : view_(std::move(view)), params_(std::move(params)) {
    const LineLayerParams& p = params_;
    if (p.stroke_width_unit_mode == UnitsMode::Data &&
        (p.data_unit_mode_x != UnitsMode::Data || p.data_unit_mode_y != UnitsMode::Data))
        throw Error("stroke_width_unit_mode cannot be 'data' when data_unit_mode is 'pixels' or 'normalized'");
    const std::size_t n = p.source_position_x.len();
    if (p.stroke_color) p.stroke_color->validate_len(n);
    if (p.stroke_width) p.stroke_width->validate_len(n);
    if (p.stroke_opacity) p.stroke_opacity->validate_len(n);
    for (const auto& c : p.selection_criteria) c.validate_len(n);
    for (const auto& c : p.filtering_criteria) c.validate_len(n);
    check_column_len("source_position_y", p.source_position_y, n);
    check_column_len("target_position_x", p.target_position_x, n);
    check_column_len("target_position_y", p.target_position_y, n);
}

LayerBox make_line_layer(Json params, const ViewParams& view) {
    LineLayerParams p = json::read<LineLayerParams>(params);
    return std::make_unique<LineLayer>(view, std::move(p));
}

namespace {
const RegisterLayer kRegistration{"LineLayer", &make_line_layer};
}  // namespace

Task<PrepareResult> LineLayer::prepare(const gpu::GpuContext*) { co_return PrepareResult::Complete; }

// ---- SVG -----------------------------------------------------------------------

two::TwoElement LineLayer::svg_group() const {
    const LineLayerParams& p = params_;
    const LayerRect rect = layer_area::layer_rect(view_, p.bounds);
    const float w = rect.width;
    const float h = rect.height;
    const Mat4f camera = view_.camera_view.value_or(kIdentity);
    const auto domain = color_mode::cpu_domain(p.stroke_color);

    auto position = [&](float x, float y) {
        return positioning::get_point_position(camera, x, y, w, h, p.data_unit_mode_x, p.data_unit_mode_y,
                                               view_.aspect_ratio_mode, view_.aspect_ratio_alignment_mode,
                                               p.model_matrix);
    };

    two::TwoGroup group;
    group.translate = std::pair<double, double>(rect.left, rect.top);
    group.clip_rect = two::TwoClipRect{0.0, 0.0, w, h};
    group.id = p.layer_id;

    const std::size_t n = p.source_position_x.len();
    group.children.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (!emphasis_mode::cpu_is_included(p.filtering_criteria, i)) continue;
        const bool background = !emphasis_mode::cpu_is_included(p.selection_criteria, i);
        const auto [sx, sy] = position(p.source_position_x.get_f32(i), p.source_position_y.get_f32(i));
        const auto [tx, ty] = position(p.target_position_x.get_f32(i), p.target_position_y.get_f32(i));

        LineRgb8 color;
        if (background && p.enable_background_stroke_color) {
            color = p.background_stroke_color.value_or(kDefaultBackground);
        } else {
            const Rgb c = color_mode::cpu_fill_color(p.stroke_color, i, domain.first, domain.second);
            color = {c.r, c.g, c.b};
        }

        float width = value_at(p.stroke_width, i, 1.0f);
        if (background && p.enable_background_stroke_width && p.background_stroke_width)
            width = *p.background_stroke_width;
        float opacity = value_at(p.stroke_opacity, i, 1.0f);
        if (background && p.enable_background_stroke_opacity && p.background_stroke_opacity)
            opacity = *p.background_stroke_opacity;

        float width_px = width;
        if (p.stroke_width_unit_mode == UnitsMode::Normalized) {
            width_px = width * h;
        } else if (p.stroke_width_unit_mode == UnitsMode::Data) {
            const auto size = positioning::get_point_size(camera, width, width, w, h, p.data_unit_mode_x,
                                                          p.data_unit_mode_y, view_.aspect_ratio_mode,
                                                          view_.aspect_ratio_alignment_mode, p.model_matrix);
            width_px = std::fabs(size.second);
        }

        two::TwoLine line;
        line.x1 = sx;
        line.y1 = h - sy;
        line.x2 = tx;
        line.y2 = h - ty;
        line.stroke_width = width_px;
        line.opacity = opacity;
        line.stroke = two::TwoColor::rgb(color[0], color[1], color[2]);
        group.children.emplace_back(std::move(line));
    }
    return two::TwoElement(std::move(group));
}

Task<void> LineLayer::draw_svg(two::svg::SvgContext& svg) {
    std::vector<two::TwoElement> elements;
    elements.push_back(svg_group());
    two::svg::update_svg(svg, elements);
    co_return;
}

// ---- picking -------------------------------------------------------------------

std::optional<LayerPickingResult> LineLayer::pick(float, float, const std::optional<DataCoord>& data_coord) {
    const LineLayerParams& p = params_;
    if (!data_coord) return std::nullopt;
    const auto* d2 = std::get_if<DataCoordTwoD>(&*data_coord);
    if (!d2) return std::nullopt;
    if (p.data_unit_mode_x != UnitsMode::Data || p.data_unit_mode_y != UnitsMode::Data) return std::nullopt;
    const std::size_t n = p.source_position_x.len();
    if (n == 0) return std::nullopt;
    const auto q = picking_geometry::unapply_model_matrix(p.model_matrix, d2->x, d2->y);
    if (!q) return std::nullopt;
    const auto [qx, qy] = *q;

    float best = std::numeric_limits<float>::max();
    std::optional<std::size_t> found;
    for (std::size_t i = 0; i < n; ++i) {
        if (!emphasis_mode::cpu_is_included(p.filtering_criteria, i)) continue;
        const float d = picking_geometry::dist_sq_to_segment(qx, qy, p.source_position_x.get_f32(i),
                                                             p.source_position_y.get_f32(i),
                                                             p.target_position_x.get_f32(i),
                                                             p.target_position_y.get_f32(i));
        if (d < best) {
            best = d;
            found = i;
        }
    }
    if (!found) return std::nullopt;
    const std::size_t i = *found;
    LayerPickingResult r;
    r.layer_id = p.layer_id;
    r.info.emplace("index", std::to_string(i));
    r.info.emplace("source_x", p.source_position_x.format_element(i));
    r.info.emplace("source_y", p.source_position_y.format_element(i));
    r.info.emplace("target_x", p.target_position_x.format_element(i));
    r.info.emplace("target_y", p.target_position_y.format_element(i));
    return r;
}

// ---- GPU -----------------------------------------------------------------------

std::array<std::uint8_t, kLineLayerUniformsSize> LineLayer::uniform_bytes(const ModuleUniforms& m) const {
    const LineLayerParams& p = params_;
    const LayerRect rect = layer_area::layer_rect(view_, p.bounds);
    UniformWriter<kLineLayerUniformsSize> u;
    u.vec2(0, rect.width, rect.height);
    u.mat4(16, view_.camera_view.value_or(kIdentity));
    u.u32(80, static_cast<std::uint32_t>(p.data_unit_mode_x));
    u.u32(84, static_cast<std::uint32_t>(p.data_unit_mode_y));
    u.f32(88, m.stroke_width);
    u.u32(92, static_cast<std::uint32_t>(p.stroke_width_unit_mode));
    u.f32(96, m.stroke_opacity);
    u.u32(100, static_cast<std::uint32_t>(view_.aspect_ratio_mode));
    u.u32(104, static_cast<std::uint32_t>(view_.aspect_ratio_alignment_mode));
    u.mat4(112, p.model_matrix.value_or(kIdentity));
    u.u32(176, m.stroke_color_mode);
    u.vec4(192, m.stroke_color);
    u.u32(208, m.stroke_color_reverse);
    u.vec2(216, m.stroke_color_domain[0], m.stroke_color_domain[1]);
    u.vec4(224, unit_rgb(p.background_stroke_color.value_or(kDefaultBackground)));
    u.f32(240, p.background_stroke_opacity.value_or(0.0f));
    u.f32(244, p.background_stroke_width.value_or(0.0f));
    u.u32(248, p.enable_background_stroke_color ? 1u : 0u);
    u.u32(252, p.enable_background_stroke_opacity && p.background_stroke_opacity ? 1u : 0u);
    u.u32(256, p.enable_background_stroke_width && p.background_stroke_width ? 1u : 0u);
    return u.bytes;
}

std::string LineLayer::shader_source(const std::array<DataTextureFormat, 4>& formats,
                                 const std::array<std::string_view, 5>& modules) {
    return ShaderBuilder(wgsl_text("line_layer.wgsl"))
        .define("scale", wgsl_text("scale.wgsl"))
        .define("translate", wgsl_text("translate.wgsl"))
        .define("get_aspect_ratio_mat", wgsl_text("get_aspect_ratio_mat.wgsl"))
        .inject_dtype("source_x_coords", formats[0])
        .inject_dtype("source_y_coords", formats[1])
        .inject_dtype("target_x_coords", formats[2])
        .inject_dtype("target_y_coords", formats[3])
        .define("flat_texel_coord", wgsl_text("flat_texel_coord.wgsl"))
        .define("stroke_color_module", modules[0])
        .define("stroke_width_module", modules[1])
        .define("stroke_opacity_module", modules[2])
        .define("filtering_module", modules[3])
        .define("selection_module", modules[4])
        .into_string();
}

void LineLayer::record_draw(const gpu::GpuContext& ctx, WGPURenderPassEncoder pass) const {
    const LineLayerParams& p = params_;
    const LayerRect rect = layer_area::layer_rect(view_, p.bounds);
    // A layer rectangle that leaves nothing on the target draws nothing: the
    // device never sees a viewport it would refuse.
    const auto area = layer_area::draw_area(rect, view_.width, view_.height, ctx.max_texture_dimension_2d());
    if (!area) return;

    const auto& api = gpu::api();
    WGPUDevice device = ctx.device;
    WGPUQueue queue = ctx.queue;
    const std::size_t n = p.source_position_x.len();

    // Positions, then the attribute modules at consecutive bindings.
    DataTexture sx = p.source_position_x.create_data_texture(device, queue, "Source X Coordinates Texture");
    DataTexture sy = p.source_position_y.create_data_texture(device, queue, "Source Y Coordinates Texture");
    DataTexture tx = p.target_position_x.create_data_texture(device, queue, "Target X Coordinates Texture");
    DataTexture ty = p.target_position_y.create_data_texture(device, queue, "Target Y Coordinates Texture");
    const DataTextureFormat formats[4] = {sx.format, sy.format, tx.format, ty.format};

    std::uint32_t binding = 5;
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

    WGPUBufferDescriptor bd = WGPU_BUFFER_DESCRIPTOR_INIT;
    bd.label = gpu::sv("Uniform Buffer");
    bd.usage = WGPUBufferUsage_Uniform | WGPUBufferUsage_CopyDst;
    bd.size = kLineLayerUniformsSize;
    bd.mappedAtCreation = false;
    gpu::Buffer uniforms(api.DeviceCreateBuffer(device, &bd));
    api.QueueWriteBuffer(queue, uniforms.get(), 0, bytes.data(), bytes.size());

    // Bind group layout and bind group.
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
        g.size = kLineLayerUniformsSize;
        group_entries.push_back(g);
    }
    const PreparedColorTexture positions[4] = {
        {std::move(sx.view), texture_sample_type(formats[0])},
        {std::move(sy.view), texture_sample_type(formats[1])},
        {std::move(tx.view), texture_sample_type(formats[2])},
        {std::move(ty.view), texture_sample_type(formats[3])},
    };
    auto single = [](const PreparedScalarMode& s) {
        return s.texture ? std::span<const PreparedColorTexture>(&*s.texture, 1)
                         : std::span<const PreparedColorTexture>();
    };
    constexpr WGPUShaderStage kVertex = WGPUShaderStage_Vertex;
    constexpr WGPUShaderStage kFragment = WGPUShaderStage_Fragment;
    std::uint32_t next = 1;
    next = shader_modules::append_texture_bindings(positions, next, kVertex, layout_entries, group_entries);
    next = shader_modules::append_texture_bindings(color.textures, next, kFragment, layout_entries, group_entries);
    next = shader_modules::append_texture_bindings(single(width), next, kVertex, layout_entries, group_entries);
    next = shader_modules::append_texture_bindings(single(opacity), next, kFragment, layout_entries, group_entries);
    next = shader_modules::append_texture_bindings(filtering.textures, next, kFragment, layout_entries,
                                                   group_entries);
    shader_modules::append_texture_bindings(selection.textures, next, kVertex | kFragment, layout_entries,
                                            group_entries);

    WGPUBindGroupLayoutDescriptor bgld = WGPU_BIND_GROUP_LAYOUT_DESCRIPTOR_INIT;
    bgld.label = gpu::sv("LineLayer BGL");
    bgld.entryCount = layout_entries.size();
    bgld.entries = layout_entries.data();
    gpu::BindGroupLayout bgl(api.DeviceCreateBindGroupLayout(device, &bgld));
    WGPUBindGroupDescriptor bgd = WGPU_BIND_GROUP_DESCRIPTOR_INIT;
    bgd.label = gpu::sv("LineLayer BG");
    bgd.layout = bgl.get();
    bgd.entryCount = group_entries.size();
    bgd.entries = group_entries.data();
    gpu::BindGroup bind_group(api.DeviceCreateBindGroup(device, &bgd));

    // Shader.
    const std::string source =
        shader_source({formats[0], formats[1], formats[2], formats[3]},
                      {color.wgsl, width.wgsl, opacity.wgsl, filtering.wgsl, selection.wgsl});
    WGPUShaderSourceWGSL wgsl = WGPU_SHADER_SOURCE_WGSL_INIT;
    wgsl.code = gpu::sv(source);
    WGPUShaderModuleDescriptor smd = WGPU_SHADER_MODULE_DESCRIPTOR_INIT;
    smd.nextInChain = &wgsl.chain;
    smd.label = gpu::sv("line_layer.wgsl");
    gpu::ShaderModule module(api.DeviceCreateShaderModule(device, &smd));

    // Pipeline.
    WGPUBindGroupLayout layouts[1] = {bgl.get()};
    WGPUPipelineLayoutDescriptor pld = WGPU_PIPELINE_LAYOUT_DESCRIPTOR_INIT;
    pld.label = gpu::sv("LineLayer PLD");
    pld.bindGroupLayoutCount = 1;
    pld.bindGroupLayouts = layouts;
    gpu::PipelineLayout pipeline_layout(api.DeviceCreatePipelineLayout(device, &pld));

    WGPUFragmentState fragment = WGPU_FRAGMENT_STATE_INIT;
    fragment.module = module.get();
    fragment.entryPoint = gpu::sv("fs_main");
    fragment.targetCount = 1;
    fragment.targets = &layer_color_target();
    WGPURenderPipelineDescriptor rpd = WGPU_RENDER_PIPELINE_DESCRIPTOR_INIT;
    rpd.label = gpu::sv("LineLayer RPD");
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

    // Commands.
    api.RenderPassEncoderSetViewport(pass, area->x, area->y, area->width, area->height, 0.0f, 1.0f);
    api.RenderPassEncoderSetScissorRect(pass, area->scissor_x, area->scissor_y, area->scissor_width,
                                        area->scissor_height);
    api.RenderPassEncoderSetPipeline(pass, pipeline.get());
    api.RenderPassEncoderSetBindGroup(pass, 0, bind_group.get(), 0, nullptr);
    const auto instances = static_cast<std::uint32_t>(std::min<std::size_t>(n, 0xFFFFFFFFu));
    api.RenderPassEncoderDraw(pass, 4, instances, 0, 0);
    // The handles are released here; the pass keeps what it still needs.
}

Task<void> LineLayer::draw_gpu(const gpu::GpuContext& gpu, WGPURenderPassEncoder pass) {
    record_draw(gpu, pass);
    co_return;
}

}  // namespace zelto::layers
