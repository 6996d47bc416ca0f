// Reductions on the GPU (lavapipe) against the CPU path.  One device serves the
// whole suite.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>

#include "reduce_test_util.hpp"
#include "zelto_core/cache_gpu.hpp"

using namespace reduce_test;

namespace {

// Shares one device among the tests, since the suite's set-up runs once, while each test gets its
// own ctx_. The context comes from that device, so it must not be used after TearDownTestSuite has
// deleted it.
class ReduceGpu : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto dev = cache::init_gpu_context();
        // A missing device leaves the pointer null instead of throwing here. SetUp then fails each
        // test with the load error, and the test body doesn't run.
        if (dev) device_ = new gpu::GpuDevice(std::move(*dev));
    }
    static void TearDownTestSuite() {
        delete device_;
        device_ = nullptr;
    }
    void SetUp() override {
        if (!device_) FAIL() << "no GPU device: " << gpu::load_failure();
        ctx_ = device_->context();
    }

    static gpu::GpuDevice* device_;
    GpuContext ctx_;
};

gpu::GpuDevice* ReduceGpu::device_ = nullptr;

// Filled by position, so the order of the fields matters. Cases that stop after the selection get
// 5 bins over [0, 10]. The comparing tests run both the extent and the histogram on each case, so
// the range has to make sense for its data even where the extent is the point.
struct GpuReduceCase {
    std::string name;
    NumericData data;
    std::vector<EmphasisCriteria> filtering;
    std::vector<EmphasisCriteria> selection;
    std::uint32_t num_bins = 5;
    float data_min = 0;
    float data_max = 10;
};

// Values 0, 0.5, 1, ... with a filter and a selection over n elements.
GpuReduceCase filtered_ramp(std::string name, std::size_t n) {
    std::vector<float> values(n);
    std::vector<float> filter_values(n);
    std::vector<std::int32_t> codes(n);
    for (std::size_t i = 0; i < n; ++i) {
        // The ramp starts at -7. With n = 40 it ends at 39 * 0.5 - 7 = 12.5 while the histogram
        // covers [-5, 10], so values lie outside the range on both sides.
        values[i] = static_cast<float>(i) * 0.5f - 7.0f;
        filter_values[i] = static_cast<float>(i % 10);
        // Codes cycle through -1, 0 and 1, and the selection takes -1 and 1, so elements with i %
        // 3 == 1 stay out of the foreground.
        codes[i] = static_cast<std::int32_t>(i % 3) - 1;
    }
    return GpuReduceCase{std::move(name),
                NumericData(values),
                {quantitative(NumericData(filter_values), 1.0f, 8.0f, true, false)},
                {categorical(NumericData(codes), {-1, 1})},
                7,
                -5.0f,
                static_cast<float>(n) * 0.25f};
}

std::string gpu_reduce_error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.what();
    }
    return "no error";
}

// Data of every element type, NaN, infinities, bin edges, filters and selections.
std::vector<GpuReduceCase> agreement_cases() {
    // These cases run against the plain CPU path as well as against the on_cpu context, so they
    // hold values on which both can agree. The 64-bit integers fit in 32 bits, because the device
    // gets just their low 32.
    std::vector<GpuReduceCase> cases;
    cases.push_back({"empty", NumericData(std::vector<float>{}), {}, {}});
    cases.push_back({"single element", NumericData(std::vector<float>{3.5f}), {}, {}});
    cases.push_back({"NaN after the first value", NumericData(std::vector<float>{3, kNaN, -2, 7, kNaN}), {}, {}});
    cases.push_back({"infinities", NumericData(std::vector<float>{kInf, 1, -kInf}), {}, {}});
    cases.push_back({"NaN and infinities, selected", NumericData(std::vector<float>{kNaN, 4, kInf, kNaN, -kInf, 2}),
                     {},
                     {categorical(NumericData(std::vector<std::uint8_t>{1, 1, 1, 0, 1, 0}), {1})}});
    cases.push_back({"NaN over an empty range", NumericData(std::vector<float>{kNaN, 1, kNaN}), {}, {}, 3, 2, 2});
    // The bins of values without a finite one: infinities in the end bins.
    cases.push_back({"no finite value, over [0, 1]", NumericData(std::vector<float>{kInf, kNaN, kInf, -kInf, kInf}),
                     {},
                     {categorical(NumericData(std::vector<std::uint8_t>{1, 1, 0, 1, 0}), {1})},
                     2,
                     0,
                     1});
    // 3e38 - -3e38 = 6e38 is more than the largest f32, about 3.4e38, so a bin width computed from
    // the plain difference would come out infinite. The two bins meet at 0.
    cases.push_back({"a range beyond f32, in halves", NumericData(std::vector<float>{-3e38f, -1, 0, 1, 3e38f, kInf}),
                     {}, {}, 2, -3e38f, 3e38f});
    // The default range has its edges at 0, 2, 4, 6, 8 and 10. Each of them occurs as a value,
    // with -3 and 12 beyond the ends.
    cases.push_back({"bin edges",
                     NumericData(std::vector<float>{-3, 0, 1.9f, 2, 2.5f, 4, 6, 8, 9.99f, 10, 12}),
                     {},
                     {}});
    // Here data_max - data_min is 0, and in the next case it is negative. Dividing by it gives no
    // usable bin, yet the two paths have to return the same counts.
    cases.push_back({"empty range", NumericData(std::vector<float>{1, 2, 3}), {}, {}, 4, 2, 2});
    cases.push_back({"reversed range", NumericData(std::vector<float>{1, 2, 3}), {}, {}, 4, 3, 1});
    cases.push_back({"256 bins", NumericData(std::vector<float>{0, 0.5f, 255.5f, 256, 300}), {}, {}, 256, 0, 256});
    cases.push_back({"uint8", NumericData(std::vector<std::uint8_t>{7, 255, 0, 128}), {}, {}, 4, 0, 256});
    cases.push_back({"uint16", NumericData(std::vector<std::uint16_t>{7, 65535, 300}), {}, {}, 4, 0, 65536});
    cases.push_back({"uint32", NumericData(std::vector<std::uint32_t>{4000000000u, 5, 16777217}), {}, {}, 3, 0, 4e9f});
    cases.push_back({"uint64", NumericData(std::vector<std::uint64_t>{9, 4000000000u, 2}), {}, {}, 3, 0, 10});
    cases.push_back({"int8", NumericData(std::vector<std::int8_t>{-128, 127, 3}), {}, {}, 3, -128, 128});
    cases.push_back({"int16", NumericData(std::vector<std::int16_t>{-300, 32767, 5}), {}, {}, 3, -300, 300});
    cases.push_back({"int32", NumericData(std::vector<std::int32_t>{-2000000000, 7, 2000000000}), {}, {}});
    cases.push_back({"int64", NumericData(std::vector<std::int64_t>{-5, 3, 7}), {}, {}, 3, -5, 7});
    cases.push_back({"float64", NumericData(std::vector<double>{0.1, -2.5, 9.75}), {}, {}});
    cases.push_back(filtered_ramp("filtered and selected", 40));
    // Two workgroups, the second with 63 lanes past the end.
    cases.push_back(filtered_ramp("65 elements", 65));
    cases.push_back({"bounds and codes of other types",
                     NumericData(std::vector<float>{1, 2, 3, 4, 5, 6}),
                     {quantitative(NumericData(std::vector<double>{0.5, 10, 0.4999, 10.5, 3, 7}), 0.5f, 10.0f,
                                   std::nullopt, true)},
                     {categorical(NumericData(std::vector<std::int64_t>{2, -3, 2, 5, -3, 2}), {2, -3}),
                      quantitative(NumericData(std::vector<std::uint16_t>{1, 9, 9, 9, 9, 9}), 2.0f, std::nullopt)}});
    cases.push_back({"criteria without textures",
                     NumericData(std::vector<float>{1, 2, 3}),
                     {quantitative(NumericData(std::vector<float>{0, 0, 0}), std::nullopt, std::nullopt)},
                     {categorical(NumericData(std::vector<std::uint8_t>{1, 1, 1}), {})}});
    // Code 2 doesn't occur in the column, so the foreground has no element while the background
    // keeps three.
    cases.push_back({"everything selected away",
                     NumericData(std::vector<float>{1, 2, 3}),
                     {},
                     {categorical(NumericData(std::vector<std::uint8_t>{1, 1, 1}), {2})}});
    return cases;
}

// The bits of both extents and both histograms.
bool same_bits(const ForegroundBackground<Extent>& a, const ForegroundBackground<Extent>& b) {
    // Float == would call -0 and +0 equal and a NaN unequal to itself. Comparing the floats as
    // 32-bit words tells the zeros apart and accepts identical NaNs.
    return std::bit_cast<std::array<std::uint32_t, 4>>(std::array{a.background[0], a.background[1], a.foreground[0],
                                                                   a.foreground[1]}) ==
           std::bit_cast<std::array<std::uint32_t, 4>>(
               std::array{b.background[0], b.background[1], b.foreground[0], b.foreground[1]});
}

// n elements of one value, then the values listed.
std::vector<float> repeated(std::size_t n, float v, std::vector<float> then = {}) {
    std::vector<float> out(n, v);
    out.insert(out.end(), then.begin(), then.end());
    return out;
}

// Where the kernel's answers on the CPU could part from the device's: the
// workgroup tree's order for -0 and +0, NaN and infinities in full and padded
// workgroups, values on and around bin edges, and criteria columns that
// reach the GPU changed (64-bit integers, codes beyond 2^24, float codes).
std::vector<GpuReduceCase> kernel_twin_cases() {
    // The cases added below are compared with the on_cpu context and not with the plain CPU path,
    // so values that change on their way to the GPU belong here.
    std::vector<GpuReduceCase> cases = agreement_cases();
    // Below the smallest normal f32, about 1.18e-38. WGSL lets a device flush such values to zero,
    // and the CPU twin has to end with the same bits.
    const float kDenorm = 1e-40f;
    cases.push_back({"NaN first", NumericData(std::vector<float>{kNaN, 1, 2}), {}, {}});
    cases.push_back({"NaN only", NumericData(std::vector<float>{kNaN, kNaN}), {}, {}});
    // A workgroup has 64 elements, so these NaNs fill one that has nothing to reduce. The next
    // case adds a second workgroup with 3 and -1, whose result must win over the first one's.
    cases.push_back({"a full workgroup of NaN", NumericData(repeated(64, kNaN)), {}, {}});
    cases.push_back({"a full workgroup of NaN, then values", NumericData(repeated(64, kNaN, {3, -1})), {}, {}});
    cases.push_back({"a full workgroup of infinities", NumericData(repeated(64, kInf)), {}, {}, 4, 0, 1});
    // 63 elements leave one lane of the workgroup past the end, which must add nothing to the
    // result.
    cases.push_back({"a padded workgroup of infinities", NumericData(repeated(63, -kInf)), {}, {}, 4, 0, 1});
    // A min or max of -0 and +0 may return either, so the sign of the result depends on the order
    // of comparison. The lists change sign within the first workgroup (lengths 2 and 64), at the
    // start of the second (65 and 128) and deep inside the second (103).
    for (const auto& zeros : {std::vector<float>{0.0f, -0.0f}, std::vector<float>{-0.0f, 0.0f},
                              repeated(63, 0.0f, {-0.0f}), repeated(63, -0.0f, {0.0f}), repeated(64, 0.0f, {-0.0f}),
                              repeated(64, -0.0f, repeated(64, 0.0f)), repeated(100, -0.0f, {0.0f, 1.0f, -0.0f})})
        cases.push_back({"zeros of both signs", NumericData(zeros), {}, {}, 3, -1, 1});
    // 130 elements are two full workgroups and one of 2. The data changes sign at index 65, inside
    // the second, and the filter drops elements with i % 3 == 1.
    std::vector<std::int8_t> every_third(130);
    for (std::size_t i = 0; i < every_third.size(); ++i) every_third[i] = static_cast<std::int8_t>(i % 3);
    cases.push_back({"zeros of both signs, filtered",
                     NumericData(repeated(65, 0.0f, repeated(65, -0.0f))),
                     {categorical(NumericData(every_third), {0, 2})},
                     {categorical(NumericData(every_third), {2})}});
    cases.push_back({"denormals", NumericData(std::vector<float>{kDenorm, -kDenorm, 0.0f, 2 * kDenorm}), {}, {}, 3,
                     -kDenorm, 2 * kDenorm});
    std::vector<float> tenths;
    for (int k = -2; k <= 12; ++k) {
        // Each tenth comes with its neighbouring floats, one step below and one above: 15 tenths
        // give 45 values. A difference of one rounding step in the bin formula can then move a
        // count. Seven bins over [0.1, 0.8] put the edges on the tenths themselves, up to
        // rounding.
        const float v = static_cast<float>(k) * 0.1f;
        tenths.insert(tenths.end(), {v, std::nextafter(v, -kInf), std::nextafter(v, kInf)});
    }
    cases.push_back({"around the edges of tenths", NumericData(tenths), {}, {}, 7, 0.1f, 0.8f});
    cases.push_back({"around the edges of thirds", NumericData(tenths), {}, {}, 3, 0.0f, 1.0f});
    cases.push_back({"a range beyond f32", NumericData(std::vector<float>{-kFltMax, 0, kFltMax}), {}, {}, 4,
                     -kFltMax, kFltMax});
    // As f32, 1e39 and -1e300 are out of range and 1e-50 lies below the smallest denormal, so 3.5
    // is the one value that survives unchanged.
    cases.push_back({"float64 beyond f32", NumericData(std::vector<double>{1e39, -1e300, 3.5, 1e-50}), {}, {}});
    // By their low 32 bits these count as 7, 0, 5 and -3, all inside [-10, 10], although the first
    // two numbers lie far outside it.
    cases.push_back({"int64 beyond 32 bits",
                     NumericData(std::vector<std::int64_t>{(1ll << 33) + 7, -(1ll << 40), 5, -3}),
                     {},
                     {},
                     4,
                     -10,
                     10});
    cases.push_back({"uint64 beyond 32 bits",
                     NumericData(std::vector<std::uint64_t>{(1ull << 32) + 2, 4000000000u, 1}),
                     {},
                     {},
                     3,
                     0,
                     10});
    // In the filter column, 2^32 + 3 has the low 32 bits of 3 and so falls within [2, 4], while 9
    // drops out. In the selection, 16777217 = 2^24 + 1 has no f32 of its own and rounds to
    // 16777216, so the first two codes can become equal.
    cases.push_back({"criteria columns that reach the GPU changed",
                     NumericData(std::vector<float>{1, 2, 3, 4, 5, 6, 7}),
                     {quantitative(NumericData(std::vector<std::int64_t>{(1ll << 32) + 3, 3, 9, 3, 3, 3, 3}), 2.0f,
                                   4.0f)},
                     {categorical(NumericData(std::vector<std::int32_t>{16777217, 16777216, 16777217, 1, 1, 1, 1}),
                                  {16777217, 1, 1ll << 33})}});
    // Float codes, each code list picking out other ones of them.
    for (const std::vector<std::int64_t>& included :
         {std::vector<std::int64_t>{0}, {-2147483648ll}, {2147483647}, {2147483520}, {2, -2}, {-1, 1}}) {
        // Data 1 to 8 over [1, 9] in 8 bins gives each element a bin of its own, so the histogram
        // tells which codes matched. The column mixes fractions with values that no int32 can
        // hold. 2147483520 = 2^31 - 128 is the largest f32 below 2^31, where a clamped conversion
        // of 3e9 can end.
        cases.push_back({"float codes", NumericData(std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8}),
                         {categorical(NumericData(std::vector<float>{kNaN, 2.7f, -2.7f, 3e9f, -3e9f, 0, kInf, -kInf}),
                                      included)},
                         {}, 8, 1, 9});
    }
    // 4294967295 has the same 32 bits as -1, and 2147483648 the same as -2147483648. Whether they
    // match the list depends on comparing codes as bits or as numbers, and device and twin must do
    // the same.
    cases.push_back({"wide codes",
                     NumericData(std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8}),
                     {},
                     {categorical(NumericData(std::vector<std::uint32_t>{4294967295u, 1, 1, 1, 1, 2147483648u,
                                                                         1, 1}),
                                  {-1, 1, -2147483648ll})}});
    // 2^32 + 1 has the low 32 bits of 1, so after the upload it can match code 1 although the
    // numbers differ.
    cases.push_back({"int64 codes beyond 32 bits",
                     NumericData(std::vector<float>{1, 2, 3}),
                     {categorical(NumericData(std::vector<std::int64_t>{(1ll << 32) + 1, 1, -1}), {1, -1})},
                     {}});
    return cases;
}

}  // namespace

TEST_F(ReduceGpu, AgreesWithTheCpu) {
    for (const auto& c : agreement_cases()) {
        SCOPED_TRACE(c.name);
        const auto cpu_e = run_reduce(reduce_extent(nullptr, c.data, c.filtering, c.selection));
        const auto gpu_e = run_reduce(reduce_extent(&ctx_, c.data, c.filtering, c.selection));
        // Where no element is included the kernel's identities stand in for the infinities.
        auto as_gpu = [](Extent e) {
            // Just the pair for no elements is replaced. A column with 1 and both infinities has
            // the extent [-inf, inf] and stays as it is.
            if (e[0] == kInf && e[1] == -kInf) {
                return Extent{kFltMax, -kFltMax};
            }
            return e;
        };
        // Empty data gives the infinities on the device path too, so there the CPU extent is
        // compared without the swap.
        const bool empty = c.data.len() == 0;
        EXPECT_TRUE(same(gpu_e.background, empty ? cpu_e.background : as_gpu(cpu_e.background)))
            << str(gpu_e.background) << " vs " << str(cpu_e.background);
        EXPECT_TRUE(same(gpu_e.foreground, empty ? cpu_e.foreground : as_gpu(cpu_e.foreground)))
            << str(gpu_e.foreground) << " vs " << str(cpu_e.foreground);
        // The finite extent also passes over infinities, so a column of infinities and NaN has no
        // included element here, though it had some in the check above.
        const auto cpu_f = run_reduce(reduce_extent(nullptr, c.data, c.filtering, c.selection, ExtentOf::Finite));
        const auto gpu_f = run_reduce(reduce_extent(&ctx_, c.data, c.filtering, c.selection, ExtentOf::Finite));
        EXPECT_TRUE(same(gpu_f.background, empty ? cpu_f.background : as_gpu(cpu_f.background)))
            << str(gpu_f.background) << " vs " << str(cpu_f.background);
        EXPECT_TRUE(same(gpu_f.foreground, empty ? cpu_f.foreground : as_gpu(cpu_f.foreground)))
            << str(gpu_f.foreground) << " vs " << str(cpu_f.foreground);

        const auto cpu_h = run_reduce(reduce_histogram_with_known_extent(nullptr, c.data, c.filtering, c.selection,
                                                                  c.num_bins, c.data_min, c.data_max));
        const auto gpu_h = run_reduce(reduce_histogram_with_known_extent(&ctx_, c.data, c.filtering, c.selection,
                                                                  c.num_bins, c.data_min, c.data_max));
        EXPECT_EQ(gpu_h.background, cpu_h.background);
        EXPECT_EQ(gpu_h.foreground, cpu_h.foreground);
    }
}

// A context whose reductions run on the CPU gives the device's answers bit for bit.
TEST_F(ReduceGpu, KernelAnswersOnTheCpuAreTheDevicesBitForBit) {
    // The flag is set on a copy, so ctx_ still reduces on the device. Unlike a null context, which
    // gives infinities for no elements, on_cpu has to keep the kernel's identities, its view of
    // 64-bit integers and the device's limits.
    GpuContext on_cpu = ctx_;
    on_cpu.reductions_on_cpu = true;
    std::vector<GpuReduceCase> cases = kernel_twin_cases();
    // Several workgroups and shares: a filtered, selected ramp of 600,000
    // elements whose extremes sit in the middle.
    cases.push_back(filtered_ramp("600,000 elements", 600000));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto device_e = run_reduce(reduce_extent(&ctx_, c.data, c.filtering, c.selection));
        const auto twin_e = run_reduce(reduce_extent(&on_cpu, c.data, c.filtering, c.selection));
        EXPECT_TRUE(same_bits(twin_e, device_e)) << str(twin_e.background) << str(twin_e.foreground) << " vs "
                                                 << str(device_e.background) << str(device_e.foreground);
        const auto device_f = run_reduce(reduce_extent(&ctx_, c.data, c.filtering, c.selection, ExtentOf::Finite));
        const auto twin_f = run_reduce(reduce_extent(&on_cpu, c.data, c.filtering, c.selection, ExtentOf::Finite));
        EXPECT_TRUE(same_bits(twin_f, device_f)) << str(twin_f.background) << str(twin_f.foreground) << " vs "
                                                 << str(device_f.background) << str(device_f.foreground);
        const auto device_h = run_reduce(
            reduce_histogram_with_known_extent(&ctx_, c.data, c.filtering, c.selection, c.num_bins, c.data_min, c.data_max));
        const auto twin_h = run_reduce(reduce_histogram_with_known_extent(&on_cpu, c.data, c.filtering, c.selection,
                                                                         c.num_bins, c.data_min, c.data_max));
        EXPECT_EQ(twin_h.background, device_h.background);
        EXPECT_EQ(twin_h.foreground, device_h.foreground);
    }
    // The device's limits and errors stand as well.
    const NumericData too_many(std::vector<std::uint8_t>(8192ull * 8192ull + 1, 1));
    EXPECT_EQ(gpu_reduce_error_of([&] { run_reduce(reduce_extent(&on_cpu, too_many, {}, {})); }),
              "Cannot reduce 67108865 elements on the GPU: a data texture holds at most 67108864 elements "
              "(8192x8192)");
    const NumericData three(std::vector<float>{1, 2, 3});
    const auto short_codes = categorical(NumericData(std::vector<std::uint8_t>{1, 1}), {1});
    EXPECT_EQ(gpu_reduce_error_of([&] { run_reduce(reduce_extent(&on_cpu, three, {}, {short_codes})); }),
              "EmphasisCriteria codes has length 2 but the data has 3 elements");
}

TEST_F(ReduceGpu, KnownAnswers) {
    // Values spread over the bins of [0, 10) in 5 bins.
    const NumericData data(std::vector<float>{-3, 0, 1.9f, 2.5f, 9.99f, 10, 12});
    // Bins are 2 wide: -3, 0 and 1.9 count in bin 0, 2.5 in bin 1, and 9.99, 10 and 12 in bin 4.
    // Values outside the range go to the end bins instead of being dropped. Literal answers also
    // catch an error that the CPU and GPU paths share.
    const auto h = run_reduce(reduce_histogram_with_known_extent(&ctx_, data, {}, {}, 5, 0, 10));
    EXPECT_EQ(h.background, (HistogramCounts{3, 1, 0, 0, 3}));
    EXPECT_EQ(h.foreground, h.background);
    // NaN counts in no bin; infinities in the end bins.
    const NumericData odd(std::vector<float>{kNaN, 0, kNaN, 1, kInf, kNaN});
    // The two bins meet at 0.5: 0 goes to the first, 1 and infinity to the second, and the three
    // NaNs are dropped.
    EXPECT_EQ(run_reduce(reduce_histogram_with_known_extent(&ctx_, odd, {}, {}, 2, 0, 1)).background,
              (HistogramCounts{1, 2}));
    EXPECT_EQ(run_reduce(reduce_extent(&ctx_, odd, {}, {}, ExtentOf::Finite)).background, (Extent{0, 1}));

    const auto e = run_reduce(reduce_extent(&ctx_, NumericData(std::vector<std::int64_t>{-5, 3, 7}), {}, {}));
    EXPECT_EQ(e.background, (Extent{-5, 7}));
    EXPECT_EQ(e.foreground, (Extent{-5, 7}));

    // 64-bit integers reach the GPU by their low 32 bits: 2^32 + 5 counts as 5.
    const auto wide = run_reduce(reduce_extent(&ctx_, NumericData(std::vector<std::uint64_t>{(1ull << 32) + 5, 9}), {}, {}));
    EXPECT_EQ(wide.background, (Extent{5, 9}));

    // NaN values give way to every other value, the identities included: an
    // array of NaN gives the extent of an array without included elements.
    const auto nan = run_reduce(reduce_extent(&ctx_, NumericData(std::vector<float>{kNaN, kNaN}), {}, {}));
    EXPECT_EQ(nan.background, (Extent{kFltMax, -kFltMax}));
    // A NaN in first place is skipped as well, as on the CPU path.
    const auto nan_first = run_reduce(reduce_extent(&ctx_, NumericData(std::vector<float>{kNaN, 1, 2}), {}, {}));
    EXPECT_EQ(nan_first.background, (Extent{1, 2}));
}

TEST_F(ReduceGpu, SeveralChunksGiveTheResultOfOne) {
    const GpuReduceCase c = filtered_ramp("ramp", 1000);
    DataTexture input = c.data.create_data_texture(ctx_.device, ctx_.queue, "reduce_input");
    auto extent_of = [&](std::uint64_t chunk) {
        // Calling dispatch_reduce directly lets the test set the chunk length and see the partial
        // results before they are merged. It takes a raw view, so input has to outlive the call.
        auto [bg, fg] = dispatch_reduce(ctx_, input.view.get(), input.format, c.data.len(),
                                        ReduceMode::of(ReduceKind::Extent), c.filtering, c.selection, chunk);
        // One [min, max] pair per workgroup of every chunk.
        const std::uint64_t per_chunk = (chunk + 63) / 64;
        // Each chunk starts a new workgroup, so the groups are rounded up per chunk. 1000 elements
        // in chunks of 100 make 10 * 2 = 20 groups; chunks of 128 make 7 * 2 and 2 more for the
        // last 104 elements, 16 in total.
        const std::uint64_t groups = (1000 / chunk) * per_chunk + ((1000 % chunk) + 63) / 64;
        EXPECT_EQ(bg.size(), 2 * groups) << chunk;
        // These start values are neutral, so the first real pair replaces them. Minima sit at even
        // indices and maxima at odd ones, and fg is read with the indices of bg.
        Extent b{kInf, -kInf};
        Extent f{kInf, -kInf};
        for (std::size_t i = 0; i + 1 < bg.size(); i += 2) {
            b = {std::fmin(b[0], bg[i]), std::fmax(b[1], bg[i + 1])};
            f = {std::fmin(f[0], fg[i]), std::fmax(f[1], fg[i + 1])};
        }
        return ForegroundBackground<Extent>{b, f};
    };
    // Histograms need no merging here: the result has num_bins words whatever the chunk length, so
    // the counts of the chunks are already added up.
    auto histogram_of = [&](std::uint64_t chunk) {
        return dispatch_reduce(ctx_, input.view.get(), input.format, c.data.len(),
                               ReduceMode::histogram(c.num_bins, c.data_min, c.data_max), c.filtering, c.selection,
                               chunk);
    };
    const auto cpu_e = run_reduce(reduce_extent(nullptr, c.data, c.filtering, c.selection));
    const auto cpu_h = run_reduce(reduce_histogram_with_known_extent(nullptr, c.data, c.filtering, c.selection, c.num_bins,
                                                              c.data_min, c.data_max));
    std::vector<float> cpu_bg_words;
    // The device's counts arrive as u32 bits inside floats: a count of 5 is the bit pattern 5, not
    // 5.0f. The CPU counts are put into the same form.
    for (auto n : cpu_h.background) cpu_bg_words.push_back(std::bit_cast<float>(n));
    std::vector<float> cpu_fg_words;
    for (auto n : cpu_h.foreground) cpu_fg_words.push_back(std::bit_cast<float>(n));

    // A multiple of the workgroup size, a length that is not, and one chunk.
    for (std::uint64_t chunk : {128ull, 100ull, 4194240ull}) {
        // 4194240 is 65535 * 64, far above 1000 elements, so the data fits one chunk. With 100,
        // the second workgroup of each chunk holds 36 elements.
        SCOPED_TRACE(chunk);
        const auto e = extent_of(chunk);
        EXPECT_EQ(e.background, cpu_e.background);
        EXPECT_EQ(e.foreground, cpu_e.foreground);
        const auto [bg, fg] = histogram_of(chunk);
        ASSERT_EQ(bg.size(), c.num_bins);
        // These floats are bit patterns, so their bytes are compared. memcmp reads bg.size() * 4
        // bytes of the CPU words too, so the size check has to come first.
        EXPECT_EQ(std::memcmp(bg.data(), cpu_bg_words.data(), bg.size() * 4), 0);
        EXPECT_EQ(std::memcmp(fg.data(), cpu_fg_words.data(), fg.size() * 4), 0);
    }
}

TEST_F(ReduceGpu, ScalarModesWritePerWorkgroupPartials) {
    // 70 elements 1..70: workgroup 0 holds 1..64, workgroup 1 holds 65..70.
    std::vector<float> values(70);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i + 1);
    const NumericData data(values);
    // Selection: the even values.
    std::vector<std::uint8_t> parity(70);
    // The code is 0 for even values, so including code 0 selects 2, 4 and so on up to 70: 32
    // values in workgroup 0 and 3 in workgroup 1.
    for (std::size_t i = 0; i < parity.size(); ++i) parity[i] = static_cast<std::uint8_t>((i + 1) % 2);
    const std::vector<EmphasisCriteria> selection = {categorical(NumericData(parity), {0})};
    DataTexture input = data.create_data_texture(ctx_.device, ctx_.queue, "reduce_input");
    auto partials = [&](ReduceKind kind) {
        return dispatch_reduce(ctx_, input.view.get(), input.format, 70, ReduceMode::of(kind), {}, selection,
                               reduce_chunk_length(65535));
    };
    using V = std::vector<float>;
    EXPECT_EQ(partials(ReduceKind::Min), (std::pair<V, V>{{1, 65}, {2, 66}}));
    EXPECT_EQ(partials(ReduceKind::Max), (std::pair<V, V>{{64, 70}, {64, 70}}));
    // 64 * 65 / 2 = 2080 and 65 + ... + 70 = 405. The even values add up to 1056 in the first
    // workgroup and to 66 + 68 + 70 = 204 in the second.
    EXPECT_EQ(partials(ReduceKind::Sum), (std::pair<V, V>{{2080, 405}, {1056, 204}}));
    EXPECT_EQ(partials(ReduceKind::Count), (std::pair<V, V>{{64, 6}, {32, 3}}));
    // The division is left to the caller, who gets sum and count per workgroup: means over 64 and
    // 6 elements can't be combined without their sizes.
    EXPECT_EQ(partials(ReduceKind::Mean), (std::pair<V, V>{{2080, 64, 405, 6}, {1056, 32, 204, 3}}));
    EXPECT_EQ(partials(ReduceKind::Extent), (std::pair<V, V>{{1, 64, 65, 70}, {2, 64, 66, 70}}));
}

TEST_F(ReduceGpu, BinCountsOutsideTheLimitsFail) {
    const NumericData data(std::vector<float>{1, 2});
    EXPECT_EQ(gpu_reduce_error_of([&] { run_reduce(reduce_histogram_with_known_extent(&ctx_, data, {}, {}, 0, 0, 1)); }),
              "A histogram needs at least 1 bin (num_bins is 0)");
    // reduce_histogram_with_known_extent counts more than 256 bins on the CPU and raises no error,
    // so the kernel's own limit is reached through compute_reduce_fg_bg.
    EXPECT_EQ(gpu_reduce_error_of([&] { run_reduce(compute_reduce_fg_bg(ctx_, data, ReduceMode::histogram(257, 0, 1), {}, {})); }),
              "A histogram on the GPU has at most 256 bins (num_bins is 257)");
    EXPECT_EQ(gpu_reduce_error_of([&] { run_reduce(compute_reduce_fg_bg(ctx_, data, ReduceMode::histogram(0, 0, 1), {}, {})); }),
              "A histogram needs at least 1 bin (num_bins is 0)");
    // Nothing reached the device.
    EXPECT_NO_THROW(ctx_.check_errors());
}

TEST_F(ReduceGpu, MoreBinsThanTheKernelTakesAreCountedOnTheCpu) {
    const NumericData data(std::vector<float>{0, 0.5f, 1, 299.5f, 300, -4});
    const auto filtering = std::vector<EmphasisCriteria>{
        categorical(NumericData(std::vector<std::uint8_t>{1, 1, 0, 1, 1, 1}), {1})};
    const auto selection = std::vector<EmphasisCriteria>{
        categorical(NumericData(std::vector<std::uint8_t>{0, 1, 1, 1, 0, 1}), {1})};
    for (std::uint32_t bins : {257u, 300u}) {
        const auto gpu = run_reduce(reduce_histogram_with_known_extent(&ctx_, data, filtering, selection, bins, 0, 300));
        const auto cpu = run_reduce(reduce_histogram_with_known_extent(nullptr, data, filtering, selection, bins, 0, 300));
        EXPECT_EQ(gpu, cpu) << bins;
        ASSERT_EQ(gpu.background.size(), bins);
        // The filter drops the value 1. Bin 0 then counts 0, 0.5 and -4, which lies below the
        // range. The last bin has 299.5 and 300, of which the selection keeps 299.5. That holds
        // for bins 1 wide (300) and about 1.17 wide (257).
        EXPECT_EQ(gpu.background[0], 3u) << bins;
        EXPECT_EQ(gpu.foreground[bins - 1], 1u) << bins;
    }
    EXPECT_NO_THROW(ctx_.check_errors());
}

TEST_F(ReduceGpu, DataBeyondTheLargestTextureFails) {
    // 8192 x 8192 + 1 elements: one more than the data texture holds.
    const NumericData data(std::vector<std::uint8_t>(8192ull * 8192ull + 1, 1));
    EXPECT_EQ(gpu_reduce_error_of([&] { run_reduce(reduce_extent(&ctx_, data, {}, {})); }),
              "Cannot reduce 67108865 elements on the GPU: a data texture holds at most 67108864 elements "
              "(8192x8192)");
    // The device is shared, so the refusal must not leave an error behind that a later test would
    // report as its own.
    EXPECT_NO_THROW(ctx_.check_errors());
}

TEST_F(ReduceGpu, ShortCriteriaColumnsFail) {
    const NumericData data(std::vector<float>{1, 2, 3});
    const auto short_codes = categorical(NumericData(std::vector<std::uint8_t>{1, 1}), {1});
    EXPECT_EQ(gpu_reduce_error_of([&] { run_reduce(reduce_extent(&ctx_, data, {}, {short_codes})); }),
              "EmphasisCriteria codes has length 2 but the data has 3 elements");
    EXPECT_NO_THROW(ctx_.check_errors());
}

TEST_F(ReduceGpu, ArrayLongerThanOneChunk) {
    // One element more than a chunk under the default limits: the last element
    // is the only one in the second chunk, and holds both extremes.
    const std::size_t n = reduce_chunk_length(65535) + 1;
    std::vector<std::uint16_t> values(n);
    for (std::size_t i = 0; i < n; ++i) values[i] = static_cast<std::uint16_t>(100 + i % 1000);
    // If the second chunk were lost, the background minimum would be 100 instead of 7.
    values[n - 1] = 7;
    std::vector<std::uint8_t> codes(n, 0);
    codes[n - 1] = 1;
    // This selected element lies in the first chunk and has the value 100 + 345 = 445, so the
    // foreground extent [7, 445] needs both chunks.
    codes[12345] = 1;
    const NumericData data(values);
    const std::vector<EmphasisCriteria> selection = {categorical(NumericData(codes), {1})};

    const auto gpu_e = run_reduce(reduce_extent(&ctx_, data, {}, selection));
    EXPECT_EQ(gpu_e.background, (Extent{7, 1099}));
    EXPECT_EQ(gpu_e.foreground, (Extent{7, 445}));
    const auto cpu_e = run_reduce(reduce_extent(nullptr, data, {}, selection));
    EXPECT_EQ(gpu_e, cpu_e);

    const auto gpu_h = run_reduce(reduce_histogram_with_known_extent(&ctx_, data, {}, selection, 11, 0, 1100));
    const auto cpu_h = run_reduce(reduce_histogram_with_known_extent(nullptr, data, {}, selection, 11, 0, 1100));
    EXPECT_EQ(gpu_h, cpu_h);
    // Bins are 100 wide: 7 counts in bin 0 and 445 in bin 4, one from each chunk.
    EXPECT_EQ(gpu_h.foreground, (HistogramCounts{1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
}
