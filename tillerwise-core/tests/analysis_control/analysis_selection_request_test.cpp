// The pipeline's selection request and the leg time view.

#include "analyses/analysis_control/pipeline.hpp"
#include "analyses/analysis_control/selection_request.hpp"
#include "json/value.hpp"
#include "model/core_session.hpp"
#include "model/mutations/session_editor.hpp"
#include "selection/entry.hpp"
#include "wind/wind_session_fixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace tillerwise::core::session {
using namespace analyses;

using namespace model;

namespace {

using testing::LogSpec;
using testing::ramp;

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

// `n` rows one second apart from `t0` ms, with a "leg" column.
LogSpec leg_log(const std::string& id, double t0, std::vector<double> leg) {
    // The size is taken first because `leg` is moved into the log further down and must not be
    // read after that.
    const std::size_t n = leg.size();
    std::vector<double> seq(n);
    for (std::size_t r = 0; r < n; ++r) seq[r] = static_cast<double>(r);
    return LogSpec{id, {{"core", "ts", ramp(n, t0, 1000)}, {"value", "leg", std::move(leg)}}, ""};
}

// No wind, range or filters are set, so each test adds what it needs. The padded reason checks the
// trimming again.
AnalysisControlIntent intent_of() {
    AnalysisControlIntent i;
    i.contract_name = std::string(kAnalysisControlIntentContract);
    i.contract_version = 1;
    i.reason = " pick ";
    return i;
}

// The range is half-open and clipped to `n`; rows outside it get 0. legs(300, 100, 201, 2) puts
// leg 2 on rows 100 to 200.
std::vector<double> legs(std::size_t n, std::size_t from, std::size_t to, double leg) {
    std::vector<double> out(n, 0);
    for (std::size_t r = from; r < to && r < n; ++r) out[r] = leg;
    return out;
}

TEST(AnalysisSelectionRequest, BuildsTheRequestFromTheIntent) {
    CoreSession s = testing::spec_session({leg_log("a", 0, legs(4, 0, 4, 1)), leg_log("b", 0, legs(4, 0, 4, 1)),
                                           leg_log("c", 0, legs(4, 0, 4, 1))});
    // The editor hands out the session's own logs by reference, so the changes below reach the
    // request builder.
    std::vector<ResidentLeanLog>& logs = SessionEditor::logs(s);
    // A team name of blanks falls back to the log id as boat key, while " Blue " is used as it
    // stands, blanks included.
    logs[0].metadata.team_name = "  ";
    logs[1].metadata.team_name = " Blue ";
    // Two of the four events become windows: the first tack and the last gybe. "Tack" fails on its
    // capital letter and the first gybe has no end time.
    logs[2].maneuver_data = *json::parse(
        R"({"events":[{"type":"tack","maneuverStartTs":1,"maneuverEndTs":2},{"type":"Tack","maneuverStartTs":1,"maneuverEndTs":2},)"
        R"({"type":"gybe","maneuverStartTs":3},{"type":"gybe","maneuverStartTs":3,"maneuverEndTs":4.5,"x":1}]})");

    AnalysisControlIntent i = intent_of();
    // The bounds are given in reverse on purpose; the request must put them in order, and the key
    // is built from the ordered values.
    i.from_ts_ms = 2000;
    i.to_ts_ms = 1000;
    i.focus_log_id = "b";
    const model::SelectionRequest r = build_analysis_selection_request(s, i, 33);
    EXPECT_EQ(r.reason, "pick");
    EXPECT_EQ(r.time_range.from_ts_ms, 1000);
    EXPECT_EQ(r.time_range.to_ts_ms, 2000);
    EXPECT_EQ(r.time_range.key, "1000.000:2000.000");
    EXPECT_EQ(r.wind_angle_deg, 33);
    ASSERT_EQ(r.logs.size(), 3u);
    EXPECT_EQ(r.logs[0].boat_key, "a");
    EXPECT_EQ(r.logs[1].boat_key, " Blue ");
    EXPECT_EQ(r.logs[0].active_leg_key, "leg");
    EXPECT_EQ(r.logs[0].active_leg_kind_key, "leg_kind");
    ASSERT_EQ(r.logs[2].maneuver_windows.size(), 2u);
    // The member "x" shows that a window keeps the whole event, not just its times.
    EXPECT_EQ(r.logs[2].maneuver_windows[1].find("x")->to_double(), 1);
    EXPECT_EQ(r.open_log_ids, (std::vector<std::string>{"a", "b", "c"}));
    // The intent has no filters, so the defaults for its focus log are used.
    EXPECT_EQ(r.filters, default_selection_filters("b"));
    EXPECT_EQ(r.filters.maneuver.tack.min_gap_sec, 5);
    EXPECT_FALSE(r.options.skip_filter_refresh);
    EXPECT_TRUE(r.options.allow_filter_rebuild && r.options.intervals_only);
    EXPECT_EQ(r.revisions.points_revision, s.revisions().model_revision);

    i.from_ts_ms = 1000;
    // Half a millisecond must survive in the key, which has three decimals: "2000.500".
    i.to_ts_ms = 2000.5;
    i.filters = default_selection_filters("  ");
    i.focus_log_id.reset();
    const model::SelectionRequest r2 = build_analysis_selection_request(s, i, 0);
    EXPECT_EQ(r2.time_range.key, "1000.000:2000.500");
    EXPECT_EQ(r2.filters.focus_log_id, "");
    // With neither bound set, the key is the word "all" and not a pair of numbers.
    i.from_ts_ms.reset();
    i.to_ts_ms.reset();
    EXPECT_EQ(build_analysis_selection_request(s, i, 0).time_range.key, "all");

    // Blanks are trimmed; "all" in any case and an empty choice both mean all legs, and any other
    // key passes through.
    EXPECT_EQ(normalize_selected_leg_key(" ALL "), "all");
    EXPECT_EQ(normalize_selected_leg_key("  "), "all");
    EXPECT_EQ(normalize_selected_leg_key(" 3 "), "3");
}

TEST(AnalysisSelectionRequest, LegTimeViewFitsTheLegAndLeavesNoTrace) {
    // Log a: leg 2 on rows 100..200 (s); log b starts 150 s later with leg 2 on its first 251 rows.
    CoreSession s = testing::spec_session(
        {leg_log("a", 0, legs(300, 100, 201, 2)), leg_log("b", 150000, legs(300, 0, 251, 2))});
    // A selection is committed first, so the comparison further down has a stored state that a
    // stray write would change.
    AnalysisControlIntent first = intent_of();
    auto stored = apply_analysis_control_intent(s, first);
    ASSERT_TRUE(stored) << stored.error().front().message;
    const SelectionState state_before = s.selection();
    const uint64_t revision_before = s.revisions().selection_revision;

    AnalysisControlIntent i = intent_of();
    i.filters = default_selection_filters("");
    i.filters->selected_leg = "2";
    model::SelectionRequest request = build_analysis_selection_request(s, i, 0);
    // The call also rewrites the time range of `request`, so the request must be an object the
    // caller can change.
    auto view = analysis_time_view(s, request);
    ASSERT_TRUE(view) << view.error().front().message;
    ASSERT_TRUE(*view);
    EXPECT_EQ((*view)->action, "fit_leg");
    EXPECT_EQ((*view)->from_ts_ms, 100000);
    // The view spans the leg over both logs: log a covers 100000 to 200000 ms, log b runs from
    // 150000 to 150000 + 250 * 1000 = 400000.
    EXPECT_EQ((*view)->to_ts_ms, 400000);
    EXPECT_EQ(request.time_range.key, "100000.000:400000.000");
    EXPECT_EQ(s.selection(), state_before);
    EXPECT_EQ(s.revisions().selection_revision, revision_before);

    // Through the pipeline: the directive and its label; the stored selection follows the leg.
    i.previous_selected_leg = "1";
    i.detached = true;
    auto applied = apply_analysis_control_intent(s, i);
    ASSERT_TRUE(applied) << applied.error().front().message;
    ASSERT_TRUE(applied->time_view_directive);
    EXPECT_EQ(applied->operations,
              (std::vector<std::string>{"session:project", "time-view:fit_leg", "selection:evaluate"}));
    EXPECT_EQ(s.revisions().selection_revision, revision_before);

    // The filters' "all" in any case restores the full view without a probe.
    i.filters->selected_leg = " ALL ";
    // The request is built anew because the earlier call narrowed its time range to leg 2.
    request = build_analysis_selection_request(s, i, 0);
    view = analysis_time_view(s, request);
    ASSERT_TRUE(view && *view);
    EXPECT_EQ((*view)->action, "restore_full_preserving_selection");
    // Restoring the full view carries no bounds; the request's range goes back to "all".
    EXPECT_FALSE((*view)->from_ts_ms || (*view)->to_ts_ms);
    EXPECT_EQ(request.time_range.key, "all");
}

TEST(AnalysisSelectionRequest, NoDirectiveForSingleRowLegsOrTimelessLogs) {
    // Leg 2 sits on row 5 alone, so it starts and ends at the same time and there is no span to
    // fit.
    CoreSession single = testing::spec_session({leg_log("a", 0, legs(20, 5, 6, 2))});
    AnalysisControlIntent i = intent_of();
    i.filters = default_selection_filters("");
    i.filters->selected_leg = "2";
    model::SelectionRequest request = build_analysis_selection_request(single, i, 0);
    auto view = analysis_time_view(single, request);
    ASSERT_TRUE(view);
    // The call succeeds with an empty optional: having nothing to fit is not an error, and the
    // request keeps its range.
    EXPECT_FALSE(*view);
    EXPECT_EQ(request.time_range.key, "all");

    LogSpec timeless = leg_log("t", 0, legs(5, 0, 5, 2));
    // Column 0 is "ts". With NaN in each row, leg 2 has rows but no time to take bounds from.
    timeless.columns[0].values = std::vector<double>(5, kNan);
    CoreSession none = testing::spec_session({timeless});
    request = build_analysis_selection_request(none, i, 0);
    view = analysis_time_view(none, request);
    ASSERT_TRUE(view);
    EXPECT_FALSE(*view);
}

}  // namespace
}  // namespace tillerwise::core::session
