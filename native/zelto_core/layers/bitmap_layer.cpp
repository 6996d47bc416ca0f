#include "zelto_core/layers/bitmap_layer.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <type_traits>

#include "zelto_core/embedded_wgsl.hpp"
#include "zelto_core/gpu/context.hpp"
#include "zelto_core/gpu/handles.hpp"
#include "zelto_core/mat4.hpp"
#include "zelto_core/png.hpp"
#include "zelto_core/positioning.hpp"
#include "zelto_core/raster_output.hpp"
#include "zelto_core/registry.hpp"
#include "zelto_core/shader_builder.hpp"
#include "zelto_core/text/base64.hpp"
#include "zelto_core/text/format.hpp"
#include "zelto_core/two/shapes.hpp"
#include "zelto_core/two/svg.hpp"

namespace zelto::layers {

namespace {

constexpr Mat4f kIdentity = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// The narrowest window: a window narrower than this, empty or inverted, is
// treated as this wide.
constexpr float kMinWindowWidth = 0.0005f;

// clamp written as two comparisons: NaN passes through.
float clamp01(float v) {
    if (v < 0.0f) v = 0.0f;
    if (v > 1.0f) v = 1.0f;
    return v;
}

// A colour component 0..1 as a byte, rounding halves away from zero; NaN is 0.
std::uint8_t to_byte(float component) {
    const float v = std::round(clamp01(component) * 255.0f);
    if (!(v > 0.0f)) return 0;
    if (v >= 255.0f) return 255;
    return static_cast<std::uint8_t>(v);
}

// An element as the shader and the pick see it: the nearest f32.
template <class T>
float element_f32(T v) {
    if constexpr (std::is_same_v<T, double>) return json::to_f32(v);
    else return static_cast<float>(v);
}

std::string shape_text(const std::vector<std::uint32_t>& shape) {
    std::string s = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i) s += ", ";
        s += std::to_string(shape[i]);
    }
    return s + "]";
}

std::string_view shared_wgsl(std::string_view name) {
    auto text = embedded_wgsl(name);
    if (!text) throw Error("missing embedded WGSL: " + std::string(name));
    return *text;
}

// The bytes of the storage buffer, little-endian as the host is.
class UniformBytes {
public:
    explicit UniformBytes(std::size_t size) : bytes_(size, 0) {}
    void f32(std::size_t at, float v) { std::memcpy(bytes_.data() + at, &v, 4); }
    void u32(std::size_t at, std::uint32_t v) { std::memcpy(bytes_.data() + at, &v, 4); }
    void vec2(std::size_t at, float a, float b) {
        f32(at, a);
        f32(at + 4, b);
    }
    void vec3(std::size_t at, const std::array<float, 3>& v) {
        for (std::size_t i = 0; i < 3; ++i) f32(at + 4 * i, v[i]);
    }
    void mat4(std::size_t at, const Mat4f& m) { std::memcpy(bytes_.data() + at, m.data(), 64); }
    const std::uint8_t* data() const { return bytes_.data(); }
    std::size_t size() const { return bytes_.size(); }

private:
    Bytes bytes_;
};

constexpr std::size_t kChannelsOffset = 208;
constexpr std::size_t kChannelStride = 32;

// The viewport and scissor rectangle of the layer on a target of the given
// size: the viewport is the inner area, the scissor that area in whole pixels
// cut to the target.  Absent when nothing of the layer reaches the target (an
// empty or non-finite area, one wholly outside, or one beyond what a device
// accepts as a viewport).
struct DrawArea {
    float x = 0, y = 0, width = 0, height = 0;
    std::uint32_t scissor_x = 0, scissor_y = 0, scissor_width = 0, scissor_height = 0;
};

// f32 -> u32 by truncation: negative values and NaN give 0, values beyond the
// range its maximum.
std::uint64_t truncate_u32(double v) {
    if (!(v > 0.0)) return 0;
    if (v >= 4294967295.0) return 4294967295u;
    return static_cast<std::uint64_t>(v);
}

std::optional<DrawArea> draw_area(const bitmap_layer::InnerArea& a, std::uint32_t target_width,
                                  std::uint32_t target_height, std::uint32_t max_texture_dimension_2d) {
    const float x = a.left, y = a.top, w = a.width, h = a.height;
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(w) || !std::isfinite(h)) return std::nullopt;
    if (!(w > 0.0f) || !(h > 0.0f)) return std::nullopt;
    // Nothing of the area on the target.
    if (double(x) >= target_width || double(y) >= target_height || double(x) + w <= 0.0 || double(y) + h <= 0.0)
        return std::nullopt;
    // What a device accepts as a viewport: sides up to the largest texture
    // side, corners within twice that on either side of the target.
    const double max_size = max_texture_dimension_2d;
    const double max_range = 2.0 * max_size;
    if (w > max_size || h > max_size) return std::nullopt;
    if (x < -max_range || y < -max_range || double(x) + w > max_range - 1.0 || double(y) + h > max_range - 1.0)
        return std::nullopt;

    const std::uint64_t sx = truncate_u32(x), sy = truncate_u32(y);
    const std::uint64_t sw = truncate_u32(w), sh = truncate_u32(h);
    const std::uint64_t x0 = std::min<std::uint64_t>(sx, target_width);
    const std::uint64_t y0 = std::min<std::uint64_t>(sy, target_height);
    const std::uint64_t x1 = std::min<std::uint64_t>(sx + sw, target_width);
    const std::uint64_t y1 = std::min<std::uint64_t>(sy + sh, target_height);
    if (x1 <= x0 || y1 <= y0) return std::nullopt;

    DrawArea d;
    d.x = x;
    d.y = y;
    d.width = w;
    d.height = h;
    d.scissor_x = static_cast<std::uint32_t>(x0);
    d.scissor_y = static_cast<std::uint32_t>(y0);
    d.scissor_width = static_cast<std::uint32_t>(x1 - x0);
    d.scissor_height = static_cast<std::uint32_t>(y1 - y0);
    return d;
}

}  // namespace

// ---- dimension orders and geometry ----------------------------------------------

std::string_view dimension_order_name(DimensionOrder order) { return json::name_of(order); }

std::size_t channel_dim_index(DimensionOrder order) {
    const std::string_view name = dimension_order_name(order);
    return name.find('C');
}

namespace bitmap_layer {

Dimensions parse_dimensions(DimensionOrder order, const std::vector<std::uint32_t>& shape) {
    const std::string_view name = dimension_order_name(order);
    if (shape.size() != name.size())
        throw Error("dimension_order " + std::string(name) + " length (" + std::to_string(name.size()) +
                    ") must match shape length (" + std::to_string(shape.size()) + ")");
    Dimensions d;
    for (std::uint32_t i = 0; i < name.size(); ++i) {
        const Axis axis{i, shape[i]};
        switch (name[i]) {
            case 'X': d.x = axis; break;
            case 'Y': d.y = axis; break;
            default: d.c = axis; break;
        }
    }
    return d;
}

std::vector<std::uint32_t> compute_strides(const std::vector<std::uint32_t>& shape) {
    std::vector<std::uint32_t> strides(shape.size(), 1u);
    for (std::size_t i = shape.size(); i-- > 1;) strides[i - 1] = shape[i] * strides[i];
    return strides;
}

ImageGeometry image_geometry(const BitmapLayerParams& params) {
    const Dimensions d = parse_dimensions(params.dimension_order, params.shape);
    const std::vector<std::uint32_t> strides = compute_strides(params.shape);
    ImageGeometry g;
    g.img_w = d.x.size;
    g.img_h = d.y.size;
    g.x_stride = strides[d.x.index];
    g.y_stride = strides[d.y.index];
    g.c_stride = strides[d.c.index];
    return g;
}

InnerArea inner_area(const ViewParams& view, const std::optional<MarginParams>& bounds) {
    const MarginParams m = bounds ? *bounds : view.margins.value_or(MarginParams{});
    const float left = m.margin_left.value_or(0.0f);
    const float right = m.margin_right.value_or(0.0f);
    const float top = m.margin_top.value_or(0.0f);
    const float bottom = m.margin_bottom.value_or(0.0f);
    InnerArea a;
    a.left = left;
    a.top = top;
    a.width = static_cast<float>(view.width) - (left + right);
    a.height = static_cast<float>(view.height) - (top + bottom);
    return a;
}

}  // namespace bitmap_layer

// ---- construction ------------------------------------------------------------------

BitmapLayer::BitmapLayer(ViewParams view, BitmapLayerParams params)
    : view_(std::move(view)), params_(std::move(params)) {
    const BitmapLayerParams& p = params_;
    const std::string_view order = dimension_order_name(p.dimension_order);
    if (p.shape.size() != 3)
        throw Error("shape length (" + std::to_string(p.shape.size()) +
                    ") must match the number of dimensions in dimension_order " + std::string(order) + " (3)");

    // The product is taken wide: a shape with more elements than 32-bit
    // indexes reach cannot be drawn or picked.
    const std::uint64_t wide = std::uint64_t(p.shape[0]) * p.shape[1] * p.shape[2];
    if (wide > std::numeric_limits<std::uint32_t>::max())
        throw Error("shape " + shape_text(p.shape) + " has " + std::to_string(wide) +
                    " elements, more than a bitmap layer can index (4294967295)");
    const std::size_t len = p.data.len();
    if (len != wide)
        throw Error("data length (" + std::to_string(len) + ") must equal the product of shape dimensions " +
                    shape_text(p.shape) + " (= " + std::to_string(wide) + ")");

    if (p.channel_settings.empty()) throw Error("channel_settings must contain at least one channel");
    const std::uint32_t c_size = p.shape[channel_dim_index(p.dimension_order)];
    if (p.channel_settings.size() != c_size)
        throw Error("channel_settings length " + std::to_string(p.channel_settings.size()) +
                    " did not match C dimension size (" + std::to_string(c_size) + ")");

    for (std::size_t c = 0; c < p.channel_settings.size(); ++c) {
        const auto& color = p.channel_settings[c].color;
        const bool inside = std::all_of(color.begin(), color.end(), [](float v) { return v >= 0.0f && v <= 1.0f; });
        if (!inside)
            throw Error("Channel " + std::to_string(c) + " color (" + text::display(color[0]) + ", " +
                        text::display(color[1]) + ", " + text::display(color[2]) +
                        ") has components outside the range [0.0, 1.0].");
    }
}

LayerBox make_bitmap_layer(Json params, const ViewParams& view) {
    BitmapLayerParams p = json::read<BitmapLayerParams>(params);
    return std::make_unique<BitmapLayer>(view, std::move(p));
}

namespace {
const RegisterLayer kRegisterBitmapLayer{"BitmapLayer", &make_bitmap_layer};
}  // namespace

Task<PrepareResult> BitmapLayer::prepare(const gpu::GpuContext*) { co_return PrepareResult::Complete; }

// ---- CPU raster and SVG ----------------------------------------------------------

Bytes BitmapLayer::rasterize() const {
    const BitmapLayerParams& p = params_;
    const bitmap_layer::ImageGeometry g = bitmap_layer::image_geometry(p);
    const std::size_t w = g.img_w, h = g.img_h;
    Bytes out(w * h * 4u, 0);
    const std::size_t channels = p.channel_settings.size();

    // Per channel: the window's start and width, the colour.
    struct Channel {
        float min, width;
        std::array<float, 3> color;
    };
    std::vector<Channel> table;
    table.reserve(channels);
    for (const ChannelSettings& c : p.channel_settings)
        table.push_back({c.window[0], std::fmax(kMinWindowWidth, c.window[1] - c.window[0]), c.color});

    p.data.visit([&](auto values) {
        for (std::size_t r = 0; r < h; ++r) {
            for (std::size_t x = 0; x < w; ++x) {
                float red = 0.0f, green = 0.0f, blue = 0.0f;
                for (std::size_t c = 0; c < channels; ++c) {
                    // Construction keeps every index below 2^32 and inside the data.
                    const std::uint32_t idx = static_cast<std::uint32_t>(r) * g.y_stride +
                                              static_cast<std::uint32_t>(x) * g.x_stride +
                                              static_cast<std::uint32_t>(c) * g.c_stride;
                    const float value = element_f32(values[idx]);
                    const Channel& ch = table[c];
                    const float t = clamp01((value - ch.min) / ch.width);
                    red += ch.color[0] * t;
                    green += ch.color[1] * t;
                    blue += ch.color[2] * t;
                }
                std::uint8_t* px = out.data() + (r * w + x) * 4u;
                px[0] = to_byte(red);
                px[1] = to_byte(green);
                px[2] = to_byte(blue);
                px[3] = 255;
            }
        }
    });
    return out;
}

Task<void> BitmapLayer::draw_svg(two::svg::SvgContext& svg) {
    const BitmapLayerParams& p = params_;
    const bitmap_layer::ImageGeometry g = bitmap_layer::image_geometry(p);
    // An image without pixels has nothing to show (and no PNG can hold it).
    if (g.img_w == 0 || g.img_h == 0) co_return;

    const Bytes raster = rasterize();
    const Bytes png_bytes = png::encode_rgba8(raster, g.img_w, g.img_h);
    const std::string href = "data:image/png;base64," + text::base64_encode(png_bytes);

    const bitmap_layer::InnerArea area = bitmap_layer::inner_area(view_, p.bounds);
    const Mat4f camera = view_.camera_view.value_or(kIdentity);
    const float ox = p.pixel_offset ? static_cast<float>(p.pixel_offset->first) : 0.0f;
    const float oy = p.pixel_offset ? static_cast<float>(p.pixel_offset->second) : 0.0f;
    const auto [pos_x, pos_y] = positioning::get_point_position(
        camera, ox, oy, area.width, area.height, p.data_unit_mode_x, p.data_unit_mode_y, view_.aspect_ratio_mode,
        view_.aspect_ratio_alignment_mode, p.model_matrix);
    const auto [size_w, size_h] = positioning::get_point_size(
        camera, static_cast<float>(g.img_w), static_cast<float>(g.img_h), area.width, area.height,
        p.data_unit_mode_x, p.data_unit_mode_y, view_.aspect_ratio_mode, view_.aspect_ratio_alignment_mode,
        p.model_matrix);
    const double sw = size_w, sh = size_h;
    const double top = double(area.height) - double(pos_y) - sh;
    const double img_w = g.img_w, img_h = g.img_h;

    two::TwoImage image;
    image.href = href;
    image.opacity = p.opacity;
    image.pixelated = true;

    std::vector<two::TwoElement> placed;
    if (sw == img_w && sh == img_h) {
        image.x = pos_x;
        image.y = top;
        image.width = sw;
        image.height = sh;
        placed.emplace_back(std::move(image));
    } else {
        image.x = 0.0;
        image.y = 0.0;
        image.width = img_w;
        image.height = img_h;
        two::TwoGroup scaled;
        scaled.translate = std::pair<double, double>(pos_x, top);
        scaled.scale = std::pair<double, double>(sw / img_w, sh / img_h);
        scaled.children.emplace_back(std::move(image));
        placed.emplace_back(std::move(scaled));
    }

    two::TwoGroup outer;
    outer.id = p.layer_id;
    outer.translate = std::pair<double, double>(area.left, area.top);
    outer.clip_rect = two::TwoClipRect{0.0, 0.0, area.width, area.height};
    outer.children = std::move(placed);
    std::vector<two::TwoElement> elements;
    elements.emplace_back(std::move(outer));
    two::svg::update_svg(svg, elements);
    co_return;
}

// ---- GPU --------------------------------------------------------------------------

void BitmapLayer::record_draw(const gpu::GpuContext& ctx, WGPURenderPassEncoder pass) const {
    const BitmapLayerParams& p = params_;
    const bitmap_layer::ImageGeometry g = bitmap_layer::image_geometry(p);
    // A quad without area covers no pixel.
    if (g.img_w == 0 || g.img_h == 0) return;
    const bitmap_layer::InnerArea inner = bitmap_layer::inner_area(view_, p.bounds);
    // An area that leaves nothing on the target draws nothing; the device
    // never sees a viewport it would refuse.
    const WGPULimits limits = ctx.limits();
    const auto area = draw_area(inner, view_.width, view_.height, limits.maxTextureDimension2D);
    if (!area) return;

    const auto& api = gpu::api();
    WGPUDevice device = ctx.device;
    WGPUQueue queue = ctx.queue;

    // The channel table must fit one storage binding of the device.
    const std::size_t n = p.channel_settings.size();
    const std::uint64_t buffer_size = kChannelsOffset + std::uint64_t(kChannelStride) * std::max<std::size_t>(n, 1);
    const std::uint64_t max_size = std::min(limits.maxStorageBufferBindingSize, limits.maxBufferSize);
    if (buffer_size > max_size)
        throw Error("BitmapLayer: " + std::to_string(n) + " channels need a " + std::to_string(buffer_size) +
                    "-byte storage buffer, more than the device allows (" + std::to_string(max_size) + " bytes)");

    // 1. The image.
    DataTexture texture = p.data.create_data_texture(device, queue, "Image Data Texture");

    // 2. Uniforms and the channel table.
    UniformBytes u(static_cast<std::size_t>(buffer_size));
    u.vec2(0, inner.width, inner.height);
    u.mat4(16, view_.camera_view.value_or(kIdentity));
    u.u32(80, static_cast<std::uint32_t>(p.data_unit_mode_x));
    u.u32(84, static_cast<std::uint32_t>(p.data_unit_mode_y));
    u.u32(88, static_cast<std::uint32_t>(view_.aspect_ratio_mode));
    u.u32(92, static_cast<std::uint32_t>(view_.aspect_ratio_alignment_mode));
    u.vec2(96, static_cast<float>(g.img_w), static_cast<float>(g.img_h));
    u.vec2(104, p.pixel_offset ? static_cast<float>(p.pixel_offset->first) : 0.0f,
           p.pixel_offset ? static_cast<float>(p.pixel_offset->second) : 0.0f);
    u.mat4(112, p.model_matrix.value_or(kIdentity));
    u.f32(176, p.opacity);
    u.u32(180, g.x_stride);
    u.u32(184, g.y_stride);
    u.u32(188, g.c_stride);
    u.u32(192, static_cast<std::uint32_t>(n));
    for (std::size_t i = 0; i < n; ++i) {
        const ChannelSettings& c = p.channel_settings[i];
        u.vec2(kChannelsOffset + kChannelStride * i, c.window[0], c.window[1]);
        u.vec3(kChannelsOffset + kChannelStride * i + 16, c.color);
    }

    WGPUBufferDescriptor bd = WGPU_BUFFER_DESCRIPTOR_INIT;
    bd.label = gpu::sv("Storage Buffer for Uniforms");
    bd.usage = WGPUBufferUsage_Storage | WGPUBufferUsage_CopyDst;
    bd.size = u.size();
    bd.mappedAtCreation = false;
    gpu::Buffer buffer(api.DeviceCreateBuffer(device, &bd));
    api.QueueWriteBuffer(queue, buffer.get(), 0, u.data(), u.size());

    // 3. Bindings.
    WGPUBindGroupLayoutEntry layout_entries[2] = {WGPU_BIND_GROUP_LAYOUT_ENTRY_INIT,
                                                  WGPU_BIND_GROUP_LAYOUT_ENTRY_INIT};
    layout_entries[0].binding = 0;
    layout_entries[0].visibility = WGPUShaderStage_Vertex | WGPUShaderStage_Fragment;
    layout_entries[0].buffer.type = WGPUBufferBindingType_ReadOnlyStorage;
    layout_entries[0].buffer.hasDynamicOffset = false;
    layout_entries[0].buffer.minBindingSize = 0;
    layout_entries[1].binding = 1;
    layout_entries[1].visibility = WGPUShaderStage_Fragment;
    layout_entries[1].texture.sampleType = texture_sample_type(texture.format);
    layout_entries[1].texture.viewDimension = WGPUTextureViewDimension_2D;
    layout_entries[1].texture.multisampled = false;
    WGPUBindGroupLayoutDescriptor bgld = WGPU_BIND_GROUP_LAYOUT_DESCRIPTOR_INIT;
    bgld.label = gpu::sv("Bioimage BGL");
    bgld.entryCount = 2;
    bgld.entries = layout_entries;
    gpu::BindGroupLayout bgl(api.DeviceCreateBindGroupLayout(device, &bgld));

    WGPUBindGroupEntry group_entries[2] = {WGPU_BIND_GROUP_ENTRY_INIT, WGPU_BIND_GROUP_ENTRY_INIT};
    group_entries[0].binding = 0;
    group_entries[0].buffer = buffer.get();
    group_entries[0].offset = 0;
    group_entries[0].size = u.size();
    group_entries[1].binding = 1;
    group_entries[1].textureView = texture.view.get();
    WGPUBindGroupDescriptor bgd = WGPU_BIND_GROUP_DESCRIPTOR_INIT;
    bgd.label = gpu::sv("Bioimage BG");
    bgd.layout = bgl.get();
    bgd.entryCount = 2;
    bgd.entries = group_entries;
    gpu::BindGroup bind_group(api.DeviceCreateBindGroup(device, &bgd));

    // 4. Shader and pipeline.
    const std::string source = ShaderBuilder(shared_wgsl("bitmap_layer.wgsl"))
                                   .define("scale", shared_wgsl("scale.wgsl"))
                                   .define("translate", shared_wgsl("translate.wgsl"))
                                   .define("get_aspect_ratio_mat", shared_wgsl("get_aspect_ratio_mat.wgsl"))
                                   .define("flat_texel_coord", shared_wgsl("flat_texel_coord.wgsl"))
                                   .inject_dtype("img_data", texture.format)
                                   .into_string();
    WGPUShaderSourceWGSL wgsl = WGPU_SHADER_SOURCE_WGSL_INIT;
    wgsl.code = gpu::sv(source);
    WGPUShaderModuleDescriptor smd = WGPU_SHADER_MODULE_DESCRIPTOR_INIT;
    smd.nextInChain = &wgsl.chain;
    smd.label = gpu::sv("bitmap_layer.wgsl");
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

    // 5. Commands; the pass keeps what it needs once the handles go.
    api.RenderPassEncoderSetViewport(pass, area->x, area->y, area->width, area->height, 0.0f, 1.0f);
    api.RenderPassEncoderSetScissorRect(pass, area->scissor_x, area->scissor_y, area->scissor_width,
                                        area->scissor_height);
    api.RenderPassEncoderSetPipeline(pass, pipeline.get());
    api.RenderPassEncoderSetBindGroup(pass, 0, bind_group.get(), 0, nullptr);
    api.RenderPassEncoderDraw(pass, 4, 1, 0, 0);
}

Task<void> BitmapLayer::draw_gpu(const gpu::GpuContext& gpu, WGPURenderPassEncoder pass) {
    record_draw(gpu, pass);
    co_return;
}

// ---- picking ---------------------------------------------------------------------

std::optional<LayerPickingResult> BitmapLayer::pick(float, float, const std::optional<DataCoord>& data_coord) {
    const BitmapLayerParams& p = params_;
    if (!data_coord) return std::nullopt;
    const auto* point = std::get_if<DataCoordTwoD>(&*data_coord);
    if (!point) return std::nullopt;
    if (p.data_unit_mode_x != UnitsMode::Data || p.data_unit_mode_y != UnitsMode::Data) return std::nullopt;

    const bitmap_layer::ImageGeometry g = bitmap_layer::image_geometry(p);
    if (g.img_w == 0 || g.img_h == 0) return std::nullopt;

    const mat4::Mat4d m = mat4::widen(p.model_matrix.value_or(kIdentity));
    // Absent exactly when the determinant is zero.
    const auto inv = mat4::inverse(m);
    if (!inv) return std::nullopt;
    const mat4::Vec<double> q = mat4::mul_vec(*inv, mat4::Vec<double>{double(point->x), double(point->y), 0.0, 1.0});
    const double ox = p.pixel_offset ? double(p.pixel_offset->first) : 0.0;
    const double oy = p.pixel_offset ? double(p.pixel_offset->second) : 0.0;
    const double lx = q[0] - ox;
    const double ly = q[1] - oy;
    const double w = g.img_w, h = g.img_h;
    // NaN fails every comparison and so answers nothing.
    if (!(lx >= 0.0 && lx <= w && ly >= 0.0 && ly <= h)) return std::nullopt;

    // Whole pixels; the far edges belong to the last column and row 0.
    auto cell = [](double v, std::uint32_t size) -> std::uint32_t {
        const double f = std::floor(v);
        if (!(f > 0.0)) return 0;
        if (f >= double(size - 1)) return size - 1;
        return static_cast<std::uint32_t>(f);
    };
    const std::uint32_t column = cell(lx, g.img_w);
    const std::uint32_t row = cell(h - ly, g.img_h);

    LayerPickingResult result;
    result.layer_id = p.layer_id;
    result.info.emplace("x", std::to_string(column));
    result.info.emplace("y", std::to_string(row));
    const std::size_t len = p.data.len();
    for (std::size_t c = 0; c < p.channel_settings.size(); ++c) {
        const std::uint32_t idx =
            column * g.x_stride + row * g.y_stride + static_cast<std::uint32_t>(c) * g.c_stride;
        if (idx < len) result.info.emplace("channel_" + std::to_string(c), text::display(p.data.get_f32(idx)));
    }
    return result;
}

}  // namespace zelto::layers
