// What the attribute-encoding modules hand to the layers that splice them in:
// the textures a module reads, and the bindings of those textures.
//
// Binding convention: everything is in bind group 0; a layer's template owns
// the low binding numbers (its uniform buffer `u` at 0 and its own data
// textures), and module textures take the numbers from the first free one
// upward, each preparation numbering its textures consecutively from the first
// binding it is given.  A layer passes the first binding plus the count of
// returned textures on to the next preparation.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include <webgpu.h>

#include "zelto_core/gpu/handles.hpp"

namespace zelto {

// One texture made by a module preparation.
struct PreparedColorTexture {
    gpu::TextureView view;  // keeps its texture alive
    // Unsigned / signed integer, or float that is not filterable (data
    // textures by their texel kind; palette textures are float).
    WGPUTextureSampleType sample_type = WGPUTextureSampleType_UnfilterableFloat;
};

namespace shader_modules {

// The layout entry of a module texture: 2-D, not multisampled, the given
// sample type.
WGPUBindGroupLayoutEntry texture_layout_entry(std::uint32_t binding, WGPUTextureSampleType sample_type,
                                              WGPUShaderStage visibility);

// The bind-group entry of a texture view.
WGPUBindGroupEntry texture_entry(std::uint32_t binding, WGPUTextureView view);

// An embedded WGSL template by file name; throws zelto::Error when it is not
// embedded (a build fault).
std::string_view embedded_template(std::string_view file_name);

}  // namespace shader_modules
}  // namespace zelto
