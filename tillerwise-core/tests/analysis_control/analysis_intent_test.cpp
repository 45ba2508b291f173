// The analysis control intent: its decoding defaults and the collected validation checks.

#include "analyses/analysis_control/intent.hpp"
#include "json/record.hpp"
#include "model/core_session.hpp"
#include "wind/wind_session_fixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace tillerwise::core::session {
using namespace analyses;
using namespace diagnostics;
using namespace model;
namespace {

using testing::LogSpec;
using testing::ramp;

// A failed decode is recorded without stopping the test, and a default intent is returned so the
// caller can go on. The fatal `ASSERT_` macros cannot be used here because they need a function
// returning void.
AnalysisControlIntent decode_intent(const std::string& text) {
    auto decoded = json::decode_text<AnalysisControlIntent>(text);
    EXPECT_TRUE(decoded.ok()) << (decoded.ok() ? "" : decoded.error().text());
    return decoded.ok() ? std::move(*decoded) : AnalysisControlIntent{};
}

// The members every intent must have, left without braces so that a case can append its own
// members and close the object itself.
const std::string kBase = R"("contractName":"TillerwiseAnalysisControlIntent","contractVersion":1,"reason":"r","windDeg":10)";

// Reduces diagnostics to their codes in the order reported, checking on the way that each one is
// an error, so the cases need not repeat the level.
std::vector<std::string> codes(const SessionDiagnostics& d) {
    std::vector<std::string> out;
    for (const SessionDiagnostic& x : d) {
        EXPECT_EQ(x.level, DiagnosticLevel::error);
        out.push_back(x.code);
    }
    return out;
}

// Holds a single log with the id "a", the only focus log that the validation cases can name with
// success.
CoreSession one_log_session() {
    return testing::spec_session({LogSpec{"a", {{"core", "ts", ramp(4, 1.7e12, 1000)}}, ""}});
}

TEST(AnalysisIntent, DecodesWithDefaultsAndRefusesShapeErrors) {
    const AnalysisControlIntent i = decode_intent("{" + kBase + "}");
    // The flags are joined, so a failure tells that some default was true but not which one.
    EXPECT_FALSE(i.commit_wind || i.recommend_swd || i.use_stored_wind || i.detached || i.recompute_cross_log ||
                 i.recompute_maneuvers);
    EXPECT_TRUE(i.leg_type_labels.empty());
    EXPECT_FALSE(i.from_ts_ms || i.fill_swd_settings || i.leg_calculation || i.resident_wind || i.filters);

    // Covers both ways to spell a nested record: an empty object takes every default, while an
    // array fills members by position. In `[120]` only the window is given, so the interval and
    // the deviation fall back to 10 and 20.
    const AnalysisControlIntent legs = decode_intent("{" + kBase + R"(,"legCalculation":{},"fillSwdSettings":[120]})");
    ASSERT_TRUE(legs.leg_calculation && legs.fill_swd_settings);
    EXPECT_TRUE(legs.leg_calculation->use_sail_gp_source_legs);
    EXPECT_EQ(legs.leg_calculation->min_leg_dist_m, 200);
    EXPECT_EQ(legs.leg_calculation->offset_leg_mode, "auto");
    EXPECT_EQ(legs.leg_calculation->offset_mark_search_angle_deg, -40);
    EXPECT_EQ(legs.leg_calculation->mark_search_window_ms, 120000);
    EXPECT_EQ(legs.fill_swd_settings->window_sec, 120);
    EXPECT_EQ(legs.fill_swd_settings->interval_sec, 10);
    EXPECT_EQ(legs.fill_swd_settings->max_deviation_deg, 20);

    // The whole intent may be positional too. The wind direction is the sixth element, so the two
    // nulls before it cannot be left out; the five-element array among the refused texts below
    // shows this.
    const AnalysisControlIntent array =
        decode_intent(R"(["TillerwiseAnalysisControlIntent",1,"r",null,null,5])");
    EXPECT_EQ(array.wind_deg, 5);

    // An enum value may also be written as an object with the variant as its key and null as its
    // content.
    const AnalysisControlIntent scope = decode_intent("{" + kBase + R"(,"autoDerivedScope":{"wind_dependent":null},"applySwd":true})");
    EXPECT_EQ(scope.auto_derived_scope, AutoDerivedScope::wind_dependent);

    // Two elements are enough here, as the remaining members are optional and must come out unset.
    const AnalysisControlIntent resident = decode_intent(
        "{" + kBase + R"(,"residentWind":["TillerwiseAnalysisResidentWindOptions",1]})");
    ASSERT_TRUE(resident.resident_wind);
    EXPECT_FALSE(resident.resident_wind->calculation || resident.resident_wind->shared_day_legs ||
                 resident.resident_wind->maneuver_dataset);

    // `error` is a fragment to be found within the message, so the decoder may add a position or
    // other context around it.
    struct Bad {
        std::string text;
        std::string error;
    };
    // When both `reason` and `windDeg` are missing, the error names `reason`. Members with a
    // default may be left out but not given as null, as the label, flag and window cases show.
    // Variant names must match exactly: a hyphen in place of the underscore is refused.
    const std::vector<Bad> bad = {
        {R"({"contractName":"TillerwiseAnalysisControlIntent","contractVersion":1,"reason":"r"})", "missing field `windDeg`"},
        {R"({"contractName":"TillerwiseAnalysisControlIntent","contractVersion":1})", "missing field `reason`"},
        {R"(["TillerwiseAnalysisControlIntent",1,"r",null,null])", "invalid length 5"},
        {"{" + kBase + R"(,"legTypeLabels":null})", "invalid type"},
        {"{" + kBase + R"(,"commitWind":null})", "invalid type"},
        {"{" + kBase + R"(,"autoDerivedScope":"wind-dependent"})", "unknown variant"},
        {"{" + kBase + R"(,"detached":false,"detached":false})", "duplicate field `detached`"},
        {"{" + kBase + R"(,"legCalculation":{"gateDetection":null}})", "struct GateOptions"},
        {"{" + kBase + R"(,"residentWind":{"contractName":"x","contractVersion":1,"maneuverDataset":{"datasetKey":"d","windKey":"w","generation":1}}})",
         "missing field `updatedAtMs`"},
        {"{" + kBase + R"(,"fillSwdSettings":{"windowSec":null}})", "invalid type"},
    };
    for (const Bad& b : bad) {
        auto decoded = json::decode_text<AnalysisControlIntent>(b.text);
        // Fatal, because the next line reads the error, which only a failed decode has.
        ASSERT_FALSE(decoded.ok()) << b.text;
        EXPECT_NE(decoded.error().text().find(b.error), std::string::npos) << decoded.error().text();
    }
}

TEST(AnalysisIntent, ValidationCollectsEveryCheckInOrder) {
    const CoreSession session = one_log_session();
    // Restored from a default snapshot, so it has no open logs. It serves the case that expects
    // both the missing logs and the unknown focus log to be reported.
    const CoreSession empty = testing::restore(portable_state::CoreStateSnapshot{});
    struct Case {
        // Appended as raw JSON text, hence the leading comma in each non-empty case.
        std::string members;  // after the base members
        std::vector<std::string> expected;
        bool empty_session = false;
    };
    const std::string legs = R"(,"legCalculation":)";
    // Cases sit on both sides of each limit. The mark search window accepts 15000 and 3600000 but
    // not 14999.9; the offset distance accepts 10000 but not 10000.5; -0.0 passes as a minimum
    // because it is not below zero. The offset mode " Gate " is accepted despite its blanks and
    // capital, while the log id " a" must match exactly. A start time alone is refused, yet a
    // start after its end passes. The case with six bad leg options fixes the order of their
    // codes.
    const std::vector<Case> cases = {
        {"", {}},
        {R"(,"reason":"   ")", {"analysis_control_reason"}},
        {R"(,"fromTsMs":1000)", {"analysis_control_time_range"}},
        {R"(,"fromTsMs":2000,"toTsMs":1000)", {}},
        {R"(,"focusLogId":"b")", {"analysis_control_no_open_logs", "analysis_control_focus_log"}, true},
        {R"(,"focusLogId":" a")", {"analysis_control_focus_log"}},
        {R"(,"focusLogId":"a")", {}},
        {legs + R"({"offsetLegMode":" Gate "})", {}},
        {legs + R"({"offsetLegMode":"gates"})", {"analysis_control_offset_mode"}},
        {legs + R"({"markSearchWindowMs":15000})", {}},
        {legs + R"({"markSearchWindowMs":3600000})", {}},
        {legs + R"({"markSearchWindowMs":14999.9})", {"analysis_control_mark_search_window"}},
        {legs + R"({"minOffsetDistanceM":10000,"minLegDistM":-0.0})", {}},
        {legs + R"({"minOffsetDistanceM":10000.5})", {"analysis_control_min_offset_distance"}},
        {legs + R"({"minLegDistM":-1,"minLegChangeMs":-1,"minOffsetLengthBL":-1,"minLoopReachLengthM":-1,"wwMarkSearchAngleDeg":181,"offsetMarkSearchAngleDeg":-181})",
         {"analysis_control_leg_min_distance", "analysis_control_leg_min_time", "analysis_control_min_offset_length_bl",
          "analysis_control_min_loop_reach_length_m", "analysis_control_ww_search_angle",
          "analysis_control_offset_search_angle"}},
        {R"(,"detached":true,"commitWind":false)", {"analysis_control_detached"}},
        {R"(,"detached":true,"useStoredWind":true)", {}},
        {R"(,"detached":true,"recommendSwd":true,"recomputeManeuvers":true)", {"analysis_control_detached"}},
        {R"(,"commitWind":true,"detached":true,"recommendSwd":true,"residentWind":{"contractName":"TillerwiseAnalysisResidentWindOptions","contractVersion":1})",
         {"analysis_control_resident_wind", "analysis_control_detached"}},
        {R"(,"commitWind":true,"residentWind":{"contractName":"TillerwiseAnalysisResidentWindOptions","contractVersion":2})",
         {"analysis_control_resident_wind"}},
        {R"(,"commitWind":true,"residentWind":{"contractName":"TillerwiseAnalysisResidentWindOptions","contractVersion":1})", {}},
    };
    for (const Case& c : cases) {
        // Later members replace nothing: the decoder refuses duplicates, so the base reason is
        // swapped out by text when a case gives its own.
        std::string base = kBase;
        // 13 is the length of `"reason":"r",` with its comma, so the contract version is followed
        // directly by `windDeg` and the object stays well formed.
        if (c.members.find("\"reason\"") != std::string::npos) base.replace(base.find(R"("reason":"r",)"), 13, "");
        const AnalysisControlIntent intent = decode_intent("{" + base + c.members + "}");
        // Comparing whole lists checks the order and the absence of extra codes as well as the
        // presence of the expected ones.
        EXPECT_EQ(codes(validate_analysis_control_intent(c.empty_session ? empty : session, intent)), c.expected)
            << c.members;
    }

    // Contract name first, then the wind; every message as the user reads it.
    AnalysisControlIntent wrong = decode_intent("{" + kBase + "}");
    // The fields are set after decoding because JSON has no way to write NaN, and one intent can
    // then break several checks at once.
    wrong.contract_name = "Other";
    wrong.contract_version = 2;
    wrong.wind_deg = std::numeric_limits<double>::quiet_NaN();
    // Starts from the defaults, which pass validation, so only the two members changed below add
    // diagnostics: 200 lies beyond 180, and 1 is under 15000.
    wrong.leg_calculation = AnalysisLegCalculationOptions{};
    wrong.leg_calculation->ww_mark_search_angle_deg = 200;
    wrong.leg_calculation->mark_search_window_ms = 1;
    const SessionDiagnostics d = validate_analysis_control_intent(session, wrong);
    // Fatal, since the lines below index five entries and would read past the end of a shorter
    // list.
    ASSERT_EQ(d.size(), 5u);
    EXPECT_EQ(d[0].message, "Expected TillerwiseAnalysisControlIntent, got Other");
    EXPECT_EQ(d[1].message, "Expected analysis control intent version 1, got 2");
    EXPECT_EQ(d[2].message, "Analysis control windDeg must be finite");
    EXPECT_EQ(d[3].message, "Windward mark search angle must be between -180 and 180");
    EXPECT_EQ(d[4].message, "Mark search window must be between 15000 and 3600000");
}

}  // namespace
}  // namespace tillerwise::core::session
