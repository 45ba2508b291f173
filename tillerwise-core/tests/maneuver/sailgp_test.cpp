// The SailGP transition and invert-timing kernels on small logs built here.

#include "maneuver/sailgp_invert_timing.hpp"
#include "maneuver/sailgp_transitions.hpp"
#include "tests/maneuver/packed_fixture.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace tillerwise::core::maneuver {
namespace {

using testing::Packer;

// Runs two kernels on hand-made logs packed into their request format and pins the codes, times
// and counts they return. The first group scans mode, heel and ride height for mode rises,
// checking result rows, diagnostics and run statistics. The second pairs an event's flip time with
// a zero crossing of the CA1 angle inside the maneuver window. Times are in milliseconds, NAN
// marks a missing sample, and the vectors of one log run parallel, one entry per row. Both groups
// also compare the error texts of rejected requests word for word.
struct SgpLog {
    std::vector<double> ts, mode, heel, ride;
};

// The row count comes from ts alone, so a shorter vector in another column makes the kernel reject
// the request. The optional heel_deg_windward stays unset. The bytes are moved out last, because a
// column packed after that would be missing from the request.
SailGpTransitionPackedRequest sgp_request(const SgpLog& log) {
    Packer p;
    SailGpTransitionPackedRequest r;
    r.row_count = log.ts.size();
    r.columns.ts = p.f64(log.ts);
    r.columns.sailgpmode = p.f64(log.mode);
    r.columns.heel_windward = p.f64(log.heel);
    r.columns.length_rh_lw_mm = p.f64(log.ride);
    r.packed_bytes = std::move(p.bytes);
    return r;
}

// Keeps the returned order, so a comparison also pins which scanned row gave which reason.
std::vector<int> sgp_reasons(const SailGpTransitionResult& r) {
    std::vector<int> out;
    for (const auto& d : r.diagnostics) out.push_back(d.reasonCode);
    return out;
}

TEST(ManeuverSailGpTransitions, HeelCrossingPlacesAnH2ToH1) {
    // Ride height stays at 100, so heel alone can place the event. It goes from 2 to 6 between
    // rows 2 and 3 and passes 4 halfway: 2000 + (4 - 2) / (6 - 2) * 1000 = 2500.
    SgpLog log{{0, 1000, 2000, 3000, 4000, 5000}, {1, 1, 1, 2, 2, 2}, {2, 2, 2, 6, 6, 6}, {100, 100, 100, 100, 100, 100}};
    auto result = compute_maneuver_sailgp_transitions_packed(sgp_request(log));
    ASSERT_TRUE(result) << result.error();
    ASSERT_EQ(result->rows.size(), 1u);
    const auto& r = result->rows[0];
    EXPECT_EQ(r.typeCode, 1);
    EXPECT_EQ(r.boundaryCode, 4);
    EXPECT_DOUBLE_EQ(r.eventTs, 2500);
    // The candidate is the last row still in mode 1; eventTs is the interpolated crossing after
    // it.
    EXPECT_EQ(r.candidateTs, 2000);
    EXPECT_EQ(r.sourceIndex, 2);
    EXPECT_EQ(r.modeFrom, 1);
    EXPECT_EQ(r.modeTo, 2);
    // Five seconds before the event, not cut off at the start of the log.
    EXPECT_DOUBLE_EQ(r.windowStartTs, -2500);
    EXPECT_EQ(r.preUnstableMs, 0);
    EXPECT_TRUE(std::isnan(r.firstViolationTs));
    // Six rows give five diagnostics, since the last row has no later mode to compare with. Row 2,
    // where the mode rises, gets 0 for a kept transition.
    EXPECT_EQ(sgp_reasons(*result), (std::vector<int>{3, 3, 0, 3, 3}));
    EXPECT_EQ(result->profile.stats.finiteRows, 5u);
    EXPECT_EQ(result->profile.stats.totalRows, 5u);
    EXPECT_EQ(result->profile.stats.keptH2h1, 1u);
}

TEST(ManeuverSailGpTransitions, ReasonsOfTheScan) {
    // Short window, then absent future modes.
    SgpLog gaps{{0, 6000, 7000, 8000, 9000, 20000}, {1, 1, NAN, NAN, NAN, 2}, {2, 2, 2, 2, 2, 6}, {100, 100, 100, 100, 100, 100}};
    auto a = compute_maneuver_sailgp_transitions_packed(sgp_request(gaps));
    ASSERT_TRUE(a);
    // Row 0 has its next sample 6 s away and gets 1. Row 1 has close neighbours, but their modes
    // are NAN, which gives 2. The NAN rows add no diagnostics of their own.
    EXPECT_EQ(sgp_reasons(*a), (std::vector<int>{1, 2}));
    EXPECT_EQ(a->diagnostics[0].modeTo, kNoI32Value);
    // 1 then modes averaging 2.5: H2->F; the H1->F after it was not steady (heel says H2).
    SgpLog rise{{0, 1000, 2000}, {1, 2, 3}, {2, 2, 2}, {100, 100, 100}};
    auto b = compute_maneuver_sailgp_transitions_packed(sgp_request(rise));
    ASSERT_TRUE(b);
    EXPECT_EQ(sgp_reasons(*b), (std::vector<int>{0, 6}));
    ASSERT_EQ(b->rows.size(), 1u);
    EXPECT_EQ(b->rows[0].typeCode, 3);
    EXPECT_EQ(b->rows[0].boundaryCode, 0);
    // No boundary places this event, so it takes the time of its candidate row.
    EXPECT_EQ(b->rows[0].eventTs, 0);
    // The rejected event is at 1000 and its steady span reaches back 5 s to -4000. Heel is 2
    // throughout, so all 5000 ms are in violation and the first violation is the start of the
    // span, before the log begins.
    EXPECT_EQ(b->diagnostics[1].preUnstableMs, 5000);
    EXPECT_EQ(b->diagnostics[1].firstViolationTs, -4000);
    EXPECT_TRUE(std::isnan(b->diagnostics[1].windowStartTs));
    // With no pre-stable span nothing is rejected for instability.
    auto no_stable = sgp_request(rise);
    no_stable.pre_stable_sec = 0;
    auto c = compute_maneuver_sailgp_transitions_packed(std::move(no_stable));
    ASSERT_TRUE(c);
    EXPECT_EQ(sgp_reasons(*c), (std::vector<int>{0, 0}));
    // A time gap ends the first forward window; a second H2->H1 3 s later is a duplicate.
    SgpLog dup{{0, 1000, NAN, 3000, 4000, 5000, 6000, 7000, 8000},
               {1, 2, 2, 1, 2, 2, 2, 2, 2},
               {2, 6, 6, 2, 6, 6, 6, 6, 6},
               std::vector<double>(9, 100)};
    auto d = compute_maneuver_sailgp_transitions_packed(sgp_request(dup));
    ASSERT_TRUE(d);
    ASSERT_GE(d->diagnostics.size(), 3u);
    EXPECT_EQ(d->diagnostics[0].reasonCode, 0);
    EXPECT_EQ(d->diagnostics[1].reasonCode, 1);
    // The row with the NAN time gets no diagnostic, so index 2 belongs to the row at 3000. Its
    // heel crossing is at 3500, against 500 for the first.
    EXPECT_EQ(d->diagnostics[2].reasonCode, 5);
    EXPECT_EQ(d->diagnostics[2].typeCode, 1);
    EXPECT_EQ(d->profile.stats.duplicate, 1u);
}

TEST(ManeuverSailGpTransitions, ModesThatNeverRiseStopEarly) {
    SgpLog log{{0, 1000, 2000, 3000}, {3, 2, NAN, 1}, {2, 2, 2, 2}, {100, 100, 100, 100}};
    auto result = compute_maneuver_sailgp_transitions_packed(sgp_request(log));
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->rows.empty());
    // One record stands for the whole log, so it has no mode to start from.
    ASSERT_EQ(result->diagnostics.size(), 1u);
    EXPECT_EQ(result->diagnostics[0].reasonCode, 7);
    EXPECT_EQ(result->diagnostics[0].modeFrom, kNoI32Value);
    EXPECT_TRUE(result->profile.stats.earlyNoUpwardModeStep);
    EXPECT_EQ(result->profile.stats.finiteRows, 3u);
}

TEST(ManeuverSailGpTransitions, H2H1ThenH1FSynthesisesH2F) {
    std::vector<double> ts, mode, heel, ride;
    for (int k = 0; k <= 9; ++k) {
        ts.push_back(k * 1000.0);
        // Mode 1 lasts one row, mode 2 four rows and mode 3 five. Heel passes 4 in the first
        // second and ride height jumps between 4000 and 5000, so each rise has a boundary of its
        // own.
        const int m = k == 0 ? 1 : k <= 4 ? 2 : 3;
        mode.push_back(m);
        heel.push_back(m == 1 ? 2 : 6);
        ride.push_back(m == 3 ? 1000 : 100);
    }
    auto result = compute_maneuver_sailgp_transitions_packed(sgp_request({ts, mode, heel, ride}));
    ASSERT_TRUE(result) << result.error();
    ASSERT_EQ(result->rows.size(), 3u);
    const auto& h2h1 = result->rows[0];
    const auto& synth = result->rows[1];
    const auto& h1f = result->rows[2];
    EXPECT_EQ(h2h1.typeCode, 1);
    EXPECT_DOUBLE_EQ(h2h1.eventTs, 500);
    EXPECT_EQ(h1f.typeCode, 2);
    EXPECT_EQ(h1f.boundaryCode, 1);  // ride height 400 mm, the first crossing in time
    // 4000 + (400 - 100) / (1000 - 100) * 1000 = 4333.333.
    EXPECT_NEAR(h1f.eventTs, 4333.333, 1e-3);
    // The 5 s span starts at -666.667 and heel is below 4 until 500, which makes 1166.667 ms. That
    // much is tolerated, unlike the full 5000 ms in the scan test.
    EXPECT_NEAR(h1f.preUnstableMs, 1166.667, 1e-3);
    EXPECT_EQ(synth.typeCode, 3);
    EXPECT_TRUE(synth.synthesized);
    EXPECT_EQ(synth.modeFrom, 1);
    EXPECT_EQ(synth.modeTo, 3);
    // The synthesised row takes its start from the H2->H1 and its end mode from the H1->F. It has
    // no boundary or steadiness figure of its own, hence code 0 and NAN.
    EXPECT_EQ(synth.eventTs, h2h1.eventTs);
    EXPECT_EQ(synth.candidateTs, h2h1.candidateTs);
    EXPECT_EQ(synth.boundaryCode, 0);
    EXPECT_TRUE(std::isnan(synth.preUnstableMs));
    EXPECT_EQ(result->profile.stats.synthesizedH2f, 1u);
    EXPECT_EQ(result->profile.stats.kept, 3u);
    EXPECT_EQ(result->profile.stats.keptH2f, 1u);
}

TEST(ManeuverSailGpTransitions, DiagnosticsAreCappedAt256) {
    SgpLog log;
    for (int k = 0; k < 600; ++k) {
        log.ts.push_back(k * 1000.0);
        // The rise on the last row prevents the early stop, which would leave a single diagnostic.
        log.mode.push_back(k == 599 ? 2 : 1);
        log.heel.push_back(2);
        log.ride.push_back(100);
    }
    auto result = compute_maneuver_sailgp_transitions_packed(sgp_request(log));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->diagnostics.size(), 256u);
    EXPECT_EQ(result->profile.diagnosticsReturned, 256u);
    // The cap limits what is returned while the profile still accounts for the rest: 256 + 343 =
    // 599.
    EXPECT_EQ(result->profile.diagnosticsTruncated, 599u - 256u);
}

TEST(ManeuverSailGpTransitions, ChecksAndTheOptionalHeelColumn) {
    SailGpTransitionPackedRequest huge;
    // One past the largest 32-bit count. No column is set, so this message shows that the count is
    // tested first.
    huge.row_count = uint64_t{1} << 32;
    EXPECT_EQ(compute_maneuver_sailgp_transitions_packed(huge).error(),
              "SailGP transition row count exceeds supported packed response length.");
    SgpLog log{{0, 1000}, {1, 2}, {NAN, NAN}, {100, 100}};
    auto request = sgp_request(log);
    request.columns.heel_deg_windward = request.columns.ts;
    // Shortens the descriptor alone: once present, the optional column must meet the same length
    // rule.
    request.columns.heel_deg_windward->length = 1;
    EXPECT_EQ(compute_maneuver_sailgp_transitions_packed(request).error(),
              "Maneuver column heel_deg_windward length 1 is shorter than row count 2.");
    request.columns.length_rh_lw_mm.type = "uint8";
    request.columns.heel_deg_windward.reset();
    EXPECT_EQ(compute_maneuver_sailgp_transitions_packed(request).error(),
              "Maneuver column length_rh_lw_mm has unsupported type 'uint8'.");
}

// ---- invert timing ---------------------------------------------------------------------------

struct InvertEvents {
    std::vector<double> type, source, flip, start, end;
};

// Packs two tables into one buffer: samples counted by ts and events counted by e.type.
SailGpInvertTimingPackedRequest invert_request(const std::vector<double>& ts, const std::vector<double>& ca1,
                                               const InvertEvents& e) {
    Packer p;
    SailGpInvertTimingPackedRequest r;
    r.row_count = ts.size();
    r.event_count = e.type.size();
    r.columns.ts = p.f64(ts);
    r.columns.angle_ca1_deg = p.f64(ca1);
    r.columns.event_type_code = p.f64(e.type);
    r.columns.event_source_index = p.f64(e.source);
    r.columns.event_ts = p.f64(e.flip);
    r.columns.maneuver_start_ts = p.f64(e.start);
    r.columns.maneuver_end_ts = p.f64(e.end);
    r.packed_bytes = std::move(p.bytes);
    return r;
}

TEST(ManeuverSailGpInvertTiming, OneRecordPerEventInOrder) {
    const std::vector<double> ts{0, 1000, 2000, 3000, 4000};
    const std::vector<double> ca1{2, -2, -1, 1, 1};  // crossings at 500 and 2500
    InvertEvents e;
    // p, q and r are the flip time, window start and window end.
    auto add = [&](double type, double source, double p, double q, double r) {
        e.type.push_back(type);
        e.source.push_back(source);
        e.flip.push_back(p);
        e.start.push_back(q);
        e.end.push_back(r);
    };
    add(3, 5, 400, 0, 1000);        // unsupported type
    add(1.4, 1e10, 400, 0, 1000);   // a tack; 0.1 s
    add(2, NAN, 400, 1000, 1000);   // empty window
    add(2, 7, 1500, 0, 1000);       // flip outside the window
    add(1, 8, 1500, 0, 3000);       // two crossings 1000 ms away: the earlier
    add(1, 9, NAN, 0, 1000);        // no flip time
    add(2, 10, 3500, 3000, 4000);   // no crossing inside
    auto result = compute_maneuver_sailgp_invert_timing_packed(invert_request(ts, ca1, e));
    ASSERT_TRUE(result) << result.error();
    ASSERT_EQ(result->rows.size(), 7u);
    std::vector<int> reasons;
    for (const auto& r : result->rows) reasons.push_back(r.reasonCode);
    // A failed event still gets a row, so positions here match event indexes.
    EXPECT_EQ(reasons, (std::vector<int>{5, 0, 1, 1, 0, 2, 3}));
    EXPECT_EQ(result->rows[1].typeCode, 1);
    // A source index of 1e10 is clamped to the int32 maximum, and NAN becomes -1.
    EXPECT_EQ(result->rows[1].sourceIndex, INT32_MAX);
    EXPECT_DOUBLE_EQ(result->rows[1].ca1FlipTs, 500);
    EXPECT_NEAR(result->rows[1].invertTimeSec, 0.1, 1e-12);
    EXPECT_EQ(result->rows[2].sourceIndex, -1);
    EXPECT_DOUBLE_EQ(result->rows[4].ca1FlipTs, 500);
    // Both crossings are equally far from 1500; the earlier gives (500 - 1500) / 1000, negative
    // because CA1 flipped first.
    EXPECT_DOUBLE_EQ(result->rows[4].invertTimeSec, -1.0);
    EXPECT_TRUE(std::isnan(result->rows[6].ca1FlipTs));
    EXPECT_EQ(result->rows[6].eventIndex, 6);
    EXPECT_EQ(result->invertTwaSource, "twa_sgp_deg");
    EXPECT_EQ(result->ca1Source, "unknown");
    const auto& stats = result->profile.stats;
    EXPECT_EQ(stats.inputCount, 7u);
    // The outcome counts add up to the seven inputs: 2 + 2 + 1 + 1 + 1.
    EXPECT_EQ(stats.computed, 2u);
    EXPECT_EQ(stats.invalidWindow, 2u);
    EXPECT_EQ(stats.unsupportedType, 1u);
    EXPECT_EQ(stats.missingCrossing, 1u);
    EXPECT_EQ(stats.missingCa1, 1u);
    EXPECT_EQ(result->profile.count, 2u);
}

TEST(ManeuverSailGpInvertTiming, AZeroSampleIsACrossingAndChecksComeFirst) {
    InvertEvents e{{2}, {3}, {1200}, {0}, {2000}};
    auto result = compute_maneuver_sailgp_invert_timing_packed(invert_request({0, 1000, 2000}, {1, 0, 1}, e));
    ASSERT_TRUE(result);
    // CA1 touches zero without changing sign, and the sample's own time is the crossing.
    EXPECT_DOUBLE_EQ(result->rows[0].ca1FlipTs, 1000);
    EXPECT_NEAR(result->rows[0].invertTimeSec, -0.2, 1e-12);

    auto none = compute_maneuver_sailgp_invert_timing_packed(invert_request({0, 1000}, {1, 1}, InvertEvents{}));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->rows.empty());
    SailGpInvertTimingPackedRequest huge;
    huge.row_count = 10;
    huge.event_count = uint64_t{1} << 32;
    EXPECT_EQ(compute_maneuver_sailgp_invert_timing_packed(huge).error(),
              "SailGP invert timing counts exceed supported packed response length.");
    auto short_events = invert_request({0, 1000}, {1, 1}, e);
    short_events.event_count = 2;
    // The column check says "row count" for event columns too; the 2 is the event count.
    EXPECT_EQ(compute_maneuver_sailgp_invert_timing_packed(short_events).error(),
              "Maneuver column event_type_code length 1 is shorter than row count 2.");
    auto one = invert_request({0}, {1}, e);
    EXPECT_EQ(compute_maneuver_sailgp_invert_timing_packed(one).error(),
              "SailGP invert timing row count must be at least two.");
}

}  // namespace
}  // namespace tillerwise::core::maneuver
