/*
 * Turns the description of a render call into the view that layers query for stores, time limits,
 * margins and geometry. The handle map from stores_from_params is passed to from_render_params
 * along with the host context, and the view keeps both beside the plain store descriptions. A
 * layer's optional store name goes through resolve_store_name, and the resulting name serves
 * get_store for the handle and store_id for memo keys. The viewport overloads at the end only pass
 * the view's geometry on to the viewport maths.
 */
#include "zelto_core/view_params.hpp"


#include "zelto_core/render_traits.hpp"
#include "zelto_core/text/format.hpp"

namespace zelto {

// An absent stores map stays absent and an empty one gives an empty map; get_store treats the two
// alike, but resolve_store_name, which reads the descriptions, reports them with different errors.
std::optional<std::unordered_map<std::string, zarr::StoreHandle>> stores_from_params(const RenderParams& params) {
    if (!params.stores) return std::nullopt;
    std::unordered_map<std::string, zarr::StoreHandle> out;
    out.reserve(params.stores->size());
    for (const auto& [name, info] : *params.stores)
        out.emplace(name, std::make_shared<const zarr::AsyncZarritaStore>(
                              zarr::AsyncZarritaStore{name, params.wait_for_store_gets}));
    return out;
}

// `stores` and `host` are taken by value and moved into the view, while the description is only
// copied from. The descriptions go to v.stores and the handles to v.zarr_stores: names are checked
// against the first and looked up in the second.
ViewParams ViewParams::from_render_params(const RenderParams& p,
                                          std::optional<std::unordered_map<std::string, zarr::StoreHandle>> stores,
                                          host::CallContextPtr host) {
    ViewParams v;
    v.camera_view = p.camera_view;
    v.timeout = p.timeout;
    // Each side is filled in on its own, so a description with only a left margin of 40 gives 40,
    // 0, 0, 0.
    v.margins = MarginParams{p.margin_left.value_or(0.0f), p.margin_right.value_or(0.0f),
                             p.margin_top.value_or(0.0f), p.margin_bottom.value_or(0.0f)};
    v.plot_id = p.plot_id;
    v.width = p.width;
    v.height = p.height;
    v.device_pixel_ratio = p.device_pixel_ratio;
    v.stores = p.stores;
    v.zarr_stores = std::move(stores);
    v.wait_for_store_gets = p.wait_for_store_gets;
    v.cache_enabled = p.cache_enabled;
    v.aspect_ratio_mode = p.aspect_ratio_mode;
    v.aspect_ratio_alignment_mode = p.aspect_ratio_alignment_mode;
    v.host = std::move(host);
    return v;
}

zarr::StoreHandle ViewParams::get_store(const std::string& name) const {
    if (zarr_stores && !zarr_stores->empty()) {
        auto it = zarr_stores->find(name);
        if (it != zarr_stores->end()) return it->second;
    }
    // A name the call's map lacks gets an adapter of its own, with the call's
    // wait switch: an adapter holds nothing but the two, so nothing per name
    // is kept once the call ends (a server may reach a name per request).
    return std::make_shared<const zarr::AsyncZarritaStore>(zarr::AsyncZarritaStore{name, wait_for_store_gets});
}

// A present host is asked even if the process's table also knows the name, so that keys follow the
// store this call reads.
std::uint64_t ViewParams::store_generation(const std::string& name) const {
    const host::StorePin pin = host ? host->store(name) : host::store_table().find(name);
    return pin.generation;
}

cache::StoreId ViewParams::store_id(const std::string& name) const {
    // The location stays "null" both when there is no stores map and when the map lacks the name.
    // With an entry, its JSON becomes part of the id, so the same name described differently gets
    // a different id.
    cache::StoreId id{name, "null", store_generation(name)};
    if (stores) {
        auto it = stores->find(name);
        if (it != stores->end()) id.location = write_store_info(it->second).dump();
    }
    return id;
}

// Without a host there is no stop signal to pass, but the time limit still applies.
rt::StopCheck ViewParams::stop_check(std::string what) const {
    return rt::StopCheck(host ? host->stop : nullptr, load_time_limit(), std::move(what));
}

std::chrono::milliseconds ViewParams::load_time_limit() const {
    // A timeout of 0 counts as given and yields a limit of 0 ms; only an absent one falls back to
    // 86,400,000 ms, which is 24 hours.
    return timeout ? std::chrono::milliseconds(*timeout) : std::chrono::milliseconds(86'400'000);
}

// These two fallbacks cover a view built without from_render_params, where the margins as a whole
// or a single side may be absent.
float ViewParams::margin_left() const { return margins ? margins->margin_left.value_or(0.0f) : 0.0f; }
float ViewParams::margin_right() const { return margins ? margins->margin_right.value_or(0.0f) : 0.0f; }
float ViewParams::margin_top() const { return margins ? margins->margin_top.value_or(0.0f) : 0.0f; }
float ViewParams::margin_bottom() const { return margins ? margins->margin_bottom.value_or(0.0f) : 0.0f; }

viewport::ViewGeometry ViewParams::geometry() const {
    return viewport::ViewGeometry{camera_view, margins, width, height, aspect_ratio_mode, aspect_ratio_alignment_mode};
}

std::array<float, 4> viewport::get_bounds(const ViewParams& view) { return get_bounds(view.geometry()); }

// Absence outside the plot area is passed on, and so is the error thrown for a singular
// projection.
std::optional<DataCoord> viewport::unproject(const ViewParams& view, float x, float y) {
    auto p = unproject(view.geometry(), x, y);
    if (!p) return std::nullopt;
    return DataCoord{DataCoordTwoD{p->first, p->second}};
}

// Picks the store a layer reads, or throws an Error that tells the user what to correct. Without a
// name, only a map of exactly one entry gives an answer, since with two or more the choice would
// be ambiguous.
std::string resolve_store_name(const std::optional<std::string>& store_name, const ViewParams& view) {
    const auto& stores = view.stores;
    if (!store_name) {
        if (!stores)
            throw Error(
                "A Zarr layer requires a `store_name` present in the top-level `stores` map, but no `stores` were "
                "provided.");
        if (stores->size() == 1) return stores->begin()->first;
        if (stores->empty())
            throw Error("A Zarr layer requires a `store_name`, but the top-level `stores` map is empty.");
        throw Error(
            "A Zarr layer must specify a `store_name` when multiple stores are defined in the top-level `stores` "
            "map.");
    }
    // With no map there is nothing to check the name against, so it is accepted as it stands;
    // get_store can make a handle for it.
    if (!stores) return *store_name;
    if (stores->find(*store_name) != stores->end()) return *store_name;
    // The error lists the names that would have been accepted, so a misspelt one is easy to spot.
    std::string names = "[";
    bool first = true;
    for (const auto& [name, info] : *stores) {
        if (!first) names += ", ";
        first = false;
        names += text::debug_str(name);
    }
    names += "]";
    throw Error("Zarr layer store_name " + text::debug_str(*store_name) +
                " is not present in the top-level `stores` map (available store names: " + names + ").");
}

}  // namespace zelto
