// The race cut plan on synthetic boats: each finish method, the start source, fallbacks,
// recording gaps at the finish, the log handles and the preview.

#include "race_cut/plan.hpp"
#include "race_cut_plan_fixture.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace tillerwise::core::race_cut {
namespace {

using namespace testing;

// Plans cuts for synthetic boats that sail north at a constant speed, so the expected finish times
// are plain divisions of distance by speed. request() turns seconds after kT0 into slider times; a
// test then sets the finish method, lines or handles and runs the request through plan_ok or
// plan_error. Both helpers call plan_race_cut and record a test failure when the outcome is the
// other one. Several tests reuse one session and change the same request step by step, so the
// order of their blocks matters.
RaceCutPlanRequest request(double start_s, double end_s) {
    RaceCutPlanRequest r;
    r.contract_name = "TillerwiseRaceCutPlanRequest";
    r.contract_version = 1;
    r.slider_start_ts = kT0 + 1000.0 * start_s;
    r.slider_end_ts = kT0 + 1000.0 * end_s;
    return r;
}

// Returns the plan, or records a failure with the first diagnostic and hands back an empty result.
// The failure is not fatal, as a function that returns a value cannot use the ASSERT macros, so
// the caller goes on.
RaceCutPlanResult plan_ok(model::CoreSession& s, const RaceCutPlanRequest& r) {
    auto p = plan_race_cut(s, r);
    if (!p) {
        ADD_FAILURE() << p.error().front().code << ": " << p.error().front().message;
        return {};
    }
    return std::move(*p);
}

// The mirror of plan_ok for requests that must fail: it expects exactly one diagnostic and returns
// it.
diagnostics::SessionDiagnostic plan_error(model::CoreSession& s, const RaceCutPlanRequest& r) {
    auto p = plan_race_cut(s, r);
    if (p) {
        ADD_FAILURE() << "the plan succeeded";
        return {};
    }
    EXPECT_EQ(p.error().size(), 1u);
    return p.error().front();
}

// A tombstone stands for a deleted observation, which the plan must not snap to.
lines::LineObservation signal(std::string id, double seconds, bool tombstone = false) {
    lines::LineObservation o;
    o.id = std::move(id);
    o.kind = "start_signal";
    o.ts_ms = kT0 + 1000.0 * seconds;
    o.tombstone = tombstone;
    return o;
}

// Keeps the order and any repeats, so a comparison with a list checks both.
std::vector<std::string> codes(const diagnostics::SessionDiagnostics& d) {
    std::vector<std::string> out;
    for (const auto& x : d) out.push_back(x.code);
    return out;
}

// At 301 s Alpha has sailed 5 * 301 = 1505 m. Bravo gets there after 1505 / 4 = 376.25 s and
// Charlie after 1505 / 3 = 501.667 s, both later than the end slider and both between two rows.
TEST(RaceCutPlan, ReferenceProgressEndsEachBoatWhereItReachesTheReferenceDistance) {
    auto s = boats_session(three_boats());
    const auto h = s.handle_order();
    auto r = request(10, 301);
    r.reference_log_handle = h[0];
    const auto p = plan_ok(s, r);
    EXPECT_EQ(p.contract_name, "TillerwiseRaceCutPlanResult");
    // The default prestart is two minutes. The cut start may lie before the first row, here 110 s
    // before it, and is not clamped to the log.
    EXPECT_EQ(p.cut_start_ts, kT0 + 10000 - 120000);
    EXPECT_EQ(p.start_ts_selected, kT0 + 10000);
    ASSERT_TRUE(p.target_updist_abs);
    EXPECT_EQ(*p.target_updist_abs, 1505.0);
    ASSERT_EQ(p.per_log.size(), 3u);
    EXPECT_EQ(p.per_log[0].end_ts, kT0 + 301000);  // the reference itself
    // The reference ends at the slider time itself, with no crossing counted for it.
    EXPECT_EQ(p.per_log[0].crossing_count, 0u);
    EXPECT_EQ(p.per_log[1].end_ts, kT0 + 376250);
    EXPECT_NEAR(p.per_log[2].end_ts, kT0 + 501666.667, 0.01);
    for (const auto& e : p.per_log) {
        EXPECT_EQ(e.end_source, "reference_updist");
        EXPECT_EQ(e.start_ts, p.cut_start_ts);
    }
    EXPECT_EQ(p.per_log[1].label, "Bravo");
    // No start line was set, which is reported but does not stop the plan.
    EXPECT_EQ(codes(p.diagnostics), std::vector<std::string>{"race_cut_start_line_incomplete"});

    // Falling reference distance nowhere: "same_reference" keeps rising crossings only.
    r.line_direction = "same_reference";
    EXPECT_EQ(plan_ok(s, r).per_log[1].end_ts, kT0 + 376250);
    // Now only falling crossings count. The boats only move away from the start, so Bravo has none
    // and falls back to its last row, number 599.
    r.line_direction = "opposite_reference";
    const auto opposite = plan_ok(s, r);
    EXPECT_EQ(opposite.per_log[1].end_source, "last_available");
    EXPECT_EQ(opposite.per_log[1].end_ts, kT0 + 599000);
    EXPECT_EQ(opposite.diagnostics.front().message, "Bravo did not meet the finish criterion; using its final sample.");
}

// The finish line is 1001 m north, off the whole-second positions on purpose. Alpha is at 1000 m
// on row 200 and at 1005 m on row 201, so the crossing is a fifth of the way between them, at
// 200.2 s. The tolerance of 1 ms allows for rounding in the conversion to degrees.
TEST(RaceCutPlan, LineFinishesInterpolateTheCrossingAndFilterByDirection) {
    auto s = boats_session(three_boats());
    auto r = request(10, 300);
    r.finish_method = "finish_line";
    r.finish_line = line_north(1001);
    r.start_line = line_north(100);
    auto p = plan_ok(s, r);
    ASSERT_EQ(p.per_log.size(), 3u);
    EXPECT_NEAR(p.per_log[0].end_ts, kT0 + 200200, 1);
    EXPECT_NEAR(p.per_log[1].end_ts, kT0 + 250250, 1);
    // Charlie crosses 33.7 s after the end slider; the default line mode still takes it.
    EXPECT_NEAR(p.per_log[2].end_ts, kT0 + 333666.7, 1);
    EXPECT_EQ(p.per_log[0].crossing_count, 1u);
    EXPECT_EQ(p.per_log[0].end_source, "finish_line");
    ASSERT_TRUE(p.resolved_finish_line);
    EXPECT_EQ(*p.resolved_finish_line, *r.finish_line);
    EXPECT_TRUE(p.race_lines.start_complete);
    EXPECT_TRUE(p.race_lines.finish_complete);
    EXPECT_TRUE(p.diagnostics.empty());

    // The boats pass from the left of the starboard-to-port direction to its right.
    r.line_direction = "starting";
    p = plan_ok(s, r);
    EXPECT_EQ(p.per_log[0].end_source, "last_available");
    // One fallback diagnostic for each of the three boats.
    EXPECT_EQ(p.diagnostics.size(), 3u);
    r.line_direction = "opposite";
    EXPECT_NEAR(plan_ok(s, r).per_log[0].end_ts, kT0 + 200200, 1);

    // The start line as finish, "next" after the end time finds nothing there.
    r.finish_method = "start_line";
    r.line_direction = "any";
    // Alpha passes the line at 100 m after 20 s, long before the end slider at 300 s, so "next"
    // has nothing to find while "previous" goes back to it.
    r.line_mode = "next";
    p = plan_ok(s, r);
    EXPECT_EQ(p.per_log[0].end_source, "last_available");
    r.line_mode = "previous";
    EXPECT_NEAR(plan_ok(s, r).per_log[0].end_ts, kT0 + 20000, 1);
}

// Looking back from 400 s, the crossings are at 200.2 s, 250.25 s and 333.7 s. With the cut
// starting at 300 s, the first two boats would end before they start and are skipped; only Charlie
// stays.
TEST(RaceCutPlan, AFinishBeforeTheCutStartSkipsTheLog) {
    auto s = boats_session(three_boats());
    auto r = request(300, 400);
    // With the default two minutes the cut would start at 180 s and no boat would be skipped.
    r.prestart_minutes = 0;
    r.finish_method = "finish_line";
    r.finish_line = line_north(1001);
    r.line_mode = "previous";
    const auto p = plan_ok(s, r);
    ASSERT_EQ(p.skipped.size(), 2u);
    EXPECT_EQ(p.skipped[0].reason, "end_before_start");
    EXPECT_EQ(p.skipped[0].label, "Alpha");
    ASSERT_EQ(p.per_log.size(), 1u);
    EXPECT_EQ(p.per_log[0].log_id, "c");
}

// Delta reaches the line at 1001 / 4 = 250.25 s, inside a hole in its rows from 245 s to 256.96 s.
// The hole is 11.96 s long, which the message shows as 12.0s.
TEST(RaceCutPlan, AFinishInsideARecordingGapWaitsForADecision) {
    BoatSpec d{"d", "Delta", 4.0};
    for (int i = 0; i <= 245; ++i) d.seconds.push_back(i);
    for (double t = 256.96; t < 600; t += 1) d.seconds.push_back(t);
    auto s = boats_session({d});
    auto r = request(10, 300);
    r.finish_method = "finish_line";
    r.finish_line = line_north(1001);
    auto p = plan_ok(s, r);
    ASSERT_EQ(p.per_log.size(), 1u);
    ASSERT_TRUE(p.per_log[0].finish_gap);
    const log_metadata::RaceCutFinishGap gap = *p.per_log[0].finish_gap;
    EXPECT_TRUE(gap.requires_decision);
    EXPECT_EQ(gap.before_ts, kT0 + 245000);
    // Until a choice is made, the plan ends at the estimated time and marks the gap as open.
    EXPECT_EQ(p.per_log[0].end_ts, gap.estimated_ts);
    ASSERT_FALSE(p.diagnostics.empty());
    EXPECT_EQ(p.diagnostics[0].code, "race_cut_gap_decision_required");
    EXPECT_EQ(p.diagnostics[0].message, "Delta: choose a boundary for the 12.0s recording gap.");
    // The key begins with the log id and is what ties a decision to its gap.
    EXPECT_EQ(gap.key.substr(0, 2), "d:");

    // "last_point" moves the end back to the last row before the hole, at 245 s, and the request
    // for a decision disappears from the diagnostics.
    r.gap_decisions = {{gap.key, "last_point"}};
    p = plan_ok(s, r);
    EXPECT_EQ(p.per_log[0].end_ts, kT0 + 245000);
    EXPECT_EQ(p.per_log[0].finish_gap->choice, std::optional<std::string>("last_point"));
    EXPECT_EQ(codes(p.diagnostics), std::vector<std::string>{"race_cut_start_line_incomplete"});

    // A decided boundary before the cut start fails the plan.
    auto late = r;
    late.slider_start_ts = kT0 + 246000;
    // Without this the cut would start at 126 s and the chosen boundary at 245 s would still fit.
    late.prestart_minutes = 0;
    EXPECT_EQ(plan_error(s, late).code, "race_cut_gap_boundary_before_start");
    // Undecided, the log is only skipped.
    late.gap_decisions.clear();
    // The start has to move past the estimate at 250.25 s, because without a decision the estimate
    // is the end that counts; 246 s would still leave a valid cut.
    late.slider_start_ts = kT0 + 251000;
    EXPECT_EQ(plan_ok(s, late).skipped.at(0).reason, "end_before_start");
}

// The slider is at 10 s. The deleted signal is only 1 s away but is ignored; "b" at 40 s and "a"
// at -20 s are both 30 s away, so the id breaks the tie, although "b" is listed first.
TEST(RaceCutPlan, StartSignalSnappingTiesAndThePreview) {
    auto s = boats_session(three_boats());
    s.lines_context_mut().observations = {signal("z-near-but-deleted", 11, true), signal("b", 40), signal("a", -20),
                                          signal("far", 400)};
    auto r = request(10, 300);
    r.reference_log_handle = s.handle_order()[0];
    r.start_source = "event";
    auto p = plan_ok(s, r);
    EXPECT_EQ(p.start_ts_selected, kT0 - 20000);  // equal distance: the smaller id
    EXPECT_EQ(p.nearest_start_event_ts, std::optional<double>(kT0 - 20000));
    // The prestart is counted back from the signal, not from the slider.
    EXPECT_EQ(p.cut_start_ts, kT0 - 20000 - 120000);
    ASSERT_TRUE(p.race_lines.start_time);
    EXPECT_EQ(p.race_lines.start_time->observation_id, std::optional<std::string>("a"));

    // Preview: the signal's time without prestart, no logs, even with a handle that is not resident.
    r.preview_start_selection = true;
    // In a normal plan an unknown handle is an error; the preview must succeed without looking at
    // the logs.
    r.log_handles = {999};
    p = plan_ok(s, r);
    EXPECT_EQ(p.cut_start_ts, kT0 - 20000);
    EXPECT_TRUE(p.per_log.empty());
    EXPECT_TRUE(p.diagnostics.empty());
    EXPECT_FALSE(p.target_updist_abs);

    // 301 s away is outside the default window.
    s.lines_context_mut().observations = {signal("x", 311)};
    r.preview_start_selection = false;
    // The unknown handle has to go, or the plan would fail on it. An empty list selects all
    // resident logs.
    r.log_handles.clear();
    EXPECT_EQ(plan_error(s, r).code, "race_cut_start_event_unavailable");
    // With the slider as the source, the same lack of a nearby signal is no error: the field stays
    // empty and the slider time is used.
    r.start_source = "slider";
    p = plan_ok(s, r);
    EXPECT_FALSE(p.nearest_start_event_ts);
    EXPECT_EQ(p.start_ts_selected, r.slider_start_ts);
}

// The handle list is treated as a set: the repeated handle gives one entry, and the entries do not
// follow the order of the request. The table then breaks the working request in one way per row.
TEST(RaceCutPlan, HandlesAndTheChecksOfTheFinishMethod) {
    auto s = boats_session(three_boats());
    const auto h = s.handle_order();
    auto r = request(10, 300);
    r.reference_log_handle = h[2];
    r.log_handles = {h[2], h[0], h[2]};
    auto p = plan_ok(s, r);
    ASSERT_EQ(p.per_log.size(), 2u);
    EXPECT_EQ(p.per_log[0].log_handle, h[0]);
    EXPECT_EQ(p.per_log[1].log_handle, h[2]);

    struct Case {
        std::function<void(RaceCutPlanRequest&)> edit;
        const char* code;
        const char* message;
    };
    // In the first row 98 is reported although 99 stands before it, so the smallest missing handle
    // is named. The row with equal slider ends shows that the plan also runs the request's own
    // checks.
    const Case cases[] = {
        {[&](auto& q) { q.log_handles = {99, h[0], 98}; }, "race_cut_log_handle_missing",
         "Race Cut log handle 98 is not resident."},
        {[](auto& q) { q.reference_log_handle.reset(); }, "race_cut_reference_missing",
         "Reference-boat finish requires a selected reference boat."},
        {[&](auto& q) { q.log_handles = {h[0]}; }, "race_cut_reference_not_selected",
         "The reference boat must be included in the Race Cut plan."},
        {[](auto& q) { q.finish_method = "finish_line"; }, "race_cut_line_unavailable",
         "The selected finish line is not available."},
        {[](auto& q) {
             q.finish_method = "start_line";
             // Both ends lie on the same point. A line without length counts as no line at all.
             q.start_line = log_metadata::RaceCutLine{{kLat0, kLon0}, {kLat0, kLon0}};
         },
         "race_cut_line_unavailable", "The selected start line is not available."},
        {[](auto& q) { q.slider_end_ts = q.slider_start_ts; }, "race_cut_time_range_invalid",
         "Race Cut requires a finite selected start and end time."},
        {[](auto& q) {
             q.line_direction = "same_reference";
             // 5000 s is far beyond the last row at 599 s, so there is no movement of the
             // reference boat to take a direction from.
             q.slider_end_ts = kT0 + 5e6;
         },
         "race_cut_reference_direction_unavailable",
         "Reference boat direction is unavailable. Move the end slider or choose Any direction."},
    };
    // Copies taken before the failing plans, to show afterwards that a refused plan leaves the
    // session as it was.
    const auto revisions = s.revisions();
    const auto observations = s.lines_context().observations;
    for (const Case& c : cases) {
        auto q = r;
        c.edit(q);
        const auto e = plan_error(s, q);
        EXPECT_EQ(e.code, c.code);
        EXPECT_EQ(e.message, c.message);
    }
    EXPECT_EQ(s.revisions(), revisions);
    EXPECT_EQ(s.lines_context().observations, observations);
}

// A log that cannot be measured is skipped and the others are still planned. The single-row log
// gets the reason "empty_columns" although it has a row, and its empty team name becomes the label
// "Unnamed".
TEST(RaceCutPlan, LogsWithoutTheColumnsTheMethodNeedsAreSkipped) {
    BoatSpec one{"one", "", 4.0, 1};
    BoatSpec no_updist{"nu", "NoUp", 4.0};
    no_updist.updist = false;
    auto s = boats_session({{"a", "Alpha", 5.0}, one, no_updist});
    const auto h = s.handle_order();
    auto r = request(10, 300);
    r.reference_log_handle = h[0];
    auto p = plan_ok(s, r);
    ASSERT_EQ(p.skipped.size(), 2u);
    EXPECT_EQ(p.skipped[0].label, "Unnamed");
    EXPECT_EQ(p.skipped[0].reason, "empty_columns");
    EXPECT_EQ(p.skipped[1].reason, "empty_columns");

    // The same lack of upwind distance is fatal when it concerns the reference, since there is no
    // target distance for the other boats.
    r.reference_log_handle = h[2];
    EXPECT_EQ(plan_error(s, r).code, "race_cut_reference_updist_missing");
}

}  // namespace
}  // namespace tillerwise::core::race_cut
