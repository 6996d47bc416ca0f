/*
 * Checks a builder that fills {{name}} placeholders in WGSL text by plain text replacement, one
 * define after another. The builder starts from a borrowed view or an owned string, and turns into
 * an owner once a substitution changes the text. Its typed helpers write binding numbers, texel
 * types and decimal counts into suffixed or plain placeholders. The last test also checks the
 * embedded WGSL sources that get inserted this way.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zelto_core/embedded_wgsl.hpp"
#include "zelto_core/shader_builder.hpp"

using namespace zelto;

namespace {
constexpr std::string_view kBuilderTemplate =
    "{{flat_texel_coord}}\n"
    "@group(0) @binding({{fill_color_r_bidx}}) var fill_color_r: texture_2d<{{fill_color_r_dtype}}>;\n"
    "// uses {{flat_texel_coord}}\n"
    "const n: u32 = {{criteria_included_len}}u;\n";
}

TEST(ShaderBuilder, AbsentPlaceholderKeepsTheBorrowedTemplate) {
    auto b = ShaderBuilder(kBuilderTemplate).define("scale", "fn scale() {}");
    // Nothing matched, so the builder still points at the caller's characters, which therefore
    // have to outlive it. The pointer comparison proves that no copy was made; into_string then
    // makes one, so its result stands alone.
    EXPECT_TRUE(b.is_borrowed());
    EXPECT_EQ(b.text().data(), kBuilderTemplate.data());
    const std::string out = std::move(b).into_string();
    EXPECT_EQ(out, kBuilderTemplate);
    EXPECT_NE(out.data(), kBuilderTemplate.data());
}

TEST(ShaderBuilder, DefineReplacesEveryOccurrenceIncludingComments) {
    // Replacement knows nothing of WGSL syntax, so the placeholder inside the // line is filled
    // too. A value of several lines would spill out of that comment as live code.
    auto b = ShaderBuilder(kBuilderTemplate).define("flat_texel_coord", "FN");
    EXPECT_FALSE(b.is_borrowed());
    EXPECT_EQ(std::move(b).into_string(),
              "FN\n"
              "@group(0) @binding({{fill_color_r_bidx}}) var fill_color_r: texture_2d<{{fill_color_r_dtype}}>;\n"
              "// uses FN\n"
              "const n: u32 = {{criteria_included_len}}u;\n");
}

TEST(ShaderBuilder, ChainFillsBindingTypeAndCount) {
    // Each helper builds its own placeholder name: define_bidx adds _bidx and inject_dtype adds
    // _dtype, while define_u32 uses the name as given. An empty value deletes the placeholder but
    // keeps the newline after it.
    const std::string out = ShaderBuilder(kBuilderTemplate)
                                .define_bidx("fill_color_r", 3)
                                .inject_dtype("fill_color_r", DataTextureFormat::R16Uint)
                                .define_u32("criteria_included_len", 0)
                                .define("flat_texel_coord", "")
                                .into_string();
    EXPECT_EQ(out,
              "\n"
              "@group(0) @binding(3) var fill_color_r: texture_2d<u32>;\n"
              "// uses \n"
              "const n: u32 = 0u;\n");
}

TEST(ShaderBuilder, BidxLeavesDtypeAlone) {
    const std::string out =
        ShaderBuilder(std::string_view(
            "{{fill_color_r_bidx}} {{fill_color_r_dtype}} {{fill_color_rr_bidx}} {{fill_color_r}} {{fill_color_r_bidx}}"))
            .define_bidx("fill_color_r", 3)
            .into_string();
    EXPECT_EQ(out, "3 {{fill_color_r_dtype}} {{fill_color_rr_bidx}} {{fill_color_r}} 3");
}

TEST(ShaderBuilder, DtypePerTexelKind) {
    // Only the kind of number picks the WGSL type; the bit width does not, so R8Uint and R32Uint
    // both read as u32.
    const std::pair<DataTextureFormat, std::string_view> cases[] = {
        {DataTextureFormat::R8Uint, "u32"},  {DataTextureFormat::R16Uint, "u32"},
        {DataTextureFormat::R32Uint, "u32"}, {DataTextureFormat::R8Sint, "i32"},
        {DataTextureFormat::R16Sint, "i32"}, {DataTextureFormat::R32Sint, "i32"},
        {DataTextureFormat::R32Float, "f32"},
    };
    for (const auto& [format, type] : cases) {
        EXPECT_EQ(ShaderBuilder(std::string_view("texture_2d<{{v_dtype}}>"))
                      .inject_dtype("v", format)
                      .into_string(),
                  "texture_2d<" + std::string(type) + ">");
    }
}

TEST(ShaderBuilder, U32IsPlainDecimal) {
    // 4294967295 is the largest 32-bit value and would print as -1 if it passed through a signed
    // type. No u suffix is added; the template supplies it.
    const std::pair<std::uint32_t, std::string_view> cases[] = {
        {0, "0"}, {7, "7"}, {10, "10"}, {4294967295u, "4294967295"}};
    for (const auto& [v, text] : cases)
        EXPECT_EQ(ShaderBuilder(std::string_view("[{{n}}]")).define_u32("n", v).into_string(),
                  "[" + std::string(text) + "]");
}

TEST(ShaderBuilder, SubstitutionIsTextualAndOrdered) {
    struct Case {
        std::string_view tmpl;
        std::vector<std::pair<std::string_view, std::string_view>> defines;
        std::string_view out;
    };
    const Case cases[] = {
        // Inserted text is seen by later substitutions, not by earlier ones.
        {"{{a}}", {{"a", "{{b}}"}, {"b", "x"}}, "x"},
        {"{{a}}", {{"b", "x"}, {"a", "{{b}}"}}, "{{b}}"},
        // Occurrences are found left to right without overlap.
        {"{{a}}}}{{a}}", {{"a", "1"}}, "1}}1"},
        {"{{{a}}}", {{"a", "1"}}, "{1}"},
        // A name must match exactly.
        {"{{ab}} {{a}} {{a_bidx}}", {{"a", "1"}}, "{{ab}} 1 {{a_bidx}}"},
        // A placeholder never defined stays as written.
        {"{{undefined}}", {{"other", "1"}}, "{{undefined}}"},
        {"", {{"a", "1"}}, ""},
        {"{{a", {{"a", "1"}}, "{{a"},
        {"a}}", {{"a", "1"}}, "a}}"},
        {"{{a}", {{"a", "1"}}, "{{a}"},
        {"{{}}{{a}}", {{"", "E"}}, "E{{a}}"},
        {"{{aa}}{{a}}{{aa}}", {{"aa", "2"}}, "2{{a}}2"},
        {"{{a_bidx}}", {{"a_bidx", "4"}}, "4"},
    };
    for (const auto& c : cases) {
        ShaderBuilder b(c.tmpl);
        // define is called on an rvalue and its result assigned back, so each substitution works
        // on the text left by the one before. That makes the order of the defines matter.
        for (const auto& [name, value] : c.defines) b = std::move(b).define(name, value);
        EXPECT_EQ(std::move(b).into_string(), c.out) << c.tmpl;
    }
}

TEST(ShaderBuilder, OwnsATemporaryText) {
    std::string text = "x = {{v}};";
    // The builder has to own this text before any substitution: a view into the moved-from string
    // could not be relied on.
    ShaderBuilder b(std::move(text));
    EXPECT_FALSE(b.is_borrowed());
    EXPECT_EQ(std::move(b).define_u32("v", 5).into_string(), "x = 5;");
}

TEST(ShaderBuilder, SharedFunctionsAreEmbeddedOncePerFile) {
    // Each file and the functions it defines, the first being the one its
    // placeholder is named after.
    const std::pair<std::string_view, std::vector<std::string_view>> functions[] = {
        {"scale.wgsl", {"fn scale(x: f32, y: f32, z: f32) -> mat4x4<f32>"}},
        {"translate.wgsl", {"fn translate(x: f32, y: f32, z: f32) -> mat4x4<f32>"}},
        {"get_aspect_ratio_mat.wgsl",
         {"fn get_aspect_ratio_mat(layer_aspect_ratio: f32, aspect_ratio_mode: u32, "
          "aspect_ratio_alignment_mode: u32) -> mat4x4<f32>"}},
        {"flat_texel_coord.wgsl",
         {"fn flat_texel_coord(idx: u32, width: u32) -> vec2<u32>", "fn not_a_number(v: f32) -> bool",
          "fn not_finite(v: f32) -> bool", "fn texel_code_f32(v: f32) -> i32", "fn texel_code_i32(v: i32) -> i32",
          "fn texel_code_u32(v: u32) -> i32", "fn opacity_in_range(v: f32) -> f32"}},
    };
    for (const auto& [file, signatures] : functions) {
        const auto source = embedded_wgsl(file);
        ASSERT_TRUE(source.has_value()) << file;
        std::size_t defined = 0;
        // The search resumes three characters on, the length of "fn ". It counts plain text, so a
        // comment containing "fn " would raise the count as well.
        for (std::size_t at = source->find("fn "); at != std::string_view::npos; at = source->find("fn ", at + 3))
            ++defined;
        EXPECT_EQ(defined, signatures.size()) << file;
        for (const auto signature : signatures) EXPECT_NE(source->find(signature), std::string_view::npos) << file;
        // Inserted text is open to later defines, so a placeholder left in a shared source could
        // be filled by accident or reach the shader unfilled.
        EXPECT_EQ(source->find("{{"), std::string_view::npos) << file;
    }
    // A template holding the same placeholder twice gets the source twice.
    const auto flat = *embedded_wgsl("flat_texel_coord.wgsl");
    // Nothing removes repeats. A template using this placeholder twice as code would declare each
    // function twice, which WGSL does not allow.
    const std::string out = ShaderBuilder(std::string_view("{{flat_texel_coord}}|{{flat_texel_coord}}"))
                                .define("flat_texel_coord", flat)
                                .into_string();
    EXPECT_EQ(out, std::string(flat) + "|" + std::string(flat));
}
