#include "zelto_core/shader_builder.hpp"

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
        case DataTextureFormat::R32Float:
            break;
    }
    return "f32";
}

std::string_view ShaderBuilder::text() const {
    if (const auto* view = std::get_if<std::string_view>(&source_)) return *view;
    return std::get<std::string>(source_);
}

ShaderBuilder ShaderBuilder::define(std::string_view name, std::string_view value) && {
    std::string placeholder;
    placeholder.reserve(name.size() + 4);
    placeholder.append("{{").append(name).append("}}");

    const std::string_view src = text();
    std::size_t pos = src.find(placeholder);
    if (pos == std::string_view::npos) return std::move(*this);

    std::string out;
    std::size_t start = 0;
    while (pos != std::string_view::npos) {
        out.append(src.substr(start, pos - start));
        out.append(value);
        start = pos + placeholder.size();
        pos = src.find(placeholder, start);
    }
    out.append(src.substr(start));
    // `src` may view the old owned string: replace it only when done.
    source_ = std::move(out);
    return std::move(*this);
}

ShaderBuilder ShaderBuilder::define_u32(std::string_view name, std::uint32_t value) && {
    return std::move(*this).define(name, std::to_string(value));
}

ShaderBuilder ShaderBuilder::define_bidx(std::string_view name, std::uint32_t binding) && {
    return std::move(*this).define_u32(std::string(name) + "_bidx", binding);
}

ShaderBuilder ShaderBuilder::inject_dtype(std::string_view name, DataTextureFormat format) && {
    return std::move(*this).define(std::string(name) + "_dtype", wgsl_sampled_type(format));
}

std::string ShaderBuilder::into_string() && {
    if (auto* owned = std::get_if<std::string>(&source_)) return std::move(*owned);
    return std::string(std::get<std::string_view>(source_));
}

}  // namespace zelto
