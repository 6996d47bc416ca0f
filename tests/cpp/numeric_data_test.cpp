// NumericData: the JSON reader with its texts, element accessors, the two
// text forms and the data texture layout.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "zelto_core/numeric_data.hpp"

using namespace zelto;

namespace {

// Checks how numeric lists are read from JSON, accessed, printed and laid out as textures, all
// without a GPU. Reader tests send JSON text through read(), and numeric_read_error() turns a
// thrown Error into its message so that rejected inputs fit in a table. Repeated keys do not
// survive parsing, so numeric_object_with() builds such objects directly. The remaining tests
// construct NumericData from typed vectors and compare values, texts or buffer addresses. The
// tests share no state and can run in any order.
NumericData read(const char* text) { return json::read<NumericData>(Json::parse(text)); }

// Only Error is caught, so another exception type still fails the test. Accepted input returns a
// marker text, which shows up in the comparison as a plain mismatch.
std::string numeric_read_error(const char* text) {
    try {
        read(text);
    } catch (const Error& e) {
        return e.what();
    }
    return "(no error)";
}

TEST(NumericDataReader, AcceptedForms) {
    struct Case {
        const char* json;
        NumericData expected;
    };
    // The object form takes its keys in either order and ignores the unknown "name"; the list form
    // is [dtype, values]; the dtype may also be an object with a null member. Whole numbers are
    // accepted in float lists, and the integer rows sit on the limits of their types. The spelling
    // -2147483647 - 1 avoids the literal 2147483648, which a 32-bit int cannot hold.
    const std::vector<Case> cases = {
        {R"({"dtype": "Uint8", "values": [1, 2, 3]})", NumericData(std::vector<std::uint8_t>{1, 2, 3})},
        {R"({"values": [1, 2, 3], "name": "x", "dtype": "Uint8"})", NumericData(std::vector<std::uint8_t>{1, 2, 3})},
        {R"(["Float32", [1, 2.5]])", NumericData(std::vector<float>{1.0f, 2.5f})},
        {R"({"dtype": {"Int8": null}, "values": [-128, 127]})", NumericData(std::vector<std::int8_t>{-128, 127})},
        {R"({"dtype": "Float32", "values": [3]})", NumericData(std::vector<float>{3.0f})},
        {R"({"dtype": "Uint64", "values": [18446744073709551615]})",
         NumericData(std::vector<std::uint64_t>{18446744073709551615ull})},
        {R"({"dtype": "Int64", "values": [-9223372036854775808, 9223372036854775807]})",
         NumericData(std::vector<std::int64_t>{std::numeric_limits<std::int64_t>::min(),
                                               std::numeric_limits<std::int64_t>::max()})},
        {R"({"dtype": "Uint16", "values": [0, 65535]})", NumericData(std::vector<std::uint16_t>{0, 65535})},
        {R"({"dtype": "Int16", "values": [-32768, 32767]})", NumericData(std::vector<std::int16_t>{-32768, 32767})},
        {R"({"dtype": "Uint32", "values": [4294967295]})", NumericData(std::vector<std::uint32_t>{4294967295u})},
        {R"({"dtype": "Int32", "values": [-2147483648]})", NumericData(std::vector<std::int32_t>{-2147483647 - 1})},
        {R"({"dtype": "Float64", "values": [0.1, 1e300, 7]})", NumericData(std::vector<double>{0.1, 1e300, 7.0})},
        {R"({"dtype": "Int32", "values": []})", NumericData(std::vector<std::int32_t>{})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const NumericData d = read(c.json);
        // Comparing the texts first makes a failure print both lists, whereas the equality check
        // alone would only report false.
        EXPECT_EQ(d.key_text(), c.expected.key_text());
        EXPECT_TRUE(d == c.expected);
    }
}

TEST(NumericDataReader, Float32TakesTheNearestSinglePrecisionValue) {
    // The largest finite float is about 3.4e38, so 1e39 becomes infinity instead of an error. The
    // last element must equal the literal 0.1f exactly.
    const NumericData d = read(R"({"dtype": "Float32", "values": [1e39, -1e39, 0.1]})");
    EXPECT_EQ(d.get_f32(0), std::numeric_limits<float>::infinity());
    EXPECT_EQ(d.get_f32(1), -std::numeric_limits<float>::infinity());
    EXPECT_EQ(d.get_f32(2), 0.1f);
}

TEST(NumericDataReader, Float32FromLargeIntegersIsRoundedOnce) {
    // 2^62 + 2^38 + 1 lies just above the midpoint of 2^62 and 2^62 + 2^39;
    // through f64 it would lose the 1 and round to even, to 2^62.
    const NumericData d = read(
        R"({"dtype": "Float32", "values": [4611686293305294849, -4611686293305294849, 18446744073709551615]})");
    // Floats between 2^62 and 2^63 are 2^39 apart, and 0x1.000002p+62f is the first one above
    // 2^62, namely 2^62 + 2^39.
    EXPECT_EQ(d.get_f32(0), 0x1.000002p+62f);
    EXPECT_EQ(d.get_f32(1), -0x1.000002p+62f);
    // 2^64 - 1 has no float of its own, and the nearest one is 2^64.
    EXPECT_EQ(d.get_f32(2), 0x1p+64f);
}

TEST(NumericDataReader, ErrorTexts) {
    struct Case {
        const char* json;
        const char* error;
    };
    // A whole number outside the range is an invalid value, while a number written with a fraction
    // or exponent is an invalid type for integer dtypes even if it is integral: 1e3 is refused and
    // named as 1000.0. Dtype names are case-sensitive. The list form needs exactly two entries,
    // and too few and too many give different texts.
    const std::vector<Case> cases = {
        {R"({"dtype": "Uint8", "values": [256]})", "invalid value: integer `256`, expected u8"},
        {R"({"dtype": "Uint8", "values": [-1]})", "invalid value: integer `-1`, expected u8"},
        {R"({"dtype": "Uint16", "values": [1.0]})", "invalid type: floating point `1.0`, expected u16"},
        {R"({"dtype": "Uint16", "values": [65536]})", "invalid value: integer `65536`, expected u16"},
        {R"({"dtype": "Uint32", "values": [4294967296]})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"dtype": "Int8", "values": [128]})", "invalid value: integer `128`, expected i8"},
        {R"({"dtype": "Int8", "values": [-129]})", "invalid value: integer `-129`, expected i8"},
        {R"({"dtype": "Int16", "values": [32768]})", "invalid value: integer `32768`, expected i16"},
        {R"({"dtype": "Int32", "values": [2147483648]})", "invalid value: integer `2147483648`, expected i32"},
        {R"({"dtype": "Int64", "values": [9223372036854775808]})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"dtype": "Uint64", "values": [-1]})", "invalid value: integer `-1`, expected u64"},
        {R"({"dtype": "Int32", "values": [1e3]})", "invalid type: floating point `1000.0`, expected i32"},
        {R"({"dtype": "Float32", "values": [null]})", "invalid type: null, expected f32"},
        {R"({"dtype": "Float64", "values": ["1"]})", "invalid type: string \"1\", expected f64"},
        {R"({"dtype": "Float64", "values": [[1]]})", "invalid type: sequence, expected f64"},
        {R"({"dtype": "Float64", "values": 1})", "invalid type: integer `1`, expected a sequence"},
        {R"({"dtype": "float32", "values": []})",
         "unknown variant `float32`, expected one of `Uint8`, `Uint16`, `Uint32`, `Uint64`, `Int8`, `Int16`, "
         "`Int32`, `Int64`, `Float32`, `Float64`"},
        {R"({"values": []})", "missing field `dtype`"},
        {R"({"dtype": "Uint8"})", "missing field `values`"},
        {R"(["Uint8"])", "invalid length 1, expected adjacently tagged enum NumericData"},
        {R"(["Uint8", [1], 2])", "invalid length 3, expected fewer elements in array"},
        {R"("Uint8")", "invalid type: string \"Uint8\", expected adjacently tagged enum NumericData"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(numeric_read_error(c.json), c.error);
    }
}

// An object with a repeated key (parsed JSON text keeps one of them).
Json numeric_object_with(std::vector<std::pair<std::string, Json>> members) {
    Json o = Json::object();
    // The object type derives from a vector of key and value pairs. Appending through that base
    // skips the object's own insertion, which would drop a key that is already there.
    auto& vec = static_cast<std::vector<std::pair<const std::string, Json>>&>(o.get_ref<Json::object_t&>());
    for (auto& [k, v] : members) vec.emplace_back(k, std::move(v));
    return o;
}

TEST(NumericDataReader, DuplicateKeys) {
    // Does the work of numeric_read_error for a value that is already built, since these objects
    // cannot be written as text and parsed.
    const auto error = [](const Json& v) -> std::string {
        try {
            json::read<NumericData>(v);
        } catch (const Error& e) {
            return e.what();
        }
        return "(no error)";
    };
    // The two values differ, an empty list and [1]; neither the first nor the last is preferred,
    // the repetition itself is the error.
    EXPECT_EQ(error(numeric_object_with({{"dtype", "Uint8"}, {"values", Json::array()}, {"values", Json::array({1})}})),
              "duplicate field `values`");
    // Repeating a key with the same value is refused as well.
    EXPECT_EQ(error(numeric_object_with({{"dtype", "Uint8"}, {"dtype", "Uint8"}, {"values", Json::array()}})),
              "duplicate field `dtype`");
}

TEST(NumericData, DefaultIsAnEmptyFloat32List) {
    // No dtype is given here, so the default constructor has to choose one that as_f32 can serve
    // without failing.
    const NumericData d;
    EXPECT_EQ(d.dtype(), Dtype::Float32);
    EXPECT_EQ(d.len(), 0u);
    EXPECT_TRUE(d.as_f32()->empty());
}

TEST(NumericData, CopiesShareTheList) {
    const NumericData a(std::vector<float>{1.0f, 2.0f});
    const NumericData b = a;
    // Equal addresses prove that both objects use one buffer; comparing the elements would also
    // pass for a deep copy.
    EXPECT_EQ(a.values_if<float>()->data(), b.values_if<float>()->data());
    // A Float32 list is lent by as_f32, other lists are converted.
    EXPECT_EQ(a.as_f32()->data(), a.values_if<float>()->data());
    const NumericData i(std::vector<std::int16_t>{-3, 4});
    EXPECT_EQ(*i.as_f32(), (std::vector<float>{-3.0f, 4.0f}));
}

TEST(NumericData, ListsWrittenInPlaceReadLikeOthers) {
    // Elements a reader wrote into an uninitialised vector: shared by copies,
    // equal to the same elements from a plain vector, converted by as_f32.
    UninitVector<float> raw(3);
    // All three elements have to be written before anything reads the list, because the vector
    // does not fill them in itself.
    raw[0] = 1.5f;
    raw[1] = -2.0f;
    raw[2] = 4.0f;
    // Taken before the move, so that the checks below can show the buffer itself was adopted and
    // not copied. After the move raw is no longer used.
    const float* at = raw.data();
    const NumericData a(std::move(raw));
    const NumericData b = a;
    EXPECT_EQ(a.dtype(), Dtype::Float32);
    EXPECT_EQ(a.values_if<float>()->data(), at);
    EXPECT_EQ(b.values_if<float>()->data(), at);
    EXPECT_EQ(a, NumericData(std::vector<float>{1.5f, -2.0f, 4.0f}));
    EXPECT_EQ(*a.as_f32(), (std::vector<float>{1.5f, -2.0f, 4.0f}));
    EXPECT_EQ(a.key_text(), "Float32([1.5, -2.0, 4.0])");
    // values_if does not convert: asking for an element type other than the stored one gives an
    // empty result.
    EXPECT_FALSE(a.values_if<double>().has_value());
    UninitVector<std::int64_t> codes(2);
    codes[0] = -1;
    codes[1] = 7;
    const NumericData c(std::move(codes));
    EXPECT_EQ(c.dtype(), Dtype::Int64);
    // The 64-bit integer is converted to double here, while format_element below prints it as an
    // integer, without a fraction.
    EXPECT_EQ(c.get_f64(1), 7.0);
    EXPECT_EQ(c.format_element(0), "-1");
}

TEST(NumericData, ElementAccessors) {
    const NumericData f64(std::vector<double>{0.1, 1e300});
    // Narrowing rounds to the nearest float, and 1e300, which lies beyond the float range, becomes
    // infinity on the next line.
    EXPECT_EQ(f64.get_f32(0), 0.1f);
    EXPECT_EQ(f64.get_f32(1), std::numeric_limits<float>::infinity());
    EXPECT_EQ(f64.get_f64(0), 0.1);
    const NumericData f32(std::vector<float>{0.1f});
    // Widening keeps the float's own value, about 0.10000000149, which is not the double 0.1.
    EXPECT_EQ(f32.get_f64(0), static_cast<double>(0.1f));
    const NumericData u64(std::vector<std::uint64_t>{(1ull << 53) + 1});
    // 2^53 + 1 = 9007199254740993 lies halfway between two doubles and rounds to the even one,
    // 9007199254740992.
    EXPECT_EQ(u64.get_f64(0), 9007199254740992.0);
    // With one element, index 1 is the first invalid one. It throws instead of reading past the
    // end, as does the far index 7 below.
    EXPECT_THROW(f32.get_f32(1), Error);
    EXPECT_THROW(f32.get_f64(7), Error);
    try {
        f32.format_element(1);
        // Reached only when nothing was thrown; without it a missing exception would let the test
        // pass.
        FAIL();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "index out of bounds: the len is 1 but the index is 1");
    }
}

TEST(NumericData, FormatElement) {
    struct Case {
        NumericData data;
        std::vector<std::string> texts;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Whole floats print without a fraction, so 1.0f is "1" here but "1.0" in key_text. No
    // exponent is used: 1e-7f is written out as 0.0000001 and 1e21 with all its digits. Negative
    // zero keeps its sign.
    const std::vector<Case> cases = {
        {NumericData(std::vector<std::int8_t>{-128, 0, 127}), {"-128", "0", "127"}},
        {NumericData(std::vector<std::uint64_t>{18446744073709551615ull}), {"18446744073709551615"}},
        {NumericData(std::vector<std::int64_t>{std::numeric_limits<std::int64_t>::min()}), {"-9223372036854775808"}},
        {NumericData(std::vector<float>{1.0f, 0.1f, 1e-7f, -0.0f, nan, INFINITY, -INFINITY, 2.5f}),
         {"1", "0.1", "0.0000001", "-0", "NaN", "inf", "-inf", "2.5"}},
        {NumericData(std::vector<double>{1e21, 0.1, -1.5}), {"1000000000000000000000", "0.1", "-1.5"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data.key_text());
        // The loop runs over the expected texts, so without this check extra elements in the data
        // would go unnoticed.
        ASSERT_EQ(c.data.len(), c.texts.size());
        for (std::size_t i = 0; i < c.texts.size(); ++i) EXPECT_EQ(c.data.format_element(i), c.texts[i]);
    }
}

TEST(NumericData, KeyText) {
    EXPECT_EQ(NumericData(std::vector<std::uint8_t>{1, 2, 3}).key_text(), "Uint8([1, 2, 3])");
    EXPECT_EQ(NumericData(std::vector<float>{1.0f, 2.5f}).key_text(), "Float32([1.0, 2.5])");
    // Unlike format_element, the key form switches to an exponent for large and small magnitudes,
    // here 1e16 and 1e-7.
    EXPECT_EQ(NumericData(std::vector<double>{1e16, 1e-7}).key_text(), "Float64([1e16, 1e-7])");
    EXPECT_EQ(NumericData(std::vector<std::int64_t>{}).key_text(), "Int64([])");
    // Equal texts exactly for equal dtype and elements.
    EXPECT_NE(NumericData(std::vector<float>{0.1f}).key_text(), NumericData(std::vector<double>{0.1}).key_text());
    // nextafter gives the adjacent float, the closest pair that can differ. Their texts must
    // differ too, or two different lists would have the same key.
    EXPECT_NE(NumericData(std::vector<float>{0.1f}).key_text(),
              NumericData(std::vector<float>{std::nextafter(0.1f, 1.0f)}).key_text());
}

TEST(NumericData, SaturatingCodeConversion) {
    // The fraction is cut off towards zero, so 2.7 gives 2 and -1.9 gives -1, not -2.
    EXPECT_EQ(saturating_f32_to_i64(2.7f), 2);
    EXPECT_EQ(saturating_f32_to_i64(-1.9f), -1);
    EXPECT_EQ(saturating_f32_to_i64(std::numeric_limits<float>::quiet_NaN()), 0);
    // 1e30 is finite but beyond the 64-bit limit of about 9.2e18, so it is clamped to the largest
    // value. This differs from infinity, which gives 0 below.
    EXPECT_EQ(saturating_f32_to_i64(1e30f), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(saturating_f32_to_i64(-1e30f), std::numeric_limits<std::int64_t>::min());
    // A code that is not finite is code 0, as NaN is.
    EXPECT_EQ(saturating_f32_to_i64(-INFINITY), 0);
    EXPECT_EQ(saturating_f32_to_i64(INFINITY), 0);
}

// The format depends on the dtype alone, so empty lists are enough. The 64-bit integers and
// Float64 have no texel format of their own and share the 32-bit one of their kind.
TEST(NumericData, TextureFormatPerDtype) {
    EXPECT_EQ(NumericData(std::vector<std::uint8_t>{}).texture_format(), DataTextureFormat::R8Uint);
    EXPECT_EQ(NumericData(std::vector<std::uint16_t>{}).texture_format(), DataTextureFormat::R16Uint);
    EXPECT_EQ(NumericData(std::vector<std::uint32_t>{}).texture_format(), DataTextureFormat::R32Uint);
    EXPECT_EQ(NumericData(std::vector<std::uint64_t>{}).texture_format(), DataTextureFormat::R32Uint);
    EXPECT_EQ(NumericData(std::vector<std::int8_t>{}).texture_format(), DataTextureFormat::R8Sint);
    EXPECT_EQ(NumericData(std::vector<std::int16_t>{}).texture_format(), DataTextureFormat::R16Sint);
    EXPECT_EQ(NumericData(std::vector<std::int32_t>{}).texture_format(), DataTextureFormat::R32Sint);
    EXPECT_EQ(NumericData(std::vector<std::int64_t>{}).texture_format(), DataTextureFormat::R32Sint);
    EXPECT_EQ(NumericData(std::vector<float>{}).texture_format(), DataTextureFormat::R32Float);
    EXPECT_EQ(NumericData(std::vector<double>{}).texture_format(), DataTextureFormat::R32Float);
}

TEST(DataTextureLayout, SizesAndRows) {
    // rows and rem describe how the list divides into rows of width w: n = rows * w + rem. They
    // count the list, not the texture.
    struct Case {
        std::uint64_t n;
        std::uint32_t w, h;
        std::uint64_t rows;
        std::uint32_t rem;
        bool truncated;
    };
    const std::uint64_t m = 8192;
    // 8193 elements split into one full row and 1 left over, which needs a second row. Five
    // elements fill a row of width 5, so nothing is left over. An empty list has no rows but still
    // gets a 1x1 texture. For 3 * 8192 * 8192 elements full_rows is 24576 although the height
    // stops at 8192, so code that copies rows must not take full_rows as the texture's height once
    // truncated is set.
    const std::vector<Case> cases = {
        {0, 1, 1, 0, 0, false},
        {5, 5, 1, 1, 0, false},
        {8192, 8192, 1, 1, 0, false},
        {8193, 8192, 2, 1, 1, false},
        {m * m, 8192, 8192, m, 0, false},
        {m * m + 1, 8192, 8192, m, 1, true},
        {m * m * 3, 8192, 8192, 3 * m, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        // The second argument is the largest allowed side, used for width and height alike.
        const DataTextureLayout l = data_texture_layout(c.n, 8192);
        EXPECT_EQ(l.width, c.w);
        EXPECT_EQ(l.height, c.h);
        EXPECT_EQ(l.full_rows, c.rows);
        EXPECT_EQ(l.remainder, c.rem);
        EXPECT_EQ(l.truncated, c.truncated);
    }
}

}  // namespace
