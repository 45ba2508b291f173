// The compass window: the request checks, the heading column, wind source and independence,
// the rows a run keeps or loses, the packed sines and cosines (the same bits as one angle at a
// time), sectors (a heading a hair below 0 stays in sector 0), tack pairs and the verdicts,
// points and speed rings.

#include "graph_fixture.hpp"

#include "json/record.hpp"
#include "windows/compass_window/compass_runs.hpp"
#include "windows/compass_window/compass_window.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <tuple>

namespace tillerwise::core::session {
using namespace model;
using namespace windows;
namespace {

using testing::ChartColumn;
using testing::chart_log;
using testing::chart_snapshot;
using testing::kNoValue;

// Four parallel columns with one entry per row. Rows go in through add, which keeps the columns
// the same length; tests then overwrite single entries to spoil one row.
struct CompassTrack {
    std::vector<double> ts, cog, hdg, sog;
    void add(double t, double c, double h, double s) {
        ts.push_back(t);
        cog.push_back(c);
        hdg.push_back(h);
        sog.push_back(s);
    }
    // `rows` rows at 1 Hz after the last one (from t = 0), COG `c` with a small swing.
    void sail(std::size_t rows, double c, double difference, double s = 6) {
        // A new leg goes on one second after the last row, so consecutive calls leave no time gap
        // and only the sailing data can split them.
        const double start = ts.empty() ? 0 : ts.back() + 1000;
        for (std::size_t r = 0; r < rows; ++r) {
            const double swing = 1.5 * std::sin(static_cast<double>(r) / 7.0);
            // Heading takes the same swing as COG, so heading minus COG stays at `difference` on
            // each row while both angles move. This lets the tests expect run differences to
            // within 1e-9.
            add(start + 1000.0 * static_cast<double>(r), c + swing, c + swing + difference,
                s + 0.2 * std::sin(static_cast<double>(r) / 11.0));
        }
    }
};

// An empty `heading_key` leaves the heading column out altogether. The log id has to match the one
// in compass_request, or the window is refused as not open.
portable_state::LeanLogSnapshot compass_log(const CompassTrack& track, std::string heading_key = "hdg_true",
                                            std::vector<ChartColumn> extra = {}) {
    std::vector<ChartColumn> columns = {{"cog", track.cog}, {"sog", track.sog}};
    if (!heading_key.empty()) columns.push_back({heading_key, track.hdg});
    for (ChartColumn& c : extra) columns.push_back(std::move(c));
    return chart_log("boat", track.ts, columns);
}

// The default wind is a configured north wind. Passing nullopt leaves the direction to whatever
// the log holds, and all fields not set here keep their struct defaults.
CompassWindowRequest compass_request(std::optional<double> wind = 0.0) {
    CompassWindowRequest r;
    r.contract_name = std::string(kCompassWindowRequestContract);
    r.contract_version = 1;
    r.log_id = "boat";
    r.wind_angle_deg = wind;
    return r;
}

// A refusal is recorded as a non-fatal failure and an empty payload comes back, so the calling
// test runs on. Tests that index into `runs` therefore assert its size first.
CompassWindowPayload compass_of(const portable_state::LeanLogSnapshot& log, const CompassWindowRequest& request) {
    CoreSession session = testing::restore(chart_snapshot({log}));
    auto p = prepare_compass_window(session, request);
    if (!p) ADD_FAILURE() << p.error();
    return p ? *p : CompassWindowPayload{};
}

// Compares the whole sentence, so a sample count inside a reason is checked along with its
// wording.
bool has_reason(const CompassWindowPayload& p, std::string_view text) {
    return std::find(p.reasons.begin(), p.reasons.end(), text) != p.reasons.end();
}

// Upwind on alternating tacks in a north wind (port at 45, starboard at 315), 120 s each with
// ten slow seconds between, leeway 3 degrees and the compass reading `offset` high.
CompassTrack both_tacks(double offset, int tacks = 6) {
    CompassTrack track;
    for (int k = 0; k < tacks; ++k) {
        const bool port = k % 2 == 0;
        track.sail(120, port ? 45 : 315, (port ? -3 : 3) + offset);
        // About 2 kn is under the 4 kn default minimum, so these rows are dropped. The accepted
        // rows on either side are then 11 s apart, which is more than the 3.5 s gap that splits a
        // run in RowsRunsAndWindows, and each tack becomes a run of its own.
        track.sail(10, port ? 45 : 315, 0, 2);
    }
    return track;
}

TEST(CompassWindow, RequestChecksInOrder) {
    CoreSession session = testing::restore(chart_snapshot({compass_log(both_tacks(0, 1))}));
    // Starts from a valid request, applies one edit and returns the error text, or an empty string
    // when the request is accepted.
    auto refusal = [&](auto edit) {
        CompassWindowRequest r = compass_request();
        edit(r);
        auto p = prepare_compass_window(session, r);
        return p ? std::string() : p.error();
    };
    // Two faults in one request show the order of the checks: the contract is looked at before the
    // log id, and in the next case the id before the range scope.
    EXPECT_EQ(refusal([](CompassWindowRequest& r) { r.contract_version = 2; r.log_id = ""; }),
              "Compass request must use TillerwiseCompassWindowRequest/v1");
    EXPECT_EQ(refusal([](CompassWindowRequest& r) { r.log_id = " \t"; r.range_scope = "all"; }), "Compass logId is required");
    EXPECT_EQ(refusal([](CompassWindowRequest& r) { r.range_scope = "Whole-log"; }),
              "Compass rangeScope must be whole-log or current-selection");
    EXPECT_EQ(refusal([](CompassWindowRequest& r) { r.sailing_mode = "reaching"; }),
              "Compass sailingMode must be all, upwind or downwind");
    EXPECT_EQ(refusal([](CompassWindowRequest& r) { r.minimum_speed_kn = 100.5; }),
              "Compass minimumSpeedKn must be between 0 and 100 knots");
    EXPECT_EQ(refusal([](CompassWindowRequest& r) { r.wind_angle_deg = INFINITY; }), "Compass windAngleDeg must be finite");
    EXPECT_EQ(refusal([](CompassWindowRequest& r) { r.max_points = 60001; }), "Compass maxPoints must be between 1 and 60000");
    EXPECT_EQ(refusal([](CompassWindowRequest& r) { r.max_points = 0; }), "Compass maxPoints must be between 1 and 60000");
    // The id with a leading space passes the blank check but is looked up as written, so it does
    // not find "boat".
    EXPECT_EQ(refusal([](CompassWindowRequest& r) { r.log_id = " boat"; }), "Compass log is not open");
    // Both upper limits are inclusive: 100 knots and 60000 points are accepted, where 100.5 and
    // 60001 were refused above.
    EXPECT_EQ(refusal([](CompassWindowRequest& r) { r.minimum_speed_kn = 100; r.max_points = 60000; }), "");

    // A request may also come as an array in field order. The first three elements are enough and
    // the others take their defaults; with two elements the log id is absent and decoding fails.
    auto decoded = json::decode_text<CompassWindowRequest>(R"(["TillerwiseCompassWindowRequest",1,"a"])");
    ASSERT_TRUE(decoded);
    EXPECT_EQ(std::make_tuple(decoded->range_scope, decoded->sailing_mode, decoded->minimum_speed_kn, decoded->max_points),
              std::make_tuple(std::string("whole-log"), std::string("all"), 4.0, uint64_t{12000}));
    EXPECT_FALSE(decoded->wind_angle_deg || decoded->wind_source || decoded->wind_independent || decoded->heading_key);
    auto two = json::decode_text<CompassWindowRequest>(R"(["TillerwiseCompassWindowRequest",1])");
    ASSERT_FALSE(two);
    EXPECT_NE(two.error().message.find("invalid length 2, expected struct CompassWindowRequest with 11 elements"),
              std::string::npos);
    auto negative = json::decode_text<CompassWindowRequest>(
        R"({"contractName":"x","contractVersion":1,"logId":"a","maxPoints":-1})");
    ASSERT_FALSE(negative);
    EXPECT_NE(negative.error().message.find("expected usize"), std::string::npos);
    // An explicit null is accepted for an optional field.
    EXPECT_TRUE(json::decode_text<CompassWindowRequest>(
        R"({"contractName":"x","contractVersion":1,"logId":"a","windAngleDeg":null,"windIndependent":null})"));
}

TEST(CompassWindow, HeadingColumnChoice) {
    const CompassTrack track = both_tacks(0, 1);
    const CompassWindowPayload none = compass_of(compass_log(track, ""), compass_request());
    EXPECT_FALSE(none.heading_key);
    EXPECT_TRUE(has_reason(none, "An independently recorded heading channel is required."));
    EXPECT_EQ(none.assessment, "insufficient_evidence");
    EXPECT_EQ(none.assessment_text, "Insufficient evidence");
    EXPECT_TRUE(none.runs.empty());
    // The sectors are there even without a heading: twelve of 30 degrees each cover the circle, so
    // a reader can index them without checking for runs.
    EXPECT_EQ(none.sectors.size(), 12u);

    CompassWindowRequest cog_asked = compass_request();
    // The course cannot serve as its own heading. The request ends without a heading column
    // although the log does hold "hdg_true", so a refused choice does not fall back to another
    // column.
    cog_asked.heading_key = "COG";
    EXPECT_FALSE(compass_of(compass_log(track), cog_asked).heading_key);
    // The asked key is normalised before the lookup: "Hdg True" finds "hdg_true".
    cog_asked.heading_key = "Hdg True";
    EXPECT_EQ(compass_of(compass_log(track), cog_asked).heading_key, std::optional<std::string>("hdg_true"));

    // A derived heading counts only through a recorded column of the same key.
    portable_state::LeanLogSnapshot derived = compass_log(track, "heading_deg");
    derived.buffers.push_back(portable_state::PackedBuffer::of("derived:hdg_true:values", track.hdg));
    derived.metric_sources.push_back(testing::source("derived", "hdg_true", "dense", track.ts.size(), track.ts.size(),
                                                     "derived:hdg_true:values"));
    // The derived entries were appended at the end, so both lists are put back in order, buffers
    // by id and sources by the canonical comparison, before the log goes into a snapshot.
    std::sort(derived.buffers.begin(), derived.buffers.end(),
              [](const auto& a, const auto& b) { return a.id < b.id; });
    std::sort(derived.metric_sources.begin(), derived.metric_sources.end(), portable_state::canonical_source_less);
    EXPECT_EQ(compass_of(derived, compass_request()).heading_key, std::optional<std::string>("heading_deg"));
}

TEST(CompassWindow, WindSourceAndIndependence) {
    const auto log = compass_log(both_tacks(0, 2));
    // Configured angles are wrapped into one turn: 370 becomes 10 and, below, -10 becomes 350.
    const CompassWindowPayload configured = compass_of(log, compass_request(370));
    EXPECT_EQ(configured.wind_angle_deg, std::optional<double>(10));
    EXPECT_EQ(configured.wind_source, "configured");
    EXPECT_FALSE(configured.wind_independent);
    EXPECT_TRUE(has_reason(configured,
                           "The configured wind direction sets sailing angles; it is not independent compass corroboration."));
    EXPECT_EQ(compass_of(log, compass_request(-10)).wind_angle_deg, std::optional<double>(350));

    CompassWindowRequest stated = compass_request();
    stated.wind_source = "masthead";
    stated.wind_independent = true;
    const CompassWindowPayload independent = compass_of(log, stated);
    EXPECT_TRUE(independent.wind_independent);
    EXPECT_FALSE(has_reason(independent, "Wind derived from heading cannot independently support a tack-symmetry assessment."));
    EXPECT_FALSE(has_reason(independent, "The configured wind direction sets sailing angles; it is not independent compass corroboration."));
    // Naming heading as the source, here in capitals, outweighs the caller's claim of
    // independence. Otherwise the compass would be judged by a wind computed from that same
    // compass. The log's port and starboard runs then form no pair.
    stated.wind_source = "from HEADING";
    const CompassWindowPayload derived = compass_of(log, stated);
    EXPECT_FALSE(derived.wind_independent);
    EXPECT_EQ(derived.reasons.front(), "Wind derived from heading cannot independently support a tack-symmetry assessment.");
    EXPECT_EQ(derived.symmetry.pair_count, 0u);

    // With neither a configured angle nor a wind column the source still reads "logged". Runs are
    // kept for the sectors, but their tack is unknown and the symmetry stays at its default value.
    const CompassWindowPayload no_wind = compass_of(log, compass_request(std::nullopt));
    EXPECT_EQ(no_wind.wind_source, "logged");
    ASSERT_FALSE(no_wind.runs.empty());
    for (const CompassRun& run : no_wind.runs) {
        EXPECT_EQ(run.tack, "unknown");
        EXPECT_FALSE(run.absolute_wind_angle_deg);
    }
    EXPECT_EQ(no_wind.symmetry, CompassSymmetry{});
    EXPECT_TRUE(has_reason(no_wind, "Usable wind direction is unavailable; compass sectors remain useful, but sailing "
                                    "polar and tack symmetry need wind."));
    // The upwind filter needs an angle to the wind, so without wind it leaves no run at all.
    CompassWindowRequest upwind = compass_request(std::nullopt);
    upwind.sailing_mode = "upwind";
    EXPECT_TRUE(compass_of(log, upwind).runs.empty());

    // A logged wind (true, like "swd") knows the tack of every run.
    const CompassTrack track = both_tacks(0, 2);
    // A wind column of zeros stands for a steady north wind. COG 45 is then 45 degrees off the
    // wind on port and COG 315 is 45 degrees off on starboard; the tolerance of 1 allows for the
    // swing in COG.
    const CompassWindowPayload logged =
        compass_of(compass_log(track, "hdg_true", {{"swd", std::vector<double>(track.ts.size(), 0)}}),
                   compass_request(std::nullopt));
    ASSERT_EQ(logged.runs.size(), 2u);
    EXPECT_EQ(logged.runs[0].tack, "port");
    EXPECT_EQ(logged.runs[1].tack, "starboard");
    EXPECT_NEAR(*logged.runs[0].absolute_wind_angle_deg, 45, 1);
}

TEST(CompassWindow, RowsRunsAndWindows) {
    auto runs_and_reasons = [](const CompassTrack& track, std::string maneuvers = "") {
        portable_state::LeanLogSnapshot log = compass_log(track);
        if (!maneuvers.empty()) log.auxiliary_state.maneuver_data = *json::parse(maneuvers);
        return compass_of(log, compass_request());
    };
    CompassTrack steady;
    steady.sail(100, 45, -3);
    EXPECT_EQ(runs_and_reasons(steady).run_count, 1u);

    CompassTrack missing_heading = steady;
    // Dropping one row leaves rows 49 and 51 two seconds apart, which is still close enough to
    // continue the run.
    missing_heading.hdg[50] = kNoValue;  // keeps the run
    const CompassWindowPayload kept = runs_and_reasons(missing_heading);
    EXPECT_EQ(kept.run_count, 1u);
    EXPECT_TRUE(has_reason(kept, "1 samples were excluded by missing data, speed or sailing-angle filters."));

    CompassTrack same_time = steady;
    same_time.ts[50] = same_time.ts[49];  // ends the run
    EXPECT_EQ(runs_and_reasons(same_time).run_count, 2u);
    CompassTrack gap = steady;
    for (std::size_t r = 50; r < gap.ts.size(); ++r) gap.ts[r] += 2500;  // 3.5 s between rows 49 and 50
    EXPECT_EQ(runs_and_reasons(gap).run_count, 2u);

    // Joined windows share their boundary sample once: 100 rows, 99 accepted seconds.
    const CompassWindowPayload joined = runs_and_reasons(steady);
    // The steady windows are 30 s long: rows 0 to 30, 30 to 60 and 60 to 90 add up to 90 s. The
    // tail from row 90 to 99 spans only 9 s and is the one interval reported as too short.
    ASSERT_EQ(joined.runs.size(), 1u);
    EXPECT_DOUBLE_EQ(joined.runs[0].accepted_seconds, 90);  // rows 0 to 90; rows 90-99 form a short window
    EXPECT_TRUE(has_reason(joined, "1 intervals were too short or did not meet steady-sailing limits."));
    // A lone row spans no time, so it makes no interval and is not reported as a short one.
    CompassTrack single;
    single.sail(1, 45, -3);
    EXPECT_FALSE(has_reason(runs_and_reasons(single), "1 intervals were too short or did not meet steady-sailing limits."));

    // Rows within 15 s of a recorded event are left out: 15 000 ms away counts, 15 001 does not.
    const CompassWindowPayload at = runs_and_reasons(steady, R"({"eventsByType":{"tack":[{"eventTs":85000}]}})");
    EXPECT_TRUE(has_reason(at, "30 samples were excluded within 15 seconds of recorded manoeuvres."));
    // One millisecond later, row 70 is 15 001 ms away and stays in, which leaves 29. The "htwTs"
    // time of a gybe counts like an "eventTs". The entry in the flat "events" list adds nothing
    // here: at 1 ms it would have removed the first rows as well.
    const CompassWindowPayload after =
        runs_and_reasons(steady, R"({"eventsByType":{"gybe":[{"htwTs":85001}],"tack":[]},"events":[{"eventTs":1}]})");
    EXPECT_TRUE(has_reason(after, "29 samples were excluded within 15 seconds of recorded manoeuvres."));
}

// A window that would continue a run but proves unsteady ends it and leaves its sums alone,
// here with headings crossing a sector boundary on every swing: the sectors' minutes add up to
// the runs' minutes and the run keeps the steady windows' seconds alone.
TEST(CompassWindow, AnUnsteadyWindowLeavesTheRunsSums) {
    CompassTrack track;
    track.sail(91, 29, 0);  // three steady windows, headings swinging across 30
    const double start = track.ts.back() + 1000;
    for (std::size_t r = 0; r < 40; ++r) {
        const double swing = 1.5 * std::sin(static_cast<double>(r) / 3.0);
        // Both 5 and 11 kn are above the minimum speed, so the rows themselves are accepted and it
        // is the window as a whole that fails, for its uneven speed.
        track.add(start + 1000.0 * static_cast<double>(r), 29 + swing, 29 + swing, r % 2 == 0 ? 5 : 11);
    }
    track.sail(91, 29, 0);
    const CompassWindowPayload p = compass_of(compass_log(track), compass_request());
    ASSERT_EQ(p.runs.size(), 2u);
    EXPECT_DOUBLE_EQ(p.runs[0].accepted_seconds, 90);
    EXPECT_EQ(p.runs[0].sector_indices, (std::vector<uint64_t>{0, 1}));
    double sector_minutes = 0;
    for (const CompassSector& sector : p.sectors) sector_minutes += sector.accepted_minutes;
    // If the rejected window had left part of its time in the sectors, their total would be
    // greater than the runs' total. The check after it shows that sectors 0 and 1 hold all of that
    // time.
    EXPECT_NEAR(sector_minutes, p.accepted_minutes, 1e-9);
    EXPECT_NEAR(p.sectors[0].accepted_minutes + p.sectors[1].accepted_minutes, p.accepted_minutes, 1e-9);
}

TEST(CompassWindow, PackedTrigonometryMatchesOneAngleAtATime) {
    // COG and heading walking across north with a jump now and then (a new reference), an odd
    // count so that one sample is left over.
    uint32_t state = 2463534242u;
    // A xorshift generator with a fixed seed, so a failing sequence can be repeated. It returns
    // values from 0 up to 0.9999.
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return static_cast<double>(state % 10000) / 10000.0;
    };
    std::vector<compass_window::CompassSample> samples(1001);
    double c = 355, h = 2;
    for (compass_window::CompassSample& x : samples) {
        // Most steps are at most 1.5 degrees either way; about 3 in 100 can reach 20 degrees.
        // Wrapping after each step keeps the angles in range as they cross north.
        c = compass_window::compass_wrap360(c + (next() - 0.5) * (next() < 0.03 ? 40 : 3));
        h = compass_window::compass_wrap360(h + (next() - 0.5) * (next() < 0.03 ? 40 : 3));
        x.c = c;
        x.h = h;
    }
    compass_window::CompassSampleTrig trig;
    compass_window::compass_prepare_samples(samples.data(), samples.size(), trig, true);
    compass_window::CompassAngleTrig cog, heading;
    for (const compass_window::CompassSample& x : samples) {
        // COG and heading each have their own calculator, because it keeps a reference angle from
        // one call to the next. Feeding both series through one object would mix their references.
        double sc = 0, cc = 0, sh = 0, ch = 0;
        cog.of(x.c, sc, cc);
        heading.of(x.h, sh, ch);
        // The comparison is exact, so the packed code and the single-angle code must do the same
        // arithmetic in the same order. The two tolerance checks that follow tie the shared result
        // to the true sine and cosine.
        ASSERT_EQ(std::make_tuple(x.sin_c, x.cos_c, x.sin_h, x.cos_h), std::make_tuple(sc, cc, sh, ch)) << x.c << " " << x.h;
        EXPECT_NEAR(x.sin_c, std::sin(x.c * M_PI / 180), 1e-13);
        EXPECT_NEAR(x.cos_h, std::cos(x.h * M_PI / 180), 1e-13);
    }
}

TEST(CompassWindow, AHeadingJustBelowZeroStaysInSectorZero) {
    CompassTrack track;
    // Adding 360 to -1e-14 rounds to exactly 360, because doubles just below 360 are about 5.7e-14
    // apart. Dividing by 30 would then give sector 12, one past the last, so the wrap has to turn
    // this 360 into 0.
    for (int r = 0; r < 40; ++r) track.add(1000.0 * r, 0, -1e-14, 6);
    const CompassWindowPayload p = compass_of(compass_log(track), compass_request());
    ASSERT_EQ(p.runs.size(), 1u);
    EXPECT_EQ(p.runs[0].heading_deg, 0);
    EXPECT_EQ(p.runs[0].sector_index, 0u);
    EXPECT_EQ(p.runs[0].sector_indices, std::vector<uint64_t>{0});
    EXPECT_EQ(p.sectors[0].run_count, 1u);
    EXPECT_DOUBLE_EQ(p.directional_coverage_deg, 30);
    for (const CompassPoint& point : p.points) EXPECT_EQ(point.sector_index, 0u);
    // compass_wrap360 returns values from 0 up to but not including 360. compass_wrap180 includes
    // -180 and excludes 180, so 180 comes back as -180.
    EXPECT_EQ(compass_window::compass_wrap360(-1e-14), 0);
    EXPECT_EQ(compass_window::compass_wrap360(720), 0);
    EXPECT_EQ(compass_window::compass_wrap180(180), -180);
}

TEST(CompassWindow, TackPairsGiveTheVerdict) {
    const CompassWindowPayload offset = compass_of(compass_log(both_tacks(7)), compass_request());
    ASSERT_EQ(offset.run_count, 6u);
    EXPECT_EQ(offset.runs[0].tack, "port");
    EXPECT_EQ(offset.runs[1].tack, "starboard");
    EXPECT_NEAR(offset.runs[0].difference_deg, 4, 1e-9);
    EXPECT_NEAR(offset.runs[1].difference_deg, 10, 1e-9);
    EXPECT_EQ(offset.matched_pair_count, 3u);
    // Leeway has opposite signs on the two tacks and cancels in a pair, while the compass offset
    // stays: the differences 4 and 10 average to 7.
    EXPECT_NEAR(*offset.symmetry.common_component_deg, 7, 1e-9);
    EXPECT_EQ(offset.symmetry.sign_agreement, std::optional<double>(1));
    EXPECT_EQ(offset.assessment, "repeated_asymmetry");
    EXPECT_EQ(offset.assessment_text, "Repeated asymmetry");
    // Headings near 49 on port and 325 on starboard lie in sectors 1 and 10, so two sectors of 30
    // degrees are covered.
    EXPECT_DOUBLE_EQ(offset.directional_coverage_deg, 60);
    // Each 120-row tack spans 119 s and gives three 30 s windows; the last 29 s are too short to
    // count. Six tacks of 90 s make 9 minutes.
    EXPECT_NEAR(offset.accepted_minutes, 6 * 90 / 60.0, 1e-9);

    const CompassWindowPayload fair = compass_of(compass_log(both_tacks(0)), compass_request());
    EXPECT_EQ(fair.matched_pair_count, 3u);
    EXPECT_NEAR(*fair.symmetry.common_component_deg, 0, 1e-9);
    EXPECT_EQ(fair.assessment, "no_clear_inconsistency");
    EXPECT_EQ(fair.assessment_text, "No clear inconsistency in sampled directions");

    // Four tacks give only two pairs, one short of the three a symmetry verdict needs, so the same
    // 7 degree offset is not called an asymmetry.
    const CompassWindowPayload two = compass_of(compass_log(both_tacks(7, 4)), compass_request());
    EXPECT_EQ(two.matched_pair_count, 2u);
    EXPECT_EQ(two.assessment, "sector_evidence_only");
    EXPECT_EQ(two.reasons[two.reasons.size() - 2],
              "Tack symmetry needs at least three independent, matched opposite-tack pairs; heading sectors with sailing "
              "data can still be examined. Adjacent steady windows count as one run.");

    // The search for the prefix is limited to position 0, so it also fixes the order of the first
    // fields.
    const std::string text = json::encode_text(fair);
    EXPECT_EQ(text.rfind(R"({"contractName":"TillerwiseCompassWindowPayload","contractVersion":1,"revisions":{)", 0), 0u);
    // No run heads between 150 and 180 degrees, so this sector's median and spread are written as
    // null, not as 0 or left out.
    EXPECT_NE(text.find(R"("index":5,"startDeg":150.0,"endDeg":180.0,"medianDifferenceDeg":null,"spreadDeg":null)"),
              std::string::npos);
}

TEST(CompassWindow, PairingAndVerdictRules) {
    // All runs last one minute at 6 kn, so the pairing is decided by tack, wind angle and start
    // time.
    auto run = [](std::string tack, double angle, double start, double difference) {
        CompassRun r;
        r.tack = std::move(tack);
        r.absolute_wind_angle_deg = angle;
        r.start_ms = start;
        r.end_ms = start + 60000;
        r.speed_kn = 6;
        r.difference_deg = difference;
        return r;
    };
    // One port run fits two starboard runs: it takes the closer one, the other pairs with the
    // second port run.
    const std::vector<CompassRun> runs = {run("port", 40, 0, 2), run("starboard", 41, 100000, 4),
                                          run("starboard", 46, 200000, 8), run("port", 44, 300000, 6),
                                          run("port", 80, 0, 0)};
    // The wind angles 40 and 41 are 1 degree apart and pair to (2 + 4) / 2 = 3; 44 and 46 pair to
    // (6 + 8) / 2 = 7. The middle of 3 and 7 is 5. The port run at 80 has no starboard run near
    // its angle and stays alone.
    const CompassSymmetry s = compass_window::compass_tack_symmetry(runs);
    EXPECT_EQ(s.pair_count, 2u);
    EXPECT_NEAR(*s.common_component_deg, 5, 1e-9);  // pairs 3 and 7

    struct Verdict {
        uint64_t sectors;
        CompassSymmetry symmetry;
        const char* expected;
    };
    // The symmetry values are the common component, the sign agreement and the pair count. Without
    // a sector nothing else matters, and two pairs are too few. A component of exactly 5 is not
    // enough, while -6 is, since its size counts and not its sign. An agreement of 0.75 is enough
    // and 0.7 is not.
    for (const Verdict& v : {Verdict{0, {6.0, 1.0, 3}, "insufficient_evidence"},
                             Verdict{2, {6.0, 1.0, 2}, "sector_evidence_only"},
                             Verdict{2, {5.0, 1.0, 3}, "no_clear_inconsistency"},
                             Verdict{2, {-6.0, 0.75, 4}, "repeated_asymmetry"},
                             Verdict{2, {6.0, 0.7, 4}, "no_clear_inconsistency"},
                             Verdict{2, {std::nullopt, std::nullopt, 3}, "no_clear_inconsistency"}}) {
        EXPECT_EQ(compass_window::compass_assessment(v.sectors, v.symmetry), v.expected);
    }
    // Taken around north, 350 counts as -10, so the sorted values are -10, 10 and 20 with median
    // 10. The spread matches the distance between the interpolated quartiles, 0 and 15. A plain
    // median of the raw numbers would give 20.
    const compass_window::CompassMedianSpread ms = compass_window::circular_median_and_spread({350, 10, 20});
    EXPECT_NEAR(*ms.median, 10, 1e-9);
    EXPECT_NEAR(*ms.spread, 15, 1e-9);
    EXPECT_FALSE(compass_window::circular_median_and_spread({}).median);
}

TEST(CompassWindow, PointsAndSpeedRings) {
    // Two runs of 6 and 4 samples (rows 100 to 109): counters 0 to 9 run on across them.
    compass_window::CompassSampleRows rows;
    // The row numbers jump from 106 to 207 at counter 7, so a counter mistaken for a row number,
    // or a row worked out from the first one, would fail the checks below.
    for (uint64_t k = 0; k < 10; ++k) rows.push_back(k < 7 ? 100 + k : 200 + k);
    std::vector<compass_window::CompassRunSums> runs(2);
    runs[0].point_end = 6;
    runs[1].point_begin = 6;
    runs[1].point_end = 10;
    EXPECT_EQ(compass_window::compass_point_rows(runs, rows, 1).size(), 1u);
    // Ten samples into at most three points means every fourth one: counters 0, 4 and 8, which are
    // rows 100, 104 and 208. Ends are exclusive, so counters 0 and 4 belong to run 0 and counter 8
    // to run 1.
    const std::vector<compass_window::CompassPointRow> three = compass_window::compass_point_rows(runs, rows, 3);
    ASSERT_EQ(three.size(), 3u);
    EXPECT_EQ(std::make_tuple(three[0].row, three[1].row, three[2].row), std::make_tuple(100u, 104u, 208u));
    EXPECT_EQ(std::make_tuple(three[0].run, three[1].run, three[2].run), std::make_tuple(0u, 0u, 1u));
    EXPECT_EQ(compass_window::compass_point_rows(runs, rows, 60000).size(), 10u);
    // The wind is at 340. COG 10 is 30 degrees from it across north and heading 355 is 15 degrees
    // from it; the sector comes from the heading, 355 / 30 rounded down to 11.
    const CompassPoint point = compass_window::compass_point({1000, 10, 355, 6, 340, true}, 1);
    EXPECT_EQ(point.cog_wind_angle_deg, std::optional<double>(30));
    EXPECT_EQ(point.heading_wind_angle_deg, std::optional<double>(15));
    EXPECT_EQ(point.sector_index, 11u);
    EXPECT_EQ(point.run_id, 1u);
    struct Rings {
        double fastest, step, top;
        std::vector<double> rings;
    };
    // Each case gets the smallest step of 2, 5 or 10 that reaches the fastest speed within five
    // rings. 10 fits five rings of 2, 10.5 would need six and so gets 5, and 26 would need six
    // rings of 5 and so gets 10. A speed of 0 still draws one ring, so the scale is never zero.
    for (const Rings& c : {Rings{0, 2, 2, {2}}, Rings{10, 2, 10, {2, 4, 6, 8, 10}}, Rings{10.5, 5, 15, {5, 10, 15}},
                           Rings{26, 10, 30, {10, 20, 30}}}) {
        const CompassChartPreparation p = compass_window::compass_speed_rings(c.fastest);
        EXPECT_EQ(p.ring_step_kn, c.step) << c.fastest;
        EXPECT_EQ(p.top_scale_kn, c.top) << c.fastest;
        EXPECT_EQ(p.ring_values_kn, c.rings) << c.fastest;
    }
}

}  // namespace
}  // namespace tillerwise::core::session
