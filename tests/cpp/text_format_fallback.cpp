// Weak stand-ins for the two text helpers that the JSON reader's messages
// use, so that the unit tests link before the text module is part of the
// tree.  The text module's own definitions take precedence when present.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "zelto_core/text/format.hpp"

namespace zelto::text {

__attribute__((weak)) std::string json_number(double v) {
    if (!std::isfinite(v)) return "null";
    char buf[40];
    for (int p = 1; p <= 17; ++p) {
        std::snprintf(buf, sizeof buf, "%.*g", p, v);
        if (std::strtod(buf, nullptr) == v) break;
    }
    std::string s = buf;
    if (s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
}

__attribute__((weak)) std::string debug_str(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace zelto::text
