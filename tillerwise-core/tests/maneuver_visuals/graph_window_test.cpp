// The maneuver graph window payload over a hand-made session: panes and sections, axes, thin
// and typical curves (a typical heading across north), hidden boats and the packed points.

#include "visual_fixture.hpp"

#include "windows/maneuver_visuals/graph_window.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace tillerwise::core::session {
using namespace model;
using namespace windows;
namespace {

using testing::kVisualT0;
using testing::visual_dataset;
using testing::visual_event;

// Log "a": two tacks, at 0 s (heading 359) and 60 s (heading 1); log "b" one tack.
CoreSession graph_session() {
    // Times are seconds relative to kVisualT0. The heading is constant inside each of a's tack
    // windows: the tack at 0 s sees -15 to 25 s, before the switch at 30 s, and the tack at 60 s
    // sees 45 to 85 s, after it.
    testing::VisualLog a;
    a.log_id = "a";
    a.values = {{"sog", [](double t) { return 5 + 0.01 * t; }},
                {"heel", [](double) { return 5.0; }},
                {"cog", [](double t) { return t < 30 ? 359.0 : 1.0; }}};
    a.maneuver_data = visual_dataset({{"tack", {visual_event("tack", kVisualT0), visual_event("tack", kVisualT0 + 60000)}}});
    // Log b starts as a full copy of a, so it has the same curves and boat data and differs in its
    // id and its single tack. If it leaked into a's results, the curves alone would not show it;
    // ids and counts do.
    testing::VisualLog b = a;
    b.log_id = "b";
    b.maneuver_data = visual_dataset({{"tack", {visual_event("tack", kVisualT0 + 10000)}}});
    return testing::visual_session({a, b});
}

// Log b is hidden by default here, so visible counts and series cover log a while b still goes
// through event preparation.
ManeuverGraphWindowRequest graph_request(std::vector<std::string> entries) {
    ManeuverGraphWindowRequest r;
    r.contract_name = std::string(kManeuverGraphWindowRequestContractName);
    r.contract_version = 1;
    r.metric_entries = std::move(entries);
    r.common.active_type = "tack";
    r.common.fleet_role_scope.revision = 2;
    r.common.fleet_role_scope.assignments = {{"b", FleetRole::hidden}};
    return r;
}

// Ranges count points, not bytes. Each record is three 4-byte floats (time, value, support), so
// the value of point 2 is read at byte 2 * 12 + 4 = 28. memcpy is used because a byte vector is
// not an array of floats.
std::vector<float> point_values(const std::vector<uint8_t>& packed, const ManeuverGraphSeriesDescriptor& s) {
    std::vector<float> out;
    for (const ManeuverPackedRange& r : s.ranges) {
        for (uint64_t i = r.point_offset; i < r.point_offset + r.point_count; ++i) {
            float v = 0;
            std::memcpy(&v, packed.data() + i * 12 + 4, 4);
            out.push_back(v);
        }
    }
    return out;
}

TEST(ManeuverGraphWindow, EntriesBecomePanesWithSections) {
    // Nine entries give seven: the second spelling of sog is a duplicate and the empty one is
    // dropped. Keys are lowercased with blanks made into underscores, titles turn underscores into
    // spaces, and a divider without text is titled "Section".
    const auto parsed = parse_maneuver_graph_metric_entries(
        {"!divider:speed_and_heel", "SOG", "sog", "", "divider:wt", "heel", "DIVIDER:  ", "!divider_fc", "x y"});
    EXPECT_EQ(parsed, (std::vector<ManeuverGraphMetricEntry>{{true, "Speed And Heel"},
                                                             {false, "sog"},
                                                             {true, "WT"},
                                                             {false, "heel"},
                                                             {true, "Section"},
                                                             {true, "FC"},
                                                             {false, "x_y"}}));

    CoreSession s = graph_session();
    // Ten entries leave three panes: sog, heel and cog. The repeated sog, the blank and the
    // unknown metric make none, and the last divider opens no section because no pane follows it.
    auto result = prepare_maneuver_graph_window_payload(
        s, graph_request({"!divider:speed_and_heel", "SOG", "sog", " ", "divider:wt", "missing", "heel", "divider: ",
                          "cog", "divider:late"}));
    ASSERT_TRUE(result) << result.error().front().message;
    // This reference points into result, so result has to outlive each use of p.
    const ManeuverGraphWindowPayload& p = result->payload;
    ASSERT_EQ(p.panes.size(), 3u);
    EXPECT_EQ(p.panes[0].metric_key, "sog");
    EXPECT_EQ(p.panes[0].section_title, "Speed And Heel");
    EXPECT_EQ(p.panes[1].section_title, "WT");  // the title waits past the metric no log has
    EXPECT_EQ(p.panes[2].section_title, "Section");
    ASSERT_EQ(p.sections.size(), 3u);
    // A section names the pane it starts at, by index and by metric; "missing" takes no index, so
    // heel is pane 1.
    EXPECT_EQ(p.sections[1].pane_index, 1u);
    EXPECT_EQ(p.sections[1].metric_key, "heel");

    // Metrics that no maneuver's log has: one sog pane.
    auto fallback = prepare_maneuver_graph_window_payload(s, graph_request({"missing"}));
    ASSERT_TRUE(fallback);
    // The count is asserted before the panes are indexed, so a wrong count ends the test instead
    // of reading past the vector.
    ASSERT_EQ(fallback->payload.panes.size(), 1u);
    EXPECT_EQ(fallback->payload.panes[0].metric_key, "sog");
    EXPECT_TRUE(fallback->payload.sections.empty());
}

TEST(ManeuverGraphWindow, CurvesAxesAndCounts) {
    CoreSession s = graph_session();
    ManeuverGraphWindowRequest r = graph_request({"sog", "heel", "cog"});
    // The unit is normalised for the payload field ("kmh"), while the pane's label further down
    // keeps the written form "km/h".
    r.speed_unit = "km/h";
    auto result = prepare_maneuver_graph_window_payload(s, r);
    ASSERT_TRUE(result) << result.error().front().message;
    const ManeuverGraphWindowPayload& p = result->payload;
    EXPECT_EQ(p.state.kind, "ready");
    EXPECT_EQ(p.speed_unit, "kmh");
    EXPECT_EQ(p.maneuver_count, 2u);  // b is hidden
    EXPECT_EQ(p.boat_count, 1u);
    // The window runs from 15 s before the tack to 25 s after it, while the focus ends earlier, at
    // 15 s.
    EXPECT_EQ(p.relative_start_seconds, -15);
    EXPECT_EQ(p.focus_end_seconds, 15);
    EXPECT_EQ(p.grid_step_seconds, 0.25);
    EXPECT_EQ(p.packed_point_stride_bytes, 12u);
    EXPECT_TRUE(p.messages.empty());
    EXPECT_EQ(p.diagnostics.rejected_anchor, 0u);
    // Preparation counts the hidden log too: two tacks of a and one of b, against the two visible
    // maneuvers above.
    EXPECT_EQ(p.diagnostics.prepared_event_count, 3u);
    EXPECT_EQ(p.diagnostics.complete_focus_event_count, 3u);
    EXPECT_EQ(p.diagnostics.median_cadence_seconds, 1.0);
    // The gap limit is 2.5 times the 1 s cadence.
    EXPECT_EQ(p.diagnostics.median_maximum_gap_seconds, 2.5);
    EXPECT_EQ(p.packed_byte_length, result->packed.size());
    // Each output point takes one 12-byte record, so the point count and the buffer size must
    // agree exactly.
    EXPECT_EQ(p.diagnostics.output_point_count * 12, result->packed.size());

    // Per pane: two thin curves of a, then a's typical; b feeds only its own (hidden) group.
    ASSERT_EQ(p.series.size(), 9u);
    // With three curves to a pane, pane n starts at series index 3n and its typical curve is at 3n
    // + 2. The indices 2, 6 and 8 used below rest on this order.
    const ManeuverGraphSeriesDescriptor& thin = p.series[0];
    EXPECT_EQ(thin.series_kind, "thin");
    // A thin curve is keyed by log id and the maneuver's time in milliseconds, a typical one by
    // its boat.
    EXPECT_EQ(thin.key, "a|1700000000000");
    EXPECT_EQ(thin.boat_identity_key, "unknown|boat:1");
    const ManeuverGraphSeriesDescriptor& typical = p.series[2];
    EXPECT_EQ(typical.series_kind, "per_boat_typical");
    EXPECT_EQ(typical.key, "unknown|boat:1");
    EXPECT_EQ(typical.event_id, "");
    // The boat key carries no log id, so the log list and the count of two are what show that b's
    // tack was not mixed in.
    EXPECT_EQ(typical.log_ids, std::vector<std::string>{"a"});
    EXPECT_EQ(typical.maneuver_count, 2u);
    // Half of the curves, rounded up, must have a value at a grid point: 1 of 2 here.
    EXPECT_EQ(typical.minimum_support, 1u);
    for (const auto& series : p.series) {
        EXPECT_NE(series.log_id, "b");
        for (const ManeuverPackedRange& range : series.ranges) {
            EXPECT_LE((range.point_offset + range.point_count) * 12, result->packed.size());
        }
    }

    // Speeds in km/h; 41 samples of each thin curve (-15 .. 25 s at 1 Hz).
    const ManeuverGraphPaneDescriptor& sog = p.panes[0];
    EXPECT_EQ(sog.units, "km/h");
    // Thin curves keep their own 1 Hz samples, 2 * 41 = 82. The typical curve lies on the 0.25 s
    // grid, and 40 s of it give 40 * 4 + 1 = 161 points.
    EXPECT_EQ(sog.thin_fit_count, 82u);
    EXPECT_EQ(sog.typical_fit_count, 161u);
    EXPECT_EQ(sog.scale_mode, "combined");
    EXPECT_EQ(sog.resolved_metric_keys, std::vector<std::string>{"sog"});
    // At -15 s the speed is 5 - 0.15 = 4.85 knots, and 1.852 turns knots into km/h. The tolerance
    // leaves room for storage as 32-bit floats.
    EXPECT_NEAR(point_values(result->packed, thin).front(), 4.85 * 1.852, 1e-4);
    // A flat metric is padded by 0.5 + 5 % of its value.
    const ManeuverGraphPaneDescriptor& heel = p.panes[1];
    EXPECT_TRUE(heel.available);
    // For a steady 5 the padding is 0.5 + 0.25 = 0.75, which gives 4.25 to 5.75. The checks are
    // one-sided, so an axis that reaches further out also passes.
    EXPECT_LE(heel.minimum, 4.25);
    EXPECT_GE(heel.maximum, 5.75);
    EXPECT_FALSE(heel.ticks.empty());
    // A bearing shows the whole circle; the typical heading over 359 and 1 is 0.
    const ManeuverGraphPaneDescriptor& cog = p.panes[2];
    EXPECT_TRUE(cog.is_bearing);
    EXPECT_EQ(cog.minimum, 0);
    EXPECT_EQ(cog.maximum, 360);
    EXPECT_EQ(cog.ticks, (std::vector<double>{0, 90, 180, 270, 360}));
    // Series 8 is the heading's typical curve. An ordinary median of 359 and 1 would be 180, and
    // an unwrapped one could come out as 360; the payload has to hold exactly 0.
    for (float v : point_values(result->packed, p.series[8])) EXPECT_EQ(v, 0.0f);
    EXPECT_EQ(point_values(result->packed, p.series[6]).front(), 359.0f);

    // Four ticks split the circle into three steps of 120 degrees; the five ticks above gave steps
    // of 90.
    r.axis_tick_count = 4;
    r.include_thin = false;
    auto typical_only = prepare_maneuver_graph_window_payload(s, r);
    ASSERT_TRUE(typical_only);
    // Tick count and thin curves affect how the payload is built, not which events are prepared,
    // so the events of the first request are reused.
    EXPECT_TRUE(typical_only->payload.diagnostics.cache_hit);
    EXPECT_EQ(typical_only->payload.panes[2].ticks, (std::vector<double>{0, 120, 240, 360}));
    EXPECT_EQ(typical_only->payload.panes[0].scale_mode, "typical");
    // With thin curves left out, the axis is fitted to the typical curves alone.
    EXPECT_EQ(typical_only->payload.panes[0].thin_fit_count, 0u);
    EXPECT_EQ(typical_only->payload.series.size(), 3u);
}

TEST(ManeuverGraphWindow, EmptyAndUnavailableStates) {
    CoreSession s = graph_session();
    ManeuverGraphWindowRequest r = graph_request({"sog"});
    // The logs hold no gybes. The request still succeeds, and the pane stays in the payload marked
    // as unavailable.
    r.common.active_type = "gybe";
    auto none = prepare_maneuver_graph_window_payload(s, r);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->payload.state.kind, "empty");
    EXPECT_EQ(none->payload.state.code, "no_maneuvers");
    EXPECT_EQ(none->payload.panes[0].unavailable_reason, "metric_unavailable");
    EXPECT_FALSE(none->payload.panes[0].available);
    EXPECT_TRUE(none->payload.series.empty());

    // Stale revisions refuse the request.
    r.common.active_type = "tack";
    // One above the session's own revision can never match it. Requests that leave this field
    // unset, as those above do, are accepted.
    r.common.maneuver_revision = s.revisions().maneuver_revision + 1;
    auto stale = prepare_maneuver_graph_window_payload(s, r);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().front().code, "maneuver_visual_stale_maneuver_revision");
}

}  // namespace
}  // namespace tillerwise::core::session
