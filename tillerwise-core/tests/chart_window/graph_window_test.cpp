// The graph window: request decoding and validation, the golden payload of a two-log session
// (checked point by point against an independent reading of the columns) and the markers.

#include "graph_fixture.hpp"

#include "json/record.hpp"
#include "windows/chart_window/graph_budget.hpp"
#include "windows/chart_window/graph_markers.hpp"
#include "windows/chart_window/graph_payload.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace tillerwise::core::session {
using namespace diagnostics;
using namespace windows;

using namespace model;

namespace {

using testing::ChartColumn;
using testing::chart_log;
using testing::chart_snapshot;
using testing::kNoValue;

// Builds a request with the expected contract name and version and leaves the rest at its
// defaults, so each test changes only what it is about.
GraphWindowRequest request_for(std::vector<std::string> keys) {
    GraphWindowRequest r;
    r.contract_name = std::string(kGraphWindowRequestContractName);
    r.contract_version = 1;
    r.metric_keys = std::move(keys);
    return r;
}

// Keeps the order of the diagnostics, so comparing the result also checks the order in which they
// are reported.
std::vector<std::string> codes(const SessionDiagnostics& d) {
    std::vector<std::string> out;
    for (const auto& x : d) out.push_back(x.code);
    return out;
}

// Decoding checks shape and types only. The contract name "x" and version 7 pass here and are left
// for validation to judge.
TEST(GraphWindowRequestContract, DecodesWithDefaults) {
    auto r = json::decode_text<GraphWindowRequest>(R"({"contractName":"x","contractVersion":7,"metricKeys":[]})");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->max_points, 80000u);
    EXPECT_EQ(r->axis_tick_count, 6u);
    EXPECT_EQ(r->bearing_reference, "true");
    EXPECT_EQ(r->speed_unit, "kn");
    EXPECT_FALSE(r->analysis_marker_options);
    EXPECT_EQ(r->smoothing.window_seconds, 0);
    // The array form gives the fields by position: name, version, metric keys. Later fields may be
    // left out and take their defaults, but the two-element array below is refused because the
    // metric keys are required.
    auto array = json::decode_text<GraphWindowRequest>(R"(["TillerwiseGraphWindowRequest",1,["sog"]])");
    ASSERT_TRUE(array) << array.error().text();
    EXPECT_EQ(array->metric_keys, std::vector<std::string>{"sog"});
    EXPECT_FALSE(json::decode_text<GraphWindowRequest>(R"(["TillerwiseGraphWindowRequest",1])"));
    // An optional field may be absent, but an explicit null is not taken as absent.
    EXPECT_FALSE(json::decode_text<GraphWindowRequest>(
        R"({"contractName":"x","contractVersion":1,"metricKeys":[],"smoothing":null})"));
    // Values are not converted between types: a boolean is no bearing reference, and 1.5 below is
    // no point count.
    EXPECT_FALSE(json::decode_text<GraphWindowRequest>(
        R"({"contractName":"x","contractVersion":1,"metricKeys":[],"bearingReference":true})"));
    EXPECT_FALSE(
        json::decode_text<GraphWindowRequest>(R"({"contractName":"x","contractVersion":1,"metricKeys":[],"maxPoints":1.5})"));
    auto scales = json::decode_text<GraphWindowRequest>(
        R"({"contractName":"x","contractVersion":1,"metricKeys":[],"metricDisplayScales":{"sog":2,"sog":3}})");
    ASSERT_TRUE(scales) << scales.error().text();
    // Of two equal keys in the object the later one wins, so the scale is 3 and not 2.
    EXPECT_EQ(scales->metric_display_scales.at("sog"), 3);
    auto marker = json::decode_text<GraphWindowRequest>(
        R"({"contractName":"x","contractVersion":1,"metricKeys":[],"analysisMarkerOptions":{"revisions":)"
        R"({"modelRevision":1,"metadataRevision":2,"valueRevision":3,"derivedRevision":4,"subsetRevision":5,)"
        R"("multiscaleRevision":6,"maneuverRevision":7,"selectionRevision":8,"projectionRevision":9},)"
        R"("logs":[],"fromTsMs":0,"toTsMs":1}})");
    // The marker options name only revisions, logs and the time range. The checks below pin the
    // defaults of the filter and label fields that were left out.
    ASSERT_TRUE(marker) << marker.error().text();
    ASSERT_TRUE(marker->analysis_marker_options);
    EXPECT_EQ(marker->analysis_marker_options->maneuver_type, "all_side_change");
    EXPECT_EQ(marker->analysis_marker_options->label_metric_mode, "updist");
    EXPECT_TRUE(marker->analysis_marker_options->gybe_enabled);
    EXPECT_EQ(marker->analysis_marker_options->sail_gp_filter.mode, "off");
}

// Each case edits a good request and names the exact list of codes it must produce. An empty list
// means that the request is accepted.
TEST(GraphWindowRequestValidation, ChecksInOrder) {
    // The log is given no metric columns, yet the valid case passes. Whether a metric exists is
    // therefore no matter for validation; the payload reports it per pane.
    auto session = testing::restore(chart_snapshot({chart_log("a", {0}, {})}));
    // The edits are plain function pointers, which works because the lambdas capture nothing.
    struct Case {
        const char* name;
        void (*edit)(GraphWindowRequest&);
        std::vector<std::string> codes;
    };
    const std::vector<Case> cases = {
        {"valid", [](GraphWindowRequest&) {}, {}},
        {"name with blank", [](GraphWindowRequest& r) { r.contract_name += " "; }, {"graph_window_request_contract_name"}},
        {"version and 20 keys",
         [](GraphWindowRequest& r) {
             r.contract_version = 2;
             r.metric_keys.clear();
             // Twenty distinct keys are too many. The wrong version is reported first and does not
             // stop the later check, so both codes appear.
             for (int i = 0; i < 20; ++i) r.metric_keys.push_back("k" + std::to_string(i));
         },
         {"graph_window_request_contract_version", "graph_window_metric_count"}},
        {"no keys", [](GraphWindowRequest& r) { r.metric_keys = {" ", "--"}; }, {"graph_window_metric_keys"}},
        {"17 keys, two the same",
         [](GraphWindowRequest& r) {
             r.metric_keys.clear();
             // Sixteen distinct keys plus "K0", which folds onto "k0". The count is taken after
             // merging, so 17 entries pass as 16 keys.
             for (int i = 0; i < 16; ++i) r.metric_keys.push_back("k" + std::to_string(i));
             r.metric_keys.push_back("K0");
         },
         {}},
        {"smoothing", [](GraphWindowRequest& r) { r.smoothing.window_seconds = 3600.5; }, {"graph_window_smoothing"}},
        {"smoothing nan", [](GraphWindowRequest& r) { r.smoothing.window_seconds = std::nan(""); }, {"graph_window_smoothing"}},
        {"smoothing 3600", [](GraphWindowRequest& r) { r.smoothing.window_seconds = 3600; }, {}},
        {"points", [](GraphWindowRequest& r) { r.max_points = 999; }, {"graph_window_max_points"}},
        {"points 500001", [](GraphWindowRequest& r) { r.max_points = 500001; }, {"graph_window_max_points"}},
        {"ticks", [](GraphWindowRequest& r) { r.axis_tick_count = 13; }, {"graph_window_tick_count"}},
        {"revisions",
         [](GraphWindowRequest& r) {
             // The restored session stands at session revision 1 and selection revision 8. Each
             // mismatch gets its own code; the next case sends the matching numbers and passes.
             r.session_revision = 2;
             r.selection_revision = 9;
         },
         {"graph_window_session_revision", "graph_window_selection_revision"}},
        {"revisions equal",
         [](GraphWindowRequest& r) {
             r.session_revision = 1;
             r.selection_revision = 8;
         },
         {}},
        {"bearing", [](GraphWindowRequest& r) { r.bearing_reference = "mag"; }, {"graph_window_bearing_reference"}},
        {"unit", [](GraphWindowRequest& r) { r.speed_unit = "mph"; }, {"graph_window_speed_unit"}},
        {"scope",
         [](GraphWindowRequest& r) { r.fleet_role_scope.assignments.push_back({"", FleetRole::hidden}); },
         {"graph_window_fleet_role_scope"}},
    };
    for (const Case& c : cases) {
        // A fresh request for each case keeps one edit from leaking into the next. The base list
        // holds a case variant, a duplicate and a blank on purpose, so every case that leaves the
        // keys alone also runs through key cleaning.
        GraphWindowRequest r = request_for({"SOG", "sog", " ", "gps_cog_deg"});
        c.edit(r);
        EXPECT_EQ(codes(validate_graph_window_request(session, r).diagnostics), c.codes) << c.name;
    }
    GraphWindowRequest r = request_for({"SOG", "sog", " ", "gps_cog_deg"});
    r.bearing_reference = " Magnetic ";
    r.speed_unit = "Knots";
    auto v = validate_graph_window_request(session, r);
    // Keys are lower-cased, blanks dropped and duplicates merged, with the first appearance
    // setting the order. Bearing reference and speed unit are trimmed or mapped from aliases:
    // "Knots" becomes "kn" and "m/s" becomes "ms". Callers should read these cleaned values and
    // not the request's own.
    EXPECT_EQ(v.metric_keys, (std::vector<std::string>{"sog", "gps_cog_deg"}));
    EXPECT_EQ(v.bearing_reference, "magnetic");
    EXPECT_EQ(v.speed_unit, "kn");
    r.speed_unit = "m/s";
    EXPECT_EQ(validate_graph_window_request(session, r).speed_unit, "ms");
    GraphWindowRequest bad = request_for({"sog"});
    bad.contract_name = "Tillerwise";
    auto d = validate_graph_window_request(session, bad).diagnostics;
    ASSERT_EQ(d.size(), 1u);
    // The message quotes the expected and the received name, so a change of wording must be made
    // here too.
    EXPECT_EQ(d[0].message, "Expected TillerwiseGraphWindowRequest, got Tillerwise");
}

// Decoded points of one segment.
std::vector<std::pair<float, float>> segment_points(const GraphWindowResult& r, const GraphSegmentDescriptor& s) {
    std::vector<std::pair<float, float>> out;
    // Offset and count are in points, while the buffer is addressed in bytes, hence the factor 8.
    // The time sits in the first four bytes of a point and the value in the next four.
    for (uint64_t k = s.point_offset; k < s.point_offset + s.point_count; ++k) {
        float t, v;
        std::memcpy(&t, r.packed.data() + 8 * k, 4);
        std::memcpy(&v, r.packed.data() + 8 * k + 4, 4);
        out.emplace_back(t, v);
    }
    return out;
}

// The runs of one column read directly: splits at a missing value, a time that does not
// increase or a step above 10 s.
std::vector<std::vector<std::pair<double, double>>> independent_runs(const std::vector<double>& ts,
                                                                     const std::vector<double>& values, double factor,
                                                                     bool absolute) {
    // Starts with one empty run so that runs.back() is valid from the first row on.
    std::vector<std::vector<std::pair<double, double>>> runs(1);
    for (std::size_t r = 0; r < ts.size(); ++r) {
        const double v = values[r] * factor;
        // A row without a time or value closes the run by opening an empty one. Several such rows
        // in sequence leave several empty runs, which are erased at the end.
        if (!std::isfinite(ts[r]) || !std::isfinite(v)) {
            runs.emplace_back();
            continue;
        }
        // The empty test must come first, as an empty run has no last point to compare with. Times
        // 3000 and 13000 stay together, 13000 and 23001 split, and 24000 followed by 24000 splits
        // as well.
        if (!runs.back().empty() && (ts[r] <= runs.back().back().first || ts[r] - runs.back().back().first > 10000))
            runs.emplace_back();
        // The sign is dropped only from the stored value. It plays no part in where the runs
        // split.
        runs.back().emplace_back(ts[r], absolute ? std::fabs(v) : v);
    }
    std::erase_if(runs, [](const auto& run) { return run.empty(); });
    return runs;
}

// Data chosen so that log a meets every split rule: a missing sog at 3000, a step of exactly
// 10000, one of 10001 and a repeated 24000. Its sog gives four runs, with 2, 1, 2 and 3 points;
// bsp and awa give three, with 4, 2 and 3. Log b is one unbroken run and has no bsp. The
// alternating signs of awa show whether magnitudes are drawn.
struct TwoLogs {
    std::vector<double> ts_a = {1000, 2000, 3000, 13000, 23001, 24000, 24000, 25000, 26000};
    std::vector<double> sog_a = {5, 6, kNoValue, 7, 8, 9, 10, 11, 12};
    std::vector<double> bsp_a = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    std::vector<double> awa_a = {-30, 40, -50, 60, -70, 80, -90, 100, -110};
    std::vector<double> ts_b = {500, 1500, 2500, 3500};
    std::vector<double> sog_b = {3, 3.5, 4, 4.5};
    std::vector<double> awa_b = {10, -20, 30, -40};
};

// Changes the metadata before restoring, so the payload has to trim log a's name and find
// substitutes for log b's blank name, empty team and absent boat number.
CoreSession two_log_session(const TwoLogs& d) {
    auto snapshot = chart_snapshot({chart_log("a", d.ts_a, {{"sog", d.sog_a}, {"bsp", d.bsp_a}, {"awa", d.awa_a}}),
                                    chart_log("b", d.ts_b, {{"sog", d.sog_b}, {"awa", d.awa_b}})});
    snapshot.logs[0].metadata.boat_number = 21;
    snapshot.logs[0].metadata.log_name = "  Alpha  ";
    snapshot.logs[1].metadata.log_name = "   ";
    snapshot.logs[1].metadata.team_name = "";
    snapshot.logs[1].metadata.boat_number = std::nullopt;
    return testing::restore(std::move(snapshot));
}

TEST(GraphWindowPayloadTest, GoldenTwoLogPayload) {
    const TwoLogs d;
    auto session = two_log_session(d);
    // No log has the metric "missing". Its pane must be marked unavailable while the payload as a
    // whole stays ready.
    GraphWindowRequest r = request_for({"sog", "bsp", "awa", "missing"});
    auto result = prepare_graph_window_payload(session, r);
    ASSERT_TRUE(result) << result.error().front().message;
    const GraphWindowPayload& p = result->payload;
    EXPECT_EQ(p.state.kind, "ready");
    EXPECT_EQ(p.session_revision, 1u);
    EXPECT_EQ(p.selection_revision, 8u);
    ASSERT_EQ(p.logs.size(), 2u);
    EXPECT_EQ(p.logs[0].title, "Alpha");
    EXPECT_EQ(p.logs[0].color_slot, 0u);  // boat 21
    EXPECT_EQ(p.logs[0].boat_number, 21u);
    EXPECT_EQ(p.logs[1].title, "Unnamed");
    EXPECT_EQ(p.logs[1].team_name, "Unnamed");
    // Without a boat number the slot is the log's position.
    EXPECT_EQ(p.logs[1].color_slot, p.logs[1].boat_number ? (*p.logs[1].boat_number + 19) % 20 : 1u);
    ASSERT_EQ(p.panes.size(), 4u);
    EXPECT_EQ(p.panes[0].units, "kn");
    EXPECT_EQ(p.panes[1].units, "kn");
    EXPECT_EQ(p.panes[2].label, "awa name");
    EXPECT_FALSE(p.panes[3].available);
    EXPECT_EQ(p.panes[3].unavailable_reason, "metric_unavailable");
    // A pane without data still gets a range of non-zero width, 0 to 1.
    EXPECT_EQ(p.panes[3].minimum, 0);
    EXPECT_EQ(p.panes[3].maximum, 1);
    EXPECT_EQ(p.panes[3].resolved_metric_keys, std::vector<std::string>{"missing"});
    ASSERT_TRUE(p.epoch_origin_ms);
    // The origin is the earliest time over both logs, here log b's first row, while the end of the
    // domain comes from log a.
    EXPECT_EQ(*p.epoch_origin_ms, 500);
    ASSERT_TRUE(p.selected_time_domain);
    EXPECT_EQ(p.selected_time_domain->end_ms, 26000);

    // Expected segments: pane by pane, log by log, run by run, read straight from the columns.
    struct Expected {
        uint64_t pane, log;
        std::vector<std::pair<double, double>> points;
    };
    std::vector<Expected> expected;
    // Only bsp is scaled by this factor. The sog columns are expected in the payload unchanged,
    // although both panes show "kn".
    const double ms_to_kn = 1.9438461717893492;
    // Appends the runs of one column in the order of the calls, which must be pane first and then
    // log, because segments are compared by index. Log b has no bsp and the fourth pane has no
    // data, so neither gets a call. The five calls give 4 + 1 + 3 + 3 + 1 = 12 segments.
    auto add = [&](uint64_t pane, uint64_t log, const std::vector<double>& ts, const std::vector<double>& v,
                   double factor, bool absolute) {
        for (auto& run : independent_runs(ts, v, factor, absolute)) expected.push_back({pane, log, std::move(run)});
    };
    add(0, 0, d.ts_a, d.sog_a, 1, false);
    add(0, 1, d.ts_b, d.sog_b, 1, false);
    add(1, 0, d.ts_a, d.bsp_a, ms_to_kn, false);
    add(2, 0, d.ts_a, d.awa_a, 1, true);
    add(2, 1, d.ts_b, d.awa_b, 1, true);
    ASSERT_EQ(p.segments.size(), expected.size());
    uint64_t offset = 0;
    uint64_t total = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const GraphSegmentDescriptor& s = p.segments[i];
        EXPECT_EQ(s.pane_index, expected[i].pane) << i;
        EXPECT_EQ(s.log_index, expected[i].log) << i;
        // Segments lie back to back in the buffer: each starts where the one before it ended.
        EXPECT_EQ(s.point_offset, offset) << i;
        EXPECT_EQ(s.source_point_count, expected[i].points.size()) << i;
        const auto points = segment_points(*result, s);
        // The 34 source points are far below the default budget of 80000, so nothing may be
        // thinned out.
        ASSERT_EQ(points.size(), expected[i].points.size()) << i;
        for (std::size_t k = 0; k < points.size(); ++k) {
            // Times are seconds after the origin of 500 ms: 1000 ms becomes 0.5. The expected
            // value is computed in double and narrowed last, which makes exact comparison
            // possible.
            EXPECT_EQ(points[k].first, static_cast<float>((expected[i].points[k].first - 500) / 1000)) << i << "/" << k;
            EXPECT_EQ(points[k].second, static_cast<float>(expected[i].points[k].second)) << i << "/" << k;
        }
        offset += s.point_count;
        total += expected[i].points.size();
    }
    EXPECT_EQ(p.output_point_count, offset);
    EXPECT_EQ(p.source_point_count, total);
    // Two floats per point: 34 points take 272 bytes.
    EXPECT_EQ(p.packed_byte_length, 8 * offset);
    EXPECT_EQ(result->packed.size(), p.packed_byte_length);
    // 10,000 ms apart stay together (3000 -> 13000), 10,001 split (13000 -> 23001).
    EXPECT_EQ(p.segments[0].point_count, 2u);  // 1000, 2000 (3000 has no value)
    EXPECT_EQ(p.segments[1].point_count, 1u);  // 13000 alone: 3000 had no value
    // The golden metadata text.
    const std::string text = json::encode_text(p);
    // Absent analysis markers leave their key out of the text altogether, unlike the state's code
    // and message, which are written as null.
    EXPECT_EQ(text.find("\"analysisMarkers\""), std::string::npos);
    // Pins field order and number format: doubles keep their ".0" while counts have none.
    EXPECT_NE(text.find(R"("state":{"kind":"ready","code":null,"message":null},"epochOriginMs":500.0,)"
                        R"("selectedTimeDomain":{"startMs":500.0,"endMs":26000.0},"smoothing":{"windowSeconds":0.0},)"
                        R"("speedUnit":"kn","maxPoints":80000,)"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(R"({"logId":"a","logHandle":1,"title":"Alpha","teamName":"Team","boatNumber":21,)"
                        R"("colorSlot":0,"fleetRole":"normal","fleetRoleOrder":0})"),
              std::string::npos)
        << text;
}

// Goes through the outcomes that depend on what is visible: one log left, no log left, no metric
// found, and a request refused as stale. Only the last is an error; the others return a payload
// whose state tells them apart.
TEST(GraphWindowPayloadTest, HiddenLogsUnitsAndStates) {
    const TwoLogs d;
    auto session = two_log_session(d);
    GraphWindowRequest r = request_for({"sog"});
    r.fleet_role_scope.assignments.push_back({"a", FleetRole::hidden});
    r.speed_unit = "kmh";
    auto result = prepare_graph_window_payload(session, r);
    ASSERT_TRUE(result);
    ASSERT_EQ(result->payload.logs.size(), 1u);
    EXPECT_EQ(result->payload.logs[0].log_id, "b");
    EXPECT_EQ(result->payload.panes[0].units, "km/h");
    ASSERT_EQ(result->payload.segments.size(), 1u);
    // Log indexes refer to the payload's own list. With a hidden, b is at index 0 although it is
    // second in the session.
    EXPECT_EQ(result->payload.segments[0].log_index, 0u);
    const auto pts = segment_points(*result, result->payload.segments[0]);
    // The sog values are in knots, so 3 becomes 5.556 km/h. The request spells the unit "kmh", the
    // pane "km/h".
    EXPECT_EQ(pts[0].second, static_cast<float>(3 * 1.852));
    EXPECT_EQ(pts[0].first, 0.0f);

    // The request still hides a from above, so now both logs are hidden. That is a success with
    // the state "empty", no origin and no packed bytes.
    r.fleet_role_scope.assignments.push_back({"b", FleetRole::hidden});
    auto empty = prepare_graph_window_payload(session, r);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->payload.state.kind, "empty");
    EXPECT_EQ(empty->payload.state.code, "no_logs");
    EXPECT_FALSE(empty->payload.epoch_origin_ms);
    EXPECT_TRUE(empty->packed.empty());

    // Here the logs are visible but none has the metric, which gives "unavailable" and not
    // "empty".
    auto none = prepare_graph_window_payload(session, request_for({"nothing"}));
    ASSERT_TRUE(none);
    EXPECT_EQ(none->payload.state.kind, "unavailable");
    EXPECT_EQ(none->payload.state.message, "The selected Graph metrics are unavailable.");
    EXPECT_FALSE(none->payload.selected_time_domain);
    EXPECT_TRUE(none->payload.leg_change_markers.empty());

    GraphWindowRequest stale = request_for({"sog"});
    // The session is at revision 1, so a request made for revision 99 is refused before any
    // payload is built.
    stale.session_revision = 99;
    auto refused = prepare_graph_window_payload(session, stale);
    ASSERT_FALSE(refused);
    EXPECT_EQ(codes(refused.error()), std::vector<std::string>{"graph_window_session_revision"});
}

// Each log is constant, so the pane's range comes only from the difference between the two logs, 0
// and 5.
TEST(GraphWindowPayloadTest, ConstantSeriesPadAndSmoothing) {
    auto session = testing::restore(
        chart_snapshot({chart_log("a", {0, 5000, 20000}, {{"sog", {5, 5, 5}}}),
                        chart_log("b", {0, 1000}, {{"sog", {0, 0}}})}));
    GraphWindowRequest r = request_for({"sog"});
    // The window of 2 s is shorter than the 5 s between the rows of log a, so those rows are
    // averaged with no neighbour and smoothing changes nothing.
    r.smoothing.window_seconds = 2;
    auto result = prepare_graph_window_payload(session, r);
    ASSERT_TRUE(result);
    const GraphPaneDescriptor& pane = result->payload.panes[0];
    EXPECT_TRUE(pane.available);
    // Range 0..5 (spans ≥ 1e-9): pad 5 × 0.035; the ticks cover it.
    EXPECT_LE(pane.minimum, -0.175);
    EXPECT_GE(pane.maximum, 5.175);
    // Log a splits between 5000 and 20000, a step of 15000, and log b adds one run.
    ASSERT_EQ(result->payload.segments.size(), 3u);
    EXPECT_EQ(result->payload.segments[0].point_count, 2u);  // 0 and 5000, each averaged alone
    EXPECT_EQ(result->payload.segments[1].point_count, 1u);
}

// Over the point budget: every run keeps its share of evenly spaced points of its smoothed
// series, while the pane's range still covers the points that were left out.
TEST(GraphWindowPayloadTest, BudgetSharedByRunsOfEveryPane) {
    std::vector<double> ts_a, sog_a, bsp_a, ts_b, sog_b;
    for (int r = 0; r < 1500; ++r) {
        // Row 999 lies at 99900 and row 1000 at 120000. The step of 20100 is above the limit and
        // splits the log into runs of 1000 and 500 rows.
        ts_a.push_back(100.0 * r + (r >= 1000 ? 20000.0 : 0.0));  // a gap splits the log at row 1000
        sog_a.push_back(r == 501 ? 50.0 : 5 + std::sin(0.01 * r));  // a spike between kept points
        // Rows 7, 407, 807 and 1207 have no bsp. Together with the time gap this gives six runs of
        // 7, 399, 399, 192, 207 and 292 points, so that very short and long runs compete for the
        // budget.
        bsp_a.push_back(r % 400 == 7 ? kNoValue : 3 + std::cos(0.02 * r));
    }
    for (int r = 0; r < 300; ++r) {
        ts_b.push_back(50.0 + 100.0 * r);
        sog_b.push_back(2 + 0.01 * r);
    }
    auto session = testing::restore(chart_snapshot(
        {chart_log("a", ts_a, {{"sog", sog_a}, {"bsp", bsp_a}}), chart_log("b", ts_b, {{"sog", sog_b}})}));
    // The second case smooths over 1.5 s at rows 100 ms apart, which averages the spike with its
    // neighbours and takes it out of the range.
    struct Case {
        double smoothing_s;
        bool spike_in_range;
    };
    for (const Case c : {Case{0, true}, Case{1.5, false}}) {
        GraphWindowRequest r = request_for({"sog", "bsp"});
        // The lowest budget used here that validation accepts, as 999 is refused. The runs hold
        // 3296 points in all, so each pane alone already exceeds it.
        r.max_points = 1000;
        r.smoothing.window_seconds = c.smoothing_s;
        auto result = prepare_graph_window_payload(session, r);
        ASSERT_TRUE(result);
        const GraphWindowPayload& p = result->payload;
        // The runs read straight from the columns, in pane, log and row order.
        struct Run {
            uint64_t pane, log;
            std::vector<std::pair<double, double>> points;
        };
        std::vector<Run> runs;
        const double ms_to_kn = 1.9438461717893492;
        // The calls must follow pane, log and row order, since both the shares and the segments
        // are matched to these runs by index.
        for (auto& run : independent_runs(ts_a, sog_a, 1, false)) runs.push_back({0, 0, std::move(run)});
        for (auto& run : independent_runs(ts_b, sog_b, 1, false)) runs.push_back({0, 1, std::move(run)});
        for (auto& run : independent_runs(ts_a, bsp_a, ms_to_kn, false)) runs.push_back({1, 0, std::move(run)});
        std::vector<uint64_t> lengths;
        for (const Run& run : runs) lengths.push_back(run.points.size());
        // All nine runs of both panes go into one allocation: the budget of 1000 is for the whole
        // payload, not for each pane or log.
        const std::vector<uint64_t> shares = graph_point_allocations(lengths, 1000);
        ASSERT_EQ(p.segments.size(), runs.size());
        EXPECT_EQ(p.output_point_count, 1000u);
        EXPECT_EQ(result->packed.size(), 8000u);
        uint64_t offset = 0;
        for (std::size_t i = 0; i < runs.size(); ++i) {
            const GraphSegmentDescriptor& s = p.segments[i];
            EXPECT_EQ(s.pane_index, runs[i].pane) << i;
            EXPECT_EQ(s.log_index, runs[i].log) << i;
            EXPECT_EQ(s.point_offset, offset) << i;
            EXPECT_EQ(s.source_point_count, lengths[i]) << i;
            ASSERT_EQ(s.point_count, shares[i]) << i;
            // Smoothing runs over the full series before points are picked, so a kept point still
            // carries the influence of neighbours that were left out. The window is given in
            // seconds and handed on in ms.
            const auto smoothed = c.smoothing_s > 0 ? smooth_series_window(runs[i].points, c.smoothing_s * 1000, false)
                                                    : runs[i].points;
            const auto points = segment_points(*result, s);
            const uint64_t n = lengths[i], k = shares[i];
            for (uint64_t j = 0; j < k; ++j) {
                // Picks evenly spaced indexes that include both ends, rounding down: n = 10 and k
                // = 3 give 0, 4 and 9. A share of one takes the middle row, n / 2, which also
                // avoids dividing by k - 1 = 0.
                const auto& want = smoothed[k == 1 ? n / 2 : (n - 1) * j / (k - 1)];
                EXPECT_EQ(points[j].first, static_cast<float>((want.first - 0) / 1000)) << i << "/" << j;
                EXPECT_EQ(points[j].second, static_cast<float>(want.second)) << i << "/" << j;
            }
            offset += k;
        }
        // Comparing for equality tests both directions: the unsmoothed spike of 50 must be inside
        // the range, and the smoothed one must leave the maximum below 50.
        EXPECT_EQ(p.panes[0].maximum >= 50, c.spike_in_range) << p.panes[0].maximum;
    }
}

// Leg changes can come from the leg column or from a legList annotation, and the two are held to
// different spacing, as the cases below show.
TEST(GraphWindowMarkers, LegChanges) {
    // Builds a one-log session with a leg column. The legList annotation is added only when text
    // is given, so the same helper serves both sources.
    auto with_legs = [](std::string leg_list, std::vector<double> leg, std::vector<double> ts = {0, 100, 200, 260, 300}) {
        auto snapshot = chart_snapshot({chart_log("a", std::move(ts), {{"leg", std::move(leg)}})});
        if (!leg_list.empty()) {
            snapshot.logs[0].auxiliary_state.annotations.push_back({"legList", *json::parse(leg_list)});
        }
        return testing::restore(std::move(snapshot));
    };
    auto times = [](const std::vector<GraphLegChangeMarker>& m) {
        std::vector<double> out;
        for (const auto& x : m) out.push_back(x.timestamp_ms);
        return out;
    };
    auto column = with_legs("", {1, 1, 2, 2, 3});
    // The second change lies 100 ms after the first marker: closer than 150 ms, no marker.
    EXPECT_EQ(times(detect_leg_change_markers(column.logs()[0], 0, 0, 1000)), (std::vector<double>{200}));
    auto spaced = with_legs("", {1, 1, 2, 2, 3}, {0, 100, 200, 260, 350});
    // Moving the last row to 350 puts the second change exactly 150 ms after the first, which is
    // enough: the limit itself is allowed.
    EXPECT_EQ(times(detect_leg_change_markers(spaced.logs()[0], 0, 0, 1000)), (std::vector<double>{200, 350}));
    auto back = with_legs("", {1, 2, 1, 1, 1});
    // The leg goes to 2 at 100 and back to 1 at 200. The return gives no marker of its own.
    EXPECT_EQ(times(detect_leg_change_markers(back.logs()[0], 0, 0, 1000)), (std::vector<double>{100}));
    // The leg column is constant, so every marker must come from the list. The prestart and
    // "Start" entries give none. The upwind entry takes its time from row 2, which is 200. The
    // downwind entry has a negative index and falls back to its time, given as text.
    auto list = with_legs(R"([{"kind":"prestart","startIndex":0},{"kind":"Start","startIndex":1},)"
                          R"({"kind":"upwind","startIndex":2},{"kind":"downwind","startIndex":-1,"startTsMs":"290"},)"
                          R"({"kind":"reach","startTsMs":290.4}])",
                          {1, 1, 1, 1, 1});
    // The entry at 290.4 adds no marker next to the one at 290. The marker at 290 is kept although
    // it is only 90 ms after 200, so the 150 ms spacing seen with the column does not apply here.
    EXPECT_EQ(times(detect_leg_change_markers(list.logs()[0], 0, 0, 1000)), (std::vector<double>{200, 290}));
    // The last two arguments bound the time range, and starting it at 250 drops the marker at 200.
    EXPECT_EQ(times(detect_leg_change_markers(list.logs()[0], 0, 250, 1000)), (std::vector<double>{290}));
}

// Covers which stored events become markers and how their labels are rounded, first through the
// collector and then on json_rounded_integer directly.
TEST(GraphWindowMarkers, ManeuversAndLabels) {
    auto snapshot = chart_snapshot({chart_log("a", {0, 1000}, {})});
    // Only two of the six events survive. "TACK" at 500.2 falls together with the tack at 500,
    // "tacking" is no known type, the time " 800" with its leading blank is not accepted, and 5000
    // is beyond the range. Type names may differ in case and have blanks around them.
    snapshot.logs[0].auxiliary_state.maneuver_data = *json::parse(
        R"({"events":[{"type":"Tack","eventTs":500,"values":{"updistm":12.5,"lossm":"-12.5"}},)"
        R"({"type":"TACK","eventTs":500.2},{"type":" gybe ","htwTs":"700"},{"type":"tacking","eventTs":600},)"
        R"({"type":"tack","eventTs":" 800"},{"type":"gybe","eventTs":5000}]})");
    auto session = testing::restore(std::move(snapshot));
    const auto m = collect_maneuver_markers(session.logs()[0], 3, 0, 1000);
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].maneuver_type, "tack");
    EXPECT_EQ(m[0].updist_label, 13);
    // The text "-12.5" gives the loss label -13, while the plain number -12.5 below rounds to -12.
    // Keep the two results apart when changing the rounding.
    EXPECT_EQ(m[0].loss_label, -13);
    EXPECT_EQ(m[0].log_index, 3u);
    EXPECT_EQ(m[1].maneuver_type, "gybe");
    // This event has no eventTs; its time is read from htwTs, also when stored as text.
    EXPECT_EQ(m[1].timestamp_ms, 700);
    // Without stored values the label is absent, not 0.
    EXPECT_FALSE(m[1].updist_label);

    // Text is trimmed before it is read as a number, and a half rounds up: 12.5 gives 13.
    EXPECT_EQ(json_rounded_integer(*json::parse(R"(" 12.5 ")")), 13);
    EXPECT_EQ(json_rounded_integer(*json::parse("-12.5")), -12);
    // Null counts as 0 and true as 1. Text that is no number gives no result at all, which callers
    // must tell apart from 0.
    EXPECT_EQ(json_rounded_integer(*json::parse("null")), 0);
    EXPECT_EQ(json_rounded_integer(*json::parse("true")), 1);
    EXPECT_EQ(json_rounded_integer(*json::parse(R"("")")), 0);
    EXPECT_FALSE(json_rounded_integer(*json::parse(R"("abc")")));
}

// Copies revisions, handles and lengths from the live session, so the request is current by
// construction and each staleness case has to spoil just one thing. It names no metrics, and
// preparing it still succeeds: marker options alone are enough for a payload.
GraphWindowRequest marker_request(const CoreSession& session) {
    GraphWindowRequest r = request_for({});
    GraphAnalysisMarkerOptions o;
    o.revisions = session.revisions();
    for (uint64_t h : session.handle_order()) {
        const ResidentLeanLog& log = *session.log(h);
        o.logs.push_back({log.log_id, h, log.handle_text, log.revisions.derived_revision, log.length});
    }
    o.from_ts_ms = 0;
    o.to_ts_ms = 1000;
    r.analysis_marker_options = o;
    return r;
}

TEST(GraphWindowMarkers, AnalysisMarkerStalenessChecks) {
    auto snapshot = chart_snapshot({chart_log("a", {0, 100, 200}, {{"leg", {1, 2, 2}}}), chart_log("b", {0}, {})});
    // Stores the time and the label of the tack as text and its loss as null, so the marker path
    // has to convert all three.
    snapshot.logs[0].auxiliary_state.maneuver_data = *json::parse(
        R"({"events":[{"type":"tack","eventTs":"400","values":{"updistm":" 12.5 ","lossm":null}},)"
        R"({"type":"gybe","eventTs":300,"specialMomentKind":"TRAVEL","specialMomentCompletionTs":300},)"
        R"({"type":"gybe","eventTs":600,"specialMomentKind":"travel","specialMomentCompletionTs":900}]})");
    auto session = testing::restore(std::move(snapshot));
    struct Case {
        const char* name;
        void (*edit)(GraphAnalysisMarkerOptions&);
        const char* code;
    };
    // A log listed twice is refused even though the number of entries is still right. The overall
    // range must have a width, while selected ranges must belong to a known log and not run
    // backwards.
    const std::vector<Case> cases = {
        {"revisions", [](GraphAnalysisMarkerOptions& o) { o.revisions.projection_revision += 1; }, "analysis_marker_stale"},
        {"range", [](GraphAnalysisMarkerOptions& o) { o.to_ts_ms = o.from_ts_ms; }, "analysis_marker_range"},
        {"handle", [](GraphAnalysisMarkerOptions& o) { o.logs[0].log_handle = 99; }, "analysis_marker_log"},
        {"twice", [](GraphAnalysisMarkerOptions& o) { o.logs[1] = o.logs[0]; }, "analysis_marker_log_stale"},
        {"length", [](GraphAnalysisMarkerOptions& o) { o.logs[0].length += 1; }, "analysis_marker_log_stale"},
        {"selection key",
         [](GraphAnalysisMarkerOptions& o) { o.selected_ts_ranges_by_log_id["zz"] = {{0, 1}}; },
         "analysis_marker_selection_range"},
        {"selection order",
         [](GraphAnalysisMarkerOptions& o) { o.selected_ts_ranges_by_log_id["a"] = {{5, 1}}; },
         "analysis_marker_selection_range"},
    };
    for (const Case& c : cases) {
        GraphWindowRequest r = marker_request(session);
        c.edit(*r.analysis_marker_options);
        auto result = prepare_graph_window_payload(session, r);
        ASSERT_FALSE(result) << c.name;
        // Expects exactly one code per case, and no payload comes back with it.
        EXPECT_EQ(codes(result.error()), std::vector<std::string>{c.code}) << c.name;
    }
    GraphWindowRequest r = marker_request(session);
    // A selected range may have zero width, as {0, 0} shows, unlike the overall range. The
    // rounding at 100 is in neither range and is still returned, so the selection narrows the
    // maneuvers only.
    r.analysis_marker_options->selected_ts_ranges_by_log_id["a"] = {{0, 0}, {550, 950}};
    auto result = prepare_graph_window_payload(session, r);
    ASSERT_TRUE(result) << result.error().front().code;
    const GraphWindowPayload& p = *&result->payload;
    ASSERT_TRUE(p.analysis_markers);
    ASSERT_EQ(p.analysis_markers->size(), 2u);  // rounding at 100, travel gybe at 600 (the tack at 400 lies outside)
    // A marker's id is made of log id, type and time, which the test uses to identify each marker.
    EXPECT_EQ((*p.analysis_markers)[0].id, "a|rounding|100");
    EXPECT_EQ((*p.analysis_markers)[1].id, "a|gybe|600");
    EXPECT_NE(json::encode_text(p).find("\"analysisMarkers\":["), std::string::npos);
    EXPECT_EQ(p.logs.size(), 2u);
    r.analysis_marker_options->selected_ts_ranges_by_log_id.clear();
    // With the selection cleared the tack at 400 is back. The type is trimmed and compared without
    // case, and it drops both gybes; the rounding stays as the first marker.
    r.analysis_marker_options->maneuver_type = " Tack ";
    auto tacks = prepare_graph_window_payload(session, r);
    ASSERT_TRUE(tacks);
    ASSERT_EQ(tacks->payload.analysis_markers->size(), 2u);
    const GraphAnalysisMarker& tack = (*tacks->payload.analysis_markers)[1];
    // The default label mode is "updist", so the label comes from the stored text " 12.5 ". The
    // null loss becomes 0.
    EXPECT_EQ(tack.label, 13);
    EXPECT_EQ(tack.loss_label, 0);
    r.analysis_marker_options->maneuver_type = "gybe";
    r.analysis_marker_options->gybe_enabled = false;
    // Hiding log a also removes its rounding. The options still list the log, and that does not
    // make the request stale.
    r.fleet_role_scope.assignments.push_back({"a", FleetRole::hidden});
    auto hidden = prepare_graph_window_payload(session, r);
    ASSERT_TRUE(hidden);
    // The marker list is present but empty, which differs from a request without marker options,
    // where it is absent.
    EXPECT_TRUE(hidden->payload.analysis_markers->empty());
    ASSERT_EQ(hidden->payload.logs.size(), 1u);
    EXPECT_EQ(hidden->payload.logs[0].color_slot, 0u);
}

}  // namespace
}  // namespace tillerwise::core::session
