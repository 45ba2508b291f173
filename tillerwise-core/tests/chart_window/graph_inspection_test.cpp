// Graph inspection: validation, interpolation and held values, positions, navigation times,
// summaries and the session's inspection cache.

#include "graph_fixture.hpp"

#include "json/record.hpp"
#include "windows/chart_window/graph_inspection.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>

namespace tillerwise::core::session {
using namespace model;
using namespace windows;
namespace {

using testing::ChartColumn;
using testing::chart_log;
using testing::chart_snapshot;
using testing::kNoValue;

// A valid request apart from what the caller passes. The fixed id 7 lets the tests see it returned
// in the result, and smoothing keeps its default.
GraphInspectionRequest inspection(std::vector<double> times, std::vector<std::string> keys) {
    GraphInspectionRequest r;
    r.contract_name = std::string(kGraphInspectionRequestContractName);
    r.contract_version = 1;
    r.request_id = 7;
    r.timestamps_ms = std::move(times);
    r.metric_keys = std::move(keys);
    r.speed_unit = "kn";
    r.bearing_reference = "true";
    return r;
}

// An empty list means that the request was accepted.
std::vector<std::string> failure_codes(const GraphInspectionRequest& r) {
    std::vector<std::string> out;
    auto v = validate_graph_inspection_request(r);
    if (!v) {
        for (const auto& d : v.error()) out.push_back(d.code);
    }
    return out;
}

TEST(GraphInspectionValidation, ChecksInOrder) {
    EXPECT_TRUE(failure_codes(inspection({1}, {"sog"})).empty());
    // Too many timestamps and a NaN timestamp share one code.
    EXPECT_EQ(failure_codes(inspection(std::vector<double>(65, 1.0), {"sog"})),
              std::vector<std::string>{"graph_inspection_timestamps"});
    EXPECT_EQ(failure_codes(inspection({std::nan("")}, {"sog"})), std::vector<std::string>{"graph_inspection_timestamps"});
    // Everything but the contract name is wrong at once, including an empty timestamp list, 17
    // metric keys and a window of 601 seconds. All the codes must appear, in the order of the
    // checks.
    auto many = inspection({}, std::vector<std::string>(17, "x"));
    many.contract_version = 2;
    many.smoothing.window_seconds = 601;
    many.speed_unit = "mph";
    many.bearing_reference = "True";
    EXPECT_EQ(failure_codes(many),
              (std::vector<std::string>{"graph_inspection_contract", "graph_inspection_timestamps",
                                        "graph_inspection_metrics", "graph_inspection_smoothing",
                                        "graph_inspection_speed_unit", "graph_inspection_bearing"}));
    // On success the validator returns the keys to use: lower-cased, trimmed, with duplicates
    // merged and keys made only of separators dropped. Three inputs therefore become one.
    auto keys = validate_graph_inspection_request(inspection({1}, {"SOG", "sog ", "--"}));
    ASSERT_TRUE(keys);
    EXPECT_EQ(*keys, std::vector<std::string>{"sog"});
    auto separators = validate_graph_inspection_request(inspection({1}, {"--"}));
    ASSERT_FALSE(separators);
    EXPECT_EQ(separators.error().front().message, "Graph inspection metrics must contain at least one non-empty key");
    // A video request may come without metric keys. Setting the list is what counts, even when it
    // is empty.
    auto video = inspection({1}, {});
    video.video_log_ids = std::vector<std::string>{};
    EXPECT_TRUE(failure_codes(video).empty());
    for (double scale : {0.0, -1.0, 2e9}) {
        auto r = inspection({1}, {"sog"});
        // Two scales are bad when scale is, yet a single diagnostic is expected. The upper limit
        // is inclusive, as the 1e9 case below shows.
        r.metric_display_scales = {{"a", scale}, {"b", -5}};
        EXPECT_EQ(failure_codes(r), std::vector<std::string>{"graph_inspection_display_scale"}) << scale;
    }
    auto ok = inspection({1}, {"sog"});
    ok.metric_display_scales = {{"sog", 1e9}};
    EXPECT_TRUE(failure_codes(ok).empty());
    auto decoded = json::decode_text<GraphInspectionRequest>(
        R"({"contractName":"TillerwiseGraphInspectionRequest","contractVersion":1,"requestId":3,"timestampsMs":[1],)"
        R"("metricKeys":["sog"],"smoothing":{},"speedUnit":"kn","bearingReference":"true","videoLogIds":null})");
    ASSERT_TRUE(decoded) << decoded.error().text();
    // A JSON null means no list at all, which leaves the request an ordinary one; an empty list
    // would make it a video request.
    EXPECT_FALSE(decoded->video_log_ids);
    // This text lacks bearingReference, and decoding must fail rather than fill in a value.
    EXPECT_FALSE(json::decode_text<GraphInspectionRequest>(
        R"({"contractName":"x","contractVersion":1,"requestId":3,"timestampsMs":[1],"metricKeys":[],"smoothing":{},"speedUnit":"kn"})"));
}

// Log a is built for the edge cases: cog crosses north between 350 and 10, 12 seconds pass without
// a sample after 2000, and the last sog is missing. Log b starts later and has no cog, so cog has
// at most one value at a given time.
CoreSession inspection_session() {
    return testing::restore(chart_snapshot({
        chart_log("a", {0, 1000, 2000, 14000, 15000},
                  {{"cog", {350, 10, 20, 30, 40}}, {"sog", {1, 2, 3, 4, kNoValue}}}),
        chart_log("b", {500, 1500}, {{"sog", {10, 20}}}),
    }));
}

// Indices follow the result's log order and the order of the requested keys, so in the first test
// below metric 0 is cog and 1 is sog. at() throws on a bad index instead of reading past the end.
// The reference points into the result, which must outlive it.
const GraphInspectionMetricValue& value_of(const GraphInspectionTimestampResult& t, std::size_t log,
                                           std::size_t metric) {
    return t.logs.at(log).values.at(metric);
}

// The hover read-out's minimum, average and maximum: a 360-degree metric over the ends of the
// smallest arc that holds its values, and none when they cancel out.
TEST(GraphInspectionTest, SummariesOfAnglesAreCircular) {
    // Makes one log per value with a single metric, so index 0 below selects it; nullopt stands
    // for a log with no value at that time.
    const auto samples = [](std::vector<std::optional<double>> values) {
        std::vector<GraphInspectionLogSample> logs;
        for (const auto& v : values) {
            GraphInspectionLogSample s;
            s.values.push_back({"cog", v, "", "", ""});
            logs.push_back(std::move(s));
        }
        return logs;
    };
    struct Case {
        std::vector<std::optional<double>> values;
        bool circular;
        std::optional<std::array<double, 3>> summary;  // minimum, average, maximum
    };
    // From 1 up to 209 is 208 degrees, but from 209 through north to 1 is only 152. The circular
    // summary thus starts at 209, ends at 1 and averages 209 + 76 = 285; its minimum may be the
    // larger number. 90 and 270 point in opposite directions and have no average, and a single
    // value gives no summary in either case of an absent partner.
    const Case cases[] = {
        {{1, 209}, false, std::array<double, 3>{1, 105, 209}},
        {{1, 209}, true, std::array<double, 3>{209, 285, 1}},
        {{1, 359, std::nullopt}, true, std::array<double, 3>{359, 0, 1}},
        {{90, 270}, true, std::nullopt},
        {{42}, true, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto summary = inspection_metric_summary(samples(c.values), 0, c.circular);
        ASSERT_EQ(summary.has_value(), c.summary.has_value());
        if (!summary) continue;
        EXPECT_NEAR(summary->minimum, (*c.summary)[0], 1e-9);
        // Folds the difference into -180 to 180, so an average just below 360 counts as close to
        // 0: 359.9 - 0 + 540 leaves 179.9 after fmod, and so -0.1.
        EXPECT_NEAR(std::fmod(summary->average - (*c.summary)[1] + 540.0, 360.0) - 180.0, 0.0, 1e-9);
        EXPECT_NEAR(summary->maximum, (*c.summary)[2], 1e-9);
    }
}

TEST(GraphInspectionTest, InterpolationGapsPositionsAndSummaries) {
    auto session = inspection_session();
    // The times are deliberately out of order, with 1250 last. Results come back in request order,
    // and the indices below rely on that.
    auto r = inspection({500, 1000, 8000, 14500, 1250}, {"cog", "sog"});
    auto result = inspect_graph_times(session, r);
    ASSERT_TRUE(result) << result.error().front().message;
    EXPECT_EQ(result->request_id, 7u);
    ASSERT_EQ(result->timestamps.size(), 5u);
    const auto& half = result->timestamps[0];
    EXPECT_NEAR(std::fmod(*value_of(half, 0, 0).value + 180, 360) - 180, 0, 1e-9);  // 350 -> 10 passes 0
    EXPECT_EQ(value_of(half, 0, 0).label, "cog");
    EXPECT_EQ(value_of(half, 0, 0).unit, "deg");
    EXPECT_DOUBLE_EQ(*value_of(half, 0, 1).value, 1.5);
    EXPECT_EQ(value_of(half, 0, 1).formatted_value, "1.50");
    EXPECT_DOUBLE_EQ(*value_of(half, 1, 1).value, 10);  // exactly on b's first sample
    // Log b has no cog, so that metric has one value and gets no summary; sog averages 1.5 and 10
    // to 5.75.
    ASSERT_EQ(half.summaries.size(), 1u);                  // only sog has two values
    EXPECT_EQ(half.summaries[0].metric_key, "sog");
    EXPECT_DOUBLE_EQ(half.summaries[0].minimum, 1.5);
    EXPECT_DOUBLE_EQ(half.summaries[0].average, 5.75);
    EXPECT_DOUBLE_EQ(half.summaries[0].maximum, 10);
    ASSERT_TRUE(half.logs[0].position);
    EXPECT_DOUBLE_EQ(half.logs[0].position->x, 1.0);
    EXPECT_TRUE(half.logs[0].position->latitude);
    // On a sample: its value; previous and next valid times around it.
    const auto& on = result->timestamps[1];
    EXPECT_DOUBLE_EQ(*value_of(on, 0, 0).value, 10);
    EXPECT_EQ(on.navigation_log_id, "a");
    EXPECT_EQ(on.previous_valid_timestamp_ms, 0);
    EXPECT_EQ(on.next_valid_timestamp_ms, 2000);
    // Inside the 12 s gap: nothing, not even a position.
    const auto& gap = result->timestamps[2];
    // Interpolating across the gap would give 25, halfway from 20 to 30, where nothing was
    // recorded.
    EXPECT_FALSE(value_of(gap, 0, 0).value);
    EXPECT_EQ(value_of(gap, 0, 0).formatted_value, "-");
    EXPECT_FALSE(gap.logs[0].position);
    // The neighbouring times do reach across the gap, so navigation can step from one side to the
    // other.
    EXPECT_EQ(gap.previous_valid_timestamp_ms, 2000);
    EXPECT_EQ(gap.next_valid_timestamp_ms, 14000);
    // sog lacks 15000, cog has it.
    const auto& tail = result->timestamps[3];
    // The sog at 14000 isn't carried forward in an ordinary inspection; interpolation needs a
    // value on both sides. cog has both and gives 35, halfway from 30 to 40.
    EXPECT_FALSE(value_of(tail, 0, 1).value);
    EXPECT_DOUBLE_EQ(*value_of(tail, 0, 0).value, 35);
    // b at 1250: 17.5; a at 1250: 2.25.
    const auto& mid = result->timestamps[4];
    // 1250 is three quarters of the way from 500 to 1500 in b, but one quarter of the way from
    // 1000 to 2000 in a.
    EXPECT_DOUBLE_EQ(*value_of(mid, 1, 1).value, 17.5);
    EXPECT_DOUBLE_EQ(*value_of(mid, 0, 1).value, 2.25);
    const std::string text = json::encode_text(*result);
    // A prefix test again: it fixes the field order, the returned id and the three revisions ahead
    // of the timestamps.
    EXPECT_EQ(text.rfind(R"({"contractName":"TillerwiseGraphInspectionResult","contractVersion":1,"requestId":7,)"
                         R"("modelRevision":1,"selectionRevision":8,"fleetRoleRevision":0,"timestamps":[)",
                         0),
              0u)
        << text;
}

TEST(GraphInspectionTest, VideoInspectionHoldsValuesAndFocusFallsBack) {
    auto session = inspection_session();
    auto r = inspection({1999, 2500, 14999, -5}, {"sog"});
    // Setting the list restricts the result to log a and switches from interpolation to holding
    // the last sample: 1999 still shows the value from 1000. At 2500 the value 3 is held inside
    // the gap, where an ordinary inspection gives none, and -5 precedes the first sample and has
    // no value.
    r.video_log_ids = std::vector<std::string>{"a"};
    auto result = inspect_graph_times(session, r);
    ASSERT_TRUE(result);
    ASSERT_EQ(result->timestamps[0].logs.size(), 1u);
    EXPECT_DOUBLE_EQ(*value_of(result->timestamps[0], 0, 0).value, 2);
    EXPECT_DOUBLE_EQ(*value_of(result->timestamps[1], 0, 0).value, 3);
    EXPECT_DOUBLE_EQ(*value_of(result->timestamps[2], 0, 0).value, 4);
    EXPECT_FALSE(value_of(result->timestamps[3], 0, 0).value);

    auto empty = inspection({1}, {});
    // An empty list means no logs rather than all of them, so there is nothing to navigate by
    // either.
    empty.video_log_ids = std::vector<std::string>{};
    auto none = inspect_graph_times(session, empty);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->timestamps[0].logs.empty());
    EXPECT_FALSE(none->timestamps[0].navigation_log_id);

    auto focus = inspection({500}, {"sog"});
    focus.focus_log_id = "a";
    // Hiding the focus log passes navigation to b. That leaves one visible log, too few for a
    // summary.
    focus.fleet_role_scope.assignments.push_back({"a", FleetRole::hidden});
    auto hidden = inspect_graph_times(session, focus);
    ASSERT_TRUE(hidden);
    EXPECT_EQ(hidden->timestamps[0].navigation_log_id, "b");
    EXPECT_TRUE(hidden->timestamps[0].summaries.empty());
}

TEST(GraphInspectionTest, CacheIsReusedUntilTheKeyChanges) {
    auto session = inspection_session();
    auto r = inspection({500}, {"sog"});
    ASSERT_TRUE(inspect_graph_times(session, r));
    EXPECT_EQ(graph_inspection_preparation_count(session), 1u);
    // Timestamps aren't part of the key, so moving the cursor reuses the prepared data.
    r.timestamps_ms = {700, 900};
    ASSERT_TRUE(inspect_graph_times(session, r));
    EXPECT_EQ(graph_inspection_preparation_count(session), 1u);
    session.revisions_mut().selection_revision += 1;
    // The first call after the change prepares again and the second reuses the result, so the
    // count goes up by one, not two.
    ASSERT_TRUE(inspect_graph_times(session, r));
    ASSERT_TRUE(inspect_graph_times(session, r));
    EXPECT_EQ(graph_inspection_preparation_count(session), 2u);
    session.revisions_mut().metadata_revision += 1;  // not part of the key
    ASSERT_TRUE(inspect_graph_times(session, r));
    EXPECT_EQ(graph_inspection_preparation_count(session), 2u);
    // Smoothing changes the prepared values themselves, so a different window needs a new
    // preparation.
    r.smoothing.window_seconds = 1;
    ASSERT_TRUE(inspect_graph_times(session, r));
    EXPECT_EQ(graph_inspection_preparation_count(session), 3u);
    // An invalid request is refused before any preparation, so the count stays at 3.
    auto bad = r;
    bad.timestamps_ms.clear();
    EXPECT_FALSE(inspect_graph_times(session, bad));
    EXPECT_EQ(graph_inspection_preparation_count(session), 3u);
}

}  // namespace
}  // namespace tillerwise::core::session
