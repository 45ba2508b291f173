// The tolerant log integrity analysis over synthetic tracks, its result's JSON form, the
// metadata classifiers and the distances it shares trig for.

#include "log_integrity/log_integrity.hpp"

#include "base/le_bytes.hpp"
#include "contract_outcome.hpp"
#include "geo/distance.hpp"
#include "json/record.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace tillerwise::core::log_integrity {
namespace {

using testing::parse_or_die;

// Milliseconds. The start has to lie above the lower clock bound of 946684800000 that
// ImplausibleClock pins down, or each track would report its own timestamps.
constexpr double kT0 = 1.7e12;
constexpr double kLat0 = 54.0;
constexpr double kLon0 = 10.0;
constexpr double kMetresPerDegreeLat = 111320.0;  // near enough for building tracks

// A boat sailing north at 5 kn, one point a second, SOG 5 and COG 0.
struct Track {
    // Parallel columns with one entry per row. Tests edit them in place between construction and
    // analyze, and must keep ts, lat and lon equally long, since differing lengths make the
    // analysis fail.
    std::vector<double> ts, lat, lon;
    std::vector<float> sog, cog;
    LogIntegrityContext context;
    // Clearing a flag passes the column as absent, which is not the same as a column full of NaN.
    bool with_sog = true;
    bool with_cog = true;

    // 2.572 m/s is 5 knots. The step grows with the cadence, so the speed over ground stays at 5
    // knots: 2.572 m a step at 1000 ms, about 77 m at 30000 ms. Longitude stays constant, so the
    // bearing agrees with COG 0.
    explicit Track(std::size_t n, double cadence_ms = 1000.0) {
        for (std::size_t i = 0; i < n; ++i) {
            ts.push_back(kT0 + cadence_ms * static_cast<double>(i));
            lat.push_back(kLat0 + 2.572 * (cadence_ms / 1000.0) * static_cast<double>(i) / kMetresPerDegreeLat);
            lon.push_back(kLon0);
            sog.push_back(5.0f);
            cog.push_back(0.0f);
        }
    }
    // Point i moved `metres` east.
    void shift_east(std::size_t i, double metres) {
        // A degree of longitude shrinks with the cosine of the latitude: at 54 degrees it is about
        // 65.4 km, so 520 m becomes about 0.0079 degrees. The latitude of row i must be final
        // before the call, and repeated calls on one row add up.
        lon[i] += metres / (kMetresPerDegreeLat * std::cos(lat[i] * 0.017453292519943295));
    }
    // Leaves the track unchanged, so a test can analyse it, edit a few rows or the context, and
    // analyse it again.
    LogIntegrityResult analyze() const {
        LogIntegrityInput input{FloatColumnView::of(ts), FloatColumnView::of(lat), FloatColumnView::of(lon),
                                std::nullopt, std::nullopt, context};
        if (with_sog) input.sog = FloatColumnView::of(sog);
        if (with_cog) input.cog = FloatColumnView::of(cog);
        return analyze_log_integrity(input);
    }
};

// The pointers lead into r.issues, so r must outlive them and its list must not change meanwhile.
// When r is a temporary, nothing but the size of the returned vector may be used after the full
// expression.
std::vector<const LogIntegrityIssue*> issues_with(const LogIntegrityResult& r, std::string_view code) {
    std::vector<const LogIntegrityIssue*> out;
    for (const LogIntegrityIssue& issue : r.issues) {
        if (issue.code == code) out.push_back(&issue);
    }
    return out;
}

// Codes of the listed issues, in order, as "code[start-end]".
std::string listing(const LogIntegrityResult& r) {
    // An empty string means that no issue was listed. Issues cut by the listing limit do not show
    // up here; those are seen through issue_counts and omitted_issue_count.
    std::string out;
    for (const LogIntegrityIssue& issue : r.issues) {
        if (!out.empty()) out += " ";
        out += issue.code + "[" + std::to_string(issue.start_index) + "-" + std::to_string(issue.end_index) + "]";
    }
    return out;
}

TEST(LogIntegrityTest, CleanTrackAndItsJsonForm) {
    const Track track(300);
    const LogIntegrityResult r = track.analyze();
    EXPECT_FALSE(r.check_failed);
    EXPECT_EQ(r.checked_points, 300u);
    EXPECT_EQ(r.baseline_cadence_ms, 1000.0);
    EXPECT_EQ(listing(r), "");
    // The whole text is compared, which fixes the key order, the ".0" on a whole-numbered cadence
    // and the explicit nulls for absent values.
    EXPECT_EQ(log_integrity_result_to_json_text(r),
              R"({"contractName":"TillerwiseLogIntegrityResult","contractVersion":1,"profile":"tolerant_v1",)"
              R"("profileVersion":1,"checkedPoints":300,"baselineCadenceMs":1000.0,"issueCounts":{},)"
              R"("maxSeverity":null,"issues":[],"omittedIssueCount":0,"checkFailed":false,"failureReason":null})");

    // An issue with unknown times and a NaN in its evidence keeps every key.
    LogIntegrityResult with_issue = r;
    // The evidence is a sorted map, so "alpha" is written before "zeta" although it is given
    // second. JSON has no NaN, hence the null for "zeta".
    with_issue.issues.push_back({"clock_reversal", "likely_glitch", "high", 1, 2, std::nullopt, std::nullopt, 1,
                                 {{"zeta", NAN}, {"alpha", 2.0}}});
    const std::string text = log_integrity_result_to_json_text(with_issue);
    EXPECT_NE(text.find(R"("startTs":null,"endTs":null,"count":1,"evidence":{"alpha":2.0,"zeta":null}})"), std::string::npos)
        << text;
}

TEST(LogIntegrityTest, StructuralFailures) {
    // The same vector stands in for timestamp and latitude, because only the lengths matter here.
    // checked_points then reports the shortest column, 2.
    const std::vector<double> three{kT0, kT0 + 1, kT0 + 2};
    const std::vector<double> two{kLon0, kLon0};
    LogIntegrityResult r = analyze_log_integrity(
        {FloatColumnView::of(three), FloatColumnView::of(three), FloatColumnView::of(two), std::nullopt, std::nullopt, {}});
    EXPECT_TRUE(r.check_failed);
    EXPECT_EQ(r.checked_points, 2u);
    EXPECT_EQ(r.failure_reason, "core column lengths differ (timestamp=3, latitude=3, longitude=2)");

    // A log without points counts as a failed check, not as a log without issues.
    const std::vector<double> none;
    r = analyze_log_integrity(
        {FloatColumnView::of(none), FloatColumnView::of(none), FloatColumnView::of(none), std::nullopt, std::nullopt, {}});
    EXPECT_TRUE(r.check_failed);
    EXPECT_EQ(r.checked_points, 0u);
    EXPECT_EQ(r.failure_reason, "log has no core points");
    EXPECT_EQ(log_integrity_result_to_json_text(r),
              R"({"contractName":"TillerwiseLogIntegrityResult","contractVersion":1,"profile":"tolerant_v1",)"
              R"("profileVersion":1,"checkedPoints":0,"baselineCadenceMs":null,"issueCounts":{},)"
              R"("maxSeverity":null,"issues":[],"omittedIssueCount":0,"checkFailed":true,)"
              R"("failureReason":"log has no core points"})");

    // Two points need 16 bytes in each core column, and the longitude has 8, enough for one.
    // checked_points still reports the count the caller claimed.
    const std::string eight(8, '\0');
    const std::string sixteen(16, '\0');
    r = analyze_log_integrity_le_bytes(2, sixteen, sixteen, eight, std::nullopt, std::nullopt, {});
    EXPECT_EQ(r.failure_reason, "packed core columns are truncated");
    EXPECT_EQ(r.checked_points, 2u);
    // 2^61 points of 8 bytes are 2^64 bytes, which wraps to 0 in 64-bit arithmetic, so a plain
    // product compared with the buffer size would accept these 16 bytes. The reported count is
    // capped at the largest 32-bit value.
    r = analyze_log_integrity_le_bytes(uint64_t{1} << 61, sixteen, sixteen, sixteen, std::nullopt, std::nullopt, {});
    EXPECT_EQ(r.failure_reason, "packed core columns are truncated");
    EXPECT_EQ(r.checked_points, 4294967295u);
}

TEST(LogIntegrityTest, ImplausibleClock) {
    struct Case {
        double t;
        std::optional<double> now;
        bool reported;
    };
    const double day = 86400000.0;
    // The lower bound is inclusive: 946684800000 passes and one millisecond less is reported. The
    // upper bound is now plus one day, also inclusive, and it applies only when now is usable:
    // with now absent, zero or NaN even 4e13 passes.
    const Case cases[] = {
        {946684799999.0, std::nullopt, true},
        {946684800000.0, std::nullopt, false},
        {kT0 + 10 * day, kT0, true},
        {kT0 + day, kT0, false},  // exactly now + one day
        {kT0 + day + 1.0, kT0, true},
        {4e13, std::nullopt, false},
        {4e13, 0.0, false},
        {4e13, NAN, false},
    };
    for (const Case& c : cases) {
        Track track(5);
        track.ts[2] = c.t;
        track.context.now_ms = c.now;
        const LogIntegrityResult r = track.analyze();
        // Moving one timestamp this far may raise other issues as well, such as a reversal or a
        // gap, so the test picks out the clock issues and does not compare the whole listing.
        const auto found = issues_with(r, kImplausibleClock);
        ASSERT_EQ(found.size(), c.reported ? 1u : 0u) << c.t;
        if (c.reported) {
            EXPECT_EQ(found[0]->start_index, 2u);
            EXPECT_EQ(found[0]->severity, "error");
            EXPECT_EQ(found[0]->evidence.at("timestampMs"), c.t);
            EXPECT_EQ(r.max_severity, "error");
        }
    }
}

TEST(LogIntegrityTest, ImpossibleRecordedSog) {
    Track track(10);
    // Both limits are inclusive: -1 and 100 pass, -1.5 and 100.5 are reported, and NaN is skipped.
    // The chosen values are exact in a float, so the evidence can be compared for equality.
    track.sog[1] = -1.0f;
    track.sog[3] = -1.5f;
    track.sog[5] = 100.0f;
    track.sog[7] = 100.5f;
    track.sog[8] = NAN;
    const LogIntegrityResult r = track.analyze();
    EXPECT_EQ(listing(r), "impossible_recorded_sog[3-3] impossible_recorded_sog[7-7]");
    EXPECT_EQ(r.issues[1].evidence.at("sogKnots"), 100.5);
}

// Points `step_ms` apart at one position, `moving` of them with SOG 5 and the rest 0.
Track frozen_track(std::size_t n, double step_ms, std::size_t moving) {
    // The run lasts (n - 1) * step_ms, and the moving rows come first. The longitude is already
    // constant, so fixing the latitude is enough to hold the boat at one position.
    Track track(n, step_ms);
    for (std::size_t i = 0; i < n; ++i) {
        track.lat[i] = kLat0;
        track.sog[i] = i < moving ? 5.0f : 0.0f;
    }
    return track;
}

TEST(LogIntegrityTest, FrozenGpsWhileMoving) {
    // 120 s with 4 of 5 SOG values moving: reported at the thresholds.
    Track exact = frozen_track(5, 30000.0, 4);
    // Five points make four steps of 30 s, which is 120000 ms, and 4 / 5 is 0.8; both limits are
    // inclusive. With three moving values the ratio falls to 0.6 and nothing is reported.
    LogIntegrityResult r = exact.analyze();
    ASSERT_EQ(listing(r), "frozen_gps_while_moving[0-4]");
    EXPECT_EQ(r.issues[0].count, 5u);
    EXPECT_EQ(r.issues[0].evidence, (std::map<std::string, double>{{"durationMs", 120000.0}, {"movingSogRatio", 0.8},
                                                                    {"radiusM", 5.0}}));
    EXPECT_EQ(listing(frozen_track(5, 30000.0, 3).analyze()), "");

    Track short_run = frozen_track(5, 30000.0, 5);
    // All values move here, so the duration alone decides: one millisecond off the last timestamp
    // leaves 119999 ms.
    short_run.ts[4] -= 1.0;
    EXPECT_EQ(listing(short_run.analyze()), "");

    // Wandering within 5 m keeps the run; a point 6 m away ends it.
    Track wander = frozen_track(9, 30000.0, 9);
    wander.shift_east(3, 4.0);
    EXPECT_EQ(listing(wander.analyze()), "frozen_gps_while_moving[0-8]");
    // Row 4 is now 6 m from the first row but just 2 m from row 3, so being near the previous
    // point does not keep a run alive. Rows 0 to 3 last 90 s, too short to report, while rows 4 to
    // 8 form a new run of 120 s.
    for (std::size_t i = 4; i < 9; ++i) wander.shift_east(i, 6.0);
    EXPECT_EQ(listing(wander.analyze()), "frozen_gps_while_moving[4-8]");

    // A step over 60 s ends the run; an invalid position ends it too.
    Track gap = frozen_track(9, 30000.0, 9);
    // Shifting rows 5 to 8 by 31000 ms stretches the step from row 4 to 61000 ms. The rows before
    // it last exactly 120 s and are reported; the rows after it last 90 s and are not.
    for (std::size_t i = 5; i < 9; ++i) gap.ts[i] += 31000.0;
    EXPECT_EQ(listing(gap.analyze()), "frozen_gps_while_moving[0-4]");
    Track invalid = frozen_track(9, 30000.0, 9);
    // The invalid row splits the nine points into two runs of four, each lasting 90 s. A single
    // bad coordinate is also too few for an issue of its own.
    invalid.lat[4] = NAN;
    EXPECT_EQ(listing(invalid.analyze()), "");

    // Without SOG there is no such test.
    Track no_sog = frozen_track(5, 30000.0, 5);
    no_sog.with_sog = false;
    EXPECT_EQ(listing(no_sog.analyze()), "");
}

TEST(LogIntegrityTest, FrozenRunFromPackedBytesWithAShortSogBuffer) {
    // Ten points 15 s apart at one position; SOG bytes for eight of them, seven moving.
    std::vector<uint8_t> ts, lat, lon, sog;
    for (int i = 0; i < 10; ++i) {
        append_f64_le(ts, kT0 + 15000.0 * i);
        append_f64_le(lat, kLat0);
        append_f64_le(lon, kLon0);
    }
    // Row 0 is at rest and rows 1 to 7 move, while rows 8 and 9 have no SOG at all. The ratio is
    // taken over the values present, 7 / 8 rather than 7 / 10, yet the run still spans all ten
    // positions: nine steps of 15 s, 135000 ms.
    for (int i = 0; i < 8; ++i) append_f32_le(sog, i == 0 ? 0.0f : 5.0f);
    sog.push_back(0x7f);  // a partial value is ignored
    // The view borrows the vector's bytes, so it must be taken afresh after a resize. The calls
    // below do so by building their views in the argument list.
    auto view = [](const std::vector<uint8_t>& b) { return std::string_view(reinterpret_cast<const char*>(b.data()), b.size()); };
    const LogIntegrityResult r = analyze_log_integrity_le_bytes(10, view(ts), view(lat), view(lon), view(sog), std::nullopt, {});
    ASSERT_EQ(listing(r), "frozen_gps_while_moving[0-9]");
    EXPECT_EQ(r.issues[0].evidence.at("movingSogRatio"), 7.0 / 8.0);
    EXPECT_EQ(r.issues[0].evidence.at("durationMs"), 135000.0);

    // Extra bytes in the core buffers are ignored.
    ts.resize(ts.size() + 3);
    EXPECT_EQ(analyze_log_integrity_le_bytes(10, view(ts), view(lat), view(lon), view(sog), std::nullopt, {}), r);

    // Values at odd addresses are read as those in place.
    std::vector<std::vector<uint8_t>> shifted;
    // The order of this list gives the indices that odd uses: 0 for ts, 1 for lat, 2 for lon and 3
    // for sog.
    for (const auto* column : {&ts, &lat, &lon, &sog}) {
        shifted.emplace_back(1, 0);
        shifted.back().insert(shifted.back().end(), column->begin(), column->end());
    }
    // Each copy starts with one filler byte, which substr skips, so the values begin one byte past
    // the start of the allocation and are not aligned for a double or a float.
    auto odd = [&](std::size_t k) { return view(shifted[k]).substr(1); };
    EXPECT_EQ(analyze_log_integrity_le_bytes(10, odd(0), odd(1), odd(2), odd(3), std::nullopt, {}), r);
}

TEST(LogIntegrityTest, ImpossiblePositionSpeedAndJumpAndReturn) {
    // A lasting displacement of 520 m: 101 kn over 10 s is impossible, 92 kn over 11 s is not.
    for (const auto& [step_ms, reported] : {std::pair{10000.0, true}, std::pair{11000.0, false}}) {
        Track track(20);
        // All rows from 10 on move together, in place and in time, so the step from 9 to 10 is the
        // sole unusual one. It covers 520 m in step_ms: 52 m/s or 101 knots over 10 s, 47.3 m/s or
        // 92 knots over 11 s.
        for (std::size_t i = 10; i < 20; ++i) {
            track.shift_east(i, 520.0);
            track.ts[i] += step_ms - 1000.0;
            track.cog[i] = NAN;
        }
        const LogIntegrityResult r = track.analyze();
        EXPECT_EQ(listing(r), reported ? "impossible_position_speed[9-10]" : "") << step_ms;
        if (reported) {
            // The tolerance covers the gap between the rounded metres per degree used to build the
            // track and the distance the analysis computes.
            EXPECT_NEAR(r.issues[0].evidence.at("distanceM"), 520.0, 2.0);
            EXPECT_EQ(r.issues[0].evidence.at("deltaMs"), step_ms);
            EXPECT_GT(r.issues[0].evidence.at("impliedSpeedKnots"), 100.0);
        }
    }

    // One point 600 m away between two that agree: a jump and return, and the two impossible
    // steps merge into one issue.
    Track jump(10);
    jump.shift_east(5, 600.0);
    // The steps into and out of row 5 run almost due east and west, which does not fit the
    // recorded COG of 0, so their COG is blanked.
    jump.cog[5] = jump.cog[6] = NAN;
    LogIntegrityResult r = jump.analyze();
    EXPECT_EQ(listing(r), "gps_jump_and_return[4-6] impossible_position_speed[4-6]");
    const LogIntegrityIssue& back = *issues_with(r, kGpsJumpAndReturn)[0];
    // The jump counts the one displaced point, while the merged speed issue counts the two
    // impossible steps, 4 to 5 and 5 to 6. neighborM is the distance between rows 4 and 6, two
    // ordinary steps of 2.57 m, and windowMs is the time between them.
    EXPECT_EQ(back.count, 1u);
    EXPECT_NEAR(back.evidence.at("outboundM"), 600.0, 3.0);
    EXPECT_NEAR(back.evidence.at("neighborM"), 5.1, 0.2);
    EXPECT_EQ(back.evidence.at("windowMs"), 2000.0);
    EXPECT_EQ(issues_with(r, kImpossiblePositionSpeed)[0]->count, 2u);

    // Coming back more than 100 m from the start is no return.
    Track away(10);
    away.shift_east(5, 700.0);
    // Row 6 ends up 150 m from the old line, beyond the 100 m allowed for a return. The way back
    // is still 550 m in one second, so both steps remain impossible and merge as before.
    for (std::size_t i = 6; i < 10; ++i) away.shift_east(i, 150.0);
    away.cog[5] = away.cog[6] = NAN;
    EXPECT_EQ(listing(away.analyze()), "impossible_position_speed[4-6]");
}

TEST(LogIntegrityTest, SustainedCogDisagreement) {
    // COG 180 while moving north on `steps` consecutive one-second steps from row 10.
    auto run = [](std::size_t steps) {
        Track track(100);
        // The COG of a row is held against the step that arrives at it. With 60 steps the altered
        // rows are 10 to 69, but the first of those steps starts at row 9, so the issue runs from
        // 9 to 69 and counts 61 points.
        for (std::size_t i = 10; i < 10 + steps; ++i) track.cog[i] = 180.0f;
        return track.analyze();
    };
    const LogIntegrityResult at_threshold = run(60);
    ASSERT_EQ(listing(at_threshold), "sustained_cog_disagreement[9-69]");
    EXPECT_EQ(at_threshold.issues[0].count, 61u);
    EXPECT_EQ(at_threshold.issues[0].confidence, "medium");
    EXPECT_EQ(at_threshold.issues[0].evidence.at("durationMs"), 60000.0);
    EXPECT_NEAR(at_threshold.issues[0].evidence.at("maximumDifferenceDeg"), 180.0, 1e-6);
    // One step fewer lasts 59 s, below the inclusive limit of 60 s.
    EXPECT_EQ(listing(run(59)), "");

    // A run that lasts to the end is closed after the pass.
    Track to_end(80);
    // No agreeing row follows to end the run, so an analysis that reports runs only when they
    // break would lose it. Steps 9 to 10 through 78 to 79 make 70 s and 71 points.
    for (std::size_t i = 10; i < 80; ++i) to_end.cog[i] = 170.0f;
    const LogIntegrityResult r = to_end.analyze();
    EXPECT_EQ(listing(r), "sustained_cog_disagreement[9-79]");
    EXPECT_EQ(r.issues[0].count, 71u);

    // Slow, or differing by less than 120 degrees: no disagreement.
    Track slow(100);
    for (std::size_t i = 10; i < 80; ++i) {
        slow.cog[i] = 180.0f;
        // The positions still advance at 5 knots; just the recorded SOG is low, so it is the
        // recorded speed that rules a row out.
        slow.sog[i] = 2.9f;
    }
    EXPECT_EQ(listing(slow.analyze()), "");
    Track near(100);
    for (std::size_t i = 10; i < 80; ++i) near.cog[i] = 119.0f;
    EXPECT_EQ(listing(near.analyze()), "");
}

TEST(LogIntegrityTest, ClockReversal) {
    Track track(20);
    // Each line builds on timestamps already rewritten above it, so the order matters. Row 5 falls
    // 5000 ms behind row 4 and row 6 falls 6000 ms behind row 5; the loop then carries on at one
    // second a row from the new base, so that no later row steps back by accident.
    track.ts[5] = track.ts[4] - 5000.0;
    track.ts[6] = track.ts[5] - 6000.0;
    for (std::size_t i = 7; i < 20; ++i) track.ts[i] = track.ts[6] + 1000.0 * static_cast<double>(i - 6);
    // A step back of 4999 ms is one short of the 5000 ms limit, so the listing below holds no
    // entry at rows 11 to 12.
    track.ts[12] = track.ts[11] - 4999.0;
    for (std::size_t i = 13; i < 20; ++i) track.ts[i] = track.ts[12] + 1000.0 * static_cast<double>(i - 12);
    const LogIntegrityResult r = track.analyze();
    ASSERT_EQ(listing(r), "clock_reversal[4-6]");
    // The two adjacent reversals share one issue: count gives the steps, and deltaMs the larger of
    // them as a positive size. A lone reversal, as in the next track, keeps its sign.
    EXPECT_EQ(r.issues[0].count, 2u);
    EXPECT_EQ(r.issues[0].evidence.at("deltaMs"), 6000.0);
    // The clock ran backwards, so end_ts is earlier than the timestamp of row 4, where the issue
    // starts.
    EXPECT_EQ(r.issues[0].end_ts, track.ts[6]);

    Track single(10);
    single.ts[5] = single.ts[4] - 5000.0;
    for (std::size_t i = 6; i < 10; ++i) single.ts[i] = single.ts[5] + 1000.0 * static_cast<double>(i - 5);
    EXPECT_EQ(single.analyze().issues.at(0).evidence.at("deltaMs"), -5000.0);
}

TEST(LogIntegrityTest, DuplicateTimestamps) {
    // Repeat the timestamp of row `from` on the next `extra` rows.
    auto repeat = [](Track& track, std::size_t from, std::size_t extra) {
        // Later rows keep their old timestamps, so the step after the repeated rows is longer than
        // usual but never backwards on an untouched track.
        for (std::size_t i = from + 1; i <= from + extra; ++i) track.ts[i] = track.ts[from];
    };
    Track pair(50);
    // Two equal timestamps in a row are tolerated; it takes three to make a run.
    repeat(pair, 10, 1);
    EXPECT_EQ(listing(pair.analyze()), "");

    Track triple(50);
    repeat(triple, 10, 2);
    LogIntegrityResult r = triple.analyze();
    ASSERT_EQ(listing(r), "duplicate_timestamps[10-12]");
    // A run counts its points, here rows 10, 11 and 12, not the two steps between them.
    EXPECT_EQ(r.issues[0].count, 3u);
    EXPECT_EQ(r.issues[0].evidence, (std::map<std::string, double>{{"consecutivePoints", 3.0}}));

    // A backward step that is no reversal still ends a run.
    Track broken(50);
    repeat(broken, 10, 2);
    broken.ts[13] = broken.ts[12] - 4999.0;
    for (std::size_t i = 14; i < 50; ++i) broken.ts[i] = broken.ts[13] + 1000.0 * static_cast<double>(i - 13);
    // This repeat has to follow the loop, which would otherwise write over rows 21 and 22. The two
    // runs hold four duplicate steps in all, too few for the issue on the total.
    repeat(broken, 20, 2);
    EXPECT_EQ(listing(broken.analyze()), "duplicate_timestamps[10-12] duplicate_timestamps[20-22]");

    // Ten scattered duplicate steps in 100 rows reach the total threshold of max(1 %, 10).
    Track scattered(100);
    // Rows 4, 13 and so on up to 85 are each copied to the row after them, which gives ten
    // separate pairs and no run of three. The issue then spans from the first pair to the last,
    // rows 4 to 86, and its count gives duplicate steps, not points.
    for (std::size_t k = 0; k < 10; ++k) scattered.ts[5 + 9 * k] = scattered.ts[4 + 9 * k];
    r = scattered.analyze();
    ASSERT_EQ(listing(r), "duplicate_timestamps[4-86]");
    EXPECT_EQ(r.issues[0].count, 10u);
    EXPECT_EQ(r.issues[0].evidence, (std::map<std::string, double>{{"duplicateCount", 10.0}, {"duplicateRatio", 0.1}}));
    Track nine(100);
    // Nine pairs are still 9 % of the rows, but the floor of ten applies, so nothing is reported.
    for (std::size_t k = 0; k < 9; ++k) nine.ts[5 + 9 * k] = nine.ts[4 + 9 * k];
    EXPECT_EQ(listing(nine.analyze()), "");
}

TEST(LogIntegrityTest, LargeTimeGaps) {
    // Cadence, gap length, reported.
    struct Case {
        double cadence;
        double gap;
        bool reported;
        double threshold;
    };
    // The threshold is 100 times the cadence, but at least 60000 ms, and reaching it is enough. At
    // 1000 ms it is 100000, so a gap of 80 s passes; at 500 ms the product is 50000 and the floor
    // of 60000 takes over.
    const Case cases[] = {
        {1000.0, 80000.0, false, 100000.0},
        {1000.0, 100000.0, true, 100000.0},
        {500.0, 60000.0, true, 60000.0},
        {500.0, 59999.0, false, 60000.0},
    };
    for (const Case& c : cases) {
        Track track(200, c.cadence);
        // Moving the second half by gap minus cadence makes the step from row 99 to row 100
        // exactly c.gap and leaves the other steps, and so the median, as they were.
        for (std::size_t i = 100; i < 200; ++i) track.ts[i] += c.gap - c.cadence;
        track.with_sog = false;
        const LogIntegrityResult r = track.analyze();
        EXPECT_EQ(r.baseline_cadence_ms, c.cadence);
        EXPECT_EQ(listing(r), c.reported ? "large_time_gap[99-100]" : "") << c.cadence << " " << c.gap;
        if (c.reported) {
            EXPECT_EQ(r.issues[0].evidence, (std::map<std::string, double>{{"gapMs", c.gap}, {"thresholdMs", c.threshold}}));
            // The same track with the flag set shows that the context alone silences the issue.
            track.context.ignore_large_time_gaps = true;
            EXPECT_EQ(listing(track.analyze()), "");
        }
    }
    // The median of an even number of steps is the mean of the middle two.
    Track even(5);
    // The steps are 1000, 1000, 3000 and 4000 ms; the middle two average 2000.
    even.ts = {kT0, kT0 + 1000, kT0 + 2000, kT0 + 5000, kT0 + 9000};
    EXPECT_EQ(even.analyze().baseline_cadence_ms, 2000.0);
}

TEST(LogIntegrityTest, InvalidCoordinates) {
    struct Case {
        std::size_t rows;
        std::size_t invalid;
        uint32_t dropped;
        uint32_t source_rows;
        bool reported;
        double threshold;
    };
    // The threshold is 0.1 % of the rows, rounded up and held between 3 and 20. For 25000 source
    // rows the share would be 25, so the upper limit of 20 applies: 19 invalid rows pass, and one
    // dropped by the caller tips the balance.
    const Case cases[] = {
        {999, 3, 0, 0, true, 3.0},     // ceil(0.999) raised to 3
        {999, 2, 0, 0, false, 3.0},
        {999, 2, 1, 0, true, 3.0},     // rows the caller dropped count too
        {999, 19, 0, 25000, false, 20.0},
        {999, 19, 1, 25000, true, 20.0},
    };
    for (const Case& c : cases) {
        Track track(c.rows);
        track.with_sog = false;
        for (std::size_t k = 0; k < c.invalid; ++k) {
            // Latitude and longitude both zero count as invalid although each is within its range.
            // The rows are 20 apart, so valid points surround each of them.
            track.lat[10 + 20 * k] = 0.0;
            track.lon[10 + 20 * k] = 0.0;
        }
        track.context.invalid_coordinate_count = c.dropped;
        track.context.source_row_count = c.source_rows;
        const LogIntegrityResult r = track.analyze();
        // The issue covers the whole log, rows 0 to 998, rather than the span between the first
        // and last bad row, since rows dropped by the caller have no index.
        EXPECT_EQ(listing(r), c.reported ? "invalid_coordinates_discarded[0-998]" : "") << c.invalid << " " << c.dropped;
        if (c.reported) {
            EXPECT_EQ(r.issues[0].count, c.invalid + c.dropped);
            EXPECT_EQ(r.issues[0].evidence.at("thresholdCount"), c.threshold);
            // sourceRows is the larger of the rows present and the count the caller gives, so a
            // source count of 0 falls back to 999.
            EXPECT_EQ(r.issues[0].evidence.at("sourceRows"), std::max<double>(999.0, c.source_rows));
        }
    }
    // A last row the source cut short is noted on its point.
    Track cut(20);
    cut.context.truncated_last_row = true;
    EXPECT_EQ(listing(cut.analyze()), "truncated_last_row[19-19]");
    EXPECT_TRUE(metadata_marks_truncated_last_row(parse_or_die(R"({"sourceLastRowTruncated":true})")));
    // The flag must be a real boolean; a string does not count as true.
    EXPECT_FALSE(metadata_marks_truncated_last_row(parse_or_die(R"({"sourceLastRowTruncated":"yes"})")));

    // The edges of the valid range are valid.
    Track edges(10);
    edges.with_sog = false;
    // The last pair has latitude 0 with a nonzero longitude, which is valid; it takes both to be
    // zero to discard a point.
    const double poles[][2] = {{90.0, 10.0}, {-90.0, 10.0}, {10.0, 180.0}, {10.0, -180.0}, {0.0, 1.0}};
    for (std::size_t k = 0; k < 5; ++k) {
        edges.lat[k] = poles[k][0];
        edges.lon[k] = poles[k][1];
    }
    for (std::size_t k = 0; k < 5; ++k) edges.ts[k] = kT0 + 200000.0 * static_cast<double>(k);  // no speed checks
    EXPECT_EQ(issues_with(edges.analyze(), kInvalidCoordinatesDiscarded).size(), 0u);
}

TEST(LogIntegrityTest, OrderingAndTheListingLimit) {
    // 61 impossible SOG values, one every other row.
    Track track(122);
    for (std::size_t i = 0; i < 122; i += 2) track.sog[i] = 200.0f;
    // The value is one millisecond below the clock's lower bound. It sits on the last row, so it
    // causes a single step back and no step forward.
    track.ts[121] = 946684799999.0;  // one error, listed first
    LogIntegrityResult r = track.analyze();
    ASSERT_EQ(r.issues.size(), 50u);
    EXPECT_EQ(r.issues[0].code, kImplausibleClock);
    EXPECT_EQ(r.max_severity, "error");
    EXPECT_EQ(r.issues[1].start_index, 0u);
    // The error takes the first place, which leaves 49 for the SOG issues at rows 0, 2 and so on
    // up to 96. The counts are taken over all issues, listed or not: 61 + 1 + 1 = 63, of which 13
    // are omitted.
    EXPECT_EQ(r.issues[49].start_index, 96u);
    EXPECT_EQ(r.issue_counts.at(std::string(kImpossibleRecordedSog)), 61u);
    EXPECT_EQ(r.issue_counts.at(std::string(kImplausibleClock)), 1u);
    // The clock step back from the last row is no reversal only if it is small: here it is huge.
    EXPECT_EQ(r.issue_counts.at(std::string(kClockReversal)), 1u);
    EXPECT_EQ(r.omitted_issue_count, 63u - 50u);
    EXPECT_EQ(severity_rank("error"), 3);
    EXPECT_EQ(severity_rank("likely_glitch"), 2);
    EXPECT_EQ(severity_rank("review"), 1);
    // The match is case sensitive, and a name it does not know ranks below the known ones.
    EXPECT_EQ(severity_rank("Error"), 0);
}

TEST(LogIntegrityTest, MetadataClassifiers) {
    struct Case {
        std::string_view metadata;
        bool ignores_gaps;
        std::string_view role;
    };
    // The camelCase key decides when it holds a usable value, even false; an empty string or a
    // wrong type falls through to the snake_case key. For the projection flag 1 counts as true. A
    // non-empty logKind likewise settles the role before sourceType is looked at. A log name that
    // speaks of marks is not enough alone: the team name has to fit too, as RC and Pin do and GER
    // does not.
    const Case cases[] = {
        {R"({})", false, "racing_boat"},
        {R"("mark")", false, "racing_boat"},
        {R"({"isVtkRtkMarkProjection":true})", true, "auxiliary"},
        {R"({"is_vtk_rtk_mark_projection":1})", true, "auxiliary"},
        {R"({"isVtkRtkMarkProjection":false,"is_vtk_rtk_mark_projection":true})", false, "racing_boat"},
        {R"({"fileSource":"Velocitek RTK Mark"})", true, "auxiliary"},
        {R"({"fileSource":"","file_source":"racesense-mark"})", true, "auxiliary"},
        {R"({"fileSource":5,"file_source":"racesense-mark"})", true, "auxiliary"},
        {R"({"sailingClass":"RaceSense Mark"})", true, "auxiliary"},
        {R"({"fileSource":"Vakaros API","sailingClass":"Mark"})", true, "auxiliary"},
        {R"({"fileSource":"vakaros","sailingClass":"Mark"})", false, "auxiliary"},
        {R"({"logName":"Velocitek Marks","teamName":"RC"})", true, "auxiliary"},
        {R"({"title":"velocitek_marks","team_name":"Pin"})", true, "auxiliary"},
        {R"({"logName":"Velocitek Marks","teamName":"GER"})", false, "racing_boat"},
        {R"({"isVkxRaceSenseMark":1})", false, "auxiliary"},
        {R"({"logKind":"Race Committee"})", false, "auxiliary"},
        {R"({"log_kind":"","sourceType":"support boat"})", false, "auxiliary"},
        {R"({"logKind":"boat","sourceType":"coach"})", false, "racing_boat"},
        {R"({"sailingClass":"49er"})", false, "racing_boat"},
    };
    for (const Case& c : cases) {
        const json::Value metadata = parse_or_die(c.metadata);
        // The two answers are separate: in this table each log whose gaps are ignored is
        // auxiliary, but several auxiliary logs still have their gaps reported.
        EXPECT_EQ(metadata_ignores_large_time_gaps(metadata), c.ignores_gaps) << c.metadata;
        EXPECT_EQ(metadata_participant_role(metadata), c.role) << c.metadata;
    }
}

TEST(LogIntegrityTest, ContextContract) {
    auto empty = json::decode_text<LogIntegrityContext>("{}");
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, LogIntegrityContext{});
    // In the array form trailing elements may be missing, but not the first, so "[null]" passes
    // and "[]" fails. null is accepted for now but not for the boolean, and 4294967296 is one more
    // than a u32 can hold.
    testing::expect_text_outcomes<LogIntegrityContext>({
        {R"({"nowMs":1.5,"ignoreLargeTimeGaps":true,"invalidCoordinateCount":2,"sourceRowCount":3})", "ok"},
        {"[null]", "ok"},
        {"[1,false,0,0]", "ok"},
        {"[]", "invalid length 0, expected struct LogIntegrityContext with 5 elements at line 1 column 2"},
        {R"({"ignoreLargeTimeGaps":null})", "invalid type: null, expected a boolean at line 1 column 27"},
        {R"({"invalidCoordinateCount":4294967296})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 36"},
    });
    auto full = json::decode_text<LogIntegrityContext>("[5,true,2,3]");
    ASSERT_TRUE(full);
    // The order is now, ignore flag, invalid count, source rows. The fifth element, the truncation
    // flag, is left out and keeps its default.
    EXPECT_EQ(*full, (LogIntegrityContext{5.0, true, 2, 3}));
    auto cut = json::decode_text<LogIntegrityContext>(R"({"truncatedLastRow":true})");
    ASSERT_TRUE(cut);
    EXPECT_TRUE(cut->truncated_last_row);
}

// A latitude's sine and cosine found together, and the haversine distance over them, answer the
// bits of those found apart.
TEST(LogIntegrityTest, TrigGivenHaversineAnswersTheSameBits) {
    // Includes both zeros, the poles, a latitude out of range, NaN and infinity, so the two ways
    // of computing must also agree where the input makes no sense.
    std::vector<double> lats = {0.0, -0.0, 1e-9, 45.0, -45.0, 89.999999, 90.0, -90.0, 91.0, NAN, INFINITY};
    std::vector<double> lons = {0.0, 179.9999, -180.0, 180.0, 360.5, -0.0, NAN};
    // The fixed seed gives the same pairs on each run of a build, so a failure can be repeated.
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> lat_of(-90.0, 90.0);
    std::uniform_real_distribution<double> lon_of(-180.0, 180.0);
    std::uniform_real_distribution<double> step_of(-0.001, 0.001);
    struct Pair {
        double lat1, lon1, lat2, lon2;
    };
    std::vector<Pair> pairs;
    for (double a : lats) {
        for (double b : lons) {
            // The second longitude is picked by the number of pairs so far, which cycles through
            // the list without a fourth loop: 11 * 7 * 11 = 847 pairs.
            for (double c : lats) pairs.push_back({a, b, c, lons[pairs.size() % lons.size()]});
        }
    }
    // Steps of a tenth of a second at sea, the case the integrity analysis repeats.
    for (int k = 0; k < 20000; ++k) {
        const double lat = lat_of(random);
        const double lon = lon_of(random);
        // Each round adds a near pair, at most 0.001 degrees or about 111 m apart in latitude, and
        // a pair drawn from the whole globe.
        pairs.push_back({lat, lon, lat + step_of(random), lon + step_of(random)});
        pairs.push_back({lat, lon, lat_of(random), lon_of(random)});
    }
    for (const Pair& p : pairs) {
        const geo::LatitudeTrig t1 = geo::latitude_trig(p.lat1);
        const geo::LatitudeTrig t2 = geo::latitude_trig(p.lat2);
        // The sine and cosine found together are those found apart, which the bearing used.
        const double phi = p.lat1 * geo::kRadiansPerDegree;
        // Comparing the bits is stricter than comparing doubles, which would take 0.0 and -0.0 as
        // equal, and it also lets a NaN match the same NaN, which == never does.
        EXPECT_EQ(std::bit_cast<uint64_t>(t1.sin), std::bit_cast<uint64_t>(std::sin(phi))) << p.lat1;
        EXPECT_EQ(std::bit_cast<uint64_t>(t1.cos), std::bit_cast<uint64_t>(std::cos(phi))) << p.lat1;
        // The overload given the two latitudes' trig is held against the one that takes just the
        // coordinates. t1 must belong to lat1 and t2 to lat2.
        EXPECT_EQ(std::bit_cast<uint64_t>(geo::haversine_distance_m(p.lat1, p.lon1, p.lat2, p.lon2, t1, t2)),
                  std::bit_cast<uint64_t>(geo::haversine_distance_m(p.lat1, p.lon1, p.lat2, p.lon2)))
            << p.lat1 << " " << p.lon1 << " " << p.lat2 << " " << p.lon2;
    }
}

}  // namespace
}  // namespace tillerwise::core::log_integrity
