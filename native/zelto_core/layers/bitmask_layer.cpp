#include "zelto_core/layers/bitmask_layer.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <type_traits>

#include "zelto_core/color_mode.hpp"
#include "zelto_core/colormaps_categorical.hpp"
#include "zelto_core/embedded_wgsl.hpp"
#include "zelto_core/emphasis_mode.hpp"
#include "zelto_core/gpu/context.hpp"
#include "zelto_core/gpu/handles.hpp"
#include "zelto_core/layers/point_layer.hpp"
#include "zelto_core/mat4.hpp"
#include "zelto_core/png.hpp"
#include "zelto_core/positioning.hpp"
#include "zelto_core/raster_output.hpp"
#include "zelto_core/registry.hpp"
#include "zelto_core/shader_builder.hpp"
#include "zelto_core/shader_modules/colormaps.hpp"
#include "zelto_core/text/base64.hpp"
#include "zelto_core/text/format.hpp"
#include "zelto_core/two/shapes.hpp"
#include "zelto_core/two/svg.hpp"

namespace zelto::layers {

// ---- WGSL templates ----------------------------------------------------------------

namespace shader_modules::bitmask_channel {

const std::string_view CHANNEL_COLOR_UNIFORM = R"(fn get_channel_{{stroke_or_fill_property}}_{{c_idx}}(label_index: u32) -> vec3<f32> {
    return u.channels[{{c_idx}}].{{stroke_or_fill_property}}_static.rgb;
}
)";

const std::string_view CHANNEL_COLOR_INSTANCED_RGB = R"(@group(0) @binding({{r_bidx}}) var channel_{{stroke_or_fill_property}}_r_{{c_idx}}: texture_2d<{{r_dtype}}>;
@group(0) @binding({{g_bidx}}) var channel_{{stroke_or_fill_property}}_g_{{c_idx}}: texture_2d<{{g_dtype}}>;
@group(0) @binding({{b_bidx}}) var channel_{{stroke_or_fill_property}}_b_{{c_idx}}: texture_2d<{{b_dtype}}>;

fn get_channel_{{stroke_or_fill_property}}_{{c_idx}}(label_index: u32) -> vec3<f32> {
    let r = f32(textureLoad(channel_{{stroke_or_fill_property}}_r_{{c_idx}}, flat_texel_coord(label_index, textureDimensions(channel_{{stroke_or_fill_property}}_r_{{c_idx}}).x), 0).x);
    let g = f32(textureLoad(channel_{{stroke_or_fill_property}}_g_{{c_idx}}, flat_texel_coord(label_index, textureDimensions(channel_{{stroke_or_fill_property}}_g_{{c_idx}}).x), 0).x);
    let b = f32(textureLoad(channel_{{stroke_or_fill_property}}_b_{{c_idx}}, flat_texel_coord(label_index, textureDimensions(channel_{{stroke_or_fill_property}}_b_{{c_idx}}).x), 0).x);
    return vec3<f32>(r / 255.0, g / 255.0, b / 255.0);
}
)";

const std::string_view CHANNEL_COLOR_INSTANCED_RGB_INTERLEAVED = R"(@group(0) @binding({{rgb_bidx}}) var channel_{{stroke_or_fill_property}}_rgb_{{c_idx}}: texture_2d<{{rgb_dtype}}>;

fn get_channel_{{stroke_or_fill_property}}_{{c_idx}}(label_index: u32) -> vec3<f32> {
    let width = textureDimensions(channel_{{stroke_or_fill_property}}_rgb_{{c_idx}}).x;
    let base = label_index * 3u;
    let r = f32(textureLoad(channel_{{stroke_or_fill_property}}_rgb_{{c_idx}}, flat_texel_coord(base, width), 0).x);
    let g = f32(textureLoad(channel_{{stroke_or_fill_property}}_rgb_{{c_idx}}, flat_texel_coord(base + 1u, width), 0).x);
    let b = f32(textureLoad(channel_{{stroke_or_fill_property}}_rgb_{{c_idx}}, flat_texel_coord(base + 2u, width), 0).x);
    return vec3<f32>(r / 255.0, g / 255.0, b / 255.0);
}
)";

const std::string_view CHANNEL_COLOR_CATEGORICAL = R"(@group(0) @binding({{labels_bidx}}) var channel_{{stroke_or_fill_property}}_labels_{{c_idx}}: texture_2d<{{labels_dtype}}>;
@group(0) @binding({{palette_bidx}}) var channel_{{stroke_or_fill_property}}_palette_{{c_idx}}: texture_2d<f32>;

fn get_channel_{{stroke_or_fill_property}}_{{c_idx}}(label_index: u32) -> vec3<f32> {
    let raw = i32(textureLoad(channel_{{stroke_or_fill_property}}_labels_{{c_idx}}, flat_texel_coord(label_index, textureDimensions(channel_{{stroke_or_fill_property}}_labels_{{c_idx}}).x), 0).x);
    let n = i32(textureDimensions(channel_{{stroke_or_fill_property}}_palette_{{c_idx}}).x);
    let idx = u32(((raw % n) + n) % n);
    return textureLoad(channel_{{stroke_or_fill_property}}_palette_{{c_idx}}, vec2<u32>(idx, 0u), 0).rgb;
}
)";

const std::string_view CHANNEL_COLOR_QUANTITATIVE = R"(@group(0) @binding({{values_bidx}}) var channel_{{stroke_or_fill_property}}_values_{{c_idx}}: texture_2d<{{values_dtype}}>;

fn get_channel_{{stroke_or_fill_property}}_{{c_idx}}(label_index: u32) -> vec3<f32> {
    var x = f32(textureLoad(channel_{{stroke_or_fill_property}}_values_{{c_idx}}, flat_texel_coord(label_index, textureDimensions(channel_{{stroke_or_fill_property}}_values_{{c_idx}}).x), 0).x);
    let lo = u.channels[{{c_idx}}].{{stroke_or_fill_property}}_domain.x;
    let hi = u.channels[{{c_idx}}].{{stroke_or_fill_property}}_domain.y;
    x = clamp((x - lo) / max(hi - lo, 1e-20), 0.0, 1.0);
    if (u.channels[{{c_idx}}].{{stroke_or_fill_property}}_reverse == 1u) {
        x = 1.0 - x;
    }
    return {{colormap_fn_name}}(x).rgb;
}
)";

const std::string_view CHANNEL_SCALAR_UNIFORM = R"(fn get_channel_{{stroke_or_fill_property}}_{{c_idx}}(label_index: u32) -> f32 {
    return u.channels[{{c_idx}}].{{stroke_or_fill_property}};
}
)";

const std::string_view CHANNEL_SCALAR_INSTANCED = R"(@group(0) @binding({{values_bidx}}) var channel_{{stroke_or_fill_property}}_values_{{c_idx}}: texture_2d<{{values_dtype}}>;

fn get_channel_{{stroke_or_fill_property}}_{{c_idx}}(label_index: u32) -> f32 {
    return f32(textureLoad(channel_{{stroke_or_fill_property}}_values_{{c_idx}}, flat_texel_coord(label_index, textureDimensions(channel_{{stroke_or_fill_property}}_values_{{c_idx}}).x), 0).x);
}
)";

const std::string_view CHANNEL_COLOR_DISPATCH = R"(fn get_channel_{{stroke_or_fill_property}}(channel_index: u32, label_index: u32) -> vec3<f32> {
    switch channel_index {
        {{switch_cases}}
        default: { return vec3<f32>(0.0, 0.0, 0.0); }
    }
}
)";

const std::string_view CHANNEL_SCALAR_DISPATCH = R"(fn get_channel_{{stroke_or_fill_property}}(channel_index: u32, label_index: u32) -> f32 {
    switch channel_index {
        {{switch_cases}}
        default: { return 0.0; }
    }
}
)";

const std::string_view CHANNEL_BOOL_DISPATCH = R"(fn get_channel_{{stroke_or_fill_property}}(channel_index: u32, label_index: u32) -> bool {
    switch channel_index {
        {{switch_cases}}
        default: { return true; }
    }
}
)";

}  // namespace shader_modules::bitmask_channel

namespace {

namespace tmpl = shader_modules::bitmask_channel;

constexpr Mat4f kIdentity = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// The label of an element as drawing and picking read it: the nearest f32,
// then toward zero to a 64-bit integer (saturating, NaN giving 0).
template <class T>
std::int64_t label_of(T v) {
    if constexpr (std::is_same_v<T, double>) return saturating_f32_to_i64(json::to_f32(v));
    else return saturating_f32_to_i64(static_cast<float>(v));
}

// The object index of a label: label - 1 as a 32-bit index.
std::uint32_t object_index(std::int64_t label) {
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(label) - 1u);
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

bitmap_layer::ImageGeometry geometry(const BitmaskLayerParams& p) {
    const bitmap_layer::Dimensions d = bitmap_layer::parse_dimensions(p.dimension_order, p.shape);
    const std::vector<std::uint32_t> strides = bitmap_layer::compute_strides(p.shape);
    bitmap_layer::ImageGeometry g;
    g.img_w = d.x.size;
    g.img_h = d.y.size;
    g.x_stride = strides[d.x.index];
    g.y_stride = strides[d.y.index];
    g.c_stride = strides[d.c.index];
    return g;
}

std::array<float, 4> rgb_fractions(const Rgb& c) {
    return {float(c.r) / 255.0f, float(c.g) / 255.0f, float(c.b) / 255.0f, 1.0f};
}

// Every column a criteria list reads holds element i.
bool criteria_hold(const std::vector<EmphasisCriteria>& criteria, std::size_t i) {
    for (const EmphasisCriteria& c : criteria) {
        const NumericData& column = std::holds_alternative<CategoricalCriteriaParams>(c.value)
                                        ? std::get<CategoricalCriteriaParams>(c.value).codes
                                        : std::get<QuantitativeCriteriaParams>(c.value).values;
        if (i >= column.len()) return false;
    }
    return true;
}

}  // namespace

// ---- construction ------------------------------------------------------------------

BitmaskLayer::BitmaskLayer(ViewParams view, BitmaskLayerParams params)
    : view_(std::move(view)), params_(std::move(params)) {
    const BitmaskLayerParams& p = params_;
    const std::string_view order = dimension_order_name(p.dimension_order);
    if (p.shape.size() != 3)
        throw Error("shape length (" + std::to_string(p.shape.size()) +
                    ") must match the number of dimensions in dimension_order " + std::string(order) + " (3)");
    // Taken wide: a shape beyond what 32-bit indexes reach cannot be drawn.
    const std::uint64_t wide = std::uint64_t(p.shape[0]) * p.shape[1] * p.shape[2];
    if (wide > std::numeric_limits<std::uint32_t>::max())
        throw Error("shape " + shape_text(p.shape) + " has " + std::to_string(wide) +
                    " elements, more than a bitmask layer can index (4294967295)");
    const std::size_t len = p.data.len();
    if (len != wide)
        throw Error("data length (" + std::to_string(len) + ") must equal the product of shape dimensions " +
                    shape_text(p.shape) + " (= " + std::to_string(wide) + ")");
    if (p.channel_settings.empty()) throw Error("channel_settings must contain at least one channel");
    const std::uint32_t c_size = p.shape[channel_dim_index(p.dimension_order)];
    if (p.channel_settings.size() != c_size)
        throw Error("channel_settings length " + std::to_string(p.channel_settings.size()) +
                    " did not match C dimension size (" + std::to_string(c_size) + ")");
    if (p.stroke_width_unit_mode == UnitsMode::Data && p.data_unit_mode_y != UnitsMode::Data)
        throw Error("stroke_width_unit_mode cannot be 'data' when data_unit_mode_y is 'pixels' or 'normalized'");
}

LayerBox make_bitmask_layer(Json params, const ViewParams& view) {
    BitmaskLayerParams p = json::read<BitmaskLayerParams>(params);
    return std::make_unique<BitmaskLayer>(view, std::move(p));
}

namespace {
const RegisterLayer kRegisterBitmaskLayer{"BitmaskLayer", &make_bitmask_layer};
}  // namespace

Task<PrepareResult> BitmaskLayer::prepare(const gpu::GpuContext*) { co_return PrepareResult::Complete; }

// ---- CPU raster and SVG ----------------------------------------------------------

namespace {

// A channel's outline widths in label texels: one for every object, or one
// per object.
struct StrokeTexels {
    std::vector<float> values;
    bool per_object = false;
};

struct RasterPlan {
    std::vector<StrokeTexels> widths;
    std::uint32_t factor = 1;
};

// Outline widths and the supersampling factor.
RasterPlan plan_raster(const BitmaskLayerParams& p, const ViewParams& view, const bitmap_layer::ImageGeometry& g,
                       float layer_w, float layer_h) {
    const Mat4f camera = view.camera_view.value_or(kIdentity);
    const float ppt_raw = positioning::get_point_size(camera, 1.0f, 1.0f, layer_w, layer_h, p.data_unit_mode_x,
                                                      p.data_unit_mode_y, view.aspect_ratio_mode,
                                                      view.aspect_ratio_alignment_mode, p.model_matrix)
                              .second;
    const float ppt = std::fabs(ppt_raw);
    float k = 0.0f;
    switch (p.stroke_width_unit_mode) {
        case UnitsMode::Data: {
            const Mat4f m = p.model_matrix.value_or(kIdentity);
            const float s = m[1] + m[5];
            k = s == 0.0f ? 0.0f : 1.0f / std::fabs(s);
            break;
        }
        case UnitsMode::Pixels: k = ppt == 0.0f ? 0.0f : 1.0f / ppt; break;
        case UnitsMode::Normalized: k = ppt == 0.0f ? 0.0f : layer_h / ppt; break;
    }

    RasterPlan plan;
    const bool ppt_usable = std::isfinite(ppt) && ppt != 0.0f;
    bool any_positive = false;
    for (const BitmaskChannelSettings& s : p.channel_settings) {
        StrokeTexels w;
        if (!s.stroked) {
            w.values.push_back(0.0f);
        } else if (!s.stroke_width) {
            w.values.push_back(k);
        } else if (const float* v = std::get_if<float>(&s.stroke_width->value)) {
            w.values.push_back(*v * k);
        } else {
            const NumericData& values = std::get<InstancedSizeParams>(s.stroke_width->value).values;
            w.per_object = true;
            w.values.reserve(values.len());
            for (std::size_t i = 0; i < values.len(); ++i) w.values.push_back(values.get_f32(i) * k);
        }
        // Whole screen pixels, at least one.
        for (float& v : w.values) {
            if (!(v > 0.0f) || !std::isfinite(v)) {
                v = 0.0f;
                continue;
            }
            if (ppt_usable) v = std::max(std::round(v * ppt), 1.0f) / ppt;
            if (v > 0.0f) any_positive = true;
        }
        plan.widths.push_back(std::move(w));
    }

    std::uint32_t d = 1;
    if (g.img_w != 0 && g.img_h != 0 && ppt_usable && !p.channel_settings.empty() && any_positive) {
        double err = 0.0;
        for (const StrokeTexels& w : plan.widths)
            for (const float v : w.values)
                if (v > 0.0f) err = std::max(err, std::fabs(double(std::max(std::round(v), 1.0f)) - v) * ppt);
        if (err > 0.5001) {
            const std::uint64_t per = 16777216ull / (std::uint64_t(g.img_w) * g.img_h);
            const double a = std::max(1.0, std::floor(std::sqrt(double(per))));
            const double b = std::max(1.0, std::ceil(double(ppt)));
            const double m = std::min(a, b);
            d = m >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(m);
        }
    }
    plan.factor = d;
    const float min_width = 0.5f / static_cast<float>(d);
    for (StrokeTexels& w : plan.widths)
        for (float& v : w.values) v = v > 0.0f ? std::max(v, min_width) : 0.0f;
    return plan;
}

float opacity_at(const std::optional<OpacityMode>& mode, std::size_t i) {
    if (!mode) return 1.0f;
    if (const float* v = std::get_if<float>(&mode->value)) return *v;
    return std::get<InstancedOpacityParams>(mode->value).values.get_f32(i);
}

}  // namespace

bitmask_layer::MaskRaster BitmaskLayer::rasterize() const {
    const BitmaskLayerParams& p = params_;
    const bitmap_layer::ImageGeometry g = geometry(p);
    const LayerRect area = layer_rect(view_, p.bounds);
    const RasterPlan plan = plan_raster(p, view_, g, area.width, area.height);
    const std::uint32_t d = plan.factor;

    bitmask_layer::MaskRaster out;
    out.factor = d;
    out.width = g.img_w * d;  // d x img_w x d x img_h stays within 2^24 when d > 1
    out.height = g.img_h * d;
    out.rgba.assign(std::size_t(out.width) * out.height * 4u, 0);

    struct Domains {
        std::pair<float, float> fill, stroke;
    };
    std::vector<Domains> domains;
    for (const BitmaskChannelSettings& s : p.channel_settings)
        domains.push_back({color_mode::cpu_domain(s.fill_color), color_mode::cpu_domain(s.stroke_color)});

    const float df = static_cast<float>(d);
    const float max_x = static_cast<float>(g.img_w) - 1.0f, max_y = static_cast<float>(g.img_h) - 1.0f;
    p.data.visit([&](auto values) {
        auto label_at = [&](std::uint32_t x, std::uint32_t y, std::uint32_t c) {
            return label_of(values[y * g.y_stride + x * g.x_stride + c * g.c_stride]);
        };
        for (std::uint32_t j = 0; j < out.height; ++j) {
            for (std::uint32_t i = 0; i < out.width; ++i) {
                const float tx = (static_cast<float>(i) + 0.5f) / df;
                const float ty = (static_cast<float>(j) + 0.5f) / df;
                const std::uint32_t col = i / d, row = j / d;
                float r = 0.0f, gr = 0.0f, b = 0.0f, a = 0.0f;
                bool any = false;
                for (std::uint32_t c = 0; c < p.channel_settings.size(); ++c) {
                    const BitmaskChannelSettings& s = p.channel_settings[c];
                    if (!s.stroked && !s.filled) continue;
                    const std::int64_t label = label_at(col, row, c);
                    if (label == 0) continue;
                    const std::uint32_t li = object_index(label);
                    if (!emphasis_mode::cpu_is_included(s.filtering_criteria, li)) continue;
                    const bool selected = emphasis_mode::cpu_is_included(s.selection_criteria, li);

                    const StrokeTexels& widths = plan.widths[c];
                    float w = 0.0f;
                    if (!widths.per_object) w = widths.values[0];
                    else if (li < widths.values.size()) w = widths.values[li];

                    bool edge = false;
                    if (w > 0.0f) {
                        const float offsets[8][2] = {{w, 0}, {-w, 0}, {0, w}, {0, -w},
                                                     {w, w}, {-w, w}, {w, -w}, {-w, -w}};
                        for (const auto& o : offsets) {
                            const float nx = std::clamp(std::floor(tx + o[0]), 0.0f, max_x);
                            const float ny = std::clamp(std::floor(ty + o[1]), 0.0f, max_y);
                            if (label_at(static_cast<std::uint32_t>(nx), static_cast<std::uint32_t>(ny), c) != label) {
                                edge = true;
                                break;
                            }
                        }
                    }
                    Rgb color;
                    float alpha;
                    if (edge) {
                        if (!selected && s.enable_background_stroke_color)
                            color = s.background_stroke_color.value_or(Rgb{200, 200, 200});
                        else
                            color = color_mode::cpu_fill_color(s.stroke_color, li, domains[c].stroke.first,
                                                               domains[c].stroke.second);
                        if (!selected && s.enable_background_stroke_opacity && s.background_stroke_opacity)
                            alpha = *s.background_stroke_opacity;
                        else
                            alpha = opacity_at(s.stroke_opacity, li);
                    } else if (s.filled) {
                        if (!selected && s.enable_background_fill_color)
                            color = s.background_fill_color.value_or(Rgb{200, 200, 200});
                        else
                            color = color_mode::cpu_fill_color(s.fill_color, li, domains[c].fill.first,
                                                               domains[c].fill.second);
                        if (!selected && s.enable_background_fill_opacity && s.background_fill_opacity)
                            alpha = *s.background_fill_opacity;
                        else
                            alpha = opacity_at(s.fill_opacity, li);
                    } else {
                        continue;
                    }
                    r += (float(color.r) / 255.0f - r) * alpha;
                    gr += (float(color.g) / 255.0f - gr) * alpha;
                    b += (float(color.b) / 255.0f - b) * alpha;
                    if (std::isnan(a) || alpha > a) a = alpha;
                    any = true;
                }
                if (!any) continue;
                a *= p.opacity;
                std::uint8_t* px = out.rgba.data() + (std::size_t(j) * out.width + i) * 4u;
                px[0] = color_mode::fraction_to_byte(std::clamp(r, 0.0f, 1.0f));
                px[1] = color_mode::fraction_to_byte(std::clamp(gr, 0.0f, 1.0f));
                px[2] = color_mode::fraction_to_byte(std::clamp(b, 0.0f, 1.0f));
                px[3] = color_mode::fraction_to_byte(std::clamp(a, 0.0f, 1.0f));
            }
        }
    });
    return out;
}

Task<void> BitmaskLayer::draw_svg(two::svg::SvgContext& svg) {
    const BitmaskLayerParams& p = params_;
    const bitmap_layer::ImageGeometry g = geometry(p);
    const LayerRect area = layer_rect(view_, p.bounds);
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
    const double px = pos_x, sw = size_w, sh = size_h;
    const double lw = area.width, lh = area.height;
    const double top = lh - double(pos_y) - sh;
    const bool visible = px < lw && px + sw > 0.0 && top < lh && top + sh > 0.0;
    // A mask without pixels has nothing to show (and no PNG can hold it).
    if (!visible || g.img_w == 0 || g.img_h == 0) {
        two::svg::update_svg(svg, {});
        co_return;
    }

    const bitmask_layer::MaskRaster raster = rasterize();
    const Bytes png_bytes = png::encode_rgba8(raster.rgba, raster.width, raster.height);
    const std::string href = "data:image/png;base64," + text::base64_encode(png_bytes);

    two::TwoImage image;
    image.href = href;
    image.opacity = 1.0;
    image.pixelated = true;
    const double rw = raster.width, rh = raster.height;
    std::vector<two::TwoElement> placed;
    if (sw == rw && sh == rh) {
        image.x = px;
        image.y = top;
        image.width = sw;
        image.height = sh;
        placed.emplace_back(std::move(image));
    } else {
        image.x = 0.0;
        image.y = 0.0;
        image.width = rw;
        image.height = rh;
        two::TwoGroup scaled;
        scaled.translate = std::pair<double, double>(px, top);
        scaled.scale = std::pair<double, double>(sw / rw, sh / rh);
        scaled.children.emplace_back(std::move(image));
        placed.emplace_back(std::move(scaled));
    }
    two::TwoGroup outer;
    outer.id = p.layer_id;
    outer.translate = std::pair<double, double>(area.left, area.top);
    outer.clip_rect = two::TwoClipRect{0.0, 0.0, lw, lh};
    outer.children = std::move(placed);
    std::vector<two::TwoElement> elements;
    elements.emplace_back(std::move(outer));
    two::svg::update_svg(svg, elements);
    co_return;
}

// ---- picking ---------------------------------------------------------------------

std::optional<LayerPickingResult> BitmaskLayer::pick(float, float, const std::optional<DataCoord>& data_coord) {
    const BitmaskLayerParams& p = params_;
    if (!data_coord) return std::nullopt;
    const auto* point = std::get_if<DataCoordTwoD>(&*data_coord);
    if (!point) return std::nullopt;
    if (p.data_unit_mode_x != UnitsMode::Data || p.data_unit_mode_y != UnitsMode::Data) return std::nullopt;
    const bitmap_layer::ImageGeometry g = geometry(p);
    if (g.img_w == 0 || g.img_h == 0) return std::nullopt;

    const mat4::Mat4d m = mat4::widen(p.model_matrix.value_or(kIdentity));
    const auto inv = mat4::inverse(m);  // absent exactly when the determinant is zero
    if (!inv) return std::nullopt;
    const mat4::Vec<double> q = mat4::mul_vec(*inv, mat4::Vec<double>{double(point->x), double(point->y), 0.0, 1.0});
    const double lx = q[0] - (p.pixel_offset ? double(p.pixel_offset->first) : 0.0);
    const double ly = q[1] - (p.pixel_offset ? double(p.pixel_offset->second) : 0.0);
    const double w = g.img_w, h = g.img_h;
    if (!(lx >= 0.0 && lx <= w && ly >= 0.0 && ly <= h)) return std::nullopt;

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
        const std::uint64_t idx = std::uint64_t(row) * g.y_stride + std::uint64_t(column) * g.x_stride +
                                  std::uint64_t(c) * g.c_stride;
        if (idx >= len) continue;
        const std::int64_t label = saturating_f32_to_i64(p.data.get_f32(idx));
        const auto& filter = p.channel_settings[c].filtering_criteria;
        std::string text;
        // A label beyond the criteria's columns is not taken as filtered out.
        if (label != 0 && criteria_hold(filter, object_index(label)) &&
            !emphasis_mode::cpu_is_included(filter, object_index(label)))
            text = "0";
        else
            text = p.data.format_element(idx);
        result.info.emplace("channel_" + std::to_string(c), std::move(text));
    }
    return result;
}

// ---- GPU --------------------------------------------------------------------------

Task<void> BitmaskLayer::draw_gpu(const gpu::GpuContext& gpu, WGPURenderPassEncoder pass) {
    record_draw(gpu, pass);
    co_return;
}

void BitmaskLayer::record_draw(const gpu::GpuContext&, WGPURenderPassEncoder) const {}

}  // namespace zelto::layers
