// The single-array OME-Zarr image and label layers: one 2-D region of one
// array of an OME-Zarr store, at one Z and T position, with one plane per
// displayed channel.  Preparation reads the planes under the call's time
// limit and builds an inner BitmapLayer (image) or BitmaskLayer (label),
// which draws and answers picks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zelto_core/json_reader.hpp"
#include "zelto_core/layers/bitmap_layer.hpp"
#include "zelto_core/layers/bitmask_layer.hpp"
#include "zelto_core/numeric_data.hpp"
#include "zelto_core/param_types.hpp"
#include "zelto_core/params.hpp"
#include "zelto_core/render_traits.hpp"
#include "zelto_core/view_params.hpp"
#include "zelto_zarr/layers/ome_zarr_utils.hpp"
#include "zelto_zarr/zarr_numeric_data.hpp"

namespace zelto::zarr::layers {

using U64Range = std::pair<std::uint64_t, std::uint64_t>;

inline constexpr Mat4f kIdentityMatrix{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// The keys both layers share; the label layer adds stroke_width_unit_mode.
template <class Channel>
struct OmeZarrSingleArrayParams {
    std::optional<std::string> store_name;
    std::string array_path;
    std::optional<Json> array_metadata;
    std::vector<std::uint64_t> array_shape;
    std::vector<std::uint64_t> array_chunk_shape;
    OmeDimensionOrder array_dimension_order{std::vector<OmeDim>{OmeDim::Y, OmeDim::X}};
    std::optional<std::uint64_t> target_z;
    std::optional<std::uint64_t> target_t;
    Mat4f model_matrix = kIdentityMatrix;
    std::optional<U64Range> slice_x;
    std::optional<U64Range> slice_y;
    std::vector<Channel> channel_settings;
    std::optional<MarginParams> bounds;
    float opacity = 1.0f;
    std::string layer_id;
};

struct OmeZarrBitmapLayerParams : OmeZarrSingleArrayParams<OmeZarrChannelSetting> {};

struct OmeZarrBitmaskLayerParams : OmeZarrSingleArrayParams<OmeZarrBitmaskChannelSetting> {
    UnitsMode stroke_width_unit_mode = UnitsMode::Pixels;
};

constexpr auto json_record(json::tag<OmeZarrBitmapLayerParams>) {
    using T = OmeZarrBitmapLayerParams;
    using json::field_or_default;
    return json::record<T>(
        "OmeZarrBitmapLayerParams", field_or_default("store_name", &T::store_name),
        field_or_default("array_path", &T::array_path), field_or_default("array_metadata", &T::array_metadata),
        field_or_default("array_shape", &T::array_shape),
        field_or_default("array_chunk_shape", &T::array_chunk_shape),
        field_or_default("array_dimension_order", &T::array_dimension_order),
        field_or_default("target_z", &T::target_z), field_or_default("target_t", &T::target_t),
        field_or_default("model_matrix", &T::model_matrix), field_or_default("slice_x", &T::slice_x),
        field_or_default("slice_y", &T::slice_y), field_or_default("channel_settings", &T::channel_settings),
        field_or_default("bounds", &T::bounds), field_or_default("opacity", &T::opacity),
        field_or_default("layer_id", &T::layer_id));
}

constexpr auto json_record(json::tag<OmeZarrBitmaskLayerParams>) {
    using T = OmeZarrBitmaskLayerParams;
    using json::field_or_default;
    return json::record<T>(
        "OmeZarrBitmaskLayerParams", field_or_default("store_name", &T::store_name),
        field_or_default("array_path", &T::array_path), field_or_default("array_metadata", &T::array_metadata),
        field_or_default("array_shape", &T::array_shape),
        field_or_default("array_chunk_shape", &T::array_chunk_shape),
        field_or_default("array_dimension_order", &T::array_dimension_order),
        field_or_default("target_z", &T::target_z), field_or_default("target_t", &T::target_t),
        field_or_default("model_matrix", &T::model_matrix), field_or_default("slice_x", &T::slice_x),
        field_or_default("slice_y", &T::slice_y), field_or_default("channel_settings", &T::channel_settings),
        field_or_default("stroke_width_unit_mode", &T::stroke_width_unit_mode),
        field_or_default("bounds", &T::bounds), field_or_default("opacity", &T::opacity),
        field_or_default("layer_id", &T::layer_id));
}

// What distinguishes the two layers.
struct OmeZarrBitmapKind {
    using Params = OmeZarrBitmapLayerParams;
    using Inner = zelto::layers::BitmapLayer;
    using InnerParams = zelto::layers::BitmapLayerParams;
    static constexpr const char* kName = "OmeZarrBitmapLayer";
};
struct OmeZarrBitmaskKind {
    using Params = OmeZarrBitmaskLayerParams;
    using Inner = zelto::layers::BitmaskLayer;
    using InnerParams = zelto::layers::BitmaskLayerParams;
    static constexpr const char* kName = "OmeZarrBitmaskLayer";
};

template <class Kind>
class OmeZarrSingleArrayLayer final : public PreparedAndDraw {
public:
    using Params = typename Kind::Params;

    // Resolves the store name and takes the store; reads nothing.  Throws
    // zelto::Error when the store name cannot be resolved.
    OmeZarrSingleArrayLayer(const ViewParams& view, Params params);
    // The same, reading through `storage` instead of the call's store of that
    // name (the tiles of a multiscale layer share one bound on their reads);
    // `owner` names the layer that failures of the tile's checks are about
    // (its type and layer_id, as "OmeZarrBitmapMultiscaleLayer \"cells\"").
    OmeZarrSingleArrayLayer(const ViewParams& view, Params params, std::shared_ptr<ReadableStorage> storage,
                            std::string owner);

    Task<PrepareResult> prepare(const gpu::GpuContext* gpu) override;
    Task<void> draw_svg(two::svg::SvgContext& svg) override;
    // The same as one tile of a multiscale layer (the inner layer's
    // draw_tile_svg).
    Task<void> draw_tile_svg(two::svg::SvgContext& svg, bool cut_near);
    Task<void> draw_gpu(const gpu::GpuContext& gpu, WGPURenderPassEncoder pass) override;
    std::optional<LayerPickingResult> pick(float screen_x, float screen_y,
                                           const std::optional<DataCoord>& data_coord) override;

    // The channel planes of the region, one after another in channel order.
    // Throws ArrayError for failed reads (time-outs among them) and
    // zelto::Error for everything else.
    Task<NumericData> load_tile_data() const;

    const Params& params() const { return params_; }
    const std::string& store_name() const { return store_.name; }
    const typename Kind::Inner* inner() const { return inner_.get(); }

private:
    ViewParams view_;
    Params params_;
    ZarrStoreRef store_;
    std::string owner_;  // the layer named in failures of the image's checks
    std::unique_ptr<typename Kind::Inner> inner_;
};

// A layer as failures of its checks name it: its type and its layer_id.
std::string layer_named(std::string_view layer_type, std::string_view layer_id);

using OmeZarrBitmapLayer = OmeZarrSingleArrayLayer<OmeZarrBitmapKind>;
using OmeZarrBitmaskLayer = OmeZarrSingleArrayLayer<OmeZarrBitmaskKind>;

extern template class OmeZarrSingleArrayLayer<OmeZarrBitmapKind>;
extern template class OmeZarrSingleArrayLayer<OmeZarrBitmaskKind>;

// The registry's factories.
LayerBox make_ome_zarr_bitmap_layer(Json params, const ViewParams& view);
LayerBox make_ome_zarr_bitmask_layer(Json params, const ViewParams& view);

}  // namespace zelto::zarr::layers
