// The checks of the race cut plan request, in their order.

#include "race_cut/plan_request.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace tillerwise::core::race_cut {
namespace {

// Edits one passing plan request in a single place or two and checks what
// validate_race_cut_plan_request returns. valid() sets the contract fields and a range of 1000 to
// 2000, and leaves the rest at the type's defaults, so the first table row also proves that the
// defaults pass. Rows that break two rules at once fix the order of the checks: the earlier check
// must be the one reported.
RaceCutPlanRequest valid() {
    RaceCutPlanRequest r;
    r.contract_name = "TillerwiseRaceCutPlanRequest";
    r.contract_version = 1;
    r.slider_start_ts = 1000;
    r.slider_end_ts = 2000;
    return r;
}

TEST(RaceCutPlanRequest, ChecksRunInOrderAndTheFirstFailureIsReported) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        std::function<void(RaceCutPlanRequest&)> edit;
        const char* code;  // null: passes
        const char* message;
    };
    // The two -0.0 rows pass because negative zero compares equal to zero, so a check for "less
    // than zero" must not look at the sign bit.
    const Case cases[] = {
        {"defaults", [](auto&) {}, nullptr, nullptr},
        {"prestart -0.0", [](auto& r) { r.prestart_minutes = -0.0; }, nullptr, nullptr},
        {"window -0.0", [](auto& r) { r.start_event_window_ms = -0.0; }, nullptr, nullptr},
        {"same_reference with the reference method", [](auto& r) { r.line_direction = "same_reference"; }, nullptr,
         nullptr},
        {"version 2 before a bad range",
         [](auto& r) {
             r.contract_version = 2;
             // Equal ends fail on their own in a later row. Here the contract code must win, which
             // puts the contract check before the range check.
             r.slider_end_ts = r.slider_start_ts;
         },
         "race_cut_contract_unsupported", "Unsupported Race Cut plan request contract."},
        {"equal ends", [](auto& r) { r.slider_end_ts = r.slider_start_ts; }, "race_cut_time_range_invalid",
         "Race Cut requires a finite selected start and end time."},
        {"NaN start", [](auto& r) { r.slider_start_ts = std::nan(""); }, "race_cut_time_range_invalid",
         "Race Cut requires a finite selected start and end time."},
        {"infinite window", [&](auto& r) { r.start_event_window_ms = inf; }, "race_cut_event_window_invalid",
         "Race Cut start-event window must be finite and non-negative."},
        {"prestart -0.5 before a bad option",
         [](auto& r) {
             r.prestart_minutes = -0.5;
             // Also a bad value, but the prestart error is the one expected, so numbers are
             // checked before option names.
             r.line_mode = "x";
         },
         "race_cut_prestart_invalid", "Race Cut prestart minutes must be finite and non-negative."},
        {"line mode case", [](auto& r) { r.line_mode = "Nearest"; }, "race_cut_option_invalid",
         "Unsupported Race Cut line mode: Nearest"},
        {"trailing space", [](auto& r) { r.start_source = "event "; }, "race_cut_option_invalid",
         "Unsupported Race Cut start source: event "},
        {"same_reference with the start line",
         [](auto& r) {
             r.finish_method = "start_line";
             // This direction passes with the default finish method, as an earlier row shows; with
             // a line as the finish it is refused, so the check depends on both fields.
             r.line_direction = "same_reference";
         },
         "race_cut_option_invalid", "Unsupported Race Cut line direction: same_reference"},
        {"finish method before geometry",
         [](auto& r) {
             r.finish_method = "gps";
             r.line_geometry_mode = "x";
         },
         "race_cut_option_invalid", "Unsupported Race Cut finish method: gps"},
        {"geometry", [](auto& r) { r.line_geometry_mode = "segment"; }, "race_cut_option_invalid",
         "Unsupported Race Cut line geometry: segment"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh request for each row keeps one edit from leaking into the next.
        RaceCutPlanRequest r = valid();
        c.edit(r);
        auto checked = validate_race_cut_plan_request(r);
        if (!c.code) {
            EXPECT_TRUE(checked);
            continue;
        }
        ASSERT_FALSE(checked);
        // Validation stops at the first failure, so a second diagnostic would be an error even
        // when two fields are bad. The fatal check also guards the [0] below.
        ASSERT_EQ(checked.error().size(), 1u);
        EXPECT_EQ(checked.error()[0].level, diagnostics::DiagnosticLevel::error);
        EXPECT_EQ(checked.error()[0].code, c.code);
        EXPECT_EQ(checked.error()[0].message, c.message);
        EXPECT_FALSE(checked.error()[0].query_id);
    }
}

}  // namespace
}  // namespace tillerwise::core::race_cut
