// Reductions of a numeric array: its extent [min, max] and its histogram over a
// known range, each computed twice at once, for the background (the elements
// that pass every filtering criterion) and the foreground (the background
// elements that also pass every selection criterion).
//
// With a GPU context the work runs in one pass of the reduce.wgsl kernel per
// dispatch chunk and the per-workgroup partial results are folded on the host;
// without one a direct scan on the CPU gives the same answers (up to the
// values that reach the GPU changed: 64-bit integers keep their low 32 bits
// there and 64-bit floats are narrowed to f32).  A context whose
// reductions_on_cpu is set has the kernel's answers computed on the CPU
// instead, bit for bit (the kernel twins below).
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "zelto_core/common.hpp"
#include "zelto_core/data_texture_format.hpp"
#include "zelto_core/gpu/context.hpp"
#include "zelto_core/gpu/handles.hpp"
#include "zelto_core/numeric_data.hpp"
#include "zelto_core/params_encodings.hpp"
#include "zelto_core/shares.hpp"
#include "zelto_core/uniform_block.hpp"

namespace zelto::compute {

// Two results of one reduction: over the background and over the foreground.
template <class T>
struct ForegroundBackground {
    T background;
    T foreground;
    bool operator==(const ForegroundBackground&) const = default;
};

// [min, max] as f32.
using Extent = std::array<float, 2>;
// One unsigned count per bin.
using HistogramCounts = std::vector<std::uint32_t>;

// The values an extent spans: every value but NaN, or only the finite ones.
// A histogram's bins span the finite values, so that one infinity does not
// stretch them past every other value; infinities then count in the end
// bins, as values beyond the range do.
enum class ExtentOf { NotNaN, Finite };

// Shader constants of reduce.wgsl.
inline constexpr std::uint32_t kReduceWorkgroupSize = 64;
inline constexpr std::uint32_t kMaxHistogramBins = 256;
// The largest histogram the CPU path counts into (two lists of 64 MiB).
inline constexpr std::uint32_t kMaxCpuHistogramBins = 1u << 24;

// Up to this many bins the CPU histogram counts into four tallies at once.
inline constexpr std::uint32_t kHistogramTallyBins = 1u << 16;

// ---------------------------------------------------------------------------
// Operations

// Extent of the background and the foreground.  `gpu` selects the GPU path
// when present (its answers computed on the CPU when the context says so).
// An empty selection list makes the foreground equal to the background.
// Every criterion column must hold at least one value per element of `data`.
// Never suspends (the GPU path blocks the worker).
//
// Both paths skip NaN values wherever they stand, and with ExtentOf::Finite
// infinities as well (a 64-bit float counts as its nearest f32, on the GPU
// path as its data texture holds it).  Without elements the
// extent is [+inf, -inf] on both paths.  Where the GPU path differs: when
// elements exist but none is included (or all are NaN) it gives the kernel's
// identities, the largest finite f32 as minimum and its negative as maximum
// (the kernel twins below give the exact rules), where the CPU path gives
// [+inf, -inf].
Task<ForegroundBackground<Extent>> reduce_extent(const GpuContext* gpu, NumericData data,
                                                 std::vector<EmphasisCriteria> filtering,
                                                 std::vector<EmphasisCriteria> selection,
                                                 ExtentOf of = ExtentOf::NotNaN);
// The same over a shared list of f32 values, taken as a Float32 array.
Task<ForegroundBackground<Extent>> reduce_extent(const GpuContext* gpu, std::shared_ptr<const std::vector<float>> data,
                                                 std::vector<EmphasisCriteria> filtering,
                                                 std::vector<EmphasisCriteria> selection,
                                                 ExtentOf of = ExtentOf::NotNaN);

// Histograms of num_bins bins over [data_min, data_max] (the caller supplies
// the range): values below data_min count in bin 0, values at or above
// data_max in the last bin (infinities too), and NaN in no bin: no histogram
// counts it.  With data_max <= data_min every other element counts in bin 0.
// num_bins must be at least 1 and at most kMaxCpuHistogramBins, otherwise the
// call fails; more than kMaxHistogramBins bins are counted on the CPU even
// when a GPU context is given.
Task<ForegroundBackground<HistogramCounts>> reduce_histogram_with_known_extent(
    const GpuContext* gpu, NumericData data, std::vector<EmphasisCriteria> filtering,
    std::vector<EmphasisCriteria> selection, std::uint32_t num_bins, float data_min, float data_max);
Task<ForegroundBackground<HistogramCounts>> reduce_histogram_with_known_extent(
    const GpuContext* gpu, std::shared_ptr<const std::vector<float>> data, std::vector<EmphasisCriteria> filtering,
    std::vector<EmphasisCriteria> selection, std::uint32_t num_bins, float data_min, float data_max);

// The road a reduction with this context takes, as memo keys name it: "device"
// (the kernel's answers, from the GPU or computed on the CPU bit for bit) or
// "cpu" (the CPU path).  The roads answer differently (NaN, nothing included,
// 64-bit values), so every memo key of a value a reduction decides names the
// road, and a call never gets another road's answer from the memo.
inline const char* reduction_road(const GpuContext* gpu) { return gpu ? "device" : "cpu"; }

// Fails the call unless 1 <= num_bins <= the limit of the chosen path.
void check_num_bins(std::uint32_t num_bins, bool on_gpu);

// Fails the call unless the device's data textures hold n elements, as the
// GPU path needs.
void check_gpu_elements(const GpuContext& ctx, std::uint64_t n);

// Fails the call when a criterion column (filtering first, then selection)
// holds fewer than num_elements values.
void check_criteria_lengths(const std::vector<EmphasisCriteria>& filtering,
                            const std::vector<EmphasisCriteria>& selection, std::size_t num_elements);
// The same for one criterion whose `column` ("codes" or "values") holds `len` values.
void check_criterion_len(std::string_view column, std::size_t len, std::size_t num_elements);

// ---------------------------------------------------------------------------
// CPU twins

// The nearest f32 of a value of any element type.  Doubles beyond the f32
// range become infinities (a plain cast of such a double is undefined).
template <class T>
float nearest_f32(T v) {
    if constexpr (std::is_same_v<T, float>) {
        return v;
    } else if constexpr (std::is_same_v<T, double>) {
        // Halfway between the largest finite f32 and 2^128: from here on the
        // nearest f32 (ties to even) is the infinity.
        constexpr double kOverflow = 0x1.ffffffp+127;
        if (std::isnan(v)) return std::numeric_limits<float>::quiet_NaN();
        if (v >= kOverflow) return std::numeric_limits<float>::infinity();
        if (v <= -kOverflow) return -std::numeric_limits<float>::infinity();
        return static_cast<float>(v);
    } else {
        static_assert(std::is_integral_v<T>);
        return static_cast<float>(v);  // every integer lies within the f32 range
    }
}

// How a CPU twin reads an element: as the nearest f32 of its value (the CPU
// path) or as the kernel reads it from its data texture.
struct NearestF32 {
    template <class T>
    float operator()(T v) const {
        return nearest_f32(v);
    }
};
struct TexelF32 {
    template <class T>
    float operator()(T v) const {
        return texel_f32(v);
    }
};

namespace extent_detail {
// Whether an extent leaves the value out: NaN always, and for a finite
// extent a value whose nearest f32 is infinite.
template <class T>
bool skipped(T v, ExtentOf of) {
    if constexpr (std::is_floating_point_v<T>) {
        if (std::isnan(v)) return true;
        return of == ExtentOf::Finite && std::isinf(nearest_f32(v));
    } else {
        return false;
    }
}
}  // namespace extent_detail

// [min, max] of the included values, compared in the element type and each
// converted to the nearest f32 at the end; [+inf, -inf] when no element is
// included.  NaN values are skipped wherever they stand, as the GPU path
// skips them: a NaN taken as the first bound would stay both bounds, since
// no comparison with it holds.  ExtentOf::Finite skips infinities too.
template <class T, class Included>
Extent cpu_reduce_extent(std::span<const T> values, Included&& included, ExtentOf of = ExtentOf::NotNaN) {
    bool any = false;
    T lo{};
    T hi{};
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (!included(i)) continue;
        const T v = values[i];
        if (extent_detail::skipped(v, of)) continue;
        if (!any) {
            lo = v;
            hi = v;
            any = true;
            continue;
        }
        if (v < lo) lo = v;
        if (v > hi) hi = v;
    }
    if (!any) return {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()};
    return {nearest_f32(lo), nearest_f32(hi)};
}

// Where a histogram of num_bins (>= 1) bins over [data_min, data_max] puts a
// value, in f32 step by step as the kernel does: t = (x - data_min) /
// (data_max - data_min) x num_bins, raised to 0 and lowered to num_bins - 1
// (a NaN t passes both and gives bin 0), truncated; every value in bin 0
// when the range is not positive.  A NaN value has no bin: no histogram
// counts it.  Finite ends too far apart for their difference to be an f32
// are measured in halves of the values instead (halving is exact), so that
// the bins stay apart instead of every value falling into bin 0.
struct HistogramBins {
    HistogramBins(float data_min, float data_max, std::uint32_t num_bins)
        : num_bins(num_bins),
          positive(!(data_max - data_min <= 0.0f)),
          scale(std::isinf(data_max - data_min) && std::isfinite(data_min) && std::isfinite(data_max) ? 0.5f
                                                                                                       : 1.0f),
          lo(data_min * scale),
          range(data_max * scale - lo),
          bins(static_cast<float>(num_bins)),
          last(static_cast<float>(num_bins - 1)) {}

    // The bin of x, or num_bins (no bin) for a NaN x.
    std::uint32_t slot(float x) const {
        if (std::isnan(x)) return num_bins;
        if (!positive) return 0;
        float t = (x * scale - lo) / range * bins;
        if (0.0f > t) t = 0.0f;
        if (last < t) t = last;
        if (!(t >= 0.0f)) return 0;  // NaN
        const auto bin = static_cast<std::uint32_t>(t);
        return bin < num_bins ? bin : num_bins - 1;
    }

    std::uint32_t num_bins;
    bool positive;  // data_max - data_min > 0 (or NaN)
    float scale;    // 1, or 0.5 where the range overflows an f32
    float lo;       // data_min x scale
    float range;    // data_max x scale - lo
    float bins;     // num_bins as f32
    float last;     // num_bins - 1 as f32
};

// Counts of the included values per bin, num_bins long; every included
// element but NaN lands in exactly one bin.  No bin at all for num_bins 0.
// Each value is binned as to_f32 reads it (TexelF32: the kernel's bins).
template <class T, class Included, class ToF32 = NearestF32>
HistogramCounts cpu_reduce_histogram(std::span<const T> values, float data_min, float data_max,
                                     std::uint32_t num_bins, Included&& included, ToF32 to_f32 = {}) {
    if (num_bins == 0) return {};
    const HistogramBins place(data_min, data_max, num_bins);
    // One slot more than bins, for the values without a bin.
    const std::size_t slots = std::size_t{num_bins} + 1;
    HistogramCounts counts(slots, 0);
    auto slot_of = [&](std::size_t i) { return place.slot(to_f32(values[i])); };
    const std::size_t n = values.size();
    if (num_bins > kHistogramTallyBins || n < 4 * std::size_t{num_bins}) {
        for (std::size_t i = 0; i < n; ++i)
            if (included(i)) counts[slot_of(i)] += 1;
        counts.pop_back();
        return counts;
    }
    // Four tallies, one per position modulo 4, so that neighbouring values
    // in one bin do not wait for each other's increment; an excluded value
    // adds zero instead of taking a branch that the mask makes hard to
    // predict.  Every element's slot is computed, included or not.
    std::vector<std::uint32_t> tallies(4 * slots, 0);
    std::uint32_t* t0 = tallies.data();
    std::uint32_t* t1 = t0 + slots;
    std::uint32_t* t2 = t1 + slots;
    std::uint32_t* t3 = t2 + slots;
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        t0[slot_of(i)] += included(i) ? 1u : 0u;
        t1[slot_of(i + 1)] += included(i + 1) ? 1u : 0u;
        t2[slot_of(i + 2)] += included(i + 2) ? 1u : 0u;
        t3[slot_of(i + 3)] += included(i + 3) ? 1u : 0u;
    }
    for (; i < n; ++i) t0[slot_of(i)] += included(i) ? 1u : 0u;
    counts.resize(num_bins);
    for (std::uint32_t b = 0; b < num_bins; ++b) counts[b] = t0[b] + t1[b] + t2[b] + t3[b];
    return counts;
}

// ---------------------------------------------------------------------------
// CPU twins over shares of the elements
//
// The same results as the twins above, computed over consecutive shares of
// the elements by the calling thread and idle pool workers at once
// (rt::in_shares) and combined in share order.  `included` is called from
// several threads at once.

// Elements per share (a histogram's share is at least 8 times its bin count,
// so that the per-share counts stay small beside the values they count).
inline constexpr std::size_t kReduceShareItems = std::size_t{1} << 18;

namespace in_shares_detail {
// The extent of one share: the bounds of its included values that are not
// NaN, if it has any.
template <class T>
struct ExtentShare {
    bool bounded = false;
    T lo{};
    T hi{};
};
}  // namespace in_shares_detail

template <class T, class Included>
Extent cpu_reduce_extent_in_shares(std::span<const T> values, const Included& included,
                                   ExtentOf of = ExtentOf::NotNaN) {
    const std::size_t n = values.size();
    std::vector<in_shares_detail::ExtentShare<T>> parts(rt::share_count(n, kReduceShareItems));
    rt::in_shares(n, kReduceShareItems, [&](std::size_t begin, std::size_t end) {
        in_shares_detail::ExtentShare<T> p;
        for (std::size_t i = begin; i < end; ++i) {
            if (!included(i)) continue;
            const T v = values[i];
            if (extent_detail::skipped(v, of)) continue;
            if (!p.bounded) {
                p.lo = v;
                p.hi = v;
                p.bounded = true;
                continue;
            }
            if (v < p.lo) p.lo = v;
            if (v > p.hi) p.hi = v;
        }
        parts[begin / kReduceShareItems] = p;
    });
    // One share after the other, as one scan of the elements would: skipped
    // values are skipped; of equal bounds the first one met stays.
    bool bounded = false;
    T lo{};
    T hi{};
    for (const auto& p : parts) {
        if (!p.bounded) continue;
        if (!bounded) {
            lo = p.lo;
            hi = p.hi;
            bounded = true;
            continue;
        }
        if (p.lo < lo) lo = p.lo;
        if (p.hi > hi) hi = p.hi;
    }
    if (!bounded) return {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()};
    return {nearest_f32(lo), nearest_f32(hi)};
}

template <class T, class Included, class ToF32 = NearestF32>
HistogramCounts cpu_reduce_histogram_in_shares(std::span<const T> values, float data_min, float data_max,
                                               std::uint32_t num_bins, const Included& included, ToF32 to_f32 = {}) {
    const std::size_t n = values.size();
    const std::size_t share_items = std::max(kReduceShareItems, 8 * std::size_t{num_bins});
    std::vector<HistogramCounts> parts(rt::share_count(n, share_items));
    rt::in_shares(n, share_items, [&](std::size_t begin, std::size_t end) {
        parts[begin / share_items] = cpu_reduce_histogram(values.subspan(begin, end - begin), data_min, data_max,
                                                          num_bins,
                                                          [&](std::size_t i) { return included(begin + i); },
                                                          to_f32);
    });
    HistogramCounts counts(num_bins, 0);
    for (const HistogramCounts& part : parts)
        for (std::uint32_t b = 0; b < num_bins; ++b) counts[b] += part[b];
    return counts;
}

// ---------------------------------------------------------------------------
// Kernel twins: the kernel's answers computed on the CPU
//
// On a software adapter the device's reductions are CPU work done slower; a
// call that does not ask for the GPU has them computed here, with the
// answers of the GPU path bit for bit.  The histogram is
// cpu_reduce_histogram(_in_shares) with TexelF32 over the membership of
// emphasis_mode::kernel_is_included (the kernel's bin arithmetic is
// HistogramBins', in f32).  The extent follows the kernel step by step:
// every workgroup of kReduceWorkgroupSize elements (the last one padded)
// folds its lanes in the kernel's tree, an excluded or padding lane holding
// the identity (the largest finite f32, or its negative), as does a lane
// whose value a finite extent leaves out (an infinity or NaN, as its data
// texture holds it), and the host folds the workgroups' partial results in
// order (fold_extent).  The order matters
// for zeros: of -0 and +0 the device's min and max return their second
// operand, and the host's fold keeps the first.

// Folds per-workgroup [min, max] partial results (two values per workgroup)
// from [+inf, -inf] in workgroup order, skipping NaN partials.
Extent fold_extent(const std::vector<float>& partials);

namespace kernel_detail {
inline constexpr float kLaneMax = std::numeric_limits<float>::max();

// The kernel's min_skip_nan and max_skip_nan on the device: a NaN operand
// gives way to the other one; of equal operands (-0 and +0) the second wins.
inline float lane_min(float x, float y) {
    if (std::isnan(x)) return y;
    if (std::isnan(y)) return x;
    return x < y ? x : y;
}
inline float lane_max(float x, float y) {
    if (std::isnan(x)) return y;
    if (std::isnan(y)) return x;
    return x > y ? x : y;
}
}  // namespace kernel_detail

// The kernel's [min, max] of the included values, in shares of the elements
// side by side (every share a whole number of workgroups).  `included` is
// called from several threads at once.
template <class T, class Included>
Extent kernel_reduce_extent_in_shares(std::span<const T> values, const Included& included,
                                      ExtentOf of = ExtentOf::NotNaN) {
    using kernel_detail::kLaneMax;
    constexpr std::size_t kLanes = kReduceWorkgroupSize;
    static_assert(kReduceShareItems % kLanes == 0);
    const std::size_t n = values.size();
    std::vector<float> partials(2 * (n / kLanes + (n % kLanes != 0 ? 1 : 0)));
    rt::in_shares(n, kReduceShareItems, [&](std::size_t begin, std::size_t end) {
        std::array<float, kLanes> lo;
        std::array<float, kLanes> hi;
        for (std::size_t first = begin; first < end; first += kLanes) {
            for (std::size_t l = 0; l < kLanes; ++l) {
                const std::size_t i = first + l;
                const float v = i < end ? texel_f32(values[i]) : 0.0f;
                if (i < end && included(i) && (of == ExtentOf::NotNaN || std::isfinite(v))) {
                    lo[l] = hi[l] = v;
                } else {
                    lo[l] = kLaneMax;
                    hi[l] = -kLaneMax;
                }
            }
            for (std::size_t stride = kLanes / 2; stride > 0; stride /= 2) {
                for (std::size_t l = 0; l < stride; ++l) {
                    lo[l] = kernel_detail::lane_min(lo[l], lo[l + stride]);
                    hi[l] = kernel_detail::lane_max(hi[l], hi[l + stride]);
                }
            }
            partials[2 * (first / kLanes)] = lo[0];
            partials[2 * (first / kLanes) + 1] = hi[0];
        }
    });
    return fold_extent(partials);
}

// ---------------------------------------------------------------------------
// GPU kernel and driver

// The reduction of one request; the numeric code is the shader's MODE_* value.
// FiniteExtent is Extent over the finite values only.
enum class ReduceKind : std::uint32_t {
    Min = 0,
    Max = 1,
    Sum = 2,
    Extent = 3,
    Histogram = 4,
    Count = 5,
    Mean = 6,
    FiniteExtent = 7
};

struct ReduceMode {
    ReduceKind kind = ReduceKind::Extent;
    // Histogram only.
    std::uint32_t num_bins = 0;
    float data_min = 0.0f;
    float data_max = 0.0f;

    static ReduceMode of(ReduceKind kind) { return ReduceMode{kind}; }
    static ReduceMode histogram(std::uint32_t num_bins, float data_min, float data_max) {
        return ReduceMode{ReduceKind::Histogram, num_bins, data_min, data_max};
    }
};

// The uniform block of reduce.wgsl.
inline constexpr UniformField kReduceUniformFields[] = {
    {"mode", WgslType::u32, 0},
    {"num_elements", WgslType::u32, 4},
    {"num_bins", WgslType::u32, 8},
    {"data_min", WgslType::f32, 12},
    {"data_max", WgslType::f32, 16},
    {"base_offset", WgslType::u32, 20},
};
inline constexpr UniformBlock kReduceUniforms{"ReduceUniforms", kReduceUniformFields, 24};

// The uniform record of one dispatch.
struct ReduceUniforms {
    std::uint32_t mode = 0;
    std::uint32_t num_elements = 0;
    std::uint32_t num_bins = 0;
    float data_min = 0.0f;
    float data_max = 0.0f;
    std::uint32_t base_offset = 0;

    static constexpr std::size_t kEncodedSize = kReduceUniforms.size;
    // The bytes of the block, in the host's (little-endian) order.
    std::array<std::uint8_t, kEncodedSize> encode() const;
};

// Elements per dispatch for a device whose max_compute_workgroups_per_dimension
// is m: 2^32 - 1 when m >= 2^26, else max(64, 64 m).
std::uint64_t reduce_chunk_length(std::uint32_t max_workgroups_per_dimension);

// Per-workgroup partial results of every chunk, background list first:
// Extent and FiniteExtent [min, max] and Mean [sum, count] per workgroup; Min, Max, Sum, Count
// one value per workgroup; Histogram num_bins values, each the bits of an
// unsigned count.  Runs one request on the call's device: uploads the data
// ("reduce_input"), builds the shader and pipeline, runs the chunks and reads
// back, blocking the worker while the GPU works; releases everything it made.
// Fails the call on a device error, a failed read-back, a histogram bin count
// outside [1, kMaxHistogramBins], criteria columns shorter than the data, or
// data larger than the device's data textures hold.
Task<std::pair<std::vector<float>, std::vector<float>>> compute_reduce_fg_bg(GpuContext ctx, NumericData data,
                                                                             ReduceMode mode,
                                                                             std::vector<EmphasisCriteria> filtering,
                                                                             std::vector<EmphasisCriteria> selection);

// compute_reduce_fg_bg after the upload, with the element count of the data
// texture and the chunk length given.
std::pair<std::vector<float>, std::vector<float>> dispatch_reduce(const GpuContext& ctx, WGPUTextureView input,
                                                                  DataTextureFormat format, std::uint64_t num_elements,
                                                                  const ReduceMode& mode,
                                                                  const std::vector<EmphasisCriteria>& filtering,
                                                                  const std::vector<EmphasisCriteria>& selection,
                                                                  std::uint64_t chunk_length);

}  // namespace zelto::compute
