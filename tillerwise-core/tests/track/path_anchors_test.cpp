/*
 * Checks how a moment in time becomes a place on a drawn track: between two points, at the ends of
 * runs, and at fractions of the track's length. Each test builds a ten-point level whose points
 * refer to rows 100 to 109 of a 120-row packed source. Position and time come from the level,
 * while course, heading and value are looked up by source row. Run ranges are half-open point
 * indices, so {0, 3} means points 0, 1 and 2. The last test also packs a level to bytes and
 * decodes it again.
 */
#include "track_source_fixture.hpp"
#include "windows/track_window/path_anchors.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace tillerwise::core::track::window {
namespace {

// Ten points 10 m apart eastwards at 1 s steps, source rows 100.., course 350 then 10.
struct Fixture {
    RotatedTrackLod level;
    TrackPreparedSourceRequest source;
    TrackSourceAngles angles;
    std::vector<float> values;

    Fixture() {
        testing::TrackLogRows rows;
        rows.id = "L";
        for (int r = 0; r < 120; ++r) {
            rows.x.push_back(r);
            rows.y.push_back(0);
            rows.ts.push_back(r * 1000.0);
            rows.cog.push_back(r % 2 == 0 ? 350.0f : 10.0f);
            rows.heading.push_back(NAN);
            values.push_back(static_cast<float>(r));
        }
        // The sole finite heading, on the row of level point 1, so an anchor between points 0 and
        // 1 has a heading at its right end alone.
        rows.heading[101] = 90;
        source = testing::track_source({rows});
        angles = column_views(source.packedBytes, source.logs[0]);
        for (int i = 0; i < 10; ++i) {
            level.x.push_back(10.0f * i);
            level.y.push_back(0.0f);
            level.ts.push_back(1000.0 * i);
            level.seq.push_back(i);
            level.sourceIndex.push_back(100 + i);
        }
    }
};

TEST(TrackPathAnchors, InterpolationAndRunChoice) {
    const Fixture f;
    const TrackRowRange run{0, 10};
    const auto mid = interpolate_anchor(run, f.level, f.angles, f.values, 500, 3);
    ASSERT_TRUE(mid);
    EXPECT_EQ(mid->logIndex, 3u);
    EXPECT_EQ(mid->x, 5);
    EXPECT_EQ(mid->leftSourceIndex, 100);
    EXPECT_EQ(mid->rightSourceIndex, 101);
    EXPECT_EQ(mid->interpolation, 0.5);
    EXPECT_NEAR(*mid->cogDeg, 0, 1e-9);      // 350 and 10 the short way round
    EXPECT_EQ(*mid->headingDeg, 90);         // only one end has a heading
    EXPECT_NEAR(*mid->value, 100.5, 1e-6);
    EXPECT_EQ(interpolate_anchor(run, f.level, f.angles, f.values, -5000, 0)->x, 0);   // before: the first point
    EXPECT_EQ(interpolate_anchor(run, f.level, f.angles, f.values, 99000, 0)->x, 90);  // after: the last
    EXPECT_FALSE(interpolate_anchor(run, f.level, std::nullopt, f.values, 500, 0));

    // Point 6 belongs to no run, which leaves the times between 5000 and 7000 ms uncovered. 6400
    // lies 1400 ms after the second run and 600 ms before the third, so the third wins; 6000 is
    // 1000 ms from both.
    const std::vector<TrackRowRange> runs{{0, 3}, {3, 6}, {7, 10}};
    EXPECT_EQ(boat_anchor_at(runs, f.level, f.angles, f.values, 4500, 0)->x, 45);
    EXPECT_EQ(boat_anchor_at(runs, f.level, f.angles, f.values, 6400, 0)->x, 70);  // nearest: the third run's start
    EXPECT_EQ(boat_anchor_at(runs, f.level, f.angles, f.values, 6000, 0)->x, 50);  // a tie keeps the earlier run
    // Without a time the anchor is the end of the last run.
    EXPECT_EQ(boat_anchor_at(runs, f.level, f.angles, f.values, std::nullopt, 0)->x, 90);
    EXPECT_FALSE(boat_anchor_at({}, f.level, f.angles, f.values, 0, 0));
}

TEST(TrackPathAnchors, RunEndsAndSelectedPaths) {
    const Fixture f;
    const std::vector<TrackRowRange> runs{{0, 5}, {5, 10}};
    // The window cuts each run separately: 0..4000 ms becomes 2500..4000 and 5000..9000 ms becomes
    // 5000..6000. The ends are therefore interpolated where the window cuts and exact points
    // elsewhere.
    const auto ends = run_end_anchors(runs, f.level, f.angles, f.values, 2500, 6000);
    ASSERT_EQ(ends.size(), 2u);
    EXPECT_EQ(ends[0]->start.x, 25);
    EXPECT_EQ(ends[0]->end.x, 40);
    EXPECT_EQ(ends[1]->start.x, 50);
    EXPECT_EQ(ends[1]->end.x, 60);
    EXPECT_EQ(ends[0]->lastSourceIndex, 104);
    // The first run ends at 4000 ms, before this window opens, so its slot is there but empty.
    EXPECT_FALSE(run_end_anchors(runs, f.level, f.angles, f.values, 8000, 9000)[0]);

    std::vector<TrackRunEnds> pairs{*ends[0], *ends[1]};
    const auto paths = selected_path_points(pairs, f.level);
    // A path is the start anchor, the level points strictly between, then the end anchor. Point 4
    // coincides with the end at 40 and is not repeated.
    EXPECT_EQ(paths[0], (std::vector<std::pair<double, double>>{{25, 0}, {30, 0}, {40, 0}}));
    EXPECT_EQ(paths[1], (std::vector<std::pair<double, double>>{{50, 0}, {60, 0}}));
}

TEST(TrackPathAnchors, FractionsDecodingAndLastPoints) {
    Fixture f;
    f.level.x[5] = NAN;  // two finite runs: 0..4 (40 m) and 6..9 (30 m)
    const std::vector<double> fractions{1, 0, 0.5, 2, -1};
    const auto points = points_at_track_fractions(f.level, fractions);
    ASSERT_EQ(points.size(), 5u);
    EXPECT_EQ(points[0].x, 90);
    EXPECT_EQ(points[1].x, 0);
    // Length is summed inside runs only, 40 + 30 = 70 m, without the 20 m across the unusable
    // point. Half of that is 35 m, still in the first run.
    EXPECT_EQ(points[2].x, 35);
    EXPECT_EQ(points[2].ts, 3500);
    EXPECT_TRUE(points_at_track_fractions(RotatedTrackLod{}, fractions).empty());

    std::vector<uint8_t> bytes;
    TrackPreparedLevel packed;
    packed.lod = 2;
    packed.columns = pack_level(bytes, std::nullopt, f.level);
    const auto decoded = decode_packed_log_columns(packed, bytes);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->sourceIndex, f.level.sourceIndex);
    EXPECT_EQ(decoded->ts, f.level.ts);
    EXPECT_EQ(decoded->level, 2u);
    TrackPreparedLevel broken = packed;
    // One byte short of what the point count needs is enough to refuse the level.
    broken.columns.ts.bytes.byteLength -= 1;
    EXPECT_FALSE(decode_packed_log_columns(broken, bytes));
    broken = packed;
    broken.columns.x.bytes.offset = bytes.size();
    EXPECT_FALSE(decode_packed_log_columns(broken, bytes));

    RotatedTrackLod empty;
    f.level.y[9] = 7;
    EXPECT_EQ(last_point_y(f.level, finite_point_runs(f.level)), std::optional<double>(7));
    EXPECT_FALSE(last_point_y(empty, finite_point_runs(empty)));
}

}  // namespace
}  // namespace tillerwise::core::track::window
