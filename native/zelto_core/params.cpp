/*
 * Writes a plot description as JSON, and moves store entries between JSON and their structs in
 * both directions. Writing starts at write_render_params, which expands each layer's parameters,
 * hands each named store to write_store_info and turns enums into their declared names. The small
 * helpers above decide how absent values and floats look. Reading is offered here for store
 * entries: read_store_info takes the extensions itself and leaves the store kind to the
 * tagged-union reader. The functions share no state and can be called in any order.
 */
#include "zelto_core/params.hpp"

#include <cmath>

namespace zelto {

namespace {

// JSON has no NaN or infinity, so these become null. Widening to double is exact, so 0.1f is
// written as 0.10000000149011612 rather than 0.1.
Json f32_json(float v) {
    if (!std::isfinite(v)) return nullptr;
    return static_cast<double>(v);
}

// Only for values that need no finiteness test, such as strings and integers; optional floats go
// through opt_f32 instead.
template <class T>
Json opt_json(const std::optional<T>& v) {
    if (!v) return nullptr;
    return Json(*v);
}

Json opt_f32(const std::optional<float>& v) { return v ? f32_json(*v) : Json(nullptr); }

template <class E>
Json name_json(E e) {
    return Json(std::string(json::name_of(e)));
}

Json request_init_json(const RequestInit& r) {
    Json o = Json::object();
    o["method"] = opt_json(r.method);
    // A present but empty header map is written as an empty object, an absent one as null, so the
    // two stay distinguishable.
    if (r.headers) {
        Json h = Json::object();
        for (const auto& [k, v] : *r.headers) h[k] = v;
        o["headers"] = std::move(h);
    } else {
        o["headers"] = nullptr;
    }
    o["body"] = opt_json(r.body);
    o["mode"] = opt_json(r.mode);
    o["credentials"] = opt_json(r.credentials);
    o["cache"] = opt_json(r.cache);
    o["redirect"] = opt_json(r.redirect);
    o["referrer"] = opt_json(r.referrer);
    o["integrity"] = opt_json(r.integrity);
    return o;
}

}  // namespace

ZarrStoreInfo read_store_info(const Json& v) {
    if (!v.is_object()) json::invalid_type(v, "struct ZarrStoreInfo");
    ZarrStoreInfo out;
    bool seen_extensions = false;
    for (const auto& [k, e] : v.get_ref<const Json::object_t&>()) {
        if (k != "store_extensions") continue;
        // A repeated key is reported as an error instead of letting the later value win silently.
        if (seen_extensions) json::duplicate_field("store_extensions");
        seen_extensions = true;
        out.store_extensions = json::read<std::optional<std::vector<ZarrStoreExtension>>>(e);
    }
    // The whole object is passed on because the tag and its content are sibling keys of
    // store_extensions. Running after the loop, it reports a bad store kind only once the
    // extensions have been read.
    out.store = json::read_union_in<ZarrStoreParams>(v, json::TagForm::FromPython);
    return out;
}

Json write_store_info(const ZarrStoreInfo& info) {
    Json o = Json::object();
    Json params = Json::object();
    // The names written here must match those in the ZarrStoreParams union declaration, or
    // read_store_info could not read the result back. The last branch takes whatever is neither
    // HTTP nor local, so a new store kind needs its own branch before it.
    std::visit(
        [&](const auto& p) {
            using P = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<P, HttpStoreParams>) {
                o["store_type"] = "HttpStore";
                params["url"] = p.url;
                params["options"] = p.options ? request_init_json(*p.options) : Json(nullptr);
            } else if constexpr (std::is_same_v<P, LocalStoreParams>) {
                o["store_type"] = "LocalStore";
                params["path"] = p.path;
            } else {
                o["store_type"] = "MemoryStore";
                params["message"] = p.message;
            }
        },
        info.store);
    o["store_params"] = std::move(params);
    if (info.store_extensions) {
        Json a = Json::array();
        for (auto e : *info.store_extensions) a.push_back(name_json(e));
        o["store_extensions"] = std::move(a);
    } else {
        o["store_extensions"] = nullptr;
    }
    return o;
}

Json write_render_params(const RenderParams& p) {
    Json o = Json::object();
    o["schema_version"] = opt_json(p.schema_version);
    o["width"] = p.width;
    o["height"] = p.height;
    o["format"] = name_json(p.format);
    o["device_pixel_ratio"] = f32_json(p.device_pixel_ratio);
    if (p.camera_view) {
        Json a = Json::array();
        // Non-finite entries become null in place, so the array keeps its 16 positions.
        for (float v : *p.camera_view) a.push_back(f32_json(v));
        o["camera_view"] = std::move(a);
    } else {
        o["camera_view"] = nullptr;
    }
    o["aspect_ratio_mode"] = name_json(p.aspect_ratio_mode);
    o["aspect_ratio_alignment_mode"] = name_json(p.aspect_ratio_alignment_mode);
    o["view_mode"] = name_json(p.view_mode);
    o["plot_type"] = "LayeredPlot";
    Json layers = Json::array();
    for (const auto& l : p.layers()) {
        Json e = Json::object();
        e["layer_type"] = l.layer_type;
        // The expanded form goes into the output; the description itself is const and keeps the
        // parameters as given.
        e["layer_params"] = json::expand_flat_deep(l.layer_params);
        layers.push_back(std::move(e));
    }
    Json plot_params = Json::object();
    plot_params["layers"] = std::move(layers);
    o["plot_params"] = std::move(plot_params);
    o["plot_id"] = p.plot_id;
    if (p.stores) {
        Json s = Json::object();
        // The map is unordered, so stores are visited in no particular order.
        for (const auto& [name, info] : *p.stores) s[name] = write_store_info(info);
        o["stores"] = std::move(s);
    } else {
        o["stores"] = nullptr;
    }
    o["wait_for_store_gets"] = p.wait_for_store_gets;
    o["timeout"] = opt_json(p.timeout);
    o["cache_enabled"] = p.cache_enabled;
    o["svg_compression_enabled"] = p.svg_compression_enabled;
    o["svg_include_document"] = p.svg_include_document;
    o["margin_left"] = opt_f32(p.margin_left);
    o["margin_right"] = opt_f32(p.margin_right);
    o["margin_top"] = opt_f32(p.margin_top);
    o["margin_bottom"] = opt_f32(p.margin_bottom);
    o["pickable"] = p.pickable;
    o["render_backend"] = p.render_backend ? name_json(*p.render_backend) : Json(nullptr);
    o["compute_backend"] = p.compute_backend ? name_json(*p.compute_backend) : Json(nullptr);
    return o;
}

}  // namespace zelto
