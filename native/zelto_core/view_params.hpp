// What every layer learns about its call, and the resolution of store names
// into the store handles of the host.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "zelto_core/cache.hpp"
#include "zelto_core/host.hpp"
#include "zelto_core/param_types.hpp"
#include "zelto_core/params.hpp"
#include "zelto_core/render_types.hpp"
#include "zelto_core/viewport.hpp"

namespace zelto {

struct ViewParams {
    std::optional<Mat4f> camera_view;
    std::optional<std::uint32_t> timeout;  // milliseconds per data load
    std::optional<MarginParams> margins;   // the calls always set all four sides
    std::string plot_id;
    std::uint32_t width = 100;
    std::uint32_t height = 100;
    float device_pixel_ratio = 1.0f;
    decltype(RenderParams::stores) stores;
    std::optional<std::unordered_map<std::string, zarr::StoreHandle>> zarr_stores;
    bool wait_for_store_gets = true;
    bool cache_enabled = true;
    AspectRatioMode aspect_ratio_mode = AspectRatioMode::Contain;
    AspectRatioAlignmentMode aspect_ratio_alignment_mode = AspectRatioAlignmentMode::Center;
    // The host side of the call, in which reads of the host's stores run.
    host::CallContextPtr host;

    // The call's view from its description and store map.
    static ViewParams from_render_params(const RenderParams& params,
                                         std::optional<std::unordered_map<std::string, zarr::StoreHandle>> stores,
                                         host::CallContextPtr host);

    // The handle for a store name: the call's own, else one made for the
    // name with this view's wait switch.  Never fails.
    zarr::StoreHandle get_store(const std::string& name) const;

    // The generation of a store name as this call sees it, for memo keys: the
    // call takes it with the store itself, once (host::CallContext::store),
    // before any of the store's data is read; a view without a host asks the
    // process's table.
    std::uint64_t store_generation(const std::string& name) const;

    // What a memo key carries of the store of that name (cache::store_memo_key):
    // the name, the compact JSON form of the call's entry for it ("null"
    // without one) and store_generation.
    cache::StoreId store_id(const std::string& name) const;

    // Load time limit of one data load (86,400 s when no limit is given).
    std::chrono::milliseconds load_time_limit() const;

    // A poll for a long loop of this call: it stops the loop when the call is
    // cancelled or when the loop outlasts the call's time limit.
    rt::StopCheck stop_check(std::string what) const;

    // The view's geometry for the viewport maths.
    viewport::ViewGeometry geometry() const;

    // Margins with absent sides 0.
    float margin_left() const;
    float margin_right() const;
    float margin_top() const;
    float margin_bottom() const;
};

namespace viewport {
// The part of normalized space the plot area shows: [x_min, x_max, y_min, y_max].
std::array<float, 4> get_bounds(const ViewParams& view);
// The data coordinate of a screen point (output pixels, y up), absent outside
// the plot area.
std::optional<DataCoord> unproject(const ViewParams& view, float x, float y);
}  // namespace viewport

// One store handle per entry of the description's stores, with its wait switch.
std::optional<std::unordered_map<std::string, zarr::StoreHandle>> stores_from_params(const RenderParams& params);

}  // namespace zelto
