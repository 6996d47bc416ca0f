/*
 * Checks the text that the script generator writes for a plot in Rust, Python, R, JavaScript, JSX,
 * HTML, shell and JSON. The first tests give hand-written Json to the literal writers, then to the
 * functions that reorder, rename or drop keys, then to those that build one call. The later ones
 * pass RenderParams and a CodeFormat to render_to_script_aux, the way through all these steps, and
 * compare whole texts or search for fragments. Because results are compared as text, key order,
 * indentation and line ends count. The expected texts spell out version 0.1.23 and have to change
 * together with the current version.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "zelto_core/render_script.hpp"

using namespace zelto;
using namespace zelto::render_script;

namespace {

// A Vector plot of one point layer, 200 x 150, with a left margin.
RenderParams small_plot() {
    // Members not set here keep their defaults, and these show up in the expected texts further
    // down, such as device_pixel_ratio 1.0 and view_mode "2d". Changing a default therefore
    // changes those texts too.
    RenderParams p;
    p.width = 200;
    p.height = 150;
    p.format = GraphicsFormat::Vector;
    p.plot_id = "p1";
    p.margin_left = 10.0f;
    // std::get throws if the variant holds another alternative, so this relies on a
    // default-constructed RenderParams holding a layered plot.
    std::get<LayeredPlotRenderParams>(p.plot).layers.push_back(
        LayerParams{"PointLayer", Json::parse(R"({"layer_id": "pts"})")});
    return p;
}

// Splits at line feeds and keeps empty pieces. A text that ends in a line feed gives an empty last
// element, so ")\n" becomes ")" and "", which tests that count lines from the end rely on.
std::vector<std::string> lines_of(const std::string& s) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        auto nl = s.find('\n', start);
        if (nl == std::string::npos) {
            out.push_back(s.substr(start));
            return out;
        }
        out.push_back(s.substr(start, nl - start));
        start = nl + 1;
    }
}

// Returns the message of a thrown Error, or an empty string if the callable returns normally.
// Other exception types pass through and fail the test.
std::string script_error_of(auto&& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.what();
    }
    return "";
}

// Holds just five keys, so the call tests can show that missing parameters are not filled in. Its
// format never appears as an argument; it decides the name of the function called.
const Json kPointLayerDescription = Json::parse(R"({
    "schema_version": "0.1.23", "format": "Raster",
    "plot_type": "LayeredPlot",
    "plot_params": {"layers": [{"layer_type": "PointLayer", "layer_params": {"layer_id": "pts"}}]},
    "plot_id": "default_plot"})");

}  // namespace

// ---- literal writers -------------------------------------------------------

struct LiteralCase {
    // Becomes part of the test's name through the generator at the end of the table, so it must be
    // unique and consist of letters, digits and underscores, as GoogleTest demands.
    const char* name;
    Json value;
    const char* js;
    const char* python;
    const char* r;
};

// GoogleTest puts the instantiation prefix before the suite name, so the parameterized cases run
// as Cases/ScriptLiterals and can share the name with the plain ScriptLiterals tests below.
class ScriptLiterals : public ::testing::TestWithParam<LiteralCase> {};

TEST_P(ScriptLiterals, JsPythonAndR) {
    const auto& c = GetParam();
    // One writer serves JavaScript and Python, and the style decides words, key quoting and indent
    // width: two spaces for JavaScript, four for Python. R has a writer of its own, as its
    // containers are calls.
    EXPECT_EQ(emit_curly(c.value, 0, kJsStyle), c.js);
    EXPECT_EQ(emit_curly(c.value, 0, kPythonStyle), c.python);
    EXPECT_EQ(emit_r(c.value, 0), c.r);
}

// Doubles keep a decimal point, and an exponent appears from 1e16 upwards and below 1e-5, so 1e15
// and 0.00001 are written out. The f32 1.1 shows its widened digits. In R an array of scalars
// becomes c(...), but one with a null or a nested container becomes list(...), since c() drops
// NULL; empty containers are list(). Text beyond ASCII and byte 0x7f are copied, while other
// control characters are escaped. JavaScript keys stay bare when they are plain ASCII identifiers,
// and Python quotes its keys.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScriptLiterals,
    ::testing::Values(
        LiteralCase{"null", Json(nullptr), "null", "None", "NULL"},
        LiteralCase{"true", Json(true), "true", "True", "TRUE"},
        LiteralCase{"false", Json(false), "false", "False", "FALSE"},
        LiteralCase{"negative_int", Json(-3), "-3", "-3", "-3"},
        LiteralCase{"max_unsigned", Json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615",
                    "18446744073709551615", "18446744073709551615"},
        LiteralCase{"whole_double", Json(100.0), "100.0", "100.0", "100.0"},
        LiteralCase{"widened_f32", Json(static_cast<double>(1.1f)), "1.100000023841858", "1.100000023841858",
                    "1.100000023841858"},
        LiteralCase{"e15", Json(1e15), "1000000000000000.0", "1000000000000000.0", "1000000000000000.0"},
        LiteralCase{"e16", Json(1e16), "1e+16", "1e+16", "1e+16"},
        LiteralCase{"big", Json(2.5e20), "2.5e+20", "2.5e+20", "2.5e+20"},
        LiteralCase{"small_plain", Json(0.00001), "0.00001", "0.00001", "0.00001"},
        LiteralCase{"small_exp", Json(0.000001), "1e-6", "1e-6", "1e-6"},
        LiteralCase{"small_exp_digits", Json(-1.5e-7), "-1.5e-7", "-1.5e-7", "-1.5e-7"},
        LiteralCase{"zero", Json(0.0), "0.0", "0.0", "0.0"},
        LiteralCase{"negative_zero", Json(-0.0), "-0.0", "-0.0", "-0.0"},
        LiteralCase{"infinity", Json(std::numeric_limits<double>::infinity()), "Infinity", "float(\"inf\")", "Inf"},
        LiteralCase{"negative_infinity", Json(-std::numeric_limits<double>::infinity()), "-Infinity",
                    "float(\"-inf\")", "-Inf"},
        LiteralCase{"nan", Json(std::numeric_limits<double>::quiet_NaN()), "NaN", "float(\"nan\")", "NaN"},
        LiteralCase{"array_with_nan", Json::array({1.0, std::numeric_limits<double>::quiet_NaN()}),
                    "[\n  1.0,\n  NaN\n]", "[\n    1.0,\n    float(\"nan\")\n]", "c(\n  1.0,\n  NaN\n)"},
        LiteralCase{"quotes_and_backslash", Json("a\"b\\c"), R"("a\"b\\c")", R"("a\"b\\c")", R"("a\"b\\c")"},
        LiteralCase{"controls", Json("l1\nl2\t\r\b\f\x01"), R"("l1\nl2\t\r\b\f\u0001")",
                    R"("l1\nl2\t\r\b\f\u0001")", R"("l1\nl2\t\r\b\f\u0001")"},
        LiteralCase{"copied", Json("a/b\x7f\xc3\xa9\xe2\x82\xac"), "\"a/b\x7f\xc3\xa9\xe2\x82\xac\"",
                    "\"a/b\x7f\xc3\xa9\xe2\x82\xac\"", "\"a/b\x7f\xc3\xa9\xe2\x82\xac\""},
        LiteralCase{"empty_array", Json::array(), "[]", "[]", "list()"},
        LiteralCase{"empty_object", Json::object(), "{}", "{}", "list()"},
        LiteralCase{"scalar_array", Json::parse(R"([1, "x", true])"), "[\n  1,\n  \"x\",\n  true\n]",
                    "[\n    1,\n    \"x\",\n    True\n]", "c(\n  1,\n  \"x\",\n  TRUE\n)"},
        LiteralCase{"array_with_null", Json::parse("[1, null]"), "[\n  1,\n  null\n]", "[\n    1,\n    None\n]",
                    "list(\n  1,\n  NULL\n)"},
        LiteralCase{"nested_array", Json::parse("[[1]]"), "[\n  [\n    1\n  ]\n]", "[\n    [\n        1\n    ]\n]",
                    "list(\n  c(\n    1\n  )\n)"},
        LiteralCase{"nested_object", Json::parse(R"({"a": {"b": [], "c": {}}, "d": [{"e": null}]})"),
                    "{\n  a: {\n    b: [],\n    c: {}\n  },\n  d: [\n    {\n      e: null\n    }\n  ]\n}",
                    "{\n    \"a\": {\n        \"b\": [],\n        \"c\": {}\n    },\n    \"d\": [\n        {\n"
                    "            \"e\": None\n        }\n    ]\n}",
                    "list(\n  a = list(\n    b = list(),\n    c = list()\n  ),\n  d = list(\n    list(\n"
                    "      e = NULL\n    )\n  )\n)"},
        LiteralCase{"keys", Json::parse(R"({"layer_id": 1, "2d": 2, "x-y": 3, "$ref": 4, "_a9": 5, "\u00e9": 6})"),
                    "{\n  layer_id: 1,\n  \"2d\": 2,\n  \"x-y\": 3,\n  $ref: 4,\n  _a9: 5,\n  \"\xc3\xa9\": 6\n}",
                    "{\n    \"layer_id\": 1,\n    \"2d\": 2,\n    \"x-y\": 3,\n    \"$ref\": 4,\n    \"_a9\": 5,\n"
                    "    \"\xc3\xa9\": 6\n}",
                    // R names that are not syntactic go in backticks.
                    "list(\n  layer_id = 1,\n  `2d` = 2,\n  `x-y` = 3,\n  `$ref` = 4,\n  `_a9` = 5,\n"
                    "  `\xc3\xa9` = 6\n)"}),
    [](const auto& info) { return std::string(info.param.name); });

// The level sets the indentation of the lines after the first. The opening bracket gets none,
// because the caller has already written something before it on that line.
TEST(ScriptLiterals, NestingLevelIndentsFromTheLevel) {
    const Json v = Json::parse(R"({"a": [1]})");
    // Level 2 at two spaces each puts the closing brace at column 4 and the key at column 6.
    EXPECT_EQ(emit_curly(v, 2, kJsStyle), "{\n      a: [\n        1\n      ]\n    }");
    // Python's level is four spaces wide, so level 1 puts the closing brace at 4 and the key at 8.
    EXPECT_EQ(emit_curly(v, 1, kPythonStyle), "{\n        \"a\": [\n            1\n        ]\n    }");
    EXPECT_EQ(emit_r(v, 1), "list(\n    a = c(\n      1\n    )\n  )");
}

// Only values of Int64 and Uint64 columns beyond 2^53 become BigInt literals
// in JavaScript; Python, R and other numbers keep their digits.
TEST(ScriptLiterals, Int64ColumnValuesBeyondDoublesAreBigIntsInJavaScript) {
    // Covers both shapes of a column, an object with dtype and values and a two-element array.
    // 9007199254740992 is 2^53, still exact as a double; the next integer is not. The Float64
    // column and the bare number "d" hold that larger integer too, without being 64-bit integer
    // columns.
    const Json v = Json::parse(
        R"({"a": {"dtype": "Int64", "values": [9007199254740992, -9007199254740993]},)"
        R"( "b": ["Uint64", [18446744073709551615]], "c": {"dtype": "Float64", "values": [9007199254740993]},)"
        R"( "d": 9007199254740993})");
    // The suffix is decided per value: within one list, 2^53 stays a plain number while
    // -9007199254740993 gets its n.
    EXPECT_EQ(emit_curly(v, 0, kJsStyle),
              "{\n  a: {\n    dtype: \"Int64\",\n    values: [\n      9007199254740992,\n      -9007199254740993n\n"
              "    ]\n  },\n  b: [\n    \"Uint64\",\n    [\n      18446744073709551615n\n    ]\n  ],\n"
              "  c: {\n    dtype: \"Float64\",\n    values: [\n      9007199254740993\n    ]\n  },\n"
              "  d: 9007199254740993\n}");
    const std::string python = emit_curly(v, 0, kPythonStyle);
    // Numbers end their lines when they are last in a list, so an n before a line feed would
    // reveal a BigInt suffix in the Python text.
    EXPECT_EQ(python.find("n\n"), std::string::npos);
    EXPECT_NE(python.find("18446744073709551615"), std::string::npos);
    // The R form keeps the digits as well, and the nested vector makes the outer container a list
    // while the numbers sit in c(...).
    EXPECT_EQ(emit_r(v["b"], 0), "list(\n  \"Uint64\",\n  c(\n    18446744073709551615\n  )\n)");
}

// A categorical criterion's codes are 64-bit integers too, in either form of
// its parameters; a list of that name elsewhere under a criterion of another
// mode in array form keeps its numbers.
TEST(ScriptLiterals, IncludedCodesBeyondDoublesAreBigIntsInJavaScript) {
    // The first criterion has its mode as a string and its parameters as an object. The second has
    // the mode as an object with one key and its parameters as an array, where the codes are the
    // second element. The third has the same array shape under another mode, so position alone
    // must not turn its numbers into BigInts.
    const Json v = Json::parse(
        R"({"f": [{"criteria_mode": "Categorical", "criteria_params": {"codes": [], "included_codes": [9007199254740993, 3]}},)"
        R"( {"criteria_mode": {"Categorical": null}, "criteria_params": [[], [-9007199254740993]]},)"
        R"( {"criteria_mode": "Quantitative", "criteria_params": [[], [9007199254740993]]}]})");
    const std::string js = emit_curly(v, 0, kJsStyle);
    // The 3 beside the large code stays a plain number, so a list can mix both kinds.
    EXPECT_NE(js.find("included_codes: [\n          9007199254740993n,\n          3\n"), std::string::npos) << js;
    EXPECT_NE(js.find("-9007199254740993n"), std::string::npos) << js;
    // Two BigInts, none under the quantitative criterion.
    std::size_t bigints = 0;
    // Both large codes end in 993, so counting "993n" counts the suffixed ones whatever their
    // sign. The search resumes one character after each match, which ends the loop once find
    // reports npos.
    for (std::size_t at = js.find("993n"); at != std::string::npos; at = js.find("993n", at + 1)) ++bigints;
    EXPECT_EQ(bigints, 2u) << js;
    EXPECT_EQ(emit_curly(v, 0, kPythonStyle).find("n\n"), std::string::npos);
}

TEST(ScriptLiterals, RNamesThatCannotBeBare) {
    // R accepts a bare name that starts with a letter, or with a dot not followed by a digit, and
    // is not a reserved word. So ok.name and .x stay bare, while .5 reads as a number and if,
    // TRUE, ... and ..2 are reserved. A backtick inside a quoted name is escaped with a backslash.
    const Json v = Json::parse(R"({"ok.name": 1, ".5": 2, "if": 3, "...": 4, "..2": 5, "a`b": 6, "x = 1, y": 7,
                                  "TRUE": 9, ".x": 10})");
    EXPECT_EQ(emit_r(v, 0),
              "list(\n  ok.name = 1,\n  `.5` = 2,\n  `if` = 3,\n  `...` = 4,\n  `..2` = 5,\n  `a\\`b` = 6,\n"
              "  `x = 1, y` = 7,\n  `TRUE` = 9,\n  .x = 10\n)");
}

TEST(ScriptLiterals, RustRawString) {
    // The delimiter has one hash more than the longest run of hashes in the text, and at least
    // one. "a##b#c" has a run of two and gets three, although it contains no quote that could end
    // the string early. For a quote followed by a hash a single hash would end the literal inside
    // the text, so two are needed.
    EXPECT_EQ(rust_raw_string(""), "r#\"\"#");
    EXPECT_EQ(rust_raw_string("no hash \"q\""), "r#\"no hash \"q\"\"#");
    EXPECT_EQ(rust_raw_string("a##b#c"), "r###\"a##b#c\"###");
    EXPECT_EQ(rust_raw_string("\"#"), "r##\"\"#\"##");
}

TEST(ScriptLiterals, QuotedIsTheJsonStringLiteral) {
    // The surrounding quotes belong to the result, and a line feed comes out as the two characters
    // \n, so the literal stays on one line.
    EXPECT_EQ(quoted(""), "\"\"");
    EXPECT_EQ(quoted("say \"hi\"\n"), R"("say \"hi\"\n")");
}

TEST(ScriptReshaping, ResolvedFormat) {
    // Just the exact string "Vector" selects the vector format. Other spelling, another type, a
    // missing key and a description that is not an object fall back to "Raster" without an error.
    EXPECT_EQ(resolved_format(Json::parse(R"({"format": "Vector"})")), "Vector");
    for (const char* text : {R"({"format": "vector"})", R"({"format": "Raster"})", R"({"format": 1})", "{}",
                             R"(["Vector"])", "null"})
        EXPECT_EQ(resolved_format(Json::parse(text)), "Raster") << text;
}

TEST(ScriptReshaping, WithResolvedFormatReplacesInPlaceOrAppends) {
    // The key keeps its position when it exists and goes to the end when it does not, which the
    // compared dump shows because the Json type keeps insertion order. A value that is not an
    // object comes back unchanged.
    EXPECT_EQ(with_resolved_format(Json::parse(R"({"a": 1, "format": "vector", "b": 2})")).dump(),
              R"({"a":1,"format":"Raster","b":2})");
    EXPECT_EQ(with_resolved_format(Json::parse(R"({"a": 1})")).dump(), R"({"a":1,"format":"Raster"})");
    EXPECT_EQ(with_resolved_format(Json::parse("[1]")).dump(), "[1]");
}

TEST(ScriptReshaping, ErgonomicFormMovesTheLastEntriesIntoRemovedPlaces) {
    // Starts from the full default description, in which plot_type and plot_params stand between
    // view_mode and plot_id and the two backends come last. The flattened form drops both plot
    // keys and appends the layers as a key of their own.
    const Json d = write_render_params(RenderParams{});
    const Json e = ergonomic_render_params(d);
    std::vector<std::string> keys;
    // Collects the keys alone, because this part is about order and not about values.
    for (auto it = e.begin(); it != e.end(); ++it) keys.push_back(it.key());
    const std::vector<std::string> expected = {
        "schema_version", "width", "height", "format", "device_pixel_ratio", "camera_view", "aspect_ratio_mode",
        "aspect_ratio_alignment_mode", "view_mode", "compute_backend", "render_backend", "plot_id", "stores",
        "wait_for_store_gets", "timeout", "cache_enabled", "svg_compression_enabled", "svg_include_document",
        "margin_left", "margin_right", "margin_top", "margin_bottom", "pickable", "layers"};
    // Removing a key moves the last entry into the gap. Removing plot_type brings compute_backend
    // there, and removing plot_params next brings render_backend, so the two stand in reversed
    // order after view_mode. The format is resolved before the removals: in the last example below
    // it is appended as the final entry and then moves into the place of plot_type.
    EXPECT_EQ(keys, expected);
    // Without plot keys: nothing moves and the layers are empty.
    EXPECT_EQ(ergonomic_render_params(Json::parse(R"({"a": 1, "b": 2})")).dump(),
              R"({"a":1,"b":2,"format":"Raster","layers":[]})");
    // "plot_params" last: removed without moving anything.
    EXPECT_EQ(ergonomic_render_params(Json::parse(R"({"plot_type": "X", "a": 1, "plot_params": {"layers": [7]}})"))
                  .dump(),
              R"({"format":"Raster","a":1,"layers":[7]})");
}

TEST(ScriptReshaping, JsxPropsDropNullsButKeepFormat) {
    // Values that are not null can be left out too: timeout, pickable and the unknown key are set
    // here and still do not become props. The remaining keys change to camel case and keep their
    // order, and the invalid format 3 is resolved to "Raster".
    const Json props = jsx_props_value(Json::parse(
        R"({"stores": null, "camera_view": null, "timeout": 5, "pickable": true, "plot_id": "x",
            "margin_top": 2.0, "extra": 1, "format": 3})"));
    EXPECT_EQ(props.dump(), R"({"plotId":"x","marginTop":2.0,"format":"Raster"})");
}

TEST(ScriptReshaping, CallsNeedAnObject) {
    // An array stands for a description without keys. The four functions must report it with the
    // same Error, which keeps a malformed value from giving a half-written call.
    const Json arr = Json::array();
    // The casts to void discard the returned text, as the exception alone matters here.
    EXPECT_EQ(script_error_of([&] { (void)python_call(arr, 0); }), "RenderParams serializes to an object");
    EXPECT_EQ(script_error_of([&] { (void)r_call(arr); }), "RenderParams serializes to an object");
    EXPECT_EQ(script_error_of([&] { (void)jsx_props_value(arr); }), "RenderParams serializes to an object");
    EXPECT_EQ(script_error_of([&] { (void)jsx_element(arr, 0); }), "RenderParams serializes to an object");
}

TEST(ScriptCalls, RCallOfOnePointLayer) {
    // R calls are built from the flattened form: the layers move to the front as the first
    // argument, plot_type disappears, and the remaining keys follow in their order. The format
    // turns into the function name render_to_raster. Unlike in Python, the last argument has no
    // comma after it.
    const auto lines = lines_of(r_call(kPointLayerDescription));
    const std::vector<std::string> expected = {
        "render_to_raster(",
        "  layers = list(",
        "    list(",
        "      layer_type = \"PointLayer\",",
        "      layer_params = list(",
        "        layer_id = \"pts\"",
        "      )",
        "    )",
        "  ),",
        "  schema_version = \"0.1.23\",",
        "  plot_id = \"default_plot\"",
        ")"};
    EXPECT_EQ(lines, expected);
}

TEST(ScriptCalls, PythonCallOfOnePointLayer) {
    // Python keeps plot_type and plot_params as two arguments of their own. Names at the top level
    // are keyword arguments, while keys further in are quoted, as they belong to dictionaries. A
    // comma follows the last argument too, and the format is expressed by the function name.
    const std::string expected = R"(render_to_image(
    schema_version="0.1.23",
    plot_type="LayeredPlot",
    plot_params={
        "layers": [
            {
                "layer_type": "PointLayer",
                "layer_params": {
                    "layer_id": "pts"
                }
            }
        ]
    },
    plot_id="default_plot",
))";
    EXPECT_EQ(python_call(kPointLayerDescription, 0), expected);
}

TEST(ScriptCalls, JsxElementWritesStringsAsAttributesAndOthersAsExpressions) {
    const Json d = Json::parse(R"({"width": 3, "plot_id": "a", "stores": {}, "format": "Vector"})");
    // At level 1 the opening tag is indented as well, unlike the opening bracket from emit_curly.
    // An empty object shows two pairs of braces: the outer pair marks a JSX expression and the
    // inner one is the object itself.
    EXPECT_EQ(jsx_element(d, 1), "  <Zelto\n    width={3}\n    plotId=\"a\"\n    stores={{}}\n    format=\"Vector\"\n  />");
    // A text that an attribute string cannot hold is written as a string expression.
    const Json q = Json::parse(R"({"plot_id": "say \"hi\"", "schema_version": "a&amp;b", "plot_type": "\u00e9"})");
    // A JSX attribute string knows no backslash escapes and decodes character references, so a
    // quote would end it and &amp; would turn into &. Such texts move into braces as JavaScript
    // strings, while the accented letter can stay in the attribute. With no format in the input,
    // none is added here.
    EXPECT_EQ(jsx_element(q, 0),
              "<Zelto\n  plotId={\"say \\\"hi\\\"\"}\n  schemaVersion={\"a&amp;b\"}\n  plotType=\"\xc3\xa9\"\n/>");
}

// ---- targets: the default description ----------------------------------------

TEST(ScriptTargets, DefaultExpressionRust) {
    // The Rust target embeds the flattened form as compact JSON, with "layers" as its last key and
    // nulls written out. compute_backend stands before render_backend because of the order in
    // which keys are moved.
    EXPECT_EQ(render_to_script_aux(RenderParams{}, CodeFormat::ExpressionRust),
              "zelto::render(serde_json::from_str::<zelto::RenderParams>(r#\"{\"schema_version\":\"0.1.23\","
              "\"width\":100,\"height\":100,\"format\":\"Raster\",\"device_pixel_ratio\":1.0,\"camera_view\":null,"
              "\"aspect_ratio_mode\":\"Contain\",\"aspect_ratio_alignment_mode\":\"Center\",\"view_mode\":\"2d\","
              "\"compute_backend\":null,\"render_backend\":null,\"plot_id\":\"default_plot\",\"stores\":null,"
              "\"wait_for_store_gets\":true,\"timeout\":null,\"cache_enabled\":true,"
              "\"svg_compression_enabled\":false,\"svg_include_document\":true,\"margin_left\":null,"
              "\"margin_right\":null,\"margin_top\":null,\"margin_bottom\":null,\"pickable\":false,"
              "\"layers\":[]}\"#).unwrap())\n");
}

TEST(ScriptTargets, DefaultExpressionJsx) {
    // Shows which defaults a component leaves out: beyond the nulls, these include
    // device_pixel_ratio, wait_for_store_gets, cache_enabled and pickable, which do have values.
    // Numbers are written in braces and strings as attributes.
    EXPECT_EQ(render_to_script_aux(RenderParams{}, CodeFormat::ExpressionJsx), R"(<Zelto
  schemaVersion="0.1.23"
  width={100}
  height={100}
  format="Raster"
  aspectRatioMode="Contain"
  aspectRatioAlignmentMode="Center"
  viewMode="2d"
  plotType="LayeredPlot"
  plotParams={{
    layers: []
  }}
  plotId="default_plot"
/>
)");
}

TEST(ScriptTargets, DefaultScriptBash) {
    // Scalar settings become flags, while the plot itself arrives on standard input as JSON. The
    // quotes around the delimiter word JSON stop the shell from expanding the body, so dollar
    // signs and backticks in parameters reach the program unchanged. Unset margins, stores and
    // camera give no flag or key at all.
    EXPECT_EQ(render_to_script_aux(RenderParams{}, CodeFormat::ScriptBash), R"(#!/usr/bin/env bash
set -euo pipefail

# Install the CLI with: cargo install zelto_cli@0.1.23
# Then, run with: bash render.sh

zelto_cli \
  --output plot.png \
  --schema-version 0.1.23 \
  --graphics-format Raster \
  --width 100 \
  --height 100 \
  --device-pixel-ratio 1.0 \
  --aspect-ratio-mode contain \
  --view-mode 2d \
  --plot-id "default_plot" \
  <<'JSON'
{
  "plot_type": "LayeredPlot",
  "plot_params": {
    "layers": []
  }
}
JSON
)");
}

TEST(ScriptTargets, DefaultRAndPythonCalls) {
    const auto r = lines_of(render_to_script_aux(RenderParams{}, CodeFormat::ExpressionR));
    // Stops the test before the indexing below, which reads three lines from the end and would run
    // out of bounds on a shorter text.
    ASSERT_GE(r.size(), 6u);
    EXPECT_EQ(r[0], "render_to_raster(");
    EXPECT_EQ(r[1], "  layers = list(),");
    EXPECT_EQ(r[2], "  schema_version = \"0.1.23\",");
    EXPECT_EQ(r[3], "  width = 100,");
    // compute_backend is the last argument and has no comma after it. The index counts back over
    // the closing bracket and the empty piece that follows the final line feed.
    EXPECT_EQ(r[r.size() - 3], "  compute_backend = NULL");
    EXPECT_EQ(r[r.size() - 2], ")");
    EXPECT_EQ(r.back(), "");

    const std::string py = render_to_script_aux(RenderParams{}, CodeFormat::ExpressionPython);
    const auto p = lines_of(py);
    EXPECT_EQ(p[0], "render_to_image(");
    EXPECT_EQ(p[1], "    schema_version=\"0.1.23\",");
    // The line feed and four spaces before the name tie the match to a top-level argument.
    EXPECT_NE(py.find("\n    plot_params={\n        \"layers\": []\n    },\n"), std::string::npos);
    // The chosen function stands for the format, so the call must not pass it again.
    EXPECT_EQ(py.find("format="), std::string::npos);
    EXPECT_TRUE(py.ends_with("    compute_backend=None,\n)\n"));
}

TEST(ScriptTargets, OnlyJsonEndsWithoutLineEnd) {
    // Walks the enumerators by number, which relies on their values running from 0 without gaps
    // and on ScriptBash being the last. A target added after it would not be visited until this
    // bound changes.
    for (int i = 0; i <= static_cast<int>(CodeFormat::ScriptBash); ++i) {
        const auto f = static_cast<CodeFormat>(i);
        const std::string text = render_to_script_aux(RenderParams{}, f);
        // Must stop the test on an empty text, because back() below has no character to return
        // then.
        ASSERT_FALSE(text.empty());
        if (f == CodeFormat::Json) {
            EXPECT_TRUE(text.ends_with("\n}")) << i;
        } else {
            EXPECT_EQ(text.back(), '\n') << i;
        }
    }
}

TEST(ScriptTargets, FunctionNamesFollowTheFormat) {
    // Two Python columns are needed: the call is matched with its opening bracket, while the
    // import line ends right after the bare name. The JavaScript and R columns include the
    // bracket.
    struct Case {
        GraphicsFormat format;
        const char* python;
        const char* python_name;
        const char* r;
        const char* js;
        const char* output;
    };
    for (const auto& c : {Case{GraphicsFormat::Vector, "render_to_svg(", "render_to_svg", "render_to_svg(", "renderToString(",
                               "--output plot.svg"},
                          Case{GraphicsFormat::Raster, "render_to_image(", "render_to_image", "render_to_raster(", "renderToArray(",
                               "--output plot.png"}}) {
        RenderParams p;
        p.format = c.format;
        EXPECT_TRUE(render_to_script_aux(p, CodeFormat::ExpressionPython).starts_with(c.python));
        // The line feed after the name makes the match cover the whole import, so a longer list of
        // names would not pass.
        EXPECT_NE(render_to_script_aux(p, CodeFormat::ScriptPython).find(std::string("from zelto import ") + c.python_name + "\n"),
                  std::string::npos);
        EXPECT_NE(render_to_script_aux(p, CodeFormat::ScriptPython).find(std::string("    plot = await ") + c.python),
                  std::string::npos);
        EXPECT_TRUE(render_to_script_aux(p, CodeFormat::ExpressionR).starts_with(c.r));
        EXPECT_TRUE(render_to_script_aux(p, CodeFormat::ExpressionJs).starts_with(c.js));
        // The script form passes the variable renderParams, so the bracket from the table is
        // followed directly by that name, as in "await renderToString(renderParams)".
        EXPECT_NE(render_to_script_aux(p, CodeFormat::ScriptJs).find(std::string("await ") + c.js + "renderParams)"),
                  std::string::npos);
        EXPECT_NE(render_to_script_aux(p, CodeFormat::ScriptBash).find(c.output), std::string::npos);
    }
}

TEST(ScriptTargets, AbsentSchemaVersionIsTheCurrentOne) {
    RenderParams p;
    // Without a version the generator uses that of the library. This shows in the places a reader
    // would install from, the Python requirement, the R reference, the cargo command and the
    // module address, and in the JSON, where the key is written although it was unset.
    p.schema_version.reset();
    EXPECT_NE(render_to_script_aux(p, CodeFormat::ScriptPython).find("\"zelto[bindings]==0.1.23\","), std::string::npos);
    EXPECT_NE(render_to_script_aux(p, CodeFormat::ScriptR).find(", ref=\"v0.1.23\")"), std::string::npos);
    EXPECT_NE(render_to_script_aux(p, CodeFormat::ScriptBash).find("cargo install zelto_cli@0.1.23\n"),
              std::string::npos);
    EXPECT_NE(render_to_script_aux(p, CodeFormat::ScriptHtml).find("/@zelto/core@0.1.23\""), std::string::npos);
    EXPECT_NE(render_to_script_aux(p, CodeFormat::Json).find("\"schema_version\": \"0.1.23\""), std::string::npos);
}

TEST(ScriptTargets, ShellFlags) {
    RenderParams p;
    Mat4f m{};
    // Multiples of 5 are the diagonal of a 4 x 4 matrix stored as 16 values, so this builds the
    // identity. The 0.5 put at index 12 then appears as the thirteenth number of the flag, which
    // shows that the values are written in storage order.
    for (int i = 0; i < 16; ++i) m[static_cast<std::size_t>(i)] = i % 5 == 0 ? 1.0f : 0.0f;
    m[12] = 0.5f;
    p.camera_view = m;
    p.margin_left = 10.0f;
    // The f32 nearest to 0.1 is widened to a double before it is written, hence the digits
    // 0.10000000149011612 in the flag.
    p.margin_bottom = 0.1f;
    p.aspect_ratio_mode = AspectRatioMode::Cover;
    p.view_mode = ViewMode::ThreeD;
    p.device_pixel_ratio = 2.0f;
    p.plot_id = "say \"hi\"";
    // The timeout has no flag. The expected block is one unbroken text from the command to the
    // start of the JSON, so an additional flag between them would break the match.
    p.timeout = 5;
    const std::string text = render_to_script_aux(p, CodeFormat::ScriptBash);
    const std::string expected_flags = R"(zelto_cli \
  --output plot.png \
  --schema-version 0.1.23 \
  --graphics-format Raster \
  --width 100 \
  --height 100 \
  --device-pixel-ratio 2.0 \
  --aspect-ratio-mode cover \
  --view-mode 3d \
  --camera-view "1.0,0.0,0.0,0.0,0.0,1.0,0.0,0.0,0.0,0.0,1.0,0.0,0.5,0.0,0.0,1.0" \
  --plot-id "say \"hi\"" \
  --margin-left 10.0 \
  --margin-bottom 0.10000000149011612 \
  <<'JSON'
)";
    // Modes are written in lower case or as "3d" here, although the JSON forms use "Contain" and
    // "Cover". Margins that are not set leave no flag, so the left one is followed directly by the
    // bottom one.
    EXPECT_NE(text.find(expected_flags), std::string::npos) << text;
}

TEST(ScriptTargets, ShellJsonCarriesStoresAfterThePlot) {
    RenderParams p;
    // One memory store without extensions: the missing value is written as null inside the store,
    // whereas a missing store map leaves out the whole "stores" key.
    p.stores = StoreMap{{"s", ZarrStoreInfo{MemoryStoreParams{"m"}, std::nullopt}}};
    // Stores have no flag and travel in the JSON body after the plot. Matching the end of the text
    // also pins the closing delimiter and the final line feed.
    EXPECT_TRUE(render_to_script_aux(p, CodeFormat::ScriptBash).ends_with(R"(  <<'JSON'
{
  "plot_type": "LayeredPlot",
  "plot_params": {
    "layers": []
  },
  "stores": {
    "s": {
      "store_type": "MemoryStore",
      "store_params": {
        "message": "m"
      },
      "store_extensions": null
    }
  }
}
JSON
)"));
}

TEST(ScriptTargets, HashesInParametersLengthenTheRawString) {
    RenderParams p;
    std::get<LayeredPlotRenderParams>(p.plot).layers.push_back(
        LayerParams{"TextLayer", Json::parse(R"({"text": "a \"## b"})")});
    // The text holds a quote followed by two hashes, and JSON escaping leaves those hashes in
    // place. The longest run is two, so the raw string is delimited by three hashes at both ends.
    const std::string text = render_to_script_aux(p, CodeFormat::ExpressionRust);
    EXPECT_TRUE(text.starts_with("zelto::render(serde_json::from_str::<zelto::RenderParams>(r###\"{")) << text;
    EXPECT_TRUE(text.ends_with(R"("text":"a \"## b"}}]}"###).unwrap()))" "\n")) << text;
}

// Values are written so that they stay inside the strings, comments and
// words of the generated code.
TEST(ScriptTargets, ValuesCannotEscapeTheirPlaceInTheScript) {
    RenderParams p;
    // Combines a command substitution, a line feed, a double quote and a closing script tag,
    // characters with a meaning in at least one of the target languages. The version lands in
    // comments, shell words, string literals and a module address, and each place needs its own
    // way of writing it.
    p.schema_version = "1.0 $(touch x)\n\"</script>";
    p.plot_id = "$(touch y) `z`";
    std::get<LayeredPlotRenderParams>(p.plot).layers.push_back(
        LayerParams{"TextLayer", Json::parse(R"j({"text": "</script><script>alert(1)"})j")});

    const std::string bash = render_to_script_aux(p, CodeFormat::ScriptBash);
    // In a comment the line feed has to appear as the two characters \n. A real one would end the
    // comment, and the rest of the version would become a command.
    EXPECT_NE(bash.find("# Install the CLI with: cargo install zelto_cli@1.0 $(touch x)\\n\\\"</script>\n"),
              std::string::npos)
        << bash;
    // A version made of plain characters is written bare; this one is put in single quotes. Inside
    // them the shell expands nothing, and a line feed may stand as it is.
    EXPECT_NE(bash.find("  --schema-version '1.0 $(touch x)\n\"</script>' \\\n"), std::string::npos) << bash;
    // The plot id is written in double quotes, where the shell still expands dollar signs and
    // backticks, so both get a backslash.
    EXPECT_NE(bash.find("  --plot-id \"\\$(touch y) \\`z\\`\" \\\n"), std::string::npos) << bash;

    const std::string py = render_to_script_aux(p, CodeFormat::ScriptPython);
    // The requirement stands in a commented metadata block, where a real line feed would leave the
    // comment as well.
    EXPECT_NE(py.find("#     \"zelto[bindings]==1.0 $(touch x)\\n\\\"</script>\",\n"), std::string::npos) << py;

    const std::string r = render_to_script_aux(p, CodeFormat::ScriptR);
    EXPECT_NE(r.find(", ref=\"v1.0 $(touch x)\\n\\\"</script>\")\n"), std::string::npos) << r;

    for (auto f : {CodeFormat::ScriptHtml, CodeFormat::ScriptHtmlReact}) {
        const std::string html = render_to_script_aux(p, f);
        EXPECT_EQ(html.find("</script><script>"), std::string::npos) << html;
        EXPECT_EQ(html.find("\"</script>"), std::string::npos) << html;
        // The first and the last closing tag being at the same position means that the document
        // has just the one that belongs to its own script element.
        EXPECT_EQ(html.find("</script>"), html.rfind("</script>")) << html;
        EXPECT_NE(html.find("@1.0 $(touch x)\\n\\\"\\u003c/script>\""), std::string::npos) << html;
    }
    // The layer text goes through the same replacement as the version, for the opening tag as well
    // as the closing one.
    EXPECT_NE(render_to_script_aux(p, CodeFormat::ScriptHtml).find("text: \"\\u003c/script>\\u003cscript>alert(1)\""),
              std::string::npos);
}

namespace {

// A plot whose one layer holds `depth` arrays nested inside one another.
RenderParams nested_plot(std::size_t depth) {
    // Each pass wraps the previous value in one more array, so a depth of 0 leaves the bare number
    // and a depth of 2 gives [[1]]. The object that holds the "deep" key is the layer_params level
    // and is not counted in the depth.
    Json v = 1;
    for (std::size_t i = 0; i < depth; ++i) v = Json::array({std::move(v)});
    RenderParams p;
    std::get<LayeredPlotRenderParams>(p.plot).layers.push_back(LayerParams{"PointLayer", Json{{"deep", v}}});
    return p;
}

// Returns an empty string when the export succeeds, which lets one comparison check for success
// and others look at the message. The generated text itself is dropped.
std::string script_failure_of(const RenderParams& p, CodeFormat f) {
    try {
        render_to_script_aux(p, f);
    } catch (const Error& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(ScriptTargets, ProtoKeysStayOwnPropertiesInJavaScript) {
    // In a JavaScript object literal a plain or quoted __proto__ key sets the prototype instead of
    // making a property. The computed form in square brackets makes an ordinary property. The
    // similar name __proto has no such meaning and stays bare, and Python needs no special form.
    const Json v = Json::parse(R"({"__proto__": {"polluted": true}, "__proto": 1})");
    EXPECT_EQ(emit_curly(v, 0, kJsStyle), "{\n  [\"__proto__\"]: {\n    polluted: true\n  },\n  __proto: 1\n}");
    EXPECT_EQ(emit_curly(v, 0, kPythonStyle),
              "{\n    \"__proto__\": {\n        \"polluted\": True\n    },\n    \"__proto\": 1\n}");
}

TEST(ScriptTargets, RNamesThatRCannotSpell) {
    // Empty and overlong names go into a names vector; an object without them
    // keeps the plain list form.
    const std::string long_key(10001, 'k');
    // The keys are added one after another because their order matters: the values lose their
    // names in the list, and the separate vector gives them back by position.
    Json v = Json::object();
    v["a"] = 1;
    v[""] = Json::array({true});
    v[long_key] = "s";
    // One name that cannot be written in place is enough to move all names of that object,
    // including the ordinary "a", into the vector.
    EXPECT_EQ(emit_r(v, 1), "structure(list(\n    1,\n    c(\n      TRUE\n    ),\n    \"s\"\n  ), names = c(\"a\", \"\", \"" +
                                long_key + "\"))");
    // A name of 10000 characters is the longest that is still written in place; the one above has
    // one more.
    EXPECT_EQ(emit_r(Json{{std::string(10000, 'k'), 1}}, 0), "list(\n  " + std::string(10000, 'k') + " = 1\n)");

    // R has no spelling of the NUL character at all.
    for (const char* text : {R"({"a": "x\u0000y"})", R"({"a\u0000": 1})", R"({"": {"\u0000": 1}})"}) {
        // The three texts put the character in a value, in a key, and in a key below an empty
        // name, so both ways of writing R names must refuse it.
        RenderParams p;
        std::get<LayeredPlotRenderParams>(p.plot).layers.push_back(LayerParams{"PointLayer", Json::parse(text)});
        for (auto f : {CodeFormat::ExpressionR, CodeFormat::ScriptR})
            EXPECT_EQ(script_failure_of(p, f), "cannot export to R: R strings cannot hold the NUL character") << text;
        // Python can spell the character as an escape, so the same plot must still export there.
        EXPECT_EQ(script_failure_of(p, CodeFormat::ExpressionPython), "") << text;
    }
}

TEST(ScriptTargets, NestingBeyondWhatTheLanguageParsesFails) {
    // Python's tokenizer stops at 200 open brackets, R's parser at 50 and
    // JavaScript engines at about a thousand; JSON, Rust and the shell script
    // carry any depth.  The description adds 5 levels (call or object,
    // plot_params, layers, the layer, layer_params) to the layer's own.
    struct Case {
        CodeFormat format;
        // The numbers are the language's limit less the 5 levels added around them: 200 - 5 = 195
        // for Python and 50 - 5 = 45 for R. For JavaScript 494 + 5 = 499 levels are the most that
        // pass.
        std::size_t deepest_accepted;  // nesting inside layer_params
        const char* language;
    };
    for (const Case& c : {Case{CodeFormat::ExpressionPython, 195, "Python"}, Case{CodeFormat::ScriptPython, 195, "Python"},
                          Case{CodeFormat::ExpressionR, 45, "R"}, Case{CodeFormat::ScriptR, 45, "R"},
                          Case{CodeFormat::ExpressionJs, 494, "JavaScript"},
                          Case{CodeFormat::ScriptHtml, 494, "JavaScript"},
                          Case{CodeFormat::ExpressionJsx, 494, "JavaScript"}}) {
        // Each target is tried at its limit and one level beyond, so an error of one in the count
        // fails one of the two checks.
        EXPECT_EQ(script_failure_of(nested_plot(c.deepest_accepted), c.format), "") << c.language;
        const std::string message = script_failure_of(nested_plot(c.deepest_accepted + 1), c.format);
        // Searching backwards from position 0 can match only at the start, so this tests for a
        // prefix. The language in it must be the one that sets the limit.
        EXPECT_EQ(message.rfind("cannot export to " + std::string(c.language) + ": ", 0), 0u) << message;
        EXPECT_NE(message.find("nested too deeply"), std::string::npos) << message;
    }
    // These targets carry the description as JSON text, so the host language sees a string or a
    // here-document and not nested brackets.
    for (auto f : {CodeFormat::Json, CodeFormat::ExpressionRust, CodeFormat::ScriptRust, CodeFormat::ScriptBash})
        EXPECT_EQ(script_failure_of(nested_plot(2000), f), "");
}

// ---- targets: a small plot, every target in full ----------------------------

struct TargetCase {
    CodeFormat format;
    // The whole expected output, compared character by character, final line feed included.
    const char* text;
};

class ScriptTargetTexts : public ::testing::TestWithParam<TargetCase> {};

TEST_P(ScriptTargetTexts, SmallPlot) {
    // The parameters are built anew for each case, and the format is the sole difference between
    // them, so the texts can be compared side by side.
    EXPECT_EQ(render_to_script_aux(small_plot(), GetParam().format), GetParam().text);
}

// The same plot is written in different key forms. JSON and the JavaScript objects keep plot_type
// and plot_params with nulls, Rust and R use the flattened form, and the React targets drop nulls
// and use camel case. The vector format shows as render_to_svg, renderToString and plot.svg. In
// the shell script the left margin is a flag and the layer is in the JSON body. Test names come
// from the JSON names of the formats, so those must be valid as test names.
INSTANTIATE_TEST_SUITE_P(
    Formats, ScriptTargetTexts,
    ::testing::Values(
        TargetCase{CodeFormat::ExpressionRust,
                   R"(zelto::render(serde_json::from_str::<zelto::RenderParams>(r#"{"schema_version":"0.1.23","width":200,"height":150,"format":"Vector","device_pixel_ratio":1.0,"camera_view":null,"aspect_ratio_mode":"Contain","aspect_ratio_alignment_mode":"Center","view_mode":"2d","compute_backend":null,"render_backend":null,"plot_id":"p1","stores":null,"wait_for_store_gets":true,"timeout":null,"cache_enabled":true,"svg_compression_enabled":false,"svg_include_document":true,"margin_left":10.0,"margin_right":null,"margin_top":null,"margin_bottom":null,"pickable":false,"layers":[{"layer_type":"PointLayer","layer_params":{"layer_id":"pts"}}]}"#).unwrap())
)"},
        TargetCase{CodeFormat::ScriptRust, R"(use zelto::{render, RenderParams};

// The plot parameters, as JSON.
let params_json = r#"{
  "schema_version": "0.1.23",
  "width": 200,
  "height": 150,
  "format": "Vector",
  "device_pixel_ratio": 1.0,
  "camera_view": null,
  "aspect_ratio_mode": "Contain",
  "aspect_ratio_alignment_mode": "Center",
  "view_mode": "2d",
  "compute_backend": null,
  "render_backend": null,
  "plot_id": "p1",
  "stores": null,
  "wait_for_store_gets": true,
  "timeout": null,
  "cache_enabled": true,
  "svg_compression_enabled": false,
  "svg_include_document": true,
  "margin_left": 10.0,
  "margin_right": null,
  "margin_top": null,
  "margin_bottom": null,
  "pickable": false,
  "layers": [
    {
      "layer_type": "PointLayer",
      "layer_params": {
        "layer_id": "pts"
      }
    }
  ]
}"#;
let params: RenderParams =
    serde_json::from_str(params_json).expect("valid RenderParams JSON");

// `render` is async; `.await` it inside an async runtime.
// Returns a Vec<u8> of RGBA bytes (plus one trailing status byte).
let pixels = render(params).await;
)"},
        TargetCase{CodeFormat::ExpressionPython, R"(render_to_svg(
    schema_version="0.1.23",
    width=200,
    height=150,
    device_pixel_ratio=1.0,
    camera_view=None,
    aspect_ratio_mode="Contain",
    aspect_ratio_alignment_mode="Center",
    view_mode="2d",
    plot_type="LayeredPlot",
    plot_params={
        "layers": [
            {
                "layer_type": "PointLayer",
                "layer_params": {
                    "layer_id": "pts"
                }
            }
        ]
    },
    plot_id="p1",
    stores=None,
    wait_for_store_gets=True,
    timeout=None,
    cache_enabled=True,
    svg_compression_enabled=False,
    svg_include_document=True,
    margin_left=10.0,
    margin_right=None,
    margin_top=None,
    margin_bottom=None,
    pickable=False,
    render_backend=None,
    compute_backend=None,
)
)"},
        TargetCase{CodeFormat::ScriptPython, R"(# /// script
# requires-python = ">=3.12"
# dependencies = [
#     "zelto[bindings]==0.1.23",
# ]
# ///
from zelto import render_to_svg
import asyncio

async def main():
    plot = await render_to_svg(
        schema_version="0.1.23",
        width=200,
        height=150,
        device_pixel_ratio=1.0,
        camera_view=None,
        aspect_ratio_mode="Contain",
        aspect_ratio_alignment_mode="Center",
        view_mode="2d",
        plot_type="LayeredPlot",
        plot_params={
            "layers": [
                {
                    "layer_type": "PointLayer",
                    "layer_params": {
                        "layer_id": "pts"
                    }
                }
            ]
        },
        plot_id="p1",
        stores=None,
        wait_for_store_gets=True,
        timeout=None,
        cache_enabled=True,
        svg_compression_enabled=False,
        svg_include_document=True,
        margin_left=10.0,
        margin_right=None,
        margin_top=None,
        margin_bottom=None,
        pickable=False,
        render_backend=None,
        compute_backend=None,
    )
    #plot.save("my_plot.png")
    return plot
if __name__ == "__main__":
    asyncio.run(main())
)"},
        TargetCase{CodeFormat::ExpressionR, R"(render_to_svg(
  layers = list(
    list(
      layer_type = "PointLayer",
      layer_params = list(
        layer_id = "pts"
      )
    )
  ),
  schema_version = "0.1.23",
  width = 200,
  height = 150,
  device_pixel_ratio = 1.0,
  camera_view = NULL,
  aspect_ratio_mode = "Contain",
  aspect_ratio_alignment_mode = "Center",
  view_mode = "2d",
  plot_id = "p1",
  stores = NULL,
  wait_for_store_gets = TRUE,
  timeout = NULL,
  cache_enabled = TRUE,
  svg_compression_enabled = FALSE,
  svg_include_document = TRUE,
  margin_left = 10.0,
  margin_right = NULL,
  margin_top = NULL,
  margin_bottom = NULL,
  pickable = FALSE,
  render_backend = NULL,
  compute_backend = NULL
)
)"},
        TargetCase{CodeFormat::ScriptR, R"(library(zeltor)

# Install with: devtools::install_github("zelto-derad/zelto", subdir="bindings-r", ref="v0.1.23")
# The, run with: Rscript render.R
plot <- render_to_svg(
  layers = list(
    list(
      layer_type = "PointLayer",
      layer_params = list(
        layer_id = "pts"
      )
    )
  ),
  schema_version = "0.1.23",
  width = 200,
  height = 150,
  device_pixel_ratio = 1.0,
  camera_view = NULL,
  aspect_ratio_mode = "Contain",
  aspect_ratio_alignment_mode = "Center",
  view_mode = "2d",
  plot_id = "p1",
  stores = NULL,
  wait_for_store_gets = TRUE,
  timeout = NULL,
  cache_enabled = TRUE,
  svg_compression_enabled = FALSE,
  svg_include_document = TRUE,
  margin_left = 10.0,
  margin_right = NULL,
  margin_top = NULL,
  margin_bottom = NULL,
  pickable = FALSE,
  render_backend = NULL,
  compute_backend = NULL
)
)"},
        TargetCase{CodeFormat::ExpressionJs, R"(renderToString({
  schema_version: "0.1.23",
  width: 200,
  height: 150,
  format: "Vector",
  device_pixel_ratio: 1.0,
  camera_view: null,
  aspect_ratio_mode: "Contain",
  aspect_ratio_alignment_mode: "Center",
  view_mode: "2d",
  plot_type: "LayeredPlot",
  plot_params: {
    layers: [
      {
        layer_type: "PointLayer",
        layer_params: {
          layer_id: "pts"
        }
      }
    ]
  },
  plot_id: "p1",
  stores: null,
  wait_for_store_gets: true,
  timeout: null,
  cache_enabled: true,
  svg_compression_enabled: false,
  svg_include_document: true,
  margin_left: 10.0,
  margin_right: null,
  margin_top: null,
  margin_bottom: null,
  pickable: false,
  render_backend: null,
  compute_backend: null
})
)"},
        TargetCase{CodeFormat::ScriptJs, R"(import { renderToString, renderToArray } from "@zelto/core";

const renderParams = {
  schema_version: "0.1.23",
  width: 200,
  height: 150,
  format: "Vector",
  device_pixel_ratio: 1.0,
  camera_view: null,
  aspect_ratio_mode: "Contain",
  aspect_ratio_alignment_mode: "Center",
  view_mode: "2d",
  plot_type: "LayeredPlot",
  plot_params: {
    layers: [
      {
        layer_type: "PointLayer",
        layer_params: {
          layer_id: "pts"
        }
      }
    ]
  },
  plot_id: "p1",
  stores: null,
  wait_for_store_gets: true,
  timeout: null,
  cache_enabled: true,
  svg_compression_enabled: false,
  svg_include_document: true,
  margin_left: 10.0,
  margin_right: null,
  margin_top: null,
  margin_bottom: null,
  pickable: false,
  render_backend: null,
  compute_backend: null
};

const plot = await renderToString(renderParams);
)"},
        TargetCase{CodeFormat::ExpressionJsx, R"(<Zelto
  schemaVersion="0.1.23"
  width={200}
  height={150}
  format="Vector"
  aspectRatioMode="Contain"
  aspectRatioAlignmentMode="Center"
  viewMode="2d"
  plotType="LayeredPlot"
  plotParams={{
    layers: [
      {
        layer_type: "PointLayer",
        layer_params: {
          layer_id: "pts"
        }
      }
    ]
  }}
  plotId="p1"
  marginLeft={10.0}
/>
)"},
        TargetCase{CodeFormat::ScriptReact, R"(import React from "react";
import { Zelto } from "@zelto/react";

export function ZeltoPlot() {
  return (
    <Zelto
      schemaVersion="0.1.23"
      width={200}
      height={150}
      format="Vector"
      aspectRatioMode="Contain"
      aspectRatioAlignmentMode="Center"
      viewMode="2d"
      plotType="LayeredPlot"
      plotParams={{
        layers: [
          {
            layer_type: "PointLayer",
            layer_params: {
              layer_id: "pts"
            }
          }
        ]
      }}
      plotId="p1"
      marginLeft={10.0}
    />
  );
}
)"},
        TargetCase{CodeFormat::ScriptHtml, R"(<!DOCTYPE html>
<html lang="en">
  <head>
    <meta charset="utf-8" />
    <title>Zelto plot</title>
  </head>
  <body>
    <div id="zelto-plot"></div>
    <script type="module">
      import { renderToElement } from "https://cdn.jsdelivr.net/npm/@zelto/core@0.1.23";

      const renderParams = {
        schema_version: "0.1.23",
        width: 200,
        height: 150,
        format: "Vector",
        device_pixel_ratio: 1.0,
        camera_view: null,
        aspect_ratio_mode: "Contain",
        aspect_ratio_alignment_mode: "Center",
        view_mode: "2d",
        plot_type: "LayeredPlot",
        plot_params: {
          layers: [
            {
              layer_type: "PointLayer",
              layer_params: {
                layer_id: "pts"
              }
            }
          ]
        },
        plot_id: "p1",
        stores: null,
        wait_for_store_gets: true,
        timeout: null,
        cache_enabled: true,
        svg_compression_enabled: false,
        svg_include_document: true,
        margin_left: 10.0,
        margin_right: null,
        margin_top: null,
        margin_bottom: null,
        pickable: false,
        render_backend: null,
        compute_backend: null
      };

      await renderToElement(renderParams, { el: "zelto-plot", asChild: true });
    </script>
  </body>
</html>
)"},
        TargetCase{CodeFormat::ScriptHtmlReact, R"(<!DOCTYPE html>
<html lang="en">
  <head>
    <meta charset="utf-8" />
    <title>Zelto plot</title>
  </head>
  <body>
    <div id="root"></div>
    <script type="module">
      import { importWithMap } from "https://esm.sh/dynamic-importmap";

      const importMap = {
        imports: {
            "react/jsx-runtime": "https://esm.sh/react@19.2.0/jsx-runtime?dev",
            "react": "https://esm.sh/react@19.2.0?dev",
            "react-dom": "https://esm.sh/react-dom@19.2.0?dev",
            "react-dom/client": "https://esm.sh/react-dom@19.2.0/client?dev",
            "@zelto/react": "https://cdn.jsdelivr.net/npm/@zelto/react@0.1.23"
        },
      };
      const React = await importWithMap("react", importMap);
      const { createRoot } = await importWithMap("react-dom/client", importMap);
      const { Zelto } = await importWithMap("@zelto/react", importMap);
      const e = React.createElement;


      function MyPlot(props) {
        const renderParamsProps = {
            schemaVersion: "0.1.23",
            width: 200,
            height: 150,
            format: "Vector",
            aspectRatioMode: "Contain",
            aspectRatioAlignmentMode: "Center",
            viewMode: "2d",
            plotType: "LayeredPlot",
            plotParams: {
              layers: [
                {
                  layer_type: "PointLayer",
                  layer_params: {
                    layer_id: "pts"
                  }
                }
              ]
            },
            plotId: "p1",
            marginLeft: 10.0
          };

          return e(
            Zelto,
            renderParamsProps,
            null
          );
        }

        const container = document.getElementById('root');
        const root = createRoot(container);
        root.render(e(MyPlot));

    </script>
  </body>
</html>
)"},
        TargetCase{CodeFormat::Json, R"({
  "schema_version": "0.1.23",
  "width": 200,
  "height": 150,
  "format": "Vector",
  "device_pixel_ratio": 1.0,
  "camera_view": null,
  "aspect_ratio_mode": "Contain",
  "aspect_ratio_alignment_mode": "Center",
  "view_mode": "2d",
  "plot_type": "LayeredPlot",
  "plot_params": {
    "layers": [
      {
        "layer_type": "PointLayer",
        "layer_params": {
          "layer_id": "pts"
        }
      }
    ]
  },
  "plot_id": "p1",
  "stores": null,
  "wait_for_store_gets": true,
  "timeout": null,
  "cache_enabled": true,
  "svg_compression_enabled": false,
  "svg_include_document": true,
  "margin_left": 10.0,
  "margin_right": null,
  "margin_top": null,
  "margin_bottom": null,
  "pickable": false,
  "render_backend": null,
  "compute_backend": null
})"},
        TargetCase{CodeFormat::ScriptBash, R"(#!/usr/bin/env bash
set -euo pipefail

# Install the CLI with: cargo install zelto_cli@0.1.23
# Then, run with: bash render.sh

zelto_cli \
  --output plot.svg \
  --schema-version 0.1.23 \
  --graphics-format Vector \
  --width 200 \
  --height 150 \
  --device-pixel-ratio 1.0 \
  --aspect-ratio-mode contain \
  --view-mode 2d \
  --plot-id "p1" \
  --margin-left 10.0 \
  <<'JSON'
{
  "plot_type": "LayeredPlot",
  "plot_params": {
    "layers": [
      {
        "layer_type": "PointLayer",
        "layer_params": {
          "layer_id": "pts"
        }
      }
    ]
  }
}
JSON
)"}),
    [](const auto& info) { return std::string(json::name_of(info.param.format)); });
