/*
 * Checks typed reading of JSON through json::read and text parsing through json::parse_bounded.
 * Small types are described to the reader by constexpr overloads that take a json::tag, and
 * documents are then read into them. Most tests are tables: a helper turns a thrown failure into a
 * string or a returned object, so one comparison covers success and failure alike. Reader tests
 * mostly take their input from Json::parse, while the parser tests hold parse_bounded against
 * Json::parse or against fixed values. The tests share no mutable state, so their order does not
 * matter.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "zelto_core/json_parse.hpp"
#include "zelto_core/json_reader.hpp"
#include "zelto_core/params.hpp"

using namespace zelto;

namespace jr_test {

enum class Color { Red, Green, Blue };
// The reader headers come before this declaration, so their templates can find the overload only
// by argument-dependent lookup: json::tag<Color> brings in the namespace of Color. Moving the
// function to another namespace would hide it. The order of the names is also the order in which
// the "expected one of" text lists them.
constexpr auto json_enum(json::tag<Color>) {
    return json::enumeration<Color>("Color", {{"Red", Color::Red}, {"Green", Color::Green}, {"Blue", Color::Blue}});
}

// Has a single field, which is what makes the error text say "1 element" rather than "elements".
struct Inner {
    float a = 0;
};
constexpr auto json_record(json::tag<Inner>) { return json::record<Inner>("Inner", json::field("a", &Inner::a)); }

struct Rec {
    std::uint8_t r = 0;
    std::optional<float> lo;
    std::vector<std::int32_t> list;
    // Green is not the first enumerator, so a kept default can be told apart from a
    // zero-initialised value.
    Color color = Color::Green;
    bool flag = false;
};
// The order of the fields is also their position in the array form: [r, lo, list, color, flag]. In
// the object form `r` and `list` must be present, `lo` may be left out because it is optional, and
// the last two keep their initialisers. In the array form only the two defaulted fields at the end
// may be cut off, so three to five items are accepted.
constexpr auto json_record(json::tag<Rec>) {
    return json::record<Rec>("Rec", json::field("r", &Rec::r), json::field("lo", &Rec::lo),
                             json::field("list", &Rec::list), json::field_or_default("color", &Rec::color),
                             json::field_or_default("flag", &Rec::flag));
}

using Mode = std::variant<float, Inner>;
// The variant index ties each name to a payload type: "Uniform" reads `params` as a float,
// "Instanced" reads it as an Inner.
constexpr auto json_union(json::tag<Mode>) {
    return json::tagged_union<Mode>("Mode", "mode", "params", json::alt_of<0, Mode>("Uniform"),
                                    json::alt_of<1, Mode>("Instanced"));
}

// A union that is not a std::variant.
struct Opacity {
    bool uniform = true;
    float value = 0;
};
// Each alternative names the type its content is read as and a function that turns that value into
// an Opacity. For example ["InstancedOpacity", [2]] first reads [2] as Inner{2} and then gives
// Opacity{false, 2}.
constexpr auto json_union(json::tag<Opacity>) {
    return json::tagged_union<Opacity>(
        "Opacity", "opacity_mode", "opacity_params",
        json::alt<Opacity, float>("UniformOpacity", [](float&& v) { return Opacity{true, v}; }),
        json::alt<Opacity, Inner>("InstancedOpacity", [](Inner&& i) { return Opacity{false, i.a}; }));
}

}  // namespace jr_test

using namespace jr_test;

namespace {

// The error text of a read, or "" when it succeeds.
template <class T>
std::string json_error_of(const Json& v) {
    // Only Error is caught, so an exception of another type leaves the helper and fails the test
    // instead of passing for an error text.
    try {
        (void)json::read<T>(v);
    } catch (const Error& e) {
        // The text carries no key path: a bad item of `list` gives just "invalid value: integer
        // `2147483648`, expected i32". Paths are checked separately through failure_of.
        return e.what();
    }
    return "";
}

// An object whose members are given in order, repeated keys included.
Json json_object_with(std::vector<std::pair<std::string, Json>> members) {
    Json o = Json::object();
    // The cast compiles only because the object type derives from a vector of pairs. Appending
    // through that base skips the key lookup of the map's own insertion, which would refuse a
    // second entry with the same key. With {"r", 1} and {"r", 2} both entries stay, in the order
    // given.
    auto& vec = static_cast<std::vector<std::pair<const std::string, Json>>&>(o.get_ref<Json::object_t&>());
    for (auto& [k, v] : members) vec.emplace_back(k, std::move(v));
    return o;
}

struct JsonCase {
    const char* input;
    const char* error;  // "" = reads
};

}  // namespace

TEST(JsonReader, RecordForms) {
    // The keys are out of declaration order, null stands for an empty optional, and the unknown
    // key `extra` is ignored together with its nested value.
    Rec a = json::read<Rec>(Json::parse(R"({"list": [1], "lo": null, "r": 1, "extra": {"deep": [1]}})"));
    EXPECT_EQ(a.r, 1);
    EXPECT_FALSE(a.lo);
    EXPECT_EQ(a.list, std::vector<std::int32_t>{1});
    EXPECT_EQ(a.color, Color::Green);  // default kept

    Rec b = json::read<Rec>(Json::parse(R"({"r": 2, "list": []})"));
    EXPECT_FALSE(b.lo);  // optional key left out

    // Three items fill `r`, `lo` and `list`; `color` and `flag` fall back to their defaults.
    Rec c = json::read<Rec>(Json::parse(R"([3, 1.5, [4, -5]])"));
    EXPECT_EQ(c.r, 3);
    EXPECT_EQ(c.lo, 1.5f);
    EXPECT_EQ(c.list, (std::vector<std::int32_t>{4, -5}));
    EXPECT_EQ(c.color, Color::Green);

    // Uses every position. The enumeration is written here as an object with one key and a null
    // value, which means the same as the plain string "Blue".
    Rec d = json::read<Rec>(Json::parse(R"([3, null, [], {"Blue": null}, true])"));
    EXPECT_EQ(d.color, Color::Blue);
    EXPECT_TRUE(d.flag);

    // A JSON integer is accepted where a float is expected, while the reverse is refused even for
    // a whole number such as 255.0.
    Rec e = json::read<Rec>(Json::parse(R"({"r": 0, "lo": 3, "list": []})"));
    EXPECT_EQ(e.lo, 3.0f);
}

TEST(JsonReader, ErrorTexts) {
    // The wording separates two faults. An integer outside the target range is an "invalid value"
    // (256 for u8), while a value of the wrong kind is an "invalid type" (255.0 for u8). In the
    // array rows, [3, null] stops before the required `list`, four items are enough because `flag`
    // has a default, and six are too many. The length message names the full count of 5 even
    // though 3 items would do.
    const JsonCase cases[] = {
        {R"({"lo": 1, "list": []})", "missing field `r`"},
        {R"({"r": 1})", "missing field `list`"},
        {R"({"r": 256, "list": []})", "invalid value: integer `256`, expected u8"},
        {R"({"r": -1, "list": []})", "invalid value: integer `-1`, expected u8"},
        {R"({"r": 255.0, "list": []})", "invalid type: floating point `255.0`, expected u8"},
        {R"({"r": 0.5, "list": []})", "invalid type: floating point `0.5`, expected u8"},
        {R"({"r": "abc", "list": []})", "invalid type: string \"abc\", expected u8"},
        {R"({"r": null, "list": []})", "invalid type: null, expected u8"},
        {R"({"r": true, "list": []})", "invalid type: boolean `true`, expected u8"},
        {R"({"r": [1], "list": []})", "invalid type: sequence, expected u8"},
        {R"({"r": {}, "list": []})", "invalid type: map, expected u8"},
        {R"({"r": 1, "list": 5})", "invalid type: integer `5`, expected a sequence"},
        {R"({"r": 1, "list": [2147483648]})", "invalid value: integer `2147483648`, expected i32"},
        {R"({"r": 1, "list": [-2147483649]})", "invalid value: integer `-2147483649`, expected i32"},
        {R"({"r": 1, "lo": "x", "list": []})", "invalid type: string \"x\", expected f32"},
        {R"({"r": 1, "list": [], "flag": 1})", "invalid type: integer `1`, expected a boolean"},
        {R"({"r": 1, "list": [], "color": "red"})", "unknown variant `red`, expected one of `Red`, `Green`, `Blue`"},
        {R"({"r": 1, "list": [], "color": {"Blue": 1}})", "invalid type: integer `1`, expected unit"},
        {R"({"r": 1, "list": [], "color": {}})", "invalid value: map, expected map with a single key"},
        {R"({"r": 1, "list": [], "color": {"Red": null, "Blue": null}})",
         "invalid value: map, expected map with a single key"},
        {R"({"r": 1, "list": [], "color": 1})", "invalid type: integer `1`, expected string or map"},
        {R"("x")", "invalid type: string \"x\", expected struct Rec"},
        {R"(7)", "invalid type: integer `7`, expected struct Rec"},
        {R"([])", "invalid length 0, expected struct Rec with 5 elements"},
        {R"([3, null])", "invalid length 2, expected struct Rec with 5 elements"},
        {R"([3, null, [], "Red", false, 1])", "invalid length 6, expected fewer elements in array"},
        {R"([3, null, [], "Red"])", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(json_error_of<Rec>(Json::parse(c.input)), c.error) << c.input;

    EXPECT_EQ(json_error_of<Inner>(Json::parse("[]")), "invalid length 0, expected struct Inner with 1 element");
}

TEST(JsonReader, IntegerRanges) {
    // The reader is held as a std::function so that each row can use its own target type with the
    // same loop.
    struct IntCase {
        std::function<std::string(const Json&)> read;
        const char* input;
        const char* error;
    };
    // The integer rows sit on or just past the limits of their type. 9223372036854775808 is one
    // above the largest i64 but still fits an unsigned 64-bit number, so the range check has to
    // cover values stored as unsigned too. A pair or fixed-size array needs its exact length, with
    // one message for too few items and, for the pair, another for too many.
    const IntCase cases[] = {
        {json_error_of<std::uint8_t>, "255", ""},
        {json_error_of<std::uint16_t>, "65536", "invalid value: integer `65536`, expected u16"},
        {json_error_of<std::uint32_t>, "4294967295", ""},
        {json_error_of<std::uint32_t>, "4294967296", "invalid value: integer `4294967296`, expected u32"},
        {json_error_of<std::uint64_t>, "18446744073709551615", ""},
        {json_error_of<std::uint64_t>, "-1", "invalid value: integer `-1`, expected u64"},
        {json_error_of<std::int32_t>, "-2147483648", ""},
        {json_error_of<std::int64_t>, "9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64"},
        {json_error_of<std::int8_t>, "1.0", "invalid type: floating point `1.0`, expected i8"},
        {json_error_of<float>, "true", "invalid type: boolean `true`, expected f32"},
        {json_error_of<std::string>, "1", "invalid type: integer `1`, expected a string"},
        {json_error_of<std::pair<float, float>>, "[1]", "invalid length 1, expected a tuple of size 2"},
        {json_error_of<std::pair<float, float>>, "[1, 2, 3]", "invalid length 3, expected fewer elements in array"},
        {json_error_of<std::pair<float, float>>, "null", "invalid type: null, expected a tuple of size 2"},
        {json_error_of<std::array<std::uint8_t, 3>>, "[1, 2]", "invalid length 2, expected an array of length 3"},
        {json_error_of<std::unordered_map<std::string, std::string>>, "[]", "invalid type: sequence, expected a map"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.read(Json::parse(c.input)), c.error) << c.input;
}

// An integer beyond 64 bits (from Python) meets each key's reader as a
// number of that size would: out of range where a number goes, of the wrong
// type where a text, enumeration or mapping goes, and dropped where a record
// ignores the member.
TEST(JsonReader, IntegersBeyond64Bits) {
    // This is 2 to the power 70. It is built directly because Json::parse would turn these digits
    // into a floating point number, and the integer case would then not be tested.
    const Json big = json::make_big_integer("1180591620717411303424");
    const std::string shown = "integer `1180591620717411303424`";
    EXPECT_EQ(json_error_of<std::string>(big), "invalid type: " + shown + ", expected a string");
    EXPECT_EQ(json_error_of<Color>(big), "invalid type: " + shown + ", expected string or map");
    EXPECT_EQ((json_error_of<std::unordered_map<std::string, std::string>>(big)),
              "invalid type: " + shown + ", expected a map");
    EXPECT_EQ(json_error_of<bool>(big), "invalid type: " + shown + ", expected a boolean");
    EXPECT_EQ(json_error_of<std::uint32_t>(big), "invalid value: " + shown + ", expected u32");
    // One below the smallest i64, which is -9223372036854775808.
    EXPECT_EQ(json_error_of<std::int64_t>(json::make_big_integer("-9223372036854775809")),
              "invalid value: integer `-9223372036854775809`, expected i64");
    // Float targets report a different text from integer targets, so they are checked apart from
    // the rows above. Wrapping the lambdas in std::function gives them one type for the loop, and
    // ADD_FAILURE catches a read that returns without throwing.
    for (const auto& read : {std::function<void()>([&] { (void)json::read<float>(big); }),
                             std::function<void()>([&] { (void)json::read<double>(big); })}) {
        try {
            read();
            ADD_FAILURE() << "read";
        } catch (const json::ReadFailure& f) {
            EXPECT_EQ(f.located(), "out of range integral type conversion attempted (1180591620717411303424 is "
                                   "beyond the 64-bit integers; write it as a float)");
        }
    }
    // The argument need not be digits. A description is shown as it stands, without the "integer"
    // word and the backquotes that digits get.
    EXPECT_EQ(json_error_of<std::string>(json::make_big_integer("an integer of 101 digits")),
              "invalid type: an integer of 101 digits, expected a string");
    Json rec = Json::parse(R"({"r": 1, "list": []})");
    rec["other"] = big;
    EXPECT_EQ(json_error_of<Rec>(rec), "");
}

TEST(JsonReader, FloatNarrowing) {
    // 1e300 fits a double but not a float, and the read gives an infinity instead of an error.
    EXPECT_EQ(json::read<float>(Json::parse("1e300")), std::numeric_limits<float>::infinity());
    EXPECT_EQ(json::read<float>(Json::parse("-1e300")), -std::numeric_limits<float>::infinity());
    EXPECT_EQ(json::read<float>(Json::parse("3")), 3.0f);
    EXPECT_EQ(json::read<float>(Json::parse("0.1")), 0.1f);
    // The largest float is 0x1.fffffep+127 and the next step would be 2^128. The first literal
    // lies less than half a step above the maximum, so it becomes the maximum. The second lies
    // exactly halfway; the maximum has an odd last bit, so the tie goes up to 2^128, which a float
    // can only hold as infinity.
    EXPECT_EQ(json::to_f32(3.4028235e38), std::numeric_limits<float>::max());  // rounds down to max
    EXPECT_EQ(json::to_f32(0x1.ffffffp+127), std::numeric_limits<float>::infinity());   // halfway rounds to even
    EXPECT_TRUE(std::isnan(json::to_f32(std::nan(""))));
}

TEST(JsonReader, TaggedUnionForms) {
    // These forms must give the same value. Where `params` comes before `mode`, the type of the
    // content is not known when its key is met, so the reader cannot convert it until the tag has
    // been read. Unknown keys such as `label` and `x` are ignored.
    const char* forms[] = {
        R"({"mode": "Uniform", "params": 2})",
        R"({"params": 2, "mode": "Uniform"})",
        R"(["Uniform", 2])",
        R"({"mode": {"Uniform": null}, "params": 2, "label": "x"})",
        R"({"params": 2.0, "x": 1, "mode": {"Uniform": null}})",
    };
    for (const char* f : forms) {
        Mode m = json::read<Mode>(Json::parse(f));
        // The index is asserted, not just expected, because std::get<0> throws when another
        // alternative is held.
        ASSERT_EQ(m.index(), 0u) << f;
        EXPECT_EQ(std::get<0>(m), 2.0f) << f;
    }
    Mode inst = json::read<Mode>(Json::parse(R"({"params": {"a": 4}, "mode": "Instanced"})"));
    EXPECT_EQ(std::get<1>(inst).a, 4.0f);
}

TEST(JsonReader, TaggedUnionErrors) {
    // When both keys are absent, as in {"x": 2}, the tag is the one reported. A wrong tag gives
    // the same text whether it stands before or after the content. The array form is stricter than
    // the object form: {"Uniform": null} is a valid tag under the key `mode`, but as the first
    // array item only a plain string is accepted.
    const JsonCase cases[] = {
        {R"({"mode": "Uniform"})", "missing field `params`"},
        {R"({"params": 2})", "missing field `mode`"},
        {R"({"x": 2})", "missing field `mode`"},
        {R"({"mode": "uniform", "params": 2})", "unknown variant `uniform`, expected `Uniform` or `Instanced`"},
        {R"({"params": 2, "mode": "uniform"})", "unknown variant `uniform`, expected `Uniform` or `Instanced`"},
        {R"({"mode": 1, "params": 2})", "invalid type: integer `1`, expected string or map"},
        {R"({"mode": {"Uniform": 1}, "params": 2})", "invalid type: integer `1`, expected unit"},
        {R"({"mode": {}, "params": 2})", "invalid value: map, expected map with a single key"},
        {R"(true)", "invalid type: boolean `true`, expected adjacently tagged enum Mode"},
        {R"("Uniform")", "invalid type: string \"Uniform\", expected adjacently tagged enum Mode"},
        {R"([])", "invalid length 0, expected adjacently tagged enum Mode"},
        {R"(["Uniform"])", "invalid length 1, expected adjacently tagged enum Mode"},
        {R"(["Uniform", 2, 3])", "invalid length 3, expected fewer elements in array"},
        {R"([1, 2])", "invalid type: integer `1`, expected variant identifier"},
        {R"([{"Uniform": null}, 2])", "invalid type: map, expected variant identifier"},
        {R"(["Instanced", []])", "invalid length 0, expected struct Inner with 1 element"},
        {R"({"mode": "Instanced", "params": 5})", "invalid type: integer `5`, expected struct Inner"},
        {R"({"mode": "Uniform", "params": "a"})", "invalid type: string \"a\", expected f32"},
    };
    for (const auto& c : cases) EXPECT_EQ(json_error_of<Mode>(Json::parse(c.input)), c.error) << c.input;
}

TEST(JsonReader, DuplicateKeys) {
    // The input is a built Json and not a text, because Json::parse keeps one entry per key and
    // the repetition would be lost before the reader saw it.
    struct DupCase {
        std::function<std::string(const Json&)> read;
        Json input;
        const char* error;
    };
    // A repeated key is refused even when the second value is the same ("Uniform" twice) or null
    // (`margin_top`). For unions the repetition is found with the tag or the content first, and
    // also with an unknown key in between.
    const DupCase cases[] = {
        {json_error_of<Rec>, json_object_with({{"r", 1}, {"list", Json::array()}, {"r", 2}}), "duplicate field `r`"},
        // A repeated key that the record does not define is skipped.
        {json_error_of<Rec>, json_object_with({{"r", 1}, {"list", Json::array()}, {"x", 1}, {"x", 2}}), ""},
        {json_error_of<Mode>, json_object_with({{"mode", "Uniform"}, {"mode", "Uniform"}, {"params", 1}}),
         "duplicate field `mode`"},
        {json_error_of<Mode>, json_object_with({{"mode", "Uniform"}, {"params", 1}, {"params", 2}}),
         "duplicate field `params`"},
        {json_error_of<Mode>, json_object_with({{"mode", "Uniform"}, {"params", 1}, {"x", 0}, {"mode", "Instanced"}}),
         "duplicate field `mode`"},
        {json_error_of<Mode>, json_object_with({{"params", 1}, {"params", 2}, {"mode", "Uniform"}}),
         "duplicate field `params`"},
        {json_error_of<Mode>, json_object_with({{"params", 1}, {"mode", "Uniform"}, {"mode", "Uniform"}}),
         "duplicate field `mode`"},
        // The content is read before the keys after it are looked at.
        {json_error_of<Mode>, json_object_with({{"mode", "Instanced"}, {"params", 5}, {"mode", "Uniform"}}),
         "invalid type: integer `5`, expected struct Inner"},
        {json_error_of<MarginParams>, json_object_with({{"margin_top", 1}, {"margin_top", nullptr}}),
         "duplicate field `margin_top`"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.read(c.input), c.error) << c.input.dump();
}

TEST(JsonReader, SharedParameterTypes) {
    MarginParams m = json::read<MarginParams>(Json::parse("[1, 2, 3, 4]"));
    EXPECT_EQ(m, (MarginParams{1.0f, 2.0f, 3.0f, 4.0f}));
    // `margin_top` is the third field, so the 5 lands in the third position. A null field and one
    // left out both become an empty optional.
    MarginParams partial = json::read<MarginParams>(Json::parse(R"({"margin_top": 5, "margin_left": null})"));
    EXPECT_EQ(partial, (MarginParams{std::nullopt, std::nullopt, 5.0f, std::nullopt}));
    // Optional fields may be left out of an object but not of an array: without a declared
    // default, each position has to be written, if only as null.
    EXPECT_EQ(json_error_of<MarginParams>(Json::parse("[1, 2, 3]")),
              "invalid length 3, expected struct MarginParams with 4 elements");
    EXPECT_EQ(json_error_of<MarginParams>(Json::parse("1")), "invalid type: integer `1`, expected struct MarginParams");

    EXPECT_EQ(json::read<UnitsMode>(Json::parse(R"({"Normalized": null})")), UnitsMode::Normalized);
    // Names are matched with their case. The list of choices is worded by its length: "expected
    // one of" for three names, "`A` or `B`" for two, and the bare name for one, as for
    // `LayeredPlot` further down.
    EXPECT_EQ(json_error_of<UnitsMode>(Json::parse(R"("pixels")")),
              "unknown variant `pixels`, expected one of `Pixels`, `Data`, `Normalized`");
    EXPECT_EQ(json_error_of<GraphicsFormat>(Json::parse(R"("vector")")),
              "unknown variant `vector`, expected `Raster` or `Vector`");
    // The name in JSON need not resemble the enumerator: "3d" stands for ThreeD. The next check
    // goes the other way, from value to name.
    EXPECT_EQ(json::read<ViewMode>(Json::parse(R"("3d")")), ViewMode::ThreeD);
    EXPECT_EQ(json::name_of(BrushMode::Polygon), "Polygon");
}

TEST(JsonReader, NestedRecordsAndJsonValues) {
    // Here the content precedes the tag, one layer is written as an array and the other as an
    // object with its keys reversed. `layer_params` is kept as plain Json, so an explicit null is
    // a value like any other, while leaving the key out is an error.
    auto plot = json::read_union_in<PlotParams>(Json::parse(
        R"({"width": 1, "plot_params": {"layers": [["PointLayer", {"b": 1, "a": 2}], {"layer_params": null, "layer_type": "X"}]}, "plot_type": "LayeredPlot"})"));
    const auto& layers = std::get<0>(plot).layers;
    ASSERT_EQ(layers.size(), 2u);
    EXPECT_EQ(layers[0].layer_type, "PointLayer");
    EXPECT_EQ(layers[0].layer_params.begin().key(), "b");  // caller's key order kept
    EXPECT_TRUE(layers[1].layer_params.is_null());

    // Passes TagForm::FromPython, under which an integer tag is taken as a variant index: 0
    // selects the only plot type and 1 is out of range. The Mode cases above, read without it,
    // refuse an integer tag.
    auto err = [](const char* s) {
        try {
            (void)json::read_union_in<PlotParams>(Json::parse(s), json::TagForm::FromPython);
        } catch (const Error& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    EXPECT_EQ(err(R"({"plot_type": 0, "plot_params": [[]]})"), "");
    EXPECT_EQ(err(R"({"plot_type": 1, "plot_params": [[]]})"),
              "invalid value: integer `1`, expected variant index 0 <= i < 1");
    EXPECT_EQ(err(R"({"plot_type": "LayeredPlot", "plot_params": {}})"), "missing field `layers`");
    // Compare the first case: [[]] is the record in array form with an empty `layers` list, while
    // [] is the record with no fields at all.
    EXPECT_EQ(err(R"({"plot_type": "LayeredPlot", "plot_params": []})"),
              "invalid length 0, expected struct LayeredPlotRenderParams with 1 element");
    EXPECT_EQ(err(R"({"plot_type": "LayeredPlot", "plot_params": {"layers": [["A"]]}})"),
              "invalid length 1, expected struct LayerParams with 2 elements");
    EXPECT_EQ(err(R"({"plot_type": "LayeredPlot", "plot_params": {"layers": [{"layer_type": "A"}]}})"),
              "missing field `layer_params`");
    EXPECT_EQ(err(R"({"plot_type": "LayeredPlot", "plot_params": {"layers": [{"layer_type": 1, "layer_params": 1}]}})"),
              "invalid type: integer `1`, expected a string");
    EXPECT_EQ(err(R"({"plot_type": "LayeredPlot", "plot_params": {"layers": 1}})"),
              "invalid type: integer `1`, expected a sequence");
    EXPECT_EQ(err(R"({"plot_type": "LayeredPlot", "plot_params": 1})"),
              "invalid type: integer `1`, expected struct LayeredPlotRenderParams");
    EXPECT_EQ(err(R"({"plot_type": "Layered", "plot_params": 1})"),
              "unknown variant `Layered`, expected `LayeredPlot`");
}

TEST(JsonReader, UnionOfOwnType) {
    Opacity u = json::read<Opacity>(Json::parse(R"({"opacity_params": 0.5, "opacity_mode": "UniformOpacity"})"));
    EXPECT_TRUE(u.uniform);
    EXPECT_EQ(u.value, 0.5f);
    Opacity i = json::read<Opacity>(Json::parse(R"(["InstancedOpacity", [2]])"));
    EXPECT_FALSE(i.uniform);
    EXPECT_EQ(i.value, 2.0f);
    // "Uniform" is a valid tag of Mode, but here the names must match in full.
    EXPECT_EQ(json_error_of<Opacity>(Json::parse(R"({"opacity_mode": "Uniform", "opacity_params": 1})")),
              "unknown variant `Uniform`, expected `UniformOpacity` or `InstancedOpacity`");
}

TEST(JsonParse, NestingBound) {
    // A depth of 3 gives [[[]]].
    const auto lists = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // A depth of 2 gives {"a":{"a":1}}. The innermost number adds no level, which is why
    // objects(max) must still parse.
    const auto objects = [](std::size_t depth) {
        std::string text;
        for (std::size_t i = 0; i < depth; ++i) text += "{\"a\":";
        return text + "1" + std::string(depth, '}');
    };
    // An empty `failure` means that the text must parse.
    struct Case {
        std::string text;
        std::optional<json::ParseFailure> failure;
    };
    const std::size_t max = json::kMaxNesting;
    // The third case reaches the bound exactly: the object and its list are two levels and the
    // inner lists add max - 2. The object under `b` then opens after those have closed, so it
    // passes only if closing a container lowers the depth again. The run of 100,000 unclosed
    // brackets must report TooDeep, not Invalid, so the bound has to be applied before the end of
    // the text is reached.
    for (const Case& c : {Case{lists(max), std::nullopt}, Case{objects(max), std::nullopt},
                          Case{"{\"a\": [" + lists(max - 2) + ", 2], \"b\": {}}", std::nullopt},
                          Case{lists(max + 1), json::ParseFailure::TooDeep},
                          Case{objects(max + 1), json::ParseFailure::TooDeep},
                          Case{"{\"a\":" + lists(100'000) + "}", json::ParseFailure::TooDeep},
                          Case{std::string(100'000, '['), json::ParseFailure::TooDeep},
                          Case{"[1, 2", json::ParseFailure::Invalid}, Case{"", json::ParseFailure::Invalid},
                          Case{"{} x", json::ParseFailure::Invalid}}) {
        auto parsed = json::parse_bounded(c.text);
        if (c.failure) {
            // Some of these texts are hundreds of thousands of characters long, so the message
            // shows only the first 80.
            ASSERT_TRUE(std::holds_alternative<json::ParseFailure>(parsed)) << c.text.substr(0, 80);
            EXPECT_EQ(std::get<json::ParseFailure>(parsed), *c.failure) << c.text.substr(0, 80);
        } else {
            ASSERT_TRUE(std::holds_alternative<Json>(parsed)) << c.text.substr(0, 80);
            EXPECT_EQ(std::get<Json>(parsed), Json::parse(c.text));
        }
    }
}

namespace {
// The failure of parsing `text`, or none when it parses.
std::optional<json::ParseFailure> parse_failure_of(std::string_view text) {
    auto parsed = json::parse_bounded(text);
    // An empty optional never equals a ParseFailure, so a text that wrongly parses fails the
    // comparison with Invalid.
    if (const auto* failure = std::get_if<json::ParseFailure>(&parsed)) return *failure;
    return std::nullopt;
}
}  // namespace

// Store documents are read as zarr-python writes and reads them: the bare
// tokens NaN, Infinity and -Infinity are floats, and a number beyond the
// double range is an infinity (a number below it still reads as zero).
TEST(JsonParse, NonFiniteNumbersOfStoreDocuments) {
    const double inf = std::numeric_limits<double>::infinity();
    // This is 10^399, written without a point or an exponent. It looks like an integer but is
    // beyond the double range, so it must come out as a floating point infinity.
    const std::string digits400 = "1" + std::string(399, '0');
    struct Case {
        std::string text;
        double value;
    };
    // The value decides, not the exponent alone. 0.001e312 is 1e309 and overflows, while
    // 0.00001e313 is 1e308 and stays finite. 10000e-328 is 1e-324, less than half the smallest
    // positive double, so it rounds to zero, and zero with a huge exponent is still zero. One
    // exponent is too large even for a 64-bit integer.
    for (const Case& c : {Case{"NaN", std::nan("")}, Case{"Infinity", inf}, Case{"-Infinity", -inf},
                          Case{"1e999", inf}, Case{"-1e400", -inf}, Case{"1E+999", inf}, Case{digits400, inf},
                          Case{"-" + digits400, -inf}, Case{"0.001e312", inf}, Case{"1e99999999999999999999", inf},
                          Case{"0.00001e313", 1e308}, Case{"1e-400", 0.0}, Case{"-1e-400", -0.0},
                          Case{"10000e-328", 0.0}, Case{"0e99999", 0.0}}) {
        // Each number is tried directly after an opening bracket and again deep inside an object,
        // after another item. The choice of `v` below depends on these two shapes.
        for (const std::string& doc : {"[" + c.text + "]", "{\"a\": {\"b\": [1, " + c.text + "]}}"}) {
            SCOPED_TRACE(doc.substr(0, 80));
            auto parsed = json::parse_bounded(doc);
            ASSERT_TRUE(std::holds_alternative<Json>(parsed));
            const Json& j = std::get<Json>(parsed);
            const Json& v = j.is_array() ? j[0] : j["a"]["b"][1];
            ASSERT_TRUE(v.is_number_float()) << v.type_name();
            const double d = v.get<double>();
            if (std::isnan(c.value)) {
                EXPECT_TRUE(std::isnan(d)) << d;
            } else {
                EXPECT_EQ(d, c.value);
                // -0.0 and 0.0 compare equal, so the sign needs its own check: -1e-400 must keep
                // its minus when it becomes zero.
                EXPECT_EQ(std::signbit(d), std::signbit(c.value));
            }
        }
    }
    // Inside strings the words are text; only the exact tokens are numbers.
    auto parsed = json::parse_bounded(R"({"NaN": "Infinity", "x": "-Infinity"})");
    ASSERT_TRUE(std::holds_alternative<Json>(parsed));
    // The JSON library takes a braced list of two-item lists that each start with a string as an
    // object, so this builds two members and not nested arrays.
    EXPECT_EQ(std::get<Json>(parsed), Json({{"NaN", "Infinity"}, {"x", "-Infinity"}}));
    // The tokens are matched by exact case and must end where the word ends, so NaN1 and NaNNaN
    // fail. Only Infinity may carry a sign, only a minus, and with no space after it. Accepting
    // NaN does not make a trailing comma valid.
    for (const char* text : {"nan", "-NaN", "+Infinity", "infinity", "Inf", "-Inf", "NaN1", "[NaN,]", "Infinityx",
                             "[- Infinity]", "NaNNaN"})
        EXPECT_EQ(parse_failure_of(text), json::ParseFailure::Invalid) << text;
}

// A surrogate escape without its other half (Python's json module writes a
// lone surrogate of a str so, and zarr-python reads it back) reads as U+FFFD;
// pairs read as their character, and a lone half beside a pair leaves the
// pair whole.  Surrogates encoded as UTF-8 bytes stay invalid.
TEST(JsonParse, LoneSurrogateEscapesReadAsReplacementCharacters) {
    const std::string fffd = "\xEF\xBF\xBD", grin = "\xF0\x9F\x98\x80";
    struct Case {
        std::string text;
        std::string value;
    };
    for (const Case& c : {Case{R"("\ud800")", fffd}, Case{R"("\udc00")", fffd}, Case{R"("\udfff")", fffd},
                          Case{R"("bad \ud800 half")", "bad " + fffd + " half"},
                          Case{R"("tail \ud83d")", "tail " + fffd}, Case{R"("\ud800\u0041")", fffd + "A"},
                          Case{R"("\ud800x")", fffd + "x"}, Case{R"("\ud800\n")", fffd + "\n"},
                          Case{R"("\ud800\\")", fffd + "\\"}, Case{R"("\ude00\ud83d")", fffd + fffd},
                          Case{R"("\ud83d\ude00")", grin}, Case{R"("\uD83D\uDE00")", grin},
                          Case{R"("\ud800\ud83d\ude00")", fffd + grin},
                          Case{R"("\ud83d\ud83d\ude00\ude00")", fffd + grin + fffd}}) {
        SCOPED_TRACE(c.text);
        // The same string serves as a key and as a list item, so both places where strings occur
        // are covered.
        auto parsed = json::parse_bounded("{" + c.text + ": [" + c.text + "]}");
        ASSERT_TRUE(std::holds_alternative<Json>(parsed));
        EXPECT_EQ(std::get<Json>(parsed), Json({{c.value, Json::array({c.value})}}));
    }
    // Leniency towards a lone half does not extend to what follows it: a malformed escape or a
    // missing closing quote still fails. The last two texts hold U+D800 and U+DFFF as raw bytes
    // instead of escapes.
    for (const char* text : {R"("\ud800\u12g4")", R"("\ud800\u")", R"("\ud800\x")", R"("\ud800)", R"("\ud8")",
                             "\"\xed\xa0\x80\"", "\"\xed\xbf\xbf\""})
        EXPECT_EQ(parse_failure_of(text), json::ParseFailure::Invalid) << text;
}

// A document is the whole text: only whitespace may follow it, and a NUL
// byte does not end the text early.
TEST(JsonParse, NothingButWhitespaceAfterTheDocument) {
    using namespace std::string_literals;
    // The s suffix keeps the NUL bytes. Built from a plain literal, a std::string would end at the
    // first NUL, and the first text would shrink to a valid document.
    for (const std::string& text : {"{\"a\": 1}\0 garbage"s, "{\"a\": 1}\0"s, "[1]\0[2]"s, "[1] [2]"s, "1 2"s,
                                    "{}}"s, "\0{}"s, "[1\0]"s, "\"a\0\""s, "NaN\0"s})
        EXPECT_EQ(parse_failure_of(text), json::ParseFailure::Invalid) << text;
    // An escaped NUL inside a string is allowed, in contrast to the raw NUL byte refused above.
    for (const std::string& text : {"{\"a\": 1} \n\t\r "s, " \r\n\t[1]"s, "\"a\\u0000b\""s})
        EXPECT_EQ(parse_failure_of(text), std::nullopt) << text;
}

// Everything else reads exactly as a strict JSON parser reads it: the same
// values with the same number kinds and member order, and the same texts
// refused.
TEST(JsonParse, OtherwiseAStrictJsonParser) {
    // Several numbers straddle a change of kind: 18446744073709551615 is still an unsigned integer
    // and the next one up becomes a float, as happens below -9223372036854775808. The list also
    // has a repeated key, a subnormal number, the largest finite double and a leading byte order
    // mark.
    const std::string valid[] = {
        R"({"b": 1, "a": [true, false, null], "b": {"c": 2}})",
        "0", "-0", "7", "-7", "18446744073709551615", "18446744073709551616", "-9223372036854775808",
        "-9223372036854775809", "1.5e3", "1E-2", "2.5", "1.0", "-0.0", "4e-320", "1.7976931348623157e308",
        "123456789012345678901234567890", "0.1000000000000000055511151231257827",
        R"("\u00e9\ud83d\ude00\n\t\"\\\/\b\f\r")", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\x7f\"", "\"\xef\xbf\xbd\"",
        "\xEF\xBB\xBF{\"a\": 1}", " [ ] ", "{ }", "[[], {}, [[]], \"\"]", "true", "null",
    };
    for (const std::string& text : valid) {
        SCOPED_TRACE(text);
        auto parsed = json::parse_bounded(text);
        ASSERT_TRUE(std::holds_alternative<Json>(parsed));
        // Comparing with == would let 1 pass for 1.0, so the written texts are compared, which
        // also shows the member order. type() adds the difference between signed and unsigned
        // integers, which are written alike, though only for the outermost value.
        EXPECT_EQ(std::get<Json>(parsed).dump(), Json::parse(text).dump());
        EXPECT_EQ(std::get<Json>(parsed).type(), Json::parse(text).type());
    }
    // The byte strings cover a byte that UTF-8 never uses, an overlong form, a surrogate, a code
    // point above U+10FFFF and a cut-off sequence. Near the end stands an incomplete byte order
    // mark.
    const std::string invalid[] = {
        "\"\xff\"", "\"\xc0\xaf\"",
        "\"\xed\xa0\x80\"", "\"\xf4\x90\x80\x80\"", "\"\xe2\x82\"", "\"\x01\"", "\"a\nb\"", "01", "-01", "1.",
        ".5", "+1", "1e", "1e+", "-", "-a", "[1,]", "{\"a\":1,}", "{'a':1}", "tru", "nul", "[1 2]", "{\"a\" 1}",
        "{1:2}", "{\"a\"}", "\"abc", "\"\\x\"", "\"\\u12\"", "\"\\u12g4\"", "[", "]", "", "  ", "\xEF\xBB{}", "{,}",
        "[,1]",
    };
    for (const std::string& text : invalid) {
        // Tests the table itself: a text that the reference parser accepts would not belong in
        // this list.
        EXPECT_FALSE(Json::accept(text)) << text;
        EXPECT_EQ(parse_failure_of(text), json::ParseFailure::Invalid) << text;
    }
}

namespace {
// The failure of a read, for its path and note.
template <class T>
json::ReadFailure failure_of(const Json& v) {
    try {
        (void)json::read<T>(v);
    } catch (const json::ReadFailure& f) {
        return f;
    }
    // A read that succeeds yields this marker, so the calling test goes on to its comparisons
    // instead of stopping here.
    return json::ReadFailure("<no failure>");
}
}  // namespace

// Failures carry the key path to the value that failed (fields, union keys,
// list items and map entries, in either form of a record) and a note on the
// expected form where the text lacks it; the text itself is unchanged.
TEST(JsonReader, FailuresCarryTheKeyPath) {
    // The path follows the form of the input: an object gives names (list[2]) and an array gives
    // positions ([2][1]). A missing field or a value of the wrong overall shape fails at the outer
    // value, so its path is empty and the note says what was expected. A map key with a space is
    // written in quotes and brackets.
    const struct {
        std::function<json::ReadFailure(const Json&)> read;
        const char* input;
        const char* path;
        const char* note;
    } cases[] = {
        {failure_of<Rec>, R"({"r": 1, "list": [1, 2, "x"]})", "list[2]", ""},
        {failure_of<Rec>, R"([1, null, [1, 2.5]])", "[2][1]", ""},
        {failure_of<Rec>, R"({"r": 1})", "", "`list` takes a list, each item an integer (i32)"},
        {failure_of<Rec>, R"({"list": []})", "", "`r` takes an integer (u8)"},
        {failure_of<Rec>, R"({"r": 1, "list": [], "color": "Pink"})", "color", ""},
        {failure_of<Mode>, R"({"mode": "Instanced", "params": {"a": null}})", "params.a", ""},
        {failure_of<Mode>, R"({"params": {"a": null}, "mode": "Instanced"})", "params.a", ""},
        {failure_of<Mode>, R"({"mode": "Other", "params": 1})", "mode", ""},
        {failure_of<Mode>, R"(["Instanced", [true]])", "[1][0]", ""},
        {failure_of<Mode>, R"([0.5, 1])", "", "expected {\"mode\": ..., \"params\": ...}"},
        {failure_of<Mode>, R"({"mode": "Uniform"})", "", "expected {\"mode\": ..., \"params\": ...}"},
        {failure_of<NumericData>, R"([0.25, 0.5])", "", "expected a column {\"dtype\": ..., \"values\": [...]}"},
        {failure_of<NumericData>, R"({"dtype": "Uint16", "values": [1, 70000]})", "values[1]", ""},
        {failure_of<std::unordered_map<std::string, float>>, R"({"a b": 1, "c": null})", "c", ""},
        {failure_of<std::map<std::string, float>>, R"({"a b": null})", "[\"a b\"]", ""},
        {failure_of<std::pair<float, float>>, R"([1, "2"])", "[1]", ""},
        {failure_of<std::optional<std::vector<float>>>, R"([1, null])", "[1]", ""},
    };
    for (const auto& c : cases) {
        const json::ReadFailure f = c.read(Json::parse(c.input));
        EXPECT_EQ(f.path(), c.path) << c.input << ": " << f.message();
        EXPECT_EQ(f.note(), c.note) << c.input << ": " << f.message();
    }
    // Items of a flat array (a long list of numbers) are located like others.
    std::vector<std::int64_t> many(40, 7);
    // 300 does not fit u8 while the other 39 items do, so the failure must point at index 33.
    many[33] = 300;
    // The flat array takes raw bytes, so the buffer is sized in bytes (40 items of 8 make 320) and
    // filled by memcpy. The kind has to match the item type, since the bytes themselves do not
    // tell it.
    const Json flat = json::make_flat(json::FlatKind::I64, [&] {
        json::FlatBytes b(many.size() * sizeof(std::int64_t));
        std::memcpy(b.data(), many.data(), b.size());
        return b;
    }());
    EXPECT_EQ(failure_of<std::vector<std::uint8_t>>(flat).path(), "[33]");
    EXPECT_EQ(failure_of<std::vector<float>>(Json::parse(R"([1, 2, {}])")).path(), "[2]");

    const json::ReadFailure f = failure_of<Rec>(Json::parse(R"({"r": 1, "list": [1, 2, "x"]})"));
    EXPECT_EQ(f.message(), "invalid type: string \"x\", expected i32");
    // A given key is put in front of the path, with a dot before a named step.
    EXPECT_EQ(f.located("layer_params"), "key `layer_params.list[2]`: invalid type: string \"x\", expected i32");
    // The second argument drops that many steps from the start of the path: without `list`, only
    // [2] is left to follow the key.
    EXPECT_EQ(f.located("layer_params", 1), "key `layer_params[2]`: invalid type: string \"x\", expected i32");
    EXPECT_EQ(f.located(), "key `list[2]`: invalid type: string \"x\", expected i32");
    // The failure lies at the record itself, so there is no key prefix, and the note follows the
    // message in parentheses.
    const json::ReadFailure m = failure_of<Rec>(Json::parse(R"({"list": []})"));
    EXPECT_EQ(m.located(), "missing field `r` (`r` takes an integer (u8))");

    // Only a bare number in brackets is an index. A quoted key that looks like a number, empty
    // brackets, trailing letters and a number too large for the result give no index.
    EXPECT_EQ(json::index_of_step("[12]"), 12u);
    for (const char* step : {".a", "[\"1\"]", "[]", "[1x]", "[99999999999999999999999]"})
        EXPECT_FALSE(json::index_of_step(step)) << step;
}
