#include "zelto_core/layers/bitmap_layer.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <type_traits>

#include "zelto_core/gpu/context.hpp"
#include "zelto_core/gpu/handles.hpp"
#include "zelto_core/layers/far_geometry.hpp"
#include "zelto_core/mat4.hpp"
#include "zelto_core/png.hpp"
#include "zelto_core/registry.hpp"
#include "zelto_core/shader_builder.hpp"
#include "zelto_core/text/base64.hpp"
#include "zelto_core/text/format.hpp"
#include "zelto_core/two/shapes.hpp"
#include "zelto_core/two/svg.hpp"

namespace zelto::layers {

namespace {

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

// A channel's value as a fraction of its window, as the shader takes it
// (window_fraction in bitmap_layer.wgsl): 0 at the low end, 1 at the high
// end.  A value that is NaN is the window's low end, and so is one that the
// window gives no fraction (a window with a NaN end, an infinite value at an
// infinite end of its window, any value in [-inf, inf]): the channel adds
// nothing there and the others draw as they are.
float window_fraction(float value, float low, float high) {
    const float width = high - low;
    if (std::isnan(value) || std::isnan(low) || std::isnan(width)) return 0.0f;
    const float t = (value - low) / std::fmax(kMinWindowWidth, width);
    return std::isnan(t) ? 0.0f : clamp01(t);
}

// An element as the shader and the pick see it: the nearest f32.
template <class T>
float element_f32(T v) {
    if constexpr (std::is_same_v<T, double>) return json::to_f32(v);
    else return static_cast<float>(v);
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

namespace {

std::string shape_text(const std::vector<std::uint32_t>& shape) {
    std::string s = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i) s += ", ";
        s += std::to_string(shape[i]);
    }
    return s + "]";
}

}  // namespace

void check_image_params(std::string_view layer, DimensionOrder order, const std::vector<std::uint32_t>& shape,
                        std::size_t data_len, std::size_t channel_count) {
    if (shape.size() != 3)
        throw Error("shape length (" + std::to_string(shape.size()) +
                    ") must match the number of dimensions in dimension_order " +
                    std::string(dimension_order_name(order)) + " (3)");
    // The product is taken wide: a shape with more elements than 32-bit
    // indexes reach cannot be drawn or picked.
    const std::uint64_t wide = std::uint64_t(shape[0]) * shape[1] * shape[2];
    if (wide > std::numeric_limits<std::uint32_t>::max())
        throw Error("shape " + shape_text(shape) + " has " + std::to_string(wide) + " elements, more than a " +
                    std::string(layer) + " can index (4294967295)");
    if (data_len != wide)
        throw Error("data length (" + std::to_string(data_len) + ") must equal the product of shape dimensions " +
                    shape_text(shape) + " (= " + std::to_string(wide) + ")");
    if (channel_count == 0) throw Error("channel_settings must contain at least one channel");
    const std::uint32_t c_size = shape[channel_dim_index(order)];
    if (channel_count != c_size)
        throw Error("channel_settings length " + std::to_string(channel_count) + " did not match C dimension size (" +
                    std::to_string(c_size) + ")");
}

std::optional<Texel> picked_texel(const far_geometry::Placement& placement, float screen_x, float screen_y,
                                  const std::optional<DataCoord>& data_coord, const PixelOffset& offset,
                                  const ImageGeometry& g) {
    if (g.img_w == 0 || g.img_h == 0) return std::nullopt;
    const auto q = placement.pick(screen_x, screen_y, data_coord);
    if (!q) return std::nullopt;
    const std::array<double, 2> o = image_origin(offset);
    const double lx = (*q)[0] - o[0];
    const double ly = (*q)[1] - o[1];
    const double w = g.img_w, h = g.img_h;
    // NaN fails every comparison and so answers nothing.
    if (!(lx >= 0.0 && lx <= w && ly >= 0.0 && ly <= h)) return std::nullopt;
    const auto cell = [](double v, std::uint32_t size) -> std::uint32_t {
        const double f = std::floor(v);
        if (!(f > 0.0)) return 0;
        if (f >= double(size - 1)) return size - 1;
        return static_cast<std::uint32_t>(f);
    };
    return Texel{cell(lx, g.img_w), cell(h - ly, g.img_h)};
}

}  // namespace bitmap_layer

// ---- construction ------------------------------------------------------------------

BitmapLayer::BitmapLayer(ViewParams view, BitmapLayerParams params)
    : view_(std::move(view)),
      params_(std::move(params)),
      placement_(view_, params_.bounds, params_.data_unit_mode_x, params_.data_unit_mode_y, params_.model_matrix) {
    const BitmapLayerParams& p = params_;
    bitmap_layer::check_image_params("bitmap layer", p.dimension_order, p.shape, p.data.len(),
                                     p.channel_settings.size());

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


    p.data.visit([&](auto values) {
        for (std::size_t r = 0; r < h; ++r) {
            for (std::size_t x = 0; x < w; ++x) {
                float red = 0.0f, green = 0.0f, blue = 0.0f;
                for (std::size_t c = 0; c < channels; ++c) {
                    // (Construction keeps every index inside the data.)
                    const std::optional<std::size_t> idx =
                        bitmap_layer::element_index(g, static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(r),
                                                    static_cast<std::uint32_t>(c), values.size());
                    if (!idx) continue;
                    const ChannelSettings& ch = p.channel_settings[c];
                    const float t = window_fraction(element_f32(values[*idx]), ch.window[0], ch.window[1]);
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

Task<void> BitmapLayer::draw_svg(two::svg::SvgContext& svg) { co_await draw_tile_svg(svg, false); }

Task<void> BitmapLayer::draw_tile_svg(two::svg::SvgContext& svg, bool cut_near) {
    const BitmapLayerParams& p = params_;
    const bitmap_layer::ImageGeometry g = bitmap_layer::image_geometry(p);
    // An image without pixels has nothing to show (and no PNG can hold it).
    if (g.img_w == 0 || g.img_h == 0) co_return;

    const LayerPlacement& placement = placement_.pixels();
    const LayerRect& area = placement.rect;
    // An area the output does not show (of no size, or wholly beside it)
    // writes nothing, as the raster draws nothing of it.
    const auto shown = far_geometry::shown_part(area, view_.width, view_.height);
    if (!shown) co_return;

    const Bytes raster = rasterize();
    const auto [ox, oy] = bitmap_layer::image_origin(p.pixel_offset);

    two::TwoImage image;
    image.opacity = p.opacity;
    image.pixelated = true;
    // An image reaching far beyond the view (only its part near the view)
    // or turned.
    const far_geometry::NdcPlacement& place = placement_.ndc();
    if (auto part =
            far_geometry::svg_far_image(place, *shown, ox, oy, g.img_w, g.img_h, raster, g.img_w, g.img_h, image,
                                            cut_near)) {
        two::TwoGroup outer = layer_group(area, p.layer_id);
        outer.children = std::move(*part);
        update_svg_with_group(svg, two::TwoElement(std::move(outer)));
        co_return;
    }

    const Bytes png_bytes = png::encode_rgba8(raster, g.img_w, g.img_h);
    image.href = "data:image/png;base64," + text::base64_encode(png_bytes);
    const auto [pos_x, pos_y] = placement.position(ox, oy);
    const auto [size_w, size_h] = placement.size(static_cast<float>(g.img_w), static_cast<float>(g.img_h));
    const double sw = size_w, sh = size_h;
    const double top = double(area.height) - double(pos_y) - sh;
    const double img_w = g.img_w, img_h = g.img_h;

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

    two::TwoGroup outer = layer_group(area, p.layer_id);
    outer.children = std::move(placed);
    update_svg_with_group(svg, two::TwoElement(std::move(outer)));
    co_return;
}

// ---- GPU --------------------------------------------------------------------------

namespace bitmap_layer {

ImageCut image_cut(const far_geometry::Placement& placement, const PixelOffset& offset, const ImageGeometry& g,
                   const DrawArea& area) {
    namespace far = far_geometry;
    // The map into the draw's viewport, in f64: the area's own NDC, moved
    // into a viewport over its part on the output where the area is larger
    // than a viewport (the f32 map of the draw would lose its far edge).
    far::NdcPlacement place = placement.ndc();
    if (area.moved) {
        const auto& m = area.ndc_map_f64;
        // The constant as ((c + 1) w + 2 (x - vx)) / vw - 1 (the same map):
        // c + 1 is exact where c lies near -1 (the area's left or bottom
        // edge), so the far edge of an area 2^32 pixels wide keeps its
        // pixels.
        const LayerRect& r = placement.area();
        const double vx = area.x, vy = area.y, vw = area.width, vh = area.height;
        place.x = {m[0] * place.x[0], m[0] * place.x[1],
                   ((place.x[2] + 1.0) * double(r.width) + 2.0 * (double(r.left) - vx)) / vw - 1.0};
        place.y = {m[1] * place.y[0], m[1] * place.y[1],
                   1.0 - ((1.0 - place.y[2]) * double(r.height) + 2.0 * (double(r.top) - vy)) / vh};
    }
    // The image's corners, placed in f64.
    const auto [ox, oy] = image_origin(offset);
    const double w = g.img_w, h = g.img_h;
    const std::vector<far::Point2> quad{{ox, oy}, {ox + w, oy}, {ox + w, oy + h}, {ox, oy + h}};
    bool far_quad = false;
    for (const far::Point2& q : quad) {
        const far::Point2 n = place(q[0], q[1]);
        // A corner the map takes to no finite point (a camera holding NaN or
        // an infinity, z row included): no data is drawn, as in the SVG.
        if (!std::isfinite(n[0] + n[1])) {
            ImageCut none;
            none.empty = true;
            return none;
        }
        far_quad = far_quad || far::beyond(n, far::kDrawReach);
    }
    ImageCut out;
    out.moved = area.moved;
    if (!far_quad && !placement.relative() && !area.moved) return out;
    const std::vector<far::Point2> part = far::clip_polygon(place, quad, far::kDrawReach);
    if (part.size() < 3) {
        out.empty = true;
        return out;
    }
    // Texels count x from the left and y from the top.  The base is the
    // texel edge nearest to the view's centre: when texels are far larger
    // than the view, the one edge that may cross it is then counted from 0,
    // where f32 is finest.
    const auto texel_of = [&](const far::Point2& q) { return far::Point2{q[0] - ox, h - (q[1] - oy)}; };
    const far::Point2 centre = texel_of(place.inverse({0.0, 0.0}).value_or(part[0]));
    for (int k = 0; k < 2; ++k) {
        const double edge = std::round(centre[k]);
        out.texel_base[k] = static_cast<float>(std::isfinite(edge) ? std::clamp(edge, 0.0, k == 0 ? w : h) : 0.0);
    }
    for (const far::Point2& q : part) {
        const far::Point2 n = place(q[0], q[1]);
        const far::Point2 t = texel_of(q);
        out.corners.push_back({static_cast<float>(n[0]), static_cast<float>(n[1]),
                               static_cast<float>(t[0] - out.texel_base[0]),
                               static_cast<float>(t[1] - out.texel_base[1])});
    }
    return out;
}

}  // namespace bitmap_layer

void BitmapLayer::record_draw(const gpu::GpuContext& ctx, WGPURenderPassEncoder pass, TileShare& share) const {
    const BitmapLayerParams& p = params_;
    const bitmap_layer::ImageGeometry g = bitmap_layer::image_geometry(p);
    // A quad without area covers no pixel.
    if (g.img_w == 0 || g.img_h == 0) return;
    const LayerRect& inner = placement_.area();
    // An area that leaves nothing on the target draws nothing; the device
    // never sees a viewport it would refuse.
    const WGPULimits limits = ctx.limits();
    const auto area = draw_area(inner, view_.width, view_.height, limits.maxTextureDimension2D, true);
    if (!area) return;

    WGPUDevice device = ctx.device;
    WGPUQueue queue = ctx.queue;

    // The channel table must fit one storage binding of the device.
    const std::size_t n = p.channel_settings.size();
    const std::uint64_t buffer_size = kBitmapLayerUniforms.size_with_elements(n);
    const std::uint64_t max_size = std::min(limits.maxStorageBufferBindingSize, limits.maxBufferSize);
    if (buffer_size > max_size)
        throw Error("BitmapLayer: " + std::to_string(n) + " channels need a " + std::to_string(buffer_size) +
                    "-byte storage buffer, more than the device allows (" + std::to_string(max_size) + " bytes)");

    // 1. The image.
    DataTexture texture = p.data.create_data_texture(device, queue, "Image Data Texture");

    // 2. Uniforms and the channel table.
    Bytes bytes(static_cast<std::size_t>(buffer_size), 0);
    UniformWriter<kBitmapLayerUniforms> u(bytes);
    u.vec2("layer_size", inner.width, inner.height);
    u.mat4("camera_view", view_.camera_view.value_or(kIdentityMatrix));
    u.u32("data_unit_mode_x", static_cast<std::uint32_t>(p.data_unit_mode_x));
    u.u32("data_unit_mode_y", static_cast<std::uint32_t>(p.data_unit_mode_y));
    u.u32("aspect_ratio_mode", static_cast<std::uint32_t>(view_.aspect_ratio_mode));
    u.u32("aspect_ratio_alignment_mode", static_cast<std::uint32_t>(view_.aspect_ratio_alignment_mode));
    u.vec2("img_size", static_cast<float>(g.img_w), static_cast<float>(g.img_h));
    u.vec2("pixel_offset", p.pixel_offset ? static_cast<float>(p.pixel_offset->first) : 0.0f,
           p.pixel_offset ? static_cast<float>(p.pixel_offset->second) : 0.0f);
    u.mat4("model_matrix", p.model_matrix.value_or(kIdentityMatrix));
    u.f32("opacity", p.opacity);
    u.u32("x_stride", g.x_stride);
    u.u32("y_stride", g.y_stride);
    u.u32("c_stride", g.c_stride);
    u.u32("num_channels", static_cast<std::uint32_t>(n));
    // An image reaching far beyond the view, or in a view the f32 chain
    // would lose, is drawn cut to the part near the view: its corners placed
    // in f64, its texels counted from one near them, so that neither loses
    // the precision the vertex stage's f32 would.
    const bitmap_layer::ImageCut cut = bitmap_layer::image_cut(placement_, p.pixel_offset, g, *area);
    if (cut.empty) return;
    bitmap_layer::write_cut(u, cut);
    for (std::size_t i = 0; i < n; ++i) {
        const ChannelSettings& c = p.channel_settings[i];
        UniformWriter<kBitmapChannelUniforms> channel = u.element<kBitmapChannelUniforms>("channels", i);
        channel.vec2("window", c.window[0], c.window[1]);
        channel.vec3("color", c.color);
    }

    // 3. Bindings: the buffer, then the image.
    Bindings b;
    const gpu::Buffer buffer = uniform_block(ctx, b, "Storage Buffer for Uniforms", bytes.size(),
                                             WGPUShaderStage_Vertex | WGPUShaderStage_Fragment);
    write_buffer(ctx, buffer, bytes);
    b.texture(texture.view.get(), texture_sample_type(texture.format), WGPUShaderStage_Fragment);

    // 4. Shader, pipeline and commands.
    if (share.format != texture.format) {
        share.source = layer_shader("bitmap_layer.wgsl")
                           .define("image_quad", shader_modules::embedded_template("image_quad.wgsl"))
                           .inject_dtype("img_data", texture.format)
                           .into_string();
        share.format = texture.format;
    }
    DrawDescription d{share.source, {"Bioimage BGL", "Bioimage BG", "bitmap_layer.wgsl", "Render Pipeline Layout",
                                     "Render Pipeline"}};
    d.topology = WGPUPrimitiveTopology_TriangleList;
    d.vertices = cut.corners.empty() ? 6 : 18;
    draw_layer(ctx, pass, cut.in_viewport(*area), b, d);
}

Task<void> BitmapLayer::draw_gpu(const gpu::GpuContext& gpu, WGPURenderPassEncoder pass) {
    TileShare own;
    record_draw(gpu, pass, own);
    co_return;
}

// ---- picking ---------------------------------------------------------------------

std::optional<LayerPickingResult> BitmapLayer::pick(float screen_x, float screen_y,
                                                    const std::optional<DataCoord>& data_coord) {
    const BitmapLayerParams& p = params_;
    if (p.data_unit_mode_x != UnitsMode::Data || p.data_unit_mode_y != UnitsMode::Data) return std::nullopt;
    const bitmap_layer::ImageGeometry g = bitmap_layer::image_geometry(p);
    const auto texel =
        bitmap_layer::picked_texel(placement_, screen_x, screen_y, data_coord, p.pixel_offset, g);
    if (!texel) return std::nullopt;
    const auto [column, row] = *texel;

    LayerPickingResult result;
    result.layer_id = p.layer_id;
    result.info.emplace("x", std::to_string(column));
    result.info.emplace("y", std::to_string(row));
    // Integer elements answer their stored value in full, as the bitmask's do;
    // float elements as the nearest f32, the value drawn.
    const std::size_t len = p.data.len();
    const bool f64 = p.data.dtype() == Dtype::Float64;
    for (std::size_t c = 0; c < p.channel_settings.size(); ++c) {
        const auto idx = bitmap_layer::element_index(g, column, row, static_cast<std::uint32_t>(c), len);
        if (idx)
            result.info.emplace("channel_" + std::to_string(c),
                                f64 ? text::display(p.data.get_f32(*idx)) : p.data.format_element(*idx));
    }
    return result;
}

}  // namespace zelto::layers
