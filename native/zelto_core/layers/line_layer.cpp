#include "zelto_core/layers/line_layer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "zelto_core/color_mode.hpp"
#include "zelto_core/emphasis_mode.hpp"
#include "zelto_core/gpu/context.hpp"
#include "zelto_core/gpu/handles.hpp"
#include "zelto_core/mat4.hpp"
#include "zelto_core/picking_geometry.hpp"
#include "zelto_core/positioning.hpp"
#include "zelto_core/registry.hpp"
#include "zelto_core/scalar_mode.hpp"
#include "zelto_core/shader_builder.hpp"
#include "zelto_core/shader_modules.hpp"
#include "zelto_core/two/svg.hpp"

namespace zelto::layers {

// ---- construction --------------------------------------------------------------

LineLayer::LineLayer(ViewParams view, LineLayerParams params) : view_(std::move(view)), params_(std::move(params)) {
    const LineLayerParams& p = params_;
    check_stroke_width_units(p.stroke_width_unit_mode, p.data_unit_mode_x, p.data_unit_mode_y);
    const std::size_t n = p.source_position_x.len();
    validate_per_element_lens(n, p.stroke_color, p.stroke_width, p.stroke_opacity, p.selection_criteria,
                              p.filtering_criteria);
    check_column_len("source_position_y", p.source_position_y, "source_position_x", n);
    check_column_len("target_position_x", p.target_position_x, "source_position_x", n);
    check_column_len("target_position_y", p.target_position_y, "source_position_x", n);
}

LayerBox make_line_layer(Json params, const ViewParams& view) {
    LineLayerParams p = json::read<LineLayerParams>(params);
    return std::make_unique<LineLayer>(view, std::move(p));
}

namespace {
const RegisterLayer kLineRegistration{"LineLayer", &make_line_layer};
}  // namespace

Task<PrepareResult> LineLayer::prepare(const gpu::GpuContext*) { co_return PrepareResult::Complete; }

namespace {

// The width and opacity of segment i as the draw takes them.
std::pair<float, float> line_width_and_opacity(const LineLayerParams& p, std::size_t i, bool background) {
    return {emphasis_mode::style_value(background, p.enable_background_stroke_width, p.background_stroke_width,
                                       value_at(p.stroke_width, i, 1.0f)),
            emphasis_mode::style_value(background, p.enable_background_stroke_opacity, p.background_stroke_opacity,
                                       value_at(p.stroke_opacity, i, 1.0f))};
}

}  // namespace

// ---- SVG -----------------------------------------------------------------------

two::TwoElement LineLayer::svg_group() const {
    const LineLayerParams& p = params_;
    const LayerPlacement placement(view_, p.bounds, p.data_unit_mode_x, p.data_unit_mode_y, p.model_matrix);
    const float h = placement.rect.height;
    const auto domain = color_mode::cpu_domain(p.stroke_color);

    two::TwoGroup group = layer_group(placement.rect, p.layer_id);

    const std::size_t n = p.source_position_x.len();
    group.children.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (!emphasis_mode::cpu_is_included(p.filtering_criteria, i)) continue;
        const bool background = !emphasis_mode::cpu_is_included(p.selection_criteria, i);
        const auto [width, opacity] = line_width_and_opacity(p, i, background);
        if (!drawn_by_values({width, opacity}, 0.0f, 1.0f)) continue;
        const auto [sx, sy] = placement.position(p.source_position_x.get_f32(i), p.source_position_y.get_f32(i));
        const auto [tx, ty] = placement.position(p.target_position_x.get_f32(i), p.target_position_y.get_f32(i));

        const Rgb8 color = emphasis_mode::style_value(
            background, p.enable_background_stroke_color, p.background_stroke_color, kDefaultBackgroundColor, [&] {
                const Rgb c = color_mode::cpu_fill_color(p.stroke_color, i, domain.first, domain.second);
                return Rgb8{c.r, c.g, c.b};
            });


        // A width in data units follows the y extent alone.
        const float width_px = p.stroke_width_unit_mode == UnitsMode::Data
                                   ? std::fabs(placement.size(width, width).second)
                                   : placement.to_pixels(width, p.stroke_width_unit_mode);

        two::TwoLine line;
        line.x1 = sx;
        line.y1 = h - sy;
        line.x2 = tx;
        line.y2 = h - ty;
        line.stroke_width = width_px;
        line.opacity = opacity_in_range(opacity);
        line.stroke = two::TwoColor::rgb(color[0], color[1], color[2]);
        group.children.emplace_back(std::move(line));
    }
    return two::TwoElement(std::move(group));
}

Task<void> LineLayer::draw_svg(two::svg::SvgContext& svg) {
    update_svg_with_group(svg, svg_group());
    co_return;
}

// ---- picking -------------------------------------------------------------------

std::optional<LayerPickingResult> LineLayer::pick(float, float, const std::optional<DataCoord>& data_coord) {
    const LineLayerParams& p = params_;
    if (p.data_unit_mode_x != UnitsMode::Data || p.data_unit_mode_y != UnitsMode::Data) return std::nullopt;
    const std::size_t n = p.source_position_x.len();
    if (n == 0) return std::nullopt;
    const auto q = picked_data_point(data_coord, p.model_matrix);
    if (!q) return std::nullopt;
    const auto [qx, qy] = *q;

    double best = std::numeric_limits<double>::infinity();
    std::optional<std::size_t> found;
    for (std::size_t i = 0; i < n; ++i) {
        if (!emphasis_mode::cpu_is_included(p.filtering_criteria, i)) continue;
        const auto [width, opacity] =
            line_width_and_opacity(p, i, !emphasis_mode::cpu_is_included(p.selection_criteria, i));
        if (!drawn_by_values({width, opacity}, 0.0f, 1.0f)) continue;
        const double d = picking_geometry::dist_sq_to_segment(qx, qy, p.source_position_x.get_f32(i),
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

namespace {

// How far beyond the view (in normalized device coordinates, where the view
// is the square [-1, 1]) a segment may reach before its GPU draw takes it
// cut.  The vertex stage works in f32: a segment some 10^19 units long
// overflows the normalisation of its direction and loses its quad, and nearer
// to the f32 limit its end points themselves become infinite.  A cut end is
// an f32 again, placed to about 2^-24 of its distance from the view: this
// near, a hair of a pixel.  Ends within this reach are drawn as given.
constexpr double kDrawReach = 64.0;

// A column as the vertex stage reads it from its data texture.
struct TexelReader {
    const NumericData& column;
    std::optional<std::span<const float>> f32 = column.values_if<float>();
    float operator()(std::size_t i) const {
        if (f32) return (*f32)[i];
        return column.visit([&](auto values) { return texel_f32(values[i]); });
    }
};

// Where the vertex stage places a layer point, in normalized device
// coordinates and in doubles: per axis an affine map of (x, y), through the
// pixel path for Pixels and Normalized axes and through the data path
// otherwise, as line_layer.wgsl computes them.
struct NdcPlacement {
    // ndc = c[0] x + c[1] y + c[2], for x and for y.
    std::array<double, 3> x{}, y{};
    double aspect = 1.0;         // layer width / height
    double height = 1.0;         // layer height in pixels
    double data_width_y = 0.0;   // the y of the data path's map of (w, w, 0, 0), per unit w

    NdcPlacement(const ViewParams& view, const LineLayerParams& p) {
        const LayerRect rect = layer_rect(view, p.bounds);
        const float wf = rect.width;
        const float hf = rect.height;
        aspect = static_cast<double>(wf / hf);
        height = hf;
        const mat4::Mat4d model = mat4::widen(p.model_matrix.value_or(kIdentityMatrix));
        const mat4::Mat4d camera = mat4::widen(view.camera_view.value_or(kIdentityMatrix));
        const mat4::Mat4d fit = mat4::widen(
            positioning::get_aspect_ratio_mat(view.aspect_ratio_mode, wf / hf, view.aspect_ratio_alignment_mode));
        const mat4::Mat4d t =
            mat4::multiply(mat4::multiply(mat4::widen(positioning::ndc_to_norm_mat()), mat4::multiply(fit, camera)),
                           mat4::widen(positioning::norm_to_ndc_mat()));
        const mat4::Mat4d g = mat4::multiply(t, model);
        data_width_y = g[1] + g[5];
        // Row r of a column-major matrix as the coefficients of x, y and 1
        // (z = 0, w = 1), mapped from [0, 1] to [-1, 1].
        const auto row = [](const mat4::Mat4d& m, int r, double unit) {
            return std::array<double, 3>{2.0 * m[r] / unit, 2.0 * m[4 + r] / unit, 2.0 * m[12 + r] / unit - 1.0};
        };
        const auto axis = [&](UnitsMode mode, int r, double size) {
            if (mode == UnitsMode::Data) return row(g, r, 1.0);
            return row(model, r, mode == UnitsMode::Normalized ? 1.0 : size);
        };
        x = axis(p.data_unit_mode_x, 0, wf);
        y = axis(p.data_unit_mode_y, 1, hf);
    }

    std::array<double, 2> operator()(double px, double py) const {
        return {x[0] * px + x[1] * py + x[2], y[0] * px + y[1] * py + y[2]};
    }

    // The farthest a quad of this stroke width (in `unit`) reaches from its
    // segment along either axis, as the vertex stage extrudes it.
    double reach(double width, UnitsMode unit) const {
        double ndc = width / height * 2.0;
        if (unit == UnitsMode::Data) ndc = std::fabs(data_width_y * width) * 2.0;
        else if (unit == UnitsMode::Normalized) ndc = width * 2.0;
        return std::fabs(ndc) * 0.5 * std::fmax(1.0, 1.0 / aspect);
    }
};

// The part [s0, s1] of [lo, hi] whose points a + s d lie in the square
// |x|, |y| <= side, or none when the line misses it there or only touches it.
std::optional<std::pair<double, double>> clip_to_square(const std::array<double, 2>& a,
                                                        const std::array<double, 2>& d, double lo, double hi,
                                                        double side) {
    double s0 = lo;
    double s1 = hi;
    for (int k = 0; k < 2; ++k) {
        // -side <= a + s d <= side, one bound after the other.
        for (const double sign : {1.0, -1.0}) {
            const double room = side - sign * a[k];
            const double step = sign * d[k];
            if (step == 0.0) {
                if (room < 0.0) return std::nullopt;
                continue;
            }
            const double s = room / step;
            if (step < 0.0) s0 = std::fmax(s0, s);
            else s1 = std::fmin(s1, s);
        }
    }
    if (!(s0 < s1)) return std::nullopt;
    return std::pair{s0, s1};
}

}  // namespace

std::optional<std::array<NumericData, 4>> LineLayer::shortened_positions() const {
    const LineLayerParams& p = params_;
    const std::size_t n = p.source_position_x.len();
    const TexelReader sx{p.source_position_x}, sy{p.source_position_y}, tx{p.target_position_x},
        ty{p.target_position_y};
    const NdcPlacement place(view_, p);
    const auto beyond = [](const std::array<double, 2>& q, double s) {
        return !(std::fabs(q[0]) <= s && std::fabs(q[1]) <= s);
    };

    struct Shortened {
        std::size_t i;
        float sx, sy, tx, ty;
    };
    std::vector<Shortened> shortened;
    for (std::size_t i = 0; i < n; ++i) {
        const double x0 = sx(i), y0 = sy(i), x1 = tx(i), y1 = ty(i);
        const auto a = place(x0, y0);
        const auto b = place(x1, y1);
        if (!beyond(a, kDrawReach) && !beyond(b, kDrawReach)) continue;
        // Infinite or undefined ends stay as they are.
        if (!std::isfinite(a[0] + a[1] + b[0] + b[1])) continue;
        // The square leaves room for the stroke: whatever of the quad lies
        // beyond it lies beyond the view too, so the cut quad covers the same
        // pixels of the view.
        const bool background = !emphasis_mode::cpu_is_included(p.selection_criteria, i);
        const float width = emphasis_mode::style_value(background, p.enable_background_stroke_width,
                                                       p.background_stroke_width, value_at(p.stroke_width, i, 1.0f));
        const double side = kDrawReach + place.reach(width, p.stroke_width_unit_mode);
        if (!std::isfinite(side) || (!beyond(a, side) && !beyond(b, side))) continue;
        // The cut is measured from a base point near the view: an end inside
        // the square, else the point of the segment nearest to the view's
        // centre.  The maps are affine, so a part of the segment in the
        // view's coordinates is the same part in the layer's own; measured
        // from far ends, the parts of long segments would be lost to
        // rounding.
        const std::array<double, 2> d{b[0] - a[0], b[1] - a[1]};
        double base = 0.0;
        if (beyond(a, side)) {
            const double dd = d[0] * d[0] + d[1] * d[1];
            if (dd == 0.0) continue;  // a point beyond the square
            base = !beyond(b, side) ? 1.0 : std::clamp(-(a[0] * d[0] + a[1] * d[1]) / dd, 0.0, 1.0);
        }
        const double bx = base == 0.0 ? x0 : base == 1.0 ? x1 : x0 + base * (x1 - x0);
        const double by = base == 0.0 ? y0 : base == 1.0 ? y1 : y0 + base * (y1 - y0);
        // A segment that misses the square stays as it is: nothing of it
        // reaches the view.
        const auto part = clip_to_square(place(bx, by), d, -base, 1.0 - base, side);
        if (!part) continue;
        // An end the cut leaves keeps its value exactly.
        const auto [s0, s1] = *part;
        const bool cut_source = s0 > -base;
        const bool cut_target = s1 < 1.0 - base;
        shortened.push_back({i, cut_source ? static_cast<float>(bx + s0 * (x1 - x0)) : sx(i),
                             cut_source ? static_cast<float>(by + s0 * (y1 - y0)) : sy(i),
                             cut_target ? static_cast<float>(bx + s1 * (x1 - x0)) : tx(i),
                             cut_target ? static_cast<float>(by + s1 * (y1 - y0)) : ty(i)});
    }
    if (shortened.empty()) return std::nullopt;

    // Every other segment as its textures would hold it.
    std::vector<float> cols[4];
    for (auto& c : cols) c.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        cols[0].push_back(sx(i));
        cols[1].push_back(sy(i));
        cols[2].push_back(tx(i));
        cols[3].push_back(ty(i));
    }
    for (const Shortened& s : shortened) {
        cols[0][s.i] = s.sx;
        cols[1][s.i] = s.sy;
        cols[2][s.i] = s.tx;
        cols[3][s.i] = s.ty;
    }
    return std::array<NumericData, 4>{NumericData(std::move(cols[0])), NumericData(std::move(cols[1])),
                                      NumericData(std::move(cols[2])), NumericData(std::move(cols[3]))};
}

std::array<std::uint8_t, kLineLayerUniformsSize> LineLayer::uniform_bytes(const ModuleUniforms& m) const {
    const LineLayerParams& p = params_;
    const LayerRect rect = layer_rect(view_, p.bounds);
    std::array<std::uint8_t, kLineLayerUniformsSize> bytes{};
    UniformWriter<kLineLayerUniforms> u(bytes);
    u.vec2("layer_size", rect.width, rect.height);
    u.mat4("camera_view", view_.camera_view.value_or(kIdentityMatrix));
    u.u32("data_unit_mode_x", static_cast<std::uint32_t>(p.data_unit_mode_x));
    u.u32("data_unit_mode_y", static_cast<std::uint32_t>(p.data_unit_mode_y));
    u.f32("stroke_width", m.stroke_width);
    u.u32("stroke_width_unit_mode", static_cast<std::uint32_t>(p.stroke_width_unit_mode));
    u.f32("stroke_opacity", m.stroke_opacity);
    u.u32("aspect_ratio_mode", static_cast<std::uint32_t>(view_.aspect_ratio_mode));
    u.u32("aspect_ratio_alignment_mode", static_cast<std::uint32_t>(view_.aspect_ratio_alignment_mode));
    u.mat4("model_matrix", p.model_matrix.value_or(kIdentityMatrix));
    u.u32("stroke_color_mode", m.stroke_color_mode);
    u.vec4("stroke_color", m.stroke_color);
    u.u32("stroke_color_reverse", m.stroke_color_reverse);
    u.vec2("stroke_color_domain", m.stroke_color_domain[0], m.stroke_color_domain[1]);
    u.vec4("background_stroke_color", unit_rgb(p.background_stroke_color.value_or(kDefaultBackgroundColor)));
    u.f32("background_stroke_opacity", p.background_stroke_opacity.value_or(0.0f));
    u.f32("background_stroke_width", p.background_stroke_width.value_or(0.0f));
    u.u32("enable_background_stroke_color", p.enable_background_stroke_color ? 1u : 0u);
    u.u32("enable_background_stroke_opacity",
          p.enable_background_stroke_opacity && p.background_stroke_opacity ? 1u : 0u);
    u.u32("enable_background_stroke_width", p.enable_background_stroke_width && p.background_stroke_width ? 1u : 0u);
    return bytes;
}

std::string LineLayer::shader_source(const std::array<DataTextureFormat, 4>& formats,
                                 const std::array<std::string_view, 5>& modules) {
    return layer_shader("line_layer.wgsl")
        .inject_dtype("source_x_coords", formats[0])
        .inject_dtype("source_y_coords", formats[1])
        .inject_dtype("target_x_coords", formats[2])
        .inject_dtype("target_y_coords", formats[3])
        .define("stroke_color_module", modules[0])
        .define("stroke_width_module", modules[1])
        .define("stroke_opacity_module", modules[2])
        .define("filtering_module", modules[3])
        .define("selection_module", modules[4])
        .into_string();
}

void LineLayer::record_draw(const gpu::GpuContext& ctx, WGPURenderPassEncoder pass) const {
    const LineLayerParams& p = params_;
    const LayerRect rect = layer_rect(view_, p.bounds);
    // A layer rectangle that leaves nothing on the target draws nothing: the
    // device never sees a viewport it would refuse.
    const auto area = draw_area(rect, view_.width, view_.height, ctx.max_texture_dimension_2d());
    if (!area) return;

    WGPUDevice device = ctx.device;
    WGPUQueue queue = ctx.queue;
    const std::size_t n = p.source_position_x.len();

    // The uniforms, the positions, then the attribute modules at consecutive
    // bindings.
    constexpr WGPUShaderStage kVertex = WGPUShaderStage_Vertex;
    constexpr WGPUShaderStage kFragment = WGPUShaderStage_Fragment;
    Bindings b;
    const gpu::Buffer uniforms = create_buffer(ctx, "Uniform Buffer", WGPUBufferUsage_Uniform, kLineLayerUniformsSize);
    b.buffer(uniforms.get(), kLineLayerUniformsSize, WGPUBufferBindingType_Uniform, kVertex | kFragment);
    // Segments reaching far beyond the view are drawn shortened; each stays
    // at its own index, with its own attributes.
    const std::optional<std::array<NumericData, 4>> shortened = shortened_positions();
    const NumericData& source_x = shortened ? (*shortened)[0] : p.source_position_x;
    const NumericData& source_y = shortened ? (*shortened)[1] : p.source_position_y;
    const NumericData& target_x = shortened ? (*shortened)[2] : p.target_position_x;
    const NumericData& target_y = shortened ? (*shortened)[3] : p.target_position_y;
    DataTexture sx = source_x.create_data_texture(device, queue, "Source X Coordinates Texture");
    DataTexture sy = source_y.create_data_texture(device, queue, "Source Y Coordinates Texture");
    DataTexture tx = target_x.create_data_texture(device, queue, "Target X Coordinates Texture");
    DataTexture ty = target_y.create_data_texture(device, queue, "Target Y Coordinates Texture");
    for (const DataTexture* t : {&sx, &sy, &tx, &ty}) b.texture(t->view.get(), texture_sample_type(t->format), kVertex);

    const PreparedStroke stroke =
        PreparedStroke::prepare(device, queue, p.stroke_color, p.stroke_width, p.stroke_opacity,
                                p.filtering_criteria, p.selection_criteria, b);

    write_buffer(ctx, uniforms, uniform_bytes(stroke.module_uniforms<ModuleUniforms>()));

    const std::string source = shader_source({sx.format, sy.format, tx.format, ty.format},
                                             {stroke.color.wgsl, stroke.width.wgsl, stroke.opacity.wgsl,
                                              stroke.emphasis.filtering.wgsl, stroke.emphasis.selection.wgsl});
    DrawDescription d{source, {"LineLayer BGL", "LineLayer BG", "line_layer.wgsl", "LineLayer PLD", "LineLayer RPD"}};
    d.instances = static_cast<std::uint32_t>(std::min<std::size_t>(n, 0xFFFFFFFFu));
    draw_layer(ctx, pass, *area, b, d);
}

Task<void> LineLayer::draw_gpu(const gpu::GpuContext& gpu, WGPURenderPassEncoder pass) {
    record_draw(gpu, pass);
    co_return;
}

}  // namespace zelto::layers
