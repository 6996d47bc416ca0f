/*
 * Fills WGSL templates by text replacement. The public substitutions all end in replace, which
 * finds placeholders with find_placeholder and copies the text into a new string only when there
 * is a match. After that the builder owns its text, and into_string moves it out.
 */
#include "zelto_core/shader_builder.hpp"

#include <string>

namespace zelto {

std::string_view wgsl_sampled_type(DataTextureFormat format) {
    switch (format) {
        case DataTextureFormat::R8Uint:
        case DataTextureFormat::R16Uint:
        case DataTextureFormat::R32Uint:
            return "u32";
        case DataTextureFormat::R8Sint:
        case DataTextureFormat::R16Sint:
        case DataTextureFormat::R32Sint:
            return "i32";
        // Leaves the switch for the final return, which also covers a value outside the listed
        // formats.
        case DataTextureFormat::R32Float:
            break;
    }
    return "f32";
}

// The view is valid only until the next substitution that changes the text, or until the builder
// that owns the text goes away.
std::string_view ShaderBuilder::text() const {
    if (const auto* view = std::get_if<std::string_view>(&source_)) return *view;
    return std::get<std::string>(source_);
}

namespace {

// The position of the first placeholder "{{" + name + suffix + "}}" at or after
// `from`, found without building the placeholder text.
std::size_t find_placeholder(std::string_view text, std::string_view name, std::string_view suffix,
                             std::size_t from) {
    // Searches for the bare name and then checks what surrounds it. Starting at from + 2 leaves
    // room for the opening braces, so a match never reaches back before `from`. In "a{{n}}b" the
    // name "n" is found at 3 and the result is 1.
    const std::size_t inner = name.size() + suffix.size();
    for (std::size_t pos = text.find(name, from + 2); pos != std::string_view::npos;
         pos = text.find(name, pos + 1)) {
        const std::size_t open = pos - 2;  // pos >= from + 2 >= 2
        // Too little text is left for a whole placeholder, and later hits would have even less, so
        // the search ends here.
        if (text.size() - open < inner + 4) return std::string_view::npos;
        // The closing braces must follow directly, so "fill" does not match inside
        // "{{fill_bidx}}".
        if (text.compare(open, 2, "{{") == 0 && text.compare(pos + name.size(), suffix.size(), suffix) == 0 &&
            text.compare(open + 2 + inner, 2, "}}") == 0)
            return open;
    }
    return std::string_view::npos;
}

}  // namespace

ShaderBuilder ShaderBuilder::replace(std::string_view name, std::string_view suffix,
                                     std::string_view value) && {
    const std::string_view src = text();
    std::size_t pos = find_placeholder(src, name, suffix, 0);
    if (pos == std::string_view::npos) return std::move(*this);

    const std::size_t placeholder_size = name.size() + suffix.size() + 4;
    std::string out;
    std::size_t start = 0;
    while (pos != std::string_view::npos) {
        out.append(src.substr(start, pos - start));
        out.append(value);
        start = pos + placeholder_size;
        // The search goes on in the old text, past the placeholder, so a `value` that itself
        // contains the placeholder is not expanded again and the loop ends.
        pos = find_placeholder(src, name, suffix, start);
    }
    out.append(src.substr(start));
    // `src` may view the old owned string: replace it only when done.
    source_ = std::move(out);
    return std::move(*this);
}

ShaderBuilder ShaderBuilder::define(std::string_view name, std::string_view value) && {
    return std::move(*this).replace(name, {}, value);
}

ShaderBuilder ShaderBuilder::define_u32(std::string_view name, std::uint32_t value) && {
    return std::move(*this).define(name, std::to_string(value));
}

ShaderBuilder ShaderBuilder::define_bidx(std::string_view name, std::uint32_t binding) && {
    return std::move(*this).replace(name, "_bidx", std::to_string(binding));
}

ShaderBuilder ShaderBuilder::inject_dtype(std::string_view name, DataTextureFormat format) && {
    return std::move(*this).replace(name, "_dtype", wgsl_sampled_type(format));
}

std::string ShaderBuilder::into_string() && {
    if (auto* owned = std::get_if<std::string>(&source_)) return std::move(*owned);
    return std::string(std::get<std::string_view>(source_));
}

}  // namespace zelto
