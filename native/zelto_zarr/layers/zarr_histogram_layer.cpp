#include "zelto_zarr/layers/zarr_histogram_layer.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <utility>

#include "zelto_core/async.hpp"
#include "zelto_core/compute/reduce.hpp"
#include "zelto_core/log.hpp"
#include "zelto_core/shares.hpp"
#include "zelto_core/text/format.hpp"
#include "zelto_zarr/zarr_emphasis_criteria.hpp"
#include "zelto_zarr/error.hpp"

namespace zelto::zarr::layers {

namespace {

using Values = std::shared_ptr<const std::vector<float>>;
using Criteria = std::vector<EmphasisCriteria>;
using Column = std::shared_ptr<const NumericData>;
using Mask = std::vector<std::uint8_t>;

// What one histogram stage needs to compute its list.
struct StageInputs {
    const gpu::GpuContext* gpu = nullptr;
    std::string layer;  // the layer's description, for messages
    ZarrStoreRef store;
    std::string data_key;
    std::uint32_t num_bins = 0;
    bool memo = false;         // the call's cache switch: histograms, criteria columns
    bool cache_column = false;  // the data column's own switch
};

// The device the reductions of a column of n elements run on: none (the CPU)
// for a column larger than a data texture of the device holds, so that a
// large column draws on the raster road as it does on the vector road.
const gpu::GpuContext* reduction_device(const gpu::GpuContext* gpu, std::uint64_t n) {
    if (!gpu) return nullptr;
    const std::uint64_t side = gpu->limits().maxTextureDimension2D;
    return n <= side * side ? gpu : nullptr;
}

// Which elements pass a list of criteria, among those a base mask lets
// through (every element without one), for the CPU reductions: evaluated on
// first use, after the columns' lengths are checked (the base's first), in
// shares of the elements side by side.  With `kernel` the criteria read the
// columns as the GPU module does (the kernel's answers on the CPU).
class CpuMask {
public:
    CpuMask(std::size_t n, Criteria criteria, std::shared_ptr<CpuMask> base, bool kernel)
        : n_(n), criteria_(std::move(criteria)), base_(std::move(base)), kernel_(kernel) {}

    const Mask& get() {
        if (!mask_) {
            const Mask* base = base_ ? &base_->get() : nullptr;
            compute::check_criteria_lengths(criteria_, Criteria{}, n_);
            Mask m(n_);
            rt::in_shares(n_, compute::kReduceShareItems, [&](std::size_t begin, std::size_t end) {
                const std::span<std::uint8_t> part(m.data() + begin, end - begin);
                if (base) std::copy(base->begin() + static_cast<std::ptrdiff_t>(begin),
                                    base->begin() + static_cast<std::ptrdiff_t>(end), part.begin());
                else std::fill(part.begin(), part.end(), std::uint8_t{1});
                narrow_by_criteria(criteria_, part, begin, kernel_);
            });
            mask_.emplace(std::move(m));
        }
        return *mask_;
    }

private:
    std::size_t n_;
    Criteria criteria_;
    std::shared_ptr<CpuMask> base_;
    bool kernel_;
    std::optional<Mask> mask_;
};

// The masks of one list of criteria as the CPU path reads the columns and
// as the kernel does; each is built only if a reduction uses it.
struct Masks {
    std::shared_ptr<CpuMask> cpu;
    std::shared_ptr<CpuMask> kernel;
};

// The reductions' inputs: the device (none for the CPU), the criteria and
// the masks of both lists, built when a reduction runs on the CPU.
struct Reduction {
    const gpu::GpuContext* device = nullptr;
    Criteria filtering;
    Criteria selection;
    Masks mask;

    // The device's reductions give the kernel's answers computed on the CPU.
    bool kernel_on_cpu() const { return device && device->reductions_on_cpu; }
};

// The CPU mask of the filtering criteria, then of the selection criteria
// among the elements that pass those (`filtered`, when the filtering mask is
// at hand already).
std::shared_ptr<CpuMask> cpu_mask(const NumericData& column, const Criteria& filtering, const Criteria& selection,
                                  std::shared_ptr<CpuMask> filtered, bool kernel) {
    if (!filtered) filtered = std::make_shared<CpuMask>(column.len(), filtering, nullptr, kernel);
    if (selection.empty()) return filtered;
    return std::make_shared<CpuMask>(column.len(), selection, std::move(filtered), kernel);
}

Masks filtering_masks(const NumericData& column, const Criteria& filtering) {
    return Masks{std::make_shared<CpuMask>(column.len(), filtering, nullptr, false),
                 std::make_shared<CpuMask>(column.len(), filtering, nullptr, true)};
}

Reduction reduction(const gpu::GpuContext* device, const NumericData& column, Criteria filtering,
                    Criteria selection, Masks filtered) {
    Reduction r{device, std::move(filtering), std::move(selection), {}};
    r.mask.cpu = cpu_mask(column, r.filtering, r.selection, std::move(filtered.cpu), false);
    r.mask.kernel = cpu_mask(column, r.filtering, r.selection, std::move(filtered.kernel), true);
    return r;
}

bool included_by(const Mask& mask, std::size_t i) { return mask[i] != 0; }

// What the first stage leaves for the second one of the same call: the data
// column, the filtering criteria and their mask, so that a call reads the
// column and builds the mask once.  Empty when the first stage's list came
// from the memo.
struct StageData {
    Column column;
    std::optional<Criteria> filters;
    Masks filtered;
};
using StageDataPtr = std::shared_ptr<StageData>;

// The loads of one stage, each kept as an outcome so that they can run side
// by side and fail in a fixed order.
struct StageLoads {
    std::optional<LoadOutcome<Column>> column;
    std::optional<LoadOutcome<Criteria>> filters;
    std::optional<LoadOutcome<Criteria>> selects;
};

template <class T>
Task<void> load_into(std::shared_ptr<StageLoads> loads, std::optional<LoadOutcome<T>> StageLoads::*slot, Task<T> op) {
    (*loads).*slot = co_await capture_outcome(std::move(op));
}

template <class T>
T take_or_rethrow(std::optional<LoadOutcome<T>>& slot) {
    if (slot->error) std::rethrow_exception(slot->error);
    return std::move(*slot->value);
}

bool names_path(const std::vector<ZarrEmphasisCriteria>& criteria, const std::string& path) {
    return std::any_of(criteria.begin(), criteria.end(),
                       [&](const ZarrEmphasisCriteria& c) { return column_path(c) == path; });
}

// Fills what `data` lacks of the column and the filtering criteria, and
// resolves the selection criteria, all loads side by side.  A failure of the
// column comes before one of the filtering criteria, which comes before one
// of the selection criteria, as when they load one after the other.  A
// criterion that names the data column itself waits for the column, so that
// the memo serves it the column it has just read.
Task<Criteria> load_stage_inputs(StageInputs in, std::vector<ZarrEmphasisCriteria> filtering,
                                 std::vector<ZarrEmphasisCriteria> selection, StageDataPtr data) {
    auto loads = std::make_shared<StageLoads>();
    const bool need_column = !data->column;
    const bool need_filters = !data->filters;
    const bool column_first = need_column && in.memo &&
                              (names_path(filtering, in.data_key) || names_path(selection, in.data_key));
    std::vector<Task<void>> first;
    std::vector<Task<void>> then;
    if (need_column)
        first.push_back(load_into(loads, &StageLoads::column,
                                  load_arr_as_numeric_data_memoized(in.store, in.data_key, in.cache_column)));
    std::vector<Task<void>>& criteria = column_first ? then : first;
    if (need_filters)
        criteria.push_back(load_into(loads, &StageLoads::filters,
                                     resolve_zarr_emphasis_criteria(std::move(filtering), in.store, in.memo)));
    criteria.push_back(load_into(loads, &StageLoads::selects,
                                 resolve_zarr_emphasis_criteria(std::move(selection), in.store, in.memo)));
    co_await rt::join_all(std::move(first));
    if (!then.empty()) {
        if (loads->column->error) std::rethrow_exception(loads->column->error);
        co_await rt::join_all(std::move(then));
    }
    if (need_column) data->column = take_or_rethrow(loads->column);
    if (need_filters) data->filters = take_or_rethrow(loads->filters);
    co_return take_or_rethrow(loads->selects);
}

// The bins span the finite values: infinities count in the end bins.
Task<std::vector<float>> compute_input_extent(Reduction r, NumericData column) {
    constexpr compute::ExtentOf kFinite = compute::ExtentOf::Finite;
    if (r.device && !r.kernel_on_cpu()) {
        Criteria selection;
        auto g = co_await compute::reduce_extent(r.device, std::move(column), std::move(r.filtering),
                                                 std::move(selection), kFinite);
        co_return std::vector<float>{g.background[0], g.background[1]};
    }
    const bool kernel = r.kernel_on_cpu();
    const Mask& mask = (kernel ? r.mask.kernel : r.mask.cpu)->get();
    auto included = [&mask](std::size_t i) { return included_by(mask, i); };
    const compute::Extent e = column.visit([&](auto values) {
        return kernel ? compute::kernel_reduce_extent_in_shares(values, included, kFinite)
                      : compute::cpu_reduce_extent_in_shares(values, included, kFinite);
    });
    co_return std::vector<float>{e[0], e[1]};
}

// Counts of the values per bin, as f32, for the background (filtering
// criteria only) or the foreground (the reduction's selection criteria as
// well); no bins at all count nothing.  More bins than the GPU kernel takes
// are counted on the CPU.
Task<std::vector<float>> count_bins(Reduction r, NumericData column, std::uint32_t num_bins, float lo, float hi,
                                    bool foreground) {
    std::vector<float> out;
    if (num_bins == 0) co_return out;
    compute::HistogramCounts counts;
    const bool on_device = r.device && num_bins <= compute::kMaxHistogramBins;
    if (on_device && !r.kernel_on_cpu()) {
        auto g = co_await compute::reduce_histogram_with_known_extent(r.device, std::move(column),
                                                                      std::move(r.filtering), std::move(r.selection),
                                                                      num_bins, lo, hi);
        counts = foreground ? std::move(g.foreground) : std::move(g.background);
    } else {
        compute::check_num_bins(num_bins, on_device);
        const Mask& mask = (on_device ? r.mask.kernel : r.mask.cpu)->get();
        auto included = [&mask](std::size_t i) { return included_by(mask, i); };
        counts = column.visit([&](auto values) {
            return on_device ? compute::cpu_reduce_histogram_in_shares(values, lo, hi, num_bins, included,
                                                                       compute::TexelF32{})
                             : compute::cpu_reduce_histogram_in_shares(values, lo, hi, num_bins, included);
        });
    }
    out.reserve(counts.size());
    for (std::uint32_t c : counts) out.push_back(static_cast<float>(c));
    co_return out;
}

// Compares the lengths of the columns of a stage's criteria with the data
// column's from their arrays' metadata, before any of their chunks is read:
// a column whose metadata claims another length fails at once rather than
// after it is read.  The data column's length is `known` once a stage has
// read it.
Task<void> compare_with_data(StageInputs in, std::string_view list,
                             std::vector<ZarrEmphasisCriteria> criteria, std::optional<std::uint64_t> known) {
    std::vector<ColumnLenProbe> probes;
    probes.push_back(column_probe<NumericData>("data_key", in.data_key, numeric_data_memo_key(in.store, in.data_key),
                                               in.cache_column));
    if (known) probes.back().known = known;
    add_criteria_probes(probes, in.store, list, criteria, in.memo);
    co_await compare_column_lengths(in.store.storage, in.layer, std::move(probes));
}

// [min, max, count of bin 0, ...] of the values that pass the filtering
// criteria: the extent and the counts over it from one read of the column.
// Leaves the column, the criteria and their mask in `data`.  Waits for
// nothing of the selection criteria.
Task<Values> compute_background(StageInputs in, std::vector<ZarrEmphasisCriteria> filtering, StageDataPtr data) {
    co_await compare_with_data(in, "filtering_criteria", filtering, std::nullopt);
    co_await load_stage_inputs(in, std::move(filtering), {}, data);
    const NumericData& column = *data->column;
    // One mask of the filtering criteria serves the extent and both counts.
    data->filtered = filtering_masks(column, *data->filters);
    Reduction r = reduction(reduction_device(in.gpu, column.len()), column, *data->filters, Criteria{}, data->filtered);
    const std::vector<float> extent = co_await compute_input_extent(r, column);
    // [0, 1] without a finite value; spread where too narrow to draw.
    const auto [lo, hi] =
        composite_layers::precomputed_histogram_layer::histogram_bins(extent[0], extent[1], in.num_bins);
    std::vector<float> counts = co_await count_bins(std::move(r), column, in.num_bins, lo, hi, false);
    std::vector<float> out;
    out.reserve(counts.size() + 2);
    out.push_back(lo);
    out.push_back(hi);
    out.insert(out.end(), counts.begin(), counts.end());
    co_return std::make_shared<const std::vector<float>>(std::move(out));
}

// The counts of the values that pass the filtering and the selection
// criteria, from the column the background was counted from.  Without
// selection criteria these are the background counts.
Task<Values> compute_foreground(StageInputs in, std::vector<ZarrEmphasisCriteria> filtering,
                                std::vector<ZarrEmphasisCriteria> selection, float lo, float hi, StageDataPtr data,
                                Values background) {
    if (selection.empty()) co_return background;
    co_await compare_with_data(in, "selection_criteria", selection, data->column->len());
    Criteria selects = co_await load_stage_inputs(in, std::move(filtering), std::move(selection), data);
    const NumericData& column = *data->column;
    Reduction r = reduction(reduction_device(in.gpu, column.len()), column, *data->filters, std::move(selects),
                            data->filtered);
    std::vector<float> counts = co_await count_bins(std::move(r), column, in.num_bins, lo, hi, true);
    co_return std::make_shared<const std::vector<float>>(std::move(counts));
}

}  // namespace

namespace zarr_histogram_layer {

MemoKeys memo_keys(const ZarrStoreRef& store, const ZarrHistogramLayerParams& p, const char* road) {
    const std::string filtering = criteria_json_text(p.filtering_criteria);
    const std::string selection = criteria_json_text(p.selection_criteria);
    const std::string bins = std::to_string(p.num_bins);
    MemoKeys keys;
    keys.background =
        cache::store_memo_key({"histogram_background"}, store, {p.layer_id, p.data_key, bins, filtering, road});
    keys.foreground = cache::store_memo_key({"histogram_foreground"}, store,
                                            {p.layer_id, p.data_key, bins, filtering, selection, road});
    return keys;
}

}  // namespace zarr_histogram_layer

ZarrHistogramLayer::ZarrHistogramLayer(const ViewParams& view, ZarrHistogramLayerParams params)
    : view_(view), params_(std::move(params)) {
    composite_layers::precomputed_histogram_layer::check_num_bins(params_.num_bins);
    const std::string name = resolve_store_name(params_.store_name, view_);
    store_ = ZarrStoreRef::of(view_, name);
}

ZarrHistogramLayer::Counts ZarrHistogramLayer::unwrap_or_bail(std::optional<LoadOutcome<Counts>> outcome,
                                                              const char* stage) const {
    const std::string where = std::string(" error during ZarrHistogramLayer prepare (") + stage + "): ";
    if (!outcome) {
        python::log_info("Other" + where + R"(Custom { kind: TimedOut, error: "future timed out" })");
        return nullptr;
    }
    if (!outcome->error) return std::move(*outcome->value);
    if (is_not_ready_failure(outcome->error)) return nullptr;
    try {
        std::rethrow_exception(outcome->error);
    } catch (const ArrayError& a) {
        throw Error("Zarr" + where + a.debug());
    }
}

Task<PrepareResult> ZarrHistogramLayer::prepare(const gpu::GpuContext* gpu) {
    const std::chrono::milliseconds limit = view_.load_time_limit();
    zarr_histogram_layer::MemoKeys keys =
        zarr_histogram_layer::memo_keys(store_, params_, compute::reduction_road(gpu));
    StageInputs in;
    in.gpu = gpu;
    in.layer = description;
    in.store = store_;
    in.data_key = params_.data_key;
    in.num_bins = params_.num_bins;
    in.memo = view_.cache_enabled;
    in.cache_column = view_.cache_enabled && params_.cache_data;

    // The value range, the background counts and the foreground counts are
    // taken from the memo together (the background list holds the range), or
    // computed together from one read of the column and stored together: a
    // drawing never joins bins or counts of two versions of the data.
    cache::MemoGroup memo(in.memo);
    Values remembered_background, remembered_foreground;
    memo.want(keys.background, remembered_background);
    memo.want(keys.foreground, remembered_foreground);
    const bool remembered = memo.find();

    // The column and the filtering criteria, read by stage 1 and kept for stage 2.
    auto data = std::make_shared<StageData>();

    // Stage 1: the background histogram and the value range.
    Values background_list = remembered_background;
    if (!remembered) {
        // The metadata of the selection criteria's columns is not waited for
        // here: the background bars draw without them.
        Task<Values> background_stage = compute_background(in, params_.filtering_criteria, data);
        std::optional<LoadOutcome<Values>> background_outcome =
            co_await timed_outcome(std::move(background_stage), limit);
        // Without a selection there is no foreground: this is the histogram.
        background_list = unwrap_or_bail(std::move(background_outcome),
                                         params_.selection_criteria.empty() ? "histogram" : "background histogram");
        if (!background_list) co_return incomplete("ZarrHistogramLayer", params_.layer_id, store_);
    }

    const float lo = (*background_list)[0];
    const float hi = (*background_list)[1];
    auto background = std::make_shared<const std::vector<float>>(background_list->begin() + 2, background_list->end());
    data_extent_ = std::pair<float, float>{lo, hi};
    value_scale_ = composite_layers::precomputed_histogram_layer::value_scale(view_, params_.orientation);
    float largest = 0.0f;
    for (float c : *background) largest = std::fmax(largest, c);
    max_count_ = largest;

    // Stage 2: the foreground histogram over the same bins, from the same read.
    Values foreground = remembered_foreground;
    if (!remembered) {
        Task<Values> foreground_stage = compute_foreground(in, params_.filtering_criteria, params_.selection_criteria,
                                                           lo, hi, data, background);
        std::optional<LoadOutcome<Values>> foreground_outcome =
            co_await timed_outcome(std::move(foreground_stage), limit);
        data.reset();
        foreground = unwrap_or_bail(std::move(foreground_outcome), "foreground histogram");
        if (foreground) {
            memo.add(keys.background, background_list);
            memo.add(keys.foreground, foreground);
            memo.store();
        }
    }
    const bool complete = foreground != nullptr;

    composite_layers::PrecomputedHistogramLayerParams child;
    child.layer_id = params_.layer_id + "_precomputed_histogram_sublayer";
    child.bounds = params_.bounds;
    child.orientation = params_.orientation;
    child.num_bins = params_.num_bins;
    child.fill_color = params_.fill_color;
    child.background_fill_color = params_.background_fill_color;
    child.bin_min = lo;
    child.bin_max = hi;
    child.quantity_min = 0.0f;
    child.quantity_max = largest;
    child.quantity = composite_layers::SharedF32(std::move(foreground));
    child.background_quantity = composite_layers::SharedF32(std::move(background));

    composite_layer::Sublayers list;
    list.push_back(std::make_unique<composite_layers::PrecomputedHistogramLayer>(view_, std::move(child)));
    sublayers_ = std::move(list);
    co_await composite_layer::base_prepare_composite_layer(sublayers_, gpu);
    co_return complete ? PrepareResult::Complete : incomplete("ZarrHistogramLayer", params_.layer_id, store_);
}

Task<void> ZarrHistogramLayer::draw_svg(two::svg::SvgContext& svg) {
    co_await composite_layer::base_draw_composite_layer_svg(sublayers_, svg);
}

Task<void> ZarrHistogramLayer::draw_gpu(const gpu::GpuContext& gpu, WGPURenderPassEncoder pass) {
    co_await composite_layer::base_draw_composite_layer(sublayers_, gpu, pass);
}

std::optional<LayerBrushingResult> ZarrHistogramLayer::brush(BrushParams brush,
                                                             std::optional<std::vector<DataCoord>>) {
    const bool vertical = params_.orientation == BarOrientation::Vertical;
    if (brush.brush_mode != (vertical ? BrushMode::RangeX : BrushMode::RangeY) || !value_scale_) return std::nullopt;
    bool any = false;
    float lo = 0.0f;
    float hi = 0.0f;
    for (const ScreenVertex& v : brush.screen_vertices) {
        const float c = vertical ? v.x : v.y;
        if (std::isnan(c)) continue;
        lo = any ? std::fmin(lo, c) : c;
        hi = any ? std::fmax(hi, c) : c;
        any = true;
    }
    if (!any || !std::isfinite(lo) || !std::isfinite(hi)) return std::nullopt;
    const double a = value_scale_->invert(lo);
    const double b = value_scale_->invert(hi);
    LayerBrushingResult r;
    r.layer_id = params_.layer_id;
    r.info.emplace("min", text::display(std::fmin(a, b)));
    r.info.emplace("max", text::display(std::fmax(a, b)));
    return r;
}

std::optional<LayerExtentResult> ZarrHistogramLayer::extent() {
    if (!data_extent_ || !max_count_) return std::nullopt;
    return composite_layers::precomputed_histogram_layer::histogram_extent(
        params_.layer_id, params_.orientation, Range{data_extent_->first, data_extent_->second},
        Range{0.0f, *max_count_});
}

LayerBox make_zarr_histogram_layer(Json params, const ViewParams& view) {
    ZarrHistogramLayerParams p = json::read<ZarrHistogramLayerParams>(params);
    return std::make_unique<ZarrHistogramLayer>(view, std::move(p));
}

}  // namespace zelto::zarr::layers
