// The gene-expression dot plot of AnnData stored in a Zarr store: for every
// requested gene and every shown category of one categorical obs column, a dot
// whose colour is the mean expression over the category's cells and whose
// radius is the fraction of those cells expressing the gene above a cutoff.
// Genes and categories lie in the bands of two band axes; a colour legend and
// a dot-size legend sit right of the plot area.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zelto_core/colormaps_quantitative.hpp"
#include "zelto_core/composite_layer.hpp"
#include "zelto_core/d3/scale.hpp"
#include "zelto_core/json_reader.hpp"
#include "zelto_core/numeric_data.hpp"
#include "zelto_core/param_types.hpp"
#include "zelto_core/params.hpp"
#include "zelto_core/params_encodings.hpp"
#include "zelto_core/render_traits.hpp"
#include "zelto_core/view_params.hpp"
#include "zelto_zarr/anndata/gene_summary.hpp"
#include "zelto_zarr/zarr_numeric_data.hpp"

namespace zelto::zarr::layers {

using anndata::GeneSummary;

// Every key may be left out; the member initialisers are the defaults.
struct AdataZarrDotPlotLayerParams {
    std::string layer_id;
    // Margins of the plot area; absent: the view's margins.
    std::optional<MarginParams> bounds;
    // false: genes along x and categories along y; true: the other way round.
    bool swap_axes = false;
    QuantitativeColormap cmap = QuantitativeColormap::Viridis;
    std::optional<std::string> title;  // not drawn
    // A cell expresses a gene when its value is strictly greater.
    float expression_cutoff = 0.0f;
    std::optional<std::string> store_name;
    // "X": the main matrix; anything else names one of the AnnData's layers.
    std::string layer = "X";
    std::string groupby = "bulk_labels";
    // Absent: every category of the obs column, in stored order.
    std::optional<std::vector<std::string>> categories;
    std::vector<std::string> var_names;
    // Absent: the var dataframe's index holds the gene names.
    std::optional<std::string> gene_symbols;
    bool cache_data = true;  // not used: the call's cache switch decides
};

constexpr auto json_record(json::tag<AdataZarrDotPlotLayerParams>) {
    using T = AdataZarrDotPlotLayerParams;
    using json::field_or_default;
    return json::record<T>(
        "AdataZarrDotPlotLayerParams", field_or_default("layer_id", &T::layer_id),
        field_or_default("bounds", &T::bounds), field_or_default("swap_axes", &T::swap_axes),
        field_or_default("cmap", &T::cmap), field_or_default("title", &T::title),
        field_or_default("expression_cutoff", &T::expression_cutoff),
        field_or_default("store_name", &T::store_name), field_or_default("layer", &T::layer),
        field_or_default("groupby", &T::groupby), field_or_default("categories", &T::categories),
        field_or_default("var_names", &T::var_names), field_or_default("gene_symbols", &T::gene_symbols),
        field_or_default("cache_data", &T::cache_data));
}

// ---- the steps of preparation, each usable on its own ---------------------

// The requested genes found in the var names, with their column indices, in
// request order (a gene listed twice is found twice).  A name that occurs more
// than once in the var names maps to its last position.  Each missing gene
// writes an info record.
std::vector<std::pair<std::string, std::uint64_t>> find_genes(const std::vector<std::string>& var_names,
                                                              const std::vector<std::string>& requested);

// The cells of each shown category, from the obs column's categories and
// codes: one entry per shown category (empty when the column lacks it, which
// writes an info record), each list ascending.  Negative codes put a cell in
// no category.
anndata::CellsByCategory group_cells(const std::vector<std::string>& column_categories, const NumericData& codes,
                                     const std::vector<std::string>& shown);

// The mean and the fraction of a summary (both 0 when it has no cells).
std::pair<float, float> mean_and_fraction(const GeneSummary& s);

// Where everything goes, in output pixels.
struct DotPlotLayout {
    float left = 0, right = 0, top = 0, bottom = 0;  // margins of the plot area
    float plot_w = 1, plot_h = 1;
    float max_radius = 1;
    // One entry per summary, in summary order.
    std::vector<float> x, y, radius, mean;
    // Colour domain over the means of the dots that have cells; [0, 1] when
    // there is none or it is not finite.
    float color_lo = 0, color_hi = 1;
    d3::ScaleLinear color_scale;
    d3::ScaleLinear size_legend_scale;
};

DotPlotLayout compute_dot_plot_layout(const ViewParams& view, const AdataZarrDotPlotLayerParams& params,
                                      const std::vector<std::string>& shown_categories,
                                      const std::vector<GeneSummary>& summaries);

// The five sublayers, unprepared: dots, x axis, y axis, colour legend, size legend.
composite_layer::Sublayers build_dot_plot_sublayers(const ViewParams& view, const AdataZarrDotPlotLayerParams& params,
                                                    const std::vector<std::string>& shown_categories,
                                                    const DotPlotLayout& layout);

class AdataZarrDotPlotLayer final : public PreparedAndDraw {
public:
    // Resolves the store name and takes the store; reads nothing.  Throws
    // zelto::Error when the store name cannot be resolved.
    AdataZarrDotPlotLayer(const ViewParams& view, AdataZarrDotPlotLayerParams params);

    Task<PrepareResult> prepare(const gpu::GpuContext* gpu) override;
    Task<void> draw_svg(two::svg::SvgContext& svg) override;
    Task<void> draw_gpu(const gpu::GpuContext& gpu, WGPURenderPassEncoder pass) override;
    std::optional<LayerPickingResult> pick(float screen_x, float screen_y,
                                           const std::optional<DataCoord>& data_coord) override;

    // Lays out the given summaries and prepares the five sublayers (the last
    // steps of preparation).
    Task<void> build_and_prepare(const gpu::GpuContext* gpu, std::vector<std::string> shown_categories,
                                 std::vector<GeneSummary> summaries);

    // The expression column reader of the per-gene tasks; by default the
    // AnnData matrix reader, sharing its reads among the genes of one call.
    void set_column_loader(anndata::ColumnLoader loader) { load_column_ = std::move(loader); }

    const AdataZarrDotPlotLayerParams& params() const { return params_; }
    const std::string& store_name() const { return store_.name; }
    const std::vector<GeneSummary>& summaries() const { return summaries_; }
    const composite_layer::Sublayers& sublayers() const { return sublayers_; }

private:
    ViewParams view_;
    AdataZarrDotPlotLayerParams params_;
    ZarrStoreRef store_;
    anndata::ColumnLoader load_column_;
    composite_layer::Sublayers sublayers_;
    std::vector<GeneSummary> summaries_;
};

// Reads the parameters and builds the layer (the registry's factory).
LayerBox make_adata_zarr_dot_plot_layer(Json params, const ViewParams& view);

}  // namespace zelto::zarr::layers
