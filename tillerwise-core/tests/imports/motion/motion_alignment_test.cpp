// Motion alignment: merging equal times, ordering, smoothing, placing motion samples between
// fixes, and the windowed means of the smoothing steps.

#include "imports/motion/motion_alignment.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace tillerwise::core::imports {
namespace {

// A sample with a position and no motion values. The first member of each braced pair marks the
// value as present, the second is the value.
MotionSample fix(int64_t t, uint64_t index, double lat, double lon) {
    MotionSample s;
    s.time_ms = t;
    s.input_index = index;
    s.latitude = {true, lat};
    s.longitude = {true, lon};
    return s;
}

// A sample with a heel and no position, so it needs fixes around it to be placed.
MotionSample motion(int64_t t, uint64_t index, double heel) {
    MotionSample s;
    s.time_ms = t;
    s.input_index = index;
    s.heel = {true, heel};
    return s;
}

TEST(MotionAlignment, EqualTimesMergeIntoTheFirstWithConflictsCounted) {
    // Both samples have a heel, 5 and 6: the earlier input wins and the difference is counted.
    // Only the second has a pitch, which fills the gap without a conflict.
    MotionSample a = fix(1000, 0, 50.0, 1.0);
    a.heel = {true, 5.0};
    MotionSample b = motion(1000, 1, 6.0);
    b.pitch = {true, 2.0};
    b.sog = {true, NAN};  // not finite: not present
    // The arguments after the samples are the smoothing window and the largest gap between fixes,
    // both in milliseconds. A window of 0 leaves values unsmoothed, so the merged heel can be
    // compared exactly.
    const MotionAlignmentResult r = align_motion_samples({a, b}, 0, 5000);
    ASSERT_EQ(r.rows.size(), 1u);
    EXPECT_EQ(r.rows[0].heel.value, 5.0);
    EXPECT_TRUE(r.rows[0].pitch.present);
    EXPECT_EQ(r.rows[0].pitch.value, 2.0);
    EXPECT_FALSE(r.rows[0].sog.present);
    EXPECT_EQ(r.counters.parsed_source_rows, 2u);
    EXPECT_EQ(r.counters.unique_timestamp_rows, 1u);
    EXPECT_EQ(r.counters.timestamp_merges, 1u);
    EXPECT_EQ(r.counters.timestamp_conflicts, 1u);
    // Index 4 of the per-field counters is heel and index 5 is pitch.
    EXPECT_EQ(r.counters.timestamp_field_conflicts[4], 1u);
    EXPECT_EQ(r.counters.timestamp_field_conflicts[5], 0u);
    EXPECT_EQ(r.counters.exact_gps_rows, 1u);
    EXPECT_EQ(r.counters.source_heel_samples, 1u);
    EXPECT_EQ(r.counters.source_pitch_samples, 1u);
}

TEST(MotionAlignment, OutOfOrderSamplesAreSortedAndMovesCounted) {
    const MotionAlignmentResult r =
        align_motion_samples({fix(3000, 0, 1, 1), fix(1000, 1, 1, 2), fix(2000, 2, 1, 3)}, 0, 5000);
    ASSERT_EQ(r.rows.size(), 3u);
    EXPECT_EQ(r.rows[0].time_ms, 1000);
    EXPECT_EQ(r.rows[1].time_ms, 2000);
    EXPECT_EQ(r.rows[2].time_ms, 3000);
    // Positions 0 and 1 hold indexes 1 and 2; position 2 holds 0.
    EXPECT_EQ(r.counters.chronologically_reordered_rows, 3u);
}

TEST(MotionAlignment, SmoothingIsAnElapsedTimeWeightedMean) {
    // Each value holds until halfway to its neighbour, and the outer ones reach half the window
    // further: from 0 - 500 = -500 to 400 + 500 = 900.
    const ElapsedTimeSteps steps = build_elapsed_time_steps({{0, 2.0}, {200, 4.0}, {400, 6.0}}, 1000);
    ASSERT_EQ(steps.segments.size(), 3u);
    EXPECT_EQ(steps.segments[0].start, -500.0);
    EXPECT_EQ(steps.segments[0].end, 100.0);
    EXPECT_EQ(steps.segments[1].start, 100.0);
    EXPECT_EQ(steps.segments[1].end, 300.0);
    EXPECT_EQ(steps.segments[2].start, 300.0);
    EXPECT_EQ(steps.segments[2].end, 900.0);

    std::vector<MotionSample> samples = {fix(0, 0, 1, 1), fix(200, 1, 1, 1), fix(400, 2, 1, 1)};
    samples[0].heel = {true, 2.0};
    samples[1].heel = {true, 4.0};
    samples[2].heel = {true, 6.0};
    const MotionAlignmentResult r = align_motion_samples(samples, 1000, 5000);
    ASSERT_EQ(r.rows.size(), 3u);
    // The window of the first row is -500 to 500. It holds 2 for 600 ms, 4 for 200 ms and 6 for
    // 200 ms, so the mean is (1200 + 800 + 1200) / 1000 = 3.2. A mean by sample count would give
    // 4.
    EXPECT_NEAR(r.rows[0].heel.value, 3.2, 1e-12);
    EXPECT_NEAR(r.rows[1].heel.value, 4.0, 1e-12);
    EXPECT_NEAR(r.rows[2].heel.value, 4.8, 1e-12);
    EXPECT_EQ(r.counters.smoothed_heel_samples, 3u);
    EXPECT_EQ(r.counters.smoothed_pitch_samples, 0u);
}

TEST(MotionAlignment, NeighboursLendHeelWithinTheWindowButNotWithoutOne) {
    // A fix 300 ms after a heel sample receives a heel with W = 1000, none with W = 0; a fix
    // 1700 ms before it is out of reach.
    std::vector<MotionSample> samples = {fix(-1000, 0, 1, 1), motion(700, 1, 8.0), fix(1000, 2, 1, 1.001)};
    // The lone heel covers 700 ± 500, that is 200 to 1200. The window of the last fix, 500 to
    // 1500, overlaps it; that of the first, -1500 to -500, does not.
    const MotionAlignmentResult wide = align_motion_samples(samples, 1000, 5000);
    ASSERT_EQ(wide.rows.size(), 3u);
    EXPECT_FALSE(wide.rows[0].heel.present);
    EXPECT_TRUE(wide.rows[2].heel.present);
    // Exactly 8, because the mean is divided by the covered time and not by the whole window.
    EXPECT_EQ(wide.rows[2].heel.value, 8.0);
    const MotionAlignmentResult none = align_motion_samples(samples, 0, 5000);
    EXPECT_FALSE(none.rows[2].heel.present);
    // Without smoothing the heel stays only on its own row, which is still placed between the two
    // fixes.
    EXPECT_EQ(none.rows[1].heel.value, 8.0);
    EXPECT_EQ(none.counters.smoothed_heel_samples, 1u);
}

TEST(MotionAlignment, InterpolationBetweenFixes) {
    struct Case {
        const char* name;
        MotionSample p, n;
        double lat, lon;
        bool sog;
        double cog;  // NaN: absent
    };
    // The fixes are 0.2 degrees apart across the antimeridian, so the midpoint is 180, reported as
    // -180. Averaging the raw longitudes would give 0, on the other side of the globe.
    MotionSample p1 = fix(0, 0, 10, 179.9), n1 = fix(2000, 2, 20, -179.9);
    MotionSample p2 = fix(0, 0, 10, 20), n2 = fix(2000, 2, 10, 30);
    // From 350 to 10 the short way leads through north, so halfway is 0 and not 180.
    p2.cog = {true, 350};
    n2.cog = {true, 10};
    p2.sog = {true, 4};
    n2.sog = {true, 6};
    // The previous fix still has speed and course here; both must be absent from the result, since
    // interpolation needs them at either end.
    MotionSample p3 = p2, n3 = n2;
    n3.sog = {};
    n3.cog = {};
    const Case cases[] = {
        {"antimeridian", p1, n1, 15, -180, false, NAN},
        {"cog wraps", p2, n2, 10, 25, true, 0},
        {"next lacks sog and cog", p3, n3, 10, 25, false, NAN},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // The motion sample lies at half the time between the fixes, so each expected value is a
        // midpoint.
        const MotionAlignmentResult r = align_motion_samples({k.p, motion(1000, 1, 3), k.n}, 0, 5000);
        ASSERT_EQ(r.rows.size(), 3u);
        const MotionSample& m = r.rows[1];
        EXPECT_EQ(r.counters.interpolated_rows, 1u);
        EXPECT_NEAR(m.latitude.value, k.lat, 1e-9);
        EXPECT_NEAR(m.longitude.value, k.lon, 1e-9);
        EXPECT_EQ(m.sog.present, k.sog);
        if (k.sog) {
            EXPECT_NEAR(m.sog.value, 5.0, 1e-12);
        }
        EXPECT_EQ(m.cog.present, !std::isnan(k.cog));
        if (!std::isnan(k.cog)) {
            EXPECT_NEAR(m.cog.value, k.cog, 1e-9);
        }
        EXPECT_EQ(m.heel.value, 3.0);
        // The placed row keeps the identity of the motion sample, not that of a fix.
        EXPECT_EQ(m.input_index, 1u);
    }
}

TEST(MotionAlignment, DroppedRowsByKind) {
    MotionSample invalid = fix(9000, 5, 91, 1);  // out of range and no motion
    MotionSample half;                           // a latitude alone
    half.time_ms = 9500;
    half.input_index = 6;
    half.latitude = {true, 1};
    MotionSample empty;
    empty.time_ms = 9700;
    empty.input_index = 7;
    // The eight samples are fully accounted for: 2 kept, 2 outside the fixes, 1 in the gap, 2 with
    // an unusable position and no motion, and 1 with no values.
    const MotionAlignmentResult r = align_motion_samples(
        {motion(500, 0, 1), fix(1000, 1, 1, 1), motion(4000, 2, 1), fix(7000, 3, 1, 1), motion(8000, 4, 1), invalid,
         half, empty},
        0, 5000);
    EXPECT_EQ(r.rows.size(), 2u);
    EXPECT_EQ(r.counters.dropped_unbracketed_rows, 2u);  // before the first fix, after the last
    EXPECT_EQ(r.counters.dropped_gap_rows, 1u);          // fixes 6 s apart
    EXPECT_EQ(r.counters.dropped_invalid_gps_only_rows, 2u);
    EXPECT_EQ(r.counters.invalid_gps_anchor_rows, 2u);
    EXPECT_EQ(r.counters.dropped_empty_rows, 1u);
    EXPECT_EQ(r.counters.valid_gps_anchors, 2u);

    // A gap of exactly the largest gap still interpolates; no fix at all gives no rows.
    EXPECT_EQ(align_motion_samples({fix(0, 0, 1, 1), motion(1, 1, 1), fix(5000, 2, 1, 1)}, 0, 5000).rows.size(), 3u);
    EXPECT_TRUE(align_motion_samples({motion(0, 0, 1), motion(10, 1, 2)}, 1000, 5000).rows.empty());
}

TEST(MotionAlignment, ExtremeTimesSaturate) {
    // The distance between the fixes is 2^64 - 1 ms, which no signed 64-bit value can hold. The
    // middle row is kept under a gap limit of INT64_MAX only if the difference saturates instead
    // of wrapping to a negative number.
    const MotionAlignmentResult r = align_motion_samples(
        {fix(INT64_MIN, 0, 1, 1), motion(0, 1, 1), fix(INT64_MAX, 2, 1, 1)}, 1000, INT64_MAX);
    ASSERT_EQ(r.rows.size(), 3u);
    EXPECT_TRUE(std::isfinite(r.rows[1].latitude.value));
}

TEST(MotionWindowedMeans, MeanOverTheCoveredPartOfTheWindow) {
    ElapsedTimeSteps one;
    one.segments = {{0, 100, 4}};
    // covered and integral are running totals at the segment borders, each starting at 0, so they
    // have one entry more than segments. Here 100 ms of value 4 add up to 400.
    one.covered = {0, 100};
    one.integral = {0, 400};
    std::vector<MotionSample> at(2);
    at[0].time_ms = 50;
    at[1].time_ms = 200;
    // The window around 50 lies inside the segment and gives 4. The one around 200 runs from 195
    // to 205, covers nothing and must give no value rather than 0.
    const auto means = motion_windowed_means(at, one, 10);
    EXPECT_EQ(means[0], 4.0);
    EXPECT_FALSE(means[1].has_value());

    ElapsedTimeSteps two;
    two.segments = {{0, 10, 2}, {10, 20, 6}};
    two.covered = {0, 10, 20};
    two.integral = {0, 20, 80};
    std::vector<MotionSample> mid(1);
    mid[0].time_ms = 10;
    // The window 0 to 20 holds 80 over 20 ms, so the mean is 4.
    EXPECT_EQ(motion_windowed_means(mid, two, 20)[0], 4.0);
    EXPECT_FALSE(motion_windowed_means(mid, ElapsedTimeSteps{{}, {0}, {0}}, 20)[0].has_value());
    // The totals at a time inside a segment add its part before that time.
    EXPECT_EQ(elapsed_time_integral_at(two, 15), (std::pair<double, double>(15, 50)));
    EXPECT_EQ(elapsed_time_integral_at(two, -5), (std::pair<double, double>(0, 0)));

    std::vector<MotionSample> pairs(3);
    // A value marked present but NaN is left out just like an absent one, so the heel pairs hold
    // only the sample at time 7.
    pairs[0].heel = {true, NAN};
    pairs[1].pitch = {true, 1};
    pairs[2].heel = {true, 2};
    pairs[2].time_ms = 7;
    EXPECT_EQ(motion_first_value_pairs(pairs), (std::vector<std::pair<int64_t, double>>{{7, 2}}));
    EXPECT_EQ(motion_second_value_pairs(pairs), (std::vector<std::pair<int64_t, double>>{{0, 1}}));
}

}  // namespace
}  // namespace tillerwise::core::imports
