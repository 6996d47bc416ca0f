/*
 * Turns an optional size or opacity encoding into shader text, a uniform number and, for
 * per-element values, an uploaded texture. The four public wrappers differ just in the field name
 * they pass to prepare_user, which looks up the templates, splits the encoding and hands both to
 * prepare_scalar_mode. scalar_module_wgsl fills the same templates from a column's format alone,
 * without a device.
 */
#include "zelto_core/scalar_mode.hpp"

#include "zelto_core/shader_builder.hpp"

namespace zelto::scalar_mode {

namespace {

struct Texts {
    std::string_view uniform;
    std::string_view per_element;
    std::string name;   // "<field>_values"
    std::string label;  // "<field> values Texture"
};

// The field name is spliced into both file names, so it must match the embedded files:
// "fill_opacity" reads encoding_fill_opacity_uniform.wgsl and
// encoding_fill_opacity_instanced.wgsl. Both are looked up on each call, so a missing one throws
// even when the other would be used.
Texts texts(std::string_view field) {
    const std::string f(field);
    return Texts{shader_modules::embedded_template("encoding_" + f + "_uniform.wgsl"),
                 shader_modules::embedded_template("encoding_" + f + "_instanced.wgsl"), f + "_values",
                 f + " values Texture"};
}

// (uniform value, per-element column) of an encoding: absent gives 1.0 and no
// column, the uniform variant its number, the per-element variant 1.0 and its
// values.
template <class Mode>
std::pair<float, const NumericData*> split(const std::optional<Mode>& mode) {
    if (!mode) return {1.0f, nullptr};
    if (const auto* v = std::get_if<0>(&mode->value)) return {*v, nullptr};
    // The pointer refers into the caller's encoding, which must stay alive until the column has
    // been uploaded.
    return {1.0f, &std::get<1>(mode->value).values};
}

template <class Mode>
PreparedScalarMode prepare_user(WGPUDevice device, WGPUQueue queue, std::string_view field,
                                const std::optional<Mode>& mode, std::uint32_t binding) {
    const Texts t = texts(field);
    const auto [value, column] = split(mode);
    return prepare_scalar_mode(device, queue, value, t.name, t.uniform, t.per_element, column, binding, t.label);
}

}  // namespace

PreparedScalarMode prepare_scalar_mode(WGPUDevice device, WGPUQueue queue, float uniform_value, std::string_view name,
                                       std::string_view uniform_wgsl, std::string_view per_element_wgsl,
                                       const NumericData* values, std::uint32_t binding, std::string_view label) {
    PreparedScalarMode out;
    out.value = uniform_value;
    if (!values) {
        out.wgsl = std::string(uniform_wgsl);
        return out;
    }
    // The upload comes first because the resulting texel format decides the type written into the
    // shader.
    DataTexture t = values->create_data_texture(device, queue, label);
    // With name "fill_opacity_values", binding 3 and format R16Uint,
    // "{{fill_opacity_values_bidx}}" becomes "3" and "{{fill_opacity_values_dtype}}" becomes
    // "u32".
    out.wgsl = ShaderBuilder(per_element_wgsl).define_bidx(name, binding).inject_dtype(name, t.format).into_string();
    // The sample type comes from the same format as the injected type, so the bind group layout
    // and the shader agree. Setting the texture also makes binding_count() return 1.
    out.texture = PreparedColorTexture{std::move(t.view), texture_sample_type(t.format)};
    return out;
}

PreparedScalarMode prepare_stroke_width_mode(WGPUDevice device, WGPUQueue queue, const std::optional<SizeMode>& mode,
                                             std::uint32_t binding) {
    return prepare_user(device, queue, "stroke_width", mode, binding);
}

PreparedScalarMode prepare_size_mode(WGPUDevice device, WGPUQueue queue, const std::optional<SizeMode>& mode,
                                     std::uint32_t binding) {
    return prepare_user(device, queue, "point_radius", mode, binding);
}

PreparedScalarMode prepare_fill_opacity_mode(WGPUDevice device, WGPUQueue queue,
                                             const std::optional<OpacityMode>& mode, std::uint32_t binding) {
    return prepare_user(device, queue, "fill_opacity", mode, binding);
}

PreparedScalarMode prepare_stroke_opacity_mode(WGPUDevice device, WGPUQueue queue,
                                               const std::optional<OpacityMode>& mode, std::uint32_t binding) {
    return prepare_user(device, queue, "stroke_opacity", mode, binding);
}

std::string scalar_module_wgsl(std::string_view field, const NumericData* values, std::uint32_t binding) {
    const Texts t = texts(field);
    if (!values) return std::string(t.uniform);
    // Matches the text of a real preparation as long as texture_format() names the format that
    // create_data_texture gives the column.
    return ShaderBuilder(t.per_element)
        .define_bidx(t.name, binding)
        .inject_dtype(t.name, values->texture_format())
        .into_string();
}

}  // namespace zelto::scalar_mode
