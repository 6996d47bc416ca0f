/*
 * Builds an SVG tree for a vector render and turns it into output bytes. The document element and
 * the root group start as two separate nodes held by one context, so the layers can fill the group
 * before anything is nested. svg_text then joins the nodes that are wanted and writes them as
 * text, and encode turns that text into bytes and ends them with the status.
 */
#include "zelto_core/vector_output.hpp"

#include "zelto_core/text/format.hpp"
#include "zelto_core/text/lz_string.hpp"
#include "zelto_core/text/utf16.hpp"

namespace zelto::vector_output {

using two::svg::Node;

// The group is not appended to the document here: svg_text does that at the end, or leaves the
// document out. Each 32-bit size fits a double exactly, so the conversion for text::display loses
// nothing.
two::svg::SvgContext make_context(std::uint32_t width, std::uint32_t height) {
    const std::string w = text::display(static_cast<double>(width));
    const std::string h = text::display(static_cast<double>(height));
    Node document = Node::element("svg");
    document.set("xmlns", "http://www.w3.org/2000/svg");
    document.set("width", w);
    document.set("height", h);
    Node group = Node::element("g");
    group.set("width", w);
    group.set("height", h);
    return two::svg::SvgContext(std::move(document), std::move(group));
}

// With clip paths and the document included, the nesting is svg > g > (defs, g): the outer g has
// no attributes, and the drawn group keeps its width and height. Without clip paths the drawn
// group sits directly in svg.
std::string svg_text(two::svg::SvgContext context, bool include_document) {
    Node content;
    if (context.clip_paths.empty()) {
        content = std::move(context.group);
    } else {
        Node defs = Node::element("defs");
        for (Node& clip : context.clip_paths) defs.append(std::move(clip));
        content = Node::element("g");
        content.append(std::move(defs));
        content.append(std::move(context.group));
    }
    if (!include_document) return two::svg::write(content);
    Node document = std::move(context.document);
    document.append(std::move(content));
    return two::svg::write(document);
}

Bytes encode(two::svg::SvgContext context, bool include_document, bool compression_enabled,
             std::uint8_t status) {
    const std::string svg = svg_text(std::move(context), include_document);
    Bytes out;
    if (!compression_enabled) {
        // The extra byte leaves room for the status appended below.
        out.reserve(svg.size() + 1);
        out.assign(svg.begin(), svg.end());
    } else {
        const std::u16string units = text::lz_string::compress(text::utf8_to_utf16(svg));
        out.reserve(units.size() * 2 + 1);
        for (char16_t u : units) {
            // A unit 0x1234 becomes the bytes 0x12, 0x34, so n units and the status make 2n + 1
            // bytes.
            out.push_back(static_cast<std::uint8_t>(u >> 8));
            out.push_back(static_cast<std::uint8_t>(u & 0xFF));
        }
    }
    out.push_back(status);
    return out;
}

}  // namespace zelto::vector_output
