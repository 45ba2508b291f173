#include "windows/start_line_geometry.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace tillerwise::core::windows::start_window {
namespace {

TEST(StartLineGeometry, ScalesAndBias) {
    const auto [lat0, lon0] = metres_per_degree_at(0);
    EXPECT_EQ(lat0, 110579.25662316);
    EXPECT_EQ(lon0, 111301.967182595);
    EXPECT_NEAR(metres_per_degree_at(60).second, 55800, 100);
    EXPECT_TRUE(std::isnan(metres_per_degree_at(NAN).first));

    struct Case {
        double port_lon, starboard_lon, wind;
        double length, bearing, angle, distance;
    } cases[] = {
        {-0.0005, 0.0005, 0, 111.3, 270, 0, 0},
        {-0.0005, 0.0005, 10, 111.3, 270, 10, 19.33},    // starboard end favoured
        {-0.0005, 0.0005, 350, 111.3, 270, -10, -19.33},  // port end favoured
        {179.9995, -179.9995, 0, 111.3, 270, 0, 0},       // across the antimeridian
    };
    for (const Case& c : cases) {
        const auto bias = start_line_bias(0, c.port_lon, 0, c.starboard_lon, c.wind);
        ASSERT_TRUE(bias) << c.wind;
        EXPECT_NEAR(bias->lineLengthM, c.length, 0.05);
        EXPECT_NEAR(bias->lineBearingDeg, c.bearing, 1e-6);
        EXPECT_NEAR(bias->biasAngleDeg, c.angle, 1e-6);
        EXPECT_NEAR(bias->lineBiasDistanceM, c.distance, 0.01);
    }
    EXPECT_FALSE(start_line_bias(0, 1, 0, 1, 0));
    EXPECT_FALSE(start_line_bias(0, NAN, 0, 1, 0));
}

TEST(StartLineGeometry, BiasTriangle) {
    // Wind from the north: the port end 10 m further north is the upper end.
    const StartBiasTriangle t = start_bias_triangle({-50, 10}, {50, 0}, 0);
    EXPECT_EQ(t.upper, (LocalPoint{-50, 10}));
    EXPECT_EQ(t.lower, (LocalPoint{50, 0}));
    EXPECT_NEAR(t.corner.x, -50, 1e-9);
    EXPECT_NEAR(t.corner.y, 0, 1e-9);
    EXPECT_NEAR(t.heightM, 10, 1e-9);
    const StartBiasTriangle level = start_bias_triangle({-50, 0}, {50, 0}, 0);
    EXPECT_EQ(level.upper, (LocalPoint{50, 0}));  // equal: the starboard end is upper
    EXPECT_EQ(level.heightM, 0);
}

TEST(StartLineGeometry, HullDistanceTurnsByHeading) {
    // Line along y = 0 from port (-50, 0) to starboard (50, 0): boats start from the south (d > 0).
    const StartLineLocal line = StartLineLocal::between({-50, 0}, {50, 0});
    EXPECT_NEAR(line.signed_distance({0, -10}), 10, 1e-9);
    const HullPolygons bow = {{{0, 5}, {0, -1}}};
    EXPECT_NEAR(*hull_line_distance_extreme(bow, line, 0, -10, 0), 5, 1e-9);   // bow 5 m ahead, north
    EXPECT_NEAR(*hull_line_distance_extreme(bow, line, 0, -10, 90), 10, 1e-9);  // bow turned east: (5, -10)
    const StartLineLocal vertical = StartLineLocal::between({0, 50}, {0, -50});
    EXPECT_NEAR(*hull_line_distance_extreme({{{0, 5}}}, vertical, 0, 0, 90), vertical.signed_distance({5, 0}), 1e-9);
    EXPECT_FALSE(hull_line_distance_extreme(bow, line, 0, 0, NAN));
    EXPECT_FALSE(hull_line_distance_extreme({}, line, 0, 0, 0));
    EXPECT_FALSE(hull_line_distance_extreme({{{NAN, 1}}}, line, 0, 0, 0));
}

StartSample sample(double t, double lat, std::optional<double> heading = std::nullopt, std::optional<double> sog = std::nullopt) {
    StartSample s;
    s.time_ms = t;
    s.lat = lat;
    s.lon = 0;
    s.heading = heading;
    s.sog = sog;
    return s;
}

TEST(StartLineGeometry, InterpolationAndNearestValues) {
    const std::vector<StartSample> samples = {sample(0, 0, 350, 4), sample(1000, 1, 10, std::nullopt), sample(2000, 2, std::nullopt, 6)};
    const auto exact = interpolate_start_sample(samples, 1000);
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->first, samples[1]);
    EXPECT_EQ(exact->second, 0u);
    const auto mid = interpolate_start_sample(samples, 500);
    EXPECT_NEAR(*mid->first.heading, 0, 1e-9);  // the short way round
    EXPECT_EQ(*mid->first.sog, 4);               // only the earlier sample has a speed
    EXPECT_EQ(mid->first.lat, 0.5);
    const auto late = interpolate_start_sample(samples, 1500);
    EXPECT_EQ(*late->first.heading, 10);
    EXPECT_EQ(*late->first.sog, 6);
    EXPECT_EQ(late->second, 1u);
    EXPECT_FALSE(interpolate_start_sample(samples, 2001));
    EXPECT_FALSE(interpolate_start_sample({samples[0]}, 0));

    std::vector<StartSample> sparse(50, sample(0, 0));
    sparse[31].sog = 7;
    sparse[30].heading = -30;
    EXPECT_FALSE(nearest_finite_speed(sparse, 10));  // 21 samples away
    EXPECT_EQ(nearest_finite_speed(sparse, 11), 7);
    EXPECT_EQ(nearest_finite_heading(sparse, 40), 330);
}

TEST(StartLineGeometry, CrossingChoice) {
    // The line runs east-west through latitude 0; boats start from the south.
    const StartProjection projection{0, 0, 111301.967182595, 110579.25662316};
    const StartLineLocal line = StartLineLocal::between({-100, 0}, {100, 0});
    const double metre = 1 / 110579.25662316;
    // Crossed 3 s before the gun, 20 m over it at the gun, then back and over again later.
    std::vector<StartSample> samples;
    for (int i = -10; i <= 10; ++i) {
        const double t = i * 1000.0;
        double y = 4.0 * (i + 3);  // crosses at -3 s
        if (i >= 6) y = 20 - 12.0 * (i - 5);
        if (i >= 8) y = -16 + 20.0 * (i - 7);
        samples.push_back(sample(t, y * metre));
    }
    const StartSample gun = samples[10];
    const auto over = find_start_line_crossing(samples, gun, projection, line, {}, "device", 0);
    ASSERT_TRUE(over);
    EXPECT_NEAR(over->time_ms, -3000, 1e-6);

    // 10 m behind the line at the gun and never reaching it after: the closest earlier crossing.
    std::vector<StartSample> behind;
    for (int i = -10; i <= 5; ++i) behind.push_back(sample(i * 1000.0, (i < -5 ? -20.0 + 10.0 * (i + 10) : -10.0) * metre));
    const auto back = find_start_line_crossing(behind, behind[10], projection, line, {}, "device", 0);
    ASSERT_TRUE(back);
    EXPECT_LT(back->time_ms, 0);
    // Only crossings of this start count: the earlier one lies outside a span that begins at
    // -2 s, so none is left; a span that holds it keeps it.
    EXPECT_FALSE(find_start_line_crossing(behind, behind[10], projection, line, {}, "device", 0, {-2000, 60000}));
    EXPECT_EQ(find_start_line_crossing(behind, behind[10], projection, line, {}, "device", 0, {-9000, 0})->time_ms,
              back->time_ms);
    // Crossed 3 s before the gun: with a span from the gun on, the re-crossing at 6.7 s.
    const auto later = find_start_line_crossing(samples, gun, projection, line, {}, "device", 0, {0, 60000});
    ASSERT_TRUE(later);
    EXPECT_GT(later->time_ms, 6000);

    // On the line at the gun: the gun itself.
    const auto on = find_start_line_crossing(samples, sample(500, 0), projection, line, {}, "device", 500);
    EXPECT_EQ(on->time_ms, 500);
    // Hull basis without any heading or course: no distance, no crossing.
    EXPECT_FALSE(find_start_line_crossing(samples, gun, projection, line, {{{0, 1}}}, "hull", 0));
}

TEST(StartLineGeometry, ReachOffsetAlongLine) {
    const auto bias = start_line_bias(0, -0.0005, 0, 0.0005, 0);
    const StartReachReference m1{true, {-25, 0}, "auto", false};
    EXPECT_NEAR(*reach_offset_along_line(m1, {-50, 0}, {50, 0}, bias, 0.5), 0.25 * bias->lineLengthM, 1e-9);
    EXPECT_FALSE(reach_offset_along_line(std::nullopt, {-50, 0}, {50, 0}, bias, 0.5));
    EXPECT_FALSE(reach_offset_along_line(m1, {0, 0}, {0, 0}, bias, 0.5));
}

}  // namespace
}  // namespace tillerwise::core::windows::start_window
