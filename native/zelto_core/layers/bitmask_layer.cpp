/*
 * Draws a mask whose texels hold object labels, one label plane per channel, as coloured fills and
 * outlines. The constructor checks the parameters once; after that the GPU, SVG and picking roads
 * all read the same stored parameters and the same label rule. On the GPU road plan_channel turns
 * a channel's settings into WGSL text, a list of textures and uniform values, prepare_channel
 * makes the textures, and record_draw joins them into one shader and one draw. The binding numbers
 * written into that text must match the order in which the textures are later bound. On the SVG
 * road plan_raster picks outline widths and a supersampling factor, rasterize composes the
 * channels on the CPU, and draw_tile_svg places the result as an image.
 */
#include "zelto_core/layers/bitmask_layer.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <type_traits>

#include "zelto_core/color_mode.hpp"
#include "zelto_core/colormaps_categorical.hpp"
#include "zelto_core/emphasis_mode.hpp"
#include "zelto_core/gpu/context.hpp"
#include "zelto_core/gpu/handles.hpp"
#include "zelto_core/layers/far_geometry.hpp"
#include "zelto_core/layers/point_layer.hpp"
#include "zelto_core/mat4.hpp"
#include "zelto_core/png.hpp"
#include "zelto_core/positioning.hpp"
#include "zelto_core/registry.hpp"
#include "zelto_core/shader_builder.hpp"
#include "zelto_core/shader_modules/colormaps.hpp"
#include "zelto_core/text/base64.hpp"
#include "zelto_core/text/format.hpp"
#include "zelto_core/two/shapes.hpp"
#include "zelto_core/two/svg.hpp"

namespace zelto::layers {

namespace {

namespace tmpl = shader_modules::bitmask_channel;

// The text of a channel template by file name.
std::string_view channel_template(std::string_view file) { return shader_modules::embedded_template(file); }

// Stands in for an absent camera view or model matrix. Matrices are column-major here: plan_raster
// reads elements 4 and 5 as the image of the y axis.
constexpr Mat4f kBitmaskIdentity = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// The label of an element as drawing and picking read it: the nearest f32,
// then toward zero to a 64-bit integer (saturating, NaN and the infinities
// giving 0).
template <class T>
std::int64_t label_of(T v) {
    // Doubles go through the helper because a plain C++ cast of a double beyond float's range is
    // undefined. Going through f32 merges large labels: 16777217 becomes 16777216, so both name
    // the same object.
    if constexpr (std::is_same_v<T, double>) return saturating_f32_to_i64(json::to_f32(v));
    else return saturating_f32_to_i64(static_cast<float>(v));
}

// The object index of a label: label - 1 as a 32-bit index.
std::uint32_t object_index(std::int64_t label) {
    // Label 1 gives index 0. Unsigned arithmetic makes the wrap well defined: label 0 would give
    // 4294967295, which is why callers test for label 0 first.
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(label) - 1u);
}

// Strides are listed by position in the shape, so each axis looks up its own stride by its index
// there. This lets the rest of the code work with x, y and c whatever the dimension order is.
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

// Alpha is fixed at 1 because opacity travels separately, per channel and per object.
std::array<float, 4> rgb_fractions(const Rgb& c) {
    return {float(c.r) / 255.0f, float(c.g) / 255.0f, float(c.b) / 255.0f, 1.0f};
}

// Every column a criteria list reads holds element i.
bool criteria_hold(const std::vector<EmphasisCriteria>& criteria, std::size_t i) {
    // An empty list holds every element, so an unfiltered channel passes at once.
    for (const EmphasisCriteria& c : criteria) {
        const NumericData& column = std::holds_alternative<CategoricalCriteriaParams>(c.value)
                                        ? std::get<CategoricalCriteriaParams>(c.value).codes
                                        : std::get<QuantitativeCriteriaParams>(c.value).values;
        if (i >= column.len()) return false;
    }
    return true;
}

}  // namespace

// ---- channel shader generation ------------------------------------------------------

namespace bitmask_layer {

// The text must define the function under the name channel_dispatch calls, such as
// get_channel_fill_color_2 for property fill_color and channel 2.
std::string prepare_channel_color(std::string_view tmpl, std::string_view property, std::uint32_t c) {
    return ShaderBuilder(tmpl).define("stroke_or_fill_property", property).define_u32("c_idx", c).into_string();
}

std::string prepare_channel_scalar(std::string_view tmpl, std::string_view property, std::uint32_t c) {
    return prepare_channel_color(tmpl, property, c);
}

namespace {

std::string texture_label(std::uint32_t c, std::string_view property, std::string_view part) {
    return "channel " + std::to_string(c) + " " + std::string(property) + " " + std::string(part) + " Texture";
}

// Fills a per-channel template: its textures at the next bindings, in order.
struct TemplateFill {
    // The text is replaced at each step, while the plan and the binding counter are references to
    // the caller's. Each method takes one binding and pushes one upload, and the two must stay
    // paired.
    std::string text;
    ChannelPlan& plan;
    std::uint32_t c;
    std::string_view property;
    std::uint32_t& next;

    void column(std::string_view part, const NumericData& data) {
        // The column's texture format is written into the WGSL as well, so the text depends on the
        // data type of the column and not only on the kind of encoding.
        text = ShaderBuilder(std::move(text)).define_bidx(part, next).inject_dtype(part, data.texture_format()).into_string();
        // The upload keeps a pointer to the column, not a copy, so a plan may be used only while
        // the settings it was made from are alive.
        plan.uploads.push_back(ChannelUpload{&data, {}, texture_label(c, property, part)});
        ++next;
    }
    void palette(std::vector<std::array<float, 4>> colors) {
        text = ShaderBuilder(std::move(text)).define_bidx("palette", next).into_string();
        // The null column marks this upload as a palette; prepare_channel chooses between the two
        // kinds by that pointer.
        plan.uploads.push_back(ChannelUpload{nullptr, std::move(colors), texture_label(c, property, "palette")});
        ++next;
    }
};

// Returns the WGSL text for one colour property and, on the side, fills its uniform values, adds
// its textures to the plan and moves the binding counter. Encodings without per-object data add no
// texture and take no binding.
std::string color_step(ChannelPlan& plan, ChannelColorValues& values, std::uint32_t c, std::string_view property,
                       const std::optional<ColorMode>& mode, std::uint32_t& next) {
    values = ChannelColorValues{};
    // Without a colour mode the defaults of ChannelColorValues are what the uniform block
    // receives.
    if (!mode) return prepare_channel_color(channel_template(tmpl::CHANNEL_COLOR_UNIFORM), property, c);
    values.mode = mode->shader_mode();
    const ColorMode::Value& v = mode->value;
    if (const auto* rgb = std::get_if<Rgb>(&v)) {
        values.static_color = rgb_fractions(*rgb);
        return prepare_channel_color(channel_template(tmpl::CHANNEL_COLOR_UNIFORM), property, c);
    }
    if (const auto* m = std::get_if<InstancedRgbParams>(&v)) {
        TemplateFill f{prepare_channel_color(channel_template(tmpl::CHANNEL_COLOR_INSTANCED_RGB), property, c),
                       plan, c, property, next};
        // The order of these calls fixes the bindings: with the counter at 2, r, g and b take 2, 3
        // and 4, and the counter ends at 5.
        f.column("r", m->r_values);
        f.column("g", m->g_values);
        f.column("b", m->b_values);
        return std::move(f.text);
    }
    if (const auto* m = std::get_if<InstancedRgbInterleavedParams>(&v)) {
        TemplateFill f{
            prepare_channel_color(channel_template(tmpl::CHANNEL_COLOR_INSTANCED_RGB_INTERLEAVED), property, c), plan,
            c, property, next};
        f.column("rgb", m->rgb_values);
        return std::move(f.text);
    }
    if (const auto* m = std::get_if<CategoricalParams>(&v)) {
        TemplateFill f{prepare_channel_color(channel_template(tmpl::CHANNEL_COLOR_CATEGORICAL), property, c),
                       plan, c, property, next};
        // Codes first, palette second, in both categorical branches: they share one template and
        // differ only in where the palette comes from.
        f.column("labels", m->codes);
        const auto colors = colormaps_categorical::palette(m->colormap);
        f.palette(std::vector<std::array<float, 4>>(colors.begin(), colors.end()));
        return std::move(f.text);
    }
    if (const auto* m = std::get_if<CategoricalCustomParams>(&v)) {
        TemplateFill f{prepare_channel_color(channel_template(tmpl::CHANNEL_COLOR_CATEGORICAL), property, c),
                       plan, c, property, next};
        f.column("labels", m->values);
        std::vector<std::array<float, 4>> colors;
        for (const Rgb& color : m->colormap) colors.push_back(rgb_fractions(color));
        f.palette(std::move(colors));
        return std::move(f.text);
    }
    // The remaining alternative. A new kind of ColorMode needs its own branch above this line, or
    // std::get throws here.
    const auto& q = std::get<QuantitativeParams>(v);
    values.reverse = q.reverse ? 1u : 0u;
    if (q.domain) values.domain = {q.domain->first, q.domain->second};
    TemplateFill f{prepare_channel_color(channel_template(tmpl::CHANNEL_COLOR_QUANTITATIVE), property, c),
                   plan, c, property, next};
    f.column("values", q.values);
    // Only the function's name goes into this channel's text. The colormap is noted in the plan so
    // that colormap_functions can add the function itself once for the whole shader.
    plan.colormaps.push_back(q.colormap);
    const auto cmap = shader_modules::colormaps::wgsl_source_and_name(q.colormap);
    return ShaderBuilder(std::move(f.text)).define("colormap_fn_name", cmap.name).into_string();
}

// Writes the text for an opacity or a width. A per-object column wins over the uniform value, and
// with neither the value is 1.
std::string scalar_step(ChannelPlan& plan, float& value, std::uint32_t c, std::string_view property,
                        std::optional<float> uniform, const NumericData* per_object, std::uint32_t& next) {
    if (!per_object) {
        value = uniform.value_or(1.0f);
        return prepare_channel_scalar(channel_template(tmpl::CHANNEL_SCALAR_UNIFORM), property, c);
    }
    // write_channel writes this field for every channel, so it gets a definite value even when the
    // numbers come from a texture.
    value = 1.0f;
    TemplateFill f{prepare_channel_scalar(channel_template(tmpl::CHANNEL_SCALAR_INSTANCED), property, c),
                   plan, c, property, next};
    f.column("values", *per_object);
    return std::move(f.text);
}

// Splits a mode into a uniform value or a column, at most one of them set; both empty means no
// mode was given. The pointer leads into the mode passed in, so that must outlive the result.
template <class Mode, class Instanced>
std::pair<std::optional<float>, const NumericData*> scalar_of(const std::optional<Mode>& mode) {
    if (!mode) return {std::nullopt, nullptr};
    if (const float* v = std::get_if<float>(&mode->value)) return {*v, nullptr};
    return {std::nullopt, &std::get<Instanced>(mode->value).values};
}

}  // namespace

// Plans a channel without touching the device, so record_draw can also call it just to count
// textures. The same settings and starting binding give the same plan, which keeps that count
// equal to what prepare_channel later makes. The counter comes back moved on by one for each
// upload.
ChannelPlan plan_channel(std::uint32_t c, const BitmaskChannelSettings& s, std::uint32_t& next_binding) {
    ChannelPlan plan;
    plan.first_binding = next_binding;
    std::vector<std::string> texts;
    // The order of the steps from here to the emphasis criteria decides the bindings: fill colour,
    // stroke colour, fill opacity, stroke opacity, stroke width, filter, selection. The uploads
    // are pushed in that same order.
    texts.push_back(color_step(plan, plan.fill_color, c, "fill_color", s.fill_color, next_binding));
    texts.push_back(color_step(plan, plan.stroke_color, c, "stroke_color", s.stroke_color, next_binding));
    const auto [fill_v, fill_d] = scalar_of<OpacityMode, InstancedOpacityParams>(s.fill_opacity);
    texts.push_back(scalar_step(plan, plan.fill_opacity, c, "fill_opacity", fill_v, fill_d, next_binding));
    const auto [stroke_v, stroke_d] = scalar_of<OpacityMode, InstancedOpacityParams>(s.stroke_opacity);
    texts.push_back(scalar_step(plan, plan.stroke_opacity, c, "stroke_opacity", stroke_v, stroke_d, next_binding));
    const auto [width_v, width_d] = scalar_of<SizeMode, InstancedSizeParams>(s.stroke_width);
    texts.push_back(scalar_step(plan, plan.stroke_width, c, "stroke_width", width_v, width_d, next_binding));

    const std::string cs = std::to_string(c);
    // The predicate names must be those the is_filtered_in and is_selected_in dispatchers build,
    // for example get_channel_is_filtered_in_0 for channel 0.
    const struct {
        const std::vector<EmphasisCriteria>& criteria;
        std::string predicate, data_name;
    } emphasis[2] = {{s.filtering_criteria, "get_channel_is_filtered_in_" + cs, "filter_data_channel_" + cs},
                     {s.selection_criteria, "get_channel_is_selected_in_" + cs, "select_data_channel_" + cs}};
    for (const auto& e : emphasis) {
        emphasis_mode::EmphasisPlan ep =
            emphasis_mode::plan_emphasis_criteria(e.criteria, e.predicate, e.data_name, next_binding);
        for (const auto& up : ep.uploads) plan.uploads.push_back(ChannelUpload{up.column, {}, up.label});
        // One binding for each column the criteria read: three uploads move the counter from 7 to
        // 10, and none leave it where it is.
        next_binding += static_cast<std::uint32_t>(ep.uploads.size());
        // Added even when the criteria list is empty, since the dispatchers call both predicates
        // for every channel.
        texts.push_back(std::move(ep.wgsl));
    }
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i) plan.wgsl += '\n';
        plan.wgsl += texts[i];
    }
    return plan;
}

// Plans the channel and makes its textures in upload order, so that texture i belongs to binding
// first_binding + i. The counter is moved on for the caller by plan_channel.
PreparedChannel prepare_channel(WGPUDevice device, WGPUQueue queue, std::uint32_t c,
                                const BitmaskChannelSettings& settings, std::uint32_t& next_binding) {
    PreparedChannel out{plan_channel(c, settings, next_binding), {}};
    for (const ChannelUpload& up : out.plan.uploads) {
        if (up.column) {
            DataTexture t = up.column->create_data_texture(device, queue, up.label);
            // The sample type follows the format of the texture actually made, because a WebGPU
            // bind group layout must agree with the texture bound to it.
            out.textures.push_back(PreparedColorTexture{std::move(t.view), texture_sample_type(t.format)});
        } else {
            // 32-bit float textures cannot be filtered in WebGPU without an optional feature, so
            // the palette is declared unfilterable.
            out.textures.push_back(PreparedColorTexture{create_channel_palette_texture(device, queue, up.palette, up.label),
                                                        WGPUTextureSampleType_UnfilterableFloat});
        }
    }
    return out;
}

// Uploads the colours as a texture one texel high, colour i at column i. Throws if the limits
// cannot be read, the palette is too wide, or the texture or its view cannot be made.
gpu::TextureView create_channel_palette_texture(WGPUDevice device, WGPUQueue queue,
                                                const std::vector<std::array<float, 4>>& colors,
                                                std::string_view label) {
    const gpu::Api& api = gpu::api();
    WGPULimits limits = WGPU_LIMITS_INIT;
    if (api.DeviceGetLimits(device, &limits) != WGPUStatus_Success)
        throw Error("Cannot read the GPU device's limits");
    // The width of the texture is the number of colours, so the limit is checked first to give a
    // readable message instead of a device error.
    if (colors.size() > limits.maxTextureDimension2D)
        throw Error("A palette of " + std::to_string(colors.size()) +
                    " colours is wider than the largest GPU texture (" + std::to_string(limits.maxTextureDimension2D) +
                    " texels)");
    // WebGPU has no textures of width 0, so an empty palette becomes a single black texel. It is
    // static so that the span below can point at it.
    static constexpr std::array<float, 4> kBlack{0.0f, 0.0f, 0.0f, 1.0f};
    const std::span<const std::array<float, 4>> texels = colors.empty() ? std::span(&kBlack, 1) : std::span(colors);
    const auto width = static_cast<std::uint32_t>(texels.size());

    WGPUTextureDescriptor desc = WGPU_TEXTURE_DESCRIPTOR_INIT;
    desc.label = gpu::sv(label);
    desc.usage = WGPUTextureUsage_TextureBinding | WGPUTextureUsage_CopyDst;
    desc.dimension = WGPUTextureDimension_2D;
    desc.size = WGPUExtent3D{width, 1, 1};
    desc.format = WGPUTextureFormat_RGBA32Float;
    desc.mipLevelCount = 1;
    desc.sampleCount = 1;
    gpu::Texture texture(api.DeviceCreateTexture(device, &desc));
    if (!texture) throw Error("Failed to create the texture " + std::string(label));

    std::vector<float> data;
    data.reserve(texels.size() * 4);
    for (const auto& c : texels) data.insert(data.end(), c.begin(), c.end());
    WGPUTexelCopyTextureInfo dst = WGPU_TEXEL_COPY_TEXTURE_INFO_INIT;
    dst.texture = texture.get();
    dst.origin = WGPUOrigin3D{0, 0, 0};
    WGPUTexelCopyBufferLayout src = WGPU_TEXEL_COPY_BUFFER_LAYOUT_INIT;
    src.offset = 0;
    // Four floats of 4 bytes per texel: 10 colours make a row of 160 bytes. Queue writes, unlike
    // copies from a buffer, do not need rows aligned to 256 bytes.
    src.bytesPerRow = 16 * width;
    src.rowsPerImage = 1;
    const WGPUExtent3D extent{width, 1, 1};
    api.QueueWriteTexture(queue, &dst, data.data(), data.size() * sizeof(float), &src, &extent);

    gpu::TextureView view(api.TextureCreateView(texture.get(), nullptr));
    if (!view) throw Error("Failed to create a view of the texture " + std::string(label));
    // Only the view leaves the function. In WebGPU a view keeps its texture alive, so the texture
    // handle may end here.
    return view;
}

// Builds the function that picks a channel's own function by channel number. For stroke_width and
// channel 1 the case reads: case 1u: { return get_channel_stroke_width_1(label_index); }. With no
// channels the list of cases is empty.
std::string channel_dispatch(std::string_view tmpl, std::string_view property, std::uint32_t num_channels) {
    std::string cases;
    for (std::uint32_t c = 0; c < num_channels; ++c) {
        if (c) cases += "\n        ";
        const std::string cs = std::to_string(c);
        cases += "case " + cs + "u: { return get_channel_" + std::string(property) + "_" + cs + "(label_index); }";
    }
    return ShaderBuilder(tmpl).define("stroke_or_fill_property", property).define("switch_cases", cases).into_string();
}

// Collects each colormap function once, because WGSL rejects a function declared twice and several
// channels may use the same colormap. Sorting by name makes the text independent of which channel
// uses which colormap first.
std::string colormap_functions(const std::vector<const ChannelPlan*>& plans) {
    std::map<std::string_view, std::string_view> sources;  // by function name, in byte order
    for (const ChannelPlan* plan : plans)
        for (const QuantitativeColormap c : plan->colormaps) {
            const auto cmap = shader_modules::colormaps::wgsl_source_and_name(c);
            // The map stores views, which outlive the local cmap, so the texts they point to must
            // be permanent.
            sources.emplace(cmap.name, cmap.source);
        }
    std::string out;
    for (const auto& [name, source] : sources) {
        if (!out.empty()) out += '\n';
        out += source;
    }
    return out;
}

std::string channel_functions(const std::vector<const ChannelPlan*>& plans) {
    std::string out;
    for (std::size_t i = 0; i < plans.size(); ++i) {
        if (i) out += '\n';
        out += plans[i]->wgsl;
    }
    return out;
}

std::string channel_dispatchers(std::uint32_t n) {
    // Each property here must be spelled as plan_channel spells it, since the names of the called
    // functions are built from it on both sides.
    const std::pair<std::string_view, std::string_view> table[] = {
        {tmpl::CHANNEL_COLOR_DISPATCH, "fill_color"},        {tmpl::CHANNEL_COLOR_DISPATCH, "stroke_color"},
        {tmpl::CHANNEL_SCALAR_DISPATCH, "fill_opacity"},     {tmpl::CHANNEL_SCALAR_DISPATCH, "stroke_opacity"},
        {tmpl::CHANNEL_SCALAR_DISPATCH, "stroke_width"},     {tmpl::CHANNEL_BOOL_DISPATCH, "is_filtered_in"},
        {tmpl::CHANNEL_BOOL_DISPATCH, "is_selected_in"}};
    std::string out;
    for (const auto& [t, property] : table) {
        if (!out.empty()) out += '\n';
        out += channel_dispatch(channel_template(t), property, n);
    }
    return out;
}

}  // namespace bitmask_layer

// ---- construction ------------------------------------------------------------------

BitmaskLayer::BitmaskLayer(ViewParams view, BitmaskLayerParams params)
    : view_(std::move(view)),
      params_(std::move(params)),
      placement_(view_, params_.bounds, params_.data_unit_mode_x, params_.data_unit_mode_y, params_.model_matrix) {
    // The placement is built from the members, not from the moved-from arguments. Members are
    // initialised in the order the class declares them, so view_ and params_ must stay declared
    // before placement_.
    const BitmaskLayerParams& p = params_;
    // Must come first: check_per_object_values divides by strides and keeps one slot per channel
    // setting, so shape, data length and channel count have to agree by then.
    bitmap_layer::check_image_params("bitmask layer", p.dimension_order, p.shape, p.data.len(),
                                     p.channel_settings.size());
    // A width in data units is measured along the y axis, as plan_raster does through the model
    // matrix, so only that axis is required to be in data units.
    if (p.stroke_width_unit_mode == UnitsMode::Data && p.data_unit_mode_y != UnitsMode::Data)
        throw Error("stroke_width_unit_mode cannot be 'data' when data_unit_mode_y is 'pixels' or 'normalized'");
    check_per_object_values();
}

// Per-object values must cover every object a drawn channel shows: checked
// once here, so that the raster, SVG and pick roads fail alike instead of the
// SVG failing where the GPU draws.  An outline width an object lacks is no
// fault: the object is then drawn without outline on every road.
void BitmaskLayer::check_per_object_values() const {
    // Works in two passes: one over the labels to find the largest object index in each channel,
    // then one over the channels to compare it with the length of each per-object column.
    const BitmaskLayerParams& p = params_;
    // Only channels with per-object values need the labels scanned.
    auto per_object = [](const auto& mode) { return mode && mode->per_element_len().has_value(); };
    bool any = false;
    for (const BitmaskChannelSettings& s : p.channel_settings) {
        // A channel that is neither filled nor stroked shows no object, so its columns may be of
        // any length. Picking has to allow for that.
        if (!s.stroked && !s.filled) continue;
        any = any || per_object(s.fill_color) || per_object(s.fill_opacity) || per_object(s.stroke_color) ||
              per_object(s.stroke_opacity);
        for (const auto& k : s.selection_criteria) any = any || k.per_element_len().has_value();
        for (const auto& k : s.filtering_criteria) any = any || k.per_element_len().has_value();
    }
    // Without per-object values the whole mask need not be read, which matters for large images.
    if (!any) return;
    const std::size_t c_dim = channel_dim_index(p.dimension_order);
    const std::uint64_t c_stride = bitmap_layer::compute_strides(p.shape)[c_dim];
    const std::uint64_t c_size = p.shape[c_dim];
    // For each channel, the number of values a per-object column must have: the largest object
    // index plus one, or 0 for a channel without objects.
    std::vector<std::uint64_t> needed(p.channel_settings.size(), 0);
    p.data.visit([&](auto values) {
        for (std::size_t i = 0; i < values.size(); ++i) {
            const std::int64_t label = label_of(values[i]);
            if (label == 0) continue;
            // Finds the label plane of element i. With the channel axis outermost, stride 12 and 3
            // channels, element 30 is in plane 30 / 12 = 2. With interleaved channels, stride 1,
            // element 7 is in plane 7 % 3 = 1, which is where the modulo counts.
            std::uint64_t& n = needed[(i / c_stride) % c_size];
            // Label 5 has index 4 and needs 5 values. The sum is done in 64 bits because the
            // largest 32-bit index plus one would wrap to 0.
            n = std::max<std::uint64_t>(n, std::uint64_t(object_index(label)) + 1);
        }
    });
    for (std::size_t c = 0; c < p.channel_settings.size(); ++c) {
        const BitmaskChannelSettings& s = p.channel_settings[c];
        if ((!s.stroked && !s.filled) || needed[c] == 0) continue;
        const std::string prefix = "channel_settings[" + std::to_string(c) + "].";
        auto require = [&](std::string_view key, const auto& encoding) {
            require_per_element_values(prefix + std::string(key), encoding, needed[c], "object label");
        };
        // Fill values are required only of filled channels and stroke values only of stroked ones,
        // matching what rasterize reads in each case. The criteria are read for either.
        if (s.filled) {
            require("fill_color", s.fill_color);
            require("fill_opacity", s.fill_opacity);
        }
        if (s.stroked) {
            require("stroke_color", s.stroke_color);
            require("stroke_opacity", s.stroke_opacity);
        }
        require("selection_criteria", s.selection_criteria);
        require("filtering_criteria", s.filtering_criteria);
    }
}

LayerBox make_bitmask_layer(Json params, const ViewParams& view) {
    BitmaskLayerParams p = json::read<BitmaskLayerParams>(params);
    return std::make_unique<BitmaskLayer>(view, std::move(p));
}

namespace {
// Registration happens when this object is constructed, during static initialisation, so no code
// has to call it.
const RegisterLayer kRegisterBitmaskLayer{"BitmaskLayer", &make_bitmask_layer};
}  // namespace

// There is nothing to load ahead of drawing, so this finishes at once and ignores the context;
// textures and rasters are made when the layer is drawn.
Task<PrepareResult> BitmaskLayer::prepare(const gpu::GpuContext*) { co_return PrepareResult::Complete; }

// ---- CPU raster and SVG ----------------------------------------------------------

namespace {

// A channel's outline widths in label texels: one for every object, or one
// per object.
struct StrokeTexels {
    // Holds exactly one entry when per_object is false, so rasterize may read element 0 unchecked.
    // A per-object list may be shorter than the labels reach.
    std::vector<float> values;
    bool per_object = false;
};

struct RasterPlan {
    // One entry per channel setting, in the same order. The factor is the number of raster pixels
    // along each side of a texel.
    std::vector<StrokeTexels> widths;
    std::uint32_t factor = 1;
};

// Outline widths and the supersampling factor.
// `cols` x `rows` is the number of texels rasterised: the factor keeps the
// raster within 2^24 texels.
RasterPlan plan_raster(const BitmaskLayerParams& p, const ViewParams& view, std::uint32_t cols, std::uint32_t rows,
                       float layer_w, float layer_h) {
    // A texel's size is the length of the image of its y side: in pixels on
    // the screen, in data units through the model matrix; a turn keeps both.
    const Mat4f camera = view.camera_view.value_or(kBitmaskIdentity);
    const auto [side_x, side_y] = positioning::get_point_size(camera, 0.0f, 1.0f, layer_w, layer_h, p.data_unit_mode_x,
                                                              p.data_unit_mode_y, view.aspect_ratio_mode,
                                                              view.aspect_ratio_alignment_mode, p.model_matrix);
    const float ppt = positioning::axis_image_length(side_x, side_y);
    // Label texels per unit of stroke width. With 4 screen pixels per texel a width of 6 pixels is
    // 1.5 texels. A normalized 0.01 on a layer 400 pixels high is 4 pixels, so 1 texel. In data
    // units with a model matrix scaling y by 4, a width of 8 is 2 texels. A size of zero gives 0,
    // hence no outline, instead of a division by zero.
    float k = 0.0f;
    switch (p.stroke_width_unit_mode) {
        case UnitsMode::Data: {
            const Mat4f m = p.model_matrix.value_or(kBitmaskIdentity);
            const float s = positioning::axis_image_length(m[4], m[5]);
            k = s == 0.0f ? 0.0f : 1.0f / s;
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
            // An unstroked channel still gets an entry, so that the widths stay lined up with the
            // channels.
            w.values.push_back(0.0f);
        } else if (!s.stroke_width) {
            // No stroke width given means a width of 1 in the chosen unit.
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
            // Written as a negated comparison so that NaN also lands here, along with zero,
            // negative and infinite widths: all of them mean no outline.
            if (!(v > 0.0f) || !std::isfinite(v)) {
                v = 0.0f;
                continue;
            }
            // At 3 pixels per texel, a width of 0.1 texel is 0.3 pixel, which rounds to 0 and is
            // raised to 1 pixel, or one third of a texel.
            if (ppt_usable) v = std::max(std::round(v * ppt), 1.0f) / ppt;
            if (v > 0.0f) any_positive = true;
        }
        plan.widths.push_back(std::move(w));
    }

    std::uint32_t d = 1;
    if (cols != 0 && rows != 0 && ppt_usable && !p.channel_settings.empty() && any_positive) {
        double err = 0.0;
        // The error, in screen pixels, of drawing each outline a whole number of texels wide,
        // which is all a raster of one pixel per texel can show. A width of 1.5 texels at 4 pixels
        // per texel would be off by 0.5 * 4 = 2 pixels.
        for (const StrokeTexels& w : plan.widths)
            for (const float v : w.values)
                if (v > 0.0f) err = std::max(err, std::fabs(double(std::max(std::round(v), 1.0f)) - v) * ppt);
        // An error of up to about half a screen pixel is accepted and the factor stays 1; beyond
        // that the mask is supersampled.
        if (err > 0.5001) {
            // The factor is bounded by the pixel budget and by the screen resolution. For 1000 x
            // 1000 texels the budget allows 16 raster pixels per texel, so 4 per side; at 2.5
            // screen pixels per texel no more than 3 are useful, and 3 is taken. A range larger
            // than the budget gives 0 here, which is then raised to 1.
            const std::uint64_t per = 16777216ull / (std::uint64_t(cols) * rows);
            const double a = std::max(1.0, std::floor(std::sqrt(double(per))));
            const double b = std::max(1.0, std::ceil(double(ppt)));
            const double m = std::min(a, b);
            d = m >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(m);
        }
    }
    plan.factor = d;
    // Half a raster pixel is the least width that can show. At factor 1 a sample sits at 3.5; with
    // width 0.5 it looks at 4.0, the next texel, while a thinner outline would find only its own
    // texel on every side and vanish.
    const float min_width = 0.5f / static_cast<float>(d);
    for (StrokeTexels& w : plan.widths)
        for (float& v : w.values) v = v > 0.0f ? std::max(v, min_width) : 0.0f;
    return plan;
}

// An absent mode means fully opaque. For a column the index must lie inside it, which
// check_per_object_values ensures for what a channel draws.
float opacity_at(const std::optional<OpacityMode>& mode, std::size_t i) {
    if (!mode) return 1.0f;
    if (const float* v = std::get_if<float>(&mode->value)) return *v;
    return std::get<InstancedOpacityParams>(mode->value).values.get_f32(i);
}

}  // namespace

// Takes factor x factor samples in each texel of the range and composes all channels at each of
// them, later channels over earlier ones. The result is RGBA with straight alpha, the layer's
// opacity included, and its row 0 is the first row of the range.
bitmask_layer::MaskRaster BitmaskLayer::rasterize(const bitmask_layer::TexelRange& range) const {
    const BitmaskLayerParams& p = params_;
    const bitmap_layer::ImageGeometry g = geometry(p);
    const LayerRect& area = placement_.area();
    const RasterPlan plan = plan_raster(p, view_, range.cols, range.rows, area.width, area.height);
    const std::uint32_t d = plan.factor;

    bitmask_layer::MaskRaster out;
    out.factor = d;
    out.width = range.cols * d;  // d x cols x d x rows stays within 2^24 when d > 1
    out.height = range.rows * d;
    // Zero is transparent, so samples that no channel draws can simply be skipped.
    out.rgba.assign(std::size_t(out.width) * out.height * 4u, 0);

    struct Domains {
        std::pair<float, float> fill, stroke;
    };
    // The colour domains are taken once per channel, not again for every raster pixel.
    std::vector<Domains> domains;
    for (const BitmaskChannelSettings& s : p.channel_settings)
        domains.push_back({color_mode::cpu_domain(s.fill_color), color_mode::cpu_domain(s.stroke_color)});

    const float df = static_cast<float>(d);
    const float max_x = static_cast<float>(g.img_w) - 1.0f, max_y = static_cast<float>(g.img_h) - 1.0f;
    p.data.visit([&](auto values) {
        // (Construction keeps every index inside the data.)
        auto label_at = [&](std::uint32_t x, std::uint32_t y, std::uint32_t c) -> std::int64_t {
            // An index outside the data counts as label 0, so it reads as background.
            const std::optional<std::size_t> idx = bitmap_layer::element_index(g, x, y, c, values.size());
            return idx ? label_of(values[*idx]) : 0;
        };
        for (std::uint32_t j = 0; j < out.height; ++j) {
            for (std::uint32_t i = 0; i < out.width; ++i) {
                // Samples lie at the centres of raster pixels, in texel coordinates of the whole
                // mask. With factor 2, range.col 10 and i = 5, tx is 10 + 5.5 / 2 = 12.75, inside
                // texel column 10 + 5 / 2 = 12.
                const float tx = static_cast<float>(range.col) + (static_cast<float>(i) + 0.5f) / df;
                const float ty = static_cast<float>(range.row) + (static_cast<float>(j) + 0.5f) / df;
                const std::uint32_t col = range.col + i / d, row = range.row + j / d;
                float r = 0.0f, gr = 0.0f, b = 0.0f, a = 0.0f;
                bool any = false;
                for (std::uint32_t c = 0; c < p.channel_settings.size(); ++c) {
                    const BitmaskChannelSettings& s = p.channel_settings[c];
                    if (!s.stroked && !s.filled) continue;
                    const std::int64_t label = label_at(col, row, c);
                    if (label == 0) continue;
                    const std::uint32_t li = object_index(label);
                    // A filtered object is skipped for this channel only. Its label still counts
                    // as a neighbour below, so an object beside it keeps its outline along their
                    // common border.
                    if (!emphasis_mode::cpu_is_included(s.filtering_criteria, li)) continue;
                    const bool selected = emphasis_mode::cpu_is_included(s.selection_criteria, li);

                    const StrokeTexels& widths = plan.widths[c];
                    float w = 0.0f;
                    if (!widths.per_object) w = widths.values[0];
                    else if (li < widths.values.size()) w = widths.values[li];

                    bool edge = false;
                    if (w > 0.0f) {
                        // A sample belongs to the outline if any of eight points, at distance w
                        // along the axes and at the corners of that square, carries another label
                        // or background. The outline therefore lies inside the object, never
                        // outside it.
                        const float offsets[8][2] = {{w, 0}, {-w, 0}, {0, w}, {0, -w},
                                                     {w, w}, {-w, w}, {w, -w}, {-w, -w}};
                        for (const auto& o : offsets) {
                            // Clamping makes the mask's own border no edge: at column 99 of 100, a
                            // point at 101.5 is read as column 99 again and finds the same label.
                            // It also keeps the casts below within range. The limits are those of
                            // the whole mask, not of the range, so a part drawn alone gets the
                            // same outlines as within the whole.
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
                        // The grey used when no background colour is set must stay the same as the
                        // one write_channel sends to the GPU, or the two roads would differ.
                        color = emphasis_mode::style_value(
                            !selected, s.enable_background_stroke_color, s.background_stroke_color, Rgb{200, 200, 200},
                            [&] {
                                return color_mode::cpu_fill_color(s.stroke_color, li, domains[c].stroke.first,
                                                                  domains[c].stroke.second);
                            });
                        alpha = emphasis_mode::style_value(!selected, s.enable_background_stroke_opacity,
                                                           s.background_stroke_opacity,
                                                           [&] { return opacity_at(s.stroke_opacity, li); });
                    } else if (s.filled) {
                        color = emphasis_mode::style_value(
                            !selected, s.enable_background_fill_color, s.background_fill_color, Rgb{200, 200, 200},
                            [&] {
                                return color_mode::cpu_fill_color(s.fill_color, li, domains[c].fill.first,
                                                                  domains[c].fill.second);
                            });
                        alpha = emphasis_mode::style_value(!selected, s.enable_background_fill_opacity,
                                                           s.background_fill_opacity,
                                                           [&] { return opacity_at(s.fill_opacity, li); });
                    } else {
                        // A channel with outlines only leaves the inside of its objects to the
                        // other channels.
                        continue;
                    }
                    // An object whose opacity is not a number is not drawn in
                    // the channel; other opacities are clamped to [0, 1].
                    if (std::isnan(alpha)) continue;
                    alpha = opacity_in_range(alpha);
                    // The mix starts from black and moves towards the channel's colour by its
                    // alpha, while the total alpha is the largest one, not a sum. Red 1 at 0.5
                    // leaves r = 0.5; a second channel with red 0 at 0.5 brings r to 0.25 while a
                    // stays 0.5, and the division below yields 0.25 / 0.5 = 0.5.
                    r += (float(color.r) / 255.0f - r) * alpha;
                    gr += (float(color.g) / 255.0f - gr) * alpha;
                    b += (float(color.b) / 255.0f - b) * alpha;
                    if (std::isnan(a) || alpha > a) a = alpha;
                    any = true;
                }
                if (!any) continue;
                // The mix is weighted by the channels' alphas: back to straight colour.
                if (a > 0.0f) {
                    r /= a;
                    gr /= a;
                    b /= a;
                } else {
                    r = gr = b = 0.0f;
                }
                // Applied after the division, so that the layer's opacity fades the result without
                // changing its colour.
                a *= p.opacity;
                std::uint8_t* px = out.rgba.data() + (std::size_t(j) * out.width + i) * 4u;
                // The clamp is needed: two channels of red 1 at alpha 0.5 mix to 0.75, and
                // dividing by the alpha 0.5 gives 1.5.
                px[0] = color_mode::fraction_to_byte(std::clamp(r, 0.0f, 1.0f));
                px[1] = color_mode::fraction_to_byte(std::clamp(gr, 0.0f, 1.0f));
                px[2] = color_mode::fraction_to_byte(std::clamp(b, 0.0f, 1.0f));
                px[3] = color_mode::fraction_to_byte(std::clamp(a, 0.0f, 1.0f));
            }
        }
    });
    return out;
}

Task<void> BitmaskLayer::draw_svg(two::svg::SvgContext& svg) { co_await draw_tile_svg(svg, false); }

// Decides first whether anything shows, then which texels to rasterise, then how to place the
// raster. Setting cut_near asks for the cut to the part near the view even when the output shows
// the layer's whole area.
Task<void> BitmaskLayer::draw_tile_svg(two::svg::SvgContext& svg, bool cut_near) {
    const BitmaskLayerParams& p = params_;
    const bitmap_layer::ImageGeometry g = geometry(p);
    const LayerPlacement& placement = placement_.pixels();
    const LayerRect& area = placement.rect;
    const auto [ox, oy] = bitmap_layer::image_origin(p.pixel_offset);
    const auto [pos_x, pos_y] = placement.position(ox, oy);
    const auto [size_w, size_h] = placement.size(static_cast<float>(g.img_w), static_cast<float>(g.img_h));
    const double px = pos_x, sw = size_w, sh = size_h;
    const double lw = area.width, lh = area.height;
    // Layer positions run upwards and SVG runs downwards. In a layer 100 high, a mask 30 high at y
    // = 20 has its top at 100 - 20 - 30 = 50.
    const double top = lh - double(pos_y) - sh;
    const far_geometry::NdcPlacement& place = placement_.ndc();
    // Where the map neither turns nor shears the mask, its box (a mirrored
    // one has a negative size) must meet the layer's; a turned one is
    // placed by svg_far_image.
    const bool turned = !(place.x[1] == 0.0 && place.y[0] == 0.0);
    // An area the output does not show (of no size, or wholly beside it)
    // writes nothing, as the raster draws nothing of it.
    const auto shown = far_geometry::shown_part(area, view_.width, view_.height);
    // The minimum and maximum of both ends make the test hold for a mirrored mask with a negative
    // size. Since visible implies shown, the optional can be dereferenced after the early return
    // below.
    const bool visible = shown && (turned || (std::fmin(px, px + sw) < lw && std::fmax(px, px + sw) > 0.0 &&
                                    std::fmin(top, top + sh) < lh && std::fmax(top, top + sh) > 0.0));
    // A mask without pixels has nothing to show (and no PNG can hold it).
    if (!visible || g.img_w == 0 || g.img_h == 0) {
        two::svg::update_svg(svg, {});
        co_return;
    }

    // Of an area larger than the output (or a tile of one), only the texels
    // under the shown part (and a few pixels around it) are rasterised, at
    // the supersampling the output needs: what is built and written is then
    // bounded by the output, and the outlines come out as thick as the
    // raster draws them, however little of the mask is shown.
    bitmask_layer::TexelRange range{0, 0, g.img_w, g.img_h};
    const bool cut = !turned && (cut_near || shown->x0 > 0.0 || shown->y0 > 0.0 || shown->x1 < lw || shown->y1 < lh);
    // The texel grid in SVG pixels of the layer: texel column k spans
    // [sx0 + k su, sx0 + (k + 1) su], row k (from the top) likewise.
    const auto ndc = place(ox, oy + double(g.img_h));
    // Turns normalized device coordinates, -1 to 1, into SVG pixels. In a layer 400 wide, an x of
    // -0.5 becomes 100 and a step of 0.01 per texel becomes 2 pixels. The y axis is flipped, and
    // the point used is the image's top edge, where row 0 starts.
    const double sx0 = (ndc[0] + 1.0) * 0.5 * lw, su = place.x[0] * 0.5 * lw;
    const double sy0 = (1.0 - ndc[1]) * 0.5 * lh, sv = place.y[1] * 0.5 * lh;
    // The sum is finite only if all four terms are, so one test covers them. A zero step would
    // divide by zero in span. When the grid cannot be used, the range stays the whole mask.
    const bool grid_ok = std::isfinite(sx0 + su + sy0 + sv) && su != 0.0 && sv != 0.0;
    if (cut && grid_ok) {
        constexpr double kAround = 2.0;  // SVG pixels around the shown part
        const auto span = [](double start, double step, double lo, double hi, std::uint32_t count) {
            // With start 0, step 4 and a shown part from 10 to 30, the ends are (10 - 2) / 4 = 2
            // and (30 + 2) / 4 = 8, so texels 2 to 7 are taken. A mirrored axis has a negative
            // step and swaps the ends, hence the minimum and maximum. Both ends are clamped to the
            // mask before the conversion to integers.
            const double t0 = (lo - kAround - start) / step, t1 = (hi + kAround - start) / step;
            const double first = std::clamp(std::floor(std::fmin(t0, t1)), 0.0, double(count));
            const double end = std::clamp(std::ceil(std::fmax(t0, t1)), 0.0, double(count));
            return std::pair{static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(std::fmax(end - first, 0.0))};
        };
        const auto [c0, nc] = span(sx0, su, shown->x0, shown->x1, g.img_w);
        const auto [r0, nr] = span(sy0, sv, shown->y0, shown->y1, g.img_h);
        if (nc == 0 || nr == 0) {
            two::svg::update_svg(svg, {});
            co_return;
        }
        range = {c0, r0, nc, nr};
    }
    const bool part_only = range.cols != g.img_w || range.rows != g.img_h;
    const bitmask_layer::MaskRaster raster = rasterize(range);
    two::TwoImage image;
    // The layer's opacity is already in the raster's alpha; setting it here too would apply it
    // twice.
    image.opacity = 1.0;
    image.pixelated = true;
    const double rw = raster.width, rh = raster.height;
    // A function and not a value, so that the PNG is encoded only in the branches that embed the
    // raster whole.
    const auto href = [&] {
        return "data:image/png;base64," + text::base64_encode(png::encode_rgba8(raster.rgba, raster.width, raster.height));
    };
    // The raster at its own size in a group that places and scales it.
    const auto scaled_raster = [&](double tx, double ty, double kx, double ky) {
        // The image is moved into the group, so this may run only once per draw. The scale sits on
        // the group because a mirrored mask needs a negative one, while an SVG image may not have
        // a negative width or height.
        image.href = href();
        image.x = 0.0;
        image.y = 0.0;
        image.width = rw;
        image.height = rh;
        two::TwoGroup scaled;
        scaled.translate = std::pair<double, double>(tx, ty);
        scaled.scale = std::pair<double, double>(kx, ky);
        scaled.children.emplace_back(std::move(image));
        return two::TwoElement(std::move(scaled));
    };
    std::vector<two::TwoElement> placed;
    if (part_only) {
        // The range's texels in layer units: columns from ox, rows from the
        // image's top edge down.
        const double bottom = double(oy) + double(g.img_h) - double(range.row) - double(range.rows);
        // Rows count from the top but the lower edge is wanted in upward units: with oy = 0, 100
        // rows, range.row 10 and 20 rows taken, the bottom is at 100 - 10 - 20 = 70.
        if (auto part = far_geometry::svg_far_image(place, *shown, double(ox) + double(range.col), bottom,
                                                    range.cols, range.rows, raster.rgba, raster.width, raster.height,
                                                    image, true)) {
            placed = std::move(*part);
        } else {
            // One raster pixel covers a factor-th of a texel: a texel 6 pixels wide at factor 3
            // gives a scale of 2.
            placed.push_back(scaled_raster(sx0 + double(range.col) * su, sy0 + double(range.row) * sv,
                                           su / raster.factor, sv / raster.factor));
        }
    } else if (auto part = far_geometry::svg_far_image(place, *shown, ox, oy, g.img_w, g.img_h, raster.rgba,
                                                       raster.width, raster.height, image, cut_near)) {
        // A mask reaching far beyond the view (only its part near the view)
        // or turned.
        placed = std::move(*part);
    } else if (sw == rw && sh == rh) {
        // The raster already has the size it is shown at, so no scaling group is needed. The
        // equality also means that the size is positive and not mirrored.
        image.href = href();
        image.x = px;
        image.y = top;
        image.width = sw;
        image.height = sh;
        placed.emplace_back(std::move(image));
    } else {
        placed.push_back(scaled_raster(px, top, sw / rw, sh / rh));
    }
    two::TwoGroup outer;
    outer.id = p.layer_id;
    outer.translate = std::pair<double, double>(area.left, area.top);
    // The placed image may reach beyond the layer's area, so the group clips it to that area, in
    // the group's own coordinates.
    outer.clip_rect = two::TwoClipRect{0.0, 0.0, lw, lh};
    outer.children = std::move(placed);
    std::vector<two::TwoElement> elements;
    elements.emplace_back(std::move(outer));
    two::svg::update_svg(svg, elements);
    co_return;
}

// ---- picking ---------------------------------------------------------------------

std::optional<LayerPickingResult> BitmaskLayer::pick(float screen_x, float screen_y,
                                                     const std::optional<DataCoord>& data_coord) {
    // Reports the texel under the pointer and the label each channel holds there, including
    // channels that are neither filled nor stroked. Picking needs both axes in data units;
    // otherwise, or when no texel is hit, there is no result.
    const BitmaskLayerParams& p = params_;
    if (p.data_unit_mode_x != UnitsMode::Data || p.data_unit_mode_y != UnitsMode::Data) return std::nullopt;
    const bitmap_layer::ImageGeometry g = geometry(p);
    const auto texel =
        bitmap_layer::picked_texel(placement_, screen_x, screen_y, data_coord, p.pixel_offset, g);
    if (!texel) return std::nullopt;
    const auto [column, row] = *texel;

    LayerPickingResult result;
    result.layer_id = p.layer_id;
    result.info.emplace("x", std::to_string(column));
    result.info.emplace("y", std::to_string(row));
    const std::size_t len = p.data.len();
    for (std::size_t c = 0; c < p.channel_settings.size(); ++c) {
        const auto idx = bitmap_layer::element_index(g, column, row, static_cast<std::uint32_t>(c), len);
        // A channel without an element at this texel gets no entry, rather than a label of 0.
        if (!idx) continue;
        // The label is read through f32 as in drawing, so that the filter is asked about the same
        // object. The text shown comes from the stored element itself.
        const float value = p.data.get_f32(*idx);
        const std::int64_t label = saturating_f32_to_i64(value);
        // The constructor leaves the columns of undrawn channels unchecked, so a label can point
        // past the end of a criteria column here. criteria_hold is therefore asked before the
        // filter is evaluated.
        const auto& filter = p.channel_settings[c].filtering_criteria;
        std::string text;
        // A label beyond the criteria's columns is not taken as filtered out.
        if (label != 0 && criteria_hold(filter, object_index(label)) &&
            !emphasis_mode::cpu_is_included(filter, object_index(label)))
            text = "0";
        else if (!std::isfinite(value))
            text = "0";  // a label that is not finite is label 0, no object
        else
            text = p.data.format_element(*idx);
        result.info.emplace("channel_" + std::to_string(c), std::move(text));
    }
    return result;
}

// ---- GPU --------------------------------------------------------------------------

Task<void> BitmaskLayer::draw_gpu(const gpu::GpuContext& gpu, WGPURenderPassEncoder pass) {
    // An empty share makes record_draw build its channel textures and shader afresh. Passing one
    // share to several draws of this layer lets them reuse both.
    TileShare own;
    record_draw(gpu, pass, own);
    co_return;
}

namespace {

// Writes one element of the channel table. Uniform values come from the plan, while switches and
// background styles come from the settings. Every field name must exist in
// kBitmaskChannelUniforms.
void write_channel(UniformWriter<kBitmaskChannelUniforms> u, const BitmaskChannelSettings& s,
                   const bitmask_layer::ChannelPlan& plan) {
    u.u32("fill_color_mode", plan.fill_color.mode);
    u.vec4("fill_color_static", plan.fill_color.static_color);
    u.u32("fill_color_reverse", plan.fill_color.reverse);
    u.vec2("fill_color_domain", plan.fill_color.domain[0], plan.fill_color.domain[1]);
    u.u32("stroke_color_mode", plan.stroke_color.mode);
    u.vec4("stroke_color_static", plan.stroke_color.static_color);
    u.u32("stroke_color_reverse", plan.stroke_color.reverse);
    u.vec2("stroke_color_domain", plan.stroke_color.domain[0], plan.stroke_color.domain[1]);
    u.f32("fill_opacity", plan.fill_opacity);
    u.f32("stroke_opacity", plan.stroke_opacity);
    // Passed on in the unit the user chose; the unit itself goes into the layer's part of the
    // block as stroke_width_unit_mode. plan_raster makes the conversion to texels for the CPU
    // road.
    u.f32("stroke_width", plan.stroke_width);
    u.u32("filled", s.filled ? 1u : 0u);
    u.u32("stroked", s.stroked ? 1u : 0u);
    u.vec4("background_fill_color", rgb_fractions(s.background_fill_color.value_or(Rgb{200, 200, 200})));
    u.vec4("background_stroke_color", rgb_fractions(s.background_stroke_color.value_or(Rgb{200, 200, 200})));
    u.f32("background_fill_opacity", s.background_fill_opacity.value_or(0.0f));
    u.f32("background_stroke_opacity", s.background_stroke_opacity.value_or(0.0f));
    u.f32("background_stroke_width", s.background_stroke_width.value_or(0.0f));
    u.u32("enable_background_fill_color", s.enable_background_fill_color ? 1u : 0u);
    u.u32("enable_background_stroke_color", s.enable_background_stroke_color ? 1u : 0u);
    // The flag needs both the switch and a value, so that the 0.0 written above for a missing
    // opacity is not taken for a wish to hide the object. The colour flags follow the switch
    // alone, since a missing colour has a grey to fall back on.
    u.u32("enable_background_fill_opacity", s.enable_background_fill_opacity && s.background_fill_opacity ? 1u : 0u);
    u.u32("enable_background_stroke_opacity",
          s.enable_background_stroke_opacity && s.background_stroke_opacity ? 1u : 0u);
    u.u32("enable_background_stroke_width", s.enable_background_stroke_width && s.background_stroke_width ? 1u : 0u);
}

}  // namespace

// Records one draw of the mask into the pass. The share carries the channel textures and the
// shader text from one draw to the next. The label texture and the uniforms are made anew each
// time, since the view's part of the uniforms may differ.
void BitmaskLayer::record_draw(const gpu::GpuContext& ctx, WGPURenderPassEncoder pass, TileShare& share) const {
    const BitmaskLayerParams& p = params_;
    const bitmap_layer::ImageGeometry g = geometry(p);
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

    const std::size_t n = p.channel_settings.size();
    // The channel table is the tail of the block, so the size grows with the number of channels
    // and is checked against the device before the buffer is made.
    const std::uint64_t buffer_size = kBitmaskLayerUniforms.size_with_elements(n);
    const std::uint64_t max_size = std::min(limits.maxStorageBufferBindingSize, limits.maxBufferSize);
    if (buffer_size > max_size)
        throw Error("BitmaskLayer: " + std::to_string(n) + " channels need a " + std::to_string(buffer_size) +
                    "-byte storage buffer, more than the device allows (" + std::to_string(max_size) + " bytes)");

    // The textures are counted before any is made: the fragment stage samples
    // the label texture and every channel texture.
    {
        // A trial run of the plans: bindings 0 and 1 belong to the uniform block and the label
        // texture, so channels start at 2. Only the number of uploads is kept, and the count
        // starts at 1 for the label texture.
        std::uint32_t next = 2;
        std::uint64_t count = 1;
        for (std::uint32_t c = 0; c < n; ++c) count += bitmask_layer::plan_channel(c, p.channel_settings[c], next).uploads.size();
        if (count > limits.maxSampledTexturesPerShaderStage)
            throw Error("BitmaskLayer: the channels' encodings need " + std::to_string(count) +
                        " textures, more than one shader stage of the device may sample (" +
                        std::to_string(limits.maxSampledTexturesPerShaderStage) + ")");
    }

    // 1-2. The uniforms and channel table (written in 3), the labels, then the
    // channels.
    Bindings b;
    // Takes the first binding and the label texture the second. The order matters, because the
    // channels' WGSL has its binding numbers written in, counted from what comes after these two.
    const gpu::Buffer buffer = uniform_block(ctx, b, "BitmaskLayer Storage Buffer for Uniforms", buffer_size,
                                             WGPUShaderStage_Vertex | WGPUShaderStage_Fragment);
    DataTexture mask = p.data.create_data_texture(device, queue, "Bitmask Data Texture");
    b.texture(mask.view.get(), texture_sample_type(mask.format), WGPUShaderStage_Fragment);
    if (!share.channels) {
        std::vector<bitmask_layer::PreparedChannel> prepared;
        prepared.reserve(n);
        std::uint32_t next = b.next();
        for (std::uint32_t c = 0; c < n; ++c) {
            // prepare_channel moves the counter it is given, so it works on a copy and next is
            // moved by the textures made. Both come to the same number, one binding per texture.
            std::uint32_t first = next;
            prepared.push_back(bitmask_layer::prepare_channel(device, queue, c, p.channel_settings[c], first));
            next += static_cast<std::uint32_t>(prepared.back().textures.size());
        }
        share.channels = std::move(prepared);
    }
    const std::vector<bitmask_layer::PreparedChannel>& channels = *share.channels;
    // Bound in channel order and, within a channel, in upload order, to match the numbers in the
    // text. This runs for shared channels too, since the bindings belong to this draw.
    for (const auto& ch : channels) b.textures(ch.textures, WGPUShaderStage_Fragment);
    // Pointers into the share's channels, which therefore must not change until the draw is
    // recorded.
    std::vector<const bitmask_layer::ChannelPlan*> plans;
    for (const auto& ch : channels) plans.push_back(&ch.plan);

    // 3. Uniforms and the channel table.
    Bytes bytes(static_cast<std::size_t>(buffer_size), 0);
    UniformWriter<kBitmaskLayerUniforms> u(bytes);
    u.vec2("layer_size", inner.width, inner.height);
    u.mat4("camera_view", view_.camera_view.value_or(kBitmaskIdentity));
    u.u32("data_unit_mode_x", static_cast<std::uint32_t>(p.data_unit_mode_x));
    u.u32("data_unit_mode_y", static_cast<std::uint32_t>(p.data_unit_mode_y));
    u.u32("aspect_ratio_mode", static_cast<std::uint32_t>(view_.aspect_ratio_mode));
    u.u32("aspect_ratio_alignment_mode", static_cast<std::uint32_t>(view_.aspect_ratio_alignment_mode));
    u.vec2("img_size", static_cast<float>(g.img_w), static_cast<float>(g.img_h));
    u.vec2("pixel_offset", p.pixel_offset ? static_cast<float>(p.pixel_offset->first) : 0.0f,
           p.pixel_offset ? static_cast<float>(p.pixel_offset->second) : 0.0f);
    u.mat4("model_matrix", p.model_matrix.value_or(kBitmaskIdentity));
    u.f32("opacity", p.opacity);
    u.u32("stroke_width_unit_mode", static_cast<std::uint32_t>(p.stroke_width_unit_mode));
    u.u32("x_stride", g.x_stride);
    u.u32("y_stride", g.y_stride);
    u.u32("c_stride", g.c_stride);
    u.u32("num_channels", static_cast<std::uint32_t>(n));
    // A mask reaching far beyond the view, or in a view the f32 chain would
    // lose, is drawn cut to the part near the view (as the bitmap layer's).
    const bitmap_layer::ImageCut cut = bitmap_layer::image_cut(placement_, p.pixel_offset, g, *area);
    // Nothing of the mask is near the view, so neither the uniforms nor a draw call are issued.
    if (cut.empty) return;
    bitmap_layer::write_cut(u, cut);
    // Element i describes channel i, the same number the dispatchers use in their cases.
    for (std::size_t i = 0; i < n; ++i)
        write_channel(u.element<kBitmaskChannelUniforms>("channels", i), p.channel_settings[i], channels[i].plan);

    // A WebGPU queue write takes effect before command buffers submitted after it, so the values
    // are in place when the recorded draw runs.
    write_buffer(ctx, buffer, bytes.data(), bytes.size());

    // 4. Shader, pipeline and commands.
    if (share.format != mask.format) {
        // The text depends on the label texture's format and on the channels. The channels are
        // fixed within a share, so comparing the format is enough to know whether the stored text
        // still fits.
        const std::string colormaps = bitmask_layer::colormap_functions(plans);
        const std::string functions = bitmask_layer::channel_functions(plans);
        const std::string dispatchers = bitmask_layer::channel_dispatchers(static_cast<std::uint32_t>(n));
        share.source = layer_shader("bitmask_layer.wgsl")
                           .define("image_quad", shader_modules::embedded_template("image_quad.wgsl"))
                           .inject_dtype("mask_data", mask.format)
                           .define("colormap_functions", colormaps)
                           .define("channel_functions", functions)
                           .define("channel_dispatchers", dispatchers)
                           .into_string();
        share.format = mask.format;
    }
    const std::string& source = share.source;
    // The text stays owned by the share, so the share must live until the draw has been recorded.
    DrawDescription d{source, {"BitmaskLayer BGL", "BitmaskLayer BG", "bitmask_layer.wgsl", "BitmaskLayer PLD",
                               "BitmaskLayer RPD"}};
    d.topology = WGPUPrimitiveTopology_TriangleList;
    // Six vertices are the two triangles of the plain quad. Eighteen make six triangles, enough
    // for a polygon of eight corners, the most a quad can have after being cut by four straight
    // sides.
    d.vertices = cut.corners.empty() ? 6 : 18;
    draw_layer(ctx, pass, cut.in_viewport(*area), b, d);
}

}  // namespace zelto::layers
