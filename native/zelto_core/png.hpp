// PNG encoding of 8-bit RGBA rasters, for images embedded in SVG output.
#pragma once

#include <cstdint>
#include <span>

#include "zelto_core/common.hpp"

namespace zelto::png {

// Encodes a raster of width x height pixels, rows top to bottom, four bytes
// per pixel (red, green, blue, alpha), as a PNG image with 8-bit RGBA samples.
// `rgba` must hold exactly width x height x 4 bytes.  Throws zelto::Error whose
// text begins "PNG encode" and carries the encoder's reason when the image
// cannot be encoded (a zero width or height, a size beyond what PNG can hold);
// std::bad_alloc (rt::OutOfMemory) when the encoder finds no memory.
Bytes encode_rgba8(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height);

}  // namespace zelto::png
