// The boxplot window: the request checks, sections per boat and metric, circular metrics
// unwrapped from their common origin, the boat order and the empty reasons.

#include "graph_fixture.hpp"

#include "json/record.hpp"
#include "windows/boxplot_window/boxplot_window.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace tillerwise::core::session {
using namespace windows;

using namespace diagnostics;
using namespace model;

namespace {

using testing::ChartColumn;
using testing::chart_log;
using testing::chart_snapshot;

// Keeps the order in which the diagnostics were raised, as the tests compare it.
std::vector<std::string> boxplot_codes(const SessionDiagnostics& list) {
    std::vector<std::string> out;
    for (const SessionDiagnostic& d : list) out.push_back(d.code);
    return out;
}

// A request that passes the contract check, with every other field at its default.
BoxplotWindowRequest boxplot_request(std::vector<std::string> keys) {
    BoxplotWindowRequest r;
    r.contract_name = std::string(kBoxplotWindowRequestContract);
    r.contract_version = 1;
    r.metric_keys = std::move(keys);
    return r;
}

// Rows are 1000 apart, starting at 0. Their number comes from the first column, so there must be
// at least one column and the others should be equally long. The team name is pasted into JSON
// text as it is, so it must not contain quotes or backslashes.
portable_state::LeanLogSnapshot boxplot_log(const std::string& id, const std::string& team,
                                            const std::vector<ChartColumn>& columns) {
    std::vector<double> ts;
    for (std::size_t r = 0; r < columns.front().values.size(); ++r) ts.push_back(1000.0 * static_cast<double>(r));
    return chart_log(id, ts, columns, R"(,"teamName":")" + team + R"(","sailingClass":"J/70")");
}

// Derives the watch and focus orders from the order of the assignments; hidden and normal logs
// enter neither. The last focused log becomes the primary one.
FleetRoleScope boxplot_scope(std::vector<FleetRoleAssignment> assignments) {
    FleetRoleScope scope;
    scope.revision = 9;
    for (const FleetRoleAssignment& a : assignments) {
        if (a.role == FleetRole::watch) scope.watch_order.push_back(a.log_id);
        if (a.role == FleetRole::focus) scope.focus_order.push_back(a.log_id);
    }
    if (!scope.focus_order.empty()) scope.primary_focus_log_id = scope.focus_order.back();
    // Moved last, because the loop above still reads the list.
    scope.assignments = std::move(assignments);
    return scope;
}

std::vector<std::string> boxplot_row_ids(const BoxplotWindowPayload& p) {
    std::vector<std::string> out;
    for (const BoxplotRow& r : p.rows) out.push_back(r.log_id);
    return out;
}

TEST(BoxplotWindow, RequestChecks) {
    // Keys are cleaned before duplicates are dropped: SOG and sog become one, the blank
    // disappears, and "Boat Speed" becomes boat_speed.
    BoxplotWindowRequest r = boxplot_request({"SOG", "sog", " ", "Boat Speed"});
    // Limits given the wrong way round are swapped and those past the end are cut to 100, without
    // a diagnostic.
    r.box_low_pct = 87.5;
    r.box_high_pct = 12.5;
    r.whisker_high_pct = 120;
    r.sort.metric_key = " Boat-Speed ";
    // Outer spaces are forgiven here but upper case is not: "True" is refused further down.
    r.bearing_reference = " magnetic ";
    ValidatedBoxplotRequest v = validate_boxplot_window_request(r);
    EXPECT_TRUE(v.diagnostics.empty());
    EXPECT_EQ(v.request.metric_keys, (std::vector<std::string>{"sog", "boat_speed"}));
    EXPECT_EQ(v.request.sort.metric_key, "boat_speed");
    EXPECT_EQ(v.request.box_low_pct, 12.5);
    EXPECT_EQ(v.request.box_high_pct, 87.5);
    EXPECT_EQ(v.request.whisker_high_pct, 100);

    // Breaks ten things at once to show that the checks go on after the first fault and report in
    // a fixed order.
    BoxplotWindowRequest bad = boxplot_request({});
    bad.contract_name = "Other";
    bad.contract_version = 2;
    bad.fleet_role_scope.assignments = {{"", FleetRole::normal}};
    bad.speed_unit = "mph";
    bad.bearing_reference = "True";
    // NaN cannot be swapped or cut into range, so unlike 120 it is an error.
    bad.median_pct = std::nan("");
    bad.sort.mode = "both";
    bad.sort.statistic = "mean";
    bad.sort.direction = "DESC";
    const SessionDiagnostics d = validate_boxplot_window_request(bad).diagnostics;
    EXPECT_EQ(boxplot_codes(d),
              (std::vector<std::string>{"boxplot_window_request_contract_name", "boxplot_window_request_contract_version",
                                        "boxplot_window_fleet_role_scope", "boxplot_window_speed_unit",
                                        "boxplot_window_bearing_reference", "boxplot_window_metric_keys",
                                        "boxplot_window_percentiles", "boxplot_window_sort_mode",
                                        "boxplot_window_sort_statistic", "boxplot_window_sort_direction"}));
    EXPECT_EQ(d[1].message, "Expected Boxplot request version 1, got 2");
    EXPECT_EQ(d[5].message, "Boxplot metricKeys must contain 1 to 24 unique values");
    std::vector<std::string> many;
    // One more than the 24 keys allowed.
    for (int k = 0; k < 25; ++k) many.push_back("k" + std::to_string(k));
    EXPECT_EQ(boxplot_codes(validate_boxplot_window_request(boxplot_request(many)).diagnostics),
              std::vector<std::string>{"boxplot_window_metric_keys"});

    // Absent fields take their defaults; a present sort fills only what it lacks.
    auto plain = json::decode_text<BoxplotWindowRequest>(
        R"({"contractName":"TillerwiseBoxplotWindowRequest","contractVersion":1,"metricKeys":["sog"]})");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->sort, BoxplotSortConfiguration::default_configuration());
    EXPECT_EQ(plain->sort.metric_key, "vmg");
    EXPECT_EQ(std::make_tuple(plain->box_low_pct, plain->box_high_pct, plain->whisker_low_pct, plain->whisker_high_pct,
                              plain->median_pct),
              std::make_tuple(25.0, 75.0, 5.0, 95.0, 50.0));
    // In the positional form the sort is the ninth element. Given as an empty object it gets an
    // empty metric key, and not the vmg that applies when the sort is absent altogether.
    auto empty_sort = json::decode_text<BoxplotWindowRequest>(
        R"(["TillerwiseBoxplotWindowRequest",1,["sog"],10,90,5,95,50,{}])");
    ASSERT_TRUE(empty_sort);
    EXPECT_EQ(empty_sort->sort.metric_key, "");
    EXPECT_EQ(empty_sort->box_low_pct, 10);
    // Metric keys have no default, so an array that ends before them is refused. A null sort is
    // refused as well, though a missing one is fine.
    EXPECT_FALSE(json::decode_text<BoxplotWindowRequest>(R"(["TillerwiseBoxplotWindowRequest",1])"));
    EXPECT_FALSE(json::decode_text<BoxplotWindowRequest>(
        R"({"contractName":"x","contractVersion":1,"metricKeys":["sog"],"sort":null})"));
}

// Headings are laid out on a straight scale that starts where the widest empty arc ends, so a
// group around north is not torn apart. All boats of a metric share one origin, which makes their
// boxes comparable.
TEST(BoxplotWindow, CircularMetricsStartAfterTheWidestGap) {
    CoreSession session = testing::restore(chart_snapshot(
        {boxplot_log("a", "Alpha", {{"hdg_true", {350, 355, 5, 10}}}),
         boxplot_log("b", "Bravo", {{"hdg_true", {90, 270, 90, 270}}})}));
    auto p = prepare_boxplot_window_payload(session, boxplot_request({"hdg_true"}));
    ASSERT_TRUE(p) << p.error().front().message;
    ASSERT_EQ(p->metrics.size(), 1u);
    EXPECT_TRUE(p->metrics[0].is_bearing);
    // The pool of both boats: 5, 10, 90, 270, 350, 355; the widest gap runs from 90 to 270.
    ASSERT_TRUE(p->metrics[0].circular_origin_deg);
    // The gap from 90 to 270 is 180 wide and the next widest are 80, so the scale starts at 270
    // and 5 is drawn as 365.
    EXPECT_DOUBLE_EQ(*p->metrics[0].circular_origin_deg, 270);
    EXPECT_FALSE(p->sort.enabled);
    const BoxplotMetricStatistics& a = p->rows[0].metrics[0];
    EXPECT_EQ(p->rows[0].log_id, "a");
    EXPECT_DOUBLE_EQ(*a.minimum, 350);
    // Values may pass 360: 10 becomes 370. The median lies between 355 and 365, and the average is
    // placed on the same scale, as 360 and not 0.
    EXPECT_DOUBLE_EQ(*a.maximum, 370);
    EXPECT_DOUBLE_EQ(*a.median, 360);
    EXPECT_NEAR(*a.average, 360, 1e-9);
    const BoxplotMetricStatistics& b = p->rows[1].metrics[0];
    EXPECT_EQ(b.count, 4u);
    // Two samples at 90 and two at 270 point in opposite directions and cancel out, so there is no
    // mean direction, although the samples still count.
    EXPECT_FALSE(b.average);
    EXPECT_EQ(boxplot_codes(p->diagnostics),
              (std::vector<std::string>{"boxplot_circular_sort_disabled", "boxplot_circular_average_undefined"}));
    EXPECT_EQ(p->diagnostics[0].message, "Boxplot performance ordering is disabled for circular metric hdg_true");
    EXPECT_EQ(p->diagnostics[1].message, "Circular average for hdg_true is undefined for log b");

    // On its own the first boat's origin is 350: 350, 355, 365, 370 with the median at 360.
    CoreSession alone = testing::restore(chart_snapshot({boxplot_log("a", "Alpha", {{"hdg_true", {350, 355, 5, 10}}})}));
    auto q = prepare_boxplot_window_payload(alone, boxplot_request({"hdg_true"}));
    ASSERT_TRUE(q);
    // Without the second boat the widest gap is the 340 from 10 to 350, which moves the origin.
    EXPECT_DOUBLE_EQ(*q->metrics[0].circular_origin_deg, 350);
    const BoxplotMetricStatistics& s = q->rows[0].metrics[0];
    EXPECT_DOUBLE_EQ(*s.minimum, 350);
    // The lower quartile sits at 0.25 * 3 = 0.75 of the way from the first value to the second:
    // 350 + 0.75 * 5.
    EXPECT_DOUBLE_EQ(*s.box_minimum, 353.75);
    EXPECT_DOUBLE_EQ(*s.median, 360);
    EXPECT_DOUBLE_EQ(*s.maximum, 370);
    EXPECT_NEAR(*s.average, 360, 1e-9);
}

TEST(BoxplotWindow, SectionsOrderAndRoles) {
    // Five consecutive values, so the median is base + 2 and the quartiles are base + 1 and base +
    // 3.
    auto values = [](double base) {
        return std::vector<double>{base, base + 1, base + 2, base + 3, base + 4};
    };
    CoreSession session = testing::restore(chart_snapshot(
        {boxplot_log("a", "Charlie", {{"sog", values(2)}, {"bsp", values(1)}}),
         boxplot_log("b", "alpha", {{"sog", values(6)}}),
         boxplot_log("c", "Bravo", {{"sog", values(4)}, {"bsp", values(3)}}),
         boxplot_log("d", "Delta", {{"sog", values(9)}})}));
    BoxplotWindowRequest r = boxplot_request({"sog", "bsp"});
    r.sort.metric_key = "bsp";
    // Logs a and b have no assignment and stay visible; only the hidden d drops out of the count
    // of visible logs.
    r.fleet_role_scope = boxplot_scope({{"d", FleetRole::hidden}, {"c", FleetRole::watch}});
    auto p = prepare_boxplot_window_payload(session, r);
    ASSERT_TRUE(p) << p.error().front().message;
    EXPECT_EQ(p->fleet_role_revision, 9u);
    EXPECT_EQ(p->open_log_count, 4u);
    EXPECT_EQ(p->visible_log_count, 3u);
    // By the median of bsp, descending; b has none and comes last.
    EXPECT_EQ(boxplot_row_ids(*p), (std::vector<std::string>{"c", "a", "b"}));
    EXPECT_EQ(p->rows[0].fleet_role, FleetRole::watch);
    EXPECT_EQ(p->rows[0].sailing_class, "J/70");
    EXPECT_EQ(p->rows[0].title, "Log c");
    EXPECT_EQ(p->unavailable_metric_count, 1u);
    // Five sections have data, two each for a and c and one for b, with five rows in each.
    EXPECT_EQ(p->selected_sample_count, 5u * 5u);
    EXPECT_EQ(boxplot_codes(p->diagnostics), std::vector<std::string>{"boxplot_metric_unavailable"});
    EXPECT_EQ(p->diagnostics[0].message, "Metric bsp is unavailable for log b");
    const BoxplotMetricStatistics& c_sog = p->rows[0].metrics[0];
    EXPECT_EQ(c_sog.count, 5u);
    EXPECT_DOUBLE_EQ(*c_sog.box_minimum, 5);
    EXPECT_DOUBLE_EQ(*c_sog.box_maximum, 7);
    // The 5th percentile of 4 to 8 lies 0.05 * 4 = 0.2 of a step above the minimum.
    EXPECT_DOUBLE_EQ(*c_sog.whisker_minimum, 4.2);
    EXPECT_DOUBLE_EQ(*c_sog.average, 6);
    // "each_section": the sog section orders by its own median.
    EXPECT_EQ(p->metrics[0].ordered_log_ids, (std::vector<std::string>{"b", "c", "a"}));
    EXPECT_EQ(p->metrics[1].ordered_log_ids, (std::vector<std::string>{"c", "a", "b"}));
    // "bsp" is stored in m/s; the display unit is the request's.
    EXPECT_EQ(p->metrics[1].units, "kn");
    // The median of 3 to 7 is 5 m/s, multiplied by the factor to knots.
    EXPECT_NEAR(*p->rows[0].metrics[1].median, 5 * 1.9438461717893492, 1e-9);
    EXPECT_EQ(p->available_metric_keys, (std::vector<std::string>{"bsp", "sog"}));

    // Reuses the request with its roles. In this mode one metric sets the order for the rows and
    // for every section.
    r.sort.mode = "selected_metric";
    r.sort.metric_key = "sog";
    r.sort.direction = "asc";
    r.sort.statistic = "box_size";
    auto q = prepare_boxplot_window_payload(session, r);
    ASSERT_TRUE(q);
    // Every sog box is 2 wide: the team names decide (alpha, Bravo, Charlie) in every section.
    EXPECT_EQ(boxplot_row_ids(*q), (std::vector<std::string>{"b", "c", "a"}));
    // Log b leads the bsp section without having any bsp value, because sog decides the order
    // there too.
    EXPECT_EQ(q->metrics[1].ordered_log_ids, (std::vector<std::string>{"b", "c", "a"}));
    const std::string text = json::encode_text(*q);
    EXPECT_NE(text.find(R"("sort":{"enabled":true,"mode":"selected_metric","metricKey":"sog","statistic":"box_size","direction":"asc"})"),
              std::string::npos);
    // A boat without the metric keeps its entry, with a count of 0 and nulls, so rows and sections
    // stay aligned.
    EXPECT_NE(text.find(R"({"metricKey":"bsp","displayKey":"bsp","count":0,"minimum":null,"maximum":null)"),
              std::string::npos);
}

// In each case the call succeeds and the payload itself says why there is nothing to draw.
TEST(BoxplotWindow, EmptyReasons) {
    CoreSession none = testing::restore(chart_snapshot({}));
    EXPECT_EQ(prepare_boxplot_window_payload(none, boxplot_request({"sog"}))->empty_reason, "no_open_logs");

    CoreSession session = testing::restore(chart_snapshot({boxplot_log("a", "A", {{"sog", {1, 2, 3}}})}));
    BoxplotWindowRequest hidden = boxplot_request({"sog"});
    hidden.fleet_role_scope = boxplot_scope({{"a", FleetRole::hidden}});
    EXPECT_EQ(prepare_boxplot_window_payload(session, hidden)->empty_reason, "no_visible_logs");
    // The key is valid as a request, but no log has such a column.
    EXPECT_EQ(prepare_boxplot_window_payload(session, boxplot_request({"awa"}))->empty_reason, "value_unavailable");
    // Before this the selection was not evaluated and every sample counted; evaluated and empty,
    // it selects none. The session stays changed, so this case comes last.
    session.selection_mut().evaluated = true;  // a selection without rows
    auto empty = prepare_boxplot_window_payload(session, boxplot_request({"sog"}));
    EXPECT_EQ(empty->empty_reason, "no_selected_samples");
    // The boat's row is still there, with a zero count and no median.
    EXPECT_EQ(empty->rows[0].metrics[0].count, 0u);
    EXPECT_FALSE(empty->rows[0].metrics[0].median);
}

}  // namespace
}  // namespace tillerwise::core::session
