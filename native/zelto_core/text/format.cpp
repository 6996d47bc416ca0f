// Number and string texts.  Every shortest form starts from the shortest
// round-trip digits that std::to_chars gives in scientific mode; the layout
// (positional, exponent, JSON) is done here, so no fixed-mode conversion
// without a precision is ever used.
#include "zelto_core/text/format.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <system_error>

#include "zelto_core/flat_array.hpp"
#include "zelto_core/text/unicode_tables.hpp"

namespace zelto::text {

namespace {

// Shortest decimal digits of a finite value: value = 0.DIGITS * 10^point,
// i.e. the first digit stands for 10^(point - 1).  Zero is the digit "0"
// with point 1.
struct Shortest {
    // Room to spare: the shortest round-trip form of a double has at most 17 digits.
    char digits[24];
    int len = 0;
    int point = 0;
    bool negative = false;
};

// Takes apart the scientific text of to_chars: 1250 comes as "1.25e+03" and becomes digits "125"
// with point 4. The value must be finite, since the letters of "inf" or "nan" would be stored as
// digits. F stays the caller's type because a float needs fewer digits than the same value widened
// to double.
template <class F>
Shortest shortest_digits(F v) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    const char* p = buf;
    const char* end = res.ptr;
    Shortest s;
    if (p < end && *p == '-') {
        s.negative = true;
        ++p;
    }
    // d[.ddd]e(+|-)dd
    while (p < end && *p != 'e') {
        if (*p != '.') s.digits[s.len++] = *p;
        ++p;
    }
    int exp = 0;
    bool exp_negative = false;
    if (p < end && *p == 'e') {
        ++p;
        if (p < end && (*p == '-' || *p == '+')) {
            exp_negative = *p == '-';
            ++p;
        }
        while (p < end) exp = exp * 10 + (*p++ - '0');
    }
    // The text has one digit before its point, while `point` counts from in front of the first
    // digit, hence the extra 1.
    s.point = (exp_negative ? -exp : exp) + 1;
    return s;
}

// Longest layout: sign, "0.", 323 zeros and 17 digits (5e-324 and its
// neighbours), or 309 integral digits, ".0".
constexpr std::size_t kLayoutMax = 352;

// Writes nothing for a count of zero or less, so callers can pass a plain difference. Like the
// other writers here, it returns the new end and checks no bounds: the caller's buffer must be
// large enough.
char* write_zeros(char* p, int n) {
    if (n > 0) {
        std::memset(p, '0', static_cast<std::size_t>(n));
        p += n;
    }
    return p;
}

char* write_chars(char* p, const char* src, int n) {
    std::memcpy(p, src, static_cast<std::size_t>(n));
    return p + n;
}

// Sign and positional digits; a whole number gets ".0" when asked.
char* write_positional(char* p, const Shortest& s, bool whole_gets_point) {
    if (s.negative) *p++ = '-';
    // The first digit lies behind the decimal point: 0.00125 has point -2, so two zeros go between
    // "0." and "125".
    if (s.point <= 0) {
        *p++ = '0';
        *p++ = '.';
        p = write_zeros(p, -s.point);
        p = write_chars(p, s.digits, s.len);
    } else if (s.point < s.len) {
        // The point falls inside the digits: 12.5 has digits "125" and point 2, giving "12", "."
        // and "5".
        p = write_chars(p, s.digits, s.point);
        *p++ = '.';
        p = write_chars(p, s.digits + s.point, s.len - s.point);
    } else {
        // A whole number: the digits are filled up with zeros to the decimal point, so 1e21 (one
        // digit, point 22) gets 21 of them.
        p = write_chars(p, s.digits, s.len);
        p = write_zeros(p, s.point - s.len);
        if (whole_gets_point) {
            *p++ = '.';
            *p++ = '0';
        }
    }
    return p;
}

// Sign, d[.ddd]e[-]x, with "+" before a non-negative exponent when asked.
char* write_exponential(char* p, const Shortest& s, bool plus_sign) {
    if (s.negative) *p++ = '-';
    *p++ = s.digits[0];
    // A single digit gets no point, so 1e16 reads "1e16" and not "1.e16".
    if (s.len > 1) {
        *p++ = '.';
        p = write_chars(p, s.digits + 1, s.len - 1);
    }
    *p++ = 'e';
    int e = s.point - 1;
    if (e >= 0 && plus_sign) *p++ = '+';
    // The integer to_chars writes the minus sign itself and no leading zeros; the longest
    // exponent, "-324", fits easily in the 8 characters.
    return std::to_chars(p, p + 8, e).ptr;
}

void append_int(std::string& out, long long v) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
}

// NaN and infinities as Rust prints them; empty when the value is finite.
template <class F>
const char* non_finite_text(F v) {
    // The sign of a NaN is dropped. A finite value yields a null pointer, which lets callers test
    // and fetch the text in one condition.
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    return nullptr;
}

template <class F>
std::string display_impl(F v, bool whole_gets_point) {
    // Must come before shortest_digits, which can only take finite values apart.
    if (const char* t = non_finite_text(v)) return t;
    char buf[kLayoutMax];
    char* end = write_positional(buf, shortest_digits(v), whole_gets_point);
    return std::string(buf, end);
}

template <class F>
std::string lower_exp_impl(F v) {
    if (const char* t = non_finite_text(v)) return t;
    // The longest text has 24 characters: a sign, 17 digits, a point, "e" and an exponent such as
    // "-308".
    char buf[48];
    char* end = write_exponential(buf, shortest_digits(v), false);
    return std::string(buf, end);
}

// Picks the layout by magnitude: 0.0001 is not below the limit and stays positional, while 1e16
// reaches the upper one and becomes "1e16". The limits are converted to F, so a float is compared
// with the float nearest to 1e-4. Zero is kept out of the exponent form and gives "0.0". Infinity
// passes the upper test, but lower_exp_impl still returns its plain text.
template <class F>
std::string debug_impl(F v) {
    F a = std::fabs(v);
    if (!std::isnan(a) && ((a != F(0) && a < F(1e-4)) || a >= F(1e16))) return lower_exp_impl(v);
    return display_impl(v, true);
}

template <class F>
std::string fixed_impl(F v, int precision) {
    if (const char* t = non_finite_text(v)) return t;
    std::string out;
    // Raised to 0 before the cast to an unsigned size below.
    if (precision < 0) precision = 0;
    // Sign, up to 309 integral digits, the point and the fractional digits.
    std::size_t cap = static_cast<std::size_t>(precision) + 320;
    // to_chars writes straight into the string's own storage and adds no terminator; the resize
    // after it cuts the string to what was written.
    out.resize(cap);
    auto res = std::to_chars(out.data(), out.data() + cap, v, std::chars_format::fixed, precision);
    if (res.ec != std::errc()) return display_impl(v, false);  // cannot happen with this capacity
    out.resize(static_cast<std::size_t>(res.ptr - out.data()));
    return out;
}

template <class F>
std::string lower_exp_fixed_impl(F v, int precision) {
    if (const char* t = non_finite_text(v)) return t;
    std::string out;
    if (precision < 0) precision = 0;
    // Sign, mantissa, "e", the exponent's sign and up to three digits.
    std::size_t cap = static_cast<std::size_t>(precision) + 16;
    out.resize(cap);
    auto res = std::to_chars(out.data(), out.data() + cap, v, std::chars_format::scientific, precision);
    if (res.ec != std::errc()) return lower_exp_impl(v);  // cannot happen with this capacity
    // to_chars writes e+XX / e-XX; the exponent gets no "+" and no leading zeros.
    std::size_t e = out.find('e');
    // The string is still padded to its full capacity here, so the end of the text comes from
    // to_chars and not from size().
    std::size_t end = static_cast<std::size_t>(res.ptr - out.data());
    std::size_t digits = e + 1;
    bool negative = out[digits] == '-';
    // Steps over the sign, which scientific form always writes. The loop then skips leading zeros
    // but keeps the last digit: "1.50e+06" ends as "1.50e6" and "0.00e+00" as "0.00e0".
    ++digits;
    while (digits + 1 < end && out[digits] == '0') ++digits;
    // Copied out first, because the resize below cuts the exponent off the string.
    std::string exponent(out.data() + digits, end - digits);
    out.resize(e + 1);
    if (negative) out += '-';
    out += exponent;
    return out;
}

constexpr char kHex[] = "0123456789abcdef";

void append_unicode_escape(std::string& out, char32_t cp) {
    out += "\\u{";
    char buf[8];
    int n = 0;
    do {
        buf[n++] = kHex[cp & 0xF];
        cp >>= 4;
    } while (cp != 0);
    while (n > 0) out += buf[--n];
    out += '}';
}

// JSON

void append_json_string(std::string& out, std::string_view s) {
    out += '"';
    // Start of the bytes not yet copied. Unescaped bytes are only counted into this run and
    // appended in one piece when an escape or the end comes.
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        const char* esc = nullptr;
        switch (c) {
            case '"': esc = "\\\""; break;
            case '\\': esc = "\\\\"; break;
            case '\b': esc = "\\b"; break;
            case '\f': esc = "\\f"; break;
            case '\n': esc = "\\n"; break;
            case '\r': esc = "\\r"; break;
            case '\t': esc = "\\t"; break;
            default:
                // Leaves the byte in the run and goes on with the for loop. Bytes from 0x80 up
                // take this way too, so UTF-8 is passed on without being checked.
                if (c >= 0x20) continue;
        }
        out.append(s.data() + run, i - run);
        run = i + 1;
        if (esc != nullptr) {
            out += esc;
        } else {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    out.append(s.data() + run, s.size() - run);
    out += '"';
}

// Appends a number so that it still reads as a float. 1e15 has exponent 15 and becomes
// "1000000000000000.0", while 1e16 is past the range and becomes "1e+16". Negative zero keeps its
// sign, as to_chars reports it.
void append_json_number(std::string& out, double v, NonFinite non_finite) {
    if (!std::isfinite(v)) {
        if (non_finite == NonFinite::Null) out += "null";
        else out += std::isnan(v) ? "NaN" : v > 0 ? "Infinity" : "-Infinity";
        return;
    }
    Shortest s = shortest_digits(v);
    int e = s.point - 1;
    char buf[48];  // the positional form is used for at most 22 characters
    char* end = e >= -5 && e <= 15 ? write_positional(buf, s, true) : write_exponential(buf, s, true);
    out.append(buf, end);
}

void newline_indent(std::string& out, std::size_t level) {
    out += '\n';
    out.append(level * 2, ' ');
}

// Writes one value and calls itself for nested ones, so stack use grows with the depth of the
// document. `level` is the depth of the value itself: its items are indented one step deeper and
// its closing bracket returns to `level`. The caller has already written any indent before the
// value.
void append_json(std::string& out, const Json& v, bool pretty, std::size_t level, NonFinite nf) {
    switch (v.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded:
            out += "null";
            return;
        case Json::value_t::boolean:
            out += v.get<bool>() ? "true" : "false";
            return;
        case Json::value_t::number_integer: {
            char buf[24];
            auto res = std::to_chars(buf, buf + sizeof buf, v.get<std::int64_t>());
            out.append(buf, res.ptr);
            return;
        }
        // Kept apart from the signed case, as values above INT64_MAX would not survive a
        // conversion to int64_t.
        case Json::value_t::number_unsigned: {
            char buf[24];
            auto res = std::to_chars(buf, buf + sizeof buf, v.get<std::uint64_t>());
            out.append(buf, res.ptr);
            return;
        }
        case Json::value_t::number_float:
            append_json_number(out, v.get<double>(), nf);
            return;
        case Json::value_t::string:
            append_json_string(out, v.get_ref<const std::string&>());
            return;
        case Json::value_t::binary: {
            // The expanded value is written at the same level, so it is indented just as if it had
            // been stored that way.
            if (json::is_flat(v)) {
                append_json(out, json::expand_flat(v), pretty, level, nf);
                return;
            }
            if (json::is_big_integer(v)) {
                // Its digits; an integer too long to show by them, by its
                // description as a string.
                const std::string text = json::big_integer_text(v);
                if (text.find_first_not_of("-0123456789") == std::string::npos) out += text;
                else append_json_string(out, text);
                return;
            }
            // Not produced by the engine's readers; written as its bytes.
            const auto& bin = v.get_binary();
            out += '[';
            bool first = true;
            for (std::uint8_t b : bin) {
                if (!first) out += ',';
                first = false;
                // Goes through append_int because adding the byte to the string directly would
                // append it as a character.
                append_int(out, b);
            }
            out += ']';
            return;
        }
        case Json::value_t::array: {
            // Returns early, since the pretty path below would otherwise put the closing bracket
            // on a line of its own.
            if (v.empty()) {
                out += "[]";
                return;
            }
            out += '[';
            bool first = true;
            for (const auto& item : v) {
                // The comma goes before each item but the first, so none is left after the last.
                // Pretty output puts the line break after the comma: [1,2] has 1 and 2 on lines of
                // their own, each indented by two spaces.
                if (!first) out += ',';
                first = false;
                if (pretty) newline_indent(out, level + 1);
                append_json(out, item, pretty, level + 1, nf);
            }
            if (pretty) newline_indent(out, level);
            out += ']';
            return;
        }
        case Json::value_t::object: {
            if (v.empty()) {
                out += "{}";
                return;
            }
            out += '{';
            bool first = true;
            // Uses iterators because a range-based loop over the object would give the values
            // without their keys.
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out += ',';
                first = false;
                if (pretty) newline_indent(out, level + 1);
                append_json_string(out, it.key());
                out += pretty ? ": " : ":";
                append_json(out, it.value(), pretty, level + 1, nf);
            }
            if (pretty) newline_indent(out, level);
            out += '}';
            return;
        }
    }
}

}  // namespace

// Decodes one UTF-8 sequence at s[i]; advances i.  An invalid byte decodes
// as U+FFFD and advances by one.
char32_t next_code_point(std::string_view s, std::size_t& i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    // Needs i < s.size(); the function does not check it.
    unsigned char b0 = byte(i);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int n;
    char32_t cp;
    char32_t min;
    // 0xC0 and 0xC1 are left out because they could only start overlong forms, and bytes above
    // 0xF4 because they would lead past U+10FFFF.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        // n is the number of continuation bytes, and min the smallest code point that needs this
        // length.
        n = 1, cp = b0 & 0x1F, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        n = 2, cp = b0 & 0x0F, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        n = 3, cp = b0 & 0x07, min = 0x10000;
    } else {
        ++i;
        return 0xFFFD;
    }
    // i + n is the index of the last continuation byte, so it must lie inside the string.
    if (i + static_cast<std::size_t>(n) >= s.size()) {
        ++i;
        return 0xFFFD;
    }
    for (int k = 1; k <= n; ++k) {
        unsigned char b = byte(i + static_cast<std::size_t>(k));
        if ((b & 0xC0) != 0x80) {
            // Advances by one byte only, so the following bytes are decoded afresh: a valid
            // character after a broken lead byte is kept, and a truncated E2 82 yields U+FFFD
            // twice.
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    // Catches what the lead byte alone can't show: E0 80 80 decodes to 0, below the minimum of
    // 0x800, ED A0 80 to the surrogate 0xD800, and F4 90 80 80 to 0x110000.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return 0xFFFD;
    }
    i += static_cast<std::size_t>(n) + 1;
    return cp;
}

// Chooses the length by size and puts six bits into each continuation byte: U+20AC becomes E2 82
// AC. The code point is not checked, so a surrogate would be encoded like any other value.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The float overloads keep the value a float: 0.1f shows as "0.1", where the widened double would
// show as "0.10000000149011612".
std::string display(float v) { return display_impl(v, false); }
std::string display(double v) { return display_impl(v, false); }

std::string display_with_point(double v) { return display_impl(v, true); }

std::string debug(float v) { return debug_impl(v); }
std::string debug(double v) { return debug_impl(v); }

std::string lower_exp(float v) { return lower_exp_impl(v); }
std::string lower_exp(double v) { return lower_exp_impl(v); }

std::string lower_exp(float v, int precision) { return lower_exp_fixed_impl(v, precision); }
std::string lower_exp(double v, int precision) { return lower_exp_fixed_impl(v, precision); }

std::string fixed(float v, int precision) { return fixed_impl(v, precision); }
std::string fixed(double v, int precision) { return fixed_impl(v, precision); }

std::string debug_str(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    std::size_t i = 0;
    while (i < s.size()) {
        // Printable ASCII runs go through unchanged.
        std::size_t start = i;
        while (i < s.size()) {
            unsigned char c = static_cast<unsigned char>(s[i]);
            // Stops at whatever may need an escape or decoding. DEL (0x7F) is outside the range
            // too and is judged by the tables below.
            if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') break;
            ++i;
        }
        out.append(s.data() + start, i - start);
        // The run may have ended the string, and next_code_point must not be called at its end.
        if (i >= s.size()) break;
        char32_t cp = next_code_point(s, i);
        switch (cp) {
            case U'\0': out += "\\0"; break;
            case U'\t': out += "\\t"; break;
            case U'\n': out += "\\n"; break;
            case U'\r': out += "\\r"; break;
            case U'"': out += "\\\""; break;
            case U'\\': out += "\\\\"; break;
            default:
                if (unicode::is_grapheme_extend(cp) || !unicode::is_printable(cp)) {
                    append_unicode_escape(out, cp);
                } else {
                    append_utf8(out, cp);
                }
        }
    }
    out += '"';
    return out;
}

std::string json_number(double v) {
    std::string out;
    // There is no choice of tokens here: NaN and infinities become null.
    append_json_number(out, v, NonFinite::Null);
    return out;
}

std::string json_string(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    append_json_string(out, s);
    return out;
}

std::string to_json(const Json& v, NonFinite non_finite) {
    std::string out;
    append_json(out, v, false, 0, non_finite);
    return out;
}

std::string to_json_pretty(const Json& v, NonFinite non_finite) {
    std::string out;
    append_json(out, v, true, 0, non_finite);
    return out;
}

}  // namespace zelto::text
