// AnnData element encodings read from attributes: every variant, the texts of
// every reading error and the descriptive text.
#include <gtest/gtest.h>

#include "zelto_core/json_parse.hpp"
#include "zelto_zarr/anndata/adata_metadata.hpp"

using zelto::Json;
using zelto::zarr::anndata::AnnDataEncoding;

namespace {

// Turns a reading into one string, so a table row can expect a description or an error through the
// same comparison. The "error: " prefix keeps the two apart. Parsing stands inside the try as
// well, so a zelto::Error from the JSON text itself would also come back as text. Other exception
// types pass through and fail the test in GoogleTest.
std::string read_or_error(const std::string& attributes) {
    try {
        return AnnDataEncoding::from_attributes(Json::parse(attributes)).describe();
    } catch (const zelto::Error& e) {
        return std::string("error: ") + e.what();
    }
}

}  // namespace

// The description follows the variant's own field order, not the order of the keys: the
// awkward-array row stores "length" before "form" but prints form first, and the version closes
// the text in each row. An absent "na-value" and an explicit null both read as None.
TEST(AnnDataEncoding, EveryVariantReadsAndDescribesItself) {
    // The rows are raw strings, so a backslash reaches the JSON parser untouched. In the "N\"A"
    // row the parser turns the escape into a plain quote, and the description escapes it again
    // inside Some("...").
    const std::pair<std::string, std::string> cases[] = {
        {R"({"encoding-type":"anndata","encoding-version":"0.1.0"})", "AnnData { encoding_version: V0_1_0 }"},
        {R"({"encoding-type":"raw","encoding-version":"0.1.0"})", "Raw { encoding_version: V0_1_0 }"},
        {R"({"encoding-type":"dict","encoding-version":"0.1.0"})", "Dict { encoding_version: V0_1_0 }"},
        {R"({"encoding-type":"nullable-integer","encoding-version":"0.1.0"})",
         "NullableInteger { encoding_version: V0_1_0 }"},
        {R"({"encoding-type":"nullable-boolean","encoding-version":"0.1.0"})",
         "NullableBoolean { encoding_version: V0_1_0 }"},
        {R"({"encoding-type":"nullable-string-array","encoding-version":"0.1.0"})",
         "NullableStringArray { na_value: None, encoding_version: V0_1_0 }"},
        {R"({"na-value":null,"encoding-type":"nullable-string-array","encoding-version":"0.1.0"})",
         "NullableStringArray { na_value: None, encoding_version: V0_1_0 }"},
        {R"({"na-value":"N\"A","encoding-type":"nullable-string-array","encoding-version":"0.1.0"})",
         R"(NullableStringArray { na_value: Some("N\"A"), encoding_version: V0_1_0 })"},
        {R"({"encoding-type":"awkward-array","encoding-version":"0.1.0","length":3,"form":"{}"})",
         R"(AwkwardArray { form: "{}", length: 3, encoding_version: V0_1_0 })"},
        {R"({"encoding-type":"csr_matrix","encoding-version":"0.1.0","shape":[3,4]})",
         "CsrMatrix { shape: [3, 4], encoding_version: V0_1_0 }"},
        {R"({"shape":[],"encoding-type":"csc_matrix","encoding-version":"0.1.0"})",
         "CscMatrix { shape: [], encoding_version: V0_1_0 }"},
        {R"({"encoding-type":"array","encoding-version":"0.2.0"})", "Array { encoding_version: V0_2_0 }"},
        {R"({"encoding-type":"string-array","encoding-version":"0.2.0"})", "StringArray { encoding_version: V0_2_0 }"},
        {R"({"encoding-type":"string","encoding-version":"0.2.0"})", "String { encoding_version: V0_2_0 }"},
        {R"({"encoding-type":"numeric-scalar","encoding-version":"0.2.0"})",
         "NumericScalar { encoding_version: V0_2_0 }"},
        {R"({"encoding-type":"rec-array","encoding-version":"0.2.0"})", "RecArray { encoding_version: V0_2_0 }"},
        {R"({"ordered":false,"encoding-type":"categorical","encoding-version":"0.2.0"})",
         "Categorical { ordered: false, encoding_version: V0_2_0 }"},
        // Keys of other variants and unknown keys are skipped.
        {R"({"column-order":[],"_index":"_index","encoding-type":"dataframe","encoding-version":"0.2.0",)"
         R"("shape":"x","ordered":7,"extra":{}})",
         R"(DataFrame { column_order: [], index: "_index", encoding_version: V0_2_0 })"},
        {R"({"column-order":["a","b"],"_index":"i","encoding-type":"dataframe","encoding-version":"0.2.0"})",
         R"(DataFrame { column_order: ["a", "b"], index: "i", encoding_version: V0_2_0 })"},
    };
    // EXPECT_EQ lets the loop go on after a mismatch, and the attributes are printed with it
    // because a description alone may not tell which row failed: two rows expect the same
    // NullableStringArray text.
    for (const auto& [attributes, expected] : cases) EXPECT_EQ(read_or_error(attributes), expected) << attributes;
}

// The rows fix which error wins when attributes have more than one fault. The tag comes first,
// then the values that are present, in stored order, and only then the absent fields in the
// variant's order: a dataframe with neither field reports `column-order`, and `_index` only once
// `column-order` is there.
TEST(AnnDataEncoding, ReadingErrorsInWalkOrder) {
    // The tags in the order in which the message lists them. Three rows append this text, so a new
    // variant has to be entered here at its place in the message. Matching is exact: `CSR_MATRIX`
    // and `csr-matrix` are both unknown beside `csr_matrix`.
    const std::string all_tags =
        "one of `anndata`, `raw`, `dict`, `nullable-integer`, `nullable-boolean`, `nullable-string-array`, "
        "`awkward-array`, `csr_matrix`, `csc_matrix`, `array`, `string-array`, `string`, `numeric-scalar`, "
        "`rec-array`, `categorical`, `dataframe`";
    // Versions are compared as text, so "0.1" and "0.2.0 " with a trailing space are wrong
    // literals, while the bare number 0.1 is already a wrong type. Whole numbers make a similar
    // distinction: -1 is an integer outside u64 and gives "invalid value", whereas 3.0 is a
    // floating point number and gives "invalid type" although it has no fraction.
    const std::pair<std::string, std::string> cases[] = {
        {R"({})", "missing field `encoding-type`"},
        {R"({"encoding-version":"0.1.0","shape":[1]})", "missing field `encoding-type`"},
        {R"({"encoding-type":"CSR_MATRIX","encoding-version":"0.1.0"})",
         "unknown variant `CSR_MATRIX`, expected " + all_tags},
        {R"({"encoding-type":"csr-matrix"})", "unknown variant `csr-matrix`, expected " + all_tags},
        {R"({"encoding-type":7})", "invalid type: integer `7`, expected variant identifier"},
        {R"({"encoding-type":null})", "invalid type: null, expected variant identifier"},
        // The tag is read before anything else, wherever it is stored.
        {R"({"encoding-version":5,"encoding-type":"nope"})", "unknown variant `nope`, expected " + all_tags},
        {R"({"encoding-type":"csr_matrix","encoding-version":"0.2.0","shape":[1]})",
         R"(expected literal "0.1.0", got "0.2.0")"},
        {R"({"encoding-type":"array","encoding-version":"0.1.0"})", R"(expected literal "0.2.0", got "0.1.0")"},
        {R"({"encoding-type":"array","encoding-version":"0.2.0 "})", R"(expected literal "0.2.0", got "0.2.0 ")"},
        {R"({"encoding-type":"dict","encoding-version":"0.1"})", R"(expected literal "0.1.0", got "0.1")"},
        {R"({"encoding-type":"dict","encoding-version":0.1})",
         "invalid type: floating point `0.1`, expected a string"},
        {R"({"encoding-type":"dict"})", "missing field `encoding-version`"},
        // A wrong version wins over a missing field.
        {R"({"encoding-type":"categorical","encoding-version":"9"})", R"(expected literal "0.2.0", got "9")"},
        {R"({"encoding-type":"categorical","encoding-version":"0.2.0"})", "missing field `ordered`"},
        {R"({"encoding-type":"categorical","encoding-version":"0.2.0","ordered":1})",
         "invalid type: integer `1`, expected a boolean"},
        {R"({"encoding-type":"dataframe","encoding-version":"0.2.0"})", "missing field `column-order`"},
        {R"({"encoding-type":"dataframe","encoding-version":"0.2.0","column-order":[]})", "missing field `_index`"},
        {R"({"encoding-type":"dataframe","encoding-version":"0.2.0","column-order":"a","_index":"i"})",
         R"(invalid type: string "a", expected a sequence)"},
        {R"({"encoding-type":"dataframe","encoding-version":"0.2.0","column-order":[1],"_index":"i"})",
         "invalid type: integer `1`, expected a string"},
        {R"({"encoding-type":"dataframe","encoding-version":"0.2.0","column-order":[],"_index":false})",
         "invalid type: boolean `false`, expected a string"},
        {R"({"encoding-type":"awkward-array","encoding-version":"0.1.0"})", "missing field `form`"},
        {R"({"encoding-type":"awkward-array","encoding-version":"0.1.0","form":"f"})", "missing field `length`"},
        {R"({"encoding-type":"awkward-array","encoding-version":"0.1.0","form":"f","length":-2})",
         "invalid value: integer `-2`, expected u64"},
        {R"({"encoding-type":"awkward-array","encoding-version":"0.1.0","form":{},"length":1})",
         "invalid type: map, expected a string"},
        {R"({"encoding-type":"csr_matrix","encoding-version":"0.1.0"})", "missing field `shape`"},
        {R"({"encoding-type":"csr_matrix","encoding-version":"0.1.0","shape":[3,-1]})",
         "invalid value: integer `-1`, expected u64"},
        {R"({"encoding-type":"csc_matrix","encoding-version":"0.1.0","shape":[3.0,1]})",
         "invalid type: floating point `3.0`, expected u64"},
        {R"({"encoding-type":"csc_matrix","encoding-version":"0.1.0","shape":{"a":1}})",
         "invalid type: map, expected a sequence"},
        {R"({"encoding-type":"nullable-string-array","encoding-version":"0.1.0","na-value":1})",
         "invalid type: integer `1`, expected a string"},
        // Of two bad values the one stored first is reported.
        {R"({"encoding-type":"csr_matrix","shape":[-1],"encoding-version":"0.2.0"})",
         "invalid value: integer `-1`, expected u64"},
        {R"({"encoding-type":"csr_matrix","encoding-version":"x","shape":[-1]})",
         R"(expected literal "0.1.0", got "x")"},
    };
    // The table holds bare messages and the prefix of read_or_error is added here. Attributes that
    // are accepted against expectation yield a description without the prefix and so cannot match.
    for (const auto& [attributes, expected] : cases)
        EXPECT_EQ(read_or_error(attributes), "error: " + expected) << attributes;
}

// Looks at the typed fields themselves, which the descriptive text shows only in printed form.
TEST(AnnDataEncoding, FieldsAreCarried) {
    auto df = AnnDataEncoding::from_attributes(Json::parse(
        R"({"encoding-type":"dataframe","encoding-version":"0.2.0","column-order":["x"],"_index":"idx"})"));
    // An ASSERT, because the next line reads through get_if without looking at its result: with
    // another variant the test has to end here.
    ASSERT_TRUE(df.is<AnnDataEncoding::DataFrame>());
    EXPECT_EQ(df.get_if<AnnDataEncoding::DataFrame>()->index, "idx");
    // type_name gives the tag as the attributes spell it, "dataframe", and not the "DataFrame"
    // that describe prints.
    EXPECT_EQ(df.type_name(), "dataframe");
    // 18446744073709551615 is 2^64 - 1, the largest u64. A path through a signed 64-bit integer
    // could not hold it, and one through a double would round it to 2^64.
    auto csr = AnnDataEncoding::from_attributes(
        Json::parse(R"({"encoding-type":"csr_matrix","encoding-version":"0.1.0","shape":[18446744073709551615,2]})"));
    // The outer parentheses keep the comma between the braces from splitting the macro's
    // arguments. The ull suffix is needed because a plain decimal literal takes only signed types,
    // and this value fits no signed 64-bit one.
    EXPECT_EQ(csr.get_if<AnnDataEncoding::CsrMatrix>()->shape,
              (std::vector<std::uint64_t>{18446744073709551615ull, 2}));
    auto nsa = AnnDataEncoding::from_attributes(
        Json::parse(R"({"encoding-type":"nullable-string-array","encoding-version":"0.1.0","na-value":"NA"})"));
    EXPECT_EQ(nsa.get_if<AnnDataEncoding::NullableStringArray>()->na_value, std::optional<std::string>("NA"));
}

// Attributes as zarr-python writes them may hold NaN or infinities (bare
// tokens, or numbers beyond the double range); where a whole number is
// needed they are refused with the value shown as such.
TEST(AnnDataEncoding, NonFiniteNumbersAreRefusedWhereIntegersAreNeeded) {
    // The bad value stands first in one shape, second in the other and alone in "length", so a
    // check of only the first element would not pass. 1e999 is beyond the largest double, about
    // 1.8e308, and is reported as inf.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"encoding-type":"csr_matrix","encoding-version":"0.1.0","shape":[NaN,1]})",
         "invalid type: floating point `NaN`, expected u64"},
        {R"({"encoding-type":"csc_matrix","encoding-version":"0.1.0","shape":[3,1e999]})",
         "invalid type: floating point `inf`, expected u64"},
        {R"({"encoding-type":"awkward-array","encoding-version":"0.1.0","form":"f","length":-Infinity})",
         "invalid type: floating point `-inf`, expected u64"},
    };
    for (const auto& [attributes, expected] : cases) {
        // These rows go through parse_bounded, which returns a variant, so read_or_error with its
        // Json::parse does not serve here. The variant is checked before std::get, which would
        // throw on another alternative.
        auto parsed = zelto::json::parse_bounded(attributes);
        ASSERT_TRUE(std::holds_alternative<Json>(parsed)) << attributes;
        // Stays in place when from_attributes returns normally, so a value that is accepted shows
        // up as a mismatch instead of passing unnoticed.
        std::string got = "<no error>";
        try {
            AnnDataEncoding::from_attributes(std::get<Json>(parsed));
        } catch (const zelto::Error& e) {
            got = e.what();
        }
        // Only what() is kept above, hence no "error: " prefix on either side.
        EXPECT_EQ(got, expected) << attributes;
    }
    // Values that need no whole number keep them.
    auto parsed = zelto::json::parse_bounded(
        R"({"encoding-type":"dict","encoding-version":"0.1.0","x":NaN,"y":[Infinity]})");
    ASSERT_TRUE(std::holds_alternative<Json>(parsed));
    // "x" and "y" belong to no field of dict, so their NaN and Infinity are passed over like other
    // unknown keys, also inside an array.
    EXPECT_EQ(AnnDataEncoding::from_attributes(std::get<Json>(parsed)).describe(),
              "Dict { encoding_version: V0_1_0 }");
}
