/*
 * Turns lists of shapes into SVG nodes and turns a node tree into text. update_svg runs convert
 * over the elements; a shape that passes its writable overload goes to the matching to_node
 * overload, and a group leads back into convert for its children. Leaf shapes become finished
 * markup strings at once, while groups stay element nodes that write serialises later. Clip
 * rectangles met on the way are gathered in the shared SvgContext, so the order of conversion
 * decides the generated clip ids.
 */
#include "zelto_core/two/svg.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <optional>
#include <type_traits>

#include "zelto_core/text/format.hpp"

namespace zelto::two {

std::string TwoColor::to_string() const {
    std::string s;
    if (kind == Kind::Rgb) {
        s = "rgb(";
    } else {
        s = "rgba(";
    }
    // to_string promotes the 8-bit channel to int and yields decimal digits; appending r itself
    // would add a single raw character.
    s += std::to_string(r);
    s += ", ";
    s += std::to_string(g);
    s += ", ";
    s += std::to_string(b);
    if (kind == Kind::Rgba) {
        s += ", ";
        // An alpha of 51 gives 51 / 255 = 0.2, written as 0.2000.
        s += text::fixed(static_cast<double>(a) / 255.0, 4);
    }
    s += ')';
    return s;
}

}  // namespace zelto::two

namespace zelto::two::svg {

Node Node::element(std::string name) {
    Node n;
    n.kind = Kind::Element;
    n.name = std::move(name);
    return n;
}

// The content is stored raw in name and escaped by write, so text escaped beforehand would come
// out escaped twice.
Node Node::text(std::string content) {
    Node n;
    n.kind = Kind::Text;
    n.name = std::move(content);
    return n;
}

// write copies this markup through unchanged, so it must be complete and escaped already;
// attributes or children added to such a node do not reach the output.
Node Node::written(std::string markup) {
    Node n;
    n.kind = Kind::Written;
    n.name = std::move(markup);
    return n;
}

Node& Node::set(std::string_view attribute, std::string value) {
    // The map's transparent comparator lets the view be looked up directly; a string key is built
    // only when the attribute is new.
    auto it = attributes.find(attribute);
    if (it == attributes.end()) {
        attributes.emplace(std::string(attribute), std::move(value));
    } else {
        it->second = std::move(value);
    }
    return *this;
}

// Returns this node, not the child, so chained calls keep adding to the same parent.
Node& Node::append(Node child) {
    children.push_back(std::move(child));
    return *this;
}

std::size_t ClipKeyHash::operator()(const ClipKey& k) const noexcept {
    std::size_t h = 0xcbf29ce484222325ULL;
    for (std::uint64_t v : k) {
        // The shifts of h make the result depend on the order of the four values. A collision
        // costs only time, since the map still compares the whole keys.
        h ^= std::hash<std::uint64_t>{}(v) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    }
    return h;
}

SvgContext::SvgContext(Node document_, Node group_)
    : document(std::move(document_)), group(std::move(group_)) {}

namespace {

// Whether XML 1.0 can hold the character: tab, line feed, carriage return,
// U+0020 to U+D7FF, U+E000 to U+FFFD and U+10000 to U+10FFFF.
bool xml_char(char32_t cp) {
    return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
           (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

// Escapes markup characters; characters that XML cannot hold (most control
// characters, U+FFFE, U+FFFF) and malformed UTF-8 become U+FFFD, so that
// every text the writer produces is well-formed.
void escape_into(std::string_view s, bool attribute, std::string& out) {
    for (std::size_t i = 0; i < s.size();) {
        const char c = s[i];
        // Control characters share the branch for multi-byte sequences so that xml_char decides on
        // them: tab, line feed and carriage return pass, the others are replaced.
        if (static_cast<unsigned char>(c) >= 0x80 || (static_cast<unsigned char>(c) < 0x20)) {
            // next_code_point has to move i past the bytes it read, because this branch skips the
            // increment below.
            const char32_t cp = text::next_code_point(s, i);
            text::append_utf8(out, xml_char(cp) ? cp : 0xFFFD);
            continue;
        }
        i += 1;
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"':
                // Quotes can end an attribute value but mean nothing in text content, so only
                // attributes escape them.
                if (attribute) {
                    out += "&quot;";
                } else {
                    out += c;
                }
                break;
            case '\'':
                if (attribute) {
                    out += "&apos;";
                } else {
                    out += c;
                }
                break;
            default: out += c;
        }
    }
}

std::string num(double v) {
    return text::display(v);
}

const char* anchor_text(TwoTextAnchor a) {
    switch (a) {
        case TwoTextAnchor::Start: return "start";
        case TwoTextAnchor::Middle: return "middle";
        case TwoTextAnchor::End: return "end";
    }
    // Reached only by a value outside the enumerators, such as one made by a cast; it falls back
    // to the default anchor.
    return "start";
}

const char* baseline_text(TwoTextBaseline b) {
    switch (b) {
        case TwoTextBaseline::Alphabetic: return "alphabetic";
        case TwoTextBaseline::Top: return "text-before-edge";
        case TwoTextBaseline::Middle: return "middle";
        case TwoTextBaseline::Bottom: return "text-after-edge";
    }
    return "alphabetic";
}

// The id of the clip path for `rect`, registering a new clip path when no
// clip with the same four bit patterns exists yet.
std::string register_clip(SvgContext& ctx, const TwoClipRect& rect, const std::optional<std::string>& id) {
    // Comparing bits rather than numbers makes 0.0 and -0.0 two different clips, although they are
    // equal as doubles.
    const ClipKey key{std::bit_cast<std::uint64_t>(rect.x), std::bit_cast<std::uint64_t>(rect.y),
                      std::bit_cast<std::uint64_t>(rect.width),
                      std::bit_cast<std::uint64_t>(rect.height)};
    // A repeated rectangle gets the id of its first registration, even if the present group has an
    // id of its own.
    if (auto it = ctx.clip_path_ids.find(key); it != ctx.clip_path_ids.end()) return it->second;
    std::string clip_id;
    if (id) {
        // A group id of "plot" gives "plot_clip_path" and uses up no number, so the next unnamed
        // clip still takes the current counter value.
        clip_id = *id + "_clip_path";
    } else {
        clip_id = "clipPath" + std::to_string(ctx.clip_path_counter);
        ctx.clip_path_counter += 1;  // wraps like the unsigned 32-bit counter it is
    }
    ctx.clip_path_ids.emplace(key, clip_id);
    Node r = Node::element("rect");
    r.set("x", num(rect.x));
    r.set("y", num(rect.y));
    r.set("width", num(rect.width));
    r.set("height", num(rect.height));
    Node clip = Node::element("clipPath");
    clip.set("id", clip_id);
    clip.append(std::move(r));
    ctx.clip_paths.push_back(std::move(clip));
    return clip_id;
}

// Declared ahead because to_node for a group calls convert, which calls to_node again for the
// children.
void convert(SvgContext& ctx, Node& parent, const std::vector<TwoElement>& elements);

// The markup of one shape, written attribute by attribute in ascending byte
// order of the names (each shape below lists its attributes in that order).
class Markup {
public:
    // Leaves the start tag open for attributes until empty or with_text closes it. Only a view of
    // the element name is kept, for the end tag, so the name must outlive the builder; the callers
    // pass literals.
    explicit Markup(std::string_view element) : element_(element) {
        out_ += '<';
        out_ += element;
    }
    // A value that needs no escaping (numbers, colours, keywords).
    Markup& plain(std::string_view name, std::string_view value) {
        open(name);
        out_ += value;
        out_ += '"';
        return *this;
    }
    Markup& number(std::string_view name, double value) { return plain(name, num(value)); }
    Markup& color(std::string_view name, const TwoColor& c) { return plain(name, c.to_string()); }
    Markup& escaped(std::string_view name, std::string_view value) {
        open(name);
        escape_into(value, true, out_);
        out_ += '"';
        return *this;
    }
    // Callable only on an rvalue, because it moves the buffer out and the builder is spent
    // afterwards.
    Node empty() && {
        out_ += "/>";
        return Node::written(std::move(out_));
    }
    // The element with one text child.
    Node with_text(std::string_view content) && {
        out_ += '>';
        escape_into(content, false, out_);
        out_ += "</";
        out_ += element_;
        out_ += '>';
        return Node::written(std::move(out_));
    }

private:
    void open(std::string_view name) {
        out_ += ' ';
        out_ += name;
        out_ += "=\"";
    }
    std::string_view element_;
    std::string out_;
};

// "fill" and "fill-opacity" of a filled shape.
void fill_attributes(Markup& m, const std::optional<TwoColor>& fill, double fill_opacity) {
    if (!fill) return;
    m.color("fill", *fill);
    // An opacity of 1 is the SVG default and can be left out. NaN also fails this comparison and
    // is not written, which finite_opacity_if_written relies on.
    if (fill_opacity < 1.0) m.number("fill-opacity", fill_opacity);
}

// "stroke", "stroke-opacity" and "stroke-width" of a stroked shape.
void stroke_attributes(Markup& m, const std::optional<TwoColor>& stroke, double stroke_width,
                       double stroke_opacity) {
    if (!stroke) return;
    m.color("stroke", *stroke);
    if (stroke_opacity < 1.0) m.number("stroke-opacity", stroke_opacity);
    m.number("stroke-width", stroke_width);
}

Node to_node(SvgContext&, const TwoRect& e) {
    Markup m("rect");
    // The builder does not sort, so the calls themselves must follow the byte order: fill, height,
    // opacity, stroke, transform, width, x, y. A new attribute has to go in at its sorted place.
    fill_attributes(m, e.fill, e.fill_opacity);
    m.number("height", e.height).number("opacity", e.opacity);
    stroke_attributes(m, e.stroke, e.stroke_width, e.stroke_opacity);
    if (e.rotation) {
        // Converts radians to the degrees SVG expects. A 40 by 20 rectangle at (10, 10) with a
        // rotation of pi / 2 turns by 90 degrees about (30, 20).
        const double degrees = *e.rotation * 57.29577951308232;
        const double cx = e.x + e.width * 0.5;
        const double cy = e.y + e.height * 0.5;
        m.plain("transform", "rotate(" + num(degrees) + "," + num(cx) + "," + num(cy) + ")");
    }
    m.number("width", e.width).number("x", e.x).number("y", e.y);
    return std::move(m).empty();
}

Node to_node(SvgContext&, const TwoCircle& e) {
    Markup m("circle");
    m.number("cx", e.cx).number("cy", e.cy);
    fill_attributes(m, e.fill, e.fill_opacity);
    m.number("opacity", e.opacity).number("r", e.r);
    stroke_attributes(m, e.stroke, e.stroke_width, e.stroke_opacity);
    return std::move(m).empty();
}

Node to_node(SvgContext&, const TwoLine& e) {
    Markup m("line");
    m.number("opacity", e.opacity);
    if (e.stroke) m.color("stroke", *e.stroke).number("stroke-width", e.stroke_width);
    m.number("x1", e.x1).number("x2", e.x2).number("y1", e.y1).number("y2", e.y2);
    return std::move(m).empty();
}

Node to_node(SvgContext&, const TwoPath& e) {
    Markup m("path");
    // The path data is a free string, unlike the numbers and keywords, so it goes through
    // escaping.
    m.escaped("d", e.d);
    if (e.fill) {
        fill_attributes(m, e.fill, e.fill_opacity);
    } else {
        // SVG fills a path with black when the attribute is absent, so an outline needs an
        // explicit "none".
        m.plain("fill", "none");
    }
    m.number("opacity", e.opacity);
    // The linecap and linejoin names sort between "stroke" and "stroke-opacity", so
    // stroke_attributes cannot be used here without breaking the order.
    if (e.stroke) {
        m.color("stroke", *e.stroke);
        if (e.stroke_linecap) m.escaped("stroke-linecap", *e.stroke_linecap);
        if (e.stroke_linejoin) m.escaped("stroke-linejoin", *e.stroke_linejoin);
        if (e.stroke_opacity < 1.0) m.number("stroke-opacity", e.stroke_opacity);
        m.number("stroke-width", e.stroke_width);
    } else {
        if (e.stroke_linecap) m.escaped("stroke-linecap", *e.stroke_linecap);
        if (e.stroke_linejoin) m.escaped("stroke-linejoin", *e.stroke_linejoin);
    }
    return std::move(m).empty();
}

Node to_node(SvgContext&, const TwoText& e) {
    Markup m("text");
    m.plain("dominant-baseline", baseline_text(e.baseline))
        .color("fill", e.fill)
        .escaped("font-family", e.font_family)
        .number("font-size", e.font_size)
        .escaped("font-style", e.font_style)
        .escaped("font-weight", e.font_weight)
        .number("opacity", e.opacity)
        .plain("text-anchor", anchor_text(e.anchor));
    // Text rotation is already in degrees, unlike that of a rectangle, and turns about the anchor
    // point rather than a centre.
    if (e.rotation) m.plain("transform", "rotate(" + num(*e.rotation) + " " + num(e.x) + " " + num(e.y) + ")");
    m.number("x", e.x).number("y", e.y);
    return std::move(m).with_text(e.text);
}

Node to_node(SvgContext&, const TwoImage& e) {
    Markup m("image");
    m.number("height", e.height).escaped("href", e.href).number("opacity", e.opacity);
    if (e.pixelated) m.plain("style", "image-rendering: pixelated");
    m.number("width", e.width).number("x", e.x).number("y", e.y);
    return std::move(m).empty();
}

Node to_node(SvgContext& ctx, const TwoGroup& e) {
    Node n = Node::element("g");
    std::string transform;
    if (e.translate) {
        // SVG applies the rightmost transform to a point first: matrix, then scale, then
        // translate. With translate (10, 0) and scale (2, 2), a child's x of 5 lands at 2 * 5 + 10
        // = 20.
        transform = "translate(" + num(e.translate->first) + "," + num(e.translate->second) + ")";
    }
    if (e.scale) {
        if (!transform.empty()) transform += ' ';
        transform += "scale(" + num(e.scale->first) + "," + num(e.scale->second) + ")";
    }
    if (e.matrix) {
        if (!transform.empty()) transform += ' ';
        transform += "matrix(";
        for (std::size_t k = 0; k < 6; ++k) {
            if (k > 0) transform += ',';
            transform += num((*e.matrix)[k]);
        }
        transform += ')';
    }
    if (!transform.empty()) n.set("transform", std::move(transform));
    if (e.clip_rect) {
        // Runs before the children are converted, so an outer clip is registered ahead of the
        // clips nested in it. The group's id only helps to name the clip and is not written on the
        // "g" element.
        const std::string id = register_clip(ctx, *e.clip_rect, e.id);
        // The clip is read in the group's own coordinates, so the transform above moves and scales
        // it together with the children.
        n.set("clip-path", "url(#" + id + ")");
    }
    convert(ctx, n, e.children);
    return n;
}

// Whether a shape can be written: every number that its element would carry
// is finite.  Shapes with a non-finite position, size, opacity or transform
// are left out, as the raster output drops them; an opacity that is not
// written (1 and above, or not a number) does not count.
bool finite(double v) { return std::isfinite(v); }

bool finite_opacity_if_written(double v) { return !(v < 1.0) || finite(v); }

bool writable(const TwoRect& e) {
    // The rotation terms repeat the arithmetic of to_node, since finite inputs can still overflow:
    // x = 1.7e308 with width = 1e308 gives an infinite centre. Change both places together.
    return finite(e.x) && finite(e.y) && finite(e.width) && finite(e.height) && finite(e.opacity) &&
           (!e.fill || finite_opacity_if_written(e.fill_opacity)) &&
           (!e.stroke || (finite(e.stroke_width) && finite_opacity_if_written(e.stroke_opacity))) &&
           (!e.rotation || (finite(*e.rotation * 57.29577951308232) && finite(e.x + e.width * 0.5) &&
                            finite(e.y + e.height * 0.5)));
}

bool writable(const TwoCircle& e) {
    return finite(e.cx) && finite(e.cy) && finite(e.r) && finite(e.opacity) &&
           (!e.fill || finite_opacity_if_written(e.fill_opacity)) &&
           (!e.stroke || (finite(e.stroke_width) && finite_opacity_if_written(e.stroke_opacity)));
}

bool writable(const TwoLine& e) {
    return finite(e.x1) && finite(e.y1) && finite(e.x2) && finite(e.y2) && finite(e.opacity) &&
           (!e.stroke || finite(e.stroke_width));
}

// Path data is written by the layers from numbers in the writer's number
// form, so a non-finite coordinate shows as "NaN" or "inf" in it.
bool writable(const TwoPath& e) {
    // SVG path commands contain no "n", "i" or "f", so neither substring can occur in valid path
    // data.
    return e.d.find("NaN") == std::string::npos && e.d.find("inf") == std::string::npos &&
           finite(e.opacity) && (!e.fill || finite_opacity_if_written(e.fill_opacity)) &&
           (!e.stroke || (finite(e.stroke_width) && finite_opacity_if_written(e.stroke_opacity)));
}

bool writable(const TwoText& e) {
    return finite(e.x) && finite(e.y) && finite(e.opacity) && finite(e.font_size) &&
           (!e.rotation || finite(*e.rotation));
}

bool writable(const TwoImage& e) {
    return finite(e.x) && finite(e.y) && finite(e.width) && finite(e.height) && finite(e.opacity);
}

// Checks only the group's own numbers. A group that fails is dropped with its whole subtree and
// registers no clip, while a bad child is dropped alone.
bool writable(const TwoGroup& e) {
    return (!e.translate || (finite(e.translate->first) && finite(e.translate->second))) &&
           (!e.scale || (finite(e.scale->first) && finite(e.scale->second))) &&
           (!e.matrix || std::all_of(e.matrix->begin(), e.matrix->end(), finite)) &&
           (!e.clip_rect || (finite(e.clip_rect->x) && finite(e.clip_rect->y) && finite(e.clip_rect->width) &&
                             finite(e.clip_rect->height)));
}

void convert(SvgContext& ctx, Node& parent, const std::vector<TwoElement>& elements) {
    for (const TwoElement& element : elements) {
        std::visit(
            [&](const auto& shape) {
                // Overloads are chosen per alternative at compile time, so a new shape type needs
                // both a writable and a to_node overload. The check must come first, as to_node
                // for a group changes the context.
                if (writable(shape)) parent.append(to_node(ctx, shape));
            },
            element.shape);
    }
}

}  // namespace

void update_svg(SvgContext& context, const std::vector<TwoElement>& elements) {
    // The group is moved to a local so that convert gets a parent separate from the context it
    // updates; an empty "g" stands in meanwhile. Children from earlier calls are kept, and new
    // ones follow them.
    Node parent = std::move(context.group);
    context.group = Node::element("g");
    convert(context, parent, elements);
    context.group = std::move(parent);
}

void write(const Node& node, std::string& out) {
    if (node.kind == Node::Kind::Text) {
        escape_into(node.name, false, out);
        return;
    }
    if (node.kind == Node::Kind::Written) {
        // Escaping was done when the markup was built; a second pass would turn its tags into
        // plain text.
        out += node.name;
        return;
    }
    // Element and attribute names are written without escaping, so they must be valid XML names.
    out += '<';
    out += node.name;
    for (const auto& [name, value] : node.attributes) {
        out += ' ';
        out += name;
        out += "=\"";
        escape_into(value, true, out);
        out += '"';
    }
    if (node.children.empty()) {
        out += "/>";
        return;
    }
    out += '>';
    for (const Node& child : node.children) {
        // A line break next to text would become part of that text, so text children stay inline.
        if (child.kind != Node::Kind::Text) out += '\n';
        write(child, out);
    }
    // The last child alone decides whether the end tag starts a new line.
    if (node.children.back().kind != Node::Kind::Text) out += '\n';
    out += "</";
    out += node.name;
    out += '>';
}

std::string write(const Node& node) {
    std::string out;
    write(node, out);
    return out;
}

}  // namespace zelto::two::svg
