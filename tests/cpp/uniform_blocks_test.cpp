// Every declared uniform block against the struct in its shader, the layout
// rules the check computes them with, and the writer's bounds.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "wgsl_layout.hpp"
#include "zelto_core/compute/reduce.hpp"
#include "zelto_core/layers/bitmap_layer.hpp"
#include "zelto_core/layers/bitmask_layer.hpp"
#include "zelto_core/layers/line_layer.hpp"
#include "zelto_core/layers/point_3d_layer.hpp"
#include "zelto_core/layers/point_layer.hpp"
#include "zelto_core/layers/rect_layer.hpp"
#include "zelto_core/layers/shape_layers.hpp"
#include "zelto_core/layers/text_layer.hpp"
#include "zelto_core/layers/triangulated_layer.hpp"
#include "zelto_core/uniform_block.hpp"

using namespace zelto;
using namespace zelto::layers;
using zelto::wgsl_test::WgslLayouts;

namespace {

// Each entry gets its own newline, so an empty list gives "" and a single mismatch gives its text
// plus "\n". Comparing that string with a literal makes a failed test print the whole list at
// once.
std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& l : lines) out += l + "\n";
    return out;
}

// A block declared for these tests only.
inline constexpr UniformField kProbeFields[] = {
    {"size", WgslType::vec2f, 0},
    {"matrix", WgslType::mat4x4f, 16},
    {"mode", WgslType::u32, 80},
};
// Traced by the layout rules: size takes bytes 0 to 8, matrix needs 16-byte alignment and takes 16
// to 80, mode takes 80 to 84, and the end rounds up to 96. Bytes 8 to 15 and 84 to 95 are
// therefore padding, which the drift cases and the padding check below rely on.
inline constexpr UniformBlock kProbe{"Probe", kProbeFields, 96};

}  // namespace

// Each shader's block as the writers declare it, after the template's shared
// functions are spliced in; the shader binds a variable of that struct.
TEST(UniformBlocks, DeclaredTablesMatchTheWgslStructs) {
    // The two stroked shaders share one table, so a change to the struct in either must be made in
    // the other and in the table too.
    const struct {
        const char* file;
        const UniformBlock* block;
    } cases[] = {
        {"point_layer.wgsl", &kPointLayerUniforms},
        {"point_3d_layer.wgsl", &kPoint3dLayerUniforms},
        {"line_layer.wgsl", &kLineLayerUniforms},
        {"rect_layer.wgsl", &kRectLayerUniforms},
        {"text_layer.wgsl", &kTextLayerUniforms},
        {"triangulated_layer.wgsl", &kTriangulatedUniforms},
        {"stroked_curve_layer.wgsl", &kStrokedLayerUniforms},
        {"stroked_polygon_layer.wgsl", &kStrokedLayerUniforms},
        {"bitmap_layer.wgsl", &kBitmapLayerUniforms},
        {"bitmask_layer.wgsl", &kBitmaskLayerUniforms},
        {"reduce.wgsl", &compute::kReduceUniforms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const WgslLayouts wgsl(zelto::wgsl_test::spliced_wgsl(c.file));
        EXPECT_EQ(joined(zelto::wgsl_test::block_mismatches(*c.block, wgsl)), "");
        // A layer's block is read from a read-only storage buffer
        // (layers/layer_draw.hpp, uniform_block); the reduction's compute
        // stage may take a uniform buffer.
        const bool layer = std::string_view(c.file) != "reduce.wgsl";
        // The parentheses in the second form are a regex group, not WGSL text, and the struct name
        // is pasted in as a pattern. The search runs on source with comments stripped, so a
        // commented-out binding does not count.
        const std::regex binding(std::string(layer ? "var<storage, read>" : "var<(uniform|storage, read)>") +
                                 "\\s+\\w+\\s*:\\s*" + std::string(c.block->struct_name) + "\\s*;");
        EXPECT_TRUE(std::regex_search(wgsl.source(), binding))
            << "no " << (layer ? "read-only storage " : "") << "variable of " << c.block->struct_name;
    }
    // The sizes the bindings are made with.
    EXPECT_EQ(kBitmapLayerUniforms.size_with_elements(0), 336u + 32u);
    // Three 32-byte channels follow a 336-byte head. The check above shows that a count of zero
    // still leaves room for one element, while the point layer's block, which has no array tail,
    // ignores the count.
    EXPECT_EQ(kBitmapLayerUniforms.size_with_elements(3), 336u + 3 * 32u);
    EXPECT_EQ(kBitmaskLayerUniforms.size_with_elements(2), 352u + 2 * 192u);
    EXPECT_EQ(kPointLayerUniforms.size_with_elements(5), kPointLayerUniforms.size);
}

TEST(UniformBlocks, LayoutRulesOnStructsOfKnownLayout) {
    // A and B are the example of WGSL's memory layout rules.
    const std::string source = R"(
struct A {
    u: f32,
    v: f32,
    w: vec2<f32>,
    x: f32
}
struct B {
    a: vec2<f32>,
    b: vec3<f32>,
    c: f32,
    d: f32,
    e: A,
    f: vec3<f32>,
    g: array<A, 3>,  // element stride 24
    h: i32,
}
/* aliases, matrices, arrays of vectors and a runtime-sized tail */
struct C {
    m: mat4x4f,
    s: u32,
    v: vec3f,
    t: array<vec4<f32>, 2>,
    n: mat3x3<f32>,
    @align(16) k: f32,
    rest: array<A>,
}
)";
    const WgslLayouts wgsl(source);
    // B traced: a ends at 8, b aligns to 16 and ends at 28, so c packs in right behind it. d ends
    // at 36, e aligns to 8 and takes 40 to 64, f ends at 76, g starts at 80 and takes 3 * 24
    // bytes, and h ends at 156, which rounds up to 160. In C, n takes three 16-byte columns from
    // 128 to 176.
    const struct {
        const char* name;
        std::vector<std::pair<std::string, std::size_t>> offsets;
        std::size_t align, size;
        // For a runtime-sized struct the expected size is the offset of its tail, 184 for C,
        // without rounding up to the struct's alignment of 16.
        bool runtime_sized;
    } cases[] = {
        {"A", {{"u", 0}, {"v", 4}, {"w", 8}, {"x", 16}}, 8, 24, false},
        {"B", {{"a", 0}, {"b", 16}, {"c", 28}, {"d", 32}, {"e", 40}, {"f", 64}, {"g", 80}, {"h", 152}}, 16, 160, false},
        {"C", {{"m", 0}, {"s", 64}, {"v", 80}, {"t", 96}, {"n", 128}, {"k", 176}, {"rest", 184}}, 16, 184, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto layout = wgsl.struct_layout(c.name);
        // Gathered into name and offset pairs so that one comparison covers the names, their order
        // and their offsets.
        std::vector<std::pair<std::string, std::size_t>> offsets;
        for (const auto& m : layout.members) offsets.emplace_back(m.name, m.offset);
        EXPECT_EQ(offsets, c.offsets);
        EXPECT_EQ(layout.align, c.align);
        EXPECT_EQ(layout.size, c.size);
        EXPECT_EQ(layout.runtime_sized, c.runtime_sized);
    }
    EXPECT_EQ(wgsl.type_layout("array<A, 3>").size, 72u);
    EXPECT_EQ(wgsl.type_layout("vec3<f32>").size, 12u);
    EXPECT_EQ(wgsl.type_layout("mat4x4<f32>").align, 16u);
    EXPECT_EQ(wgsl.struct_layout("C").members[2].type, "vec3<f32>");
}

// The check reports every kind of drift between a table and its struct.
TEST(UniformBlocks, CheckReportsDrift) {
    const auto mismatches = [](const char* body) {
        return zelto::wgsl_test::block_mismatches(kProbe, WgslLayouts(std::string("struct Probe {") + body + "}"));
    };
    EXPECT_TRUE(mismatches("size: vec2<f32>, matrix: mat4x4<f32>, mode: u32,").empty());
    // Members are compared by position, so one change often yields several lines; each case
    // therefore looks for its text inside the joined report. In the vec4 case matrix stays at 16
    // and just the type differs, while the appended vec4 lands at 96 and grows the struct to 112.
    const struct {
        const char* body;
        const char* expected;
    } drifts[] = {
        {"size: vec2<f32>, extra: u32, matrix: mat4x4<f32>, mode: u32,", "declared `matrix`, WGSL `extra`"},
        {"size: vec4<f32>, matrix: mat4x4<f32>, mode: u32,", "`size` declared vec2<f32>, WGSL vec4<f32>"},
        {"size: vec2<f32>, flag: u32, matrix: mat4x4<f32>,", "declared `matrix`, WGSL `flag`"},
        {"size: vec2<f32>, matrix: mat4x4<f32>,", "`mode` is not in the WGSL struct"},
        {"size: vec2<f32>, matrix: mat4x4<f32>, mode: u32, more: vec4<f32>,", "declared size 96, WGSL 112"},
        {"size: vec2<f32>, @align(32) matrix: mat4x4<f32>, mode: u32,", "`matrix` declared at 16, WGSL at 32"},
    };
    for (const auto& d : drifts) {
        SCOPED_TRACE(d.body);
        EXPECT_NE(joined(mismatches(d.body)).find(d.expected), std::string::npos) << joined(mismatches(d.body));
    }
    EXPECT_EQ(joined(zelto::wgsl_test::block_mismatches(kProbe, WgslLayouts("struct Other { a: u32 }"))),
              "no struct Probe in the WGSL source\n");
}

TEST(UniformBlocks, WriterWritesByNameAndStopsAtTheBufferEnd) {
    std::array<std::uint8_t, 96> bytes{};
    UniformWriter<kProbe> u(bytes);
    u.vec2("size", 1.5f, -2.0f);
    u.u32("mode", 7);
    EXPECT_EQ(zelto::wgsl_test::f32_member(bytes, kProbe, "size", 1), -2.0f);
    EXPECT_EQ(zelto::wgsl_test::u32_member(bytes, kProbe, "mode"), 7u);
    EXPECT_TRUE(zelto::wgsl_test::padding_is_zero(bytes, kProbe));

    // A buffer shorter than the block: writes past its end fail, nothing is
    // written out of bounds.
    std::array<std::uint8_t, 84> short_bytes{};
    // The 84 bytes end exactly where mode does, so the unshifted write fits. With a base of 8,
    // mode would take bytes 88 to 92 and must be refused.
    UniformWriter<kProbe> s(short_bytes);
    EXPECT_NO_THROW(s.u32("mode", 1));
    UniformWriter<kProbe> shifted(short_bytes, 8);
    try {
        shifted.u32("mode", 1);
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(),
                     "The uniform member Probe.mode (4 bytes at 88) lies beyond the end of its 84-byte buffer");
    }
    // The base wraps around: -4 + 80 gives 76, which looks in range, so the bounds check must
    // reject the base itself and not trust the sum.
    EXPECT_THROW(UniformWriter<kProbe>(short_bytes, std::size_t(-4)).u32("mode", 1), Error);

    // Elements of a runtime-sized array: the last one that fits, then one past.
    Bytes image(kBitmapLayerUniforms.size_with_elements(2), 0);
    UniformWriter<kBitmapLayerUniforms> w(image);
    w.element<kBitmapChannelUniforms>("channels", 1).vec3("color", {0.25f, 0.5f, 1.0f});
    float blue = 0;
    // The head is 336 bytes, element 1 starts 32 further, color sits 16 into the element and its
    // third component 8 after that. Element 2 would start at 400, the very end of the buffer,
    // hence the error below.
    std::memcpy(&blue, image.data() + 336 + 32 + 16 + 8, 4);
    EXPECT_EQ(blue, 1.0f);
    EXPECT_THROW(w.element<kBitmapChannelUniforms>("channels", 2).vec2("window", 0, 1), Error);
}
