// The bar plot: one bar per category, the categories in equal bands along one
// axis and each bar running from zero to its quantity along the other, with an
// optional quantitative and an optional categorical axis.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zelto_core/common.hpp"
#include "zelto_core/composite_layer.hpp"
#include "zelto_core/json_reader.hpp"
#include "zelto_core/layers/text_layer.hpp"
#include "zelto_core/param_types.hpp"
#include "zelto_core/params_encodings.hpp"
#include "zelto_core/render_traits.hpp"
#include "zelto_core/view_params.hpp"

namespace zelto::composite_layers {

// Vertical: categories along x, bars growing along y; Horizontal: the reverse.
enum class BarOrientation : std::uint8_t { Vertical = 0, Horizontal = 1 };

constexpr auto json_enum(json::tag<BarOrientation>) {
    return json::enumeration<BarOrientation>(
        "BarOrientation", {{"Vertical", BarOrientation::Vertical}, {"Horizontal", BarOrientation::Horizontal}});
}

// A shared, immutable list of f32: copies share the values.
class SharedF32 {
public:
    SharedF32() : values_(std::make_shared<const std::vector<float>>()) {}
    explicit SharedF32(std::vector<float> values)
        : values_(std::make_shared<const std::vector<float>>(std::move(values))) {}
    // Shares the given list (an empty list when null).
    explicit SharedF32(std::shared_ptr<const std::vector<float>> values)
        : values_(values ? std::move(values) : std::make_shared<const std::vector<float>>()) {}

    const std::shared_ptr<const std::vector<float>>& shared() const { return values_; }

    const std::vector<float>& get() const { return *values_; }
    std::size_t size() const { return values_->size(); }
    float operator[](std::size_t i) const { return (*values_)[i]; }

private:
    std::shared_ptr<const std::vector<float>> values_;
};

struct BarPlotLayerParams {
    std::string layer_id;
    // Margins of the bars' rectangle layer.
    std::optional<MarginParams> bounds;
    // Read by picking only.
    UnitsMode data_unit_mode_for_identifier_dim = UnitsMode::Pixels;
    // Accepted and kept; bars always use data units along the quantity.
    UnitsMode data_unit_mode_for_quantity_dim = UnitsMode::Data;
    BarOrientation orientation = BarOrientation::Vertical;
    // The category of each bar, in axis order.
    layers::SharedTexts identifier;
    // The length of each bar in data units, in the order of `identifier`.
    SharedF32 quantity;
    std::optional<ColorMode> fill_color;
    // Absent means true.
    std::optional<bool> render_categorical_axis;
    std::optional<bool> render_quantitative_axis;
};

constexpr auto json_record(json::tag<BarPlotLayerParams>) {
    using T = BarPlotLayerParams;
    using json::field;
    return json::record<T>("BarPlotLayerParams", field("layer_id", &T::layer_id), field("bounds", &T::bounds),
                           field("data_unit_mode_for_identifier_dim", &T::data_unit_mode_for_identifier_dim),
                           field("data_unit_mode_for_quantity_dim", &T::data_unit_mode_for_quantity_dim),
                           field("orientation", &T::orientation), field("identifier", &T::identifier),
                           field("quantity", &T::quantity), field("fill_color", &T::fill_color),
                           field("render_categorical_axis", &T::render_categorical_axis),
                           field("render_quantitative_axis", &T::render_quantitative_axis));
}

namespace bar_plot_layer {
// Space left free on each side of a bar within its band, in pixels.
inline constexpr double kBarInset = 2.0;
// Throws the layer's failure when fewer quantities than identifiers are given.
void check_quantity_len(std::size_t quantities, std::size_t identifiers);
}  // namespace bar_plot_layer

class BarPlotLayer final : public PreparedAndDraw {
public:
    BarPlotLayer(ViewParams view, BarPlotLayerParams params);

    // Rebuilds the sublayers and prepares them one after another.  Throws
    // zelto::Error when there are fewer quantities than identifiers.
    Task<PrepareResult> prepare(const gpu::GpuContext* gpu) override;
    Task<void> draw_svg(two::svg::SvgContext& svg) override;
    Task<void> draw_gpu(const gpu::GpuContext& gpu, WGPURenderPassEncoder pass) override;

    // The bar under the pointer's column, for vertical bars whose category
    // dimension is in pixels; no answer otherwise, or beyond the last bar.
    std::optional<LayerPickingResult> pick(float screen_x, float screen_y,
                                           const std::optional<DataCoord>& data_coord) override;

    // The sublayers for the current parameters and view: [bars, quantitative
    // axis, categorical axis], each axis only when it is drawn.
    composite_layer::Sublayers build_sublayers() const;

    const BarPlotLayerParams& params() const { return params_; }
    const composite_layer::Sublayers& sublayers() const { return sublayers_; }

private:
    ViewParams view_;
    BarPlotLayerParams params_;
    composite_layer::Sublayers sublayers_;
};

// Reads the parameters and builds the layer (the registry's factory).
LayerBox make_bar_plot_layer(Json params, const ViewParams& view);

}  // namespace zelto::composite_layers

namespace zelto::json {

template <>
struct Reader<composite_layers::SharedF32> {
    static composite_layers::SharedF32 read(const Json& v) {
        return composite_layers::SharedF32(json::read<std::vector<float>>(v));
    }
};

}  // namespace zelto::json
