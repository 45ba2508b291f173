// The shared window rules, graph smoothing and the point budget.

#include "graph_fixture.hpp"

#include "model/graph_window.hpp"
#include "windows/chart_window/graph_budget.hpp"
#include "windows/chart_window/graph_smoothing.hpp"
#include "windows/window_shared.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace tillerwise::core::session {
using namespace windows;

using namespace model;

namespace {

using testing::ChartColumn;
using testing::chart_log;
using testing::chart_snapshot;
using testing::kNoValue;

// The rank is percent / 100 × (n − 1) with linear interpolation: 25 % of four values is rank 0.75,
// between 1 and 2, hence 1.75. Percentages beyond 0 to 100 are clamped to the ends, and NaN gives
// the lowest value.
TEST(ChartWindowRules, SortedPercentile) {
    const std::vector<double> four = {1, 2, 3, 4};
    struct Case {
        double percent;
        double expected;
    };
    for (const Case& c : {Case{50, 2.5}, Case{25, 1.75}, Case{0, 1}, Case{100, 4}, Case{-5, 1}, Case{250, 4},
                          Case{std::nan(""), 1}}) {
        EXPECT_DOUBLE_EQ(*sorted_percentile(four, c.percent), c.expected) << c.percent;
    }
    // Nothing to rank gives no value, and a single value is the answer at any percentage.
    EXPECT_FALSE(sorted_percentile({}, 50));
    const std::vector<double> seven = {7};
    EXPECT_EQ(*sorted_percentile(seven, 90), 7);
}

TEST(ChartWindowRules, SortedSpanValuesHonourTheRowLimitAndMagnitudes) {
    auto session = testing::restore(
        chart_snapshot({chart_log("a", {0, 1, 2, 3, 4, 5}, {{"v", {-3, 1, -0.5, 9, kNoValue, 8}}})}));
    const ResidentMetricColumn& v = *session.logs().front().metric_by_key("v");
    const std::vector<RowRange> spans = {{5, 3}, {0, 4}};
    // The limit of 2 cuts the span 0 to 4 down to rows 0 and 1, so -0.5 and 9 stay out. The
    // reversed span 5 to 3 adds nothing.
    EXPECT_EQ(collect_sorted_span_values(v, spans, 2, false), (std::vector<double>{-3, 1}));
    const std::vector<RowRange> three = {{0, 3}};
    // Magnitudes are taken before sorting: -3, 1 and -0.5 become 3, 1 and 0.5, and then 0.5, 1, 3.
    EXPECT_EQ(collect_sorted_span_values(v, three, 6, true), (std::vector<double>{0.5, 1, 3}));
    const std::vector<RowRange> all = {{0, 6}};
    // Row 4 has no value and is left out, so six rows give five values.
    EXPECT_EQ(collect_sorted_span_values(v, all, 6, false), (std::vector<double>{-3, -0.5, 1, 8, 9}));
}

// The first log has a windward variant and no SailGP mark. The second is marked by its source
// type, the third by its venue, and both marks hold up to padding.
TEST(ChartWindowRules, MetricVariantsAndSailGpAliases) {
    auto session = testing::restore(chart_snapshot(
        {chart_log("plain", {0, 1}, {{"sog", {1, 2}}, {"sog_windward", {3, 4}}, {"vmg_km_h_1", {5, 6}}}),
         chart_log("sgp", {0, 1}, {{"boat_speed_km_h_1", {1, 2}}, {"gps_sog_km_h_1", {1, 2}}},
                   R"(,"sourceType":"  InFlux ")"),
         chart_log("sgp2", {0, 1}, {{"gps_sog_km_h_1", {1, 2}}}, R"(,"sailGpVenue":" x ")")}));
    const auto& logs = session.logs();
    // The placeholder lets a failed lookup be compared as text like a found key.
    auto key_of = [](const std::optional<ResolvedWindowMetric>& r) { return r ? r->key : std::string("<none>"); };
    EXPECT_EQ(key_of(resolve_window_metric_variant(logs[0], "SOG", " Windward ")), "sog_windward");
    EXPECT_EQ(key_of(resolve_window_metric_variant(logs[0], "sog", "wwlw")), "sog_windward");
    // A mode without a variant of its own falls back to the base key, even though sog_windward
    // exists.
    EXPECT_EQ(key_of(resolve_window_metric_variant(logs[0], "sog", "my legwise mode")), "sog");
    // The plain log does hold vmg_km_h_1, but names with that ending are tried as aliases only for
    // the SailGP logs.
    EXPECT_EQ(key_of(resolve_window_metric_variant(logs[0], "vmg", "normal")), "<none>");
    // A key made of nothing but separators normalises to an empty one and matches no column.
    EXPECT_EQ(key_of(resolve_window_metric_variant(logs[0], " _-_ ", "normal")), "<none>");
    // Boat speed is preferred when both aliases exist, and the missing windward variant does not
    // prevent the match. The next log lacks boat speed and falls through to the GPS column.
    EXPECT_EQ(key_of(resolve_window_metric_variant(logs[1], "sog", "windward")), "boat_speed_km_h_1");
    EXPECT_EQ(key_of(resolve_window_metric_variant(logs[2], "sog", "normal")), "gps_sog_km_h_1");
    EXPECT_EQ(point_mode_variant_suffix("WWLW").value_or(""), "windward");
}

TEST(ChartWindowRules, UnitLabels) {
    struct Case {
        const char* units;
        const char* speed;
        const char* label;
    };
    // A speed label is replaced by the requested unit, whatever its own spelling; degrees and an
    // empty label pass through unchanged. The unsupported request mph ends in kn.
    for (const Case& c : {Case{"km/h", "ms", "m/s"}, Case{"deg", "kmh", "deg"}, Case{"kts", "mph", "kn"},
                          Case{"knots", "km/h", "km/h"}, Case{"m/s", "kn", "kn"}, Case{"", "ms", ""}}) {
        EXPECT_EQ(display_unit_label(c.units, c.speed), c.label) << c.units << " " << c.speed;
    }
    EXPECT_EQ(display_units::default_speed_unit(), "kn");
    EXPECT_EQ(trimmed_text_or("  Boat \t", "Unnamed"), "Boat");
    EXPECT_EQ(trimmed_text_or("   ", "Unnamed"), "Unnamed");
    // Wrapping adds or removes whole turns: -10 + 360 = 350 and 190 - 360 = -170.
    EXPECT_DOUBLE_EQ(wrap_degrees_360(-10), 350);
    EXPECT_DOUBLE_EQ(wrap_degrees_180(190), -170);
}

TEST(GraphSmoothing, LinearAndCircularWindows) {
    const GraphPointSeries linear = {{0, 1}, {1000, 2}, {2000, 3}, {10000, 4}};
    // The window is centred, so 2000 ms reaches 1000 ms to either side, ends included. The first
    // point averages 1 and 2, the second 1, 2 and 3, and the point at 10000 stands alone and keeps
    // its 4.
    const GraphPointSeries smoothed = smooth_series_window(linear, 2000, false);
    const std::vector<double> expected = {1.5, 2, 2.5, 4};
    ASSERT_EQ(smoothed.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_DOUBLE_EQ(smoothed[i].second, expected[i]) << i;
        EXPECT_EQ(smoothed[i].first, linear[i].first);
    }
    // The mean of 350 and 10 must be north, where an arithmetic mean would give 180. The shift by
    // 180 lets a result just below 360 pass as well as one just above 0.
    for (const GraphPoint& p : smooth_series_window({{0, 350}, {1000, 10}}, 2000, true)) {
        EXPECT_NEAR(std::fmod(p.second + 180, 360) - 180, 0, 1e-9);
    }
    // Even a lone point is wrapped into one turn in circular mode.
    EXPECT_DOUBLE_EQ(smooth_series_window({{0, 370}}, 2000, true)[0].second, 10);
    EXPECT_TRUE(smooth_series_window({}, 1000, false).empty());
    // Opposite bearings cancel out and have no mean direction, so only the range is checked. NaN
    // would fail too, since its comparisons are false.
    const auto opposite = smooth_series_window({{0, 90}, {100, 270}}, 1000, true);
    for (const GraphPoint& p : opposite) EXPECT_TRUE(p.second >= 0 && p.second < 360);
    // A long window equals the plain mean of every point.
    GraphPointSeries many;
    // The points span 4900 ms, far less than half the window, so each average covers the whole
    // series.
    for (int i = 0; i < 50; ++i) many.emplace_back(i * 100.0, i % 7);
    double sum = 0;
    for (const auto& p : many) sum += p.second;
    for (const auto& p : smooth_series_window(many, 1e7, false)) EXPECT_NEAR(p.second, sum / 50, 1e-12);
    EXPECT_EQ(graph_window::default_bearing_reference(), "true");
    EXPECT_EQ(graph_window::marker_all_types(), "all_side_change");
    EXPECT_EQ(graph_window::marker_label_mode(), "updist");
}

TEST(GraphSmoothing, BearingSourceLookup) {
    EXPECT_EQ(classify_bearing_metric("COG", std::nullopt), "true");
    // The second name is consulted when the key itself says nothing. If neither is known, as with
    // twa and tws, the answer is "unknown".
    EXPECT_EQ(classify_bearing_metric("mystery", std::string_view("hdg")), "magnetic");
    EXPECT_EQ(classify_bearing_metric("twa", std::string_view("tws")), "unknown");
    EXPECT_EQ(classify_bearing_metric("Heading (True)", std::nullopt), "true");
    auto session = testing::restore(chart_snapshot({chart_log(
        "a", {0, 1}, {{"hdg_true", {1, 2}}},
        R"(,"bearingSourceMetadata":{"contractName":"TillerwiseBearingSourceMetadata","contractVersion":1,)"
        R"("values":[{"key":"hdg_true","reference":"magnetic","declinationKey":"decl"}]})")}));
    const auto found = bearing_source_for_metric(session.logs().front(), "HDG True", std::nullopt);
    ASSERT_TRUE(found);
    // The log's metadata wins over the name: the key spells true but is declared magnetic. The
    // lookup also normalises "HDG True" to hdg_true.
    EXPECT_EQ(found->reference, "magnetic");
}

// Runs share the budget in proportion to their lengths: 900 of 1101 points gets 900 × 1000 / 1101
// = 817.4, so 817. In the three-way tie the leftover point goes to the last run. Empty runs get
// nothing, and lengths that just fit the budget stay whole.
TEST(GraphPointBudget, Allocations) {
    struct Case {
        std::vector<uint64_t> lengths;
        uint64_t budget;
        std::vector<uint64_t> expected;
    };
    const std::vector<Case> cases = {
        {{600, 600}, 1000, {500, 500}},
        {{900, 200, 1}, 1000, {817, 182, 1}},
        {{700, 700, 700}, 1000, {333, 333, 334}},
        {{400, 600}, 1000, {400, 600}},
        {{0, 5000, 0}, 1000, {0, 1000, 0}},
    };
    for (const Case& c : cases) EXPECT_EQ(graph_point_allocations(c.lengths, c.budget), c.expected);
    std::vector<uint64_t> small(1500, 3);
    const auto alloc = graph_point_allocations(small, 1000);
    // With more runs than budget, the first 1000 runs get one point each and the rest none.
    for (std::size_t i = 0; i < alloc.size(); ++i) EXPECT_EQ(alloc[i], i < 1000 ? 1u : 0u) << i;
    // Huge lengths: the products need 128 bits.
    const std::vector<uint64_t> huge = {uint64_t{1} << 62, uint64_t{1} << 62};
    EXPECT_EQ(graph_point_allocations(huge, 500000), (std::vector<uint64_t>{250000, 250000}));
}

// Runs of 0, 1, .. n-1 (time and value alike) thinned to their shares of `budget`.
std::vector<GraphPointSeries> thinned_runs(const std::vector<uint64_t>& lengths, uint64_t budget) {
    const std::vector<uint64_t> alloc = graph_point_allocations(lengths, budget);
    std::vector<GraphPointSeries> out;
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        GraphPointSeries run;
        for (uint64_t j = 0; j < lengths[i]; ++j) run.emplace_back(static_cast<double>(j), static_cast<double>(j));
        // This reference holds until the next emplace_back, so the run is filled completely within
        // its own turn of the loop.
        GraphPointSeries& kept = out.emplace_back();
        for_each_graph_kept_point(run, alloc[i], [&](const GraphPoint& pt) { kept.push_back(pt); });
    }
    return out;
}

TEST(GraphPointBudget, ThinningKeepsEvenlySpacedPointsWithTheEnds) {
    const std::vector<uint64_t> lengths = {1000, 1000, 3};
    const std::vector<GraphPointSeries> runs = thinned_runs(lengths, 1000);
    uint64_t total = 0;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        total += runs[i].size();
        ASSERT_FALSE(runs[i].empty());
        EXPECT_EQ(runs[i].front().first, 0);
        // Both ends must survive, so even the run of three keeps at least two points.
        EXPECT_EQ(runs[i].back().first, static_cast<double>(lengths[i] - 1));
    }
    EXPECT_EQ(total, 1000u);
    // 3 out of 10 keeps 0, 4 and 9; 1 keeps the middle.
    const std::vector<GraphPointSeries> ten = thinned_runs(std::vector<uint64_t>(334, 10), 1002);
    // The budget of 1002 over 334 equal runs gives three points each.
    EXPECT_EQ(ten[0].size(), 3u);
    EXPECT_EQ(ten[0][1].first, 4);
    const std::vector<GraphPointSeries> one = thinned_runs(std::vector<uint64_t>(1001, 5), 1000);
    EXPECT_EQ(one[0].size(), 1u);
    EXPECT_EQ(one[0][0].first, 2);
    // There are 1001 runs for 1000 points, so the last run ends up empty.
    EXPECT_TRUE(one[1000].empty());
}

}  // namespace
}  // namespace tillerwise::core::session
