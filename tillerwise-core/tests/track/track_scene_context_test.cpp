// The scene context of a session: identities and colour slots, rows in play, display series with
// the VMG sign of the leg, the wind label, maneuver markers, gate lines, the reach start on the
// start line, malformed auxiliary documents skipped, and the podium evidence.

#include "json/value.hpp"
#include "portable_state_fixture.hpp"
#include "session/track_window/scene_context.hpp"
#include "session_fixture.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace tillerwise::core::session {
namespace {

namespace tw = track::window;

tw::TrackWindowRequest scene_request() {
    tw::TrackWindowRequest r;
    r.contractName = std::string(tw::kTrackWindowRequestContractName);
    r.contractVersion = tw::kTrackWindowRequestContractVersion;
    r.viewport = {1000, 700, 1};
    r.valueMetricKey = "vmg";
    r.colorMetricKey = "vmg";
    return r;
}

json::Value parsed(const std::string& text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : json::Value();
}

TEST(TrackSceneContext, LogsSeriesLabelsAndOverlays) {
    testing::LogShape shape;
    shape.rows = 12;
    portable_state::CoreStateSnapshot snapshot = testing::generated_snapshot({"a", "b", "c"}, shape);
    snapshot.logs[0].metadata = testing::metadata_for("a", R"(,"boatNumber":21,"raceType":"WW/LW Reaching-Start")");
    snapshot.logs[0].auxiliary_state.annotations.push_back(
        {"gateDetection", parsed(R"({"events":[{"eventId":"g1","clusterTs":5,"biasMeters":12.5,)"
                                 R"("portMark":{"x":1,"y":2},"starboardMark":{"x":3,"y":4}},)"
                                 R"({"portMark":{"x":"bad","y":2},"starboardMark":{"x":3,"y":4}},)"
                                 R"({"eventId":"g1","portMark":{"x":1,"y":2},"starboardMark":{"x":3,"y":4}}]})")});
    snapshot.logs[0].auxiliary_state.annotations.push_back({"reachStartM1", parsed(R"({"x":10,"y":20,"manual":true})")});
    snapshot.logs[1].auxiliary_state.annotations.push_back({"gateDetection", parsed(R"("not an object")")});
    snapshot.logs[1].auxiliary_state.maneuver_data = parsed(
        R"({"events":[{"type":"Tack","eventTs":1000.4,"values":{"updistm":"7.5","lossm":"x"}},)"
        R"({"type":"tack","eventTs":1000.2},{"type":"gybe","eventTs":"12500"},{"type":"gybe"},{"type":"bear"}]})");
    CoreSession session = testing::restore(std::move(snapshot));

    tw::TrackWindowRequest request = scene_request();
    request.windAngleDeg = -0.4;
    auto context = build_track_window_scene_context(session, request);
    ASSERT_TRUE(context) << context.error().front().message;
    EXPECT_EQ(context->windLabel, "360°T");
    ASSERT_TRUE(context->mapProjection);
    EXPECT_NEAR(context->mapProjection->metersPerLat, 111250.0, 100.0);
    ASSERT_EQ(context->logs.size(), 3u);
    EXPECT_EQ(context->logs[0].identity.colorSlot, 0u) << "boat number 21";
    EXPECT_EQ(context->logs[0].identity.teamName, "Team");
    EXPECT_EQ(context->logs[0].filterRanges, (std::vector<uint32_t>{0, 12}));
    // One series serves value and colour.
    EXPECT_EQ(context->logs[0].valueMetric.get(), context->logs[0].colorMetric.get());
    EXPECT_TRUE(context->logs[0].valuesAlongTrackMetric->empty());
    EXPECT_FLOAT_EQ((*context->logs[0].valueMetric)[4], 1.0f);
    EXPECT_TRUE(std::isnan((*context->logs[0].valueMetric)[2]));
    // Gate lines: one per distinct id, malformed ones skipped.
    ASSERT_EQ(context->lines.size(), 1u);
    EXPECT_EQ(context->lines[0].kind, "gate");
    EXPECT_EQ(context->lines[0].biasMeters, 12.5);
    // Maneuvers: de-duplicated on type and rounded time, sorted, text numbers parsed.
    ASSERT_EQ(context->logs[1].maneuvers.size(), 2u);
    EXPECT_EQ(context->logs[1].maneuvers[0].updistLabel, std::optional<int64_t>(8));
    EXPECT_FALSE(context->logs[1].maneuvers[0].lossLabel);
    EXPECT_EQ(context->logs[1].maneuvers[1].timestampMs, 12500.0);
    // No reach start with an empty visible set, nor without a start line.
    EXPECT_TRUE(context->reachStarts.empty());
    request.visibleLogIds = {"a"};
    auto visible = build_track_window_scene_context(session, request);
    ASSERT_TRUE(visible);
    EXPECT_TRUE(visible->reachStarts.empty()) << "no start line in the session";
    // Average VMG over the selection.
    EXPECT_EQ(context->logs[0].podiumEvidence.selectionKind, "partial");
    ASSERT_TRUE(context->logs[0].podiumEvidence.averageVmg);

    tw::TrackWindowRequest preview = scene_request();
    preview.purpose = "tuning-preview";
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

}  // namespace
}  // namespace tillerwise::core::session
