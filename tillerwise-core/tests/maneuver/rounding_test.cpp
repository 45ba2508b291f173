// Mark roundings: leg kinds, windows, distances, the request checks and the wind direction
// read across north.

#include "maneuver/rounding.hpp"
#include "tests/maneuver/packed_fixture.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace tillerwise::core::maneuver {
namespace {

using testing::Packer;

// 61 rows a second apart; the boat sails north 1e-5 degrees of latitude a second (about
// 1.1 m) before row 30 and south after it.
struct RoundingLog {
    // sog equals the row number, so a speed read back tells which row it came from. With twd at 0
    // throughout, sailing north is sailing straight upwind.
    std::vector<double> ts, lat, lon, twd, sog;
    RoundingLog() {
        for (int k = 0; k <= 60; ++k) {
            ts.push_back(1e12 + k * 1000.0);
            // Rises to 30 at row 30 and falls back to 0 at row 60, so rows 20 and 40 share a
            // latitude.
            const int along = k <= 30 ? k : 60 - k;
            lat.push_back(50.0 + along * 1e-5);
            lon.push_back(-1.0);
            twd.push_back(0.0);
            sog.push_back(k);
        }
    }
};

ManeuverRoundingLeg leg(std::string kind, uint64_t start, std::optional<int32_t> no = std::nullopt,
                        std::optional<double> start_ts = std::nullopt) {
    // The struct takes the leg number first, while the helper takes it after kind and start so
    // that most calls can leave it out.
    return ManeuverRoundingLeg{no, std::move(kind), start, start_ts};
}

ManeuverRoundingPackedRequest rounding_request(const RoundingLog& log, std::vector<ManeuverRoundingLeg> legs,
                                               bool with_position = true) {
    Packer p;
    ManeuverRoundingPackedRequest r;
    r.row_count = log.ts.size();
    r.legs = std::move(legs);
    r.columns.ts = p.rounding(log.ts);
    // Without positions, lat and lon stay unset in the request instead of pointing at empty
    // columns.
    if (with_position) {
        r.columns.lat = p.rounding(log.lat);
        r.columns.lon = p.rounding(log.lon);
    }
    r.columns.twd = p.rounding(log.twd);
    r.columns.sog = p.rounding(log.sog);
    // Moved only after the last column is appended; p.bytes must not be used after this.
    r.packed_bytes = std::move(p.bytes);
    return r;
}

TEST(ManeuverRoundings, KindsNormaliseAndClassify) {
    // The kind is trimmed, lower-cased and stripped of its leg number.
    EXPECT_EQ(normalize_rounding_leg_kind(" Upwind 1 "), "upwind");
    EXPECT_EQ(normalize_rounding_leg_kind("DOWNWIND 2"), "downwind");
    EXPECT_EQ(normalize_rounding_leg_kind("Reach"), "reach");
    EXPECT_EQ(normalize_rounding_leg_kind("  Start  "), "start");
    const RoundingLog log;
    // Events come from pairs of neighbouring legs. Upwind to downwind at row 30, downwind to
    // upwind at 40 and reach to downwind at 50 give one each; upwind to reach, downwind to reach
    // and reach to offset give none.
    auto result = compute_maneuver_roundings_packed(rounding_request(
        log, {leg(" Upwind 1 ", 0, 1), leg("Downwind 1", 30, 2), leg("upwind", 40, 3), leg("Reach", 45),
              leg("downwind", 50, 5), leg("reach", 55), leg("offset", 56), leg("downwind", 61)}));
    ASSERT_TRUE(result) << result.error();
    ASSERT_EQ(result->events.size(), 3u);  // the leg at row 61 = row count is skipped
    const ManeuverRoundingEvent& bear = result->events[0];
    EXPECT_EQ(bear.type, "bearaway");
    EXPECT_EQ(bear.roundingClass, "WINDWARD");
    EXPECT_EQ(bear.transitionLabel, "UPWIND->DOWNWIND");
    EXPECT_EQ(bear.prevLegNo, 1);
    EXPECT_EQ(bear.nextLegNo, 2);
    EXPECT_EQ(bear.sourceIndex, 30u);
    EXPECT_EQ(bear.eventTs, 1e12 + 30000);
    // The request sets no window, so the default of 10 seconds, here 10000 ms, applies.
    EXPECT_EQ(bear.windowStartTs, bear.eventTs - 10000);
    EXPECT_EQ(result->events[1].type, "roundup");
    EXPECT_EQ(result->events[1].roundingClass, "LEEWARD");
    EXPECT_EQ(result->events[2].type, "reachtodw");
    EXPECT_EQ(result->events[2].roundingClass, "REACH_TO_DW");
    EXPECT_EQ(result->events[2].values.legFrom, "reach");
    // The reach leg before this event was given no number, so the event has none to report.
    EXPECT_FALSE(result->events[2].prevLegNo.has_value());
    // Counts the legs as given, including the one skipped for its row.
    EXPECT_EQ(result->profile.legCount, 8u);
    EXPECT_EQ(result->profile.count, 3u);
    // No legs, one leg: nothing.
    EXPECT_TRUE(compute_maneuver_roundings_packed(rounding_request(log, {}))->events.empty());
    EXPECT_TRUE(compute_maneuver_roundings_packed(rounding_request(log, {leg("downwind", 3)}))->events.empty());
}

TEST(ManeuverRoundings, UpwindDistancesAndValuesAtTheEvent) {
    const RoundingLog log;
    auto result = compute_maneuver_roundings_packed(rounding_request(log, {leg("upwind", 0), leg("downwind", 30)}));
    ASSERT_TRUE(result);
    const ManeuverRoundingValues& v = result->events[0].values;
    // 10 rows north before and 10 rows south after the rounding, wind from the north.
    const double metres = 10 * 1e-5 * (110579.25662316 - 1.4558127346 * 50.00025 + 0.4601181791 * 50.00025 * 50.00025 -
                                       0.0033668574 * std::pow(50.00025, 3) - 4.87305676e-07 * std::pow(50.00025, 4));
    // Rows 20 and 30 lie 1e-4 degrees apart around the mean latitude 50.00025, where the
    // polynomial gives about 111233 metres per degree, so metres is about 11.12.
    EXPECT_NEAR(v.preupdistm, metres, 1e-3);
    // Negative because the boat sails away from the wind after the rounding.
    EXPECT_NEAR(v.postupdistm, -metres, 1e-3);
    // The total is the distance before minus the distance after: 11.12 - (-11.12) is about 22.25.
    // A plain sum would cancel to 0. The tolerance doubles along with the value.
    EXPECT_NEAR(v.updistm, 2 * metres, 2e-3);
    EXPECT_EQ(v.sog, 30);
    // The request has no vmg column, and a value without a column reads as NaN.
    EXPECT_TRUE(std::isnan(v.vmg));
    // Without positions the distances are null while the speed is still read.
    auto bare = compute_maneuver_roundings_packed(rounding_request(log, {leg("upwind", 0), leg("downwind", 30)}, false));
    ASSERT_TRUE(bare);
    EXPECT_TRUE(std::isnan(bare->events[0].values.preupdistm));
    EXPECT_TRUE(std::isnan(bare->events[0].values.updistm));
    EXPECT_EQ(bare->events[0].values.sog, 30);
    // startTsMs rules the event time; before the first row the first row's value is read.
    auto early = compute_maneuver_roundings_packed(
        rounding_request(log, {leg("upwind", 0), leg("downwind", 30, std::nullopt, 5.0)}));
    ASSERT_TRUE(early);
    EXPECT_EQ(early->events[0].eventTs, 5.0);
    EXPECT_EQ(early->events[0].values.sog, 0);
}

TEST(ManeuverRoundings, WindowSecondsAreClamped) {
    const RoundingLog log;
    auto with_windows = [&](double pre, double post) {
        auto r = rounding_request(log, {leg("upwind", 0), leg("downwind", 30)});
        r.rounding_pre_sec = pre;
        r.rounding_post_sec = post;
        return compute_maneuver_roundings_packed(std::move(r))->events.at(0);
    };
    // Finite seconds are held between 0 and 60: 90 becomes 60 and -5 becomes 0.
    const auto wide = with_windows(90, -5);
    EXPECT_EQ(wide.windowStartTs, wide.eventTs - 60000);
    EXPECT_EQ(wide.windowEndTs, wide.eventTs);
    // A window of zero length ends at the event itself, so no distance is made good after it.
    EXPECT_NEAR(wide.values.postupdistm, 0, 1e-9);
    EXPECT_GT(wide.values.preupdistm, 0);  // the window start lies before row 0: row 0
    // Seconds that are not finite fall back to the default 10; infinity is not cut to the 60
    // second limit.
    const auto nan = with_windows(NAN, INFINITY);
    EXPECT_EQ(nan.windowStartTs, nan.eventTs - 10000);
    EXPECT_EQ(nan.windowEndTs, nan.eventTs + 10000);
}

// A wind of 359 and then 1 degree reads as north at the rounding, not as south.
TEST(ManeuverRoundings, WindAcrossNorthIsInterpolatedOnTheCircle) {
    RoundingLog north;
    RoundingLog wrapped;
    // Row 30 gets 359 and row 31 gets 1, so a time between them has to cross north.
    for (std::size_t k = 0; k < wrapped.twd.size(); ++k) wrapped.twd[k] = k % 2 == 0 ? 359.0 : 1.0;
    auto at_half_second = [](const RoundingLog& log) {
        // The event lies halfway between rows 30 and 31. Plain averaging of 359 and 1 gives 180,
        // which would turn the sign of the distances; on the circle the result is 0.
        auto r = rounding_request(log, {leg("upwind", 0), leg("downwind", 30, std::nullopt, 1e12 + 30500)});
        return compute_maneuver_roundings_packed(std::move(r))->events.at(0).values;
    };
    const auto a = at_half_second(north);
    const auto b = at_half_second(wrapped);
    EXPECT_NEAR(a.preupdistm, b.preupdistm, 1e-9);
    EXPECT_NEAR(a.postupdistm, b.postupdistm, 1e-9);
    // Agreement alone would also hold if both distances had the wrong sign, so the sign is checked
    // separately.
    EXPECT_GT(b.preupdistm, 0);
    // The session entry reads the same way.
    ManeuverRoundingSeries series;
    series.ts = wrapped.ts;
    // The spans view the vectors in wrapped, which has to outlive the call below.
    series.lat = std::span<const double>(wrapped.lat);
    series.lon = std::span<const double>(wrapped.lon);
    series.twd_sgp_deg = std::span<const double>(wrapped.twd);
    auto resident = compute_maneuver_roundings(series, {leg("upwind", 0), leg("downwind", 30, std::nullopt, 1e12 + 30500)},
                                               10, 10);
    ASSERT_TRUE(resident);
    EXPECT_NEAR(resident->at(0).values.preupdistm, a.preupdistm, 1e-9);
}

TEST(ManeuverRoundings, RequestChecksInOrder) {
    const RoundingLog log;
    // Builds a fresh valid request for each case, so one change does not carry over into the next.
    auto base = [&] { return rounding_request(log, {leg("upwind", 0), leg("downwind", 30)}); };
    ManeuverRoundingPackedRequest huge;
    // 2^32 is one more than a 32-bit count can hold. The request has neither columns nor bytes, so
    // this check must come before the columns are looked at.
    huge.row_count = uint64_t{1} << 32;
    EXPECT_EQ(compute_maneuver_roundings_packed(huge).error(),
              "Maneuver rounding row count exceeds supported response length.");
    auto r = base();
    r.columns.twd->type = "int32";
    EXPECT_EQ(compute_maneuver_roundings_packed(r).error(), "Maneuver rounding column twd must be f32 or f64.");
    r = base();
    // validate_column_ref, by contrast, accepts the spelling "FLOAT64" for its columns.
    r.columns.twd->type = "F64";  // matched exactly
    EXPECT_EQ(compute_maneuver_roundings_packed(r).error(), "Maneuver rounding column twd must be f32 or f64.");
    r = base();
    r.columns.lat->length = 60;
    r.columns.twd->type = "int32";  // a later column is not reached
    EXPECT_EQ(compute_maneuver_roundings_packed(r).error(),
              "Maneuver rounding column lat length 60 does not match row count 61.");
    r = base();
    // 61 rows of f64 take 488 bytes; this leaves 480.
    r.columns.sog->bytes.byte_length -= 8;
    EXPECT_EQ(compute_maneuver_roundings_packed(r).error(), "Maneuver rounding column sog byte length is invalid.");
    r = base();
    // Adding the 488 bytes to this offset would wrap past the 64-bit limit, so the overflow is
    // caught before the range is compared with the buffer.
    r.columns.ts.bytes.offset = UINT64_MAX - 8;
    EXPECT_EQ(compute_maneuver_roundings_packed(r).error(), "Maneuver rounding column ts range overflow.");
    r = base();
    // The range starts inside the buffer but runs 480 bytes past its end.
    r.columns.sog->bytes.offset = r.packed_bytes.size() - 8;
    EXPECT_EQ(compute_maneuver_roundings_packed(r).error(), "Maneuver rounding column sog exceeds packed bytes.");
    ManeuverRoundingSeries series;
    series.ts = log.ts;
    // Ten values against 61 times. The mismatch is refused even though no legs are passed.
    std::vector<double> short_vmg(10, 1.0);
    series.vmg = std::span<const double>(short_vmg);
    EXPECT_EQ(compute_maneuver_roundings(series, {}, 10, 10).error(),
              "Resident maneuver rounding column vmg must align with ts.");
}

TEST(ManeuverRoundings, LegsDecodeFromLegSummaries) {
    // The leg uses the spellings startIdx and startTs, which fill start_index and start_ts_ms.
    // Fields with no place in a rounding leg, such as startLocation, do not stop the decode.
    auto value = json::parse(R"({"legNo":2,"kind":"Downwind","startIdx":7,"endIndex":9,"startTs":12.5,"startLocation":{}})");
    ASSERT_TRUE(value);
    auto decoded = deserialize_maneuver_rounding_leg_value(std::move(*value));
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->leg_no, 2);
    EXPECT_EQ(decoded->start_index, 7u);
    EXPECT_EQ(decoded->start_ts_ms, 12.5);
    // This leg has no kind, and without one it is refused.
    auto missing = json::parse(R"({"legNo":null,"startIndex":1})");
    EXPECT_FALSE(deserialize_maneuver_rounding_leg_value(std::move(*missing)));
}

}  // namespace
}  // namespace tillerwise::core::maneuver
