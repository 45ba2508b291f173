// Resampling onto the relative time grid, medians, the visual state, and the curve pieces of the
// maneuver graph: cadence, typical curves (also of bearings), both smoothings and packing.

#include "windows/maneuver_visuals/graph_curves.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace tillerwise::core::session {
using namespace windows;
namespace {

const double kNan = std::nan("");

// Builds a one-channel sample; the channel count keeps its default, and tests that need two
// channels set it themselves.
ManeuverVisualSample sample(double t_ms, double v) {
    ManeuverVisualSample s;
    s.time_ms = t_ms;
    s.values[0] = v;
    return s;
}

TEST(ManeuverVisualResampling, GapsCoincidencesAndMerges) {
    // Index i stands for i - 1 seconds, so index 1 is the anchor and index 4 lies past the last
    // sample.
    const std::vector<double> grid{-1, 0, 1, 2, 3};
    const std::vector<ManeuverVisualSample> two{sample(0, 10), sample(2000, 20)};
    // The gap is in seconds while sample times are in milliseconds. The lambda returns a copy of
    // channel 0, so nothing refers to the temporary result.
    auto at = [&](const std::vector<ManeuverVisualSample>& s, double gap) {
        return resample_samples_to_grid(s, 1, grid, 0, gap)[0];
    };
    const auto narrow = at(two, 1.5);
    // The samples are 2 s apart, over the 1.5 s limit, so the point between them stays empty. The
    // one at -1 s has no sample before it.
    EXPECT_TRUE(std::isnan(narrow[0]) && std::isnan(narrow[2]));
    EXPECT_EQ(narrow[1], 10);  // on a sample even where the gap is too long
    EXPECT_EQ(narrow[3], 20);
    EXPECT_TRUE(std::isnan(narrow[4]));
    // Within the limit the middle is interpolated: (10 + 20) / 2 = 15.
    EXPECT_EQ(at(two, 2.5)[2], 15);
    // Near duplicates merge (the later wins); bad samples are left out.
    ManeuverVisualSample wrong = sample(1000, 99);
    wrong.channels = 2;
    wrong.values[1] = 1;
    // The input is out of order on purpose. The NaN and the two-channel sample at 1 s must both
    // go, otherwise 99 or NaN would replace the interpolated (12 + 20) / 2 = 16.
    const auto merged = at({sample(2000, 20), sample(0, 10), sample(0.0000005, 12), sample(1000, kNan), wrong}, 2.5);
    EXPECT_EQ(merged[1], 12);
    EXPECT_NEAR(merged[2], 16, 1e-6);
    // Two channels; a NaN anchor gives nothing.
    ManeuverVisualSample xy = sample(0, 1);
    xy.channels = 2;
    xy.values[1] = 5;
    // The first index picks the channel, the second the grid point at 0 s.
    EXPECT_EQ(resample_samples_to_grid(std::vector<ManeuverVisualSample>{xy}, 2, grid, 0, 1)[1][1], 5);
    EXPECT_TRUE(std::isnan(resample_samples_to_grid(two, 1, grid, kNan, 5)[0][1]));

    // NaN is ignored before counting, and an even count gives the mean of the middle two. With
    // nothing finite left there is no value at all.
    EXPECT_EQ(median_of_finite_values({3, kNan, 1}), 2);
    EXPECT_EQ(median_of_finite_values({5, 1, 9}), 5);
    EXPECT_FALSE(median_of_finite_values({}));
    EXPECT_FALSE(median_of_finite_values({kNan}));
    EXPECT_EQ(circular_median_of_finite_values({359, 1}), 0);
    // Seen across north the angles are -10, 10 and 20, so the middle is 10; sorting the raw
    // numbers would give 20.
    EXPECT_NEAR(*circular_median_of_finite_values({350, 10, 20}), 10, 1e-9);
    EXPECT_NEAR(*circular_median_of_finite_values({90, 100, 110}), 100, 1e-9);
    EXPECT_NEAR(*circular_median_of_finite_values({358, 359, 3}), 359, 1e-9);

    // No maneuvers takes precedence, even when the second count is 5. The second count decides
    // between "unavailable" and "ready" once maneuvers exist.
    EXPECT_EQ(maneuver_visual_state(0, 5, "Maneuver Graph"),
              (ManeuverVisualState{"empty", "no_maneuvers", "No maneuvers are available for Maneuver Graph."}));
    EXPECT_EQ(maneuver_visual_state(2, 0, "Maneuver Track"),
              (ManeuverVisualState{"unavailable", "no_visual_data",
                                   "The selected maneuvers have no usable Maneuver Track data."}));
    EXPECT_EQ(maneuver_visual_state(2, 1, "x").kind, "ready");
}

TEST(ManeuverGraphCurves, CadenceAndMaximumGap) {
    // Five evenly spaced samples give four equal cadences, so the median is the step itself.
    auto gap_of = [](double step_ms) {
        std::vector<ManeuverVisualSample> s;
        for (int i = 0; i < 5; ++i) s.push_back(sample(i * step_ms, 0));
        return maneuver_maximum_gap_seconds(median_of_finite_values(sample_cadences(s)));
    };
    EXPECT_EQ(gap_of(1000), 2.5);
    // The limit is 2.5 times the cadence, held between 0.5 and 5 s: 0.1 s would give 0.25 and is
    // raised, 4 s would give 10 and is lowered. Without a cadence the lower bound applies.
    EXPECT_EQ(gap_of(100), 0.5);
    EXPECT_EQ(gap_of(4000), 5.0);
    EXPECT_EQ(maneuver_maximum_gap_seconds(std::nullopt), 0.5);
}

TEST(ManeuverGraphCurves, TypicalCurves) {
    const std::vector<double> grid{-2, -1, 0, 1, 2};
    // Three curves: support 2 needed; a grid point with one value is NaN and cuts what lies before.
    const std::vector<std::vector<double>> three{{1, 1, 1, 1, 1}, {kNan, 3, 3, 3, 3}, {kNan, kNan, 5, 5, 5}};
    // The focus is 0 to 1 s. At -1 s the values 1 and 3 meet the support of 2 and give 2; at 0 s
    // the median of 1, 3 and 5 is 3.
    auto t = typical_curve(three, grid, 0, 1, false);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->minimum_support, 2u);
    EXPECT_TRUE(std::isnan(t->values[0]));
    EXPECT_EQ(t->values[1], 2);
    EXPECT_EQ(t->values[2], 3);
    // Support is reported even where it is too low for a value, as the 1 at the first point shows.
    EXPECT_EQ(t->support, (std::vector<uint64_t>{1, 2, 3, 3, 3}));
    EXPECT_EQ(typical_curve(std::vector<std::vector<double>>(4, grid), grid, 0, 0, false)->minimum_support, 2u);
    EXPECT_EQ(typical_curve(std::vector<std::vector<double>>(1, grid), grid, 0, 0, false)->minimum_support, 1u);
    EXPECT_FALSE(typical_curve({}, grid, 0, 0, false));
    // No grid point lies in a focus of 5 to 6 s, so there is no curve.
    EXPECT_FALSE(typical_curve(three, grid, 5, 6, false));

    // A gap before the focus window drops everything before it; bearings take the circular median.
    const std::vector<std::vector<double>> gapped{{4, kNan, 6, 7, 8}};
    // The 4 at -2 s has enough support for a single curve, but the hole at -1 s cuts it off from
    // the focus.
    EXPECT_TRUE(std::isnan(typical_curve(gapped, grid, 0, 2, false)->values[0]));
    const std::vector<std::vector<double>> headings{{359, 359, 359, 359, 359}, {1, 1, 1, 1, 1}};
    const auto heading = typical_curve(headings, grid, -2, 2, true);
    for (double v : heading->values) EXPECT_EQ(v, 0);
    // The same headings without the bearing flag give the plain median, (359 + 1) / 2 = 180.
    EXPECT_EQ(typical_curve(headings, grid, -2, 2, false)->values[2], 180);
}

TEST(ManeuverGraphCurves, Smoothing) {
    // Thin bearings: 350 and 10 average to 0, not 180.
    const auto thin = smooth_thin_points({{0, 350}, {1, 10}}, true, 2);
    EXPECT_NEAR(thin[0].y, 0, 1e-9);
    // The first two points share a window and average (1 + 3) / 2 = 2. The one at 5 s has no
    // neighbour near enough and keeps its value.
    const auto linear = smooth_thin_points({{0, 1}, {1, 3}, {5, 10}}, false, 2);
    EXPECT_EQ(linear[0].y, 2);
    EXPECT_EQ(linear[2].y, 10);
    EXPECT_EQ(smooth_thin_points({{0, 1}}, false, 2)[0].y, 1);

    // The NaN at index 20, which is 5 s, splits 41 points into two runs of 20.
    std::vector<double> grid, values;
    for (int i = 0; i <= 40; ++i) {
        grid.push_back(i * 0.25);
        values.push_back(i == 20 ? kNan : 2.0 * i * 0.25 + 1);
    }
    // A straight line stays straight (quadratic fits), the NaN stays, runs are smoothed apart.
    const auto smooth = smooth_grid_values(values, grid, 4);
    for (std::size_t i = 0; i < grid.size(); ++i) {
        if (i == 20) {
            EXPECT_TRUE(std::isnan(smooth[i]));
        } else {
            EXPECT_NEAR(smooth[i], values[i], 1e-9) << i;
        }
    }
    // Two points are too few to fix the three coefficients of a quadratic, so they come back
    // unchanged. A window of zero leaves the values alone too.
    EXPECT_EQ(smooth_grid_values({1, 5}, std::vector<double>{0, 0.25}, 10), (std::vector<double>{1, 5}));
    EXPECT_EQ(smooth_grid_values({1, 5, 1}, std::vector<double>{0, 0.25, 0.5}, 0), (std::vector<double>{1, 5, 1}));
    const std::vector<double> g3{0, 0.25, 0.5};
    EXPECT_EQ(smooth_grid_values({1, 5, 1}, g3, 40), smooth_grid_values({1, 5, 1}, g3, 30));
    // The angles run through north. Smoothed as plain numbers, 358 would pull the middle away from
    // 0, and the first result must not come back as a negative angle.
    const auto angles = smooth_grid_angles({358, 0, 2}, g3, 1);
    EXPECT_NEAR(angles[1], 0, 1e-9);
    EXPECT_GE(angles[0], 0);
}

TEST(ManeuverGraphCurves, PackingSplitsAtValuesThatAreNotFinite) {
    // Packing appends, and offsets count from the start of the whole buffer, so the first range
    // begins at 1, not 0.
    std::vector<uint8_t> buffer(12, 0);  // one point written before
    const std::vector<ManeuverCurvePoint> points{{0, 1}, {1, kNan}, {2, 3}, {3, 4}};
    const std::vector<uint64_t> support{7, 7, 2, 3};
    const auto ranges = pack_curve_points(buffer, points, &support);
    // The NaN point ends a range but takes no slot, so the second range starts directly after the
    // first, at 2.
    EXPECT_EQ(ranges, (std::vector<ManeuverPackedRange>{{1, 1}, {2, 2}}));
    ASSERT_EQ(buffer.size(), 48u);
    float last[3];
    // Byte 36 is the fourth record: time, value, support. Its support of 3 is the entry at the
    // point's original index, so skipping the NaN must not shift the supports.
    std::memcpy(last, buffer.data() + 36, 12);
    EXPECT_EQ(last[0], 3.0f);
    EXPECT_EQ(last[1], 4.0f);
    EXPECT_EQ(last[2], 3.0f);
    EXPECT_EQ(packed_range_point_total(ranges), 3u);
}

}  // namespace
}  // namespace tillerwise::core::session
