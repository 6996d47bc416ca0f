// Script export: a plot description as the text of an expression or a script
// that reproduces the plot in another language or tool.
//
// The literal writers below take the JSON form of a plot description (or any
// JSON value inside it) and return text; render_to_script_aux picks the target
// and fills its template.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "zelto_core/common.hpp"
#include "zelto_core/params.hpp"

namespace zelto::render_script {

// Addresses that the generated pages and scripts refer to.
// A CDN serving published JavaScript packages by name ("/@scope/name@version").
inline constexpr std::string_view kPackageCdnBase = "https://cdn.jsdelivr.net/npm";
// A CDN serving ES modules of published packages; "?dev" selects development builds.
inline constexpr std::string_view kModuleCdnBase = "https://esm.sh";
// A module exporting importWithMap(specifier, importMap).
inline constexpr std::string_view kImportMapLoaderUrl = "https://esm.sh/dynamic-importmap";
// The source repository of the R package, owner/name.
inline constexpr std::string_view kRPackageRepository = "zelto-derad/zelto";

// How emit_curly writes words, indents, object keys and the numbers that are
// not finite.
struct LiteralStyle {
    std::string_view indent;
    std::string_view null_word;
    std::string_view true_word;
    std::string_view false_word;
    bool quote_every_key;
    std::string_view nan_word;
    std::string_view infinity_word;
    std::string_view negative_infinity_word;
    // Written after the digits of an Int64 or Uint64 column value beyond
    // 2^53, for a language whose plain numbers cannot hold it exactly
    // (JavaScript's BigInt literal 9007199254740993n); empty where integers
    // are exact.
    std::string_view exact_integer_suffix;
};
inline constexpr LiteralStyle kJsStyle{"  ", "null", "true", "false", false, "NaN", "Infinity", "-Infinity", "n"};
inline constexpr LiteralStyle kPythonStyle{
    "    ", "None", "True", "False", true, "float(\"nan\")", "float(\"inf\")", "float(\"-inf\")", ""};

// A JSON string literal of `s`.
std::string quoted(std::string_view s);

// A raw string literal holding `s` unchanged: r#"..."# with one hash more than
// the longest run of '#' in `s`.
std::string rust_raw_string(std::string_view s);

// A JavaScript (kJsStyle) or Python (kPythonStyle) literal of `v`, nested
// containers indented from `level`.  The values of Int64 and Uint64 columns
// ({"dtype": "Int64", "values": [...]} or ["Int64", [...]]) beyond 2^53 in
// magnitude carry the style's exact_integer_suffix.
std::string emit_curly(const Json& v, std::size_t level, const LiteralStyle& style);

// An R literal of `v`: c(...) for arrays of scalars (numbers, NaN and
// infinities included), list(...) otherwise.
std::string emit_r(const Json& v, std::size_t level);

// render_to_svg(...) / render_to_image(...) with every key but "format" as a
// keyword argument.  Throws Error when `params` is not an object.
std::string python_call(const Json& params, std::size_t level);

// render_to_svg(...) / render_to_raster(...) with the layers first.  Throws
// Error when `params` is not an object.
std::string r_call(const Json& params);

// The camel-case props of the Zelto component.  Throws Error when `params` is
// not an object.
Json jsx_props_value(const Json& params);

// <Zelto .../> with one prop per line.
std::string jsx_element(const Json& params, std::size_t level);

// "Vector" when "format" is exactly the string "Vector", else "Raster".
std::string_view resolved_format(const Json& params);

// A copy with "format" set to resolved_format.
Json with_resolved_format(const Json& params);

// A copy with a resolved "format" and the layers lifted to a top-level
// "layers" in place of "plot_type" and "plot_params".
Json ergonomic_render_params(const Json& params);

// The text of `format` for the plot `params`.  Throws Error when the target
// cannot hold a value of the description: a NaN or an infinity in a target
// whose JSON is read by a parser that refuses them (Rust, the shell tool).
std::string render_to_script_aux(const RenderParams& params, CodeFormat format);

}  // namespace zelto::render_script
