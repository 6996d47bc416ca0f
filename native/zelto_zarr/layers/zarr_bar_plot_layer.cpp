/*
 * Loads two columns of a Zarr store, one of strings and one of integers, and hands them to an
 * inner bar plot that does the drawing and picking. The constructor only settles the store;
 * prepare compares the column lengths, loads both columns side by side through the memo, reports
 * failures in a fixed order and then builds the inner plot. One time limit spans the comparison
 * and the loads. Until a preparation has built the inner plot, drawing does nothing and picking
 * finds nothing.
 */
#include "zelto_zarr/layers/zarr_bar_plot_layer.hpp"

#include <cstdint>
#include <exception>
#include <functional>
#include <utility>

#include "zelto_core/async.hpp"
#include "zelto_core/cache.hpp"
#include "zelto_zarr/array.hpp"
#include "zelto_zarr/error.hpp"
#include "zelto_zarr/load_outcome.hpp"

namespace zelto::zarr::layers {

namespace {

using Texts = std::shared_ptr<const std::vector<std::string>>;
using Values = std::shared_ptr<const std::vector<float>>;

// The outcomes of the two loads of one preparation.
struct BarLoads {
    // Both outcomes are empty until their loads end; prepare reads them only after the join and
    // once timed_out is ruled out.
    std::optional<LoadOutcome<Texts>> identifiers;
    std::optional<LoadOutcome<Values>> quantities;
    bool timed_out = false;
};

// The whole string array at `key`, in row-major order.
Task<std::vector<std::string>> load_identifiers(std::shared_ptr<ReadableStorage> storage, std::string key) {
    Array array = co_await open_column_array(std::move(storage), key);
    ArraySubset whole = ArraySubset::whole(array.shape());
    // The check comes before the read, so a refused request never starts reading, and before whole
    // is moved from.
    check_layer_read(array, whole);
    co_return co_await array.read_strings(std::move(whole));
}

// The whole int64 array at `key`, each value rounded to the nearest f32.
Task<std::vector<float>> load_quantities(std::shared_ptr<ReadableStorage> storage, std::string key) {
    Array array = co_await open_column_array(std::move(storage), key);
    ArraySubset whole = ArraySubset::whole(array.shape());
    check_layer_read(array, whole);
    UninitVector<std::int64_t> values = co_await array.read_elements<std::int64_t>(std::move(whole));
    std::vector<float> out;
    out.reserve(values.size());
    // Integers beyond 2^24 in size may change here: 16777217 becomes 16777216.
    for (std::int64_t v : values) out.push_back(static_cast<float>(v));
    co_return out;
}

Task<Texts> identifiers_memoized(cache::MemoKey key, std::shared_ptr<ReadableStorage> storage, std::string path,
                                 bool cache_enabled) {
    // The bind keeps its own copies of the storage pointer and the path, and load_identifiers
    // takes its arguments by value, so a running load refers to nothing in this function's frame.
    std::function<Task<std::vector<std::string>>()> loader = std::bind(&load_identifiers, storage, path);
    co_return co_await cache::use_memo<std::vector<std::string>>(std::move(key), cache_enabled, std::move(loader));
}

Task<Values> quantities_memoized(cache::MemoKey key, std::shared_ptr<ReadableStorage> storage, std::string path,
                                 bool cache_enabled) {
    std::function<Task<std::vector<float>>()> loader = std::bind(&load_quantities, storage, path);
    co_return co_await cache::use_memo<std::vector<float>>(std::move(key), cache_enabled, std::move(loader));
}

}  // namespace

namespace zarr_bar_plot_layer {

// The leading label keeps the two columns' entries apart even if both keys name the same path. The
// layer id is part of the key, so layers with different ids do not share an entry for the same
// column.
cache::MemoKey identifiers_key(const ZarrStoreRef& store, const ZarrBarPlotLayerParams& p) {
    return cache::store_memo_key({"cat_bytes"}, store, {p.layer_id, p.identifier_key});
}

cache::MemoKey quantities_key(const ZarrStoreRef& store, const ZarrBarPlotLayerParams& p) {
    return cache::store_memo_key({"quant_bytes"}, store, {p.layer_id, p.quantity_key});
}

}  // namespace zarr_bar_plot_layer

ZarrBarPlotLayer::ZarrBarPlotLayer(const ViewParams& view, ZarrBarPlotLayerParams params)
    : view_(view), params_(std::move(params)) {
    // Uses the members, since params has been moved from by now.
    const std::string name = resolve_store_name(params_.store_name, view_);
    store_ = ZarrStoreRef::of(view_, name);
}

// Works on local state and sets inner_ last. A call that ends as incomplete or throws therefore
// leaves the plot of an earlier preparation in place, and drawing goes on using it.
Task<PrepareResult> ZarrBarPlotLayer::prepare(const gpu::GpuContext* gpu) {
    const std::chrono::milliseconds limit = view_.load_time_limit();
    const bool cache = view_.cache_enabled;
    // The same keys serve the length comparison and the loads, so both speak of the same memo
    // entries.
    const cache::MemoKey identifiers = zarr_bar_plot_layer::identifiers_key(store_, params_);
    const cache::MemoKey quantities = zarr_bar_plot_layer::quantities_key(store_, params_);

    // The columns' lengths are compared from their arrays' metadata before any
    // chunk is read (one quantity per identifier), so that a column whose
    // metadata claims far more elements than the other fails at once rather
    // than after it is read.
    const auto started = std::chrono::steady_clock::now();
    {
        std::vector<ColumnLenProbe> probes;
        probes.push_back(
            column_probe<std::vector<std::string>>("identifier_key", params_.identifier_key, identifiers, cache));
        probes.push_back(column_probe<std::vector<float>>("quantity_key", params_.quantity_key, quantities, cache));
        Task<bool> compared =
            compare_column_lengths(store_.storage, description, std::move(probes), limit);
        // A false result means the comparison did not finish, which is reported as incomplete and
        // not as an error.
        if (!co_await std::move(compared)) co_return incomplete("ZarrBarPlotLayer", params_.layer_id, store_);
    }
    // The loads get what the comparison left over: if it took 300 ms of a 1000 ms limit, about 700
    // ms remain. Both loads run side by side under this same remainder.
    const std::chrono::milliseconds left = time_left(limit, started);

    // Shared with both loads, which write their outcomes into it.
    auto st = std::make_shared<BarLoads>();
    std::vector<Task<void>> loads;
    loads.reserve(2);
    loads.push_back(timed_into<Texts>(st, &BarLoads::identifiers,
                                      identifiers_memoized(identifiers, store_.storage, params_.identifier_key, cache),
                                      left));
    loads.push_back(timed_into<Values>(st, &BarLoads::quantities,
                                       quantities_memoized(quantities, store_.storage, params_.quantity_key, cache),
                                       left));
    co_await rt::join_all(std::move(loads));

    // Must come before the outcomes are used, because a load that ran out of time may have left
    // its optional empty and the code below dereferences both unchecked.
    if (st->timed_out) co_return incomplete("ZarrBarPlotLayer", params_.layer_id, store_);
    // Holds references into st and params_, both of which outlive the loop.
    struct Column {
        const std::exception_ptr& error;
        const char* key;
        const std::string& path;
        const char* holds;
    };
    // The identifiers are looked at first, so when both loads fail the result does not depend on
    // which one ended sooner.
    for (const Column& c : {Column{st->identifiers->error, "identifier_key", params_.identifier_key, "strings"},
                            Column{st->quantities->error, "quantity_key", params_.quantity_key, "int64 integers"}}) {
        if (!c.error) continue;
        // Data that is not ready yet is no error: the call ends as incomplete.
        if (is_not_ready_failure(c.error)) co_return incomplete("ZarrBarPlotLayer", params_.layer_id, store_);
        // Rethrown to learn its type. Only an ArrayError is given the layer's wording; another
        // exception leaves prepare unchanged.
        try {
            std::rethrow_exception(c.error);
        } catch (const ArrayError& a) {
            // A column of another type is named with the type it must have.
            const std::string what = a.kind == ArrayError::Kind::IncompatibleType
                                         ? std::string("the column \"") + c.path + "\" (" + c.key +
                                               ") must hold " + c.holds + ": "
                                         : std::string();
            // For a wrong type at path "cats" the text after the prefix reads: the column "cats"
            // (identifier_key) must hold strings, followed by the array error's own details.
            throw Error("Zarr storage error during ZarrBarPlotLayer prepare: " + what + a.debug());
        }
    }

    composite_layers::BarPlotLayerParams p;
    // The sublayer gets an id of its own: "sales" becomes "sales_bar_plot_sublayer".
    p.layer_id = params_.layer_id + "_bar_plot_sublayer";
    p.bounds = params_.bounds;
    p.data_unit_mode_for_identifier_dim = UnitsMode::Pixels;
    p.data_unit_mode_for_quantity_dim = UnitsMode::Data;
    p.orientation = params_.orientation;
    // Passes on the shared pointer to the loaded list, whose elements are const because the memo
    // may hold the same list.
    p.identifier = zelto::layers::SharedTexts(*st->identifiers->value);
    p.quantity = composite_layers::SharedF32(*st->quantities->value);
    p.fill_color = params_.fill_color;

    auto inner = std::make_unique<composite_layers::BarPlotLayer>(view_, std::move(p));
    co_await inner->prepare(gpu);
    // Assigned only after the inner prepare has ended without throwing, so the draw methods never
    // see a plot that is still being prepared.
    inner_ = std::move(inner);
    co_return PrepareResult::Complete;
}

Task<void> ZarrBarPlotLayer::draw_svg(two::svg::SvgContext& svg) {
    if (inner_) co_await inner_->draw_svg(svg);
}

Task<void> ZarrBarPlotLayer::draw_gpu(const gpu::GpuContext& gpu, WGPURenderPassEncoder pass) {
    if (inner_) co_await inner_->draw_gpu(gpu, pass);
}

std::optional<LayerPickingResult> ZarrBarPlotLayer::pick(float screen_x, float screen_y,
                                                         const std::optional<DataCoord>& data_coord) {
    // The inner plot is asked only for a two-dimensional data coordinate; an absent one or one of
    // another kind picks nothing.
    if (!inner_ || !data_coord || !std::holds_alternative<DataCoordTwoD>(*data_coord)) return std::nullopt;
    return inner_->pick(screen_x, screen_y, data_coord);
}

// The parameters are read and the store is resolved here, so a mistake in either shows when the
// layer is made, before a column is loaded.
LayerBox make_zarr_bar_plot_layer(Json params, const ViewParams& view) {
    ZarrBarPlotLayerParams p = json::read<ZarrBarPlotLayerParams>(params);
    return std::make_unique<ZarrBarPlotLayer>(view, std::move(p));
}

}  // namespace zelto::zarr::layers
