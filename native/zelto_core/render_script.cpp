/*
 * Turns a plot description into source text that draws the plot: Rust, Python, R, JavaScript, JSX,
 * HTML, a shell script, or plain JSON. render_to_script_aux is the entry; it refuses integers
 * beyond 64 bits, writes the parameters as one JSON object, fills in the schema version, runs the
 * checks of the chosen target and sets literals into a fixed template. The literals come from
 * emit_curly for Python and JavaScript, from emit_r for R, and from the JSON writer for the other
 * targets. Each value crosses several syntaxes on its way, so every helper escapes for exactly one
 * of them, and the order in which they are applied matters. Nothing is shared between calls, and a
 * value that the target cannot hold throws before any text is returned.
 */
#include "zelto_core/render_script.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

#include "zelto_core/json_reader.hpp"
#include "zelto_core/registry.hpp"
#include "zelto_core/text/format.hpp"

namespace zelto::render_script {

namespace {

// Stands in when the description has no schema version or a null one, so that the generated
// package pins and flags still name a version.
constexpr std::string_view kDefaultSchemaVersion = "0.1.23";
constexpr const char* kNotAnObject = "RenderParams serializes to an object";

// Used for indentation: a nesting level is turned into that many copies of the style's unit, and
// level 0 gives the empty string.
std::string repeat(std::string_view unit, std::size_t n) {
    std::string out;
    out.reserve(unit.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
}

// The separator goes between parts only, so callers that need a trailing comma put it into the
// parts themselves, as python_call does.
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

// Plain range tests give the same answer in every locale and are defined for negative char values,
// which the bytes of UTF-8 text can be.
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool is_non_finite_float(const Json& v) { return v.is_number_float() && !std::isfinite(v.get<double>()); }

// A bare JavaScript property name: [A-Za-z_$][A-Za-z0-9_$]*.
bool is_js_identifier(std::string_view key) {
    // An empty key has no bare spelling and must be written in quotes.
    if (key.empty()) return false;
    auto ok = [](char c, bool first) {
        // A digit is refused in first place only: "a1" stays bare while "1a" is quoted. Bytes
        // outside ASCII fail too, so such keys are quoted, which is valid for any key.
        return is_ascii_letter(c) || c == '_' || c == '$' || (!first && is_ascii_digit(c));
    };
    for (std::size_t i = 0; i < key.size(); ++i)
        if (!ok(key[i], i == 0)) return false;
    return true;
}

// A name that R reads as a symbol without backticks.
bool is_r_syntactic_name(std::string_view key) {
    // These words pass the character tests below, so they need a comparison of their own. Without
    // it, a key such as "if" would be written bare and R would fail to parse the call.
    static constexpr std::array<std::string_view, 19> reserved = {
        "if",    "else",  "repeat", "while", "function",   "for",     "next",         "break",       "TRUE", "FALSE",
        "NULL",  "Inf",   "NaN",    "NA",    "NA_integer_", "NA_real_", "NA_character_", "NA_complex_", "in"};
    if (key.empty()) return false;
    const char c0 = key[0];
    if (!is_ascii_letter(c0) && c0 != '.') return false;
    // A dot followed by a digit starts a number in R, so ".5x" is refused here while ".x" goes on
    // to the next test.
    if (c0 == '.' && key.size() > 1 && is_ascii_digit(key[1])) return false;
    for (char c : key)
        if (!is_ascii_letter(c) && !is_ascii_digit(c) && c != '.' && c != '_') return false;
    for (auto r : reserved)
        if (key == r) return false;
    // "..." and "..1", "..2", ... are reserved too.
    if (key.size() >= 3 && key.substr(0, 2) == "..") {
        // For "..1" the rest is "1", all digits, so the name is refused; "..a" is accepted. The
        // rest of "..." is a dot and not a digit, hence its separate comparison.
        bool rest_digits = true;
        for (char c : key.substr(2)) rest_digits = rest_digits && is_ascii_digit(c);
        if (key == "..." || rest_digits) return false;
    }
    return true;
}

// The inside of a JSON string literal (escapes, no surrounding quotes).
std::string escaped_contents(std::string_view s) {
    // The quoted form has one quote at each end, so cutting two characters leaves the escaped
    // text. For the three characters a"b the quoted form has 6 characters, and the 4 in the
    // middle, a\"b, are returned.
    std::string q = text::json_string(s);
    return q.substr(1, q.size() - 2);
}

// R strings and names cannot hold the NUL character in any spelling.
void check_r_text(std::string_view s) {
    if (s.find('\0') != std::string_view::npos)
        throw Error("cannot export to R: R strings cannot hold the NUL character");
}

// R refuses empty names and names longer than 10000 bytes; an object with
// such a key is written with its names given as strings instead.
constexpr std::size_t kRMaxNameBytes = 10000;

bool needs_r_names_vector(const Json& obj) {
    // One unusable key is enough to switch the whole object to the names vector, since an R list
    // call cannot mix the two ways of naming.
    for (auto it = obj.begin(); it != obj.end(); ++it)
        if (it.key().empty() || it.key().size() > kRMaxNameBytes) return true;
    return false;
}

// How many brackets (of any kind) the literal of `v` opens inside one
// another; an empty container counts too, as it opens a pair of its own.
// `r_names` counts the extra call of R objects written with a names vector.
std::size_t nesting(const Json& v, bool r_names = false) {
    // Scalars open no bracket. An empty array counts 1, and {"a": [1]} counts 2: one for the
    // object and one for the array within it.
    if (!v.is_array() && !v.is_object()) return 0;
    std::size_t deepest = 0;
    for (const auto& e : v) deepest = std::max(deepest, nesting(e, r_names));
    // Such an object is written as structure(list(...), names = c(...)), so its values stand two
    // brackets deep; the names stand equally deep and never exceed that.
    const std::size_t own = r_names && v.is_object() && needs_r_names_vector(v) ? 2 : 1;
    return own + deepest;
}

// The parsers of the target languages stop at a fixed depth of nested
// brackets: CPython's tokenizer at 200, R's at 50; JavaScript engines run out
// of stack somewhat above 1000.
constexpr std::size_t kPythonMaxNesting = 200;
// Stays one below the depth given above for R. r_call includes the parentheses of its own call in
// the depth that it compares with this.
constexpr std::size_t kRMaxNesting = 49;
// Leaves a wide margin, because the point where a JavaScript engine runs out of stack is not a
// fixed number.
constexpr std::size_t kJsMaxNesting = 500;

void check_nesting(std::size_t depth, std::size_t max, std::string_view language) {
    // The limit itself is allowed: for Python a depth of 200 passes and 201 throws.
    if (depth <= max) return;
    throw Error("cannot export to " + std::string(language) + ": the script would nest " + std::to_string(depth) +
                " brackets deep, more than " + std::string(language) + " allows (" + std::to_string(max) +
                "); the plot description is nested too deeply");
}

// An object key of an R list: unchanged when R reads it as a name, otherwise
// in backticks so that it cannot end the name early.
std::string r_key(std::string_view key) {
    // Checked before any quoting, because the escape that JSON has for NUL is refused by R as
    // well, in backticks as in quotes.
    check_r_text(key);
    if (is_r_syntactic_name(key)) return std::string(key);
    std::string out = "`";
    // The JSON escapes come first and the backtick is escaped afterwards; in the other order the
    // added backslash would itself be doubled. A key with a space, such as "a b", only gains the
    // surrounding backticks.
    for (char c : escaped_contents(key)) {
        if (c == '`') out += '\\';
        out += c;
    }
    out += '`';
    return out;
}

// One word of a shell command line: unchanged when it holds only characters
// that the shell takes literally, otherwise in single quotes.
std::string shell_word(std::string_view s) {
    if (s.find('\0') != std::string_view::npos)
        throw Error("cannot export to a shell script: a command-line argument cannot hold the NUL character");
    auto safe = [](char c) {
        return is_ascii_letter(c) || is_ascii_digit(c) || std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
    };
    // An empty word counts as not plain and becomes a pair of single quotes; written bare it would
    // vanish and the flag would take the next word as its value.
    bool plain = !s.empty();
    for (char c : s) plain = plain && safe(c);
    if (plain) return std::string(s);
    std::string out = "'";
    // Nothing can be escaped inside single quotes. A quote therefore ends the quoted part, adds
    // itself in double quotes and opens a new part: it's becomes 'it'"'"'s'.
    for (char c : s) {
        if (c == '\'') out += "'\"'\"'";
        else out += c;
    }
    out += '\'';
    return out;
}

// A JSON string literal that also stays literal inside double quotes of a
// shell script ("$" and "`" escaped).
std::string shell_quoted(std::string_view s) {
    std::string out;
    // The text is quoted first and the shell's own characters are escaped afterwards, so that the
    // backslashes added here are not doubled. The text $5 becomes "\$5" with its quotes.
    for (char c : render_script::quoted(s)) {
        if (c == '$' || c == '`') out += '\\';
        out += c;
    }
    return out;
}

// Text for inside an HTML <script> element: every "<" (which appears only in
// string literals of the generated code) written as the escape \u003c, so no
// value can close the element.
std::string script_element_safe(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        if (c == '<') out += "\\u003c";
        else out += c;
    }
    return out;
}

// A JSX attribute string cannot hold escapes and decodes "&" entities; such
// texts are written as a string expression instead.
bool fits_jsx_attribute_string(std::string_view s) {
    if (s.find('&') != std::string_view::npos) return false;
    // Quoting adds two bytes when nothing needs an escape, so any larger size shows that one was
    // added. The text a"b has 3 bytes and a quoted form of 6 rather than 5, so it does not fit.
    return render_script::quoted(s).size() == s.size() + 2;
}

// The first NaN or infinity inside a value, with the subscripts that reach it
// from the value (["layers"][0]["x"][2]); absent when every number is finite.
struct NonFiniteAt {
    double value;
    std::string subscripts;
};

// Searches depth first in document order and builds the path on the way back: each level puts its
// own subscript in front of what the inner level found. For {"x": [1, NaN]} the number gives an
// empty path, the array makes it [1], and the object makes it ["x"][1].
std::optional<NonFiniteAt> first_non_finite(const Json& v) {
    if (is_non_finite_float(v)) return NonFiniteAt{v.get<double>(), ""};
    if (v.is_array()) {
        std::size_t i = 0;
        for (const auto& e : v) {
            if (auto found = first_non_finite(e)) {
                found->subscripts = "[" + std::to_string(i) + "]" + found->subscripts;
                return found;
            }
            ++i;
        }
    } else if (v.is_object()) {
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (auto found = first_non_finite(it.value())) {
                found->subscripts = "[" + render_script::quoted(it.key()) + "]" + found->subscripts;
                return found;
            }
        }
    }
    return std::nullopt;
}

// The JSON of the Rust targets and of the shell script is read by a parser
// that takes no NaN or infinity (JSON has no form for them): such a value
// fails the export, named with the keyword and subscripts that reach it.
void check_json_numbers_finite(const Json& description, std::string_view target) {
    // The description must be an object, as its keys are read here. The top-level key is printed
    // bare and the path follows it, as in plot_params["layers"][0]; for a plain number at the top
    // the path is empty. The first hit ends the search.
    for (auto it = description.begin(); it != description.end(); ++it) {
        const auto found = first_non_finite(it.value());
        if (!found) continue;
        throw Error("cannot export to " + std::string(target) + ": its JSON cannot hold the number " +
                    text::display(found->value) + ", which the plot description holds at " + it.key() +
                    found->subscripts + "; export to Json, Python, R or JavaScript instead");
    }
}

// The layers of the plot kind: "plot_params"."layers", or an empty array.
Json layers_of(const Json& params) {
    // Returns a copy, so the caller may remove "plot_params" afterwards. What stands under
    // "layers" is handed back as it is, without a test that it is an array.
    if (params.is_object()) {
        auto pp = params.find("plot_params");
        if (pp != params.end() && pp->is_object()) {
            auto layers = pp->find("layers");
            if (layers != pp->end()) return *layers;
        }
    }
    return Json::array();
}

// Removes `key`, moving the object's last entry into its position.
void swap_remove(Json& obj, const std::string& key) {
    auto found = obj.find(key);
    if (found == obj.end()) return;
    const auto pos = static_cast<std::size_t>(std::distance(obj.begin(), found));
    const std::size_t n = obj.size();
    // The object is rebuilt because its entries keep their order and a key cannot be renamed in
    // place. Removing b from {a, b, c, d} gives {a, d, c}.
    Json out = Json::object();
    std::size_t i = 0;
    // Taken before the loop, which moves values out of the old object. The last value is moved at
    // most once, as the loop stops before it reaches that entry.
    auto last = std::prev(obj.end());
    for (auto it = obj.begin(); it != obj.end(); ++it, ++i) {
        // The last entry either has already filled the gap or is itself the one to remove, so in
        // both cases it is not copied here. An object with one entry ends up empty.
        if (i == n - 1) break;
        if (i == pos) out[last.key()] = std::move(last.value());
        else out[it.key()] = std::move(it.value());
    }
    obj = std::move(out);
}

// Gives null both for a value that is no object and for a missing key, so lookups need no test
// beforehand. The pointer leads into the object and holds only as long as that is neither changed
// nor destroyed.
const Json* member(const Json& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

std::optional<std::uint64_t> non_negative_integer(const Json* v) {
    if (!v) return std::nullopt;
    // The unsigned test comes first because the library's integer test is true for unsigned
    // numbers too, and one above the signed maximum would not survive the signed read below.
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    // Negative integers give no value, and so do floats, even whole ones such as 100.0.
    if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
    return std::nullopt;
}

// Builds the option lines between the command and its here-document. Members that are missing or
// of another type give no flag, apart from output, width and height, which are always written. Its
// only caller has already refused NaN and infinities, so each number has a JSON form.
std::string bash_flags(const Json& d) {
    std::vector<std::string> flags;
    auto str = [&](const char* key) -> const std::string* {
        const Json* v = member(d, key);
        return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
    };
    auto num = [&](const char* key) -> const Json* {
        const Json* v = member(d, key);
        return v && v->is_number() ? v : nullptr;
    };
    // The file's extension follows the resolved format, so a description without a format writes a
    // PNG.
    flags.push_back(std::string("--output ") + (resolved_format(d) == "Vector" ? "plot.svg" : "plot.png"));
    if (auto* sv = str("schema_version")) flags.push_back("--schema-version " + shell_word(*sv));
    if (auto* f = str("format")) flags.push_back("--graphics-format " + shell_word(*f));
    // A width that is missing, negative or not an integer becomes 100, and the same holds for the
    // height below.
    flags.push_back("--width " + std::to_string(non_negative_integer(member(d, "width")).value_or(100)));
    flags.push_back("--height " + std::to_string(non_negative_integer(member(d, "height")).value_or(100)));
    if (auto* r = num("device_pixel_ratio")) flags.push_back("--device-pixel-ratio " + text::to_json(*r));
    if (auto* m = str("aspect_ratio_mode")) {
        // Lowers ASCII letters only and works on a copy, as the string belongs to the description.
        std::string lower = *m;
        for (char& c : lower)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        flags.push_back("--aspect-ratio-mode " + shell_word(lower));
    }
    if (auto* v = str("view_mode")) flags.push_back("--view-mode " + shell_word(*v));
    if (const Json* cam = member(d, "camera_view"); cam && cam->is_array()) {
        std::vector<std::string> items;
        // Writes the elements as one comma-separated argument: [1, 0, 2] becomes "1,0,2" in double
        // quotes.
        for (const auto& e : *cam) items.push_back(text::to_json(e));
        flags.push_back("--camera-view \"" + join(items, ",") + "\"");
    }
    // The identifier is free text, so it is quoted even when it holds only plain characters.
    if (auto* id = str("plot_id")) flags.push_back("--plot-id " + shell_quoted(*id));
    static constexpr std::array<std::pair<const char*, const char*>, 4> margins = {{
        {"margin_left", "--margin-left "},
        {"margin_right", "--margin-right "},
        {"margin_top", "--margin-top "},
        {"margin_bottom", "--margin-bottom "},
    }};
    // Margins follow the order of this table and not that of the description; a null margin is no
    // number and is skipped.
    for (const auto& [key, flag] : margins)
        if (auto* m = num(key)) flags.push_back(flag + text::to_json(*m));
    std::string out;
    // Every line ends in a backslash, the last one too, because the redirection that
    // render_to_script_aux adds next must belong to the same command.
    for (const auto& f : flags) out += "  " + f + " \\\n";
    return out;
}

}  // namespace

std::string quoted(std::string_view s) { return text::json_string(s); }

// A raw string ends at a quote followed by as many hashes as it was opened with. One hash more
// than the longest run in the text can therefore not occur inside it: a"##b has a run of 2 and is
// written r###"a"##b"###. The JSON in it needs no second layer of escapes.
std::string rust_raw_string(std::string_view s) {
    std::size_t longest = 0, run = 0;
    for (char c : s) {
        // Any other character resets the run. Runs that do not follow a quote count as well, which
        // can only make the delimiter longer than needed.
        run = c == '#' ? run + 1 : 0;
        if (run > longest) longest = run;
    }
    const std::string hashes(longest + 1, '#');
    std::string out = "r" + hashes + "\"";
    out += s;
    out += "\"" + hashes;
    return out;
}

namespace {

bool is_64_bit_integer_dtype(const Json& v) {
    return v.is_string() && (v.get_ref<const std::string&>() == "Int64" || v.get_ref<const std::string&>() == "Uint64");
}

// The values array of an Int64 or Uint64 column in either of its forms, or null.
const Json* int64_column_values(const Json& v) {
    // Recognises {"dtype": "Int64", "values": [...]} and ["Int64", [...]]. The result points into
    // the value, because emit_curly_value compares addresses to tell which child is the list.
    if (v.is_object()) {
        const Json* dtype = member(v, "dtype");
        const Json* values = member(v, "values");
        if (dtype && values && values->is_array() && is_64_bit_integer_dtype(*dtype)) return values;
    } else if (v.is_array() && v.size() == 2 && is_64_bit_integer_dtype(v[0]) && v[1].is_array()) {
        return &v[1];
    }
    return nullptr;
}

// The codes of a categorical criterion in its array form ([codes,
// included_codes]) under an object that names the mode "Categorical", or null.
const Json* array_form_included_codes(const Json& obj, const std::string& key, const Json& value) {
    // The array alone does not show what it holds, so the test needs the object around it. With
    // "criteria_mode" set to "Categorical" and "criteria_params" set to [codes, [1, 2]], the
    // result points at [1, 2]. The mode may also be an object whose one key is "Categorical".
    if (key != "criteria_params" || !value.is_array() || value.size() < 2 || !value[1].is_array()) return nullptr;
    const Json* mode = member(obj, "criteria_mode");
    const bool categorical = mode && ((mode->is_string() && mode->get_ref<const std::string&>() == "Categorical") ||
                                      (mode->is_object() && mode->size() == 1 && mode->contains("Categorical")));
    return categorical ? &value[1] : nullptr;
}

// An integer that a double cannot hold for certain: beyond 2^53 in magnitude.
bool beyond_double_integers(const Json& v) {
    // This is 9007199254740992, which a double still holds exactly; 9007199254740993 is the first
    // whole number that it rounds. Hence the comparisons are strict.
    constexpr std::uint64_t kExact = std::uint64_t{1} << 53;
    // Unsigned values are settled before the signed branch, since the library's integer test
    // accepts them too and the signed read would wrap large ones.
    if (v.is_number_unsigned()) return v.get<std::uint64_t>() > kExact;
    if (v.is_number_integer()) {
        const std::int64_t i = v.get<std::int64_t>();
        return i > static_cast<std::int64_t>(kExact) || i < -static_cast<std::int64_t>(kExact);
    }
    return false;
}

// emit_curly, with `exact` set for the integers that JavaScript must read
// exactly: the elements of an Int64 or Uint64 column and a categorical
// criterion's codes (`included_codes`), which the layers compare as 64-bit
// integers.  `exact_child` is the element of an array that is such a list.
std::string emit_curly_value(const Json& v, std::size_t level, const LiteralStyle& style, bool exact,
                             const Json* exact_child = nullptr) {
    switch (v.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded:
            return std::string(style.null_word);
        case Json::value_t::boolean:
            return std::string(v.get<bool>() ? style.true_word : style.false_word);
        case Json::value_t::string:
            return render_script::quoted(v.get_ref<const std::string&>());
        case Json::value_t::array:
        case Json::value_t::object: {
            const bool is_array = v.is_array();
            // An empty container stays on one line, and the code below can rely on at least one
            // entry.
            if (v.empty()) return is_array ? "[]" : "{}";
            const std::string inner = repeat(style.indent, level + 1);
            // Found once per container and compared by address with each child below. A style
            // without a suffix for exact integers has no need of the search.
            const Json* column = style.exact_integer_suffix.empty() ? nullptr : int64_column_values(v);
            std::string out = is_array ? "[\n" : "{\n";
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                // The comma is written ahead of every entry but the first, so none is left before
                // the closing bracket.
                if (!first) out += ",\n";
                first = false;
                out += inner;
                if (!is_array) {
                    const std::string& key = it.key();
                    // Styles that quote every key have no bare or computed keys and skip both
                    // cases below.
                    if (style.quote_every_key) {
                        out += render_script::quoted(key);
                    } else if (key == "__proto__") {
                        // As a plain key it would set the object's prototype;
                        // a computed key makes it an own property.
                        out += "[\"__proto__\"]";
                    } else {
                        out += is_js_identifier(key) ? key : render_script::quoted(key);
                    }
                    out += ": ";
                }
                const Json& value = it.value();
                const Json* codes_inside = nullptr;
                // Once set, the mark passes down to everything inside. Otherwise only the child
                // that is the column's list, or the one that the caller pointed out, receives it,
                // so a dtype or a neighbouring member is written as usual.
                bool exact_value = exact || column == &value || exact_child == &value;
                if (!is_array && !style.exact_integer_suffix.empty()) {
                    exact_value = exact_value || (it.key() == "included_codes" && value.is_array());
                    // The codes lie two levels down, inside the array that is this member's value.
                    // Their address goes along as exact_child, and the call for that array marks
                    // the element that matches.
                    codes_inside = array_form_included_codes(v, it.key(), value);
                }
                // The level grows by one, so the child's closing bracket lines up with the line on
                // which it was opened.
                out += emit_curly_value(value, level + 1, style, exact_value, codes_inside);
            }
            out += '\n';
            out += repeat(style.indent, level);
            out += is_array ? ']' : '}';
            return out;
        }
        default:
            if (is_non_finite_float(v)) {
                const double d = v.get<double>();
                // NaN has to be tested first: it compares false with 0 and would otherwise be
                // written as negative infinity.
                return std::string(std::isnan(d) ? style.nan_word
                                   : d > 0       ? style.infinity_word
                                                 : style.negative_infinity_word);
            }
            // Only integers that a double may round get the suffix. In one Int64 column 5 stays 5,
            // while 9007199254740993 is written with it.
            if (exact && beyond_double_integers(v)) return text::to_json(v) + std::string(style.exact_integer_suffix);
            return text::to_json(v);
    }
}

}  // namespace

// The first line is not indented, as the caller has already written what stands before it; "level"
// sets the indentation of the closing bracket. The exact mark starts off and is found on the way
// down.
std::string emit_curly(const Json& v, std::size_t level, const LiteralStyle& style) {
    return emit_curly_value(v, level, style, false);
}

// Writes a value as an R expression, with the same rule for "level" as emit_curly: the first line
// carries no indentation. Strings use the JSON escapes after a check for NUL, the one character
// that R refuses however it is spelled.
std::string emit_r(const Json& v, std::size_t level) {
    switch (v.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded:
            return "NULL";
        case Json::value_t::boolean:
            return v.get<bool>() ? "TRUE" : "FALSE";
        case Json::value_t::string:
            check_r_text(v.get_ref<const std::string&>());
            return render_script::quoted(v.get_ref<const std::string&>());
        case Json::value_t::array:
        case Json::value_t::object: {
            // Arrays and objects look alike once empty, so both become an empty list.
            if (v.empty()) return "list()";
            if (v.is_object() && needs_r_names_vector(v)) {
                // structure(list(values), names = c("name", ...))
                const std::string inner = repeat("  ", level + 1);
                std::string out = "structure(list(\n";
                // Names are gathered in the same pass as the values, because R pairs them by
                // position.
                std::string names;
                bool first = true;
                for (auto it = v.begin(); it != v.end(); ++it) {
                    // Keys written here do not pass through r_key, so its check for NUL has to be
                    // made separately.
                    check_r_text(it.key());
                    if (!first) {
                        out += ",\n";
                        names += ", ";
                    }
                    first = false;
                    out += inner + emit_r(it.value(), level + 1);
                    names += render_script::quoted(it.key());
                }
                // The values stand on lines of their own and the names follow on the closing line.
                return out + "\n" + repeat("  ", level) + "), names = c(" + names + "))";
            }
            const bool is_array = v.is_array();
            // An array of scalars alone becomes a vector with c(); one with a null or a container
            // in it becomes a list, because c() drops NULL and splices lists together. So [1, 2]
            // is written with c() and [1, null] with list().
            bool scalars = is_array;
            if (is_array)
                for (const auto& e : v)
                    if (e.is_null() || e.is_array() || e.is_object()) scalars = false;
            const std::string inner = repeat("  ", level + 1);
            std::string out = scalars ? "c(\n" : "list(\n";
            // R would read a comma before the closing parenthesis as one more, empty argument, so
            // commas stand only between entries.
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out += ",\n";
                first = false;
                out += inner;
                if (!is_array) out += r_key(it.key()) + " = ";
                out += emit_r(it.value(), level + 1);
            }
            out += '\n';
            out += repeat("  ", level);
            out += ')';
            return out;
        }
        default:
            if (is_non_finite_float(v)) {
                const double d = v.get<double>();
                // The order matters as in emit_curly_value: NaN fails every comparison and would
                // end up as -Inf.
                return std::isnan(d) ? "NaN" : d > 0 ? "Inf" : "-Inf";
            }
            return text::to_json(v);
    }
}

// Writes the top-level members as keyword arguments. Their keys go out bare, so each has to be a
// valid Python name. The opening line is left without indentation because the caller has written
// the start of it.
std::string python_call(const Json& params, std::size_t level) {
    if (!params.is_object()) throw Error(kNotAnObject);
    // The braces of the outer object are not written, but the call's parentheses take their place,
    // so its nesting is the depth of the call.
    check_nesting(nesting(params), kPythonMaxNesting, "Python");
    const std::string inner = repeat("    ", level + 1);
    std::vector<std::string> lines;
    for (auto it = params.begin(); it != params.end(); ++it) {
        // The format is carried by the function's name below and is not passed as an argument.
        if (it.key() == "format") continue;
        lines.push_back(inner + it.key() + "=" + emit_curly(it.value(), level + 1, kPythonStyle) + ",");
    }
    const char* name = resolved_format(params) == "Vector" ? "render_to_svg" : "render_to_image";
    return std::string(name) + "(\n" + join(lines, "\n") + "\n" + repeat("    ", level) + ")";
}

// Writes the same call for R, with the layers lifted out of "plot_params" into an argument of
// their own that comes first. The other arguments keep the description's order.
std::string r_call(const Json& params) {
    if (!params.is_object()) throw Error(kNotAnObject);
    // The call's parentheses, then each argument.
    std::size_t depth = 1 + nesting(layers_of(params), true);
    // The plot parameters are left out because only their layers are written, and those were
    // counted above.
    for (auto it = params.begin(); it != params.end(); ++it)
        if (it.key() != "plot_params") depth = std::max(depth, 1 + nesting(it.value(), true));
    check_nesting(depth, kRMaxNesting, "R");
    std::vector<std::string> lines;
    lines.push_back("  layers = " + emit_r(layers_of(params), 1));
    for (auto it = params.begin(); it != params.end(); ++it) {
        const std::string& key = it.key();
        // The layers are already written, the function's name expresses the format, and the plot
        // type is not passed to R.
        if (key == "plot_params" || key == "plot_type" || key == "format") continue;
        lines.push_back("  " + r_key(key) + " = " + emit_r(it.value(), 1));
    }
    const char* name = resolved_format(params) == "Vector" ? "render_to_svg" : "render_to_raster";
    // Arguments are joined by commas with none after the last, which R would take as an empty
    // argument.
    return std::string(name) + "(\n" + join(lines, ",\n") + "\n)";
}

// Renames the top-level members to the properties of the component, so that "camera_view" becomes
// "cameraMatrix". The order of the description is kept, and members that the table does not list
// are left out. Both the JSX element and the HTML page with React are built from the result.
Json jsx_props_value(const Json& params) {
    if (!params.is_object()) throw Error(kNotAnObject);
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 15> props = {{
        {"schema_version", "schemaVersion"},
        {"width", "width"},
        {"height", "height"},
        {"camera_view", "cameraMatrix"},
        {"aspect_ratio_mode", "aspectRatioMode"},
        {"aspect_ratio_alignment_mode", "aspectRatioAlignmentMode"},
        {"view_mode", "viewMode"},
        {"plot_type", "plotType"},
        {"plot_params", "plotParams"},
        {"plot_id", "plotId"},
        {"stores", "stores"},
        {"margin_left", "marginLeft"},
        {"margin_right", "marginRight"},
        {"margin_top", "marginTop"},
        {"margin_bottom", "marginBottom"},
    }};
    Json out = Json::object();
    for (auto it = params.begin(); it != params.end(); ++it) {
        const std::string& key = it.key();
        // Handled ahead of the null test, so a null format still gives a property, with the value
        // "Raster".
        if (key == "format") {
            out["format"] = std::string(resolved_format(params));
            continue;
        }
        // A null member gives no property at all, so the component sees it as not set.
        if (it.value().is_null()) continue;
        for (const auto& [k, prop] : props) {
            if (k == key) {
                out[std::string(prop)] = it.value();
                break;
            }
        }
    }
    return out;
}

// Writes one property per line. Only the outer tag is indented by "level"; the properties and the
// literals in them stand one step deeper.
std::string jsx_element(const Json& params, std::size_t level) {
    const Json props = jsx_props_value(params);
    if (!props.is_object()) throw Error("jsx_props_value returns an object");
    const std::string outer = repeat("  ", level);
    const std::string inner = repeat("  ", level + 1);
    std::vector<std::string> lines;
    for (auto it = props.begin(); it != props.end(); ++it) {
        const Json& v = it.value();
        std::string line = inner + it.key() + "=";
        // Strings that need no escape become plain attributes, as in plotId="a". Everything else
        // goes into braces as a JavaScript expression: width={100}, or plotId={"a&b"}, whose
        // ampersand an attribute string would treat as the start of an entity.
        if (v.is_string() && fits_jsx_attribute_string(v.get_ref<const std::string&>())) {
            line += render_script::quoted(v.get_ref<const std::string&>());
        } else {
            line += "{" + emit_curly(v, level + 1, kJsStyle) + "}";
        }
        lines.push_back(std::move(line));
    }
    return outer + "<Zelto\n" + join(lines, "\n") + "\n" + outer + "/>";
}

// Only the exact string "Vector" selects vector output; a missing, null or other value counts as
// "Raster". Function names, file extension and written format all come from here, so they agree.
// The views refer to literals and outlive the argument.
std::string_view resolved_format(const Json& params) {
    const Json* f = member(params, "format");
    return f && f->is_string() && f->get_ref<const std::string&>() == "Vector" ? "Vector" : "Raster";
}

// Works on a copy. A format that is present keeps its place, and a missing one is added at the
// end; a value that is no object comes back unchanged.
Json with_resolved_format(const Json& params) {
    Json out = params;
    if (out.is_object()) out["format"] = std::string(resolved_format(params));
    return out;
}

// Flattens the description for the Rust targets: {"plot_type": ..., "plot_params": {"layers":
// [...]}} becomes {"layers": [...]} beside the other members.
Json ergonomic_render_params(const Json& params) {
    Json out = with_resolved_format(params);
    if (!out.is_object()) return out;
    // The layers must be copied out before "plot_params" is removed, or they would be lost with
    // it.
    Json layers = layers_of(out);
    // From {a, plot_type, plot_params, b} the first call makes {a, b, plot_params} and the second
    // {a, b}; the layers are then added at the end.
    swap_remove(out, "plot_type");
    swap_remove(out, "plot_params");
    out["layers"] = std::move(layers);
    return out;
}

namespace {

// A value of a layer's parameters that no exported form can hold: an
// integer beyond 64 bits (see json::make_big_integer).
void refuse_big_integers(const Json& v) {
    if (json::is_big_integer(v))
        throw json::ReadFailure("out of range integral type conversion attempted",
                                json::big_integer_text(v) + " is beyond the 64-bit integers");
    if (v.is_array()) {
        // Each step down goes through at_step with its index or key, so that a failure deep inside
        // can tell the path that leads to it.
        for (std::size_t i = 0; i < v.size(); ++i) json::at_step(i, [&] { refuse_big_integers(v[i]); });
    } else if (v.is_object()) {
        for (const auto& [key, e] : v.get_ref<const Json::object_t&>())
            json::at_step(key, [&] { refuse_big_integers(e); });
    }
}

// Tries the layers in list order and stops at the first that holds such a number. The reading
// failure becomes an Error with the same wording that create_layer uses, so that exporting and
// drawing name a layer alike.
void refuse_big_integers(const RenderParams& params) {
    const std::vector<LayerParams>& layers = params.layers();
    for (std::size_t i = 0; i < layers.size(); ++i) {
        try {
            refuse_big_integers(layers[i].layer_params);
        } catch (const json::ReadFailure& f) {
            const Json& p = layers[i].layer_params;
            std::optional<std::string_view> id;
            if (p.is_object() && p.contains("layer_id") && p["layer_id"].is_string())
                id = p["layer_id"].get_ref<const std::string&>();
            throw Error(describe_layer(i, layers[i].layer_type, id) + ", " + f.located("layer_params"));
        }
    }
}

}  // namespace

// Every target starts from the same JSON object, and the checks run before any text is put
// together. The literals inside a template are given the nesting level at which they stand, which
// only affects the layout.
std::string render_to_script_aux(const RenderParams& params, CodeFormat format) {
    // Runs on the parameters themselves and before they are written as JSON, because the error
    // needs the layer's type and position.
    refuse_big_integers(params);
    Json d = write_render_params(params);
    if (!d.is_object()) throw Error(kNotAnObject);
    // Access by key inserts a null for a missing member, so an absent version and a null one are
    // both replaced by the default here.
    if (d["schema_version"].is_null()) d["schema_version"] = std::string(kDefaultSchemaVersion);

    // The schema version goes into comments, TOML, R and JavaScript strings and
    // a command line; it is written with string escapes so that it stays inside them.
    const Json& sv_json = d["schema_version"];
    // A version that is not a string leaves all the pieces below empty, and the scripts then ask
    // for the packages without a version.
    const bool has_sv = sv_json.is_string();
    const std::string sv = has_sv ? escaped_contents(sv_json.get_ref<const std::string&>()) : std::string();
    // The three targets spell a version differently: 0.1.23 gives ==0.1.23 for Python, a ref of
    // v0.1.23 for the R installer, and @0.1.23 for cargo and the JavaScript packages.
    const std::string pin = has_sv ? "==" + sv : "";
    const std::string ref = has_sv ? ", ref=\"v" + sv + "\"" : "";
    const std::string version = has_sv ? "@" + sv : "";
    const bool vector = resolved_format(d) == "Vector";
    const std::string python_function = vector ? "render_to_svg" : "render_to_image";
    const std::string js_function = vector ? "renderToString" : "renderToArray";
    // Limits are tested here only for targets that do not test them elsewhere. python_call and
    // r_call measure their own nesting, and Python, R, JavaScript and Json all have a way to write
    // NaN and infinity.
    switch (format) {
        case CodeFormat::ExpressionJs:
        case CodeFormat::ScriptJs:
        case CodeFormat::ExpressionJsx:
        case CodeFormat::ScriptReact:
        case CodeFormat::ScriptHtml:
        case CodeFormat::ScriptHtmlReact:
            // At most one bracket around the literal of the description.
            check_nesting(1 + nesting(d), kJsMaxNesting, "JavaScript");
            break;
        case CodeFormat::ExpressionRust:
        case CodeFormat::ScriptRust:
            check_json_numbers_finite(d, "Rust");
            break;
        case CodeFormat::ScriptBash:
            check_json_numbers_finite(d, "a shell script");
            break;
        default:
            break;
    }

    switch (format) {
        case CodeFormat::ExpressionRust:
            return "zelto::render(serde_json::from_str::<zelto::RenderParams>(" +
                   rust_raw_string(text::to_json(ergonomic_render_params(d))) + ").unwrap())\n";
        case CodeFormat::ScriptRust:
            return "use zelto::{render, RenderParams};\n"
                   "\n"
                   "// The plot parameters, as JSON.\n"
                   "let params_json = " +
                   rust_raw_string(text::to_json_pretty(ergonomic_render_params(d))) +
                   ";\n"
                   "let params: RenderParams =\n"
                   "    serde_json::from_str(params_json).expect(\"valid RenderParams JSON\");\n"
                   "\n"
                   "// `render` is async; `.await` it inside an async runtime.\n"
                   "// Returns a Vec<u8> of RGBA bytes (plus one trailing status byte).\n"
                   "let pixels = render(params).await;\n";
        case CodeFormat::ExpressionPython:
            return python_call(d, 0) + "\n";
        // The call stands inside an async function, hence level 1, which places its closing
        // parenthesis in line with the "plot" assignment.
        case CodeFormat::ScriptPython:
            return "# /// script\n"
                   "# requires-python = \">=3.12\"\n"
                   "# dependencies = [\n"
                   "#     \"zelto[bindings]" +
                   pin +
                   "\",\n"
                   "# ]\n"
                   "# ///\n"
                   "from zelto import " +
                   python_function +
                   "\n"
                   "import asyncio\n"
                   "\n"
                   "async def main():\n"
                   "    plot = await " +
                   python_call(d, 1) +
                   "\n"
                   "    #plot.save(\"my_plot.png\")\n"
                   "    return plot\n"
                   "if __name__ == \"__main__\":\n"
                   "    asyncio.run(main())\n";
        case CodeFormat::ExpressionR:
            return r_call(d) + "\n";
        case CodeFormat::ScriptR:
            return "library(zeltor)\n"
                   "\n"
                   "# Install with: devtools::install_github(\"" +
                   std::string(kRPackageRepository) + "\", subdir=\"bindings-r\"" + ref +
                   ")\n"
                   "# The, run with: Rscript render.R\n"
                   "plot <- " +
                   r_call(d) + "\n";
        case CodeFormat::ExpressionJs:
            return js_function + "(" + emit_curly(with_resolved_format(d), 0, kJsStyle) + ")\n";
        // Both functions are imported whatever the format is; the format decides only which of
        // them is called.
        case CodeFormat::ScriptJs:
            return "import { renderToString, renderToArray } from \"@zelto/core\";\n"
                   "\n"
                   "const renderParams = " +
                   emit_curly(with_resolved_format(d), 0, kJsStyle) +
                   ";\n"
                   "\n"
                   "const plot = await " +
                   js_function + "(renderParams);\n";
        case CodeFormat::ExpressionJsx:
            return jsx_element(d, 0) + "\n";
        // The element sits inside the parentheses of the return statement, and level 2 indents it
        // to match.
        case CodeFormat::ScriptReact:
            return "import React from \"react\";\n"
                   "import { Zelto } from \"@zelto/react\";\n"
                   "\n"
                   "export function ZeltoPlot() {\n"
                   "  return (\n" +
                   jsx_element(d, 2) +
                   "\n"
                   "  );\n"
                   "}\n";
        // The version and the literal both land inside a script element, so both go through
        // script_element_safe. That has to follow emit_curly, since the literal's strings may hold
        // "<".
        case CodeFormat::ScriptHtml: {
            const std::string pkg = std::string(kPackageCdnBase);
            return "<!DOCTYPE html>\n"
                   "<html lang=\"en\">\n"
                   "  <head>\n"
                   "    <meta charset=\"utf-8\" />\n"
                   "    <title>Zelto plot</title>\n"
                   "  </head>\n"
                   "  <body>\n"
                   "    <div id=\"zelto-plot\"></div>\n"
                   "    <script type=\"module\">\n"
                   "      import { renderToElement } from \"" +
                   pkg + "/@zelto/core" + script_element_safe(version) +
                   "\";\n"
                   "\n"
                   "      const renderParams = " +
                   script_element_safe(emit_curly(with_resolved_format(d), 3, kJsStyle)) +
                   ";\n"
                   "\n"
                   "      await renderToElement(renderParams, { el: \"zelto-plot\", asChild: true });\n"
                   "    </script>\n"
                   "  </body>\n"
                   "</html>\n";
        }
        // Builds the element with createElement, as a browser does not read JSX without a compile
        // step. The properties are therefore written as a plain object under the component's own
        // names instead of as attributes.
        case CodeFormat::ScriptHtmlReact: {
            const std::string pkg = std::string(kPackageCdnBase);
            const std::string mod = std::string(kModuleCdnBase);
            return "<!DOCTYPE html>\n"
                   "<html lang=\"en\">\n"
                   "  <head>\n"
                   "    <meta charset=\"utf-8\" />\n"
                   "    <title>Zelto plot</title>\n"
                   "  </head>\n"
                   "  <body>\n"
                   "    <div id=\"root\"></div>\n"
                   "    <script type=\"module\">\n"
                   "      import { importWithMap } from \"" +
                   std::string(kImportMapLoaderUrl) +
                   "\";\n"
                   "\n"
                   "      const importMap = {\n"
                   "        imports: {\n"
                   "            \"react/jsx-runtime\": \"" +
                   mod +
                   "/react@19.2.0/jsx-runtime?dev\",\n"
                   "            \"react\": \"" +
                   mod +
                   "/react@19.2.0?dev\",\n"
                   "            \"react-dom\": \"" +
                   mod +
                   "/react-dom@19.2.0?dev\",\n"
                   "            \"react-dom/client\": \"" +
                   mod +
                   "/react-dom@19.2.0/client?dev\",\n"
                   "            \"@zelto/react\": \"" +
                   pkg + "/@zelto/react" + script_element_safe(version) +
                   "\"\n"
                   "        },\n"
                   "      };\n"
                   "      const React = await importWithMap(\"react\", importMap);\n"
                   "      const { createRoot } = await importWithMap(\"react-dom/client\", importMap);\n"
                   "      const { Zelto } = await importWithMap(\"@zelto/react\", importMap);\n"
                   "      const e = React.createElement;\n"
                   "\n"
                   "\n"
                   "      function MyPlot(props) {\n"
                   "        const renderParamsProps = " +
                   script_element_safe(emit_curly(jsx_props_value(d), 5, kJsStyle)) +
                   ";\n"
                   "\n"
                   "          return e(\n"
                   "            Zelto,\n"
                   "            renderParamsProps,\n"
                   "            null\n"
                   "          );\n"
                   "        }\n"
                   "\n"
                   "        const container = document.getElementById('root');\n"
                   "        const root = createRoot(container);\n"
                   "        root.render(e(MyPlot));\n"
                   "\n"
                   "    </script>\n"
                   "  </body>\n"
                   "</html>\n";
        }
        case CodeFormat::Json:
            // Numbers that are not finite are written as tokens, which is why this target is not
            // stopped by check_json_numbers_finite.
            return text::to_json_pretty(with_resolved_format(d), text::NonFinite::Tokens);
        case CodeFormat::ScriptBash: {
            // The plot's type, parameters and stores go to the command's standard input, while the
            // other settings travel as flags. A null "stores" is left out.
            Json body = Json::object();
            if (auto it = d.find("plot_type"); it != d.end()) body["plot_type"] = *it;
            if (auto it = d.find("plot_params"); it != d.end()) body["plot_params"] = *it;
            if (auto it = d.find("stores"); it != d.end() && !it->is_null()) body["stores"] = *it;
            // The quoted delimiter keeps the shell from expanding "$" or backticks in the body. No
            // line of the body can equal the delimiter, as JSON text stands in quotes and its line
            // breaks are escaped.
            return "#!/usr/bin/env bash\n"
                   "set -euo pipefail\n"
                   "\n"
                   "# Install the CLI with: cargo install zelto_cli" +
                   version +
                   "\n"
                   "# Then, run with: bash render.sh\n"
                   "\n"
                   "zelto_cli \\\n" +
                   bash_flags(d) + "  <<'JSON'\n" + text::to_json_pretty(body) + "\nJSON\n";
        }
    }
    // Each case above returns, so this is reached only by a value that none of them names.
    throw Error("unknown code format");
}

}  // namespace zelto::render_script
