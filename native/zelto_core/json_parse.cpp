#include "zelto_core/json_parse.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "zelto_core/text/format.hpp"

namespace zelto::json {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether `s` is well-formed UTF-8 (no overlong forms, encoded surrogates or
// code points beyond U+10FFFF).  The decoder reads every byte it cannot
// decode as U+FFFD, so a U+FFFD not spelled out in `s` marks such a byte.
bool valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        const std::size_t at = i;
        if (text::next_code_point(s, i) == 0xFFFD && s.substr(at, 3) != "\xEF\xBF\xBD") return false;
    }
    return true;
}

// The value of a number token that lies beyond the range of doubles: an
// infinity when its magnitude is above it, a zero when below (the reading
// strtod gives, and Python's float()).  `mantissa` holds the digits with an
// optional point, `exponent` the digits after "e" with an optional sign.
double out_of_range(bool negative, std::string_view mantissa, std::string_view exponent) {
    // Place value (power of ten) of the first non-zero digit.
    const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
    long long place = 0;
    bool found = false;
    for (std::size_t i = 0; i < mantissa.size() && !found; ++i) {
        if (mantissa[i] == '.' || mantissa[i] == '0') continue;
        place = i < point ? static_cast<long long>(point - i) - 1 : -static_cast<long long>(i - point);
        found = true;
    }
    long long e = 0;
    bool e_negative = false;
    for (char c : exponent) {
        if (c == '-') e_negative = true;
        // Saturates far beyond any double's exponent.
        else if (is_digit(c) && e < 1'000'000'000) e = e * 10 + (c - '0');
    }
    const bool above = found && place + (e_negative ? -e : e) > 0;
    const double magnitude = above ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -magnitude : magnitude;
}

// A one-pass reader of JSON text without recursion: containers under
// construction are kept on an explicit stack.
class TextParser {
public:
    explicit TextParser(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}
    TextParser(const TextParser&) = delete;
    TextParser& operator=(const TextParser&) = delete;

    std::variant<Json, ParseFailure> parse();

private:
    struct Open {
        Json value;       // the array or object being filled
        std::string key;  // an object's key awaiting its value
    };

    const char* p_;
    const char* end_;
    std::vector<Open> open_;
    Json value_;  // the value just read

    bool at(char c) const { return p_ < end_ && *p_ == c; }
    bool at_digit() const { return p_ < end_ && is_digit(*p_); }
    void skip_digits() {
        while (at_digit()) ++p_;
    }
    void skip_space() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    }
    bool word(std::string_view w) {
        if (static_cast<std::size_t>(end_ - p_) < w.size() || std::memcmp(p_, w.data(), w.size()) != 0) return false;
        p_ += w.size();
        return true;
    }
    bool hex4(char32_t& out);
    bool string(std::string& out);
    bool number(Json& out);
    bool scalar(Json& out);
    bool key();
};

bool TextParser::hex4(char32_t& out) {
    if (end_ - p_ < 4) return false;
    out = 0;
    for (int k = 0; k < 4; ++k, ++p_) {
        const char c = *p_;
        const int h = is_digit(c)                ? c - '0'
                      : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                      : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                               : -1;
        if (h < 0) return false;
        out = (out << 4) | static_cast<char32_t>(h);
    }
    return true;
}

// A string from its opening quote.  Control characters must be escaped.  A
// \u escape of a high surrogate followed by one of a low surrogate is the
// character of the pair.  A surrogate escape without its other half is read
// as U+FFFD: Python's json module writes a lone surrogate of a str as such an
// escape and reads it back, so zarr-python stores them (in attributes, say).
bool TextParser::string(std::string& out) {
    out.clear();
    ++p_;
    for (;;) {
        const char* run = p_;
        while (p_ < end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20) ++p_;
        if (!valid_utf8(std::string_view(run, static_cast<std::size_t>(p_ - run)))) return false;
        out.append(run, p_);
        if (p_ == end_ || static_cast<unsigned char>(*p_) < 0x20) return false;
        if (*p_++ == '"') return true;
        if (p_ == end_) return false;
        switch (*p_++) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                char32_t cp;
                if (!hex4(cp)) return false;
                if (cp >= 0xDC00 && cp <= 0xDFFF) {
                    cp = 0xFFFD;
                } else if (cp >= 0xD800 && cp <= 0xDBFF) {
                    // The low half is taken only when the next escape is one;
                    // anything else is read on its own after the U+FFFD.
                    const char* after = p_;
                    char32_t low;
                    if (word("\\u") && hex4(low) && low >= 0xDC00 && low <= 0xDFFF) {
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    } else {
                        p_ = after;
                        cp = 0xFFFD;
                    }
                }
                text::append_utf8(out, cp);
                break;
            }
            default: return false;
        }
    }
}

// A number: an integer that fits 64 bits (unsigned when not negative) keeps
// its integer kind, every other number is a double.
bool TextParser::number(Json& out) {
    const char* start = p_;
    const bool negative = at('-');
    if (negative) ++p_;
    const char* mantissa = p_;
    if (!at_digit()) return false;
    if (*p_ == '0') ++p_;
    else skip_digits();
    bool integral = true;
    if (at('.')) {
        ++p_;
        if (!at_digit()) return false;
        skip_digits();
        integral = false;
    }
    const char* mantissa_end = p_;
    if (at('e') || at('E')) {
        ++p_;
        if (at('+') || at('-')) ++p_;
        if (!at_digit()) return false;
        skip_digits();
        integral = false;
    }
    if (integral) {
        if (negative) {
            std::int64_t i;
            if (std::from_chars(start, p_, i).ec == std::errc()) {
                out = i;
                return true;
            }
        } else {
            std::uint64_t u;
            if (std::from_chars(start, p_, u).ec == std::errc()) {
                out = u;
                return true;
            }
        }
    }
    double d = 0;
    const auto r = std::from_chars(start, p_, d);
    if (r.ec == std::errc::result_out_of_range) {
        const char* exponent = mantissa_end == p_ ? p_ : mantissa_end + 1;
        d = out_of_range(negative, std::string_view(mantissa, static_cast<std::size_t>(mantissa_end - mantissa)),
                         std::string_view(exponent, static_cast<std::size_t>(p_ - exponent)));
    } else if (r.ec != std::errc() || r.ptr != p_) {
        return false;
    }
    out = d;
    return true;
}

// A value other than an array or object.  NaN, Infinity and -Infinity are
// the words Python's json module (and so zarr-python) writes for those
// floats.
bool TextParser::scalar(Json& out) {
    if (p_ == end_) return false;
    switch (*p_) {
        case '"': {
            std::string s;
            if (!string(s)) return false;
            out = std::move(s);
            return true;
        }
        case 't': out = true; return word("true");
        case 'f': out = false; return word("false");
        case 'n': out = nullptr; return word("null");
        case 'N': out = std::numeric_limits<double>::quiet_NaN(); return word("NaN");
        case 'I': out = std::numeric_limits<double>::infinity(); return word("Infinity");
        case '-':
            if (end_ - p_ > 1 && p_[1] == 'I') {
                out = -std::numeric_limits<double>::infinity();
                return word("-Infinity");
            }
            return number(out);
        default: return number(out);
    }
}

// An object member's key and its colon; the value follows.
bool TextParser::key() {
    skip_space();
    if (!at('"') || !string(open_.back().key)) return false;
    skip_space();
    if (!at(':')) return false;
    ++p_;
    return true;
}

std::variant<Json, ParseFailure> TextParser::parse() {
    // A UTF-8 byte order mark before the document is skipped.
    word("\xEF\xBB\xBF");
    for (;;) {
        // A value starts here.
        skip_space();
        value_ = nullptr;
        if (at('[') || at('{')) {
            if (open_.size() >= kMaxNesting) return ParseFailure::TooDeep;
            const bool object = *p_++ == '{';
            open_.push_back(Open{object ? Json::object() : Json::array(), {}});
            skip_space();
            if (!at(object ? '}' : ']')) {
                if (object && !key()) return ParseFailure::Invalid;
                continue;
            }
            ++p_;
            value_ = std::move(open_.back().value);
            open_.pop_back();
        } else if (!scalar(value_)) {
            return ParseFailure::Invalid;
        }
        // Store the value; close every container it completes.
        for (;;) {
            if (open_.empty()) {
                skip_space();
                if (p_ != end_) return ParseFailure::Invalid;
                return std::move(value_);
            }
            Open& top = open_.back();
            const bool object = top.value.is_object();
            // A repeated key keeps its first place and takes the last value.
            if (object) {
                Json& member = top.value[top.key];
                member = std::move(value_);
            } else {
                top.value.get_ref<Json::array_t&>().push_back(std::move(value_));
            }
            skip_space();
            if (at(',')) {
                ++p_;
                if (object && !key()) return ParseFailure::Invalid;
                break;
            }
            if (!at(object ? '}' : ']')) return ParseFailure::Invalid;
            ++p_;
            value_ = std::move(top.value);
            open_.pop_back();
        }
    }
}

}  // namespace

std::variant<Json, ParseFailure> parse_bounded(std::string_view text) { return TextParser(text).parse(); }

}  // namespace zelto::json

namespace {
template <class T>
void destroy_and_free(T* p) noexcept {
    std::allocator<T> alloc;  // the type's AllocatorType
    std::allocator_traits<std::allocator<T>>::destroy(alloc, p);
    std::allocator_traits<std::allocator<T>>::deallocate(alloc, p, 1);
}
}  // namespace

// Arrays and objects are torn down from the inside out without recursion and
// without allocating, however deep they nest.  The walk goes down through the
// last element of each container that holds any; that element's slot, which
// the walk no longer needs as a value, keeps the way back up (the type and
// pointer of the container above it; null above the first).  An element that
// holds no elements of its own (a scalar, a string, a binary, an empty
// container) goes with a pop of its container: its own destroy frees it at
// once.  Once a container is empty it is freed, and the walk goes back up
// through the slot at the end of the container above, which is popped as a
// null.  A container whose making failed holds no pointer.
template <>
void zelto::Json::json_value::destroy(zelto::Json::value_t t) {
    switch (t) {
        case value_t::object:
            if (!object) return;
            break;
        case value_t::array:
            if (!array) return;
            break;
        case value_t::string:
            if (string) destroy_and_free(string);
            return;
        case value_t::binary:
            if (binary) destroy_and_free(binary);
            return;
        default:
            return;
    }
    const auto has_elements = [](value_t type, const json_value& v) noexcept {
        if (type == value_t::array) return v.array != nullptr && !v.array->empty();
        if (type == value_t::object) return v.object != nullptr && !v.object->empty();
        return false;
    };
    const auto last = [](value_t type, json_value& v) noexcept -> zelto::Json& {
        return type == value_t::array ? v.array->back() : v.object->back().second;
    };
    const auto pop = [](value_t type, json_value& v) noexcept {
        if (type == value_t::array) {
            v.array->pop_back();
        } else {
            v.object->pop_back();
        }
    };
    // The container being emptied, and the one above it.
    value_t type = t;
    json_value node = *this;
    value_t up_type = value_t::null;
    json_value up{};
    for (;;) {
        if (has_elements(type, node)) {
            zelto::Json& e = last(type, node);
            if (!has_elements(e.m_type, e.m_value)) {
                pop(type, node);
                continue;
            }
            // Down into e's container; e keeps the way back up.
            const value_t down_type = e.m_type;
            const json_value down = e.m_value;
            e.m_type = up_type;
            e.m_value = up;
            up_type = type;
            up = node;
            type = down_type;
            node = down;
            continue;
        }
        if (type == value_t::array) {
            destroy_and_free(node.array);
        } else {
            destroy_and_free(node.object);
        }
        if (up_type == value_t::null) return;
        // Back up through the slot at the end of the container above.
        zelto::Json& slot = last(up_type, up);
        type = up_type;
        node = up;
        up_type = slot.m_type;
        up = slot.m_value;
        slot.m_type = value_t::null;
        slot.m_value = json_value();
        pop(type, node);
    }
}
