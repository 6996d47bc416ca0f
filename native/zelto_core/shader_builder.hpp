// Assembly of WGSL shader sources from templates with named placeholders.
//
// A placeholder is a name between doubled braces ("{{scale}}").  A builder
// borrows its template until the first substitution that changes the text;
// every operation takes the builder by value and returns it, so a template is
// filled by a chain of calls:
//
//   std::string src = ShaderBuilder(kTemplate)
//                         .define("flat_texel_coord", *embedded_wgsl("flat_texel_coord.wgsl"))
//                         .define_bidx("fill_color_r", 3)
//                         .inject_dtype("fill_color_r", DataTextureFormat::R16Uint)
//                         .into_string();
//
// Substitution is purely textual: placeholders inside comments are replaced as
// well, and text inserted by one substitution is seen by the later ones.  A
// placeholder that is never defined stays in the text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "zelto_core/data_texture_format.hpp"

namespace zelto {

// The WGSL sampled type of a data texture of this kind: "u32", "i32" or "f32".
std::string_view wgsl_sampled_type(DataTextureFormat format);

class ShaderBuilder {
public:
    // Borrows the template: it must outlive the builder (templates are static).
    explicit ShaderBuilder(std::string_view tmpl) : source_(tmpl) {}
    // Owns the given text.
    explicit ShaderBuilder(std::string&& text) : source_(std::move(text)) {}

    // Replaces every occurrence of "{{name}}" with `value`, left to right and
    // without overlap.  Without an occurrence the builder is returned unchanged.
    ShaderBuilder define(std::string_view name, std::string_view value) &&;
    // define() with the decimal digits of `value`.
    ShaderBuilder define_u32(std::string_view name, std::uint32_t value) &&;
    // define_u32() for the placeholder "{{<name>_bidx}}".
    ShaderBuilder define_bidx(std::string_view name, std::uint32_t binding) &&;
    // define() for the placeholder "{{<name>_dtype}}" with the sampled type of
    // the texel kind.
    ShaderBuilder inject_dtype(std::string_view name, DataTextureFormat format) &&;

    // The finished text (a copy of the template when nothing was substituted).
    std::string into_string() &&;

    // The current text, and whether it is still the borrowed template.
    std::string_view text() const;
    bool is_borrowed() const { return std::holds_alternative<std::string_view>(source_); }

private:
    // Replaces every "{{" + name + suffix + "}}".
    ShaderBuilder replace(std::string_view name, std::string_view suffix, std::string_view value) &&;

    std::variant<std::string_view, std::string> source_;
};

}  // namespace zelto
