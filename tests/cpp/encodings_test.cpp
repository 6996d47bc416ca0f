// Attribute encodings: readers and their texts, validate_len, the CPU twins
// and the generated module texts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelto_core/color_mode.hpp"
#include "zelto_core/emphasis_mode.hpp"
#include "zelto_core/params.hpp"
#include "zelto_core/params_encodings.hpp"
#include "zelto_core/scalar_mode.hpp"

using namespace zelto;

namespace {

// Returns the message of the Error thrown by json::read, or a fixed marker when the read succeeds,
// so a case that should fail but does not shows up as a readable mismatch. Any exception that is
// not an Error leaves this function and fails the test.
template <class T>
std::string error_of(const Json& v) {
    try {
        // The value read is discarded, since the reader reports a fault by throwing.
        json::read<T>(v);
    } catch (const Error& e) {
        return e.what();
    }
    return "(no error)";
}

// A string literal or const char* picks this overload, and a Json value picks the one above.
// Parsing happens before the inner call enters its try block, so malformed JSON text is not turned
// into a returned message by the catch there.
template <class T>
std::string error_of(const char* text) {
    return error_of<T>(Json::parse(text));
}

// An object with a repeated key (parsed JSON text keeps only one of them).
Json object_with(std::vector<std::pair<std::string, Json>> members) {
    Json o = Json::object();
    // The cast reaches the vector that the ordered object type derives from. Inserting through the
    // object's own interface looks the key up first and would refuse a second equal key, whereas
    // appending to the base vector does no lookup.
    auto& vec = static_cast<std::vector<std::pair<const std::string, Json>>&>(o.get_ref<Json::object_t&>());
    // Members are appended in the given order and the values are moved out of the by-value
    // parameter, so the caller's arguments are left alone.
    for (auto& [k, v] : members) vec.emplace_back(k, std::move(v));
    return o;
}

// Builds a Float32 column. Brace lists of whole numbers such as {1, 2, 3} are converted to float
// on the way in, so cases can be written without suffixes.
NumericData f32s(std::vector<float> v) { return NumericData(std::move(v)); }

// Shared by the two cases that misspell the tag. The order of the names is part of the expected
// message, so adding or moving a variant in the reader means changing this text too.
const char* const kSixColorModes =
    "expected one of `UniformRgb`, `InstancedRgb`, `InstancedRgbInterleaved`, `Categorical`, `CategoricalCustom`, "
    "`Quantitative`";

// ---- colour readers -------------------------------------------------------

TEST(ColorModeReader, UniformRgbForms) {
    // Four spellings of one value: tag first, content first, a two-element array, and a tag
    // written as a single-key map holding null. The last also carries an unknown `label` key,
    // which the reader ignores.
    for (const char* text : {R"({"color_mode": "UniformRgb", "color_params": [255, 0, 0]})",
                             R"({"color_params": [255, 0, 0], "color_mode": "UniformRgb"})",
                             R"(["UniformRgb", [255, 0, 0]])",
                             R"({"color_mode": {"UniformRgb": null}, "color_params": [255, 0, 0], "label": "x"})"}) {
        SCOPED_TRACE(text);
        const auto m = json::read<std::optional<ColorMode>>(Json::parse(text));
        // Stops here when nothing was read, because the next lines dereference the optional.
        ASSERT_TRUE(m.has_value());
        ASSERT_EQ(m->shader_mode(), 0u);
        EXPECT_EQ(std::get<Rgb>(m->value), (Rgb{255, 0, 0}));
    }
    // For an optional encoding, JSON null means unset and is not an error.
    EXPECT_FALSE(json::read<std::optional<ColorMode>>(Json(nullptr)).has_value());
}

TEST(ColorModeReader, RecordContents) {
    const char* v = R"({"dtype": "Float32", "values": [1, 2]})";
    // Wraps a parameter text in the Quantitative tag and returns the payload. std::get throws if
    // another alternative was read, so a wrong dispatch fails the test at once.
    auto quant = [&](const std::string& params) {
        const auto m = json::read<ColorMode>(Json::parse(R"({"color_mode": "Quantitative", "color_params": )" +
                                                         params + "}"));
        return std::get<QuantitativeParams>(m.value);
    };
    {
        // The unknown `note` key is ignored. With `reverse` and `domain` left out, the record gets
        // false and no domain.
        const auto q = quant(std::string(R"({"values": )") + v + R"(, "colormap": "Viridis", "note": 1})");
        EXPECT_EQ(q.colormap, QuantitativeColormap::Viridis);
        EXPECT_FALSE(q.reverse);
        EXPECT_FALSE(q.domain.has_value());
        EXPECT_EQ(q.values.len(), 2u);
    }
    {
        // The array form may stop after the colormap: two of the four elements are enough, and the
        // missing ones take the same defaults as missing keys. A single element is too short, as
        // ErrorTexts shows.
        const auto q = quant(std::string("[") + v + R"(, "Viridis"])");
        EXPECT_EQ(q.colormap, QuantitativeColormap::Viridis);
        EXPECT_FALSE(q.reverse);
        EXPECT_FALSE(q.domain.has_value());
    }
    // An explicit null domain is the same as a domain that was left out.
    EXPECT_FALSE(quant(std::string(R"({"values": )") + v + R"(, "colormap": "Viridis", "domain": null})").domain);
    {
        // The domain keeps the order it was written in. Here it runs from 10 down to 0.5, and the
        // reader neither sorts nor rejects it.
        const auto q = quant(std::string(R"({"values": )") + v +
                             R"(, "colormap": {"Reds": null}, "domain": [10, 0.5], "reverse": true})");
        EXPECT_EQ(q.colormap, QuantitativeColormap::Reds);
        EXPECT_TRUE(q.reverse);
        ASSERT_TRUE(q.domain.has_value());
        EXPECT_EQ(q.domain->first, 10.0f);
        EXPECT_EQ(q.domain->second, 0.5f);
    }
    {
        // An empty custom colormap is accepted by the reader. The CPU colour code must therefore
        // cope with it, and the CpuFillColor cases expect black for it.
        const auto m = json::read<ColorMode>(Json::parse(
            std::string(R"(["CategoricalCustom", {"values": )") + v + R"(, "colormap": []}])"));
        EXPECT_TRUE(std::get<CategoricalCustomParams>(m.value).colormap.empty());
    }
    {
        // Three levels of array: the outer pair of tag and parameters, the record as values then
        // colormap, and one array of three bytes per colour.
        const auto m = json::read<ColorMode>(Json::parse(
            std::string(R"(["CategoricalCustom", [)") + v + R"(, [[1, 2, 3], [4, 5, 6]]]])"));
        EXPECT_EQ(std::get<CategoricalCustomParams>(m.value).colormap, (std::vector<Rgb>{{1, 2, 3}, {4, 5, 6}}));
    }
    {
        // Record keys may come in any order, so `colormap` can stand before `codes`.
        const auto m = json::read<ColorMode>(
            Json::parse(std::string(R"(["Categorical", {"colormap": "Tableau20", "codes": )") + v + "}]"));
        EXPECT_EQ(m.shader_mode(), 3u);
        EXPECT_EQ(std::get<CategoricalParams>(m.value).colormap, CategoricalColormap::Tableau20);
    }
    {
        // A record with a single field still needs its own array around the column in the array
        // form.
        const auto m = json::read<ColorMode>(
            Json::parse(std::string(R"(["InstancedRgbInterleaved", [)") + v + "]]"));
        EXPECT_EQ(m.shader_mode(), 2u);
    }
}

// Messages are compared as whole strings, so the wording, quoting and order of names in the
// reader's errors are fixed by these cases. A change to a text in the reader has to be made here
// as well.
TEST(ColorModeReader, ErrorTexts) {
    const std::string v = R"({"dtype": "Uint8", "values": [1]})";
    // The names follow the reader's own order, which is not alphabetical: `Observable10` stands
    // before `Dark2`.
    const std::string cat10 =
        "expected one of `Accent`, `Category10`, `Category20`, `Category20b`, `Category20c`, `Observable10`, "
        "`Dark2`, `Paired`, `Pastel1`, `Pastel2`, `Set1`, `Set2`, `Set3`, `Tableau10`, `Tableau20`";
    const std::string quant20 =
        "expected one of `Plasma`, `Viridis`, `Greys`, `Magma`, `Jet`, `Bone`, `Copper`, `Density`, `Inferno`, "
        "`Cool`, `Hot`, `Spring`, `Summer`, `Autumn`, `Winter`, `Blues`, `Greens`, `Oranges`, `Purples`, `Reds`";
    struct Case {
        std::string json;
        std::string error;
    };
    // Two length rules recur. An array that is too short names the type expected, often with its
    // element count, while one that is too long reports its full length and asks for fewer
    // elements, as with 5 entries for the four-field Quantitative record. When several fields are
    // absent the first in declaration order is named, so a record holding just r_values reports
    // g_values. Bytes must be written as integers: 255.0 is refused although its value would fit.
    const std::vector<Case> cases = {
        {"true", "invalid type: boolean `true`, expected adjacently tagged enum ColorMode"},
        {"3", "invalid type: integer `3`, expected adjacently tagged enum ColorMode"},
        {R"("UniformRgb")", "invalid type: string \"UniformRgb\", expected adjacently tagged enum ColorMode"},
        {"{}", "missing field `color_mode`"},
        {R"({"color_params": [1, 2, 3]})", "missing field `color_mode`"},
        {R"({"color_mode": "UniformRgb"})", "missing field `color_params`"},
        {R"({"color_mode": "uniformrgb", "color_params": [1, 2, 3]})",
         std::string("unknown variant `uniformrgb`, ") + kSixColorModes},
        {R"({"color_mode": "UniformRGB", "color_params": [1, 2, 3]})",
         std::string("unknown variant `UniformRGB`, ") + kSixColorModes},
        {R"({"color_mode": 1, "color_params": [1, 2, 3]})", "invalid type: integer `1`, expected string or map"},
        {R"({"color_mode": {"UniformRgb": null, "x": null}, "color_params": [1, 2, 3]})",
         "invalid value: map, expected map with a single key"},
        {R"({"color_mode": {"UniformRgb": 1}, "color_params": [1, 2, 3]})",
         "invalid type: integer `1`, expected unit"},
        {"[]", "invalid length 0, expected adjacently tagged enum ColorMode"},
        {R"(["UniformRgb"])", "invalid length 1, expected adjacently tagged enum ColorMode"},
        {R"([{"UniformRgb": null}, [1, 2, 3]])", "invalid type: map, expected variant identifier"},
        {R"(["UniformRgb", [1, 2, 3], 4])", "invalid length 3, expected fewer elements in array"},
        {R"(["UniformRgb", [255, 0]])", "invalid length 2, expected a tuple of size 3"},
        {R"(["UniformRgb", [255, 0, 0, 0]])", "invalid length 4, expected fewer elements in array"},
        {R"(["UniformRgb", 255])", "invalid type: integer `255`, expected a tuple of size 3"},
        {R"(["UniformRgb", [256, 0, 0]])", "invalid value: integer `256`, expected u8"},
        {R"(["UniformRgb", [-1, 0, 0]])", "invalid value: integer `-1`, expected u8"},
        {R"(["UniformRgb", [255.0, 0, 0]])", "invalid type: floating point `255.0`, expected u8"},
        {R"(["InstancedRgb", "x"])", "invalid type: string \"x\", expected struct InstancedRgbParams"},
        {R"(["InstancedRgbInterleaved", 1])", "invalid type: integer `1`, expected struct InstancedRgbInterleavedParams"},
        {R"(["Categorical", true])", "invalid type: boolean `true`, expected struct CategoricalParams"},
        {R"(["CategoricalCustom", null])", "invalid type: null, expected struct CategoricalCustomParams"},
        {R"(["Quantitative", 2.5])", "invalid type: floating point `2.5`, expected struct QuantitativeParams"},
        {R"(["InstancedRgb", {"r_values": )" + v + R"(, "b_values": )" + v + "}]", "missing field `g_values`"},
        {R"(["InstancedRgb", {"r_values": )" + v + "}]", "missing field `g_values`"},
        {R"(["InstancedRgb", [)" + v + "]]", "invalid length 1, expected struct InstancedRgbParams with 3 elements"},
        {R"(["InstancedRgbInterleaved", []])",
         "invalid length 0, expected struct InstancedRgbInterleavedParams with 1 element"},
        {R"(["Categorical", [)" + v + "]]", "invalid length 1, expected struct CategoricalParams with 2 elements"},
        {R"(["CategoricalCustom", [)" + v + "]]",
         "invalid length 1, expected struct CategoricalCustomParams with 2 elements"},
        {R"(["Quantitative", [)" + v + "]]", "invalid length 1, expected struct QuantitativeParams with 4 elements"},
        {R"(["Quantitative", [)" + v + R"(, "Viridis", false, null, 1]])",
         "invalid length 5, expected fewer elements in array"},
        {R"(["Categorical", [)" + v + R"(, "category10"]])", "unknown variant `category10`, " + cat10},
        {R"(["Quantitative", [)" + v + R"(, "viridis"]])", "unknown variant `viridis`, " + quant20},
        {R"(["Quantitative", [)" + v + R"(, {"Viridis": 0}]])", "invalid type: integer `0`, expected unit"},
        {R"(["Quantitative", [)" + v + R"(, "Viridis", false, [1]]])", "invalid length 1, expected a tuple of size 2"},
        {R"(["Quantitative", [)" + v + R"(, "Viridis", false, "x"]])",
         "invalid type: string \"x\", expected a tuple of size 2"},
        {R"(["Quantitative", [)" + v + R"(, "Viridis", 1]])", "invalid type: integer `1`, expected a boolean"},
        {R"(["CategoricalCustom", [)" + v + R"(, [[1, 2]]]])", "invalid length 2, expected a tuple of size 3"},
        {R"(["CategoricalCustom", [)" + v + R"(, [[1, 2, 300]]]])", "invalid value: integer `300`, expected u8"},
        {R"(["Quantitative", [{"dtype": "Uint8", "values": [256]}, "Viridis"]])",
         "invalid value: integer `256`, expected u8"},
    };
    for (const auto& c : cases) {
        // Adds the input text to a failure message, since the cases share one assertion.
        SCOPED_TRACE(c.json);
        EXPECT_EQ(error_of<ColorMode>(c.json.c_str()), c.error);
    }
    // Both copies of the tag hold the same name, so the error comes from the repetition itself and
    // not from a disagreement between the two values.
    EXPECT_EQ(error_of<ColorMode>(object_with(
                  {{"color_mode", "UniformRgb"}, {"color_params", Json::array({1, 2, 3})}, {"color_mode", "UniformRgb"}})),
              "duplicate field `color_mode`");
}

// Names are matched with their exact case, so `set1` is unknown while `Set1` would be found. A
// name may also be given as a single-key map holding null, as for the tags.
TEST(ColormapNames, ReadExactly) {
    EXPECT_EQ(json::read<QuantitativeColormap>(Json("Density")), QuantitativeColormap::Density);
    EXPECT_EQ(json::read<QuantitativeColormap>(Json::parse(R"({"Reds": null})")), QuantitativeColormap::Reds);
    EXPECT_EQ(json::read<CategoricalColormap>(Json("Observable10")), CategoricalColormap::Observable10);
    EXPECT_EQ(error_of<CategoricalColormap>(R"("set1")"),
              "unknown variant `set1`, expected one of `Accent`, `Category10`, `Category20`, `Category20b`, "
              "`Category20c`, `Observable10`, `Dark2`, `Paired`, `Pastel1`, `Pastel2`, `Set1`, `Set2`, `Set3`, "
              "`Tableau10`, `Tableau20`");
}

// ---- size, opacity, emphasis and unit readers -----------------------------

TEST(SizeOpacityReader, Forms) {
    // Sizes accept whole numbers and floating point alike, so 2 and 2.0 give the same float,
    // unlike colour bytes, where 255.0 is an error.
    for (const char* text : {R"({"size_mode": "UniformSize", "size_params": 2})",
                             R"({"size_params": 2, "size_mode": "UniformSize"})", R"(["UniformSize", 2])",
                             R"({"size_mode": {"UniformSize": null}, "size_params": 2.0, "x": [1]})"}) {
        SCOPED_TRACE(text);
        const auto m = json::read<SizeMode>(Json::parse(text));
        EXPECT_EQ(std::get<float>(m.value), 2.0f);
    }
    // The content stands before the tag here. What it should be read as depends on the tag, so the
    // reader must find the tag before it interprets the content.
    const auto inst = json::read<SizeMode>(
        Json::parse(R"({"size_params": {"values": {"dtype": "Uint8", "values": [1, 2]}}, "size_mode": "InstancedSize"})"));
    EXPECT_EQ(std::get<InstancedSizeParams>(inst.value).values.len(), 2u);
    // The reader does not check the range of an opacity: -0.5 comes through unchanged.
    EXPECT_EQ(std::get<float>(json::read<OpacityMode>(Json::parse(R"(["UniformOpacity", -0.5])")).value), -0.5f);
    // 0.5 has an exact binary form, so comparing it with EXPECT_EQ needs no tolerance.
    const auto op = json::read<OpacityMode>(
        Json::parse(R"(["InstancedOpacity", [{"dtype": "Float64", "values": [0.5]}]])"));
    EXPECT_EQ(std::get<InstancedOpacityParams>(op.value).values.get_f64(0), 0.5);
    EXPECT_FALSE(json::read<std::optional<SizeMode>>(Json(nullptr)).has_value());
}

TEST(SizeOpacityReader, ErrorTexts) {
    struct Case {
        // Points at the text overload of error_of for one mode type, which lets a single table
        // cover both SizeMode and OpacityMode. The pointer's parameter type selects the overload.
        std::string (*read)(const char*);
        const char* json;
        const char* error;
    };
    // With exactly two variants the message reads "expected `A` or `B`"; the lists of three or
    // more names elsewhere in these tests read "expected one of". A renamed or added variant can
    // therefore change the form of the sentence as well as the names.
    const std::vector<Case> cases = {
        {error_of<SizeMode>, R"({"size_mode": "UniformSize"})", "missing field `size_params`"},
        {error_of<SizeMode>, R"({"size_params": 2})", "missing field `size_mode`"},
        {error_of<SizeMode>, R"({"size_mode": "uniformsize", "size_params": 2})",
         "unknown variant `uniformsize`, expected `UniformSize` or `InstancedSize`"},
        {error_of<SizeMode>, R"(["UniformSize"])", "invalid length 1, expected adjacently tagged enum SizeMode"},
        {error_of<SizeMode>, R"(["UniformSize", 2, 3])", "invalid length 3, expected fewer elements in array"},
        {error_of<SizeMode>, R"(["UniformSize", "2"])", "invalid type: string \"2\", expected f32"},
        {error_of<SizeMode>, R"(["InstancedSize", []])",
         "invalid length 0, expected struct InstancedSizeParams with 1 element"},
        {error_of<SizeMode>, R"(["InstancedSize", 1])", "invalid type: integer `1`, expected struct InstancedSizeParams"},
        {error_of<SizeMode>, "1", "invalid type: integer `1`, expected adjacently tagged enum SizeMode"},
        {error_of<SizeMode>, R"({"size_mode": 2, "size_params": 2})", "invalid type: integer `2`, expected string or map"},
        {error_of<OpacityMode>, R"({"opacity_mode": "UniformOpacity"})", "missing field `opacity_params`"},
        {error_of<OpacityMode>, R"(["InstancedOpacity", {}])", "missing field `values`"},
        {error_of<OpacityMode>, R"(["InstancedOpacity", []])",
         "invalid length 0, expected struct InstancedOpacityParams with 1 element"},
        {error_of<OpacityMode>, R"(["Uniform", 1])",
         "unknown variant `Uniform`, expected `UniformOpacity` or `InstancedOpacity`"},
        {error_of<OpacityMode>, R"("UniformOpacity")",
         "invalid type: string \"UniformOpacity\", expected adjacently tagged enum OpacityMode"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(c.read(c.json), c.error);
    }
    // The content is present, so the repeated tag is the one fault in this object.
    EXPECT_EQ(error_of<SizeMode>(object_with({{"size_mode", "UniformSize"}, {"size_mode", "UniformSize"}, {"size_params", 2}})),
              "duplicate field `size_mode`");
    // The two contents differ, 2 and 3. The reader must refuse the object and not silently let the
    // first or last one win.
    EXPECT_EQ(error_of<SizeMode>(object_with({{"size_mode", "UniformSize"}, {"size_params", 2}, {"size_params", 3}})),
              "duplicate field `size_params`");
}

TEST(EmphasisCriteriaReader, Forms) {
    const std::string v = R"({"dtype": "Float32", "values": [1, 5]})";
    // Returns the payload of a Quantitative criterion given just its parameter text, in either the
    // object or the array form.
    auto quant = [&](const std::string& params) {
        return std::get<QuantitativeCriteriaParams>(
            json::read<EmphasisCriteria>(Json::parse(R"(["Quantitative", )" + params + "]")).value);
    };
    {
        const auto q = quant(R"({"values": )" + v + "}");
        // The four fields are optionals, so this asks whether they are set, not whether they are
        // non-zero or true.
        EXPECT_FALSE(q.min || q.max || q.min_exclusive || q.max_exclusive);
    }
    {
        // Nulls leave the bounds unset, and the two trailing flags may be missing altogether.
        const auto q = quant("[" + v + ", null, null]");
        EXPECT_FALSE(q.min || q.max || q.min_exclusive || q.max_exclusive);
    }
    {
        // A minimum of 0 is a real bound and must stay distinct from no minimum. Comparing an
        // optional with a plain value holds only when the optional is set, so these checks cover
        // presence and value together.
        const auto q = quant("[" + v + ", 0, 1, true]");
        EXPECT_EQ(q.min, 0.0f);
        EXPECT_EQ(q.max, 1.0f);
        EXPECT_EQ(q.min_exclusive, true);
        EXPECT_FALSE(q.max_exclusive.has_value());
    }
    {
        const auto q = quant(R"({"values": )" + v + R"(, "min": 5, "max": null, "max_exclusive": false})");
        EXPECT_EQ(q.min, 5.0f);
        EXPECT_FALSE(q.max);
        // An explicit false is kept as a set value, distinct from a flag that was never given.
        EXPECT_EQ(q.max_exclusive, false);
    }
    // 5000000000 does not fit in 32 bits, so the codes have to be read and stored as 64-bit
    // integers. Negative codes are allowed as well.
    const auto c = json::read<EmphasisCriteria>(Json::parse(
        R"({"criteria_params": {"included_codes": [-1, 5000000000], "codes": )" + v + R"(}, "criteria_mode": "Categorical"})"));
    EXPECT_EQ(std::get<CategoricalCriteriaParams>(c.value).included_codes,
              (std::vector<std::int64_t>{-1, 5000000000}));
    // An empty list of criteria is valid input and stays empty.
    const auto list = json::read<std::vector<EmphasisCriteria>>(Json::parse("[]"));
    EXPECT_TRUE(list.empty());
}

TEST(EmphasisCriteriaReader, ErrorTexts) {
    const std::string v = R"({"dtype": "Float32", "values": [1]})";
    struct Case {
        std::string json;
        std::string error;
    };
    // A lone column is too short in the array form, although the object form accepts `values` by
    // itself. The Forms test shows the array accepted once both bounds are written, even as nulls.
    // Codes must be whole numbers, so 1.5 is refused and not truncated.
    const std::vector<Case> cases = {
        {R"(["Quantitative", [)" + v + "]]", "invalid length 1, expected struct QuantitativeCriteriaParams with 5 elements"},
        {R"(["Quantitative", [)" + v + ", null, null, true, true, 1]]",
         "invalid length 6, expected fewer elements in array"},
        {R"(["Quantitative", "x"])", "invalid type: string \"x\", expected struct QuantitativeCriteriaParams"},
        {R"(["Categorical", {"codes": )" + v + "}]", "missing field `included_codes`"},
        {R"(["Categorical", [)" + v + "]]", "invalid length 1, expected struct CategoricalCriteriaParams with 2 elements"},
        {R"(["Categorical", {"codes": )" + v + R"(, "included_codes": [1.5]}])",
         "invalid type: floating point `1.5`, expected i64"},
        {R"({"criteria_mode": "quantitative", "criteria_params": {}})",
         "unknown variant `quantitative`, expected `Categorical` or `Quantitative`"},
        {R"({"criteria_params": {}})", "missing field `criteria_mode`"},
        {R"({"criteria_mode": "Quantitative"})", "missing field `criteria_params`"},
        {"[]", "invalid length 0, expected adjacently tagged enum EmphasisCriteria"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(error_of<EmphasisCriteria>(c.json.c_str()), c.error);
    }
    // Null is not a substitute for an empty list: a plain vector demands a sequence, while an
    // optional encoding takes null as unset.
    EXPECT_EQ(error_of<std::vector<EmphasisCriteria>>("null"), "invalid type: null, expected a sequence");
}

TEST(UnitAndFontReaders, NamesAndRecords) {
    EXPECT_EQ(json::read<UnitsMode>(Json("Normalized")), UnitsMode::Normalized);
    EXPECT_EQ(json::read<UnitsMode>(Json::parse(R"({"Data": null})")), UnitsMode::Data);
    EXPECT_EQ(error_of<UnitsMode>(R"("pixels")"),
              "unknown variant `pixels`, expected one of `Pixels`, `Data`, `Normalized`");
    EXPECT_EQ(json::read<FontStyle>(Json("Oblique")), FontStyle::Oblique);
    EXPECT_EQ(json::read<FontWeight>(Json::parse(R"({"Bold": null})")), FontWeight::Bold);
    EXPECT_EQ(error_of<FontWeight>(R"("bold")"), "unknown variant `bold`, expected `Normal` or `Bold`");
    EXPECT_EQ(error_of<FontStyle>(R"("italic")"), "unknown variant `italic`, expected one of `Normal`, `Italic`, `Oblique`");
    // In the map form of a name the value has to be null, because these names carry no data.
    EXPECT_EQ(error_of<FontStyle>(R"({"Italic": 1})"), "invalid type: integer `1`, expected unit");

    // The array form fills the four margins in the order the struct declares them, and whole
    // numbers become floats.
    const auto m = json::read<MarginParams>(Json::parse("[1, 2, 3, 4]"));
    EXPECT_EQ(m, (MarginParams{1.0f, 2.0f, 3.0f, 4.0f}));
    // `margin_top` lands in the third place. Keys left out and keys set to null both end up unset.
    const auto o = json::read<MarginParams>(Json::parse(R"({"margin_top": 3, "margin_left": null})"));
    EXPECT_EQ(o, (MarginParams{std::nullopt, std::nullopt, 3.0f, std::nullopt}));
    // The array form needs all four entries here. Trailing ones cannot be dropped, although the
    // object form may leave out any of the keys it omits above.
    EXPECT_EQ(error_of<MarginParams>("[1, 2, 3]"), "invalid length 3, expected struct MarginParams with 4 elements");
    EXPECT_EQ(error_of<MarginParams>("[1, 2, 3, 4, 5]"), "invalid length 5, expected fewer elements in array");
    EXPECT_EQ(error_of<MarginParams>("1"), "invalid type: integer `1`, expected struct MarginParams");
    EXPECT_FALSE(json::read<std::optional<MarginParams>>(Json(nullptr)).has_value());
}

// ---- validate_len -------------------------------------------------------------

std::string len_error(const auto& encoding, std::size_t n) {
    // validate_len reports a mismatch by throwing, so an empty result means the encoding was
    // accepted for n elements. Taking the encoding as a generic parameter lets one helper serve
    // the four kinds used below.
    try {
        encoding.validate_len(n);
    } catch (const Error& e) {
        return e.what();
    }
    return "";
}

TEST(ValidateLen, Messages) {
    const NumericData three = f32s({1, 2, 3});
    const NumericData two = f32s({1, 2});
    // Eleven bytes are one short of the 12 that four interleaved colours need, so the check must
    // compare against three times the element count.
    const NumericData eleven(std::vector<std::uint8_t>(11));
    struct Case {
        std::string error;
        std::string expected;
    };
    // Lengths must match exactly. Too many values fail just like too few, even for a layer of 0
    // elements, and an empty column passes there. Channels are checked in the order r, g, b and
    // the first mismatch is reported, so {three, two, two} names g_values and says nothing of b.
    // Uniform values pass for any count, since they hold nothing per element.
    const std::vector<Case> cases = {
        {len_error(ColorMode{Rgb{1, 2, 3}}, 5), ""},
        {len_error(ColorMode{InstancedRgbParams{three, three, three}}, 3), ""},
        {len_error(ColorMode{InstancedRgbParams{three, two, two}}, 3),
         "ColorMode g_values has length 2 but layer has 3 elements"},
        {len_error(ColorMode{InstancedRgbParams{two, three, three}}, 3),
         "ColorMode r_values has length 2 but layer has 3 elements"},
        {len_error(ColorMode{InstancedRgbInterleavedParams{eleven}}, 4),
         "ColorMode rgb_values has length 11 but layer has 4 elements (expected 12)"},
        {len_error(ColorMode{InstancedRgbInterleavedParams{NumericData(std::vector<std::uint8_t>(12))}}, 4), ""},
        {len_error(ColorMode{CategoricalParams{two, CategoricalColormap::Set1}}, 3),
         "ColorMode codes has length 2 but layer has 3 elements"},
        {len_error(ColorMode{CategoricalCustomParams{three, {}}}, 2),
         "ColorMode values has length 3 but layer has 2 elements"},
        {len_error(ColorMode{QuantitativeParams{two, QuantitativeColormap::Jet, false, std::nullopt}}, 0),
         "ColorMode values has length 2 but layer has 0 elements"},
        {len_error(SizeMode{SizeMode::Value(std::in_place_index<0>, 3.0f)}, 9), ""},
        {len_error(SizeMode{InstancedSizeParams{NumericData()}}, 0), ""},
        {len_error(SizeMode{InstancedSizeParams{two}}, 3),
         "SizeMode values has length 2 but layer has 3 elements"},
        {len_error(OpacityMode{InstancedOpacityParams{three}}, 2),
         "OpacityMode values has length 3 but layer has 2 elements"},
        {len_error(OpacityMode{OpacityMode::Value(std::in_place_index<0>, 0.5f)}, 2), ""},
        {len_error(EmphasisCriteria{CategoricalCriteriaParams{two, {1}}}, 3),
         "EmphasisCriteria codes has length 2 but layer has 3 elements"},
        {len_error(EmphasisCriteria{QuantitativeCriteriaParams{two, 0.0f, 1.0f, std::nullopt, std::nullopt}}, 1),
         "EmphasisCriteria values has length 2 but layer has 1 elements"},
    };
    // The messages were already computed while the table was built, so the loop merely compares
    // them. The index in the trace is the one clue to which row failed.
    for (std::size_t k = 0; k < cases.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(cases[k].error, cases[k].expected);
    }
}

// The first encoding in the given order that fails names the fault; unset
// encodings and empty lists pass.
TEST(ValidateLen, EveryEncodingOfALayerInOrder) {
    // Takes any mix of optionals and lists and passes them on in the order given, for a layer
    // fixed at 2 elements.
    auto error = [](auto&&... encodings) -> std::string {
        try {
            validate_per_element_lens(2, encodings...);
        } catch (const Error& e) {
            return e.what();
        }
        return "";
    };
    const std::optional<ColorMode> no_color;
    // This column is too short for 2 elements and the opacity column below is too long, so each of
    // them alone is a fault and their order decides which one is reported.
    const std::optional<SizeMode> short_size = SizeMode{InstancedSizeParams{f32s({1})}};
    const std::optional<OpacityMode> long_opacity = OpacityMode{InstancedOpacityParams{f32s({1, 2, 3})}};
    // The first criterion fits the layer and the second does not, so the error appears only if the
    // check goes on past the first entry of the list.
    const std::vector<EmphasisCriteria> short_codes = {EmphasisCriteria{CategoricalCriteriaParams{f32s({1, 2}), {1}}},
                                                       EmphasisCriteria{CategoricalCriteriaParams{f32s({1}), {1}}}};
    EXPECT_EQ(error(no_color, std::vector<EmphasisCriteria>{}), "");
    // Size comes first in the arguments, so its fault is reported. The next check swaps the same
    // two encodings and expects the opacity message instead.
    EXPECT_EQ(error(no_color, short_size, long_opacity),
              "SizeMode values has length 1 but layer has 2 elements");
    EXPECT_EQ(error(long_opacity, short_size),
              "OpacityMode values has length 3 but layer has 2 elements");
    EXPECT_EQ(error(short_codes),
              "EmphasisCriteria codes has length 1 but layer has 2 elements");
}

// Named checks of a minimum count: an unset encoding passes, each criterion
// of a list is checked under the list's name.
TEST(RequirePerElementValues, OptionalAndListForms) {
    auto error = [](std::string_view name, const auto& encoding) -> std::string {
        try {
            // The count of 3 and the noun "polygon" both reappear in the expected messages.
            require_per_element_values(name, encoding, 3, "polygon");
        } catch (const Error& e) {
            return e.what();
        }
        return "";
    };
    EXPECT_EQ(error("fill_color", std::optional<ColorMode>{}), "");
    // Four values for three polygons pass, because this check asks for a minimum. validate_len
    // would reject the same column.
    EXPECT_EQ(error("fill_opacity", std::optional<OpacityMode>{OpacityMode{InstancedOpacityParams{f32s({1, 2, 3, 4})}}}),
              "");
    EXPECT_EQ(error("fill_opacity", std::optional<OpacityMode>{OpacityMode{InstancedOpacityParams{f32s({1})}}}),
              "fill_opacity holds values for 1 elements but 3 are needed, one per polygon");
    // The first criterion holds one value but has no bounds, and the expected message counts the 2
    // values of the second. A criterion without bounds therefore raises no error here, in line
    // with the generated module, which leaves such a criterion out.
    const std::vector<EmphasisCriteria> criteria = {
        EmphasisCriteria{QuantitativeCriteriaParams{f32s({1}), std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
        EmphasisCriteria{CategoricalCriteriaParams{f32s({1, 2}), {1}}}};
    EXPECT_EQ(error("selection_criteria", criteria),
              "selection_criteria holds values for 2 elements but 3 are needed, one per polygon");
}

// A background element takes the layer's background value only where the
// layer enables it (and, for a scalar, sets one); the normal value is only
// computed when taken.
TEST(StyleValue, BackgroundOrNormal) {
    using emphasis_mode::style_value;
    const std::optional<float> set = 0.25f;
    const std::optional<float> unset;
    // The background value needs all three conditions: a background element, the layer's switch,
    // and a set value. Each of the next three checks takes one of them away and gets the normal
    // 1.0.
    EXPECT_EQ(style_value(true, true, set, 1.0f), 0.25f);
    EXPECT_EQ(style_value(true, false, set, 1.0f), 1.0f);
    EXPECT_EQ(style_value(false, true, set, 1.0f), 1.0f);
    EXPECT_EQ(style_value(true, true, unset, 1.0f), 1.0f);
    int calls = 0;
    // The normal value may be given as a callable. Counting its calls shows when it is evaluated,
    // which a comparison of results alone could not.
    auto normal = [&] {
        ++calls;
        return 0.5f;
    };
    EXPECT_EQ(style_value(true, true, set, normal), 0.25f);
    // The background value was taken, so the callable must not have run.
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(style_value(false, true, set, normal), 0.5f);
    EXPECT_EQ(calls, 1);

    const Rgb grey{200, 200, 200};
    const Rgb red{255, 0, 0};
    const Rgb blue{0, 0, 255};
    // Colours take an extra default. A background element whose layer sets no colour becomes grey
    // and does not fall back to its normal red, which differs from the scalar form above.
    EXPECT_EQ(style_value(true, true, std::optional<Rgb>{}, grey, red), grey);
    EXPECT_EQ(style_value(true, true, std::optional<Rgb>{blue}, grey, red), blue);
    EXPECT_EQ(style_value(true, false, std::optional<Rgb>{blue}, grey, red), red);
    // The normal colour may be a callable too, as in the scalar form.
    EXPECT_EQ(style_value(false, true, std::optional<Rgb>{blue}, grey, [&] { return red; }), red);
}

// ---- CPU colour ---------------------------------------------------------------

ColorMode encodings_quantitative(NumericData v, QuantitativeColormap c, bool reverse, std::optional<std::pair<float, float>> domain) {
    // An empty domain is passed on as unset. cpu_domain then supplies (0, 1), which
    // QuantitativeDomains checks.
    return ColorMode{QuantitativeParams{std::move(v), c, reverse, domain}};
}

// Gives the expected bytes for a position from the same colormap sampler and the same rounding as
// the byte rule. Tests that use it check that a value reaches the right position, not that the
// colour table itself is right.
Rgb sample_bytes(QuantitativeColormap c, float t) {
    const auto s = colormaps_quantitative::sample(c, t);
    return Rgb{color_mode::fraction_to_byte(s[0]), color_mode::fraction_to_byte(s[1]), color_mode::fraction_to_byte(s[2])};
}

// Looks up a palette entry by an index the test has already wrapped by hand, so the wrapping under
// test is not repeated in the expected value.
Rgb palette_bytes(CategoricalColormap c, std::size_t k) {
    const auto& s = colormaps_categorical::palette(c)[k];
    return Rgb{color_mode::fraction_to_byte(s[0]), color_mode::fraction_to_byte(s[1]), color_mode::fraction_to_byte(s[2])};
}

TEST(CpuFillColor, PerEncoding) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        std::optional<ColorMode> mode;
        std::size_t i;
        Rgb expected;
    };
    // Two interleaved colours: element 1 must start at position 3, since each colour takes three
    // values. Channels are limited to the byte range and rounded, so 300, -5 and 127.5 become 255,
    // 0 and 128.
    const NumericData rgb = f32s({300, -5, 127.5, 1, 2, 3});
    // Category codes wrap around the palette length, also for negatives: with ten entries, code 10
    // gives entry 0 and -1 gives entry 9. Fractional codes are first cut toward zero, so 2.7 gives
    // 2 and -0.5 gives 0, and NaN counts as 0. With two custom colours, code 3 and code -1 both
    // give entry 1. An empty custom palette and an unset encoding give black, so no remainder by
    // zero may be taken.
    const std::vector<Case> cases = {
        {std::nullopt, 0, {0, 0, 0}},
        {ColorMode{Rgb{255, 128, 0}}, 7, {255, 128, 0}},
        {ColorMode{InstancedRgbParams{f32s({300}), f32s({-5}), f32s({127.5})}}, 0, {255, 0, 128}},
        {ColorMode{InstancedRgbParams{f32s({nan}), f32s({0.4f}), f32s({254.5f})}}, 0, {0, 0, 255}},
        {ColorMode{InstancedRgbInterleavedParams{rgb}}, 0, {255, 0, 128}},
        {ColorMode{InstancedRgbInterleavedParams{rgb}}, 1, {1, 2, 3}},
        {ColorMode{CategoricalParams{NumericData(std::vector<std::int32_t>{10, -1, 3}), CategoricalColormap::Category10}},
         0, palette_bytes(CategoricalColormap::Category10, 0)},
        {ColorMode{CategoricalParams{NumericData(std::vector<std::int32_t>{10, -1, 3}), CategoricalColormap::Category10}},
         1, palette_bytes(CategoricalColormap::Category10, 9)},
        {ColorMode{CategoricalParams{f32s({2.7f, -0.5f, nan}), CategoricalColormap::Category10}}, 0,
         palette_bytes(CategoricalColormap::Category10, 2)},
        {ColorMode{CategoricalParams{f32s({2.7f, -0.5f, nan}), CategoricalColormap::Category10}}, 1,
         palette_bytes(CategoricalColormap::Category10, 0)},
        {ColorMode{CategoricalParams{f32s({2.7f, -0.5f, nan}), CategoricalColormap::Category10}}, 2,
         palette_bytes(CategoricalColormap::Category10, 0)},
        {ColorMode{CategoricalParams{NumericData(std::vector<std::int64_t>{std::numeric_limits<std::int64_t>::min()}),
                                     CategoricalColormap::Set1}},
         // -2^63 mod 9 is -8: it wraps to 1.
         0, palette_bytes(CategoricalColormap::Set1, 1)},
        {ColorMode{CategoricalCustomParams{f32s({3}), {}}}, 0, {0, 0, 0}},
        {ColorMode{CategoricalCustomParams{f32s({3, -1, 0}), {{255, 0, 0}, {0, 0, 255}}}}, 0, {0, 0, 255}},
        {ColorMode{CategoricalCustomParams{f32s({3, -1, 0}), {{255, 0, 0}, {0, 0, 255}}}}, 1, {0, 0, 255}},
        {ColorMode{CategoricalCustomParams{f32s({3, -1, 0}), {{255, 0, 0}, {0, 0, 255}}}}, 2, {255, 0, 0}},
    };
    for (std::size_t k = 0; k < cases.size(); ++k) {
        SCOPED_TRACE(k);
        // The last two arguments are the ends of the quantitative domain. No case in this table is
        // quantitative, and that encoding has its own test below.
        EXPECT_EQ(color_mode::cpu_fill_color(cases[k].mode, cases[k].i, 0, 1), cases[k].expected);
    }
}

TEST(CpuFillColor, QuantitativeDomains) {
    using C = QuantitativeColormap;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        std::vector<float> values;
        bool reverse;
        std::pair<float, float> domain;
        std::vector<float> t;  // expected position per value
    };
    // A value's position is its distance from the domain start divided by the domain's width, held
    // to 0..1: with {0, 10}, 5 gives 0.5 and 11 gives 1. Reversing takes one minus that, so 2.5
    // gives 0.75. When the end is not above the start there is no usable width and the mapping
    // becomes a step: with {10, 0}, 10 still gives 0 while 10.5 gives 1. Swapping the ends is
    // therefore not a way to reverse the colours.
    const std::vector<Case> cases = {
        {{5, 0, 10, -1, 11}, false, {0, 10}, {0.5f, 0, 1, 0, 1}},
        {{5, 2.5f}, true, {0, 10}, {0.5f, 0.75f}},
        {{-3, 10, 10.5f, 100}, false, {10, 0}, {0, 0, 1, 1}},
        {{3, 2, 3.0001f, 1000}, false, {3, 3}, {0, 0, 1, 1}},
        {{0.25f, 2}, false, {0, 1}, {0.25f, 1}},
    };
    for (std::size_t k = 0; k < cases.size(); ++k) {
        SCOPED_TRACE(k);
        const auto& c = cases[k];
        // Positions do not depend on the colormap, so the same expected positions are checked
        // against three of them.
        for (const C cmap : {C::Viridis, C::Jet, C::Greys}) {
            const std::optional<ColorMode> m = encodings_quantitative(f32s(c.values), cmap, c.reverse, c.domain);
            // The domain comes back exactly as set, even when its end lies below its start or
            // equals it.
            EXPECT_EQ(color_mode::cpu_domain(m), c.domain);
            for (std::size_t i = 0; i < c.values.size(); ++i)
                EXPECT_EQ(color_mode::cpu_fill_color(m, i, c.domain.first, c.domain.second), sample_bytes(cmap, c.t[i]))
                    << "value " << c.values[i];
        }
    }
    // A NaN value gives NaN channels, written as 0.
    const std::optional<ColorMode> m = encodings_quantitative(f32s({nan}), C::Viridis, false, std::nullopt);
    // With no domain set, the range is (0, 1), even though the column's sole value is NaN.
    EXPECT_EQ(color_mode::cpu_domain(m), (std::pair<float, float>{0, 1}));
    EXPECT_EQ(color_mode::cpu_fill_color(m, 0, 0, 1), (Rgb{0, 0, 0}));
    // A short column is the index failure.
    EXPECT_THROW(color_mode::cpu_fill_color(m, 1, 0, 1), Error);
}

TEST(CpuFillColor, ByteRule) {
    // 0.5 times 255 is 127.5, which rounds up to 128 and is not cut to 127.
    EXPECT_EQ(color_mode::fraction_to_byte(0.5f), 128);
    EXPECT_EQ(color_mode::fraction_to_byte(-0.1f), 0);
    EXPECT_EQ(color_mode::fraction_to_byte(2.0f), 255);
    EXPECT_EQ(color_mode::fraction_to_byte(std::numeric_limits<float>::quiet_NaN()), 0);
    // Infinity is held to the top of the range, and NaN just above becomes 0. Both need handling
    // before the conversion, because converting a float that does not fit the integer type is
    // undefined in C++.
    EXPECT_EQ(color_mode::fraction_to_byte(std::numeric_limits<float>::infinity()), 255);
    // A byte turned into a fraction by dividing by 255 comes back as the same byte.
    EXPECT_EQ(color_mode::fraction_to_byte(128.0f / 255.0f), 128);
}

// ---- CPU membership ----------------------------------------------------------

EmphasisCriteria quant_crit(NumericData v, std::optional<float> min, std::optional<float> max,
                            std::optional<bool> min_ex = std::nullopt, std::optional<bool> max_ex = std::nullopt) {
    // The exclusive flags default to unset, which the membership cases treat as inclusive bounds.
    return EmphasisCriteria{QuantitativeCriteriaParams{std::move(v), min, max, min_ex, max_ex}};
}
// Both arguments are taken by value and moved into the criterion, so callers can pass temporaries
// or reuse a named column.
EmphasisCriteria cat_crit(NumericData codes, std::vector<std::int64_t> included) {
    return EmphasisCriteria{CategoricalCriteriaParams{std::move(codes), std::move(included)}};
}

TEST(CpuIsIncluded, Criteria) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // 0.5, 5 and 10 lie exactly on the bounds used below, and 0.4999 lies just under one. They
    // separate inclusive from exclusive comparisons: a minimum of 0.5 keeps 0.5, while an
    // exclusive maximum of 10 drops 10. NaN fails every comparison, so it is excluded as soon as
    // any bound is set, even minus to plus infinity, but is included when there are no bounds.
    const NumericData v = f32s({0.5f, 10, 5, nan, 0.4999f});
    struct Case {
        std::vector<EmphasisCriteria> list;
        std::vector<bool> expected;  // per element of v
    };
    // An element must satisfy all criteria in the list, so an empty list includes everything.
    // Codes are cut toward zero before the lookup, so 1.9 matches 1, and NaN counts as code 0. An
    // empty set of included codes admits nothing. In the last case element 2 has the value 5,
    // which passes the minimum, but its code 2 is not included, so the result is false.
    const std::vector<Case> cases = {
        {{}, {true, true, true, true, true}},
        {{quant_crit(v, std::nullopt, std::nullopt)}, {true, true, true, true, true}},
        {{quant_crit(v, 0.5f, 10.0f, std::nullopt, true)}, {true, false, true, false, false}},
        {{quant_crit(v, 5.0f, std::nullopt)}, {false, true, true, false, false}},
        {{quant_crit(v, 5.0f, std::nullopt, true)}, {false, true, false, false, false}},
        {{quant_crit(v, std::nullopt, 5.0f, std::nullopt, false)}, {true, false, true, false, true}},
        {{quant_crit(v, -INFINITY, INFINITY)}, {true, true, true, false, true}},
        {{cat_crit(f32s({1.9f, 2, -1, nan, 3}), {1, 2})}, {true, true, false, false, false}},
        {{cat_crit(f32s({1.9f, 2, -1, nan, 3}), {0, -1})}, {false, false, true, true, false}},
        {{cat_crit(f32s({1.9f, 2, -1, nan, 3}), {})}, {false, false, false, false, false}},
        {{quant_crit(v, 0.5f, std::nullopt), cat_crit(NumericData(std::vector<std::int64_t>{1, 1, 2, 1, 1}), {1})},
         {true, true, false, false, false}},
    };
    for (std::size_t k = 0; k < cases.size(); ++k) {
        SCOPED_TRACE(k);
        for (std::size_t i = 0; i < cases[k].expected.size(); ++i)
            EXPECT_EQ(emphasis_mode::cpu_is_included(cases[k].list, i), cases[k].expected[i]) << "element " << i;
    }
    const std::vector<EmphasisCriteria> shortlist = {cat_crit(f32s({1}), {1})};
    // Element 1 lies past the end of a one-value column, which must raise an Error and not read
    // out of bounds.
    EXPECT_THROW(emphasis_mode::cpu_is_included(shortlist, 1), Error);
}

// ---- generated module texts ----------------------------------------------------

TEST(EmphasisModule, EmptyListIsAlwaysTrue) {
    // The arguments after the list are the name of the generated function, the prefix of its
    // texture variables and the first binding number to use.
    const auto plan = emphasis_mode::plan_emphasis_criteria({}, "is_filtered_in", "filter_data", 4);
    EXPECT_TRUE(plan.uploads.empty());
    // With no criteria the function is still generated, so shader code that calls it by name has
    // something to call.
    EXPECT_EQ(plan.wgsl, "fn is_filtered_in(instance_index: u32) -> bool {\n    return true;\n}\n");
}

TEST(EmphasisModule, CriterionWithoutBoundsAddsNothing) {
    const NumericData codes(std::vector<std::uint16_t>{1, 2, 3});
    // The criterion without bounds stands first, so the test can tell whether skipping it disturbs
    // the numbering of the one after it.
    const std::vector<EmphasisCriteria> list = {quant_crit(f32s({1, 2, 3}), std::nullopt, std::nullopt),
                                                cat_crit(codes, {1, 2})};
    const auto plan = emphasis_mode::plan_emphasis_criteria(list, "is_filtered_in", "filter_data", 7);
    // The checks below index the first upload, so a wrong count must stop the test here.
    ASSERT_EQ(plan.uploads.size(), 1u);
    // Names keep the criterion's position in the list, hence the suffix 1, but binding numbers are
    // handed out only to criteria that need a texture, so this one gets the first number, 7.
    EXPECT_EQ(plan.uploads[0].label, "is_filtered_in_1 codes Texture");
    // The upload points at the column inside the caller's list and holds no copy, so the list must
    // outlive the plan and must not be changed while the plan is in use.
    EXPECT_EQ(plan.uploads[0].column, &std::get<CategoricalCriteriaParams>(list[1].value).codes);
    const std::string& w = plan.wgsl;
    EXPECT_NE(w.find("@group(0) @binding(7) var filter_data_1: texture_2d<u32>;"), std::string::npos) << w;
    EXPECT_NE(w.find("fn is_filtered_in_1(instance_index: u32) -> bool {"), std::string::npos) << w;
    EXPECT_NE(w.find("array<i32, 2>(1, 2)"), std::string::npos) << w;
    EXPECT_EQ(w.find("is_filtered_in_0"), std::string::npos) << w;
    // Double braces in the result would be a template placeholder that was never filled in.
    EXPECT_EQ(w.find("{{"), std::string::npos) << w;
    const std::string predicate =
        "\nfn is_filtered_in(instance_index: u32) -> bool {\n    return is_filtered_in_1(instance_index);\n}\n";
    // Guards the subtraction below, which is unsigned and would wrap to a huge offset if the text
    // were shorter than the predicate.
    ASSERT_GE(w.size(), predicate.size());
    EXPECT_EQ(w.substr(w.size() - predicate.size()), predicate);
}

TEST(EmphasisModule, BoundsInExponentForm) {
    // The five criteria cover two bounds, an exclusive minimum alone, a maximum alone, an empty
    // code set and codes that do not all fit the shader's integers.
    const std::vector<EmphasisCriteria> list = {
        quant_crit(f32s({1}), 0.5f, 10.0f, std::nullopt, true),
        quant_crit(NumericData(std::vector<std::int8_t>{1}), -2.5f, std::nullopt, true),
        quant_crit(f32s({1}), std::nullopt, 12.5f),
        cat_crit(f32s({1}), {}),
        cat_crit(NumericData(std::vector<std::int64_t>{1}), {-3, 5000000000, 4}),
    };
    const auto plan = emphasis_mode::plan_emphasis_criteria(list, "is_selected_in", "select_data", 2);
    const std::string& w = plan.wgsl;
    // Four uploads for five criteria: the one with no included codes has a fixed answer and needs
    // no column. Bindings run from 2 without a gap, so the criteria at positions 0, 1, 2 and 4 get
    // bindings 2, 3, 4 and 5.
    ASSERT_EQ(plan.uploads.size(), 4u);
    EXPECT_EQ(plan.uploads[0].label, "is_selected_in_0 values Texture");
    EXPECT_EQ(plan.uploads[1].label, "is_selected_in_1 values Texture");
    EXPECT_EQ(plan.uploads[2].label, "is_selected_in_2 values Texture");
    EXPECT_EQ(plan.uploads[3].label, "is_selected_in_4 codes Texture");
    // Bounds are written with an exponent, so 0.5 becomes 5e-1 and 10 becomes 1e1. The unset
    // minimum flag gives >= and the exclusive maximum gives <.
    EXPECT_NE(w.find("return value >= 5e-1 && value < 1e1;"), std::string::npos) << w;
    EXPECT_NE(w.find("@group(0) @binding(3) var select_data_1: texture_2d<i32>;"), std::string::npos) << w;
    EXPECT_NE(w.find("return value > -2.5e0;"), std::string::npos) << w;
    EXPECT_NE(w.find("return value <= 1.25e1;"), std::string::npos) << w;
    // An empty code set turns into a constant false. A lookup array is not an option here, as WGSL
    // does not allow an array of zero elements.
    EXPECT_NE(w.find("fn is_selected_in_3(instance_index: u32) -> bool {\n    return false;\n}"), std::string::npos)
        << w;
    // A code outside the i32 range is left out of the shader's list.
    EXPECT_NE(w.find("array<i32, 2>(-3, 4)"), std::string::npos) << w;
    // 64-bit codes are read in the shader through a 32-bit signed texture, which is why the
    // included codes are limited to that range.
    EXPECT_NE(w.find("@group(0) @binding(5) var select_data_4: texture_2d<i32>;"), std::string::npos) << w;
    // The criteria are joined with && in list order, the same rule that cpu_is_included follows.
    // The constant-false criterion still takes its place in the chain.
    EXPECT_NE(w.find("return is_selected_in_0(instance_index) && is_selected_in_1(instance_index) && "
                     "is_selected_in_2(instance_index) && is_selected_in_3(instance_index) && "
                     "is_selected_in_4(instance_index);"),
              std::string::npos)
        << w;
    EXPECT_EQ(w.find("{{"), std::string::npos) << w;
}

TEST(ColorModule, UniformAndAbsent) {
    using color_mode::Attribute;
    // A null pointer stands for an absent encoding. The plan is then the uniform mode with opaque
    // black, matching the black that cpu_fill_color gives for an unset encoding.
    const auto none = color_mode::plan_color_module(nullptr, 3, Attribute::Fill);
    EXPECT_EQ(none.shader_mode, 0u);
    EXPECT_EQ(none.color, (std::array<float, 4>{0, 0, 0, 1}));
    EXPECT_TRUE(none.uploads.empty());
    EXPECT_FALSE(none.palette);
    EXPECT_NE(none.wgsl.find("fn get_fill_color(instance_index: u32) -> vec3<f32>"), std::string::npos);
    EXPECT_NE(none.wgsl.find("u.fill_color.rgb"), std::string::npos);

    const ColorMode orange{Rgb{255, 128, 0}};
    const auto u = color_mode::plan_color_module(&orange, 3, Attribute::Stroke);
    // Bytes are divided by 255 and alpha is 1. The expected value uses the same float division, so
    // exact comparison works.
    EXPECT_EQ(u.color, (std::array<float, 4>{1.0f, 128.0f / 255.0f, 0.0f, 1.0f}));
    // Encodings without a domain still fill in the range (0, 1) and a reverse flag of 0, so these
    // fields have defined values for any mode checked here.
    EXPECT_EQ(u.domain, (std::array<float, 2>{0, 1}));
    EXPECT_EQ(u.reverse, 0u);
    EXPECT_NE(u.wgsl.find("fn get_stroke_color(instance_index: u32) -> vec3<f32>"), std::string::npos);
    EXPECT_NE(u.wgsl.find("u.stroke_color.rgb"), std::string::npos);
    // The stroke text must not mention the fill's names, since both modules can be placed in one
    // shader, where their declarations would clash.
    EXPECT_EQ(u.wgsl.find("fill_color"), std::string::npos);
}

TEST(ColorModule, TexturesAndBindings) {
    using color_mode::Attribute;
    // Each channel has a different number type, which shows that the texture type is chosen per
    // column: unsigned gives u32, signed gives i32 and floating point gives f32.
    const ColorMode rgb{InstancedRgbParams{NumericData(std::vector<std::uint8_t>{1}),
                                           NumericData(std::vector<std::int16_t>{1}), f32s({1})}};
    const auto fill = color_mode::plan_color_module(&rgb, 3, Attribute::Fill);
    EXPECT_EQ(fill.shader_mode, 1u);
    ASSERT_EQ(fill.uploads.size(), 3u);
    EXPECT_EQ(fill.uploads[0].label, "fill_color r Texture");
    EXPECT_EQ(fill.uploads[1].label, "fill_color g Texture");
    EXPECT_EQ(fill.uploads[2].label, "fill_color b Texture");
    EXPECT_NE(fill.wgsl.find("@group(0) @binding(3) var fill_color_r: texture_2d<u32>;"), std::string::npos);
    EXPECT_NE(fill.wgsl.find("@group(0) @binding(4) var fill_color_g: texture_2d<i32>;"), std::string::npos);
    EXPECT_NE(fill.wgsl.find("@group(0) @binding(5) var fill_color_b: texture_2d<f32>;"), std::string::npos);
    // Starts at 6, the first number after the three textures of the fill module, so the two sets
    // of bindings do not overlap.
    const auto stroke = color_mode::plan_color_module(&rgb, 6, Attribute::Stroke);
    EXPECT_EQ(stroke.uploads[2].label, "stroke_color b Texture");
    EXPECT_NE(stroke.wgsl.find("@group(0) @binding(6) var stroke_color_r: texture_2d<u32>;"), std::string::npos);

    const ColorMode custom{CategoricalCustomParams{NumericData(std::vector<std::int64_t>{1}), {{255, 0, 0}}}};
    const auto cat = color_mode::plan_color_module(&custom, 4, Attribute::Stroke);
    EXPECT_EQ(cat.shader_mode, 4u);
    ASSERT_EQ(cat.uploads.size(), 1u);
    EXPECT_EQ(cat.uploads[0].label, "stroke_color labels Texture");
    ASSERT_TRUE(cat.palette);
    // Custom colours are passed on as fractions with an alpha of 1, so the byte triple 255, 0, 0
    // becomes 1, 0, 0, 1.
    EXPECT_EQ(*cat.palette, (std::vector<std::array<float, 4>>{{1, 0, 0, 1}}));
    EXPECT_EQ(cat.wgsl, color_mode::categorical_stroke_wgsl(4, DataTextureFormat::R32Sint));
    EXPECT_NE(cat.wgsl.find("@group(0) @binding(4) var stroke_color_labels: texture_2d<i32>;"), std::string::npos);
    // The palette takes the binding right after the labels, so a categorical encoding uses two
    // numbers although it lists a single upload. Whoever assigns the next binding has to count
    // both.
    EXPECT_NE(cat.wgsl.find("@group(0) @binding(5) var stroke_color_palette: texture_2d<f32>;"), std::string::npos);

    const ColorMode named{CategoricalParams{f32s({1}), CategoricalColormap::Pastel1}};
    const auto pal = color_mode::plan_color_module(&named, 3, Attribute::Fill);
    ASSERT_TRUE(pal.palette);
    // A named colormap brings its own palette, and Pastel1 has nine entries.
    EXPECT_EQ(pal.palette->size(), 9u);
    EXPECT_EQ(pal.wgsl, color_mode::categorical_wgsl(3, DataTextureFormat::R32Float));
}

TEST(ColorModule, QuantitativeColormapDefinedOncePerShader) {
    using color_mode::Attribute;
    // The domain is written from high to low on purpose, to show that the plan passes it on
    // unsorted next to the separate reverse flag.
    const ColorMode viridis = encodings_quantitative(f32s({1}), QuantitativeColormap::Viridis, true, std::pair{10.0f, 0.0f});
    const ColorMode magma = encodings_quantitative(f32s({1}), QuantitativeColormap::Magma, false, std::nullopt);
    const auto fill = color_mode::plan_color_module(&viridis, 3, Attribute::Fill);
    EXPECT_EQ(fill.shader_mode, 5u);
    EXPECT_EQ(fill.reverse, 1u);
    EXPECT_EQ(fill.domain, (std::array<float, 2>{10, 0}));
    // The plan reports which colormap function its text defines, so the caller can hand that on to
    // the next plan for the same shader.
    EXPECT_EQ(fill.colormap_defined, QuantitativeColormap::Viridis);
    EXPECT_EQ(fill.uploads[0].label, "fill_color values Texture");
    EXPECT_NE(fill.wgsl.find("fn viridis("), std::string::npos);
    EXPECT_NE(fill.wgsl.find("return viridis(x).rgb;"), std::string::npos);

    // The stroke uses the same colormap as the fill and is told that it is already defined. It
    // must leave the definition out, because WGSL rejects two functions of the same name in one
    // module, yet still call the function.
    const auto same = color_mode::plan_color_module(&viridis, 4, Attribute::Stroke, fill.colormap_defined);
    EXPECT_EQ(same.wgsl.find("fn viridis("), std::string::npos);
    EXPECT_NE(same.wgsl.find("return viridis(x).rgb;"), std::string::npos);
    EXPECT_EQ(same.uploads[0].label, "stroke_color values Texture");
    EXPECT_NE(same.wgsl.find("u.stroke_color_domain"), std::string::npos);

    // A different colormap is not covered by the earlier definition, so its function has to be
    // included here.
    const auto other = color_mode::plan_color_module(&magma, 4, Attribute::Stroke, fill.colormap_defined);
    EXPECT_NE(other.wgsl.find("fn magma("), std::string::npos);
    EXPECT_EQ(other.domain, (std::array<float, 2>{0, 1}));
}

TEST(ScalarModule, Texts) {
    const NumericData u16(std::vector<std::uint16_t>{1});
    // A null column selects the uniform form, where the getter returns the value from the uniform
    // block. A column selects the texture form checked below.
    const std::string uniform = scalar_mode::scalar_module_wgsl("stroke_width", nullptr, 5);
    EXPECT_NE(uniform.find("fn get_stroke_width(poly_index: u32) -> f32"), std::string::npos);
    EXPECT_NE(uniform.find("return u.stroke_width;"), std::string::npos);
    const std::string per = scalar_mode::scalar_module_wgsl("fill_opacity", &u16, 5);
    EXPECT_NE(per.find("@group(0) @binding(5) var fill_opacity_values: texture_2d<u32>;"), std::string::npos);
    // The name of the getter's index parameter depends on the attribute: color_index for fill
    // opacity, poly_index for both stroke attributes, and instance_index for the point radius. The
    // attribute name therefore changes more than the names of the variables.
    EXPECT_NE(per.find("fn get_fill_opacity(color_index: u32) -> f32"), std::string::npos);
    EXPECT_NE(scalar_mode::scalar_module_wgsl("point_radius", nullptr, 0).find("fn get_point_radius(instance_index: u32) -> f32"),
              std::string::npos);
    // A per-element column keeps the same signature as the uniform form, so code that calls the
    // getter need not know which form was generated.
    EXPECT_NE(scalar_mode::scalar_module_wgsl("stroke_opacity", &u16, 0).find("fn get_stroke_opacity(poly_index: u32) -> f32"),
              std::string::npos);
}

}  // namespace
