// Every encoding module compiles on the device and computes, element by
// element, what its CPU twin computes: colours (cpu_fill_color), memberships
// (cpu_is_included) and sizes and opacities.  A small compute shader splices
// in all eight modules the way a layer template does.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <algorithm>
#include <vector>

#include "gpu_compute_helper.hpp"
#include "zelto_core/color_mode.hpp"
#include "zelto_core/embedded_wgsl.hpp"
#include "zelto_core/emphasis_mode.hpp"
#include "zelto_core/scalar_mode.hpp"
#include "zelto_core/shader_builder.hpp"
#include "zelto_core/shader_modules.hpp"

using namespace zelto;

namespace {

// Bindings 0 and 1 are fixed here, so the spliced modules may only use textures from binding 2 up.
// Each element owns four consecutive vec4s, that is 16 floats: fill at 0 to 2, stroke at 4 to 6,
// radius 8, stroke width 9, the two opacities 10 and 11, filter 12, selection 13. run_case reads
// the results back by these indices and writes Uniforms by byte offset, so a change to either
// layout must be repeated there.
constexpr std::string_view kTemplate = R"(
{{flat_texel_coord}}
struct Uniforms {
    fill_color: vec4<f32>,
    stroke_color: vec4<f32>,
    fill_color_domain: vec2<f32>,
    stroke_color_domain: vec2<f32>,
    fill_color_mode: u32,
    fill_color_reverse: u32,
    stroke_color_mode: u32,
    stroke_color_reverse: u32,
    stroke_width: f32,
    point_radius: f32,
    fill_opacity: f32,
    stroke_opacity: f32,
}
@group(0) @binding(0) var<uniform> u: Uniforms;
@group(0) @binding(1) var<storage, read_write> out: array<vec4<f32>>;
{{fill_color_module}}
{{stroke_color_module}}
{{size_module}}
{{stroke_width_module}}
{{fill_opacity_module}}
{{stroke_opacity_module}}
{{filtering_module}}
{{selection_module}}
@compute @workgroup_size(1)
fn main(@builtin(global_invocation_id) id: vec3<u32>) {
    let i = id.x;
    out[i * 4u] = vec4<f32>(get_fill_color(i), 0.0);
    out[i * 4u + 1u] = vec4<f32>(get_stroke_color(i), 0.0);
    out[i * 4u + 2u] = vec4<f32>(get_point_radius(i), get_stroke_width(i), get_fill_opacity(i), get_stroke_opacity(i));
    out[i * 4u + 3u] = vec4<f32>(select(0.0, 1.0, is_filtered_in(i)), select(0.0, 1.0, is_selected_in(i)), 0.0, 0.0);
}
)";

// One combination of encodings. An unset optional means the encoding is absent, and each column
// must supply a value for all n elements, since both the shader and the CPU twin index it up to n
// - 1.
struct Case {
    std::string name;
    std::size_t n = 4;
    std::optional<ColorMode> fill, stroke;
    std::optional<SizeMode> radius, width;
    std::optional<OpacityMode> fill_opacity, stroke_opacity;
    std::vector<EmphasisCriteria> filter, select;
};

// T must be spelled out at the call, because a braced list does not deduce it; that choice is what
// sets the column's dtype.
template <class T>
NumericData col(std::vector<T> v) {
    return NumericData(std::move(v));
}
SizeMode size_of(NumericData v) { return SizeMode{InstancedSizeParams{std::move(v)}}; }
// Index 0 of the variant is the uniform value and index 1 the per-element column; cpu_scalar
// relies on the same numbering.
SizeMode size_of(float v) { return SizeMode{SizeMode::Value(std::in_place_index<0>, v)}; }
OpacityMode opacity_of(NumericData v) { return OpacityMode{InstancedOpacityParams{std::move(v)}}; }
OpacityMode opacity_of(float v) { return OpacityMode{OpacityMode::Value(std::in_place_index<0>, v)}; }
// The two trailing flags are easy to swap: the fourth argument belongs to min, the fifth to max.
// Passing nullopt, true therefore sets only the flag of the upper bound.
EmphasisCriteria quant(NumericData v, std::optional<float> min, std::optional<float> max,
                       std::optional<bool> min_ex = std::nullopt, std::optional<bool> max_ex = std::nullopt) {
    return EmphasisCriteria{QuantitativeCriteriaParams{std::move(v), min, max, min_ex, max_ex}};
}
// The included list is 64-bit whatever the dtype of the codes, so it can name categories that no
// 32-bit column could hold.
EmphasisCriteria cat(NumericData codes, std::vector<std::int64_t> included) {
    return EmphasisCriteria{CategoricalCriteriaParams{std::move(codes), std::move(included)}};
}
ColorMode gpu_encodings_quantitative(NumericData v, QuantitativeColormap c, bool reverse, std::optional<std::pair<float, float>> d) {
    return ColorMode{QuantitativeParams{std::move(v), c, reverse, d}};
}

// The expected scalar of element i: the uniform value, the element's value,
// or 1.0 when absent.
template <class Mode>
float cpu_scalar(const std::optional<Mode>& m, std::size_t i) {
    // The shader side must agree that a missing size, width or opacity reads as 1.
    if (!m) return 1.0f;
    if (const auto* v = std::get_if<0>(&m->value)) return *v;
    return std::get<1>(m->value).values.get_f32(i);
}

// Decides the colour tolerance in run_case; an absent mode counts as not quantitative.
bool is_quantitative(const std::optional<ColorMode>& m) { return m && m->shader_mode() == 5; }

// The caller keeps offset + n within buf. The last write in run_case ends at 76 + 4 = 80, exactly
// the size of the block.
void put(std::vector<std::uint8_t>& buf, std::size_t offset, const void* p, std::size_t n) {
    std::memcpy(buf.data() + offset, p, n);
}

// Prepares all eight modules, assembles one shader from them, runs it once per element and
// compares the output with the CPU functions. The running counter b gives each module its first
// texture binding, so the textures must later be bound in the order in which they were prepared.
void run_case(const GpuContext& ctx, const Case& c) {
    SCOPED_TRACE(c.name);
    const WGPUDevice d = ctx.device;
    const WGPUQueue q = ctx.queue;
    std::uint32_t b = 2;
    const PreparedColorMode fill = color_mode::prepare_color_mode(d, q, c.fill, b);
    b += static_cast<std::uint32_t>(fill.textures.size());
    // Fill has to be prepared first, because the stroke preparation is given its result; the
    // shared colormap test uses the same colormap for both to exercise this.
    const PreparedColorMode stroke = color_mode::prepare_stroke_color(d, q, c.stroke, b, &fill);
    b += static_cast<std::uint32_t>(stroke.textures.size());
    const PreparedScalarMode radius = scalar_mode::prepare_size_mode(d, q, c.radius, b);
    b += radius.binding_count();
    const PreparedScalarMode width = scalar_mode::prepare_stroke_width_mode(d, q, c.width, b);
    b += width.binding_count();
    const PreparedScalarMode fill_op = scalar_mode::prepare_fill_opacity_mode(d, q, c.fill_opacity, b);
    b += fill_op.binding_count();
    const PreparedScalarMode stroke_op = scalar_mode::prepare_stroke_opacity_mode(d, q, c.stroke_opacity, b);
    b += stroke_op.binding_count();
    // The function name passed in is the one the template's main calls. The filter and selection
    // modules land in the same shader, where module-scope names must be unique, hence separate
    // function and data names.
    const PreparedEmphasisCriteria filter =
        emphasis_mode::prepare_emphasis_criteria(d, q, c.filter, "is_filtered_in", "filter_data", b);
    b += static_cast<std::uint32_t>(filter.textures.size());
    // b is not advanced after this last module, which is why the binding check below adds
    // select.textures.size() itself.
    const PreparedEmphasisCriteria select =
        emphasis_mode::prepare_emphasis_criteria(d, q, c.select, "is_selected_in", "select_data", b);
    ctx.check_errors();

    // The uniform block of the template.
    std::vector<std::uint8_t> ub(80, 0);
    // Offsets follow the WGSL layout of Uniforms: two vec4s at 0 and 16, two vec2s at 32 and 40,
    // then eight 4-byte scalars from 48 to 76.
    put(ub, 0, fill.color.data(), 16);
    put(ub, 16, stroke.color.data(), 16);
    put(ub, 32, fill.domain.data(), 8);
    put(ub, 40, stroke.domain.data(), 8);
    put(ub, 48, &fill.shader_mode, 4);
    put(ub, 52, &fill.reverse, 4);
    put(ub, 56, &stroke.shader_mode, 4);
    put(ub, 60, &stroke.reverse, 4);
    // Stroke width comes before point radius in the struct, the reverse of the order in which they
    // were prepared.
    put(ub, 64, &width.value, 4);
    put(ub, 68, &radius.value, 4);
    put(ub, 72, &fill_op.value, 4);
    put(ub, 76, &stroke_op.value, 4);
    const gpu::Api& api = gpu::api();
    WGPUBufferDescriptor bd = WGPU_BUFFER_DESCRIPTOR_INIT;
    bd.label = gpu::sv("Uniform Buffer");
    bd.size = ub.size();
    // CopyDst is required for the QueueWriteBuffer call that fills the buffer.
    bd.usage = WGPUBufferUsage_Uniform | WGPUBufferUsage_CopyDst;
    gpu::Buffer uniform(api.DeviceCreateBuffer(d, &bd));
    api.QueueWriteBuffer(q, uniform.get(), 0, ub.data(), ub.size());

    gpu::Bindings bindings;
    bindings.buffer(uniform.get(), ub.size(), WGPUBufferBindingType_Uniform, WGPUShaderStage_Compute);
    bindings.skip();  // 1: the output, bound by run_compute
    auto bind = [&](std::span<const PreparedColorTexture> ts) { bindings.textures(ts, WGPUShaderStage_Compute); };
    bind(fill.textures);
    bind(stroke.textures);
    // Same order as the preparation above: radius, width, fill opacity, stroke opacity. A scalar
    // mode contributes at most one texture here, and that has to match its binding_count().
    for (const PreparedScalarMode* s : {&radius, &width, &fill_op, &stroke_op})
        if (s->texture) bind(std::span(&*s->texture, 1));
    bind(filter.textures);
    bind(select.textures);
    // Catches a module whose announced binding count differs from the textures it really supplies,
    // which would shift every later binding. With no textures at all, both sides are 2.
    EXPECT_EQ(bindings.next(), b + select.textures.size());

    const std::string wgsl = ShaderBuilder(kTemplate)
                                 .define("flat_texel_coord", *embedded_wgsl("flat_texel_coord.wgsl"))
                                 .define("fill_color_module", fill.wgsl)
                                 .define("stroke_color_module", stroke.wgsl)
                                 .define("size_module", radius.wgsl)
                                 .define("stroke_width_module", width.wgsl)
                                 .define("fill_opacity_module", fill_op.wgsl)
                                 .define("stroke_opacity_module", stroke_op.wgsl)
                                 .define("filtering_module", filter.wgsl)
                                 .define("selection_module", select.wgsl)
                                 .into_string();
    std::vector<std::uint32_t> words;
    try {
        // One workgroup of size 1 per element, and 16 words for each: 64 words for n = 4.
        words = test::run_compute(ctx, wgsl, bindings, 1, c.n * 16, static_cast<std::uint32_t>(c.n));
    } catch (const Error& e) {
        // The assembled source is printed because compiler messages refer to it, not to the
        // template. FAIL returns from run_case only, so a test with a second case still runs it.
        FAIL() << e.what() << "\n" << wgsl;
    }
    std::vector<float> out(words.size());
    // The words hold float bit patterns, so they are copied bytewise; a numeric conversion would
    // give wrong values.
    std::memcpy(out.data(), words.data(), words.size() * 4);

    // The domain belongs to the whole column, so it is computed once and not per element.
    const auto [flo, fhi] = color_mode::cpu_domain(c.fill);
    const auto [slo, shi] = color_mode::cpu_domain(c.stroke);
    for (std::size_t i = 0; i < c.n; ++i) {
        SCOPED_TRACE("element " + std::to_string(i));
        const float* e = &out[i * 16];
        auto check_color = [&](const float* g, Rgb cpu, bool gpu_encodings_quantitative) {
            // Quantitative colours may differ from the CPU by one byte step per channel; all other
            // colours must match exactly.
            const int tol = gpu_encodings_quantitative ? 1 : 0;
            EXPECT_LE(std::abs(color_mode::fraction_to_byte(g[0]) - cpu.r), tol) << g[0];
            EXPECT_LE(std::abs(color_mode::fraction_to_byte(g[1]) - cpu.g), tol) << g[1];
            EXPECT_LE(std::abs(color_mode::fraction_to_byte(g[2]) - cpu.b), tol) << g[2];
        };
        check_color(e, color_mode::cpu_fill_color(c.fill, i, flo, fhi), is_quantitative(c.fill));
        // The stroke is checked with the fill function. A case without a stroke would pass only if
        // the stroke module's default colour equals the one this function gives for an absent
        // mode.
        check_color(e + 4, color_mode::cpu_fill_color(c.stroke, i, slo, shi), is_quantitative(c.stroke));
        EXPECT_EQ(e[8], cpu_scalar(c.radius, i));
        // Sizes and widths are compared unclamped, so a width of -4 must come back as -4.
        EXPECT_EQ(e[9], cpu_scalar(c.width, i));
        // Opacities come clamped to [0, 1].
        EXPECT_EQ(e[10], std::clamp(cpu_scalar(c.fill_opacity, i), 0.0f, 1.0f));
        // For example, the column 0, 1, 2, 3 is expected as 0, 1, 1, 1.
        EXPECT_EQ(e[11], std::clamp(cpu_scalar(c.stroke_opacity, i), 0.0f, 1.0f));
        EXPECT_EQ(e[12], emphasis_mode::cpu_is_included(c.filter, i) ? 1.0f : 0.0f);
        EXPECT_EQ(e[13], emphasis_mode::cpu_is_included(c.select, i) ? 1.0f : 0.0f);
    }
}

// One device serves all tests of the suite. It exists only between SetUpTestSuite and
// TearDownTestSuite, so ctx() must not be called outside a test.
class EncodingsGpu : public ::testing::Test {
protected:
    static void SetUpTestSuite() { device_ = new gpu::GpuDevice(test::make_test_device()); }
    static void TearDownTestSuite() {
        delete device_;
        device_ = nullptr;
    }
    static GpuContext ctx() { return device_->context(); }
    static gpu::GpuDevice* device_;
};
gpu::GpuDevice* EncodingsGpu::device_ = nullptr;

TEST_F(EncodingsGpu, AbsentAndUniformEncodings) {
    Case c;
    c.name = "absent and uniform";
    c.stroke = ColorMode{Rgb{255, 128, 0}};
    c.radius = size_of(3.0f);
    c.fill_opacity = opacity_of(0.25f);
    // Below the range on purpose: the expected result is 0.
    c.stroke_opacity = opacity_of(-2.0f);
    run_case(ctx(), c);
}

TEST_F(EncodingsGpu, PerElementColumnsOfEveryDtype) {
    Case c;
    c.name = "per element";
    // Each channel has its own dtype, and the values include negative, fractional and above-255
    // ones, so the conversion to a byte is compared as well.
    c.fill = ColorMode{InstancedRgbParams{col<float>({300, -5, 127.5f, 0}), col<std::uint8_t>({0, 255, 7, 1}),
                                          col<std::int16_t>({-5, 300, 128, 2})}};
    c.stroke = ColorMode{InstancedRgbInterleavedParams{
        col<std::uint16_t>({1, 2, 3, 40, 50, 60, 255, 0, 128, 7, 8, 9})}};
    c.radius = size_of(col<double>({1.5, 2, 3, 4}));
    c.width = size_of(col<std::int32_t>({1, 2, 3, -4}));
    c.fill_opacity = opacity_of(col<float>({0, 0.25f, 0.5f, 1}));
    c.stroke_opacity = opacity_of(col<std::uint64_t>({0, 1, 2, 3}));
    // 0.5 and 10 lie exactly on the bounds and only the upper flag is set, so both treatments of a
    // boundary value are compared; 0.49 falls just below.
    c.filter = {quant(col<float>({0.5f, 10, 5, 0.49f}), 0.5f, 10.0f, std::nullopt, true)};
    c.select = {cat(col<std::int32_t>({1, 2, 3, 1}), {1, 2})};
    run_case(ctx(), c);
}

TEST_F(EncodingsGpu, CategoricalPalettes) {
    Case c;
    c.name = "categorical";
    // Code 10 is one past the end of a ten-colour palette and -1 lies before its start.
    c.fill = ColorMode{CategoricalParams{col<std::int32_t>({10, -1, 2, 0}), CategoricalColormap::Category10}};
    // An empty custom palette leaves no colour to index, whatever the code.
    c.stroke = ColorMode{CategoricalCustomParams{col<std::uint32_t>({0, 1, 2, 3}), {}}};
    // A criterion with an empty inclusion list, which is not the same input as having no criteria.
    c.filter = {cat(col<std::int8_t>({-1, 0, 1, 2}), {})};
    c.select = {quant(col<float>({1, 2, 3, 4}), std::nullopt, std::nullopt), cat(col<std::int8_t>({-1, 0, 1, 2}), {-1, 2})};
    run_case(ctx(), c);

    Case f;
    f.name = "categorical with float and 64-bit codes";
    f.fill = ColorMode{CategoricalParams{col<float>({2.7f, 1.9f, -1.0f, 13}), CategoricalColormap::Set3}};
    f.stroke = ColorMode{CategoricalCustomParams{col<std::int64_t>({3, -1, -4, 0}),
                                                 {{255, 0, 0}, {0, 0, 255}}}};
    // 5000000000 does not fit in 32 bits, and 1.9 is a fractional code next to the listed 1.
    f.filter = {cat(col<double>({1.9, 1, 2, 7}), {1, 5000000000})};
    f.select = {cat(col<std::uint16_t>({0, 1, 2, 3}), {3, 0})};
    run_case(ctx(), f);
}

TEST_F(EncodingsGpu, QuantitativeWithSharedColormap) {
    Case c;
    c.name = "quantitative, one colormap for fill and stroke";
    c.fill = gpu_encodings_quantitative(col<float>({5, 2.5f, -1, 11}), QuantitativeColormap::Viridis, true, std::pair{0.0f, 10.0f});
    // The domain runs downwards and the reverse flag differs from the fill's, so a shared colormap
    // must not carry the direction of either encoding.
    c.stroke = gpu_encodings_quantitative(col<std::uint16_t>({0, 5, 10, 20}), QuantitativeColormap::Viridis, false,
                            std::pair{10.0f, 0.0f});
    c.filter = {quant(col<std::int16_t>({0, 1, -1, 5}), 0.0f, std::nullopt, true)};
    c.select = {quant(col<float>({9, 10, 11, 10.5f}), std::nullopt, 10.0f), quant(col<float>({1, 2, 3, 4}), std::nullopt, std::nullopt)};
    run_case(ctx(), c);
}

TEST_F(EncodingsGpu, QuantitativeEmptyDomainAndUnboundedCriteria) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    Case c;
    c.name = "quantitative, empty domain, infinite bounds";
    // A domain of zero width: scaling by (v - lo) / (hi - lo) would divide by zero, and for the
    // value 3 give 0 / 0. The column has values below, on and above it.
    c.fill = gpu_encodings_quantitative(col<std::int8_t>({2, 3, 4, -1}), QuantitativeColormap::Jet, false, std::pair{3.0f, 3.0f});
    c.stroke = gpu_encodings_quantitative(col<std::uint64_t>({0, 1, 2, 3}), QuantitativeColormap::Magma, true, std::nullopt);
    // Comparisons with NaN are false, so v >= min and !(v < min) disagree on it; shader and CPU
    // must settle such cases alike.
    const NumericData v = col<float>({-inf, inf, nan, 1});
    c.filter = {quant(v, -inf, inf, std::nullopt, true)};
    c.select = {quant(v, inf, std::nullopt), quant(col<float>({1, 1, 1, 1}), std::nullopt, -inf, std::nullopt, true)};
    run_case(ctx(), c);
    // The last selection criterion lets nothing through; check one with some.
    Case d = c;
    d.name = "infinite bounds, inclusive upper";
    // Element 0, -inf, equals the bound in both criteria; the second also sets the lower flag.
    // Everything but the selection is kept from c.
    d.select = {quant(v, std::nullopt, -inf), quant(v, -inf, std::nullopt, true)};
    run_case(ctx(), d);
}

}  // namespace
