/*
 * Checks how a level's points are split into runs and how row ranges are cut, joined with time
 * windows and clipped. Synthetic levels with evenly timed points are damaged in one column at a
 * time, so that each expected break has one known cause. Row ranges are half-open and are clipped
 * to the row count passed in.
 */
#include "windows/track_window/path_runs.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tillerwise::core::track::window {
namespace {

constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();

// Points at 1 s steps; `gap_after` rows get a minute before the next one.
RotatedTrackLod level_of(std::size_t n, std::vector<std::size_t> gap_after = {}) {
    RotatedTrackLod lod;
    double t = 1e12;
    for (std::size_t i = 0; i < n; ++i) {
        lod.x.push_back(static_cast<float>(i));
        lod.y.push_back(0.0f);
        lod.ts.push_back(t);
        lod.seq.push_back(static_cast<int32_t>(i));
        lod.sourceIndex.push_back(static_cast<int32_t>(i));
        // The longer step is added after row i is stored, so the gap lies between rows i and i +
        // 1.
        t += std::find(gap_after.begin(), gap_after.end(), i) != gap_after.end() ? 60000.0 : 1000.0;
    }
    return lod;
}

TEST(TrackPathRuns, FinitePointRunsAndBreaks) {
    RotatedTrackLod lod = level_of(10);
    lod.x[0] = kNaNf;
    lod.sourceIndex[4] = -1;
    lod.ts[5] = std::nan("");
    lod.y.resize(9);  // the last point lacks y
    const FinitePointRuns runs = finite_point_runs(lod);
    // Each run reads as first point, point count, first source row, last source row. Points 0, 4,
    // 5 and 9 each lack one usable column, which leaves 1..3 and 6..8; the break is the first
    // point of the second run.
    EXPECT_EQ(runs.runs, (std::vector<TrackPointRun>{{1, 3, 1, 3}, {6, 3, 6, 8}}));
    EXPECT_EQ(runs.breaks, std::vector<uint64_t>{6});
}

TEST(TrackPathRuns, GapThreshold) {
    // One time, or times that do not advance, give no step to measure, and the threshold falls
    // back to that of a 1 s step.
    EXPECT_EQ(path_gap_threshold_ms(std::vector<double>{1.0}), 6000.0);
    EXPECT_EQ(path_gap_threshold_ms(std::vector<double>{5.0, 5.0, 5.0}), 6000.0);
    EXPECT_EQ(path_gap_threshold_ms(level_of(100).ts), 6000.0);
    EXPECT_EQ(path_gap_threshold_ms(level_of(5000).ts), 6000.0);  // strided: one row's step
    std::vector<double> fast;
    for (int i = 0; i < 50; ++i) fast.push_back(i * 100.0);
    // A 1000 ms step gives 6000, but 100 ms gives 2000 and not 600, so fast logs meet a lower
    // limit.
    EXPECT_EQ(path_gap_threshold_ms(fast), 2000.0);
}

TEST(TrackPathRuns, ContinuousRunsBreakAtGapsSeqJumpsAndRanges) {
    RotatedTrackLod lod = level_of(30, {9});
    for (std::size_t i = 20; i < 30; ++i) lod.seq[i] = static_cast<int32_t>(100 + i);  // a seq jump
    lod.x[25] = kNaNf;  // unusable, inside its run; the seq after it does not follow
    const std::vector<TrackRowRange> all{{0, 30}};
    EXPECT_EQ(continuous_runs(lod, all, 30), (std::vector<TrackRowRange>{{0, 10}, {10, 20}, {20, 26}, {26, 30}}));
    const std::vector<TrackRowRange> cut{{-5, 5}, {8, 12}, {28, 99}};
    // The ranges are clipped to 0..30 first, then split: {8, 12} still breaks at the time gap
    // before row 10.
    EXPECT_EQ(continuous_runs(lod, cut, 30), (std::vector<TrackRowRange>{{0, 5}, {8, 10}, {10, 12}, {28, 30}}));
    EXPECT_EQ(continuous_runs(lod, all, 15), (std::vector<TrackRowRange>{{0, 10}, {10, 15}}));
    // Past the shortest point column no point counts, yet the last run still closes at the range's
    // end; a point past the seq column breaks the run.
    RotatedTrackLod ragged = level_of(10);
    ragged.y.resize(8);
    ragged.seq.resize(5);
    // Points 5, 6 and 7 have a position but no sequence number, so each starts a run. Points 8 and
    // 9 have no y and start none, so the run from 7 stretches to 10.
    EXPECT_EQ(continuous_runs(ragged, std::vector<TrackRowRange>{{0, 10}}, 10),
              (std::vector<TrackRowRange>{{0, 5}, {5, 6}, {6, 7}, {7, 10}}));
    // A sequence number already at the int32 maximum has no successor, so a repeat of it counts as
    // following and the run holds.
    RotatedTrackLod saturated = level_of(3);
    saturated.seq = {2147483647, 2147483647, 2147483647};
    EXPECT_EQ(continuous_runs(saturated, all, 3), (std::vector<TrackRowRange>{{0, 3}}));
}

TEST(TrackPathRuns, RangeHelpers) {
    const std::vector<TrackRowRange> a{{0, 10}, {20, 30}}, b{{5, 25}, {28, 40}};
    EXPECT_EQ(intersect_row_ranges(a, b, 100), (std::vector<TrackRowRange>{{5, 10}, {20, 25}, {28, 30}}));
    EXPECT_EQ(intersect_row_ranges(a, b, 22), (std::vector<TrackRowRange>{{5, 10}, {20, 22}}));

    const RotatedTrackLod lod = level_of(10);
    const std::vector<TrackRowRange> runs{{0, 3}, {6, 8}};
    const std::vector<double> items{1e12 - 1, 1e12, 1e12 + 1500, 1e12 + 4000, 1e12 + 7000, std::nan("")};
    // The result holds item indices. The runs span 0..2000 and 6000..7000 ms after 1e12 with both
    // end points included, so the item at 7000 is in, while 4000, the one before the start and the
    // NaN are out.
    EXPECT_EQ(items_within_runs(items, runs, lod.ts), (std::vector<std::size_t>{1, 2, 4}));

    // Both level bounds are included, giving seven entries, and levels past 4 repeat the coarsest
    // tolerance.
    EXPECT_EQ(lod_epsilon_ladder(0, 6), (std::vector<double>{0, 0.8, 2, 5, 12, 12, 12}));

    const std::vector<TrackRowRange> source{{0, 10}, {8, 20}};
    // The window's ends come in reverse order and are still read as 2000..5000 ms, which rows 2 to
    // 5 meet. The second range has no row in it and is dropped.
    EXPECT_EQ(ranges_within_time_window(source, lod.ts, 1e12 + 5000, 1e12 + 2000),
              (std::vector<TrackRowRange>{{2, 6}}));
    EXPECT_EQ(ranges_within_time_window(source, lod.ts, std::nullopt, 1e12), source);

    EXPECT_EQ(source_ranges_for_scope(40, source, false), source);
    EXPECT_EQ(source_ranges_for_scope(40, source, true), (std::vector<TrackRowRange>{{0, 40}}));
    // Row ranges hold int32 values, so a larger row count is cut to the int32 maximum.
    EXPECT_EQ(source_ranges_for_scope(5'000'000'000ull, source, true),
              (std::vector<TrackRowRange>{{0, 2'147'483'647}}));
    EXPECT_TRUE(source_ranges_for_scope(0, source, true).empty());
}

}  // namespace
}  // namespace tillerwise::core::track::window
