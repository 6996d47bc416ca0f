#include "zelto_zarr/layers/ome_zarr_multiscale_layer.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <type_traits>
#include <utility>
#include <variant>

#include "zelto_core/address_space.hpp"
#include "zelto_core/async.hpp"
#include "zelto_core/layers/far_geometry.hpp"
#include "zelto_core/layers/layer_common.hpp"
#include "zelto_zarr/array.hpp"
#include "zelto_zarr/concurrency.hpp"
#include "zelto_zarr/load_outcome.hpp"

namespace zelto::zarr::layers {

namespace {

// The most memory the tiles of one layer may take, on the host when they
// load and on the device when they draw: their pixels, their uniforms and
// what every tile costs beyond them.  A view that needs more fails before
// anything is built (or, on the device, before anything is drawn).
constexpr std::uint64_t kMaxTileBytes = std::uint64_t{1} << 30;
// What one tile costs on the host beyond its pixels: its layer objects.
constexpr std::uint64_t kTileHostBytes = std::uint64_t{16} << 10;
// What one tile's draw costs on the device beyond its pixels and uniforms:
// its texture's and uniform buffer's allocations and its bind group (about
// 24 KiB on lavapipe).  The shader module and pipeline are the layer's, made
// once for all its tiles.
constexpr std::uint64_t kTileDeviceBytes = std::uint64_t{24} << 10;

// The tiles of all drawn levels while they load.  Shared with the tile loads,
// which may outlive the layer's preparation when its time limit passes.
template <class Tile>
struct TileLoads {
    std::vector<std::shared_ptr<Tile>> tiles;  // every level's tiles, levels in order
    std::vector<std::size_t> level_of;         // position in `levels` of each tile
    std::vector<std::optional<PrepareResult>> results;
    std::vector<std::size_t> remaining;        // per level: tiles not finished

    std::mutex mu;
    std::size_t next = 0;      // the next tile to start
    std::size_t finished = 0;  // tiles finished
    std::exception_ptr error;  // the first failure
    bool closed = false;       // the preparation has stopped waiting
    std::shared_ptr<rt::Event> done;
};

// Closes the loads when the preparation ends in any way (finished, timed
// out, failed or dropped with its call): tiles not yet started stay unread.
template <class Tile>
struct CloseLoads {
    std::shared_ptr<TileLoads<Tile>> loads;
    ~CloseLoads() {
        std::lock_guard<std::mutex> lk(loads->mu);
        loads->closed = true;
    }
};

// Prepares tiles one after another until none is left or the loads close.
template <class Tile>
Task<void> tile_worker(std::shared_ptr<TileLoads<Tile>> loads) {
    for (;;) {
        std::size_t i = 0;
        {
            std::lock_guard<std::mutex> lk(loads->mu);
            if (loads->closed || loads->error || loads->next >= loads->tiles.size()) co_return;
            i = loads->next++;
        }
        std::shared_ptr<Tile> tile = loads->tiles[i];
        std::exception_ptr failed;
        PrepareResult r = PrepareResult::Incomplete;
        try {
            r = co_await tile->prepare(nullptr);
        } catch (...) {
            failed = std::current_exception();
        }
        std::lock_guard<std::mutex> lk(loads->mu);
        if (failed) {
            // The first failure ends the wait at once; the tiles still
            // loading are abandoned.
            if (!loads->error) loads->error = failed;
            loads->done->set();
            co_return;
        }
        loads->results[i] = r;
        --loads->remaining[loads->level_of[i]];
        if (++loads->finished == loads->tiles.size()) loads->done->set();
    }
}

// Every tile at once, started in list order (coarsest level first, so that
// a backdrop arrives before the detail); their store reads share one bound.
// Ends when all have finished, or with the first failure.
template <class Tile>
Task<void> load_tiles(std::shared_ptr<TileLoads<Tile>> loads) {
    auto ex = co_await asio::this_coro::executor;
    loads->done = std::make_shared<rt::Event>(ex);
    const std::size_t workers = loads->tiles.size();
    for (std::size_t w = 0; w < workers; ++w) rt::spawn_detached(ex, tile_worker<Tile>(loads));
    co_await loads->done->wait();
    std::exception_ptr error;
    {
        std::lock_guard<std::mutex> lk(loads->mu);
        error = loads->error;
    }
    if (error) std::rethrow_exception(error);
}

template <class Channel, class TileParamsT>
void fill_common(TileParamsT& tp, const OmeZarrMultiscaleParams<Channel>& p) {
    tp.target_z = p.target_z ? std::optional<std::uint64_t>(*p.target_z) : std::nullopt;
    tp.target_t = p.target_t ? std::optional<std::uint64_t>(*p.target_t) : std::nullopt;
    tp.channel_settings = p.channel_settings;
    tp.bounds = p.bounds;
    tp.opacity = p.opacity;
}

void fill_kind(OmeZarrBitmapLayerParams&, const OmeZarrBitmapMultiscaleLayerParams&) {}
void fill_kind(OmeZarrBitmaskLayerParams& tp, const OmeZarrBitmaskMultiscaleLayerParams& p) {
    tp.stroke_width_unit_mode = p.stroke_width_unit_mode;
}

// The uniform bytes of one tile's draw.
std::uint64_t uniform_bytes(const OmeZarrBitmapMultiscaleLayerParams& p) {
    return zelto::layers::kBitmapLayerUniforms.size_with_elements(p.channel_settings.size());
}
std::uint64_t uniform_bytes(const OmeZarrBitmaskMultiscaleLayerParams& p) {
    return zelto::layers::kBitmaskLayerUniforms.size_with_elements(p.channel_settings.size());
}

// What the tiles of a level need of its array: the bytes of one element as
// they hold it, and the chunk reads one read of it keeps in flight (8 and 64
// when the metadata cannot be read here; the tiles then report why).
struct LevelArray {
    std::uint64_t element_bytes = 8;
    std::size_t reads_in_flight = 64;
};

LevelArray level_array(const OmeZarrMultiscaleMetadata& m, std::size_t level,
                       const std::shared_ptr<ReadableStorage>& storage) {
    try {
        const Array array = Array::from_metadata(storage, m.paths[level], m.array_metadata[level]);
        return {std::max<std::uint64_t>(array.data_type().size, 1), array.chunk_reads_in_flight()};
    } catch (const std::exception&) {
        return {};
    }
}

// Whole MiB, rounded up.
std::string mib_text(long double bytes);

// Fails when `total` bytes (of which `pixel_bytes` are pixels) for `tiles`
// tiles exceed the layer's budget; `what` is "load" or "draw".
void check_tile_bytes(const std::string& layer_id, std::uint64_t tiles, long double total, long double pixel_bytes,
                      const char* what) {
    if (!(total > static_cast<long double>(kMaxTileBytes))) return;
    throw Error("OME-Zarr multiscale layer \"" + layer_id + "\" would " + what + " " + std::to_string(tiles) +
                " tiles taking about " + mib_text(total) + " (" + mib_text(pixel_bytes) +
                " of them pixels), more than the " + mib_text(static_cast<long double>(kMaxTileBytes)) +
                " a layer may " + what + " at once: " + kTooManyTilesAdvice);
}

std::string mib_text(long double bytes) {
    const long double mib = std::ceil(bytes / 1048576.0L);
    if (!(mib < 1e18L)) return "more than 10^18 MiB";
    return std::to_string(static_cast<std::uint64_t>(mib)) + " MiB";
}

}  // namespace

Mat4f level_model_matrix(const PyramidLevel& level) {
    Mat4f m{};
    m[0] = json::to_f32(level.scale_x);
    m[5] = json::to_f32(level.scale_y);
    m[10] = 1.0f;
    m[15] = 1.0f;
    return m;
}

template <class Kind>
OmeZarrMultiscaleLayer<Kind>::OmeZarrMultiscaleLayer(const ViewParams& view, Params params)
    : view_(view), params_(std::move(params)) {
    const std::string name = resolve_store_name(params_.store_name, view_);
    store_ = ZarrStoreRef::of(view_, name);
}

template <class Kind>
typename Kind::TileParams OmeZarrMultiscaleLayer<Kind>::tile_params(const OmeZarrMultiscaleMetadata& m,
                                                                    std::uint32_t level, const VisibleTile& t,
                                                                    const Mat4f& matrix) const {
    typename Kind::TileParams tp;
    tp.store_name = store_.name;
    tp.array_path = m.paths[level];
    tp.array_metadata = m.array_metadata[level];
    tp.array_shape = m.shapes[level];
    tp.array_chunk_shape = m.chunk_shapes[level];
    tp.array_dimension_order = m.dims;
    tp.model_matrix = matrix;
    tp.slice_x = U64Range{t.col_start, t.col_end};
    tp.slice_y = U64Range{t.row_start, t.row_end};
    fill_common(tp, params_);
    fill_kind(tp, params_);
    tp.layer_id = params_.layer_id + "_level" + std::to_string(level) + "_tile_" + std::to_string(t.ty) + "_" +
                  std::to_string(t.tx);
    return tp;
}

template <class Kind>
Task<PrepareResult> OmeZarrMultiscaleLayer<Kind>::prepare(const gpu::GpuContext*) {
    using Metadata = std::shared_ptr<const OmeZarrMultiscaleMetadata>;
    const std::chrono::milliseconds limit = view_.load_time_limit();

    // 1. The metadata, under the first time limit.
    const std::string group_path = params_.group_path.value_or("/");
    const std::uint32_t index = params_.multiscale_index.value_or(0);
    cache::MemoKey key = cache::store_memo_key({}, store_, {group_path, "multiscale_" + std::to_string(index)});
    std::function<Task<OmeZarrMultiscaleMetadata>()> loader =
        std::bind(&load_metadata, store_.storage, group_path, index);
    Task<Metadata> memo = use_memo_multiscale_metadata<Kind>(view_.cache_enabled, std::move(key), std::move(loader));
    std::optional<Metadata> loaded = co_await within_limit(std::move(memo), limit);
    if (!loaded) co_return zarr::incomplete(Kind::kName, params_.layer_id, store_);
    metadata_ = std::move(*loaded);
    const OmeZarrMultiscaleMetadata& m = *metadata_;
    if (m.levels.empty()) throw Error("The OME-Zarr multiscale has no levels");

    // 2. The chosen level and every coarser one, coarsest first, each with
    // its visible tiles.
    const std::uint32_t chosen = select_resolution_level(view_, params_.bounds, m.levels);
    std::vector<LevelSublayers<Tile>> levels;
    for (std::size_t i = m.levels.size(); i-- > chosen;) {
        const auto level = static_cast<std::uint32_t>(i);
        const Mat4f matrix = level_model_matrix(m.levels[i]);
        std::vector<VisibleTile> visible = get_visible_tiles(view_, params_.bounds, m.levels[i], matrix);
        if (visible.empty()) continue;
        LevelSublayers<Tile> entry;
        entry.visible_tiles = std::move(visible);
        entry.level = level;
        entry.model_matrix = matrix;
        levels.push_back(std::move(entry));
    }

    // 3. What the tiles will take, before any is built (counted in long
    // double: a view of huge cells cannot wrap the sum), and the store reads
    // in flight they share: as many as one read of the array with the largest
    // chunks keeps.
    std::uint64_t tiles = 0;
    long double pixel_bytes = 0;
    std::size_t reads_in_flight = 0;
    const auto channels = static_cast<long double>(params_.channel_settings.size());
    for (const LevelSublayers<Tile>& entry : levels) {
        const LevelArray array = level_array(m, entry.level, store_.storage);
        reads_in_flight =
            reads_in_flight == 0 ? array.reads_in_flight : std::min(reads_in_flight, array.reads_in_flight);
        const auto element = static_cast<long double>(array.element_bytes);
        for (const VisibleTile& t : entry.visible_tiles)
            pixel_bytes += static_cast<long double>(t.col_end - t.col_start) *
                           static_cast<long double>(t.row_end - t.row_start) * channels * element;
        tiles += entry.visible_tiles.size();
    }
    const long double total =
        pixel_bytes + static_cast<long double>(tiles) * static_cast<long double>(kTileHostBytes + uniform_bytes(params_));
    check_tile_bytes(params_.layer_id, tiles, total, pixel_bytes, "load");
    // Checked now, and claimed from the store's first answer while the tiles
    // load: calls loading at once share the room left, and a call waiting
    // for a store that never answers holds none of it.
    const std::string loading = "loading the tiles of OME-Zarr multiscale layer \"" + params_.layer_id + "\"";
    (void)rt::claim_address_space(static_cast<std::uint64_t>(total), loading);
    const auto room = std::make_shared<ClaimOnFirstAnswer>(static_cast<std::uint64_t>(total), loading);

    // 4. The tiles, reading through one shared bound.
    auto slots = std::make_shared<rt::Slots>(std::max<std::size_t>(reads_in_flight, 1));
    auto storage = std::make_shared<BoundedReadStorage>(store_.storage, std::move(slots), room);
    for (LevelSublayers<Tile>& entry : levels) {
        const Mat4f matrix = entry.model_matrix;
        entry.tiles.reserve(entry.visible_tiles.size());
        entry.tile_bounds.reserve(entry.visible_tiles.size());
        for (const VisibleTile& t : entry.visible_tiles) {
            entry.tiles.push_back(std::make_shared<Tile>(view_, tile_params(m, entry.level, t, matrix), storage,
                                                         layer_named(Kind::kName, params_.layer_id)));
            entry.tile_bounds.push_back(TileBounds{t.x0, t.y0, t.x1, t.y1});
        }
    }
    levels_ = std::move(levels);
    if (levels_.empty()) co_return PrepareResult::Complete;

    // 5. Every tile, under the second time limit.
    auto loads = std::make_shared<TileLoads<Tile>>();
    loads->remaining.resize(levels_.size());
    for (std::size_t k = 0; k < levels_.size(); ++k) {
        for (const auto& tile : levels_[k].tiles) {
            loads->tiles.push_back(tile);
            loads->level_of.push_back(k);
        }
        loads->remaining[k] = levels_[k].tiles.size();
    }
    loads->results.resize(loads->tiles.size());
    const CloseLoads<Tile> close{loads};
    const bool finished = co_await within_limit(load_tiles<Tile>(loads), limit);
    std::lock_guard<std::mutex> lk(loads->mu);

    bool incomplete = !finished;
    std::size_t first = 0;
    for (std::size_t k = 0; k < levels_.size(); ++k) {
        const std::size_t n = levels_[k].tiles.size();
        if (loads->remaining[k] == 0) {
            levels_[k].tile_incomplete.reserve(n);
            for (std::size_t j = 0; j < n; ++j) {
                const bool tile_incomplete = loads->results[first + j] != PrepareResult::Complete;
                levels_[k].tile_incomplete.push_back(tile_incomplete);
                incomplete = incomplete || tile_incomplete;
            }
        }
        first += n;
    }
    co_return incomplete ? zarr::incomplete(Kind::kName, params_.layer_id, store_) : PrepareResult::Complete;
}

template <class Kind>
bool OmeZarrMultiscaleLayer<Kind>::tile_drawn(std::size_t k, std::size_t j) const {
    if (k + 1 == levels_.size()) return true;
    // Only the part of the tile inside the plot area can show: finer tiles
    // that cover that part hide it, even when the tile reaches beyond the view.
    // The view is taken as the finest level's tiles take it: edges on their
    // cell borders are those borders, exactly.
    // World y runs from each level's own top edge: the view moves to this
    // level's frame (by nothing when the two tops agree).
    const TileBounds& b = levels_[k].tile_bounds[j];
    const LevelSublayers<Tile>& finest = levels_.back();
    const PyramidLevel& fine = metadata_->levels[finest.level];
    const PyramidLevel& level = metadata_->levels[levels_[k].level];
    const TileBounds view = view_in_level_world(view_, params_.bounds, fine, finest.model_matrix);
    const double shift = static_cast<double>(level.height) * level.scale_y - static_cast<double>(fine.height) * fine.scale_y;
    TileBounds shown{std::max(b[0], view[0]), std::max(b[1], view[1] + shift), std::min(b[2], view[2]),
                     std::min(b[3], view[3] + shift)};
    // A tile that the plot area does not reach (or a view that maps to NaN)
    // keeps its own edges.
    if (!(shown[0] < shown[2] && shown[1] < shown[3])) shown = b;
    return !is_tile_occluded(levels_, shown, k + 1);
}

template <class Kind>
Task<void> OmeZarrMultiscaleLayer<Kind>::draw_svg(two::svg::SvgContext& svg) {
    // In an area larger than the output, the level that suits the area may
    // magnify its pixels far beyond the part shown, and every tile that meets
    // that part would be written whole: the tiles are then cut to it, so
    // that what the layer writes is bounded by the output however many tiles
    // meet it.  Cut into cells of at most an SVG pixel, their pixels' edges
    // also land where the raster has them in librsvg (2.54), which smooths a
    // magnified image whatever its image-rendering and so blurs the edges of
    // pixels many SVG pixels wide over tens of pixels.
    namespace far = zelto::layers::far_geometry;
    const far::Placement placement(view_, params_.bounds, UnitsMode::Data, UnitsMode::Data, std::nullopt);
    const zelto::layers::LayerRect& area = placement.pixels().rect;
    const auto shown = far::shown_part(area, view_.width, view_.height);
    const bool cut_near = shown && (shown->x0 > 0.0 || shown->y0 > 0.0 || shown->x1 < double(area.width) ||
                                    shown->y1 < double(area.height));
    for (std::size_t k = 0; k < levels_.size(); ++k)
        for (std::size_t j = 0; j < levels_[k].tiles.size(); ++j)
            if (tile_drawn(k, j)) co_await levels_[k].tiles[j]->draw_tile_svg(svg, cut_near);
}

template <class Kind>
Task<void> OmeZarrMultiscaleLayer<Kind>::draw_gpu(const gpu::GpuContext& gpu, WGPURenderPassEncoder pass) {
    // Every tile's draw makes its own texture, uniforms and bind group: they
    // are counted first.
    using Inner = std::remove_cvref_t<decltype(*std::declval<const Tile&>().inner())>;
    std::vector<const Inner*> drawn;
    long double pixel_bytes = 0;
    for (std::size_t k = 0; k < levels_.size(); ++k)
        for (std::size_t j = 0; j < levels_[k].tiles.size(); ++j) {
            const Inner* inner = levels_[k].tiles[j]->inner();
            if (!inner || !tile_drawn(k, j)) continue;
            const NumericData& data = inner->params().data;
            pixel_bytes += static_cast<long double>(data.len()) * bytes_per_texel(data.texture_format());
            drawn.push_back(inner);
        }
    const long double total = pixel_bytes + static_cast<long double>(drawn.size()) *
                                                static_cast<long double>(kTileDeviceBytes + uniform_bytes(params_));
    check_tile_bytes(params_.layer_id, drawn.size(), total, pixel_bytes, "draw");
    const rt::AddressSpaceClaim claim = rt::claim_address_space(
        static_cast<std::uint64_t>(total), "drawing the tiles of OME-Zarr multiscale layer \"" + params_.layer_id + "\"");
    // The tiles have the layer's channel settings: the first drawn prepares
    // what they share (channel textures, shader), the others reuse it.
    typename Inner::TileShare share;
    for (const Inner* inner : drawn) inner->draw_tile(gpu, pass, share);
    co_return;
}

template <class Kind>
std::optional<LayerPickingResult> OmeZarrMultiscaleLayer<Kind>::pick(float screen_x, float screen_y,
                                                                     const std::optional<DataCoord>& data_coord) {
    if (!metadata_ || levels_.empty()) return std::nullopt;
    // The data point in f64, as the tiles place themselves and pick.
    const zelto::layers::far_geometry::Placement placement(view_, params_.bounds, UnitsMode::Data, UnitsMode::Data,
                                                           std::nullopt);
    const auto point = placement.pick(screen_x, screen_y, data_coord);
    if (!point) return std::nullopt;
    for (std::size_t k = levels_.size(); k-- > 0;) {
        const LevelSublayers<Tile>& level = levels_[k];
        const std::uint32_t h = metadata_->levels[level.level].height;
        const std::optional<std::size_t> i =
            pick_visible_tile(level.visible_tiles, h, (*point)[0], (*point)[1], level.model_matrix);
        if (i && *i < level.tile_incomplete.size() && !level.tile_incomplete[*i])
            return level.tiles[*i]->pick(screen_x, screen_y, data_coord);
    }
    return std::nullopt;
}

template class OmeZarrMultiscaleLayer<OmeZarrBitmapMultiscaleKind>;
template class OmeZarrMultiscaleLayer<OmeZarrBitmaskMultiscaleKind>;

LayerBox make_ome_zarr_bitmap_multiscale_layer(Json params, const ViewParams& view) {
    OmeZarrBitmapMultiscaleLayerParams p = json::read<OmeZarrBitmapMultiscaleLayerParams>(params);
    return std::make_unique<OmeZarrBitmapMultiscaleLayer>(view, std::move(p));
}

LayerBox make_ome_zarr_bitmask_multiscale_layer(Json params, const ViewParams& view) {
    OmeZarrBitmaskMultiscaleLayerParams p = json::read<OmeZarrBitmaskMultiscaleLayerParams>(params);
    return std::make_unique<OmeZarrBitmaskMultiscaleLayer>(view, std::move(p));
}

}  // namespace zelto::zarr::layers
