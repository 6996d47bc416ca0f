// The SVG element tree of one vector render: element nodes, the context that
// layers draw into, the conversion of shapes into nodes, and the text writer.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zelto_core/two/shapes.hpp"

namespace zelto::two::svg {

// An element (name, attributes, children), a text node, or an element
// written already (a shape: its markup, attributes and content included).
// Attributes are kept in ascending byte order of their names, which is the
// order the writer uses; setting a name again replaces its value.
struct Node {
    enum class Kind : std::uint8_t { Element, Text, Written };

    Kind kind = Kind::Element;
    std::string name;  // the element name; for a text node, its text; for a written element, its markup
    std::map<std::string, std::string, std::less<>> attributes;
    std::vector<Node> children;

    static Node element(std::string name);
    static Node text(std::string content);
    static Node written(std::string markup);

    Node& set(std::string_view attribute, std::string value);
    Node& append(Node child);
};

// The clip rectangle (x, y, width, height) as bit patterns: rectangles are the
// same clip exactly when all four values are bit-for-bit equal.
using ClipKey = std::array<std::uint64_t, 4>;

struct ClipKeyHash {
    std::size_t operator()(const ClipKey& k) const noexcept;
};

// The state of one SVG render, shared by all layers of the call.
struct SvgContext {
    Node document;                 // the "svg" document element
    Node group;                    // the group that update_svg appends to
    std::vector<Node> clip_paths;  // "clipPath" elements, in registration order
    std::unordered_map<ClipKey, std::string, ClipKeyHash> clip_path_ids;
    std::uint32_t clip_path_counter = 1;  // number of the next generated id

    SvgContext(Node document, Node group);
};

// Appends one node per element to the context's group, in list order, and
// registers the clip paths of its groups.
void update_svg(SvgContext& context, const std::vector<TwoElement>& elements);

// The text of an element and everything under it: attributes in byte order of
// their names, children each on a new line (text nodes inline), no
// indentation, no declaration.
std::string write(const Node& node);
void write(const Node& node, std::string& out);

}  // namespace zelto::two::svg
