/*
 * Checks the shader text and the upload plan that are built for the channels of a bitmask layer.
 * plan_channel turns one channel's settings into uniform values, a list of texture uploads and the
 * WGSL getters that read them, while a running binding number passes from channel to channel.
 * Dispatchers then choose a channel's getter by index, and the colormap functions are gathered
 * over the plans so that they can be shared. No test here needs a GPU: each works on strings and
 * plain values.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "zelto_core/layers/bitmask_layer.hpp"

namespace {

using zelto::ColorMode;
using zelto::EmphasisCriteria;
using zelto::NumericData;
using zelto::OpacityMode;
using zelto::Rgb;
using zelto::SizeMode;
using zelto::layers::BitmaskChannelSettings;
namespace bm = zelto::layers::bitmask_layer;
namespace tmpl = zelto::shader_modules::bitmask_channel;

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    // The search resumes one character after each hit, so overlapping matches count too: "aa"
    // occurs twice in "aaa".
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

NumericData u8(std::vector<std::uint8_t> v) { return NumericData(std::move(v)); }

TEST(BitmaskChannelShader, DispatcherHasOneCasePerChannelAndADefault) {
    const std::string_view dispatch = zelto::shader_modules::embedded_template(tmpl::CHANNEL_SCALAR_DISPATCH);
    // A switch is written out with one case per channel because WGSL has no function pointers to
    // index by channel. The default case gives an index past the last channel a defined result.
    EXPECT_EQ(bm::channel_dispatch(dispatch, "stroke_width", 3),
              "fn get_channel_stroke_width(channel_index: u32, label_index: u32) -> f32 {\n"
              "    switch channel_index {\n"
              "        case 0u: { return get_channel_stroke_width_0(label_index); }\n"
              "        case 1u: { return get_channel_stroke_width_1(label_index); }\n"
              "        case 2u: { return get_channel_stroke_width_2(label_index); }\n"
              "        default: { return 0.0; }\n"
              "    }\n"
              "}\n");
    const std::string all = bm::channel_dispatchers(3);
    for (const char* name : {"fill_color", "stroke_color", "fill_opacity", "stroke_opacity", "stroke_width",
                             "is_filtered_in", "is_selected_in"}) {
        // The parameter list is part of the search text because it sets the dispatcher apart from
        // the getters of single channels, which take no channel_index.
        EXPECT_EQ(count(all, "fn get_channel_" + std::string(name) + "(channel_index: u32"), 1u) << name;
        // With three channels the last case has index 2.
        EXPECT_EQ(count(all, "return get_channel_" + std::string(name) + "_2(label_index)"), 1u) << name;
    }
    // The two colour dispatchers default to black, and the two filter and selection ones to true.
    EXPECT_EQ(count(all, "default: { return vec3<f32>(0.0, 0.0, 0.0); }"), 2u);
    EXPECT_EQ(count(all, "default: { return true; }"), 2u);
    // A brace pair left over would be a template placeholder that was never filled in, which is
    // not valid WGSL.
    EXPECT_EQ(all.find("{{"), std::string::npos);
}

// Constants need no texture, so the binding number comes back as it went in and the getters read
// u.channels[2] alone.
TEST(BitmaskChannelShader, UniformChannelReadsOnlyItsUniformRecord) {
    BitmaskChannelSettings s;  // the defaults: black fill and stroke, opacities 1, width 1
    s.fill_color = ColorMode{ColorMode::Value(Rgb{255, 0, 51})};
    // An absent setting takes the same values as the defaults: opaque black here, and 1 for the
    // stroke width below.
    s.stroke_color = std::nullopt;
    s.fill_opacity = OpacityMode{OpacityMode::Value(0.25f)};
    s.stroke_width = std::nullopt;
    std::uint32_t next = 7;
    const bm::ChannelPlan plan = bm::plan_channel(2, s, next);
    EXPECT_EQ(next, 7u);
    EXPECT_EQ(plan.first_binding, 7u);
    EXPECT_TRUE(plan.uploads.empty());
    EXPECT_EQ(plan.fill_color.mode, 0u);
    // Bytes become fractions of 255, so 51 gives 0.2; the fourth component is always added as 1.
    EXPECT_EQ(plan.fill_color.static_color, (std::array<float, 4>{1.0f, 0.0f, 0.2f, 1.0f}));
    EXPECT_EQ(plan.stroke_color.static_color, (std::array<float, 4>{0.0f, 0.0f, 0.0f, 1.0f}));
    EXPECT_EQ(plan.fill_opacity, 0.25f);
    EXPECT_EQ(plan.stroke_opacity, 1.0f);
    EXPECT_EQ(plan.stroke_width, 1.0f);
    // The whole text is compared, so even a change of spacing in the templates has to be repeated
    // here. With no criteria, both emphasis getters reduce to "return true".
    EXPECT_EQ(plan.wgsl,
              "fn get_channel_fill_color_2(label_index: u32) -> vec3<f32> {\n"
              "    return u.channels[2].fill_color_static.rgb;\n}\n\n"
              "fn get_channel_stroke_color_2(label_index: u32) -> vec3<f32> {\n"
              "    return u.channels[2].stroke_color_static.rgb;\n}\n\n"
              "fn get_channel_fill_opacity_2(label_index: u32) -> f32 {\n"
              "    return u.channels[2].fill_opacity;\n}\n\n"
              "fn get_channel_stroke_opacity_2(label_index: u32) -> f32 {\n"
              "    return u.channels[2].stroke_opacity;\n}\n\n"
              "fn get_channel_stroke_width_2(label_index: u32) -> f32 {\n"
              "    return u.channels[2].stroke_width;\n}\n\n"
              "fn get_channel_is_filtered_in_2(instance_index: u32) -> bool {\n    return true;\n}\n\n"
              "fn get_channel_is_selected_in_2(instance_index: u32) -> bool {\n    return true;\n}\n");
}

TEST(BitmaskChannelShader, PerObjectEncodingsTakeConsecutiveBindings) {
    BitmaskChannelSettings s;
    // Three different element types on purpose: each column must get the texture type of its own
    // data, not that of the first one.
    s.fill_color = ColorMode{ColorMode::Value(zelto::InstancedRgbParams{
        u8({1, 2}), NumericData(std::vector<std::int16_t>{3, 4}), NumericData(std::vector<float>{5, 6})})};
    s.stroke_color = ColorMode{ColorMode::Value(zelto::CategoricalParams{
        NumericData(std::vector<std::int32_t>{-1, 23}), zelto::CategoricalColormap::Category10})};
    s.stroke_opacity = OpacityMode{OpacityMode::Value(zelto::InstancedOpacityParams{NumericData(std::vector<float>{1, 0.5f})})};
    s.stroke_width = SizeMode{SizeMode::Value(zelto::InstancedSizeParams{u8({2, 3})})};
    s.filtering_criteria.push_back(
        EmphasisCriteria{EmphasisCriteria::Value(zelto::CategoricalCriteriaParams{u8({1, 2}), {1}})});
    s.selection_criteria.push_back(EmphasisCriteria{EmphasisCriteria::Value(
        zelto::QuantitativeCriteriaParams{NumericData(std::vector<float>{0, 1}), 0.5f, std::nullopt, {}, {}})});
    std::uint32_t next = 5;
    const bm::ChannelPlan plan = bm::plan_channel(1, s, next);
    // Three RGB columns, labels and palette for the stroke, one texture each for opacity and
    // width, and one for each of the two criteria make nine, so bindings 5 to 13 are taken and 14
    // is the next one free.
    EXPECT_EQ(next, 5u + 9u);
    std::vector<std::string> labels;
    for (const auto& up : plan.uploads) labels.push_back(up.label);
    ASSERT_EQ(labels.size(), 9u);
    // The order of the uploads is the order of the bindings checked below. Only the first seven
    // labels are compared; the two that remain belong to the criteria.
    EXPECT_EQ(std::vector<std::string>(labels.begin(), labels.begin() + 7),
              (std::vector<std::string>{"channel 1 fill_color r Texture", "channel 1 fill_color g Texture",
                                        "channel 1 fill_color b Texture", "channel 1 stroke_color labels Texture",
                                        "channel 1 stroke_color palette Texture",
                                        "channel 1 stroke_opacity values Texture",
                                        "channel 1 stroke_width values Texture"}));
    // A palette has no data column behind it: the pointer is null and the colours travel in the
    // palette field instead, ten of them for Category10. Code that walks the uploads must tell the
    // two kinds apart before it reads the column.
    EXPECT_EQ(plan.uploads[4].column, nullptr);
    EXPECT_EQ(plan.uploads[4].palette.size(), 10u);
    EXPECT_EQ(plan.fill_color.mode, 1u);
    EXPECT_EQ(plan.stroke_color.mode, 3u);
    // With per-object data the uniform fields keep 1, as the values themselves come from the
    // textures.
    EXPECT_EQ(plan.stroke_opacity, 1.0f);
    EXPECT_EQ(plan.stroke_width, 1.0f);

    const std::string& w = plan.wgsl;
    // The sampled type follows the column: uint8 becomes u32, int16 becomes i32 and float stays
    // f32. Palettes are f32 whatever the labels are.
    EXPECT_NE(w.find("@group(0) @binding(5) var channel_fill_color_r_1: texture_2d<u32>;"), std::string::npos);
    EXPECT_NE(w.find("@group(0) @binding(6) var channel_fill_color_g_1: texture_2d<i32>;"), std::string::npos);
    EXPECT_NE(w.find("@group(0) @binding(7) var channel_fill_color_b_1: texture_2d<f32>;"), std::string::npos);
    EXPECT_NE(w.find("@group(0) @binding(8) var channel_stroke_color_labels_1: texture_2d<i32>;"), std::string::npos);
    EXPECT_NE(w.find("@group(0) @binding(9) var channel_stroke_color_palette_1: texture_2d<f32>;"), std::string::npos);
    EXPECT_NE(w.find("@group(0) @binding(10) var channel_stroke_opacity_values_1: texture_2d<f32>;"), std::string::npos);
    EXPECT_NE(w.find("@group(0) @binding(11) var channel_stroke_width_values_1: texture_2d<u32>;"), std::string::npos);
    EXPECT_NE(w.find("@binding(12)"), std::string::npos);
    EXPECT_NE(w.find("@binding(13)"), std::string::npos);
    EXPECT_NE(w.find("fn get_channel_is_filtered_in_1(instance_index: u32) -> bool"), std::string::npos);
    EXPECT_NE(w.find("fn get_channel_is_selected_in_1(instance_index: u32) -> bool"), std::string::npos);
    EXPECT_EQ(w.find("{{"), std::string::npos);
}

TEST(BitmaskChannelShader, QuantitativeColoursShareOneColormapFunction) {
    auto quantitative = [](zelto::QuantitativeColormap c, bool reverse, std::optional<std::pair<float, float>> domain) {
        return ColorMode{ColorMode::Value(
            zelto::QuantitativeParams{NumericData(std::vector<float>{0.5f}), c, reverse, domain})};
    };
    BitmaskChannelSettings a, b;
    // The domain runs downwards and the reverse flag is set as well. Both must reach the plan as
    // given, without the bounds being sorted or the flag being folded into them.
    a.stroke_color = quantitative(zelto::QuantitativeColormap::Viridis, true, std::pair{10.0f, 0.0f});
    b.stroke_color = quantitative(zelto::QuantitativeColormap::Viridis, false, std::nullopt);
    b.fill_color = quantitative(zelto::QuantitativeColormap::Plasma, false, std::nullopt);
    std::uint32_t next = 2;
    const bm::ChannelPlan pa = bm::plan_channel(0, a, next);
    const bm::ChannelPlan pb = bm::plan_channel(1, b, next);
    // One column for the first channel and two for the second: 2 + 1 + 2 = 5. The second call goes
    // on from the number the first one left, which keeps bindings unique across channels.
    EXPECT_EQ(next, 5u);
    EXPECT_EQ(pa.stroke_color.mode, 5u);
    EXPECT_EQ(pa.stroke_color.reverse, 1u);
    EXPECT_EQ(pa.stroke_color.domain, (std::array<float, 2>{10.0f, 0.0f}));
    // Without a domain the range is 0 to 1; it isn't taken from the data, whose only value is 0.5.
    EXPECT_EQ(pb.stroke_color.domain, (std::array<float, 2>{0.0f, 1.0f}));
    EXPECT_NE(pa.wgsl.find("return viridis(x).rgb;"), std::string::npos);
    EXPECT_NE(pa.wgsl.find("u.channels[0].stroke_color_domain.x"), std::string::npos);

    const std::string maps = bm::colormap_functions({&pa, &pb});
    // Both channels use viridis, but WGSL rejects two functions of the same name in a module, so
    // it may appear only once.
    EXPECT_EQ(count(maps, "fn viridis("), 1u);
    EXPECT_EQ(count(maps, "fn plasma("), 1u);
    // The order isn't that of first use, since the first plan names only viridis.
    EXPECT_LT(maps.find("fn plasma("), maps.find("fn viridis("));
    EXPECT_EQ(bm::colormap_functions({}), "");
    // Plans are joined in the order given, with a line break between them and none after the last.
    EXPECT_EQ(bm::channel_functions({&pa, &pb}), pa.wgsl + "\n" + pb.wgsl);
}

TEST(BitmaskChannelShader, CustomPaletteColoursAreFractions) {
    BitmaskChannelSettings s;
    s.fill_color = ColorMode{ColorMode::Value(zelto::CategoricalCustomParams{u8({0}), {Rgb{255, 0, 51}}})};
    std::uint32_t next = 2;
    const bm::ChannelPlan plan = bm::plan_channel(0, s, next);
    ASSERT_EQ(plan.uploads.size(), 2u);
    // Upload 0 holds the labels and upload 1 the palette, with the colours scaled as for a
    // constant: 255 gives 1 and 51 gives 0.2, with alpha 1. Custom palettes have a mode of their
    // own, 4, where the built-in one above has 3.
    EXPECT_EQ(plan.uploads[1].palette, (std::vector<std::array<float, 4>>{{1.0f, 0.0f, 0.2f, 1.0f}}));
    EXPECT_EQ(plan.fill_color.mode, 4u);
    // Both placeholders are replaced wherever they stand in the text, and the index may have more
    // than one digit.
    EXPECT_EQ(bm::prepare_channel_color("{{stroke_or_fill_property}}/{{c_idx}}", "fill_color", 12), "fill_color/12");
}

}  // namespace
