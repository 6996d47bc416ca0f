/*
 * Builds the two halves of a texture binding, the layout entry and the bind group entry, and looks
 * up embedded templates. Both entries must carry the same binding number as the shader text.
 */
#include "zelto_core/shader_modules.hpp"

#include <string>

#include "zelto_core/common.hpp"
#include "zelto_core/embedded_wgsl.hpp"

namespace zelto::shader_modules {

WGPUBindGroupLayoutEntry texture_layout_entry(std::uint32_t binding, WGPUTextureSampleType sample_type,
                                              WGPUShaderStage visibility) {
    // The initializer leaves the buffer, sampler and storage parts unused, so the entry describes
    // a sampled texture alone.
    WGPUBindGroupLayoutEntry e = WGPU_BIND_GROUP_LAYOUT_ENTRY_INIT;
    e.binding = binding;
    e.visibility = visibility;
    e.texture.sampleType = sample_type;
    e.texture.viewDimension = WGPUTextureViewDimension_2D;
    e.texture.multisampled = false;
    return e;
}

WGPUBindGroupEntry texture_entry(std::uint32_t binding, WGPUTextureView view) {
    WGPUBindGroupEntry e = WGPU_BIND_GROUP_ENTRY_INIT;
    e.binding = binding;
    // Stores the plain handle without adding a reference, so the view must outlive the creation of
    // the bind group.
    e.textureView = view;
    return e;
}

std::string_view embedded_template(std::string_view file_name) {
    const auto text = embedded_wgsl(file_name);
    if (!text) throw Error("The WGSL template " + std::string(file_name) + " is not embedded");
    return *text;
}

}  // namespace zelto::shader_modules
