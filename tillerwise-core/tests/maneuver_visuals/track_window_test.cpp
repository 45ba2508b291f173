// The maneuver track window: wind-up alignment and mirroring, geometric medians and typical
// tracks, packed ranges, and the payload's series, groups, bounds and counts.

#include "visual_fixture.hpp"

#include "windows/maneuver_visuals/event_set.hpp"
#include "windows/maneuver_visuals/track_geometry.hpp"
#include "windows/maneuver_visuals/track_window.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace tillerwise::core::session {
using namespace model;
using namespace windows;
namespace {

using testing::kVisualT0;
using testing::visual_dataset;
using testing::visual_event;

const double kTrackTestNan = std::nan("");

// One sample a second from -10 to 10 s, so index i is i - 10 seconds. The path starts away from
// zero, at (100, -50) when t is 0, so alignment has to subtract the maneuver point.
std::vector<ManeuverVisualSample> moving(double dx_per_s, double dy_per_s) {
    std::vector<ManeuverVisualSample> out;
    for (int t = -10; t <= 10; ++t) {
        ManeuverVisualSample s;
        s.time_ms = t * 1000.0;
        s.values = {100 + dx_per_s * t, -50 + dy_per_s * t};
        s.channels = 2;
        out.push_back(s);
    }
    return out;
}

TEST(ManeuverTrackGeometry, TheWindPointsUpAndTheManeuverPointIsTheOrigin) {
    // The grid step is 0.25 s, so a time t is at index (t + 10) * 4: 0 s is index 40 and 10 s is
    // index 80, the last one.
    const std::vector<double> grid = maneuver_visual_time_grid(-10, 10);
    const std::size_t plus10 = grid.size() - 1;
    struct Case {
        double wind;
        double dx, dy;  // the boat's motion, metres a second
    };
    // Sailing straight into the wind's direction of travel's opposite: always straight up.
    for (const Case& c : {Case{0, 0, 1}, Case{90, 1, 0}, Case{-90, -1, 0}, Case{450, 1, 0}}) {
        // Each motion points along its wind angle, (sin, cos), and must come out as (0, 1). The
        // angle 450 has to act like 90.
        const auto track = align_maneuver_track(moving(c.dx, c.dy), grid, 0, 2.5, c.wind, false);
        ASSERT_TRUE(track) << c.wind;
        // Exact zero, not merely near it: the maneuver point is the origin that the other points
        // are measured from.
        EXPECT_EQ(track->x[40], 0.0);
        EXPECT_EQ(track->y[40], 0.0);
        EXPECT_NEAR(track->x[plus10], 0, 1e-9) << c.wind;
        EXPECT_NEAR(track->y[plus10], 10, 1e-9) << c.wind;
        EXPECT_EQ(track->support[plus10], 1u);
    }
    const auto plain = align_maneuver_track(moving(1, 1), grid, 0, 2.5, 0, false);
    // Mirroring flips the sign of x after the wind has been turned up and leaves y exactly as it
    // was.
    const auto mirrored = align_maneuver_track(moving(1, 1), grid, 0, 2.5, 0, true);
    EXPECT_NEAR(plain->x[plus10], 10, 1e-9);
    EXPECT_NEAR(mirrored->x[plus10], -10, 1e-9);
    EXPECT_EQ(mirrored->y[plus10], plain->y[plus10]);
    // No 0 on the grid, or no point there: no aligned track.
    EXPECT_FALSE(align_maneuver_track(moving(1, 1), maneuver_visual_time_grid(1, 3), 0, 2.5, 0, false));
    // The reference time is in milliseconds; 60 s lies well past the last sample at 10 s.
    EXPECT_FALSE(align_maneuver_track(moving(1, 1), grid, 60000, 2.5, 0, false));
    // A 4 s hole in 1 s samples stays a hole.
    auto holed = moving(0, 1);
    // Index 13 is 3 s and the end at index 16 is not erased, so the neighbours left are 2 s and 6
    // s, further apart than the 2.5 s limit.
    holed.erase(holed.begin() + 13, holed.begin() + 16);  // 3, 4, 5 s
    const auto with_hole = align_maneuver_track(holed, grid, 0, 2.5, 0, false);
    EXPECT_TRUE(std::isnan(with_hole->x[56]) && with_hole->support[56] == 0);  // 4 s
    // Index 48 is 2 s, the last sample before the hole, and keeps its value because it falls on a
    // sample.
    EXPECT_EQ(with_hole->y[48], 2);
    const std::vector<double>* channels[] = {&with_hole->x, &with_hole->y};
    // The focus of -5 to 5 s takes in the hole, while -5 to 2 s stops just before it. A focus with
    // no grid point at all counts as not covered.
    EXPECT_FALSE(focus_fully_covered(channels, grid, -5, 5));
    EXPECT_TRUE(focus_fully_covered(channels, grid, -5, 2));
    EXPECT_FALSE(focus_fully_covered(channels, grid, 20, 30));

    // Smoothing keeps the maneuver point at the origin.
    const auto smoothed = smooth_aligned_track(*align_maneuver_track(moving(1, 1), grid, 0, 2.5, 30, false), grid, 3);
    EXPECT_EQ(smoothed.x[40], 0.0);
    EXPECT_EQ(smoothed.y[40], 0.0);
}

TEST(ManeuverTrackGeometry, MirroringNeedsOneLetterTacks) {
    // The two tacks are plain text fields of the event, so their case and spacing reach the check
    // unchanged.
    auto event = [](std::string from, std::string to) {
        return visual_event("tack", 0, {{"fromTack", json::Value::string(from)}, {"toTack", json::Value::string(to)}});
    };
    EXPECT_TRUE(maneuver_goes_port_to_starboard(event("p", "s")));
    EXPECT_TRUE(maneuver_goes_port_to_starboard(event("P", "S")));
    EXPECT_TRUE(maneuver_goes_port_to_starboard(event("p", "S")));
    // Single letters match in either case, but whole words, the reverse order, a leading blank and
    // absent fields do not.
    EXPECT_FALSE(maneuver_goes_port_to_starboard(event("port", "starboard")));
    EXPECT_FALSE(maneuver_goes_port_to_starboard(event("S", "P")));
    EXPECT_FALSE(maneuver_goes_port_to_starboard(event(" P", "S")));
    EXPECT_FALSE(maneuver_goes_port_to_starboard(visual_event("tack", 0)));
}

TEST(ManeuverTrackGeometry, TypicalTracksAndPacking) {
    const std::vector<std::pair<double, double>> square{{0, 0}, {0, 2}, {2, 0}, {2, 2}, {1, 1}};
    // The centre is itself one of the points, so a distance of zero occurs right at the answer and
    // must not spoil it.
    const auto centre = geometric_median(square);
    EXPECT_NEAR(centre.first, 1, 1e-9);
    EXPECT_NEAR(centre.second, 1, 1e-9);
    const auto corners = geometric_median(std::vector<std::pair<double, double>>{{0, 0}, {0, 2}, {2, 0}, {2, 2}});
    EXPECT_NEAR(corners.first, 1, 1e-6);
    EXPECT_NEAR(corners.second, 1, 1e-6);
    // Three of the four points coincide, and no single far point can outweigh them. The mean would
    // be (1.25, 2.25); the median stays exactly at the cluster.
    const auto skewed = geometric_median(std::vector<std::pair<double, double>>{{0, 0}, {0, 0}, {0, 0}, {5, 9}});
    EXPECT_EQ(skewed, std::make_pair(0.0, 0.0));

    const std::vector<double> grid{-1, 0, 1};
    auto track = [](std::vector<double> x, std::vector<double> y) {
        // Each track claims support 1 even where its coordinates are NaN, so the supports expected
        // below come from counting finite points.
        return ManeuverAlignedTrack{std::move(x), std::move(y), {1, 1, 1}};
    };
    const ManeuverAlignedTrack a = track({0, 0, 2}, {0, 0, 0});
    const ManeuverAlignedTrack b = track({kTrackTestNan, 0, 4}, {kTrackTestNan, 0, 2});
    const ManeuverAlignedTrack c = track({kTrackTestNan, 0, kTrackTestNan}, {kTrackTestNan, 0, kTrackTestNan});
    const ManeuverAlignedTrack* three[] = {&a, &b, &c};
    // The focus is the single point at 0 s. Two of three tracks are needed, so the first point,
    // which track a alone reaches, becomes NaN while its support of 1 is still reported.
    const auto t3 = typical_track(three, grid, 0, 0);
    ASSERT_TRUE(t3);
    EXPECT_EQ(t3->minimum_support, 2u);
    EXPECT_EQ(t3->track.support, (std::vector<uint64_t>{1, 3, 2}));
    EXPECT_TRUE(std::isnan(t3->track.x[0]));
    EXPECT_EQ(t3->track.x[2], 3);  // the midpoint of two
    EXPECT_EQ(t3->track.y[2], 1);
    const ManeuverAlignedTrack* none[] = {&a};
    // A focus without grid points gives no typical track.
    EXPECT_FALSE(typical_track(none, grid, 5, 6));

    std::vector<double> x(10, 1.0), y(10, 2.0);
    x[5] = kTrackTestNan;
    std::vector<uint8_t> buffer(32, 0);  // two points written before
    std::vector<std::pair<double, double>> collected;
    // Track records are four floats, 16 bytes, so the 32 bytes already there push the first range
    // to offset 2.
    const auto ranges = pack_track_points(buffer, std::vector<double>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9},
                                          ManeuverAlignedTrack{x, y, std::vector<uint64_t>(10, 1)}, collected);
    // Five points come before the NaN at index 5 and four after it. The NaN takes no slot, so the
    // second range starts at 2 + 5 = 7.
    EXPECT_EQ(ranges, (std::vector<ManeuverPackedRange>{{2, 5}, {7, 4}}));
    EXPECT_EQ(buffer.size(), 32u + 9 * 16);
    // The collected list receives the nine written points and not the NaN.
    EXPECT_EQ(collected.size(), 9u);
}

// Logs "a" and "b" with one port-to-starboard and one starboard-to-port tack each (going
// north before and north-east after, or north-west after); "h" is hidden.
CoreSession track_session(std::vector<json::Member> type_specs = {}) {
    // The shift moves a whole log sideways; alignment on the maneuver point removes it, so the
    // logs have the same aligned paths.
    auto log = [&](std::string id, double shift) {
        testing::VisualLog l;
        l.log_id = id;
        l.xy = [shift](double t) {
            const double local = std::fmod(t + 300, 60.0) - 30;  // a tack every minute at 0, 60 ...
            // At t = 30 local is fmod(330, 60) - 30 = 0, and 360 / 60 = 6 is even, so the boat
            // then heads to positive x. At t = -30 the quotient is 5, so it heads to negative x.
            const double side = std::fmod(std::floor((t + 330) / 60.0), 2.0) == 0 ? 1.0 : -1.0;
            return std::make_pair(shift + (local > 0 ? side * local : 0.0), local);
        };
        l.rows = 241;
        auto tack = [](double at, std::string from, std::string to) {
            // The offsets are milliseconds and match the places where local is 0: -30 s and 30 s.
            return visual_event("tack", kVisualT0 + at, {{"fromTack", json::Value::string(from)},
                                                         {"toTack", json::Value::string(to)}});
        };
        // The specs are handed on with the events, which lets a test replace the window and
        // abilities of the tack type.
        l.maneuver_data = visual_dataset({{"tack", {tack(-30000, "P", "S"), tack(30000, "S", "P")}}}, type_specs);
        return l;
    };
    return testing::visual_session({log("a", 0), log("b", 5), log("h", 9)});
}

ManeuverTrackWindowRequest track_request() {
    ManeuverTrackWindowRequest r;
    r.contract_name = std::string(kManeuverTrackWindowRequestContractName);
    r.contract_version = 1;
    r.common.active_type = "tack";
    r.common.fleet_role_scope.revision = 1;
    r.common.fleet_role_scope.assignments = {{"h", FleetRole::hidden}};
    return r;
}

TEST(ManeuverTrackWindow, SeriesGroupsBoundsAndCounts) {
    CoreSession s = track_session();
    ManeuverTrackWindowRequest r = track_request();
    // An event id is the log id and the time in milliseconds, here kVisualT0 - 30000: the
    // port-to-starboard tack of each visible log.
    r.common.selected_event_ids = {"a|1699999970000", "b|1699999970000"};
    auto result = prepare_maneuver_track_window_payload(s, r);
    ASSERT_TRUE(result) << result.error().front().message;
    const ManeuverTrackWindowPayload& p = result->payload;
    EXPECT_EQ(p.state.kind, "ready");
    EXPECT_FALSE(p.same_side);
    EXPECT_EQ(p.maneuver_count, 4u);
    EXPECT_EQ(p.boat_count, 2u);
    EXPECT_EQ(p.selected_count, 2u);
    // Preparation covers the hidden log as well, 3 logs * 2 tacks, while the visible count above
    // is 4.
    EXPECT_EQ(p.diagnostics.prepared_event_count, 6u);
    EXPECT_EQ(p.diagnostics.complete_focus_event_count, 6u);
    EXPECT_EQ(p.packed_byte_length % 16, 0u);
    EXPECT_EQ(p.diagnostics.output_point_count * 16, p.packed_byte_length);
    EXPECT_EQ(p.packed_byte_length, result->packed.size());
    std::vector<std::string> keys;
    for (const auto& series : p.series) keys.push_back(series.series_kind + " " + series.key);
    // Thin paths come first, by log and time, then typical tracks per log and direction, the
    // fleet's, and the checked rows'. Both checked events go port to starboard, so the checked
    // track has one direction. The indices 8 and 10 below depend on this order.
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "thin a|1699999970000", "thin a|1700000030000", "thin b|1699999970000",
                        "thin b|1700000030000", "per_boat_typical a|P->S", "per_boat_typical a|S->P",
                        "per_boat_typical b|P->S", "per_boat_typical b|S->P", "fleet_typical fleet|P->S",
                        "fleet_typical fleet|S->P", "checked_typical checked|P->S"}));
    const ManeuverTrackSeriesDescriptor& fleet = p.series[8];
    EXPECT_EQ(fleet.team_name, "Fleet");
    EXPECT_EQ(fleet.boat_count, 3u);  // the hidden boat's typical takes part
    EXPECT_EQ(fleet.maneuver_count, 3u);
    // The fleet track is built from three per-boat tracks, and half of three rounded up is 2.
    EXPECT_EQ(fleet.minimum_support, 2u);
    EXPECT_TRUE(fleet.log_ids.empty());
    const ManeuverTrackSeriesDescriptor& checked = p.series[10];
    EXPECT_EQ(checked.team_name, "Checked rows");
    EXPECT_EQ(checked.log_ids, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(checked.boat_count, 1u);  // both logs fall back to boat 1 of class "unknown"
    // Both bounds are optional and are read right after this, so the test has to stop here if
    // either is absent.
    ASSERT_TRUE(p.content_bounds && p.fit_bounds);
    // The boat moves north at one metre a second and the window is -15 to 25 s, so y spans at
    // least -15 to 25 m around the origin.
    EXPECT_LE(p.content_bounds->minimum_y, -15);
    EXPECT_GE(p.content_bounds->maximum_y, 25);

    // Same side: every direction says so, and P->S paths are mirrored onto S->P ones.
    r.same_side = true;
    auto same = prepare_maneuver_track_window_payload(s, r);
    ASSERT_TRUE(same);
    EXPECT_TRUE(same->payload.same_side);
    // The list is reused, so the keys of the first payload have to be cleared before the typical
    // ones are collected.
    keys.clear();
    for (const auto& series : same->payload.series) {
        EXPECT_EQ(series.direction, "Same side");
        if (series.series_kind != "thin") keys.push_back(series.key);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"a|Same side", "b|Same side", "fleet|Same side", "checked|Same side"}));
    // Index 4 is the first series after the four thin paths. With both directions in one group,
    // the boat's typical track rests on two tacks, where each direction had one before.
    EXPECT_EQ(same->payload.series[4].maneuver_count, 2u);

    // No thin paths: the content bounds are the typical ones; selected-only has no checked typical.
    r.same_side = false;
    r.include_thin = false;
    // The two events stay selected in the request, so it is the draw mode that removes the checked
    // track.
    r.common.selected_draw_mode = "selected_only";
    auto typical = prepare_maneuver_track_window_payload(s, r);
    ASSERT_TRUE(typical);
    EXPECT_EQ(typical->payload.content_bounds, typical->payload.fit_bounds);
    for (const auto& series : typical->payload.series) EXPECT_NE(series.series_kind, "checked_typical");
}

TEST(ManeuverTrackWindow, AnchorsFocusAndStates) {
    // A type window without 0 rejects every maneuver for want of an anchor: nothing prepared.
    json::Value spec = json::Value::object();
    for (const char* k : {"type", "family", "label", "shortLabel"}) spec.set(k, json::Value::string("tack"));
    spec.set("defaultGraphValues", json::Value::array());
    spec.set("listColumnOrder", json::Value::array());
    json::Value window = json::Value::object();
    // Window and focus both run from 1 to 3 s, so the grid has no 0 and there is no point to use
    // as origin.
    window.set("start", json::Value::floating(1));
    window.set("end", json::Value::floating(3));
    window.set("focusStart", json::Value::floating(1));
    window.set("focusEnd", json::Value::floating(3));
    spec.set("defaultWindowSec", window);
    spec.set("supportsTypicalTrack", json::Value::boolean(true));
    // This switch is off while the request below asks for the same side, which shows that the
    // type's setting wins.
    spec.set("supportsSameSideMirror", json::Value::boolean(false));
    CoreSession s = track_session({{"tack", spec}});
    ManeuverTrackWindowRequest r = track_request();
    r.same_side = true;
    auto result = prepare_maneuver_track_window_payload(s, r);
    ASSERT_TRUE(result);
    const ManeuverTrackWindowPayload& p = result->payload;
    EXPECT_EQ(p.relative_start_seconds, 1);
    EXPECT_FALSE(p.same_side);  // this type does not mirror
    // Six is 3 logs * 2 tacks: the hidden log's events are counted as rejected too.
    EXPECT_EQ(p.diagnostics.rejected_anchor, 6u);
    EXPECT_EQ(p.diagnostics.prepared_event_count, 0u);
    // Rejected events count as no maneuvers, so the state is "empty" and not "unavailable",
    // although the logs do hold tacks.
    EXPECT_EQ(p.state.kind, "empty");
    EXPECT_EQ(p.state.message, "No maneuvers are available for Maneuver Track.");
    // Without any point there is nothing to bound, so the optional stays empty instead of holding
    // a zero-sized box.
    EXPECT_FALSE(p.content_bounds);
    EXPECT_EQ(p.meter_grid_policy, ManeuverTrackGridPolicy{});
}

}  // namespace
}  // namespace tillerwise::core::session
