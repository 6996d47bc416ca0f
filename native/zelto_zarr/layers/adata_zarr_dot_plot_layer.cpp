#include "zelto_zarr/layers/adata_zarr_dot_plot_layer.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <string_view>
#include <unordered_map>

#include "zelto_core/async.hpp"
#include "zelto_core/composite_layers/axis_band_layer.hpp"
#include "zelto_core/composite_layers/legend_colormap_quantitative_layer.hpp"
#include "zelto_core/composite_layers/legend_point_size_quantitative_layer.hpp"
#include "zelto_core/layers/point_layer.hpp"
#include "zelto_core/log.hpp"
#include "zelto_core/text/format.hpp"
#include "zelto_zarr/anndata/adata_io.hpp"
#include "zelto_zarr/anndata/shared_reads.hpp"
#include "zelto_zarr/error.hpp"
#include "zelto_zarr/load_outcome.hpp"

namespace zelto::zarr::layers {

namespace {

constexpr const char* kLayerName = "AdataZarrDotPlotLayer";

// Truncation towards zero of a non-negative code, saturating at the u32 range
// (NaN gives 0).
std::uint32_t code_to_u32(float v) {
    if (!(v > 0.0f)) return 0;
    if (v >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(v);
}

float u32_to_f32(std::uint32_t v) { return static_cast<float>(static_cast<double>(v)); }

// An unsigned 32-bit decimal with one optional leading "+".
std::optional<std::uint32_t> parse_index(std::string_view t) {
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
    for (char c : t)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint32_t v = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
    return v;
}

constexpr float kLegendGap = 5.0f;
// The colour legend's end labels stand centred on the ends of its ramp, read
// downward, 12 pixels tall: the ramp stops half a label short of the strip's
// end, or the last label would be cut by the output's right edge.
constexpr float kColorLegendEndRoom = kLegendGap + 6.0f;

// The bounds of a legend: the strip right of the plot area, from 5 pixels
// right of the plot area to `end_gap` pixels before the output's right edge,
// at `top` from the output's top edge.  A right margin narrower than the two
// gaps leaves an empty strip at the end instead of a negative width.
MarginParams legend_bounds(float width, float right, float top, float end_gap) {
    float left = width - right + kLegendGap;
    const float strip_end = width - end_gap;
    if (left > strip_end) left = strip_end;
    return MarginParams{left, end_gap, top, 0.0f};
}

NumericData f32_data(std::vector<float> v) { return NumericData(std::move(v)); }

}  // namespace

std::vector<std::pair<std::string, std::uint64_t>> find_genes(const std::vector<std::string>& var_names,
                                                              const std::vector<std::string>& requested) {
    std::unordered_map<std::string_view, std::uint64_t> index;
    index.reserve(var_names.size());
    for (std::size_t j = 0; j < var_names.size(); ++j) index.insert_or_assign(var_names[j], j);
    std::vector<std::pair<std::string, std::uint64_t>> found;
    found.reserve(requested.size());
    for (const std::string& gene : requested) {
        const auto it = index.find(gene);
        if (it == index.end()) {
            // A warning: a misspelt gene costs its dots, which the plot alone
            // does not tell from a gene no cell expresses.
            python::log_warn("dotplot_data: gene \"" + gene + "\" not found in var names; skipping");
            continue;
        }
        found.emplace_back(gene, it->second);
    }
    return found;
}

anndata::CellsByCategory group_cells(const std::vector<std::string>& column_categories, const NumericData& codes,
                                     const std::vector<std::string>& shown) {
    std::unordered_map<std::string_view, std::uint32_t> category_codes;
    category_codes.reserve(column_categories.size());
    for (std::size_t k = 0; k < column_categories.size(); ++k)
        category_codes.insert_or_assign(column_categories[k],
                                        static_cast<std::uint32_t>(std::min<std::size_t>(
                                            k, std::numeric_limits<std::uint32_t>::max())));

    anndata::CellsByCategory cells;
    cells.reserve(shown.size());
    // Code -> the cell list of the shown category it names.
    std::unordered_map<std::uint32_t, std::vector<std::uint32_t>*> lists;
    for (const std::string& category : shown) {
        std::vector<std::uint32_t>& list = cells[category];
        const auto it = category_codes.find(category);
        if (it == category_codes.end()) {
            python::log_info("dotplot_data: obs category \"" + category + "\" not found; skipping");
            continue;
        }
        lists.insert_or_assign(it->second, &list);
    }

    if (codes.len() > std::numeric_limits<std::uint32_t>::max())
        throw Error("AnnData obs column has " + std::to_string(codes.len()) +
                    " codes; the dot plot groups at most 4294967295 cells");
    const std::shared_ptr<const std::vector<float>> values = codes.as_f32();
    if (lists.empty()) return cells;
    for (std::size_t i = 0; i < values->size(); ++i) {
        const float c = (*values)[i];
        if (c < 0.0f) continue;
        const auto it = lists.find(code_to_u32(c));
        if (it != lists.end()) it->second->push_back(static_cast<std::uint32_t>(i));
    }
    return cells;
}

std::pair<float, float> mean_and_fraction(const GeneSummary& s) {
    if (s.n_cells == 0) return {0.0f, 0.0f};
    const float n = u32_to_f32(s.n_cells);
    // The mean in f64, then the nearest f32: finite wherever the mean is.
    return {json::to_f32(s.sum / static_cast<double>(s.n_cells)), u32_to_f32(s.n_expressing) / n};
}

DotPlotLayout compute_dot_plot_layout(const ViewParams& view, const AdataZarrDotPlotLayerParams& params,
                                      const std::vector<std::string>& shown_categories,
                                      const std::vector<GeneSummary>& summaries) {
    DotPlotLayout out;
    if (params.bounds) {
        out.left = params.bounds->margin_left.value_or(0.0f);
        out.right = params.bounds->margin_right.value_or(0.0f);
        out.top = params.bounds->margin_top.value_or(0.0f);
        out.bottom = params.bounds->margin_bottom.value_or(0.0f);
    } else {
        out.left = view.margin_left();
        out.right = view.margin_right();
        out.top = view.margin_top();
        out.bottom = view.margin_bottom();
    }
    const float width = u32_to_f32(view.width), height = u32_to_f32(view.height);
    out.plot_w = width - (out.left + out.right);
    out.plot_h = height - (out.top + out.bottom);
    if (!(out.plot_w > 1.0f)) out.plot_w = 1.0f;  // also NaN
    if (!(out.plot_h > 1.0f)) out.plot_h = 1.0f;

    const double gene_len = params.swap_axes ? out.plot_h : out.plot_w;
    const double category_len = params.swap_axes ? out.plot_w : out.plot_h;
    d3::ScaleBand genes;
    genes.set_domain(params.var_names);
    genes.range = {0.0, gene_len};
    genes.rescale();
    d3::ScaleBand categories;
    categories.set_domain(shown_categories);
    categories.range = {0.0, category_len};
    categories.rescale();

    const float gene_bw = json::to_f32(genes.bandwidth);
    const float category_bw = json::to_f32(categories.bandwidth);
    out.max_radius = std::fmax(std::fmin(gene_bw, category_bw) * 0.5f * 0.9f, 1.0f);
    const d3::ScaleLinear radius_scale{{0.0, 1.0}, {0.0, static_cast<double>(out.max_radius)}, false};
    out.size_legend_scale =
        d3::ScaleLinear{{0.2, 1.0}, {radius_scale.scale(0.2), static_cast<double>(out.max_radius)}, false};

    const std::size_t n = summaries.size();
    out.x.reserve(n);
    out.y.reserve(n);
    out.radius.reserve(n);
    out.mean.reserve(n);
    float lo = std::numeric_limits<float>::infinity();
    float hi = -std::numeric_limits<float>::infinity();
    for (const GeneSummary& s : summaries) {
        const float g = json::to_f32(genes.scale(s.var_name)) + 0.5f * gene_bw;
        const float c = json::to_f32(categories.scale(s.obs_value)) + 0.5f * category_bw;
        out.x.push_back(params.swap_axes ? c : g);
        out.y.push_back(params.swap_axes ? g : c);
        const auto [mean, fraction] = mean_and_fraction(s);
        out.radius.push_back(json::to_f32(radius_scale.scale(fraction)));
        out.mean.push_back(mean);
        // A category without cells has no mean to show: its dot has radius 0
        // and must not stretch the colour domain.
        if (s.n_cells > 0) {
            lo = std::fmin(lo, mean);
            hi = std::fmax(hi, mean);
        }
    }
    if (!std::isfinite(lo) || !std::isfinite(hi)) {
        lo = 0.0f;
        hi = 1.0f;
    }
    out.color_lo = lo;
    out.color_hi = hi;
    out.color_scale = d3::ScaleLinear{{lo, hi}, {0.0, 1.0}, false};
    return out;
}

composite_layer::Sublayers build_dot_plot_sublayers(const ViewParams& view, const AdataZarrDotPlotLayerParams& params,
                                                    const std::vector<std::string>& shown_categories,
                                                    const DotPlotLayout& layout) {
    using zelto::layers::PointLayer;
    using zelto::layers::PointLayerParams;
    namespace cl = zelto::composite_layers;
    const std::string& id = params.layer_id;

    composite_layer::Sublayers out;
    out.reserve(5);

    PointLayerParams dots;
    dots.layer_id = id + "_point_sublayer";
    dots.bounds = params.bounds;
    dots.data_unit_mode_x = UnitsMode::Pixels;
    dots.data_unit_mode_y = UnitsMode::Pixels;
    dots.point_radius_unit_mode_x = UnitsMode::Pixels;
    dots.point_radius_unit_mode_y = UnitsMode::Pixels;
    dots.position_x = f32_data(layout.x);
    dots.position_y = f32_data(layout.y);
    dots.point_radius = SizeMode{SizeMode::Value(std::in_place_index<1>, InstancedSizeParams{f32_data(layout.radius)})};
    QuantitativeParams fill;
    fill.values = f32_data(layout.mean);
    fill.colormap = params.cmap;
    fill.reverse = false;
    fill.domain = std::pair<float, float>(layout.color_lo, layout.color_hi);
    dots.fill_color = ColorMode{ColorMode::Value(std::in_place_index<5>, std::move(fill))};
    out.push_back(std::make_unique<PointLayer>(view, std::move(dots)));

    const zelto::layers::SharedTexts genes(params.var_names);
    const zelto::layers::SharedTexts categories(shown_categories);
    cl::AxisBandLayerParams x_axis;
    x_axis.layer_id = id + "_x_axis_sublayer";
    x_axis.position = cl::AxisPosition::Bottom;
    x_axis.domain = params.swap_axes ? categories : genes;
    out.push_back(std::make_unique<cl::AxisBandLayer>(view, std::move(x_axis)));
    cl::AxisBandLayerParams y_axis;
    y_axis.layer_id = id + "_y_axis_sublayer";
    y_axis.position = cl::AxisPosition::Left;
    y_axis.domain = params.swap_axes ? genes : categories;
    out.push_back(std::make_unique<cl::AxisBandLayer>(view, std::move(y_axis)));

    // The legends tell the dots' sizes and colours: where the output shows
    // nothing of the dots' area (far away, beside the output, of negative
    // size), only the axes draw.
    if (!zelto::layers::svg_shows(zelto::layers::layer_rect(view, params.bounds), view)) return out;

    const float width = u32_to_f32(view.width);
    cl::LegendColormapQuantitativeLayerParams color;
    color.layer_id = id + "_legend_sublayer";
    color.title = "Mean expression";
    color.bounds = legend_bounds(width, layout.right, layout.top, kColorLegendEndRoom);
    color.scale = layout.color_scale;
    color.colormap = params.cmap;
    color.reverse = false;
    color.orientation = cl::BarOrientation::Horizontal;
    out.push_back(std::make_unique<cl::LegendColormapQuantitativeLayer>(view, std::move(color)));

    cl::LegendPointSizeQuantitativeLayerParams size;
    size.layer_id = id + "_size_legend_sublayer";
    size.title = "Fraction expressing";
    size.bounds = legend_bounds(width, layout.right, layout.top + 80.0f, kLegendGap);
    size.scale = layout.size_legend_scale;
    size.orientation = cl::BarOrientation::Vertical;
    out.push_back(std::make_unique<cl::LegendPointSizeQuantitativeLayer>(view, std::move(size)));
    return out;
}

AdataZarrDotPlotLayer::AdataZarrDotPlotLayer(const ViewParams& view, AdataZarrDotPlotLayerParams params)
    : view_(view), params_(std::move(params)) {
    const std::string name = resolve_store_name(params_.store_name, view_);
    store_ = ZarrStoreRef::of(view_, name);
}

namespace {

// True when the failure is the store's "not ready yet"; rethrows every other
// failure as the message that stops the call.
bool not_ready(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const ArrayError& e) {
        if (is_timed_out_zarr_error(e)) return true;
        throw Error(std::string("Zarr error during ") + kLayerName + " prepare: " + e.debug());
    }
    return false;  // not reached: every failure is rethrown above
}

}  // namespace

Task<PrepareResult> AdataZarrDotPlotLayer::prepare(const gpu::GpuContext* gpu) {
    const std::chrono::milliseconds limit = view_.load_time_limit();
    bool incomplete = false;
    std::vector<std::string> shown;
    std::vector<GeneSummary> summaries;

    // The store reads each metadata document once in the call (get_storage):
    // the comparison of lengths before the first step and the column reads of
    // the second open the matrix from one read of it.

    // First the var names and the obs column, under one time limit.
    const std::optional<std::string> matrix_layer =
        params_.layer != "X" ? std::optional<std::string>(params_.layer) : std::nullopt;
    Task<anndata::VarNamesAndObs> first = anndata::load_var_names_and_obs_categorical(
        store_, params_.gene_symbols, params_.groupby, anndata::matrix_path(matrix_layer), view_.cache_enabled);
    std::optional<LoadOutcome<anndata::VarNamesAndObs>> loaded = co_await timed_outcome(std::move(first), limit);
    if (!loaded || (loaded->error && not_ready(loaded->error))) {
        incomplete = true;
    } else {
        const anndata::VarNamesAndObs& data = *loaded->value;
        shown = params_.categories ? *params_.categories : *data.obs.categories;
        const std::vector<std::pair<std::string, std::uint64_t>> genes = find_genes(*data.var_names, params_.var_names);

        // What every gene's task reads; shared, so that a task still running
        // after the time limit never outlives it.
        auto inputs = std::make_shared<anndata::GeneSummaryInputs>();
        inputs->store = store_;
        inputs->var_column = params_.gene_symbols.value_or("index");
        if (params_.layer != "X") inputs->matrix_layer = params_.layer;
        inputs->obs_column = params_.groupby;
        inputs->categories = shown;
        inputs->cells = group_cells(*data.obs.categories, *data.obs.codes, shown);
        inputs->n_obs = data.obs.codes->len();
        inputs->cutoff = params_.expression_cutoff;
        inputs->cache_enabled = view_.cache_enabled;
        std::shared_ptr<const anndata::GeneSummaryInputs> shared_inputs = std::move(inputs);

        // Then every gene's column and summaries, side by side, under a fresh
        // limit.  The genes' column reads share what they read of the matrix
        // (a CSR matrix's indices are scanned once for all of them).
        anndata::ColumnLoader load_column = load_column_;
        if (!load_column) {
            auto shared = std::make_shared<anndata::SharedReads>();
            load_column = [shared](std::shared_ptr<ReadableStorage> storage, std::string path, std::uint64_t column) {
                return anndata::read_matrix_column_f32(std::move(storage), std::move(path), column, shared);
            };
        }
        // The summaries of every gene and shown category, in drawing order,
        // are taken from the memo all together, or computed in this call from
        // its one read of the obs codes and of each column and stored
        // together: a drawing never joins summaries of two versions of the
        // data.
        const std::string path = anndata::matrix_path(shared_inputs->matrix_layer);
        std::vector<cache::MemoKey> summary_keys;
        summary_keys.reserve(genes.size() * shown.size());
        for (const auto& gene : genes)
            for (const std::string& category : shown)
                summary_keys.push_back(anndata::gene_summary_key(*shared_inputs, path, gene.first, category));
        cache::MemoGroup memo(view_.cache_enabled);
        std::vector<std::shared_ptr<const GeneSummary>> remembered(summary_keys.size());
        for (std::size_t i = 0; i < summary_keys.size(); ++i) memo.want(summary_keys[i], remembered[i]);

        if (memo.find()) {
            summaries.reserve(remembered.size());
            for (const auto& hit : remembered) summaries.push_back(*hit);
        } else {
            std::vector<std::shared_ptr<anndata::GeneSlot>> slots;
            std::vector<Task<void>> tasks;
            slots.reserve(genes.size());
            tasks.reserve(genes.size());
            for (const auto& [gene, column] : genes) {
                slots.push_back(std::make_shared<anndata::GeneSlot>());
                tasks.push_back(
                    anndata::load_gene_summaries_for_gene(shared_inputs, gene, column, slots.back(), load_column));
            }
            co_await within_limit(rt::join_all(std::move(tasks)), limit);
            // Read the slots now: a task cut off by the limit is not waited for.
            for (const std::shared_ptr<anndata::GeneSlot>& slot : slots) {
                if (!*slot) {
                    incomplete = true;
                    continue;
                }
                summaries.insert(summaries.end(), (*slot)->begin(), (*slot)->end());
            }
            if (!incomplete && summaries.size() == summary_keys.size()) {
                for (std::size_t i = 0; i < summaries.size(); ++i)
                    memo.add(summary_keys[i], std::make_shared<const GeneSummary>(summaries[i]));
                memo.store();
            }
        }
    }

    co_await build_and_prepare(gpu, std::move(shown), std::move(summaries));
    co_return incomplete ? zarr::incomplete("AdataZarrDotPlotLayer", params_.layer_id, store_) : PrepareResult::Complete;
}

Task<void> AdataZarrDotPlotLayer::build_and_prepare(const gpu::GpuContext* gpu,
                                                    std::vector<std::string> shown_categories,
                                                    std::vector<GeneSummary> summaries) {
    const DotPlotLayout layout = compute_dot_plot_layout(view_, params_, shown_categories, summaries);
    summaries_ = std::move(summaries);
    composite_layer::Sublayers built = build_dot_plot_sublayers(view_, params_, shown_categories, layout);
    // The sublayers' own outcomes do not change the dot plot's.
    for (const LayerBox& layer : built) co_await layer->prepare(gpu);
    sublayers_ = std::move(built);
}

Task<void> AdataZarrDotPlotLayer::draw_svg(two::svg::SvgContext& svg) {
    co_await composite_layer::base_draw_composite_layer_svg(sublayers_, svg);
}

Task<void> AdataZarrDotPlotLayer::draw_gpu(const gpu::GpuContext& gpu, WGPURenderPassEncoder pass) {
    co_await composite_layer::base_draw_composite_layer(sublayers_, gpu, pass);
}

std::optional<LayerPickingResult> AdataZarrDotPlotLayer::pick(float screen_x, float screen_y,
                                                              const std::optional<DataCoord>& data_coord) {
    if (sublayers_.empty()) return std::nullopt;
    std::optional<LayerPickingResult> dot = sublayers_.front()->pick(screen_x, screen_y, data_coord);
    if (!dot) return std::nullopt;
    const auto it = dot->info.find("index");
    if (it == dot->info.end()) return std::nullopt;
    const std::optional<std::uint32_t> index = parse_index(it->second);
    if (!index || *index >= summaries_.size()) return std::nullopt;
    const GeneSummary& s = summaries_[*index];
    const auto [mean, fraction] = mean_and_fraction(s);
    LayerPickingResult out;
    out.layer_id = std::move(dot->layer_id);
    out.info.emplace("var_name", s.var_name);
    out.info.emplace("obs_value", s.obs_value);
    out.info.emplace("mean_expression", text::display(mean));
    out.info.emplace("fraction_expressing", text::display(fraction));
    return out;
}

LayerBox make_adata_zarr_dot_plot_layer(Json params, const ViewParams& view) {
    AdataZarrDotPlotLayerParams p = json::read<AdataZarrDotPlotLayerParams>(params);
    return std::make_unique<AdataZarrDotPlotLayer>(view, std::move(p));
}

}  // namespace zelto::zarr::layers
