/*
 * Loads the planes of one Zarr array, one per channel setting, joins them into a single buffer and
 * gives that to an inner bitmap or bitmask layer, which does the drawing and picking. The
 * constructors only settle the store and the name used in failures; prepare loads the data through
 * load_tile_data, builds the inner layer and keeps it in inner_. Drawing and picking pass through
 * to inner_, so until a prepare has got that far they draw nothing and find nothing. Single planes
 * are memoized under a key made of the store, the array path, the slices, z, t and the channel.
 */
#include "zelto_zarr/layers/ome_zarr_layer.hpp"

#include <charconv>
#include <exception>
#include <functional>
#include <limits>

#include "zelto_core/async.hpp"
#include "zelto_core/cache.hpp"
#include "zelto_core/text/format.hpp"
#include "zelto_zarr/array.hpp"
#include "zelto_zarr/error.hpp"
#include "zelto_zarr/load_outcome.hpp"

namespace zelto::zarr::layers {

namespace {

using Plane = std::shared_ptr<const NumericData>;

// The position is one in the dimension order; it has not yet been compared with the length of
// array_shape, which is what shape_at does.
std::size_t required_position(const OmeDimensionOrder& order, OmeDim d) {
    const auto p = order.position(d);
    if (!p) throw Error(std::string("array_dimension_order must contain ") + ome_dim_letter(d));
    return *p;
}

// Guards the indexing by position: with an order of four dimensions and a shape of three entries,
// position 3 throws here instead of reading past the end.
std::uint64_t shape_at(const std::vector<std::uint64_t>& shape, const OmeDimensionOrder& order, std::size_t pos) {
    if (pos >= shape.size())
        throw Error("array_shape (" + std::to_string(shape.size()) + " entries) has no entry for dimension " +
                    std::string(1, ome_dim_letter(order.dims()[pos])) + " of array_dimension_order " +
                    order.to_string());
    return shape[pos];
}

// The region [xs, xe) x [ys, ye) of the Y and X axes.
struct Region {
    std::size_t pos_y = 0, pos_x = 0;
    // Half-open ranges counted from the array's origin: rows 200 to 300 are ys = 200, ye = 300,
    // height 100.
    std::uint64_t xs = 0, xe = 0, ys = 0, ye = 0;
    std::uint64_t height() const { return ye - ys; }  // wraps for a reversed slice
    std::uint64_t width() const { return xe - xs; }
};

// An absent slice means the axis's full extent. A given slice is taken as it stands, without
// comparing it with the extent or its start with its end.
template <class Params>
Region region_of(const Params& p) {
    Region r;
    r.pos_y = required_position(p.array_dimension_order, OmeDim::Y);
    r.pos_x = required_position(p.array_dimension_order, OmeDim::X);
    const std::uint64_t full_y = shape_at(p.array_shape, p.array_dimension_order, r.pos_y);
    const std::uint64_t full_x = shape_at(p.array_shape, p.array_dimension_order, r.pos_x);
    std::tie(r.ys, r.ye) = p.slice_y.value_or(U64Range{0, full_y});
    std::tie(r.xs, r.xe) = p.slice_x.value_or(U64Range{0, full_x});
    return r;
}

// The text goes into the memo key, so changing it changes which cached planes are found. An absent
// z gives "None" and an explicit 0 gives "Some(0)": two keys, although both read index 0.
std::string render_opt(const std::optional<std::uint64_t>& v) {
    return v ? "Some(" + std::to_string(*v) + ")" : "None";
}
std::string render_opt(const std::optional<U64Range>& v) {
    return v ? "Some((" + std::to_string(v->first) + ", " + std::to_string(v->second) + "))" : "None";
}

// Array and subset are taken by value because the coroutine may still be suspended when the
// caller's own objects are gone.
template <class T>
Task<NumericData> read_plane(Array array, ArraySubset subset) {
    // Must come before the read, so that a subset refused here costs no fetch.
    check_layer_read(array, subset);
    UninitVector<T> values = co_await array.read_elements<T>(std::move(subset));
    co_return NumericData(std::move(values));
}

// Calls f(T{}) with the element type of a data type name.
template <class F>
decltype(auto) with_element_type(const std::string& name, F&& f) {
    if (name == "uint8") return f(std::uint8_t{});
    if (name == "uint16") return f(std::uint16_t{});
    if (name == "uint32") return f(std::uint32_t{});
    if (name == "uint64") return f(std::uint64_t{});
    if (name == "int8") return f(std::int8_t{});
    if (name == "int16") return f(std::int16_t{});
    if (name == "int32") return f(std::int32_t{});
    if (name == "int64") return f(std::int64_t{});
    if (name == "float32") return f(float{});
    if (name == "float64") return f(double{});
    throw Error("Unsupported zarr data type: " + name);
}

// The read of one channel plane; an unsupported type fails before any read.
Task<NumericData> read_channel(Array array, ArraySubset subset, std::string dtype) {
    // Turns the run-time type name into a template argument: "uint16" calls the lambda with a
    // std::uint16_t, so T is that type and read_plane<std::uint16_t> is bound. Binding starts
    // nothing; the read begins with the call below.
    std::function<Task<NumericData>()> read = with_element_type(dtype, [&](auto t) {
        using T = decltype(t);
        return std::function<Task<NumericData>()>(std::bind(&read_plane<T>, array, subset));
    });
    co_return co_await read();
}

// The key must tell apart whatever changes the values read, since planes are shared by key. The
// result points to const data that others may hold too, so callers copy from it and do not change
// it.
Task<Plane> read_channel_memoized(cache::MemoKey key, bool cache_enabled, Array array, ArraySubset subset,
                                  std::string dtype) {
    // The loader owns the array and the subset, so it does not depend on this function's
    // parameters.
    std::function<Task<NumericData>()> loader = std::bind(&read_channel, std::move(array), std::move(subset), dtype);
    co_return co_await cache::use_memo<NumericData>(std::move(key), cache_enabled, std::move(loader));
}

// The planes one after another, in one allocation of the array's type.
NumericData join_planes(const std::string& dtype, const std::vector<Plane>& planes) {
    // The planes keep the order of the channel settings: three planes of 4 values give 12, with
    // the third starting at index 8. Without planes the result is empty but still has the array's
    // element type.
    return with_element_type(dtype, [&](auto t) {
        using T = decltype(t);
        std::size_t total = 0;
        for (const Plane& p : planes) total += p->len();
        std::vector<T> out;
        out.reserve(total);
        for (const Plane& p : planes) {
            // A plane of another element type ends the load; its values are not converted.
            const std::optional<std::span<const T>> v = p->values_if<T>();
            if (!v) throw Error("internal error: a loaded plane has another element type than the array. "
                                "All channels share the array's data type");
            out.insert(out.end(), v->begin(), v->end());
        }
        return NumericData(std::move(out));
    });
}

// An unsigned 64-bit decimal with an optional leading "+".
std::optional<std::uint64_t> parse_u64(const std::string& s) {
    std::string_view t = s;
    // std::from_chars accepts no plus sign, so one is taken off first; a second one fails the
    // digit test below.
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
    // Refuses signs, spaces and decimal points, so "-1" and "1.5" give no value.
    for (char c : t)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // A number beyond 64 bits, such as 18446744073709551616, ends here through the error code.
    if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
    return v;
}

// Turns a coordinate within the loaded slice into one within the whole array: x = "5" with a slice
// starting at 100 adds array_x = "105". When the key is missing or its text is no unsigned
// integer, the info stays as it is.
void add_array_coord(InfoMap& info, const char* key, const char* array_key, std::uint64_t offset) {
    const auto it = info.find(key);
    if (it == info.end()) return;
    if (const auto v = parse_u64(it->second)) info[array_key] = std::to_string(*v + offset);
}

// The overload picks the inner layer's parameter type and sets the fields that only one kind has;
// prepare fills in those common to both. A new kind needs its own overload.
zelto::layers::BitmapLayerParams inner_params_base(const OmeZarrBitmapLayerParams&) { return {}; }
zelto::layers::BitmaskLayerParams inner_params_base(const OmeZarrBitmaskLayerParams& p) {
    zelto::layers::BitmaskLayerParams out;
    out.stroke_width_unit_mode = p.stroke_width_unit_mode;
    return out;
}

}  // namespace

std::string layer_named(std::string_view layer_type, std::string_view layer_id) {
    return std::string(layer_type) + " " + text::debug_str(layer_id);
}

template <class Kind>
OmeZarrSingleArrayLayer<Kind>::OmeZarrSingleArrayLayer(const ViewParams& view, Params params)
    : view_(view), params_(std::move(params)) {
    // The array is not opened here; load_tile_data does that at each prepare.
    const std::string name = resolve_store_name(params_.store_name, view_);
    store_ = ZarrStoreRef::of(view_, name);
    owner_ = layer_named(Kind::kName, params_.layer_id);
}

// Delegates first, so the store name must resolve even though the storage is then replaced. The
// resolved name stays in store_ and still serves the memo keys and messages.
template <class Kind>
OmeZarrSingleArrayLayer<Kind>::OmeZarrSingleArrayLayer(const ViewParams& view, Params params,
                                                       std::shared_ptr<ReadableStorage> storage, std::string owner)
    : OmeZarrSingleArrayLayer(view, std::move(params)) {
    store_.storage = std::move(storage);
    store_.pending.reset();  // the layer that gave the storage records its reads
    owner_ = std::move(owner);
}

// Opens the array, starts one memoized read per channel setting, waits for them together and joins
// the planes in the order of the settings.
template <class Kind>
Task<NumericData> OmeZarrSingleArrayLayer<Kind>::load_tile_data() const {
    const Params& p = params_;
    const bool cache_enabled = view_.cache_enabled;
    const std::optional<std::size_t> pos_c = p.array_dimension_order.position(OmeDim::C);
    const Region r = region_of(p);
    const std::optional<std::size_t> pos_z = p.array_dimension_order.position(OmeDim::Z);
    const std::optional<std::size_t> pos_t = p.array_dimension_order.position(OmeDim::T);
    // Called only for their throw: the subsets below are indexed with these positions unchecked.
    if (pos_c) shape_at(p.array_shape, p.array_dimension_order, *pos_c);
    if (pos_z) shape_at(p.array_shape, p.array_dimension_order, *pos_z);
    if (pos_t) shape_at(p.array_shape, p.array_dimension_order, *pos_t);

    // The part of the key that the channels share. Each read adds its own "c_" entry, so layers
    // that differ only in their choice of channels can share planes.
    const cache::MemoKey key_base =
        cache::store_memo_key({}, store_,
                              {p.array_path, "slice_x_" + render_opt(p.slice_x), "slice_y_" + render_opt(p.slice_y),
                               "z_" + render_opt(p.target_z), "t_" + render_opt(p.target_t)});

    // A failure names the layer, the key and the store, as the layer's other
    // failures do.
    const auto array_failure = [&](const char* what, const std::string& text) {
        return Error(owner_ + ": Failed to " + what + " array at " + p.array_path + ": " + text + " (array_path " +
                     text::debug_str(p.array_path) + " in store " + text::debug_str(store_.name) + ")");
    };
    std::optional<Array> array;
    if (p.array_metadata) {
        try {
            array.emplace(Array::from_metadata(store_.storage, p.array_path, *p.array_metadata));
        } catch (const ArrayError& e) {
            throw array_failure("create", e.debug());
        } catch (const std::exception& e) {
            throw array_failure("create", message_of(e));
        }
    } else {
        std::exception_ptr failed;
        std::string text;
        try {
            array.emplace(co_await Array::open(store_.storage, p.array_path));
        } catch (const ArrayError& e) {
            text = e.debug();
            failed = std::current_exception();
        }
        if (failed) throw array_failure("open", text);
    }
    const std::string dtype = v3_type_name(*array);

    std::vector<Task<LoadOutcome<Plane>>> reads;
    reads.reserve(p.channel_settings.size());
    for (const auto& ch : p.channel_settings) {
        // Starts as the whole array and is then narrowed axis by axis. For order CYX, shape {3,
        // 512, 512}, slice_y (0, 256) and c_index 1 it ends as start {1, 0, 0} and shape {1, 256,
        // 512}.
        ArraySubset subset;
        subset.start.assign(p.array_shape.size(), 0);
        subset.shape = p.array_shape;
        subset.start[r.pos_y] = r.ys;
        subset.shape[r.pos_y] = r.height();
        subset.start[r.pos_x] = r.xs;
        subset.shape[r.pos_x] = r.width();
        // Z, T and C shrink to one index each, so a plane holds just Y and X values; an absent
        // target reads index 0.
        if (pos_z) subset.start[*pos_z] = p.target_z.value_or(0), subset.shape[*pos_z] = 1;
        if (pos_t) subset.start[*pos_t] = p.target_t.value_or(0), subset.shape[*pos_t] = 1;
        if (pos_c) subset.start[*pos_c] = ch.c_index, subset.shape[*pos_c] = 1;
        cache::MemoKey key = key_base;
        key.push_back("c_" + std::to_string(ch.c_index));
        Task<Plane> read = read_channel_memoized(std::move(key), cache_enabled, *array, std::move(subset), dtype);
        // A failure is kept as a value, so one failing channel does not cut short the wait for the
        // others.
        reads.push_back(capture_outcome<Plane>(std::move(read)));
    }
    std::vector<LoadOutcome<Plane>> outcomes = co_await rt::join_all(std::move(reads));
    std::vector<Plane> planes;
    planes.reserve(outcomes.size());
    // With several failures, the one reported is the first in the order of the settings, not the
    // first in time.
    for (auto& o : outcomes) {
        if (o.error) std::rethrow_exception(o.error);
        planes.push_back(std::move(*o.value));
    }
    co_return join_planes(dtype, planes);
}

template <class Kind>
Task<PrepareResult> OmeZarrSingleArrayLayer<Kind>::prepare(const gpu::GpuContext* gpu) {
    Task<NumericData> load = load_tile_data();
    // No outcome means that the time limit ran out. That is reported as an incomplete result, not
    // as a failure, and inner_ keeps what it held before.
    std::optional<LoadOutcome<NumericData>> loaded = co_await timed_outcome(std::move(load), view_.load_time_limit());
    if (!loaded) co_return incomplete(Kind::kName, params_.layer_id, store_);
    if (loaded->error) {
        bool not_ready = false;
        try {
            std::rethrow_exception(loaded->error);
        } catch (const ArrayError& a) {
            // A timeout inside the store counts as not ready, like the limit above; another
            // ArrayError becomes an Error naming the layer kind. Exceptions of other types pass
            // through unchanged. Beyond this block loaded->value is set.
            if (!is_timed_out_zarr_error(a))
                throw Error(std::string("Zarr error during ") + Kind::kName + " prepare: " + a.debug());
            not_ready = true;
        }
        if (not_ready) co_return incomplete(Kind::kName, params_.layer_id, store_);
    }

    const Params& p = params_;
    const Region r = region_of(p);
    // Indexing without a check is in order here because region_of has already tested pos_y against
    // the shape.
    const std::uint64_t full_y = p.array_shape[r.pos_y];
    auto ip = inner_params_base(p);
    ip.layer_id = p.layer_id;
    ip.bounds = p.bounds;
    ip.data_unit_mode_x = UnitsMode::Data;
    ip.data_unit_mode_y = UnitsMode::Data;
    // Array rows count from the top but the offset counts from the bottom, so y uses the slice's
    // end: of 1000 rows, slice (200, 300) lies 700 above the bottom. Offset and shape are narrowed
    // to 32 bits, so extents must stay below 2^32.
    ip.pixel_offset = std::pair<std::uint32_t, std::uint32_t>(
        static_cast<std::uint32_t>(r.xs), static_cast<std::uint32_t>(full_y) - static_cast<std::uint32_t>(r.ye));
    ip.model_matrix = p.model_matrix;
    const auto c = static_cast<std::uint32_t>(p.channel_settings.size());
    const auto h = static_cast<std::uint32_t>(r.height());
    const auto w = static_cast<std::uint32_t>(r.width());
    // Channels come first wherever C stands in the array, because join_planes puts whole planes
    // one after another. Only the relative order of Y and X matters: an array stored as XYC gives
    // CXY with shape {c, w, h}.
    if (r.pos_y < r.pos_x) {
        ip.dimension_order = zelto::layers::DimensionOrder::CYX;
        ip.shape = {c, h, w};
    } else {
        ip.dimension_order = zelto::layers::DimensionOrder::CXY;
        ip.shape = {c, w, h};
    }
    ip.channel_settings.reserve(p.channel_settings.size());
    for (const auto& ch : p.channel_settings) ip.channel_settings.push_back(to_channel_settings(ch));
    ip.opacity = p.opacity;
    ip.data = std::move(*loaded->value);

    // The image's own checks (the channels' colours among them) run on the
    // loaded data: their failures name this layer, as the factory's do.
    std::unique_ptr<typename Kind::Inner> inner;
    try {
        inner = std::make_unique<typename Kind::Inner>(view_, std::move(ip));
    } catch (const Error& e) {
        throw Error(owner_ + ": " + e.message());
    }
    // Prepared before it is stored: if this throws, inner_ still holds the layer of the previous
    // prepare.
    const PrepareResult result = co_await inner->prepare(gpu);
    inner_ = std::move(inner);
    co_return result;
}

template <class Kind>
Task<void> OmeZarrSingleArrayLayer<Kind>::draw_svg(two::svg::SvgContext& svg) {
    if (inner_) co_await inner_->draw_svg(svg);
}

template <class Kind>
Task<void> OmeZarrSingleArrayLayer<Kind>::draw_tile_svg(two::svg::SvgContext& svg, bool cut_near) {
    if (inner_) co_await inner_->draw_tile_svg(svg, cut_near);
}

template <class Kind>
Task<void> OmeZarrSingleArrayLayer<Kind>::draw_gpu(const gpu::GpuContext& gpu, WGPURenderPassEncoder pass) {
    if (inner_) co_await inner_->draw_gpu(gpu, pass);
}

template <class Kind>
std::optional<LayerPickingResult> OmeZarrSingleArrayLayer<Kind>::pick(float screen_x, float screen_y,
                                                                      const std::optional<DataCoord>& data_coord) {
    if (!inner_) return std::nullopt;
    std::optional<LayerPickingResult> res = inner_->pick(screen_x, screen_y, data_coord);
    if (!res) return std::nullopt;
    // Adds the slice starts, or 0 without a slice. For y this is the first row counted from the
    // array's top, not the bottom-based pixel_offset given to the inner layer.
    add_array_coord(res->info, "x", "array_x", params_.slice_x ? params_.slice_x->first : 0);
    add_array_coord(res->info, "y", "array_y", params_.slice_y ? params_.slice_y->first : 0);
    return res;
}

// The member templates are defined in this source file, so other translation units can link only
// to the kinds instantiated here; a new kind needs its own line.
template class OmeZarrSingleArrayLayer<OmeZarrBitmapKind>;
template class OmeZarrSingleArrayLayer<OmeZarrBitmaskKind>;

// Uses the two-argument constructor, as the bitmask factory does: the storage comes from the view,
// and failures carry the layer's own id.
LayerBox make_ome_zarr_bitmap_layer(Json params, const ViewParams& view) {
    OmeZarrBitmapLayerParams p = json::read<OmeZarrBitmapLayerParams>(params);
    return std::make_unique<OmeZarrBitmapLayer>(view, std::move(p));
}

LayerBox make_ome_zarr_bitmask_layer(Json params, const ViewParams& view) {
    OmeZarrBitmaskLayerParams p = json::read<OmeZarrBitmaskLayerParams>(params);
    return std::make_unique<OmeZarrBitmaskLayer>(view, std::move(p));
}

}  // namespace zelto::zarr::layers
