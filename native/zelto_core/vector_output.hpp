// The SVG output of a vector render: the context that the layers draw into,
// and the bytes made from it once they have drawn.
#pragma once

#include <cstdint>
#include <string>

#include "zelto_core/common.hpp"
#include "zelto_core/two/svg.hpp"

namespace zelto::vector_output {

// The call's context: the document element "svg" (xmlns, width, height) and
// the root group "g" (width, height) that the layers add to.
two::svg::SvgContext make_context(std::uint32_t width, std::uint32_t height);

// The SVG text of a context after the layers drew: the root group, wrapped
// with a "defs" of the clip paths when there are any, inside the document
// element when `include_document` is set.  The context is consumed (its tree
// moves into the text's element); pass a copy to keep one.
std::string svg_text(two::svg::SvgContext context, bool include_document);

// The output bytes of a vector render: the text in UTF-8, or, with
// `compression_enabled`, its UTF-16 units compressed with LZ-String, each
// 16-bit unit written high byte first; then the status byte.
Bytes encode(two::svg::SvgContext context, bool include_document, bool compression_enabled,
             std::uint8_t status);

}  // namespace zelto::vector_output
