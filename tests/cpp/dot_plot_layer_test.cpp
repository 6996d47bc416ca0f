// The dot plot: gene summaries, the per-gene task with its memo and failures,
// finding genes and grouping cells, the layout, the five sublayers and pick.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "zelto_core/async.hpp"
#include "zelto_core/composite_layers/axis_band_layer.hpp"
#include "zelto_core/composite_layers/legend_colormap_quantitative_layer.hpp"
#include "zelto_core/composite_layers/legend_point_size_quantitative_layer.hpp"
#include "zelto_core/layers/point_layer.hpp"
#include "zelto_core/registry.hpp"
#include "zelto_zarr/error.hpp"
#include "zelto_zarr/layers/adata_zarr_dot_plot_layer.hpp"
#include "zarr_test_storage.hpp"

using namespace zelto;
using namespace zelto::zarr;
namespace dp = zelto::zarr::layers;
using zelto::zarr::anndata::GeneSummary;
using zelto::zarr::layers::AdataZarrDotPlotLayer;
using zelto::zarr::layers::AdataZarrDotPlotLayerParams;

namespace {

constexpr float kDotPlotNaN = std::numeric_limits<float>::quiet_NaN();

using zarr_test::run;

// Prepares the layer from given summaries.
Task<bool> prepared(AdataZarrDotPlotLayer* layer, std::vector<std::string> shown, std::vector<GeneSummary> summaries) {
    // The vectors are taken by value so that they live in the coroutine's frame while it is
    // suspended. The layer is a plain pointer and must outlive the task.
    co_await layer->build_and_prepare(nullptr, std::move(shown), std::move(summaries));
    co_return true;
}

// The two column names match those set in inputs_of, so these records can be compared with what
// the task produces.
GeneSummary summary(std::string gene, std::string category, float sum, std::uint32_t n, std::uint32_t expressing) {
    return GeneSummary{"index", std::move(gene), "cell_type", std::move(category), sum, n, expressing};
}

// Margins are given as left, right, top, bottom and default to zero, which makes the plot area the
// whole view.
ViewParams dot_plot_view_of(std::uint32_t w, std::uint32_t h, MarginParams m = {0.0f, 0.0f, 0.0f, 0.0f}) {
    ViewParams v;
    v.width = w;
    v.height = h;
    v.margins = m;
    return v;
}

// ---- a fake expression matrix for the per-gene task --------------------------

struct FakeMatrix {
    // One value per row of the matrix. It is returned whichever gene is asked for, so tests tell
    // genes apart only by the memo keys.
    std::vector<float> column;
    // Counts attempts, including those that fail.
    int loads = 0;
    // While set, loads throw a copy of this error instead of returning the column.
    std::optional<ArrayError> failure = std::nullopt;
};

// fake_load receives only storage, path and column, so its data has to reach it through this
// global. It owns nothing: a test must point it at its own local matrix before running the task,
// since the previous test's matrix is gone.
FakeMatrix* g_matrix = nullptr;

Task<std::vector<float>> fake_load(std::shared_ptr<ReadableStorage>, std::string path, std::uint64_t column) {
    // Counted before the failure check, so a failed load is visible in the count; memo_sequence
    // relies on that.
    ++g_matrix->loads;
    if (g_matrix->failure) throw *g_matrix->failure;
    // 7 is the column number that the callers below pass in, which shows that it arrives at the
    // loader unchanged.
    EXPECT_EQ(column, 7u) << path;
    co_return g_matrix->column;
}

// Builds task inputs without a storage and with the cutoff left at its default. n_obs is passed
// separately from the column, so a test can make the two lengths disagree.
std::shared_ptr<anndata::GeneSummaryInputs> inputs_of(std::vector<std::string> categories,
                                                      anndata::CellsByCategory cells, std::uint64_t n_obs,
                                                      bool cache) {
    auto in = std::make_shared<anndata::GeneSummaryInputs>();
    in->store.name = "s";
    in->store.location = "{\"store_type\":\"LocalStore\"}";
    in->obs_column = "cell_type";
    in->var_column = "index";
    in->categories = std::move(categories);
    in->cells = std::move(cells);
    in->n_obs = n_obs;
    in->cache_enabled = cache;
    return in;
}

// Runs the task `times` times in one coroutine (so on one worker thread, where
// the memo maps live) and returns the slot of the last run.
Task<anndata::GeneSlot> gene_task(std::shared_ptr<anndata::GeneSummaryInputs> in, std::string gene, int times,
                                  anndata::GeneSlot initial) {
    // The starting content is chosen by the caller, so a test can tell whether a run replaced or
    // cleared what an earlier one had left.
    auto slot = std::make_shared<anndata::GeneSlot>(std::move(initial));
    for (int i = 0; i < times; ++i)
        co_await anndata::load_gene_summaries_for_gene(in, gene, 7, slot, &fake_load);
    co_return *slot;
}

// The memo on one worker thread: loads after two runs, after a run with
// another cutoff, then after a failed and a successful load of another gene.
Task<std::vector<int>> memo_sequence(anndata::CellsByCategory cells) {
    std::vector<int> loads;
    auto on = inputs_of({"A"}, cells, 2, true);
    // The location is part of the memo keys, so a location of its own keeps this sequence apart
    // from entries made by other tests on the same thread.
    on->store.location = "memo-test-location";
    auto slot = std::make_shared<anndata::GeneSlot>();
    co_await anndata::load_gene_summaries_for_gene(on, "MEMO_ON", 7, slot, &fake_load);
    co_await anndata::load_gene_summaries_for_gene(on, "MEMO_ON", 7, slot, &fake_load);
    // The second run must fill the slot from the memo just as the first did from the matrix: 1 + 2
    // = 3.
    EXPECT_EQ(slot->value().at(0).sum, 3.0f);
    loads.push_back(g_matrix->loads);
    // The cutoff is in the summary key but not in the column key. The summary is thus computed
    // anew, while the column still comes from the memo and the load count stays at 1.
    auto other_cutoff = std::make_shared<anndata::GeneSummaryInputs>(*on);
    other_cutoff->cutoff = 1.5f;
    co_await anndata::load_gene_summaries_for_gene(other_cutoff, "MEMO_ON", 7, slot, &fake_load);
    // Only the value 2 lies above 1.5. A summary wrongly reused from the first cutoff would not be
    // noticed by the load count, but it could be here.
    EXPECT_EQ(slot->value().at(0).n_expressing, 1u);
    loads.push_back(g_matrix->loads);
    // A failed load stores nothing.
    g_matrix->failure = ArrayError(ArrayError::Kind::Metadata, "broken");
    bool failed = false;
    try {
        // A gene not used so far, so that the memo cannot answer and the failing loader is
        // reached.
        co_await anndata::load_gene_summaries_for_gene(on, "MEMO_FAIL", 7, slot, &fake_load);
    } catch (const Error&) {
        failed = true;
    }
    EXPECT_TRUE(failed);
    loads.push_back(g_matrix->loads);
    g_matrix->failure.reset();
    // Had the failure been remembered, this call would not reach the loader and the count would
    // stay at 2 instead of rising to 3.
    co_await anndata::load_gene_summaries_for_gene(on, "MEMO_FAIL", 7, slot, &fake_load);
    loads.push_back(g_matrix->loads);
    co_return loads;
}

}  // namespace

// ---- summaries -------------------------------------------------------------------

TEST(GeneSummary, SumsInF64AndCountsStrictlyAboveTheCutoff) {
    struct Case {
        std::vector<float> column;
        std::vector<std::uint32_t> cells;
        float cutoff;
        double sum;
        std::uint32_t expressing;
    };
    // Near 1e8 neighbouring floats are 8 apart, so a float sum would lose the first 1. In double
    // the four values add up to exactly 2 in either order.
    const std::vector<float> big{1e8f, 1.0f, -1e8f, 1.0f};
    // Twice this value is about 6e38, above the float maximum of about 3.4e38, so the expected sum
    // has to be held as a double.
    const double wide = 3e38f;
    const Case cases[] = {
        {{1, 2, 3}, {}, 0.0f, 0.0, 0},
        // equal to the cutoff does not count
        {{0.5f, 0.5f, 0.6f}, {0, 1, 2}, 0.5f, 1.0 + static_cast<double>(0.6f), 1},
        {{0, 0, 0}, {0, 2}, 0.0f, 0.0, 0},
        {big, {0, 1, 2, 3}, 0.0f, 2.0, 3},                // no cell lost beside 1e8, in any order
        {big, {1, 3, 0, 2}, 0.0f, 2.0, 3},
        {{3e38f, 3e38f}, {0, 1}, 0.0f, 2 * wide, 2},      // beyond f32, finite in f64
        {{1, kDotPlotNaN, 3}, {0, 2}, 0.0f, 4.0, 2},             // only the listed cells
        {{1, kDotPlotNaN, 3}, {0, 1}, 0.0f, kDotPlotNaN, 1},             // NaN never expresses and spoils the sum
        {{1, 2, 3}, {0, 1, 2}, kDotPlotNaN, 6.0, 0},             // a NaN cutoff counts no cell
        {{-1, -2}, {0, 1}, -1.5f, -3.0, 1},
    };
    for (const Case& c : cases) {
        const GeneSummary s = anndata::summarize_gene_category(c.column, c.cells, c.cutoff, "sym", "CD3E", "ct", "B");
        // The number of cells is the length of the list, so cells holding NaN are counted too.
        EXPECT_EQ(s.n_cells, c.cells.size());
        EXPECT_EQ(s.n_expressing, c.expressing);
        // NaN is not equal to itself, so this case cannot go through EXPECT_EQ.
        if (std::isnan(c.sum)) EXPECT_TRUE(std::isnan(s.sum));
        else EXPECT_EQ(s.sum, c.sum);
        EXPECT_EQ(s.var_column, "sym");
        EXPECT_EQ(s.var_name, "CD3E");
        EXPECT_EQ(s.obs_column, "ct");
        EXPECT_EQ(s.obs_value, "B");
    }
}

TEST(GeneSummary, MemoKeysAndMatrixPaths) {
    EXPECT_EQ(anndata::matrix_path(std::nullopt), "/X");
    EXPECT_EQ(anndata::matrix_path(std::string("counts")), "/layers/counts");
    // The text is the shortest decimal that names the float, without an exponent: 0.1f gives 0.1
    // and not the digits of its widened value, and 1e-7f is written out in full.
    EXPECT_EQ(anndata::cutoff_text(0.0f), "0");
    EXPECT_EQ(anndata::cutoff_text(0.5f), "0.5");
    EXPECT_EQ(anndata::cutoff_text(1e-7f), "0.0000001");
    EXPECT_EQ(anndata::cutoff_text(0.1f), "0.1");
    auto in = inputs_of({}, {}, 0, true);
    in->cutoff = 0.25f;
    // The column key holds neither category nor cutoff, so one loaded column serves all of them.
    // The store's generation is included, so entries made under another generation do not match.
    EXPECT_EQ(anndata::expression_column_key(*in, "/X", "CD3E"),
              (cache::MemoKey{"dotplot_expr", "s", in->store.location, std::to_string(in->store.generation), "/X", "index", "CD3E"}));
    // A summary also depends on the grouping column, the category and the cutoff, so all three are
    // added. The differing first part keeps the two kinds of entry apart.
    EXPECT_EQ(anndata::gene_summary_key(*in, "/layers/counts", "CD3E", "B"),
              (cache::MemoKey{"dotplot_gene_summary", "s", in->store.location, std::to_string(in->store.generation),
                              "/layers/counts", "index", "CD3E", "cell_type", "B", "0.25"}));
}

TEST(GeneSummary, TaskSummarisesEveryShownCategoryInOrder) {
    FakeMatrix m{{1.0f, 0.0f, 3.0f, 0.5f, 2.0f}};
    g_matrix = &m;
    // "T" has no cells, "NK" is not in the map at all.
    auto in = inputs_of({"B", "T", "NK", "A"}, {{"A", {0, 1}}, {"B", {2, 3, 4}}, {"T", {}}}, 5, false);
    in->cutoff = 0.5f;
    // B sums rows 2 to 4: 3 + 0.5 + 2 = 5.5, with two values above 0.5. A sums rows 0 and 1 to 1,
    // with one above. The result follows the order of the categories, not that of the map, and a
    // category without cells still gets a record of zeros.
    const anndata::GeneSlot slot = run(gene_task(in, "CD3E", 1, std::nullopt));
    ASSERT_TRUE(slot);
    const std::vector<GeneSummary> expected{
        {"index", "CD3E", "cell_type", "B", 5.5f, 3, 2},
        {"index", "CD3E", "cell_type", "T", 0.0f, 0, 0},
        {"index", "CD3E", "cell_type", "NK", 0.0f, 0, 0},
        {"index", "CD3E", "cell_type", "A", 1.0f, 2, 1},
    };
    EXPECT_EQ(*slot, expected);

    // No categories: a present, empty list.
    EXPECT_EQ(run(gene_task(inputs_of({}, {}, 5, false), "CD3E", 1, std::nullopt)), anndata::GeneSlot(std::vector<GeneSummary>{}));
}

TEST(GeneSummary, MemoServesTheColumnAndSummariesOnlyWhenSwitchedOn) {
    FakeMatrix m{{1.0f, 2.0f}};
    g_matrix = &m;
    const anndata::CellsByCategory cells{{"A", {0, 1}}};
    // With the memo off, two runs in the same coroutine must load twice.
    run(gene_task(inputs_of({"A"}, cells, 2, false), "MEMO_OFF", 2, std::nullopt));
    EXPECT_EQ(m.loads, 2);

    // The sequence reports running totals, so the count has to start again from zero.
    m.loads = 0;
    // One load serves both runs and the other cutoff (1, 1); the failed attempt makes 2 and the
    // retry 3.
    EXPECT_EQ(run(memo_sequence(cells)), (std::vector<int>{1, 1, 2, 3}));
}

TEST(GeneSummary, TaskFailuresAndTimeOuts) {
    FakeMatrix m{{1.0f, 2.0f}};
    g_matrix = &m;
    // Content from an earlier run, used to show that a load that is not ready clears the slot
    // instead of leaving old summaries in place.
    const std::vector<GeneSummary> old{summary("G", "A", 1, 1, 1)};

    // Not ready: the slot becomes absent, whatever it held.
    m.failure = ArrayError::from_storage(make_storage_error());
    EXPECT_FALSE(run(gene_task(inputs_of({"A"}, {}, 2, false), "G", 1, old)));

    // Unlike the storage error above, a missing node is a real failure and must reach the caller
    // as an exception.
    m.failure = ArrayError(ArrayError::Kind::NodeNotFound, "no array at /X/data");
    try {
        // The quote inside the gene name checks that names are escaped in the message.
        run(gene_task(inputs_of({"A"}, {}, 2, false), "G\"1", 1, std::nullopt));
        FAIL();
    } catch (const ArrayError&) {
        // Handlers are tried in order, so this one has to stand before the general Error handler
        // to see an unwrapped array error.
        FAIL() << "the array error is wrapped";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Zarr error loading AnnData expression column for gene \"G\\\"1\" at \"/X\": " +
                      ArrayError(ArrayError::Kind::NodeNotFound, "no array at /X/data").debug());
    }

    // Codes beyond the matrix's rows.
    m.failure.reset();
    try {
        // Cell 2 exists by n_obs = 3, but the column has only rows 0 and 1. The task has to
        // compare the lengths before summing, or it would read past the end of the column.
        run(gene_task(inputs_of({"A"}, {{"A", {0, 2}}}, 3, false), "G", 1, std::nullopt));
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "AnnData obs column \"cell_type\" has 3 codes but the expression matrix at \"/X\" has 2 rows");
    }
}

// ---- genes and cells ------------------------------------------------------------

TEST(DotPlotData, FindGenesLastDuplicateWinsAndMissingGenesAreSkipped) {
    const std::vector<std::string> var{"A", "B", "A", "C"};
    // The result follows the request, including its repeats. A occurs at 0 and 2 in the variable
    // names, and the later index is used.
    const auto found = dp::find_genes(var, {"C", "missing", "A", "C"});
    const std::vector<std::pair<std::string, std::uint64_t>> expected{{"C", 3}, {"A", 2}, {"C", 3}};
    EXPECT_EQ(found, expected);
    EXPECT_TRUE(dp::find_genes(var, {}).empty());
}

TEST(DotPlotData, GroupCellsByCode) {
    // In the first case below, cell 4 has code 1, the earlier T, and ends up in no group: a
    // repeated label stands for its last code only. Cell 1 has code -1 and belongs to no category.
    const std::vector<std::string> categories{"B", "T", "NK", "T"};  // "T" repeated: code 3 wins
    struct Case {
        NumericData codes;
        std::vector<std::string> shown;
        anndata::CellsByCategory expected;
    };
    // Codes outside the category list, such as 9 or -5, are left out, and a shown name given twice
    // makes one entry. Among the float codes 0.9 is cut to 0 and NaN counts as 0, but -0.5 is
    // treated as negative and dropped. Shown names that are not categories get an empty list.
    const Case cases[] = {
        {NumericData(std::vector<std::int8_t>{0, -1, 2, 3, 1, 0}),
         {"NK", "B", "T", "absent"},
         {{"NK", {2}}, {"B", {0, 5}}, {"T", {3}}, {"absent", {}}}},
        {NumericData(std::vector<std::int64_t>{2, 2, 9, -5}), {"NK", "NK"}, {{"NK", {0, 1}}}},
        {NumericData(std::vector<float>{0.9f, kDotPlotNaN, 1e10f, -0.5f}), {"B"}, {{"B", {0, 1}}}},
        {NumericData(std::vector<std::uint16_t>{}), {"B"}, {{"B", {}}}},
        {NumericData(std::vector<std::int32_t>{0, 1}), {}, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(dp::group_cells(categories, c.codes, c.shown), c.expected);
}

// ---- layout ---------------------------------------------------------------------

TEST(DotPlotLayout, BandsRadiiAndColourDomain) {
    AdataZarrDotPlotLayerParams p;
    // A gene without any summary still takes up a band. Four bands over 200 pixels are 50 wide,
    // which puts the centre of G4 at 175 rather than at 125.
    p.var_names = {"G1", "G2", "missing", "G4"};
    const std::vector<std::string> shown{"A", "B"};
    const std::vector<GeneSummary> s{summary("G1", "A", 2.0f, 4, 1), summary("G1", "B", 0.0f, 0, 0),
                                     summary("G4", "B", 9.0f, 3, 3)};
    // Plot area 200 x 100 inside margins (left 30, right 70, top 20, bottom 80).
    const ViewParams view = dot_plot_view_of(300, 200, MarginParams{30.0f, 70.0f, 20.0f, 80.0f});
    const auto l = dp::compute_dot_plot_layout(view, p, shown, s);
    EXPECT_EQ(l.plot_w, 200.0f);
    EXPECT_EQ(l.plot_h, 100.0f);
    // Gene bands 50 wide, category bands 50 high: max radius 50 * 0.5 * 0.9.
    EXPECT_EQ(l.max_radius, 50.0f * 0.5f * 0.9f);
    EXPECT_EQ(l.x, (std::vector<float>{25.0f, 25.0f, 175.0f}));
    EXPECT_EQ(l.y, (std::vector<float>{25.0f, 75.0f, 75.0f}));
    // The radius is the expressing fraction times the largest radius: 1 of 4, no cells at all, and
    // 3 of 3. Zero cells must give 0, not the NaN of 0 / 0.
    EXPECT_EQ(l.radius, (std::vector<float>{0.25f * 22.5f, 0.0f, 22.5f}));
    // Sum over cells: 2 / 4, zero for the empty category, and 9 / 3.
    EXPECT_EQ(l.mean, (std::vector<float>{0.5f, 0.0f, 3.0f}));
    // The category without cells stays out of the colour domain.
    EXPECT_EQ(l.color_lo, 0.5f);
    EXPECT_EQ(l.color_hi, 3.0f);
    EXPECT_EQ(l.color_scale, (d3::ScaleLinear{{0.5, 3.0}, {0.0, 1.0}, false}));
    // The size legend starts at a fraction of 0.2, not at 0, so its smallest dot still has a
    // visible radius of 0.2 * 22.5 = 4.5.
    EXPECT_EQ(l.size_legend_scale.domain, (std::array<double, 2>{0.2, 1.0}));
    EXPECT_DOUBLE_EQ(l.size_legend_scale.range[0], 0.2 * 22.5);
    EXPECT_EQ(l.size_legend_scale.range[1], 22.5);

    // Swapped: genes along y (100 / 4 high), categories along x (200 / 2 wide).
    p.swap_axes = true;
    const auto t = dp::compute_dot_plot_layout(view, p, shown, s);
    EXPECT_EQ(t.x, (std::vector<float>{50.0f, 150.0f, 150.0f}));
    EXPECT_EQ(t.y, (std::vector<float>{12.5f, 12.5f, 87.5f}));
    // The smaller of the two band sizes sets the radius, here the gene bands of 25 against 100. In
    // the first layout both were 50, so only this check tells them apart.
    EXPECT_EQ(t.max_radius, 25.0f * 0.5f * 0.9f);

    // The layer's bounds replace the view's margins; absent sides count 0.
    p.swap_axes = false;
    // The plot stays 200 x 100, since 300 - 100 and 200 - 100 give the same lengths as before; the
    // offsets checked below show which margins were used.
    p.bounds = MarginParams{100.0f, std::nullopt, std::nullopt, 100.0f};
    const auto b = dp::compute_dot_plot_layout(view, p, shown, s);
    EXPECT_EQ(b.plot_w, 200.0f);
    EXPECT_EQ(b.plot_h, 100.0f);
    EXPECT_EQ(b.right, 0.0f);
    EXPECT_EQ(b.left, 100.0f);
}

TEST(DotPlotLayout, DegenerateCases) {
    AdataZarrDotPlotLayerParams p;
    p.var_names = {"G"};
    struct Case {
        ViewParams view;
        std::vector<std::string> shown;
        std::vector<GeneSummary> summaries;
        float plot_w, max_radius, lo, hi;
    };
    const float nan_margin = std::numeric_limits<float>::quiet_NaN();
    // A plot length never falls below 1 and the largest radius never below 1, even where the band
    // alone would give 0.45. The first case has no categories, yet its radius is 100 * 0.5 * 0.9,
    // as if there were one band. A colour domain with no finite mean to use falls back to 0 and 1,
    // while a single mean gives equal ends.
    const Case cases[] = {
        // No summaries: colour domain [0, 1].
        {dot_plot_view_of(100, 100), {}, {}, 100.0f, 45.0f, 0.0f, 1.0f},
        // Narrower than its margins: plot length 1 and the radius floor.
        {dot_plot_view_of(100, 100, {80.0f, 80.0f, 0.0f, 0.0f}), {"A"}, {summary("G", "A", 4.0f, 2, 1)}, 1.0f, 1.0f, 2.0f, 2.0f},
        // A margin that is not a number gives a plot length of 1.
        {dot_plot_view_of(100, 100, {nan_margin, 0.0f, 0.0f, 0.0f}), {"A"}, {summary("G", "A", 1.0f, 1, 1)}, 1.0f, 1.0f, 1.0f,
         1.0f},
        // Only means that are not numbers, or only categories without cells.
        {dot_plot_view_of(100, 100), {"A"}, {summary("G", "A", kDotPlotNaN, 2, 0)}, 100.0f, 45.0f, 0.0f, 1.0f},
        {dot_plot_view_of(100, 100), {"A", "B"}, {summary("G", "A", 0.0f, 0, 0), summary("G", "B", 0.0f, 0, 0)}, 100.0f, 22.5f,
         0.0f, 1.0f},
        // An infinite mean.
        {dot_plot_view_of(100, 100), {"A"}, {summary("G", "A", std::numeric_limits<float>::infinity(), 1, 1)}, 100.0f, 45.0f,
         0.0f, 1.0f},
    };
    for (const Case& c : cases) {
        const auto l = dp::compute_dot_plot_layout(c.view, p, c.shown, c.summaries);
        EXPECT_EQ(l.plot_w, c.plot_w);
        EXPECT_EQ(l.max_radius, c.max_radius);
        EXPECT_EQ(l.color_lo, c.lo);
        EXPECT_EQ(l.color_hi, c.hi);
        EXPECT_EQ(l.x.size(), c.summaries.size());
    }
}

// ---- sublayers and pick -----------------------------------------------------------

TEST(DotPlotSublayers, IdsTitlesAxesAndLegendBounds) {
    AdataZarrDotPlotLayerParams p;
    p.layer_id = "dp";
    p.var_names = {"G1", "G2"};
    p.cmap = QuantitativeColormap::Magma;
    // All four sides differ from the view's margins below, so a sublayer that took the view's
    // values would be noticed.
    p.bounds = MarginParams{10.0f, 60.0f, 15.0f, 20.0f};
    const std::vector<std::string> shown{"A", "B", "C"};
    const ViewParams view = dot_plot_view_of(400, 300, MarginParams{1.0f, 2.0f, 3.0f, 4.0f});
    const std::vector<GeneSummary> s{summary("G2", "C", 1.0f, 1, 1)};
    const auto layout = dp::compute_dot_plot_layout(view, p, shown, s);
    const auto subs = dp::build_dot_plot_sublayers(view, p, shown, layout);
    // The order is fixed: dots, x axis, y axis, colour legend, size legend. The casts below depend
    // on it, and give null if another type sits in a slot.
    ASSERT_EQ(subs.size(), 5u);

    const auto* dots = dynamic_cast<const zelto::layers::PointLayer*>(subs[0].get());
    ASSERT_TRUE(dots);
    EXPECT_EQ(dots->params().layer_id, "dp_point_sublayer");
    EXPECT_EQ(dots->params().bounds->margin_right, 60.0f);
    EXPECT_EQ(dots->params().data_unit_mode_x, UnitsMode::Pixels);
    EXPECT_EQ(dots->params().position_x.len(), 1u);
    // The alternative is picked by its index in the variant, so this line has to change if the
    // alternatives are reordered. std::get throws if fill_color holds a different one.
    const auto& fill = std::get<5>(dots->params().fill_color->value);
    EXPECT_EQ(fill.colormap, QuantitativeColormap::Magma);
    // With one summary, the lowest and highest mean coincide.
    EXPECT_EQ(fill.domain, (std::pair<float, float>{1.0f, 1.0f}));

    const auto* x_axis = dynamic_cast<const composite_layers::AxisBandLayer*>(subs[1].get());
    const auto* y_axis = dynamic_cast<const composite_layers::AxisBandLayer*>(subs[2].get());
    ASSERT_TRUE(x_axis && y_axis);
    EXPECT_EQ(x_axis->params().layer_id, "dp_x_axis_sublayer");
    EXPECT_EQ(x_axis->params().position, composite_layers::AxisPosition::Bottom);
    // The axis shows all requested genes, including G1, which has no summary and hence no dot.
    EXPECT_EQ(x_axis->params().domain.get(), p.var_names);
    EXPECT_EQ(y_axis->params().layer_id, "dp_y_axis_sublayer");
    EXPECT_EQ(y_axis->params().position, composite_layers::AxisPosition::Left);
    EXPECT_EQ(y_axis->params().domain.get(), shown);

    const auto* color = dynamic_cast<const composite_layers::LegendColormapQuantitativeLayer*>(subs[3].get());
    ASSERT_TRUE(color);
    EXPECT_EQ(color->params().layer_id, "dp_legend_sublayer");
    EXPECT_EQ(color->params().title, "Mean expression");
    EXPECT_EQ(color->params().colormap, QuantitativeColormap::Magma);
    EXPECT_EQ(color->params().orientation, composite_layers::BarOrientation::Horizontal);
    // The ramp ends half a label (6 px) short of the size legend's strip, so
    // that the end label, centred on it, stays inside the output.
    EXPECT_EQ(color->params().bounds, (MarginParams{345.0f, 11.0f, 15.0f, 0.0f}));
    // Legend and dots must use the same scale, or the ramp would not match the colours in the
    // plot.
    EXPECT_EQ(color->params().scale, layout.color_scale);

    const auto* size = dynamic_cast<const composite_layers::LegendPointSizeQuantitativeLayer*>(subs[4].get());
    ASSERT_TRUE(size);
    EXPECT_EQ(size->params().layer_id, "dp_size_legend_sublayer");
    EXPECT_EQ(size->params().title, "Fraction expressing");
    EXPECT_EQ(size->params().orientation, composite_layers::BarOrientation::Vertical);
    // The plot ends at 400 - 60 = 340 and a gap of 5 follows on both sides of the strip, so left
    // is 345 and right 5. The top is the layout's 15 plus 80 for the colour legend above it.
    EXPECT_EQ(size->params().bounds, (MarginParams{345.0f, 5.0f, 95.0f, 0.0f}));
    EXPECT_EQ(size->params().scale, layout.size_legend_scale);
    EXPECT_EQ(size->params().num_steps, 4u);

    // Swapped axes exchange the domains; a right margin narrower than the
    // gaps leaves the legends an empty strip at the right edge.
    p.swap_axes = true;
    // Without bounds the view's margins apply, and this view has none, so the plot reaches the
    // right edge.
    p.bounds.reset();
    const ViewParams narrow = dot_plot_view_of(400, 300);
    const auto swapped =
        dp::build_dot_plot_sublayers(narrow, p, shown, dp::compute_dot_plot_layout(narrow, p, shown, s));
    EXPECT_EQ(dynamic_cast<const composite_layers::AxisBandLayer*>(swapped[1].get())->params().domain.get(), shown);
    EXPECT_EQ(dynamic_cast<const composite_layers::AxisBandLayer*>(swapped[2].get())->params().domain.get(),
              p.var_names);
    // The left side would be 400 + 5, beyond the view. It is held at 400 - 11 = 389 here and at
    // 400 - 5 = 395 for the size legend, so the width is 0 and not negative.
    EXPECT_EQ(dynamic_cast<const composite_layers::LegendColormapQuantitativeLayer*>(swapped[3].get())->params().bounds,
              (MarginParams{389.0f, 11.0f, 0.0f, 0.0f}));
    EXPECT_EQ(dynamic_cast<const composite_layers::LegendPointSizeQuantitativeLayer*>(swapped[4].get())->params().bounds,
              (MarginParams{395.0f, 5.0f, 80.0f, 0.0f}));
}

TEST(DotPlotLayer, FactoryPrepareFromSummariesAndPick) {
    {
        const auto types = registered_layer_types();
        // The factory is called directly below, so only this check shows that the layer can also
        // be found by its type name.
        EXPECT_NE(std::find(types.begin(), types.end(), "AdataZarrDotPlotLayer"), types.end());
    }
    ViewParams view = dot_plot_view_of(200, 100, MarginParams{0.0f, 100.0f, 0.0f, 0.0f});
    const Json params = Json::parse(R"({"layer_id": "d", "store_name": "s", "var_names": ["G1", "G2"],
                                        "title": "unused", "cache_data": false})");
    LayerBox box = dp::make_adata_zarr_dot_plot_layer(params, view);
    // The box keeps ownership; the plain pointer is valid only as long as the box lives.
    auto* layer = dynamic_cast<AdataZarrDotPlotLayer*>(box.get());
    ASSERT_TRUE(layer);
    EXPECT_EQ(layer->store_name(), "s");
    // These three keys are missing from the JSON, so the values are the defaults.
    EXPECT_EQ(layer->params().groupby, "bulk_labels");
    EXPECT_EQ(layer->params().layer, "X");
    EXPECT_EQ(layer->params().cmap, QuantitativeColormap::Viridis);
    // Nothing before preparation.
    EXPECT_FALSE(layer->pick(25.0f, 75.0f, std::nullopt));

    // Two genes over a 100 x 100 plot area, one category: dots at (25, 50) and (75, 50).
    ASSERT_TRUE(run(prepared(layer, {"A"}, {summary("G1", "A", 1.0f, 3, 1), summary("G2", "A", 0.0f, 0, 0)})));
    ASSERT_EQ(layer->sublayers().size(), 5u);
    auto picked = layer->pick(20.0f, 50.0f, std::nullopt);
    ASSERT_TRUE(picked);
    // The pick carries the id of the dot sublayer, not the id "d" of the composite layer.
    EXPECT_EQ(picked->layer_id, "d_point_sublayer");
    EXPECT_EQ(picked->info, (InfoMap{{"var_name", "G1"}, {"obs_value", "A"}, {"mean_expression", "0.33333334"},
                                     {"fraction_expressing", "0.33333334"}}));
    // This dot has no cells and so radius 0, yet a point 5 pixels away still finds it: picking is
    // not limited to the drawn circle. Its mean and fraction are reported as 0.
    picked = layer->pick(80.0f, 50.0f, std::nullopt);
    ASSERT_TRUE(picked);
    EXPECT_EQ(picked->info.at("mean_expression"), "0");
    EXPECT_EQ(picked->info.at("fraction_expressing"), "0");
    // Outside the plot area (the legend strip) the dots have no answer.
    EXPECT_FALSE(layer->pick(150.0f, 50.0f, std::nullopt));
}

TEST(DotPlotLayer, ParametersAndStoreNames) {
    const ViewParams view = dot_plot_view_of(100, 100);
    struct Case {
        const char* params;
        const char* message;
    };
    // Variant names are case-sensitive, so the lower-case colormap is refused. The array form has
    // thirteen positions and a fourteenth value is an error. An empty object gets as far as the
    // store check, which means that no other key is required.
    const Case cases[] = {
        {"7", "invalid type: integer `7`, expected struct AdataZarrDotPlotLayerParams"},
        {R"({"store_name": "s", "cmap": "viridis"})", "unknown variant `viridis`"},
        {R"({"store_name": "s", "var_names": "G"})", "invalid type: string \"G\", expected a sequence"},
        {R"(["", null, false, "Viridis", null, 0.0, "s", "X", "g", null, [], null, true, 1])",
         "invalid length 14, expected fewer elements in array"},
        {R"({})", "A Zarr layer requires a `store_name` present in the top-level `stores` map, but no `stores` were "
                  "provided."},
    };
    for (const Case& c : cases) {
        try {
            dp::make_adata_zarr_dot_plot_layer(Json::parse(c.params), view);
            // Records the failure without leaving the test, so the remaining cases still run.
            ADD_FAILURE() << c.params;
        } catch (const Error& e) {
            // Only a part of the message is searched for, because some messages go on, for
            // instance with further detail after the unknown variant.
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
    // The array form, by position, with the trailing keys left off.
    LayerBox box = dp::make_adata_zarr_dot_plot_layer(
        Json::parse(R"(["id", null, true, "Jet", "t", 0.5, "s", "counts", "leiden", ["1", "0"], ["G"]])"), view);
    // The cast to a reference throws if the layer has another type. p refers into the layer owned
    // by box, so box must stay alive for the checks below.
    const auto& p = dynamic_cast<AdataZarrDotPlotLayer&>(*box).params();
    EXPECT_EQ(p.layer_id, "id");
    EXPECT_TRUE(p.swap_axes);
    EXPECT_EQ(p.cmap, QuantitativeColormap::Jet);
    EXPECT_EQ(p.expression_cutoff, 0.5f);
    EXPECT_EQ(p.layer, "counts");
    EXPECT_EQ(p.groupby, "leiden");
    // The given order is kept and not sorted, since it decides the order of the bands.
    EXPECT_EQ(p.categories, (std::vector<std::string>{"1", "0"}));
    EXPECT_EQ(p.var_names, (std::vector<std::string>{"G"}));
    // The array stops after the genes, so the last two fields take their defaults: no symbol
    // column, and caching on.
    EXPECT_FALSE(p.gene_symbols);
    EXPECT_TRUE(p.cache_data);
}
