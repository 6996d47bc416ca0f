/*
 * Turns a colour mode into colours by two routes. For the GPU, plan_color_module chooses shader
 * text, columns to upload, an optional palette and uniform values without touching a device;
 * prepare then creates the textures and hands the rest on. For the CPU, cpu_fill_color works out
 * the colour of one item, using the range that cpu_domain gives for quantitative modes. When fill
 * and stroke share a shader, the fill is prepared first, because the stroke needs to know which
 * colormap function is already defined.
 */
#include "zelto_core/color_mode.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string_view>

#include "zelto_core/colormaps_categorical.hpp"
#include "zelto_core/gpu/wgpu_api.hpp"
#include "zelto_core/shader_builder.hpp"
#include "zelto_core/shader_modules/colormaps.hpp"

namespace zelto::color_mode {

namespace {

// Every shader name built here starts with this text, so it must agree with the names in the
// templates, including those that module_template renames for strokes.
std::string_view prefix(Attribute a) { return a == Attribute::Fill ? "fill_color" : "stroke_color"; }

// The search goes on behind each match in the original text, so inserted text is never searched
// again. `from` must not be empty, or the position would not advance.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    std::size_t start = 0;
    for (std::size_t pos = text.find(from); pos != std::string_view::npos; pos = text.find(from, start)) {
        out.append(text.substr(start, pos - start));
        out.append(to);
        start = pos + from.size();
    }
    out.append(text.substr(start));
    return out;
}

// The module template of a variant for the attribute.  Stroke templates are
// the fill templates with every "fill_color" (variables, placeholders, uniform
// fields, the getter's name) renamed; they are made once and live as long as
// the program.
std::string_view module_template(std::string_view fill_file, Attribute a) {
    const std::string_view fill = shader_modules::embedded_template(fill_file);
    if (a == Attribute::Fill) return fill;
    struct Stroke {
        std::string uniform, rgb, interleaved, categorical, quantitative;
    };
    // Never destroyed: a call still running when the process's exit handlers
    // run may read it.
    static const Stroke& stroke = *[] {
        auto conv = [](std::string_view f) {
            return replace_all(shader_modules::embedded_template(f), "fill_color", "stroke_color");
        };
        return new Stroke{conv("encoding_fill_color_uniform.wgsl"), conv("encoding_fill_color_instanced_rgb.wgsl"),
                          conv("encoding_fill_color_instanced_rgb_interleaved.wgsl"),
                          conv("encoding_fill_color_categorical.wgsl"),
                          conv("encoding_fill_color_quantitative.wgsl")};
    }();
    if (fill_file == "encoding_fill_color_uniform.wgsl") return stroke.uniform;
    if (fill_file == "encoding_fill_color_instanced_rgb.wgsl") return stroke.rgb;
    if (fill_file == "encoding_fill_color_instanced_rgb_interleaved.wgsl") return stroke.interleaved;
    if (fill_file == "encoding_fill_color_categorical.wgsl") return stroke.categorical;
    // Any name not tested above ends here, so a further template needs its own field and its own
    // test.
    return stroke.quantitative;
}

std::string var(Attribute a, std::string_view suffix) { return std::string(prefix(a)) + "_" + std::string(suffix); }
std::string label(Attribute a, std::string_view part) {
    return std::string(prefix(a)) + " " + std::string(part) + " Texture";
}

// Takes two bindings: with b = 3 the labels are at 3 and the palette at 4. prepare adds the
// palette texture after the column textures to match.
std::string categorical_module(std::uint32_t b, DataTextureFormat labels, Attribute a) {
    return ShaderBuilder(module_template("encoding_fill_color_categorical.wgsl", a))
        .define_bidx(var(a, "labels"), b)
        .define_bidx(var(a, "palette"), b + 1)
        .inject_dtype(var(a, "labels"), labels)
        .into_string();
}

std::array<float, 4> rgba_of(const Rgb& c) {
    return {static_cast<float>(c.r) / 255.0f, static_cast<float>(c.g) / 255.0f, static_cast<float>(c.b) / 255.0f,
            1.0f};
}

Rgb rgb_of_fractions(float r, float g, float b) { return Rgb{fraction_to_byte(r), fraction_to_byte(g), fraction_to_byte(b)}; }

// A class code as an index into a palette of n > 0 colours: the code as f32,
// rounded toward zero to an integer (saturating; NaN and the infinities
// 0), wrapped into [0, n).
std::size_t palette_index(const NumericData& codes, std::size_t i, std::size_t n) {
    // The second remainder brings negative codes into range: with n = 10, code -1 gives -1, then
    // 9, and code 12 gives 2.
    const std::int64_t code = saturating_f32_to_i64(codes.get_f32(i));
    const auto m = static_cast<std::int64_t>(n);
    return static_cast<std::size_t>(((code % m) + m) % m);
}

}  // namespace

// The plan's uploads point at columns inside `mode`, so the mode must outlive them. The number of
// bindings taken from `b` on depends on the mode: none for a uniform colour, up to three for
// separate r, g and b columns.
ColorModulePlan plan_color_module(const ColorMode* mode, std::uint32_t b, Attribute a,
                                  std::optional<QuantitativeColormap> defined_elsewhere) {
    ColorModulePlan plan;
    // Without a mode the uniform template is used and all other fields of the plan keep their
    // defaults.
    if (!mode) {
        plan.wgsl = std::string(module_template("encoding_fill_color_uniform.wgsl", a));
        return plan;
    }
    plan.shader_mode = mode->shader_mode();
    if (const auto* p = std::get_if<Rgb>(&mode->value)) {
        plan.wgsl = std::string(module_template("encoding_fill_color_uniform.wgsl", a));
        plan.color = rgba_of(*p);
    } else if (const auto* p = std::get_if<InstancedRgbParams>(&mode->value)) {
        plan.wgsl = ShaderBuilder(module_template("encoding_fill_color_instanced_rgb.wgsl", a))
                        .define_bidx(var(a, "r"), b)
                        .define_bidx(var(a, "g"), b + 1)
                        .define_bidx(var(a, "b"), b + 2)
                        .inject_dtype(var(a, "r"), p->r_values.texture_format())
                        .inject_dtype(var(a, "g"), p->g_values.texture_format())
                        .inject_dtype(var(a, "b"), p->b_values.texture_format())
                        .into_string();
        // Listed in binding order, r, g, b: prepare keeps this order, and its textures carry no
        // binding number of their own.
        plan.uploads = {{&p->r_values, label(a, "r")}, {&p->g_values, label(a, "g")}, {&p->b_values, label(a, "b")}};
    } else if (const auto* p = std::get_if<InstancedRgbInterleavedParams>(&mode->value)) {
        plan.wgsl = ShaderBuilder(module_template("encoding_fill_color_instanced_rgb_interleaved.wgsl", a))
                        .define_bidx(var(a, "rgb"), b)
                        .inject_dtype(var(a, "rgb"), p->rgb_values.texture_format())
                        .into_string();
        plan.uploads = {{&p->rgb_values, label(a, "rgb")}};
    } else if (const auto* p = std::get_if<CategoricalParams>(&mode->value)) {
        plan.wgsl = categorical_module(b, p->codes.texture_format(), a);
        plan.uploads = {{&p->codes, label(a, "labels")}};
        const auto colors = colormaps_categorical::palette(p->colormap);
        plan.palette.emplace(colors.begin(), colors.end());
    } else if (const auto* p = std::get_if<CategoricalCustomParams>(&mode->value)) {
        plan.wgsl = categorical_module(b, p->values.texture_format(), a);
        plan.uploads = {{&p->values, label(a, "labels")}};
        // An empty custom colormap still gives a palette, only an empty one, so that
        // create_palette_texture makes a texture for binding b + 1.
        plan.palette.emplace();
        plan.palette->reserve(p->colormap.size());
        for (const Rgb& c : p->colormap) plan.palette->push_back(rgba_of(c));
    } else if (const auto* p = std::get_if<QuantitativeParams>(&mode->value)) {
        const auto cmap = shader_modules::colormaps::wgsl_source_and_name(p->colormap);
        // WGSL refuses two functions of the same name in one module. If the fill already brought
        // in this colormap, the source is left empty and only the name is filled in, so the stroke
        // calls the fill's function. With no colormap defined elsewhere the comparison is false.
        const bool shared = defined_elsewhere == p->colormap;
        plan.wgsl = ShaderBuilder(module_template("encoding_fill_color_quantitative.wgsl", a))
                        .define_bidx(var(a, "values"), b)
                        .inject_dtype(var(a, "values"), p->values.texture_format())
                        .define("colormap_fn_source", shared ? std::string_view{} : cmap.source)
                        .define("colormap_fn_name", cmap.name)
                        .into_string();
        plan.uploads = {{&p->values, label(a, "values")}};
        plan.reverse = p->reverse ? 1 : 0;
        // Without a domain in the mode the plan keeps its default one.
        if (p->domain) plan.domain = {p->domain->first, p->domain->second};
        // Recorded only when the source is part of this module, so a later stroke does not rely on
        // a function that is not there.
        if (!shared) plan.colormap_defined = p->colormap;
    }
    return plan;
}

namespace {

PreparedColorMode prepare(WGPUDevice device, WGPUQueue queue, const std::optional<ColorMode>& mode,
                          std::uint32_t b, Attribute a, std::optional<QuantitativeColormap> defined_elsewhere) {
    ColorModulePlan plan = plan_color_module(mode ? &*mode : nullptr, b, a, defined_elsewhere);
    PreparedColorMode out;
    // Column textures go first and the palette last, the order in which plan_color_module numbered
    // the bindings.
    for (const ColumnUpload& u : plan.uploads) {
        DataTexture t = u.column->create_data_texture(device, queue, u.label);
        out.textures.push_back(PreparedColorTexture{std::move(t.view), texture_sample_type(t.format)});
    }
    if (plan.palette) {
        // 32-bit float textures cannot be filtered unless an optional device feature is enabled,
        // so the bind group layout must declare this sample type.
        out.textures.push_back(PreparedColorTexture{create_palette_texture(device, queue, *plan.palette),
                                                    WGPUTextureSampleType_UnfilterableFloat});
    }
    out.wgsl = std::move(plan.wgsl);
    out.shader_mode = plan.shader_mode;
    out.color = plan.color;
    out.reverse = plan.reverse;
    out.domain = plan.domain;
    out.colormap_defined = plan.colormap_defined;
    return out;
}

}  // namespace

PreparedColorMode prepare_color_mode(WGPUDevice device, WGPUQueue queue, const std::optional<ColorMode>& mode,
                                     std::uint32_t first_binding) {
    return prepare(device, queue, mode, first_binding, Attribute::Fill, std::nullopt);
}

// Pass `fill` only when both modules end up in the same shader: the stroke may then omit a
// colormap function that the fill defines. With null the stroke module brings its own.
PreparedColorMode prepare_stroke_color(WGPUDevice device, WGPUQueue queue, const std::optional<ColorMode>& mode,
                                       std::uint32_t first_binding, const PreparedColorMode* fill) {
    return prepare(device, queue, mode, first_binding, Attribute::Stroke,
                   fill ? fill->colormap_defined : std::nullopt);
}

std::string categorical_wgsl(std::uint32_t b, DataTextureFormat labels) {
    return categorical_module(b, labels, Attribute::Fill);
}

std::string categorical_stroke_wgsl(std::uint32_t b, DataTextureFormat labels) {
    return categorical_module(b, labels, Attribute::Stroke);
}

gpu::TextureView create_palette_texture(WGPUDevice device, WGPUQueue queue,
                                        std::span<const std::array<float, 4>> colors) {
    const gpu::Api& api = gpu::api();
    WGPULimits limits = WGPU_LIMITS_INIT;
    // The width is checked before the texture is created so that the error can name the palette's
    // size: 9000 colours against a limit of 8192 throw here.
    if (api.DeviceGetLimits(device, &limits) != WGPUStatus_Success)
        throw Error("Cannot read the GPU device's limits");
    if (colors.size() > limits.maxTextureDimension2D)
        throw Error("A palette of " + std::to_string(colors.size()) +
                    " colours is wider than the largest GPU texture (" + std::to_string(limits.maxTextureDimension2D) +
                    " texels)");
    static constexpr std::array<float, 4> kBlack{0.0f, 0.0f, 0.0f, 1.0f};
    // WebGPU allows no texture of width 0, so an empty palette becomes one opaque black texel.
    // kBlack is static, which keeps the span valid for the rest of the function.
    const std::span<const std::array<float, 4>> texels = colors.empty() ? std::span(&kBlack, 1) : colors;
    const auto width = static_cast<std::uint32_t>(texels.size());

    WGPUTextureDescriptor desc = WGPU_TEXTURE_DESCRIPTOR_INIT;
    desc.label = gpu::sv("fill_color palette Texture");
    desc.usage = WGPUTextureUsage_TextureBinding | WGPUTextureUsage_CopyDst;
    desc.dimension = WGPUTextureDimension_2D;
    desc.size = WGPUExtent3D{width, 1, 1};
    desc.format = WGPUTextureFormat_RGBA32Float;
    desc.mipLevelCount = 1;
    desc.sampleCount = 1;
    gpu::Texture texture(api.DeviceCreateTexture(device, &desc));
    if (!texture) throw Error("Failed to create the texture fill_color palette Texture");

    std::vector<float> data;
    data.reserve(texels.size() * 4);
    for (const auto& c : texels) data.insert(data.end(), c.begin(), c.end());
    WGPUTexelCopyTextureInfo dst = WGPU_TEXEL_COPY_TEXTURE_INFO_INIT;
    dst.texture = texture.get();
    dst.origin = WGPUOrigin3D{0, 0, 0};
    WGPUTexelCopyBufferLayout src = WGPU_TEXEL_COPY_BUFFER_LAYOUT_INIT;
    src.offset = 0;
    // Four floats of 4 bytes make 16 bytes a texel, so three colours give a row of 48. A queue
    // write, unlike a copy from a buffer, does not need rows aligned to 256 bytes.
    src.bytesPerRow = 16 * width;
    src.rowsPerImage = 1;
    const WGPUExtent3D extent{width, 1, 1};
    // The data is copied before the call returns, so the local vector may go away afterwards.
    api.QueueWriteTexture(queue, &dst, data.data(), data.size() * sizeof(float), &src, &extent);

    gpu::TextureView view(api.TextureCreateView(texture.get(), nullptr));
    if (!view) throw Error("Failed to create a view of the texture fill_color palette Texture");
    return view;
}

std::uint8_t fraction_to_byte(float f) {
    // NaN is caught first because it would fail both comparisons below and reach the cast.
    if (std::isnan(f)) return 0;
    // Halves round away from zero: 0.5 gives 127.5 and so 128. The limits are applied before the
    // cast, since converting a float outside the range of the integer type is undefined; 1.2 gives
    // 306 and returns 255.
    const float v = std::round(f * 255.0f);
    if (v <= 0.0f) return 0;
    if (v >= 255.0f) return 255;
    return static_cast<std::uint8_t>(v);
}

// Gives the `lo` and `hi` for cpu_fill_color. Every mode but a quantitative one with its own
// domain gets 0 to 1.
std::pair<float, float> cpu_domain(const std::optional<ColorMode>& mode) {
    if (mode) {
        if (const auto* p = std::get_if<QuantitativeParams>(&mode->value); p && p->domain) return *p->domain;
    }
    return {0.0f, 1.0f};
}

// `lo` and `hi` matter only for quantitative modes. `i` is the item's index, not a position in the
// column, which differs for interleaved colours.
Rgb cpu_fill_color(const ColorMode* mode, std::size_t i, float lo, float hi) {
    if (!mode) return Rgb{0, 0, 0};
    if (const auto* p = std::get_if<Rgb>(&mode->value)) return *p;
    if (const auto* p = std::get_if<InstancedRgbParams>(&mode->value)) {
        // Columns hold 0 to 255, and the division and later multiplication leave whole values as
        // they were. The detour gives rounding and limits: 300 becomes 255, and NaN becomes 0.
        return rgb_of_fractions(p->r_values.get_f32(i) / 255.0f, p->g_values.get_f32(i) / 255.0f,
                                p->b_values.get_f32(i) / 255.0f);
    }
    if (const auto* p = std::get_if<InstancedRgbInterleavedParams>(&mode->value)) {
        // An index whose 3 i + 2 would wrap around is past any column.
        const std::size_t len = p->rgb_values.len();
        if (i > (SIZE_MAX - 2) / 3) {
            throw Error("index out of bounds: the len is " + std::to_string(len) + " but the element index is " +
                        std::to_string(i));
        }
        // Three values in a row make one colour: item 2 reads elements 6, 7 and 8.
        const std::size_t base = i * 3;
        return rgb_of_fractions(p->rgb_values.get_f32(base) / 255.0f, p->rgb_values.get_f32(base + 1) / 255.0f,
                                p->rgb_values.get_f32(base + 2) / 255.0f);
    }
    if (const auto* p = std::get_if<CategoricalParams>(&mode->value)) {
        const auto palette = colormaps_categorical::palette(p->colormap);
        const auto& c = palette[palette_index(p->codes, i, palette.size())];
        return rgb_of_fractions(c[0], c[1], c[2]);
    }
    if (const auto* p = std::get_if<CategoricalCustomParams>(&mode->value)) {
        // Keeps palette_index from dividing by zero, and gives the same black as the single texel
        // of create_palette_texture.
        if (p->colormap.empty()) return Rgb{0, 0, 0};
        return p->colormap[palette_index(p->values, i, p->colormap.size())];
    }
    // The one kind left after the tests above; std::get throws if the mode holds another, so a new
    // kind needs its branch before this line.
    const auto& q = std::get<QuantitativeParams>(mode->value);
    const float v = q.values.get_f32(i);
    // Maps lo to 0 and hi to 1: with 10 and 20, a value of 15 gives 0.5. If hi is not above lo,
    // the tiny divisor avoids a division by zero: v = lo gives 0, and values clearly above it are
    // cut to 1.
    float t = (v - lo) / std::max(hi - lo, 1e-20f);
    if (t < 0.0f) t = 0.0f;
    else if (t > 1.0f) t = 1.0f;
    // Reversed after the limits are applied, so 0.25 becomes 0.75 and a value below the domain
    // takes the colour at 1.
    if (q.reverse) t = 1.0f - t;
    const auto c = colormaps_quantitative::sample(q.colormap, t);
    return rgb_of_fractions(c[0], c[1], c[2]);
}

}  // namespace zelto::color_mode
