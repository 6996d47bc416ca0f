// The histogram of a list of numbers given inline: the value range (unless
// given), the counts per bin from the shared reductions, and one precomputed
// histogram layer that draws the bars and both axes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zelto_core/cache.hpp"
#include "zelto_core/common.hpp"
#include "zelto_core/composite_layer.hpp"
#include "zelto_core/composite_layers/bar_plot_layer.hpp"
#include "zelto_core/composite_layers/precomputed_histogram_layer.hpp"
#include "zelto_core/json_reader.hpp"
#include "zelto_core/param_types.hpp"
#include "zelto_core/render_traits.hpp"
#include "zelto_core/view_params.hpp"

namespace zelto::composite_layers {

struct HistogramLayerParams {
    std::string layer_id;
    std::optional<MarginParams> bounds;
    BarOrientation orientation = BarOrientation::Vertical;
    SharedF32 data;
    std::uint32_t num_bins = 0;
    // The binned range; used only when both are given as finite f32s, and
    // then data_min must not be greater than data_max.
    std::optional<float> data_min;
    std::optional<float> data_max;
    std::optional<HistogramRgb> fill_color;
};

constexpr auto json_record(json::tag<HistogramLayerParams>) {
    using T = HistogramLayerParams;
    using json::field;
    return json::record<T>("HistogramLayerParams", field("layer_id", &T::layer_id), field("bounds", &T::bounds),
                           field("orientation", &T::orientation), field("data", &T::data),
                           field("num_bins", &T::num_bins), field("data_min", &T::data_min),
                           field("data_max", &T::data_max), field("fill_color", &T::fill_color));
}

namespace histogram_layer {
// Memo keys of the data's extent and of its counts; both carry a digest of
// the data and, last, the reduction road (compute::reduction_road).
cache::MemoKey extent_key(const HistogramLayerParams& params, const char* road);
cache::MemoKey counts_key(const HistogramLayerParams& params, float data_min, float data_max, const char* road);
}  // namespace histogram_layer

class HistogramLayer final : public PreparedAndDraw {
public:
    // Throws zelto::Error when num_bins is beyond what a histogram draws, or
    // the range given is reversed.
    HistogramLayer(ViewParams view, HistogramLayerParams params);

    // Finds the range and the counts (GPU when given, else CPU; memoized
    // while the view's cache is on) and prepares one precomputed histogram.
    Task<PrepareResult> prepare(const gpu::GpuContext* gpu) override;
    Task<void> draw_svg(two::svg::SvgContext& svg) override;
    Task<void> draw_gpu(const gpu::GpuContext& gpu, WGPURenderPassEncoder pass) override;

    const HistogramLayerParams& params() const { return params_; }
    const composite_layer::Sublayers& sublayers() const { return sublayers_; }

private:
    ViewParams view_;
    HistogramLayerParams params_;
    composite_layer::Sublayers sublayers_;
};

LayerBox make_histogram_layer(Json params, const ViewParams& view);

}  // namespace zelto::composite_layers
