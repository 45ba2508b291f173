// Offset mark detection on a synthetic fleet rounding a windward mark and an offset mark, the
// fleet without the offset leg, recording gaps, overrides, the crossings and the port-side
// envelope search.

#include "contract_outcome.hpp"
#include "json/writer.hpp"
#include "legs/offset_marks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <string>

namespace tillerwise::core::legs::offset_marks {
namespace {

constexpr Vec2 kWindward{0, 1000};
constexpr Vec2 kOffset{-40, 1000};
constexpr double kStep = 2.0;  // metres a second

// One boat beating north at 2 m/s, rounding (0, 1000) to port with `clearance`, reaching west
// to the offset mark (when `offset`; otherwise crossing 3.5 m over the top of the windward mark
// in a tight rounding), and running south; one row a second. Positions are turned from the wind
// frame into the world for a wind from `wind_deg`.
OffsetTrackInput boat(std::string id, double clearance, bool offset, double wind_deg = 0, double t0 = 1e6) {
    const double top = kWindward.y + clearance;
    const double east = kWindward.x + clearance;
    const double west = offset ? kOffset.x - clearance : east - 3.5;
    std::vector<Vec2> corners = {{east, 0}, {east, top}, {west, top}, {west, 400}};
    OffsetTrackInput t;
    t.log_id = std::move(id);
    t.race_key = "race";
    const double w = wind_deg * std::numbers::pi / 180.0;
    double ts = t0;
    auto push = [&](Vec2 p) {
        t.ts.push_back(ts);
        t.x.push_back(p.x * std::cos(w) + p.y * std::sin(w));
        t.y.push_back(-p.x * std::sin(w) + p.y * std::cos(w));
        ts += 1000;
    };
    double carried = 0;
    push(corners[0]);
    for (std::size_t s = 1; s < corners.size(); ++s) {
        const Vec2 a = corners[s - 1], b = corners[s];
        const double len = std::hypot(b.x - a.x, b.y - a.y);
        double d = kStep - carried;
        for (; d <= len; d += kStep) push({a.x + (b.x - a.x) * d / len, a.y + (b.y - a.y) * d / len});
        carried = len - (d - kStep);
    }
    return t;
}

std::vector<OffsetTrackInput> fleet(bool offset, double wind_deg = 0) {
    std::vector<OffsetTrackInput> out;
    for (int i = 0; i < 6; ++i)
        out.push_back(boat("boat" + std::to_string(i), 2.0 + 0.5 * i, offset, wind_deg, 1e6 + 1500.0 * i));
    return out;
}

double off_by(const Mark& m, Vec2 truth) { return std::hypot(m.x - truth.x, m.y - truth.y); }

TEST(OffsetMarksTest, FleetRoundingBothMarks) {
    auto episodes = detect(fleet(true), true, {}, 0, 60000, 30);
    ASSERT_EQ(episodes.size(), 1u);
    const Episode& e = episodes[0];
    EXPECT_EQ(e.boat_count, 6u);
    EXPECT_TRUE(e.applied);
    EXPECT_EQ(e.presence, "Offset likely");
    EXPECT_EQ(e.ww_mark.status, "Detected") << json::to_text(episode_value(e));
    EXPECT_EQ(e.offset_mark.status, "Detected") << json::to_text(episode_value(e));
    EXPECT_LT(off_by(e.ww_mark, kWindward), 5.0);
    EXPECT_LT(off_by(e.offset_mark, kOffset), 5.0);
    ASSERT_EQ(e.evidence.size(), 8u);
    EXPECT_EQ(e.evidence[0].substr(0, 30), "6 independent boat passages; b");
    ASSERT_EQ(e.passages.size(), 6u);
    for (const auto& p : e.passages) {
        EXPECT_EQ(p.reason, "");
        ASSERT_TRUE(p.start && p.end);
        EXPECT_LT(p.start->ts, p.end->ts);
    }
    EXPECT_EQ(e.id, "race:" + std::to_string(static_cast<int64_t>(std::llround(e.center_ts))));

    // The same fleet under a wind from 30 degrees: the marks turn with it.
    auto turned = detect(fleet(true, 30), false, {}, 30, 60000, 30);
    ASSERT_EQ(turned.size(), 1u);
    const double w = 30 * std::numbers::pi / 180;
    auto world = [&](Vec2 p) { return Vec2{p.x * std::cos(w) + p.y * std::sin(w), -p.x * std::sin(w) + p.y * std::cos(w)}; };
    EXPECT_LT(off_by(turned[0].ww_mark, world(kWindward)), 5.0);
    EXPECT_LT(off_by(turned[0].offset_mark, world(kOffset)), 5.0);
    EXPECT_FALSE(turned[0].applied);
}

TEST(OffsetMarksTest, PresenceGapsAndOverrides) {
    auto plain = detect(fleet(false), false, {}, 0, 60000, 30);
    ASSERT_EQ(plain.size(), 1u);
    // Both bends of the tight rounding are clear, and one mark explains the tracks about as
    // well as a pair.
    EXPECT_EQ(plain[0].presence, "No offset evidence") << json::to_text(episode_value(plain[0]));
    EXPECT_LT(plain[0].ww_mark.x - plain[0].offset_mark.x, 10.0);

    auto gapped = fleet(true);
    auto& t = gapped[2];
    const std::size_t top = static_cast<std::size_t>(std::max_element(t.y.begin(), t.y.end()) - t.y.begin());
    for (std::size_t r = 0; r < t.ts.size(); ++r)
        if (r >= top + 45) t.ts[r] += 31000;  // a 31 s hole early on the run
    auto interrupted = detect(gapped, false, {}, 0, 60000, 30);
    ASSERT_FALSE(interrupted.empty());
    for (const auto& e : interrupted) {
        if (e.boat_count < 2) continue;
        EXPECT_EQ(e.ww_mark.status, "Guessed");
        EXPECT_EQ(e.offset_mark.status, "Guessed");
        EXPECT_EQ(e.evidence[5], "Recording interrupted in this episode: true; final endpoint refinement uses original sampling");
    }

    const std::vector<Override> overrides = {
        {"race", "W", 7, 1003, 1e12},                      // too far in time
        {"race", "w", 1, 1, std::nullopt},                 // not the exact type
        {"race", "W", std::nan(""), 1, std::nullopt},      // not finite
        {"race", "W", 1, 999, std::nullopt},
        {"race", "W", 3, 998, std::nullopt},               // no better than a key of 0
        {"other", "O", -30, 1000, std::nullopt},
    };
    auto manual = detect(fleet(true), false, overrides, 0, 60000, 30);
    ASSERT_EQ(manual.size(), 1u);
    EXPECT_EQ(manual[0].ww_mark.status, "Manual");
    EXPECT_NEAR(manual[0].ww_mark.x, 1, 1e-9);
    EXPECT_NEAR(manual[0].ww_mark.y, 999, 1e-9);
    EXPECT_NE(manual[0].offset_mark.status, "Manual");
}

TEST(OffsetMarksTest, TracksThatGiveNothing) {
    auto one = fleet(true);
    one.resize(1);
    auto alone = detect(one, false, {}, 0, 60000, 30);
    ASSERT_EQ(alone.size(), 1u);
    EXPECT_EQ(alone[0].boat_count, 1u);

    auto late = fleet(true);
    for (auto& t : late) t.not_before = 1e9;
    EXPECT_TRUE(detect(late, false, {}, 0, 60000, 30).empty());
    auto short_track = fleet(true);
    for (auto& t : short_track) {
        t.ts.resize(6);
        t.pivots = {3, 900};
    }
    EXPECT_TRUE(detect(short_track, false, {}, 0, 60000, 30).empty());

    auto split = fleet(true);
    for (std::size_t i = 0; i < split.size(); i += 2) split[i].race_key = "another";
    auto two = detect(split, false, {}, 0, 60000, 30);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].race_key, "another");
    EXPECT_EQ(two[0].boat_count, 3u);
    EXPECT_EQ(two[1].boat_count, 3u);
}

TEST(OffsetMarksTest, CrossingsAndMedians) {
    EXPECT_EQ(median_finite({3, std::nan(""), 1, INFINITY, 2, 10}), 2.5);
    EXPECT_EQ(median_finite({std::nan("")}), 0.0);

    // Westward along y = 10 with one row a second, then a hole.
    OffsetTrackInput t;
    for (int i = 0; i < 10; ++i) {
        t.ts.push_back(i * 1000.0 + (i >= 6 ? 5000.0 : 0.0));
        t.x.push_back(20.0 - 4.0 * i);
        t.y.push_back(10);
    }
    auto exact = crossing(t, 0, 9, {10, 0}, 0, -INFINITY);
    ASSERT_TRUE(exact);
    EXPECT_FALSE(exact->guessed);
    EXPECT_EQ(exact->index, 3u);
    EXPECT_DOUBLE_EQ(exact->ts, 2500.0);
    EXPECT_DOUBLE_EQ(exact->distance_m, 10.0);
    // Across the 6 s hole (median step 1 s, limit 5 s): only a guess.
    auto across = crossing(t, 0, 9, {-2, 0}, 0, -INFINITY);
    ASSERT_TRUE(across);
    EXPECT_TRUE(across->guessed);
    // Upwind of the track the mark is to starboard: a guess, nearest first.
    auto starboard = crossing(t, 0, 9, {10, 20}, 0, -INFINITY);
    ASSERT_TRUE(starboard);
    EXPECT_TRUE(starboard->guessed);
    EXPECT_EQ(starboard->index, 2u);
    EXPECT_FALSE(crossing(t, 5, 4, {10, 0}, 0, -INFINITY));
}

// A large fleet whose rays lie close together without coinciding (jittered tracks): the pruned
// consensus search keeps the cost, the spread and the marks the search found when it costed
// every candidate against the members' best scores alone.
TEST(OffsetMarksTest, JitteredFleetConsensusCostAndSpread) {
    uint64_t state = 0x9e3779b97f4a7c15ull;
    auto jitter = [&state] {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return (static_cast<double>(state >> 11) / 9007199254740992.0 - 0.5) * 1.4;
    };
    std::string digest;
    for (const bool offset : {true, false}) {
        std::vector<OffsetTrackInput> tracks;
        for (int i = 0; i < 30; ++i) {
            OffsetTrackInput t = boat("boat" + std::to_string(i), 2.0 + 0.1 * i, offset, 10, 1e6 + 900.0 * i);
            for (std::size_t r = 0; r < t.x.size(); ++r) {
                t.x[r] += jitter();
                t.y[r] += jitter();
            }
            tracks.push_back(std::move(t));
        }
        for (const Episode& e : detect(std::move(tracks), false, {}, 10, 60000.0, 30.0)) {
            char marks[160];
            std::snprintf(marks, sizeof marks, "%.6f %.6f %.6f %.6f", e.ww_mark.x, e.ww_mark.y, e.offset_mark.x,
                          e.offset_mark.y);
            digest += e.evidence[0] + "\n" + e.evidence[1] + "\n" + marks + "\n";
        }
    }
    EXPECT_EQ(digest,
              "30 independent boat passages; bounded three-section corridor fit; score -2.42; single-mark residual "
              "9.87 m versus pair 0.86 m (2 m complexity allowance)\n"
              "WW bend evidence 0.995; offset bend evidence 0.989; candidate spread 84.7/77.2 m\n"
              "128.193593 916.054457 128.193593 916.054457\n"
              "30 independent boat passages; bounded three-section corridor fit; score -2.11; single-mark residual "
              "1.00 m versus pair 0.86 m (2 m complexity allowance)\n"
              "WW bend evidence 1.998; offset bend evidence 0.002; candidate spread 134.4/83.1 m\n"
              "152.192425 853.879023 152.192425 853.879023\n");
}

TEST(OffsetMarksTest, PortSideEnvelope) {
    auto west_at = [](double y) { return Segment{{10, y}, {0, y}, {-1, 0}}; };
    // Nothing to check.
    EnvelopeOutcome none = port_side_envelope({{}, {}}, false, {5, 5});
    EXPECT_EQ(none.boats_checked, 0u);
    EXPECT_EQ(none.moved, 0.0);
    // Already 2 m to port of both boats.
    EnvelopeOutcome clear = port_side_envelope({{west_at(10)}, {west_at(12)}}, false, {5, 7});
    EXPECT_EQ(clear.moved, 0.0);
    EXPECT_EQ(clear.wrong_before, 0u);
    EXPECT_EQ(clear.wrong_after, 0u);
    EXPECT_FALSE(clear.bounded);
    // One boat passed 1 m south of the estimate: it moves 3 m south.
    EnvelopeOutcome moved = port_side_envelope({{west_at(10)}, {west_at(20)}}, false, {5, 11});
    EXPECT_NEAR(moved.position.y, 8, 1e-9);
    EXPECT_NEAR(moved.moved, 3, 1e-9);
    EXPECT_EQ(moved.wrong_before, 1u);
    EXPECT_EQ(moved.wrong_after, 0u);
    // Opposite passages leave no point 2 m to port of both.
    const Segment east_at_8{{0, 8}, {10, 8}, {1, 0}};
    EnvelopeOutcome bounded = port_side_envelope({{west_at(10)}, {east_at_8}}, false, {5, 9});
    EXPECT_TRUE(bounded.bounded);
    EXPECT_EQ(bounded.position.y, 9.0);
    // A manual mark stays and is only counted.
    EnvelopeOutcome manual = port_side_envelope({{west_at(10)}}, true, {5, 11});
    EXPECT_EQ(manual.moved, 0.0);
    EXPECT_EQ(manual.wrong_after, 1u);
    EXPECT_NEAR(manual.remaining_violation, 1.0, 1e-9);
}


// The stored records' value decoders: both forms, and every count field an unsigned integer
// that reports itself as "usize".
TEST(OffsetMarkRecordsTest, FormsAndCountFields) {
    using testing::expect_value_outcomes;
    expect_value_outcomes<Mark>({
        {R"({"x":1,"y":2,"status":"estimated","uncertaintyM":3})", "ok"},
        {R"([1,2,"estimated",3])", "ok"},
        {R"([1,2,"estimated"])", "invalid length 3, expected struct Mark with 4 elements"},
        {R"({"x":1,"y":2,"status":"estimated"})", "missing field `uncertaintyM`"},
    });
    expect_value_outcomes<Crossing>({
        {R"({"ts":1.5,"index":7,"guessed":false,"distanceM":2})", "ok"},
        {R"([1.5,7,false,2])", "ok"},
        {R"({"ts":1.5,"index":-1,"guessed":false,"distanceM":2})", "invalid value: integer `-1`, expected usize"},
        {R"([1.5,7.5,false,2])", "invalid type: floating point `7.5`, expected usize"},
        {R"({"ts":1.5,"index":"7","guessed":false,"distanceM":2})", "invalid type: string \"7\", expected usize"},
    });
    expect_value_outcomes<Passage>({
        {R"({"logId":"a","pivotIndex":4,"start":null,"reason":"ok"})", "ok"},
        {R"(["a",4,[1,2,true,3],null,"ok"])", "ok"},
        {R"(["a",4,null,null])", "invalid length 4, expected struct Passage with 5 elements"},
        {R"({"logId":"a","pivotIndex":-4,"reason":"ok"})", "invalid value: integer `-4`, expected usize"},
        {R"(["a",4,[1,-2,true,3],null,"ok"])", "invalid value: integer `-2`, expected usize"},
    });
    const std::string mark = R"({"x":0,"y":0,"status":"s","uncertaintyM":2})";
    const auto episode = [&](std::string_view boats, std::string_view candidates) {
        return R"({"id":"e","raceKey":"r","centerTs":1,"startTs":0,"endTs":2,"windDeg":0,"wwMark":)" + mark + R"(,"offsetMark":)" +
               mark + R"(,"presence":"present","applied":true,"boatCount":)" + std::string(boats) + R"(,"candidateCount":)" +
               std::string(candidates) + R"(,"evidence":["x"],"passages":[]})";
    };
    const std::string ok = episode("3", "18446744073709551615");
    const std::string negative_boats = episode("-3", "1");
    const std::string fractional_candidates = episode("3", "1.5");
    expect_value_outcomes<Episode>({
        {ok, "ok"},
        {negative_boats, "invalid value: integer `-3`, expected usize"},
        {fractional_candidates, "invalid type: floating point `1.5`, expected usize"},
        {R"(["e","r",1,0,2,0])", "invalid length 6, expected struct Episode with 14 elements"},
    });
}

}  // namespace
}  // namespace tillerwise::core::legs::offset_marks
