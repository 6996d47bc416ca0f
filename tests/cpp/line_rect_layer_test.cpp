/*
 * Checks the line and rect layers at the points where C++ data meets WGSL. The uniform tests pass
 * a view, layer params and hand-filled ModuleUniforms through uniform_bytes, then read the block
 * back by member name using the layout tables. The shader tests plan the color, scalar and
 * emphasis modules first, because their WGSL and binding numbers go into shader_source, and then
 * count declarations in the resulting text. The last test covers the position columns that replace
 * the given ones when segments reach far beyond the view.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "wgsl_layout.hpp"
#include "zelto_core/color_mode.hpp"
#include "zelto_core/emphasis_mode.hpp"
#include "zelto_core/scalar_mode.hpp"

#include "zelto_core/layers/line_layer.hpp"
#include "zelto_core/layers/rect_layer.hpp"

using namespace zelto;
using namespace zelto::layers;
using zelto::wgsl_test::f32_member;
using zelto::wgsl_test::padding_is_zero;
using zelto::wgsl_test::u32_member;

namespace {

// Four different margins make a mixed-up side visible: the first two come off the width and the
// last two off the height. The camera scales x by 2 and y by 3 and shifts x by 0.5; in
// column-major order these are elements 0, 5 and 12.
ViewParams line_rect_view_200_by_100() {
    ViewParams v;
    v.width = 200;
    v.height = 100;
    v.margins = MarginParams{10.0f, 30.0f, 5.0f, 15.0f};
    v.camera_view = Mat4f{2, 0, 0, 0, 0, 3, 0, 0, 0, 0, 1, 0, 0.5f, 0, 0, 1};
    v.aspect_ratio_mode = AspectRatioMode::Cover;
    v.aspect_ratio_alignment_mode = AspectRatioAlignmentMode::End;
    return v;
}

}  // namespace

TEST(LineLayerUniforms, LayoutOfTheBlock) {
    // The x, y and stroke width units are set apart from the defaults, so the codes read back
    // below cannot come from untouched params.
    LineLayerParams p;
    p.data_unit_mode_x = UnitsMode::Pixels;
    p.data_unit_mode_y = UnitsMode::Normalized;
    p.stroke_width_unit_mode = UnitsMode::Normalized;
    // Sixteen different values, so a transposed or shifted copy of the matrix cannot pass.
    p.model_matrix = Mat4f{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    p.background_stroke_color = Rgb8{255, 0, 51};
    p.background_stroke_width = 3.0f;
    p.enable_background_stroke_width = true;
    p.enable_background_stroke_opacity = true;  // without a value: stays 0
    const LineLayer layer(line_rect_view_200_by_100(), p);
    // These values do not come from LineLayerParams: uniform_bytes takes them as an argument and
    // merges them with the view and the params into one block.
    LineLayer::ModuleUniforms m;
    m.stroke_color_mode = 5;
    m.stroke_color = {0.25f, 0.5f, 0.75f, 1.0f};
    m.stroke_color_reverse = 1;
    m.stroke_color_domain = {-1.0f, 4.0f};
    m.stroke_width = 2.5f;
    m.stroke_opacity = 0.75f;
    const auto b = layer.uniform_bytes(m);
    // Fatal on purpose: the reads below use offsets from the layout table and would run past a
    // shorter buffer.
    ASSERT_EQ(b.size(), kLineLayerUniforms.size);

    EXPECT_EQ(f32_member(b, kLineLayerUniforms, "layer_size"), 160.0f);  // 200 - 10 - 30
    EXPECT_EQ(f32_member(b, kLineLayerUniforms, "layer_size", 1), 80.0f);  // 100 - 5 - 15
    // WGSL alignment can leave gaps between members; the bytes in them must be zero, not leftover
    // memory.
    EXPECT_TRUE(padding_is_zero(b, kLineLayerUniforms));
    EXPECT_EQ(f32_member(b, kLineLayerUniforms, "camera_view"), 2.0f);
    EXPECT_EQ(f32_member(b, kLineLayerUniforms, "camera_view", 5), 3.0f);
    EXPECT_EQ(f32_member(b, kLineLayerUniforms, "camera_view", 12), 0.5f);
    // The codes are 0 for Pixels, 1 for Data and 2 for Normalized. The shader sees only these
    // numbers, so reordering the enum changes what it reads.
    EXPECT_EQ(u32_member(b, kLineLayerUniforms, "data_unit_mode_x"), 0u);
    EXPECT_EQ(u32_member(b, kLineLayerUniforms, "data_unit_mode_y"), 2u);
    EXPECT_EQ(f32_member(b, kLineLayerUniforms, "stroke_width"), 2.5f);
    EXPECT_EQ(u32_member(b, kLineLayerUniforms, "stroke_width_unit_mode"), 2u);
    EXPECT_EQ(f32_member(b, kLineLayerUniforms, "stroke_opacity"), 0.75f);
    EXPECT_EQ(u32_member(b, kLineLayerUniforms, "aspect_ratio_mode"), 2u);  // Cover
    EXPECT_EQ(u32_member(b, kLineLayerUniforms, "aspect_ratio_alignment_mode"), 2u);  // End
    for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(f32_member(b, kLineLayerUniforms, "model_matrix", i), float(i + 1));
    EXPECT_EQ(u32_member(b, kLineLayerUniforms, "stroke_color_mode"), 5u);
    EXPECT_EQ(f32_member(b, kLineLayerUniforms, "stroke_color"), 0.25f);
    EXPECT_EQ(f32_member(b, kLineLayerUniforms, "stroke_color", 3), 1.0f);
    EXPECT_EQ(u32_member(b, kLineLayerUniforms, "stroke_color_reverse"), 1u);
    EXPECT_EQ(f32_member(b, kLineLayerUniforms, "stroke_color_domain"), -1.0f);
    EXPECT_EQ(f32_member(b, kLineLayerUniforms, "stroke_color_domain", 1), 4.0f);
    // Each 8-bit channel is divided by 255, so {255, 0, 51} becomes 1, 0 and 0.2. Rgb8 carries no
    // alpha, and the fourth component is filled with 1.
    EXPECT_EQ(f32_member(b, kLineLayerUniforms, "background_stroke_color"), 1.0f);
    EXPECT_EQ(f32_member(b, kLineLayerUniforms, "background_stroke_color", 1), 0.0f);
    EXPECT_EQ(f32_member(b, kLineLayerUniforms, "background_stroke_color", 2), 51.0f / 255.0f);
    EXPECT_EQ(f32_member(b, kLineLayerUniforms, "background_stroke_color", 3), 1.0f);
    EXPECT_EQ(f32_member(b, kLineLayerUniforms, "background_stroke_opacity"), 0.0f);
    EXPECT_EQ(f32_member(b, kLineLayerUniforms, "background_stroke_width"), 3.0f);
    // The params above never set this flag, so it is on by default, unlike those for opacity and
    // width.
    EXPECT_EQ(u32_member(b, kLineLayerUniforms, "enable_background_stroke_color"), 1u);
    // The switch alone is not enough: opacity was enabled without a value, so the flag is written
    // as 0. Width had both, and its flag is 1.
    EXPECT_EQ(u32_member(b, kLineLayerUniforms, "enable_background_stroke_opacity"), 0u);
    EXPECT_EQ(u32_member(b, kLineLayerUniforms, "enable_background_stroke_width"), 1u);
}

// Pins what the shader receives when the caller sets nothing. An absent camera or model matrix has
// to arrive as the identity, since a zero matrix would collapse every point.
TEST(LineLayerUniforms, DefaultsWithoutCameraOrModel) {
    ViewParams v;
    const LineLayer layer(v, LineLayerParams{});
    const auto b = layer.uniform_bytes(LineLayer::ModuleUniforms{});
    const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    for (std::size_t i = 0; i < 16; ++i) {
        EXPECT_EQ(f32_member(b, kLineLayerUniforms, "camera_view", i), identity[i]);
        EXPECT_EQ(f32_member(b, kLineLayerUniforms, "model_matrix", i), identity[i]);
    }
    EXPECT_EQ(u32_member(b, kLineLayerUniforms, "data_unit_mode_x"), 1u);  // Data
    EXPECT_EQ(u32_member(b, kLineLayerUniforms, "data_unit_mode_y"), 1u);
    EXPECT_EQ(u32_member(b, kLineLayerUniforms, "stroke_width_unit_mode"), 0u);  // Pixels
    EXPECT_EQ(f32_member(b, kLineLayerUniforms, "stroke_width"), 1.0f);
    // The default background is grey with 200 in its red channel.
    EXPECT_EQ(f32_member(b, kLineLayerUniforms, "background_stroke_color"), 200.0f / 255.0f);
    EXPECT_EQ(u32_member(b, kLineLayerUniforms, "enable_background_stroke_color"), 1u);
    EXPECT_EQ(u32_member(b, kLineLayerUniforms, "enable_background_stroke_opacity"), 0u);
    EXPECT_EQ(u32_member(b, kLineLayerUniforms, "enable_background_stroke_width"), 0u);
}

// Same approach as for the line block, with fill and stroke given different values throughout so
// that swapped slots show up. The params also cover a background value that is given but switched
// off.
TEST(RectLayerUniforms, LayoutOfTheBlock) {
    RectLayerParams p;
    p.data_unit_mode_x = UnitsMode::Normalized;
    p.stroke_width_unit_mode = UnitsMode::Normalized;
    p.model_matrix = Mat4f{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    p.background_fill_color = Rgb8{0, 51, 255};
    p.background_fill_opacity = 0.5f;
    p.background_stroke_opacity = 0.25f;
    p.background_stroke_width = 4.0f;
    // Color and width are switched off while their values stay set. The values are still written
    // to the block and only the flags become 0.
    p.enable_background_fill_color = false;
    p.enable_background_fill_opacity = true;
    p.enable_background_stroke_opacity = true;
    p.enable_background_stroke_width = false;
    const RectLayer layer(line_rect_view_200_by_100(), p);
    RectLayer::ModuleUniforms m;
    m.fill_color_mode = 3;
    m.fill_color = {0.1f, 0.2f, 0.3f, 1.0f};
    m.fill_color_reverse = 1;
    m.fill_color_domain = {2.0f, 3.0f};
    m.fill_opacity = 0.6f;
    m.stroke_color_mode = 5;
    m.stroke_color = {0.4f, 0.5f, 0.6f, 1.0f};
    m.stroke_color_reverse = 1;
    m.stroke_color_domain = {-2.0f, 7.0f};
    m.stroke_width = 1.5f;
    m.stroke_opacity = 0.9f;
    const auto b = layer.uniform_bytes(m);
    ASSERT_EQ(b.size(), kRectLayerUniforms.size);

    EXPECT_EQ(f32_member(b, kRectLayerUniforms, "layer_size"), 160.0f);
    EXPECT_EQ(f32_member(b, kRectLayerUniforms, "layer_size", 1), 80.0f);
    EXPECT_TRUE(padding_is_zero(b, kRectLayerUniforms));
    EXPECT_EQ(f32_member(b, kRectLayerUniforms, "camera_view"), 2.0f);
    EXPECT_EQ(f32_member(b, kRectLayerUniforms, "camera_view", 12), 0.5f);
    EXPECT_EQ(u32_member(b, kRectLayerUniforms, "data_unit_mode_x"), 2u);
    // Left unset in the params, so this is the default, Data.
    EXPECT_EQ(u32_member(b, kRectLayerUniforms, "data_unit_mode_y"), 1u);
    EXPECT_EQ(f32_member(b, kRectLayerUniforms, "stroke_width"), 1.5f);
    EXPECT_EQ(u32_member(b, kRectLayerUniforms, "stroke_width_unit_mode"), 2u);
    EXPECT_EQ(u32_member(b, kRectLayerUniforms, "aspect_ratio_mode"), 2u);
    EXPECT_EQ(u32_member(b, kRectLayerUniforms, "aspect_ratio_alignment_mode"), 2u);
    for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(f32_member(b, kRectLayerUniforms, "model_matrix", i), float(i + 1));
    EXPECT_EQ(u32_member(b, kRectLayerUniforms, "fill_color_mode"), 3u);
    EXPECT_EQ(f32_member(b, kRectLayerUniforms, "fill_color"), 0.1f);
    EXPECT_EQ(f32_member(b, kRectLayerUniforms, "fill_color", 3), 1.0f);
    EXPECT_EQ(u32_member(b, kRectLayerUniforms, "fill_color_reverse"), 1u);
    EXPECT_EQ(f32_member(b, kRectLayerUniforms, "fill_color_domain"), 2.0f);
    EXPECT_EQ(f32_member(b, kRectLayerUniforms, "fill_color_domain", 1), 3.0f);
    EXPECT_EQ(f32_member(b, kRectLayerUniforms, "fill_opacity"), 0.6f);
    EXPECT_EQ(u32_member(b, kRectLayerUniforms, "stroke_color_mode"), 5u);
    EXPECT_EQ(f32_member(b, kRectLayerUniforms, "stroke_color"), 0.4f);
    EXPECT_EQ(u32_member(b, kRectLayerUniforms, "stroke_color_reverse"), 1u);
    EXPECT_EQ(f32_member(b, kRectLayerUniforms, "stroke_color_domain"), -2.0f);
    EXPECT_EQ(f32_member(b, kRectLayerUniforms, "stroke_color_domain", 1), 7.0f);
    EXPECT_EQ(f32_member(b, kRectLayerUniforms, "stroke_opacity"), 0.9f);
    EXPECT_EQ(f32_member(b, kRectLayerUniforms, "background_fill_color"), 0.0f);
    // 51 / 255 = 0.2. The fill color is converted and written even though its flag is 0.
    EXPECT_EQ(f32_member(b, kRectLayerUniforms, "background_fill_color", 1), 0.2f);
    EXPECT_EQ(f32_member(b, kRectLayerUniforms, "background_fill_color", 2), 1.0f);
    EXPECT_EQ(f32_member(b, kRectLayerUniforms, "background_fill_color", 3), 1.0f);
    EXPECT_EQ(f32_member(b, kRectLayerUniforms, "background_stroke_color"), 200.0f / 255.0f);  // absent: grey
    EXPECT_EQ(f32_member(b, kRectLayerUniforms, "background_fill_opacity"), 0.5f);
    EXPECT_EQ(f32_member(b, kRectLayerUniforms, "background_stroke_opacity"), 0.25f);
    EXPECT_EQ(f32_member(b, kRectLayerUniforms, "background_stroke_width"), 4.0f);
    EXPECT_EQ(u32_member(b, kRectLayerUniforms, "enable_background_fill_color"), 0u);
    EXPECT_EQ(u32_member(b, kRectLayerUniforms, "enable_background_stroke_color"), 1u);
    EXPECT_EQ(u32_member(b, kRectLayerUniforms, "enable_background_fill_opacity"), 1u);
    EXPECT_EQ(u32_member(b, kRectLayerUniforms, "enable_background_stroke_opacity"), 1u);
    // Switched off, though the value is given.
    EXPECT_EQ(u32_member(b, kRectLayerUniforms, "enable_background_stroke_width"), 0u);
}

namespace {

// Counts the places where the text occurs. The search resumes one character after each hit, so
// overlapping hits count too: "aa" is found twice in "aaa".
std::size_t line_rect_count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Builds a criterion from one code per element. The in_place_index picks the first alternative of
// the variant, so reordering its alternatives would break this helper.
EmphasisCriteria line_rect_categorical(std::vector<std::int32_t> codes) {
    return EmphasisCriteria{EmphasisCriteria::Value(std::in_place_index<0>,
                                                    CategoricalCriteriaParams{NumericData(std::move(codes)), {1}})};
}

}  // namespace

// Every module here carries per-element data and so needs textures. The layer itself takes
// bindings 0 to 4, and each module must start where the previous one ended.
TEST(LineLayerShader, PerElementModulesAtConsecutiveBindings) {
    const ColorMode rgb{ColorMode::Value(std::in_place_index<1>,
                                         InstancedRgbParams{NumericData(std::vector<float>{1}),
                                                            NumericData(std::vector<float>{1}),
                                                            NumericData(std::vector<float>{1})})};
    const NumericData widths(std::vector<std::uint8_t>{2});
    const NumericData opacities(std::vector<float>{0.5f});
    const std::vector<EmphasisCriteria> filter = {line_rect_categorical({1})};
    const std::vector<EmphasisCriteria> select = {line_rect_categorical({1})};
    const auto color = color_mode::plan_color_module(&rgb, 5, color_mode::Attribute::Stroke);
    // Three color columns starting at 5 occupy bindings 5, 6 and 7. The numbers 8 to 11 passed
    // below are written by hand and rely on this count.
    ASSERT_EQ(color.uploads.size(), 3u);
    const std::string width = scalar_mode::scalar_module_wgsl("stroke_width", &widths, 8);
    const std::string opacity = scalar_mode::scalar_module_wgsl("stroke_opacity", &opacities, 9);
    const auto filtering = emphasis_mode::plan_emphasis_criteria(filter, "is_filtered_in", "filter_data", 10);
    const auto selection = emphasis_mode::plan_emphasis_criteria(select, "is_selected_in", "select_data", 11);

    // The four formats belong to source x, source y, target x and target y, in that order. Sint
    // formats need texture_2d<i32>, Uint formats texture_2d<u32> and Float formats
    // texture_2d<f32>, whatever their bit width.
    const std::string src = LineLayer::shader_source(
        {DataTextureFormat::R16Sint, DataTextureFormat::R8Uint, DataTextureFormat::R32Float,
         DataTextureFormat::R32Uint},
        {color.wgsl, width, opacity, filtering.wgsl, selection.wgsl});
    // A "{{" left in the text would mean a template placeholder that was not replaced.
    EXPECT_EQ(src.find("{{"), std::string::npos);
    EXPECT_EQ(line_rect_count(src, "var source_x_coords: texture_2d<i32>;"), 1u);
    EXPECT_EQ(line_rect_count(src, "var source_y_coords: texture_2d<u32>;"), 1u);
    EXPECT_EQ(line_rect_count(src, "var target_x_coords: texture_2d<f32>;"), 1u);
    EXPECT_EQ(line_rect_count(src, "var target_y_coords: texture_2d<u32>;"), 1u);
    // The closing parenthesis is part of the search text, so "@binding(1)" does not also match
    // "@binding(10)" or "@binding(11)".
    for (int b = 0; b <= 11; ++b)
        EXPECT_EQ(line_rect_count(src, "@binding(" + std::to_string(b) + ")"), 1u) << "binding " << b;
    EXPECT_EQ(line_rect_count(src, "@binding(12)"), 0u);
    // WGSL rejects a function defined twice as well as a call to an undefined one, so each must
    // appear exactly once after the pieces are joined.
    for (const char* fn : {"fn get_stroke_color(", "fn get_stroke_width(", "fn get_stroke_opacity(",
                           "fn is_filtered_in(", "fn is_selected_in(", "fn extrude_line(", "fn vs_main(",
                           "fn fs_main(", "fn flat_texel_coord(", "fn get_aspect_ratio_mat("})
        EXPECT_EQ(line_rect_count(src, fn), 1u) << fn;
}

TEST(RectLayerShader, UniformModulesLeaveOnlyTheLayerBindings) {
    // With a null mode, null data or no criteria, a module declares no texture. That is why all of
    // them can be given the same first binding, 5, and none of them uses it.
    const auto fill = color_mode::plan_color_module(nullptr, 5, color_mode::Attribute::Fill);
    const auto stroke = color_mode::plan_color_module(nullptr, 5, color_mode::Attribute::Stroke);
    const auto filtering = emphasis_mode::plan_emphasis_criteria({}, "is_filtered_in", "filter_data", 5);
    const auto selection = emphasis_mode::plan_emphasis_criteria({}, "is_selected_in", "select_data", 5);
    const std::string src = RectLayer::shader_source(
        {DataTextureFormat::R32Float, DataTextureFormat::R32Float, DataTextureFormat::R8Sint,
         DataTextureFormat::R32Float},
        {fill.wgsl, stroke.wgsl, scalar_mode::scalar_module_wgsl("stroke_width", nullptr, 5),
         scalar_mode::scalar_module_wgsl("fill_opacity", nullptr, 5),
         scalar_mode::scalar_module_wgsl("stroke_opacity", nullptr, 5), filtering.wgsl, selection.wgsl});
    EXPECT_EQ(src.find("{{"), std::string::npos);
    EXPECT_EQ(line_rect_count(src, "var position_x1_coords: texture_2d<i32>;"), 1u);
    // The three R32Float position columns account for all of these, so no module has added a float
    // texture of its own.
    EXPECT_EQ(line_rect_count(src, "texture_2d<f32>"), 3u);
    for (int b = 0; b <= 4; ++b) EXPECT_EQ(line_rect_count(src, "@binding(" + std::to_string(b) + ")"), 1u) << b;
    EXPECT_EQ(line_rect_count(src, "@binding(5)"), 0u);
    // Modules without data must still define their functions, including the filter and selection
    // tests with empty criteria.
    for (const char* fn : {"fn get_fill_color(", "fn get_stroke_color(", "fn get_stroke_width(",
                           "fn get_fill_opacity(", "fn get_stroke_opacity(", "fn is_filtered_in(",
                           "fn is_selected_in("})
        EXPECT_EQ(line_rect_count(src, fn), 1u) << fn;
}

TEST(LineLayerReach, SegmentsFarBeyondTheViewAreCutToASquareAroundIt) {
    ViewParams v;
    v.width = 100;
    v.height = 100;
    v.margins = MarginParams{0.0f, 0.0f, 0.0f, 0.0f};
    constexpr float inf = std::numeric_limits<float>::infinity();
    LineLayerParams p;
    // Read the columns by index: segment i runs from (source x[i], source y[i]) to (target x[i],
    // target y[i]). The source y column is int16 so that an integer column goes through the cut as
    // well.
    p.source_position_x = NumericData(std::vector<float>{0.2f, 0.5f, 1e20f, 0.5f, -1e20f});
    p.source_position_y = NumericData(std::vector<std::int16_t>{0, 0, 0, 0, 1});
    p.target_position_x = NumericData(std::vector<float>{0.8f, 1e20f, 1e20f, inf, 1e20f});
    p.target_position_y = NumericData(std::vector<float>{0.0f, 0.0f, 1.0f, 0.0f, 1.0f});
    // Nothing reaches far: the columns are drawn as given.
    LineLayerParams near = p;
    // Data x maps to 2x - 1 in the view, so the farthest ends here, 30 and -25, land at 59 and
    // -51, inside the limit of 64.01. No replacement columns are made.
    near.target_position_x = NumericData(std::vector<float>{0.8f, 30.0f, 20.0f, 10.0f, 25.0f});
    near.source_position_x = NumericData(std::vector<float>{0.2f, 0.5f, 30.0f, 0.5f, -25.0f});
    EXPECT_FALSE(LineLayer(v, near).shortened_positions());

    // The result is optional and is dereferenced below, hence the fatal check that follows.
    const auto cut = LineLayer(v, p).shortened_positions();
    ASSERT_TRUE(cut);
    // The cut columns hold the ends in f64; the vertex stage reads them as f32.
    const auto values = [&](int k) {
        std::vector<float> out;
        for (std::size_t i = 0; i < (*cut)[k].len(); ++i) out.push_back((*cut)[k].get_f32(i));
        return out;
    };
    // Data x in [0, 1] spans the view's [-1, 1]: the square of 64 and the
    // reach of a 1-pixel stroke (0.01) ends at data x (64.01 + 1) / 2.
    const float edge = (64.01f + 1.0f) / 2.0f;
    // 0: near, as given; 1: its far end cut, its near one kept exactly;
    // 2: it misses the square and 3: its end is infinite, both as given;
    // 4: both ends cut.  The int16 column is carried as its values.
    const std::vector<float> sx{0.2f, 0.5f, 1e20f, 0.5f, -edge + 1.0f};
    // The cut segments are horizontal, so shortening them along x must leave both y columns
    // unchanged.
    const std::vector<float> sy{0, 0, 0, 0, 1};
    const std::vector<float> tx{0.8f, edge, 1e20f, inf, edge};
    const std::vector<float> ty{0, 0, 1, 0, 1};
    // Same order as the returned columns: source x, source y, target x, target y.
    const std::vector<float>* expected[] = {&sx, &sy, &tx, &ty};
    for (int k = 0; k < 4; ++k) {
        // All four columns keep one entry per segment, including the segments that were not cut,
        // so indices still match other per-element data.
        ASSERT_EQ(values(k).size(), 5u);
        // Compared within a few float steps, because the cut ends are computed in f64 while edge
        // is computed in f32. Equal infinities also pass.
        for (std::size_t i = 0; i < 5; ++i) EXPECT_FLOAT_EQ(values(k)[i], (*expected[k])[i]) << k << " " << i;
    }
    // Exact comparison this time: the near end of segment 1 must not drift by even a rounding step
    // when its far end is cut.
    EXPECT_EQ(values(0)[1], 0.5f);
    EXPECT_EQ(values(3)[1], 0.0f);
}
