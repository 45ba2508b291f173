// A synthetic race of three boats (leg, leg kind and "upwindleg" columns, board heights, gate
// detection, maneuver data and a start line written here, one common origin) drawn as the session
// does it: the scene context against the values it must hold, and the payloads at wind angles 0 and
// 225 with every packed column decoded and checked against this file's own rotation of the rows.

#include "json/value.hpp"
#include "model/core_session.hpp"
#include "portable_state_fixture.hpp"
#include "session_fixture.hpp"
#include "windows/track_window/coloring_stats.hpp"
#include "windows/track_window/payload.hpp"
#include "windows/track_window/scene_context.hpp"
#include "windows/track_window/track_prepared_source.hpp"
#include "windows/track_window/window_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace tillerwise::core::track::window {
namespace {

constexpr double kGoldT0 = 1700000000000.0;
constexpr std::size_t kGoldRows = 120;
constexpr double kGoldLatScale = 111250.0;
constexpr double kGoldLonScale = 68600.0;
const char* const kGoldIds[] = {"a", "b", "c"};

// One boat's rows as written to the session.
struct GoldBoat {
    std::vector<double> ts, lat, lon;
    std::vector<float> x, y, cog, heading, speed, board_p, board_s;
    std::vector<int32_t> seq;
    std::vector<double> vmg, leg, leg_kind, upwind;
};

// Upwind tacks for 60 rows, then a downwind run with gybes; boat i starts 30 m further east and
// sails 0.5 m/s faster than the one before it. Boats a and b start on the start line (52° N), boat c
// 200 m behind it, and never reaches it.
GoldBoat gold_boat(std::size_t i) {
    GoldBoat b;
    const double s = 3.0 + 0.5 * static_cast<double>(i);
    double x = 30.0 * static_cast<double>(i), y = i == 2 ? -200.0 : 0.0;
    for (std::size_t r = 0; r < kGoldRows; ++r) {
        const bool upwind = r < 60;
        const bool port = upwind ? (r / 15) % 2 == 0 : (r / 20) % 2 == 0;
        const double dx = upwind ? (port ? 0.7071 : -0.7071) * s : (port ? 0.3 : -0.3) * s;
        const double dy = upwind ? 0.7071 * s : -0.9 * s;
        b.ts.push_back(kGoldT0 + 1000.0 * static_cast<double>(r));
        b.x.push_back(static_cast<float>(x));
        b.y.push_back(static_cast<float>(y));
        b.lat.push_back(52.0 + y / kGoldLatScale);
        b.lon.push_back(4.0 + x / kGoldLonScale);
        b.seq.push_back(static_cast<int32_t>(r));
        const float cog = upwind ? (port ? 45.0f : 315.0f) : (port ? 160.0f : 200.0f);
        b.cog.push_back(cog);
        b.heading.push_back(cog - 5.0f);
        b.speed.push_back(static_cast<float>(s + 0.01 * static_cast<double>(r)));
        b.vmg.push_back(r == 7 ? std::nan("") : (upwind ? 0.7071 : 0.9) * s);
        b.leg.push_back(upwind ? 1.0 : 2.0);
        // Boat c's downwind rows carry an unknown kind: "upwindleg" gives the VMG its sign there.
        b.leg_kind.push_back(upwind ? 1.0 : (i == 2 ? 7.0 : -1.0));
        b.upwind.push_back(upwind ? 1.0 : -1.0);
        b.board_p.push_back(r < 30 ? 200.0f : r < 50 ? 900.0f : 100.0f);
        b.board_s.push_back(500.0f);
        x += dx;
        y += dy;
    }
    return b;
}

template <typename T>
void add_gold_value(portable_state::LeanLogSnapshot& log, const std::string& key, const std::vector<T>& values) {
    const std::string id = "value:" + key + ":values";
    log.value_keys.push_back(key);
    log.buffers.push_back(portable_state::PackedBuffer::of(id, values));
    log.metric_sources.push_back(testing::source("value", key, "dense", values.size(), values.size(), id));
}

json::Value gold_json(const std::string& text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : json::Value();
}

std::string gold_number(double v) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.17g", v);
    return buffer;
}

model::CoreSession gold_session() {
    portable_state::CoreStateSnapshot s;
    s.common_origin = portable_state::CommonOrigin{52.0, 4.0};
    s.revisions = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    s.value_registry.rows.push_back(testing::definition("boat_speed"));
    for (std::size_t i = 0; i < 3; ++i) {
        const GoldBoat b = gold_boat(i);
        portable_state::LeanLogSnapshot log;
        log.log_id = kGoldIds[i];
        log.length = kGoldRows;
        log.revisions = {3, 4};
        log.created_at_ms = kGoldT0;
        std::string members = R"(,"boatNumber":)" + std::to_string(i + 1);
        if (i == 0) {
            // The start line: 52° N from 3.9995° E to 4.0005° E, gun ten seconds in.
            members += R"(,"raceType":"WW/LW Reaching-Start","raceStartTime":)" + gold_number(kGoldT0 + 10000.0) +
                       R"(,"portStartLat":52.0,"portStartLon":3.9995,"stbdStartLat":52.0,"stbdStartLon":4.0005)";
        }
        log.metadata = testing::metadata_for(kGoldIds[i], members);
        testing::add_core_columns(log, b.ts, b.lat, b.lon, b.x, b.y, b.seq);
        add_gold_value(log, "boat_speed", b.speed);
        add_gold_value(log, "cog", b.cog);
        add_gold_value(log, "heading_deg", b.heading);
        add_gold_value(log, "leg", b.leg);
        add_gold_value(log, "leg_kind", b.leg_kind);
        add_gold_value(log, "upwindleg", b.upwind);
        add_gold_value(log, "vmg", b.vmg);
        if (i == 0) {
            // The board height columns under the session's own (lower case) keys.
            add_gold_value(log, "length_db_h_p_mm", b.board_p);
            add_gold_value(log, "length_db_h_s_mm", b.board_s);
            log.auxiliary_state.annotations.push_back(
                {"gateDetection",
                 gold_json(R"({"events":[{"eventId":"g1","clusterTs":)" + gold_number(kGoldT0 + 60000.0) +
                           R"(,"biasMeters":7.5,"portMark":{"x":-20,"y":200},"starboardMark":{"x":40,"y":205}},)"
                           R"({"eventId":"g2","portMark":{"x":"-20","y":200},"starboardMark":{"x":40,"y":205}}]})")});
            log.auxiliary_state.annotations.push_back({"reachStartM1", gold_json(R"({"x":10,"y":-30,"manual":true})")});
        }
        if (i == 1) {
            // The same gate seen by a second boat is drawn once.
            log.auxiliary_state.annotations.push_back(
                {"gateDetection", gold_json(R"({"events":[{"eventId":"g1","portMark":{"x":0,"y":0},"starboardMark":{"x":1,"y":1}}]})")});
            log.auxiliary_state.maneuver_data = gold_json(
                R"({"events":[{"type":"Tack","eventTs":)" + gold_number(kGoldT0 + 15000.0) +
                R"(,"values":{"updistm":"3.4","lossm":-2.6}},{"type":"gybe","eventTs":)" + gold_number(kGoldT0 + 80000.0) +
                R"(},{"type":"bear away","eventTs":1}]})");
        }
        std::sort(log.value_keys.begin(), log.value_keys.end());
        std::sort(log.metric_sources.begin(), log.metric_sources.end(), portable_state::canonical_source_less);
        std::sort(log.buffers.begin(), log.buffers.end(),
                  [](const portable_state::PackedBuffer& a, const portable_state::PackedBuffer& b) { return a.id < b.id; });
        s.logs.push_back(std::move(log));
    }
    return testing::restore(std::move(s));
}

TrackWindowRequest gold_request(double angle) {
    TrackWindowRequest r;
    r.contractName = std::string(kTrackWindowRequestContractName);
    r.contractVersion = kTrackWindowRequestContractVersion;
    r.generation = 1;
    r.purpose = "settled";
    r.viewport = {1000, 700, 1};
    r.windAngleDeg = angle;
    r.valueMetricKey = "vmg";
    r.colorMetricKey = "boat_speed";
    r.visibleLogIds = {"a", "b", "c"};
    r.settings.showMap = false;
    r.settings.showManeuverNumbers = true;
    r.developerOverlay.boardMovementsEnabled = true;
    r.settings.percentileColoringEnabled = true;
    r.settings.percentileSmoothing = 4;
    return r;
}

// This file's own turn of a point by the wind angle.
std::pair<double, double> gold_rotate(double x, double y, double angle) {
    const double rad = angle * M_PI / 180.0;
    return {x * std::cos(rad) - y * std::sin(rad), y * std::cos(rad) + x * std::sin(rad)};
}

template <typename T>
std::vector<T> gold_column(const std::vector<uint8_t>& bytes, const TrackPackedColumn& column, std::size_t expected) {
    EXPECT_EQ(column.length, expected);
    EXPECT_EQ(column.bytes.offset % alignof(T), 0u);
    EXPECT_EQ(column.bytes.byteLength, column.length * sizeof(T));
    std::vector<T> out(column.length);
    if (column.bytes.offset + column.bytes.byteLength > bytes.size()) {
        ADD_FAILURE() << "column beyond the packed bytes";
        return out;
    }
    if (!out.empty()) std::memcpy(out.data(), bytes.data() + column.bytes.offset, column.bytes.byteLength);
    return out;
}

// The colour values smoothed forward then back in time, with a time constant of 200 ms (smoothing 4).
std::vector<float> gold_smoothed(const GoldBoat& b) {
    std::vector<float> out(b.speed);
    auto alpha = [](double dt) { return 1.0 - std::exp(-dt / 200.0); };
    for (std::size_t r = 1; r < out.size(); ++r) {
        out[r] = static_cast<float>(out[r - 1] + (b.speed[r] - out[r - 1]) * alpha(b.ts[r] - b.ts[r - 1]));
    }
    for (std::size_t r = out.size() - 1; r-- > 0;) {
        out[r] = static_cast<float>(out[r + 1] + (out[r] - out[r + 1]) * alpha(b.ts[r + 1] - b.ts[r]));
    }
    return out;
}

bool gold_same_float(float a, float b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

TEST(TrackWindowGolden, SceneContextOfTheRace) {
    model::CoreSession session = gold_session();
    auto context = windows::build_track_window_scene_context(session, gold_request(225));
    ASSERT_TRUE(context) << context.error().front().message;
    const TrackWindowSceneContext& c = *context;

    EXPECT_EQ(c.windLabel, "225°T");
    ASSERT_TRUE(c.windPresentation);
    EXPECT_EQ(c.windPresentation->displayAnchorDeg, std::optional<double>(225.0));
    ASSERT_TRUE(c.mapProjection);
    EXPECT_EQ(c.mapProjection->referenceLat, 52.0);
    EXPECT_EQ(c.mapProjection->referenceLon, 4.0);
    EXPECT_EQ(c.mapProjection->rotationDeg, 225.0);
    EXPECT_NEAR(c.mapProjection->metersPerLat, 111263.0, 10.0);
    EXPECT_NEAR(c.mapProjection->metersPerLon, 68677.0, 10.0);
    EXPECT_EQ(c.startTimeMs, std::optional<double>(kGoldT0 + 10000.0));
    EXPECT_EQ(c.valueFormatting.key, "vmg");
    EXPECT_EQ(c.colorFormatting.key, "boat_speed");

    // Lines: the gate once (its malformed twin and the other boat's copy skipped), then the start line.
    ASSERT_EQ(c.lines.size(), 2u);
    EXPECT_EQ(c.lines[0].kind, "gate");
    EXPECT_EQ(c.lines[0].label, "Gate bias");
    EXPECT_EQ(std::make_tuple(c.lines[0].aX, c.lines[0].aY, c.lines[0].bX, c.lines[0].bY), std::make_tuple(-20.0, 200.0, 40.0, 205.0));
    EXPECT_EQ(c.lines[0].biasMeters, std::optional<double>(7.5));
    EXPECT_EQ(c.lines[0].timestampMs, std::optional<double>(kGoldT0 + 60000.0));
    EXPECT_EQ(c.lines[1].kind, "start");
    EXPECT_EQ(c.lines[1].timestampMs, std::optional<double>(kGoldT0 + 10000.0));
    const double half = 0.0005 * c.mapProjection->metersPerLon;
    EXPECT_NEAR(c.lines[1].aX, -half, 1e-6);
    EXPECT_NEAR(c.lines[1].bX, half, 1e-6);
    EXPECT_NEAR(c.lines[1].aY, 0.0, 1e-9);
    EXPECT_NEAR(c.lines[1].bY, 0.0, 1e-9);
    // The reach start mark projected onto that line.
    ASSERT_EQ(c.reachStarts.size(), 1u);
    EXPECT_TRUE(c.reachStarts[0].manual);
    EXPECT_EQ(std::make_pair(c.reachStarts[0].m1X, c.reachStarts[0].m1Y), std::make_pair(10.0, -30.0));
    EXPECT_NEAR(c.reachStarts[0].greenX, 10.0, 1e-9);
    EXPECT_NEAR(c.reachStarts[0].greenY, 0.0, 1e-9);

    ASSERT_EQ(c.logs.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const TrackWindowSceneLog& log = c.logs[i];
        const GoldBoat b = gold_boat(i);
        SCOPED_TRACE(kGoldIds[i]);
        EXPECT_EQ(log.identity.logId, kGoldIds[i]);
        EXPECT_EQ(log.identity.colorSlot, i) << "boat number " << i + 1;
        EXPECT_EQ(log.rowCount, kGoldRows);
        // The gun counts as the start of a and b, over the line at the gun; c never crosses it.
        EXPECT_EQ(log.startDistanceCutoffMs, i < 2 ? std::optional<double>(kGoldT0 + 10000.0) : std::nullopt);
        EXPECT_EQ(log.filterRanges, (std::vector<uint32_t>{0, kGoldRows}));
        EXPECT_EQ(log.selectedRanges, log.filterRanges);
        // VMG with the leg's sign: negative downwind, from the leg kind or, for an unknown kind, "upwindleg".
        ASSERT_EQ(log.valueMetric->size(), kGoldRows);
        ASSERT_EQ(log.colorMetric->size(), kGoldRows);
        double vmg_sum = 0.0;
        for (std::size_t r = 0; r < kGoldRows; ++r) {
            const float want = r == 7 ? std::numeric_limits<float>::quiet_NaN()
                                      : static_cast<float>(r < 60 ? b.vmg[r] : -b.vmg[r]);
            EXPECT_TRUE(gold_same_float((*log.valueMetric)[r], want)) << r << ": " << (*log.valueMetric)[r];
            EXPECT_EQ((*log.colorMetric)[r], b.speed[r]) << r;
            // Time-weighted over the rows 1 s apart: the last row carries no weight.
            if (r != 7 && r + 1 < kGoldRows) vmg_sum += want;
        }
        EXPECT_TRUE(log.valuesAlongTrackMetric->empty());
        // The stretches: upwind then downwind; boat c's rows of an unknown kind belong to none.
        const std::vector<TrackPhaseSpan>& spans = log.segmentWinnerContext.phaseSpans;
        ASSERT_EQ(spans.size(), i < 2 ? 2u : 1u);
        for (std::size_t k = 0; k < spans.size(); ++k) {
            const TrackPhaseSpan& span = spans[k];
            EXPECT_EQ(span.raceId, "all");
            EXPECT_EQ(span.legId, std::optional<std::string>(k == 0 ? "all|1" : "all|2"));
            EXPECT_EQ(span.legKind, k == 0 ? "upwind" : "downwind");
            EXPECT_EQ(span.direction, std::optional<double>(k == 0 ? 1.0 : -1.0));
            EXPECT_EQ(span.sourceStart, k == 0 ? 0 : 60);
            EXPECT_EQ(span.sourceEnd, k == 0 ? 60 : 120);
            EXPECT_EQ(span.startTsMs, std::optional<double>(kGoldT0 + (k == 0 ? 0.0 : 60000.0)));
            EXPECT_EQ(span.endTsMs, std::optional<double>(kGoldT0 + (k == 0 ? 59000.0 : 119000.0)));
            EXPECT_EQ(span.raceStartTimeMs, std::optional<double>(kGoldT0 + 10000.0));
        }
        EXPECT_TRUE(log.segmentWinnerContext.gateTransitions.empty()) << "segment winners are off";
        // Podium evidence over the whole day.
        ASSERT_TRUE(log.podiumEvidence.averageVmg);
        EXPECT_NEAR(*log.podiumEvidence.averageVmg, vmg_sum / static_cast<double>(kGoldRows - 2), 1e-5);
    }
    // Boat a's race ends on the race lines it carries: gun to its last row.
    EXPECT_EQ(c.logs[0].podiumEvidence.selectionKind, "complete_race");
    EXPECT_EQ(c.logs[0].podiumEvidence.elapsedMs, std::optional<double>(109000.0));
    EXPECT_EQ(c.logs[0].podiumEvidence.raceId, std::optional<std::string>("all"));
    EXPECT_EQ(c.logs[0].podiumEvidence.phaseCount, 2u);
    // Boat b's last leg runs to the end of its log without race lines: no finish.
    EXPECT_EQ(c.logs[1].podiumEvidence.selectionKind, "incomplete_race");
    EXPECT_EQ(c.logs[1].podiumEvidence.unavailableReason, std::optional<std::string>("race_finish_coverage_unavailable"));
    EXPECT_FALSE(c.logs[1].podiumEvidence.elapsedMs);
    // Boat c has one stretch, wholly selected and ended before its last row.
    EXPECT_EQ(c.logs[2].podiumEvidence.selectionKind, "complete_leg");
    EXPECT_EQ(c.logs[2].podiumEvidence.legId, std::optional<std::string>("all|1"));
    EXPECT_EQ(c.logs[2].podiumEvidence.elapsedMs, std::optional<double>(59000.0));
    // Board movements of boat a: the height rises at row 30 (the board goes down) and falls at row 50;
    // the constant starboard board never moves.
    ASSERT_EQ(c.logs[0].boardMovements.size(), 2u);
    EXPECT_EQ(c.logs[0].boardMovements[0].timestampMs, kGoldT0 + 30000.0);
    EXPECT_EQ(c.logs[0].boardMovements[0].side, "P");
    EXPECT_TRUE(c.logs[0].boardMovements[0].isDown);
    EXPECT_EQ(c.logs[0].boardMovements[1].timestampMs, kGoldT0 + 50000.0);
    EXPECT_FALSE(c.logs[0].boardMovements[1].isDown);
    EXPECT_TRUE(c.logs[1].boardMovements.empty());
    // Maneuvers of boat b: the tack with its rounded numbers and the gybe; the bear-away is no marker.
    ASSERT_EQ(c.logs[1].maneuvers.size(), 2u);
    EXPECT_EQ(c.logs[1].maneuvers[0].maneuverType, "tack");
    EXPECT_EQ(c.logs[1].maneuvers[0].timestampMs, kGoldT0 + 15000.0);
    EXPECT_EQ(c.logs[1].maneuvers[0].updistLabel, std::optional<int64_t>(3));
    EXPECT_EQ(c.logs[1].maneuvers[0].lossLabel, std::optional<int64_t>(-3));
    EXPECT_EQ(c.logs[1].maneuvers[1].maneuverType, "gybe");
    EXPECT_FALSE(c.logs[1].maneuvers[1].updistLabel);
    EXPECT_TRUE(c.logs[0].maneuvers.empty());
    EXPECT_EQ(c.sessionRevision, session.revisions().model_revision);
}

TEST(TrackWindowGolden, PayloadColumnsAreTheRotatedRows) {
    model::CoreSession session = gold_session();
    auto built = windows::build_track_prepared_source(session);
    ASSERT_TRUE(built) << built.error().front().message;
    TrackWindowStore store;
    ASSERT_TRUE(store.replace_sources(built->request));
    for (double angle : {0.0, 225.0}) {
        SCOPED_TRACE(angle);
        const TrackWindowRequest request = gold_request(angle);
        auto context = windows::build_track_window_scene_context(session, request);
        ASSERT_TRUE(context) << context.error().front().message;
        TrackWindowPayloadOutcome outcome = store.prepare_window_payload(request, *context);
        ASSERT_TRUE(std::holds_alternative<TrackWindowPayloadResult>(outcome.value));
        const TrackWindowPayloadResult& result = std::get<TrackWindowPayloadResult>(outcome.value);
        const TrackWindowPayload& p = result.payload;
        const std::vector<uint8_t> packed = result.packed.gathered();
        EXPECT_EQ(p.packedByteLength, packed.size());
        EXPECT_EQ(p.windAngleDeg, angle);
        EXPECT_EQ(p.windLabel, angle == 0.0 ? "0°T" : "225°T");
        ASSERT_EQ(p.logs.size(), 3u);

        // Every column's bytes, to show that none overlaps another.
        std::vector<std::pair<uint64_t, uint64_t>> extents;
        double min_x = INFINITY, max_x = -INFINITY, min_y = INFINITY, max_y = -INFINITY;
        for (std::size_t i = 0; i < 3; ++i) {
            SCOPED_TRACE(kGoldIds[i]);
            const GoldBoat b = gold_boat(i);
            const std::vector<float> smoothed = gold_smoothed(b);
            const TrackPayloadLog& log = p.logs[i];
            EXPECT_EQ(log.identity.logId, kGoldIds[i]);
            EXPECT_EQ(log.sourcePointCount, kGoldRows);
            EXPECT_EQ(log.selectedSourcePointCount, kGoldRows);
            ASSERT_EQ(log.lods.size(), 5u);
            for (const TrackPayloadLevel& level : log.lods) {
                SCOPED_TRACE(level.lod);
                const std::size_t n = level.pointCount;
                EXPECT_LE(n, kGoldRows);
                // Level 0's rows count on from its first: it names that row instead of carrying them.
                EXPECT_EQ(level.sourceIndexFromRow, level.lod == 0 ? std::optional<int32_t>(0) : std::nullopt);
                std::vector<int32_t> src = gold_column<int32_t>(packed, level.columns.sourceIndex, level.sourceIndexFromRow ? 0 : n);
                if (level.sourceIndexFromRow) {
                    for (std::size_t k = 0; k < n; ++k) src.push_back(*level.sourceIndexFromRow + static_cast<int32_t>(k));
                }
                const auto x = gold_column<float>(packed, level.columns.x, n);
                const auto y = gold_column<float>(packed, level.columns.y, n);
                // Level 0 is every row at the log's own times: it names its first row instead of
                // carrying them; the coarser levels skip rows and carry theirs.
                const bool log_times = level.logTimeFromRow.has_value();
                EXPECT_EQ(log_times, level.lod == 0);
                const auto ts = log_times ? std::vector<double>() : gold_column<double>(packed, level.columns.ts, n);
                if (log_times) {
                    EXPECT_EQ(*level.logTimeFromRow, 0);
                    EXPECT_EQ(level.columns.ts.length, 0u);
                    EXPECT_EQ(level.columns.ts.bytes.byteLength, 0u);
                }
                const auto cog = gold_column<float>(packed, level.columns.cog, n);
                const auto heading = gold_column<float>(packed, level.columns.heading, n);
                const auto value = gold_column<float>(packed, level.columns.value, n);
                const auto rank = gold_column<uint8_t>(packed, level.columns.colorRank, n);
                const std::size_t nodes = level.bounds.nodeCount;
                const auto bmin_x = gold_column<float>(packed, level.bounds.minX, nodes);
                const auto bmax_x = gold_column<float>(packed, level.bounds.maxX, nodes);
                const auto bmin_y = gold_column<float>(packed, level.bounds.minY, nodes);
                const auto bmax_y = gold_column<float>(packed, level.bounds.maxY, nodes);
                const auto finite = gold_column<uint32_t>(packed, level.bounds.finiteCount, nodes);
                for (const TrackPackedColumn* column :
                     {&level.columns.x, &level.columns.y, &level.columns.ts, &level.columns.sourceIndex, &level.columns.cog,
                      &level.columns.heading, &level.columns.value, &level.columns.colorRank, &level.bounds.minX,
                      &level.bounds.maxX, &level.bounds.minY, &level.bounds.maxY, &level.bounds.finiteCount}) {
                    if (column->bytes.byteLength > 0) extents.push_back({column->bytes.offset, column->bytes.byteLength});
                }
                ASSERT_FALSE(src.empty());
                EXPECT_EQ(src.front(), 0) << "every level keeps the first row";
                EXPECT_EQ(src.back(), static_cast<int32_t>(kGoldRows - 1)) << "and the last";
                if (level.lod == 0) {
                    EXPECT_EQ(n, kGoldRows);
                }
                for (std::size_t k = 0; k < n; ++k) {
                    const int32_t r = src[k];
                    ASSERT_TRUE(r >= 0 && r < static_cast<int32_t>(kGoldRows)) << k;
                    if (k > 0) {
                        ASSERT_GT(r, src[k - 1]) << "rows in order";
                    }
                    const auto [rx, ry] = gold_rotate(b.x[r], b.y[r], angle);
                    EXPECT_NEAR(x[k], rx, 1e-3) << r;
                    EXPECT_NEAR(y[k], ry, 1e-3) << r;
                    if (log_times) {
                        EXPECT_EQ(r, *level.logTimeFromRow + static_cast<int32_t>(k));
                    } else {
                        EXPECT_EQ(ts[k], b.ts[r]);
                    }
                    EXPECT_EQ(cog[k], b.cog[r]);
                    EXPECT_EQ(heading[k], b.heading[r]);
                    EXPECT_TRUE(gold_same_float(value[k], (*context->logs[i].valueMetric)[r])) << r;
                    EXPECT_LT(rank[k], kNoColorRank) << r;
                    min_x = std::min(min_x, rx);
                    max_x = std::max(max_x, rx);
                    min_y = std::min(min_y, ry);
                    max_y = std::max(max_y, ry);
                }
                // Percentile ranks follow the smoothed colour values: a clearly higher value never ranks lower.
                const auto colour = [&](std::size_t k) { return smoothed[static_cast<std::size_t>(src[k])]; };
                for (std::size_t k = 0; k < n; ++k) {
                    for (std::size_t m = 0; m < n; ++m) {
                        if (colour(k) + 1e-4f < colour(m)) {
                            ASSERT_LE(rank[k], rank[m]) << src[k] << " against " << src[m];
                        }
                    }
                }
                // The bounds tree over leaves of 16 points, recomputed from the decoded points.
                const std::size_t leaf_base = n >= 17 ? std::bit_ceil((n + 15) / 16) : 1;
                EXPECT_EQ(level.bounds.leafSize, 16u);
                EXPECT_EQ(level.bounds.leafBase, leaf_base);
                ASSERT_EQ(nodes, 2 * leaf_base);
                EXPECT_EQ(level.bounds.invalidCoordinateCount, 0u);
                std::vector<float> wmin_x(nodes, INFINITY), wmax_x(nodes, -INFINITY), wmin_y(nodes, INFINITY),
                    wmax_y(nodes, -INFINITY);
                std::vector<uint32_t> wfinite(nodes, 0);
                for (std::size_t k = 0; k < n; ++k) {
                    const std::size_t leaf = leaf_base + k / 16;
                    wmin_x[leaf] = std::min(wmin_x[leaf], x[k]);
                    wmax_x[leaf] = std::max(wmax_x[leaf], x[k]);
                    wmin_y[leaf] = std::min(wmin_y[leaf], y[k]);
                    wmax_y[leaf] = std::max(wmax_y[leaf], y[k]);
                    ++wfinite[leaf];
                }
                for (std::size_t node = leaf_base - 1; node >= 1 && leaf_base > 1; --node) {
                    wmin_x[node] = std::min(wmin_x[2 * node], wmin_x[2 * node + 1]);
                    wmax_x[node] = std::max(wmax_x[2 * node], wmax_x[2 * node + 1]);
                    wmin_y[node] = std::min(wmin_y[2 * node], wmin_y[2 * node + 1]);
                    wmax_y[node] = std::max(wmax_y[2 * node], wmax_y[2 * node + 1]);
                    wfinite[node] = wfinite[2 * node] + wfinite[2 * node + 1];
                }
                EXPECT_EQ(bmin_x, wmin_x);
                EXPECT_EQ(bmax_x, wmax_x);
                EXPECT_EQ(bmin_y, wmin_y);
                EXPECT_EQ(bmax_y, wmax_y);
                EXPECT_EQ(finite, wfinite);
                EXPECT_EQ(finite[1], n);
                ASSERT_EQ(level.runs.size(), 1u);
                EXPECT_EQ(level.runs[0].pointCount, n);
                EXPECT_EQ(level.runs[0].sourceStartIndex, 0);
                EXPECT_EQ(level.runs[0].sourceEndIndex, static_cast<int32_t>(kGoldRows - 1));
            }
            // The boat at the end of the day.
            ASSERT_TRUE(log.boatAnchor);
            EXPECT_EQ(log.boatAnchor->rightSourceIndex, static_cast<int32_t>(kGoldRows - 1));
        }
        std::sort(extents.begin(), extents.end());
        for (std::size_t k = 1; k < extents.size(); ++k) {
            EXPECT_LE(extents[k - 1].first + extents[k - 1].second, extents[k].first) << "columns overlap";
        }
        EXPECT_LE(extents.back().first + extents.back().second, packed.size());
        // Nor is there anything else: between the columns only their alignment padding.
        uint64_t end = 0;
        for (const auto& [offset, length] : extents) {
            EXPECT_LT(offset - std::min(offset, end), 8u) << "bytes no column describes before " << offset;
            end = std::max(end, offset + length);
        }
        EXPECT_LT(packed.size() - end, 8u) << "bytes no column describes at the end";
        EXPECT_LE(p.camera.contentBounds.minX, min_x + 1e-3);
        EXPECT_GE(p.camera.contentBounds.maxX, max_x - 1e-3);
        EXPECT_LE(p.camera.contentBounds.minY, min_y + 1e-3);
        EXPECT_GE(p.camera.contentBounds.maxY, max_y - 1e-3);

        // Overlays turned with the points (their geometry is single precision).
        const TrackPayloadOverlays& o = p.overlays;
        ASSERT_EQ(o.gateLines.size(), 1u);
        const auto [gax, gay] = gold_rotate(-20, 200, angle);
        const auto [gbx, gby] = gold_rotate(40, 205, angle);
        EXPECT_NEAR(o.gateLines[0].aX, gax, 1e-4);
        EXPECT_NEAR(o.gateLines[0].aY, gay, 1e-4);
        EXPECT_NEAR(o.gateLines[0].bX, gbx, 1e-4);
        EXPECT_NEAR(o.gateLines[0].bY, gby, 1e-4);
        EXPECT_NEAR(o.gateLines[0].lengthMeters, std::hypot(60.0, 5.0), 1e-5);
        EXPECT_EQ(o.gateLines[0].biasMeters, std::optional<double>(7.5));
        ASSERT_EQ(o.startFinishLines.size(), 1u);
        EXPECT_EQ(o.startFinishLines[0].kind, "start");
        const auto [sax, say] = gold_rotate(context->lines[1].aX, context->lines[1].aY, angle);
        EXPECT_NEAR(o.startFinishLines[0].aX, sax, 1e-4);
        EXPECT_NEAR(o.startFinishLines[0].aY, say, 1e-4);
        ASSERT_EQ(o.reachStarts.size(), 1u);
        // Maneuver numbers: the tack of boat b at its row 15, with its loss by default.
        ASSERT_EQ(o.maneuvers.size(), 2u);
        const GoldBoat b = gold_boat(1);
        const auto [tx, ty] = gold_rotate(b.x[15], b.y[15], angle);
        EXPECT_EQ(o.maneuvers[0].logIndex, std::optional<uint64_t>(1));
        EXPECT_NEAR(o.maneuvers[0].x, tx, 1e-3);
        EXPECT_NEAR(o.maneuvers[0].y, ty, 1e-3);
        EXPECT_EQ(o.labels.size(), 3u);
        // Board movements of boat a under the developer overlay: down then up within a minute make one
        // mark, at the later one's row.
        ASSERT_EQ(p.developerOverlay.boardMovements.size(), 1u);
        const TrackPayloadBoardMark& mark = p.developerOverlay.boardMovements[0];
        EXPECT_EQ(mark.logIndex, 0u);
        EXPECT_EQ(mark.side, "P");
        EXPECT_EQ(mark.timestampMs, kGoldT0 + 50000.0);
        EXPECT_EQ(mark.directions, (std::vector<std::string>{"down", "up"}));
        const GoldBoat a = gold_boat(0);
        const auto [bx, by] = gold_rotate(a.x[50], a.y[50], angle);
        EXPECT_NEAR(mark.x, bx, 1e-3);
        EXPECT_NEAR(mark.y, by, 1e-3);
    }
}

}  // namespace
}  // namespace tillerwise::core::track::window
