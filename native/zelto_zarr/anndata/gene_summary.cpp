/*
 * Turns one gene's expression column into a sum and two counts per shown category. Control enters
 * at load_gene_summaries_for_gene, which derives the matrix path once and uses it for the memo
 * key, the load and the messages. The column comes through the memo, is checked against the number
 * of obs codes and is then folded category by category. The caller gets the result through the
 * shared slot, written after the last category; a timed-out load empties the slot instead.
 */
#include "zelto_zarr/anndata/gene_summary.hpp"

#include <exception>
#include <utility>

#include "zelto_core/text/format.hpp"
#include "zelto_zarr/error.hpp"

namespace zelto::zarr::anndata {

std::size_t memo_size(const GeneSummary& s) {
    // Counts characters, not string capacity: texts of 5, 4, 9 and 1 characters add 19 bytes to
    // the struct's own size.
    return sizeof(GeneSummary) + s.var_column.size() + s.var_name.size() + s.obs_column.size() + s.obs_value.size();
}

GeneSummary summarize_gene_category(std::span<const float> column, std::span<const std::uint32_t> cells,
                                    float cutoff, const std::string& var_column, const std::string& var_name,
                                    const std::string& obs_column, const std::string& obs_value) {
    double sum = 0.0;
    std::uint32_t expressing = 0;
    for (const std::uint32_t i : cells) {
        const float v = column[i];
        // Widened before the addition, so the running total stays in f64. Values 1.5, 0 and 3 with
        // cutoff 0 give sum 4.5, 3 cells and 2 expressing; a NaN value makes the sum NaN.
        sum += static_cast<double>(v);
        if (v > cutoff) ++expressing;  // false for NaN on either side
    }
    GeneSummary s;
    s.var_column = var_column;
    s.var_name = var_name;
    s.obs_column = obs_column;
    s.obs_value = obs_value;
    s.sum = sum;
    // NaN cells count here too, and an empty span leaves all three numbers at 0.
    s.n_cells = static_cast<std::uint32_t>(cells.size());
    s.n_expressing = expressing;
    return s;
}

std::string matrix_path(const std::optional<std::string>& matrix_layer) {
    return matrix_layer ? "/layers/" + *matrix_layer : std::string("/X");
}

std::string cutoff_text(float cutoff) { return text::display(cutoff); }

cache::MemoKey expression_column_key(const GeneSummaryInputs& in, const std::string& path, const std::string& gene) {
    // Obs column and cutoff stay out of the key because the column does not depend on them: a new
    // grouping or cutoff finds the same loaded column.
    return cache::store_memo_key({"dotplot_expr"}, in.store, {path, in.var_column, gene});
}

cache::MemoKey gene_summary_key(const GeneSummaryInputs& in, const std::string& path, const std::string& gene,
                                const std::string& category) {
    // A summary also depends on grouping, category and cutoff, so cutoffs 0 and 0.5 get separate
    // entries.
    return cache::store_memo_key({"dotplot_gene_summary"}, in.store,
                                 {path, in.var_column, gene, in.obs_column, category, cutoff_text(in.cutoff)});
}

void check_obs_rows(const std::string& obs_column, std::uint64_t codes, const std::string& path,
                    std::uint64_t rows) {
    if (codes == rows) return;
    throw Error("AnnData obs column " + text::debug_str(obs_column) + " has " + std::to_string(codes) +
                " codes but the expression matrix at " + text::debug_str(path) + " has " + std::to_string(rows) +
                " rows");
}

namespace {

using Column = std::shared_ptr<const std::vector<float>>;

Task<Column> load_column_memoized(cache::MemoKey key, bool cache_enabled, ColumnLoader load,
                                  std::shared_ptr<ReadableStorage> storage, std::string path, std::uint64_t column) {
    std::function<Task<std::vector<float>>()> loader = std::bind(std::move(load), std::move(storage), path, column);
    co_return co_await cache::use_memo<std::vector<float>>(std::move(key), cache_enabled, std::move(loader));
}

}  // namespace

Task<void> load_gene_summaries_for_gene(std::shared_ptr<const GeneSummaryInputs> inputs, std::string gene,
                                        std::uint64_t column, std::shared_ptr<GeneSlot> slot,
                                        ColumnLoader load_column) {
    const GeneSummaryInputs& in = *inputs;
    const std::string path = matrix_path(in.matrix_layer);

    Column values;
    std::optional<ArrayError> failed;
    try {
        values = co_await load_column_memoized(expression_column_key(in, path, gene), in.cache_enabled,
                                               std::move(load_column), in.store.storage, path, column);
    } catch (const ArrayError& e) {
        failed.emplace(e);
    }
    if (failed) {
        // A timeout ends the task normally with an absent slot, so the caller can tell it from a
        // failure, which throws.
        if (is_timed_out_zarr_error(*failed)) {
            slot->reset();
            co_return;
        }
        throw Error("Zarr error loading AnnData expression column for gene " + text::debug_str(gene) + " at " +
                    text::debug_str(path) + ": " + failed->debug());
    }
    // Must precede the summaries, which index the column unchecked: with 100 codes and 90 rows,
    // cell 95 would lie past the end.
    check_obs_rows(in.obs_column, in.n_obs, path, values->size());

    std::vector<GeneSummary> out;
    out.reserve(in.categories.size());
    static const auto& kNoCells = *new const std::vector<std::uint32_t>;  // never destroyed
    for (const std::string& category : in.categories) {
        // A category without cells still gets a summary, all zeros, so the list keeps one entry
        // per category in shown order.
        const auto it = in.cells.find(category);
        const std::vector<std::uint32_t>& cells = it == in.cells.end() ? kNoCells : it->second;
        out.push_back(summarize_gene_category(*values, cells, in.cutoff, in.var_column, gene, in.obs_column,
                                              category));
    }
    *slot = std::move(out);
}

}  // namespace zelto::zarr::anndata
