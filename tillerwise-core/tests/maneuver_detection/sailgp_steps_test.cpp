// The SailGP transition and invert-timing steps over resident logs: which columns they need,
// how the heel column is chosen, the aligned-length failures, the rejection counts and the
// position of each event's timing row.

#include "analyses/maneuver_detection/sailgp_steps.hpp"
#include "tests/maneuver_detection/steps_fixture.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace tillerwise::core::session {
using namespace analyses;
using namespace diagnostics;

using namespace model;

namespace {

using testing::step_column;
using testing::step_log;
using testing::StepColumns;

// One H2->H1 on the heel crossing at 2500 ms; the other rows are rejected as "future_not_higher".
const StepColumns kSgpColumns = {{"ts", {0, 1000, 2000, 3000, 4000, 5000}},
                                 {"sailgpmode", {1, 1, 1, 2, 2, 2}},
                                 {"heel_windward", {2, 2, 2, 6, 6, 6}},
                                 {"length_rh_lw_mm", {100, 100, 100, 100, 100, 100}}};

// The columns are taken by value, so erasing from them leaves the shared constants as they were. A
// key that is not found changes nothing.
StepColumns sgp_without(const std::string& key, StepColumns columns = kSgpColumns) {
    std::erase_if(columns, [&](const auto& c) { return c.first == key; });
    return columns;
}

TEST(ManeuverSailGpTransitionStep, KeptTransitionsAndRejectionsByReason) {
    const std::vector<double> ts = step_column(kSgpColumns, "ts");
    auto r = detect_sailgp_transitions(step_log(kSgpColumns), ts, ManeuverDetectionConfig{});
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(r->transitions.size(), 1u);
    // The mode steps from 1 to 2 between 2000 and 3000 ms, where the heel rises from 2 to 6. The
    // event falls halfway, at 2500, where a straight line between the two rows reaches 4.
    EXPECT_EQ(r->transitions[0].typeCode, 1);
    EXPECT_DOUBLE_EQ(r->transitions[0].eventTs, 2500);
    // Six rows give five diagnostics, one for each row that has a successor: one kept and four
    // rejected. The kept one does not appear in the rejection counts.
    EXPECT_EQ(r->diagnostic_count, 5u);
    EXPECT_EQ(r->rejection_counts, (std::map<std::string, uint64_t>{{"future_not_higher", 4}}));

    // The heel in degrees alone stands in for the heel column and is passed under its own
    // name as well: the same transitions.
    StepColumns deg_only = sgp_without("heel_windward");
    // The same heel values under the other name, so a different event time could come just from
    // the choice of column.
    deg_only.emplace_back("heel_deg_windward", std::vector<double>{2, 2, 2, 6, 6, 6});
    auto d = detect_sailgp_transitions(step_log(deg_only), ts, ManeuverDetectionConfig{});
    ASSERT_TRUE(d) << d.error().message;
    ASSERT_EQ(d->transitions.size(), 1u);
    EXPECT_DOUBLE_EQ(d->transitions[0].eventTs, 2500);

    // The settings reach the kernel: without a pre-stable span the H1->F after an H2->F is
    // no longer rejected for instability.
    const StepColumns rise = {{"ts", {0, 1000, 2000}},
                              {"sailgpmode", {1, 2, 3}},
                              {"heel_windward", {2, 2, 2}},
                              {"length_rh_lw_mm", {100, 100, 100}}};
    const std::vector<double> rise_ts = step_column(rise, "ts");
    auto unstable = detect_sailgp_transitions(step_log(rise), rise_ts, ManeuverDetectionConfig{});
    ASSERT_TRUE(unstable);
    // The mode rises twice, 1 to 2 and 2 to 3, and one of the two steps is rejected under the
    // default settings.
    EXPECT_EQ(unstable->rejection_counts, (std::map<std::string, uint64_t>{{"pre_instability", 1}}));
    ManeuverDetectionConfig no_stable_span;
    // Both spans are set to 0 before the second run. The same rows then give two transitions and
    // no rejection, which shows that the step passes its configuration on.
    no_stable_span.sail_gp_transition_pre_stable_sec = 0;
    no_stable_span.sail_gp_transition_pre_hiccup_max_sec = 0;
    auto stable = detect_sailgp_transitions(step_log(rise), rise_ts, no_stable_span);
    ASSERT_TRUE(stable);
    EXPECT_TRUE(stable->rejection_counts.empty());
    EXPECT_EQ(stable->transitions.size(), 2u);
}

TEST(ManeuverSailGpTransitionStep, MissingColumnsAndShortLogsGiveTheEmptyResult) {
    const std::vector<double> ts = step_column(kSgpColumns, "ts");
    // A missing column is a success with an empty result and not an error, because a log may
    // simply lack these channels. Without "heel_windward" the result is empty just because this
    // log has no "heel_deg_windward" to take its place.
    for (const std::string missing : {"sailgpmode", "length_rh_lw_mm", "heel_windward"}) {
        auto r = detect_sailgp_transitions(step_log(sgp_without(missing)), ts, ManeuverDetectionConfig{});
        ASSERT_TRUE(r) << missing;
        EXPECT_TRUE(r->transitions.empty()) << missing;
        EXPECT_EQ(r->diagnostic_count, 0u) << missing;
        EXPECT_TRUE(r->rejection_counts.empty()) << missing;
    }
    // The columns are all present, but a single row has no later row to compare with, so not even
    // a diagnostic is counted.
    const StepColumns one_row = {{"ts", {0}}, {"sailgpmode", {1}}, {"heel_windward", {2}}, {"length_rh_lw_mm", {1}}};
    auto one = detect_sailgp_transitions(step_log(one_row), std::vector<double>{0}, ManeuverDetectionConfig{});
    ASSERT_TRUE(one);
    EXPECT_EQ(one->diagnostic_count, 0u);
}

TEST(ManeuverSailGpTransitionStep, MisalignedColumnsFailWithTheLogId) {
    // Five times against six column rows. Unlike a missing column, this is reported as a failure,
    // and the message starts with the log's id so that the user can tell which log it concerns.
    const std::vector<double> short_ts{0, 1000, 2000, 3000, 4000};
    auto r = detect_sailgp_transitions(step_log(kSgpColumns), short_ts, ManeuverDetectionConfig{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "maneuver_sailgp_transition_failed");
    EXPECT_EQ(r.error().message, "Log A12: Resident SailGP transition columns must have one aligned length.");
    EXPECT_EQ(r.error().level, DiagnosticLevel::error);
}

TEST(ManeuverSailGpTransitionStep, ReasonKeys) {
    // The position in the list is the reason code. Code 0 and code 8, the first one past the named
    // reasons, both read "unknown", so an unexpected code still gives a usable key.
    const std::vector<std::string_view> keys{"unknown",      "short_forward_window", "no_future_modes",
                                             "future_not_higher", "unclassified",    "duplicate",
                                             "pre_instability",   "no_upward_mode_step", "unknown"};
    for (uint8_t code = 0; code < keys.size(); ++code) EXPECT_EQ(sailgp_transition_reason_key(code), keys[code]);
}

// The argument order is type, row, event time, then start and end, which differs from the helper
// of the same name in the records fixture. Here the row is stored as the source index and no
// window is set.
maneuver::SideChangeRecord side_change(uint8_t type, int32_t row, double ts, double start, double end) {
    maneuver::SideChangeRecord r;
    r.typeCode = type;
    r.sourceIndex = row;
    r.eventTs = ts;
    r.htwTs = ts;
    r.maneuverStartTs = start;
    r.maneuverEndTs = end;
    return r;
}

// "angle_ca1_deg" crosses zero at 500 ms and 2500 ms.
const StepColumns kInvertColumns = {{"ts", {0, 1000, 2000, 3000, 4000}}, {"angle_ca1_deg", {2, -2, -1, 1, 1}}};

TEST(ManeuverSailGpInvertTimingStep, RowsFollowTacksThenGybes) {
    ResidentLeanLog log = step_log(kInvertColumns);
    // The flag makes the step apply to this log; without it the result could hold no timing at
    // all.
    log.metadata.is_sail_gp_csv = true;
    const std::vector<double> ts = step_column(kInvertColumns, "ts");
    const std::vector<maneuver::SideChangeRecord> tacks{side_change(1, 0, 400, 0, 1000), side_change(1, 1, 400, 0, 1000),
                                                        side_change(1, 2, 400, 0, 1000)};
    // The first gybe spans 2000..3000 and contains the crossing at 2500. The second starts and
    // ends at 1000, so there is nothing to search, and its row carries a reason code instead of
    // being dropped.
    const std::vector<maneuver::SideChangeRecord> gybes{side_change(2, 3, 2400, 2000, 3000),
                                                        side_change(2, 4, 400, 1000, 1000)};
    auto r = compute_sailgp_invert_timing(log, ts, tacks, gybes, "twa_custom");
    ASSERT_TRUE(r) << r.error().message;
    // The result has two layers: the outer one tells failure from success, and the inner one is
    // empty when the step does not apply to the log.
    ASSERT_TRUE(r->has_value());
    const InvertTimingResult& timing = **r;
    EXPECT_EQ(timing.invert_twa_source, "twa_custom");
    EXPECT_EQ(timing.ca1_source, "angle_ca1_deg");
    // Five events give five rows, with the gybes after the three tacks, so row 3 is the first
    // gybe. Later steps rely on this position to join rows to events.
    ASSERT_EQ(timing.rows.size(), 5u);
    EXPECT_EQ(timing.rows[3].type_code, 2);
    EXPECT_EQ(timing.rows[3].source_index, 3);
    EXPECT_DOUBLE_EQ(timing.rows[3].ca1_flip_ts, 2500);
    // The crossing at 2500 is 100 ms after the event at 2400, which is a positive 0.1 s. The
    // tolerance allows for rounding in the division.
    EXPECT_NEAR(timing.rows[3].invert_time_sec, 0.1, 1e-12);
    EXPECT_DOUBLE_EQ(timing.rows[0].ca1_flip_ts, 500);
    EXPECT_EQ(timing.rows[4].reason_code, 1);  // its window is empty
}

TEST(ManeuverSailGpInvertTimingStep, AppliesOnlyToSailGpLogsWithEventsAndTheChannel) {
    const std::vector<double> ts = step_column(kInvertColumns, "ts");
    const std::vector<maneuver::SideChangeRecord> tacks{side_change(1, 0, 400, 0, 1000)};
    struct Case {
        std::string source_type;
        bool flag;
        bool applies;
    };
    // Either the source type or the flag is enough. " Influx " matches despite its spaces and
    // capital letter, but "influxdb" does not match by itself and needs the flag.
    for (const Case& c : {Case{" Influx ", false, true}, Case{"influxdb", false, false}, Case{"influxdb", true, true},
                          Case{"file", false, false}}) {
        ResidentLeanLog log = step_log(kInvertColumns);
        log.metadata.source_type = c.source_type;
        log.metadata.is_sail_gp_csv = c.flag;
        auto r = compute_sailgp_invert_timing(log, ts, tacks, {}, "twa_sgp_deg");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->has_value(), c.applies) << c.source_type;
    }
    ResidentLeanLog sgp = step_log(kInvertColumns);
    sgp.metadata.is_sail_gp_csv = true;
    // The log qualifies, but there are neither tacks nor gybes to time, so the result is empty and
    // not a list without rows.
    auto no_events = compute_sailgp_invert_timing(sgp, ts, {}, {}, "twa_sgp_deg");
    ASSERT_TRUE(no_events);
    EXPECT_FALSE(no_events->has_value());

    // Without "angle_ca1_deg" there is no crossing to look for. As with the transitions, a missing
    // channel is not an error.
    ResidentLeanLog no_channel = step_log(sgp_without("angle_ca1_deg", kInvertColumns));
    no_channel.metadata.is_sail_gp_csv = true;
    auto none = compute_sailgp_invert_timing(no_channel, ts, tacks, {}, "twa_sgp_deg");
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());

    // Two times against five rows fail, as in the transition step, but under this step's own code
    // and message. The log qualifies and a tack is passed, so neither of the empty results above
    // applies.
    auto misaligned = compute_sailgp_invert_timing(sgp, std::vector<double>{0, 1000}, tacks, {}, "twa_sgp_deg");
    ASSERT_FALSE(misaligned);
    EXPECT_EQ(misaligned.error().code, "maneuver_sailgp_invert_timing_failed");
    EXPECT_EQ(misaligned.error().message, "Log A12: Resident SailGP invert columns must have one aligned length.");
}

}  // namespace
}  // namespace tillerwise::core::session
