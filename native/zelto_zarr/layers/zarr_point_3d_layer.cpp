/*
 * Turns four stored columns, three of positions and one of colour codes, into a point layer held
 * in inner_, to which drawing and picking are forwarded. Preparation runs in stages under one time
 * limit: the column lengths are compared, the four loads run joined and leave their outcomes in a
 * shared Point3dLoads, and the finished columns are handed to a new inner layer. The loads go
 * through the process's memo, under keys built by the same helpers for the length comparison and
 * for the loads. A timeout or a store that is not ready ends preparation as incomplete, while
 * other failures are thrown. Until one preparation completes, drawing does nothing and picking
 * finds nothing.
 */
#include "zelto_zarr/layers/zarr_point_3d_layer.hpp"

#include <cstdint>
#include <exception>
#include <functional>
#include <utility>

#include "zelto_core/async.hpp"
#include "zelto_core/cache.hpp"
#include "zelto_core/layers/layer_common.hpp"
#include "zelto_core/registry.hpp"
#include "zelto_zarr/array.hpp"
#include "zelto_zarr/error.hpp"
#include "zelto_zarr/load_outcome.hpp"

namespace zelto::zarr::layers {

namespace {

using Positions = std::shared_ptr<const std::vector<float>>;
using Codes = std::shared_ptr<const std::vector<std::int32_t>>;

// The outcomes of the four loads of one preparation.  Absent outcomes belong
// to loads whose time ran out.
struct Point3dLoads {
    std::optional<LoadOutcome<Positions>> x, y, z;
    std::optional<LoadOutcome<Codes>> codes;
    bool timed_out = false;
};


// A position column: the whole float64 array, each value rounded to the
// nearest f32.
Task<std::vector<float>> load_positions(std::shared_ptr<ReadableStorage> storage, std::string key) {
    Array array = co_await open_column_array(std::move(storage), std::move(key));
    ArraySubset whole = ArraySubset::whole(array.shape());
    // The check has to come before the read, which moves the subset away and fetches the chunks.
    check_layer_read(array, whole);
    UninitVector<double> values = co_await array.read_elements<double>(std::move(whole));
    // Both buffers are alive during the conversion: 1,000,000 points take 8 MB as doubles plus 4
    // MB as floats.
    std::vector<float> out(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) out[i] = json::to_f32(values[i]);
    co_return out;
}

// `tag` is "x_bytes", "y_bytes" or "z_bytes".
cache::MemoKey positions_key(const ZarrStoreRef& store, const std::string& tag, const std::string& layer_id,
                             const std::string& key) {
    // The tag and the layer id are part of the key, so one array used as both x and y, or by two
    // layers with different ids, gets separate entries.
    return cache::store_memo_key({tag}, store, {layer_id, key});
}

Task<Positions> load_positions_memoized(ZarrStoreRef store, std::string tag, std::string layer_id, std::string key,
                                        bool cache_enabled) {
    cache::MemoKey memo_key = positions_key(store, tag, layer_id, key);
    // The bind holds its own copies of the storage pointer and the path, so the loader does not
    // depend on this function's parameters.
    std::function<Task<std::vector<float>>()> loader = std::bind(&load_positions, store.storage, key);
    co_return co_await cache::use_memo<std::vector<float>>(std::move(memo_key), cache_enabled, std::move(loader));
}

cache::MemoKey point_3d_color_codes_key(const ZarrStoreRef& store, const std::string& layer_id,
                                        const std::optional<std::string>& color_key) {
    // An absent colour key still gives a memo key, because prepare builds one for the length
    // comparison before the load has rejected the absence.
    return cache::store_memo_key({"l_bytes"}, store, {layer_id, color_key.value_or("")});
}

Task<Codes> point_3d_color_codes_memoized(ZarrStoreRef store, std::string layer_id, std::optional<std::string> color_key,
                                      bool cache_enabled) {
    // Must not return, since the loader below dereferences color_key.
    if (!color_key) missing_color_key("ZarrPoint3dLayer", layer_id);
    cache::MemoKey key = point_3d_color_codes_key(store, layer_id, color_key);
    std::function<Task<std::vector<std::int32_t>>()> loader = std::bind(&load_color_codes, store.storage, *color_key);
    co_return co_await cache::use_memo<std::vector<std::int32_t>>(std::move(key), cache_enabled, std::move(loader));
}

// "Zarr storage error during ZarrPoint3dLayer prepare: ..." for read
// failures; other failures keep their own message.
[[noreturn]] void point_3d_stop_with(const std::exception_ptr& e) {
    // Rethrowing is how the stored error's type is found. Anything but an ArrayError passes
    // through the handler unchanged, so both paths leave by throwing.
    try {
        std::rethrow_exception(e);
    } catch (const ArrayError& a) {
        throw Error("Zarr storage error during ZarrPoint3dLayer prepare: " + a.debug());
    }
}

}  // namespace

ZarrPoint3dLayer::ZarrPoint3dLayer(const ViewParams& view, ZarrPoint3dLayerParams params)
    : view_(view), params_(std::move(params)) {
    // Reads params_ and view_, because params has already been moved from.
    const std::string name = resolve_store_name(params_.store_name, view_);
    store_ = ZarrStoreRef::of(view_, name);
}

Task<PrepareResult> ZarrPoint3dLayer::prepare(const gpu::GpuContext* gpu) {
    const std::chrono::milliseconds limit = view_.load_time_limit();
    const bool cache = view_.cache_enabled;
    const std::string& id = params_.layer_id;

    // The columns' lengths are compared from their arrays' metadata before any
    // chunk is read (x, y, z and the colour codes hold one value per point),
    // so that a column whose metadata claims far more elements than its
    // neighbours fails at once rather than after all are read.
    const auto started = std::chrono::steady_clock::now();
    {
        // The tags must equal those given to the loads below; otherwise the comparison would look
        // under other memo keys than the loads use.
        const auto position = [&](const char* param, const char* tag, const std::string& key) {
            return column_probe<std::vector<float>>(param, key, positions_key(store_, tag, id, key), cache);
        };
        std::vector<ColumnLenProbe> probes;
        probes.push_back(position("x_key", "x_bytes", params_.x_key));
        probes.push_back(position("y_key", "y_bytes", params_.y_key));
        probes.push_back(position("z_key", "z_bytes", params_.z_key));
        probes.push_back(column_probe<std::vector<std::int32_t>>(
            "color_key", params_.color_key, point_3d_color_codes_key(store_, id, params_.color_key), cache));
        Task<bool> compared =
            compare_column_lengths(store_.storage, description, std::move(probes), limit);
        if (!co_await std::move(compared)) co_return incomplete("ZarrPoint3dLayer", params_.layer_id, store_);
    }
    // The loads get what the comparison left over: with a limit of 500 ms and 120 ms spent on
    // metadata, about 380 ms remain.
    const std::chrono::milliseconds left = time_left(limit, started);

    // Shared by the four loads, each writing to the slot named by its member pointer.
    auto st = std::make_shared<Point3dLoads>();
    std::vector<Task<void>> loads;
    loads.reserve(4);
    loads.push_back(timed_into<Positions>(
        st, &Point3dLoads::x, load_positions_memoized(store_, "x_bytes", id, params_.x_key, cache), left));
    loads.push_back(timed_into<Positions>(
        st, &Point3dLoads::y, load_positions_memoized(store_, "y_bytes", id, params_.y_key, cache), left));
    loads.push_back(timed_into<Positions>(
        st, &Point3dLoads::z, load_positions_memoized(store_, "z_bytes", id, params_.z_key, cache), left));
    loads.push_back(timed_into<Codes>(st, &Point3dLoads::codes,
                                      point_3d_color_codes_memoized(store_, id, params_.color_key, cache), left));
    co_await rt::join_all(std::move(loads));

    // Has to precede the lines below, which dereference all four outcomes: a load that ran out of
    // time left its outcome empty.
    if (st->timed_out) co_return incomplete("ZarrPoint3dLayer", params_.layer_id, store_);
    const std::exception_ptr errors[] = {st->x->error, st->y->error, st->z->error, st->codes->error};
    // The first error in the order x, y, z, codes decides, as both branches leave the function. If
    // y is not ready and z is corrupt, the result is incomplete and z's error goes unreported.
    for (const auto& e : errors) {
        if (!e) continue;
        bool not_ready = false;
        try {
            std::rethrow_exception(e);
        } catch (const ArrayError& a) {
            // Only an ArrayError can mean not ready; any other type is swallowed here with the
            // flag still false and then thrown again by point_3d_stop_with.
            not_ready = is_timed_out_zarr_error(a);
        } catch (...) {
        }
        if (not_ready) co_return incomplete("ZarrPoint3dLayer", params_.layer_id, store_);
        point_3d_stop_with(e);
    }

    zelto::layers::Point3dLayerParams p;
    p.layer_id = params_.layer_id;
    p.bounds = params_.bounds;
    p.point_radius = params_.point_radius;
    p.point_shape_mode = params_.point_shape_mode;
    p.fill_color = ColorMode{CategoricalParams{NumericData(*st->codes->value), CategoricalColormap::Tableau10}};
    p.position_x = NumericData(*st->x->value);
    p.position_y = NumericData(*st->y->value);
    p.position_z = NumericData(*st->z->value);

    auto inner = std::make_unique<zelto::layers::Point3dLayer>(view_, std::move(p));
    co_await inner->prepare(gpu);
    // Replaced only after the new layer has prepared, so a failed or incomplete call leaves the
    // previous layer in place for drawing and picking.
    inner_ = std::move(inner);
    co_return PrepareResult::Complete;
}

Task<void> ZarrPoint3dLayer::draw_svg(two::svg::SvgContext&) { co_return; }

Task<void> ZarrPoint3dLayer::draw_gpu(const gpu::GpuContext& gpu, WGPURenderPassEncoder pass) {
    if (inner_) co_await inner_->draw_gpu(gpu, pass);
}

std::optional<LayerPickingResult> ZarrPoint3dLayer::pick(float screen_x, float screen_y,
                                                         const std::optional<DataCoord>& data_coord) {
    // A pick without a 3-D data coordinate ends here, so the inner layer is asked only with one.
    if (!inner_ || !data_coord || !std::holds_alternative<DataCoordThreeD>(*data_coord)) return std::nullopt;
    return inner_->pick(screen_x, screen_y, data_coord);
}

LayerBox make_zarr_point_3d_layer(Json params, const ViewParams& view) {
    ZarrPoint3dLayerParams p = json::read<ZarrPoint3dLayerParams>(params);
    return std::make_unique<ZarrPoint3dLayer>(view, std::move(p));
}

}  // namespace zelto::zarr::layers
