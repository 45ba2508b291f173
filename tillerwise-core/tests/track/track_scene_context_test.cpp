// The scene context of a session: identities and colour slots, rows in play, display series with
// the VMG sign of the leg, the wind label, maneuver markers, gate lines, the reach start on the
// start line, malformed auxiliary documents skipped, and the podium evidence.

#include "analyses/maneuver_detection/detection.hpp"
#include "json/record.hpp"
#include "json/value.hpp"
#include "portable_state_fixture.hpp"
#include "session_fixture.hpp"
#include "wind/wind_session_fixture.hpp"
#include "windows/track_window/leg_preview.hpp"
#include "windows/track_window/scene_context.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace tillerwise::core::session {
using namespace analyses;
using namespace model;
using namespace windows;
namespace {

namespace tw = track::window;

// The baseline for the tests below. Value and colour both ask for vmg, which lets the first test
// check that one series serves the two. Visible logs, selection ranges and overlays keep their
// defaults until a test sets them.
tw::TrackWindowRequest scene_request() {
    tw::TrackWindowRequest r;
    r.contractName = std::string(tw::kTrackWindowRequestContractName);
    r.contractVersion = tw::kTrackWindowRequestContractVersion;
    r.viewport = {1000, 700, 1};
    r.valueMetricKey = "vmg";
    r.colorMetricKey = "vmg";
    return r;
}

// Malformed text records a failure but still returns an empty value, so the test goes on and shows
// what follows from it.
json::Value parsed(const std::string& text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : json::Value();
}

TEST(TrackSceneContext, LogsSeriesLabelsAndOverlays) {
    testing::LogShape shape;
    shape.rows = 12;
    portable_state::CoreStateSnapshot snapshot = testing::generated_snapshot({"a", "b", "c"}, shape);
    // The boat number put into the metadata decides the colour slot checked below, and the race
    // type names a reaching start for the start line part.
    snapshot.logs[0].metadata = testing::metadata_for("a", R"(,"boatNumber":21,"raceType":"WW/LW Reaching-Start")");
    snapshot.logs[0].auxiliary_state.annotations.push_back(
        {"gateDetection", parsed(R"({"events":[{"eventId":"g1","clusterTs":5,"biasMeters":12.5,)"
                                 R"("portMark":{"x":1,"y":2},"starboardMark":{"x":3,"y":4}},)"
                                 R"({"portMark":{"x":"bad","y":2},"starboardMark":{"x":3,"y":4}},)"
                                 R"({"eventId":"g1","portMark":{"x":1,"y":2},"starboardMark":{"x":3,"y":4}}]})")});
    snapshot.logs[0].auxiliary_state.annotations.push_back({"reachStartM1", parsed(R"({"x":10,"y":20,"manual":true})")});
    // A document that is a string where an object is expected must be passed over for this log
    // without failing the whole context.
    snapshot.logs[1].auxiliary_state.annotations.push_back({"gateDetection", parsed(R"("not an object")")});
    snapshot.logs[1].auxiliary_state.maneuver_data = parsed(
        R"({"events":[{"type":"Tack","eventTs":1000.4,"values":{"updistm":"7.5","lossm":"x"}},)"
        R"({"type":"tack","eventTs":1000.2},{"type":"gybe","eventTs":"12500"},{"type":"gybe"},{"type":"bear"}]})");
    CoreSession session = testing::restore(std::move(snapshot));

    tw::TrackWindowRequest request = scene_request();
    // Normalised, -0.4 becomes 359.6, which rounds to 360. The label is expected to show 360 and
    // not to fold back to 0.
    request.windAngleDeg = -0.4;
    auto context = build_track_window_scene_context(session, request);
    ASSERT_TRUE(context) << context.error().front().message;
    EXPECT_EQ(context->windLabel, "360°T");
    ASSERT_TRUE(context->mapProjection);
    EXPECT_NEAR(context->mapProjection->metersPerLat, 111250.0, 100.0);
    ASSERT_EQ(context->logs.size(), 3u);
    EXPECT_EQ(context->logs[0].identity.colorSlot, 0u) << "boat number 21";
    EXPECT_EQ(context->logs[0].identity.teamName, "Team");
    // Ranges are flat start and end pairs with the end exclusive, so {0, 12} covers the 12 rows.
    EXPECT_EQ(context->logs[0].filterRanges, (std::vector<uint32_t>{0, 12}));
    // One series serves value and colour.
    EXPECT_EQ(context->logs[0].valueMetric.get(), context->logs[0].colorMetric.get());
    // No metric was requested for this series, so it is expected to be present but empty, not
    // null.
    EXPECT_TRUE(context->logs[0].valuesAlongTrackMetric->empty());
    EXPECT_FLOAT_EQ((*context->logs[0].valueMetric)[4], 1.0f);
    EXPECT_TRUE(std::isnan((*context->logs[0].valueMetric)[2]));
    // Gate lines: one per distinct id, malformed ones skipped.
    ASSERT_EQ(context->lines.size(), 1u);
    EXPECT_EQ(context->lines[0].kind, "gate");
    EXPECT_EQ(context->lines[0].biasMeters, 12.5);
    // Maneuvers: de-duplicated on type and rounded time, sorted, text numbers parsed.
    ASSERT_EQ(context->logs[1].maneuvers.size(), 2u);
    // The text "7.5" is parsed and rounded to 8, while "x" is no number and leaves the loss label
    // unset.
    EXPECT_EQ(context->logs[1].maneuvers[0].updistLabel, std::optional<int64_t>(8));
    EXPECT_FALSE(context->logs[1].maneuvers[0].lossLabel);
    EXPECT_EQ(context->logs[1].maneuvers[1].timestampMs, 12500.0);
    // No reach start with an empty visible set, nor without a start line.
    EXPECT_TRUE(context->reachStarts.empty());
    // Making the log visible removes one reason for having no reach start. The missing start line
    // remains, so the list must still be empty.
    request.visibleLogIds = {"a"};
    auto visible = build_track_window_scene_context(session, request);
    ASSERT_TRUE(visible);
    EXPECT_TRUE(visible->reachStarts.empty()) << "no start line in the session";
    // Average VMG over the selection.
    EXPECT_EQ(context->logs[0].podiumEvidence.selectionKind, "partial");
    ASSERT_TRUE(context->logs[0].podiumEvidence.averageVmg);

    tw::TrackWindowRequest preview = scene_request();
    preview.purpose = "tuning-preview";
    // The pairs are cut to the log's 12 rows: -5 to 3 becomes 0 to 3, 8 to 20 becomes 8 to 12, and
    // the trailing 30 has no partner and is dropped. Log b has no entry and so gets no rows.
    preview.selectionSourceRangesByLog["a"] = {-5, 3, 8, 20, 30};
    auto previewed = build_track_window_scene_context(session, preview);
    ASSERT_TRUE(previewed);
    EXPECT_EQ(previewed->logs[0].filterRanges, (std::vector<uint32_t>{0, 3, 8, 12}));
    EXPECT_TRUE(previewed->logs[1].filterRanges.empty());

    tw::TrackWindowRequest magnetic = scene_request();
    magnetic.bearingReference = "magnetic";
    auto m = build_track_window_scene_context(session, magnetic);
    ASSERT_TRUE(m);
    // Without a declination the session's "swd" passes the angle through as the displayed one.
    EXPECT_EQ(m->windLabel, "0°M");
    EXPECT_EQ(m->windPresentation->displayAnchorDeg, std::optional<double>(0.0));
}

TEST(TrackSceneContext, RoundingsEpisodesAndPreviewsFollowTheRequest) {
    testing::LogShape shape;
    shape.rows = 12;
    portable_state::CoreStateSnapshot snapshot = testing::generated_snapshot({"a", "b"}, shape);
    // A single gate event, which is expected to give two transitions once segment winners are
    // switched on.
    snapshot.logs[0].auxiliary_state.annotations.push_back(
        {"gateDetection", parsed(R"({"events":[{"eventId":"g1","clusterTs":5,)"
                                 R"("portMark":{"x":1,"y":2},"starboardMark":{"x":3,"y":4}}]})")});
    // One applied search with a WW mark and an offset mark. It belongs to the second log, but its
    // lines appear in the list shared by the whole context.
    snapshot.logs[1].auxiliary_state.annotations.push_back(
        {"offsetLegOverlay",
         parsed(R"({"searches":[{"algorithm":"joint_offset_v1","id":"e1","raceKey":"1","centerTs":5,"startTs":1,)"
                R"("endTs":9,"windDeg":0,"wwMark":{"x":0,"y":9,"status":"WW","uncertaintyM":1},)"
                R"("offsetMark":{"x":4,"y":9,"status":"Offset","uncertaintyM":1},"presence":"present",)"
                R"("applied":true,"boatCount":2,"candidateCount":2,"evidence":[],"passages":[]}]})")});
    CoreSession session = testing::restore(std::move(snapshot));

    tw::TrackWindowRequest request = scene_request();
    // The same session is first built with both features off, so the entries found later can only
    // come from the request and not from the stored documents.
    auto plain = build_track_window_scene_context(session, request);
    ASSERT_TRUE(plain);
    EXPECT_TRUE(plain->logs[0].segmentWinnerContext.gateTransitions.empty()) << "segment winners are off";
    EXPECT_TRUE(plain->developerLines.empty()) << "the developer overlay is off";

    // The transitions need the setting together with a mode, while the developer lines have a
    // switch of their own.
    request.settings.showSegmentWinners = true;
    request.segmentWinnerMode = "leg";
    request.developerOverlay.enabled = true;
    auto full = build_track_window_scene_context(session, request);
    ASSERT_TRUE(full);
    ASSERT_EQ(full->logs[0].segmentWinnerContext.gateTransitions.size(), 2u);
    EXPECT_EQ(full->logs[0].segmentWinnerContext.gateTransitions[0].eventId, "g1");
    EXPECT_EQ(full->logs[0].segmentWinnerContext.gateTransitions[0].rung, "transition");
    // The one search yields three lines. Their order matters here, since the WW line is expected
    // first and the offset line second.
    ASSERT_EQ(full->developerLines.size(), 3u);
    EXPECT_EQ(full->developerLines[0].label, "WW · WW");
    EXPECT_EQ(full->developerLines[1].kind, "offset_offset");
    // The overlay is still enabled in this request, so the purpose alone must suppress the
    // developer lines.
    request.purpose = "report";
    EXPECT_TRUE(build_track_window_scene_context(session, request)->developerLines.empty());
}

TEST(TrackSceneContext, LegColumnsFollowTheSelectionsActiveLegs) {
    // Rows 0-5 of the default leg columns are one upwind leg; the SailGP columns cut the same rows
    // into an upwind and a downwind leg. The VMG (0.25 r) takes its sign from the leg kind in use.
    testing::LogShape shape;
    shape.rows = 6;
    // With no generated value columns, the four leg columns added below are the log's only value
    // keys.
    shape.value_columns = 0;
    portable_state::CoreStateSnapshot snapshot = testing::generated_snapshot({"a"}, shape);
    portable_state::LeanLogSnapshot& log = snapshot.logs[0];
    // Appends the key, buffer and source under one shared id without sorting. The three lists are
    // put in order once after the last call, and that has to happen before the snapshot is moved
    // into restore.
    auto add = [&](const std::string& key, std::vector<double> values) {
        const std::string id = "value:" + key + ":values";
        log.value_keys.push_back(key);
        log.buffers.push_back(portable_state::PackedBuffer::of(id, values));
        log.metric_sources.push_back(testing::source("value", key, "dense", 6, 6, id));
    };
    add("leg", {1, 1, 1, 1, 1, 1});
    add("leg_kind", {1, 1, 1, 1, 1, 1});
    add("sailgp_leg", {1, 1, 1, 2, 2, 2});
    add("sailgp_leg_kind", {1, 1, 1, -1, -1, -1});
    std::sort(log.value_keys.begin(), log.value_keys.end());
    std::sort(log.metric_sources.begin(), log.metric_sources.end(), portable_state::canonical_source_less);
    std::sort(log.buffers.begin(), log.buffers.end(),
              [](const portable_state::PackedBuffer& a, const portable_state::PackedBuffer& b) { return a.id < b.id; });
    CoreSession session = testing::restore(std::move(snapshot));

    // Builds a new context on each call, so it reflects the selection as it is at that moment.
    // Spans are written as leg id, kind and half-open row range, with "-" for a missing id, and
    // the last entry is the VMG of row 4.
    auto legs = [&]() {
        auto context = build_track_window_scene_context(session, scene_request());
        EXPECT_TRUE(context);
        std::vector<std::string> out;
        if (!context) return out;
        for (const tw::TrackPhaseSpan& s : context->logs[0].segmentWinnerContext.phaseSpans) {
            out.push_back(s.legId.value_or("-") + ":" + s.legKind + ":" + std::to_string(s.sourceStart) + "-" +
                          std::to_string(s.sourceEnd));
        }
        // Row 4 lies in the second SailGP leg, so its value of 0.25 * 4 = 1 shows the change of
        // leg kind: 1 with the default columns and -1 when the leg is downwind.
        out.push_back(std::to_string((*context->logs[0].valueMetric)[4]));
        return out;
    };
    EXPECT_EQ(legs(), (std::vector<std::string>{"all|1:upwind:0-6", "1.000000"}));
    const std::optional<uint64_t> handle = session.handle_for_log_id("a");
    ASSERT_TRUE(handle);
    // The active legs are stored by log handle and not by log id, as a pair of leg column and kind
    // column. Changing the pair must affect the next build without restoring the session again.
    session.selection_mut().active_legs_by_log[*handle] = {"sailgp_leg", "sailgp_leg_kind"};
    EXPECT_EQ(legs(), (std::vector<std::string>{"all|1:upwind:0-3", "all|2:downwind:3-6", "-1.000000"}));
    // Keys the log lacks fall back to the default columns.
    session.selection_mut().active_legs_by_log[*handle] = {"missing", " "};
    EXPECT_EQ(legs(), (std::vector<std::string>{"all|1:upwind:0-6", "1.000000"}));
}

TEST(TrackLegPreview, ChecksLeaveTheRequestUnchanged) {
    testing::LogShape shape;
    shape.rows = 12;
    CoreSession session = testing::restore(testing::generated_snapshot({"a"}, shape));
    // Each row breaks one rule and names the code and message expected for it. An empty pair of
    // braces leaves that optional field unset, which differs from the text "{}", an empty
    // selection object.
    struct Case {
        const char* purpose;
        std::optional<std::string> value, kind, selection;
        std::string code, message;
    } cases[] = {
        {"settled", "2", "ordinary", "{}", "leg_preview_invalid", "Leg preview requires a detached preview purpose"},
        {"leg-preview", "2", "day", "{}", "leg_preview_invalid", "Preview identity kind does not match its Selection value"},
        {"leg-preview", "day:x", "ordinary", "{}", "leg_preview_invalid", "Preview identity kind does not match its Selection value"},
        {"leg-preview", "two", "ordinary", "{}", "leg_preview_invalid", "Ordinary preview requires an existing numeric leg"},
        {"leg-preview", "2.5", "ordinary", {}, "leg_preview_invalid", "Preview requires a fresh Selection request"},
        {"leg-preview", "2", "ordinary", "[1", "leg_preview_invalid", "Invalid preview Selection request"},
        {"day-leg-preview", "day:x", {}, "{}", "day_leg_preview_invalid", "Day preview requires an active experimental episode"},
    };
    for (const Case& c : cases) {
        tw::TrackWindowRequest request = scene_request();
        request.purpose = c.purpose;
        request.legPreviewValue = c.value;
        request.legPreviewKind = c.kind;
        request.legPreviewSelectionJson = c.selection;
        // The copy is taken before the call, and both are compared in encoded form, so a refused
        // preview must not leave a changed field behind in the request.
        const tw::TrackWindowRequest before = request;
        auto resolved = resolve_leg_track_preview(session, request);
        ASSERT_FALSE(resolved) << c.message;
        EXPECT_EQ(resolved.error().at(0).code, c.code);
        EXPECT_EQ(resolved.error().at(0).message, c.message);
        EXPECT_TRUE(json::encode_value(request) == json::encode_value(before)) << c.message;
    }
    tw::TrackWindowRequest ordinary = scene_request();
    // The result has two layers: the outer one says that the call succeeded, and the inner one is
    // empty because an ordinary request carries no preview.
    auto none = resolve_leg_track_preview(session, ordinary);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none) << "no preview value: not a preview";
}

// The markers come from the dataset that maneuver detection stored: one per detected tack.
TEST(TrackSceneContext, ManeuverMarkersOfTheDetectedDataset) {
    std::vector<double> ts, x, y, atw, stbd;
    // One sample per second, with the side changing every 60 rows: starboard for 0 to 59, port for
    // 60 to 119, starboard again for 120 to 179. The two changes, at rows 60 and 120, are the two
    // tacks expected.
    for (int i = 0; i < 180; ++i) {
        const bool starboard = (i / 60) % 2 == 0;
        ts.push_back(1.7e12 + i * 1000.0);
        // x moves one unit per row towards the current side while y grows steadily, so the path
        // zigzags in step with the wind angle and the starboard flag.
        x.push_back(x.empty() ? 0 : x.back() + (starboard ? 1 : -1));
        y.push_back(i);
        atw.push_back(starboard ? 40 : -40);
        stbd.push_back(starboard ? 1 : 0);
    }
    CoreSession session = testing::spec_session({{"a",
                                                  {{"core", "ts", ts},
                                                   {"core", "x", x},
                                                   {"core", "y", y},
                                                   {"value", "rotated_x", x},
                                                   {"value", "atw", atw},
                                                   {"value", "starboard", stbd}},
                                                  ""}});
    ManeuverDetectionRequest detection;
    detection.reason = "track";
    // The session has a single log, and its handle is 1, the same number used to read the stored
    // dataset below.
    detection.log_handles = {1};
    auto detected = recompute_maneuvers(session, detection);
    ASSERT_TRUE(detected) << detected.error().front().message;
    // Points into the dataset kept by the session and is read again after the context is built, so
    // nothing in between may replace that dataset.
    const json::Value* tacks = session.log(1)->maneuver_data->find("eventsByType")->find("tack");
    ASSERT_EQ(tacks->as_array().size(), 2u);

    auto context = build_track_window_scene_context(session, scene_request());
    ASSERT_TRUE(context) << context.error().front().message;
    ASSERT_EQ(context->logs[0].maneuvers.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(context->logs[0].maneuvers[i].maneuverType, "tack");
        // Compared index by index and for exact equality: the markers must keep the order of the
        // dataset and its event times.
        EXPECT_EQ(context->logs[0].maneuvers[i].timestampMs, tacks->as_array()[i].find("eventTs")->to_double());
    }
}

}  // namespace
}  // namespace tillerwise::core::session
