// Gene expression summaries of a dot plot: one gene's expression column
// summarised over the cells of each shown obs category (sum, cell count and
// the number of cells expressing it above a cutoff), with the column and the
// summaries kept in the process's memo.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "zelto_core/cache.hpp"
#include "zelto_core/common.hpp"
#include "zelto_zarr/zarr_numeric_data.hpp"

namespace zelto::zarr::anndata {

// One gene over one category.
struct GeneSummary {
    std::string var_column;  // "index" or the gene-symbols column
    std::string var_name;
    std::string obs_column;
    std::string obs_value;
    double sum = 0.0;  // summed in f64: f32 sums lose cells beside large values and overflow
    std::uint32_t n_cells = 0;
    std::uint32_t n_expressing = 0;

    bool operator==(const GeneSummary&) const = default;
};

// Bytes a memoised summary holds (memo budget accounting).
std::size_t memo_size(const GeneSummary& s);

// Sums the column over the cells (f64 additions, which hold the sum of any
// 2^32 f32 values without overflow and exactly where their magnitudes are
// close) and counts the
// cells whose value is strictly above the cutoff; NaN never counts.  Every
// cell index must be below column.size().
GeneSummary summarize_gene_category(std::span<const float> column, std::span<const std::uint32_t> cells,
                                    float cutoff, const std::string& var_column, const std::string& var_name,
                                    const std::string& obs_column, const std::string& obs_value);

// Cell (row) indices of each shown category, ascending.
using CellsByCategory = std::unordered_map<std::string, std::vector<std::uint32_t>>;

// What the per-gene tasks of one dot plot share; read-only while they run.
struct GeneSummaryInputs {
    ZarrStoreRef store;
    std::string var_column;                 // "index" or the gene-symbols column
    std::optional<std::string> matrix_layer;  // absent: the main matrix "X"
    std::string obs_column;
    std::vector<std::string> categories;  // shown order
    CellsByCategory cells;
    // Number of obs codes, that is of cells the grouping saw; every column
    // must have exactly this many rows.
    std::uint64_t n_obs = 0;
    float cutoff = 0.0f;
    bool cache_enabled = true;
};

// One gene's result: absent until its task has finished with a column.
using GeneSlot = std::optional<std::vector<GeneSummary>>;

// "/X" for the main matrix, else "/layers/{name}".
std::string matrix_path(const std::optional<std::string>& matrix_layer);

// The cutoff as it appears in memo keys: shortest plain decimal ("0", "0.5").
std::string cutoff_text(float cutoff);

cache::MemoKey expression_column_key(const GeneSummaryInputs& in, const std::string& path, const std::string& gene);
cache::MemoKey gene_summary_key(const GeneSummaryInputs& in, const std::string& path, const std::string& gene,
                                const std::string& category);

// Fails the call unless the obs column `obs_column` has one code per row of
// the expression matrix at `path`: the cells are numbered by their codes.
void check_obs_rows(const std::string& obs_column, std::uint64_t codes, const std::string& path,
                    std::uint64_t rows);

// Loads one expression column: (storage, matrix path, column index) -> one
// f32 per row.  Throws ArrayError for failed reads.
using ColumnLoader =
    std::function<Task<std::vector<float>>(std::shared_ptr<ReadableStorage>, std::string, std::uint64_t)>;

// The per-gene task: loads the gene's column (through the f32 memo when the
// cache is on), summarises it for every shown category and writes the list
// into *slot.  The summary memo is the dot plot layer's: it takes the
// summaries of all its genes together (cache::MemoGroup).  A column load that timed out leaves
// the slot absent.  Throws zelto::Error for any other failed load and for a
// column shorter than the obs codes.
Task<void> load_gene_summaries_for_gene(std::shared_ptr<const GeneSummaryInputs> inputs, std::string gene,
                                        std::uint64_t column, std::shared_ptr<GeneSlot> slot,
                                        ColumnLoader load_column);

}  // namespace zelto::zarr::anndata
