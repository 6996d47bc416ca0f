// The font faces built into the module (TrueType files made at build time
// from the URW base 35 faces; licence: python/zelto_derad/FONTS-LICENSE.txt).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace zelto::embedded_faces {

struct Face {
    const char* name;
    const std::uint8_t* data;
    std::size_t size;
};

// Defined by the generated source.
extern const Face kFaces[];
extern const std::size_t kFaceCount;

// The bytes of the face of that name ("NimbusSans-Regular", ...); empty when
// no face has the name.
std::span<const std::uint8_t> face(std::string_view name);

}  // namespace zelto::embedded_faces
