/*
 * Checks how boat hulls are placed on the water and how far they lie from a line. Hull polygons
 * are given in boat coordinates with the device at the origin, turned by an angle and moved to the
 * boat's position; distances are then measured from the placed result. The cases begin with single
 * points, go on to whole scenes and a table of distances, and end with a hull from the class
 * registry.
 */
#include "boat_geometry/boat_geometry.hpp"
#include "json/record.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace tillerwise::core::boat_geometry {
namespace {

// The tolerance absorbs the rounding left by sine and cosine at right angles.
void expect_near(BoatPoint a, BoatPoint b, const char* what) {
    EXPECT_NEAR(a.x, b.x, 1e-9) << what;
    EXPECT_NEAR(a.y, b.y, 1e-9) << what;
}

// A 2 m × 4 m box around the device, bow at y = 3.
const std::vector<BoatPolygon> kBox = {{{-1, -1}, {1, -1}, {1, 3}, {-1, 3}}};

// Angles run clockwise from north, with y pointing north: at 90 the bow point (0, 1) moves to the
// east, from (10, 20) to (11, 20), and the starboard point (1, 0) to the south.
TEST(BoatSceneGeometry, HullsTurnByCourseAndHeading) {
    struct Case {
        double angle;
        BoatPoint local, placed;
    } cases[] = {
        {0, {0, 1}, {10, 21}}, {90, {0, 1}, {11, 20}}, {90, {1, 0}, {10, 19}}, {180, {0, 1}, {10, 19}}, {-90, {0, 1}, {9, 20}},
    };
    for (const Case& c : cases) {
        const auto placed = place_hulls({{c.local}}, {10, 20}, c.angle);
        ASSERT_EQ(placed.size(), 1u);
        expect_near(placed[0][0], c.placed, "placed point");
    }
    // A NaN angle and an absent one both give no hulls, instead of hulls with NaN corners.
    EXPECT_TRUE(place_hulls(kBox, {0, 0}, std::nan("")).empty());
    EXPECT_TRUE(place_hulls(kBox, {0, 0}, std::nullopt).empty());

    // The course is unusable and the heading is valid, so one call covers both the fallback and
    // the normal path.
    const BoatSceneGeometry g = scene_geometry(kBox, {5, 5}, std::nan(""), 90.0, true, BoatLineSegment{0, 10, 20, 10});
    EXPECT_TRUE(g.cogHulls.empty());
    ASSERT_EQ(g.headingHulls.size(), 1u);
    // Without a course hull the distance is the device point's.
    EXPECT_EQ(g.cogDistance->meters, 5.0);
    expect_near(g.cogDistance->boat, {5, 5}, "device");
    expect_near(g.cogDistance->line, {5, 10}, "foot");
    // Heading 90: the box spans x 4..8 and y 4..6; its nearest edge is 4 m below the line.
    EXPECT_NEAR(g.headingDistance->meters, 4.0, 1e-9);
    EXPECT_EQ(g.gpsDevicePoint, (BoatPoint{5, 5}));

    // The flag and the line are each needed for their part: without them the scene has neither a
    // device point nor distances.
    const BoatSceneGeometry no_line = scene_geometry(kBox, {0, 0}, 0.0, 0.0, false, std::nullopt);
    EXPECT_FALSE(no_line.cogDistance || no_line.headingDistance || no_line.gpsDevicePoint);
    // 67 is the length of the expected prefix, so the two must change together.
    EXPECT_EQ(json::encode_text(no_line).substr(0, 67),
              R"({"contractName":"TillerwiseBoatSceneGeometry","contractVersion":1,")");
}

// The distance is zero when the line crosses a hull or ends inside one, and both points then
// coincide. A polygon of two points has no area and is passed over, so the device at the origin is
// measured instead: 5 to the line y = 5.
TEST(BoatSceneGeometry, ShortestDistanceTable) {
    struct Case {
        const char* name;
        BoatLineSegment line;
        std::vector<BoatPolygon> polygons;
        BoatDistance expected;
    } cases[] = {
        {"line through the hull", {-5, 0, 5, 0}, kBox, {{1, 0}, {1, 0}, 0}},  // the first edge it crosses
        {"line end inside", {0, 1, 0, 10}, kBox, {{0, 1}, {0, 1}, 0}},
        {"second end inside", {0, 10, 0, 1}, kBox, {{0, 1}, {0, 1}, 0}},
        {"hull below the line", {-5, 5, 5, 5}, kBox, {{1, 3}, {1, 5}, 2}},  // first of the equal corners
        {"line beside the hull", {4, -10, 4, 10}, kBox, {{1, -1}, {4, -1}, 3}},
        {"short line end to edge", {3, 0, 6, 0}, kBox, {{1, 0}, {3, 0}, 2}},
        {"two-point polygon only", {0, 5, 10, 5}, {{{0, 0}, {1, 1}}}, {{0, 0}, {0, 5}, 5}},
        {"zero-length line", {0, 7, 0, 7}, {}, {{0, 0}, {0, 7}, 7}},
    };
    for (const Case& c : cases) {
        const BoatDistance d = shortest_distance({0, 0}, c.line, c.polygons);
        EXPECT_NEAR(d.meters, c.expected.meters, 1e-9) << c.name;
        expect_near(d.boat, c.expected.boat, c.name);
        expect_near(d.line, c.expected.line, c.name);
    }
}

TEST(BoatSceneGeometry, RegistryHullTurnedByHeading) {
    const std::vector<BoatPolygon> hull = class_hull_polygons("Melges 20", std::nullopt);
    ASSERT_FALSE(hull.empty());
    // Starting values lie far outside any hull, so the first corner replaces both.
    double min_y = 1e9, max_y = -1e9;
    for (const BoatPoint& p : hull[0]) {
        min_y = std::min(min_y, p.y);
        max_y = std::max(max_y, p.y);
    }
    EXPECT_NEAR(max_y - min_y, 6.1, 0.05);  // the class length along the boat
    // At 90 degrees the length along local y turns into the extent along x, which is why the x
    // limits are compared with the earlier y limits.
    const auto east = place_hulls(hull, {100, 50}, 90.0);
    double min_x = 1e9, max_x = -1e9;
    for (const BoatPoint& p : east[0]) {
        min_x = std::min(min_x, p.x);
        max_x = std::max(max_x, p.x);
        EXPECT_LT(std::fabs(p.y - 50), 1.2);  // half the beam at most
    }
    EXPECT_NEAR(max_x - 100, max_y, 1e-9);  // the bow points east
    EXPECT_NEAR(min_x - 100, min_y, 1e-9);
}

}  // namespace
}  // namespace tillerwise::core::boat_geometry
