/*
 * Pins the exact text that the number, string and JSON formatters produce. The number and
 * debug-string tests walk a table of inputs and expected texts, compare with EXPECT_EQ and print
 * the expected text on a mismatch, so one bad row does not hide the others. Float and double rows
 * sit in separate tables because the element type picks the overload, and with it the number of
 * digits. The last test goes the other way: it parses produced texts back and demands the
 * identical value, which guards against digits being dropped.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "zelto_core/text/format.hpp"

using namespace zelto;
using namespace zelto::text;

namespace {

// NaN compares unequal to itself, so these constants are only checked through their text and do
// not appear in the read-back test.
constexpr double kFormatNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kFormatInf = std::numeric_limits<double>::infinity();
constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();
constexpr float kInff = std::numeric_limits<float>::infinity();

// Reads the text with from_chars, which uses no locale and skips no leading blanks. The end
// pointer must reach the end of the string, so trailing characters count as a failure too. The
// check does not stop the test: text that is no number, or is out of range, yields the initial
// zero.
template <class F>
F parse(const std::string& s) {
    F v{};
    auto res = std::from_chars(s.data(), s.data() + s.size(), v);
    EXPECT_TRUE(res.ec == std::errc() && res.ptr == s.data() + s.size()) << s;
    return v;
}

// n must not be negative: the cast would turn it into an enormous length.
std::string zeros(int n) { return std::string(static_cast<std::size_t>(n), '0'); }

template <class F>
struct FormatCase {
    F value;
    std::string text;
};

}  // namespace

// display gives the shortest digits that read back, written positionally at any magnitude and
// without ".0" on whole numbers. The largest double has 17 significant digits and is filled up
// with 292 zeros to its 309 places. Negative zero and negative infinity keep their sign, NaN does
// not.
TEST(TextFormat, DisplayDouble) {
    const std::vector<FormatCase<double>> cases = {
        {1.0, "1"},
        {640.0, "640"},
        {0.1, "0.1"},
        {0.1 + 0.2, "0.30000000000000004"},
        {-2.5, "-2.5"},
        {0.0, "0"},
        {-0.0, "-0"},
        {1e21, "1" + zeros(21)},
        {1e-7, "0.0000001"},
        {1e300, "1" + zeros(300)},
        {5e-324, "0." + zeros(323) + "5"},
        {std::numeric_limits<double>::max(), "17976931348623157" + zeros(292)},
        {123456789012345680.0, "123456789012345680"},
        {static_cast<double>(0.1f), "0.10000000149011612"},
        {kFormatNaN, "NaN"},
        {-kFormatNaN, "NaN"},
        {kFormatInf, "inf"},
        {-kFormatInf, "-inf"},
    };
    for (const auto& c : cases) EXPECT_EQ(display(c.value), c.text) << c.text;
}

// Shortest is judged among floats here: one third needs only eight digits, and the smallest
// subnormal, about 1.4e-45, is already identified by the single digit 1.
TEST(TextFormat, DisplayFloatUsesSinglePrecisionDigits) {
    const std::vector<FormatCase<float>> cases = {
        {0.1f, "0.1"},
        {1.0f / 3.0f, "0.33333334"},
        {1e5f, "100000"},
        {16777216.0f, "16777216"},
        {3e38f, "3" + zeros(38)},
        {1e38f, "1" + zeros(38)},
        {std::numeric_limits<float>::max(), "340282350000000000000000000000000000000"},
        {1e-45f, "0." + zeros(44) + "1"},
        {-0.0f, "-0"},
        {0.25f, "0.25"},
        {kNaNf, "NaN"},
        {kInff, "inf"},
        {-kInff, "-inf"},
    };
    for (const auto& c : cases) EXPECT_EQ(display(c.value), c.text) << c.text;
}

// The ".0" is added only to finite texts that have no point yet: 255 becomes 255.0, while 0.5, NaN
// and -inf stay as display writes them.
TEST(TextFormat, DisplayWithPoint) {
    const std::vector<FormatCase<double>> cases = {
        {255.0, "255.0"}, {0.5, "0.5"}, {-0.0, "-0.0"}, {1e21, "1" + zeros(21) + ".0"},
        {1e-7, "0.0000001"}, {kFormatNaN, "NaN"}, {-kFormatInf, "-inf"},
    };
    for (const auto& c : cases) EXPECT_EQ(display_with_point(c.value), c.text) << c.text;
}

// The rows on both sides of each limit fix where debug changes notation: 9999999999999998 is still
// positional and 1e16 is not; 0.0001 is positional and 0.00001 becomes 1e-5. Positional whole
// numbers get ".0", but a one-digit mantissa gets no point.
TEST(TextFormat, DebugDouble) {
    const std::vector<FormatCase<double>> cases = {
        {1.0, "1.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {0.1, "0.1"},
        {-2.5, "-2.5"},
        {1e15, "1000000000000000.0"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e16, "1e16"},
        {1.5e17, "1.5e17"},
        {123456789012345680.0, "1.2345678901234568e17"},
        {0.0001, "0.0001"},
        {0.00001, "1e-5"},
        {1e-7, "1e-7"},
        {1.5e-6, "1.5e-6"},
        {-1.5e-6, "-1.5e-6"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
        {kFormatNaN, "NaN"},
        {kFormatInf, "inf"},
        {-kFormatInf, "-inf"},
    };
    for (const auto& c : cases) EXPECT_EQ(debug(c.value), c.text) << c.text;
}

// The notation limits match those for double. 0.0001f is stored slightly below 0.0001, so
// comparing the widened value with the double 1e-4 would wrongly select 1e-4 as its text.
TEST(TextFormat, DebugFloat) {
    const std::vector<FormatCase<float>> cases = {
        {1.0f, "1.0"},
        {2.5f, "2.5"},
        {0.1f, "0.1"},
        {16777216.0f, "16777216.0"},
        {1e16f, "1e16"},
        {std::numeric_limits<float>::max(), "3.4028235e38"},
        {1e-45f, "1e-45"},
        {0.0001f, "0.0001"},
        {-0.0f, "-0.0"},
        {kNaNf, "NaN"},
    };
    for (const auto& c : cases) EXPECT_EQ(debug(c.value), c.text) << c.text;
}

// Uses an exponent even where none is needed, with one digit before the point, no plus sign and no
// padding: 12.5 is 1.25e1 and zero is 0e0.
TEST(TextFormat, LowerExp) {
    const std::vector<FormatCase<double>> cases = {
        {0.5, "5e-1"},  {10.0, "1e1"},   {1.5, "1.5e0"},     {0.0, "0e0"},
        {-0.0, "-0e0"}, {-2.5, "-2.5e0"}, {12.5, "1.25e1"},  {-1500.0, "-1.5e3"},
        {1e300, "1e300"}, {5e-324, "5e-324"}, {kFormatNaN, "NaN"}, {kFormatInf, "inf"}, {-kFormatInf, "-inf"},
    };
    for (const auto& c : cases) EXPECT_EQ(lower_exp(c.value), c.text) << c.text;

    const std::vector<FormatCase<float>> float_cases = {
        {0.1f, "1e-1"},
        {0.5f, "5e-1"},
        {1.0f / 3.0f, "3.3333334e-1"},
        {std::numeric_limits<float>::max(), "3.4028235e38"},
        {1e-45f, "1e-45"},
        {255.0f, "2.55e2"},
    };
    for (const auto& c : float_cases) EXPECT_EQ(lower_exp(c.value), c.text) << c.text;
}

// The precision counts digits after the point, padded with zeros. Rounding starts from the exact
// stored value, not from the shortest digits: 5e-324 is really about 4.9407e-324, hence 4.941e-324
// at three digits. When 9.96 rounds up to 10.0, the mantissa must be renormalised to 1.0 and the
// exponent raised by one.
TEST(TextFormat, LowerExpWithPrecision) {
    struct ExpCase {
        double value;
        int precision;
        std::string text;
    };
    const std::vector<ExpCase> cases = {
        {1500000.0, 2, "1.50e6"},
        {2.5e-4, 2, "2.50e-4"},
        {-2000000.0, 2, "-2.00e6"},
        {0.0, 2, "0.00e0"},
        {-0.0, 1, "-0.0e0"},
        {1.25, 1, "1.2e0"},   // exact tie: to even
        {1.35, 1, "1.4e0"},   // 1.35 is stored above the tie
        {9.96, 1, "1.0e1"},   // carry into the exponent
        {2.5, 0, "2e0"},
        {1e300, 2, "1.00e300"},
        {5e-324, 3, "4.941e-324"},
        {123456.0, 10, "1.2345600000e5"},
        {kFormatNaN, 2, "NaN"},
        {-kFormatInf, 2, "-inf"},
    };
    for (const auto& c : cases) EXPECT_EQ(lower_exp(c.value, c.precision), c.text) << c.text;
    // Asking for more digits than the shortest form has reveals the stored float,
    // 0.10000000149..., rather than padding 1e-1 with zeros.
    EXPECT_EQ(lower_exp(0.1f, 9), "1.000000015e-1");
    EXPECT_EQ(lower_exp(std::numeric_limits<float>::max(), 2), "3.40e38");
}

// A tie exists only if the decimal is exactly representable: 0.125 lies halfway and goes to the
// even 0.12, whereas 2.675 is stored just below and goes down to 2.67. The sign survives rounding
// to zero, so -0.001 gives -0.00. For 1e300 the full stored integer is written out, where display
// would print a 1 and zeros.
TEST(TextFormat, FixedRoundsExactValueHalfToEven) {
    struct FixedCase {
        double value;
        int precision;
        std::string text;
    };
    const std::vector<FixedCase> cases = {
        {0.25, 1, "0.2"},      // exact tie: to even
        {0.75, 1, "0.8"},      // exact tie: to even
        {0.125, 2, "0.12"},
        {0.375, 2, "0.38"},
        {0.5, 0, "0"},
        {1.5, 0, "2"},
        {2.5, 0, "2"},
        {-0.5, 0, "-0"},
        {0.35, 1, "0.3"},      // 0.35 is stored below .35
        {2.675, 2, "2.67"},
        {1.005, 2, "1.00"},
        {0.45, 1, "0.5"},      // 0.45 is stored above .45
        {1.0, 4, "1.0000"},
        {0.0, 4, "0.0000"},
        {128.0 / 255.0, 4, "0.5020"},
        {-0.0, 2, "-0.00"},
        {-0.001, 2, "-0.00"},
        {1e-7, 3, "0.000"},
        {1e21, 0, "1" + zeros(21)},
        {1e300, 1, "1000000000000000052504760255204420248704468581108159154915854115511802457988908195786371375080447864043704443832883878176942523235360430575644792184786706982848387200926575803737830233794788090059368953234970799945081119038967640880074652742780142494579258788820056842838115669472196386865459400540160.0"},
        {kFormatNaN, 2, "NaN"},
        {kFormatInf, 4, "inf"},
        {-kFormatInf, 1, "-inf"},
    };
    for (const auto& c : cases) EXPECT_EQ(fixed(c.value, c.precision), c.text) << c.text;

    EXPECT_EQ(fixed(0.1f, 10), "0.1000000015");
    EXPECT_EQ(fixed(0.045f, 2), "0.05");  // the f32 is above .045
    // These are the exact digits of the largest float; display stops at 34028235 and fills with
    // zeros.
    EXPECT_EQ(fixed(std::numeric_limits<float>::max(), 0), "340282346638528859811704183484516925440");
    EXPECT_EQ(fixed(2.5f, 4), "2.5000");
    EXPECT_EQ(fixed(kNaNf, 4), "NaN");
    EXPECT_EQ(fixed(1.25, -3), "1");  // a negative precision counts as zero
}

TEST(TextFormat, DebugStr) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", R"("")"},
        {"abc", R"("abc")"},
        {"it's", R"("it's")"},
        {"a\"b", R"("a\"b")"},
        {"back\\slash", R"("back\\slash")"},
        {"l1\nl2\r\t", R"("l1\nl2\r\t")"},
        {std::string("nul\0end", 7), R"("nul\0end")"},
        {"\x01\x1b\x1f", R"("\u{1}\u{1b}\u{1f}")"},
        {"\x7f", R"("\u{7f}")"},
        {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80\""},
        {"e\xcc\x81", R"("e\u{301}")"},          // combining acute accent
        {"\xc2\xa0", R"("\u{a0}")"},             // no-break space
        {"\xc2\xad", R"("\u{ad}")"},             // soft hyphen
        {"\xe2\x80\x8b", R"("\u{200b}")"},       // zero width space
        {"\xe2\x80\xa8", R"("\u{2028}")"},       // line separator
        {"\xee\x80\x80", R"("\u{e000}")"},       // private use
        {"\xf4\x8f\xbf\xbf", R"("\u{10ffff}")"}, // unassigned
        {"\xff", "\"\xef\xbf\xbd\""},            // invalid byte read as U+FFFD
        {"a\xc3", "\"a\xef\xbf\xbd\""},          // truncated sequence
        {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // encoded surrogate
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(debug_str(in), out) << out;
}

// Differs from debug in three ways: large exponents carry a plus sign, 0.00001 is still positional
// with the exponent starting at 1e-6, and non-finite values become null because JSON has no number
// for them. The weak json_number would print 100.0 as 1e+02, so these rows also need the module's
// own definition.
TEST(TextFormat, JsonNumber) {
    const std::vector<FormatCase<double>> cases = {
        {1.0, "1.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {0.1, "0.1"},
        {-2.5, "-2.5"},
        {1234.5, "1234.5"},
        {100.0, "100.0"},
        {static_cast<double>(0.1f), "0.10000000149011612"},
        {static_cast<double>(1.1f), "1.100000023841858"},
        {1e15, "1000000000000000.0"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e16, "1e+16"},
        {1.5e17, "1.5e+17"},
        {2.5e20, "2.5e+20"},
        {123456789012345680.0, "1.2345678901234568e+17"},
        {0.0001, "0.0001"},
        {0.00001, "0.00001"},
        {0.000012345, "0.000012345"},
        {0.000001, "1e-6"},
        {1.5e-7, "1.5e-7"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {-std::numeric_limits<double>::max(), "-1.7976931348623157e+308"},
        {kFormatNaN, "null"},
        {kFormatInf, "null"},
        {-kFormatInf, "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(json_number(c.value), c.text) << c.text;
}

TEST(TextFormat, JsonString) {
    EXPECT_EQ(json_string("plain"), R"("plain")");
    EXPECT_EQ(json_string("\"\\\b\f\n\r\t"), R"("\"\\\b\f\n\r\t")");
    // The explicit length of 3 keeps the final NUL in the input. Controls without a short escape
    // take four hex digits, unlike the unpadded form of debug_str.
    EXPECT_EQ(json_string(std::string("\x01\x1f\0", 3)), R"("\u0001\u001f\u0000")");
    // Slash, DEL and the line separator U+2028 go out raw here, though debug_str escapes the last
    // two.
    EXPECT_EQ(json_string("/\x7f\xc3\xa9\xe2\x80\xa8"), "\"/\x7f\xc3\xa9\xe2\x80\xa8\"");
}

// Inserting "b" before "a" shows that members are written in insertion order; sorted keys would
// fail the first check.
TEST(TextFormat, JsonCompact) {
    Json v = Json::object();
    v["b"] = 1;
    v["a"] = Json::array({1, 2});
    EXPECT_EQ(to_json(v), R"({"b":1,"a":[1,2]})");

    // The two 64-bit limits show that integers are not routed through double, which cannot hold
    // 18446744073709551615 exactly. The float is widened on entry and prints with double digits.
    Json w = {
        {"int", -42},
        {"big", std::numeric_limits<std::uint64_t>::max()},
        {"min", std::numeric_limits<std::int64_t>::min()},
        {"f", 1.0},
        {"f32", 0.1f},
        {"e", 1e16},
        {"nan", kFormatNaN},
        {"s", "q\"\n"},
        {"t", true},
        {"n", nullptr},
        {"nested", {{"empty_a", Json::array()}, {"empty_o", Json::object()}}},
    };
    EXPECT_EQ(to_json(w),
              R"({"int":-42,"big":18446744073709551615,"min":-9223372036854775808,"f":1.0,)"
              R"("f32":0.10000000149011612,"e":1e+16,"nan":null,"s":"q\"\n","t":true,"n":null,)"
              R"("nested":{"empty_a":[],"empty_o":{}}})");

    EXPECT_EQ(to_json(Json()), "null");
    EXPECT_EQ(to_json(Json(false)), "false");
    EXPECT_EQ(to_json(Json("x")), R"("x")");
    EXPECT_EQ(to_json(Json::array()), "[]");
}

// Each level indents by two spaces, empty containers stay on one line at any depth, and no newline
// follows the closing brace.
TEST(TextFormat, JsonPretty) {
    Json v = Json::object();
    v["width"] = 100;
    v["ratio"] = 1.5;
    v["camera_view"] = nullptr;
    v["layers"] = Json::array({Json{{"layer_type", "PointLayer"}, {"layer_params", Json::object()}},
                               Json::array({1, Json::array()})});
    v["stores"] = Json::object();
    EXPECT_EQ(to_json_pretty(v),
              "{\n"
              "  \"width\": 100,\n"
              "  \"ratio\": 1.5,\n"
              "  \"camera_view\": null,\n"
              "  \"layers\": [\n"
              "    {\n"
              "      \"layer_type\": \"PointLayer\",\n"
              "      \"layer_params\": {}\n"
              "    },\n"
              "    [\n"
              "      1,\n"
              "      []\n"
              "    ]\n"
              "  ],\n"
              "  \"stores\": {}\n"
              "}");

    EXPECT_EQ(to_json_pretty(Json::array()), "[]");
    EXPECT_EQ(to_json_pretty(Json::object()), "{}");
    EXPECT_EQ(to_json_pretty(Json(2.0)), "2.0");
    EXPECT_EQ(to_json_pretty(Json::array({1e16})), "[\n  1e+16\n]");
}

TEST(TextFormat, ShortestTextsReadBack) {
    // Every positional and exponent text parses back to the same value.
    const std::vector<double> values = {
        0.1, 1.0 / 3.0, 2.0 / 3.0, 1e-300, 4.9e-324, 1.7976931348623157e308,
        123456.789, 9007199254740993.0, 0.30000000000000004, 6.02214076e23,
    };
    for (double v : values) {
        for (double s : {v, -v}) {
            EXPECT_EQ(parse<double>(display(s)), s) << display(s);
            EXPECT_EQ(parse<double>(debug(s)), s) << debug(s);
            EXPECT_EQ(parse<double>(lower_exp(s)), s) << lower_exp(s);
            EXPECT_EQ(parse<double>(json_number(s)), s) << json_number(s);
        }
    }
    // The texts must be parsed as float: "0.1" read as a double is not equal to 0.1f. The list
    // includes the smallest subnormal, the smallest normal and the largest float.
    const std::vector<float> floats = {0.1f, 1.0f / 3.0f, 1e-45f, 1.17549435e-38f, 3.4028235e38f, 123.456f};
    for (float v : floats) {
        EXPECT_EQ(parse<float>(display(v)), v) << display(v);
        EXPECT_EQ(parse<float>(debug(v)), v) << debug(v);
        EXPECT_EQ(parse<float>(lower_exp(v)), v) << lower_exp(v);
    }
}
