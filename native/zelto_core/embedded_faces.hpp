// The font faces built into the module (TrueType files made at build time
// from the URW base 35 faces; licence: python/zelto_derad/FONTS-LICENSE.txt).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace zelto::embedded_faces {

// A character of a text and the character whose glyph a symbol face draws
// for it (its Symbol or ZapfDingbats encoding read as Unicode: 'a' -> U+03B1).
struct SymbolPair {
    char32_t character;
    char32_t shown;
};

struct Face {
    const char* name;
    const std::uint8_t* data;
    std::size_t size;
    // For the symbol faces every character they map, in ascending order;
    // null for the faces that draw each character as itself.
    const SymbolPair* symbols;
    std::size_t symbol_count;
};

// Defined by the generated source.
extern const Face kFaces[];
extern const std::size_t kFaceCount;

// The bytes of the face of that name ("NimbusSans-Regular", ...); empty when
// no face has the name.
std::span<const std::uint8_t> face(std::string_view name);

// The symbol pairs of the face of that name (empty for faces without).
std::span<const SymbolPair> symbols(std::string_view name);

}  // namespace zelto::embedded_faces
