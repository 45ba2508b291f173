// Leg progress along the wind and the segment winners of the leg, start and rounding rules.

#include "windows/track_window/segment_winners.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace tillerwise::core::track::window {
namespace {

// One sample per second; y from the function of the time in seconds.
RotatedTrackLod sw_track(std::size_t n, const std::function<double(double)>& y_of_s) {
    // Rows carry matching second, seq and sourceIndex values, so the track has no breaks until a
    // test edits ts or seq itself.
    RotatedTrackLod t;
    for (std::size_t i = 0; i < n; ++i) {
        t.x.push_back(0.0f);
        t.y.push_back(static_cast<float>(y_of_s(static_cast<double>(i))));
        t.ts.push_back(1000.0 * static_cast<double>(i));
        t.seq.push_back(static_cast<int32_t>(i));
        t.sourceIndex.push_back(static_cast<int32_t>(i));
    }
    return t;
}

// Covers rows 0 up to but not including `rows`, with endTsMs at the last row inside: 101 rows end
// at 100000 ms. The sign of `direction` alone picks the leg kind. Every boat gets the same race
// and leg id, so a test that needs different legs must overwrite legId.
TrackPhaseSpan sw_leg(int32_t rows, double direction = 1.0, std::optional<double> gun = std::nullopt) {
    TrackPhaseSpan s;
    s.raceId = "1";
    s.legId = "1|2";
    s.legKind = direction > 0 ? "upwind" : "downwind";
    s.direction = direction;
    s.sourceStart = 0;
    s.sourceEnd = rows;
    s.startTsMs = 0.0;
    s.endTsMs = 1000.0 * (rows - 1);
    s.raceStartTimeMs = gun;
    return s;
}

// A fleet sailing straight up one shared leg at constant speeds. `inputs` and `legs` point into
// the fleet's own `tracks` and `phases`, so adding to those vectors later, or copying the fleet,
// would leave pointers to the wrong storage. Editing elements in place, as the tests do, is fine.
struct SwFleet {
    std::vector<RotatedTrackLod> tracks;
    std::vector<TrackLegPhases> phases;
    std::vector<SegmentWinnerLogInput> inputs;
    std::map<std::string, const TrackLegPhases*> legs;
    // Boat c has no label, only an index entry.
    std::map<std::string, std::string> labels{{"a", "AAA"}, {"b", "BBB"}};
    std::map<std::string, uint64_t> index{{"a", 0}, {"b", 1}, {"c", 2}};
    SwFleet(std::vector<double> speeds, std::optional<double> gun = std::nullopt) {
        // 101 rows make 100 s of sailing, so a boat at 1.5 m/s ends at y 150.
        const int32_t rows = 101;
        for (double v : speeds) {
            tracks.push_back(sw_track(rows, [v](double s) { return v * s; }));
            phases.push_back({{sw_leg(rows, 1.0, gun)}, {}});
        }
        // Pointers are taken in a second loop because push_back in the first may move the elements
        // of both vectors.
        for (std::size_t k = 0; k < speeds.size(); ++k) {
            const std::string id(1, static_cast<char>('a' + k));
            inputs.push_back({id, k, &tracks[k]});
            legs[id] = &phases[k];
        }
    }
    std::vector<TrackSegmentWinner> run(const std::string& mode, uint64_t count = 4) const {
        return segment_winners(inputs, count, 0.0, 200.0, mode, legs, labels, index);
    }
};

TEST(LegProgress, PiecesCrossingsAndMedians) {
    // At 10 m/s the track passes 15 m at 1.5 s and 35 m at 3.5 s, both between samples, so the
    // expected times below rest on linear interpolation.
    const RotatedTrackLod up = sw_track(11, [](double s) { return 10.0 * s; });
    const TrackPhaseSpan leg = sw_leg(11);
    EXPECT_TRUE(leg_has_progress(leg, up));
    EXPECT_DOUBLE_EQ(*progress_at_time(up, leg, 2500.0, 1.0), 25.0);
    const auto crossing = band_crossing(up, leg, false, 15.0, 35.0, 1.0, 0.0);
    ASSERT_TRUE(crossing);
    EXPECT_DOUBLE_EQ(crossing->entryTs, 1500.0);
    EXPECT_DOUBLE_EQ(crossing->elapsedMs, 2000.0);

    // A gap in the samples is a break: a crossing begun before it is lost.
    RotatedTrackLod holed = up;
    // Row 4 stays at 4 s and row 5 moves to 35 s. The entry at 15 m lies before that gap and the
    // exit at 65 m after it, so the band can't be timed.
    for (std::size_t i = 5; i < holed.ts.size(); ++i) holed.ts[i] += 30000.0;
    EXPECT_FALSE(band_crossing(holed, leg, false, 15.0, 65.0, 1.0, 0.0));
    // A jump of the sequence numbers is a break too.
    RotatedTrackLod thinned = up;
    // Row 5 now follows row 4 with a step of two in seq while the timestamps stay regular, which
    // isolates the sequence check from the time check.
    thinned.seq[5] += 1;
    EXPECT_TRUE(std::holds_alternative<LegPieceBreak>(track_leg_piece(thinned, 4, leg, false, 1.0, 6000.0, 0.0)));

    // Up through 10, back below it, up again: the entry is the first crossing.
    const std::vector<double> ys = {0, 20, 5, 20, 40};
    // The track is above 10 m at 0.5 s, falls to 5 m at 2 s and passes 10 m again near 2.33 s.
    // Timing from the second entry would give about 1.17 s instead of the 3 s expected here.
    const RotatedTrackLod wobble = sw_track(5, [&](double s) { return ys[static_cast<std::size_t>(s)]; });
    const auto first = band_crossing(wobble, sw_leg(5), false, 10.0, 30.0, 1.0, 0.0);
    ASSERT_TRUE(first);
    EXPECT_DOUBLE_EQ(first->entryTs, 500.0);
    EXPECT_DOUBLE_EQ(first->exitTs, 3500.0);

    // Progress before the gun is never counted.
    const TrackPhaseSpan gunned = sw_leg(11, 1.0, 4000.0);
    // The gun at 4 s finds the boat at 40 m, so that is also where its progress range begins.
    EXPECT_FALSE(progress_at_time(up, gunned, 2000.0, 1.0));
    EXPECT_DOUBLE_EQ(leg_progress_range(up, gunned, 1.0, std::nullopt).first, 40.0);

    // An even count gives the lower of the two middle values, 2 and not 2.5. The NaN case below
    // yields no median, rather than the 1 that is left.
    EXPECT_EQ(median_of_finite({4, 1, 3, 2}), 2.0);
    EXPECT_FALSE(median_of_finite({1, std::nan("")}));
    EXPECT_FALSE(median_of_finite({}));
}

TEST(SegmentWinners, LegRule) {
    // After 100 s the boats are at 200, 150 and 100 m, so the band all three cover ends at 100 m
    // although run() offers 0 to 200.
    SwFleet fleet({2.0, 1.5, 1.0});
    const std::vector<TrackSegmentWinner> winners = fleet.run("leg");
    ASSERT_EQ(winners.size(), 4u) << "band 0-100 m in four segments";
    const TrackSegmentWinner& w = winners[1];
    EXPECT_EQ(w.segmentIndex, 1u);
    EXPECT_EQ(w.logId, "a");
    EXPECT_EQ(w.label, "AAA");
    EXPECT_EQ(w.phase, "leg");
    EXPECT_EQ(w.edge, "trailing");
    EXPECT_DOUBLE_EQ(w.lowerY, 25.0);
    EXPECT_DOUBLE_EQ(w.upperY, 50.0);
    // 25 m at 2 m/s takes 12.5 s; boat c at 1 m/s needs 25 s for the same segment.
    EXPECT_DOUBLE_EQ(w.elapsedMs, 12500.0);
    EXPECT_EQ(w.elapsedLabel, "12.5 s");
    EXPECT_EQ(w.eligibleCount, 3u);
    EXPECT_EQ(w.candidateCount, 3u);
    ASSERT_EQ(w.competitors.size(), 3u);
    EXPECT_EQ(w.competitors[2].logId, "c");
    EXPECT_DOUBLE_EQ(w.competitors[2].elapsedMs, 25000.0);
    EXPECT_FALSE(w.trimmed);
    EXPECT_EQ(fleet.run("auto").size(), 4u);
    EXPECT_EQ(fleet.run("leg", 1).size(), 2u) << "at least two segments";

    // Mode names match exactly, including case; an unknown one gives an empty result, not an
    // error.
    for (const char* mode : {"none", "", "Leg", "other"}) EXPECT_TRUE(fleet.run(mode).empty()) << mode;
    // A single boat has nobody to be compared with.
    SwFleet alone({2.0});
    EXPECT_TRUE(alone.run("leg").empty());

    // A hidden winner (not in the payload) leaves its segments without a record.
    SwFleet hidden({2.0, 1.5, 1.0});
    // Boat a is fastest in every segment, so the whole list empties: the runner-up isn't promoted.
    hidden.index.erase("a");
    EXPECT_TRUE(hidden.run("leg").empty());
    // A boat that never sailed the shared leg: no winners at all.
    SwFleet missing({2.0, 1.5, 1.0});
    missing.phases[2].phaseSpans[0].legId = "1|3";
    EXPECT_TRUE(missing.run("leg").empty());
    // Equal times: the smaller log id wins; a winner without a label gets the empty text.
    SwFleet tied({1.0, 1.0});
    tied.labels.clear();
    const auto tie = tied.run("leg");
    ASSERT_FALSE(tie.empty());
    EXPECT_EQ(tie[0].logId, "a");
    EXPECT_EQ(tie[0].label, "");
}

// Without marks the band would start at 0, where both tracks begin. A transition with `incoming`
// false belongs to the leg being entered, so its y of 30 raises the lower edge.
TEST(SegmentWinners, LegBandTrimmedToTheMarks) {
    SwFleet fleet({2.0, 1.5});
    for (TrackLegPhases& p : fleet.phases) {
        TrackGateTransition leave;
        leave.eventId = "start-mark";
        leave.raceId = "1";
        leave.legId = "1|2";
        leave.rung = "leeward";
        leave.incoming = false;
        leave.y = 30.0;
        p.gateTransitions.push_back(leave);
    }
    const auto winners = fleet.run("leg");
    ASSERT_FALSE(winners.empty());
    EXPECT_DOUBLE_EQ(winners.front().lowerY, 30.0) << "the band starts at the median start mark";
}

TEST(SegmentWinners, StartRule) {
    // At the gun, 10 s in, the boats are at 20, 15 and 10 m. The band runs from the leader's 20 m
    // to the 100 m the slowest boat reaches, and its 80 m are cut into three segments although
    // run() asks for four.
    SwFleet fleet({2.0, 1.5, 1.0}, 10000.0);
    const auto winners = fleet.run("start");
    ASSERT_EQ(winners.size(), 3u);
    const TrackSegmentWinner& first = winners[0];
    EXPECT_EQ(first.phase, "start");
    EXPECT_EQ(first.logId, "a");
    EXPECT_DOUBLE_EQ(first.entryTsMs, 10000.0) << "every boat enters at the gun";
    EXPECT_DOUBLE_EQ(first.lowerY, 20.0);
    EXPECT_NEAR(first.upperY, 20.0 + 80.0 / 3.0, 1e-9);
    // Boat a covers 26.67 m at 2 m/s, about 13.33 s.
    EXPECT_NEAR(first.elapsedMs, (80.0 / 3.0) / 2.0 * 1000.0, 1e-6);
    EXPECT_EQ(fleet.run("start", 2).size(), 2u);
    // Two different starts (more than 0.02 ms apart): no records.
    SwFleet split({2.0, 1.5}, 10000.0);
    split.phases[1].phaseSpans[0].raceStartTimeMs = 10000.05;
    EXPECT_TRUE(split.run("start").empty());
}

TEST(SegmentWinners, RoundingRule) {
    // Two boats up to a mark at y 100 and back down: arrival records first, leading edge.
    std::vector<RotatedTrackLod> tracks;
    std::vector<TrackLegPhases> phases;
    const double speeds[] = {2.0, 1.0};
    for (double v : speeds) {
        const double turn_s = 100.0 / v;
        // The extra row brings the boat back to y 0: at 2 m/s it turns at row 50 and ends at row
        // 100.
        tracks.push_back(sw_track(static_cast<std::size_t>(2 * turn_s) + 1,
                                  [=](double s) { return s <= turn_s ? v * s : 100.0 - v * (s - turn_s); }));
        const int32_t turn = static_cast<int32_t>(turn_s);
        TrackPhaseSpan upwind = sw_leg(turn + 1);
        // The turning row belongs to the downwind span alone, so the two spans meet without
        // overlapping.
        upwind.sourceEnd = turn;
        upwind.endTsMs = 1000.0 * (turn - 1);
        TrackPhaseSpan downwind = sw_leg(static_cast<int32_t>(tracks.back().y.size()), -1.0);
        downwind.legId = "1|3";
        downwind.sourceStart = turn;
        downwind.startTsMs = 1000.0 * turn;
        // One rounding is stored as two records with the same event id, row and y: `in` closes leg
        // 1|2 and `out` opens leg 1|3.
        TrackGateTransition in, out;
        in.eventId = out.eventId = "transition:1|2>1|3|windward";
        in.raceId = out.raceId = "1";
        in.rung = out.rung = "transition";
        in.legId = "1|2";
        out.legId = "1|3";
        in.incoming = true;
        in.sourceIndex = out.sourceIndex = turn;
        in.y = out.y = 100.0;
        phases.push_back({{upwind, downwind}, {in, out}});
    }
    // Built only after the loop, once the vectors have stopped growing and their element addresses
    // are stable.
    std::vector<SegmentWinnerLogInput> inputs = {{"a", 0, &tracks[0]}, {"b", 1, &tracks[1]}};
    std::map<std::string, const TrackLegPhases*> legs = {{"a", &phases[0]}, {"b", &phases[1]}};
    const auto winners = segment_winners(inputs, 2, 0.0, 100.0, "rounding", legs, {}, {{"a", 0}, {"b", 1}});
    ASSERT_FALSE(winners.empty());
    EXPECT_EQ(winners.front().phase, "arrival");
    EXPECT_EQ(winners.front().edge, "leading");
    EXPECT_EQ(winners.front().logId, "a");
    EXPECT_EQ(winners.back().phase, "departure");
    EXPECT_DOUBLE_EQ(winners.back().direction, -1.0);
}

}  // namespace
}  // namespace tillerwise::core::track::window
