#include "zelto_zarr/layers/zarr_point_layer.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <type_traits>
#include <utility>

#include "zelto_core/async.hpp"
#include "zelto_core/cache.hpp"
#include "zelto_core/compute/reduce.hpp"
#include "zelto_core/registry.hpp"
#include "zelto_zarr/array.hpp"
#include "zelto_zarr/error.hpp"
#include "zelto_zarr/load_outcome.hpp"

namespace zelto::zarr::layers {

namespace {

using Column = std::shared_ptr<const NumericData>;
using Codes = std::shared_ptr<const std::vector<std::int32_t>>;
using Criteria = std::vector<EmphasisCriteria>;

// The outcomes of the five loads of one preparation.  Absent outcomes belong
// to loads whose time ran out.
struct PrepareLoads {
    std::optional<LoadOutcome<Column>> x, y;
    std::optional<LoadOutcome<Codes>> codes;
    std::optional<LoadOutcome<Criteria>> filtering, selection;
    bool timed_out = false;
};


cache::MemoKey color_codes_key(const ZarrStoreRef& store, const std::optional<std::string>& color_key) {
    return cache::store_memo_key({"l_bytes"}, store, {color_key.value_or("")});
}

Task<Codes> load_color_codes_memoized(ZarrStoreRef store, std::string layer_id, std::optional<std::string> color_key,
                                      bool cache_enabled) {
    if (!color_key) missing_color_key("ZarrPointLayer", layer_id);
    cache::MemoKey key = color_codes_key(store, color_key);
    std::function<Task<std::vector<std::int32_t>>()> loader = std::bind(&load_color_codes, store.storage, *color_key);
    co_return co_await cache::use_memo<std::vector<std::int32_t>>(std::move(key), cache_enabled, std::move(loader));
}

// What the automatic radius and opacity are derived from, memoised as one
// entry: [x_min, x_max, y_min, y_max] over the points that can be drawn, and
// their number.
struct PointExtent {
    std::array<float, 4> extent{};
    std::size_t drawable = 0;
};
std::size_t memo_size(const PointExtent&) { return sizeof(PointExtent); }

// Whether a position can be drawn: finite as the drawing takes it, in f32
// (64-bit floats beyond the f32 range become infinite).  Integers always are.
template <class T>
bool drawable_position(T v) {
    if constexpr (std::is_floating_point_v<T>) return std::isfinite(texel_f32(v));
    else return true;
}

// Calls f(i) for every row whose point is drawn: a non-finite x or y leaves
// the point out of both the raster and the SVG drawing.  Returns their number.
template <class F>
std::size_t for_each_drawable_point(const NumericData& x, const NumericData& y, F&& f) {
    return x.visit([&](auto xs) {
        return y.visit([&](auto ys) {
            const std::size_t n = std::min(xs.size(), ys.size());
            std::size_t count = 0;
            for (std::size_t i = 0; i < n; ++i) {
                if (!drawable_position(xs[i]) || !drawable_position(ys[i])) continue;
                f(xs[i], ys[i]);
                ++count;
            }
            return count;
        });
    });
}

// The extent of the drawn points on the CPU: the bounds of the values as the
// reduction road reads them (`read`: compute::TexelF32 as the kernel does, or
// compute::NearestF32, which keeps the order of the values, so that bounding
// after reading equals the CPU road's reading of the bounds).
template <class Read>
std::array<float, 4> drawable_extent(const NumericData& x, const NumericData& y, Read read) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    std::array<float, 4> e{inf, -inf, inf, -inf};
    for_each_drawable_point(x, y, [&](auto xv, auto yv) {
        const float fx = read(xv);
        const float fy = read(yv);
        e[0] = std::fmin(e[0], fx);
        e[1] = std::fmax(e[1], fx);
        e[2] = std::fmin(e[2], fy);
        e[3] = std::fmax(e[3], fy);
    });
    return e;
}

// The extent, x first, then y, and the number of drawn points.  Rows that are
// not drawn count in neither: one infinite coordinate would otherwise stretch
// the extent without end and so set the radius and opacity of every other
// point.  Where every row is drawn the columns are reduced on the road of
// `gpu`; otherwise the drawn rows are bounded on the CPU, read as that road
// reads them.
Task<PointExtent> compute_point_extent(const gpu::GpuContext* gpu, NumericData x, NumericData y) {
    PointExtent out;
    out.drawable = for_each_drawable_point(x, y, [](auto, auto) {});
    if (out.drawable != x.len() || out.drawable != y.len()) {
        out.extent = gpu ? drawable_extent(x, y, compute::TexelF32{}) : drawable_extent(x, y, compute::NearestF32{});
        co_return out;
    }
    // Named arguments: no temporaries inside the awaited expressions.
    Criteria fx, sx, fy, sy;
    auto ex = co_await compute::reduce_extent(gpu, std::move(x), std::move(fx), std::move(sx));
    auto ey = co_await compute::reduce_extent(gpu, std::move(y), std::move(fy), std::move(sy));
    out.extent = {ex.background[0], ex.background[1], ey.background[0], ey.background[1]};
    co_return out;
}

// A column taken from the memo, as a load that is done at once.
Task<Column> column_at_hand(Column column) { co_return column; }

// min(hi, max(lo, v)), NaN-ignoring.
float clamp_f32(float v, float lo, float hi) { return std::fmin(hi, std::fmax(lo, v)); }

struct PlotArea {
    float w, h;
};
PlotArea plot_area(const ViewParams& view) {
    const float w = static_cast<float>(view.width) - (view.margin_left() + view.margin_right());
    const float h = static_cast<float>(view.height) - (view.margin_top() + view.margin_bottom());
    return {std::fmax(w, 1.0f), std::fmax(h, 1.0f)};
}

struct Spans {
    float x, y;  // data extent over visible extent, per axis
};
Spans spans(const ViewParams& view, const std::array<float, 4>& e) {
    constexpr float eps = std::numeric_limits<float>::epsilon();  // 2^-23
    const float dx = std::fabs(e[1] - e[0]);
    const float dy = std::fabs(e[3] - e[2]);
    const auto b = viewport::get_bounds(view);
    const float vdx = std::fmax(std::fabs(b[1] - b[0]), eps);
    const float vdy = std::fmax(std::fabs(b[3] - b[2]), eps);
    return {dx / vdx, dy / vdy};
}

// "Zarr storage error during ZarrPointLayer prepare: ..." for read failures;
// other failures keep their own message.
[[noreturn]] void stop_with(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const ArrayError& a) {
        throw Error("Zarr storage error during ZarrPointLayer prepare: " + a.debug());
    }
}

}  // namespace

float auto_point_radius(const ViewParams& view, const std::array<float, 4>& extent, std::size_t n) {
    constexpr float eps = std::numeric_limits<float>::epsilon();
    const Spans s = spans(view, extent);
    const PlotArea a = plot_area(view);
    const float zx = 2.0f / s.x;
    const float zy = 2.0f / s.y;
    const float zoom = std::fmax(std::sqrt(zx * zx + zy * zy), eps);
    const float count = clamp_f32(static_cast<float>(n), 100.0f, 10000.0f);
    const float raw = std::sqrt(a.w * a.w + a.h * a.h) * ((5.0f / count) / zoom);
    return clamp_f32(raw, 2.0f / view.device_pixel_ratio, 10.0f);
}

float auto_point_opacity(const ViewParams& view, const std::array<float, 4>& extent, std::size_t n) {
    Spans s = spans(view, extent);
    const PlotArea a = plot_area(view);
    // The opacity follows the plot area the points' extent covers per point.
    // Points on one line, in one place or a hair apart cover next to no area,
    // which would leave them at the lower bound, all but invisible: each side
    // of the extent counts at least one pixel of the plot area, the least a
    // drawn point covers.  An extent of a pixel or more per side keeps its
    // opacity.
    s.x = std::fmax(s.x, 1.0f / a.w);
    s.y = std::fmax(s.y, 1.0f / a.h);
    const float count = static_cast<float>(n);
    const float e = std::pow(10.0f, std::log10(count) + -3.0f);
    const float k = std::fmin(1.0f / e, 1.0f);
    const float v = s.x * s.y * a.w * a.h * k / count;
    return clamp_f32(v, 4.01f / 255.0f, 1.0f);
}

ZarrPointLayer::ZarrPointLayer(const ViewParams& view, ZarrPointLayerParams params)
    : view_(view), params_(std::move(params)) {
    const auto data_radius_over_pixels = [](UnitsMode radius, UnitsMode data) {
        return radius == UnitsMode::Data && data == UnitsMode::Pixels;
    };
    if (data_radius_over_pixels(params_.point_radius_unit_mode_x, params_.data_unit_mode_x) ||
        data_radius_over_pixels(params_.point_radius_unit_mode_y, params_.data_unit_mode_y))
        throw Error("point_radius_unit_mode cannot be 'data' when data_unit_mode is 'pixels'");
    const std::string name = resolve_store_name(params_.store_name, view_);
    store_ = ZarrStoreRef::of(view_, name);
}

Task<PrepareResult> ZarrPointLayer::prepare(const gpu::GpuContext* gpu) {
    const std::chrono::milliseconds limit = view_.load_time_limit();
    const bool cache = view_.cache_enabled;

    // The point extent decides the radius and opacity of the points drawn
    // from the x and y columns: it is taken from the memo together with the
    // columns it was reduced from, or reduced from this call's columns and
    // stored together with them, so that a drawing never joins the extent of
    // one version of the data with the points of another.
    const bool needs_extent = !params_.point_radius || !params_.point_opacity;
    const cache::MemoKey x_key = numeric_data_memo_key(store_, params_.x_key);
    const cache::MemoKey y_key = numeric_data_memo_key(store_, params_.y_key);
    const cache::MemoKey extent_key = cache::store_memo_key(
        {"point_extent"}, store_, {params_.layer_id, params_.x_key, params_.y_key, compute::reduction_road(gpu)});
    cache::MemoGroup memo(cache && needs_extent);
    Column remembered_x, remembered_y;
    std::shared_ptr<const PointExtent> remembered_extent;
    memo.want(x_key, remembered_x);
    memo.want(y_key, remembered_y);
    memo.want(extent_key, remembered_extent);
    const bool remembered = memo.find();

    // The columns' lengths are compared from their arrays' metadata before any
    // chunk is read (x, y, the colour codes and every criterion's column hold
    // one value per point), so that a column whose metadata claims far more
    // elements than its neighbours fails at once rather than after all of them
    // are read.  The inner layer checks its units first: with a units fault
    // the comparison is left to it.
    const auto started = std::chrono::steady_clock::now();
    if (params_.point_radius_unit_mode_x == params_.point_radius_unit_mode_y) {
        const auto known = [&](const char* param, const std::string& path, const Column& c) {
            return ColumnLenProbe{param, path, c->len()};
        };
        std::vector<ColumnLenProbe> probes;
        probes.push_back(remembered ? known("x_key", params_.x_key, remembered_x)
                                    : column_probe<NumericData>("x_key", params_.x_key, x_key, cache));
        probes.push_back(remembered ? known("y_key", params_.y_key, remembered_y)
                                    : column_probe<NumericData>("y_key", params_.y_key, y_key, cache));
        probes.push_back(column_probe<std::vector<std::int32_t>>(
            "color_key", params_.color_key, color_codes_key(store_, params_.color_key), cache));
        add_criteria_probes(probes, store_, "filtering_criteria", params_.filtering_criteria, cache);
        add_criteria_probes(probes, store_, "selection_criteria", params_.selection_criteria, cache);
        Task<bool> compared =
            compare_column_lengths(store_.storage, description, std::move(probes), limit);
        if (!co_await std::move(compared)) co_return incomplete("ZarrPointLayer", params_.layer_id, store_);
    }
    const std::chrono::milliseconds left = time_left(limit, started);

    auto st = std::make_shared<PrepareLoads>();
    std::vector<Task<void>> loads;
    loads.reserve(5);
    loads.push_back(timed_into<Column>(st, &PrepareLoads::x,
                                       remembered ? column_at_hand(remembered_x)
                                                  : load_arr_as_numeric_data_memoized(store_, params_.x_key, cache),
                                       left));
    loads.push_back(timed_into<Column>(st, &PrepareLoads::y,
                                       remembered ? column_at_hand(remembered_y)
                                                  : load_arr_as_numeric_data_memoized(store_, params_.y_key, cache),
                                       left));
    loads.push_back(timed_into<Codes>(st, &PrepareLoads::codes,
                                      load_color_codes_memoized(store_, params_.layer_id, params_.color_key, cache),
                                      left));
    loads.push_back(timed_into<Criteria>(
        st, &PrepareLoads::filtering, resolve_zarr_emphasis_criteria(params_.filtering_criteria, store_, cache),
        left));
    loads.push_back(timed_into<Criteria>(
        st, &PrepareLoads::selection, resolve_zarr_emphasis_criteria(params_.selection_criteria, store_, cache),
        left));
    co_await rt::join_all(std::move(loads));

    if (st->timed_out) co_return incomplete("ZarrPointLayer", params_.layer_id, store_);
    const std::exception_ptr errors[] = {st->x->error, st->y->error, st->codes->error, st->filtering->error,
                                         st->selection->error};
    for (const auto& e : errors) {
        if (!e) continue;
        bool not_ready = false;
        try {
            std::rethrow_exception(e);
        } catch (const ArrayError& a) {
            not_ready = is_timed_out_zarr_error(a);
        } catch (...) {
        }
        if (not_ready) co_return incomplete("ZarrPointLayer", params_.layer_id, store_);
        stop_with(e);
    }

    const NumericData& x = **st->x->value;
    const NumericData& y = **st->y->value;
    float radius = params_.point_radius.value_or(0.0f);
    float opacity = params_.point_opacity.value_or(0.0f);
    if (needs_extent) {
        std::shared_ptr<const PointExtent> e = remembered_extent;
        if (!remembered) {
            PointExtent reduced = co_await compute_point_extent(gpu, x, y);
            e = std::make_shared<const PointExtent>(reduced);
            memo.add(x_key, *st->x->value);
            memo.add(y_key, *st->y->value);
            memo.add(extent_key, e);
            memo.store();
        }
        // Both follow the points drawn alone, so that rows left out neither
        // shrink nor thin out the ones shown.
        if (!params_.point_radius) radius = auto_point_radius(view_, e->extent, e->drawable);
        if (!params_.point_opacity) opacity = auto_point_opacity(view_, e->extent, e->drawable);
    }

    zelto::layers::PointLayerParams p;
    p.layer_id = params_.layer_id;
    p.bounds = params_.bounds;
    p.data_unit_mode_x = params_.data_unit_mode_x;
    p.data_unit_mode_y = params_.data_unit_mode_y;
    p.point_radius_unit_mode_x = params_.point_radius_unit_mode_x;
    p.point_radius_unit_mode_y = params_.point_radius_unit_mode_y;
    p.point_shape_mode = params_.point_shape_mode;
    p.model_matrix = params_.model_matrix;
    p.point_radius = SizeMode{SizeMode::Value(std::in_place_index<0>, radius)};
    p.fill_opacity = OpacityMode{OpacityMode::Value(std::in_place_index<0>, opacity)};
    p.fill_color = ColorMode{CategoricalParams{NumericData(*st->codes->value), CategoricalColormap::Category10}};
    p.position_x = x;
    p.position_y = y;
    p.filtering_criteria = std::move(*st->filtering->value);
    p.selection_criteria = std::move(*st->selection->value);
    p.background_fill_color = params_.background_fill_color;
    p.background_stroke_color = params_.background_stroke_color;

    auto inner = std::make_unique<zelto::layers::PointLayer>(view_, std::move(p));
    co_await inner->prepare(gpu);
    inner_ = std::move(inner);
    co_return PrepareResult::Complete;
}

Task<void> ZarrPointLayer::draw_svg(two::svg::SvgContext& svg) {
    if (inner_) co_await inner_->draw_svg(svg);
}

Task<void> ZarrPointLayer::draw_gpu(const gpu::GpuContext& gpu, WGPURenderPassEncoder pass) {
    if (inner_) co_await inner_->draw_gpu(gpu, pass);
}

std::optional<LayerPickingResult> ZarrPointLayer::pick(float screen_x, float screen_y,
                                                       const std::optional<DataCoord>& data_coord) {
    if (!inner_ || !data_coord || !std::holds_alternative<DataCoordTwoD>(*data_coord)) return std::nullopt;
    return inner_->pick(screen_x, screen_y, data_coord);
}

LayerBox make_zarr_point_layer(Json params, const ViewParams& view) {
    ZarrPointLayerParams p = json::read<ZarrPointLayerParams>(params);
    return std::make_unique<ZarrPointLayer>(view, std::move(p));
}

}  // namespace zelto::zarr::layers
