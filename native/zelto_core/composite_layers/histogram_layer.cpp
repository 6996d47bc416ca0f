/*
 * Turns a list of numbers into bin counts and passes them to one precomputed histogram layer for
 * drawing. Preparation first settles the bin range, from the given bounds or the data's finite
 * extent, then counts the values within it and builds the child from the result. Extent and counts
 * are memoized under separate keys, so a new bin count can reuse a known extent. Drawing goes
 * through the sublayer list, which stays empty until preparation fills it.
 */
#include "zelto_core/composite_layers/histogram_layer.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <utility>

#include "zelto_core/compute/reduce.hpp"
#include "zelto_core/registry.hpp"
#include "zelto_core/text/format.hpp"

namespace zelto::composite_layers {

namespace {

using SharedValues = std::shared_ptr<const std::vector<float>>;

// Hashes the raw bytes, so the key follows bit patterns: 0.0 and -0.0 compare equal but give
// different digests.
std::string data_digest(const SharedF32& data) {
    const std::vector<float>& v = data.get();
    return cache::digest(v.data(), v.size() * sizeof(float));
}

// The extent of the finite values (infinities count in the end bins), which
// the bins span.
Task<std::vector<float>> compute_extent(const gpu::GpuContext* gpu, SharedValues data) {
    // Empty criteria leave the values unfiltered and unselected, so the background result covers
    // the whole list.
    std::vector<EmphasisCriteria> filtering, selection;
    auto r = co_await compute::reduce_extent(gpu, std::move(data), std::move(filtering), std::move(selection),
                                             compute::ExtentOf::Finite);
    // Packed as minimum then maximum, because the memo entries here are float vectors; prepare
    // reads them by index.
    co_return std::vector<float>{r.background[0], r.background[1]};
}

// A bound that is not a finite f32 (one beyond the f32 range reads as an
// infinity) is no bound.
bool finite_bound(const std::optional<float>& bound) { return bound && std::isfinite(*bound); }

Task<std::vector<float>> compute_counts(const gpu::GpuContext* gpu, SharedValues data, std::uint32_t num_bins,
                                        float data_min, float data_max) {
    std::vector<EmphasisCriteria> filtering, selection;
    auto r = co_await compute::reduce_histogram_with_known_extent(gpu, std::move(data), std::move(filtering),
                                                                  std::move(selection), num_bins, data_min, data_max);
    std::vector<float> out;
    out.reserve(r.background.size());
    // Counts become floats for the bars. They stay exact up to 16777216; above that a float can no
    // longer hold every integer.
    for (std::uint32_t c : r.background) out.push_back(static_cast<float>(c));
    co_return out;
}

}  // namespace

namespace histogram_layer {

// Leaves out num_bins, since the extent does not depend on it. The road keeps results of different
// reduction roads in separate entries.
cache::MemoKey extent_key(const HistogramLayerParams& p, const char* road) {
    return {"extent", p.layer_id, data_digest(p.data), road};
}

cache::MemoKey counts_key(const HistogramLayerParams& p, float data_min, float data_max, const char* road) {
    return {"histogram", p.layer_id, data_digest(p.data), std::to_string(p.num_bins), text::display(data_min),
            text::display(data_max), road};
}

}  // namespace histogram_layer

HistogramLayer::HistogramLayer(ViewParams view, HistogramLayerParams params)
    : view_(std::move(view)), params_(std::move(params)) {
    precomputed_histogram_layer::check_num_bins(params_.num_bins);
    const HistogramLayerParams& p = params_;
    // A range with only one finite bound is not checked, because prepare ignores such a range
    // altogether.
    if (finite_bound(p.data_min) && finite_bound(p.data_max))
        precomputed_histogram_layer::check_bin_order("data_min", *p.data_min, "data_max", *p.data_max);
}

Task<PrepareResult> HistogramLayer::prepare(const gpu::GpuContext* gpu) {
    const HistogramLayerParams& p = params_;
    const bool use_cache = view_.cache_enabled;
    // Shared ownership keeps the values alive while this coroutine is suspended and inside the
    // bound loaders.
    const SharedValues data = p.data.shared();

    // The bins: the given range, or the data's; either spread where too
    // narrow to draw.
    Range bins;
    // Both bounds are needed: with data_min = 0 and no data_max, the 0 is dropped and the range
    // comes from the data.
    if (finite_bound(p.data_min) && finite_bound(p.data_max)) {
        bins = precomputed_histogram_layer::spread_bins(Range{*p.data_min, *p.data_max}, p.num_bins);
    } else {
        cache::MemoKey key = histogram_layer::extent_key(p, compute::reduction_road(gpu));
        // bind stores its own copy of the shared pointer, but gpu is a raw pointer and must
        // outlive the load.
        std::function<Task<std::vector<float>>()> loader = std::bind(&compute_extent, gpu, data);
        std::shared_ptr<const std::vector<float>> extent =
            co_await cache::use_memo<std::vector<float>>(std::move(key), use_cache, std::move(loader));
        bins = precomputed_histogram_layer::histogram_bins((*extent)[0], (*extent)[1], p.num_bins);
    }
    const auto [data_min, data_max] = bins;

    // Keyed by the final range, after any spreading, because that is what the counting uses.
    cache::MemoKey key = histogram_layer::counts_key(p, data_min, data_max, compute::reduction_road(gpu));
    std::function<Task<std::vector<float>>()> loader =
        std::bind(&compute_counts, gpu, data, p.num_bins, data_min, data_max);
    std::shared_ptr<const std::vector<float>> counts =
        co_await cache::use_memo<std::vector<float>>(std::move(key), use_cache, std::move(loader));

    // Starting at zero gives a defined maximum even when all bins are empty.
    float largest = 0.0f;
    for (float c : *counts) largest = std::max(largest, c);

    PrecomputedHistogramLayerParams child;
    child.layer_id = p.layer_id + "_precomputed_histogram_sublayer";
    child.bounds = p.bounds;
    child.orientation = p.orientation;
    child.bin_min = data_min;
    child.bin_max = data_max;
    child.num_bins = p.num_bins;
    child.quantity_min = 0.0f;
    child.quantity_max = largest;
    child.quantity = SharedF32(counts);
    child.fill_color = p.fill_color;

    composite_layer::Sublayers list;
    list.push_back(std::make_unique<PrecomputedHistogramLayer>(view_, std::move(child)));
    // The old list is replaced only after both loads succeed, so a failing load leaves the
    // previous sublayers in place.
    sublayers_ = std::move(list);
    co_await sublayers_.front()->prepare(gpu);
    co_return PrepareResult::Complete;
}

Task<void> HistogramLayer::draw_svg(two::svg::SvgContext& svg) {
    co_await composite_layer::base_draw_composite_layer_svg(sublayers_, svg);
}

Task<void> HistogramLayer::draw_gpu(const gpu::GpuContext& gpu, WGPURenderPassEncoder pass) {
    co_await composite_layer::base_draw_composite_layer(sublayers_, gpu, pass);
}

LayerBox make_histogram_layer(Json params, const ViewParams& view) {
    HistogramLayerParams p = json::read<HistogramLayerParams>(params);
    return std::make_unique<HistogramLayer>(view, std::move(p));
}

namespace {
const RegisterLayer kHistogramRegistration{"HistogramLayer", &make_histogram_layer};
}  // namespace

}  // namespace zelto::composite_layers
