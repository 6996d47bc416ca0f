/*
 * Reads just enough WGSL to work out the offsets, sizes and alignments of its structs, and
 * compares them with the declared uniform block tables. A WgslLayouts strips comments and stores
 * each struct body as text; layouts are computed on request, with type_layout and struct_layout
 * calling each other for nested structs. spliced_wgsl prepares a shader's source for it, and
 * block_mismatches walks table and struct side by side. Further helpers read words back from a
 * written buffer and check its padding. Source that cannot be read throws, while a bad member
 * lookup is recorded as a test failure and goes on.
 */
#include "wgsl_layout.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "zelto_core/embedded_wgsl.hpp"
#include "zelto_core/shader_builder.hpp"

namespace zelto::wgsl_test {

namespace {

// Takes the alignment first, and it must not be zero. round_up(16, 28) is 43 / 16 * 16 = 32, and a
// multiple stays as it is.
std::size_t round_up(std::size_t align, std::size_t n) { return (n + align - 1) / align * align; }

// An unterminated comment drops the rest of the text.
std::string without_comments(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        if (text.compare(i, 2, "//") == 0) {
            // Stops on the newline, not past it, so the line break is kept and the tokens on both
            // sides stay apart.
            i = text.find('\n', i);
            if (i == std::string_view::npos) break;
        } else if (text.compare(i, 2, "/*") == 0) {
            const std::size_t end = text.find("*/", i + 2);
            if (end == std::string_view::npos) break;
            // A block comment counts as a blank, otherwise the words around it would run together.
            out += ' ';
            i = end + 2;
        } else {
            out += text[i++];
        }
    }
    return out;
}

std::string trimmed(std::string_view s) {
    // The cast matters because isspace is undefined for negative char values, which non-ASCII
    // bytes can produce.
    const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return std::string(s);
}

bool is_ident(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Splits at the commas outside angle brackets and parentheses.
std::vector<std::string> split_top_level(std::string_view text) {
    std::vector<std::string> parts;
    // Depth keeps the comma in "array<A, 3>" or inside an attribute's parentheses from splitting a
    // member in two.
    int depth = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '<' || c == '(') ++depth;
        if (c == '>' || c == ')') --depth;
        if (c == ',' && depth == 0) {
            parts.push_back(trimmed(text.substr(start, i - start)));
            start = i + 1;
        }
    }
    parts.push_back(trimmed(text.substr(start)));
    // A trailing comma after the last member leaves an empty piece, which must not be taken for a
    // member.
    parts.erase(std::remove(parts.begin(), parts.end(), std::string()), parts.end());
    return parts;
}

// The argument of "@name(...)" at the start of `attr`.
std::size_t attribute_value(std::string_view attr) {
    // Expects a number written out in the parentheses: for "@align(16)" they sit at 6 and 9, so
    // the two characters from 7 are read. Text that does not start with a number makes stoul
    // throw.
    const std::size_t open = attr.find('('), close = attr.find(')');
    return std::stoul(std::string(attr.substr(open + 1, close - open - 1)));
}

}  // namespace

// Gives each type one spelling, so that types can be compared as strings: "vec3f" becomes
// "vec3<f32>" and "array< vec4f,2 >" becomes "array<vec4<f32>, 2>". declared_type must use the
// same spelling.
std::string canonical_wgsl_type(std::string_view type) {
    std::string t;
    for (char c : type)
        if (!std::isspace(static_cast<unsigned char>(c))) t += c;
    // Aliases: vec2f, vec3i, vec4u, mat4x4f, ...
    const auto expand = [&](std::size_t prefix) {
        // The exact length limits this to bare aliases; "vec3<f32>" is longer and stays untouched.
        if (t.size() == prefix + 1 && (t.back() == 'f' || t.back() == 'i' || t.back() == 'u' || t.back() == 'h')) {
            const char s = t.back();
            t = t.substr(0, prefix) + "<" + (s == 'f' ? "f32" : s == 'i' ? "i32" : s == 'u' ? "u32" : "f16") + ">";
        }
    };
    if (t.rfind("vec", 0) == 0 && t.size() >= 4 && std::isdigit(static_cast<unsigned char>(t[3]))) expand(4);
    if (t.rfind("mat", 0) == 0 && t.size() >= 6 && t[4] == 'x') expand(6);
    // Canonical element spelling inside arrays and atomics.
    const std::size_t open = t.find('<');
    if (open != std::string::npos && (t.rfind("array<", 0) == 0 || t.rfind("atomic<", 0) == 0)) {
        // Takes the text between the first "<" and the final ">". The element is made canonical by
        // recursion, so nested arrays work, and the count keeps its own text.
        const auto args = split_top_level(std::string_view(t).substr(open + 1, t.size() - open - 2));
        std::string out = t.substr(0, open + 1) + canonical_wgsl_type(args.at(0));
        if (args.size() > 1) out += ", " + args[1];
        t = out + ">";
    }
    return t;
}

WgslLayouts::WgslLayouts(std::string_view source) : source_(without_comments(source)) {
    // Points into the stored copy, not the caller's text, so offsets refer to source with comments
    // removed.
    const std::string_view s = source_;
    for (std::size_t at = s.find("struct"); at != std::string_view::npos; at = s.find("struct", at + 6)) {
        // Accepts the keyword as a whole word, so an identifier such as my_struct or structure is
        // passed over.
        if ((at > 0 && is_ident(s[at - 1])) || (at + 6 < s.size() && is_ident(s[at + 6]))) continue;
        std::size_t i = at + 6;
        while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
        std::size_t j = i;
        while (j < s.size() && is_ident(s[j])) ++j;
        const std::size_t open = s.find('{', j), close = s.find('}', j);
        if (open == std::string_view::npos || close == std::string_view::npos || open > close)
            throw std::runtime_error("cannot read struct at offset " + std::to_string(at));
        const std::string name(s.substr(i, j - i));
        // A failed insertion means the name is already there, as when two spliced pieces declare
        // the same struct; that is an error, since either body could be the one meant.
        if (!bodies_.emplace(name, std::string(s.substr(open + 1, close - open - 1))).second)
            throw std::runtime_error("struct " + name + " is declared twice");
    }
}

// Results are alignment, then size, then whether the type is runtime-sized. A type that is neither
// built in here nor a struct of the source throws.
WgslTypeLayout WgslLayouts::type_layout(std::string_view type) const {
    const std::string t = canonical_wgsl_type(type);
    if (t == "f32" || t == "i32" || t == "u32" || t == "atomic<u32>" || t == "atomic<i32>") return {4, 4};
    if (t == "f16") return {2, 2};
    const auto scalar_size = [&](std::string_view s) -> std::size_t {
        if (s == "f32" || s == "i32" || s == "u32") return 4;
        if (s == "f16") return 2;
        throw std::runtime_error("unknown component type in " + t);
    };
    const std::size_t open = t.find('<');
    if (t.rfind("vec", 0) == 0 && open == 4) {
        const std::size_t n = std::size_t(t[3] - '0'), c = scalar_size(t.substr(5, t.size() - 6));
        // A vec3 aligns like a vec4 but keeps its own size: with f32, alignment 16 and size 12.
        // This is what lets a scalar follow it directly.
        const std::size_t align = (n == 2 ? 2 : 4) * c;
        return {align, n * c};
    }
    if (t.rfind("mat", 0) == 0 && open == 6) {
        // matCxR: C column vectors of R components, each column aligned as vecR.
        const std::size_t cols = std::size_t(t[3] - '0'), rows = std::size_t(t[5] - '0');
        // "mat3x3<f32>" is laid out as columns of "vec3<f32>", each 12 bytes padded to 16, which
        // makes 48 in all.
        const WgslTypeLayout column = type_layout("vec" + std::to_string(rows) + t.substr(open));
        return {column.align, cols * round_up(column.align, column.size)};
    }
    if (t.rfind("array<", 0) == 0) {
        const auto args = split_top_level(std::string_view(t).substr(6, t.size() - 7));
        const WgslTypeLayout element = type_layout(args.at(0));
        if (element.runtime_sized) throw std::runtime_error("array of runtime-sized elements: " + t);
        // An array without a count has no size of its own, so it counts as 0 and is flagged for
        // struct_layout.
        if (args.size() == 1) return {element.align, 0, true};
        // Elements are spaced by their size rounded up to their alignment, so two vec3<f32> take
        // 32 bytes, not 24. The count below must be a literal number.
        const std::size_t stride = round_up(element.align, element.size);
        return {element.align, std::stoul(args[1]) * stride};
    }
    if (has_struct(t)) {
        const WgslStructLayout s = struct_layout(t);
        if (s.runtime_sized) throw std::runtime_error("struct " + t + " is runtime-sized and cannot be nested");
        return {s.align, s.size};
    }
    throw std::runtime_error("unknown WGSL type " + t);
}

WgslStructLayout WgslLayouts::struct_layout(std::string_view name) const {
    const auto found = bodies_.find(std::string(name));
    if (found == bodies_.end()) throw std::runtime_error("no struct " + std::string(name));
    WgslStructLayout out;
    // One is the neutral alignment; it keeps the final rounding from dividing by zero when a
    // struct has no members.
    out.align = 1;
    std::size_t end = 0;
    for (std::string member : split_top_level(found->second)) {
        // The flag still describes the previous member here, so this fires when anything follows a
        // runtime-sized array.
        if (out.runtime_sized) throw std::runtime_error("a runtime-sized array is not last in " + found->first);
        std::size_t align_attr = 0, size_attr = 0;
        // Peels attributes off the front one at a time, so several may precede a name. Those other
        // than align and size are dropped. This has to come before the search for the colon that
        // ends the name.
        while (!member.empty() && member[0] == '@') {
            std::size_t k = 1;
            while (k < member.size() && is_ident(member[k])) ++k;
            const std::string attr_name = member.substr(1, k - 1);
            if (k < member.size() && member[k] == '(') k = member.find(')', k) + 1;
            if (attr_name == "align") align_attr = attribute_value(member.substr(0, k));
            if (attr_name == "size") size_attr = attribute_value(member.substr(0, k));
            member = trimmed(std::string_view(member).substr(k));
        }
        const std::size_t colon = member.find(':');
        if (colon == std::string::npos) throw std::runtime_error("cannot read member `" + member + "`");
        WgslMemberLayout m;
        m.name = trimmed(std::string_view(member).substr(0, colon));
        m.type = canonical_wgsl_type(std::string_view(member).substr(colon + 1));
        m.layout = type_layout(m.type);
        // Zero stands for no attribute. A given value replaces what the type itself would have,
        // and must be in place before the offset is computed.
        if (align_attr) m.layout.align = align_attr;
        if (size_attr) m.layout.size = size_attr;
        m.offset = round_up(m.layout.align, end);
        end = m.offset + m.layout.size;
        out.align = std::max(out.align, m.layout.align);
        out.runtime_sized = m.layout.runtime_sized;
        out.members.push_back(std::move(m));
    }
    // A runtime-sized struct ends where its tail starts. Otherwise the end is rounded up to the
    // largest member alignment, for example 156 to 160 at alignment 16.
    out.size = out.runtime_sized ? out.members.back().offset : round_up(out.align, end);
    return out;
}

std::string spliced_wgsl(std::string_view file) {
    const auto text = embedded_wgsl(file);
    if (!text) throw std::runtime_error("no embedded WGSL file " + std::string(file));
    std::string source(*text);
    // Repeats until a pass finds nothing to replace, so placeholders inside a spliced piece are
    // resolved too. Those with no embedded file of that name are left as they are.
    for (bool changed = true; changed;) {
        changed = false;
        for (std::size_t at = source.find("{{"); at != std::string::npos; at = source.find("{{", at + 2)) {
            const std::size_t close = source.find("}}", at);
            if (close == std::string::npos) break;
            const std::string name = source.substr(at + 2, close - at - 2);
            if (const auto shared = embedded_wgsl(name + ".wgsl")) {
                source = ShaderBuilder(std::move(source)).define(name, *shared).into_string();
                changed = true;
                // The source was replaced, so the position is stale and the search starts over.
                break;
            }
        }
    }
    return source;
}

namespace {

std::string declared_type(const UniformField& f) {
    switch (f.type) {
        case WgslType::f32: return "f32";
        case WgslType::i32: return "i32";
        case WgslType::u32: return "u32";
        case WgslType::vec2f: return "vec2<f32>";
        case WgslType::vec3f: return "vec3<f32>";
        case WgslType::vec4f: return "vec4<f32>";
        case WgslType::mat4x4f: return "mat4x4<f32>";
        // A table entry without an element block gives "array<?>", which matches no WGSL type and
        // is thus reported.
        case WgslType::runtime_array: return "array<" + std::string(f.element ? f.element->struct_name : "?") + ">";
    }
    return "?";
}

}  // namespace

std::vector<std::string> block_mismatches(const UniformBlock& block, const WgslLayouts& wgsl) {
    std::vector<std::string> out;
    const std::string name(block.struct_name);
    if (!wgsl.has_struct(name)) return {"no struct " + name + " in the WGSL source"};
    const WgslStructLayout s = wgsl.struct_layout(name);
    // Runs to the longer of the two lists, so members present on just one side are reported as
    // well.
    const std::size_t n = std::max(s.members.size(), block.fields.size());
    for (std::size_t i = 0; i < n; ++i) {
        const std::string at = name + " member " + std::to_string(i) + ": ";
        if (i >= block.fields.size()) {
            out.push_back(at + "`" + s.members[i].name + "` is not declared");
            continue;
        }
        const UniformField& f = block.fields[i];
        if (i >= s.members.size()) {
            out.push_back(at + "`" + std::string(f.name) + "` is not in the WGSL struct");
            continue;
        }
        const WgslMemberLayout& m = s.members[i];
        // Name, type and offset are checked independently, so one member can produce three lines.
        if (m.name != f.name) out.push_back(at + "declared `" + std::string(f.name) + "`, WGSL `" + m.name + "`");
        if (m.type != declared_type(f))
            out.push_back(at + "`" + m.name + "` declared " + declared_type(f) + ", WGSL " + m.type);
        if (m.offset != f.offset)
            out.push_back(at + "`" + m.name + "` declared at " + std::to_string(f.offset) + ", WGSL at " +
                          std::to_string(m.offset));
        if (f.type == WgslType::runtime_array && f.element) {
            const WgslTypeLayout element = wgsl.type_layout(std::string(f.element->struct_name));
            // The declared element size is the distance between elements, so it must already
            // include the padding up to the element's alignment.
            if (f.element->size != round_up(element.align, element.size))
                out.push_back(at + "`" + m.name + "` elements declared " + std::to_string(f.element->size) +
                              " bytes apart, WGSL " + std::to_string(round_up(element.align, element.size)));
            // The element struct is checked in the same way, by recursion, and its lines join this
            // report.
            for (std::string& e : block_mismatches(*f.element, wgsl)) out.push_back(std::move(e));
        }
    }
    // With a runtime-sized tail the WGSL size is the offset of that tail, so the table must
    // declare the size of the head alone.
    if (s.size != block.size)
        out.push_back(name + ": declared size " + std::to_string(block.size) + ", WGSL " + std::to_string(s.size));
    return out;
}

const UniformField& member(const UniformBlock& block, std::string_view name) {
    for (const UniformField& f : block.fields)
        if (f.name == name) return f;
    ADD_FAILURE() << "no member " << name << " in " << block.struct_name;
    // The recorded failure does not stop the test, so a valid reference must still be returned;
    // being static, it outlives the call.
    static const UniformField none{"", WgslType::u32, 0};
    return none;
}

namespace {

template <class T>
T word_at(std::span<const std::uint8_t> bytes, const UniformBlock& block, std::string_view name, std::size_t k) {
    const UniformField& f = member(block, name);
    // k counts 4-byte words, so component 1 of a vec2f at offset 0 is read from byte 4.
    const std::size_t at = f.offset + 4 * k;
    EXPECT_LE(4 * k + 4, wgsl_type_size(f.type)) << name << " has no component " << k;
    EXPECT_LE(at + 4, bytes.size()) << name;
    T v{};
    // The expectations above do not stop the function, so the range is tested again before
    // copying; out of range gives zero. memcpy is used because the bytes need not be aligned for
    // T.
    if (at + 4 <= bytes.size()) std::memcpy(&v, bytes.data() + at, 4);
    return v;
}

}  // namespace

float f32_member(std::span<const std::uint8_t> bytes, const UniformBlock& block, std::string_view name,
                 std::size_t k) {
    return word_at<float>(bytes, block, name, k);
}

std::uint32_t u32_member(std::span<const std::uint8_t> bytes, const UniformBlock& block, std::string_view name,
                         std::size_t k) {
    return word_at<std::uint32_t>(bytes, block, name, k);
}

bool padding_is_zero(std::span<const std::uint8_t> bytes, const UniformBlock& block) {
    // Looks no further than the shorter of buffer and block, so array elements behind the head are
    // not examined. Bytes that no field covers must be zero; for Probe these are 8 to 15 and 84 to
    // 95.
    std::vector<bool> covered(std::min(bytes.size(), block.size), false);
    for (const UniformField& f : block.fields)
        for (std::size_t i = f.offset; i < f.offset + wgsl_type_size(f.type) && i < covered.size(); ++i)
            covered[i] = true;
    for (std::size_t i = 0; i < covered.size(); ++i)
        if (!covered[i] && bytes[i] != 0) return false;
    return true;
}

}  // namespace zelto::wgsl_test
