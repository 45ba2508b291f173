// The wind direction estimate: synthetic fleets about known winds, the statuses and the
// orientation rules, the series over windows, and the JSON key order.

#include "json/record.hpp"
#include "json/value.hpp"
#include "wind/swd_estimate.hpp"
#include "wind/wind_fleet_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>

namespace tillerwise::core::wind {
namespace {

using testing::FleetShape;
using testing::synthetic_fleet;

double swd_angle_gap(double a, double b) {
    const double d = std::fmod(std::fabs(a - b), 360.0);
    return std::min(d, 360.0 - d);
}

const std::vector<SwdHeelSample> kNoHeel;

// Samples at 1 Hz on fixed courses, a block per course with a 3 s gap between blocks.
std::vector<SwdTrackSample> blocks(const std::vector<std::pair<double, int>>& courses, double speed = 6.0) {
    std::vector<SwdTrackSample> out;
    double t = 1.75e12;
    for (const auto& [course, count] : courses) {
        for (int i = 0; i < count; ++i, t += 1000.0) out.push_back({t, speed, course, 0});
        t += 3000.0;
    }
    return out;
}

TEST(SwdEstimateTest, FleetsAboutKnownWinds) {
    for (const double wind : {0.0, 180.0, 359.0, 73.0}) {
        FleetShape shape;
        shape.wind_deg = wind;
        const auto fleet = synthetic_fleet(shape, kSwdHeelUnusable);
        // Speed alone orients the axis.
        const SwdRecommendation by_speed = recommend_swd_v2_with_heel(fleet.track, fleet.heel, std::nullopt);
        ASSERT_TRUE(by_speed.swd_deg) << wind << " " << by_speed.diagnostics.reason;
        EXPECT_LE(swd_angle_gap(*by_speed.swd_deg, wind), 1.0) << wind;
        EXPECT_EQ(by_speed.orientation_source, "speed_halves") << wind;
        EXPECT_LE(swd_angle_gap(*by_speed.axis_deg * 2, std::fmod(wind, 180.0) * 2) / 2, 1.0) << wind;
        EXPECT_GT(by_speed.confidence, 0.5) << wind;
        EXPECT_EQ(by_speed.diagnostics.retained_boats, 3u);

        // Equal speeds: the leeward heel orients it; a windward class reads the same heel the
        // other way round.
        shape.downwind_kn = shape.upwind_kn;
        const auto leeward = synthetic_fleet(shape, kSwdHeelLeeward);
        const SwdRecommendation by_heel = recommend_swd_v2_with_heel(leeward.track, leeward.heel, std::nullopt);
        ASSERT_TRUE(by_heel.swd_deg) << wind;
        EXPECT_EQ(by_heel.orientation_source, "heel") << wind;
        EXPECT_LE(swd_angle_gap(*by_heel.swd_deg, wind), 1.0) << wind;
        EXPECT_GE(by_heel.diagnostics.heel_agreement, 0.99) << wind;
        const auto windward = synthetic_fleet(shape, kSwdHeelWindward);
        const SwdRecommendation flipped = recommend_swd_v2_with_heel(windward.track, windward.heel, std::nullopt);
        EXPECT_EQ(flipped.orientation_source, "heel") << wind;
        EXPECT_LE(swd_angle_gap(*flipped.swd_deg, wind + 180.0), 1.0) << wind;
    }
}

// A track in boat and time order is read in place, one in any other order through a sorted list
// of its keys: the same samples give the same estimate either way.
TEST(SwdEstimateTest, SampleOrderDoesNotChangeTheEstimate) {
    FleetShape shape;
    shape.wind_deg = 73.0;
    const auto fleet = synthetic_fleet(shape, kSwdHeelLeeward);
    // Two samples in most seconds, and invalid ones among them.
    std::vector<SwdTrackSample> ordered;
    for (std::size_t i = 0; i < fleet.track.size(); ++i) {
        SwdTrackSample s = fleet.track[i];
        ordered.push_back(s);
        s.ts_ms += 300;
        s.speed_kn = i % 7 == 0 ? 0.0 : s.speed_kn + 0.2;
        s.course_deg = i % 11 == 0 ? NAN : s.course_deg + 1.5;
        ordered.push_back(s);
    }
    std::vector<SwdTrackSample> boats_reversed = ordered;
    std::stable_sort(boats_reversed.begin(), boats_reversed.end(),
                     [](const SwdTrackSample& a, const SwdTrackSample& b) { return a.boat_index > b.boat_index; });
    // Heel in reverse, with samples it does not read among them.
    std::vector<SwdHeelSample> heel_reversed(fleet.heel.rbegin(), fleet.heel.rend());
    for (std::size_t i = 0; i < heel_reversed.size(); i += 13) {
        const SwdHeelSample unread{1e3, NAN, 0, kSwdHeelLeeward};
        heel_reversed.insert(heel_reversed.begin() + static_cast<std::ptrdiff_t>(i), unread);
    }
    const SwdRecommendation in_place = recommend_swd_v2_with_heel(ordered, fleet.heel, std::nullopt);
    const SwdRecommendation sorted = recommend_swd_v2_with_heel(boats_reversed, heel_reversed, std::nullopt);
    ASSERT_TRUE(in_place.swd_deg);
    EXPECT_EQ(in_place.orientation_source, "heel");
    EXPECT_GT(in_place.diagnostics.invalid_samples, 0u);
    EXPECT_EQ(swd_recommendation_json(sorted), swd_recommendation_json(in_place));
}

// The seconds an ordered track resamples to, counted as it is fed (the resampler's room).
TEST(SwdEstimateTest, TrackOrderCountsTheResampledSeconds) {
    const auto fleet = synthetic_fleet(FleetShape{}, kSwdHeelLeeward);
    std::vector<SwdTrackSample> doubled;
    for (std::size_t i = 0; i < fleet.track.size(); ++i) {
        SwdTrackSample s = fleet.track[i];
        doubled.push_back(s);
        s.ts_ms += 300;
        s.speed_kn = i % 7 == 0 ? 0.0 : s.speed_kn;
        doubled.push_back(s);
    }
    const double t = 1.75e12;
    const std::vector<std::vector<SwdTrackSample>> tracks = {
        fleet.track,
        doubled,
        {},
        {{t, 0.0, 10, 0}, {t + 1000, 5, NAN, 0}},
        // A negative boat counts as boat 0: one second with the next sample.
        {{t, 5, 10, -1}, {t + 400, 5, 12, 0}, {t + 1200, 5, 12, 0}, {t + 1300, 5, 12, 2}},
    };
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        SwdTrackOrder order;
        for (const SwdTrackSample& s : tracks[i]) order.add(s);
        ASSERT_TRUE(order.ordered()) << i;
        EXPECT_EQ(order.seconds(), resample_swd_track(tracks[i]).seconds.size()) << i;
    }
}

// The boats' runs of seconds are merged by time, then boat: the order of the runs in the
// track does not change the estimate, boats at the same times included.
TEST(SwdEstimateTest, BoatRunsMergeByTimeThenBoat) {
    FleetShape shape;
    shape.wind_deg = 73.0;
    auto fleet = synthetic_fleet(shape, kSwdHeelLeeward);
    for (SwdTrackSample& s : fleet.track) s.ts_ms -= s.boat_index * 250.0;
    const SwdResampledTrack track = resample_swd_track(fleet.track);
    SwdResampledTrack runs_reversed = track;
    std::stable_sort(runs_reversed.seconds.begin(), runs_reversed.seconds.end(),
                     [](const SwdTrackSecond& a, const SwdTrackSecond& b) { return a.boat > b.boat; });
    const SwdRecommendation in_order = recommend_swd_v2(track, fleet.heel, true, {}, std::nullopt);
    const SwdRecommendation reversed = recommend_swd_v2(runs_reversed, fleet.heel, true, {}, std::nullopt);
    ASSERT_TRUE(in_order.swd_deg);
    EXPECT_EQ(in_order.diagnostics.retained_boats, 3u);
    EXPECT_EQ(swd_recommendation_json(reversed), swd_recommendation_json(in_order));
}

// Heel the estimate does not read may be left out when whether any row logged heel is given: a
// logged heel keeps the apparent wind angle from orienting the axis.
TEST(SwdEstimateTest, UnreadHeelNeedNotBeKept) {
    FleetShape shape;
    shape.wind_deg = 40.0;
    shape.downwind_kn = shape.upwind_kn;  // speed cannot orient it
    const auto fleet = synthetic_fleet(shape, kSwdHeelUnusable);
    std::vector<SwdWindAngleSample> awa;
    for (const SwdTrackSample& s : fleet.track) {
        awa.push_back({s.ts_ms, std::remainder(shape.wind_deg - s.course_deg, 360.0), s.boat_index});
    }
    const SwdRecommendation all = recommend_swd_v2(fleet.track, fleet.heel, awa, std::nullopt);
    EXPECT_NE(all.orientation_source, "apparent_wind");
    EXPECT_EQ(swd_recommendation_json(recommend_swd_v2(fleet.track, {}, true, awa, std::nullopt)),
              swd_recommendation_json(all));
    const SwdRecommendation without = recommend_swd_v2(fleet.track, {}, false, awa, std::nullopt);
    EXPECT_EQ(without.orientation_source, "apparent_wind");
    EXPECT_EQ(swd_recommendation_json(without),
              swd_recommendation_json(recommend_swd_v2(fleet.track, {}, awa, std::nullopt)));
}

TEST(SwdEstimateTest, StatusesAndOrientationRules) {
    // 19 retained samples are too few; 20 run the estimate (two tacks, equal speeds).
    const auto nineteen = blocks({{55, 10}, {145, 9}});
    const SwdRecommendation few = recommend_swd_v2_with_heel(nineteen, kNoHeel, std::nullopt);
    EXPECT_EQ(few.diagnostics.reason, "too_few_samples");
    EXPECT_EQ(few.diagnostics.retained_samples, 19u);
    EXPECT_EQ(few.swd_deg, std::nullopt);
    EXPECT_EQ(few.axis_deg, std::nullopt);
    EXPECT_EQ(few.confidence, 0.0);
    EXPECT_EQ(few.orientation_source, "unavailable");
    EXPECT_EQ(few.diagnostics.speed_bin_count, 0u);  // later steps did not run
    const auto twenty = blocks({{55, 10}, {145, 10}});
    const SwdRecommendation enough = recommend_swd_v2_with_heel(twenty, kNoHeel, std::nullopt);
    EXPECT_EQ(enough.diagnostics.reason, "ok");
    EXPECT_EQ(enough.orientation_source, "ambiguous_default");
    EXPECT_EQ(enough.axis_deg, 100.0);
    EXPECT_EQ(enough.swd_deg, 100.0);

    // Speed 0 and non-finite values are invalid, not outliers; boat -1 counts as boat 0.
    auto with_invalid = twenty;
    with_invalid.push_back({1.76e12, 0.0, 10, 0});
    with_invalid.push_back({NAN, 5.0, 10, 0});
    with_invalid.push_back({1.76e12, 5.0, INFINITY, -1});
    for (auto& s : with_invalid) s.boat_index = -1;
    const SwdRecommendation invalid = recommend_swd_v2_with_heel(with_invalid, kNoHeel, std::nullopt);
    EXPECT_EQ(invalid.diagnostics.input_samples, 23u);
    EXPECT_EQ(invalid.diagnostics.invalid_samples, 3u);
    EXPECT_EQ(invalid.diagnostics.speed_outliers, 0u);
    EXPECT_EQ(invalid.diagnostics.retained_boats, 1u);
    EXPECT_EQ(invalid.swd_deg, 100.0);

    // One tack only: an axis and a confidence, no direction.
    const auto one_tack = blocks({{55, 40}});
    const SwdRecommendation single = recommend_swd_v2_with_heel(one_tack, kNoHeel, std::nullopt);
    EXPECT_EQ(single.diagnostics.reason, "insufficient_bilateral_evidence");
    EXPECT_EQ(single.swd_deg, std::nullopt);
    EXPECT_TRUE(single.axis_deg);
    EXPECT_GE(single.confidence, 0.0);
    EXPECT_EQ(single.confidence, single.diagnostics.confidence);
    EXPECT_EQ(single.orientation_source, "unavailable");
    EXPECT_EQ(single.diagnostics.orientation_first_median_kn, std::nullopt);

    // Balanced halves whose medians differ by less than 0.5 kn: no speed decision, so the
    // anchor picks the end of the axis nearer to it.
    auto close = blocks({{55, 15}, {145, 15}});
    const auto far = blocks({{250, 15}, {310, 15}}, 6.4);
    close.insert(close.end(), far.begin(), far.end());
    for (std::size_t i = 30; i < close.size(); ++i) close[i].ts_ms += 200'000;
    const SwdRecommendation ambiguous = recommend_swd_v2_with_heel(close, kNoHeel, std::nullopt);
    EXPECT_EQ(ambiguous.orientation_source, "ambiguous_default");
    EXPECT_EQ(ambiguous.swd_deg, 100.0);
    EXPECT_EQ(ambiguous.diagnostics.orientation_first_median_kn, 6.0);
    EXPECT_EQ(ambiguous.diagnostics.orientation_opposite_median_kn, 6.4);
    const SwdRecommendation anchored = recommend_swd_v2_with_heel(close, kNoHeel, 270.0);
    EXPECT_EQ(anchored.orientation_source, "anchor");
    EXPECT_EQ(anchored.swd_deg, 280.0);
    EXPECT_EQ(recommend_swd_v2_with_heel(close, kNoHeel, 90.0).swd_deg, 100.0);
    EXPECT_EQ(recommend_swd_v2_with_heel(close, kNoHeel, NAN).orientation_source, "ambiguous_default");
    // 0.6 kn apart: the slower half sails towards the wind.
    for (std::size_t i = 30; i < close.size(); ++i) close[i].speed_kn = 6.6;
    const SwdRecommendation by_speed = recommend_swd_v2_with_heel(close, kNoHeel, 270.0);
    EXPECT_EQ(by_speed.orientation_source, "speed_halves");
    EXPECT_EQ(by_speed.swd_deg, 100.0);

    // Weak speed evidence orients nothing and halves the confidence: both halves below 4 kn
    // (light air), or a slower half, taken as upwind, with less than 0.4 of the weight.
    const auto two_halves = [](double near_kn, double far_kn, int far_board, std::optional<double> anchor) {
        auto samples = blocks({{55, 15}, {145, 15}}, near_kn);
        auto far = blocks({{250, far_board}, {310, far_board}}, far_kn);
        for (auto& f : far) f.ts_ms += 200'000;
        samples.insert(samples.end(), far.begin(), far.end());
        return recommend_swd_v2_with_heel(samples, kNoHeel, anchor);
    };
    struct Weak {
        const char* name;
        double near_kn, far_kn;
        int far_board;
        std::optional<double> anchor;
        const char* source;
        double swd;
        bool halved;
    } weak[] = {
        {"the far half slower", 6.6, 6.0, 15, {}, "speed_halves", 280.0, false},
        {"light air", 3.6, 3.0, 15, {}, "ambiguous_default", 100.0, true},
        {"light air with an anchor", 3.6, 3.0, 15, 300.0, "anchor", 280.0, true},
        {"4 kn is not light air", 4.0, 3.4, 15, {}, "speed_halves", 280.0, false},
        {"the upwind half holds 18 of 48 samples", 6.6, 6.0, 9, {}, "ambiguous_default", 100.0, true},
        {"the upwind half holds 22 of 52 samples", 6.6, 6.0, 11, {}, "speed_halves", 280.0, false},
    };
    const double strong = two_halves(6.6, 6.0, 15, std::nullopt).confidence;
    for (const Weak& c : weak) {
        const SwdRecommendation r = two_halves(c.near_kn, c.far_kn, c.far_board, c.anchor);
        EXPECT_EQ(r.orientation_source, c.source) << c.name;
        EXPECT_EQ(r.swd_deg, c.swd) << c.name;
        EXPECT_EQ(r.diagnostics.confidence, r.confidence) << c.name;
        // The same courses at other speeds score alike: only the halving differs.
        if (c.far_board == 15) EXPECT_DOUBLE_EQ(r.confidence, c.halved ? strong / 2 : strong) << c.name;
    }
}

TEST(SwdEstimateTest, HeelOverridesSpeedOnlyWhenDecisive) {
    // Speed says 0; a windward class with leeward-looking heel says 180.
    FleetShape shape;
    shape.boats = 1;
    shape.legs = 2;
    shape.boards_per_leg = 2;
    auto fleet = synthetic_fleet(shape, kSwdHeelWindward);
    const SwdRecommendation heel = recommend_swd_v2_with_heel(fleet.track, fleet.heel, std::nullopt);
    EXPECT_EQ(heel.orientation_source, "heel");
    EXPECT_LE(swd_angle_gap(*heel.swd_deg, 180.0), 1.0);

    // Keep usable heel on 19 seconds only (10 on one tack, 9 on the other): ignored.
    int kept_port = 0, kept_starboard = 0;
    for (std::size_t i = 0; i < fleet.heel.size(); ++i) {
        const bool upwind = fleet.track[i].course_deg < 90 || fleet.track[i].course_deg > 270;
        const bool port = fleet.track[i].course_deg < 90;
        int& kept = port ? kept_port : kept_starboard;
        if (upwind && kept < (port ? 10 : 9) && i % 5 == 2) {
            ++kept;
        } else {
            fleet.heel[i].heel_deg = 0.5;
        }
    }
    const SwdRecommendation ignored = recommend_swd_v2_with_heel(fleet.track, fleet.heel, std::nullopt);
    EXPECT_EQ(ignored.diagnostics.heel_usable_seconds, 19u);
    EXPECT_EQ(ignored.orientation_source, "speed_halves");
    EXPECT_LE(swd_angle_gap(*ignored.swd_deg, 0.0), 1.0);

    // In light air a decisive heel orients the axis at the full confidence.
    shape.upwind_kn = 2.5;
    shape.downwind_kn = 3.2;
    const auto light = synthetic_fleet(shape, kSwdHeelLeeward);
    const SwdRecommendation by_heel = recommend_swd_v2_with_heel(light.track, light.heel, std::nullopt);
    const SwdRecommendation unheeled = recommend_swd_v2_with_heel(light.track, kNoHeel, std::nullopt);
    EXPECT_EQ(by_heel.orientation_source, "heel");
    EXPECT_LE(swd_angle_gap(*by_heel.swd_deg, 0.0), 1.0);
    EXPECT_EQ(unheeled.orientation_source, "ambiguous_default");
    EXPECT_DOUBLE_EQ(by_heel.confidence, 2 * unheeled.confidence);
}

TEST(SwdEstimateTest, EqualScoresTakeTheLowestAxis) {
    // Courses 0, 90, 180 and 270 with equal mass are symmetric about axes 45 and 135.
    const auto square = blocks({{0, 10}, {90, 10}, {180, 10}, {270, 10}});
    const SwdRecommendation r = recommend_swd_v2_with_heel(square, kNoHeel, std::nullopt);
    EXPECT_EQ(r.diagnostics.score_margin, 0.0);
    EXPECT_EQ(r.axis_deg, 45.0);
    EXPECT_EQ(r.swd_deg, 45.0);
}

TEST(SwdEstimateTest, Series) {
    FleetShape shape;
    shape.wind_deg = 200.0;
    shape.boats = 2;
    const auto fleet = synthetic_fleet(shape);
    const double span_ms = fleet.track.back().ts_ms - fleet.track.front().ts_ms;

    struct Case {
        const char* name;
        SwdSeriesSettings settings;
        double anchor;
        uint64_t windows;  // 0: not checked
        bool points;
        const char* reason;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {"defaults", {0, 0, 0}, 195.0, 0, true, "ok"},
        {"NaN settings are defaults", {nan, nan, nan}, 195.0, 0, true, "ok"},
        {"25 degrees off with the default limit", {0, 0, 0}, 225.0, 0, false, "no_valid_windows"},
        {"25 degrees off within a limit clamped to 20", {0, 0, 40}, 225.0, 0, false, "no_valid_windows"},
        {"a 10 s window uses 30 s", {10, 60, 0}, 200.0, 0, true, "ok"},
        {"no anchor", {0, 0, 0}, nan, 0, false, "anchor_required"},
    };
    for (const Case& c : cases) {
        const SwdSeriesResult r = compute_swd_v2_series_result(fleet.track, c.settings, c.anchor);
        EXPECT_EQ(!r.points.empty(), c.points) << c.name;
        ASSERT_TRUE(r.diagnostics.find("reason")) << c.name;
        EXPECT_EQ(r.diagnostics.find("reason")->as_string(), c.reason) << c.name;
        const SwdSeriesStats& s = r.stats;
        EXPECT_EQ(s.windows, s.kept + s.skip_few_points + s.skip_one_tack + s.skip_outside_anchor) << c.name;
        EXPECT_EQ(s.kept, r.points.size()) << c.name;
        for (const SwdSeriesPoint& p : r.points) EXPECT_LE(swd_angle_gap(p.v, 200.0), 1.5) << c.name << " " << p.ts;
    }

    // Defaults: windows every 10 s over the whole span, 300 s wide.
    const SwdSeriesResult defaults = compute_swd_v2_series_result(fleet.track, {}, 195.0);
    EXPECT_EQ(defaults.stats.windows, static_cast<uint64_t>(std::floor(span_ms / 10'000.0)) + 1);
    EXPECT_EQ(defaults.stats.skip_outside_anchor, 0u);
    EXPECT_EQ(defaults.diagnostics.find("anchorWindDeg")->to_double(), 195.0);
    EXPECT_EQ(defaults.diagnostics.find("maxDeviationDeg")->to_double(), 20.0);
    EXPECT_EQ(defaults.diagnostics.find("anchorPolicy")->as_string(), "fixed_slider");
    EXPECT_EQ(defaults.diagnostics.find("bestScore")->to_double(), 0.0);  // preparation counts only
    EXPECT_EQ(defaults.diagnostics.find("inputSamples")->to_double(), static_cast<double>(fleet.track.size()));
    // 25 degrees off: every two-tack window lands outside the anchor's range.
    const SwdSeriesResult off = compute_swd_v2_series_result(fleet.track, {}, 225.0);
    EXPECT_EQ(off.stats.skip_outside_anchor, defaults.stats.kept);
    const SwdSeriesResult wide = compute_swd_v2_series_result(fleet.track, {0, 0, 40}, 225.0);
    EXPECT_EQ(wide.diagnostics.find("maxDeviationDeg")->to_double(), 20.0);
    // A 10 s window is widened to 30 s: 30 samples of a boat, so no window is short of points
    // inside a board; 1 s is too narrow for anything but clamps the same way.
    const SwdSeriesResult narrow = compute_swd_v2_series_result(fleet.track, {10, 60, 0}, 200.0);
    EXPECT_EQ(narrow.stats.windows, compute_swd_v2_series_result(fleet.track, {30, 60, 0}, 200.0).stats.windows);
    EXPECT_EQ(narrow.points, compute_swd_v2_series_result(fleet.track, {30, 60, 0}, 200.0).points);
    EXPECT_EQ(compute_swd_v2_series_result(fleet.track, {nan, 0, 0}, 200.0).points,
              compute_swd_v2_series_result(fleet.track, {300, 10, 20}, 200.0).points);

    // Too few samples, and gaps so long that windows are counted without being visited.
    const SwdSeriesResult few = compute_swd_v2_series_result(blocks({{55, 19}}), {}, 0.0);
    EXPECT_EQ(few.diagnostics.find("reason")->as_string(), "too_few_samples");
    EXPECT_EQ(few.stats, SwdSeriesStats{});
    auto spread = blocks({{55, 10}, {145, 10}, {55, 10}, {145, 10}});
    for (std::size_t i = 20; i < spread.size(); ++i) spread[i].ts_ms += 3.0e13;  // about 1,000 years later
    const SwdSeriesResult sparse = compute_swd_v2_series_result(spread, {30, 1, 0}, 100.0);
    EXPECT_EQ(sparse.stats.windows, sparse.stats.kept + sparse.stats.skip_few_points + sparse.stats.skip_one_tack);
    EXPECT_GT(sparse.stats.windows, 30'000'000'000u);
    EXPECT_GE(sparse.stats.kept, 2u);

    // The series records as the analysis result writes them.
    EXPECT_EQ(json::encode_text(SwdSeriesPoint{1.5e12, 200.5, NAN}),
              R"({"ts":1500000000000.0,"v":200.5,"confidence":null})");
    EXPECT_EQ(json::encode_text(SwdSeriesStats{5, 1, 2, 1, 1}),
              R"({"windows":5,"kept":1,"skipFewPoints":2,"skipOneTack":1,"skipOutsideAnchor":1})");
}

TEST(SwdEstimateTest, JsonKeyOrder) {
    FleetShape shape;
    const auto fleet = synthetic_fleet(shape);
    SwdRecommendation r = recommend_swd_v2_with_heel(fleet.track, fleet.heel, std::nullopt);
    auto tree = json::parse_ordered(swd_recommendation_json(r));
    ASSERT_TRUE(tree);
    std::vector<std::string> keys;
    for (const auto& m : tree->members()) keys.push_back(m.first);
    EXPECT_EQ(keys, (std::vector<std::string>{"contractName", "contractVersion", "swdDeg", "axisDeg", "confidence",
                                              "orientationSource", "diagnostics"}));
    keys.clear();
    for (const auto& m : tree->find("diagnostics")->members()) keys.push_back(m.first);
    const std::vector<std::string> diagnostics = {
        "reason", "inputSamples", "invalidSamples", "resampledSeconds", "speedOutliers", "turningSamples",
        "retainedSamples", "retainedBoats", "windowSamples", "speedBinWidthKn", "speedBinCount", "speedMinKn",
        "speedMaxKn", "positiveCount", "negativeCount", "positiveWeight", "negativeWeight", "bilateralSpeedBins",
        "matchedMass", "unmatchedMass", "forbiddenMass", "bestScore", "scoreMargin", "confidence",
        "heelUsableSeconds", "heelPositiveCount", "heelNegativeCount", "heelAgreement", "orientationFirstMedianKn",
        "orientationOppositeMedianKn", "orientationFirstWeight", "orientationOppositeWeight"};
    EXPECT_EQ(keys, diagnostics);

    // The optional members: present SailGP direction and fingerprint, absent estimate as null.
    r.sail_gp_swd_deg = 12.5;
    r.diagnostics.source_fingerprint = "fp";
    const std::string text = swd_recommendation_json(r);
    EXPECT_NE(text.find(R"("swdDeg":)"), std::string::npos);
    EXPECT_NE(text.find(R"("sailGpSwdDeg":12.5,"axisDeg")"), std::string::npos);
    const std::size_t fingerprint = text.find(R"(,"sourceFingerprint":"fp","orientationFirstMedianKn":)");
    ASSERT_NE(fingerprint, std::string::npos) << text;
    EXPECT_LT(text.find(R"("heelAgreement":)"), fingerprint);
    const SwdRecommendation none = recommend_swd_v2_with_heel({}, kNoHeel, std::nullopt);
    const std::string empty = swd_recommendation_json(none);
    EXPECT_NE(empty.find(R"("swdDeg":null,"axisDeg":null,"confidence":0.0,"orientationSource":"unavailable")"),
              std::string::npos)
        << empty;
    EXPECT_NE(empty.find(R"("orientationFirstMedianKn":null,"orientationOppositeMedianKn":null)"), std::string::npos);
}

}  // namespace
}  // namespace tillerwise::core::wind
