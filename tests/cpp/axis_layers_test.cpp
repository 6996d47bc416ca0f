/*
 * Checks how composite layers prepare their sublayers, how linear axes choose and label ticks, and
 * where axes and bar plots put their marks. The tick tests pass a domain to resolve_ticks and its
 * result to resolve_tick_labels. The geometry tests give a view and parameters to a layer, call
 * build_sublayers, cast the entries to their concrete types and compare the stored coordinates;
 * nothing is drawn. The position in the returned list matters: an axis gives its line before its
 * text, a bar plot its rectangles before the quantitative and then the categorical axis. Only the
 * preparation tests run coroutines, with a null GPU context.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <cmath>
#include <future>
#include <string>
#include <vector>

#include "zelto_core/async.hpp"
#include "zelto_core/composite_layer.hpp"
#include "zelto_core/composite_layers/axis_band_layer.hpp"
#include "zelto_core/composite_layers/axis_linear_layer.hpp"
#include "zelto_core/composite_layers/bar_plot_layer.hpp"
#include "zelto_core/layers/line_layer.hpp"
#include "zelto_core/layers/rect_layer.hpp"
#include "zelto_core/layers/text_layer.hpp"

using namespace zelto;
using namespace zelto::composite_layers;

namespace {

// Starts the task as a coroutine and blocks the calling thread until its completion handler has
// filled the promise. There is no time limit, so a task that never completes hangs the test. T has
// to be default constructible, because asio passes an empty value beside an exception.
template <class T>
T axis_run(Task<T> t) {
    auto strand = rt::make_strand();
    std::promise<T> p;
    auto f = p.get_future();
    asio::co_spawn(strand, std::move(t), [&p](std::exception_ptr e, T v) {
        // The exception is looked at first: when it is set, v is only the default value and says
        // nothing about the task.
        if (e) p.set_exception(e);
        else p.set_value(std::move(v));
    });
    // Rethrows on the test's thread what the task threw, so GoogleTest can report it.
    return f.get();
}

// ---- composite base ------------------------------------------------------------

// Records when its operations start and end; its preparation waits a little.
class Recording final : public PreparedAndDraw {
public:
    // The log is borrowed: several Recordings append to the one vector of the test, which has to
    // outlive them. The name tells their entries apart.
    Recording(std::vector<std::string>* log, std::string name, PrepareResult result)
        : log_(log), name_(std::move(name)), result_(result) {}

    // The entries before and after the wait bracket the preparation. If the next sublayer were
    // started without waiting for this one, its "start" would land between them, and the log would
    // show it.
    Task<PrepareResult> prepare(const gpu::GpuContext*) override {
        log_->push_back(name_ + " start");
        // Built on the coroutine's own executor, so the coroutine resumes where it was started and
        // the log is not touched from elsewhere.
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
        co_await t.async_wait(asio::use_awaitable);
        log_->push_back(name_ + " end");
        co_return result_;
    }
    Task<void> draw_svg(two::svg::SvgContext&) override {
        log_->push_back(name_ + " svg");
        co_return;
    }
    // The co_return makes this empty body a coroutine. Without it the function would be an
    // ordinary one that ends without returning its Task.
    Task<void> draw_gpu(const gpu::GpuContext&, WGPURenderPassEncoder) override { co_return; }

private:
    std::vector<std::string>* log_;
    std::string name_;
    PrepareResult result_;
};

// With nothing to prepare there is nothing left to wait for, so Complete is the result an empty
// list starts from.
TEST(CompositeLayer, EmptyListPreparesComplete) {
    composite_layer::Sublayers none;
    EXPECT_EQ(axis_run(composite_layer::base_prepare_composite_layer(none, nullptr)), PrepareResult::Complete);
}

// The Incomplete sublayer stands in the middle, so neither the first nor the last result alone
// gives the expected answer. The log also shows that "c" is still prepared after "b" came back
// Incomplete.
TEST(CompositeLayer, PreparesOneAfterAnotherAndCombinesResults) {
    std::vector<std::string> log;
    composite_layer::Sublayers list;
    list.push_back(std::make_unique<Recording>(&log, "a", PrepareResult::Complete));
    list.push_back(std::make_unique<Recording>(&log, "b", PrepareResult::Incomplete));
    list.push_back(std::make_unique<Recording>(&log, "c", PrepareResult::Complete));
    EXPECT_EQ(axis_run(composite_layer::base_prepare_composite_layer(list, nullptr)), PrepareResult::Incomplete);
    EXPECT_EQ(log, (std::vector<std::string>{"a start", "a end", "b start", "b end", "c start", "c end"}));
}

// ---- tick generation -----------------------------------------------------------

AxisLinearLayer axis(AxisLinearLayerParams p = {}) { return AxisLinearLayer(ViewParams{}, std::move(p)); }

// Takes the whole run of ticks rather than one value, because the number of decimals depends on
// what the neighbours would read.
std::vector<std::string> labels_of(const AxisLinearLayer& a, const std::vector<double>& ticks) {
    return a.resolve_tick_labels(ticks);
}

// The ends are given in drawing order, so d0 may be the larger one; the ticks then run downwards.
// An empty list of labels stands for a domain without ticks.
struct TickCase {
    double d0, d1;
    std::vector<std::string> labels;
};

class GeneratedTicks : public ::testing::TestWithParam<TickCase> {};

TEST_P(GeneratedTicks, LabelsInOrder) {
    const TickCase& c = GetParam();
    const AxisLinearLayer a = axis();
    EXPECT_EQ(labels_of(a, a.resolve_ticks(c.d0, c.d1)), c.labels);
}

// The labels show the step as well: [0, 7] is walked in halves and gives 15 ticks, with the whole
// numbers printed without decimals. From 1e6 on the exponent form is used, and there the decimals
// count in the mantissa: steps of 10 at 1e6 are 0.00001 of it, hence the five decimals in
// "1.00001e6". Equal ends, a NaN end and an infinite end give no ticks.
INSTANTIATE_TEST_SUITE_P(
    AxisLinearLayer, GeneratedTicks,
    ::testing::Values(
        TickCase{0, 1, {"0", "0.10", "0.20", "0.30", "0.40", "0.50", "0.60", "0.70", "0.80", "0.90", "1"}},
        TickCase{0, 100, {"0", "10", "20", "30", "40", "50", "60", "70", "80", "90", "100"}},
        TickCase{0, 7, {"0", "0.50", "1", "1.50", "2", "2.50", "3", "3.50", "4", "4.50", "5", "5.50", "6",
                        "6.50", "7"}},
        TickCase{10, 0, {"10", "9", "8", "7", "6", "5", "4", "3", "2", "1", "0"}},
        TickCase{1e6, 5e6, {"1.00e6", "1.50e6", "2.00e6", "2.50e6", "3.00e6", "3.50e6", "4.00e6", "4.50e6",
                            "5.00e6"}},
        // Two decimals would read "0.00" from 0.001 on: the fixed labels take
        // four, the exponent labels keep two.
        TickCase{0, 0.003, {"0", "2.00e-4", "4.00e-4", "6.00e-4", "8.00e-4", "0.0010", "0.0012", "0.0014",
                            "0.0016", "0.0018", "0.0020", "0.0022", "0.0024", "0.0026", "0.0028", "0.0030"}},
        TickCase{0, 0.05, {"0", "0.005", "0.010", "0.015", "0.020", "0.025", "0.030", "0.035", "0.040", "0.045",
                           "0.050"}},
        TickCase{1000.002, 1000.01, {"1000.002", "1000.003", "1000.004", "1000.005", "1000.006", "1000.007",
                                     "1000.008", "1000.009", "1000.010"}},
        TickCase{1e6, 1e6 + 100, {"1.00000e6", "1.00001e6", "1.00002e6", "1.00003e6", "1.00004e6", "1.00005e6",
                                  "1.00006e6", "1.00007e6", "1.00008e6", "1.00009e6", "1.00010e6"}},
        TickCase{-1e-5, 1e-5, {"-1.00e-5", "-8.00e-6", "-6.00e-6", "-4.00e-6", "-2.00e-6", "0", "2.00e-6",
                               "4.00e-6", "6.00e-6", "8.00e-6", "1.00e-5"}},
        TickCase{-3, 3, {"-3", "-2.50", "-2", "-1.50", "-1", "-0.50", "0", "0.50", "1", "1.50", "2", "2.50", "3"}},
        TickCase{-2, 2, {"-2", "-1.50", "-1", "-0.50", "0", "0.50", "1", "1.50", "2"}},
        TickCase{5, 5, {}}, TickCase{0, NAN, {}}, TickCase{0, INFINITY, {}},
        // A span beyond the f64 range gives an infinite step and one tick that is not a number.
        TickCase{-1e308, 1e308, {"NaN"}}));

// Domains whose ends are not within round-off of a multiple of the step:
// their first and last ticks and their count stay as they are.
struct TickRun {
    // The ends are in drawing order, n counts the ticks, and first and last are compared as exact
    // doubles. That is why a row holds -0.6000000000000001, which is what 3 * 0.2 gives, and not
    // -0.6.
    double d0, d1;
    std::size_t n;
    double first, last;
};

// The size is asserted first because front() and back() need a tick; n therefore has to be at
// least 1. A failed ASSERT leaves only this helper, so the caller's remaining runs are still
// checked. -0.0 and 0.0 compare equal here, so the sign of a zero is not covered.
void expect_ticks(const TickRun& r) {
    const std::vector<double> t = axis().resolve_ticks(r.d0, r.d1);
    ASSERT_EQ(t.size(), r.n) << r.d0 << " " << r.d1;
    EXPECT_EQ(t.front(), r.first) << r.d0 << " " << r.d1;
    EXPECT_EQ(t.back(), r.last) << r.d0 << " " << r.d1;
}

TEST(AxisLinearLayer, TicksOfDomainsAwayFromAMultipleOfTheStep) {
    const TickRun runs[] = {
        // negative
        {-7.3, -1.2, 12, -7.0, -1.5},
        {-1000, -10, 10, -1000.0, -100.0},
        // reversed
        {9, -3, 13, 9.0, -3.0},
        {-0.5, -2.5, 10, -0.6000000000000001, -2.4000000000000004},
        {7, 0.0001, 14, 7.0, 0.5},
        // large
        {123456.7, 987654.3, 8, 200000.0, 900000.0},
        {0, 6e9, 13, 0.0, 6e9},
        {1e15, 1.5e15, 11, 1e15, 1.5e15},
        // tiny
        {1e-9, 3e-9, 11, 1e-9, 3e-9},
        {-2e-12, 5e-12, 15, -2e-12, 5e-12},
        {0.3, 0.3000001, 11, 0.3, 0.3000001},
        // exact
        {0, 10, 11, 0.0, 10.0},
        {2, 12, 11, 2.0, 12.0},
        {0, 7, 15, 0.0, 7.0},
        {-3, 7, 11, -3.0, 7.0},
        {7, 0, 15, 7.0, -0.0},
        // near a multiple, but by far more than round-off
        {0.0001, 7, 14, 0.5, 7.0},
        {0.001, 1, 10, 0.1, 1.0},
        {-0.01, 0.99, 10, 0.0, 0.9},
    };
    for (const TickRun& r : runs) expect_ticks(r);
}

// Ends that come out of f32 arithmetic a few round-offs beside a multiple of
// the step count as that multiple and keep their ticks, in either direction.
TEST(AxisLinearLayer, EndsWithinRoundOffOfAMultipleOfTheStepAreTicks) {
    // 2^-24, just above zero. The step for [0, 7] is 0.5, so without the allowance for round-off
    // the first tick would be 0.5 and 14 would be left instead of 15.
    const double above_0 = 5.960464477539063e-08;  // the low end of a view made for [0, 7]
    // Both ends may be off at once: 0.1f is slightly above 0.1 and 0.7f slightly below 0.7, so
    // each multiple falls just outside the domain and is still kept. In the last row 3.6e-05 is
    // small beside the distance between neighbouring f32 values near 6000, about 4.9e-04.
    const TickRun runs[] = {
        {above_0, 7, 15, 0.0, 7.0},
        {7, above_0, 15, 7.0, -0.0},
        {-3, static_cast<double>(6.9999995f), 11, -3.0, 7.0},
        {static_cast<double>(0.1f), static_cast<double>(0.7f), 13, 2 * 0.05, 14 * 0.05},
        {3.62396240234375e-05, 6000, 13, 0.0, 6000.0},
    };
    for (const TickRun& r : runs) expect_ticks(r);
}

// Over a sweep of domains, an axis whose two-decimal labels tell every pair
// of neighbouring ticks apart keeps them byte for byte; every other axis gets
// labels that do tell them apart.
TEST(AxisLinearLayer, LabelsChangeOnlyWhereNeighboursWouldReadTheSame) {
    // 18 starts and 17 spans, taken in both directions, make 612 domains.
    const std::vector<double> starts = {-12345.678, -1000, -3, -1, -0.25, 0, 1e-4, 0.1, 0.5, 1, 7, 42.5, 99.5,
                                        1000, 65536, 999000, 1e6, 2.5e7};
    const std::vector<double> spans = {1e-5, 3e-4, 0.003, 0.02, 0.05, 0.2, 0.7, 1, 2.5, 7, 10, 33, 100, 1234,
                                       1e5, 5e6, 1e9};
    const AxisLinearLayer a = axis();
    // Count how many domains went down each path, so the sweep cannot pass by exercising only one
    // of them.
    std::size_t kept = 0, changed = 0;
    for (const double d0 : starts) {
        for (const double span : spans) {
            for (const auto& [lo, hi] : {std::pair{d0, d0 + span}, std::pair{d0 + span, d0}}) {
                const std::vector<double> t = a.resolve_ticks(lo, hi);
                std::vector<std::string> two;
                // The label a value gets by itself, without regard to its neighbours; it is the
                // baseline for the comparison.
                for (const double v : t) two.push_back(axis_linear_layer::format_tick_value(v));
                bool clash = false;
                // Written as i + 1 < size because size() - 1 would wrap around to a huge number
                // for an empty run.
                for (std::size_t i = 0; i + 1 < t.size(); ++i) clash = clash || (two[i] == two[i + 1]);
                const std::vector<std::string> got = labels_of(a, t);
                // Without a clash the run must be returned exactly as the single-value form gives
                // it, down to the last character.
                if (!clash) {
                    EXPECT_EQ(got, two) << lo << " " << hi;
                    ++kept;
                    continue;
                }
                ++changed;
                for (std::size_t i = 0; i + 1 < t.size(); ++i) EXPECT_NE(got[i], got[i + 1]) << lo << " " << hi;
            }
        }
    }
    // Lower bounds, not exact counts, so a small change in the choice of ticks does not break the
    // test while an empty path still does.
    EXPECT_GT(kept, 300u);
    EXPECT_GT(changed, 50u);
}

TEST(AxisLinearLayer, FormatTickValuesOfGivenRuns) {
    using axis_linear_layer::format_tick_values;
    // In the last row three decimals would still give "0.001" twice, since 0.0012 rounds down, so
    // the fixed labels go to four. The exponent labels need four as well, because 2.0001e-4 reads
    // "2.000e-4" with three. In the row before it the two "0.00" have "5" between them and may
    // stay alike.
    const std::vector<std::pair<std::vector<double>, std::vector<std::string>>> cases = {
        {{}, {}},
        {{0.25, 0.5}, {"0.25", "0.50"}},
        // Equal values, and values no decimals can tell apart, change nothing.
        {{0.5, 0.5, 3, 3 + 1e-11}, {"0.50", "0.50", "3", "3"}},
        {{NAN, NAN, INFINITY}, {"NaN", "NaN", "inf"}},
        // Only neighbours count, and only the form that clashes changes.
        {{0.001, 5, 0.0012}, {"0.00", "5", "0.00"}},
        {{0.001, 0.0012, 2e-4, 2.0001e-4}, {"0.0010", "0.0012", "2.0000e-4", "2.0001e-4"}},
    };
    for (const auto& [values, labels] : cases) EXPECT_EQ(format_tick_values(values), labels);
}

TEST(AxisLinearLayer, GeneratedValuesAreNotRounded) {
    const std::vector<double> t = axis().resolve_ticks(0, 1);
    ASSERT_EQ(t.size(), 11u);
    // Ticks are the index times the step, left as the multiplication gives them: 3 * 0.1 is
    // 0.30000000000000004, which the next line tells apart from 0.3.
    EXPECT_EQ(t[3], 3 * 0.1);
    EXPECT_GT(t[3], 0.3);
    const std::vector<double> down = axis().resolve_ticks(10, 0);
    EXPECT_EQ(down.back(), 0.0);
    // A falling axis reaches zero as -0.0. The comparison above cannot see that, since -0.0 equals
    // 0.0, so the sign bit is asked for. The label is still "0".
    EXPECT_TRUE(std::signbit(down.back()));
}

// Given ticks are used as they stand: unsorted, with the repeated 3, and with 42 far outside the
// domain [0, 1]. Labels are matched by position and not by value, so the first 3 reads "three"
// while the second one, past the end of the given labels, is formatted as "3".
TEST(AxisLinearLayer, ExplicitTicksAndLabels) {
    AxisLinearLayerParams p;
    p.tick_values = std::vector<double>{3, -1, 3, 42};
    p.tick_labels = std::vector<std::string>{"three", "minus one"};
    const AxisLinearLayer a = axis(p);
    const std::vector<double> t = a.resolve_ticks(0, 1);
    EXPECT_EQ(t, (std::vector<double>{3, -1, 3, 42}));
    EXPECT_EQ(labels_of(a, t), (std::vector<std::string>{"three", "minus one", "3", "42"}));

    // Labels without tick values go to the generated ticks in order: 0, 0.05 and 0.10 become "a",
    // "b" and "c", and the other eight keep their numbers.
    AxisLinearLayerParams only_labels;
    only_labels.tick_labels = std::vector<std::string>{"a", "b", "c"};
    const AxisLinearLayer b = axis(only_labels);
    EXPECT_EQ(labels_of(b, b.resolve_ticks(0, 0.5)),
              (std::vector<std::string>{"a", "b", "c", "0.15", "0.20", "0.25", "0.30", "0.35", "0.40", "0.45",
                                        "0.50"}));
}

// Rows on both sides of the limits between the forms: 999999.5 is still fixed and 1e6 is not,
// 2.5e-4 has an exponent and 0.001 does not. A distance of 1e-11 from a whole number is ignored,
// so 3 + 1e-11 reads "3" and 5e-11 reads "0". Formatted alone, 0.001 gives "0.00"; only a run with
// a clashing neighbour adds decimals.
TEST(AxisLinearLayer, FormatTickValue) {
    using axis_linear_layer::format_tick_value;
    const std::vector<std::pair<double, std::string>> cases = {
        {0.0, "0"},        {-0.0, "0"},         {5e-11, "0"},         {1'500'000, "1.50e6"},
        {2.5e-4, "2.50e-4"}, {-2e6, "-2.00e6"}, {1e6, "1.00e6"},      {3, "3"},
        {-20, "-20"},      {3 + 1e-11, "3"},    {0.25, "0.25"},       {2.5, "2.50"},
        {0.1, "0.10"},     {-1.5, "-1.50"},     {999999.5, "999999.50"}, {0.001, "0.00"},
    };
    for (const auto& [v, text] : cases) EXPECT_EQ(format_tick_value(v), text) << v;
}

// ---- sublayers -----------------------------------------------------------------

ViewParams view(std::uint32_t w, std::uint32_t h, MarginParams m = {0.0f, 0.0f, 0.0f, 0.0f}) {
    // As the cases below show, the first margin moves the left edge, the third the top and the
    // fourth the bottom. Pixel y grows upwards from the bottom edge.
    ViewParams v;
    v.width = w;
    v.height = h;
    v.margins = m;
    return v;
}

// Expects a column that holds f32 values, as the result of as_f32 is dereferenced at once.
std::vector<float> axis_floats(const NumericData& d) { return *d.as_f32(); }

// The left margin of 20 puts the axis at x = 20. Ticks reach 6 pixels outwards to 14, and the
// labels are anchored 3 pixels further out at 11. The height of 220 less the bottom margin of 20
// leaves the range from y = 20 to y = 220.
TEST(AxisLinearLayer, SublayersOfALeftAxis) {
    AxisLinearLayerParams p;
    p.layer_id = "y";
    p.position = AxisPosition::Left;
    p.domain = std::array<double, 2>{0, 2};
    AxisLinearLayer a(view(100, 220, {20.0f, 0.0f, 0.0f, 20.0f}), p);
    const composite_layer::Sublayers s = a.build_sublayers();
    ASSERT_EQ(s.size(), 2u);
    const auto* line = dynamic_cast<const layers::LineLayer*>(s[0].get());
    const auto* text = dynamic_cast<const layers::TextLayer*>(s[1].get());
    // The casts give null for another layer type, so the test has to stop before the parameters
    // are read.
    ASSERT_TRUE(line && text);
    EXPECT_EQ(line->params().layer_id, "y_axis_layer_line_sublayer");
    EXPECT_EQ(text->params().layer_id, "y_axis_layer_text_sublayer");
    EXPECT_EQ(line->params().bounds, (MarginParams{0.0f, 0.0f, 0.0f, 0.0f}));
    // The axis line, then ticks 0, 0.2, ..., 2 over [20, 220].
    const std::vector<float> sy = axis_floats(line->params().source_position_y);
    // One line for the axis itself and 11 for the ticks. The label list has no entry for the axis
    // line, so tick i stands at i + 1 here and at i in the text.
    ASSERT_EQ(sy.size(), 12u);
    EXPECT_EQ(sy[0], 20.0f);
    EXPECT_EQ(axis_floats(line->params().target_position_y)[0], 220.0f);
    EXPECT_EQ(sy[1], 20.0f);
    EXPECT_EQ(sy[11], 220.0f);
    EXPECT_EQ(axis_floats(line->params().source_position_x), std::vector<float>(12, 20.0f));
    std::vector<float> tx(12, 14.0f);
    tx[0] = 20.0f;
    EXPECT_EQ(axis_floats(line->params().target_position_x), tx);
    EXPECT_EQ(axis_floats(text->params().position_x), std::vector<float>(11, 11.0f));
    EXPECT_EQ(text->params().text_align_mode, TextAlignMode::End);
    EXPECT_EQ(text->params().text_baseline_mode, TextBaselineMode::Middle);
    EXPECT_EQ(text->params().text_rotation, 0.0f);
    // Tick 5 is 5 * 0.2 = 1 and is printed as a whole number.
    EXPECT_EQ(text->params().text_vec[5], "1");
}

// Equal ends generate no ticks, and without ticks the text sublayer is left out instead of being
// added empty.
TEST(AxisLinearLayer, EqualDomainEndsDrawOnlyTheLine) {
    AxisLinearLayerParams p;
    p.domain = std::array<double, 2>{5, 5};
    const composite_layer::Sublayers s = AxisLinearLayer(view(100, 100), p).build_sublayers();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(dynamic_cast<const layers::LineLayer*>(s[0].get())->params().layer_id, "_axis_layer_line_sublayer");
}

// Given ticks survive a domain of zero width, which offers no scale to place them by: 0 and 7 both
// land at 150, the middle of the 300 pixels. The leading 0 is the start of the axis line.
TEST(AxisLinearLayer, DegenerateDomainPutsExplicitTicksMidAxis) {
    AxisLinearLayerParams p;
    p.domain = std::array<double, 2>{1, 1};
    p.tick_values = std::vector<double>{0, 7};
    const composite_layer::Sublayers s = AxisLinearLayer(view(300, 100), p).build_sublayers();
    EXPECT_EQ(axis_floats(dynamic_cast<const layers::LineLayer*>(s[0].get())->params().source_position_x),
              (std::vector<float>{0, 150, 150}));
}

// The mark vectors begin with the axis line and go on with one tick per band, so they are one
// longer than the anchors, which belong to the labels alone.
struct BandCase {
    AxisPosition position;
    MarginParams margins;
    std::vector<float> mark_from_x, mark_from_y, mark_to_x, mark_to_y, anchor_x, anchor_y;
    float rotation;
};

// Three names over 300 pixels give bands of 100 with centres at 50, 150 and 250. Across the axis,
// ticks end 6 pixels outside the edge and labels 9: a bottom margin of 40 gives 40, 34 and 31, a
// top edge at 280 gives 286 and 289. With no margin the values go negative and are kept so. Labels
// are turned only on the horizontal axes, in opposite senses for bottom and top.
TEST(AxisBandLayer, BandCentresTicksAndLabels) {
    const std::vector<BandCase> cases = {
        {AxisPosition::Bottom, {0, 0, 0, 0}, {0, 50, 150, 250}, {0, 0, 0, 0}, {300, 50, 150, 250},
         {0, -6, -6, -6}, {50, 150, 250}, {-9, -9, -9}, 90.0f},
        {AxisPosition::Bottom, {0, 0, 0, 40}, {0, 50, 150, 250}, {40, 40, 40, 40}, {300, 50, 150, 250},
         {40, 34, 34, 34}, {50, 150, 250}, {31, 31, 31}, 90.0f},
        {AxisPosition::Top, {0, 0, 20, 0}, {0, 50, 150, 250}, {280, 280, 280, 280}, {300, 50, 150, 250},
         {280, 286, 286, 286}, {50, 150, 250}, {289, 289, 289}, -90.0f},
        {AxisPosition::Left, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 50, 150, 250}, {0, -6, -6, -6},
         {300, 50, 150, 250}, {-9, -9, -9}, {50, 150, 250}, 0.0f},
        {AxisPosition::Right, {0, 0, 0, 0}, {300, 300, 300, 300}, {0, 50, 150, 250}, {300, 306, 306, 306},
         {300, 50, 150, 250}, {309, 309, 309}, {50, 150, 250}, 0.0f},
    };
    for (const BandCase& c : cases) {
        AxisBandLayerParams p;
        p.layer_id = "cat";
        p.position = c.position;
        p.domain = layers::SharedTexts({"a", "b", "c"});
        const composite_layer::Sublayers s = AxisBandLayer(view(300, 300, c.margins), p).build_sublayers();
        ASSERT_EQ(s.size(), 2u);
        // A cast to a reference throws std::bad_cast for another type, so no null check is needed
        // as with the pointers above.
        const auto& line = dynamic_cast<const layers::LineLayer&>(*s[0]).params();
        const auto& text = dynamic_cast<const layers::TextLayer&>(*s[1]).params();
        EXPECT_EQ(line.layer_id, "cat_axis_band_layer_line_sublayer");
        EXPECT_EQ(text.layer_id, "cat_axis_band_layer_text_sublayer");
        // Printed with a mismatch to name the position; the two Bottom rows share a number and
        // differ only in their margins.
        const int pos = static_cast<int>(c.position);
        EXPECT_EQ(axis_floats(line.source_position_x), c.mark_from_x) << pos;
        EXPECT_EQ(axis_floats(line.source_position_y), c.mark_from_y) << pos;
        EXPECT_EQ(axis_floats(line.target_position_x), c.mark_to_x) << pos;
        EXPECT_EQ(axis_floats(line.target_position_y), c.mark_to_y) << pos;
        EXPECT_EQ(axis_floats(text.position_x), c.anchor_x) << pos;
        EXPECT_EQ(axis_floats(text.position_y), c.anchor_y) << pos;
        EXPECT_EQ(text.text_rotation, c.rotation) << pos;
        EXPECT_EQ(text.text_vec.get(), (std::vector<std::string>{"a", "b", "c"}));
    }
}

// The repeated name still takes up a band of its own: the width is divided by three, "b" stays at
// 150, and both "a" labels go to the last band's centre at 250.
TEST(AxisBandLayer, RepeatedNameStandsInItsLastBandAndEmptyDomainHasNoLabels) {
    AxisBandLayerParams p;
    p.domain = layers::SharedTexts({"a", "b", "a"});
    const composite_layer::Sublayers s = AxisBandLayer(view(300, 100), p).build_sublayers();
    const auto& text = dynamic_cast<const layers::TextLayer&>(*s[1]).params();
    EXPECT_EQ(axis_floats(text.position_x), (std::vector<float>{250, 150, 250}));

    const composite_layer::Sublayers none = AxisBandLayer(view(300, 100), AxisBandLayerParams{}).build_sublayers();
    ASSERT_EQ(none.size(), 1u);
}

// ---- bar plot ------------------------------------------------------------------

BarPlotLayerParams bar_params(BarOrientation o, std::vector<std::string> ids, std::vector<float> q) {
    // The lengths of ids and q are deliberately not compared here, as tests below pass too many or
    // too few quantities.
    BarPlotLayerParams p;
    p.layer_id = "bp";
    p.orientation = o;
    p.identifier = layers::SharedTexts(std::move(ids));
    p.quantity = SharedF32(std::move(q));
    return p;
}

// Bars lie in pixels along the categories and in data units along the quantities. Each 100 pixel
// band is drawn in by 2 pixels on both sides, giving 2 to 98 for "a". Bars start at 0 and end at
// the quantity, so -2 gives an end below its start, not a swapped pair.
TEST(BarPlotLayer, VerticalBarsAndAxes) {
    const composite_layer::Sublayers s =
        BarPlotLayer(view(300, 100), bar_params(BarOrientation::Vertical, {"a", "b", "c"}, {1, -2, 3}))
            .build_sublayers();
    ASSERT_EQ(s.size(), 3u);
    const auto& rect = dynamic_cast<const layers::RectLayer&>(*s[0]).params();
    EXPECT_EQ(rect.layer_id, "bp");
    EXPECT_EQ(rect.data_unit_mode_x, UnitsMode::Pixels);
    EXPECT_EQ(rect.data_unit_mode_y, UnitsMode::Data);
    EXPECT_FALSE(rect.bounds.has_value());
    EXPECT_EQ(axis_floats(rect.position_x0), (std::vector<float>{2, 102, 202}));
    EXPECT_EQ(axis_floats(rect.position_x1), (std::vector<float>{98, 198, 298}));
    EXPECT_EQ(axis_floats(rect.position_y0), (std::vector<float>{0, 0, 0}));
    EXPECT_EQ(axis_floats(rect.position_y1), (std::vector<float>{1, -2, 3}));
    const auto& quantitative = dynamic_cast<const AxisLinearLayer&>(*s[1]).params();
    EXPECT_EQ(quantitative.layer_id, "bp_bar_plot_layer_quantitative_axis_sublayer");
    EXPECT_EQ(quantitative.position, AxisPosition::Left);
    EXPECT_FALSE(quantitative.domain.has_value());
    const auto& categorical = dynamic_cast<const AxisBandLayer&>(*s[2]).params();
    EXPECT_EQ(categorical.layer_id, "bp_bar_plot_layer_categorical_axis_sublayer");
    EXPECT_EQ(categorical.position, AxisPosition::Bottom);
}

// The orientation swaps the roles of x and y, and the quantitative axis moves to the bottom. With
// the categorical axis switched off the list has two entries, so s[2] does not exist here.
TEST(BarPlotLayer, HorizontalBarsRepeatedNamesAndNarrowBands) {
    BarPlotLayerParams p = bar_params(BarOrientation::Horizontal, {"a", "b", "a"}, {1, 2, 3, 99});
    p.render_categorical_axis = false;
    p.bounds = MarginParams{1.0f, 2.0f, 3.0f, 4.0f};
    const composite_layer::Sublayers s = BarPlotLayer(view(100, 300), p).build_sublayers();
    ASSERT_EQ(s.size(), 2u);
    const auto& rect = dynamic_cast<const layers::RectLayer&>(*s[0]).params();
    EXPECT_EQ(rect.bounds, p.bounds);
    EXPECT_EQ(rect.data_unit_mode_x, UnitsMode::Data);
    EXPECT_EQ(rect.data_unit_mode_y, UnitsMode::Pixels);
    // Both "a" bars stand in the later band; quantities past the identifiers are unused.
    EXPECT_EQ(axis_floats(rect.position_y0), (std::vector<float>{202, 102, 202}));
    EXPECT_EQ(axis_floats(rect.position_y1), (std::vector<float>{298, 198, 298}));
    EXPECT_EQ(axis_floats(rect.position_x1), (std::vector<float>{1, 2, 3}));
    EXPECT_EQ(dynamic_cast<const AxisLinearLayer&>(*s[1]).params().position, AxisPosition::Bottom);

    // Two bands of 3 pixels are narrower than the two insets of 2 together, so the edges cross:
    // the first bar runs from 0 + 2 = 2 to 3 - 2 = 1. The ends are neither clamped nor swapped.
    const composite_layer::Sublayers narrow =
        BarPlotLayer(view(6, 10), bar_params(BarOrientation::Vertical, {"a", "b"}, {1, 1})).build_sublayers();
    const auto& r = dynamic_cast<const layers::RectLayer&>(*narrow[0]).params();
    EXPECT_EQ(axis_floats(r.position_x0), (std::vector<float>{2, 5}));
    EXPECT_EQ(axis_floats(r.position_x1), (std::vector<float>{1, 4}));
}

// Only too few quantities are an error; the surplus one in the test above was ignored. The message
// names both lengths.
TEST(BarPlotLayer, FewerQuantitiesThanIdentifiersStopTheCall) {
    try {
        BarPlotLayer(view(100, 100), bar_params(BarOrientation::Vertical, {"a", "b"}, {1})).build_sublayers();
        // Reached only when nothing was thrown, so a call that quietly succeeds does not pass.
        FAIL();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "quantity has length 1 but identifier has length 2");
    }
}

TEST(BarPlotLayer, PickByColumn) {
    // The left margin of 30 leaves 270 pixels and bands of 90. x = 125 gives (125 - 30) / 90 =
    // 1.06 and so index 1, while x = 300 gives exactly 3, one past the last bar. Positions in the
    // margin count as the first bar.
    BarPlotLayer layer(view(300, 100, {30.0f, 0.0f, 0.0f, 0.0f}),
                       bar_params(BarOrientation::Vertical, {"a", "b", "c"}, {1, 2.5f, 10}));
    // The same for all x values below, so the bar that is found depends on the pixel position
    // alone.
    const DataCoord coord = DataCoordTwoD{0.5f, 0.5f};
    const struct {
        float x;
        // No value means that the pick finds nothing.
        std::optional<std::string> index;
    } cases[] = {{30, "0"}, {125, "1"}, {299, "2"}, {0, "0"}, {300, std::nullopt}, {NAN, "0"}, {1e30f, std::nullopt}};
    for (const auto& c : cases) {
        const std::optional<LayerPickingResult> r = layer.pick(c.x, 0.0f, coord);
        // Asserted before the index is read, so a hit where none is due, or the reverse, ends the
        // test with the x value printed.
        ASSERT_EQ(r.has_value(), c.index.has_value()) << c.x;
        if (r) {
            EXPECT_EQ(r->info.at("index"), *c.index) << c.x;
        }
    }
    const std::optional<LayerPickingResult> r = layer.pick(125, 0.0f, coord);
    EXPECT_EQ(r->layer_id, "bp");
    EXPECT_EQ(r->info.at("identifier"), "b");
    // Quantities are given as the shortest text, "2.5" and "10", and not in the two-decimal form
    // of the tick labels.
    EXPECT_EQ(r->info.at("quantity"), "2.5");
    EXPECT_EQ(layer.pick(250, 0.0f, coord)->info.at("quantity"), "10");
    // x = 125 hits bar 1 with a two-dimensional coordinate; without a coordinate, or with a
    // three-dimensional one, the same position gives no result.
    EXPECT_FALSE(layer.pick(125, 0.0f, std::nullopt));
    EXPECT_FALSE(layer.pick(125, 0.0f, DataCoord{DataCoordThreeD{}}));
}

}  // namespace
