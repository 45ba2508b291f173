// The side-change candidate kernel: crossing classes, every reason code, the dedup mask and
// the minimum gaps, on small logs built here.

#include "maneuver/side_change.hpp"
#include "tests/maneuver/packed_fixture.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace tillerwise::core::maneuver {
namespace {

using testing::Packer;

struct SideLog {
    std::vector<double> ts, x, y, rot, atw, stbd;
};

ManeuverPackedRequest side_request(const SideLog& log) {
    Packer p;
    ManeuverPackedRequest r;
    r.row_count = log.ts.size();
    r.wind_deg = 10;
    r.columns.ts = p.f64(log.ts);
    r.columns.x = p.f64(log.x);
    r.columns.y = p.f64(log.y);
    r.columns.rotated_x = p.f64(log.rot);
    r.columns.atw = p.f64(log.atw);
    r.columns.starboard = p.f64(log.stbd);
    r.packed_bytes = std::move(p.bytes);
    return r;
}

// One row a second; each leg: seconds, starboard flag, wind angle. The boat moves across the
// wind at `speed` m/s, one way on starboard and the other on port.
SideLog zigzag(const std::vector<std::tuple<int, double, double>>& legs, double speed = 1.0) {
    SideLog log;
    double rot = 0;
    int second = 0;
    for (const auto& [seconds, stbd, atw] : legs) {
        for (int k = 0; k < seconds; ++k, ++second) {
            log.ts.push_back(1e12 + second * 1000.0);
            log.rot.push_back(rot);
            log.x.push_back(rot * 2);
            log.y.push_back(second);
            log.atw.push_back(atw);
            log.stbd.push_back(stbd);
            rot += stbd > 0.5 ? speed : -speed;
        }
    }
    return log;
}

std::vector<int> reasons(const std::vector<SideChangeRecord>& records, uint8_t type = 0) {
    std::vector<int> out;
    for (const auto& r : records) {
        if (type == 0 || r.typeCode == type) out.push_back(r.reasonCode);
    }
    return out;
}

TEST(ManeuverSideChange, TwoRowCrossingsAreClassifiedByAxis) {
    struct Case {
        double a, b, stbd_after;
        bool gybes;
        int axis;            // axis of the scan diagnostics or candidate (-1: no crossing)
        int wind_crosses;    // raw candidates
        std::vector<int> scan_reasons;  // scan diagnostics in order (type*10 + reason)
    } cases[] = {
        {30, -30, 0, true, 3, 1, {26}},
        {170, -170, 0, false, 4, 0, {25, 17}},
        {170, -170, 0, true, 4, 1, {17}},
        {100, 120, 0, true, 4, 1, {17}},
        {10, 20, 0, true, 3, 1, {26}},
        {0, 150, 0, false, 3, 1, {}},
        {NAN, 20, 0, true, 0, 0, {18, 28}},
        {30, -30, 0.5, true, 3, 1, {26}},  // 0.5 counts as port
        {30, -30, 0.7, true, -1, 0, {}},   // both starboard: no crossing
    };
    for (const Case& c : cases) {
        SideLog log{{0, 1000}, {0, 0}, {0, 0}, {0, 0}, {c.a, c.b}, {1, c.stbd_after}};
        auto request = side_request(log);
        request.gybe_enabled = c.gybes;
        auto result = compute_maneuver_side_change_candidates_packed(std::move(request));
        ASSERT_TRUE(result) << result.error();
        SCOPED_TRACE(::testing::Message() << c.a << " -> " << c.b);
        EXPECT_EQ(static_cast<int>(result->windCrosses.size()), c.wind_crosses);
        std::vector<int> scan;
        for (const auto& d : result->diagnostics) {
            if (d.maneuverStartTs == d.maneuverStartTs) continue;  // evaluation records carry times
            scan.push_back(d.typeCode * 10 + d.reasonCode);
            EXPECT_EQ(d.axisCode, c.axis);
            EXPECT_EQ(d.eventTs, 500);
            EXPECT_EQ(d.sourceIndex, 1);
        }
        EXPECT_EQ(scan, c.scan_reasons);
        if (c.wind_crosses == 1) {
            const auto& w = result->windCrosses[0];
            EXPECT_EQ(w.statusCode, 1);
            EXPECT_EQ(w.axisCode, c.axis == 3 ? 1 : 2);
            EXPECT_EQ(w.fromSideSign, -1);
            EXPECT_EQ(w.toSideSign, 1);
            EXPECT_TRUE(std::isnan(w.lateralTargetM));
        }
    }
}

TEST(ManeuverSideChange, KeptTackCarriesItsLateralMeasure) {
    const SideLog log = zigzag({{40, 1, 45}, {40, 0, -45}});
    auto result = compute_maneuver_side_change_candidates_packed(side_request(log));
    ASSERT_TRUE(result) << result.error();
    ASSERT_EQ(result->kept.size(), 1u);
    const SideChangeRecord& k = result->kept[0];
    EXPECT_EQ(k.typeCode, 1);
    EXPECT_EQ(k.eventTs, 1e12 + 39500);
    EXPECT_EQ(k.maneuverStartTs, k.eventTs - 5000);
    EXPECT_EQ(k.windowEndTs, k.eventTs + 35000);
    EXPECT_EQ(k.lateralTargetM, 5);
    // r0 = 39.5; before: 25 s back reaches row 15 (rot 15); after: 15 s reaches row 54 (rot 26).
    EXPECT_DOUBLE_EQ(k.lateralCrossRotX, 39.5);
    EXPECT_DOUBLE_EQ(k.lateralBeforeM, 24.5);
    EXPECT_EQ(k.lateralBeforePointTs, 1e12 + 15000);
    EXPECT_DOUBLE_EQ(k.lateralBeforePointX, 30);
    EXPECT_DOUBLE_EQ(k.lateralAfterM, 13.5);
    EXPECT_DOUBLE_EQ(k.lateralAfterRotX, 26);
    EXPECT_DOUBLE_EQ(k.lateralCrossX, 79);
    EXPECT_EQ(k.lateralCrossWindDeg, 10);
    EXPECT_EQ(result->profile.candidateCount, 1u);
    EXPECT_EQ(result->profile.inputBytes, 80u * 48);
}

TEST(ManeuverSideChange, ReasonsOfTheEvaluation) {
    // Lateral: barely any sideways movement.
    {
        auto result = compute_maneuver_side_change_candidates_packed(
            side_request(zigzag({{40, 1, 45}, {40, 0, -45}}, 0.05)));
        ASSERT_TRUE(result);
        EXPECT_EQ(reasons(result->diagnostics, 1), (std::vector<int>{1}));
        EXPECT_TRUE(std::isfinite(result->diagnostics.back().lateralBeforeM));
    }
    // Angle: a 40 degree turn against 45.
    {
        auto result =
            compute_maneuver_side_change_candidates_packed(side_request(zigzag({{40, 1, 20}, {40, 0, -20}})));
        ASSERT_TRUE(result);
        EXPECT_EQ(reasons(result->diagnostics, 1), (std::vector<int>{2}));
        EXPECT_TRUE(std::isnan(result->diagnostics.back().lateralBeforeM));
    }
    // Dedup: a second tack 4 s later lies inside the first one's lateral span.
    {
        auto result = compute_maneuver_side_change_candidates_packed(
            side_request(zigzag({{40, 1, 45}, {4, 0, -45}, {40, 1, 45}})));
        ASSERT_TRUE(result);
        EXPECT_EQ(reasons(result->diagnostics, 1), (std::vector<int>{0, 4}));
    }
    // The mask holds even when the first candidate then fails the angle test.
    {
        auto result = compute_maneuver_side_change_candidates_packed(
            side_request(zigzag({{40, 1, 20}, {4, 0, -20}, {40, 1, 20}})));
        ASSERT_TRUE(result);
        EXPECT_EQ(reasons(result->diagnostics, 1), (std::vector<int>{2, 4}));
    }
    // Gap: short maneuver windows keep the second tack out of the mask; 4 s < 5 s.
    const SideLog twice = zigzag({{40, 1, 45}, {4, 0, -45}, {40, 1, 45}}, 3.0);
    auto gap_request = [&](std::optional<double> min_gap) {
        auto r = side_request(twice);
        r.boat_length_m = 1;
        r.tack = ManeuverTypeConfig{std::nullopt, std::nullopt, std::nullopt, 2.0, std::nullopt, std::nullopt};
        r.min_time_between_tacks_sec = min_gap;
        return compute_maneuver_side_change_candidates_packed(std::move(r));
    };
    auto gap = gap_request(std::nullopt);
    ASSERT_TRUE(gap);
    EXPECT_EQ(reasons(gap->diagnostics, 1), (std::vector<int>{0, 3}));
    // 0.2 s is raised to 1 s: both tacks stay.
    auto raised = gap_request(0.2);
    ASSERT_TRUE(raised);
    EXPECT_EQ(reasons(raised->diagnostics, 1), (std::vector<int>{0, 0}));
    EXPECT_EQ(raised->kept.size(), 2u);
}

TEST(ManeuverSideChange, GybesAreMeasuredFromDeadDownwind) {
    // A gybe through 180: angles 150 and -150 are 30 degrees either side of dead downwind.
    const SideLog log = zigzag({{40, 1, 150}, {40, 0, -150}});
    auto result = compute_maneuver_side_change_candidates_packed(side_request(log));
    ASSERT_TRUE(result);
    ASSERT_EQ(result->kept.size(), 1u);
    EXPECT_EQ(result->kept[0].typeCode, 2);
    EXPECT_EQ(result->kept[0].axisCode, 2);
    // The tack view of the same crossing is the wrong axis.
    EXPECT_EQ(reasons(result->diagnostics, 1), (std::vector<int>{7}));
    // 20 degrees each side (40) against a gybe minimum of 45: dropped for angle.
    auto narrow = side_request(zigzag({{40, 1, 160}, {40, 0, -160}}));
    narrow.gybe = ManeuverTypeConfig{45.0, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    auto dropped = compute_maneuver_side_change_candidates_packed(std::move(narrow));
    ASSERT_TRUE(dropped);
    EXPECT_EQ(reasons(dropped->diagnostics, 2), (std::vector<int>{2}));
}

TEST(ManeuverSideChange, RequestChecksComeBeforeAnyColumn) {
    ManeuverPackedRequest huge;
    huge.row_count = uint64_t{1} << 32;
    auto r = compute_maneuver_side_change_candidates_packed(huge);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Maneuver row count exceeds supported packed response length.");
    ManeuverPackedRequest one;
    one.row_count = 1;
    EXPECT_EQ(compute_maneuver_side_change_candidates_packed(one).error(), "Maneuver row count must be at least two.");
    SideLog log{{0, 1000}, {0, 0}, {0, 0}, {0, 0}, {30, -30}, {1, 0}};
    auto request = side_request(log);
    request.columns.atw.type = "f16";
    EXPECT_EQ(compute_maneuver_side_change_candidates_packed(request).error(),
              "Maneuver column atw has unsupported type 'f16'.");
    request = side_request(log);
    request.columns.rotated_x.length = 1;
    EXPECT_EQ(compute_maneuver_side_change_candidates_packed(request).error(),
              "Maneuver column rotated_x length 1 is shorter than row count 2.");
}

// The thresholds read under either spelling of the lateral key; both at once is a duplicate.
TEST(ManeuverSideChange, LateralThresholdKeyReadsInBothSpellings) {
    for (const char* key : {"minLateralDistBl", "minLateralDistBL"}) {
        auto config = json::decode_text<ManeuverTypeConfig>(std::string("{\"") + key + "\":2.5}");
        ASSERT_TRUE(config) << key;
        EXPECT_EQ(config->min_lateral_dist_bl, 2.5);
    }
    EXPECT_FALSE(json::decode_text<ManeuverTypeConfig>(R"({"minLateralDistBl":1,"minLateralDistBL":2})"));
}

TEST(ManeuverSideChange, SessionAdapterPacksAlignedColumns) {
    const SideLog log = zigzag({{40, 1, 45}, {40, 0, -45}});
    SideChangeSettings settings;
    settings.windDeg = 10;
    settings.tack = {45, 1, 5, 15, 20, 20};
    settings.gybe = {20, 1, 5, 15, 20, 20};
    auto result = compute_maneuver_side_change_candidates(log.ts, log.x, log.y, log.rot, log.atw, log.stbd, settings);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->rowCount, 80u);
    EXPECT_EQ(result->kept.size(), 1u);
    std::vector<double> short_x(log.x.begin(), log.x.end() - 1);
    auto misaligned =
        compute_maneuver_side_change_candidates(log.ts, short_x, log.y, log.rot, log.atw, log.stbd, settings);
    ASSERT_FALSE(misaligned);
    EXPECT_EQ(misaligned.error(), "Resident maneuver columns must have one aligned length.");
}

}  // namespace
}  // namespace tillerwise::core::maneuver
