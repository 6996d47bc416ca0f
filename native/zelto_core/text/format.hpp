// Texts of numbers and strings as the rest of the system (messages, SVG
// attributes, scripts, JSON) expects them.
#pragma once

#include <string>
#include <string_view>

#include "../common.hpp"

namespace zelto::text {

// Shortest round-trip digits laid out without exponent ("1", "0.1", "1e21" ->
// "1000000000000000000000", "NaN", "inf", "-inf", "-0").
std::string display(float v);
std::string display(double v);

// Debug form: like display, but a whole number keeps ".0" and very large or
// small magnitudes use an exponent ("1.0", "1e16", "1e-7").
std::string debug(float v);
std::string debug(double v);

// Lower-case exponent form with shortest digits ("5e-1", "1e1", "1.25e1", "0e0").
std::string lower_exp(float v);
std::string lower_exp(double v);

// Fixed number of fractional digits, rounded half to even on the exact value ({:.N}).
std::string fixed(float v, int precision);
std::string fixed(double v, int precision);

// A string in double quotes with escapes, as a debug print of a string shows it.
std::string debug_str(std::string_view s);

// JSON text: serde_json number text ("1.0", "0.10000000149011612", "1e16",
// "1e-7"), non-finite numbers as null; compact, or pretty with two-space indents.
std::string json_number(double v);
std::string to_json(const Json& v);
std::string to_json_pretty(const Json& v);

}  // namespace zelto::text
