// The texel kind of a one-channel data texture.
#pragma once

#include <cstdint>

namespace zelto {

// Each is the WebGPU texture format of the same name.  Shaders read the
// unsigned kinds as u32, the signed kinds as i32 and R32Float as f32.
enum class DataTextureFormat : std::uint8_t {
    R8Uint = 0,
    R16Uint = 1,
    R32Uint = 2,
    R8Sint = 3,
    R16Sint = 4,
    R32Sint = 5,
    R32Float = 6,
};

}  // namespace zelto
