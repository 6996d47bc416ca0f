// Texts of numbers and strings as the rest of the system (messages, SVG
// attributes, scripts, JSON) expects them.
#pragma once

#include <string>
#include <string_view>

#include "zelto_core/common.hpp"

namespace zelto::text {

// Shortest round-trip digits laid out without exponent ("1", "0.1", "1e21" ->
// "1000000000000000000000", "NaN", "inf", "-inf", "-0").
std::string display(float v);
std::string display(double v);

// Display, with ".0" added when the text has no decimal point and the value
// is finite ("255.0", "0.5", "NaN"): how a float shows in reader messages.
std::string display_with_point(double v);

// Debug form: like display, but a whole number keeps ".0", and magnitudes
// below 1e-4 (zero aside) or from 1e16 up use lower_exp ("1.0", "1e16", "1e-7").
std::string debug(float v);
std::string debug(double v);

// Lower-case exponent form with shortest digits ("5e-1", "1e1", "1.25e1", "0e0").
std::string lower_exp(float v);
std::string lower_exp(double v);

// Exponent form with a fixed number of mantissa decimals ({:.Ne}), rounded
// half to even on the exact value: (1500000, 2) gives "1.50e6", (2.5e-4, 2)
// "2.50e-4", (0, 2) "0.00e0".
std::string lower_exp(float v, int precision);
std::string lower_exp(double v, int precision);

// Fixed number of fractional digits, rounded half to even on the exact value ({:.N}).
std::string fixed(float v, int precision);
std::string fixed(double v, int precision);

// Decodes one UTF-8 sequence at s[i] and advances i past it.  A byte that
// starts no valid sequence (a stray continuation byte, a truncated or overlong
// sequence, an encoded surrogate) decodes as U+FFFD and advances by one.
char32_t next_code_point(std::string_view s, std::size_t& i);

// Appends the UTF-8 sequence of a code point.
void append_utf8(std::string& out, char32_t cp);

// A string in double quotes with escapes, as a debug print of a string shows
// it: \0 \t \r \n \" \\, other non-printable characters and combining marks
// as \u{hex}; printable non-ASCII characters unchanged.  Invalid UTF-8 bytes
// are read as U+FFFD.
std::string debug_str(std::string_view s);

// JSON number text: shortest round-trip digits, positional with ".0" for whole
// numbers when the decimal exponent is within -5..15 ("1.0", "0.00001",
// "1000000000000000.0", "0.10000000149011612" for a widened f32 0.1),
// otherwise exponent form with a sign ("1e+16", "1.5e-7"); "-0.0" for negative
// zero; null for a number that is not finite.
std::string json_number(double v);

// A JSON string literal: \" \\ \b \f \n \r \t, other controls as \u00xx,
// everything else (DEL, non-ASCII) unchanged.
std::string json_string(std::string_view s);

// How JSON text writes a number that is not finite: null, or the tokens NaN,
// Infinity and -Infinity that Python's json module (and the engine's reader
// of store documents) reads back as floats.
enum class NonFinite { Null, Tokens };

// JSON text of a value, members in stored order, numbers as json_number
// (non-finite ones as `non_finite` says).  Compact: no blanks.  Pretty:
// two-space indents, "key": value, one item per line, "[]" and "{}" for empty
// containers, no final line end.
std::string to_json(const Json& v, NonFinite non_finite = NonFinite::Null);
std::string to_json_pretty(const Json& v, NonFinite non_finite = NonFinite::Null);

}  // namespace zelto::text
