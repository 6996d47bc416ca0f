/*
 * Checks, draws and picks marks placed by three parallel position columns. The constructor
 * compares every column with position_x, and that single check is what lets the picking loop and
 * the draw use one index and one count throughout. Picking works on the CPU from the stored
 * parameters and answers only a three-dimensional data coordinate. Drawing goes through
 * record_draw, which turns the columns into textures, fills the uniform block, completes the
 * shader source and hands all of it to draw_layer. Nothing is cached between draws, so textures
 * and uniforms are made anew each time.
 */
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
#include "zelto_core/gpu/context.hpp"
#include "zelto_core/gpu/handles.hpp"
#include "zelto_core/registry.hpp"
#include "zelto_core/shader_builder.hpp"
#include "zelto_core/shader_modules.hpp"

namespace zelto::layers {

namespace {

// The camera used when the call gives none: positions then reach the shader's camera step
// unchanged.
constexpr Mat4f kPoint3dIdentity = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// Ties the name "Point3dLayer" to the factory. Nothing refers to this object later; constructing
// it is its whole purpose.
const RegisterLayer kPoint3dRegistration{"Point3dLayer", &make_point_3d_layer};

}  // namespace

// ---- construction --------------------------------------------------------------

Point3dLayer::Point3dLayer(ViewParams view, Point3dLayerParams params)
    : view_(std::move(view)), params_(std::move(params)) {
    // position_x sets the element count. Later loops read the other columns at the same k without
    // a bounds check, so a mismatch has to be stopped here.
    const std::size_t n = params_.position_x.len();
    validate_per_element_lens(n, params_.fill_color);
    check_column_len("position_y", params_.position_y, "position_x", n);
    check_column_len("position_z", params_.position_z, "position_x", n);
}

LayerBox make_point_3d_layer(Json params, const ViewParams& view) {
    Point3dLayerParams p = json::read<Point3dLayerParams>(params);
    return std::make_unique<Point3dLayer>(view, std::move(p));
}

// There is nothing to wait for: record_draw creates its GPU resources itself.
Task<PrepareResult> Point3dLayer::prepare(const gpu::GpuContext*) { co_return PrepareResult::Complete; }

Task<void> Point3dLayer::draw_svg(two::svg::SvgContext&) { co_return; }

// ---- picking ---------------------------------------------------------------------

std::optional<LayerPickingResult> Point3dLayer::pick(float, float, const std::optional<DataCoord>& data_coord) {
    if (!data_coord) return std::nullopt;
    // A two-dimensional coordinate has no depth to compare, so it gives no result, just like a
    // missing one.
    const auto* q = std::get_if<DataCoordThreeD>(&*data_coord);
    if (!q) return std::nullopt;
    const Point3dLayerParams& p = params_;
    const std::size_t n = p.position_x.len();
    if (n == 0) return std::nullopt;

    // NaN distances never compare below the best; ties keep the earlier index.
    float best = std::numeric_limits<float>::max();
    // Stays 0 if no distance falls below the float maximum, so a non-empty layer reports some
    // element.
    std::size_t best_k = 0;
    for (std::size_t k = 0; k < n; ++k) {
        const float dx = p.position_x.get_f32(k) - q->x;
        const float dy = p.position_y.get_f32(k) - q->y;
        const float dz = p.position_z.get_f32(k) - q->z;
        // Squared distance in data units, since leaving out the root does not change the order.
        // Offsets of 1, 2 and 2 give 4 + (4 + 1) = 9. The camera and the mark's radius play no
        // part, and there is no distance limit.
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

    WGPUDevice device = ctx.device;
    WGPUQueue queue = ctx.queue;
    const std::size_t n = p.position_x.len();

    // The uniforms (written below), the positions, then the colour module.
    Bindings b;
    // The order in which entries join b must agree with the shader's bindings: uniforms, x, y, z,
    // then colour.
    const gpu::Buffer uniforms = uniform_block(ctx, b, "Uniform Buffer", kPoint3dLayerUniformsSize,
                                               WGPUShaderStage_Vertex | WGPUShaderStage_Fragment);
    DataTexture x_texture = p.position_x.create_data_texture(device, queue, "X Coordinates Texture");
    DataTexture y_texture = p.position_y.create_data_texture(device, queue, "Y Coordinates Texture");
    DataTexture z_texture = p.position_z.create_data_texture(device, queue, "Z Coordinates Texture");
    for (const DataTexture* t : {&x_texture, &y_texture, &z_texture})
        b.texture(t->view.get(), texture_sample_type(t->format), WGPUShaderStage_Vertex);
    // b.next() is read after the position textures are added, so the colour module begins right
    // behind them.
    const PreparedColorMode fill = color_mode::prepare_color_mode(device, queue, p.fill_color, b.next());
    b.textures(fill.textures, WGPUShaderStage_Fragment);

    // Starts zeroed, so gaps in the layout hold zeros, such as bytes 8 to 15 between layer_size
    // and camera_view.
    std::array<std::uint8_t, kPoint3dLayerUniformsSize> bytes{};
    UniformWriter<kPoint3dLayerUniforms> u(bytes);
    u.vec2("layer_size", rect.width, rect.height);
    u.mat4("camera_view", view_.camera_view.value_or(kPoint3dIdentity));
    u.f32("point_radius", p.point_radius);
    u.u32("point_shape_mode", static_cast<std::uint32_t>(p.point_shape_mode));
    u.u32("fill_color_mode", fill.shader_mode);
    u.vec4("fill_color", fill.color);
    u.u32("fill_color_reverse", fill.reverse);
    u.vec2("fill_color_domain", fill.domain[0], fill.domain[1]);

    write_buffer(ctx, uniforms, bytes.data(), kPoint3dLayerUniformsSize);

    // The sampled types come from the textures just created, because the columns may differ in
    // format.
    const std::string source = layer_shader("point_3d_layer.wgsl")
                                   .inject_dtype("x_coords", x_texture.format)
                                   .inject_dtype("y_coords", y_texture.format)
                                   .inject_dtype("z_coords", z_texture.format)
                                   .define("color_module", fill.wgsl)
                                   .into_string();
    DrawDescription d{source, {"Point3dLayer BGL", "Point3dLayer BG", "point_3d_layer.wgsl",
                               "Render Pipeline Layout", "Render Pipeline"}};
    // One instance per element, capped at the largest 32-bit count so that the cast cannot wrap.
    d.instances = static_cast<std::uint32_t>(std::min<std::size_t>(n, 0xFFFFFFFFu));
    draw_layer(ctx, pass, *area, b, d);
}

Task<void> Point3dLayer::draw_gpu(const gpu::GpuContext& gpu, WGPURenderPassEncoder pass) {
    record_draw(gpu, pass);
    co_return;
}

}  // namespace zelto::layers
