// Leg stretches and mark roundings of a log, the podium coverage of a selection over them, the
// rounding-cut scope and the offset-mark episode lines of the developer overlay.

#include "json/value.hpp"
#include "portable_state_fixture.hpp"
#include "windows/track_window/leg_segments.hpp"
#include "windows/track_window/scene_context.hpp"
#include "windows/track_window/scene_overlays.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

namespace tillerwise::core::session {
using namespace windows;

using namespace model;

namespace {

namespace tw = track::window;
using portable_state::TypedBuffer;

const double kNaN = std::numeric_limits<double>::quiet_NaN();

ResidentMetricColumn legseg_column(std::string key, std::vector<double> values) {
    ResidentMetricColumn c;
    c.key = std::move(key);
    c.source_kind = SourceKind::value;
    c.row_count = values.size();
    c.sample_count = values.size();
    c.values = std::make_shared<const TypedBuffer>(TypedBuffer::of(values));
    return c;
}

ResidentLeanLog legseg_log(const std::vector<std::pair<std::string, std::vector<double>>>& columns) {
    ResidentLeanLog log;
    log.metadata = testing::metadata_for("log-a", "");
    log.log_id = "log-a";
    log.length = columns.empty() ? 0 : columns.front().second.size();
    for (const auto& [key, values] : columns) log.columns.push_back(legseg_column(key, values));
    log.rebuild_metric_index();
    return log;
}

json::Value legseg_json(const std::string& text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : json::Value();
}

std::vector<std::string> span_labels(const tw::TrackLegPhases& phases) {
    std::vector<std::string> out;
    for (const tw::TrackPhaseSpan& s : phases.phaseSpans) {
        out.push_back(s.legId.value_or("-") + ":" + s.legKind + ":" + std::to_string(s.sourceStart) + "-" +
                      std::to_string(s.sourceEnd) + (s.direction ? (*s.direction > 0 ? "+" : "-") : "0"));
    }
    return out;
}

TEST(TrackLegSegments, StretchesByRaceLegAndKind) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::vector<double>>> columns;
        std::vector<std::string> expected;
    } cases[] = {
        {"time gap splits one leg",
         {{"ts", {0, 1, kNaN, 3}}, {"leg", {1, 1, 1, 1}}, {"leg_kind", {1, 1, 1, 1}}},
         {"all|1:upwind:0-2+", "all|1:upwind:3-4+"}},
        {"reach direction from upwindleg",
         {{"ts", {0, 1, 2}}, {"leg", {2, 2, 2}}, {"leg_kind", {2, 2, 2}}, {"upwindleg", {0.5, 0.5, 1e-10}}},
         {"all|2:reach:0-3 0"}},
        {"kind codes round half away",
         {{"ts", {0, 1, 2}}, {"leg", {3, 3, 3}}, {"leg_kind", {3.6, -1.4, -1.4}}},
         {"all|3:downwind:1-3-"}},
        {"race column labels",
         {{"ts", {0, 1, 2, 3}}, {"leg", {1, 1, 2, 2}}, {"leg_kind", {0, 1, -1, -1}}, {"race", {3, 3, 3, 4.5}}},
         {"3|1:prestart:0-1 0", "3|1:upwind:1-2+", "3|2:downwind:2-3-", "5|2:downwind:3-4-"}},
        {"no leg column", {{"ts", {0, 1}}, {"leg_kind", {1, 1}}}, {}},
    };
    for (Case& c : cases) {
        const ResidentLeanLog log = legseg_log(c.columns);
        std::vector<std::string> got = span_labels(track_leg_segments(log, "", "", false, false, 0, 0));
        for (std::string& s : got) {
            if (s.back() == '0') s.insert(s.size() - 1, " ");
        }
        EXPECT_EQ(got, c.expected) << c.name;
    }
    // Rows whose race and leg texts agree join, however the texts arise: the log's race number
    // standing in for a missing race value, and leg numbers that round to the same integer.
    ResidentLeanLog numbered = legseg_log({{"ts", {0, 1, 2, 3, 4}},
                                           {"leg", {-0.3, 0.2, 0.4, 0.4, 1.6}},
                                           {"leg_kind", {1, 1, 1, 1, 1}},
                                           {"race", {3, kNaN, 3.4, kNaN, kNaN}}});
    numbered.metadata.race_number = 3;
    EXPECT_EQ(span_labels(track_leg_segments(numbered, "", "", false, false, 0, 0)),
              (std::vector<std::string>{"3|0:upwind:0-4+", "3|2:upwind:4-5+"}));
    numbered.metadata.race_number.reset();
    EXPECT_EQ(span_labels(track_leg_segments(numbered, "", "", false, false, 0, 0)),
              (std::vector<std::string>{"3|0:upwind:0-1+", "all|0:upwind:1-2+", "3|0:upwind:2-3+", "all|0:upwind:3-4+",
                                        "all|2:upwind:4-5+"}));
    // A requested leg key that does not exist falls back to "leg"; the start reference is the
    // caller's when given.
    const ResidentLeanLog log = legseg_log({{"ts", {0, 1}}, {"leg", {1, 1}}, {"leg_kind", {1, 1}}});
    const tw::TrackLegPhases phases = track_leg_segments(log, "missing", " ", true, false, 42, 0);
    ASSERT_EQ(phases.phaseSpans.size(), 1u);
    EXPECT_EQ(phases.phaseSpans[0].raceStartTimeMs, 42.0);
    EXPECT_EQ(phases.phaseSpans[0].endTsMs, 1.0);
}

TEST(TrackLegSegments, RoundingsFromGateDetectionAndTurns) {
    // Upwind, offset, downwind, upwind: a windward rounding at row 4 (offset stepped over) and a
    // leeward one at row 6; the gate detection names the leeward rounding, which suppresses the
    // turn with the same leg labels.
    ResidentLeanLog log = legseg_log({{"ts", {0, 10, 20, 30, 40, 50, 60, 70}},
                                      {"leg", {1, 1, 2, 2, 3, 3, 4, 4}},
                                      {"leg_kind", {1, 1, 3, 3, -1, -1, 1, 1}},
                                      {"x", {0, 0, 0, 0, 5, 5, 5, 5}},
                                      {"y", {0, 50, 90, 100, 95, 40, 2, 30}}});
    log.annotations["gateDetection"] = legseg_json(
        R"({"events":[{"eventId":"lw","clusterTs":61,"favoredSide":"Port",)"
        R"("portMark":{"x":-10,"y":0},"starboardMark":{"x":10,"y":4},)"
        R"("assignments":[{"logId":"other"},{"logId":"log-a","apexTs":59,"prevLegNo":3,"nextLegNo":4,)"
        R"("prevLegKind":"Downwind","nextLegKind":"upwind","apex":{"x":5,"y":2,"z":9}}]},)"
        R"(7,{"assignments":[]}]})");
    const tw::TrackLegPhases phases = track_leg_segments(log, "", "", false, true, 0, 0);
    ASSERT_EQ(phases.gateTransitions.size(), 4u);
    const tw::TrackGateTransition& turn_in = phases.gateTransitions[0];
    EXPECT_EQ(turn_in.eventId, "transition:all|1>all|3|windward");
    EXPECT_TRUE(turn_in.incoming);
    EXPECT_EQ(turn_in.legId, "all|1");
    EXPECT_EQ(phases.gateTransitions[1].legId, "all|3");
    EXPECT_EQ(turn_in.sourceIndex, 4);
    EXPECT_EQ(turn_in.timestampMs, 40.0);
    EXPECT_EQ(turn_in.rung, "transition");
    EXPECT_FLOAT_EQ(*turn_in.y, 95.0f);
    EXPECT_FALSE(turn_in.favored);
    // Leeward gate: the starboard mark lies further upwind here, so it is the chosen one and
    // the stored favoured side "Port" does not match. The non-object element and the event
    // without marks, time or assignment give nothing.
    const tw::TrackGateTransition& gate_in = phases.gateTransitions[2];
    EXPECT_EQ(gate_in.eventId, "lw");
    EXPECT_EQ(gate_in.rung, "leeward");
    EXPECT_EQ(gate_in.sourceIndex, 6);
    EXPECT_EQ(gate_in.timestampMs, 59.0);
    EXPECT_EQ(gate_in.raceId, "all");
    EXPECT_EQ(gate_in.legId, "all|3");
    EXPECT_TRUE(gate_in.incoming);
    EXPECT_FALSE(phases.gateTransitions[3].incoming);
    EXPECT_EQ(phases.gateTransitions[3].legId, "all|4");
    EXPECT_FLOAT_EQ(*gate_in.y, 4.0f);
    EXPECT_EQ(gate_in.favored, false);
    // Without the switch no roundings are derived.
    EXPECT_TRUE(track_leg_segments(log, "", "", false, false, 0, 0).gateTransitions.empty());
}

tw::TrackWindowRequest legseg_request() {
    tw::TrackWindowRequest r;
    r.contractName = std::string(tw::kTrackWindowRequestContractName);
    r.contractVersion = tw::kTrackWindowRequestContractVersion;
    return r;
}

TEST(TrackLegPodium, CoverageOfTheSelection) {
    // Prestart 0-3, upwind 3-7, downwind 7-10, one row without a leg at the end.
    const ResidentLeanLog log = legseg_log({{"ts", {0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100}},
                                            {"leg", {1, 1, 1, 2, 2, 2, 2, 3, 3, 3, kNaN}},
                                            {"leg_kind", {0, 0, 0, 1, 1, 1, 1, -1, -1, -1, -1}}});
    const tw::TrackLegPhases phases = track_leg_segments(log, "", "", true, false, 25, 0);
    const std::vector<float> vmg = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    struct Case {
        const char* name;
        std::vector<uint32_t> ranges;
        std::optional<double> to_ts;
        std::string kind;
        std::optional<double> elapsed;
        std::optional<std::string> leg;
        uint64_t phases;
        std::optional<std::string> reason;
    } cases[] = {
        {"one whole upwind", {3, 7}, {}, "complete_leg", 30.0, "all|2", 1, {}},
        {"first row dropped", {4, 7}, {}, "partial", {}, {}, 1, {}},
        {"prestart only", {0, 3}, {}, "prestart", {}, {}, 0, "prestart_only"},
        {"prestart and one upwind row", {0, 4}, {}, "partial", {}, {}, 1, {}},
        {"whole race from the gun", {0, 11}, {}, "complete_race", 65.0, {}, 2, {}},
        {"time window before the log", {0, 11}, -1.0, "partial", {}, {}, 0, "vmg_unavailable"},
    };
    for (const Case& c : cases) {
        tw::TrackWindowRequest request = legseg_request();
        if (c.to_ts) request.timeWindow = tw::TrackWindowTimeWindow{std::nullopt, c.to_ts};
        const tw::TrackLegPodiumScope scope = track_leg_podium(log, request, c.ranges, phases.phaseSpans, vmg);
        EXPECT_EQ(scope.selectionKind, c.kind) << c.name;
        EXPECT_EQ(scope.elapsedMs, c.elapsed) << c.name;
        EXPECT_EQ(scope.legId, c.leg) << c.name;
        EXPECT_EQ(scope.phaseCount, c.phases) << c.name;
        EXPECT_EQ(scope.unavailableReason, c.reason) << c.name;
    }
    // Prestart rows stay out of the VMG mean, which is time-weighted: of rows 3 and 4 (VMG 4 and
    // 5, 10 ms apart) the last carries no weight.
    EXPECT_DOUBLE_EQ(*track_leg_podium(log, legseg_request(), std::vector<uint32_t>{0, 5}, phases.phaseSpans, vmg).averageVmg,
                     4.0);
    // Without a start reference the whole race is not measurable.
    const tw::TrackLegPhases ungunned = track_leg_segments(log, "", "", false, false, 0, 0);
    const tw::TrackLegPodiumScope race =
        track_leg_podium(log, legseg_request(), std::vector<uint32_t>{0, 11}, ungunned.phaseSpans, vmg);
    EXPECT_EQ(race.selectionKind, "incomplete_race");
    EXPECT_EQ(race.unavailableReason, "race_finish_coverage_unavailable");
}

TEST(TrackRoundingScope, EntryAndExitOfOneCut) {
    // Along the y axis: up through 10 (twice), round, back down through 5 (twice).
    const ResidentLeanLog log = legseg_log({{"ts", {0, 10, 20, 30, 40, 50, 60, 70}},
                                            {"x", {0, 0, 0, 0, 0, 0, 0, 0}},
                                            {"y", {0, 20, 0, 20, 30, 0, 8, 0}}});
    model::SelectionRoundingCutPosition cut;
    cut.kind = "windward";
    cut.entry_y = 10;
    cut.exit_y = 5;
    cut.wx = 0;
    cut.wy = 1;
    const std::vector<uint32_t> all = {0, 8};
    const tw::TrackLegPodiumScope scope = rounding_overlays(log, legseg_request(), all, cut);
    EXPECT_EQ(scope.selectionKind, "rounding_distance");
    ASSERT_TRUE(scope.elapsedMs);
    EXPECT_DOUBLE_EQ(*scope.elapsedMs, 63.75 - 5.0);  // first entry at 5 ms, last exit at 63.75 ms
    EXPECT_FALSE(scope.unavailableReason);
    // A gap in the rows in play, or no exit crossing, leaves the scope unavailable.
    EXPECT_EQ(rounding_overlays(log, legseg_request(), std::vector<uint32_t>{0, 3, 4, 8}, cut).unavailableReason,
              "rounding_cut_coverage_unavailable");
    EXPECT_FALSE(rounding_overlays(log, legseg_request(), std::vector<uint32_t>{0, 2}, cut).elapsedMs);
}

TEST(TrackOffsetEpisodes, StoredEpisodesBecomeDeveloperLines) {
    ResidentLeanLog log = legseg_log({{"ts", {0, 1}}});
    const std::string mark = R"({"x":10,"y":20,"status":"Fixed","uncertaintyM":2})";
    const std::string episode = R"("id":"e1","raceKey":"3","centerTs":500,"startTs":400,"endTs":600,"windDeg":90,)"
                                R"("wwMark":)" + mark + R"(,"offsetMark":{"x":0,"y":20,"status":"Moved","uncertaintyM":1},)"
                                R"("presence":"present","applied":false,"boatCount":2,"candidateCount":3,)"
                                R"("evidence":[],"passages":[{"logId":"log-a","pivotIndex":4,"start":null,"reason":"ok"}])";
    log.annotations["offsetLegOverlay"] = legseg_json(
        R"({"searches":[{"algorithm":"joint_offset_v1",)" + episode + R"(},)"
        R"({"algorithm":"joint_offset_v1",)" + episode + R"(},)"
        R"({"algorithm":"other",)" + episode + R"(},{"algorithm":"joint_offset_v1","id":"broken"}]})");
    std::set<std::string> seen;
    std::vector<tw::TrackWindowLineOverlay> lines;
    collect_offset_mark_episodes(log, legseg_request(), seen, lines);
    ASSERT_EQ(lines.size(), 3u) << "one episode: the duplicate id, other algorithms and broken entries are skipped";
    EXPECT_EQ(lines[0].kind, "offset_fixed");
    EXPECT_EQ(lines[0].label, "Suggestion · WW · Fixed");
    EXPECT_DOUBLE_EQ(lines[0].bX, 11.0);
    EXPECT_NEAR(lines[0].bY, 20.0, 1e-12);
    EXPECT_EQ(lines[0].timestampMs, 500.0);
    EXPECT_EQ(lines[1].label, "Suggestion · OFFSET · Moved");
    EXPECT_EQ(lines[2].kind, "offset_connector");
    EXPECT_EQ(lines[2].bX, 0.0);
    // A time window that ends before the episode skips it.
    tw::TrackWindowRequest windowed = legseg_request();
    windowed.timeWindow = tw::TrackWindowTimeWindow{std::nullopt, 399.0};
    std::set<std::string> fresh;
    std::vector<tw::TrackWindowLineOverlay> none;
    collect_offset_mark_episodes(log, windowed, fresh, none);
    EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace tillerwise::core::session
