// The histogram of one numeric Zarr column, with filtering and selection
// criteria whose columns live in the same store.  Preparation counts the
// background (values that pass the filtering criteria) and the foreground
// (those that also pass the selection criteria) over the same bins, through
// the process's memo, and hands both to one precomputed histogram layer.  The
// layer answers brushes along its value axis with the brushed value range.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zelto_core/cache.hpp"
#include "zelto_core/composite_layer.hpp"
#include "zelto_core/composite_layers/precomputed_histogram_layer.hpp"
#include "zelto_core/d3/scale.hpp"
#include "zelto_core/json_reader.hpp"
#include "zelto_core/param_types.hpp"
#include "zelto_core/params.hpp"
#include "zelto_core/render_traits.hpp"
#include "zelto_core/view_params.hpp"
#include "zelto_zarr/load_outcome.hpp"
#include "zelto_zarr/zarr_emphasis_criteria.hpp"
#include "zelto_zarr/zarr_numeric_data.hpp"

namespace zelto::zarr::layers {

using composite_layers::BarOrientation;
using composite_layers::HistogramRgb;

// Every key may be left out; the member initialisers are the defaults.
struct ZarrHistogramLayerParams {
    std::string layer_id;
    std::optional<MarginParams> bounds;
    BarOrientation orientation = BarOrientation::Vertical;
    // Absent: the only store of the call's `stores` map.
    std::optional<std::string> store_name;
    std::string data_key;
    std::uint32_t num_bins = 50;
    // With the call's cache switch: whether the data column is memoised.
    bool cache_data = true;
    std::optional<HistogramRgb> fill_color;
    std::vector<ZarrEmphasisCriteria> selection_criteria;
    std::vector<ZarrEmphasisCriteria> filtering_criteria;
    std::optional<HistogramRgb> background_fill_color;
};

constexpr auto json_record(json::tag<ZarrHistogramLayerParams>) {
    using T = ZarrHistogramLayerParams;
    using json::field_or_default;
    return json::record<T>(
        "ZarrHistogramLayerParams", field_or_default("layer_id", &T::layer_id), field_or_default("bounds", &T::bounds),
        field_or_default("orientation", &T::orientation), field_or_default("store_name", &T::store_name),
        field_or_default("data_key", &T::data_key), field_or_default("num_bins", &T::num_bins),
        field_or_default("cache_data", &T::cache_data), field_or_default("fill_color", &T::fill_color),
        field_or_default("selection_criteria", &T::selection_criteria),
        field_or_default("filtering_criteria", &T::filtering_criteria),
        field_or_default("background_fill_color", &T::background_fill_color));
}

namespace zarr_histogram_layer {
// The two memo keys of a preparation: the background list [min, max,
// counts...] and the foreground counts, taken and stored together.  Each
// carries the store's name and location, the criteria's compact JSON text and,
// last, the reduction road (compute::reduction_road).
struct MemoKeys {
    cache::MemoKey background;
    cache::MemoKey foreground;
};
MemoKeys memo_keys(const ZarrStoreRef& store, const ZarrHistogramLayerParams& params, const char* road);
}  // namespace zarr_histogram_layer

class ZarrHistogramLayer final : public PreparedAndDraw {
public:
    // Checks the bin count, resolves the store name and takes the store;
    // reads nothing.  Throws zelto::Error.
    ZarrHistogramLayer(const ViewParams& view, ZarrHistogramLayerParams params);

    Task<PrepareResult> prepare(const gpu::GpuContext* gpu) override;
    Task<void> draw_svg(two::svg::SvgContext& svg) override;
    Task<void> draw_gpu(const gpu::GpuContext& gpu, WGPURenderPassEncoder pass) override;

    // The value range under a RangeX (Vertical) or RangeY (Horizontal) brush
    // as "min" and "max"; nothing before the background is known.
    std::optional<LayerBrushingResult> brush(BrushParams brush,
                                             std::optional<std::vector<DataCoord>> data_vertices) override;
    // The value range along the bins and [0, largest count] along the bars.
    std::optional<LayerExtentResult> extent() override;

    const ZarrHistogramLayerParams& params() const { return params_; }
    const std::string& store_name() const { return store_.name; }
    const composite_layer::Sublayers& sublayers() const { return sublayers_; }
    const std::optional<std::pair<float, float>>& data_extent() const { return data_extent_; }
    const std::optional<float>& max_count() const { return max_count_; }
    const std::optional<d3::ScaleLinear>& value_scale() const { return value_scale_; }

private:
    using Counts = std::shared_ptr<const std::vector<float>>;
    // The list of a finished stage; nothing when the stage ran out of time or
    // its store was not ready; throws for any other failure.
    Counts unwrap_or_bail(std::optional<LoadOutcome<Counts>> outcome, const char* stage) const;

    ViewParams view_;
    ZarrHistogramLayerParams params_;
    ZarrStoreRef store_;
    std::optional<std::pair<float, float>> data_extent_;
    std::optional<float> max_count_;
    composite_layer::Sublayers sublayers_;
    std::optional<d3::ScaleLinear> value_scale_;
};

// Reads the parameters and builds the layer (the registry's factory).
LayerBox make_zarr_histogram_layer(Json params, const ViewParams& view);

}  // namespace zelto::zarr::layers
