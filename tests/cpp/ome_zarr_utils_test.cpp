// OME-Zarr dimension orders, space units and channel settings.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "zelto_zarr/layers/ome_zarr_utils.hpp"

using namespace zelto::zarr::layers;

namespace {

// Checks how dimension orders, unit names and channel settings are turned into typed values.
// OmeDimensionOrder::parse() returns either an order or an error text, and parsed() folds both
// into one string so that good and bad inputs share a table. Channel settings go through the JSON
// reader, where refused input throws.
std::string parsed(const std::string& text) {
    auto r = OmeDimensionOrder::parse(text);
    if (auto* e = std::get_if<std::string>(&r)) return "error: " + *e;
    return std::get<OmeDimensionOrder>(r).to_string();
}

}  // namespace

TEST(OmeZarrUtils, DimensionOrderText) {
    // Some rows break several rules and fix which is reported: "TQ" names the bad letter, not the
    // missing X; "TZCYXX" is too long before it is a duplicate; "" and "ZY" miss X, which is
    // checked before Y. The two bytes \xc3\xa9 are one UTF-8 character and are reported whole.
    const std::pair<std::string, std::string> cases[] = {
        {"yx", "YX"},
        {"YX", "YX"},
        {"xy", "XY"},
        {"tczyx", "TCZYX"},
        {"", "error: OmeDimensionOrder must contain X"},
        {"ZY", "error: OmeDimensionOrder must contain X"},
        {"ZX", "error: OmeDimensionOrder must contain Y"},
        {"Y X", "error: Invalid dimension character ' '"},
        {"YXA", "error: Invalid dimension character 'A'"},
        {"YX\xc3\xa9", "error: Invalid dimension character '\xc3\xa9'"},
        {"TZCYXX", "error: Too many dimensions: 6"},
        {"XYX", "error: Duplicate dimension 'X'"},
        {"YYXX", "error: Duplicate dimension 'Y'"},
        {"TQ", "error: Invalid dimension character 'Q'"},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(parsed(text), want) << text;
}

TEST(OmeZarrUtils, AxisPositions) {
    // std::get throws if the parse gave an error text, so a failed parse ends the test here.
    const auto o = std::get<OmeDimensionOrder>(OmeDimensionOrder::parse("CZYX"));
    EXPECT_EQ(o.position(OmeDim::C), 0u);
    EXPECT_EQ(o.position(OmeDim::X), 3u);
    // An axis that is not in the order gives an empty result, not an index.
    EXPECT_FALSE(o.position(OmeDim::T).has_value());
}

TEST(OmeZarrUtils, SpaceUnits) {
    const auto um = axis_unit_space_to_coefficient_and_exponent("micrometer");
    ASSERT_TRUE(um);
    EXPECT_EQ(um->coefficient, 1.0);
    EXPECT_EQ(um->power, -6);
    // Units are lengths in metres, split into coefficient and power of ten: a foot is 0.3048 m, so
    // 3.048 and -1.
    const auto ft = axis_unit_space_to_coefficient_and_exponent("foot");
    EXPECT_EQ(ft->coefficient, 3.048);
    EXPECT_EQ(ft->power, -1);
    const auto pc = axis_unit_space_to_coefficient_and_exponent("parsec");
    EXPECT_EQ(pc->coefficient, 3.0857);
    EXPECT_EQ(pc->power, 16);
    // Unknown names give an empty result, so a caller has to test it before using the fields.
    EXPECT_FALSE(axis_unit_space_to_coefficient_and_exponent("furlong"));
}

TEST(OmeZarrUtils, MaskChannelForms) {
    using zelto::Json;
    // The object form and the positional list must read alike. In the list the channel index comes
    // first and stroked second, and later entries may be left out.
    const auto obj = zelto::json::read<OmeZarrBitmaskChannelSetting>(Json::parse(R"({"c_index": 2})"));
    const auto arr = zelto::json::read<OmeZarrBitmaskChannelSetting>(Json::parse("[2]"));
    const auto stroked = zelto::json::read<OmeZarrBitmaskChannelSetting>(Json::parse("[2, true]"));
    const zelto::layers::BitmaskChannelSettings defaults;
    EXPECT_EQ(obj.c_index, 2u);
    EXPECT_EQ(arr.c_index, 2u);
    // A missing stroke_color keeps the default of the settings type, whatever that is, so the
    // check compares with a default object.
    EXPECT_EQ(obj.settings.stroke_color.has_value(), defaults.stroke_color.has_value());
    EXPECT_TRUE(obj.settings.filled);
    EXPECT_FALSE(arr.settings.stroked);
    EXPECT_TRUE(stroked.settings.stroked);
    // An explicit null means no stroke colour.
    const auto null_stroke =
        zelto::json::read<OmeZarrBitmaskChannelSetting>(Json::parse(R"({"c_index": 0, "stroke_color": null})"));
    EXPECT_FALSE(null_stroke.settings.stroke_color.has_value());
    // c_index has no default, so leaving it out is an error even when other settings are given.
    EXPECT_THROW(zelto::json::read<OmeZarrBitmaskChannelSetting>(Json::parse(R"({"stroked": true})")), zelto::Error);
    EXPECT_THROW(zelto::json::read<OmeZarrChannelSetting>(Json::parse("[0, [0, 1]]")), zelto::Error);
    EXPECT_THROW(zelto::json::read<OmeZarrChannelSetting>(Json::parse(R"({"c_index": 0, "color": [1, 1, 1]})")),
                 zelto::Error);
}
