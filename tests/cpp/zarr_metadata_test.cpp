// Fill values and data type names of both formats.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>

#include "zelto_zarr/array.hpp"

using namespace zelto;
using namespace zelto::zarr;

namespace {
// Checks how JSON fill values become element bytes or text, and how format-2 dtype strings map to
// types that may also have a format-3 name. The helpers below turn parsed bytes back into a C++
// value and look up a type by its format-3 name. The parsers are called directly on literal
// values, so no store is involved; the last test builds an array from a metadata document with a
// null storage pointer.
template <class T>
T as(const FillValue& f) {
    T v{};
    EXPECT_EQ(f.bytes.size(), sizeof(T));
    std::memcpy(&v, f.bytes.data(), sizeof(T));
    return v;
}
// The lookup result is dereferenced unchecked, so callers must pass a name that the format-3
// lookup knows.
DataType v3(const char* name) { return *DataType::from_v3_name(name); }
}  // namespace

TEST(ZarrMetadata, FillValuesOfFormat3) {
    EXPECT_TRUE(std::isnan(as<float>(parse_fill_value_v3("NaN", v3("float32")))));
    EXPECT_EQ(as<double>(parse_fill_value_v3("Infinity", v3("float64"))), INFINITY);
    EXPECT_EQ(as<float>(parse_fill_value_v3("-Infinity", v3("float32"))), -INFINITY);
    EXPECT_EQ(as<double>(parse_fill_value_v3(2.5, v3("float64"))), 2.5);
    // An integer in the JSON is accepted for a floating-point type and converted.
    EXPECT_EQ(as<float>(parse_fill_value_v3(-1, v3("float32"))), -1.0f);
    // Hex bit patterns keep their exact bits (a NaN with a payload here).
    EXPECT_EQ(std::bit_cast<std::uint32_t>(as<float>(parse_fill_value_v3("0x7fc00001", v3("float32")))), 0x7fc00001u);
    // Upper-case hex digits are accepted too; this pattern is the double 1.0.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(as<double>(parse_fill_value_v3("0x3FF0000000000000", v3("float64")))),
              0x3ff0000000000000u);
    // Half floats are compared as 16-bit patterns. In 0x3c00 the exponent field is 15, equal to
    // the bias, and the fraction is 0, so the value is 1.0; the next line reaches the same bits
    // from the number.
    EXPECT_EQ(as<std::uint16_t>(parse_fill_value_v3("0x3c00", v3("float16"))), 0x3c00);
    EXPECT_EQ(as<std::uint16_t>(parse_fill_value_v3(1.0, v3("float16"))), 0x3c00);
    EXPECT_EQ(as<std::int8_t>(parse_fill_value_v3(-128, v3("int8"))), -128);
    // The largest uint64 must survive exactly; a detour through double would round it to 2^64.
    EXPECT_EQ(as<std::uint64_t>(parse_fill_value_v3(18446744073709551615ull, v3("uint64"))), 18446744073709551615ull);
    EXPECT_EQ(as<std::int64_t>(parse_fill_value_v3(-5, v3("int64"))), -5);
    EXPECT_EQ(parse_fill_value_v3(true, v3("bool")).bytes, Bytes{1});
    EXPECT_EQ(parse_fill_value_v3("abc", v3("string")).text, "abc");
    // A complex value is a pair, real part first, and each part follows the float rules, so the
    // text "NaN" is allowed inside it.
    FillValue c = parse_fill_value_v3(Json::array({1.0, "NaN"}), v3("complex64"));
    ASSERT_EQ(c.bytes.size(), 8u);
    float parts[2];
    std::memcpy(parts, c.bytes.data(), 8);
    EXPECT_EQ(parts[0], 1.0f);
    EXPECT_TRUE(std::isnan(parts[1]));

    // Each row must be refused: 256 and 128 are one past the range of their types, 1e39 exceeds
    // the largest float (about 3.4e38), "0x7fc0" has four hex digits where a float32 needs eight,
    // and null has no meaning here.
    struct Bad {
        Json v;
        const char* type;
    } bad[] = {{256, "uint8"},      {-1, "uint32"},     {128, "int8"},       {1.5, "int32"},
               {"nan", "float32"},  {"0x7fc0", "float32"}, {"0xzz000000", "float32"}, {1e39, "float32"},
               {"a", "int16"},      {2, "bool"},        {1, "string"},       {Json::array({1}), "complex128"},
               {nullptr, "float64"}};
    for (auto& b : bad) EXPECT_THROW(parse_fill_value_v3(b.v, v3(b.type)), ArrayError) << b.v.dump() << " " << b.type;
}

TEST(ZarrMetadata, FillValuesOfFormat2) {
    DataType f8 = parse_v2_dtype("<f8", std::nullopt).type;
    EXPECT_TRUE(std::isnan(as<double>(parse_fill_value_v2("NaN", f8))));
    EXPECT_EQ(as<double>(parse_fill_value_v2("-Infinity", f8)), -INFINITY);
    // Unlike format 3, a null fill value is accepted here and reads as zero.
    EXPECT_EQ(as<double>(parse_fill_value_v2(nullptr, f8)), 0.0);
    // The dtype "|O" only says "object", so the caller has to supply the element kind.
    DataType s = parse_v2_dtype("|O", DataType::Kind::String).type;
    EXPECT_EQ(parse_fill_value_v2("", s).text, "");
    EXPECT_EQ(parse_fill_value_v2(0, s).text, "");
    EXPECT_EQ(parse_fill_value_v2(nullptr, s).text, "");
}

TEST(ZarrMetadata, Format2TypesHaveFormat3Names) {
    struct Case {
        const char* v2;
        const char* name;  // "" when the type has no format-3 name
        bool big;
        // Size in bytes, not characters: "<U5" is 5 characters of 4 bytes, 20 in all.
        std::size_t size;
    } cases[] = {
        {"|b1", "bool", false, 1},       {"|i1", "int8", false, 1},         {"<i2", "int16", false, 2},
        {">i4", "int32", true, 4},       {"<i8", "int64", false, 8},        {"|u1", "uint8", false, 1},
        {"<u2", "uint16", false, 2},     {"<u4", "uint32", false, 4},       {">u8", "uint64", true, 8},
        {"<f2", "float16", false, 2},    {"<f4", "float32", false, 4},      {">f8", "float64", true, 8},
        {"<c8", "complex64", false, 8},  {"<c16", "complex128", false, 16}, {"<U5", "", false, 20},
        {"|S3", "", false, 3},           {"<M8[ns]", "", false, 8},         {"|V16", "", false, 16},
    };
    for (auto& c : cases) {
        V2Type t = parse_v2_dtype(c.v2, std::nullopt);
        EXPECT_EQ(t.type.v3_name().value_or(""), c.name) << c.v2;
        EXPECT_EQ(t.big_endian, c.big) << c.v2;
        EXPECT_EQ(t.type.size, c.size) << c.v2;
    }
    EXPECT_EQ(parse_v2_dtype("|O", DataType::Kind::String).type.v3_name(), "string");
    // "|O" fails here because no kind is given; "<S0" fails although the letter is known, because
    // its length is zero.
    for (const char* bad : {"|O", "<i3", "<f16", "x", "", "<q8", "<S0"})
        EXPECT_THROW(parse_v2_dtype(bad, std::nullopt), ArrayError) << bad;
    // A list of named fields, a structured dtype, is refused as well.
    EXPECT_THROW(parse_v2_dtype(Json::array({Json::array({"a", "<f4"})}), std::nullopt), ArrayError);
}

TEST(ZarrMetadata, TypesWithoutFormat3NameStillOpen) {
    Json doc = {{"zarr_format", 2}, {"shape", {4}},     {"chunks", {2}},    {"dtype", "<U3"},
                {"fill_value", ""}, {"order", "C"},     {"filters", nullptr}, {"compressor", nullptr}};
    Array a = Array::from_metadata(nullptr, "/u", doc);
    EXPECT_FALSE(a.data_type_v3_name().has_value());
    // With no format-3 name to show, the display name is the format-2 string.
    EXPECT_EQ(a.data_type().display_name(), "<U3");
}
