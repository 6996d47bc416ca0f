// Flat numeric arrays read, fail and write exactly like the ordinary arrays
// they stand for.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <tuple>

#include "zelto_core/flat_array.hpp"
#include "zelto_core/json_reader.hpp"
#include "zelto_core/numeric_data.hpp"
#include "zelto_core/params_encodings.hpp"
#include "zelto_core/text/format.hpp"

using namespace zelto;
using json::FlatKind;

namespace {

// Packs the values back to back in the host's byte order, so four floats make 16 bytes. T has to
// be the element type that kind stands for: nothing here compares the two, and a mismatch would
// have the same bytes read as other numbers.
template <class T>
Json flat_of(FlatKind kind, std::initializer_list<T> values) {
    json::FlatBytes bytes(values.size() * sizeof(T));
    std::size_t i = 0;
    for (T v : values) std::memcpy(bytes.data() + sizeof(T) * i++, &v, sizeof(T));
    return json::make_flat(kind, std::move(bytes));
}

// The value a reader gives, or "error: " and its failure text.
template <class T, class F>
std::string flat_outcome(const Json& v, F&& show) {
    try {
        // Success and failure both end up as text, so two reads can be compared with one string
        // equality. Only Error is turned into text; another exception type leaves the function and
        // fails the test.
        return show(json::read<T>(v));
    } catch (const Error& e) {
        return std::string("error: ") + e.what();
    }
}

// Comparing text instead of vectors lets a NaN match a NaN, which == on floats would reject. The
// sign suffix does the reverse for -0.0 and 0.0, which == would call equal. Integers go through
// std::to_string, so a uint8_t 65 gives "65" and not a character.
template <class T>
std::string list_text(const std::vector<T>& values) {
    std::string out;
    for (const T& v : values) {
        if constexpr (std::is_floating_point_v<T>) out += text::debug(v);
        else out += std::to_string(v);
        // Signs of zero count.
        if constexpr (std::is_floating_point_v<T>) out += std::signbit(v) ? "-" : "+";
        out += ' ';
    }
    return out;
}

const float kNaN32 = std::numeric_limits<float>::quiet_NaN();
const double kFlatInf = std::numeric_limits<double>::infinity();

// Values at the edges of the conversions: 1e-40f is subnormal as a float, 1e300 exceeds the float
// range, 9007199254740993 is 2^53 + 1 and would become ...992 if it passed through a double, 255
// fits uint8_t but not int8_t, and 256 fits neither. The U64 maximum is beyond int64_t.
std::vector<Json> flats() {
    return {
        flat_of<float>(FlatKind::F32, {0.5f, -0.0f, 1e-40f, 3.0f}),
        flat_of<float>(FlatKind::F32, {0.5f, kNaN32}),
        flat_of<float>(FlatKind::F32, {-std::numeric_limits<float>::infinity(), 2.0f, 0.25f}),
        flat_of<double>(FlatKind::F64, {0.1, -2.25, 1e300, -0.0}),
        flat_of<double>(FlatKind::F64, {1.0, kFlatInf}),
        flat_of<double>(FlatKind::F64, {1.5}),
        flat_of<std::int64_t>(FlatKind::I64, {-3, 0, 255, 9007199254740993LL}),
        flat_of<std::int64_t>(FlatKind::I64, {0, 256}),
        flat_of<std::int64_t>(FlatKind::I64, {std::numeric_limits<std::int64_t>::min()}),
        flat_of<std::uint64_t>(FlatKind::U64, {0, 7, std::numeric_limits<std::uint64_t>::max()}),
        flat_of<std::uint64_t>(FlatKind::U64, {1, 2, 3}),
    };
}

// The expanded array serves as the reference, so no expected values are listed. A read that fails
// also counts as agreement, provided both forms fail with the same text.
template <class T>
void expect_same_vector_reads() {
    for (const Json& f : flats()) {
        ASSERT_TRUE(json::is_flat(f));
        const Json expanded = json::expand_flat(f);
        ASSERT_TRUE(expanded.is_array());
        EXPECT_EQ(flat_outcome<std::vector<T>>(f, list_text<T>), flat_outcome<std::vector<T>>(expanded, list_text<T>))
            << text::to_json(expanded);
    }
}

}  // namespace

TEST(FlatArray, VectorsOfNumbersReadLikeTheExpandedArray) {
    expect_same_vector_reads<float>();
    expect_same_vector_reads<double>();
    expect_same_vector_reads<std::uint8_t>();
    expect_same_vector_reads<std::int8_t>();
    expect_same_vector_reads<std::uint32_t>();
    expect_same_vector_reads<std::int64_t>();
    expect_same_vector_reads<std::uint64_t>();
}

TEST(FlatArray, OtherReadersSeeTheExpandedArray) {
    auto texts = [](const std::vector<std::string>& v) { return std::to_string(v.size()); };
    auto optionals = [](const std::vector<std::optional<float>>& v) {
        std::string out;
        for (const auto& e : v) out += e ? text::debug(*e) + " " : "none ";
        return out;
    };
    auto rgb = [](const Rgb& c) { return std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b); };
    auto pair = [](const std::pair<float, float>& p) { return text::debug(p.first) + "," + text::debug(p.second); };
    // Shows just the first and last elements. The lists in flats() hold one to four values, so
    // fixed-size targets such as this one meet matching and differing lengths.
    auto array = [](const std::array<double, 4>& a) { return text::debug(a[0]) + "," + text::debug(a[3]); };
    auto numeric = [](const NumericData& d) { return d.key_text(); };
    for (const Json& f : flats()) {
        const Json e = json::expand_flat(f);
        EXPECT_EQ(flat_outcome<std::vector<std::string>>(f, texts), flat_outcome<std::vector<std::string>>(e, texts));
        EXPECT_EQ(flat_outcome<std::vector<std::optional<float>>>(f, optionals),
                  flat_outcome<std::vector<std::optional<float>>>(e, optionals));
        EXPECT_EQ(flat_outcome<Rgb>(f, rgb), flat_outcome<Rgb>(e, rgb));
        // The extra parentheses keep the comma in the template arguments from splitting the
        // macro's arguments.
        EXPECT_EQ((flat_outcome<std::pair<float, float>>(f, pair)), (flat_outcome<std::pair<float, float>>(e, pair)));
        EXPECT_EQ((flat_outcome<std::array<double, 4>>(f, array)), (flat_outcome<std::array<double, 4>>(e, array)));
        EXPECT_EQ(flat_outcome<NumericData>(f, numeric), flat_outcome<NumericData>(e, numeric));
        // A scalar read is refused whatever the length: even the one-element {1.5} is not
        // unwrapped to its value.
        EXPECT_EQ(flat_outcome<float>(f, [](float v) { return text::debug(v); }),
                  "error: invalid type: sequence, expected f32");
        EXPECT_EQ(text::to_json(f), text::to_json(e));
        EXPECT_EQ(text::to_json_pretty(f), text::to_json_pretty(e));
    }
}

TEST(FlatArray, NumericDataReadsItsValuesFromAFlatArray) {
    Json doc = {{"dtype", "Float32"}, {"values", flat_of<float>(FlatKind::F32, {0.5f, 2.0f})}};
    const NumericData d = json::read<NumericData>(doc);
    EXPECT_EQ(d.key_text(), "Float32([0.5, 2.0])");
    // The dtype decides the result's type, not the storage kind: I64 elements become Uint16, with
    // 65535 the largest value that fits.
    doc = Json::array({"Uint16", flat_of<std::int64_t>(FlatKind::I64, {1, 65535})});
    EXPECT_EQ(json::read<NumericData>(doc).key_text(), "Uint16([1, 65535])");
}

TEST(FlatArray, DeepExpansionReplacesEveryFlatArray) {
    const Json f = flat_of<double>(FlatKind::F64, {1.0, kFlatInf});
    // The same flat array sits directly under a key and inside an ordinary array, beside a plain 1
    // that has to come through unchanged.
    const Json doc = {{"a", f}, {"b", Json::array({f, 1})}};
    const Json e = json::expand_flat_deep(doc);
    EXPECT_EQ(text::to_json(e, text::NonFinite::Tokens), R"({"a":[1.0,Infinity],"b":[[1.0,Infinity],1]})");
    EXPECT_FALSE(json::is_flat(e["a"]) || json::is_flat(e["b"][0]));
    // doc still holds its flat arrays here, so this checks that the writer handles nested ones as
    // it does their expansion.
    EXPECT_EQ(text::to_json(doc), text::to_json(e));
}
