// Data textures on a WebGPU device: sizes, texel placement, the texel formats
// per dtype and the truncation of over-long lists, read back through a
// compute shader that loads texels the way the modules do.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "gpu_compute_helper.hpp"
#include "zelto_core/log.hpp"
#include "zelto_core/numeric_data.hpp"
#include "zelto_core/shader_builder.hpp"
#include "zelto_core/shader_modules.hpp"

using namespace zelto;

namespace {

// Log records reach this list once the test's sink is installed.
std::mutex g_log_mu;
// Guarded by g_log_mu, since the sink may be called from another thread than the test's. Records
// are only appended, so back() is the latest one.
std::vector<std::string> g_log;
// The static local runs the installation once; later calls return the stored result. False means
// the sink was refused, and the caller then has to leave out its checks on g_log.
bool install_log_sink() {
    static const bool installed = [] {
        const bool ok = log::set_sink([](const log::Record& r) {
            std::lock_guard<std::mutex> lk(g_log_mu);
            g_log.emplace_back(r.message);
        });
        // The level changes only when the sink was accepted, so a refused sink leaves the logging
        // settings as they were.
        if (ok) log::set_max_level(log::Level::Info);
        return ok;
    }();
    return installed;
}

// Texels stand in the order of the requested coordinates. Keeping bit patterns lets one vector
// type compare unsigned, signed and float textures alike.
struct Probe {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint32_t> texels;  // raw 32-bit patterns of the probed texels
};

// Uploads `data` and reads the texture's size and the texels at `coords`.
Probe probe(const GpuContext& ctx, const NumericData& data, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& coords,
            DataTextureFormat* format_out = nullptr) {
    // This local owns the view that the bindings below borrow as a raw pointer, so it has to stay
    // in scope until run_compute has returned.
    DataTexture t = data.create_data_texture(ctx.device, ctx.queue, "test values Texture");
    if (format_out) *format_out = t.format;
    // The coordinates become literals in the shader source: {0, 0} and {4, 0} give "vec2<u32>(0u,
    // 0u), vec2<u32>(4u, 0u)". At least one is needed, because WGSL has no arrays of length zero.
    std::string list;
    for (const auto& [x, y] : coords) {
        if (!list.empty()) list += ", ";
        list += "vec2<u32>(" + std::to_string(x) + "u, " + std::to_string(y) + "u)";
    }
    const std::string count = std::to_string(coords.size());
    // The output starts with width and height, followed by one word per coordinate. The bitcast
    // keeps the 32-bit pattern of an i32 or f32 texel, where a conversion would change its value.
    static constexpr std::string_view kShader = R"(
@group(0) @binding(0) var t: texture_2d<{{t_dtype}}>;
@group(0) @binding(1) var<storage, read_write> out: array<u32>;
@compute @workgroup_size(1)
fn main() {
    let dims = textureDimensions(t);
    out[0] = dims.x;
    out[1] = dims.y;
    var coords = array<vec2<u32>, {{count}}>({{coords}});
    for (var i = 0u; i < {{count}}u; i = i + 1u) {
        out[2u + i] = bitcast<u32>(textureLoad(t, coords[i], 0).x);
    }
}
)";
    // The sampled type follows the format that the upload chose, so the same source serves u32,
    // i32 and f32 textures.
    const std::string wgsl = ShaderBuilder(kShader)
                                 .inject_dtype("t", t.format)
                                 .define("count", count)
                                 .define("coords", list)
                                 .into_string();
    gpu::Bindings b;
    b.texture(t.view.get(), texture_sample_type(t.format), WGPUShaderStage_Compute);
    // Two words hold the size and one more is needed per coordinate, so five coordinates read back
    // seven words.
    auto words = test::run_compute(ctx, wgsl, b, 1, 2 + coords.size(), 1);
    Probe p;
    p.width = words[0];
    p.height = words[1];
    // The first two words are the size and are skipped here.
    p.texels.assign(words.begin() + 2, words.end());
    return p;
}

// Copying the bytes avoids the undefined behaviour of reading a float through an integer pointer.
// For example, 1.0f gives 0x3f800000.
std::uint32_t bits(float f) {
    std::uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

// The tests of the suite share one device, made before the first test and deleted after the last.
// ctx() dereferences the pointer, so it may be called only between those two points.
class NumericDataGpu : public ::testing::Test {
protected:
    static void SetUpTestSuite() { device_ = new gpu::GpuDevice(test::make_test_device()); }
    static void TearDownTestSuite() {
        delete device_;
        device_ = nullptr;
    }
    static GpuContext ctx() { return device_->context(); }
    static gpu::GpuDevice* device_;
};
gpu::GpuDevice* NumericDataGpu::device_ = nullptr;

TEST_F(NumericDataGpu, FiveElementsMakeOneRow) {
    DataTextureFormat f{};
    // Below one full row the width follows the list length, so x = 4 is the last texel.
    const Probe p = probe(ctx(), NumericData(std::vector<std::uint8_t>{1, 2, 3, 4, 5}), {{0, 0}, {4, 0}}, &f);
    EXPECT_EQ(f, DataTextureFormat::R8Uint);
    EXPECT_EQ(p.width, 5u);
    EXPECT_EQ(p.height, 1u);
    EXPECT_EQ(p.texels, (std::vector<std::uint32_t>{1, 5}));
}

TEST_F(NumericDataGpu, OneElementPastARowStartsASecondRow) {
    std::vector<float> v(8193);
    // Counting from 1 keeps every element non-zero, so a zero read back can only be padding.
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i) + 1.0f;
    // Element i lies at x = i % 8192, y = i / 8192. Element 8192, with value 8193, is therefore at
    // (0, 1), and the rest of the second row is zero.
    const Probe p = probe(ctx(), NumericData(std::move(v)), {{0, 0}, {8191, 0}, {0, 1}, {1, 1}, {8191, 1}});
    EXPECT_EQ(p.width, 8192u);
    EXPECT_EQ(p.height, 2u);
    EXPECT_EQ(p.texels, (std::vector<std::uint32_t>{bits(1.0f), bits(8192.0f), bits(8193.0f), 0, 0}));
}

// A texture cannot have a zero extent, so an empty list still gets a 1x1 texture.
TEST_F(NumericDataGpu, EmptyListIsOneZeroTexel) {
    const Probe p = probe(ctx(), NumericData(std::vector<std::int16_t>{}), {{0, 0}});
    EXPECT_EQ(p.width, 1u);
    EXPECT_EQ(p.height, 1u);
    EXPECT_EQ(p.texels, (std::vector<std::uint32_t>{0}));
}

TEST_F(NumericDataGpu, TexelFormatsPerDtype) {
    struct Case {
        NumericData data;
        DataTextureFormat format;
        std::vector<std::uint32_t> texels;
    };
    // 64-bit integers keep their low 32 bits: 2^32 + 5 reads as 5 and 2^32 as 0. Narrow signed
    // values are sign-extended on load, so -128 reads as 0xffffff80. Doubles are narrowed to
    // float, which turns 1e300 into infinity.
    const std::vector<Case> cases = {
        {NumericData(std::vector<std::uint16_t>{65535, 7}), DataTextureFormat::R16Uint, {65535, 7}},
        {NumericData(std::vector<std::uint32_t>{4294967295u, 7}), DataTextureFormat::R32Uint, {4294967295u, 7}},
        {NumericData(std::vector<std::uint64_t>{(1ull << 32) + 5, 7}), DataTextureFormat::R32Uint, {5, 7}},
        {NumericData(std::vector<std::int8_t>{-128, 127}), DataTextureFormat::R8Sint, {0xffffff80u, 127}},
        {NumericData(std::vector<std::int16_t>{-32768, 5}), DataTextureFormat::R16Sint, {0xffff8000u, 5}},
        {NumericData(std::vector<std::int32_t>{-2147483647 - 1, 5}), DataTextureFormat::R32Sint, {0x80000000u, 5}},
        {NumericData(std::vector<std::int64_t>{-1, 1ll << 32}), DataTextureFormat::R32Sint, {0xffffffffu, 0}},
        {NumericData(std::vector<float>{0.1f, -2.5f}), DataTextureFormat::R32Float, {bits(0.1f), bits(-2.5f)}},
        {NumericData(std::vector<double>{0.1, 1e300}), DataTextureFormat::R32Float,
         {bits(0.1f), bits(INFINITY)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data.key_text());
        DataTextureFormat f{};
        const Probe p = probe(ctx(), c.data, {{0, 0}, {1, 0}}, &f);
        EXPECT_EQ(f, c.format);
        EXPECT_EQ(p.width, 2u);
        EXPECT_EQ(p.height, 1u);
        EXPECT_EQ(p.texels, c.texels);
    }
}

TEST_F(NumericDataGpu, ListLongerThanTheLargestTextureIsTruncatedWithALogRecord) {
    // The sink has to be in place before the upload, because the truncation is logged while the
    // texture is created.
    const bool logging = install_log_sink();
    const std::size_t m = 8192;
    // One element more than 8192 * 8192 = 67108864, the smallest length that no longer fits.
    std::vector<std::uint8_t> v(m * m + 1);
    // 251 does not divide 8192, so a shifted row shows up: row 1 starts with 8192 % 251 = 160, not
    // with 0. A period of 256 would make all rows look the same.
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint8_t>(i % 251);
    const Probe p = probe(ctx(), NumericData(std::move(v)), {{0, 0}, {8191, 0}, {0, 1}, {8191, 8191}});
    EXPECT_EQ(p.width, 8192u);
    EXPECT_EQ(p.height, 8192u);
    const auto at = [](std::size_t i) { return static_cast<std::uint32_t>(i % 251); };
    EXPECT_EQ(p.texels, (std::vector<std::uint32_t>{at(0), at(8191), at(8192), at(m * m - 1)}));
    if (logging) {
        std::lock_guard<std::mutex> lk(g_log_mu);
        // A fatal check, because back() on an empty vector is undefined.
        ASSERT_FALSE(g_log.empty());
        EXPECT_EQ(g_log.back(),
                  "test values Texture: data (67108865 texels) exceeds the maximum texture size (8192x8192); it "
                  "will be truncated. Consider tiling or downsampling.");
    }
}

}  // namespace
