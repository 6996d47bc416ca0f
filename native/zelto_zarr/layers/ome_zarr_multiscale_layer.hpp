// The multiscale OME-Zarr image and label layers: a pyramid of arrays of one
// picture drawn tile by tile.  Preparation reads the multiscale's metadata,
// chooses the level that suits the view and builds, for that level and every
// coarser one, one single-array layer per visible chunk-sized tile; the tiles
// load concurrently.  Drawing paints coarse to fine, skipping coarse tiles
// that fully loaded finer tiles cover; picking asks the finest loaded tile.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zelto_core/json_reader.hpp"
#include "zelto_core/param_types.hpp"
#include "zelto_core/params.hpp"
#include "zelto_core/render_traits.hpp"
#include "zelto_core/view_params.hpp"
#include "zelto_zarr/layers/multiscale_utils.hpp"
#include "zelto_zarr/layers/ome_zarr_layer.hpp"
#include "zelto_zarr/layers/ome_zarr_multiscale_metadata.hpp"
#include "zelto_zarr/layers/ome_zarr_utils.hpp"

namespace zelto::zarr::layers {

template <class Channel>
struct OmeZarrMultiscaleParams {
    std::string layer_id;
    std::optional<MarginParams> bounds;
    std::optional<std::string> store_name;
    std::optional<std::string> group_path;          // absent: "/"
    std::optional<std::uint32_t> multiscale_index;  // absent: 0
    std::optional<std::uint32_t> target_z;
    std::optional<std::uint32_t> target_t;
    std::vector<Channel> channel_settings;
    float opacity = 1.0f;
};

struct OmeZarrBitmapMultiscaleLayerParams : OmeZarrMultiscaleParams<OmeZarrChannelSetting> {};

struct OmeZarrBitmaskMultiscaleLayerParams : OmeZarrMultiscaleParams<OmeZarrBitmaskChannelSetting> {
    UnitsMode stroke_width_unit_mode = UnitsMode::Pixels;
};

constexpr auto json_record(json::tag<OmeZarrBitmapMultiscaleLayerParams>) {
    using T = OmeZarrBitmapMultiscaleLayerParams;
    using json::field_or_default;
    return json::record<T>("OmeZarrBitmapMultiscaleLayerParams", field_or_default("layer_id", &T::layer_id),
                           field_or_default("bounds", &T::bounds), field_or_default("store_name", &T::store_name),
                           field_or_default("group_path", &T::group_path),
                           field_or_default("multiscale_index", &T::multiscale_index),
                           field_or_default("target_z", &T::target_z), field_or_default("target_t", &T::target_t),
                           field_or_default("channel_settings", &T::channel_settings),
                           field_or_default("opacity", &T::opacity));
}

constexpr auto json_record(json::tag<OmeZarrBitmaskMultiscaleLayerParams>) {
    using T = OmeZarrBitmaskMultiscaleLayerParams;
    using json::field_or_default;
    return json::record<T>("OmeZarrBitmaskMultiscaleLayerParams", field_or_default("layer_id", &T::layer_id),
                           field_or_default("bounds", &T::bounds), field_or_default("store_name", &T::store_name),
                           field_or_default("group_path", &T::group_path),
                           field_or_default("multiscale_index", &T::multiscale_index),
                           field_or_default("target_z", &T::target_z), field_or_default("target_t", &T::target_t),
                           field_or_default("channel_settings", &T::channel_settings),
                           field_or_default("stroke_width_unit_mode", &T::stroke_width_unit_mode),
                           field_or_default("opacity", &T::opacity));
}

// What distinguishes the two layers.
struct OmeZarrBitmapMultiscaleKind {
    using Params = OmeZarrBitmapMultiscaleLayerParams;
    using Tile = OmeZarrBitmapLayer;
    using TileParams = OmeZarrBitmapLayerParams;
    static constexpr const char* kName = "OmeZarrBitmapMultiscaleLayer";
};
struct OmeZarrBitmaskMultiscaleKind {
    using Params = OmeZarrBitmaskMultiscaleLayerParams;
    using Tile = OmeZarrBitmaskLayer;
    using TileParams = OmeZarrBitmaskLayerParams;
    static constexpr const char* kName = "OmeZarrBitmaskMultiscaleLayer";
};

using TileBounds = std::array<double, 4>;  // world edges x0, y0, x1, y1

// One drawn pyramid level.
template <class Tile>
struct LevelSublayers {
    std::vector<std::shared_ptr<Tile>> tiles;  // one per visible tile, in the order of visible_tiles
    std::vector<VisibleTile> visible_tiles;
    std::vector<TileBounds> tile_bounds;
    // Empty until every tile of the level has finished preparing; then one
    // entry per tile, true when that tile's preparation was Incomplete.
    std::vector<bool> tile_incomplete;
    std::uint32_t level = 0;  // index in the metadata's levels (0 = finest)
    Mat4f model_matrix{};
};

// True when some level from position `first` on is fully loaded and the
// bounding box of its tiles that strictly overlap `b` covers `b` (the box,
// not the union: a gap inside the box still counts as covered).
template <class Tile>
bool is_tile_occluded(const std::vector<LevelSublayers<Tile>>& levels, const TileBounds& b, std::size_t first) {
    for (std::size_t k = first; k < levels.size(); ++k) {
        const LevelSublayers<Tile>& level = levels[k];
        if (level.tile_incomplete.empty()) continue;
        bool loaded = true;
        for (bool incomplete : level.tile_incomplete) loaded = loaded && !incomplete;
        if (!loaded) continue;
        bool any = false;
        TileBounds box{};
        for (const TileBounds& o : level.tile_bounds) {
            // Strict overlap: touching edges do not count, NaN never overlaps.
            if (!(o[2] > b[0] && b[2] > o[0] && o[3] > b[1] && b[3] > o[1])) continue;
            if (!any) {
                box = o;
                any = true;
            } else {
                box = {std::min(box[0], o[0]), std::min(box[1], o[1]), std::max(box[2], o[2]), std::max(box[3], o[3])};
            }
        }
        if (any && box[0] <= b[0] && box[2] >= b[2] && box[1] <= b[1] && box[3] >= b[3]) return true;
    }
    return false;
}

// Per level: scales x by scale_x and y by scale_y (as f32).
Mat4f level_model_matrix(const PyramidLevel& level);

template <class Kind>
class OmeZarrMultiscaleLayer final : public PreparedAndDraw {
public:
    using Params = typename Kind::Params;
    using Tile = typename Kind::Tile;

    // Resolves the store name and takes the store; reads nothing.  Throws
    // zelto::Error when the store name cannot be resolved.
    OmeZarrMultiscaleLayer(const ViewParams& view, Params params);

    Task<PrepareResult> prepare(const gpu::GpuContext* gpu) override;
    Task<void> draw_svg(two::svg::SvgContext& svg) override;
    Task<void> draw_gpu(const gpu::GpuContext& gpu, WGPURenderPassEncoder pass) override;
    std::optional<LayerPickingResult> pick(float screen_x, float screen_y,
                                           const std::optional<DataCoord>& data_coord) override;

    const Params& params() const { return params_; }
    const std::string& store_name() const { return store_.name; }
    const std::vector<LevelSublayers<Tile>>& levels() const { return levels_; }
    const std::shared_ptr<const OmeZarrMultiscaleMetadata>& metadata() const { return metadata_; }

private:
    typename Kind::TileParams tile_params(const OmeZarrMultiscaleMetadata& m, std::uint32_t level,
                                          const VisibleTile& t, const Mat4f& matrix) const;
    // Whether tile j of the level at position k is drawn.
    bool tile_drawn(std::size_t k, std::size_t j) const;

    ViewParams view_;
    Params params_;
    ZarrStoreRef store_;
    std::vector<LevelSublayers<Tile>> levels_;
    std::shared_ptr<const OmeZarrMultiscaleMetadata> metadata_;
};

using OmeZarrBitmapMultiscaleLayer = OmeZarrMultiscaleLayer<OmeZarrBitmapMultiscaleKind>;
using OmeZarrBitmaskMultiscaleLayer = OmeZarrMultiscaleLayer<OmeZarrBitmaskMultiscaleKind>;

extern template class OmeZarrMultiscaleLayer<OmeZarrBitmapMultiscaleKind>;
extern template class OmeZarrMultiscaleLayer<OmeZarrBitmaskMultiscaleKind>;

// The registry's factories.
LayerBox make_ome_zarr_bitmap_multiscale_layer(Json params, const ViewParams& view);
LayerBox make_ome_zarr_bitmask_multiscale_layer(Json params, const ViewParams& view);

}  // namespace zelto::zarr::layers
